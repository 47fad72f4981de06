// The vector kernels' shared pieces: scaled columns, interfaces, the coherent
// solve of a range of layers and its record, the incoherent chain, the index
// and needle operators. Included by each kernel file once per
// instruction-set target (after hwy/highway.h), so it carries Highway's
// per-target include guard; everything here is inline.
#if defined(FILMSTACK_OPTICS_LANES_COMMON_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILMSTACK_OPTICS_LANES_COMMON_INL_H_
#undef FILMSTACK_OPTICS_LANES_COMMON_INL_H_
#else
#define FILMSTACK_OPTICS_LANES_COMMON_INL_H_
#endif

#include <hwy/highway.h>
// clang-format off: the math library after highway.h
#include <hwy/contrib/math/math-inl.h>
// clang-format on

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "complex_lanes-inl.hpp"
#include "lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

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

// [[X, Y], [Y, X]] (a, b) with X = (1 + u) / 2, Y = (1 - u) / 2, evaluated as
// ((a + b) + u (a - b)) / 2 and ((a + b) - u (a - b)) / 2: one complex
// product instead of four, and no loss when |u| is far from 1. (X and Y
// themselves would round u away below |u| ~ 1e-16 or above 1e16, as next to
// a layer at grazing incidence, and the column could cancel to exactly 0.)
HWY_INLINE void interface(Col& v, C u, C& sum, C& diff) {
  const V half = hn::Set(D(), 0.5);
  sum = add(v.a, v.b);
  diff = mul(u, sub(v.a, v.b));
  v = {scale(add(sum, diff), half), scale(sub(sum, diff), half)};
}
HWY_INLINE void interface(Col& v, C u) {
  C sum;
  C diff;
  interface(v, u, sum, diff);
}

// 1 - |b|^2 / |a|^2 of the column (a, b) = ((s + t) / 2, (s - t) / 2), from s
// and t: |a|^2 - |b|^2 = Re(s conj(t)), so 1 - R keeps its relative accuracy
// where R is within rounding of 1 (a mirror, a wave at grazing incidence),
// which 1 - R formed from R would lose.
HWY_INLINE V one_minus_r(C s, C t) {
  const V num = hn::MulAdd(s.re, t.re, hn::Mul(s.im, t.im));
  return hn::Div(hn::Mul(hn::Set(D(), 4.0), num), norm(add(s, t)));
}

// Two doubles of the same bit pattern (-0 and 0 differ, a NaN equals
// itself): what a kept value must repeat to be kept.
HWY_INLINE bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct Lanes {
  const LaneSolver::Row& row;
  const double* q_re;  // per layer k: N lanes at k * N
  const double* q_im;
  std::size_t N;

  C q(std::size_t k) const { return {hn::LoadU(D(), q_re + k * N), hn::LoadU(D(), q_im + k * N)}; }
  // Layer k's lanes of a per-lane array of the row.
  V at(const std::vector<double>& v, std::size_t k) const {
    return hn::LoadU(D(), v.data() + k * N);
  }
  C n(std::size_t k) const { return {at(row.n_re, k), at(row.n_im, k)}; }
  C n2(std::size_t k) const { return {at(row.n2_re, k), at(row.n2_im, k)}; }
};

struct Powers {
  V R[2], T[2];
  V omR[2];    // 1 - R, accurate also where R is close to 1
  V tau[2];    // 1 / |M00|^2 with the scale taken back: T without its flow ratio
  Col col[2];  // the final (scaled) column of each polarisation
  V K[2];      // and its exponent: the true column is col 2^K
};

// What the gradient needs from a solve, per layer and lane (N lanes at
// index * N of each array): the interface matrices, the columns at the
// front of every film with their exponents, and the films' unscaled
// propagation factors.
struct Record {
  double* xy;  // interface i, pol: u re, u im at ((i * 2 + pol) * 2 + c) * N
  double* w;   // film j, pol: w0 re, w0 im, w1 re, w1 im, K
  double* ef;  // film j: E re, E im, F re, F im
  std::size_t N;
  double* wb = nullptr;  // film j, pol: the column at its back, as w (nullptr: not kept)
  // The column of film j and polarisation pol recorded in w or wb, brought to
  // the scale 2^K of the final column (2^{K_j - K} <= 1, 0 beyond the range).
  Col column(const double* base, std::size_t j, std::size_t pol, V K) const {
    const D d;
    const std::size_t at = (j * 2 + pol) * 5;
    const V gap = hn::Sub(K, get(base, at + 4));
    const V sigma = hn::IfThenElseZero(hn::Le(gap, hn::Set(d, 1000.0)),
                                       pow2_neg(hn::Min(gap, hn::Set(d, 1000.0))));
    return Col{scale(C{get(base, at), get(base, at + 1)}, sigma),
               scale(C{get(base, at + 2), get(base, at + 3)}, sigma)};
  }
  // The column of both polarisations with their exponents into w or wb at film i.
  void put_cols(double* base, std::size_t i, const Col& cs, const Col& cp, V Ks, V Kp) const {
    const Col* cols[2] = {&cs, &cp};
    const V Kk[2] = {Ks, Kp};
    for (std::size_t pol = 0; pol < 2; ++pol) {
      const std::size_t at = (i * 2 + pol) * 5;
      put(base, at, cols[pol]->a.re);
      put(base, at + 1, cols[pol]->a.im);
      put(base, at + 2, cols[pol]->b.re);
      put(base, at + 3, cols[pol]->b.im);
      put(base, at + 4, Kk[pol]);
    }
  }
  void put(double* base, std::size_t at, V v) const { hn::StoreU(v, D(), base + at * N); }
  V get(const double* base, std::size_t at) const { return hn::LoadU(D(), base + at * N); }
};

// What every kernel opens with: the lane count N, the layer count L, the
// scratch's normal wave numbers (written per vector by normal_components)
// and the view of the stack over them.
struct Frame {
  std::size_t N;
  std::size_t L;
  double* q_re;
  double* q_im;
  Lanes lanes;
};

HWY_INLINE Frame frame_of(const LaneSolver::Row& row, double* scratch) {
  const std::size_t N = hn::Lanes(D());
  const std::size_t L = row.L;
  double* q_re = ScratchLayout::at(scratch, ScratchLayout::kQRe, L, N);
  double* q_im = ScratchLayout::at(scratch, ScratchLayout::kQIm, L, N);
  return {N, L, q_re, q_im, Lanes{row, q_re, q_im, N}};
}

