// What a pipeline runtime keeps across turns for its sessions, and the
// re-authored variants of its generation loop that it builds once and keeps.
#include <algorithm>

#include <fmt/format.h>

#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;

namespace {

// The package's conversation state: the first session-scoped cell, by name,
// whose final value is the conversation continuation.
const std::string* conversation_state(const PipelineRuntime& runtime) {
  // The returned pointer is to the key inside the plan's own table, so it stays good only while
  // runtime.workflow keeps that plan.
  for (const auto& [name, cell] : runtime.workflow->plan.index.state_cells)
    if (cell.session && std::holds_alternative<metadata::ContinuationOutput>(cell.final_writer)) return &name;
  return nullptr;
}

}  // namespace

// Drops what the runtime has committed for one session. States and effects are keyed by a pair and
// outputs by a tuple, each with the session first, so the erase scans whole tables and leaves
// other sessions alone. An unknown session erases nothing.
void close_session_state(PipelineRuntime& runtime, const std::string& session) {
  decode::CommittedStores& stores = runtime.committed;
  std::erase_if(stores.states, [&](const auto& e) { return e.first.first == session; });
  std::erase_if(stores.effects, [&](const auto& e) { return e.first.first == session; });
  std::erase_if(stores.outputs, [&](const auto& e) { return std::get<0>(e.first) == session; });
  runtime.committed_baseline_versions.erase(session);
}

// Tells two cases apart: nothing when the package declares no conversation cell, and an empty list
// when it has one but the session has committed no value there or the value does not read as
// int64.
std::optional<std::vector<int64_t>> session_conversation_tokens(const PipelineRuntime& runtime,
                                                                const std::string& session) {
  const std::string* state = conversation_state(runtime);
  if (!state) return std::nullopt;
  auto held = runtime.committed.states.find({session, *state});
  if (held == runtime.committed.states.end()) return std::vector<int64_t>{};
  auto ids = held->second.to_vec_i64();
  if (!ids) return std::vector<int64_t>{};
  return std::move(*ids);
}

// Folds both cases of session_conversation_tokens into 0, so a caller that must know whether the
// package keeps a conversation has to ask that function instead.
uint64_t session_conversation_length(const PipelineRuntime& runtime, const std::string& session) {
  auto tokens = session_conversation_tokens(runtime, session);
  return tokens ? tokens->size() : 0;
}

// The first call for an id creates its counter at zero. At UINT64_MAX the count stays put, since
// wrapping would make a busy component look unused.
void record_component_invocation(PipelineRuntime& runtime, const std::string& id) {
  uint64_t& count = runtime.hosted_invocation_counts[id];
  if (count != UINT64_MAX) ++count;
}

std::string_view generation_loop_variant_name(GenerationLoopVariant variant) {
  switch (variant) {
    case GenerationLoopVariant::SingleToken: return "SingleToken";
    case GenerationLoopVariant::ContinuousBatch: return "ContinuousBatch";
    case GenerationLoopVariant::SpeculativeBlock: return "SpeculativeBlock";
  }
  return "SingleToken";
}

// Builds a variant on first request and serves it from variant_cache afterwards. The entry is
// added only after every step has succeeded, so a failed build leaves no trace and the next call
// tries again.
Boxed<std::shared_ptr<PipelineRuntime>> generation_variant_runtime(PipelineRuntime& runtime,
                                                                   GenerationLoopVariant variant) {
  if (auto cached = runtime.variant_cache.find(variant); cached != runtime.variant_cache.end()) return cached->second;
  const PreparedWorkflow& declared = *runtime.workflow;
  auto reauthored = metadata::derive_generation_components(declared.spec, variant);
  if (!reauthored)
    return decode::boxed(fmt::format("this package's declared generation loop cannot be re-authored as {}: {}",
                                     generation_loop_variant_name(variant), reauthored.error().message()));
  if (variant == GenerationLoopVariant::ContinuousBatch) {
    Value& components = reauthored->items[sc::kWorkflowComponents];
    auto at = std::find(components.keys.begin(), components.keys.end(), "batch_step");
    if (at == components.keys.end()) return decode::boxed("continuous-batch variant has no batch_step component");
    // The batch step groups any number of requests.
    Value capacity = Value::record(2);
    capacity.items[sc::kUniformDimensions] = Value::list();
    capacity.items[sc::kBudgets] = Value::list();
    // Keys and items run in parallel, so the position found among the keys selects the component
    // record to change.
    components.items[static_cast<size_t>(at - components.keys.begin())].items[sc::kComponentBatchCapacity] =
        std::move(capacity);
  }
  // Validation has to follow the capacity change, so that it sees the final spec, and precede the
  // next call, which moves the spec away.
  if (auto ok = validate_generation_loop(*reauthored); !ok) return tl::unexpected(ok.error());
  auto built = prepare_workflow_runtime(declared.package_identity, std::move(*reauthored), declared.backend,
                                        runtime.pipeline, declared.speculative);
  if (!built) return tl::unexpected(built.error());
  std::shared_ptr<PipelineRuntime> shared = std::move(*built);
  runtime.variant_cache.emplace(variant, shared);
  return shared;
}

}  // namespace corvane::engine::pipeline
