#include "inside.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "../optics/tmm.hpp"
#include "ellipsometric.hpp"
#include "lane_grid.hpp"

namespace filmstack::inside {

namespace {

// R_avg and T_avg of the points p0 .. p1 - 1 from their s and p parts.
void finish_rt(const RT& rt, std::int64_t p0, std::int64_t p1) {
  for (std::int64_t k = p0; k < p1; ++k) {
    rt[0][k] = (rt[2][k] + rt[3][k]) * 0.5;
    rt[1][k] = (rt[4][k] + rt[5][k]) * 0.5;
  }
}

}  // namespace

void amplitudes(const engine::StackGrid& g, const std::array<cplx*, 4>& out) {
  const auto L = static_cast<std::size_t>(g.L);
  engine::run_lanes(
      g, g.L, [&](LaneSolver& solver) { solver.layout(g.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        std::array<cplx, engine::kLaneBlock> spare;  // an amplitude nobody asked for
        std::array<cplx*, 4> to{};
        for (std::size_t k = 0; k < 4; ++k) {
          to[k] = out[k] != nullptr ? out[k] + p0 : spare.data();
        }
        solver.amplitudes(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0),
                          to[0], to[1], to[2], to[3]);
      });
}

void ellipsometry(const engine::StackGrid& g, double* psi, double* delta, cplx* rho, cplx* eps) {
  const std::int64_t A = g.A;
  // The reflection amplitudes on the vector kernels (r_p goes into rho's
  // array), then the angles point by point.
  const auto points = static_cast<std::size_t>(g.W * g.A);
  std::vector<cplx> rs(points);
  amplitudes(g, {rs.data(), rho, nullptr, nullptr});
  struct NoState {};
  engine::run_grid<NoState>(g.W, g.A, [&](NoState&, std::int64_t i, std::int64_t j) {
    const cplx* row = g.rows.row(i);
    const double th = g.theta[static_cast<std::size_t>(j)];
    const auto at_u = static_cast<std::size_t>(i * A + j);
    const std::int64_t at = i * A + j;
    const engine::Ellipsometric e = engine::ellipsometric(rs[at_u], rho[at], row[0], th);
    psi[at] = e.psi;
    delta[at] = e.delta;
    rho[at] = e.rho;
    eps[at] = e.eps;
  });
}

void absorption(const engine::StackGrid& g, const char* flags, const std::array<double*, 3>& A3,
                const RT& rt) {
  const auto L = static_cast<std::size_t>(g.L);
  const bool layers_wanted = A3[0] != nullptr || A3[1] != nullptr || A3[2] != nullptr;
  // Every layer's flow from the columns of the transfer matrix on the vector
  // kernels (LaneSolver::inside); mixed stacks through the power chain.
  // Outputs nobody asked for (null) are written into the block's spare room.
  engine::run_lanes(
      g, g.L * 3, [&](LaneSolver& solver) { solver.layout(g.d, flags, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const auto count = static_cast<std::size_t>(p1 - p0);
        engine::Spare spare;
        const std::array<double*, 4> pol4 = engine::polarisations(rt, p0, spare);
        std::vector<double> spare_layers;
        if (layers_wanted && (A3[0] == nullptr || A3[1] == nullptr)) {
          spare_layers.resize(2 * count * L);
        }
        LaneSolver::InsideOut o;
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.R[pol] = pol4[pol];
          o.T[pol] = pol4[2 + pol];
          if (A3[pol] != nullptr) {
            o.A[pol] = A3[pol] + p0 * g.L;
          } else if (layers_wanted) {
            o.A[pol] = spare_layers.data() + pol * count * L;
          }
        }
        solver.inside(grid, static_cast<std::size_t>(p0), count, o);
        for (std::size_t k = 0; A3[2] != nullptr && k < count * L; ++k) {
          A3[2][static_cast<std::size_t>(p0) * L + k] = (o.A[0][k] + o.A[1][k]) * 0.5;
        }
        engine::means(rt, p0, p1 - p0, pol4);
      });
}

void gradient(const engine::StackGrid& g, const char* flags, const std::array<double*, 4>& dP,
              const std::array<cplx*, 4>* damp, const RT& rt) {
  const auto L = static_cast<std::size_t>(g.L);
  // A coherent stack: all films at once on the vector unit, the column of the
  // transfer matrix from the exit, then the prefix rows from the entry. A
  // mixed one: the power chain and every gap from both sides
  // (LaneSolver::gradient on a mixed layout).
  engine::run_lanes(
      g, g.L * (flags != nullptr ? 6 : 3),
      [&](LaneSolver& solver) { solver.layout(g.d, flags, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        const std::int64_t base = at * g.L;
        LaneSolver::GradientOut o{};
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.R[pol] = rt[2 + pol] + at;
          o.T[pol] = rt[4 + pol] + at;
          o.dR[pol] = dP[pol] + base;
          o.dT[pol] = dP[2 + pol] + base;
          if (damp != nullptr) {
            o.dr[pol] = (*damp)[pol] + base;
            o.dt[pol] = (*damp)[2 + pol] + base;
          }
        }
        solver.gradient(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), o);
        finish_rt(rt, p0, p1);
      });
}

