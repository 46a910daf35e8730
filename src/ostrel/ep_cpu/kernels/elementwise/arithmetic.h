// Broadcasting arithmetic: Sub, Mul, Div, Pow, Min, Max, Sum, Mean and Add.
//
// Operand 0's element type picks the computation. Float32 and Float64
// compute in their own precision; Float16 and BFloat16 are widened to single
// precision, combined there across all operands and narrowed once. Integer
// arithmetic wraps, integer division by zero gives 0, and nothing about an
// element's value is ever an error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

// The operator code of the arithmetic kernel (one byte, fixed at creation).
enum class ArithmeticOp : uint8_t { Sub = 0, Mul = 1, Div = 2, Pow = 3, Min = 4, Max = 5, Sum = 6, Mean = 7 };

// "Sub", "Mul", ... by code.
std::string_view arithmetic_op_name(ArithmeticOp op);

// The compute entry of the arithmetic kernel: operand and output counts,
// the route by operator and element type, fast paths for two-operand
// floating-point Sub, Mul and Div, then the broadcasting body.
EpResult<void> arithmetic_compute(ArithmeticOp op, std::span<const Operand> inputs, std::span<const Output> outputs);

// The Add compute entry: fast paths, then the Add body of operand 0's type.
EpResult<void> add_compute(std::span<const Operand> inputs, std::span<const Output> outputs);

// The n-ary broadcasting body (operand count already checked; operand 0 of
// a numeric type). Writes only `output`.
EpResult<void> variadic_broadcast(ArithmeticOp op, std::span<const Operand> inputs, const Output& output);
// The two-operand Add body: operand 1's type is checked before anything is read.
EpResult<void> add_broadcast(std::span<const Operand> inputs, const Output& output);
// The Pow body: the exponent may be of any numeric type.
EpResult<void> pow_broadcast(std::span<const Operand> inputs, const Output& output);

}  // namespace ostrel::cpu::ew
