// The Python function of filmstack_tools._engine for simulated coater runs
// (see src/sweep/monitor.hpp for what it computes).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace filmstack::bindings {

pybind11::dict monitor_film(const pybind11::array& M, const pybind11::array& kq,
                            const pybind11::array& eta, const pybind11::array& rate_error,
                            const pybind11::array& shutter_nm, const pybind11::array& ratio,
                            const pybind11::array& keys, const pybind11::array& eta0,
                            const pybind11::array& eta_sub,
                            const std::optional<pybind11::array>& back, const std::string& quantity,
                            const std::string& rule, double dt, double rate, double limit_nm,
                            std::int64_t samples, std::int64_t window, std::int64_t first,
                            std::int64_t look, double significance, double level, double direction,
                            const std::optional<pybind11::array>& bias_value,
                            const std::optional<pybind11::array>& bias_slope, double want,
                            const std::optional<pybind11::array>& target,
                            const std::optional<pybind11::array>& table_x,
                            const std::optional<pybind11::array>& table_y, double signal_noise,
                            double signal_noise_relative, double signal_drift, double rate_noise,
                            double rate_drift, int threads);

}  // namespace filmstack::bindings
