// Kernel objects of the elementwise operators: Add, Sub, Mul,
// Div, Pow, Min, Max, Sum, Mean, Equal, Greater, GreaterOrEqual, Less,
// LessOrEqual, And, Or, Xor, Not, Where, BitShift, Cast, CastLike, Mod,
// BitwiseAnd, BitwiseOr, BitwiseXor and BitwiseNot.
//
// Each kernel is immutable after it is built; execute may run from several
// threads at once on different views.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/elementwise/arithmetic.h"
#include "ostrel/ep_cpu/kernels/elementwise/bitwise.h"
#include "ostrel/ep_cpu/kernels/elementwise/bitshift.h"
#include "ostrel/ep_cpu/kernels/elementwise/bool_ops.h"

namespace ostrel::cpu {

// Build operations, called by the CPU kernel registry's factories. Only the
// arithmetic kernels read the input shapes (for their size hint); only Cast
// BitShift and Mod read an attribute, and only BitShift and Mod can refuse.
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
ep::EpResult<std::unique_ptr<ep::Kernel>> build_mod_kernel(const ep::KernelNodeInfo& node);
std::unique_ptr<ep::Kernel> build_bitwise_kernel(ew::BitwiseOp op);
std::unique_ptr<ep::Kernel> build_bitwise_not_kernel();
// Mul(X, scale) + shift, then ReLU when `relu`: X [N, C, ...] with a scale
// and a shift of one value per channel (a Mul, Add and Relu the Conv fusion
// pass folded into the Mul node), in one pass.
std::unique_ptr<ep::Kernel> build_channel_affine_kernel(bool relu);

}  // namespace ostrel::cpu
