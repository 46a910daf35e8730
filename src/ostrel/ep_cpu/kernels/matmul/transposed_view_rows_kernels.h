// The vector body of the single-row product over a transposed view
// (transposed_view_rows.cc), in a translation unit of its own ISA.
#pragma once

#include <cstddef>

namespace ostrel::cpu::detail {

// y[j] += x[p] * cols[j * ld + p] for p < rows, j < n8 (a multiple of 8),
// each y[j] by fused multiply-adds in p order. AVX2 and FMA only.
void transposed_columns_fma_avx2(const float* x, const float* cols, size_t ld, size_t rows, float* y, size_t n8);

}  // namespace ostrel::cpu::detail
