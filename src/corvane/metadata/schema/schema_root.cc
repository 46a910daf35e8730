/*
 * Reads a whole metadata document, from text or from a JSON value in memory, and parses the
 * version text it may carry. Both readers hand the root descriptor to the generic reader and, only
 * on success, run the finishing step that turns the speculative shared weights into a sorted set.
 * A failed read is returned unchanged. Version parsing is separate: neither reader calls it, so a
 * document with a malformed version text can still be read.
 */
#include "corvane/metadata/schema/schema_root.h"

#include <limits>

namespace corvane::metadata::schema {
namespace {

std::optional<std::uint32_t> version_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. For 4294967296 the last step gives
    // 429496729 * 10 + 6, one above the limit, and the text is refused.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<SchemaVersion> parse_schema_version_text(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Only one "v" is dropped and blanks are not trimmed again, so "vv1" and "v 1" both fail at the
  // digit check.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t dot = text.find('.');
  auto major = version_part(text.substr(0, dot));
  if (!major) return std::nullopt;
  if (dot == std::string_view::npos) return SchemaVersion{*major, 0};
  // Everything after the first dot must be one number. "1.2.3" leaves "2.3", whose dot is not a
  // digit, and "1." leaves an empty part, so both are refused.
  auto minor = version_part(text.substr(dot + 1));
  if (!minor) return std::nullopt;
  return SchemaVersion{*major, *minor};
}

void finish_inference_metadata(Value& root) {
  Value& spec = root.items.at(kSpeculativeKey);
  if (!spec.absent()) finish_speculative_contract(spec);
}

tl::expected<Value, ReadError> read_inference_metadata(std::string_view text, bool yaml, const ReadOptions& options) {
  auto r = yaml ? read_yaml_text(text, kInferenceMetadata, options) : read_json_text(text, kInferenceMetadata, options);
  if (r) finish_inference_metadata(*r);
  return r;
}

tl::expected<Value, std::string> read_inference_metadata_value(JsonValue value) {
  auto r = read_json_value(std::move(value), kInferenceMetadata);
  if (r) finish_inference_metadata(*r);
  return r;
}

}  // namespace corvane::metadata::schema
