// If, Loop, Scan and SequenceMap: binding their bodies' formal inputs before
// the subgraph walks, and deriving the node's outputs from what the walks
// recorded, with subgraph symbols translated back to enclosing ones.
#include <fmt/format.h>

#include "ostrel/shape_inference/support.h"
#include "ostrel/shape_inference/walk_internal.h"

namespace ostrel::shape_inference::internal {

namespace {

using ir::DataType;
using ir::Graph;
using ir::ValueId;
using Err = ShapeInferenceError;

// Overwrites the element type and extents of a body's formal input and clears both unknown flags,
// so the walk that follows treats them as known. An empty shape therefore declares a scalar, not a
// missing shape. An id with no live value in the graph is skipped.
void declare_value_type(Graph& g, ValueId id, DataType dtype, ir::Shape shape) {
  if (!g.try_value(id)) return;
  ir::Value& v = g.value_mut(id);
  v.dtype = dtype;
  v.shape = std::move(shape);
  g.clear_type_unknown(id);
  g.clear_shape_unknown(id);
}

ir::Shape to_graph_dims(std::span<const DimExpr> dims, ShapeInferenceState& state) {
  ir::Shape out;
  out.reserve(dims.size());
  for (const auto& d : dims) out.push_back(state.dim_from_expr(d));
  return out;
}

// Null covers both an omitted optional input and an input without a recorded tensor type. The
// pointer refers into the map's own entry, so it must not be used after that entry is erased.
const InferredTensorType* type_of(const WalkMaps& maps, const std::optional<ValueId>& id) {
  if (!id) return nullptr;
  auto it = maps.types.find(*id);
  return it == maps.types.end() ? nullptr : &it->second;
}

// (valid, num_scan_inputs)
std::optional<std::size_t> scan_input_count(const ir::Node& node, std::size_t body_inputs) {
  const ir::AttributeValue* a = node.attribute("num_scan_inputs");
  const auto* n = a ? a->as<ir::AttributeValue::Int>() : nullptr;
  // Rejecting a count above the number of body inputs lets callers compute `body_inputs - n` in
  // unsigned arithmetic without wrapping. With 3 body inputs, 0 to 3 are accepted; 4, a negative
  // value or a missing attribute gives nothing.
  if (!n || n->value < 0 || static_cast<uint64_t>(n->value) > body_inputs) return std::nullopt;
  return static_cast<std::size_t>(n->value);
}

std::optional<std::vector<int64_t>> ints_attr(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  if (const auto* ints = a ? a->as<ir::AttributeValue::Ints>() : nullptr) return ints->value;
  return std::nullopt;
}

bool is_default_domain(const ir::Node& node) { return node.domain.empty(); }

// Body inputs are the state variables first, then the scan inputs, in the same positions as the
// node's inputs. A state variable takes its input's type unchanged, while a scan input loses the
// axis that is iterated over, because the body sees one slice at a time.
void bind_scan_body_inputs(const ir::Node& node, Graph& body, const WalkMaps& maps, ShapeInferenceState& state) {
  auto n = scan_input_count(node, body.inputs.size());
  if (!n) return;
  // With 3 body inputs and num_scan_inputs 1, states is 2: inputs 0 and 1 are state, and input 2
  // is the first scan input.
  std::size_t states = body.inputs.size() - *n;
  auto axes = ints_attr(node, "scan_input_axes");
  for (std::size_t i = 0; i < body.inputs.size() && i < node.inputs.size(); ++i) {
    const InferredTensorType* t = type_of(maps, node.inputs[i]);
    if (!t) continue;
    if (i < states) {
      declare_value_type(body, body.inputs[i], t->dtype, to_graph_dims(t->shape, state));
      continue;
    }
    std::size_t j = i - states;
    // The axes list is indexed by scan input, not by node input, and an absent or short list means
    // axis 0.
    int64_t axis = axes && axes->size() > j ? (*axes)[j] : 0;
    int64_t rank = static_cast<int64_t>(t->rank());
    if (axis < 0) axis += rank;
    // For a [8, N, 4] input, axis -1 becomes 2 and the body sees [8, N]. A scalar has no axis to
    // remove, so it fails this test for each axis and, like an out-of-range axis, leaves the body
    // input as it was.
    if (axis < 0 || axis >= rank) continue;
    std::vector<DimExpr> dims = t->shape;
    dims.erase(dims.begin() + axis);
    declare_value_type(body, body.inputs[i], t->dtype, to_graph_dims(dims, state));
  }
}

}  // namespace

// Must run before the body is walked, since it writes the types that the walk starts from. Only
// the default-domain operators with a `body` attribute are bound; the branches of an If take no
// formal inputs and read enclosing values directly.
void bind_subgraph_inputs(const ir::Node& node, std::string_view attr, Graph& body, const WalkMaps& maps,
                          uint64_t opset_version, ShapeInferenceState& state) {
  if (attr != "body" || !is_default_domain(node)) return;
  if (node.op_type == "Loop") {
    // The first two formals are the iteration number and the condition. Their types are fixed by
    // the operator, so they are declared as scalars whatever the node's own first two inputs hold.
    if (body.inputs.size() > 0) declare_value_type(body, body.inputs[0], DataType::Int64, {});
    if (body.inputs.size() > 1) declare_value_type(body, body.inputs[1], DataType::Bool, {});
    // The node's trip count and condition also fill two slots, so a carried value has the same
    // index on the node and in the body. The body input gets the type of the initial value.
    for (std::size_t k = 2; k < body.inputs.size() && k < node.inputs.size(); ++k) {
      if (const InferredTensorType* t = type_of(maps, node.inputs[k])) {
        declare_value_type(body, body.inputs[k], t->dtype, to_graph_dims(t->shape, state));
      }
    }
  } else if (node.op_type == "Scan") {
    // Scan at opset 8 has an optional sequence_lens input and a batch axis, so the positions and
    // ranks assumed by the helper hold only from opset 9.
    if (opset_version > 8) bind_scan_body_inputs(node, body, maps, state);
  } else if (node.op_type == "SequenceMap") {
    for (std::size_t i = 0; i < body.inputs.size() && i < node.inputs.size(); ++i) {
      if (!node.inputs[i]) continue;
      auto vt = maps.value_types.find(*node.inputs[i]);
      // A sequence input is visited element by element, so the body input gets the element's type.
      // This needs a tensor element with a known shape; otherwise control falls through to the
      // plain tensor lookup below.
      if (vt != maps.value_types.end() && vt->second.kind() == ValueType::Kind::Sequence) {
        const TensorType* elem = vt->second.inner()->as_tensor();
        if (elem && elem->shape) {
          declare_value_type(body, body.inputs[i], elem->dtype, to_graph_dims(*elem->shape, state));
          continue;
        }
      }
      // An input that is not a sequence is handed whole to each call of the body, so its full
      // shape is kept.
      if (const InferredTensorType* t = type_of(maps, node.inputs[i])) {
        declare_value_type(body, body.inputs[i], t->dtype, to_graph_dims(t->shape, state));
      }
    }
  }
}

// Companion of `bind_subgraph_inputs` for types that a dtype and a shape cannot express. It leaves
// the graph alone and returns a map keyed by the body's input ids, which is empty when nothing
// needs carrying.
ValueTypeMap subgraph_input_value_types(const ir::Node& node, std::string_view attr, const Graph& body,
                                        const ValueTypeMap& value_types, uint64_t opset_version) {
  ValueTypeMap out;
  if (attr != "body" || !is_default_domain(node)) return out;
  // Copies an entry only if both positions exist, the node input is not omitted and a value type
  // is known for it. The callers' loops can therefore run past the end of the node's inputs.
  auto carry = [&](std::size_t node_index, std::size_t body_index) {
    if (node_index >= node.inputs.size() || !node.inputs[node_index] || body_index >= body.inputs.size()) return;
    auto it = value_types.find(*node.inputs[node_index]);
    if (it != value_types.end()) out.insert_or_assign(body.inputs[body_index], it->second);
  };
  if (node.op_type == "Loop") {
    for (std::size_t k = 2; k < body.inputs.size(); ++k) carry(k, k);
  } else if (node.op_type == "Scan" && opset_version > 8) {
    if (auto n = scan_input_count(node, body.inputs.size())) {
      // Only state variables may be carried whole. Scan inputs are tensors cut along an axis, and
      // `bind_scan_body_inputs` deals with them.
      for (std::size_t i = 0; i < body.inputs.size() - *n; ++i) carry(i, i);
    }
  } else if (node.op_type == "SequenceMap") {
    for (std::size_t i = 0; i < body.inputs.size() && i < node.inputs.size(); ++i) {
      if (!node.inputs[i]) continue;
      auto it = value_types.find(*node.inputs[i]);
      if (it == value_types.end() || it->second.kind() != ValueType::Kind::Sequence) continue;
      // A tensor element is left to `bind_subgraph_inputs`. Only a nested container is passed
      // here: for a sequence of sequences of tensors, the body input becomes a sequence of
      // tensors.
      if (it->second.inner()->kind() != ValueType::Kind::Tensor) out.insert_or_assign(body.inputs[i], *it->second.inner());
    }
  }
  return out;
}

namespace {

// What one node output receives.
struct OutputEntry {
  enum class Kind { Nothing, Full, Tensor, ElementOnly } kind = Kind::Nothing;
  std::optional<ValueType> full;
  InferredTensorType tensor;
  DataType dtype = DataType::Undefined;

