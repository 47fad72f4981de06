// Reflectance and transmittance of coherent and mixed stacks, several angles
// of incidence at a time on the vector unit of the machine (runtime
// dispatch: the widest instruction set present; a portable 128-bit target
// and a scalar one compute the same formulas).
//
// Arithmetic (per layer, per angle):
//  * Snell's invariant beta = n_0 sin t_0 is the same in every layer, so the
//    normal component q_j = n_j cos t_j follows from one complex square root,
//    q_j^2 = n_j^2 - beta^2, on the forward branch: Im q > 1e-12 (decays
//    along the direction of travel), or |Im q| <= 1e-12 and Re q > 0
//    (carries power forward); otherwise -q (Grid::flow_branch chooses
//    propagating waves by their power flow). The
//    entry medium's q_0 = n_0 cos t_0 from the given angle. No arcsine,
//    sine or cosine per layer.
//  * Interface h -> j as the matrix (1/t)[[1, r], [r, 1]] = [[X, Y], [Y, X]]
//    with X = (1 + u) / 2, Y = (1 - u) / 2 and u the ratio of admittances:
//      s: u = q_j / q_h,
//      p: u = eta_j / eta_h = q_j n_h^2 / (q_h n_j^2), eta = q / n^2 (n^2
//         hoisted per row),
//    so r_p = (n_j cos t_h - n_h cos t_j) / (n_j cos t_h + n_h cos t_j): the
//    p sign of tmm.hpp. The p matrix proper is this one times n_j / n_h;
//    over a stack those factors multiply to n_out / n_in, and T_p takes them
//    back: T_p = Re(eta_out) / Re(eta_in) |t|^2 (Re(q conj(n) / n) / |n|^2 =
//    Re(q / n^2)). s and p are then one computation on two admittances.
//  * Film j: propagation diag(exp(-i delta), exp(i delta)), delta = (2 pi d_j
//    / lambda) q_j, from one real exponential (1 + expm1 for small
//    attenuations) and one sine/cosine pair of pi times Re delta / pi =
//    (2 d_j / lambda) Re q_j, that factor hoisted per row as a double-double,
//    so the phase is within about half an ulp at any thickness.
//  * No overflow at any thickness: a film whose |Im delta| exceeds 256 ln 2
//    contributes its growth as an exact power of two carried beside the
//    matrix, and a matrix whose entries pass 2^400 is scaled by 2^-400 (exact)
//    with the exponent carried; R = |M10 / M00|^2 does not see the scale, T
//    = flow / |M00|^2 takes it back at the end (and underflows to 0 for an
//    opaque stack). Where nothing passes these bounds nothing is scaled.
//  * T_s = Re(q_out) / Re(q_in) |t|^2, the power flows of tmm.hpp.
//  * Mixed stacks (layers flagged 'i' add in power, each layer's light
//    reflected back and forth between them summed as intensities): the power
//    chain over the incoherent layers, each gap between consecutive ones (a
//    sub-stack or a bare interface) solved from both sides with the same q
//    (the forward root serves either direction), single-pass powers
//    exp(-4 pi Im q d / lambda) held at 1e-30.
//
// Accuracy: SLEEF's sin(pi x), cos(pi x) within 0.506 ulp (|x| < 1e9);
// Highway's exp (1 ulp) and expm1 (4 ulp of the small part); square root and
// division correctly rounded. Results agree across instruction-set
// targets to about 1e-15 (fused multiply-adds inside the vector math differ);
// on one machine they do not depend on how the angles are grouped into
// vectors (each lane computes alone, a short group is padded).
//
// Pure numerics: no Python, no threads. One LaneSolver per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tmm.hpp"

