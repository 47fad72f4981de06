// The 4x4 solver: closed forms of uniaxial media, the isotropic limit
// against the scalar 2x2 chain, energy, continuity at degenerate modes.
#include "aniso.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lanes.hpp"
#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kClosedForm;
using test::kEnergy;
using test::kPaths;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;
constexpr double kWl = 500.0;

AnisoLayer isotropic(cplx n, double d = 0.0) {
  AnisoLayer l;
  l.kind = 0;
  l.n = n;
  const cplx e[3] = {n * n, n * n, n * n};
  l.eps = rotate_tensor(rotation(0.0, 0.0, 0.0), e);
  l.d = d;
  return l;
}

// Uniaxial: optic axis at tilt from the normal, its projection at azimuth
// from the plane of incidence (degrees).
AnisoLayer uniaxial(cplx no, cplx ne, double tilt, double azimuth, double d = 0.0) {
  AnisoLayer l;
  l.kind = 1;
  l.n = no;
  l.eps_o = no * no;
  l.eps_e = ne * ne;
  const cplx e[3] = {l.eps_o, l.eps_o, l.eps_e};
  const std::array<double, 9> r = rotation(azimuth * kDeg, tilt * kDeg, 0.0);
  l.eps = rotate_tensor(r, e);
  l.axis = {r[2], r[5], r[8]};
  l.d = d;
  return l;
}

AnisoLayer biaxial(const cplx (&n)[3], double a, double b, double g, double d = 0.0) {
  AnisoLayer l;
  l.kind = 2;
  l.n = n[0];
  const cplx e[3] = {n[0] * n[0], n[1] * n[1], n[2] * n[2]};
  l.eps = rotate_tensor(rotation(a * kDeg, b * kDeg, g * kDeg), e);
  l.d = d;
  return l;
}

Jones4 solve(const std::vector<AnisoLayer>& layers, double theta_deg) {
  AnisoSolver solver;
  Jones4 out{};
  const cplx n0 = layers[0].n;
  const double th = theta_deg * kDeg;
  solver.solve(layers.data(), layers.size(), kWl, n0 * std::sin(th), n0 * std::cos(th), out);
  return out;
}

// Reflection at a uniaxial half-space, three orientations of the optic axis,
// against the Fresnel forms with the effective admittances: s sees index
// n_s (q_s = sqrt(n_s^2 - Kx^2)); p has q_p from the extraordinary
// dispersion and admittance eps_xx / q_p, r_p = (eta_1 - eta_0) / (eta_1 +
// eta_0) in the p sign of tmm.hpp.
TEST(Aniso, UniaxialHalfSpaceFresnel) {
  const cplx no{1.66, 0.0};
  const cplx ne{1.49, 0.002};
  const cplx eo = no * no;
  const cplx ee = ne * ne;
  for (const double theta : {0.0, 20.0, 55.0, 80.0}) {
    const double kx = std::sin(theta * kDeg);
    const double q0 = std::cos(theta * kDeg);
    struct Case {
      double tilt, azimuth;
      cplx n_s, exx, q_p;
    };
    const Case cases[] = {
        // Along the normal: s ordinary, p extraordinary with q = (n_o/n_e) sqrt(eps_e - Kx^2).
        {0.0, 0.0, no, eo, (no / ne) * std::sqrt(ee - kx * kx)},
        // In the plane of incidence, along x: q_p^2 = eps_e (eps_o - Kx^2) / eps_o.
        {90.0, 0.0, no, ee, std::sqrt(ee * (eo - kx * kx) / eo)},
        // Perpendicular to the plane (along y): s extraordinary, p ordinary.
        {90.0, 90.0, ne, eo, std::sqrt(eo - kx * kx)},
    };
    for (const Case& c : cases) {
      const Jones4 j = solve({isotropic(1.0), uniaxial(no, ne, c.tilt, c.azimuth)}, theta);
      const cplx qs = std::sqrt(c.n_s * c.n_s - kx * kx);
      const cplx rs = (q0 - qs) / (q0 + qs);
      const cplx eta0 = 1.0 / q0;
      const cplx eta1 = c.exx / c.q_p;
      const cplx rp = (eta1 - eta0) / (eta1 + eta0);
      SCOPED_TRACE(testing::Message()
                   << "theta " << theta << " tilt " << c.tilt << " azimuth " << c.azimuth);
      EXPECT_NEAR(std::abs(j.r[0][0] - rs), 0.0, kClosedForm);
      EXPECT_NEAR(std::abs(j.r[1][1] - rp), 0.0, kClosedForm);
      EXPECT_NEAR(std::abs(j.r[0][1]), 0.0, kClosedForm);
      EXPECT_NEAR(std::abs(j.r[1][0]), 0.0, kClosedForm);
      EXPECT_NEAR(j.R[0], std::norm(rs), kClosedForm);
      EXPECT_TRUE(std::isnan(j.t[0][0].real()));  // no s/p basis in the exit
    }
  }
}

