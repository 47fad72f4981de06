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

// Position k names buffer k of the sweep's power output. The order differs from kRT in arrays.hpp,
// which starts with the averages, so exchanging the two would mislabel results without any error.
constexpr std::array<const char*, 6> kPow = {"R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"};

}  // namespace

// Each sweep below runs with the interpreter released. Safe: it reads and
// writes only raw buffers of arrays and vectors this frame keeps alive.

py::dict aniso_jones(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                     const std::vector<double>& euler_deg, const std::vector<double>& d,
                     const std::vector<double>& angles, const std::vector<double>& azimuths,
                     const std::vector<double>& wavelengths) {
  const Prepared p = prepare(n, kinds, euler_deg, d, angles, azimuths, wavelengths);
  const std::vector<std::int64_t> shape{p.s.W, p.s.A, p.s.Z};
  std::array<py::array_t<cplx>, 8> amp;
  std::array<py::array_t<double>, 6> pow;
  // The result arrays are Python objects, so they are created here, while the interpreter is still
  // held; the sweep then sees plain pointers only.
  const auto ap = data_of(amp, shape);
  const auto pp = data_of(pow, shape);
  {
    // The inner scope ends the release before the dictionary below is built, which needs the
    // interpreter again.
    py::gil_scoped_release release;
    aniso::jones(p.s, ap, pp);
  }
  py::dict result = to_dict(
      std::array<const char*, 8>{"r_ss", "r_sp", "r_ps", "r_pp", "t_ss", "t_sp", "t_ps", "t_pp"},
      amp);
  put(result, kPow, pow);
  return result;
}

py::dict aniso_mueller(const py::array_t<cplx>& n, const std::vector<std::int64_t>& kinds,
                       const std::vector<double>& euler_deg, const std::vector<double>& d,
                       const std::vector<char>& c, const std::vector<double>& angles,
                       const std::vector<double>& azimuths,
                       const std::vector<double>& wavelengths) {
  const Prepared p = prepare(n, kinds, euler_deg, d, angles, azimuths, wavelengths);
  // mueller receives the flags as a bare pointer without a length, so their count has to be
  // checked here.
  if (c.size() != static_cast<std::size_t>(p.s.L)) {
    throw std::runtime_error("Dimension mismatch in incoherent setup.");
  }
  const std::vector<std::int64_t> shape{p.s.W, p.s.A, p.s.Z};
  // One 4x4 matrix per grid point: 2 wavelengths, 3 angles and 1 azimuth give 6 matrices, or 96
  // doubles, in each of M_R and M_T.
  const std::vector<std::int64_t> shape4{p.s.W, p.s.A, p.s.Z, 4, 4};
  py::array_t<double> m_r = new_array<double>(shape4);
  py::array_t<double> m_t = new_array<double>(shape4);
  double* const mr = m_r.mutable_data();
  double* const mt = m_t.mutable_data();
  std::array<py::array_t<double>, 6> pow;
  const auto pp = data_of(pow, shape);
  {
    py::gil_scoped_release release;
    aniso::mueller(p.s, c.data(), mr, mt, pp);
  }
  py::dict result;
  result["M_R"] = std::move(m_r);
  result["M_T"] = std::move(m_t);
  put(result, kPow, pow);
  return result;
}

}  // namespace filmstack::bindings
