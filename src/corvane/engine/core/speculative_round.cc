/*
 * Runs generation turns in which a cheap proposer guesses several tokens and the target model
 * checks them in one forward pass. The drive picks the method and proposal width, then steps the
 * package's workflow, whose speculative block calls back into a host that runs one round per call.
 * A round proposes, verifies, cuts the KV back to the accepted prefix and commits tokens into the
 * turn's loop state. The turn object carries the session record, loop state, random generator and
 * MTP proposer from round to round. Once a round yields a finished result, the host keeps it and
 * runs no more rounds.
 */
#include "corvane/engine/core/speculative_round.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/core/kv_rewind.h"
#include "corvane/engine/core/logprobs.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/engine/workflow/per_token_drive.h"
#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/engine/speculative/draft_model.h"
#include "corvane/metadata/derived/workflow_reauthor.h"

namespace corvane::engine {

namespace {

tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

constexpr const char* kNoTokenizer = "this package declares no tokenizer, so it cannot tokenize or decode text";

// A temperature of exactly zero counts as greedy even when the greedy flag is off.
bool decodes_greedily(const sampling::GenerateOptions& o) { return o.greedy || o.temperature == 0.0f; }

// The method a request asks for: its own speculative settings, else the
// engine's. None when the request's settings differ from what the engine
// loaded.
std::optional<load::SpeculationMethod> request_method(const EngineState& st, const sampling::GenerateOptions& o) {
  // Prompt lookup needs no loaded model, so the request's own sizes are taken without comparing
  // them to the engine's.
  if (const auto* p = std::get_if<sampling::PromptLookupSpeculation>(&o.speculative))
    return load::SpeculationMethod{load::PromptLookup{p->ngram, p->max_tokens}};
  if (const auto* m = std::get_if<sampling::MtpConfig>(&o.speculative)) {
    // The whole configuration has to be equal, since the head was loaded and set up for the
    // engine's settings and cannot be reshaped per request.
    if (!st.mtp_head || !(st.mtp_head->config.config == *m)) return std::nullopt;
    return load::SpeculationMethod{load::MtpSpeculation{st.mtp_head->config}};
  }
  if (const auto* e = std::get_if<sampling::Eagle3Speculation>(&o.speculative)) {
    if (!st.eagle3_head) return std::nullopt;
    const load::Eagle3Config& c = st.eagle3_head->config;
    // On a match the engine's own configuration is returned, so later steps also get the fields
    // that are not compared here.
    if (e->target_hidden_outputs != c.target_hidden_outputs || e->vocab_size != c.vocab_size ||
        e->hidden_size != c.hidden_size || e->num_speculative_tokens != c.num_speculative_tokens)
      return std::nullopt;
    return load::SpeculationMethod{load::Eagle3Speculation{c}};
  }
  // A request that carries none of the three settings above falls back to the method the engine
  // was configured with, which may be no speculation at all.
  return st.speculation;
}

// The first maximum of a logits row as a token id.
EngineResult<uint32_t> greedy_target_token(const std::vector<float>& row) {
  if (row.empty()) return fail("target logits were empty");
  const uint64_t best = speculative::first_argmax(row);
  // The index is 64 bits wide, so it is range-checked before it is narrowed to a token id.
  if (best > std::numeric_limits<uint32_t>::max()) return fail("target token id exceeds u32 range");
  return static_cast<uint32_t>(best);
}

// Brings the draft model in line with what the target really holds after a round. The KV is kept
// up to the first differing token and cut only when the draft was fed beyond it. With draft ids 5
// 7 9 2, all four fed, and target ids 5 7 8, the common prefix is 2, so the KV is cut to 2 and the
// draft takes over the target's three ids. Does nothing when the engine or the session has no
// draft.
EngineResult<void> sync_draft_model(SpeculativeTurn& t) {
  auto& draft = t.rec.participants.draft;
  if (!t.st.draft || !draft) return {};
  const auto& target = t.rec.participants.target.context_tokens;
  const auto& ids = draft->context_tokens;
  // The form with both end iterators stops at the shorter list, so either side may be the longer
  // one.
  const auto m = std::mismatch(ids.begin(), ids.end(), target.begin(), target.end());
  const auto common = static_cast<uint64_t>(m.first - ids.begin());
  if (draft->fed_tokens > common)
    if (auto r = rewind_draft_kv(t.st, t.rec, common, false); !r) return r;
  draft->context_tokens = target;
  return {};
}

// The turn's end: a JSON constraint must hold one complete value.
EngineResult<RoundOutcome> finish_turn(SpeculativeTurn& t, FinishReason reason) {
  if (auto complete = sampling::check_json_constraint_complete(t.options, t.loop.text, reason); !complete)
    return fail(complete.error().message());
  // The reason is moved away here, so the constraint check above has to read it first.
  auto r = build_generate_result(t.st, t.loop, std::move(reason), t.options.top_logprobs.has_value());
  if (!r) return tl::unexpected(r.error());
  return RoundOutcome{std::move(*r)};
}

// The proposal of the turn's method.
EngineResult<speculative::Proposal> propose(SpeculativeTurn& t, const speculative::ProposalRequest& request,
                                            uint64_t k) {
  EngineState& st = t.st;
  auto& target = t.rec.participants.target;
  return std::visit(
      [&](const auto& m) -> EngineResult<speculative::Proposal> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, load::NoSpeculation>) {
          // An empty proposal is still a valid round: verification keeps nothing and the token
          // drawn from row 0 becomes the round's only output.
          return speculative::Proposal{};
        } else if constexpr (std::is_same_v<M, load::DraftModelSpeculation>) {
          // Both halves are needed: the engine holds the draft's session and page table, while the
          // session record holds its tokens and fed length.
          if (!st.draft) return fail("speculative decoding requested without a draft model");
          auto& draft = t.rec.participants.draft;
          if (!draft) return fail("speculative session missing draft state");
          // The draft starts from the target's ids; its KV is cut back when longer.
          const uint64_t length = target.context_tokens.size();
          draft->context_tokens = target.context_tokens;
          if (draft->fed_tokens > length)
            if (auto r = rewind_draft_kv(st, t.rec, length, false); !r) return tl::unexpected(r.error());
          speculative::DraftStepRequest dr{*st.draft->session, st.draft->mirror ? &*st.draft->mirror : nullptr,
                                           st.draft->cache,    t.rec.draft_sequence,
                                           *draft,             t.loop.generated,
                                           t.loop.text,        t.options,
                                           t.processors,       &t.rng,
                                           k,                  t.loop.committed};
          // The request points at the turn's own random generator, the same one the verification
          // draws use, rather than at a copy.
          return speculative::seed_speculative_rng(dr);
        } else if constexpr (std::is_same_v<M, load::PromptLookup>) {
          return speculative::propose_prompt_lookup(m.ngram, m.max_tokens, request);
        } else if constexpr (std::is_same_v<M, load::MtpSpeculation>) {
          // The MTP proposer is created once by run_speculative_drive and lives in the turn,
          // because its state carries over between rounds.
          if (!t.mtp) return fail("MTP proposer state was not initialized");
          return speculative::mtp_proposer_step(*t.mtp, request);
        } else {
          // The dereference relies on run_speculative_round, which fails an EAGLE-3 round without
          // a loaded head before it asks for a proposal.
          const LoadedEagle3Head& head = *st.eagle3_head;
          // This proposer is built for each round and dropped on return, unlike the MTP one, so
          // there is nothing of it to rewind after verification.
          auto built = decode::Eagle3Head::create_shared(head.session, 1, head.config.stateless);
          if (!built) return fail(fmt::format(failure_text::kFailedCreateEAGLE3DecodeSession, built.error().message()));
          // The head consumes rows of the target's embedding table, so the two widths must be
          // equal before any step runs.
          if (built->facts.hidden != head.embedding->hidden)
            return fail(fmt::format("EAGLE-3 head hidden size {} does not match target embedding hidden size {}",
                                    built->facts.hidden, head.embedding->hidden));
          speculative::Eagle3Proposer proposer{std::move(*built), head.facts.hidden, head.facts.fused_width,
                                               head.embedding, std::nullopt};
          if (head.token_map)
            if (auto c = speculative::check_proposer_token_map(proposer, *head.token_map, head.embedding->vocab); !c)
              return tl::unexpected(c.error());
          return speculative::eagle3_proposer_step(proposer, request);
        }
      },
      t.method);
}

}  // namespace