// A birefringent plate at normal incidence, axis in the surface at 30 deg:
// its Jones matrix is the rotated diag(t_e, t_o), each an Airy slab.
TEST(Aniso, WavePlateAtNormalIncidence) {
  const cplx no{1.544, 0.0};
  const cplx ne{1.553, 0.0};
  const double d = 13'890.0;  // about a quarter wave at 500 nm
  const double phi = 30.0 * kDeg;
  const cplx nm{1.52, 0.0};
  const auto airy = [&](cplx n) {
    const cplx r01 = (1.0 - n) / (1.0 + n);
    const cplx r12 = (n - nm) / (n + nm);
    const cplx t01 = 2.0 / (1.0 + n);
    const cplx t12 = 2.0 * n / (n + nm);
    const cplx e = std::exp(cplx{0.0, 2.0 * kPi / kWl * d} * n);
    return t01 * t12 * e / (1.0 + r01 * r12 * e * e);
  };
  const cplx te = airy(ne);
  const cplx to = airy(no);
  const Jones4 j = solve({isotropic(1.0), uniaxial(no, ne, 90.0, 30.0, d), isotropic(nm)}, 0.0);
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  // Basis at normal incidence: s along y, p along x.
  const cplx txx = te * c * c + to * s * s;
  const cplx tyy = te * s * s + to * c * c;
  const cplx txy = (te - to) * s * c;
  const double tol = 1e-11;  // phase of a 28-wave plate: k0 d n rounding
  EXPECT_NEAR(std::abs(j.t[1][1] - txx), 0.0, tol);
  EXPECT_NEAR(std::abs(j.t[0][0] - tyy), 0.0, tol);
  EXPECT_NEAR(std::abs(j.t[0][1] - txy), 0.0, tol);
  EXPECT_NEAR(std::abs(j.t[1][0] - txy), 0.0, tol);
  EXPECT_NEAR(j.R[0] + j.T[0], 1.0, kEnergy);
  EXPECT_NEAR(j.R[1] + j.T[1], 1.0, kEnergy);
}

// Isotropic stacks: the 4x4 path against the scalar 2x2 chain, cross terms
// exactly 0, on random stacks with absorbing films, total internal
// reflection and negative angles.
TEST(Aniso, IsotropicEqualsScalarChain) {
  std::mt19937_64 gen(20261216);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t L = 2 + static_cast<std::size_t>(u(gen) * 6.0);
    std::vector<cplx> n(L);
    std::vector<double> d(L, 0.0);
    std::vector<AnisoLayer> layers;
    for (std::size_t k = 0; k < L; ++k) {
      n[k] = cplx{1.0 + 3.0 * u(gen), k == 0 ? 0.0 : (u(gen) < 0.3 ? 2.0 * u(gen) : 0.0)};
      d[k] = (k == 0 || k + 1 == L) ? 0.0 : 400.0 * u(gen);
      layers.push_back(isotropic(n[k], d[k]));
    }
    const double theta = -89.0 + 178.0 * u(gen);
    const Jones4 j = solve(layers, theta);
    const TMMResult ref =
        solve_coherent(n.data(), d.data(), L, cplx{std::abs(theta) * kDeg, 0.0}, kWl, false, false);
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    EXPECT_NEAR(j.R[0], ref.R_s, kClosedForm);
    EXPECT_NEAR(j.R[1], ref.R_p, kClosedForm);
    EXPECT_NEAR(j.T[0], ref.T_s, kClosedForm);
    EXPECT_NEAR(j.T[1], ref.T_p, kClosedForm);
    EXPECT_EQ(std::abs(j.r[0][1]), 0.0);
    EXPECT_EQ(std::abs(j.r[1][0]), 0.0);
    EXPECT_EQ(std::abs(j.t[0][1]), 0.0);
    EXPECT_EQ(std::abs(j.t[1][0]), 0.0);
  }
}

