// Stacks with anisotropic and incoherent layers on the vector unit: each
// coherent gap's two solves (lit from above and from below) by the vector
// solver; where the incoherent layers and the exit are isotropic, the power
// chain through them with one point per lane too (compiled once per
// instruction-set target and chosen at run time), else point by point.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "optics/aniso_mixed_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
// clang-format on

#include <cmath>
#include <cstddef>

#include "aniso.hpp"
#include "aniso_internal.hpp"
#include "complex_lanes-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

namespace {

using R4 = V[16];  // a real 4 x 4 matrix in every lane, row-major

// The Mueller matrix of Jones matrices j (re, im: 4 entries [out][in], each
// a lane vector) between modes whose power flows have the roots `in`
// (root_s, inverse_s, root_p, inverse_p) and `out` (aniso_mixed.cpp's
// mueller, lane by lane).
HWY_INLINE void mueller(const C (&j)[4], const V (&in)[4], const V (&out)[4], R4& m) {
  const D d;
  const V zero = hn::Zero(d);
  C a[2][2];
  for (std::size_t o = 0; o < 2; ++o) {
    for (std::size_t i = 0; i < 2; ++i) {
      const M carried = hn::And(hn::Gt(in[2 * i + 1], zero), hn::Gt(out[2 * o], zero));
      const V f = hn::Mul(out[2 * o], in[2 * i + 1]);
      const C v = scale(j[o * 2 + i], f);
      a[o][i] = {hn::IfThenElseZero(carried, v.re), hn::IfThenElseZero(carried, v.im)};
    }
  }
  C k[4][4];
  for (std::size_t x = 0; x < 4; ++x) {
    const std::size_t p = x / 2;
    const std::size_t q = x % 2;
    for (std::size_t y = 0; y < 4; ++y) {
      const std::size_t r = y / 2;
      const std::size_t s2 = y % 2;
      const std::size_t xt = q * 2 + p;
      const std::size_t yt = s2 * 2 + r;
      if (xt * 4 + yt < x * 4 + y) {
        k[x][y] = {k[xt][yt].re, hn::Neg(k[xt][yt].im)};
      } else {
        const C b = {a[q][s2].re, hn::Neg(a[q][s2].im)};
        k[x][y] = mul(a[p][r], b);
      }
    }
  }
  const V half = hn::Set(d, 0.5);
  for (std::size_t x = 0; x < 4; ++x) {
    const C c0 = scale(add(k[x][0], k[x][3]), half);
    const C c1 = scale(sub(k[x][3], k[x][0]), half);
    const C c2 = scale(add(k[x][1], k[x][2]), half);
    const C diff = sub(k[x][1], k[x][2]);
    const C c3 = {hn::Neg(hn::Mul(diff.im, half)), hn::Mul(diff.re, half)};  // i/2 (k1 - k2)
    k[x][0] = c0;
    k[x][1] = c1;
    k[x][2] = c2;
    k[x][3] = c3;
  }
  for (std::size_t c = 0; c < 4; ++c) {
    m[c] = hn::Add(k[0][c].re, k[3][c].re);
    m[4 + c] = hn::Sub(k[3][c].re, k[0][c].re);
    m[8 + c] = hn::Add(k[1][c].re, k[2][c].re);
    m[12 + c] = hn::Sub(k[1][c].im, k[2][c].im);
  }
}

HWY_INLINE void mul_r(const R4& a, const R4& b, R4& c) {
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      V acc = hn::Mul(a[i * 4], b[j]);
      for (std::size_t k = 1; k < 4; ++k) {
        acc = hn::MulAdd(a[i * 4 + k], b[k * 4 + j], acc);
      }
      c[i * 4 + j] = acc;
    }
  }
}