// The path depends on which heads the engine loaded, not on whether a given request speculates. A
// sliding window keeps its declared path even with a head present.
decode::DecodePath target_decode_path(const EngineState& st) {
  decode::DecodePath path = st.binding.path;
  if ((st.mtp_head || st.eagle3_head) && path.kind == decode::DecodePathKind::PastPresent && !path.sliding_window)
    path.kind = decode::DecodePathKind::Generic;
  return path;
}

// Gives a session its own draft state and draft KV sequence. The record is written only after the
// decoder state has been built, so a failure leaves it as it was.
EngineResult<void> open_draft_participant(EngineState& st, SessionRecord& rec) {
  if (!st.draft) return {};
  decode::DecodePath path;
  path.kind = decode::DecodePathKind::PastPresent;
  // The io block is handed over only when the draft's metadata declares one; otherwise a null
  // pointer goes in its place.
  auto state = decode::build_decoder_state_for_path(st.draft->session, path,
                                                    st.draft->abi_declared ? &st.draft->abi : nullptr, std::nullopt,
                                                    UINT64_MAX);
  if (!state) return tl::unexpected(state.error());
  decode::DecoderParticipant draft;
  draft.state = std::move(*state);
  rec.participants.draft = std::move(draft);
  // The sequence comes from the draft's own page table, so it must be used with that table and not
  // with the target's.
  rec.draft_sequence = st.draft->cache.new_sequence();
  rec.draft_mirrored = 0;
  return {};
}

