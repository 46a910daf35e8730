// AVX2 body of the one-row 4-bit f32 product.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"

// AVX2 body of the one-row 4-bit f32 product for CPUs without AVX-512: two
// columns per register (128-bit lane c holds column c's 4-lane
// accumulator), the same operations in the same order as the scalar
// reference; four pairs at a time keep four chains in flight.
namespace ostrel::cpu::nbits {
namespace {

float scale_value(const Weights& w, uint64_t i) {
  if (w.scale_type == ScaleType::F32) return static_cast<const float*>(w.scales)[i];
  if (w.scale_type == ScaleType::F16) return _cvtsh_ss(static_cast<const uint16_t*>(w.scales)[i]);
  uint32_t bits = static_cast<uint32_t>(static_cast<const uint16_t*>(w.scales)[i]) << 16;
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) bits |= 0x00400000u;
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

inline uint32_t zp_value(const Weights& w, uint64_t zpb, uint64_t n, uint64_t b) {
  if (w.zero_points.empty()) return 8;
  return (w.zero_points[n * zpb + b / 2] >> ((b % 2) * 4)) & 0xF;
}

void pairs(const Q4F32Job& job, uint64_t n) {
  constexpr int P = 4;
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes(), full = p.K / 32;
  const float* x = job.a;
  const float* sums = job.block_sums;
  __m256i ctl[4];
  for (int g = 0; g < 4; ++g) {
    const char b0 = static_cast<char>(4 * g), z = static_cast<char>(0x80);
    const __m128i c = _mm_setr_epi8(b0, z, z, z, static_cast<char>(b0 + 1), z, z, z, static_cast<char>(b0 + 2), z, z,
                                    z, static_cast<char>(b0 + 3), z, z, z);
    ctl[g] = _mm256_broadcastsi128_si256(c);
  }
  const __m256i nib = _mm256_set1_epi8(0x0F);
  __m256 o[P];
  for (int q = 0; q < P; ++q) {
    const float b0 = job.bias ? job.bias[n + 2 * q] : 0.0f, b1 = job.bias ? job.bias[n + 2 * q + 1] : 0.0f;
    o[q] = _mm256_setr_ps(b0, 0, 0, 0, b1, 0, 0, 0);
  }
  for (uint64_t b = 0; b < full; ++b) {
    __m256i lo[P], hi[P];
    for (int q = 0; q < P; ++q) {
      const uint8_t* w = job.w.b.data() + (n + 2 * q) * cb + b * 16;
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + cb)), 1);
      const __m256i l = _mm256_and_si256(v, nib), h = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
      lo[q] = _mm256_unpacklo_epi8(l, h);
      hi[q] = _mm256_unpackhi_epi8(l, h);
    }
    __m256 acc[P];
    for (int q = 0; q < P; ++q) acc[q] = _mm256_setzero_ps();
    const float* xb = x + b * 32;
    for (int g = 0; g < 8; ++g) {
      const __m256 xv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(xb + 4 * g));
      for (int q = 0; q < P; ++q)
        acc[q] = _mm256_fmadd_ps(xv, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(g < 4 ? lo[q] : hi[q], ctl[g % 4])),
                                 acc[q]);
    }
    const __m256 sb = _mm256_set1_ps(sums[b]);
    for (int q = 0; q < P; ++q) {
      const __m256 t1 = _mm256_add_ps(acc[q], _mm256_permute_ps(acc[q], _MM_SHUFFLE(2, 3, 0, 1)));
      const __m256 d = _mm256_add_ps(t1, _mm256_permute_ps(t1, _MM_SHUFFLE(1, 0, 3, 2)));
      const uint64_t c0 = n + 2 * q, c1 = c0 + 1;
      const __m256 s = _mm256_setr_ps(scale_value(job.w, c0 * kb + b), 0, 0, 0, scale_value(job.w, c1 * kb + b), 0, 0, 0);
      const __m256 z = _mm256_setr_ps(static_cast<float>(zp_value(job.w, zpb, c0, b)), 0, 0, 0,
                                      static_cast<float>(zp_value(job.w, zpb, c1, b)), 0, 0, 0);
      o[q] = _mm256_add_ps(o[q], _mm256_mul_ps(_mm256_sub_ps(d, _mm256_mul_ps(z, sb)), s));
    }
  }
  for (int q = 0; q < P; ++q) {
    alignas(32) float v[8];
    _mm256_store_ps(v, o[q]);
    for (int c = 0; c < 2; ++c) {
      float res = v[4 * c];
      const uint64_t col = n + 2 * q + c;
      if (full < kb) {
        // The short last block: its products one after another.
        const uint64_t k0 = full * 32;
        const uint8_t* w = job.w.b.data() + col * cb + full * 16;
        float d = 0.0f;
        for (uint64_t k = k0; k < p.K; ++k) {
          const uint32_t byte = w[(k - k0) / 2];
          d = d + x[k] * static_cast<float>(((k - k0) % 2) ? byte >> 4 : byte & 0xF);
        }
        res = res + (d - static_cast<float>(zp_value(job.w, zpb, col, full)) * sums[full]) *
                        scale_value(job.w, col * kb + full);
      }
      job.out[col] = res;
    }
  }
}

}  // namespace

void q4_f32_row_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  if (job.p.block_size != 32 || job.rows != 1) return q4_f32_columns_scalar(job, n0, n1);
  uint64_t n = n0;
  for (; n + 8 <= n1; n += 8) pairs(job, n);
  if (n < n1) q4_f32_columns_scalar_rows(job, 0, 1, n, n1);
}

}  // namespace ostrel::cpu::nbits

namespace ostrel::cpu::nbits {

// Dense rows: the four 4-lane accumulators of a 16-position step as two
// 8-lane registers, lane for lane the scalar reference's fused steps.
void f32_row_chunk_avx2(const float* w, const float* x, uint64_t k, float* out, uint64_t rows) {
  if (k == 0) return f32_row_chunk_scalar(w, x, k, out, rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = w + r * k;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    uint64_t i = 0;
    for (; i + 16 <= k; i += 16) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(x + i), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    }
    float tail = 0.0f;
    for (; i < k; ++i) tail += row[i] * x[i];
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, a0);
    _mm256_store_ps(lanes + 8, a1);
    float v = 0.0f;
    for (int l = 0; l < 16; ++l) v += lanes[l];
    out[r] = v + tail;
  }
}

}  // namespace ostrel::cpu::nbits
