#include "engine.hpp"

#include <cmath>
#include <stdexcept>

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

}  // namespace filmstack::engine
