// The grid engine driving the vector kernels: blocks of consecutive points of
// the flattened grid, each thread with its own LaneSolver laid out once per
// call.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../optics/lanes.hpp"
#include "engine.hpp"

namespace filmstack::engine {

// Points per block handed to the vector kernels: a few vectors' worth, so a
// thread's share stays contiguous and rows held in the lanes are reused.
inline constexpr std::int64_t kLaneBlock = 64;

// Room for the R_s, R_p, T_s, T_p of one block that nobody asked for.
using Spare = std::array<double, 4 * kLaneBlock>;

// Where a block of at most kLaneBlock points from point `at` writes R_s,
// R_p, T_s, T_p: into out[2..5] (R_avg, T_avg, R_s, R_p, T_s, T_p), or into
// `spare` for an output that is null (not wanted).
inline std::array<double*, 4> polarisations(const std::array<double*, 6>& out, std::int64_t at,
                                            Spare& spare) {
  std::array<double*, 4> pol{};
  for (std::size_t k = 0; k < 4; ++k) {
    pol[k] = out[2 + k] != nullptr ? out[2 + k] + at
                                   : spare.data() + k * static_cast<std::size_t>(kLaneBlock);
  }
  return pol;
}

// R_avg and T_avg of `count` points from `at`, where wanted, from their
// polarisations.
inline void means(const std::array<double*, 6>& out, std::int64_t at, std::int64_t count,
                  const std::array<double*, 4>& pol) {
  for (std::int64_t k = 0; k < count && out[0] != nullptr; ++k) {
    out[0][at + k] = (pol[0][k] + pol[1][k]) * 0.5;
  }
  for (std::int64_t k = 0; k < count && out[1] != nullptr; ++k) {
    out[1][at + k] = (pol[2][k] + pol[3][k]) * 0.5;
  }
}

// Each thread keeps one vector solver from call to call: its buffers grow
// to the largest stack once, not at every call (a tiny call then allocates
// nothing but its outputs). Calls on one thread never overlap.
inline LaneSolver& thread_solver() {
  thread_local LaneSolver solver;
  return solver;
}

// The thread's solver and whether it holds this call's layout.
struct LaneState {
  LaneSolver& solver = thread_solver();
  bool laid_out = false;
};

// Evaluates block(solver, grid, p0, p1) for the consecutive points p0 <= p <
// p1 of g's W x A grid (p = i A + j: row i of g.rows, wavelength
// g.wavelengths[i], angle g.theta[j] in radians; g.flow_branch passed on),
// in blocks of kLaneBlock points that start at multiples of it, whatever the
// grid's shape: a spectrum at one angle fills the vectors as well as a grid
// of many angles (`width`: a multiple of kLaneBlock). layout(solver) runs
// once per thread and call, before its first block. As run_grid otherwise
// (`work` per point in layers).
template <class LayoutFn, class BlockFn>
void run_lanes(const StackGrid& g, std::int64_t work, std::int64_t width, const LayoutFn& layout,
               const BlockFn& block) {
  const std::vector<double>& theta = g.theta;
  std::vector<double> sin0(theta.size());
  std::vector<double> cos0(theta.size());
  for (std::size_t j = 0; j < theta.size(); ++j) {
    sin0[j] = std::sin(theta[j]);
    cos0[j] = std::cos(theta[j]);
  }
  LaneSolver::Grid grid;
  grid.rows = g.rows.base;
  grid.row_stride = g.rows.row_stride;
  grid.wavelengths = g.wavelengths;
  grid.sin0 = sin0.data();
  grid.cos0 = cos0.data();
  grid.A = theta.size();
  grid.flow_branch = g.flow_branch;
  const auto A = static_cast<std::int64_t>(theta.size());
  run_points<LaneState>(
      g.W * A, width,
      [&](LaneState& st, std::int64_t p0, std::int64_t p1) {
        if (!st.laid_out) {
          layout(st.solver);
          st.laid_out = true;
        }
        block(st.solver, grid, p0, p1);
      },
      work);
}

// As above, in blocks of kLaneBlock points.
template <class LayoutFn, class BlockFn>
void run_lanes(const StackGrid& g, std::int64_t work, const LayoutFn& layout,
               const BlockFn& block) {
  run_lanes(g, work, kLaneBlock, layout, block);
}

}  // namespace filmstack::engine
