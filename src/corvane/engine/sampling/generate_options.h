// The generation options that token choice reads, and why a turn finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::sampling {

struct StopSequence {
  enum class Kind : uint8_t { Text, Tokens };
  Kind kind = Kind::Text;
  std::string text;              // Text: UTF-8 bytes
  std::vector<uint32_t> tokens;  // Tokens: token ids

  static StopSequence from_text(std::string t) { return {Kind::Text, std::move(t), {}}; }
  static StopSequence from_tokens(std::vector<uint32_t> ids) { return {Kind::Tokens, {}, std::move(ids)}; }
};

struct ConstraintSpec {
  enum class Kind : uint8_t { Json, JsonSchema, Regex, Lark };
  Kind kind = Kind::Json;
  std::string text;  // schema, pattern or grammar text; empty for Json
};

struct DryOptions {
  std::vector<uint32_t> sequence_breakers;
  uint64_t allowed_length = 2;
  float multiplier = 0.0f;
  float base = 1.75f;
};

enum class MirostatMode : uint8_t { V1, V2 };

struct MirostatOptions {
  MirostatMode mode = MirostatMode::V2;
  float tau = 5.0f;
  float eta = 0.1f;
};

struct XtcOptions {
  float probability = 0.0f;
  float threshold = 0.1f;
};

struct PromptLookupSpeculation {
  uint64_t ngram = 0;
  uint64_t max_tokens = 0;
};

// Prompt lookup needs a key of at least one token and room to draft one: the
// first of `ngram` and `max_tokens` that is zero, by name, else nothing.
inline std::optional<std::string_view> zero_prompt_lookup_option(uint64_t ngram, uint64_t max_tokens) {
  if (ngram == 0) return "ngram";
  if (max_tokens == 0) return "max_tokens";
  return std::nullopt;
}

struct MtpConfig {
  std::string head_model;
  std::string target_hidden_output;
  std::string embedding_weights;
  std::string lm_head_weights;
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_speculative_tokens = 0;
  bool operator==(const MtpConfig&) const = default;
};

struct Eagle3Speculation {
  std::vector<std::string> target_hidden_outputs;
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_speculative_tokens = 0;
};

// Modes whose options have no rule here (none, draft model, ...).
struct OtherSpeculation {};

using SpeculativeMode = std::variant<OtherSpeculation, PromptLookupSpeculation, MtpConfig, Eagle3Speculation>;

struct GenerateOptions {
  uint64_t max_new_tokens = 256;
  std::optional<uint64_t> max_context;
  std::optional<uint64_t> num_speculative_tokens;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float top_a = 0.0f;
  float typical_p = 1.0f;
  float repetition_penalty = 1.0f;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  uint64_t top_k = 0;
  bool greedy = false;
  bool stop_on_eos = true;
  std::vector<uint32_t> eos_token_ids;
  std::optional<uint32_t> eos_token_id;
  std::optional<uint64_t> seed;
  std::optional<uint64_t> top_logprobs;
  std::optional<uint64_t> repetition_window;
  std::optional<DryOptions> dry;
  std::optional<MirostatOptions> mirostat;
  std::optional<XtcOptions> xtc;
  std::vector<StopSequence> stop;
  std::optional<ConstraintSpec> constraint;
  SpeculativeMode speculative;
};

struct FinishReason {
  enum class Kind : uint8_t { MaxTokens, EosToken, StopSequence, Length, ToolCalls };
  Kind kind = Kind::MaxTokens;
  uint64_t stop_index = 0;  // StopSequence only
  std::string stop_text;    // StopSequence only
};

}  // namespace corvane::sampling
