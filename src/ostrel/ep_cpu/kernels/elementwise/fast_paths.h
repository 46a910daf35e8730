// Two-operand floating-point fast paths: one flat pass over memory when the
// layouts allow it. A path either writes the whole output and answers true,
// or writes nothing and answers false; it never reports an error, the
// general body does that.
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/ep_cpu/kernels/elementwise/arithmetic.h"
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

struct OperandPattern {
  enum class Kind : uint8_t { SameShape, Repeating, Unsupported };
  Kind kind = Kind::Unsupported;
  uint64_t period = 0;  // Repeating only
  bool operator==(const OperandPattern&) const = default;
};

OperandPattern classify_operand(const Operand& input, std::span<const uint64_t> output_extents);

// Inputs and output of one shape, one dense layout and no overlap with the output.
bool binary_same_shape_path(ArithmeticOp op, std::span<const Operand> inputs, const Output& output);
// Row-major output; row-major inputs that repeat a trailing block of it.
bool binary_strided_path(ArithmeticOp op, std::span<const Operand> inputs, const Output& output);
// Row-major output; one single-element operand and one of the output's
// extents whose last two axes are swapped (a transposed view, such as
// attention keys scaled after their Transpose).
bool binary_transposed_scalar_path(ArithmeticOp op, std::span<const Operand> inputs, const Output& output);

}  // namespace ostrel::cpu::ew
