// Derivatives of the 4x4 solver's Jones matrices by each film's tensor and
// thickness: the fields of one solve and the emission functional of each
// face, then per film the depth integrals of their products (see
// AnisoSolver::gradient in aniso.hpp).
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "aniso.hpp"
#include "aniso_internal.hpp"

namespace filmstack {

namespace {

using aniso_internal::delta_matrix;
using aniso_internal::exp2;
using aniso_internal::Mat2;
using aniso_internal::Mat4;
using aniso_internal::mul2;
using aniso_internal::solve4;

constexpr Mat2 kIdentity{1.0, 0.0, 0.0, 1.0};
using aniso_internal::kNaN;

// The 16 Gauss-Legendre nodes and weights on [0, 1], by Newton's iteration
// on P_16 from Tricomi's first guesses (converged to rounding in a few
// steps; the weights 1 / ((1 - x^2) P_16'(x)^2) on [-1, 1], halved).
struct Nodes {
  double x[16];
  double w[16];
};

Nodes legendre16() {
  constexpr int kN = 16;
  Nodes out{};
  for (int i = 0; i < kN; ++i) {
    double x = std::cos(3.141592653589793 * (i + 0.75) / (kN + 0.5));
    double dp = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0;
      double p1 = x;
      for (int k = 2; k <= kN; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = kN * (x * p1 - p0) / (x * x - 1.0);
      const double step = p1 / dp;
      x -= step;
      if (std::abs(step) < 1e-16) {
        break;
      }
    }
    out.x[i] = 0.5 * (1.0 - x);
    out.w[i] = 1.0 / ((1.0 - x * x) * dp * dp);  // (2 / ((1 - x^2) P'^2)) / 2
  }
  return out;
}

const Nodes& nodes() {
  static const Nodes n = legendre16();
  return n;
}

// The integral over 0 <= z <= d of e^(x z) e^(y (d - z)), given ex = e^(x
// d) and ey = e^(y d) (the film's propagators, or their products): (ex - ey)
// / (x - y), which loses digits as x nears y; below |x - y| d = 1 it is ey d
// phi1((x - y) d) instead, phi1(w) = (e^w - 1) / w by its series (terms to
// w^17 / 18!: under 2e-16 of the sum), ex and ey then within a factor e of
// each other. Both stay bounded where Re x, Re y <= 0 (decaying waves).
cplx pair_integral(cplx x, cplx y, cplx ex, cplx ey, double d) {
  const cplx w = (x - y) * d;
  if (w == cplx{}) {
    return ey * d;  // a mode with itself, or two of one eigenvalue
  }
  if (std::norm(w) < 1.0) {
    // The series stops once a term is below 2^-60 (|sum| > 3 - e there).
    cplx term = 1.0;
    cplx sum = 1.0;
    for (int k = 2; k <= 18 && std::norm(term) > 0x1p-120; ++k) {
      term *= w / static_cast<double>(k);
      sum += term;
    }
    return ey * d * sum;
  }
  return (ex - ey) / (x - y);
}

// The 16 depth integrals of a film with diagonal propagators (isotropic, or
// eigenvectors): Pf(z) = diag(e^(i k0 qf z)), Qb(z) = diag(e^(-i k0 qb z)),
// integ[p][n] the integral over the film of the field's mode p times the
// functional's mode n (forward modes 0, 1, backward 2, 3): Pf(z) . Pf(d - z),
// Pf(z) . Qb(z), Qb(d - z) . Pf(d - z), Qb(d - z) . Qb(z), each a
// pair_integral of two decaying exponentials from the film's own
// propagators pf, qb (e^(i k0 qf d), e^(-i k0 qb d)).
void diagonal_integrals(const Mat2& lf, const Mat2& lb, const Mat2& pf, const Mat2& qb, cplx ik0,
                        double d, cplx (&integ)[4][4]) {
  const cplx af[2] = {ik0 * lf[0], ik0 * lf[3]};
  const cplx ab[2] = {-ik0 * lb[0], -ik0 * lb[3]};
  const cplx ef[2] = {pf[0], pf[3]};  // e^(af d)
  const cplx eb[2] = {qb[0], qb[3]};  // e^(ab d)
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t n = 0; n < 2; ++n) {
      integ[p][n] = pair_integral(af[p], af[n], ef[p], ef[n], d);
      integ[p][2 + n] = pair_integral(af[p] + ab[n], 0.0, ef[p] * eb[n], 1.0, d);
      integ[2 + p][n] = pair_integral(0.0, ab[p] + af[n], 1.0, eb[p] * ef[n], d);
      integ[2 + p][2 + n] = pair_integral(ab[n], ab[p], eb[n], eb[p], d);
    }
  }
}

