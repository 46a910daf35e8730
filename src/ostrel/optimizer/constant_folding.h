// ConstantFolding: evaluates small integer arithmetic (Add, Sub, Mul), Shape
// and the data-movement operators Constant, Concat, Reshape and Transpose at
// load time when their inputs are constants. A folded node is removed and its
// output value becomes an initializer; folding cascades within one run.
//
// Every fold is computed here, never through a provider's kernels, and any
// input that does not meet a rule exactly leaves the node alone: the pass
// never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::optimizer {

class ConstantFolding final : public GraphPass {
 public:
  std::string_view name() const override { return "ConstantFolding"; }
  // The context is ignored: only values whose bytes are in memory fold.
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
};

// Folds, by the Constant rule of the pass above, every Constant node of the
// graph and of its control-flow bodies whose value is used, when a session
// is built without the optimiser's list: the fusion patterns read their
// scalars (a Gelu's sqrt(2), a layer normalisation's epsilon, an attention
// scale) from initializers, and older exports write every such scalar as a
// Constant node. Answers the number folded.
uint64_t fold_constant_nodes(ir::Graph& graph);

// Folds, by the Transpose rule of the pass above, every Transpose whose data
// is an initializer (inline, or read through the context from the weight
// store), once, when a session is built without the optimiser's list: such
// a transposed weight would otherwise be read through a strided view, or a
// body would transpose it, at every run. This holds in control-flow bodies
// too: a body's Transpose of a weight of the graph around it becomes a
// weight of that graph, which the body reads by name, one for every weight
// and permutation however many bodies read it (a merged decoder's two
// branches each transposing the tied output weight). An inline original
// goes when nothing else reads it. Answers the number folded.
uint64_t fold_initializer_transposes(ir::Graph& graph, const PassContextRef& context);

// "Add", "Sub" or "Mul" of two 64-bit integers; nothing on overflow or for
// any other op type.
std::optional<int64_t> checked_binary_op(std::string_view op_type, int64_t a, int64_t b);

// Reshape's requested dims against the input's: -1 (at most once) is
// inferred from the element count, 0 copies the input extent at that
// position; nothing when the request cannot be resolved.
std::optional<std::vector<uint64_t>> resolve_reshape_dims(std::span<const uint64_t> input_dims,
                                                          std::span<const int64_t> requested);

}  // namespace ostrel::optimizer