// A row of a forward pass (a prefix of the transfer product, or its adjoint)
// carried through film j: (a E, b F) with the film's true factors. Where the
// product overflows (more than e^709 of attenuation in front: what reaches
// the layers behind, and every derivative by them, is below the smallest
// double), the row is 0 instead of inf, so that they get 0 and not NaN.
HWY_INLINE Col through_film(const Col& row, C E, C F) {
  const Col out{mul(row.a, E), mul(row.b, F)};
  const M fine = hn::And(hn::And(hn::IsFinite(out.a.re), hn::IsFinite(out.a.im)),
                         hn::And(hn::IsFinite(out.b.re), hn::IsFinite(out.b.im)));
  return {C{hn::IfThenElseZero(fine, out.a.re), hn::IfThenElseZero(fine, out.a.im)},
          C{hn::IfThenElseZero(fine, out.b.re), hn::IfThenElseZero(fine, out.b.im)}};
}

// The record of a kernel's scratch (after the layers' q): interfaces, films'
// fronts, factors and films' backs.
HWY_INLINE Record record_of(double* scratch, std::size_t L, std::size_t N) {
  Record rec{ScratchLayout::at(scratch, ScratchLayout::kInterfaces, L, N),
             ScratchLayout::at(scratch, ScratchLayout::kFronts, L, N),
             ScratchLayout::at(scratch, ScratchLayout::kFactors, L, N), N};
  rec.wb = ScratchLayout::at(scratch, ScratchLayout::kBacks, L, N);
  return rec;
}

// R and T of layers first..last (the outer two semi-infinite), lit from
// `first` (or from `last` when reverse), both polarisations: the column
// M (1, 0) of the transfer matrix, built from the exit towards the entry
// (two complex entries per step instead of the matrix's four). With
// `second`, the other column M (0, 1) (rec must be null; only col and K of
// the result mean anything then).
HWY_INLINE Powers solve_range(const Lanes& lanes, std::size_t first, std::size_t last, bool reverse,
                              const Record* rec = nullptr, bool second = false) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const V half = hn::Set(d, 0.5);
  const V one = hn::Set(d, 1.0);
  const V split = hn::Set(d, 256.0 * 0.6931471805599453);  // 256 ln 2
  const V ln2_hi = hn::Set(d, 6.93147180369123816490e-01);
  const V ln2_lo = hn::Set(d, 1.90821492927058770002e-10);
  Col vs = second ? Col{splat(0, 0), splat(1, 0)} : Col{splat(1, 0), splat(0, 0)};
  Col vp = vs;
  V K = hn::Zero(d);  // both polarisations share the films' factors
  V K_p = hn::Zero(d);
  C pend_s = splat(1, 0);  // interfaces not yet applied (see below)
  C pend_p = splat(1, 0);
  bool pending = false;
  C sd[2][2];  // per polarisation: a + b, a - b of the last interface applied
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
    const C ratio2 = reverse ? C{lanes.at(row.rf_re, h), lanes.at(row.rf_im, h)}
                             : C{lanes.at(row.rb_re, j), lanes.at(row.rb_im, j)};
    const C up = mul(us, ratio2);
    // Interfaces on either side of a film of zero thickness compose to one,
    // whose u is the product of theirs (the maps are diagonal in the basis
    // a + b, a - b): the column is carried across them in one step, so the
    // film changes nothing even where its own u is extreme (a layer at
    // grazing incidence beside a dense one: u ~ 1e16), which two separate
    // steps would round away.
    pend_s = pending ? mul(pend_s, us) : us;
    pend_p = pending ? mul(pend_p, up) : up;
    pending = true;
    if (rec != nullptr) {
      const C u[2] = {us, up};
      for (std::size_t pol = 0; pol < 2; ++pol) {
        const std::size_t at = (i * 2 + pol) * 2;
        rec->put(rec->xy, at, u[pol].re);
        rec->put(rec->xy, at + 1, u[pol].im);
      }
    }
    if (i > 0 && row.zero[h] && rec == nullptr) {
      continue;  // film h is the identity: its two interfaces act as one
    }
    if (i > 0 && row.zero[h]) {
      // The gradient still needs the column at the front of film h.
      Col ws = vs;
      Col wp = vp;
      interface(ws, pend_s);
      interface(wp, pend_p);
      rec->put(rec->ef, i * 4, one);
      rec->put(rec->ef, i * 4 + 1, hn::Zero(d));
      rec->put(rec->ef, i * 4 + 2, one);
      rec->put(rec->ef, i * 4 + 3, hn::Zero(d));
      rec->put_cols(rec->w, i, ws, wp, K, K_p);
      if (rec->wb != nullptr) {
        rec->put_cols(rec->wb, i, ws, wp, K, K_p);
      }
      continue;
    }
    interface(vs, pend_s, sd[0][0], sd[0][1]);
    interface(vp, pend_p, sd[1][0], sd[1][1]);
    pending = false;
    if (i == 0) {
      break;  // h is the entry medium
    }
    if (rec != nullptr && rec->wb != nullptr) {
      rec->put_cols(rec->wb, i, vs, vp, K, K_p);
    }
    // Film h: diag(exp(-i delta), exp(i delta)), delta = kd q_h;
    // exp(-i delta) = e^{Im delta} (cos - i sin)(Re delta).
    const C qh = lanes.q(h);
    // Re delta / pi = (2 d / lambda) Re q to within about half an ulp: 2 d /
    // lambda is hoisted as an unevaluated sum kp + kp_lo and the product's
    // rounding error recovered by a fused multiply-subtract; then sin and cos
    // of pi times it (no reduction error at any thickness).
    const V kp = lanes.at(row.kp, h);
    const V y_hi = hn::Mul(kp, qh.re);
    const V y_err = hn::MulSub(kp, qh.re, y_hi);
    const V y = hn::Add(y_hi, hn::MulAdd(lanes.at(row.kp_lo, h), qh.re, y_err));
    V sn;
    V cs;
    sin_cos_pi(d, y, sn, cs);
    const V g = hn::Mul(lanes.at(row.kd, h), qh.im);
    if (hn::AllTrue(d, hn::Eq(g, hn::Zero(d)))) {
      // A lossless film in every lane: both factors are exactly 1 (what
      // the general form below gives there, 1 + expm1(0)), only the phase.
      const C E{cs, hn::Neg(sn)};
      const C F{cs, sn};
      vs = {mul(E, vs.a), mul(F, vs.b)};
      vp = {mul(E, vp.a), mul(F, vp.b)};
      rescale(vs, K);
      rescale(vp, K_p);
      if (rec != nullptr) {
        rec->put(rec->ef, i * 4, E.re);
        rec->put(rec->ef, i * 4 + 1, E.im);
        rec->put(rec->ef, i * 4 + 2, F.re);
        rec->put(rec->ef, i * 4 + 3, F.im);
        rec->put_cols(rec->w, i, vs, vp, K, K_p);
      }
      continue;
    }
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
      // them (beyond e^709 they overflow: see through_film).
      const M whole = hn::Eq(s, hn::Zero(d));
      const V eT = hn::IfThenElse(whole, eg, hn::Exp(d, g));
      const V fT = hn::IfThenElse(whole, inv_eg, hn::Div(one, eT));
      rec->put(rec->ef, i * 4, hn::Mul(eT, cs));
      rec->put(rec->ef, i * 4 + 1, hn::Neg(hn::Mul(eT, sn)));
      rec->put(rec->ef, i * 4 + 2, hn::Mul(fT, cs));
      rec->put(rec->ef, i * 4 + 3, hn::Mul(fT, sn));
      rec->put_cols(rec->w, i, vs, vp, K, K_p);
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
    res.tau[pol] = times_pow2_neg(hn::Div(one, n00), hn::Add(Ks[pol], Ks[pol]));
    // The entry's interface is the last one applied (no rescaling since:
    // the ratio does not see it anyway).
    res.omR[pol] = one_minus_r(sd[pol][0], sd[pol][1]);
  }
  return res;
}

