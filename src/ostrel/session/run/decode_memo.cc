/*
 * Produces the concrete extents a run works with and reuses what earlier runs left on the
 * executor. A run enters through resolve_run_shapes, which picks one of two paths: the eligible
 * one replays the memo or resolves in full and then rebuilds or drops it, the other just resolves.
 * Both paths move a retained table out of the executor, so the caller has to hand it back through
 * retain_run_shapes or the next run starts with an empty one. The bindings of each eligible run
 * are kept as the candidate that the next one is compared with.
 */
#include "ostrel/session/run/decode_memo.h"

#include <fmt/format.h>

#include "ostrel/session/tensor/geometry.h"
#include "ostrel/tracer/profile.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

// The declared dims of a value that soft resolution evaluates, or null.
const ir::Shape* declared_dims(const SessionExecutor& ex, ir::ValueId id, const ir::Shape& shape) {
  // Being a sequence output wins over a known shape. An initializer passes even when the graph
  // does not mark its shape as known.
  if (ex.sequence_outputs.contains(id)) return nullptr;
  if (!ex.graph.is_shape_known(id) && !ex.graph.initializers.contains(id)) return nullptr;
  return &shape;
}

const ir::Shape* declared_dims(const SessionExecutor& ex, ir::ValueId id) {
  auto it = ex.value_shapes.find(id);
  if (it == ex.value_shapes.end()) return nullptr;
  return declared_dims(ex, id, it->second);
}

// Re-evaluates one value into the table: in place when it has an entry;
// dropped (or not created) when a symbol is unbound.
void evaluate_into(ResolvedShapes& table, ir::ValueId id, const ir::Shape& dims, const SymbolBindings& symbols,
                   std::vector<uint64_t>& scratch) {
  auto it = table.find(id);
  if (it != table.end()) {
    // The entry's own vector is rewritten, so a steady run allocates nothing new here. Erasing on
    // failure keeps extents of an earlier run from surviving under a symbol that is now unbound.
    if (!resolve_dims_into(dims, symbols, it->second)) table.erase(it);
    return;
  }
  if (resolve_dims_into(dims, symbols, scratch)) table.emplace(id, scratch);
}

// Turns a table kept from an earlier run into what resolve_soft_shapes
// gives, reusing its entries' storage.
void resolve_soft_shapes_into(SessionExecutor& ex, const SymbolBindings& symbols, ResolvedShapes& table) {
  ex.soft_shapes_current = true;
  // soft_shapes and soft_symbols are written together at the end of a full resolution, so equal
  // symbols mean the stored copy is already the answer.
  if (ex.soft_symbols && *ex.soft_symbols == symbols) {
    table.assign_from(ex.soft_shapes);
    ex.soft_shapes_reused = true;
    return;
  }
  // The loop below visits just the declared values. Without this sweep, other entries of the kept
  // table would pass into this run with old extents.
  erase_if(table, [&](const auto& entry) { return declared_dims(ex, entry.first) == nullptr; });
  std::vector<uint64_t> scratch;
  for (const auto& [id, shape] : ex.value_shapes) {
    if (const ir::Shape* dims = declared_dims(ex, id, shape)) evaluate_into(table, id, *dims, symbols, scratch);
  }
  ex.soft_shapes.assign_from(table);
  ex.soft_symbols = symbols;
}

// Whether the retained table is this run's already: a graph without symbols
// whose last run changed no entry of it.
bool settled_table(const SessionExecutor& ex, const SymbolBindings& symbols) {
  // With no symbols there is nothing to evaluate, so resolve_eligible can use the retained table
  // as it stands.
  return ex.retained_shapes_settled && !ex.has_symbols && symbols.empty();
}

ResolvedShapes resolve_ineligible(SessionExecutor& ex, const SymbolBindings& symbols) {
  ResolvedShapes table = std::move(ex.retained_ineligible_shapes);
  // Assigning a fresh table gives the member a definite empty state instead of a moved-from one.
  ex.retained_ineligible_shapes = {};
  resolve_soft_shapes_into(ex, symbols, table);
  return table;
}

