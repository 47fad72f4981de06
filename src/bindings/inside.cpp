// filmstack_tools._engine, the quantities inside the stack: arguments checked
// in the order of the R/T sweeps, arrays converted and created, the sweeps of
// src/sweep/inside run with the interpreter released.
#include "inside.hpp"

#include <stdexcept>
#include <string>

#include "../sweep/inside.hpp"
#include "arrays.hpp"

namespace filmstack::bindings {

namespace py = pybind11;

namespace {

using engine::StackGrid;

// The checks every sweep shares, in the order of the R/T sweeps: dimensions,
// shapes, angles; for a coherent kernel (named by `coherent`) also at least
// two layers and no film flagged incoherent. Keeps the readable index matrix
// alive beside the grid that reads it.
struct Prepared {
  // The sweeps run on row data taken from this array, so it has to stay in scope for as long as g
  // is in use.
  py::array_t<cplx> n;
  StackGrid g;
};

// The grid stores bare pointers into d and wavelengths, so both vectors must outlive the returned
// Prepared. The callers meet this by passing their own reference parameters; a temporary vector
// here would leave g.d or g.wavelengths dangling.
Prepared prepare(py::array_t<cplx> n, const std::vector<double>& d,
                 const std::vector<double>& angles, const std::vector<double>& wavelengths,
                 const std::vector<char>* c, const char* coherent) {
  // Has to run while n still holds the array, since n is moved away further down. W is the number
  // of wavelengths and L the number of layers.
  const auto [W, L] = check_dimensions(n, d.size(), wavelengths.size(), c);
  // Converted before the layer count is tested, so a call with both a bad angle and a single layer
  // reports the angle.
  std::vector<double> theta = engine::to_radians(angles);
  // A null `coherent` skips the tests in this block, including the two-layer minimum; callers pass
  // null when the stack goes to the incoherent chain.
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
  Prepared p{rows_readable(std::move(n)), {}};
  // Read from p.n, not from n, which is moved-from by now: the array that rows_readable returned
  // is the one whose rows are used and kept.
  p.g.rows = index_rows(p.n);
  p.g.W = W;
  p.g.L = L;
  // Taken before theta is moved on the next line; afterwards its size would no longer be the
  // number of angles.
  p.g.A = static_cast<std::int64_t>(theta.size());
  p.g.theta = std::move(theta);
  p.g.d = d.data();
  p.g.wavelengths = wavelengths.data();
  // Every kernel of this module chooses propagating waves by their power
  // flow (LaneSolver::Grid::flow_branch).
  p.g.flow_branch = true;
  return p;
}

// The flags when a film (not an outer medium) is flagged incoherent, else
// null: the stack is then solved coherently.
const char* mixed(const std::optional<std::vector<char>>& c) {
  // No flag list at all means a coherent stack.
  if (!c) {
    return nullptr;
  }
  // Visits layers 1 to size - 2: for four flags, k = 1 and 2. Writing k + 1 < size() rather than k
  // < size() - 1 keeps an empty list from wrapping around to a huge unsigned bound. Flags (i, c,
  // i) therefore give null, (c, i, c) the pointer.
  for (std::size_t k = 1; k + 1 < c->size(); ++k) {
    if ((*c)[k] == 'i') {
      // Points to the flag of layer 0, not to the film just found, so the sweep can index it by
      // layer number.
      return c->data();
    }
  }
  return nullptr;
}

}  // namespace

// Each sweep below runs with the interpreter released. Safe: it reads and
// writes only raw buffers of arrays and vectors this frame keeps alive.

py::dict amplitudes(py::array_t<cplx> n, const std::vector<double>& d,
                    const std::vector<double>& angles, const std::vector<double>& wavelengths,
                    const py::object& quantities, const py::object& out) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "amplitudes");
  constexpr std::array<const char*, 4> kAmp = {"r_s", "r_p", "t_s", "t_p"};
  Request req(quantities, out, {kAmp.begin(), kAmp.end()});
  const auto ptr = req.take<cplx>(kAmp, {p.g.W, p.g.A});
  req.apart(p.n, "n");
  {
    py::gil_scoped_release release;
    inside::amplitudes(p.g, ptr);
  }
  return req.result();
}

py::dict ellipsometry(py::array_t<cplx> n, const std::vector<double>& d,
                      const std::vector<double>& angles, const std::vector<double>& wavelengths) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "ellipsometry");
  // A std::array holds one element type, so the real and the complex results are set up as two
  // groups and joined in one dictionary at the end.
  std::array<py::array_t<double>, 2> angles_out;
  std::array<py::array_t<cplx>, 2> complex_out;
  const auto ang = data_of(angles_out, {p.g.W, p.g.A});
  const auto cpx = data_of(complex_out, {p.g.W, p.g.A});
  {
    py::gil_scoped_release release;
    inside::ellipsometry(p.g, ang[0], ang[1], cpx[0], cpx[1]);
  }
  py::dict out = to_dict(std::array<const char*, 2>{"psi", "delta"}, angles_out);
  put(out, std::array<const char*, 2>{"rho", "eps"}, complex_out);
  return out;
}

