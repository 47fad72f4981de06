// Many stacks over one wavelength-by-angle grid in one call: a third grid
// axis of stacks, on the same vector kernels and grid engine as the
// single-stack sweeps: the team shares out the stacks' blocks of points (for
// the vector-Jacobian product whole stacks, whose sums one thread adds in
// order), so results and sums do not depend on the thread count.
//
// Inputs: n complex128 of shape (S, W, L), or (W, L) shared by every stack;
// d float64 (S, L); flags none (coherent), or one string of L characters 'i'
// / 'c' per stack (S of them); angles in degrees in layer 0 and vacuum
// wavelengths shared (one length unit with d).
//
// A film of zero thickness flagged coherent whose index equals its front
// neighbour's at every wavelength is left out of its stack: a batch of
// stacks of different layer counts, padded to one count that way, gives
// exactly the results of the unpadded stacks.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace filmstack::batch {

using cplx = std::complex<double>;

// The inputs of a batch, as raw C-ordered buffers the caller keeps alive.
struct Batch {
  const cplx* n = nullptr;    // (S, W, L), or (W, L) when `shared`
  const double* d = nullptr;  // (S, L)
  std::vector<double> theta;  // radians
  std::vector<double> sin0, cos0;
  std::int64_t S = 0, W = 0, A = 0, L = 0;
  bool shared = false;                              // one index matrix for every stack
  bool flow_branch = false;                         // the branch rule (LaneSolver::Grid)
  const std::vector<std::string>* flags = nullptr;  // none, one, or S of them
  const double* wavelengths = nullptr;

  const cplx* rows(std::int64_t s) const { return n + (shared ? 0 : s * W * L); }
  const char* flags_of(std::int64_t s) const {
    if (flags == nullptr) {
      return nullptr;
    }
    return (*flags)[static_cast<std::size_t>(flags->size() == 1 ? 0 : s)].data();
  }
};

// Everything is checked before any point is computed: a batch fails whole,
// naming the argument and the stack, or is computed whole. Refuses
// (std::invalid_argument) a thickness that is not finite and >= 0, flags of
// the wrong count, length or letters, or without two incoherent layers, and
// a coherent stack of fewer than two layers.
void check(const Batch& b);

// The angles of incidence (degrees, checked as by every sweep) into b.theta,
// b.sin0, b.cos0.
void set_angles(Batch& b, const std::vector<double>& angles_deg);

// R_avg, T_avg, R_s, R_p, T_s, T_p (S, W, A), each stack's bit for bit those
// of the single-stack sweep. Here and in absorption(), a null output is not
// wanted and not written.
void rt(const Batch& b, const std::array<double*, 6>& out);

// r_s, r_p, t_s, t_p (S, W, A) of coherent stacks (a null output not
// written).
void amplitudes(const Batch& b, const std::array<cplx*, 4>& out);

// psi, delta (degrees), rho and eps (S, W, A) of coherent stacks.
void ellipsometry(const Batch& b, double* psi, double* delta, cplx* rho, cplx* eps);

// A_s, A_p, A_avg (S, W, A, L): the fraction of the incident power absorbed
// in every layer (0 for the outer media and padding), and the R/T arrays.
void absorption(const Batch& b, const std::array<double*, 3>& A3, const std::array<double*, 6>& rt);

// The gradient of the weighted sum over the grid of w[0] R_s + w[1] R_p +
// w[2] T_s + w[3] T_p (each (S, W, A)) per stack: value (S), dd (S, L), dn
// (S, W, L) as d/dn' + i d/dkappa at a fixed angle of incidence in layer 0
// (0 for padding). Coherent stacks in two passes each (the adjoint of the
// transfer matrices, and the entry medium's index, which moves every
// layer's angle); mixed stacks through their power chain, one pass for the
// thicknesses and one per layer for the indices.
void vjp(const Batch& b, const std::array<const double*, 4>& w, double* value, double* dd,
         cplx* dn);

}  // namespace filmstack::batch
