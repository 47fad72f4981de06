#include "sweep.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "../optics/tmm.hpp"
#include "engine.hpp"

namespace filmstack {

namespace py = pybind11;

namespace {

using cplx = std::complex<double>;

constexpr std::array<const char*, 6> kKeys = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

// Evaluates point(solver, row, i, theta) -> TMMResult over the W x A grid
// and returns the result dictionary. `n` has passed the shape test.
template <class Solver, class PointFn>
py::dict sweep(py::array_t<cplx> n, const std::vector<double>& angles, const PointFn& point) {
  const std::vector<double> angles_rad = engine::to_radians(angles);
  n = engine::rows_readable(std::move(n));

  const std::int64_t W = n.shape(0);
  const auto A = static_cast<std::int64_t>(angles_rad.size());
  std::array<py::array_t<double>, 6> arrays;
  std::array<double*, 6> out{};
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    arrays[k] = py::array_t<double>({W, A});
    out[k] = arrays[k].mutable_data();
  }
  const engine::IndexRows rows = engine::index_rows(n);
  const double* const theta = angles_rad.data();

  engine::run_grid<Solver>(W, A, [&](Solver& solver, std::int64_t i, std::int64_t j) {
    const TMMResult r = point(solver, rows.row(i), i, theta[j]);
    const std::int64_t at = i * A + j;
    out[0][at] = r.R_avg;
    out[1][at] = r.T_avg;
    out[2][at] = r.R_s;
    out[3][at] = r.R_p;
    out[4][at] = r.T_s;
    out[5][at] = r.T_p;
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
  const double* const dp = d.data();
  const double* const wl = wavelengths.data();
  const auto nl = static_cast<std::size_t>(L);
  return sweep<CoherentSolver>(
      std::move(n), angles,
      [dp, wl, nl](CoherentSolver& s, const cplx* row, std::int64_t i, double th) {
        return s.solve(row, dp, nl, cplx{th, 0.0}, wl[i], false, false);
      });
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
  const double* const dp = d.data();
  const char* const cp = c.data();
  const double* const wl = wavelengths.data();
  const auto nl = static_cast<std::size_t>(L);
  return sweep<IncoherentSolver>(
      std::move(n), angles,
      [dp, cp, wl, nl](IncoherentSolver& s, const cplx* row, std::int64_t i, double th) {
        return s.solve(row, dp, cp, nl, th, wl[i]);
      });
}

}  // namespace filmstack
