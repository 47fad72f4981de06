// Coherent solver: closed forms, energy balance, branch rules and guards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kClosedForm;
using test::kEnergy;
using test::kTinyT;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

TMMResult solve(const std::vector<cplx>& n, const std::vector<double>& d, double theta_deg,
                double wavelength, bool reverse = false) {
  return solve_coherent(n.data(), d.data(), n.size(), cplx{theta_deg * kDeg, 0.0}, wavelength,
                        reverse, false);
}

void expect_energy(const TMMResult& r, double tol = kEnergy) {
  EXPECT_NEAR(r.R_s + r.T_s, 1.0, tol);
  EXPECT_NEAR(r.R_p + r.T_p, 1.0, tol);
  EXPECT_EQ(r.R_avg, (r.R_s + r.R_p) * 0.5);
  EXPECT_EQ(r.T_avg, (r.T_s + r.T_p) * 0.5);
}

// Normal incidence on one interface: R = |(n0-n1)/(n0+n1)|^2, and for a
// lossless entry medium T = 1 - R.
class NormalFresnel : public ::testing::TestWithParam<std::pair<cplx, cplx>> {};

TEST_P(NormalFresnel, MatchesClosedForm) {
  const auto [n0, n1] = GetParam();
  const TMMResult r = solve({n0, n1}, {0.0, 0.0}, 0.0, 500.0);
  const double R = std::norm((n0 - n1) / (n0 + n1));
  EXPECT_NEAR(r.R_s, R, kClosedForm);
  EXPECT_NEAR(r.R_p, R, kClosedForm);
  if (n1.imag() == 0.0) {
    const double T = 4.0 * n0.real() * n1.real() / std::norm(n0 + n1);
    EXPECT_NEAR(r.T_s, T, kClosedForm);
    EXPECT_NEAR(r.T_p, T, kClosedForm);
  }
  expect_energy(r);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, NormalFresnel,
    ::testing::Values(std::pair{cplx{1.0}, cplx{1.5}}, std::pair{cplx{1.5}, cplx{1.0}},
                      std::pair{cplx{1.0}, cplx{4.0}}, std::pair{cplx{1.33}, cplx{1.33}},
                      std::pair{cplx{1.0}, cplx{4.0, 0.5}}, std::pair{cplx{1.0}, cplx{0.2, 3.0}}));

// Oblique incidence between lossless media against the textbook Fresnel
// coefficients with a real Snell angle.
TEST(Coherent, ObliqueFresnelLossless) {
  for (double deg : {10.0, 30.0, 56.3, 75.0, 89.0}) {
    const double n0 = 1.0;
    const double n1 = 1.5;
    const double ti = deg * kDeg;
    const double tt = std::asin(n0 * std::sin(ti) / n1);
    const double rs =
        (n0 * std::cos(ti) - n1 * std::cos(tt)) / (n0 * std::cos(ti) + n1 * std::cos(tt));
    const double rp =
        (n1 * std::cos(ti) - n0 * std::cos(tt)) / (n1 * std::cos(ti) + n0 * std::cos(tt));
    const TMMResult r = solve({n0, n1}, {0.0, 0.0}, deg, 633.0);
    EXPECT_NEAR(r.R_s, rs * rs, kClosedForm) << deg;
    EXPECT_NEAR(r.R_p, rp * rp, kClosedForm) << deg;
    expect_energy(r);
  }
}

// Into an absorbing exit medium the transmitted power uses Re(n cos) for s
// and Re(n conj(cos)) for p; only then does a bare interface conserve energy
// at oblique incidence.
TEST(Coherent, AbsorbingExitMediumConservesEnergy) {
  for (cplx n1 : {cplx{4.0, 0.5}, cplx{0.2, 3.0}, cplx{1.5, 1e-3}}) {
    for (double deg : {0.0, 30.0, 60.0, 85.0}) {
      SCOPED_TRACE(deg);
      expect_energy(solve({cplx{1.0}, n1}, {0.0, 0.0}, deg, 550.0));
      // A lossless film in front changes nothing about the balance.
      expect_energy(solve({cplx{1.0}, cplx{1.38}, n1}, {0.0, 120.0, 0.0}, deg, 550.0));
    }
  }
}

