// Reflection and transmission of planar stacks whose layers may be
// anisotropic (uniaxial or biaxial, any orientation): the 4x4 method on the
// tangential fields.
//
// Conventions (in addition to tmm.hpp's):
//  * Lab axes: z is the stack normal, pointing from the entry medium into the
//    stack; x lies in the plane of incidence, the incident wave vector
//    having k_x = k0 Kx, Kx = n_0 sin t_0; y = z x x completes a right-handed
//    set. A layer's relative permittivity is a complex 3x3 tensor eps in
//    these axes (non-magnetic media).
//  * The field vector psi = (E_x, H_y, E_y, -H_x), with H in units of E
//    (H times the vacuum impedance). Maxwell's curl equations with exp(i k0
//    Kx x - i omega t) give d psi / dz = i k0 Delta psi, with Delta:
//      [ -Kx e31/e33,      1 - Kx^2/e33,  -Kx e32/e33,             0 ]
//      [ e11 - e13 e31/e33, -Kx e13/e33,   e12 - e13 e32/e33,       0 ]
//      [ 0,                 0,             0,                       1 ]
//      [ e21 - e23 e31/e33, -Kx e23/e33,   e22 - e23 e32/e33 - Kx^2, 0 ]
//    A mode psi exp(i k0 q z) has Delta psi = q psi. Its power flow along z
//    is Sz = Re(psi_1 conj(psi_2) + psi_3 conj(psi_4)) (twice the Poynting
//    vector's z component, in these units).
//  * Modes are sorted into forward (two) and backward (two): Im q > 1e-12
//    (decays along +z) is forward, Im q < -1e-12 backward, otherwise the
//    sign of the power flow decides (for a propagating wave in a hyperbolic
//    medium that is not the sign of Re q).
//  * In the isotropic outer media the modes are tmm.hpp's s and p waves
//    with its signs: s forward (0, 0, 1, q), backward (0, 0, 1, -q); p
//    forward (q/n, n, 0, 0), backward (-q/n, n, 0, 0), q = n cos t. Jones
//    matrices are in that basis, r[out][in] and t[out][in] with 0 = s and
//    1 = p; for an isotropic stack r[0][0] and r[1][1] are tmm.hpp's r_s and
//    r_p and the cross terms are exactly 0.
//
// Modes of an anisotropic layer: where its four eigenvalues are distinct,
// one eigenvector each in closed form, E from the 3x3 wave equation (k x
// axis and eps_o axis - (k . axis) k for a uniaxial layer's ordinary and
// extraordinary waves; a cross product of two rows of k k^T - (k . k) I +
// eps for a biaxial one), so the propagators are diagonal. Where two
// eigenvalues meet (an optic axis along the wave vector, a biaxial layer's
// optic axes) single eigenvectors are not defined and the closed forms
// vanish; there, and wherever the closed form has fallen below 1e-6 of its
// scale (its rounding then exceeds 1e-10 relative), the layer is described
// by its forward and backward subspaces instead. The forward subspace is
// the range of (Delta - b1)(Delta - b2), b1 and b2 the backward
// eigenvalues, which does not vary abruptly where two forward eigenvalues
// meet, and the propagator on it is the 2x2 exponential of Delta
// restricted there, an even function of the eigenvalues' half-difference
// (continuous through the degeneracy). Both descriptions give the same
// reflection and transmission (to rounding): the eigenvector's relative
// rounding eps/s (s the closed form's size relative to its scale) mixes two
// modes whose eigenvalues differ by O(s) or less, so it moves the result by
// O(eps k0 d), and the switch between the two is seamless. A biaxial
// layer's eigenvalues come from an iteration whose error near a double root
// grows as eps over their distance: two of one direction closer than 1e-3
// of their size take the subspaces too.
//
// Phases: an isotropic film's exp(i k0 q d) as the 2x2 kernels form it
// (within about an ulp at any thickness); an anisotropic film's
// exp(i k0 d Lambda) from k0 d in double precision (its phase is good to
// about k0 d ulp).
//
// Composition: reflection matrices (b = R a in each layer) from the exit
// medium up, each interface solved as one 4x4 linear system, each layer's
// propagators only the decaying ones (exp(i k0 d Lambda_f) forward,
// exp(-i k0 d Lambda_b) backward): no growing exponential appears, so no
// thickness overflows (gain media aside).
//
// Pure numerics: no Python, no threads. One AnisoSolver per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tmm.hpp"

