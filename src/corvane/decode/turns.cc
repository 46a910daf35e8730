/*
 * Makes a decoder turn end in one of two ways: committed to the session's stores or restored to
 * where it began. Admission copies loop state, position bases and token records, but not the KV
 * cache, which is later cut back to the admitted length. Results are staged on a TurnTransaction,
 * whose resolution is set once and blocks further staging, commit or abort. commit_turn applies
 * the staged values; restore_decoder_baseline rewinds the participants and then calls abort_turn.
 * Separate helpers at the end collect per-layer key and value tensors and reorder them into
 * head-major floats.
 */
#include "corvane/decode/turns.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/decode/page_mirror.h"
#include "support/internal_error.h"

namespace corvane::decode {

using ort::render_shape;

namespace {
// The guard that each staging, commit and abort function runs first. It succeeds while the
// transaction is unresolved; afterwards the error names the refused operation.
BoxedStatus refuse_resolved(const TurnTransaction& t, std::string_view operation) {
  if (!t.resolution) return {};
  return boxed(metadata::schema::turn_transaction_error(t.transaction, *t.resolution, operation));
}

// Indexed by the enum's numeric value in name_of, so the order must follow AbortReason, and a new
// reason needs its string at the matching place.
constexpr const char* kAbortReasons[] = {"ExecutionFailure", "Cancellation", "CommitFailure"};

// An empty optional is a success that holds an empty optional, which keeps "no value" distinct
// from a failed clone.
Boxed<std::optional<OrtTensor>> clone_optional(const std::optional<OrtTensor>& v) {
  if (!v) return std::optional<OrtTensor>();
  auto copy = clone_ort_value(*v);
  if (!copy) return tl::unexpected(copy.error());
  return std::optional<OrtTensor>(std::move(*copy));
}

// Keeps the original error as the cause, so the clone's own message is not lost behind the general
// one.
BoxedError participant_copy_failed(const BoxedError& cause) {
  return BoxedError{"failed to snapshot a semantic state participant", std::make_shared<const BoxedError>(cause)};
}
}  // namespace

// Only the payload needs a tensor clone and can fail on it; the remaining fields are plain copies.
Boxed<OutputStreamState> clone_stream_state(const OutputStreamState& state) {
  auto payload = clone_optional(state.payload);
  if (!payload) return tl::unexpected(payload.error());
  return OutputStreamState{std::move(*payload), state.head, state.sequence, state.lineage, state.closed};
}

std::string_view name_of(AbortReason reason) { return kAbortReasons[static_cast<size_t>(reason)]; }

metadata::schema::DebugNode debug_node(const OutputStreamBaseline& b) {
  using metadata::schema::DebugNode;
  return DebugNode::record("OutputStreamBaseline", {{"output", DebugNode::str(b.output)},
                                                    {"stream", metadata::schema::output_stream_id_form(b.stream)},
                                                    {"head", DebugNode::num(b.head)},
                                                    {"sequence", DebugNode::num(b.sequence)},
                                                    {"lineage", DebugNode::num(b.lineage)},
                                                    {"closed", DebugNode::boolean(b.closed)}});
}

metadata::schema::DebugNode debug_node(const TurnOutcome& o) {
  using metadata::schema::DebugNode;
  std::vector<std::pair<std::string, DebugNode>> fields{
      {"transaction", metadata::schema::turn_transaction_id_form(o.transaction)},
      {"baseline", metadata::schema::turn_baseline_id_form(o.baseline)}};
  // A commit fills the reason and streams with defaults, so they are left out here rather than
  // printed as if they meant something.
  if (o.kind == TurnOutcome::Kind::Committed) return DebugNode::record("Committed", std::move(fields));
  std::vector<DebugNode> streams;
  streams.reserve(o.streams.size());
  for (const auto& b : o.streams) streams.push_back(debug_node(b));
  fields.emplace_back("reason", DebugNode::atom(std::string(name_of(o.reason))));
  fields.emplace_back("streams", DebugNode::list(std::move(streams)));
  return DebugNode::record("AbortToBaseline", std::move(fields));
}

std::string outcome_debug(const TurnOutcome& o, bool pretty) { return debug_node(o).render(pretty); }

// The pointer refers into the transaction's map and is valid only while that entry exists. Null
// means that no snapshot was taken under this name.
const OrtTensor* find_semantic_snapshot(const TurnTransaction& transaction, const std::string& state) {
  auto it = transaction.semantic_snapshots.find(state);
  return it == transaction.semantic_snapshots.end() ? nullptr : &it->second;
}

// Staging the same name again replaces the earlier value. An empty optional is not ignored:
// commit_turn erases the stored state for it.
BoxedStatus stage_semantic_state(TurnTransaction& transaction, const std::string& state, std::optional<OrtTensor> value) {
  if (auto st = refuse_resolved(transaction, "stage semantic state"); !st) return st;
  transaction.staged_states.insert_or_assign(state, std::move(value));
  return {};
}

// Advances each cursor by one, so 4 becomes 5, and holds at UINT64_MAX instead of wrapping to 0. A
// second call advances them again, so call it once per turn.
BoxedStatus stage_effect_cursors(TurnTransaction& transaction) {
  if (auto st = refuse_resolved(transaction, "stage effect cursors"); !st) return st;
  for (auto& [name, cursor] : transaction.effect_cursors)
    if (cursor != UINT64_MAX) ++cursor;
  return {};
}

// Replaces the whole staged map; streams staged by an earlier call but absent from `states` are
// dropped.
BoxedStatus stage_output_publication_state(TurnTransaction& transaction, StreamStates states) {
  if (auto st = refuse_resolved(transaction, "stage output publication state"); !st) return st;
  transaction.staged_outputs = std::move(states);
  return {};
}

// Marks the transaction aborted and reports the stream positions recorded at admission, not the
// staged ones. It moves no decoder state itself; restore_decoder_baseline does that before calling
// it.
Boxed<TurnOutcome> abort_turn(TurnTransaction& transaction, AbortReason reason) {
  if (auto st = refuse_resolved(transaction, "abort to the admitted baseline"); !st) return tl::unexpected(st.error());
  std::vector<OutputStreamBaseline> streams;
  for (const auto& [key, s] : transaction.stream_baselines)  // ordered by output, then stream
    streams.push_back({key.first, key.second, s.head, s.sequence, s.lineage, s.closed});
  transaction.resolution = TurnResolution::Aborted;
  return TurnOutcome{TurnOutcome::Kind::AbortToBaseline, transaction.transaction, transaction.baseline, reason,
                     std::move(streams)};
}

// Works in three phases: clone the staged values, build map nodes from the clones, then move the
// nodes into the stores. An error returned from the first two leaves the stores untouched and the
// transaction unresolved, with its staged values intact, so the caller can still retry or abort.
Boxed<TurnOutcome> commit_turn(TurnTransaction& transaction, CommittedStores& stores) {
  if (auto st = refuse_resolved(transaction, "commit durable state"); !st) return tl::unexpected(st.error());
  const TurnOutcome committed{TurnOutcome::Kind::Committed, transaction.transaction, transaction.baseline, {}, {}};
  // Without a session there is no key to store under, so staged values are not written anywhere
  // and only the resolution changes.
  if (!transaction.session) {
    transaction.resolution = TurnResolution::Committed;
    return committed;
  }
  const std::string& session = *transaction.session;
  // The write sets, every value copied.
  std::vector<std::pair<std::string, std::optional<OrtTensor>>> state_set;
  for (const auto& [name, value] : transaction.staged_states) {
    auto copy = clone_optional(value);
    if (!copy) return tl::unexpected(participant_copy_failed(copy.error()));
    state_set.emplace_back(name, std::move(*copy));
  }
  std::vector<std::pair<StreamKey, OutputStreamState>> output_set;
  for (const auto& [key, state] : transaction.staged_outputs) {
    auto copy = clone_stream_state(state);
    if (!copy) return tl::unexpected(copy.error());
    output_set.emplace_back(key, std::move(*copy));
  }
  // Room for every entry before any store changes: the entries become nodes
  // of the stores' own map kinds, so applying them splices without
  // allocating and cannot fail half-way.
  decltype(stores.states) state_nodes;
  std::vector<std::pair<std::string, std::string>> state_removals;
  decltype(stores.effects) effect_nodes;
  decltype(stores.outputs) output_nodes;
  // Updated before each loop below, so the handler can report which write set ran out of memory.
  const char* stage = "failed to reserve the atomic turn state write set";
  try {
    for (auto& [name, value] : state_set) {
      if (value)
        state_nodes.insert_or_assign({session, name}, std::move(*value));
      else
        state_removals.emplace_back(session, name);
    }
    stage = "failed to reserve the atomic turn effect write set";
    // Writes each cursor the transaction holds, whether or not stage_effect_cursors has advanced
    // it.
    for (const auto& [name, cursor] : transaction.effect_cursors) effect_nodes.insert_or_assign({session, name}, cursor);
    stage = "failed to reserve the atomic turn output write set";
    for (auto& [key, state] : output_set)
      output_nodes.insert_or_assign({session, key.first, key.second}, std::move(state));
  } catch (const std::bad_alloc& e) {
    return tl::unexpected(BoxedError{stage, std::make_shared<const BoxedError>(BoxedError::text(e.what()))});
  }
  // For a key already in the store, only the value is moved and the spare node is freed; for a new
  // key, the node itself is handed over.
  auto splice = [](auto& store, auto& nodes) {
    while (!nodes.empty()) {
      auto node = nodes.extract(nodes.begin());
      if (auto it = store.find(node.key()); it != store.end())
        it->second = std::move(node.mapped());
      else
        store.insert(std::move(node));
    }
  };
  splice(stores.states, state_nodes);
  // A staged name goes either into the nodes or into the removals, never both, so this cannot
  // erase a value just written. Erasing a key the store lacks does nothing.
  for (const auto& key : state_removals) stores.states.erase(key);
  splice(stores.effects, effect_nodes);
  splice(stores.outputs, output_nodes);
  // Set last, so a transaction marked committed has all its writes in the stores.
  transaction.resolution = TurnResolution::Committed;
  return committed;
}

Boxed<TurnOutcome> commit_turn(TurnTransaction& transaction) {
  // With a session, the writes would land in the temporary stores below and vanish on return.
  if (transaction.session) throw support::InternalError("a session's turn transaction commits into its stores");
  CommittedStores none;
  return commit_turn(transaction, none);
}

// Clones each loop tensor into a new object, so later changes to the live tensors do not reach the
// snapshot. The KV tensors are not included.
Boxed<DecoderStateSnapshot> snapshot_decoder_state(const DecoderState& state) {
  DecoderStateSnapshot snap;
  snap.position_bases = state.position_bases;
  for (const auto& [name, t] : state.loop_state_values) {
    auto copy = clone_ort_value(t);
    if (!copy) return tl::unexpected(copy.error());
    snap.loop_state_values[name] = std::make_shared<OrtTensor>(std::move(*copy));
  }
  return snap;
}

// Builds the complete map before replacing the live one, so a failed clone leaves the state as it
// was. Cloning again also keeps the snapshot's tensors separate from the ones the decoder goes on
// to use.
BoxedStatus restore_loop_state(DecoderState& state, const TensorMap& snapshot) {
  TensorMap next;
  for (const auto& [name, t] : snapshot) {
    auto copy = clone_ort_value(t);
    if (!copy) return tl::unexpected(copy.error());
    next[name] = std::make_shared<OrtTensor>(std::move(*copy));
  }
  state.loop_state_values = std::move(next);
  return {};
}

// Restores the loop state and position bases, and rewinds the runner when there is one. Cached KV
// tensors and pages are the job of rewind_decoder_kv.
BoxedStatus rewind_decoder_state(DecoderState& state, uint64_t target, const DecoderStateSnapshot& snapshot) {
  if (!has_runner(state.runner)) {
    if (auto st = restore_loop_state(state, snapshot.loop_state_values); !st) return st;
  } else {
    TensorMap taken = std::move(state.loop_state_values);
    // A moved-from map has unspecified contents, so it is cleared to make sure the runner's rewind
    // sees it empty. If that rewind fails, the old values are put back.
    state.loop_state_values.clear();
    if (auto st = rewind_decoder_runner(state, target); !st) {
      state.loop_state_values = std::move(taken);
      return st;
    }
    if (auto st = restore_loop_state(state, snapshot.loop_state_values); !st) return st;
  }
  // Comes after the steps that can fail, so new bases are never paired with a loop state that was
  // not restored.
  state.position_bases = snapshot.position_bases;
  return {};
}

// Only reads the participants. The snapshots are taken before the transaction begins, so a failed
// clone leaves no open turn behind. The fed_tokens saved here become the rewind targets if the
// turn is aborted.
Boxed<AtomicDecoderTurn> admit_atomic_decoder_turn(uint64_t turn_id, const DecoderParticipants& participants) {
  auto target = snapshot_decoder_state(participants.target.state);
  if (!target) return tl::unexpected(target.error().context("cannot admit atomic decoder turn for target state"));
  std::optional<DraftBaseline> draft;
  if (participants.draft) {
    auto snap = snapshot_decoder_state(participants.draft->state);
    if (!snap) return tl::unexpected(snap.error().context("cannot admit atomic decoder turn for draft state"));
    draft = DraftBaseline{participants.draft->context_tokens, participants.draft->fed_tokens, std::move(*snap)};
  }
  return AtomicDecoderTurn{participants.target.context_tokens, TurnTransaction::begin(turn_id), std::move(*target),
                           std::move(draft),
                           participants.target.fed_tokens};
}

// Validates a rewind without changing anything. The page cache is asked only if there is something
// to cut: the target differs from the cursor, the decoder carries KV and a cache is present.
BoxedStatus check_kv_rewind(const KvRewindTarget& t, uint64_t target, bool refuse_runner) {
  const DecoderState& state = *t.state;
  if (auto st = check_decoder_rewind(state, *t.cursor, target, t.mirror != nullptr, refuse_runner); !st) return st;
  if (target != *t.cursor && state.carries_kv && t.cache)
    if (auto st = t.cache->check_rewind(t.sequence, target); !st)
      return boxed(fmt::format("Failed to validate KV sequence {} rewind to {}: {}", t.sequence, target,
                               st.error().message()));
  return {};
}

// Cuts KV back to `target` by one of four routes: runner, sliding window, full reset, or rebuild
// from pages. The cursor moves only after the chosen route succeeds. A decoder that carries no KV
// skips the routes and just has its counters moved.
BoxedStatus rewind_decoder_kv(const KvRewindTarget& t, uint64_t target, const KvRewindOptions& options) {
  if (auto st = check_kv_rewind(t, target, options.refuse_runner); !st) return st;
  DecoderState& state = *t.state;
  const uint64_t current = *t.cursor;
  if (target == current) return {};
  if (state.carries_kv) {
    // Having no page cache counts as success. The message template comes from the options and is
    // parsed at run time, so it must accept the sequence, the target and the cause, in that order.
    auto cut_pages = [&]() -> BoxedStatus {
      if (!t.cache) return {};
      if (auto st = t.cache->rewind(t.sequence, target); !st)
        return boxed(fmt::format(fmt::runtime(options.page_failure), t.sequence, target, st.error().message()));
      return {};
    };
    if (has_runner(state.runner)) {
      if (auto st = cut_pages(); !st) return st;
      // With runner_by_caller set, the caller must rewind the runner itself, or it stays ahead of
      // the pages that were just cut.
      if (!options.runner_by_caller)
        if (auto st = rewind_decoder_runner(state, target); !st) return st;
    } else if (state.sliding_window) {
      if (auto st = rewind_windowed_kv(state, current, target); !st) return st;
      if (auto st = cut_pages(); !st) return st;
    } else if (target == 0) {
      // Nothing survives a rewind to 0, so this route needs neither a mirror nor a rebuild.
      if (auto st = cut_pages(); !st) return st;
      state.cached_kv.clear();
    } else {
      // The pages hold what the decoder consumed; its past KV is rebuilt
      // from them before they are cut, so a failure changes nothing.
      if (!t.cache || !t.mirror) return boxed("cannot rewind ORT KV tensors without paged KV materialization");
      auto rebuilt = kv_tensors_from_pages(*t.mirror, *t.cache, t.sequence, target);
      if (!rebuilt) return tl::unexpected(rebuilt.error());
      if (auto st = cut_pages(); !st) return st;
      TensorMap kv;
      for (auto& [name, tensor] : *rebuilt) kv[name] = std::make_shared<OrtTensor>(std::move(tensor));
      state.cached_kv = std::move(kv);
    }
  }
  *t.cursor = target;
  // Lowers the mirrored count but never raises it: for target 9, a count of 12 becomes 9 and a
  // count of 5 stays 5.
  if (t.mirrored) *t.mirrored = std::min(*t.mirrored, target);
  return {};
}

// Rewinds the KV first, then the runner, loop state and position bases through
// rewind_decoder_state, and replaces the context tokens last. `cursor` is passed on by pointer, so
// rewind_decoder_kv updates the caller's variable.
BoxedStatus restore_kv_baseline(const ParticipantCache& cache, DecoderState& state, uint64_t& cursor, uint64_t target,
                                const std::vector<uint32_t>& baseline_context, std::vector<uint32_t>& context,
                                const DecoderStateSnapshot& snapshot) {
  const KvRewindTarget t{cache.cache, cache.sequence, cache.mirror, &state, &cursor, cache.mirrored};
  if (auto st = rewind_decoder_kv(t, target, {false, true, kBaselineRestoreFailure}); !st) return st;
  if (auto st = rewind_decoder_state(state, target, snapshot); !st) return st;
  context = baseline_context;
  return {};
}

namespace {
BoxedStatus restore_participant(DecoderParticipant& p, const ParticipantCache& cache, uint64_t target,
                                const DecoderStateSnapshot& snapshot, const std::vector<uint32_t>& context) {
  // fed_tokens serves as the cursor, since it counts what the decoder consumed; the context list
  // is restored separately.
  return restore_kv_baseline(cache, p.state, p.fed_tokens, target, context, p.context_tokens, snapshot);
}
}  // namespace

// Restores the target, then the draft, and resolves the transaction only when both have succeeded,
// so an AbortToBaseline outcome means that the participants are back. The baseline is taken by
// value and is used up by the call.
Boxed<TurnOutcome> restore_decoder_baseline(AtomicDecoderTurn baseline, DecoderParticipants& participants,
                                            ParticipantCache target_cache, std::optional<ParticipantCache> draft_cache,
                                            bool engine_has_draft, AbortReason reason) {
  if (auto st = restore_participant(participants.target, target_cache, baseline.fed_tokens, baseline.target,
                                    baseline.context_tokens);
      !st)
    return tl::unexpected(st.error().context("failed to restore target decoder participant to atomic-turn baseline"));
  // With a draft engine, both the live and the admitted draft must exist; without one, neither
  // may. A draft dropped during the turn fails here, when the target has already been restored.
  const bool consistent = engine_has_draft ? (participants.draft && baseline.draft) : (!participants.draft && !baseline.draft);
  if (!consistent)
    return boxed(
        "cannot abort atomic decoder turn: draft participant topology changed during execution; retain the admitted "
        "draft session until the turn resolves");
  if (participants.draft) {
    if (auto st = restore_participant(*participants.draft, draft_cache.value_or(ParticipantCache{}),
                                      baseline.draft->fed_tokens, baseline.draft->snapshot,
                                      baseline.draft->context_tokens);
        !st)
      return tl::unexpected(st.error().context("failed to restore draft decoder participant to atomic-turn baseline"));
  }
  return abort_turn(baseline.transaction, reason);
}

Boxed<KvExport> export_kv_zero_copy(const DecoderState& state) {
  // get_if gives null when the state holds another kind of runner, which becomes an error here
  // rather than an exception.
  const auto* d = std::get_if<DynamicRunner>(&state.runner);
  if (!d) return boxed("no ZeroCopyRebind PastPresent runner to export KV from");
  auto out = export_kv(**d);
  if (!out) return tl::unexpected(BoxedError::from(out.error()));
  return std::move(*out);
}

// Takes the export by value and moves it into the runner, so the caller gives up its copy.
// `length` is handed to the runner together with the tensors.
BoxedStatus import_kv_zero_copy(DecoderState& state, uint64_t length, KvExport exported) {
  auto* d = std::get_if<DynamicRunner>(&state.runner);
  if (!d) return boxed("no ZeroCopyRebind PastPresent runner to import KV into");
  if (auto st = import_kv(**d, length, std::move(exported)); !st) return tl::unexpected(BoxedError::from(st.error()));
  return {};
}

// Expects names alternating key and value by layer, and pairs past with present ones. It stops at
// the shorter list and ignores an unpaired last name: 5 past and 4 present names give 2 layers.
std::vector<LayerKvPorts> layer_kv_port_names(const std::vector<std::string>& past,
                                              const std::vector<std::string>& present) {
  std::vector<LayerKvPorts> out;
  for (size_t i = 0; 2 * i + 1 < past.size() && 2 * i + 1 < present.size(); ++i)
    out.push_back({past[2 * i], present[2 * i], past[2 * i + 1], present[2 * i + 1]});
  return out;
}

namespace {
// Converts to float32 even where that loses precision, and keeps the shape, which head_major needs
// to find the axes.
Boxed<NamedKv> widen(const OrtTensor& t) {
  auto v = t.to_vec_f32_lossy();
  if (!v) return tl::unexpected(BoxedError::from(v.error()));
  return NamedKv{std::move(*v), t.shape()};
}
}  // namespace

// Looks up each layer's key and value by name and widens them. An unknown name and an index past
// the end of `outputs` give the same error, and one failure discards the layers collected so far.
Boxed<std::vector<LayerKvOutputs>> collect_named_outputs(const std::vector<LayerKvNames>& layers,
                                                         const std::map<std::string, size_t>& output_index,
                                                         const std::vector<std::shared_ptr<OrtTensor>>& outputs) {
  std::vector<LayerKvOutputs> out;
  for (const auto& layer : layers) {
    LayerKvOutputs record;
    // Pairs each name with the field to fill, so key and value go through the same checks.
    for (auto [name, slot] : {std::pair{&layer.key, &record.key}, std::pair{&layer.value, &record.value}}) {
      auto it = output_index.find(*name);
      if (it == output_index.end() || it->second >= outputs.size()) return boxed(fmt::format("missing output '{}'", *name));
      auto w = widen(*outputs[it->second]);
      if (!w) return tl::unexpected(w.error());
      *slot = std::move(*w);
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Does the same as collect_named_outputs, but finds the tensors directly by name instead of
// through an index.
Boxed<std::vector<LayerKvOutputs>> export_named_kv(const std::vector<LayerKvNames>& layers,
                                                   const std::map<std::string, std::shared_ptr<OrtTensor>>& exported) {
  std::vector<LayerKvOutputs> out;
  for (const auto& layer : layers) {
    LayerKvOutputs record;
    for (auto [name, slot] : {std::pair{&layer.key, &record.key}, std::pair{&layer.value, &record.value}}) {
      auto it = exported.find(*name);
      if (it == exported.end()) return boxed(fmt::format("exported KV missing '{}'", *name));
      auto w = widen(*it->second);
      if (!w) return tl::unexpected(w.error());
      *slot = std::move(*w);
    }
    out.push_back(std::move(record));
  }
  return out;
}

// With 8 heads of size 64 and no declared axis, [1, 8, 128, 64] gives head 1 and sequence 2, while
// [1, 128, 8, 64] gives head 2 and sequence 1. [1, 8, 8, 64] is refused unless the layout declares
// the sequence axis; declaring 2 leaves axis 1 as the head.
Boxed<KvAxes> locate_kv_axes(const std::string& port, const Shape& shape, const KvLayout& layout) {
  const size_t rank = shape.size();
  if (rank < 3)
    return boxed(fmt::format("KV tensor '{}' has shape {}; expected a batch, head, sequence and head-size layout", port,
                             render_shape(shape)));
  // The head size is the last axis and the batch the first. The sequence
  // axis comes from the port's contract; without one, it is the axis left
  // over once the head axis is found by its size, and two axes of the head
  // count's size are refused rather than guessed between.
  KvAxes axes;
  axes.head_dim = rank - 1;
  if (layout.seq_axis) {
    axes.seq = *layout.seq_axis;
  } else if (rank == 4) {
    std::vector<size_t> sized;
    for (size_t i = 1; i < 3; ++i)
      if (shape[i] == static_cast<int64_t>(layout.heads)) sized.push_back(i);
    if (sized.size() > 1)
      return boxed(fmt::format(
          "cannot tell the head axis of KV tensor '{}' from shape {}: axes {} and {} both have size {}; declare the KV "
          "layout of the port",
          port, render_shape(shape), sized[0], sized[1], layout.heads));
    // If neither axis has the head count's size, this falls back to 2, and the search for a head
    // axis below then reports the mismatch.
    axes.seq = sized.size() == 1 && sized[0] == 2 ? 1 : 2;
  } else {
    axes.seq = rank - 2;
  }
  // Axis 0 is the batch and the last axis the head size, so a declared sequence axis must lie
  // strictly between them.
  if (axes.seq == 0 || axes.seq >= axes.head_dim)
    return boxed(fmt::format("KV tensor '{}' declares sequence axis {} outside shape {}", port, axes.seq, render_shape(shape)));
  if (shape[axes.head_dim] != static_cast<int64_t>(layout.head_dim))
    return boxed(fmt::format("KV tensor '{}' has shape {}; its last axis should be the head size {}", port,
                             render_shape(shape), layout.head_dim));
  // The sequence axis is skipped, so a sequence that happens to be as long as the head count does
  // not make a declared layout ambiguous. With more than four axes, several candidates can still
  // remain.
  std::vector<size_t> head_candidates;
  for (size_t i = 1; i < rank - 1; ++i)
    if (i != axes.seq && shape[i] == static_cast<int64_t>(layout.heads)) head_candidates.push_back(i);
  if (rank == 3) {
    // [batch, sequence, heads * head size] folds the heads into the last axis.
    if (layout.heads != 1)
      return boxed(fmt::format("KV tensor '{}' has shape {} without a head axis for {} heads", port, render_shape(shape),
                               layout.heads));
    // Setting head equal to seq marks a tensor without a head axis of its own; head_major tests
    // for this and treats it as one head.
    axes.head = axes.seq;
    return axes;
  }
  if (head_candidates.empty())
    return boxed(fmt::format("KV tensor '{}' has shape {} without an axis of {} heads", port, render_shape(shape),
                             layout.heads));
  if (head_candidates.size() > 1)
    return boxed(fmt::format(
        "cannot tell the head axis of KV tensor '{}' from shape {}: axes {} and {} both have size {}; declare the KV "
        "layout of the port",
        port, render_shape(shape), head_candidates[0], head_candidates[1], layout.heads));
  axes.head = head_candidates[0];
  return axes;
}

namespace {
// Copies batch row 0 into [head, token, head size] order, whichever of the two middle axes comes
// first, and returns the sequence length through `tokens`.
Boxed<std::vector<float>> head_major(const std::string& port, const NamedKv& kv, const KvLayout& layout,
                                     uint64_t& tokens) {
  auto axes = locate_kv_axes(port, kv.shape, layout);
  if (!axes) return tl::unexpected(axes.error());
  const Shape& s = kv.shape;
  std::vector<uint64_t> stride(s.size(), 1);
  // Row-major strides, filled from the right: shape [1, 2, 3, 4] gives 24, 12, 4, 1.
  // locate_kv_axes has already refused ranks below 3, so size() - 1 cannot wrap.
  for (size_t i = s.size() - 1; i-- > 0;) stride[i] = stride[i + 1] * static_cast<uint64_t>(s[i + 1]);
  const uint64_t heads = axes->head == axes->seq ? 1 : static_cast<uint64_t>(s[axes->head]);
  tokens = static_cast<uint64_t>(s[axes->seq]);
  const uint64_t dim = static_cast<uint64_t>(s[axes->head_dim]);
  std::vector<float> out;
  out.reserve(heads * tokens * dim);
  for (uint64_t h = 0; h < heads; ++h)
    for (uint64_t t = 0; t < tokens; ++t) {
      // For that shape with head axis 1 and sequence axis 2, head 1 and token 2 start at 2 * 4 + 1
      // * 12 = 20. The last axis has stride 1, so the `dim` values from there are contiguous and
      // can be copied as one range.
      uint64_t base = t * stride[axes->seq] + (axes->head == axes->seq ? 0 : h * stride[axes->head]);
      out.insert(out.end(), kv.values.begin() + static_cast<ptrdiff_t>(base),
                 kv.values.begin() + static_cast<ptrdiff_t>(base + dim));
    }
  return out;
}
}  // namespace

// Turns each layer's key and value into head-major blocks, with the token count taken from the
// key. Names serve only the error messages, so a list shorter than `layers` is accepted and the
// port is then reported as empty.
Boxed<std::vector<LayerKvBlocks>> layer_kv_blocks(const std::vector<LayerKvOutputs>& layers,
                                                  const std::vector<LayerKvNames>& names, const KvLayout& layout) {
  std::vector<LayerKvBlocks> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    LayerKvBlocks b;
    uint64_t vt = 0;
    auto k = head_major(i < names.size() ? names[i].key : "", layers[i].key, layout, b.tokens);
    if (!k) return tl::unexpected(k.error());
    auto v = head_major(i < names.size() ? names[i].value : "", layers[i].value, layout, vt);
    if (!v) return tl::unexpected(v.error());
    b.key = std::move(*k);
    b.value = std::move(*v);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace corvane::decode
