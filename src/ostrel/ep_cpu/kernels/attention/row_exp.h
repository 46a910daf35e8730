// The exponentials of GroupQueryAttention's softmax rows: each score x
// becomes (float)exp((double)(x - m)), the difference taken in f32 and the
// exponential in double precision. A vector body on AVX2 returns the same
// bits as the C library for every f32 input (lanes whose double result lies
// near a rounding midpoint of f32, and inputs outside the range the
// polynomial covers, are taken by the library call).
#pragma once

#include <cstdint>

namespace ostrel::cpu::attn {

// x[j] = (float)exp((double)(x[j] - m)) for j < n, returning the f32 sum of
// the results accumulated in index order.
float exp_shifted_sum(float* x, uint64_t n, float m);

// The scalar form of the same (the reference of the vector body).
float exp_shifted_sum_scalar(float* x, uint64_t n, float m);

// maxNum of the row from -inf (NaN entries are skipped; all NaN gives -inf).
float row_max(const float* x, uint64_t n);

// x[j] = x[j] / w for j < n (a true division, as the scalar loop does).
void divide_row(float* x, uint64_t n, float w);

namespace detail {
float row_max_avx2(const float* x, uint64_t n);
void divide_row_avx2(float* x, uint64_t n, float w);
// The AVX2 body; only callable when the CPU has AVX2 and FMA.
float exp_shifted_sum_avx2(float* x, uint64_t n, float m);
// Whether the AVX2 body may be used on this CPU (decided once).
bool exp_avx2_available();
}  // namespace detail

}  // namespace ostrel::cpu::attn
