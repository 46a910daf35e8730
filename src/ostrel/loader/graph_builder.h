// Graph building: a decoded ModelProto (with its model-local function calls
// expanded) becomes the in-memory Graph, level by level: initializers, graph
// inputs, declared value types, graph outputs, nodes with their attributes,
// and every graph-valued attribute as a graph of its own. Names become
// ValueIds, ONNX element-type numbers DataTypes, named dimensions symbols.
// The main graph's initializer data is bound later, by the external weights.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/loader/function_predicate.h"
#include "ostrel/loader/weights.h"
#include "ostrel/onnx/load_error.h"
#include "ostrel/onnx/model_proto.h"

namespace ostrel::loader {

struct BuiltGraph {
  ir::Graph graph;
  ValueNameTable names;  // of the top level
  // Top-level inputs that repeat an initializer's name in a model of IR
  // version 4 or later, in input order: graph inputs whose initializer is
  // their default (the pipeline moves its data to Graph::input_defaults).
  std::vector<ir::ValueId> overridable;
};

// Node::new: a node with the op type, inputs and outputs and nothing else.
ir::Node make_node(std::string op_type, std::vector<std::optional<ir::ValueId>> inputs,
                   std::vector<ir::ValueId> outputs);

tl::expected<BuiltGraph, onnx::LoadError> build_graph(const onnx::ModelProto& model,
                                                      const FunctionPredicate& predicate);
// With `overridable`, an input that repeats an initializer's name is a
// graph input too, listed there; otherwise it is no graph input at all.
tl::expected<ValueNameTable, onnx::LoadError> build_graph_body(ir::Graph& graph, const onnx::GraphProto& proto,
                                                               bool top_level,
                                                               std::vector<ir::ValueId>* overridable = nullptr);
tl::expected<ir::Graph, onnx::LoadError> build_subgraph(const onnx::GraphProto& proto);

struct ValueTypeShape {
  ir::DataType dtype = ir::DataType::Float32;
  ir::Shape shape;
  bool type_known = false;
  bool shape_known = false;
  // A sequence of tensors of `dtype` (type and shape then stay unknown).
  bool sequence = false;
};

tl::expected<ValueTypeShape, onnx::LoadError> convert_value_info(ir::Graph& graph, const onnx::ValueInfoProto& info);
ir::Shape convert_dims(ir::Graph& graph, const std::vector<onnx::TensorShapeProto::Dimension>& dims);
tl::expected<ir::TensorData, onnx::LoadError> convert_attribute_tensor(const onnx::TensorProto& tensor);
tl::expected<ir::SparseTensorData, onnx::LoadError> convert_sparse_tensor(const onnx::SparseTensorProto& sparse);
tl::expected<ir::TypeInfo, onnx::LoadError> convert_type_proto(ir::Graph& graph, const onnx::TypeProto& type);
// The attribute's value, or nothing when it yields none.
tl::expected<std::optional<ir::AttributeValue>, onnx::LoadError> convert_attribute(ir::Graph& graph,
                                                                                  const onnx::AttributeProto& attr);

}  // namespace ostrel::loader
