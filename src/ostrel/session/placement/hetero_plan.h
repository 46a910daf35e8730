// The executable form of a heterogeneous placement: one ordinary
// single-provider executor per partition, over a partition graph of its own,
// after a preflight that builds (and drops) every node's kernel on its
// provider to prove the plan can run before anything executes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/session/placement/partition.h"
#include "ostrel/session/session_error.h"

namespace ostrel::loader {
class ExternalWeights;
}

namespace ostrel::session {

class SessionExecutor;

struct PartitionExecutor {
  std::unique_ptr<SessionExecutor> executor;
  std::vector<ir::NodeId> nodes;
  std::vector<ir::ValueId> inputs;
  std::vector<ir::ValueId> outputs;
  ir::DeviceId device;
  ep::EpId ep;
  // Partition inputs fed at run time: (source value, partition input name).
  std::vector<std::pair<ir::ValueId, std::string>> input_bindings;
  // Ascending; the partition graph's outputs in this order.
  std::vector<ir::ValueId> output_values;
};

struct HeterogeneousPlan {
  std::vector<Partition> partitions;
  std::vector<Transfer> transfers;
  Assignment assignment;
  std::shared_ptr<const ir::Graph> legalized_graph;
  std::vector<PartitionExecutor> executors;
  std::string summary;
  std::shared_ptr<const ir::Graph> graph;
  std::shared_ptr<const loader::ExternalWeights> weights;
  std::map<ep::EpId, std::shared_ptr<ep::ExecutionProvider>> providers;
  // Written by each run: buffer releases per (value, provider), and copies.
  std::map<std::pair<ir::ValueId, ep::EpId>, uint64_t> released;
  uint64_t transfers_performed = 0;

  HeterogeneousPlan();
  HeterogeneousPlan(HeterogeneousPlan&&) noexcept;
  HeterogeneousPlan& operator=(HeterogeneousPlan&&) noexcept;
  ~HeterogeneousPlan();
};

SessionResult<HeterogeneousPlan> plan_heterogeneous(PartitionPlan plan, const ir::Graph& graph,
                                                    std::shared_ptr<const loader::ExternalWeights> weights,
                                                    const std::vector<ProviderEntry>& providers);

// The partition graph's value for a source value, named "hetero_v{id}",
// created on first use.
ir::ValueId import_partition_value(const ir::Graph& source, ir::Graph& target,
                                   std::unordered_map<ir::ValueId, ir::ValueId>& imported, ir::ValueId id);

// A copy of a value of `source` in `target`: type, dims, unknown marks and
// initializer data.
ir::ValueId copy_value_to_graph(ir::Graph& target, const ir::Graph& source, ir::ValueId id,
                                std::optional<std::string> name);

}  // namespace ostrel::session
