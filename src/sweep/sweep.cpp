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
        engine::Spare spare;
        const std::array<double*, 4> pol = engine::polarisations(out, p0, spare);
        solver.solve(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), pol[0],
                     pol[1], pol[2], pol[3]);
        engine::means(out, p0, p1 - p0, pol);
      });
}

}  // namespace filmstack::sweep
