// A workflow's generation loop re-authored for another iteration policy: the
// decode and token-policy invocations fused into one component of the
// policy's own contract, the "tokens" emit told how many tokens an iteration
// accepted, and the state groups keyed by the fused component. The declared
// workflow is never changed; the caller keeps one result per policy.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>

#include "corvane/metadata/derived/decoder_workflow.h"
#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

enum class IterationPolicy : std::uint8_t { SingleToken, ContinuousBatch, SpeculativeBlock };

// `workflow` is a read `WorkflowSpecWire`; so is the result. `SingleToken`
// returns a copy unchecked.
tl::expected<Value, DecoderWorkflowError> derive_generation_components(const Value& workflow, IterationPolicy policy);

}  // namespace corvane::metadata
