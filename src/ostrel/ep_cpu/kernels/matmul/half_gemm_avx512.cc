// AVX-512 tile body of the half GEMM. Per K block of 128 the tile's A rows
// and B columns are widened into panels (A: 128 floats per row; B: strips
// of 32 columns, 128 x 32 floats each); then each group of up to 12 rows
// runs over every strip: per row two 16-lane accumulators, fed in
// increasing depth from zero, added once into C at the end of the block. Built with -ffp-contract=off: the last N mod 8 columns
// round each product before adding it, and nothing may fuse there.
// GCC 12 reports the undefined source operands of its own AVX-512
// intrinsics as (maybe-)uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

constexpr uint64_t kKc = kHalfKc;
constexpr uint64_t kNr = kHalfStrip;
constexpr uint64_t kMr = kHalfRowGroup;

// A NaN widened from BFloat16 comes out quiet.
__m512 quiet(__m512 v) {
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  return _mm512_castsi512_ps(
      _mm512_mask_or_epi32(_mm512_castps_si512(v), nan, _mm512_castps_si512(v), _mm512_set1_epi32(0x00400000)));
}

// The hardware conversion of Float16 already quiets a signalling NaN (the
// half GEMM test checks all 65,536 values); BFloat16 is widened by a shift.
__m512 widen16(__m256i h, bool bf16) {
  if (bf16) return quiet(_mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)));
  return _mm512_cvtph_ps(h);
}

float widen1(uint16_t h, bool bf16) {
  const __m256i v = _mm256_set1_epi16(static_cast<short>(h));
  return _mm512_cvtss_f32(widen16(v, bf16));
}

__mmask16 mask16(uint64_t count) { return count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1); }

// r[i] (row i of a 16 x 16 block) becomes column i: three rounds of
// in-lane unpacks and two of 128-bit shuffles.
void transpose16x16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 2]), d = _mm512_castps_pd(t[4 * i + 3]);
    r[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    r[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    r[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    r[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88);
    t[4 + j] = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xdd);
    t[8 + j] = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88);
    t[12 + j] = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xdd);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[8 + j], 0x88);
    r[8 + j] = _mm512_shuffle_f32x4(t[j], t[8 + j], 0xdd);
  }
}

// A strided operand read across its stride: source rows i < rows hold
// `cols` values each at src + i * stride (contiguous); dst row c < cols
// receives column c widened, 16 floats with zeros past `rows`.
void transpose_widen(const uint16_t* src, uint64_t stride, uint64_t rows, uint64_t cols, bool bf16, float* dst,
                     uint64_t dst_stride) {
  __m512 r[16];
  const __mmask16 m = mask16(cols);
#pragma GCC unroll 16
  for (uint64_t i = 0; i < 16; ++i)
    r[i] = i < rows ? widen16(_mm256_maskz_loadu_epi16(m, src + i * stride), bf16) : _mm512_setzero_ps();
  transpose16x16(r);
#pragma GCC unroll 16
  for (uint64_t c = 0; c < 16; ++c) {
    if (c < cols) _mm512_storeu_ps(dst + c * dst_stride, r[c]);
  }
}

// A panel: row r's values of the block at a_panel + r * kKc.
void pack_a(const HalfGemmTile& t, uint64_t k0, uint64_t kc) {
  if (t.a_row == 1 && t.a_col != 1) {
    // Transposed A: a depth step's rows are contiguous; 16 x 16 blocks.
    for (uint64_t r = 0; r < t.rows; r += 16) {
      const uint64_t rows = t.rows - r < 16 ? t.rows - r : 16;
      for (uint64_t p = 0; p < kc; p += 16) {
        const uint64_t steps = kc - p < 16 ? kc - p : 16;
        transpose_widen(t.a + r + (k0 + p) * t.a_col, t.a_col, steps, rows, t.bf16, t.a_panel + r * kKc + p, kKc);
      }
    }
    return;
  }
  for (uint64_t r = 0; r < t.rows; ++r) {
    float* dst = t.a_panel + r * kKc;
    const uint16_t* src = t.a + r * t.a_row + k0 * t.a_col;
    if (t.a_col == 1) {
      for (uint64_t p = 0; p < kc; p += 16) {
        const __m256i h = _mm256_maskz_loadu_epi16(mask16(kc - p), src + p);
        _mm512_store_ps(dst + p, widen16(h, t.bf16));
      }
    } else {
      for (uint64_t p = 0; p < kc; ++p) dst[p] = widen1(src[p * t.a_col], t.bf16);
    }
  }
}

