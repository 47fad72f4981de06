#include "inside.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../optics/tmm.hpp"
#include "ellipsometric.hpp"
#include "engine.hpp"
#include "lane_grid.hpp"

namespace filmstack::inside {

namespace py = pybind11;

namespace {

// The checks every sweep shares, in the order of the R/T sweeps: dimensions,
// shapes, angles; for a coherent kernel (named by `coherent`) also at least
// two layers and no film flagged incoherent. Keeps what the grid reads.
struct Prepared {
  py::array_t<cplx> n;
  std::vector<double> theta;  // radians
  std::int64_t W, A, L;
  engine::IndexRows rows;
  const double* d;
  const double* wavelengths;
};

Prepared prepare(py::array_t<cplx> n, const std::vector<double>& d,
                 const std::vector<double>& angles, const std::vector<double>& wavelengths,
                 const std::vector<char>* c, const char* coherent) {
  const std::int64_t W = engine::rows_of(n);
  const std::int64_t L = n.shape(1);
  const bool rows_ok = W == static_cast<std::int64_t>(wavelengths.size());
  const bool cols_ok = L == static_cast<std::int64_t>(d.size());
  if (c == nullptr && !(rows_ok && cols_ok)) {
    throw std::runtime_error("Dimension mismatch: n_matrix must match wavelengths and d-vector.");
  }
  if (c != nullptr && !(rows_ok && cols_ok && L == static_cast<std::int64_t>(c->size()))) {
    throw std::runtime_error("Dimension mismatch in incoherent setup.");
  }
  std::vector<double> theta = engine::to_radians(angles);
  if (coherent != nullptr) {
    if (L < 2) {
      throw std::invalid_argument("Coherent system needs >= 2 layers.");
    }
    for (std::size_t k = 1; c != nullptr && k + 1 < c->size(); ++k) {
      if ((*c)[k] == 'i') {
        throw std::invalid_argument(std::string(coherent) + ": layer " + std::to_string(k) +
                                    " is flagged incoherent ('i'); gradients of mixed stacks are "
                                    "not available yet");
      }
    }
  }
  const auto A = static_cast<std::int64_t>(theta.size());
  py::array_t<cplx> rows = engine::rows_readable(std::move(n));
  const engine::IndexRows index = engine::index_rows(rows);
  return {std::move(rows), std::move(theta), W, A, L, index, d.data(), wavelengths.data()};
}

// The flags when a film (not an outer medium) is flagged incoherent, else
// null: the stack is then solved coherently.
const std::vector<char>* mixed(const std::optional<std::vector<char>>& c) {
  if (!c) {
    return nullptr;
  }
  for (std::size_t k = 1; k + 1 < c->size(); ++k) {
    if ((*c)[k] == 'i') {
      return &*c;
    }
  }
  return nullptr;
}

template <class T, std::size_t K>
py::dict to_dict(const std::array<const char*, K>& keys, std::array<py::array_t<T>, K>& arrays) {
  py::dict out;
  for (std::size_t k = 0; k < K; ++k) {
    out[keys[k]] = std::move(arrays[k]);
  }
  return out;
}

template <class T, std::size_t K>
std::array<T*, K> data_of(std::array<py::array_t<T>, K>& arrays,
                          const std::vector<std::int64_t>& shape) {
  std::array<T*, K> ptr{};
  for (std::size_t k = 0; k < K; ++k) {
    arrays[k] = engine::new_array<T>(shape);
    ptr[k] = arrays[k].mutable_data();
  }
  return ptr;
}

// r_s, r_p, t_s, t_p of a coherent stack over the grid, on the vector kernels.
void run_amplitudes(const Prepared& p, const std::array<cplx*, 4>& out) {
  const auto L = static_cast<std::size_t>(p.L);
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L,
      [&](LaneSolver& solver) { solver.layout(p.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        solver.amplitudes(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0),
                          out[0] + at, out[1] + at, out[2] + at, out[3] + at);
      });
}

}  // namespace

