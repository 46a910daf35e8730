// The wording shared by every reading error: lists of names, descriptions of
// a value found, and the two renderings of a float.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::metadata {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// "string \"...\"" with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);

// Shortest round-trip digits, exponent form for large and small magnitudes
// (1.0, 0.1, 1e20, 1.5e-7); "NaN", "inf", "-inf". With `signed_exponent`
// the exponent always carries its sign (1e+20, 1.5e-7).
std::string float_shortest(double v, bool signed_exponent = false);
// Shortest round-trip digits in plain decimal, never an exponent, ".0" when
// integral (1.0, 100000000000000000000.0, 0.0000001); "NaN", "inf", "-inf".
std::string float_plain(double v);

// "struct X with N elements" / "... with 1 element".
std::string with_elements(std::string_view expecting, std::size_t n);
// "N elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t n);

}  // namespace corvane::metadata
