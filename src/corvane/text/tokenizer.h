// Tokenizer: a Hugging Face `tokenizer.json` tokenizer (BPE, WordPiece,
// WordLevel, Unigram with their normalisers, pre-tokenisers,
// post-processors, decoders and added tokens), built from the file's text.
// Encoding and decoding may run on several threads at once.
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

struct VtTokenizer;

namespace corvane::text {

// Largest `tokenizer.json` text accepted; real files stay far below it.
inline constexpr std::size_t kMaxTokenizerJsonBytes = std::size_t{256} << 20;

class Tokenizer {
 public:
  // Parses the text of a `tokenizer.json`. Refuses a text above
  // kMaxTokenizerJsonBytes, and a vocabulary whose largest id is out of
  // proportion to its number of tokens (tables are sized by that id).
  static tl::expected<Tokenizer, TextError> from_json(std::string_view json);

  tl::expected<Tokenizer, TextError> clone() const;

  tl::expected<std::vector<std::uint32_t>, TextError> encode(std::string_view text, bool add_special_tokens) const;
  tl::expected<std::string, TextError> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // The id of a token text of the vocabulary or of the added tokens.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The vocabulary's text of an id (not decoded: byte-level tokens keep
  // their mapped characters).
  std::optional<std::string> id_to_token(std::uint32_t id) const;

  // Distinct ids of the vocabulary with added tokens, and the largest one
  // (0 for an empty vocabulary).
  std::size_t vocab_count() const { return vocab_count_; }
  std::uint32_t max_token_id() const { return max_token_id_; }

  const VtTokenizer* handle() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(VtTokenizer* t) const;
  };
  explicit Tokenizer(VtTokenizer* handle) : handle_(handle) {}
  std::unique_ptr<VtTokenizer, Free> handle_;
  std::size_t vocab_count_ = 0;
  std::uint32_t max_token_id_ = 0;
};

}  // namespace corvane::text
