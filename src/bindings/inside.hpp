// The Python functions of filmstack_tools._engine for the quantities inside
// one stack (see src/sweep/inside.hpp for what each computes).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

namespace filmstack::bindings {

using cplx = std::complex<double>;

pybind11::dict amplitudes(pybind11::array_t<cplx> n, const std::vector<double>& d,
                          const std::vector<double>& angles, const std::vector<double>& wavelengths,
                          const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict ellipsometry(pybind11::array_t<cplx> n, const std::vector<double>& d,
                            const std::vector<double>& angles,
                            const std::vector<double>& wavelengths);
pybind11::dict absorption(pybind11::array_t<cplx> n, const std::vector<double>& d,
                          const std::optional<std::vector<char>>& c,
                          const std::vector<double>& angles, const std::vector<double>& wavelengths,
                          const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict gradient(pybind11::array_t<cplx> n, const std::vector<double>& d,
                        const std::optional<std::vector<char>>& c,
                        const std::vector<double>& angles, const std::vector<double>& wavelengths);
pybind11::dict index_gradient(pybind11::array_t<cplx> n, const std::vector<double>& d,
                              const std::optional<std::vector<char>>& c,
                              const std::vector<double>& angles,
                              const std::vector<double>& wavelengths, std::int64_t layer);
pybind11::dict needle(pybind11::array_t<cplx> n, const std::vector<double>& d,
                      const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                      const std::vector<double>& wavelengths, const std::vector<cplx>& n_needle,
                      const std::vector<double>& z);
pybind11::dict vjp(pybind11::array_t<cplx> n, const std::vector<double>& d,
                   const std::vector<double>& angles, const std::vector<double>& wavelengths,
                   const pybind11::array_t<double>& w_R_s, const pybind11::array_t<double>& w_R_p,
                   const pybind11::array_t<double>& w_T_s, const pybind11::array_t<double>& w_T_p);
pybind11::dict field(pybind11::array_t<cplx> n, const std::vector<double>& d,
                     const std::vector<double>& angles, const std::vector<double>& wavelengths,
                     const std::vector<double>& z, const pybind11::object& quantities,
                     const pybind11::object& out);

}  // namespace filmstack::bindings
