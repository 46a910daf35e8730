// Flat Float32 loops of the activation kinds whose vector and scalar forms
// agree bit for bit (sign-bit operations, rounding, square root, division,
// comparisons and selects), plus the polynomial groups of SiLU. One table
// per instruction-set level; the wider-ISA translation units share no inline
// code with baseline callers.
#pragma once

#include <cstdint>

namespace ostrel::cpu::act {

struct ActivationLoops {
  using Unary = void (*)(const float* in, float* out, uint64_t n);
  // y[k] = expf(x[k] - m), the row exponential of the normalisation kernels.
  using ExpRow = void (*)(const float* x, float* y, uint64_t n, float m);
  Unary abs, neg, ceil, floor, round, sqrt, reciprocal, sign, softsign, relu;
  // SiLU's polynomial form over n elements (n a multiple of 4); non-finite
  // inputs are left for the caller to recompute.
  Unary silu_poly;
  // Relu of Float16 or BFloat16 bits, `infinity` the type's infinity: below
  // zero is the sign set over a magnitude from the smallest subnormal to
  // infinity (-0 and NaN pass), the test on the widened value.
  void (*relu_half)(const uint16_t* in, uint16_t* out, uint64_t n, uint16_t infinity);
  void (*leaky_relu)(const float* in, float* out, uint64_t n, float alpha);
  void (*thresholded_relu)(const float* in, float* out, uint64_t n, float alpha);
  void (*hard_sigmoid)(const float* in, float* out, uint64_t n, float alpha, float beta);
  // out[i] = x >= 0 ? x : x * slope[i]
  void (*prelu)(const float* x, const float* slope, float* out, uint64_t n);
  // The two-branch logistic function with e = expf(x >= 0 ? -x : x) from
  // `exp_row`: x >= 0 ? 1 / (e + 1) : e / (e + 1) (a NaN keeps its sign and
  // takes the second branch).
  void (*sigmoid)(const float* in, float* out, uint64_t n, ExpRow exp_row);
  // Softplus's pieces: out = -|x| (the sign bit set), and y = (x > 0 ? x :
  // +0) + y, which is maxNum(x, 0) + y for every x but NaN; returns whether
  // some x is NaN.
  Unary neg_abs;
  bool (*softplus_sum)(const float* x, float* y, uint64_t n);
};

// Asks for the `count` floats that follow x and y (the next block of a
// blocked pass) to come into the cache, y for writing: their memory traffic
// then overlaps the current block's arithmetic.
inline void prefetch_next_block(const float* x, float* y, uint64_t count) {
  for (uint64_t i = 0; i < count; i += 16) {
    __builtin_prefetch(x + i, 0);
    __builtin_prefetch(y + i, 1);
  }
}

const ActivationLoops* activation_loops_baseline();
const ActivationLoops* activation_loops_avx2();
const ActivationLoops* activation_loops_avx512();

// The widest table the running CPU supports, chosen once.
const ActivationLoops& activation_loops();

}  // namespace ostrel::cpu::act
