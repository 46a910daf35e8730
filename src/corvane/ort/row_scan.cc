/*
 * Defines the four-lane SSE primitives that row_scan_body.inc is written against, and hands
 * callers one table of row passes. Including the body inside the sse namespace keeps its names
 * apart from a build at another vector width.
 */
#include "corvane/ort/row_scan.h"

#include <smmintrin.h>

#include <limits>

namespace corvane::ort {
namespace sse {

using V = __m128;
constexpr size_t W = 4;
inline V set1(float v) { return _mm_set1_ps(v); }
inline V load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, V v) { _mm_storeu_ps(p, v); }
// maxps returns the second operand when either one is NaN, so swapping a and b changes the result.
inline V vmax(V a, V b) { return _mm_max_ps(a, b); }
inline V vdiv(V a, V b) { return _mm_div_ps(a, b); }
inline V cmp_eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
inline V cmp_gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
inline V cmp_ge(V a, V b) { return _mm_cmpge_ps(a, b); }
inline V blend(V a, V b, V mask) { return _mm_blendv_ps(a, b, mask); }
inline unsigned movemask(V v) { return static_cast<unsigned>(_mm_movemask_ps(v)); }

#include "corvane/ort/row_scan_body.inc"

}  // namespace sse

const RowScanOps& row_scan_sse() { return sse::kOps; }

const RowScanOps& row_scan() {
  // The CPU is queried on the first call only; later calls reuse the bound table.
  static const RowScanOps& ops = [] () -> const RowScanOps& {
    const RowScanOps* avx2 = row_scan_avx2();
    if (avx2 != nullptr && __builtin_cpu_supports("avx2")) return *avx2;
    return row_scan_sse();
  }();
  return ops;
}

}  // namespace corvane::ort
