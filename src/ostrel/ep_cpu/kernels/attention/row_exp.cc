/*
 * Provides the row steps of a softmax (maximum, shifted exponentials with their sum, division by
 * that sum), choosing at each call between a plain loop and an AVX2 body by row length and CPU
 * support.
 */
#include "ostrel/ep_cpu/kernels/attention/row_exp.h"

#include <cmath>

namespace ostrel::cpu::attn {

float exp_shifted_sum_scalar(float* x, uint64_t n, float m) {
  float w = 0.0f;
  for (uint64_t j = 0; j < n; ++j) {
    x[j] = static_cast<float>(std::exp(static_cast<double>(x[j] - m)));
    w += x[j];
  }
  return w;
}

namespace detail {
bool exp_avx2_available() {
  // A function-local static is initialised once, even with several threads calling, so later calls
  // just read the flag.
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}
}  // namespace detail

float exp_shifted_sum(float* x, uint64_t n, float m) {
  if (n >= 8 && detail::exp_avx2_available()) return detail::exp_shifted_sum_avx2(x, n, m);
  return exp_shifted_sum_scalar(x, n, m);
}

float row_max(const float* x, uint64_t n) {
  if (n >= 8 && detail::exp_avx2_available()) return detail::row_max_avx2(x, n);
  float m = -INFINITY;
  for (uint64_t j = 0; j < n; ++j) m = x[j] > m ? x[j] : m;
  return m;
}

void divide_row(float* x, uint64_t n, float w) {
  if (n >= 8 && detail::exp_avx2_available()) return detail::divide_row_avx2(x, n, w);
  for (uint64_t j = 0; j < n; ++j) x[j] /= w;
}

}  // namespace ostrel::cpu::attn
