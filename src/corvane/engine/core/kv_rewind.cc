#include "corvane/engine/core/kv_rewind.h"

#include <fmt/format.h>

namespace corvane::engine {

namespace {
tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

// The checks that run before anything changes.
EngineResult<void> check_kv_rewind(const EngineState& st, const SessionRecord& rec, uint64_t target,
                                   bool refuse_runner) {
  const auto& p = rec.participants.target;
  if (auto c = decode::check_decoder_rewind(p.state, p.fed_tokens, target, st.bridge.has_value(), refuse_runner); !c)
    return tl::unexpected(c.error());
  if (target != p.fed_tokens && st.cache)
    if (auto c = st.cache->check_rewind(rec.sequence, target); !c)
      return fail(fmt::format("Failed to validate KV sequence {} rewind to {}: {}", rec.sequence, target,
                              c.error().message()));
  return {};
}
}  // namespace

EngineResult<void> rewind_decoder_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  if (auto c = check_kv_rewind(st, rec, target, refuse_runner); !c) return c;
  auto& p = rec.participants.target;
  if (p.fed_tokens == target) return {};
  auto rewind_pages = [&]() -> EngineResult<void> {
    if (auto r = st.cache->rewind(rec.sequence, target); !r)
      return fail(fmt::format("Failed to rewind KV sequence {} to {}: {}", rec.sequence, target, r.error().message()));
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
    if (!st.bridge) return fail("cannot rewind ORT KV tensors without paged KV materialization");
    if (auto r = rewind_pages(); !r) return r;
    auto rebuilt = decode::kv_tensors_from_pages(*st.bridge, *st.cache, rec.sequence, target);
    if (!rebuilt) return tl::unexpected(rebuilt.error());
    decode::TensorMap kv;
    for (auto& [name, tensor] : *rebuilt) kv[name] = std::make_shared<ort::OrtTensor>(std::move(tensor));
    p.state.cached_kv = std::move(kv);
  }
  p.fed_tokens = target;
  rec.mirrored = std::min(rec.mirrored, target);
  return {};
}

EngineResult<void> rewind_target_kv(EngineState& st, SessionRecord& rec, uint64_t target, bool refuse_runner) {
  if (auto c = check_kv_rewind(st, rec, target, refuse_runner); !c) return c;
  auto& tokens = rec.participants.target.context_tokens;
  if (tokens.size() > target) tokens.resize(static_cast<size_t>(target));
  return rewind_decoder_kv(st, rec, target, refuse_runner);
}

}  // namespace corvane::engine