// The Gauss-Legendre nodes over a film on its mode subspaces (panels of at
// most 3 rad of the integrand's exponent, 16 nodes each): visit(w, pr, qz,
// ca, cb) at each node z of weight w, with pr = Pf(d - z), qz = Qb(z) (what
// the functional's forward and backward parts take there) and ca = Pf(z)
// alpha, cb = Qb(d - z) beta (the field's).
template <class Visit>
void subspace_nodes(const Mat2& lf, const Mat2& lb, const Mat2& alpha, const Mat2& beta, double k0,
                    double d, const Visit& visit) {
  const cplx ik0{0.0, k0};
  const double size =
      std::sqrt(std::norm(lf[0]) + std::norm(lf[1]) + std::norm(lf[2]) + std::norm(lf[3])) +
      std::sqrt(std::norm(lb[0]) + std::norm(lb[1]) + std::norm(lb[2]) + std::norm(lb[3]));
  const auto panels = static_cast<std::size_t>(std::ceil(2.0 * k0 * d * size / 3.0)) + 1;
  const Nodes& gl = nodes();
  const double h = d / static_cast<double>(panels);
  auto pf_at = [&](double z) {
    return exp2({ik0 * z * lf[0], ik0 * z * lf[1], ik0 * z * lf[2], ik0 * z * lf[3]});
  };
  auto qb_at = [&](double z) {
    return exp2({-ik0 * z * lb[0], -ik0 * z * lb[1], -ik0 * z * lb[2], -ik0 * z * lb[3]});
  };
  for (std::size_t pan = 0; pan < panels; ++pan) {
    for (std::size_t k = 0; k < 16; ++k) {
      const double z = (static_cast<double>(pan) + gl.x[k]) * h;
      const Mat2 pz = pf_at(z);
      const Mat2 qr = qb_at(d - z);
      visit(gl.w[k] * h, pf_at(d - z), qb_at(z), mul2(pz, alpha), mul2(qr, beta));
    }
  }
}

// The inverse of a, by two solves of two right-hand sides each.
Mat4 inverse4(const Mat4& a) {
  Mat4 inv{};
  for (std::size_t half = 0; half < 2; ++half) {
    cplx rhs[4][2]{};
    rhs[2 * half][0] = 1.0;
    rhs[2 * half + 1][1] = 1.0;
    cplx x[4][2];
    solve4(a, rhs, x);
    for (std::size_t i = 0; i < 4; ++i) {
      inv[i * 4 + 2 * half] = x[i][0];
      inv[i * 4 + 2 * half + 1] = x[i][1];
    }
  }
  return inv;
}

// The derivatives of Delta (delta_matrix) by each entry of the tensor e at
// Kx, from its closed form.
void delta_derivatives(const std::array<cplx, 9>& e, cplx kx, Mat4 (&out)[9]) {
  for (Mat4& m : out) {
    m.fill(cplx{});
  }
  const cplx inv = 1.0 / e[8];
  const cplx inv2 = inv * inv;
  // Row-major Delta entries (row r, column c) at r * 4 + c.
  out[0][4] = 1.0;
  out[1][6] = 1.0;
  out[2][4] = -e[6] * inv;
  out[2][5] = -kx * inv;
  out[2][6] = -e[7] * inv;
  out[3][12] = 1.0;
  out[4][14] = 1.0;
  out[5][12] = -e[6] * inv;
  out[5][13] = -kx * inv;
  out[5][14] = -e[7] * inv;
  out[6][0] = -kx * inv;
  out[6][4] = -e[2] * inv;
  out[6][12] = -e[5] * inv;
  out[7][2] = -kx * inv;
  out[7][6] = -e[2] * inv;
  out[7][14] = -e[5] * inv;
  out[8][0] = kx * e[6] * inv2;
  out[8][1] = kx * kx * inv2;
  out[8][2] = kx * e[7] * inv2;
  out[8][4] = e[2] * e[6] * inv2;
  out[8][5] = kx * e[2] * inv2;
  out[8][6] = e[2] * e[7] * inv2;
  out[8][12] = e[5] * e[6] * inv2;
  out[8][13] = kx * e[5] * inv2;
  out[8][14] = e[5] * e[7] * inv2;
}

// The tensor Delta is formed from: an isotropic layer's n^2 I (its eps may
// be unset), else eps.
std::array<cplx, 9> tensor_of(const AnisoLayer& layer) {
  if (layer.kind != 0) {
    return layer.eps;
  }
  const cplx e = layer.n * layer.n;
  return {e, 0.0, 0.0, 0.0, e, 0.0, 0.0, 0.0, e};
}

