// Vector kernels of LaneSolver: derivatives of coherent stacks by thickness,
// index and needle, and the vector-Jacobian product (one instruction-set
// target per pass; see lanes.hpp).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "optics/lanes_derivatives.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
// clang-format on

#include "lanes_common-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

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
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  const Record rec{ScratchLayout::at(scratch, ScratchLayout::kInterfaces, L, N),
                   ScratchLayout::at(scratch, ScratchLayout::kFronts, L, N),
                   ScratchLayout::at(scratch, ScratchLayout::kFactors, L, N), N};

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
    for (std::size_t pol = 0; pol < 2; ++pol) {
      store_lanes(out.R[pol], at, here, 1, 0, p.R[pol]);
      store_lanes(out.T[pol], at, here, 1, 0, p.T[pol]);
      const C a = p.col[pol].a;
      const C r = smith(p.col[pol].b, a);
      const C t = transmitted(p, pol, c_p);
      // The outer media have no thickness.
      for (const std::size_t k : {std::size_t{0}, L - 1}) {
        store_lanes(out.dR[pol], at, here, L, k, hn::Zero(d));
        store_lanes(out.dT[pol], at, here, L, k, hn::Zero(d));
        store_lanes(out.dr[pol], at, here, L, k, splat(0, 0));
        store_lanes(out.dt[pol], at, here, L, k, splat(0, 0));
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
        store_lanes(out.dR[pol], at, here, L, j, dR);
        store_lanes(out.dT[pol], at, here, L, j, dT);
        store_lanes(out.dr[pol], at, here, L, j, dr);
        store_lanes(out.dt[pol], at, here, L, j, dt);
        // A_{j+1} = A_j diag(E_j, F_j) [[X_j, Y_j], [Y_j, X_j]].
        const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
        const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
        // A row times [[X, Y], [Y, X]] is the same symmetric map as the
        // column's.
        if (row.zero[j]) {
          pend = mul(pend, u_at(j));
          continue;
        }
        row0 = through_film(A0, E, F);
        row1 = through_film(A1, E, F);
        pend = u_at(j);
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
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  const Record rec = record_of(scratch, L, N);
  // Per layer: H of thickness (re, im) and of index (re, im), N lanes each.
  double* hd = ScratchLayout::at(scratch, ScratchLayout::kAdjointD, L, N);
  double* hn_ = ScratchLayout::at(scratch, ScratchLayout::kAdjointN, L, N);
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
        lam = through_film(lam, E, F);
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
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  const Record rec = record_of(scratch, L, N);
  const V half = hn::Set(d, 0.5);
  const C czero = splat(0, 0);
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
          rw = through_film(rw, E, F);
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
      store_lanes(out.R[pol], at, here, 1, 0, p.R[pol]);
      store_lanes(out.T[pol], at, here, 1, 0, T);
      store_lanes(out.dR_dn[pol], at, here, 1, 0, hn::Mul(two, rdr.re));
      store_lanes(out.dR_dk[pol], at, here, 1, 0, hn::Mul(hn::Neg(two), rdr.im));
      store_lanes(out.dT_dn[pol], at, here, 1, 0, dT_dn);
      store_lanes(out.dT_dk[pol], at, here, 1, 0, dT_dk);
      store_lanes(out.dr_dn[pol], at, here, 1, 0, dr);
      store_lanes(out.dt_dn[pol], at, here, 1, 0, dt);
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
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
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
            store_lanes(out.dR[pol], at, here, in.Z, m,
                        hn::Mul(two, hn::MulAdd(r.re, dr.re, hn::Mul(r.im, dr.im))));
            store_lanes(out.dT[pol], at, here, in.Z, m,
                        hn::Mul(hn::Mul(hn::Neg(two), p.T[pol]), zz.re));
          }
        }
        const C E{rec.get(rec.ef, j * 4), rec.get(rec.ef, j * 4 + 1)};
        const C F{rec.get(rec.ef, j * 4 + 2), rec.get(rec.ef, j * 4 + 3)};
        for (Col& rw : rows) {
          rw = through_film(rw, E, F);
        }
      }
    }
  }
}

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {
namespace lanes_impl {
HWY_EXPORT(GradientLanes);
HWY_EXPORT(VjpLanes);
HWY_EXPORT(IndexLanes);
HWY_EXPORT(NeedleLanes);
}  // namespace lanes_impl

void LaneSolver::gradient(const Grid& grid, std::size_t p0, std::size_t count,
                          const GradientOut& out) {
  if (row_.mixed) {
    mixed(grid, p0, count, 0, 0, nullptr, out.R, out.T, out.dR, out.dT);
    return;
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::GradientLanes)(row_, scratch_.data(), grid, p0, count, out);
}

void LaneSolver::vjp(const Grid& grid, std::size_t p0, std::size_t count, const VjpIn& in,
                     const VjpOut& out) {
  if (row_.mixed) {
    throw std::logic_error("LaneSolver::vjp: coherent stacks only");
  }
  // The per-layer sums of the adjoint pass behind the record.
  const std::size_t need = ScratchLayout::size(ScratchLayout::kVjp, row_.L, lanes());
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

}  // namespace filmstack
#endif  // HWY_ONCE
