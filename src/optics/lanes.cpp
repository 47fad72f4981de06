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

// The record of a kernel's scratch (after the layers' q): interfaces, films'
// fronts, factors and films' backs.
HWY_INLINE Record record_of(double* scratch, std::size_t L, std::size_t N) {
  Record rec{scratch + 2 * L * N, scratch + 6 * L * N, scratch + 16 * L * N, N};
  rec.wb = scratch + 20 * L * N;
  return rec;
}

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
    C q = k == 0 ? q0 : forward(sqrt_c(add(mul(sub(nk, n0), add(nk, n0)), q0_sq)));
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
  if (row.N != N) {
    for (auto* v : {&row.n_re, &row.n_im, &row.n2_re, &row.n2_im, &row.kd, &row.kp, &row.kp_lo,
                    &row.rb_re, &row.rb_im, &row.rf_re, &row.rf_im}) {
      v->assign(L * N, 0.0);
    }
    row.k0.assign(N, 0.0);
    row.held.assign(N, -1);
    row.N = N;
  }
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
  C prev_n2 = splat(1, 0);
  for (std::size_t k = 0; k < L; ++k) {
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
    const std::size_t o = k * N;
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
    // 2 d / lambda (the phase over pi per unit Re q) and the remainder of
    // its rounding, 2 d - kp lambda, which a fused multiply-subtract gives
    // exactly; 2 pi d / lambda for the attenuation.
    const V two_d = hn::Set(d, row.d2[k]);
    const V kp = hn::Mul(two_d, inv_lambda);
    hn::StoreU(kp, d, row.kp.data() + o);
    hn::StoreU(hn::Mul(hn::NegMulAdd(kp, lambda, two_d), inv_lambda), d, row.kp_lo.data() + o);
    hn::StoreU(hn::Mul(hn::Set(d, row.d2pi[k]), inv_lambda), d, row.kd.data() + o);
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
  V rho[2] = {hn::Zero(d), hn::Zero(d)};
  V om_rho[2] = {one, one};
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
      const V den = hn::MulAdd(bw.R[pol], x, bw.omR[pol]);
      const V tt = hn::Mul(fw.tau[pol], bw.tau[pol]);
      const V A = hn::MulSub(fw.omR[pol], bw.omR[pol], tt);
      V om_new = hn::Div(hn::MulAdd(x, hn::MulAdd(fw.omR[pol], bw.R[pol], tt), A), den);
      V back = hn::Div(hn::Mul(tt, rn), den);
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

void SolveLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid, std::size_t p0,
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
    load_points(row, grid, p0 + at, here, s0, c0);
    // Snell's invariant beta = n_0 sin t_0; q_0 = n_0 cos t_0; q^2 = n^2 -
    // beta^2 (see normal_components).
    normal_components(lanes, c0, q_re, q_im);
    V res[4];
    if (!row.mixed) {
      const Powers p = solve_range(lanes, 0, L - 1, false);
      res[0] = p.R[0];
      res[1] = p.R[1];
      res[2] = p.T[0];
      res[3] = p.T[1];
    } else {
      mixed_chain(lanes, res, nullptr);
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
void GradientLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid,
                   std::size_t p0, std::size_t count, const LaneSolver::GradientOut& out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec{scratch + 2 * L * N, scratch + 6 * L * N, scratch + 16 * L * N, N};
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  std::array<double, HWY_MAX_LANES_D(D)> buf2{};

  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const V k0 = hn::LoadU(d, row.k0.data());
    const C c_p = smith(lanes.n(0), lanes.n(L - 1));  // n_in / n_out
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
      // Rows of the prefix product, starting with interface 0 (the rows of
      // the identity through it).
      const auto u_at = [&](std::size_t i) {
        const std::size_t ui = (i * 2 + pol) * 2;
        return C{rec.get(rec.xy, ui), rec.get(rec.xy, ui + 1)};
      };
      // As in solve_range, the interfaces around a film of zero thickness
      // are applied as one (pend: those not yet applied to the rows).
      Col row0{splat(1, 0), splat(0, 0)};
      Col row1{splat(0, 0), splat(1, 0)};
      C pend = u_at(0);
      for (std::size_t j = 1; j + 1 < L; ++j) {
        Col A0 = row0;
        Col A1 = row1;
        interface(A0, pend);
        interface(A1, pend);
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
        const C da = mul(ikq, sub(mul(A0.b, w1), mul(A0.a, w0)));
        const C db = mul(ikq, sub(mul(A1.b, w1), mul(A1.a, w0)));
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
        // A row times [[X, Y], [Y, X]] is the same symmetric map as the
        // column's.
        if (row.zero[j]) {
          pend = mul(pend, u_at(j));
          continue;
        }
        row0 = {mul(A0.a, E), mul(A0.b, F)};
        row1 = {mul(A1.a, E), mul(A1.b, F)};
        pend = u_at(j);
      }
    }
  }
}

// R, T and the absorption per layer of a mixed stack (LaneSolver::inside):
// the chain of mixed_chain, then from the entry forwards the forward power
// F and backward power B in every incoherent layer. The films of a gap
// absorb F_back A_front + B_front A_back (their shares when the gap is lit
// from its front or back layer alone); an inner incoherent layer of
// single-pass power P absorbs (F_front + B_back)(1 - P), and where a
// bounding layer absorbs, the interference of its incident and reflected
// waves (1 - R - T minus the films' shares) is counted in it, so that R + T
// + sum A = 1 for a lossless entry. Terms of light that never arrives (0
// power) are 0, whatever a side lit from an evanescent layer would give.
HWY_INLINE void mixed_absorption(const Lanes& lanes, const Record& rec, double* extra,
                                 const LaneSolver::InsideOut& out, std::size_t at,
                                 std::size_t here) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const std::size_t N = lanes.N;
  const std::size_t L = row.L;
  const std::vector<std::size_t>& inc = row.incoherent;
  const std::size_t G = inc.size() - 1;
  const ChainRecord cr{extra, extra + 26 * L * N, extra + 28 * L * N, rec};
  V res[4];
  mixed_chain(lanes, res, &cr);
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  const auto store = [&](double* dst, std::size_t stride, std::size_t offset, V v) {
    hn::StoreU(v, d, buf.data());
    for (std::size_t l = 0; l < here; ++l) {
      dst[(at + l) * stride + offset] = buf[l];
    }
  };
  const V zero = hn::Zero(d);
  // a b, or 0 where a is 0 (no light arrives: b may be anything).
  const auto times = [&](V a, V b) { return hn::IfThenZeroElse(hn::Eq(a, zero), hn::Mul(a, b)); };
  for (std::size_t pol = 0; pol < 2; ++pol) {
    if (out.R[pol] != nullptr) {
      store(out.R[pol], 1, 0, res[pol]);
      store(out.T[pol], 1, 0, res[2 + pol]);
    }
    if (out.A[pol] == nullptr) {
      continue;
    }
    // Accumulated per layer here, stored at the end.
    // The layers' absorption, accumulated in the scratch behind the films'
    // shares (N lanes per layer).
    double* A = cr.film_b + 2 * L * N;
    const auto get = [&](std::size_t k) { return hn::LoadU(d, A + k * N); };
    const auto put = [&](std::size_t k, V v) { hn::StoreU(v, d, A + k * N); };
    for (std::size_t k = 0; k < L; ++k) {
      put(k, zero);
    }
    V F_back = hn::Set(d, 1.0);  // forward power arriving at gap g (in layer inc[g])
    for (std::size_t g = 0; g < G; ++g) {
      const double* gp = cr.gaps + (g * 2 + pol) * kGapFields * N;
      const auto field = [&](std::size_t f) { return hn::LoadU(d, gp + f * N); };
      const bool inner = g + 1 < G;
      const V Tf = hn::Mul(field(kTaufw), field(kFlowfw));
      const V F_front =
          hn::IfThenElseZero(hn::Ne(field(kLive), zero), hn::Div(times(F_back, Tf), field(kDen)));
      V rho_next = zero;
      V P = hn::Set(d, 1.0);
      if (inner) {
        const double* gn = cr.gaps + ((g + 1) * 2 + pol) * kGapFields * N;
        rho_next = hn::LoadU(d, gn + kRho * N);
        P = field(kP);
      }
      const V B_front = times(F_front, hn::Mul(hn::Mul(P, P), rho_next));
      for (std::size_t k = inc[g] + 1; k < inc[g + 1]; ++k) {
        const V af = hn::LoadU(d, cr.film_f + (k * 2 + pol) * N);
        const V ab = hn::LoadU(d, cr.film_b + (k * 2 + pol) * N);
        put(k, hn::Add(times(F_back, af), times(B_front, ab)));
      }
      if (g > 0) {
        put(inc[g], hn::Add(get(inc[g]), times(F_back, field(kExfw))));
      }
      if (inner) {
        const V F_next = hn::Mul(P, F_front);
        const V B_back = times(F_next, rho_next);
        const V through = hn::Mul(hn::Add(F_front, B_back), hn::Sub(hn::Set(d, 1.0), P));
        put(inc[g + 1], hn::Add(get(inc[g + 1]), hn::Add(times(B_front, field(kExbw)), through)));
        F_back = F_next;
      }
    }
    for (std::size_t k = 0; k < L; ++k) {
      store(out.A[pol], L, k, get(k));
    }
  }
}

