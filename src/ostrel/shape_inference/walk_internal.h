// Internal to the whole-graph walk: its working maps, the by-name scope that
// subgraphs see, and the control-flow routines that derive If, Loop, Scan and
// SequenceMap outputs from their subgraph walks.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/context.h"
#include "ostrel/shape_inference/graph_walk.h"

namespace ostrel::shape_inference::internal {

using TypeMap = std::unordered_map<ir::ValueId, InferredTensorType>;
using KnownMap = std::unordered_map<ir::ValueId, ShapeData>;
using ValueTypeMap = std::unordered_map<ir::ValueId, ValueType>;
using ElementTypeMap = std::unordered_map<ir::ValueId, ir::DataType>;
// By value name, in ascending byte order so translation mints reproducibly.
using Scope = std::map<std::string, InferredValue>;
// (subgraph symbol, enclosing symbol)
using SymbolPairs = std::vector<std::pair<SymbolId, SymbolId>>;

struct WalkMaps {
  TypeMap types;
  KnownMap known;
  ValueTypeMap value_types;
  // Tensors whose element type is known and whose extents are not.
  ElementTypeMap element_types;
};

// What the enclosing walk keeps of one subgraph walk.
struct SubgraphResult {
  ValueTypeMap value_types;
  std::unordered_set<ir::ValueId> recorded;  // values written back
  std::unordered_map<SymbolId, SymbolId> to_parent;
};

using SubgraphResults = std::map<std::string, SubgraphResult>;

// Declares the formal inputs of a Loop, Scan or SequenceMap body from the
// node's inputs (enclosing extents through the enclosing state).
void bind_subgraph_inputs(const ir::Node& node, std::string_view attr, ir::Graph& body, const WalkMaps& maps,
                          uint64_t opset_version, ShapeInferenceState& state);
// The value types handed to the body's formal inputs.
ValueTypeMap subgraph_input_value_types(const ir::Node& node, std::string_view attr, const ir::Graph& body,
                                        const ValueTypeMap& value_types, uint64_t opset_version);

// Derives the outputs of If, Loop, Scan and SequenceMap; false for any other
// node (its handler runs instead).
tl::expected<bool, ShapeInferenceError> infer_control_flow_node(ir::Graph& graph, const ir::Node& node,
                                                                uint64_t opset_version,
                                                                const SubgraphResults& results, WalkMaps& maps,
                                                                ShapeInferenceState& state);

}  // namespace ostrel::shape_inference::internal
