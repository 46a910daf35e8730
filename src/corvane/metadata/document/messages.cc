/*
 * Renders names, found values, floats and element counts as text for error messages. Both float
 * renderings first deal with non-finite values and zero, then split the number into its shortest
 * round-trip digits and a decimal point position, and differ just in how they lay those out. The
 * JSON writer uses float_shortest too, so a change to its layout also changes written documents.
 */
#include "corvane/metadata/document/messages.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/debug_fmt.h"

namespace corvane::metadata {

std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

std::string describe_string(std::string_view text) { return "string " + support::debug_str(text); }

namespace {

// Shortest round-trip decimal digits and the exponent e with v = 0.d1d2... * 10^e.
struct Digits {
  std::string digits;
  int point = 0;  // position of the decimal point counted from the first digit
  bool negative = false;
};

Digits shortest_digits(double v) {
  char buf[64];
  // Without a precision argument to_chars emits the fewest digits that read back to the same
  // double, which fit easily in the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // atoi copes with the sign and leading zero of exponents such as +20 or -07.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point, hence the 1: 1.5e-07 gives point -6.
  d.point = exp + 1;
  return d;
}

const char* non_finite(double v) {
  // NaN has to be tested first, since it compares false with 0 and would come out as inf.
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string float_shortest(double v, bool signed_exponent) {
  if (!std::isfinite(v)) return non_finite(v);
  // -0.0 == 0 is true, so the sign has to be taken from signbit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Digits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  int len = static_cast<int>(d.digits.size());
  int kk = d.point;
  // Whole numbers of up to 16 digits: 1e15 has point 16 and is written out with 15 zeros, while
  // 1e16 has point 17 and falls through to the exponent form.
  if (kk >= len && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has point -4, giving four zeros and then the 1; 0.000001 has point -5 and gets an
    // exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (len > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += signed_exponent ? fmt::format("e{:+}", kk - 1) : fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string float_plain(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Digits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  int len = static_cast<int>(d.digits.size());
  int kk = d.point;
  // 1e20 has one digit and point 21, so 20 zeros are appended. There is no upper limit here, so
  // very large values run to hundreds of characters.
  if (kk >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

}  // namespace corvane::metadata
