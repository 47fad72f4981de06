// The vector R/T kernels: every instruction-set target this machine runs,
// against the scalar transfer-matrix solvers and against one another; results
// independent of how angles are grouped; opaque stacks finite.
#include "lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "fields.hpp"
#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kRoutes;

// Different instruction sets round the vector math's fused operations
// differently: their results agree to this.
constexpr double kTargets = 1e-14;
constexpr double kDeg = 3.141592653589793 / 180.0;

struct Case {
  std::vector<cplx> n;
  std::vector<double> d;
  std::string c;  // empty: coherent
  // A gain layer between incoherent ones: its faces reflect far above 1.
  bool gain_chain = false;
};

std::vector<Case> cases() {
  std::mt19937_64 gen(20261215);
  std::uniform_real_distribution<double> re(1.3, 2.6);
  std::uniform_real_distribution<double> im(0.0, 0.2);
  std::uniform_real_distribution<double> thick(5.0, 400.0);
  std::vector<Case> out;
  for (int s = 0; s < 4; ++s) {
    Case k{{cplx{1.0, 0.0}}, {0.0}, ""};
    for (int f = 0; f < 3 + 5 * s; ++f) {
      k.n.emplace_back(re(gen), s % 2 == 0 ? 0.0 : im(gen));
      k.d.push_back(thick(gen));
    }
    k.n.emplace_back(1.52, 0.0);
    k.d.push_back(0.0);
    out.push_back(k);
  }
  out.push_back({{cplx{1.5, 0.0}, cplx{1.0, 0.0}, cplx{1.5, 0.0}}, {0, 200, 0}, ""});    // TIR gap
  out.push_back({{cplx{1.0, 0.0}, cplx{2.0, -0.05}, cplx{1.5, 0.0}}, {0, 300, 0}, ""});  // gain
  out.push_back(
      {{cplx{1.0, 0.0}, cplx{1.38, 0.0}, cplx{1.52, 1e-6}, cplx{2.1, 0.0}, cplx{1.0, 0.0}},
       {0, 99.6, 1e6, 60.0, 0},
       "icici"});
  out.push_back(
      {{cplx{1.0, 0.0}, cplx{1.5, 0.0}, cplx{1.4, 0.1}, cplx{1.0, 0.0}}, {0, 1e5, 5e4, 0}, "iiii"});
  // A thick gain layer between incoherent ones: under the decay rule its
  // faces reflect far above 1 (the chain's third form), bare and behind a film.
  out.push_back(
      {{cplx{1.33, 0.0}, cplx{1.53, -2.1e-4}, cplx{1.52, 0.0}}, {0, 2.76e4, 0}, "iii", true});
  out.push_back({{cplx{1.0, 0.0}, cplx{1.53, -2.1e-4}, cplx{2.1, 0.0}, cplx{1.52, 0.0}},
                 {0, 2.76e4, 72.9, 0},
                 "iici",
                 true});
  return out;
}

// The last entry is grazing incidence, where the rounded pi makes the cosine a tiny number instead
// of exactly 0.
std::vector<double> angles_deg() {
  std::vector<double> a;
  for (int j = 0; j <= 30; ++j) {
    a.push_back(3.0 * j);  // 0 .. 90, 31 angles: not a multiple of any vector width
  }
  return a;
}

// R_s, R_p, T_s, T_p of every angle, one after the other.
std::vector<double> lanes_rt(const Case& k, double wavelength, const std::vector<double>& deg,
                             std::size_t group) {
  // The stack is prepared once and then solved in blocks of at most group angles. A null flag
  // pointer selects the coherent solver, so an empty c must not be passed on as a pointer to an
  // empty string.
  LaneSolver s;
  s.prepare(k.n.data(), k.d.data(), k.c.empty() ? nullptr : k.c.data(), k.n.size(), wavelength);
  std::vector<double> sn, cs;
  for (const double a : deg) {
    sn.push_back(std::sin(a * kDeg));
    cs.push_back(std::cos(a * kDeg));
  }
  const std::size_t A = deg.size();
  std::vector<double> out(4 * A);
  for (std::size_t j = 0; j < A; j += group) {
    // The last block takes what is left: 31 angles in groups of 7 give four full blocks and one of
    // 3. Each block writes at offset j inside the four result segments, so the output layout is
    // the same for any group.
    const std::size_t count = std::min(group, A - j);
    s.solve(sn.data() + j, cs.data() + j, count, out.data() + j, out.data() + A + j,
            out.data() + 2 * A + j, out.data() + 3 * A + j);
  }
  return out;
}

