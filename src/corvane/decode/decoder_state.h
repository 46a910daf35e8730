// The engine's per-model decode state: port roles, carried KV and loop
// state, sliding-window bookkeeping and an optional session runner that
// keeps the KV inside ONNX Runtime; the full-graph step, rewind, window trim
// and the target model's forward step over the paged KV cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/decode/decode_session.h"
#include "corvane/decode/decode_values.h"
#include "corvane/decode/static_cache.h"
#include "corvane/kv/page_table.h"
#include "ostrel/onnx/scan_proto.h"

namespace corvane::decode {

struct PageMirror;

// ---- decode path -----------------------------------------------------------

enum class DecodePathKind : uint8_t { PastPresent, StaticCache, Generic };

struct DecodePath {
  DecodePathKind kind = DecodePathKind::Generic;
  std::optional<uint64_t> max_len;
  std::optional<uint64_t> sliding_window;
  std::optional<uint64_t> sink_tokens;
  bool shared_buffer = false;
  std::string to_string() const;
};

enum class StateAliasing : uint8_t { Permitted, Required, Forbidden };

struct ProviderKvFacts {
  std::optional<uint64_t> kv_capacity;
  bool fixed_capacity_present_binding = false;
};

Boxed<DecodePath> resolve_past_present_path(const DecoderAbi* abi, std::optional<StateAliasing> aliasing,
                                            std::optional<uint64_t> window, uint64_t sink_tokens,
                                            const ProviderKvFacts& provider);

// Whether a node of the graph, or of any subgraph held in a node attribute
// at any depth, satisfies `pred`.
bool any_graph_node(const ostrel::onnx::ScanGraphProto& graph,
                    const std::function<bool(const ostrel::onnx::ScanNodeProto&)>& pred);
// No node, subgraphs included, is the standard ONNX Attention operator
// (domain empty or "ai.onnx").
bool lacks_onnx_attention(const ostrel::onnx::ScanGraphProto& graph);

enum class StatePortAccess : uint8_t { ReadWrite, ReadOnly };
struct StatePortAlias {
  std::optional<uint32_t> layer;
  std::string input;
  std::optional<std::string> output;
  StatePortAccess access = StatePortAccess::ReadWrite;
};
void register_state_port_alias(std::map<std::string, std::string>& map, const StatePortAlias& alias);

// ---- decoder state ---------------------------------------------------------

struct NoRunner {};
using DynamicRunner = std::unique_ptr<DecodeSession>;
using StaticRunner = std::unique_ptr<StaticCacheDecoder>;
using DecodeSessionRunner = std::variant<NoRunner, DynamicRunner, StaticRunner>;

uint64_t runner_cursor(const DecodeSessionRunner& runner);
bool has_runner(const DecodeSessionRunner& runner);

using TensorMap = std::map<std::string, std::shared_ptr<OrtTensor>>;

struct DecoderState {
  std::optional<uint64_t> sliding_window;
  std::optional<PositionSpec> positions;
  DecodeSessionRunner runner;
  std::vector<std::string> kv_inputs;
  std::vector<std::pair<std::string, std::string>> loop_state_pairs;
  std::optional<std::string> input_ids_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_input;
  std::optional<std::string> logits_output;
  std::optional<std::vector<int64_t>> position_bases;
  TensorMap cached_kv;
  std::map<std::string, std::string> present_to_past;
  TensorMap loop_state_values;
  uint64_t kv_cursor = 0;
  uint64_t sink_tokens = 0;
  uint64_t retained_length = 0;
  bool carries_kv = false;
};

// The target participant: its state and the context it decodes.
struct DecoderParticipant {
  DecoderState state;
  std::vector<uint32_t> context_tokens;
  uint64_t fed_tokens = 0;
};

using SessionHandle = std::shared_ptr<const ort::OrtSession>;

Boxed<DecoderState> build_decoder_state(const ort::OrtSession& session, const std::optional<PositionSpec>& positions,
                                        const DecoderAbi* abi, uint64_t fixed_state_budget);
// `spare`: shared KV buffers of a finished session that a shared-buffer
// runner takes in place of new ones when they fit.
Boxed<DecoderState> build_decoder_state_for_path(const SessionHandle& session, const DecodePath& path,
                                                 const DecoderAbi* abi, const std::optional<PositionSpec>& positions,
                                                 uint64_t fixed_state_budget,
                                                 std::shared_ptr<const SpareSharedKv> spare = nullptr);

Boxed<std::vector<std::vector<float>>> dynamic_runner_logits(DecodeSession& s, const std::vector<uint32_t>& tokens,
                                                             uint64_t past_length);
Boxed<uint32_t> dynamic_runner_argmax(DecodeSession& s, const std::vector<uint32_t>& tokens, uint64_t past_length);
Boxed<std::vector<std::vector<float>>> static_runner_logits(StaticCacheDecoder& d, const std::vector<uint32_t>& tokens);
// The sequence rows of a [V], [S, V] or [B, S, V] logits tensor (those of
// the first batch entry); every extent must be positive.
Boxed<std::vector<std::vector<float>>> logits_rows(const OrtTensor& logits);
// The position of the declared logits output among the session's outputs.
Boxed<size_t> logits_output_index(const std::vector<std::string>& names, const std::optional<std::string>& declared);

// ---- full-graph step -------------------------------------------------------

Boxed<std::vector<std::shared_ptr<OrtTensor>>> run_full_graph_step(const ort::OrtSession& session, DecoderState& state,
                                                                   const std::vector<uint32_t>& tokens,
                                                                   uint64_t past_length);
Boxed<OrtTensor> build_integer_input(const std::vector<int64_t>& values, const Shape& shape, const TensorDecl& input);
Boxed<OrtTensor> empty_kv_input(const TensorDecl& input);
Boxed<OrtTensor> zero_loop_state_input(const TensorDecl& input);
Boxed<uint64_t> state_input_element_count(const TensorDecl& input);
BoxedStatus check_fixed_state_budget(const std::vector<TensorDecl>& inputs, const std::vector<std::string>& names,
                                     uint64_t budget_bytes);

// ---- rewind and window -----------------------------------------------------

BoxedStatus check_decoder_rewind(const DecoderState& state, uint64_t current, uint64_t target, bool has_page_mirror,
                                 bool refuse_runner_rewind);
BoxedStatus rewind_decoder_runner(DecoderState& state, uint64_t target);
BoxedStatus rewind_windowed_kv(DecoderState& state, uint64_t current, uint64_t target);
BoxedStatus trim_windowed_kv(DecoderState& state, const std::vector<TensorDecl>& kv_input_decls, uint64_t length);

// ---- target forward step ---------------------------------------------------

struct PendingTokens {
  std::vector<uint32_t> tokens;
  uint64_t past_length = 0;
};

Boxed<PendingTokens> pending_step_tokens(const DecoderParticipant& p);
// With a page mirror, the forward operations copy each step's present KV into
// the sequence's pages; without one they only advance the sequence.
BoxedStatus prefill_in_window_chunks(const ort::OrtSession& session, const PageMirror* mirror, kv::PageTable& cache,
                                     uint64_t sequence,
                                     DecoderParticipant& p, PendingTokens& pending);
Boxed<std::vector<float>> decode_session_forward(const ort::OrtSession& session, const PageMirror* mirror,
                                                 kv::PageTable& cache, uint64_t sequence, DecoderParticipant& p);
// The same step returning the logits row of every position it fed.
Boxed<std::vector<std::vector<float>>> decode_session_forward_rows(const ort::OrtSession& session,
                                                                   const PageMirror* mirror, kv::PageTable& cache,
                                                                   uint64_t sequence, DecoderParticipant& p);
// The last position's state of the named hidden-state output: [H], [S, H],
// [1, S, H], or C x H values of a [1, S, C, H] hyper-connection state.
Boxed<std::vector<float>> extract_target_hidden_state(const std::vector<std::string>& names,
                                                      const std::vector<std::shared_ptr<OrtTensor>>& outputs,
                                                      const std::string& name);
struct HiddenStates {
  std::vector<float> logits;
  std::vector<std::vector<float>> hidden;
};
Boxed<HiddenStates> read_speculative_hidden_states(const ort::OrtSession& session, const PageMirror* mirror,
                                                   kv::PageTable& cache, uint64_t sequence, DecoderParticipant& p,
                                                   const std::vector<std::string>& names);
Boxed<std::pair<std::vector<float>, std::vector<float>>> read_target_hidden_state(const ort::OrtSession& session,
                                                                                  const PageMirror* mirror,
                                                                                  kv::PageTable& cache,
                                                                                  uint64_t sequence,
                                                                                  DecoderParticipant& p,
                                                                                  const std::string& name);
Boxed<std::optional<uint32_t>> greedy_decode_step(const ort::OrtSession& session, const PageMirror* mirror,
                                                  kv::PageTable& cache, uint64_t sequence, DecoderParticipant& p);
Boxed<std::vector<std::vector<float>>> step_decode_session(DecoderState& state, const std::vector<uint32_t>& tokens,
                                                           uint64_t past_length);
Boxed<std::optional<uint32_t>> step_decode_session_argmax(DecoderState& state, const std::vector<uint32_t>& tokens,
                                                          uint64_t past_length);
BoxedStatus apply_kv_sliding_window(kv::PageTable& cache, uint64_t sequence, const DecoderState& state);
bool is_gather_index_overflow_text(std::string_view text);

}  // namespace corvane::decode
