// An optical monitor in a coater: the signal of a chip while a lossless film
// grows on it, the photometer's seeded noise, the instrument's sliding
// quadratic fits, and the rule that closes the shutter (level or turning
// point), for one run of one film. Pure numerics on plain values.
//
// Conventions: indices N = n + i kappa (kappa > 0 absorbs), fields
// proportional to exp(i (q k0 z - omega t)), k0 = 2 pi / lambda; tilted
// admittances in units of the vacuum's, eta = q (s) and N^2 / q (p). A film
// of thickness t has the characteristic matrix
//   [[cos delta, -i sin delta / eta], [-i eta sin delta, cos delta]],
// delta = k0 q t; films on a substrate give [B, C] = M [1, eta_sub], and
//   r = (eta_0 B - C) / (eta_0 B + C),  T = 4 Re eta_0 Re eta_sub / |eta_0 B + C|^2.
// Only powers are formed, so the sign convention of r_p does not enter.
//
// Lengths in nm. Time is counted in nominal nm: tau = the thickness the film
// would have at its nominal rate, sampled every dt; tau / rate is seconds.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace filmstack::monitor {

using cplx = std::complex<double>;

// Seeded Gaussian draws addressed by (key, sample): SplitMix64 of the key
// plus twice the sample index (and that plus one) gives two 53-bit uniforms
// u1 in (0, 1] and u2 in [0, 1); the draw is sqrt(-2 ln u1) cos(2 pi u2).
// The key is the hash of (seed, run, film, stream) the caller forms.
std::uint64_t splitmix(std::uint64_t x);
double gaussian(std::uint64_t key, std::int64_t sample);

// The monitored chip at one wavelength, in one polarisation or in s and p
// (their mean is read): the ambient's and the substrate's admittances and,
// when the back face of a plate of substrate counts, its reflectance R_b,
// transmittance T_b and the substrate's single-pass internal transmittance
// tau (added in power).
struct Chip {
  int pols = 1;  // 1 or 2
  bool transmittance = true;
  bool back = false;
  std::array<cplx, 2> eta0{}, eta_sub{};
  std::array<double, 2> R_b{}, T_b{}, tau{};
};

// The growth signal of one run: the chip below the film (its characteristic
// matrix M per polarisation, row major) and the growing film's k0 q (1/nm)
// and eta, both real (a lossless film of a propagating wave). Each power is
// then |a e^(i delta) + b e^(-i delta)|^2 = k0 + k1 cos 2 delta + k2 sin 2 delta,
// with coefficients formed once, so a sample costs one sine and cosine.
class Growth {
 public:
  Growth(const Chip& chip, const cplx* M, double kq, const double* eta);
  // R or T (as the chip says) with the film t nm thick, averaged over the
  // polarisations.
  double signal(double t) const;
  // The same from the cosine and sine of the phase 2 delta = 2 k0 q t.
  double signal(double c, double s) const;
  double phase(double t) const { return 2.0 * kq_ * t; }

 private:
  struct Power {
    double c0 = 0, c1 = 0, c2 = 0;
    double at(double c, double s) const { return c0 + c1 * c + c2 * s; }
  };
  const Chip& chip_;
  double kq_;
  std::array<Power, 2> den_{}, num_{}, back_num_{}, back_den_{};
  std::array<double, 2> tf_{};
};

// Least-squares quadratics a + b u + c u^2 through the last w samples
// (spacing dt, u = 0 at the newest), kept up to date sample by sample: the
// window's sums of y, m y and m^2 y (m the offset from the newest sample,
// -(w-1)..0) and of y^2 follow exact recurrences, summed afresh once per
// window, so a sample costs the same whatever the window and no digits
// cancel against a running origin.
class SlidingQuadratic {
 public:
  SlidingQuadratic(std::int64_t w, double dt);
  void push(double y);
  bool full() const { return count_ >= w_; }
  // a, b, c; then the standard error of c from the scatter about that fit.
  std::array<double, 3> coefficients() const;
  double curvature_error(const std::array<double, 3>& coef) const;

 private:
  std::int64_t w_, count_ = 0;
  double dt_;
  std::array<double, 9> inv_{};  // (V^T V)^-1, row major
  double s0_ = 0, s1_ = 0, s2_ = 0, sq_ = 0;
  std::vector<double> ring_;  // the window's samples, the oldest next to be replaced
};

// Level, turning point, or a spectrum's match (broadband: the rule watches
// the mean square difference between the measured spectrum and the one
// predicted at the film's end, and closes at its minimum as at a turning
// point).
enum class Rule : std::uint8_t { kLevel = 0, kTurningPoint = 1, kSpectrum = 2 };

// What one film's termination rule knows, the same for every run.
struct FilmRule {
  Rule rule = Rule::kTurningPoint;
  double dt = 0.1;
  double rate = 0.5;         // nominal nm/s
  double limit_nm = 0;       // the operator stops the film here (limit times its nominal time)
  std::int64_t samples = 0;  // the samples up to limit_nm, the last the rule may close at
  std::int64_t window = 3;
  std::int64_t first = 0;  // the first sample the rule may close at
  std::int64_t look = 0;   // the first sample the fits read (first - window + 1, or 0)
  double significance = 3.0;
  // Level: the level, the side it is approached from (+1 rising), and the
  // fit's error on the predicted curve at each sample from `look` on (value,
  // slope), subtracted from the measured fit's.
  double level = 0, direction = 1;
  const double* bias_value = nullptr;
  const double* bias_slope = nullptr;
  std::int64_t bias_count = 0;
  // Turning point: +1 for a minimum, -1 for a maximum (the sign the fitted
  // curvature must have), and the table that maps the fitted vertex's
  // distance to the true one (ascending x; fewer than 2 entries: none).
  double want = 1;
  const double* table_x = nullptr;
  const double* table_y = nullptr;
  std::int64_t table_count = 0;
  // Error sources: the photometer's absolute and relative noise and drift
  // (per second), the rate's white noise and drift (per second).
  double signal_noise = 0, signal_noise_relative = 0, signal_drift = 0;
  double rate_noise = 0, rate_drift = 0;
};

// One run's own values for the film.
struct RunFilm {
  double rate_error = 0;  // relative, for the whole film
  double shutter_nm = 0;  // the shutter's delay times the nominal rate
  double ratio = 1;       // the monitored chip's share of the thickness
  std::uint64_t rate_key = 0;
  // The photometer's keys at each monitoring wavelength: additive noise at
  // 2 w, relative noise at 2 w + 1.
  const std::uint64_t* noise_keys = nullptr;
  // Spectrum: the spectrum the instrument predicts at the film's end (one
  // value per monitoring wavelength; its own where it re-estimates the films).
  const double* target = nullptr;
};

struct Outcome {
  double final_nm = 0;  // nominal nm at which the shutter closed
  double grown_nm = 0;  // thickness deposited on the product
  bool terminated = false;
};

// Deposits the film of one run: the rate follows its errors sample by sample,
// the photometer reads the chip's signal with its noise, the rule closes the
// shutter (after its delay), and the film keeps what was deposited by then.
// A film not terminated by limit_nm is stopped there (terminated = false).
// growth holds one chip per monitoring wavelength (W of them; 1 but for a
// spectrum).
Outcome deposit(const FilmRule& rule, const Growth* growth, std::int64_t W, const RunFilm& run);

}  // namespace filmstack::monitor
