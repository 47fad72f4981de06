// Derivatives of R and T of mixed stacks through the incoherent power chain.
#include <stdexcept>

#include "fields.hpp"
#include "kernels.hpp"

namespace filmstack {

using detail::carries_power;
using detail::div;

namespace {
// Gap powers, in the order of MixedGradient::Sens.
constexpr std::size_t kRf = 0;
constexpr std::size_t kTf = 1;
constexpr std::size_t kRb = 2;
constexpr std::size_t kTb = 3;
}  // namespace

void MixedGradient::solve_gap(std::size_t g, bool from_back, bool per_layer) {
  const std::size_t f = incoherent_[g];
  const std::size_t m = incoherent_[g + 1] - f + 1;
  field_.solve_q(n_ + f, d_ + f, q_.data() + f, m, wavelength_, from_back, per_layer);
}

TMMResult MixedGradient::solve(const cplx* n, const double* d, const char* c,
                               std::size_t num_layers, double theta0, double wavelength) {
  detail::group(c, num_layers, incoherent_, gap_sub_);
  const std::size_t K = incoherent_.size();
  if (K < 2) {
    throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
  }
  n_ = n;
  d_ = d;
  N_ = num_layers;
  wavelength_ = wavelength;
  // Normal components from Snell's invariant (the same q serves light going
  // either way through a layer).
  q_.resize(N_);
  const SinCos sc0 = sin_cos(cplx{theta0, 0.0});
  beta_ = mul(n[0], sc0.sin);
  const cplx beta2 = mul(beta_, beta_);
  for (std::size_t k = 0; k < N_; ++k) {
    q_[k] = k == 0 ? mul(n[0], sc0.cos) : detail::forward_q(n[k], beta2);
  }
  const std::size_t G = K - 1;
  for (const int pol : {kS, kP}) {
    gap_[pol].resize(4 * G);
    live_[pol].resize(2 * G);
    sens_[pol].resize(G);
    pass_R_[pol].assign(K, 0.0);
    pass_T_[pol].assign(K, 0.0);
  }
  for (std::size_t g = 0; g < G; ++g) {
    for (const bool from_back : {false, true}) {
      solve_gap(g, from_back, false);
      const std::size_t lit = incoherent_[from_back ? g + 1 : g];
      for (const int pol : {kS, kP}) {
        // A gap lit from a layer in which the light is evanescent receives no
        // power from that side (the chain is cut there, as in the R/T
        // kernels): its powers from that side are 0, and so are their
        // derivatives.
        const bool live = carries_power(pol, n[lit], q_[lit]);
        live_[pol][2 * g + (from_back ? 1 : 0)] = static_cast<char>(live);
        gap_[pol][4 * g + (from_back ? kRb : kRf)] = live ? field_.R(pol) : 0.0;
        gap_[pol][4 * g + (from_back ? kTb : kTf)] = live ? field_.T(pol) : 0.0;
      }
    }
  }
  pass_.assign(K, 1.0);  // the outer incoherent layers are semi-infinite
  for (std::size_t i = 1; i + 1 < K; ++i) {
    const std::size_t k = incoherent_[i];
    pass_[i] = detail::single_pass_power(q_[k].imag(), d[k], wavelength);
  }

  rho_back_.resize(G);
  rn_.resize(G);
  factors_.resize(2 * G - 1);
  prefix_.resize(2 * G);
  suffix_.resize(2 * G);
  TMMResult res;
  for (const int pol : {kS, kP}) {
    const double* X = gap_[pol].data();
    // Backward: rn_g is the ratio of backward to forward power at the front
    // of incoherent layer g + 1; rho_back_g the same at the back of layer g.
    for (std::size_t g = G; g-- > 0;) {
      const double* x = X + 4 * g;
      rn_[g] = g + 1 < G ? pass_[g + 1] * pass_[g + 1] * rho_back_[g + 1] : 0.0;
      const double den = 1.0 - x[kRb] * rn_[g];
      // Light that cannot enter a layer (Tf Tb = 0) adds nothing, even where
      // that layer traps light losslessly (den = 0).
      const double tt = x[kTf] * x[kTb];
      rho_back_[g] = x[kRf] + (tt == 0.0 ? 0.0 : tt * rn_[g] / den);
      // forward power through gap g per power arriving
      factors_[2 * g] = x[kTf] == 0.0 ? 0.0 : x[kTf] / den;
      if (g > 0) {
        factors_[2 * g - 1] = pass_[g];
      }
    }
    // T is the product of the factors; each one's cofactor from prefix and
    // suffix products (no division, so a zero factor is harmless).
    const std::size_t F = factors_.size();
    prefix_[0] = 1.0;
    for (std::size_t k = 0; k < F; ++k) {
      prefix_[k + 1] = prefix_[k] * factors_[k];
    }
    suffix_[F] = 1.0;
    for (std::size_t k = F; k-- > 0;) {
      suffix_[k] = suffix_[k + 1] * factors_[k];
    }
    const auto cofactor = [&](std::size_t k) { return prefix_[k] * suffix_[k + 1]; };
    // Forward: sR, sT are dR and dT by rho_back_g, through the gaps in front.
    double sR = 1.0;
    double sT = 0.0;
    for (std::size_t g = 0; g < G; ++g) {
      const double* x = X + 4 * g;
      const double rn = rn_[g];
      const double den = 1.0 - x[kRb] * rn;
      // A lossless trap (den = 0) is reached by no light (see above): its
      // powers move nothing.
      const double inv = den == 0.0 ? 0.0 : 1.0 / den;
      // Partial derivatives of rho_back_g = Rf + Tf Tb rn / den and of the
      // forward factor Tf / den by Rf, Tf, Rb, Tb.
      const double drho[4] = {1.0, x[kTb] * rn * inv, x[kTf] * x[kTb] * rn * rn * inv * inv,
                              x[kTf] * rn * inv};
      const double dfwd[4] = {0.0, inv, x[kTf] * rn * inv * inv, 0.0};
      const double cof = cofactor(2 * g);
      Sens& s = sens_[pol][g];
      for (std::size_t p = 0; p < 4; ++p) {
        s.R[p] = sR * drho[p];
        s.T[p] = sT * drho[p] + cof * dfwd[p];
      }
      if (g + 1 < G) {
        // Through rn_g = P^2 rho_back_{g+1} into the next gap and the pass.
        const double P = pass_[g + 1];
        const double tR = sR * x[kTf] * x[kTb] * inv * inv;
        const double tT = sT * x[kTf] * x[kTb] * inv * inv + cof * x[kTf] * x[kRb] * inv * inv;
        pass_R_[pol][g + 1] = tR * 2.0 * P * rho_back_[g + 1];
        pass_T_[pol][g + 1] = cofactor(2 * g + 1) + tT * 2.0 * P * rho_back_[g + 1];
        sR = tR * P * P;
        sT = tT * P * P;
      }
    }
    (pol == kS ? res.R_s : res.R_p) = rho_back_[0];
    (pol == kS ? res.T_s : res.T_p) = prefix_[F];
  }
  res.R_avg = (res.R_s + res.R_p) * 0.5;
  res.T_avg = (res.T_s + res.T_p) * 0.5;
  return res;
}

void MixedGradient::thickness(double* dR_s, double* dR_p, double* dT_s, double* dT_p) {
  double* dR[2] = {dR_s, dR_p};
  double* dT[2] = {dT_s, dT_p};
  for (const int pol : {kS, kP}) {
    for (std::size_t k = 0; k < N_; ++k) {
      dR[pol][k] = 0.0;
      dT[pol][k] = 0.0;
    }
  }
  const std::size_t G = incoherent_.size() - 1;
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t f = incoherent_[g];
    const std::size_t b = incoherent_[g + 1];
    if (b - f < 2) {
      continue;  // a bare interface has no thickness
    }
    for (const bool from_back : {false, true}) {
      solve_gap(g, from_back, true);
      const std::size_t m = b - f + 1;
      for (const int pol : {kS, kP}) {
        dr_[pol].resize(m);
        dt_[pol].resize(m);
      }
      field_.thickness_gradient(dr_[kS].data(), dr_[kP].data(), dt_[kS].data(), dt_[kP].data());
      const Amplitudes amp = field_.amplitudes();
      for (const int pol : {kS, kP}) {
        if (live_[pol][2 * g + (from_back ? 1 : 0)] == 0) {
          continue;
        }
        const cplx r = pol == kS ? amp.r_s : amp.r_p;
        const cplx t = pol == kS ? amp.t_s : amp.t_p;
        const double ratio = field_.flow_ratio(pol);
        const Sens& s = sens_[pol][g];
        const std::size_t pR = from_back ? kRb : kRf;
        const std::size_t pT = from_back ? kTb : kTf;
        for (std::size_t k = f + 1; k < b; ++k) {
          const std::size_t at = from_back ? b - k : k - f;
          const double dRg = 2.0 * mul(std::conj(r), dr_[pol][at]).real();
          const double dTg = ratio * 2.0 * mul(std::conj(t), dt_[pol][at]).real();
          dR[pol][k] += s.R[pR] * dRg + s.R[pT] * dTg;
          dT[pol][k] += s.T[pR] * dRg + s.T[pT] * dTg;
        }
      }
    }
  }
  // Inner incoherent layers: P = exp(-4 pi Im q d / lambda), so dP/dd =
  // -(4 pi Im q / lambda) P; held P (the floor) does not move.
  for (std::size_t i = 1; i + 1 < incoherent_.size(); ++i) {
    const std::size_t k = incoherent_[i];
    if (pass_[i] <= detail::kMinPassPower) {
      continue;
    }
    const double dP = -(detail::kFourPi * q_[k].imag() / wavelength_) * pass_[i];
    for (const int pol : {kS, kP}) {
      dR[pol][k] = pass_R_[pol][i] * dP;
      dT[pol][k] = pass_T_[pol][i] * dP;
    }
  }
}

