#include "batch.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "../optics/tmm.hpp"
#include "ellipsometric.hpp"
#include "engine.hpp"
#include "lane_grid.hpp"

namespace filmstack::batch {

void check(const Batch& b) {
  const double* d = b.d;
  for (std::int64_t s = 0; s < b.S; ++s) {
    for (std::int64_t k = 1; k + 1 < b.L; ++k) {
      const double v = d[s * b.L + k];
      if (!(std::isfinite(v) && v >= 0.0)) {
        throw std::invalid_argument("d[" + std::to_string(s) + ", " + std::to_string(k) + "] = " +
                                    std::to_string(v) + ": thicknesses must be finite and >= 0.");
      }
    }
  }
  if (b.flags != nullptr) {
    const std::vector<std::string>& c = *b.flags;
    if (c.size() != 1 && static_cast<std::int64_t>(c.size()) != b.S) {
      throw std::invalid_argument("c must be one flag sequence or one per stack: got " +
                                  std::to_string(c.size()) + " for " + std::to_string(b.S) +
                                  " stacks.");
    }
    std::vector<std::size_t> inc;
    std::vector<std::int32_t> gaps;
    for (std::size_t s = 0; s < c.size(); ++s) {
      const std::string& f = c[s];
      if (static_cast<std::int64_t>(f.size()) != b.L ||
          f.find_first_not_of("ic") != std::string::npos) {
        throw std::invalid_argument("c[" + std::to_string(s) + "] = '" + f +
                                    "': each stack needs " + std::to_string(b.L) +
                                    " flags 'i' or 'c'.");
      }
      try {
        detail::group(f.data(), f.size(), inc, gaps);
      } catch (const std::length_error&) {
        throw std::invalid_argument("c[" + std::to_string(s) + "]: no layer is flagged 'i'.");
      }
      if (inc.size() < 2) {
        throw std::invalid_argument("c[" + std::to_string(s) +
                                    "]: Incoherent system needs >= 2 incoherent layers.");
      }
    }
  } else if (b.L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
}

void set_angles(Batch& b, const std::vector<double>& angles_deg) {
  b.theta = engine::to_radians(angles_deg);
  b.A = static_cast<std::int64_t>(b.theta.size());
  for (const double t : b.theta) {
    b.sin0.push_back(std::sin(t));
    b.cos0.push_back(std::cos(t));
  }
}

namespace {

// A thread's solver and its stack's layout, reused from stack to stack (no
// allocation per stack once grown): the layers kept (cols), their
// thicknesses and flags.
struct StackState {
  LaneSolver& solver = engine::thread_solver();
  std::int64_t held = -1;  // the stack laid out (run_blocks)
  LaneSolver::Grid grid;
  std::vector<std::size_t> cols;
  std::vector<double> d;
  std::string c;
  std::vector<double> scratch;

  // Lays out stack s; returns its grid.
  LaneSolver::Grid load(const Batch& b, std::int64_t s) {
    const auto L = static_cast<std::size_t>(b.L);
    const cplx* n = b.rows(s);
    const double* ds = b.d + s * b.L;
    const char* fs = b.flags_of(s);
    cols.clear();
    d.clear();
    c.clear();
    for (std::size_t k = 0; k < L; ++k) {
      // Padding: a coherent film of zero thickness with its front
      // neighbour's index at every wavelength is the identity (its two
      // interfaces compose to the neighbour's own), so it is left out.
      bool pad = k > 0 && k + 1 < L && ds[k] == 0.0 && (fs == nullptr || fs[k] == 'c');
      for (std::int64_t i = 0; pad && i < b.W; ++i) {
        const cplx* row = n + i * b.L;
        pad = row[k] == row[cols.back()];
      }
      if (!pad) {
        cols.push_back(k);
        d.push_back(ds[k]);
        if (fs != nullptr) {
          c.push_back(fs[k]);
        }
      }
    }
    solver.layout(d.data(), fs != nullptr ? c.data() : nullptr, cols.size());
    LaneSolver::Grid g;
    g.rows = reinterpret_cast<const char*>(n);
    g.row_stride = static_cast<std::ptrdiff_t>(b.L * static_cast<std::int64_t>(sizeof(cplx)));
    g.wavelengths = b.wavelengths;
    g.sin0 = b.sin0.data();
    g.cos0 = b.cos0.data();
    g.A = static_cast<std::size_t>(b.A);
    g.cols = cols.data();
    g.flow_branch = b.flow_branch;
    return g;
  }
};

// Runs stack(state, s) for every stack on the team, one task per stack.
template <class Fn>
void run_stacks(const Batch& b, std::int64_t work, const Fn& stack) {
  engine::run_points<StackState>(
      b.S, 1,
      [&](StackState& st, std::int64_t s0, std::int64_t s1) {
        for (std::int64_t s = s0; s < s1; ++s) {
          stack(st, s);
        }
      },
      work);
}

// Runs block(state, s, grid, p0, p1) over the points p0 <= p < p1 of every
// stack, in blocks of engine::kLaneBlock points: the team shares out stacks
// and the rows of a stack alike (a batch of few stacks on a large grid keeps
// every thread busy). A thread lays a stack out when its blocks reach it.
template <class Fn>
void run_blocks(const Batch& b, const Fn& block) {
  const std::int64_t P = b.W * b.A;
  const std::int64_t B = (P + engine::kLaneBlock - 1) / engine::kLaneBlock;
  engine::run_points<StackState>(
      b.S * B, 1,
      [&](StackState& st, std::int64_t t0, std::int64_t t1) {
        for (std::int64_t t = t0; t < t1; ++t) {
          const std::int64_t s = t / B;
          if (st.held != s) {
            st.grid = st.load(b, s);
            st.held = s;
          }
          const std::int64_t p0 = (t % B) * engine::kLaneBlock;
          block(st, s, st.grid, p0, std::min(p0 + engine::kLaneBlock, P));
        }
      },
      engine::kLaneBlock * b.L);
}

}  // namespace

void rt(const Batch& b, const std::array<double*, 6>& out) {
  const std::int64_t P = b.W * b.A;
  run_blocks(b, [&](StackState& st, std::int64_t s, const LaneSolver::Grid& g, std::int64_t p0,
                    std::int64_t p1) {
    const std::int64_t at = s * P + p0;
    engine::Spare spare;
    const std::array<double*, 4> pol = engine::polarisations(out, at, spare);
    st.solver.solve(g, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), pol[0],
                    pol[1], pol[2], pol[3]);
    engine::means(out, at, p1 - p0, pol);
  });
}

void amplitudes(const Batch& b, const std::array<cplx*, 4>& out) {
  const std::int64_t P = b.W * b.A;
  run_blocks(b, [&](StackState& st, std::int64_t s, const LaneSolver::Grid& g, std::int64_t p0,
                    std::int64_t p1) {
    const std::int64_t at = s * P + p0;
    std::array<cplx, engine::kLaneBlock> spare;  // an amplitude nobody asked for
    std::array<cplx*, 4> to{};
    for (std::size_t k = 0; k < 4; ++k) {
      to[k] = out[k] != nullptr ? out[k] + at : spare.data();
    }
    st.solver.amplitudes(g, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), to[0],
                         to[1], to[2], to[3]);
  });
}

