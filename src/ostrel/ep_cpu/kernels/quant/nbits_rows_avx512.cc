// AVX-512 bodies of the MatMulNBits row products whose order of operations
// is fixed: one 16-lane register is the four 4-lane accumulators of a step,
// lane for lane. Built without contraction, so every multiply and add not
// written as a fused multiply-add stays two roundings.
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

// GCC 12 reports the intrinsics' own undefined pass-through operands as
// uninitialised once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ostrel::cpu::nbits {

void f32_row_chunk_avx512(const float* w, const float* x, uint64_t k, float* out, uint64_t rows) {
  if (k == 0) return f32_row_chunk_scalar(w, x, k, out, rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = w + r * k;
    __m512 acc = _mm512_setzero_ps();
    uint64_t i = 0;
    for (; i + 16 <= k; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(row + i), _mm512_loadu_ps(x + i), acc);
    float tail = 0.0f;
    for (; i < k; ++i) tail += row[i] * x[i];
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, acc);
    float v = 0.0f;
    for (int l = 0; l < 16; ++l) v += lanes[l];
    out[r] = v + tail;
  }
}

}  // namespace ostrel::cpu::nbits

namespace ostrel::cpu::nbits {
namespace {

// round-half-away-from-zero of each lane, as std::round; then clamped to
// ±127 with NaN lanes 0.
inline __m512i round_clamp127(__m512 x) {
  const __m512 t = _mm512_roundscale_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 d = _mm512_sub_ps(x, t);
  __m512 r = _mm512_mask_add_ps(t, _mm512_cmp_ps_mask(d, _mm512_set1_ps(0.5f), _CMP_GE_OQ), t, _mm512_set1_ps(1.0f));
  r = _mm512_mask_sub_ps(r, _mm512_cmp_ps_mask(d, _mm512_set1_ps(-0.5f), _CMP_LE_OQ), r, _mm512_set1_ps(1.0f));
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
  r = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), r);
  return _mm512_cvttps_epi32(r);
}

// Lane j of the result: the largest lane of v[j] (no lane is NaN).
inline __m512 lanes_max(const __m512* v) {
  __m512 t[8], u[4], x[2];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    t[i] = _mm512_max_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[2 * i]), b = _mm512_castps_pd(t[2 * i + 1]);
    u[i] = _mm512_max_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)
    x[i] = _mm512_max_ps(_mm512_shuffle_f32x4(u[2 * i], u[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(u[2 * i], u[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm512_max_ps(_mm512_shuffle_f32x4(x[0], x[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(x[0], x[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Sixteen whole blocks of 32 from `row`: the blocks' maxima and divisions
// side by side in one register, every lane's operations those of the
// block-by-block loop below.
inline void sixteen_blocks32(const float* row, int8_t* q, float* scales, int32_t* sums) {
  __m512 m[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j)
    m[j] = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(row + 32 * j + 16)),
                         _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(row + 32 * j)), _mm512_setzero_ps()));
  const __m512 amax = lanes_max(m);
  const __mmask16 nonzero = _mm512_cmp_ps_mask(amax, _mm512_setzero_ps(), _CMP_NEQ_UQ);
  const __m512 r = _mm512_maskz_div_ps(nonzero, _mm512_set1_ps(127.0f), amax);
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const __m512 rj = _mm512_permutexvar_ps(_mm512_set1_epi32(j), r);
    const __mmask16 keep = (nonzero >> j) & 1 ? __mmask16(0xFFFF) : __mmask16(0);
    const __m512i v0 = _mm512_maskz_mov_epi32(keep, round_clamp127(_mm512_mul_ps(_mm512_loadu_ps(row + 32 * j), rj)));
    const __m512i v1 =
        _mm512_maskz_mov_epi32(keep, round_clamp127(_mm512_mul_ps(_mm512_loadu_ps(row + 32 * j + 16), rj)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32 * j), _mm512_cvtepi32_epi8(v0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32 * j + 16), _mm512_cvtepi32_epi8(v1));
    sums[j] = _mm512_reduce_add_epi32(_mm512_add_epi32(v0, v1));
  }
  _mm512_storeu_ps(scales, _mm512_div_ps(amax, _mm512_set1_ps(127.0f)));
}

}  // namespace

void quantize_row_i8_avx512(const Params& p, const float* row, int8_t* q, float* scales, int32_t* sums) {
  const uint64_t kb = p.k_blocks(), bs = p.block_size;
  uint64_t b = 0;
  if (bs == 32) {
    for (; (b + 16) * 32 <= p.K; b += 16) sixteen_blocks32(row + b * 32, q + b * 32, scales + b, sums + b);
  }
  for (; b < kb; ++b) {
    const uint64_t k0 = b * bs, k1 = k0 + bs < p.K ? k0 + bs : p.K;
    __m512 m = _mm512_setzero_ps();
    for (uint64_t k = k0; k < k1; k += 16) {
      const __mmask16 mask = k + 16 <= k1 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (k1 - k)) - 1);
      // max(|x|, m) keeps m for a NaN lane.
      m = _mm512_max_ps(_mm512_abs_ps(_mm512_maskz_loadu_ps(mask, row + k)), m);
    }
    const float amax = _mm512_reduce_max_ps(m);
    const float r = amax == 0.0f ? 0.0f : 127.0f / amax;
    __m512i sum = _mm512_setzero_si512();
    for (uint64_t k = k0; k < k0 + bs; k += 16) {
      const __mmask16 mask =
          k + 16 <= k1 ? __mmask16(0xFFFF) : k < k1 ? static_cast<__mmask16>((1u << (k1 - k)) - 1) : __mmask16(0);
      __m512i v = _mm512_setzero_si512();
      if (amax != 0.0f) v = _mm512_maskz_mov_epi32(mask, round_clamp127(_mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + k), _mm512_set1_ps(r))));
      sum = _mm512_add_epi32(sum, v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + k), _mm512_cvtepi32_epi8(v));
    }
    scales[b] = amax / 127.0f;
    sums[b] = _mm512_reduce_add_epi32(sum);
  }
}

}  // namespace ostrel::cpu::nbits
