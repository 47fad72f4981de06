// The Python surface of filmstack: the R/T sweeps' arguments checked and
// converted, the result arrays created, the sweep run with the interpreter
// released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../optics/tmm.hpp"
#include "../sweep/sweep.hpp"
#include "arrays.hpp"
#include "sequence_caster.hpp"

namespace py = pybind11;
using filmstack::TMMResult;

namespace {

using cplx = std::complex<double>;
namespace fb = filmstack::bindings;

// The six R/T arrays over the W x A grid; c is null for a coherent stack.
// `n` has passed the shape test.
py::dict sweep(py::array_t<cplx> n, const std::vector<double>& d, const char* c,
               const std::vector<double>& angles, const std::vector<double>& wavelengths) {
  filmstack::engine::StackGrid g;
  g.theta = filmstack::engine::to_radians(angles);
  n = fb::rows_readable(std::move(n));
  g.W = n.shape(0);
  g.L = n.shape(1);
  g.A = static_cast<std::int64_t>(g.theta.size());
  g.rows = fb::index_rows(n);
  g.d = d.data();
  g.wavelengths = wavelengths.data();
  std::array<py::array_t<double>, 6> arrays;
  const std::array<double*, 6> out = fb::data_of(arrays, {g.W, g.A});
  {
    // Safe: the sweep reads and writes only the raw buffers of n, d, the grid
    // and the new arrays, which this frame keeps alive.
    py::gil_scoped_release release;
    filmstack::sweep::rt(g, c, out);
  }
  return fb::to_dict(fb::kRT, arrays);
}

// Stateless: any number of threads may call the methods at once, on one
// instance or several.
class TMMCore {
 public:
  // n: index matrix, row i = wavelength i, column k = layer k (n' + i kappa).
  // d: thicknesses; angles: degrees in layer 0; wavelengths: vacuum, same
  // length unit as d. Returns {R_avg, T_avg, R_s, R_p, T_s, T_p}, each a new
  // float64 array of shape (len(wavelengths), len(angles)).
  py::dict calc_coherent(py::array_t<cplx> n, const std::vector<double>& d,
                         const std::vector<double>& angles,
                         const std::vector<double>& wavelengths) const {
    fb::check_dimensions(n, d.size(), wavelengths.size(), nullptr);
    return sweep(std::move(n), d, nullptr, angles, wavelengths);
  }

  // As calc_coherent, with one coherence flag per layer in c ('i' marks an
  // incoherent layer).
  py::dict calc_incoherent(py::array_t<cplx> n, const std::vector<double>& d,
                           const std::vector<char>& c, const std::vector<double>& angles,
                           const std::vector<double>& wavelengths) const {
    fb::check_dimensions(n, d.size(), wavelengths.size(), &c);
    // An empty flag list still marks the stack as mixed (its data() may be
    // null, which would mean coherent).
    return sweep(std::move(n), d, c.empty() ? "" : c.data(), angles, wavelengths);
  }
};

}  // namespace

PYBIND11_MODULE(filmstack, m) {
  m.doc() = "Ultra-fast TMM module: Zero-copy pointer integration and OpenMP loop fusion";
  m.attr("__version__") = "0.1.0";

  py::class_<TMMResult>(m, "result")
      .def_readwrite("R_avg", &TMMResult::R_avg)
      .def_readwrite("T_avg", &TMMResult::T_avg)
      .def_readwrite("R_s", &TMMResult::R_s)
      .def_readwrite("R_p", &TMMResult::R_p)
      .def_readwrite("T_s", &TMMResult::T_s)
      .def_readwrite("T_p", &TMMResult::T_p);

  py::class_<TMMCore>(m, "core")
      .def(py::init<>())
      .def_property_readonly("version", [](const TMMCore&) { return "0.1.0"; })
      .def("calc_coherent", &TMMCore::calc_coherent, py::arg("n"), py::arg("d"), py::arg("angles"),
           py::arg("wavelengths"))
      .def("calc_incoherent", &TMMCore::calc_incoherent, py::arg("n"), py::arg("d"), py::arg("c"),
           py::arg("angles"), py::arg("wavelengths"));
}
