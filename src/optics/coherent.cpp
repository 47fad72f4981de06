// Coherent 2x2 transfer-matrix solver.
//
// Amplitude convention: the field in layer j is a forward wave plus a
// backward wave; M maps the amplitudes in the exit medium onto those in the
// entry medium, so r = M10 / M00 and t = 1 / M00. Interfaces use the Fresnel
// coefficients written with k = n cos(theta) (the normal wave-vector
// component in units of 2 pi / lambda).
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tmm.hpp"

namespace filmstack {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
// Branch tolerance on Im(n cos theta): absolute, so that a lossless medium
// whose Im k is only rounding noise is judged by the sign of Re k.
constexpr double kBranchTol = 1e-12;
// Cap on Im(delta): each propagation factor then has modulus at most e^35,
// so the product over many thick absorbing films stays finite in double
// precision (a single film attenuates |t|^2 by no more than e^-70).
constexpr double kMaxImDelta = 35.0;

struct Mat2 {
  cplx m00{1.0, 0.0};
  cplx m01{0.0, 0.0};
  cplx m10{0.0, 0.0};
  cplx m11{1.0, 0.0};
};

// (R, T) of one polarisation. `angles` and `cosines` hold the angle of
// every layer and its complex cosine.
struct PolResult {
  double R;
  double T;
};

PolResult solve_pol(const cplx* n, const double* d, const cplx* cosines, std::size_t num_layers,
                    double wavelength, bool reverse, bool p_pol) {
  const std::size_t N = num_layers;
  const std::size_t L = N - 1;  // number of interfaces
  Mat2 M;
  for (std::size_t i = 0; i < L; ++i) {
    const std::size_t h = reverse ? L - i : i;
    const std::size_t j = reverse ? L - i - 1 : i + 1;
    const cplx nh = n[h];
    const cplx ch = cosines[h];
    const cplx nj = n[j];
    const cplx cj = cosines[j];

    cplx r;
    cplx inv_t;
    if (!p_pol) {
      r = (nh * ch - nj * cj) / (nh * ch + nj * cj);
      inv_t = (nh * ch + nj * cj) / (2.0 * nh * ch);
    } else {
      r = (nj * ch - nh * cj) / (nh * cj + nj * ch);
      inv_t = (nh * cj + nj * ch) / (2.0 * nh * ch);
    }

    // M := M * (1/t) [[1, r], [r, 1]], every entry from the old values.
    const Mat2 old = M;
    M.m00 = inv_t * (old.m00 + r * old.m01);
    M.m01 = inv_t * (old.m01 + r * old.m00);
    M.m10 = inv_t * (old.m10 + r * old.m11);
    M.m11 = inv_t * (old.m11 + r * old.m10);

    if (i + 2 < N) {
      // Layer j is a film: phase thickness delta = 2 pi n_j cos(theta_j) d_j / lambda,
      // evaluated in this order so the rounding is fixed.
      cplx delta{nj.real() * kTwoPi, nj.imag() * kTwoPi};
      delta = delta * cj;
      delta = {delta.real() / wavelength, delta.imag() / wavelength};
      delta = {delta.real() * d[j], delta.imag() * d[j]};
      if (delta.imag() > kMaxImDelta) {
        delta = {delta.real(), kMaxImDelta};
      }
      // E = exp(-i delta) = exp(Im delta - i Re delta); F = 1 / E.
      const cplx E = std::exp(cplx{delta.imag(), -delta.real()});
      const cplx F = cplx{1.0, 0.0} / E;
      M.m00 *= E;
      M.m10 *= E;
      M.m01 *= F;
      M.m11 *= F;
    }
  }

  const cplx r_total = M.m10 / M.m00;
  const double R = r_total.real() * r_total.real() + r_total.imag() * r_total.imag();

  const std::size_t in = reverse ? N - 1 : 0;
  const std::size_t out = reverse ? 0 : N - 1;
  // Power flow across a plane of constant z: Re(n cos theta) for s light and
  // Re(n conj(cos theta)) for p light. The two agree for real indices and
  // angles; they differ for an absorbing entry or exit medium at oblique
  // incidence, where only these forms keep R + T = 1 at a bare interface.
  const cplx c_in = cosines[in];
  const cplx c_out = cosines[out];
  const double flow_in = p_pol ? (n[in] * std::conj(c_in)).real() : (n[in] * c_in).real();
  const double flow_out = p_pol ? (n[out] * std::conj(c_out)).real() : (n[out] * c_out).real();
  const double m00_sq = M.m00.real() * M.m00.real() + M.m00.imag() * M.m00.imag();
  const double T = flow_out / flow_in / m00_sq;
  return {R, T};
}

}  // namespace

cplx refract_angle(cplx n_from, cplx n_to, cplx theta_from) {
  const cplx s = sin_c(theta_from);
  const cplx q = n_from * s / n_to;
  cplx theta = std::asin(q);
  const cplx k = n_to * cos_c(theta);
  const bool decays = k.imag() > kBranchTol;
  const bool propagates = std::abs(k.imag()) <= kBranchTol && k.real() > 0.0;
  if (!decays && !propagates) {
    theta = cplx{kPi, 0.0} - theta;
  }
  return theta;
}

TMMResult solve_coherent(const cplx* n, const double* d, std::size_t num_layers, cplx theta0,
                         double wavelength, bool reverse, bool sub_stack) {
  if (num_layers < 2 && (!sub_stack || num_layers == 0)) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  const std::size_t N = num_layers;
  // First half: the angle in every layer; second half: its cosine, computed
  // once and shared by both interfaces of a layer and both polarisations.
  std::vector<cplx> work(2 * N);
  cplx* angles = work.data();
  cplx* cosines = work.data() + N;
  if (!reverse) {
    angles[0] = theta0;
    for (std::size_t k = 1; k < N; ++k) {
      angles[k] = refract_angle(n[k - 1], n[k], angles[k - 1]);
    }
  } else {
    angles[N - 1] = theta0;
    for (std::size_t k = N - 1; k-- > 0;) {
      angles[k] = refract_angle(n[k + 1], n[k], angles[k + 1]);
    }
  }
  for (std::size_t k = 0; k < N; ++k) {
    cosines[k] = cos_c(angles[k]);
  }

  const PolResult s = solve_pol(n, d, cosines, N, wavelength, reverse, false);
  const PolResult p = solve_pol(n, d, cosines, N, wavelength, reverse, true);
  TMMResult res;
  res.R_s = s.R;
  res.R_p = p.R;
  res.T_s = s.T;
  res.T_p = p.T;
  res.R_avg = (res.R_s + res.R_p) * 0.5;
  res.T_avg = (res.T_s + res.T_p) * 0.5;
  return res;
}

}  // namespace filmstack
