// The R/T sweep of one stack over the wavelength-by-angle grid, on the vector
// kernels and the grid engine.
#pragma once

#include <array>

#include "engine.hpp"

namespace filmstack::sweep {

// R_avg, T_avg, R_s, R_p, T_s, T_p into out[0..5], each W A doubles in row
// order (wavelength, angle). `flags` is null for a coherent stack, else one
// character per layer ('i' marks an incoherent layer; an empty string still
// marks the stack as mixed). A null output is not wanted and not written.
void rt(const engine::StackGrid& g, const char* flags, const std::array<double*, 6>& out);

}  // namespace filmstack::sweep
