// Shape and Size: metadata of the input, written as Int64; the input's
// elements are never read.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops.h"
#include "support/small_vec.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Views the values' storage as bytes and leaves the size check to write_output_bytes, so neither
// kernel compares shapes itself. A slice of one entry offered to an output of two elements is 8
// bytes against 16 and is refused with the output unchanged.
EpResult<void> write_i64_bytes(const TensorViewMut& output, std::span<const int64_t> values) {
  return write_output_bytes(output, std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()));
}

// Holds the slice [start, end) as the node gave it and resolves it against the input's rank at
// execution, so one kernel serves inputs of different ranks.
class ShapeKernel final : public FrontEndKernel<ShapeKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  ShapeKernel(int64_t start, std::optional<int64_t> end) : start_(start), end_(end) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Shape", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs[0].dtype != DataType::Int64)
      return ep::kernel_failed(fmt::format("Shape: output must be Int64, got {}", outputs[0].dtype));
    const auto& dims = inputs[0].shape;
    // A rank always fits i64: it is the length of an in-memory list.
    const auto rank = static_cast<int64_t>(dims.size());
    // A negative start counts from the end: -1 at rank 3 becomes 2. One still negative after the
    // addition, such as -5 at rank 3, is clamped to 0; one past the rank is clamped to the rank
    // and gives an empty slice.
    int64_t start = start_ < 0 ? start_ + rank : start_;
    start = std::clamp<int64_t>(start, 0, rank);
    int64_t end = end_.value_or(rank);
    // No lower clamp is needed for end, as it is raised to start below. At rank 3, end -5 becomes
    // -2 and then start, which leaves the loop nothing to do instead of an index below 0.
    if (end < 0) end += rank;
    end = std::min(end, rank);
    if (end < start) end = start;
    support::SmallVec<int64_t, 8> values;
    for (int64_t i = start; i < end; ++i) {
      // Extents are unsigned, so one above the Int64 maximum would turn negative in the cast.
      // Extents outside the slice are not tested.
      if (dims[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return ep::kernel_failed(fmt::format("Shape: dimension {} does not fit Int64", dims[i]));
      values.push_back(static_cast<int64_t>(dims[i]));
    }
    return write_i64_bytes(outputs[0], values);
  }

  int64_t start() const { return start_; }
  std::optional<int64_t> end() const { return end_; }

 private:
  int64_t start_;
  // Empty when the slice runs to the rank; 0 could not stand for that, since an end of 0 is a
  // valid empty slice.
  std::optional<int64_t> end_;
};

class SizeKernel final : public FrontEndKernel<SizeKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Size", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs[0].dtype != DataType::Int64)
      return ep::kernel_failed(fmt::format(
          "Size: output must be Int64, got {}. WHY: ONNX Size yields an int64 scalar. HOW: allocate the output as "
          "Int64.",
          outputs[0].dtype));
    // The extents come from the caller's view record; a product that does
    // not fit Int64 is refused rather than wrapped.
    auto count = inputs[0].checked_numel();
    if (!count || *count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return ep::kernel_failed("Size: tensor element count overflow");
    const int64_t value = static_cast<int64_t>(*count);
    // Eight bytes are produced, so the output must hold exactly one element; its rank is not
    // looked at here.
    return write_i64_bytes(outputs[0], std::span<const int64_t>(&value, 1));
  }
};

// An attribute that is absent or of another kind reads as none: start then falls back to 0 and end
// stays empty.
EpResult<std::unique_ptr<ep::Kernel>> build_shape(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ShapeKernel>(int_attribute(args.node, "start").value_or(0),
                                                                   int_attribute(args.node, "end")));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> shape_kernel_factory() { return make_front_end_factory(build_shape, 1); }
std::unique_ptr<ep::KernelFactory> size_kernel_factory() {
  return make_front_end_factory(build_plain_kernel<SizeKernel>, 1);
}

// Dropout gets a factory of its own at each of its two opsets, because the table takes ownership
// of the one it is handed.
void register_shape_ops_kernels(ep::OpKernelTable& table) {
  table.register_kernel("Shape", "", 1, shape_kernel_factory());
  table.register_kernel("Size", "", 1, size_kernel_factory());
  table.register_kernel("Reshape", "", 1, reshape_kernel_factory());
  table.register_kernel("Flatten", "", 1, flatten_kernel_factory());
  table.register_kernel("Unsqueeze", "", 1, unsqueeze_kernel_factory());
  table.register_kernel("Identity", "", 1, identity_kernel_factory());
  table.register_kernel("Constant", "", 1, constant_kernel_factory());
  table.register_kernel("ConstantOfShape", "", 1, constant_of_shape_kernel_factory());
  table.register_kernel("EyeLike", "", 9, eye_like_kernel_factory());
  table.register_kernel("Dropout", "", 13, dropout_kernel_factory());
  table.register_kernel("Dropout", "", 22, dropout_kernel_factory());
}

}  // namespace ostrel::cpu
