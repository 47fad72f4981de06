// Vector kernel of AnisoLanes: the 4x4 solver's short forms (aniso.hpp)
// with one point per lane, compiled once per instruction-set target and
// chosen at run time. The points of a call share their layers (one
// wavelength, one azimuth), so every tensor is the same in all lanes and
// only Kx and q_0 differ. A lane whose modes leave the short forms (a
// double eigenvalue, a root iteration that does not settle) is flagged and
// solved again by AnisoSolver; the others compute what AnisoSolver's short
// forms compute, with the vector unit's rounding.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "optics/aniso_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
// clang-format on

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "aniso.hpp"
#include "complex_lanes-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

namespace {

using HWY_NAMESPACE::splat;  // (double, double), beside the overload below
HWY_INLINE C splat(cplx z) { return splat(z.real(), z.imag()); }
HWY_INLINE C neg(C a) { return {hn::Neg(a.re), hn::Neg(a.im)}; }
HWY_INLINE C select(M m, C a, C b) {
  return {hn::IfThenElse(m, a.re, b.re), hn::IfThenElse(m, a.im, b.im)};
}
HWY_INLINE C zero_c() { return {hn::Zero(D()), hn::Zero(D())}; }
HWY_INLINE V real_part_of_product_conj(C a, C b) {  // Re(a conj(b))
  return hn::MulAdd(a.re, b.re, hn::Mul(a.im, b.im));
}
HWY_INLINE M is_zero(C a) {
  const V z = hn::Zero(D());
  return hn::And(hn::Eq(a.re, z), hn::Eq(a.im, z));
}
HWY_INLINE M finite(C a) { return hn::And(hn::IsFinite(a.re), hn::IsFinite(a.im)); }

// Modes of one layer in every lane: forward columns F, backward B (field
// vectors (E_x, H_y, E_y, -H_x)); eigenvalues qf, qb of an anisotropic
// layer, q of an isotropic one.
struct VModes {
  C F[4][2];
  C B[4][2];
  C qf[2];
  C qb[2];
  C q;
  bool isotropic;
};

// An isotropic layer's s and p waves (tmm.hpp's signs), q its forward root,
// n its index, inv_n = 1 / n.
HWY_INLINE void isotropic_modes(C q, cplx n, cplx inv_n, VModes& m) {
  const C zero = zero_c();
  const C one = splat(1.0, 0.0);
  const C c = mul(q, splat(inv_n));
  const C nn = splat(n);
  m.isotropic = true;
  m.q = q;
  m.F[0][0] = zero;
  m.F[1][0] = zero;
  m.F[2][0] = one;
  m.F[3][0] = q;
  m.F[0][1] = c;
  m.F[1][1] = nn;
  m.F[2][1] = zero;
  m.F[3][1] = zero;
  m.B[0][0] = zero;
  m.B[1][0] = zero;
  m.B[2][0] = one;
  m.B[3][0] = neg(q);
  m.B[0][1] = neg(c);
  m.B[1][1] = nn;
  m.B[2][1] = zero;
  m.B[3][1] = zero;
}

// q of an isotropic layer from nn = (n - n_0)(n + n_0) and q_0 (as
// aniso.cpp's isotropic_q: an exact 0 takes n cos(fl(pi/2))).
HWY_INLINE C isotropic_q(cplx nn, cplx n, C q0) {
  const C q = forward(sqrt_c(add(splat(nn), mul(q0, q0))));
  return select(is_zero(q), splat(n * 6.123233995736766e-17), q);
}

// The field vector of the wave (Kx, 0, q) with electric field E, scaled to
// unit largest entry (aniso.cpp's field_of).
HWY_INLINE void field_of(C kx, C q, const C (&E)[3], C (&v)[4]) {
  const D d;
  v[0] = E[0];
  v[1] = sub(mul(q, E[0]), mul(kx, E[2]));
  v[2] = E[1];
  v[3] = mul(q, E[1]);
  V big = hn::Zero(d);
  for (const C& c : v) {
    big = hn::Max(big, hn::Max(hn::Abs(c.re), hn::Abs(c.im)));
  }
  const M pos = hn::Gt(big, hn::Zero(d));
  const V inv = hn::IfThenElse(pos, hn::Div(hn::Set(d, 1.0), big), hn::Set(d, 1.0));
  for (C& c : v) {
    c = scale(c, inv);
  }
}

// Roots of a q^2 + b q + c = 0 without cancellation (aniso.cpp's
// quadratic_roots), inv_a = 1 / a.
HWY_INLINE void quadratic_roots(C inv_a, C a4, C b, C c, C& r0, C& r1) {
  const C s = sqrt_c(sub(mul(b, b), mul(a4, c)));
  const M plus = hn::Ge(real_part_of_product_conj(b, s), hn::Zero(D()));
  const C t = scale(select(plus, add(b, s), sub(b, s)), hn::Set(D(), -0.5));
  const M none = is_zero(t);
  r0 = select(none, zero_c(), mul(t, inv_a));
  r1 = select(none, zero_c(), divide(c, t));
}

// Sets m's eigen columns from field vectors v[k] with eigenvalues q[k]
// (forward 0, 1; backward 2, 3).
HWY_INLINE void set_eigen(VModes& m, const C (&q)[4], const C (&v)[4][4]) {
  m.isotropic = false;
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

using detail::kEigenFloor2;
constexpr double kApart2 = detail::kRootsApart * detail::kRootsApart;  // squared distances

// A uniaxial layer (aniso.cpp's sorted_roots and uniaxial_eigen). Lanes
// where an eigenvector falls below the floor are added to bad.
HWY_INLINE void uniaxial_modes(const AnisoLayer& l, C kx, VModes& m, M& bad) {
  const D d;
  const auto& e = l.eps;
  const C kx2 = mul(kx, kx);
  const C o = forward(sqrt_c(sub(splat(l.eps_o), kx2)));
  const C b = mul(splat(e[2] + e[6]), kx);
  const C c = sub(mul(splat(e[0]), kx2), splat(l.eps_o * l.eps_e));
  C r0;
  C r1;
  quadratic_roots(splat(1.0 / e[8]), splat(4.0 * e[8]), b, c, r0, r1);
  // Which extraordinary root goes forward: the decay, else the sign of the
  // group velocity's z component, Re((2 e33 q + (e13 + e31) Kx) / (eps_o
  // eps_e)) (compared as Re(num conj(den)): the same order).
  const M by_decay = hn::Gt(hn::Abs(hn::Sub(r0.im, r1.im)), hn::Set(d, detail::kBranchTol));
  const C den = splat(l.eps_o * l.eps_e);
  const C e33x2 = splat(2.0 * e[8]);
  const V g0 = real_part_of_product_conj(add(mul(e33x2, r0), b), den);
  const V g1 = real_part_of_product_conj(add(mul(e33x2, r1), b), den);
  const M first_m =
      hn::Or(hn::And(by_decay, hn::Ge(r0.im, r1.im)), hn::AndNot(by_decay, hn::Ge(g0, g1)));
  const C q[4] = {o, select(first_m, r0, r1), neg(o), select(first_m, r1, r0)};
  const V c0 = hn::Set(d, l.axis[0]);
  const V c1 = hn::Set(d, l.axis[1]);
  const V c2 = hn::Set(d, l.axis[2]);
  const C eo = splat(l.eps_o);
  const V eo_abs = hn::Set(d, std::abs(l.eps_o));
  const V tiny = hn::Set(d, 1e-300);  // a zero wave vector: size 0, not 0 / 0
  const V floor = hn::Set(d, kEigenFloor2);
  C v[4][4];
  for (std::size_t k = 0; k < 4; ++k) {
    const C qk = q[k];
    const V kk = hn::Add(norm(kx), norm(qk));
    C E[3];
    V size;
    if (k % 2 == 0) {
      E[0] = neg(scale(qk, c1));
      E[1] = sub(scale(qk, c0), scale(kx, c2));
      E[2] = scale(kx, c1);
      size = hn::Div(hn::Add(hn::Add(norm(E[0]), norm(E[1])), norm(E[2])), hn::Max(kk, tiny));
    } else {
      const C kc = add(scale(kx, c0), scale(qk, c2));
      E[0] = sub(scale(eo, c0), mul(kc, kx));
      E[1] = scale(eo, c1);
      E[2] = sub(scale(eo, c2), mul(kc, qk));
      const V sc = hn::Add(eo_abs, kk);
      size = hn::Div(hn::Add(hn::Add(norm(E[0]), norm(E[1])), norm(E[2])),
                     hn::Max(hn::Mul(sc, sc), tiny));
    }
    bad = hn::Or(bad, hn::Not(hn::Ge(size, floor)));
    field_of(kx, qk, E, v[k]);
  }
  set_eigen(m, q, v);
}

// p(x) and p'(x) of the monic quartic c (c[k] the coefficient of z^k) by
// Horner's scheme, the leading 1 taken out.
HWY_INLINE void quartic_at(const C (&c)[5], C x, C& p, C& dp) {
  p = add(x, c[3]);
  dp = add(x, p);
  for (std::size_t k = 3; k-- > 1;) {
    p = add(mul(p, x), c[k]);
    dp = add(mul(dp, x), p);
  }
  p = add(mul(p, x), c[0]);
}

// Bairstow's iteration in every lane (aniso.cpp's split_roots): the monic
// quartic c (c[k] the coefficient of z^k) split into z^2 + u z + v and the
// quotient z^2 + b1 z + b0, from the given u, v. Lanes that have not settled
// in 40 steps, or met a non-finite step, are added to bad.
HWY_INLINE void split(const C (&c)[5], C& u, C& v, C& b1, C& b0, M& bad) {
  const D d;
  const V rel = hn::Set(d, detail::kSplitStep2);
  M done = hn::MaskFalse(d);
  M failed = hn::MaskFalse(d);
  for (int it = 0; it < 40; ++it) {
    if (hn::AllTrue(d, hn::Or(done, failed))) {
      break;
    }
    b1 = sub(c[3], u);
    b0 = sub(sub(c[2], mul(u, b1)), v);
    const C r1 = sub(sub(c[1], mul(u, b0)), mul(v, b1));
    const C r0 = sub(c[0], mul(v, b0));
    const C h = sub(u, b1);
    const C g = sub(v, b0);
    const C j11 = sub(g, mul(u, h));
    const C j21 = neg(mul(v, h));
    const C inv_det = divide(splat(1.0, 0.0), sub(mul(j11, g), mul(h, j21)));
    const C du = mul(sub(mul(r1, g), mul(h, r0)), inv_det);
    const C dv = mul(sub(mul(j11, r0), mul(j21, r1)), inv_det);
    const M live = hn::Not(hn::Or(done, failed));
    failed = hn::Or(failed, hn::AndNot(done, hn::Not(hn::And(finite(du), finite(dv)))));
    const M step = hn::AndNot(failed, live);
    u = select(step, sub(u, du), u);
    v = select(step, sub(v, dv), v);
    done = hn::Or(done, hn::And(step, hn::Le(hn::Add(norm(du), norm(dv)),
                                             hn::Mul(rel, hn::Add(norm(u), norm(v))))));
  }
  bad = hn::Or(bad, hn::Not(done));
  b1 = sub(c[3], u);
  b0 = sub(sub(c[2], mul(u, b1)), v);
}

// E of the wave (Kx, 0, q) in a layer of lab tensor e (aniso.cpp's
// wave_field): the largest cross product of two rows of k k^T - (k . k) I +
// e; returns its squared size relative to the largest row's fourth power.
HWY_INLINE V wave_field(const std::array<cplx, 9>& e, C kx, C kx2, C q, C (&E)[3]) {
  const D d;
  // k = (Kx, 0, q): k k^T - (k . k) I has Kx q off the diagonal at (0, 2)
  // and (2, 0), -q^2, -(k . k), -Kx^2 on it, zeros elsewhere.
  const C q2 = mul(q, q);
  const C kq = mul(kx, q);
  const C w[3][3] = {{sub(splat(e[0]), q2), splat(e[1]), add(kq, splat(e[2]))},
                     {splat(e[3]), sub(sub(splat(e[4]), kx2), q2), splat(e[5])},
                     {add(kq, splat(e[6])), splat(e[7]), sub(splat(e[8]), kx2)}};
  V row = hn::Zero(d);
  for (const auto& wi : w) {
    row = hn::Max(row, hn::Add(hn::Add(norm(wi[0]), norm(wi[1])), norm(wi[2])));
  }
  V best = hn::Set(d, -1.0);
  constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pr : kPairs) {
    const C* a = w[pr[0]];
    const C* b = w[pr[1]];
    const C c[3] = {sub(mul(a[1], b[2]), mul(a[2], b[1])), sub(mul(a[2], b[0]), mul(a[0], b[2])),
                    sub(mul(a[0], b[1]), mul(a[1], b[0]))};
    const V size = hn::Add(hn::Add(norm(c[0]), norm(c[1])), norm(c[2]));
    const M more = hn::Gt(size, best);
    best = hn::IfThenElse(more, size, best);
    for (std::size_t i = 0; i < 3; ++i) {
      E[i] = select(more, c[i], E[i]);
    }
  }
  const M live = hn::Gt(row, hn::Zero(d));
  return hn::IfThenElseZero(live, hn::Div(best, hn::Mul(row, row)));
}

// A biaxial layer (aniso.cpp's split_roots and biaxial_eigen). Lanes that would take Aberth's
// iteration or the subspaces there are added to bad.
HWY_INLINE void biaxial_modes(const AnisoLayer& l, C kx, VModes& m, M& bad) {
  const D d;
  const auto& e = l.eps;
  const C kx2 = mul(kx, kx);
  const C gs = sqrt_c(sub(splat(e[4]), kx2));
  const C a = sub(splat(e[8]), kx2);
  const C b = sub(splat(e[4]), kx2);
  const C mm = sub(mul(b, a), splat(e[5] * e[7]));
  const C inv = splat(1.0 / e[8]);
  const C e13_31 = splat(e[2] + e[6]);
  const C quartic[5] = {
      mul(add(sub(mul(splat(e[0]), mm),
                  mul(splat(e[1]), sub(mul(splat(e[3]), a), splat(e[5] * e[6])))),
              mul(splat(e[2]), sub(splat(e[3] * e[7]), mul(b, splat(e[6]))))),
          inv),
      mul(mul(kx, sub(splat(e[1] * e[5] + e[3] * e[7]), mul(b, e13_31))), inv),
      mul(sub(add(neg(mul(splat(e[0]), a)), splat(e[2] * e[6])), add(mm, mul(kx2, b))), inv),
      mul(mul(kx, e13_31), inv), splat(1.0, 0.0)};
  // The first factor from the s wave's root and the nearer root of the x-z
  // block's quadratic.
  C p0;
  C p1;
  quadratic_roots(splat(1.0, 0.0), splat(4.0, 0.0), quartic[3],
                  mul(add(mul(splat(e[0]), sub(kx2, splat(e[8]))), splat(e[2] * e[6])), inv), p0,
                  p1);
  const C pn = select(hn::Le(norm(sub(p0, gs)), norm(sub(p1, gs))), p0, p1);
  C fu = neg(add(gs, pn));
  C fv = mul(gs, pn);
  C b1;
  C b0;
  split(quartic, fu, fv, b1, b0, bad);
  C z[4];
  quadratic_roots(splat(1.0, 0.0), splat(4.0, 0.0), fu, fv, z[0], z[1]);
  quadratic_roots(splat(1.0, 0.0), splat(4.0, 0.0), b1, b0, z[2], z[3]);
  // One Newton step on the quartic squares away what is left of the
  // factor's error and the quadratic formula's cancellation between two
  // close roots; a step above 1e-9 of the root (a factor gone wrong) is left
  // to the scalar solver.
  const V polish = hn::Set(d, detail::kPolishStep2);
  for (C& x : z) {
    C pv;
    C dp;
    quartic_at(quartic, x, pv, dp);
    const C w = divide(pv, dp);
    x = sub(x, w);
    bad = hn::Or(bad, hn::Not(hn::Le(norm(w), hn::Mul(polish, norm(x)))));
  }
  const V apart = hn::Set(d, kApart2);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) {
      const V gap = norm(sub(z[i], z[j]));
      bad = hn::Or(bad, hn::Not(hn::Ge(gap, hn::Mul(apart, hn::Max(norm(z[i]), norm(z[j]))))));
    }
  }
  // Eigenvectors and directions: the decay beyond the branch tolerance,
  // else the sign of the power flow, else (a flow below rounding) of Re q.
  const V tol = hn::Set(d, detail::kBranchTol);
  const V floor = hn::Set(d, kEigenFloor2);
  C v[4][4];
  M fwd[4];
  V count = hn::Zero(d);
  for (std::size_t k = 0; k < 4; ++k) {
    C E[3] = {zero_c(), zero_c(), zero_c()};
    bad = hn::Or(bad, hn::Not(hn::Ge(wave_field(e, kx, kx2, z[k], E), floor)));
    field_of(kx, z[k], E, v[k]);
    const V flow = hn::Add(real_part_of_product_conj(v[k][0], v[k][1]),
                           real_part_of_product_conj(v[k][2], v[k][3]));
    V big = hn::Zero(d);
    for (const C& c : v[k]) {
      big = hn::Max(big, norm(c));
    }
    const M by_flow = hn::Gt(hn::Abs(flow), hn::Mul(hn::Set(d, 1e-10), big));
    const V zero = hn::Zero(d);
    const M lossless = hn::Le(hn::Abs(z[k].im), tol);
    const M f = hn::Or(hn::Gt(z[k].im, tol),
                       hn::And(lossless, hn::Or(hn::And(by_flow, hn::Gt(flow, zero)),
                                                hn::AndNot(by_flow, hn::Gt(z[k].re, zero)))));
    const M bk = hn::Or(hn::Lt(z[k].im, hn::Neg(tol)),
                        hn::And(lossless, hn::Or(hn::And(by_flow, hn::Lt(flow, zero)),
                                                 hn::AndNot(by_flow, hn::Lt(z[k].re, zero)))));
    bad = hn::Or(bad, hn::Not(hn::Or(f, bk)));
    fwd[k] = f;
    count = hn::Add(count, hn::IfThenElseZero(f, hn::Set(d, 1.0)));
  }
  bad = hn::Or(bad, hn::Ne(count, hn::Set(d, 2.0)));
  // The first factor's roots are usually the forward pair, in order already.
  if (hn::AllTrue(d, hn::And(hn::And(fwd[0], fwd[1]), hn::Not(hn::Or(fwd[2], fwd[3]))))) {
    set_eigen(m, z, v);
    return;
  }
  // Two forward first, each group in its original order.
  C q[4] = {zero_c(), zero_c(), zero_c(), zero_c()};
  C w[4][4];
  M have_f = hn::MaskFalse(d);
  M have_b = hn::MaskFalse(d);
  for (std::size_t k = 0; k < 4; ++k) {
    const M slot[4] = {hn::AndNot(have_f, fwd[k]), hn::And(have_f, fwd[k]),
                       hn::AndNot(have_b, hn::Not(fwd[k])), hn::And(have_b, hn::Not(fwd[k]))};
    for (std::size_t s = 0; s < 4; ++s) {
      q[s] = k == 0 ? z[k] : select(slot[s], z[k], q[s]);
      for (std::size_t i = 0; i < 4; ++i) {
        w[s][i] = k == 0 ? v[k][i] : select(slot[s], v[k][i], w[s][i]);
      }
    }
    have_f = hn::Or(have_f, fwd[k]);
    have_b = hn::Or(have_b, hn::Not(fwd[k]));
  }
  set_eigen(m, q, w);
}

