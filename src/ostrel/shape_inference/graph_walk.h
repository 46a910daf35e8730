// Whole-graph shape inference: one walk over a graph's nodes in topological
// order, entering the subgraphs of control-flow nodes, that writes element
// types, shapes and the minted symbols' relations back into the graph.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ir/ids.h"
#include "ostrel/shape_inference/opset_imports.h"
#include "ostrel/shape_inference/shape_inference_error.h"
#include "ostrel/shape_inference/value_type.h"

namespace ostrel::ir {
class Graph;
}

namespace ostrel::shape_inference {

class ShapeInferenceRegistry;

struct ShapeInferenceSummary {
  // Values whose element type and shape were written back.
  std::vector<ir::ValueId> updated_values;
  // Live values left without a tensor type, ascending.
  std::vector<ir::ValueId> untyped_values;
  // Sequence, optional and map values (and control-flow outputs with a full type).
  std::unordered_map<ir::ValueId, ValueType> value_types;
  uint64_t live_values = 0;
  uint64_t minted_symbols = 0;
};

// Walks the graph and its subgraphs. The graph is written only once every
// node, subgraph and output merge has succeeded (a subgraph whose own walk
// completed keeps what it wrote). Operators without a handler leave their
// outputs untyped; that is not an error.
tl::expected<ShapeInferenceSummary, ShapeInferenceError> infer_graph_shapes(const ShapeInferenceRegistry& registry,
                                                                            ir::Graph& graph,
                                                                            const OpsetImports& opset_imports,
                                                                            bool strict);

// The loader's and the session's entry: the process-wide built-in registry,
// the graph's own opset imports, lenient merging.
tl::expected<ShapeInferenceSummary, ShapeInferenceError> infer_model_shapes(ir::Graph& graph);

}  // namespace ostrel::shape_inference
