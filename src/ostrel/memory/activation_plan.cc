/*
 * Packs the activation values of a graph into reusable memory slots, so that values which are
 * never live at the same step can share one. Liveness gives each value a first and last step, the
 * shape and type tables give its size, and a walk over the steps in order assigns slots to outputs
 * and then frees those whose values ended. A graph without an order or a value without a size
 * yields an outcome of its own instead of a partial plan. A separate check re-examines a finished
 * plan against the same liveness and sizes, either inside planning when switched on or through its
 * own entry point.
 */
#include "ostrel/memory/activation_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "support/checked.h"
#include "support/internal_error.h"
#include "support/saturating.h"

namespace ostrel::memory {
namespace {

using ValueSizes = std::unordered_map<ir::ValueId, uint64_t>;

// Sizes of every planned value, or the ascending list of those without one.
std::variant<ValueSizes, PlanUnknownSizes> value_sizes(const Liveness& live, const ShapeTable& run_shapes,
                                                       const ShapeTable& executor_shapes,
                                                       const DTypeTable& executor_types) {
  ValueSizes sizes;
  sizes.reserve(live.values.size());
  PlanUnknownSizes unknown;
  for (ir::ValueId v : live.values) {
    const std::vector<uint64_t>* dims = nullptr;
    // Shapes from the current run win over the executor's, which only fill in for values the run
    // does not list.
    if (auto it = run_shapes.find(v); it != run_shapes.end()) {
      dims = &it->second;
    } else if (auto it2 = executor_shapes.find(v); it2 != executor_shapes.end()) {
      dims = &it2->second;
    }
    std::optional<uint64_t> bytes;
    if (dims) {
      // Starting at 1 makes a value with no dimensions a single element. A zero dimension gives a
      // known size of 0, while an overflowing product leaves the size unknown.
      std::optional<uint64_t> elements = 1;
      for (uint64_t d : *dims) {
        elements = support::checked_mul(*elements, d);
        if (!elements) break;
      }
      auto type = executor_types.find(v);
      if (elements && type != executor_types.end()) bytes = activation_value_bytes(type->second, *elements);
    }
    if (bytes) {
      sizes.emplace(v, *bytes);
    } else {
      unknown.values.push_back(v);
    }
  }
  if (!unknown.values.empty()) {
    std::sort(unknown.values.begin(), unknown.values.end());
    return unknown;
  }
  return sizes;
}

// Slots are only ever appended and keep the size they were created with, so a slot's id is also
// its index in the plan. The plan is held by reference and must outlive the assigner; free_ lists
// the ids of slots whose values have ended.
class SlotAssigner {
 public:
  explicit SlotAssigner(ActivationMemoryPlan& plan) : plan_(plan) {}

  // Best fit among the free slots: the smallest that holds the value, the
  // lowest id among equals; else a new slot of exactly this size.
  void assign(ir::ValueId v, uint64_t bytes) {
    // A value placed earlier keeps its slot; taking a second one would leave that slot with no
    // value to release it.
    if (plan_.assignments.contains(v)) return;
    // The list size stands for "nothing found". With free slots of 64, 128 and 256 bytes, a value
    // of 100 skips the first, takes 128 and keeps it, since 256 is not smaller.
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const MemorySlot& s = plan_.slots[free_[i]];
      if (s.bytes < bytes) continue;
      if (best == free_.size()) {
        best = i;
        continue;
      }
      const MemorySlot& b = plan_.slots[free_[best]];
      if (s.bytes < b.bytes || (s.bytes == b.bytes && s.id < b.id)) best = i;
    }
    uint32_t id;
    if (best != free_.size()) {
      id = free_[best];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
    } else {
      if (plan_.slots.size() > UINT32_MAX) throw support::InternalError("activation plan slot ids exhausted");
      id = static_cast<uint32_t>(plan_.slots.size());
      plan_.slots.push_back(MemorySlot{bytes, id});
    }
    plan_.assignments.emplace(v, id);
  }

  // The assignment stays in the plan; only the slot becomes free again. Each value may be released
  // once, because a slot listed twice could go to two live values. A value without a slot is
  // ignored.
  void release(ir::ValueId v) {
    if (auto it = plan_.assignments.find(v); it != plan_.assignments.end()) free_.push_back(it->second);
  }

