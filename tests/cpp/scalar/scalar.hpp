// The earlier scalar solvers, one point at a time: kept as the independent
// reference of the vector kernels' tests and as the benchmarks' baseline.
//
// The complex cosine of x + iy is cos x cosh y - i sin x sinh y and the
// complex sine sin x cosh y + i cos x sinh y, both built from the real
// functions of the parts. All functions are reentrant.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tmm.hpp"

namespace filmstack {

// Complex product by the textbook formula (ac - bd, ad + bc), with no
// recovery of infinities from a NaN result.
inline cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Complex sine and cosine of one angle z = x + iy, from sin x, cos x,
// sinh y and cosh y. For y = 0 the hyperbolic functions are exact
// (sinh(+-0) = +-0, cosh(+-0) = 1), so their calls are skipped.
struct SinCos {
  cplx sin;
  cplx cos;
};
inline SinCos sin_cos(cplx z) {
  const double x = z.real();
  const double y = z.imag();
  const double sx = std::sin(x);
  const double cx = std::cos(x);
  double shy = y;
  double chy = 1.0;
  if (y != 0.0) {
    shy = std::sinh(y);
    chy = std::cosh(y);
  }
  return {{sx * chy, cx * shy}, {cx * chy, -(sx * shy)}};
}
inline cplx cos_c(cplx z) { return sin_cos(z).cos; }
inline cplx sin_c(cplx z) { return sin_cos(z).sin; }

// Complex Snell step: the angle in the medium n_to of light that travels at
// theta_from in the neighbouring medium n_from, on the forward branch.
//
// asin gives the principal value; the forward branch is the one whose
// normal wave-vector component k = n_to cos(theta) decays along the
// direction of travel (Im k > 0), or, when Im k is zero to within 1e-12
// (absolute), carries power forward (Re k > 0). Otherwise pi - theta is
// taken. A NaN fails both tests and stays NaN.
cplx refract_angle(cplx n_from, cplx n_to, cplx theta_from);

// Coherent transfer-matrix solution of a stack of num_layers layers at one
// vacuum wavelength and one angle.
//
//  n, d        num_layers indices and thicknesses, layer 0 first (read only).
//  theta0      angle in the entry medium: layer 0, or layer N-1 if reverse.
//  reverse     light enters from layer N-1 and leaves into layer 0; the
//              arrays are indexed from the other end, not reordered.
//  sub_stack   skip the two-layer minimum (the incoherent solver's
//              sub-stacks); a single layer then gives R = 0, T = 1.
//
// Throws std::invalid_argument "Coherent system needs >= 2 layers." when
// num_layers < 2 and sub_stack is false, and for num_layers == 0 always.
// Non-finite inputs give NaN or infinite outputs without an error.
TMMResult solve_coherent(const cplx* n, const double* d, std::size_t num_layers, cplx theta0,
                         double wavelength, bool reverse, bool sub_stack);

// A mixed stack split into its incoherent layers and the coherent
// sub-stacks between them. A layer is incoherent exactly when its flag is
// the byte 'i'; every other byte marks a coherent layer.
struct IncoherentLayout {
  std::size_t num_incoherent = 0;  // K
  std::size_t num_sub_stacks = 0;  // S
  // Layer index of every incoherent layer, ascending (K entries).
  std::vector<std::size_t> incoherent_indices;
  // Entry j: number of the sub-stack filling the gap between incoherent
  // layers j and j+1, or -1 when the two touch (K-1 entries).
  std::vector<std::int32_t> gap_sub_stack;
  // Per sub-stack: indices and thicknesses of its layers, from the front
  // incoherent layer through the back one, both included (>= 3 entries).
  std::vector<std::vector<cplx>> sub_stack_n;
  std::vector<std::vector<double>> sub_stack_d;
};

// Groups the layers of a mixed stack. Coherent layers before the first or
// after the last incoherent layer belong to no sub-stack. Throws
// std::length_error "vector too long" when no layer is flagged 'i'.
IncoherentLayout build_incoherent_layout(const cplx* n, const double* d, const char* c,
                                         std::size_t num_layers);

// Power coefficients of one interface from medium a into medium b, where
// ca, cb are the complex cosines of the angles in the two media.
struct FresnelPowers {
  double T_p;
  double T_s;
  double R_p;
  double R_s;
};
FresnelPowers fresnel_powers(cplx na, cplx nb, cplx ca, cplx cb);

// Reflectance and transmittance of a mixed stack at one wavelength and one
// real angle of incidence theta0 (radians, in layer 0). Incoherent layers
// add their multiple reflections in power; each coherent sub-stack is
// solved coherently from both sides. Light enters from the first
// incoherent layer and leaves into the last one.
//
// Throws std::length_error "vector too long" without incoherent layers and
// std::invalid_argument "Incoherent system needs >= 2 incoherent layers."
// with exactly one.
TMMResult solve_incoherent(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                           double theta0, double wavelength);

// Reusable solvers for repeated calls (one per thread): they keep their
// working buffers between calls, so a sweep allocates nothing per grid
// point once the buffers have grown to the stack's size. Results are
// identical to the free functions above.
class CoherentSolver {
 public:
  TMMResult solve(const cplx* n, const double* d, std::size_t num_layers, cplx theta0,
                  double wavelength, bool reverse, bool sub_stack);

 private:
  std::vector<cplx> cos_;  // cosine of the angle in every layer
};

class IncoherentSolver {
 public:
  TMMResult solve(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                  double theta0, double wavelength);

 private:
  struct Gap {
    double Rf, Tf, Rb, Tb;
  };
  void touching_gap(const cplx* n, std::size_t j);

  std::vector<std::size_t> incoherent_;  // layer index of each incoherent layer
  std::vector<std::int32_t> gap_;        // sub-stack of each gap, -1 when touching
  std::vector<cplx> angle_;              // angle chain through the whole stack
  std::vector<SinCos> trig_;             // and its sines and cosines
  std::vector<cplx> cos_;                // cosines alone, as the transfer product reads them
  std::vector<Gap> gap_s_;               // power coefficients of each gap, s light
  std::vector<Gap> gap_p_;               // and p light
  std::vector<cplx> back_cos_;           // cosines of a backward sub-stack chain
  std::vector<double> pass_;             // single-pass power of each incoherent layer
};

}  // namespace filmstack
