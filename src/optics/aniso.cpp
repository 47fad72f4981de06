#include "aniso.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "aniso_internal.hpp"

namespace filmstack {

namespace {

using Mat4 = std::array<cplx, 16>;  // row-major
using Mat2 = std::array<cplx, 4>;   // row-major

using detail::kEigenFloor2;
using detail::kPolishStep2;
using detail::kRootsApart;
using detail::kSplitStep2;

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Principal square root of z = x + iy as the vector kernels take it: t =
// sqrt((|z| + |x|) / 2), the other part y / (2 t); z = 0 gives (0, y). |z|
// from x^2 + y^2, which stays in range for the permittivities and wave
// vectors met here (|z| < 1e150).
cplx sqrt_c(cplx z) {
  const double r = std::sqrt(z.real() * z.real() + z.imag() * z.imag());
  if (r == 0.0) {
    return {0.0, z.imag()};
  }
  const double t = std::sqrt((r + std::abs(z.real())) * 0.5);
  const double other = z.imag() / (t + t);
  return z.real() >= 0.0 ? cplx{t, other} : cplx{std::abs(other), std::copysign(t, z.imag())};
}

// e^z as e^x (cos y, sin y): the library's complex exponential adds only the
// handling of infinite and NaN parts, which the propagators' finite
// arguments do not need.
cplx exp_c(cplx z) {
  const double e = std::exp(z.real());
  return {e * std::cos(z.imag()), e * std::sin(z.imag())};
}

// The forward branch of a square root, as the 2x2 kernels choose it: q if it
// decays along +z (Im q > 1e-12) or, within that tolerance of lossless,
// carries power forward (Re q > 0); else -q.
cplx forward_root(cplx q) {
  const bool keep =
      q.imag() > detail::kBranchTol || (std::abs(q.imag()) <= detail::kBranchTol && q.real() > 0.0);
  return keep ? q : -q;
}

// q of an isotropic layer of index n, from the entry's n_0 and q_0 = n_0 cos
// t_0 as the 2x2 kernels form it: q^2 = (n - n_0)(n + n_0) + q_0^2, whose
// rounding near grazing incidence is that of q_0 rather than of sin t_0. An
// exact 0 (a wave at grazing incidence in the layer) takes n cos(fl(pi/2)),
// the value the angle chain gives there, so no interface divides by zero.
cplx isotropic_q(cplx n, cplx n0, cplx q0) {
  const cplx q = forward_root(sqrt_c((n - n0) * (n + n0) + q0 * q0));
  if (q == cplx{}) {
    return n * 6.123233995736766e-17;
  }
  return q;
}

Mat4 mul(const Mat4& a, const Mat4& b) {
  Mat4 c{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      const cplx aik = a[i * 4 + k];
      for (std::size_t j = 0; j < 4; ++j) {
        c[i * 4 + j] += aik * b[k * 4 + j];
      }
    }
  }
  return c;
}

Mat2 mul2(const Mat2& a, const Mat2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

// Berreman's Delta for the lab-frame tensor e at Kx (see aniso.hpp).
Mat4 delta_matrix(const std::array<cplx, 9>& e, cplx kx) {
  const cplx inv33 = 1.0 / e[8];
  const cplx kx2 = kx * kx;
  return {-kx * e[6] * inv33,
          1.0 - kx2 * inv33,
          -kx * e[7] * inv33,
          0.0,
          e[0] - e[2] * e[6] * inv33,
          -kx * e[2] * inv33,
          e[1] - e[2] * e[7] * inv33,
          0.0,
          0.0,
          0.0,
          0.0,
          1.0,
          e[3] - e[5] * e[6] * inv33,
          -kx * e[5] * inv33,
          e[4] - e[5] * e[7] * inv33 - kx2,
          0.0};
}

double flow(const cplx* v) { return (v[0] * std::conj(v[1]) + v[2] * std::conj(v[3])).real(); }

// A null vector of the (numerically) singular matrix a, by elimination with
// complete pivoting: the last pivot is the smallest, its variable is set to
// 1 and the others follow by back substitution.
std::array<cplx, 4> null_vector(Mat4 a) {
  std::array<std::size_t, 4> col{0, 1, 2, 3};
  for (std::size_t k = 0; k < 3; ++k) {
    std::size_t pi = k;
    std::size_t pj = k;
    double best = -1.0;
    for (std::size_t i = k; i < 4; ++i) {
      for (std::size_t j = k; j < 4; ++j) {
        const double v = std::norm(a[i * 4 + col[j]]);
        if (v > best) {
          best = v;
          pi = i;
          pj = j;
        }
      }
    }
    for (std::size_t j = 0; j < 4; ++j) {
      std::swap(a[k * 4 + j], a[pi * 4 + j]);
    }
    std::swap(col[k], col[pj]);
    const cplx piv = a[k * 4 + col[k]];
    if (piv == cplx{}) {
      break;  // rank below 3: the remaining variables are free (set below)
    }
    for (std::size_t i = k + 1; i < 4; ++i) {
      const cplx f = a[i * 4 + col[k]] / piv;
      for (std::size_t j = k; j < 4; ++j) {
        a[i * 4 + col[j]] -= f * a[k * 4 + col[j]];
      }
    }
  }
  std::array<cplx, 4> x{};
  x[col[3]] = 1.0;
  for (std::size_t kk = 3; kk-- > 0;) {
    const cplx piv = a[kk * 4 + col[kk]];
    cplx s = 0.0;
    for (std::size_t j = kk + 1; j < 4; ++j) {
      s += a[kk * 4 + col[j]] * x[col[j]];
    }
    x[col[kk]] = piv == cplx{} ? cplx{} : -s / piv;
  }
  return x;
}

// +1 for a mode carried forward, -1 backward, 0 undecided, from its field
// vector v: the decay (beyond the branch tolerance), else the sign of the
// power flow, else (a flow below rounding of the vector's size: a double
// root, where the vector is not unique) the sign of Re q.
int direction_of(cplx q, const std::array<cplx, 4>& v) {
  if (q.imag() > detail::kBranchTol) {
    return 1;
  }
  if (q.imag() < -detail::kBranchTol) {
    return -1;
  }
  const double s = flow(v.data());
  double scale = 0.0;
  for (const cplx& c : v) {
    scale = std::max(scale, std::norm(c));
  }
  if (std::abs(s) <= 1e-10 * scale) {
    return q.real() > 0.0 ? 1 : (q.real() < 0.0 ? -1 : 0);
  }
  return s > 0.0 ? 1 : -1;
}

// The same for the eigenvalue q of Delta, its field vector a null vector of
// Delta - q (needed only where the decay does not decide).
int direction(const Mat4& delta, cplx q) {
  if (std::abs(q.imag()) > detail::kBranchTol) {
    return direction_of(q, {});
  }
  Mat4 a = delta;
  for (std::size_t i = 0; i < 4; ++i) {
    a[i * 5] -= q;
  }
  return direction_of(q, null_vector(a));
}

// Roots of z^4 + c[3] z^3 + c[2] z^2 + c[1] z + c[0] by Aberth's
// simultaneous iteration (cubic convergence at simple roots, linear at
// multiple ones; 200 steps bound the latter), from the guesses z.
std::array<cplx, 4> quartic_roots(const std::array<cplx, 4>& c, std::array<cplx, 4> z) {
  const auto p = [&](cplx x) { return (((x + c[3]) * x + c[2]) * x + c[1]) * x + c[0]; };
  const auto dp = [&](cplx x) { return ((4.0 * x + 3.0 * c[3]) * x + 2.0 * c[2]) * x + c[1]; };
  // Until the largest relative step is at rounding level, then one step more
  // (each root then within an ulp or two of where the iteration settles).
  bool last = false;
  for (int it = 0; it < 200; ++it) {
    double moved = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      const cplx pv = p(z[i]);
      if (pv == cplx{}) {
        continue;
      }
      const cplx ratio = pv / dp(z[i]);
      cplx sum = 0.0;
      for (std::size_t j = 0; j < 4; ++j) {
        if (j != i) {
          sum += 1.0 / (z[i] - z[j]);
        }
      }
      const cplx w = ratio / (1.0 - ratio * sum);
      if (finite(w)) {
        z[i] -= w;
        moved = std::max(moved, std::norm(w) / std::max(std::norm(z[i]), 1e-300));
      }
    }
    if (last) {
      break;
    }
    last = moved < 1e-28;  // squared: a relative step below 1e-14
  }
  return z;
}

// Characteristic polynomial of Delta (Faddeev-LeVerrier): z^4 + c3 z^3 + ...
std::array<cplx, 4> characteristic(const Mat4& a) {
  const auto trace = [](const Mat4& m) { return m[0] + m[5] + m[10] + m[15]; };
  std::array<cplx, 4> c{};
  Mat4 m = a;  // a * M1, M1 = I
  c[3] = -trace(m);
  for (int k = 2; k <= 4; ++k) {
    Mat4 mk = m;
    for (std::size_t i = 0; i < 4; ++i) {
      mk[i * 5] += c[static_cast<std::size_t>(5 - k)];
    }
    m = mul(a, mk);
    c[static_cast<std::size_t>(4 - k)] = -trace(m) / static_cast<double>(k);
  }
  return c;
}

// Roots of a q^2 + b q + c = 0 without cancellation.
std::array<cplx, 2> quadratic_roots(cplx a, cplx b, cplx c) {
  const cplx s = sqrt_c(b * b - 4.0 * a * c);
  const cplx t = -0.5 * ((b.real() * s.real() + b.imag() * s.imag()) >= 0.0 ? b + s : b - s);
  if (t == cplx{}) {
    return {cplx{}, cplx{}};
  }
  return {t / a, c / t};
}

// exp(A) of a 2x2 matrix by its half-trace m and half-difference z of
// eigenvalues, z^2 = ((a00 - a11) / 2)^2 + a01 a10 (formed from the entries:
// no cancellation against m): exp(A) = e^m (cosh z I + sinh(z)/z (A - m I)),
// even in z, so continuous where the eigenvalues meet. Small z by the series,
// else from e^(m + z) and e^(m - z), which do not overflow when both
// eigenvalues of A have Re <= 0.
Mat2 exp2(const Mat2& a) {
  const cplx m = 0.5 * (a[0] + a[3]);
  const cplx h = 0.5 * (a[0] - a[3]);
  const cplx z2 = h * h + a[1] * a[2];
  cplx ch;
  cplx sh;  // e^m cosh z, e^m sinh(z) / z
  if (std::norm(z2) < 0.0625) {
    // Terms up to z^24 / 25!: below 1e-17 of the sum for |z| < 0.5.
    cplx c = 1.0;
    cplx s = 1.0;
    cplx term = 1.0;
    for (int k = 1; k <= 12; ++k) {
      term *= z2 / static_cast<double>((2 * k - 1) * (2 * k));
      c += term;
      s += term / static_cast<double>(2 * k + 1);
    }
    const cplx em = exp_c(m);
    ch = em * c;
    sh = em * s;
  } else {
    const cplx z = sqrt_c(z2);
    const cplx e1 = exp_c(m + z);
    const cplx e2 = exp_c(m - z);
    ch = 0.5 * (e1 + e2);
    sh = (e1 - e2) / (2.0 * z);
  }
  return {ch + sh * (a[0] - m), sh * a[1], sh * a[2], ch + sh * (a[3] - m)};
}

// Delta restricted to the span of the columns c (4 x 2): the least-squares
// solution of c L = Delta c (exact to rounding, the span being invariant).
Mat2 restrict(const Mat4& delta, const cplx (&c)[4][2]) {
  cplx dc[4][2]{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t k = 0; k < 4; ++k) {
        dc[i][j] += delta[i * 4 + k] * c[k][j];
      }
    }
  }
  cplx g[2][2]{};
  cplx h[2][2]{};
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t k = 0; k < 4; ++k) {
        g[i][j] += std::conj(c[k][i]) * c[k][j];
        h[i][j] += std::conj(c[k][i]) * dc[k][j];
      }
    }
  }
  const cplx det = g[0][0] * g[1][1] - g[0][1] * g[1][0];
  return {
      (g[1][1] * h[0][0] - g[0][1] * h[1][0]) / det, (g[1][1] * h[0][1] - g[0][1] * h[1][1]) / det,
      (g[0][0] * h[1][0] - g[1][0] * h[0][0]) / det, (g[0][0] * h[1][1] - g[1][0] * h[0][1]) / det};
}