void index_gradient(const engine::StackGrid& g, const char* flags, std::size_t layer,
                    const std::array<double*, 8>& dP, const std::array<cplx*, 4>* damp,
                    const RT& rt) {
  const auto L = static_cast<std::size_t>(g.L);
  // The rows of the transfer matrix carried from the entry beside the
  // recorded columns, on the vector kernels (LaneSolver::index); a mixed
  // stack through its power chain.
  engine::run_lanes(
      g, g.L * (flags != nullptr ? 6 : 3),
      [&](LaneSolver& solver) { solver.layout(g.d, flags, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        LaneSolver::IndexOut o{};
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.R[pol] = rt[2 + pol] + at;
          o.T[pol] = rt[4 + pol] + at;
          o.dR_dn[pol] = dP[pol] + at;
          o.dT_dn[pol] = dP[2 + pol] + at;
          o.dR_dk[pol] = dP[4 + pol] + at;
          o.dT_dk[pol] = dP[6 + pol] + at;
          if (damp != nullptr) {
            o.dr_dn[pol] = (*damp)[pol] + at;
            o.dt_dn[pol] = (*damp)[2 + pol] + at;
          }
        }
        solver.index(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), layer,
                     o);
        finish_rt(rt, p0, p1);
      });
}

Depths needle_depths(const std::vector<double>& d, const char* c, const std::vector<double>& z) {
  const std::size_t L = d.size();
  const auto film = [&](std::size_t k) {
    return k > 0 && k + 1 < L && (c == nullptr || c[k] != 'i') && d[k] > 0.0;
  };
  for (std::size_t k = 1; k + 1 < L; ++k) {
    if (!(std::isfinite(d[k]) && d[k] >= 0.0)) {
      throw std::invalid_argument("Needle derivatives need finite thicknesses >= 0: layer " +
                                  std::to_string(k) + " has " + std::to_string(d[k]) + ".");
    }
  }
  // The film that holds each depth (z from the first interface) and the depth
  // from its front. Inside a film the needle sits in it; on an interface the
  // derivative is the same seen from either side (the stacks are the same),
  // so the film behind is taken, else the film in front.
  // Depths computed by the caller from the thicknesses by other roundings
  // are matched within a relative 1e-12 of the total thickness.
  double total = 0.0;
  for (std::size_t l = 1; l + 1 < L; ++l) {
    total += d[l];
  }
  const double slack = 1e-12 * std::max(total, 1.0);
  Depths out{std::vector<std::size_t>(z.size()), std::vector<double>(z.size())};
  for (std::size_t m = 0; m < z.size(); ++m) {
    double front = 0.0;
    std::size_t k = 0;
    for (std::size_t l = 1; l + 1 < L && k == 0; ++l) {
      const double back = front + d[l];
      if (z[m] >= front - slack && z[m] <= back + slack && film(l)) {
        const bool behind = z[m] >= back - slack && l + 2 < L && film(l + 1);
        k = behind ? l + 1 : l;
        out.local[m] = behind ? 0.0 : std::clamp(z[m] - front, 0.0, d[l]);
      }
      front = back;
    }
    if (k == 0 || !std::isfinite(z[m])) {
      throw std::invalid_argument("Needle depths must lie in coherent films: z[" +
                                  std::to_string(m) + "] = " + std::to_string(z[m]) + " does not.");
    }
    out.layer[m] = k;
  }
  return out;
}

void needle(const engine::StackGrid& g, const char* flags, const cplx* n_needle,
            const Depths& depths, const std::array<double*, 4>& dP, const RT& rt) {
  const auto L = static_cast<std::size_t>(g.L);
  const auto Z = static_cast<std::int64_t>(depths.layer.size());
  // The rows of the transfer matrix carried from the entry beside the
  // recorded columns, on the vector kernels (LaneSolver::needle); for a
  // mixed stack from either side of every gap that holds a depth.
  engine::run_lanes(
      g, g.L * (flags != nullptr ? 6 : 3) + Z,
      [&](LaneSolver& solver) { solver.layout(g.d, flags, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const LaneSolver::NeedleIn in{n_needle, depths.layer.size(), depths.layer.data(),
                                      depths.local.data()};
        LaneSolver::NeedleOut o{};
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.R[pol] = rt[2 + pol] + p0;
          o.T[pol] = rt[4 + pol] + p0;
          o.dR[pol] = dP[pol] + p0 * Z;
          o.dT[pol] = dP[2 + pol] + p0 * Z;
        }
        solver.needle(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), in, o);
        finish_rt(rt, p0, p1);
      });
}

