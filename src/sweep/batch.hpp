// Many stacks over one wavelength-by-angle grid in one call: a third grid
// axis of stacks, on the same vector kernels and grid engine as the
// single-stack sweeps: the team shares out the stacks' blocks of points (for
// the vector-Jacobian product whole stacks, whose sums one thread adds in
// order), so results and sums do not depend on the thread count.
//
// Inputs: n complex128 of shape (S, W, L), or (W, L) shared by every stack;
// d float64 (S, L); flags none (coherent), or one string of L characters 'i'
// / 'c' per stack (S of them); angles in degrees in layer 0 and vacuum
// wavelengths shared (one length unit with d).
//
// A film of zero thickness flagged coherent whose index equals its front
// neighbour's at every wavelength is left out of its stack: a batch of
// stacks of different layer counts, padded to one count that way, gives
// exactly the results of the unpadded stacks.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <optional>
#include <string>
#include <vector>

namespace filmstack::batch {

using cplx = std::complex<double>;

// R_avg, T_avg, R_s, R_p, T_s, T_p: float64 (S, W, A), each stack's bit for
// bit those of the single-stack sweep (calc_coherent, or calc_incoherent
// with its flags).
pybind11::dict rt(const pybind11::array& n, const pybind11::array& d,
                  const std::optional<std::vector<std::string>>& c,
                  const std::vector<double>& angles, const std::vector<double>& wavelengths);

// r_s, r_p, t_s, t_p complex128 (S, W, A) of coherent stacks (the single-stack
// amplitudes' conventions).
pybind11::dict amplitudes(const pybind11::array& n, const pybind11::array& d,
                          const std::vector<double>& angles,
                          const std::vector<double>& wavelengths);

// psi, delta (degrees) float64 and rho, eps complex128 (S, W, A) of coherent
// stacks (the single-stack ellipsometry's conventions).
pybind11::dict ellipsometry(const pybind11::array& n, const pybind11::array& d,
                            const std::vector<double>& angles,
                            const std::vector<double>& wavelengths);

// A_s, A_p, A_avg float64 (S, W, A, L): the fraction of the incident power
// absorbed in every layer (0 for the outer media and padding), and the six
// R/T arrays (S, W, A); coherent or mixed.
pybind11::dict absorption(const pybind11::array& n, const pybind11::array& d,
                          const std::optional<std::vector<std::string>>& c,
                          const std::vector<double>& angles,
                          const std::vector<double>& wavelengths);

// The gradient of sum over stacks and points of w_R_s R_s + w_R_p R_p + w_T_s
// T_s + w_T_p T_p (weights float64 (S, W, A)): value float64 (S), one sum
// per stack; dd float64 (S, L) by every thickness (0 for the outer media and
// for left-out padding); dn complex128 (S, W, L) by every layer's index as
// d/dn' + i d/dkappa at a fixed angle of incidence in layer 0 (0 for
// padding). Coherent stacks in two passes each (the adjoint of the transfer
// matrices, and the entry medium's index, which moves every layer's angle);
// mixed stacks through their power chain, one pass for the thicknesses and
// one per layer for the indices.
pybind11::dict vjp(const pybind11::array& n, const pybind11::array& d,
                   const std::optional<std::vector<std::string>>& c,
                   const std::vector<double>& angles, const std::vector<double>& wavelengths,
                   const pybind11::array& w_R_s, const pybind11::array& w_R_p,
                   const pybind11::array& w_T_s, const pybind11::array& w_T_p);

}  // namespace filmstack::batch
