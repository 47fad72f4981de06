// Vector kernels of LaneSolver: absorption per layer and field profiles
// (one instruction-set target per pass; see lanes.hpp).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "optics/lanes_inside.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
// clang-format on

#include "lanes_common-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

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
HWY_INLINE void mixed_absorption(const Lanes& lanes, const Record& rec, double* scratch,
                                 const LaneSolver::InsideOut& out, std::size_t at,
                                 std::size_t here) {
  const D d;
  const LaneSolver::Row& row = lanes.row;
  const std::size_t N = lanes.N;
  const std::size_t L = row.L;
  const std::vector<std::size_t>& inc = row.incoherent;
  const std::size_t G = inc.size() - 1;
  const ChainRecord cr{ScratchLayout::at(scratch, ScratchLayout::kGaps, L, N),
                       ScratchLayout::at(scratch, ScratchLayout::kLitFront, L, N),
                       ScratchLayout::at(scratch, ScratchLayout::kLitBack, L, N), rec};
  V res[4];
  mixed_chain(lanes, res, &cr);
  const V zero = hn::Zero(d);
  // a b, or 0 where a is 0 (no light arrives: b may be anything).
  const auto times = [&](V a, V b) { return hn::IfThenZeroElse(hn::Eq(a, zero), hn::Mul(a, b)); };
  for (std::size_t pol = 0; pol < 2; ++pol) {
    if (out.R[pol] != nullptr) {
      store_lanes(out.R[pol], at, here, 1, 0, res[pol]);
      store_lanes(out.T[pol], at, here, 1, 0, res[2 + pol]);
    }
    if (out.A[pol] == nullptr) {
      continue;
    }
    // Accumulated per layer here, stored at the end.
    // The layers' absorption, accumulated in the scratch behind the films'
    // shares (N lanes per layer).
    double* A = ScratchLayout::at(scratch, ScratchLayout::kAbsorbed, L, N);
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
      store_lanes(out.A[pol], at, here, L, k, get(k));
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
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  const Record rec = record_of(scratch, L, N);
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    if (row.mixed) {
      mixed_absorption(lanes, rec, scratch, out, at, here);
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
        store_lanes(out.R[pol], at, here, 1, 0, p.R[pol]);
        store_lanes(out.T[pol], at, here, 1, 0, p.T[pol]);
      }
      if (out.A[pol] == nullptr) {
        continue;
      }
      // Admittance of layer k for the flows.
      const auto admittance = [&](std::size_t k) {
        return pol == 0 ? lanes.q(k) : smith(lanes.q(k), lanes.n2(k));
      };
      const V inv_flow_in = hn::Div(hn::Set(d, 1.0), admittance(0).re);
      store_lanes(out.A[pol], at, here, L, 0, hn::Zero(d));
      store_lanes(out.A[pol], at, here, L, L - 1, hn::Zero(d));
      V next = p.T[pol];  // the flow into the exit medium
      for (std::size_t j = L - 1; j-- > 1;) {
        if (row.zero[j]) {
          store_lanes(out.A[pol], at, here, L, j, hn::Zero(d));  // nothing to absorb in
          continue;
        }
        const Col fb = amplitudes(rec.w, j, pol);
        const C sum = add(fb.a, fb.b);
        const C prod = mul(mul(admittance(j), sub(fb.a, fb.b)), C{sum.re, hn::Neg(sum.im)});
        const V flow = hn::Mul(prod.re, inv_flow_in);
        store_lanes(out.A[pol], at, here, L, j, hn::Sub(flow, next));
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
        store_lanes(out.E2[pol], at, here, out.Z, m, E2);
        store_lanes(out.absorbed[pol], at, here, out.Z, m,
                    hn::Mul(hn::Mul(gain, E2), inv_flow_phys[pol]));
      }
    }
  }
}

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {
namespace lanes_impl {
HWY_EXPORT(InsideLanes);
}  // namespace lanes_impl

void LaneSolver::inside(const Grid& grid, std::size_t p0, std::size_t count, const InsideOut& out) {
  if (row_.mixed && out.Z > 0) {
    throw std::logic_error("LaneSolver::inside: field profiles of coherent stacks only");
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::InsideLanes)(row_, scratch_.data(), grid, p0, count, out);
}

}  // namespace filmstack
#endif  // HWY_ONCE