// Columns 0 and 2 of the matrix polynomial Delta^2 - s Delta + p I (the
// responses to an E_x and an E_y drive), each scaled to unit largest entry.
// Delta^2's column c is Delta times Delta's column c.
void subspace(const Mat4& delta, cplx s, cplx p, cplx (&out)[4][2]) {
  constexpr std::size_t kCols[2] = {2, 0};  // s-like first, then p-like
  for (std::size_t j = 0; j < 2; ++j) {
    const std::size_t c = kCols[j];
    double big = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      cplx d2 = 0.0;
      for (std::size_t k = 0; k < 4; ++k) {
        d2 += delta[i * 4 + k] * delta[k * 4 + c];
      }
      out[i][j] = d2 - s * delta[i * 4 + c] + (i == c ? p : cplx{});
      big = std::max({big, std::abs(out[i][j].real()), std::abs(out[i][j].imag())});
    }
    if (big > 0.0) {
      for (std::size_t i = 0; i < 4; ++i) {
        out[i][j] /= big;
      }
    }
  }
}

// Solves the 4x4 system a x = b (two right-hand sides) by elimination with
// partial pivoting. Exact zeros stay exact: an entry whose multiplier is 0
// is left unchanged, so decoupled s and p blocks do not mix.
void solve4(Mat4 a, cplx (&b)[4][2], cplx (&x)[4][2]) {
  std::array<std::size_t, 4> row{0, 1, 2, 3};
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t p = k;
    double best = -1.0;
    for (std::size_t i = k; i < 4; ++i) {
      const double v = std::norm(a[row[i] * 4 + k]);
      if (v > best) {
        best = v;
        p = i;
      }
    }
    std::swap(row[k], row[p]);
    const cplx piv = a[row[k] * 4 + k];
    for (std::size_t i = k + 1; i < 4; ++i) {
      const cplx aik = a[row[i] * 4 + k];
      if (aik == cplx{}) {
        continue;
      }
      const cplx f = aik / piv;
      for (std::size_t j = k; j < 4; ++j) {
        a[row[i] * 4 + j] -= f * a[row[k] * 4 + j];
      }
      for (std::size_t j = 0; j < 2; ++j) {
        b[row[i]][j] -= f * b[row[k]][j];
      }
    }
  }
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t k = 4; k-- > 0;) {
      cplx s = b[row[k]][j];
      for (std::size_t m = k + 1; m < 4; ++m) {
        s -= a[row[k] * 4 + m] * x[m][j];
      }
      x[k][j] = s / a[row[k] * 4 + k];
    }
  }
}