namespace filmstack {

// The vector code's scratch (LaneSolver::scratch_), in slots of L N doubles:
// one value per layer and lane. The sizing and every kernel address it
// through these names.
struct ScratchLayout {
  // Every layout: the normal wave numbers, then the record of the coherent
  // solve (interfaces 4, films' fronts 10, scale factors 4, films' backs 10).
  static constexpr std::size_t kQRe = 0;
  static constexpr std::size_t kQIm = 1;
  static constexpr std::size_t kInterfaces = 2;
  static constexpr std::size_t kFronts = 6;
  static constexpr std::size_t kFactors = 16;
  static constexpr std::size_t kBacks = 20;
  static constexpr std::size_t kCoherent = 30;  // the slots of a coherent layout
  // A mixed stack: the chain's gaps (26), the films' shares lit from the
  // front and from the back (2 + 2), the layers' absorption (1).
  static constexpr std::size_t kGaps = 30;
  static constexpr std::size_t kLitFront = 56;
  static constexpr std::size_t kLitBack = 58;
  static constexpr std::size_t kAbsorbed = 60;
  static constexpr std::size_t kMixed = 61;
  // The vector-Jacobian product's adjoint sums by thickness and by index.
  static constexpr std::size_t kAdjointD = 30;
  static constexpr std::size_t kAdjointN = 32;
  static constexpr std::size_t kVjp = 34;
  // Derivatives of a mixed stack: behind the chain's gaps, its
  // sensitivities (20) and the sums per parameter (4 per layer, then 4 per
  // depth and 8 more: size()'s `extra`).
  static constexpr std::size_t kSensitivities = 56;
  static constexpr std::size_t kSums = 76;
  static constexpr std::size_t kMixedDerivatives = 80;

  static double* at(double* scratch, std::size_t slot, std::size_t L, std::size_t N) {
    return scratch + slot * L * N;
  }
  // Doubles for `slots` slots and `extra` values per lane.
  static std::size_t size(std::size_t slots, std::size_t L, std::size_t N, std::size_t extra = 0) {
    return (slots * L + extra) * N;
  }
};

class LaneSolver {
 public:
  // The points a call computes: the grid of rows (wavelengths) by columns
  // (angles of incidence), numbered p = i A + j. Row i of the index matrix
  // is L adjacent values at rows + i row_stride (bytes); the vacuum
  // wavelength of row i is wavelengths[i]; angle j has sine sin0[j] and
  // cosine cos0[j] (real angles in layer 0).
  struct Grid {
    const char* rows = nullptr;
    std::ptrdiff_t row_stride = 0;
    const double* wavelengths = nullptr;
    const double* sin0 = nullptr;
    const double* cos0 = nullptr;
    std::size_t A = 0;
    // Layer k of the stack is column cols[k] of a row (nullptr: column k);
    // columns left out are not read.
    const std::size_t* cols = nullptr;
    // The branch rule for q in layers 1 .. L-1. false: the decay rule alone
    // (the header's). true: a propagating wave (Re q^2 > 0) in a medium of
    // Re n^2 > 0 takes the root that carries power forward, Re q > 0,
    // whatever the sign of Im q; every other wave (evanescent, or in a
    // metal) the decay rule. The two agree wherever Snell's invariant is
    // real and no layer has gain (an absorbing medium's propagating root
    // then has Re q > 0 and Im q > 0 both). They part where the entry
    // medium absorbs (beta complex: a film's q then has an Im q of order
    // kappa_0 of either sign, which the decay rule takes for decay and so
    // picks the backward wave in a film that carries power forward) and
    // for propagating waves in gain media (an outgoing wave that grows, so
    // R and T are continuous in kappa through 0).
    bool flow_branch = false;
  };

  // The stack's layout, shared by every point of a call: num_layers
  // thicknesses d, flags c (nullptr: coherent; else 'i' marks an
  // incoherent layer; the outer two are always treated as incoherent).
  // Throws for a layout that cannot be solved ("Coherent system needs >= 2
  // layers.", "vector too long" for flags without 'i', "Incoherent system
  // needs >= 2 incoherent layers.").
  // Forgets the rows held from an earlier call.
  void layout(const double* d, const char* c, std::size_t num_layers);

  // R_s, R_p, T_s, T_p of the points p0 .. p0 + count - 1 of the grid,
  // written at [0, count) of each output. The vectors are filled with
  // consecutive points, whichever row or column they belong to; each lane
  // computes alone, so a point's results do not depend on its neighbours.
  void solve(const Grid& grid, std::size_t p0, std::size_t count, double* R_s, double* R_p,
             double* T_s, double* T_p);

  // Outputs of gradient(): per point m (from p0), R[pol][m], T[pol][m]; per
  // point and layer k, dR[pol][m * L + k] etc. (pol 0 = s, 1 = p).
  struct GradientOut {
    double* R[2];
    double* T[2];
    double* dR[2];
    double* dT[2];
    cplx* dr[2];
    cplx* dt[2];
  };