  static OutputEntry of_full(ValueType t) {
    OutputEntry e;
    e.kind = Kind::Full;
    e.full = std::move(t);
    return e;
  }
  static OutputEntry of_tensor(InferredTensorType t) {
    OutputEntry e;
    e.kind = Kind::Tensor;
    e.tensor = std::move(t);
    return e;
  }
  static OutputEntry of_dtype(DataType d) {
    OutputEntry e;
    e.kind = Kind::ElementOnly;
    e.dtype = d;
    return e;
  }
};

// Constants pass through and a lone symbol is replaced by its enclosing counterpart. Anything
// else, such as 2*s or a symbol absent from the map, has no known meaning outside the body and
// becomes a fresh symbol. Two uses of the same unmapped symbol get separate fresh ones, so their
// equality is given up.
DimExpr translate_dim_to_parent(const DimExpr& d, const std::unordered_map<SymbolId, SymbolId>& to_parent,
                                ShapeInferenceState& state) {
  if (d.is_constant()) return d;
  if (auto s = d.as_symbol()) {
    if (auto it = to_parent.find(*s); it != to_parent.end()) return DimExpr::symbol(it->second);
  }
  return state.fresh_symbol();
}

// Works in place and descends through the containers until it reaches the tensor at the bottom. A
// tensor of unknown shape stays unknown.
void translate_value_type_to_parent(ValueType& t, const std::unordered_map<SymbolId, SymbolId>& to_parent,
                                    ShapeInferenceState& state) {
  if (auto* tensor = t.as_tensor()) {
    if (tensor->shape) {
      for (auto& d : *tensor->shape) d = translate_dim_to_parent(d, to_parent, state);
    }
    return;
  }
  translate_value_type_to_parent(*t.inner(), to_parent, state);
}

// Collects the symbols found in the shapes of the body's formal inputs. `dim_from_recorded` keeps
// these by identity and replaces the others, so an extent that first arose inside the body does
// not leave it.
std::unordered_set<SymbolId> graph_input_symbols(const Graph& g) {
  std::unordered_set<SymbolId> out;
  for (ValueId id : g.inputs) {
    if (const ir::Value* v = g.try_value(id)) {
      for (const auto& d : v->shape) {
        if (auto s = d.symbol()) out.insert(*s);
      }
    }
  }
  return out;
}

DimExpr dim_from_recorded(const ir::Dim& d, const std::unordered_set<SymbolId>& symbols, ShapeInferenceState& state) {
  if (auto e = d.static_extent()) {
    // Graph extents are unsigned, while expression constants are signed 64-bit. A larger extent
    // becomes an unknown one instead of turning negative in the cast.
    if (*e <= static_cast<uint64_t>(INT64_MAX)) return DimExpr::constant(static_cast<int64_t>(*e));
    return state.fresh_symbol();
  }
  if (symbols.contains(*d.symbol())) return DimExpr::symbol(*d.symbol());
  return state.fresh_symbol();
}

// Element type and extents, unless constant extents give a byte size that
// overflows: then the element type alone.
OutputEntry tensor_output_entry(DataType dtype, std::vector<DimExpr> dims) {
  std::vector<uint64_t> extents;
  bool all_constant = true;
  for (const auto& d : dims) {
    auto c = d.as_constant();
    // One symbolic or negative extent ends the check, because the byte size is then unknown and
    // the dims are kept as they are.
    if (!c || *c < 0) {
      all_constant = false;
      break;
    }
    extents.push_back(static_cast<uint64_t>(*c));
  }
  // For a float tensor of 2^40 by 2^40 the element count alone is 2^80, beyond 64 bits, so only
  // the element type is reported.
  if (all_constant && !ir::checked_tensor_bytes(dtype, extents)) return OutputEntry::of_dtype(dtype);
  return OutputEntry::of_tensor({dtype, std::move(dims)});
}

// A body value as its walk left it in the body graph.
struct Recorded {
  enum class Kind { Nothing, Dims, ElementOnly } kind = Kind::Nothing;
  DataType dtype = DataType::Undefined;
  std::vector<DimExpr> dims;
};

// Shapes are taken only from values that the walk recorded. For others the declared shape is
// ignored, and at most a known, defined element type is reported.
Recorded declared_output_entry(const Graph& body, ValueId id, const SubgraphResult& r,
                               const std::unordered_set<SymbolId>& symbols, ShapeInferenceState& state) {
  const ir::Value* v = body.try_value(id);
  if (!v) return {};
  if (r.recorded.contains(id)) {
    Recorded out{Recorded::Kind::Dims, v->dtype, {}};
    for (const auto& d : v->shape) out.dims.push_back(dim_from_recorded(d, symbols, state));
    return out;
  }
  if (body.is_type_known(id) && v->dtype != DataType::Undefined) return {Recorded::Kind::ElementOnly, v->dtype, {}};
  return {};
}

// Turns a body value into a node output, adding the per-iteration axis if `leading` is set.
// `position` must not exceed the current rank. The axis goes in before `tensor_output_entry` runs,
// so the overflow check covers the stacked tensor and not just one slice.
OutputEntry entry_from_recorded(Recorded rec, std::optional<DimExpr> leading, std::size_t position) {
  switch (rec.kind) {
    case Recorded::Kind::Nothing:
      return {};
    case Recorded::Kind::ElementOnly:
      return OutputEntry::of_dtype(rec.dtype);
    case Recorded::Kind::Dims:
      if (leading) rec.dims.insert(rec.dims.begin() + static_cast<std::ptrdiff_t>(position), std::move(*leading));
      return tensor_output_entry(rec.dtype, std::move(rec.dims));
  }
  return {};
}

// Returns shared ownership, so the caller's body stays alive for as long as it holds the pointer.
// Null means that the node has no subgraph under this attribute.
std::shared_ptr<const Graph> subgraph_of(const Graph& g, const ir::Node& node, const std::string& attr) {
  auto it = g.subgraphs.find(ir::SubgraphKey{node.id, attr});
  return it == g.subgraphs.end() ? nullptr : it->second;
}

// Pairs the outputs of both branches by position and keeps only what holds whichever branch runs.
// If a branch or its walk result is absent, the list is empty and the node's outputs are left
// untouched. Contradictory branches are reported as errors, and this is the only one of the four
// derivations that can fail.
tl::expected<std::vector<OutputEntry>, Err> if_entries(const Graph& g, const ir::Node& node,
                                                       const SubgraphResults& results, ShapeInferenceState& state) {
  std::vector<OutputEntry> out;
  auto then_g = subgraph_of(g, node, "then_branch");
  auto else_g = subgraph_of(g, node, "else_branch");
  auto then_r = results.find("then_branch");
  auto else_r = results.find("else_branch");
  if (!then_g || !else_g || then_r == results.end() || else_r == results.end()) return out;
  const SubgraphResult& tr = then_r->second;
  const SubgraphResult& er = else_r->second;
  std::size_t n = std::min({then_g->outputs.size(), else_g->outputs.size(), node.outputs.size()});
  for (std::size_t k = 0; k < n; ++k) {
    ValueId t = then_g->outputs[k];
    ValueId e = else_g->outputs[k];
    auto tv = tr.value_types.find(t);
    auto ev = er.value_types.find(e);
    bool has_t = tv != tr.value_types.end();
    bool has_e = ev != er.value_types.end();
    if (has_t && has_e) {
      auto merged = unify_value_types(state, "If", tv->second, ev->second);
      if (!merged) return tl::unexpected(std::move(merged.error()));
      // Translation follows the merge, so what reaches the node's output has no symbol left that
      // was not translated or made fresh.
      translate_value_type_to_parent(*merged, tr.to_parent, state);
      out.push_back(OutputEntry::of_full(std::move(*merged)));
      continue;
    }
    if (has_t != has_e) {
      return tl::unexpected(
          Err::invalid("If", "one branch produces a container output while the other produces a tensor"));
    }
    // From here on neither side is a container. Unless both walks recorded the value, an empty
    // entry is pushed to keep entry k aligned with output k.
    if (!tr.recorded.contains(t) || !er.recorded.contains(e)) {
      out.emplace_back();
      continue;
    }
    const ir::Value* tval = then_g->try_value(t);
    if (!tval) return tl::unexpected(Err::invalid("If", fmt::format("then_branch output {} is not live", ir::debug(t))));
    const ir::Value* eval = else_g->try_value(e);
    if (!eval) return tl::unexpected(Err::invalid("If", fmt::format("else_branch output {} is not live", ir::debug(e))));
    if (tval->dtype != eval->dtype) {
      return tl::unexpected(
          Err::invalid("If", fmt::format("branch output element types differ: {} != {}", tval->dtype, eval->dtype)));
    }
    // Branches may legitimately yield different ranks, so this is no error: the element type still
    // holds and the shape is dropped.
    if (tval->shape.size() != eval->shape.size()) {
      out.push_back(OutputEntry::of_dtype(tval->dtype));
      continue;
    }
    std::vector<DimExpr> dims;
    for (std::size_t i = 0; i < tval->shape.size(); ++i) {
      const ir::Dim& a = tval->shape[i];
      const ir::Dim& b = eval->shape[i];
      // Extents [2, N] and [2, M] keep the 2. Static extents that differ, or one static and one
      // symbolic, end at the fresh symbol below.
      if (a.static_extent() && a == b && *a.static_extent() <= static_cast<uint64_t>(INT64_MAX)) {
        dims.push_back(DimExpr::constant(static_cast<int64_t>(*a.static_extent())));
        continue;
      }
      // Symbols of the two branches belong to separate walks, so their ids cannot be compared
      // directly. Each is looked up in its own branch's map, and the extent survives only if both
      // lead to the same enclosing symbol.
      if (a.symbol() && b.symbol()) {
        auto pa = tr.to_parent.find(*a.symbol());
        auto pb = er.to_parent.find(*b.symbol());
        if (pa != tr.to_parent.end() && pb != er.to_parent.end() && pa->second == pb->second) {
          dims.push_back(DimExpr::symbol(pa->second));
          continue;
        }
      }
      dims.push_back(state.fresh_symbol());
    }
    out.push_back(OutputEntry::of_tensor({tval->dtype, std::move(dims)}));
  }
  return out;
}

// The body's outputs are the condition, then the carried values, then the per-iteration values, so
// node output k comes from body output k + 1. Carried values keep their shape, and the others gain
// a leading iteration axis.
std::vector<OutputEntry> loop_entries(const Graph& g, const ir::Node& node, const SubgraphResults& results,
                                      ShapeInferenceState& state) {
  std::vector<OutputEntry> out;
  auto body = subgraph_of(g, node, "body");
  auto r = results.find("body");
  if (!body || r == results.end()) return out;
  // Two body inputs are the iteration number and the condition. With 4 body inputs there are 2
  // carried values: node outputs 0 and 1 are final values, and stacking starts at output 2. The
  // guard avoids unsigned wrap for a body with fewer than two inputs.
  std::size_t carried = body->inputs.size() >= 2 ? body->inputs.size() - 2 : 0;
  // The iteration count is treated as unknown, but one symbol is shared by all stacked outputs,
  // which records that their leading extents are equal.
  DimExpr iterations = state.fresh_symbol();
  auto symbols = graph_input_symbols(*body);
  for (std::size_t k = 0; k < node.outputs.size() && k + 1 < body->outputs.size(); ++k) {
    ValueId b = body->outputs[k + 1];
    if (k < carried) {
      if (auto vt = r->second.value_types.find(b); vt != r->second.value_types.end()) {
        // The walk results are const and translation edits in place, so it works on a copy.
        ValueType t = vt->second;
        translate_value_type_to_parent(t, r->second.to_parent, state);
        out.push_back(OutputEntry::of_full(std::move(t)));
        continue;
      }
    }
    Recorded rec = declared_output_entry(*body, b, r->second, symbols, state);
    std::optional<DimExpr> leading;
    if (k >= carried) leading = iterations;
    out.push_back(entry_from_recorded(std::move(rec), std::move(leading), 0));
  }
  return out;
}

std::vector<OutputEntry> scan_entries(const Graph& g, const ir::Node& node, const SubgraphResults& results,
                                      const WalkMaps& maps, ShapeInferenceState& state) {
  std::vector<OutputEntry> out;
  auto body = subgraph_of(g, node, "body");
  auto r = results.find("body");
  if (!body || r == results.end()) return out;
  auto n = scan_input_count(node, body->inputs.size());
  if (!n) return out;
  std::size_t states = body->inputs.size() - *n;
  // The iteration count is read from the first scan input's extent along its scan axis. For a [T,
  // 16] input scanned on axis 0 it is T, already in enclosing terms because `maps` describes the
  // enclosing graph. Without a usable type or axis, a fresh symbol takes its place.
  std::optional<DimExpr> count;
  if (states < node.inputs.size()) {
    if (const InferredTensorType* t = type_of(maps, node.inputs[states])) {
      auto axes = ints_attr(node, "scan_input_axes");
      int64_t axis = axes && !axes->empty() ? (*axes)[0] : 0;
      int64_t rank = static_cast<int64_t>(t->rank());
      if (axis < 0) axis += rank;
      if (axis >= 0 && axis < rank) count = t->shape[static_cast<std::size_t>(axis)];
    }
  }
  DimExpr iterations = count ? *count : state.fresh_symbol();
  auto out_axes = ints_attr(node, "scan_output_axes");
  auto symbols = graph_input_symbols(*body);
  for (std::size_t k = 0; k < node.outputs.size() && k < body->outputs.size(); ++k) {
    ValueId b = body->outputs[k];
    if (k < states) {
      if (auto vt = r->second.value_types.find(b); vt != r->second.value_types.end()) {
        ValueType t = vt->second;
        translate_value_type_to_parent(t, r->second.to_parent, state);
        out.push_back(OutputEntry::of_full(std::move(t)));
        continue;
      }
    }
    Recorded rec = declared_output_entry(*body, b, r->second, symbols, state);
    // State variables are not stacked, and a scan output of unknown rank has no position to insert
    // at, so both go through without an added axis.
    if (k < states || rec.kind != Recorded::Kind::Dims) {
      out.push_back(entry_from_recorded(std::move(rec), std::nullopt, 0));
      continue;
    }
    int64_t rank = static_cast<int64_t>(rec.dims.size());
    int64_t p = 0;
    if (out_axes && out_axes->size() > k - states) {
      p = (*out_axes)[k - states];
      // The axis refers to the stacked output, whose rank is one higher than the slice's. For a
      // [16] slice, axis -1 becomes 1 and the result is [16, T]; axis 0 gives [T, 16].
      if (p < 0) p += rank + 1;
      // The insertion position must lie in 0 to rank for the insert in `entry_from_recorded` to be
      // valid, so an axis outside that range falls back to 0.
      if (p < 0 || p > rank) p = 0;
    }
    out.push_back(entry_from_recorded(std::move(rec), iterations, static_cast<std::size_t>(p)));
  }
  return out;
}

// Each body output describes one element, so the node output is a sequence of that type. No
// iteration axis is added: the number of elements is not part of a sequence type.
std::vector<OutputEntry> sequence_map_entries(const Graph& g, const ir::Node& node, const SubgraphResults& results,
                                              ShapeInferenceState& state) {
  std::vector<OutputEntry> out;
  auto body = subgraph_of(g, node, "body");
  auto r = results.find("body");
  if (!body || r == results.end()) return out;
  auto symbols = graph_input_symbols(*body);
  for (std::size_t k = 0; k < node.outputs.size() && k < body->outputs.size(); ++k) {
    ValueId b = body->outputs[k];
    if (auto vt = r->second.value_types.find(b); vt != r->second.value_types.end()) {
      ValueType t = ValueType::sequence_of(vt->second);
      translate_value_type_to_parent(t, r->second.to_parent, state);
      out.push_back(OutputEntry::of_full(std::move(t)));
      continue;
    }
    Recorded rec = declared_output_entry(*body, b, r->second, symbols, state);
    if (rec.kind == Recorded::Kind::Dims) {
      out.push_back(OutputEntry::of_full(ValueType::sequence_of(ValueType::tensor({rec.dtype, std::move(rec.dims)}))));
    } else if (rec.kind == Recorded::Kind::ElementOnly) {
      // An absent shape marks the element's rank as unknown, whereas an empty dims list would
      // claim a scalar.
      out.push_back(OutputEntry::of_full(ValueType::sequence_of(ValueType::tensor({rec.dtype, std::nullopt}))));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace

// Returns false if the operator is not handled here, including Scan before opset 9, and true if it
// is, even when nothing could be derived. The subgraphs must already have been walked, because the
// results come from `results`. Nothing is written to the maps before all entries exist, so a
// failing If leaves them unchanged.
tl::expected<bool, Err> infer_control_flow_node(Graph& graph, const ir::Node& node, uint64_t opset_version,
                                                const SubgraphResults& results, WalkMaps& maps,
                                                ShapeInferenceState& state) {
  if (!is_default_domain(node)) return false;
  std::vector<OutputEntry> entries;
  if (node.op_type == "If") {
    auto e = if_entries(graph, node, results, state);
    if (!e) return tl::unexpected(std::move(e.error()));
    entries = std::move(*e);
  } else if (node.op_type == "Loop") {
    entries = loop_entries(graph, node, results, state);
  } else if (node.op_type == "Scan" && opset_version >= 9) {
    entries = scan_entries(graph, node, results, maps, state);
  } else if (node.op_type == "SequenceMap") {
    entries = sequence_map_entries(graph, node, results, state);
  } else {
    return false;
  }
  for (std::size_t k = 0; k < entries.size() && k < node.outputs.size(); ++k) {
    ValueId id = node.outputs[k];
    OutputEntry& e = entries[k];
    switch (e.kind) {
      case OutputEntry::Kind::Nothing:
        break;
      case OutputEntry::Kind::Full:
        // Tensor facts held for this output would contradict the value type now stored, so they
        // are removed first.
        maps.types.erase(id);
        maps.known.erase(id);
        maps.value_types.insert_or_assign(id, std::move(*e.full));
        break;
      case OutputEntry::Kind::Tensor:
        maps.types[id] = std::move(e.tensor);
        break;
      case OutputEntry::Kind::ElementOnly:
        // Only the element type is certain, so an older shape or known value must not outlive this
        // step.
        maps.types.erase(id);
        maps.known.erase(id);
        maps.element_types[id] = e.dtype;
        if (graph.try_value(id)) {
          graph.value_mut(id).dtype = e.dtype;
          graph.clear_type_unknown(id);
          // The graph value is updated as well: its element type becomes known, while any extents
          // still stored in it are flagged as not to be relied on.
          graph.mark_shape_unknown(id);
        }
        break;
    }
  }
  return true;
}

}  // namespace ostrel::shape_inference::internal
