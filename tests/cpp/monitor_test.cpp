// The coater's monitor: the growth signal against the scalar transfer-matrix
// solvers (with and without the substrate's back face), the sliding
// quadratic fits against a least-squares solve of each window, the seeded
// draws, and a quarter wave cut at its turning point where the admittance
// closed form puts it.
#include "monitor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using monitor::Chip;
using monitor::Growth;

constexpr double kPi = 3.141592653589793;

// Tilted admittance of a medium of index N for the Snell invariant s.
cplx admittance(cplx N, double s, bool p) {
  const cplx q = std::sqrt(N * N - s * s);  // forward: Im q >= 0 for these media
  return p ? N * N / q : q;
}

// The characteristic matrix (row major) of films listed top first.
std::array<cplx, 4> chip_matrix(const std::vector<cplx>& n, const std::vector<double>& d, double wl,
                                double s, bool p) {
  std::array<cplx, 4> M{1.0, 0.0, 0.0, 1.0};
  const cplx i(0.0, 1.0);
  for (std::size_t k = n.size(); k-- > 0;) {
    const cplx q = std::sqrt(n[k] * n[k] - s * s);
    const cplx eta = admittance(n[k], s, p);
    const cplx delta = 2.0 * kPi / wl * q * d[k];
    const std::array<cplx, 4> G{std::cos(delta), -i * std::sin(delta) / eta,
                                -i * eta * std::sin(delta), std::cos(delta)};
    M = {G[0] * M[0] + G[1] * M[2], G[0] * M[1] + G[1] * M[3], G[2] * M[0] + G[3] * M[2],
         G[2] * M[1] + G[3] * M[3]};
  }
  return M;
}

TEST(Monitor, GrowthSignalIsThatOfTheChip) {
  std::mt19937_64 gen(20270104);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double wl = 612.0;
  for (int trial = 0; trial < 40; ++trial) {
    const double theta = trial % 4 == 0 ? 0.0 : 1.1 * u(gen);
    const double s = std::sin(theta);
    const double nf = 1.35 + 1.2 * u(gen);  // the growing film, lossless
    const cplx sub(1.45 + 0.3 * u(gen), 0.0);
    std::vector<cplx> below;
    std::vector<double> thick;
    for (int k = 0; k < trial % 4; ++k) {
      below.emplace_back(1.3 + 1.2 * u(gen), trial % 3 == 0 ? 0.2 * u(gen) : 0.0);
      thick.push_back(10.0 + 150.0 * u(gen));
    }
    for (const bool transmit : {false, true}) {
      Chip chip;
      chip.pols = 2;
      chip.transmittance = transmit;
      std::array<cplx, 8> M{};
      double eta[2];
      for (int p = 0; p < 2; ++p) {
        const auto q = static_cast<std::size_t>(p);
        chip.eta0[q] = admittance(1.0, s, p == 1);
        chip.eta_sub[q] = admittance(sub, s, p == 1);
        eta[p] = admittance(nf, s, p == 1).real();
        const auto m = chip_matrix(below, thick, wl, s, p == 1);
        std::copy(m.begin(), m.end(), M.begin() + 4 * p);
      }
      const double kq = 2.0 * kPi / wl * std::sqrt(nf * nf - s * s);
      const Growth growth(chip, M.data(), kq, eta);
      for (const double t : {0.0, 17.3, 91.0, 240.5}) {
        std::vector<cplx> n{1.0, nf};
        std::vector<double> d{0.0, t};
        n.insert(n.end(), below.begin(), below.end());
        d.insert(d.end(), thick.begin(), thick.end());
        n.push_back(sub);
        d.push_back(0.0);
        const TMMResult ref = solve_coherent(n.data(), d.data(), n.size(), theta, wl, false, false);
        EXPECT_NEAR(growth.signal(t), transmit ? ref.T_avg : ref.R_avg, test::kClosedForm)
            << "trial " << trial << " t " << t;
      }
    }
  }
}