// The interface below an isotropic layer (modes m, tmm.hpp's s and p waves)
// whose lower side is G (4 x 2, see down()): r (b = r a) and t (a' = t a).
// The s waves live in rows 2 and 3 (E_y, -H_x), the p waves in rows 0 and 1
// (E_x, H_y), so eliminating b leaves a 2x2 system for a':
//   (q G_2 + G_3) a' = 2 q a_s,   (n G_0 + c G_1) a' = 2 n c a_p
// (q, n, c = q / n of the layer), then b_s = G_2 a' - a_s, b_p = G_1 a' / n -
// a_p. Where G does not couple s and p (an isotropic layer below) the two
// equations are solved apart: the cross terms stay exactly 0 and a zero on
// one side leaves the other finite.
void isotropic_interface(const AnisoSolver::Modes& m, const cplx (&g)[4][2], Mat2& r, Mat2& t) {
  const cplx q = m.F[3][0];
  const cplx c = m.F[0][1];
  const cplx n = m.F[1][1];
  const cplx s0 = q * g[2][0] + g[3][0];
  const cplx s1 = q * g[2][1] + g[3][1];
  const cplx p0 = n * g[0][0] + c * g[1][0];
  const cplx p1 = n * g[0][1] + c * g[1][1];
  const cplx ds = 2.0 * q;
  const cplx dp = 2.0 * n * c;
  if (s1 == cplx{} && p0 == cplx{}) {
    t = {ds / s0, 0.0, 0.0, dp / p1};
  } else {
    const cplx inv = 1.0 / (s0 * p1 - s1 * p0);
    t = {ds * p1 * inv, -dp * s1 * inv, -ds * p0 * inv, dp * s0 * inv};
  }
  const cplx inv_n = 1.0 / n;
  r = {g[2][0] * t[0] + g[2][1] * t[2] - 1.0, g[2][0] * t[1] + g[2][1] * t[3],
       (g[1][0] * t[0] + g[1][1] * t[2]) * inv_n, (g[1][0] * t[1] + g[1][1] * t[3]) * inv_n - 1.0};
}

// The interface below an anisotropic layer m over an isotropic one b (its
// s and p waves as in modes: q, c = q / n, n; G = F_b + B_b r_top). The
// rows
//   Y_s = (-n r_sp, -c r_sp, q (1 - r_ss), -(1 + r_ss)),
//   Y_p = (-n (1 + r_pp), c (1 - r_pp), -q r_ps, -r_ps)
// take 2q times the backward amplitudes below less r_top times 2q the
// forward ones (n c = q), so Y G = 0 and continuity, F + B R = G T, leaves
// the 2x2 system (Y B) R = -(Y F). T then follows from two rows of G T = F +
// B R: for s the one of E_y and -H_x with the larger coefficient of the s
// wave, for p the one of E_x and H_y with the larger coefficient of the p
// wave. False where a 2x2 system is singular or a result not finite: the
// caller then solves the 4x4 system.
bool over_isotropic(const AnisoSolver::Modes& m, const AnisoSolver::Modes& b, const Mat2& r_top,
                    const cplx (&g)[4][2], Mat2& r, Mat2& t) {
  const cplx q = b.F[3][0];
  const cplx c = b.F[0][1];
  const cplx n = b.F[1][1];
  const cplx y[2][4] = {{-n * r_top[1], -c * r_top[1], q * (1.0 - r_top[0]), -(1.0 + r_top[0])},
                        {-n * (1.0 + r_top[3]), c * (1.0 - r_top[3]), -q * r_top[2], -r_top[2]}};
  cplx mb[2][2];
  cplx mf[2][2];
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 0; k < 2; ++k) {
      mb[i][k] =
          y[i][0] * m.B[0][k] + y[i][1] * m.B[1][k] + y[i][2] * m.B[2][k] + y[i][3] * m.B[3][k];
      mf[i][k] =
          y[i][0] * m.F[0][k] + y[i][1] * m.F[1][k] + y[i][2] * m.F[2][k] + y[i][3] * m.F[3][k];
    }
  }
  const cplx inv_b = -1.0 / (mb[0][0] * mb[1][1] - mb[0][1] * mb[1][0]);
  r = {(mb[1][1] * mf[0][0] - mb[0][1] * mf[1][0]) * inv_b,
       (mb[1][1] * mf[0][1] - mb[0][1] * mf[1][1]) * inv_b,
       (mb[0][0] * mf[1][0] - mb[1][0] * mf[0][0]) * inv_b,
       (mb[0][0] * mf[1][1] - mb[1][0] * mf[0][1]) * inv_b};
  const std::size_t rs = std::norm(g[2][0]) >= std::norm(g[3][0]) ? 2 : 3;
  const std::size_t rp = std::norm(g[1][1]) >= std::norm(g[0][1]) ? 1 : 0;
  cplx v[2][2];
  for (std::size_t k = 0; k < 2; ++k) {
    v[0][k] = m.F[rs][k] + m.B[rs][0] * r[k] + m.B[rs][1] * r[2 + k];
    v[1][k] = m.F[rp][k] + m.B[rp][0] * r[k] + m.B[rp][1] * r[2 + k];
  }
  const cplx inv_g = 1.0 / (g[rs][0] * g[rp][1] - g[rs][1] * g[rp][0]);
  t = {(g[rp][1] * v[0][0] - g[rs][1] * v[1][0]) * inv_g,
       (g[rp][1] * v[0][1] - g[rs][1] * v[1][1]) * inv_g,
       (g[rs][0] * v[1][0] - g[rp][0] * v[0][0]) * inv_g,
       (g[rs][0] * v[1][1] - g[rp][0] * v[0][1]) * inv_g};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!finite(r[i]) || !finite(t[i])) {
      return false;
    }
  }
  return true;
}