 private:
  ActivationMemoryPlan& plan_;
  std::vector<uint32_t> free_;
};

#ifdef NDEBUG
std::atomic<bool> g_checks{false};
#else
std::atomic<bool> g_checks{true};
#endif

// Returns the first fault found as text, or nothing if the plan holds. Every live value must have
// an entry in sizes, since a missing one makes at() throw.
std::optional<std::string> check_plan(const Liveness& live, const ValueSizes& sizes,
                                      const ActivationMemoryPlan& plan) {
  uint64_t peak = 0;
  for (size_t i = 0; i < plan.slots.size(); ++i) {
    if (plan.slots[i].id != i) return fmt::format("slot {} carries the id {}", i, plan.slots[i].id);
    peak = support::saturating_add(peak, plan.slots[i].bytes);
  }
  if (peak != plan.peak_bytes || plan.num_slots != plan.slots.size()) {
    return fmt::format("totals disagree: {} slots of {} bytes, recorded {} slots of {} bytes", plan.slots.size(),
                       peak, plan.num_slots, plan.peak_bytes);
  }
  // Equal counts, together with the lookup of every live value below, rule out assignments for
  // values that are not live.
  if (plan.assignments.size() != live.values.size()) {
    return fmt::format("{} values planned, {} assigned", live.values.size(), plan.assignments.size());
  }
  std::vector<std::vector<ir::ValueId>> by_slot(plan.slots.size());
  for (ir::ValueId v : live.values) {
    auto it = plan.assignments.find(v);
    if (it == plan.assignments.end()) return fmt::format("{} has no slot", v);
    if (it->second >= plan.slots.size()) return fmt::format("{} has the unknown slot {}", v, it->second);
    if (plan.slots[it->second].bytes < sizes.at(v)) {
      return fmt::format("{} needs {} bytes but its slot {} holds {}", v, sizes.at(v), it->second,
                         plan.slots[it->second].bytes);
    }
    by_slot[it->second].push_back(v);
  }
  // `values` is ordered by first step, so within a slot each value must
  // start after every earlier one ended.
  for (size_t s = 0; s < by_slot.size(); ++s) {
    std::optional<ir::ValueId> latest;
    for (ir::ValueId v : by_slot[s]) {
      const LiveInterval& iv = live.intervals.at(v);
      // Steps are inclusive at both ends: a value last read at step 3 clashes with one first
      // written at step 3. This matches planning, which frees a slot only after the step's outputs
      // are placed.
      if (latest && live.intervals.at(*latest).last >= iv.first) {
        return fmt::format("{} (steps {}..{}) and {} (steps {}..{}) are live together in slot {}", *latest,
                           live.intervals.at(*latest).first, live.intervals.at(*latest).last, v, iv.first, iv.last,
                           s);
      }
      if (!latest || iv.last > live.intervals.at(*latest).last) latest = v;
    }
  }
  return std::nullopt;
}

}  // namespace

void set_activation_plan_checks(bool on) { g_checks.store(on); }
bool activation_plan_checks() { return g_checks.load(); }

// Gives no size for an undefined type or when the byte count overflows 64 bits; callers treat both
// as an unknown size.
std::optional<uint64_t> activation_value_bytes(ir::DataType dtype, uint64_t n) {
  using D = ir::DataType;
  switch (dtype) {
    case D::Uint8:
    case D::Int8:
    case D::Bool:
    case D::Float8E4M3FN:
    case D::Float8E4M3FNUZ:
    case D::Float8E5M2:
    case D::Float8E5M2FNUZ:
    case D::Float8E8M0:
      return n;
    case D::Uint16:
    case D::Int16:
    case D::Float16:
    case D::BFloat16:
      return support::checked_mul(n, uint64_t{2});
    case D::Float32:
    case D::Int32:
    case D::Uint32:
      return support::checked_mul(n, uint64_t{4});
    case D::Int64:
    case D::Float64:
    case D::Uint64:
    case D::Complex64:
      return support::checked_mul(n, uint64_t{8});
    case D::Complex128:
      return support::checked_mul(n, uint64_t{16});
    case D::Uint4:
    case D::Int4:
    case D::Float4E2M1:
      // Rounds up to whole bytes: 5 four-bit elements take 2 + 1 = 3. Written this way it cannot
      // overflow, whereas n + 1 would for the largest n.
      return n / 2 + n % 2;
    case D::Uint2:
    case D::Int2:
      return n / 4 + (n % 4 != 0);
    case D::String:
      // Strings count as sized with zero bytes, so they do not make the plan fail, though each
      // still gets a slot.
      return 0;
    case D::Undefined:
      return std::nullopt;
  }
  return std::nullopt;
}

