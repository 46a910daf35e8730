/*
 * Runs one speculative generation turn for a single prompt row. The target model is prefilled with
 * the prompt, then each block samples an anchor token, has the proposer guess a continuation, lets
 * the target verify it, and runs the target once more on the tokens that will be kept. Rollback
 * state lives in a participants map local to the turn; it must be rebound into the workflow values
 * after each commit, because the model inputs are looked up there. Every block has its own
 * transaction inside the transaction of the turn. Session state and streamed output leave the turn
 * after the loop, once the semantic commit has begun.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/speculative/dflash/dflash.h"
#include "corvane/engine/speculative/drivers/tensor_shares.h"
#include "corvane/engine/sampling/token_sampling.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/text/loaded_tokenizer.h"

namespace corvane::engine::dflash {

namespace sc = metadata::schema;
using decode::boxed;
using pipeline::WorkflowGeneration;
using sampling::FinishReason;

namespace {

constexpr const char* kSpeculativeBlock = "corvane.speculative-block";

FinishReason finish(FinishReason::Kind kind) { return FinishReason{kind, 0, {}}; }

// An id outside the u32 range, negative ones included, is looked up as the largest u32 rather than
// being truncated. A plain cast would turn 4294967296 into token 0 and could end the generation by
// mistake.
bool is_eos(const sampling::GenerateOptions& options, int64_t token) {
  const uint32_t id = token < 0 || token > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())
                          ? std::numeric_limits<uint32_t>::max()
                          : static_cast<uint32_t>(token);
  return sampling::is_eos_token(options, id);
}

// The processors a rejection-sampled verification cannot reproduce on the
// proposal side; exact float comparisons, so NaN is refused too.
bool exact_unwarped(const sampling::GenerateOptions& o) {
  // Temperature is not among the tests, since the driver hands it to the anchor sampler and the
  // verifier itself.
  return o.top_p >= 1.0f && o.top_k == 0 && o.min_p == 0.0f && o.top_a == 0.0f && o.typical_p >= 1.0f &&
         o.repetition_penalty <= 1.0f && o.frequency_penalty == 0.0f && o.presence_penalty == 0.0f && !o.dry &&
         !o.mirostat && !o.xtc && !o.constraint;
}

// The block goes first, which puts its snapshot back into the participants, and the turn is then
// resolved as failed. Both results are dropped so that the caller receives the error that started
// the abort, wrapped in the given context.
tl::unexpected<BoxedError> abort_block_and_turn(const PipelineRuntime& runtime, DFlashBlockTransaction& block,
                                                Participants& participants, TurnTransaction& turn, BoxedError error,
                                                const char* context) {
  (void)abort_dflash_block(runtime, block, participants, AbortReason::ExecutionFailure);
  (void)decode::abort_turn(turn, AbortReason::ExecutionFailure);
  return tl::unexpected(error.context(context));
}

}  // namespace

// The checks on admission, options and plan come before the request is moved into a prepared turn.
// A null tokenizer yields token ids without text, null tools skip tool-call parsing, and a null or
// empty sink skips live delivery.
Boxed<WorkflowGeneration> run_dflash(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                     pipeline::WorkflowExecution request, const text::LoadedTokenizer* tokenizer,
                                     pipeline::StagedToolDecoder* tools, const pipeline::TokenSink* sink) {
  const pipeline::PreparedWorkflow& wf = *runtime.workflow;
  if (auto refusal = wf.admission.refusal()) return boxed(pipeline::refusal_message(*refusal));
  if (options.max_new_tokens == 0) return boxed("DFlash generation requires max_new_tokens to be positive");
  if (!wf.speculative) return boxed("DFlash generation was selected but the package declares no speculation");
  auto resolved = resolve_dflash_plan(*wf.speculative, wf.spec);
  if (!resolved) return tl::unexpected(resolved.error());
  const DFlashPlan& plan = *resolved;
  // A temperature of 0 counts as greedy even when the flag is off, so no proposal distribution is
  // demanded and no seed is drawn for the proposer.
  const bool sampling = !options.greedy && options.temperature != 0.0f;
  if (sampling) {
    if (plan.outputs->field(sc::kProposalProbabilities).absent())
      return boxed(
          "DFlash sampling requires a declared proposal probability distribution; refuse before proposer execution "
          "rather than mutating draft state with an unverifiable proposal");
    if (!exact_unwarped(options))
      return boxed(
          "DFlash sampling currently supports the exact unwarped target distribution only; processors require "
          "matching proposal-side transforms and are refused before transaction admission");
  }
  // Must be read before the request is moved below. When the caller supplies no control, a fresh
  // one stands in, so the later checkpoints can dereference it without a test.
  std::shared_ptr<GenerationControl> control = request.generation_control;
  if (!control) control = std::make_shared<GenerationControl>();

  auto prepared = pipeline::prepare_admitted_workflow_turn(runtime, std::move(request));
  if (!prepared) return tl::unexpected(prepared.error());
  Values values = std::move(prepared->values);
  const std::optional<std::string> session = prepared->session_id;
  auto collected = collect_dflash_rollback_participants(plan, wf.spec, values);
  if (!collected) return tl::unexpected(collected.error());
  Participants participants = std::move(*collected);
  if (session) {
    const Value& cells = wf.spec.field(sc::kWorkflowState);
    // In a session, a cell of session scope starts from the tensor committed by an earlier turn,
    // replacing the seed just collected from the workflow values. A cell with nothing stored yet,
    // as on a first turn, keeps that seed.
    for (const Value& name : wf.speculative->field(sc::kRollbackState).items) {
      const Value* cell = cells.find(name.s);
      if (!cell || cell->field(sc::kCellScope).variant != sc::kStateScopeSession) continue;
      auto held = runtime.committed.states.find({*session, name.s});
      if (held == runtime.committed.states.end()) continue;
      auto share = pipeline::share_or_copy_tensor(held->second);
      if (!share) return tl::unexpected(share.error());
      participants.insert_or_assign(name.s, std::move(*share));
    }
  }
  if (auto ok = bind_dflash_rollback_inputs(plan, wf.spec, participants, values); !ok) return tl::unexpected(ok.error());

  const std::string& prompt_value = plan.target.inputs.at(plan.prompt_port);
  auto prompt_it = values.find(prompt_value);
  if (prompt_it == values.end())
    return boxed(fmt::format(failure_text::kDFlashTargetBoundPromptTokenInput, plan.target_name, plan.prompt_port));
  auto prompt = prompt_it->second.to_vec_i64();
  if (!prompt) return pipeline::backend_error(prompt.error());
  if (prompt->empty()) return boxed("DFlash generation requires at least one prompt token");
  const ort::Shape& prompt_shape = prompt_it->second.shape();
  // Without this check a batch would be counted as one long prompt: two rows of 8 tokens would
  // give a prompt_count of 16 and wrong positions from there on.
  if (prompt_shape.size() != 2 || prompt_shape[0] != 1)
    return boxed(fmt::format(
        "DFlash executes one request row in isolation; target prompt tokens have shape {}, expected [1, sequence]",
        ort::render_shape(prompt_shape)));
  const uint64_t prompt_count = prompt->size();

  WorkflowGeneration result;
  result.finish_reason = finish(FinishReason::Kind::Length);
  // A prompt that already fills the context returns an empty result before the prefill. With a
  // limit of 128, a prompt of 128 tokens stops here, while one of 127 goes on and may produce one
  // token.
  if (options.max_context && prompt_count >= *options.max_context) {
    if (!tools) return result;
    // The tool decoder has to finish even on empty output, because it may refuse to. The
    // checkpoint brackets that call so that a refusal puts the decoder back.
    tools->store_checkpoint();
    auto done = tools->finish("DFlash initial context-limit boundary");
    if (!done) {
      tools->restore_checkpoint();
      return tl::unexpected(done.error().context("validate DFlash tool protocol before returning"));
    }
    tools->discard_checkpoint();
    result.tool_calls = tools->parsed_calls().value_or(pipeline::ToolCalls{});
    return result;
  }

  // Stays at the maximum instead of wrapping to 0, which would hand out low ids again. Blocks take
  // their ids from the same counter.
  if (runtime.transaction_counter != std::numeric_limits<uint64_t>::max()) ++runtime.transaction_counter;
  TurnTransaction turn = TurnTransaction::begin(runtime.transaction_counter);
  if (tools) tools->store_checkpoint();
  std::vector<uint32_t> generated;
  // Caps the reservation at 1048576 ids, so a huge token budget does not claim its memory up
  // front. The vector can still grow past that.
  generated.reserve(std::min<uint64_t>(options.max_new_tokens, 1u << 20));
  auto rng = sampling::SamplerRng::from_seed(options.seed.value_or(0));
  // Absolute index of the next token. It starts just past the prompt and moves by the committed
  // count: after a prompt of 90 tokens and a block of 4 it is 94.
  int64_t position = static_cast<int64_t>(prompt_count);
  uint64_t blocks = 0;
  std::vector<pipeline::DFlashBlockRecord> records;
  FinishReason reason = finish(FinishReason::Kind::MaxTokens);

  // With no block tokens passed, this first run works on the prompt already bound in the values.
  if (auto ok = invoke_dflash_target(runtime, plan, values, participants, nullptr); !ok) return tl::unexpected(ok.error());
  // The prefill's state is what the first verifier pass continues from.
  if (auto ok = commit_dflash_prefill(runtime, participants, values, prompt_count); !ok) return tl::unexpected(ok.error());
  // The prefill commit has replaced entries in the participants, so the first block would read the
  // old state without this second bind.
  if (auto ok = bind_dflash_rollback_inputs(plan, wf.spec, participants, values); !ok) return tl::unexpected(ok.error());
  auto table = dflash_tensor_ops(plan, values);
  if (!table) return tl::unexpected(table.error());
  const decode::DeviceTensorOps& ops = **table;

  std::vector<int64_t> eos_ids;
  for (uint32_t id : sampling::collect_eos_token_ids(options)) eos_ids.push_back(id);
  const uint64_t max_width = wf.speculative->field(sc::kMaxProposalWidth).u;
  bool ended = false;
  // Each pass that reaches its commit keeps at least the anchor, so the loop advances even when
  // the verifier rejects all candidates.
  while (!ended) {
    const uint64_t count = generated.size();
    if (count >= options.max_new_tokens) break;
    if (options.max_context && prompt_count + count >= *options.max_context) {
      reason = finish(FinishReason::Kind::Length);
      break;
    }
    // Sampled from what the last target run left in the values, either the prefill or the previous
    // accepted path. The anchor is therefore the target's own choice and is not subject to
    // acceptance.
    auto anchor = sample_dflash_anchor(plan, values, !sampling, rng, options.temperature, ops);
    if (!anchor) return tl::unexpected(anchor.error());
    // What a block may commit: the rest of the token budget, within the room
    // the context leaves. It bounds the proposal, and the commit too, since
    // a block can commit up to two tokens more than it proposed.
    uint64_t room = options.max_new_tokens - count;
    // With a budget of 10 and 7 tokens generated, room is 3; a prompt of 90 under a context limit
    // of 99 lowers it to 99 - 90 - 7 = 2. The subtraction cannot wrap, because the loop has
    // already left when the context is full.
    if (options.max_context) room = std::min(room, *options.max_context - prompt_count - count);
    uint64_t width = std::min(max_width, room);
    // Room is at least 1 at this point, so a zero width means that the package declares a maximum
    // proposal width of 0.
    if (width == 0) {
      reason = finish(FinishReason::Kind::Length);
      break;
    }
    // Sampling advances the generator by one draw per block here; greedy decoding leaves the seed
    // empty.
    std::optional<uint64_t> proposal_seed;
    if (sampling) proposal_seed = next_u64(rng);
    auto admitted = admit_dflash_block(runtime, participants);
    if (!admitted) return tl::unexpected(admitted.error());
    DFlashBlockTransaction& block = *admitted;
    // A failing checkpoint has already aborted the block and the turn, so its error is returned as
    // it is, without abort_block_and_turn.
    if (auto ok = checkpoint_dflash_block(runtime, *control, turn, CancellationPoint::BeforeProposer, block, participants);
        !ok)
      return tl::unexpected(ok.error());
    auto proposal = propose_dflash_block(runtime, values, {proposal_seed, eos_ids, *anchor, width, position}, ops);
    if (!proposal)
      return abort_block_and_turn(runtime, block, participants, turn, proposal.error(),
                                  "DFlash proposer execution failed before commit");
    if (auto ok = checkpoint_dflash_block(runtime, *control, turn, CancellationPoint::AfterProposer, block, participants);
        !ok)
      return tl::unexpected(ok.error());
    // The anchor leads the verifier input because it has been sampled but not yet fed to the
    // target. Anchor 5 with candidates 7 and 9 is verified as 5, 7, 9.
    std::vector<int64_t> block_tokens{*anchor};
    block_tokens.insert(block_tokens.end(), proposal->candidates.begin(), proposal->candidates.end());
    if (auto ok = invoke_dflash_target(runtime, plan, values, participants, &block_tokens); !ok)
      return abort_block_and_turn(runtime, block, participants, turn, ok.error(),
                                  "DFlash verifier execution failed before commit");
    if (auto ok = checkpoint_dflash_block(runtime, *control, turn, CancellationPoint::AfterVerifier, block, participants);
        !ok)
      return tl::unexpected(ok.error());
    auto acceptance = verify_dflash_block(runtime, values, *proposal, sampling, options.temperature, ops);
    if (!acceptance)
      return abort_block_and_turn(runtime, block, participants, turn, acceptance.error(),
                                  "DFlash acceptance failed before commit");
    std::vector<int64_t> path{*anchor};
    path.insert(path.end(), acceptance->emitted.begin(), acceptance->emitted.end());
    // The path is cut to the room first and then after the first end token, which is itself kept.
    // A path of 5 with room for 4 commits 4, or 2 if its second token ends the text.
    uint64_t committed = std::min<uint64_t>(room, path.size());
    for (uint64_t i = 0; i < committed; ++i)
      if (is_eos(options, path[i])) {
        committed = i + 1;
        break;
      }
    // The anchor is committed but is no candidate, hence the 1 taken off. With 3 accepted
    // candidates, a commit of 5 keeps 3, and a commit cut to 2 by an end token keeps 1. The
    // subtraction cannot wrap, since committed is at least 1.
    const uint64_t kept = std::min<uint64_t>(committed - 1, acceptance->accepted);
    path.resize(committed);
    // The verifier run also consumed candidates that may not be kept, so the target runs again on
    // the committed path alone. The state commit and the next anchor both read the outputs of this
    // run.
    if (auto ok = invoke_dflash_target(runtime, plan, values, participants, &path); !ok)
      return abort_block_and_turn(runtime, block, participants, turn, ok.error(),
                                  "DFlash accepted-path target reconditioning failed before commit");
    if (auto ok = checkpoint_dflash_block(runtime, *control, turn, CancellationPoint::BeforeAcceptedPrefixCommit, block,
                                          participants);
        !ok)
      return tl::unexpected(ok.error());
    // The emitted tokens are rebuilt from the shortened path without its anchor. The kept count
    // selects proposer state, while the committed count passed beside it selects target state.
    DFlashAcceptance kept_acceptance{acceptance->rejected, acceptance->accepted,
                                     std::vector<int64_t>(path.begin() + 1, path.end()), kept};
    if (auto ok = commit_dflash_accepted_prefix(runtime, block, participants, *proposal, values, kept_acceptance,
                                                committed);
        !ok) {
      (void)decode::abort_turn(turn, AbortReason::CommitFailure);
      return tl::unexpected(ok.error().context("DFlash accepted-prefix state commit failed"));
    }
    pipeline::DFlashBlockRecord record;
    for (const auto& shape : proposal->conditioning_shapes) record.conditioning_shapes.emplace_back(shape.label, shape.dims);
    record.candidates = proposal->candidates;
    record.committed_path = path;
    record.committed_candidates = kept;
    records.push_back(std::move(record));
    // Proposer outputs bound to a workflow value are published there for the blocks that follow,
    // and unbound ones are dropped. This waits until the block is committed, so an aborted block
    // publishes none.
    for (const auto& [name, tensor] : proposal->proposer_outputs) {
      auto bound = plan.proposer.outputs.find(name);
      if (bound == plan.proposer.outputs.end()) continue;
      auto share = pipeline::share_or_copy_tensor(tensor);
      if (!share) return tl::unexpected(share.error());
      values.insert_or_assign(bound->second, std::move(*share));
    }
    // Comes after the proposer outputs, so that committed rollback state wins where both write the
    // same value name.
    if (auto ok = bind_dflash_rollback_inputs(plan, wf.spec, participants, values); !ok)
      return tl::unexpected(ok.error());
    if (__builtin_add_overflow(position, static_cast<int64_t>(committed), &position))
      return boxed("DFlash absolute position overflow");
    const size_t first_new = generated.size();
    // The path was already cut at the budget and at an end token, so a break here falls on its
    // last element and no committed token is lost.
    for (int64_t token : path) {
      if (token < 0 || token > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return boxed("DFlash verifier emitted a token outside the u32 token domain");
      generated.push_back(static_cast<uint32_t>(token));
      if (is_eos(options, token)) {
        reason = finish(FinishReason::Kind::EosToken);
        ended = true;
        break;
      }
      if (generated.size() >= options.max_new_tokens) break;
    }
    if (tools) {
      if (!tokenizer) return boxed("DFlash tool-call observation requires the package tokenizer");
      // Passes just this block's tokens, as the decoder has observed those of earlier blocks.
      const std::vector<uint32_t> appended(generated.begin() + static_cast<std::ptrdiff_t>(first_new), generated.end());
      if (auto ok = tools->observe(appended); !ok) {
        (void)decode::abort_turn(turn, AbortReason::ExecutionFailure);
        return tl::unexpected(ok.error().context("DFlash staged tool-call observation failed before commit"));
      }
    }
    if (blocks != std::numeric_limits<uint64_t>::max()) ++blocks;
    // An end token that also uses up the budget keeps EosToken as its reason.
    if (generated.size() >= options.max_new_tokens && !ended) reason = finish(FinishReason::Kind::MaxTokens);
  }

  if (tokenizer) {
    auto text = tokenizer->decode_tokens(generated);
    if (!text) return boxed(text.error().message());
    result.text = std::move(*text);
  }
  if (tools) {
    auto done = tools->finish("DFlash semantic commit");
    if (!done) {
      (void)decode::abort_turn(turn, AbortReason::ExecutionFailure);
      return tl::unexpected(done.error().context("validate DFlash tool protocol before semantic commit"));
    }
    // A finished tool call overrides the reason set by the loop, even an end token.
    if (*done) reason = finish(FinishReason::Kind::ToolCalls);
  }
  auto begun = pipeline::begin_semantic_commit(*control);
  if (!begun) {
    (void)decode::abort_turn(turn, AbortReason::ExecutionFailure);
    return tl::unexpected(begun.error().context("DFlash generation checkpoint failed before semantic commit"));
  }
  // Last point at which a cancellation undoes the turn. Later on it can only stop delivery to a
  // live sink.
  if (!*begun) {
    auto outcome = decode::abort_turn(turn, AbortReason::Cancellation);
    if (!outcome) return tl::unexpected(outcome.error());
    return tl::unexpected(dflash_generation_cancelled(*outcome, CancellationPoint::BeforeSemanticCommit));
  }
  if (auto ok = commit_dflash_session_states(runtime, session, participants); !ok) {
    // Moves the control from 2 to 1, the value a cancelled generation has, but leaves it alone if
    // something else has changed it since.
    uint8_t begun_state = 2;
    control->state.compare_exchange_strong(begun_state, 1, std::memory_order_acq_rel);
    (void)decode::abort_turn(turn, AbortReason::CommitFailure);
    return tl::unexpected(ok.error().context("DFlash semantic state commit failed"));
  }
  // Counted after the session states are stored, so blocks of an aborted turn do not appear in the
  // runtime's records.
  for (uint64_t block = 0; block < blocks; ++block) pipeline::record_component_invocation(runtime, kSpeculativeBlock);
  runtime.dflash_block_records = std::move(records);
  if (turn.resolution)
    return boxed(metadata::schema::turn_transaction_error(turn.transaction, *turn.resolution, "commit runtime participant"));
  turn.resolution = decode::TurnResolution::Committed;
  if (tools) tools->discard_checkpoint();
  uint8_t begun_state = 2;
  // Marks the generation as finished. The block checkpoint lets both 2 and 3 pass without asking
  // about cancellation.
  control->state.compare_exchange_strong(begun_state, 3, std::memory_order_acq_rel);

  auto deliver = pipeline::output_checkpoint(*control);
  if (!deliver) return tl::unexpected(deliver.error().context("DFlash output checkpoint failed after semantic commit"));
  const bool live_sink = sink && *sink;
  // State is already durable here, so a late cancellation is reported but rolls nothing back.
  // Without a live sink it is ignored and the result is returned.
  if (live_sink && *deliver)
    return boxed(
        "DFlash output delivery was cancelled after semantic commit; committed state remains durable and output will "
        "not be replayed automatically");
  std::optional<text::TextStream> stream;
  if (live_sink && tokenizer) stream.emplace(*tokenizer);
  // Tokens are delivered one by one after the commit, with empty text if there is no tokenizer.
  // The final call alone carries the finish reason, and an empty generation makes no call.
  if (live_sink)
    for (size_t i = 0; i < generated.size(); ++i) {
      const bool last = i + 1 == generated.size();
      std::string piece;
      if (stream) {
        auto text = stream->next(generated[i], last);
        if (!text) return boxed(text.error().message());
        piece = std::move(*text);
      }
      if (auto ok = (*sink)(piece, generated[i], last ? &reason : nullptr); !ok)
        return tl::unexpected(ok.error().context(fmt::format(
            "DFlash output callback failed after semantic commit at token {}; committed state remains durable and "
            "this partial delivery will not be replayed automatically",
            i)));
    }
  result.finish_reason = reason;
  result.token_ids = std::move(generated);
  if (tools) result.tool_calls = tools->parsed_calls().value_or(pipeline::ToolCalls{});
  return result;
}

}  // namespace corvane::engine::dflash