// Lossless anisotropic stacks conserve energy for each incident polarisation;
// absorbing ones absorb (R + T <= 1).
TEST(Aniso, EnergyBalance) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const bool lossy = trial % 2 == 1;
    std::vector<AnisoLayer> layers{isotropic(1.0 + 0.5 * u(gen))};
    const int films = 1 + static_cast<int>(u(gen) * 5.0);
    for (int f = 0; f < films; ++f) {
      const cplx k{0.0, lossy ? 0.05 * u(gen) : 0.0};
      const cplx n3[3] = {1.3 + u(gen) + k, 1.3 + u(gen), 1.3 + u(gen) + k};
      layers.push_back(
          u(gen) < 0.5
              ? uniaxial(n3[0], n3[2], 180.0 * u(gen), 360.0 * u(gen), 500.0 * u(gen))
              : biaxial(n3, 360.0 * u(gen), 180.0 * u(gen), 360.0 * u(gen), 500.0 * u(gen)));
    }
    layers.push_back(isotropic(1.0 + u(gen)));
    const Jones4 j = solve(layers, -85.0 + 170.0 * u(gen));
    for (int pol = 0; pol < 2; ++pol) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " pol " << pol);
      // Under total internal reflection T is rounding noise about 0.
      EXPECT_GE(j.R[pol], 0.0);
      EXPECT_GE(j.T[pol], -test::kTinyT);
      if (lossy) {
        EXPECT_LE(j.R[pol] + j.T[pol], 1.0 + kEnergy);
      } else {
        EXPECT_NEAR(j.R[pol] + j.T[pol], 1.0, kEnergy);
      }
    }
  }
}

// A random stack from the whole domain: 0 to 4 films of isotropic, uniaxial
// and biaxial layers, lossless, absorbing, gain (films) and opaque, thin,
// thick and of zero thickness, optic axes at random, exactly along the
// normal or within 1e-5 to 1e-8 of it; isotropic films of metal; a dense
// entry medium now and then
// (total internal reflection); an isotropic or anisotropic exit. phase: the
// stack's optical thickness in radians (about).
std::vector<AnisoLayer> random_stack(std::mt19937_64& gen, double& phase) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<AnisoLayer> layers{isotropic(u(gen) < 0.3 ? 1.9 : 1.0)};
  const int films = static_cast<int>(u(gen) * 5.0);
  phase = 0.0;
  for (int f = 0; f <= films; ++f) {
    const bool exit = f == films;
    const double loss = u(gen) < 0.5 ? 0.0 : (u(gen) < 0.8 ? 0.3 * u(gen) : -0.01 * u(gen));
    const cplx k{0.0, exit ? std::abs(loss) : loss};
    const cplx n3[3] = {1.3 + u(gen) + k, 1.3 + u(gen), 1.3 + u(gen) + k};
    const double size = u(gen);
    const double d = exit ? 0.0 : (size < 0.1 ? 3000.0 : (size < 0.2 ? 0.0 : 400.0)) * u(gen);
    const double pick = u(gen);
    const double axis = u(gen);
    const double tilt = axis < 0.1   ? 0.0
                        : axis < 0.2 ? std::pow(10.0, -5.0 - 3.0 * u(gen))
                                     : 180.0 * u(gen);
    // a metal now and then (reflection near -1 below an anisotropic film)
    const cplx metal{0.1 + 0.3 * u(gen), 2.0 + 3.0 * u(gen)};
    layers.push_back(pick < 0.2   ? isotropic(u(gen) < 0.3 ? metal : n3[0], d)
                     : pick < 0.6 ? uniaxial(n3[0], n3[2], tilt, 360.0 * u(gen), d)
                                  : biaxial(n3, 360.0 * u(gen), 180.0 * u(gen), 360.0 * u(gen), d));
    phase += 2.0 * kPi * d / kWl * 2.3;
  }
  if (u(gen) < 0.7 && layers.back().kind != 0) {
    layers.back() = isotropic(1.5);
  }
  return layers;
}

