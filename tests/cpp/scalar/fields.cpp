// Layer-by-layer coherent solution (amplitudes, absorption, fields) and the
// absorption in every layer of a mixed stack.
#include "fields.hpp"

#include <stdexcept>

#include "kernels.hpp"

namespace filmstack {

using detail::div;
using detail::expi;

namespace {
constexpr cplx kOne{1.0, 0.0};
constexpr cplx kZero{0.0, 0.0};
}  // namespace

void CoherentField::resize(std::size_t num_layers) {
  if (num_layers < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  N_ = num_layers;
  for (auto* v : {&n_, &n2_, &w_, &q_, &phase_}) {
    v->resize(N_);
  }
  for (const int pol : {kS, kP}) {
    rt_[pol].resize(N_);
    gamma_[pol].resize(N_);
    factor_[pol].resize(N_);
    a_[pol].resize(N_);
    b_[pol].resize(N_);
  }
  d_.resize(N_);
}

void CoherentField::solve(const cplx* n, const double* d, std::size_t num_layers, cplx theta0,
                          double wavelength, bool reverse, bool per_layer) {
  resize(num_layers);
  const SinCos sc0 = sin_cos(theta0);
  beta_ = mul(n[reverse ? N_ - 1 : 0], sc0.sin);
  const cplx beta2 = mul(beta_, beta_);
  for (std::size_t k = 0; k < N_; ++k) {
    const std::size_t src = reverse ? N_ - 1 - k : k;
    n_[k] = n[src];
    d_[k] = d[src];
    q_[k] = k == 0 ? mul(n_[0], sc0.cos) : detail::forward_q(n_[k], beta2);
  }
  have_beta_ = true;
  solve_oriented(wavelength, per_layer);
}

void CoherentField::solve_q(const cplx* n, const double* d, const cplx* q, std::size_t num_layers,
                            double wavelength, bool reverse, bool per_layer) {
  resize(num_layers);
  for (std::size_t k = 0; k < N_; ++k) {
    const std::size_t src = reverse ? N_ - 1 - k : k;
    n_[k] = n[src];
    d_[k] = d[src];
    q_[k] = q[src];
  }
  have_beta_ = false;
  solve_oriented(wavelength, per_layer);
}

void CoherentField::solve_oriented(double wavelength, bool per_layer) {
  const std::size_t N = N_;
  k0_ = detail::kTwoPi / wavelength;
  for (std::size_t k = 0; k < N; ++k) {
    n2_[k] = mul(n_[k], n_[k]);
  }
  for (std::size_t k = 0; k < N; ++k) {
    if (per_layer || k == 0 || k + 1 == N) {
      // cos t conj(n) = q conj(n) / n: the p-light power flow factor.
      w_[k] = mul(div(q_[k], n_[k]), std::conj(n_[k]));
    }
  }
  // The outer media are semi-infinite: their amplitudes live at the
  // interface, so their propagation factor is 1.
  phase_[0] = kOne;
  phase_[N - 1] = kOne;
  for (std::size_t k = 1; k + 1 < N; ++k) {
    phase_[k] = expi(q_[k], k0_ * d_[k]);
  }
  flow_in_[kS] = q_[0].real();
  flow_in_[kP] = w_[0].real();  // Re(cos t conj n) = Re(n conj(cos t))

  // Fresnel coefficients of every interface i (layer i into layer i + 1),
  // independent of one another: computed ahead of the recursion, whose
  // steps depend each on the last.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const cplx inv_s = detail::recip(q_[i] + q_[i + 1]);
    rt_[kS][i] = {mul(q_[i] - q_[i + 1], inv_s), mul(2.0 * q_[i], inv_s)};
    const cplx a = mul(n2_[i + 1], q_[i]);
    const cplx b = mul(n2_[i], q_[i + 1]);
    const cplx inv_p = detail::recip(a + b);
    rt_[kP][i] = {mul(a - b, inv_p), mul(mul(2.0 * q_[i], mul(n_[i], n_[i + 1])), inv_p)};
  }

  // From the exit backwards, both polarisations in one pass (two independent
  // chains): G is b / a at the front boundary of layer i + 1, zero in the
  // exit medium (nothing comes back from infinity).
  cplx G[2] = {kZero, kZero};
  cplx t[2] = {kOne, kOne};
  cplx gamma[2] = {kZero, kZero};
  for (std::size_t i = N - 1; i-- > 0;) {
    const cplx ph = phase_[i];
    const cplx ph2 = mul(ph, ph);
    for (const int pol : {kS, kP}) {
      const Fresnel& f = rt_[pol][i];
      // Multiple reflections between this interface and everything behind it.
      const cplx inv_den = detail::recip(kOne + mul(f.r, G[pol]));
      gamma[pol] = mul(f.r + G[pol], inv_den);
      const cplx factor = mul(f.t, inv_den);
      t[pol] = mul(t[pol], mul(factor, ph));
      G[pol] = mul(gamma[pol], ph2);
      if (per_layer) {
        gamma_[pol][i] = gamma[pol];
        factor_[pol][i] = factor;
      }
    }
  }
  for (const int pol : {kS, kP}) {
    r_[pol] = gamma[pol];
    t_[pol] = t[pol];
    if (!per_layer) {
      continue;
    }
    // From the entry forwards: u is the forward amplitude at the back
    // boundary of layer i (the interface itself for the entry medium).
    a_[pol][0] = kOne;
    b_[pol][0] = gamma_[pol][0];
    cplx u = kOne;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const cplx a = mul(factor_[pol][i], u);
      a_[pol][i + 1] = a;
      u = mul(a, phase_[i + 1]);
      b_[pol][i + 1] = i + 2 < N ? mul(gamma_[pol][i + 1], u) : kZero;
    }
  }
}

