// AVX2 dequantisation of QMoE expert rows: 4- and 8-bit codes widen to
// 32-bit lanes eight at a time (4-bit nibbles interleaved back into value
// order first); other widths take the scalar loop. Sixteen or eight values
// per step, the scalar form's operations in its order.
#include "ostrel/ep_cpu/kernels/moe/qmoe_dequant_avx2.h"

#include <immintrin.h>

namespace ostrel::cpu {
namespace {

void store(float* out, __m256i codes, __m256 z, __m256 s) {
  _mm256_storeu_ps(out, _mm256_mul_ps(s, _mm256_sub_ps(_mm256_cvtepi32_ps(codes), z)));
}

}  // namespace

void qmoe_dequantize_row_avx2(const uint8_t* q, const float* scales, const uint8_t* zp, uint64_t bits,
                              uint64_t blocks, uint64_t block, float* o) {
  const uint64_t pack = 8 / bits;
  const uint32_t mask = (1u << bits) - 1;
  const float default_zp = static_cast<float>(1u << (bits - 1));
  for (uint64_t blk = 0; blk < blocks; ++blk) {
    const float s = scales[blk];
    const float z = zp ? static_cast<float>((zp[blk / pack] >> ((blk % pack) * bits)) & mask) : default_zp;
    const __m256 vs = _mm256_set1_ps(s), vz = _mm256_set1_ps(z);
    const uint64_t c0 = blk * block;
    if (bits == 4) {
      for (uint64_t c = c0; c < c0 + block; c += 16) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + c / 2));
        const __m128i nib = _mm_set1_epi8(0x0F);
        const __m128i inter =
            _mm_unpacklo_epi8(_mm_and_si128(b, nib), _mm_and_si128(_mm_srli_epi16(b, 4), nib));
        store(o + c, _mm256_cvtepu8_epi32(inter), vz, vs);
        store(o + c + 8, _mm256_cvtepu8_epi32(_mm_srli_si128(inter, 8)), vz, vs);
      }
    } else if (bits == 8) {
      for (uint64_t c = c0; c < c0 + block; c += 8)
        store(o + c, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + c))), vz, vs);
    } else {
      for (uint64_t c = c0; c < c0 + block; ++c)
        o[c] = s * (static_cast<float>((q[c / pack] >> ((c % pack) * bits)) & mask) - z);
    }
  }
}

}  // namespace ostrel::cpu
