/*
 * Shape, stride and memory-range arithmetic shared by the elementwise kernels. broadcast_axes
 * aligns an operand with the output and gives one stride per output axis, with 0 where the operand
 * repeats; operand_strides adds the errors a kernel reports. plan_runs takes strides in that form
 * and folds neighbouring axes into as few loops as it can. The check functions and overlap tests
 * cover type, validity and aliasing of views.
 */
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"

namespace ostrel::cpu {

namespace {

ep::EpError broadcast_incompatible(std::span<const uint64_t> operand_shape, std::span<const uint64_t> output_shape) {
  return ep::EpError(ir::IrError(ir::IrError::BroadcastIncompatible{{operand_shape.begin(), operand_shape.end()},
                                                                    {output_shape.begin(), output_shape.end()}}));
}

}  // namespace

// The strides are read without a check because broadcast_mismatch applies the same test as
// broadcast_axes; the two conditions have to stay in step. Contiguous strides are not negative, so
// the change to unsigned keeps their values.
tl::expected<std::vector<uint64_t>, ep::EpError> broadcast_strides(std::span<const uint64_t> operand_shape,
                                                                  std::span<const uint64_t> output_shape) {
  if (ew::broadcast_mismatch(operand_shape, output_shape))
    return tl::unexpected(broadcast_incompatible(operand_shape, output_shape));
  const std::vector<int64_t> own = ir::contiguous_strides(operand_shape);
  auto strides = ew::broadcast_axes(operand_shape, own, output_shape);
  return std::vector<uint64_t>(strides->begin(), strides->end());
}

}  // namespace ostrel::cpu

namespace ostrel::cpu::ew {

uint64_t element_count(std::span<const uint64_t> shape) {
  // Views are validated before this runs; saturating keeps a bad one from wrapping.
  return ir::checked_element_count(shape).value_or(UINT64_MAX);
}

// Returns the first output axis that does not fit, or nullopt. Shapes are aligned at their last
// axes, so a shorter operand gives a negative offset and its absent axes are skipped. Leading axes
// beyond the output's rank are not examined: {5, 3} fits {3}.
std::optional<size_t> broadcast_mismatch(std::span<const uint64_t> operand_shape,
                                         std::span<const uint64_t> output_shape) {
  const size_t rank = output_shape.size();
  const int64_t offset = static_cast<int64_t>(operand_shape.size()) - static_cast<int64_t>(rank);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t c = offset + static_cast<int64_t>(i);
    if (c < 0) continue;
    const uint64_t d = operand_shape[static_cast<size_t>(c)];
    if (d != output_shape[i] && d != 1) return i;
  }
  return std::nullopt;
}

// Operand {3, 1} with strides {1, 1} against output {2, 3, 4} gives {0, 1, 0}: the absent axis and
// the repeated one keep 0, so stepping along them rereads the same element. On failure the error
// is the output axis.
tl::expected<AxisStrides, size_t> broadcast_axes(std::span<const uint64_t> operand_shape, std::span<const int64_t> own,
                                                 std::span<const uint64_t> output_shape) {
  const size_t rank = output_shape.size();
  const int64_t offset = static_cast<int64_t>(operand_shape.size()) - static_cast<int64_t>(rank);
  AxisStrides out(rank, 0);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t c = offset + static_cast<int64_t>(i);
    if (c < 0) continue;
    const uint64_t d = operand_shape[static_cast<size_t>(c)];
    if (d == output_shape[i]) {
      out[i] = own[static_cast<size_t>(c)];
    } else if (d != 1) {
      return tl::unexpected(i);
    }
  }
  return out;
}

EpResult<AxisStrides> operand_strides(std::string_view op, const Operand& operand,
                                      std::span<const uint64_t> output_shape) {
  auto out = broadcast_axes(operand.shape, operand.strides, output_shape);
  if (!out) return tl::unexpected(broadcast_incompatible(operand.shape, output_shape));
  // An operand whose extra leading axes (or any axis) hold no elements has no
  // element 0 to repeat; reading it would run past its storage.
  if (element_count(operand.shape) == 0 && element_count(output_shape) != 0) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "{}: operand of shape {} has no elements to broadcast to output shape {}", op,
        ir::debug_extents(operand.shape), ir::debug_extents(output_shape))));
  }
  return std::move(*out);
}

EpError expected_view_error(ir::DataType expected, ir::DataType got) {
  return EpError::invalid_view(fmt::format("expected {} view, got {}", expected, got));
}

EpError expected_output_error(ir::DataType expected, ir::DataType got) {
  return EpError::invalid_view(fmt::format("expected {} output, got {}", expected, got));
}

