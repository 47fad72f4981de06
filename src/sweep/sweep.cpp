#include "sweep.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "../optics/tmm.hpp"
#include "engine.hpp"
#include "lane_grid.hpp"

namespace filmstack {

namespace py = pybind11;

namespace {

using cplx = std::complex<double>;

constexpr std::array<const char*, 6> kKeys = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

// The six R/T arrays over the W x A grid, on the vector kernels; c is null
// for a coherent stack. `n` has passed the shape test.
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
  const engine::IndexRows rows = engine::index_rows(n);
  const double* const dp = d.data();
  const double* const wl = wavelengths.data();
  const auto nl = static_cast<std::size_t>(L);

  engine::run_lanes(
      rows, wl, W, angles_rad, std::max<std::int64_t>(L, 1),
      [&](LaneSolver& solver) { solver.layout(dp, c, nl); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        solver.solve(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0),
                     out[2] + at, out[3] + at, out[4] + at, out[5] + at);
        for (std::int64_t k = at; k < at + (p1 - p0); ++k) {
          out[0][k] = (out[2][k] + out[3][k]) * 0.5;
          out[1][k] = (out[4][k] + out[5][k]) * 0.5;
        }
      });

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
  // An empty flag list still marks the stack as mixed (its data() may be
  // null, which would mean coherent).
  return sweep(std::move(n), d, c.empty() ? "" : c.data(), angles, wavelengths);
}

}  // namespace filmstack
