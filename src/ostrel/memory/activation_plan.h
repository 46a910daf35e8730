// The activation memory plan of a run: every planned value (see liveness.h)
// is given a slot, a freed slot being reused by best fit, and the plan
// reports the bytes the run would need with sharing (the sum of the slots)
// against one buffer per value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/graph.h"
#include "ostrel/memory/liveness.h"

namespace ostrel::memory {

using ShapeTable = std::unordered_map<ir::ValueId, std::vector<uint64_t>>;
using DTypeTable = std::unordered_map<ir::ValueId, ir::DataType>;

struct MemorySlot {
  // The size of the value that opened the slot; a slot never grows.
  uint64_t bytes = 0;
  uint32_t id = 0;
  bool operator==(const MemorySlot&) const = default;
};

struct ActivationMemoryPlan {
  // In order of creation: slots[i].id == i.
  std::vector<MemorySlot> slots;
  std::unordered_map<ir::ValueId, uint32_t> assignments;
  uint64_t peak_bytes = 0;
  uint64_t num_slots = 0;
  uint64_t naive_bytes = 0;
  // 1 - peak / naive, or 0 when naive is 0.
  double savings_ratio = 0.0;
};

struct PlanUnknownSizes {
  // Ascending.
  std::vector<ir::ValueId> values;
};
// The graph has no topological order.
struct PlanUnavailable {};

using ActivationPlanOutcome = std::variant<ActivationMemoryPlan, PlanUnknownSizes, PlanUnavailable>;

// What an executor keeps of the plans of its runs.
struct ActivationPlanSummary {
  enum Complete : uint8_t { kSizesIncomplete = 0, kComplete = 1, kUnavailable = 2 };
  uint64_t peak_bytes = 0;
  uint64_t naive_bytes = 0;
  double savings_ratio = 0.0;
  uint64_t num_slots = 0;
  uint64_t assignments = 0;
  uint64_t view_edges = 0;
  uint64_t unknown_sizes = 0;
  uint8_t complete = kSizesIncomplete;
};

// Bytes of `elements` values of `dtype`: sub-byte types round up, strings
// take none; nothing for Undefined or on overflow.
std::optional<uint64_t> activation_value_bytes(ir::DataType dtype, uint64_t elements);

// Shapes come from `run_shapes`, then `executor_shapes`; element types from
// `executor_types`. Reads its inputs only.
ActivationPlanOutcome plan_activation_memory(const ir::Graph& graph, const ViewEdges& view_edges,
                                             const ShapeTable& run_shapes, const ShapeTable& executor_shapes,
                                             const DTypeTable& executor_types, bool plan_graph_inputs);

// Whether every plan is checked (check_activation_plan) as it is made, an
// overlap being an InternalError. On by default in debug builds only.
void set_activation_plan_checks(bool on);
bool activation_plan_checks();

// Checks a plan made from the same inputs: every planned value has a slot
// that holds it, the totals add up, and no two values whose intervals meet
// share a slot (slots are disjoint byte ranges, so this is the whole
// non-overlap condition). Returns the first fault found, or nothing.
std::optional<std::string> check_activation_plan(const ir::Graph& graph, const ViewEdges& view_edges,
                                                 const ShapeTable& run_shapes, const ShapeTable& executor_shapes,
                                                 const DTypeTable& executor_types, bool plan_graph_inputs,
                                                 const ActivationMemoryPlan& plan);

}  // namespace ostrel::memory
