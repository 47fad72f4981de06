// Vector kernels of LaneSolver, compiled once per instruction-set target and
// chosen at run time (see lanes.hpp for the arithmetic).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "optics/lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kernels.hpp"
#include "lanes.hpp"

// SLEEF's header declares its vector variants only under matching compiler
// flags; the few used here are declared once for all targets (this file is
// compiled once per target).
#ifndef FILMSTACK_LANES_SLEEF
#define FILMSTACK_LANES_SLEEF
#include <immintrin.h>
extern "C" {
struct FilmstackSleef8 {
  __m512d x, y;
};
struct FilmstackSleef4 {
  __m256d x, y;
};
struct FilmstackSleef2 {
  __m128d x, y;
};
struct FilmstackSleef1 {
  double x, y;
};
FilmstackSleef8 Sleef_sincospid8_u05avx512f(__m512d);
FilmstackSleef4 Sleef_sincospid4_u05avx2(__m256d);
FilmstackSleef2 Sleef_sincospid2_u05sse4(__m128d);
FilmstackSleef2 Sleef_sincospid2_u05sse2(__m128d);
FilmstackSleef1 Sleef_sincospi_u05(double);
}
#endif

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

// sin(pi y) and cos(pi y) from SLEEF (within 0.506 ulp for |y| < 1e9; the
// reduction modulo 2 is exact), in the variant for this target's vectors
// (declared once, above, for every target).
template <class D0, class V0>
HWY_INLINE void sin_cos_pi(D0 d, V0 y, V0& s, V0& c) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX3_ZEN4 || \
    HWY_TARGET == HWY_AVX3_SPR
  (void)d;
  const FilmstackSleef8 r = Sleef_sincospid8_u05avx512f(y.raw);
  s.raw = r.x;
  c.raw = r.y;
#elif HWY_TARGET == HWY_AVX2
  (void)d;
  const FilmstackSleef4 r = Sleef_sincospid4_u05avx2(y.raw);
  s.raw = r.x;
  c.raw = r.y;
#elif HWY_TARGET == HWY_SSE4
  (void)d;
  const FilmstackSleef2 r = Sleef_sincospid2_u05sse4(y.raw);
  s.raw = r.x;
  c.raw = r.y;
#elif HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE2
  (void)d;
  const FilmstackSleef2 r = Sleef_sincospid2_u05sse2(y.raw);
  s.raw = r.x;
  c.raw = r.y;
#else
  // Portable targets: lane by lane with SLEEF's scalar function.
  std::array<double, HWY_MAX_LANES_D(D0)> in{};
  std::array<double, HWY_MAX_LANES_D(D0)> so{};
  std::array<double, HWY_MAX_LANES_D(D0)> co{};
  hn::StoreU(y, d, in.data());
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    const FilmstackSleef1 r = Sleef_sincospi_u05(in[l]);
    so[l] = r.x;
    co[l] = r.y;
  }
  s = hn::LoadU(d, so.data());
  c = hn::LoadU(d, co.data());
#endif
}

struct C {
  V re, im;
};

HWY_INLINE C add(C a, C b) { return {hn::Add(a.re, b.re), hn::Add(a.im, b.im)}; }
HWY_INLINE C sub(C a, C b) { return {hn::Sub(a.re, b.re), hn::Sub(a.im, b.im)}; }
HWY_INLINE C mul(C a, C b) {
  return {hn::MulSub(a.re, b.re, hn::Mul(a.im, b.im)), hn::MulAdd(a.re, b.im, hn::Mul(a.im, b.re))};
}
HWY_INLINE C scale(C a, V s) { return {hn::Mul(a.re, s), hn::Mul(a.im, s)}; }
HWY_INLINE V norm(C a) { return hn::MulAdd(a.re, a.re, hn::Mul(a.im, a.im)); }
// a / b as a conj(b) / |b|^2 (|b| within 1e-154 .. 1e154: the callers keep
// their matrices within that range by the scaling below).
HWY_INLINE C divide(C a, C b) {
  const V inv = hn::Div(hn::Set(D(), 1.0), norm(b));
  const C prod = {hn::MulAdd(a.re, b.re, hn::Mul(a.im, b.im)),
                  hn::MulSub(a.im, b.re, hn::Mul(a.re, b.im))};
  return scale(prod, inv);
}
// a / b by Smith's scaled algorithm (as detail::div): for real operands one
// rounded division, no intermediate overflow.
HWY_INLINE C smith(C a, C b) {
  const M swap = hn::Gt(hn::Abs(b.im), hn::Abs(b.re));
  const V p = hn::IfThenElse(swap, b.im, b.re);
  const V q = hn::IfThenElse(swap, b.re, b.im);
  const V ratio = hn::Div(q, p);
  const V den = hn::MulAdd(q, ratio, p);
  // no swap: (ar + ai t, ai - ar t); swap: (ar t + ai, ai t - ar).
  const V re = hn::IfThenElse(swap, hn::MulAdd(a.re, ratio, a.im), hn::MulAdd(a.im, ratio, a.re));
  const V im =
      hn::IfThenElse(swap, hn::MulSub(a.im, ratio, a.re), hn::NegMulAdd(a.re, ratio, a.im));
  return {hn::Div(re, den), hn::Div(im, den)};
}
HWY_INLINE C splat(double re, double im) { return {hn::Set(D(), re), hn::Set(D(), im)}; }