// exp(i 2 pi d q / lambda) of an isotropic film with the phase's rounding
// independent of the thickness, as the 2x2 kernels form it: 2 d / lambda as
// a double-double (its division remainder by an exact fma), times Re q, the
// whole multiples of 2 removed exactly, then sin and cos of pi times the
// rest (|rest| <= 1); the attenuation exp(-2 pi d Im q / lambda) apart.
cplx isotropic_phase(double d, double wavelength, cplx q) {
  const double hi = 2.0 * d / wavelength;
  const double lo = std::fma(-hi, wavelength, 2.0 * d) / wavelength;
  const double p = hi * q.real();
  const double err = std::fma(hi, q.real(), -p) + lo * q.real();
  const double reduced = p - 2.0 * std::nearbyint(0.5 * p);  // exact for |p| < 2^53
  const double x = reduced + err;
  const double decay = std::exp(-detail::kPi * (hi * q.imag() + lo * q.imag()));
  return {decay * std::cos(detail::kPi * x), decay * std::sin(detail::kPi * x)};
}

// The propagators of a film of thickness d: exp(i k0 d Lf) on the forward
// modes and exp(-i k0 d Lb) on the backward ones, both decaying.
void propagators(const AnisoSolver::Modes& m, double wavelength, double d, Mat2& pf, Mat2& qb) {
  if (m.isotropic) {
    const cplx e = isotropic_phase(d, wavelength, m.q);
    pf = {e, 0.0, 0.0, e};
    qb = pf;
    return;
  }
  const cplx tf{0.0, detail::kTwoPi / wavelength * d};
  if (m.eigen) {
    pf = {exp_c(tf * m.qf[0]), 0.0, 0.0, exp_c(tf * m.qf[1])};
    qb = {exp_c(-tf * m.qb[0]), 0.0, 0.0, exp_c(-tf * m.qb[1])};
    return;
  }
  pf = exp2({tf * m.Lf[0][0], tf * m.Lf[0][1], tf * m.Lf[1][0], tf * m.Lf[1][1]});
  qb = exp2({-tf * m.Lb[0][0], -tf * m.Lb[0][1], -tf * m.Lb[1][0], -tf * m.Lb[1][1]});
}

}  // namespace

std::array<double, 9> rotation(double alpha, double beta, double gamma) {
  const double ca = std::cos(alpha);
  const double sa = std::sin(alpha);
  const double cb = std::cos(beta);
  const double sb = std::sin(beta);
  const double cg = std::cos(gamma);
  const double sg = std::sin(gamma);
  return {ca * cb * cg - sa * sg,
          -ca * cb * sg - sa * cg,
          ca * sb,
          sa * cb * cg + ca * sg,
          -sa * cb * sg + ca * cg,
          sa * sb,
          -sb * cg,
          sb * sg,
          cb};
}

std::array<std::array<double, 9>, 3> rotation_derivatives(double alpha, double beta, double gamma) {
  const double ca = std::cos(alpha);
  const double sa = std::sin(alpha);
  const double cb = std::cos(beta);
  const double sb = std::sin(beta);
  const double cg = std::cos(gamma);
  const double sg = std::sin(gamma);
  return {{{-sa * cb * cg - ca * sg, sa * cb * sg - ca * cg, -sa * sb, ca * cb * cg - sa * sg,
            -ca * cb * sg - sa * cg, ca * sb, 0.0, 0.0, 0.0},
           {-ca * sb * cg, ca * sb * sg, ca * cb, -sa * sb * cg, sa * sb * sg, sa * cb, -cb * cg,
            cb * sg, -sb},
           {-ca * cb * sg - sa * cg, -ca * cb * cg + sa * sg, 0.0, -sa * cb * sg + ca * cg,
            -sa * cb * cg - ca * sg, 0.0, sb * sg, sb * cg, 0.0}}};
}

std::array<cplx, 9> rotate_tensor(const std::array<double, 9>& r, const cplx* e) {
  std::array<cplx, 9> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i; j < 3; ++j) {
      cplx s = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        s += (r[i * 3 + k] * r[j * 3 + k]) * e[k];
      }
      out[i * 3 + j] = s;
      out[j * 3 + i] = s;
    }
  }
  return out;
}

