// The generation engine: an engine loads one decoder model directory on its
// owner thread and answers generate, generate-with-callback and tokenize
// requests there, one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/decode/decode_values.h"
#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/engine/load/backend.h"
#include "corvane/engine/load/setup.h"
#include "corvane/engine/core/tool_call_decoder.h"
#include "corvane/engine/sampling/generate_options.h"
#include "corvane/kv/local_tiered.h"

namespace corvane::engine::pipeline {
struct WorkflowExecution;
}

namespace corvane::engine {

// The engine's error value: a top-level message and an optional chain of
// causes. `message` is its plain rendering; `render()` adds the causes.
using BoxedError = decode::BoxedError;
template <typename T>
using EngineResult = tl::expected<T, BoxedError>;

// Plain rendering (the top-level message only) and the full cause chain.
inline const std::string& error_message(const BoxedError& e) { return e.message; }
inline std::string error_chain(const BoxedError& e) { return e.render(); }

// The input of one generation.
struct Prompt {
  enum class Kind : uint8_t { Text, Tokens, Rows };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<uint32_t> tokens;
  std::vector<std::vector<uint32_t>> rows;  // workflow engines only

  static Prompt from_text(std::string t) { return Prompt{Kind::Text, std::move(t), {}, {}}; }
  static Prompt from_tokens(std::vector<uint32_t> ids) { return Prompt{Kind::Tokens, {}, std::move(ids), {}}; }
};

// What the caller fills for one generation: the prompt beside the sampling
// and stopping settings. Stop strings go in `stop` as text stop conditions.
struct GenerateOptions : sampling::GenerateOptions {
  Prompt prompt;
};

// Options and prompt moved into the engine for one generation.
struct GenerateRequest {
  sampling::GenerateOptions options;
  Prompt prompt;
};

// Why a generation stopped. Variants in order: MaxTokens, EosToken,
// StopSequence (index and text of the matched stop entry), Length, ToolCalls.
using FinishReason = sampling::FinishReason;
// The name Python sees: "max_tokens", "eos_token", "stop_sequence:<stop text>",
// "length", "tool_calls".
std::string finish_reason_name(const FinishReason& reason);

// One generated token as the stream callback sees it; only the last event
// carries the finish reason.
struct TokenEvent {
  std::string text;
  uint32_t token_id = 0;
  std::optional<FinishReason> finish_reason;
};
using StreamEvent = TokenEvent;

// Answers nothing, or a failure that ends the generation with that error.
using StreamCallback = std::function<tl::expected<void, BoxedError>(const TokenEvent&)>;
using AdmissionHook = std::function<void()>;

// Present when admission lowered max_new_tokens to fit the KV byte budget.
struct BudgetLowering {
  uint64_t requested_max_new_tokens = 0;
  uint64_t granted_max_new_tokens = 0;
  uint64_t requested_bytes = 0;
  uint64_t reserved_bytes = 0;
  uint64_t available_bytes = 0;
};

// A parsed tool call: id, name and compact JSON arguments.
using ToolCall = metadata::ToolCall;

struct TokenLogprob {
  uint32_t token_id = 0;
  float logprob = 0.0f;
  std::vector<std::pair<uint32_t, float>> top;
};

struct GenerateResult {
  std::optional<BudgetLowering> budget_lowering;
  FinishReason finish_reason;
  std::string text;
  std::vector<uint32_t> token_ids;
  std::vector<ToolCall> tool_calls;
  std::optional<std::vector<TokenLogprob>> top_logprobs;
  uint64_t prefix_cache_hit_len = 0;
};


using EngineDecodeBackend = load::EngineDecodeBackend;  // Auto, Ort, Native

struct SchedulerConfig {
  std::optional<uint64_t> bytes_per_token;
  uint64_t max_batch_size = 32;
  uint64_t token_budget = 65536;
  bool first_flag = false;
  bool second_flag = true;
};

using ResourceLimit = governor::ResourceLimit;

// Told once, after the load has selected the device, that device and the
// device memory limit in force; an error it answers ends the load with that
// error. Given one, the load keeps the configured device limit over the
// model's arena hints.
using EngineLoadObserver =
    std::function<EngineResult<void>(const load::EngineDevice& device, const ResourceLimit& gpu_limit)>;

// The KV connector of a decoder engine. Without a local tier no connector
// is built and the engine's connector bridge is disabled.
struct KvConnectorConfig {
  // The name chunks are stored under; by default the model directory's last
  // component, else "corvane-model".
  std::optional<std::string> model_id;
  // Chunks shared by every caller naming this domain; absent, each request
  // session sees only its own.
  std::optional<std::string> isolation_domain;
  std::optional<kv::LocalTieredConfig> local_tier;
  uint64_t chunk_tokens = 256;  // 0 means 256
  // The highest reload cost per token a connector hit may have to be used.
  double bridge_fraction = 0.05;
  // Stores are made with eviction class 1 when set, 0 otherwise.
  bool bridge_flag = true;
};

struct EngineConfig {
  uint64_t page_size = 16;  // tokens per KV page, above 0
  // Whether the caller chose `page_size`: a chosen size longer than the
  // model's context is refused, the default is shortened to the context.
  bool page_size_chosen = false;
  SchedulerConfig scheduler;
  // Weight placement, an input of the memory strategy.
  governor::GpuPlacement device_policy;
  // The engine-wide speculation method; the package's speculative contract
  // may start MTP on its own.
  load::SpeculationMethod speculation = load::NoSpeculation{};
  // A draft model directory: the draft proposes for DraftModel speculation
  // and gets a KV page pool of its own.
  std::optional<std::filesystem::path> draft_model;
  // Memory limits of the "vram", "host RAM" and "disk spill" tiers; an ONNX
  // arena hint may replace a limit left at its default.
  ResourceLimit gpu_limit = governor::default_gpu_limit();
  ResourceLimit host_limit = governor::default_host_limit();
  std::optional<ResourceLimit> disk_spill_limit;
  uint64_t speculative_width = 4;
  bool governor_flag = false;
  EngineDecodeBackend decode_backend = EngineDecodeBackend::Auto;
  bool kv_quantized = false;
  KvConnectorConfig kv_connector;
};

struct EngineState;

class Engine {
 public:
  // Loads the model directory; the engine is then used and dropped on the
  // calling thread only.
  static EngineResult<Engine> load_on_owner_thread(std::string_view model_dir, EngineConfig config);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  EngineResult<GenerateResult> generate(GenerateOptions options);
  // As generate; the callback then receives one event per generated token.
  EngineResult<GenerateResult> generate_stream(GenerateOptions options, const StreamCallback& callback);
  EngineResult<std::vector<uint32_t>> tokenize(std::string_view text);

