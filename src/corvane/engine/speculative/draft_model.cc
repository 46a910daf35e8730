/*
 * Drafts tokens one at a time with the draft decoder: seed_speculative_rng settles which generator
 * to use, and draft_decode_step then repeats a forward pass, a sampling call and an append to the
 * decoder's context, which gives the next pass its input.
 */
#include "corvane/engine/speculative/draft_model.h"

#include <optional>

#include <fmt/format.h>

#include "support/internal_error.h"

namespace corvane::speculative {

using decode::boxed;

// A generator built here lives for one call, while one passed in the request carries its state on
// to later calls. Seeding failures arrive as exceptions and leave as boxed errors.
Boxed<Proposal> seed_speculative_rng(DraftStepRequest& request) {
  if (request.rng) return draft_decode_step(request, *request.rng);
  std::optional<sampling::SamplerRng> rng;
  try {
    rng.emplace(sampling::SamplerRng::from_optional_seed(request.options.seed));
  } catch (const support::InternalError& e) {
    return boxed(fmt::format("cannot seed the draft model's generator: {}", e.what()));
  }
  return draft_decode_step(request, *rng);
}

Boxed<Proposal> draft_decode_step(DraftStepRequest& request, sampling::SamplerRng& rng) {
  decode::DecoderParticipant& d = request.draft;
  const uint64_t initial_history = d.context_tokens.size();
  Proposal drafts;
  std::vector<uint32_t> generated(request.generated.begin(), request.generated.end());
  for (uint64_t i = 0; i < request.count; ++i) {
    const uint64_t history = d.context_tokens.size();
    if (d.state.carries_kv) {
      // With a KV cache the forward pass needs a context token not yet fed, so fed_tokens must be
      // below the context length.
      if (d.fed_tokens > history)
        return boxed(fmt::format("draft KV token count {} exceeds logical context length {}", d.fed_tokens, history));
      if (d.fed_tokens == history) return boxed("draft decode step has no new token to feed");
    } else if (history == 0) {
      return boxed("draft decode step requires at least one context token");
    }
    auto row = decode::decode_session_forward(request.session, request.mirror, request.cache, request.sequence, d);
    if (!row) return tl::unexpected(row.error());
    if (row->empty()) return boxed("draft decode session produced no logits");
    sampling::SamplingContext ctx;
    // Uses the length from before the loop, so the prompt part stays fixed while drafts are
    // appended. With 10 context tokens of which 3 were generated, the prompt is the first 7.
    const uint64_t earlier = request.generated.size() > initial_history
                                 ? 0
                                 : std::min<uint64_t>(history, initial_history - request.generated.size());
    ctx.prompt_tokens.assign(d.context_tokens.begin(), d.context_tokens.begin() + static_cast<ptrdiff_t>(earlier));
    ctx.generated_tokens = generated;
    ctx.generated_text = std::string(request.text);
    auto token = sampling::sample_token(*row, ctx, request.options, request.processors, rng);
    if (!token) return boxed(token.error().message());
    drafts.push_back(*token);
    generated.push_back(*token);
    d.context_tokens.push_back(*token);
  }
  return drafts;
}

}  // namespace corvane::speculative
