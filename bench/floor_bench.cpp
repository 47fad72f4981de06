// Per-point cost of the solvers against their arithmetic floor: the
// transcendental functions and complex divisions that the arithmetic cannot
// avoid, evaluated on the same arguments without any of the bookkeeping
// around them. Also counts heap allocations per grid point in the steady
// state of a reused solver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "kernels.hpp"
#include "lanes.hpp"
#include "scalar.hpp"
#include "workloads.hpp"

namespace {

std::atomic<long> g_allocs{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using filmstack::cplx;
using filmstack::mul;
using filmstack::SinCos;
using filmstack::bench::Workload;

constexpr int kW = 41;  // 400..800 nm
constexpr int kA = 10;  // 0..81 deg

struct Grid {
  std::vector<double> wl;
  std::vector<double> theta;
};

Grid grid() {
  Grid g;
  for (int i = 0; i < kW; ++i) g.wl.push_back(400.0 + 400.0 * i / (kW - 1));
  for (int j = 0; j < kA; ++j) g.theta.push_back(81.0 * j / (kA - 1) * 0.017453292519943295);
  return g;
}

// The unavoidable operations of one coherent solve (or sub-stack solve) of
// layers [0, N) starting from theta0, on the real arguments.
double floor_chain(const cplx* n, std::size_t N, cplx theta0, bool reverse, cplx* cosines) {
  SinCos sc = filmstack::sin_cos(theta0);
  cosines[reverse ? N - 1 : 0] = sc.cos;
  double acc = 0.0;
  for (std::size_t step = 1; step < N; ++step) {
    const std::size_t k = reverse ? N - 1 - step : step;
    const std::size_t from = reverse ? k + 1 : k - 1;
    const cplx q = mul(n[from], sc.sin) / n[k];
    sc = filmstack::sin_cos(std::asin(q));
    cosines[k] = sc.cos;
    acc += sc.cos.real();
  }
  return acc;
}

double floor_transfer(const cplx* n, const double* d, const cplx* cosines, std::size_t N,
                      double wl) {
  double acc = 0.0;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const cplx kh = mul(n[i], cosines[i]);
    const cplx kj = mul(n[i + 1], cosines[i + 1]);
    const cplx a = mul(n[i + 1], cosines[i]);
    const cplx b = mul(n[i], cosines[i + 1]);
    // r and 1/t for s and p.
    acc += ((kh - kj) / (kh + kj)).real() + ((kh + kj) / (2.0 * kh)).real();
    acc += ((a - b) / (b + a)).real() + ((b + a) / (2.0 * kh)).real();
    if (i + 2 < N) {
      const cplx delta = kj * (6.283185307179586 * d[i + 1] / wl);
      const cplx E = std::exp(cplx{std::fmin(delta.imag(), 35.0), -delta.real()});
      acc += (cplx{1.0, 0.0} / E).real();
    }
  }
  // r_total for s and p.
  acc += (cosines[0] / cosines[N - 1]).real() + (cosines[N - 1] / cosines[0]).real();
  return acc;
}

double floor_point(const Workload& w, cplx* buf, double theta, double wl) {
  const std::size_t N = w.n.size();
  if (w.flags.empty()) {
    double acc = floor_chain(w.n.data(), N, cplx{theta, 0.0}, false, buf);
    return acc + floor_transfer(w.n.data(), w.d.data(), buf, N, wl);
  }
  // Mixed stack C: chain over all layers, one sub-stack (layers 0..2) solved
  // forward on that chain and backward on a chain of its own, one touching
  // pair (layers 2, 3) with two Fresnel evaluations, one pass power exp.
  double acc = floor_chain(w.n.data(), N, cplx{theta, 0.0}, false, buf);
  acc += floor_transfer(w.n.data(), w.d.data(), buf, 3, wl);
  cplx back[3];
  const cplx q = mul(w.n[0], filmstack::sin_c(cplx{theta, 0.0})) / w.n[2];
  acc += floor_chain(w.n.data(), 3, std::asin(q), true, back);
  acc += floor_transfer(w.n.data(), w.d.data(), back, 3, wl);
  for (int k = 0; k < 2; ++k) {
    const cplx na = w.n[2];
    const cplx nb = w.n[3];
    const cplx ca = buf[2];
    const cplx cb = buf[3];
    acc += ((mul(na, ca) - mul(nb, cb)) / (mul(na, ca) + mul(nb, cb))).real();
    acc += ((mul(na, cb) - mul(nb, ca)) / (mul(nb, ca) + mul(na, cb))).real();
    acc += (mul(2.0 * na, ca) / (mul(nb, ca) + mul(na, cb))).real();
    acc += (mul(2.0 * na, ca) / (mul(na, ca) + mul(nb, cb))).real();
  }
  acc += std::exp(-(w.n[2].imag() * buf[2].real()) * 12.566370614359172 / wl * w.d[2]);
  return acc;
}

void BM_Floor(benchmark::State& state, const Workload& w) {
  const Grid g = grid();
  std::vector<cplx> buf(w.n.size());
  for (auto _ : state) {
    for (double wl : g.wl) {
      for (double th : g.theta) {
        benchmark::DoNotOptimize(floor_point(w, buf.data(), th, wl));
      }
    }
  }
  state.counters["ns_per_point"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kW * kA,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Solver(benchmark::State& state, const Workload& w) {
  const Grid g = grid();
  filmstack::CoherentSolver coh;
  filmstack::IncoherentSolver inc;
  auto point = [&](double th, double wl) {
    return w.flags.empty()
               ? coh.solve(w.n.data(), w.d.data(), w.n.size(), cplx{th, 0.0}, wl, false, false)
               : inc.solve(w.n.data(), w.d.data(), w.flags.data(), w.n.size(), th, wl);
  };
  benchmark::DoNotOptimize(point(0.1, 500.0));  // buffers grow once
  const long before = g_allocs.load();
  long points = 0;
  for (auto _ : state) {
    for (double wl : g.wl) {
      for (double th : g.theta) {
        benchmark::DoNotOptimize(point(th, wl));
      }
    }
    points += kW * kA;
  }
  state.counters["allocs_per_point"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(points);
  state.counters["ns_per_point"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kW * kA,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Floor and solver timed in alternation, grid by grid, keeping the fastest
// pass of each: a drift of the machine's speed during the run then hits
// both alike, and the ratio is that of their best conditions.
void BM_Paired(benchmark::State& state, const Workload& w) {
  const Grid g = grid();
  std::vector<cplx> buf(w.n.size());
  filmstack::CoherentSolver coh;
  filmstack::IncoherentSolver inc;
  auto solve = [&](double th, double wl) {
    return w.flags.empty()
               ? coh.solve(w.n.data(), w.d.data(), w.n.size(), cplx{th, 0.0}, wl, false, false)
               : inc.solve(w.n.data(), w.d.data(), w.flags.data(), w.n.size(), th, wl);
  };
  using clock = std::chrono::steady_clock;
  double best_floor = 1e300;
  double best_solver = 1e300;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (double wl : g.wl) {
      for (double th : g.theta) {
        benchmark::DoNotOptimize(floor_point(w, buf.data(), th, wl));
      }
    }
    auto t1 = clock::now();
    for (double wl : g.wl) {
      for (double th : g.theta) {
        benchmark::DoNotOptimize(solve(th, wl));
      }
    }
    auto t2 = clock::now();
    best_floor = std::min(best_floor, std::chrono::duration<double, std::nano>(t1 - t0).count());
    best_solver = std::min(best_solver, std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  state.counters["floor_ns_per_point"] = best_floor / (kW * kA);
  state.counters["solver_ns_per_point"] = best_solver / (kW * kA);
  state.counters["ratio"] = best_solver / best_floor;
}

// Today's vector solver against the scalar transfer-matrix solver it
// replaced (kept here as the baseline), on the module's own grid shape (41
// wavelengths x 82 angles, 0..81 deg), timed in alternation, fastest pass of
// each; also the new solver's allocations per point in the steady state.
void BM_Baseline(benchmark::State& state, const Workload& w) {
  constexpr int kAng = 82;
  std::vector<double> theta;
  std::vector<double> sn;
  std::vector<double> cs;
  for (int j = 0; j < kAng; ++j) {
    theta.push_back(81.0 * j / (kAng - 1) * 0.017453292519943295);
    sn.push_back(std::sin(theta.back()));
    cs.push_back(std::cos(theta.back()));
  }
  const Grid g = grid();
  filmstack::CoherentSolver coh;
  filmstack::IncoherentSolver inc;
  filmstack::LaneSolver lanes;
  std::vector<double> out(4 * kAng);
  const char* flags = w.flags.empty() ? nullptr : w.flags.data();
  auto old_point = [&](double th, double wl) {
    return w.flags.empty()
               ? coh.solve(w.n.data(), w.d.data(), w.n.size(), cplx{th, 0.0}, wl, false, false)
               : inc.solve(w.n.data(), w.d.data(), w.flags.data(), w.n.size(), th, wl);
  };
  auto new_row = [&](double wl) {
    lanes.prepare(w.n.data(), w.d.data(), flags, w.n.size(), wl);
    lanes.solve(sn.data(), cs.data(), kAng, out.data(), out.data() + kAng, out.data() + 2 * kAng,
                out.data() + 3 * kAng);
    benchmark::DoNotOptimize(out.data());
  };
  new_row(500.0);  // buffers grow once
  benchmark::DoNotOptimize(old_point(0.1, 500.0));
  using clock = std::chrono::steady_clock;
  double best_old = 1e300;
  double best_new = 1e300;
  long allocs = 0;
  long rows = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (double wl : g.wl) {
      for (double th : theta) {
        benchmark::DoNotOptimize(old_point(th, wl));
      }
    }
    auto t1 = clock::now();
    const long before = g_allocs.load();
    for (double wl : g.wl) {
      new_row(wl);
    }
    allocs += g_allocs.load() - before;
    rows += kW;
    auto t2 = clock::now();
    best_old = std::min(best_old, std::chrono::duration<double, std::nano>(t1 - t0).count());
    best_new = std::min(best_new, std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  const double points = static_cast<double>(kW) * kAng;
  state.counters["baseline_ns_per_point"] = best_old / points;
  state.counters["new_ns_per_point"] = best_new / points;
  state.counters["speedup"] = best_old / best_new;
  state.counters["new_allocs_per_point"] =
      static_cast<double>(allocs) / (static_cast<double>(rows) * kAng);
  state.SetLabel(filmstack::LaneSolver::target());
}

const std::vector<Workload> kWorkloads = filmstack::bench::workloads();

int reg = [] {
  for (const Workload& w : kWorkloads) {
    benchmark::RegisterBenchmark("floor/" + w.name, BM_Floor, w);
    benchmark::RegisterBenchmark("solver/" + w.name, BM_Solver, w);
    benchmark::RegisterBenchmark("paired/" + w.name, BM_Paired, w)->MinTime(1.0);
    benchmark::RegisterBenchmark("baseline/" + w.name, BM_Baseline, w)->MinTime(1.0);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