// (I - a)^-1 b by elimination with partial pivoting, each lane its own
// pivots.
HWY_INLINE void solve_r(const R4& a, const R4& b, R4& x) {
  const D d;
  V m[4][8];
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      m[i][j] = hn::Sub(hn::Set(d, i == j ? 1.0 : 0.0), a[i * 4 + j]);
      m[i][4 + j] = b[i * 4 + j];
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    V best = hn::Abs(m[k][k]);
    V pivot = hn::Set(d, static_cast<double>(k));
    for (std::size_t i = k + 1; i < 4; ++i) {
      const V size = hn::Abs(m[i][k]);
      const M larger = hn::Gt(size, best);
      best = hn::IfThenElse(larger, size, best);
      pivot = hn::IfThenElse(larger, hn::Set(d, static_cast<double>(i)), pivot);
    }
    for (std::size_t i = k + 1; i < 4; ++i) {
      const M swap = hn::Eq(pivot, hn::Set(d, static_cast<double>(i)));
      for (std::size_t j = k; j < 8; ++j) {
        const V top = m[k][j];
        m[k][j] = hn::IfThenElse(swap, m[i][j], top);
        m[i][j] = hn::IfThenElse(swap, top, m[i][j]);
      }
    }
    const V inv = hn::Div(hn::Set(d, 1.0), m[k][k]);
    for (std::size_t i = k + 1; i < 4; ++i) {
      const V f = hn::Mul(m[i][k], inv);
      for (std::size_t j = k + 1; j < 8; ++j) {
        m[i][j] = hn::NegMulAdd(f, m[k][j], m[i][j]);
      }
    }
  }
  for (std::size_t k = 4; k-- > 0;) {
    const V inv = hn::Div(hn::Set(d, 1.0), m[k][k]);
    for (std::size_t j = 0; j < 4; ++j) {
      V v = m[k][4 + j];
      for (std::size_t c = k + 1; c < 4; ++c) {
        v = hn::NegMulAdd(m[k][c], x[c * 4 + j], v);
      }
      x[k * 4 + j] = hn::Mul(v, inv);
    }
  }
}

HWY_INLINE M finite(const R4& a) {
  M ok = hn::IsFinite(a[0]);
  for (std::size_t e = 1; e < 16; ++e) {
    ok = hn::And(ok, hn::IsFinite(a[e]));
  }
  return ok;
}

}  // namespace

// The power chain (AnisoSolver::chain) of P points (a multiple of the lane
// count) through G gaps between isotropic incoherent layers: jones_re /
// jones_im [gap][matrix rd, td, ru, tu][entry][point]; roots [medium
// 0..G][root_s, inverse_s, root_p, inverse_p][point] of the incoherent
// layers' and outer media's power flows; pass [gap][point] the single-pass
// power of the layer below each gap but the last. Writes M_R, M_T
// [entry][point].
void AnisoChainLanes(std::size_t G, std::size_t P, const double* jones_re, const double* jones_im,
                     const double* roots, const double* pass, double* m_r, double* m_t) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const auto at = [&](const double* base, std::size_t index, std::size_t p) {
    return hn::LoadU(d, base + index * P + p);
  };
  for (std::size_t p = 0; p < P; p += N) {
    const auto jones = [&](std::size_t g, std::size_t which, C(&j)[4]) {
      for (std::size_t e = 0; e < 4; ++e) {
        const std::size_t index = (g * 4 + which) * 4 + e;
        j[e] = {at(jones_re, index, p), at(jones_im, index, p)};
      }
    };
    const auto medium = [&](std::size_t l, V(&r)[4]) {
      for (std::size_t c = 0; c < 4; ++c) {
        r[c] = at(roots, l * 4 + c, p);
      }
    };
    C j[4];
    V top[4];
    V bottom[4];
    R4 r_below;
    R4 t_below;
    medium(G - 1, top);
    medium(G, bottom);
    jones(G - 1, 0, j);
    mueller(j, top, top, r_below);
    jones(G - 1, 1, j);
    mueller(j, top, bottom, t_below);
    for (std::size_t g = G - 1; g-- > 0;) {
      medium(g, top);
      medium(g + 1, bottom);
      R4 Rd;
      R4 Td;
      R4 Ru;
      R4 Tu;
      jones(g, 0, j);
      mueller(j, top, top, Rd);
      jones(g, 1, j);
      mueller(j, top, bottom, Td);
      jones(g, 2, j);
      mueller(j, bottom, bottom, Ru);
      jones(g, 3, j);
      mueller(j, bottom, top, Tu);
      const V pass1 = at(pass, g, p);
      const V pass2 = hn::Mul(pass1, pass1);
      R4 rp;
      R4 tb;
      M crosses = hn::MaskFalse(d);
      for (std::size_t e = 0; e < 16; ++e) {
        rp[e] = hn::Mul(r_below[e], pass2);
        tb[e] = hn::Mul(t_below[e], pass1);
        crosses = hn::Or(crosses, hn::Ne(Td[e], hn::Zero(d)));
      }
      R4 X;
      R4 down;
      R4 up;
      mul_r(Ru, rp, X);
      solve_r(X, Td, down);
      mul_r(rp, down, up);
      const M ok = hn::And(finite(down), finite(up));
      for (std::size_t e = 0; e < 16; ++e) {
        up[e] = hn::IfThenElseZero(ok, up[e]);
        down[e] = hn::IfThenElse(ok, down[e], Td[e]);
      }
      R4 back;
      R4 through;
      mul_r(Tu, up, back);
      mul_r(tb, down, through);
      for (std::size_t e = 0; e < 16; ++e) {
        r_below[e] = hn::IfThenElse(crosses, hn::Add(Rd[e], back[e]), Rd[e]);
        t_below[e] = hn::IfThenElseZero(crosses, through[e]);
      }
    }
    for (std::size_t e = 0; e < 16; ++e) {
      hn::StoreU(r_below[e], d, m_r + e * P + p);
      hn::StoreU(t_below[e], d, m_t + e * P + p);
    }
  }
}

