// Fill-in-the-middle markers from a model directory's
// `tokenizer_config.json`.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/text/text_error.h"

namespace corvane::text {

struct FimMarkers {
  std::string prefix;
  std::string middle;
  std::string suffix;
  // Left false by detection; the engine decides whether to use the markers.
  bool enabled = false;
  bool operator==(const FimMarkers&) const = default;
};

// True when a string value anywhere in `value` (array elements and member
// values, not member names) equals `text`.
bool json_contains_string(const nlohmann::ordered_json& value, std::string_view text);

// The "<|fim_prefix|>"/"<|fim_suffix|>"/"<|fim_middle|>" family when the
// document holds all three, else the "<PRE>"/"<SUF>"/"<MID>" family when it
// holds all three, else none.
std::optional<FimMarkers> fim_prompt_tokens(const nlohmann::ordered_json& document);

// Markers of `model_dir`/tokenizer_config.json: none when the file is not a
// regular file; a Context error ("failed to read {path}" or
// "invalid JSON in {path}") when it cannot be read or parsed.
tl::expected<std::optional<FimMarkers>, TextError> read_tokenizer_config(const std::filesystem::path& model_dir);

}  // namespace corvane::text
