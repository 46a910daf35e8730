/*
 * Turns option text into a level by trimming it, lowering its letters and comparing whole words,
 * so "bas" gives nothing.
 */
#include "ostrel/optimizer/optimization_option.h"

#include <cctype>
#include <string>

#include "support/env.h"

namespace ostrel::optimizer {

std::optional<OptimizationLevel> parse_optimization_option(std::string_view text) {
  std::string lower(support::trim_unicode_space(text));
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "none" || lower == "off" || lower == "0") return OptimizationLevel::None;
  if (lower == "basic") return OptimizationLevel::Basic;
  if (lower == "all") return OptimizationLevel::All;
  return std::nullopt;
}

}  // namespace ostrel::optimizer
