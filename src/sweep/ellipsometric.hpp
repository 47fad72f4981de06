// The ellipsometric quantities of one point from its reflection amplitudes,
// shared by the single-stack and the batch sweeps.
#pragma once

#include <cmath>
#include <complex>

namespace filmstack::engine {

using cplx = std::complex<double>;

struct Ellipsometric {
  double psi, delta;  // degrees
  std::complex<double> rho, eps;
};

// psi, Delta (rho = r_p / r_s = tan(psi) exp(i Delta), Delta in (-180, 180])
// and the two-phase pseudo-dielectric function of the point lit at theta
// (radians) from a medium of index n0.
inline Ellipsometric ellipsometric(std::complex<double> r_s, std::complex<double> r_p,
                                   std::complex<double> n0, double theta) {
  constexpr double kRadToDeg = 57.29577951308232;  // 180 / pi
  // psi and Delta from |r_p|, |r_s| and r_p conj(r_s), so that r_s = 0 still
  // gives psi = 90 deg.
  const cplx cross = r_p * std::conj(r_s);
  const double psi = std::atan2(std::abs(r_p), std::abs(r_s)) * kRadToDeg;
  double delta = std::atan2(cross.imag(), cross.real()) * kRadToDeg;
  if (delta <= -180.0) {
    delta = 180.0;  // Delta in (-180, 180]: a real negative rho is 180 deg
  }
  const cplx rho = r_p / r_s;
  // Pseudo-dielectric function of the two-phase model:
  // <eps> = eps_0 sin^2 t0 (1 + tan^2 t0 ((1 - rho) / (1 + rho))^2),
  // eps_0 = n_0^2. Undefined (NaN) at normal incidence, where rho = -1.
  const double s = std::sin(theta);
  const double tn = std::tan(theta);
  const cplx ratio = (1.0 - rho) / (1.0 + rho);
  // At normal incidence rho = -1 (to rounding): 0 times an unbounded ratio,
  // NaN by definition rather than by the rounding of rho.
  const cplx eps = s == 0.0 ? cplx{std::nan(""), std::nan("")}
                            : n0 * n0 * (s * s) * (1.0 + (tn * tn) * ratio * ratio);
  return {psi, delta, rho, eps};
}

}  // namespace filmstack::engine