// q of every layer for the lanes' angles (cosine c0), into the
// scratch arrays.
HWY_INLINE void normal_components(const Lanes& lanes, V c0, double* q_re, double* q_im) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const std::size_t N = lanes.N;
  const std::size_t L = row.L;
  // The q held are these (the same indices, entry cosines bit for bit and
  // branch rule): nothing to compute.
  std::array<double, HWY_MAX_LANES_D(D)> cos0{};
  hn::StoreU(c0, d, cos0.data());
  bool same = row.q_version == row.n_version && row.q_flow_branch == row.flow_branch;
  for (std::size_t l = 0; l < N && same; ++l) {
    same = same_bits(cos0[l], row.q_cos0[l]);
  }
  if (same) {
    return;
  }
  row.q_version = row.n_version;
  row.q_flow_branch = row.flow_branch;
  std::memcpy(row.q_cos0.data(), cos0.data(), N * sizeof(double));
  const C n0 = lanes.n(0);
  const C q0 = scale(n0, c0);
  const C q0_sq = mul(q0, q0);
  for (std::size_t k = 0; k < L; ++k) {
    const C nk = lanes.n(k);
    // q_k^2 = n_k^2 - beta^2 = (n_k - n_0)(n_k + n_0) + q_0^2: from the
    // entry's q_0 = n_0 cos t_0 rather than from beta = n_0 sin t_0, whose
    // rounding near grazing incidence (sin t_0 ~ 1) is a large part of q^2
    // there. A layer of the entry's index gets q_0 itself (to rounding of
    // the root), so an index-matched film stays invisible at any angle.
    const C q2 = add(mul(sub(nk, n0), add(nk, n0)), q0_sq);
    const C root = sqrt_c(q2);
    C q = k == 0 ? q0 : forward(root);
    if (row.flow_branch && k > 0) {
      // A propagating wave in a medium of Re n^2 > 0 (see
      // Grid::flow_branch): the principal root, whose Re q > 0 when Re q^2 >
      // 0.
      const V zero = hn::Zero(d);
      const M by_flow = hn::And(hn::Gt(lanes.at(row.n2_re, k), zero), hn::Gt(q2.re, zero));
      q = {hn::IfThenElse(by_flow, root.re, q.re), hn::IfThenElse(by_flow, root.im, q.im)};
    }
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

// Fills the lanes with the points p .. p + here - 1 of the grid (a short
// group is padded with its last point: every lane computes alone): the
// sines and cosines of their angles, and the rows of their wavelengths. A
// lane whose row differs from the one it holds gets its row hoisted, all
// lanes at once in vectors: the indices and their squares, n_{k-1}^2 / n_k^2
// and its inverse (p light), 2 pi d / lambda, 2 d / lambda with the
// remainder of its rounding (exact by a fused multiply-add where the target
// has one) and 2 pi / lambda. The same arithmetic whichever
// lanes share a vector, so a point's results do not depend on its
// neighbours.
HWY_INLINE void load_points(LaneSolver::Row& row, const LaneSolver::Grid& grid, std::size_t p,
                            std::size_t here, V& s0, V& c0) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  const bool resized = row.N != N;
  if (resized) {
    for (auto* v : {&row.n_re, &row.n_im, &row.n2_re, &row.n2_im, &row.kd, &row.kp, &row.kp_lo,
                    &row.rb_re, &row.rb_im, &row.rf_re, &row.rf_im}) {
      v->assign(L * N, 0.0);
    }
    row.k0.assign(N, 0.0);
    row.held.assign(N, -1);
    row.q_cos0.assign(N, 0.0);
    row.q_version = LaneSolver::Row::kNoQ;
    row.N = N;
  }
  row.flow_branch = grid.flow_branch;
  std::array<double, HWY_MAX_LANES_D(D)> in_s{};
  std::array<double, HWY_MAX_LANES_D(D)> in_c{};
  std::array<std::int64_t, HWY_MAX_LANES_D(D)> rows{};
  bool same = true;
  std::size_t i = p / grid.A;  // the first point's row and column; then stepped
  std::size_t j = p - i * grid.A;
  for (std::size_t l = 0; l < N; ++l) {
    in_s[l] = grid.sin0[j];
    in_c[l] = grid.cos0[j];
    rows[l] = static_cast<std::int64_t>(i);
    same = same && row.held[l] == rows[l];
    if (l + 1 < here && ++j == grid.A) {
      j = 0;
      ++i;
    }
  }
  s0 = hn::LoadU(d, in_s.data());
  c0 = hn::LoadU(d, in_c.data());
  if (same) {
    return;
  }
  std::array<double, HWY_MAX_LANES_D(D)> wl{};
  std::array<const cplx*, HWY_MAX_LANES_D(D)> n{};
  for (std::size_t l = 0; l < N; ++l) {
    const auto r = static_cast<std::ptrdiff_t>(rows[l]);
    n[l] = reinterpret_cast<const cplx*>(grid.rows + r * grid.row_stride);
    wl[l] = grid.wavelengths[r];
    row.held[l] = rows[l];
  }
  const V lambda = hn::LoadU(d, wl.data());
  const V inv_lambda = hn::Div(hn::Set(d, 1.0), lambda);
  hn::StoreU(hn::Mul(hn::Set(d, detail::kTwoPi), inv_lambda), d, row.k0.data());
  std::array<double, HWY_MAX_LANES_D(D)> re{};
  std::array<double, HWY_MAX_LANES_D(D)> im{};
  // The new rows' indices: where they repeat the values held bit for bit
  // (layers of constant index along a spectrum), n^2 and the ratios below
  // are those held, and only the wavelength's terms are new.
  bool changed = resized;
  for (std::size_t k = 0; k < L && !changed; ++k) {
    const std::size_t col = grid.cols != nullptr ? grid.cols[k] : k;
    for (std::size_t l = 0; l < N && !changed; ++l) {
      changed = !same_bits(row.n_re[k * N + l], n[l][col].real()) ||
                !same_bits(row.n_im[k * N + l], n[l][col].imag());
    }
  }
  if (changed) {
    ++row.n_version;
  }
  C prev_n2 = splat(1, 0);
  for (std::size_t k = 0; k < L; ++k) {
    const std::size_t o = k * N;
    // 2 d / lambda (the phase over pi per unit Re q) and the remainder of
    // its rounding, 2 d - kp lambda, which a fused multiply-subtract gives
    // exactly; 2 pi d / lambda for the attenuation.
    const V two_d = hn::Set(d, row.d2[k]);
    const V kp = hn::Mul(two_d, inv_lambda);
    hn::StoreU(kp, d, row.kp.data() + o);
    hn::StoreU(hn::Mul(hn::NegMulAdd(kp, lambda, two_d), inv_lambda), d, row.kp_lo.data() + o);
    hn::StoreU(hn::Mul(hn::Set(d, row.d2pi[k]), inv_lambda), d, row.kd.data() + o);
    if (!changed) {
      continue;
    }
    const std::size_t col = grid.cols != nullptr ? grid.cols[k] : k;
    for (std::size_t l = 0; l < N; ++l) {
      re[l] = n[l][col].real();
      im[l] = n[l][col].imag();
    }
    const C nk{hn::LoadU(d, re.data()), hn::LoadU(d, im.data())};
    // n^2 by the textbook product (no fused operation): the same value on
    // every instruction-set target.
    const C n2{hn::Sub(hn::Mul(nk.re, nk.re), hn::Mul(nk.im, nk.im)),
               hn::Add(hn::Mul(nk.re, nk.im), hn::Mul(nk.im, nk.re))};
    hn::StoreU(nk.re, d, row.n_re.data() + o);
    hn::StoreU(nk.im, d, row.n_im.data() + o);
    hn::StoreU(n2.re, d, row.n2_re.data() + o);
    hn::StoreU(n2.im, d, row.n2_im.data() + o);
    if (k > 0) {
      // n_{k-1}^2 / n_k^2 (interface k-1 -> k) as n_{k-1}^2 conj(n_k^2) / |n_k^2|^2:
      // one division (|n^2| within 1e-150 .. 1e150 for any medium).
      const V inv_norm = hn::Div(hn::Set(d, 1.0), norm(n2));
      const C rb = scale(mul(prev_n2, C{n2.re, hn::Neg(n2.im)}), inv_norm);
      hn::StoreU(rb.re, d, row.rb_re.data() + o);
      hn::StoreU(rb.im, d, row.rb_im.data() + o);
      if (row.mixed) {                    // only the sub-stacks of mixed stacks are lit from behind
        const C rf = smith(n2, prev_n2);  // n_k^2 / n_{k-1}^2: interface k -> k-1
        hn::StoreU(rf.re, d, row.rf_re.data() + o);
        hn::StoreU(rf.im, d, row.rf_im.data() + o);
      }
    }
    prev_n2 = n2;
  }
}