py::dict amplitudes(py::array_t<cplx> n, const std::vector<double>& d,
                    const std::vector<double>& angles, const std::vector<double>& wavelengths) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "amplitudes");
  std::array<py::array_t<cplx>, 4> arrays;
  const auto out = data_of(arrays, {p.W, p.A});
  run_amplitudes(p, out);
  return to_dict(std::array<const char*, 4>{"r_s", "r_p", "t_s", "t_p"}, arrays);
}

py::dict ellipsometry(py::array_t<cplx> n, const std::vector<double>& d,
                      const std::vector<double>& angles, const std::vector<double>& wavelengths) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "ellipsometry");
  std::array<py::array_t<double>, 2> angles_out;
  std::array<py::array_t<cplx>, 2> complex_out;
  const auto ang = data_of(angles_out, {p.W, p.A});
  const auto cpx = data_of(complex_out, {p.W, p.A});
  const std::int64_t A = p.A;
  // The amplitudes on the vector kernels (rho goes into its output array, t
  // into scratch), then the angles point by point.
  const auto points = static_cast<std::size_t>(p.W * p.A);
  std::vector<cplx> rs(points);
  std::vector<cplx> t_scratch(points);
  run_amplitudes(p, {rs.data(), cpx[0], t_scratch.data(), t_scratch.data()});
  struct NoState {};
  engine::run_grid<NoState>(p.W, p.A, [&](NoState&, std::int64_t i, std::int64_t j) {
    const cplx* row = p.rows.row(i);
    const double th = p.theta[static_cast<std::size_t>(j)];
    const auto at_u = static_cast<std::size_t>(i * A + j);
    const engine::Ellipsometric e = engine::ellipsometric(rs[at_u], cpx[0][i * A + j], row[0], th);
    const std::int64_t at = i * A + j;
    ang[0][at] = e.psi;
    ang[1][at] = e.delta;
    cpx[0][at] = e.rho;
    cpx[1][at] = e.eps;
  });
  py::dict out = to_dict(std::array<const char*, 2>{"psi", "delta"}, angles_out);
  out["rho"] = std::move(complex_out[0]);
  out["eps"] = std::move(complex_out[1]);
  return out;
}

namespace {

constexpr std::array<const char*, 6> kRT = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

// R_avg and T_avg of the points p0 .. p1 - 1 from their s and p parts.
void finish_rt(const std::array<double*, 6>& rt, std::int64_t p0, std::int64_t p1) {
  for (std::int64_t k = p0; k < p1; ++k) {
    rt[0][k] = (rt[2][k] + rt[3][k]) * 0.5;
    rt[1][k] = (rt[4][k] + rt[5][k]) * 0.5;
  }
}

}  // namespace

py::dict absorption(py::array_t<cplx> n, const std::vector<double>& d,
                    const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                    const std::vector<double>& wavelengths) {
  // Without flags the stack is coherent; with them the incoherent chain
  // raises what it refuses.
  const Prepared p =
      prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr, c ? nullptr : "absorption");
  std::array<py::array_t<double>, 3> layer_arrays;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto A3 = data_of(layer_arrays, {p.W, p.A, p.L});
  const auto rt = data_of(rt_arrays, {p.W, p.A});
  const auto L = static_cast<std::size_t>(p.L);
  const auto layers_at = [&](std::int64_t at) { return at * p.L; };
  const auto finish_avg = [&](std::int64_t at) {
    for (std::int64_t k = layers_at(at); k < layers_at(at) + p.L; ++k) {
      A3[2][k] = (A3[0][k] + A3[1][k]) * 0.5;
    }
  };
  // Every layer's flow from the columns of the transfer matrix on the vector
  // kernels (LaneSolver::inside); mixed stacks through the power chain.
  const char* const flags = c ? (c->empty() ? "" : c->data()) : nullptr;
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L * 3,
      [&](LaneSolver& solver) { solver.layout(p.d, flags, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        LaneSolver::InsideOut o;
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.R[pol] = rt[2 + pol] + at;
          o.T[pol] = rt[4 + pol] + at;
          o.A[pol] = A3[pol] + layers_at(at);
        }
        solver.inside(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), o);
        for (std::int64_t k = at; k < at + (p1 - p0); ++k) {
          finish_avg(k);
          rt[0][k] = (rt[2][k] + rt[3][k]) * 0.5;
          rt[1][k] = (rt[4][k] + rt[5][k]) * 0.5;
        }
      });
  py::dict out = to_dict(std::array<const char*, 3>{"A_s", "A_p", "A_avg"}, layer_arrays);
  for (std::size_t k = 0; k < rt_arrays.size(); ++k) {
    out[kRT[k]] = std::move(rt_arrays[k]);
  }
  return out;
}

