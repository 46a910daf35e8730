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
  #pragma GCC unroll 8
  for (int g = 0; g < 4; ++g) {
    const char b0 = static_cast<char>(4 * g), z = static_cast<char>(0x80);
    const __m128i c = _mm_setr_epi8(b0, z, z, z, static_cast<char>(b0 + 1), z, z, z, static_cast<char>(b0 + 2), z, z,
                                    z, static_cast<char>(b0 + 3), z, z, z);
    ctl[g] = _mm256_broadcastsi128_si256(c);
  }
  const __m256i nib = _mm256_set1_epi8(0x0F);
  __m256 o[P];
  #pragma GCC unroll 8
  for (int q = 0; q < P; ++q) {
    const float b0 = job.bias ? job.bias[n + 2 * q] : 0.0f, b1 = job.bias ? job.bias[n + 2 * q + 1] : 0.0f;
    o[q] = _mm256_setr_ps(b0, 0, 0, 0, b1, 0, 0, 0);
  }
  const uint64_t scale_bytes = job.w.scale_type == ScaleType::F32 ? 4 : 2;
  for (uint64_t b = 0; b < full; ++b) {
    // The next eight columns' bytes (128 contiguous bytes a block) and
    // scales, a block's share at each block: eight column streams of a
    // short K are too short for the hardware prefetchers, and a decode
    // step's weights come from memory. A prefetch never faults, so the last
    // columns may ask past the weight's end.
    const uintptr_t next_w = reinterpret_cast<uintptr_t>(job.w.b.data() + (n + 8) * cb) + b * 128;
    _mm_prefetch(reinterpret_cast<const char*>(next_w), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next_w + 64), _MM_HINT_T0);
    if (b % 2 == 0)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(job.w.scales) +
                                                 ((n + 8) * kb + b * 8) * scale_bytes),
                   _MM_HINT_T0);
    __m256i lo[P], hi[P];
    #pragma GCC unroll 8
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
    #pragma GCC unroll 8
    for (int q = 0; q < P; ++q) acc[q] = _mm256_setzero_ps();
    const float* xb = x + b * 32;
    #pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
      const __m256 xv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(xb + 4 * g));
      #pragma GCC unroll 8
      for (int q = 0; q < P; ++q)
        acc[q] = _mm256_fmadd_ps(xv, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(g < 4 ? lo[q] : hi[q], ctl[g % 4])),
                                 acc[q]);
    }
    const __m256 sb = _mm256_set1_ps(sums[b]);
    #pragma GCC unroll 8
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
  #pragma GCC unroll 8
  for (int q = 0; q < P; ++q) {
    alignas(32) float v[8];
    _mm256_store_ps(v, o[q]);
    #pragma GCC unroll 8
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

// Blocks of other sizes than 32, one row: eight columns per register (lane
// c column c), each block's products added one after another per lane. The
// weights of eight positions come as one register per column and are
// transposed to one register per position.
namespace {

inline void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// G octets of columns from n: G independent chains of additions.
template <int G>
void octets_any_block(const Q4F32Job& job, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes(), bs = p.block_size;
  const float* x = job.a;
  const __m128i m = _mm_set1_epi8(0x0F);
  __m256 o[G];
#pragma GCC unroll 2
  for (int g = 0; g < G; ++g) {
    alignas(32) float init[8];
    for (int c = 0; c < 8; ++c) init[c] = job.bias != nullptr ? job.bias[n + 8 * g + c] : 0.0f;
    o[g] = _mm256_load_ps(init);
  }
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * bs, k1 = p.K < k0 + bs ? p.K : k0 + bs;
    __m256 d[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) d[g] = _mm256_setzero_ps();
    uint64_t k = k0;
    // Whole runs of 32 positions: each column's 16 bytes at once, their
    // nibbles transposed as bytes to eight columns per position, each
    // position's eight bytes widened to one register.
    for (; bs >= 32 && k + 32 <= k1; k += 32) {
      __m128i pos[G][16];  // per group: positions 2i, 2i+1 (i < 8), then 16 + 2i, 17 + 2i
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) {
        __m128i lo[8], hi[8];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
          const __m128i v = _mm_loadu_si128(
              reinterpret_cast<const __m128i*>(job.w.b.data() + (n + 8 * g + c) * cb + b * (bs / 2) + (k - k0) / 2));
          const __m128i l = _mm_and_si128(v, m), h = _mm_and_si128(_mm_srli_epi16(v, 4), m);
          lo[c] = _mm_unpacklo_epi8(l, h);  // positions 0-15
          hi[c] = _mm_unpackhi_epi8(l, h);  // positions 16-31
        }
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
          const __m128i* xs = half == 0 ? lo : hi;
          __m128i a[8], t[8];
#pragma GCC unroll 4
          for (int i = 0; i < 4; ++i) {
            a[2 * i] = _mm_unpacklo_epi8(xs[2 * i], xs[2 * i + 1]);      // positions 0-7, columns 2i, 2i+1
            a[2 * i + 1] = _mm_unpackhi_epi8(xs[2 * i], xs[2 * i + 1]);  // positions 8-15
          }
#pragma GCC unroll 2
          for (int j = 0; j < 2; ++j) {
            // Columns 0-3 and 4-7 of positions 8j .. 8j+3 and 8j+4 .. 8j+7.
            t[4 * j + 0] = _mm_unpacklo_epi16(a[j], a[2 + j]);
            t[4 * j + 1] = _mm_unpackhi_epi16(a[j], a[2 + j]);
            t[4 * j + 2] = _mm_unpacklo_epi16(a[4 + j], a[6 + j]);
            t[4 * j + 3] = _mm_unpackhi_epi16(a[4 + j], a[6 + j]);
          }
#pragma GCC unroll 2
          for (int j = 0; j < 2; ++j) {
            pos[g][half * 8 + 4 * j + 0] = _mm_unpacklo_epi32(t[4 * j + 0], t[4 * j + 2]);  // positions 8j, 8j+1
            pos[g][half * 8 + 4 * j + 1] = _mm_unpackhi_epi32(t[4 * j + 0], t[4 * j + 2]);  // 8j+2, 8j+3
            pos[g][half * 8 + 4 * j + 2] = _mm_unpacklo_epi32(t[4 * j + 1], t[4 * j + 3]);  // 8j+4, 8j+5
            pos[g][half * 8 + 4 * j + 3] = _mm_unpackhi_epi32(t[4 * j + 1], t[4 * j + 3]);  // 8j+6, 8j+7
          }
        }
      }
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        const __m256 x0 = _mm256_set1_ps(x[k + 2 * i]), x1 = _mm256_set1_ps(x[k + 2 * i + 1]);
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) {
          const __m256 w0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(pos[g][i]));
          d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(x0, w0));
        }
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) {
          const __m256 w1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(pos[g][i], pos[g][i])));
          d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(x1, w1));
        }
      }
    }
    for (; k < k1; k += 8) {
      const uint64_t count = k1 - k < 8 ? k1 - k : 8;
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) {
        __m256 wv[8];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
          int32_t word;
          __builtin_memcpy(&word, job.w.b.data() + (n + 8 * g + c) * cb + b * (bs / 2) + (k - k0) / 2, 4);
          const __m128i v = _mm_cvtsi32_si128(word);
          const __m128i e = _mm_unpacklo_epi8(_mm_and_si128(v, m), _mm_and_si128(_mm_srli_epi16(v, 4), m));
          wv[c] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(e));
        }
        transpose8(wv);
        for (uint64_t j = 0; j < count; ++j)
          d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(_mm256_set1_ps(x[k + j]), wv[j]));
      }
    }
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      alignas(32) float sv[8], zv[8];
      for (int c = 0; c < 8; ++c) {
        sv[c] = scale_value(job.w, (n + 8 * g + c) * kb + b);
        zv[c] = static_cast<float>(zp_value(job.w, zpb, n + 8 * g + c, b));
      }
      const __m256 t = _mm256_sub_ps(d[g], _mm256_mul_ps(_mm256_load_ps(zv), _mm256_set1_ps(job.block_sums[b])));
      o[g] = _mm256_add_ps(o[g], _mm256_mul_ps(t, _mm256_load_ps(sv)));
    }
  }