double CoherentField::flow_ratio(int pol) const {
  const std::size_t out = N_ - 1;
  const double flow_out = pol == kS ? q_[out].real() : w_[out].real();
  return flow_out / flow_in_[pol];
}

double CoherentField::T(int pol) const {
  const std::size_t out = N_ - 1;
  const double flow_out = pol == kS ? q_[out].real() : w_[out].real();
  return flow_out * std::norm(t_[pol]) / flow_in_[pol];
}

double CoherentField::flow(int pol, std::size_t k, cplx F, cplx B) const {
  // s: Re(conj(q) (F + B) conj(F - B)); p: Re(w (F - B) conj(F + B)) with
  // w = cos t conj(n). Expanded, both are
  //   Re g (|F|^2 - |B|^2) + 2 Im g Im(B conj(F)),  g = q (s) or w (p),
  // the first term the two waves' own flows, the second their interference
  // (nonzero only where Im g != 0: absorbing or evanescent layers).
  const cplx g = pol == kS ? q_[k] : w_[k];
  const double own = std::norm(F) - std::norm(B);
  const double cross = B.imag() * F.real() - B.real() * F.imag();  // Im(B conj F)
  return (g.real() * own + 2.0 * g.imag() * cross) / flow_in_[pol];
}

void CoherentField::absorbed_all(double* A_s, double* A_p) const {
  // Flow into the front boundary of every layer behind the entry medium, from
  // that layer's own amplitudes; the tangential fields are continuous, so the
  // flow out of film k is the flow into layer k + 1, and A_k is their
  // difference (the sum telescopes to 1 - R - T).
  for (const int pol : {kS, kP}) {
    double* A = pol == kS ? A_s : A_p;
    A[0] = 0.0;
    A[N_ - 1] = 0.0;
    double front = flow(pol, 1, a_[pol][1], mul(b_[pol][1], phase_[1]));
    for (std::size_t k = 1; k + 1 < N_; ++k) {
      const double next = flow(pol, k + 1, a_[pol][k + 1], mul(b_[pol][k + 1], phase_[k + 1]));
      A[k] = front - next;
      front = next;
    }
  }
}

