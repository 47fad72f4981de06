// The 4x4 solver's stacks with incoherent layers: power-normalised Mueller
// matrices of the coherent parts added through the thick layers.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "aniso.hpp"
#include "aniso_internal.hpp"

namespace filmstack {

using aniso_internal::finite;
using aniso_internal::flow;
using aniso_internal::kNaN;
using aniso_internal::Mat2;
using aniso_internal::propagators;

namespace {

using Real4 = std::array<double, 16>;  // row-major

// The Mueller matrix of a Jones matrix j [out][in] between mode bases whose
// power flows are f_in and f_out (each amplitude scaled by sqrt(f_out /
// f_in), so that M00 is the mean power of the two inputs). Stokes vectors
// (I, I_2 - I_1, 2 Re(E_2 conj E_1), 2 Im(E_1 conj E_2)) of the amplitudes
// (E_1, E_2) on the two modes (s-like, p-like).
Real4 mueller(const Mat2& j, const double (&f_in)[2], const double (&f_out)[2]) {
  // A mode that carries no power (an evanescent wave) has no Stokes
  // vector: its row and column are 0 rather than 0 / 0.
  cplx a[2][2];
  for (std::size_t o = 0; o < 2; ++o) {
    for (std::size_t i = 0; i < 2; ++i) {
      const bool carried = f_in[i] > 0.0 && f_out[o] > 0.0;
      a[o][i] = carried ? j[o * 2 + i] * std::sqrt(f_out[o] / f_in[i]) : cplx{};
    }
  }
  // K = a (x) conj(a) on the coherency vector (E1 E1*, E1 E2*, E2 E1*, E2 E2*).
  cplx k[4][4];
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t q = 0; q < 2; ++q) {
      for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t s2 = 0; s2 < 2; ++s2) {
          k[p * 2 + q][r * 2 + s2] = a[p][r] * std::conj(a[q][s2]);
        }
      }
    }
  }
  // S = A c with A's rows (1, 0, 0, 1), (-1, 0, 0, 1), (0, 1, 1, 0), (0, -i,
  // i, 0); c = A^-1 S with rows (1/2, -1/2, 0, 0), (0, 0, 1/2, i/2), (0, 0,
  // 1/2, -i/2), (1/2, 1/2, 0, 0).
  const cplx I{0.0, 1.0};
  const cplx A[4][4] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 1, 0}, {0, -I, I, 0}};
  const cplx B[4][4] = {
      {0.5, -0.5, 0, 0}, {0, 0, 0.5, 0.5 * I}, {0, 0, 0.5, -0.5 * I}, {0.5, 0.5, 0, 0}};
  Real4 m{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      cplx v = 0.0;
      for (std::size_t x = 0; x < 4; ++x) {
        for (std::size_t y = 0; y < 4; ++y) {
          v += A[r][x] * k[x][y] * B[y][c];
        }
      }
      m[r * 4 + c] = v.real();
    }
  }
  return m;
}

Real4 mul_r(const Real4& a, const Real4& b) {
  Real4 c{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t j = 0; j < 4; ++j) {
        c[i * 4 + j] += a[i * 4 + k] * b[k * 4 + j];
      }
    }
  }
  return c;
}

Real4 scaled(const Real4& a, double f) {
  Real4 c = a;
  for (double& v : c) {
    v *= f;
  }
  return c;
}

// (I - a)^-1 b by elimination with partial pivoting.
Real4 solve_r(Real4 a, Real4 b) {
  for (std::size_t i = 0; i < 16; ++i) {
    a[i] = (i % 5 == 0 ? 1.0 : 0.0) - a[i];
  }
  std::array<std::size_t, 4> row{0, 1, 2, 3};
  for (std::size_t k = 0; k < 4; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < 4; ++i) {
      if (std::abs(a[row[i] * 4 + k]) > std::abs(a[row[p] * 4 + k])) {
        p = i;
      }
    }
    std::swap(row[k], row[p]);
    for (std::size_t i = k + 1; i < 4; ++i) {
      const double f = a[row[i] * 4 + k] / a[row[k] * 4 + k];
      for (std::size_t j = k; j < 4; ++j) {
        a[row[i] * 4 + j] -= f * a[row[k] * 4 + j];
      }
      for (std::size_t j = 0; j < 4; ++j) {
        b[row[i] * 4 + j] -= f * b[row[k] * 4 + j];
      }
    }
  }
  Real4 x{};
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t k = 4; k-- > 0;) {
      double v = b[row[k] * 4 + j];
      for (std::size_t m = k + 1; m < 4; ++m) {
        v -= a[row[k] * 4 + m] * x[m * 4 + j];
      }
      x[k * 4 + j] = v / a[row[k] * 4 + k];
    }
  }
  return x;
}