#pragma GCC unroll 2
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(job.out + n + 8 * g, o[g]);
}

}  // namespace

void q4_f32_row_any_block_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  if (job.rows != 1) return q4_f32_columns_scalar(job, n0, n1);
  uint64_t n = n0;
  for (; n + 16 <= n1; n += 16) octets_any_block<2>(job, n);
  for (; n + 8 <= n1; n += 8) octets_any_block<1>(job, n);
  if (n < n1) q4_f32_columns_scalar_rows(job, 0, 1, n, n1);
}

void q4_f32_row_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  if (job.p.block_size != 32) return q4_f32_row_any_block_avx2(job, n0, n1);
  if (job.rows != 1) return q4_f32_columns_scalar(job, n0, n1);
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
    #pragma GCC unroll 8
    for (int l = 0; l < 16; ++l) v += lanes[l];
    out[r] = v + tail;
  }
}

}  // namespace ostrel::cpu::nbits

// The 8-bit one-row products over a "u8 prepack" and the any-width product
// over a "packed weight", for CPUs without AVX-512.
namespace ostrel::cpu::nbits {
namespace {

inline uint64_t umin2(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Lane c of the result: the 16 lanes of column c's step accumulators
// (lo[c] positions 0-7, hi[c] 8-15) added one after another from 0, as
// the scalar reference adds its lanes.
inline __m128 lanes_in_order4(const __m256* lo, const __m256* hi) {
  __m128 v = _mm_setzero_ps();
  #pragma GCC unroll 8
  for (int part = 0; part < 4; ++part) {
    __m128 r[4];
    #pragma GCC unroll 8
    for (int c = 0; c < 4; ++c) {
      const __m256 src = part < 2 ? lo[c] : hi[c];
      r[c] = part % 2 == 0 ? _mm256_castps256_ps128(src) : _mm256_extractf128_ps(src, 1);
    }
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    #pragma GCC unroll 8
    for (int l = 0; l < 4; ++l) v = _mm_add_ps(v, r[l]);
  }
  return v;
}

inline __m128i load_u8x16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Four columns n .. n+3 of the f32-activation product.
void u8_quad(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n) {
  const uint64_t kb = p.k_blocks();
  __m128 o = _mm_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size, k1 = umin2(p.K, k0 + p.block_size);
    __m256 lo[4], hi[4];
    #pragma GCC unroll 8
    for (int c = 0; c < 4; ++c) lo[c] = hi[c] = _mm256_setzero_ps();
    uint64_t k = k0;
    for (; k + 16 <= k1; k += 16) {
      const __m256 a0 = _mm256_loadu_ps(a + k), a1 = _mm256_loadu_ps(a + k + 8);
      #pragma GCC unroll 8
      for (int c = 0; c < 4; ++c) {
        const __m128i q = load_u8x16(w.q.data() + (n + c) * p.K + k);
        lo[c] = _mm256_add_ps(lo[c], _mm256_mul_ps(a0, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q))));
        hi[c] = _mm256_add_ps(
            hi[c], _mm256_mul_ps(a1, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q, 8)))));
      }
    }
    alignas(16) float rest[4], sv[4], zv[4];
    #pragma GCC unroll 8
    for (int c = 0; c < 4; ++c) {
      const uint8_t* q = w.q.data() + (n + c) * p.K;
      float r = 0.0f;
      for (uint64_t j = k; j < k1; ++j) r = r + a[j] * static_cast<float>(q[j]);
      rest[c] = r;
      sv[c] = w.scales[(n + c) * kb + b];
      zv[c] = w.scaled_zero_points[(n + c) * kb + b];
    }
    const __m128 d = _mm_add_ps(lanes_in_order4(lo, hi), _mm_load_ps(rest));
    o = _mm_add_ps(o, _mm_sub_ps(_mm_mul_ps(d, _mm_load_ps(sv)), _mm_mul_ps(_mm_load_ps(zv), _mm_set1_ps(sums[b]))));
  }
  _mm_storeu_ps(out + n, o);
}