TEST(Coherent, RandomLosslessStacksConserveEnergy) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> idx(1.0, 3.0);
  std::uniform_real_distribution<double> thick(1.0, 400.0);
  std::uniform_real_distribution<double> ang(0.0, 89.0);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t layers = 2 + static_cast<std::size_t>(trial % 12);
    std::vector<cplx> n(layers);
    std::vector<double> d(layers);
    for (std::size_t k = 0; k < layers; ++k) {
      n[k] = idx(rng);
      d[k] = thick(rng);
    }
    n[0] = 1.0;  // air in front: no critical angle anywhere behind it
    expect_energy(solve(n, d, ang(rng), 400.0 + thick(rng)));
  }
}

// Quarter-wave antireflection film n1 = sqrt(n0 n2): R = 0 at the design
// wavelength at normal incidence.
TEST(Coherent, QuarterWaveAntireflection) {
  const double n0 = 1.0;
  const double n2 = 1.52;
  const double n1 = std::sqrt(n0 * n2);
  const double lambda = 550.0;
  const TMMResult r = solve({n0, n1, n2}, {0.0, lambda / (4.0 * n1), 0.0}, 0.0, lambda);
  EXPECT_NEAR(r.R_s, 0.0, kClosedForm);
  EXPECT_NEAR(r.R_p, 0.0, kClosedForm);
  EXPECT_NEAR(r.T_avg, 1.0, kClosedForm);
}

// Quarter-wave Bragg mirror (HL)^N on a substrate: the stack turns the
// substrate admittance ns into Y = (nH/nL)^(2N) ns, so R = ((n0-Y)/(n0+Y))^2.
TEST(Coherent, BraggMirrorMatchesAdmittanceFormula) {
  const double n0 = 1.0;
  const double nH = 2.4;
  const double nL = 1.46;
  const double ns = 1.52;
  const double lambda = 550.0;
  for (int pairs : {1, 3, 10}) {
    std::vector<cplx> n{n0};
    std::vector<double> d{0.0};
    for (int k = 0; k < pairs; ++k) {
      n.insert(n.end(), {nH, nL});
      d.insert(d.end(), {lambda / (4.0 * nH), lambda / (4.0 * nL)});
    }
    n.push_back(ns);
    d.push_back(0.0);
    const double Y = std::pow(nH / nL, 2 * pairs) * ns;
    const double R = std::pow((n0 - Y) / (n0 + Y), 2);
    const TMMResult r = solve(n, d, 0.0, lambda);
    EXPECT_NEAR(r.R_s, R, kClosedForm) << pairs;
    EXPECT_NEAR(r.R_p, R, kClosedForm) << pairs;
    expect_energy(r);
  }
}

// Beyond the critical angle of glass -> air: R = 1, T only rounding noise,
// and the exit angle sits on the branch Re = pi/2, Im < 0.
TEST(Coherent, TotalInternalReflection) {
  const double crit = std::asin(1.0 / 1.5) / kDeg;
  for (double deg : {crit + 0.5, 50.0, 70.0, 89.9}) {
    const TMMResult r = solve({cplx{1.5}, cplx{1.38}, cplx{1.0}}, {0.0, 80.0, 0.0}, deg, 550.0);
    EXPECT_NEAR(r.R_s, 1.0, kEnergy) << deg;
    EXPECT_NEAR(r.R_p, 1.0, kEnergy) << deg;
    EXPECT_LT(std::fabs(r.T_s), kTinyT);
    EXPECT_LT(std::fabs(r.T_p), kTinyT);
  }
  const cplx exit = refract_angle(cplx{1.5}, cplx{1.0}, cplx{60.0 * kDeg, 0.0});
  EXPECT_NEAR(exit.real(), kPi / 2, 1e-15);
  EXPECT_LT(exit.imag(), 0.0);
}

