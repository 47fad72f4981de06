// The pieces of the 4x4 solver (aniso.cpp) that its part for stacks with
// incoherent layers (aniso_mixed.cpp) uses.
#pragma once

#include <array>
#include <complex>
#include <limits>

#include "aniso.hpp"

namespace filmstack::aniso_internal {

using Mat2 = std::array<cplx, 4>;  // row-major

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// q of an isotropic layer of index n from the entry's n0 and q0 (the 2x2
// kernels' form and branch).
cplx isotropic_q(cplx n, cplx n0, cplx q0);

// Both parts finite.
bool finite(cplx z);

// The power flow along the normal of a field (E_x, H_y, E_y, -H_x).
double flow(const cplx* v);

// The propagators of a film of thickness d: exp(i k0 d Lf) on the forward
// modes and exp(-i k0 d Lb) on the backward ones, both decaying.
void propagators(const AnisoSolver::Modes& m, double wavelength, double d, Mat2& pf, Mat2& qb);

}  // namespace filmstack::aniso_internal