// An error already carried by the view is returned before the type is compared.
EpResult<void> check_readable(const Operand& operand, ir::DataType expected) {
  if (operand.invalid) return tl::unexpected(*operand.invalid);
  if (operand.dtype != expected) return tl::unexpected(expected_view_error(expected, operand.dtype));
  return {};
}

EpResult<void> check_writable(const Output& output, ir::DataType expected) {
  if (output.invalid) return tl::unexpected(*output.invalid);
  if (output.dtype != expected) return tl::unexpected(expected_output_error(expected, output.dtype));
  return {};
}

// Ranges are half-open, so [16, 32) and [32, 48) do not overlap. An end past the address space is
// held at the maximum instead of wrapping to a small address, which would hide an overlap.
bool ranges_overlap(const void* a, uint64_t alen, const void* b, uint64_t blen) {
  if (alen == 0 || blen == 0) return false;
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  constexpr uintptr_t kMax = std::numeric_limits<uintptr_t>::max();
  const uintptr_t a1 = alen > kMax - a0 ? kMax : a0 + alen;
  const uintptr_t b1 = blen > kMax - b0 ? kMax : b0 + blen;
  return a1 > b0 && b1 > a0;
}

ByteSpan view_byte_span(const std::byte* data, std::span<const uint64_t> shape, std::span<const int64_t> strides,
                        size_t width) {
  // An empty view must leave here: shape[i] - 1 would wrap for a zero extent.
  if (element_count(shape) == 0) return {};
  int64_t lo = 0;
  int64_t hi = 0;
  for (size_t i = 0; i < shape.size() && i < strides.size(); ++i) {
    // Negative strides extend the range below data and positive ones above it. Five elements of
    // width 4 with stride -1 give lo = -4 and the range from data - 16 to data + 4, where the last
    // 4 is the width of the highest element.
    const int64_t reach = strides[i] * static_cast<int64_t>(shape[i] - 1);
    if (reach < 0) lo += reach; else hi += reach;
  }
  const intptr_t base = reinterpret_cast<intptr_t>(data);
  const intptr_t w = static_cast<intptr_t>(width);
  return {static_cast<uintptr_t>(base + lo * w), static_cast<uintptr_t>(base + hi * w + w)};
}

// Compares bounding ranges and not single elements, so two interleaved views with stride 2 count
// as overlapping even if they share no element.
bool output_overlaps(const Output& out, size_t out_width, const Operand& in, size_t in_width) {
  const ByteSpan o = view_byte_span(out.data, out.shape, out.strides, out_width);
  const ByteSpan i = view_byte_span(in.data, in.shape, in.strides, in_width);
  if (o.end == o.begin || i.end == i.begin) return false;
  return o.end > i.begin && i.end > o.begin;
}

// Each source needs one stride per output axis, and there may be at most kMaxSources of them, the
// size of the array they are copied to.
RunPlan plan_runs(std::span<const uint64_t> output_shape, std::span<const std::span<const int64_t>> sources) {
  RunPlan plan;
  plan.sources = static_cast<int>(sources.size());
  plan.count = element_count(output_shape);
  if (plan.count == 0) return plan;
  for (size_t axis = 0; axis < output_shape.size(); ++axis) {
    const uint64_t extent = output_shape[axis];
    // An axis of extent 1 is never stepped, and its stride could only stand in the way of a merge.
    if (extent == 1) continue;
    std::array<int64_t, kMaxSources> st{};
    for (int s = 0; s < plan.sources; ++s) st[s] = sources[s][axis];
    if (!plan.extents.empty()) {
      auto& prev = plan.strides.back();
      bool merge = true;
      for (int s = 0; s < plan.sources; ++s) {
        // Two axes become one loop only if, for every source, a full inner pass ends where the
        // next outer step begins. For output {2, 3, 4} and strides {12, 4, 1} and {0, 0, 1}, the
        // first two axes merge to extent 6; the last stays apart, since the second source has 0
        // and not 1 * 4. The result is extents {6, 4}.
        if (prev[s] != st[s] * static_cast<int64_t>(extent)) merge = false;
      }
      if (merge) {
        plan.extents.back() *= extent;
        // The merged axis steps by the inner stride, which the next axis is then compared with.
        prev = st;
        continue;
      }
    }
    plan.extents.push_back(extent);
    plan.strides.push_back(st);
  }
  if (plan.extents.empty()) {
    // Every axis has extent 1: one position.
    plan.extents.push_back(1);
    plan.strides.push_back({});
  }
  return plan;
}

}  // namespace ostrel::cpu::ew
