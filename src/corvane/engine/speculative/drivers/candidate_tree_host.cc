/*
 * Runs speculative decoding with a tree of candidates inside a workflow turn. run_candidate_tree
 * checks the request and executes the turn with a CandidateTreeHost, which takes over the proposer
 * and target calls: enter_proposer leaves a proposal in pending_, and complete_target verifies it,
 * adds the kept tokens to generated_ and recomputes the state they imply. Participant state is
 * held in snapshot_, from which component runs are fed. Emitted tokens are collected apart in
 * observed_ and must equal generated_ before semantic_commit lets the turn commit; delivery to the
 * caller follows after that.
 */
#include "corvane/engine/speculative/drivers/candidate_tree_host.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/engine/sampling/token_sampling.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/text/loaded_tokenizer.h"
#include "support/internal_error.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;
using Kind = sampling::FinishReason::Kind;
using speculative::CandidateTree;
using speculative::TreeVerification;

namespace {

template <typename... Args>
tl::unexpected<BoxedError> failf(fmt::format_string<Args...> text, Args&&... args) {
  return decode::boxed(fmt::format(text, std::forward<Args>(args)...));
}

template <typename T>
Boxed<T> backend(ort::Result<T> r) {
  if (!r) return tl::unexpected(BoxedError::from(r.error()));
  return std::move(*r);
}

Boxed<OrtTensor> i64_tensor(std::vector<int64_t> data, Shape shape) {
  return backend(OrtTensor::from_vec_i64(std::move(data), std::move(shape)));
}

Boxed<OrtTensor> context_tensor(const std::vector<int64_t>& context) {
  return i64_tensor(context, {1, static_cast<int64_t>(context.size())});
}

Boxed<std::vector<int64_t>> read_i64(const OrtTensor& t) { return backend(t.to_vec_i64()); }

const char* type_text(ElementType t) {
  switch (t) {
    case ElementType::Float32: return "float32";
    case ElementType::Float16: return "float16";
    case ElementType::BFloat16: return "bfloat16";
    case ElementType::Int64: return "int64";
    case ElementType::Int32: return "int32";
    case ElementType::Bool: return "bool";
    default: return ort::element_type_name(t);
  }
}

std::string parent_debug(std::optional<size_t> parent) {
  return parent ? fmt::format("Some({})", *parent) : std::string("None");
}

// Left to right, first maximum wins.
size_t first_max(const std::vector<float>& row) {
  size_t best = 0;
  for (size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[best]) best = i;
  return best;
}

std::string_view terminal_label = "candidate-tree terminal generation boundary";

// A null tokenizer gives empty text instead of an error, so a run without one can still produce
// token ids.
Boxed<std::string> decode_ids(const text::LoadedTokenizer* tokenizer, std::span<const uint32_t> ids) {
  if (!tokenizer) return std::string();
  auto text = tokenizer->decode_tokens(ids);
  if (!text) return decode::boxed(text.error().message());
  return std::move(*text);
}

// Why the candidate-tree turn ended at a cancellation point.
BoxedError cancellation_error(CancellationPoint point) {
  return BoxedError::text(fmt::format(
      "candidate-tree generation cancelled {}; the admitted turn aborted to its explicit committed baseline",
      display_text(point)));
}

}  // namespace

// ---- state ports and the rollback snapshot ----

const Value* find_admitted_binding(const Value& spec, const std::string& component, const std::string& state) {
  const Value& serving = spec.field(sc::kWorkflowServing);
  if (serving.absent()) return nullptr;
  for (const Value& group : serving.field(sc::kServingStateService).field(0).items) {
    const Value* aliases = group.field(sc::kGroupPorts).find(component);
    if (!aliases) continue;
    const Value* alias = aliases->find(state);
    if (!alias) continue;
    // The first group that lists this component with this state settles the answer. If its alias
    // is not read-write the result is null, and later groups are not searched.
    return alias->field(sc::kAliasAccess).variant == 0 ? alias : nullptr;
  }
  return nullptr;
}

// Goes from an input port to the name of the state behind it, the reverse of
// find_admitted_binding. Aliases that are not read-write are passed over, and the search continues
// through the remaining aliases and groups. The keys and items lists run in parallel, so the alias
// in items[k] belongs to the state in keys[k].
std::optional<std::string> find_binding_port(const Value& spec, const std::string& component, const std::string& port) {
  const Value& serving = spec.field(sc::kWorkflowServing);
  if (serving.absent()) return std::nullopt;
  for (const Value& group : serving.field(sc::kServingStateService).field(0).items) {
    const Value* aliases = group.field(sc::kGroupPorts).find(component);
    if (!aliases) continue;
    for (size_t k = 0; k < aliases->keys.size(); ++k)
      if (aliases->items[k].field(sc::kAliasAccess).variant == 0 && aliases->items[k].field(sc::kAliasInput).s == port)
        return aliases->keys[k];
  }
  return std::nullopt;
}

// Copies the starting tensor of the rollback participants, so that later component runs can be fed
// this state whatever happens to the workflow values. A participant that neither component binds
// is left out without an error, while a bound one whose value is missing fails the whole snapshot.
Boxed<RollbackSnapshot> snapshot_candidate_tree_rollback(const CandidateTreeAdmission& plan, const Value& spec,
                                                         const Values& values) {
  RollbackSnapshot snapshot;
  // The first group naming the component with the state decides; its alias
  // must be read-write and its input port bound by the invocation.
  auto source = [&](const std::string& component, const std::map<std::string, std::string>& bindings,
                    const std::string& state) -> std::optional<std::string> {
    const Value& serving = spec.field(sc::kWorkflowServing);
    if (serving.absent()) return std::nullopt;
    for (const Value& group : serving.field(sc::kServingStateService).field(0).items) {
      const Value* aliases = group.field(sc::kGroupPorts).find(component);
      const Value* alias = aliases ? aliases->find(state) : nullptr;
      if (!alias) continue;
      if (alias->field(sc::kAliasAccess).variant != 0) return std::nullopt;
      auto it = bindings.find(alias->field(sc::kAliasInput).s);
      if (it == bindings.end()) return std::nullopt;
      return it->second;
    }
    return std::nullopt;
  };
  for (const RollbackParticipant& p : plan.rollback_participants) {
    // The proposer's binding wins when both components bind the state; the target is asked only if
    // the proposer gives none. Where one component plays both roles, its proposer bindings serve
    // for both lookups.
    auto v = source(plan.proposer, plan.proposer_inputs, p.state);
    if (!v)
      v = source(plan.target, plan.target == plan.proposer ? plan.proposer_inputs : plan.target_inputs, p.state);
    if (!v) continue;
    auto it = values.find(*v);
    if (it == values.end())
      return failf("candidate-tree rollback participant '{}' starts from unavailable workflow value '{}'", p.state, *v);
    auto copy = decode::clone_ort_value(it->second);
    if (!copy) return tl::unexpected(copy.error());
    snapshot.insert_or_assign(p.state, std::move(*copy));
  }
  return snapshot;
}

// ---- reading verifier rows and committed tokens ----

