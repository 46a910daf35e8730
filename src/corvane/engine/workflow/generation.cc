/*
 * Runs a generation request as one workflow turn and turns the turn's tokens output into ids,
 * text, a finish reason and tool calls. With a decode core, run_policy_hosted_generation wraps the
 * core in a TokenPolicyHost and passes it to run_workflow_generation, which prepares the turn,
 * executes it and reads the result. During the turn the host answers decoder and policy steps
 * through invoke_hosted, and its scores_pending_ flag makes the two alternate. The tool-call
 * decoder is shared state across the turn: checkpointed at the snapshot, fed the staged ids,
 * finished at the semantic commit, then its checkpoint is discarded or restored.
 */
#include "corvane/engine/workflow/generation.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/text/loaded_tokenizer.h"
#include "corvane/decode/failure_texts.h"
#include "support/saturating.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using Kind = sampling::FinishReason::Kind;

namespace {

// Compared with the variant index of an output's role in find_tokens_output, so it must stay in
// step with the schema's order of roles.
constexpr uint32_t kOutputRoleTokens = 0;

// The unexpected value converts to whatever Boxed or BoxedStatus the caller returns, so one helper
// serves results of different types.
template <typename... Args>
tl::unexpected<BoxedError> failf(fmt::format_string<Args...> text, Args&&... args) {
  return decode::boxed(fmt::format(text, std::forward<Args>(args)...));
}

// The published rows of `output` that `values` holds, in row order.
std::vector<std::string> published_rows(const Values& values, const std::string& output) {
  std::vector<std::string> rows;
  // For output "tokens" the key "tokens.row.0" is a row, while "tokens.row." and "tokens.row.0.x"
  // are not: the suffix must be non-empty and all digits. Keys with a common prefix lie together
  // in sorted order, so the scan can stop at the first one without it.
  const std::string prefix = output + ".row.";
  for (auto it = values.lower_bound(prefix); it != values.end() && it->first.starts_with(prefix); ++it)
    if (it->first.size() > prefix.size() &&
        std::all_of(it->first.begin() + static_cast<ptrdiff_t>(prefix.size()), it->first.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      rows.push_back(it->first);
  return rows;
}

// The tokens output's ids as the turn left them.
Boxed<std::vector<uint32_t>> read_tokens_output(const Values& values, const std::string& output) {
  // Two outcomes need separate handling: an error means the rows cannot be flattened, a null
  // pointer means the output was never emitted. The null becomes an error here because generation
  // cannot go on without ids.
  auto value = find_tokens_value(values, output);
  if (!value) return tl::unexpected(value.error());
  if (!*value) return failf("the workflow did not emit tokens output '{}'", output);
  return read_token_ids(**value);
}

Boxed<std::string> decode_text(const text::LoadedTokenizer* tokenizer, std::span<const uint32_t> ids) {
  // A missing tokenizer is not an error: the caller still gets the ids, with an empty text.
  if (!tokenizer) return std::string();
  auto text = tokenizer->decode_tokens(ids);
  if (!text) return decode::boxed(text.error().message());
  return std::move(*text);
}

// One event's text of a replayed stream; empty without a tokenizer.
Boxed<std::string> stream_piece(std::optional<text::TextStream>& stream, uint32_t token, bool last) {
  if (!stream) return std::string();
  auto piece = stream->next(token, last);
  if (!piece) return decode::boxed(piece.error().message());
  return std::move(*piece);
}

// Renders ids for error messages: {5, 6} gives "[5, 6]" and an empty list gives "[]".
std::string list_text(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", ids[i]);
  return out + "]";
}

// Builds the one-row tensor for a policy output port. Both `finished` and `length` describe the
// state after the token was committed, so the caller must commit first.
Boxed<OrtTensor> policy_port(const std::string& port, uint32_t token, bool finished, uint64_t length) {
  auto one_i64 = [](int64_t v, Shape s) -> Boxed<OrtTensor> {
    auto t = OrtTensor::from_vec_i64({v}, std::move(s));
    if (!t) return backend_error(t.error());
    return std::move(*t);
  };
  auto one_bool = [](bool b) -> Boxed<OrtTensor> {
    auto t = OrtTensor::from_raw_bytes({static_cast<uint8_t>(b ? 1 : 0)}, {1}, ElementType::Bool);
    if (!t) return backend_error(t.error());
    return std::move(*t);
  };
  // One policy step commits exactly one token, so the accepted length is a constant.
  if (port == "accepted_len") return one_i64(1, {1});
  if (port == "active") return one_bool(!finished);
  // A prompt of 3 tokens reports 4 here after the first policy step, because the new token is
  // already counted.
  if (port == "cache_lengths" || port == "lengths") return one_i64(static_cast<int64_t>(length), {1});
  if (port == "done") return one_bool(finished);
  if (port == "token") return one_i64(token, {1, 1});
  // An unknown port is an error rather than a skipped one; otherwise the value name bound to it
  // would be left without a new tensor.
  return failf("the token policy declares output port '{}', which this runtime's policy executor does not produce", port);
}

// These contexts go in front of the decoder's own message, which gives for example "observe staged
// generated output before output publication: bad envelope".
constexpr std::string_view kObserveContext = "observe staged generated output before output publication";
constexpr std::string_view kCommitContext = "validate staged generated tool protocol before semantic commit";

// A null decoder counts as success, so a host can forward its tokens whether or not the request
// uses tools.
BoxedStatus observe_staged(StagedToolDecoder* tools, std::span<const uint32_t> ids) {
  if (!tools) return {};
  if (auto ok = tools->observe(ids); !ok) return tl::unexpected(ok.error().context(std::string(kObserveContext)));
  return {};
}

// The calls the decoder completes at the semantic commit.
Boxed<std::optional<ToolCalls>> finish_staged(StagedToolDecoder* tools) {
  // The result is empty without a decoder and may also be empty with one, so callers test for a
  // value first and for a non-empty list second.
  if (!tools) return std::optional<ToolCalls>();
  auto finished = tools->finish("semantic commit");
  if (!finished) return tl::unexpected(finished.error().context(std::string(kCommitContext)));
  return finished;
}

// Names the reason a package may not run as a plain workflow turn, or nothing when it may. A
// candidate tree is refused whatever else is set; a speculative package is refused here only for
// the flat-block execution.
std::optional<ExecutionRefusal> raw_workflow_refusal(const PreparedWorkflow& wf, const char* operation) {
  if (wf.admission.candidate_tree) return CandidateTreeRawWorkflowApi{operation};
  if (wf.speculative) {
    const Value& execution = wf.speculative->field(sc::kProposalExecutionKey);
    if (execution.kind == metadata::ValueKind::Variant && execution.variant == sc::kDFlashFlatBlockKind)
      return DFlashRawWorkflowApi{operation};
  }
  return std::nullopt;
}

}  // namespace

// ---- the staged-output host ----

BoxedStatus StagedOutputHost::take_snapshot(const TurnTransaction&) {
  // The decoder has a single checkpoint slot. It is filled here so that restore_snapshot can undo
  // whatever the turn feeds the decoder afterwards.
  tools_.store_checkpoint();
  return {};
}
// Only success or failure matters here. The finished calls are dropped because
// run_workflow_generation reads them later through pending_tool_calls.
BoxedStatus StagedOutputHost::semantic_commit(const TurnTransaction&) {
  auto finished = finish_staged(&tools_);
  if (!finished) return tl::unexpected(finished.error());
  return {};
}
// The journal entries are ignored in both directions: the decoder's checkpoint is the only thing
// this host has to settle.
void StagedOutputHost::commit_snapshot(std::vector<JournalRecord>) { tools_.discard_checkpoint(); }
void StagedOutputHost::restore_snapshot(std::vector<JournalRecord>) { tools_.restore_checkpoint(); }
BoxedStatus StagedOutputHost::observe_tokens(const std::vector<uint32_t>& ids) { return observe_staged(&tools_, ids); }

// The pointer refers to a key inside `spec`, so the spec must outlive it and stay unchanged. It is
// null when no output has the tokens role.
const std::string* find_tokens_output(const Value& spec) {
  const Value& outputs = spec.field(sc::kWorkflowOutputs);
  for (size_t k = 0; k < outputs.keys.size(); ++k)
    if (outputs.items[k].field(sc::kOutputRoleKey).variant == kOutputRoleTokens) return &outputs.keys[k];
  return nullptr;
}

Boxed<const OrtTensor*> find_tokens_value(const Values& values, const std::string& output) {
  const auto rows = published_rows(values, output);
  // The row count is tested before the lookup by name, so two published rows fail even when a
  // value with the plain name exists too.
  if (rows.size() > 1)
    return failf(
        "generation cannot flatten multi-row ragged output '{}'; consume semantic row streams with the tensor workflow "
        "API instead",
        output);
  auto value = values.find(output);
  // With only "tokens.row.0" present that row is used; with "tokens" present as well, the plain
  // name wins. The returned pointer borrows from `values`.
  if (value == values.end() && !rows.empty()) value = values.find(rows[0]);
  if (value == values.end()) return nullptr;
  return &value->second;
}

// Makes the same read, decode and JSON checks as run_workflow_generation does on the finished
// turn, but early enough that a failure still stops the commit.
BoxedStatus check_turn_tokens_output(const PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                     const text::LoadedTokenizer* tokenizer, const Values& values,
                                     const WorkflowTurnStats& stats) {
  const std::string* output = find_tokens_output(runtime.workflow->spec);
  if (!output) return decode::boxed("generation requires one package output with role: tokens");
  auto ids = read_tokens_output(values, *output);
  if (!ids) return tl::unexpected(ids.error());
  auto text = decode_text(tokenizer, *ids);
  if (!text) return tl::unexpected(text.error());
  // A loop that ended on its own ended the text; one that ran out must leave
  // a complete JSON value.
  const sampling::FinishReason finish{stats.loop_ended_without_active_row ? Kind::EosToken : Kind::MaxTokens, 0, {}};
  if (auto ok = sampling::check_json_constraint_complete(options, *text, finish); !ok)
    return decode::boxed(ok.error().message());
  return {};
}

// Equality covers order and length, so a workflow that drops, reorders or withholds a token the
// core sampled is reported: [1, 2] against [1, 2, 3] fails.
BoxedStatus compare_token_streams(const std::string& output, const std::vector<uint32_t>& workflow,
                                  const std::vector<uint32_t>& committed) {
  if (workflow == committed) return {};
  return failf(
      "the workflow emitted {} into '{}' while the decode core committed {}; the declared token stream and the "
      "generated one must be the same stream",
      list_text(workflow), output, list_text(committed));
}

// The limit is inclusive: with limit 5, a length of 5 is full and 4 is not. Without a limit no
// length is full.
bool context_full(std::optional<uint64_t> limit, uint64_t length) { return limit && length >= *limit; }

// With limit 8, start 5 and a budget of 10 the budget becomes min(10, 3) = 3. The subtraction
// saturates, so a start beyond the limit gives a budget of 0 instead of wrapping to a huge number.
void stop_budget_at_context(WorkflowExecution& request, const SequenceContext& context) {
  if (context.limit)
    request.options.max_new_tokens =
        std::min(request.options.max_new_tokens, support::saturating_sub(*context.limit, context.start));
}

Boxed<WorkflowGeneration> run_workflow_generation(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                                  const text::LoadedTokenizer* tokenizer, WorkflowExecution request,
                                                  GenerationHost* host, StagedToolDecoder* tools, const TokenSink* sink,
                                                  const SequenceContext& context) {
  // A speculative package's turns belong to its own driver: a plain turn
  // would skip the verifier's acceptance and commit.
  if (auto refusal = raw_workflow_refusal(*runtime.workflow, "run_workflow_generation"))
    return decode::boxed(refusal_message(*refusal));
  // The budget has to be lowered before the request is moved into prepare_workflow_turn below.
  stop_budget_at_context(request, context);
  const std::vector<std::string> contracts = host ? host->implemented_contracts() : std::vector<std::string>{};
  auto prepared = prepare_workflow_turn(runtime, std::move(request), contracts);
  if (!prepared) return tl::unexpected(prepared.error());
  // Declared at function scope because turn_host may point into it, and it is still read for
  // pending calls after the turn has run.
  std::optional<StagedOutputHost> observer;
  WorkflowHost* turn_host = host;
  if (host && tools)
    return decode::boxed("a decode core owns staged-output observation; a second observer host would duplicate parser authority");
  if (!host && tools) {
    if (!tokenizer) return decode::boxed("tool-call output observation requires the package tokenizer for canonical decode");
    turn_host = &observer.emplace(*tools);
  }
  // The flag is true for a plain turn, one without a decode core. Options and tokenizer are handed
  // over as pointers and must stay alive until the turn returns.
  const TurnFinalization finalization{host == nullptr, &options, tokenizer};
  auto values = execute_workflow_turn(runtime, std::move(*prepared), turn_host, &finalization);
  if (!values) return tl::unexpected(values.error());
  std::optional<ToolCalls> pending = turn_host ? turn_host->pending_tool_calls() : std::nullopt;
  const Value& spec = runtime.workflow->spec;
  const Values collected = collect_output_values(spec, std::move(*values));
  const std::string* output = find_tokens_output(spec);
  if (!output) return decode::boxed("generation requires one package output with role: tokens");
  auto ids = read_tokens_output(collected, *output);
  if (!ids) return tl::unexpected(ids.error());
  // With a decode core there are two records of the generated tokens, the emitted ids and the
  // committed ones; the ids are returned only if both agree.
  if (host)
    if (auto ok = compare_token_streams(*output, *ids, host->committed_tokens()); !ok) return tl::unexpected(ok.error());
  WorkflowGeneration out;
  std::optional<ToolCalls> calls = host ? host->tool_call_outcome() : std::nullopt;
  if (!calls) calls = std::move(pending);
  // Tool calls take precedence over the host's own finish, then comes a loop that ended by itself,
  // then an exhausted budget. An empty list of calls counts as no calls, so the later reasons
  // still apply.
  if (calls && !calls->empty()) {
    out.finish_reason = {Kind::ToolCalls, 0, {}};
    out.tool_calls = std::move(*calls);
  } else if (auto finish = host ? host->finish_state() : std::nullopt) {
    out.finish_reason = std::move(*finish);
  } else if (runtime.last_turn_stats.loop_ended_without_active_row) {
    out.finish_reason = {Kind::EosToken, 0, {}};
  } else {
    // A loop that ran out of its budget at a full context ran out of room.
    const bool full = context_full(context.limit, support::saturating_add(context.start, ids->size()));
    // With limit 8 and start 5, three ids fill the context (5 + 3 = 8) and give Length; two ids
    // reach only 7 and give MaxTokens. A missing limit also gives MaxTokens.
    out.finish_reason = {full ? Kind::Length : Kind::MaxTokens, 0, {}};
  }
  auto text = decode_text(tokenizer, *ids);
  if (!text) return tl::unexpected(text.error());
  out.text = std::move(*text);
  // The check takes the final finish reason, so it must follow the choice above. A failure here
  // returns before the sink loop runs.
  if (auto ok = sampling::check_json_constraint_complete(options, out.text, out.finish_reason); !ok)
    return decode::boxed(ok.error().message());
  out.token_ids = std::move(*ids);
  out.prefix_cache_hit_len = host ? host->prefix_cache_hit_len() : 0;
  // The tokens are replayed only if the host has not streamed them already, so the sink receives
  // each token once. With no ids the sink is not called, and the finish reason is found in the
  // result alone.
  if (sink && *sink && !(host && host->has_live_sink())) {
    std::optional<text::TextStream> stream;
    if (tokenizer) stream.emplace(*tokenizer);
    for (size_t i = 0; i < out.token_ids.size(); ++i) {
      const bool last = i + 1 == out.token_ids.size();
      auto piece = stream_piece(stream, out.token_ids[i], last);
      if (!piece) return tl::unexpected(piece.error());
      // The finish reason goes with the last token alone. An error from the sink becomes the
      // result of the call even though the turn has already run to its end.
      if (auto ok = (*sink)(*piece, out.token_ids[i], last ? &out.finish_reason : nullptr); !ok)
        return tl::unexpected(ok.error());
    }
  }
  return out;
}

// ---- the token-policy host ----

std::vector<std::string> TokenPolicyHost::implemented_contracts() const {
  // invoke_hosted must have a branch for each contract named here, since the turn is prepared on
  // the strength of this list.
  return {std::string(kAutoregressiveDecode), std::string(kTokenPolicy)};
}

BoxedStatus TokenPolicyHost::take_snapshot(const TurnTransaction&) {
  if (tools_) tools_->store_checkpoint();
  return {};
}

// Calls found here replace the finish of the last policy step: a turn that stopped on an
// end-of-sequence token still reports ToolCalls, and finish_state and tool_call_outcome agree.
BoxedStatus TokenPolicyHost::semantic_commit(const TurnTransaction&) {
  auto finished = finish_staged(tools_);
  if (!finished) return tl::unexpected(finished.error());
  if (*finished && !(*finished)->empty()) {
    tool_call_outcome_ = std::move(**finished);
    finish_ = sampling::FinishReason{Kind::ToolCalls, 0, {}};
  }
  return {};
}

void TokenPolicyHost::commit_snapshot(std::vector<JournalRecord>) {
  if (tools_) tools_->discard_checkpoint();
}

// Only the tool-call decoder is put back. The core keeps the tokens it committed during the
// aborted turn.
void TokenPolicyHost::restore_snapshot(std::vector<JournalRecord>) {
  if (tools_) tools_->restore_checkpoint();
}

BoxedStatus TokenPolicyHost::observe_tokens(const std::vector<uint32_t>& ids) { return observe_staged(tools_, ids); }

Boxed<HostedResult> TokenPolicyHost::invoke_hosted(HostedInvocation& invocation) {
  if (invocation.contract == kAutoregressiveDecode) {
    // Tested before the pass is run, so a refused step leaves the pending scores intact for the
    // policy.
    if (scores_pending_)
      return decode::boxed(
          "the generation loop ran two decoder forward passes without applying its token policy between them; the "
          "second pass's scores would replace the first's unread");
    if (auto ok = core_.next_logits(); !ok) return tl::unexpected(ok.error());
    // Set only after the pass succeeded; after a failed pass the policy step is refused as well.
    scores_pending_ = true;
    ++invocation_counts_[invocation.contract];
    return HostedResult{true};
  }
  if (invocation.contract == kTokenPolicy) return apply_token_policy(invocation);
  // A contract this host does not carry is no error; the caller learns that the step was not
  // handled.
  return HostedResult{false};
}

Boxed<HostedResult> TokenPolicyHost::apply_token_policy(HostedInvocation& invocation) {
  if (!scores_pending_)
    return decode::boxed("the generation loop applied its token policy before any decoder forward pass produced logits");
  // Cleared before the commit is tried, so after a failed commit a new forward pass is needed
  // before the policy can run again.
  scores_pending_ = false;
  auto committed = core_.commit_token();
  if (!committed) return tl::unexpected(committed.error());
  std::optional<sampling::FinishReason> finish = std::move(committed->finish);
  // A finish from the core wins over the limit. With a 3-token prompt and limit 5 the second token
  // brings the length to 5 and gives Length, unless that token ended generation itself.
  if (!finish && context_full(context_limit_, core_.sequence_length())) finish = {Kind::Length, 0, {}};
  // Stored before the sink and the ports are served, because both report the finish of this very
  // token.
  finish_ = finish;
  const uint32_t token = committed->token;
  if (sink_ && *sink_) {
    std::string piece;
    if (tokenizer_) {
      // The text stream is a member because its decoding state has to carry over from one policy
      // step to the next.
      if (!stream_) stream_.emplace(*tokenizer_);
      auto text = stream_->next(token, finish_.has_value());
      if (!text) return failf(failure_text::kFailedDetokenizeToken, token, text.error().message());
      piece = std::move(*text);
    }
    if (auto ok = (*sink_)(piece, token, finish_ ? &*finish_ : nullptr); !ok) return tl::unexpected(ok.error());
  }
  // Tensors are made only for the ports the step binds. Assignment overwrites on purpose: the loop
  // reuses the same value names in each iteration.
  for (const auto& [port, value_name] : invocation.outputs) {
    auto tensor = policy_port(port, token, finish_.has_value(), core_.sequence_length());
    if (!tensor) return tl::unexpected(tensor.error());
    invocation.values.insert_or_assign(value_name, std::move(*tensor));
  }
  ++invocation_counts_[invocation.contract];
  return HostedResult{true};
}

Boxed<WorkflowGeneration> run_policy_hosted_generation(PipelineRuntime& runtime, DecodeCore& core,
                                                       const std::vector<uint32_t>& prompt,
                                                       std::optional<uint64_t> context_limit,
                                                       const sampling::GenerateOptions& options,
                                                       const text::LoadedTokenizer* tokenizer,
                                                       StagedToolDecoder* tools, const TokenSink* sink) {
  // The core has no room for another token, so no turn is run and the result is built from what
  // the core has already committed.
  if (context_full(context_limit, core.sequence_length())) {
    WorkflowGeneration out;
    out.finish_reason = {Kind::Length, 0, {}};
    out.token_ids = core.committed_tokens();
    auto text = decode_text(tokenizer, out.token_ids);
    if (!text) return tl::unexpected(text.error());
    out.text = std::move(*text);
    if (auto ok = sampling::check_json_constraint_complete(options, out.text, out.finish_reason); !ok)
      return decode::boxed(ok.error().message());
    // No turn means no semantic commit, so the decoder is finished here instead. Completed calls
    // replace the Length reason.
    if (tools) {
      auto finished = tools->finish("context-limit boundary");
      if (!finished) return tl::unexpected(finished.error().context("validate generated tool protocol before returning"));
      if (*finished && !(*finished)->empty()) {
        out.tool_calls = std::move(**finished);
        out.finish_reason = {Kind::ToolCalls, 0, {}};
      }
    }
    out.prefix_cache_hit_len = core.prefix_cache_hit_len();
    return out;
  }
  WorkflowExecution request;
  request.options = options;
  request.prompt.kind = WorkflowPrompt::Kind::Tokens;
  request.prompt.tokens = prompt;
  // Without a tool-call decoder the host streams each token as it commits;
  // with one, the tokens are streamed once the protocol has been validated.
  TokenPolicyHost host(core, tokenizer, context_limit, tools, tools ? nullptr : sink);
  // The decoder travels inside the host and is passed as null here, since a host and a separate
  // decoder together are refused. The context stays empty because the host checks the limit
  // itself.
  return run_workflow_generation(runtime, options, tokenizer, std::move(request), &host, nullptr,
                                 tools ? sink : nullptr, SequenceContext{});
}

}  // namespace corvane::engine::pipeline
