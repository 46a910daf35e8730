/*
 * Looks a set number of plan steps ahead and starts the provider's fetch for weights held by lazy
 * handles, giving up at the first error.
 */
#include "ostrel/session/executor/offload_prefetch.h"

#include <algorithm>

#include "support/checked.h"

namespace ostrel::session {

SessionResult<void> prefetch_offloaded_weights(SessionExecutor& ex, size_t index) {
  const uint64_t lookahead = ex.switches.prefetch_lookahead;
  if (lookahead == 0) return {};
  // In a plan of 10 steps with a lookahead of 3, step 6 targets step 9 and step 7 has no target; a
  // sum that overflows counts as past the end.
  auto target = support::checked_add(static_cast<uint64_t>(index), lookahead);
  if (!target || *target >= ex.plan.size()) return {};
  const std::vector<ir::ValueId>& current = ex.plan[index].lazy_weights;
  for (ir::ValueId v : ex.plan[*target].lazy_weights) {
    if (std::find(current.begin(), current.end(), v) != current.end()) continue;
    auto handle = ex.lazy_tables.handles.find(v);
    if (handle == ex.lazy_tables.handles.end() || handle->second.empty()) continue;
    auto started = ex.provider->prefetch_offloaded_weight(ex.offload_context, v, handle->second, ex.weights.get());
    if (!started) return fail(started.error());
    if (*started) ex.prefetch_records.record(v, index);
  }
  return {};
}

}  // namespace ostrel::session
