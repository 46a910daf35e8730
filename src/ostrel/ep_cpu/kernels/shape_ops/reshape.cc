// Reshape, Flatten and Unsqueeze: the output already carries its shape, so
// each copies the input's elements as bytes. Reshape can instead bind its
// output as a view of a contiguous input, and then does not run at all.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {

std::optional<std::vector<uint64_t>> resolve_reshape_target(std::span<const uint64_t> input_shape,
                                                            std::span<const int64_t> target, bool allowzero) {
  auto count = support::checked_product<uint64_t>(input_shape);
  if (!count) return std::nullopt;
  std::vector<uint64_t> resolved(target.size(), 0);
  std::optional<size_t> infer_at;
  uint64_t known = 1;
  for (size_t i = 0; i < target.size(); ++i) {
    const int64_t entry = target[i];
    uint64_t dim;
    if (entry > 0) {
      dim = static_cast<uint64_t>(entry);
    } else if (entry == 0) {
      if (allowzero) {
        dim = 0;
      } else {
        if (i >= input_shape.size()) return std::nullopt;
        dim = input_shape[i];
      }
    } else if (entry == -1 && !infer_at) {
      infer_at = i;
      continue;
    } else {
      return std::nullopt;
    }
    auto next = support::checked_mul(known, dim);
    if (!next) return std::nullopt;
    known = *next;
    resolved[i] = dim;
  }
  if (infer_at) {
    if (known == 0 || *count % known != 0) return std::nullopt;
    resolved[*infer_at] = *count / known;
  } else if (known != *count) {
    return std::nullopt;
  }
  return resolved;
}

namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// A strided input of at least this many bytes is gathered over the task
// pool: the Reshape after a head transpose copies a whole activation.
constexpr uint64_t kParallelGatherBytes = uint64_t{1} << 16;

// Gathers a strided input into `len` contiguous bytes at `dst` in slices of
// its outermost axis longer than one, one slice per pool thread. False when
// it does not apply (contiguous or small input, negative stride, invalid
// view, no pool); nothing is written then.
bool copy_strided_split(const TensorView& input, std::byte* dst, uint64_t len) {
  if (len < kParallelGatherBytes || input.is_contiguous() || in_task_body()) return false;
  if (!input.validate() || !input.check_access()) return false;
  const uint64_t width = ep::element_width(input.dtype);
  // A byte count that differs from the destination's is the serial copy's
  // error to report.
  const auto count = input.checked_numel();
  uint64_t bytes = 0;
  if (!count || __builtin_mul_overflow(*count, width, &bytes) || bytes != len) return false;
  size_t axis = 0;
  while (axis < input.shape.size() && input.shape[axis] == 1) ++axis;
  if (axis >= input.shape.size() || width == 0 || input.strides[axis] < 0) return false;
  const uint64_t rows = input.shape[axis];
  const uint64_t threads = process_task_pool().thread_count();
  if (rows < 2 || threads < 2) return false;
  // Bytes of one output row (the axes after `axis`).
  const uint64_t row_bytes = len / rows;
  const uint64_t row_step = static_cast<uint64_t>(input.strides[axis]) * width;
  const uint64_t per_task = (rows + threads - 1) / threads;
  std::atomic<bool> failed{false};
  parallel_for(rows, per_task, [&](uint64_t first, uint64_t end) {
    const uint64_t r0 = first * per_task, r1 = std::min(rows, end * per_task);
    TensorView part = input;
    part.shape[axis] = r1 - r0;
    part.byte_offset += r0 * row_step;
    if (!part.copy_contiguous_to(std::span(dst + r0 * row_bytes, (r1 - r0) * row_bytes)))
      failed.store(true, std::memory_order_relaxed);
  });
  return !failed.load();
}

// The input's elements, row-major, into the output; the byte count check of
// the writer is the only shape check these operators need.
EpResult<void> copy_elements(const TensorView& input, const TensorViewMut& output) {
  // Two dense host blocks of one byte count (the shape operands of a decode
  // step) pass every check below and take its serial copy: one memcpy. Their
  // counts fit, as plainly_accessible found.
  if (output.dtype == input.dtype && input.plainly_accessible() && output.plainly_accessible()) {
    const uint64_t len = output.numel() * ep::element_width(output.dtype);
    const uintptr_t out_start = reinterpret_cast<uintptr_t>(output.base());
    const uintptr_t in_start = reinterpret_cast<uintptr_t>(input.data);
    if (input.numel() == output.numel() && (out_start + len <= in_start || in_start + input.data_len <= out_start)) {
      std::memcpy(output.base(), input.base(), len);
      return {};
    }
  }
  // A dense output apart from the input's allocation takes the elements
  // directly, with no staging buffer.
  if (output.dtype == input.dtype && output.is_contiguous() && ep::is_host_addressable(output.device) &&
      output.validate() && output.check_access()) {
    const auto len = output.byte_len();
    const uintptr_t out_start = reinterpret_cast<uintptr_t>(output.base());
    const uintptr_t in_start = reinterpret_cast<uintptr_t>(input.data);
    if (len && *len > 0 && (out_start + *len <= in_start || in_start + input.data_len <= out_start)) {
      // A transposed view (the Reshape after a head transpose) moves in the
      // Transpose kernel's tiles, far faster than element by element.
      if (copy_permuted_view(input, std::span(output.base(), *len))) return {};
      if (copy_strided_split(input, output.base(), *len)) return {};
      if (auto r = input.copy_contiguous_to(std::span(output.base(), *len)); r) return r;
    }
  }
  auto bytes = input.to_contiguous_bytes();
  if (!bytes) return tl::unexpected(bytes.error());
  return write_output_bytes(output, *bytes);
}