// Lane c: the sum of the eight 32-bit lanes of v[c] (exact, any order).
inline __m256i lane_sums8(const __m256i* v) {
  const __m256i h01 = _mm256_hadd_epi32(v[0], v[1]), h23 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i h45 = _mm256_hadd_epi32(v[4], v[5]), h67 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i a = _mm256_hadd_epi32(h01, h23), b = _mm256_hadd_epi32(h45, h67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
}

// Eight columns n .. n+7 of the 16-bit-activation product: each run's
// integer sum exact in 32 bits, then the run and block steps in f32 as the
// scalar reference takes them.
void u8_i16_oct(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out, uint64_t n) {
  const uint64_t kb = p.k_blocks(), g = a.group;
  __m256 o = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size, k1 = umin2(p.K, k0 + p.block_size);
    __m256 t = _mm256_setzero_ps();
    for (uint64_t r0 = k0; r0 < k1; r0 += g) {
      const uint64_t r1 = umin2(k1, r0 + g);
      __m256i v[8];
      #pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) v[c] = _mm256_setzero_si256();
      uint64_t k = r0;
      for (; k + 16 <= r1; k += 16) {
        const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.a.data() + k));
        #pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
          const __m256i q = _mm256_cvtepu8_epi16(load_u8x16(w.q.data() + (n + c) * p.K + k));
          v[c] = _mm256_add_epi32(v[c], _mm256_madd_epi16(q, av));
        }
      }
      alignas(32) int32_t tail[8];
      #pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) {
        const uint8_t* q = w.q.data() + (n + c) * p.K;
        int32_t s = 0;
        for (uint64_t j = k; j < r1; ++j) s += static_cast<int32_t>(q[j]) * a.a[j];
        tail[c] = s;
      }
      const __m256i vs = _mm256_add_epi32(lane_sums8(v), _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
      t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_set1_ps(a.scales[r0 / g]), _mm256_cvtepi32_ps(vs)));
    }
    alignas(32) float sv[8], zv[8];
    #pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      sv[c] = w.scales[(n + c) * kb + b];
      zv[c] = w.scaled_zero_points[(n + c) * kb + b];
    }
    o = _mm256_add_ps(o, _mm256_sub_ps(_mm256_mul_ps(t, _mm256_load_ps(sv)),
                                       _mm256_mul_ps(_mm256_load_ps(zv), _mm256_set1_ps(sums[b]))));
  }
  _mm256_storeu_ps(out + n, o);
}

}  // namespace

