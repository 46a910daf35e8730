// BitShift over the unsigned integer types: the first operand's elements
// shifted by the second operand's, both broadcast to the output. A shift
// count at or above the element width gives 0 in either direction.
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

// The shift direction of a BitShift kernel (one byte).
enum class ShiftDirection : uint8_t { Left = 0, Right = 1 };

// Reads the node's "direction" attribute ("LEFT" or "RIGHT").
ep::EpResult<ShiftDirection> parse_shift_direction(const ep::KernelNodeInfo& node);

EpResult<void> bit_shift_compute(ShiftDirection direction, std::span<const Operand> inputs,
                                 std::span<const Output> outputs);

}  // namespace ostrel::cpu::ew
