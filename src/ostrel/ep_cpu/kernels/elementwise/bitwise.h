// BitwiseAnd, BitwiseOr and BitwiseXor over two integer tensors of one
// element type, broadcast to the output; BitwiseNot inverts every bit of one
// integer tensor without broadcasting. Only bit patterns move, so signed and
// unsigned types of one width share a loop.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

// The operator code of a bitwise kernel (one byte, fixed at creation).
enum class BitwiseOp : uint8_t { And = 0, Or = 1, Xor = 2 };

// "BitwiseAnd", "BitwiseOr", "BitwiseXor" by code.
std::string_view bitwise_op_name(BitwiseOp op);

EpResult<void> bitwise_compute(BitwiseOp op, std::span<const Operand> inputs, std::span<const Output> outputs);
EpResult<void> bitwise_not_compute(std::span<const Operand> inputs, std::span<const Output> outputs);

}  // namespace ostrel::cpu::ew