namespace {

// Starting points for a biaxial layer's roots: the s-like and p-like roots
// the tensor's diagonal alone would give, pulled apart by 1e-3 where they
// coincide (Aberth's iteration needs distinct starting points).
std::array<cplx, 4> biaxial_guesses(const std::array<cplx, 9>& e, cplx kx) {
  const cplx gs = sqrt_c(e[4] - kx * kx);
  cplx gp = sqrt_c(e[0] * (1.0 - kx * kx / e[8]));
  const double scale = std::max({std::abs(gs), std::abs(gp), 1e-3});
  if (std::abs(gs - gp) < 1e-3 * scale) {
    gp += cplx{1e-3 * scale, 1e-3 * scale};
  }
  if (std::abs(gs) < 1e-3 * scale) {
    gp += cplx{0.0, 1e-3 * scale};
  }
  return {gs, gp, -gs + cplx{0.0, 1e-3 * scale}, -gp};
}

// The four eigenvalues of a biaxial layer's Delta, unsorted.
std::array<cplx, 4> biaxial_roots(const AnisoLayer& layer, cplx kx, const Mat4& delta) {
  return quartic_roots(characteristic(delta), biaxial_guesses(layer.eps, kx));
}

// The roots of a biaxial layer's dispersion, det(k k^T - (k . k) I + eps) =
// 0 with k = (Kx, 0, q), expanded directly (Booker's quartic; its leading
// coefficient is e33):
//   d4 = e33,  d3 = Kx (e13 + e31),
//   d2 = -e11 a - (b a - e23 e32) + e13 e31 - Kx^2 b,
//   d1 = Kx (e12 e23 + e21 e32 - b (e13 + e31)),
//   d0 = e11 (b a - e23 e32) - e12 (e21 a - e23 e31) + e13 (e21 e32 - b e31),
// with a = e33 - Kx^2, b = e22 - Kx^2.
//
// The quartic is split into two quadratic factors by Bairstow's iteration
// (Newton's on a factor's two coefficients). Without e12, e21, e23, e32 it
// splits exactly into the s wave's q^2 = b and the x-z block's (E_y = 0)
//   e33 q^2 + Kx (e13 + e31) q + e11 (Kx^2 - e33) + e13 e31 = 0;
// the first factor starts as (q - s)(q - p): s = sqrt(b) and p the block's
// root nearer to it, the pair on one side. Its error is then set by the
// distance between the two sides, not by the birefringence that parts the
// roots on one side, which slows Newton's iteration on single roots from
// the same starts. Each root of the two factors is polished by one Newton
// step on the quartic (the quadratic formula's cancellation between two
// close roots removed). False where the iteration has not settled in 40
// steps, a polishing step is above detail::kPolishStep2, or two roots are
// within 1e-3 of their size (a double root): the caller then takes Aberth's
// iteration, which finds all four together.
bool split_roots(const std::array<cplx, 9>& e, cplx kx, std::array<cplx, 4>& z) {
  const cplx kx2 = kx * kx;
  const cplx a = e[8] - kx2;
  const cplx b = e[4] - kx2;
  const cplx m = b * a - e[5] * e[7];
  const cplx inv = 1.0 / e[8];
  const cplx e13_31 = e[2] + e[6];
  const std::array<cplx, 5> c{
      (e[0] * m - e[1] * (e[3] * a - e[5] * e[6]) + e[2] * (e[3] * e[7] - b * e[6])) * inv,
      kx * (e[1] * e[5] + e[3] * e[7] - b * e13_31) * inv,
      (-e[0] * a - m + e[2] * e[6] - kx2 * b) * inv, kx * e13_31 * inv, 1.0};
  const cplx s = sqrt_c(b);
  const std::array<cplx, 2> p =
      quadratic_roots(1.0, c[3], (e[0] * (kx2 - e[8]) + e[2] * e[6]) * inv);
  const cplx p1 = std::norm(p[0] - s) <= std::norm(p[1] - s) ? p[0] : p[1];
  // The quartic over z^2 + u z + v: quotient z^2 + b1 z + b0, remainder
  // r1 z + r0; Newton's step solves J (du, dv) = (r1, r0), J the Jacobian
  // of (r1, r0) in (u, v).
  cplx u = -(s + p1);
  cplx v = s * p1;
  cplx b1;
  cplx b0;
  for (int it = 0;; ++it) {
    if (it == 40) {
      return false;
    }
    b1 = c[3] - u;
    b0 = c[2] - u * b1 - v;
    const cplx r1 = c[1] - u * b0 - v * b1;
    const cplx r0 = c[0] - v * b0;
    const cplx h = u - b1;
    const cplx g = v - b0;
    const cplx j11 = g - u * h;
    const cplx j21 = -v * h;
    const cplx inv_det = 1.0 / (j11 * g - h * j21);
    const cplx du = (r1 * g - h * r0) * inv_det;
    const cplx dv = (j11 * r0 - j21 * r1) * inv_det;
    if (!finite(du) || !finite(dv)) {
      return false;
    }
    u -= du;
    v -= dv;
    // Newton's iteration converges quadratically: the error left after a
    // step is near the square of that step, which the polishing below
    // squares again.
    if (std::norm(du) + std::norm(dv) <= kSplitStep2 * (std::norm(u) + std::norm(v))) {
      break;
    }
  }
  b1 = c[3] - u;
  b0 = c[2] - u * b1 - v;
  const std::array<cplx, 2> f = quadratic_roots(1.0, u, v);
  const std::array<cplx, 2> g = quadratic_roots(1.0, b1, b0);
  z = {f[0], f[1], g[0], g[1]};
  for (cplx& x : z) {
    cplx pv = x + c[3];
    cplx dp = x + pv;
    for (std::size_t k = 3; k-- > 1;) {
      pv = pv * x + c[k];
      dp = dp * x + pv;
    }
    pv = pv * x + c[0];
    const cplx w = pv / dp;
    x -= w;
    if (!(std::norm(w) <= kPolishStep2 * std::norm(x))) {
      return false;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) {
      if (!(std::abs(z[i] - z[j]) >= kRootsApart * std::max(std::abs(z[i]), std::abs(z[j])))) {
        return false;
      }
    }
  }
  return true;
}

// The field vector (E_x, H_y, E_y, -H_x) of the wave exp(i k0 (Kx x + q z))
// with electric field E (H = k x E, k = (Kx, 0, q)), scaled to unit largest
// entry.
std::array<cplx, 4> field_of(cplx kx, cplx q, const cplx (&E)[3]) {
  std::array<cplx, 4> v{E[0], q * E[0] - kx * E[2], E[1], q * E[1]};
  double big = 0.0;
  for (const cplx& c : v) {
    big = std::max({big, std::abs(c.real()), std::abs(c.imag())});
  }
  if (big > 0.0) {
    const double inv = 1.0 / big;
    for (cplx& c : v) {
      c *= inv;
    }
  }
  return v;
}

// E of the wave (Kx, 0, q) in a layer of lab tensor e: a null vector of W =
// k k^T - (k . k) I + e (the wave equation), the largest cross product of
// two of its rows. Returns that cross product's squared size relative to
// the largest row's fourth power: 0 where W has rank 1 (a double root).
double wave_field(const std::array<cplx, 9>& e, cplx kx, cplx q, cplx (&E)[3]) {
  // k = (Kx, 0, q): k k^T - (k . k) I has Kx q off the diagonal at (0, 2)
  // and (2, 0), -q^2, -(k . k), -Kx^2 on it, zeros elsewhere.
  const cplx q2 = q * q;
  const cplx kx2 = kx * kx;
  const cplx kq = kx * q;
  const cplx w[3][3] = {
      {e[0] - q2, e[1], kq + e[2]}, {e[3], e[4] - kx2 - q2, e[5]}, {kq + e[6], e[7], e[8] - kx2}};
  double row = 0.0;
  for (const auto& wi : w) {
    row = std::max(row, std::norm(wi[0]) + std::norm(wi[1]) + std::norm(wi[2]));
  }
  double best = -1.0;
  constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pr : kPairs) {
    const cplx* a = w[pr[0]];
    const cplx* b = w[pr[1]];
    const cplx c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                       a[0] * b[1] - a[1] * b[0]};
    const double size = std::norm(c[0]) + std::norm(c[1]) + std::norm(c[2]);
    if (size > best) {
      best = size;
      E[0] = c[0];
      E[1] = c[1];
      E[2] = c[2];
    }
  }
  return row > 0.0 ? best / (row * row) : 0.0;
}

