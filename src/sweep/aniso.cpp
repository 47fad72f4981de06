#include "aniso.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine.hpp"
#include "lane_grid.hpp"

namespace filmstack::aniso {

namespace {

constexpr double kDegToRad = 0.017453292519943295;  // pi / 180

}  // namespace

// Each thread's solver and the layers of its current point.
struct State {
  AnisoSolver solver;
  AnisoLanes lanes;
  std::vector<AnisoLayer> layers;
  std::vector<cplx> kx, q0;  // a block's points
  std::vector<Jones4> out;
  std::vector<Mueller4> mixed;
  std::vector<JonesGradient> grads;      // a block's points' derivatives, [point][film]
  std::vector<TensorDirections> dirs;    // the row's films' parameters as tensor directions
  std::vector<std::array<int, 6>> slot;  // [film][parameter]: its direction, -1 for none
  std::int64_t row = -1;                 // the grid row and azimuth `layers` was filled for
  std::size_t azimuth = 0;
  std::int64_t a0 = 0;    // the first angle of the block by_blocks hands to solve
  std::vector<cplx> vjp;  // a block's points' gradients, [point][film][10]
};

namespace {

// The powers at point `at`, where wanted (a null output is not).
void write_powers(const std::array<double*, 6>& pp, std::int64_t at, const double (&R)[2],
                  const double (&T)[2]) {
  const std::array<double, 6> v = {
      R[0], R[1], T[0], T[1], (R[0] + R[1]) * 0.5, (T[0] + T[1]) * 0.5};
  for (std::size_t k = 0; k < 6; ++k) {
    if (pp[k] != nullptr) {
      pp[k][at] = v[k];
    }
  }
}

// A point's amplitudes and powers, where wanted.
void write_jones(const std::array<cplx*, 8>& amp, const std::array<double*, 6>& pow,
                 std::int64_t at, const Jones4& out) {
  for (std::size_t o = 0; o < 2; ++o) {
    for (std::size_t in = 0; in < 2; ++in) {
      if (amp[o * 2 + in] != nullptr) {
        amp[o * 2 + in][at] = out.r[o][in];
      }
      if (amp[4 + o * 2 + in] != nullptr) {
        amp[4 + o * 2 + in][at] = out.t[o][in];
      }
    }
  }
  write_powers(pow, at, out.R, out.T);
}

}  // namespace

// Refills only when the row or azimuth changes. The key holds nothing of the setup itself, so a
// state must stay with one `Setup`.
void Setup::layers(State& st, std::int64_t i, std::size_t z) const {
  if (st.row == i && st.azimuth == z) {
    return;
  }
  st.row = i;
  st.azimuth = z;
  const auto Lu = static_cast<std::size_t>(L);
  st.layers.resize(Lu);
  // Three indices per layer, layers within rows: with L = 4, row 2 and layer 1 start at 2 * 4 * 3
  // + 3 = 27.
  const cplx* row = idx + static_cast<std::size_t>(i) * Lu * 3;
  for (std::size_t k = 0; k < Lu; ++k) {
    AnisoLayer& layer = st.layers[k];
    const cplx* e3 = row + 3 * k;
    layer.kind = static_cast<int>(kinds[k]);
    layer.n = e3[0];
    layer.d = d[k];
    // Squared because a permittivity is the square of its index; these are the values along the
    // crystal's own axes, before rotation.
    const std::array<cplx, 3> e{e3[0] * e3[0], e3[1] * e3[1], e3[2] * e3[2]};
    layer.eps_o = e[0];
    layer.eps_e = e[2];
    const std::array<double, 9>& r = rot[z * Lu + k];
    layer.eps = rotate_tensor(r, e.data());
    layer.axis = {r[2], r[5], r[8]};  // the crystal's third axis (a uniaxial optic axis)
  }
}

Setup setup(std::int64_t W, std::int64_t L, const std::vector<std::int64_t>& kinds,
            const std::vector<double>& euler_deg, const std::vector<double>& d,
            const std::vector<double>& angles, const std::vector<double>& azimuths,
            const std::vector<double>& wavelengths) {
  const auto Lu = static_cast<std::size_t>(L);
  if (W != static_cast<std::int64_t>(wavelengths.size()) || kinds.size() != Lu || d.size() != Lu ||
      euler_deg.size() != 3 * Lu) {
    throw std::runtime_error(
        "Dimension mismatch: n must match wavelengths, and kinds, d and euler the layers.");
  }
  if (L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  for (std::size_t k = 0; k < Lu; ++k) {
    if (kinds[k] < 0 || kinds[k] > 2) {
      throw std::invalid_argument("layer " + std::to_string(k) + ": kind must be 0, 1 or 2");
    }
  }
  if (kinds[0] != 0) {
    throw std::invalid_argument("the entry medium must be isotropic");
  }
  // The angle keeps its sign here: an anisotropic stack lit at -theta is lit
  // from the other side of its normal (as at theta with the sample turned by
  // 180 degrees), which is not the same as +theta. The range check is the
  // isotropic sweeps'.
  std::vector<double> theta = engine::to_radians(angles);
  for (std::size_t j = 0; j < theta.size(); ++j) {
    theta[j] = std::copysign(theta[j], angles[j]);
  }
  Setup s;
  s.W = W;
  s.L = L;
  s.A = static_cast<std::int64_t>(theta.size());
  s.Z = static_cast<std::int64_t>(azimuths.size());
  s.kinds = kinds.data();
  s.d = d.data();
  s.wavelengths = wavelengths.data();
  // The rotation of every layer at every azimuth, once per call.
  s.rot.resize(azimuths.size() * Lu);
  s.drot.resize(azimuths.size() * Lu);
  for (std::size_t z = 0; z < azimuths.size(); ++z) {
    for (std::size_t k = 0; k < Lu; ++k) {
      const double a = (euler_deg[3 * k] + azimuths[z]) * kDegToRad;
      const double b = euler_deg[3 * k + 1] * kDegToRad;
      const double g = euler_deg[3 * k + 2] * kDegToRad;
      s.rot[z * Lu + k] = rotation(a, b, g);
      s.drot[z * Lu + k] = rotation_derivatives(a, b, g);
      for (std::array<double, 9>& m : s.drot[z * Lu + k]) {
        for (double& v : m) {
          v *= kDegToRad;
        }
      }
    }
  }
  s.sin0.resize(theta.size());
  s.cos0.resize(theta.size());
  for (std::size_t j = 0; j < theta.size(); ++j) {
    s.sin0[j] = std::sin(theta[j]);
    s.cos0[j] = std::cos(theta[j]);
  }
  return s;
}

namespace {

// Runs solve(st, i, count) over the grid's points p = (i Z + z) A + a in
// blocks: the angles of one row and azimuth are adjacent, so a block's
// vectors share their layers (held in st.layers, the block's Kx and q_0 in
// st.kx, st.q0), and then put(st, m, at) for each of the block's points
// (m from 0, `at` its index in the (W, A, Z) outputs).
template <class Solve, class Put>
void by_blocks(const Setup& s, std::int64_t work, const Solve& solve, const Put& put) {
  const std::int64_t Z = s.Z;
  const std::int64_t A = s.A;
  engine::run_points<State>(
      s.W * Z * A, engine::kLaneBlock,
      [&](State& st, std::int64_t p0, std::int64_t p1) {
        for (std::int64_t p = p0; p < p1;) {
          const std::int64_t rz = p / A;
          const std::int64_t a0 = p % A;
          const std::int64_t count = std::min(p1 - p, A - a0);
          const std::int64_t i = rz / Z;
          const std::int64_t z = rz % Z;
          s.layers(st, i, static_cast<std::size_t>(z));
          const cplx n0 = st.layers[0].n;
          const auto cu = static_cast<std::size_t>(count);
          st.kx.resize(cu);
          st.q0.resize(cu);
          for (std::size_t m = 0; m < cu; ++m) {
            const auto a = static_cast<std::size_t>(a0) + m;
            st.kx[m] = n0 * s.sin0[a];
            st.q0[m] = n0 * s.cos0[a];
          }
          st.a0 = a0;
          solve(st, i, cu);
          for (std::size_t m = 0; m < cu; ++m) {
            put(st, m, (i * A + a0 + static_cast<std::int64_t>(m)) * Z + z);
          }
          p += count;
        }
      },
      work);
}

}  // namespace

void jones(const Setup& s, const std::array<cplx*, 8>& amp, const std::array<double*, 6>& pow) {
  const auto Lu = static_cast<std::size_t>(s.L);
  by_blocks(
      s, s.L * 16,
      [&](State& st, std::int64_t i, std::size_t count) {
        st.out.resize(count);
        st.lanes.solve(st.layers.data(), Lu, s.wavelengths[static_cast<std::size_t>(i)],
                       st.kx.data(), st.q0.data(), count, st.out.data());
      },
      [&](const State& st, std::size_t m, std::int64_t at) {
        write_jones(amp, pow, at, st.out[m]);
      });
}

namespace {

// d eps / dp of layer k (lab frame, row-major) for its seven parameters:
// principal index slots 0..2, Euler angles 0..2 (per degree); the thickness
// has none.
void tensor_directions(const Setup& s, const AnisoLayer& layer, const cplx* n3, std::size_t k,
                       std::size_t z, std::array<std::array<cplx, 9>, 6>& out) {
  for (auto& m : out) {
    m.fill(cplx{});
  }
  const auto Lu = static_cast<std::size_t>(s.L);
  if (layer.kind == 0) {
    const cplx two_n = 2.0 * n3[0];
    out[0][0] = out[0][4] = out[0][8] = two_n;
    return;
  }
  const std::array<double, 9>& r = s.rot[z * Lu + k];
  cplx de[3][3] = {};
  if (layer.kind == 1) {
    de[0][0] = de[0][1] = 2.0 * n3[0];
    de[2][2] = 2.0 * n3[2];
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      de[i][i] = 2.0 * n3[i];
    }
  }
  for (std::size_t slot = 0; slot < 3; ++slot) {
    out[slot] = rotate_tensor(r, de[slot]);
  }
  const cplx e[3] = {layer.eps_o, layer.kind == 1 ? layer.eps_o : n3[1] * n3[1], n3[2] * n3[2]};
  const auto& dr = s.drot[z * Lu + k];
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        cplx v = 0.0;
        for (std::size_t m = 0; m < 3; ++m) {
          v += (dr[a][i * 3 + m] * r[j * 3 + m] + r[i * 3 + m] * dr[a][j * 3 + m]) * e[m];
        }
        out[3 + a][i * 3 + j] = v;
      }
    }
  }
}

}  // namespace