Boxed<std::vector<std::vector<float>>> read_probability_rows(const OrtTensor& tensor, size_t expected,
                                                            const std::string& label, bool probabilities) {
  const ElementType type = tensor.element_type();
  if (type != ElementType::Float32 && type != ElementType::Float16 && type != ElementType::BFloat16)
    return failf("candidate-tree {} have {}; expected float16, bfloat16, or float32", label, type_text(type));
  const Shape& shape = tensor.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[2] < 1)
    return failf("candidate-tree {} have shape {}; expected [1, tree_nodes_plus_anchor, vocabulary]", label,
                 ort::render_shape(shape));
  // A negative extent becomes a huge unsigned number in this cast and fails the same comparison.
  // For a tree of 4 nodes 5 rows are expected: row 0 for the anchor and row i + 1 for node i.
  if (static_cast<uint64_t>(shape[1]) != expected)
    return failf("candidate-tree {} have {} rows, but flattened path ordering requires exactly {}: anchor row 0 followed "
                 "by one row per proposer node",
                 label, shape[1], expected);
  auto data = backend(tensor.to_vec_f32_lossy());
  if (!data) return tl::unexpected(data.error());
  auto rows = speculative::validate_probability_rows(label, *data, static_cast<size_t>(shape[2]), probabilities);
  if (!rows) return rows;
  if (rows->size() != expected) return failf("candidate-tree {} payload length does not match its declared axes", label);
  return rows;
}

// Rebuilds the committed token list from the journal, in record order and for one output.
// Publications contribute their payload. Of the typed revisions, an append contributes its
// payload, a finalize contributes nothing, and other operations are refused, because the list
// built here can only grow.
Boxed<std::vector<uint32_t>> read_canonical_tokens(const std::vector<JournalRecord>& records, const std::string& output) {
  std::vector<uint32_t> out;
  for (const JournalRecord& r : records) {
    if (r.output != output) continue;
    const OrtTensor* payload = nullptr;
    if (r.kind == JournalRecord::Kind::MaterializedPublication || r.kind == JournalRecord::Kind::EventPublication) {
      payload = r.payload ? &*r.payload : nullptr;
    } else if (r.kind == JournalRecord::Kind::TypedRevision && r.revision) {
      const RevisionOperation op = r.revision->operation;
      if (op == RevisionOperation::Finalize) continue;
      if (op != RevisionOperation::Append)
        return failf("candidate-tree canonical output '{}' committed unexpected {} revision operation", output, name_of(op));
      payload = r.revision->payload ? &*r.revision->payload : nullptr;
    }
    if (!payload) continue;
    auto ids = read_i64(*payload);
    if (!ids) return tl::unexpected(ids.error());
    for (int64_t id : *ids) {
      // The journal holds int64 ids. Narrowing one outside 0 to 4294967295 would silently turn it
      // into a different token.
      if (id < 0 || id > static_cast<int64_t>(UINT32_MAX))
        return decode::boxed("candidate-tree canonical generated-token output contains a token outside uint32");
      out.push_back(static_cast<uint32_t>(id));
    }
  }
  return out;
}

// Checks that sampling from the proposal rows stays on the emitted tree: the tokens of a row's
// children need a positive probability, and other tokens may have next to none. Row 0 covers the
// roots and row r the children of node r - 1. A node without children is skipped, since the
// sampling walk ends there and draws nothing from its row.
BoxedStatus check_proposal_frontier(const CandidateTree& tree, const std::vector<std::vector<float>>& q, size_t rows) {
  const size_t n = tree.size();
  const auto parents = tree.parents();
  for (size_t r = 0; r < rows && r <= n && r < q.size(); ++r) {
    const std::optional<size_t> parent = r == 0 ? std::nullopt : std::optional<size_t>(r - 1);
    const auto children = r == 0 ? speculative::candidate_tree_roots(parents, 0, n)
                                 : speculative::candidate_tree_children(parents, r - 1, 0, n);
    if (children.empty()) continue;
    const auto& row = q[r];
    std::set<uint32_t> frontier;
    for (size_t c : children) frontier.insert(tree.nodes()[c].token);
    for (uint32_t t : frontier) {
      if (t >= row.size()) return failf("candidate-tree proposal frontier token {} is outside vocabulary {}", t, row.size());
      if (!(row[t] > 0.0f))
        return failf("candidate-tree proposal row {} gives declared frontier token {} zero probability", r, t);
    }
    // Stray mass of up to 1e-6 per token is tolerated. A draw that still lands on such a token is
    // refused during sampling, where find_child_by_token finds no child for it.
    for (size_t k = 0; k < row.size(); ++k)
      if (row[k] > 1e-6f && !frontier.contains(static_cast<uint32_t>(k)))
        return failf("candidate-tree proposal row {} assigns probability {} to token {}, which is not a declared child of "
                     "parent {}; the sampled path could leave the emitted tree",
                     r, row[k], k, parent_debug(parent));
  }
  return {};
}

// Returns the first index whose running sum exceeds u, so a token of probability 0 is not chosen.
// For [0, 0.4, 0.6] and u = 0.4 the sums are 0, 0.4 and 1.0, and the strict test gives index 2.
// The row is not rescaled: if rounding leaves its sum at or below u, the last token with a
// positive probability is taken.
Boxed<size_t> draw_from_row(const std::vector<float>& row, float u) {
  if (!std::isfinite(u) || u < 0.0f || u >= 1.0f)
    return failf("candidate-tree sampling random variate {} is outside [0, 1)", u);
  float sum = 0.0f;
  std::optional<size_t> last_positive;
  for (size_t i = 0; i < row.size(); ++i) {
    sum += row[i];
    if (row[i] > 0.0f) last_positive = i;
    if (u < sum) return i;
  }
  if (!last_positive) return decode::boxed("candidate-tree sampling distribution has empty support");
  return *last_positive;
}

// ---- the host ----

CandidateTreeHost::CandidateTreeHost(PipelineRuntime& runtime, const CandidateTreeAdmission& plan,
                                     const sampling::GenerateOptions& options, const text::LoadedTokenizer* tokenizer,
                                     GenerationControl& control, StagedToolDecoder* tools, uint64_t seed)
    : runtime_(runtime),
      plan_(plan),
      options_(options),
      tokenizer_(tokenizer),
      control_(control),
      tools_(tools),
      rng_(sampling::SamplerRng::from_seed(seed)) {
  generated_.reserve(options.max_new_tokens);
  observed_.reserve(options.max_new_tokens);
}

// Claims a call only if both its inputs and its outputs match the admitted plan. The same
// component used elsewhere in the workflow with other bindings is not claimed.
bool CandidateTreeHost::intercepts(const std::string& component, const Bindings& inputs, const Bindings& outputs) const {
  return (component == plan_.proposer && inputs == plan_.proposer_inputs && outputs == plan_.proposer_outputs) ||
         (component == plan_.target && inputs == plan_.target_inputs && outputs == plan_.target_outputs);
}

// Marks the turn as admitted, which cancelled insists on, and opens the tool decoder's checkpoint.
// commit_snapshot discards that checkpoint and restore_snapshot goes back to it. Participant
// tensors are not copied here but at the first enter_proposer.
BoxedStatus CandidateTreeHost::take_snapshot(const TurnTransaction& transaction) {
  admitted_ = true;
  turn_id_ = transaction.transaction;
  if (tools_) tools_->store_checkpoint();
  return {};
}

BoxedError CandidateTreeHost::cancelled(CancellationPoint point) const {
  // A cancellation is reported as an abort of the admitted turn, so asking for one before
  // take_snapshot has run is a programming error and throws.
  if (!admitted_) throw support::InternalError("candidate-tree host observes boundaries only after turn admission");
  return cancellation_error(point);
}

