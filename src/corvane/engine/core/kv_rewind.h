// Rewinding a request session's decoder (or its draft model's) and the KV
// sequence to a shorter length: the pages, the decoder's own KV and the
// token list together.
#pragma once

#include <cstdint>

#include "corvane/engine/core/engine_state.h"

namespace corvane::engine {

// One decoder sequence as a rewind sees it: the participant, its pages and
// the page mirror that rebuilds plain past/present tensors from them.
struct RewindTarget {
  const decode::PageMirror* mirror = nullptr;
  kv::PageTable* cache = nullptr;
  uint64_t sequence = 0;
  decode::DecoderParticipant* participant = nullptr;
  uint64_t* mirrored = nullptr;  // leading tokens the pages hold
};

// Rewinds the decoder KV and pages to `target` tokens. `refuse_runner`
// refuses decoders whose KV lives inside a decode runner.
EngineResult<void> rewind_decoder_kv(const RewindTarget& t, uint64_t target, bool refuse_runner);
EngineResult<void> rewind_decoder_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner);

// Cuts the session's tokens to `target`, then rewinds its KV.
EngineResult<void> rewind_target_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner);
// The same for the session's draft-model sequence.
EngineResult<void> rewind_draft_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner);

}  // namespace corvane::engine