// The power flow's first-order change, Re(dv_0 v_1* + v_0 dv_1* + dv_2 v_3* +
// v_2 dv_3*).
double flow_change(const cplx* v, const cplx* dv) {
  return (dv[0] * std::conj(v[1]) + v[0] * std::conj(dv[1]) + dv[2] * std::conj(v[3]) +
          v[2] * std::conj(dv[3]))
      .real();
}

}  // namespace

void AnisoSolver::fields(const AnisoLayer* layers, std::size_t L, const Point& pt,
                         const std::size_t* which, std::size_t F, Jones4& out, Modes& entry,
                         Modes& exit, aniso_internal::Outgoing& waves) {
  if (L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  if (layers[0].kind != 0) {
    throw std::invalid_argument("the entry medium must be isotropic");
  }
  for (std::size_t f = 0; f < F; ++f) {
    if (which[f] < 1 || which[f] + 1 >= L) {
      throw std::invalid_argument("film " + std::to_string(which[f]) +
                                  ": derivatives are taken by inner layers, 1 .. " +
                                  std::to_string(L - 2));
    }
  }
  Mat2 r{};
  Mat2 t{};
  down(layers, 0, L - 1, pt, r, t, entry, exit, &links_);
  Mat2 ru{};
  Mat2 tu{};
  up(layers, 0, L - 1, pt, ru, tu, &links_);
  const std::size_t U = used_.size();  // up() left the same list

  // solve()'s result, by the same arithmetic.
  aniso_internal::jones_of(entry, exit, r, t, out, waves);

  // The forward field: down-going amplitudes at the bottom of each used
  // layer per incident s and p (a[u], [mode][in]); at each interface below
  // used layer u the tangential fields psi[u] (4 x 2). The arrays are kept
  // between calls.
  std::vector<Mat2>& a = grad_a_;
  std::vector<std::array<cplx, 8>>& psi = grad_psi_;
  a.resize(U);
  psi.resize(U);
  a[0] = kIdentity;
  for (std::size_t u = 0; u + 1 < U; ++u) {
    if (u > 0) {
      a[u] = mul2(links_[u].pf, mul2(links_[u - 1].t_int, a[u - 1]));
    }
    const Mat2 up_amp = mul2(links_[u].r_bot, a[u]);
    const Modes& m = links_[u].modes;
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t in = 0; in < 2; ++in) {
        psi[u][i * 2 + in] = m.F[i][0] * a[u][in] + m.F[i][1] * a[u][2 + in] +
                             m.B[i][0] * up_amp[in] + m.B[i][1] * up_amp[2 + in];
      }
    }
  }
}

// A jump s of the fields at the interface below used layer u (below less
// above) leaves w down-going below and v up-going above, with
//   (F_b + B_b Rd) w - (B_a + F_a Ru) v = s,
// Rd the reflection below (of the layer below at its top; none in the
// exit), Ru the reflection above (of the layer above at its bottom; none in
// the entry); v then reaches the entry through Tu and w the exit through Td.
void AnisoSolver::jump_system(std::size_t u, Mat4& x, Mat2& to_entry, Mat2& to_exit) const {
  const std::size_t U = used_.size();
  const Link& above = links_[u];
  const Link& below = links_[u + 1];
  const bool film_above = u > 0;
  const bool film_below = u + 2 < U;
  const Mat2 rd = film_below ? mul2(mul2(below.qb, below.r_bot), below.pf) : Mat2{};
  const Mat2 rup = film_above ? mul2(mul2(above.pf, above.r_top), above.qb) : Mat2{};
  to_entry = film_above ? mul2(above.tu, above.qb) : kIdentity;
  to_exit = film_below ? mul2(below.td, below.pf) : kIdentity;
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      x[i * 4 + c] =
          below.modes.F[i][c] + below.modes.B[i][0] * rd[c] + below.modes.B[i][1] * rd[2 + c];
      x[i * 4 + 2 + c] =
          -(above.modes.B[i][c] + above.modes.F[i][0] * rup[c] + above.modes.F[i][1] * rup[2 + c]);
    }
  }
}