// Turns a cancellation into an error at the points between component runs. State 1 means cancelled
// and fails at once. State 2 marks a commit under way and 3 a finished one; a cancellation comes
// too late for both, so the check passes without calling the callbacks. In state 0 the checkpoint
// callback runs first and then the cancellation query.
BoxedStatus CandidateTreeHost::checkpoint(CancellationPoint point) {
  uint8_t state = control_.state.load(std::memory_order_acquire);
  if (state == 2 || state == 3) return {};
  if (state == 0) {
    if (control_.checkpoint)
      if (auto ok = control_.checkpoint(point); !ok)
        return tl::unexpected(
            ok.error().context(fmt::format("candidate-tree generation checkpoint failed {}", display_text(point))));
    if (control_.is_cancelled && control_.is_cancelled()) {
      // The exchange succeeds only from 0, so a commit that starts at the same moment is not
      // overwritten. The state is read again afterwards, because another thread may have changed
      // it, and that value decides.
      uint8_t expected = 0;
      control_.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_acquire);
    }
    if (control_.state.load(std::memory_order_acquire) != 1) return {};
  }
  return tl::unexpected(cancelled(point));
}

// Appends what the workflow emitted and checks that the whole is still a prefix of generated_.
// Emission may lag behind, so with generated_ at [4, 9, 2] an observed [4, 9] passes, while [4, 2]
// fails. The size test comes first because std::equal would otherwise read past the end of
// generated_.
BoxedStatus CandidateTreeHost::observe_tokens(const std::vector<uint32_t>& ids) {
  observed_.insert(observed_.end(), ids.begin(), ids.end());
  if (observed_.size() > generated_.size() || !std::equal(observed_.begin(), observed_.end(), generated_.begin()))
    return failf("candidate-tree canonical generated-token output '{}' at {} emitted tokens that are not the committed "
                 "accepted-path record",
                 plan_.canonical.output, plan_.canonical.emit_location);
  return {};
}

// The last gate before the turn commits. The work that can fail comes ahead of
// begin_semantic_commit: the seam and token checks, a cancellation point, text decoding and the
// tool-call parse. An error in one of them is returned while the turn can still abort.
BoxedStatus CandidateTreeHost::semantic_commit(const TurnTransaction&) {
  if (pending_)
    return failf("candidate-tree proposer at {} executed without its target at {}; the generic workflow cannot commit a "
                 "half-entered verification seam",
                 plan_.proposer_location, plan_.target_location);
  // observe_tokens is content with a prefix, so full equality is tested here to catch accepted
  // tokens that were not emitted.
  if (observed_ != generated_)
    return failf("candidate-tree canonical generated-token output '{}' at {} diverged from the committed accepted-path "
                 "record before semantic commit; the authored S4 emit must publish every accepted token exactly once",
                 plan_.canonical.output, plan_.canonical.emit_location);
  if (auto ok = checkpoint(CancellationPoint::BeforeAcceptedPathCommit); !ok) return ok;
  auto text = decode_ids(tokenizer_, observed_);
  if (!text) return tl::unexpected(text.error().context("decode committed candidate-tree output before semantic commit"));
  text_ = std::move(*text);
  // Pieces are decoded now and stored, so that delivery after the commit hands out ready strings
  // and cannot fail on decoding. The stream is told which token is the last. Without a tokenizer
  // the list holds one empty piece per token, which keeps its indexes in step with the tokens.
  std::vector<std::string> pieces;
  if (tokenizer_) {
    text::TextStream stream(*tokenizer_);
    for (size_t i = 0; i < observed_.size(); ++i) {
      auto piece = stream.next(observed_[i], i + 1 == observed_.size());
      if (!piece)
        return tl::unexpected(decode::boxed(piece.error().message()).value().context(
            "decode candidate-tree token events before semantic commit"));
      pieces.push_back(std::move(*piece));
    }
  } else {
    pieces.resize(observed_.size());
  }
  pieces_ = std::move(pieces);
  // The terminal boundary normally finished the parse already.
  if (auto ok = observe_terminal_tool_calls("candidate-tree semantic commit"); !ok) return ok;
  // The call can fail, or yield false when a cancellation came first. commit_began_ is set only
  // after it yields true, and tells commit_snapshot that it has to close the control.
  auto begun = begin_semantic_commit(control_);
  if (!begun) return tl::unexpected(begun.error().context("candidate-tree checkpoint failed before semantic commit"));
  if (!*begun) return tl::unexpected(cancelled(CancellationPoint::BeforeSemanticCommit));
  commit_began_ = true;
  return {};
}

// Closes a begun commit by moving the control from 2 to 3. Another value at this point means that
// something else changed the control during the commit, and that throws. If no commit began, the
// control is left alone.
void CandidateTreeHost::commit_snapshot(std::vector<JournalRecord>) {
  if (tools_) tools_->discard_checkpoint();
  if (commit_began_) {
    uint8_t expected = 2;
    if (!control_.state.compare_exchange_strong(expected, 3, std::memory_order_acq_rel, std::memory_order_acquire))
      throw support::InternalError("semantic commit must own the generation control");
  }
}

// The abort path. The tool decoder returns to its checkpoint, and a commit that had begun goes
// from 2 to 1, so the control then reads as cancelled. In other states the exchange changes
// nothing, and its result is not needed.
void CandidateTreeHost::restore_snapshot(std::vector<JournalRecord>) {
  if (tools_) tools_->restore_checkpoint();
  uint8_t expected = 2;
  control_.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_acquire);
  // The transaction-local participant values go with the aborted turn.
  snapshot_.reset();
}

// Handles the two seam components and answers false for other calls. The proposer call reads its
// context from the workflow value, whereas the target call takes it from pending_, so the proposer
// has to run before the target.
Boxed<HostedResult> CandidateTreeHost::invoke_hosted(HostedInvocation& call) {
  if (call.component == plan_.proposer && call.inputs == plan_.proposer_inputs) {
    auto it = call.values.find(plan_.proposer_inputs.at(plan_.proposer_context_port));
    if (it == call.values.end())
      return failf("candidate-tree proposer context binding '{}' is unavailable at {}",
                   plan_.proposer_inputs.at(plan_.proposer_context_port), plan_.proposer_location);
    auto context = read_i64(it->second);
    if (!context) return tl::unexpected(context.error());
    if (auto ok = enter_proposer(std::move(*context), call.values); !ok) return tl::unexpected(ok.error());
    return HostedResult{true};
  }
  if (call.component != plan_.target || call.inputs != plan_.target_inputs) return HostedResult{false};
  auto context = complete_target(call.values);
  if (!context) return tl::unexpected(context.error());
  if (!plan_.in_loop_body) {
    // Without an authored loop around the seam, the target repeats the
    // speculation steps itself until a bound ends them.
    while (!terminal_) {
      // complete_target returns the context with the kept tokens appended, and the next proposal
      // starts from that. A step keeps at least one token or fails, so the loop moves towards its
      // bounds with each pass.
      if (auto ok = enter_proposer(std::move(*context), call.values); !ok) return tl::unexpected(ok.error());
      context = complete_target(call.values);
      if (!context) return tl::unexpected(context.error());
    }
    // The steps each wrote their own tokens to the accepted-path binding. The full list replaces
    // them here: steps of 2 and 3 tokens are published as one [1, 5] tensor.
    std::vector<int64_t> ids(generated_.begin(), generated_.end());
    auto published = i64_tensor(std::move(ids), {1, static_cast<int64_t>(generated_.size())});
    if (!published) return tl::unexpected(published.error());
    call.values.insert_or_assign(plan_.accepted_path_binding, std::move(*published));
  }
  return HostedResult{true};
}

