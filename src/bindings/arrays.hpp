// NumPy arrays to and from the sweeps' raw buffers: the one place that reads
// Python arrays and creates the result arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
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

// What a caller asks of a sweep's outputs: the names to compute (every
// output where `quantities` is None) and, in `out` (None or a dict), arrays
// to write some of them into in place of new ones. The sweep then writes
// only what was asked for: an output nobody wants costs no memory.
class Request {
 public:
  // `names`: every output of the sweep. Refuses (std::invalid_argument) an
  // unknown name in `quantities` or `out`, and an array in `out` for an
  // output not asked for.
  Request(const pybind11::object& quantities, const pybind11::object& out,
          const std::vector<std::string>& names);

  // The buffers of the outputs `keys`, each of `shape`: the caller's array
  // (which must be a writeable, aligned, C-ordered array of exactly that
  // dtype and shape, sharing no memory with another output or an input
  // given to apart()) or a new one where the output is wanted, null where
  // it is not.
  template <class T, std::size_t K>
  std::array<T*, K> take(const std::array<const char*, K>& keys,
                         const std::vector<std::int64_t>& shape);

  // Refuses (std::invalid_argument) outputs written into memory an input
  // of the sweep reads.
  void apart(const pybind11::array& input, const char* name) const;

  // The wanted outputs under their keys.
  pybind11::dict result() const { return result_; }

  bool wants(const std::string& key) const;

 private:
  template <class T>
  T* given(const std::string& key, const std::vector<std::int64_t>& shape);

  std::vector<std::string> wanted_;
  pybind11::dict out_;
  pybind11::dict result_;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans_;  // [begin, end) of given arrays
};

template <class T, std::size_t K>
std::array<T*, K> Request::take(const std::array<const char*, K>& keys,
                                const std::vector<std::int64_t>& shape) {
  std::array<T*, K> ptr{};
  for (std::size_t k = 0; k < K; ++k) {
    const std::string key = keys[k];
    if (!wants(key)) {
      continue;
    }
    if (out_.contains(key)) {
      ptr[k] = given<T>(key, shape);
      result_[keys[k]] = out_[keys[k]];
    } else {
      pybind11::array_t<T> a = new_array<T>(shape);
      ptr[k] = a.mutable_data();
      result_[keys[k]] = std::move(a);
    }
  }
  return ptr;
}

// The names of the six R/T arrays, in the sweeps' order.
inline constexpr std::array<const char*, 6> kRT = {"R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"};

}  // namespace filmstack::bindings