TEST(Monitor, BackFaceAddsInPower) {
  // A film on a 1 mm plate with a trace of absorption, at 30 degrees in s:
  // the mixed solver with the plate flagged incoherent.
  const double wl = 550.0, theta = 0.5, s = std::sin(theta);
  const cplx sub(1.52, 2e-6);
  const double nf = 2.1;
  const double tau = std::exp(-2.0 * 2.0 * kPi / wl * std::sqrt(sub * sub - s * s).imag() * 1e6);
  for (const bool transmit : {false, true}) {
    Chip chip;
    chip.transmittance = transmit;
    chip.back = true;
    chip.eta0[0] = admittance(1.0, s, false);
    chip.eta_sub[0] = admittance(sub, s, false);
    const double rb =
        std::norm((chip.eta_sub[0] - chip.eta0[0]) / (chip.eta_sub[0] + chip.eta0[0]));
    chip.R_b[0] = rb;
    chip.T_b[0] = 1.0 - rb;
    chip.tau[0] = tau;
    const std::array<cplx, 4> M{1.0, 0.0, 0.0, 1.0};
    const double eta = admittance(nf, s, false).real();
    const Growth growth(chip, M.data(), 2.0 * kPi / wl * std::sqrt(nf * nf - s * s), &eta);
    for (const double t : {0.0, 40.0, 133.0}) {
      const std::vector<cplx> n{1.0, nf, sub, 1.0};
      const std::vector<double> d{0.0, t, 1e6, 0.0};
      const TMMResult ref = solve_incoherent(n.data(), d.data(), "icii", 4, theta, wl);
      // The bare face's T_b = 1 - R_b leaves out a power of order kappa^2
      // (4e-12 here) that the mixed solver's interface keeps.
      EXPECT_NEAR(growth.signal(t), transmit ? ref.T_s : ref.R_s, 1e-11) << t;
    }
  }
}

TEST(Monitor, SlidingFitsAreTheLeastSquaresOfEachWindow) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> noise(0.0, 1e-3);
  for (const std::int64_t w : {3, 4, 9, 40}) {
    const double dt = 0.1;
    monitor::SlidingQuadratic fits(w, dt);
    std::vector<double> y;
    for (int j = 0; j < 3000; ++j) {
      y.push_back(0.4 + 0.3 * std::cos(0.01 * j) + noise(gen));
      fits.push(y.back());
      if (!fits.full() || j % 97 != 0) {
        continue;
      }
      // The normal equations of this window, solved afresh.
      long double A[3][4] = {};
      long double sq = 0;
      for (std::int64_t m = -(w - 1); m <= 0; ++m) {
        const long double u = static_cast<long double>(m) * dt;
        const long double v = y[static_cast<std::size_t>(j + m)];
        const long double row[3] = {1.0L, u, u * u};
        for (int r = 0; r < 3; ++r) {
          for (int c = 0; c < 3; ++c) A[r][c] += row[r] * row[c];
          A[r][3] += row[r] * v;
        }
        sq += v * v;
      }
      const long double Vty[3] = {A[0][3], A[1][3], A[2][3]};
      long double G[3][3];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) G[r][c] = A[r][c];
      for (int p = 0; p < 3; ++p) {  // Gauss-Jordan
        for (int r = 0; r < 3; ++r) {
          if (r == p) continue;
          const long double f = A[r][p] / A[p][p];
          for (int c = 0; c < 4; ++c) A[r][c] -= f * A[p][c];
        }
      }
      const auto a = static_cast<double>(A[0][3] / A[0][0]);
      const auto b = static_cast<double>(A[1][3] / A[1][1]);
      const auto c = static_cast<double>(A[2][3] / A[2][2]);
      const auto coef = fits.coefficients();
      const double fa = coef[0], fb = coef[1], fc = coef[2], se = fits.curvature_error(coef);
      EXPECT_NEAR(fa, a, 1e-12) << "w " << w << " j " << j;
      EXPECT_NEAR(fb, b, 1e-11 * std::max(1.0, std::fabs(b)));
      EXPECT_NEAR(fc, c, 1e-10 * std::max(1.0, std::fabs(c)));
      if (w > 3) {
        const auto rss = static_cast<double>(sq - (a * Vty[0] + b * Vty[1] + c * Vty[2]));
        // (G^-1)_22 by cofactors.
        const long double det = G[0][0] * (G[1][1] * G[2][2] - G[1][2] * G[2][1]) -
                                G[0][1] * (G[1][0] * G[2][2] - G[1][2] * G[2][0]) +
                                G[0][2] * (G[1][0] * G[2][1] - G[1][1] * G[2][0]);
        const auto i22 = static_cast<double>((G[0][0] * G[1][1] - G[0][1] * G[1][0]) / det);
        EXPECT_NEAR(se, std::sqrt(std::max(rss, 0.0) / static_cast<double>(w - 3) * i22),
                    1e-3 * se + 1e-12);
      } else {
        EXPECT_TRUE(std::isinf(se));
      }
    }
  }
}