TEST(Coherent, GrazingIncidence) {
  const TMMResult r =
      solve_coherent(std::vector<cplx>{1.0, 1.5}.data(), std::vector<double>{0.0, 0.0}.data(), 2,
                     cplx{kPi / 2, 0.0}, 500.0, false, false);
  EXPECT_NEAR(r.R_s, 1.0, kEnergy);
  EXPECT_NEAR(r.R_p, 1.0, kEnergy);
  EXPECT_TRUE(std::isfinite(r.T_s));
  EXPECT_LT(r.T_s, kTinyT);
  EXPECT_LT(r.T_p, kTinyT);
}

// Reverse indexing performs the forward solve of the reversed arrays,
// operation for operation: the results are identical, not merely close.
TEST(Coherent, ReverseEqualsReversedStack) {
  const std::vector<cplx> n{{1.52, 0.0}, {2.1, 0.02}, {1.38, 0.0}, {0.2, 3.0}, {1.0, 0.0}};
  const std::vector<double> d{0.0, 85.0, 110.0, 12.0, 0.0};
  const std::vector<cplx> nr(n.rbegin(), n.rend());
  const std::vector<double> dr(d.rbegin(), d.rend());
  for (double deg : {0.0, 20.0, 45.0}) {
    const cplx th{deg * kDeg, 0.0};
    const TMMResult a = solve_coherent(n.data(), d.data(), n.size(), th, 600.0, true, false);
    const TMMResult b = solve_coherent(nr.data(), dr.data(), nr.size(), th, 600.0, false, false);
    EXPECT_EQ(a.R_s, b.R_s);
    EXPECT_EQ(a.R_p, b.R_p);
    EXPECT_EQ(a.T_s, b.T_s);
    EXPECT_EQ(a.T_p, b.T_p);
  }
}

// Reciprocity: transmittance of a lossless stack is the same in both
// directions at corresponding angles.
TEST(Coherent, TransmittanceIsReciprocal) {
  const std::vector<cplx> n{1.0, 2.3, 1.45, 2.3, 1.52};
  const std::vector<double> d{0.0, 60.0, 94.0, 60.0, 0.0};
  const cplx th0{35.0 * kDeg, 0.0};
  const TMMResult f = solve_coherent(n.data(), d.data(), n.size(), th0, 520.0, false, false);
  const cplx th_exit = refract_angle(n.front(), n.back(), th0);
  const TMMResult b = solve_coherent(n.data(), d.data(), n.size(), th_exit, 520.0, true, false);
  EXPECT_NEAR(f.T_s, b.T_s, kClosedForm);
  EXPECT_NEAR(f.T_p, b.T_p, kClosedForm);
}

TEST(Coherent, NegativeAngleEqualsPositive) {
  const std::vector<cplx> n{1.0, {2.0, 0.1}, 1.5};
  const std::vector<double> d{0.0, 90.0, 0.0};
  const TMMResult a = solve(n, d, 40.0, 500.0);
  const TMMResult b = solve(n, d, -40.0, 500.0);
  EXPECT_NEAR(a.R_s, b.R_s, kClosedForm);
  EXPECT_NEAR(a.R_p, b.R_p, kClosedForm);
  EXPECT_NEAR(a.T_s, b.T_s, kClosedForm);
  EXPECT_NEAR(a.T_p, b.T_p, kClosedForm);
}