// Solves the 4x4 system a x = b (two right-hand sides) in every lane by
// elimination with partial pivoting (aniso.cpp's solve4: the largest
// remaining entry of the column, the first of equals; rows swapped lane by
// lane; a zero multiplier leaves its row unchanged).
HWY_INLINE void solve4(C (&a)[4][4], C (&b)[4][2], C (&x)[4][2]) {
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t i = k + 1; i < 4; ++i) {
      const M swap = hn::Gt(norm(a[i][k]), norm(a[k][k]));
      for (std::size_t j = k; j < 4; ++j) {
        const C t = a[k][j];
        a[k][j] = select(swap, a[i][j], t);
        a[i][j] = select(swap, t, a[i][j]);
      }
      for (std::size_t j = 0; j < 2; ++j) {
        const C t = b[k][j];
        b[k][j] = select(swap, b[i][j], t);
        b[i][j] = select(swap, t, b[i][j]);
      }
    }
    for (std::size_t i = k + 1; i < 4; ++i) {
      const C f = select(is_zero(a[i][k]), zero_c(), divide(a[i][k], a[k][k]));
      for (std::size_t j = k; j < 4; ++j) {
        a[i][j] = sub(a[i][j], mul(f, a[k][j]));
      }
      for (std::size_t j = 0; j < 2; ++j) {
        b[i][j] = sub(b[i][j], mul(f, b[k][j]));
      }
    }
  }
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t k = 4; k-- > 0;) {
      C s = b[k][j];
      for (std::size_t m = k + 1; m < 4; ++m) {
        s = sub(s, mul(a[k][m], x[m][j]));
      }
      x[k][j] = divide(s, a[k][k]);
    }
  }
}

