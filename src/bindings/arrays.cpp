#include "arrays.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "result_memory.hpp"

namespace filmstack::bindings {

namespace py = pybind11;

py::array_t<cplx> rows_readable(py::array_t<cplx> n) {
  const auto W = n.shape(0);
  const auto L = n.shape(1);
  const auto addr = reinterpret_cast<std::uintptr_t>(n.data());
  // The column step is irrelevant with a single column, as no second element is reached from the
  // first.
  const bool adjacent = L <= 1 || n.strides(1) == static_cast<py::ssize_t>(sizeof(cplx));
  // An aligned first row and a row step that is a multiple of the alignment keep each later row
  // aligned; with one row the step is not used.
  const bool aligned = addr % alignof(cplx) == 0 &&
                       (W <= 1 || n.strides(0) % static_cast<py::ssize_t>(alignof(cplx)) == 0);
  if (adjacent && aligned) {
    return n;
  }
  return py::array_t<cplx>(n.attr("copy")("C"));
}

std::int64_t rows_of(const py::array_t<cplx>& n) { return n.unchecked<2>().shape(0); }

std::pair<std::int64_t, std::int64_t> check_dimensions(const py::array_t<cplx>& n,
                                                       std::size_t thicknesses,
                                                       std::size_t wavelengths,
                                                       const std::vector<char>* flags) {
  // Goes first because rows_of throws unless n is two-dimensional, which makes the shape(1) below
  // valid.
  const std::int64_t W = rows_of(n);
  const std::int64_t L = n.shape(1);
  const bool fits =
      W == static_cast<std::int64_t>(wavelengths) && L == static_cast<std::int64_t>(thicknesses);
  if (flags == nullptr && !fits) {
    throw std::runtime_error("Dimension mismatch: n_matrix must match wavelengths and d-vector.");
  }
  if (flags != nullptr && !(fits && L == static_cast<std::int64_t>(flags->size()))) {
    throw std::runtime_error("Dimension mismatch in incoherent setup.");
  }
  return {W, L};
}

namespace {

// A block of result memory and its size, as a result array's capsule holds
// them.
struct Owned {
  void* block;
  std::size_t bytes;
};

void give_back(Owned* o) noexcept {
  if (o->block != nullptr) {
    memory::release(o->block, o->bytes);
  }
  delete o;
}

}  // namespace

template <class T>
py::array_t<T> new_array(const std::vector<std::int64_t>& shape) {
  // Byte count, checked before each product: refused as soon as it would
  // pass the largest allocation the address space allows.
  constexpr auto kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t bytes = sizeof(T);
  for (const std::int64_t extent : shape) {
    const auto e = static_cast<std::uint64_t>(extent);
    if (e != 0 && bytes > kMaxBytes / e) {
      throw std::bad_alloc();
    }
    bytes *= e;
  }
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  if (bytes < memory::kBlockMin) {
    return py::array_t<T>(dims);
  }
  // A large result lives in a block of result memory, which NumPy's array
  // owns through a capsule: freeing the array hands the block back.
  std::unique_ptr<Owned, void (*)(Owned*)> owned(new Owned{nullptr, bytes}, give_back);
  owned->block = memory::acquire(bytes);
  py::capsule base(owned.get(), [](void* p) noexcept { give_back(static_cast<Owned*>(p)); });
  T* const data = static_cast<T*>(owned.release()->block);
  return py::array_t<T>(dims, data, base);
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    s += (s.empty() ? "" : ", ") + n;
  }
  return s;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    s += (k > 0 ? ", " : "") + std::to_string(shape[k]);
  }
  return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

