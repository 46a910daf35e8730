// Builders shared by the shape-inference tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference::testing {

inline DimExpr C(int64_t v) { return DimExpr::constant(v); }
inline DimExpr S(uint32_t id) { return DimExpr::symbol(SymbolId{id}); }
inline constexpr uint32_t kI = kInferenceSymbolBase;

// Leaves known_values unset, so the value has a type but no known contents.
inline InferredValue T(ir::DataType dtype, std::vector<DimExpr> shape) {
  InferredValue v;
  v.tensor_type = InferredTensorType{dtype, std::move(shape)};
  return v;
}

// A typed value that also carries known integer values (1-D, or a scalar
// when `scalar` is set).
inline InferredValue K(ir::DataType dtype, std::vector<DimExpr> values, bool scalar = false) {
  InferredValue v;
  if (scalar) {
    v.tensor_type = InferredTensorType{dtype, {}};
    // A scalar has an empty shape and takes the first entry. at() throws on an empty list; entries
    // after the first are ignored.
    v.known_values = ShapeData::scalar_dim(dtype, values.at(0));
  } else {
    // The length is read before the next statement moves `values` away; swapping the two would
    // record the length of a moved-from vector.
    v.tensor_type = InferredTensorType{dtype, {C(static_cast<int64_t>(values.size()))}};
    v.known_values = ShapeData::from_dims(dtype, std::move(values));
  }
  return v;
}

// Known values without a tensor type.
inline InferredValue KV(ir::DataType dtype, std::vector<DimExpr> values) {
  InferredValue v;
  v.known_values = ShapeData::from_dims(dtype, std::move(values));
  return v;
}

// Inputs get ids 0, 1, 2 and so on, outputs start at 100: two inputs and one output give 0, 1 and
// 100. The ranges stay apart for up to 100 inputs.
inline ir::Node make_node(std::string op, std::size_t inputs, std::size_t outputs = 1, std::string domain = "") {
  ir::Node n;
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  for (std::size_t i = 0; i < inputs; ++i) n.inputs.push_back(ir::ValueId{static_cast<uint32_t>(i)});
  for (std::size_t i = 0; i < outputs; ++i) n.outputs.push_back(ir::ValueId{static_cast<uint32_t>(100 + i)});
  return n;
}

// Setting the same name again replaces the earlier value.
inline void set_attr(ir::Node& n, std::string name, ir::AttributeValue v) {
  n.attributes.insert_or_assign(std::move(name), std::move(v));
}

}  // namespace ostrel::shape_inference::testing
