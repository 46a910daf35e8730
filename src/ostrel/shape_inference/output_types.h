// The element type an operator's definition fixes for an output, whatever
// its inputs' extents: Shape gives Int64, Equal gives Bool, Slice gives its
// data's type. Shape inference falls back to it where a handler could not
// settle the output's shape, and the run checks its plan against it, so a
// value whose extents are unknown is never typed by a placeholder.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "ostrel/ir/dtype.h"

namespace ostrel::ir {
struct Node;
}

namespace ostrel::shape_inference {

// `input_types[i]` is input i's element type when known (absent for an
// omitted input or an unknown type). Nothing for an operator or output the
// table does not cover, or whose rule needs a type that is not known.
std::optional<ir::DataType> rule_output_element_type(const ir::Node& node, std::size_t output,
                                                     std::span<const std::optional<ir::DataType>> input_types);

}  // namespace ostrel::shape_inference
