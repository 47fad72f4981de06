// Conversion of a float sequence argument (d, angles, wavelengths, z) to
// std::vector<double>: pybind11's sequence conversion, with a fast path for
// the commonest argument, a one-dimensional float64 NumPy array, whose
// elements are copied as they are instead of being read one Python object at
// a time (about 30 ns each: as much as a whole grid point of a thin stack).
// The values, the errors and the signature text are those of the sequence
// conversion.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace pybind11::detail {

template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
  bool load(handle src, bool convert) {
    if (isinstance<array>(src)) {
      const auto a = reinterpret_borrow<array>(src);
      if (a.ndim() == 1 && a.dtype().equal(dtype::of<double>())) {
        const auto n = static_cast<std::size_t>(a.shape(0));
        const auto* base = static_cast<const char*>(a.data());
        const ssize_t step = a.strides(0);
        value.resize(n);
        // An array's data need not be aligned (one unpickled from a byte
        // stream, as Dask delivers them, say): each element is copied by
        // bytes, which is a plain load wherever the address allows one.
        for (std::size_t k = 0; k < n; ++k) {
          std::memcpy(&value[k], base + (static_cast<ssize_t>(k) * step), sizeof(double));
        }
        return true;
      }
    }
    return list_caster<std::vector<double>, double>::load(src, convert);
  }
};

}  // namespace pybind11::detail
