// AVX2 body of the packed projection (the attention target is built with
// -ffp-contract=off: each multiply and add stays apart).
#include <immintrin.h>

#include <algorithm>

#include "ostrel/ep_cpu/kernels/attention/projection.h"

namespace ostrel::cpu::attn::detail {
namespace {

using V = __m256;
constexpr uint64_t L = 8;
constexpr int R = 6;  // rows to a block
inline V load(const float* p) { return _mm256_loadu_ps(p); }
inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V add(V a, V b) { return _mm256_add_ps(a, b); }

#include "ostrel/ep_cpu/kernels/attention/projection_body.inl"

}  // namespace

uint64_t project_strip_avx2(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d,
                            uint64_t m, uint64_t c0, uint64_t c1) {
  return project_strip_body(x, w, bias, y, rows, d, m, c0, c1);
}

}  // namespace ostrel::cpu::attn::detail