// Checks the limits, runs the proposer and stores the parsed proposal with its context in pending_
// for complete_target. A proposal still pending is an error, since the new one would replace it
// unverified.
BoxedStatus CandidateTreeHost::enter_proposer(std::vector<int64_t> context, Values& values) {
  if (pending_)
    return failf("candidate-tree proposer at {} was entered twice before target {} completed the admitted verification "
                 "seam",
                 plan_.proposer_location, plan_.target_location);
  // Having no room left is an error here and not a quiet no-op: complete_target must keep at least
  // one token, and it could keep none.
  if (generated_.size() >= options_.max_new_tokens)
    return failf("candidate-tree proposer at {} was entered after the request's max_new_tokens budget was exhausted; make "
                 "the authored loop condition false before re-entering the seam",
                 plan_.proposer_location);
  if (options_.max_context && context.size() >= *options_.max_context)
    return failf("candidate-tree proposer at {} was entered with context length {}, which already reaches max_context {}; "
                 "make the authored loop zero-trip at the context bound",
                 plan_.proposer_location, context.size(), *options_.max_context);
  // Taken once, at the first step. Afterwards recompute_accepted_path keeps it current, and
  // rebuilding it from values could pick up state written by a speculative run.
  if (!snapshot_) {
    auto snapshot = snapshot_candidate_tree_rollback(plan_, runtime_.workflow->spec, values);
    if (!snapshot) return tl::unexpected(snapshot.error());
    snapshot_ = std::move(*snapshot);
  }
  if (auto ok = checkpoint(CancellationPoint::BeforeProposer); !ok) return ok;
  auto ctx = context_tensor(context);
  if (!ctx) return tl::unexpected(ctx.error());
  auto accepted = i64_tensor({}, {1, 0});
  if (!accepted) return tl::unexpected(accepted.error());
  if (auto ok = invoke_tree_component(plan_.proposer, *ctx, nullptr, *accepted, *snapshot_, values); !ok) return ok;
  if (auto ok = checkpoint(CancellationPoint::AfterProposer); !ok) return ok;
  auto proposal = read_candidate_tree_proposal(values);
  if (!proposal) return tl::unexpected(proposal.error());
  pending_.emplace(Pending{std::move(context), std::move(*proposal)});
  return {};
}

// Verifies the pending proposal and completes one step in a fixed order: run the target, choose
// tokens, cut them to the limits and at an end token, recompute the state, then extend the history
// and generated_. A failure up to the recomputation leaves generated_ unchanged. Returns the
// context with the kept tokens appended, and sets terminal_ when no further step may follow.
Boxed<std::vector<int64_t>> CandidateTreeHost::complete_target(Values& values) {
  if (!pending_)
    return failf("candidate-tree target at {} ran without proposer {} at {} on the same authored control path",
                 plan_.target_location, plan_.proposer, plan_.proposer_location);
  // Moved out and cleared before the target runs, so pending_ is empty afterwards even if a later
  // line fails.
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (!snapshot_) throw support::InternalError("candidate-tree target runs before its rollback snapshot");
  auto ctx = context_tensor(pending.context);
  if (!ctx) return tl::unexpected(ctx.error());
  // Verification runs with an empty accepted path of shape [1, 0]. recompute_accepted_path repeats
  // the target run with the committed tokens in its place.
  auto accepted = i64_tensor({}, {1, 0});
  if (!accepted) return tl::unexpected(accepted.error());
  if (auto ok = invoke_tree_component(plan_.target, *ctx, &pending.proposal, *accepted, *snapshot_, values); !ok)
    return tl::unexpected(ok.error());
  if (auto ok = checkpoint(CancellationPoint::AfterVerifier); !ok) return tl::unexpected(ok.error());
  const bool greedy = options_.greedy || options_.temperature == 0.0f;
  // Greedy verification draws no random numbers. Sampling advances rng_, which belongs to the host
  // and so carries on from step to step.
  auto verified = greedy ? verify_candidate_tree_greedy(pending.proposal, values) : sample_candidate_tree_acceptance(pending.proposal, values);
  if (!verified) return tl::unexpected(verified.error());

  // Caps the step by both limits and guards the subtractions against unsigned wrap-around. With
  // max_new_tokens 10, 8 tokens generated, max_context 100 and a context of 99, the budget leaves
  // 2 and the context 1, so a verified run of 4 tokens is cut to 1.
  uint64_t remaining = options_.max_new_tokens > generated_.size() ? options_.max_new_tokens - generated_.size() : 0;
  if (options_.max_context) {
    const uint64_t room = *options_.max_context > pending.context.size() ? *options_.max_context - pending.context.size() : 0;
    remaining = std::min(remaining, room);
  }
  const size_t take = static_cast<size_t>(std::min<uint64_t>(verified->tokens.size(), remaining));
  if (take == 0)
    return failf("candidate-tree target at {} produced no token within the request budget/context; the authored control "
                 "path must not enter the seam after it becomes zero-trip",
                 plan_.target_location);
  std::vector<uint32_t> kept(verified->tokens.begin(), verified->tokens.begin() + static_cast<std::ptrdiff_t>(take));
  // The end token stays and what follows it goes, so [5, end, 7] becomes [5, end]. The budget cut
  // came first, so an end token beyond the budget does not count.
  for (size_t i = 0; i < kept.size(); ++i)
    if (sampling::is_eos_token(options_, kept[i])) {
      kept.resize(i + 1);
      finish_ = {Kind::EosToken, 0, {}};
      break;
    }
  std::vector<int64_t> context = pending.context;
  context.insert(context.end(), kept.begin(), kept.end());
  // Runs before generated_ grows because it can still fail. It gets the context that includes the
  // kept tokens, not the one the proposal started from.
  if (auto ok = recompute_accepted_path(context, kept, pending.proposal, values); !ok) return tl::unexpected(ok.error());
  AcceptanceRecord record;
  for (const auto& node : pending.proposal.tree.nodes()) record.candidates.push_back(node.token);
  record.parents = pending.proposal.tree.parents();
  // The accepted path is recorded as the verifier returned it, so it can reach further than
  // committed, which holds the tokens left after both cuts.
  record.accepted_path = verified->accepted;
  record.committed = kept;
  history_.push_back(std::move(record));
  generated_.insert(generated_.end(), kept.begin(), kept.end());
  // The counter stops at its maximum instead of wrapping to 0.
  if (speculation_steps_ != UINT64_MAX) ++speculation_steps_;
  // The decoder sees the kept tokens, not the full verified run, so text behind an end token
  // cannot form a tool call.
  if (tools_) {
    if (!tokenizer_) return decode::boxed("candidate-tree tool-call observation requires the package tokenizer before commit");
    if (auto ok = tools_->observe(kept); !ok)
      return tl::unexpected(ok.error().context(std::string(failure_text::kCandidateTreeStagedToolCallObservation)));
  }
  // The order of the tests settles ties. A step that ends on an end token and also fills
  // max_new_tokens counts as Eos, and one that reaches both limits counts as MaxTokens.
  if (finish_.kind == Kind::EosToken) {
    terminal_ = Terminal::Eos;
  } else if (generated_.size() >= options_.max_new_tokens) {
    terminal_ = Terminal::MaxTokens;
  } else if (options_.max_context && context.size() >= *options_.max_context) {
    finish_ = {Kind::Length, 0, {}};
    terminal_ = Terminal::Length;
  } else {
    terminal_.reset();
    return context;
  }
  if (auto ok = observe_terminal_tool_calls(terminal_label); !ok) return tl::unexpected(ok.error());
  return context;
}

