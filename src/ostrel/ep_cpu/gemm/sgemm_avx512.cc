// AVX-512 micro-kernels of the packed SGEMM: tiles of up to 12 rows by 32
// columns (two zmm accumulators per row, 24 in all), B streamed from the L2
// block while the A micro-panel (packed, or the rows read in place) stays in
// L1.
#include <immintrin.h>

#include <utility>

#include "ostrel/ep_cpu/gemm/broadcast_fma_avx512.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

constexpr size_t kNr = 32;

// Where the tile's A elements come from. A packed micro-panel holds depth
// step p's MR values at ap + p * MR. In place, row i is a + i * lda: the
// rows are reached as three per base pointer (base + 0, 1 or 2 lda), so
// twelve rows cost four pointers and one stride register. Step U of an
// unrolled group is a fixed displacement; the pointers move once per group.
template <size_t MR>
struct PackedA {
  const char* ap;
  explicit PackedA(const float* a) : ap(reinterpret_cast<const char*>(a)) {}
  template <size_t I, int U>
  __attribute__((always_inline)) void fma_row(__m512 b0, __m512 b1, __m512& acc0, __m512& acc1) const {
    broadcast_fma2<int((U * MR + I) * sizeof(float))>(ap, 0, b0, b1, acc0, acc1);
  }
  void advance(size_t steps) { ap += steps * MR * sizeof(float); }
};

template <size_t MR>
struct InPlaceA {
  static constexpr size_t kBases = (MR + 2) / 3;
  const char* base[kBases];
  size_t ldab;
  InPlaceA(const float* a, size_t lda) : ldab(lda * sizeof(float)) {
#pragma GCC unroll 4
    for (size_t g = 0; g < kBases; ++g) base[g] = reinterpret_cast<const char*>(a + 3 * g * lda);
  }
  template <size_t I, int U>
  __attribute__((always_inline)) void fma_row(__m512 b0, __m512 b1, __m512& acc0, __m512& acc1) const {
    broadcast_fma2<int(U * sizeof(float)), int(I % 3)>(base[I / 3], ldab, b0, b1, acc0, acc1);
  }
  void advance(size_t steps) {
#pragma GCC unroll 4
    for (size_t g = 0; g < kBases; ++g) base[g] += steps * sizeof(float);
  }
};

// Depth step U of a group: B's two vectors at bp + U * 32, times every row.
template <int U, class ASource, size_t... I>
__attribute__((always_inline)) inline void depth_step(const ASource& asrc, const float* bp, __m512* acc0,
                                                      __m512* acc1, std::index_sequence<I...>) {
  const __m512 b0 = _mm512_load_ps(bp + U * kNr);
  const __m512 b1 = _mm512_load_ps(bp + U * kNr + 16);
  // Both lines of the step 32 ahead: a panel that is not yet in L2 (the
  // first block of a product, or every block with a single row panel)
  // comes from L3 or memory, further away than a few steps cover.
  _mm_prefetch(reinterpret_cast<const char*>(bp + (U + 32) * kNr), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(bp + (U + 32) * kNr + 16), _MM_HINT_T0);
  (asrc.template fma_row<I, U>(b0, b1, acc0[I], acc1[I]), ...);
}

// Steps U... from bp; the caller advances the pointers past them.
template <size_t MR, class ASource, int... U>
__attribute__((always_inline)) inline void depth_steps(const ASource& asrc, const float* bp, __m512* acc0,
                                                       __m512* acc1, std::integer_sequence<int, U...>) {
  (depth_step<U>(asrc, bp, acc0, acc1, std::make_index_sequence<MR>{}), ...);
}

