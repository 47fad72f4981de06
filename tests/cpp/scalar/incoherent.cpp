// Mixed stacks: thick (incoherent) layers add their multiple reflections in
// power, runs of thin (coherent) layers between them are solved coherently
// and enter only through their power coefficients.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "kernels.hpp"
#include "scalar.hpp"

namespace filmstack {

namespace {

double abs2(cplx z) { return z.real() * z.real() + z.imag() * z.imag(); }

}  // namespace

IncoherentLayout build_incoherent_layout(const cplx* n, const double* d, const char* c,
                                         std::size_t num_layers) {
  IncoherentLayout out;
  out.num_sub_stacks = detail::group(c, num_layers, out.incoherent_indices, out.gap_sub_stack);
  out.num_incoherent = out.incoherent_indices.size();
  for (std::size_t j = 0; j < out.gap_sub_stack.size(); ++j) {
    if (out.gap_sub_stack[j] < 0) {
      continue;
    }
    const std::size_t a = out.incoherent_indices[j];
    const std::size_t b = out.incoherent_indices[j + 1];
    out.sub_stack_n.emplace_back(n + a, n + b + 1);
    out.sub_stack_d.emplace_back(d + a, d + b + 1);
  }
  return out;
}

FresnelPowers fresnel_powers(cplx na, cplx nb, cplx ca, cplx cb) {
  const cplx r_s = (mul(na, ca) - mul(nb, cb)) / (mul(na, ca) + mul(nb, cb));
  const cplx r_p = (mul(na, cb) - mul(nb, ca)) / (mul(nb, ca) + mul(na, cb));
  const cplx t_p = mul(2.0 * na, ca) / (mul(nb, ca) + mul(na, cb));
  const cplx t_s = mul(2.0 * na, ca) / (mul(na, ca) + mul(nb, cb));
  // Power across the interface: Re(n cos theta) for s light,
  // Re(n conj(cos theta)) for p light (equal for real indices and angles).
  const double factor_s = mul(nb, cb).real() / mul(na, ca).real();
  const double factor_p = mul(nb, std::conj(cb)).real() / mul(na, std::conj(ca)).real();
  return {abs2(t_p) * factor_p, abs2(t_s) * factor_s, abs2(r_p), abs2(r_s)};
}

// Power coefficients of a gap whose two incoherent layers touch: one
// interface, lit from either side.
void IncoherentSolver::touching_gap(const cplx* n, std::size_t j) {
  const std::size_t a = incoherent_[j];
  const std::size_t b = incoherent_[j + 1];
  const FresnelPowers fw = fresnel_powers(n[a], n[b], cos_[a], cos_[b]);
  const FresnelPowers bw = fresnel_powers(n[b], n[a], cos_[b], cos_[a]);
  gap_s_[j] = {fw.R_s, fw.T_s, bw.R_s, bw.T_s};
  gap_p_[j] = {fw.R_p, fw.T_p, bw.R_p, bw.T_p};
}

TMMResult IncoherentSolver::solve(const cplx* n, const double* d, const char* c,
                                  std::size_t num_layers, double theta0, double wavelength) {
  detail::group(c, num_layers, incoherent_, gap_);
  const std::size_t K = incoherent_.size();
  if (K < 2) {
    throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
  }
  if (angle_.size() < num_layers) {
    angle_.resize(num_layers);
    trig_.resize(num_layers);
    cos_.resize(num_layers);
    back_cos_.resize(num_layers);
  }
  gap_s_.resize(K - 1);
  gap_p_.resize(K - 1);
  // Angle chain through every layer, coherent or not, from layer 0.
  const cplx th0{theta0, 0.0};
  detail::angle_chain(n, num_layers, th0, sin_cos(th0), false, cos_.data(), angle_.data(),
                      trig_.data());

  for (std::size_t j = 0; j + 1 < K; ++j) {
    if (gap_[j] < 0) {
      touching_gap(n, j);
      continue;
    }
    // Sub-stack of layers f..b, lit from its front layer, then from its back
    // layer at the angle reached from the front in one Snell step. The front
    // solution's angle chain starts from the angle in layer f and repeats the
    // steps of the stack's own chain, so that chain's cosines serve it as
    // they are.
    const std::size_t f = incoherent_[j];
    const std::size_t b = incoherent_[j + 1];
    const std::size_t m = b - f + 1;
    const TMMResult fw = detail::transfer(n + f, d + f, cos_.data() + f, m, wavelength, false);
    SinCos sc_b;
    const cplx theta_b = detail::refract_step(n[f], n[b], trig_[f].sin, sc_b);
    detail::angle_chain(n + f, m, theta_b, sc_b, true, back_cos_.data(), nullptr, nullptr);
    const TMMResult bw = detail::transfer(n + f, d + f, back_cos_.data(), m, wavelength, true);
    gap_s_[j] = {fw.R_s, fw.T_s, bw.R_s, bw.T_s};
    gap_p_[j] = {fw.R_p, fw.T_p, bw.R_p, bw.T_p};
  }

  // Single-pass power transmission of every inner incoherent layer, with
  // Im(n cos theta) = Re n Im c + Im n Re c.
  pass_.resize(K);
  for (std::size_t i = 1; i + 1 < K; ++i) {
    const std::size_t k = incoherent_[i];
    const cplx ck = cos_[k];
    const double im_nc = n[k].real() * ck.imag() + n[k].imag() * ck.real();
    pass_[i] = detail::single_pass_power(im_nc, d[k], wavelength);
  }

  TMMResult res;
  for (const bool p_pol : {false, true}) {
    const std::vector<Gap>& gaps = p_pol ? gap_p_ : gap_s_;
    // Power transfer matrices: for a gap [[1, -Rb], [Rf, Tf Tb - Rf Rb]] / Tf,
    // for an incoherent layer of single-pass transmission P diag(1/P, P).
    const Gap& g0 = gaps[0];
    double m11 = 1.0 / g0.Tf;
    double m12 = -g0.Rb / g0.Tf;
    double m21 = g0.Rf / g0.Tf;
    double m22 = (g0.Tf * g0.Tb - g0.Rf * g0.Rb) / g0.Tf;
    for (std::size_t i = 1; i + 1 < K; ++i) {
      const double P = pass_[i];
      const Gap& g = gaps[i];
      const double n11 = 1.0 / (P * g.Tf);
      const double n12 = -g.Rb / (P * g.Tf);
      const double n21 = P * g.Rf / g.Tf;
      const double n22 = P * (g.Tf * g.Tb - g.Rf * g.Rb) / g.Tf;
      const double a11 = m11 * n11 + m12 * n21;
      const double a12 = m11 * n12 + m12 * n22;
      const double a21 = m21 * n11 + m22 * n21;
      const double a22 = m21 * n12 + m22 * n22;
      m11 = a11;
      m12 = a12;
      m21 = a21;
      m22 = a22;
    }
    (p_pol ? res.R_p : res.R_s) = m21 / m11;
    (p_pol ? res.T_p : res.T_s) = 1.0 / m11;
  }
  res.R_avg = (res.R_s + res.R_p) * 0.5;
  res.T_avg = (res.T_s + res.T_p) * 0.5;
  return res;
}

TMMResult solve_incoherent(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                           double theta0, double wavelength) {
  return IncoherentSolver{}.solve(n, d, c, num_layers, theta0, wavelength);
}

}  // namespace filmstack