void vjp(const engine::StackGrid& g, const std::array<const double*, 4>& wp, double* value,
         double* ddp, cplx* dnp) {
  const auto L = static_cast<std::size_t>(g.L);
  const std::int64_t P = g.W * g.A;
  // The points in at most kChunks chunks of whole blocks, fixed by the grid
  // alone; each chunk's sums are added point by point in order, then the
  // chunks in order: the result does not depend on the thread count, and
  // the memory on the number of angles only through the chunks.
  constexpr std::int64_t kChunks = 256;
  const std::int64_t blocks = (P + engine::kLaneBlock - 1) / engine::kLaneBlock;
  const std::int64_t width =
      std::max<std::int64_t>(1, (blocks + kChunks - 1) / kChunks) * engine::kLaneBlock;
  const std::int64_t chunks = P == 0 ? 0 : (P + width - 1) / width;
  struct Partial {
    double value = 0.0;
    std::vector<double> dd;
    std::vector<cplx> dn;  // rows row0 .. of the chunk
    std::size_t row0 = 0;
  };
  std::vector<Partial> parts(static_cast<std::size_t>(chunks));
  engine::run_lanes(
      g, g.L * 3, width, [&](LaneSolver& solver) { solver.layout(g.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        Partial& part = parts[static_cast<std::size_t>(p0 / width)];
        const auto A = static_cast<std::size_t>(g.A);
        part.row0 = static_cast<std::size_t>(p0) / A;
        const std::size_t rows = static_cast<std::size_t>(p1 - 1) / A - part.row0 + 1;
        part.dd.assign(L, 0.0);
        part.dn.assign(rows * L, cplx{});
        LaneSolver::VjpIn in{{wp[0] + p0, wp[1] + p0}, {wp[2] + p0, wp[3] + p0}};
        LaneSolver::VjpOut out{&part.value, part.dd.data(), part.dn.data(), part.row0};
        solver.vjp(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), in, out);
      });
  *value = 0.0;
  std::fill(ddp, ddp + g.L, 0.0);
  std::fill(dnp, dnp + g.W * g.L, cplx{});
  for (const Partial& part : parts) {
    *value += part.value;
    for (std::size_t k = 0; k < L; ++k) {
      ddp[k] += part.dd[k];
    }
    for (std::size_t m = 0; m < part.dn.size(); ++m) {
      dnp[part.row0 * L + m] += part.dn[m];
    }
  }
}

Depths field_depths(const std::vector<double>& d, const std::vector<double>& z) {
  const std::size_t L = d.size();
  for (std::size_t k = 1; k + 1 < L; ++k) {
    if (!(std::isfinite(d[k]) && d[k] >= 0.0)) {
      throw std::invalid_argument("Field profile needs finite thicknesses >= 0: layer " +
                                  std::to_string(k) + " has " + std::to_string(d[k]) + ".");
    }
  }
  // Which layer holds each depth, and the depth from that layer's front
  // boundary. Layer k holds [front_k, front_k + d_k); a depth on an interface
  // belongs to the layer behind it. Depends on d only: once per call.
  Depths out{std::vector<std::size_t>(z.size()), std::vector<double>(z.size())};
  for (std::size_t m = 0; m < z.size(); ++m) {
    if (!std::isfinite(z[m])) {
      throw std::invalid_argument("Depths must be finite: z[" + std::to_string(m) + "] is " +
                                  std::to_string(z[m]) + ".");
    }
    std::size_t k = 0;
    double front = 0.0;
    if (z[m] >= 0.0) {
      k = L - 1;
      for (std::size_t film = 1; film + 1 < L; ++film) {
        if (z[m] < front + d[film]) {
          k = film;
          break;
        }
        front += d[film];
      }
    }
    out.layer[m] = k;
    out.local[m] = z[m] - front;
  }
  return out;
}

void field(const engine::StackGrid& g, const Depths& depths, const std::array<double*, 4>& out) {
  const auto L = static_cast<std::size_t>(g.L);
  const auto Z = static_cast<std::int64_t>(depths.layer.size());
  // The amplitudes of every film from the columns of the transfer matrix on
  // the vector kernels (LaneSolver::inside), then each depth; an output
  // nobody asked for (null) into the block's spare room.
  engine::run_lanes(
      g, g.L * 3 + Z, [&](LaneSolver& solver) { solver.layout(g.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t base = p0 * Z;
        std::vector<double> spare;
        LaneSolver::InsideOut o;
        o.Z = depths.layer.size();
        o.layer = depths.layer.data();
        o.z = depths.local.data();
        const auto room = static_cast<std::size_t>((p1 - p0) * Z);
        if (out[0] == nullptr || out[1] == nullptr || out[2] == nullptr || out[3] == nullptr) {
          spare.resize(4 * room);
        }
        const auto at = [&](std::size_t k) {
          return out[k] != nullptr ? out[k] + base : spare.data() + k * room;
        };
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.E2[pol] = at(pol);
          o.absorbed[pol] = at(2 + pol);
        }
        solver.inside(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), o);
      });
}

}  // namespace filmstack::inside
