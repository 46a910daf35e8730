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
  void (*leaky_relu)(const float* in, float* out, uint64_t n, float alpha);
  void (*thresholded_relu)(const float* in, float* out, uint64_t n, float alpha);
  void (*hard_sigmoid)(const float* in, float* out, uint64_t n, float alpha, float beta);
  // out[i] = x >= 0 ? x : x * slope[i]
  void (*prelu)(const float* x, const float* slope, float* out, uint64_t n);
  // The two-branch logistic function with e = expf(x >= 0 ? -x : x) from
  // `exp_row`: x >= 0 ? 1 / (e + 1) : e / (e + 1) (a NaN keeps its sign and
  // takes the second branch).
  void (*sigmoid)(const float* in, float* out, uint64_t n, ExpRow exp_row);
};

const ActivationLoops* activation_loops_baseline();
const ActivationLoops* activation_loops_avx2();
const ActivationLoops* activation_loops_avx512();

// The widest table the running CPU supports, chosen once.
const ActivationLoops& activation_loops();

}  // namespace ostrel::cpu::act
