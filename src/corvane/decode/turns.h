// Atomic decoder turns: a baseline of every decoder participant taken before
// a turn decodes and restored when it fails; runner KV moved out of and into
// the dynamic decode session; and per-layer KV gathered by port name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_state.h"

namespace corvane::decode {

struct DecoderStateSnapshot {
  std::optional<std::vector<int64_t>> position_bases;
  TensorMap loop_state_values;
};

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
  uint64_t turn_id = 0;
  DecoderStateSnapshot target;
  std::optional<DraftBaseline> draft;
  uint64_t fed_tokens = 0;
};

Boxed<DecoderStateSnapshot> snapshot_decoder_state(const DecoderState& state);
BoxedStatus restore_loop_state(DecoderState& state, const TensorMap& snapshot);
BoxedStatus rewind_decoder_state(DecoderState& state, uint64_t target, const DecoderStateSnapshot& snapshot);

Boxed<AtomicDecoderTurn> admit_atomic_decoder_turn(uint64_t turn_id, const DecoderParticipants& participants);

// What the engine restores a participant against: the model's paged cache
// and sequence, and whether its pages mirror the KV.
struct ParticipantCache {
  kv::PageTable* cache = nullptr;
  uint64_t sequence = 0;
  bool has_page_mirror = false;
};

// Puts the target (and the draft, when the engine has one) back to the
// baseline. `engine_has_draft` is the engine's own view of its draft model.
BoxedStatus restore_decoder_baseline(AtomicDecoderTurn baseline, DecoderParticipants& participants,
                                     ParticipantCache target_cache, std::optional<ParticipantCache> draft_cache,
                                     bool engine_has_draft);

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
