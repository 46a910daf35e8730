// The question a caller may ask before a model-local function call is
// expanded: given a probe node (the call's op type, name, domain and simple
// attributes, no inputs or outputs), the opset of its domain and one element
// type number per call input (0 when unknown), a yes keeps the call as an
// ordinary node. An empty function means "expand every call".
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "ostrel/ir/graph.h"

namespace ostrel::loader {

using FunctionPredicate = std::function<bool(const ir::Node& probe, uint64_t opset, std::span<const uint8_t> input_types)>;

}  // namespace ostrel::loader
