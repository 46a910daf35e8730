// Checks and rewrites a graph goes through when an executor is built for a
// provider: If-branch agreement, node claims, the provider's own graph
// passes with a shape refresh, the KV-cache append fusion, the CUDA
// fallback probe, and the heterogeneous opt-in switch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/optimizer/graph_pass.h"
#include "ostrel/session/executor/executor.h"
#include "ostrel/session/session_error.h"

namespace ostrel::loader {
class ExternalWeights;
}

namespace ostrel::session {

// Nodes the session runs itself: EPContext of "com.microsoft", If, Loop,
// Scan and the sequence operators of the default domain.
bool session_executes_itself(const ir::Node& node);
bool is_sequence_op(const ir::Node& node);
bool is_control_flow_op(const ir::Node& node);

// Every If node of the default domain, here and in every subgraph, must
// agree with its branches on outputs.
SessionResult<void> check_if_nodes(const ir::Graph& graph);
SessionResult<void> check_if_branch_outputs(const ir::Graph& graph, const ir::Node& node);

// Offers every node with fully static input shapes to the provider's claim
// (skipped for a CUDA provider); the first refusal is UnsupportedOp.
SessionResult<void> check_node_claims(const ir::Graph& graph, const ep::ExecutionProvider& provider);

// Reads initializer bytes through the model's weight store for the passes.
std::shared_ptr<const optimizer::PassContext> weight_bytes_source(
    std::shared_ptr<const loader::ExternalWeights> weights);

// The provider's graph passes (and the CPU provider's transformer list),
// then a shape refresh that replaces the graph only when it succeeds.
SessionResult<void> apply_provider_transformers(ir::Graph& graph,
                                                std::shared_ptr<const loader::ExternalWeights> weights,
                                                const ep::ExecutionProvider& provider);

// With a "position_ids" input, replaces the KV-cache Concat nodes tied to a
// freezable mask by KvCacheCapacityAppend when the provider claims it.
SessionResult<bool> fuse_kv_cache_append(ir::Graph& graph, const ep::ExecutionProvider& provider);

// For a CUDA provider, the nodes (in subgraphs too) it does not take.
std::optional<CpuFallback> summarize_cuda_fallback(const ir::Graph& graph, const ep::ExecutionProvider& provider);
void probe_node_claims(const ir::Graph& graph, const std::string& label, const ep::ExecutionProvider& provider,
                       std::vector<UnclaimedNode>& unclaimed);
// Adds "{domain}::{op}" of every node except EPContext nodes, in subgraphs
// too, and returns the number of nodes counted.
uint64_t count_node_ops(const ir::Graph& graph, std::set<std::string>& labels);

// CORVANE_HETERO, read at every call: trimmed, lower-cased "1", "on", "true".
bool hetero_opt_in();

}  // namespace ostrel::session
