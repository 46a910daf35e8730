/*
 * Gathers the outer names that the graph's bodies read, hands each matching large inline tensor to
 * the weight store, and replaces the graph's entry with the record the store returns.
 */
#include "ostrel/session/captured_names.h"

#include "ostrel/loader/weights.h"

namespace ostrel::session {

uint64_t hold_captured_weights(ir::Graph& graph, loader::ExternalWeights& weights) {
  if (graph.subgraphs.empty()) return 0;
  std::set<std::string> read;
  for (const auto& [key, body] : graph.subgraphs)
    if (body) read.merge(captured_outer_names(*body));
  uint64_t moved = 0;
  for (auto& [id, data] : graph.initializers) {
    auto* in = data.as<ir::InitializerData::Inline>();
    const ir::Value* v = graph.try_value(id);
    // A graph input's initializer is only a default the caller may replace.
    if (in == nullptr || v == nullptr || !v->name || v->is_graph_input || !read.contains(*v->name) ||
        in->tensor.data.size() < kHeldCapturedWeightBytes)
      continue;
    // Taken before the move below, after which the tensor may no longer report its size.
    const uint64_t bytes = in->tensor.data.size();
    if (auto record = weights.hold_inline_bytes(std::move(in->tensor))) {
      data = ir::InitializerData(std::move(*record));
      moved += bytes;
    }
  }
  return moved;
}

}  // namespace ostrel::session
