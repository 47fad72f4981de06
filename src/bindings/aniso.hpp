// The Python functions of filmstack_tools._engine for stacks with anisotropic
// layers (see src/sweep/aniso.hpp for what each computes).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace filmstack::bindings {

pybind11::dict aniso_jones(const pybind11::array_t<std::complex<double>>& n,
                           const std::vector<std::int64_t>& kinds,
                           const std::vector<double>& euler_deg, const std::vector<double>& d,
                           const std::vector<double>& angles, const std::vector<double>& azimuths,
                           const std::vector<double>& wavelengths,
                           const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict aniso_mueller(const pybind11::array_t<std::complex<double>>& n,
                             const std::vector<std::int64_t>& kinds,
                             const std::vector<double>& euler_deg, const std::vector<double>& d,
                             const std::vector<char>& c, const std::vector<double>& angles,
                             const std::vector<double>& azimuths,
                             const std::vector<double>& wavelengths,
                             const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict aniso_jones_gradient(const pybind11::array_t<std::complex<double>>& n,
                                    const std::vector<std::int64_t>& kinds,
                                    const std::vector<double>& euler_deg,
                                    const std::vector<double>& d, const std::vector<double>& angles,
                                    const std::vector<double>& azimuths,
                                    const std::vector<double>& wavelengths,
                                    const std::vector<std::int64_t>& films);

pybind11::dict aniso_jones_vjp(const pybind11::array_t<std::complex<double>>& n,
                               const std::vector<std::int64_t>& kinds,
                               const std::vector<double>& euler_deg, const std::vector<double>& d,
                               const std::vector<double>& angles,
                               const std::vector<double>& azimuths,
                               const std::vector<double>& wavelengths,
                               const std::vector<std::int64_t>& films,
                               const pybind11::array_t<std::complex<double>>& w_amp,
                               const pybind11::array_t<double>& w_pow, bool thickness_only);

}  // namespace filmstack::bindings