namespace {

// The films' layer numbers, each an inner layer (std::invalid_argument
// otherwise).
std::vector<std::size_t> inner_films(const Setup& s, const std::vector<std::int64_t>& films) {
  std::vector<std::size_t> which(films.size());
  for (std::size_t f = 0; f < films.size(); ++f) {
    if (films[f] < 1 || films[f] + 1 >= s.L) {
      throw std::invalid_argument("film " + std::to_string(films[f]) +
                                  ": derivatives are taken by inner layers, 1 .. " +
                                  std::to_string(s.L - 2));
    }
    which[f] = static_cast<std::size_t>(films[f]);
  }
  return which;
}

// The parameters that move each film's tensor at grid row i (st.dirs, and
// st.slot: parameter p's direction, -1 for none): an isotropic film's index;
// a uniaxial one's two indices and the optic axis's two angles (the third
// turns it about its own axis); a biaxial one's six.
void film_directions(const Setup& s, State& st, std::int64_t i,
                     const std::vector<std::size_t>& which) {
  const auto Lu = static_cast<std::size_t>(s.L);
  const std::size_t F = which.size();
  st.dirs.resize(F);
  st.slot.resize(F);
  const cplx* row = s.idx + static_cast<std::size_t>(i) * Lu * 3;
  std::array<std::array<cplx, 9>, 6> all{};
  for (std::size_t f = 0; f < F; ++f) {
    const std::size_t k = which[f];
    tensor_directions(s, st.layers[k], row + 3 * k, k, st.azimuth, all);
    const int kind = st.layers[k].kind;
    std::array<int, 6>& slot = st.slot[f];
    slot = kind == 0   ? std::array<int, 6>{0, -1, -1, -1, -1, -1}
           : kind == 1 ? std::array<int, 6>{0, -1, 1, 2, 3, -1}
                       : std::array<int, 6>{0, 1, 2, 3, 4, 5};
    st.dirs[f].count = 0;
    for (std::size_t p = 0; p < 6; ++p) {
      if (slot[p] >= 0) {
        st.dirs[f].eps[st.dirs[f].count++] = all[p];
      }
    }
  }
}

}  // namespace