void u8_columns_avx2(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n0,
                     uint64_t n1) {
  uint64_t n = n0;
  for (; n + 4 <= n1; n += 4) u8_quad(p, w, a, sums, out, n);
  if (n < n1) u8_columns(p, w, a, sums, out, n, n1);
}

void u8_i16_columns_avx2(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                         uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + 8 <= n1; n += 8) u8_i16_oct(p, w, a, sums, out, n);
  if (n < n1) u8_i16_columns(p, w, a, sums, out, n, n1);
}

// Any bit width, eight columns at a time: one 32-bit word per column holds
// the next 32 / bits positions, and every position is one dequantise,
// multiply and add per column, in position order.
void packed_columns_avx2(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0,
                         uint64_t n1) {
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), bb = p.block_bytes(), bits = p.bits;
  const uint64_t per_word = 32 / bits;
  const __m256i mask = _mm256_set1_epi32(static_cast<int32_t>((1u << bits) - 1));
  uint64_t n = n0;
  for (; n + 8 <= n1 && bb % 4 == 0; n += 8) {
    __m256 o = _mm256_setzero_ps();
    for (uint64_t b = 0; b < kb; ++b) {
      alignas(32) float sv[8], zv[8];
      #pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) {
        sv[c] = w.scales[(n + c) * kb + b];
        zv[c] = static_cast<float>(zero_point(p, w.zero_points, n + c, b));
      }
      const __m256 s = _mm256_load_ps(sv), z = _mm256_load_ps(zv);
      const uint64_t k0 = b * p.block_size;
      for (uint64_t j = 0; j < bb && k0 + j * 8 / bits < p.K; j += 4) {
        alignas(32) uint32_t wv[8];
        #pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) __builtin_memcpy(&wv[c], w.b.data() + (n + c) * cb + b * bb + j, 4);
        const __m256i words = _mm256_load_si256(reinterpret_cast<const __m256i*>(wv));
        const uint64_t kw = k0 + j * 8 / bits;
        for (uint64_t t = 0; t < per_word && kw + t < p.K; ++t) {
          const __m256i q = _mm256_and_si256(_mm256_srli_epi32(words, static_cast<int>(t * bits)), mask);
          const __m256 wq = _mm256_mul_ps(s, _mm256_sub_ps(_mm256_cvtepi32_ps(q), z));
          o = _mm256_add_ps(o, _mm256_mul_ps(wq, _mm256_set1_ps(a[kw + t])));
        }
      }
    }
    _mm256_storeu_ps(out + n, o);
  }
  if (n < n1) packed_columns(p, w, a, out, n, n1);
}

}  // namespace ostrel::cpu::nbits