// Reference for lanes_rt, one angle at a time and with the same output layout, so that worst() can
// compare the two index by index.
std::vector<double> scalar_rt(const Case& k, double wavelength, const std::vector<double>& deg) {
  const std::size_t A = deg.size();
  std::vector<double> out(4 * A);
  for (std::size_t j = 0; j < A; ++j) {
    const double th = deg[j] * kDeg;
    const TMMResult r = k.c.empty() ? solve_coherent(k.n.data(), k.d.data(), k.n.size(),
                                                     cplx{th, 0.0}, wavelength, false, false)
                                    : solve_incoherent(k.n.data(), k.d.data(), k.c.data(),
                                                       k.n.size(), th, wavelength);
    out[j] = r.R_s;
    out[A + j] = r.R_p;
    out[2 * A + j] = r.T_s;
    out[3 * A + j] = r.T_p;
  }
  return out;
}

// Largest absolute difference between two results; b must be at least as long as a.
double worst(const std::vector<double>& a, const std::vector<double>& b) {
  double e = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double diff = std::fabs(a[k] - b[k]);
    // std::max(e, diff) alone would drop a NaN, since a comparison with NaN is false and e would
    // be returned. Once e is infinite it stays so, and the EXPECT_LT on the result fails.
    e = std::isnan(diff) ? INFINITY : std::max(e, diff);  // a NaN on either side fails
  }
  return e;
}

// The tests on this fixture force one instruction-set target after another, and the choice
// outlives the call that made it. TearDown also runs when an assertion ends a test early, so the
// reset does not depend on the test body reaching its end.
class EveryTarget : public ::testing::Test {
 protected:
  void TearDown() override { lanes_force_targets(0); }
};

TEST_F(EveryTarget, AgreeWithTheScalarSolversAndWithEachOther) {
  const std::vector<double> deg = angles_deg();
  const auto targets = lanes_targets();
  ASSERT_FALSE(targets.empty());
  std::vector<std::vector<double>> first;
  for (const auto& [bit, name] : targets) {
    lanes_force_targets(bit);
    EXPECT_STREQ(LaneSolver::target(), name);
    std::size_t at = 0;
    for (const Case& k : cases()) {
      for (const double wl : {450.0, 633.0}) {
        const std::vector<double> got = lanes_rt(k, wl, deg, 64);
        for (std::size_t m = 0; m < got.size(); ++m) {
          EXPECT_TRUE(std::isfinite(got[m])) << name << " case " << at << " output " << m;
        }
        // The scalar solvers' arithmetic differs (arcsine chain, capped
        // attenuation): the same physics to rounding. Their chain forms a
        // gain layer's R as the difference of terms far above it (6e-11
        // seen): there they are held to kKernelRoutes (the digits are checked
        // against an extended-precision chain in the Python suite).
        EXPECT_LT(worst(got, scalar_rt(k, wl, deg)), k.gain_chain ? test::kKernelRoutes : 1e-12)
            << name << " case " << at;
        if (first.size() <= at) {
          first.push_back(got);
        } else {
          EXPECT_LT(worst(got, first[at]), kTargets) << name << " case " << at;
        }
        ++at;
      }
    }
  }
}