ActivationPlanOutcome plan_activation_memory(const ir::Graph& graph, const ViewEdges& view_edges,
                                             const ShapeTable& run_shapes, const ShapeTable& executor_shapes,
                                             const DTypeTable& executor_types, bool plan_graph_inputs) {
  auto live = liveness_analysis(graph, view_edges, plan_graph_inputs);
  if (!live) return PlanUnavailable{};
  auto sized = value_sizes(*live, run_shapes, executor_shapes, executor_types);
  if (auto* unknown = std::get_if<PlanUnknownSizes>(&sized)) return std::move(*unknown);
  const ValueSizes& sizes = std::get<ValueSizes>(sized);

  ActivationMemoryPlan plan;
  for (ir::ValueId v : live->values) plan.naive_bytes = support::saturating_add(plan.naive_bytes, sizes.at(v));

  std::vector<std::vector<ir::ValueId>> releases(live->order.size());
  for (ir::ValueId v : live->values) {
    const uint64_t last = live->intervals.at(v).last;
    // A value whose last step lies past the final one is never released, so its slot is not
    // reused.
    if (last < releases.size()) releases[last].push_back(v);
  }

  plan.assignments.reserve(live->values.size());
  SlotAssigner slots(plan);
  if (plan_graph_inputs) {
    std::vector<ir::ValueId> inputs;
    for (ir::ValueId v : live->values) {
      const ir::Value* rec = graph.try_value(v);
      if (rec && !rec->producer) inputs.push_back(v);
    }
    // No slot is free yet, so each of these values gets its own. Sorting by id makes the slot
    // numbering independent of the order in which liveness lists them.
    std::sort(inputs.begin(), inputs.end());
    for (ir::ValueId v : inputs) slots.assign(v, sizes.at(v));
  }
  // In a chain of three 100-byte values, the second cannot take the first one's slot because it is
  // still being read, but the third can. That makes two slots: a peak of 200 against a naive 300,
  // a saving of about 0.33.
  for (size_t step = 0; step < live->order.size(); ++step) {
    for (ir::ValueId out : graph.node(live->order[step]).outputs) {
      if (live->intervals.contains(out)) slots.assign(out, sizes.at(out));
    }
    // Only after the step's outputs are placed: an input read by this step
    // never shares a slot with what the step writes.
    for (ir::ValueId v : releases[step]) slots.release(v);
  }

  // The peak is the sum of all slots, not the largest amount live at one step, because a slot
  // keeps its size for the whole plan.
  for (const MemorySlot& s : plan.slots) plan.peak_bytes = support::saturating_add(plan.peak_bytes, s.bytes);
  plan.num_slots = plan.slots.size();
  plan.savings_ratio = plan.naive_bytes == 0 ? 0.0
                                             : 1.0 - static_cast<double>(plan.peak_bytes) /
                                                         static_cast<double>(plan.naive_bytes);
  if (activation_plan_checks()) {
    if (auto fault = check_plan(*live, sizes, plan)) throw support::InternalError("activation plan fault: " + *fault);
  }
  return plan;
}

// Works out liveness and sizes afresh, whatever the checks switch says. The arguments must be
// those the plan was made with: a different plan_graph_inputs, for instance, can change the set of
// live values and be reported as a fault.
std::optional<std::string> check_activation_plan(const ir::Graph& graph, const ViewEdges& view_edges,
                                                 const ShapeTable& run_shapes, const ShapeTable& executor_shapes,
                                                 const DTypeTable& executor_types, bool plan_graph_inputs,
                                                 const ActivationMemoryPlan& plan) {
  auto live = liveness_analysis(graph, view_edges, plan_graph_inputs);
  if (!live) return "the graph has no topological order";
  auto sized = value_sizes(*live, run_shapes, executor_shapes, executor_types);
  if (std::holds_alternative<PlanUnknownSizes>(sized)) return "some planned values have no size";
  return check_plan(*live, std::get<ValueSizes>(sized), plan);
}

}  // namespace ostrel::memory
