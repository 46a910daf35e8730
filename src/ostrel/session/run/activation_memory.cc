// The activation memory plan of a finished run: a diagnostic. Only the
// summary is kept (in the executor, on a span and in the phase profile); no
// buffer is allocated from it.
#include <optional>
#include <variant>

#include "ostrel/memory/activation_plan.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/tracer/profile.h"
#include "ostrel/tracer/span.h"

namespace ostrel::session {

// Ends in one of three states: unavailable, sizes incomplete, or complete. Shapes come from two
// tables, those resolved for this run and the executor's static ones, each copied into the
// planner's own table type. When not wanted it returns before touching the stored summary, so an
// earlier one stays as it was.
void plan_run_memory(SessionExecutor& ex, bool wanted, const ResolvedShapes& run_shapes,
                     const memory::ViewEdges& view_edges) {
  if (!wanted) return;
  auto span = tracer::TraceSpan::start("session.activation_memory_plan", "session");
  // Engaged only while phase profiling is on; an empty optional makes the later reset a no-op.
  std::optional<tracer::PhaseTimer> timer;
  if (tracer::exec_phase_profile_enabled()) timer.emplace("run_scoped.activation_memory_plan");

  memory::ActivationPlanSummary& sum = ex.activation_plan;
  auto outcome =
      memory::plan_activation_memory(ex.graph, view_edges, memory::ShapeTable(run_shapes.begin(), run_shapes.end()),
                                     memory::ShapeTable(ex.static_shapes.begin(), ex.static_shapes.end()),
                                     memory::DTypeTable(ex.value_dtypes.begin(), ex.value_dtypes.end()), false);
  if (std::holds_alternative<memory::PlanUnavailable>(outcome)) {
    sum.complete = memory::ActivationPlanSummary::kUnavailable;
  } else {
    if (auto* unknown = std::get_if<memory::PlanUnknownSizes>(&outcome)) {
      // Starts from a blank summary so that byte counts from an earlier complete plan cannot
      // survive beside this state. Three values of unknown size, for instance, give unknown_sizes
      // 3.
      sum = memory::ActivationPlanSummary{};
      sum.view_edges = view_edges.size();
      sum.unknown_sizes = unknown->values.size();
      sum.complete = memory::ActivationPlanSummary::kSizesIncomplete;
    } else {
      const auto& plan = std::get<memory::ActivationMemoryPlan>(outcome);
      tracer::record_exec_phase("activation_plan.peak_bytes", plan.peak_bytes);
      tracer::record_exec_phase("activation_plan.naive_bytes", plan.naive_bytes);
      // Initialised by position, so the order must follow the struct's members; the literal 0 is
      // the count of unknown sizes, since a full plan has none.
      sum = memory::ActivationPlanSummary{plan.peak_bytes,      plan.naive_bytes,
                                          plan.savings_ratio,   plan.num_slots,
                                          plan.assignments.size(), view_edges.size(),
                                          0,                    memory::ActivationPlanSummary::kComplete};
    }
    // Skips building the field list when the span is not active.
    if (span.active()) {
      span.record(tracer::SpanFields()
                      .with_bool("complete", sum.complete == memory::ActivationPlanSummary::kComplete)
                      .with_u64("peak_bytes", sum.peak_bytes)
                      .with_u64("naive_bytes", sum.naive_bytes)
                      .with_f64("savings_ratio", sum.savings_ratio)
                      .with_u64("num_slots", sum.num_slots)
                      .with_u64("assignments", sum.assignments)
                      .with_u64("view_edges", sum.view_edges)
                      .with_u64("unknown_sizes", sum.unknown_sizes));
    }
  }
  // Closes the phase timer before the span, so the timed phase lies inside it.
  timer.reset();
  span.end();
}

}  // namespace ostrel::session
