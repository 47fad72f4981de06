// Derivatives of the 4x4 solver by each film's principal indices, axes and
// thickness, against central differences of the solver itself on seeded
// random stacks, and the two descriptions of a layer's modes against each
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aniso.hpp"
#include "tolerances.hpp"

namespace filmstack {
namespace {

using test::kFiniteDifference;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

// A layer from its principal indices and z-y-z Euler angles (radians), as the
// sweeps build it.
struct LayerInput {
  int kind = 0;
  cplx n[3];
  double euler[3] = {0.0, 0.0, 0.0};
  double d = 0.0;
};

AnisoLayer build(const LayerInput& s) {
  AnisoLayer l;
  l.kind = s.kind;
  l.n = s.n[0];
  l.d = s.d;
  const cplx e[3] = {s.n[0] * s.n[0], s.kind == 1 ? s.n[0] * s.n[0] : s.n[1] * s.n[1],
                     s.n[2] * s.n[2]};
  l.eps_o = e[0];
  l.eps_e = e[2];
  const std::array<double, 9> r = rotation(s.euler[0], s.euler[1], s.euler[2]);
  l.eps = rotate_tensor(r, e);
  l.axis = {r[2], r[5], r[8]};
  return l;
}

// The eps directions of the film's parameters: principal index slot i (the
// ordinary index of a uniaxial film both slots 0 and 1, an isotropic film's
// all three), then the three Euler angles.
std::array<std::array<cplx, 9>, 6> directions(const LayerInput& s) {
  std::array<std::array<cplx, 9>, 6> out{};
  const std::array<double, 9> r = rotation(s.euler[0], s.euler[1], s.euler[2]);
  const cplx e[3] = {s.n[0] * s.n[0], s.kind == 1 ? s.n[0] * s.n[0] : s.n[1] * s.n[1],
                     s.n[2] * s.n[2]};
  for (std::size_t i = 0; i < 3; ++i) {
    cplx de[3] = {0.0, 0.0, 0.0};
    if (s.kind == 0) {
      if (i == 0) {
        de[0] = de[1] = de[2] = 2.0 * s.n[0];
      }
    } else if (s.kind == 1) {
      if (i == 0) {
        de[0] = de[1] = 2.0 * s.n[0];
      } else if (i == 2) {
        de[2] = 2.0 * s.n[2];
      }
    } else {
      de[i] = 2.0 * s.n[i];
    }
    out[i] = rotate_tensor(r, de);
  }
  const auto dr = rotation_derivatives(s.euler[0], s.euler[1], s.euler[2]);
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        cplx v = 0.0;
        for (std::size_t k = 0; k < 3; ++k) {
          v += (dr[a][i * 3 + k] * r[j * 3 + k] + r[i * 3 + k] * dr[a][j * 3 + k]) * e[k];
        }
        out[3 + a][i * 3 + j] = s.kind == 0 ? cplx{} : v;
      }
    }
  }
  return out;
}

struct Case {
  std::vector<LayerInput> inputs;
  double wavelength;
  double angle;
};

cplx rand_index(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double pick = u(rng);
  if (pick < 0.15) {
    return {0.2 + 0.5 * u(rng), 2.0 + 3.0 * u(rng)};  // a metal
  }
  if (pick < 0.2) {
    return {1.4 + u(rng), -0.02 * u(rng)};  // gain
  }
  return {1.3 + 1.2 * u(rng), pick < 0.5 ? 0.3 * u(rng) : 0.0};
}

