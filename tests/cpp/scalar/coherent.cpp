// Coherent 2x2 transfer-matrix solver.
#include <stdexcept>
#include <vector>

#include "kernels.hpp"
#include "scalar.hpp"

namespace filmstack {

cplx refract_angle(cplx n_from, cplx n_to, cplx theta_from) {
  SinCos sc;
  return detail::refract_step(n_from, n_to, sin_c(theta_from), sc);
}

TMMResult CoherentSolver::solve(const cplx* n, const double* d, std::size_t num_layers, cplx theta0,
                                double wavelength, bool reverse, bool sub_stack) {
  // A sub-stack may be a single layer (no interface: R = 0, T = 1), but
  // never empty: theta0 needs a layer to live in.
  if (num_layers < 2 && (!sub_stack || num_layers == 0)) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  if (cos_.size() < num_layers) {
    cos_.resize(num_layers);
  }
  detail::angle_chain(n, num_layers, theta0, sin_cos(theta0), reverse, cos_.data(), nullptr,
                      nullptr);
  return detail::transfer(n, d, cos_.data(), num_layers, wavelength, reverse);
}

TMMResult solve_coherent(const cplx* n, const double* d, std::size_t num_layers, cplx theta0,
                         double wavelength, bool reverse, bool sub_stack) {
  return CoherentSolver{}.solve(n, d, num_layers, theta0, wavelength, reverse, sub_stack);
}

}  // namespace filmstack