void MixedGradient::index_direction(std::size_t j, cplx dn_j, double* out) {
  dn_.resize(N_);
  dq_.resize(N_);
  detail::index_change(n_, q_.data(), beta_, N_, j, dn_j, dn_.data(), dq_.data());
  for (std::size_t p = 0; p < 4; ++p) {
    out[p] = 0.0;
  }
  const std::size_t G = incoherent_.size() - 1;
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t f = incoherent_[g];
    const std::size_t b = incoherent_[g + 1];
    if (j != 0 && (j < f || j > b)) {
      continue;
    }
    const std::size_t m = b - f + 1;
    for (const bool from_back : {false, true}) {
      solve_gap(g, from_back, true);
      CoherentField::Change ch{};
      if (from_back) {
        rev_n_.resize(m);
        rev_q_.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
          rev_n_[k] = dn_[b - k];
          rev_q_[k] = dq_[b - k];
        }
        ch = field_.directional(rev_n_.data(), rev_q_.data());
      } else {
        ch = field_.directional(dn_.data() + f, dq_.data() + f);
      }
      for (const int pol : {kS, kP}) {
        if (live_[pol][2 * g + (from_back ? 1 : 0)] == 0) {
          continue;
        }
        const Sens& s = sens_[pol][g];
        const std::size_t pR = from_back ? kRb : kRf;
        const std::size_t pT = from_back ? kTb : kTf;
        out[pol] += s.R[pR] * ch.dR[pol] + s.R[pT] * ch.dT[pol];
        out[2 + pol] += s.T[pR] * ch.dR[pol] + s.T[pT] * ch.dT[pol];
      }
    }
  }
  for (std::size_t i = 1; i + 1 < incoherent_.size(); ++i) {
    const std::size_t k = incoherent_[i];
    if (pass_[i] <= detail::kMinPassPower || dq_[k] == cplx{0.0, 0.0}) {
      continue;
    }
    const double dP = -(detail::kFourPi * d_[k] / wavelength_) * dq_[k].imag() * pass_[i];
    for (const int pol : {kS, kP}) {
      out[pol] += pass_R_[pol][i] * dP;
      out[2 + pol] += pass_T_[pol][i] * dP;
    }
  }
}