// Finishes the tool-call parse once per turn, although both complete_target and semantic_commit
// call it. Calls that were found replace the finish reason set so far, even that of an end token.
// The done flag stays unset when the parse fails.
BoxedStatus CandidateTreeHost::observe_terminal_tool_calls(std::string_view label) {
  if (tool_observation_done_ || !tools_) {
    tool_observation_done_ = true;
    return {};
  }
  auto finished = tools_->finish(label);
  if (!finished) return tl::unexpected(finished.error());
  if (*finished && !(*finished)->empty()) {
    finish_ = {Kind::ToolCalls, 0, {}};
    terminal_ = Terminal::ToolCalls;
    tool_outcome_ = std::move(**finished);
  }
  tool_observation_done_ = true;
  return {};
}

// ---- component runs ----

BoxedStatus CandidateTreeHost::invoke_tree_component(const std::string& component, const OrtTensor& context,
                                                     const TreeProposal* proposal, const OrtTensor& accepted,
                                                     const RollbackSnapshot& snapshot, Values& values) {
  const bool is_proposer = component == plan_.proposer;
  if (!is_proposer && component != plan_.target)
    return failf("candidate-tree component '{}' is neither proposer '{}' nor target '{}'", component, plan_.proposer,
                 plan_.target);
  const auto& inputs = is_proposer ? plan_.proposer_inputs : plan_.target_inputs;
  const auto& outputs = is_proposer ? plan_.proposer_outputs : plan_.target_outputs;
  const std::string& context_port = is_proposer ? plan_.proposer_context_port : plan_.target_context_port;
  std::vector<std::pair<std::string, OrtTensor>> chosen;
  // Picks one tensor per port, trying the dedicated ports first: the context, then for the target
  // the candidates, mask, positions and accepted path. Rollback state comes next and is read from
  // the snapshot, and the workflow value is the last choice. The order matters because a state
  // port also has a workflow value, which may stem from a speculative run.
  for (const auto& [port, value_name] : inputs) {
    const OrtTensor* source = nullptr;
    if (port == context_port) {
      source = &context;
    } else if (!is_proposer && port == plan_.target_candidate_port) {
      auto it = values.find(plan_.candidate_tokens_value);
      if (it == values.end())
        return failf("candidate-tree target input '{}' lost its admitted proposer SSA value '{}'", port,
                     plan_.candidate_tokens_value);
      source = &it->second;
    } else if (!is_proposer && port == plan_.target_mask_port) {
      // A proposer that emits an ancestor mask has already produced the tensor for this port. With
      // parent indices there is no such workflow value, so the mask derived in
      // read_candidate_tree_proposal is passed.
      if (plan_.topology == CandidateTreeAdmission::Topology::AncestorMask) {
        auto it = values.find(plan_.topology_value);
        if (it == values.end())
          return failf("candidate-tree target topology input '{}' lost its admitted proposer SSA value '{}'", port,
                       plan_.topology_value);
        source = &it->second;
      } else {
        if (!proposal) return decode::boxed("candidate-tree target invocation omitted derived ancestor mask");
        source = &proposal->ancestor_mask;
      }
    } else if (!is_proposer && port == plan_.target_positions_port) {
      if (!proposal) return decode::boxed("candidate-tree target invocation omitted position ids");
      source = &proposal->position_ids;
    } else if (!is_proposer && port == plan_.target_accepted_port) {
      source = &accepted;
    } else if (auto state = find_binding_port(runtime_.workflow->spec, component, port)) {
      auto it = snapshot.find(*state);
      if (it == snapshot.end())
        return failf("candidate-tree component '{}' reads unavailable transaction state '{}'", component, *state);
      source = &it->second;
    } else {
      auto it = values.find(value_name);
      if (it == values.end())
        return failf("candidate-tree component '{}' input '{}' references unavailable workflow value '{}'", component,
                     port, value_name);
      source = &it->second;
    }
    auto copy = decode::clone_ort_value(*source);
    if (!copy) return tl::unexpected(copy.error());
    chosen.emplace_back(port, std::move(*copy));
  }
  std::vector<std::pair<std::string, const OrtTensor*>> bound;
  // The pointers refer to elements of chosen, so they are collected after it has stopped growing;
  // a reallocation would leave them dangling.
  for (const auto& [port, t] : chosen) bound.emplace_back(port, &t);
  auto produced = run_stable_onnx_component(runtime_, component, bound, outputs, {}, 1);
  if (!produced) return tl::unexpected(produced.error());
  for (auto& [port, tensor] : *produced) {
    auto it = outputs.find(port);
    if (it == outputs.end()) return failf("candidate-tree component '{}' produced unbound output '{}'", component, port);
    values.insert_or_assign(it->second, std::move(tensor));
  }
  return {};
}

// Gathers the state tensors that a run of the component left in values, with their state and
// workflow names. A participant that the component does not bind read-write, or binds without an
// output port, is skipped. A declared output port that has no binding or no value is an error.
Boxed<std::vector<CandidateTreeHost::StateBinding>> CandidateTreeHost::collect_state_bindings(
    const std::string& component, const Values& values) const {
  const auto& outputs = component == plan_.proposer ? plan_.proposer_outputs : plan_.target_outputs;
  std::vector<StateBinding> out;
  for (const RollbackParticipant& p : plan_.rollback_participants) {
    const Value* alias = find_admitted_binding(runtime_.workflow->spec, component, p.state);
    if (!alias || alias->field(sc::kAliasOutput).absent()) continue;
    const std::string& port = alias->field(sc::kAliasOutput).s;
    auto b = outputs.find(port);
    if (b == outputs.end())
      return failf("candidate-tree state '{}' output port '{}::{}' has no admitted SSA binding", p.state, component, port);
    auto v = values.find(b->second);
    if (v == values.end())
      return failf("candidate-tree accepted-path recomputation did not produce state '{}' binding '{}'", p.state,
                   b->second);
    auto copy = decode::clone_ort_value(v->second);
    if (!copy) return tl::unexpected(copy.error());
    out.push_back({p.state, b->second, std::move(*copy)});
  }
  return out;
}

namespace {

// Gives a recomputation its own map to write into, so that its outputs do not replace those of the
// verification run.
Boxed<Values> copy_values(const Values& values) {
  Values out;
  for (const auto& [name, t] : values) {
    auto copy = decode::clone_ort_value(t);
    if (!copy) return tl::unexpected(copy.error());
    out.emplace(name, std::move(*copy));
  }
  return out;
}

}  // namespace

