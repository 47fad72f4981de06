// Simulated deposition of one film in many coater runs at once, on the grid
// engine: each run is a point (its chip, its errors, its noise), and its
// film is deposited under the monitor's termination rule
// (src/optics/monitor.hpp). Runs do not depend on one another, so the
// results are the same for any thread count.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "../optics/monitor.hpp"

namespace filmstack::monitoring {

using cplx = std::complex<double>;

// The runs' own values as C-ordered buffers the caller keeps alive, at W
// monitoring wavelengths (1 but for a spectrum) in P polarisations.
struct Runs {
  std::int64_t R = 0;
  const cplx* M = nullptr;              // (R, W, P, 2, 2): the chip below the film
  const double* kq = nullptr;           // (R, W): the film's k0 q, 1/nm (real: lossless)
  const double* eta = nullptr;          // (R, W, P): the film's admittances (real)
  const double* rate_error = nullptr;   // (R)
  const double* shutter_nm = nullptr;   // (R)
  const double* ratio = nullptr;        // (R)
  const std::uint64_t* keys = nullptr;  // (R, 1 + 2 W): rate; photometer, gain per wavelength
  const double* target = nullptr;       // broadband: (W), or (R, W) with target_runs
  bool target_runs = false;
};

// Checks the rule (std::invalid_argument naming the setting), then deposits
// the film in every run: final_nm, grown_nm (R) and terminated (R, 1 or 0).
// chips: one per monitoring wavelength. threads > 0 sizes the team (0: the
// engine's team size).
void deposit(const std::vector<monitor::Chip>& chips, const monitor::FilmRule& rule,
             const Runs& runs, double* final_nm, double* grown_nm, std::uint8_t* terminated,
             int threads);

}  // namespace filmstack::monitoring
