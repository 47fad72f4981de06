// Simulated deposition of one film in many coater runs at once, on the grid
// engine: each run is a point (its chip, its errors, its noise), and its
// film is deposited under the monitor's termination rule
// (src/optics/monitor.hpp). Runs do not depend on one another, so the
// results are the same for any thread count.
#pragma once

#include <complex>
#include <cstdint>

#include "../optics/monitor.hpp"

namespace filmstack::monitoring {

using cplx = std::complex<double>;

// The runs' own values as C-ordered buffers the caller keeps alive.
struct Runs {
  std::int64_t R = 0;
  const cplx* M = nullptr;              // (R, P, 2, 2): the chip below the film
  const double* kq = nullptr;           // (R): the film's k0 q, 1/nm (real: lossless)
  const double* eta = nullptr;          // (R, P): the film's admittances (real)
  const double* rate_error = nullptr;   // (R)
  const double* shutter_nm = nullptr;   // (R)
  const double* ratio = nullptr;        // (R)
  const std::uint64_t* keys = nullptr;  // (R, 3): rate, photometer, gain noise
};

// Checks the rule (std::invalid_argument naming the setting), then deposits
// the film in every run: final_nm, grown_nm (R) and terminated (R, 1 or 0).
// threads > 0 sizes the team (0: OpenMP's setting).
void deposit(const monitor::Chip& chip, const monitor::FilmRule& rule, const Runs& runs,
             double* final_nm, double* grown_nm, std::uint8_t* terminated, int threads);

}  // namespace filmstack::monitoring
