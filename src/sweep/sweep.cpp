#include "sweep.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "../optics/tmm.hpp"

namespace filmstack {

namespace py = pybind11;

namespace {

using cplx = std::complex<double>;

constexpr double kDegToRad = 0.017453292519943295;  // pi / 180
constexpr std::array<const char*, 6> kKeys = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

// Degrees to radians; |angle| > 90 is refused (a NaN passes on to the solver).
std::vector<double> to_radians(const std::vector<double>& angles) {
  std::vector<double> rad(angles.size());
  for (std::size_t j = 0; j < angles.size(); ++j) {
    if (std::fabs(angles[j]) > 90.0) {
      throw std::domain_error("Angle out of range: Absolute value of angle must be <= 90 degrees.");
    }
    rad[j] = angles[j] * kDegToRad;
  }
  return rad;
}

// The solvers read a row as L adjacent, aligned complex values. Rows with a
// column step, transposed or Fortran-ordered arrays, and misaligned buffers
// are computed on a C-ordered copy; a view that only skips rows is read in
// place.
py::array_t<cplx> rows_readable(py::array_t<cplx> n) {
  const auto W = n.shape(0);
  const auto L = n.shape(1);
  const auto addr = reinterpret_cast<std::uintptr_t>(n.data());
  const bool adjacent = L <= 1 || n.strides(1) == static_cast<py::ssize_t>(sizeof(cplx));
  const bool aligned = addr % alignof(cplx) == 0 &&
                       (W <= 1 || n.strides(0) % static_cast<py::ssize_t>(alignof(cplx)) == 0);
  if (adjacent && aligned) {
    return n;
  }
  return py::array_t<cplx>(n.attr("copy")("C"));
}

// The first exception thrown by any grid point; later ones are dropped.
class FirstFailure {
 public:
  void capture() noexcept {
#pragma omp critical(filmstack_first_failure)
    {
      if (!error_) {
        error_ = std::current_exception();
      }
    }
    failed_.store(true, std::memory_order_relaxed);
  }
  // Lets the remaining points be skipped once the call is known to fail.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  void rethrow() const {
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

// Evaluates point(solver, row, i, theta) -> TMMResult over the W x A grid
// and returns the result dictionary. `n` has passed the shape test. Each
// thread of the team keeps one Solver, whose buffers are reused from point
// to point.
template <class Solver, class PointFn>
py::dict sweep(py::array_t<cplx> n, const std::vector<double>& angles, const PointFn& point) {
  const std::vector<double> angles_rad = to_radians(angles);
  n = rows_readable(std::move(n));

  const std::int64_t W = n.shape(0);
  const auto A = static_cast<std::int64_t>(angles_rad.size());
  std::array<py::array_t<double>, 6> arrays;
  std::array<double*, 6> out{};
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    arrays[k] = py::array_t<double>({W, A});
    out[k] = arrays[k].mutable_data();
  }
  const char* const n_base = reinterpret_cast<const char*>(n.data());
  const py::ssize_t n_row_stride = n.strides(0);
  const double* const theta = angles_rad.data();
  FirstFailure failure;

  {
    // No Python object is touched until the thread state is restored: the
    // grid reads raw buffers that the references held above keep alive.
    py::gil_scoped_release release;
#pragma omp parallel default(none) shared(point, failure, out, n_base, n_row_stride, theta, W, A)
    {
      Solver solver;
      const auto eval = [&](std::int64_t i, std::int64_t j) noexcept {
        if (failure.failed()) {
          return;  // the call fails anyway: skip the remaining points
        }
        try {
          const auto* row = reinterpret_cast<const cplx*>(n_base + i * n_row_stride);
          const TMMResult r = point(solver, row, i, theta[j]);
          const std::int64_t at = i * A + j;
          out[0][at] = r.R_avg;
          out[1][at] = r.T_avg;
          out[2][at] = r.R_s;
          out[3][at] = r.R_p;
          out[4][at] = r.T_s;
          out[5][at] = r.T_p;
        } catch (...) {
          failure.capture();
        }
      };
      // No grid point depends on another, so the loops need no barrier of
      // their own (nowait): the end of the parallel region is the one place
      // where the team waits, and each barrier saved is a futex wake-up.
      if (W < A) {
        // Fewer wavelengths than angles: the team shares out the angles of
        // each wavelength in turn.
        for (std::int64_t i = 0; i < W; ++i) {
#pragma omp for schedule(static) nowait
          for (std::int64_t j = 0; j < A; ++j) {
            eval(i, j);
          }
        }
      } else {
#pragma omp for schedule(static) nowait
        for (std::int64_t i = 0; i < W; ++i) {
          for (std::int64_t j = 0; j < A; ++j) {
            eval(i, j);
          }
        }
      }
    }
  }
  failure.rethrow();

  py::dict result;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    result[kKeys[k]] = std::move(arrays[k]);
  }
  return result;
}

std::int64_t rows_of(const py::array_t<cplx>& n) {
  // Library message on a wrong number of dimensions:
  // "array has incorrect number of dimensions: N; expected 2".
  return n.unchecked<2>().shape(0);
}

}  // namespace

py::dict TMMCore::calc_coherent(py::array_t<cplx> n, const std::vector<double>& d,
                                const std::vector<double>& angles,
                                const std::vector<double>& wavelengths) const {
  const std::int64_t W = rows_of(n);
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
  const std::int64_t W = rows_of(n);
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