  // R, T and the derivatives of R, T, r and t with respect to every layer's
  // thickness (0 for the outer media), per unit of the thickness' length
  // unit. Behind a film that attenuates beyond about e^709 (where the prefix
  // products overflow) the derivatives are 0. Mixed stacks: R, T and their
  // derivatives through the power chain (an inner incoherent layer through
  // its single-pass power); dr and dt are not written.
  void gradient(const Grid& grid, std::size_t p0, std::size_t count, const GradientOut& out);

  // Complex r_s, r_p, t_s, t_p (conventions of tmm.hpp: t is the ratio of
  // transmitted to incident E amplitude, p amplitudes in-plane E, r_p = -r_s
  // at normal incidence); coherent stacks.
  void amplitudes(const Grid& grid, std::size_t p0, std::size_t count, cplx* r_s, cplx* r_p,
                  cplx* t_s, cplx* t_p);

  // Outputs of inside() (pol 0 = s, 1 = p), per point from p0; a null R
  // skips R and T, a null A the absorption, Z = 0 the field.
  struct InsideOut {
    double* R[2] = {nullptr, nullptr};  // per point
    double* T[2] = {nullptr, nullptr};
    double* A[2] = {nullptr, nullptr};   // per point and layer: fraction of the incident power
    std::size_t Z = 0;                   // depths
    const std::size_t* layer = nullptr;  // per depth: the layer that holds it
    const double* z = nullptr;           // per depth: from that layer's front (<= 0 in the entry)
    double* E2[2] = {nullptr, nullptr};  // per point and depth: |E|^2 (incident |E|^2 = 1)
    double* absorbed[2] = {nullptr, nullptr};  // per point and depth: per unit length
  };

  // R, T (bit for bit those of solve()), the fraction of the incident power
  // absorbed in every layer (0 for the outer media; coherent and mixed
  // stacks), and |E|^2 and the local absorption at given depths
  // (conventions of tmm.hpp; coherent stacks). Depths in films lie in
  // [0, d].
  void inside(const Grid& grid, std::size_t p0, std::size_t count, const InsideOut& out);

  // Weights of vjp(), per point from p0 (pol 0 = s, 1 = p).
  struct VjpIn {
    const double* w_R[2];
    const double* w_T[2];
  };
  // Sums vjp() adds into: the weighted sum itself, its derivatives by every
  // layer's thickness (L entries, 0 for the outer media) and by every
  // layer's index as d/dn' + i d/dkappa, per row of the grid (row i at (i -
  // row0) L; the entry medium's column is 0: its index is held).
  struct VjpOut {
    double* value;
    double* dd;
    cplx* dn;
    std::size_t row0;
  };

  // The gradient of sum over the points of w_R R + w_T T (both
  // polarisations) with respect to every thickness and index, in one pass
  // (the adjoint of the transfer-matrix product); coherent stacks. Added
  // point by point in order, so the sums depend only on which points a
  // call is given.
  void vjp(const Grid& grid, std::size_t p0, std::size_t count, const VjpIn& in, const VjpOut& out);

  // Outputs of index(), per point from p0 (pol 0 = s, 1 = p).
  struct IndexOut {
    double* R[2];
    double* T[2];
    double* dR_dn[2];
    double* dR_dk[2];
    double* dT_dn[2];
    double* dT_dk[2];
    cplx* dr_dn[2];  // d/dkappa = i d/dn
    cplx* dt_dn[2];
  };

  // R, T and their derivatives by the real part n' and the imaginary part
  // kappa of layer `layer`'s index, and those of the complex r and t, at a
  // fixed angle in the entry medium (layer 0 moves Snell's invariant). A
  // layer at grazing incidence (q = 0) has no finite derivative. Mixed
  // stacks: R, T and theirs only (dr_dn, dt_dn are not written).
  void index(const Grid& grid, std::size_t p0, std::size_t count, std::size_t layer,
             const IndexOut& out);

  // Inputs and outputs of needle(): the needle's index per grid row, the Z
  // depths as (film, depth from its front); per point from p0 R, T and per
  // point and depth (at m * Z + depth) dR, dT (pol 0 = s, 1 = p).
  struct NeedleIn {
    const cplx* n_needle;
    std::size_t Z;
    const std::size_t* layer;
    const double* z;
  };
  struct NeedleOut {
    double* R[2];
    double* T[2];
    double* dR[2];
    double* dT[2];
  };

