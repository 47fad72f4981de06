// Sweeps of stacks with anisotropic layers (the 4x4 kernel) over the grid of
// wavelengths, angles of incidence and sample azimuths, on the same grid
// engine as every other sweep.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace filmstack::aniso {

using cplx = std::complex<double>;

// Inputs: principal indices n (W, L, 3) complex (row i = wavelength i; an
// isotropic layer repeats its index), the kind of each layer (0 isotropic,
// 1 uniaxial: indices (n_o, n_o, n_e), 2 biaxial), the z-y-z Euler angles of
// each layer's axes (L x 3, degrees), thicknesses d (L, the wavelengths'
// unit), angles of incidence in the entry medium and sample azimuths
// (degrees; the sample turned about the normal, adding to every layer's
// first Euler angle). The entry medium must be isotropic.
//
// Output: r_ss, r_sp, r_ps, r_pp, t_ss, t_sp, t_ps, t_pp complex128 (first
// letter the outgoing, second the incoming polarisation) and R_s, R_p, T_s,
// T_p, R_avg, T_avg float64, all (W, A, Z).
pybind11::dict jones(const pybind11::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                     const std::vector<double>& euler_deg, const std::vector<double>& d,
                     const std::vector<double>& angles, const std::vector<double>& azimuths,
                     const std::vector<double>& wavelengths);

// The same inputs with flags c (L; 'i' marks an incoherent inner layer,
// isotropic or not): M_R, M_T float64 (W, A, Z, 4, 4), power-normalised
// Mueller matrices of reflection and transmission (M00 the unpolarised R or
// T), the multiple reflections in each incoherent layer added in power; and
// R_s, R_p, T_s, T_p, R_avg, T_avg (W, A, Z).
pybind11::dict mueller(const pybind11::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                       const std::vector<double>& euler_deg, const std::vector<double>& d,
                       const std::vector<char>& c, const std::vector<double>& angles,
                       const std::vector<double>& azimuths, const std::vector<double>& wavelengths);

}  // namespace filmstack::aniso