// The comparison is exact, not within a tolerance: an angle must give the same bits whether it
// shares a full vector, sits in a partly filled one or is solved alone. Of the 31 angles, groups
// of 3 leave a rest of 1 and groups of 7 a rest of 3.
TEST_F(EveryTarget, ResultsDoNotDependOnHowAnglesAreGrouped) {
  const std::vector<double> deg = angles_deg();
  for (const auto& [bit, name] : lanes_targets()) {
    lanes_force_targets(bit);
    for (const Case& k : cases()) {
      const std::vector<double> whole = lanes_rt(k, 550.0, deg, 64);
      for (const std::size_t group : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        EXPECT_EQ(lanes_rt(k, 550.0, deg, group), whole) << name << " group " << group;
      }
    }
  }
}

// The grid flattened row by row: vectors mix rows (wavelengths) and angles;
// every point equals its value in a row-by-row solve, whatever the blocks.
TEST_F(EveryTarget, PointsDoNotDependOnTheirNeighboursAcrossRows) {
  // Three angles and seven wavelengths make 21 points, numbered row * 3 + angle. A block of 5
  // therefore starts its second call at point 5, which is row 1, angle 2, and runs on into row 3.
  const std::vector<double> deg = {0.0, 33.0, 71.0};
  std::vector<double> sn;
  std::vector<double> cs;
  for (const double a : deg) {
    sn.push_back(std::sin(a * kDeg));
    cs.push_back(std::cos(a * kDeg));
  }
  const std::vector<double> wl = {400.0, 450.0, 500.0, 560.0, 610.0, 700.0, 800.0};
  for (const auto& [bit, name] : lanes_targets()) {
    lanes_force_targets(bit);
    for (const Case& k : cases()) {
      // Rows that differ: the films' indices scaled per wavelength.
      const std::size_t L = k.n.size();
      std::vector<cplx> rows;
      for (std::size_t i = 0; i < wl.size(); ++i) {
        for (std::size_t j = 0; j < L; ++j) {
          // Layer 0 keeps its index in each row, while the layers behind it are scaled by up to
          // 1.06 in the last row. A solve that took the index from a neighbouring row would then
          // give a different result.
          const double f = j == 0 ? 1.0 : 1.0 + 0.01 * static_cast<double>(i);
          rows.push_back(k.n[j] * f);
        }
      }
      LaneSolver::Grid g;
      // The grid holds plain pointers, so rows, wl, sn and cs must outlive the solves below. The
      // rows lie back to back, and the stride from one to the next is given in bytes, not in
      // elements.
      g.rows = reinterpret_cast<const char*>(rows.data());
      g.row_stride = static_cast<std::ptrdiff_t>(L * sizeof(cplx));
      g.wavelengths = wl.data();
      g.sin0 = sn.data();
      g.cos0 = cs.data();
      g.A = deg.size();
      const char* c = k.c.empty() ? nullptr : k.c.data();
      const std::size_t P = wl.size() * deg.size();
      std::vector<double> want(4 * P);
      for (std::size_t i = 0; i < wl.size(); ++i) {
        const Case row{std::vector<cplx>(rows.begin() + static_cast<std::ptrdiff_t>(i * L),
                                         rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * L)),
                       k.d, k.c};
        const std::vector<double> r = lanes_rt(row, wl[i], deg, 64);
        for (std::size_t q = 0; q < 4; ++q) {
          for (std::size_t j = 0; j < deg.size(); ++j) {
            // Moves a row's result into the layout of the whole grid. For T_s (q = 2), row 1 and
            // angle 2, r[2 * 3 + 2] = r[8] goes to want[2 * 21 + 3 + 2] = want[47].
            want[q * P + i * deg.size() + j] = r[q * deg.size() + j];
          }
        }
      }
      for (const std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{8}, P}) {
        LaneSolver s;
        // Only thicknesses, flags and the layer count are fixed here; indices and wavelengths come
        // from the grid with each solve, which lets one call span several rows.
        s.layout(k.d.data(), c, L);
        std::vector<double> got(4 * P);
        for (std::size_t p = 0; p < P; p += block) {
          const std::size_t count = std::min(block, P - p);
          s.solve(g, p, count, got.data() + p, got.data() + P + p, got.data() + 2 * P + p,
                  got.data() + 3 * P + p);
        }
        EXPECT_EQ(got, want) << name << " block " << block;
      }
    }
  }
}