// The lanes of a vector of doubles on this target: AnisoChainLanes' unit.
std::size_t AnisoChainLaneCount() { return hn::Lanes(D()); }

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {

namespace lanes_impl {
HWY_EXPORT(AnisoChainLanes);
HWY_EXPORT(AnisoChainLaneCount);
}  // namespace lanes_impl

namespace {

// A layer mirrored in the plane of the stack (z -> -z): the permittivity
// tensor M eps M with M = diag(1, 1, -1), so its xz and yz entries change
// sign, and a uniaxial optic axis its z component. A wave going up the
// original is the mirror image of one going down the mirrored layer, with
// the same kx.
AnisoLayer mirrored(const AnisoLayer& layer) {
  AnisoLayer m = layer;
  for (const std::size_t i : {2U, 5U, 6U, 7U}) {
    m.eps[i] = -m.eps[i];
  }
  m.axis[2] = -m.axis[2];
  return m;
}

// AnisoSolver::flows of an isotropic medium's forward modes (those of
// AnisoSolver::modes: s = (0, 0, 1, q), p = (q / n, n, 0, 0)), bit for bit,
// without building the modes.
void isotropic_flows(cplx n, cplx q, double (&f)[2]) {
  const cplx c = q / n;
  const cplx v[4][2] = {{0.0, c}, {0.0, n}, {1.0, 0.0}, {q, 0.0}};
  AnisoSolver::flows(v, f);
}

}  // namespace

void AnisoLanes::solve_mixed(const AnisoLayer* layers, const char* flags, std::size_t L,
                             double wavelength, const cplx* kx, const cplx* q0, std::size_t count,
                             Mueller4* out) {
  const bool isotropic = AnisoSolver::gaps_of(layers, flags, L, inc_);
  if (!isotropic) {
    for (std::size_t m = 0; m < count; ++m) {
      scalar_.solve_mixed(layers, flags, L, wavelength, kx[m], q0[m], out[m]);
    }
    return;
  }
  const std::size_t G = inc_.size() - 1;
  // The chain's inputs and outputs, each a row of P points (the lanes'
  // multiple; the padding repeats the last point).
  const std::size_t N = HWY_DYNAMIC_DISPATCH(lanes_impl::AnisoChainLaneCount)();
  const std::size_t P = (count + N - 1) / N * N;
  chain_.assign((G * 32 + (G + 1) * 4 + G + 32) * P, 0.0);
  double* const jr = chain_.data();
  double* const ji = jr + G * 16 * P;
  double* const roots = ji + G * 16 * P;
  double* const pass = roots + (G + 1) * 4 * P;
  double* const m_r = pass + G * P;
  double* const m_t = m_r + 16 * P;
  // Entry e of gap g's matrix `which` (rd, td, ru, tu) at point m.
  const auto put = [&](std::size_t g, std::size_t which, std::size_t e, std::size_t m,
                       const cplx& v) {
    const std::size_t at = ((g * 4 + which) * 4 + e) * P + m;
    jr[at] = v.real();
    ji[at] = v.imag();
  };
  q_.resize(count * (G + 1));
  q_top_.resize(count);
  q_bottom_.resize(count);
  down_.resize(count);
  up_.resize(count);
  const cplx n0 = layers[0].n;
  // q in every incoherent layer and outer medium, [point][layer].
  for (std::size_t m = 0; m < count; ++m) {
    q_[m * (G + 1)] = q0[m];
    for (std::size_t g = 1; g <= G; ++g) {
      q_[m * (G + 1) + g] = aniso_internal::isotropic_q(layers[inc_[g]].n, n0, q0[m]);
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t first = inc_[g];
    const std::size_t last = inc_[g + 1];
    const std::size_t size = last - first + 1;
    for (std::size_t m = 0; m < count; ++m) {
      q_top_[m] = q_[m * (G + 1) + g];
      q_bottom_[m] = q_[m * (G + 1) + g + 1];
    }
    // From above: the gap as a stack whose entry is its top medium.
    solve(layers + first, size, wavelength, kx, q_top_.data(), count, down_.data());
    // From below: the gap mirrored and reversed, entered from its bottom
    // medium (the exit's gap is lit from above only: its rows stay 0).
    const bool below = g + 1 < G;
    if (below) {
      mirrored_.clear();
      for (std::size_t k = last + 1; k-- > first;) {
        mirrored_.push_back(mirrored(layers[k]));
      }
      solve(mirrored_.data(), size, wavelength, kx, q_bottom_.data(), count, up_.data());
    }
    for (std::size_t m = 0; m < count; ++m) {
      // The mirror takes an isotropic medium's backward s mode to its
      // forward s mode and its backward p mode to minus its forward p mode
      // (the modes' field vectors (E_x, H_y, E_y, -H_x): H is axial), so the
      // amplitudes from below are the mirrored ones with the sign of each p
      // index: the sp and ps entries change sign.
      for (std::size_t o = 0; o < 2; ++o) {
        for (std::size_t i = 0; i < 2; ++i) {
          const std::size_t e = o * 2 + i;
          const double sign = o == i ? 1.0 : -1.0;
          put(g, 0, e, m, down_[m].r[o][i]);
          put(g, 1, e, m, down_[m].t[o][i]);
          if (below) {
            put(g, 2, e, m, sign * up_[m].r[o][i]);
            put(g, 3, e, m, sign * up_[m].t[o][i]);
          }
        }
      }
    }
  }
  // The media's power flows (roots and their reciprocals) and the layers'
  // single passes, then the chain in the lanes.
  for (std::size_t m = 0; m < P; ++m) {
    const std::size_t src = m < count ? m : count - 1;
    if (m >= count) {
      for (std::size_t row = 0; row < G * 16; ++row) {
        jr[row * P + m] = jr[row * P + src];
        ji[row * P + m] = ji[row * P + src];
      }
    }
    for (std::size_t l = 0; l <= G; ++l) {
      const cplx q = q_[src * (G + 1) + l];
      double f[2];
      isotropic_flows(layers[inc_[l]].n, q, f);
      for (std::size_t c = 0; c < 2; ++c) {
        const double root = std::sqrt(f[c]);
        roots[(l * 4 + 2 * c) * P + m] = root;
        roots[(l * 4 + 2 * c + 1) * P + m] = f[c] > 0.0 ? 1.0 / root : 0.0;
      }
      if (l > 0 && l < G) {
        pass[(l - 1) * P + m] = AnisoSolver::single_pass(q, wavelength, layers[inc_[l]].d);
      }
    }
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::AnisoChainLanes)(G, P, jr, ji, roots, pass, m_r, m_t);
  for (std::size_t m = 0; m < count; ++m) {
    if (AnisoSolver::grazing(layers, L, q0[m], out[m])) {
      continue;
    }
    Mueller4& o = out[m];
    for (std::size_t e = 0; e < 16; ++e) {
      o.M_R[e] = m_r[e * P + m];
      o.M_T[e] = m_t[e * P + m];
    }
    // s light is S = (1, -1, 0, 0), p light (1, 1, 0, 0).
    o.R[0] = o.M_R[0] - o.M_R[1];
    o.R[1] = o.M_R[0] + o.M_R[1];
    o.T[0] = o.M_T[0] - o.M_T[1];
    o.T[1] = o.M_T[0] + o.M_T[1];
  }
}

}  // namespace filmstack
#endif  // HWY_ONCE
