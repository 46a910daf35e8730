/*
 * Builds a grammar matcher from a constraint's text and, at each decoding step, turns the
 * matcher's answer into one allow flag per candidate. Building tries the tokenizer's token
 * environment first and the decoded-token table second, collecting the errors as text. Afterwards
 * the constraint follows one growing history: it commits the tokens it has not seen yet, then asks
 * for the next step. Matcher, count and step flag describe one shared position, so an instance can
 * serve only one sequence.
 */
#include "corvane/engine/sampling/grammar_constraint.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "corvane/text/tokenizer.h"

namespace corvane::sampling {

namespace {

// Kinds without a case of their own, Json among them, are built as a JSON schema.
text::GrammarKind grammar_kind(ConstraintSpec::Kind kind) {
  switch (kind) {
    case ConstraintSpec::Kind::Regex: return text::GrammarKind::Regex;
    case ConstraintSpec::Kind::Lark: return text::GrammarKind::Lark;
    default: return text::GrammarKind::JsonSchema;
  }
}

}  // namespace

GrammarConstraint::GrammarConstraint(ConstraintSpec::Kind kind, text::GrammarMatcher matcher)
    : kind_(kind), matcher_(std::move(matcher)) {}

std::string_view GrammarConstraint::name() const {
  switch (kind_) {
    case ConstraintSpec::Kind::Regex: return "regex_constraint";
    case ConstraintSpec::Kind::Lark: return "lark_constraint";
    default: return "json_schema_constraint";
  }
}

std::vector<uint8_t> GrammarConstraint::allowed(const SamplingContext& context,
                                                std::span<const TokenCandidate> candidates) const {
  // Starts with refusal, so each early return below refuses all candidates.
  std::vector<uint8_t> flags(candidates.size(), 0);
  std::lock_guard lock(mu_);
  const auto& generated = context.generated_tokens;
  // A history rewound below what the engine has seen cannot be followed.
  if (generated.size() < committed_) return flags;
  // Catches up with the history: with committed_ at 1 and three generated tokens, it commits
  // generated[1] and generated[2]. Only lengths are compared, so the part already committed must
  // not have changed.
  while (committed_ < generated.size()) {
    // The engine takes a token only after computing the step it answers.
    if (!step_ready_ && !matcher_.next_step()) return flags;
    // The tokens a commit would force are not spliced here.
    step_ready_ = false;
    // On refusal committed_ stays where it was, so a later call computes the step anew and tries
    // the same token again.
    if (!matcher_.commit(generated[committed_])) return flags;
    ++committed_;
  }
  // Asked for even when step_ready_ is set, because the flag records only that a step was computed
  // and its mask is not kept.
  auto step = matcher_.next_step();
  if (!step) return flags;
  step_ready_ = true;
  switch (step->kind) {
    case text::GrammarStep::Kind::Mask:
      // The mask is looked up by token id, so candidates may come in any order.
      for (size_t i = 0; i < candidates.size(); ++i) flags[i] = step->mask.allows(candidates[i].id) ? 1 : 0;
      break;
    case text::GrammarStep::Kind::Splice:
      break;  // forced tokens: nothing may be sampled
    case text::GrammarStep::Kind::Complete:
      for (size_t i = 0; i < candidates.size(); ++i) flags[i] = candidates[i].is_eos ? 1 : 0;
      break;
  }
  return flags;
}

tl::expected<text::GrammarEnv, std::string> grammar_env_from_tokenizer(const text::Tokenizer& tokenizer,
                                                                       std::optional<uint32_t> eos_token_id,
                                                                       uint64_t table_size) {
  auto env = text::GrammarEnv::from_tokenizer(tokenizer, eos_token_id, static_cast<size_t>(table_size));
  if (!env) return tl::unexpected(env.error().full_message());
  return std::move(*env);
}

tl::expected<text::GrammarEnv, std::string> grammar_env_from_decoded_tokens(const DecodedTokenTable& table,
                                                                            std::optional<uint32_t> eos_token_id) {
  // Indexed by token id; an id without text stays nullopt, which keeps the later ids in place.
  std::vector<std::optional<std::string>> texts(static_cast<size_t>(table.size()));
  for (uint64_t id = 0; id < table.size(); ++id)
    if (auto t = table.text(id)) texts[static_cast<size_t>(id)] = std::string(*t);
  auto env = text::GrammarEnv::from_decoded_tokens(texts, eos_token_id);
  if (!env) return tl::unexpected(env.error().full_message());
  return std::move(*env);
}

tl::expected<std::unique_ptr<GrammarConstraint>, std::string> build_grammar_constraint(ConstraintSpec::Kind kind,
                                                                                       std::string_view text,
                                                                                       const text::GrammarEnv& env) {
  auto matcher = text::GrammarMatcher::build(grammar_kind(kind), text, env);
  if (!matcher) return tl::unexpected(matcher.error().full_message());
  return std::make_unique<GrammarConstraint>(kind, std::move(*matcher));
}

tl::expected<std::unique_ptr<GrammarConstraint>, SamplingError> init_grammar_constraint(
    ConstraintSpec::Kind kind, std::string_view text, const text::Tokenizer& tokenizer, const DecodedTokenTable& table,
    std::optional<uint32_t> eos_token_id) {
  std::string first;
  // A bad grammar fails here just as a bad environment does, so it is tried again below and both
  // errors are reported.
  if (auto env = grammar_env_from_tokenizer(tokenizer, eos_token_id, table.size())) {
    auto built = build_grammar_constraint(kind, text, *env);
    if (built) return std::move(*built);
    first = built.error();
  } else {
    first = env.error();
  }
  std::string second;
  if (auto env = grammar_env_from_decoded_tokens(table, eos_token_id)) {
    auto built = build_grammar_constraint(kind, text, *env);
    if (built) return std::move(*built);
    second = built.error();
  } else {
    second = env.error();
  }
  return tl::unexpected(SamplingError(fmt::format(
      "failed to initialize the grammar engine with the Hugging Face tokenizer ({}), and the decoded-token fallback "
      "failed too: {}",
      first, second)));
}

tl::expected<std::unique_ptr<TokenConstraint>, SamplingError> TokenizerGrammarBuilder::build(
    const ConstraintSpec& spec, const std::shared_ptr<const DecodedTokenTable>& table,
    const GenerateOptions& options) const {
  // The table is dereferenced unchecked and must not be null; tokenizer_ is a reference, so the
  // tokenizer must outlive this builder.
  auto built = init_grammar_constraint(spec.kind, spec.text, tokenizer_, *table, options.eos_token_id);
  if (!built) return tl::unexpected(std::move(built.error()));
  return std::unique_ptr<TokenConstraint>(std::move(*built));
}

}  // namespace corvane::sampling
