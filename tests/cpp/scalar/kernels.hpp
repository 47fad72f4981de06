// Building blocks shared by the scalar solvers.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scalar.hpp"

namespace filmstack::detail {

// Cap on Im(delta): each propagation factor then has modulus at most e^35,
// so products over several thick absorbing films stay finite in double
// precision (a single film attenuates |t|^2 by no more than e^-70).
inline constexpr double kMaxImDelta = 35.0;

// Single-pass power transmission of an incoherent layer of thickness d whose
// normal wave-vector component (in units of the vacuum wavenumber) has
// imaginary part im_q: the intensity decays as exp(-4 pi Im q z / lambda).
// Held at kMinPassPower from below.
inline double single_pass_power(double im_q, double d, double wavelength) {
  double x = im_q * kFourPi;
  x = x / wavelength;
  x = -x;
  x = x * d;
  const double P = std::exp(x);
  return P < kMinPassPower ? kMinPassPower : P;
}

// Snell step into n_to for light whose angle in n_from has the complex sine
// sin_from. Returns the angle on the forward branch and its sine and cosine.
//
// asin gives the principal value; the forward branch is the one whose
// normal wave-vector component k = n_to cos(theta) decays along the
// direction of travel (Im k > 1e-12), or, when |Im k| <= 1e-12, carries
// power forward (Re k > 0). Otherwise pi - theta is taken; a NaN fails both
// tests and stays NaN.
inline cplx refract_step(cplx n_from, cplx n_to, cplx sin_from, SinCos& sc) {
  const cplx q = mul(n_from, sin_from) / n_to;
  cplx theta = std::asin(q);
  sc = sin_cos(theta);
  const cplx k = mul(n_to, sc.cos);
  const bool decays = k.imag() > kBranchTol;
  const bool propagates = std::abs(k.imag()) <= kBranchTol && k.real() > 0.0;
  if (!decays && !propagates) {
    theta = cplx{kPi, 0.0} - theta;
    sc = sin_cos(theta);
  }
  return theta;
}

// Angle chain through layers 0..N-1, starting from theta0 in layer 0
// (reverse: in layer N-1, stepping towards layer 0). Each angle comes from
// its neighbour's. `sc0` is the sine and cosine of theta0. Writes the cosine
// of every layer's angle; also the angle itself when `angles` is not null,
// and its sine and cosine when `trig` is not null.
inline void angle_chain(const cplx* n, std::size_t N, cplx theta0, SinCos sc0, bool reverse,
                        cplx* cosines, cplx* angles, SinCos* trig) {
  const std::size_t first = reverse ? N - 1 : 0;
  SinCos sc = sc0;
  cosines[first] = sc.cos;
  if (angles != nullptr) {
    angles[first] = theta0;
  }
  if (trig != nullptr) {
    trig[first] = sc;
  }
  for (std::size_t step = 1; step < N; ++step) {
    const std::size_t k = reverse ? N - 1 - step : step;
    const std::size_t from = reverse ? k + 1 : k - 1;
    const cplx theta = refract_step(n[from], n[k], sc.sin, sc);
    cosines[k] = sc.cos;
    if (angles != nullptr) {
      angles[k] = theta;
    }
    if (trig != nullptr) {
      trig[k] = sc;
    }
  }
}

// Quotient a / b by Smith's scaled algorithm, without the recovery of
// infinities from NaN results: no intermediate overflows for any finite b
// whose parts are within the double range.
inline cplx div(cplx a, cplx b) {
  const double ar = a.real();
  const double ai = a.imag();
  const double br = b.real();
  const double bi = b.imag();
  if (std::fabs(br) >= std::fabs(bi)) {
    const double ratio = bi / br;
    const double den = br + bi * ratio;
    return {(ar + ai * ratio) / den, (ai - ar * ratio) / den};
  }
  const double ratio = br / bi;
  const double den = bi + br * ratio;
  return {(ar * ratio + ai) / den, (ai * ratio - ar) / den};
}

// 1 / b as conj(b) / |b|^2: exact algebra, one real division. |b|^2 stays
// within the double range for 1e-154 < |b| < 1e154, which holds for every
// quantity it is used on here (sums of normal wave-vector components and
// 1 + r Gamma, for indices below 1e100); beyond that range the inputs are no
// medium, and the result is inf or NaN.
inline cplx recip(cplx b) {
  const double inv = 1.0 / (b.real() * b.real() + b.imag() * b.imag());
  return {b.real() * inv, -(b.imag() * inv)};
}

// Principal square root (branch cut along the negative real axis, Re >= 0),
// by the textbook half-angle formulas without cancellation: the root of the
// larger of (|z| + x)/2 and (|z| - x)/2 first, the other part from y / (2 t).
// |z| = sqrt(x^2 + y^2) without scaling, as in recip. z = 0 gives 0.
inline cplx sqrt_c(cplx z) {
  const double x = z.real();
  const double y = z.imag();
  const double r = std::sqrt(x * x + y * y);
  if (r == 0.0) {
    return {0.0, y};
  }
  if (x >= 0.0) {
    const double t = std::sqrt((r + x) * 0.5);
    return {t, y / (2.0 * t)};
  }
  const double t = std::sqrt((r - x) * 0.5);
  return {std::fabs(y) / (2.0 * t), std::copysign(t, y)};
}

// exp(i q s) for complex q and real s: exp(-Im q s) (cos(Re q s) + i sin(Re q s)).
// For a passive layer (Im q >= 0) and s >= 0 its modulus is at most 1, and it
// underflows to 0 for an opaque layer instead of overflowing. A lossless
// layer (Im q s = 0 exactly) has modulus 1 without calling exp.
inline cplx expi(cplx q, double s) {
  const double decay = q.imag() * s;
  const double mag = decay == 0.0 ? 1.0 : std::exp(-decay);
  const double ph = q.real() * s;
  return {mag * std::cos(ph), mag * std::sin(ph)};
}

// Normal component q = n cos t of the wave vector, in units of the vacuum
// wavenumber, in a layer of index n, for the tangential component beta2 =
// (n_0 sin t_0)^2 that Snell's law keeps the same in every layer. Of the two
// roots of q^2 = n^2 - beta^2 the forward one is taken, by the rule of
// refract_step: Im q > 1e-12 (decays along +z), or |Im q| <= 1e-12 and
// Re q > 0 (carries power along +z). A NaN fails both and stays NaN.
// Whether light of polarisation pol (0 = s, 1 = p) carries power along the
// normal in a medium of index n and normal component q: its flow Re q (s)
// or Re(q / n^2) (p) is not zero. Where it is (an evanescent wave in a
// lossless layer), an incoherent layer adds nothing up in power: the mixed
// chains cut there.
inline bool carries_power(int pol, cplx n, cplx q) {
  return pol == 0 ? q.real() != 0.0 : div(q, mul(n, n)).real() != 0.0;
}

inline cplx forward_q(cplx n, cplx beta2) {
  const cplx q = sqrt_c(mul(n, n) - beta2);
  const bool decays = q.imag() > kBranchTol;
  const bool propagates = std::abs(q.imag()) <= kBranchTol && q.real() > 0.0;
  return decays || propagates ? q : -q;
}

// The change of every layer's index (dn) and normal component (dq, in units
// of the vacuum wavenumber) when layer j's index changes by dn_j at a fixed
// angle in layer 0: q^2 + beta^2 = n^2 in every layer, with beta = n_0 sin t_0
// moving only when j = 0 (then q_0 = n_0 cos t_0 moves by (q_0 / n_0) dn_0).
// A layer at grazing incidence (q = 0) gets an infinite dq: no derivative
// exists there.
inline void index_change(const cplx* n, const cplx* q, cplx beta, std::size_t N, std::size_t j,
                         cplx dn_j, cplx* dn, cplx* dq) {
  for (std::size_t k = 0; k < N; ++k) {
    dn[k] = cplx{0.0, 0.0};
    dq[k] = cplx{0.0, 0.0};
  }
  dn[j] = dn_j;
  if (j == 0) {
    const cplx dbeta = mul(div(beta, n[0]), dn_j);
    dq[0] = mul(div(q[0], n[0]), dn_j);
    for (std::size_t k = 1; k < N; ++k) {
      dq[k] = -div(mul(beta, dbeta), q[k]);
    }
  } else {
    dq[j] = div(mul(n[j], dn_j), q[j]);
  }
}

struct Mat2 {
  cplx m00{1.0, 0.0};
  cplx m01{0.0, 0.0};
  cplx m10{0.0, 0.0};
  cplx m11{1.0, 0.0};

