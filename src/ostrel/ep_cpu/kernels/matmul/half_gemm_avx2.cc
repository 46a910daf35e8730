// AVX2/FMA/F16C tile body of the half GEMM: the AVX-512 tile's scheme with
// eight-lane vectors. Per K block of 128 the tile's A rows and B columns are
// widened into panels (B in strips of 16 columns); each group of up to 6 rows
// runs over every strip with two 8-lane accumulators per row, fed in
// increasing depth from zero and added once into C at the end of the block.
// Built with -ffp-contract=off: the last N mod 8 columns round each product
// before adding it.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

constexpr uint64_t kKc = kHalfKc;
constexpr uint64_t kNr = 16;
constexpr uint64_t kMr = 6;

// The hardware conversion of Float16 quiets a signalling NaN itself;
// BFloat16 is widened by a shift and its NaNs made quiet here.
__m256 widen8(__m128i h, bool bf16) {
  if (!bf16) return _mm256_cvtph_ps(h);
  const __m256 v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  return _mm256_or_ps(v, _mm256_and_ps(nan, _mm256_castsi256_ps(_mm256_set1_epi32(0x00400000))));
}

float widen1(uint16_t h, bool bf16) { return _mm256_cvtss_f32(widen8(_mm_set1_epi16(static_cast<short>(h)), bf16)); }

// Eight halves from `src` (only the first `count` read; the rest zero).
__m128i load8(const uint16_t* src, uint64_t count) {
  if (count >= 8) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  alignas(16) uint16_t tmp[8] = {};
  for (uint64_t i = 0; i < count; ++i) tmp[i] = src[i];
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
}