// 1 to 20 points lit from an entry of index n0 (Kx, q_0), at angles from the
// whole range: normal, grazing (89.99 degrees, and exactly 90 where
// `ninety`), -60 degrees (total reflection beside a rarer layer) and any
// between -89 and 89.
struct Points {
  std::vector<cplx> kx, q0;
};

Points random_points(std::mt19937_64& gen, cplx n0, bool ninety) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t count = 1 + static_cast<std::size_t>(u(gen) * 20.0);
  Points pts{std::vector<cplx>(count), std::vector<cplx>(count)};
  for (std::size_t m = 0; m < count; ++m) {
    const double pick = u(gen);
    const double theta = ninety ? (pick < 0.15   ? 0.0
                                   : pick < 0.25 ? 90.0
                                   : pick < 0.35 ? 89.99
                                   : pick < 0.45 ? -60.0
                                                 : -89.0 + 178.0 * u(gen))
                                : (pick < 0.15   ? 0.0
                                   : pick < 0.3  ? 89.99
                                   : pick < 0.45 ? -60.0
                                                 : -89.0 + 178.0 * u(gen));
    pts.kx[m] = n0 * std::sin(theta * kDeg);
    pts.q0[m] = n0 * std::cos(theta * kDeg);
  }
  return pts;
}

// The short forms (an anisotropic layer by its eigenvectors where they are
// defined, an interface below an isotropic layer by 2x2 elimination) and the
// general ones (subspaces, 4x4 systems with pivoting) give the same Jones
// matrices and powers on random stacks from the whole domain (random_stack)
// at normal, grazing, negative and totally reflected angles.
TEST(Aniso, ShortFormsEqualGeneralForms) {
  std::mt19937_64 gen(20261217);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double angles[] = {0.0, 1e-7, -30.0, 60.0, 89.9, -89.99};
  double films[3] = {0.0, 0.0, 0.0};
  double eigen_films[3] = {0.0, 0.0, 0.0};
  for (int trial = 0; trial < 400; ++trial) {
    double phase = 0.0;
    const std::vector<AnisoLayer> layers = random_stack(gen, phase);
    for (const double theta : angles) {
      const cplx n0 = layers[0].n;
      const double th = theta * kDeg;
      Jones4 a{};
      Jones4 b{};
      AnisoSolver solver;
      solver.solve(layers.data(), layers.size(), kWl, n0 * std::sin(th), n0 * std::cos(th), a);
      solver.use_short_forms(false);
      solver.solve(layers.data(), layers.size(), kWl, n0 * std::sin(th), n0 * std::cos(th), b);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " angle " << theta);
      const double tol = kPaths * (1.0 + phase);
      for (int o = 0; o < 2; ++o) {
        for (int i = 0; i < 2; ++i) {
          EXPECT_LE(std::abs(a.r[o][i] - b.r[o][i]), tol * std::max(1.0, std::abs(b.r[o][i])));
          if (std::isfinite(b.t[o][i].real())) {
            EXPECT_LE(std::abs(a.t[o][i] - b.t[o][i]), tol * std::max(1.0, std::abs(b.t[o][i])));
          }
        }
        EXPECT_LE(std::abs(a.R[o] - b.R[o]), tol);
        EXPECT_LE(std::abs(a.T[o] - b.T[o]), tol * std::max(1.0, b.T[o]));
        EXPECT_TRUE(std::isfinite(a.R[o]) && std::isfinite(a.T[o]));
      }
    }
    for (std::size_t j = 1; j + 1 < layers.size(); ++j) {
      const auto kind = static_cast<std::size_t>(layers[j].kind);
      AnisoSolver::Modes m;
      AnisoSolver::modes(layers[j], 0.3, 1.0, m);
      films[kind] += 1;
      eigen_films[kind] += m.eigen ? 1 : 0;
    }
  }
  // The closed forms are the rule, the subspaces the exception (uniaxial
  // axes along the normal; biaxial roots within 1e-3 of each other).
  for (const std::size_t kind : {std::size_t{1}, std::size_t{2}}) {
    EXPECT_GT(eigen_films[kind], 0.8 * films[kind]) << "kind " << kind;
  }
}

// The vector kernel against the scalar solver, point by point, on random
// stacks from the whole domain (random_stack; every grid
// of angles mixes normal, grazing, negative and totally reflected ones, and
// degenerate points the kernel hands back to the scalar solver), on every
// instruction-set target this machine runs. A point's result does not
// depend on the points beside it in its vector: each one solved alone gives
// the same bits.
class AnisoEveryTarget : public ::testing::Test {
 protected:
  void TearDown() override { lanes_force_targets(0); }
};