void ellipsometry(const Batch& b, double* ps, double* de, cplx* rho, cplx* eps) {
  // r_s into eps and r_p into rho, then each point in place.
  cplx* rs = eps;
  cplx* rp = rho;
  amplitudes(b, {rs, rp, nullptr, nullptr});
  const std::int64_t P = b.W * b.A;
  run_stacks(b, P, [&](StackState&, std::int64_t s) {
    for (std::int64_t p = s * P; p < (s + 1) * P; ++p) {
      const std::int64_t i = (p - s * P) / b.A;
      const std::int64_t j = p % b.A;
      const cplx n0 = b.rows(s)[i * b.L];
      const engine::Ellipsometric e =
          engine::ellipsometric(rs[p], rp[p], n0, b.theta[static_cast<std::size_t>(j)]);
      ps[p] = e.psi;
      de[p] = e.delta;
      rp[p] = e.rho;
      rs[p] = e.eps;
    }
  });
}

void absorption(const Batch& b, const std::array<double*, 3>& A, const std::array<double*, 6>& rt) {
  const std::int64_t P = b.W * b.A;
  const bool layers_wanted = A[0] != nullptr || A[1] != nullptr || A[2] != nullptr;
  run_blocks(b, [&](StackState& st, std::int64_t s, const LaneSolver::Grid& g, std::int64_t p0,
                    std::int64_t p1) {
    const std::size_t Lc = st.cols.size();
    const auto Pu = static_cast<std::size_t>(p1 - p0);
    const std::int64_t at = s * P + p0;
    engine::Spare spare;
    const std::array<double*, 4> pol4 = engine::polarisations(rt, at, spare);
    // The layers kept, then scattered to their columns (padding absorbs 0).
    LaneSolver::InsideOut o;
    if (layers_wanted) {
      st.scratch.assign(2 * Pu * Lc, 0.0);
    }
    for (std::size_t pol = 0; pol < 2; ++pol) {
      o.R[pol] = pol4[pol];
      o.T[pol] = pol4[2 + pol];
      o.A[pol] = layers_wanted ? st.scratch.data() + pol * Pu * Lc : nullptr;
    }
    st.solver.inside(g, static_cast<std::size_t>(p0), Pu, o);
    engine::means(rt, at, p1 - p0, pol4);
    for (std::size_t p = 0; layers_wanted && p < Pu; ++p) {
      const auto q = static_cast<std::size_t>(at) + p;
      const std::size_t row = q * static_cast<std::size_t>(b.L);
      for (std::size_t pol = 0; pol < 3; ++pol) {
        if (A[pol] != nullptr) {
          std::fill(A[pol] + row, A[pol] + row + b.L, 0.0);
        }
      }
      for (std::size_t k = 0; k < Lc; ++k) {
        const double as = st.scratch[p * Lc + k];
        const double ap = st.scratch[Pu * Lc + p * Lc + k];
        const std::array<double, 3> v = {as, ap, (as + ap) * 0.5};
        for (std::size_t pol = 0; pol < 3; ++pol) {
          if (A[pol] != nullptr) {
            A[pol][row + st.cols[k]] = v[pol];
          }
        }
      }
    }
  });
}

