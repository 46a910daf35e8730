// Constrained decoding: the decoded-token table, the constraint processor
// that masks every token its constraint refuses, and the built-in JSON
// constraint with its incremental scanner and completeness check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/engine/sampling/generate_options.h"
#include "corvane/engine/sampling/sampling_error.h"
#include "corvane/engine/sampling/token_sampling.h"

namespace corvane::sampling {

// What the table needs of a tokenizer: its vocabulary ids (added tokens
// included) and single-id decoding with special tokens skipped.
class TokenizerVocabulary {
 public:
  virtual ~TokenizerVocabulary() = default;
  virtual std::vector<uint32_t> vocabulary_ids() const = 0;
  // None when decoding fails.
  virtual std::optional<std::string> decode_single(uint32_t id) const = 0;
};

// Decoded text per token id, or absent. Built once per tokenizer and shared
// by every request. Ids 0..N-1 (N the vocabulary's size) are held densely;
// vocabulary ids at or beyond N are kept sparsely, so an id far beyond the
// vocabulary's size costs one entry, not a table up to that id.
class DecodedTokenTable {
 public:
  DecodedTokenTable() = default;
  explicit DecodedTokenTable(std::vector<std::optional<std::string>> dense,
                             std::vector<std::pair<uint32_t, std::string>> sparse = {});

  std::optional<std::string_view> text(uint64_t id) const;
  // One past the largest id that has an entry slot.
  uint64_t size() const { return size_; }

 private:
  std::vector<std::optional<std::string>> dense_;
  std::vector<std::pair<uint32_t, std::string>> sparse_;  // sorted by id
  uint64_t size_ = 0;
};

std::shared_ptr<const DecodedTokenTable> build_decoded_token_table(const TokenizerVocabulary& tokenizer);

// One token as a constraint judges it. The text views the table's storage.
struct TokenCandidate {
  std::string_view text;
  uint32_t id = 0;
  bool is_eos = false;
};

// Candidates for ids first..end-1: the table's text (empty when absent or
// beyond the table) and whether the id is an end-of-sequence id.
std::vector<TokenCandidate> collect_token_candidates(const DecodedTokenTable& table, std::span<const uint32_t> eos_ids,
                                                     uint64_t first, uint64_t end);

class TokenConstraint {
 public:
  virtual ~TokenConstraint() = default;
  // One flag per candidate (non-zero: allowed). Candidates beyond the
  // returned flags count as refused.
  virtual std::vector<uint8_t> allowed(const SamplingContext& context,
                                       std::span<const TokenCandidate> candidates) const = 0;
  virtual std::string_view name() const = 0;
};

class ConstraintProcessor final : public LogitsProcessor {
 public:
  ConstraintProcessor(std::shared_ptr<const DecodedTokenTable> table, std::vector<uint32_t> eos_ids,
                      std::unique_ptr<TokenConstraint> constraint);
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return constraint_->name(); }
  bool is_constraint() const override { return true; }

 private:
  std::shared_ptr<const DecodedTokenTable> table_;
  std::vector<uint32_t> eos_ids_;
  std::unique_ptr<TokenConstraint> constraint_;
};

// Builds the constraints of the grammar engine (JSON schema, regular
// expression, Lark). A build without a grammar engine passes none, and such
// constraints are refused when the processors are built.
class GrammarConstraintBuilder {
 public:
  virtual ~GrammarConstraintBuilder() = default;
  virtual tl::expected<std::unique_ptr<TokenConstraint>, SamplingError> build(
      const ConstraintSpec& spec, const std::shared_ptr<const DecodedTokenTable>& table,
      const GenerateOptions& options) const = 0;
};

enum class JsonContainerKind : uint8_t { Object, Array };
enum class JsonScanMode : uint8_t { Structural, String, Number, Literal };

struct JsonContainer {
  JsonContainerKind kind;
  uint8_t state;
};

// Open containers, innermost last. The first levels live inline so that a
// scanner state copies without touching the heap.
class JsonContainerStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  JsonContainer& back() { return size_ <= kInline ? inline_[size_ - 1] : overflow_.back(); }
  void push_back(JsonContainer c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      overflow_.push_back(c);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) overflow_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 24;
  std::array<JsonContainer, kInline> inline_{};
  size_t size_ = 0;
  std::vector<JsonContainer> overflow_;
};

struct JsonScanState {
  JsonContainerStack stack;
  JsonScanMode mode = JsonScanMode::Structural;
  uint8_t sub = 0;
  bool string_is_value = false;
  bool escape_pending = false;
  const char* literal = nullptr;  // "null", "true" or "false"
  uint8_t literal_matched = 0;
  bool top_done = false;
  // A multi-byte UTF-8 character split at the end of the text so far.
  uint8_t utf8_pending = 0;
  uint32_t utf8_value = 0;
};

// Scans `text` from the start; none when it cannot begin one JSON value.
std::optional<JsonScanState> scan_json_prefix(std::string_view text);
// Continues a scan with more text; false when the text becomes invalid. The
// result equals scanning the concatenated text from its start.
bool continue_json_scan(JsonScanState& state, std::string_view more);
bool is_complete_json_state(const JsonScanState& state);
bool is_complete_json_value(std::string_view text);

// Per candidate: EOS ids get `text_complete`; other tokens need non-empty
// text that keeps the generated text a JSON prefix.
std::vector<uint8_t> json_candidate_mask(std::span<const TokenCandidate> candidates, std::string_view generated_text,
                                         bool text_complete);

class JsonConstraint final : public TokenConstraint {
 public:
  std::vector<uint8_t> allowed(const SamplingContext& context,
                               std::span<const TokenCandidate> candidates) const override;
  std::string_view name() const override { return "json_constraint"; }
};

std::unique_ptr<LogitsProcessor> build_json_constraint_processor(const GenerateOptions& options,
                                                                 std::shared_ptr<const DecodedTokenTable> table);

// The stop condition that ends the turn after a committed token whose text
// begins at byte `fresh_from` of the generated text: the first processor's
// earliest match, skipping those where a JSON-constrained text up to the
// match's end is not a complete value.
std::optional<StopMatch> stop_match_for_request(const ProcessorList& processors, const GenerateOptions& options,
                                                const SamplingContext& context, size_t fresh_from);

// Refuses a JSON-constrained turn that ran out of tokens or context before
// its value was complete.
tl::expected<void, SamplingError> check_json_constraint_complete(const GenerateOptions& options,
                                                                 std::string_view generated_text,
                                                                 const FinishReason& finish);

}  // namespace corvane::sampling