template <size_t MR, class ASource>
__attribute__((always_inline)) inline void tile_avx512(size_t kc, ASource asrc, const float* bp, float* c,
                                                      size_t ldc, size_t rows, size_t cols, float alpha, float beta,
                                                      const float* bias, const char* prefetch,
                                                      size_t prefetch_lines) {
  __m512 acc0[MR], acc1[MR];
#pragma GCC unroll 12
  for (size_t i = 0; i < MR; ++i) {
    acc0[i] = _mm512_setzero_ps();
    acc1[i] = _mm512_setzero_ps();
  }
  // The C tile is read at the end (beta != 0 or a later K block); start
  // fetching it now.
  if (beta != 0.0f) {
#pragma GCC unroll 12
    for (size_t i = 0; i < MR; ++i) {
      if (i >= rows) break;
      _mm_prefetch(reinterpret_cast<const char*>(c + i * ldc), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(c + i * ldc + 16), _MM_HINT_T0);
    }
  }
  constexpr size_t kGroup = 8;
  // Lines of the next block: one per step where there are as many lines as
  // steps or more (a single row panel streams each block once), else a few
  // per group of steps, so that they do not queue for the fill buffers in
  // front of this panel's own loads.
  const bool per_step = prefetch_lines >= kc;
  const size_t groups = kc / kGroup;
  const size_t per_group = per_step ? kGroup : groups == 0 ? 0 : (prefetch_lines + groups - 1) / groups;
  // The scales wait in memory until the store, as in the AVX2 tile: held in
  // registers across the loop, they left the 10- and 11-row tiles short and
  // a vector was spilled and reloaded in every group of steps.
  float scales[2] = {alpha, beta};
  asm("" : "+m"(scales));
  size_t issued = 0, p = 0;
  for (; p + kGroup <= kc; p += kGroup) {
    for (size_t l = 0; l < per_group && issued < prefetch_lines; ++l, ++issued)
      _mm_prefetch(prefetch + issued * 64, _MM_HINT_T1);
    depth_steps<MR>(asrc, bp, acc0, acc1, std::make_integer_sequence<int, kGroup>{});
    asrc.advance(kGroup);
    bp += kGroup * kNr;
  }
  for (; p < kc; ++p) {
    if (per_step) _mm_prefetch(prefetch + issued++ * 64, _MM_HINT_T1);
    depth_steps<MR>(asrc, bp, acc0, acc1, std::make_integer_sequence<int, 1>{});
    asrc.advance(1);
    bp += kNr;
  }
  if (!per_step) {
    for (; issued < prefetch_lines; ++issued) _mm_prefetch(prefetch + issued * 64, _MM_HINT_T1);
  }

  const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : 0;
  alpha = scales[0];
  beta = scales[1];
  const __m512 va = _mm512_set1_ps(alpha);
  const __m512 vb = _mm512_set1_ps(beta);
  const bool full = cols == kNr;
  __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
  if (bias != nullptr) {
    bias0 = _mm512_maskz_loadu_ps(m0, bias);
    bias1 = _mm512_maskz_loadu_ps(m1, bias + 16);
  }
#pragma GCC unroll 12
  for (size_t i = 0; i < MR; ++i) {
    if (i >= rows) break;
    float* cr = c + i * ldc;
    __m512 r0 = _mm512_mul_ps(acc0[i], va);
    __m512 r1 = _mm512_mul_ps(acc1[i], va);
    if (full) {
      if (beta != 0.0f) {
        r0 = _mm512_fmadd_ps(vb, _mm512_loadu_ps(cr), r0);
        r1 = _mm512_fmadd_ps(vb, _mm512_loadu_ps(cr + 16), r1);
      }
      if (bias != nullptr) {
        r0 = _mm512_add_ps(r0, bias0);
        r1 = _mm512_add_ps(r1, bias1);
      }
      _mm512_storeu_ps(cr, r0);
      _mm512_storeu_ps(cr + 16, r1);
    } else {
      if (beta != 0.0f) {
        r0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m0, cr), r0);
        r1 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m1, cr + 16), r1);
      }
      if (bias != nullptr) {
        r0 = _mm512_add_ps(r0, bias0);
        r1 = _mm512_add_ps(r1, bias1);
      }
      _mm512_mask_storeu_ps(cr, m0, r0);
      _mm512_mask_storeu_ps(cr + 16, m1, r1);
    }
  }
}

