// Whole-row passes with a vector body chosen at run time (AVX2 where the CPU
// has it, SSE4.1 otherwise). Each returns exactly what its scalar loop would:
// only compares, maxima, blends and IEEE division are used, never a
// reordered sum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::ort {

constexpr size_t kRowBlock = 32;

struct RowScanOps {
  // Largest non-NaN entry of p[0, n), or -inf.
  float (*max_ignoring_nan)(const float* p, size_t n);
  // First index of p[0, n) whose entry compares equal to v; n when none.
  size_t (*first_equal)(const float* p, size_t n, float v);
  // p[i] /= t for every i.
  void (*divide_all)(float* p, size_t n, float t);
  // Bit j set when p[j] > t, over one block of kRowBlock entries.
  uint32_t (*greater_block)(const float* p, float t);
  // Over one block: entries that are NaN or below t become -inf; bit j of
  // the result is set for every entry kept.
  uint32_t (*mask_below_block)(float* p, float t);
};

const RowScanOps& row_scan();

const RowScanOps& row_scan_sse();
const RowScanOps* row_scan_avx2();  // null when not built in

}  // namespace corvane::ort
