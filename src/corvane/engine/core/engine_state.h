// What a loaded decoder engine holds between requests. Internal to the
// engine and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_state.h"
#include "corvane/decode/model_directory.h"
#include "corvane/decode/turns.h"
#include "corvane/engine/core/engine.h"
#include "corvane/engine/core/kv_bridge.h"
#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/load/backend.h"
#include "corvane/engine/load/setup.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/metadata/derived/decoder_abi_lazy.h"
#include "corvane/metadata/document/value.h"
#include "corvane/engine/core/scheduler.h"
#include "corvane/engine/core/speculation.h"
#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/engine/sampling/sampler_rng.h"
#include "corvane/kv/connector_bridge.h"
#include "corvane/kv/page_table.h"
#include "corvane/kv/prefix_cache.h"
#include "corvane/ort/env.h"
#include "corvane/ort/session.h"
#include "corvane/text/loaded_tokenizer.h"
#include "corvane/text/tokenizer_config.h"

namespace corvane::engine {

class KvPoolMapping;
class WeightsMapping;

// One request session: the decoder state with the tokens it decodes, and the
// KV sequence that mirrors them in pages.
struct SessionRecord {
  decode::DecoderParticipants participants;
  uint64_t sequence = 0;
  bool awaiting_forward = false;
  uint64_t mirrored = 0;  // leading tokens whose KV the pages hold
  // The draft model's sequence in its own page pool, when the engine has one.
  uint64_t draft_sequence = 0;
  uint64_t draft_mirrored = 0;
};

// The decode path of the decoder and why its KV is or is not written into a
// shared fixed-capacity buffer.
struct KvBindingDecision {
  decode::DecodePath path;
  load::FixedCapacityBinding fixed_capacity;
  std::string reason;
};

struct EngineState {
  std::string load_report;
  decode::ModelDirectory directory;
  metadata::Value metadata;
  // The decoder's interface, derived once from the package's workflow, and
  // its form in the decode loop's terms.
  std::optional<metadata::PackageDecoderAbi> package_abi;
  decode::DecoderAbi abi;
  std::vector<uint32_t> eos_token_ids;  // package-declared; empty when none
  std::optional<uint64_t> context_length;
  // Rows of the model's vocabulary (its logits width, else the package's
  // declared size); prompt ids at or above it are refused.
  std::optional<uint64_t> model_vocab_size;
  load::EngineDevice device;
  governor::MemoryStrategyPlan memory_plan;
  // The resource governor with its ledgers; admission's KV byte budget is
  // the governor's.
  std::optional<governor::EngineMemorySetup> memory;
  load::SpeculationMethod speculation = load::NoSpeculation{};
  // The draft model with its page pool, and the loaded heads of the method.
  std::optional<DraftModel> draft;
  std::optional<LoadedMtpHead> mtp_head;
  std::optional<LoadedEagle3Head> eagle3_head;
  SpeculationCounters speculation_counters;
  std::optional<text::LoadedTokenizer> tokenizer;
  // The fill-in-the-middle markers of the package's tokenizer configuration.
  std::optional<text::FimMarkers> fim_markers;
  std::shared_ptr<const sampling::DecodedTokenTable> token_table;
  // Drawn once per load from the process's generator.
  sampling::SeedBytes seed_bytes;
  std::shared_ptr<ort::OrtEnv> env;
  std::shared_ptr<const ort::OrtSession> session;
  KvBindingDecision binding;
  std::optional<KvBridge> bridge;
  std::optional<kv::PageTable> cache;
  kv::PrefixCache prefix_cache;
  // Chunks of committed turns go out through it, and fresh prompts take
  // their prefix back from it.
  kv::KvConnectorBridge connector = kv::KvConnectorBridge::disabled();
  // Published prefixes, oldest first: the order in which they give their
  // pages back when the pool runs short.
  std::deque<std::vector<uint32_t>> prefix_order;
  // The pool as a reclaimable mapped holder of the device authority; it
  // refers to the pool and the prefixes above, so it goes before them.
  std::shared_ptr<KvPoolMapping> pool_mapping;
  // The model's weights, the device authority's other mapped holder.
  std::shared_ptr<WeightsMapping> weights_mapping;
  std::unique_ptr<Scheduler> scheduler;
  std::map<uint64_t, SessionRecord> sessions;
  // The host shared KV buffers of the last finished request session, cleared,
  // for the next one.
  std::optional<decode::SpareSharedKv> spare_kv;
  std::vector<std::vector<uint32_t>> published_prompts;
  uint64_t turn_counter = 0;
  uint64_t page_size = 16;
  uint64_t speculation_width = 4;
  // The last restored baseline, for inspection: pages' length, the
  // decoder's cursor and the session's token count after the restore.
  struct RestoredBaseline {
    uint64_t kv_length = 0;
    uint64_t runner_cursor = 0;
    uint64_t tokens = 0;
  };
  uint64_t baseline_restorations = 0;
  std::optional<RestoredBaseline> last_restored;
  // A workflow pipeline engine's runtime; absent for a decoder engine.
  std::unique_ptr<pipeline::PipelineRuntime> workflow;
  // A decoder engine's validated workflow, kept beside its direct turn.
  std::unique_ptr<pipeline::PipelineRuntime> decoder_workflow;
  // Workflow sessions (id -> tokens the session holds) and the counter that
  // names new ones; ids are never reused.
  std::map<uint64_t, uint64_t> workflow_sessions;
  std::atomic<uint64_t> session_counter{0};
};

}  // namespace corvane::engine