bool memo_matches(const DecodePlanMemo& memo, const BindingSignature& signature, const SymbolBindings& symbols) {
  if (memo.signature != signature) return false;
  if (memo.bindings.size() != symbols.size()) return false;
  for (const auto& [symbol, value] : symbols) {
    auto it = memo.bindings.find(symbol);
    if (it == memo.bindings.end()) return false;
    // With memo bindings past=4, batch=2 and past as the one grown symbol, past=9, batch=2
    // matches, while past=9, batch=1 does not.
    if (it->second != value && !memo.grown.contains(symbol)) return false;
  }
  return true;
}

std::string table_text(const ResolvedShapes& table) {
  // Sorting by value id makes two tables with equal content print the same text, so the two sides
  // of the message can be compared by eye.
  std::vector<std::pair<ir::ValueId, std::vector<uint64_t>>> sorted(table.begin(), table.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i)
    out += fmt::format("{}{}: {}", i > 0 ? ", " : "", ir::debug(sorted[i].first), fmt::join(sorted[i].second, ", "));
  return out + "}";
}

ResolvedShapes replay(SessionExecutor& ex, const DecodePlanMemo& memo, const SymbolBindings& symbols) {
  ResolvedShapes table = std::move(ex.retained_eligible_shapes);
  ex.retained_eligible_shapes = {};
  // Values that the memo's own run did not resolve are dropped first; the two loops below only
  // write invariant and dependent ones and would leave such entries behind.
  erase_if(table, [&](const auto& entry) { return !memo.was_resolved(entry.first); });
  for (const auto& [id, dims] : memo.invariant) {
    auto it = table.find(id);
    if (it == table.end()) {
      table.emplace(id, dims);
    } else {
      // Invariant extents are written back even when the entry exists, because the retained table
      // may hold something else for that value by now.
      it->second.assign(dims.begin(), dims.end());
    }
  }
  std::vector<uint64_t> scratch;
  for (ir::ValueId id : memo.dependent) {
    auto shape = ex.value_shapes.find(id);
    if (shape == ex.value_shapes.end()) throw support::InternalError("no entry found for key");
    evaluate_into(table, id, shape->second, symbols, scratch);
  }
  // The check resolves everything again, which costs what the replay saves, hence the switch.
  if (ex.switches.decode_memo_verify) {
    ResolvedShapes fresh = resolve_soft_shapes(ex, symbols);
    if (fresh != table)
      throw support::InternalError(fmt::format(
          "assertion `left == right` failed: decode-plan memo replay diverged from resolve_soft (unsound invariant "
          "classification)\n  left: {}\n right: {}",
          table_text(table), table_text(fresh)));
  }
  return table;
}

// Whether the run grew from the candidate: the same symbols, none smaller,
// at least one larger.
bool grew_from(const SymbolBindings& candidate, const SymbolBindings& symbols) {
  // Equal sizes plus every candidate symbol being present make the two key sets identical.
  if (candidate.size() != symbols.size()) return false;
  for (const auto& [symbol, value] : candidate)
    if (!symbols.contains(symbol)) return false;
  bool larger = false;
  for (const auto& [symbol, value] : symbols) {
    auto it = candidate.find(symbol);
    if (it == candidate.end()) throw support::InternalError("no entry found for key");
    if (value < it->second) return false;
    if (value > it->second) larger = true;
  }
  return larger;
}

// The candidate must hold each symbol of the run, since at() throws otherwise; grew_from has
// established that before the call.
DecodePlanMemo rebuild(const SessionExecutor& ex, BindingSignature signature, const SymbolBindings& candidate,
                       const SymbolBindings& symbols, const ResolvedShapes& table) {
  DecodePlanMemo memo;
  memo.signature = std::move(signature);
  memo.bindings = symbols;
  for (const auto& [symbol, value] : symbols)
    if (candidate.at(symbol) != value) memo.grown.insert(symbol);
  for (const auto& [id, dims] : table) {
    // Flags are indexed by value id and the vector grows on demand, so an id past its end counts
    // as unset.
    if (id.index >= memo.resolved.size()) memo.resolved.resize(size_t{id.index} + 1, 0);
    memo.resolved[id.index] = 1;
    const ir::Shape* declared = declared_dims(ex, id);
    bool dependent = false;
    if (declared != nullptr) {
      for (const ir::Dim& d : *declared)
        if (auto s = d.symbol(); s && memo.grown.contains(*s)) dependent = true;
    }
    if (dependent) {
      memo.dependent.push_back(id);
      if (id.index >= memo.dependent_flags.size()) memo.dependent_flags.resize(size_t{id.index} + 1, 0);
      memo.dependent_flags[id.index] = 1;
    } else {
      memo.invariant.emplace_back(id, dims);
    }
  }
  return memo;
}