Case random_case(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Case c;
  LayerInput entry;
  entry.n[0] = entry.n[1] = entry.n[2] = u(rng) < 0.5 ? 1.0 : 1.6;
  c.inputs.push_back(entry);
  const int films = 1 + static_cast<int>(u(rng) * 4.0);
  for (int f = 0; f < films; ++f) {
    LayerInput s;
    s.kind = static_cast<int>(u(rng) * 3.0);
    for (cplx& n : s.n) {
      n = rand_index(rng);
    }
    if (s.kind == 1 && u(rng) < 0.5) {
      s.n[2] = s.n[0] + cplx{0.1 * u(rng) - 0.05, 0.0};  // weak birefringence
    }
    for (double& a : s.euler) {
      a = (360.0 * u(rng) - 180.0) * kDeg;
    }
    const double pick = u(rng);
    s.d = pick < 0.1 ? 0.0 : (pick < 0.2 ? 2000.0 + 3000.0 * u(rng) : 5.0 + 400.0 * u(rng));
    c.inputs.push_back(s);
  }
  LayerInput exit;
  exit.kind = u(rng) < 0.3 ? 1 : 0;
  exit.n[0] = exit.n[1] = {1.0 + u(rng), u(rng) < 0.3 ? 0.1 * u(rng) : 0.0};
  exit.n[2] = exit.kind == 1 ? exit.n[0] + 0.1 : exit.n[0];
  exit.euler[0] = u(rng) * kPi;
  exit.euler[1] = u(rng) * kPi;
  c.inputs.push_back(exit);
  c.wavelength = 400.0 + 400.0 * u(rng);
  c.angle = (178.0 * u(rng) - 89.0) * kDeg;
  return c;
}

std::string describe(const Case& c) {
  std::string out = "wavelength " + std::to_string(c.wavelength) + " angle " +
                    std::to_string(c.angle / kDeg) + ";";
  for (const LayerInput& s : c.inputs) {
    out += " [kind " + std::to_string(s.kind) + " d " + std::to_string(s.d);
    for (const cplx& n : s.n) {
      out += " " + std::to_string(n.real()) + "+" + std::to_string(n.imag()) + "i";
    }
    out += "]";
  }
  return out;
}

std::vector<AnisoLayer> layers_of(const std::vector<LayerInput>& inputs) {
  std::vector<AnisoLayer> layers;
  for (const LayerInput& s : inputs) {
    layers.push_back(build(s));
  }
  return layers;
}

// Every inner layer of a stack of L.
std::vector<std::size_t> films_of(std::size_t L) {
  std::vector<std::size_t> which;
  for (std::size_t k = 1; k + 1 < L; ++k) {
    which.push_back(k);
  }
  return which;
}

struct Flat {
  cplx amp[8];
  double pow[4];
};

Flat flat(const Jones4& j) {
  return {{j.r[0][0], j.r[0][1], j.r[1][0], j.r[1][1], j.t[0][0], j.t[0][1], j.t[1][0], j.t[1][1]},
          {j.R[0], j.R[1], j.T[0], j.T[1]}};
}

Flat solve_case(const Case& c, const std::vector<LayerInput>& inputs, AnisoSolver& solver) {
  const std::vector<AnisoLayer> layers = layers_of(inputs);
  const cplx n0 = inputs[0].n[0];
  Jones4 out{};
  solver.solve(layers.data(), layers.size(), c.wavelength, n0 * std::sin(c.angle),
               n0 * std::cos(c.angle), out);
  return flat(out);
}