void vjp(const Batch& b, const std::array<const double*, 4>& wp, double* vp, double* ddp,
         cplx* dnp) {
  const std::int64_t P = b.W * b.A;
  const auto L = static_cast<std::size_t>(b.L);
  // Column 0 of dn for a coherent stack: the index kernel of the entry
  // medium over the stack's points, summed with the weights in point order.
  const auto entry_index = [&](StackState& st, const LaneSolver::Grid& g, std::int64_t s,
                               cplx* dn_s) {
    const auto Pu = static_cast<std::size_t>(P);
    const std::int64_t at = s * P;
    thread_local std::vector<double> buf;
    thread_local std::vector<cplx> amp;
    buf.assign(12 * Pu, 0.0);
    amp.assign(4 * Pu, cplx{});
    LaneSolver::IndexOut io{};
    for (std::size_t pol = 0; pol < 2; ++pol) {
      io.R[pol] = buf.data() + pol * Pu;
      io.T[pol] = buf.data() + (2 + pol) * Pu;
      io.dR_dn[pol] = buf.data() + (4 + pol) * Pu;
      io.dT_dn[pol] = buf.data() + (6 + pol) * Pu;
      io.dR_dk[pol] = buf.data() + (8 + pol) * Pu;
      io.dT_dk[pol] = buf.data() + (10 + pol) * Pu;
      io.dr_dn[pol] = amp.data() + pol * Pu;
      io.dt_dn[pol] = amp.data() + (2 + pol) * Pu;
    }
    st.solver.index(g, 0, Pu, 0, io);
    for (std::int64_t p = 0; p < P; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      const auto i = p / b.A;
      double re = 0.0;
      double im = 0.0;
      for (std::size_t q = 0; q < 4; ++q) {
        re += wp[q][at + p] * buf[(4 + q) * Pu + pu];
        im += wp[q][at + p] * buf[(8 + q) * Pu + pu];
      }
      dn_s[i * b.L] += cplx{re, im};
    }
  };
  run_stacks(b, P * b.L * (b.flags != nullptr ? 6 * b.L : 5), [&](StackState& st, std::int64_t s) {
    const LaneSolver::Grid g = st.load(b, s);
    const std::size_t Lc = st.cols.size();
    const std::int64_t at = s * P;
    double* dd_s = ddp + s * b.L;
    cplx* dn_s = dnp + s * b.W * b.L;
    std::fill(dd_s, dd_s + b.L, 0.0);
    std::fill(dn_s, dn_s + b.W * b.L, cplx{});
    // The stack's sums over its layers kept (scratch: dd, then dn re, im per
    // row), scattered to their columns at the end.
    const auto W = static_cast<std::size_t>(b.W);
    st.scratch.assign(Lc + 2 * W * Lc, 0.0);
    double* sdd = st.scratch.data();
    double value_s = 0.0;
    const auto weight = [&](std::size_t q, std::int64_t p) { return wp[q][at + p]; };
    if (b.flags == nullptr) {
      thread_local std::vector<cplx> sdn;
      sdn.assign(W * Lc, cplx{});
      const LaneSolver::VjpIn in{{wp[0] + at, wp[1] + at}, {wp[2] + at, wp[3] + at}};
      const LaneSolver::VjpOut out{&value_s, sdd, sdn.data(), 0};
      st.solver.vjp(g, 0, static_cast<std::size_t>(P), in, out);
      for (std::size_t i = 0; i < W; ++i) {
        for (std::size_t k = 1; k < Lc; ++k) {
          dn_s[i * L + st.cols[k]] = sdn[i * Lc + k];
        }
      }
      // The entry medium's index at a fixed angle of incidence moves Snell's
      // invariant and so every layer's q: its own pass.
      entry_index(st, g, s, dn_s);
    } else {
      // Mixed: R, T and every thickness derivative at each point, then each
      // layer's index derivatives, summed with the weights in point order.
      const auto Pu = static_cast<std::size_t>(P);
      thread_local std::vector<double> buf;
      buf.assign(4 * Pu + 4 * Pu * Lc + 8 * Pu, 0.0);
      double* R = buf.data();
      double* dR = R + 4 * Pu;
      double* dI = dR + 4 * Pu * Lc;
      LaneSolver::GradientOut go{};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        go.R[pol] = R + pol * Pu;
        go.T[pol] = R + (2 + pol) * Pu;
        go.dR[pol] = dR + pol * Pu * Lc;
        go.dT[pol] = dR + (2 + pol) * Pu * Lc;
      }
      st.solver.gradient(g, 0, Pu, go);
      for (std::int64_t p = 0; p < P; ++p) {
        const auto pu = static_cast<std::size_t>(p);
        for (std::size_t q = 0; q < 4; ++q) {
          value_s += weight(q, p) * R[q * Pu + pu];
        }
        for (std::size_t k = 0; k < Lc; ++k) {
          for (std::size_t q = 0; q < 4; ++q) {
            sdd[k] += weight(q, p) * dR[q * Pu * Lc + pu * Lc + k];
          }
        }
      }
      double* sdn = sdd + Lc;
      for (std::size_t k = 0; k < Lc; ++k) {
        LaneSolver::IndexOut io{};
        for (std::size_t pol = 0; pol < 2; ++pol) {
          io.R[pol] = R + pol * Pu;
          io.T[pol] = R + (2 + pol) * Pu;
          io.dR_dn[pol] = dI + pol * Pu;
          io.dT_dn[pol] = dI + (2 + pol) * Pu;
          io.dR_dk[pol] = dI + (4 + pol) * Pu;
          io.dT_dk[pol] = dI + (6 + pol) * Pu;
        }
        st.solver.index(g, 0, Pu, k, io);
        for (std::int64_t p = 0; p < P; ++p) {
          const auto pu = static_cast<std::size_t>(p);
          const std::size_t i = pu / static_cast<std::size_t>(b.A);
          for (std::size_t q = 0; q < 4; ++q) {
            sdn[(i * Lc + k) * 2] += weight(q, p) * dI[q * Pu + pu];
            sdn[(i * Lc + k) * 2 + 1] += weight(q, p) * dI[(4 + q) * Pu + pu];
          }
        }
      }
      for (std::size_t i = 0; i < W; ++i) {
        for (std::size_t k = 0; k < Lc; ++k) {
          dn_s[i * L + st.cols[k]] = cplx{sdn[(i * Lc + k) * 2], sdn[(i * Lc + k) * 2 + 1]};
        }
      }
    }
    for (std::size_t k = 0; k < Lc; ++k) {
      dd_s[st.cols[k]] = sdd[k];
    }
    vp[s] = value_s;
  });
}

}  // namespace filmstack::batch
