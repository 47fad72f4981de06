// Sweeps of the quantities inside the stack (amplitudes, ellipsometric
// angles, absorption per layer, derivatives, field profiles) over the
// wavelength-by-angle grid, on the same grid engine as the R/T sweep.
//
// Every output is a buffer the caller provides, C-ordered with leading axes
// (W, A): the point p = i A + j of wavelength i and angle j. `flags` is null
// for a coherent stack, else one character per layer ('i': incoherent).
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.hpp"

namespace filmstack::inside {

using cplx = std::complex<double>;
// R_avg, T_avg, R_s, R_p, T_s, T_p, each (W, A).
using RT = std::array<double*, 6>;

// r_s, r_p, t_s, t_p (W, A) of a coherent stack (a null output not
// written).
void amplitudes(const engine::StackGrid& g, const std::array<cplx*, 4>& out);

// psi, delta (degrees), rho = r_p / r_s and the pseudo-dielectric function
// eps, all (W, A), of a coherent stack.
void ellipsometry(const engine::StackGrid& g, double* psi, double* delta, cplx* rho, cplx* eps);

// A_s, A_p, A_avg (W, A, L) and the R/T arrays; coherent or mixed. A null
// output is not wanted and not written.
void absorption(const engine::StackGrid& g, const char* flags, const std::array<double*, 3>& A3,
                const RT& rt);

// dR_s, dR_p, dT_s, dT_p (W, A, L) by every thickness and the R/T arrays;
// with `damp` (coherent stacks) also dr_s, dr_p, dt_s, dt_p (W, A, L).
void gradient(const engine::StackGrid& g, const char* flags, const std::array<double*, 4>& dpow,
              const std::array<cplx*, 4>* damp, const RT& rt);

// dR_s_dn .. dT_p_dn, dR_s_dk .. dT_p_dk (W, A) by layer `layer`'s index and
// the R/T arrays; with `damp` (coherent stacks) also dr_s_dn, dr_p_dn,
// dt_s_dn, dt_p_dn (W, A).
void index_gradient(const engine::StackGrid& g, const char* flags, std::size_t layer,
                    const std::array<double*, 8>& dpow, const std::array<cplx*, 4>* damp,
                    const RT& rt);

// Where each depth z lies: its layer and its depth from that layer's front.
struct Depths {
  std::vector<std::size_t> layer;
  std::vector<double> local;
};

// The films that hold needle depths z (from the first interface, inside
// coherent films of positive thickness; `c` as flags, null when none were
// given): throws std::invalid_argument for a thickness that is not finite
// and >= 0 or a depth outside every such film.
Depths needle_depths(const std::vector<double>& d, const char* c, const std::vector<double>& z);

// dR_s, dR_p, dT_s, dT_p (W, A, Z) by the thickness of a vanishingly thin
// layer of index n_needle[i] at each depth, and the R/T arrays.
void needle(const engine::StackGrid& g, const char* flags, const cplx* n_needle,
            const Depths& depths, const std::array<double*, 4>& dpow, const RT& rt);

// The gradient of sum over the grid of w[0] R_s + w[1] R_p + w[2] T_s + w[3]
// T_p (each weight (W, A)) for a coherent stack: *value, dd (L) by every
// thickness, dn (W, L) by every index as d/dn' + i d/dkappa. The sums do not
// depend on the thread count.
void vjp(const engine::StackGrid& g, const std::array<const double*, 4>& w, double* value,
         double* dd, cplx* dn);

// The layers of field depths z (from the first interface; a depth on an
// interface belongs to the layer behind it): throws std::invalid_argument for
// a thickness that is not finite and >= 0 or a depth that is not finite.
Depths field_depths(const std::vector<double>& d, const std::vector<double>& z);

// E2_s, E2_p, absorbed_s, absorbed_p (W, A, Z) at the depths of a coherent
// stack (a null output not written).
void field(const engine::StackGrid& g, const Depths& depths, const std::array<double*, 4>& out);

}  // namespace filmstack::inside