// Absorption per layer and the field at given depths of a coherent stack,
// from the columns of the transfer matrix at the front and the back of every
// film (LaneSolver::inside). Amplitudes relative to the incident wave: the
// column at the front of film j, (a_j, b_j) 2^{K_j}, over the entry's M00 =
// a 2^K; for p light the admittance matrices' amplitudes take the factor
// n_0 / n_j back. Power flow across a plane of layer j, relative to the
// incident wave's:
//   Re(Y_j (F - B) conj(F + B)) / Re(Y_0),  Y = q (s light), q / n^2 (p light),
// with the admittance matrices' amplitudes (Re(n conj(cos t)) |n_0 / n|^2 =
// |n_0|^2 Re(q / n^2)); the power absorbed in film j is the flow at its front
// minus the flow at the front of layer j + 1 (the tangential fields are
// continuous), so R + T + sum A = 1 telescopes.
void InsideLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid,
                 std::size_t p0, std::size_t count, const LaneSolver::InsideOut& out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec = record_of(scratch, L, N);
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  const auto store = [&](double* dst, std::size_t at, std::size_t here, std::size_t stride,
                         std::size_t offset, V v) {
    hn::StoreU(v, d, buf.data());
    for (std::size_t l = 0; l < here; ++l) {
      dst[(at + l) * stride + offset] = buf[l];
    }
  };
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    if (row.mixed) {
      mixed_absorption(lanes, rec, scratch + 30 * L * N, out, at, here);
      continue;
    }
    const Powers p = solve_range(lanes, 0, L - 1, false, &rec);
    const V k0 = hn::LoadU(d, row.k0.data());
    const C n0 = lanes.n(0);
    const C q0 = lanes.q(0);
    const C beta = scale(n0, s0);
    C inv_a[2];
    for (std::size_t pol = 0; pol < 2; ++pol) {
      inv_a[pol] = smith(splat(1, 0), p.col[pol].a);
    }
    // The column of film j (front: w, back: wb) relative to the incident wave.
    const auto amplitudes = [&](const double* base, std::size_t j, std::size_t pol) {
      const Col c = rec.column(base, j, pol, p.K[pol]);
      return Col{mul(c.a, inv_a[pol]), mul(c.b, inv_a[pol])};
    };
    for (std::size_t pol = 0; pol < 2; ++pol) {
      if (out.R[pol] != nullptr) {
        store(out.R[pol], at, here, 1, 0, p.R[pol]);
        store(out.T[pol], at, here, 1, 0, p.T[pol]);
      }
      if (out.A[pol] == nullptr) {
        continue;
      }
      // Admittance of layer k for the flows.
      const auto admittance = [&](std::size_t k) {
        return pol == 0 ? lanes.q(k) : smith(lanes.q(k), lanes.n2(k));
      };
      const V inv_flow_in = hn::Div(hn::Set(d, 1.0), admittance(0).re);
      store(out.A[pol], at, here, L, 0, hn::Zero(d));
      store(out.A[pol], at, here, L, L - 1, hn::Zero(d));
      V next = p.T[pol];  // the flow into the exit medium
      for (std::size_t j = L - 1; j-- > 1;) {
        if (row.zero[j]) {
          store(out.A[pol], at, here, L, j, hn::Zero(d));  // nothing to absorb in
          continue;
        }
        const Col fb = amplitudes(rec.w, j, pol);
        const C sum = add(fb.a, fb.b);
        const C prod = mul(mul(admittance(j), sub(fb.a, fb.b)), C{sum.re, hn::Neg(sum.im)});
        const V flow = hn::Mul(prod.re, inv_flow_in);
        store(out.A[pol], at, here, L, j, hn::Sub(flow, next));
        next = flow;
      }
    }
    if (out.Z == 0) {
      continue;
    }
    // Local fields: |E|^2 = |F + B|^2 (s), |cos t|^2 |F - B|^2 + |sin t|^2
    // |F + B|^2 (p: E_x and E_z, with cos t = q / n, sin t = beta / n), and
    // the absorption per unit length k0 Im(n^2) |E|^2 over the incident flow
    // (Re q_0; Re(n_0 conj(cos t_0)) for p light). The phase factors of a
    // depth serve both polarisations.
    const V inv_flow_phys[2] = {
        hn::Div(hn::Set(d, 1.0), q0.re),
        hn::Div(hn::Set(d, 1.0), smith(mul(q0, C{n0.re, hn::Neg(n0.im)}), n0).re)};
    C r[2];
    C t[2];
    for (std::size_t pol = 0; pol < 2; ++pol) {
      r[pol] = smith(p.col[pol].b, p.col[pol].a);
      t[pol] = {times_pow2_neg(inv_a[pol].re, p.K[pol]), times_pow2_neg(inv_a[pol].im, p.K[pol])};
    }
    const V beta2 = norm(beta);
    for (std::size_t m = 0; m < out.Z; ++m) {
      const std::size_t k = out.layer[m];
      const V z = hn::Set(d, out.z[m]);
      const C qk = lanes.q(k);
      const C eF = expi(qk, hn::Mul(k0, z));
      C eB = splat(0, 0);  // no backward wave in the exit medium
      if (k == 0) {
        eB = expi(qk, hn::Neg(hn::Mul(k0, z)));
      } else if (k + 1 < L) {
        eB = expi(qk, hn::Mul(k0, hn::Set(d, row.d[k] - out.z[m])));
      }
      const C nk = lanes.n(k);
      const C c = smith(n0, nk);  // p light: the admittance matrices' amplitudes times n_0 / n_k
      const V inv_n2 = hn::Div(hn::Set(d, 1.0), norm(nk));
      const V gain = hn::Mul(k0, lanes.at(row.n2_im, k));
      for (std::size_t pol = 0; pol < 2; ++pol) {
        C F;
        C B;
        if (k == 0) {
          F = eF;
          B = mul(r[pol], eB);
        } else if (k + 1 == L) {
          F = mul(t[pol], eF);
          B = splat(0, 0);
        } else {
          F = mul(amplitudes(rec.w, k, pol).a, eF);
          B = mul(amplitudes(rec.wb, k, pol).b, eB);
        }
        V E2;
        if (pol == 0) {
          E2 = norm(add(F, B));
        } else {
          F = mul(F, c);
          B = mul(B, c);
          E2 = hn::Mul(inv_n2,
                       hn::MulAdd(norm(qk), norm(sub(F, B)), hn::Mul(beta2, norm(add(F, B)))));
        }
        store(out.E2[pol], at, here, out.Z, m, E2);
        store(out.absorbed[pol], at, here, out.Z, m,
              hn::Mul(hn::Mul(gain, E2), inv_flow_phys[pol]));
      }
    }
  }
}

