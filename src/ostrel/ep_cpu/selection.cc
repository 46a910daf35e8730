/*
 * Advances the SiLU cursor by one match per call, keeping its place in the slot counter so that
 * the next call resumes after the last slot examined.
 */
#include "ostrel/ep_cpu/selection.h"

#include "ostrel/ir/graph.h"

namespace ostrel::cpu {

std::optional<ir::NodeId> FindSiluNode::next() {
  while (slot_ < graph_->nodes.slot_count()) {
    const ir::NodeId id{slot_++};
    const ir::Node* n = graph_->try_node(id);
    if (n == nullptr) continue;
    bool silu = false;
    if (n->op_type == "Swish" && n->domain.empty()) {
      const ir::AttributeValue* alpha = n->attribute("alpha");
      const auto* f = alpha ? alpha->as<ir::AttributeValue::Float>() : nullptr;
      // An alpha stored as integer 1 fails the Float cast and is rejected, unlike a missing one.
      silu = alpha == nullptr || (f != nullptr && f->value == 1.0f);
    } else if (n->op_type == "Silu" && n->domain == "com.microsoft") {
      silu = true;
    }
    if (silu && n->inputs.size() == 1 && n->outputs.size() == 1) return id;
  }
  return std::nullopt;
}

}  // namespace ostrel::cpu
