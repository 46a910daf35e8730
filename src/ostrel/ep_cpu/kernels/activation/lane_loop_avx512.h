// The loop around a sixteen-lane AVX-512 element body: V vectors per step
// (their dependent chains in flight together), then masked vectors for the
// rest; the lanes a body marks are recomputed by the scalar form. The inputs
// are kept aside before the stores, so `in` may be `out`. Included only by
// translation units built for AVX-512.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ostrel::cpu::act {

// body(x, bad) returns the sixteen results of x and sets `bad` to the lanes
// the scalar form must compute.
template <int V, typename Body>
__attribute__((always_inline)) inline void run_lanes16(const float* in, float* out, uint64_t n,
                                                       float (*scalar)(float), Body body) {
  alignas(64) float lanes[16 * V];
  uint64_t i = 0;
  for (; i + 16 * V <= n; i += 16 * V) {
    __m512 x[V], y[V];
    __mmask16 bad[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      x[v] = _mm512_loadu_ps(in + i + 16 * v);
      y[v] = body(x[v], bad[v]);
    }
    unsigned any = 0;
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      any |= bad[v];
      _mm512_store_ps(lanes + 16 * v, x[v]);
      _mm512_storeu_ps(out + i + 16 * v, y[v]);
    }
    if (any == 0) continue;
    for (int v = 0; v < V; ++v)
      for (int k = 0; k < 16; ++k)
        if (bad[v] & (1u << k)) out[i + 16 * v + k] = scalar(lanes[16 * v + k]);
  }
  for (; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(m, in + i);
    __mmask16 bad;
    const __m512 y = body(x, bad);
    bad &= m;
    if (bad != 0) _mm512_store_ps(lanes, x);
    _mm512_mask_storeu_ps(out + i, m, y);
    for (int k = 0; bad != 0; ++k, bad >>= 1)
      if (bad & 1u) out[i + k] = scalar(lanes[k]);
  }
}

}  // namespace ostrel::cpu::act
