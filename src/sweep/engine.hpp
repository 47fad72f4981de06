// The one grid engine behind every native quantity: the angle check shared by
// all sweeps, and run_grid / run_points, which evaluate a point kernel over
// the wavelength-by-angle grid on an OpenMP team. Plain C++ on raw buffers:
// the caller keeps them alive (and, from Python, releases the interpreter).
#pragma once

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace filmstack::engine {

using cplx = std::complex<double>;

// Degrees to radians; |angle| > 90 is refused with std::domain_error (a NaN
// passes on to the solver).
std::vector<double> to_radians(const std::vector<double>& angles);

// The size of every team this engine starts: the one set by set_team_size,
// or by default OMP_NUM_THREADS where the user set it, else every core this
// process may run on. Each parallel region is given it, so no other
// library's omp_set_num_threads (which sets the process-wide default:
// importing PyTorch sets it to its own choice) changes it.
int team_size();
// n >= 1 sets the team size; 0 restores the default; returns the setting
// before (0: the default). Thread-safe.
int set_team_size(int n);
// The number of threads a region of this engine runs on now.
int probe_team();

// Raw, row-addressable view of the index matrix for the grid: row i holds the
// L adjacent, aligned complex indices of wavelength i, `row_stride` bytes
// after row i - 1.
struct IndexRows {
  const char* base;
  std::ptrdiff_t row_stride;
  const cplx* row(std::int64_t i) const {
    return reinterpret_cast<const cplx*>(base + i * row_stride);
  }
};

// What a sweep of one stack reads: the index matrix's rows (W wavelengths, L
// layers, n' + i kappa), the L thicknesses, the W vacuum wavelengths (one
// length unit with d) and the A angles of incidence in layer 0 (radians).
struct StackGrid {
  IndexRows rows;
  std::int64_t W = 0, A = 0, L = 0;
  const double* d = nullptr;
  const double* wavelengths = nullptr;
  std::vector<double> theta;
  // The branch rule of the normal wave numbers (LaneSolver::Grid): false
  // keeps the decay rule alone.
  bool flow_branch = false;
};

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

// Evaluates point(state, i, j) for every wavelength row i < W and angle
// column j < A. Each thread of the team keeps one default-constructed State
// (a solver whose buffers are reused from point to point). The kernel writes
// its own outputs. The first exception of
// any point is rethrown here after the team has finished, the remaining
// points being skipped.
//
// Both schemes run every point through the same arithmetic, so the results
// do not depend on the scheme or the number of threads.
//
// Below kMinTeamWork (points times the caller's work per point, in layers)
// the loop runs on the calling thread alone: starting a team costs more than
// it saves there, and the results are the same either way.
inline constexpr std::int64_t kMinTeamWork = 4096;

// Runs body() on an OpenMP team, or on the calling thread without starting
// one; body's worksharing loops then run whole on that thread. threads > 0
// sizes the team; 0 takes team_size().
template <class Body>
void on_team(bool team, int threads, const Body& body) {
  const int size = threads > 0 ? threads : team_size();
  if (team && size > 1) {
#pragma omp parallel num_threads(size) default(none) shared(body)
    body();
  } else {
    body();
  }
}

template <class State, class PointFn>
void run_grid(std::int64_t W, std::int64_t A, const PointFn& point, std::int64_t work = 1) {
  FirstFailure failure;
  const bool team = W * A * work >= kMinTeamWork;
  {
    on_team(team, 0, [&] {
      State state;
      const auto eval = [&](std::int64_t i, std::int64_t j) noexcept {
        if (failure.failed()) {
          return;  // the call fails anyway: skip the remaining points
        }
        try {
          point(state, i, j);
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
    });
  }
  failure.rethrow();
}

// As run_grid, over the W A points of the grid flattened row by row (p = i A
// + j), in blocks of `width` consecutive points that start at multiples of
// `width` whatever the thread count: block(state, p0, p1). The team shares
// out the blocks; `threads` sizes it as on_team does (1: the calling thread).
template <class State, class BlockFn>
void run_points(std::int64_t P, std::int64_t width, const BlockFn& block, std::int64_t work = 1,
                int threads = 0) {
  FirstFailure failure;
  const bool team = P * work >= kMinTeamWork && threads != 1;
  const std::int64_t B = (P + width - 1) / width;
  {
    on_team(team, threads, [&] {
      State state;
      // As in run_grid: no barrier but the end of the region.
#pragma omp for schedule(static) nowait
      for (std::int64_t b = 0; b < B; ++b) {
        if (failure.failed()) {
          continue;  // the call fails anyway: skip the remaining blocks
        }
        try {
          block(state, b * width, std::min(P, (b + 1) * width));
        } catch (...) {
          failure.capture();
        }
      }
    });
  }
  failure.rethrow();
}

}  // namespace filmstack::engine
