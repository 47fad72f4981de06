#include "arrays.hpp"

#include <limits>
#include <new>
#include <stdexcept>

namespace filmstack::bindings {

namespace py = pybind11;

py::array_t<cplx> rows_readable(py::array_t<cplx> n) {
  const auto W = n.shape(0);
  const auto L = n.shape(1);
  const auto addr = reinterpret_cast<std::uintptr_t>(n.data());
  const bool adjacent = L <= 1 || n.strides(1) == static_cast<py::ssize_t>(sizeof(cplx));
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
  return py::array_t<T>(dims);
}

template py::array_t<double> new_array<double>(const std::vector<std::int64_t>&);
template py::array_t<cplx> new_array<cplx>(const std::vector<std::int64_t>&);
template py::array_t<std::uint8_t> new_array<std::uint8_t>(const std::vector<std::int64_t>&);

}  // namespace filmstack::bindings