// The interface below an isotropic layer (aniso.cpp's isotropic_interface).
HWY_INLINE void isotropic_interface(const VModes& m, const C (&g)[4][2], C (&r)[4], C (&t)[4]) {
  const C q = m.F[3][0];
  const C c = m.F[0][1];
  const C n = m.F[1][1];
  const C s0 = add(mul(q, g[2][0]), g[3][0]);
  const C s1 = add(mul(q, g[2][1]), g[3][1]);
  const C p0 = add(mul(n, g[0][0]), mul(c, g[1][0]));
  const C p1 = add(mul(n, g[0][1]), mul(c, g[1][1]));
  const C ds = add(q, q);
  const C nc = mul(n, c);
  const C dp = add(nc, nc);
  const M apart = hn::And(is_zero(s1), is_zero(p0));
  t[0] = divide(ds, s0);
  t[1] = zero_c();
  t[2] = zero_c();
  t[3] = divide(dp, p1);
  if (!hn::AllTrue(D(), apart)) {
    const C inv = divide(splat(1.0, 0.0), sub(mul(s0, p1), mul(s1, p0)));
    t[0] = select(apart, t[0], mul(mul(ds, p1), inv));
    t[1] = select(apart, t[1], neg(mul(mul(dp, s1), inv)));
    t[2] = select(apart, t[2], neg(mul(mul(ds, p0), inv)));
    t[3] = select(apart, t[3], mul(mul(dp, s0), inv));
  }
  const C inv_n = divide(splat(1.0, 0.0), n);
  const C one = splat(1.0, 0.0);
  r[0] = sub(add(mul(g[2][0], t[0]), mul(g[2][1], t[2])), one);
  r[1] = add(mul(g[2][0], t[1]), mul(g[2][1], t[3]));
  r[2] = mul(add(mul(g[1][0], t[0]), mul(g[1][1], t[2])), inv_n);
  r[3] = sub(mul(add(mul(g[1][0], t[1]), mul(g[1][1], t[3])), inv_n), one);
}

