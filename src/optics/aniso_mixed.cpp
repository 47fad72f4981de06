// The 4x4 solver's stacks with incoherent layers: power-normalised Mueller
// matrices of the coherent parts added through the thick layers.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "aniso.hpp"
#include "aniso_internal.hpp"

namespace filmstack {

using aniso_internal::finite;
using aniso_internal::flow;
using aniso_internal::kNaN;
using aniso_internal::Mat2;
using aniso_internal::propagators;

namespace {

using Real4 = std::array<double, 16>;  // row-major

// The square roots of a medium's two modes' power flows f, and their
// reciprocals (0 for a mode that carries no power).
struct Roots {
  double root[2];
  double inverse[2];
};

Roots roots_of(const double (&f)[2]) {
  Roots r{};
  for (std::size_t c = 0; c < 2; ++c) {
    r.root[c] = std::sqrt(f[c]);
    r.inverse[c] = f[c] > 0.0 ? 1.0 / r.root[c] : 0.0;
  }
  return r;
}

// The Mueller matrix of a Jones matrix j [out][in] between mode bases whose
// power flows have the roots in and out (each amplitude scaled by sqrt(f_out
// / f_in), so that M00 is the mean power of the two inputs). Stokes vectors
// (I, I_2 - I_1, 2 Re(E_2 conj E_1), 2 Im(E_1 conj E_2)) of the amplitudes
// (E_1, E_2) on the two modes (s-like, p-like).
Real4 mueller(const Mat2& j, const Roots& in, const Roots& out) {
  // A mode that carries no power (an evanescent wave) has no Stokes
  // vector: its row and column are 0 rather than 0 / 0.
  cplx a[2][2];
  for (std::size_t o = 0; o < 2; ++o) {
    for (std::size_t i = 0; i < 2; ++i) {
      const bool carried = in.inverse[i] > 0.0 && out.root[o] > 0.0;
      a[o][i] = carried ? j[o * 2 + i] * (out.root[o] * in.inverse[i]) : cplx{};
    }
  }
  // K = a (x) conj(a) on the coherency vector (E1 E1*, E1 E2*, E2 E1*, E2
  // E2*): Hermitian under swapping both index pairs, K[(q p)(s r)] =
  // conj K[(p q)(r s)], so ten products give all sixteen.
  cplx k[4][4];
  for (std::size_t x = 0; x < 4; ++x) {
    const std::size_t p = x / 2;
    const std::size_t q = x % 2;
    for (std::size_t y = 0; y < 4; ++y) {
      const std::size_t r = y / 2;
      const std::size_t s2 = y % 2;
      const std::size_t xt = q * 2 + p;
      const std::size_t yt = s2 * 2 + r;
      if (xt * 4 + yt < x * 4 + y) {
        k[x][y] = std::conj(k[xt][yt]);
      } else {
        k[x][y] = a[p][r] * std::conj(a[q][s2]);
      }
    }
  }
  // M = Re(A K B): S = A c with A's rows (1, 0, 0, 1), (-1, 0, 0, 1), (0, 1,
  // 1, 0), (0, -i, i, 0); c = B S with B's rows (1/2, -1/2, 0, 0), (0, 0,
  // 1/2, i/2), (0, 0, 1/2, -i/2), (1/2, 1/2, 0, 0). Each has two entries per
  // row or column, so K B and then A (K B) take two terms an entry.
  const cplx I{0.0, 1.0};
  cplx kb[4][4];
  for (std::size_t x = 0; x < 4; ++x) {
    kb[x][0] = 0.5 * (k[x][0] + k[x][3]);
    kb[x][1] = 0.5 * (k[x][3] - k[x][0]);
    kb[x][2] = 0.5 * (k[x][1] + k[x][2]);
    kb[x][3] = 0.5 * I * (k[x][1] - k[x][2]);
  }
  Real4 m{};
  for (std::size_t c = 0; c < 4; ++c) {
    m[c] = (kb[0][c] + kb[3][c]).real();
    m[4 + c] = (kb[3][c] - kb[0][c]).real();
    m[8 + c] = (kb[1][c] + kb[2][c]).real();
    m[12 + c] = (kb[1][c] - kb[2][c]).imag();  // Re(i (K B)_2 - i (K B)_1)
  }
  return m;
}

Real4 mul_r(const Real4& a, const Real4& b) {
  Real4 c{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t j = 0; j < 4; ++j) {
        c[i * 4 + j] += a[i * 4 + k] * b[k * 4 + j];
      }
    }
  }
  return c;
}

Real4 scaled(const Real4& a, double f) {
  Real4 c = a;
  for (double& v : c) {
    v *= f;
  }
  return c;
}

