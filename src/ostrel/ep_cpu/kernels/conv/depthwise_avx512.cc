// The depthwise plane loop with AVX-512 for narrow planes (the late layers
// of mobile networks, 7 to 16 columns): sixteen consecutive outputs of the
// flattened plane at a time, across row ends, four such blocks at once,
// each tap a masked load (unit strides over full-width rows) or a masked
// gather, added with a masked multiply-add so that a tap outside the image
// leaves a lane's sum as it was. Taps are added in kernel row-major order,
// as the other bodies do.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {

void depthwise_plane_avx512(const Conv2dShape& s, const DepthwiseLanes& geo, const float* x, const float* w,
                            float bias, bool relu, float* y) {
  const uint64_t plane = s.oh * s.ow;
  const bool runs = geo.index == nullptr;
  const uint64_t taps = geo.taps;
  const int64_t* shift = geo.shift;
  const __m512 vbias = _mm512_set1_ps(bias), zero = _mm512_setzero_ps();
  // Four blocks of sixteen outputs at once: four independent chains of
  // multiply-adds.
  constexpr uint64_t kBlocks = 4;
  for (uint64_t b0 = 0; b0 < geo.blocks; b0 += kBlocks) {
    const uint64_t nb = geo.blocks - b0 < kBlocks ? geo.blocks - b0 : kBlocks;
    __m512 acc[kBlocks] = {vbias, vbias, vbias, vbias};
    for (uint64_t t = 0; t < taps; ++t) {
      const __m512 wv = _mm512_set1_ps(w[t]);
#pragma GCC unroll 4
      for (uint64_t b = 0; b < kBlocks; ++b) {
        if (b >= nb) break;
        const uint64_t block = b0 + b;
        const __mmask16 ok = geo.masks[block * taps + t];
        __m512 v;
        if (runs) {
          v = _mm512_maskz_loadu_ps(ok, reinterpret_cast<const float*>(
                                            reinterpret_cast<uintptr_t>(x) +
                                            static_cast<uintptr_t>((static_cast<int64_t>(16 * block) + shift[t]) * 4)));
        } else {
          v = _mm512_mask_i32gather_ps(zero, ok, _mm512_loadu_si512(geo.index + (block * taps + t) * 16), x, 4);
        }
        acc[b] = _mm512_mask3_fmadd_ps(v, wv, acc[b], ok);
      }
    }
    for (uint64_t b = 0; b < nb; ++b) {
      const uint64_t j0 = 16 * (b0 + b), count = plane - j0 < 16 ? plane - j0 : 16;
      // (0 > v) ? 0 : v, which keeps a NaN and -0.0 as they are.
      if (relu) acc[b] = _mm512_mask_max_ps(acc[b], 0xFFFF, zero, acc[b]);
      _mm512_mask_storeu_ps(y + j0, static_cast<__mmask16>((1u << count) - 1), acc[b]);
    }
  }
}

}  // namespace ostrel::cpu::conv_direct