// The interface below an anisotropic layer m over an isotropic one b
// (aniso.cpp's over_isotropic). Lanes whose results are not finite are
// added to bad.
HWY_INLINE void over_isotropic(const VModes& m, const VModes& b, const C (&r_top)[4],
                               const C (&g)[4][2], C (&r)[4], C (&t)[4], M& bad) {
  const C q = b.F[3][0];
  const C c = b.F[0][1];
  const C n = b.F[1][1];
  const C one = splat(1.0, 0.0);
  const C y[2][4] = {{neg(mul(n, r_top[1])), neg(mul(c, r_top[1])), mul(q, sub(one, r_top[0])),
                      neg(add(one, r_top[0]))},
                     {neg(mul(n, add(one, r_top[3]))), mul(c, sub(one, r_top[3])),
                      neg(mul(q, r_top[2])), neg(r_top[2])}};
  C mb[2][2];
  C mf[2][2];
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 0; k < 2; ++k) {
      mb[i][k] =
          add(add(add(mul(y[i][0], m.B[0][k]), mul(y[i][1], m.B[1][k])), mul(y[i][2], m.B[2][k])),
              mul(y[i][3], m.B[3][k]));
      mf[i][k] =
          add(add(add(mul(y[i][0], m.F[0][k]), mul(y[i][1], m.F[1][k])), mul(y[i][2], m.F[2][k])),
              mul(y[i][3], m.F[3][k]));
    }
  }
  const C inv_b = neg(divide(one, sub(mul(mb[0][0], mb[1][1]), mul(mb[0][1], mb[1][0]))));
  r[0] = mul(sub(mul(mb[1][1], mf[0][0]), mul(mb[0][1], mf[1][0])), inv_b);
  r[1] = mul(sub(mul(mb[1][1], mf[0][1]), mul(mb[0][1], mf[1][1])), inv_b);
  r[2] = mul(sub(mul(mb[0][0], mf[1][0]), mul(mb[1][0], mf[0][0])), inv_b);
  r[3] = mul(sub(mul(mb[0][0], mf[1][1]), mul(mb[1][0], mf[0][1])), inv_b);
  // The rows for T: E_y (2) or -H_x (3) for s, H_y (1) or E_x (0) for p.
  const M s_e = hn::Ge(norm(g[2][0]), norm(g[3][0]));
  const M p_h = hn::Ge(norm(g[1][1]), norm(g[0][1]));
  const C gs[2] = {select(s_e, g[2][0], g[3][0]), select(s_e, g[2][1], g[3][1])};
  const C gp[2] = {select(p_h, g[1][0], g[0][0]), select(p_h, g[1][1], g[0][1])};
  const C fs[2] = {select(s_e, m.F[2][0], m.F[3][0]), select(s_e, m.F[2][1], m.F[3][1])};
  const C fp[2] = {select(p_h, m.F[1][0], m.F[0][0]), select(p_h, m.F[1][1], m.F[0][1])};
  const C bs[2] = {select(s_e, m.B[2][0], m.B[3][0]), select(s_e, m.B[2][1], m.B[3][1])};
  const C bp[2] = {select(p_h, m.B[1][0], m.B[0][0]), select(p_h, m.B[1][1], m.B[0][1])};
  C v[2][2];
  for (std::size_t k = 0; k < 2; ++k) {
    v[0][k] = add(add(fs[k], mul(bs[0], r[k])), mul(bs[1], r[2 + k]));
    v[1][k] = add(add(fp[k], mul(bp[0], r[k])), mul(bp[1], r[2 + k]));
  }
  const C inv_g = divide(one, sub(mul(gs[0], gp[1]), mul(gs[1], gp[0])));
  t[0] = mul(sub(mul(gp[1], v[0][0]), mul(gs[1], v[1][0])), inv_g);
  t[1] = mul(sub(mul(gp[1], v[0][1]), mul(gs[1], v[1][1])), inv_g);
  t[2] = mul(sub(mul(gs[0], v[1][0]), mul(gp[0], v[0][0])), inv_g);
  t[3] = mul(sub(mul(gs[0], v[1][1]), mul(gp[0], v[0][1])), inv_g);
  for (std::size_t i = 0; i < 4; ++i) {
    bad = hn::Or(bad, hn::Not(hn::And(finite(r[i]), finite(t[i]))));
  }
}

