// DeadNodeElimination: removes every node that does not contribute, through
// a chain of node inputs, to a graph output. Graph outputs are the only
// roots; graph inputs and initializers never keep a node alive and are never
// removed by this pass.
#pragma once

#include <string_view>

#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::optimizer {

class DeadNodeElimination final : public GraphPass {
 public:
  std::string_view name() const override { return "DeadNodeElimination"; }
  // The context is ignored. Never fails.
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
};

}  // namespace ostrel::optimizer
