// filmstack_tools._engine: the quantities inside the stack, on the same
// optics and grid engine as the filmstack module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../sweep/engine.hpp"
#include "aniso.hpp"
#include "batch.hpp"
#include "inside.hpp"
#include "monitor.hpp"
#include "result_memory.hpp"
#include "sequence_caster.hpp"

namespace py = pybind11;

// What every sweep that takes `quantities` and `out` says of them.
#define QUANTITIES                                                                      \
  "quantities: the names of the outputs to compute (None: all); out: a dict of output " \
  "name to a writeable, C-ordered array of its dtype and shape to write it into."

// The module declares itself free of the GIL: its functions hold no state,
// and while a grid runs no Python object is touched (the thread state is
// released around the sweep only).
PYBIND11_MODULE(_engine, m, py::mod_gil_not_used()) {
  m.doc() = "filmstack's native kernels for the quantities inside a stack (internal).";
  m.def("amplitudes", &filmstack::bindings::amplitudes, py::arg("n"), py::arg("d"),
        py::arg("angles"), py::arg("wavelengths"), py::arg("quantities") = py::none(),
        py::arg("out") = py::none(),
        "Complex r_s, r_p, t_s, t_p of a coherent stack, each (W, A) complex128. " QUANTITIES);
  m.def("ellipsometry", &filmstack::bindings::ellipsometry, py::arg("n"), py::arg("d"),
        py::arg("angles"), py::arg("wavelengths"),
        "psi and delta (degrees), rho = r_p / r_s and the pseudo-dielectric function eps, "
        "each (W, A).");
  m.def("absorption", &filmstack::bindings::absorption, py::arg("n"), py::arg("d"), py::arg("c"),
        py::arg("angles"), py::arg("wavelengths"), py::arg("quantities") = py::none(),
        py::arg("out") = py::none(),
        "A_s, A_p, A_avg (W, A, L): fraction of the incident power absorbed in each layer; "
        "and the six R/T arrays (W, A). c is None for a coherent stack. " QUANTITIES);
  m.def("gradient", &filmstack::bindings::gradient, py::arg("n"), py::arg("d"), py::arg("c"),
        py::arg("angles"), py::arg("wavelengths"),
        "dR_s, dR_p, dT_s, dT_p and dr_s, dr_p, dt_s, dt_p (W, A, L): derivatives with respect "
        "to each layer's thickness; and the six R/T arrays (W, A). Mixed stacks: the four power "
        "derivatives only.");
  m.def("index_gradient", &filmstack::bindings::index_gradient, py::arg("n"), py::arg("d"),
        py::arg("c"), py::arg("angles"), py::arg("wavelengths"), py::arg("layer"),
        "dR_s_dn .. dT_p_dk (W, A): derivatives by n and kappa of one layer's index; coherent "
        "stacks also dr_s_dn, dr_p_dn, dt_s_dn, dt_p_dn; and the six R/T arrays.");
  m.def("vjp", &filmstack::bindings::vjp, py::arg("n"), py::arg("d"), py::arg("angles"),
        py::arg("wavelengths"), py::arg("w_R_s"), py::arg("w_R_p"), py::arg("w_T_s"),
        py::arg("w_T_p"),
        "value, dd (L), dn (W, L): the weighted sum over the grid of R_s, R_p, T_s, T_p (weights "
        "(W, A)) and its gradient by every thickness and every index (d/dn' + i d/dkappa; the "
        "entry medium held) of a coherent stack, in one pass.");
  m.def("needle", &filmstack::bindings::needle, py::arg("n"), py::arg("d"), py::arg("c"),
        py::arg("angles"), py::arg("wavelengths"), py::arg("n_needle"), py::arg("z"),
        "dR_s, dR_p, dT_s, dT_p (W, A, Z): derivatives by the thickness of a thin layer of index "
        "n_needle inserted at depths z; and the six R/T arrays.");
  m.def("batch_rt", &filmstack::bindings::batch_rt, py::arg("n"), py::arg("d"), py::arg("c"),
        py::arg("angles"), py::arg("wavelengths"), py::arg("quantities") = py::none(),
        py::arg("out") = py::none(),
        "The six R/T arrays (S, W, A) of S stacks: n (S, W, L) or (W, L) shared, d (S, L), c "
        "None (coherent) or one flag string or S of them. " QUANTITIES);
  m.def("batch_amplitudes", &filmstack::bindings::batch_amplitudes, py::arg("n"), py::arg("d"),
        py::arg("angles"), py::arg("wavelengths"), py::arg("quantities") = py::none(),
        py::arg("out") = py::none(),
        "Complex r_s, r_p, t_s, t_p (S, W, A) of S coherent stacks. " QUANTITIES);
  m.def("batch_ellipsometry", &filmstack::bindings::batch_ellipsometry, py::arg("n"), py::arg("d"),
        py::arg("angles"), py::arg("wavelengths"),
        "psi and delta (degrees), rho and eps (S, W, A) of S coherent stacks.");
  m.def("batch_absorption", &filmstack::bindings::batch_absorption, py::arg("n"), py::arg("d"),
        py::arg("c"), py::arg("angles"), py::arg("wavelengths"), py::arg("quantities") = py::none(),
        py::arg("out") = py::none(),
        "A_s, A_p, A_avg (S, W, A, L) and the six R/T arrays (S, W, A) of S stacks. " QUANTITIES);
  m.def("batch_vjp", &filmstack::bindings::batch_vjp, py::arg("n"), py::arg("d"), py::arg("c"),
        py::arg("angles"), py::arg("wavelengths"), py::arg("w_R_s"), py::arg("w_R_p"),
        py::arg("w_T_s"), py::arg("w_T_p"),
        "value (S), dd (S, L), dn (S, W, L): per stack, the weighted sum over the grid of R_s, "
        "R_p, T_s, T_p (weights (S, W, A)) and its gradient by every thickness and index "
        "(d/dn' + i d/dkappa at a fixed angle of incidence).");
  m.def("field", &filmstack::bindings::field, py::arg("n"), py::arg("d"), py::arg("angles"),
        py::arg("wavelengths"), py::arg("z"), py::arg("quantities") = py::none(),
        py::arg("out") = py::none(),
        "E2_s, E2_p, absorbed_s, absorbed_p (W, A, Z) at depths z from the first "
        "interface. " QUANTITIES);
  m.def("aniso_jones", &filmstack::bindings::aniso_jones, py::arg("n"), py::arg("kinds"),
        py::arg("euler"), py::arg("d"), py::arg("angles"), py::arg("azimuths"),
        py::arg("wavelengths"), py::arg("quantities") = py::none(), py::arg("out") = py::none(),
        "Jones matrices r_ss .. t_pp (complex) and R_s, R_p, T_s, T_p, R_avg, T_avg (W, A, Z) of a "
        "stack with anisotropic layers (principal indices n (W, L, 3), kinds, z-y-z Euler angles "
        "(3 L, degrees)) at every wavelength, angle of incidence and sample azimuth. " QUANTITIES);
  m.def("aniso_jones_gradient", &filmstack::bindings::aniso_jones_gradient, py::arg("n"),
        py::arg("kinds"), py::arg("euler"), py::arg("d"), py::arg("angles"), py::arg("azimuths"),
        py::arg("wavelengths"), py::arg("films"),
        "aniso_jones's r_ss .. t_pp and R_s, R_p, T_s, T_p (W, A, Z), with their derivatives by "
        "each of the films (inner layer indices): d_amp (W, A, Z, F, 7, 8) of the amplitudes and "
        "d_pow (W, A, Z, F, 7, 4) of R_s, R_p, T_s, T_p, by principal index slots 0, 1, 2 (the "
        "complex derivative; for the powers d/dn' + i d/dkappa), the three Euler angles (per "
        "degree) and the thickness. A film's index slots as its kind reads them: an isotropic "
        "one's slot 0, a uniaxial one's ordinary index slot 0 (slot 1 unread).");
  m.def("aniso_jones_vjp", &filmstack::bindings::aniso_jones_vjp, py::arg("n"), py::arg("kinds"),
        py::arg("euler"), py::arg("d"), py::arg("angles"), py::arg("azimuths"),
        py::arg("wavelengths"), py::arg("films"), py::arg("w_amp"), py::arg("w_pow"),
        py::arg("thickness_only") = false,
        "value: the weighted sum over the grid L = sum Re(conj(w_amp) amplitudes) + w_pow R_s, "
        "R_p, T_s, T_p (w_amp (W, A, Z, 8) in r_ss .. t_pp's order, t's 0 behind an anisotropic "
        "exit; w_pow (W, A, Z, 4)); grad (F, 7): its gradient by each film's parameters in "
        "aniso_jones_gradient's order (index slots as dL/dn' + i dL/dkappa, the Euler angles per "
        "degree and the thickness real), in one pass per point (with thickness_only the "
        "thicknesses' alone, the rest 0, at less cost); and aniso_jones_gradient's r_ss .. t_pp "
        "and R_s, R_p, T_s, T_p.");
  m.def("monitor_film", &filmstack::bindings::monitor_film, py::arg("M"), py::arg("kq"),
        py::arg("eta"), py::arg("rate_error"), py::arg("shutter_nm"), py::arg("ratio"),
        py::arg("keys"), py::arg("eta0"), py::arg("eta_sub"), py::arg("back"), py::arg("quantity"),
        py::arg("rule"), py::arg("dt"), py::arg("rate"), py::arg("limit_nm"), py::arg("samples"),
        py::arg("window"), py::arg("first"), py::arg("look"), py::arg("significance"),
        py::arg("level"), py::arg("direction"), py::arg("bias_value"), py::arg("bias_slope"),
        py::arg("want"), py::arg("target"), py::arg("table_x"), py::arg("table_y"),
        py::arg("signal_noise"), py::arg("signal_noise_relative"), py::arg("signal_drift"),
        py::arg("rate_noise"), py::arg("rate_drift"), py::arg("threads"),
        "final_nm, grown_nm and terminated (R): one film deposited in R coater runs under level, "
        "turning-point or broadband monitoring of a lossless film at W wavelengths (M (R, W, P, "
        "2, 2) the chip below it, kq (R, W) and eta (R, W, P) the film, eta0 and eta_sub (W, P) "
        "the chip's media, the runs' rate errors, shutter delays, thickness ratios and noise "
        "keys (R, 1 + 2 W); the rule's settings as named).");
  m.def("team_size", &filmstack::engine::team_size,
        "The number of threads each kernel's team starts (set_team_size's, or OMP_NUM_THREADS "
        "where set, else every core the process may use).");
  m.def("set_team_size", &filmstack::engine::set_team_size, py::arg("n"),
        "Sets the team size (n >= 1; 0 restores the default); returns the setting before (0: "
        "the default).");
  m.def("probe_team", &filmstack::engine::probe_team,
        "The number of threads a parallel region of the kernels runs on now.");
  m.def("aniso_mueller", &filmstack::bindings::aniso_mueller, py::arg("n"), py::arg("kinds"),
        py::arg("euler"), py::arg("d"), py::arg("c"), py::arg("angles"), py::arg("azimuths"),
        py::arg("wavelengths"), py::arg("quantities") = py::none(), py::arg("out") = py::none(),
        "M_R, M_T (W, A, Z, 4, 4): power-normalised Mueller matrices of a stack with anisotropic "
        "and incoherent layers (flags c, 'i' for an incoherent, isotropic layer), the multiple "
        "reflections in incoherent layers added in power; and R_s, R_p, T_s, T_p, R_avg, T_avg "
        "(W, A, Z). " QUANTITIES);
  m.def("release_memory", &filmstack::bindings::memory::trim,
        "Returns the pages this module keeps for the results of later calls to the system; the "
        "number of bytes returned.");
  m.def("kept_memory", &filmstack::bindings::memory::kept,
        "The bytes of result memory this module keeps for later calls.");
}
