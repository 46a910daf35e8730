// The optional load-time rewrite of a model's single-precision data into
// half precision, for quantised models whose MatMulNBits scales are Float32
// and that run on a GPU-type device.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/loader/weights.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session {

// Little-endian f32 values to f16 (round to nearest even, overflow to
// infinity, NaN stays NaN). A length that is not a whole number of floats
// is refused with the reason.
tl::expected<std::vector<uint8_t>, std::string> f32_bytes_to_f16(std::span<const uint8_t> bytes);

// Cast "to" Float32 becomes Float16 on default-domain Casts; Float32 tensor
// attributes are converted; graph attributes are retyped throughout (values,
// nodes and their inline initializers).
SessionResult<void> retype_node_attributes(ir::Node& node);

// Rewrites the graph in place when both flags are set and a MatMulNBits node
// has Float32 scales bound to an initializer; answers whether it did.
// Initializers whose bytes cannot be read keep Float32, and so do their
// values, so that data and declared types always agree.
SessionResult<bool> decode_fp16_weights(ir::Graph& graph, const loader::ExternalWeights* weights, bool requested,
                                        bool device_gpu);

}  // namespace ostrel::session