namespace filmstack {

namespace detail {
// Below this squared relative size a closed-form eigenvector is not used:
// its relative rounding would exceed 1e-10 (the closed form below 1e-6 of
// its scale).
inline constexpr double kEigenFloor2 = 1e-12;
// Two biaxial roots closer than this fraction of their size take Aberth's
// iteration (and, of one direction, the subspaces): the roots' error grows
// as eps over their distance.
inline constexpr double kRootsApart = 1e-3;
// Bairstow's iteration on a biaxial quartic stops after a step of this
// squared relative size, 1e-6: converging quadratically, it leaves the
// factor within about 1e-12, which one Newton step on the quartic per root
// then squares away.
inline constexpr double kSplitStep2 = 1e-12;
// A biaxial root's polishing Newton step above this squared relative size,
// 1e-9, sends the layer to Aberth's iteration. Below it the step leaves an
// error under 1e-18 over the roots' relative distance (>= kRootsApart):
// rounding.
inline constexpr double kPolishStep2 = 1e-18;
}  // namespace detail

// One layer in the lab frame. kind 0: isotropic of index n (eps = n^2);
// kind 1: uniaxial with principal permittivities eps_o (twice) and eps_e;
// kind 2: biaxial. eps is the lab-frame tensor (row-major) of every kind;
// axis is a uniaxial layer's optic axis in the lab frame (a unit vector, the
// one eps was formed with: eps = eps_o I + (eps_e - eps_o) axis axis^T).
struct AnisoLayer {
  int kind = 0;
  cplx n{1.0, 0.0};
  cplx eps_o{1.0, 0.0};
  cplx eps_e{1.0, 0.0};
  std::array<cplx, 9> eps{};
  std::array<double, 3> axis{0.0, 0.0, 1.0};
  double d = 0.0;
};

// The rotation R = Rz(alpha) Ry(beta) Rz(gamma) (active, z-y-z Euler angles
// in radians; row-major), and the lab-frame tensor eps = R diag(e) R^T of a
// crystal with principal permittivities e (n_1^2, n_2^2, n_3^2) whose axes
// are turned from the lab's by R. A uniaxial crystal with
// e = (n_o^2, n_o^2, n_e^2) then has its optic axis at beta from the normal,
// its projection on the surface at alpha from the plane of incidence.
std::array<double, 9> rotation(double alpha, double beta, double gamma);
// The derivatives of rotation() by alpha, beta and gamma (per radian).
std::array<std::array<double, 9>, 3> rotation_derivatives(double alpha, double beta, double gamma);
std::array<cplx, 9> rotate_tensor(const std::array<double, 9>& r, const cplx* e);

// The result of one point: Jones matrices [out][in] (0 = s, 1 = p) and the
// power reflected and transmitted for s and p incidence (both outgoing
// polarisations), relative to the incident power. An anisotropic exit
// medium has no s/p basis: its t is NaN, its T is the transmitted flow.
struct Jones4 {
  cplx r[2][2];
  cplx t[2][2];
  double R[2];
  double T[2];
};

// The result of one point of a stack with incoherent layers: Mueller
// matrices of reflection and transmission (row-major 4 x 4, power-normalised:
// M00 is the unpolarised R or T; Stokes vectors (I, I_p - I_s, I_+45 -
// I_-45, I_R - I_L)) and R, T for s and p incidence.
struct Mueller4 {
  double M_R[16];
  double M_T[16];
  double R[2];
  double T[2];
};

// The derivatives of one point's Jones4 by one film: entry e < 9 by the
// entry e of its lab-frame tensor eps (row-major, each entry varied alone),
// entry 9 by its thickness (per unit of the thicknesses). r and t (in
// Jones4's bases; t NaN where Jones4's is) are holomorphic in eps: their
// complex derivatives. R and T are not: theirs are dR/d(Re eps_e) + i
// dR/d(Im eps_e), so that a parameter p on which eps depends holomorphically
// has dR/d(Re p) + i dR/d(Im p) = sum_e conj(d eps_e / dp) R[e] (a real one
// the real part). By the thickness, imaginary parts 0.
struct JonesGradient {
  cplx r[10][2][2];
  cplx t[10][2][2];
  cplx R[10][2];
  cplx T[10][2];
};

// Directions of change of one film's tensor for AnisoSolver::gradient: the
// first `count` (at most 9) of eps, each d eps / dp of a parameter p.
struct TensorDirections {
  std::size_t count = 0;
  std::array<cplx, 9> eps[9]{};
};

namespace aniso_internal {
struct Outgoing;
}  // namespace aniso_internal

class AnisoSolver {
 public:
  // Layers 0 .. L-1 (0 the entry medium, isotropic; L-1 the exit medium);
  // the vacuum wavelength in the thicknesses' length unit, kx = n_0 sin t_0,
  // q0 = n_0 cos t_0. Throws std::invalid_argument for L < 2 or an
  // anisotropic entry medium.
  void solve(const AnisoLayer* layers, std::size_t L, double wavelength, cplx kx, cplx q0,
             Jones4& out);

