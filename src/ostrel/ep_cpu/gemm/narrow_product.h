// Narrow matrix products of two activations (n at most kNarrowMaxColumns),
// computed without packing: see narrow_product_avx512.cc (and its AVX2
// form, which gives the same bits).
#pragma once

#include <cstddef>

namespace ostrel::cpu {

// The most columns any narrow body takes (the bounds of narrow_product).
inline constexpr size_t kNarrowMaxColumns = 384;
// Rows of one work item when a batch of narrow products is split over threads.
inline constexpr size_t kNarrowRowBlock = 32;

// Whether the running CPU has the narrow-product kernel (decided once).
bool narrow_product_available();

// Whether a product of this size goes to the narrow body rather than the
// packed GEMM on the running CPU: up to 256 columns and 2^22 multiply-adds
// with 512-bit vectors; with 256-bit ones up to 384 columns, 2^23
// multiply-adds and a depth of 128 (past these, and on deep products such
// as P·V over many tokens, the packed panels pay off) and at least two
// rows; false where there is no narrow body.
bool narrow_product_fits(size_t m, size_t k, size_t n);

// C [m, n] = A [m, k] · B [k, n], all row-major and dense, 1 <= n <=
// kNarrowMaxColumns; each C[i][j] accumulates its k products in increasing
// order with fused multiply-adds from zero. Only when available.
void narrow_product(const float* a, const float* b, float* c, size_t m, size_t k, size_t n);
// The same with rows lda, ldb and ldc elements apart (each at least the
// row's length), for operands read in place from wider tensors.
void narrow_product_strided(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                            size_t k, size_t n);

namespace detail {
void narrow_product_avx512(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                           size_t k, size_t n);
void narrow_product_avx2(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                         size_t k, size_t n);
}  // namespace detail

}  // namespace ostrel::cpu
