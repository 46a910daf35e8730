#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/cast.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"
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
  if (auto ok = v.check_access(); !ok) {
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

EpResult<void> run(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs,
                   EpResult<void> (*compute)(const void* self, std::span<const ew::Operand>,
                                             std::span<const ew::Output>),
                   const void* self) {
  std::vector<ew::Operand> ins;
  ins.reserve(inputs.size());
  for (const TensorView& v : inputs) ins.push_back(operand_of(v));
  std::vector<ew::Output> outs;
  outs.reserve(outputs.size());
  for (const TensorViewMut& v : outputs) outs.push_back(output_of(v));
  return compute(self, ins, outs);
}

// Common answers of the elementwise kernels: they read strided inputs
// themselves.
class ElementwiseKernel : public ep::Kernel {
 public:
  bool accepts_strided_input(size_t) const override { return true; }
};

class ArithmeticKernel final : public ElementwiseKernel {
 public:
  ArithmeticKernel(ArithmeticOp op, std::optional<uint64_t> size_hint) : op_(op), size_hint_(size_hint) {}
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  std::optional<uint64_t> size_hint() const override { return size_hint_; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void* self, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return ew::arithmetic_compute(static_cast<const ArithmeticKernel*>(self)->op_, in, out);
               },
               this);
  }

 private:
  ArithmeticOp op_;
  std::optional<uint64_t> size_hint_;
};

// Kernels without data: the compute entry is all they hold.
template <EpResult<void> (*kCompute)(std::span<const ew::Operand>, std::span<const ew::Output>)>
class PlainKernel final : public ElementwiseKernel {
 public:
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void*, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return kCompute(in, out);
               },
               this);
  }
};

class ComparisonKernel final : public ElementwiseKernel {
 public:
  explicit ComparisonKernel(ComparisonOp op) : op_(op) {}
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void* self, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return ew::comparison_compute(static_cast<const ComparisonKernel*>(self)->op_, in, out);
               },
               this);
  }

 private:
  ComparisonOp op_;
};

class LogicalKernel final : public ElementwiseKernel {
 public:
  explicit LogicalKernel(LogicalOp op) : op_(op) {}
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void* self, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return ew::logical_compute(static_cast<const LogicalKernel*>(self)->op_, in, out);
               },
               this);
  }

 private:
  LogicalOp op_;
};

class CastKernel final : public ElementwiseKernel {
 public:
  explicit CastKernel(uint8_t target) : target_(target) {}
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void* self, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return ew::cast_compute(static_cast<const CastKernel*>(self)->target_, in, out);
               },
               this);
  }

 private:
  uint8_t target_;
};

class BitShiftKernel final : public ElementwiseKernel {
 public:
  explicit BitShiftKernel(ShiftDirection direction) : direction_(direction) {}
  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return run(inputs, outputs,
               [](const void* self, std::span<const ew::Operand> in, std::span<const ew::Output> out) {
                 return ew::bit_shift_compute(static_cast<const BitShiftKernel*>(self)->direction_, in, out);
               },
               this);
  }

 private:
  ShiftDirection direction_;
};

using AddKernel = PlainKernel<&ew::add_compute>;
using EqualKernel = PlainKernel<&ew::equal_compute>;
using NotKernel = PlainKernel<&ew::not_compute>;
using WhereKernel = PlainKernel<&ew::where_compute>;
using CastLikeKernel = PlainKernel<&ew::cast_like_compute>;

}  // namespace

ep::EpResult<void> write_bytes(const ep::TensorViewMut& output, std::span<const uint8_t> bytes) {
  return ew::write_bytes(output_of(output), std::as_bytes(bytes));
}

