// The session option "optimization": whether the optimiser's own pass list
// runs at session load.
#pragma once

#include <optional>
#include <string_view>

namespace ostrel::optimizer {

enum class OptimizationLevel { None, Basic, All };

// What an invalid value's error lists as accepted.
inline constexpr std::string_view kOptimizationAcceptedValues = "none, basic, all";

// Trimmed of surrounding Unicode white space and compared in lower case:
// "none", "off" and "0" give None, "basic" Basic, "all" All; anything else
// nothing. An absent option is None (the caller's default).
std::optional<OptimizationLevel> parse_optimization_option(std::string_view text);

// "basic" and "all" run the same list.
constexpr bool runs_optimizer_passes(OptimizationLevel level) { return level != OptimizationLevel::None; }

}  // namespace ostrel::optimizer