// Principal square root, as detail::sqrt_c: t = sqrt((|z| + |x|) / 2), the
// other part y / (2 t); z = 0 gives (0, y).
HWY_INLINE C sqrt_c(C z) {
  const D d;
  const V r = hn::Sqrt(norm(z));
  const V t = hn::Sqrt(hn::Mul(hn::Add(r, hn::Abs(z.re)), hn::Set(d, 0.5)));
  const V other = hn::Div(z.im, hn::Add(t, t));
  const M pos = hn::Ge(z.re, hn::Zero(d));
  V re = hn::IfThenElse(pos, t, hn::Abs(other));
  V im = hn::IfThenElse(pos, other, hn::CopySign(t, z.im));
  const M zero = hn::Eq(r, hn::Zero(d));
  re = hn::IfThenZeroElse(zero, re);
  im = hn::IfThenElse(zero, z.im, im);
  return {re, im};
}

// The forward branch rule of detail::forward_q (NaN stays NaN).
HWY_INLINE C forward(C q) {
  const D d;
  const V tol = hn::Set(d, detail::kBranchTol);
  const M decays = hn::Gt(q.im, tol);
  const M propagates = hn::And(hn::Le(hn::Abs(q.im), tol), hn::Gt(q.re, hn::Zero(d)));
  const M keep = hn::Or(decays, propagates);
  return {hn::IfThenElse(keep, q.re, hn::Neg(q.re)), hn::IfThenElse(keep, q.im, hn::Neg(q.im))};
}

// 2^-k for whole k in [0, 1022] (exact), from the exponent bits.
HWY_INLINE V pow2_neg(V k) {
  const D d;
  const hn::RebindToSigned<D> di;
  const auto bits = hn::ShiftLeft<52>(hn::Sub(hn::Set(di, 1023), hn::ConvertTo(di, k)));
  return hn::BitCast(d, bits);
}

// x 2^-k for whole k >= 0, in steps within the exponent range; 0 where k
// exceeds 4000 (far below the smallest double).
HWY_INLINE V times_pow2_neg(V x, V k) {
  const D d;
  for (int step = 0; step < 4; ++step) {
    const V now = hn::Min(k, hn::Set(d, 1000.0));
    x = hn::Mul(x, pow2_neg(now));
    k = hn::Sub(k, now);
  }
  return hn::IfThenZeroElse(hn::Gt(k, hn::Zero(d)), x);
}

// The transfer matrix applied to the exit's wave (1, 0): the column (M00,
// M10), propagated from the exit to the entry.
struct Col {
  C a, b;
};

// Entries beyond 2^200 are scaled by 2^-300 (exact), the exponent carried in K.
HWY_INLINE void rescale(Col& v, V& K) {
  const D d;
  const V big_a = hn::Max(hn::Abs(v.a.re), hn::Abs(v.a.im));
  const V big_b = hn::Max(hn::Abs(v.b.re), hn::Abs(v.b.im));
  const M big = hn::Gt(hn::Max(big_a, big_b), hn::Set(d, 0x1p200));
  const V f = hn::IfThenElse(big, hn::Set(d, 0x1p-300), hn::Set(d, 1.0));
  v.a = scale(v.a, f);
  v.b = scale(v.b, f);
  K = hn::Add(K, hn::IfThenElseZero(big, hn::Set(d, 300.0)));
}

struct Lanes {
  const LaneSolver::Row& row;
  const double* q_re;  // per layer k: N lanes at k * N
  const double* q_im;
  std::size_t N;

  C q(std::size_t k) const { return {hn::LoadU(D(), q_re + k * N), hn::LoadU(D(), q_im + k * N)}; }
  C n2(std::size_t k) const { return {hn::Set(D(), row.n2_re[k]), hn::Set(D(), row.n2_im[k])}; }
};