// Per gap of a mixed stack and polarisation, what the absorption pass needs
// from the chain (N lanes at ((g * 2 + pol) * kGapFields + field) * N), and
// per layer and polarisation the absorption of the films of a gap lit from
// its front and from its back (at (k * 2 + pol) * N).
inline constexpr std::size_t kGapFields = 13;
inline constexpr std::size_t kRfw = 0;     // Rf
inline constexpr std::size_t kOmRfw = 1;   // 1 - Rf
inline constexpr std::size_t kTaufw = 2;   // tau_f
inline constexpr std::size_t kFlowfw = 3;  // F(back) / F(front)
inline constexpr std::size_t kExfw = 4;    // the bounding layers' share, lit from the front
inline constexpr std::size_t kExbw = 5;    // the same lit from the back
inline constexpr std::size_t kDen = 6;     // 1 - Rb rn
inline constexpr std::size_t kP = 7;       // the back layer's single-pass power
inline constexpr std::size_t kRho = 8;     // rho at the back of the front layer
inline constexpr std::size_t kLive = 9;    // 1 where light passes the gap
inline constexpr std::size_t kRbw = 10;    // Rb
inline constexpr std::size_t kTaubw = 11;  // tau_b
inline constexpr std::size_t kCarry =
    12;  // 1 where the back layer carries power (the chain goes on)
// film_f and film_b null: the films' shares are not needed (derivatives).
struct ChainRecord {
  double* gaps;
  double* film_f;
  double* film_b;
  Record rec;  // a sub-stack's columns
};