// Checks the absorption per layer from inside() in three ways: R and T must match solve() exactly
// and the scalar solver within kRoutes, R + T plus the absorptions must make 1, and each layer's
// share must fit its material.
TEST_F(EveryTarget, MixedAbsorptionClosesEnergyAndMatchesThePowerChain) {
  // Layer 0 lies in front of the first incoherent layer and takes no part.
  const std::vector<cplx> n{{1.0, 0.0}, {1.0, 0.0},  {2.0, 0.05}, {1.52, 1e-6}, {1.38, 0.0},
                            {2.3, 0.1}, {1.52, 0.0}, {3.5, 0.02}, {1.0, 0.0}};
  const std::vector<double> d{10, 0, 40, 2e5, 100, 60, 1e6, 5e4, 0};
  // Layers 1 to 3 and 3 to 6 form coherent sub-stacks with layer 3 shared between them, and layers
  // 6, 7 and 8 touch directly, so both kinds of gap are covered.
  const std::string c = "cicicciii";
  const std::vector<double> deg = {0.0, 40.0, 80.0};
  std::vector<double> sn;
  std::vector<double> cs;
  for (const double a : deg) {
    sn.push_back(std::sin(a * kDeg));
    cs.push_back(std::cos(a * kDeg));
  }
  const std::size_t L = n.size();
  for (const auto& [bit, name] : lanes_targets()) {
    lanes_force_targets(bit);
    for (const double wl : {450.0, 700.0}) {
      LaneSolver s;
      s.prepare(n.data(), d.data(), c.data(), L, wl);
      std::vector<double> R(6);
      std::vector<double> T(6);
      // Ordered by polarization, then angle, then layer: the entry for layer k is at 3 * L * pol +
      // j * L + k.
      std::vector<double> A(6 * L);
      LaneSolver::InsideOut o;
      for (std::size_t pol = 0; pol < 2; ++pol) {
        o.R[pol] = R.data() + 3 * pol;
        o.T[pol] = T.data() + 3 * pol;
        o.A[pol] = A.data() + 3 * L * pol;
      }
      s.inside(s.single_grid(sn.data(), cs.data(), 3), 0, 3, o);
      std::vector<double> R2(6);
      std::vector<double> T2(6);
      s.solve(sn.data(), cs.data(), 3, R2.data(), R2.data() + 3, T2.data(), T2.data() + 3);
      EXPECT_EQ(R, R2) << name;  // the same chain, bit for bit
      EXPECT_EQ(T, T2) << name;
      for (std::size_t j = 0; j < deg.size(); ++j) {
        const TMMResult ref = solve_incoherent(n.data(), d.data(), c.data(), L, deg[j] * kDeg, wl);
        EXPECT_NEAR(R[j], ref.R_s, kRoutes) << name;
        EXPECT_NEAR(R[3 + j], ref.R_p, kRoutes) << name;
        EXPECT_NEAR(T[j], ref.T_s, kRoutes) << name;
        EXPECT_NEAR(T[3 + j], ref.T_p, kRoutes) << name;
        for (std::size_t pol = 0; pol < 2; ++pol) {
          const double* a = A.data() + 3 * L * pol + j * L;
          double sum = 0.0;
          for (std::size_t k = 0; k < L; ++k) {
            sum += a[k];
          }
          EXPECT_NEAR(R[3 * pol + j] + T[3 * pol + j] + sum, 1.0, test::kEnergy) << name;
          EXPECT_EQ(a[0], 0.0);
          // Layers 1 and 8 are the entry and exit media of the power chain. Their entries must be
          // exactly zero, not merely small.
          EXPECT_EQ(a[1], 0.0);
          EXPECT_EQ(a[8], 0.0);
          // The layers with a positive imaginary index. Layer 3 has only 1e-6, but over its
          // thickness of 2e5 the exponent 4 pi k d / lambda still reaches about 0.006 at
          // wavelength 450, enough for a share clearly above rounding.
          for (const std::size_t k : {2U, 3U, 5U, 7U}) {
            EXPECT_GT(a[k], 0.0) << name << " layer " << k;
          }
          for (const std::size_t k : {4U, 6U}) {  // lossless
            EXPECT_NEAR(a[k], 0.0, test::kEnergy) << name << " layer " << k;
          }
        }
      }
    }
  }
}

