// The runtime of a loaded pipeline package: the prepared workflow (the
// lowered step tree, its state plan and the whole-workflow analyses every
// turn consults), the component sessions and tokenizers on ONNX Runtime,
// and the counters and statistics that outlive a turn. Built once per
// engine by `load_workflow_pipeline` (a pipeline package) or
// `prepare_workflow_runtime` (a workflow whose sessions already exist).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/decode/pipeline.h"
#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/load/backend.h"
#include "corvane/engine/load/setup.h"
#include "corvane/engine/pipeline/adapter_cache.h"
#include "corvane/engine/pipeline/embedding_cache.h"
#include "corvane/engine/pipeline/entry_checks.h"
#include "corvane/engine/islands/islands.h"
#include "corvane/engine/pipeline/pipeline_package.h"
#include "corvane/engine/pipeline/publication.h"
#include "corvane/engine/pipeline/values.h"
#include "corvane/metadata/workflow/workflow_lowering.h"
#include "corvane/metadata/derived/workflow_reauthor.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"
#include "corvane/ort/session_config.h"

namespace corvane::engine::pipeline {

using metadata::LoweredStep;

struct PreparedWorkflow {
  metadata::Value spec;  // the `WorkflowSpecWire`
  metadata::StatePlan plan;
  metadata::LoweredWorkflow lowered;  // its root is the executed step tree
  std::set<std::string> per_row_outputs;
  std::set<std::string> shared_host_outputs;  // value names
  std::set<std::string> stable_components;
  ExecutionAdmission admission;
  load::EngineDecodeBackend backend = load::EngineDecodeBackend::Auto;
  std::string package_identity;
  std::optional<metadata::Value> speculative;
  // The component inputs that embed token ids, and the values that reach
  // them (see entry_checks.h).
  PortVocabularies port_vocabularies;
  TokenFeeds token_feeds;
};

// The statistics a turn gathers (kept per turn, then recorded).
struct WorkflowTurnStats {
  std::optional<uint64_t> time_to_first_emit;  // nanoseconds from the turn start
  std::chrono::steady_clock::time_point started;
  std::vector<uint64_t> emit_times;
  uint64_t loop_iterations = 0;
  uint64_t invocations = 0;
  uint64_t emits = 0;
  uint64_t emitted_elements = 0;
  std::map<std::string, uint64_t> calls_by_label;
  std::map<std::string, uint64_t> nanos_by_label;
  std::map<std::string, std::vector<std::string>> aliases;
  std::map<std::string, uint64_t> emits_by_output;
  bool eos_by_engine = false;
  bool loop_ended_without_active_row = false;
  uint64_t turn_number = 0;
};

struct LastTurnStats {
  std::optional<uint64_t> time_to_first_emit;
  unsigned __int128 total_nanos = 0;
  unsigned __int128 last_turn_nanos = 0;
  std::vector<uint64_t> emit_times;
  uint64_t turns = 0;
  uint64_t loop_iterations = 0;
  uint64_t invocations = 0;
  std::map<std::string, uint64_t> calls_by_label;
  std::map<std::string, uint64_t> nanos_by_label;
  uint64_t emits = 0;
  uint64_t emitted_elements = 0;
  bool loop_ended_without_active_row = false;
};

// One committed DFlash block: the shapes of its conditioning sources, the
// proposed candidates, the committed path (anchor, kept candidates, final
// token) and how many candidates it kept.
struct DFlashBlockRecord {
  std::vector<std::pair<std::string, std::vector<int64_t>>> conditioning_shapes;
  std::vector<int64_t> candidates;
  std::vector<int64_t> committed_path;
  uint64_t committed_candidates = 0;
};

struct PipelineRuntime {
  std::shared_ptr<const PreparedWorkflow> workflow;
  // Component sessions and tokenizers; shared by the variants of one package.
  std::shared_ptr<decode::OrtPipeline> pipeline;
  metadata::Value metadata;
  std::filesystem::path package_root;
  std::map<std::string, uint64_t> hosted_invocation_counts;
  LastTurnStats last_turn_stats;
  uint64_t device_to_host_copies = 0;
  uint64_t turn_serial = 0;
  uint64_t transaction_counter = 0;
  // What committed turns made durable, for every session of the runtime.
  decode::CommittedStores committed;
  // Sessions with a turn in flight (see `SessionTurnLease`).
  std::set<std::string> sessions_in_flight;
  // The journal records of the last committed turn.
  std::vector<JournalRecord> last_published;
  // Request adapters: loaded once per engine; the context lives for one turn.
  AdapterCache adapter_cache;
  std::optional<RequestAdapterContext> adapter_context;
  // Positions are the ids the step tree's island nodes name.
  IslandList islands;
  // Token embedding tables gathered for speculative proposers.
  EmbeddingTableCache embedding_tables;
  // DFlash shared output projections by (component, initializer), read once.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<OrtTensor>> projection_cache;
  // The blocks of the last committed DFlash turn.
  std::vector<DFlashBlockRecord> dflash_block_records;
  // Per session, the version of its committed baseline: how many turns
  // committed its session state. A turn prepared against an older version
  // is stale.
  std::map<std::string, uint64_t> committed_baseline_versions;
  // The package's generation loop re-authored for other iteration policies,
  // built on first use; the variants share this runtime's component sessions.
  std::map<metadata::IterationPolicy, std::shared_ptr<PipelineRuntime>> variant_cache;
};

void record_turn_stats(PipelineRuntime& runtime, WorkflowTurnStats stats);

// ---- session state that outlives turns ----

// Forgets everything the runtime holds for one session: its committed
// states, effect cursors, output streams and committed baseline version.
void close_session_state(PipelineRuntime& runtime, const std::string& session);
// The conversation the session has accumulated in the package's conversation
// state; nothing when the package has none, empty when the session holds
// none or it cannot be read as integers.
std::optional<std::vector<int64_t>> session_conversation_tokens(const PipelineRuntime& runtime,
                                                                const std::string& session);
uint64_t session_conversation_length(const PipelineRuntime& runtime, const std::string& session);
// Counts one invocation that a host (or a speculative driver) executed.
void record_component_invocation(PipelineRuntime& runtime, const std::string& id);
// The package's generation loop re-authored for `variant`, validated and
// prepared once, then shared by every request of that variant. A failed
// build is not cached.
using GenerationLoopVariant = metadata::IterationPolicy;
std::string_view generation_loop_variant_name(GenerationLoopVariant variant);
Boxed<std::shared_ptr<PipelineRuntime>> generation_variant_runtime(PipelineRuntime& runtime,
                                                                   GenerationLoopVariant variant);

// ---- analyses of the prepared step tree ----
std::set<std::string> collect_per_row_outputs(const LoweredStep& root);
std::set<std::string> collect_shared_host_outputs(const LoweredStep& root, const metadata::Value& spec);
// The values that invocations outside every loop body produce (a loop's
// setup counts as outside).
std::set<std::string> collect_loop_invariant_values(const LoweredStep& root);
std::set<std::string> collect_stable_components(const LoweredStep& root, const std::set<std::string>& island_members);
TokenFeeds collect_token_feeds(const LoweredStep& root, const PortVocabularies& vocabularies);

// ---- speculative boundaries ----

// The input and output bindings of the first invocation of `component`
// (depth first, document order); nothing when the workflow never invokes it.
struct ComponentInvocation {
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
};
std::optional<ComponentInvocation> find_component_invocation(const metadata::Value& steps, const std::string& component);

// The state cells `borrower` reads read-only in its service groups, each
// with the value through which `owner` publishes it.
Boxed<std::vector<std::pair<std::string, std::string>>> check_borrowed_state_owners(const metadata::Value& spec,
                                                                                   const std::string& borrower,
                                                                                   const std::string& owner);
// The values on the seam between proposer and target that a speculative
// contract names; `contract` is a read `SpeculativeContract` or nullptr.
Boxed<std::set<std::string>> collect_speculative_boundary_values(const metadata::Value* contract,
                                                                 const metadata::Value& spec);

// ---- pipeline weight access ----
struct DenseBoundaries {
  std::vector<governor::LayerWeightBytes> layers;
  std::string reason;
  std::optional<governor::WeightAccessPattern> pattern;  // nothing: unsupported
};
DenseBoundaries check_dense_boundaries(const std::map<std::string, std::filesystem::path>& component_models,
                                       bool declares_iterative);

// ---- building a runtime ----
// The step tree and state plan of `spec`, with the analyses every turn
// reads; `admission` is what the package's execution mode was admitted as.
Boxed<std::unique_ptr<PreparedWorkflow>> prepare_workflow(std::string identity, metadata::Value spec,
                                                          load::EngineDecodeBackend backend,
                                                          std::optional<metadata::Value> speculative,
                                                          ExecutionAdmission admission);
std::unique_ptr<PipelineRuntime> assemble_runtime(std::unique_ptr<PreparedWorkflow> prepared,
                                                  std::shared_ptr<decode::OrtPipeline> pipeline);

// A prepared workflow over component sessions that already exist.
Boxed<std::unique_ptr<PipelineRuntime>> prepare_workflow_runtime(std::string package_identity, metadata::Value spec,
                                                                 load::EngineDecodeBackend backend,
                                                                 std::shared_ptr<decode::OrtPipeline> pipeline,
                                                                 std::optional<metadata::Value> speculative);

}  // namespace corvane::engine::pipeline