// The cap on Im(delta) stops attenuation at e^-70 per film: past the cap a
// thicker film gives the same T (up to the rounding of the phase), a tiny
// positive number.
TEST(Coherent, AbsorptionCapLevelsOff) {
  const std::vector<cplx> n{1.0, {2.0, 1.0}, 1.5};
  const TMMResult thick = solve(n, {0.0, 5e3, 0.0}, 0.0, 500.0);
  const TMMResult thicker = solve(n, {0.0, 5e6, 0.0}, 0.0, 500.0);
  EXPECT_GT(thick.T_s, 0.0);
  EXPECT_LT(thick.T_s, 1e-29);
  EXPECT_NEAR(thick.T_s / thicker.T_s, 1.0, 1e-12);
  EXPECT_NEAR(thick.T_p / thicker.T_p, 1.0, 1e-12);
  // Twelve capped films: every factor is bounded, so the product stays finite.
  std::vector<cplx> nn(14, cplx{2.0, 1.0});
  nn.front() = 1.0;
  nn.back() = 1.5;
  const std::vector<double> dd(14, 5e3);
  const TMMResult r = solve(nn, dd, 0.0, 500.0);
  EXPECT_TRUE(std::isfinite(r.R_s));
  EXPECT_TRUE(std::isfinite(r.T_s));
}

TEST(Coherent, LayerCountGuards) {
  const cplx n1[] = {cplx{1.5}};
  const double d1[] = {0.0};
  try {
    solve_coherent(n1, d1, 1, cplx{0.0}, 500.0, false, false);
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Coherent system needs >= 2 layers.");
  }
  EXPECT_THROW(solve_coherent(n1, d1, 0, cplx{0.0}, 500.0, false, false), std::invalid_argument);
  EXPECT_THROW(solve_coherent(n1, d1, 0, cplx{0.0}, 500.0, false, true), std::invalid_argument);
  const TMMResult one = solve_coherent(n1, d1, 1, cplx{0.3}, 500.0, false, true);
  EXPECT_EQ(one.R_s, 0.0);
  EXPECT_EQ(one.R_p, 0.0);
  EXPECT_EQ(one.T_s, 1.0);
  EXPECT_EQ(one.T_p, 1.0);
}

// The outer media's thicknesses are never read.
TEST(Coherent, OuterThicknessesIgnored) {
  const std::vector<cplx> n{1.0, 1.9, 1.5};
  const double inf = std::numeric_limits<double>::infinity();
  const TMMResult a = solve(n, {0.0, 70.0, 0.0}, 25.0, 480.0);
  const TMMResult b = solve(n, {inf, 70.0, std::nan("")}, 25.0, 480.0);
  EXPECT_EQ(a.R_s, b.R_s);
  EXPECT_EQ(a.T_p, b.T_p);
}

TEST(Refraction, BranchRules) {
  // Absorbing medium: the wave decays along z, Im(n cos) > 0.
  const cplx n_abs{2.0, 0.5};
  const cplx th = refract_angle(1.0, n_abs, cplx{0.7, 0.0});
  EXPECT_GT((n_abs * cos_c(th)).imag(), 0.0);
  // Gain medium at normal incidence: Im k < 0 fails both tests, pi - 0 is taken.
  const cplx g = refract_angle(1.0, cplx{1.5, -0.1}, cplx{0.0, 0.0});
  EXPECT_EQ(g.real(), kPi);
  EXPECT_EQ(g.imag(), 0.0);
  EXPECT_FALSE(std::signbit(g.imag()));
  // Lossless, below the critical angle: Snell's law with a real angle.
  const cplx s = refract_angle(1.0, 1.5, cplx{0.5, 0.0});
  EXPECT_NEAR(s.real(), std::asin(std::sin(0.5) / 1.5), 1e-15);
  EXPECT_EQ(s.imag(), 0.0);
}

TEST(Coherent, NonFiniteInputsGiveNaNWithoutThrowing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<cplx> n{1.0, 1.9, 1.5};
  EXPECT_TRUE(std::isnan(solve(n, {0.0, inf, 0.0}, 10.0, 500.0).R_s));
  EXPECT_TRUE(std::isnan(solve(n, {0.0, 50.0, 0.0}, nan, 500.0).T_p));
  EXPECT_TRUE(std::isnan(solve({1.0, cplx{nan, 0.0}, 1.5}, {0.0, 50.0, 0.0}, 10.0, 500.0).R_avg));
}

}  // namespace
}  // namespace filmstack