namespace {

void add_rt(py::dict& out, std::array<py::array_t<double>, 6>& rt_arrays) {
  for (std::size_t k = 0; k < rt_arrays.size(); ++k) {
    out[kRT[k]] = std::move(rt_arrays[k]);
  }
}

py::dict mixed_gradient(py::array_t<cplx> n, const std::vector<double>& d,
                        const std::vector<char>& c, const std::vector<double>& angles,
                        const std::vector<double>& wavelengths) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, &c, nullptr);
  std::array<py::array_t<double>, 4> dpow;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto dP = data_of(dpow, {p.W, p.A, p.L});
  const auto rt = data_of(rt_arrays, {p.W, p.A});
  const char* const flags = c.data();
  const auto L = static_cast<std::size_t>(p.L);
  // The power chain and every gap from both sides on the vector kernels
  // (LaneSolver::gradient on a mixed layout).
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L * 6,
      [&](LaneSolver& solver) { solver.layout(p.d, flags, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        LaneSolver::GradientOut g{};
        for (std::size_t pol = 0; pol < 2; ++pol) {
          g.R[pol] = rt[2 + pol] + p0;
          g.T[pol] = rt[4 + pol] + p0;
          g.dR[pol] = dP[pol] + p0 * p.L;
          g.dT[pol] = dP[2 + pol] + p0 * p.L;
        }
        solver.gradient(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), g);
        finish_rt(rt, p0, p1);
      });
  py::dict out = to_dict(std::array<const char*, 4>{"dR_s", "dR_p", "dT_s", "dT_p"}, dpow);
  add_rt(out, rt_arrays);
  return out;
}

}  // namespace

py::dict gradient(py::array_t<cplx> n, const std::vector<double>& d,
                  const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                  const std::vector<double>& wavelengths) {
  if (const std::vector<char>* flags = mixed(c)) {
    return mixed_gradient(std::move(n), d, *flags, angles, wavelengths);
  }
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr, "gradient");
  std::array<py::array_t<double>, 4> dpow;
  std::array<py::array_t<cplx>, 4> damp;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto dP = data_of(dpow, {p.W, p.A, p.L});
  const auto dA = data_of(damp, {p.W, p.A, p.L});
  const auto rt = data_of(rt_arrays, {p.W, p.A});
  const auto L = static_cast<std::size_t>(p.L);
  // All films at once on the vector unit: the column of the transfer matrix
  // from the exit, then the prefix rows from the entry (LaneSolver::gradient).
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L * 3,
      [&](LaneSolver& solver) { solver.layout(p.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t at = p0;
        const std::int64_t base = at * p.L;
        LaneSolver::GradientOut g{};
        for (std::size_t pol = 0; pol < 2; ++pol) {
          g.R[pol] = rt[2 + pol] + at;
          g.T[pol] = rt[4 + pol] + at;
          g.dR[pol] = dP[pol] + base;
          g.dT[pol] = dP[2 + pol] + base;
          g.dr[pol] = dA[pol] + base;
          g.dt[pol] = dA[2 + pol] + base;
        }
        solver.gradient(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), g);
        finish_rt(rt, p0, p1);
      });
  py::dict out = to_dict(std::array<const char*, 4>{"dR_s", "dR_p", "dT_s", "dT_p"}, dpow);
  const std::array<const char*, 4> amp_keys = {"dr_s", "dr_p", "dt_s", "dt_p"};
  for (std::size_t k = 0; k < 4; ++k) {
    out[amp_keys[k]] = std::move(damp[k]);
  }
  for (std::size_t k = 0; k < rt_arrays.size(); ++k) {
    out[kRT[k]] = std::move(rt_arrays[k]);
  }
  return out;
}

