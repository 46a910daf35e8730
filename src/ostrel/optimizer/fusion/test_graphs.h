// Small graph builders for the fusion tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ir/graph.h"

namespace ostrel::optimizer::testing {

// Builds one graph step by step: values are made first and the nodes that name them after, so a
// test writes its graph in dataflow order, marks the results with output() and then inspects what
// a fusion left through nodes_of() and ops().
struct G {
  ir::Graph g;

  ir::ValueId value(std::vector<uint64_t> dims, ir::DataType dtype = ir::DataType::Float32) {
    ir::Shape shape;
    for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
    return g.add_value(dtype, std::span<const ir::Dim>(shape));
  }
  ir::ValueId input(std::vector<uint64_t> dims, ir::DataType dtype = ir::DataType::Float32) {
    ir::ValueId v = value(std::move(dims), dtype);
    g.add_graph_input(v);
    return v;
  }
  template <typename T>
  ir::ValueId constant(ir::DataType dtype, std::vector<uint64_t> dims, const std::vector<T>& values) {
    // The elements are copied byte for byte, so T must be trivially copyable and match dtype, and
    // values must hold as many elements as the product of dims.
    ir::TensorData t;
    t.dtype = dtype;
    // Copied, not moved, because dims is used again below for the shape of the value.
    t.dims = dims;
    t.data.resize(values.size() * sizeof(T));
    std::memcpy(t.data.data(), values.data(), t.data.size());
    ir::ValueId v = value(std::move(dims), dtype);
    g.set_initializer(v, ir::InitializerData::Inline{std::move(t)});
    return v;
  }
  ir::ValueId scalar(float f) { return constant(ir::DataType::Float32, {}, std::vector<float>{f}); }
  ir::ValueId floats(std::vector<uint64_t> dims) {
    // Starting from 1 gives empty dims one element; {2, 3} gives 6.
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    return constant(ir::DataType::Float32, std::move(dims), std::vector<float>(n, 0.5f));
  }
  ir::NodeId node(std::string op, std::vector<std::optional<ir::ValueId>> inputs, std::vector<ir::ValueId> outputs,
                  ir::AttributeMap attrs = {}, std::string domain = "") {
    ir::Node n;
    n.op_type = std::move(op);
    n.domain = std::move(domain);
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    n.attributes = std::move(attrs);
    return g.add_node(std::move(n));
  }
  // One new output value of the given shape.
  ir::ValueId op(std::string op_type, std::vector<std::optional<ir::ValueId>> inputs, std::vector<uint64_t> dims,
                 ir::AttributeMap attrs = {}, std::string domain = "") {
    // The result is Float32 whatever the operator; another result type needs value() and node()
    // directly.
    ir::ValueId out = value(std::move(dims));
    node(std::move(op_type), std::move(inputs), {out}, std::move(attrs), std::move(domain));
    return out;
  }
  void output(ir::ValueId v) { g.add_graph_output(v); }

  // The pointers lead into the graph's own nodes, so fetch them after the last change to the
  // graph.
  std::vector<const ir::Node*> nodes_of(std::string_view op_type) const {
    std::vector<const ir::Node*> out;
    for (const ir::Node& n : g.nodes)
      if (n.op_type == op_type) out.push_back(&n);
    return out;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const ir::Node& n : g.nodes) out.push_back(n.op_type);
    // Sorting lets a test compare operators without depending on node order; duplicates stay in
    // the list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline ir::AttributeMap attrs_int(std::string name, int64_t v) {
  ir::AttributeMap m;
  m.emplace(std::move(name), ir::AttributeValue::Int{v});
  return m;
}

}  // namespace ostrel::optimizer::testing
