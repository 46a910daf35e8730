/*
 * Finds fill-in-the-middle markers by searching the string values of a model's tokenizer
 * configuration. Reading and parsing come first, then each marker family is tested with up to
 * three searches of the whole document. An absent file and a document without a complete family
 * both give an empty optional, not an error.
 */
#include "corvane/text/tokenizer_config.h"

#include <fmt/format.h>

#include <vector>

#include "corvane/text/loaded_tokenizer.h"

namespace corvane::text {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxTokenizerConfigBytes = std::size_t{64} << 20;
}

bool json_contains_string(const nlohmann::ordered_json& value, std::string_view text) {
  // A work list, not recursion: a file nested a million levels deep is
  // outside input and must not exhaust the stack.
  std::vector<const nlohmann::ordered_json*> pending{&value};
  while (!pending.empty()) {
    // The reference points into the document, not the work list, so it survives the pop and any
    // reallocation by later pushes.
    const nlohmann::ordered_json& v = *pending.back();
    pending.pop_back();
    if (v.is_string()) {
      // Equality is on the whole string: a chat template that merely mentions a marker does not
      // match.
      if (v.get_ref<const std::string&>() == text) return true;
    } else if (v.is_array() || v.is_object()) {
      for (const auto& e : v) pending.push_back(&e);  // member values only, never names
    }
  }
  return false;
}

std::optional<FimMarkers> fim_prompt_tokens(const nlohmann::ordered_json& document) {
  struct Family {
    const char* prefix;
    const char* suffix;
    const char* middle;
  };
  // Order is priority: the first complete family wins, and markers are never mixed across
  // families.
  for (const Family& f : {Family{"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"},
                          Family{"<PRE>", "<SUF>", "<MID>"}}) {
    if (json_contains_string(document, f.prefix) && json_contains_string(document, f.suffix) &&
        json_contains_string(document, f.middle)) {
      // FimMarkers takes middle before suffix, unlike Family; swapping these strings would still
      // compile.
      return FimMarkers{f.prefix, f.middle, f.suffix, false};
    }
  }
  return std::nullopt;
}

tl::expected<std::optional<FimMarkers>, TextError> read_tokenizer_config(const fs::path& model_dir) {
  const fs::path path = model_dir / "tokenizer_config.json";
  std::error_code ec;
  // The error_code overload turns a failed status query into "no markers" instead of an exception.
  if (!fs::is_regular_file(path, ec)) return std::optional<FimMarkers>{};
  auto text = read_file_capped(path, kMaxTokenizerConfigBytes);
  if (!text) {
    return tl::unexpected(
        TextError::context(fmt::format("failed to read {}", path.string()), os_error_text(text.error())));
  }
  try {
    return fim_prompt_tokens(nlohmann::ordered_json::parse(*text));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(TextError::context(fmt::format("invalid JSON in {}", path.string()), e.what()));
  }
}

}  // namespace corvane::text