// B panel: strip by strip (32 columns each), depth step p's columns of a
// strip at strip + p * kNr; columns past the tile's last are zero.
void pack_b(const HalfGemmTile& t, uint64_t k0, uint64_t kc) {
  if (t.b_col == 1) {
    // Row by row, so that each B row of the tile is read front to back.
    const uint64_t cols = t.n1 - t.n0;
    const uint16_t* src = t.b + k0 * t.b_row + t.n0;
    for (uint64_t p = 0; p < kc; ++p, src += t.b_row) {
      for (uint64_t j = 0; j < cols; j += kNr) {
        const uint64_t width = cols - j < kNr ? cols - j : kNr;
        const __mmask32 m = width >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1u << width) - 1);
        const __m512i h = _mm512_maskz_loadu_epi16(m, src + j);
        float* dst = t.b_panel + j * kKc + p * kNr;
        _mm512_store_ps(dst, widen16(_mm512_castsi512_si256(h), t.bf16));
        _mm512_store_ps(dst + 16, widen16(_mm512_extracti64x4_epi64(h, 1), t.bf16));
      }
    }
    return;
  }
  for (uint64_t s0 = t.n0; s0 < t.n1; s0 += kNr) {
    const uint64_t width = t.n1 - s0 < kNr ? t.n1 - s0 : kNr;
    float* dst = t.b_panel + (s0 - t.n0) * kKc;
    if (t.b_row == 1) {
      // Transposed B: each column's depth values are contiguous; 16 x 16
      // blocks, columns past the tile's last zero.
      for (uint64_t h = 0; h < kNr; h += 16) {
        const uint64_t cols = width > h ? (width - h < 16 ? width - h : 16) : 0;
        for (uint64_t p = 0; p < kc; p += 16) {
          const uint64_t steps = kc - p < 16 ? kc - p : 16;
          transpose_widen(t.b + (s0 + h) * t.b_col + k0 + p, t.b_col, cols, steps, t.bf16, dst + p * kNr + h, kNr);
        }
      }
      continue;
    }
    if (width < kNr) {
      for (uint64_t p = 0; p < kc; ++p) {
        _mm512_store_ps(dst + p * kNr, _mm512_setzero_ps());
        _mm512_store_ps(dst + p * kNr + 16, _mm512_setzero_ps());
      }
    }
    for (uint64_t p = 0; p < kc; ++p) {
      for (uint64_t j = 0; j < width; ++j)
        dst[p * kNr + j] = widen1(t.b[(k0 + p) * t.b_row + (s0 + j) * t.b_col], t.bf16);
    }
  }
}

// MR rows x 32 columns over one K block; stores only the columns of the
// masks. kFused: fused multiply-adds; otherwise each product is rounded
// before it is added.
template <uint64_t MR, bool kFused>
void micro(const float* ap, const float* bp, uint64_t kc, float* c, uint64_t ldc, __mmask16 m0, __mmask16 m1) {
  __m512 acc0[MR], acc1[MR];
#pragma GCC unroll 12
  for (uint64_t i = 0; i < MR; ++i) {
    acc0[i] = _mm512_setzero_ps();
    acc1[i] = _mm512_setzero_ps();
  }
  for (uint64_t p = 0; p < kc; ++p) {
    const __m512 b0 = _mm512_load_ps(bp + p * kNr);
    const __m512 b1 = _mm512_load_ps(bp + p * kNr + 16);
#pragma GCC unroll 12
    for (uint64_t i = 0; i < MR; ++i) {
      const __m512 a = _mm512_set1_ps(ap[i * kKc + p]);
      if constexpr (kFused) {
        acc0[i] = _mm512_fmadd_ps(a, b0, acc0[i]);
        acc1[i] = _mm512_fmadd_ps(a, b1, acc1[i]);
      } else {
        acc0[i] = _mm512_add_ps(acc0[i], _mm512_mul_ps(a, b0));
        acc1[i] = _mm512_add_ps(acc1[i], _mm512_mul_ps(a, b1));
      }
    }
  }
#pragma GCC unroll 12
  for (uint64_t i = 0; i < MR; ++i) {
    float* row = c + i * ldc;
    if (m0 == 0xFFFF && m1 == 0xFFFF) {
      _mm512_storeu_ps(row, _mm512_add_ps(_mm512_loadu_ps(row), acc0[i]));
      _mm512_storeu_ps(row + 16, _mm512_add_ps(_mm512_loadu_ps(row + 16), acc1[i]));
    } else {
      _mm512_mask_storeu_ps(row, m0, _mm512_add_ps(_mm512_maskz_loadu_ps(m0, row), acc0[i]));
      _mm512_mask_storeu_ps(row + 16, m1, _mm512_add_ps(_mm512_maskz_loadu_ps(m1, row + 16), acc1[i]));
    }
  }
}

