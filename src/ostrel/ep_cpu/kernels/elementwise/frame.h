// The broadcasting frame shared by the elementwise kernels: operand
// descriptions, broadcast strides, the run walk over the output, and the
// shared messages.
//
// Operands are read where they lie (no gathered copies): each operand gets
// one element stride per output axis, taken from its own view strides, and
// the walk hands typed inner loops one run at a time. Only those inner loops
// are templated; everything here is untyped.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/ir/ir_error.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/small_vec.h"

namespace ostrel::cpu {

// Row-major element strides of `operand_shape` broadcast to `output_shape`
// (numpy rules, right-aligned; 0 on repeated axes). When the operand has more
// axes than the output, its leading axes are not examined.
tl::expected<std::vector<uint64_t>, ep::EpError> broadcast_strides(std::span<const uint64_t> operand_shape,
                                                                  std::span<const uint64_t> output_shape);

}  // namespace ostrel::cpu

// Internals of the elementwise kernels.
namespace ostrel::cpu::ew {

using ep::EpError;
template <typename T>
using EpResult = tl::expected<T, EpError>;

// One input operand as the compute sees it. `data` is the address of element 0
// (the view's byte offset already applied); strides count elements and may be
// negative. `invalid` carries the view's own check failure, reported at the
// point where the operand is first read so that messages keep their order.
struct Operand {
  const std::byte* data = nullptr;
  ir::DataType dtype = ir::DataType::Undefined;
  std::span<const uint64_t> shape;
  std::span<const int64_t> strides;
  std::optional<EpError> invalid;
  // Checked as one dense row-major block (strides those of its shape, no
  // extent zero) inside its allocation: layout tests may be skipped.
  bool dense = false;
};

// The output as the compute sees it; same conventions as Operand.
struct Output {
  std::byte* data = nullptr;
  ir::DataType dtype = ir::DataType::Undefined;
  std::span<const uint64_t> shape;
  std::span<const int64_t> strides;
  std::optional<EpError> invalid;
  // Checked as one dense row-major block (strides those of its shape, no
  // extent zero) inside its allocation: layout tests may be skipped.
  bool dense = false;
};

uint64_t element_count(std::span<const uint64_t> shape);

// Element strides of an operand broadcast to `output_shape` (numpy rules,
// right-aligned; 0 on repeated axes), taken from `own` where the extents
// agree; the leading operand axes beyond the output's rank are not examined.
// On an incompatible axis, fails with that axis of the output.
// Per-axis element strides, inline up to the ranks the models use.
using AxisStrides = support::SmallVec<int64_t, 8>;
tl::expected<AxisStrides, size_t> broadcast_axes(std::span<const uint64_t> operand_shape, std::span<const int64_t> own,
                                                 std::span<const uint64_t> output_shape);
// The first output axis against which `operand_shape` does not broadcast, or
// none: broadcast_axes' verdict without the strides.
std::optional<size_t> broadcast_mismatch(std::span<const uint64_t> operand_shape,
                                         std::span<const uint64_t> output_shape);

// The operand's own view strides broadcast to the output shape: like
// broadcast_strides, but addressing the operand where it lies. An operand
// without elements against an output with elements is refused, so no walk
// ever reads outside an operand.
EpResult<AxisStrides> operand_strides(std::string_view op, const Operand& operand,
                                      std::span<const uint64_t> output_shape);

// ---- shared messages ----
using ep::unsupported_element_type_error;
// "expected {} view, got {}"
EpError expected_view_error(ir::DataType expected, ir::DataType got);
// "expected {} output, got {}"
EpError expected_output_error(ir::DataType expected, ir::DataType got);

// The checks a typed reader makes before it reads: the view's own check,
// then its element type.
EpResult<void> check_readable(const Operand& operand, ir::DataType expected);
// The checks a typed writer makes before it writes, except the count, which
// the compute derives from the output itself.
EpResult<void> check_writable(const Output& output, ir::DataType expected);

// Whether two byte ranges [a, a + alen) and [b, b + blen) share a byte; ends
// saturate instead of wrapping.
bool ranges_overlap(const void* a, uint64_t alen, const void* b, uint64_t blen);
// The bytes a view's elements can touch, from the lowest to the highest
// addressed element (handles negative strides). Empty when it has no element.
struct ByteSpan {
  uintptr_t begin = 0;
  uintptr_t end = 0;  // exclusive
};
ByteSpan view_byte_span(const std::byte* data, std::span<const uint64_t> shape, std::span<const int64_t> strides,
                        size_t width);
bool output_overlaps(const Output& out, size_t out_width, const Operand& in, size_t in_width);

// ---- the walk ----

inline constexpr int kMaxSources = 3;

// Output positions grouped into runs: after dropping axes of extent 1 and
// merging axes that every source walks as one, each run is a stretch of the
// innermost axis. Positions are row-major positions of the output.
struct RunPlan {
  uint64_t count = 0;
  int sources = 0;
  support::SmallVec<uint64_t, 8> extents;                          // outer to inner
  support::SmallVec<std::array<int64_t, kMaxSources>, 8> strides;  // per axis, per source
};

RunPlan plan_runs(std::span<const uint64_t> output_shape, std::span<const std::span<const int64_t>> sources);

// Calls fn(position, offsets, inner_strides, n) once per run, in row-major
// order; offsets are element offsets per source.
template <typename Fn>
void for_each_run(const RunPlan& plan, Fn&& fn) {
  if (plan.count == 0) return;
  const size_t rank = plan.extents.size();
  std::array<int64_t, kMaxSources> inner{};
  std::array<int64_t, kMaxSources> offsets{};
  if (rank == 0) {
    fn(uint64_t{0}, offsets, inner, uint64_t{1});
    return;
  }
  inner = plan.strides[rank - 1];
  const uint64_t n = plan.extents[rank - 1];
  if (rank == 1) {
    fn(uint64_t{0}, offsets, inner, n);
    return;
  }
  support::SmallVec<uint64_t, 8> index(rank - 1, 0);
  for (uint64_t pos = 0; pos < plan.count; pos += n) {
    fn(pos, offsets, inner, n);
    // Odometer over the outer axes; offsets move incrementally.
    for (size_t axis = rank - 1; axis-- > 0;) {
      if (++index[axis] < plan.extents[axis]) {
        for (int s = 0; s < plan.sources; ++s) offsets[s] += plan.strides[axis][s];
        break;
      }
      index[axis] = 0;
      for (int s = 0; s < plan.sources; ++s)
        offsets[s] -= plan.strides[axis][s] * static_cast<int64_t>(plan.extents[axis] - 1);
    }
  }
}

// Whether some source walks the plan's last two axes crosswise: its
// innermost stride is neither 0 nor 1 while the axis before steps by one
// element (a transposed view, such as a convolution's channels-first output
// read token by token), so that each element of a run comes from a line of
// its own.
inline bool walks_crosswise(const RunPlan& plan) {
  constexpr uint64_t kMinExtent = 16;
  const size_t rank = plan.extents.size();
  if (rank < 2 || plan.extents[rank - 1] < kMinExtent || plan.extents[rank - 2] < kMinExtent) return false;
  for (int s = 0; s < plan.sources; ++s) {
    const int64_t inner = plan.strides[rank - 1][s], outer = plan.strides[rank - 2][s];
    if (inner != 0 && inner != 1 && (outer == 1 || outer == -1)) return true;
  }
  return false;
}

// for_each_run for loops whose elements are computed each on its own: a
// plan of one run (same-shape operands, or a scalar against a tensor) is
// cut into slices for the pool as the other flat elementwise passes are,
// each call getting its own stretch of positions and source offsets.
template <typename Fn>
void for_each_run_split(const RunPlan& plan, Fn&& fn) {
  if (plan.count == 0) return;
  if (plan.extents.size() != 1) return for_each_run(plan, fn);
  const std::array<int64_t, kMaxSources> inner = plan.strides[0];
  split_flat_run(plan.extents[0], 1, [&](uint64_t first, uint64_t end) {
    std::array<int64_t, kMaxSources> offsets{};
    for (int s = 0; s < plan.sources; ++s) offsets[s] = inner[s] * static_cast<int64_t>(first);
    fn(first, offsets, inner, end - first);
  });
}

}  // namespace ostrel::cpu::ew
