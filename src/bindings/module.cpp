// The Python surface of filmstack: declarations only.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../optics/tmm.hpp"
#include "../sweep/sweep.hpp"
#include "sequence_caster.hpp"

namespace py = pybind11;
using filmstack::TMMCore;
using filmstack::TMMResult;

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
