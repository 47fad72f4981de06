// Mixed stacks: thick (incoherent) layers add their multiple reflections in
// power, runs of thin (coherent) layers between them are solved coherently
// and enter only through their power coefficients.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tmm.hpp"

namespace filmstack {

namespace {

constexpr double kFourPi = 12.566370614359172;
// Floor on the single-pass power transmission of an incoherent layer: keeps
// 1/P finite for a thick, strongly absorbing layer, so the chain yields a
// tiny T rather than inf/NaN.
constexpr double kMinPassPower = 1e-30;

double abs2(cplx z) { return z.real() * z.real() + z.imag() * z.imag(); }

struct GapPowers {
  double Rf;  // reflectance, lit from the front layer
  double Tf;  // front layer -> back layer
  double Rb;  // reflectance, lit from the back layer
  double Tb;  // back layer -> front layer
};

// Real 2x2 matrix [[m11, m12], [m21, m22]].
struct RMat2 {
  double m11;
  double m12;
  double m21;
  double m22;
};

RMat2 mul(const RMat2& a, const RMat2& b) {
  return {a.m11 * b.m11 + a.m12 * b.m21, a.m11 * b.m12 + a.m12 * b.m22,
          a.m21 * b.m11 + a.m22 * b.m21, a.m21 * b.m12 + a.m22 * b.m22};
}

struct PolResult {
  double R;
  double T;
};

class IncoherentSolver {
 public:
  IncoherentSolver(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                   double theta0, double wavelength)
      : n_(n),
        d_(d),
        wavelength_(wavelength),
        layout_(build_incoherent_layout(n, d, c, num_layers)) {
    if (layout_.num_incoherent < 2) {
      throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
    }
    // Angle chain through every layer, coherent or not, from layer 0.
    angles_.resize(num_layers);
    angles_[0] = cplx{theta0, 0.0};
    for (std::size_t j = 1; j < num_layers; ++j) {
      angles_[j] = refract_angle(n[j - 1], n[j], angles_[j - 1]);
    }
    // Each sub-stack lit from its front layer, then from its back layer at
    // the angle reached from the front in one Snell step.
    forward_.reserve(layout_.num_sub_stacks);
    backward_.reserve(layout_.num_sub_stacks);
    for (std::size_t j = 0; j + 1 < layout_.num_incoherent; ++j) {
      if (layout_.gap_sub_stack[j] < 0) {
        continue;
      }
      const auto s = static_cast<std::size_t>(layout_.gap_sub_stack[j]);
      const std::vector<cplx>& sn = layout_.sub_stack_n[s];
      const std::vector<double>& sd = layout_.sub_stack_d[s];
      const cplx theta_f = angles_[layout_.incoherent_indices[j]];
      forward_.push_back(
          solve_coherent(sn.data(), sd.data(), sn.size(), theta_f, wavelength, false, true));
      const cplx theta_b = refract_angle(sn.front(), sn.back(), theta_f);
      backward_.push_back(
          solve_coherent(sn.data(), sd.data(), sn.size(), theta_b, wavelength, true, true));
    }
  }

  TMMResult solve() const {
    const PolResult s = solve_pol(false);
    const PolResult p = solve_pol(true);
    TMMResult res;
    res.R_s = s.R;
    res.R_p = p.R;
    res.T_s = s.T;
    res.T_p = p.T;
    res.R_avg = (res.R_s + res.R_p) * 0.5;
    res.T_avg = (res.T_s + res.T_p) * 0.5;
    return res;
  }

 private:
  GapPowers gap_powers(std::size_t j, bool p_pol) const {
    const std::int32_t g = layout_.gap_sub_stack[j];
    if (g >= 0) {
      const TMMResult& f = forward_[static_cast<std::size_t>(g)];
      const TMMResult& b = backward_[static_cast<std::size_t>(g)];
      return p_pol ? GapPowers{f.R_p, f.T_p, b.R_p, b.T_p} : GapPowers{f.R_s, f.T_s, b.R_s, b.T_s};
    }
    const std::size_t a = layout_.incoherent_indices[j];
    const std::size_t b = layout_.incoherent_indices[j + 1];
    const cplx ca = cos_c(angles_[a]);
    const cplx cb = cos_c(angles_[b]);
    const FresnelPowers fw = fresnel_powers(n_[a], n_[b], ca, cb);
    const FresnelPowers bw = fresnel_powers(n_[b], n_[a], cb, ca);
    return p_pol ? GapPowers{fw.R_p, fw.T_p, bw.R_p, bw.T_p}
                 : GapPowers{fw.R_s, fw.T_s, bw.R_s, bw.T_s};
  }