struct Powers {
  V R[2], T[2];
  Col col[2];  // the final (scaled) column of each polarisation
  V K[2];      // and its exponent: the true column is col 2^K
};

// What the gradient needs from a solve, per layer and lane (N lanes at
// index * N of each array): the interface matrices, the columns at the
// front of every film with their exponents, and the films' unscaled
// propagation factors.
struct Record {
  double* xy;  // interface i, pol: X re, X im, Y re, Y im at ((i * 2 + pol) * 4 + c) * N
  double* w;   // film j, pol: w0 re, w0 im, w1 re, w1 im, K
  double* ef;  // film j: E re, E im, F re, F im
  std::size_t N;
  void put(double* base, std::size_t at, V v) const { hn::StoreU(v, D(), base + at * N); }
  V get(const double* base, std::size_t at) const { return hn::LoadU(D(), base + at * N); }
};

// R and T of layers first..last (the outer two semi-infinite), lit from
// `first` (or from `last` when reverse), both polarisations: the column
// M (1, 0) of the transfer matrix, built from the exit towards the entry
// (two complex entries per step instead of the matrix's four).
HWY_INLINE Powers solve_range(const Lanes& lanes, std::size_t first, std::size_t last, bool reverse,
                              const Record* rec = nullptr) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const V half = hn::Set(d, 0.5);
  const V one = hn::Set(d, 1.0);
  const V split = hn::Set(d, 256.0 * 0.6931471805599453);  // 256 ln 2
  const V ln2_hi = hn::Set(d, 6.93147180369123816490e-01);
  const V ln2_lo = hn::Set(d, 1.90821492927058770002e-10);
  Col vs{splat(1, 0), splat(0, 0)};
  Col vp = vs;
  V K = hn::Zero(d);  // both polarisations share the films' factors
  V K_p = hn::Zero(d);
  const std::size_t m = last - first;  // interfaces
  // Layer number `step` from the entry.
  const auto layer = [&](std::size_t step) { return reverse ? last - step : first + step; };
  for (std::size_t i = m; i-- > 0;) {
    const std::size_t h = layer(i);
    const std::size_t j = layer(i + 1);
    // Interface h -> j: [[X, Y], [Y, X]] applied to the column, X = (1 + u) / 2,
    // Y = (1 - u) / 2 with u the ratio of admittances: q_j / q_h for s light,
    // eta_j / eta_h with eta = q / n^2 for p light, as q_j n_h^2 / (q_h n_j^2). (The p matrix
    // proper is this one times n_j / n_h; over the stack these factors multiply to n_out / n_in,
    // which T takes back below.)
    const C us = smith(lanes.q(j), lanes.q(h));
    const C ratio2 =
        reverse ? splat(row.rf_re[h], row.rf_im[h]) : splat(row.rb_re[j], row.rb_im[j]);
    const C up = mul(us, ratio2);
    const C Xs = scale(add(splat(1, 0), us), half);
    const C Ys = scale(sub(splat(1, 0), us), half);
    const C Xp = scale(add(splat(1, 0), up), half);
    const C Yp = scale(sub(splat(1, 0), up), half);
    vs = {add(mul(Xs, vs.a), mul(Ys, vs.b)), add(mul(Ys, vs.a), mul(Xs, vs.b))};
    vp = {add(mul(Xp, vp.a), mul(Yp, vp.b)), add(mul(Yp, vp.a), mul(Xp, vp.b))};
    if (rec != nullptr) {
      const C xy[2][2] = {{Xs, Ys}, {Xp, Yp}};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        const std::size_t at = (i * 2 + pol) * 4;
        rec->put(rec->xy, at, xy[pol][0].re);
        rec->put(rec->xy, at + 1, xy[pol][0].im);
        rec->put(rec->xy, at + 2, xy[pol][1].re);
        rec->put(rec->xy, at + 3, xy[pol][1].im);
      }
    }
    if (i == 0) {
      break;  // h is the entry medium
    }
    // Film h: diag(exp(-i delta), exp(i delta)), delta = kd q_h;
    // exp(-i delta) = e^{Im delta} (cos - i sin)(Re delta).
    const C qh = lanes.q(h);
    // Re delta / pi = (2 d / lambda) Re q to within about half an ulp: 2 d /
    // lambda is hoisted as an unevaluated sum kp + kp_lo and the product's
    // rounding error recovered by a fused multiply-subtract; then sin and cos
    // of pi times it (no reduction error at any thickness).
    const V kp = hn::Set(d, row.kp[h]);
    const V y_hi = hn::Mul(kp, qh.re);
    const V y_err = hn::MulSub(kp, qh.re, y_hi);
    const V y = hn::Add(y_hi, hn::MulAdd(hn::Set(d, row.kp_lo[h]), qh.re, y_err));
    V sn;
    V cs;
    sin_cos_pi(d, y, sn, cs);
    const V g = hn::Mul(hn::Set(d, row.kd[h]), qh.im);
    // |g| beyond 256 ln 2: e^g = 2^s e^{g'} with s a multiple of 256.
    const V s = hn::Mul(hn::Trunc(hn::Div(g, split)), hn::Set(d, 256.0));
    const V gr = hn::NegMulAdd(s, ln2_lo, hn::NegMulAdd(s, ln2_hi, g));
    // e^{g'} and e^{-g'}: for |g'| < 1/2 as 1 + expm1, whose small part
    // carries its own relative accuracy, so each factor is within about half
    // an ulp (exactly 1 in a lossless film); else exp and a division.
    const M small = hn::Lt(hn::Abs(gr), half);
    const V eg = hn::IfThenElse(small, hn::Add(one, hn::Expm1(d, gr)), hn::Exp(d, gr));
    const V inv_eg =
        hn::IfThenElse(small, hn::Add(one, hn::Expm1(d, hn::Neg(gr))), hn::Div(one, eg));
    const V abs_s = hn::Abs(s);
    // 2^{-2|s|}: 2^-512 when |s| = 256, 0 beyond (below every double that
    // matters beside the factor 2^{|s|} carried out).
    const V tiny =
        hn::IfThenElse(hn::Eq(abs_s, hn::Set(d, 256.0)), hn::Set(d, 0x1p-512), hn::Zero(d));
    const V fE = hn::IfThenElse(hn::Lt(s, hn::Zero(d)), hn::Mul(eg, tiny), eg);
    const V fF = hn::IfThenElse(hn::Gt(s, hn::Zero(d)), hn::Mul(inv_eg, tiny), inv_eg);
    const C E{hn::Mul(fE, cs), hn::Neg(hn::Mul(fE, sn))};
    const C F{hn::Mul(fF, cs), hn::Mul(fF, sn)};
    vs = {mul(E, vs.a), mul(F, vs.b)};
    vp = {mul(E, vp.a), mul(F, vp.b)};
    K = hn::Add(K, abs_s);
    K_p = hn::Add(K_p, abs_s);
    rescale(vs, K);
    rescale(vp, K_p);
    if (rec != nullptr) {
      // The true factors, unsplit: the forward pass of the gradient needs
      // them (a stack attenuating beyond e^709 overflows there).
      const M whole = hn::Eq(s, hn::Zero(d));
      const V eT = hn::IfThenElse(whole, eg, hn::Exp(d, g));
      const V fT = hn::IfThenElse(whole, inv_eg, hn::Div(one, eT));
      rec->put(rec->ef, i * 4, hn::Mul(eT, cs));
      rec->put(rec->ef, i * 4 + 1, hn::Neg(hn::Mul(eT, sn)));
      rec->put(rec->ef, i * 4 + 2, hn::Mul(fT, cs));
      rec->put(rec->ef, i * 4 + 3, hn::Mul(fT, sn));
      const Col* cols[2] = {&vs, &vp};
      const V Ks[2] = {K, K_p};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        const std::size_t at = (i * 2 + pol) * 5;
        rec->put(rec->w, at, cols[pol]->a.re);
        rec->put(rec->w, at + 1, cols[pol]->a.im);
        rec->put(rec->w, at + 2, cols[pol]->b.re);
        rec->put(rec->w, at + 3, cols[pol]->b.im);
        rec->put(rec->w, at + 4, Ks[pol]);
      }
    }
  }
  rescale(vs, K);
  rescale(vp, K_p);

  const std::size_t in = layer(0);
  const std::size_t out = layer(m);
  // Power flows Re q (s) and Re(q conj(n) / n) (p). With the p matrix's
  // factor n_out / n_in taken back, T_p = Re(eta_out) / Re(eta_in) / |M00|^2:
  // Re(q conj(n) / n) / |n|^2 = Re(q / n^2).
  const V flow_s = hn::Div(lanes.q(out).re, lanes.q(in).re);
  const V flow_p =
      hn::Div(smith(lanes.q(out), lanes.n2(out)).re, smith(lanes.q(in), lanes.n2(in)).re);
  Powers res;
  res.col[0] = vs;
  res.col[1] = vp;
  res.K[0] = K;
  res.K[1] = K_p;
  const Col* cols[2] = {&vs, &vp};
  const V Ks[2] = {K, K_p};
  const V flows[2] = {flow_s, flow_p};
  for (int pol = 0; pol < 2; ++pol) {
    const Col& c = *cols[pol];
    // R = |M10|^2 / |M00|^2 and T = flow / |M00|^2 / 2^{2K}.
    const V n00 = norm(c.a);
    res.R[pol] = hn::Div(norm(c.b), n00);
    res.T[pol] = times_pow2_neg(hn::Div(flows[pol], n00), hn::Add(Ks[pol], Ks[pol]));
  }
  return res;
}

