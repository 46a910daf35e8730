// AVX-512 tile body of the half GEMM: 16-lane vectors, B strips of 32
// columns, micro-tiles of up to 12 rows x 32 columns (two accumulators per
// row). The packing and loops are half_gemm_tile.inc's. Built with
// -ffp-contract=off: the last N mod 8 columns round each product before
// adding it, and nothing may fuse there.
// GCC 12 reports the undefined source operands of its own AVX-512
// intrinsics as (maybe-)uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/frame/transpose16_avx512.h"
#include "ostrel/ep_cpu/kernels/matmul/half_gemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

constexpr uint64_t kKc = kHalfKc;
constexpr uint64_t kVec = 16;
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

void widen_run(const uint16_t* src, uint64_t count, bool bf16, float* dst) {
  _mm512_store_ps(dst, widen16(_mm256_maskz_loadu_epi16(mask16(count), src), bf16));
}

// A 16 x 16 block of a strided operand, read across its stride (the
// contract is half_gemm_tile.inc's).
void transpose_widen(const uint16_t* src, uint64_t stride, uint64_t rows, uint64_t cols, bool bf16, float* dst,
                     uint64_t dst_stride) {
  __m512 r[16];
  const __mmask16 m = mask16(cols);
#pragma GCC unroll 16
  for (uint64_t i = 0; i < 16; ++i)
    r[i] = i < rows ? widen16(_mm256_maskz_loadu_epi16(m, src + i * stride), bf16) : _mm512_setzero_ps();
  transpose16(r);
#pragma GCC unroll 16
  for (uint64_t c = 0; c < 16; ++c) {
    if (c < cols) _mm512_storeu_ps(dst + c * dst_stride, r[c]);
  }
}

// Lanes [lo, hi) of a strip as the two 16-lane store masks.
void window(uint64_t lo, uint64_t hi, __mmask16& m0, __mmask16& m1) {
  const uint64_t bits = ((uint64_t{1} << hi) - 1) & ~((uint64_t{1} << lo) - 1);
  m0 = static_cast<__mmask16>(bits & 0xFFFF);
  m1 = static_cast<__mmask16>((bits >> 16) & 0xFFFF);
}

// MR rows x 32 columns over one K block; adds columns [lo, hi) into C.
// kFused: fused multiply-adds; otherwise each product is rounded before it
// is added.
template <uint64_t MR, bool kFused>
void micro(const float* ap, const float* bp, uint64_t kc, float* c, uint64_t ldc, uint64_t lo, uint64_t hi) {
  __mmask16 m0, m1;
  window(lo, hi, m0, m1);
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

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_tile.inc"

}  // namespace

void half_gemm_tile_avx512(const HalfGemmTile& tile) { run_tile(tile); }

}  // namespace ostrel::cpu::detail
