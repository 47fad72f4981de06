// The benchmark stacks, shared by the C++ microbenchmarks (lengths in nm).
#pragma once

#include <complex>
#include <string>
#include <vector>

namespace filmstack::bench {

// Each stack is a set of parallel arrays: n[i], d[i] and, where given, flags[i] describe one
// layer, the outer media first and last with thickness 0.
struct Workload {
  std::string name;
  std::vector<std::complex<double>> n;
  std::vector<double> d;
  std::string flags;  // empty: coherent
};

inline std::vector<Workload> workloads() {
  using c = std::complex<double>;
  auto bragg = [](c high) {
    Workload w{"", {1.0}, {0.0}, ""};
    // Ten quarter-wave pairs at 550 nm, about 57.3 and 94.2 nm thick; with both outer media, 22
    // entries.
    for (int k = 0; k < 10; ++k) {
      w.n.insert(w.n.end(), {high, 1.46});
      w.d.insert(w.d.end(), {550.0 / (4 * 2.4), 550.0 / (4 * 1.46)});
    }
    w.n.push_back(1.52);
    w.d.push_back(0.0);
    return w;
  };
  Workload A{"A", {1.0, 1.38, 1.52}, {0.0, 100.0, 0.0}, ""};
  Workload B = bragg(2.4);
  B.name = "B";
  Workload Bp = bragg(c{2.4, 0.01});
  Bp.name = "B'";
  Workload C{"C", {1.0, 1.38, c{1.52, 1e-6}, 1.0}, {0.0, 100.0, 1e6, 0.0}, "icii"};
  return {A, B, Bp, C};
}

}  // namespace filmstack::bench