// Absorption of the films of layers first..last lit from `first` (or from
// `last` when reverse), relative to the power arriving: the flows of
// InsideLanes over the range, the flow into the far layer being T (as the
// range's solve gives it). Writes each film's share at film[(k * 2 + pol) * N]
// and returns 1 - R - T - (their sum): what the two bounding layers absorb
// by the interference of their waves (0 where they are lossless).
HWY_INLINE V range_absorption(const Lanes& lanes, const Record& rec, std::size_t first,
                              std::size_t last, bool reverse, const Powers& p, std::size_t pol,
                              double* film) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const std::size_t N = lanes.N;
  const std::size_t m = last - first;
  const auto layer = [&](std::size_t step) { return reverse ? last - step : first + step; };
  const auto admittance = [&](std::size_t k) {
    return pol == 0 ? lanes.q(k) : smith(lanes.q(k), lanes.n2(k));
  };
  const C inv_a = smith(splat(1, 0), p.col[pol].a);
  const V flow_in = admittance(layer(0)).re;
  V next = p.T[pol];
  V films = hn::Zero(d);
  for (std::size_t i = m; i-- > 1;) {
    const std::size_t k = layer(i);
    if (row.zero[k]) {
      hn::StoreU(hn::Zero(d), d, film + (k * 2 + pol) * N);
      continue;
    }
    const Col c = rec.column(rec.w, i, pol, p.K[pol]);
    const C f = mul(c.a, inv_a);
    const C b = mul(c.b, inv_a);
    const C sum = add(f, b);
    const C prod = mul(mul(admittance(k), sub(f, b)), C{sum.re, hn::Neg(sum.im)});
    const V flow = hn::Div(prod.re, flow_in);
    const V A = hn::Sub(flow, next);
    hn::StoreU(A, d, film + (k * 2 + pol) * N);
    films = hn::Add(films, A);
    next = flow;
  }
  return hn::Sub(hn::Sub(p.omR[pol], p.T[pol]), films);
}

// Rf Rb - tau_f tau_b of a gap without the cancellation of its two products.
// With S = [[rf, tb], [tf, rb]] the gap's scattering matrix, |rf rb|^2 -
// |tf tb|^2 = Re(det S conj(rf rb + tf tb)), and det S = -M11 / M00 comes
// from the transfer matrix's second column with no difference taken (rb =
// -M01 / M00, tf tb = det M / M00^2). `first` and `second` are the two
// columns' solves of the gap lit from its front, det the product of its
// interfaces' u (the ratio of the admittances of its two incoherent layers).
// Under the decay rule a gain layer's faces reflect far above 1 and the two
// products agree to many digits; this form keeps D to a few ulps of `terms`
// = |det S| (|rf rb| + |tf tb|). Rb = |rb|^2 and tt = |tf tb|^2 come with it
// from the same two columns: a quotient D / Rb whose parts came from the
// solves from either side would not cancel their common rounding (at a
// Brewster angle the interface's X = (1 + u) / 2 nearly vanishes, and the
// two sides round it differently). All are NaN where the columns' scales
// are too far apart to compare (the chain then keeps its other forms).
struct GapDifference {
  V D;
  V terms;
  V Rb;
  V tt;
};
HWY_INLINE GapDifference gap_difference(const Powers& first, const Powers& second, C det,
                                        std::size_t pol) {
  const D d;
  const Col& c1 = first.col[pol];
  const Col& c2 = second.col[pol];
  const V apart = hn::Sub(first.K[pol], second.K[pol]);  // the columns are c 2^K
  const M near = hn::Lt(hn::Abs(apart), hn::Set(d, 1000.0));
  const V sigma = hn::IfThenElse(near, pow2_neg(hn::IfThenElseZero(near, apart)),
                                 hn::Set(d, std::numeric_limits<double>::quiet_NaN()));
  const C inv = smith(splat(1, 0), c1.a);
  const C rf = mul(c1.b, inv);
  const C rb = scale(mul(c2.a, inv), hn::Neg(sigma));
  const C det_s = scale(mul(c2.b, inv), hn::Neg(sigma));
  const C tt = scale(mul(det, mul(inv, inv)),
                     times_pow2_neg(hn::Set(d, 1.0), hn::Add(first.K[pol], first.K[pol])));
  const C ab = mul(rf, rb);
  const C sum = add(ab, tt);
  const V ntt = norm(tt);
  return {hn::MulAdd(det_s.re, sum.re, hn::Mul(det_s.im, sum.im)),
          hn::Mul(hn::Sqrt(norm(det_s)), hn::Add(hn::Sqrt(norm(ab)), hn::Sqrt(ntt))), norm(rb),
          ntt};
}