// Fills m's columns with eigenvectors: forward v[0], v[1] (eigenvalues q[0],
// q[1]), backward v[2], v[3].
void set_eigen(AnisoSolver::Modes& m, const std::array<cplx, 4>& q,
               const std::array<std::array<cplx, 4>, 4>& v) {
  m.eigen = true;
  for (std::size_t i = 0; i < 4; ++i) {
    m.F[i][0] = v[0][i];
    m.F[i][1] = v[1][i];
    m.B[i][0] = v[2][i];
    m.B[i][1] = v[3][i];
  }
  m.qf[0] = q[0];
  m.qf[1] = q[1];
  m.qb[0] = q[2];
  m.qb[1] = q[3];
}

// A uniaxial layer's eigenvectors from its sorted eigenvalues (ordinary
// forward, extraordinary forward, ordinary backward, extraordinary
// backward): E_o = k x c, E_e = eps_o c - (k . c) k (c the optic axis; both
// solve the wave equation for their q, and vanish together where k is
// along c). False where one has fallen below the floor.
bool uniaxial_eigen(const AnisoLayer& layer, cplx kx, const std::array<cplx, 4>& q,
                    AnisoSolver::Modes& m) {
  const double c0 = layer.axis[0];
  const double c1 = layer.axis[1];
  const double c2 = layer.axis[2];
  const cplx eo = layer.eps_o;
  // Sizes relative to |k|^2 and (|eps_o| + |k|^2)^2, each denominator held
  // at 1e-300 so that a zero wave vector (Kx = q = 0) gives size 0 (the
  // subspaces then) rather than 0 / 0.
  std::array<std::array<cplx, 4>, 4> v;
  for (std::size_t k = 0; k < 4; ++k) {
    const cplx qk = q[k];
    const double kk = std::norm(kx) + std::norm(qk);
    cplx E[3];
    double size = 0.0;
    if (k % 2 == 0) {
      E[0] = -qk * c1;
      E[1] = qk * c0 - kx * c2;
      E[2] = kx * c1;
      size = (std::norm(E[0]) + std::norm(E[1]) + std::norm(E[2])) / std::max(kk, 1e-300);
    } else {
      const cplx kc = kx * c0 + qk * c2;
      E[0] = eo * c0 - kc * kx;
      E[1] = eo * c1;
      E[2] = eo * c2 - kc * qk;
      const double scale = std::abs(eo) + kk;
      size =
          (std::norm(E[0]) + std::norm(E[1]) + std::norm(E[2])) / std::max(scale * scale, 1e-300);
    }
    if (!(size >= kEigenFloor2)) {
      return false;
    }
    v[k] = field_of(kx, qk, E);
  }
  set_eigen(m, q, v);
  return true;
}

// A biaxial layer's eigenvectors at roots from split_roots (which has
// already refused double roots and nearly double ones) and their order (two
// forward first); false where an eigenvector's closed form is too small or
// the directions are not two each way.
bool biaxial_eigen(const AnisoLayer& layer, cplx kx, const std::array<cplx, 4>& roots,
                   AnisoSolver::Modes& m) {
  std::array<std::array<cplx, 4>, 4> v;
  std::array<int, 4> dir{};
  int forward = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    cplx E[3];
    if (!(wave_field(layer.eps, kx, roots[k], E) >= kEigenFloor2)) {
      return false;
    }
    v[k] = field_of(kx, roots[k], E);
    dir[k] = direction_of(roots[k], v[k]);
    if (dir[k] == 0) {
      return false;
    }
    forward += dir[k] > 0 ? 1 : 0;
  }
  if (forward != 2) {
    return false;
  }
  std::array<std::size_t, 4> order{};
  std::size_t f = 0;
  std::size_t b = 2;
  for (std::size_t k = 0; k < 4; ++k) {
    order[dir[k] > 0 ? f++ : b++] = k;
  }
  const std::array<cplx, 4> q{roots[order[0]], roots[order[1]], roots[order[2]], roots[order[3]]};
  set_eigen(m, q, {v[order[0]], v[order[1]], v[order[2]], v[order[3]]});
  return true;
}

// The eigenvalues of a layer's Delta, forward two first (see eigenvalues()).
std::array<cplx, 4> sorted_roots(const AnisoLayer& layer, cplx kx, const Mat4& delta) {
  std::array<cplx, 4> q{};
  if (layer.kind == 0) {
    const cplx f = forward_root(sqrt_c(layer.n * layer.n - kx * kx));
    return {f, f, -f, -f};
  }
  if (layer.kind == 1) {
    // Ordinary waves: q^2 = eps_o - Kx^2, the isotropic rule. Extraordinary
    // ones: k^T eps k = eps_o eps_e with k = (Kx, 0, q).
    const cplx o = forward_root(sqrt_c(layer.eps_o - kx * kx));
    const auto& e = layer.eps;
    const std::array<cplx, 2> r =
        quadratic_roots(e[8], (e[2] + e[6]) * kx, e[0] * kx * kx - layer.eps_o * layer.eps_e);
    // One extraordinary wave goes each way; which one goes forward: the
    // decay, else the sign of the group velocity's z component, that of
    // Re((2 e33 q + (e13 + e31) Kx) / (eps_o eps_e)).
    const auto score = [&](cplx x) {
      if (std::abs(r[0].imag() - r[1].imag()) > detail::kBranchTol) {
        return x.imag();
      }
      return ((2.0 * e[8] * x + (e[2] + e[6]) * kx) / (layer.eps_o * layer.eps_e)).real();
    };
    const bool first = score(r[0]) >= score(r[1]);
    return {o, first ? r[0] : r[1], -o, first ? r[1] : r[0]};
  }
  q = biaxial_roots(layer, kx, delta);
  std::array<int, 4> dir{};
  int forward = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    dir[k] = direction(delta, q[k]);
    forward += dir[k] > 0 ? 1 : 0;
  }
  bool ok = forward == 2;
  for (std::size_t k = 0; k < 4 && ok; ++k) {
    ok = dir[k] != 0;
  }
  std::array<std::size_t, 4> order{0, 1, 2, 3};
  if (ok) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return dir[a] > dir[b]; });
  } else {
    // Undecided (grazing, or rounding at a double root): the two with the
    // larger Im q, then the larger Re q, go forward.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (q[a].imag() != q[b].imag()) {
        return q[a].imag() > q[b].imag();
      }
      return q[a].real() > q[b].real();
    });
  }
  return {q[order[0]], q[order[1]], q[order[2]], q[order[3]]};
}

}  // namespace

