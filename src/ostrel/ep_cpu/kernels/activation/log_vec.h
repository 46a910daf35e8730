// Vector body of the single-precision natural logarithm: each lane takes the
// C library's own steps (a 16-entry table of 1/c and log c, a cubic in
// double precision, fused where the library's FMA build fuses), so the
// results equal the library's logf bit for bit (checked over every f32
// input). Zero, negative, subnormal and non-finite inputs go to the scalar
// function passed in.
#pragma once

#include <cstdint>

namespace ostrel::cpu::act {

using LogVecLoop = void (*)(const float* in, float* out, uint64_t n, float (*scalar)(float));

void log_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float));

// The body the running CPU supports, or null (chosen once). A body whose
// results on a set of probe inputs differ from this process's logf (another
// C library) is not used.
LogVecLoop log_vec_loop();

// log1pf for inputs in [+0, 1] (Softplus's log1pf(expf(-|x|))), taking the
// library's single-precision steps; other inputs go to `scalar`.
void log1p_unit_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float));
LogVecLoop log1p_unit_loop();

}  // namespace ostrel::cpu::act
