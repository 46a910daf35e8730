// Grammar-engine constraints: JSON-schema, regular-expression and Lark
// constraints enforced by the grammar engine (our llguidance binding). The
// engine's token environment comes from the package tokenizer, or, when the
// engine cannot take that tokenizer, from the decoded-token table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/text/grammar.h"

namespace corvane::text {
class Tokenizer;
}

namespace corvane::sampling {

// The grammar engine's constraint of one request. `allowed` feeds the engine
// the tokens generated since its last call, then answers with the engine's
// mask; any failure while decoding refuses every candidate instead of
// raising.
class GrammarConstraint final : public TokenConstraint {
 public:
  GrammarConstraint(ConstraintSpec::Kind kind, text::GrammarMatcher matcher);
  std::vector<uint8_t> allowed(const SamplingContext& context, std::span<const TokenCandidate> candidates) const override;
  // "json_schema_constraint", "regex_constraint" or "lark_constraint".
  std::string_view name() const override;

 private:
  ConstraintSpec::Kind kind_;
  mutable std::mutex mu_;
  mutable text::GrammarMatcher matcher_;
  mutable uint64_t committed_ = 0;
  mutable bool step_ready_ = false;  // the engine's step for `committed_` tokens is computed
};

tl::expected<text::GrammarEnv, std::string> grammar_env_from_tokenizer(const text::Tokenizer& tokenizer,
                                                                       std::optional<uint32_t> eos_token_id,
                                                                       uint64_t table_size);
tl::expected<text::GrammarEnv, std::string> grammar_env_from_decoded_tokens(const DecodedTokenTable& table,
                                                                            std::optional<uint32_t> eos_token_id);
tl::expected<std::unique_ptr<GrammarConstraint>, std::string> build_grammar_constraint(ConstraintSpec::Kind kind,
                                                                                       std::string_view text,
                                                                                       const text::GrammarEnv& env);

// The tokenizer's environment first, then the decoded-token fallback; when
// both fail, one error names the first failure and carries the second.
tl::expected<std::unique_ptr<GrammarConstraint>, SamplingError> init_grammar_constraint(
    ConstraintSpec::Kind kind, std::string_view text, const text::Tokenizer& tokenizer, const DecodedTokenTable& table,
    std::optional<uint32_t> eos_token_id);

// The builder the engine hands to processor building, over its tokenizer.
class TokenizerGrammarBuilder final : public GrammarConstraintBuilder {
 public:
  explicit TokenizerGrammarBuilder(const text::Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
  tl::expected<std::unique_ptr<TokenConstraint>, SamplingError> build(
      const ConstraintSpec& spec, const std::shared_ptr<const DecodedTokenTable>& table,
      const GenerateOptions& options) const override;

 private:
  const text::Tokenizer& tokenizer_;
};

}  // namespace corvane::sampling
