/*
 * Fills the caller's six arrays block by block: the solver writes the s and p parts of a block's
 * points, then their means go into the first two arrays.
 */
#include "sweep.hpp"

#include <algorithm>
#include <cstdint>

#include "lane_grid.hpp"

namespace filmstack::sweep {

void rt(const engine::StackGrid& g, const char* flags, const std::array<double*, 6>& out) {
  const auto nl = static_cast<std::size_t>(g.L);
  engine::run_lanes(
      g, std::max<std::int64_t>(g.L, 1), [&](LaneSolver& solver) { solver.layout(g.d, flags, nl); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        solver.solve(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0),
                     out[2] + at, out[3] + at, out[4] + at, out[5] + at);
        // Must follow solve, whose outputs it reads; with p0 = 64 and p1 = 128 it touches only
        // entries 64 to 127, the block's own points.
        for (std::int64_t k = at; k < at + (p1 - p0); ++k) {
          out[0][k] = (out[2][k] + out[3][k]) * 0.5;
          out[1][k] = (out[4][k] + out[5][k]) * 0.5;
        }
      });
}

}  // namespace filmstack::sweep
