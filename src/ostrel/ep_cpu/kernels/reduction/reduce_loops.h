// Flat single-precision loops of the reductions, one table per instruction
// set level. A row loop folds a contiguous run into one accumulator; a
// column loop folds a contiguous run element-wise into as many accumulators.
//
// Row sums keep sixteen lanes combined by a fixed tree, built without
// contraction into fused multiply-adds, so every level of the table gives
// bit-identical results and no result depends on how work is split.
#pragma once

#include <cstdint>

namespace ostrel::cpu::reduction {

struct RowLoops {
  // Sum of x, of x*x and of |x| over n values.
  float (*sum)(const float* x, uint64_t n);
  float (*sum_square)(const float* x, uint64_t n);
  float (*sum_abs)(const float* x, uint64_t n);
  // a folded with every x by the NaN-propagating maximum or minimum.
  float (*max)(float a, const float* x, uint64_t n);
  float (*min)(float a, const float* x, uint64_t n);
  // acc[j] = f(acc[j], x[j]) for j < n.
  void (*col_sum)(float* acc, const float* x, uint64_t n);
  void (*col_sum_square)(float* acc, const float* x, uint64_t n);
  void (*col_sum_abs)(float* acc, const float* x, uint64_t n);
  void (*col_max)(float* acc, const float* x, uint64_t n);
  void (*col_min)(float* acc, const float* x, uint64_t n);
  void (*col_prod)(float* acc, const float* x, uint64_t n);
  // The position an in-order scan of x[0..n) settles on when it moves to
  // each later element that is greater (arg_max) or smaller (arg_min) than
  // the one it holds, or also equal with `last`: NaNs never win, and x[0]
  // must not be NaN (such a line's answer is 0).
  uint64_t (*arg_max)(const float* x, uint64_t n, bool last);
  uint64_t (*arg_min)(const float* x, uint64_t n, bool last);
  // One step of `inner` side-by-side scans as arg_max / arg_min make them:
  // for j < inner, when row[j] beats best[j] (also on a tie with `last`),
  // best[j] = row[j] and index[j] = t.
  void (*arg_max_step)(const float* row, float* best, int64_t* index, uint64_t inner, int64_t t, bool last);
  void (*arg_min_step)(const float* row, float* best, int64_t* index, uint64_t inner, int64_t t, bool last);
  // Whether every x[j] <= m (false on any NaN).
  bool (*all_at_most)(const float* x, uint64_t n, float m);
};

const RowLoops* row_loops_baseline();
const RowLoops* row_loops_avx2();

// The widest table the running CPU supports, chosen once.
const RowLoops& row_loops();

}  // namespace ostrel::cpu::reduction
