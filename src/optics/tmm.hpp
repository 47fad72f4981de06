// Types, constants and conventions of the optics of planar thin-film stacks.
//
// Conventions used throughout src/optics:
//  * Refractive index n = n' + i*kappa; kappa > 0 is an absorbing medium,
//    kappa < 0 a gain medium.
//  * Angles are complex, in radians. A real angle has imaginary part 0.
//  * Thicknesses and the vacuum wavelength share one length unit, chosen by
//    the caller; only their ratio enters the phase.
//  * Layer 0 is the incidence medium, layer N-1 the exit medium. The two
//    outer media are semi-infinite: their thicknesses are never read.
//  * Time dependence exp(-i omega t): a plane wave exp(i (k z - omega t))
//    decays along +z when Im k > 0, so kappa > 0 absorbs.
//  * s light: the amplitude is E_y. p light: the amplitude is the magnitude
//    of E in the plane of incidence, with the forward wave's E along
//    (cos t, 0, -sin t) and the backward wave's along (-cos t, 0, -sin t),
//    so that both waves' H_y share one sign. Then
//      r_p = (n_j cos t_i - n_i cos t_j) / (n_j cos t_i + n_i cos t_j):
//    at normal incidence r_p = -r_s. t is the ratio of transmitted to
//    incident amplitude.
//  * Power flow across a plane, relative to the incident wave's:
//      s: Re(conj(q) (F + B) conj(F - B)) / Re(n_0 cos t_0),
//      p: Re(cos t conj(n) (F - B) conj(F + B)) / Re(n_0 conj(cos t_0)),
//    with q = n cos t and F, B the forward and backward amplitudes there.
//    Local absorption per unit length (the length unit of lambda):
//      k0 Im(n^2) |E|^2 / (the same incident flow), k0 = 2 pi / lambda,
//    with |E|^2 = |F + B|^2 for s and |cos t|^2 |F - B|^2 + |sin t|^2 |F + B|^2
//    for p (E_x and E_z), relative to the incident wave's |E|^2 = 1.
//
// Everything here is pure numerics on plain values, pointers and counts: no
// Python, no arrays, no threads.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace filmstack {

using cplx = std::complex<double>;

// Result of one (wavelength, angle) point. R_avg and T_avg are the means of
// the s and p values: (R_s + R_p) * 0.5 and (T_s + T_p) * 0.5.
struct TMMResult {
  double R_s = 0.0;
  double R_p = 0.0;
  double T_s = 0.0;
  double T_p = 0.0;
  double R_avg = 0.0;
  double T_avg = 0.0;
};

namespace detail {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
// Branch tolerance on Im(n cos theta): absolute, so that a lossless medium
// whose Im k is only rounding noise is judged by the sign of Re k.
inline constexpr double kBranchTol = 1e-12;
// Floor on the single-pass power transmission of an incoherent layer: keeps
// 1/P finite for a thick, strongly absorbing layer, so the chain yields a
// tiny T rather than inf or NaN.
inline constexpr double kMinPassPower = 1e-30;

// Fills the layer index of every incoherent layer (flag 'i') and, per gap
// between consecutive ones, the number of the sub-stack that fills it (-1
// when the two touch). Returns the number of sub-stacks. Throws
// std::length_error "vector too long" when no layer is flagged 'i'.
std::size_t group(const char* c, std::size_t num_layers, std::vector<std::size_t>& incoherent,
                  std::vector<std::int32_t>& gaps);

}  // namespace detail

}  // namespace filmstack
