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
  std::int64_t row = -1;  // the grid row and azimuth `layers` was filled for
  std::size_t azimuth = 0;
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

}  // namespace

void Setup::layers(State& st, std::int64_t i, std::size_t z) const {
  if (st.row == i && st.azimuth == z) {
    return;
  }
  st.row = i;
  st.azimuth = z;
  const auto Lu = static_cast<std::size_t>(L);
  st.layers.resize(Lu);
  const cplx* row = idx + static_cast<std::size_t>(i) * Lu * 3;
  for (std::size_t k = 0; k < Lu; ++k) {
    AnisoLayer& layer = st.layers[k];
    const cplx* e3 = row + 3 * k;
    layer.kind = static_cast<int>(kinds[k]);
    layer.n = e3[0];
    layer.d = d[k];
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
  for (std::size_t z = 0; z < azimuths.size(); ++z) {
    for (std::size_t k = 0; k < Lu; ++k) {
      s.rot[z * Lu + k] =
          rotation((euler_deg[3 * k] + azimuths[z]) * kDegToRad, euler_deg[3 * k + 1] * kDegToRad,
                   euler_deg[3 * k + 2] * kDegToRad);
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
        const Jones4& out = st.out[m];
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
      });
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
