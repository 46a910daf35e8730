// AVX-512 body of the packed projection (the attention target is built with
// -ffp-contract=off: each multiply and add stays apart).
#include <immintrin.h>

#include <algorithm>

#include "ostrel/ep_cpu/kernels/attention/projection.h"

namespace ostrel::cpu::attn::detail {
namespace {

using V = __m512;
constexpr uint64_t L = 16;
constexpr int R = 8;  // rows to a block
inline V load(const float* p) { return _mm512_loadu_ps(p); }
inline void store(float* p, V v) { _mm512_storeu_ps(p, v); }
inline V broadcast(const float* p) { return _mm512_set1_ps(*p); }
inline V mul(V a, V b) { return _mm512_mul_ps(a, b); }
inline V add(V a, V b) { return _mm512_add_ps(a, b); }

#include "ostrel/ep_cpu/kernels/attention/projection_body.inl"

}  // namespace

uint64_t project_strip_avx512(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d,
                              uint64_t m, uint64_t c0, uint64_t c1) {
  return project_strip_body(x, w, bias, y, rows, d, m, c0, c1);
}

}  // namespace ostrel::cpu::attn::detail
