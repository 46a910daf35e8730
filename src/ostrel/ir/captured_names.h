// The outer-scope names a control-flow body reads: values it uses without
// defining them (not inputs, initializers or node outputs), gathered through
// its nested bodies too.
#pragma once

#include <set>
#include <string>

#include "ostrel/ir/graph.h"

namespace ostrel::ir {

// Ordered so that whoever walks the set sees the same order on every run.
std::set<std::string> captured_outer_names(const Graph& graph);

}  // namespace ostrel::ir
