// What a decoder package declares about its graph ports. The package reader
// fills it from the model's metadata; until then callers build it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::decode {

struct StaticCacheIoSpec {
  std::string write_indices_input;
  std::string kv_sequence_length_input;
  std::vector<std::string> key_cache_inputs;
  std::vector<std::string> value_cache_inputs;
  std::vector<std::string> key_cache_outputs;
  std::vector<std::string> value_cache_outputs;
};

struct StatePair {
  std::string input;
  std::string output;
  // How the state starts and how each step's output takes its place; the
  // engine supports "zeros" and "replace" (empty: those defaults).
  std::string init;
  std::string update;
};

enum class SequenceInputKind : uint8_t { TokenIds, InputsEmbeds };

struct DecoderAbi {
  std::optional<SequenceInputKind> sequence_source;
  std::optional<std::string> token_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> encoder_hidden_states_input;
  std::optional<std::string> audio_features_input;
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::vector<std::string> cross_kv_inputs;
  std::vector<std::string> cross_kv_outputs;
  std::vector<StatePair> state_pairs;
  std::optional<std::vector<std::string>> optional_inputs;
  std::optional<StaticCacheIoSpec> static_cache;
};

}  // namespace corvane::decode