py::dict absorption(py::array_t<cplx> n, const std::vector<double>& d,
                    const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                    const std::vector<double>& wavelengths, const py::object& quantities,
                    const py::object& out) {
  // Without flags the stack is coherent; with them the incoherent chain
  // raises what it refuses.
  const Prepared p =
      prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr, c ? nullptr : "absorption");
  constexpr std::array<const char*, 3> kLayers = {"A_s", "A_p", "A_avg"};
  Request req(quantities, out,
              {"A_s", "A_p", "A_avg", "R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"});
  const auto A3 = req.take<double>(kLayers, {p.g.W, p.g.A, p.g.L});
  const auto rt = req.take<double>(kRT, {p.g.W, p.g.A});
  req.apart(p.n, "n");
  const char* const flags = c ? (c->empty() ? "" : c->data()) : nullptr;
  {
    py::gil_scoped_release release;
    inside::absorption(p.g, flags, A3, rt);
  }
  return req.result();
}

py::dict gradient(py::array_t<cplx> n, const std::vector<double>& d,
                  const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                  const std::vector<double>& wavelengths) {
  // Found before prepare, whose coherent checks depend on it: with an incoherent film they are
  // skipped, otherwise at least two layers are required.
  const char* const flags = mixed(c);
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr,
                             flags != nullptr ? nullptr : "gradient");
  std::array<py::array_t<double>, 4> dpow;
  std::array<py::array_t<cplx>, 4> damp;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto dP = data_of(dpow, {p.g.W, p.g.A, p.g.L});
  // Stays four null pointers for a mixed stack. The sweep then receives null in place of &dA, and
  // the amplitude keys are left out of the result instead of being returned unfilled.
  std::array<cplx*, 4> dA{};
  if (flags == nullptr) {
    dA = data_of(damp, {p.g.W, p.g.A, p.g.L});
  }
  const auto rt = data_of(rt_arrays, {p.g.W, p.g.A});
  {
    py::gil_scoped_release release;
    inside::gradient(p.g, flags, dP, flags == nullptr ? &dA : nullptr, rt);
  }
  py::dict out = to_dict(std::array<const char*, 4>{"dR_s", "dR_p", "dT_s", "dT_p"}, dpow);
  if (flags == nullptr) {
    put(out, std::array<const char*, 4>{"dr_s", "dr_p", "dt_s", "dt_p"}, damp);
  }
  put(out, kRT, rt_arrays);
  return out;
}

py::dict index_gradient(py::array_t<cplx> n, const std::vector<double>& d,
                        const std::optional<std::vector<char>>& c,
                        const std::vector<double>& angles, const std::vector<double>& wavelengths,
                        std::int64_t layer) {
  const char* const flags = mixed(c);
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr,
                             flags != nullptr ? nullptr : "index_gradient");
  // Tested after prepare, which supplies L, and while the index is still signed: -1 is refused
  // here, not counted from the end as Python would, and never reaches the cast to std::size_t,
  // where it would become huge. With three layers, 0 to 2 pass.
  if (layer < 0 || layer >= p.g.L) {
    throw py::index_error("layer " + std::to_string(layer) + " is out of range for a stack of " +
                          std::to_string(p.g.L) + " layers");
  }
  std::array<py::array_t<double>, 8> dpow;
  std::array<py::array_t<cplx>, 4> damp;
  std::array<py::array_t<double>, 6> rt_arrays;
  // One layer is chosen, so there is no layer axis as in gradient.
  const auto dP = data_of(dpow, {p.g.W, p.g.A});
  const auto rt = data_of(rt_arrays, {p.g.W, p.g.A});
  std::array<cplx*, 4> dA{};
  if (flags == nullptr) {
    dA = data_of(damp, {p.g.W, p.g.A});
  }
  {
    py::gil_scoped_release release;
    inside::index_gradient(p.g, flags, static_cast<std::size_t>(layer), dP,
                           flags == nullptr ? &dA : nullptr, rt);
  }
  // Powers are real, so their slopes along n and k are separate arrays: four names ending in _dn,
  // then four in _dk.
  py::dict out = to_dict(std::array<const char*, 8>{"dR_s_dn", "dR_p_dn", "dT_s_dn", "dT_p_dn",
                                                    "dR_s_dk", "dR_p_dk", "dT_s_dk", "dT_p_dk"},
                         dpow);
  if (flags == nullptr) {
    put(out, std::array<const char*, 4>{"dr_s_dn", "dr_p_dn", "dt_s_dn", "dt_p_dn"}, damp);
  }
  put(out, kRT, rt_arrays);
  return out;
}