// The gradient of a weighted sum of R and T over the points (a
// vector-Jacobian product) for a coherent stack, by the adjoint of the
// transfer-matrix product. With z = dM00 / M00 and y = dM10 / M00 for a change
// of any variable, dR = 2 Re(conj(r) (y - r z)) and dT = -2 T Re z (+ T's
// flow factor for the exit's index), so the weighted sum changes by
// 2 Re(lambda dM (1, 0)^T) with the row lambda = (alpha, beta) / M00,
// alpha = -(w_R |r|^2 + w_T T), beta = w_R conj(r), carried from the entry
// through the matrices in one pass beside the recorded columns:
//  * film j (thickness): lambda diag(-i k0 q, i k0 q) w_j, w_j the column at
//    its front;
//  * index of layer k (q_k = n_k cos t_k at a fixed angle in the entry, so
//    dq_k / dn_k = n_k / q_k): the film's phase as above times d_k n_k /
//    q_k^2, and each interface beside it through u = Y_back / Y_front (Y = q
//    for s light, q / n^2 for p light): [[X, Y], [Y, X]] changes by (du / 2)
//    [[1, -1], [-1, 1]], which with the column c_f in front of the
//    interface (c_f.a - c_f.b = u (c.a - c.b) behind it) gives
//    (lambda0 - lambda1)(c_f.a - c_f.b) / 2 times d ln Y = n / q^2 (s),
//    n / q^2 - 2 / n (p), with the sign of the side the layer is on; the
//    exit's flow factor adds w_T tau Y dlnY / (2 Re Y_0), tau = 1 / |M00|^2.
// H = sum over both polarisations of these is holomorphic in the index, so
// d/dd_j = 2 Re H and (d/dn' + i d/dkappa) = 2 conj(H). The entry medium's
// index is held (it would move the angle in every layer). Per point and lane
// the results are added, in point order, into dd (L), dn (per row of the
// grid: row i at (i - row0) L) and value.
void VjpLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid, std::size_t p0,
              std::size_t count, const LaneSolver::VjpIn& in, const LaneSolver::VjpOut& out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec = record_of(scratch, L, N);
  // Per layer: H of thickness (re, im) and of index (re, im), N lanes each.
  double* hd = scratch + 30 * L * N;
  double* hn_ = scratch + 32 * L * N;
  const V zero = hn::Zero(d);
  const V half = hn::Set(d, 0.5);
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  std::array<double, HWY_MAX_LANES_D(D)> buf2{};
  const auto load = [&](const double* src, std::size_t at, std::size_t here) {
    for (std::size_t l = 0; l < N; ++l) {
      buf[l] = src[at + std::min(l, here - 1)];
    }
    return hn::LoadU(d, buf.data());
  };
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const V k0 = hn::LoadU(d, row.k0.data());
    const Powers p = solve_range(lanes, 0, L - 1, false, &rec);
    for (std::size_t k = 0; k < L; ++k) {
      for (double* h : {hd, hn_}) {
        hn::StoreU(zero, d, h + (2 * k) * N);
        hn::StoreU(zero, d, h + (2 * k + 1) * N);
      }
    }
    const auto add_h = [&](double* h, std::size_t k, C v) {
      hn::StoreU(hn::Add(hn::LoadU(d, h + 2 * k * N), v.re), d, h + 2 * k * N);
      hn::StoreU(hn::Add(hn::LoadU(d, h + (2 * k + 1) * N), v.im), d, h + (2 * k + 1) * N);
    };
    V value = zero;
    for (std::size_t pol = 0; pol < 2; ++pol) {
      const V wR = load(in.w_R[pol], at, here);
      const V wT = load(in.w_T[pol], at, here);
      value = hn::MulAdd(wR, p.R[pol], hn::MulAdd(wT, p.T[pol], value));
      const C a = p.col[pol].a;
      const C r = smith(p.col[pol].b, a);
      const C inv_a = smith(splat(1, 0), a);
      // The adjoint row at the entry.
      const V alpha = hn::Neg(hn::MulAdd(wR, norm(r), hn::Mul(wT, p.T[pol])));
      Col lam{scale(inv_a, alpha), mul(C{hn::Mul(wR, r.re), hn::Neg(hn::Mul(wR, r.im))}, inv_a)};
      // d ln Y / dn of layer k.
      const auto dlny = [&](std::size_t k) {
        const C qk = lanes.q(k);
        const C nk = lanes.n(k);
        const C v = smith(nk, mul(qk, qk));
        return pol == 0 ? v : sub(v, smith(splat(2, 0), nk));
      };
      for (std::size_t i = 0; i + 1 < L; ++i) {
        // Interface i (layer i -> i + 1), with the column in front of it.
        const Col cf =
            i == 0 ? Col{p.col[pol].a, p.col[pol].b} : rec.column(rec.wb, i, pol, p.K[pol]);
        const C ti = scale(mul(sub(lam.a, lam.b), sub(cf.a, cf.b)), half);
        add_h(hn_, i + 1, mul(ti, dlny(i + 1)));
        if (i > 0) {
          add_h(hn_, i, C{hn::Neg(mul(ti, dlny(i)).re), hn::Neg(mul(ti, dlny(i)).im)});
        }
        const std::size_t ui = (i * 2 + pol) * 2;
        interface(lam, C{rec.get(rec.xy, ui), rec.get(rec.xy, ui + 1)});
        const std::size_t j = i + 1;
        if (j + 1 == L) {
          break;
        }
        // Film j: thickness and the index through its phase.
        const Col w = rec.column(rec.w, j, pol, p.K[pol]);
        const C qj = lanes.q(j);
        const C ikq = scale(C{hn::Neg(qj.im), qj.re}, k0);
        const C h = mul(ikq, sub(mul(lam.b, w.b), mul(lam.a, w.a)));
        add_h(hd, j, h);
        const C nj = lanes.n(j);
        add_h(hn_, j, mul(h, scale(smith(nj, mul(qj, qj)), hn::Set(d, row.d[j]))));
        const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
        const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
        lam = {mul(lam.a, E), mul(lam.b, F)};
      }
      // The exit's flow factor of T = Re(Y_out) / Re(Y_in) tau: w_T tau dY / (2
      // Re Y_in), also where no power flows in the exit yet (total internal
      // reflection: an absorbing exit draws some).
      const C q_out = lanes.q(L - 1);
      const C Y = pol == 0 ? q_out : smith(q_out, lanes.n2(L - 1));
      const C q_in = lanes.q(0);
      const V Y_in = pol == 0 ? q_in.re : smith(q_in, lanes.n2(0)).re;
      const V flow = hn::Div(hn::Mul(hn::Mul(wT, p.tau[pol]), half), Y_in);
      add_h(hn_, L - 1, scale(mul(Y, dlny(L - 1)), flow));
    }
    // Add the lanes into the sums, in point order.
    hn::StoreU(value, d, buf.data());
    for (std::size_t l = 0; l < here; ++l) {
      *out.value += buf[l];
    }
    for (std::size_t k = 1; k < L; ++k) {
      if (k + 1 < L) {
        hn::StoreU(hn::LoadU(d, hd + 2 * k * N), d, buf.data());
        for (std::size_t l = 0; l < here; ++l) {
          out.dd[k] += 2.0 * buf[l];
        }
      }
      hn::StoreU(hn::LoadU(d, hn_ + 2 * k * N), d, buf.data());
      hn::StoreU(hn::LoadU(d, hn_ + (2 * k + 1) * N), d, buf2.data());
      for (std::size_t l = 0; l < here; ++l) {
        const auto i = static_cast<std::size_t>(row.held[l]);
        out.dn[(i - out.row0) * L + k] += cplx{2.0 * buf[l], -2.0 * buf2[l]};
      }
    }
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

