#include "corvane/engine/core/kv_rewind.h"

#include <fmt/format.h>

namespace corvane::engine {

namespace {
tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

// The checks that run before anything changes.
EngineResult<void> check_kv_rewind(const RewindTarget& t, uint64_t target, bool refuse_runner) {
  const auto& p = *t.participant;
  if (auto c = decode::check_decoder_rewind(p.state, p.fed_tokens, target, t.mirror != nullptr, refuse_runner); !c)
    return tl::unexpected(c.error());
  if (target != p.fed_tokens && t.cache)
    if (auto c = t.cache->check_rewind(t.sequence, target); !c)
      return fail(fmt::format("Failed to validate KV sequence {} rewind to {}: {}", t.sequence, target,
                              c.error().message()));
  return {};
}

RewindTarget target_of(EngineState& st, SessionRecord& rec) {
  return RewindTarget{st.bridge ? &*st.bridge : nullptr, &*st.cache, rec.sequence, &rec.participants.target,
                      &rec.mirrored};
}

EngineResult<void> cut_and_rewind(const RewindTarget& t, uint64_t target, bool refuse_runner) {
  if (auto c = check_kv_rewind(t, target, refuse_runner); !c) return c;
  auto& tokens = t.participant->context_tokens;
  if (tokens.size() > target) tokens.resize(static_cast<size_t>(target));
  return rewind_decoder_kv(t, target, refuse_runner);
}
}  // namespace

EngineResult<void> rewind_decoder_kv(const RewindTarget& t, uint64_t target, bool refuse_runner) {
  if (auto c = check_kv_rewind(t, target, refuse_runner); !c) return c;
  auto& p = *t.participant;
  if (p.fed_tokens == target) return {};
  auto rewind_pages = [&]() -> EngineResult<void> {
    if (auto r = t.cache->rewind(t.sequence, target); !r)
      return fail(fmt::format("Failed to rewind KV sequence {} to {}: {}", t.sequence, target, r.error().message()));
    return {};
  };
  if (decode::has_runner(p.state.runner)) {
    if (auto r = rewind_pages(); !r) return r;
    if (auto r = decode::rewind_decoder_runner(p.state, target); !r) return tl::unexpected(r.error());
  } else if (p.state.sliding_window) {
    if (auto r = decode::rewind_windowed_kv(p.state, p.fed_tokens, target); !r) return tl::unexpected(r.error());
    if (auto r = rewind_pages(); !r) return r;
  } else if (target == 0) {
    if (auto r = rewind_pages(); !r) return r;
    p.state.cached_kv.clear();
  } else {
    // The forward steps mirror a plain decoder's present KV into the pages,
    // so its past tensors are rebuilt from them.
    if (!t.mirror) return fail("cannot rewind ORT KV tensors without paged KV materialization");
    if (auto r = rewind_pages(); !r) return r;
    auto rebuilt = decode::kv_tensors_from_pages(*t.mirror, *t.cache, t.sequence, target);
    if (!rebuilt) return tl::unexpected(rebuilt.error());
    decode::TensorMap kv;
    for (auto& [name, tensor] : *rebuilt) kv[name] = std::make_shared<ort::OrtTensor>(std::move(tensor));
    p.state.cached_kv = std::move(kv);
  }
  p.fed_tokens = target;
  if (t.mirrored) *t.mirrored = std::min(*t.mirrored, target);
  return {};
}

EngineResult<void> rewind_decoder_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  return rewind_decoder_kv(target_of(st, rec), target, refuse_runner);
}

EngineResult<void> rewind_target_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  return cut_and_rewind(target_of(st, rec), target, refuse_runner);
}

EngineResult<void> rewind_draft_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  if (!st.draft || !rec.participants.draft) return fail("speculative session missing draft state");
  DraftModel& d = *st.draft;
  const RewindTarget t{d.mirror ? &*d.mirror : nullptr, &d.cache, rec.draft_sequence, &*rec.participants.draft,
                       &rec.draft_mirrored};
  return cut_and_rewind(t, target, refuse_runner);
}

}  // namespace corvane::engine