// q of every layer for the lanes' angles (sine s0, cosine c0), into the
// scratch arrays.
HWY_INLINE void normal_components(const Lanes& lanes, V s0, V c0, double* q_re, double* q_im) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const std::size_t N = lanes.N;
  const std::size_t L = row.L;
  const C n0{hn::Set(d, row.n_re[0]), hn::Set(d, row.n_im[0])};
  const C beta = scale(n0, s0);
  const C q0 = scale(n0, c0);
  for (std::size_t k = 0; k < L; ++k) {
    const C nk = splat(row.n_re[k], row.n_im[k]);
    C q = k == 0 ? q0 : forward(sqrt_c(mul(sub(nk, beta), add(nk, beta))));
    // A wave exactly at grazing incidence (n = beta: q = 0) would divide by
    // zero where its layer is lit from its own side (a sub-stack of a
    // mixed stack): it takes the q of the angle pi/2 in double precision,
    // n cos(fl(pi/2)) = 6.1e-17 n, the value the angle chain gives there.
    const M grazing = hn::And(hn::Eq(q.re, hn::Zero(d)), hn::Eq(q.im, hn::Zero(d)));
    const C q_grazing = scale(nk, hn::Set(d, 6.123233995736766e-17));
    q = {hn::IfThenElse(grazing, q_grazing.re, q.re), hn::IfThenElse(grazing, q_grazing.im, q.im)};
    hn::StoreU(q.re, d, q_re + k * N);
    hn::StoreU(q.im, d, q_im + k * N);
  }
}