// R, T and their derivatives by the real part n' and the imaginary part
// kappa of one layer's index (LaneSolver::index), for a coherent stack, at a
// fixed angle in the entry medium. The rows e0 and e1 carried from the entry
// give z = dM00 / M00 and y = dM10 / M00 as in VjpLanes: through every
// interface i, (row.a - row.b)(c_f.a - c_f.b) / 2 (d ln Y_{i+1} - d ln Y_i),
// and through every film k, i k0 d_k dq_k (row.b w.b - row.a w.a). A film's
// index moves only its own q (dq = n / q); the entry's moves Snell's
// invariant and with it every q: dq_0 = q_0 / n_0, dq_k = -beta^2 / (n_0 q_k).
// d ln Y = dq / q (s), dq / q - 2 dn / n (p). r and t are holomorphic in the
// index (d/dkappa = i d/dn); R = |r|^2 and T = Re(Y_out) / Re(Y_in) |M00|^-2
// are not: their derivatives by n' and kappa apart, the flows' by Re and
// -Im of dY.
void IndexLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid, std::size_t p0,
                std::size_t count, std::size_t layer, const LaneSolver::IndexOut& out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec = record_of(scratch, L, N);
  const V half = hn::Set(d, 0.5);
  const C czero = splat(0, 0);
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  std::array<double, HWY_MAX_LANES_D(D)> buf2{};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const V k0 = hn::LoadU(d, row.k0.data());
    const C c_p = smith(lanes.n(0), lanes.n(L - 1));  // n_in / n_out
    const Powers p = solve_range(lanes, 0, L - 1, false, &rec);
    const C n0 = lanes.n(0);
    // dq_k for a unit change of the layer's index.
    const auto dq = [&](std::size_t k) { return index_dq(lanes, layer, k); };
    const auto store_real = [&](double* dst, V v) {
      hn::StoreU(v, d, buf.data());
      for (std::size_t l = 0; l < here; ++l) {
        dst[at + l] = buf[l];
      }
    };
    const auto store_cplx = [&](cplx* dst, C v) {
      hn::StoreU(v.re, d, buf.data());
      hn::StoreU(v.im, d, buf2.data());
      for (std::size_t l = 0; l < here; ++l) {
        dst[at + l] = cplx{buf[l], buf2[l]};
      }
    };
    for (std::size_t pol = 0; pol < 2; ++pol) {
      const auto dlny = [&](std::size_t k) {
        const C v = k == 0 && layer != 0 ? czero : smith(dq(k), lanes.q(k));
        return pol == 1 && k == layer ? sub(v, smith(splat(2, 0), lanes.n(k))) : v;
      };
      Col rows[2] = {Col{splat(1, 0), czero}, Col{czero, splat(1, 0)}};
      C sums[2] = {czero, czero};
      // The layers the index reaches: every one from the entry's, else the
      // layer and its two interfaces.
      const std::size_t first = layer == 0 ? 0 : layer - 1;
      const std::size_t last = layer == 0 ? L - 1 : std::min(layer + 1, L - 1);
      for (std::size_t i = 0; i + 1 < L && i < last; ++i) {
        if (i >= first) {
          const Col cf =
              i == 0 ? Col{p.col[pol].a, p.col[pol].b} : rec.column(rec.wb, i, pol, p.K[pol]);
          const C diff = sub(cf.a, cf.b);
          const C change = sub(dlny(i + 1), dlny(i));
          for (std::size_t r = 0; r < 2; ++r) {
            const C ti = scale(mul(sub(rows[r].a, rows[r].b), diff), half);
            sums[r] = add(sums[r], mul(ti, change));
          }
        }
        const std::size_t ui = (i * 2 + pol) * 2;
        const C u{rec.get(rec.xy, ui), rec.get(rec.xy, ui + 1)};
        interface(rows[0], u);
        interface(rows[1], u);
        const std::size_t j = i + 1;
        if (j + 1 == L) {
          break;
        }
        if (layer == 0 || j == layer) {
          const Col w = rec.column(rec.w, j, pol, p.K[pol]);
          const C dqj = dq(j);
          const C ik = scale(C{hn::Neg(dqj.im), dqj.re}, hn::Mul(k0, hn::Set(d, row.d[j])));
          for (std::size_t r = 0; r < 2; ++r) {
            sums[r] = add(sums[r], mul(ik, sub(mul(rows[r].b, w.b), mul(rows[r].a, w.a))));
          }
        }
        const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
        const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
        for (Col& rw : rows) {
          rw = {mul(rw.a, E), mul(rw.b, F)};
        }
      }
      const C a = p.col[pol].a;
      const C z = smith(sums[0], a);
      const C y = smith(sums[1], a);
      const C r = smith(p.col[pol].b, a);
      const C t = transmitted(p, pol, c_p);
      const C dr = sub(y, mul(r, z));
      // t = c / M00 with c = 2^-K (s) or 2^-K n_0 / n_out (p).
      C dlnc = czero;
      if (pol == 1) {
        if (layer == 0) {
          dlnc = add(dlnc, smith(splat(1, 0), n0));
        }
        if (layer == L - 1) {
          dlnc = sub(dlnc, smith(splat(1, 0), lanes.n(L - 1)));
        }
      }
      const C dt = mul(t, sub(dlnc, z));
      const C rdr = mul(C{r.re, hn::Neg(r.im)}, dr);
      const V two = hn::Set(d, 2.0);
      // T = F_out / F_in tau: by n', -2 T Re z + tau Re(dY_out) / F_in - T Re(dY_in) / F_in;
      // by kappa, 2 T Im z - tau Im(dY_out) / F_in + T Im(dY_in) / F_in.
      const auto admittance = [&](std::size_t k) {
        return pol == 0 ? lanes.q(k) : smith(lanes.q(k), lanes.n2(k));
      };
      const C Yin = admittance(0);
      const C Yout = admittance(L - 1);
      const C dYout = layer == 0 || layer == L - 1 ? mul(Yout, dlny(L - 1)) : czero;
      const C dYin = layer == 0 ? mul(Yin, dlny(0)) : czero;
      const V T = p.T[pol];
      const V tau_in = hn::Div(p.tau[pol], Yin.re);
      const V T_in = hn::Div(T, Yin.re);
      const V dT_dn = hn::Add(hn::Mul(hn::Neg(two), hn::Mul(T, z.re)),
                              hn::Sub(hn::Mul(tau_in, dYout.re), hn::Mul(T_in, dYin.re)));
      const V dT_dk = hn::Add(hn::Mul(two, hn::Mul(T, z.im)),
                              hn::Sub(hn::Mul(T_in, dYin.im), hn::Mul(tau_in, dYout.im)));
      store_real(out.R[pol], p.R[pol]);
      store_real(out.T[pol], T);
      store_real(out.dR_dn[pol], hn::Mul(two, rdr.re));
      store_real(out.dR_dk[pol], hn::Mul(hn::Neg(two), rdr.im));
      store_real(out.dT_dn[pol], dT_dn);
      store_real(out.dT_dk[pol], dT_dk);
      store_cplx(out.dr_dn[pol], dr);
      store_cplx(out.dt_dn[pol], dt);
    }
  }
}

