// Grammar-constrained decoding: a token environment (each id's bytes, the
// vocabulary size, the end-of-sequence id) and, over it, a matcher that
// follows a JSON schema (with references), a regular expression or a
// Lark-style grammar token by token and tells which ids may come next.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/text/text_error.h"

struct VtGrammarEnv;
struct VtConstraint;

namespace corvane::text {

class Tokenizer;

// Largest grammar text (schema, pattern or Lark source) accepted.
inline constexpr std::size_t kMaxGrammarBytes = std::size_t{4} << 20;

// The byte mark of special tokens in an environment's token bytes.
inline constexpr unsigned char kSpecialTokenMark = 0xFF;

// Shared, immutable token environment; copies share it.
class GrammarEnv {
 public:
  // The byte-level environment of a tokenizer (which is cloned, not held).
  // `eos` replaces the tokenizer's own end-of-sequence id; `vocab_size`
  // fixes the vocabulary size (at least the tokenizer's; extra ids count as
  // special tokens).
  static tl::expected<GrammarEnv, TextError> from_tokenizer(const Tokenizer& tokenizer,
                                                            std::optional<std::uint32_t> eos,
                                                            std::optional<std::size_t> vocab_size);
  // An environment from each id's decoded text (absent: empty bytes); the
  // `eos` id, when given, gets the special mark followed by "<eos>". It
  // tokenises greedily (longest match), not canonically.
  static tl::expected<GrammarEnv, TextError> from_decoded_tokens(std::span<const std::optional<std::string>> table,
                                                                 std::optional<std::uint32_t> eos);

  std::size_t vocab_size() const;
  std::uint32_t eos_token_id() const;
  // The bytes of one id (special tokens start with kSpecialTokenMark).
  std::optional<std::string> token_bytes(std::uint32_t id) const;

  const VtGrammarEnv* handle() const { return handle_.get(); }

 private:
  explicit GrammarEnv(std::shared_ptr<VtGrammarEnv> h) : handle_(std::move(h)) {}
  std::shared_ptr<VtGrammarEnv> handle_;
};

enum class GrammarKind { JsonSchema, Regex, Lark };

// A set of token ids over a vocabulary, one bit per id.
struct TokenMask {
  std::vector<std::uint32_t> words;
  std::size_t size = 0;  // number of ids covered
  bool allows(std::uint32_t id) const { return id < size && ((words[id / 32] >> (id % 32)) & 1u) != 0; }
  std::size_t count() const;
};

struct GrammarStep {
  enum class Kind {
    Mask,      // sample among `mask`
    Splice,    // the engine forces tokens; no sampling at this step
    Complete,  // the grammar is finished: only end-of-sequence may follow
  };
  Kind kind = Kind::Mask;
  TokenMask mask;  // filled for Mask
};

// One request's grammar state; used by one thread at a time.
class GrammarMatcher {
 public:
  // Compiles `text` (a JSON schema document, a pattern or a Lark grammar;
  // at most kMaxGrammarBytes) over `env`. Schema references resolve inside
  // the document only; nothing is fetched.
  static tl::expected<GrammarMatcher, TextError> build(GrammarKind kind, std::string_view text, const GrammarEnv& env);

  // The next step. A mask that admits no token is an error, never an
  // empty set handed to the sampler.
  tl::expected<GrammarStep, TextError> next_step();
  // Commits the sampled token; returns the tokens the grammar forces next.
  tl::expected<std::vector<std::uint32_t>, TextError> commit(std::uint32_t token);

  std::size_t vocab_size() const;
  std::size_t committed() const { return committed_; }

 private:
  struct Free {
    void operator()(VtConstraint* c) const;
  };
  GrammarMatcher(VtConstraint* c, GrammarEnv env) : handle_(c), env_(std::move(env)) {}
  std::unique_ptr<VtConstraint, Free> handle_;
  GrammarEnv env_;
  std::size_t committed_ = 0;
};

}  // namespace corvane::text
