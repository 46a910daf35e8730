// The transforms of the 3 x 3 convolution by Winograd's F(4 x 4, 3 x 3),
// AVX2: eight tiles of 4 x 4 outputs per vector, one tile per lane. A
// tile's patch rows are loaded four floats at a time and transposed four by
// four, so that no lane ever gathers.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {

namespace {

// Lanes 0-3 of (a, b, c, d), per 128-bit half: out[j] holds element j of
// each of the four in its half.
inline void transpose4(__m256 a, __m256 b, __m256 c, __m256 d, __m256* out) {
  const __m256 ab_lo = _mm256_unpacklo_ps(a, b), ab_hi = _mm256_unpackhi_ps(a, b);
  const __m256 cd_lo = _mm256_unpacklo_ps(c, d), cd_hi = _mm256_unpackhi_ps(c, d);
  out[0] = _mm256_shuffle_ps(ab_lo, cd_lo, 0x44);
  out[1] = _mm256_shuffle_ps(ab_lo, cd_lo, 0xEE);
  out[2] = _mm256_shuffle_ps(ab_hi, cd_hi, 0x44);
  out[3] = _mm256_shuffle_ps(ab_hi, cd_hi, 0xEE);
}

inline __m256 load_halves(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// B^T d for six points d0..d5 (the input transform along one axis).
inline void input_points(const __m256* d, __m256* v) {
  const __m256 four = _mm256_set1_ps(4.0f), five = _mm256_set1_ps(5.0f), two = _mm256_set1_ps(2.0f);
  const __m256 t1 = _mm256_fnmadd_ps(four, d[2], d[4]);  // d4 - 4 d2
  const __m256 t2 = _mm256_fnmadd_ps(four, d[1], d[3]);  // d3 - 4 d1
  const __m256 t3 = _mm256_sub_ps(d[4], d[2]);
  const __m256 t4 = _mm256_mul_ps(two, _mm256_sub_ps(d[3], d[1]));
  v[0] = _mm256_fmadd_ps(four, d[0], _mm256_fnmadd_ps(five, d[2], d[4]));
  v[1] = _mm256_add_ps(t1, t2);
  v[2] = _mm256_sub_ps(t1, t2);
  v[3] = _mm256_add_ps(t3, t4);
  v[4] = _mm256_sub_ps(t3, t4);
  v[5] = _mm256_fmadd_ps(four, d[1], _mm256_fnmadd_ps(five, d[3], d[5]));
}

// A^T m for six points m0..m5 (the output transform along one axis).
inline void output_points(const __m256* m, __m256* y) {
  const __m256 a = _mm256_add_ps(m[1], m[2]), b = _mm256_sub_ps(m[1], m[2]);
  const __m256 c = _mm256_add_ps(m[3], m[4]), d = _mm256_sub_ps(m[3], m[4]);
  y[0] = _mm256_add_ps(_mm256_add_ps(m[0], a), c);
  y[1] = _mm256_fmadd_ps(_mm256_set1_ps(2.0f), d, b);
  y[2] = _mm256_fmadd_ps(_mm256_set1_ps(4.0f), c, a);
  y[3] = _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(8.0f), d, b), m[5]);
}

}  // namespace