// R, T and the change of R and T per unit thickness of a vanishingly thin
// layer of index n_m inserted at given depths of the films (the needle
// function, LaneSolver::needle), for a coherent stack. The inserted layer's
// matrix I_km diag(e^{-i k0 q_m e}, e^{i k0 q_m e}) I_mk is, in the basis a + b,
// a - b where the interfaces are diagonal, [[c, -i s / u], [-i s u, c]] with
// u = Y_m / Y_k; its derivative at e = 0 in (a, b) is
//   -(i k0 / 2) [[g + h, g - h], [-(g - h), -(g + h)]],  g = q_m u, h = q_m / u,
// that is g = q_m^2 / q_k, h = q_k (s) and g = q_m^2 n_k^2 / (q_k n_m^2),
// h = n_m^2 q_k / n_k^2 (p), needing only q_m^2 = n_m^2 - n_k^2 + q_k^2
// (Snell's invariant, no branch). It acts between the rows of the prefix
// product at depth z (the rows at the film's front times diag(e^{-i k0 q z},
// e^{i k0 q z})) and the column there (the forward wave from the film's
// front, the backward wave from its back).
void NeedleLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid,
                 std::size_t p0, std::size_t count, const LaneSolver::NeedleIn& in,
                 const LaneSolver::NeedleOut& out) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec = record_of(scratch, L, N);
  const C czero = splat(0, 0);
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const V k0 = hn::LoadU(d, row.k0.data());
    const Powers p = solve_range(lanes, 0, L - 1, false, &rec);
    const C nm2 = needle_index2(row, in.n_needle);
    const auto store = [&](double* dst, std::size_t m, V v) {
      hn::StoreU(v, d, buf.data());
      for (std::size_t l = 0; l < here; ++l) {
        dst[(at + l) * in.Z + m] = buf[l];
      }
    };
    for (std::size_t pol = 0; pol < 2; ++pol) {
      hn::StoreU(p.R[pol], d, buf.data());
      for (std::size_t l = 0; l < here; ++l) {
        out.R[pol][at + l] = buf[l];
      }
      hn::StoreU(p.T[pol], d, buf.data());
      for (std::size_t l = 0; l < here; ++l) {
        out.T[pol][at + l] = buf[l];
      }
      const C a = p.col[pol].a;
      const C r = smith(p.col[pol].b, a);
      const V two = hn::Set(d, 2.0);
      Col rows[2] = {Col{splat(1, 0), czero}, Col{czero, splat(1, 0)}};
      for (std::size_t i = 0; i + 2 < L; ++i) {
        const std::size_t ui = (i * 2 + pol) * 2;
        const C u{rec.get(rec.xy, ui), rec.get(rec.xy, ui + 1)};
        interface(rows[0], u);
        interface(rows[1], u);
        const std::size_t j = i + 1;  // a film: rows[] are the rows at its front
        bool any = false;
        for (std::size_t m = 0; m < in.Z && !any; ++m) {
          any = in.layer[m] == j;
        }
        if (any) {
          const NeedleOp op = needle_op(lanes, j, pol, nm2, k0);
          const Col w = rec.column(rec.w, j, pol, p.K[pol]);
          const Col wb = rec.column(rec.wb, j, pol, p.K[pol]);
          for (std::size_t m = 0; m < in.Z; ++m) {
            if (in.layer[m] != j) {
              continue;
            }
            C sums[2];
            needle_sums(op, rows, w, wb, lanes.q(j), k0, in.z[m], row.d[j], sums);
            const C zz = smith(sums[0], a);
            const C yy = smith(sums[1], a);
            const C dr = sub(yy, mul(r, zz));
            store(out.dR[pol], m, hn::Mul(two, hn::MulAdd(r.re, dr.re, hn::Mul(r.im, dr.im))));
            store(out.dT[pol], m, hn::Mul(hn::Mul(hn::Neg(two), p.T[pol]), zz.re));
          }
        }
        const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
        const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
        for (Col& rw : rows) {
          rw = {mul(rw.a, E), mul(rw.b, F)};
        }
      }
    }
  }
}

// Sensitivities of a mixed stack's R and ln T to the powers of its chain,
// per gap and polarisation (N lanes at ((g * 2 + pol) * kSens + f) * N): R
// by Rf, ln tau_f, Rb, ln tau_b of the gap (kSR + 0..3), ln T by the same
// (kST + 0..3), and R and ln T by ln P of the incoherent layer behind it
// (kSP, kSP + 1; 0 for the last gap).
inline constexpr std::size_t kSens = 10;
inline constexpr std::size_t kSR = 0;
inline constexpr std::size_t kST = 4;
inline constexpr std::size_t kSP = 8;

// From the chain of mixed_chain (gaps: its record), written for the
// telescoped chain: with rn = P^2 rho' the ratio returned from behind gap g
// (rho' of the gap behind, P the single pass of the layer between) and den =
// 1 - Rb rn,
//   rho_g = Rf + tau_f tau_b rn / den,   T = F(exit) / F(entry) prod_g (tau_f / den) prod P,
// so d rho_g = dRf + Q (d ln tau_f + d ln tau_b) + Q rn / den dRb + tau_f tau_b / den^2 d rn
// with Q = tau_f tau_b rn / den, and d ln T gathers d ln tau_f - d ln den +
// d ln P. The sweep from the entry carries d R / d rho_g and d ln T / d rho_g.
// Where the chain is cut (an evanescent incoherent layer) nothing returns
// from behind: the terms through rn vanish; a lossless trap (den = 0) is
// reached by no light and moves nothing. Derivatives of ln T are used only
// where T > 0.
HWY_INLINE void chain_sensitivities(const LaneSolver::Row& row, std::size_t N, const double* gaps,
                                    double* sens) {
  const D d;
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0);
  const V two = hn::Set(d, 2.0);
  const std::size_t G = row.incoherent.size() - 1;
  for (std::size_t pol = 0; pol < 2; ++pol) {
    V sR = one;
    V sT = zero;
    for (std::size_t g = 0; g < G; ++g) {
      const double* gp = gaps + (g * 2 + pol) * kGapFields * N;
      const auto field = [&](std::size_t f) { return hn::LoadU(d, gp + f * N); };
      const bool inner = g + 1 < G;
      const V P = field(kP);
      const V P2 = hn::Mul(P, P);
      const V rn =
          inner ? hn::Mul(P2, hn::LoadU(d, gaps + ((g + 1) * 2 + pol) * kGapFields * N + kRho * N))
                : zero;
      const M c = inner ? hn::Ne(field(kCarry), zero) : hn::Not(hn::MaskFalse(d));
      const V den = field(kDen);
      const V inv = hn::IfThenZeroElse(hn::Eq(den, zero), hn::Div(one, den));
      const V tt = hn::Mul(field(kTaufw), field(kTaubw));
      const V rn_inv = hn::IfThenElseZero(c, hn::Mul(rn, inv));
      const V Q = hn::Mul(tt, rn_inv);
      const V Qr = hn::Mul(Q, rn_inv);
      const V out[kSens] = {sR,
                            hn::Mul(sR, Q),
                            hn::Mul(sR, Qr),
                            hn::Mul(sR, Q),
                            sT,
                            hn::MulAdd(sT, Q, one),
                            hn::MulAdd(sT, Qr, rn_inv),
                            hn::Mul(sT, Q),
                            zero,
                            zero};
      double* sp = sens + (g * 2 + pol) * kSens * N;
      for (std::size_t f = 0; f < kSens; ++f) {
        hn::StoreU(out[f], d, sp + f * N);
      }
      if (inner) {
        const V tti2 = hn::IfThenElseZero(c, hn::Mul(tt, hn::Mul(inv, inv)));
        const V drn_R = hn::Mul(sR, tti2);
        const V drn_T = hn::IfThenElseZero(c, hn::MulAdd(sT, tti2, hn::Mul(field(kRbw), inv)));
        hn::StoreU(hn::Mul(drn_R, hn::Mul(two, rn)), d, sp + kSP * N);
        hn::StoreU(hn::MulAdd(drn_T, hn::Mul(two, rn), one), d, sp + (kSP + 1) * N);
        sR = hn::Mul(drn_R, P2);
        sT = hn::Mul(drn_T, P2);
      }
    }
  }
}

