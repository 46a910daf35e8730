/*
 * Looks up a node's attribute by name and hands back its value only when the stored kind matches
 * the requested one. The typed readers go through attribute_as, which folds a missing attribute
 * and a mismatched kind into null; string_attribute asks the value itself for its text. Scalars
 * and lists come back by value, while strings and tensors still refer to the node's attribute.
 */
#include "ostrel/ep_cpu/kernels/frame/attributes.h"

#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu {
namespace {

template <typename Kind>
const Kind* attribute_as(const ep::KernelNodeInfo& node, std::string_view name) {
  const ir::AttributeValue* value = node.attribute(name);
  return value == nullptr ? nullptr : value->as<Kind>();
}

}  // namespace

std::optional<int64_t> int_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (const auto* v = attribute_as<ir::AttributeValue::Int>(node, name)) return v->value;
  return std::nullopt;
}

std::optional<float> float_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (const auto* v = attribute_as<ir::AttributeValue::Float>(node, name)) return v->value;
  return std::nullopt;
}

// The returned view does not own its characters, so the node's attribute must outlive it.
std::optional<std::string_view> string_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  const ir::AttributeValue* value = node.attribute(name);
  if (value == nullptr) return std::nullopt;
  return value->as_str();
}

std::optional<std::vector<int64_t>> ints_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (const auto* v = attribute_as<ir::AttributeValue::Ints>(node, name)) return v->value;
  return std::nullopt;
}

std::optional<std::vector<float>> floats_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (const auto* v = attribute_as<ir::AttributeValue::Floats>(node, name)) return v->value;
  return std::nullopt;
}

const ir::TensorData* tensor_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (const auto* v = attribute_as<ir::AttributeValue::Tensor>(node, name)) return &v->value;
  return nullptr;
}

// An Int of 3 reads as true, while a Float of 2.5 reads as false because int_attribute yields
// nothing for it.
bool flag_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  return int_attribute(node, name).value_or(0) != 0;
}

bool has_attribute(const ep::KernelNodeInfo& node, std::string_view name) { return node.attribute(name) != nullptr; }

}  // namespace ostrel::cpu
