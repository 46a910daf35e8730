// What node claim receives besides the node and the opset: one shape and one
// element type per positional input, omitted inputs included (an empty shape
// and Undefined). The two lists may differ in length; checks compare them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"

namespace ostrel::cpu {

struct ClaimMetadata {
  std::span<const std::vector<ir::Dim>> shapes;
  std::span<const ir::DataType> dtypes;
};

// A claim-time check answers nothing (no objection) or the refusal text.
using ClaimVerdict = std::optional<std::string>;

inline bool is_float_set(ir::DataType t) {
  return t == ir::DataType::Float32 || t == ir::DataType::Float16 || t == ir::DataType::BFloat16;
}

}  // namespace ostrel::cpu