// Derivatives of R and T of a mixed stack (LaneSolver::gradient, index and
// needle on a mixed layout): the chain and its sensitivities, then every gap
// that the change reaches solved from either side with its record, and the
// rows of its transfer matrix carried from the lit side as in GradientLanes,
// IndexLanes and NeedleLanes; each gives z = dM00 / M00 and y = dM10 / M00
// of the gap, so dR_gap = 2 Re(conj(r) (y - r z)) and d ln tau_gap = -2 Re z
// (by kappa: z and y times i). Inner incoherent layers enter through d ln P
// = -2 k0 Im(dq) d (the held floor does not move), the outer media's
// indices through the flow factor F(exit) / F(entry).
enum class MixedWhat : std::uint8_t { kThickness, kIndex, kNeedle };

void MixedLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid, std::size_t p0,
                std::size_t count, int what_code, std::size_t layer,
                const LaneSolver::NeedleIn* needle_in, double* const* R, double* const* T,
                double* const* dR, double* const* dT) {
  const D d;
  const auto what = static_cast<MixedWhat>(what_code);
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  const Record rec = record_of(scratch, L, N);
  const ChainRecord cr{scratch + 30 * L * N, nullptr, nullptr, rec};
  double* sens = scratch + 56 * L * N;
  double* acc = scratch + 76 * L * N;  // per parameter and pol: dR, d ln T (and by kappa)
  const std::vector<std::size_t>& inc = row.incoherent;
  const std::size_t G = inc.size() - 1;
  const std::size_t Z = needle_in != nullptr ? needle_in->Z : 0;
  const std::size_t params = what == MixedWhat::kThickness ? L : what == MixedWhat::kNeedle ? Z : 2;
  const V zero = hn::Zero(d);
  const V half = hn::Set(d, 0.5);
  const V two = hn::Set(d, 2.0);
  const C czero = splat(0, 0);
  // a b, or 0 where a is 0 (a sensitivity of 0 meets whatever a dead side gives).
  const auto times = [&](V a, V b) { return hn::IfThenZeroElse(hn::Eq(a, zero), hn::Mul(a, b)); };
  const auto acc_at = [&](std::size_t param, std::size_t pol, std::size_t x) {
    return acc + ((param * 2 + pol) * 2 + x) * N;
  };
  const auto add_to = [&](std::size_t param, std::size_t pol, std::size_t x, V v) {
    double* a = acc_at(param, pol, x);
    hn::StoreU(hn::Add(hn::LoadU(d, a), v), d, a);
  };
  std::array<double, HWY_MAX_LANES_D(D)> buf{};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const V k0 = hn::LoadU(d, row.k0.data());
    V res[4];
    V tau_chain[2];
    mixed_chain(lanes, res, &cr, tau_chain);
    chain_sensitivities(row, N, cr.gaps, sens);
    for (std::size_t k = 0; k < params * 4; ++k) {
      hn::StoreU(zero, d, acc + k * N);
    }
    const C nm2 = what == MixedWhat::kNeedle ? needle_index2(row, needle_in->n_needle) : czero;
    // Index: dq_k for a unit change of the layer's index and d ln Y_k (Y =
    // q for s light, q / n^2 for p light).
    const auto dq = [&](std::size_t k) { return index_dq(lanes, layer, k); };
    const auto dlny = [&](std::size_t k, std::size_t pol) {
      if (layer != 0 && k != layer) {
        return czero;
      }
      const C v = smith(dq(k), lanes.q(k));
      return pol == 1 && k == layer ? sub(v, smith(splat(2, 0), lanes.n(k))) : v;
    };
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t f = inc[g];
      const std::size_t b = inc[g + 1];
      const std::size_t m = b - f;
      if (what == MixedWhat::kIndex ? (layer != 0 && (layer < f || layer > b)) : m < 2) {
        continue;
      }
      bool any = what != MixedWhat::kNeedle;
      for (std::size_t z = 0; z < Z && !any; ++z) {
        any = needle_in->layer[z] > f && needle_in->layer[z] < b;
      }
      if (!any) {
        continue;
      }
      for (const bool reverse : {false, true}) {
        const Powers p = solve_range(lanes, f, b, reverse, &rec);
        const auto layer_at = [&](std::size_t step) { return reverse ? b - step : f + step; };
        for (std::size_t pol = 0; pol < 2; ++pol) {
          const double* sp = sens + (g * 2 + pol) * kSens * N;
          const std::size_t side = reverse ? 2 : 0;
          const V wR = hn::LoadU(d, sp + (kSR + side) * N);
          const V wRl = hn::LoadU(d, sp + (kSR + side + 1) * N);
          const V wT = hn::LoadU(d, sp + (kST + side) * N);
          const V wTl = hn::LoadU(d, sp + (kST + side + 1) * N);
          const C a = p.col[pol].a;
          const C r = smith(p.col[pol].b, a);
          const C rc{r.re, hn::Neg(r.im)};
          // The gap's dM00, dM10 (times 2^-K) into dR and d ln T of the stack
          // (param; the index's by kappa into param 1).
          const auto gather = [&](std::size_t param, const C sums[2]) {
            const C z = smith(sums[0], a);
            const C y = smith(sums[1], a);
            const C rdr = mul(rc, sub(y, mul(r, z)));
            const V dRg[2] = {hn::Mul(two, rdr.re), hn::Mul(hn::Neg(two), rdr.im)};
            const V dlg[2] = {hn::Mul(hn::Neg(two), z.re), hn::Mul(two, z.im)};
            const std::size_t xs = what == MixedWhat::kIndex ? 2 : 1;
            for (std::size_t x = 0; x < xs; ++x) {
              add_to(param + x, pol, 0, hn::Add(times(wR, dRg[x]), times(wRl, dlg[x])));
              add_to(param + x, pol, 1, hn::Add(times(wT, dRg[x]), times(wTl, dlg[x])));
            }
          };
          const auto u_at = [&](std::size_t i) {
            const std::size_t ui = (i * 2 + pol) * 2;
            return C{rec.get(rec.xy, ui), rec.get(rec.xy, ui + 1)};
          };
          const auto dlnu = [&](std::size_t i) {
            return what == MixedWhat::kIndex
                       ? sub(dlny(layer_at(i + 1), pol), dlny(layer_at(i), pol))
                       : czero;
          };
          // Rows of the prefix product from the lit side; the interfaces
          // around films of zero thickness applied as one, as in solve_range
          // (pend, with the change of its ln u), the column in front of them
          // cf (the final column at the entry, else the back of film s).
          Col rows[2] = {Col{splat(1, 0), czero}, Col{czero, splat(1, 0)}};
          C pend = u_at(0);
          C dpend = dlnu(0);
          Col cf = p.col[pol];
          C isums[2] = {czero, czero};
          const auto through = [&](const Col& w, C factor, C sums[2]) {
            for (std::size_t rr = 0; rr < 2; ++rr) {
              sums[rr] = mul(factor, sub(mul(rows[rr].b, w.b), mul(rows[rr].a, w.a)));
            }
          };
          for (std::size_t j = 1; j < m; ++j) {
            const std::size_t k = layer_at(j);
            const C qk = lanes.q(k);
            if (row.zero[k]) {
              if (what == MixedWhat::kThickness) {
                // dM / dd_k = A_k diag(-i k0 q_k, i k0 q_k) w_k, with A_k the
                // rows through the interfaces not yet applied.
                const Col keep[2] = {rows[0], rows[1]};
                interface(rows[0], pend);
                interface(rows[1], pend);
                C sums[2];
                through(rec.column(rec.w, j, pol, p.K[pol]), scale(C{hn::Neg(qk.im), qk.re}, k0),
                        sums);
                gather(k, sums);
                rows[0] = keep[0];
                rows[1] = keep[1];
              }
              pend = mul(pend, u_at(j));
              dpend = add(dpend, dlnu(j));
              continue;
            }
            if (what == MixedWhat::kIndex) {
              const C diff = sub(cf.a, cf.b);
              for (std::size_t rr = 0; rr < 2; ++rr) {
                const C ti = scale(mul(sub(rows[rr].a, rows[rr].b), diff), half);
                isums[rr] = add(isums[rr], mul(ti, dpend));
              }
            }
            interface(rows[0], pend);
            interface(rows[1], pend);
            const Col w = rec.column(rec.w, j, pol, p.K[pol]);
            if (what == MixedWhat::kThickness) {
              C sums[2];
              through(w, scale(C{hn::Neg(qk.im), qk.re}, k0), sums);
              gather(k, sums);
            } else if (what == MixedWhat::kIndex && (layer == 0 || k == layer)) {
              const C dqk = dq(k);
              C sums[2];
              through(w, scale(C{hn::Neg(dqk.im), dqk.re}, hn::Mul(k0, hn::Set(d, row.d[k]))),
                      sums);
              isums[0] = add(isums[0], sums[0]);
              isums[1] = add(isums[1], sums[1]);
            } else if (what == MixedWhat::kNeedle) {
              // As NeedleLanes, at the depth from this side's front of film k.
              const NeedleOp op = needle_op(lanes, k, pol, nm2, k0);
              const Col wb = rec.column(rec.wb, j, pol, p.K[pol]);
              for (std::size_t mz = 0; mz < Z; ++mz) {
                if (needle_in->layer[mz] != k) {
                  continue;
                }
                const double zl = reverse ? row.d[k] - needle_in->z[mz] : needle_in->z[mz];
                C sums[2];
                needle_sums(op, rows, w, wb, qk, k0, zl, row.d[k], sums);
                gather(mz, sums);
              }
            }
            const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
            const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
            for (Col& rw : rows) {
              rw = {mul(rw.a, E), mul(rw.b, F)};
            }
            pend = u_at(j);
            dpend = dlnu(j);
            cf = rec.column(rec.wb, j, pol, p.K[pol]);
          }
          if (what == MixedWhat::kIndex) {
            const C diff = sub(cf.a, cf.b);
            for (std::size_t rr = 0; rr < 2; ++rr) {
              const C ti = scale(mul(sub(rows[rr].a, rows[rr].b), diff), half);
              isums[rr] = add(isums[rr], mul(ti, dpend));
            }
            gather(0, isums);
          }
        }
      }
    }
    // Inner incoherent layers: d ln P = -2 k0 Im(dq) d (thickness: dq d ->
    // q; by kappa, Im(i dq) = Re dq), unless P is held at its floor.
    for (std::size_t g = 0; g + 1 < G; ++g) {
      const std::size_t k = inc[g + 1];
      if (what == MixedWhat::kNeedle || (what == MixedWhat::kIndex && layer != 0 && layer != k)) {
        continue;
      }
      const C qk = lanes.q(k);
      const C dqk = what == MixedWhat::kThickness ? qk : dq(k);
      const V scale_k = what == MixedWhat::kThickness ? k0 : hn::Mul(k0, hn::Set(d, row.d[k]));
      const V m2 = hn::Mul(hn::Set(d, -2.0), scale_k);
      const std::size_t param = what == MixedWhat::kThickness ? k : 0;
      const std::size_t xs = what == MixedWhat::kIndex ? 2 : 1;
      for (std::size_t pol = 0; pol < 2; ++pol) {
        const double* sp = sens + (g * 2 + pol) * kSens * N;
        const V P = hn::LoadU(d, cr.gaps + (g * 2 + pol) * kGapFields * N + kP * N);
        const M moves = hn::Gt(P, hn::Set(d, detail::kMinPassPower));
        for (std::size_t x = 0; x < xs; ++x) {
          const V dlnP = hn::IfThenElseZero(moves, hn::Mul(m2, x == 0 ? dqk.im : dqk.re));
          add_to(param + x, pol, 0, times(hn::LoadU(d, sp + kSP * N), dlnP));
          add_to(param + x, pol, 1, times(hn::LoadU(d, sp + (kSP + 1) * N), dlnP));
        }
      }
    }
    // Out: dR as gathered, dT = T d ln T (0 where T is: nothing passes) plus,
    // for the outer media's indices, tau dflow with flow = Re Y_exit / Re Y_entry.
    const auto store = [&](double* dst, std::size_t stride, std::size_t offset, V v) {
      hn::StoreU(v, d, buf.data());
      for (std::size_t l = 0; l < here; ++l) {
        dst[(at + l) * stride + offset] = buf[l];
      }
    };
    const std::size_t stride = what == MixedWhat::kThickness ? L
                               : what == MixedWhat::kNeedle  ? Z
                                                             : 1;
    for (std::size_t pol = 0; pol < 2; ++pol) {
      store(R[pol], 1, 0, res[pol]);
      store(T[pol], 1, 0, res[2 + pol]);
      const V Tp = res[2 + pol];
      V dflow[2] = {zero, zero};
      if (what == MixedWhat::kIndex && (layer == 0 || layer == L - 1)) {
        const auto admittance = [&](std::size_t k) {
          return pol == 0 ? lanes.q(k) : smith(lanes.q(k), lanes.n2(k));
        };
        const C Yin = admittance(0);
        const C Yout = admittance(L - 1);
        const C dYout = mul(Yout, dlny(L - 1, pol));
        const C dYin = layer == 0 ? mul(Yin, dlny(0, pol)) : czero;
        const V flow = hn::Div(Yout.re, Yin.re);
        const V tin = hn::Div(tau_chain[pol], Yin.re);
        dflow[0] = hn::Mul(tin, hn::NegMulAdd(flow, dYin.re, dYout.re));
        dflow[1] = hn::Mul(tin, hn::MulSub(flow, dYin.im, dYout.im));
      }
      for (std::size_t param = 0; param < params; ++param) {
        const std::size_t x = what == MixedWhat::kIndex ? param : 0;
        const V dRv = hn::LoadU(d, acc_at(param, pol, 0));
        const V dTv = hn::Add(times(Tp, hn::LoadU(d, acc_at(param, pol, 1))), dflow[x]);
        const std::size_t slot = what == MixedWhat::kIndex ? 0 : param;
        store(dR[x * 2 + pol], stride, slot, dRv);
        store(dT[x * 2 + pol], stride, slot, dTv);
      }
    }
  }
}