// R_s, R_p, T_s, T_p of a mixed stack through the power chain (res), and with
// cr what the absorption pass needs.
HWY_INLINE void mixed_chain(const Lanes& lanes, V res[4], const ChainRecord* cr,
                            V* tau_out = nullptr) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const std::size_t N = lanes.N;
  const V one = hn::Set(d, 1.0);
  const Record* rec = cr != nullptr ? &cr->rec : nullptr;
  const std::vector<std::size_t>& inc = row.incoherent;
  const std::size_t G = inc.size() - 1;
  // From the exit backwards: rho is the ratio of backward to forward power
  // at the back of incoherent layer g; tau the product of the gaps' bare
  // forward factors 1 / |M00|^2 and the single-pass powers.
  //
  // A gap's T carries the flow ratio F(back) / F(front) of its two
  // incoherent layers (F = Re q for s light, Re(q / n^2) for p light) and
  // its T from the back the inverse, so Tf Tb = tau_f tau_b and the chain's
  // product of forward T telescopes to F(exit) / F(entry) times the bare
  // factors. Written that way, total internal reflection into the exit (F =
  // 0 there: q^2 is real) gives T = 0 exactly, with no 0 / 0 or 0 * inf.
  //
  // An inner incoherent layer in which the light is evanescent (F = 0)
  // carries no power in either direction: light does not add up in power
  // where it does not propagate. The chain is cut there: nothing returns
  // from behind it (its gap in front reflects what it reflects) and nothing
  // passes (T = 0). (Through a coherent evanescent gap, light tunnels as the
  // amplitudes say.)
  //
  // Beside rho the chain carries 1 - rho accurately: where an incoherent
  // layer traps the light between two near-perfect mirrors (a grazing entry
  // facing total internal reflection), 1 - Rb rn is the difference of two
  // numbers within rounding of 1. With x = 1 - rn = (1 - P^2) + P^2 (1 -
  // rho'), the denominator is (1 - Rb) + Rb x and
  //   1 - rho = (A + x (tau_f tau_b + (1 - Rf) Rb)) / den,
  //   A = (1 - Rf)(1 - Rb) - tau_f tau_b
  // (A >= 0 is the gap's absorption term, 0 when lossless), each a sum of
  // terms >= 0 in a passive stack.
  //
  // With gain (a reflectance above 1 on either side of a gap, or a single
  // pass that amplifies) those terms take either sign, and either form can
  // cancel: 1 - Rb rn against (1 - Rb) + Rb x, Rf + back against 1 - (1 -
  // rho). There the chain carries a running bound of each form's rounding
  // error (its own operations and what it inherits from rho and 1 - rho)
  // and takes, gap by gap, the denominator and the pair (rho, 1 - rho) of
  // the smaller bound. Passive lanes keep the forms above, bit for bit.
  const V eps = hn::Set(d, 0x1p-52);
  V rho[2] = {hn::Zero(d), hn::Zero(d)};
  V om_rho[2] = {one, one};
  V e_rho[2] = {hn::Zero(d), hn::Zero(d)};  // a bound of the rounding of rho and of 1 - rho
  V tau[2] = {one, one};
  for (std::size_t g = G; g-- > 0;) {
    const Powers fw = solve_range(lanes, inc[g], inc[g + 1], false, rec);
    V ex_f[2] = {hn::Zero(d), hn::Zero(d)};
    V ex_b[2] = {hn::Zero(d), hn::Zero(d)};
    const bool shares = cr != nullptr && cr->film_f != nullptr;
    if (shares) {
      for (std::size_t pol = 0; pol < 2; ++pol) {
        ex_f[pol] = range_absorption(lanes, *rec, inc[g], inc[g + 1], false, fw, pol, cr->film_f);
      }
    }
    const Powers bw = solve_range(lanes, inc[g], inc[g + 1], true, rec);
    // The gap's second column, solved only where a lane has gain.
    Powers second;
    C det[2];
    bool second_done = false;
    if (shares) {
      for (std::size_t pol = 0; pol < 2; ++pol) {
        ex_b[pol] = range_absorption(lanes, *rec, inc[g], inc[g + 1], true, bw, pol, cr->film_b);
      }
    }
    const bool inner = g + 1 < G;
    V P = one;
    V om_P2 = hn::Zero(d);  // 1 - P^2
    M carries[2] = {hn::Not(hn::MaskFalse(d)), hn::Not(hn::MaskFalse(d))};
    if (inner) {
      const std::size_t k = inc[g + 1];
      const C qk = lanes.q(k);
      const V x = hn::Mul(hn::Mul(hn::Set(d, -2.0), lanes.at(row.kd, k)), qk.im);
      const V floor = hn::Set(d, detail::kMinPassPower);
      P = hn::Max(hn::Exp(d, x), floor);
      om_P2 = hn::IfThenElse(hn::Gt(P, floor), hn::Neg(hn::Expm1(d, hn::Add(x, x))), one);
      carries[0] = hn::Ne(qk.re, hn::Zero(d));
      carries[1] = hn::Ne(smith(qk, lanes.n2(k)).re, hn::Zero(d));
    }
    const V P2 = hn::Mul(P, P);
    for (std::size_t pol = 0; pol < 2; ++pol) {
      const V rn = inner ? hn::Mul(P2, rho[pol]) : hn::Zero(d);
      const V x = inner ? hn::MulAdd(P2, om_rho[pol], om_P2) : one;
      V den = hn::MulAdd(bw.R[pol], x, bw.omR[pol]);
      const V tt = hn::Mul(fw.tau[pol], bw.tau[pol]);
      const V A = hn::MulSub(fw.omR[pol], bw.omR[pol], tt);
      const V cross = hn::MulAdd(fw.omR[pol], bw.R[pol], tt);
      const V zero = hn::Zero(d);
      const M gain =
          hn::Or(hn::Or(hn::Lt(fw.omR[pol], zero), hn::Lt(bw.omR[pol], zero)), hn::Lt(om_P2, zero));
      const bool any_gain = !hn::AllFalse(d, gain);
      V e_rn = zero;
      V e_x = zero;
      V e_den = zero;
      if (any_gain) {
        // The bounds of rn and x, then of the two forms of the denominator.
        e_rn = hn::MulAdd(P2, e_rho[pol], hn::Mul(eps, hn::Abs(rn)));
        e_x = hn::MulAdd(P2, e_rho[pol],
                         hn::Mul(eps, hn::Add(hn::Abs(hn::Mul(P2, om_rho[pol])), hn::Abs(om_P2))));
        const V Rb = hn::Abs(bw.R[pol]);
        const V e_dx = hn::MulAdd(
            Rb, e_x, hn::Mul(eps, hn::Add(hn::Abs(hn::Mul(bw.R[pol], x)), hn::Abs(bw.omR[pol]))));
        const V den_d = hn::NegMulAdd(bw.R[pol], rn, one);
        const V e_dd = hn::MulAdd(Rb, e_rn, hn::Mul(eps, hn::MulAdd(Rb, hn::Abs(rn), one)));
        const M direct = hn::And(gain, hn::Lt(e_dd, e_dx));
        den = hn::IfThenElse(direct, den_d, den);
        e_den = hn::IfThenElse(direct, e_dd, e_dx);
      }
      V om_new = hn::Div(hn::MulAdd(x, cross, A), den);
      V back = hn::Div(hn::Mul(tt, rn), den);
      V rho_g = zero;
      V om_g = zero;
      V e_g = zero;
      if (any_gain && !second_done) {
        second = solve_range(lanes, inc[g], inc[g + 1], false, nullptr, true);
        // det M: the product of the interfaces' u, q_b / q_a (s) and eta_b / eta_a (p).
        const C qa = lanes.q(inc[g]);
        const C qb = lanes.q(inc[g + 1]);
        det[0] = smith(qb, qa);
        det[1] = smith(mul(qb, lanes.n2(inc[g])), mul(qa, lanes.n2(inc[g + 1])));
        second_done = true;
      }
      if (any_gain) {
        // rho as Rf + back and 1 - rho as the quotient, each with its bound
        // (its own rounding and the relative errors it inherits); the pair
        // follows the better one.
        const V a_den = hn::Abs(den);
        const V r_den = hn::Div(e_den, a_den);  // relative bound of den
        const V e_back = hn::MulAdd(hn::Abs(back), hn::MulAdd(hn::Set(d, 3.0), eps, r_den),
                                    hn::Div(hn::Mul(tt, e_rn), a_den));
        const V e_ra = hn::MulAdd(eps, hn::Add(hn::Abs(fw.R[pol]), hn::Abs(back)), e_back);
        const V terms =
            hn::Add(hn::Mul(hn::Abs(x), hn::Add(hn::Abs(hn::Mul(fw.omR[pol], bw.R[pol])), tt)),
                    hn::Add(hn::Abs(hn::Mul(fw.omR[pol], bw.omR[pol])), tt));
        const V e_num = hn::MulAdd(hn::Abs(cross), e_x, hn::Mul(hn::Add(eps, eps), terms));
        const V e_oa = hn::MulAdd(hn::Abs(om_new), hn::Add(eps, r_den), hn::Div(e_num, a_den));
        const M by_om = hn::Lt(e_oa, e_ra);
        rho_g = hn::IfThenElse(by_om, hn::Sub(one, om_new), hn::Add(fw.R[pol], back));
        om_g = hn::IfThenElse(by_om, om_new, hn::Sub(one, hn::Add(fw.R[pol], back)));
        e_g = hn::Add(hn::IfThenElse(by_om, e_oa, e_ra), eps);
        // The third form, rho = Rf + tt rn / den = (D + tt / den) / Rb with D =
        // Rf Rb - tt from gap_difference. Where Rb rn is far above 1 (a gain
        // layer's face behind, under the decay rule) the first form's two
        // terms nearly cancel and the second's inherit that; here the large
        // part D / Rb does not depend on what lies behind at all. Its
        // denominator is 1 - Rb rn with this Rb, so that the forward power
        // tau_f / den, too, takes the front solve's rounding of M00 back
        // (1 / (|M00|^2 - |M01|^2 rn)).
        const GapDifference gd = gap_difference(fw, second, det[pol], pol);
        const V den_d = hn::NegMulAdd(gd.Rb, rn, one);
        const V r_den_d =
            hn::Div(hn::MulAdd(gd.Rb, e_rn, hn::Mul(eps, hn::MulAdd(gd.Rb, hn::Abs(rn), one))),
                    hn::Abs(den_d));
        const V tail = hn::Div(gd.tt, den_d);
        const V rho_d = hn::Div(hn::Add(gd.D, tail), gd.Rb);
        const V e_d = hn::MulAdd(
            hn::Add(eps, eps), hn::Abs(rho_d),
            hn::Div(hn::MulAdd(hn::Set(d, 4.0 * 0x1p-52), gd.terms,
                               hn::Mul(hn::Abs(tail), hn::MulAdd(hn::Set(d, 4.0), eps, r_den_d))),
                    gd.Rb));
        // Only where Rb rn is clearly above 1: a passive chain never gets
        // there (the trap of total internal reflection sits at 1).
        const M by_d = hn::And(hn::Gt(hn::Mul(gd.Rb, hn::Abs(rn)), hn::Set(d, 2.0)),
                               hn::Lt(e_d, hn::Sub(e_g, eps)));  // false where e_d is NaN
        den = hn::IfThenElse(by_d, den_d, den);
        rho_g = hn::IfThenElse(by_d, rho_d, rho_g);
        om_g = hn::IfThenElse(by_d, hn::Sub(one, rho_d), om_g);
        e_g = hn::IfThenElse(by_d, hn::MulAdd(eps, hn::Add(one, hn::Abs(rho_d)), e_d), e_g);
      }
      // den = 0 exactly: a lossless trap whose coupling is below rounding
      // (exactly grazing incidence on a layer that totally reflects behind).
      // In a passive stack tt <= (1 - Rf) den, so the trapped light returns
      // at most (1 - Rf) rn, its value in the lossless limit; none of it
      // passes (x = 0: nothing leaves behind).
      const M trap = hn::Eq(den, hn::Zero(d));
      back = hn::IfThenElse(trap, hn::Mul(fw.omR[pol], rn), back);
      om_new = hn::IfThenElse(trap, hn::Mul(fw.omR[pol], x), om_new);
      rho[pol] = hn::Add(fw.R[pol], hn::IfThenElseZero(carries[pol], back));
      om_rho[pol] = hn::IfThenElse(carries[pol], om_new, fw.omR[pol]);
      // Passive lanes: the rounding of sums of terms >= 0 (the bound matters
      // only where gain follows).
      V e_new =
          hn::Mul(hn::Set(d, 4.0 * 0x1p-52), hn::Max(hn::Abs(rho[pol]), hn::Abs(om_rho[pol])));
      if (any_gain) {
        const M use = hn::AndNot(trap, hn::And(gain, carries[pol]));
        rho[pol] = hn::IfThenElse(use, rho_g, rho[pol]);
        om_rho[pol] = hn::IfThenElse(use, om_g, om_rho[pol]);
        e_new = hn::IfThenElse(use, e_g, e_new);
      }
      e_rho[pol] = e_new;
      const M passes = hn::AndNot(trap, carries[pol]);
      tau[pol] =
          hn::IfThenElseZero(passes, hn::Mul(hn::Mul(tau[pol], hn::Div(fw.tau[pol], den)), P));
      if (cr != nullptr) {
        // The forward power through the gap per power arriving is Tf / den,
        // Tf = tau_f F(back) / F(front) (0 where nothing passes).
        const C qf = lanes.q(inc[g]);
        const C qb = lanes.q(inc[g + 1]);
        const V Ff = pol == 0 ? qf.re : smith(qf, lanes.n2(inc[g])).re;
        const V Fb = pol == 0 ? qb.re : smith(qb, lanes.n2(inc[g + 1])).re;
        double* gp = cr->gaps + (g * 2 + pol) * kGapFields * N;
        const V fields[kGapFields] = {fw.R[pol],
                                      fw.omR[pol],
                                      fw.tau[pol],
                                      hn::Div(Fb, Ff),
                                      ex_f[pol],
                                      ex_b[pol],
                                      den,
                                      P,
                                      rho[pol],
                                      hn::IfThenElseZero(passes, one),
                                      bw.R[pol],
                                      bw.tau[pol],
                                      hn::IfThenElseZero(carries[pol], one)};
        for (std::size_t f = 0; f < kGapFields; ++f) {
          hn::StoreU(fields[f], d, gp + f * N);
        }
      }
    }
  }
  // F(exit) / F(entry) of both polarisations; an exit in which the light is
  // evanescent carries no power (F = 0 exactly: q^2 is real there).
  const C q_in = lanes.q(inc[0]);
  const C q_out = lanes.q(inc[G]);
  const V flow_s = hn::Div(q_out.re, q_in.re);
  const V flow_p = hn::Div(smith(q_out, lanes.n2(inc[G])).re, smith(q_in, lanes.n2(inc[0])).re);
  res[0] = rho[0];
  res[1] = rho[1];
  res[2] = hn::Mul(flow_s, tau[0]);
  res[3] = hn::Mul(flow_p, tau[1]);
  if (tau_out != nullptr) {
    tau_out[0] = tau[0];
    tau_out[1] = tau[1];
  }
}

