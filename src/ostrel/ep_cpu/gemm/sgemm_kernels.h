// Micro-kernel tables of the packed single-precision GEMM, one per
// instruction set. Each table is defined in a translation unit compiled for
// its ISA; this header holds only declarations so that no baseline code can
// pick up a wider copy of anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::cpu::detail {

// acc = Ap (rows x kc, packed [kc][mr_tile]) * Bp (kc x nr_tile, packed
// [kc][nr_tile]); then C[0:rows, 0:cols] = alpha * acc + beta * C, where
// beta == 0 never reads C, and then, with a non-null `bias`, C[i][j] +=
// bias[j] (a separate rounding, as a later pass would give). rows <=
// mr_tile, cols <= nr_tile. While it runs,
// the kernel pulls the `prefetch_lines` cache lines at `prefetch` into L2
// (one per depth step), so that the next B block is there when needed.
using SgemmMicroKernel = void (*)(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows,
                                  size_t cols, float alpha, float beta, const float* bias, const char* prefetch,
                                  size_t prefetch_lines);

// The same product with A read in place: row i of the tile starts at
// a + i * lda (depth contiguous), exactly `rows` == mr_tile rows. The
// accumulation and the final store are those of the packed kernel, so both
// give the same bits.
using SgemmRowsKernel = void (*)(size_t kc, const float* a, size_t lda, const float* bp, float* c, size_t ldc,
                                 size_t cols, float alpha, float beta, const float* bias, const char* prefetch,
                                 size_t prefetch_lines);

inline constexpr size_t kMaxTileRowVariants = 12;

// How a single-row product reads the rows of Wt. Cached: short rows already
// in the caches (attention keys), eight at a time. Ahead: a weight streamed
// from memory, eight rows at a time with the next eight requested into L2
// in software. Streams: a weight streamed from memory as six regions of
// rows read side by side, each region row after row, so that six long
// sequential streams are in flight for the hardware prefetchers.
enum class RowStream : uint8_t { Cached, Ahead, Streams };

struct SgemmKernelTable {
  const char* name;
  size_t nr;          // columns per B micro-panel
  size_t kc;          // depth of one K block
  size_t nc;          // columns of B kept in L2 per block
  // Row-tile variants, ascending; the driver picks the smallest that covers M
  // (or the largest for big M). Tables with every row count from 1 up (and
  // in-place kernels) have rows read in place cut into panels of even height.
  size_t mr[kMaxTileRowVariants];
  SgemmMicroKernel kernel[kMaxTileRowVariants];
  size_t variants;
  // y[0:n] += sum over rows r of x[r] * B[r, 0:n] (row-major B, leading dim ldb).
  void (*axpy_rows)(size_t rows, const float* x, const float* b, size_t ldb, float* y, size_t n);
  // y[j] = x . Wt[j] for j in [0, n) (Wt row-major [n, k]), the rows read
  // as `stream` says; every way gives the same sums.
  void (*gemv_bt)(const float* wt, const float* x, float* y, size_t n, size_t k, RowStream stream);
  // C[i][j0:j1] for all m rows from A [m, k] and Bt [n, k] rows j0..j1.
  void (*gemm_bt_rows)(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                       size_t j1);
  // In-place variants of the same row counts (all null where a table has
  // none; A is then always packed).
  SgemmRowsKernel kernel_rows[kMaxTileRowVariants];
  // gemm_bt_rows, the same bits, for a Bt streamed from memory as
  // RowStream::Streams reads it (null where a table has no such walk).
  void (*gemm_bt_rows_streams)(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                               size_t j1);
};

// gemm_bt_rows on AVX-512 (the AVX-512 table's): the bits of the AVX2
// kernel's, two outputs' chains to a register.
void gemm_bt_rows_avx512(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                         size_t j1);

const SgemmKernelTable& scalar_sgemm_table();
const SgemmKernelTable& avx2_sgemm_table();
const SgemmKernelTable& avx512_sgemm_table();
// Tables of the same depth blocks with panels of one vector (8 and 16
// columns), for products of few columns; every output has the bits the
// wide table gives it.
const SgemmKernelTable& avx2_narrow_sgemm_table();
const SgemmKernelTable& avx512_narrow_sgemm_table();

// C[0:m][j0:j1] = alpha * A B + beta * C (+ bias), B given as its transpose
// Bt [n, k] (rows ldbt apart), with the packed tiles' arithmetic for K
// blocks of kc: every element has the bits of the packed product over
// pack_b's panels of the same blocks.
void rows_over_bt_avx2(size_t m, size_t k, size_t kc, const float* a, size_t lda, const float* bt, size_t ldbt,
                       float alpha, float beta, float* c, size_t ldc, const float* bias, size_t j0, size_t j1);

}  // namespace ostrel::cpu::detail
