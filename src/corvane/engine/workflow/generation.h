// Generation over a workflow: one request as one atomic workflow turn whose
// tokens output holds the generated ids (`run_workflow_generation`), the
// token-policy host through which a decode core executes the generation
// loop's decoder and policy steps itself (`TokenPolicyHost`,
// `run_policy_hosted_generation`).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/engine/workflow/interpreter.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/engine/sampling/generate_options.h"

namespace corvane::engine::pipeline {

// The caller's per-token callback; `finish` is set on the last event only.
using TokenSink =
    std::function<BoxedStatus(const std::string& text, uint32_t token, const sampling::FinishReason* finish)>;

// The request's tool-call decoder as the generation hosts drive it: the
// staged tokens are fed as they are emitted, and the parse is finished at a
// terminal boundary under the request's tool policy. Its failures are
// tool-protocol failures.
class StagedToolDecoder {
 public:
  virtual ~StagedToolDecoder() = default;
  virtual BoxedStatus observe(std::span<const uint32_t> ids) = 0;
  // The calls the finished parse completes, if any.
  virtual Boxed<std::optional<ToolCalls>> finish(std::string_view label) = 0;
  virtual std::optional<ToolCalls> parsed_calls() const = 0;
  // One checkpoint slot: kept from the turn's snapshot until its commit or
  // abort.
  virtual void store_checkpoint() = 0;
  virtual void restore_checkpoint() = 0;
  virtual void discard_checkpoint() = 0;
};

// Observes a plain workflow generation's staged tokens with the tool-call
// decoder and validates the protocol at the semantic commit.
class StagedOutputHost final : public WorkflowHost {
 public:
  explicit StagedOutputHost(StagedToolDecoder& tools) : tools_(tools) {}
  BoxedStatus take_snapshot(const TurnTransaction& transaction) override;
  BoxedStatus semantic_commit(const TurnTransaction& transaction) override;
  void commit_snapshot(std::vector<JournalRecord> entries) override;
  void restore_snapshot(std::vector<JournalRecord> entries) override;
  std::optional<ToolCalls> pending_tool_calls() const override { return tools_.parsed_calls(); }
  BoxedStatus observe_tokens(const std::vector<uint32_t>& ids) override;

 private:
  StagedToolDecoder& tools_;
};

// The generated tokens of one workflow generation.
struct WorkflowGeneration {
  sampling::FinishReason finish_reason;
  std::string text;
  std::vector<uint32_t> token_ids;
  ToolCalls tool_calls;
  uint64_t prefix_cache_hit_len = 0;
};

// The name of the workflow's tokens output: its first output, by name, whose
// role is tokens.
const std::string* find_tokens_output(const metadata::Value& spec);
// The value holding `output` in `values`: the one named like it, else its
// single published row; null when neither exists. More than one published
// row cannot be flattened into one stream.
Boxed<const OrtTensor*> find_tokens_value(const Values& values, const std::string& output);

// Inside a plain generation turn's finalisation, before the commit: the
// tokens output must be readable, and a JSON-constrained text complete
// unless the loop ended on its own.
BoxedStatus check_turn_tokens_output(const PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                     const text::LoadedTokenizer* tokenizer, const Values& values,
                                     const WorkflowTurnStats& stats);

BoxedStatus compare_token_streams(const std::string& output, const std::vector<uint32_t>& workflow,
                                  const std::vector<uint32_t>& committed);

// Whether a sequence of `length` tokens leaves no position under `limit`:
// a generation that gets there without a finish of its own (end of
// sequence, stop entry, tool calls) ends with finish reason length.
bool context_full(std::optional<uint64_t> limit, uint64_t length);

// The context a workflow turn fills: the tokens its sequence holds before
// the first generated one (a session's replayed conversation and the
// prompt) and the limit it stops at.
struct SequenceContext {
  uint64_t start = 0;
  std::optional<uint64_t> limit;
};

// A workflow's loops run to the token budget the request binds, and no
// request input carries the context: the budget stops at the room `context`
// leaves, so that a loop ends where the context fills.
void stop_budget_at_context(WorkflowExecution& request, const SequenceContext& context);

// One generation request as one workflow turn. `host` is the decode core
// that hosts the turn, when there is one, and enforces the context itself;
// `tools` the request's tool-call decoder, observed by a staged-output host
// of this call's own; `sink` receives the tokens once the turn has
// committed, unless the host streamed them live. Without a host the turn
// stops at the context: a loop that ran out of its budget there ends with
// length.
Boxed<WorkflowGeneration> run_workflow_generation(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                                  const text::LoadedTokenizer* tokenizer, WorkflowExecution request,
                                                  GenerationHost* host, StagedToolDecoder* tools, const TokenSink* sink,
                                                  const SequenceContext& context);

// ---- the token-policy host ----

// The decode core of a decoder turn as the token-policy host drives it: one
// forward pass whose scores the core keeps, then one policy step that
// samples and commits a token from them.
class DecodeCore {
 public:
  struct Committed {
    uint32_t token = 0;
    std::optional<sampling::FinishReason> finish;  // nothing: generation goes on
  };
  virtual ~DecodeCore() = default;
  virtual BoxedStatus next_logits() = 0;
  virtual Boxed<Committed> commit_token() = 0;
  virtual uint64_t sequence_length() const = 0;
  virtual const std::vector<uint32_t>& committed_tokens() const = 0;
  virtual uint64_t prefix_cache_hit_len() const = 0;
};

class TokenPolicyHost final : public GenerationHost {
 public:
  TokenPolicyHost(DecodeCore& core, const text::LoadedTokenizer* tokenizer, std::optional<uint64_t> context_limit,
                  StagedToolDecoder* tools, const TokenSink* sink)
      : core_(core), tokenizer_(tokenizer), context_limit_(context_limit), tools_(tools), sink_(sink) {}

