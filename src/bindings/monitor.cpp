// filmstack_tools._engine, coater runs: the runs' arrays checked and converted
// to the buffers src/sweep/monitor reads, the results created, the film
// deposited in every run with the interpreter released.
#include "monitor.hpp"

#include <stdexcept>
#include <vector>

#include "../sweep/monitor.hpp"
#include "arrays.hpp"

namespace filmstack::bindings {

namespace py = pybind11;

namespace {

constexpr int kReadable =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// A C-ordered, aligned array of `count` elements of T (any shape), or
// std::invalid_argument naming it.
template <class T>
py::array_t<T> readable(const py::array& a, py::ssize_t count, const char* name) {
  py::array_t<T> out = py::array_t<T, kReadable>::ensure(a);
  if (!out || out.size() != count) {
    throw std::invalid_argument(std::string(name) + " must hold " + std::to_string(count) +
                                " numbers of its kind.");
  }
  return out;
}

}  // namespace

py::dict monitor_film(
    const py::array& M, const py::array& kq, const py::array& eta, const py::array& rate_error,
    const py::array& shutter_nm, const py::array& ratio, const py::array& keys,
    const py::array& eta0, const py::array& eta_sub, const std::optional<py::array>& back,
    const std::string& quantity, const std::string& rule, double dt, double rate, double limit_nm,
    std::int64_t samples, std::int64_t window, std::int64_t first, std::int64_t look,
    double significance, double level, double direction, const std::optional<py::array>& bias_value,
    const std::optional<py::array>& bias_slope, double want, const std::optional<py::array>& target,
    const std::optional<py::array>& table_x, const std::optional<py::array>& table_y,
    double signal_noise, double signal_noise_relative, double signal_drift, double rate_noise,
    double rate_drift, int threads) {
  if (quantity != "R" && quantity != "T") {
    throw std::invalid_argument("quantity must be 'R' or 'T', got '" + quantity + "'.");
  }
  if (rule != "level" && rule != "turning-point" && rule != "broadband") {
    throw std::invalid_argument("rule must be 'level', 'turning-point' or 'broadband', got '" +
                                rule + "'.");
  }
  if (eta0.ndim() != 2) {
    throw std::invalid_argument(
        "eta0 must have shape (W, P): one admittance per monitoring "
        "wavelength and polarisation.");
  }
  const py::ssize_t R = rate_error.size();
  const py::ssize_t W = eta0.shape(0);
  const py::ssize_t P = eta0.shape(1);
  if (P != 1 && P != 2) {
    throw std::invalid_argument("eta0 must hold one admittance or one per polarisation (s, p).");
  }
  const auto e0 = readable<cplx>(eta0, W * P, "eta0");
  const auto es = readable<cplx>(eta_sub, W * P, "eta_sub");
  py::array_t<double> b;
  if (back) {
    b = readable<double>(*back, 3 * W * P, "back");
  }
  std::vector<monitor::Chip> chips(static_cast<std::size_t>(W));
  for (py::ssize_t w = 0; w < W; ++w) {
    monitor::Chip& chip = chips[static_cast<std::size_t>(w)];
    chip.pols = static_cast<int>(P);
    chip.transmittance = quantity == "T";
    chip.back = back.has_value();
    for (py::ssize_t p = 0; p < P; ++p) {
      const auto q = static_cast<std::size_t>(p);
      chip.eta0[q] = e0.data()[w * P + p];
      chip.eta_sub[q] = es.data()[w * P + p];
      if (chip.back) {
        chip.R_b[q] = b.data()[w * P + p];
        chip.T_b[q] = b.data()[(W + w) * P + p];
        chip.tau[q] = b.data()[(2 * W + w) * P + p];
      }
    }
  }
  monitor::FilmRule r;
  r.rule = rule == "level"           ? monitor::Rule::kLevel
           : rule == "turning-point" ? monitor::Rule::kTurningPoint
                                     : monitor::Rule::kSpectrum;
  r.dt = dt;
  r.rate = rate;
  r.limit_nm = limit_nm;
  r.samples = samples;
  r.window = window;
  r.first = first;
  r.look = look;
  r.significance = significance;
  r.level = level;
  r.direction = direction;
  r.want = want;
  r.signal_noise = signal_noise;
  r.signal_noise_relative = signal_noise_relative;
  r.signal_drift = signal_drift;
  r.rate_noise = rate_noise;
  r.rate_drift = rate_drift;
  py::array_t<double> bv, bs, tx, ty;
  if (bias_value && bias_slope) {
    bv = readable<double>(*bias_value, bias_value->size(), "bias_value");
    bs = readable<double>(*bias_slope, bv.size(), "bias_slope");
    r.bias_value = bv.data();
    r.bias_slope = bs.data();
    r.bias_count = bv.size();
  }
  if (table_x && table_y) {
    tx = readable<double>(*table_x, table_x->size(), "table_x");
    ty = readable<double>(*table_y, tx.size(), "table_y");
    r.table_x = tx.data();
    r.table_y = ty.data();
    r.table_count = tx.size();
  }
  py::array_t<double> ta;
  bool target_runs = false;
  if (target) {
    target_runs = target->size() == W * R && R != 1;
    ta = readable<double>(*target, target_runs ? W * R : W, "target");
  }
  const auto Ma = readable<cplx>(M, 4 * P * W * R, "M");
  const auto kqa = readable<double>(kq, W * R, "kq");
  const auto etaa = readable<double>(eta, P * W * R, "eta");
  const auto ea = readable<double>(rate_error, R, "rate_error");
  const auto sa = readable<double>(shutter_nm, R, "shutter_nm");
  const auto ra = readable<double>(ratio, R, "ratio");
  const auto ka = readable<std::uint64_t>(keys, (1 + 2 * W) * R, "keys");
  monitoring::Runs runs;
  runs.R = R;
  runs.M = Ma.data();
  runs.kq = kqa.data();
  runs.eta = etaa.data();
  runs.rate_error = ea.data();
  runs.shutter_nm = sa.data();
  runs.ratio = ra.data();
  runs.keys = ka.data();
  runs.target = target ? ta.data() : nullptr;
  runs.target_runs = target_runs;
  py::array_t<double> final_nm = new_array<double>({R});
  py::array_t<double> grown_nm = new_array<double>({R});
  py::array_t<std::uint8_t> terminated = new_array<std::uint8_t>({R});
  double* const fp = final_nm.mutable_data();
  double* const gp = grown_nm.mutable_data();
  std::uint8_t* const tp = terminated.mutable_data();
  {
    // Safe: the runs read and write only buffers of arrays this frame keeps
    // alive; no Python object is touched until the thread state is restored.
    py::gil_scoped_release release;
    monitoring::deposit(chips, r, runs, fp, gp, tp, threads);
  }
  py::dict out;
  out["final_nm"] = std::move(final_nm);
  out["grown_nm"] = std::move(grown_nm);
  out["terminated"] = std::move(terminated);
  return out;
}

}  // namespace filmstack::bindings