// Inside the film, psi(z) = F Pf(z) alpha + B Qb(d - z) beta.
void AnisoSolver::film_frame(std::size_t u, FilmFrame& fr, bool inverse) const {
  const Link& lk = links_[u];
  const Modes& m = lk.modes;
  fr.alpha = mul2(links_[u - 1].t_int, grad_a_[u - 1]);
  fr.beta = mul2(lk.r_bot, grad_a_[u]);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      fr.v[i * 4 + c] = m.F[i][c];
      fr.v[i * 4 + 2 + c] = m.B[i][c];
    }
  }
  if (m.isotropic) {
    fr.lf = {m.q, 0.0, 0.0, m.q};
    fr.lb = {-m.q, 0.0, 0.0, -m.q};
  } else if (m.eigen) {
    fr.lf = {m.qf[0], 0.0, 0.0, m.qf[1]};
    fr.lb = {m.qb[0], 0.0, 0.0, m.qb[1]};
  } else {
    fr.lf = {m.Lf[0][0], m.Lf[0][1], m.Lf[1][0], m.Lf[1][1]};
    fr.lb = {m.Lb[0][0], m.Lb[0][1], m.Lb[1][0], m.Lb[1][1]};
  }
  fr.fa = mul2(mul2(fr.lf, lk.pf), fr.alpha);
  fr.bb = mul2(mul2(lk.qb, fr.lb), fr.beta);
  if (inverse && (m.isotropic || m.eigen)) {
    // Delta of a symmetric tensor has J Delta symmetric (J swaps E_x with
    // H_y and E_y with -H_x), so modes of distinct eigenvalues are
    // J-orthogonal (an isotropic layer's s and p modes too, by their
    // decoupling): [F B]^-1 = N^-1 [F B]^T J with N = diag(v_i^T J v_i).
    // A mode nearly J-orthogonal to itself (near an exceptional point: with
    // |v^T J v| below 1e-3 |v|^2 its rounding would cost three digits) takes
    // the general inverse.
    cplx norm_of[4];
    double smallest = INFINITY;
    for (std::size_t i = 0; i < 4; ++i) {
      cplx c[4];
      for (std::size_t r = 0; r < 4; ++r) {
        c[r] = fr.v[r * 4 + i];
      }
      norm_of[i] = 2.0 * (c[0] * c[1] + c[2] * c[3]);
      const double size = std::norm(c[0]) + std::norm(c[1]) + std::norm(c[2]) + std::norm(c[3]);
      smallest = std::min(smallest, std::abs(norm_of[i]) / size);
    }
    if (smallest > 1e-3) {
      for (std::size_t i = 0; i < 4; ++i) {
        const cplx inv = 1.0 / norm_of[i];
        for (std::size_t r = 0; r < 4; ++r) {
          fr.vi[i * 4 + r] = inv * fr.v[(r ^ 1U) * 4 + i];
        }
      }
      return;
    }
  }
  if (inverse) {
    fr.vi = inverse4(fr.v);
  }
}