TEST_F(AnisoEveryTarget, VectorKernelEqualsScalar) {
  std::mt19937_64 gen(20261218);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  AnisoLanes lanes;
  AnisoSolver scalar;
  const auto targets = lanes_targets();
  ASSERT_FALSE(targets.empty());
  for (int trial = 0; trial < 600; ++trial) {
    const auto& [bit, name] = targets[static_cast<std::size_t>(trial) % targets.size()];
    lanes_force_targets(bit);
    double phase = 0.0;
    const std::vector<AnisoLayer> layers = random_stack(gen, phase);
    const auto [kx, q0] = random_points(gen, layers[0].n, false);
    const std::size_t count = kx.size();
    std::vector<Jones4> got(count);
    lanes.solve(layers.data(), layers.size(), kWl, kx.data(), q0.data(), count, got.data());
    const double tol = kPaths * (1.0 + phase);
    for (std::size_t m = 0; m < count; ++m) {
      SCOPED_TRACE(testing::Message() << name << " trial " << trial << " point " << m);
      Jones4 want{};
      scalar.solve(layers.data(), layers.size(), kWl, kx[m], q0[m], want);
      for (int o = 0; o < 2; ++o) {
        for (int i = 0; i < 2; ++i) {
          EXPECT_LE(std::abs(got[m].r[o][i] - want.r[o][i]),
                    tol * std::max(1.0, std::abs(want.r[o][i])));
          if (std::isfinite(want.t[o][i].real())) {
            EXPECT_LE(std::abs(got[m].t[o][i] - want.t[o][i]),
                      tol * std::max(1.0, std::abs(want.t[o][i])));
          } else {
            EXPECT_TRUE(std::isnan(got[m].t[o][i].real()));
          }
        }
        EXPECT_LE(std::abs(got[m].R[o] - want.R[o]), tol);
        EXPECT_LE(std::abs(got[m].T[o] - want.T[o]), tol * std::max(1.0, want.T[o]));
      }
      Jones4 alone{};
      lanes.solve(layers.data(), layers.size(), kWl, &kx[m], &q0[m], 1, &alone);
      for (int o = 0; o < 2; ++o) {
        for (int i = 0; i < 2; ++i) {
          EXPECT_EQ(alone.r[o][i], got[m].r[o][i]);
        }
        EXPECT_EQ(alone.R[o], got[m].R[o]);
        EXPECT_EQ(alone.T[o], got[m].T[o]);
      }
    }
  }
}

