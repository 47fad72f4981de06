// The Python functions of filmstack_tools._engine for many stacks in one call
// (see src/sweep/batch.hpp for what each computes).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace filmstack::bindings {

pybind11::dict batch_rt(const pybind11::array& n, const pybind11::array& d,
                        const std::optional<std::vector<std::string>>& c,
                        const std::vector<double>& angles, const std::vector<double>& wavelengths,
                        const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict batch_amplitudes(const pybind11::array& n, const pybind11::array& d,
                                const std::vector<double>& angles,
                                const std::vector<double>& wavelengths,
                                const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict batch_ellipsometry(const pybind11::array& n, const pybind11::array& d,
                                  const std::vector<double>& angles,
                                  const std::vector<double>& wavelengths);
pybind11::dict batch_absorption(const pybind11::array& n, const pybind11::array& d,
                                const std::optional<std::vector<std::string>>& c,
                                const std::vector<double>& angles,
                                const std::vector<double>& wavelengths,
                                const pybind11::object& quantities, const pybind11::object& out);
pybind11::dict batch_vjp(const pybind11::array& n, const pybind11::array& d,
                         const std::optional<std::vector<std::string>>& c,
                         const std::vector<double>& angles, const std::vector<double>& wavelengths,
                         const pybind11::array& w_R_s, const pybind11::array& w_R_p,
                         const pybind11::array& w_T_s, const pybind11::array& w_T_p);

}  // namespace filmstack::bindings
