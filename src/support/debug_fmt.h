// Debug renderings that many messages embed: quoted strings with escapes,
// optional values as Some(..)/None, and lists as [a, b].
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace support {

// A string in double quotes with \" \\ \n \r \t \0 escaped and other
// control characters as \u{..}.
std::string debug_str(std::string_view text);

// "Some(<inner>)" or "None"; `render` turns the inner value into text.
template <typename T, typename F>
std::string debug_option(const std::optional<T>& value, F render) {
  if (!value) return "None";
  return "Some(" + render(*value) + ")";
}

template <typename T>
std::string debug_option(const std::optional<T>& value) {
  return debug_option(value, [](const T& v) { return fmt::format("{}", v); });
}

inline std::string debug_option_str(const std::optional<std::string>& value) {
  return debug_option(value, [](const std::string& v) { return debug_str(v); });
}

// "[a, b, c]" with each element rendered by `render`.
template <typename Range, typename F>
std::string debug_list(const Range& values, F render) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    out += render(v);
  }
  out += "]";
  return out;
}

template <typename Range>
std::string debug_list(const Range& values) {
  return debug_list(values, [](const auto& v) { return fmt::format("{}", v); });
}

// A list of strings, each quoted: ["a", "b"].
template <typename Range>
std::string debug_str_list(const Range& values) {
  return debug_list(values, [](const auto& v) { return debug_str(v); });
}

}  // namespace support
