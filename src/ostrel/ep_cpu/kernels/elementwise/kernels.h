// Kernel objects and factories of the elementwise operators: Add, Sub, Mul,
// Div, Pow, Min, Max, Sum, Mean, Equal, Greater, GreaterOrEqual, Less,
// LessOrEqual, And, Or, Xor, Not, Where, BitShift, Cast and CastLike.
//
// Each kernel is immutable after its factory built it; execute may run from
// several threads at once on different views.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/elementwise/arithmetic.h"
#include "ostrel/ep_cpu/kernels/elementwise/bitshift.h"
#include "ostrel/ep_cpu/kernels/elementwise/bool_ops.h"

namespace ostrel::cpu {

// The raw output writer over a provider view: `bytes` holds the output's
// elements in row-major order.
ep::EpResult<void> write_bytes(const ep::TensorViewMut& output, std::span<const uint8_t> bytes);

// Build operations of the factories. Only the arithmetic kernels read the
// input shapes (for their size hint); only Cast and BitShift read an
// attribute, and only BitShift can refuse.
std::unique_ptr<ep::Kernel> build_arithmetic_kernel(ew::ArithmeticOp op, ep::KnownInputShapes input_shapes);
std::unique_ptr<ep::Kernel> build_add_kernel();
std::unique_ptr<ep::Kernel> build_equal_kernel();
std::unique_ptr<ep::Kernel> build_comparison_kernel(ew::ComparisonOp op);
std::unique_ptr<ep::Kernel> build_logical_kernel(ew::LogicalOp op);
std::unique_ptr<ep::Kernel> build_not_kernel();
std::unique_ptr<ep::Kernel> build_where_kernel();
std::unique_ptr<ep::Kernel> build_cast_kernel(const ep::KernelNodeInfo& node);
std::unique_ptr<ep::Kernel> build_cast_like_kernel();
ep::EpResult<std::unique_ptr<ep::Kernel>> build_bit_shift_kernel(const ep::KernelNodeInfo& node);

// Registers every operator above in the default domain at its since-opset
// (Add..Mean, Equal, the comparisons, Not, Where and Cast at 1; And, Or and
// Xor at 7; BitShift at 11; CastLike at 15).
void register_elementwise_kernels(ep::OpKernelTable& table);

}  // namespace ostrel::cpu

namespace ostrel::cpu::ew {

// The factories as registry entries, one per registration.
std::unique_ptr<ep::KernelFactory> arithmetic_factory(ArithmeticOp op);
std::unique_ptr<ep::KernelFactory> add_factory();
std::unique_ptr<ep::KernelFactory> equal_factory();
std::unique_ptr<ep::KernelFactory> comparison_factory(ComparisonOp op);
std::unique_ptr<ep::KernelFactory> logical_factory(LogicalOp op);
std::unique_ptr<ep::KernelFactory> not_factory();
std::unique_ptr<ep::KernelFactory> where_factory();
std::unique_ptr<ep::KernelFactory> cast_factory();
std::unique_ptr<ep::KernelFactory> cast_like_factory();
std::unique_ptr<ep::KernelFactory> bit_shift_factory();

}  // namespace ostrel::cpu::ew
