// Vector kernels of LaneSolver, compiled once per instruction-set target and
// chosen at run time (see lanes.hpp for the arithmetic): the layout, R and T,
// the amplitudes. The other quantities' kernels are lanes_inside.cpp,
// lanes_derivatives.cpp and lanes_mixed.cpp.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here once more for each further target, so the path has
// to lead back to this very file; if the file moves or is renamed, the string must follow.
#define HWY_TARGET_INCLUDE "optics/lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// clang-format off: foreach_target must come before highway.h
#include <hwy/highway.h>
// clang-format on

#include "lanes_common-inl.hpp"

// From here to HWY_AFTER_NAMESPACE the code is compiled anew for each target, each time inside a
// different HWY_NAMESPACE, which keeps the copies of one kernel from clashing at link time.
HWY_BEFORE_NAMESPACE();
namespace filmstack::lanes_impl::HWY_NAMESPACE {

// Works through the points N at a time: load_points fills the lanes, normal_components puts the
// normal wave numbers into the scratch, and the coherent or the mixed solution reads them from
// there, so this order is fixed. The grid is read from p0 on, but the outputs are written from 0.
void SolveLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid, std::size_t p0,
                std::size_t count, double* R_s, double* R_p, double* T_s, double* T_p) {
  const D d;
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  std::array<double, HWY_MAX_LANES_D(D)> out[4] = {};
  for (std::size_t at = 0; at < count; at += N) {
    // The last group may be short: with count = 10 and N = 4 the groups hold 4, 4 and 2 points.
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    // Snell's invariant beta = n_0 sin t_0; q_0 = n_0 cos t_0; q^2 = n^2 -
    // beta^2 (see normal_components).
    normal_components(lanes, c0, q_re, q_im);
    V res[4];
    if (!row.mixed) {
      const Powers p = solve_range(lanes, 0, L - 1, false);
      res[0] = p.R[0];
      res[1] = p.R[1];
      res[2] = p.T[0];
      res[3] = p.T[1];
    } else {
      mixed_chain(lanes, res, nullptr);
    }
    // Same order as res, R before T and s before p; both branches above have to fill res that way.
    double* dst[4] = {R_s, R_p, T_s, T_p};
    for (int q = 0; q < 4; ++q) {
      // StoreU writes a whole vector, so it goes to a buffer first and only the `here` valid
      // values are copied on. Storing straight into the caller's array would run past its end in a
      // short last group.
      hn::StoreU(res[q], d, out[q].data());
      std::memcpy(dst[q] + at, out[q].data(), here * sizeof(double));
    }
  }
}

// Complex r and t of both polarisations (coherent stacks), from the column
// of the transfer matrix: r = M10 / M00, t = 2^-K / M00 (times n_in / n_out
// for p light, see GradientLanes).
void AmplitudeLanes(LaneSolver::Row& row, double* scratch, const LaneSolver::Grid& grid,
                    std::size_t p0, std::size_t count, cplx* r_s, cplx* r_p, cplx* t_s, cplx* t_p) {
  const D d;
  const auto [N, L, q_re, q_im, lanes] = frame_of(row, scratch);
  std::array<double, HWY_MAX_LANES_D(D)> re{};
  std::array<double, HWY_MAX_LANES_D(D)> im{};
  cplx* const rs[2] = {r_s, r_p};
  cplx* const ts[2] = {t_s, t_p};
  for (std::size_t at = 0; at < count; at += N) {
    const std::size_t here = std::min(N, count - at);
    V s0;
    V c0;
    load_points(row, grid, p0 + at, here, s0, c0);
    normal_components(lanes, c0, q_re, q_im);
    const Powers p = solve_range(lanes, 0, L - 1, false);
    // Formed anew for each vector, since its lanes can belong to different grid rows and so to
    // different indices.
    const C c_p = smith(lanes.n(0), lanes.n(L - 1));  // n_in / n_out
    for (std::size_t pol = 0; pol < 2; ++pol) {
      const C a = p.col[pol].a;
      // A scale common to both entries of the column cancels in this quotient; t has no such
      // quotient and goes through transmitted() instead.
      const C r = smith(p.col[pol].b, a);
      const C t = transmitted(p, pol, c_p);
      for (const auto& [v, dst] : {std::pair{r, rs[pol]}, std::pair{t, ts[pol]}}) {
        hn::StoreU(v.re, d, re.data());
        hn::StoreU(v.im, d, im.data());
        for (std::size_t l = 0; l < here; ++l) {
          dst[at + l] = cplx{re[l], im[l]};
        }
      }
    }
  }
}