py::dict index_gradient(py::array_t<cplx> n, const std::vector<double>& d,
                        const std::optional<std::vector<char>>& c,
                        const std::vector<double>& angles, const std::vector<double>& wavelengths,
                        std::int64_t layer) {
  const std::vector<char>* const mixed_flags = mixed(c);
  const bool is_mixed = mixed_flags != nullptr;
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr,
                             is_mixed ? nullptr : "index_gradient");
  if (layer < 0 || layer >= p.L) {
    throw py::index_error("layer " + std::to_string(layer) + " is out of range for a stack of " +
                          std::to_string(p.L) + " layers");
  }
  const auto jl = static_cast<std::size_t>(layer);
  std::array<py::array_t<double>, 8> dpow;
  std::array<py::array_t<cplx>, 4> damp;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto dP = data_of(dpow, {p.W, p.A});
  const auto rt = data_of(rt_arrays, {p.W, p.A});
  const auto L = static_cast<std::size_t>(p.L);
  constexpr std::array<const char*, 8> keys = {"dR_s_dn", "dR_p_dn", "dT_s_dn", "dT_p_dn",
                                               "dR_s_dk", "dR_p_dk", "dT_s_dk", "dT_p_dk"};
  if (is_mixed) {
    const char* const flags = mixed_flags->data();
    engine::run_lanes(
        p.rows, p.wavelengths, p.W, p.theta, p.L * 6,
        [&](LaneSolver& solver) { solver.layout(p.d, flags, L); },
        [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
          LaneSolver::IndexOut o{};
          for (std::size_t pol = 0; pol < 2; ++pol) {
            o.R[pol] = rt[2 + pol] + p0;
            o.T[pol] = rt[4 + pol] + p0;
            o.dR_dn[pol] = dP[pol] + p0;
            o.dT_dn[pol] = dP[2 + pol] + p0;
            o.dR_dk[pol] = dP[4 + pol] + p0;
            o.dT_dk[pol] = dP[6 + pol] + p0;
          }
          solver.index(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), jl,
                       o);
          finish_rt(rt, p0, p1);
        });
    py::dict out = to_dict(keys, dpow);
    add_rt(out, rt_arrays);
    return out;
  }
  const auto dA = data_of(damp, {p.W, p.A});
  // The rows of the transfer matrix carried from the entry beside the
  // recorded columns, on the vector kernels (LaneSolver::index).
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L * 3,
      [&](LaneSolver& solver) { solver.layout(p.d, nullptr, L); },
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
          o.dr_dn[pol] = dA[pol] + at;
          o.dt_dn[pol] = dA[2 + pol] + at;
        }
        solver.index(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), jl, o);
        finish_rt(rt, p0, p1);
      });
  py::dict out = to_dict(keys, dpow);
  const std::array<const char*, 4> amp_keys = {"dr_s_dn", "dr_p_dn", "dt_s_dn", "dt_p_dn"};
  for (std::size_t k = 0; k < 4; ++k) {
    out[amp_keys[k]] = std::move(damp[k]);
  }
  add_rt(out, rt_arrays);
  return out;
}

