// The per-token pieces of a decoder turn that both of its drives share: the
// turn's loop state, the commit of one selected token with its stop tests,
// and the assembly of the result. Internal to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/core/engine_state.h"
#include "corvane/engine/sampling/token_sampling.h"

namespace corvane::engine {

struct LoopState {
  std::vector<uint32_t> generated;
  std::vector<TokenLogprob> logprobs;  // when the request asks for them
  // The generated text as a stream decodes it, in whole characters; kept
  // while the request has processors (stop entries and constraints read it).
  std::optional<text::TextStream> stream;
  std::string text;
  // Where a stop entry ended inside `text`: the turn's text ends there, and
  // what the stopping token adds after it is not returned.
  std::optional<size_t> stop_text_end;
  uint64_t committed = 0;
  uint64_t hit = 0;
};

enum class Finish : uint8_t { Continue, Eos, StopSequence };
struct CommitResult {
  uint32_t token = 0;
  Finish finish = Finish::Continue;
  uint64_t value = 0;
};

// Appends the token to the session's tokens (when `append`) and counts it
// with the scheduler, then runs the stop tests: end-of-sequence first, then
// the stop entries.
EngineResult<CommitResult> commit_selected_token(EngineState& st, SessionRecord& rec, LoopState& loop,
                                                 const sampling::GenerateOptions& o,
                                                 const sampling::ProcessorList& processors, uint32_t token,
                                                 bool append);

// The finish reason of a stop code (StopSequence carries the entry's text).
FinishReason finish_reason_of(const sampling::GenerateOptions& o, const CommitResult& c);

// The turn's text when a stop entry ended it: the generated text up to the
// entry's end; `decoded` otherwise.
std::string turn_text(const LoopState& loop, const FinishReason& reason, std::string decoded);

EngineResult<GenerateResult> build_generate_result(const EngineState& st, const LoopState& loop, FinishReason reason,
                                                   bool with_logprobs);

}  // namespace corvane::engine
