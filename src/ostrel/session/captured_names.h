// The outer-scope names a control-flow body reads: values it uses without
// defining them (not inputs, initializers or node outputs), gathered through
// its nested bodies too.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ostrel/ir/graph.h"

namespace ostrel::loader {
class ExternalWeights;
}

namespace ostrel::session {

// Ordered so that whoever walks the set sees the same order on every run.
std::set<std::string> captured_outer_names(const ir::Graph& graph);

// Inline weights at least this large that a body reads are held by the
// weight store, so that the bodies' executors share their bytes.
inline constexpr uint64_t kHeldCapturedWeightBytes = uint64_t{64} << 10;

// Moves the bytes of every large inline initializer of `graph` that one of
// its bodies reads into `weights`, the graph's record becoming an external
// record of the store. Answers the bytes moved.
uint64_t hold_captured_weights(ir::Graph& graph, loader::ExternalWeights& weights);

}  // namespace ostrel::session