void CoherentField::thickness_gradient(cplx* dr_s, cplx* dr_p, cplx* dt_s, cplx* dt_p) const {
  for (const int pol : {kS, kP}) {
    cplx* dr = pol == kS ? dr_s : dr_p;
    cplx* dt = pol == kS ? dt_s : dt_p;
    dr[0] = kZero;
    dt[0] = kZero;
    dr[N_ - 1] = kZero;
    dt[N_ - 1] = kZero;
    const cplx r = r_[pol];
    const cplx t = t_[pol];
    // A = I_01, the transfer matrix of interface 0: (1 / t) [[1, r], [r, 1]].
    const cplx inv_t0 = div(kOne, rt_[pol][0].t);
    cplx A00 = inv_t0;
    cplx A01 = mul(rt_[pol][0].r, inv_t0);
    cplx A10 = A01;
    cplx A11 = inv_t0;
    for (std::size_t j = 1; j + 1 < N_; ++j) {
      // d/dd_j of (e^{-i delta}, e^{i delta}) times the film's amplitudes at
      // its front: (-i k0 q a_j, i k0 q b_j e^{i delta}).
      const cplx ikq{-(k0_ * q_[j].imag()), k0_ * q_[j].real()};
      const cplx x = -mul(ikq, a_[pol][j]);
      const cplx y = mul(ikq, mul(b_[pol][j], phase_[j]));
      const cplx m0 = mul(A00, x) + mul(A01, y);  // t dM00
      const cplx m1 = mul(A10, x) + mul(A11, y);  // t dM10
      // r = M10 / M00 and t = 1 / M00, with M00 = 1 / t.
      dr[j] = m1 - mul(r, m0);
      dt[j] = -mul(t, m0);
      // A := A P_j I_{j,j+1}, P_j = diag(1 / e^{i delta}, e^{i delta}).
      const cplx inv_ph = div(kOne, phase_[j]);
      const cplx p00 = mul(A00, inv_ph);
      const cplx p10 = mul(A10, inv_ph);
      const cplx p01 = mul(A01, phase_[j]);
      const cplx p11 = mul(A11, phase_[j]);
      const cplx inv_tj = div(kOne, rt_[pol][j].t);
      const cplx rj = rt_[pol][j].r;
      A00 = mul(p00 + mul(rj, p01), inv_tj);
      A01 = mul(p01 + mul(rj, p00), inv_tj);
      A10 = mul(p10 + mul(rj, p11), inv_tj);
      A11 = mul(p11 + mul(rj, p10), inv_tj);
    }
  }
}

CoherentField::Change CoherentField::powers(const cplx dr[2], const cplx dt[2],
                                            const double dflow[2]) const {
  // R = |r|^2, T = ratio |t|^2 with ratio = flow_ratio(): dR = 2 Re(conj(r) dr),
  // dT = ratio 2 Re(conj(t) dt) + |t|^2 d(ratio).
  Change c{};
  for (const int pol : {kS, kP}) {
    c.dr[pol] = dr[pol];
    c.dt[pol] = dt[pol];
    c.dR[pol] = 2.0 * mul(std::conj(r_[pol]), dr[pol]).real();
    c.dT[pol] = flow_ratio(pol) * 2.0 * mul(std::conj(t_[pol]), dt[pol]).real() +
                std::norm(t_[pol]) * dflow[pol];
  }
  return c;
}

