// The grid engine and the sweeps on plain buffers, without Python: the R/T
// sweep against the scalar solvers point by point, the same bits on any
// number of threads, the first failure of a grid rethrown after it, and the
// sweeps' own refusals.
#include "sweep.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "aniso.hpp"
#include "batch.hpp"
#include "engine.hpp"
#include "inside.hpp"
#include "scalar.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using cplx = std::complex<double>;

// A seeded random stack on a grid: indices with loss and gain, a dense entry
// medium (total internal reflection), thick and thin films.
struct Case {
  // The arrays are W wavelengths by L layers in row-major order, so n[i * L + k] is layer k at
  // wavelength i. The thickness list below is written out for six layers and has to change
  // together with L.
  std::int64_t W = 23, L = 6;
  std::vector<cplx> n;
  std::vector<double> d, wl, angles_deg;
  explicit Case(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    n.resize(static_cast<std::size_t>(W * L));
    for (auto& v : n) {
      // The real part lies in 1.2 to 2.7 and the imaginary part in -0.02 to 0.28, so roughly one
      // draw in fifteen has gain. The draws are consumed in order, so adding or moving one changes
      // every later index.
      v = {1.2 + 1.5 * u(rng), 0.3 * u(rng) - 0.02};
    }
    // Layer 0 of each row is overwritten with a real index of 1.0 to 1.6, which keeps the entry
    // medium lossless and often denser than a film behind it.
    for (std::int64_t i = 0; i < W; ++i) {
      n[static_cast<std::size_t>(i * L)] = {1.0 + 0.6 * u(rng), 0.0};
    }
    d = {0.0, 80.0, 1500.0, 3.0, 220.0, 0.0};
    for (std::int64_t i = 0; i < W; ++i) {
      wl.push_back(400.0 + 25.0 * static_cast<double>(i));
    }
    angles_deg = {0.0, 15.0, 45.0, 70.0, 89.9, -30.0, 90.0};
  }
  // The grid borrows n, d and wl by pointer, so the Case must outlive it and its vectors must not
  // be resized meanwhile.
  engine::StackGrid grid() const {
    engine::StackGrid g;
    // The row stride is in bytes: six layers of 16-byte complex values make 96.
    g.rows = {reinterpret_cast<const char*>(n.data()),
              static_cast<std::ptrdiff_t>(L * static_cast<std::int64_t>(sizeof(cplx)))};
    g.W = W;
    g.L = L;
    g.d = d.data();
    g.wavelengths = wl.data();
    g.theta = engine::to_radians(angles_deg);
    g.A = static_cast<std::int64_t>(g.theta.size());
    return g;
  }
};

// Null flags select the coherent sweep. Outputs are prefilled with -1.0 so that a point the sweep
// skipped stands out against the reference.
std::array<std::vector<double>, 6> run_rt(const engine::StackGrid& g, const char* flags) {
  std::array<std::vector<double>, 6> out;
  std::array<double*, 6> ptr{};
  for (std::size_t k = 0; k < 6; ++k) {
    out[k].assign(static_cast<std::size_t>(g.W * g.A), -1.0);
    ptr[k] = out[k].data();
  }
  sweep::rt(g, flags, ptr);
  return out;
}

