// Mod: the remainder of a dividend (operand 0) by a divisor (operand 1),
// both broadcast to the output. With `fmod` clear the remainder takes the
// sign of the divisor and only integer types are accepted; with it set the
// remainder takes the sign of the dividend, as the C library's fmod does,
// and the floating-point types are accepted too. Integer remainders by 0
// and by -1 are 0; nothing about an element's value is an error.
#pragma once

#include <span>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

// Reads the node's optional "fmod" attribute: absent or 0 gives false, 1 true.
ep::EpResult<bool> parse_fmod(const ep::KernelNodeInfo& node);

EpResult<void> mod_compute(bool fmod, std::span<const Operand> inputs, std::span<const Output> outputs);

}  // namespace ostrel::cpu::ew