// The many-row 4-bit f32 product: rows along the lanes (eight rows of a
// 16-row activation tile per register), so that each lane runs the scalar
// reference's own steps for one output and no lanes are ever combined. The
// item is walked in runs of kRunTiles tiles and chunks of blocks, so that a
// run's activation chunk stays in the second-level cache while every
// column group of the item (kRowCols columns, their weights as floats)
// passes over it; the running outputs wait in the caller's scratch.
namespace ostrel::cpu::nbits {
namespace {

constexpr int kRowCols = static_cast<int>(kRowsScratchColumns);

// Column group n .. n+NC, blocks [b0, b1), tiles [t0, t1): `o` holds per
// tile half and column 8 running outputs at ((t − t0) × 2 + h) × stride +
// (c × 8), started from the bias (or 0) at block 0.
template <int NC>
void rows_group(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t b0, uint64_t b1, uint64_t n, float* qf,
                float* o, uint64_t stride) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes(), bs = p.block_size;
  const uint64_t span = (b1 - b0) * bs, kbase = b0 * bs;
  const __m128i m = _mm_set1_epi8(0x0F);
  float* sv = qf + NC * span;
  float* zv = sv + NC * (b1 - b0);
  #pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const uint8_t* w = job.w.b.data() + (n + c) * cb + b0 * (bs / 2);
    float* q = qf + c * span;
    // Sixteen bytes (32 positions) at a time; a block of 16 has 8 bytes.
    for (uint64_t j = 0; j < span / 2; j += 16) {
      const bool whole = j + 16 <= span / 2;
      const __m128i v = whole ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j))
                              : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + j));
      const __m128i l = _mm_and_si128(v, m), h = _mm_and_si128(_mm_srli_epi16(v, 4), m);
      const __m128i e0 = _mm_unpacklo_epi8(l, h), e1 = _mm_unpackhi_epi8(l, h);
      _mm256_storeu_ps(q + 2 * j, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(e0)));
      _mm256_storeu_ps(q + 2 * j + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(e0, 8))));
      if (whole) {
        _mm256_storeu_ps(q + 2 * j + 16, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(e1)));
        _mm256_storeu_ps(q + 2 * j + 24, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(e1, 8))));
      }
    }
    for (uint64_t b = b0; b < b1; ++b) {
      sv[c * (b1 - b0) + b - b0] = scale_value(job.w, (n + c) * kb + b);
      zv[c * (b1 - b0) + b - b0] = static_cast<float>(zp_value(job.w, zpb, n + c, b));
    }
  }
  for (uint64_t t = t0; t < t1; ++t) {
    for (uint64_t h = 0; h < 2; ++h) {
      if (t * 16 + h * 8 >= job.rows) break;
      const float* xt = job.at + t * job.at_stride + h * 8;
      float* ot = o + ((t - t0) * 2 + h) * stride;
      __m256 acc_o[NC];
      #pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        acc_o[c] = b0 != 0               ? _mm256_loadu_ps(ot + c * 8)
                   : job.bias != nullptr ? _mm256_set1_ps(job.bias[n + c])
                                         : _mm256_setzero_ps();
      }
      for (uint64_t b = b0; b < b1; ++b) {
        const uint64_t k0 = b * bs, k1 = umin2(p.K, k0 + bs);
        __m256 d[NC];
        if (bs == 32 && k1 - k0 == 32) {
          // Four accumulators (position 4g + l to accumulator l), fused.
          __m256 acc[4][NC];
          #pragma GCC unroll 8
          for (int l = 0; l < 4; ++l)
            #pragma GCC unroll 8
            for (int c = 0; c < NC; ++c) acc[l][c] = _mm256_setzero_ps();
          for (uint64_t g = 0; g < 8; ++g) {
            #pragma GCC unroll 8
            for (int l = 0; l < 4; ++l) {
              const uint64_t k = k0 + 4 * g + l;
              const __m256 x = _mm256_loadu_ps(xt + k * 16);
              #pragma GCC unroll 8
              for (int c = 0; c < NC; ++c)
                acc[l][c] = _mm256_fmadd_ps(x, _mm256_broadcast_ss(qf + c * span + (k - kbase)), acc[l][c]);
            }
          }
          #pragma GCC unroll 8
          for (int c = 0; c < NC; ++c)
            d[c] = _mm256_add_ps(_mm256_add_ps(acc[0][c], acc[1][c]), _mm256_add_ps(acc[2][c], acc[3][c]));
        } else {
          // Products one after another.
          #pragma GCC unroll 8
          for (int c = 0; c < NC; ++c) d[c] = _mm256_setzero_ps();
          for (uint64_t k = k0; k < k1; ++k) {
            const __m256 x = _mm256_loadu_ps(xt + k * 16);
            #pragma GCC unroll 8
            for (int c = 0; c < NC; ++c)
              d[c] = _mm256_add_ps(d[c], _mm256_mul_ps(x, _mm256_broadcast_ss(qf + c * span + (k - kbase))));
          }
        }
        const __m256 s = _mm256_loadu_ps(job.st + (t * kb + b) * 16 + h * 8);
        #pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
          const __m256 tt = _mm256_sub_ps(d[c], _mm256_mul_ps(_mm256_set1_ps(zv[c * (b1 - b0) + b - b0]), s));
          acc_o[c] = _mm256_add_ps(acc_o[c], _mm256_mul_ps(tt, _mm256_set1_ps(sv[c * (b1 - b0) + b - b0])));
        }
      }
      #pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) _mm256_storeu_ps(ot + c * 8, acc_o[c]);
    }
  }
}

}  // namespace

