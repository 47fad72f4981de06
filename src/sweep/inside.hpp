// Sweeps of the quantities inside the stack (amplitudes, ellipsometric
// angles, absorption per layer, field profiles) over the wavelength-by-angle
// grid, on the same grid engine as the R/T sweeps.
//
// Inputs as for TMMCore: n row i = wavelength i, column k = layer k; d, the
// vacuum wavelengths and depths share one length unit; angles in degrees in
// layer 0. Every result is a new C-contiguous array whose leading axes are
// (len(wavelengths), len(angles)).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

namespace filmstack::inside {

using cplx = std::complex<double>;

// r_s, r_p, t_s, t_p: complex128 (W, A).
pybind11::dict amplitudes(pybind11::array_t<cplx> n, const std::vector<double>& d,
                          const std::vector<double>& angles,
                          const std::vector<double>& wavelengths);

// psi, delta (degrees, float64), rho = r_p / r_s and eps, the pseudo-dielectric
// function (complex128), all (W, A).
pybind11::dict ellipsometry(pybind11::array_t<cplx> n, const std::vector<double>& d,
                            const std::vector<double>& angles,
                            const std::vector<double>& wavelengths);

// A_s, A_p, A_avg: float64 (W, A, L), and the six R/T arrays (W, A). Without
// flags the stack is coherent; with flags as for calc_incoherent it is mixed.
pybind11::dict absorption(pybind11::array_t<cplx> n, const std::vector<double>& d,
                          const std::optional<std::vector<char>>& c,
                          const std::vector<double>& angles,
                          const std::vector<double>& wavelengths);

// Derivatives with respect to every layer's thickness (0 for the outer media):
// dR_s, dR_p, dT_s, dT_p float64 and dr_s, dr_p, dt_s, dt_p complex128, all
// (W, A, L), and the six R/T arrays (W, A). For a mixed stack (a film
// flagged 'i') only the four power derivatives.
pybind11::dict gradient(pybind11::array_t<cplx> n, const std::vector<double>& d,
                        const std::optional<std::vector<char>>& c,
                        const std::vector<double>& angles, const std::vector<double>& wavelengths);

// Derivatives with respect to the real part n and imaginary part kappa of
// layer `layer`'s index at fixed angle in layer 0: dR_s_dn .. dT_p_dn and
// dR_s_dk .. dT_p_dk float64 (W, A), for coherent stacks also dr_s_dn,
// dr_p_dn, dt_s_dn, dt_p_dn complex128 (d/dkappa = i d/dn); the six R/T
// arrays. Coherent or mixed.
pybind11::dict index_gradient(pybind11::array_t<cplx> n, const std::vector<double>& d,
                              const std::optional<std::vector<char>>& c,
                              const std::vector<double>& angles,
                              const std::vector<double>& wavelengths, std::int64_t layer);

// Derivatives of R_s, R_p, T_s, T_p by the thickness of a vanishingly thin
// layer of index n_needle (one per wavelength) inserted at each depth z
// (from the first interface, inside coherent films): dR_s, dR_p, dT_s, dT_p
// float64 (W, A, Z), and the six R/T arrays. Coherent or mixed.
pybind11::dict needle(pybind11::array_t<cplx> n, const std::vector<double>& d,
                      const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                      const std::vector<double>& wavelengths, const std::vector<cplx>& n_needle,
                      const std::vector<double>& z);

// The gradient of the weighted sum over the grid of w_R_s R_s + w_R_p R_p +
// w_T_s T_s + w_T_p T_p (weights float64 (W, A)) for a coherent stack, in one
// pass: value (float), dd float64 (L) by every thickness (0 for the outer
// media), dn complex128 (W, L) by every layer's index as d/dn' + i d/dkappa
// (column 0, the entry medium, is 0: its index is held). Memory beyond the
// outputs does not grow with the number of angles; the sums do not depend on
// the thread count.
pybind11::dict vjp(pybind11::array_t<cplx> n, const std::vector<double>& d,
                   const std::vector<double>& angles, const std::vector<double>& wavelengths,
                   const pybind11::array_t<double>& w_R_s, const pybind11::array_t<double>& w_R_p,
                   const pybind11::array_t<double>& w_T_s, const pybind11::array_t<double>& w_T_p);

// E2_s, E2_p, absorbed_s, absorbed_p: float64 (W, A, Z) at the depths z,
// measured from the first interface.
pybind11::dict field(pybind11::array_t<cplx> n, const std::vector<double>& d,
                     const std::vector<double>& angles, const std::vector<double>& wavelengths,
                     const std::vector<double>& z);

}  // namespace filmstack::inside
