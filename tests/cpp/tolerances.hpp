// Tolerances of the C++ unit tests, in one place.
#pragma once

namespace filmstack::test {

// Closed forms evaluated by another route than the solver's: a few ulp of
// accumulated rounding over a handful of operations.
inline constexpr double kClosedForm = 1e-13;
// Energy balance R + T = 1 of a lossless or exit-absorbing stack.
inline constexpr double kEnergy = 1e-12;
// Total internal reflection and grazing incidence: T is rounding noise of
// cos(pi/2) in double precision, far below this.
inline constexpr double kTinyT = 1e-12;
// Incoherent and coherent routes to the same quantity (power chain versus
// amplitude product).
inline constexpr double kRoutes = 1e-13;

// Two descriptions of an anisotropic layer (eigenvectors, subspaces), per
// radian of the stack's optical phase: rounding of the modes, amplified
// where the stack is ill-conditioned (a guided resonance, grazing light) and,
// in the subspaces, near a mode's cutoff, where a forward and a backward
// eigenvalue nearly meet (1.1e-13 seen there, the eigenvectors' result
// within 2e-16 of a 50-digit one).
inline constexpr double kPaths = 3e-13;

// Analytic derivatives against central differences of step h: truncation
// O(h^2) plus rounding O(eps / h) of the quantity, relative to the largest
// derivative.
inline constexpr double kFiniteDifference = 1e-6;
// Analytic derivatives of the same quantity by two arithmetics (the scalar
// chain and the vector kernels), relative to max(1, |derivative|): rounding
// amplified by the stack's conditioning.
inline constexpr double kDerivativeRoutes = 1e-9;
// R and T of one stack by two arithmetics (the scalar solvers and the vector
// kernels through the grid engine), relative to max(1, |value|): rounding
// amplified by the stack's conditioning, worst with gain near total internal
// reflection (3.6e-12 seen on the engine's random stacks).
inline constexpr double kKernelRoutes = 1e-10;

// One derivative formed two ways (along a direction before the depth
// integrals, or entry by entry and summed after): rounding of the summation
// order, relative to the largest derivative.
inline constexpr double kSummationOrder = 1e-12;
// A one-sided difference of step h at a film of zero thickness: its O(h)
// truncation at h = 1e-5 nm, relative to the largest derivative.
inline constexpr double kOneSided = 1e-4;

}  // namespace filmstack::test