// Complex r and t of both polarisations (coherent stacks), from the column
// of the transfer matrix: r = M10 / M00, t = 2^-K / M00 (times n_in / n_out
// for p light, see GradientLanes).
void AmplitudeLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid,
                    std::size_t p0, std::size_t count, cplx* r_s, cplx* r_p, cplx* t_s, cplx* t_p) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t L = row.L;
  double* q_re = scratch;
  double* q_im = scratch + L * N;
  const Lanes lanes{row, q_re, q_im, N};
  std::array<double, HWY_MAX_LANES_D(D)> re{};
  std::array<double, HWY_MAX_LANES_D(D)> im{};
  cplx* const rs[2] = {r_s, r_p};
  cplx* const ts[2] = {t_s, t_p};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const Powers p = solve_range(lanes, 0, L - 1, false);
    const C c_p = smith(lanes.n(0), lanes.n(L - 1));  // n_in / n_out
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
HWY_EXPORT(InsideLanes);
HWY_EXPORT(VjpLanes);
HWY_EXPORT(IndexLanes);
HWY_EXPORT(NeedleLanes);
HWY_EXPORT(MixedLanes);
HWY_EXPORT(LaneCount);
HWY_EXPORT(TargetName);
}  // namespace lanes_impl

std::size_t detail::group(const char* c, std::size_t num_layers,
                          std::vector<std::size_t>& incoherent, std::vector<std::int32_t>& gaps) {
  incoherent.clear();
  for (std::size_t i = 0; i < num_layers; ++i) {
    if (c[i] == 'i') {
      incoherent.push_back(i);
    }
  }
  if (incoherent.empty()) {
    // K - 1 gap entries would wrap around: no layer to start the chain from.
    throw std::length_error("vector too long");
  }
  gaps.assign(incoherent.size() - 1, -1);
  std::size_t sub_stacks = 0;
  for (std::size_t j = 0; j + 1 < incoherent.size(); ++j) {
    if (incoherent[j + 1] - incoherent[j] > 1) {
      gaps[j] = static_cast<std::int32_t>(sub_stacks++);
    }
  }
  return sub_stacks;
}

