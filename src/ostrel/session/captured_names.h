// Weights that control-flow bodies read from the graph around them.
#pragma once

#include <cstdint>

#include "ostrel/ir/captured_names.h"
#include "ostrel/ir/graph.h"

namespace ostrel::loader {
class ExternalWeights;
}

namespace ostrel::session {

using ir::captured_outer_names;

// Inline weights at least this large that a body reads are held by the
// weight store, so that the bodies' executors share their bytes.
inline constexpr uint64_t kHeldCapturedWeightBytes = uint64_t{64} << 10;

// Moves the bytes of every large inline initializer of `graph` that one of
// its bodies reads into `weights`, the graph's record becoming an external
// record of the store. Answers the bytes moved.
uint64_t hold_captured_weights(ir::Graph& graph, loader::ExternalWeights& weights);

}  // namespace ostrel::session