void q4_f32_rows_avx2(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks();
  const uint64_t chunk = kRowsChunkPositions / p.block_size > 0 ? kRowsChunkPositions / p.block_size : 1;
  // The caller's scratch: the running outputs of a run (2 × kRunTiles
  // halves × the item's columns × 8), then a column group's weights.
  const uint64_t stride = (n1 - n0) * 8;
  float* o = job.scratch;
  float* qf = o + 2 * kRunTiles * stride;
  for (uint64_t r0 = t0; r0 < t1; r0 += kRunTiles) {
    const uint64_t r1 = umin2(t1, r0 + kRunTiles);
    for (uint64_t b0 = 0; b0 < kb; b0 += chunk) {
      const uint64_t b1 = umin2(kb, b0 + chunk);
      uint64_t n = n0;
      for (; n + kRowCols <= n1; n += kRowCols) rows_group<kRowCols>(job, r0, r1, b0, b1, n, qf, o + (n - n0) * 8, stride);
      for (; n < n1; ++n) rows_group<1>(job, r0, r1, b0, b1, n, qf, o + (n - n0) * 8, stride);
    }
    // The run's outputs into their rows.
    for (uint64_t t = r0; t < r1; ++t) {
      for (uint64_t h = 0; h < 2; ++h) {
        const float* ot = o + ((t - r0) * 2 + h) * stride;
        for (uint64_t r = 0; r < 8 && t * 16 + h * 8 + r < job.rows; ++r) {
          float* dst = job.out + (t * 16 + h * 8 + r) * p.N;
          for (uint64_t n = n0; n < n1; ++n) dst[n] = ot[(n - n0) * 8 + r];
        }
      }
    }
  }
}

}  // namespace ostrel::cpu::nbits