// t = 2^-K / M00 of polarisation pol (times n_in / n_out, c_p, for p light:
// see GradientLanes), 0 beyond the exponent range.
HWY_INLINE C transmitted(const Powers& p, std::size_t pol, C c_p) {
  const C t = smith(splat(1, 0), p.col[pol].a);
  const C scaled{times_pow2_neg(t.re, p.K[pol]), times_pow2_neg(t.im, p.K[pol])};
  return pol == 1 ? mul(scaled, c_p) : scaled;
}

// The sines and cosines of angles at .. at + N - 1; a short group (`here`
// angles left) is padded with its last angle: every lane computes alone.
HWY_INLINE void load_angles(const double* sin0, const double* cos0, std::size_t at,
                            std::size_t here, V& s0, V& c0) {
  const D d;
  std::array<double, HWY_MAX_LANES_D(D)> in_s{};
  std::array<double, HWY_MAX_LANES_D(D)> in_c{};
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    const std::size_t src = at + std::min(l, here - 1);
    in_s[l] = sin0[src];
    in_c[l] = cos0[src];
  }
  s0 = hn::LoadU(d, in_s.data());
  c0 = hn::LoadU(d, in_c.data());
}

void SolveLanes(const LaneSolver::Row& row, double* scratch, const double* sin0, const double* cos0,
                std::size_t count, double* R_s, double* R_p, double* T_s, double* T_p) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  std::array<double, HWY_MAX_LANES_D(D)> out[4] = {};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_angles(sin0, cos0, at, here, s0, c0);
    // Snell's invariant beta = n_0 sin t_0; q_0 = n_0 cos t_0; q^2 = n^2 -
    // beta^2 as (n - beta)(n + beta), which keeps its accuracy near the
    // critical angle, where the two squares nearly cancel.
    normal_components(lanes, s0, c0, q_re, q_im);
    V res[4];
    if (!row.mixed) {
      const Powers p = solve_range(lanes, 0, L - 1, false);
      res[0] = p.R[0];
      res[1] = p.R[1];
      res[2] = p.T[0];
      res[3] = p.T[1];
    } else {
      const std::vector<std::size_t>& inc = row.incoherent;
      const std::size_t G = inc.size() - 1;
      // From the exit backwards: rho is the ratio of backward to forward power
      // at the back of incoherent layer g; T the product of the forward
      // factors and single-pass powers.
      V rho[2] = {hn::Zero(d), hn::Zero(d)};
      V T[2] = {hn::Set(d, 1.0), hn::Set(d, 1.0)};
      for (std::size_t g = G; g-- > 0;) {
        const Powers fw = solve_range(lanes, inc[g], inc[g + 1], false);
        const Powers bw = solve_range(lanes, inc[g], inc[g + 1], true);
        V P = hn::Set(d, 1.0);
        if (g + 1 < G) {
          const std::size_t k = inc[g + 1];
          const V x = hn::Mul(hn::Set(d, -2.0 * row.kd[k]), lanes.q(k).im);
          P = hn::Max(hn::Exp(d, x), hn::Set(d, detail::kMinPassPower));
        }
        for (int pol = 0; pol < 2; ++pol) {
          const V rn = g + 1 < G ? hn::Mul(hn::Mul(P, P), rho[pol]) : hn::Zero(d);
          const V den = hn::NegMulAdd(bw.R[pol], rn, hn::Set(d, 1.0));
          rho[pol] = hn::Add(fw.R[pol], hn::Div(hn::Mul(hn::Mul(fw.T[pol], bw.T[pol]), rn), den));
          T[pol] = hn::Mul(hn::Mul(T[pol], hn::Div(fw.T[pol], den)), P);
        }
      }
      res[0] = rho[0];
      res[1] = rho[1];
      res[2] = T[0];
      res[3] = T[1];
    }
    double* dst[4] = {R_s, R_p, T_s, T_p};
    for (int q = 0; q < 4; ++q) {
      hn::StoreU(res[q], d, out[q].data());
      std::memcpy(dst[q] + at, out[q].data(), here * sizeof(double));
    }
  }
}