// Stacks with incoherent layers on the vector kernel (each gap solved from
// above, and from below as the mirrored, reversed gap) against the scalar
// solver's two solves of every gap, point by point: random stacks from the
// whole domain (random_stack) with thick isotropic slabs flagged incoherent
// between their films (lossless or absorbing, denser or rarer than the
// entry, so that some are lit only by evanescent waves; no gain medium: the
// decay rule's reflectances far above 1 at its faces leave the power chain
// ill-conditioned, and its thick gain slabs meaningless past threshold), at
// normal, grazing, negative and totally reflected angles, on every
// instruction-set target. An anisotropic exit or incoherent layer takes the
// scalar solver's route, so it is equal bit for bit.
TEST_F(AnisoEveryTarget, MixedVectorKernelEqualsScalar) {
  std::mt19937_64 gen(20270104);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  AnisoLanes lanes;
  AnisoSolver scalar;
  const auto targets = lanes_targets();
  for (int trial = 0; trial < 500; ++trial) {
    const auto& [bit, name] = targets[static_cast<std::size_t>(trial) % targets.size()];
    lanes_force_targets(bit);
    double phase = 0.0;
    std::vector<AnisoLayer> layers = random_stack(gen, phase);
    std::string flags(layers.size(), 'c');
    flags.front() = flags.back() = 'i';
    const int slabs = 1 + static_cast<int>(u(gen) * 2.0);
    for (int k = 0; k < slabs; ++k) {
      const auto at = 1 + static_cast<std::size_t>(u(gen) * static_cast<double>(layers.size() - 1));
      const double pick = u(gen);
      const cplx n = pick < 0.5   ? cplx{1.45 + u(gen), 0.0}
                     : pick < 0.8 ? cplx{1.5, 1e-6 * u(gen)}
                                  : cplx{1.0 + 0.2 * u(gen), 0.0};
      layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(at),
                    isotropic(n, 1e4 + 1e6 * u(gen)));
      flags.insert(flags.begin() + static_cast<std::ptrdiff_t>(at), 'i');
    }
    const bool anisotropic_exit = layers.back().kind != 0;
    const auto [kx, q0] = random_points(gen, layers[0].n, true);
    const std::size_t count = kx.size();
    std::vector<Mueller4> got(count);
    lanes.solve_mixed(layers.data(), flags.data(), layers.size(), kWl, kx.data(), q0.data(), count,
                      got.data());
    const double tol = 10.0 * kPaths * (1.0 + phase);
    for (std::size_t m = 0; m < count; ++m) {
      SCOPED_TRACE(testing::Message() << name << " trial " << trial << " point " << m);
      Mueller4 want{};
      scalar.solve_mixed(layers.data(), flags.data(), layers.size(), kWl, kx[m], q0[m], want);
      for (std::size_t e = 0; e < 16; ++e) {
        EXPECT_LE(std::abs(got[m].M_R[e] - want.M_R[e]),
                  tol * std::max(1.0, std::abs(want.M_R[e])));
        if (std::isfinite(want.M_T[e])) {
          EXPECT_LE(std::abs(got[m].M_T[e] - want.M_T[e]),
                    tol * std::max(1.0, std::abs(want.M_T[e])));
        } else {
          EXPECT_TRUE(std::isnan(got[m].M_T[e]));
        }
        if (anisotropic_exit) {
          EXPECT_EQ(got[m].M_R[e], want.M_R[e]);
        }
      }
      for (int o = 0; o < 2; ++o) {
        EXPECT_LE(std::abs(got[m].R[o] - want.R[o]), tol * std::max(1.0, want.R[o]));
        EXPECT_LE(std::abs(got[m].T[o] - want.T[o]), tol * std::max(1.0, want.T[o]));
      }
      Mueller4 alone{};
      lanes.solve_mixed(layers.data(), flags.data(), layers.size(), kWl, &kx[m], &q0[m], 1, &alone);
      for (std::size_t e = 0; e < 16; ++e) {
        EXPECT_EQ(alone.M_R[e], got[m].M_R[e]);
      }
    }
  }
}

// Degenerate modes: a uniaxial film with its optic axis along the normal at
// normal incidence, approached by tilts and angles down to 1e-12 deg: no NaN,
// and the result moves continuously into the degenerate point. A uniaxial
// film with n_o = n_e equals the isotropic one.
TEST(Aniso, ContinuousAtDegeneracy) {
  const cplx no{1.7, 0.01};
  const cplx ne{1.5, 0.0};
  const Jones4 at = solve({isotropic(1.0), uniaxial(no, ne, 0.0, 0.0, 321.0), isotropic(1.5)}, 0.0);
  for (const double eps : {1e-3, 1e-6, 1e-9, 1e-12}) {
    const Jones4 tilt =
        solve({isotropic(1.0), uniaxial(no, ne, eps, 30.0, 321.0), isotropic(1.5)}, 0.0);
    const Jones4 angle =
        solve({isotropic(1.0), uniaxial(no, ne, 0.0, 30.0, 321.0), isotropic(1.5)}, eps);
    for (int o = 0; o < 2; ++o) {
      for (int i = 0; i < 2; ++i) {
        EXPECT_LE(std::abs(tilt.r[o][i] - at.r[o][i]), 10.0 * eps * eps + 1e-14) << eps;
        EXPECT_LE(std::abs(tilt.t[o][i] - at.t[o][i]), 10.0 * eps * eps + 1e-14) << eps;
        EXPECT_LE(std::abs(angle.r[o][i] - at.r[o][i]), 10.0 * eps + 1e-14) << eps;
      }
    }
  }
  const Jones4 iso = solve({isotropic(1.0), isotropic(no, 321.0), isotropic(1.5)}, 35.0);
  const Jones4 same =
      solve({isotropic(1.0), uniaxial(no, no, 40.0, 70.0, 321.0), isotropic(1.5)}, 35.0);
  for (int o = 0; o < 2; ++o) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(std::abs(same.r[o][i] - iso.r[o][i]), 0.0, kClosedForm);
      EXPECT_NEAR(std::abs(same.t[o][i] - iso.t[o][i]), 0.0, kClosedForm);
    }
  }
}