template <bool kFused>
void micro_rows(uint64_t rows, const float* ap, const float* bp, uint64_t kc, float* c, uint64_t ldc, __mmask16 m0,
                __mmask16 m1) {
  switch (rows) {
    case 1: return micro<1, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 2: return micro<2, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 3: return micro<3, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 4: return micro<4, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 5: return micro<5, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 6: return micro<6, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 7: return micro<7, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 8: return micro<8, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 9: return micro<9, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 10: return micro<10, kFused>(ap, bp, kc, c, ldc, m0, m1);
    case 11: return micro<11, kFused>(ap, bp, kc, c, ldc, m0, m1);
    default: return micro<12, kFused>(ap, bp, kc, c, ldc, m0, m1);
  }
}

// Lanes [lo, hi) of a strip as the two 16-lane store masks.
void window(uint64_t lo, uint64_t hi, __mmask16& m0, __mmask16& m1) {
  const uint64_t bits = ((uint64_t{1} << hi) - 1) & ~((uint64_t{1} << lo) - 1);
  m0 = static_cast<__mmask16>(bits & 0xFFFF);
  m1 = static_cast<__mmask16>((bits >> 16) & 0xFFFF);
}

// Brings the next K block's B rows towards L2 while this block computes: B
// is read once per tile and block, one short run per row, which the
// hardware prefetchers do not follow from row to row.
struct NextBlockPrefetch {
  const char* row = nullptr;  // the current row's first byte
  uint64_t row_bytes = 0, stride = 0, rows_left = 0, offset = 0;

  NextBlockPrefetch(const HalfGemmTile& t, uint64_t next_k0) {
    if (t.b_col != 1 || next_k0 >= t.k) return;
    row = reinterpret_cast<const char*>(t.b + next_k0 * t.b_row + t.n0);
    row_bytes = (t.n1 - t.n0) * sizeof(uint16_t);
    stride = t.b_row * sizeof(uint16_t);
    rows_left = t.k - next_k0 < kKc ? t.k - next_k0 : kKc;
  }
  void issue(uint64_t lines) {
    for (; lines > 0 && rows_left > 0; --lines) {
      _mm_prefetch(row + offset, _MM_HINT_T1);
      offset += 64;
      if (offset >= row_bytes) {
        offset = 0;
        row += stride;
        --rows_left;
      }
    }
  }
};

}  // namespace

void half_gemm_tile_avx512(const HalfGemmTile& t) {
  const uint64_t strips = (t.n1 - t.n0 + kNr - 1) / kNr;
  const uint64_t groups = (t.rows + kMr - 1) / kMr;
  for (uint64_t k0 = 0; k0 < t.k; k0 += kKc) {
    const uint64_t kc = t.k - k0 < kKc ? t.k - k0 : kKc;
    pack_a(t, k0, kc);
    pack_b(t, k0, kc);
    NextBlockPrefetch next(t, k0 + kKc);
    // The next block's lines (a row holds about one line per 32 columns,
    // plus a partial one), spread over this block's micro-tiles.
    const uint64_t per_tile = ((next.row_bytes + 63) / 64 * next.rows_left + strips * groups - 1) / (strips * groups);
    // Each group's A rows stay in L1 while the B strips stream from L2.
    for (uint64_t r = 0; r < t.rows; r += kMr) {
      const uint64_t rows = t.rows - r < kMr ? t.rows - r : kMr;
      const float* ap = t.a_panel + r * kKc;
      for (uint64_t s0 = t.n0; s0 < t.n1; s0 += kNr) {
        next.issue(per_tile);
        const uint64_t width = t.n1 - s0 < kNr ? t.n1 - s0 : kNr;
        const float* bp = t.b_panel + (s0 - t.n0) * kKc;
        float* c = t.c + r * t.ldc + s0;
        // Lanes [0, fused) take fused multiply-adds, [fused, width) rounded
        // products (the matrix's last N mod 8 columns).
        const uint64_t fused = t.fused_end <= s0 ? 0 : (t.fused_end - s0 < width ? t.fused_end - s0 : width);
        __mmask16 m0, m1;
        if (fused != 0) {
          window(0, fused, m0, m1);
          micro_rows<true>(rows, ap, bp, kc, c, t.ldc, m0, m1);
        }
        if (fused != width) {
          window(fused, width, m0, m1);
          micro_rows<false>(rows, ap, bp, kc, c, t.ldc, m0, m1);
        }
      }
    }
  }
}

}  // namespace ostrel::cpu::detail