TEST(Sweep, RtAgreesWithTheScalarSolversAtEveryPoint) {
  const Case c(20261218);
  const engine::StackGrid g = c.grid();
  // Layers 0, 2, 3 and 5 are incoherent, which covers both kinds of gap: 2 and 3 touch, while
  // films 1 and 4 each sit in a coherent sub-stack.
  const char flags[] = "iciici";
  for (const char* f : {static_cast<const char*>(nullptr), flags}) {
    const auto out = run_rt(g, f);
    for (std::int64_t i = 0; i < g.W; ++i) {
      for (std::int64_t j = 0; j < g.A; ++j) {
        const cplx* row = c.n.data() + i * c.L;
        const cplx th{g.theta[static_cast<std::size_t>(j)], 0.0};
        const double wl = c.wl[static_cast<std::size_t>(i)];
        const TMMResult ref = f == nullptr
                                  ? solve_coherent(row, c.d.data(), 6, th, wl, false, false)
                                  : solve_incoherent(row, c.d.data(), f, 6, th.real(), wl);
        const auto at = static_cast<std::size_t>(i * g.A + j);
        // This order has to match the sweep's six output buffers: averages first, then R_s, R_p,
        // T_s, T_p.
        const std::array<double, 6> want = {ref.R_avg, ref.T_avg, ref.R_s,
                                            ref.R_p,   ref.T_s,   ref.T_p};
        for (std::size_t k = 0; k < 6; ++k) {
          // The bound is absolute up to a magnitude of 1 and relative above it, as gain can push R
          // or T past 1: 0.2 is allowed 1e-10, 50 is allowed 5e-9.
          EXPECT_NEAR(out[k][at], want[k], test::kKernelRoutes * std::max(1.0, std::fabs(want[k])))
              << "output " << k << " at (" << i << ", " << j << ")";
        }
      }
    }
  }
}

TEST(Sweep, ThreadCountsGiveTheSameBits) {
  const Case c(7);
  const engine::StackGrid g = c.grid();
  // The OpenMP setting outlives this test, so it is saved here and restored before the
  // comparisons.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const auto one = run_rt(g, nullptr);
  // At least two threads are requested, even where the default is one, so the two runs really
  // differ.
  omp_set_num_threads(std::max(2, threads));
  const auto many = run_rt(g, nullptr);
  omp_set_num_threads(threads);
  for (std::size_t k = 0; k < 6; ++k) {
    // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0.
    EXPECT_EQ(0, std::memcmp(one[k].data(), many[k].data(), one[k].size() * sizeof(double)));
  }
}

TEST(Engine, TheFirstFailureOfAGridIsRethrownAfterIt) {
  // Each point writes its own int, so concurrent points do not race; the packed bits of a
  // vector<bool> would.
  std::vector<int> seen(64 * 64, 0);
  struct NoState {};
  EXPECT_THROW(engine::run_grid<NoState>(
                   64, 64,
                   [&](NoState&, std::int64_t i, std::int64_t j) {
                     seen[static_cast<std::size_t>(i * 64 + j)] = 1;
                     if (i == 3 && j == 5) {
                       throw std::overflow_error("point (3, 5)");
                     }
                   },
                   4096),
               std::overflow_error);
  EXPECT_EQ(seen[3 * 64 + 5], 1);
  EXPECT_THROW(engine::to_radians({10.0, 90.5}), std::domain_error);
  // The sign of an angle is dropped exactly, not merely to rounding.
  EXPECT_EQ(engine::to_radians({-30.0})[0], engine::to_radians({30.0})[0]);
}