TEST(Monitor, DrawsAreSeededGaussians) {
  // SplitMix64's first output from state 0.
  EXPECT_EQ(monitor::splitmix(0), 0xE220A8397B1DCDAFULL);
  double sum = 0, sum2 = 0;
  const int N = 200000;
  for (int j = 0; j < N; ++j) {
    const double g = monitor::gaussian(12345, j);
    EXPECT_TRUE(std::isfinite(g));
    sum += g;
    sum2 += g * g;
  }
  EXPECT_NEAR(sum / N, 0.0, 5.0 / std::sqrt(N));
  EXPECT_NEAR(sum2 / N, 1.0, 5.0 * std::sqrt(2.0 / N));
  EXPECT_EQ(monitor::gaussian(99, 17), monitor::gaussian(99, 17));
  EXPECT_NE(monitor::gaussian(99, 17), monitor::gaussian(99, 18));
}

TEST(Monitor, QuarterWaveStopsAtItsTurningPoint) {
  // H (2.35) on glass (1.52) at 550 nm, normal incidence, reflectance: the
  // maximum at the quarter wave, where Y = n^2 / 1.52 and
  // R = ((1 - Y) / (1 + Y))^2.
  const double wl = 550.0, nf = 2.35, d = wl / (4.0 * nf);
  Chip chip;
  chip.transmittance = false;
  chip.eta0[0] = 1.0;
  chip.eta_sub[0] = 1.52;
  const std::array<cplx, 4> M{1.0, 0.0, 0.0, 1.0};
  const Growth growth(chip, M.data(), 2.0 * kPi / wl * nf, &nf);
  monitor::FilmRule r;
  r.rule = monitor::Rule::kTurningPoint;
  r.dt = 0.01;
  r.rate = 0.5;
  r.window = 7;
  r.limit_nm = 1.5 * d;
  r.samples = static_cast<std::int64_t>(std::ceil(r.limit_nm / r.dt)) + 1;
  r.first = static_cast<std::int64_t>(0.5 * d / r.dt);
  r.look = r.first - r.window + 1;
  r.want = -1.0;  // a maximum
  const monitor::Outcome out = monitor::deposit(r, &growth, 1, monitor::RunFilm{});
  ASSERT_TRUE(out.terminated);
  EXPECT_NEAR(out.grown_nm, d, 1e-3);
  const double Y = nf * nf / 1.52;
  EXPECT_NEAR(growth.signal(out.grown_nm), std::pow((1 - Y) / (1 + Y), 2), 1e-8);
  // A rate 5 % fast grows the same film in less time: the rule still cuts
  // at the extremum, not at the nominal time.
  monitor::RunFilm fast;
  fast.rate_error = 0.05;
  const monitor::Outcome f = monitor::deposit(r, &growth, 1, fast);
  EXPECT_NEAR(f.grown_nm, d, 2e-3);
  EXPECT_NEAR(f.final_nm, d / 1.05, 2e-3);
  // Never a turning point within the limit (the window too short to see
  // one): stopped at the limit, not terminated.
  r.limit_nm = 0.4 * d;
  r.samples = static_cast<std::int64_t>(std::ceil(r.limit_nm / r.dt)) + 1;
  r.first = 0;
  r.look = 0;
  const monitor::Outcome none = monitor::deposit(r, &growth, 1, monitor::RunFilm{});
  EXPECT_FALSE(none.terminated);
  EXPECT_NEAR(none.final_nm, 0.4 * d, 1e-12);
}

}  // namespace
}  // namespace filmstack
