// The transforms of the 3 x 3 convolution by Winograd's F(4 x 4, 3 x 3),
// AVX2: eight tiles of 4 x 4 outputs per vector, one tile per lane. A
// tile's patch rows are loaded four floats at a time and transposed four by
// four, so that no lane ever gathers.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/avx2_lanes.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/winograd_points.h"

namespace ostrel::cpu::conv_gemm_detail {

namespace {

inline __m256 load_halves(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

inline __m256 load_v(const float* p) { return _mm256_load_ps(p); }
inline __m256 fmadd_v(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
inline __m256 fnmadd_v(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }

inline void input_points(const __m256* d, __m256* v) { winograd_input_points<__m256, fmadd_v, fnmadd_v>(d, v); }
inline void output_points(const __m256* m, __m256* y) { winograd_output_points<__m256, fmadd_v>(m, y); }

}  // namespace

void winograd_input_avx2(const WinogradGeometry& g, const float* x, uint64_t t0, uint64_t count, float* rows,
                         float* v, uint64_t c0, uint64_t c1) {
  // As many lanes as the tiles read: 16 floats per depth step up to 16
  // columns, else 32. Lanes past `count` repeat the last tile, so that no
  // tile reads stale values (masked off, but they could still be denormal).
  const uint64_t groups = count > 16 ? 4 : 2, lanes = groups * 8;
  // The input rows the tiles read, per channel, zero-padded; outside the
  // copied rows and columns they stay zero for all channels.
  const uint64_t width = g.padded_width();
  g.zero_rows(t0, count, rows);
  // Per lane, its patch's first element in the padded rows (lanes past
  // `count` repeat the last tile).
  uint64_t offset[32];
  for (uint64_t k = 0; k < lanes; ++k) offset[k] = g.patch_offset(t0, t0 + std::min(k, count - 1));
  const uint64_t e_stride = g.product_stride();
  for (uint64_t c = c0; c < c1; ++c) {
    g.copy_rows(x + c * g.h * g.w, t0, count, rows);
    for (uint64_t grp = 0; grp < groups; ++grp) {
      const float* p[8];
      for (uint64_t l = 0; l < 8; ++l) p[l] = rows + offset[grp * 8 + l];
      __m256 r[6][6];
      for (uint64_t i = 0; i < 6; ++i) {
        const uint64_t at = i * width;
        __m256 d[6], hi[4];
        transpose4(load_halves(p[0] + at, p[4] + at), load_halves(p[1] + at, p[5] + at),
                   load_halves(p[2] + at, p[6] + at), load_halves(p[3] + at, p[7] + at), d);
        transpose4(load_halves(p[0] + at + 4, p[4] + at + 4), load_halves(p[1] + at + 4, p[5] + at + 4),
                   load_halves(p[2] + at + 4, p[6] + at + 4), load_halves(p[3] + at + 4, p[7] + at + 4), hi);
        d[4] = hi[0];
        d[5] = hi[1];
        input_points(d, r[i]);
      }
      // Element (i, j) of the transformed patch is product 6 i + j's.
      float* dst = v + c * 32 + grp * 8;
      for (uint64_t j = 0; j < 6; ++j) {
        __m256 col[6] = {r[0][j], r[1][j], r[2][j], r[3][j], r[4][j], r[5][j]}, out[6];
        input_points(col, out);
        for (uint64_t i = 0; i < 6; ++i) _mm256_store_ps(dst + (6 * i + j) * e_stride, out[i]);
      }
    }
  }
}

void winograd_output_avx2(const WinogradGeometry& g, const float* products, uint64_t m0, uint64_t m1, uint64_t t0,
                          uint64_t count, const float* bias, bool relu, const float* z, float* y) {
  const uint64_t groups = (count + 7) / 8, plane = g.h * g.w;
  // Per tile, its first output and how many of its rows and columns lie
  // inside the plane.
  uint64_t offset[32], rows[32], cols[32];
  // Per group, bit q: tiles q and q + 4 (the two halves of a transposed
  // row) both lie inside the plane.
  uint32_t pairs[4];
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t t = t0 + k, r = (t / g.tw) * 4, q = (t % g.tw) * 4;
    offset[k] = r * g.w + q;
    rows[k] = std::min<uint64_t>(4, g.h - r);
    cols[k] = std::min<uint64_t>(4, g.w - q);
  }
  auto inside = [&](uint64_t k) { return k < count && rows[k] == 4 && cols[k] == 4; };
  for (uint64_t grp = 0; grp < groups; ++grp) {
    pairs[grp] = 0;
    for (uint32_t q = 0; q < 4; ++q)
      if (inside(grp * 8 + q) && inside(grp * 8 + q + 4)) pairs[grp] |= 1u << q;
  }
  const __m128 zero = _mm_setzero_ps();
  for (uint64_t m = m0; m < m1; ++m) {
    const float* src = products + (m - m0) * 36 * 32;
    const __m256 b = _mm256_set1_ps(bias != nullptr ? bias[m] : 0.0f);
    float* out = y + m * plane;
    const float* zm = z != nullptr ? z + m * plane : nullptr;
    for (uint64_t grp = 0; grp < groups; ++grp) {
      const float* p = src + grp * 8;
      __m256 t[4][6];
      winograd_output_columns<__m256, load_v, fmadd_v>(p, t);
      const uint64_t lanes = std::min<uint64_t>(8, count - grp * 8);
      for (uint64_t i = 0; i < 4; ++i) {
        __m256 res[4], row[4];
        output_points(t[i], res);
        if (bias != nullptr)
          for (uint64_t j = 0; j < 4; ++j) res[j] = _mm256_add_ps(res[j], b);
        transpose4(res[0], res[1], res[2], res[3], row);
        // row[q] holds tiles q and q + 4: a pair inside the plane as one
        // vector, the other tiles alone, each over its rows and columns
        // inside. The residual and the ReLU as the product's tiles apply
        // them.
        for (uint64_t q = 0; q < 4; ++q) {
          if ((pairs[grp] >> q & 1) == 0) continue;
          const uint64_t lo = offset[grp * 8 + q] + i * g.w, hi = offset[grp * 8 + q + 4] + i * g.w;
          __m256 val = row[q];
          if (zm != nullptr) {
            val = _mm256_add_ps(val, _mm256_loadu2_m128(zm + hi, zm + lo));
          }
          if (relu) val = _mm256_max_ps(_mm256_setzero_ps(), val);
          _mm256_storeu2_m128(out + hi, out + lo, val);
        }
        if (pairs[grp] == 0xF) continue;
        for (uint64_t l = 0; l < lanes; ++l) {
          const uint64_t k = grp * 8 + l;
          if ((pairs[grp] >> (l % 4) & 1) != 0 || i >= rows[k]) continue;
          __m128 val = l < 4 ? _mm256_castps256_ps128(row[l]) : _mm256_extractf128_ps(row[l - 4], 1);
          const uint64_t at = offset[k] + i * g.w;
          if (zm != nullptr) {
            val = _mm_add_ps(val, load_first4(zm + at, cols[k]));
          }
          if (relu) val = _mm_max_ps(zero, val);
          store_first4(out + at, cols[k], val);
        }
      }
    }
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