// R, T and their derivatives with respect to every film's thickness, for a
// coherent stack. The backward pass records, for every film j, the column
// w_j at its front (the amplitudes there, scaled by 2^-K_j); a forward pass
// carries the two rows of the prefix product A_j (the matrices in front of
// film j). Then dM/dd_j (1, 0) = A_j diag(-i k0 q_j, i k0 q_j) w_j 2^{K_j},
// and with z = dM00 / M00, y = dM10 / M00 (both free of the scale):
//   dr = y - r z,  dt = -t z,  dR = 2 Re(conj(r) dr),  dT = -2 T Re z.
// For p light the matrices are those of the admittances q / n^2, whose
// products differ from the p matrices by the constant n_out / n_in: r, z, y
// are the same, and t takes that constant (n_in / n_out) back.
void GradientLanes(const LaneSolver::Row& row, double* scratch, const double* sin0,
                   const double* cos0, std::size_t count, const LaneSolver::GradientOut& out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec{scratch + 2 * L * N, scratch + 10 * L * N, scratch + 20 * L * N, N};
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  std::array<double, HWY_MAX_LANES_D(D)> buf2{};
  const V k0 = hn::Set(d, detail::kTwoPi / row.wavelength);
  const C c_p = splat(row.tp_re, row.tp_im);  // n_in / n_out
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_angles(sin0, cos0, at, here, s0, c0);
    normal_components(lanes, s0, c0, q_re, q_im);
    const Powers p = solve_range(lanes, 0, L - 1, false, &rec);
    // Per-lane scalars of the result.
    const auto store_real = [&](double* dst, std::size_t stride, std::size_t offset, V v) {
      hn::StoreU(v, d, buf.data());
      for (std::size_t l = 0; l < here; ++l) {
        dst[(at + l) * stride + offset] = buf[l];
      }
    };
    const auto store_cplx = [&](cplx* dst, std::size_t offset, C v) {
      hn::StoreU(v.re, d, buf.data());
      hn::StoreU(v.im, d, buf2.data());
      for (std::size_t l = 0; l < here; ++l) {
        dst[(at + l) * L + offset] = cplx{buf[l], buf2[l]};
      }
    };
    for (std::size_t pol = 0; pol < 2; ++pol) {
      store_real(out.R[pol], 1, 0, p.R[pol]);
      store_real(out.T[pol], 1, 0, p.T[pol]);
      const C a = p.col[pol].a;
      const C r = smith(p.col[pol].b, a);
      const C t = transmitted(p, pol, c_p);
      // The outer media have no thickness.
      for (const std::size_t k : {std::size_t{0}, L - 1}) {
        store_real(out.dR[pol], L, k, hn::Zero(d));
        store_real(out.dT[pol], L, k, hn::Zero(d));
        store_cplx(out.dr[pol], k, splat(0, 0));
        store_cplx(out.dt[pol], k, splat(0, 0));
      }
      // Rows of the prefix product, starting with interface 0.
      const std::size_t x0 = pol * 4;
      C row0[2] = {C{rec.get(rec.xy, x0), rec.get(rec.xy, x0 + 1)},
                   C{rec.get(rec.xy, x0 + 2), rec.get(rec.xy, x0 + 3)}};
      C row1[2] = {row0[1], row0[0]};
      for (std::size_t j = 1; j + 1 < L; ++j) {
        const std::size_t wat = (j * 2 + pol) * 5;
        const C w0{rec.get(rec.w, wat), rec.get(rec.w, wat + 1)};
        const C w1{rec.get(rec.w, wat + 2), rec.get(rec.w, wat + 3)};
        const V Kj = rec.get(rec.w, wat + 4);
        // sigma = 2^{K_j - K} <= 1 brings w_j to the scale of the final column.
        const V gap = hn::Sub(p.K[pol], Kj);
        const V sigma = hn::IfThenElseZero(hn::Le(gap, hn::Set(d, 1000.0)),
                                           pow2_neg(hn::Min(gap, hn::Set(d, 1000.0))));
        // i k0 q_j sigma (w1 row[1] - w0 row[0]) for each row.
        const C qj = lanes.q(j);
        const C ikq = scale(C{hn::Neg(qj.im), qj.re}, hn::Mul(k0, sigma));
        const C da = mul(ikq, sub(mul(row0[1], w1), mul(row0[0], w0)));
        const C db = mul(ikq, sub(mul(row1[1], w1), mul(row1[0], w0)));
        const C z = smith(da, a);
        const C y = smith(db, a);
        const C dr = sub(y, mul(r, z));
        const C dt = {hn::Neg(mul(t, z).re), hn::Neg(mul(t, z).im)};
        const V dR = hn::Mul(hn::Set(d, 2.0), hn::MulAdd(r.re, dr.re, hn::Mul(r.im, dr.im)));
        const V dT = hn::Mul(hn::Mul(hn::Set(d, -2.0), p.T[pol]), z.re);
        store_real(out.dR[pol], L, j, dR);
        store_real(out.dT[pol], L, j, dT);
        store_cplx(out.dr[pol], j, dr);
        store_cplx(out.dt[pol], j, dt);
        // A_{j+1} = A_j diag(E_j, F_j) [[X_j, Y_j], [Y_j, X_j]].
        const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
        const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
        const std::size_t xj = (j * 2 + pol) * 4;
        const C X{rec.get(rec.xy, xj), rec.get(rec.xy, xj + 1)};
        const C Y{rec.get(rec.xy, xj + 2), rec.get(rec.xy, xj + 3)};
        for (C* rw : {row0, row1}) {
          const C u0 = mul(rw[0], E);
          const C u1 = mul(rw[1], F);
          rw[0] = add(mul(u0, X), mul(u1, Y));
          rw[1] = add(mul(u0, Y), mul(u1, X));
        }
      }
    }
  }
}