std::array<cplx, 4> AnisoSolver::eigenvalues(const AnisoLayer& layer, cplx kx) {
  return sorted_roots(layer, kx, delta_matrix(layer.eps, kx));
}

void AnisoSolver::modes(const AnisoLayer& layer, cplx kx, cplx q_iso, Modes& m, bool eigen) {
  if (layer.kind == 0) {
    const cplx q = q_iso;
    const cplx n = layer.n;
    const cplx c = q / n;  // cos t
    m.isotropic = true;
    m.q = q;
    // s forward, p forward; s backward, p backward (tmm.hpp's signs).
    m.F[0][0] = 0.0;
    m.F[1][0] = 0.0;
    m.F[2][0] = 1.0;
    m.F[3][0] = q;
    m.F[0][1] = c;
    m.F[1][1] = n;
    m.F[2][1] = 0.0;
    m.F[3][1] = 0.0;
    m.B[0][0] = 0.0;
    m.B[1][0] = 0.0;
    m.B[2][0] = 1.0;
    m.B[3][0] = -q;
    m.B[0][1] = -c;
    m.B[1][1] = n;
    m.B[2][1] = 0.0;
    m.B[3][1] = 0.0;
    return;
  }
  m.isotropic = false;
  m.eigen = false;
  if (eigen && layer.kind == 1 && uniaxial_eigen(layer, kx, sorted_roots(layer, kx, Mat4{}), m)) {
    return;  // (a uniaxial layer's roots are closed forms: Delta not needed)
  }
  if (eigen && layer.kind == 2) {
    std::array<cplx, 4> roots{};
    if (split_roots(layer.eps, kx, roots) && biaxial_eigen(layer, kx, roots, m)) {
      return;
    }
  }
  const Mat4 delta = delta_matrix(layer.eps, kx);
  const std::array<cplx, 4> q = sorted_roots(layer, kx, delta);
  // Forward subspace: the range of (Delta - b1)(Delta - b2); backward: of
  // (Delta - f1)(Delta - f2). Only sums and products of the pairs enter,
  // which stay accurate where two roots of a pair nearly meet.
  subspace(delta, q[2] + q[3], q[2] * q[3], m.F);
  subspace(delta, q[0] + q[1], q[0] * q[1], m.B);
  const Mat2 lf = restrict(delta, m.F);
  const Mat2 lb = restrict(delta, m.B);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      m.Lf[i][j] = lf[i * 2 + j];
      m.Lb[i][j] = lb[i * 2 + j];
    }
  }
}

cplx AnisoSolver::q_of(const AnisoLayer* layers, std::size_t k, const Point& pt) {
  return k == 0 ? pt.q0
                : (layers[k].kind == 0 ? isotropic_q(layers[k].n, layers[0].n, pt.q0) : cplx{});
}

void AnisoSolver::films(const AnisoLayer* layers, std::size_t first, std::size_t last) {
  // A film of zero thickness is absent: its two interfaces cancel exactly,
  // and solving them would only add the rounding of an ill-conditioned pair
  // (a grazing wave against a metal, say). The bounding media always take
  // part.
  used_.clear();
  for (std::size_t k = first; k <= last; ++k) {
    if (k == first || k == last || layers[k].d != 0.0) {
      used_.push_back(k);
    }
  }
}

void AnisoSolver::down(const AnisoLayer* layers, std::size_t first, std::size_t last,
                       const Point& pt, std::array<cplx, 4>& r, std::array<cplx, 4>& t, Modes& top,
                       Modes& bottom, std::vector<Link>* record) {
  films(layers, first, last);
  const std::size_t U = used_.size();
  if (record != nullptr) {
    record->resize(U);
  }
  Modes slots[2];
  modes(layers[last], pt.kx, q_of(layers, last, pt), bottom, eigen_);
  const Modes* below = &bottom;  // the next layer down
  Modes* here = &slots[0];       // the layer being solved
  Mat2 r_top{};                  // b = r_top a at the top of the layer below
  Mat2 acc{1.0, 0.0, 0.0, 1.0};  // amplitudes at the bottom per amplitudes at the interface
  Mat2 pf_below{1.0, 0.0, 0.0, 1.0};
  for (std::size_t u = U - 1; u-- > 0;) {
    const std::size_t j = used_[u];
    modes(layers[j], pt.kx, q_of(layers, j, pt), *here, eigen_);
    // Continuity at the interface below layer j: F_j a + B_j b = G a', G =
    // F_below + B_below r_top; unknowns b = R a and a' = T a for a = the
    // identity.
    cplx g[4][2];
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        g[i][c] = below->F[i][c] + below->B[i][0] * r_top[c] + below->B[i][1] * r_top[2 + c];
      }
    }
    Mat2 r_bot{};
    Mat2 t_int{};
    if (here->isotropic && eigen_) {
      isotropic_interface(*here, g, r_bot, t_int);
    } else if (!(below->isotropic && eigen_ &&
                 over_isotropic(*here, *below, r_top, g, r_bot, t_int))) {
      Mat4 sys{};
      cplx rhs[4][2];
      for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
          sys[i * 4 + c] = here->B[i][c];
          sys[i * 4 + 2 + c] = -g[i][c];
          rhs[i][c] = -here->F[i][c];
        }
      }
      cplx x[4][2];
      solve4(sys, rhs, x);
      r_bot = {x[0][0], x[0][1], x[1][0], x[1][1]};
      t_int = {x[2][0], x[2][1], x[3][0], x[3][1]};
    }
    if (u + 2 < U) {
      acc = mul2(acc, pf_below);  // through the film below
    }
    acc = mul2(acc, t_int);
    if (record != nullptr) {
      Link& link = (*record)[u];
      link.modes = *here;
      link.r_bot = r_bot;
      link.t_int = t_int;
      link.td = acc;
      if (u + 2 == U) {
        (*record)[u + 1].modes = *below;
      }
    }
    if (u == 0) {
      r_top = r_bot;
      break;
    }
    Mat2 qb{};
    propagators(*here, pt.wavelength, layers[j].d, pf_below, qb);
    if (record != nullptr) {
      (*record)[u].pf = pf_below;
      (*record)[u].qb = qb;
    }
    r_top = mul2(mul2(qb, r_bot), pf_below);
    below = here;
    here = here == &slots[0] ? &slots[1] : &slots[0];
  }
  top = *here;  // `first` was the last layer solved
  r = r_top;
  t = acc;
}

