/*
 * Passes a graph node's id, name, domain and optional device label to the node_span_fields
 * overload that takes plain values.
 */
#include "ostrel/ir/graph.h"
#include "ostrel/tracer/span.h"

namespace ostrel::tracer {

void node_span_fields(const ir::Node& node) {
  // Owns the label text, since the call below is given only a view of it.
  std::optional<std::string> device;
  if (node.device) device = node.device->device_type.label();
  node_span_fields(node.id.index, node.name, node.domain,
                   device ? std::optional<std::string_view>(*device) : std::nullopt);
}

}  // namespace ostrel::tracer