  // solve()'s result (the same bits) and its derivatives by the films
  // which[0 .. F-1] (inner layers, 1 .. L-2) into grads[0 .. F-1], by
  // first-order perturbation of the fields. A change dDelta of a film's
  // Berreman matrix over dz at depth z is a sheet source i k0 dDelta psi(z)
  // dz, the jump of the tangential fields there; its first-order effect on
  // an output is that jump times the output's emission functional phi(z)
  // (what a unit jump at z sends up into the entry's backward waves and
  // down into the exit's forward ones). Inside a film both psi and phi are
  // sums of its modes, each referred to the face where it is largest, so
  // the depth integral of phi dDelta psi is a sum of integrals of products of
  // decaying exponentials: closed forms where the propagators are diagonal,
  // Gauss-Legendre quadrature on the subspaces (panels of at most 3 rad of
  // the integrand's exponent, 16 nodes each: below rounding). A thicker film
  // adds its own medium at its bottom face and moves all below down: i k0
  // phi Delta psi there. Throws as solve() does, and std::invalid_argument
  // for a film index outside 1 .. L-2. With `directions` (one per film),
  // entry e < directions[f].count of grads[f] is the derivative along
  // directions[f].eps[e] instead (R and T as dR/d(Re p) + i dR/d(Im p) of a
  // parameter p with that d eps / dp), the rest of entries 0 .. 8 unset:
  // a film's few parameters cost what they need, not nine entries.
  void gradient(const AnisoLayer* layers, std::size_t L, double wavelength, cplx kx, cplx q0,
                const std::size_t* which, std::size_t F, Jones4& out, JonesGradient* grads,
                const TensorDirections* directions = nullptr);

  // Weights of a scalar L of one point's Jones4: L = sum over o, in of
  // Re(conj(r[o][in]) Jones4.r[o][in]) + Re(conj(t[o][in]) Jones4.t[o][in])
  // + R[in] Jones4.R[in] + T[in] Jones4.T[in] (t's weights 0 for an
  // anisotropic exit, whose t is NaN).
  struct JonesWeights {
    cplx r[2][2]{};
    cplx t[2][2]{};
    double R[2]{};
    double T[2]{};
  };

  // solve()'s result (the same bits) and the gradient of the weighted sum L
  // of JonesWeights by the films which[0 .. F-1], without the derivatives of
  // each output: the emission functionals of the outputs are combined by
  // the weights first (one per incident polarisation), so each interface
  // solves one system for two right-hand sides and each film contracts one
  // 4x4 matrix (the depth integral of the combined functional times the
  // field, in the film's mode basis) with each direction's dDelta. Into
  // g[f * 10 + e]: dL/d(Re p) + i dL/d(Im p) along directions[f].eps[e] (e
  // < directions[f].count; all nine tensor entries without directions), and
  // at g[f * 10 + 9] dL per unit thickness (imaginary part 0). Equal to
  // contracting gradient()'s derivatives with the weights, to rounding.
  // Throws as gradient() does.
  void vjp(const AnisoLayer* layers, std::size_t L, double wavelength, cplx kx, cplx q0,
           const std::size_t* which, std::size_t F, const JonesWeights& w, Jones4& out, cplx* g,
           const TensorDirections* directions = nullptr);

  // Stacks with incoherent layers (flags[k] == 'i' for an inner layer): the
  // coherent gaps between them solved from both sides, their Mueller
  // matrices added in power through the incoherent layers (each multiple
  // reflection's Stokes vector, the interference between them averaged
  // out). Each beam keeps its polarisation: within an isotropic layer s and p
  // share their phase; through an anisotropic one each pass is the Mueller
  // matrix of its propagator on the layer's modes (the retardance of a pass
  // kept, as for monochromatic light). Only the beams' mutual interference is
  // dropped. An anisotropic exit gives M_T NaN (T holds).
  void solve_mixed(const AnisoLayer* layers, const char* flags, std::size_t L, double wavelength,
                   cplx kx, cplx q0, Mueller4& out);

  // The forward and backward eigenvalues of a layer (for tests): q[0], q[1]
  // forward, q[2], q[3] backward.
  static std::array<cplx, 4> eigenvalues(const AnisoLayer& layer, cplx kx);

