// Vector bodies of Float32 Pow with an exponent of 2 or 3: the power in
// double lanes (the square exact, the cube rounded once to 53 bits), kept
// only where it lies far enough from an f32 rounding midpoint that the
// library's powf rounds it the same way. Other lanes (non-finite bases,
// results in the f32 subnormal range or near overflow, results close to a
// midpoint) are recomputed by the scalar power passed in, called with the
// same exponent, so the output equals powf's bits (checked over every f32
// base for both exponents). The library's powf must be passed as a pointer:
// a call written as pow(x, 2.0f) is folded by the compiler into x * x, which
// differs from powf for many results in the subnormal range.
#pragma once

#include <cstdint>

namespace ostrel::cpu::ew {

// dst[i] = powf(src[i], 2) (the square loops) or powf(src[i], 3) (the cube
// loops); src may be dst itself (in place), but no other overlap is allowed.
using PowVecLoop = void (*)(const float* src, float* dst, uint64_t n, float (*scalar)(float, float));

void pow_square_avx512(const float* src, float* dst, uint64_t n, float (*scalar)(float, float));
void pow_square_avx2(const float* src, float* dst, uint64_t n, float (*scalar)(float, float));
void pow_cube_avx512(const float* src, float* dst, uint64_t n, float (*scalar)(float, float));
void pow_cube_avx2(const float* src, float* dst, uint64_t n, float (*scalar)(float, float));

// The body for the exponent 2 or 3 that the running CPU supports (chosen
// once); null for any other exponent.
PowVecLoop pow_vec_loop(double exponent);

}  // namespace ostrel::cpu::ew
