// filmstack_tools._engine, stacks with anisotropic layers: the principal
// indices converted, the result arrays created, the 4x4 sweeps of
// src/sweep/aniso run with the interpreter released.
#include "aniso.hpp"

#include <stdexcept>

#include "../sweep/aniso.hpp"
#include "arrays.hpp"

namespace filmstack::bindings {

namespace py = pybind11;

namespace {

using Indices = py::array_t<cplx, py::array::c_style | py::array::forcecast>;

// The checked setup, and the C-ordered principal indices it reads.
struct Prepared {
  // Owns the buffer that s.idx points into, so both must be kept together for as long as a sweep
  // runs.
  Indices n;
  aniso::Setup s;
};

// Builds the setup from the array's extents first and attaches the index data last, so an argument
// that setup refuses costs no array conversion.
Prepared prepare(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                 const std::vector<double>& euler_deg, const std::vector<double>& d,
                 const std::vector<double>& angles, const std::vector<double>& azimuths,
                 const std::vector<double>& wavelengths) {
  // The number of dimensions is tested first because shape(2) is only valid on an array that has a
  // third axis.
  if (n.ndim() != 3 || n.shape(2) != 3) {
    throw std::invalid_argument("n must have shape (wavelengths, layers, 3)");
  }
  Prepared p{
      {},
      aniso::setup(static_cast<std::int64_t>(n.shape(0)), static_cast<std::int64_t>(n.shape(1)),
                   kinds, euler_deg, d, angles, azimuths, wavelengths)};
  // Yields the same array when n is already C-contiguous and a converted copy otherwise.
  p.n = Indices(n);
  // Must follow the assignment above, since the conversion may have moved the data to a new
  // buffer. Returning p keeps the pointer valid: the array handle moves, its buffer stays where it
  // is.
  p.s.idx = p.n.data();
  return p;
}

constexpr std::array<const char*, 6> kPow = {"R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"};
constexpr std::array<const char*, 4> kPowers4 = {"R_s", "R_p", "T_s", "T_p"};
constexpr std::array<const char*, 8> kAmp = {"r_ss", "r_sp", "r_ps", "r_pp",
                                             "t_ss", "t_sp", "t_ps", "t_pp"};

}  // namespace

// Each sweep below runs with the interpreter released. Safe: it reads and
// writes only raw buffers of arrays and vectors this frame keeps alive.

py::dict aniso_jones(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                     const std::vector<double>& euler_deg, const std::vector<double>& d,
                     const std::vector<double>& angles, const std::vector<double>& azimuths,
                     const std::vector<double>& wavelengths, const py::object& quantities,
                     const py::object& out) {
  const Prepared p = prepare(n, kinds, euler_deg, d, angles, azimuths, wavelengths);
  const std::vector<std::int64_t> shape{p.s.W, p.s.A, p.s.Z};
  std::vector<std::string> names(kAmp.begin(), kAmp.end());
  names.insert(names.end(), kPow.begin(), kPow.end());
  Request req(quantities, out, names);
  const auto ap = req.take<cplx>(kAmp, shape);
  const auto pp = req.take<double>(kPow, shape);
  req.apart(p.n, "n");
  {
    py::gil_scoped_release release;
    aniso::jones(p.s, ap, pp);
  }
  return req.result();
}

py::dict aniso_jones_gradient(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                              const std::vector<double>& euler_deg, const std::vector<double>& d,
                              const std::vector<double>& angles,
                              const std::vector<double>& azimuths,
                              const std::vector<double>& wavelengths,
                              const std::vector<std::int64_t>& films) {
  const Prepared p = prepare(n, kinds, euler_deg, d, angles, azimuths, wavelengths);
  const std::vector<std::int64_t> shape{p.s.W, p.s.A, p.s.Z};
  std::vector<std::string> names(kAmp.begin(), kAmp.end());
  names.insert(names.end(), kPowers4.begin(), kPowers4.end());
  names.emplace_back("d_amp");
  names.emplace_back("d_pow");
  Request req(py::none(), py::none(), names);
  const auto ap = req.take<cplx>(kAmp, shape);
  const auto rt = req.take<double>(kPowers4, shape);
  const std::array<double*, 6> pp{rt[0], rt[1], rt[2], rt[3], nullptr, nullptr};
  const auto F = static_cast<std::int64_t>(films.size());
  const auto da =
      req.take<cplx>(std::array<const char*, 1>{"d_amp"}, {p.s.W, p.s.A, p.s.Z, F, 7, 8});
  const auto dp =
      req.take<cplx>(std::array<const char*, 1>{"d_pow"}, {p.s.W, p.s.A, p.s.Z, F, 7, 4});
  {
    py::gil_scoped_release release;
    aniso::jones_gradient(p.s, films, ap, pp, da[0], dp[0]);
  }
  return req.result();
}

py::dict aniso_jones_vjp(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                         const std::vector<double>& euler_deg, const std::vector<double>& d,
                         const std::vector<double>& angles, const std::vector<double>& azimuths,
                         const std::vector<double>& wavelengths,
                         const std::vector<std::int64_t>& films, const py::array_t<cplx>& w_amp,
                         const py::array_t<double>& w_pow, bool thickness_only) {
  const Prepared p = prepare(n, kinds, euler_deg, d, angles, azimuths, wavelengths);
  const std::vector<std::int64_t> shape{p.s.W, p.s.A, p.s.Z};
  using Weights = py::array_t<cplx, py::array::c_style | py::array::forcecast>;
  using Real = py::array_t<double, py::array::c_style | py::array::forcecast>;
  const Weights wa(w_amp);
  const Real wp(w_pow);
  const auto shaped = [&](const py::array& a, std::int64_t last) {
    if (a.ndim() != 4) {
      return false;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      if (a.shape(static_cast<py::ssize_t>(k)) != shape[k]) {
        return false;
      }
    }
    return a.shape(3) == last;
  };
  if (!shaped(wa, 8) || !shaped(wp, 4)) {
    throw std::invalid_argument(
        "w_amp must have shape (wavelengths, angles, azimuths, 8) and w_pow (wavelengths, "
        "angles, azimuths, 4)");
  }
  if (kinds.back() != 0) {
    // Behind an anisotropic exit t has no s/p basis (it is NaN).
    const cplx* w = wa.data();
    const auto P = static_cast<std::size_t>(p.s.W * p.s.A * p.s.Z);
    for (std::size_t at = 0; at < P; ++at) {
      for (std::size_t k = 4; k < 8; ++k) {
        if (w[at * 8 + k] != cplx{}) {
          throw std::invalid_argument(
              "w_amp: t has no s/p basis behind an anisotropic exit medium; its weights "
              "(w_amp[..., 4:]) must be 0");
        }
      }
    }
  }
  std::vector<std::string> names(kAmp.begin(), kAmp.end());
  names.insert(names.end(), kPowers4.begin(), kPowers4.end());
  names.emplace_back("grad");
  Request req(py::none(), py::none(), names);
  const auto ap = req.take<cplx>(kAmp, shape);
  const auto rt = req.take<double>(kPowers4, shape);
  const std::array<double*, 6> pp{rt[0], rt[1], rt[2], rt[3], nullptr, nullptr};
  const auto F = static_cast<std::int64_t>(films.size());
  const auto g = req.take<cplx>(std::array<const char*, 1>{"grad"}, {F, 7});
  double value = 0.0;
  {
    py::gil_scoped_release release;
    aniso::jones_vjp(p.s, films, wa.data(), wp.data(), thickness_only, ap, pp, g[0], &value);
  }
  py::dict res = req.result();
  res["value"] = value;
  return res;
}

py::dict aniso_mueller(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                       const std::vector<double>& euler_deg, const std::vector<double>& d,
                       const std::vector<char>& c, const std::vector<double>& angles,
                       const std::vector<double>& azimuths, const std::vector<double>& wavelengths,
                       const py::object& quantities, const py::object& out) {
  const Prepared p = prepare(n, kinds, euler_deg, d, angles, azimuths, wavelengths);
  if (c.size() != static_cast<std::size_t>(p.s.L)) {
    throw std::runtime_error("Dimension mismatch in incoherent setup.");
  }
  const std::vector<std::int64_t> shape{p.s.W, p.s.A, p.s.Z};
  std::vector<std::string> names{"M_R", "M_T"};
  names.insert(names.end(), kPow.begin(), kPow.end());
  Request req(quantities, out, names);
  const auto m =
      req.take<double>(std::array<const char*, 2>{"M_R", "M_T"}, {p.s.W, p.s.A, p.s.Z, 4, 4});
  const auto pp = req.take<double>(kPow, shape);
  req.apart(p.n, "n");
  {
    py::gil_scoped_release release;
    aniso::mueller(p.s, c.data(), m[0], m[1], pp);
  }
  return req.result();
}

}  // namespace filmstack::bindings