// exp(i 2 pi d q / lambda) of an isotropic film (aniso.cpp's
// isotropic_phase), hi + lo = 2 d / lambda as a double-double.
HWY_INLINE C isotropic_phase(V hi, V lo, C q) {
  const D d;
  const V p = hn::Mul(hi, q.re);
  const V err = hn::MulAdd(lo, q.re, hn::MulSub(hi, q.re, p));
  const V reduced = hn::NegMulAdd(hn::Set(d, 2.0), hn::Round(hn::Mul(hn::Set(d, 0.5), p)), p);
  V sn;
  V cs;
  sin_cos_pi(d, hn::Add(reduced, err), sn, cs);
  if (hn::AllTrue(d, hn::Eq(q.im, hn::Zero(d)))) {
    return {cs, sn};  // lossless in every lane: the decay is exactly 1
  }
  const V decay =
      hn::Exp(d, hn::Mul(hn::Set(d, -detail::kPi), hn::MulAdd(hi, q.im, hn::Mul(lo, q.im))));
  return {hn::Mul(decay, cs), hn::Mul(decay, sn)};
}

// 2x2 products, row-major.
HWY_INLINE void mul2(const C (&a)[4], const C (&b)[4], C (&c)[4]) {
  const C r[4] = {add(mul(a[0], b[0]), mul(a[1], b[2])), add(mul(a[0], b[1]), mul(a[1], b[3])),
                  add(mul(a[2], b[0]), mul(a[3], b[2])), add(mul(a[2], b[1]), mul(a[3], b[3]))};
  for (std::size_t i = 0; i < 4; ++i) {
    c[i] = r[i];
  }
}