// Runs both components again on the committed context, because the verification run covered the
// whole tree, including branches that were not accepted. Both reruns read the same old snapshot
// and write into copies. snapshot_ and values are updated only after both have succeeded, so a
// failed rerun leaves them as they were.
BoxedStatus CandidateTreeHost::recompute_accepted_path(const std::vector<int64_t>& context,
                                                       const std::vector<uint32_t>& committed,
                                                       const TreeProposal& proposal, Values& values) {
  auto ctx = context_tensor(context);
  if (!ctx) return tl::unexpected(ctx.error());
  auto committed_tensor =
      i64_tensor(std::vector<int64_t>(committed.begin(), committed.end()), {1, static_cast<int64_t>(committed.size())});
  if (!committed_tensor) return tl::unexpected(committed_tensor.error());
  std::vector<StateBinding> installs;
  // Only the participants' state of the committed path survives a step; a
  // package without participants has nothing to recompute.
  if (!plan_.rollback_participants.empty()) {
    auto target_values = copy_values(values);
    if (!target_values) return tl::unexpected(target_values.error());
    if (auto ok = invoke_tree_component(plan_.target, *ctx, &proposal, *committed_tensor, *snapshot_, *target_values); !ok)
      return ok;
    auto target_states = collect_state_bindings(plan_.target, *target_values);
    if (!target_states) return tl::unexpected(target_states.error());
    // Copied from values and not from target_values, so the proposer's rerun does not see the
    // outputs of the target's rerun.
    auto proposer_values = copy_values(values);
    if (!proposer_values) return tl::unexpected(proposer_values.error());
    auto empty = i64_tensor({}, {1, 0});
    if (!empty) return tl::unexpected(empty.error());
    if (auto ok = invoke_tree_component(plan_.proposer, *ctx, nullptr, *empty, *snapshot_, *proposer_values); !ok)
      return ok;
    auto proposer_states = collect_state_bindings(plan_.proposer, *proposer_values);
    if (!proposer_states) return tl::unexpected(proposer_states.error());
    // Proposer states are appended last, so where both components write the same state, the
    // proposer's tensor is the one that remains after the loop below.
    installs = std::move(*target_states);
    for (auto& s : *proposer_states) installs.push_back(std::move(s));
  }
  for (auto& s : installs) {
    // The state is needed twice: the clone goes into the snapshot that feeds the next step, and
    // the original becomes the workflow value.
    auto copy = decode::clone_ort_value(s.tensor);
    if (!copy) return tl::unexpected(copy.error());
    snapshot_->insert_or_assign(s.state, std::move(*copy));
    values.insert_or_assign(s.binding, std::move(s.tensor));
  }
  values.insert_or_assign(plan_.accepted_path_binding, std::move(*committed_tensor));
  return {};
}

// ---- proposals and verification ----

Boxed<TreeProposal> CandidateTreeHost::read_candidate_tree_proposal(const Values& values) const {
  // Builds a validated tree from the proposer's tokens and topology, then derives the mask and
  // position tensors for the target. This happens before the target is invoked, so an ill-formed
  // tree is refused without a target run.
  auto tok = values.find(plan_.candidate_tokens_value);
  if (tok == values.end())
    return failf("candidate-tree proposer did not produce candidate token value '{}'", plan_.candidate_tokens_value);
  const OrtTensor& tokens = tok->second;
  if (tokens.element_type() != ElementType::Int64)
    return failf("candidate-tree tokens have {}; expected int64", type_text(tokens.element_type()));
  const Shape& shape = tokens.shape();
  if (shape.size() != 2 || shape[0] != 1 || shape[1] < 1)
    return failf("candidate-tree tokens have shape {}; expected isolated [1, candidates] with at least one candidate",
                 ort::render_shape(shape));
  const auto n = static_cast<uint64_t>(shape[1]);
  if (n > plan_.max_proposal_width)
    return failf("candidate-tree proposer emitted {} candidates, exceeding declared max_proposal_width {}", n,
                 plan_.max_proposal_width);
  auto raw = read_i64(tokens);
  if (!raw) return tl::unexpected(raw.error());
  auto ids = speculative::token_from_value(*raw);
  if (!ids) return tl::unexpected(ids.error());
  auto top = values.find(plan_.topology_value);
  if (top == values.end()) return failf("candidate-tree proposer did not produce topology value '{}'", plan_.topology_value);
  const OrtTensor& topology = top->second;
  const auto ni = static_cast<int64_t>(n);
  // Starts out as an error because there is no tree yet; both branches below assign it.
  Boxed<CandidateTree> tree = decode::boxed("");
  if (plan_.topology == CandidateTreeAdmission::Topology::AncestorMask) {
    if (topology.element_type() != ElementType::Bool)
      return failf("candidate-tree ancestor topology has {}; expected bool", type_text(topology.element_type()));
    if (topology.shape() != Shape{1, ni, ni})
      return failf("candidate-tree ancestor topology has shape {}; expected [1, {}, {}]", ort::render_shape(topology.shape()),
                   n, n);
    auto flags = backend(topology.to_vec_bool());
    if (!flags) return tl::unexpected(flags.error());
    std::vector<std::vector<bool>> rows(n);
    // Cuts the flat [1, n, n] buffer into rows. For n = 3, row 1 takes flags 3 to 5.
    for (uint64_t i = 0; i < n; ++i) rows[i].assign(flags->begin() + i * n, flags->begin() + (i + 1) * n);
    tree = speculative::validate_ancestor_mask(std::move(*ids), rows);
  } else {
    if (topology.element_type() != ElementType::Int64)
      return failf("candidate-tree parent topology has {}; expected int64", type_text(topology.element_type()));
    if (topology.shape() != Shape{1, ni})
      return failf("candidate-tree parent topology has shape {}; expected [1, {}]", ort::render_shape(topology.shape()), n);
    auto parents_raw = read_i64(topology);
    if (!parents_raw) return tl::unexpected(parents_raw.error());
    auto parents = speculative::parent_from_version1(*parents_raw);
    if (!parents) return tl::unexpected(parents.error());
    tree = CandidateTree::from_parents(std::move(*ids), std::move(*parents));
  }
  if (!tree) return tl::unexpected(tree.error());
  // Refused before the target embeds the tokens, where an id past its table
  // would fail inside the model.
  if (const auto vocabulary = declared_target_vocabulary())
    for (const auto& node : tree->nodes())
      if (node.token >= *vocabulary)
        return failf("candidate-tree token {} is outside target vocabulary {}", node.token, *vocabulary);
  const auto parents = tree->parents();
  // Without a root no candidate could follow the anchor, and verification would have nothing it
  // could accept.
  if (speculative::candidate_tree_roots(parents, 0, tree->size()).empty())
    return decode::boxed("candidate-tree proposer emitted no root attached to the committed anchor");
  // Siblings need different tokens because verification identifies a child by its token. The same
  // token may still occur under different parents, so the roots and the children of each node are
  // checked as separate groups.
  auto check_siblings = [&](const std::vector<size_t>& children, std::optional<size_t> parent) -> BoxedStatus {
    std::set<uint32_t> seen;
    for (size_t c : children)
      if (!seen.insert(tree->nodes()[c].token).second)
        return failf("candidate-tree siblings under parent {} repeat token {}; target verification could not identify one "
                     "accepted node",
                     parent_debug(parent), tree->nodes()[c].token);
    return {};
  };
  if (auto ok = check_siblings(speculative::candidate_tree_roots(parents, 0, tree->size()), std::nullopt); !ok)
    return tl::unexpected(ok.error());
  for (size_t i = 0; i < tree->size(); ++i)
    if (auto ok = check_siblings(speculative::candidate_tree_children(parents, i, 0, tree->size()), i); !ok)
      return tl::unexpected(ok.error());
  // std::vector<bool> offers no byte array to hand over, so the flags are written out as one byte
  // each, row by row. The mask is taken from the tree, which makes this step the same for both
  // topology forms.
  std::vector<uint8_t> mask_bytes;
  mask_bytes.reserve(n * n);
  for (const auto& row : tree->ancestor_mask())
    for (bool b : row) mask_bytes.push_back(b ? 1 : 0);
  auto mask = backend(OrtTensor::from_raw_bytes(std::move(mask_bytes), {1, ni, ni}, ElementType::Bool));
  if (!mask) return tl::unexpected(mask.error());
  // Siblings are alternatives for the same place in the sequence, so they share a depth and with
  // it a position id.
  std::vector<int64_t> depths;
  for (uint64_t d : tree->depths()) {
    if (d > static_cast<uint64_t>(INT64_MAX)) return decode::boxed("candidate-tree depth exceeds i64");
    depths.push_back(static_cast<int64_t>(d));
  }
  auto positions = i64_tensor(std::move(depths), {1, ni});
  if (!positions) return tl::unexpected(positions.error());
  return TreeProposal{std::move(*tree), std::move(*mask), std::move(*positions)};
}

