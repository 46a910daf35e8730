// What attribute parsers and claim checks read of a node: its attributes,
// which positional inputs are present, its output count and its opset. Both
// the graph node (at claim) and the kernel descriptor (at kernel creation)
// are seen through this one view, so the two refuse a node with the same
// words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ir/dtype.h"

namespace ostrel::ir {
class AttributeValue;
struct TensorData;
struct Node;
}  // namespace ostrel::ir

namespace ostrel::cpu {

// A looked-up attribute: absent, or present with some kind.
using AttrPtr = const ir::AttributeValue*;

// It reads the node in place (a view is made for every claim and kernel
// creation, so it copies nothing) and lives no longer than the node.
struct NodeView {
  std::string_view op_type;
  std::string_view domain;
  const ir::Node* node = nullptr;
  size_t output_count = 0;
  std::optional<uint64_t> opset;

  AttrPtr attribute(std::string_view name) const;
  // Positional inputs; an omitted optional input counts but is not present.
  size_t input_count() const;
  bool has_input(size_t i) const;
};

// The view of a graph node; `opset` is the node's own version when set.
NodeView view_of(const ir::Node& node);

// Typed reads of one attribute; none when absent or of another kind.
std::optional<int64_t> attr_int(AttrPtr a);
std::optional<float> attr_float(AttrPtr a);
// The text of a String attribute holding valid UTF-8.
std::optional<std::string_view> attr_str(AttrPtr a);
const std::vector<int64_t>* attr_ints(AttrPtr a);
const std::vector<float>* attr_floats(AttrPtr a);
const ir::TensorData* attr_tensor(AttrPtr a);

// Convenience reads through the view.
inline std::optional<int64_t> int_attr(const NodeView& n, std::string_view name) { return attr_int(n.attribute(name)); }
inline std::optional<float> float_attr(const NodeView& n, std::string_view name) {
  return attr_float(n.attribute(name));
}
inline std::optional<std::string_view> str_attr(const NodeView& n, std::string_view name) {
  return attr_str(n.attribute(name));
}
// A flag: an Int other than 0; absent or another kind is false.
inline bool flag_attr(const NodeView& n, std::string_view name) { return int_attr(n, name).value_or(0) != 0; }

}  // namespace ostrel::cpu
