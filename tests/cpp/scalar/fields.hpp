// The earlier scalar solution of a coherent stack (amplitudes, fields,
// absorption and derivatives at one point) and, on it, the derivatives of
// mixed stacks through their power chain (MixedGradient): the tests'
// independent reference for the vector kernels (lanes.hpp).
//
// Conventions (in addition to those of tmm.hpp):
//  * Time dependence exp(-i omega t): a plane wave exp(i (k z - omega t))
//    decays along +z when Im k > 0, so kappa > 0 absorbs.
//  * s light: the amplitude is E_y. p light: the amplitude is the magnitude
//    of E in the plane of incidence, with the forward wave's E along
//    (cos t, 0, -sin t) and the backward wave's along (-cos t, 0, -sin t),
//    so that both waves' H_y share one sign. Then
//      r_p = (n_j cos t_i - n_i cos t_j) / (n_j cos t_i + n_i cos t_j),
//    the same p convention as the transfer matrices of tmm.hpp: at normal
//    incidence r_p = -r_s.
//  * In layer j the forward and backward waves are
//      F(z) = a_j exp(i k0 q_j z),  B(z) = b_j exp(i k0 q_j (d_j - z)),
//    with z measured from the layer's front boundary, q_j = n_j cos t_j on
//    the forward branch (Im q_j >= 0 in a passive layer) and k0 = 2 pi / lambda.
//    a_j is the forward amplitude at the front boundary and b_j the backward
//    amplitude at the back boundary, so neither exponential exceeds 1 in a
//    passive layer: the solution cannot overflow for any thickness. The
//    entry medium has d = 0 (z <= 0 there, a_0 = 1 the incident wave, b_0 = r)
//    and the exit medium b = 0 (a = t).
//  * q_j comes from Snell's invariant beta = n_0 sin t_0, the same in every
//    layer: q_j^2 = n_j^2 - beta^2, one square root per layer on the forward
//    branch (the branch rule of tmm.hpp), cos t_j = q_j / n_j, sin t_j =
//    beta / n_j. The entry medium's q_0 = n_0 cos t_0 from the given angle.
//    p-light interface coefficients are written in n^2 and q, so no cosine
//    enters them:
//      r_p = (n_j^2 q_i - n_i^2 q_j) / (n_j^2 q_i + n_i^2 q_j),
//      t_p = 2 n_i n_j q_i / (n_j^2 q_i + n_i^2 q_j).
//  * Amplitudes come from the reflection-ratio recursion from the exit
//    backwards (Gamma = b / a at a boundary), not from the product of
//    transfer matrices: the propagation factors enter only as
//    exp(i k0 q d) with modulus <= 1 in passive layers. An opaque stack gives
//    its true R and a T that underflows to 0 instead of NaN.
//  * Power flow across a plane, relative to the incident wave's:
//      s: Re(conj(q) (F + B) conj(F - B)) / Re(n_0 cos t_0),
//      p: Re(cos t conj(n) (F - B) conj(F + B)) / Re(n_0 conj(cos t_0)),
//    the same factors as the transmittance of tmm.hpp. The power absorbed in
//    a film is the flow in at its front minus the flow out at its back.
//  * Local absorption per unit length (the length unit of lambda):
//      k0 Im(n^2) |E|^2 / (the same incident flow),
//    with |E|^2 = |F + B|^2 for s and |cos t|^2 |F - B|^2 + |sin t|^2 |F + B|^2
//    for p (E_x and E_z), relative to the incident wave's |E|^2 = 1.
//
// Pure numerics: no Python, no arrays, no threads.
#pragma once

#include <cstddef>
#include <vector>

#include "scalar.hpp"

namespace filmstack {

// Index of a polarisation in the arrays below.
inline constexpr int kS = 0;
inline constexpr int kP = 1;

struct Amplitudes {
  cplx r_s, r_p, t_s, t_p;
};

// The coherent solution of one stack at one wavelength and angle, for both
// polarisations. One per thread: its buffers grow to the stack's size once.
class CoherentField {
 public:
  // Solves the stack n, d of num_layers layers lit at theta0 (complex
  // radians) in layer 0, or in layer N-1 when reverse (then the solution's
  // layer k is the stack's layer N-1-k). With per_layer false only r and t
  // are computed (amplitudes(), R(), T()); otherwise also every layer's
  // amplitudes, absorption and field.
  //
  // Throws std::invalid_argument "Coherent system needs >= 2 layers." when
  // num_layers < 2.
  void solve(const cplx* n, const double* d, std::size_t num_layers, cplx theta0, double wavelength,
             bool reverse, bool per_layer);