// Complex r and t of both polarisations (coherent stacks), from the column
// of the transfer matrix: r = M10 / M00, t = 2^-K / M00 (times n_in / n_out
// for p light, see GradientLanes).
void AmplitudeLanes(const LaneSolver::Row& row, double* scratch, const double* sin0,
                    const double* cos0, std::size_t count, cplx* r_s, cplx* r_p, cplx* t_s,
                    cplx* t_p) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  std::array<double, HWY_MAX_LANES_D(D)> re{};
  std::array<double, HWY_MAX_LANES_D(D)> im{};
  const C c_p = splat(row.tp_re, row.tp_im);
  cplx* const rs[2] = {r_s, r_p};
  cplx* const ts[2] = {t_s, t_p};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_angles(sin0, cos0, at, here, s0, c0);
    normal_components(lanes, s0, c0, q_re, q_im);
    const Powers p = solve_range(lanes, 0, L - 1, false);
    for (std::size_t pol = 0; pol < 2; ++pol) {
      const C a = p.col[pol].a;
      const C r = smith(p.col[pol].b, a);
      const C t = transmitted(p, pol, c_p);
      for (const auto& [v, dst] : {std::pair{r, rs[pol]}, std::pair{t, ts[pol]}}) {
        hn::StoreU(v.re, d, re.data());
        hn::StoreU(v.im, d, im.data());
        for (std::size_t l = 0; l < here; ++l) {
          dst[at + l] = cplx{re[l], im[l]};
        }
      }
    }
  }
}