// r[i] (row i of an 8 x 8 block) becomes column i.
void transpose8x8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int g = 0; g < 2; ++g) {
    u[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
    r[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
  }
}

// A strided operand read across its stride: source rows i < rows hold
// `cols` values each at src + i * stride (contiguous); dst row c < cols
// receives column c widened, 8 floats with zeros past `rows`.
void transpose_widen(const uint16_t* src, uint64_t stride, uint64_t rows, uint64_t cols, bool bf16, float* dst,
                     uint64_t dst_stride) {
  __m256 r[8];
  for (uint64_t i = 0; i < 8; ++i) r[i] = i < rows ? widen8(load8(src + i * stride, cols), bf16) : _mm256_setzero_ps();
  transpose8x8(r);
  for (uint64_t c = 0; c < cols; ++c) _mm256_storeu_ps(dst + c * dst_stride, r[c]);
}

// A panel: row r's values of the block at a_panel + r * kKc.
void pack_a(const HalfGemmTile& t, uint64_t k0, uint64_t kc) {
  if (t.a_row == 1 && t.a_col != 1) {
    // Transposed A: a depth step's rows are contiguous; 8 x 8 blocks.
    for (uint64_t r = 0; r < t.rows; r += 8) {
      const uint64_t rows = t.rows - r < 8 ? t.rows - r : 8;
      for (uint64_t p = 0; p < kc; p += 8) {
        const uint64_t steps = kc - p < 8 ? kc - p : 8;
        transpose_widen(t.a + r + (k0 + p) * t.a_col, t.a_col, steps, rows, t.bf16, t.a_panel + r * kKc + p, kKc);
      }
    }
    return;
  }
  for (uint64_t r = 0; r < t.rows; ++r) {
    float* dst = t.a_panel + r * kKc;
    const uint16_t* src = t.a + r * t.a_row + k0 * t.a_col;
    if (t.a_col == 1) {
      for (uint64_t p = 0; p < kc; p += 8) _mm256_store_ps(dst + p, widen8(load8(src + p, kc - p), t.bf16));
    } else {
      for (uint64_t p = 0; p < kc; ++p) dst[p] = widen1(src[p * t.a_col], t.bf16);
    }
  }
}

// B panel: strips of 16 columns, depth step p's columns of a strip at
// strip + p * kNr; columns past the tile's last are zero.
void pack_b(const HalfGemmTile& t, uint64_t k0, uint64_t kc) {
  for (uint64_t s0 = t.n0; s0 < t.n1; s0 += kNr) {
    const uint64_t width = t.n1 - s0 < kNr ? t.n1 - s0 : kNr;
    float* dst = t.b_panel + (s0 - t.n0) * kKc;
    if (t.b_col == 1) {
      const uint16_t* src = t.b + k0 * t.b_row + s0;
      for (uint64_t p = 0; p < kc; ++p, src += t.b_row) {
        _mm256_store_ps(dst + p * kNr, widen8(load8(src, width), t.bf16));
        _mm256_store_ps(dst + p * kNr + 8, widen8(width > 8 ? load8(src + 8, width - 8) : _mm_setzero_si128(), t.bf16));
      }
      continue;
    }
    if (t.b_row == 1) {
      // Transposed B: each column's depth values are contiguous; 8 x 8
      // blocks, columns past the tile's last zero.
      for (uint64_t h = 0; h < kNr; h += 8) {
        const uint64_t cols = width > h ? (width - h < 8 ? width - h : 8) : 0;
        for (uint64_t p = 0; p < kc; p += 8) {
          const uint64_t steps = kc - p < 8 ? kc - p : 8;
          transpose_widen(t.b + (s0 + h) * t.b_col + k0 + p, t.b_col, cols, steps, t.bf16, dst + p * kNr + h, kNr);
        }
      }
      continue;
    }
    for (uint64_t p = 0; p < kc; ++p) {
      for (uint64_t j = 0; j < kNr; ++j)
        dst[p * kNr + j] = j < width ? widen1(t.b[(k0 + p) * t.b_row + (s0 + j) * t.b_col], t.bf16) : 0.0f;
    }
  }
}

// MR rows x 16 columns over one K block; adds columns [lo, hi) into C.
// kFused: fused multiply-adds; otherwise each product is rounded before it
// is added.
template <uint64_t MR, bool kFused>
void micro(const float* ap, const float* bp, uint64_t kc, float* c, uint64_t ldc, uint64_t lo, uint64_t hi) {
  __m256 acc0[MR], acc1[MR];
#pragma GCC unroll 6
  for (uint64_t i = 0; i < MR; ++i) {
    acc0[i] = _mm256_setzero_ps();
    acc1[i] = _mm256_setzero_ps();
  }
  for (uint64_t p = 0; p < kc; ++p) {
    const __m256 b0 = _mm256_load_ps(bp + p * kNr);
    const __m256 b1 = _mm256_load_ps(bp + p * kNr + 8);
#pragma GCC unroll 6
    for (uint64_t i = 0; i < MR; ++i) {
      const __m256 a = _mm256_broadcast_ss(ap + i * kKc + p);
      if constexpr (kFused) {
        acc0[i] = _mm256_fmadd_ps(a, b0, acc0[i]);
        acc1[i] = _mm256_fmadd_ps(a, b1, acc1[i]);
      } else {
        acc0[i] = _mm256_add_ps(acc0[i], _mm256_mul_ps(a, b0));
        acc1[i] = _mm256_add_ps(acc1[i], _mm256_mul_ps(a, b1));
      }
    }
  }
#pragma GCC unroll 6
  for (uint64_t i = 0; i < MR; ++i) {
    float* row = c + i * ldc;
    if (lo == 0 && hi == kNr) {
      _mm256_storeu_ps(row, _mm256_add_ps(_mm256_loadu_ps(row), acc0[i]));
      _mm256_storeu_ps(row + 8, _mm256_add_ps(_mm256_loadu_ps(row + 8), acc1[i]));
    } else {
      alignas(32) float sums[kNr];
      _mm256_store_ps(sums, acc0[i]);
      _mm256_store_ps(sums + 8, acc1[i]);
      for (uint64_t j = lo; j < hi; ++j) row[j] += sums[j];
    }
  }
}

template <bool kFused>
void micro_rows(uint64_t rows, const float* ap, const float* bp, uint64_t kc, float* c, uint64_t ldc, uint64_t lo,
                uint64_t hi) {
  switch (rows) {
    case 1: return micro<1, kFused>(ap, bp, kc, c, ldc, lo, hi);
    case 2: return micro<2, kFused>(ap, bp, kc, c, ldc, lo, hi);
    case 3: return micro<3, kFused>(ap, bp, kc, c, ldc, lo, hi);
    case 4: return micro<4, kFused>(ap, bp, kc, c, ldc, lo, hi);
    case 5: return micro<5, kFused>(ap, bp, kc, c, ldc, lo, hi);
    default: return micro<6, kFused>(ap, bp, kc, c, ldc, lo, hi);
  }
}

}  // namespace

void half_gemm_tile_avx2(const HalfGemmTile& t) {
  for (uint64_t k0 = 0; k0 < t.k; k0 += kKc) {
    const uint64_t kc = t.k - k0 < kKc ? t.k - k0 : kKc;
    pack_a(t, k0, kc);
    pack_b(t, k0, kc);
    for (uint64_t r = 0; r < t.rows; r += kMr) {
      const uint64_t rows = t.rows - r < kMr ? t.rows - r : kMr;
      const float* ap = t.a_panel + r * kKc;
      for (uint64_t s0 = t.n0; s0 < t.n1; s0 += kNr) {
        const uint64_t width = t.n1 - s0 < kNr ? t.n1 - s0 : kNr;
        const float* bp = t.b_panel + (s0 - t.n0) * kKc;
        float* c = t.c + r * t.ldc + s0;
        const uint64_t fused = t.fused_end <= s0 ? 0 : (t.fused_end - s0 < width ? t.fused_end - s0 : width);
        if (fused != 0) micro_rows<true>(rows, ap, bp, kc, c, t.ldc, 0, fused);
        if (fused != width) micro_rows<false>(rows, ap, bp, kc, c, t.ldc, fused, width);
      }
    }
  }
}

}  // namespace ostrel::cpu::detail
