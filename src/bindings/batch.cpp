// filmstack_tools._engine, many stacks in one call: the arrays checked and
// converted to the C-ordered buffers src/sweep/batch reads, the result arrays
// created, the batch run with the interpreter released.
#include "batch.hpp"

#include <stdexcept>

#include "../sweep/batch.hpp"
#include "arrays.hpp"

namespace filmstack::bindings {

namespace py = pybind11;

namespace {

// NumPy's conversion flags for an input the kernels read through raw
// pointers: C order, converted to the element type, and aligned.
constexpr int kReadable =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

std::string shape_of(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    out += (k > 0 ? ", " : "") + std::to_string(a.shape(k));
  }
  return out + (a.ndim() == 1 ? ",)" : ")");
}

// The checked batch and the arrays that keep its buffers alive.
struct Prepared {
  py::array_t<cplx> n;  // C-ordered (S, W, L) or (W, L)
  py::array_t<double> d;
  batch::Batch b;
};

Prepared prepare(const py::array& n_in, const py::array& d_in,
                 const std::optional<std::vector<std::string>>& c,
                 const std::vector<double>& angles, const std::vector<double>& wavelengths) {
  Prepared p;
  batch::Batch& b = p.b;
  if (n_in.ndim() != 2 && n_in.ndim() != 3) {
    throw std::invalid_argument("n must have shape (S, W, L) or (W, L): got " + shape_of(n_in) +
                                ".");
  }
  if (d_in.ndim() != 2) {
    throw std::invalid_argument("d must have shape (S, L): got " + shape_of(d_in) + ".");
  }
  b.shared = n_in.ndim() == 2;
  b.flow_branch = true;  // as every kernel of this module (LaneSolver::Grid::flow_branch)
  b.S = d_in.shape(0);
  b.L = d_in.shape(1);
  b.W = static_cast<std::int64_t>(wavelengths.size());
  const std::int64_t nS = b.shared ? b.S : n_in.shape(0);
  const std::int64_t nW = n_in.shape(b.shared ? 0 : 1);
  const std::int64_t nL = n_in.shape(b.shared ? 1 : 2);
  if (nS != b.S || nW != b.W || nL != b.L) {
    throw std::invalid_argument("n has shape " + shape_of(n_in) + " but d " + shape_of(d_in) +
                                " and " + std::to_string(b.W) + " wavelengths need (S, W, L) = (" +
                                std::to_string(b.S) + ", " + std::to_string(b.W) + ", " +
                                std::to_string(b.L) + ") or (W, L).");
  }
  // C-ordered, aligned float64 / complex128 views (a copy only where the
  // input is not one already: an array unpickled from a byte stream can sit
  // at any address, and the kernels read its elements as doubles).
  p.n = py::array_t<cplx, kReadable>::ensure(n_in);
  p.d = py::array_t<double, kReadable>::ensure(d_in);
  if (!p.n || !p.d) {
    throw std::invalid_argument("n must be complex and d real numbers.");
  }
  b.n = p.n.data();
  b.d = p.d.data();
  b.flags = c ? &*c : nullptr;
  batch::check(b);
  batch::set_angles(b, angles);
  b.wavelengths = wavelengths.data();
  return p;
}

}  // namespace

// Each batch below runs with the interpreter released. Safe: it reads and
// writes only raw buffers of arrays and vectors this frame keeps alive.

py::dict batch_rt(const py::array& n, const py::array& d,
                  const std::optional<std::vector<std::string>>& c,
                  const std::vector<double>& angles, const std::vector<double>& wavelengths,
                  const py::object& quantities, const py::object& out) {
  const Prepared p = prepare(n, d, c, angles, wavelengths);
  const batch::Batch& b = p.b;
  Request req(quantities, out, {kRT.begin(), kRT.end()});
  const auto ptr = req.take<double>(kRT, {b.S, b.W, b.A});
  req.apart(p.n, "n");
  req.apart(p.d, "d");
  {
    py::gil_scoped_release release;
    batch::rt(b, ptr);
  }
  return req.result();
}