  // As solve, with the normal components q = n cos t of every layer given
  // (in the stack's own order, on the forward branch of the direction of
  // travel). The tangential component is not known then: field() must not
  // be called.
  void solve_q(const cplx* n, const double* d, const cplx* q, std::size_t num_layers,
               double wavelength, bool reverse, bool per_layer);

  Amplitudes amplitudes() const { return {r_[kS], r_[kP], t_[kS], t_[kP]}; }
  double R(int pol) const { return std::norm(r_[pol]); }
  double T(int pol) const;
  // T / |t|^2: the exit medium's power flow per |amplitude|^2 over the
  // incident wave's.
  double flow_ratio(int pol) const;
  // Fraction of the incident power absorbed in every layer of the solution's
  // order (0 for the outer media), num_layers entries each, in one pass over
  // the boundaries. Needs per_layer.
  void absorbed_all(double* A_s, double* A_p) const;

  // Derivatives of r and t with respect to the thickness of every layer of
  // the solution's order (0 for the outer media), both polarisations,
  // num_layers entries each; units 1 / (the length unit of lambda). Needs
  // per_layer. From M = A_j P_j B_j, where A_j is the product of transfer
  // matrices in front of film j: dM/dd_j = A_j diag(-i k0 q_j, i k0 q_j) P_j B_j,
  // and P_j B_j (t, 0) are film j's amplitudes at its front, so all films
  // together cost one pass. A_j grows as exp(sum of Im delta) in front of
  // film j: stacks that attenuate beyond ~e^700 give NaN derivatives.
  void thickness_gradient(cplx* dr_s, cplx* dr_p, cplx* dt_s, cplx* dt_p) const;

  // First-order changes of r, t, R and T (both polarisations).
  struct Change {
    cplx dr[2], dt[2];
    double dR[2], dT[2];
  };

  // The change for a change dn[k] of every layer's index and dq[k] of its
  // normal component q = n cos t (solution order, num_layers entries each),
  // thicknesses fixed. The caller relates dq to dn: at a fixed tangential
  // component q dq = n dn, with the entry medium's change of that component
  // added to every layer. dn enters T through the outer media's power-flow
  // factors (not holomorphic in n for p light, hence the explicit dn). One
  // pass: dM = sum over interfaces of (prefix) dI (amplitudes behind) plus
  // sum over films of (prefix) dP (amplitudes at the back), with
  //   s: I = [[X, Y], [Y, X]], X = (1 + u) / 2, Y = (1 - u) / 2, u = q_b / q_a,
  //   p: X = (v + u / v) / 2, Y = (v - u / v) / 2, v = n_b / n_a.
  // Needs per_layer; overflows like thickness_gradient. A layer at grazing
  // incidence (q = 0) has no finite dq for a given dn: the caller's dq is
  // then inf and so is the result.
  Change directional(const cplx* dn, const cplx* dq) const;

  // directional() for a change dn_j of layer j's index (solution order) at
  // the solved angle of incidence. Needs a solve that knew the angle.
  Change index_change(std::size_t j, cplx dn_j);

  // Prefix transfer matrices in front of every film, for needle(). Needs
  // per_layer.
  void prefixes();

  // The change per unit thickness (1 / the length unit of lambda) when a
  // vanishingly thin layer of index n_m is inserted at depth z of layer k
  // (0 < k < N-1, z from its front boundary). The inserted layer's matrix
  // I_km diag(e^{-i k0 q_m e}, e^{i k0 q_m e}) I_mk has the derivative at
  // e = 0
  //   s: -(i k0 / 2) [[q_m^2/q_k + q_k, q_m^2/q_k - q_k], [-(..), -(..)]],
  //   p: the same with q_m^2/q_k -> q_m^2 n_k^2 / (q_k n_m^2), q_k -> n_m^2 q_k / n_k^2,
  // which needs only q_m^2 = n_m^2 - n_k^2 + q_k^2 (Snell's invariant), no
  // branch choice. n_m = n_k gives the thickness derivative of layer k.
  // Needs prefixes().
  Change needle(std::size_t k, double z, cplx n_m) const;

  // |E|^2 and the local absorption at depth z in layer k of the solution's
  // order (z from the layer's front boundary; z <= 0 in layer 0). Needs
  // per_layer and a solve that knew the angles.
  struct Local {
    double E2_s, E2_p, absorbed_s, absorbed_p;
  };
  Local field(std::size_t k, double z) const;

