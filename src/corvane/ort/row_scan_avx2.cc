/*
 * Builds the shared row passes a second time, with eight-lane primitives in a namespace of their
 * own, and exposes the resulting table.
 */
#include <immintrin.h>

#include <limits>

#include "corvane/ort/row_scan.h"

namespace corvane::ort {
namespace avx2 {

using V = __m256;
constexpr size_t W = 8;
inline V set1(float v) { return _mm256_set1_ps(v); }
inline V load(const float* p) { return _mm256_loadu_ps(p); }
inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
inline V vdiv(V a, V b) { return _mm256_div_ps(a, b); }
// Ordered compares are false when either lane is NaN, matching the scalar ==, > and >=.
inline V cmp_eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
inline V cmp_gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline V cmp_ge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
inline V blend(V a, V b, V mask) { return _mm256_blendv_ps(a, b, mask); }
inline unsigned movemask(V v) { return static_cast<unsigned>(_mm256_movemask_ps(v)); }

#include "corvane/ort/row_scan_body.inc"

}  // namespace avx2

// Returned whatever the CPU, so callers check for AVX2 before calling through the table.
const RowScanOps* row_scan_avx2() { return &avx2::kOps; }

}  // namespace corvane::ort
