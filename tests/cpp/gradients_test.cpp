// Derivatives of coherent and mixed stacks: index and needle derivatives
// against differences of the solution itself, and the mixed chain against
// the incoherent solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fields.hpp"
#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kFiniteDifference;
using test::kRoutes;

constexpr double kDeg = 3.141592653589793 / 180.0;
constexpr double kLambda = 633.0;

using Powers = std::array<double, 4>;  // R_s, R_p, T_s, T_p

Powers coherent_powers(const std::vector<cplx>& n, const std::vector<double>& d, double theta) {
  CoherentField f;
  f.solve(n.data(), d.data(), n.size(), cplx{theta, 0.0}, kLambda, false, false);
  return {f.R(kS), f.R(kP), f.T(kS), f.T(kP)};
}

Powers mixed_powers(const std::vector<cplx>& n, const std::vector<double>& d, const std::string& c,
                    double theta) {
  const TMMResult r = solve_incoherent(n.data(), d.data(), c.data(), n.size(), theta, kLambda);
  return {r.R_s, r.R_p, r.T_s, r.T_p};
}

double worst(const Powers& a, const Powers& b, double scale) {
  double e = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    e = std::max(e, std::fabs(a[k] - b[k]));
  }
  return e / scale;
}

// Absorbing films between a lossless entry medium and an absorbing exit.
struct Stack {
  std::vector<cplx> n{{1.0, 0.0}, {2.1, 0.05}, {1.46, 0.0}, {2.4, 0.2}, {1.7, 0.01}};
  std::vector<double> d{0.0, 120.0, 230.0, 45.0, 0.0};
};

TEST(CoherentDerivatives, IndexOfEveryLayerMatchesCentralDifferences) {
  const Stack s;
  for (const double deg : {0.0, 40.0, 75.0}) {
    CoherentField f;
    f.solve(s.n.data(), s.d.data(), s.n.size(), cplx{deg * kDeg, 0.0}, kLambda, false, true);
    for (std::size_t j = 0; j < s.n.size(); ++j) {
      for (const cplx dir : {cplx{1.0, 0.0}, cplx{0.0, 1.0}}) {
        const CoherentField::Change ch = f.index_change(j, dir);
        constexpr double h = 1e-6;
        std::vector<cplx> up = s.n;
        std::vector<cplx> down = s.n;
        up[j] += h * dir;
        down[j] -= h * dir;
        const Powers pu = coherent_powers(up, s.d, deg * kDeg);
        const Powers pd = coherent_powers(down, s.d, deg * kDeg);
        Powers fd{};
        for (std::size_t k = 0; k < 4; ++k) {
          fd[k] = (pu[k] - pd[k]) / (2.0 * h);
        }
        const Powers an{ch.dR[kS], ch.dR[kP], ch.dT[kS], ch.dT[kP]};
        const double scale = std::max(1.0, std::fabs(*std::max_element(an.begin(), an.end())));
        EXPECT_LT(worst(fd, an, scale), kFiniteDifference) << "layer " << j << " at " << deg;
      }
    }
  }
}

TEST(CoherentDerivatives, NeedleOfTheHostMaterialIsTheThicknessDerivative) {
  // Inserting a layer of the film's own material anywhere in it lengthens the
  // film: the needle derivative equals the thickness derivative at every
  // depth, and the other films' needles differ.
  const Stack s;
  CoherentField f;
  f.solve(s.n.data(), s.d.data(), s.n.size(), cplx{30.0 * kDeg, 0.0}, kLambda, false, true);
  f.prefixes();
  const std::size_t L = s.n.size();
  std::vector<cplx> dr_s(L), dr_p(L), dt_s(L), dt_p(L);
  f.thickness_gradient(dr_s.data(), dr_p.data(), dt_s.data(), dt_p.data());
  for (std::size_t k = 1; k + 1 < L; ++k) {
    for (const double frac : {0.0, 0.3, 1.0}) {
      const CoherentField::Change ch = f.needle(k, frac * s.d[k], s.n[k]);
      EXPECT_LT(std::abs(ch.dr[kS] - dr_s[k]), kRoutes * std::abs(dr_s[k]) + 1e-16);
      EXPECT_LT(std::abs(ch.dr[kP] - dr_p[k]), kRoutes * std::abs(dr_p[k]) + 1e-16);
      EXPECT_LT(std::abs(ch.dt[kS] - dt_s[k]), kRoutes * std::abs(dt_s[k]) + 1e-16);
      EXPECT_LT(std::abs(ch.dt[kP] - dt_p[k]), kRoutes * std::abs(dt_p[k]) + 1e-16);
    }
  }
}

