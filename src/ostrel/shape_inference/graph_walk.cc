/*
 * Infers element types and shapes for a graph by visiting its nodes in topological order and
 * keeping what is known about values in side maps keyed by value id. The maps are seeded from
 * declarations, inline initializers and named values of the enclosing graph, then extended by
 * control-flow inference or the registered handlers. A node's subgraphs are copied and walked
 * recursively before the node itself, because its outputs depend on theirs. Symbols are private to
 * a graph: enclosing ones are replaced on the way in and the pairs handed back, so the parent can
 * reverse the replacement. Results reach the graph after the last step that can fail.
 */
#include "ostrel/shape_inference/graph_walk.h"

#include <algorithm>
#include <memory>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/registry.h"
#include "ostrel/shape_inference/walk_internal.h"

namespace ostrel::shape_inference {

using namespace internal;  // NOLINT: the walk's own internals
using ir::Graph;
using ir::ValueId;

namespace {

using Err = ShapeInferenceError;

// Settings passed unchanged to the recursive walks, so a subgraph is inferred with the same opset
// imports and strictness as the top graph. The references must outlive the walk.
struct WalkParams {
  const ShapeInferenceRegistry& registry;
  const OpsetImports& imports;
  bool strict;
};

// What a finished walk hands its caller. symbol_pairs holds (own symbol, enclosing symbol) and
// lets the parent express a body's results in the parent's symbols.
struct GraphWalkResult {
  ShapeInferenceSummary summary;
  SymbolPairs symbol_pairs;
};

// Raises `top` to the largest symbol id found. `any` is needed because id 0 is a valid symbol, so
// top == 0 alone cannot tell "symbol 0" from "no symbol". Wrapper types are unwrapped recursively
// until a tensor is reached; a tensor without a shape contributes nothing.
void max_symbols_of(const ValueType& t, uint64_t& top, bool& any) {
  if (const auto* tensor = t.as_tensor()) {
    if (!tensor->shape) return;
    for (const auto& d : *tensor->shape) {
      for (SymbolId s : d.symbols()) {
        top = std::max<uint64_t>(top, s.index);
        any = true;
      }
    }
    return;
  }
  max_symbols_of(*t.inner(), top, any);
}

// One past the largest symbol in the value types (0 when none), unsaturated.
uint64_t next_symbol_after_types(const ValueTypeMap& types) {
  uint64_t top = 0;
  bool any = false;
  for (const auto& [id, t] : types) max_symbols_of(t, top, any);
  // The sum is 64-bit, so the largest 32-bit id gives 2^32 instead of wrapping to 0 and reusing
  // ids.
  return any ? top + 1 : 0;
}

// A graph's first free symbol, at least kInferenceSymbolBase; above the id
// range when every id is already taken.
uint64_t first_symbol_of(const Graph& g, const ValueTypeMap& outer_types) {
  // Starting one below the base makes a graph without symbols of its own begin exactly at the
  // base. With a symbol at base + 5 the result is base + 6.
  uint64_t top = kInferenceSymbolBase - 1;
  for (const auto& [s, c] : g.symbol_constraints) top = std::max<uint64_t>(top, s.index);
  for (const auto& v : g.values) {
    for (const auto& d : v.shape) {
      if (auto s = d.symbol()) top = std::max<uint64_t>(top, s->index);
    }
  }
  return std::max(top + 1, next_symbol_after_types(outer_types));
}

// True when the graph itself defines the value, as a node output, an input or an initializer. A
// value failing this test is a reference by name to the enclosing graph, and the scope functions
// below rely on that.
bool is_local(const Graph& g, const ir::Value& v) {
  return v.producer.has_value() || v.is_graph_input || g.initializers.contains(v.id);
}

// Constants pass through, and a lone symbol maps to one own symbol through `memo`, so equal
// enclosing extents stay equal inside. Other expressions become a fresh symbol without a pair,
// which means their link to the enclosing graph is lost; export_scope_entries reduces extents
// beforehand to avoid that.
DimExpr translate_dim_into_subgraph(const DimExpr& e, ShapeInferenceState& state,
                                    std::unordered_map<SymbolId, SymbolId>& memo, SymbolPairs& pairs) {
  if (e.is_constant()) return e;
  auto s = e.as_symbol();
  if (!s) return state.fresh_symbol();
  if (auto it = memo.find(*s); it != memo.end()) return DimExpr::symbol(it->second);
  SymbolId u = state.mint();
  // The order is (own, enclosing); walk_graph relies on it when it builds the map back to the
  // parent.
  pairs.emplace_back(u, *s);
  memo.emplace(*s, u);
  return DimExpr::symbol(u);
}

void translate_dims(std::vector<DimExpr>& dims, ShapeInferenceState& state,
                    std::unordered_map<SymbolId, SymbolId>& memo, SymbolPairs& pairs) {
  for (auto& d : dims) d = translate_dim_into_subgraph(d, state, memo, pairs);
}

void translate_value_type(ValueType& t, ShapeInferenceState& state, std::unordered_map<SymbolId, SymbolId>& memo,
                          SymbolPairs& pairs) {
  if (auto* tensor = t.as_tensor()) {
    if (tensor->shape) translate_dims(*tensor->shape, state, memo, pairs);
    return;
  }
  translate_value_type(*t.inner(), state, memo, pairs);
}

// The enclosing scope as this graph sees it: names it does not define itself,
// in ascending name order, with every symbol replaced by one of this graph's
// own, paired with the enclosing symbol it stands for.
Scope build_subgraph_scope(const Graph& g, const Scope& outer, ShapeInferenceState& state, SymbolPairs& pairs) {
  // Names defined here hide the same names outside, so they are collected first and skipped below.
  std::unordered_set<std::string> local;
  for (const auto& v : g.values) {
    if (v.name && is_local(g, v)) local.insert(*v.name);
  }
  Scope out;
  // One memo serves the whole scope: if two outer values share a symbol, their translated shapes
  // share one too.
  std::unordered_map<SymbolId, SymbolId> memo;
  for (const auto& [name, entry] : outer) {
    if (local.contains(name)) continue;
    InferredValue e = entry;
    if (e.tensor_type) translate_dims(e.tensor_type->shape, state, memo, pairs);
    if (e.known_values) translate_dims(e.known_values->values, state, memo, pairs);
    if (e.value_type) translate_value_type(*e.value_type, state, memo, pairs);
    out.emplace(name, std::move(e));
  }
  return out;
}

// Fills the maps from what the graph declares. A value lands in `types` when both element type and
// shape are known, and in `element_types` when the shape is open. Constant contents go to `known`.
void seed_declared_values(const Graph& g, WalkMaps& maps) {
  for (const auto& v : g.values) {
    // For a sequence input, dtype describes the elements, so the value becomes a sequence of
    // tensors of that type with no shape.
    if (v.is_sequence && v.is_graph_input && v.dtype != ir::DataType::Undefined) {
      maps.value_types.insert_or_assign(v.id,
                                        ValueType::sequence_of(ValueType::tensor(TensorType{v.dtype, std::nullopt})));
      continue;
    }
    // An Undefined element type is no type at all, whatever the marks say.
    if (!g.is_type_known(v.id) || v.dtype == ir::DataType::Undefined) continue;
    if (!g.is_shape_known(v.id)) {
      if (!v.is_sequence) maps.element_types[v.id] = v.dtype;
      continue;
    }
    maps.types[v.id] = InferredTensorType{v.dtype, dims_to_exprs(v.shape)};
  }
  for (const auto& [id, init] : g.initializers) {
    const auto* inl = init.as<ir::InitializerData::Inline>();
    if (!inl) continue;
    const ir::TensorData& t = inl->tensor;
    // Decoding yields nothing for data it does not accept, for example more than 1024 elements;
    // the initializer then keeps its declared type but has no known contents.
    if (auto data = ShapeData::from_tensor_bytes(t.dtype, t.dims, t.data)) maps.known[id] = std::move(*data);
  }
}

// Resolves references to the enclosing graph by name. It runs after seed_declared_values and
// overwrites what that stored for the same id, so the outer inference wins over a declaration on
// the reference.
void seed_outer_scope_values(const Graph& g, const Scope& scope, WalkMaps& maps) {
  for (const auto& v : g.values) {
    if (is_local(g, v) || !v.name) continue;
    auto it = scope.find(*v.name);
    if (it == scope.end()) continue;
    const InferredValue& e = it->second;
    if (e.tensor_type) maps.types[v.id] = *e.tensor_type;
    if (e.known_values) maps.known[v.id] = *e.known_values;
    if (e.value_type) maps.value_types.insert_or_assign(v.id, *e.value_type);
    // element_types is meant for values without a full tensor type, so it is skipped when a shape
    // came along.
    if (e.element_type && !e.tensor_type) maps.element_types[v.id] = *e.element_type;
  }
}

// Canonical extent for a scope entry: a constant >= 0 or a single symbol.
DimExpr canonical(const DimExpr& e, ShapeInferenceState& state) { return DimExpr::from_dim(state.dim_from_expr(e)); }

// Publishes the current knowledge about `ids` under their names for subgraphs to read. Unnamed
// values and ids absent from the graph are skipped. An existing entry of the same name is
// replaced, which is how this graph's values hide those of graphs further out.
void export_scope_entries(const Graph& g, const WalkMaps& maps, Scope& scope, std::span<const ValueId> ids,
                          ShapeInferenceState& state) {
  for (ValueId id : ids) {
    const ir::Value* v = g.try_value(id);
    if (!v || !v->name) continue;
    InferredValue e;
    if (auto it = maps.types.find(id); it != maps.types.end()) {
      e.tensor_type = it->second;
      // Compound extents are reduced here because translate_dim_into_subgraph can pair a lone
      // symbol but not an expression such as 2s.
      for (auto& d : e.tensor_type->shape) d = canonical(d, state);
    }
    if (auto it = maps.known.find(id); it != maps.known.end()) {
      e.known_values = it->second;
      for (auto& d : e.known_values->values) d = canonical(d, state);
    }
    if (auto it = maps.value_types.find(id); it != maps.value_types.end()) e.value_type = it->second;
    if (auto it = maps.element_types.find(id); it != maps.element_types.end()) e.element_type = it->second;
    scope.insert_or_assign(*v->name, std::move(e));
  }
}

// Gives one slot per declared input. An omitted optional input leaves its slot empty instead of
// being dropped, so handlers can address inputs by position.
std::vector<InferredValue> collect_node_inputs(const ir::Node& node, const WalkMaps& maps) {
  std::vector<InferredValue> slots(node.inputs.size());
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    if (!node.inputs[i]) continue;
    ValueId id = *node.inputs[i];
    if (auto it = maps.types.find(id); it != maps.types.end()) slots[i].tensor_type = it->second;
    if (auto it = maps.known.find(id); it != maps.known.end()) slots[i].known_values = it->second;
    if (auto it = maps.value_types.find(id); it != maps.value_types.end()) slots[i].value_type = it->second;
    if (auto it = maps.element_types.find(id); it != maps.element_types.end()) slots[i].element_type = it->second;
  }
  return slots;
}

// Points the node's graph attributes that held `old_body` at `new_body`, so the
// attribute and the subgraph table keep sharing one body.
void repoint_graph_attribute(ir::Node& node, const std::shared_ptr<const Graph>& old_body,
                             const std::shared_ptr<const Graph>& new_body) {
  for (auto& [name, attr] : node.attributes) {
    if (auto* g = attr.as<ir::AttributeValue::Graph>(); g && g->value == old_body) g->value = new_body;
    if (auto* gs = attr.as<ir::AttributeValue::Graphs>()) {
      for (auto& b : gs->value) {
        if (b == old_body) b = new_body;
      }
    }
  }
}

// Walks one graph and calls itself for the bodies of control-flow nodes. `outer` carries named
// values of the enclosing graphs in the parent's symbols, and `outer_types` carries value types
// already bound to this graph's ids. Returning early before step 9 leaves this graph's values as
// they were, apart from bodies whose own walks finished.
tl::expected<GraphWalkResult, Err> walk_graph(const WalkParams& params, Graph& g, const Scope& outer,
                                              const ValueTypeMap& outer_types) {
  // 1. Minted symbols start above every symbol the graph or the handed-down
  // types use; with no id left, any mint is an error rather than a reuse.
  uint64_t first = first_symbol_of(g, outer_types);
  // `first` can be one past the last id. It is then clamped to fit 32 bits, and the flag keeps
  // that clamped id from being handed out again. If first == kLastSymbol, one id is still
  // available.
  bool no_ids_left = first > kLastSymbol;
  ShapeInferenceState state(SymbolId{static_cast<uint32_t>(std::min<uint64_t>(first, kLastSymbol))}, no_ids_left);

  // 2. What this graph reads of the enclosing one, in its own symbols.
  SymbolPairs pairs;
  Scope visible = build_subgraph_scope(g, outer, state, pairs);
  // Translating the scope mints symbols, so exhaustion has to be checked before anything uses
  // them.
  if (auto err = state.exhaustion_error()) return tl::unexpected(std::move(*err));

  // 3. Order.
  auto order = g.topological_order();
  if (!order) return tl::unexpected(Err::CycleDetected{});

  // 4. Seed.
  WalkMaps maps;
  maps.value_types = outer_types;
  seed_declared_values(g, maps);
  seed_outer_scope_values(g, visible, maps);

  // 5. Declared output shapes.
  std::unordered_map<ValueId, ir::Shape> declared;
  // Copied now because step 9 overwrites the shapes of these values with inferred ones.
  for (ValueId id : g.outputs) {
    if (const ir::Value* v = g.try_value(id); v && g.is_shape_known(id)) declared[id] = v->shape;
  }

  // 6. Remember produced values for subgraph scopes only when needed.
  bool has_subgraphs = false;
  for (const auto& [key, body] : g.subgraphs) {
    if (g.try_node(key.node)) {
      has_subgraphs = true;
      break;
    }
  }
  // Outputs produced since the last export. They are published when the next node with subgraphs
  // is reached, so a graph without such nodes never builds a scope.
  std::vector<ValueId> pending;
  std::optional<Scope> export_scope;

  // 7. Nodes in order.
  for (ir::NodeId nid : *order) {
    const ir::Node& node = g.node(nid);
    uint64_t version = node_opset_version(node, params.imports);
    std::vector<std::string> attrs;
    // The table is ordered by node first, so a node's entries are adjacent. The names are copied
    // out because the loop below modifies table entries.
    for (auto it = g.subgraphs.lower_bound(ir::SubgraphKey{nid, ""}); it != g.subgraphs.end() && it->first.node == nid;
         ++it) {
      attrs.push_back(it->first.attribute);
    }
    SubgraphResults results;
    if (!attrs.empty()) {
      if (!export_scope) {
        // Starting from `visible` lets a nested body reach names defined several graphs out.
        export_scope = visible;
        std::vector<ValueId> seeds;
        for (const auto& v : g.values) {
          if (v.is_graph_input || g.initializers.contains(v.id)) seeds.push_back(v.id);
        }
        export_scope_entries(g, maps, *export_scope, seeds, state);
      }
      // Nodes are visited in order, so at this point the scope holds the outputs of the nodes
      // before this one, which is what its bodies may read.
      export_scope_entries(g, maps, *export_scope, pending, state);
      pending.clear();
      for (const std::string& attr : attrs) {
        auto it = g.subgraphs.find(ir::SubgraphKey{nid, attr});
        if (it == g.subgraphs.end() || !it->second) {
          return tl::unexpected(
              Err::invalid(node.op_type, fmt::format("subgraph attribute `{}` disappeared", attr)));
        }
        std::shared_ptr<const Graph> old_body = it->second;
        // The body is shared and const, so the walk writes into a copy. If that walk fails, the
        // table and the attribute still hold the old body.
        auto body = std::make_shared<Graph>(*old_body);
        // The body's inputs get their types from the node's inputs, so both bindings must come
        // before the body is walked.
        bind_subgraph_inputs(node, attr, *body, maps, version, state);
        ValueTypeMap body_types = subgraph_input_value_types(node, attr, *body, maps.value_types, version);
        auto sub = walk_graph(params, *body, *export_scope, body_types);
        if (!sub) return tl::unexpected(std::move(sub.error()));
        SubgraphResult r;
        r.value_types = std::move(sub->summary.value_types);
        r.recorded.insert(sub->summary.updated_values.begin(), sub->summary.updated_values.end());
        // Maps a body's symbol to the one it replaced here. Symbols the body minted itself have no
        // entry.
        for (const auto& [u, s] : sub->symbol_pairs) r.to_parent.emplace(u, s);
        results.emplace(attr, std::move(r));
        // The completed walk's results stay with the graph even if a later
        // node fails: the table and the attribute share the new body.
        std::shared_ptr<const Graph> new_body = std::move(body);
        it->second = new_body;
        repoint_graph_attribute(g.node_mut(nid), old_body, new_body);
      }
    }
    if (auto err = state.exhaustion_error()) return tl::unexpected(std::move(*err));

    // False means the node is not control flow and goes to the registered handlers below. Those
    // receive the inputs as slots, while control flow works directly on the maps and the subgraph
    // results.
    auto handled = infer_control_flow_node(g, node, version, results, maps, state);
    if (!handled) return tl::unexpected(std::move(handled.error()));
    if (auto err = state.exhaustion_error()) return tl::unexpected(std::move(*err));
    if (!*handled) {
      auto outputs = infer_node_shapes(params.registry, node, params.imports, collect_node_inputs(node, maps),
                                       params.strict, state);
      if (!outputs) return tl::unexpected(std::move(outputs.error()));
      // Limited by both counts, because a handler's result list need not be as long as the node's
      // output list.
      for (std::size_t i = 0; i < node.outputs.size() && i < outputs->size(); ++i) {
        ValueId id = node.outputs[i];
        InferredValue& out = (*outputs)[i];
        if (out.tensor_type) maps.types[id] = std::move(*out.tensor_type);
        // Larger contents are dropped while the type is kept; a Reshape fed by them then has no
        // known target.
        if (out.known_values && out.known_values->values.size() <= kMaxKnownValues) {
          maps.known[id] = std::move(*out.known_values);
        }
        if (out.value_type) maps.value_types.insert_or_assign(id, std::move(*out.value_type));
        if (out.element_type && !out.tensor_type) maps.element_types[id] = *out.element_type;
      }
    }
    if (has_subgraphs) pending.insert(pending.end(), node.outputs.begin(), node.outputs.end());
  }

  // 8. Graph outputs against their declared shapes.
  for (const auto& [id, shape] : declared) {
    auto it = maps.types.find(id);
    if (it == maps.types.end()) continue;
    // In lenient mode a conflicting declaration, such as one with another rank, leaves the
    // inferred shape in place.
    auto merged = merge_declared_shape(id, it->second.shape, shape, params.strict);
    if (!merged) return tl::unexpected(std::move(merged.error()));
    it->second.shape = std::move(*merged);
  }

  // 9. Write back; convert everything first so a failure leaves the graph as it was.
  std::vector<std::pair<ValueId, ir::Shape>> converted;
  for (const auto& [id, t] : maps.types) {
    if (!g.try_value(id)) continue;
    ir::Shape dims;
    dims.reserve(t.shape.size());
    // Turning an expression into a dimension can mint a symbol, so the exhaustion check must come
    // after this loop and before the first write to the graph.
    for (const auto& d : t.shape) dims.push_back(state.dim_from_expr(d));
    converted.emplace_back(id, std::move(dims));
  }
  if (auto err = state.exhaustion_error()) return tl::unexpected(std::move(*err));
  GraphWalkResult result;
  // Element types alone go to values the model left untyped; their extents
  // are settled by the run.
  for (const auto& [id, dtype] : maps.element_types) {
    if (maps.types.contains(id) || !g.try_value(id) || g.is_type_known(id)) continue;
    g.value_mut(id).dtype = dtype;
    g.clear_type_unknown(id);
    g.mark_shape_unknown(id);
  }
  for (auto& [id, dims] : converted) {
    ir::Value& v = g.value_mut(id);
    v.shape = std::move(dims);
    v.dtype = maps.types.at(id).dtype;
    g.clear_type_unknown(id);
    g.clear_shape_unknown(id);
    result.summary.updated_values.push_back(id);
  }

  // 10. Symbols.
  for (SymbolId s : state.minted) {
    // Constraints already recorded for a symbol are kept.
    if (!g.symbol_constraints.contains(s)) g.symbol_constraints.emplace(s, ir::symbolic_dim_record(s, std::nullopt));
  }
  // Relations are replaced rather than appended, so a second run over the same graph does not pile
  // up stale ones.
  g.symbol_unifications.clear();
  for (const auto& u : state.unifications) g.symbol_unifications.emplace_back(u.first, u.second);
  auto derivations = state.derivations;
  // Sorting first makes equal entries adjacent, which std::unique needs, and gives a stable order.
  std::sort(derivations.begin(), derivations.end());
  derivations.erase(std::unique(derivations.begin(), derivations.end()), derivations.end());
  g.symbol_derivations = std::move(derivations);
  g.symbol_opaque = state.opaque;
  g.inference_symbol_floor = state.first_symbol;

  // 11. Summary.
  for (const auto& v : g.values) {
    // "Untyped" here means no entry in `types`, so sequences and values with just an element type
    // are listed too.
    if (!maps.types.contains(v.id)) result.summary.untyped_values.push_back(v.id);
  }
  result.summary.value_types = std::move(maps.value_types);
  result.summary.live_values = g.values.len();
  result.summary.minted_symbols = state.minted.size();
  result.symbol_pairs = std::move(pairs);
  return result;
}

}  // namespace

tl::expected<ShapeInferenceSummary, ShapeInferenceError> infer_graph_shapes(const ShapeInferenceRegistry& registry,
                                                                            Graph& graph,
                                                                            const OpsetImports& opset_imports,
                                                                            bool strict) {
  WalkParams params{registry, opset_imports, strict};
  // The top graph has no enclosing scope, so its walk produces no symbol pairs and the summary is
  // the whole result.
  auto r = walk_graph(params, graph, Scope{}, ValueTypeMap{});
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::move(r->summary);
}

tl::expected<ShapeInferenceSummary, ShapeInferenceError> infer_model_shapes(Graph& graph) {
  // Copied so that the reference kept during the walk does not point into the graph being written.
  OpsetImports imports = graph.opset_imports;
  return infer_graph_shapes(ShapeInferenceRegistry::builtin(), graph, imports, /*strict=*/false);
}

}  // namespace ostrel::shape_inference