// The many-row 4-bit f32 product in blocks of 32, read straight from the
// rows of A: a register holds two columns' 4-lane accumulators (the scalar
// reference's own lanes) for one row, so that a fused multiply-add takes
// four positions of one row, broadcast to both halves, against four of each
// column. A tile of 4 rows × 3 column pairs keeps twelve chains in flight
// for seven loads. Each block's lanes are added pairwise as the reference
// adds them, (l0 + l1) + (l2 + l3), by two rounds of horizontal additions
// that also gather the tile's block results as [4 rows of column 0, 4 rows
// of column 1] for the block's finishing steps.
namespace ostrel::cpu::nbits {
namespace {

constexpr uint64_t kPairBlocks = 8;  // blocks of a chunk: 256 positions
constexpr uint64_t kPassQuads = 16;

// Column pairs [pair0, pair0 + NP) of a column group, blocks [b0, b0 + nb):
// `panel` gets per block and position group g the pairs' 8 weights as
// floats, [block][g][pair][column][4]; `zs` per block and pair the zero
// points and the scales, [block][pair][z × 4, z × 4, s × 4, s × 4]. A
// column past n1 repeats the one before it.
void pair_panel(const Q4F32Job& job, uint64_t n, uint64_t n1, int np, uint64_t b0, uint64_t nb, float* panel,
                float* zs) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes();
  const uint64_t step = static_cast<uint64_t>(np) * 8;
  const __m128i m = _mm_set1_epi8(0x0F);
  for (int pair = 0; pair < np; ++pair) {
    uint64_t col[2];
    for (int c = 0; c < 2; ++c) {
      const uint64_t at = n + static_cast<uint64_t>(2 * pair + c);
      col[c] = at < n1 ? at : n1 - 1;
    }
    for (uint64_t bl = 0; bl < nb; ++bl) {
      const uint64_t b = b0 + bl;
      // Each column's 32 positions as bytes in position order.
      __m128i e[2][2];
      for (int c = 0; c < 2; ++c) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(job.w.b.data() + col[c] * cb + b * 16));
        const __m128i l = _mm_and_si128(v, m), h = _mm_and_si128(_mm_srli_epi16(v, 4), m);
        e[c][0] = _mm_unpacklo_epi8(l, h);
        e[c][1] = _mm_unpackhi_epi8(l, h);
      }
      float* dst = panel + bl * 8 * step + static_cast<uint64_t>(pair) * 8;
      #pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        // Positions 8j .. 8j+7 of both columns: groups 2j and 2j + 1.
        const __m256 f0 = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(j % 2 == 0 ? e[0][j / 2] : _mm_srli_si128(e[0][j / 2], 8)));
        const __m256 f1 = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(j % 2 == 0 ? e[1][j / 2] : _mm_srli_si128(e[1][j / 2], 8)));
        _mm256_storeu_ps(dst + (2 * j) * step, _mm256_permute2f128_ps(f0, f1, 0x20));
        _mm256_storeu_ps(dst + (2 * j + 1) * step, _mm256_permute2f128_ps(f0, f1, 0x31));
      }
      float* z = zs + (bl * static_cast<uint64_t>(np) + pair) * 16;
      const float z0 = static_cast<float>(zp_value(job.w, zpb, col[0], b));
      const float z1 = static_cast<float>(zp_value(job.w, zpb, col[1], b));
      const float s0 = scale_value(job.w, col[0] * kb + b), s1 = scale_value(job.w, col[1] * kb + b);
      _mm256_storeu_ps(z, _mm256_setr_ps(z0, z0, z0, z0, z1, z1, z1, z1));
      _mm256_storeu_ps(z + 8, _mm256_setr_ps(s0, s0, s0, s0, s1, s1, s1, s1));
    }
  }
}

// Rows m .. m+R (R ≤ 4) × NP column pairs over the chunk's nb blocks from
// position k0: `o` holds the NP running outputs as [4 rows of column 0, 4
// rows of column 1], `qs` the rows' block sums of the chunk, [block][4].
template <int R, int NP>
void pair_tile(const float* a, uint64_t K, const float* panel, const float* zs, const float* qs, uint64_t nb,
               float* o) {
  __m256 out[NP];
  #pragma GCC unroll 4
  for (int q = 0; q < NP; ++q) out[q] = _mm256_loadu_ps(o + q * 8);
  const float* row[4];
  #pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) row[r] = a + static_cast<uint64_t>(r) * K;
  for (uint64_t bl = 0; bl < nb; ++bl) {
    __m256 acc[4][NP];
    #pragma GCC unroll 4
    for (int r = 0; r < 4; ++r)
      #pragma GCC unroll 4
      for (int q = 0; q < NP; ++q) acc[r][q] = _mm256_setzero_ps();
    const float* pb = panel + bl * 8 * NP * 8;
    #pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
      __m256 w[NP];
      #pragma GCC unroll 4
      for (int q = 0; q < NP; ++q) w[q] = _mm256_loadu_ps(pb + (g * NP + q) * 8);
      #pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(row[r] + 4 * g));
        #pragma GCC unroll 4
        for (int q = 0; q < NP; ++q) acc[r][q] = _mm256_fmadd_ps(x, w[q], acc[r][q]);
      }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) row[r] += 32;
    const __m256 sums = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(qs + bl * 4));
    #pragma GCC unroll 4
    for (int q = 0; q < NP; ++q) {
      const __m256 d = _mm256_hadd_ps(_mm256_hadd_ps(acc[0][q], acc[1][q]), _mm256_hadd_ps(acc[2][q], acc[3][q]));
      const float* z = zs + (bl * NP + q) * 16;
      const __m256 t = _mm256_sub_ps(d, _mm256_mul_ps(_mm256_loadu_ps(z), sums));
      out[q] = _mm256_add_ps(out[q], _mm256_mul_ps(t, _mm256_loadu_ps(z + 8)));
    }
  }
  #pragma GCC unroll 4
  for (int q = 0; q < NP; ++q) _mm256_storeu_ps(o + q * 8, out[q]);
}

