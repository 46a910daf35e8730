// Model-local function calls that no provider runs as one node are replaced
// by a copy of the function body (repeatedly, since a body may call further
// functions), so that heterogeneous placement only sees nodes some provider
// takes. Works on the caller's copy of the graph.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/session/placement/partition.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session {

// Whether anything was inlined here or in a subgraph.
SessionResult<bool> legalize_functions(ir::Graph& graph, const std::vector<ProviderEntry>& providers, uint64_t bound);

// Replaces one call node by the function body; the graph is unchanged on error.
SessionResult<void> inline_function_node(ir::Graph& graph, ir::NodeId call);

}  // namespace ostrel::session