HWY_INLINE V flow(const C (&v)[4]) {
  return hn::Add(real_part_of_product_conj(v[0], v[1]), real_part_of_product_conj(v[2], v[3]));
}

// The modes of layer k in every lane.
HWY_INLINE void layer_modes(const AnisoLayer* layers, std::size_t k, C kx, C q0, VModes& m,
                            M& bad) {
  const AnisoLayer& l = layers[k];
  if (l.kind == 0) {
    const cplx n0 = layers[0].n;
    const C q = k == 0 ? q0 : isotropic_q((l.n - n0) * (l.n + n0), l.n, q0);
    isotropic_modes(q, l.n, 1.0 / l.n, m);
  } else if (l.kind == 1) {
    uniaxial_modes(l, kx, m, bad);
  } else {
    biaxial_modes(l, kx, m, bad);
  }
}

}  // namespace

// Jones matrices and powers of the points m < count (Kx kx[m], q_0 q0[m]) of
// the stack `layers` (used[0 .. U-1] the layers taking part: the outer
// media and the films of nonzero thickness), vacuum wavelength `wavelength`;
// bad[m] = 1 where the point needs AnisoSolver instead.
void AnisoJonesLanes(const AnisoLayer* layers, const std::size_t* used, std::size_t U,
                     double wavelength, const cplx* kx_in, const cplx* q0_in, std::size_t count,
                     Jones4* out, std::uint8_t* bad_out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L_exit = used[U - 1];
  std::array<double, HWY_MAX_LANES_D(D)> b0{};
  std::array<double, HWY_MAX_LANES_D(D)> b1{};
  const auto load = [&](const cplx* src, std::size_t p, std::size_t n) {
    for (std::size_t l = 0; l < N; ++l) {
      const cplx z = src[p + (l < n ? l : n - 1)];  // a short group repeats its last point
      b0[l] = z.real();
      b1[l] = z.imag();
    }
    return C{hn::LoadU(d, b0.data()), hn::LoadU(d, b1.data())};
  };
  const double tf = detail::kTwoPi / wavelength;
  for (std::size_t p = 0; p < count; p += N) {
    const std::size_t n = count - p < N ? count - p : N;
    const C kx = load(kx_in, p, n);
    const C q0 = load(q0_in, p, n);
    M bad = hn::MaskFalse(d);
    VModes slots[2];
    VModes* below = &slots[1];
    VModes* here = &slots[0];
    layer_modes(layers, L_exit, kx, q0, *below, bad);
    const bool exit_iso = below->isotropic;
    const C exit_F[4][2] = {{below->F[0][0], below->F[0][1]},
                            {below->F[1][0], below->F[1][1]},
                            {below->F[2][0], below->F[2][1]},
                            {below->F[3][0], below->F[3][1]}};
    C r_top[4] = {zero_c(), zero_c(), zero_c(), zero_c()};
    C acc[4] = {splat(1.0, 0.0), zero_c(), zero_c(), splat(1.0, 0.0)};
    C pf_below[2] = {splat(1.0, 0.0), splat(1.0, 0.0)};  // diagonal
    for (std::size_t u = U - 1; u-- > 0;) {
      const std::size_t j = used[u];
      layer_modes(layers, j, kx, q0, *here, bad);
      C g[4][2];
      if (below->isotropic) {
        // s and p waves below: half of F and B is 0 (aniso.cpp's modes).
        const C cb = below->F[0][1];
        const C nb = below->F[1][1];
        const C qb = below->F[3][0];
        const C one = splat(1.0, 0.0);
        g[0][0] = neg(mul(cb, r_top[2]));
        g[0][1] = sub(cb, mul(cb, r_top[3]));
        g[1][0] = mul(nb, r_top[2]);
        g[1][1] = add(nb, mul(nb, r_top[3]));
        g[2][0] = add(one, r_top[0]);
        g[2][1] = r_top[1];
        g[3][0] = sub(qb, mul(qb, r_top[0]));
        g[3][1] = neg(mul(qb, r_top[1]));
      } else {
        for (std::size_t i = 0; i < 4; ++i) {
          for (std::size_t c = 0; c < 2; ++c) {
            g[i][c] = add(below->F[i][c],
                          add(mul(below->B[i][0], r_top[c]), mul(below->B[i][1], r_top[2 + c])));
          }
        }
      }
      C r_bot[4];
      C t_int[4];
      if (here->isotropic) {
        isotropic_interface(*here, g, r_bot, t_int);
      } else if (below->isotropic) {
        over_isotropic(*here, *below, r_top, g, r_bot, t_int, bad);
      } else {
        C sys[4][4];
        C rhs[4][2];
        for (std::size_t i = 0; i < 4; ++i) {
          for (std::size_t c = 0; c < 2; ++c) {
            sys[i][c] = here->B[i][c];
            sys[i][2 + c] = neg(g[i][c]);
            rhs[i][c] = neg(here->F[i][c]);
          }
        }
        C x[4][2];
        solve4(sys, rhs, x);
        r_bot[0] = x[0][0];
        r_bot[1] = x[0][1];
        r_bot[2] = x[1][0];
        r_bot[3] = x[1][1];
        t_int[0] = x[2][0];
        t_int[1] = x[2][1];
        t_int[2] = x[3][0];
        t_int[3] = x[3][1];
      }
      if (u + 2 < U) {
        // through the film below (a diagonal propagator)
        acc[0] = mul(acc[0], pf_below[0]);
        acc[1] = mul(acc[1], pf_below[1]);
        acc[2] = mul(acc[2], pf_below[0]);
        acc[3] = mul(acc[3], pf_below[1]);
      }
      mul2(acc, t_int, acc);
      if (u == 0) {
        for (std::size_t i = 0; i < 4; ++i) {
          r_top[i] = r_bot[i];
        }
        break;
      }
      C qb[2];
      const double dj = layers[j].d;
      if (here->isotropic) {
        const double hi = 2.0 * dj / wavelength;
        const double lo = std::fma(-hi, wavelength, 2.0 * dj) / wavelength;
        const C e = isotropic_phase(hn::Set(d, hi), hn::Set(d, lo), here->q);
        pf_below[0] = e;
        pf_below[1] = e;
        qb[0] = e;
        qb[1] = e;
      } else {
        const V x = hn::Set(d, tf * dj);
        pf_below[0] = expi(here->qf[0], x);
        pf_below[1] = expi(here->qf[1], x);
        qb[0] = expi(neg(here->qb[0]), x);
        qb[1] = expi(neg(here->qb[1]), x);
      }
      r_top[0] = mul(mul(qb[0], r_bot[0]), pf_below[0]);
      r_top[1] = mul(mul(qb[0], r_bot[1]), pf_below[1]);
      r_top[2] = mul(mul(qb[1], r_bot[2]), pf_below[0]);
      r_top[3] = mul(mul(qb[1], r_bot[3]), pf_below[1]);
      std::swap(below, here);
    }
    // `here` holds the entry medium's modes.
    std::array<std::array<double, HWY_MAX_LANES_D(D)>, 24> st{};
    for (std::size_t in = 0; in < 2; ++in) {
      C inc[4];
      C refl[4];
      C trans[4];
      for (std::size_t i = 0; i < 4; ++i) {
        inc[i] = here->F[i][in];
        refl[i] = add(mul(here->B[i][0], r_top[in]), mul(here->B[i][1], r_top[2 + in]));
        trans[i] = add(mul(exit_F[i][0], acc[in]), mul(exit_F[i][1], acc[2 + in]));
      }
      const V inv_in = hn::Div(hn::Set(d, 1.0), flow(inc));
      hn::StoreU(hn::Neg(hn::Mul(flow(refl), inv_in)), d, st[16 + in].data());
      hn::StoreU(hn::Mul(flow(trans), inv_in), d, st[18 + in].data());
    }
    for (std::size_t e = 0; e < 4; ++e) {
      hn::StoreU(r_top[e].re, d, st[2 * e].data());
      hn::StoreU(r_top[e].im, d, st[2 * e + 1].data());
      hn::StoreU(acc[e].re, d, st[8 + 2 * e].data());
      hn::StoreU(acc[e].im, d, st[8 + 2 * e + 1].data());
    }
    hn::StoreU(hn::VecFromMask(d, bad), d, st[20].data());
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t l = 0; l < n; ++l) {
      Jones4& o = out[p + l];
      bool ok = st[20][l] == 0.0;
      for (std::size_t e = 0; e < 4; ++e) {
        const cplx rv{st[2 * e][l], st[2 * e + 1][l]};
        const cplx tv{st[8 + 2 * e][l], st[8 + 2 * e + 1][l]};
        ok = ok && std::isfinite(rv.real()) && std::isfinite(rv.imag()) &&
             std::isfinite(tv.real()) && std::isfinite(tv.imag());
        o.r[e / 2][e % 2] = rv;
        o.t[e / 2][e % 2] = exit_iso ? tv : cplx{kNaN, kNaN};
      }
      for (std::size_t in = 0; in < 2; ++in) {
        o.R[in] = st[16 + in][l];
        o.T[in] = st[18 + in][l];
        ok = ok && std::isfinite(o.R[in]) && std::isfinite(o.T[in]);
      }
      bad_out[p + l] = ok ? 0 : 1;
    }
  }
}

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {
namespace lanes_impl {
HWY_EXPORT(AnisoJonesLanes);
}  // namespace lanes_impl

void AnisoLanes::solve(const AnisoLayer* layers, std::size_t L, double wavelength, const cplx* kx,
                       const cplx* q0, std::size_t count, Jones4* out) {
  if (L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  if (layers[0].kind != 0) {
    throw std::invalid_argument("the entry medium must be isotropic");
  }
  used_.clear();
  for (std::size_t k = 0; k < L; ++k) {
    if (k == 0 || k + 1 == L || layers[k].d != 0.0) {
      used_.push_back(k);
    }
  }
  bad_.assign(count, 0);
  HWY_DYNAMIC_DISPATCH(lanes_impl::AnisoJonesLanes)(layers, used_.data(), used_.size(), wavelength,
                                                    kx, q0, count, out, bad_.data());
  for (std::size_t m = 0; m < count; ++m) {
    if (bad_[m] != 0) {
      scalar_.solve(layers, L, wavelength, kx[m], q0[m], out[m]);
    }
  }
}

}  // namespace filmstack
#endif  // HWY_ONCE
