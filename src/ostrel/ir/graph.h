// The in-memory graph: node and value records in two arenas, linked both
// ways by id (a node lists the values it reads and writes; a value names its
// producer and consumers), with graph inputs and outputs, initializers,
// symbol tables, opset imports, subgraphs and model-local functions.
//
// A graph has no lock: many readers or one writer. Accessors and mutations
// given an id that is not live treat it as the caller's bug and throw
// support::InternalError ("node id not live in graph", ...); a refused call
// leaves the graph unchanged.
#pragma once

#include <tl/expected.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/ir/arena.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/device.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/ir/ids.h"
#include "ostrel/ir/ir_error.h"
#include "ostrel/ir/layout.h"
#include "ostrel/ir/shape.h"
#include "ostrel/ir/tensor.h"

namespace ostrel::ir {

using AttributeMap = std::map<std::string, AttributeValue, std::less<>>;

struct Node {
  NodeId id;
  std::string name;
  std::string op_type;
  // The default ONNX domain is the empty text.
  std::string domain;
  // The node's own opset version; honoured only within 1..1000.
  std::optional<int64_t> version;
  // An absent entry is an omitted optional input.
  std::vector<std::optional<ValueId>> inputs;
  std::vector<ValueId> outputs;
  AttributeMap attributes;
  std::optional<std::string> doc_string;
  std::optional<DeviceId> device;
  std::optional<uint64_t> exec_order;

  // The attribute of exactly this name, or null.
  const AttributeValue* attribute(std::string_view attr_name) const;
};

// One input slot that reads a value.
struct Consumer {
  NodeId node;
  uint32_t slot = 0;
  constexpr auto operator<=>(const Consumer&) const = default;
};

// The consumers of one value, kept sorted by (node, slot) so that ordered
// queries need no sort and membership is a binary search.
class ConsumerSet {
 public:
  bool insert(Consumer c);
  bool erase(Consumer c);
  bool contains(Consumer c) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<Consumer>& items() const { return items_; }
  bool operator==(const ConsumerSet&) const = default;

 private:
  std::vector<Consumer> items_;
};

struct Value {
  ValueId id;
  std::optional<std::string> name;
  DataType dtype = DataType::Undefined;
  Shape shape;
  TensorLayout layout;
  std::optional<DeviceId> device;
  std::optional<NodeId> producer;
  ConsumerSet consumers;
  // Kept in step with the graph's input and output lists.
  bool is_graph_input = false;
  bool is_graph_output = false;
  // Declared as a sequence of tensors whose element type is `dtype`; such a
  // value has no tensor type or shape of its own.
  bool is_sequence = false;
};

// A model-local function as the loader keeps it before inlining.
struct ModelFunction {
  std::string domain;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> attributes;
  // The body refers to the caller's attributes.
  bool has_attribute_refs = false;
  std::shared_ptr<const Graph> body;
};

// What is known of one symbolic dimension.
struct SymbolConstraints {
  std::optional<SymbolId> id;
  // The ONNX dim_param it came from.
  std::optional<std::string> name;
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  std::optional<uint64_t> divisible_by;
  bool operator==(const SymbolConstraints&) const = default;
};

SymbolConstraints symbolic_dim_record(SymbolId id, std::optional<std::string> name);

// Key of a graph-valued attribute: the node and the attribute name, or for a
// list of graphs the name followed by the index in brackets ("body[1]").
struct SubgraphKey {
  NodeId node;
  std::string attribute;
  auto operator<=>(const SubgraphKey&) const = default;
};

// (domain, name) of a model-local function.
using FunctionKey = std::pair<std::string, std::string>;

class Graph {
 public:
  Arena<Node, NodeId> nodes;
  Arena<Value, ValueId> values;
  // In order; a value may be listed more than once.
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::unordered_map<ValueId, InitializerData> initializers;
  // Graph inputs that a run may leave unfed, with the value it then takes:
  // the data of an initializer of the same name, which a model of IR
  // version 4 or later lets callers override. Not initializers: nothing at
  // build may hold them constant, since a feed must always win.
  std::unordered_map<ValueId, InitializerData> input_defaults;
  std::unordered_map<SymbolId, SymbolConstraints> symbol_constraints;
  // Filled and read by shape inference; stored here only.
  std::vector<std::pair<SymbolId, SymbolId>> symbol_unifications;
  std::vector<std::pair<SymbolId, SymbolId>> symbol_derivations;
  std::vector<SymbolId> symbol_opaque;
  std::optional<uint32_t> inference_symbol_floor;
  // Opset per domain; the empty text is the default ONNX domain.
  std::map<std::string, uint64_t, std::less<>> opset_imports;
  // Bodies of graph-valued attributes; shared with the attributes, never
  // changed in place (replace the pointer to change one).
  std::map<SubgraphKey, std::shared_ptr<const Graph>> subgraphs;
  std::map<FunctionKey, ModelFunction> model_functions;
  // Keys defined more than once; such functions stay out of model_functions.
  std::set<FunctionKey> ambiguous_model_functions;
  uint32_t next_symbol = 0;
  std::unordered_map<std::string, SymbolId> symbol_names;
  std::unordered_set<ValueId> unknown_value_types;
  std::unordered_set<ValueId> unknown_value_shapes;

