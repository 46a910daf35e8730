/*
 * Reads a graph node through a borrowed view and gives typed access to its attributes. A failed
 * lookup yields a null pointer, which the attr_ functions accept and answer with nullopt or null,
 * so a lookup can be fed straight into a typed read without a test in between.
 */
#include "ostrel/ep_cpu/node_view.h"

#include "ostrel/ir/graph.h"

namespace ostrel::cpu {

AttrPtr NodeView::attribute(std::string_view name) const {
  if (node == nullptr) return nullptr;
  const auto it = node->attributes.find(name);
  return it == node->attributes.end() ? nullptr : &it->second;
}

size_t NodeView::input_count() const { return node == nullptr ? 0 : node->inputs.size(); }

// The range test comes first and is false for a null node, so it guards both the dereference and
// the subscript.
bool NodeView::has_input(size_t i) const { return i < input_count() && node->inputs[i].has_value(); }

NodeView view_of(const ir::Node& node) {
  NodeView v;
  v.op_type = node.op_type;
  v.domain = node.domain;
  v.node = &node;
  v.output_count = node.outputs.size();
  // A negative version leaves opset unset instead of becoming a huge unsigned number.
  if (node.version && *node.version >= 0) v.opset = static_cast<uint64_t>(*node.version);
  return v;
}

std::optional<int64_t> attr_int(AttrPtr a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* i = a->as<ir::AttributeValue::Int>()) return i->value;
  return std::nullopt;
}

std::optional<float> attr_float(AttrPtr a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* f = a->as<ir::AttributeValue::Float>()) return f->value;
  return std::nullopt;
}

std::optional<std::string_view> attr_str(AttrPtr a) {
  if (a == nullptr) return std::nullopt;
  return a->as_str();
}

// The returned pointer leads into the attribute itself and must not outlive it.
const std::vector<int64_t>* attr_ints(AttrPtr a) {
  if (a == nullptr) return nullptr;
  const auto* l = a->as<ir::AttributeValue::Ints>();
  return l ? &l->value : nullptr;
}

const std::vector<float>* attr_floats(AttrPtr a) {
  if (a == nullptr) return nullptr;
  const auto* l = a->as<ir::AttributeValue::Floats>();
  return l ? &l->value : nullptr;
}

const ir::TensorData* attr_tensor(AttrPtr a) {
  if (a == nullptr) return nullptr;
  const auto* t = a->as<ir::AttributeValue::Tensor>();
  return t ? &t->value : nullptr;
}

}  // namespace ostrel::cpu
