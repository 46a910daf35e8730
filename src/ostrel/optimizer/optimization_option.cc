#include "ostrel/optimizer/optimization_option.h"

#include <cctype>
#include <string>

namespace ostrel::optimizer {

std::optional<OptimizationLevel> parse_optimization_option(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "none" || lower == "off" || lower == "0") return OptimizationLevel::None;
  if (lower == "basic") return OptimizationLevel::Basic;
  if (lower == "all") return OptimizationLevel::All;
  return std::nullopt;
}

}  // namespace ostrel::optimizer
