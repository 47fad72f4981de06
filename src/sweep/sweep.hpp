// The two spectral sweeps: validate the inputs, create the six output
// arrays, and evaluate a solver over the wavelength-by-angle grid on an
// OpenMP thread team with the interpreter's thread state released.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <vector>

namespace filmstack {

// Stateless: any number of threads may call the methods at once, on one
// instance or several.
class TMMCore {
 public:
  // n: index matrix, row i = wavelength i, column k = layer k (n' + i kappa).
  // d: thicknesses; angles: degrees in layer 0; wavelengths: vacuum, same
  // length unit as d. Returns {R_avg, T_avg, R_s, R_p, T_s, T_p}, each a new
  // float64 array of shape (len(wavelengths), len(angles)).
  pybind11::dict calc_coherent(pybind11::array_t<std::complex<double>> n,
                               const std::vector<double>& d, const std::vector<double>& angles,
                               const std::vector<double>& wavelengths) const;

  // As calc_coherent, with one coherence flag per layer in c ('i' marks an
  // incoherent layer).
  pybind11::dict calc_incoherent(pybind11::array_t<std::complex<double>> n,
                                 const std::vector<double>& d, const std::vector<char>& c,
                                 const std::vector<double>& angles,
                                 const std::vector<double>& wavelengths) const;
};

}  // namespace filmstack
