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
#include <string>
#include <vector>

#include "corvane/engine/pipeline/interpreter.h"
#include "corvane/engine/pipeline/turn.h"
#include "corvane/engine/sampling/generate_options.h"

namespace corvane::engine::pipeline {

// The caller's per-token callback; `finish` is set on the last event only.
using TokenSink =
    std::function<BoxedStatus(const std::string& text, uint32_t token, const sampling::FinishReason* finish)>;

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

// Inside a plain generation turn's finalisation, before the commit: the
// tokens output must be readable, and a JSON-constrained text complete
// unless the loop ended on its own.
BoxedStatus check_turn_tokens_output(const PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                     const text::LoadedTokenizer* tokenizer, const Values& values,
                                     const WorkflowTurnStats& stats);

BoxedStatus compare_token_streams(const std::string& output, const std::vector<uint32_t>& workflow,
                                  const std::vector<uint32_t>& committed);

// One generation request as one workflow turn. `host` is the decode core
// that hosts the turn, when there is one; `sink` receives the tokens once
// the turn has committed, unless the host streamed them live.
Boxed<WorkflowGeneration> run_workflow_generation(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                                  const text::LoadedTokenizer* tokenizer, WorkflowExecution request,
                                                  GenerationHost* host, const TokenSink* sink);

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
                  const TokenSink* sink)
      : core_(core), tokenizer_(tokenizer), context_limit_(context_limit), sink_(sink) {}

  std::vector<std::string> implemented_contracts() const override;
  Boxed<HostedResult> invoke_hosted(HostedInvocation& invocation) override;

  std::optional<sampling::FinishReason> finish_state() const override { return finish_; }
  uint64_t prefix_cache_hit_len() const override { return core_.prefix_cache_hit_len(); }
  std::vector<uint32_t> committed_tokens() const override { return core_.committed_tokens(); }
  bool has_live_sink() const override { return sink_ && *sink_; }
  std::optional<ToolCalls> tool_call_outcome() const override { return std::nullopt; }
  const std::map<std::string, uint64_t>& invocation_counts() const { return invocation_counts_; }

 private:
  Boxed<HostedResult> apply_token_policy(HostedInvocation& invocation);

  DecodeCore& core_;
  const text::LoadedTokenizer* tokenizer_;
  std::optional<uint64_t> context_limit_;
  const TokenSink* sink_;
  std::optional<sampling::FinishReason> finish_;
  bool scores_pending_ = false;
  std::map<std::string, uint64_t> invocation_counts_;
};

// A decoder package's generation under its workflow: the decode core runs
// the forward passes and the sampling, the workflow orders them. At the
// context limit nothing runs. `committed_text` is the text of the tokens the
// core already holds.
Boxed<WorkflowGeneration> run_policy_hosted_generation(PipelineRuntime& runtime, DecodeCore& core,
                                                       const std::vector<uint32_t>& prompt,
                                                       std::optional<uint64_t> context_limit,
                                                       const sampling::GenerateOptions& options,
                                                       const text::LoadedTokenizer* tokenizer, const TokenSink* sink);

}  // namespace corvane::engine::pipeline