CoherentField::Change CoherentField::directional(const cplx* dn, const cplx* dq) const {
  const std::size_t N = N_;
  cplx dr[2];
  cplx dt[2];
  for (const int pol : {kS, kP}) {
    detail::Mat2 A;   // product of the transfer matrices in front of the current place
    cplx m0 = kZero;  // t dM00
    cplx m1 = kZero;  // t dM10
    const auto add = [&](cplx x, cplx y) {
      m0 += mul(A.m00, x) + mul(A.m01, y);
      m1 += mul(A.m10, x) + mul(A.m11, y);
    };
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (i > 0) {
        // Film i: dP_i times its amplitudes at the back (a e^{i delta}, b):
        // (-i k0 d dq a, i k0 d dq b e^{i delta}).
        const cplx c = mul(cplx{0.0, k0_ * d_[i]}, dq[i]);
        add(-mul(c, a_[pol][i]), mul(c, mul(b_[pol][i], phase_[i])));
        A.propagate(div(kOne, phase_[i]), phase_[i]);
      }
      // Interface i (layer i into layer i + 1), times the amplitudes at the
      // front of layer i + 1.
      const std::size_t j = i + 1;
      const cplx u = div(q_[j], q_[i]);
      const cplx du = div(dq[j] - mul(u, dq[i]), q_[i]);
      cplx dX;
      cplx dY;
      if (pol == kS) {
        dX = 0.5 * du;
        dY = -0.5 * du;
      } else {
        const cplx v = div(n_[j], n_[i]);
        const cplx dv = div(dn[j] - mul(v, dn[i]), n_[i]);
        const cplx w = div(u, v);
        const cplx dw = div(du - mul(w, dv), v);
        dX = 0.5 * (dv + dw);
        dY = 0.5 * (dv - dw);
      }
      const cplx v0 = a_[pol][j];
      const cplx v1 = mul(b_[pol][j], phase_[j]);
      add(mul(dX, v0) + mul(dY, v1), mul(dY, v0) + mul(dX, v1));
      A.cross(rt_[pol][i].r, div(kOne, rt_[pol][i].t));
    }
    // r = M10 / M00 and t = 1 / M00.
    dr[pol] = m1 - mul(r_[pol], m0);
    dt[pol] = -mul(t_[pol], m0);
  }
  // The outer media's power-flow factors g (q for s, w = q conj(n) / n for p):
  // d(ratio) = (d Re g_out - ratio d Re g_in) / Re g_in.
  const std::size_t out = N - 1;
  const auto dw = [&](std::size_t k) {
    const cplx inv_n = div(kOne, n_[k]);
    const cplx cn = std::conj(n_[k]);
    return mul(mul(dq[k], cn), inv_n) +
           mul(mul(q_[k], mul(std::conj(dn[k]), n_[k]) - mul(cn, dn[k])), mul(inv_n, inv_n));
  };
  double dflow[2];
  dflow[kS] = (dq[out].real() - flow_ratio(kS) * dq[0].real()) / flow_in_[kS];
  dflow[kP] = (dw(out).real() - flow_ratio(kP) * dw(0).real()) / flow_in_[kP];
  return powers(dr, dt, dflow);
}

CoherentField::Change CoherentField::index_change(std::size_t j, cplx dn_j) {
  if (!have_beta_) {
    throw std::logic_error("index derivatives need the tangential wave-vector component");
  }
  dn_.resize(N_);
  dq_.resize(N_);
  detail::index_change(n_.data(), q_.data(), beta_, N_, j, dn_j, dn_.data(), dq_.data());
  return directional(dn_.data(), dq_.data());
}

void CoherentField::prefixes() {
  for (const int pol : {kS, kP}) {
    pre_[pol].resize(N_);
    detail::Mat2 A;
    A.cross(rt_[pol][0].r, div(kOne, rt_[pol][0].t));
    for (std::size_t k = 1; k + 1 < N_; ++k) {
      pre_[pol][k] = {A.m00, A.m01, A.m10, A.m11};
      A.propagate(div(kOne, phase_[k]), phase_[k]);
      A.cross(rt_[pol][k].r, div(kOne, rt_[pol][k].t));
    }
  }
}

