#include "aniso.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "../optics/aniso.hpp"
#include "engine.hpp"

namespace filmstack::aniso {

namespace py = pybind11;

namespace {

constexpr double kDegToRad = 0.017453292519943295;  // pi / 180

// Each thread's solver and the layers of its current point.
struct State {
  AnisoSolver solver;
  std::vector<AnisoLayer> layers;
};

}  // namespace

py::dict jones(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
               const std::vector<double>& euler_deg, const std::vector<double>& d,
               const std::vector<double>& angles, const std::vector<double>& azimuths,
               const std::vector<double>& wavelengths) {
  if (n.ndim() != 3 || n.shape(2) != 3) {
    throw std::invalid_argument("n must have shape (wavelengths, layers, 3)");
  }
  const auto W = static_cast<std::int64_t>(n.shape(0));
  const auto L = static_cast<std::int64_t>(n.shape(1));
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
  const auto A = static_cast<std::int64_t>(theta.size());
  const auto Z = static_cast<std::int64_t>(azimuths.size());
  // The rotation of every layer at every azimuth, once per call.
  std::vector<std::array<double, 9>> rot(static_cast<std::size_t>(Z) * Lu);
  for (std::size_t z = 0; z < static_cast<std::size_t>(Z); ++z) {
    for (std::size_t k = 0; k < Lu; ++k) {
      rot[z * Lu + k] =
          rotation((euler_deg[3 * k] + azimuths[z]) * kDegToRad, euler_deg[3 * k + 1] * kDegToRad,
                   euler_deg[3 * k + 2] * kDegToRad);
    }
  }
  std::vector<double> sin0(theta.size());
  std::vector<double> cos0(theta.size());
  for (std::size_t j = 0; j < theta.size(); ++j) {
    sin0[j] = std::sin(theta[j]);
    cos0[j] = std::cos(theta[j]);
  }
  // A C-contiguous copy only where the caller's array is not one already.
  const py::array_t<cplx, py::array::c_style | py::array::forcecast> idx(n);
  const cplx* nd = idx.data();

  static constexpr std::array<const char*, 8> kAmp = {"r_ss", "r_sp", "r_ps", "r_pp",
                                                      "t_ss", "t_sp", "t_ps", "t_pp"};
  static constexpr std::array<const char*, 6> kPow = {"R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"};
  const std::vector<std::int64_t> shape{W, A, Z};
  std::array<py::array_t<cplx>, 8> amp;
  std::array<py::array_t<double>, 6> pow;
  std::array<cplx*, 8> ap{};
  std::array<double*, 6> pp{};
  for (std::size_t k = 0; k < 8; ++k) {
    amp[k] = engine::new_array<cplx>(shape);
    ap[k] = amp[k].mutable_data();
  }
  for (std::size_t k = 0; k < 6; ++k) {
    pow[k] = engine::new_array<double>(shape);
    pp[k] = pow[k].mutable_data();
  }
  engine::run_grid<State>(
      W, A * Z,
      [&](State& st, std::int64_t i, std::int64_t jz) {
        const auto a = static_cast<std::size_t>(jz / Z);
        const auto z = static_cast<std::size_t>(jz % Z);
        const double wl = wavelengths[static_cast<std::size_t>(i)];
        st.layers.resize(Lu);
        const cplx* row = nd + static_cast<std::size_t>(i) * Lu * 3;
        for (std::size_t k = 0; k < Lu; ++k) {
          AnisoLayer& layer = st.layers[k];
          const cplx* e3 = row + 3 * k;
          layer.kind = static_cast<int>(kinds[k]);
          layer.n = e3[0];
          layer.d = d[k];
          const std::array<cplx, 3> e{e3[0] * e3[0], e3[1] * e3[1], e3[2] * e3[2]};
          layer.eps_o = e[0];
          layer.eps_e = e[2];
          layer.eps = rotate_tensor(rot[z * Lu + k], e.data());
        }
        const cplx n0 = row[0];
        Jones4 out{};
        st.solver.solve(st.layers.data(), Lu, wl, n0 * sin0[a], n0 * cos0[a], out);
        const std::int64_t at = i * A * Z + jz;
        for (std::size_t o = 0; o < 2; ++o) {
          for (std::size_t in = 0; in < 2; ++in) {
            ap[o * 2 + in][at] = out.r[o][in];
            ap[4 + o * 2 + in][at] = out.t[o][in];
          }
        }
        pp[0][at] = out.R[0];
        pp[1][at] = out.R[1];
        pp[2][at] = out.T[0];
        pp[3][at] = out.T[1];
        pp[4][at] = (out.R[0] + out.R[1]) * 0.5;
        pp[5][at] = (out.T[0] + out.T[1]) * 0.5;
      },
      L * 16);
  py::dict result;
  for (std::size_t k = 0; k < 8; ++k) {
    result[kAmp[k]] = std::move(amp[k]);
  }
  for (std::size_t k = 0; k < 6; ++k) {
    result[kPow[k]] = std::move(pow[k]);
  }
  return result;
}

}  // namespace filmstack::aniso