template <size_t MR>
void kernel_avx512(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows, size_t cols,
                   float alpha, float beta, const float* bias, const char* prefetch, size_t prefetch_lines) {
  tile_avx512<MR>(kc, PackedA<MR>(ap), bp, c, ldc, rows, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

template <size_t MR>
void kernel_rows_avx512(size_t kc, const float* a, size_t lda, const float* bp, float* c, size_t ldc, size_t cols,
                        float alpha, float beta, const float* bias, const char* prefetch, size_t prefetch_lines) {
  tile_avx512<MR>(kc, InPlaceA<MR>(a, lda), bp, c, ldc, MR, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

// The tile of one vector of sixteen columns by up to twelve rows: per
// depth step one B vector and a broadcast per row, each row's sum the same
// chain of fused multiply-adds as in tile_avx512, and the same store. For
// products whose few columns would leave most of a 32-column panel empty.
// A's element of row i at depth step p: a packed micro-panel (p * MR + i)
// or rows in place (i * lda + p).
template <size_t MR>
__attribute__((always_inline)) inline void narrow_tile_avx512(size_t kc, const float* a, size_t row_step,
                                                             size_t depth_step, const float* bp, float* c,
                                                             size_t ldc, size_t rows, size_t cols, float alpha,
                                                             float beta, const float* bias, const char* prefetch,
                                                             size_t prefetch_lines) {
  constexpr size_t kLanes = 16;
  __m512 acc[MR];
#pragma GCC unroll 12
  for (size_t i = 0; i < MR; ++i) acc[i] = _mm512_setzero_ps();
  float scales[2] = {alpha, beta};
  asm("" : "+m"(scales));
  for (size_t p = 0; p < kc; ++p) {
    if (p < prefetch_lines) _mm_prefetch(prefetch + p * 64, _MM_HINT_T1);
    const __m512 b = _mm512_load_ps(bp + p * kLanes);
    const float* ap = a + p * depth_step;
#pragma GCC unroll 12
    for (size_t i = 0; i < MR; ++i) acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(ap[i * row_step]), b, acc[i]);
  }
  for (size_t p = kc; p < prefetch_lines; ++p) _mm_prefetch(prefetch + p * 64, _MM_HINT_T1);
  alpha = scales[0];
  beta = scales[1];
  const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
  const __m512 va = _mm512_set1_ps(alpha);
  const __m512 vb = _mm512_set1_ps(beta);
  const __m512 bias0 = bias != nullptr ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
#pragma GCC unroll 12
  for (size_t i = 0; i < MR; ++i) {
    if (i >= rows) break;
    float* cr = c + i * ldc;
    __m512 r0 = _mm512_mul_ps(acc[i], va);
    if (beta != 0.0f) r0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m0, cr), r0);
    if (bias != nullptr) r0 = _mm512_add_ps(r0, bias0);
    _mm512_mask_storeu_ps(cr, m0, r0);
  }
}

template <size_t MR>
void narrow_kernel_avx512(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows,
                          size_t cols, float alpha, float beta, const float* bias, const char* prefetch,
                          size_t prefetch_lines) {
  narrow_tile_avx512<MR>(kc, ap, 1, MR, bp, c, ldc, rows, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

template <size_t MR>
void narrow_kernel_rows_avx512(size_t kc, const float* a, size_t lda, const float* bp, float* c, size_t ldc,
                               size_t cols, float alpha, float beta, const float* bias, const char* prefetch,
                               size_t prefetch_lines) {
  narrow_tile_avx512<MR>(kc, a, lda, 1, bp, c, ldc, MR, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

// y[0:n] += sum_r x[r] * B[r, 0:n], four rows of B per pass.
void axpy_rows_avx512(size_t rows, const float* x, const float* b, size_t ldb, float* y, size_t n) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* b0 = b + r * ldb;
    const float* b1 = b0 + ldb;
    const float* b2 = b1 + ldb;
    const float* b3 = b2 + ldb;
    const __m512 x0 = _mm512_set1_ps(x[r]), x1 = _mm512_set1_ps(x[r + 1]);
    const __m512 x2 = _mm512_set1_ps(x[r + 2]), x3 = _mm512_set1_ps(x[r + 3]);
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
      __m512 acc = _mm512_loadu_ps(y + j);
      acc = _mm512_fmadd_ps(x0, _mm512_loadu_ps(b0 + j), acc);
      acc = _mm512_fmadd_ps(x1, _mm512_loadu_ps(b1 + j), acc);
      acc = _mm512_fmadd_ps(x2, _mm512_loadu_ps(b2 + j), acc);
      acc = _mm512_fmadd_ps(x3, _mm512_loadu_ps(b3 + j), acc);
      _mm512_storeu_ps(y + j, acc);
    }
    if (j < n) {
      const __mmask16 m = __mmask16((1u << (n - j)) - 1);
      __m512 acc = _mm512_maskz_loadu_ps(m, y + j);
      acc = _mm512_fmadd_ps(x0, _mm512_maskz_loadu_ps(m, b0 + j), acc);
      acc = _mm512_fmadd_ps(x1, _mm512_maskz_loadu_ps(m, b1 + j), acc);
      acc = _mm512_fmadd_ps(x2, _mm512_maskz_loadu_ps(m, b2 + j), acc);
      acc = _mm512_fmadd_ps(x3, _mm512_maskz_loadu_ps(m, b3 + j), acc);
      _mm512_mask_storeu_ps(y + j, m, acc);
    }
  }
  for (; r < rows; ++r) {
    const float* br = b + r * ldb;
    const __m512 xr = _mm512_set1_ps(x[r]);
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
      _mm512_storeu_ps(y + j, _mm512_fmadd_ps(xr, _mm512_loadu_ps(br + j), _mm512_loadu_ps(y + j)));
    }
    if (j < n) {
      const __mmask16 m = __mmask16((1u << (n - j)) - 1);
      _mm512_mask_storeu_ps(y + j, m,
                            _mm512_fmadd_ps(xr, _mm512_maskz_loadu_ps(m, br + j), _mm512_maskz_loadu_ps(m, y + j)));
    }
  }
}

constexpr size_t kKc = 384;

}  // namespace

