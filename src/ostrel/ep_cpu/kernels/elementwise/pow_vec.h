// Vector body of Float32 Pow with an exponent of 2: the exact square in
// double lanes, kept only where it lies far enough from an f32 rounding
// midpoint that the library's powf rounds it the same way. Other lanes
// (non-finite bases, results in the f32 subnormal range or near overflow,
// results close to a midpoint) are recomputed by the scalar function passed
// in, so the output equals powf's bits (checked over every f32 base). Cubes
// are left to powf: its own error reaches a third of an f32 unit, too close
// to every midpoint for a margin.
#pragma once

#include <cstdint>

namespace ostrel::cpu::ew {

using PowVecLoop = void (*)(float* data, uint64_t n, float (*scalar)(float));

void pow_square_avx512(float* data, uint64_t n, float (*scalar)(float));

// The body the running CPU supports (chosen once).
PowVecLoop pow_vec_loop();

}  // namespace ostrel::cpu::ew
