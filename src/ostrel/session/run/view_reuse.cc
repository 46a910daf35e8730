// Cached view reuse: on replayed decode steps the views that reshape-like
// nodes make of memo-invariant values come out the same every step; they are
// cached, confirmed by a second run, then installed directly while their
// nodes are skipped.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>

#include "ostrel/session/run/run_state.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

std::string view_debug(const ViewRecord& v) {
  return fmt::format("ValueView {{ source: {}, shape: [{}], strides: [{}], byte_offset: {} }}", ir::debug(v.source),
                     fmt::join(v.shape, ", "), fmt::join(v.strides, ", "), v.byte_offset);
}

ViewRecord record_of(const ViewAlias& v) { return ViewRecord{v.source, v.shape, v.strides, v.byte_offset}; }

// record_of(v) == r, without building the record.
bool same_view(const ViewAlias& v, const ViewRecord& r) {
  return v.source == r.source && v.byte_offset == r.byte_offset && v.shape == r.shape && v.strides == r.strides;
}

// The buffer a value keeps from run to run. An input read in place holds the
// caller's memory for this run only; its own buffer, which the run puts back,
// waits on the restore stack. Views name their source by value, so a view of
// such an input reads the caller's memory (of the same length) this run and
// the executor's buffer is what later runs check.
const ep::DeviceBuffer* standing_buffer(const RunState& st, ir::ValueId id) {
  for (const auto& [value, displaced] : st.restore_stack)
    if (value == id) return &displaced;
  auto it = st.ex.value_buffers.find(id);
  return it == st.ex.value_buffers.end() ? nullptr : &it->second;
}

bool source_holds(const ep::DeviceBuffer* buffer, const CachedViews::Source& s) {
  return buffer != nullptr && buffer->ptr() == s.address && buffer->len() == s.len;
}

// Checked before the inputs are bound: the table holds the executor's own
// buffers then.
bool sources_match(const SessionExecutor& ex, const CachedViews& cache) {
  if (ex.value_buffers.empty() && !cache.sources.empty()) return false;
  return std::all_of(cache.sources.begin(), cache.sources.end(), [&](const CachedViews::Source& s) {
    auto it = ex.value_buffers.find(s.value);
    return source_holds(it == ex.value_buffers.end() ? nullptr : &it->second, s);
  });
}

bool same_sources(const RunState& st, std::span<const CachedViews::Source> sources) {
  return std::all_of(sources.begin(), sources.end(),
                     [&](const CachedViews::Source& s) { return source_holds(standing_buffer(st, s.value), s); });
}

// The source buffers of the cached views as they stand now.
void record_sources(const RunState& st, CachedViews& cache) {
  cache.sources.clear();
  std::vector<ir::ValueId> roots;
  for (const auto& [id, view] : cache.views) roots.push_back(view.source);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (ir::ValueId root : roots) {
    const ep::DeviceBuffer* buffer = standing_buffer(st, root);
    if (buffer == nullptr) continue;
    cache.sources.push_back(CachedViews::Source{buffer->ptr(), root, buffer->len()});
  }
}

CachedViews build_view_cache(const RunState& st) {
  const SessionExecutor& ex = st.ex;
  std::unordered_set<ir::ValueId> invariant;
  if (ex.decode_memo)
    for (const auto& [id, dims] : ex.decode_memo->invariant) invariant.insert(id);
  CachedViews cache;
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    const std::vector<ir::ValueId>& outs = ex.plan[i].outputs;
    if (outs.empty()) continue;
    const bool elidable = std::all_of(outs.begin(), outs.end(), [&](ir::ValueId id) {
      return invariant.contains(id) && st.views.contains(id);
    });
    if (!elidable) continue;
    cache.elided_nodes.push_back(i);
    for (ir::ValueId id : outs) {
      cache.views.emplace_back(id, record_of(st.views.at(id)));
      cache.elided_values.push_back(id);
    }
  }
  record_sources(st, cache);
  return cache;
}

