// Mixed-stack solver: agreement with the coherent solver and with closed
// forms of incoherent (power) addition.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kClosedForm;
using test::kEnergy;
using test::kRoutes;

constexpr double kDeg = 3.141592653589793 / 180.0;

TMMResult incoherent(const std::vector<cplx>& n, const std::vector<double>& d,
                     const std::string& flags, double deg, double lambda) {
  return solve_incoherent(n.data(), d.data(), flags.data(), n.size(), deg * kDeg, lambda);
}

TMMResult coherent(const std::vector<cplx>& n, const std::vector<double>& d, cplx theta,
                   double lambda) {
  return solve_coherent(n.data(), d.data(), n.size(), theta, lambda, false, false);
}

void expect_near(const TMMResult& a, const TMMResult& b, double tol) {
  EXPECT_NEAR(a.R_s, b.R_s, tol);
  EXPECT_NEAR(a.R_p, b.R_p, tol);
  EXPECT_NEAR(a.T_s, b.T_s, tol);
  EXPECT_NEAR(a.T_p, b.T_p, tol);
}

void expect_equal(const TMMResult& a, const TMMResult& b) {
  EXPECT_EQ(a.R_s, b.R_s);
  EXPECT_EQ(a.R_p, b.R_p);
  EXPECT_EQ(a.T_s, b.T_s);
  EXPECT_EQ(a.T_p, b.T_p);
}

// One sub-stack between two incoherent media is just the coherent stack.
TEST(Incoherent, SingleSubStackEqualsCoherent) {
  const std::vector<cplx> n{1.0, {2.1, 0.05}, 1.52};
  const std::vector<double> d{0.0, 130.0, 0.0};
  for (double deg : {0.0, 30.0, 70.0}) {
    expect_near(incoherent(n, d, "ici", deg, 550.0), coherent(n, d, cplx{deg * kDeg, 0.0}, 550.0),
                kRoutes);
  }
}

// A bare interface, also between absorbing media at oblique incidence:
// the power coefficients equal the coherent two-layer result.
TEST(Incoherent, BareInterfaceEqualsCoherent) {
  const std::vector<std::vector<cplx>> pairs{
      {1.0, 1.5}, {1.0, {4.0, 0.5}}, {1.0, {0.2, 3.0}}, {{1.5, 0.01}, {2.0, 0.3}}};
  for (const auto& n : pairs) {
    for (double deg : {0.0, 30.0, 60.0, 85.0}) {
      SCOPED_TRACE(deg);
      const TMMResult inc = incoherent(n, {0.0, 0.0}, "ii", deg, 500.0);
      expect_near(inc, coherent(n, {0.0, 0.0}, cplx{deg * kDeg, 0.0}, 500.0), kRoutes);
      if (n[0].imag() == 0.0) {
        // Lossless entry medium: the energy balance holds for s and p.
        EXPECT_NEAR(inc.R_s + inc.T_s, 1.0, kEnergy);
        EXPECT_NEAR(inc.R_p + inc.T_p, 1.0, kEnergy);
      }
    }
  }
}

// Three incoherent media, lossless middle: the geometric series of powers,
// T = T01 T12 / (1 - R10 R12), R = R01 + T01 T10 R12 / (1 - R10 R12).
TEST(Incoherent, ThreeIncoherentLayersClosedForm) {
  const std::vector<cplx> n{1.0, 1.52, 2.4};
  const std::vector<double> d{0.0, 1e6, 0.0};
  for (double deg : {0.0, 25.0, 60.0}) {
    const cplx c0 = cos_c(cplx{deg * kDeg, 0.0});
    const cplx th1 = refract_angle(n[0], n[1], cplx{deg * kDeg, 0.0});
    const cplx c1 = cos_c(th1);
    const cplx c2 = cos_c(refract_angle(n[1], n[2], th1));
    const FresnelPowers f01 = fresnel_powers(n[0], n[1], c0, c1);
    const FresnelPowers f10 = fresnel_powers(n[1], n[0], c1, c0);
    const FresnelPowers f12 = fresnel_powers(n[1], n[2], c1, c2);
    const TMMResult r = incoherent(n, d, "iii", deg, 600.0);
    const double Ts = f01.T_s * f12.T_s / (1 - f10.R_s * f12.R_s);
    const double Rs = f01.R_s + f01.T_s * f10.T_s * f12.R_s / (1 - f10.R_s * f12.R_s);
    const double Tp = f01.T_p * f12.T_p / (1 - f10.R_p * f12.R_p);
    const double Rp = f01.R_p + f01.T_p * f10.T_p * f12.R_p / (1 - f10.R_p * f12.R_p);
    EXPECT_NEAR(r.T_s, Ts, kClosedForm);
    EXPECT_NEAR(r.R_s, Rs, kClosedForm);
    EXPECT_NEAR(r.T_p, Tp, kClosedForm);
    EXPECT_NEAR(r.R_p, Rp, kClosedForm);
    EXPECT_NEAR(r.R_s + r.T_s, 1.0, kEnergy);
    EXPECT_NEAR(r.R_p + r.T_p, 1.0, kEnergy);
  }
}

// The incoherent slab averages the coherent fringes: the mean of the
// coherent result over one free spectral range of the slab approaches the
// incoherent result.
TEST(Incoherent, SlabIsFringeAverageOfCoherent) {
  const std::vector<cplx> n{1.0, 1.52, 1.0};
  const double lambda0 = 600.0;
  const double dslab = 20000.0;
  const int samples = 4000;
  double mean_R = 0.0;
  for (int k = 0; k < samples; ++k) {
    // Phase 2 pi n d / lambda swept over one period with d.
    const double dk = dslab + lambda0 / (2 * 1.52) * (k + 0.5) / samples;
    mean_R += coherent(n, {0.0, dk, 0.0}, cplx{0.0, 0.0}, lambda0).R_s;
  }
  mean_R /= samples;
  const TMMResult inc = incoherent(n, {0.0, dslab, 0.0}, "iii", 0.0, lambda0);
  EXPECT_NEAR(mean_R, inc.R_s, 1e-6);
}