std::unique_ptr<ep::Kernel> build_arithmetic_kernel(ArithmeticOp op, ep::KnownInputShapes input_shapes) {
  std::optional<uint64_t> hint;
  if (!input_shapes.empty()) {
    uint64_t largest = 1;
    for (const auto& shape : input_shapes) {
      uint64_t n = 1;
      for (uint64_t d : shape) n *= d;
      if (n > largest) largest = n;
    }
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

void register_elementwise_kernels(ep::OpKernelTable& table) {
  table.register_kernel("Add", "", 1, ew::add_factory());
  const std::pair<const char*, ArithmeticOp> arithmetic[] = {
      {"Sub", ArithmeticOp::Sub}, {"Mul", ArithmeticOp::Mul}, {"Div", ArithmeticOp::Div},
      {"Pow", ArithmeticOp::Pow}, {"Min", ArithmeticOp::Min}, {"Max", ArithmeticOp::Max},
      {"Sum", ArithmeticOp::Sum}, {"Mean", ArithmeticOp::Mean}};
  for (const auto& [name, op] : arithmetic) table.register_kernel(name, "", 1, ew::arithmetic_factory(op));
  table.register_kernel("Equal", "", 1, ew::equal_factory());
  const std::pair<const char*, ComparisonOp> comparisons[] = {{"Greater", ComparisonOp::Greater},
                                                              {"GreaterOrEqual", ComparisonOp::GreaterOrEqual},
                                                              {"Less", ComparisonOp::Less},
                                                              {"LessOrEqual", ComparisonOp::LessOrEqual}};
  for (const auto& [name, op] : comparisons) table.register_kernel(name, "", 1, ew::comparison_factory(op));
  const std::pair<const char*, LogicalOp> logical[] = {
      {"And", LogicalOp::And}, {"Or", LogicalOp::Or}, {"Xor", LogicalOp::Xor}};
  for (const auto& [name, op] : logical) table.register_kernel(name, "", 7, ew::logical_factory(op));
  table.register_kernel("Not", "", 1, ew::not_factory());
  table.register_kernel("Where", "", 1, ew::where_factory());
  table.register_kernel("BitShift", "", 11, ew::bit_shift_factory());
  table.register_kernel("Cast", "", 1, ew::cast_factory());
  table.register_kernel("CastLike", "", 15, ew::cast_like_factory());
}

}  // namespace ostrel::cpu

namespace ostrel::cpu::ew {
namespace {

// A factory from a build function.
class FunctionFactory final : public ep::KernelFactory {
 public:
  using Build =
      std::function<ep::EpResult<std::unique_ptr<ep::Kernel>>(const ep::KernelNodeInfo&, ep::KnownInputShapes)>;
  explicit FunctionFactory(Build build) : build_(std::move(build)) {}
  ep::EpResult<std::unique_ptr<ep::Kernel>> build(const ep::KernelNodeInfo& node,
                                                  ep::KnownInputShapes input_shapes) const override {
    return build_(node, input_shapes);
  }

 private:
  Build build_;
};

std::unique_ptr<ep::KernelFactory> factory_of(FunctionFactory::Build build) {
  return std::make_unique<FunctionFactory>(std::move(build));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> bit_shift_factory() {
  return factory_of(
      [](const ep::KernelNodeInfo& node, ep::KnownInputShapes) { return build_bit_shift_kernel(node); });
}

std::unique_ptr<ep::KernelFactory> arithmetic_factory(ArithmeticOp op) {
  return factory_of([op](const ep::KernelNodeInfo&, ep::KnownInputShapes shapes) {
    return build_arithmetic_kernel(op, shapes);
  });
}
std::unique_ptr<ep::KernelFactory> add_factory() {
  return factory_of([](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_add_kernel(); });
}
std::unique_ptr<ep::KernelFactory> equal_factory() {
  return factory_of([](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_equal_kernel(); });
}
std::unique_ptr<ep::KernelFactory> comparison_factory(ComparisonOp op) {
  return factory_of([op](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_comparison_kernel(op); });
}
std::unique_ptr<ep::KernelFactory> logical_factory(LogicalOp op) {
  return factory_of([op](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_logical_kernel(op); });
}
std::unique_ptr<ep::KernelFactory> not_factory() {
  return factory_of([](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_not_kernel(); });
}
std::unique_ptr<ep::KernelFactory> where_factory() {
  return factory_of([](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_where_kernel(); });
}
std::unique_ptr<ep::KernelFactory> cast_factory() {
  return factory_of([](const ep::KernelNodeInfo& node, ep::KnownInputShapes) { return build_cast_kernel(node); });
}
std::unique_ptr<ep::KernelFactory> cast_like_factory() {
  return factory_of([](const ep::KernelNodeInfo&, ep::KnownInputShapes) { return build_cast_like_kernel(); });
}

}  // namespace ostrel::cpu::ew
