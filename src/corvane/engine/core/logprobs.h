// Log-probability records of chosen tokens.
#pragma once

#include <cstdint>
#include <span>

#include "corvane/engine/core/engine.h"

namespace corvane::engine {

// The chosen token's log-probability under the row's log-softmax, with the
// `top_n` most probable entries (and the chosen one when it is not among
// them), most probable first.
TokenLogprob token_logprobs(std::span<const float> row, uint32_t token, uint64_t top_n);

}  // namespace corvane::engine