void confirm_view_cache(const RunState& st, CachedViews& cache) {
  const SessionExecutor& ex = st.ex;
  CachedViews kept;
  for (size_t node : cache.elided_nodes) {
    const std::vector<ir::ValueId>& outs = ex.plan[node].outputs;
    const bool same = std::all_of(outs.begin(), outs.end(), [&](ir::ValueId id) {
      auto now = st.views.find(id);
      auto cached = std::find_if(cache.views.begin(), cache.views.end(), [&](const auto& e) { return e.first == id; });
      return now != st.views.end() && cached != cache.views.end() && record_of(now->second) == cached->second;
    });
    if (!same) continue;
    kept.elided_nodes.push_back(node);
    for (ir::ValueId id : outs) {
      kept.views.emplace_back(id, record_of(st.views.at(id)));
      kept.elided_values.push_back(id);
    }
  }
  record_sources(st, kept);
  kept.applicable = true;
  cache = std::move(kept);
}

// The buffers of the plan's source values as they stand now; false when one
// has none.
bool record_elision_sources(const RunState& st, ViewElisionPlan& plan) {
  plan.sources.clear();
  for (ir::ValueId id : plan.source_ids) {
    const ep::DeviceBuffer* buffer = standing_buffer(st, id);
    if (buffer == nullptr) return false;
    plan.sources.push_back(CachedViews::Source{buffer->ptr(), id, buffer->len()});
  }
  return true;
}

// The plan's view of `id`. The views follow the plan order of the steps that
// read them, so a walk over those steps in order finds each one at `hint`
// (moved past it); the search only wraps for a view read twice.
const ViewRecord* planned_view(const ViewElisionPlan& plan, ir::ValueId id, size_t& hint) {
  const size_t n = plan.views.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t at = hint + k < n ? hint + k : hint + k - n;
    if (plan.views[at].view != id) continue;
    if (k == 0) hint = at + 1;
    return &plan.views[at].record;
  }
  return nullptr;
}

// Whether every input of the step is the view the plan holds for it.
bool step_views_hold(const RunState& st, const ViewElisionPlan& plan, size_t step, size_t& hint) {
  return std::all_of(st.ex.plan[step].inputs.begin(), st.ex.plan[step].inputs.end(),
                     [&](const std::optional<ir::ValueId>& in) {
                       if (!in) return false;
                       const ViewRecord* planned = planned_view(plan, *in, hint);
                       auto now = st.views.find(*in);
                       return planned != nullptr && now != st.views.end() && same_view(now->second, *planned);
                     });
}

}  // namespace

std::optional<ViewElisionPlan> plan_view_elision(const RunState& st) {
  const SessionExecutor& ex = st.ex;
  const ViewMap& views = st.views;
  if (!ex.decode_memo) return std::nullopt;
  std::unordered_set<ir::ValueId> memoised;
  for (const auto& [id, dims] : ex.decode_memo->invariant) memoised.insert(id);
  ViewElisionPlan plan;
  std::set<ir::ValueId> sources;
  for (size_t i = 0; i < ex.plan.size(); ++i) {
    const auto& inputs = ex.plan[i].inputs;
    if (inputs.empty() || memoised.empty()) continue;
    const bool elidable = std::all_of(inputs.begin(), inputs.end(), [&](const std::optional<ir::ValueId>& in) {
      return in && memoised.contains(*in) && views.contains(*in);
    });
    if (!elidable) continue;
    plan.steps.insert(i);
    for (const auto& in : inputs) {
      const ViewAlias& v = views.at(*in);
      plan.views.push_back(ViewElisionPlan::View{*in, record_of(v)});
      sources.insert(v.source);
    }
  }
  if (plan.steps.empty()) return std::nullopt;
  plan.source_ids.assign(sources.begin(), sources.end());
  if (!record_elision_sources(st, plan)) return std::nullopt;
  return plan;
}