// dq_k for a unit change of layer `layer`'s index at a fixed angle in the
// entry: a film's index moves only its own q (dq = n / q); the entry's moves
// Snell's invariant and with it every q: dq_0 = q_0 / n_0, dq_k = -beta^2 /
// (n_0 q_k), beta^2 = n_0^2 - q_0^2.
HWY_INLINE C index_dq(const Lanes& lanes, std::size_t layer, std::size_t k) {
  if (layer == 0) {
    const C n0 = lanes.n(0);
    const C q0 = lanes.q(0);
    if (k == 0) {
      return smith(q0, n0);
    }
    const C beta2 = sub(lanes.n2(0), mul(q0, q0));
    const C v = smith(beta2, mul(n0, lanes.q(k)));
    return {hn::Neg(v.re), hn::Neg(v.im)};
  }
  return k == layer ? smith(lanes.n(k), lanes.q(k)) : splat(0, 0);
}

// The square of the needle's index at each lane's wavelength (the textbook
// product, as the rows' n^2).
HWY_INLINE C needle_index2(const LaneSolver::Row& row, const cplx* n_needle) {
  const D d;
  std::array<double, HWY_MAX_LANES_D(D)> re{};
  std::array<double, HWY_MAX_LANES_D(D)> im{};
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    const cplx v = n_needle[static_cast<std::size_t>(row.held[l])];
    re[l] = v.real();
    im[l] = v.imag();
  }
  const C nm{hn::LoadU(d, re.data()), hn::LoadU(d, im.data())};
  return {hn::Sub(hn::Mul(nm.re, nm.re), hn::Mul(nm.im, nm.im)),
          hn::Add(hn::Mul(nm.re, nm.im), hn::Mul(nm.im, nm.re))};
}