void AnisoSolver::gradient(const AnisoLayer* layers, std::size_t L, double wavelength, cplx kx,
                           cplx q0, const std::size_t* which, std::size_t F, Jones4& out,
                           JonesGradient* grads, const TensorDirections* directions) {
  const Point pt{wavelength, kx, q0};
  Modes entry;
  Modes exit;
  aniso_internal::Outgoing waves;
  fields(layers, L, pt, which, F, out, entry, exit, waves);
  const auto& refl = waves.refl;
  const auto& trans = waves.trans;
  const auto& s_in = waves.s_in;
  const std::vector<std::size_t>& used = used_;
  const std::size_t U = used.size();
  const std::vector<std::array<cplx, 8>>& psi = grad_psi_;
  std::vector<std::array<cplx, 16>>& phi = grad_phi_;
  phi.resize(U);

  // The emission functional at each interface below used layer u (phi[u],
  // [output][component]; outputs 0, 1 the entry's backward s and p waves, 2, 3
  // the exit's forward modes): the rows of the jump system's inverse that
  // reach them.
  for (std::size_t u = 0; u + 1 < U; ++u) {
    Mat4 x{};
    Mat2 to_entry{};
    Mat2 to_exit{};
    jump_system(u, x, to_entry, to_exit);
    const Mat4 xi = inverse4(x);
    for (std::size_t o = 0; o < 2; ++o) {
      for (std::size_t c = 0; c < 4; ++c) {
        phi[u][o * 4 + c] = to_entry[o * 2] * xi[8 + c] + to_entry[o * 2 + 1] * xi[12 + c];
        phi[u][(2 + o) * 4 + c] = to_exit[o * 2] * xi[c] + to_exit[o * 2 + 1] * xi[4 + c];
      }
    }
  }

  const double k0 = detail::kTwoPi / wavelength;
  const cplx ik0{0.0, k0};
  // Writes the derivative of every output by direction e from dout[o][in]
  // (outputs as phi's).
  auto put = [&](JonesGradient& g, std::size_t e, const cplx(&dout)[4][2]) {
    for (std::size_t in = 0; in < 2; ++in) {
      cplx dv[4];
      cplx dw[4];
      for (std::size_t i = 0; i < 4; ++i) {
        dv[i] = entry.B[i][0] * dout[0][in] + entry.B[i][1] * dout[1][in];
        dw[i] = exit.F[i][0] * dout[2][in] + exit.F[i][1] * dout[3][in];
      }
      cplx idv[4];
      cplx idw[4];
      for (std::size_t i = 0; i < 4; ++i) {
        idv[i] = cplx{0.0, 1.0} * dv[i];
        idw[i] = cplx{0.0, 1.0} * dw[i];
      }
      const bool real_only = e == 9;
      g.R[e][in] = {-flow_change(refl[in], dv) / s_in[in],
                    real_only ? 0.0 : -flow_change(refl[in], idv) / s_in[in]};
      g.T[e][in] = {flow_change(trans[in], dw) / s_in[in],
                    real_only ? 0.0 : flow_change(trans[in], idw) / s_in[in]};
      for (std::size_t o = 0; o < 2; ++o) {
        g.r[e][o][in] = dout[o][in];
        g.t[e][o][in] = exit.isotropic ? dout[2 + o][in] : cplx{kNaN, kNaN};
      }
    }
  };

  for (std::size_t f = 0; f < F; ++f) {
    const std::size_t j = which[f];
    JonesGradient& g = grads[f];
    const std::size_t E = directions != nullptr ? directions[f].count : 9;
    std::size_t u = 0;
    while (u < U && used[u] < j) {
      ++u;
    }
    if (u == U || used[u] != j) {
      // A film of zero thickness: its tensor does not matter; thickening it
      // inserts its medium at the interface below used layer u - 1.
      const cplx zero[4][2]{};
      for (std::size_t e = 0; e < E; ++e) {
        put(g, e, zero);
      }
      const std::size_t k = u - 1;
      const Mat4 delta = delta_matrix(tensor_of(layers[j]), kx);
      cplx dout[4][2];
      for (std::size_t o = 0; o < 4; ++o) {
        for (std::size_t in = 0; in < 2; ++in) {
          cplx s = 0.0;
          for (std::size_t p = 0; p < 4; ++p) {
            cplx dp = 0.0;
            for (std::size_t q = 0; q < 4; ++q) {
              dp += delta[p * 4 + q] * psi[k][q * 2 + in];
            }
            s += phi[k][o * 4 + p] * dp;
          }
          dout[o][in] = ik0 * s;
        }
      }
      put(g, 9, dout);
      continue;
    }
    const Link& lk = links_[u];
    const Modes& m = lk.modes;
    const double d = layers[j].d;
    // Down-going amplitudes at the film's top (alpha) and up-going ones at
    // its bottom (beta), [mode][in]; the emission functional on the forward
    // modes at its bottom (gam) and on the backward ones at its top (del),
    // [output][mode]. Inside, psi(z) = F Pf(z) alpha + B Qb(d - z) beta and
    // phi(z) = (gam Pf(d - z), del Qb(z)) [F B]^-1.
    FilmFrame& fr = frame_;
    film_frame(u, fr, true);
    const Mat2& alpha = fr.alpha;
    const Mat2& beta = fr.beta;
    const Mat4& v = fr.v;
    const Mat4& vi = fr.vi;
    const Mat2& lf = fr.lf;
    const Mat2& lb = fr.lb;
    const Mat2& fa = fr.fa;
    const Mat2& bb = fr.bb;
    cplx gam[4][2];
    cplx del[4][2];
    for (std::size_t o = 0; o < 4; ++o) {
      for (std::size_t n = 0; n < 2; ++n) {
        cplx sg = 0.0;
        cplx sd = 0.0;
        for (std::size_t l = 0; l < 4; ++l) {
          sg += phi[u][o * 4 + l] * m.F[l][n];
          sd += phi[u - 1][o * 4 + l] * m.B[l][n];
        }
        gam[o][n] = sg;
        del[o][n] = sd;
      }
    }
    // Each direction's dDelta in the modes' basis: Y_e = [F B]^-1 dDelta [F B].
    Mat4 dd[9];
    delta_derivatives(tensor_of(layers[j]), kx, dd);
    if (directions != nullptr) {
      // dDelta along each direction, from the entries' (one to nine each).
      Mat4 along[9];
      for (std::size_t e = 0; e < E; ++e) {
        along[e].fill(cplx{});
        for (std::size_t k = 0; k < 9; ++k) {
          const cplx c = directions[f].eps[e][k];
          if (c == cplx{}) {
            continue;
          }
          for (std::size_t pq = 0; pq < 16; ++pq) {
            along[e][pq] += c * dd[k][pq];
          }
        }
      }
      for (std::size_t e = 0; e < E; ++e) {
        dd[e] = along[e];
      }
    }
    Mat4 y[9];
    for (std::size_t e = 0; e < E; ++e) {
      // dDelta has one to nine entries: Y_e from them alone.
      y[e].fill(cplx{});
      for (std::size_t pq = 0; pq < 16; ++pq) {
        const cplx dpq = dd[e][pq];
        if (dpq == cplx{}) {
          continue;
        }
        const std::size_t p = pq / 4;
        const std::size_t q = pq % 4;
        for (std::size_t nn = 0; nn < 4; ++nn) {
          const cplx left = vi[nn * 4 + p] * dpq;
          for (std::size_t mm = 0; mm < 4; ++mm) {
            y[e][nn * 4 + mm] += left * v[q * 4 + mm];
          }
        }
      }
    }
    cplx deps[9][4][2]{};
    // The thickness: i k0 (gam Lf Pf alpha + del Qb Lb beta).
    cplx dthick[4][2];
    for (std::size_t o = 0; o < 4; ++o) {
      for (std::size_t in = 0; in < 2; ++in) {
        dthick[o][in] = ik0 * (gam[o][0] * fa[in] + gam[o][1] * fa[2 + in] + del[o][0] * bb[in] +
                               del[o][1] * bb[2 + in]);
      }
    }
    if (m.isotropic || m.eigen) {
      // Diagonal propagators: the (mode of psi, mode of phi) integrals of
      // their products in closed form.
      cplx integ[4][4];
      diagonal_integrals(lf, lb, lk.pf, lk.qb, ik0, d, integ);
      for (std::size_t e = 0; e < E; ++e) {
        // Z[p][n] = Y[n][p] integ[p][n]; the derivative is c Z e^T.
        for (std::size_t in = 0; in < 2; ++in) {
          const cplx c[4] = {alpha[in], alpha[2 + in], beta[in], beta[2 + in]};
          cplx zc[4];
          for (std::size_t n = 0; n < 4; ++n) {
            cplx s = 0.0;
            for (std::size_t p = 0; p < 4; ++p) {
              s += c[p] * y[e][n * 4 + p] * integ[p][n];
            }
            zc[n] = s;
          }
          for (std::size_t o = 0; o < 4; ++o) {
            deps[e][o][in] = ik0 * (zc[0] * gam[o][0] + zc[1] * gam[o][1] + zc[2] * del[o][0] +
                                    zc[3] * del[o][1]);
          }
        }
      }
    } else {
      // The subspaces: Gauss-Legendre panels over the depth.
      subspace_nodes(lf, lb, alpha, beta, k0, d,
                     [&](double w, const Mat2& pr, const Mat2& qz, const Mat2& ca, const Mat2& cb) {
                       // e_o = (Pf(d - z)^T gam_o, Qb(z)^T del_o).
                       cplx ev[4][4];
                       for (std::size_t o = 0; o < 4; ++o) {
                         ev[o][0] = pr[0] * gam[o][0] + pr[2] * gam[o][1];
                         ev[o][1] = pr[1] * gam[o][0] + pr[3] * gam[o][1];
                         ev[o][2] = qz[0] * del[o][0] + qz[2] * del[o][1];
                         ev[o][3] = qz[1] * del[o][0] + qz[3] * del[o][1];
                       }
                       for (std::size_t in = 0; in < 2; ++in) {
                         const cplx c[4] = {ca[in], ca[2 + in], cb[in], cb[2 + in]};
                         for (std::size_t e = 0; e < E; ++e) {
                           cplx yc[4];
                           for (std::size_t n = 0; n < 4; ++n) {
                             yc[n] = y[e][n * 4] * c[0] + y[e][n * 4 + 1] * c[1] +
                                     y[e][n * 4 + 2] * c[2] + y[e][n * 4 + 3] * c[3];
                           }
                           for (std::size_t o = 0; o < 4; ++o) {
                             deps[e][o][in] += (ik0 * w) * (ev[o][0] * yc[0] + ev[o][1] * yc[1] +
                                                            ev[o][2] * yc[2] + ev[o][3] * yc[3]);
                           }
                         }
                       }
                     });
    }
    for (std::size_t e = 0; e < E; ++e) {
      put(g, e, deps[e]);
    }
    put(g, 9, dthick);
  }
}