  // Modes of a layer: forward basis F and backward basis B (columns of 4
  // entries). Anisotropic layers: where the four eigenvalues are distinct
  // the columns are eigenvectors (eigen: forward qf, backward qb, so the
  // propagators are diagonal); else (a double eigenvalue, where single
  // eigenvectors are not defined) they span the forward and backward
  // subspaces and Lf, Lb are Delta restricted to each (2x2).
  struct Modes {
    bool isotropic = true;
    bool eigen = false;
    cplx q{};  // isotropic: the forward q
    cplx F[4][2]{};
    cplx B[4][2]{};
    cplx Lf[2][2]{};
    cplx Lb[2][2]{};
    cplx qf[2]{};
    cplx qb[2]{};
  };

  // eigen false: every anisotropic layer by its subspaces (for tests).
  static void modes(const AnisoLayer& layer, cplx kx, cplx q_iso, Modes& m, bool eigen = true);

  // Whether this solver takes the short forms (the default: eigenvectors
  // where they are defined, the interfaces below isotropic layers by 2x2
  // elimination and those of anisotropic layers over isotropic ones by a 2x2
  // system) or the general ones everywhere (every anisotropic layer by
  // its subspaces, every interface as a 4x4 system with pivoting); for
  // tests, both give the same results.
  void use_short_forms(bool use) { eigen_ = use; }

  // One coherent gap of a stack with incoherent layers (between two of them
  // or an outer medium), lit from each side: from above, reflection rd (the
  // top medium's forward to backward modes) and transmission td (to the
  // bottom medium's forward modes); from below, ru (the bottom's backward to
  // forward modes) and tu (to the top's backward modes; neither is read for
  // the exit's gap, which nothing lights from below); and the two media's
  // modes.
  struct Gap {
    std::array<cplx, 4> rd{}, td{}, ru{}, tu{};
    Modes top, bottom;
  };

  // The incoherent layers of a stack with the outer media, in order, into
  // inc (the gaps lie between neighbours); whether every one of them is
  // isotropic. Throws std::invalid_argument as solve_mixed does.
  static bool gaps_of(const AnisoLayer* layers, const char* flags, std::size_t L,
                      std::vector<std::size_t>& inc);

  // solve_mixed's result at grazing incidence in the entry medium (Re q0
  // within rounding of 0), where the gaps are not solved; false elsewhere.
  static bool grazing(const AnisoLayer* layers, std::size_t L, cplx q0, Mueller4& out);

  // The power flows f of a medium's two modes (columns of v: F or B of
  // Modes), 0 for a mode that carries none (an evanescent wave).
  static void flows(const cplx (&v)[4][2], double (&f)[2]);

  // The power left after one pass through an isotropic incoherent layer of
  // thickness d where the wave's q is q (floored at detail::kMinPassPower).
  static double single_pass(cplx q, double wavelength, double d);

  // solve_mixed's result from the G gaps between the incoherent layers inc
  // (gaps_of): their Mueller matrices added in power through the layers.
  static void chain(const AnisoLayer* layers, const std::size_t* inc, std::size_t G,
                    const Gap* gaps, double wavelength, Mueller4& out);

 private:
  struct Point {
    double wavelength;
    cplx kx, q0;
  };
  // What gradient() keeps of each layer a solve takes part in (used_[u]):
  // its modes and propagators, and from down(): the reflection at its bottom
  // face (its backward per forward amplitudes there), the transmission
  // through that face (the next layer's forward amplitudes per its own) and
  // on to the exit (the exit's forward amplitudes per its own forward ones at
  // its bottom); from up(): the reflection at its top face (forward per
  // backward amplitudes there) and the transmission from there to the
  // entry's backward waves.
  struct Link {
    Modes modes;
    std::array<cplx, 4> pf{}, qb{}, r_bot{}, t_int{}, td{}, r_top{}, tu{};
  };
  static cplx q_of(const AnisoLayer* layers, std::size_t k, const Point& pt);
  // The films of first .. last that take part (d != 0) into used_.
  void films(const AnisoLayer* layers, std::size_t first, std::size_t last);
  // The layers first .. last lit from first: reflection r (first's forward
  // to backward modes) and transmission t (to last's forward modes), and the
  // two bounding media's modes.
  // With `record`, each used layer's Link (down()'s part) into it.
  void down(const AnisoLayer* layers, std::size_t first, std::size_t last, const Point& pt,
            std::array<cplx, 4>& r, std::array<cplx, 4>& t, Modes& top, Modes& bottom,
            std::vector<Link>* record = nullptr);
  // The same lit from last: reflection r (last's backward to forward modes)
  // and transmission t (to first's backward modes).
  // With `record` (filled by down()), the modes and propagators from it and
  // up()'s part of each used layer's Link into it.
  void up(const AnisoLayer* layers, std::size_t first, std::size_t last, const Point& pt,
          std::array<cplx, 4>& r, std::array<cplx, 4>& t, std::vector<Link>* record = nullptr);