  // R, T and the change of R and T per unit thickness of a vanishingly thin
  // layer of index n_needle inserted at each depth (inside coherent films),
  // also of mixed stacks. Behind a film that attenuates beyond about e^709,
  // 0 (as gradient()).
  void needle(const Grid& grid, std::size_t p0, std::size_t count, const NeedleIn& in,
              const NeedleOut& out);

  // One row at a time, for tests and benchmarks: layout() and the row n at
  // `wavelength`, then its angles given by their sines and cosines.
  void prepare(const cplx* n, const double* d, const char* c, std::size_t num_layers,
               double wavelength);
  void solve(const double* sin0, const double* cos0, std::size_t count, double* R_s, double* R_p,
             double* T_s, double* T_p);
  void gradient(const double* sin0, const double* cos0, std::size_t count, const GradientOut& out);
  void amplitudes(const double* sin0, const double* cos0, std::size_t count, cplx* r_s, cplx* r_p,
                  cplx* t_s, cplx* t_p);
  // The grid of prepare()'s row at these angles.
  Grid single_grid(const double* sin0, const double* cos0, std::size_t count) const;

  // Number of points per vector on the target the dispatch chose.
  static std::size_t lanes();
  // Name of that target ("AVX3", "AVX2", "SSE4", "EMU128", ...).
  static const char* target();

  // What the vector code holds (real and imaginary parts apart). The stack's
  // layout is shared; the indices and what follows from them and the
  // wavelength are per lane, N lanes a layer (at k * N + l), hoisted in
  // vectors whenever a vector's rows differ from those it holds.
  struct Row {
    std::size_t L = 0;
    std::size_t N = 0;  // lanes of the arrays below (0: not yet sized)
    bool mixed = false;
    bool flow_branch = false;             // the grid's branch rule (Grid::flow_branch)
    std::vector<std::size_t> incoherent;  // mixed: the incoherent layers
    std::vector<char> zero;               // per layer: d == 0, the film is the identity
    std::vector<double> d;                // per layer: thicknesses
    std::vector<double> d2, d2pi;         // per layer: 2 d and 2 pi d
    // Per layer and lane:
    std::vector<double> n_re, n_im, n2_re, n2_im;
    std::vector<double> kd;                          // 2 pi d / lambda
    std::vector<double> kp, kp_lo;                   // 2 d / lambda (+ its rounding remainder)
    std::vector<double> rb_re, rb_im, rf_re, rf_im;  // n_{k-1}^2 / n_k^2 and n_k^2 / n_{k-1}^2
    // Per lane:
    std::vector<double> k0;          // 2 pi / lambda
    std::vector<std::int64_t> held;  // the grid row each lane holds (-1: none)
    // The lanes' indices change version whenever a vector's rows bring other
    // values (not when a spectrum at one angle steps through layers of
    // constant index). The layers' q in the scratch depend only on them, the
    // lanes' entry cosines and the branch rule, and are kept for the next
    // vector that repeats all three (the kernels take the scratch as the
    // row's own; mutable: the kernels see the row as const).
    std::uint64_t n_version = 0;
    mutable std::uint64_t q_version = kNoQ;  // n_version of the q held
    mutable bool q_flow_branch = false;
    mutable std::vector<double> q_cos0;  // per lane: the entry cosines of the q held
    static constexpr std::uint64_t kNoQ = ~std::uint64_t{0};
  };

 private:
  // The derivatives of a mixed stack: what 0 thickness, 1 index of `layer`
  // (dR, dT: by n' s, p, then by kappa s, p), 2 needle.
  void mixed(const Grid& grid, std::size_t p0, std::size_t count, int what, std::size_t layer,
             const NeedleIn* in, double* const* R, double* const* T, double* const* dR,
             double* const* dT);

  Row row_;
  std::vector<std::int32_t> gaps_;
  std::vector<double> scratch_;  // the vector code's per-layer lanes
  // prepare()'s row.
  const cplx* single_row_ = nullptr;
  double single_wavelength_ = 0.0;
};

// Forces the vector code onto the targets in `mask` (a Highway target bit
// set; 0 restores the normal choice). For tests.
void lanes_force_targets(std::int64_t mask);
// The targets this machine runs and this build contains, as (bit, name).
std::vector<std::pair<std::int64_t, const char*>> lanes_targets();

}  // namespace filmstack
