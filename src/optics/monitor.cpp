#include "monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace filmstack::monitor {

std::uint64_t splitmix(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

double gaussian(std::uint64_t key, std::int64_t sample) {
  constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
  constexpr double kTwoPi = 6.283185307179586;
  const std::uint64_t base = key + (static_cast<std::uint64_t>(sample) << 1U);
  const std::uint64_t a = splitmix(base);
  const std::uint64_t b = splitmix(base + 1U);
  // u1 in (0, 1]: the logarithm stays finite.
  const double u1 = (static_cast<double>(a >> 11U) + 1.0) * kUnit;
  const double u2 = static_cast<double>(b >> 11U) * kUnit;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

namespace {

// The coefficients of e^(i delta) and e^(-i delta) of a field sum.
struct Pair {
  cplx a, b;
};

Pair comb(const Pair& x, const Pair& y, cplx fy) { return {x.a + fy * y.a, x.b + fy * y.b}; }
Pair comb_minus(const Pair& x, const Pair& y, cplx fx) { return {fx * x.a - y.a, fx * x.b - y.b}; }
Pair comb_plus(const Pair& x, const Pair& y, cplx fx) { return {fx * x.a + y.a, fx * x.b + y.b}; }

}  // namespace

Growth::Growth(const Chip& chip, const cplx* M, double kq, const double* eta)
    : chip_(chip), kq_(kq) {
  for (int p = 0; p < chip.pols; ++p) {
    const cplx* m = M + static_cast<std::ptrdiff_t>(4 * p);
    const double e = eta[p];
    const double h = 0.5 / e;
    const Pair m11{0.5 * m[0] - h * m[2], 0.5 * m[0] + h * m[2]};
    const Pair m12{0.5 * m[1] - h * m[3], 0.5 * m[1] + h * m[3]};
    const Pair m21{-0.5 * e * m[0] + 0.5 * m[2], 0.5 * e * m[0] + 0.5 * m[2]};
    const Pair m22{-0.5 * e * m[1] + 0.5 * m[3], 0.5 * e * m[1] + 0.5 * m[3]};
    const cplx e0 = chip.eta0[static_cast<std::size_t>(p)];
    const cplx es = chip.eta_sub[static_cast<std::size_t>(p)];
    const auto power = [](const Pair& x) {
      const cplx ab = x.a * std::conj(x.b);
      return Power{std::norm(x.a) + std::norm(x.b), 2.0 * ab.real(), -2.0 * ab.imag()};
    };
    const Pair B = comb(m11, m12, es);
    const Pair C = comb(m21, m22, es);
    const auto q = static_cast<std::size_t>(p);
    den_[q] = power(comb_plus(B, C, e0));
    num_[q] = power(comb_minus(B, C, e0));
    tf_[q] = 4.0 * e0.real() * es.real();
    if (chip.back) {
      // The films seen from the substrate: the same matrix, diagonal swapped.
      const Pair Bp = comb(m22, m12, e0);
      const Pair Cp = comb(m21, m11, e0);
      back_num_[q] = power(comb_minus(Bp, Cp, es));
      back_den_[q] = power(comb_plus(Bp, Cp, es));
    }
  }
}

double Growth::signal(double t) const {
  const double d2 = phase(t);
  return signal(std::cos(d2), std::sin(d2));
}

double Growth::signal(double c, double s) const {
  double sum = 0.0;
  for (int p = 0; p < chip_.pols; ++p) {
    const auto q = static_cast<std::size_t>(p);
    const double D = den_[q].at(c, s);
    const double Tf = tf_[q] / D;
    double out = 0.0;
    if (!chip_.back) {
      out = chip_.transmittance ? Tf : num_[q].at(c, s) / D;
    } else {
      // The back face adds in power: R_f' of the films from the substrate,
      // the bare face's R_b, T_b and the substrate's internal tau.
      const double Rfp = back_num_[q].at(c, s) / back_den_[q].at(c, s);
      const double tau = chip_.tau[q];
      const double loop = 1.0 / (1.0 - Rfp * chip_.R_b[q] * tau * tau);
      out = chip_.transmittance ? Tf * tau * chip_.T_b[q] * loop
                                : num_[q].at(c, s) / D + Tf * Tf * tau * tau * chip_.R_b[q] * loop;
    }
    sum += out;
  }
  return chip_.pols == 1 ? sum : sum / static_cast<double>(chip_.pols);
}

SlidingQuadratic::SlidingQuadratic(std::int64_t w, double dt) : w_(w), dt_(dt) {
  // V^T V of the rows [1, u, u^2], u = m dt, m = -(w-1)..0, and its inverse
  // by cofactors (symmetric positive definite for w >= 3).
  std::array<double, 5> p{};  // sums of u^0 .. u^4
  for (std::int64_t i = 0; i < w; ++i) {
    const double u = static_cast<double>(i - (w - 1)) * dt;
    double v = 1.0;
    for (double& s : p) {
      s += v;
      v *= u;
    }
  }
  const double a = p[0], b = p[1], c = p[2], e = p[3], f = p[4];
  // [[a, b, c], [b, c, e], [c, e, f]]
  const double A00 = c * f - e * e, A01 = -(b * f - c * e), A02 = b * e - c * c;
  const double A11 = a * f - c * c, A12 = -(a * e - b * c), A22 = a * c - b * b;
  const double det = a * A00 + b * A01 + c * A02;
  inv_ = {A00 / det, A01 / det, A02 / det, A01 / det, A11 / det,
          A12 / det, A02 / det, A12 / det, A22 / det};
  ring_.assign(static_cast<std::size_t>(w), 0.0);
}

void SlidingQuadratic::push(double y) {
  // Every sample already in the window moves one place back (m -> m - 1):
  // sum (m-1) y = s1 - s0, sum (m-1)^2 y = s2 - 2 s1 + s0.
  s2_ = s2_ - 2.0 * s1_ + s0_;
  s1_ = s1_ - s0_;
  s0_ += y;
  sq_ += y * y;
  const auto slot = static_cast<std::size_t>(count_ % w_);
  if (count_ >= w_) {
    // The oldest sample leaves from m = -w.
    const double old = ring_[slot];
    const auto w = static_cast<double>(w_);
    s0_ -= old;
    s1_ += w * old;
    s2_ -= w * w * old;
    sq_ -= old * old;
  }
  ring_[slot] = y;
  ++count_;
  if (count_ % w_ == 0) {
    // A rounding error left in s0 by an add and a subtract never leaves
    // the window, and the recurrences carry it into s1 once and into s2
    // twice per sample: summed afresh once per window, the sums keep the
    // accuracy of a direct sum (w operations every w samples).
    s0_ = s1_ = s2_ = sq_ = 0.0;
    for (std::int64_t i = 0; i < std::min(count_, w_); ++i) {
      const double v = ring_[static_cast<std::size_t>((count_ - 1 - i) % w_)];
      const auto m = static_cast<double>(-i);
      s0_ += v;
      s1_ += m * v;
      s2_ += m * m * v;
      sq_ += v * v;
    }
  }
}

std::array<double, 3> SlidingQuadratic::coefficients() const {
  const double v0 = s0_, v1 = s1_ * dt_, v2 = s2_ * dt_ * dt_;
  return {inv_[0] * v0 + inv_[1] * v1 + inv_[2] * v2, inv_[3] * v0 + inv_[4] * v1 + inv_[5] * v2,
          inv_[6] * v0 + inv_[7] * v1 + inv_[8] * v2};
}

double SlidingQuadratic::curvature_error(const std::array<double, 3>& coef) const {
  // Three samples fix the quadratic and leave no scatter to judge it by:
  // no extremum is ever significant then.
  if (w_ <= 3) {
    return std::numeric_limits<double>::infinity();
  }
  const double v0 = s0_, v1 = s1_ * dt_, v2 = s2_ * dt_ * dt_;
  const double rss = std::max(sq_ - (coef[0] * v0 + coef[1] * v1 + coef[2] * v2), 0.0);
  return std::sqrt(rss / static_cast<double>(w_ - 3) * inv_[8]);
}

namespace {

// The fitted vertex's distance u mapped through the table (x ascending) of
// what the same fit gives on the predicted curve against the true distance;
// beyond the table the error is that at its nearest end. NaN stays NaN.
double unbiased(const FilmRule& r, double u) {
  const std::int64_t n = r.table_count;
  if (n < 2 || std::isnan(u)) {
    return u;
  }
  const double* x = r.table_x;
  const double* y = r.table_y;
  if (u < x[0]) {
    return u + (y[0] - x[0]);
  }
  if (u > x[n - 1]) {
    return u + (y[n - 1] - x[n - 1]);
  }
  const double* hi = std::upper_bound(x, x + n, u);
  const std::int64_t j = std::min<std::int64_t>(static_cast<std::int64_t>(hi - x) - 1, n - 2);
  const double dx = x[j + 1] - x[j];
  if (u == x[j + 1] || dx == 0.0) {
    return u == x[j + 1] ? y[j + 1] : y[j];
  }
  return (y[j + 1] - y[j]) / dx * (u - x[j]) + y[j];
}

// NaN as 0 and infinities as the largest finite values, then within [0, dt]:
// where the closing falls between this sample and the next.
double within_sample(double u, double dt) {
  if (std::isnan(u)) {
    return 0.0;
  }
  return std::clamp(u, 0.0, dt);
}

}  // namespace

Outcome deposit(const FilmRule& r, const Growth* growth, std::int64_t W, const RunFilm& run) {
  const double dt = r.dt;
  const std::int64_t samples = r.samples;
  std::vector<double> grown;
  grown.reserve(static_cast<std::size_t>(samples + 2));
  grown.push_back(0.0);
  SlidingQuadratic fits(r.window, dt);
  const auto step = [&](std::int64_t j) {
    // The thickness grown during sample j: the rate never runs backwards.
    const double tau = static_cast<double>(j) * dt;
    double f = (1.0 + run.rate_error) + r.rate_drift * tau / r.rate;
    if (r.rate_noise != 0.0) {
      f = f + r.rate_noise * gaussian(run.rate_key, j);
    }
    grown.push_back(grown.back() + std::max(f, 0.0) * dt);
  };
  // At a steady rate (no rate noise, no drift) the film grows by the same
  // step each sample, and the phase 2 delta turns by the same angle: its
  // cosine and sine follow by a rotation, taken afresh from the thickness
  // every kRotations samples (the rotations' rounding stays below 1e-14).
  constexpr std::int64_t kRotations = 32;
  const bool steady = r.rate_noise == 0.0 && r.rate_drift == 0.0;
  const auto nw = static_cast<std::size_t>(W);
  // Per wavelength: the turn per sample, and the phase's cosine and sine.
  std::vector<double> turn_c(nw), turn_s(nw), pc(nw, 1.0), ps(nw, 0.0);
  for (std::size_t w = 0; w < nw; ++w) {
    const double turn = growth[w].phase(run.ratio * (std::max(1.0 + run.rate_error, 0.0) * dt));
    turn_c[w] = std::cos(turn);
    turn_s[w] = std::sin(turn);
  }
  const bool spectrum = r.rule == Rule::kSpectrum;
  Outcome out;
  double stop = r.limit_nm;
  for (std::int64_t j = 0; j < samples; ++j) {
    if (j >= r.look) {
      const double tau = static_cast<double>(j) * dt;
      const double t = run.ratio * grown[static_cast<std::size_t>(j)];
      const bool afresh = !steady || (j - r.look) % kRotations == 0;
      double sum = 0.0;
      double y = 0.0;
      for (std::size_t w = 0; w < nw; ++w) {
        if (afresh) {
          const double phase = growth[w].phase(t);
          pc[w] = std::cos(phase);
          ps[w] = std::sin(phase);
        } else {
          const double c = pc[w] * turn_c[w] - ps[w] * turn_s[w];
          ps[w] = ps[w] * turn_c[w] + pc[w] * turn_s[w];
          pc[w] = c;
        }
        double m = growth[w].signal(pc[w], ps[w]);
        if (r.signal_noise_relative != 0.0) {
          m *= 1.0 + r.signal_noise_relative * gaussian(run.noise_keys[2 * w + 1], j);
        }
        if (r.signal_noise != 0.0) {
          m += r.signal_noise * gaussian(run.noise_keys[2 * w], j);
        }
        if (r.signal_drift != 0.0) {
          m = m + r.signal_drift * tau / r.rate;
        }
        if (spectrum) {
          const double e = m - run.target[w];
          sum += e * e;
        } else {
          y = m;
        }
      }
      if (spectrum) {
        y = sum / static_cast<double>(W);
      }
      fits.push(y);
      if (j >= r.first && fits.full()) {
        const auto coef = fits.coefficients();
        const double a = coef[0], b = coef[1], c = coef[2];
        bool close = false;
        double u = 0.0;
        if (r.rule == Rule::kLevel) {
          const auto k = std::min(j - r.look, r.bias_count - 1);
          const double value = a - r.bias_value[k];
          const double slope = b - r.bias_slope[k];
          close = r.direction * (value + slope * dt - r.level) >= 0.0;
          u = (r.level - value) / slope;
        } else {
          // The vertex first: on the approach it lies ahead by more than a
          // sample, and the curvature's significance is not needed.
          u = unbiased(r, -b / (2.0 * c));
          close = u <= dt && u >= -static_cast<double>(r.window) * dt &&
                  r.want * c > r.significance * fits.curvature_error(coef);
        }
        if (close) {
          stop = tau + within_sample(u, dt);
          out.terminated = true;
          step(j);
          break;
        }
      }
    }
    step(j);
  }
  out.final_nm = std::max(stop + run.shutter_nm, 0.0);
  const double at = out.final_nm / dt;
  const auto i = static_cast<std::int64_t>(at);
  while (static_cast<std::int64_t>(grown.size()) < i + 2) {
    step(static_cast<std::int64_t>(grown.size()) - 1);
  }
  const double frac = at - static_cast<double>(i);
  const double g0 = grown[static_cast<std::size_t>(i)];
  const double g1 = grown[static_cast<std::size_t>(i + 1)];
  out.grown_nm = g0 + frac * (g1 - g0);
  return out;
}

}  // namespace filmstack::monitor