// Settings that differ from the loaded ones give false here, while run_speculative_drive treats
// the same mismatch as an error. A caller that wants to fall back to the plain turn has to ask
// this first.
bool speculation_available_for_request(const EngineState& st, const sampling::GenerateOptions& o) {
  auto method = request_method(st, o);
  if (!method) return false;
  bool held = std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, load::NoSpeculation>) return false;
        else if constexpr (std::is_same_v<M, load::DraftModelSpeculation>) return st.draft.has_value();
        else if constexpr (std::is_same_v<M, load::PromptLookup>) return true;  // zero sizes never get this far
        else if constexpr (std::is_same_v<M, load::MtpSpeculation>) return st.mtp_head.has_value();
        else return st.eagle3_head.has_value();
      },
      *method);
  // Speculation keeps only proposals the target would pick itself, which
  // reproduces a greedy request exactly; a sampled or token-map constrained
  // request takes the plain turn, so its seed gives the same tokens whether
  // or not the package declares a speculator.
  return held && !o.constraint && decodes_greedily(o);
}

// Runs one round and returns either a finished result or a request to continue. Say the context
// holds 10 tokens and 4 proposals come back. If the first two match the target's draws and the
// third does not, a is 2, ids and KV are cut from 14 back to 12, and the token drawn in place of
// the third is committed as well, giving 3 new tokens. If all four match, a fifth token is drawn
// from the last row when budget and context allow.
EngineResult<RoundOutcome> run_speculative_round(SpeculativeTurn& t) {
  EngineState& st = t.st;
  SessionRecord& rec = t.rec;
  auto& target = rec.participants.target;
  const auto& o = t.options;
  // 1. Budget. A full context ends the turn with length even when the
  // budget ran out with it, as the plain turn's token-by-token test does.
  const uint64_t generated = t.loop.generated.size();
  // The comparison comes first because the subtraction is unsigned and would wrap if the budget
  // were already passed.
  const uint64_t remaining = o.max_new_tokens > generated ? o.max_new_tokens - generated : 0;
  const uint64_t before = target.context_tokens.size();
  if (pipeline::context_full(t.max_context, before)) return finish_turn(t, {FinishReason::Kind::Length, 0, {}});
  if (remaining == 0) return finish_turn(t, {FinishReason::Kind::MaxTokens, 0, {}});
  // 2. Proposal width.
  uint64_t k = std::min(t.width, remaining);
  // Relies on the context test above having ended the turn when no room is left, since this
  // subtraction is unsigned too. With a limit of 100, 98 tokens held and a width of 5, k becomes
  // 2.
  if (t.max_context) k = std::min(k, *t.max_context - before);
  // Budget and room are both at least 1 by now, so this matters only for a width of zero.
  k = std::max<uint64_t>(k, 1);
  // 3. Target forward over the pending tokens. Proposers that read only the
  // tokens draft first instead, so that one target pass covers the pending
  // tokens and the proposals together (a window's chunked prefill keeps the
  // two passes apart).
  if (!st.session) return fail("ORT backend must own a decoder session");
  const decode::PageMirror* mirror = st.bridge ? &*st.bridge : nullptr;
  const bool reads_hidden = std::holds_alternative<load::Eagle3Speculation>(t.method) ||
                            std::holds_alternative<load::MtpSpeculation>(t.method);
  const bool one_pass = !reads_hidden && !target.state.sliding_window;
  std::vector<float> row0;
  speculative::ProposalRequest request;
  if (std::holds_alternative<load::Eagle3Speculation>(t.method)) {
    if (!st.eagle3_head) return fail("EAGLE-3 speculation requested without a loaded EAGLE-3 head");
    // One target pass yields both the next-token logits and the hidden states the head drafts
    // from, so row 0 costs no extra forward.
    auto states = decode::read_speculative_hidden_states(*st.session, mirror, *st.cache, rec.sequence, target,
                                                         st.eagle3_head->config.target_hidden_outputs);
    if (!states) return tl::unexpected(states.error());
    if (states->hidden.empty()) return fail("EAGLE-3 target hidden-state list was empty");
    row0 = std::move(states->logits);
    request.target_hidden_states = std::move(states->hidden);
  } else if (std::holds_alternative<load::MtpSpeculation>(t.method)) {
    if (!st.mtp_head) return fail("MTP speculation requested without a loaded MTP head");
    auto state = decode::read_target_hidden_state(*st.session, mirror, *st.cache, rec.sequence, target,
                                                  st.mtp_head->config.config.target_hidden_output);
    if (!state) return tl::unexpected(state.error());
    row0 = std::move(state->first);
    request.hidden = std::move(state->second);
  } else if (!one_pass) {
    auto row = decode::decode_session_forward(*st.session, mirror, *st.cache, rec.sequence, target);
    if (!row) return tl::unexpected(row.error());
    row0 = std::move(*row);
  }
  // 4. The target's greedy token, for the heads that draft after it.
  if (reads_hidden) {
    // This token only steers the head. What gets committed for that position is drawn from row 0
    // during verification, where the request's processors also apply.
    auto g = greedy_target_token(row0);
    if (!g) return tl::unexpected(g.error());
    request.greedy_token = *g;
  }
  // 5. Proposal.
  request.tokens = target.context_tokens;
  // The proposer is told the width, but the result is still trimmed below, so a longer proposal
  // cannot run past the budget or the context limit.
  request.requested = k;
  auto proposal = propose(t, request, k);
  if (!proposal) return tl::unexpected(proposal.error());
  speculative::Proposal& proposals = *proposal;
  if (proposals.size() > k) proposals.resize(k);
  const uint64_t n = proposals.size();
  // 6. Counters.
  st.speculation_counters.rounds += 1;
  st.speculation_counters.proposed += n;
  // 7-8. Verification forward: row 0 ranks the first proposal, row i + 1
  // the token after proposal i.
  std::vector<std::vector<float>> rows;
  // In the two-pass case the first forward already produced row 0, and the verification pass then
  // adds one row per proposal. Either way rows ends up with n + 1 entries.
  if (!one_pass) rows.push_back(std::move(row0));
  // With a single pass the forward must run even for an empty proposal, because the pending tokens
  // have not been fed yet and there is no row to draw from.
  if (n > 0 || one_pass) {
    // The proposals join the target's ids provisionally; the rewind after verification removes the
    // ones that were not accepted.
    target.context_tokens.insert(target.context_tokens.end(), proposals.begin(), proposals.end());
    auto verified = decode::decode_session_forward_rows(*st.session, mirror, *st.cache, rec.sequence, target);
    if (!verified) return tl::unexpected(verified.error());
    // A single pass also has to deliver the row after the last pending token, hence one more than
    // the number of proposals.
    const uint64_t wanted = one_pass ? n + 1 : n;
    if (verified->size() < wanted)
      return fail(fmt::format(
          "target verification produced {} logits rows for {} proposals; the target's logits output must cover every "
          "fed position",
          verified->size(), n));
    // Only the last rows matter, as earlier ones rank pending tokens that are already decided.
    // With 3 pending tokens and 4 proposals in one pass, 7 rows come back and 5 are wanted, so
    // copying starts at index 2, the row after the last pending token.
    for (uint64_t i = verified->size() - wanted; i < verified->size(); ++i) rows.push_back(std::move((*verified)[i]));
  }
  // 9. Verification: a proposal is kept when the request's policy draws it
  // itself, one position at a time so the processors only see rows that are
  // used.
  if (!st.tokenizer && !t.processors.empty()) return fail(kNoTokenizer);
  // A copy of the ids as they stood before the round, since the target's list now ends in
  // unverified proposals.
  const std::vector<uint32_t> prior(target.context_tokens.begin(),
                                    target.context_tokens.begin() + static_cast<ptrdiff_t>(before));
  // Grows by each accepted token, so the processors at a position see the tokens accepted before
  // it and none of the later proposals.
  std::vector<uint32_t> drafted = t.loop.generated;
  // Without processors the context stays empty, which saves copying and detokenizing for each
  // position.
  auto context = [&]() -> EngineResult<sampling::SamplingContext> {
    sampling::SamplingContext ctx;
    if (!t.processors.empty()) {
      ctx.prompt_tokens = prior;
      ctx.generated_tokens = drafted;
      auto text = st.tokenizer->decode_tokens(drafted);
      if (!text) return fail(fmt::format("Failed to detokenize speculative context: {}", text.error().message()));
      ctx.generated_text = std::move(*text);
    }
    return ctx;
  };
  // Reads the drafted tokens as they are at the time of the call, so positions must be drawn in
  // order, each after the previous token was accepted.
  auto draw = [&](uint64_t i) -> EngineResult<uint32_t> {
    auto ctx = context();
    if (!ctx) return tl::unexpected(ctx.error());
    auto token = sampling::sample_token(rows[i], *ctx, o, t.processors, t.rng);
    if (!token) return fail(token.error().message());
    return *token;
  };
  std::vector<TokenLogprob> logprobs;
  uint64_t a = 0;
  std::optional<uint32_t> extra;
  for (uint64_t i = 0; i < n; ++i) {
    auto drawn = draw(i);
    if (!drawn) return tl::unexpected(drawn.error());
    const uint32_t token = *drawn;
    const bool rejected = token != proposals[i];
    // Recorded before the rejection test so that a correction gets an entry as well. This keeps
    // entry j matched to token j of the committed list.
    if (o.top_logprobs) logprobs.push_back(token_logprobs(rows[i], token, *o.top_logprobs));
    if (rejected) {
      // The first mismatch ends the check: later rows were computed after a token the target did
      // not choose. The drawn token is itself the right one for this position and is kept.
      extra = token;
      break;
    }
    ++a;
    drafted.push_back(token);
  }
  // 10-11. Counters; the target's ids and KV back to the accepted length.
  st.speculation_counters.accepted += a;
  // Counts rounds with at least two accepted proposals; the correction or bonus token does not
  // count towards it.
  if (a > 1) st.speculation_counters.multi_token_rounds += 1;
  // Must come before the commits, which append to the context and would otherwise land behind
  // rejected proposals.
  if (auto r = rewind_target_kv(st, rec, before + a, false); !r) return tl::unexpected(r.error());
  std::vector<uint32_t> fresh(proposals.begin(), proposals.begin() + static_cast<ptrdiff_t>(a));
  // 12. The correction after a rejection, else a bonus token.
  if (!extra) {
    // Reached only when no proposal was rejected, so a equals n. With a budget of 20, 16 tokens
    // generated and 4 accepted, nothing is left and no bonus is drawn.
    const bool budget_left = generated + a < o.max_new_tokens;
    const bool room_left = !t.max_context || before + a < *t.max_context;
    if (budget_left && room_left) {
      if (rows.size() <= n) return fail("target verification did not produce next-token logits");
      // Row n follows the last accepted proposal and was already computed, so this token needs no
      // further forward pass.
      auto token = draw(n);
      if (!token) return tl::unexpected(token.error());
      if (o.top_logprobs) logprobs.push_back(token_logprobs(rows[n], *token, *o.top_logprobs));
      extra = *token;
    }
  }
  if (extra) fresh.push_back(*extra);
  // 13. MTP feedback: the head's own KV follows the accepted prefix.
  if (t.mtp && !std::holds_alternative<load::DraftModelSpeculation>(t.method))
    if (auto r = speculative::rewind_mtp_proposal(*t.mtp, a); !r) return tl::unexpected(r.error());
  // 14. Commit.
  for (uint64_t j = 0; j < fresh.size(); ++j) {
    if (t.loop.generated.size() >= o.max_new_tokens) break;
    // Accepted proposals are already in the target's ids after the rewind, while the correction or
    // bonus token is not. Only the latter therefore needs a free context slot, and the commit is
    // told which kind it is getting.
    const bool past_accepted = j >= a;
    if (past_accepted && t.max_context && target.context_tokens.size() >= *t.max_context) break;
    if (o.top_logprobs && j < logprobs.size()) t.loop.logprobs.push_back(logprobs[j]);
    auto c = commit_selected_token(st, rec, t.loop, o, t.processors, fresh[j], past_accepted);
    if (!c) return tl::unexpected(c.error());
    if (c->finish == Finish::Continue) continue;
    // A stop can fall in the middle of the accepted tokens. If the ids are then shorter than what
    // was fed, the KV is cut to match, and the remaining tokens of the round are dropped by the
    // return below.
    if (target.fed_tokens > target.context_tokens.size())
      if (auto r = rewind_target_kv(st, rec, target.context_tokens.size(), false); !r) return tl::unexpected(r.error());
    if (auto r = sync_draft_model(t); !r) return tl::unexpected(r.error());
    return finish_turn(t, finish_reason_of(o, *c));
  }
  // 15.
  if (auto r = sync_draft_model(t); !r) return tl::unexpected(r.error());
  // A round that commits nothing would leave the drive repeating the same state, so it fails
  // instead.
  if (t.loop.generated.size() == generated) return fail("speculative decoding made no progress");
  return RoundOutcome{RoundContinue{}};
}