TEST(Incoherent, ThickAbsorberHitsFloor) {
  const std::vector<cplx> n{1.0, {1.5, 0.5}, 1.0};
  const std::vector<double> d{0.0, 1e7, 0.0};
  const TMMResult r = incoherent(n, d, "iii", 0.0, 500.0);
  const FresnelPowers f01 = fresnel_powers(n[0], n[1], 1.0, 1.0);
  const FresnelPowers f12 = fresnel_powers(n[1], n[2], 1.0, 1.0);
  EXPECT_NEAR(r.T_s / (1e-30 * f01.T_s * f12.T_s), 1.0, 1e-12);
  EXPECT_NEAR(r.R_s, f01.R_s, kClosedForm);
  // Past the floor a thicker layer changes nothing.
  expect_equal(r, incoherent(n, {0.0, 1e9, 0.0}, "iii", 0.0, 500.0));
}

TEST(Incoherent, OuterThicknessesIgnored) {
  const std::vector<cplx> n{1.0, 1.38, {1.52, 1e-6}, 1.0};
  const double inf = std::numeric_limits<double>::infinity();
  const TMMResult a = incoherent(n, {0.0, 100.0, 1e6, 0.0}, "icii", 40.0, 550.0);
  const TMMResult b = incoherent(n, {inf, 100.0, 1e6, -inf}, "icii", 40.0, 550.0);
  expect_equal(a, b);
}

// Coherent layers outside the first and last incoherent layer: the front one
// only refracts the angle, the back one takes no part.
TEST(Incoherent, OuterCoherentLayers) {
  const std::vector<cplx> n{1.2, 1.0, 1.9, 1.5, 3.0};
  const std::vector<double> d{0.0, 0.0, 80.0, 0.0, 0.0};
  const double deg = 30.0;
  const cplx th1 = refract_angle(n[0], n[1], cplx{deg * kDeg, 0.0});
  const TMMResult inner = coherent({n[1], n[2], n[3]}, {0.0, 80.0, 0.0}, th1, 500.0);
  expect_near(incoherent(n, d, "cicic", deg, 500.0), inner, kRoutes);
}

// Touching incoherent layers of the same index form an invisible interface:
// "i","i","c","i" then equals "i","c","i" of the last three layers, solved
// at the angle refracted into layer 1.
TEST(Incoherent, TouchingLayersAndSubStacksChain) {
  const std::vector<cplx> n{1.33, 1.33, 2.0, 1.52};
  const std::vector<double> d{0.0, 5e5, 95.0, 0.0};
  const TMMResult mixed = incoherent(n, d, "iici", 20.0, 580.0);
  const TMMResult ref = incoherent({n[1], n[2], n[3]}, {0.0, 95.0, 0.0}, "ici", 20.0, 580.0);
  expect_near(mixed, ref, kRoutes);
  // With different indices in front the sub-stack is lit at its own front
  // layer's angle; energy is still conserved for lossless media.
  const std::vector<cplx> n2{1.0, 1.6, 2.0, 1.52, 2.2, 1.45, 1.0};
  const std::vector<double> d2{0.0, 3e5, 95.0, 2e5, 60.0, 4e5, 0.0};
  for (const char* flags : {"iicicii", "iiciiii", "icciiii"}) {
    const TMMResult r = incoherent(n2, d2, flags, 25.0, 580.0);
    EXPECT_NEAR(r.R_s + r.T_s, 1.0, kEnergy) << flags;
    EXPECT_NEAR(r.R_p + r.T_p, 1.0, kEnergy) << flags;
  }
}

TEST(Incoherent, RandomLosslessMixedStacksConserveEnergy) {
  std::mt19937_64 rng(1215);
  std::uniform_real_distribution<double> idx(1.0, 2.6);
  std::uniform_real_distribution<double> ang(0.0, 85.0);
  std::bernoulli_distribution inc(0.4);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t N = 3 + static_cast<std::size_t>(trial % 8);
    std::vector<cplx> n(N);
    std::vector<double> d(N);
    std::string flags(N, 'c');
    for (std::size_t k = 0; k < N; ++k) {
      n[k] = idx(rng);
      flags[k] = inc(rng) ? 'i' : 'c';
      d[k] = flags[k] == 'i' ? 1e5 : 50.0 + 100.0 * idx(rng);
    }
    n[0] = 1.0;
    flags[0] = 'i';
    flags[N - 1] = 'i';
    const TMMResult r = incoherent(n, d, flags, ang(rng), 450.0);
    EXPECT_NEAR(r.R_s + r.T_s, 1.0, kEnergy) << flags;
    EXPECT_NEAR(r.R_p + r.T_p, 1.0, kEnergy) << flags;
    EXPECT_EQ(r.R_avg, (r.R_s + r.R_p) * 0.5);
    EXPECT_EQ(r.T_avg, (r.T_s + r.T_p) * 0.5);
  }
}

TEST(Incoherent, TooFewIncoherentLayers) {
  const std::vector<cplx> n{1.0, 1.5, 1.0};
  const std::vector<double> d{0.0, 10.0, 0.0};
  try {
    incoherent(n, d, "cic", 0.0, 500.0);
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Incoherent system needs >= 2 incoherent layers.");
  }
  try {
    incoherent(n, d, "ccc", 0.0, 500.0);
    FAIL() << "expected length_error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector too long");
  }
}

}  // namespace
}  // namespace filmstack
