// NumPy arrays to and from the sweeps' raw buffers: the one place that reads
// Python arrays and creates the result arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../sweep/engine.hpp"

namespace filmstack::bindings {

using cplx = std::complex<double>;

// The solvers read a row as L adjacent, aligned complex values. Rows with a
// column step, transposed or Fortran-ordered arrays, and misaligned buffers
// are computed on a C-ordered copy; a view that only skips rows is read in
// place.
pybind11::array_t<cplx> rows_readable(pybind11::array_t<cplx> n);

// Number of rows of a two-dimensional index matrix. Raises pybind11's
// "array has incorrect number of dimensions: N; expected 2" otherwise.
std::int64_t rows_of(const pybind11::array_t<cplx>& n);

// The index matrix's rows against the wavelengths and its columns against the
// thicknesses (and the flags, where given): std::runtime_error naming the
// coherent or the incoherent setup otherwise. Returns (rows, columns).
std::pair<std::int64_t, std::int64_t> check_dimensions(const pybind11::array_t<cplx>& n,
                                                       std::size_t thicknesses,
                                                       std::size_t wavelengths,
                                                       const std::vector<char>* flags);

// A new float64 or complex128 array of the given shape, refused with
// std::bad_alloc (MemoryError) before any work when its byte size does not
// fit in memory's address range.
template <class T>
pybind11::array_t<T> new_array(const std::vector<std::int64_t>& shape);

// The grid engine's view of a row-readable index matrix.
inline engine::IndexRows index_rows(const pybind11::array_t<cplx>& n) {
  return {reinterpret_cast<const char*>(n.data()), static_cast<std::ptrdiff_t>(n.strides(0))};
}

// K new arrays of one shape, and their buffers.
template <class T, std::size_t K>
std::array<T*, K> data_of(std::array<pybind11::array_t<T>, K>& arrays,
                          const std::vector<std::int64_t>& shape) {
  std::array<T*, K> ptr{};
  for (std::size_t k = 0; k < K; ++k) {
    arrays[k] = new_array<T>(shape);
    ptr[k] = arrays[k].mutable_data();
  }
  return ptr;
}

// The arrays under their keys, added to `out`.
template <class T, std::size_t K>
void put(pybind11::dict& out, const std::array<const char*, K>& keys,
         std::array<pybind11::array_t<T>, K>& arrays) {
  for (std::size_t k = 0; k < K; ++k) {
    out[keys[k]] = std::move(arrays[k]);
  }
}

template <class T, std::size_t K>
pybind11::dict to_dict(const std::array<const char*, K>& keys,
                       std::array<pybind11::array_t<T>, K>& arrays) {
  pybind11::dict out;
  put(out, keys, arrays);
  return out;
}

// The names of the six R/T arrays, in the sweeps' order.
inline constexpr std::array<const char*, 6> kRT = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

}  // namespace filmstack::bindings