  PolResult solve_pol(bool p_pol) const {
    // Power transfer matrices: for a gap [[1, -Rb], [Rf, Tf Tb - Rf Rb]] / Tf,
    // for an incoherent layer of single-pass transmission P diag(1/P, P).
    GapPowers g = gap_powers(0, p_pol);
    RMat2 M{1.0 / g.Tf, -g.Rb / g.Tf, g.Rf / g.Tf, (g.Tf * g.Tb - g.Rf * g.Rb) / g.Tf};
    for (std::size_t i = 1; i + 1 < layout_.num_incoherent; ++i) {
      const std::size_t k = layout_.incoherent_indices[i];
      const cplx c = cos_c(angles_[k]);
      // Im(n cos theta) = Re n Im c + Im n Re c: the decay rate of the
      // intensity is 4 pi Im(n cos theta) / lambda per unit thickness.
      const double im_nc = n_[k].real() * c.imag() + n_[k].imag() * c.real();
      double x = im_nc * kFourPi;
      x = x / wavelength_;
      x = -x;
      x = x * d_[k];
      double P = std::exp(x);
      if (P < kMinPassPower) {
        P = kMinPassPower;
      }
      g = gap_powers(i, p_pol);
      const RMat2 N{1.0 / (P * g.Tf), -g.Rb / (P * g.Tf), P * g.Rf / g.Tf,
                    P * (g.Tf * g.Tb - g.Rf * g.Rb) / g.Tf};
      M = mul(M, N);
    }
    return {M.m21 / M.m11, 1.0 / M.m11};
  }

  const cplx* n_;
  const double* d_;
  double wavelength_;
  IncoherentLayout layout_;
  std::vector<cplx> angles_;
  std::vector<TMMResult> forward_;
  std::vector<TMMResult> backward_;
};

}  // namespace

IncoherentLayout build_incoherent_layout(const cplx* n, const double* d, const char* c,
                                         std::size_t num_layers) {
  IncoherentLayout out;
  for (std::size_t i = 0; i < num_layers; ++i) {
    if (c[i] == 'i') {
      out.incoherent_indices.push_back(i);
    }
  }
  const std::size_t K = out.incoherent_indices.size();
  out.num_incoherent = K;
  if (K == 0) {
    // K - 1 gap entries would wrap to SIZE_MAX: a stack without an
    // incoherent layer has no place to start the power chain.
    throw std::length_error("vector too long");
  }
  out.gap_sub_stack.assign(K - 1, -1);
  for (std::size_t j = 0; j + 1 < K; ++j) {
    const std::size_t a = out.incoherent_indices[j];
    const std::size_t b = out.incoherent_indices[j + 1];
    if (b - a <= 1) {
      continue;
    }
    out.gap_sub_stack[j] = static_cast<std::int32_t>(out.num_sub_stacks);
    out.sub_stack_n.emplace_back(n + a, n + b + 1);
    out.sub_stack_d.emplace_back(d + a, d + b + 1);
    ++out.num_sub_stacks;
  }
  return out;
}

FresnelPowers fresnel_powers(cplx na, cplx nb, cplx ca, cplx cb) {
  const cplx r_s = (na * ca - nb * cb) / (na * ca + nb * cb);
  const cplx r_p = (na * cb - nb * ca) / (nb * ca + na * cb);
  const cplx t_p = 2.0 * na * ca / (nb * ca + na * cb);
  const cplx t_s = 2.0 * na * ca / (na * ca + nb * cb);
  // Power across the interface: Re(n cos theta) for s light,
  // Re(n conj(cos theta)) for p light (equal for real indices and angles).
  const double factor_s = (nb * cb).real() / (na * ca).real();
  const double factor_p = (nb * std::conj(cb)).real() / (na * std::conj(ca)).real();
  return {abs2(t_p) * factor_p, abs2(t_s) * factor_s, abs2(r_p), abs2(r_s)};
}

TMMResult solve_incoherent(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                           double theta0, double wavelength) {
  return IncoherentSolver(n, d, c, num_layers, theta0, wavelength).solve();
}

}  // namespace filmstack