void winograd_input_avx2(const WinogradGeometry& g, const float* x, uint64_t c0, uint64_t c1, float* padded,
                         float* v) {
  const uint64_t rows = 4 * g.th + 2, pw = g.padded_width();
  const uint64_t panels = g.cols / 32;
  const uint64_t groups = (g.tiles + 7) / 8;
  for (uint64_t c = c0; c < c1; ++c) {
    // The channel zero-padded: input (r, q) at padded (r + 1, q + 1).
    const float* plane = x + c * g.h * g.w;
    std::memset(padded, 0, pw * sizeof(float));
    for (uint64_t r = 0; r < g.h; ++r) {
      float* row = padded + (r + 1) * pw;
      row[0] = 0.0f;
      std::memcpy(row + 1, plane + r * g.w, g.w * sizeof(float));
      std::fill(row + 1 + g.w, row + pw, 0.0f);
    }
    std::memset(padded + (g.h + 1) * pw, 0, (rows - g.h - 1) * pw * sizeof(float));
    for (uint64_t grp = 0; grp < groups; ++grp) {
      const float* base[8];
      for (uint64_t k = 0; k < 8; ++k) {
        const uint64_t t = std::min(grp * 8 + k, g.tiles - 1);
        base[k] = padded + (t / g.tw) * 4 * pw + (t % g.tw) * 4;
      }
      __m256 r[6][6];
      for (uint64_t i = 0; i < 6; ++i) {
        const uint64_t off = i * pw;
        __m256 d[6], hi[4];
        transpose4(load_halves(base[0] + off, base[4] + off), load_halves(base[1] + off, base[5] + off),
                   load_halves(base[2] + off, base[6] + off), load_halves(base[3] + off, base[7] + off), d);
        transpose4(load_halves(base[0] + off + 4, base[4] + off + 4), load_halves(base[1] + off + 4, base[5] + off + 4),
                   load_halves(base[2] + off + 4, base[6] + off + 4), load_halves(base[3] + off + 4, base[7] + off + 4),
                   hi);
        d[4] = hi[0];
        d[5] = hi[1];
        input_points(d, r[i]);
      }
      // Element (i, j) of the transformed patch goes to product e = 6 i + j,
      // column panel grp / 4, depth step c.
      float* dst = v + ((grp * 8) / 32 * g.channels + c) * 32 + (grp * 8) % 32;
      const uint64_t e_stride = panels * g.channels * 32;
      for (uint64_t j = 0; j < 6; ++j) {
        __m256 col[6] = {r[0][j], r[1][j], r[2][j], r[3][j], r[4][j], r[5][j]}, out[6];
        input_points(col, out);
        for (uint64_t i = 0; i < 6; ++i) _mm256_store_ps(dst + (6 * i + j) * e_stride, out[i]);
      }
    }
  }
}

void winograd_output_avx2(const WinogradGeometry& g, const float* products, uint64_t m0, uint64_t m1,
                          const float* bias, bool relu, const float* z, float* plane_scratch, float* y) {
  const uint64_t groups = (g.tiles + 7) / 8, sw = 4 * g.tw;
  const uint64_t plane = g.h * g.w;
  const __m256 zero = _mm256_setzero_ps();
  for (uint64_t m = m0; m < m1; ++m) {
    const float* src = products + m * 36 * g.cols;
    const __m256 b = _mm256_set1_ps(bias != nullptr ? bias[m] : 0.0f);
    for (uint64_t grp = 0; grp < groups; ++grp) {
      const float* p = src + grp * 8;
      __m256 t[4][6];
      for (uint64_t j = 0; j < 6; ++j) {
        __m256 col[6], out[4];
        for (uint64_t i = 0; i < 6; ++i) col[i] = _mm256_load_ps(p + (6 * i + j) * g.cols);
        output_points(col, out);
        for (uint64_t i = 0; i < 4; ++i) t[i][j] = out[i];
      }
      const uint64_t count = std::min<uint64_t>(8, g.tiles - grp * 8);
      for (uint64_t i = 0; i < 4; ++i) {
        __m256 out[4], row[4];
        output_points(t[i], out);
        if (bias != nullptr)
          for (uint64_t j = 0; j < 4; ++j) out[j] = _mm256_add_ps(out[j], b);
        transpose4(out[0], out[1], out[2], out[3], row);
        for (uint64_t k = 0; k < count; ++k) {
          const uint64_t tile = grp * 8 + k;
          float* dst = plane_scratch + ((tile / g.tw) * 4 + i) * sw + (tile % g.tw) * 4;
          const __m128 half = k < 4 ? _mm256_castps256_ps128(row[k]) : _mm256_extractf128_ps(row[k - 4], 1);
          _mm_storeu_ps(dst, half);
        }
      }
    }
    // The plane's h x w outputs, with the residual and the ReLU as the
    // product's tiles apply them.
    float* out = y + m * plane;
    const float* zm = z != nullptr ? z + m * plane : nullptr;
    for (uint64_t r = 0; r < g.h; ++r) {
      const float* s = plane_scratch + r * sw;
      float* o = out + r * g.w;
      const float* zr = zm != nullptr ? zm + r * g.w : nullptr;
      uint64_t q = 0;
      for (; q + 8 <= g.w; q += 8) {
        __m256 val = _mm256_loadu_ps(s + q);
        if (zr != nullptr) {
          val = _mm256_add_ps(val, _mm256_loadu_ps(zr + q));
          if (relu) val = _mm256_max_ps(zero, val);
        } else if (relu) {
          val = _mm256_max_ps(val, zero);
        }
        _mm256_storeu_ps(o + q, val);
      }
      for (; q < g.w; ++q) {
        float val = s[q];
        if (zr != nullptr) {
          val += zr[q];
          if (relu) val = 0.0f > val ? 0.0f : val;
        } else if (relu) {
          val = val > 0.0f ? val : 0.0f;
        }
        o[q] = val;
      }
    }
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