void MixedGradient::index(std::size_t j, double out[8]) {
  index_direction(j, cplx{1.0, 0.0}, out);
  index_direction(j, cplx{0.0, 1.0}, out + 4);
}

void MixedGradient::needle(const std::size_t* layer, const double* z, std::size_t count, cplx n_m,
                           double* out) {
  for (std::size_t k = 0; k < 4 * count; ++k) {
    out[k] = 0.0;
  }
  const std::size_t G = incoherent_.size() - 1;
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t f = incoherent_[g];
    const std::size_t b = incoherent_[g + 1];
    if (b - f < 2) {
      continue;
    }
    for (const bool from_back : {false, true}) {
      bool solved = false;
      for (std::size_t m = 0; m < count; ++m) {
        const std::size_t k = layer[m];
        if (k <= f || k >= b) {
          continue;
        }
        if (!solved) {
          solve_gap(g, from_back, true);
          field_.prefixes();
          solved = true;
        }
        const CoherentField::Change ch =
            from_back ? field_.needle(b - k, d_[k] - z[m], n_m) : field_.needle(k - f, z[m], n_m);
        for (const int pol : {kS, kP}) {
          if (live_[pol][2 * g + (from_back ? 1 : 0)] == 0) {
            continue;
          }
          const Sens& s = sens_[pol][g];
          const std::size_t pR = from_back ? kRb : kRf;
          const std::size_t pT = from_back ? kTb : kTf;
          out[4 * m + static_cast<std::size_t>(pol)] += s.R[pR] * ch.dR[pol] + s.R[pT] * ch.dT[pol];
          out[4 * m + 2 + static_cast<std::size_t>(pol)] +=
              s.T[pR] * ch.dR[pol] + s.T[pT] * ch.dT[pol];
        }
      }
    }
  }
}

}  // namespace filmstack