// No thickness overflows: an opaque absorbing biaxial film gives the
// reflection of its half-space and T = 0, not NaN.
TEST(Aniso, OpaqueFilmHasNoOverflow) {
  const cplx n3[3] = {cplx{2.0, 0.5}, cplx{2.2, 0.3}, cplx{1.9, 0.4}};
  const Jones4 thick =
      solve({isotropic(1.0), biaxial(n3, 20.0, 40.0, 60.0, 1e7), isotropic(1.5)}, 40.0);
  AnisoLayer half = biaxial(n3, 20.0, 40.0, 60.0);
  const Jones4 bulk = solve({isotropic(1.0), half}, 40.0);
  for (int o = 0; o < 2; ++o) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(std::abs(thick.r[o][i] - bulk.r[o][i]), 0.0, kClosedForm);
      EXPECT_EQ(std::abs(thick.t[o][i]), 0.0);
    }
    EXPECT_EQ(thick.T[o], 0.0);
  }
}

// A thick glass slab in air, flagged incoherent, at normal incidence: R =
// 2 R1 / (1 + R1) and T = 1 - R with R1 the single face's reflectance, and
// every beam keeps the polarisation of a normal reflection, M_R / M00 =
// diag(1, 1, -1, -1) (r_p = -r_s), M_T / M00 the identity. The same for a
// birefringent plate, each polarisation along an axis.
TEST(Aniso, IncoherentSlabClosedForm) {
  const cplx n{1.5, 0.0};
  const std::vector<AnisoLayer> layers{isotropic(1.0), isotropic(n, 1e6), isotropic(1.0)};
  const char flags[] = {'i', 'i', 'i'};
  AnisoSolver solver;
  Mueller4 out{};
  solver.solve_mixed(layers.data(), flags, 3, kWl, 0.0, 1.0, out);
  const double r1 = std::norm((1.0 - n) / (1.0 + n));
  const double R = 2.0 * r1 / (1.0 + r1);
  for (int pol = 0; pol < 2; ++pol) {
    EXPECT_NEAR(out.R[pol], R, kClosedForm);
    EXPECT_NEAR(out.T[pol], 1.0 - R, kClosedForm);
  }
  const double sign_r[4] = {1.0, 1.0, -1.0, -1.0};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_NEAR(out.M_R[i * 4 + j], i == j ? R * sign_r[i] : 0.0, kClosedForm);
      EXPECT_NEAR(out.M_T[i * 4 + j], i == j ? 1.0 - R : 0.0, kClosedForm);
    }
  }
  // A birefringent plate, its optic axis in the surface along y: s light
  // sees n_e, p light n_o, each the slab above with its own index.
  const cplx no{1.5, 0.0};
  const cplx ne{1.6, 0.0};
  const std::vector<AnisoLayer> plate{isotropic(1.0), uniaxial(no, ne, 90.0, 90.0, 1e6),
                                      isotropic(1.0)};
  solver.solve_mixed(plate.data(), flags, 3, kWl, 0.0, 1.0, out);
  const cplx index[2] = {ne, no};
  for (int pol = 0; pol < 2; ++pol) {
    const double face = std::norm((1.0 - index[pol]) / (1.0 + index[pol]));
    EXPECT_NEAR(out.R[pol], 2.0 * face / (1.0 + face), kClosedForm);
    EXPECT_NEAR(out.T[pol], 1.0 - 2.0 * face / (1.0 + face), kClosedForm);
  }
}

TEST(Aniso, RefusesBadLayouts) {
  AnisoSolver solver;
  Jones4 out{};
  const std::vector<AnisoLayer> one{isotropic(1.0)};
  EXPECT_THROW(solver.solve(one.data(), 1, 1.0, 0.0, 1.0, out), std::invalid_argument);
  const std::vector<AnisoLayer> entry{uniaxial(1.5, 1.6, 10.0, 0.0), isotropic(1.0)};
  EXPECT_THROW(solver.solve(entry.data(), 2, 1.0, 0.0, 1.0, out), std::invalid_argument);
}

}  // namespace
}  // namespace filmstack
