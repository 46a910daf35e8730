// Small graphs for the liveness and planning tests.
#pragma once

#include <initializer_list>
#include <span>
#include <string>

#include "ostrel/ir/graph.h"

namespace ostrel::memory::testing {

// Builds test graphs by hand: values are added first, each with an empty dimension list, and the
// ids returned are then passed to node, which wires them up as inputs and outputs.
inline ir::ValueId value(ir::Graph& g, ir::DataType dtype = ir::DataType::Float32) {
  return g.add_value(dtype, std::span<const ir::Dim>{});
}

inline ir::NodeId node(ir::Graph& g, std::initializer_list<ir::ValueId> inputs,
                       std::initializer_list<ir::ValueId> outputs, std::string op = "Op") {
  ir::Node n;
  n.op_type = std::move(op);
  // Listing order and repeats are kept, so an id given twice takes two input positions.
  for (ir::ValueId v : inputs) n.inputs.emplace_back(v);
  n.outputs.assign(outputs.begin(), outputs.end());
  return g.add_node(std::move(n));
}

}  // namespace ostrel::memory::testing
