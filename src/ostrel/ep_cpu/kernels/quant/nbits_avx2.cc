// AVX2 bodies of the 4-bit f32 product, for CPUs without AVX-512: each run
// of 8 weight bytes widens to 8 lanes whose low and high nibbles meet the
// even and odd positions of the activation's 32-position arrangement; the
// weight is scaled and shifted by its zero point per block.
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"
#include "support/half.h"

namespace ostrel::cpu::nbits {
namespace {

inline uint32_t zp_nibble(const uint8_t* zp, uint64_t zpb, uint64_t n, uint64_t b) {
  if (zp == nullptr) return 8;
  return (zp[n * zpb + b / 2] >> ((b % 2) * 4)) & 0xF;
}

// Eight weight bytes as two vectors of dequantised values: positions
// 2j (low nibbles) and 2j + 1 (high nibbles).
inline void widen(const uint8_t* src, __m256 s, __m256 sz, __m256& lo, __m256& hi) {
  const __m256i w = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
  lo = _mm256_fmsub_ps(_mm256_cvtepi32_ps(_mm256_and_si256(w, _mm256_set1_epi32(0xF))), s, sz);
  hi = _mm256_fmsub_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(w, 4)), s, sz);
}

inline float hsum(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

template <int NC>
void tile(const Q4F32Job& job, uint64_t m, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), cb = p.column_bytes(), bb = p.block_bytes();
  const uint64_t zpb = p.zp_column_bytes();
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  const float* a = job.ap + m * pk;
  __m256 acc[NC], acc2[NC];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) acc[c] = acc2[c] = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    __m256 sv[NC], szv[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      const float s = scale_at(job.w, (n + c) * kb + b);
      sv[c] = _mm256_set1_ps(s);
      szv[c] = _mm256_set1_ps(s * static_cast<float>(zp_nibble(zp, zpb, n + c, b)));
    }
    for (uint64_t g = 0; g < bb; g += 16) {
      const float* ar = a + b * p.block_size + g * 2;
      for (int half = 0; half < 2; ++half) {
        const __m256 ae = _mm256_loadu_ps(ar + 8 * half);
        const __m256 ao = _mm256_loadu_ps(ar + 16 + 8 * half);
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) {
          __m256 lo, hi;
          widen(job.w.b.data() + (n + c) * cb + b * bb + g + 8 * half, sv[c], szv[c], lo, hi);
          acc[c] = _mm256_fmadd_ps(lo, ae, acc[c]);
          acc2[c] = _mm256_fmadd_ps(hi, ao, acc2[c]);
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) {
    job.out[m * p.N + n + c] = hsum(_mm256_add_ps(acc[c], acc2[c])) + (job.bias ? job.bias[n + c] : 0.0f);
  }
}

}  // namespace

void q4_f32_columns_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  for (uint64_t m = 0; m < job.rows; ++m) {
    uint64_t n = n0;
    for (; n + 4 <= n1; n += 4) tile<4>(job, m, n);
    for (; n < n1; ++n) tile<1>(job, m, n);
  }
}

void q4_panel_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), bb = p.block_bytes(), zpb = p.zp_column_bytes();
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  for (uint64_t n = n0; n < n1; ++n) {
    float* row = out + (n - n0) * stride;
    for (uint64_t b = 0; b < kb; ++b) {
      const float s = scale_at(job.w, n * kb + b);
      const __m256 sv = _mm256_set1_ps(s);
      const __m256 szv = _mm256_set1_ps(s * static_cast<float>(zp_nibble(zp, zpb, n, b)));
      for (uint64_t g = 0; g < bb; g += 16) {
        float* dst = row + b * p.block_size + g * 2;
        for (int half = 0; half < 2; ++half) {
          __m256 lo, hi;
          widen(job.w.b.data() + n * cb + b * bb + g + 8 * half, sv, szv, lo, hi);
          _mm256_storeu_ps(dst + 8 * half, lo);
          _mm256_storeu_ps(dst + 16 + 8 * half, hi);
        }
      }
    }
  }
}

}  // namespace ostrel::cpu::nbits

// The 4-bit product against 8-bit activations without dot-product
// instructions: per 32-position run the nibbles (low half, high half) meet
// the activation's even and odd positions in an unsigned × signed multiply
// of byte pairs, widened to 32-bit lanes; each block's lanes are scaled in
// f32.
namespace ostrel::cpu::nbits {
namespace {

template <int NC>
void i8_tile(const I8Job& job, uint64_t m, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), cb = p.column_bytes();
  const uint64_t runs_per_block = p.block_size / 32;
  const int8_t* qa = job.qap + m * pk;
  const float* sa = job.sa + m * kb;
  const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  __m256 acc[NC];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) acc[c] = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    __m256i sum[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) sum[c] = _mm256_setzero_si256();
    for (uint64_t r = 0; r < runs_per_block; ++r) {
      const uint64_t run = b * runs_per_block + r;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qa + run * 32));
#pragma GCC unroll 4
      for (int c = 0; c < NC; ++c) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(job.w->b.data() + (n + c) * cb + run * 16));
        const __m256i xx = _mm256_inserti128_si256(_mm256_castsi128_si256(x), _mm_srli_epi16(x, 4), 1);
        const __m256i w = _mm256_and_si256(xx, low);
        sum[c] = _mm256_add_epi32(sum[c], _mm256_madd_epi16(_mm256_maddubs_epi16(w, a), ones));
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      const float scale = sa[b] * job.w->scales[(n + c) * kb + b];
      acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[c]), _mm256_set1_ps(scale), acc[c]);
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) {
    float corr = 0.0f;
    for (uint64_t b = 0; b < kb; ++b) {
      corr += sa[b] * job.w->scales[(n + c) * kb + b] *
              static_cast<float>(static_cast<int32_t>(job.w->zero_points[(n + c) * kb + b]) * job.asum[m * kb + b]);
    }
    job.out[m * p.N + n + c] = hsum(acc[c]) - corr;
  }
}

}  // namespace

void i8_columns_avx2(const I8Job& job, uint64_t n0, uint64_t n1) {
  for (uint64_t m = 0; m < job.rows; ++m) {
    uint64_t n = n0;
    for (; n + 4 <= n1; n += 4) i8_tile<4>(job, m, n);
    for (; n < n1; ++n) i8_tile<1>(job, m, n);
  }
}

}  // namespace ostrel::cpu::nbits
