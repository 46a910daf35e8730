// Scatter operators of the default domain: ScatterND, ScatterElements and
// TensorScatter. Each copies its data input and replaces, or combines with,
// the elements that its indices address; every index is checked before the
// output is written, so a refused run leaves the output untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

enum class ScatterReduction : uint8_t { None = 0, Add = 1, Mul = 2, Max = 3, Min = 4 };

// The `reduction` text: absent (or not text) is None; "none", "add", "mul",
// "max" and "min" exactly; any other text fails "{op}: unsupported reduction {quoted}".
ep::EpResult<ScatterReduction> parse_reduction_attr(const ep::KernelNodeInfo& node, std::string_view op);

std::unique_ptr<ep::KernelFactory> scatter_nd_kernel_factory();
std::unique_ptr<ep::KernelFactory> scatter_elements_kernel_factory();

// TensorScatter with its parsed axis and mode.
std::unique_ptr<ep::Kernel> build_tensor_scatter_kernel(int64_t axis, bool circular);

// The cache position of element `position` along the sequence axis for a
// batch row whose write index is `write_index`.
ep::EpResult<uint64_t> tensor_scatter_write_position(int64_t write_index, uint64_t position, uint64_t capacity,
                                                     bool circular);

}  // namespace ostrel::cpu
