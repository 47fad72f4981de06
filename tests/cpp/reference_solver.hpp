// A plain, line-by-line transcription of the solvers' arithmetic, kept as
// the reference that the optimised solvers must reproduce bit for bit.
// Nothing here is cached, fused or reused: every cosine is taken where it is
// used, every vector is allocated per call.
#pragma once

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

namespace filmstack::reference {

using cplx = std::complex<double>;

// Reflected and transmitted power relative to the incident power. Both solvers fill it by
// position, s before p within each pair, so reordering the fields would swap results silently.
struct Result {
  double R_s, R_p, T_s, T_p, R_avg, T_avg;
};

// Products by the textbook formula.
inline cplx operator*(cplx a, cplx b) {
  // As a non-template this wins over the std::complex operator for two cplx operands, so no
  // library handling of NaN or infinity alters the result. A real factor such as 2.0 still picks
  // the std overload, which scales both parts.
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The minus applies to the finished product, which settles the sign of zero: a real angle with a
// positive sine gets an imaginary part of -0.0.
inline cplx ccos(cplx z) {
  return {std::cos(z.real()) * std::cosh(z.imag()), -(std::sin(z.real()) * std::sinh(z.imag()))};
}
inline cplx csin(cplx z) {
  return {std::sin(z.real()) * std::cosh(z.imag()), std::cos(z.real()) * std::sinh(z.imag())};
}

// Snell's law fixes only the sine, which theta and pi - theta share while their cosines have
// opposite signs. The choice falls on the wave that decays forwards, or travels forwards if it
// does not decay. From 1.5 into 1.0 at 60 degrees the sine is 1.299, and the angle kept has cosine
// +0.829i.
inline cplx refract_angle(cplx n_from, cplx n_to, cplx theta_from) {
  const cplx s = csin(theta_from);
  const cplx q = n_from * s / n_to;
  cplx theta = std::asin(q);
  const cplx k = n_to * ccos(theta);
  if (k.imag() > 1e-12) return theta;
  // Within 1e-12 the imaginary part counts as rounding noise and the real part decides. A NaN
  // fails both tests and leaves through the last return, still NaN.
  if (std::abs(k.imag()) <= 1e-12 && k.real() > 0.0) return theta;
  return cplx{3.141592653589793, 0.0} - theta;
}

// Multiplies the interface and propagation matrices from the entry side to the exit side and
// returns {R, T} for one polarisation. With N = 1 the loop is skipped and M stays the identity, so
// R is 0.
inline std::pair<double, double> solve_coherent_pol(const cplx* n, const double* d,
                                                    const std::vector<cplx>& layer_angles,
                                                    std::size_t N, double wavelength, bool reverse,
                                                    bool p_pol) {
  const std::size_t L = N - 1;
  cplx M00{1, 0}, M01{0, 0}, M10{0, 0}, M11{1, 0};
  for (std::size_t i = 0; i < L; ++i) {
    // h is the layer being left and j the one being entered. For N = 4 reversed, the pairs (h, j)
    // are (3, 2), (2, 1), (1, 0).
    const std::size_t h = reverse ? L - i : i;
    const std::size_t j = reverse ? L - i - 1 : i + 1;
    const cplx n_h = n[h], c_h = ccos(layer_angles[h]);
    const cplx n_j = n[j], c_j = ccos(layer_angles[j]);
    cplx r, inv_t;
    if (!p_pol) {
      r = (n_h * c_h - n_j * c_j) / (n_h * c_h + n_j * c_j);
      // The matrix needs 1 / t, so it is formed directly instead of dividing by t later, which
      // would round differently.
      inv_t = (n_h * c_h + n_j * c_j) / (2.0 * n_h * c_h);
    } else {
      r = (n_j * c_h - n_h * c_j) / (n_h * c_j + n_j * c_h);
      inv_t = (n_h * c_j + n_j * c_h) / (2.0 * n_h * c_h);
    }
    // M times (1 / t) [[1, r], [r, 1]]. The temporaries are needed because both entries of a row
    // use the old values of that row.
    const cplx a00 = inv_t * (M00 + r * M01);
    const cplx a01 = inv_t * (M01 + r * M00);
    const cplx a10 = inv_t * (M10 + r * M11);
    const cplx a11 = inv_t * (M11 + r * M10);
    M00 = a00, M01 = a01, M10 = a10, M11 = a11;
    // The exit medium gets no propagation, and the entry medium is never j, so the thicknesses of
    // the two outer layers are not read.
    if (i < N - 2) {
      cplx delta{n_j.real() * 6.283185307179586, n_j.imag() * 6.283185307179586};
      delta = delta * c_j;
      delta = {delta.real() / wavelength, delta.imag() / wavelength};
      delta = {delta.real() * d[j], delta.imag() * d[j]};
      // Limits the growth of M to a factor e^35, about 1.6e15, per layer, so an opaque film cannot
      // overflow it. Negative values, from gain, pass unchanged.
      if (delta.imag() > 35.0) delta = {delta.real(), 35.0};
      // E is exp(-i delta). F is its reciprocal rather than a second exponential, and the two
      // scale the first and second columns of M.
      const cplx E = std::exp(cplx{delta.imag(), -delta.real()});
      const cplx F = cplx{1.0, 0.0} / E;
      M00 = M00 * E;
      M10 = M10 * E;
      M01 = M01 * F;
      M11 = M11 * F;
    }
  }
  const cplx r_total = M10 / M00;
  const double R = r_total.real() * r_total.real() + r_total.imag() * r_total.imag();
  const std::size_t in = reverse ? N - 1 : 0;
  const std::size_t out = reverse ? 0 : N - 1;
  const cplx c_in = ccos(layer_angles[in]), c_out = ccos(layer_angles[out]);
  // s: Re(n cos); p: Re(n conj(cos)).
  const double f_in = p_pol ? (n[in] * std::conj(c_in)).real() : (n[in] * c_in).real();
  const double f_out = p_pol ? (n[out] * std::conj(c_out)).real() : (n[out] * c_out).real();
  // The amplitude t is 1 / M00, so |t|^2 divides by |M00|^2; the flow ratio accounts for the
  // differing outer media.
  const double T = f_out / f_in / (M00.real() * M00.real() + M00.imag() * M00.imag());
  return {R, T};
}

inline Result solve_coherent(const cplx* n, const double* d, std::size_t N, cplx theta0,
                             double wavelength, bool reverse, bool sub_stack) {
  // A sub-stack may have a single layer, but zero layers are refused in either mode because theta0
  // needs a layer.
  if ((N < 2 && !sub_stack) || N == 0) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  std::vector<cplx> layer_angles(N);
  if (!reverse) {
    layer_angles[0] = theta0;
    for (std::size_t k = 1; k < N; ++k)
      layer_angles[k] = refract_angle(n[k - 1], n[k], layer_angles[k - 1]);
  } else {
    layer_angles[N - 1] = theta0;
    // The decrement happens in the test, so k runs from N - 2 down to 0 without the unsigned index
    // wrapping inside the body.
    for (std::size_t k = N - 1; k-- > 0;)
      layer_angles[k] = refract_angle(n[k + 1], n[k], layer_angles[k + 1]);
  }
  const auto s = solve_coherent_pol(n, d, layer_angles, N, wavelength, reverse, false);
  const auto p = solve_coherent_pol(n, d, layer_angles, N, wavelength, reverse, true);
  Result r{s.first, p.first, s.second, p.second, 0, 0};
  r.R_avg = (r.R_s + r.R_p) * 0.5;
  r.T_avg = (r.T_s + r.T_p) * 0.5;
  return r;
}

struct Fresnel {
  double T_p, T_s, R_p, R_s;
};

// Power coefficients of one interface from na into nb. At normal incidence from 1.0 into 1.5, t_s
// is 0.8, so T_s = 0.64 * 1.5 = 0.96 and R_s = 0.04. r_p has the opposite sign to the one in
// solve_coherent_pol, which the squared modulus removes.
inline Fresnel fresnel_powers(cplx na, cplx nb, cplx ca, cplx cb) {
  const cplx r_s = (na * ca - nb * cb) / (na * ca + nb * cb);
  const cplx r_p = (na * cb - nb * ca) / (nb * ca + na * cb);
  const cplx t_p = 2.0 * na * ca / (nb * ca + na * cb);
  const cplx t_s = 2.0 * na * ca / (na * ca + nb * cb);
  const double fs = (nb * cb).real() / (na * ca).real();
  const double fp = (nb * std::conj(cb)).real() / (na * std::conj(ca)).real();
  return {std::norm(t_p) * fp, std::norm(t_s) * fs, std::norm(r_p), std::norm(r_s)};
}

// Cuts the stack at the layers flagged 'i' and chains intensities instead of amplitudes across the
// pieces. Layers before the first 'i' matter only through the angle chain, since theta0 belongs to
// layer 0.
inline Result solve_incoherent(const cplx* n, const double* d, const char* c, std::size_t N,
                               double theta0, double wavelength) {
  std::vector<std::size_t> I;
  for (std::size_t i = 0; i < N; ++i)
    if (c[i] == 'i') I.push_back(i);
  // Must come before K - 1, which would wrap for K = 0.
  if (I.empty()) throw std::length_error("vector too long");
  const std::size_t K = I.size();
  // Index into sn and sd for each gap between neighbouring 'i' layers, or -1 for a bare interface.
  // Flags "icii" give I = {0, 2, 3} and G = {0, -1}.
  std::vector<int> G(K - 1, -1);
  std::vector<std::vector<cplx>> sn;
  std::vector<std::vector<double>> sd;
  for (std::size_t j = 0; j + 1 < K; ++j) {
    if (I[j + 1] - I[j] <= 1) continue;
    G[j] = static_cast<int>(sn.size());
    // The slice includes both bounding 'i' layers, as they are the outer media of the coherent
    // solve.
    sn.emplace_back(n + I[j], n + I[j + 1] + 1);
    sd.emplace_back(d + I[j], d + I[j + 1] + 1);
  }
  if (K < 2) throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
  std::vector<cplx> ang(N);
  ang[0] = cplx{theta0, 0.0};
  for (std::size_t j = 1; j < N; ++j) ang[j] = refract_angle(n[j - 1], n[j], ang[j - 1]);
  std::vector<Result> fwd, bwd;
  for (std::size_t j = 0; j + 1 < K; ++j) {
    if (G[j] < 0) continue;
    const auto& s_n = sn[static_cast<std::size_t>(G[j])];
    const auto& s_d = sd[static_cast<std::size_t>(G[j])];
    const cplx tf = ang[I[j]];
    fwd.push_back(solve_coherent(s_n.data(), s_d.data(), s_n.size(), tf, wavelength, false, true));
    // Refracted straight from the front to the back medium, not taken from ang, whose steps
    // through the films may round differently.
    const cplx tb = refract_angle(s_n.front(), s_n.back(), tf);
    bwd.push_back(solve_coherent(s_n.data(), s_d.data(), s_n.size(), tb, wavelength, true, true));
  }
  auto gap = [&](std::size_t j, bool p, double& Rf, double& Tf, double& Rb, double& Tb) {
    if (G[j] >= 0) {
      const Result& f = fwd[static_cast<std::size_t>(G[j])];
      const Result& b = bwd[static_cast<std::size_t>(G[j])];
      Rf = p ? f.R_p : f.R_s, Tf = p ? f.T_p : f.T_s;
      Rb = p ? b.R_p : b.R_s, Tb = p ? b.T_p : b.T_s;
      return;
    }
    const std::size_t a = I[j], b = I[j + 1];
    const Fresnel fw = fresnel_powers(n[a], n[b], ccos(ang[a]), ccos(ang[b]));
    const Fresnel bw = fresnel_powers(n[b], n[a], ccos(ang[b]), ccos(ang[a]));
    Rf = p ? fw.R_p : fw.R_s, Tf = p ? fw.T_p : fw.T_s;
    Rb = p ? bw.R_p : bw.R_s, Tb = p ? bw.T_p : bw.T_s;
  };
  auto pol = [&](bool p) {
    double Rf, Tf, Rb, Tb;
    gap(0, p, Rf, Tf, Rb, Tb);
    // Intensity matrix of the first gap, built so that m21 / m11 is R and 1 / m11 is T. Rf = 0.04
    // and Tf = 0.96 give 1.0417 and 0.0417, hence 0.04 and 0.96 again.
    double m11 = 1.0 / Tf, m12 = -Rb / Tf, m21 = Rf / Tf, m22 = (Tf * Tb - Rf * Rb) / Tf;
    for (std::size_t i = 1; i + 1 < K; ++i) {
      const std::size_t k = I[i];
      const cplx cc = ccos(ang[k]);
      const double im_nc = n[k].real() * cc.imag() + n[k].imag() * cc.real();
      double x = im_nc * 12.566370614359172;
      x = x / wavelength;
      x = -x;
      x = x * d[k];
      double P = std::exp(x);
      // The floor keeps the divisions by P below finite when the exponential underflows to zero.
      if (P < 1e-30) P = 1e-30;
      gap(i, p, Rf, Tf, Rb, Tb);
      // The layer's diag(1 / P, P) is already multiplied in, hence P divides the first row and
      // multiplies the second.
      const double n11 = 1.0 / (P * Tf), n12 = -Rb / (P * Tf), n21 = P * Rf / Tf,
                   n22 = P * (Tf * Tb - Rf * Rb) / Tf;
      const double a11 = m11 * n11 + m12 * n21, a12 = m11 * n12 + m12 * n22;
      const double a21 = m21 * n11 + m22 * n21, a22 = m21 * n12 + m22 * n22;
      m11 = a11, m12 = a12, m21 = a21, m22 = a22;
    }
    return std::pair<double, double>{m21 / m11, 1.0 / m11};
  };
  const auto s = pol(false);
  const auto p = pol(true);
  Result r{s.first, p.first, s.second, p.second, 0, 0};
  r.R_avg = (r.R_s + r.R_p) * 0.5;
  r.T_avg = (r.T_s + r.T_p) * 0.5;
  return r;
}

}  // namespace filmstack::reference
