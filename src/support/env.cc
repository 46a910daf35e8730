/*
 * Reads environment variables and turns their text into switches and counts. env_value fetches the
 * raw text and treats invalid UTF-8 as unset; the parse functions then work on an optional view,
 * so unset input reaches them as nullopt. The word-list styles share in_words, which trims Unicode
 * white space and compares without regard to ASCII case. CachedSwitch and CachedCount sit on top
 * and keep the first result, so later changes to the environment do not reach them.
 */
#include "support/env.h"

#include <cstdlib>

namespace support {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes one UTF-8 code point at `i` of a valid text and advances `i`.
uint32_t decode_at(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut short or broken is one replacement character, never a
  // read past the text.
  bool whole = i + len <= s.size();
  for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  if (!whole) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. For
  // E3 80 80 the lead gives 3, and two shifts by 6 make U+3000.
  uint32_t cp = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool in_words(std::optional<std::string_view> value, std::initializer_list<std::string_view> words) {
  if (!value) return false;
  std::string_view t = trim_unicode_space(*value);
  for (auto w : words)
    if (ascii_iequals(t, w)) return true;
  return false;
}

}  // namespace

std::optional<size_t> first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len;
    // Smallest code point that needs this length; a lower result means an overlong encoding.
    uint32_t min;
    if ((b & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, min = 0x10000;
    else return i;
    if (i + len > s.size()) return i;
    uint32_t cp = b & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and surrogates
    // (ED A0 80 is U+D800). The offset returned is that of the lead byte, not of the byte that
    // failed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: walk code points forward.
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!is_white_space(decode_at(s, next))) break;
    start = next;
  }
  // Trailing: find the last non-space code point.
  size_t end = start, i = start;
  while (i < s.size()) {
    size_t next = i;
    uint32_t cp = decode_at(s, next);
    if (!is_white_space(cp)) end = next;
    i = next;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool parse_plain(std::optional<std::string_view> value) {
  return value && (*value == "1" || ascii_iequals(*value, "true"));
}

bool parse_opt_in(std::optional<std::string_view> value) { return in_words(value, {"1", "on", "true"}); }

bool parse_opt_in_yes(std::optional<std::string_view> value) {
  return in_words(value, {"1", "on", "yes", "true"});
}

bool parse_opt_out(std::optional<std::string_view> value, bool accept_no) {
  // Negating the match makes unset and unknown values count as on.
  if (accept_no) return !in_words(value, {"0", "no", "off", "false"});
  return !in_words(value, {"0", "off", "false"});
}

bool parse_opt_out_precision(std::optional<std::string_view> value) {
  return !in_words(value, {"0", "off", "false", "f32", "fp32"});
}

bool parse_non_zero(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view t = trim_unicode_space(*value);
  // Compares text, not a number, so "00" and "off" both count as on.
  return !t.empty() && t != "0";
}

bool parse_exact_on(std::optional<std::string_view> value) {
  return value && (*value == "1" || *value == "on" || *value == "true");
}

std::optional<uint64_t> parse_u64(std::optional<std::string_view> value, bool trim) {
  if (!value) return std::nullopt;
  std::string_view t = trim ? trim_unicode_space(*value) : *value;
  // Removed after trimming, and once: "+" alone is then empty and "++5" fails the digit test, both
  // giving nullopt.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t acc = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(acc, uint64_t{10}, &acc)) return std::nullopt;
    // Both steps can overflow: for 18446744073709551616 the multiplication still fits, and adding
    // the final 6 exceeds the 64-bit maximum.
    if (__builtin_add_overflow(acc, static_cast<uint64_t>(c - '0'), &acc)) return std::nullopt;
  }
  return acc;
}

std::optional<uint32_t> parse_u32(std::optional<std::string_view> value, bool trim) {
  auto v = parse_u64(value, trim);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

bool parse_switch(SwitchStyle style, std::optional<std::string_view> value) {
  switch (style) {
    case SwitchStyle::Plain: return parse_plain(value);
    case SwitchStyle::OptIn: return parse_opt_in(value);
    case SwitchStyle::OptInYes: return parse_opt_in_yes(value);
    case SwitchStyle::OptOut: return parse_opt_out(value, false);
    case SwitchStyle::OptOutNo: return parse_opt_out(value, true);
    case SwitchStyle::OptOutPrecision: return parse_opt_out_precision(value);
    case SwitchStyle::NonZero: return parse_non_zero(value);
    case SwitchStyle::ExactOn: return parse_exact_on(value);
  }
  return false;
}

bool CachedSwitch::get() const {
  uint8_t s = state_.load(std::memory_order_acquire);
  if (s != 0) return s == 2;
  // Several threads may get here together and each parse the variable; the exchange below decides
  // whose result is kept.
  auto v = env_value(name_);
  bool on = parse_switch(style_, v ? std::optional<std::string_view>(*v) : std::nullopt);
  uint8_t expected = 0;
  uint8_t desired = on ? 2 : 1;
  // A failed exchange writes the stored state into `expected`, so the loser returns the winner's
  // answer even if it parsed another.
  if (!state_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel)) return expected == 2;
  return on;
}

uint64_t CachedCount::get() const {
  // Asked at every kernel-cache miss: once read, one load answers.
  if (ready_.load(std::memory_order_acquire)) return value_;
  // Late callers wait here until the first has stored the count, so the final return reads a
  // finished value.
  std::call_once(once_, [this] {
    auto v = env_value(name_);
    auto n = parse_u64(v ? std::optional<std::string_view>(*v) : std::nullopt, trim_);
    // With a fallback of 8, the text "0" gives 8 if zero_is_unset_ is set and 0 if not; invalid
    // text gives 8 either way.
    value_ = (!n || (zero_is_unset_ && *n == 0)) ? fallback_ : *n;
    ready_.store(true, std::memory_order_release);
  });
  return value_;
}

}  // namespace support
