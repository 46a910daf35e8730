// Shared pieces of the normalisation family's translation units: extent
// products, the row-block split over the task pool, and the cores that the
// front ends hand their single-precision values to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu::norm {

// Product of dims[first, end): 0 when any of them is 0, saturating at the
// largest value otherwise (such a count never matches a real buffer).
inline uint64_t extent_product(std::span<const uint64_t> dims, size_t first, size_t end) {
  uint64_t p = 1;
  for (size_t i = first; i < end; ++i)
    if (dims[i] == 0) return 0;
  for (size_t i = first; i < end; ++i)
    if (__builtin_mul_overflow(p, dims[i], &p)) return UINT64_MAX;
  return p;
}

// Row sets start going to the task pool from two rows and this many values.
inline constexpr uint64_t kParallelMinElements = grain::kNormRows.min_work;
// Rows per chunk keep a chunk's row data within 32 KiB (at least one row).
inline constexpr uint64_t kChunkBytes = grain::kNormRows.chunk;

inline uint64_t rows_per_chunk(uint64_t rows, uint64_t n) {
  if (n == 0 || n > kChunkBytes / 4) return 1;
  return std::max<uint64_t>(1, std::min(kChunkBytes / (4 * n), rows));
}

// Calls body(first_row, end_row) over [0, rows): once on the calling thread
// for small row sets, else over 32 KiB chunks of whole rows on the task pool.
// `rows * n` is the element count of a buffer the caller holds.
template <class Body>
void for_row_blocks(uint64_t rows, uint64_t n, const Body& body) {
  if (rows == 0 || n == 0) return;
  if (rows < 2 || rows * n < kParallelMinElements) {
    body(uint64_t{0}, rows);
    return;
  }
  const uint64_t r = rows_per_chunk(rows, n);
  const uint64_t chunks = rows / r + (rows % r != 0 ? 1 : 0);
  parallel_for(chunks, 1, [&](uint64_t first, uint64_t end) { body(first * r, std::min(rows, end * r)); });
}

// The same walk with one block of whole rows per pool thread instead of
// 32 KiB blocks, for row sets whose rows are independent and whose block
// size no rule fixes: 128 rows of 768 cut at 32 KiB are 13 blocks, two
// rounds on eight threads; one block each is one round of 16 rows.
template <class Body>
void for_balanced_row_blocks(uint64_t rows, uint64_t n, const Body& body) {
  if (rows == 0 || n == 0) return;
  if (rows < 2 || rows * n < kParallelMinElements) {
    body(uint64_t{0}, rows);
    return;
  }
  const uint64_t threads = std::max<uint64_t>(process_task_pool().thread_count(), 1);
  const uint64_t r = rows / threads + (rows % threads != 0 ? 1 : 0);
  const uint64_t chunks = rows / r + (rows % r != 0 ? 1 : 0);
  parallel_for(chunks, 1, [&](uint64_t first, uint64_t end) { body(first * r, std::min(rows, end * r)); });
}

// The most rows row_group_stats takes at once.
inline constexpr uint64_t kStatGroupRows = 16;

// Mean and 1 / sqrt(epsilon + variance) (fn: n as a float) of the first of
// `rows` (at least 1) consecutive rows of n values at x, as many as the
// widest body takes at once (at most kStatGroupRows); returns that count.
// Each row's sum, then its sum of squared deviations from the mean, runs
// from +0 in element order, so the results do not depend on the CPU or on
// how many rows go together.
uint64_t row_group_stats(const float* x, uint64_t n, uint64_t rows, float fn, float epsilon, float* mu, float* rho);

// The checks of layer_norm_core over `count` values of X (scale and bias by
// their counts); returns the row length n.
ep::EpResult<uint64_t> layer_norm_geometry(uint64_t count, std::span<const uint64_t> dims, uint64_t scale_count,
                                           std::optional<uint64_t> bias_count, int64_t axis);

// The rows of layer_norm_core: `rows` rows of n values from x into y (bias
// may be null), and the row means and inverse deviations where the pointers
// are not null. y is x itself (each row is read whole before it is
// written) or does not overlap it.
void layer_norm_rows(const float* x, uint64_t rows, uint64_t n, const float* scale, const float* bias,
                     float epsilon, float* y, float* mean, float* inv_std_dev);

// The result of layer_norm_core: Y, the row means and the row inverse
// standard deviations.
struct LayerNormResult {
  std::vector<float> y;
  std::vector<float> mean;
  std::vector<float> inv_std_dev;
};

// LayerNormalization over the rows of X from `axis` on (an axis equal to
// the rank makes every element a row); scale and bias hold one value per row
// element.
ep::EpResult<LayerNormResult> layer_norm_core(std::span<const float> x, std::span<const uint64_t> dims,
                                              std::span<const float> scale, std::optional<std::span<const float>> bias,
                                              float epsilon, int64_t axis);

// Root-mean-square normalisation over the rows of X from `axis` on, with a
// scale broadcast against X from the right, into y (x.size() values apart
// from x and the scale). A refused shape writes nothing.
ep::EpResult<void> rms_norm_core(std::span<const float> x, std::span<const uint64_t> dims, std::span<const float> scale,
                                 std::span<const uint64_t> scale_dims, float epsilon, int64_t axis, float* y);

// Element strides of a skip input broadcast from the right against the
// input (0 on broadcast and missing axes).
ep::EpResult<std::vector<int64_t>> skip_simplified_layer_norm_shapes(std::span<const uint64_t> skip_dims,
                                                                     std::span<const uint64_t> input_dims);

// Whether `b` equals the extents of `a` from position s on.
bool simd_normalize_compare(std::span<const uint64_t> a, size_t s, std::span<const uint64_t> b);

}  // namespace ostrel::cpu::norm