const SgemmKernelTable& avx512_sgemm_table() {
  static const SgemmKernelTable table = {
      "avx512",
      kNr,
      kKc,
      /*nc=*/384,
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {&kernel_avx512<1>, &kernel_avx512<2>, &kernel_avx512<3>, &kernel_avx512<4>, &kernel_avx512<5>,
       &kernel_avx512<6>, &kernel_avx512<7>, &kernel_avx512<8>, &kernel_avx512<9>, &kernel_avx512<10>,
       &kernel_avx512<11>, &kernel_avx512<12>},
      12,
      &axpy_rows_avx512,
      nullptr,
      &gemm_bt_rows_avx512,
      {&kernel_rows_avx512<1>, &kernel_rows_avx512<2>, &kernel_rows_avx512<3>, &kernel_rows_avx512<4>,
       &kernel_rows_avx512<5>, &kernel_rows_avx512<6>, &kernel_rows_avx512<7>, &kernel_rows_avx512<8>,
       &kernel_rows_avx512<9>, &kernel_rows_avx512<10>, &kernel_rows_avx512<11>, &kernel_rows_avx512<12>},
      nullptr,
  };
  return table;
}

const SgemmKernelTable& avx512_narrow_sgemm_table() {
  static const SgemmKernelTable table = {
      "avx512-narrow",
      16,
      kKc,
      /*nc=*/384,
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {&narrow_kernel_avx512<1>, &narrow_kernel_avx512<2>, &narrow_kernel_avx512<3>, &narrow_kernel_avx512<4>,
       &narrow_kernel_avx512<5>, &narrow_kernel_avx512<6>, &narrow_kernel_avx512<7>, &narrow_kernel_avx512<8>,
       &narrow_kernel_avx512<9>, &narrow_kernel_avx512<10>, &narrow_kernel_avx512<11>, &narrow_kernel_avx512<12>},
      12,
      &axpy_rows_avx512,
      nullptr,
      nullptr,
      {&narrow_kernel_rows_avx512<1>, &narrow_kernel_rows_avx512<2>, &narrow_kernel_rows_avx512<3>,
       &narrow_kernel_rows_avx512<4>, &narrow_kernel_rows_avx512<5>, &narrow_kernel_rows_avx512<6>,
       &narrow_kernel_rows_avx512<7>, &narrow_kernel_rows_avx512<8>, &narrow_kernel_rows_avx512<9>,
       &narrow_kernel_rows_avx512<10>, &narrow_kernel_rows_avx512<11>, &narrow_kernel_rows_avx512<12>},
      nullptr,
  };
  return table;
}

}  // namespace ostrel::cpu::detail
