/*
 * Wraps the Rust grammar engine's C calls in owning C++ types. An environment is built from a
 * tokenizer or a decoded-token table, a matcher is compiled over it, and the caller then
 * alternates next_step() and commit(). When the library's build, mask and commit calls return
 * nonzero, its message is copied out and freed by take() and becomes a TextError. The grammar
 * position lives in the library's constraint; this side keeps the count of committed tokens.
 */
#include "corvane/text/grammar.h"

#include <fmt/format.h>

#include <bit>

#include "corvane/text/abi_util.h"
#include "corvane/text/tokenizer.h"
#include "corvane/text/velk_text_abi.h"

namespace corvane::text {

using detail::bytes;
using detail::take;

namespace {
// The custom deleter makes the last GrammarEnv copy free the library object.
std::shared_ptr<VtGrammarEnv> share(VtGrammarEnv* raw) { return {raw, vt_grammar_env_free}; }
}  // namespace

tl::expected<GrammarEnv, TextError> GrammarEnv::from_tokenizer(const Tokenizer& tokenizer,
                                                               std::optional<std::uint32_t> eos,
                                                               std::optional<std::size_t> vocab_size) {
  // An explicit 0 is refused here because the call below passes 0 for an absent size, so the two
  // would look alike.
  if (vocab_size && *vocab_size == 0) return tl::unexpected(TextError::grammar("vocabulary size 0"));
  VtGrammarEnv* raw = nullptr;
  VtBytes err{};
  // The eos id travels with a presence flag, since 0 is a valid token id.
  if (vt_grammar_env_from_tokenizer(tokenizer.handle(), eos.has_value(), eos.value_or(0), vocab_size.value_or(0),
                                    &raw, &err) != 0) {
    return tl::unexpected(TextError::grammar(take(err)));
  }
  return GrammarEnv(share(raw));
}

tl::expected<GrammarEnv, TextError> GrammarEnv::from_decoded_tokens(std::span<const std::optional<std::string>> table,
                                                                    std::optional<std::uint32_t> eos) {
  std::string all;
  std::vector<std::size_t> ends;
  ends.reserve(table.size());
  static constexpr std::string_view kEosBytes = "\xFF<eos>";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (eos && i == *eos) {
      all += kEosBytes;
    } else if (table[i]) {
      all += *table[i];
    }
    // Each id gets an end offset, even when it adds no bytes, so its text runs from the previous
    // end to its own. For "a", "b", "ab", absent, eos the ends are 1, 2, 4, 4, 10.
    ends.push_back(all.size());
  }
  VtGrammarEnv* raw = nullptr;
  VtBytes err{};
  if (vt_grammar_env_from_token_bytes(bytes(all), ends.data(), ends.size(), eos.value_or(0), &raw, &err) != 0) {
    return tl::unexpected(TextError::grammar(take(err)));
  }
  return GrammarEnv(share(raw));
}

std::size_t GrammarEnv::vocab_size() const { return vt_grammar_env_vocab_size(handle_.get()); }

std::uint32_t GrammarEnv::eos_token_id() const { return vt_grammar_env_eos(handle_.get()); }

std::optional<std::string> GrammarEnv::token_bytes(std::uint32_t id) const {
  VtBytes out{};
  if (!vt_grammar_env_token_bytes(handle_.get(), id, &out)) return std::nullopt;
  return take(out);
}

std::size_t TokenMask::count() const {
  std::size_t n = 0;
  for (std::uint32_t w : words) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

void GrammarMatcher::Free::operator()(VtConstraint* c) const { vt_constraint_free(c); }

tl::expected<GrammarMatcher, TextError> GrammarMatcher::build(GrammarKind kind, std::string_view text,
                                                              const GrammarEnv& env) {
  // Checked before the engine sees the text; exactly kMaxGrammarBytes still passes.
  if (text.size() > kMaxGrammarBytes) {
    return tl::unexpected(TextError::grammar(
        fmt::format("grammar text of {} bytes is above the limit of {} bytes", text.size(), kMaxGrammarBytes)));
  }
  const std::int32_t code = kind == GrammarKind::JsonSchema ? kVtGrammarJsonSchema
                            : kind == GrammarKind::Regex    ? kVtGrammarRegex
                                                            : kVtGrammarLark;
  VtConstraint* raw = nullptr;
  VtBytes err{};
  if (vt_constraint_new(env.handle(), code, bytes(text), text.size(), &raw, &err) != 0) {
    return tl::unexpected(TextError::grammar(take(err)));
  }
  // The matcher takes ownership of raw and stores its own copy of env, so the caller may drop
  // theirs.
  return GrammarMatcher(raw, env);
}

std::size_t GrammarMatcher::vocab_size() const { return vt_constraint_vocab_size(handle_.get()); }

tl::expected<GrammarStep, TextError> GrammarMatcher::next_step() {
  GrammarStep step;
  step.mask.size = vocab_size();
  // Rounds up to whole 32-bit words, so 33 ids need 2 words and 512 need 16.
  step.mask.words.assign((step.mask.size + 31) / 32, 0);
  std::int32_t kind = 0;
  VtBytes err{};
  if (vt_constraint_compute_mask(handle_.get(), &kind, step.mask.words.data(), step.mask.words.size(), &err) != 0) {
    return tl::unexpected(TextError::grammar(take(err)));
  }
  // Two results mean the same to a sampler: a reported dead end and a mask without a set bit. Both
  // become an error here, so a returned Mask step has at least one allowed id.
  if (kind == kVtStepDeadEnd || (kind == kVtStepMask && step.mask.count() == 0)) {
    return tl::unexpected(TextError::grammar(
        fmt::format("the grammar admits no token after {} committed tokens; the output cannot continue inside "
                    "the grammar (check that the vocabulary can spell what the grammar requires)",
                    committed_)));
  }
  if (kind == kVtStepMask) {
    step.kind = GrammarStep::Kind::Mask;
  } else {
    step.kind = kind == kVtStepSplice ? GrammarStep::Kind::Splice : GrammarStep::Kind::Complete;
    // Clears size as well as words, so allows() is false for every id outside a Mask step.
    step.mask = {};
  }
  return step;
}

tl::expected<std::vector<std::uint32_t>, TextError> GrammarMatcher::commit(std::uint32_t token) {
  VtIds forced{};
  VtBytes err{};
  if (vt_constraint_commit(handle_.get(), token, &forced, &err) != 0) {
    return tl::unexpected(TextError::grammar(take(err)));
  }
  // Reached only after the library accepts the token, so a rejected commit leaves the count alone.
  // Forced tokens are returned but not counted here.
  ++committed_;
  return take(forced);
}

}  // namespace corvane::text
