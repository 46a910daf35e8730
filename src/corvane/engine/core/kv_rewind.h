// Rewinding a request session's decoder and its KV sequence to a shorter
// length: the pages, the decoder's own KV and the token list together.
#pragma once

#include <cstdint>

#include "corvane/engine/core/engine_state.h"

namespace corvane::engine {

// Rewinds the session's decoder KV and pages to `target` tokens. `refuse_runner`
// refuses decoders whose KV lives inside a decode runner.
EngineResult<void> rewind_decoder_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner);

// Cuts the session's tokens to `target`, then rewinds its KV.
EngineResult<void> rewind_target_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner);

}  // namespace corvane::engine
