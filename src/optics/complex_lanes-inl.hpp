// Complex arithmetic on the vector unit, shared by the vector kernels: one
// complex number per lane as two vectors (real and imaginary parts), and
// SLEEF's sin(pi x), cos(pi x). Included by each kernel file once per
// instruction-set target (after hwy/highway.h), so it carries Highway's
// per-target include guard.
#if defined(FILMSTACK_OPTICS_COMPLEX_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILMSTACK_OPTICS_COMPLEX_LANES_INL_H_
#undef FILMSTACK_OPTICS_COMPLEX_LANES_INL_H_
#else
#define FILMSTACK_OPTICS_COMPLEX_LANES_INL_H_
#endif

#include <hwy/highway.h>
// clang-format off: the math library after highway.h
#include <hwy/contrib/math/math-inl.h>
// clang-format on

#include <array>
#include <cstddef>

#include "tmm.hpp"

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
// a / b by Smith's scaled algorithm: for real operands one rounded division,
// no intermediate overflow.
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

// Principal square root of z = x + iy: t = sqrt((|z| + |x|) / 2), the other
// part y / (2 t); z = 0 gives (0, y).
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

// The forward branch: q if it decays along the direction of travel (Im q >
// 1e-12) or, within that tolerance of lossless, carries power forward (Re q
// > 0); else -q. NaN stays NaN.
HWY_INLINE C forward(C q) {
  const D d;
  const V tol = hn::Set(d, detail::kBranchTol);
  const M decays = hn::Gt(q.im, tol);
  const M propagates = hn::And(hn::Le(hn::Abs(q.im), tol), hn::Gt(q.re, hn::Zero(d)));
  const M keep = hn::Or(decays, propagates);
  return {hn::IfThenElse(keep, q.re, hn::Neg(q.re)), hn::IfThenElse(keep, q.im, hn::Neg(q.im))};
}

// e^{i q x} for real x (a length times k0): e^{-Im q x} (cos + i sin)(Re q x),
// the phase as pi times (x / pi) Re q.
HWY_INLINE C expi(C q, V x) {
  const D d;
  V sn;
  V cs;
  sin_cos_pi(d, hn::Mul(hn::Mul(x, hn::Set(d, 1.0 / detail::kPi)), q.re), sn, cs);
  if (hn::AllTrue(d, hn::Eq(q.im, hn::Zero(d)))) {
    return {cs, sn};  // lossless in every lane: the magnitude is exactly 1
  }
  const V mag = hn::Exp(d, hn::Neg(hn::Mul(x, q.im)));
  return {hn::Mul(mag, cs), hn::Mul(mag, sn)};
}

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // FILMSTACK_OPTICS_COMPLEX_LANES_INL_H_