// (I - a)^-1 b by elimination with partial pivoting on the augmented rows
// [I - a | b], each pivot's reciprocal taken once.
Real4 solve_r(const Real4& a, const Real4& b) {
  double m[4][8];
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      m[i][j] = (i == j ? 1.0 : 0.0) - a[i * 4 + j];
      m[i][4 + j] = b[i * 4 + j];
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < 4; ++i) {
      if (std::abs(m[i][k]) > std::abs(m[p][k])) {
        p = i;
      }
    }
    if (p != k) {
      for (std::size_t j = k; j < 8; ++j) {
        std::swap(m[k][j], m[p][j]);
      }
    }
    const double inv = 1.0 / m[k][k];
    for (std::size_t i = k + 1; i < 4; ++i) {
      const double f = m[i][k] * inv;
      for (std::size_t j = k + 1; j < 8; ++j) {
        m[i][j] -= f * m[k][j];
      }
    }
  }
  Real4 x{};
  for (std::size_t k = 4; k-- > 0;) {
    const double inv = 1.0 / m[k][k];
    for (std::size_t j = 0; j < 4; ++j) {
      double v = m[k][4 + j];
      for (std::size_t c = k + 1; c < 4; ++c) {
        v -= m[k][c] * x[c * 4 + j];
      }
      x[k * 4 + j] = v * inv;
    }
  }
  return x;
}

Real4 add_r(const Real4& a, const Real4& b) {
  Real4 c{};
  for (std::size_t i = 0; i < 16; ++i) {
    c[i] = a[i] + b[i];
  }
  return c;
}

}  // namespace

