// Float32 row kernels of the softmax, normalisation and Clip operators, one
// table per instruction-set level, chosen once at first use. Every entry
// gives the same bits on every level: the vector forms keep the rounding
// order of the scalar ones (no fused multiply-add, the same eight partial
// sums), so a result never depends on the CPU it ran on.
#pragma once

#include <cstdint>

namespace ostrel::cpu::norm {

struct RowKernels {
  // The largest value of the row, from -inf; a NaN never wins.
  float (*row_max)(const float* x, uint64_t n);
  // y[k] = expf(x[k] - m) (the difference in f32, the C library's
  // single-precision exponential). x and y may be the same memory.
  void (*exp_row)(const float* x, float* y, uint64_t n, float m);
  // y[k] = (x[k] - m) - l, subtracted in that order.
  void (*sub_sub)(const float* x, float* y, uint64_t n, float m, float l);
  // y[k] *= r.
  void (*scale)(float* y, uint64_t n, float r);
  // Sum of squares with eight partial sums (element k into partial k mod 8
  // over whole blocks of eight), the partials added 0 to 7, then the
  // remaining squares one by one.
  float (*sum_of_squares)(const float* x, uint64_t n);
  // out[k] = (x[k] + skip[k]) + b[k] (b = +0 without bias); returns the sum
  // of the squares of out with the scheme of sum_of_squares.
  float (*skip_sumsq)(const float* x, const float* skip, const float* bias, float* out, uint64_t n);
  // y[k] = (x[k] * f) * scale[k].
  void (*normalize)(const float* x, float* y, const float* scale, float f, uint64_t n);
  // y[k] = scale[k] * (rho * (x[k] - mu)), then + bias[k] when bias is given.
  void (*layer_norm_apply)(const float* x, float* y, const float* scale, const float* bias, float mu, float rho,
                           uint64_t n);
  // y[k] = x[k] < lo ? lo : x[k], then upper < that ? upper : that; a NaN
  // element stays NaN and a NaN bound limits nothing.
  void (*clamp)(const float* x, float* y, uint64_t n, float lo, float hi);
  // Mean and 1 / sqrt(epsilon + variance) of the `rows` (1 to 16) rows of
  // n values at x (row k at x + k n), each sum running in element order as
  // in the scalar row statistics; null where the instruction set has no
  // such body.
  void (*layer_norm_stats16)(const float* x, uint64_t n, uint64_t rows, float fn, float epsilon, float* mu,
                             float* rho);
  // sums[k] = x[k n] + x[k n + 1] + ... + x[k n + n - 1] for the `rows`
  // (1 to 16) rows at x, from +0 in element order; null where there is no
  // such body.
  void (*row_sums16)(const float* x, uint64_t n, uint64_t rows, float* sums);
  // For the `rows` (1 to 16) rows of n values at x (row k at x + k n) and
  // m[k] no smaller than any non-NaN value of row k (its maximum): the
  // exponentials of exp_row into y, and sums[k] the sum of row k's
  // exponentials from +0 in element order; null where the instruction set
  // has no such body. x and y may be the same memory. The `ahead` floats
  // that follow the rows in x and in y (the caller's next rows and their
  // results, which it holds) are fetched into the cache along the way, so
  // that their reads from memory and the first writes of the results
  // overlap this work.
  void (*exp_sum_rows16)(const float* x, float* y, uint64_t n, uint64_t rows, const float* m, float* sums,
                         uint64_t ahead);
  // row[k] = row[k] * scale + mask[k * step] (product and sum rounded
  // separately; step 0 repeats one mask value).
  void (*scale_add)(float* row, uint64_t n, float scale, const float* mask, int64_t step);
  // y[k] = scale * (rho * (x[k] - mu)) + bias: one channel's run of an
  // instance or group normalisation.
  void (*channel_apply)(const float* x, float* y, uint64_t n, float mu, float rho, float scale, float bias);
};

const RowKernels* row_kernels_baseline();
// The baseline scale_add, for the masks of other steps.
void scale_add_baseline(float* row, uint64_t n, float scale, const float* mask, int64_t step);
const RowKernels* row_kernels_avx2();  // nullptr when not built
// The AVX2 table with the AVX-512 row exponentials.
const RowKernels* row_kernels_avx512();

// The widest table the running CPU supports.
const RowKernels& row_kernels();

}  // namespace ostrel::cpu::norm
