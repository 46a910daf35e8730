// Cast and CastLike: element type conversion between the twelve numeric
// types and Bool. Every element passes through one intermediate value (a
// double, a signed or an unsigned 64-bit integer), so conversions to
// integers truncate toward zero and saturate (NaN gives 0), conversions
// between integer widths keep the low bits, and narrow floats are rounded
// through single precision.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

// The Cast kernel's target when `to` is missing or unusable.
inline constexpr uint8_t kNoCastTarget = 255;

// Converts `input` into `output`, whose element type must be `target`.
EpResult<void> cast_convert(std::string_view op, const Operand& input, const Output& output, ir::DataType target);

EpResult<void> cast_compute(uint8_t target, std::span<const Operand> inputs, std::span<const Output> outputs);
EpResult<void> cast_like_compute(std::span<const Operand> inputs, std::span<const Output> outputs);

}  // namespace ostrel::cpu::ew