// The inserted layer's derivative at zero thickness in film k (see
// NeedleLanes): -(i k0 / 2) [[g + h, g - h], [-(g - h), -(g + h)]] as its
// entries D00 = -(i k0 / 2)(g + h), D01 = -(i k0 / 2)(g - h).
struct NeedleOp {
  C D00, D01;
};
HWY_INLINE NeedleOp needle_op(const Lanes& lanes, std::size_t k, std::size_t pol, C nm2, V k0) {
  const C qk = lanes.q(k);
  const C nk2 = lanes.n2(k);
  const C qm2 = add(sub(nm2, nk2), mul(qk, qk));
  const C g = pol == 0 ? smith(qm2, qk) : smith(mul(qm2, nk2), mul(qk, nm2));
  const C h = pol == 0 ? qk : smith(mul(nm2, qk), nk2);
  const V hk = hn::Mul(k0, hn::Set(D(), 0.5));
  const C gph = add(g, h);
  const C gmh = sub(g, h);
  // -(i k0 / 2) x = (k0 / 2) (Im x, -Re x).
  return {{hn::Mul(hk, gph.im), hn::Neg(hn::Mul(hk, gph.re))},
          {hn::Mul(hk, gmh.im), hn::Neg(hn::Mul(hk, gmh.re))}};
}

// dM00 and dM10 (at the columns' scale) of a needle at depth z from the lit
// front of a film of thickness d_k and normal component qk: the rows at the
// film's front times diag(e^{-i k0 q z}, e^{i k0 q z}), the operator, and the
// column at z (the forward wave from the film's front column w, the backward
// wave from its back column wb).
HWY_INLINE void needle_sums(const NeedleOp& op, const Col rows[2], const Col& w, const Col& wb,
                            C qk, V k0, double z, double d_k, C sums[2]) {
  const D d;
  const V zv = hn::Set(d, z);
  const C eF = expi(qk, hn::Mul(k0, zv));
  const C inv_eF = expi(qk, hn::Neg(hn::Mul(k0, zv)));
  const C eB = expi(qk, hn::Mul(k0, hn::Set(d, d_k - z)));
  const C F = mul(w.a, eF);
  const C B = mul(wb.b, eB);
  const C x = add(mul(op.D00, F), mul(op.D01, B));
  const C y = add(mul(op.D01, F), mul(op.D00, B));  // the second entry is -y
  for (std::size_t rr = 0; rr < 2; ++rr) {
    sums[rr] = sub(mul(mul(rows[rr].a, inv_eF), x), mul(mul(rows[rr].b, eF), y));
  }
}

// The one way a kernel writes its per-point results: lane l < here of v to
// dst[(at + l) * stride + offset] (the block's points at .. at + here - 1;
// stride and offset address one value among each point's several).
HWY_INLINE void store_lanes(double* dst, std::size_t at, std::size_t here, std::size_t stride,
                            std::size_t offset, V v) {
  HWY_ALIGN double buf[HWY_MAX_LANES_D(D)];
  hn::Store(v, D(), buf);
  for (std::size_t l = 0; l < here; ++l) {
    dst[(at + l) * stride + offset] = buf[l];
  }
}

// The same for complex values.
HWY_INLINE void store_lanes(cplx* dst, std::size_t at, std::size_t here, std::size_t stride,
                            std::size_t offset, C v) {
  HWY_ALIGN double re[HWY_MAX_LANES_D(D)];
  HWY_ALIGN double im[HWY_MAX_LANES_D(D)];
  hn::Store(v.re, D(), re);
  hn::Store(v.im, D(), im);
  for (std::size_t l = 0; l < here; ++l) {
    dst[(at + l) * stride + offset] = cplx{re[l], im[l]};
  }
}
}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // FILMSTACK_OPTICS_LANES_COMMON_INL_H_