void jones_gradient(const Setup& s, const std::vector<std::int64_t>& films,
                    const std::array<cplx*, 8>& amp, const std::array<double*, 6>& pow, cplx* damp,
                    cplx* dpow) {
  const auto Lu = static_cast<std::size_t>(s.L);
  const std::size_t F = films.size();
  const std::vector<std::size_t> which = inner_films(s, films);
  by_blocks(
      s, s.L * 200,
      [&](State& st, std::int64_t i, std::size_t count) {
        st.out.resize(count);
        st.grads.resize(count * F);
        film_directions(s, st, i, which);
        const double wl = s.wavelengths[static_cast<std::size_t>(i)];
        for (std::size_t m = 0; m < count; ++m) {
          st.solver.gradient(st.layers.data(), Lu, wl, st.kx[m], st.q0[m], which.data(), F,
                             st.out[m], st.grads.data() + m * F, st.dirs.data());
        }
      },
      [&](const State& st, std::size_t m, std::int64_t at) {
        write_jones(amp, pow, at, st.out[m]);
        for (std::size_t f = 0; f < F; ++f) {
          const JonesGradient& g = st.grads[m * F + f];
          cplx* da = damp + (static_cast<std::size_t>(at) * F + f) * 7 * 8;
          cplx* dp = dpow + (static_cast<std::size_t>(at) * F + f) * 7 * 4;
          for (std::size_t p = 0; p < 7; ++p) {
            const int slot = p == 6 ? 9 : st.slot[f][p];
            const auto e = static_cast<std::size_t>(slot < 0 ? 0 : slot);
            for (std::size_t o = 0; o < 2; ++o) {
              for (std::size_t in = 0; in < 2; ++in) {
                da[p * 8 + o * 2 + in] = slot < 0 ? cplx{} : g.r[e][o][in];
                da[p * 8 + 4 + o * 2 + in] = slot < 0 ? cplx{} : g.t[e][o][in];
              }
              // An index's powers by its real and imaginary parts; the
              // angles' and the thickness's real.
              const bool complex_param = p < 3;
              const cplx R = slot < 0 ? cplx{} : g.R[e][o];
              const cplx T = slot < 0 ? cplx{} : g.T[e][o];
              dp[p * 4 + o] = complex_param ? R : cplx{R.real(), 0.0};
              dp[p * 4 + 2 + o] = complex_param ? T : cplx{T.real(), 0.0};
            }
          }
        }
      });
}