  // M := M * (1/t) [[1, r], [r, 1]], every entry from the old values.
  void cross(cplx r, cplx inv_t) {
    const cplx a00 = mul(inv_t, m00 + mul(r, m01));
    const cplx a01 = mul(inv_t, m01 + mul(r, m00));
    const cplx a10 = mul(inv_t, m10 + mul(r, m11));
    const cplx a11 = mul(inv_t, m11 + mul(r, m10));
    m00 = a00;
    m01 = a01;
    m10 = a10;
    m11 = a11;
  }
  // M := M * diag(E, F).
  void propagate(cplx E, cplx F) {
    m00 = mul(m00, E);
    m10 = mul(m10, E);
    m01 = mul(m01, F);
    m11 = mul(m11, F);
  }
};

// Power transmittance from the amplitude product. Power flow across a plane
// of constant z is Re(n cos theta) for s light and Re(n conj(cos theta)) for
// p light; the two agree for real indices and angles, and only these forms
// keep R + T = 1 at a bare interface into an absorbing medium at oblique
// incidence.
inline double transmittance(cplx n_in, cplx c_in, cplx n_out, cplx c_out, cplx m00, bool p_pol) {
  const double flow_in = p_pol ? mul(n_in, std::conj(c_in)).real() : mul(n_in, c_in).real();
  const double flow_out = p_pol ? mul(n_out, std::conj(c_out)).real() : mul(n_out, c_out).real();
  const double m00_sq = m00.real() * m00.real() + m00.imag() * m00.imag();
  return flow_out / flow_in / m00_sq;
}

// Both polarisations of the 2x2 transfer-matrix product of a stack whose
// layer cosines are known, in one pass: the phase factors of every film are
// computed once and serve s and p.
//
// Amplitude convention: M maps the exit-medium amplitudes onto the entry
// ones, r = M10 / M00 and t = 1 / M00. Films are layers 1..N-2.
inline TMMResult transfer(const cplx* n, const double* d, const cplx* cosines, std::size_t N,
                          double wavelength, bool reverse) {
  const std::size_t L = N - 1;  // interfaces
  Mat2 Ms;
  Mat2 Mp;
  for (std::size_t i = 0; i < L; ++i) {
    const std::size_t h = reverse ? L - i : i;
    const std::size_t j = reverse ? L - i - 1 : i + 1;
    const cplx nh = n[h];
    const cplx ch = cosines[h];
    const cplx nj = n[j];
    const cplx cj = cosines[j];
    const cplx kh = mul(nh, ch);
    const cplx kj = mul(nj, cj);
    const cplx two_kh = mul(2.0 * nh, ch);
    const cplx sum_s = kh + kj;
    Ms.cross((kh - kj) / sum_s, sum_s / two_kh);
    const cplx a = mul(nj, ch);
    const cplx b = mul(nh, cj);
    const cplx sum_p = b + a;
    Mp.cross((a - b) / sum_p, sum_p / two_kh);

    if (i + 2 < N) {
      // Film j: delta = 2 pi n_j cos(theta_j) d_j / lambda, in this order.
      cplx delta{nj.real() * kTwoPi, nj.imag() * kTwoPi};
      delta = mul(delta, cj);
      delta = {delta.real() / wavelength, delta.imag() / wavelength};
      delta = {delta.real() * d[j], delta.imag() * d[j]};
      if (delta.imag() > kMaxImDelta) {
        delta = {delta.real(), kMaxImDelta};
      }
      // E = exp(-i delta) = exp(Im delta - i Re delta); F = 1 / E.
      const cplx E = std::exp(cplx{delta.imag(), -delta.real()});
      const cplx F = cplx{1.0, 0.0} / E;
      Ms.propagate(E, F);
      Mp.propagate(E, F);
    }
  }
  const std::size_t in = reverse ? N - 1 : 0;
  const std::size_t out = reverse ? 0 : N - 1;
  const cplx rs = Ms.m10 / Ms.m00;
  const cplx rp = Mp.m10 / Mp.m00;
  TMMResult res;
  res.R_s = rs.real() * rs.real() + rs.imag() * rs.imag();
  res.R_p = rp.real() * rp.real() + rp.imag() * rp.imag();
  res.T_s = transmittance(n[in], cosines[in], n[out], cosines[out], Ms.m00, false);
  res.T_p = transmittance(n[in], cosines[in], n[out], cosines[out], Mp.m00, true);
  res.R_avg = (res.R_s + res.R_p) * 0.5;
  res.T_avg = (res.T_s + res.T_p) * 0.5;
  return res;
}

}  // namespace filmstack::detail
