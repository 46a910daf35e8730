// Vector body of the single-precision tanh: each lane follows the C
// library's own single-precision steps, so the results equal the library's
// tanhf bit for bit (checked over every f32 input); non-finite inputs go to
// the scalar function passed in.
#pragma once

#include <cstdint>

namespace ostrel::cpu::act {

using TanhVecLoop = void (*)(const float* in, float* out, uint64_t n, float (*scalar)(float));

void tanh_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float));
void tanh_vec_avx2(const float* in, float* out, uint64_t n, float (*scalar)(float));

// The widest body the running CPU supports that gives the library's bits
// on a probe set, or null (chosen once).
TanhVecLoop tanh_vec_loop();

}  // namespace ostrel::cpu::act
