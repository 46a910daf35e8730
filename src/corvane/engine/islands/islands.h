// Execution islands: runs of consecutive ONNX invocations of a workflow
// that share one device are linked into a single ONNX model and run as one
// ONNX Runtime session. Here are the records (`IslandMember`, the linked
// model, `ExecutionIsland` with its stable bindings and statistics), the use
// counts of workflow values, placement, fusion and linking, the linked-model
// cache, building and planning at load, and execution in a turn.
//
//   auto islands = plan_workflow_islands(root, spec, pipeline, {}, host_reads);
//   ...
//   execute_island(*islands[id], values, overrides);  // one step of a turn
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/decode/pipeline.h"
#include "corvane/metadata/document/value.h"
#include "corvane/metadata/workflow/workflow_lowering.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/session.h"

namespace ostrel::onnx {
struct GraphProto;
}

namespace corvane::engine::governor {
class EngineMemorySetup;
}

namespace corvane::engine::pipeline {

using decode::Boxed;
using decode::BoxedError;
using decode::BoxedStatus;
using IslandBindings = std::map<std::string, std::string>;  // port -> workflow value

// One invoke node of a fused run.
struct IslandMember {
  std::string component;
  IslandBindings inputs;
  IslandBindings outputs;
};

// Workflow value name -> number of places that read it.
using UseCounts = std::unordered_map<std::string, uint64_t>;

void count_value_uses(const metadata::LoweredStep& node, UseCounts& counts);
void add_external_uses(const std::set<std::string>& host_reads, UseCounts& counts);
Boxed<IslandMember> island_member_from_step(const metadata::LoweredStep& node);
metadata::LoweredStep island_member_to_invoke(const IslandMember& member);
void count_member_input_uses(const IslandMember& member, UseCounts& counts);
// Every character but an ASCII letter or digit becomes one "_".
void sanitize_identifier(std::string_view name, std::string& out);

// "cpu", "cuda:{id}", or nothing when the node may not join an island.
std::optional<std::string> island_placement(const metadata::LoweredStep& node, const metadata::Value& spec,
                                            const decode::OrtPipeline& pipeline);

// The run of nodes from `begin` that share its placement: the placement and
// the end of the run; nothing when node `begin` has no placement.
struct PlacementRun {
  std::string placement;
  size_t end = 0;
};
std::optional<PlacementRun> placement_run(const std::vector<metadata::LoweredStep>& nodes, size_t begin,
                                          const metadata::Value& spec, const decode::OrtPipeline& pipeline);
Boxed<std::vector<IslandMember>> run_members(const std::vector<metadata::LoweredStep>& nodes, size_t begin, size_t end);

struct LinkedExternalInitializer {
  std::string file_name;          // the location written into the linked model
  std::filesystem::path source;   // canonical path of the member's weight file
  uint64_t length = 0;            // its size when fused
};

struct LinkedIslandModel {
  std::vector<uint8_t> model;
  std::vector<std::string> capture_blockers;
  std::vector<LinkedExternalInitializer> external_initializers;  // by file name
  std::map<std::string, std::string> inputs;                     // island input -> workflow value
  std::map<std::string, std::string> outputs;                    // island output -> workflow value
  uint64_t linked_node_count = 0;
  uint64_t initializer_bytes = 0;
};

Boxed<LinkedIslandModel> fuse_execution_island(uint64_t island_id, const std::vector<IslandMember>& members,
                                               const decode::OrtPipeline& pipeline,
                                               const std::set<std::string>& externally_used);
Boxed<LinkedIslandModel> link_island_members(uint64_t island_id, const std::string& placement,
                                             const std::vector<IslandMember>& members,
                                             const decode::OrtPipeline& pipeline, const UseCounts& counts);
// Linked models by the run they were linked for (island id, placement and
// members), so that planning builds the islands accounting already linked
// without reading and decoding their member models again.
using LinkedRuns = std::map<std::string, LinkedIslandModel>;
std::string linked_run_key(uint64_t island_id, const std::string& placement, const std::vector<IslandMember>& members);

// The initializer bytes that fusing every run planning would fuse keeps in
// memory a second time; the linked models go to `keep` when given.
Boxed<uint64_t> account_island_initializers(const metadata::LoweredStep& root, const metadata::Value& spec,
                                            const decode::OrtPipeline& pipeline,
                                            const std::set<std::string>& host_reads, LinkedRuns* keep = nullptr);

// ArgMax and ArgMin over the last axis of a wide, statically known rank-2
// value become a reduction within tiles followed by one across the tiles.
// With `apply` the graph is rewritten and the first count grows; without,
// only eligible nodes are counted, in the second.
std::pair<uint64_t, uint64_t> build_tiled_arg_reduce(ostrel::onnx::GraphProto& graph, bool apply);

// The entry directory's "model.onnx" of a linked model with external
// weights: reused when it verifies, otherwise built in a staging directory
// and published by rename.
Boxed<std::filesystem::path> resolve_linked_model_entry(const LinkedIslandModel& linked);
BoxedStatus check_linked_model_cache_entry(const LinkedIslandModel& linked, const std::filesystem::path& entry);
// Process-wide counts of the cache's decisions, for reports and tests.
struct LinkedModelCacheCounts {
  uint64_t reused = 0;
  uint64_t published = 0;
  uint64_t rebuilt = 0;
};
LinkedModelCacheCounts linked_model_cache_counts();

// ---- the island record ----

// Element type name and shape of each island input, in input order.
using InputSignature = std::vector<std::pair<std::string, ort::Shape>>;

struct BoundValue {
  std::string name;
  ort::OrtTensor tensor;
};

// The IO binding is declared last so that it is released before the
// buffers bound to it.
struct StableBinding {
  std::vector<BoundValue> inputs;
  std::vector<BoundValue> outputs;
  std::vector<uintptr_t> last_sources;
  std::set<std::string> in_place_inputs;
  uint64_t generation = 0;
  int32_t capture_id = 0;
  bool captured = false;
  uint64_t last_use = 0;  // the island's call count at the binding's latest use
  ort::IoBinding io_binding;
};

// An island keeps at most this many stable bindings: a loop whose carried
// values grow meets a new input signature every step, and each binding
// holds buffers for every input and output, so the least recently used one
// makes room.
inline constexpr size_t kMaxStableBindings = 16;

struct IslandStats {
  uint64_t executions = 0, session_runs = 0, eager_runs = 0, binding_hits = 0, captures = 0, replays = 0,
           sync_points = 0;
  uint64_t host_to_host_copies = 0, host_to_device_copies = 0, device_to_host_copies = 0, device_to_device_copies = 0;
  uint64_t host_to_host_bytes = 0, host_to_device_bytes = 0, device_to_host_bytes = 0, device_to_device_bytes = 0;
  uint64_t binding_bytes = 0;
};

struct ExecutionIsland {
  ExecutionIsland() = default;
  ExecutionIsland(const ExecutionIsland&) = delete;
  ExecutionIsland& operator=(const ExecutionIsland&) = delete;
  // Bindings hold references to the session; they go first.
  ~ExecutionIsland() { bindings.clear(); }

