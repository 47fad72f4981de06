// The grid engine driving the vector kernels: blocks of adjacent angles of
// one wavelength row, each thread with its own LaneSolver prepared once per
// row.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../optics/lanes.hpp"
#include "engine.hpp"

namespace filmstack::engine {

// Angles per block handed to the vector kernels: a few vectors' worth, so
// the per-row preparation is shared and a thread's share stays contiguous.
inline constexpr std::int64_t kLaneBlock = 64;

// Each thread keeps one vector solver from call to call: its buffers grow
// to the largest stack once, not at every call (a tiny call then allocates
// nothing but its outputs). Calls on one thread never overlap.
inline LaneSolver& thread_solver() {
  thread_local LaneSolver solver;
  return solver;
}

// The thread's solver and the wavelength row it has prepared in this call.
struct RowLanes {
  LaneSolver& solver = thread_solver();
  std::int64_t row = -1;
};

// Evaluates block(solver, i, j0, j1, sin0, cos0) for the angles j0 <= j < j1
// of wavelength row i (sin0, cos0: their sines and cosines, computed once per
// call), after prepare(solver, i) has hoisted what depends on that row. As
// run_blocks otherwise (`work` per point in layers).
template <class PrepareFn, class BlockFn>
void run_lanes(std::int64_t W, const std::vector<double>& theta, std::int64_t work,
               const PrepareFn& prepare, const BlockFn& block) {
  std::vector<double> sin0(theta.size());
  std::vector<double> cos0(theta.size());
  for (std::size_t j = 0; j < theta.size(); ++j) {
    sin0[j] = std::sin(theta[j]);
    cos0[j] = std::cos(theta[j]);
  }
  const auto A = static_cast<std::int64_t>(theta.size());
  run_blocks<RowLanes>(
      W, A, kLaneBlock,
      [&](RowLanes& st, std::int64_t i, std::int64_t j0, std::int64_t j1) {
        if (st.row != i) {
          st.row = -1;  // a row that failed to prepare is not prepared
          prepare(st.solver, i);
          st.row = i;
        }
        const auto j = static_cast<std::size_t>(j0);
        block(st.solver, i, j0, j1, sin0.data() + j, cos0.data() + j);
      },
      work);
}

}  // namespace filmstack::engine
