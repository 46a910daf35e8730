// Graph building blocks shared by the ir tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"

namespace ostrel::ir {

// A node of the default domain with the given edges, not yet in a graph.
inline Node make_node(std::string op, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs) {
  Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

}  // namespace ostrel::ir