py::dict needle(py::array_t<cplx> n, const std::vector<double>& d,
                const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                const std::vector<double>& wavelengths, const std::vector<cplx>& n_needle,
                const std::vector<double>& z) {
  const std::vector<char>* const mixed_flags = mixed(c);
  const bool is_mixed = mixed_flags != nullptr;
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr,
                             is_mixed ? nullptr : "needle");
  if (static_cast<std::int64_t>(n_needle.size()) != p.W) {
    throw std::invalid_argument("n_needle needs one index per wavelength: got " +
                                std::to_string(n_needle.size()) + " for " + std::to_string(p.W) +
                                " wavelengths.");
  }
  const auto L = static_cast<std::size_t>(p.L);
  const auto film = [&](std::size_t k) {
    return k > 0 && k + 1 < L && (!c || (*c)[k] != 'i') && d[k] > 0.0;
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
  std::vector<std::size_t> layer_of(z.size());
  std::vector<double> local(z.size());
  for (std::size_t m = 0; m < z.size(); ++m) {
    double front = 0.0;
    std::size_t k = 0;
    for (std::size_t l = 1; l + 1 < L && k == 0; ++l) {
      const double back = front + d[l];
      if (z[m] >= front - slack && z[m] <= back + slack && film(l)) {
        const bool behind = z[m] >= back - slack && l + 2 < L && film(l + 1);
        k = behind ? l + 1 : l;
        local[m] = behind ? 0.0 : std::clamp(z[m] - front, 0.0, d[l]);
      }
      front = back;
    }
    if (k == 0 || !std::isfinite(z[m])) {
      throw std::invalid_argument("Needle depths must lie in coherent films: z[" +
                                  std::to_string(m) + "] = " + std::to_string(z[m]) + " does not.");
    }
    layer_of[m] = k;
  }
  const auto Z = static_cast<std::int64_t>(z.size());
  std::array<py::array_t<double>, 4> dpow;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto dP = data_of(dpow, {p.W, p.A, Z});
  const auto rt = data_of(rt_arrays, {p.W, p.A});
  {
    // The rows of the transfer matrix carried from the entry beside the
    // recorded columns, on the vector kernels (LaneSolver::needle); for a
    // mixed stack from either side of every gap that holds a depth.
    const char* const flags = is_mixed ? mixed_flags->data() : nullptr;
    engine::run_lanes(
        p.rows, p.wavelengths, p.W, p.theta, p.L * (is_mixed ? 6 : 3) + Z,
        [&](LaneSolver& solver) { solver.layout(p.d, flags, L); },
        [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
          const LaneSolver::NeedleIn in{n_needle.data(), z.size(), layer_of.data(), local.data()};
          LaneSolver::NeedleOut o{};
          for (std::size_t pol = 0; pol < 2; ++pol) {
            o.R[pol] = rt[2 + pol] + p0;
            o.T[pol] = rt[4 + pol] + p0;
            o.dR[pol] = dP[pol] + p0 * Z;
            o.dT[pol] = dP[2 + pol] + p0 * Z;
          }
          solver.needle(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), in,
                        o);
          finish_rt(rt, p0, p1);
        });
  }
  py::dict out = to_dict(std::array<const char*, 4>{"dR_s", "dR_p", "dT_s", "dT_p"}, dpow);
  add_rt(out, rt_arrays);
  return out;
}

