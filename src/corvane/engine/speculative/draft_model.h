// The draft-model proposer: a second, smaller decoder with its own decoder
// state and paged KV sequence, sampled autoregressively under the request's
// own token policy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/decode/decoder_state.h"
#include "corvane/decode/page_mirror.h"
#include "corvane/engine/sampling/sampler_rng.h"
#include "corvane/engine/sampling/token_sampling.h"
#include "corvane/engine/speculative/proposers.h"

namespace corvane::speculative {

struct DraftStepRequest {
  const ort::OrtSession& session;
  const decode::PageMirror* mirror;  // present when the draft mirrors its KV into pages
  kv::PageTable& cache;
  uint64_t sequence = 0;
  decode::DecoderParticipant& draft;  // history = context_tokens, KV length = fed_tokens
  std::span<const uint32_t> generated;
  std::string_view text;
  const sampling::GenerateOptions& options;
  const sampling::ProcessorList& processors;
  sampling::SamplerRng* rng = nullptr;  // the drive's generator, when it passes one
  uint64_t count = 0;
  uint64_t step_offset = 0;
};

// Seeds a ChaCha generator from the request's seed (else OS entropy) unless
// the drive passes one, then drafts `count` tokens.
Boxed<Proposal> seed_speculative_rng(DraftStepRequest& request);
Boxed<Proposal> draft_decode_step(DraftStepRequest& request, sampling::SamplerRng& rng);

}  // namespace corvane::speculative
