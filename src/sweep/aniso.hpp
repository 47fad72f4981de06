// Sweeps of stacks with anisotropic layers (the 4x4 kernel) over the grid of
// wavelengths, angles of incidence and sample azimuths, on the same grid
// engine as every other sweep.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "../optics/aniso.hpp"

namespace filmstack::aniso {

using cplx = std::complex<double>;

struct State;

// Inputs: principal indices n (W, L, 3) complex (row i = wavelength i; an
// isotropic layer repeats its index), the kind of each layer (0 isotropic,
// 1 uniaxial: indices (n_o, n_o, n_e), 2 biaxial), the z-y-z Euler angles of
// each layer's axes (L x 3, degrees), thicknesses d (L, the wavelengths'
// unit), angles of incidence in the entry medium and sample azimuths
// (degrees; the sample turned about the normal, adding to every layer's
// first Euler angle). The entry medium must be isotropic.
//
//
// What every point of a call shares: checked sizes, the rotation of every
// layer at every azimuth, the angles' sines and cosines, and the principal
// indices (W, L, 3), C-ordered: `idx`, set by the caller after setup().
struct Setup {
  const cplx* idx = nullptr;
  std::int64_t W = 0, L = 0, A = 0, Z = 0;
  std::vector<std::array<double, 9>> rot;  // [azimuth][layer]
  // [azimuth][layer]: rot's derivatives by the three Euler angles (per degree)
  std::vector<std::array<std::array<double, 9>, 3>> drot;
  std::vector<double> sin0, cos0;
  const std::int64_t* kinds = nullptr;
  const double* d = nullptr;
  const double* wavelengths = nullptr;

  // Fills st's layers for grid row i at azimuth z (kept from the previous
  // point where that was the same row and azimuth).
  void layers(State& st, std::int64_t i, std::size_t z) const;
};

// Checks the inputs of a stack of W wavelengths and L layers (throwing
// std::runtime_error for sizes that do not match, std::invalid_argument for
// fewer than two layers, an unknown kind, an anisotropic entry medium or an
// angle beyond 90 degrees) and sets up the call.
Setup setup(std::int64_t W, std::int64_t L, const std::vector<std::int64_t>& kinds,
            const std::vector<double>& euler_deg, const std::vector<double>& d,
            const std::vector<double>& angles, const std::vector<double>& azimuths,
            const std::vector<double>& wavelengths);

// r_ss, r_sp, r_ps, r_pp, t_ss, t_sp, t_ps, t_pp (first letter the outgoing,
// second the incoming polarisation) into amp[0..7] and R_s, R_p, T_s, T_p,
// R_avg, T_avg into pow[0..5], all (W, A, Z). Here and in mueller(), a null
// output is not wanted and not written.
void jones(const Setup& s, const std::array<cplx*, 8>& amp, const std::array<double*, 6>& pow);

// jones()'s amplitudes and powers (AnisoSolver::solve's bits: jones() to
// rounding, its vector kernel rounds differently) and their derivatives by the
// films `films` (F inner layers, 1 .. L-2): damp (W, A, Z, F, 7, 8), the
// amplitudes' (in amp's order) by each film's principal index slots 0, 1, 2
// (the complex derivative; the slots as the kinds read them: an isotropic
// film's index is slot 0, a uniaxial one's ordinary index slot 0, slot 1
// unread), its Euler angles (per degree) and its thickness (per unit of d);
// dpow (W, A, Z, F, 7, 4), those of R_s, R_p, T_s, T_p, by an index slot as
// dR/dn' + i dR/dkappa (n = n' + i kappa), by the rest real. Point by point
// on AnisoSolver::gradient.
void jones_gradient(const Setup& s, const std::vector<std::int64_t>& films,
                    const std::array<cplx*, 8>& amp, const std::array<double*, 6>& pow, cplx* damp,
                    cplx* dpow);

// The gradient of the weighted sum L of the outputs over the grid by the
// films' parameters, in one pass per point (AnisoSolver::vjp): w_amp (W, A,
// Z, 8) weighs the amplitudes in amp's order by Re(conj(w) a) (t's weights
// must be 0 where t is NaN: an anisotropic exit), w_pow (W, A, Z, 4) R_s,
// R_p, T_s, T_p. Into grad (F, 7) dL by each film's parameters as
// jones_gradient orders them (an index slot's as dL/dn' + i dL/dkappa, the
// rest real), into value L; the amplitudes and powers as jones_gradient
// gives them (the same bits), where wanted. With thickness_only, only the thicknesses'
// (the rest of grad 0): the films' tensors cost nothing. Summed in point
// order: the same bits on any number of threads.
void jones_vjp(const Setup& s, const std::vector<std::int64_t>& films, const cplx* w_amp,
               const double* w_pow, bool thickness_only, const std::array<cplx*, 8>& amp,
               const std::array<double*, 6>& pow, cplx* grad, double* value);

// With flags c (L; 'i' marks an incoherent inner layer, isotropic or not):
// M_R, M_T (W, A, Z, 4, 4), power-normalised Mueller matrices of reflection
// and transmission (M00 the unpolarised R or T), the multiple reflections in
// each incoherent layer added in power; and the powers as jones() gives them.
void mueller(const Setup& s, const char* c, double* m_r, double* m_t,
             const std::array<double*, 6>& pow);

}  // namespace filmstack::aniso
