// Atomic decoder turns: a baseline of every decoder participant taken before
// a turn decodes and restored when it fails; runner KV moved out of and into
// the dynamic decode session; and per-layer KV gathered by port name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/decode/decoder_state.h"
#include "corvane/metadata/schema/schema_engine.h"

namespace corvane::decode {

struct DecoderStateSnapshot {
  std::optional<std::vector<int64_t>> position_bases;
  TensorMap loop_state_values;
};

// ---- turn transactions ----------------------------------------------------
//
// Every turn runs in one transaction: it is opened from the committed
// stores, collects what the turn wants to make durable (semantic session
// state, effect cursors, output stream states), and ends exactly once: a
// commit writes all three write sets or none of them, an abort leaves the
// stores untouched and reports the stream positions a consumer rolls back
// to. A decoder turn continues no workflow session, so its transaction
// admits no state and no stream.

using metadata::schema::TurnResolution;
enum class AbortReason : uint8_t { ExecutionFailure, Cancellation, CommitFailure };

// One published stream of an output. Its counters mean what the output's
// family makes them mean (see the publication journal).
struct OutputStreamState {
  std::optional<OrtTensor> payload;
  uint64_t head = 0;
  uint64_t sequence = 0;
  uint64_t lineage = 0;
  bool closed = false;
};
Boxed<OutputStreamState> clone_stream_state(const OutputStreamState& state);

// (output name, stream identity); an emit that names no stream publishes on
// the stream named like its output.
using StreamKey = std::pair<std::string, std::string>;
using StreamStates = std::map<StreamKey, OutputStreamState>;

// One admitted output stream as an abort reports it, for the consumer to
// roll back to.
struct OutputStreamBaseline {
  std::string output;
  std::string stream;
  uint64_t head = 0;
  uint64_t sequence = 0;
  uint64_t lineage = 0;
  bool closed = false;
  bool operator==(const OutputStreamBaseline&) const = default;
};

struct TurnOutcome {
  enum class Kind : uint8_t { Committed, AbortToBaseline };
  Kind kind = Kind::Committed;
  uint64_t transaction = 0;
  uint64_t baseline = 0;
  AbortReason reason = AbortReason::ExecutionFailure;  // AbortToBaseline only
  std::vector<OutputStreamBaseline> streams;             // AbortToBaseline only
};
// "Committed { transaction: TurnTransactionId(3), baseline: TurnBaselineId(3) }"
// and the AbortToBaseline form with its reason and streams; `pretty` puts
// every field on its own line.
metadata::schema::DebugNode debug_node(const OutputStreamBaseline& baseline);
metadata::schema::DebugNode debug_node(const TurnOutcome& outcome);
std::string_view name_of(AbortReason reason);
std::string outcome_debug(const TurnOutcome& outcome, bool pretty = false);

// What the committed turns of a runtime have made durable, shared by all its
// sessions: the session id in every key keeps them apart.
struct CommittedStores {
  std::map<std::pair<std::string, std::string>, OrtTensor> states;  // (session, state)
  std::map<std::pair<std::string, std::string>, uint64_t> effects;  // (session, effect)
  std::map<std::tuple<std::string, std::string, std::string>, OutputStreamState> outputs;  // (session, output, stream)
};

struct TurnTransaction {
  std::optional<std::string> session;
  uint64_t baseline = 0;
  uint64_t transaction = 0;
  std::optional<TurnResolution> resolution;  // absent while open
  // Admitted baselines and what the turn has staged over them; every map
  // holds its own copies.
  std::map<std::string, OrtTensor> semantic_snapshots;
  StreamStates stream_baselines;
  std::map<std::string, std::optional<OrtTensor>> staged_states;
  std::map<std::string, uint64_t> effect_cursors;
  StreamStates staged_outputs;
  bool provisional_revisions = false;  // the publication mode