  EngineResult<GenerateResult> dispatch_generate(GenerateRequest request, const ToolCallPolicy& policy,
                                                 const AdmissionHook* admission_hook,
                                                 const StreamCallback* stream_callback);
  // A workflow engine's generation of one execution, in the session the
  // execution names when the engine holds it, else in a fresh one.
  EngineResult<GenerateResult> generate_with_pipeline_callbacks(pipeline::WorkflowExecution execution,
                                                                const ToolCallPolicy& policy,
                                                                const AdmissionHook* admission_hook,
                                                                const StreamCallback* stream_callback);

  // A further turn of a workflow session that this engine holds (one that an
  // earlier generation of this engine opened): its conversation so far is
  // continued and admitted with the prompt. "session {} not found" for any
  // other id.
  EngineResult<GenerateResult> run_in_workflow_session(uint64_t session, pipeline::WorkflowExecution execution,
                                                       const ToolCallPolicy& policy,
                                                       const AdmissionHook* admission_hook,
                                                       const StreamCallback* stream_callback);

  // Load facts: the decode path line, the KV binding choice and its reason.
  const std::string& load_report() const;

  EngineState& state() { return *state_; }
  const EngineState& state() const { return *state_; }

 private:
  explicit Engine(std::unique_ptr<EngineState> state);
  std::unique_ptr<EngineState> state_;
};

}  // namespace corvane::engine