// Takes the smallest vocabulary declared by the target's candidate port and by the last fixed
// dimension of its verifier output. With 32064 and 32000 the result is 32000, so a token has to
// fit both. Returns nothing if neither is declared; the ids are then checked only after the target
// run, against the width of the rows.
std::optional<uint64_t> CandidateTreeHost::declared_target_vocabulary() const {
  std::optional<uint64_t> vocabulary;
  auto keep = [&](uint64_t v) { vocabulary = vocabulary ? std::min(*vocabulary, v) : v; };
  const PreparedWorkflow& wf = *runtime_.workflow;
  if (auto it = wf.port_vocabularies.find({plan_.target, plan_.target_candidate_port}); it != wf.port_vocabularies.end())
    keep(it->second);
  const Value* target = metadata::component(wf.spec, plan_.target);
  for (const auto& [port, value] : plan_.target_outputs) {
    if (value != plan_.verifier_value || !target) continue;
    const Value* decl = target->field(sc::kComponentPortsKey).field(sc::kPortsOutputs).find(port);
    if (!decl) continue;
    const Value& shape = decl->field(sc::kContractShape);
    if (!shape.items.empty() && shape.items.back().variant == sc::kDimFixed && shape.items.back().items[0].i > 0)
      keep(static_cast<uint64_t>(shape.items.back().items[0].i));
  }
  return vocabulary;
}

Boxed<std::vector<std::vector<float>>> CandidateTreeHost::read_target_logits_rows(size_t nodes,
                                                                                 const Values& values) const {
  auto it = values.find(plan_.verifier_value);
  if (it == values.end())
    return failf("candidate-tree target did not produce declared verifier output '{}'", plan_.verifier_value);
  // The extra row is the anchor's. The last argument is false because these are raw logits and not
  // probabilities.
  return read_probability_rows(it->second, nodes + 1, "target logits", false);
}

// Row 0 scores what follows the anchor and row i + 1 what follows node i, so the rows are split
// that way for the verifier. Reading row 0 needs no check of its own, since nodes + 1 rows were
// required. Ids are tested against the width actually produced, which covers a target that
// declared no vocabulary.
Boxed<TreeVerification> CandidateTreeHost::verify_candidate_tree_greedy(const TreeProposal& proposal, const Values& values) const {
  auto rows = read_target_logits_rows(proposal.tree.size(), values);
  if (!rows) return tl::unexpected(rows.error());
  const size_t vocabulary = (*rows)[0].size();
  for (const auto& node : proposal.tree.nodes())
    if (node.token >= vocabulary)
      return failf("candidate-tree token {} is outside target vocabulary {}", node.token, vocabulary);
  std::vector<std::vector<float>> node_rows(rows->begin() + 1, rows->end());
  return speculative::verify_tree_greedy(proposal.tree, {}, (*rows)[0], node_rows);
}

// Samples a path through the tree from the proposal rows and hands it, with both sets of
// probabilities, to the sampling verifier. Three tensors are needed: proposal probabilities,
// target probabilities and target logits. The logits take no part in the sampling and serve to
// cross-check the target probabilities.
Boxed<TreeVerification> CandidateTreeHost::sample_candidate_tree_acceptance(const TreeProposal& proposal, const Values& values) {
  if (!plan_.proposal_probabilities_value) return decode::boxed("candidate-tree proposal probabilities were not admitted");
  auto q_value = values.find(*plan_.proposal_probabilities_value);
  if (q_value == values.end()) return decode::boxed("candidate-tree proposer omitted declared proposal probabilities");
  if (!plan_.target_probabilities_value) return decode::boxed("candidate-tree target probabilities were not admitted");
  auto p_value = values.find(*plan_.target_probabilities_value);
  if (p_value == values.end()) return decode::boxed("candidate-tree target omitted declared target probabilities");
  const CandidateTree& tree = proposal.tree;
  const size_t n = tree.size();
  auto q = read_probability_rows(q_value->second, n + 1, "proposal probabilities", true);
  if (!q) return tl::unexpected(q.error());
  auto p = read_probability_rows(p_value->second, n + 1, "target probabilities", true);
  if (!p) return tl::unexpected(p.error());
  auto logits = read_target_logits_rows(n, values);
  if (!logits) return tl::unexpected(logits.error());
  if ((*q)[0].size() != (*p)[0].size())
    return failf("candidate-tree proposal vocabulary {} does not match target vocabulary {}", (*q)[0].size(),
                 (*p)[0].size());
  if ((*logits)[0].size() != (*p)[0].size())
    return failf("candidate-tree target logits vocabulary {} does not match declared target probability vocabulary {}",
                 (*logits)[0].size(), (*p)[0].size());
  // A softmax keeps the order of its logits, so both bindings should peak at the same token in
  // each row. A different peak shows that they do not describe the same distribution.
  for (size_t j = 0; j < std::min(logits->size(), p->size()); ++j)
    if (first_max((*logits)[j]) != first_max((*p)[j]))
      return failf("candidate-tree target logits and probability bindings disagree on row {}; bind outputs from the same "
                   "verifier distribution",
                   j);
  if (auto ok = check_proposal_frontier(tree, *q, n + 1); !ok) return tl::unexpected(ok.error());
  const auto parents = tree.parents();
  std::vector<size_t> path;
  std::vector<size_t> frontier = speculative::candidate_tree_roots(parents, 0, n);
  size_t row = 0;
  // Walks from the anchor to a leaf. A draw from the current row picks a child, and that child's
  // own row sits at its index plus 1, so choosing node 2 makes row 3 the next one. The walk ends
  // at a node without children, and path then holds one node per level.
  while (!frontier.empty()) {
    auto t = draw_from_row((*q)[row], rng_.next_uniform());
    if (!t) return tl::unexpected(t.error());
    auto child = speculative::find_child_by_token(tree, frontier, static_cast<uint32_t>(*t));
    if (!child) return decode::boxed("candidate-tree proposal distribution sampled outside its declared frontier");
    path.push_back(*child);
    frontier = speculative::candidate_tree_children(parents, *child, 0, n);
    row = *child + 1;
  }
  speculative::SamplingVerificationInput input{&*q, &*p, path, {}};
  // The verifier gets one pair of uniforms more than the path has nodes: a path of 2 nodes comes
  // with 3 pairs.
  for (size_t i = 0; i <= path.size(); ++i) {
    // Separate statements fix the order of the two draws. As arguments of one call their order
    // would be unspecified, and the same seed could give different results.
    const float a = rng_.next_uniform();
    const float c = rng_.next_uniform();
    input.randoms.emplace_back(a, c);
  }
  return speculative::verify_tree_sampling(tree, input);
}

// ---- the driver ----

std::optional<CandidateTreeSelection> candidate_tree_selection(const PipelineRuntime& runtime) {
  const PreparedWorkflow& wf = *runtime.workflow;
  // A workflow counts as having a selection only with both a speculative contract and an admitted
  // plan; run_candidate_tree refuses to run if either is absent.
  if (!wf.speculative || !wf.admission.candidate_tree) return std::nullopt;
  const CandidateTreeAdmission& plan = *wf.admission.candidate_tree;
  CandidateTreeSelection out{plan.version, plan.proposer, plan.target, {},
                             plan.topology == CandidateTreeAdmission::Topology::ParentIndices ? "parent_indices"
                                                                                              : "ancestor_mask",
                             plan.max_proposal_width, plan.distribution_preserving,
                             plan.proposal_probabilities_value.has_value()};
  for (const RollbackParticipant& p : plan.rollback_participants) out.rollback_participants.push_back(p.state);
  return out;
}