TEST(Inside, DepthsAreRefusedOutsideTheirFilms) {
  const std::vector<double> d = {0.0, 100.0, 50.0, 0.0};
  const inside::Depths field = inside::field_depths(d, {-5.0, 0.0, 99.0, 100.0, 160.0});
  // The films span 0 to 100 and 100 to 150. A depth on a boundary belongs to the layer behind it,
  // so 100.0 falls in layer 2; -5.0 falls in the entry medium, and 160.0 lies 10 into the exit
  // medium.
  EXPECT_EQ(field.layer, (std::vector<std::size_t>{0, 1, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(field.local[4], 10.0);
  EXPECT_THROW(inside::field_depths(d, {NAN}), std::invalid_argument);
  EXPECT_THROW(inside::field_depths({0.0, -1.0, 0.0}, {0.0}), std::invalid_argument);
  const inside::Depths needle = inside::needle_depths(d, nullptr, {0.0, 100.0, 150.0});
  // Unlike a field depth, a needle must lie within the films, so the rear face at 150.0 still
  // counts as layer 2 and 151.0 is refused.
  EXPECT_EQ(needle.layer, (std::vector<std::size_t>{1, 2, 2}));
  // Depth 120.0 lies in layer 2, which these flags mark incoherent.
  EXPECT_THROW(inside::needle_depths(d, "icii", {120.0}), std::invalid_argument);
  EXPECT_THROW(inside::needle_depths(d, nullptr, {151.0}), std::invalid_argument);
}

TEST(Batch, EachStackIsItsSingleSweepBitForBit) {
  const Case c(11);
  const engine::StackGrid g = c.grid();
  // Two stacks: the case's, and the same with a padding film (zero thickness,
  // its front neighbour's index) after the first film.
  const std::int64_t L = c.L + 1;
  std::vector<cplx> n(static_cast<std::size_t>(2 * c.W * L));
  std::vector<double> d(static_cast<std::size_t>(2 * L));
  for (std::int64_t s = 0; s < 2; ++s) {
    for (std::int64_t i = 0; i < c.W; ++i) {
      for (std::int64_t k = 0; k < L; ++k) {
        // For k = 0 to 6, stack 0 reads source layers 0 1 2 3 4 5 5 and stack 1 reads 0 1 1 2 3 4
        // 5.
        const std::int64_t from = s == 0 ? std::min(k, c.L - 1) : (k <= 1 ? k : k - 1);
        n[static_cast<std::size_t>((s * c.W + i) * L + k)] =
            c.n[static_cast<std::size_t>(i * c.L + from)];
      }
    }
    for (std::int64_t k = 0; k < L; ++k) {
      const std::int64_t from = s == 0 ? std::min(k, c.L - 1) : (k <= 1 ? k : k - 1);
      // The repeated film in stack 1 gets zero thickness; copying its 80.0 would double the film
      // and change the result.
      d[static_cast<std::size_t>(s * L + k)] =
          (s == 1 && k == 2) ? 0.0 : c.d[static_cast<std::size_t>(from)];
    }
  }
  batch::Batch b;
  b.n = n.data();
  b.d = d.data();
  b.S = 2;
  b.W = c.W;
  b.L = L;
  b.wavelengths = c.wl.data();
  batch::check(b);
  // The angle count b.A sizes the output buffers below, so the angles are set first.
  batch::set_angles(b, c.angles_deg);
  std::array<std::vector<double>, 6> out;
  std::array<double*, 6> ptr{};
  for (std::size_t k = 0; k < 6; ++k) {
    out[k].assign(static_cast<std::size_t>(2 * c.W * b.A), -1.0);
    ptr[k] = out[k].data();
  }
  batch::rt(b, ptr);
  const auto single = run_rt(g, nullptr);
  const std::size_t P = single[0].size();
  for (std::size_t k = 0; k < 6; ++k) {
    // Stack 1 starts P = 23 * 7 = 161 values into each output. Its padding film must not alter a
    // single bit of the unpadded sweep.
    EXPECT_EQ(0, std::memcmp(out[k].data() + P, single[k].data(), P * sizeof(double))) << k;
  }
  std::vector<double> bad = d;
  bad[1] = -1.0;
  b.d = bad.data();
  EXPECT_THROW(batch::check(b), std::invalid_argument);
}

}  // namespace
}  // namespace filmstack

namespace filmstack {
namespace {

// The derivatives of an anisotropic stack on a grid of wavelengths, angles
// (a negative one, total internal reflection at the exit) and azimuths: the
// same bits on one thread and on four, and on four the directions' sums
// of the single point's derivatives by the tensor.
TEST(AnisoSweep, GradientThreadCountsGiveTheSameBits) {
  const std::int64_t W = 9;
  const std::int64_t L = 5;
  std::vector<cplx> n;
  std::vector<double> wl;
  for (std::int64_t i = 0; i < W; ++i) {
    const double x = static_cast<double>(i);
    wl.push_back(450.0 + 40.0 * x);
    const std::array<cplx, 15> row = {1.5,
                                      1.5,
                                      1.5,
                                      cplx{1.7 + 0.01 * x, 0.02},
                                      cplx{1.7 + 0.01 * x, 0.02},
                                      1.55,
                                      cplx{2.1, 0.01},
                                      1.9,
                                      1.6,
                                      cplx{0.2, 3.0},
                                      cplx{0.2, 3.0},
                                      cplx{0.2, 3.0},
                                      1.2,
                                      1.2,
                                      1.2};
    n.insert(n.end(), row.begin(), row.end());
  }
  const std::vector<std::int64_t> kinds{0, 1, 2, 0, 0};
  const std::vector<double> euler{0, 0, 0, 30, 50, 0, 10, 70, -40, 0, 0, 0, 0, 0, 0};
  const std::vector<double> d{0.0, 300.0, 150.0, 12.0, 0.0};
  const std::vector<double> angles{0.0, 40.0, -60.0, 85.0};
  const std::vector<double> azimuths{0.0, 33.0};
  const std::vector<std::int64_t> films{1, 2, 3};
  aniso::Setup s = aniso::setup(W, L, kinds, euler, d, angles, azimuths, wl);
  s.idx = n.data();
  const auto P = static_cast<std::size_t>(W * 4 * 2);
  auto run = [&](int threads) {
    const int before = engine::set_team_size(threads);
    std::vector<cplx> amp(P * 8);
    std::vector<double> pw(P * 4);
    std::vector<cplx> da(P * 3 * 7 * 8);
    std::vector<cplx> dp(P * 3 * 7 * 4);
    std::array<cplx*, 8> ap{};
    for (std::size_t k = 0; k < 8; ++k) {
      ap[k] = amp.data() + k * P;
    }
    const std::array<double*, 6> pp{pw.data(),         pw.data() + P, pw.data() + 2 * P,
                                    pw.data() + 3 * P, nullptr,       nullptr};
    aniso::jones_gradient(s, films, ap, pp, da.data(), dp.data());
    engine::set_team_size(before);
    return std::make_tuple(amp, pw, da, dp);
  };
  const auto one = run(1);
  const auto four = run(4);
  EXPECT_TRUE(one == four);
  // The thickness derivative of film 3 at the grid's last point is the
  // single point's.
  std::vector<AnisoLayer> layers(static_cast<std::size_t>(L));
  const cplx* row = n.data() + (W - 1) * L * 3;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    AnisoLayer& l = layers[k];
    l.kind = static_cast<int>(kinds[k]);
    l.n = row[3 * k];
    l.d = d[k];
    const cplx e[3] = {row[3 * k] * row[3 * k], row[3 * k + 1] * row[3 * k + 1],
                       row[3 * k + 2] * row[3 * k + 2]};
    l.eps_o = e[0];
    l.eps_e = e[2];
    const double deg = 3.141592653589793 / 180.0;
    const auto r =
        rotation((euler[3 * k] + 33.0) * deg, euler[3 * k + 1] * deg, euler[3 * k + 2] * deg);
    l.eps = rotate_tensor(r, e);
    l.axis = {r[2], r[5], r[8]};
  }
  AnisoSolver solver;
  Jones4 out{};
  std::array<JonesGradient, 3> g{};
  const std::array<std::size_t, 3> which{1, 2, 3};
  const double th = 85.0 * 3.141592653589793 / 180.0;
  solver.gradient(layers.data(), layers.size(), wl.back(), 1.5 * std::sin(th), 1.5 * std::cos(th),
                  which.data(), 3, out, g.data());
  const std::size_t at = P - 1;
  const auto& da = std::get<2>(four);
  EXPECT_EQ(da[((at * 3 + 2) * 7 + 6) * 8 + 0], g[2].r[9][0][0]);
  EXPECT_EQ(da[((at * 3 + 2) * 7 + 6) * 8 + 3], g[2].r[9][1][1]);
}

}  // namespace
}  // namespace filmstack