std::size_t LaneCount() { return hn::Lanes(D()); }
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace filmstack::lanes_impl::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filmstack {
namespace lanes_impl {
// The exports build the per-target function tables that HWY_DYNAMIC_DISPATCH reads below. They sit
// under HWY_ONCE because the tables and the LaneSolver members may be defined only once.
HWY_EXPORT(SolveLanes);
HWY_EXPORT(AmplitudeLanes);
HWY_EXPORT(LaneCount);
HWY_EXPORT(TargetName);
}  // namespace lanes_impl

// Numbers the gaps between consecutive incoherent layers: -1 where the two layers touch, otherwise
// a running sub-stack number. The flags "iccicii" give incoherent = {0, 3, 5, 6}, gaps = {0, 1,
// -1} and a return value of 2.
std::size_t detail::group(const char* c, std::size_t num_layers,
                          std::vector<std::size_t>& incoherent, std::vector<std::int32_t>& gaps) {
  incoherent.clear();
  for (std::size_t i = 0; i < num_layers; ++i) {
    if (c[i] == 'i') {
      incoherent.push_back(i);
    }
  }
  if (incoherent.empty()) {
    // K - 1 gap entries would wrap around: no layer to start the chain from.
    throw std::length_error("vector too long");
  }
  gaps.assign(incoherent.size() - 1, -1);
  std::size_t sub_stacks = 0;
  for (std::size_t j = 0; j + 1 < incoherent.size(); ++j) {
    if (incoherent[j + 1] - incoherent[j] > 1) {
      gaps[j] = static_cast<std::int32_t>(sub_stacks++);
    }
  }
  return sub_stacks;
}

void LaneSolver::layout(const double* d, const char* c, std::size_t num_layers) {
  Row& r = row_;
  r.L = num_layers;
  r.mixed = c != nullptr;
  if (r.mixed) {
    detail::group(c, num_layers, r.incoherent, gaps_);
    if (r.incoherent.size() < 2) {
      throw std::invalid_argument("Incoherent system needs >= 2 incoherent layers.");
    }
  } else if (num_layers < 2) {
    throw std::invalid_argument("Coherent system needs >= 2 layers.");
  }
  r.zero.assign(num_layers, 0);
  r.d.assign(num_layers, 0.0);
  r.d2.assign(num_layers, 0.0);
  r.d2pi.assign(num_layers, 0.0);
  for (std::size_t k = 0; k < num_layers; ++k) {
    r.zero[k] = static_cast<char>(d[k] == 0.0);
    r.d[k] = d[k];
    r.d2[k] = 2.0 * d[k];
    r.d2pi[k] = detail::kTwoPi * d[k];
  }
  r.N = 0;  // the per-lane rows are sized (and forgotten) at the first vector
  r.q_version = Row::kNoQ;
  // The scratch of this layout (see ScratchLayout).
  scratch_.resize(ScratchLayout::size(r.mixed ? ScratchLayout::kMixed : ScratchLayout::kCoherent,
                                      num_layers, lanes()));
}

void LaneSolver::solve(const Grid& grid, std::size_t p0, std::size_t count, double* R_s,
                       double* R_p, double* T_s, double* T_p) {
  HWY_DYNAMIC_DISPATCH(lanes_impl::SolveLanes)(row_, scratch_.data(), grid, p0, count, R_s, R_p,
                                               T_s, T_p);
}

void LaneSolver::amplitudes(const Grid& grid, std::size_t p0, std::size_t count, cplx* r_s,
                            cplx* r_p, cplx* t_s, cplx* t_p) {
  // Incoherent layers add in power, so a mixed stack has no single complex r or t to return.
  if (row_.mixed) {
    throw std::logic_error("LaneSolver::amplitudes: coherent stacks only");
  }
  HWY_DYNAMIC_DISPATCH(lanes_impl::AmplitudeLanes)(row_, scratch_.data(), grid, p0, count, r_s, r_p,
                                                   t_s, t_p);
}

// Keeps the pointer n, not a copy, so the caller's index array must stay alive and in place for as
// long as the single-row calls below are used. The thicknesses are copied by layout().
void LaneSolver::prepare(const cplx* n, const double* d, const char* c, std::size_t num_layers,
                         double wavelength) {
  layout(d, c, num_layers);
  single_row_ = n;
  single_wavelength_ = wavelength;
}

LaneSolver::Grid LaneSolver::single_grid(const double* sin0, const double* cos0,
                                         std::size_t count) const {
  Grid g;
  g.rows = reinterpret_cast<const char*>(single_row_);
  // With a stride of 0 and A = count, each point p < count falls in row 0, column p.
  g.row_stride = 0;
  // Points into this solver, so the grid must not outlive it, and a later prepare() changes the
  // wavelength that the grid sees.
  g.wavelengths = &single_wavelength_;
  g.sin0 = sin0;
  g.cos0 = cos0;
  g.A = count;
  return g;
}

void LaneSolver::solve(const double* sin0, const double* cos0, std::size_t count, double* R_s,
                       double* R_p, double* T_s, double* T_p) {
  solve(single_grid(sin0, cos0, count), 0, count, R_s, R_p, T_s, T_p);
}

void LaneSolver::gradient(const double* sin0, const double* cos0, std::size_t count,
                          const GradientOut& out) {
  gradient(single_grid(sin0, cos0, count), 0, count, out);
}

void LaneSolver::amplitudes(const double* sin0, const double* cos0, std::size_t count, cplx* r_s,
                            cplx* r_p, cplx* t_s, cplx* t_p) {
  amplitudes(single_grid(sin0, cos0, count), 0, count, r_s, r_p, t_s, t_p);
}

std::size_t LaneSolver::lanes() { return HWY_DYNAMIC_DISPATCH(lanes_impl::LaneCount)(); }

const char* LaneSolver::target() { return HWY_DYNAMIC_DISPATCH(lanes_impl::TargetName)(); }

// Changing the target can change lanes(), by which layout() sized the scratch, so call layout() or
// prepare() again before solving with an existing LaneSolver.
void lanes_force_targets(std::int64_t mask) { hwy::SetSupportedTargetsForTest(mask); }

std::vector<std::pair<std::int64_t, const char*>> lanes_targets() {
  std::vector<std::pair<std::int64_t, const char*>> out;
  for (const int64_t t : hwy::SupportedAndGeneratedTargets()) {
    // The first member is the target's bit, usable as a mask for lanes_force_targets().
    out.emplace_back(t, hwy::TargetName(t));
  }
  return out;
}

}  // namespace filmstack
#endif  // HWY_ONCE