  std::size_t size() const { return N_; }

 private:
  void resize(std::size_t num_layers);
  Change powers(const cplx dr[2], const cplx dt[2], const double dflow[2]) const;
  void solve_oriented(double wavelength, bool per_layer);
  double flow(int pol, std::size_t k, cplx F, cplx B) const;

  std::size_t N_ = 0;
  double k0_ = 0.0;
  bool have_beta_ = false;
  cplx beta_;  // n_0 sin t_0, the tangential component
  // Per layer, in the solution's order (w_ = cos t conj(n) only where needed:
  // the outer media, and every layer when per_layer).
  std::vector<cplx> n_, n2_, w_, q_, phase_;
  std::vector<double> d_;
  struct Fresnel {
    cplx r, t;
  };
  std::vector<Fresnel> rt_[2];   // interface i: layer i into layer i + 1
  std::vector<cplx> gamma_[2];   // b / a at each layer's back boundary
  std::vector<cplx> factor_[2];  // a_{k+1} = factor_k * a_k * phase_k
  std::vector<cplx> a_[2], b_[2];
  struct Row2 {
    cplx m00, m01, m10, m11;
  };
  std::vector<Row2> pre_[2];  // product of transfer matrices in front of film k
  std::vector<cplx> dn_, dq_;
  cplx r_[2], t_[2];
  double flow_in_[2] = {1.0, 1.0};
};

// Derivatives of R and T of a mixed stack (flags as in solve_incoherent)
// through its power chain. Each gap between consecutive incoherent layers
// (a coherent sub-stack, or a bare interface) enters the chain through four
// powers Rf, Tf (lit from the front) and Rb, Tb (from the back); each inner
// incoherent layer through its single-pass power P. solve() evaluates the
// chain from the exit backwards and the sensitivities dR/dX, dT/dX to every
// gap power and pass in one more pass forwards (products of the chain's
// partial derivatives; T's factors excluded one at a time by prefix and
// suffix products, so an opaque gap still has finite sensitivities). The
// derivatives then need each sub-stack's own derivatives, lit from both
// sides. Gaps are solved by the coherent solution (two layers for a bare
// interface). One per thread.
class MixedGradient {
 public:
  // R and T at one point (theta0 real, radians, in layer 0).
  TMMResult solve(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                  double theta0, double wavelength);

  // dR_s, dR_p, dT_s, dT_p with respect to every layer's thickness,
  // num_layers entries each (0 for the outer media; an inner incoherent
  // layer through its absorption, 0 when lossless or beyond the pass-power
  // floor).
  void thickness(double* dR_s, double* dR_p, double* dT_s, double* dT_p);

  // Derivatives with respect to the real part n and the imaginary part kappa
  // of layer j's index: out = dR_s, dR_p, dT_s, dT_p by n, then by kappa.
  // The angle in layer 0 stays fixed; j = 0 moves Snell's invariant and so
  // every layer's normal component.
  void index(std::size_t j, double out[8]);

  // The needle derivatives (see CoherentField::needle) at depths z[m] of
  // coherent films layer[m] (stack order, from the film's front), for a
  // layer of index n_m: out[4 m ..] = dR_s, dR_p, dT_s, dT_p.
  void needle(const std::size_t* layer, const double* z, std::size_t count, cplx n_m, double* out);

 private:
  // d(this pol's R or T) by (Rf, Tf, Rb, Tb) of each gap, by P of each
  // incoherent layer (indexed like incoherent_).
  struct Sens {
    double R[4], T[4];
  };
  void solve_gap(std::size_t g, bool from_back, bool per_layer);
  void index_direction(std::size_t j, cplx dn_j, double* out);

  const cplx* n_ = nullptr;
  const double* d_ = nullptr;
  std::size_t N_ = 0;
  double wavelength_ = 0.0;
  cplx beta_;
  CoherentField field_;
  std::vector<std::size_t> incoherent_;
  std::vector<std::int32_t> gap_sub_;
  std::vector<cplx> q_, dn_, dq_, rev_n_, rev_q_;
  std::vector<double> pass_, rho_back_, rn_, factors_, prefix_, suffix_;
  std::vector<double> gap_[2];  // Rf, Tf, Rb, Tb of every gap
  std::vector<char> live_[2];   // per gap and side (front, back): lit from a layer carrying power
  std::vector<Sens> sens_[2];
  std::vector<double> pass_R_[2], pass_T_[2];
  std::vector<cplx> dr_[2], dt_[2];
};

}  // namespace filmstack
