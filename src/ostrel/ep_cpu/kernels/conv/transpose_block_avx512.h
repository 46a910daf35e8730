// A 16 x 16 block of floats transposed between two strided layouts, for
// kernels that move between channel-last and plane layouts from functions
// built for AVX-512 inside a baseline translation unit. Call only where
// __builtin_cpu_supports("avx512f").
#pragma once

#include <immintrin.h>

#include <cstdint>

// GCC 12 reports the undefined sources of its 512-bit unpack intrinsics as
// uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f")
#include "ostrel/ep_cpu/kernels/frame/transpose16_avx512.h"
#pragma GCC pop_options

namespace ostrel::cpu {

// The block at src (rows ss floats apart) into dst (rows ds apart).
__attribute__((target("avx512f"))) inline void transpose16_block_avx512(const float* src, uint64_t ss, float* dst,
                                                                         uint64_t ds) {
  __m512 r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + i * ss);
  transpose16(r);
  for (int i = 0; i < 16; ++i) _mm512_storeu_ps(dst + i * ds, r[i]);
}

}  // namespace ostrel::cpu

#pragma GCC diagnostic pop
