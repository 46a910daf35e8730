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