  // ---- Accessors -------------------------------------------------------
  // Throw InternalError "node id not live in graph" / "value id not live in
  // graph" for an id that is not live.
  const Node& node(NodeId id) const;
  Node& node_mut(NodeId id);
  const Value& value(ValueId id) const;
  Value& value_mut(ValueId id);
  const Node* try_node(NodeId id) const { return nodes.get(id); }
  const Value* try_value(ValueId id) const { return values.get(id); }
  bool has_consumers(ValueId id) const;

  // ---- Symbols ---------------------------------------------------------
  // A fresh symbol (next_symbol, then incremented) with an unbounded record;
  // a name is bound to it, replacing an earlier binding of that name.
  SymbolId new_symbol(std::optional<std::string> symbol_name);
  // The symbol bound to the name, or a new one bound to it.
  SymbolId symbol_for_name(std::string_view symbol_name);

  // ---- Adding ----------------------------------------------------------
  // A value with no name, producer or consumers and the layout of a new value.
  ValueId add_value(DataType dtype, std::span<const Dim> shape);
  ValueId add_value(DataType dtype, std::initializer_list<Dim> shape) {
    return add_value(dtype, std::span<const Dim>(shape.begin(), shape.size()));
  }
  // Stores and links the node: each live input value gains the (node, slot)
  // consumer, each live output takes the node as producer. Dead ids stay in
  // the record unlinked (validation reports them).
  NodeId add_node(Node node);
  void add_graph_input(ValueId id);
  void add_graph_output(ValueId id);
  // Replaces any earlier binding; the id is not checked.
  void set_initializer(ValueId id, InitializerData data);

  // ---- Removing and replacing -----------------------------------------
  // Unlinks and removes the node, then removes those of its outputs that are
  // left orphaned. A dead id changes nothing.
  void remove_node(NodeId id);
  void remove_nodes(std::span<const NodeId> ids);
  // Puts a new record in the node's slot (same id) and relinks.
  NodeId replace_node(NodeId id, Node node);
  // Removes a live value that has no producer, consumer, graph input/output
  // role or initializer; otherwise nothing changes.
  void remove_value_if_orphan(ValueId id);

  // ---- Rewiring --------------------------------------------------------
  // Sets one input slot and returns what it held.
  std::optional<ValueId> replace_input(NodeId node_id, size_t slot, std::optional<ValueId> value_id);
  // Points every use of `old_id` (consumers on live nodes, graph outputs) at
  // `new_id`. Graph inputs and initializers stay; `old_id` is not removed.
  void replace_value_uses(ValueId old_id, ValueId new_id);
  void set_graph_outputs(std::vector<ValueId> new_outputs);

  // ---- Queries ---------------------------------------------------------
  // Ascending by node, then slot.
  std::vector<Consumer> consumer_slots(ValueId id) const;
  // Ascending, each node once.
  std::vector<NodeId> consumer_nodes(ValueId id) const;
  // Nodes reading any output of the node, ascending, each once.
  std::vector<NodeId> successors(NodeId id) const;
  bool is_type_known(ValueId id) const { return !unknown_value_types.contains(id); }
  bool is_shape_known(ValueId id) const { return !unknown_value_shapes.contains(id); }
  void mark_type_unknown(ValueId id) { unknown_value_types.insert(id); }
  void mark_shape_unknown(ValueId id) { unknown_value_shapes.insert(id); }
  void clear_type_unknown(ValueId id) { unknown_value_types.erase(id); }
  void clear_shape_unknown(ValueId id) { unknown_value_shapes.erase(id); }
  // The node's own version when within 1..1000, else the import of its
  // domain (exact text), else nothing.
  std::optional<uint64_t> node_opset(NodeId id) const;
  // Rewrites the domain "ai.onnx" to the empty text in nodes and imports
  // (keeping the larger version), here and in every subgraph.
  void normalize_default_domain();

  // ---- Validation and order -------------------------------------------
  // Every structural fault, in a fixed order; never stops at the first.
  tl::expected<void, std::vector<GraphError>> validate_structure() const;
  // All live nodes, producers first, smallest ready id first.
  tl::expected<std::vector<NodeId>, GraphError> topological_order() const;

 private:
  void link(const Node& node);
  void unlink(Node& node);
  void check_inputs_live(const Node& node) const;
  bool needs_domain_normalization() const;
  void append_structure_errors(std::vector<GraphError>& errors) const;
};

}  // namespace ostrel::ir
