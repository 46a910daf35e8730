/*
 * Turns a session's target or draft state into a RewindTarget of borrowed pointers and hands it to
 * the decode library's KV rewind. The rewind_target_kv and rewind_draft_kv entry points also
 * shorten the participant's token list, while rewind_decoder_kv leaves that list to its caller.
 */
#include "corvane/engine/core/kv_rewind.h"

namespace corvane::engine {

namespace {
tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

decode::KvRewindTarget kv_target(const RewindTarget& t) {
  return {t.cache, t.sequence, t.mirror, &t.participant->state, &t.participant->fed_tokens, t.mirrored};
}

// Dereferences `st.cache` unchecked, so the pool must already exist; without a bridge the mirror
// is null.
RewindTarget target_of(EngineState& st, SessionRecord& rec) {
  return RewindTarget{st.bridge ? &*st.bridge : nullptr, &*st.cache, rec.sequence, &rec.participants.target,
                      &rec.mirrored};
}

EngineResult<void> cut_and_rewind(const RewindTarget& t, uint64_t target, bool refuse_runner) {
  // Checked before the cut, so a refused rewind returns with the token list still whole.
  if (auto c = decode::check_kv_rewind(kv_target(t), target, refuse_runner); !c) return c;
  auto& tokens = t.participant->context_tokens;
  // Only ever shortens: with target 6, ten tokens become six, but four stay four, where a bare
  // resize would pad with zero ids.
  if (tokens.size() > target) tokens.resize(static_cast<size_t>(target));
  return rewind_decoder_kv(t, target, refuse_runner);
}
}  // namespace

EngineResult<void> rewind_decoder_kv(const RewindTarget& t, uint64_t target, bool refuse_runner) {
  decode::KvRewindOptions options;
  options.refuse_runner = refuse_runner;
  return decode::rewind_decoder_kv(kv_target(t), target, options);
}

EngineResult<void> rewind_decoder_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  return rewind_decoder_kv(target_of(st, rec), target, refuse_runner);
}

EngineResult<void> rewind_target_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  return cut_and_rewind(target_of(st, rec), target, refuse_runner);
}

EngineResult<void> rewind_draft_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  // Both optionals are dereferenced below, so either one missing must end here.
  if (!st.draft || !rec.participants.draft) return fail("speculative session missing draft state");
  DraftModel& d = *st.draft;
  const RewindTarget t{d.mirror ? &*d.mirror : nullptr, &d.cache, rec.draft_sequence, &*rec.participants.draft,
                       &rec.draft_mirrored};
  return cut_and_rewind(t, target, refuse_runner);
}

}  // namespace corvane::engine
