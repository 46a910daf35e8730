// Environment switches. Each switch is read once per process (unless a
// caller reads it at every use on purpose) and cached; the parsing styles
// are the system's own and differ in trimming and in the words accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The raw value of a variable; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_value(const char* name);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The byte offset of the first sequence that is not well-formed UTF-8.
std::optional<size_t> first_invalid_utf8(std::string_view text);

// Removes surrounding Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);

// Parsing styles. Each takes the raw value (nullopt = unset or invalid).
// Plain switch: on only for exactly "1" or "true" in any ASCII case; no trimming.
bool parse_plain(std::optional<std::string_view> value);
// Opt-in words: trimmed and ASCII lower-cased, on for "1", "on" or "true".
bool parse_opt_in(std::optional<std::string_view> value);
// Opt-in words with yes: as opt-in, plus "yes".
bool parse_opt_in_yes(std::optional<std::string_view> value);
// Opt-out words: trimmed and lower-cased, off for "0", "no", "off" or "false"
// when `accept_no` (the session's style), else "0", "off" or "false".
bool parse_opt_out(std::optional<std::string_view> value, bool accept_no = false);
// Opt-out words with precision names: off for "0", "off", "false", "f32", "fp32".
bool parse_opt_out_precision(std::optional<std::string_view> value);
// Non-zero text: on when the trimmed text is non-empty and not exactly "0".
bool parse_non_zero(std::optional<std::string_view> value);
// Exact raw words "1", "on" or "true" (no trimming, case-sensitive).
bool parse_exact_on(std::optional<std::string_view> value);

// Unsigned decimal with at most one leading "+"; nullopt when invalid.
// `trim` removes surrounding white space first.
std::optional<uint64_t> parse_u64(std::optional<std::string_view> value, bool trim);
std::optional<uint32_t> parse_u32(std::optional<std::string_view> value, bool trim);

enum class SwitchStyle : uint8_t { Plain, OptIn, OptInYes, OptOut, OptOutNo, OptOutPrecision, NonZero, ExactOn };

bool parse_switch(SwitchStyle style, std::optional<std::string_view> value);

// A boolean switch read once per process. The state is a three-state byte set
// by compare-and-swap from "unread"; a thread that loses the race uses the
// value the winner stored. Meant to be a function-local static.
class CachedSwitch {
 public:
  constexpr CachedSwitch(const char* name, SwitchStyle style) : name_(name), style_(style) {}
  bool get() const;

 private:
  const char* name_;
  SwitchStyle style_;
  mutable std::atomic<uint8_t> state_{0};  // 0 unread, 1 off, 2 on
};

// An unsigned count read once per process; `fallback` when unset or invalid,
// and also when zero if `zero_is_unset`.
class CachedCount {
 public:
  constexpr CachedCount(const char* name, uint64_t fallback, bool trim, bool zero_is_unset)
      : name_(name), fallback_(fallback), trim_(trim), zero_is_unset_(zero_is_unset) {}
  uint64_t get() const;

 private:
  const char* name_;
  uint64_t fallback_;
  bool trim_;
  bool zero_is_unset_;
  mutable std::once_flag once_;
  mutable std::atomic<bool> ready_{false};
  mutable uint64_t value_ = 0;
};

}  // namespace support
