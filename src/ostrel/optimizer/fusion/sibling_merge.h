// CpuSiblingProjectionMerge, a graph pass of the CPU provider: projections
// (MatMul, or com.microsoft FusedMatMulBias) that read one input with
// constant weights become one wider projection over the weights side by
// side, followed by a Split that hands each old consumer the tensor it read
// before. On only when OSTREL_SIBLING_MERGE is exactly "1".
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/ir/graph.h"
#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::optimizer {

class CpuSiblingProjectionMerge final : public optimizer::GraphPass {
 public:
  std::string_view name() const override { return "CpuSiblingProjectionMerge"; }
  // Merges one group per sweep until a sweep merges nothing, then validates
  // the graph when anything changed.
  optimizer::PassResult run(ir::Graph& graph, const optimizer::PassContextRef& context) override;
};

}  // namespace ostrel::optimizer