// Ends a request without running a turn. The tool decoder still has to be finished, and since no
// turn opens a checkpoint for it, this function does so itself and restores it if the finish
// fails. Tool calls found this way replace the finish reason passed in.
Boxed<WorkflowGeneration> finish_without_tokens(StagedToolDecoder* tools, std::string_view label,
                                                sampling::FinishReason finish) {
  WorkflowGeneration out;
  out.finish_reason = std::move(finish);
  if (tools) {
    tools->store_checkpoint();
    auto finished = tools->finish(label);
    if (!finished) {
      tools->restore_checkpoint();
      return tl::unexpected(finished.error());
    }
    tools->discard_checkpoint();
    if (*finished && !(*finished)->empty()) out.finish_reason = {Kind::ToolCalls, 0, {}};
    if (auto calls = tools->parsed_calls()) out.tool_calls = std::move(*calls);
  }
  return out;
}

namespace {

// Tells whether the options leave the declared distribution as it is. Verification works on the
// probabilities that the components produced, so a top_k of 40 would have no effect on it; such a
// request is refused instead.
bool sampling_transform_free(const sampling::GenerateOptions& o) {
  return o.temperature == 1.0f && o.min_p == 0.0f && o.top_a == 0.0f && o.frequency_penalty == 0.0f &&
         o.presence_penalty == 0.0f && o.top_p >= 1.0f && o.typical_p >= 1.0f && o.repetition_penalty <= 1.0f &&
         o.top_k == 0 && !o.dry && !o.constraint && !o.xtc && !o.mirostat;
}

// The delivery error after a committed turn: the commit stands.
BoxedError delivery_error(uint64_t count, const std::string& message) {
  return BoxedError::text(fmt::format(
      "candidate-tree output delivery failed after semantic commit for {} token(s); committed state remains durable and "
      "this partial delivery will not be replayed automatically: {}",
      count, message));
}

}  // namespace

// Validates the request, runs the turn and delivers the result. The refusals come first, so an
// unsupported request fails before a component runs or a turn is prepared. Once
// execute_workflow_turn has succeeded, an error no longer takes the committed tokens back, and the
// delivery errors say so in their text.
Boxed<WorkflowGeneration> run_candidate_tree(PipelineRuntime& runtime, const sampling::GenerateOptions& options,
                                             WorkflowExecution request, const text::LoadedTokenizer* tokenizer,
                                             StagedToolDecoder* tools, const TokenSink* sink) {
  const PreparedWorkflow& wf = *runtime.workflow;
  if (auto refusal = wf.admission.refusal()) return decode::boxed(refusal_message(*refusal));
  if (wf.backend == load::EngineDecodeBackend::Native)
    return failf("candidate-tree execution is implemented for the ORT workflow backend; selected backend is {}",
                 load::backend_name(wf.backend));
  if (options.max_new_tokens == 0) return decode::boxed("candidate-tree generation requires max_new_tokens to be positive");
  if (!wf.speculative) return decode::boxed("candidate-tree generation was selected without a speculative contract");
  if (!wf.admission.candidate_tree)
    return decode::boxed("candidate-tree generation has no construction-time SSA/dataflow execution plan");
  const CandidateTreeAdmission& plan = *wf.admission.candidate_tree;
  // Temperature 0 counts as greedy here, as it does in complete_target. Greedy verification uses
  // no proposal probabilities, so the sampling checks do not apply to it.
  if (!options.greedy && options.temperature != 0.0f) {
    if (auto problem = sc::speculative_sampling_refusal(*wf.speculative))
      return failf("candidate-tree sampling admission failed before component execution: {}", *problem);
    if (!sampling_transform_free(options))
      return decode::boxed(
          "candidate-tree sampling currently preserves the exact declared target distribution only; "
          "temperature/logit processors/grammar require matching proposer-side transforms and are refused before "
          "transaction admission");
  }
  // The host works on this control by reference while request is moved away below, so the local
  // shared pointer keeps it alive until the function returns. A request without a control gets a
  // fresh one.
  std::shared_ptr<GenerationControl> control = request.generation_control;
  if (!control) control = std::make_shared<GenerationControl>();
  if (!plan.in_loop_body && options.max_context && request.prompt.tokens.size() >= *options.max_context) {
    // Nothing can be proposed at the context bound: end before any turn.
    return finish_without_tokens(tools, "candidate-tree initial context-limit boundary", {Kind::Length, 0, {}});
  }
  // An authored loop around the seam stops at its token budget; the host
  // keeps the request's own budget and settles the finish reason.
  stop_budget_at_context(request, SequenceContext{request.prompt.tokens.size(), options.max_context});
  auto prepared = prepare_admitted_workflow_turn(runtime, std::move(request));
  if (!prepared) return tl::unexpected(prepared.error());
  CandidateTreeHost host(runtime, plan, options, tokenizer, *control, tools, options.seed.value_or(0));
  auto values = execute_workflow_turn(runtime, std::move(*prepared), &host, nullptr);
  if (!values) return tl::unexpected(values.error());
  auto canonical = read_canonical_tokens(runtime.last_published, plan.canonical.output);
  if (!canonical) return tl::unexpected(canonical.error());
  // Compares what the journal committed with what the host saw being emitted. semantic_commit has
  // already matched the latter with generated_, so the three lists agree from here on.
  if (*canonical != host.observed())
    return failf("candidate-tree committed S4 output '{}' diverged from its admitted authored accepted-path publication "
                 "plan",
                 plan.canonical.output);
  WorkflowGeneration out;
  out.finish_reason = host.finish();
  // If the authored loop stopped because no row was active, the token budget is not what ended the
  // turn, and the reason becomes the end token.
  if (out.finish_reason.kind == Kind::MaxTokens && runtime.last_turn_stats.loop_ended_without_active_row)
    out.finish_reason = {Kind::EosToken, 0, {}};
  // Recorded after the commit, one entry per speculation step, so an aborted turn adds none of
  // them.
  for (uint64_t step = 0; step < host.speculation_steps(); ++step)
    record_component_invocation(runtime, "corvane.speculative-block");
  if (tools)
    if (auto calls = tools->parsed_calls()) out.tool_calls = std::move(*calls);
  const uint64_t count = host.generated().size();
  // A true result means that delivery was cancelled. That is an error only when there is a sink;
  // without one the result is still returned.
  auto checked = output_checkpoint(*control);
  if (!checked) return tl::unexpected(delivery_error(count, "post-commit output checkpoint failed: " + checked.error().render()));
  if (sink && *sink && *checked) return tl::unexpected(delivery_error(count, "delivery was cancelled before the first callback"));
  if (sink && *sink) {
    // The sink is called once per token and gets the finish reason with the last one. Its first
    // error stops the delivery, and the message then gives the number of committed tokens, not of
    // those delivered.
    for (size_t i = 0; i < canonical->size(); ++i) {
      const bool last = i + 1 == canonical->size();
      const std::string piece = i < host.pieces().size() ? host.pieces()[i] : std::string();
      if (auto ok = (*sink)(piece, (*canonical)[i], last ? &out.finish_reason : nullptr); !ok)
        return tl::unexpected(delivery_error(count, fmt::format("callback failed at token {}: {}", i, ok.error().render())));
    }
  }
  out.text = host.text();
  out.token_ids = std::move(*canonical);
  return out;
}

}  // namespace corvane::engine::pipeline
