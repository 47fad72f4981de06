// Amplitudes, absorption and fields inside coherent and mixed stacks.
#include "fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kClosedForm;
using test::kEnergy;
using test::kRoutes;

constexpr double kDeg = 3.141592653589793 / 180.0;

// Parallel arrays, one entry per layer: index 0 is the entry medium, the last is the exit medium,
// and the films lie between.
struct Stack {
  std::vector<cplx> n;
  std::vector<double> d;
};

// Lossless entry medium, absorbing films and exit medium.
Stack random_stack(std::mt19937_64& gen, std::size_t films) {
  std::uniform_real_distribution<double> re(1.3, 2.6);
  std::uniform_real_distribution<double> im(0.0, 0.3);
  std::uniform_real_distribution<double> thick(5.0, 300.0);
  // The outer media get thickness 0, so a call with films = 4 returns 6 layers.
  Stack s{{cplx{1.0, 0.0}}, {0.0}};
  for (std::size_t k = 0; k < films; ++k) {
    s.n.emplace_back(re(gen), im(gen));
    s.d.push_back(thick(gen));
  }
  s.n.emplace_back(3.5, 0.8);
  s.d.push_back(0.0);
  return s;
}

// Absorption of every layer of a solved stack, one polarisation.
std::vector<double> absorbed(const CoherentField& f, int pol) {
  // absorbed_all fills one value per layer for both polarisations at once, so both buffers need
  // f.size() elements even though one is returned.
  std::vector<double> A_s(f.size());
  std::vector<double> A_p(f.size());
  f.absorbed_all(A_s.data(), A_p.data());
  return pol == kS ? A_s : A_p;
}

double absorbed_total(const CoherentField& f, int pol) {
  double sum = 0.0;
  for (const double a : absorbed(f, pol)) {
    sum += a;
  }
  return sum;
}

TEST(CoherentField, MatchesTheTransferMatrixSolverAndClosesEnergy) {
  std::mt19937_64 gen(20261215);
  // One object is solved again for stacks of 3 to 9 layers, so results left from a larger stack
  // would show up as a mismatch.
  CoherentField f;
  for (int trial = 0; trial < 20; ++trial) {
    const Stack s = random_stack(gen, 1 + static_cast<std::size_t>(trial % 7));
    for (const double deg : {0.0, 33.0, 71.0, 89.5}) {
      const cplx th{deg * kDeg, 0.0};
      const TMMResult ref =
          solve_coherent(s.n.data(), s.d.data(), s.n.size(), th, 550.0, false, false);
      // The last argument is true wherever absorption or fields are read afterwards; solves that
      // only need R and T pass false.
      f.solve(s.n.data(), s.d.data(), s.n.size(), th, 550.0, false, true);
      EXPECT_NEAR(f.R(kS), ref.R_s, kRoutes);
      EXPECT_NEAR(f.R(kP), ref.R_p, kRoutes);
      EXPECT_NEAR(f.T(kS), ref.T_s, kRoutes);
      EXPECT_NEAR(f.T(kP), ref.T_p, kRoutes);
      for (const int pol : {kS, kP}) {
        EXPECT_NEAR(f.R(pol) + f.T(pol) + absorbed_total(f, pol), 1.0, kEnergy);
      }
    }
  }
}

TEST(CoherentField, ReverseSolveIsTheReversedStack) {
  std::mt19937_64 gen(7);
  const Stack s = random_stack(gen, 4);
  Stack r{{s.n.rbegin(), s.n.rend()}, {s.d.rbegin(), s.d.rend()}};
  r.n.back() = s.n.front();
  CoherentField a;
  CoherentField b;
  // Light from the (lossless) substrate side: enter from layer N-1 of a
  // stack whose last layer is lossless.
  Stack fwd = s;
  // Reversed light enters through the last layer, so the absorbing exit of random_stack is
  // replaced by a lossless index.
  fwd.n.back() = cplx{1.6, 0.0};
  Stack rev{{fwd.n.rbegin(), fwd.n.rend()}, {fwd.d.rbegin(), fwd.d.rend()}};
  a.solve(fwd.n.data(), fwd.d.data(), fwd.n.size(), cplx{0.4, 0.0}, 600.0, true, true);
  b.solve(rev.n.data(), rev.d.data(), rev.n.size(), cplx{0.4, 0.0}, 600.0, false, true);
  const Amplitudes x = a.amplitudes();
  const Amplitudes y = b.amplitudes();
  EXPECT_EQ(x.r_s, y.r_s);
  EXPECT_EQ(x.r_p, y.r_p);
  EXPECT_EQ(x.t_s, y.t_s);
  EXPECT_EQ(x.t_p, y.t_p);
  // The vectors are compared without flipping either one, so a reverse solve must number its
  // layers from the side the light enters.
  EXPECT_EQ(absorbed(a, kS), absorbed(b, kS));
}

TEST(CoherentField, OpaqueStackIsFiniteAndOnlyItsFrontCounts) {
  // 60 films of 5 um at kappa = 1: exp(-k0 Im(q) d) underflows to 0.
  std::vector<cplx> n{cplx{1.0, 0.0}};
  std::vector<double> d{0.0};
  for (int k = 0; k < 60; ++k) {
    // Each film attenuates the amplitude by about exp(-2 pi * 5000 / 500) = e^-63; over 60 films
    // that is near e^-3770, far below the smallest double.
    n.emplace_back(k % 2 ? 1.5 : 2.0, 1.0);
    d.push_back(5000.0);
  }
  n.emplace_back(1.5, 0.0);
  d.push_back(0.0);
  CoherentField f;
  f.solve(n.data(), d.data(), n.size(), cplx{0.3, 0.0}, 500.0, false, true);
  CoherentField bare;
  // A count of 2 cuts the stack after its first film, which becomes the exit medium: the
  // reflection of an endlessly thick first film.
  bare.solve(n.data(), d.data(), 2, cplx{0.3, 0.0}, 500.0, false, false);
  for (const int pol : {kS, kP}) {
    EXPECT_NEAR(f.R(pol), bare.R(pol), kClosedForm);
    EXPECT_EQ(f.T(pol), 0.0);
    // Index 1 is the first film; it must take everything that is not reflected.
    EXPECT_NEAR(absorbed(f, pol)[1], 1.0 - f.R(pol), kEnergy);
  }
  // By film 30 the amplitude has already underflowed, so a ratio of vanished amplitudes would
  // appear here as NaN.
  const CoherentField::Local deep = f.field(30, 100.0);
  EXPECT_TRUE(std::isfinite(deep.E2_s) && std::isfinite(deep.absorbed_p));
}

}  // namespace
}  // namespace filmstack