Request::Request(const py::object& quantities, const py::object& out,
                 const std::vector<std::string>& names) {
  const auto known = [&](const std::string& q, const char* where) {
    if (std::find(names.begin(), names.end(), q) == names.end()) {
      throw std::invalid_argument(std::string(where) + ": unknown output '" + q +
                                  "' (outputs: " + joined(names) + ").");
    }
  };
  if (quantities.is_none()) {
    wanted_ = names;
  } else {
    if (py::isinstance<py::str>(quantities)) {
      throw std::invalid_argument("quantities must be a sequence of output names, not one string.");
    }
    for (const py::handle q : quantities) {
      if (!py::isinstance<py::str>(q)) {
        throw std::invalid_argument("quantities must hold output names (str).");
      }
      const auto name = q.cast<std::string>();
      known(name, "quantities");
      if (!wants(name)) {
        wanted_.push_back(name);
      }
    }
  }
  if (!out.is_none()) {
    if (!py::isinstance<py::dict>(out)) {
      throw std::invalid_argument("out must be a dict of output name to array.");
    }
    out_ = out.cast<py::dict>();
    for (const auto& [k, v] : out_) {
      if (!py::isinstance<py::str>(k)) {
        throw std::invalid_argument("out's keys must be output names (str).");
      }
      const auto name = k.cast<std::string>();
      known(name, "out");
      if (!wants(name)) {
        std::string message = "out['";
        message += name;
        message += "'] is given but '";
        message += name;
        message += "' is not among the quantities asked for.";
        throw std::invalid_argument(message);
      }
    }
  }
}

bool Request::wants(const std::string& key) const {
  return std::find(wanted_.begin(), wanted_.end(), key) != wanted_.end();
}

template <class T>
T* Request::given(const std::string& key, const std::vector<std::int64_t>& shape) {
  const py::object o = out_[key.c_str()];
  const std::string what = "out['" + key + "'] must be a writeable, aligned, C-ordered " +
                           std::string(py::str(py::dtype::of<T>())) + " array of shape " +
                           shape_text(shape);
  if (!py::isinstance<py::array>(o)) {
    throw std::invalid_argument(what + ": got " +
                                std::string(py::str(py::type::of(o).attr("__name__"))) + ".");
  }
  auto a = o.cast<py::array>();
  bool fits =
      a.dtype().equal(py::dtype::of<T>()) && a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t k = 0; fits && k < shape.size(); ++k) {
    fits = a.shape(static_cast<py::ssize_t>(k)) == shape[k];
  }
  constexpr int kWritable = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                            py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                            py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  if (!fits || (a.flags() & kWritable) != kWritable) {
    std::vector<std::int64_t> got(a.shape(), a.shape() + a.ndim());
    const auto has = [&](int flag) { return (a.flags() & flag) != 0; };
    const std::string how =
        std::string(has(py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ? "" : ", not C-ordered") +
        (has(py::detail::npy_api::NPY_ARRAY_ALIGNED_) ? "" : ", misaligned") +
        (has(py::detail::npy_api::NPY_ARRAY_WRITEABLE_) ? "" : ", read-only");
    throw std::invalid_argument(what + ": got " + std::string(py::str(a.dtype())) + " " +
                                shape_text(got) + how + ".");
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(a.data());
  const auto end = begin + static_cast<std::uintptr_t>(a.nbytes());
  for (const auto& [b, e] : spans_) {
    if (begin < e && b < end) {
      throw std::invalid_argument("out['" + key + "'] shares memory with another output.");
    }
  }
  spans_.emplace_back(begin, end);
  return static_cast<T*>(a.mutable_data());
}

void Request::apart(const py::array& input, const char* name) const {
  const auto begin = reinterpret_cast<std::uintptr_t>(input.data());
  const auto end = begin + static_cast<std::uintptr_t>(input.nbytes());
  for (const auto& [b, e] : spans_) {
    if (begin < e && b < end) {
      throw std::invalid_argument(std::string("an array in out shares memory with ") + name + ".");
    }
  }
}

template double* Request::given<double>(const std::string&, const std::vector<std::int64_t>&);
template cplx* Request::given<cplx>(const std::string&, const std::vector<std::int64_t>&);

template py::array_t<double> new_array<double>(const std::vector<std::int64_t>&);
template py::array_t<cplx> new_array<cplx>(const std::vector<std::int64_t>&);
template py::array_t<std::uint8_t> new_array<std::uint8_t>(const std::vector<std::int64_t>&);

}  // namespace filmstack::bindings
