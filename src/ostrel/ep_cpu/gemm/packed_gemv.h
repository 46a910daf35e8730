// One activation row times a weight packed once for the SGEMM (PackedB):
// y = x · op(B), streaming the panels once. Each output is summed exactly
// as the packed SGEMM sums a single row: per K block a fused multiply-add
// chain from +0 over the block's depth in order, the blocks then added in
// order, so both roads give the same bits.
#pragma once

#include <cstddef>

namespace ostrel::cpu {

class PackedB;
struct TaskPoolRecord;

// Whether sgemv_packed serves this packed weight (panels of the AVX-512 or
// the AVX2 kernels).
bool packed_gemv_available(const PackedB& b);

// y[0:n] = x[0:k] · op(B) (op(B) is k x n); only where packed_gemv_available.
// Column panels are split over the task pool from 500,000 weight elements;
// the result does not depend on the split.
void sgemv_packed(const float* x, const PackedB& b, float* y, const TaskPoolRecord* pool = nullptr);

namespace detail {
// Panels [first, end) of every K block: `data` holds the blocks back to
// back, block kb (depth kc, the last one shorter) as `panels` panels of
// [depth][32] floats (AVX-512) or [depth][16] (AVX2).
void packed_gemv_avx512(const float* x, const float* data, size_t k, size_t kc, size_t panels, size_t n,
                        size_t first, size_t end, float* y);
void packed_gemv_avx2(const float* x, const float* data, size_t k, size_t kc, size_t panels, size_t n,
                      size_t first, size_t end, float* y);
}  // namespace detail

}  // namespace ostrel::cpu
