// Fast-path flat loops and Cast runs built for AVX-512 (F, BW, DQ, VL);
// chosen at run time.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.h"

namespace ostrel::cpu::ew {
namespace {

// GCC 12's headers seed these conversions from a deliberately undefined
// register, which its own flow analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void widen_f16_run(const uint16_t* src, float* dst, uint64_t n) {
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  }
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}
void narrow_f16_run(const float* src, uint16_t* dst, uint64_t n) {
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) dst[i] = _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT);
}
#pragma GCC diagnostic pop

#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.inc"
#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.inc"

}  // namespace

const FastLoops* fast_loops_avx512() {
  static const FastLoops table = make_fast_loops();
  return &table;
}

const CastLoops* cast_loops_avx512() {
  static const CastLoops table = make_cast_loops();
  return &table;
}

}  // namespace ostrel::cpu::ew