// ---------------------------------------------------------------------------
// The speculative-block host

std::optional<sampling::FinishReason> SpeculativeBlockHost::finish_state() const {
  // Empty while the turn is still running.
  if (!result_) return std::nullopt;
  return result_->finish_reason;
}

std::vector<std::string> SpeculativeBlockHost::implemented_contracts() const {
  return {std::string(pipeline::kSpeculativeBlock)};
}

// Runs at most one round per call and publishes its effect as workflow values. After the turn has
// finished, further calls run no round and report zero new tokens with the done flag set. Another
// contract gets a false result rather than an error.
decode::Boxed<pipeline::HostedResult> SpeculativeBlockHost::invoke_hosted(pipeline::HostedInvocation& invocation) {
  if (invocation.contract != pipeline::kSpeculativeBlock) return pipeline::HostedResult{false};
  std::vector<uint32_t> appended;
  if (!result_) {
    // Rounds append to the generated list, so remembering its size lets the new tokens be read off
    // as its tail afterwards.
    const size_t from = turn_.loop.generated.size();
    auto outcome = run_speculative_round(turn_);
    if (!outcome) return tl::unexpected(outcome.error());
    // A round that asks to continue leaves the result empty, and that emptiness is what the
    // outputs below report as active.
    if (auto* finished = std::get_if<GenerateResult>(&*outcome)) result_ = std::move(*finished);
    appended.assign(turn_.loop.generated.begin() + static_cast<ptrdiff_t>(from), turn_.loop.generated.end());
  }
  const uint64_t length = turn_.rec.participants.target.context_tokens.size();
  if (auto st = bind_speculative_block_outputs(!result_, length, invocation.outputs, invocation.values, appended); !st)
    return tl::unexpected(st.error());
  return pipeline::HostedResult{true};
}

