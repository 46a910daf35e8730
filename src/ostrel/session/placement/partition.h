// Cutting a graph into provider partitions for heterogeneous execution:
// every node goes to the first provider (in priority order) that claims it,
// each provider's nodes are grouped into connected partitions, the
// partitions are ordered so that each reads only what earlier ones (or the
// graph) supply, and the values that cross providers are listed as
// transfers. Only static, tensor-only, acyclic graphs without control flow
// are accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session {

// The refusal of a graph whose provider slices cannot run together.
inline SessionError unsupported_slice(std::string text) {
  return SessionError::HeterogeneousExecutionUnsupported{std::move(text)};
}

// One provider offered to placement; list order is priority order.
struct ProviderEntry {
  std::shared_ptr<ep::ExecutionProvider> provider;
  ep::EpId ep;
};

struct Partition {
  // Ascending.
  std::vector<ir::NodeId> nodes;
  // Read by the group and produced outside it, in order of first use.
  std::vector<ir::ValueId> inputs;
  // Produced by the group and read outside it (or graph outputs).
  std::vector<ir::ValueId> outputs;
  ir::DeviceId device;
  ep::EpId ep;
  bool operator==(const Partition&) const = default;
};

// A value copied from the producing provider to a consuming one.
struct Transfer {
  ir::DeviceId src_device;
  ir::DeviceId dst_device;
  ir::ValueId value;
  ep::EpId from;
  ep::EpId to;
  bool operator==(const Transfer&) const = default;
};

using Assignment = std::unordered_map<ir::NodeId, ep::EpId>;

struct PartitionPlan {
  // In execution order.
  std::vector<Partition> partitions;
  // Sorted by (value, to); one per (value, to).
  std::vector<Transfer> transfers;
  Assignment assignment;
  // Present when model-local functions were inlined; the ids above then
  // refer to this graph.
  std::shared_ptr<const ir::Graph> legalized_graph;
};

struct PartitionOutcome {
  struct Single {
    ep::EpId ep;
  };
  std::variant<Single, std::unique_ptr<PartitionPlan>> v;
  bool is_single() const { return std::holds_alternative<Single>(v); }
};

// Per input slot of a node: what a claim needs to know of it.
struct ClaimArguments {
  std::vector<ir::Shape> shapes;
  std::vector<ir::DataType> dtypes;
  std::vector<ir::TensorLayout> layouts;
};

// The node's effective opset, or the largest 64-bit value when it has none.
uint64_t effective_opset(const ir::Graph& graph, ir::NodeId id);
// "node {} ({}::{}@{})".
std::string render_node(const ir::Graph& graph, ir::NodeId id);

ClaimArguments claim_arguments(const ir::Graph& graph, const ir::Node& node);
SessionResult<Assignment> assign_nodes(const ir::Graph& graph, const std::vector<ProviderEntry>& providers);
uint64_t count_function_uses(const ir::Graph& graph);
// Shape inference over the whole graph, written back into it.
SessionResult<void> reinfer_shapes(ir::Graph& graph);
uint64_t min_topological_position(const std::vector<ir::NodeId>& nodes,
                                  const std::unordered_map<ir::NodeId, uint64_t>& positions);
std::vector<Transfer> plan_transfers(const std::vector<Partition>& partitions,
                                     const std::unordered_map<ir::ValueId, size_t>& producer_of);

SessionResult<PartitionPlan> build_partition_graph(const ir::Graph& graph, const std::vector<ProviderEntry>& providers);
SessionResult<PartitionOutcome> partition_or_single(const ir::Graph& graph, const std::vector<ProviderEntry>& providers);
SessionResult<void> check_single_provider_placement(const ir::Graph& graph, const std::vector<ProviderEntry>& providers,
                                                    bool enabled);
std::string summarize_placement(const PartitionPlan& plan, const ir::Graph& graph,
                                const std::vector<ProviderEntry>& providers);

}  // namespace ostrel::session
