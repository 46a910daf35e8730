#include "ostrel/ep_cpu/node_view.h"

#include "ostrel/ir/graph.h"

namespace ostrel::cpu {

AttrPtr NodeView::attribute(std::string_view name) const {
  for (const auto& [n, a] : attributes)
    if (n == name) return a;
  return nullptr;
}

NodeView view_of(const ir::Node& node) {
  NodeView v;
  v.op_type = node.op_type;
  v.domain = node.domain;
  v.attributes.reserve(node.attributes.size());
  for (const auto& [name, value] : node.attributes) v.attributes.emplace_back(name, &value);
  v.input_present.reserve(node.inputs.size());
  for (const auto& in : node.inputs) v.input_present.push_back(in.has_value());
  v.output_count = node.outputs.size();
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