std::size_t LaneCount() { return hn::Lanes(D()); }
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {
namespace lanes_impl {
HWY_EXPORT(SolveLanes);
HWY_EXPORT(GradientLanes);
HWY_EXPORT(AmplitudeLanes);
HWY_EXPORT(LaneCount);
HWY_EXPORT(TargetName);
}  // namespace lanes_impl

void LaneSolver::prepare(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                         double wavelength) {
  Row& r = row_;
  r.L = num_layers;
  r.wavelength = wavelength;
  r.mixed = c != nullptr;
  if (r.mixed) {
    detail::group(c, num_layers, r.incoherent, gaps_);
    if (r.incoherent.size() < 2) {
      throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
    }
  } else if (num_layers < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  for (auto* v : {&r.n_re, &r.n_im, &r.n2_re, &r.n2_im, &r.kd, &r.kp, &r.kp_lo, &r.rb_re, &r.rb_im,
                  &r.rf_re, &r.rf_im}) {
    v->assign(num_layers, 0.0);
  }
  for (std::size_t k = 0; k < num_layers; ++k) {
    const cplx nk = n[k];
    const cplx n2 = mul(nk, nk);
    r.n_re[k] = nk.real();
    r.n_im[k] = nk.imag();
    r.n2_re[k] = n2.real();
    r.n2_im[k] = n2.imag();
    // 2 d / lambda (the phase over pi per unit Re q) and the remainder of
    // its rounding, exact by a fused multiply-add; 2 pi d / lambda for the
    // attenuation.
    const double two_d = 2.0 * d[k];
    const double kp = two_d / wavelength;
    r.kp[k] = kp;
    r.kp_lo[k] = -std::fma(kp, wavelength, -two_d) / wavelength;
    r.kd[k] = detail::kTwoPi * d[k] / wavelength;
    if (k > 0) {
      const cplx n2_prev = mul(n[k - 1], n[k - 1]);
      const cplx rb = detail::div(n2_prev, n2);  // n_{k-1}^2 / n_k^2: interface k-1 -> k
      const cplx rf = detail::div(n2, n2_prev);  // n_k^2 / n_{k-1}^2: interface k -> k-1
      r.rb_re[k] = rb.real();
      r.rb_im[k] = rb.imag();
      r.rf_re[k] = rf.real();
      r.rf_im[k] = rf.imag();
    }
  }
  // q (2), the gradient's record: interfaces (8), films (10), factors (4).
  scratch_.resize(24 * num_layers * lanes());
  const cplx tp = detail::div(n[0], n[num_layers - 1]);
  r.tp_re = tp.real();
  r.tp_im = tp.imag();
}

void LaneSolver::solve(const double* sin0, const double* cos0, std::size_t count, double* R_s,
                       double* R_p, double* T_s, double* T_p) {
  HWY_DYNAMIC_DISPATCH(lanes_impl::SolveLanes)(row_, scratch_.data(), sin0, cos0, count, R_s, R_p,
                                               T_s, T_p);
}

void LaneSolver::gradient(const double* sin0, const double* cos0, std::size_t count,
                          const GradientOut& out) {
  if (row_.mixed) {
    throw std::logic_error("LaneSolver::gradient: coherent stacks only");
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::GradientLanes)(row_, scratch_.data(), sin0, cos0, count, out);
}

void LaneSolver::amplitudes(const double* sin0, const double* cos0, std::size_t count, cplx* r_s,
                            cplx* r_p, cplx* t_s, cplx* t_p) {
  if (row_.mixed) {
    throw std::logic_error("LaneSolver::amplitudes: coherent stacks only");
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::AmplitudeLanes)(row_, scratch_.data(), sin0, cos0, count, r_s,
                                                   r_p, t_s, t_p);
}

std::size_t LaneSolver::lanes() { return HWY_DYNAMIC_DISPATCH(lanes_impl::LaneCount)(); }

const char* LaneSolver::target() { return HWY_DYNAMIC_DISPATCH(lanes_impl::TargetName)(); }

void lanes_force_targets(std::int64_t mask) { hwy::SetSupportedTargetsForTest(mask); }

std::vector<std::pair<std::int64_t, const char*>> lanes_targets() {
  std::vector<std::pair<std::int64_t, const char*>> out;
  for (const int64_t t : hwy::SupportedAndGeneratedTargets()) {
    out.emplace_back(t, hwy::TargetName(t));
  }
  return out;
}

}  // namespace filmstack
#endif  // HWY_ONCE