// Translates the state after a call into tensors, storing each under the value name the workflow
// gave its port. Values from an earlier iteration are overwritten.
decode::BoxedStatus bind_speculative_block_outputs(bool running, uint64_t sequence_length,
                                                   const std::map<std::string, std::string>& outputs,
                                                   pipeline::Values& values, const std::vector<uint32_t>& tokens) {
  const auto length = static_cast<int64_t>(sequence_length);
  for (const auto& [port, name] : outputs) {
    // Starts out as an error because a value is required; each branch below either replaces it or
    // skips the port.
    tl::expected<ort::OrtTensor, ort::OrtError> tensor = tl::unexpected(ort::OrtError{});
    if (port == "accepted_len") {
      // Counts the tokens committed by the call, including a correction or bonus token: two
      // accepted proposals and a correction give 3.
      tensor = ort::OrtTensor::from_vec_i64({static_cast<int64_t>(tokens.size())}, {1});
    } else if (port == "active" || port == "done") {
      const bool flag = port == "active" ? running : !running;
      tensor = ort::OrtTensor::from_raw_bytes({static_cast<uint8_t>(flag ? 1 : 0)}, {1}, ort::ElementType::Bool);
    } else if (port == "cache_lengths" || port == "lengths") {
      tensor = ort::OrtTensor::from_vec_i64({length}, {1});
    } else if (port == "token") {
      std::vector<int64_t> ids(tokens.begin(), tokens.end());
      // Keeps the tensor at shape 1 by 1 when nothing was committed. The zero is a filler, told
      // apart from a real token by an accepted length of 0.
      if (ids.empty()) ids.push_back(0);
      const auto count = static_cast<int64_t>(ids.size());
      tensor = ort::OrtTensor::from_vec_i64(std::move(ids), {1, count});
    } else {
      // Ports with other names are passed over without an error, and no value is set for them.
      continue;
    }
    if (!tensor) return tl::unexpected(BoxedError::from(tensor.error()));
    values.insert_or_assign(name, std::move(*tensor));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The drive

EngineResult<GenerateResult> run_speculative_drive(EngineState& st, SessionRecord& rec, LoopState loop,
                                                   const sampling::GenerateOptions& o,
                                                   std::optional<uint64_t> context_limit,
                                                   const sampling::ProcessorList& processors, sampling::SamplerRng rng) {
  auto method = request_method(st, o);
  if (!method) return fail("the request's speculation settings differ from the ones this engine loaded");
  // The width of 1 and the empty MTP slot are provisional; the branches below fill them in for the
  // chosen method.
  SpeculativeTurn turn{st, rec, std::move(loop), o, processors, context_limit, *method, 1, std::nullopt, rng};
  // The proposal width of the turn.
  const uint64_t engine_default = std::max<uint64_t>(st.speculation_width, 1);
  if (const auto* p = std::get_if<load::PromptLookup>(&*method)) {
    // For prompt lookup the width comes from the method's own limit, and the request's general
    // token count is not consulted.
    turn.width = std::max<uint64_t>(p->max_tokens, 1);
  } else if (std::holds_alternative<load::MtpSpeculation>(*method)) {
    if (!st.mtp_head) return fail("MTP speculation requested without a loaded MTP head");
    const LoadedMtpHead& h = *st.mtp_head;
    // The request's count wins over the loaded one, and one is added: a count of 3 gives a width
    // of 4. The round may still narrow it.
    turn.width = std::max<uint64_t>(o.num_speculative_tokens.value_or(h.config.config.num_speculative_tokens) + 1, 1);
    auto head = decode::MtpHead::create_shared(
        h.session, decode::MtpHeadConfig{h.config.mtp_hidden_output, h.config.mtp_state_output, 1, h.config.hc_mult,
                                         h.config.history_free, h.config.target_hidden_layout == load::HiddenLayout::Bshc});
    if (!head) return fail(fmt::format(failure_text::kFailedCreateMTPDecodeSession, head.error().message()));
    // The embedding is held in one of two forms that store their width under different names, so
    // it is read through a visit.
    const uint64_t embedding_hidden = std::visit(
        [](const auto& e) -> uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, speculative::EmbeddingTable>) return e.hidden;
          else return e.cols;
        },
        *h.embedding);
    if (head->hidden != embedding_hidden)
      return fail(fmt::format("MTP head hidden size {} does not match target embedding hidden size {}", head->hidden,
                              embedding_hidden));
    // Built once per turn so that the rounds share its state, which each round rewinds to the
    // accepted prefix.
    turn.mtp.emplace(speculative::MtpProposer{std::move(*head), h.hidden, h.config.hc_mult, h.embedding, h.lm_head,
                                              false, h.config.history_free});
  } else if (std::holds_alternative<load::Eagle3Speculation>(*method)) {
    if (!st.eagle3_head) return fail("EAGLE-3 speculation requested without a loaded EAGLE-3 head");
    turn.width = std::max<uint64_t>(
        o.num_speculative_tokens.value_or(st.eagle3_head->config.num_speculative_tokens) + 1, 1);
  } else {
    // For a draft model the count is used as given, without the extra one added for the MTP and
    // EAGLE-3 heads.
    turn.width = std::max<uint64_t>(o.num_speculative_tokens.value_or(engine_default), 1);
  }
  // The package's generation loop re-authored for speculative blocks, built
  // by the first turn that speculates and kept beside the declared one.
  if (!st.decoder_workflow || !st.decoder_workflow->workflow)
    return fail("this package declares no pipeline.workflow, so there is no workflow to execute");
  auto variant =
      pipeline::generation_variant_runtime(*st.decoder_workflow, pipeline::GenerationLoopVariant::SpeculativeBlock);
  if (!variant) return tl::unexpected(variant.error());
  // The prompt is already in the session: the turn's prompt is a one-token
  // placeholder.
  pipeline::WorkflowExecution request;
  request.options = o;
  request.prompt.kind = pipeline::WorkflowPrompt::Kind::Tokens;
  request.prompt.tokens = {0};
  // One loop iteration per call: each runs one round behind the host, and
  // nothing is committed by the workflow; the decoder turn owns the commit.
  SpeculativeBlockHost host(turn);
  // The runtime is reached by reference, so the variant must stay in place until the drive is
  // done.
  pipeline::PipelineRuntime& runtime = **variant;
  auto drive = pipeline::run_per_token_workflow(runtime, std::move(request), host.implemented_contracts(), &host);
  if (!drive) return tl::unexpected(drive.error());
  // A finished turn does not break this loop directly. The host reports it through its outputs,
  // and the workflow decides when to stop.
  for (;;) {
    auto more = pipeline::advance_per_token_drive(*drive, runtime, &host);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
  }
  // Checked before any result is returned, so a workflow whose token stream disagrees with the
  // committed tokens fails the turn even if a round finished it.
  if (auto agreed = pipeline::check_token_stream_agreement(runtime, *drive, turn.loop.generated); !agreed)
    return tl::unexpected(agreed.error());
  if (host.result()) return std::move(*host.result());
  // The loop ran out before a round finished the turn.
  const bool full = pipeline::context_full(turn.max_context, rec.participants.target.context_tokens.size());
  // Tests the context first, in the same order as a round does, so a turn that hits both limits
  // reports length.
  auto r = finish_turn(turn, {full ? FinishReason::Kind::Length : FinishReason::Kind::MaxTokens, 0, {}});
  if (!r) return tl::unexpected(r.error());
  return std::move(std::get<GenerateResult>(*r));
}

}  // namespace corvane::engine
