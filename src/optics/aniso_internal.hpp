// The pieces of the 4x4 solver (aniso.cpp) that its part for stacks with
// incoherent layers (aniso_mixed.cpp) uses.
#pragma once

#include <array>
#include <complex>
#include <limits>

#include "aniso.hpp"

namespace filmstack::aniso_internal {

using Mat2 = std::array<cplx, 4>;   // row-major
using Mat4 = std::array<cplx, 16>;  // row-major

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// q of an isotropic layer of index n from the entry's n0 and q0 (the 2x2
// kernels' form and branch).
cplx isotropic_q(cplx n, cplx n0, cplx q0);

// The waves a solve's r and t (reflection and transmission on the outer
// media's modes) leave for s and p incidence: the reflected and transmitted
// fields and the incident power flow.
struct Outgoing {
  cplx refl[2][4];
  cplx trans[2][4];
  double s_in[2];
};

// solve()'s Jones4 from the outer media's modes and r, t; the waves into
// `waves`.
void jones_of(const AnisoSolver::Modes& entry, const AnisoSolver::Modes& exit, const Mat2& r,
              const Mat2& t, Jones4& out, Outgoing& waves);

// Both parts finite.
bool finite(cplx z);

// e^z, without the library's handling of infinite and NaN parts.
cplx exp_c(cplx z);

// The exponential of a 2x2 matrix whose eigenvalues have Re <= 0.
Mat2 exp2(const Mat2& a);

Mat2 mul2(const Mat2& a, const Mat2& b);

// Berreman's Delta of the lab-frame tensor e at Kx (see aniso.hpp).
Mat4 delta_matrix(const std::array<cplx, 9>& e, cplx kx);

// a x = b for two right-hand sides, by elimination with partial pivoting.
void solve4(Mat4 a, cplx (&b)[4][2], cplx (&x)[4][2]);

// The power flow along the normal of a field (E_x, H_y, E_y, -H_x).
double flow(const cplx* v);

// The propagators of a film of thickness d: exp(i k0 d Lf) on the forward
// modes and exp(-i k0 d Lb) on the backward ones, both decaying.
void propagators(const AnisoSolver::Modes& m, double wavelength, double d, Mat2& pf, Mat2& qb);

}  // namespace filmstack::aniso_internal
