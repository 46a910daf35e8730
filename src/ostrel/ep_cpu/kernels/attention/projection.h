// The packed Q/K/V projection of the "com.microsoft" Attention operator in
// its fixed order: y[r][c] = bias[c], then for l = 0 .. d - 1 in order
// y[r][c] += x[r][l] * w[l][c], each product and each sum rounded to f32
// (no fused multiply-add). Every element keeps that one chain, so the
// vector bodies, which run many of them side by side, give its bits.
#pragma once

#include <cstdint>

namespace ostrel::cpu::attn {

// x [rows, d], w [d, m], bias [m], y [rows, m], all row-major; column strips
// over the pool.
void project_rows(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d, uint64_t m);

namespace detail {

// Columns [c0, c1) of every row; the ISA bodies do whole vectors and return
// the first column they left.
using ProjectStrip = uint64_t (*)(const float* x, const float* w, const float* bias, float* y, uint64_t rows,
                                  uint64_t d, uint64_t m, uint64_t c0, uint64_t c1);
uint64_t project_strip_avx2(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d,
                            uint64_t m, uint64_t c0, uint64_t c1);
uint64_t project_strip_avx512(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d,
                              uint64_t m, uint64_t c0, uint64_t c1);

}  // namespace detail
}  // namespace ostrel::cpu::attn
