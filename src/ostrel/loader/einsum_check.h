// The Einsum rule of the model checks: every Einsum node of the default
// domain, in the graph and its subgraphs, must plan from its equation and
// what the graph knows of its inputs and output.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "ostrel/ir/graph.h"
#include "ostrel/onnx/load_error.h"

namespace ostrel::loader {

tl::expected<void, onnx::LoadError> check_einsum_nodes(const ir::Graph& graph,
                                                       const std::map<std::string, uint64_t, std::less<>>& opsets);

}  // namespace ostrel::loader