void AnisoSolver::up(const AnisoLayer* layers, std::size_t first, std::size_t last, const Point& pt,
                     std::array<cplx, 4>& r, std::array<cplx, 4>& t, std::vector<Link>* record) {
  // Light from below only: in each layer a = R' b (down-going per up-going
  // amplitudes), R' = 0 at the bottom of `first`, which nothing lights from
  // above.
  films(layers, first, last);
  const std::size_t U = used_.size();
  Modes slots[2];
  // Each used layer's modes: down()'s, where it recorded them.
  auto modes_of = [&](std::size_t u, Modes& slot) -> const Modes* {
    if (record != nullptr) {
      return &(*record)[u].modes;
    }
    modes(layers[used_[u]], pt.kx, q_of(layers, used_[u], pt), slot, eigen_);
    return &slot;
  };
  const Modes* above = modes_of(0, slots[0]);  // the layer above the interface
  Mat2 r_bot{};                                // a = r_bot b at the bottom of the layer above
  Mat2 acc{1.0, 0.0, 0.0, 1.0};  // amplitudes at the top per amplitudes at the interface
  Mat2 qb_above{1.0, 0.0, 0.0, 1.0};
  for (std::size_t u = 1; u < U; ++u) {
    const std::size_t j = used_[u];
    const Modes* here = modes_of(u, slots[u % 2]);  // the layer below it
    // Continuity at the interface above layer j: F_a R' b_a + B_a b_a =
    // F_j a_j + B_j b_j; unknowns b_a = T b_j and a_j = R b_j for b_j = the
    // identity.
    Mat4 sys{};
    cplx rhs[4][2];
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        sys[i * 4 + c] = above->F[i][0] * r_bot[c] + above->F[i][1] * r_bot[2 + c] + above->B[i][c];
        sys[i * 4 + 2 + c] = -here->F[i][c];
        rhs[i][c] = here->B[i][c];
      }
    }
    cplx x[4][2];
    solve4(sys, rhs, x);
    const Mat2 t_int{x[0][0], x[0][1], x[1][0], x[1][1]};
    const Mat2 r_top{x[2][0], x[2][1], x[3][0], x[3][1]};
    if (u > 1) {
      acc = mul2(acc, qb_above);  // up through the film above
    }
    acc = mul2(acc, t_int);
    if (record != nullptr) {
      (*record)[u].r_top = r_top;
      (*record)[u].tu = acc;
    }
    if (u + 1 == U) {
      r_bot = r_top;
      break;
    }
    Mat2 pf{};
    if (record != nullptr) {
      pf = (*record)[u].pf;
      qb_above = (*record)[u].qb;
    } else {
      propagators(*here, pt.wavelength, layers[j].d, pf, qb_above);
    }
    r_bot = mul2(mul2(pf, r_top), qb_above);
    above = here;
  }
  r = r_bot;
  t = acc;
}

void AnisoSolver::solve(const AnisoLayer* layers, std::size_t L, double wavelength, cplx kx,
                        cplx q0, Jones4& out) {
  if (L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  if (layers[0].kind != 0) {
    throw std::invalid_argument("the entry medium must be isotropic");
  }
  const Point pt{wavelength, kx, q0};
  Mat2 r{};
  Mat2 t{};
  Modes entry;
  Modes exit;
  down(layers, 0, L - 1, pt, r, t, entry, exit);
  aniso_internal::Outgoing waves;
  aniso_internal::jones_of(entry, exit, r, t, out, waves);
}

namespace aniso_internal {

void jones_of(const AnisoSolver::Modes& entry, const AnisoSolver::Modes& exit, const Mat2& r,
              const Mat2& t, Jones4& out, Outgoing& waves) {
  for (std::size_t in = 0; in < 2; ++in) {
    cplx inc[4];
    for (std::size_t i = 0; i < 4; ++i) {
      inc[i] = entry.F[i][in];
      waves.refl[in][i] = entry.B[i][0] * r[in] + entry.B[i][1] * r[2 + in];
      waves.trans[in][i] = exit.F[i][0] * t[in] + exit.F[i][1] * t[2 + in];
    }
    waves.s_in[in] = flow(inc);
    out.R[in] = -flow(waves.refl[in]) / waves.s_in[in];
    out.T[in] = flow(waves.trans[in]) / waves.s_in[in];
    for (std::size_t o = 0; o < 2; ++o) {
      out.r[o][in] = r[o * 2 + in];
      out.t[o][in] = exit.isotropic ? t[o * 2 + in] : cplx{kNaN, kNaN};
    }
  }
}

bool finite(cplx z) { return filmstack::finite(z); }
cplx exp_c(cplx z) { return filmstack::exp_c(z); }
Mat2 exp2(const Mat2& a) { return filmstack::exp2(a); }
Mat2 mul2(const Mat2& a, const Mat2& b) { return filmstack::mul2(a, b); }
Mat4 delta_matrix(const std::array<cplx, 9>& e, cplx kx) { return filmstack::delta_matrix(e, kx); }
void solve4(Mat4 a, cplx (&b)[4][2], cplx (&x)[4][2]) { filmstack::solve4(a, b, x); }
cplx isotropic_q(cplx n, cplx n0, cplx q0) { return filmstack::isotropic_q(n, n0, q0); }
double flow(const cplx* v) { return filmstack::flow(v); }
void propagators(const AnisoSolver::Modes& m, double wavelength, double d, Mat2& pf, Mat2& qb) {
  filmstack::propagators(m, wavelength, d, pf, qb);
}

}  // namespace aniso_internal

}  // namespace filmstack
