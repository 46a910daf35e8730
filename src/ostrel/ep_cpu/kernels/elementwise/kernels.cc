#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/cast.h"
#include "ostrel/ep_cpu/kernels/elementwise/mod.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ew::ArithmeticOp;
using ew::ComparisonOp;
using ew::LogicalOp;
using ew::ShiftDirection;
using ep::TensorView;
using ep::TensorViewMut;

// A view whose element count or byte count does not fit 64 bits (possible
// with zero strides over huge extents) would make every count wrap.
template <typename View>
std::optional<ep::EpError> count_error(const View& v) {
  const auto n = v.checked_numel();
  const uint64_t width = std::max<uint64_t>(ep::element_width(v.dtype), 1);
  if (!n || *n > std::numeric_limits<uint64_t>::max() / width) {
    return ep::EpError::kernel_failed("tensor element count overflow");
  }
  return std::nullopt;
}

// The provider's views as the compute sees them. A view that fails its own
// checks (structure, device, an element outside its allocation, a count that
// overflows) carries that error, reported where the operand is first read.
template <typename Target, typename View>
Target adapt(const View& v) {
  Target o;
  o.dtype = v.dtype;
  o.shape = v.shape;
  o.strides = v.strides;
  // A dense host block inside its allocation passes both checks below.
  if (v.plainly_accessible()) {
    o.data = v.base();
    o.dense = true;
  } else if (auto ok = v.check_access(); !ok) {
    o.invalid = ok.error();
  } else if (auto bad = count_error(v)) {
    o.invalid = std::move(bad);
  } else {
    o.data = v.base();
  }
  return o;
}

ew::Operand operand_of(const TensorView& v) { return adapt<ew::Operand>(v); }
ew::Output output_of(const TensorViewMut& v) { return adapt<ew::Output>(v); }

using ComputeFn = EpResult<void> (*)(const void* self, std::span<const ew::Operand>, std::span<const ew::Output>);

// N operands and one output, each adapted where it lies.
template <size_t N>
EpResult<void> run_fixed(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs, ComputeFn compute,
                         const void* self) {
  const auto ins = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<ew::Operand, N>{operand_of(inputs[I])...};
  }(std::make_index_sequence<N>{});
  const std::array<ew::Output, 1> outs{output_of(outputs[0])};
  return compute(self, ins, outs);
}

EpResult<void> run(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs, ComputeFn compute,
                   const void* self) {
  // Most nodes have one output and one to three operands: adapted straight
  // into arrays of their size, on the stack, since a node of a small graph
  // costs little more than its preparation.
  if (outputs.size() == 1) {
    switch (inputs.size()) {
      case 1: return run_fixed<1>(inputs, outputs, compute, self);
      case 2: return run_fixed<2>(inputs, outputs, compute, self);
      case 3: return run_fixed<3>(inputs, outputs, compute, self);
      default: break;
    }
  }
  constexpr size_t kInline = 4;
  if (inputs.size() <= kInline && outputs.size() <= kInline) {
    std::array<ew::Operand, kInline> ins;
    std::array<ew::Output, kInline> outs;
    for (size_t i = 0; i < inputs.size(); ++i) ins[i] = operand_of(inputs[i]);
    for (size_t i = 0; i < outputs.size(); ++i) outs[i] = output_of(outputs[i]);
    return compute(self, std::span<const ew::Operand>(ins.data(), inputs.size()),
                   std::span<const ew::Output>(outs.data(), outputs.size()));
  }
  std::vector<ew::Operand> ins;
  ins.reserve(inputs.size());
  for (const TensorView& v : inputs) ins.push_back(operand_of(v));
  std::vector<ew::Output> outs;
  outs.reserve(outputs.size());
  for (const TensorViewMut& v : outputs) outs.push_back(output_of(v));
  return compute(self, ins, outs);
}

// A kernel holds the operator parameter of its compute entry (if any) and
// reads strided inputs itself.
// With kInPlace the output may be given an input's own buffer: the compute
// entry reads every element before it writes that element's result.
template <typename Param, EpResult<void> (*kCompute)(Param, std::span<const ew::Operand>, std::span<const ew::Output>),
          bool kInPlace = false>
class ParamKernel final : public FrontEndKernel<ParamKernel<Param, kCompute, kInPlace>> {
 public:
  explicit ParamKernel(Param param, std::optional<uint64_t> size_hint = std::nullopt)
      : param_(param), size_hint_(size_hint) {}
  std::optional<uint64_t> size_hint() const override { return size_hint_; }
  // Its size hint is all it reads of the extents.
  bool serves_any_extents() const override { return true; }
  bool can_compute_in_place(size_t) const override { return kInPlace; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void* self, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return kCompute(static_cast<const ParamKernel*>(self)->param_, in, out);
               },
               this);
  }

 private:
  Param param_;
  std::optional<uint64_t> size_hint_;
};