py::dict batch_amplitudes(const py::array& n, const py::array& d, const std::vector<double>& angles,
                          const std::vector<double>& wavelengths, const py::object& quantities,
                          const py::object& out) {
  const Prepared p = prepare(n, d, std::nullopt, angles, wavelengths);
  const batch::Batch& b = p.b;
  constexpr std::array<const char*, 4> kAmp = {"r_s", "r_p", "t_s", "t_p"};
  Request req(quantities, out, {kAmp.begin(), kAmp.end()});
  const auto ptr = req.take<cplx>(kAmp, {b.S, b.W, b.A});
  req.apart(p.n, "n");
  req.apart(p.d, "d");
  {
    py::gil_scoped_release release;
    batch::amplitudes(b, ptr);
  }
  return req.result();
}

py::dict batch_ellipsometry(const py::array& n, const py::array& d,
                            const std::vector<double>& angles,
                            const std::vector<double>& wavelengths) {
  const Prepared p = prepare(n, d, std::nullopt, angles, wavelengths);
  const batch::Batch& b = p.b;
  std::array<py::array_t<double>, 2> angle_arrays;
  std::array<py::array_t<cplx>, 2> complex_arrays;
  const auto ang = data_of(angle_arrays, {b.S, b.W, b.A});
  const auto cpx = data_of(complex_arrays, {b.S, b.W, b.A});
  {
    py::gil_scoped_release release;
    batch::ellipsometry(b, ang[0], ang[1], cpx[0], cpx[1]);
  }
  py::dict res = to_dict(std::array<const char*, 2>{"psi", "delta"}, angle_arrays);
  put(res, std::array<const char*, 2>{"rho", "eps"}, complex_arrays);
  return res;
}

py::dict batch_absorption(const py::array& n, const py::array& d,
                          const std::optional<std::vector<std::string>>& c,
                          const std::vector<double>& angles, const std::vector<double>& wavelengths,
                          const py::object& quantities, const py::object& out) {
  const Prepared p = prepare(n, d, c, angles, wavelengths);
  const batch::Batch& b = p.b;
  Request req(quantities, out,
              {"A_s", "A_p", "A_avg", "R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"});
  const auto A =
      req.take<double>(std::array<const char*, 3>{"A_s", "A_p", "A_avg"}, {b.S, b.W, b.A, b.L});
  const auto rt = req.take<double>(kRT, {b.S, b.W, b.A});
  req.apart(p.n, "n");
  req.apart(p.d, "d");
  {
    py::gil_scoped_release release;
    batch::absorption(b, A, rt);
  }
  return req.result();
}

py::dict batch_vjp(const py::array& n, const py::array& d,
                   const std::optional<std::vector<std::string>>& c,
                   const std::vector<double>& angles, const std::vector<double>& wavelengths,
                   const py::array& w_R_s, const py::array& w_R_p, const py::array& w_T_s,
                   const py::array& w_T_p) {
  const Prepared p = prepare(n, d, c, angles, wavelengths);
  const batch::Batch& b = p.b;
  const std::array<const py::array*, 4> given = {&w_R_s, &w_R_p, &w_T_s, &w_T_p};
  const std::array<const char*, 4> names = {"w_R_s", "w_R_p", "w_T_s", "w_T_p"};
  std::array<py::array_t<double>, 4> weights;
  for (std::size_t k = 0; k < 4; ++k) {
    const py::array& w = *given[k];
    if (w.ndim() != 3 || w.shape(0) != b.S || w.shape(1) != b.W || w.shape(2) != b.A) {
      throw std::invalid_argument(std::string(names[k]) + " must have shape (S, W, A) = (" +
                                  std::to_string(b.S) + ", " + std::to_string(b.W) + ", " +
                                  std::to_string(b.A) + "): got " + shape_of(w) + ".");
    }
    weights[k] = py::array_t<double, kReadable>::ensure(w);
  }
  py::array_t<double> value = new_array<double>({b.S});
  py::array_t<double> dd = new_array<double>({b.S, b.L});
  py::array_t<cplx> dn = new_array<cplx>({b.S, b.W, b.L});
  double* const vp = value.mutable_data();
  double* const ddp = dd.mutable_data();
  cplx* const dnp = dn.mutable_data();
  const std::array<const double*, 4> wp = {weights[0].data(), weights[1].data(), weights[2].data(),
                                           weights[3].data()};
  {
    py::gil_scoped_release release;
    batch::vjp(b, wp, vp, ddp, dnp);
  }
  py::dict out;
  out["value"] = std::move(value);
  out["dd"] = std::move(dd);
  out["dn"] = std::move(dn);
  return out;
}

}  // namespace filmstack::bindings
