// Vector kernels of LaneSolver: derivatives of mixed stacks through the
// incoherent chain (one instruction-set target per pass; see lanes.hpp).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "optics/lanes_mixed.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
// clang-format on

#include "lanes_common-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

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
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  const Record rec = record_of(scratch, L, N);
  const ChainRecord cr{ScratchLayout::at(scratch, ScratchLayout::kGaps, L, N), nullptr, nullptr,
                       rec};
  double* sens = ScratchLayout::at(scratch, ScratchLayout::kSensitivities, L, N);
  double* acc = ScratchLayout::at(scratch, ScratchLayout::kSums, L,
                                  N);  // per parameter and pol: dR, d ln T (and by kappa)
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
              rw = through_film(rw, E, F);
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
    const std::size_t stride = what == MixedWhat::kThickness ? L
                               : what == MixedWhat::kNeedle  ? Z
                                                             : 1;
    for (std::size_t pol = 0; pol < 2; ++pol) {
      store_lanes(R[pol], at, here, 1, 0, res[pol]);
      store_lanes(T[pol], at, here, 1, 0, res[2 + pol]);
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
        store_lanes(dR[x * 2 + pol], at, here, stride, slot, dRv);
        store_lanes(dT[x * 2 + pol], at, here, stride, slot, dTv);
      }
    }
  }
}

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {
namespace lanes_impl {
HWY_EXPORT(MixedLanes);
}  // namespace lanes_impl

void LaneSolver::mixed(const Grid& grid, std::size_t p0, std::size_t count, int what,
                       std::size_t layer, const NeedleIn* in, double* const* R, double* const* T,
                       double* const* dR, double* const* dT) {
  // The chain's record, its sensitivities and the sums per parameter (see
  // ScratchLayout).
  const std::size_t Z = in != nullptr ? in->Z : 0;
  const std::size_t need =
      ScratchLayout::size(ScratchLayout::kMixedDerivatives, row_.L, lanes(), 4 * Z + 8);
  if (scratch_.size() < need) {
    scratch_.resize(need);
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::MixedLanes)
  (row_, scratch_.data(), grid, p0, count, what, layer, in, R, T, dR, dT);
}

}  // namespace filmstack
#endif  // HWY_ONCE