  std::vector<std::string> implemented_contracts() const override;
  BoxedStatus take_snapshot(const TurnTransaction& transaction) override;
  BoxedStatus semantic_commit(const TurnTransaction& transaction) override;
  void commit_snapshot(std::vector<JournalRecord> entries) override;
  void restore_snapshot(std::vector<JournalRecord> entries) override;
  std::optional<ToolCalls> pending_tool_calls() const override { return tool_call_outcome_; }
  BoxedStatus observe_tokens(const std::vector<uint32_t>& ids) override;
  Boxed<HostedResult> invoke_hosted(HostedInvocation& invocation) override;

  std::optional<sampling::FinishReason> finish_state() const override { return finish_; }
  uint64_t prefix_cache_hit_len() const override { return core_.prefix_cache_hit_len(); }
  std::vector<uint32_t> committed_tokens() const override { return core_.committed_tokens(); }
  bool has_live_sink() const override { return sink_ && *sink_; }
  std::optional<ToolCalls> tool_call_outcome() const override { return tool_call_outcome_; }
  const std::map<std::string, uint64_t>& invocation_counts() const { return invocation_counts_; }

 private:
  Boxed<HostedResult> apply_token_policy(HostedInvocation& invocation);

  DecodeCore& core_;
  const text::LoadedTokenizer* tokenizer_;
  std::optional<uint64_t> context_limit_;
  StagedToolDecoder* tools_;
  const TokenSink* sink_;
  std::optional<text::TextStream> stream_;  // the sink's text, once a token reached it
  std::optional<sampling::FinishReason> finish_;
  std::optional<ToolCalls> tool_call_outcome_;
  bool scores_pending_ = false;
  std::map<std::string, uint64_t> invocation_counts_;
};

// A decoder package's generation under its workflow: the decode core runs
// the forward passes and the sampling, the workflow orders them. At the
// context limit nothing runs. With a tool-call decoder the tokens reach the
// sink only once the turn has committed.
Boxed<WorkflowGeneration> run_policy_hosted_generation(PipelineRuntime& runtime, DecodeCore& core,
                                                       const std::vector<uint32_t>& prompt,
                                                       std::optional<uint64_t> context_limit,
                                                       const sampling::GenerateOptions& options,
                                                       const text::LoadedTokenizer* tokenizer,
                                                       StagedToolDecoder* tools, const TokenSink* sink);

}  // namespace corvane::engine::pipeline