Real4 add_r(const Real4& a, const Real4& b) {
  Real4 c{};
  for (std::size_t i = 0; i < 16; ++i) {
    c[i] = a[i] + b[i];
  }
  return c;
}

}  // namespace

void AnisoSolver::solve_mixed(const AnisoLayer* layers, const char* flags, std::size_t L,
                              double wavelength, cplx kx, cplx q0, Mueller4& out) {
  if (L < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  if (layers[0].kind != 0) {
    throw std::invalid_argument("the entry medium must be isotropic");
  }
  const Point pt{wavelength, kx, q0};
  std::vector<std::size_t>& inc = incoherent_;
  inc.assign(1, 0);
  for (std::size_t k = 1; k + 1 < L; ++k) {
    if (flags[k] == 'i') {
      inc.push_back(k);
    }
  }
  inc.push_back(L - 1);
  const std::size_t G = inc.size() - 1;  // coherent gaps between incoherent layers
  // The power flow of each mode of a medium (|Sz| of its basis vectors); an
  // evanescent wave's is rounding of 0 (below 1e-12 of the vector's size
  // squared), taken as 0: it carries no power through a thick layer.
  const auto flows = [](const cplx(&v)[4][2], double (&f)[2]) {
    for (std::size_t c = 0; c < 2; ++c) {
      const cplx col[4] = {v[0][c], v[1][c], v[2][c], v[3][c]};
      double size = 0.0;
      for (const cplx& x : col) {
        size += std::norm(x);
      }
      f[c] = std::abs(flow(col));
      f[c] = f[c] > 1e-12 * size ? f[c] : 0.0;
    }
  };
  // From the exit up: the reflection rg seen from inside incoherent layer g
  // (at its bottom, down-going Stokes to up-going) of everything below, and
  // the transmission tg to the exit.
  Real4 r_below{};
  Real4 t_below{};
  for (std::size_t i = 0; i < 16; i += 5) {
    t_below[i] = 1.0;
  }
  bool exit_iso = true;
  // Light exactly at grazing incidence (Re q_0 within rounding of n_0 cos(pi
  // / 2)) does not enter the first layer of another index: r = -1 for s and
  // p whatever lies below (the entry's forward and backward modes
  // coincide), so M_R is the identity and T = 0, the limits the isotropic
  // chain gives (a stack of the entry's index throughout is invisible: T =
  // 1). The chain below would divide two vanishing flows there (both faces
  // of a slab reflect totally).
  if (std::abs(q0.real()) <= 1e-15 * std::abs(layers[0].n)) {
    bool matched = true;
    for (std::size_t k = 1; k < L && matched; ++k) {
      matched = layers[k].kind == 0 && layers[k].n == layers[0].n;
    }
    const double r = matched ? 0.0 : 1.0;
    for (std::size_t i = 0; i < 16; ++i) {
      out.M_R[i] = i % 5 == 0 ? r : 0.0;
      out.M_T[i] = i % 5 == 0 ? 1.0 - r : 0.0;
    }
    out.R[0] = out.R[1] = r;
    out.T[0] = out.T[1] = 1.0 - r;
    return;
  }
  for (std::size_t g = G; g-- > 0;) {
    Mat2 rd{};
    Mat2 td{};
    Mat2 ru{};
    Mat2 tu{};
    Modes top;
    Modes bottom;
    down(layers, inc[g], inc[g + 1], pt, rd, td, top, bottom);
    up(layers, inc[g], inc[g + 1], pt, ru, tu);
    if (g + 1 == G) {
      exit_iso = bottom.isotropic;
    }
    double ft_f[2];
    double ft_b[2];
    double fb_f[2];
    double fb_b[2];
    flows(top.F, ft_f);
    flows(top.B, ft_b);
    flows(bottom.F, fb_f);
    flows(bottom.B, fb_b);
    const Real4 Rd = mueller(rd, ft_f, ft_b);
    const Real4 Td = mueller(td, ft_f, fb_f);
    const Real4 Ru = mueller(ru, fb_b, fb_f);
    const Real4 Tu = mueller(tu, fb_b, ft_b);
    // The incoherent layer below the gap, one pass down (top to bottom) and
    // one up, as Mueller matrices on its modes. Isotropic: its single pass in
    // power (the same for s and p, whose q are equal), floored as the
    // isotropic chain does. Anisotropic: the Mueller matrices of the
    // propagators on its forward and backward modes, which keep the
    // retardance of each pass (each beam's polarisation) while the beams add
    // in power.
    double pass = 1.0;
    bool pass_matrices = false;
    Real4 p_down{};
    Real4 p_up{};
    if (g + 1 < G) {
      const std::size_t k = inc[g + 1];
      if (bottom.isotropic) {
        const double att =
            std::exp(-2.0 * detail::kTwoPi / wavelength * bottom.q.imag() * layers[k].d);
        pass = std::max(att, detail::kMinPassPower);
      } else {
        Mat2 pf{};
        Mat2 qb{};
        propagators(bottom, wavelength, layers[k].d, pf, qb);
        p_down = mueller(pf, fb_f, fb_f);
        p_up = mueller(qb, fb_b, fb_b);
        pass_matrices = true;
      }
    }
    // Down, reflected, up through the layer below.
    const Real4 rp =
        pass_matrices ? mul_r(p_up, mul_r(r_below, p_down)) : scaled(r_below, pass * pass);
    // Up-going light in the layer below: U = rp (Td S + Ru U); reflected out
    // of the gap Tu U; transmitted down (I - Ru rp)^-1 Td S.
    // Where no power crosses the gap (Td = 0: the layer below is lit by an
    // evanescent wave only) nothing comes back either: a lossless slab behind
    // total reflection on both faces would make I - rp Ru singular.
    bool crosses = false;
    for (const double v : Td) {
      crosses = crosses || v != 0.0;
    }
    if (!crosses) {
      r_below = Rd;
      t_below = Real4{};
      continue;
    }
    // Light trapped in a lossless layer between two faces that reflect all
    // but ~1e-16 or less makes I - rp Ru singular in double precision (its
    // geometric series sums what enters, at most that ~1e-16, back out): such
    // a non-finite sum is dropped, as the light that takes part in it is
    // below the rounding of the result.
    const auto finite = [](const Real4& m) {
      bool ok = true;
      for (const double v : m) {
        ok = ok && std::isfinite(v);
      }
      return ok;
    };
    Real4 up_flux = solve_r(mul_r(rp, Ru), mul_r(rp, Td));
    Real4 down_flux = solve_r(mul_r(Ru, rp), Td);
    if (!finite(up_flux) || !finite(down_flux)) {
      up_flux = Real4{};
      down_flux = Td;
    }
    r_below = add_r(Rd, mul_r(Tu, up_flux));
    t_below = mul_r(pass_matrices ? mul_r(t_below, p_down) : scaled(t_below, pass), down_flux);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    out.M_R[i] = r_below[i];
    out.M_T[i] = exit_iso ? t_below[i] : kNaN;
  }
  // s light is S = (1, -1, 0, 0), p light (1, 1, 0, 0).
  out.R[0] = r_below[0] - r_below[1];
  out.R[1] = r_below[0] + r_below[1];
  out.T[0] = t_below[0] - t_below[1];
  out.T[1] = t_below[0] + t_below[1];
}

}  // namespace filmstack