TEST(CoherentDerivatives, NeedleMatchesAnInsertedThinLayer) {
  const Stack s;
  const cplx nm{1.38, 0.02};
  const double theta = 55.0 * kDeg;
  CoherentField f;
  f.solve(s.n.data(), s.d.data(), s.n.size(), cplx{theta, 0.0}, kLambda, false, true);
  f.prefixes();
  for (std::size_t k = 1; k + 1 < s.n.size(); ++k) {
    const double z = 0.4 * s.d[k];
    const auto with = [&](double e) {
      std::vector<cplx> n(s.n.begin(), s.n.begin() + static_cast<std::ptrdiff_t>(k));
      std::vector<double> d(s.d.begin(), s.d.begin() + static_cast<std::ptrdiff_t>(k));
      n.insert(n.end(), {s.n[k], nm, s.n[k]});
      d.insert(d.end(), {z, e, s.d[k] - z});
      n.insert(n.end(), s.n.begin() + static_cast<std::ptrdiff_t>(k + 1), s.n.end());
      d.insert(d.end(), s.d.begin() + static_cast<std::ptrdiff_t>(k + 1), s.d.end());
      return coherent_powers(n, d, theta);
    };
    // One-sided second-order difference (a layer cannot be thinner than 0).
    constexpr double h = 0.01;
    const Powers p0 = with(0.0);
    const Powers p1 = with(h);
    const Powers p2 = with(2.0 * h);
    Powers fd{};
    for (std::size_t q = 0; q < 4; ++q) {
      fd[q] = (-3.0 * p0[q] + 4.0 * p1[q] - p2[q]) / (2.0 * h);
    }
    const CoherentField::Change ch = f.needle(k, z, nm);
    const Powers an{ch.dR[kS], ch.dR[kP], ch.dT[kS], ch.dT[kP]};
    double scale = 0.0;
    for (const double a : an) {
      scale = std::max(scale, std::fabs(a));
    }
    EXPECT_LT(worst(fd, an, scale), kFiniteDifference) << "film " << k;
  }
}

TEST(MixedDerivatives, ChainMatchesTheIncoherentSolverAndDifferences) {
  // Films, a thick absorbing slab touching a lossless incoherent layer (a
  // bare interface), a film, an absorbing exit.
  const std::vector<cplx> n{{1.0, 0.0}, {2.2, 0.01}, {1.45, 0.0}, {1.6, 2e-5},
                            {1.9, 0.0}, {1.5, 0.0},  {3.5, 0.02}};
  const std::vector<double> d{0.0, 80.0, 140.0, 30000.0, 60.0, 5000.0, 0.0};
  const std::string c = "icciici";
  MixedGradient g;
  for (const double deg : {0.0, 50.0}) {
    const double theta = deg * kDeg;
    const TMMResult r = g.solve(n.data(), d.data(), c.data(), n.size(), theta, kLambda);
    EXPECT_LT(worst({r.R_s, r.R_p, r.T_s, r.T_p}, mixed_powers(n, d, c, theta), 1.0), 1e-12);
    std::vector<double> dR_s(n.size()), dR_p(n.size()), dT_s(n.size()), dT_p(n.size());
    g.thickness(dR_s.data(), dR_p.data(), dT_s.data(), dT_p.data());
    for (std::size_t j = 0; j < n.size(); ++j) {
      constexpr double h = 1e-4;
      std::vector<double> up = d;
      std::vector<double> down = d;
      up[j] += h;
      down[j] -= h;
      const Powers pu = mixed_powers(n, up, c, theta);
      const Powers pd = mixed_powers(n, down, c, theta);
      Powers fd{};
      for (std::size_t k = 0; k < 4; ++k) {
        fd[k] = (pu[k] - pd[k]) / (2.0 * h);
      }
      EXPECT_LT(worst(fd, {dR_s[j], dR_p[j], dT_s[j], dT_p[j]}, 1e-3), kFiniteDifference)
          << "thickness of layer " << j;
      double by_index[8];
      g.index(j, by_index);
      for (int part = 0; part < 2; ++part) {
        if (part == 1 && j == 0 && deg != 0.0) {
          // An absorbing entry medium at oblique incidence makes Snell's
          // invariant complex, and the lossless layers' normal components
          // leave the real axis on the side the branch rule reflects: the
          // solution is not continuous there, so there is nothing to compare.
          continue;
        }
        const cplx dir = part == 0 ? cplx{1.0, 0.0} : cplx{0.0, 1.0};
        // kappa only upwards: a lossless layer turned into a gain medium
        // changes branch, so a central difference would straddle a jump.
        constexpr double hn = 1e-7;
        const auto at = [&](double step) {
          std::vector<cplx> m = n;
          m[j] += step * dir;
          return mixed_powers(m, d, c, theta);
        };
        const Powers q0 = at(0.0);
        const Powers q1 = at(part == 0 ? -hn : hn);
        const Powers q2 = at(part == 0 ? hn : 2.0 * hn);
        Powers fdn{};
        for (std::size_t k = 0; k < 4; ++k) {
          fdn[k] = part == 0 ? (q2[k] - q1[k]) / (2.0 * hn)
                             : (-3.0 * q0[k] + 4.0 * q1[k] - q2[k]) / (2.0 * hn);
        }
        const double* an = by_index + 4 * part;
        const double scale =
            std::max({1.0, std::fabs(an[0]), std::fabs(an[1]), std::fabs(an[2]), std::fabs(an[3])});
        EXPECT_LT(worst(fdn, {an[0], an[1], an[2], an[3]}, scale), kFiniteDifference)
            << "index of layer " << j << (part == 0 ? " (n)" : " (kappa)");
      }
    }
    // A lossless incoherent layer's thickness does not matter.
    EXPECT_EQ(dR_s[4], 0.0);
    EXPECT_EQ(dT_p[4], 0.0);
  }
}

}  // namespace
}  // namespace filmstack
