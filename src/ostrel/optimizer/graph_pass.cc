/*
 * Runs graph passes in list order, each inside its own trace span, and hands the first failure
 * back to the caller. Passes change the graph in place, so after a failure it keeps what the
 * earlier passes did. The same code words pass errors, finds the bytes of an initializer and
 * offers the structural check that a pass can call on its result.
 */
#include "ostrel/optimizer/graph_pass.h"

#include <fmt/format.h>

#include "ostrel/tracer/span.h"
#include "support/debug_fmt.h"

namespace ostrel::optimizer {

std::string PassError::message() const {
  if (const auto* e = as<InvariantViolated>()) {
    std::string list = support::debug_list(e->errors, [](const ir::GraphError& g) { return g.debug(); });
    return fmt::format("graph invariant violated after pass '{}': {}", e->pass, list);
  }
  if (const auto* e = as<Ir>()) return e->error.message();
  // The other two alternatives have returned above, so as() is not null here; a new alternative
  // needs its own branch before this line.
  return fmt::format("fusion '{}' could not be applied", as<FusionNotApplied>()->fusion);
}

std::optional<std::span<const uint8_t>> initializer_bytes(const PassContextRef& context,
                                                          const ir::InitializerData& data) {
  if (const auto* inl = data.as<ir::InitializerData::Inline>()) {
    return std::span<const uint8_t>(inl->tensor.data);
  }
  if (!context) return std::nullopt;
  return context->tensor_bytes(data);
}

PassResult GraphPass::verify(const ir::Graph& graph) const {
  auto valid = graph.validate_structure();
  if (valid) return {};
  return tl::unexpected(PassError::InvariantViolated{std::string(name()), std::move(valid.error())});
}

PassResult run_graph_passes(ir::Graph& graph, std::span<const std::unique_ptr<GraphPass>> passes,
                            const PassContextRef& context) {
  for (const auto& pass : passes) {
    uint64_t nodes_before = graph.nodes.len();
    uint64_t values_before = graph.values.len();
    std::string_view name = pass->name();
    tracer::TraceSpan span = tracer::start_trace_span(fmt::format("optimize.{}", name), "optimize");
    // Recorded before the pass runs, so that a span ending in failure still carries the starting
    // counts.
    if (span.active()) {
      span.record(tracer::SpanFields()
                      .with_string("pass", std::string(name))
                      .with_u64("nodes_before", nodes_before)
                      .with_u64("values_before", values_before));
    }
    auto result = pass->run(graph, context);
    if (!result) {
      // A failed pass gets no counts from after the run.
      span.end();
      return result;
    }
    if (span.active()) {
      uint64_t nodes_after = graph.nodes.len();
      uint64_t values_after = graph.values.len();
      // The counts are unsigned, so each is cast before the subtraction: 3 nodes before and 2
      // after give -1.
      span.record(tracer::SpanFields()
                      .with_string("pass", std::string(name))
                      .with_u64("nodes_before", nodes_before)
                      .with_u64("nodes_after", nodes_after)
                      .with_i64("nodes_delta", static_cast<int64_t>(nodes_after) - static_cast<int64_t>(nodes_before))
                      .with_u64("values_before", values_before)
                      .with_u64("values_after", values_after));
    }
    span.end();
  }
  return {};
}

}  // namespace ostrel::optimizer
