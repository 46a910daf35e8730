/*
 * Turns a decoded ONNX model into an ir::Graph. build_graph first converts the local functions
 * into stand-alone bodies, then has the calls inlined, and passes the resulting graph to
 * build_graph_body, which also serves subgraphs through build_subgraph. Values are found by name
 * in a table private to each graph level, so initializers, inputs, value infos, outputs and nodes
 * must be processed in that order, an earlier kind of entry taking precedence over a later one.
 * Attributes that hold graphs lead back into build_subgraph, so conversion recurses with the
 * nesting. Errors travel up as LoadError, and the first one ends the build.
 */
#include "ostrel/loader/graph_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "ostrel/loader/function_inline.h"
#include "support/debug_fmt.h"

namespace ostrel::loader {

namespace {

using onnx::AttributeProto;
using onnx::LoadError;

// Must hold before elem_type is called, since that casts without checking. 0, the undefined type
// in ONNX, is rejected.
bool valid_elem_type(int64_t number) { return number >= 1 && number <= ir::kMaxDataTypeNumber; }

ir::DataType elem_type(int64_t number) { return static_cast<ir::DataType>(number); }

LoadError unsupported(int32_t raw, std::string context) {
  return LoadError::UnsupportedDataType{raw, std::move(context)};
}

bool graph_has_attribute_refs(const onnx::GraphProto& g);

// Looks through nested graph attributes too, since a reference may sit on a node deep inside a
// subgraph of the body.
bool node_has_attribute_refs(const onnx::NodeProto& n) {
  for (const auto& a : n.attribute) {
    if (!a.ref_attr_name.empty()) return true;
    if (a.g && graph_has_attribute_refs(*a.g)) return true;
    for (const auto& sub : a.graphs)
      if (graph_has_attribute_refs(sub)) return true;
  }
  return false;
}

bool graph_has_attribute_refs(const onnx::GraphProto& g) {
  return std::any_of(g.node.begin(), g.node.end(), node_has_attribute_refs);
}

// Returns the value of that name, creating it on first sight, so a node may mention a name before
// the node that produces it; both then share one id. Float32 and the empty shape are fillers here,
// and the unknown marks tell readers not to rely on them. A subgraph's reference to an outer value
// also ends up here, as a new value known only by its name.
ir::ValueId resolve_or_create_value(ir::Graph& graph, ValueNameTable& names, const std::string& name) {
  auto it = names.find(name);
  if (it != names.end()) return it->second;
  ir::ValueId id = graph.add_value(ir::DataType::Float32, ir::Shape{});
  graph.value_mut(id).name = name;
  graph.mark_type_unknown(id);
  graph.mark_shape_unknown(id);
  names.emplace(name, id);
  return id;
}

// Adds a declared value (graph input, value_info or graph output) when its
// name is new at this level.
tl::expected<std::optional<ir::ValueId>, LoadError> declare_value(ir::Graph& graph, ValueNameTable& names,
                                                                  const onnx::ValueInfoProto& info) {
  // A repeated name yields nullopt and its type is not even converted, so a bad type on a later
  // declaration raises no error.
  if (info.name.empty() || names.count(info.name)) return std::optional<ir::ValueId>();
  auto ts = convert_value_info(graph, info);
  if (!ts) return tl::unexpected(ts.error());
  ir::ValueId id = graph.add_value(ts->dtype, ts->shape);
  graph.value_mut(id).name = info.name;
  graph.value_mut(id).is_sequence = ts->sequence;
  if (!ts->type_known) graph.mark_type_unknown(id);
  if (!ts->shape_known) graph.mark_shape_unknown(id);
  names.emplace(info.name, id);
  return std::optional<ir::ValueId>(id);
}

template <typename T, typename F>
tl::expected<std::vector<T>, LoadError> convert_each(const auto& items, F convert) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto v = convert(item);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Builds a function's body as a graph of its own by wrapping it in a GraphProto whose inputs and
// outputs have names but no types. Calls to other functions inside it stay as nodes, because this
// path does no inlining.
tl::expected<ir::ModelFunction, LoadError> build_model_function(const onnx::FunctionProto& f) {
  onnx::GraphProto body;
  body.node = f.node;
  for (const auto& name : f.input) body.input.push_back(onnx::ValueInfoProto{name, {}, {}, {}});
  for (const auto& name : f.output) body.output.push_back(onnx::ValueInfoProto{name, {}, {}, {}});
  auto graph = build_subgraph(body);
  if (!graph) return tl::unexpected(graph.error());
  for (const auto& op : f.opset_import) {
    if (op.version > 0) graph->opset_imports.insert_or_assign(default_domain_rule(op.domain), static_cast<uint64_t>(op.version));
  }
  // The set merges parameters without and with defaults, drops duplicates and gives a sorted list.
  std::set<std::string> attributes(f.attribute.begin(), f.attribute.end());
  for (const auto& a : f.attribute_proto) attributes.insert(a.name);
  ir::ModelFunction out;
  out.domain = default_domain_rule(f.domain);
  out.name = f.name;
  out.inputs = f.input;
  out.outputs = f.output;
  out.attributes.assign(attributes.begin(), attributes.end());
  // Read from the proto because convert_attribute does not carry ref_attr_name over, so the built
  // graph no longer shows which attributes were references.
  out.has_attribute_refs = std::any_of(f.node.begin(), f.node.end(), node_has_attribute_refs);
  out.body = std::make_shared<const ir::Graph>(std::move(*graph));
  return out;
}

}  // namespace

ir::Node make_node(std::string op_type, std::vector<std::optional<ir::ValueId>> inputs,
                   std::vector<ir::ValueId> outputs) {
  ir::Node node;
  node.op_type = std::move(op_type);
  node.inputs = std::move(inputs);
  node.outputs = std::move(outputs);
  return node;
}

// Each extent becomes a number, a named symbol or a fresh one. For 2, N and -1 the result is
// static 2, the graph's symbol for N, and a new nameless symbol; every further unknown extent asks
// for another new symbol.
ir::Shape convert_dims(ir::Graph& graph, const std::vector<onnx::TensorShapeProto::Dimension>& dims) {
  ir::Shape shape;
  shape.reserve(dims.size());
  for (const auto& d : dims) {
    if (const int64_t* v = d.dim_value(); v && *v >= 0) {
      shape.push_back(ir::Dim::Static(static_cast<uint64_t>(*v)));
    } else if (const std::string* p = d.dim_param(); p && !p->empty()) {
      shape.push_back(ir::Dim::Symbolic(graph.symbol_for_name(*p)));
    } else {
      shape.push_back(ir::Dim::Symbolic(graph.new_symbol(std::nullopt)));
    }
  }
  return shape;
}

// Only plain and sparse tensors set type_known. A sequence of tensors records its element type and
// the sequence flag, and other kinds or an absent type return the defaults. An element type out of
// range is an error for a tensor, but for a sequence it just gives the defaults back.
tl::expected<ValueTypeShape, LoadError> convert_value_info(ir::Graph& graph, const onnx::ValueInfoProto& info) {
  ValueTypeShape out;
  if (!info.type) return out;
  int32_t elem = 0;
  const onnx::TensorShapeProto* shape = nullptr;
  if (const auto* t = info.type->tensor_type()) {
    elem = t->elem_type;
    shape = t->shape.get();
  } else if (const auto* s = info.type->sparse_tensor_type()) {
    elem = s->elem_type;
    shape = s->shape.get();
  } else if (const auto* q = info.type->sequence_type()) {
    const auto* element = q->elem_type ? q->elem_type->tensor_type() : nullptr;
    if (element == nullptr || !valid_elem_type(element->elem_type)) return out;
    out.dtype = elem_type(element->elem_type);
    out.sequence = true;
    return out;
  } else {
    return out;
  }
  if (!valid_elem_type(elem)) return tl::unexpected(unsupported(elem, fmt::format("value-info '{}'", info.name)));
  out.dtype = elem_type(elem);
  out.type_known = true;
  // A tensor declared without a shape differs from a scalar: the scalar has a shape with no
  // dimensions, and that shape is marked as known.
  if (shape != nullptr) {
    out.shape = convert_dims(graph, shape->dim);
    out.shape_known = true;
  }
  return out;
}

tl::expected<ir::TensorData, LoadError> convert_attribute_tensor(const onnx::TensorProto& tensor) {
  if (!valid_elem_type(tensor.data_type)) {
    return tl::unexpected(unsupported(tensor.data_type, fmt::format("attribute tensor '{}'", tensor.name)));
  }
  auto dims = tensor_dims(tensor.dims, fmt::format("attribute tensor '{}'", tensor.name));
  if (!dims) return tl::unexpected(dims.error());
  return tensor_data_from_proto(tensor, elem_type(tensor.data_type), std::move(*dims));
}

// Values and indices are both required. Each goes through the ordinary tensor conversion, and only
// then are the dense extents checked, so the first defect in that order is the one reported.
tl::expected<ir::SparseTensorData, LoadError> convert_sparse_tensor(const onnx::SparseTensorProto& sparse) {
  if (!sparse.values) return tl::unexpected(LoadError(LoadError::GraphBuild{"sparse tensor is missing values"}));
  auto values = convert_attribute_tensor(*sparse.values);
  if (!values) return tl::unexpected(values.error());
  if (!sparse.indices) return tl::unexpected(LoadError(LoadError::GraphBuild{"sparse tensor is missing indices"}));
  auto indices = convert_attribute_tensor(*sparse.indices);
  if (!indices) return tl::unexpected(indices.error());
  auto dims = tensor_dims(sparse.dims, "sparse tensor");
  if (!dims) return tl::unexpected(dims.error());
  return ir::SparseTensorData{std::move(*values), std::move(*indices), std::move(*dims)};
}

// Descends through sequence, optional and map types by way of nested. An absent inner type, or a
// kind not listed here, becomes a Float32 tensor with an empty shape and not an error, whereas a
// tensor element type out of range is an error at any depth.
tl::expected<ir::TypeInfo, LoadError> convert_type_proto(ir::Graph& graph, const onnx::TypeProto& type) {
  auto placeholder = [] { return ir::TypeInfo(ir::TypeInfo::Tensor{ir::DataType::Float32, {}}); };
  auto nested = [&](const onnx::Boxed<onnx::TypeProto>& inner) -> tl::expected<ir::TypeInfo, LoadError> {
    if (!inner) return placeholder();
    return convert_type_proto(graph, *inner);
  };
  if (const auto* t = type.tensor_type()) {
    if (!valid_elem_type(t->elem_type)) return tl::unexpected(unsupported(t->elem_type, "type-proto attribute (tensor)"));
    ir::Shape shape = t->shape ? convert_dims(graph, t->shape->dim) : ir::Shape{};
    return ir::TypeInfo(ir::TypeInfo::Tensor{elem_type(t->elem_type), std::move(shape)});
  }
  if (const auto* s = type.sparse_tensor_type()) {
    if (!valid_elem_type(s->elem_type)) {
      return tl::unexpected(unsupported(s->elem_type, "type-proto attribute (sparse tensor)"));
    }
    ir::Shape shape = s->shape ? convert_dims(graph, s->shape->dim) : ir::Shape{};
    return ir::TypeInfo(ir::TypeInfo::SparseTensor{elem_type(s->elem_type), std::move(shape)});
  }
  if (const auto* s = type.sequence_type()) {
    auto elem = nested(s->elem_type);
    if (!elem) return elem;
    return ir::TypeInfo(ir::TypeInfo::Sequence{std::move(*elem)});
  }
  if (const auto* o = type.optional_type()) {
    auto elem = nested(o->elem_type);
    if (!elem) return elem;
    return ir::TypeInfo(ir::TypeInfo::Optional{std::move(*elem)});
  }
  if (const auto* m = type.map_type()) {
    if (!valid_elem_type(m->key_type)) return tl::unexpected(unsupported(m->key_type, "type-proto attribute (map key)"));
    auto value = nested(m->value_type);
    if (!value) return value;
    return ir::TypeInfo(ir::TypeInfo::Map{elem_type(m->key_type), std::move(*value)});
  }
  return placeholder();
}

// Converts by the declared type, and falls back to the populated fields if that type is undefined
// or unknown. nullopt means there is nothing to store, and build_graph_body then leaves the
// attribute off the node; a declared tensor, graph, sparse tensor or type whose field is null
// gives this result. The graph parameter is used only for the symbols of type attributes, as
// subgraphs get a graph of their own.
tl::expected<std::optional<ir::AttributeValue>, LoadError> convert_attribute(ir::Graph& graph,
                                                                            const AttributeProto& a) {
  using AV = ir::AttributeValue;
  using Result = tl::expected<std::optional<AV>, LoadError>;
  auto some = [](AV v) { return Result(std::optional<AV>(std::move(v))); };
  auto none = [] { return Result(std::optional<AV>()); };
  auto graph_value = [&](const onnx::GraphProto& g) -> tl::expected<std::shared_ptr<const ir::Graph>, LoadError> {
    auto built = build_subgraph(g);
    if (!built) return tl::unexpected(built.error());
    return std::make_shared<const ir::Graph>(std::move(*built));
  };
  auto graphs_value = [&]() -> Result {
    auto list = convert_each<std::shared_ptr<const ir::Graph>>(a.graphs, graph_value);
    if (!list) return tl::unexpected(list.error());
    return some(AV::Graphs{std::move(*list)});
  };
  auto tensor_value = [&]() -> Result {
    auto t = convert_attribute_tensor(*a.t);
    if (!t) return tl::unexpected(t.error());
    return some(AV::Tensor{std::move(*t)});
  };
  auto single_graph = [&]() -> Result {
    auto g = graph_value(*a.g);
    if (!g) return tl::unexpected(g.error());
    return some(AV::Graph{std::move(*g)});
  };
  switch (a.type) {
    case AttributeProto::FLOAT: return some(AV::Float{a.f});
    // A declared INT of 0 is kept, unlike in the fallback below, where 0 cannot be told apart from
    // an unset field.
    case AttributeProto::INT: return some(AV::Int{a.i});
    case AttributeProto::STRING: return some(AV::String{a.s});
    case AttributeProto::TENSOR: return a.t ? tensor_value() : none();
    case AttributeProto::GRAPH: return a.g ? single_graph() : none();
    case AttributeProto::FLOATS: return some(AV::Floats{a.floats});
    case AttributeProto::INTS: return some(AV::Ints{a.ints});
    case AttributeProto::STRINGS: return some(AV::Strings{a.strings});
    case AttributeProto::TENSORS: {
      auto list = convert_each<ir::TensorData>(a.tensors, convert_attribute_tensor);
      if (!list) return tl::unexpected(list.error());
      return some(AV::Tensors{std::move(*list)});
    }
    case AttributeProto::GRAPHS: return graphs_value();
    case AttributeProto::SPARSE_TENSOR: {
      if (!a.sparse_tensor) return none();
      auto s = convert_sparse_tensor(*a.sparse_tensor);
      if (!s) return tl::unexpected(s.error());
      return some(AV::SparseTensor{std::move(*s)});
    }
    case AttributeProto::SPARSE_TENSORS: {
      auto list = convert_each<ir::SparseTensorData>(a.sparse_tensors, convert_sparse_tensor);
      if (!list) return tl::unexpected(list.error());
      return some(AV::SparseTensors{std::move(*list)});
    }
    case AttributeProto::TYPE_PROTO: {
      if (!a.tp) return none();
      auto t = convert_type_proto(graph, *a.tp);
      if (!t) return tl::unexpected(t.error());
      return some(AV::TypeProto{std::move(*t)});
    }
    case AttributeProto::TYPE_PROTOS: {
      auto list = convert_each<ir::TypeInfo>(a.type_protos,
                                             [&](const onnx::TypeProto& t) { return convert_type_proto(graph, t); });
      if (!list) return tl::unexpected(list.error());
      return some(AV::TypeProtos{std::move(*list)});
    }
    default:
      break;
  }
  // Undefined or unknown type: the first populated field decides.
  if (a.g) return single_graph();
  if (!a.graphs.empty()) return graphs_value();
  if (a.t) return tensor_value();
  if (!a.floats.empty()) return some(AV::Floats{a.floats});
  if (!a.ints.empty()) return some(AV::Ints{a.ints});
  if (!a.strings.empty()) return some(AV::Strings{a.strings});
  if (!a.s.empty()) return some(AV::String{a.s});
  if (a.i != 0) return some(AV::Int{a.i});
  if (a.f != 0.0f) return some(AV::Float{a.f});
  return none();
}

// Fills graph from proto and returns the names of this level. With top_level set, initializers get
// a value but no data. overridable, when given, collects the initializers that are also inputs, in
// input order.
tl::expected<ValueNameTable, LoadError> build_graph_body(ir::Graph& graph, const onnx::GraphProto& proto,
                                                         bool top_level, std::vector<ir::ValueId>* overridable) {
  ValueNameTable names;
  for (const auto& tensor : proto.initializer) {
    if (tensor.name.empty()) continue;
    if (!valid_elem_type(tensor.data_type)) {
      return tl::unexpected(unsupported(tensor.data_type, fmt::format("initializer '{}'", tensor.name)));
    }
    ir::DataType dtype = elem_type(tensor.data_type);
    auto checked_dims = tensor_dims(tensor.dims, fmt::format("initializer {}", support::debug_str(tensor.name)));
    if (!checked_dims) return tl::unexpected(checked_dims.error());
    std::vector<uint64_t> dims = std::move(*checked_dims);
    ir::Shape shape;
    for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
    ir::ValueId id = graph.add_value(dtype, shape);
    graph.value_mut(id).name = tensor.name;
    names.insert_or_assign(tensor.name, id);
    // External data of a subgraph initializer is not read here, so that value exists without data
    // attached.
    if (!top_level && tensor.data_location != onnx::TensorProto::EXTERNAL) {
      auto data = tensor_data_from_proto(tensor, dtype, std::move(dims));
      if (!data) return tl::unexpected(data.error());
      // Kernels size their reads from the shape; short data would be read past.
      if (auto short_by = check_inline_coverage(*data, fmt::format("initializer {}", support::debug_str(tensor.name)))) {
        return tl::unexpected(LoadError(LoadError::GraphBuild{*short_by}));
      }
      graph.set_initializer(id, ir::InitializerData(ir::InitializerData::Inline{std::move(*data)}));
    }
  }
  // Every name in the table so far is an initializer's.
  const ValueNameTable initializer_names = overridable != nullptr ? names : ValueNameTable();
  // With no overridable list the lookup table is empty, so an input that repeats an initializer
  // falls to declare_value, which finds the name taken and returns nullopt; it then does not
  // become a graph input.
  for (const auto& info : proto.input) {
    if (auto init = initializer_names.find(info.name); init != initializer_names.end()) {
      // Listed once, however often the input repeats.
      if (!graph.value(init->second).is_graph_input) {
        overridable->push_back(init->second);
        graph.add_graph_input(init->second);
      }
      continue;
    }
    auto id = declare_value(graph, names, info);
    if (!id) return tl::unexpected(id.error());
    if (*id) graph.add_graph_input(**id);
  }
  for (const auto& info : proto.value_info) {
    if (auto id = declare_value(graph, names, info); !id) return tl::unexpected(id.error());
  }
  // Outputs are declared before the nodes so that a node producing one finds a value with its
  // declared type. With the nodes first, the value would be created as unknown and the declaration
  // would then be skipped.
  for (const auto& info : proto.output) {
    if (auto id = declare_value(graph, names, info); !id) return tl::unexpected(id.error());
  }
  for (const auto& n : proto.node) {
    std::vector<std::optional<ir::ValueId>> inputs;
    inputs.reserve(n.input.size());
    for (const auto& name : n.input) {
      // An omitted input keeps its place as nullopt, because operators tell their inputs by
      // position.
      if (name.empty()) inputs.emplace_back();
      else inputs.emplace_back(resolve_or_create_value(graph, names, name));
    }
    std::vector<ir::ValueId> outputs;
    outputs.reserve(n.output.size());
    for (const auto& name : n.output) {
      // Output slots hold plain ids, so an omitted one is filled with a nameless value that never
      // enters the table, and the outputs after it keep their positions.
      if (name.empty()) outputs.push_back(graph.add_value(ir::DataType::Float32, ir::Shape{}));
      else outputs.push_back(resolve_or_create_value(graph, names, name));
    }
    ir::Node node = make_node(n.op_type, std::move(inputs), std::move(outputs));
    node.name = n.name;
    node.domain = default_domain_rule(n.domain);
    if (!n.doc_string.empty()) node.doc_string = n.doc_string;
    for (const auto& a : n.attribute) {
      auto value = convert_attribute(graph, a);
      if (!value) return tl::unexpected(value.error());
      if (*value) node.attributes.insert_or_assign(a.name, std::move(**value));
    }
    ir::NodeId id = graph.add_node(std::move(node));
    // The key needs the node's id, which exists only after add_node. A graph attribute named body
    // is filed under body, and a list named branches under branches[0], branches[1] and so on.
    for (const auto& [attr_name, value] : graph.node(id).attributes) {
      if (const auto* g = value.as<ir::AttributeValue::Graph>()) {
        graph.subgraphs.insert_or_assign(ir::SubgraphKey{id, attr_name}, g->value);
      } else if (const auto* gs = value.as<ir::AttributeValue::Graphs>()) {
        for (size_t i = 0; i < gs->value.size(); ++i) {
          graph.subgraphs.insert_or_assign(ir::SubgraphKey{id, fmt::format("{}[{}]", attr_name, i)}, gs->value[i]);
        }
      }
    }
  }
  // Every named output is in the table by now, through its declaration above or an earlier entry,
  // so the graph's outputs follow the order of the proto.
  for (const auto& info : proto.output) {
    if (info.name.empty()) continue;
    auto it = names.find(info.name);
    if (it != names.end()) graph.add_graph_output(it->second);
  }
  return names;
}

tl::expected<ir::Graph, LoadError> build_subgraph(const onnx::GraphProto& proto) {
  ir::Graph graph;
  auto names = build_graph_body(graph, proto, /*top_level=*/false);
  if (!names) return tl::unexpected(names.error());
  return graph;
}

namespace {

// The model with the top graph's initializers reduced to their names, types,
// extents and locations. Inlining copies the graph it rewrites, and the top
// graph's initializers are read here for nothing else: their bytes are bound
// later from the model itself, so copying them would only hold the weights
// twice.
onnx::ModelProto without_initializer_bytes(const onnx::ModelProto& model) {
  onnx::ModelProto out = model_header(model);
  // model_header leaves these two out, but the inliner needs the functions to expand and the
  // imports to merge.
  out.opset_import = model.opset_import;
  out.functions = model.functions;
  if (!model.graph) return out;
  const onnx::GraphProto& g = *model.graph;
  onnx::GraphProto& graph = out.graph.emplace();
  graph = graph_header(g);
  graph.node = g.node;
  graph.initializer.reserve(g.initializer.size());
  for (const auto& t : g.initializer) {
    onnx::TensorProto& header = graph.initializer.emplace_back();
    header.dims = t.dims;
    header.data_type = t.data_type;
    header.segment = t.segment;
    header.name = t.name;
    header.doc_string = t.doc_string;
    header.external_data = t.external_data;
    header.data_location = t.data_location;
    header.metadata_props = t.metadata_props;
  }
  return out;
}

}  // namespace

// Produces the top graph together with its name table, overridable initializers and local
// functions. The functions are converted from the model as given, before inlining, so the graph
// still lists them after the calls to them have been expanded.
tl::expected<BuiltGraph, LoadError> build_graph(const onnx::ModelProto& model, const FunctionPredicate& predicate) {
  std::map<ir::FunctionKey, ir::ModelFunction> functions;
  std::set<ir::FunctionKey> ambiguous;
  for (const auto& f : model.functions) {
    // The key has no overload, so two overloads of one function collide. The second removes the
    // first and marks the key, and a third is skipped by the ambiguous check; without that mark
    // the third would be stored as if it were unique.
    ir::FunctionKey key(default_domain_rule(f.domain), f.name);
    if (ambiguous.count(key)) continue;
    if (functions.count(key)) {
      functions.erase(key);
      ambiguous.insert(key);
      continue;
    }
    auto built = build_model_function(f);
    if (!built) return tl::unexpected(built.error());
    functions.emplace(key, std::move(*built));
  }
  // Without functions the model is read as it is, never copied.
  std::optional<onnx::ModelProto> rewritten;
  if (!model.functions.empty()) {
    auto r = inline_model_functions(without_initializer_bytes(model), predicate);
    if (!r) return tl::unexpected(r.error());
    rewritten = std::move(*r);
  }
  const onnx::ModelProto& m = rewritten ? *rewritten : model;

  BuiltGraph out;
  out.graph.model_functions = std::move(functions);
  out.graph.ambiguous_model_functions = std::move(ambiguous);
  // The cast to unsigned would turn a negative version into a huge one, so versions below 1 are
  // left out.
  for (const auto& op : m.opset_import) {
    if (op.version > 0) out.graph.opset_imports.insert_or_assign(default_domain_rule(op.domain), static_cast<uint64_t>(op.version));
  }
  // Reached for models without functions; otherwise the inliner has already failed with the same
  // text.
  if (!m.graph) return tl::unexpected(LoadError(LoadError::GraphBuild{"ModelProto has no graph"}));
  // Before IR version 4 every initializer was listed as an input, and such
  // a model's weights are constants.
  auto names = build_graph_body(out.graph, *m.graph, /*top_level=*/true,
                                model.ir_version >= 4 ? &out.overridable : nullptr);
  if (!names) return tl::unexpected(names.error());
  out.names = std::move(*names);
  return out;
}

}  // namespace ostrel::loader