void jones_vjp(const Setup& s, const std::vector<std::int64_t>& films, const cplx* w_amp,
               const double* w_pow, bool thickness_only, const std::array<cplx*, 8>& amp,
               const std::array<double*, 6>& pow, cplx* grad, double* value) {
  const auto Lu = static_cast<std::size_t>(s.L);
  const std::size_t F = films.size();
  const std::vector<std::size_t> which = inner_films(s, films);
  const std::int64_t A = s.A;
  const std::int64_t Z = s.Z;
  // Each block's share: by_blocks hands every block of kLaneBlock points to
  // one thread, its points in order. The blocks' shares are summed
  // afterwards in block order: the same bits on any number of threads, and
  // memory per block rather than per point.
  const auto B =
      static_cast<std::size_t>((s.W * A * Z + engine::kLaneBlock - 1) / engine::kLaneBlock);
  std::vector<cplx> share(B * F * 7);
  std::vector<double> part(B);
  by_blocks(
      s, s.L * 120,
      [&](State& st, std::int64_t i, std::size_t count) {
        st.out.resize(count);
        st.vjp.resize(count * F * 10);
        if (thickness_only) {
          // The tensors' parts left out (their entries 0).
          st.dirs.assign(F, TensorDirections{});
          st.slot.assign(F, std::array<int, 6>{-1, -1, -1, -1, -1, -1});
        } else {
          film_directions(s, st, i, which);
        }
        const double wl = s.wavelengths[static_cast<std::size_t>(i)];
        for (std::size_t m = 0; m < count; ++m) {
          const auto at =
              static_cast<std::size_t>((i * A + st.a0 + static_cast<std::int64_t>(m)) * Z +
                                       static_cast<std::int64_t>(st.azimuth));
          AnisoSolver::JonesWeights w;
          for (std::size_t o = 0; o < 2; ++o) {
            for (std::size_t in = 0; in < 2; ++in) {
              w.r[o][in] = w_amp[at * 8 + o * 2 + in];
              w.t[o][in] = w_amp[at * 8 + 4 + o * 2 + in];
            }
            w.R[o] = w_pow[at * 4 + o];
            w.T[o] = w_pow[at * 4 + 2 + o];
          }
          st.solver.vjp(st.layers.data(), Lu, wl, st.kx[m], st.q0[m], which.data(), F, w, st.out[m],
                        st.vjp.data() + m * F * 10, st.dirs.data());
        }
      },
      [&](const State& st, std::size_t m, std::int64_t at) {
        const Jones4& j = st.out[m];
        write_jones(amp, pow, at, j);
        const auto au = static_cast<std::size_t>(at);
        // The block of the point, p = (i Z + z) A + a for at = (i A + a) Z + z.
        const std::int64_t p = (at / (A * Z) * Z + at % Z) * A + (at / Z) % A;
        const auto blk = static_cast<std::size_t>(p / engine::kLaneBlock);
        // L at this point (t's weights are not read where t is NaN: an
        // anisotropic exit).
        double v = 0.0;
        for (std::size_t o = 0; o < 2; ++o) {
          for (std::size_t in = 0; in < 2; ++in) {
            v += (std::conj(w_amp[au * 8 + o * 2 + in]) * j.r[o][in]).real();
            const cplx wt = w_amp[au * 8 + 4 + o * 2 + in];
            if (wt != cplx{}) {
              v += (std::conj(wt) * j.t[o][in]).real();
            }
          }
          v += w_pow[au * 4 + o] * j.R[o] + w_pow[au * 4 + 2 + o] * j.T[o];
        }
        part[blk] += v;
        for (std::size_t f = 0; f < F; ++f) {
          const cplx* g = st.vjp.data() + (m * F + f) * 10;
          cplx* sh = share.data() + (blk * F + f) * 7;
          for (std::size_t q = 0; q < 6; ++q) {
            const int slot = st.slot[f][q];
            // An index slot's dL/dn' + i dL/dkappa; the angles' real.
            const cplx x = slot < 0 ? cplx{} : g[slot];
            sh[q] += q < 3 ? x : cplx{x.real(), 0.0};
          }
          sh[6] += g[9];
        }
      });
  for (std::size_t k = 0; k < F * 7; ++k) {
    grad[k] = 0.0;
  }
  *value = 0.0;
  for (std::size_t blk = 0; blk < B; ++blk) {
    *value += part[blk];
    for (std::size_t k = 0; k < F * 7; ++k) {
      grad[k] += share[blk * F * 7 + k];
    }
  }
}

void mueller(const Setup& s, const char* c, double* m_r, double* m_t,
             const std::array<double*, 6>& pow) {
  const auto Lu = static_cast<std::size_t>(s.L);
  by_blocks(
      s, s.L * 32,
      [&](State& st, std::int64_t i, std::size_t count) {
        st.mixed.resize(count);
        st.lanes.solve_mixed(st.layers.data(), c, Lu, s.wavelengths[static_cast<std::size_t>(i)],
                             st.kx.data(), st.q0.data(), count, st.mixed.data());
      },
      [&](const State& st, std::size_t m, std::int64_t at) {
        const Mueller4& out = st.mixed[m];
        for (std::int64_t e = 0; e < 16 && m_r != nullptr; ++e) {
          m_r[at * 16 + e] = out.M_R[e];
        }
        for (std::int64_t e = 0; e < 16 && m_t != nullptr; ++e) {
          m_t[at * 16 + e] = out.M_T[e];
        }
        write_powers(pow, at, out.R, out.T);
      });
}

}  // namespace filmstack::aniso