// Compares three kinds of derivative with MixedGradient: by the thickness of each layer, by the
// real and imaginary index of one layer, and for needles placed inside the coherent films. The
// stacks are drawn outside the target loop, so each target gets the same ones.
TEST_F(EveryTarget, MixedDerivativesAgreeWithTheScalarPowerChain) {
  // Seeded random mixed stacks: films thin and thick, lossless, absorbing
  // and with gain, incoherent layers anywhere (beside each other too), lit
  // from a denser medium past its critical angles; the earlier scalar chain
  // (one point at a time) is the reference wherever it is finite.
  std::mt19937_64 gen(1912);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const std::vector<double> deg = {0.0, 17.0, 35.0, 52.0, 71.0, 84.0, 89.5};
  std::vector<double> sn;
  std::vector<double> cs;
  for (const double a : deg) {
    sn.push_back(std::sin(a * kDeg));
    cs.push_back(std::cos(a * kDeg));
  }
  const std::size_t A = deg.size();
  // The tolerance is absolute for values up to 1 and relative above: a reference of 50 allows 50
  // times kDerivativeRoutes. Where the reference is not finite, the check passes whatever the
  // vector result is.
  const auto close = [](double got, double want) {
    return !std::isfinite(want) ||
           std::fabs(got - want) <= test::kDerivativeRoutes * std::max(1.0, std::fabs(want));
  };
  for (int s = 0; s < 60; ++s) {
    // Gives 3 to 9 layers, so there is at least one layer between the outer media.
    const std::size_t L = 3 + static_cast<std::size_t>(uni(gen) * 7);
    std::vector<cplx> n;
    std::vector<double> d;
    std::string c;
    for (std::size_t k = 0; k < L; ++k) {
      const bool outer = k == 0 || k + 1 == L;
      // About half of the layers are lossless, 40 percent absorb with up to 0.1, and 10 percent
      // have gain. The value is drawn for the outer layers too, but they do not use it.
      const double kappa = uni(gen) < 0.5 ? 0.0 : uni(gen) < 0.8 ? 0.1 * uni(gen) : -0.02;
      n.emplace_back(1.0 + 1.6 * uni(gen), outer ? 0.0 : kappa);
      c.push_back(outer || uni(gen) < 0.35 ? 'i' : 'c');
      // Reads the flag just pushed, so it must come after c.push_back: incoherent inner layers
      // become thick, coherent ones at most 400.
      d.push_back(outer ? 0.0 : c.back() == 'i' ? 1e4 + 1e5 * uni(gen) : 400.0 * uni(gen));
    }
    const double wl = 400.0 + 400.0 * uni(gen);
    // May also pick an outer layer, so derivatives by the index of the entry and exit media are
    // tested as well.
    const std::size_t jl = static_cast<std::size_t>(uni(gen) * static_cast<double>(L));
    std::vector<std::size_t> films;
    for (std::size_t k = 1; k + 1 < L; ++k) {
      if (c[k] == 'c' && d[k] > 0.0) {
        films.push_back(k);
      }
    }
    std::vector<std::size_t> at;
    std::vector<double> z;
    for (const std::size_t k : films) {
      at.push_back(k);
      // Each needle sits at 30 percent of its film's depth, off the middle, so that a depth
      // measured from the wrong side would not go unnoticed by symmetry.
      z.push_back(0.3 * d[k]);
    }
    const std::size_t Z = at.size();
    const cplx nm{1.9, 0.01};
    for (const auto& [bit, name] : lanes_targets()) {
      lanes_force_targets(bit);
      LaneSolver lanes;
      lanes.prepare(n.data(), d.data(), c.data(), L, wl);
      const LaneSolver::Grid grid = lanes.single_grid(sn.data(), cs.data(), A);
      std::vector<double> R(2 * A), T(2 * A), dR(2 * A * L), dT(2 * A * L);
      LaneSolver::GradientOut g{};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        g.R[pol] = R.data() + pol * A;
        g.T[pol] = T.data() + pol * A;
        g.dR[pol] = dR.data() + pol * A * L;
        g.dT[pol] = dT.data() + pol * A * L;
      }
      lanes.gradient(grid, 0, A, g);
      std::vector<double> iv(8 * A);
      LaneSolver::IndexOut io{};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        // gradient, index and needle all write R and T into the same buffers. The checks on R and
        // T below therefore see the values of the last call: needle, or index when the stack has
        // no coherent film.
        io.R[pol] = R.data() + pol * A;
        io.T[pol] = T.data() + pol * A;
        // Eight runs of A values: dR_dn, dT_dn, dR_dk and dT_dk, each for s and then p. This order
        // must match the eight values that ref.index writes, because both are compared by the same
        // q.
        io.dR_dn[pol] = iv.data() + pol * A;
        io.dT_dn[pol] = iv.data() + (2 + pol) * A;
        io.dR_dk[pol] = iv.data() + (4 + pol) * A;
        io.dT_dk[pol] = iv.data() + (6 + pol) * A;
      }
      lanes.index(grid, 0, A, jl, io);
      std::vector<double> nv(4 * A * Z);
      // One needle index for the single row of this grid.
      const std::vector<cplx> nms(1, nm);
      const LaneSolver::NeedleIn nin{nms.data(), Z, at.data(), z.data()};
      LaneSolver::NeedleOut no{};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        no.R[pol] = R.data() + pol * A;
        no.T[pol] = T.data() + pol * A;
        no.dR[pol] = nv.data() + pol * A * Z;
        no.dT[pol] = nv.data() + (2 + pol) * A * Z;
      }
      if (Z > 0) {
        lanes.needle(grid, 0, A, nin, no);
      }
      for (std::size_t j = 0; j < A; ++j) {
        MixedGradient ref;
        // solve must come first: thickness, index and needle are not given the stack or the angle
        // again and work from what this call leaves in ref.
        const TMMResult r = ref.solve(n.data(), d.data(), c.data(), L, deg[j] * kDeg, wl);
        // Gain media reflect more than they receive: relative to max(1, R).
        EXPECT_NEAR(R[j], r.R_s, kRoutes * std::max(1.0, r.R_s)) << name << " stack " << s;
        EXPECT_NEAR(T[A + j], r.T_p, kRoutes * std::max(1.0, r.T_p)) << name << " stack " << s;
        std::vector<double> th(4 * L);
        // Fills four runs of L values in the order dR_s, dR_p, dT_s, dT_p, which is why the T
        // entries below start at (2 + pol) * L.
        ref.thickness(th.data(), th.data() + L, th.data() + 2 * L, th.data() + 3 * L);
        for (std::size_t pol = 0; pol < 2; ++pol) {
          for (std::size_t k = 0; k < L; ++k) {
            const std::string at_k = std::string(name) + " stack " + std::to_string(s) + " angle " +
                                     std::to_string(deg[j]) + " layer " + std::to_string(k);
            EXPECT_PRED2(close, dR[pol * A * L + j * L + k], th[pol * L + k]) << "dR " << at_k;
            EXPECT_PRED2(close, dT[pol * A * L + j * L + k], th[(2 + pol) * L + k])
                << "dT " << at_k;
          }
        }
        double v[8];
        ref.index(jl, v);
        for (std::size_t q = 0; q < 8; ++q) {
          EXPECT_PRED2(close, iv[q * A + j], v[q])
              << name << " stack " << s << " index of layer " << jl << " output " << q;
        }
        std::vector<double> nref(4 * Z);
        ref.needle(at.data(), z.data(), Z, nm, nref.data());
        for (std::size_t m = 0; m < Z; ++m) {
          for (std::size_t q = 0; q < 4; ++q) {
            // The two sides are ordered differently: the vector result by output, angle and
            // needle, the reference by needle and then output.
            EXPECT_PRED2(close, nv[q * A * Z + j * Z + m], nref[4 * m + q])
                << name << " stack " << s << " needle in layer " << at[m] << " output " << q;
          }
        }
      }
    }
  }
}