py::dict needle(py::array_t<cplx> n, const std::vector<double>& d,
                const std::optional<std::vector<char>>& c, const std::vector<double>& angles,
                const std::vector<double>& wavelengths, const std::vector<cplx>& n_needle,
                const std::vector<double>& z) {
  const char* const flags = mixed(c);
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, c ? &*c : nullptr,
                             flags != nullptr ? nullptr : "needle");
  // The sweep gets n_needle as a bare pointer without a length, so a list shorter than W would be
  // read past its end.
  if (static_cast<std::int64_t>(n_needle.size()) != p.g.W) {
    throw std::invalid_argument("n_needle needs one index per wavelength: got " +
                                std::to_string(n_needle.size()) + " for " + std::to_string(p.g.W) +
                                " wavelengths.");
  }
  // Takes the caller's own flags, not `flags`, which is null when only outer media are marked.
  const inside::Depths depths = inside::needle_depths(d, c ? c->data() : nullptr, z);
  // The last axis has one slot per entry of z, repeated depths included.
  const auto Z = static_cast<std::int64_t>(z.size());
  std::array<py::array_t<double>, 4> dpow;
  std::array<py::array_t<double>, 6> rt_arrays;
  const auto dP = data_of(dpow, {p.g.W, p.g.A, Z});
  const auto rt = data_of(rt_arrays, {p.g.W, p.g.A});
  {
    py::gil_scoped_release release;
    inside::needle(p.g, flags, n_needle.data(), depths, dP, rt);
  }
  py::dict out = to_dict(std::array<const char*, 4>{"dR_s", "dR_p", "dT_s", "dT_p"}, dpow);
  put(out, kRT, rt_arrays);
  return out;
}

py::dict vjp(py::array_t<cplx> n, const std::vector<double>& d, const std::vector<double>& angles,
             const std::vector<double>& wavelengths, const py::array_t<double>& w_R_s,
             const py::array_t<double>& w_R_p, const py::array_t<double>& w_T_s,
             const py::array_t<double>& w_T_p) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "vjp");
  const std::array<const py::array_t<double>*, 4> weights = {&w_R_s, &w_R_p, &w_T_s, &w_T_p};
  for (const py::array_t<double>* w : weights) {
    // The sweep gets only a data pointer, so the weights must be contiguous with angles running
    // fastest: for A = 5, entry (2, 3) lies at 2 * 5 + 3 = 13. A strided slice or a transposed
    // grid is refused.
    const bool c_order = (w->flags() & py::array::c_style) != 0;
    // ndim is tested first, since asking for shape(1) of a one-dimensional array would itself
    // throw a less helpful error.
    if (w->ndim() != 2 || w->shape(0) != p.g.W || w->shape(1) != p.g.A || !c_order) {
      throw std::invalid_argument("vjp: each weight must be a C-ordered float64 array of shape (" +
                                  std::to_string(p.g.W) + ", " + std::to_string(p.g.A) +
                                  "), one value per wavelength and angle.");
    }
  }
  double value = 0.0;
  // The thicknesses are shared by the whole grid, so dd has one entry per layer; the index matrix
  // has a row per wavelength, so dn is W x L. Neither keeps an angle axis.
  py::array_t<double> dd = new_array<double>({p.g.L});
  py::array_t<cplx> dn = new_array<cplx>({p.g.W, p.g.L});
  double* const ddp = dd.mutable_data();
  cplx* const dnp = dn.mutable_data();
  // Same order as `weights` above: R_s, R_p, T_s, T_p.
  const std::array<const double*, 4> wp = {w_R_s.data(), w_R_p.data(), w_T_s.data(), w_T_p.data()};
  {
    py::gil_scoped_release release;
    inside::vjp(p.g, wp, &value, ddp, dnp);
  }
  py::dict out;
  out["value"] = value;
  out["dd"] = std::move(dd);
  out["dn"] = std::move(dn);
  return out;
}

py::dict field(py::array_t<cplx> n, const std::vector<double>& d, const std::vector<double>& angles,
               const std::vector<double>& wavelengths, const std::vector<double>& z,
               const py::object& quantities, const py::object& out) {
  const Prepared p = prepare(std::move(n), d, angles, wavelengths, nullptr, "field");
  const inside::Depths depths = inside::field_depths(d, z);
  const auto Z = static_cast<std::int64_t>(z.size());
  constexpr std::array<const char*, 4> kField = {"E2_s", "E2_p", "absorbed_s", "absorbed_p"};
  Request req(quantities, out, {kField.begin(), kField.end()});
  const auto ptr = req.take<double>(kField, {p.g.W, p.g.A, Z});
  req.apart(p.n, "n");
  {
    py::gil_scoped_release release;
    inside::field(p.g, depths, ptr);
  }
  return req.result();
}

}  // namespace filmstack::bindings