bool AnisoSolver::gaps_of(const AnisoLayer* layers, const char* flags, std::size_t L,
                          std::vector<std::size_t>& inc) {
  if (L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  if (layers[0].kind != 0) {
    throw std::invalid_argument("the entry medium must be isotropic");
  }
  inc.assign(1, 0);
  bool isotropic = layers[L - 1].kind == 0;
  for (std::size_t k = 1; k + 1 < L; ++k) {
    if (flags[k] == 'i') {
      inc.push_back(k);
      isotropic = isotropic && layers[k].kind == 0;
    }
  }
  inc.push_back(L - 1);
  return isotropic;
}

bool AnisoSolver::grazing(const AnisoLayer* layers, std::size_t L, cplx q0, Mueller4& out) {
  // Light exactly at grazing incidence (Re q_0 within rounding of n_0 cos(pi
  // / 2)) does not enter the first layer of another index: r = -1 for s and
  // p whatever lies below (the entry's forward and backward modes
  // coincide), so M_R is the identity and T = 0, the limits the isotropic
  // chain gives (a stack of the entry's index throughout is invisible: T =
  // 1). The chain would divide two vanishing flows there (both faces of a
  // slab reflect totally).
  if (std::abs(q0.real()) > 1e-15 * std::abs(layers[0].n)) {
    return false;
  }
  bool matched = true;
  for (std::size_t k = 1; k < L && matched; ++k) {
    matched = layers[k].kind == 0 && layers[k].n == layers[0].n;
  }
  const double r = matched ? 0.0 : 1.0;
  for (std::size_t i = 0; i < 16; ++i) {
    out.M_R[i] = i % 5 == 0 ? r : 0.0;
    out.M_T[i] = i % 5 == 0 ? 1.0 - r : 0.0;
  }
  out.R[0] = out.R[1] = r;
  out.T[0] = out.T[1] = 1.0 - r;
  return true;
}

void AnisoSolver::solve_mixed(const AnisoLayer* layers, const char* flags, std::size_t L,
                              double wavelength, cplx kx, cplx q0, Mueller4& out) {
  std::vector<std::size_t>& inc = incoherent_;
  gaps_of(layers, flags, L, inc);
  if (grazing(layers, L, q0, out)) {
    return;
  }
  const Point pt{wavelength, kx, q0};
  const std::size_t G = inc.size() - 1;  // coherent gaps between incoherent layers
  gaps_.resize(G);
  for (std::size_t g = G; g-- > 0;) {
    Gap& gap = gaps_[g];
    down(layers, inc[g], inc[g + 1], pt, gap.rd, gap.td, gap.top, gap.bottom);
    if (g + 1 < G) {  // (the exit's gap is lit from above only)
      up(layers, inc[g], inc[g + 1], pt, gap.ru, gap.tu);
    }
  }
  chain(layers, inc.data(), G, gaps_.data(), wavelength, out);
}

void AnisoSolver::flows(const cplx (&v)[4][2], double (&f)[2]) {
  // |Sz| of each basis vector; an evanescent wave's is rounding of 0 (below
  // 1e-12 of the vector's size squared), taken as 0: it carries no power
  // through a thick layer.
  for (std::size_t c = 0; c < 2; ++c) {
    const cplx col[4] = {v[0][c], v[1][c], v[2][c], v[3][c]};
    double size = 0.0;
    for (const cplx& x : col) {
      size += std::norm(x);
    }
    f[c] = std::abs(flow(col));
    f[c] = f[c] > 1e-12 * size ? f[c] : 0.0;
  }
}

double AnisoSolver::single_pass(cplx q, double wavelength, double d) {
  // Floored as the isotropic chain does.
  const double att = std::exp(-2.0 * detail::kTwoPi / wavelength * q.imag() * d);
  return std::max(att, detail::kMinPassPower);
}

void AnisoSolver::chain(const AnisoLayer* layers, const std::size_t* inc, std::size_t G,
                        const Gap* gaps, double wavelength, Mueller4& out) {
  // From the exit up: the reflection rg seen from inside incoherent layer g
  // (at its bottom, down-going Stokes to up-going) of everything below, and
  // the transmission tg to the exit.
  Real4 r_below{};
  Real4 t_below{};
  for (std::size_t i = 0; i < 16; i += 5) {
    t_below[i] = 1.0;
  }
  const bool exit_iso = gaps[G - 1].bottom.isotropic;
  for (std::size_t g = G; g-- > 0;) {
    const Gap& gap = gaps[g];
    const Modes& top = gap.top;
    const Modes& bottom = gap.bottom;
    double ft_f[2];
    double ft_b[2];
    double fb_f[2];
    double fb_b[2];
    flows(top.F, ft_f);
    flows(top.B, ft_b);
    flows(bottom.F, fb_f);
    flows(bottom.B, fb_b);
    const Roots rt_f = roots_of(ft_f);
    const Roots rt_b = roots_of(ft_b);
    const Roots rb_f = roots_of(fb_f);
    const Roots rb_b = roots_of(fb_b);
    const Real4 Rd = mueller(gap.rd, rt_f, rt_b);
    const Real4 Td = mueller(gap.td, rt_f, rb_f);
    if (g + 1 == G) {
      // Nothing comes back up from the exit: the chain below starts from
      // these two, and the gap's solve from below is not needed (its terms
      // vanish exactly).
      r_below = Rd;
      t_below = Td;
      continue;
    }
    const Real4 Ru = mueller(gap.ru, rb_b, rb_f);
    const Real4 Tu = mueller(gap.tu, rb_b, rt_b);
    // The incoherent layer below the gap, one pass down (top to bottom) and
    // one up, as Mueller matrices on its modes. Isotropic: its single pass in
    // power (the same for s and p, whose q are equal), floored as the
    // isotropic chain does. Anisotropic: the Mueller matrices of the
    // propagators on its forward and backward modes, which keep the
    // retardance of each pass (each beam's polarisation) while the beams add
    // in power.
    double pass = 1.0;
    bool pass_matrices = false;
    Real4 p_down{};
    Real4 p_up{};
    if (g + 1 < G) {
      const std::size_t k = inc[g + 1];
      if (bottom.isotropic) {
        pass = single_pass(bottom.q, wavelength, layers[k].d);
      } else {
        Mat2 pf{};
        Mat2 qb{};
        propagators(bottom, wavelength, layers[k].d, pf, qb);
        p_down = mueller(pf, rb_f, rb_f);
        p_up = mueller(qb, rb_b, rb_b);
        pass_matrices = true;
      }
    }
    // Down, reflected, up through the layer below.
    const Real4 rp =
        pass_matrices ? mul_r(p_up, mul_r(r_below, p_down)) : scaled(r_below, pass * pass);
    // Down-going light entering the layer below: D = Td S + Ru U, with the
    // up-going U = rp D, so D = (I - Ru rp)^-1 Td S; reflected out of the gap
    // Tu U, transmitted down D.
    // Where no power crosses the gap (Td = 0: the layer below is lit by an
    // evanescent wave only) nothing comes back either: a lossless slab behind
    // total reflection on both faces would make I - rp Ru singular.
    bool crosses = false;
    for (const double v : Td) {
      crosses = crosses || v != 0.0;
    }
    if (!crosses) {
      r_below = Rd;
      t_below = Real4{};
      continue;
    }
    // Light trapped in a lossless layer between two faces that reflect all
    // but ~1e-16 or less makes I - rp Ru singular in double precision (its
    // geometric series sums what enters, at most that ~1e-16, back out): such
    // a non-finite sum is dropped, as the light that takes part in it is
    // below the rounding of the result.
    const auto finite = [](const Real4& m) {
      bool ok = true;
      for (const double v : m) {
        ok = ok && std::isfinite(v);
      }
      return ok;
    };
    // (I - rp Ru)^-1 rp = rp (I - Ru rp)^-1: one system for both.
    Real4 down_flux = solve_r(mul_r(Ru, rp), Td);
    Real4 up_flux = mul_r(rp, down_flux);
    if (!finite(up_flux) || !finite(down_flux)) {
      up_flux = Real4{};
      down_flux = Td;
    }
    r_below = add_r(Rd, mul_r(Tu, up_flux));
    t_below = mul_r(pass_matrices ? mul_r(t_below, p_down) : scaled(t_below, pass), down_flux);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    out.M_R[i] = r_below[i];
    out.M_T[i] = exit_iso ? t_below[i] : kNaN;
  }
  // s light is S = (1, -1, 0, 0), p light (1, 1, 0, 0).
  out.R[0] = r_below[0] - r_below[1];
  out.R[1] = r_below[0] + r_below[1];
  out.T[0] = t_below[0] - t_below[1];
  out.T[1] = t_below[0] + t_below[1];
}

}  // namespace filmstack
