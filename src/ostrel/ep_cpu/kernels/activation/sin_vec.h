// Vector bodies of the single-precision sine and cosine: each lane takes the C library's
// own steps (the argument widened to double, reduced by the nearest multiple
// of pi/2 below 120, the sine or cosine polynomial of the quadrant, fused
// where the library's FMA build fuses, one rounding to f32), so the results
// equal the library's sinf and cosf bit for bit (checked over every f32 input).
// Inputs of magnitude 120 and above and non-finite ones go to the scalar
// function passed in.
#pragma once

#include <cstdint>

namespace ostrel::cpu::act {

using SinVecLoop = void (*)(const float* in, float* out, uint64_t n, float (*scalar)(float));

void sin_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float));
void cos_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float));

// The bodies the running CPU supports, or null (chosen once). A body whose
// results on a set of probe inputs differ from this process's sinf or cosf
// (another C library) is not used.
SinVecLoop sin_vec_loop();
SinVecLoop cos_vec_loop();

}  // namespace ostrel::cpu::act