py::dict vjp(py::array_t<cplx> n, const std::vector<double>& d, const std::vector<double>& angles,
             const std::vector<double>& wavelengths, const py::array_t<double>& w_R_s,
             const py::array_t<double>& w_R_p, const py::array_t<double>& w_T_s,
             const py::array_t<double>& w_T_p) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "vjp");
  const std::array<const py::array_t<double>*, 4> weights = {&w_R_s, &w_R_p, &w_T_s, &w_T_p};
  for (const py::array_t<double>* w : weights) {
    const bool c_order = (w->flags() & py::array::c_style) != 0;
    if (w->ndim() != 2 || w->shape(0) != p.W || w->shape(1) != p.A || !c_order) {
      throw std::invalid_argument("vjp: each weight must be a C-ordered float64 array of shape (" +
                                  std::to_string(p.W) + ", " + std::to_string(p.A) +
                                  "), one value per wavelength and angle.");
    }
  }
  const auto L = static_cast<std::size_t>(p.L);
  const std::int64_t P = p.W * p.A;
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
  const double* const wp[4] = {w_R_s.data(), w_R_p.data(), w_T_s.data(), w_T_p.data()};
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L * 3, width,
      [&](LaneSolver& solver) { solver.layout(p.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        Partial& part = parts[static_cast<std::size_t>(p0 / width)];
        const auto A = static_cast<std::size_t>(p.A);
        part.row0 = static_cast<std::size_t>(p0) / A;
        const std::size_t rows = static_cast<std::size_t>(p1 - 1) / A - part.row0 + 1;
        part.dd.assign(L, 0.0);
        part.dn.assign(rows * L, cplx{});
        LaneSolver::VjpIn in{{wp[0] + p0, wp[1] + p0}, {wp[2] + p0, wp[3] + p0}};
        LaneSolver::VjpOut out{&part.value, part.dd.data(), part.dn.data(), part.row0};
        solver.vjp(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), in, out);
      });
  double value = 0.0;
  py::array_t<double> dd = engine::new_array<double>({p.L});
  py::array_t<cplx> dn = engine::new_array<cplx>({p.W, p.L});
  double* ddp = dd.mutable_data();
  cplx* dnp = dn.mutable_data();
  std::fill(ddp, ddp + p.L, 0.0);
  std::fill(dnp, dnp + p.W * p.L, cplx{});
  for (const Partial& part : parts) {
    value += part.value;
    for (std::size_t k = 0; k < L; ++k) {
      ddp[k] += part.dd[k];
    }
    for (std::size_t m = 0; m < part.dn.size(); ++m) {
      dnp[part.row0 * L + m] += part.dn[m];
    }
  }
  py::dict out;
  out["value"] = value;
  out["dd"] = std::move(dd);
  out["dn"] = std::move(dn);
  return out;
}

py::dict field(py::array_t<cplx> n, const std::vector<double>& d, const std::vector<double>& angles,
               const std::vector<double>& wavelengths, const std::vector<double>& z) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "field");
  const auto L = static_cast<std::size_t>(p.L);
  for (std::size_t k = 1; k + 1 < L; ++k) {
    if (!(std::isfinite(d[k]) && d[k] >= 0.0)) {
      throw std::invalid_argument("Field profile needs finite thicknesses >= 0: layer " +
                                  std::to_string(k) + " has " + std::to_string(d[k]) + ".");
    }
  }
  // Which layer holds each depth, and the depth from that layer's front
  // boundary. Layer k holds [front_k, front_k + d_k); a depth on an interface
  // belongs to the layer behind it. Depends on d only: once per call.
  const auto Z = static_cast<std::int64_t>(z.size());
  std::vector<std::size_t> layer_of(z.size());
  std::vector<double> local(z.size());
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
    layer_of[m] = k;
    local[m] = z[m] - front;
  }

  std::array<py::array_t<double>, 4> arrays;
  const auto out = data_of(arrays, {p.W, p.A, Z});
  // The amplitudes of every film from the columns of the transfer matrix on
  // the vector kernels (LaneSolver::inside), then each depth.
  engine::run_lanes(
      p.rows, p.wavelengths, p.W, p.theta, p.L * 3 + Z,
      [&](LaneSolver& solver) { solver.layout(p.d, nullptr, L); },
      [&](LaneSolver& solver, const LaneSolver::Grid& grid, std::int64_t p0, std::int64_t p1) {
        const std::int64_t base = p0 * Z;
        LaneSolver::InsideOut o;
        o.Z = z.size();
        o.layer = layer_of.data();
        o.z = local.data();
        for (std::size_t pol = 0; pol < 2; ++pol) {
          o.E2[pol] = out[pol] + base;
          o.absorbed[pol] = out[2 + pol] + base;
        }
        solver.inside(grid, static_cast<std::size_t>(p0), static_cast<std::size_t>(p1 - p0), o);
      });
  return to_dict(std::array<const char*, 4>{"E2_s", "E2_p", "absorbed_s", "absorbed_p"}, arrays);
}

}  // namespace filmstack::inside