// Kernels without data: the compute entry is all they hold.
template <EpResult<void> (*kCompute)(std::span<const ew::Operand>, std::span<const ew::Output>),
          bool kInPlace = false>
class PlainKernel final : public FrontEndKernel<PlainKernel<kCompute, kInPlace>> {
 public:
  bool serves_any_extents() const override { return true; }
  bool can_compute_in_place(size_t) const override { return kInPlace; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void*, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return kCompute(in, out);
               },
               this);
  }
};

using ArithmeticKernel = ParamKernel<ArithmeticOp, &ew::arithmetic_compute, true>;
using ComparisonKernel = ParamKernel<ComparisonOp, &ew::comparison_compute>;
using LogicalKernel = ParamKernel<LogicalOp, &ew::logical_compute>;
using CastKernel = ParamKernel<uint8_t, &ew::cast_compute>;
using ModKernel = ParamKernel<bool, &ew::mod_compute>;
using BitwiseKernel = ParamKernel<ew::BitwiseOp, &ew::bitwise_compute>;
using BitShiftKernel = ParamKernel<ShiftDirection, &ew::bit_shift_compute>;
using AddKernel = PlainKernel<&ew::add_compute, true>;
using EqualKernel = PlainKernel<&ew::equal_compute>;
using NotKernel = PlainKernel<&ew::not_compute>;
using WhereKernel = PlainKernel<&ew::where_compute>;
using CastLikeKernel = PlainKernel<&ew::cast_like_compute>;
using BitwiseNotKernel = PlainKernel<&ew::bitwise_not_compute>;

}  // namespace

std::unique_ptr<ep::Kernel> build_arithmetic_kernel(ArithmeticOp op, ep::KnownInputShapes input_shapes) {
  std::optional<uint64_t> hint;
  if (!input_shapes.empty()) {
    uint64_t largest = 1;
    for (const auto& shape : input_shapes) largest = std::max(largest, ew::element_count(shape));
    hint = largest;
  }
  return std::make_unique<ArithmeticKernel>(op, hint);
}

std::unique_ptr<ep::Kernel> build_add_kernel() { return std::make_unique<AddKernel>(); }
std::unique_ptr<ep::Kernel> build_equal_kernel() { return std::make_unique<EqualKernel>(); }
std::unique_ptr<ep::Kernel> build_comparison_kernel(ComparisonOp op) { return std::make_unique<ComparisonKernel>(op); }
std::unique_ptr<ep::Kernel> build_logical_kernel(LogicalOp op) { return std::make_unique<LogicalKernel>(op); }
std::unique_ptr<ep::Kernel> build_not_kernel() { return std::make_unique<NotKernel>(); }
std::unique_ptr<ep::Kernel> build_where_kernel() { return std::make_unique<WhereKernel>(); }
std::unique_ptr<ep::Kernel> build_cast_like_kernel() { return std::make_unique<CastLikeKernel>(); }

std::unique_ptr<ep::Kernel> build_cast_kernel(const ep::KernelNodeInfo& node) {
  // `to` counts when it is an Int whose low 32 bits, as a signed number, name
  // an element type; anything else is refused when the kernel runs.
  uint8_t target = ew::kNoCastTarget;
  if (const ir::AttributeValue* to = node.attribute("to")) {
    if (const auto* i = to->as<ir::AttributeValue::Int>()) {
      const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i->value)));
      if (low >= 1 && low <= ir::kMaxDataTypeNumber) target = static_cast<uint8_t>(low);
    }
  }
  return std::make_unique<CastKernel>(target);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_bit_shift_kernel(const ep::KernelNodeInfo& node) {
  auto direction = ew::parse_shift_direction(node);
  if (!direction) return tl::unexpected(direction.error());
  return std::make_unique<BitShiftKernel>(*direction);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_mod_kernel(const ep::KernelNodeInfo& node) {
  auto fmod = ew::parse_fmod(node);
  if (!fmod) return tl::unexpected(fmod.error());
  return std::make_unique<ModKernel>(*fmod);
}

std::unique_ptr<ep::Kernel> build_bitwise_kernel(ew::BitwiseOp op) { return std::make_unique<BitwiseKernel>(op); }
std::unique_ptr<ep::Kernel> build_bitwise_not_kernel() { return std::make_unique<BitwiseNotKernel>(); }

}  // namespace ostrel::cpu

