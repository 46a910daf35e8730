// The speculative drive of a decoder turn: rounds that run the target over
// the tokens it has not seen, let a proposer draft up to the proposal width,
// verify every draft in one target pass, commit the accepted prefix plus a
// correction or bonus token, and bring the KV back to what was committed.
// The rounds run behind the speculative-block host, which answers the
// workflow's "corvane.speculative-block" component. Internal to the engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/engine/core/decode_loop.h"
#include "corvane/engine/pipeline/workflow_host.h"
#include "corvane/engine/sampling/sampler_rng.h"

namespace corvane::engine {

// The target's decode path for a request session: MTP and EAGLE-3 read the
// target's hidden states, which only the output-preserving full-graph path
// exposes.
decode::DecodePath target_decode_path(const EngineState& st);
// The session's draft-model participant with its own KV sequence, when the
// engine has a draft model.
EngineResult<void> open_draft_participant(EngineState& st, SessionRecord& rec);

// Whether a request speculates: the engine holds the method it asks for (or
// its own) and its settings match the loaded ones. Greedy requests are
// verified by exact match, sampled ones by speculative sampling.
bool speculation_available_for_request(const EngineState& st, const sampling::GenerateOptions& o);

// The turn's speculative state, lent to each round.
struct SpeculativeTurn {
  EngineState& st;
  SessionRecord& rec;
  LoopState loop;
  const sampling::GenerateOptions& options;
  const sampling::ProcessorList& processors;
  std::optional<uint64_t> max_context;
  load::SpeculationMethod method;
  uint64_t width = 1;
  std::optional<speculative::MtpProposer> mtp;
  sampling::SamplerRng rng;
};

struct RoundContinue {};
using RoundOutcome = std::variant<RoundContinue, GenerateResult>;

// Exactly one round.
EngineResult<RoundOutcome> run_speculative_round(SpeculativeTurn& turn);

// The host of the "corvane.speculative-block" component: each invocation
// runs one round while the turn is unfinished and binds the block's outputs.
// It keeps no transaction state of its own.
class SpeculativeBlockHost final : public pipeline::GenerationHost {
 public:
  explicit SpeculativeBlockHost(SpeculativeTurn& turn) : turn_(turn) {}
  std::vector<std::string> implemented_contracts() const override;
  decode::Boxed<pipeline::HostedResult> invoke_hosted(pipeline::HostedInvocation& invocation) override;

  std::optional<sampling::FinishReason> finish_state() const override;
  uint64_t prefix_cache_hit_len() const override { return turn_.loop.hit; }
  std::vector<uint32_t> committed_tokens() const override { return turn_.loop.generated; }
  bool has_live_sink() const override { return false; }
  std::optional<pipeline::ToolCalls> tool_call_outcome() const override { return std::nullopt; }

  std::optional<GenerateResult>& result() { return result_; }

 private:
  SpeculativeTurn& turn_;
  std::optional<GenerateResult> result_;
};

// Writes the block's outputs (accepted_len, active, cache_lengths, done,
// lengths, token) under the value names bound to them.
decode::BoxedStatus bind_speculative_block_outputs(bool running, uint64_t sequence_length,
                                                   const std::map<std::string, std::string>& outputs,
                                                   pipeline::Values& values, const std::vector<uint32_t>& tokens);

// The drive of a speculating turn: the package's generation loop, re-authored
// for speculative blocks, runs with the speculative-block host until a round
// finishes the turn.
EngineResult<GenerateResult> run_speculative_drive(EngineState& st, SessionRecord& rec, LoopState loop,
                                                   const sampling::GenerateOptions& o,
                                                   std::optional<uint64_t> context_limit,
                                                   const sampling::ProcessorList& processors, sampling::SamplerRng rng);

}  // namespace corvane::engine