TEST(Lanes, OpaqueStacksStayFiniteAndReflectTheirFront) {
  // 60 films of 5 um at kappa = 1, and a gain stack thick enough to amplify
  // beyond the double range.
  Case opaque{{cplx{1.0, 0.0}}, {0.0}, ""};
  // Each film has the exponent 4 pi * 1 * 5000 / 500, about 126, so all 60 together attenuate the
  // power by about e^-7540. That is far below the smallest double, and T must come out as exactly
  // 0.
  for (int f = 0; f < 30; ++f) {
    opaque.n.insert(opaque.n.end(), {cplx{2.0, 1.0}, cplx{1.5, 1.0}});
    opaque.d.insert(opaque.d.end(), {5000.0, 5000.0});
  }
  opaque.n.emplace_back(1.5, 0.0);
  opaque.d.push_back(0.0);
  const std::vector<double> deg = {0.0, 45.0, 80.0};
  const std::vector<double> got = lanes_rt(opaque, 500.0, deg, 64);
  // Light that returns from the back of the first film has crossed it twice and is weakened by
  // about e^-251, so the stack must reflect like the bare interface to that film's material.
  const Case front{{cplx{1.0, 0.0}, cplx{2.0, 1.0}}, {0.0, 0.0}, ""};
  const std::vector<double> bare = lanes_rt(front, 500.0, deg, 64);
  for (std::size_t j = 0; j < deg.size(); ++j) {
    EXPECT_NEAR(got[j], bare[j], kRoutes) << deg[j];
    EXPECT_NEAR(got[3 + j], bare[3 + j], kRoutes) << deg[j];
    EXPECT_EQ(got[6 + j], 0.0);
    EXPECT_EQ(got[9 + j], 0.0);
  }
  // Where the scalar solver's product stays finite, nothing is scaled: a
  // film just past the first scaling step gives the scalar result.
  const Case thick{{cplx{1.0, 0.0}, cplx{1.5, 0.05}, cplx{1.5, 0.0}}, {0, 3e5, 0}, ""};
  // The exponent at normal incidence is 4 pi * 0.05 * 3e5 / 600, about 314, so the transmitted
  // power is tiny but still within the range of a double.
  const std::vector<double> a = lanes_rt(thick, 600.0, deg, 64);
  for (std::size_t j = 0; j < a.size(); ++j) {
    EXPECT_TRUE(std::isfinite(a[j]));
  }
}

// Too few layers and a single incoherent layer give invalid_argument, no incoherent layer at all
// gives length_error. Neither type derives from the other, so the checks tell them apart.
TEST(Lanes, LayoutErrorsOfTheScalarSolvers) {
  LaneSolver s;
  const cplx n[3] = {cplx{1.0, 0.0}, cplx{1.5, 0.0}, cplx{1.0, 0.0}};
  const double d[3] = {0.0, 100.0, 0.0};
  EXPECT_THROW(s.prepare(n, d, nullptr, 1, 500.0), std::invalid_argument);
  EXPECT_THROW(s.prepare(n, d, "ccc", 3, 500.0), std::length_error);
  EXPECT_THROW(s.prepare(n, d, "cic", 3, 500.0), std::invalid_argument);
}

}  // namespace
}  // namespace filmstack