ResolvedShapes resolve_eligible(SessionExecutor& ex, const SymbolBindings& symbols, const RunBindings& bindings) {
  BindingSignature signature = binding_signature(bindings);
  ResolvedShapes table;
  if (ex.decode_memo && memo_matches(*ex.decode_memo, signature, symbols)) {
    table = replay(ex, *ex.decode_memo, symbols);
    ex.memo_state = MemoState::Replayed;
    ++ex.memo_counters.replayed;
  } else {
    table = std::move(ex.retained_eligible_shapes);
    ex.retained_eligible_shapes = {};
    // Cached views belong to the memo that is about to be replaced, so a miss discards them before
    // anything else is decided.
    ex.cached_views.reset();
    if (!settled_table(ex, symbols)) resolve_soft_shapes_into(ex, symbols, table);
    // The candidate is taken out here, before the end of the function stores this run's symbols in
    // its place.
    std::optional<SymbolBindings> candidate = std::move(ex.memo_candidate);
    ex.memo_candidate.reset();
    if (candidate && grew_from(*candidate, symbols)) {
      ex.decode_memo = rebuild(ex, std::move(signature), *candidate, symbols, table);
      ++ex.memo_serial;
      ex.memo_state = MemoState::Rebuilt;
      ++ex.memo_counters.rebuilt;
    } else {
      ex.decode_memo.reset();
      ++ex.memo_serial;
      ex.memo_state = MemoState::Primed;
      ++ex.memo_counters.primed;
    }
  }
  // Stored after replays too, so a later miss is compared with the run just before it and not with
  // the one that built the memo.
  ex.memo_candidate = symbols;
  return table;
}

}  // namespace

ResolvedShapes resolve_soft_shapes(const SessionExecutor& ex, const SymbolBindings& symbols) {
  ResolvedShapes shapes;
  shapes.reserve(ex.value_shapes.size());
  std::vector<uint64_t> dims;
  for (const auto& [id, declared] : ex.value_shapes) {
    if (declared_dims(ex, id, declared) == nullptr) continue;
    if (resolve_dims_into(declared, symbols, dims)) shapes.emplace(id, dims);
  }
  return shapes;
}

ResolvedShapes resolve_run_shapes(SessionExecutor& ex, const SymbolBindings& symbols, const RunBindings& bindings,
                                  bool top_level, bool& eligible) {
  tracer::PhaseTimer timer("run_scoped.resolve_soft");
  // Both flags start false because only a full resolution sets them; a replay or a settled table
  // leaves them so.
  ex.soft_shapes_reused = false;
  ex.soft_shapes_current = false;
  eligible = top_level && ex.switches.decode_memo && !ex.provider->decode_memo_unsupported();
  // Only a top-level run with the switch on that the provider refuses is counted. Nested runs and
  // a switched-off memo leave the counter alone.
  if (top_level && ex.switches.decode_memo && !eligible) ++ex.memo_counters.ineligible;
  return eligible ? resolve_eligible(ex, symbols, bindings) : resolve_ineligible(ex, symbols);
}

// The two kinds of run keep separate tables, so a nested run does not overwrite what the next
// replay starts from.
void retain_run_shapes(SessionExecutor& ex, ResolvedShapes shapes, bool eligible) {
  (eligible ? ex.retained_eligible_shapes : ex.retained_ineligible_shapes) = std::move(shapes);
}

}  // namespace ostrel::session