  // Opens the transaction of `turn_id`; its baseline carries the same number.
  static TurnTransaction begin(uint64_t turn_id) {
    TurnTransaction t;
    t.baseline = turn_id;
    t.transaction = turn_id;
    return t;
  }
};

// The snapshot of a semantic state taken at admission, if any.
const OrtTensor* find_semantic_snapshot(const TurnTransaction& transaction, const std::string& state);
// Staging on a resolved transaction is refused and drops what it was given.
BoxedStatus stage_semantic_state(TurnTransaction& transaction, const std::string& state, std::optional<OrtTensor> value);
// Every effect cursor advances by one, saturating.
BoxedStatus stage_effect_cursors(TurnTransaction& transaction);
BoxedStatus stage_output_publication_state(TurnTransaction& transaction, StreamStates states);

// Aborts an open transaction to its admitted baseline, listing every
// admitted stream; a resolved one is refused and left as it is.
Boxed<TurnOutcome> abort_turn(TurnTransaction& transaction, AbortReason reason);
// Commits an open transaction: the write sets are built in full before any
// store changes, so a failure leaves the transaction open and the stores as
// they were. A transaction without a session writes nothing.
Boxed<TurnOutcome> commit_turn(TurnTransaction& transaction, CommittedStores& stores);
// A decoder turn's commit: its transaction has no session and no store.
Boxed<TurnOutcome> commit_turn(TurnTransaction& transaction);

struct DecoderParticipants {
  DecoderParticipant target;
  std::optional<DecoderParticipant> draft;
};

struct DraftBaseline {
  std::vector<uint32_t> context_tokens;
  uint64_t fed_tokens = 0;
  DecoderStateSnapshot snapshot;
};

struct AtomicDecoderTurn {
  std::vector<uint32_t> context_tokens;
  TurnTransaction transaction;
  DecoderStateSnapshot target;
  std::optional<DraftBaseline> draft;
  uint64_t fed_tokens = 0;
};

Boxed<DecoderStateSnapshot> snapshot_decoder_state(const DecoderState& state);
BoxedStatus restore_loop_state(DecoderState& state, const TensorMap& snapshot);
BoxedStatus rewind_decoder_state(DecoderState& state, uint64_t target, const DecoderStateSnapshot& snapshot);

Boxed<AtomicDecoderTurn> admit_atomic_decoder_turn(uint64_t turn_id, const DecoderParticipants& participants);

struct PageMirror;

// One decoder sequence as a KV rewind sees it: its pages (none when the
// model keeps no paged KV) and the page mirror that rebuilds plain past
// tensors from them, the decoder, the positions it has consumed, and the
// leading positions the pages hold (lowered with a rewind; optional).
struct KvRewindTarget {
  kv::PageTable* cache = nullptr;
  uint64_t sequence = 0;
  const PageMirror* mirror = nullptr;
  DecoderState* state = nullptr;
  uint64_t* cursor = nullptr;
  uint64_t* mirrored = nullptr;
};

// A failed page rewind, formatted with (sequence, target, cause).
inline constexpr const char* kKvRewindFailure = "Failed to rewind KV sequence {} to {}: {}";
inline constexpr const char* kBaselineRestoreFailure =
    "failed to restore atomic-turn KV participant {} to baseline position {}: {}";

struct KvRewindOptions {
  // Refuses decoders whose KV lives inside a decode runner.
  bool refuse_runner = false;
  // The caller's decoder-state restore moves the runner back (it sets the
  // runner's loop state aside first); the rewind cuts only the pages.
  bool runner_by_caller = false;
  const char* page_failure = kKvRewindFailure;
};

// The checks that run before anything changes.
BoxedStatus check_kv_rewind(const KvRewindTarget& t, uint64_t target, bool refuse_runner);
// Moves the sequence's pages and the decoder's own KV back to `target`
// positions: a runner's, a window's, or plain past tensors rebuilt from the
// pages. A decoder without KV has nothing to move. On failure the decoder
// keeps its KV and cursor.
BoxedStatus rewind_decoder_kv(const KvRewindTarget& t, uint64_t target, const KvRewindOptions& options);

// What the engine restores a participant against: the model's paged cache
// and sequence, the page mirror when the pages hold the KV, and how many
// leading positions the pages hold.
struct ParticipantCache {
  kv::PageTable* cache = nullptr;
  uint64_t sequence = 0;
  const PageMirror* mirror = nullptr;
  uint64_t* mirrored = nullptr;
};

// Moves one participant back to `target`: rewinds its KV (as
// `rewind_decoder_kv`, a failed page cut in the abort's own words), then its
// state, and puts the baseline's context back.
BoxedStatus restore_kv_baseline(const ParticipantCache& cache, DecoderState& state, uint64_t& cursor, uint64_t target,
                                const std::vector<uint32_t>& baseline_context, std::vector<uint32_t>& context,
                                const DecoderStateSnapshot& snapshot);

// Puts the target (and the draft, when the engine has one) back to the
// baseline, then aborts the turn's transaction and returns its outcome.
// `engine_has_draft` is the engine's own view of its draft model.
Boxed<TurnOutcome> restore_decoder_baseline(AtomicDecoderTurn baseline, DecoderParticipants& participants,
                                            ParticipantCache target_cache, std::optional<ParticipantCache> draft_cache,
                                            bool engine_has_draft, AbortReason reason = AbortReason::ExecutionFailure);

Boxed<KvExport> export_kv_zero_copy(const DecoderState& state);
BoxedStatus import_kv_zero_copy(DecoderState& state, uint64_t length, KvExport exported);

struct LayerKvPorts {
  std::string past_key, present_key, past_value, present_value;
};
std::vector<LayerKvPorts> layer_kv_port_names(const std::vector<std::string>& past, const std::vector<std::string>& present);

struct NamedKv {
  std::vector<float> values;
  Shape shape;
};
struct LayerKvOutputs {
  NamedKv key;
  NamedKv value;
};
struct LayerKvNames {
  std::string key;
  std::string value;
};

Boxed<std::vector<LayerKvOutputs>> collect_named_outputs(const std::vector<LayerKvNames>& layers,
                                                         const std::map<std::string, size_t>& output_index,
                                                         const std::vector<std::shared_ptr<OrtTensor>>& outputs);
Boxed<std::vector<LayerKvOutputs>> export_named_kv(const std::vector<LayerKvNames>& layers,
                                                   const std::map<std::string, std::shared_ptr<OrtTensor>>& exported);

// The geometry of one layer's KV: its head count and head size, and the
// sequence axis its port contract declares, when it declares one.
struct KvLayout {
  uint64_t heads = 0;
  uint64_t head_dim = 0;
  std::optional<size_t> seq_axis;
};
struct KvAxes {
  size_t head = 0;
  size_t seq = 0;
  size_t head_dim = 0;
};
// Finds the head, sequence and head-size axes of a KV tensor of `port`.
// Axes are never guessed between two of equal size: that is refused.
Boxed<KvAxes> locate_kv_axes(const std::string& port, const Shape& shape, const KvLayout& layout);

struct LayerKvBlocks {
  std::vector<float> key;    // head, token, head-size order
  std::vector<float> value;
  uint64_t tokens = 0;
};
Boxed<std::vector<LayerKvBlocks>> layer_kv_blocks(const std::vector<LayerKvOutputs>& layers,
                                                  const std::vector<LayerKvNames>& names, const KvLayout& layout);

}  // namespace corvane::decode