void LaneSolver::layout(const double* d, const char* c, std::size_t num_layers) {
  Row& r = row_;
  r.L = num_layers;
  r.mixed = c != nullptr;
  if (r.mixed) {
    detail::group(c, num_layers, r.incoherent, gaps_);
    if (r.incoherent.size() < 2) {
      throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
    }
  } else if (num_layers < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  r.zero.assign(num_layers, 0);
  r.d.assign(num_layers, 0.0);
  r.d2.assign(num_layers, 0.0);
  r.d2pi.assign(num_layers, 0.0);
  for (std::size_t k = 0; k < num_layers; ++k) {
    r.zero[k] = static_cast<char>(d[k] == 0.0);
    r.d[k] = d[k];
    r.d2[k] = 2.0 * d[k];
    r.d2pi[k] = detail::kTwoPi * d[k];
  }
  r.N = 0;  // the per-lane rows are sized (and forgotten) at the first vector
  // q (2), the record: interfaces (4), films' fronts (10), factors (4),
  // films' backs (10); mixed stacks: the chain's gaps (26) and the films'
  // shares lit from either side (2 + 2) and the layers' absorption (1).
  scratch_.resize((r.mixed ? 61 : 30) * num_layers * lanes());
}

void LaneSolver::solve(const Grid& grid, std::size_t p0, std::size_t count, double* R_s,
                       double* R_p, double* T_s, double* T_p) {
  HWY_DYNAMIC_DISPATCH(lanes_impl::SolveLanes)(row_, scratch_.data(), grid, p0, count, R_s, R_p,
                                               T_s, T_p);
}

void LaneSolver::gradient(const Grid& grid, std::size_t p0, std::size_t count,
                          const GradientOut& out) {
  if (row_.mixed) {
    mixed(grid, p0, count, 0, 0, nullptr, out.R, out.T, out.dR, out.dT);
    return;
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::GradientLanes)(row_, scratch_.data(), grid, p0, count, out);
}

void LaneSolver::amplitudes(const Grid& grid, std::size_t p0, std::size_t count, cplx* r_s,
                            cplx* r_p, cplx* t_s, cplx* t_p) {
  if (row_.mixed) {
    throw std::logic_error("LaneSolver::amplitudes: coherent stacks only");
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::AmplitudeLanes)(row_, scratch_.data(), grid, p0, count, r_s, r_p,
                                                   t_s, t_p);
}

void LaneSolver::inside(const Grid& grid, std::size_t p0, std::size_t count, const InsideOut& out) {
  if (row_.mixed && out.Z > 0) {
    throw std::logic_error("LaneSolver::inside: field profiles of coherent stacks only");
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::InsideLanes)(row_, scratch_.data(), grid, p0, count, out);
}

void LaneSolver::vjp(const Grid& grid, std::size_t p0, std::size_t count, const VjpIn& in,
                     const VjpOut& out) {
  if (row_.mixed) {
    throw std::logic_error("LaneSolver::vjp: coherent stacks only");
  }
  // The per-layer sums of the adjoint pass behind the record.
  const std::size_t need = 34 * row_.L * lanes();
  if (scratch_.size() < need) {
    scratch_.resize(need);
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::VjpLanes)(row_, scratch_.data(), grid, p0, count, in, out);
}

void LaneSolver::index(const Grid& grid, std::size_t p0, std::size_t count, std::size_t layer,
                       const IndexOut& out) {
  if (row_.mixed) {
    double* const dR[4] = {out.dR_dn[0], out.dR_dn[1], out.dR_dk[0], out.dR_dk[1]};
    double* const dT[4] = {out.dT_dn[0], out.dT_dn[1], out.dT_dk[0], out.dT_dk[1]};
    mixed(grid, p0, count, 1, layer, nullptr, out.R, out.T, dR, dT);
    return;
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::IndexLanes)(row_, scratch_.data(), grid, p0, count, layer, out);
}

void LaneSolver::needle(const Grid& grid, std::size_t p0, std::size_t count, const NeedleIn& in,
                        const NeedleOut& out) {
  if (row_.mixed) {
    mixed(grid, p0, count, 2, 0, &in, out.R, out.T, out.dR, out.dT);
    return;
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::NeedleLanes)(row_, scratch_.data(), grid, p0, count, in, out);
}

void LaneSolver::mixed(const Grid& grid, std::size_t p0, std::size_t count, int what,
                       std::size_t layer, const NeedleIn* in, double* const* R, double* const* T,
                       double* const* dR, double* const* dT) {
  // Behind the chain's record: its sensitivities (20) and the sums per
  // parameter (4 per layer or depth).
  const std::size_t Z = in != nullptr ? in->Z : 0;
  const std::size_t need = (80 * row_.L + 4 * Z + 8) * lanes();
  if (scratch_.size() < need) {
    scratch_.resize(need);
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::MixedLanes)
  (row_, scratch_.data(), grid, p0, count, what, layer, in, R, T, dR, dT);
}

void LaneSolver::prepare(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                         double wavelength) {
  layout(d, c, num_layers);
  single_row_ = n;
  single_wavelength_ = wavelength;
}

LaneSolver::Grid LaneSolver::single_grid(const double* sin0, const double* cos0,
                                         std::size_t count) const {
  Grid g;
  g.rows = reinterpret_cast<const char*>(single_row_);
  g.row_stride = 0;
  g.wavelengths = &single_wavelength_;
  g.sin0 = sin0;
  g.cos0 = cos0;
  g.A = count;
  return g;
}

void LaneSolver::solve(const double* sin0, const double* cos0, std::size_t count, double* R_s,
                       double* R_p, double* T_s, double* T_p) {
  solve(single_grid(sin0, cos0, count), 0, count, R_s, R_p, T_s, T_p);
}

void LaneSolver::gradient(const double* sin0, const double* cos0, std::size_t count,
                          const GradientOut& out) {
  gradient(single_grid(sin0, cos0, count), 0, count, out);
}

void LaneSolver::amplitudes(const double* sin0, const double* cos0, std::size_t count, cplx* r_s,
                            cplx* r_p, cplx* t_s, cplx* t_p) {
  amplitudes(single_grid(sin0, cos0, count), 0, count, r_s, r_p, t_s, t_p);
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