// Row-major strides as signed element counts, or none when one does not fit.
std::optional<std::vector<int64_t>> signed_row_major_strides(std::span<const uint64_t> shape) {
  std::vector<int64_t> strides(shape.size());
  uint64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (acc > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    strides[i] = static_cast<int64_t>(acc);
    auto next = support::checked_mul(acc, shape[i]);
    if (!next) return std::nullopt;
    acc = *next;
  }
  return strides;
}

class ReshapeKernel final : public FrontEndKernel<ReshapeKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit ReshapeKernel(bool allowzero) : allowzero_(allowzero) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Reshape", Arity{1, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs[0].dtype != inputs[0].dtype)
      return ep::kernel_failed(
          fmt::format("Reshape: output dtype {} must match input dtype {}", outputs[0].dtype, inputs[0].dtype));
    return copy_elements(inputs[0], outputs[0]);
  }

  bool may_alias_output() const override { return true; }

  // A plan only when everything lines up; otherwise none (never an error),
  // and the kernel runs and copies.
  EpResult<std::optional<std::vector<ep::OutputViewDesc>>> view_outputs(
      std::span<const TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes) const override {
    using Plan = std::optional<std::vector<ep::OutputViewDesc>>;
    if (inputs.size() != 2 || output_shapes.size() != 1) return Plan();
    const TensorView& data = inputs[0];
    if (ep::element_width(data.dtype) == 0 || !data.is_contiguous()) return Plan();
    auto target = index_values(inputs[1]);
    if (!target) return Plan();
    auto shape = resolve_reshape_target(data.shape, target->span, allowzero_);
    if (!shape) return Plan();
    auto strides = signed_row_major_strides(*shape);
    if (!strides) return Plan();
    return Plan(std::vector<ep::OutputViewDesc>{
        ep::OutputViewDesc{0, std::move(*shape), std::move(*strides), data.byte_offset}});
  }

  bool allowzero() const { return allowzero_; }

 private:
  bool allowzero_;
};

class FlattenKernel final : public FrontEndKernel<FlattenKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Flatten", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    return copy_elements(inputs[0], outputs[0]);
  }
};

class UnsqueezeKernel final : public FrontEndKernel<UnsqueezeKernel, StridedInputs::first(1)> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit UnsqueezeKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Unsqueeze", Arity{1, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    size_t axis_count;
    if (const TensorView* axes = optional_input(inputs, 1)) {
      auto values = index_values(*axes);
      if (!values) return tl::unexpected(values.error());
      axis_count = values->span.size();
    } else if (axes_) {
      axis_count = axes_->size();
    } else {
      return ep::kernel_failed(
          "Unsqueeze: `axes` not supplied \u2014 provide it as the opset-13 second input or as the opset-12 `axes` "
          "attribute");
    }
    const size_t in_rank = inputs[0].shape.size(), out_rank = outputs[0].shape.size();
    if (out_rank != in_rank + axis_count)
      return ep::kernel_failed(
          fmt::format("Unsqueeze: output rank {} != input rank {} + {} axes", out_rank, in_rank, axis_count));
    return copy_elements(inputs[0], outputs[0]);
  }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_reshape(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ReshapeKernel>(flag_attribute(args.node, "allowzero")));
}
EpResult<std::unique_ptr<ep::Kernel>> build_unsqueeze(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<UnsqueezeKernel>(ints_attribute(args.node, "axes")));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> reshape_kernel_factory() { return make_front_end_factory(build_reshape, 1); }
std::unique_ptr<ep::KernelFactory> flatten_kernel_factory() {
  return make_front_end_factory(build_plain_kernel<FlattenKernel>, 1);
}
std::unique_ptr<ep::KernelFactory> unsqueeze_kernel_factory() { return make_front_end_factory(build_unsqueeze, 1); }

}  // namespace ostrel::cpu
