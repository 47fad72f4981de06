// The solvers reproduce a plain transcription of their arithmetic bit for
// bit, whatever caching and fusing they do.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "reference_solver.hpp"
#include "scalar.hpp"

namespace filmstack {
namespace {

// Non-finite inputs are ordinary cases here: the solvers must agree on what they produce from
// them, too.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = 3.141592653589793 / 180.0;

// Equal bits, or both NaN (the payload of a NaN is not part of the result).
::testing::AssertionResult same(double a, double b) {
  // Comparing bits tells 0.0 from -0.0, which == would accept, while the NaN test admits pairs
  // that == would reject.
  if ((std::isnan(a) && std::isnan(b)) ||
      std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a << " != " << b;
}

// A template because the solvers and the reference return different types that share these field
// names. The checks are non-fatal, so one call reports every field that differs.
template <class A, class B>
void expect_same(const A& a, const B& b) {
  EXPECT_TRUE(same(a.R_s, b.R_s));
  EXPECT_TRUE(same(a.R_p, b.R_p));
  EXPECT_TRUE(same(a.T_s, b.T_s));
  EXPECT_TRUE(same(a.T_p, b.T_p));
  EXPECT_TRUE(same(a.R_avg, b.R_avg));
  EXPECT_TRUE(same(a.T_avg, b.T_avg));
}

// n, d and flags must have equal lengths, since the tests pass raw pointers with n.size() as the
// one count.
struct Stack {
  const char* name;
  std::vector<cplx> n;
  std::vector<double> d;
  std::string flags;  // for the incoherent solver; "" = coherent only
};

const std::vector<Stack>& stacks() {
  // Chosen to reach the special branches. At 400 and normal incidence, the first film of
  // "thick-absorber" has Im(delta) near 785, far above the cap of 35, and its 1e7 layer underflows
  // to the 1e-30 floor. "touching" mixes bare interfaces with a coherent packet, and
  // "outer-coherent" starts and ends with unflagged layers.
  static const std::vector<Stack> s = {
      {"bare", {1.0, 1.5}, {0, 0}, "ii"},
      {"ar-coating", {1.0, 1.38, 1.52}, {0, 99.6, 0}, "ici"},
      {"absorbing", {1.0, {2.1, 0.3}, {0.2, 3.0}, {1.5, 0.01}}, {0, 80, 15, 0}, "icii"},
      {"glass-to-air", {1.5, 1.9, 1.0}, {0, 120, 0}, "ici"},
      {"gain", {1.0, {1.6, -0.05}, 1.5}, {0, 200, 0}, "ici"},
      {"thick-absorber", {1.0, {2.0, 1.0}, {1.5, 0.5}, 1.5}, {0, 5e4, 1e7, 0}, "icii"},
      {"bragg",
       {1.0, 2.4, 1.46, 2.4, 1.46, 2.4, 1.46, {2.4, 0.01}, 1.46, 1.52},
       {0, 57.3, 94.2, 57.3, 94.2, 57.3, 94.2, 57.3, 94.2, 0},
       "iccciccici"},
      {"outer-coherent", {1.2, 1.0, 1.9, 1.5, 3.0, 1.1}, {0, 0, 80, 3e5, 40, 0}, "cicicc"},
      {"touching", {1.0, 1.33, {1.6, 1e-4}, 2.0, 1.52}, {0, 1e6, 2e5, 95, 0}, "iiici"},
      {"nan-index", {1.0, {kNaN, 0.0}, 1.5}, {0, 50, 0}, "iii"},
      {"inf-thickness", {1.0, 1.7, 1.5}, {0, kInf, 0}, "ici"},
      {"inf-outer", {1.0, 1.7, 1.5}, {kInf, 60, kNaN}, "ici"},
      {"zero-index", {1.0, 0.0, 1.5}, {0, 60, 0}, "ici"},
  };
  return s;
}

// In degrees. 41.8 lies just below the critical angle from 1.5 into 1.0, about 41.81, and the
// steeper ones lie beyond it; 90 leaves a cosine that is tiny but not zero.
const double kAngles[] = {0.0, 10.0, 41.8, 45.0, 60.0, 89.0, 90.0, -30.0, kNaN, kInf};
const double kWavelengths[] = {400.0, 632.8, 1e4, kNaN};

TEST(ReferenceBits, Coherent) {
  CoherentSolver solver;  // reused across calls, as in a sweep
  for (const Stack& st : stacks()) {
    SCOPED_TRACE(st.name);
    for (double deg : kAngles) {
      for (double wl : kWavelengths) {
        for (bool reverse : {false, true}) {
          const cplx th{deg * kDeg, 0.0};
          const auto want = reference::solve_coherent(st.n.data(), st.d.data(), st.n.size(), th, wl,
                                                      reverse, false);
          // The free function starts from a new solver, while the call after it uses one whose
          // cosine buffer only grows. After the ten-layer stack, shorter ones run with stale
          // entries behind their own, which must not leak into the result.
          expect_same(solve_coherent(st.n.data(), st.d.data(), st.n.size(), th, wl, reverse, false),
                      want);
          expect_same(solver.solve(st.n.data(), st.d.data(), st.n.size(), th, wl, reverse, false),
                      want);
        }
      }
    }
  }
}

// Covers what a sweep over real angles cannot: a complex theta0, as met inside an absorbing
// medium, and a stack of one layer, accepted because sub_stack is true.
TEST(ReferenceBits, SubStacksAndComplexAngles) {
  CoherentSolver solver;
  const std::vector<cplx> n{{1.5, 0.2}, 1.9, {2.4, 0.01}, 1.0};
  const std::vector<double> d{0, 70, 33, 0};
  for (std::size_t len = 1; len <= n.size(); ++len) {
    // The last angle has real part pi / 2, so its cosine is almost purely imaginary: an evanescent
    // wave at the entry.
    for (cplx th : {cplx{0.3, 0.0}, cplx{0.7, -0.2}, cplx{1.5707963267948966, 0.4}}) {
      for (bool reverse : {false, true}) {
        // Takes the trailing len layers: len = 1 is the last medium alone, len = 4 the whole
        // stack.
        const std::size_t off = n.size() - len;
        expect_same(solver.solve(n.data() + off, d.data() + off, len, th, 550.0, reverse, true),
                    reference::solve_coherent(n.data() + off, d.data() + off, len, th, 550.0,
                                              reverse, true));
      }
    }
  }
}

TEST(ReferenceBits, Incoherent) {
  // Kept across all stacks, angles and wavelengths, so state left by one call would show up as a
  // mismatch in a later one.
  IncoherentSolver solver;
  for (const Stack& st : stacks()) {
    SCOPED_TRACE(st.name);
    for (double deg : kAngles) {
      for (double wl : kWavelengths) {
        const auto want = reference::solve_incoherent(st.n.data(), st.d.data(), st.flags.data(),
                                                      st.n.size(), deg * kDeg, wl);
        // Checked against the same expected value as the reused solver below, which separates an
        // arithmetic difference from one caused by reuse.
        expect_same(solve_incoherent(st.n.data(), st.d.data(), st.flags.data(), st.n.size(),
                                     deg * kDeg, wl),
                    want);
        expect_same(
            solver.solve(st.n.data(), st.d.data(), st.flags.data(), st.n.size(), deg * kDeg, wl),
            want);
      }
    }
  }
}

// Tests the two building blocks on their own, so a mismatch in a full solve can be traced to a
// single step. Going from 1.0 into 0.5 at 0.9 rad needs a sine of about 1.57, which exercises
// total reflection.
TEST(ReferenceBits, RefractAngleAndFresnel) {
  for (cplx nf : {cplx{1.0}, cplx{1.5, 0.1}, cplx{2.0, -0.1}}) {
    for (cplx nt : {cplx{1.0}, cplx{3.0, 2.0}, cplx{0.5, 0.0}}) {
      for (cplx th : {cplx{0.0}, cplx{0.9, 0.0}, cplx{1.2, -0.3}}) {
        const cplx a = refract_angle(nf, nt, th);
        const cplx b = reference::refract_angle(nf, nt, th);
        EXPECT_TRUE(same(a.real(), b.real()));
        EXPECT_TRUE(same(a.imag(), b.imag()));
        // Each side takes cosines with its own helper and its own refracted angle, so a difference
        // in the angle can surface again in the powers.
        const FresnelPowers f = fresnel_powers(nf, nt, cos_c(th), cos_c(a));
        const auto g = reference::fresnel_powers(nf, nt, reference::ccos(th), reference::ccos(b));
        EXPECT_TRUE(same(f.T_p, g.T_p));
        EXPECT_TRUE(same(f.T_s, g.T_s));
        EXPECT_TRUE(same(f.R_p, g.R_p));
        EXPECT_TRUE(same(f.R_s, g.R_s));
      }
    }
  }
}

}  // namespace
}  // namespace filmstack