CoherentField::Change CoherentField::needle(std::size_t k, double z, cplx n_m) const {
  const cplx qk = q_[k];
  const cplx nk2 = n2_[k];
  const cplx nm2 = mul(n_m, n_m);
  const cplx qm2 = nm2 - nk2 + mul(qk, qk);  // Snell: q_m^2 - q_k^2 = n_m^2 - n_k^2
  const cplx half_ik0{0.0, 0.5 * k0_};
  // Forward wave at depth z and backward wave (from the back boundary), and
  // the inverse forward propagation of the prefix to depth z.
  const cplx eF = expi(qk, k0_ * z);
  const cplx eB = expi(qk, k0_ * (d_[k] - z));
  const cplx inv_eF = expi(qk, -(k0_ * z));
  cplx dr[2];
  cplx dt[2];
  for (const int pol : {kS, kP}) {
    cplx g;  // q_m^2 / q_k (s) or q_m^2 n_k^2 / (q_k n_m^2) (p)
    cplx h;  // q_k (s) or n_m^2 q_k / n_k^2 (p)
    if (pol == kS) {
      g = div(qm2, qk);
      h = qk;
    } else {
      g = div(mul(qm2, nk2), mul(qk, nm2));
      h = div(mul(nm2, qk), nk2);
    }
    const cplx D00 = -mul(half_ik0, g + h);
    const cplx D01 = -mul(half_ik0, g - h);
    const cplx F = mul(a_[pol][k], eF);
    const cplx B = mul(b_[pol][k], eB);
    const cplx x = mul(D00, F) + mul(D01, B);
    const cplx y = -(mul(D01, F) + mul(D00, B));
    const Row2& P = pre_[pol][k];
    const cplx m0 = mul(mul(P.m00, inv_eF), x) + mul(mul(P.m01, eF), y);
    const cplx m1 = mul(mul(P.m10, inv_eF), x) + mul(mul(P.m11, eF), y);
    dr[pol] = m1 - mul(r_[pol], m0);
    dt[pol] = -mul(t_[pol], m0);
  }
  const double none[2] = {0.0, 0.0};
  return powers(dr, dt, none);
}

CoherentField::Local CoherentField::field(std::size_t k, double z) const {
  if (!have_beta_) {
    throw std::logic_error("field profile needs the tangential wave-vector component");
  }
  // Forward wave from the front boundary, backward wave from the back one
  // (the interface itself in the entry medium, where z <= 0).
  const bool exit = k + 1 == N_;
  const cplx eF = expi(q_[k], k0_ * z);
  cplx eB = kZero;  // no backward wave in the exit medium
  if (k == 0) {
    eB = expi(q_[0], -(k0_ * z));
  } else if (!exit) {
    eB = expi(q_[k], k0_ * (d_[k] - z));
  }
  const double gain = k0_ * n2_[k].imag();  // k0 Im(n^2): absorption per unit length and |E|^2
  const double inv_n2 = 1.0 / std::norm(n_[k]);
  const double cos2 = std::norm(q_[k]) * inv_n2;  // |cos t|^2 = |q|^2 / |n|^2
  const double sin2 = std::norm(beta_) * inv_n2;  // |sin t|^2 = |beta|^2 / |n|^2
  Local out{};
  double E2[2];
  for (const int pol : {kS, kP}) {
    const cplx F = mul(a_[pol][k], eF);
    const cplx B = mul(b_[pol][k], eB);
    if (pol == kS) {
      E2[pol] = std::norm(F + B);
    } else {
      // E_x = cos t (F - B), E_z = -sin t (F + B).
      E2[pol] = cos2 * std::norm(F - B) + sin2 * std::norm(F + B);
    }
  }
  out.E2_s = E2[kS];
  out.E2_p = E2[kP];
  out.absorbed_s = gain * E2[kS] / flow_in_[kS];
  out.absorbed_p = gain * E2[kP] / flow_in_[kP];
  return out;
}

}  // namespace filmstack