std::optional<ViewElisionPlan> refresh_view_elision(const RunState& st, ViewElisionPlan plan) {
  const SessionExecutor& ex = st.ex;
  const ViewMap& views = st.views;
  if (plan.steps.empty()) return std::nullopt;
  std::set<size_t> kept;
  size_t hint = 0;
  bool all_kept = true;
  for (size_t step : plan.steps) {
    if (step_views_hold(st, plan, step, hint)) {
      if (!all_kept) kept.insert(step);
    } else if (all_kept) {
      all_kept = false;
      kept.insert(plan.steps.begin(), plan.steps.find(step));
    }
  }
  // A refreshed plan whose every step kept its views is what a refresh
  // makes of it again: the same views, in the same order, of the same
  // sources; only their buffers are looked at afresh.
  if (all_kept && plan.refreshed) {
    if (!record_elision_sources(st, plan)) return std::nullopt;
    return plan;
  }
  if (all_kept) kept = plan.steps;
  if (kept.empty()) return std::nullopt;
  ViewElisionPlan fresh;
  std::set<ir::ValueId> sources;
  std::unordered_set<ir::ValueId> seen;
  for (size_t step : kept) {
    for (const auto& in : ex.plan[step].inputs) {
      if (!seen.insert(*in).second) continue;
      auto now = views.find(*in);
      if (now == views.end()) return std::nullopt;
      fresh.views.push_back(ViewElisionPlan::View{*in, record_of(now->second)});
      sources.insert(now->second.source);
    }
  }
  fresh.steps = std::move(kept);
  fresh.source_ids.assign(sources.begin(), sources.end());
  if (!record_elision_sources(st, fresh)) return std::nullopt;
  fresh.refreshed = true;
  return fresh;
}

bool elision_inputs_hold(const RunState& st, size_t index) {
  const SessionExecutor& ex = st.ex;
  if (!ex.decode_memo || !ex.decode_memo->view_elision) return true;
  const ViewElisionPlan& plan = *ex.decode_memo->view_elision;
  if (!plan.steps.contains(index)) return true;
  return step_views_hold(st, plan, index, st.elision_hint);
}

void skip_cached_views(RunState& st, size_t index) {
  const std::vector<ir::ValueId>& outs = st.ex.plan[index].outputs;
  const auto& views = st.reuse_cache->views;
  for (ir::ValueId out : outs) {
    if (st.reuse_cursor >= views.size() || views[st.reuse_cursor].first != out)
      throw support::InternalError("cached views follow the plan order of their nodes");
    ++st.reuse_cursor;
  }
  // Counted as elided when the run began; it is dispatched after all.
  --st.ex.memo_counters.dispatch_elided;
  st.ex.memo_counters.views_reused -= outs.size();
}

void prepare_view_reuse(RunState& st, bool memo_eligible) {
  SessionExecutor& ex = st.ex;
  // Cached views need their sources at the same addresses run after run,
  // which buffers released after their last use do not keep.
  if (!memo_eligible || ex.view_reuse_disabled || ex.releases_buffers() ||
      ex.memo_state != MemoState::Replayed)
    return;
  std::optional<CachedViews> cache = std::move(ex.cached_views);
  ex.cached_views.reset();
  // A cache without views has nothing to reuse: the inputs stay free to be
  // read where they lie instead of being copied to fixed addresses.
  if (!cache || cache->views.empty()) return;
  if (!cache->applicable) {
    st.view_reuse = RunState::ViewReuse::Unapplied;
    st.reuse_cache = std::move(cache);
    return;
  }
  if (!sources_match(ex, *cache)) {
    if (ex.view_source_failures++ >= 1) ex.view_reuse_disabled = true;
    return;
  }
  ex.view_source_failures = 0;
  // The views themselves go in where their nodes would have made them
  // (install_cached_views), once their sources have been computed.
  st.protected_values.reserve(st.protected_values.size() + cache->elided_values.size());
  st.views.reserve(st.views.size() + cache->views.size());
  for (ir::ValueId id : cache->elided_values) st.protected_values.insert(id);
  st.reuse_cursor = 0;
  ex.memo_counters.views_reused += cache->views.size();
  ex.memo_counters.dispatch_elided += cache->elided_nodes.size();
  st.elided.assign(ex.plan.size(), 0);
  // Verification dispatches every node and compares afterwards.
  if (!ex.switches.decode_memo_verify)
    for (size_t node : cache->elided_nodes) st.elided[node] = 1;
  st.view_reuse = RunState::ViewReuse::Applied;
  st.reuse_cache = std::move(cache);
}

