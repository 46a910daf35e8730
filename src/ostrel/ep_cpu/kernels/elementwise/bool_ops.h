// Operators with Bool results or Bool selectors: Equal, the ordering
// comparisons, And/Or/Xor, Not, and Where.
//
// Float16 and BFloat16 compare on their 16-bit patterns (a NaN is unordered,
// +0 equals -0), integers on their values, Bool on truth values (any nonzero
// byte is true). Results are always the bytes 0 and 1.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu {

// where_broadcast_strides' refusal alone, with no strides built.
ep::EpResult<void> where_broadcast_check(std::span<const uint64_t> operand_shape,
                                         std::span<const uint64_t> output_shape);
// Row-major strides of a Where operand against the output shape, refusing an
// incompatible extent with Where's own message.
tl::expected<std::vector<int64_t>, ep::EpError> where_broadcast_strides(std::span<const uint64_t> operand_shape,
                                                                       std::span<const uint64_t> output_shape);

}  // namespace ostrel::cpu

namespace ostrel::cpu::ew {

// Operator codes of the comparison and logical kernels (one byte each).
enum class ComparisonOp : uint8_t { Greater = 0, GreaterOrEqual = 1, Less = 2, LessOrEqual = 3 };
enum class LogicalOp : uint8_t { And = 0, Or = 1, Xor = 2 };

std::string_view comparison_op_name(ComparisonOp op);
std::string_view logical_op_name(LogicalOp op);

EpResult<void> equal_compute(std::span<const Operand> inputs, std::span<const Output> outputs);
EpResult<void> comparison_compute(ComparisonOp op, std::span<const Operand> inputs, std::span<const Output> outputs);
EpResult<void> logical_compute(LogicalOp op, std::span<const Operand> inputs, std::span<const Output> outputs);
EpResult<void> not_compute(std::span<const Operand> inputs, std::span<const Output> outputs);
EpResult<void> where_compute(std::span<const Operand> inputs, std::span<const Output> outputs);

}  // namespace ostrel::cpu::ew
