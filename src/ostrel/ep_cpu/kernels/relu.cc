#include "ostrel/ep_cpu/kernels/relu.h"

#include <immintrin.h>

#include "support/internal_error.h"

namespace ostrel::cpu {

void relu_slice(std::span<const float> in, std::span<float> out) {
  support::check_invariant(in.size() == out.size(), "relu_slice: input and output lengths differ");
  const size_t n = in.size();
  const float* src = in.data();
  float* dst = out.data();
  // MAXPS returns its second operand when either is NaN, so zero goes first:
  // a NaN lane keeps its NaN (max(x, 0) with x first would turn it into 0).
  const __m128 zero = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128 a = _mm_max_ps(zero, _mm_loadu_ps(src + i));
    __m128 b = _mm_max_ps(zero, _mm_loadu_ps(src + i + 4));
    __m128 c = _mm_max_ps(zero, _mm_loadu_ps(src + i + 8));
    __m128 d = _mm_max_ps(zero, _mm_loadu_ps(src + i + 12));
    _mm_storeu_ps(dst + i, a);
    _mm_storeu_ps(dst + i + 4, b);
    _mm_storeu_ps(dst + i + 8, c);
    _mm_storeu_ps(dst + i + 12, d);
  }
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, _mm_max_ps(zero, _mm_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] = relu_scalar(src[i]);
}

}  // namespace ostrel::cpu
