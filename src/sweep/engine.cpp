#include "engine.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace filmstack::engine {

namespace {
constexpr double kDegToRad = 0.017453292519943295;  // pi / 180
}  // namespace

std::vector<double> to_radians(const std::vector<double>& angles) {
  std::vector<double> rad(angles.size());
  for (std::size_t j = 0; j < angles.size(); ++j) {
    if (std::fabs(angles[j]) > 90.0) {
      throw std::domain_error("Angle out of range: Absolute value of angle must be <= 90 degrees.");
    }
    // Every quantity is even in the angle of incidence (the plane of
    // incidence is the same for -theta), so the sign is folded here, where
    // the angle enters: a grid symmetric about 0 comes out symmetric bit for
    // bit whatever the kernels' rounding.
    rad[j] = std::fabs(angles[j]) * kDegToRad;
  }
  return rad;
}

namespace {

std::atomic<int> configured{0};

// OMP_NUM_THREADS's first entry when it is a count >= 1 (OpenMP's own rule
// for the outermost level), else 0.
int from_environment() {
  const char* v = std::getenv("OMP_NUM_THREADS");
  if (v == nullptr) {
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (end == v || errno != 0 || n < 1 || n > 1 << 20 || (*end != '\0' && *end != ',')) {
    return 0;
  }
  return static_cast<int>(n);
}

// The processors this process may run on: its affinity mask where the
// system has one, else the machine's hardware threads.
int usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int default_size() {
  // Read once: the environment is the user's setting at start-up.
  static const int size = [] {
    const int n = from_environment();
    return n > 0 ? n : usable_cores();
  }();
  return size;
}

}  // namespace

int team_size() {
  const int n = configured.load(std::memory_order_relaxed);
  return n > 0 ? n : default_size();
}

int set_team_size(int n) {
  if (n < 0) {
    throw std::invalid_argument("the team size must be >= 1 (or 0 for the default), got " +
                                std::to_string(n) + ".");
  }
  return configured.exchange(n, std::memory_order_relaxed);
}

int probe_team() {
  std::atomic<int> seen{0};
  on_team(true, 0, [&] { seen.fetch_add(1, std::memory_order_relaxed); });
  return seen.load();
}

}  // namespace filmstack::engine