void AnisoSolver::vjp(const AnisoLayer* layers, std::size_t L, double wavelength, cplx kx, cplx q0,
                      const std::size_t* which, std::size_t F, const JonesWeights& w, Jones4& out,
                      cplx* g, const TensorDirections* directions) {
  const Point pt{wavelength, kx, q0};
  Modes entry;
  Modes exit;
  aniso_internal::Outgoing waves;
  fields(layers, L, pt, which, F, out, entry, exit, waves);
  const auto& refl = waves.refl;
  const auto& trans = waves.trans;
  const auto& s_in = waves.s_in;
  const std::vector<std::size_t>& used = used_;
  const std::size_t U = used.size();
  const std::vector<std::array<cplx, 8>>& psi = grad_psi_;

  // The cotangents of the outgoing waves' amplitudes (dout of gradient():
  // the entry's backward s and p, the exit's forward modes), dL = Re(sum
  // lam[o][in] dout[o][in]): the amplitudes' weights conjugated, and the
  // powers' through their flows, flow_change(v, dv) = Re(sum_i c_i dv_i)
  // with c = conj(v_1, v_0, v_3, v_2).
  cplx lam[4][2];
  for (std::size_t in = 0; in < 2; ++in) {
    const cplx* v = refl[in];
    const cplx* tv = trans[in];
    const cplx cr[4] = {std::conj(v[1]), std::conj(v[0]), std::conj(v[3]), std::conj(v[2])};
    const cplx ct[4] = {std::conj(tv[1]), std::conj(tv[0]), std::conj(tv[3]), std::conj(tv[2])};
    for (std::size_t o = 0; o < 2; ++o) {
      cplx sr = 0.0;
      cplx st = 0.0;
      for (std::size_t i = 0; i < 4; ++i) {
        sr += cr[i] * entry.B[i][o];
        st += ct[i] * exit.F[i][o];
      }
      lam[o][in] = std::conj(w.r[o][in]) - (w.R[in] / s_in[in]) * sr;
      lam[2 + o][in] =
          (exit.isotropic ? std::conj(w.t[o][in]) : cplx{}) + (w.T[in] / s_in[in]) * st;
    }
  }

  // The combined emission functional at each interface, per incident
  // polarisation: lam's rows of the jump system's inverse, phi_in x = rho_in
  // solved as x^T phi_in^T = rho_in^T (one elimination, two right-hand
  // sides). Kept at comb[u][c * 2 + in].
  std::vector<std::array<cplx, 16>>& comb = grad_phi_;
  comb.resize(U);
  for (std::size_t u = 0; u + 1 < U; ++u) {
    Mat4 x{};
    Mat2 to_entry{};
    Mat2 to_exit{};
    jump_system(u, x, to_entry, to_exit);
    Mat4 xt{};
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t c = 0; c < 4; ++c) {
        xt[c * 4 + i] = x[i * 4 + c];
      }
    }
    cplx rho[4][2];
    for (std::size_t in = 0; in < 2; ++in) {
      rho[0][in] = lam[2][in] * to_exit[0] + lam[3][in] * to_exit[2];
      rho[1][in] = lam[2][in] * to_exit[1] + lam[3][in] * to_exit[3];
      rho[2][in] = lam[0][in] * to_entry[0] + lam[1][in] * to_entry[2];
      rho[3][in] = lam[0][in] * to_entry[1] + lam[1][in] * to_entry[3];
    }
    cplx sol[4][2];
    solve4(xt, rho, sol);
    for (std::size_t c = 0; c < 4; ++c) {
      comb[u][c * 2] = sol[c][0];
      comb[u][c * 2 + 1] = sol[c][1];
    }
  }

  const double k0 = detail::kTwoPi / wavelength;
  const cplx ik0{0.0, k0};
  for (std::size_t f = 0; f < F; ++f) {
    const std::size_t j = which[f];
    cplx* gf = g + f * 10;
    const std::size_t E = directions != nullptr ? directions[f].count : 9;
    for (std::size_t e = 0; e < 10; ++e) {
      gf[e] = 0.0;
    }
    std::size_t u = 0;
    while (u < U && used[u] < j) {
      ++u;
    }
    if (u == U || used[u] != j) {
      // A film of zero thickness: only its thickness moves L (its medium
      // inserted at the interface below used layer u - 1).
      const std::size_t k = u - 1;
      const Mat4 delta = delta_matrix(tensor_of(layers[j]), kx);
      cplx s = 0.0;
      for (std::size_t in = 0; in < 2; ++in) {
        for (std::size_t p = 0; p < 4; ++p) {
          cplx dp = 0.0;
          for (std::size_t q = 0; q < 4; ++q) {
            dp += delta[p * 4 + q] * psi[k][q * 2 + in];
          }
          s += comb[k][p * 2 + in] * dp;
        }
      }
      gf[9] = {(ik0 * s).real(), 0.0};
      continue;
    }
    const Link& lk = links_[u];
    const Modes& m = lk.modes;
    const double d = layers[j].d;
    FilmFrame& fr = frame_;
    film_frame(u, fr, E > 0);
    // The combined functional on the forward modes at the film's bottom and
    // on the backward ones at its top, [in][mode] (gradient()'s gam, del).
    cplx gi[2][4];
    for (std::size_t in = 0; in < 2; ++in) {
      for (std::size_t n = 0; n < 2; ++n) {
        cplx sg = 0.0;
        cplx sd = 0.0;
        for (std::size_t l = 0; l < 4; ++l) {
          sg += comb[u][l * 2 + in] * m.F[l][n];
          sd += comb[u - 1][l * 2 + in] * m.B[l][n];
        }
        gi[in][n] = sg;
        gi[in][2 + n] = sd;
      }
    }
    cplx thick = 0.0;
    for (std::size_t in = 0; in < 2; ++in) {
      thick += gi[in][0] * fr.fa[in] + gi[in][1] * fr.fa[2 + in] + gi[in][2] * fr.bb[in] +
               gi[in][3] * fr.bb[2 + in];
    }
    gf[9] = {(ik0 * thick).real(), 0.0};
    if (E == 0) {
      continue;
    }
    // K[n][p]: the depth integral of the combined functional's mode n times
    // the field's mode p, summed over the incident polarisations.
    cplx K[4][4]{};
    if (m.isotropic || m.eigen) {
      cplx integ[4][4];
      diagonal_integrals(fr.lf, fr.lb, lk.pf, lk.qb, ik0, d, integ);
      for (std::size_t in = 0; in < 2; ++in) {
        const cplx c[4] = {fr.alpha[in], fr.alpha[2 + in], fr.beta[in], fr.beta[2 + in]};
        for (std::size_t n = 0; n < 4; ++n) {
          for (std::size_t p = 0; p < 4; ++p) {
            K[n][p] += gi[in][n] * c[p] * integ[p][n];
          }
        }
      }
    } else {
      subspace_nodes(
          fr.lf, fr.lb, fr.alpha, fr.beta, k0, d,
          [&](double wz, const Mat2& pr, const Mat2& qz, const Mat2& ca, const Mat2& cb) {
            for (std::size_t in = 0; in < 2; ++in) {
              const cplx ev[4] = {
                  pr[0] * gi[in][0] + pr[2] * gi[in][1], pr[1] * gi[in][0] + pr[3] * gi[in][1],
                  qz[0] * gi[in][2] + qz[2] * gi[in][3], qz[1] * gi[in][2] + qz[3] * gi[in][3]};
              const cplx c[4] = {ca[in], ca[2 + in], cb[in], cb[2 + in]};
              for (std::size_t n = 0; n < 4; ++n) {
                const cplx en = wz * ev[n];
                for (std::size_t p = 0; p < 4; ++p) {
                  K[n][p] += en * c[p];
                }
              }
            }
          });
    }
    // In the lab's basis: sum over n, p of Y_e[n][p] K[n][p] with Y_e = vi
    // dDelta_e v is sum over P, Q of dDelta_e[P][Q] H[P][Q], H = vi^T K v^T.
    // Delta's derivatives by the tensor touch only rows 0, 1, 3 and columns
    // 0, 1, 2 (delta_derivatives): only those entries of H are formed.
    constexpr std::size_t kRows[3] = {0, 1, 3};
    cplx kv[4][3];
    for (std::size_t n = 0; n < 4; ++n) {
      for (std::size_t q = 0; q < 3; ++q) {
        cplx s = 0.0;
        for (std::size_t p = 0; p < 4; ++p) {
          s += K[n][p] * fr.v[q * 4 + p];
        }
        kv[n][q] = s;
      }
    }
    cplx H[16]{};
    for (const std::size_t p : kRows) {
      for (std::size_t q = 0; q < 3; ++q) {
        cplx s = 0.0;
        for (std::size_t n = 0; n < 4; ++n) {
          s += fr.vi[n * 4 + p] * kv[n][q];
        }
        H[p * 4 + q] = s;
      }
    }
    // sum over P, Q of dDelta/d eps_k [P][Q] H[P][Q] for the nine entries,
    // from delta_derivatives' closed form.
    const std::array<cplx, 9> et = tensor_of(layers[j]);
    const cplx inv = 1.0 / et[8];
    const cplx top[3] = {kx * H[0] + et[2] * H[4] + et[5] * H[12],
                         kx * H[1] + et[2] * H[5] + et[5] * H[13],
                         kx * H[2] + et[2] * H[6] + et[5] * H[14]};
    cplx hk[9] = {
        H[4],          H[6],          -inv * (et[6] * H[4] + kx * H[5] + et[7] * H[6]),
        H[12],         H[14],         -inv * (et[6] * H[12] + kx * H[13] + et[7] * H[14]),
        -inv * top[0], -inv * top[2], inv * inv * (top[0] * et[6] + top[1] * kx + top[2] * et[7])};
    for (cplx& h : hk) {
      h *= ik0;
    }
    for (std::size_t e = 0; e < E; ++e) {
      cplx s = 0.0;
      if (directions == nullptr) {
        s = hk[e];
      } else {
        for (std::size_t k = 0; k < 9; ++k) {
          s += directions[f].eps[e][k] * hk[k];
        }
      }
      // L's derivative along a holomorphic direction: Re(s) by its real
      // part, Re(i s) = -Im(s) by its imaginary part.
      gf[e] = std::conj(s);
    }
  }
}

}  // namespace filmstack
