// Mask-capacity analysis: whether the additive causal mask that starts at a
// value can be frozen at the KV caches' physical width without changing the
// model's result, and which KV-cache append nodes the mask is tied to. Also
// the table of inputs that operators update in place as state buffers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "ostrel/ir/graph.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session {

struct MaskCapacityVerdict {
  struct Freezable {
    std::set<ir::NodeId> kv_appends;
  };
  struct Refused {
    std::string reason;
  };
  std::variant<Freezable, Refused> v;

  bool freezable() const { return std::holds_alternative<Freezable>(v); }
  const std::set<ir::NodeId>* appends() const {
    const auto* f = std::get_if<Freezable>(&v);
    return f ? &f->kv_appends : nullptr;
  }
  const std::string* reason() const {
    const auto* r = std::get_if<Refused>(&v);
    return r ? &r->reason : nullptr;
  }
};

// A node without an opset reaching the Softmax rule is an error, not a crash.
SessionResult<MaskCapacityVerdict> analyze_mask_capacity(const ir::Graph& graph, ir::ValueId start,
                                                         bool allow_shape_consumers);

// Union of the Freezable sets over every graph input (shape consumers
// allowed); refusals are ignored.
SessionResult<std::set<ir::NodeId>> freezable_kv_appends(const ir::Graph& graph);

// Whether the value traces back (through shape-transparent producers and the
// weight side of MatMul) to a KV-cache append node, and that node.
std::optional<ir::NodeId> derives_from_kv_append(const ir::Graph& graph, ir::ValueId value);

// True when some output of a Shape node reading the value is a graph output
// or is consumed.
bool mask_shape_is_used(const ir::Graph& graph, ir::ValueId value);

// Whether input `index` of the node is a state buffer it updates in place.
bool in_place_state_input(const ir::Node& node, size_t index);

}  // namespace ostrel::session
