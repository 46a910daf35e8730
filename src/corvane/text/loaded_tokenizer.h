// LoadedTokenizer: a package's tokenizer with its end-of-sequence ids, and
// the loading of `tokenizer.json` with the ids found beside it in
// `generation_config.json` and `tokenizer_config.json`.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/text/text_error.h"
#include "corvane/text/tokenizer.h"

namespace corvane::text {

struct LoadedTokenizer {
  Tokenizer tokenizer;
  // Without duplicates, in the order found.
  std::vector<std::uint32_t> eos_token_ids;

  // Encodes with special tokens; when the text itself starts with the
  // begin-of-sequence token that the post-processor also adds, the doubled
  // token is dropped.
  tl::expected<std::vector<std::uint32_t>, TextError> encode(std::string_view text) const;
  // Decodes, skipping special tokens.
  tl::expected<std::string, TextError> decode_tokens(std::span<const std::uint32_t> ids) const;
};

// The text of a token stream, piece by piece: each push gives the text that
// the tokens so far add to their decoded output, holding back a character
// whose bytes are still incomplete (decoded as a trailing U+FFFD) until a
// later token completes it; finish gives the rest. The pieces joined equal
// the decode of all the tokens for tokenizers whose decode of a longer
// stream extends that of a shorter one. Each push decodes only the tokens
// since the last emitted piece, plus that piece's tokens as context (a
// decoder may treat the first token of a text apart).
class TextStream {
 public:
  explicit TextStream(const LoadedTokenizer& tokenizer) : tokenizer_(&tokenizer) {}
  tl::expected<std::string, TextError> push(std::uint32_t id);
  tl::expected<std::string, TextError> finish();
  // push, and finish when `last`: the text of one event of a stream.
  tl::expected<std::string, TextError> next(std::uint32_t id, bool last);

 private:
  const LoadedTokenizer* tokenizer_;
  std::vector<std::uint32_t> ids_;
  std::size_t context_start_ = 0;  // first token of the decode window
  std::size_t pending_start_ = 0;  // first token whose text is not emitted yet
  std::string emitted_;
};

// Reads `tokenizer.json` (size-capped) and its end-of-sequence ids. A read
// or parse failure is a Tokenizer error naming the cause.
tl::expected<LoadedTokenizer, TextError> load_tokenizer_file(const std::filesystem::path& path);
// The engine's name for the same load.
inline tl::expected<LoadedTokenizer, TextError> load_tokenizer_with_eos(const std::filesystem::path& path) {
  return load_tokenizer_file(path);
}

// Reads a JSON document: Io on a read failure, InvalidArgument
// "invalid JSON in {path}: {parser message}" on a parse failure.
tl::expected<nlohmann::ordered_json, TextError> read_json_file(const std::filesystem::path& path);

// End-of-sequence ids of the tokenizer at `tokenizer_file`: the
// "eos_token_id" of generation_config.json, the id of the "eos_token" of
// tokenizer_config.json, and, when neither gave one, the ids of the usual
// end texts that the tokenizer knows.
tl::expected<std::vector<std::uint32_t>, TextError> read_eos_token_ids(const std::filesystem::path& tokenizer_file,
                                                                       const Tokenizer& tokenizer);

// Reads a whole file of at most `limit` bytes. Errors carry the errno
// (EFBIG when the file is larger than `limit`).
tl::expected<std::string, int> read_file_capped(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvane::text