  // gradient() and vjp(): after the checks, the solve from both sides with
  // every used layer's Link, solve()'s result and the outer media's modes,
  // the outgoing waves, and the forward field: the down-going amplitudes at the bottom of each used
  // layer (grad_a_) and the tangential fields below it (grad_psi_).
  void fields(const AnisoLayer* layers, std::size_t L, const Point& pt, const std::size_t* which,
              std::size_t F, Jones4& out, Modes& entry, Modes& exit,
              aniso_internal::Outgoing& waves);
  // The jump at the interface below used layer u: the system x (w, v) = s
  // (row-major 4x4) and the maps of v to the entry's backward waves and of w
  // to the exit's forward modes (see gradient()).
  void jump_system(std::size_t u, std::array<cplx, 16>& x, std::array<cplx, 4>& to_entry,
                   std::array<cplx, 4>& to_exit) const;
  // What the depth integrals of film j (used layer u) need: the down-going
  // amplitudes at its top (alpha) and up-going ones at its bottom (beta),
  // [mode][in]; the restrictions lf, lb of Delta to its forward and
  // backward modes; fa = lf Pf alpha and bb = Qb lb beta (the thickness's
  // terms); v = [F B] and, with `inverse`, its inverse (the tensor's
  // derivatives need it, the thickness's not).
  struct FilmFrame {
    std::array<cplx, 4> alpha{}, beta{}, lf{}, lb{}, fa{}, bb{};
    std::array<cplx, 16> v{}, vi{};
  };
  void film_frame(std::size_t u, FilmFrame& fr, bool inverse) const;

  std::vector<std::size_t> used_;        // the layers a call solves (films of d = 0 left out)
  std::vector<std::size_t> incoherent_;  // solve_mixed: the incoherent layers and outer media
  std::vector<Gap> gaps_;
  std::vector<Link> links_;  // gradient(): the used layers' Links
  // gradient()'s forward amplitudes, fields and emission functionals per
  // interface, kept between calls
  std::vector<std::array<cplx, 4>> grad_a_;
  std::vector<std::array<cplx, 8>> grad_psi_;
  std::vector<std::array<cplx, 16>> grad_phi_;
  FilmFrame frame_;
  bool eigen_ = true;
};

// The coherent solve of AnisoSolver for many points at a time on the vector
// unit (runtime dispatch: the widest instruction set present), one point per
// lane. The points of a call share the stack and the wavelength (one grid
// row at one azimuth) and differ in Kx and q0. Each lane computes alone (a
// short group is padded), so a point's result does not depend on its
// neighbours; a point whose modes leave the short forms (a double
// eigenvalue, a crowded quartic) or whose result is not finite is solved by
// AnisoSolver. One AnisoLanes per thread.
class AnisoLanes {
 public:
  // out[m] for the points m < count: as AnisoSolver::solve with kx[m], q0[m]
  // (its errors too).
  void solve(const AnisoLayer* layers, std::size_t L, double wavelength, const cplx* kx,
             const cplx* q0, std::size_t count, Jones4* out);

  // out[m] for the points m < count: as AnisoSolver::solve_mixed with kx[m],
  // q0[m]. Where the incoherent layers and the exit are isotropic, every
  // coherent gap is solved here from both sides: from above as a stack of
  // its own (the top medium its entry), from below as the gap mirrored in
  // its plane (z -> -z) and reversed, lit from the bottom medium. Otherwise,
  // and at grazing incidence, point by point by AnisoSolver.
  void solve_mixed(const AnisoLayer* layers, const char* flags, std::size_t L, double wavelength,
                   const cplx* kx, const cplx* q0, std::size_t count, Mueller4* out);

 private:
  AnisoSolver scalar_;
  std::vector<std::size_t> used_;
  std::vector<std::uint8_t> bad_;
  std::vector<std::size_t> inc_;        // the incoherent layers and outer media
  std::vector<AnisoLayer> mirrored_;    // a gap mirrored and reversed
  std::vector<cplx> q_;                 // [point][incoherent layer]: q in it
  std::vector<cplx> q_top_, q_bottom_;  // each point's q in a gap's media
  std::vector<Jones4> down_, up_;       // each point's gap from above and below
  std::vector<double> chain_;           // the vector chain's inputs and outputs
};

}  // namespace filmstack