  std::optional<std::string> fallback_reason;
  unsigned __int128 total_run_time = 0;
  std::set<std::string> alias_values;
  std::unordered_map<std::string, std::string> shared_outputs;  // stable input -> shared output
  std::set<std::string> stable_inputs;
  uint64_t id = 0;
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> boundary_outputs;
  std::map<InputSignature, StableBinding> bindings;
  uint64_t linked_node_count = 0;
  uint64_t external_initializer_bytes = 0;
  uint64_t initializer_bytes = 0;
  IslandStats stats;
  uint64_t generation = 0;
  std::shared_ptr<const ort::OrtSession> session;
  std::vector<std::string> member_components;
  std::string placement;
  metadata::LoweredStep fallback;  // the members as plain invoke steps
  std::optional<ort::OrtAllocator> device_allocator;
  int32_t next_capture_id = 0;
  bool capture_disabled = false;
  bool capture_eligible = false;
  bool executing = false;  // a nested call on the same island is a broken invariant
};

using IslandList = std::vector<std::unique_ptr<ExecutionIsland>>;

// `linked`, when given, is the run's linked model, already linked.
Boxed<std::unique_ptr<ExecutionIsland>> build_execution_island(uint64_t island_id, const std::string& placement,
                                                               const std::vector<IslandMember>& members,
                                                               const metadata::Value& spec,
                                                               decode::OrtPipeline& pipeline, const UseCounts& counts,
                                                               const std::set<std::string>& alias_values,
                                                               std::optional<LinkedIslandModel> linked = std::nullopt);

// Rewrites `root` in place: every run of two or more consecutive invoke
// nodes of one placement becomes one island node. A run whose island cannot
// be built stays unfused, with a warning.
Boxed<IslandList> plan_workflow_islands(metadata::LoweredStep& root, const metadata::Value& spec,
                                        decode::OrtPipeline& pipeline, const std::set<std::string>& alias_values,
                                        const std::set<std::string>& host_reads, LinkedRuns* prelinked = nullptr);
Boxed<uint64_t> island_initializer_bytes(const IslandList& islands);
// At load: reserves in the engine's model memory plan the initializer bytes
// fused islands would keep a second time beside the components' `base`
// weights (declining every fusion when the plan refuses them), plans the
// islands, and gives back the part the planned islands do not hold.
Boxed<IslandList> setup_workflow_islands(metadata::LoweredStep& root, const metadata::Value& spec,
                                         decode::OrtPipeline& pipeline, const std::set<std::string>& loop_invariant,
                                         const std::set<std::string>& host_reads,
                                         const governor::EngineMemorySetup& memory, uint64_t base);

// ---- execution ----

using IslandValues = std::map<std::string, ort::OrtTensor>;

bool island_has_overridden_component(const ExecutionIsland& island, const std::set<std::string>& overridden);
BoxedStatus execute_island(ExecutionIsland& island, IslandValues& values, const std::set<std::string>& overridden);
// `text` with every linked node name of the island ("island0_c1_n0_gather")
// replaced by the member component and node the package declared.
std::string declared_island_node_names(const ExecutionIsland& island, std::string_view text);

// The next device-graph id of an island's counter.
Boxed<int32_t> take_capture_id(int32_t& counter);

// What the workflow receives for one bound output, and whether an
// asynchronous copy into it is still in flight.
struct RetainedOutput {
  ort::OrtTensor tensor;
  bool needs_sync = false;
};
Boxed<RetainedOutput> retain_island_output(ExecutionIsland& island, const std::string& value_name,
                                           const ort::OrtTensor& bound);
BoxedStatus classify_island_transfer(ExecutionIsland& island, const ort::OrtTensor& source,
                                     const ort::OrtTensor& destination);
BoxedStatus publish_island_outputs(ExecutionIsland& island, IslandValues& values, std::vector<ort::OrtTensor> outputs);

}  // namespace corvane::engine::pipeline
