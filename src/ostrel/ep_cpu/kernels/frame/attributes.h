// Attribute reads of kernel factories. A factory looks an attribute up by
// name and accepts it only with the kind it expects; an absent attribute and
// one of another kind read the same (as nothing), so the caller's default
// applies unless the operator refuses the wrong kind (`has_attribute` tells the two
// apart).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::ir {
struct TensorData;
}

namespace ostrel::cpu {

std::optional<int64_t> int_attribute(const ep::KernelNodeInfo& node, std::string_view name);
std::optional<float> float_attribute(const ep::KernelNodeInfo& node, std::string_view name);
// The text of a String attribute whose bytes are valid UTF-8.
std::optional<std::string_view> string_attribute(const ep::KernelNodeInfo& node, std::string_view name);
// List reads copy: a kernel record never refers into the descriptor.
std::optional<std::vector<int64_t>> ints_attribute(const ep::KernelNodeInfo& node, std::string_view name);
std::optional<std::vector<float>> floats_attribute(const ep::KernelNodeInfo& node, std::string_view name);
// Borrowed from the descriptor; copy what the record keeps.
const ir::TensorData* tensor_attribute(const ep::KernelNodeInfo& node, std::string_view name);

// A flag: an Int attribute other than 0; absent or another kind is false.
bool flag_attribute(const ep::KernelNodeInfo& node, std::string_view name);

// Whether the attribute is present at all, whatever its kind.
bool has_attribute(const ep::KernelNodeInfo& node, std::string_view name);

}  // namespace ostrel::cpu
