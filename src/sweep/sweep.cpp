#include "sweep.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "../optics/lanes.hpp"
#include "../optics/tmm.hpp"
#include "engine.hpp"

namespace filmstack {

namespace py = pybind11;

namespace {

using cplx = std::complex<double>;

constexpr std::array<const char*, 6> kKeys = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

// Evaluates point(solver, row, i, theta) -> TMMResult over the W x A grid
// and returns the result dictionary. `n` has passed the shape test.
// Angles per block handed to the vector kernels: a few vectors' worth, so
// the per-row preparation is shared and a thread's share stays contiguous.
constexpr std::int64_t kBlock = 64;

// Each thread keeps one vector solver from call to call: its buffers grow
// to the largest stack once, not at every call (a tiny call then allocates
// nothing but its outputs). Calls on one thread never overlap.
LaneSolver& thread_solver() {
  thread_local LaneSolver solver;
  return solver;
}

// The thread's solver and the wavelength row it has prepared in this call.
struct RowState {
  LaneSolver& solver = thread_solver();
  std::int64_t row = -1;
};

py::dict sweep(py::array_t<cplx> n, const std::vector<double>& d, const char* c,
               const std::vector<double>& angles, const std::vector<double>& wavelengths) {
  const std::vector<double> angles_rad = engine::to_radians(angles);
  n = engine::rows_readable(std::move(n));

  const std::int64_t W = n.shape(0);
  const std::int64_t L = n.shape(1);
  const auto A = static_cast<std::int64_t>(angles_rad.size());
  std::array<py::array_t<double>, 6> arrays;
  std::array<double*, 6> out{};
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    arrays[k] = py::array_t<double>({W, A});
    out[k] = arrays[k].mutable_data();
  }
  // The angles' sines and cosines, once for every row.
  std::vector<double> sin0(angles_rad.size());
  std::vector<double> cos0(angles_rad.size());
  for (std::size_t j = 0; j < angles_rad.size(); ++j) {
    sin0[j] = std::sin(angles_rad[j]);
    cos0[j] = std::cos(angles_rad[j]);
  }
  const engine::IndexRows rows = engine::index_rows(n);
  const double* const dp = d.data();
  const double* const wl = wavelengths.data();
  const auto nl = static_cast<std::size_t>(L);

  engine::run_blocks<RowState>(
      W, A, kBlock,
      [&](RowState& st, std::int64_t i, std::int64_t j0, std::int64_t j1) {
        if (st.row != i) {
          st.row = -1;
          st.solver.prepare(rows.row(i), dp, c, nl, wl[i]);
          st.row = i;
        }
        const std::int64_t at = i * A + j0;
        const auto count = static_cast<std::size_t>(j1 - j0);
        const auto j = static_cast<std::size_t>(j0);
        st.solver.solve(sin0.data() + j, cos0.data() + j, count, out[2] + at, out[3] + at,
                        out[4] + at, out[5] + at);
        for (std::int64_t k = at; k < at + (j1 - j0); ++k) {
          out[0][k] = (out[2][k] + out[3][k]) * 0.5;
          out[1][k] = (out[4][k] + out[5][k]) * 0.5;
        }
      },
      std::max<std::int64_t>(L, 1));

  py::dict result;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    result[kKeys[k]] = std::move(arrays[k]);
  }
  return result;
}

}  // namespace

py::dict TMMCore::calc_coherent(py::array_t<cplx> n, const std::vector<double>& d,
                                const std::vector<double>& angles,
                                const std::vector<double>& wavelengths) const {
  const std::int64_t W = engine::rows_of(n);
  const std::int64_t L = n.shape(1);
  if (W != static_cast<std::int64_t>(wavelengths.size()) ||
      L != static_cast<std::int64_t>(d.size())) {
    throw std::runtime_error("Dimension mismatch: n_matrix must match wavelengths and d-vector.");
  }
  return sweep(std::move(n), d, nullptr, angles, wavelengths);
}

py::dict TMMCore::calc_incoherent(py::array_t<cplx> n, const std::vector<double>& d,
                                  const std::vector<char>& c, const std::vector<double>& angles,
                                  const std::vector<double>& wavelengths) const {
  const std::int64_t W = engine::rows_of(n);
  const std::int64_t L = n.shape(1);
  if (W != static_cast<std::int64_t>(wavelengths.size()) ||
      L != static_cast<std::int64_t>(d.size()) || L != static_cast<std::int64_t>(c.size())) {
    throw std::runtime_error("Dimension mismatch in incoherent setup.");
  }
  return sweep(std::move(n), d, c.data(), angles, wavelengths);
}

}  // namespace filmstack