void install_cached_views(RunState& st, size_t index) {
  const std::vector<ir::ValueId>& outs = st.ex.plan[index].outputs;
  const auto& views = st.reuse_cache->views;
  for (size_t k = 0; k < outs.size(); ++k) {
    if (st.reuse_cursor >= views.size() || views[st.reuse_cursor].first != outs[k])
      throw support::InternalError("cached views follow the plan order of their nodes");
    const ViewRecord& view = views[st.reuse_cursor++].second;
    auto it = st.views.find(outs[k]);
    if (it == st.views.end() && !st.ex.spare_views.empty()) {
      // A kept entry of an earlier run, whose lists keep their storage.
      auto entry = std::move(st.ex.spare_views.back());
      st.ex.spare_views.pop_back();
      entry.key() = outs[k];
      it = st.views.insert(std::move(entry)).position;
    }
    if (it == st.views.end()) {
      st.views.emplace(outs[k], ViewAlias{view.source, view.shape, view.strides, view.byte_offset});
    } else {
      ViewAlias& alias = it->second;
      alias.source = view.source;
      alias.shape.assign(view.shape.begin(), view.shape.end());
      alias.strides.assign(view.strides.begin(), view.strides.end());
      alias.byte_offset = view.byte_offset;
    }
    st.view_sources.add(view.source);
    st.shapes.insert_or_assign(outs[k], view.shape);
  }
}

void maintain_view_cache(RunState& st, bool memo_eligible) {
  SessionExecutor& ex = st.ex;
  if (!memo_eligible) return;
  if (st.view_reuse == RunState::ViewReuse::Applied && ex.switches.decode_memo_verify) {
    for (const auto& [id, cached] : st.reuse_cache->views) {
      auto now = st.views.find(id);
      if (now == st.views.end())
        throw support::InternalError(fmt::format(
            "F5 Stage 2 verify: elided view value#{} was not rebuilt by a full dispatch", id.index));
      if (record_of(now->second) != cached)
        throw support::InternalError(
            fmt::format("F5 Stage 2 verify: cached view for value#{} ({}) diverged from a freshly built one ({}) — "
                        "invariant view reuse is unsound",
                        id.index, view_debug(cached), view_debug(record_of(now->second))));
    }
    if (!same_sources(st, st.reuse_cache->sources))
      throw support::InternalError("F5 Stage 2 verify: a cached view source buffer moved during the step");
    if (ex.decode_memo && ex.decode_memo->view_elision && !same_sources(st, ex.decode_memo->view_elision->sources))
      throw support::InternalError("F5 Stage 2 verify: a view elision source buffer moved during the step");
  }
  // The input side of elision: planned when the memo is built, refreshed by
  // every replay (and gone once its views change).
  if (ex.decode_memo && !ex.view_reuse_disabled && !ex.releases_buffers()) {
    std::optional<ViewElisionPlan>& plan = ex.decode_memo->view_elision;
    if (ex.memo_state == MemoState::Rebuilt) {
      plan = plan_view_elision(st);
    } else if (ex.memo_state == MemoState::Replayed && plan) {
      plan = refresh_view_elision(st, std::move(*plan));
    }
  }
  switch (ex.memo_state) {
    case MemoState::Rebuilt:
      if (!ex.view_reuse_disabled && !ex.releases_buffers()) ex.cached_views = build_view_cache(st);
      break;
    case MemoState::Replayed:
      if (st.view_reuse == RunState::ViewReuse::Unapplied) {
        confirm_view_cache(st, *st.reuse_cache);
        ex.cached_views = std::move(st.reuse_cache);
      } else if (st.view_reuse == RunState::ViewReuse::Applied) {
        ex.cached_views = std::move(st.reuse_cache);
      }
      break;
    default:
      break;
  }
  st.reuse_cache.reset();
}

}  // namespace ostrel::session