// The analytic derivative of every output along the eps direction dir (and
// dR/d(Re) + i dR/d(Im) of a complex parameter): sum_e dir_e d/deps_e.
Flat along(const JonesGradient& g, const std::array<cplx, 9>& dir) {
  Flat f{};
  cplx pw[4] = {};
  for (std::size_t e = 0; e < 9; ++e) {
    for (std::size_t o = 0; o < 2; ++o) {
      for (std::size_t in = 0; in < 2; ++in) {
        f.amp[o * 2 + in] += dir[e] * g.r[e][o][in];
        f.amp[4 + o * 2 + in] += dir[e] * g.t[e][o][in];
      }
    }
    for (std::size_t in = 0; in < 2; ++in) {
      pw[in] += std::conj(dir[e]) * g.R[e][in];
      pw[2 + in] += std::conj(dir[e]) * g.T[e][in];
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    f.pow[k] = pw[k].real();
  }
  return f;
}

double scale_of(const Flat& f) {
  double s = 1.0;
  for (const cplx& a : f.amp) {
    if (std::isfinite(a.real())) {
      s = std::max(s, std::abs(a));
    }
  }
  for (double p : f.pow) {
    s = std::max(s, std::abs(p));
  }
  return s;
}

// Worst relative difference of a and b (NaN entries of both skipped).
double worst(const Flat& a, const Flat& b) {
  const double s = std::max(scale_of(a), scale_of(b));
  double w = 0.0;
  for (std::size_t k = 0; k < 8; ++k) {
    if (std::isnan(a.amp[k].real()) && std::isnan(b.amp[k].real())) {
      continue;
    }
    w = std::max(w, std::abs(a.amp[k] - b.amp[k]) / s);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    w = std::max(w, std::abs(a.pow[k] - b.pow[k]) / s);
  }
  return std::isnan(w) ? 1.0 : w;
}

Flat difference(const Flat& up, const Flat& down, double h) {
  Flat f{};
  for (std::size_t k = 0; k < 8; ++k) {
    f.amp[k] = (up.amp[k] - down.amp[k]) / (2.0 * h);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    f.pow[k] = (up.pow[k] - down.pow[k]) / (2.0 * h);
  }
  return f;
}

// Each film's parameters: Re and Im of each principal index, each Euler
// angle and the thickness, by the analytic path and by central differences
// of solve() (steps of 1e-5 and 5e-6 of the value's scale, extrapolated:
// smaller steps meet the rounding of the stacks near resonance, where it
// exceeds 1e-6 of the derivative at steps of 1e-6).
TEST(AnisoGradient, EqualsCentralDifferences) {
  constexpr double kStep = 1e-5;
  std::mt19937_64 rng(20270105);
  AnisoSolver solver;
  int checked = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const Case c = random_case(rng);
    const std::size_t L = c.inputs.size();
    const std::vector<AnisoLayer> layers = layers_of(c.inputs);
    const std::vector<std::size_t> which = films_of(L);
    std::vector<JonesGradient> grads(which.size());
    const cplx n0 = c.inputs[0].n[0];
    Jones4 base{};
    solver.gradient(layers.data(), L, c.wavelength, n0 * std::sin(c.angle), n0 * std::cos(c.angle),
                    which.data(), which.size(), base, grads.data());
    // Same bits as solve().
    const Flat ref = solve_case(c, c.inputs, solver);
    const Flat got = flat(base);
    for (std::size_t k = 0; k < 8; ++k) {
      if (!std::isnan(ref.amp[k].real())) {
        ASSERT_EQ(ref.amp[k], got.amp[k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k) {
      ASSERT_EQ(ref.pow[k], got.pow[k]);
    }
    // The same derivatives along the parameters' own directions.
    std::vector<TensorDirections> along_dirs(which.size());
    for (std::size_t f = 0; f < which.size(); ++f) {
      const auto dirs = directions(c.inputs[which[f]]);
      along_dirs[f].count = 6;
      for (std::size_t e = 0; e < 6; ++e) {
        along_dirs[f].eps[e] = dirs[e];
      }
    }
    std::vector<JonesGradient> by_dir(which.size());
    Jones4 again{};
    solver.gradient(layers.data(), L, c.wavelength, n0 * std::sin(c.angle), n0 * std::cos(c.angle),
                    which.data(), which.size(), again, by_dir.data(), along_dirs.data());
    for (std::size_t f = 0; f < which.size(); ++f) {
      for (std::size_t e = 0; e < 6; ++e) {
        Flat direct{};
        for (std::size_t o = 0; o < 2; ++o) {
          for (std::size_t in = 0; in < 2; ++in) {
            direct.amp[o * 2 + in] = by_dir[f].r[e][o][in];
            direct.amp[4 + o * 2 + in] = by_dir[f].t[e][o][in];
          }
          direct.pow[o] = by_dir[f].R[e][o].real();
          direct.pow[2 + o] = by_dir[f].T[e][o].real();
        }
        EXPECT_LT(worst(direct, along(grads[f], along_dirs[f].eps[e])), test::kSummationOrder);
      }
    }
    for (std::size_t f = 0; f < which.size(); ++f) {
      const std::size_t k = which[f];
      const LayerInput& s = c.inputs[k];
      const auto dirs = directions(s);
      // (kind of change, slot): 0 Re index, 1 Im index, 2 Euler angle, 3 thickness.
      for (int what = 0; what < 4; ++what) {
        for (std::size_t slot = 0; slot < (what == 3 ? 1U : 3U); ++slot) {
          if ((what < 2 && s.kind == 0 && slot > 0) || (what < 2 && s.kind == 1 && slot == 1) ||
              (what == 2 && s.kind == 0)) {
            continue;
          }
          Flat analytic{};
          double h = 0.0;
          std::vector<LayerInput> up = c.inputs;
          std::vector<LayerInput> dn = c.inputs;
          if (what < 2) {
            std::array<cplx, 9> dir = dirs[slot];
            if (what == 1) {
              for (cplx& x : dir) {
                x *= cplx{0.0, 1.0};
              }
            }
            analytic = along(grads[f], dir);
            const cplx step = what == 0 ? cplx{kStep, 0.0} : cplx{0.0, kStep};
            h = kStep;
            for (std::vector<LayerInput>* v : {&up, &dn}) {
              const cplx st = v == &up ? step : -step;
              LayerInput& t = (*v)[k];
              if (t.kind == 0) {
                t.n[0] += st;
                t.n[1] = t.n[2] = t.n[0];
              } else if (t.kind == 1 && slot == 0) {
                t.n[0] += st;
                t.n[1] = t.n[0];
              } else {
                t.n[slot] += st;
              }
            }
          } else if (what == 2) {
            analytic = along(grads[f], dirs[3 + slot]);
            h = kStep;
            up[k].euler[slot] += h;
            dn[k].euler[slot] -= h;
          } else {
            for (std::size_t o = 0; o < 2; ++o) {
              for (std::size_t in = 0; in < 2; ++in) {
                analytic.amp[o * 2 + in] = grads[f].r[9][o][in];
                analytic.amp[4 + o * 2 + in] = grads[f].t[9][o][in];
              }
              analytic.pow[o] = grads[f].R[9][o].real();
              analytic.pow[2 + o] = grads[f].T[9][o].real();
            }
            h = kStep * std::max(1.0, s.d);
            up[k].d += h;
            dn[k].d = std::max(0.0, s.d - h);
            if (s.d == 0.0) {
              // One-sided at zero thickness: the second-order term stays.
              const Flat a = solve_case(c, up, solver);
              const Flat b = solve_case(c, dn, solver);
              const Flat fd = difference(a, b, 0.5 * h);
              EXPECT_LT(worst(analytic, fd), test::kOneSided) << "trial " << trial << " film " << k;
              ++checked;
              continue;
            }
          }
          // Richardson's extrapolation of steps h and h / 2: the h^2 term
          // gone, the truncation O(h^4) even across thick films.
          std::vector<LayerInput> up2 = c.inputs;
          std::vector<LayerInput> dn2 = c.inputs;
          for (std::size_t q = 0; q < c.inputs.size(); ++q) {
            for (std::size_t i = 0; i < 3; ++i) {
              up2[q].n[i] = 0.5 * (up[q].n[i] + c.inputs[q].n[i]);
              dn2[q].n[i] = 0.5 * (dn[q].n[i] + c.inputs[q].n[i]);
              up2[q].euler[i] = 0.5 * (up[q].euler[i] + c.inputs[q].euler[i]);
              dn2[q].euler[i] = 0.5 * (dn[q].euler[i] + c.inputs[q].euler[i]);
            }
            up2[q].d = 0.5 * (up[q].d + c.inputs[q].d);
            dn2[q].d = 0.5 * (dn[q].d + c.inputs[q].d);
          }
          const Flat f1 = difference(solve_case(c, up, solver), solve_case(c, dn, solver), h);
          const Flat f2 =
              difference(solve_case(c, up2, solver), solve_case(c, dn2, solver), 0.5 * h);
          Flat fd{};
          for (std::size_t q = 0; q < 8; ++q) {
            fd.amp[q] = (4.0 * f2.amp[q] - f1.amp[q]) / 3.0;
          }
          for (std::size_t q = 0; q < 4; ++q) {
            fd.pow[q] = (4.0 * f2.pow[q] - f1.pow[q]) / 3.0;
          }
          EXPECT_LT(worst(analytic, fd), kFiniteDifference)
              << "trial " << trial << " film " << k << " what " << what << " slot " << slot << ": "
              << describe(c);
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// Every anisotropic film described by its subspaces (the quadrature) gives
// the derivatives of its eigenvectors (the closed forms), relative to the
// largest derivative of the film.
TEST(AnisoGradient, SubspacesEqualEigenvectors) {
  std::mt19937_64 rng(7);
  AnisoSolver eig;
  AnisoSolver sub;
  sub.use_short_forms(false);
  for (int trial = 0; trial < 200; ++trial) {
    const Case c = random_case(rng);
    const std::size_t L = c.inputs.size();
    const std::vector<AnisoLayer> layers = layers_of(c.inputs);
    const std::vector<std::size_t> which = films_of(L);
    std::vector<JonesGradient> ga(which.size());
    std::vector<JonesGradient> gb(which.size());
    const cplx n0 = c.inputs[0].n[0];
    Jones4 a{};
    Jones4 b{};
    const cplx kx = n0 * std::sin(c.angle);
    const cplx q0 = n0 * std::cos(c.angle);
    eig.gradient(layers.data(), L, c.wavelength, kx, q0, which.data(), which.size(), a, ga.data());
    sub.gradient(layers.data(), L, c.wavelength, kx, q0, which.data(), which.size(), b, gb.data());
    for (std::size_t f = 0; f < which.size(); ++f) {
      double big = 1.0;
      double diff = 0.0;
      for (std::size_t e = 0; e < 10; ++e) {
        for (std::size_t o = 0; o < 2; ++o) {
          for (std::size_t in = 0; in < 2; ++in) {
            big = std::max(big, std::abs(ga[f].r[e][o][in]));
            diff = std::max(diff, std::abs(ga[f].r[e][o][in] - gb[f].r[e][o][in]));
          }
          big = std::max(big, std::abs(ga[f].R[e][o]));
          diff = std::max(diff, std::abs(ga[f].R[e][o] - gb[f].R[e][o]));
        }
      }
      const double phase = 2.0 * kPi / c.wavelength * layers[which[f]].d * 3.0 + 1.0;
      double vdiff = 0.0;
      for (std::size_t o = 0; o < 2; ++o) {
        for (std::size_t in = 0; in < 2; ++in) {
          vdiff = std::max(vdiff, std::abs(a.r[o][in] - b.r[o][in]));
        }
      }
      // The two descriptions' rounding, and what it becomes where the stack
      // amplifies it: the values' own difference (a thick film with gain
      // and metal on one axis, near a resonance, differs by 4e-11), which
      // the derivatives take up to about 10 times.
      EXPECT_LT(diff / big, test::kPaths * phase + 20.0 * vdiff)
          << "trial " << trial << " film " << which[f] << " values differ by " << vdiff << ": "
          << describe(c);
    }
  }
}

// The vector-Jacobian product against gradient()'s derivatives contracted
// with the same weights (random, complex on the amplitudes, real on the
// powers), by every tensor entry and the thickness and along the films'
// parameter directions, through eigenvectors and through subspaces.
TEST(AnisoGradient, VjpEqualsTheWeightedDerivatives) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const bool short_forms : {true, false}) {
    AnisoSolver solver;
    solver.use_short_forms(short_forms);
    for (int trial = 0; trial < 300; ++trial) {
      const Case c = random_case(rng);
      const std::size_t L = c.inputs.size();
      const std::vector<AnisoLayer> layers = layers_of(c.inputs);
      const std::vector<std::size_t> which = films_of(L);
      const std::size_t F = which.size();
      const bool along_params = trial % 2 == 1;
      std::vector<TensorDirections> dirs(F);
      for (std::size_t f = 0; f < F; ++f) {
        const std::array<std::array<cplx, 9>, 6> all = directions(c.inputs[which[f]]);
        dirs[f].count = 6;
        for (std::size_t e = 0; e < 6; ++e) {
          dirs[f].eps[e] = all[e];
        }
      }
      const TensorDirections* dp = along_params ? dirs.data() : nullptr;
      AnisoSolver::JonesWeights w;
      for (std::size_t o = 0; o < 2; ++o) {
        for (std::size_t in = 0; in < 2; ++in) {
          w.r[o][in] = {u(rng), u(rng)};
          w.t[o][in] = c.inputs[L - 1].kind == 0 ? cplx{u(rng), u(rng)} : cplx{};
        }
        w.R[o] = u(rng);
        w.T[o] = u(rng);
      }
      const cplx n0 = c.inputs[0].n[0];
      const cplx kx = n0 * std::sin(c.angle);
      const cplx q0 = n0 * std::cos(c.angle);
      std::vector<JonesGradient> grads(F);
      Jones4 a{};
      solver.gradient(layers.data(), L, c.wavelength, kx, q0, which.data(), F, a, grads.data(), dp);
      std::vector<cplx> g(F * 10);
      Jones4 b{};
      solver.vjp(layers.data(), L, c.wavelength, kx, q0, which.data(), F, w, b, g.data(), dp);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "trial " << trial;
      for (std::size_t f = 0; f < F; ++f) {
        const std::size_t E = along_params ? 6 : 9;
        for (std::size_t e = 0; e < 10; ++e) {
          if (e >= E && e < 9) {
            continue;
          }
          // dL/d(Re) + i dL/d(Im) from each output's derivative, and the
          // scale of the terms summed.
          const JonesGradient& gr = grads[f];
          cplx want = 0.0;
          double terms = 1.0;
          for (std::size_t o = 0; o < 2; ++o) {
            for (std::size_t in = 0; in < 2; ++in) {
              for (const auto& [wt, d] :
                   {std::pair{w.r[o][in], gr.r[e][o][in]}, std::pair{w.t[o][in], gr.t[e][o][in]}}) {
                if (wt == cplx{}) {
                  continue;
                }
                const cplx x = std::conj(wt) * d;
                want += cplx{x.real(), -x.imag()};
                terms += std::abs(x);
              }
            }
            want += w.R[o] * gr.R[e][o] + w.T[o] * gr.T[e][o];
            terms += std::abs(w.R[o] * gr.R[e][o]) + std::abs(w.T[o] * gr.T[e][o]);
          }
          if (e == 9) {
            want = want.real();
          }
          // On the subspaces the quadrature's nodes are summed before the
          // contraction instead of after: terms that grow with the film's
          // optical depth (a thick metal on one axis) round differently.
          const double depth =
              short_forms ? 1.0 : 2.0 * kPi / c.wavelength * layers[which[f]].d * 3.0 + 1.0;
          EXPECT_LT(std::abs(g[f * 10 + e] - want), test::kSummationOrder * terms * depth)
              << (short_forms ? "eigenvectors" : "subspaces") << " trial " << trial << " film "
              << which[f] << " entry " << e << ": " << g[f * 10 + e] << " vs " << want << "; "
              << describe(c);
        }
      }
    }
  }
}

TEST(AnisoGradient, RefusesOuterMedia) {
  AnisoSolver solver;
  LayerInput a;
  a.n[0] = a.n[1] = a.n[2] = 1.0;
  LayerInput b = a;
  b.n[0] = b.n[1] = b.n[2] = 1.5;
  const std::vector<AnisoLayer> layers{build(a), build(b), build(a)};
  Jones4 out{};
  JonesGradient g{};
  for (std::size_t bad : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_THROW(solver.gradient(layers.data(), 3, 500.0, 0.0, 1.0, &bad, 1, out, &g),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace filmstack