template <int NP>
void pair_tile_rows(uint64_t rows, const float* a, uint64_t K, const float* panel, const float* zs, const float* qs,
                    uint64_t nb, float* o) {
  switch (rows) {
    case 1: pair_tile<1, NP>(a, K, panel, zs, qs, nb, o); break;
    case 2: pair_tile<2, NP>(a, K, panel, zs, qs, nb, o); break;
    case 3: pair_tile<3, NP>(a, K, panel, zs, qs, nb, o); break;
    default: pair_tile<4, NP>(a, K, panel, zs, qs, nb, o); break;
  }
}

}  // namespace

void q4_f32_pairs_avx2(const Q4F32Job& job, uint64_t m0, uint64_t m1, uint64_t n0, uint64_t n1) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), quads = (m1 - m0 + 3) / 4, groups = (n1 - n0 + 5) / 6;
  // The caller's scratch: the running outputs, [group][quad][3 pairs × 8],
  // then a chunk's panel and its zero points and scales.
  float* o = job.scratch;
  float* panel = o + groups * quads * 24;
  float* zs = panel + kPairBlocks * 8 * 3 * 8;
  for (uint64_t gi = 0; gi < groups; ++gi) {
    const uint64_t n = n0 + gi * 6;
    for (uint64_t qi = 0; qi < quads; ++qi) {
      float* ot = o + (gi * quads + qi) * 24;
      for (uint64_t c = 0; c < 6; ++c) {
        const float start = job.bias != nullptr && n + c < n1 ? job.bias[n + c] : 0.0f;
        for (uint64_t r = 0; r < 4; ++r) ot[(c / 2) * 8 + (c % 2) * 4 + r] = start;
      }
    }
  }
  // Passes of at most kPassQuads quads, so that a chunk of their rows
  // (4 KiB a quad) stays in the second-level cache while every column group
  // of the item reads it.
  for (uint64_t q0 = 0; q0 < quads; q0 += kPassQuads) {
    for (uint64_t b0 = 0; b0 < kb; b0 += kPairBlocks) {
      const uint64_t nb = umin2(kPairBlocks, kb - b0);
      for (uint64_t gi = 0; gi < groups; ++gi) {
        const uint64_t n = n0 + gi * 6;
        const int np = static_cast<int>(umin2(3, (n1 - n + 1) / 2));
        pair_panel(job, n, n1, np, b0, nb, panel, zs);
        for (uint64_t qi = q0; qi < umin2(quads, q0 + kPassQuads); ++qi) {
          const uint64_t m = m0 + qi * 4, rows = umin2(4, m1 - m);
          const float* a = job.a + m * p.K + b0 * 32;
          const float* qs = job.quad_sums + ((m / 4) * kb + b0) * 4;
          float* ot = o + (gi * quads + qi) * 24;
          if (np == 3) pair_tile_rows<3>(rows, a, p.K, panel, zs, qs, nb, ot);
          else if (np == 2) pair_tile_rows<2>(rows, a, p.K, panel, zs, qs, nb, ot);
          else pair_tile_rows<1>(rows, a, p.K, panel, zs, qs, nb, ot);
        }
      }
    }
  }
  // The running outputs into their rows.
  for (uint64_t gi = 0; gi < groups; ++gi) {
    const uint64_t n = n0 + gi * 6;
    for (uint64_t qi = 0; qi < quads; ++qi) {
      const float* ot = o + (gi * quads + qi) * 24;
      for (uint64_t r = 0; r < 4 && m0 + qi * 4 + r < m1; ++r) {
        float* dst = job.out + (m0 + qi * 4 + r) * p.N;
        for (uint64_t c = 0; c < 6 && n + c < n1; ++c) dst[n + c] = ot[(c / 2) * 8 + (c % 2) * 4 + r];
      }
    }
  }
}

}  // namespace ostrel::cpu::nbits
