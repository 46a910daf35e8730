// AVX2/FMA/F16C tile body of the half GEMM: 8-lane vectors, B strips of 16
// columns, micro-tiles of up to 6 rows x 16 columns (two accumulators per
// row). The packing and loops are half_gemm_tile.inc's. Built with
// -ffp-contract=off: the last N mod 8 columns round each product before
// adding it.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

constexpr uint64_t kKc = kHalfKc;
constexpr uint64_t kVec = 8;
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

void widen_run(const uint16_t* src, uint64_t count, bool bf16, float* dst) {
  _mm256_store_ps(dst, widen8(count == 0 ? _mm_setzero_si128() : load8(src, count), bf16));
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

// A 8 x 8 block of a strided operand, read across its stride (the
// contract is half_gemm_tile.inc's).
void transpose_widen(const uint16_t* src, uint64_t stride, uint64_t rows, uint64_t cols, bool bf16, float* dst,
                     uint64_t dst_stride) {
  __m256 r[8];
  for (uint64_t i = 0; i < 8; ++i) r[i] = i < rows ? widen8(load8(src + i * stride, cols), bf16) : _mm256_setzero_ps();
  transpose8x8(r);
  for (uint64_t c = 0; c < cols; ++c) _mm256_storeu_ps(dst + c * dst_stride, r[c]);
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

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_tile.inc"

}  // namespace

void half_gemm_tile_avx2(const HalfGemmTile& tile) { run_tile(tile); }

}  // namespace ostrel::cpu::detail
