/*
 * Replaces nodes whose inputs are known at load time with initializers holding their results. Each
 * rule returns a new tensor or nothing, and nothing means the node stays as it was. The pass's run
 * counts, per candidate node, the input values that are not yet constant, and binding one result
 * releases the nodes waiting on it, so folds cascade through a worklist. The two free functions
 * instead gather their candidates once, fold them, and then descend into control-flow bodies,
 * which are shared and are therefore copied, folded and swapped in. Results are computed before
 * the graph is touched, because binding removes the node that was read.
 */
#include "ostrel/optimizer/constant_folding.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ostrel/ir/captured_names.h"
#include "ostrel/ir/domain.h"
#include "support/checked.h"

namespace ostrel::optimizer {

namespace {

using ir::AttributeValue;
using ir::DataType;
using ir::NodeId;
using ir::TensorData;
using ir::ValueId;

// Computed results stay small; Reshape and Transpose only move bytes.
constexpr uint64_t kMaxComputedElements = 1024;
// Shape yields one element per input axis, so this rank limit also bounds the size of its result.
constexpr uint64_t kMaxShapeRank = 1024;
// Counted in elements, not bytes: 2^30 eight-byte elements would still be accepted at 8 GiB.
constexpr uint64_t kMaxMovedElements = uint64_t{1} << 30;


// Bytes per element for the byte-moving folds; packed sub-byte types,
// strings and the undefined type have none.
std::optional<uint64_t> element_size(DataType dtype) {
  const uint64_t width = ir::fixed_element_width(dtype);
  if (width == 0) return std::nullopt;
  return width;
}

// The tensor of a value whose bytes are in memory. An initializer that is
// also a graph input is only a default the caller may override at run time,
// so it is not a constant.
const TensorData* inline_constant(const ir::Graph& graph, ValueId id) {
  // The returned pointer refers into the graph's initializer table, so it must not be used after
  // that entry is replaced or erased.
  auto it = graph.initializers.find(id);
  if (it == graph.initializers.end()) return nullptr;
  const auto* inl = it->second.as<ir::InitializerData::Inline>();
  if (inl == nullptr) return nullptr;
  const ir::Value* v = graph.try_value(id);
  if (v != nullptr && v->is_graph_input) return nullptr;
  return &inl->tensor;
}

// An attribute of another kind reads the same as an absent one, so each caller decides whether
// that means a default (Shape's start and end) or a refusal (Concat's axis).
std::optional<int64_t> int_attribute(const ir::Node& node, std::string_view name) {
  const AttributeValue* a = node.attribute(name);
  if (a == nullptr) return std::nullopt;
  if (const auto* i = a->as<AttributeValue::Int>()) return i->value;
  return std::nullopt;
}

// Tensor bytes carry no alignment promise for T, so the value is copied out rather than read
// through a cast pointer.
template <typename T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
void store_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// The result has rank 1: an empty span gives dims {0} and no bytes, which differs from a scalar,
// whose dims are empty.
TensorData int64_vector(std::span<const int64_t> values) {
  TensorData t;
  t.dtype = DataType::Int64;
  t.dims = {values.size()};
  t.data.reserve(values.size() * sizeof(int64_t));
  for (int64_t v : values) store_le(t.data, v);
  return t;
}

// ---- Fold rules ----------------------------------------------------------

std::optional<TensorData> fold_arithmetic(const ir::Node& node, const TensorData& a, const TensorData& b) {
  if (a.dtype != b.dtype || (a.dtype != DataType::Int32 && a.dtype != DataType::Int64)) return std::nullopt;
  // No broadcasting: identical extents only.
  if (a.dims != b.dims) return std::nullopt;
  auto count = ir::checked_element_count(a.dims);
  // With at most 1024 elements, the products with width below cannot overflow.
  if (!count || *count > kMaxComputedElements) return std::nullopt;
  const uint64_t width = a.dtype == DataType::Int32 ? 4 : 8;
  // Both byte counts must match the extents exactly, since the loop reads at i * width with no
  // further check.
  if (a.data.size() != *count * width || b.data.size() != *count * width) return std::nullopt;

  TensorData out;
  out.dtype = a.dtype;
  out.dims = a.dims;
  out.data.reserve(a.data.size());
  for (uint64_t i = 0; i < *count; ++i) {
    const uint8_t* pa = a.data.data() + i * width;
    const uint8_t* pb = b.data.data() + i * width;
    if (width == 4) {
      // The 32-bit operands widen to 64 bits, so the operation itself is exact and the cast
      // decides: 2147483647 + 1 gives 2147483648, which does not fit, and the whole fold is given
      // up rather than wrapped.
      auto r = checked_binary_op(node.op_type, load_le<int32_t>(pa), load_le<int32_t>(pb));
      if (!r) return std::nullopt;
      auto narrow = support::checked_cast<int32_t>(*r);
      if (!narrow) return std::nullopt;
      store_le(out.data, *narrow);
    } else {
      auto r = checked_binary_op(node.op_type, load_le<int64_t>(pa), load_le<int64_t>(pb));
      if (!r) return std::nullopt;
      store_le(out.data, *r);
    }
  }
  return out;
}

// Whether Shape can read its answer from the value's recorded shape. A shape
// that inference could not determine is recorded as empty, so it must not be
// read as a scalar's.
std::optional<std::vector<uint64_t>> readable_shape(const ir::Graph& graph, ValueId id) {
  // Nothing comes back for a missing value, an unknown shape, a rank above the limit, or a shape
  // that static_dims cannot turn into plain extents.
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || !graph.is_shape_known(id) || v->shape.size() > kMaxShapeRank) return std::nullopt;
  return ir::static_dims(v->shape);
}

// Reads only the recorded shape, never the input's bytes, so a Shape can fold although its input
// is not a constant. pending_inputs must have confirmed that slot 0 is present before the
// dereference here.
std::optional<TensorData> fold_shape(const ir::Graph& graph, const ir::Node& node) {
  auto dims = readable_shape(graph, *node.inputs[0]);
  if (!dims) return std::nullopt;
  const auto rank = static_cast<int64_t>(dims->size());
  // Negative bounds count from the end and the result is clamped to 0..rank. For rank 4, start =
  // -2 becomes 2 and an absent end becomes 4, so axes 2 and 3 are taken; end = -9 becomes -5 and
  // then 0.
  auto bound = [rank](std::optional<int64_t> given, int64_t fallback) {
    int64_t b = given.value_or(fallback);
    if (b < 0) b += rank;
    return std::clamp<int64_t>(b, 0, rank);
  };
  const int64_t start = bound(int_attribute(node, "start"), 0);
  const int64_t end = bound(int_attribute(node, "end"), rank);
  std::vector<int64_t> extents;
  // When start is not below end the loop does not run and the result is an empty vector of dims
  // {0}.
  for (int64_t i = start; i < end; ++i) extents.push_back(static_cast<int64_t>((*dims)[static_cast<size_t>(i)]));
  return int64_vector(extents);
}

// Joins the inputs row by row. For extents [2, 3] and [2, 1] on axis 1 the output is [2, 4], with
// outer = 2 and inner = 1: each of the two rows takes 3 elements from the first input, then 1 from
// the second.
std::optional<TensorData> fold_concat(const ir::Node& node, std::span<const TensorData* const> inputs) {
  auto axis_attr = int_attribute(node, "axis");
  if (!axis_attr) return std::nullopt;
  const TensorData& first = *inputs[0];
  auto esize = element_size(first.dtype);
  if (!esize || !first.strings.empty() || first.dims.empty()) return std::nullopt;
  const auto rank = static_cast<int64_t>(first.dims.size());
  // A negative axis counts from the end, so -1 with rank 2 becomes 1; what is still out of range
  // after that is refused.
  int64_t axis = *axis_attr < 0 ? *axis_attr + rank : *axis_attr;
  if (axis < 0 || axis >= rank) return std::nullopt;
  const auto ax = static_cast<size_t>(axis);

  std::vector<uint64_t> out_dims = first.dims;
  // The joined axis starts at zero because the loop adds the extents of all inputs, the first
  // included.
  out_dims[ax] = 0;
  for (const TensorData* t : inputs) {
    if (t->dtype != first.dtype || t->dims.size() != first.dims.size()) return std::nullopt;
    for (size_t d = 0; d < t->dims.size(); ++d) {
      if (d != ax && t->dims[d] != first.dims[d]) return std::nullopt;
    }
    auto sum = support::checked_add(out_dims[ax], t->dims[ax]);
    if (!sum) return std::nullopt;
    out_dims[ax] = *sum;
  }
  auto out_count = ir::checked_element_count(out_dims);
  if (!out_count || *out_count > kMaxComputedElements) return std::nullopt;

  TensorData out;
  out.dtype = first.dtype;
  out.dims = out_dims;
  // With no output element there is nothing to copy (and the outer loop
  // could be arbitrarily long over zero-sized rows).
  if (*out_count == 0) return out;
  // No output extent is zero from here on, so both partial products divide the output count and
  // cannot overflow; that is why they are dereferenced without a check.
  const auto dims_span = std::span<const uint64_t>(out_dims);
  const uint64_t outer = *ir::checked_element_count(dims_span.first(ax));
  const uint64_t inner = *ir::checked_element_count(dims_span.subspan(ax + 1));
  out.data.reserve(*out_count * *esize);
  for (uint64_t j = 0; j < outer; ++j) {
    for (const TensorData* t : inputs) {
      // Bounded by the output's element count, so no overflow.
      const uint64_t len = inner * t->dims[ax] * *esize;
      const uint64_t from = j * len;
      // The data size was not compared with the extents earlier, so a tensor holding fewer bytes
      // than its extents need ends the fold here, before the copy would read past its end.
      if (from + len > t->data.size()) return std::nullopt;
      out.data.insert(out.data.end(), t->data.begin() + static_cast<ptrdiff_t>(from),
                      t->data.begin() + static_cast<ptrdiff_t>(from + len));
    }
  }
  return out;
}

// The bytes keep their order and only the extents change. The shape tensor is read as a flat list
// of its elements, whatever its own rank.
std::optional<TensorData> fold_reshape(const TensorData& data, const TensorData& shape) {
  if (shape.dtype != DataType::Int64) return std::nullopt;
  auto shape_count = ir::checked_element_count(shape.dims);
  if (!shape_count) return std::nullopt;
  // The extents come from the model and may be huge, so the multiplication by 8 is checked before
  // its product is trusted as the byte count.
  auto shape_bytes = support::checked_mul(*shape_count, uint64_t{8});
  if (!shape_bytes || shape.data.size() != *shape_bytes) return std::nullopt;
  if (data.dtype == DataType::String || !data.strings.empty()) return std::nullopt;
  auto count = ir::checked_element_count(data.dims);
  if (!count || *count > kMaxMovedElements) return std::nullopt;

  std::vector<int64_t> requested(*shape_count);
  for (uint64_t i = 0; i < *shape_count; ++i) requested[i] = load_le<int64_t>(shape.data.data() + i * 8);
  auto resolved = resolve_reshape_dims(data.dims, requested);
  if (!resolved) return std::nullopt;
  auto resolved_count = ir::checked_element_count(*resolved);
  // A request without -1 is resolved without regard to the element count, so this comparison is
  // what refuses, for example, [5] for an input of 4 elements.
  if (!resolved_count || *resolved_count != *count) return std::nullopt;

  TensorData out;
  out.dtype = data.dtype;
  out.dims = std::move(*resolved);
  // Copied, not moved: the input is still an initializer of the graph and may have other readers.
  out.data = data.data;
  return out;
}

// The attributes are tried in the order value, value_ints, value_int. A Constant that carries its
// value in some other attribute gets no tensor and stays a node.
std::optional<TensorData> fold_constant(const ir::Node& node) {
  if (const AttributeValue* a = node.attribute("value")) {
    if (const auto* t = a->as<AttributeValue::Tensor>()) {
      // Attribute tensors are not checked against their extents at load, and
      // an initializer is read by its extents: refuse one whose bytes differ.
      const TensorData& v = t->value;
      auto count = ir::checked_element_count(v.dims);
      if (!count) return std::nullopt;
      if (v.dtype == DataType::String) {
        if (v.strings.size() != *count) return std::nullopt;
      } else {
        auto bytes = ir::checked_tensor_bytes(v.dtype, v.dims);
        if (!bytes || v.data.size() != *bytes) return std::nullopt;
      }
      return v;
    }
  }
  if (const AttributeValue* a = node.attribute("value_ints")) {
    if (const auto* ints = a->as<AttributeValue::Ints>()) return int64_vector(ints->value);
  }
  if (auto i = int_attribute(node, "value_int")) {
    // The dims stay empty, so this is a scalar, unlike the one-element vector that value_ints with
    // a single entry gives.
    TensorData t;
    t.dtype = DataType::Int64;
    store_le(t.data, *i);
    return t;
  }
  return std::nullopt;
}

// Output axis k is input axis perm[k]. For extents [2, 3] and perm [1, 0], the input strides are
// [3, 1], the output extents [3, 2] and the steps [1, 3], so the output takes input elements 0, 3,
// 1, 4, 2, 5.
std::optional<TensorData> fold_transpose(const ir::Node& node, const TensorData& data) {
  if (data.dtype == DataType::String || !data.strings.empty()) return std::nullopt;
  auto esize = element_size(data.dtype);
  if (!esize) return std::nullopt;
  const size_t rank = data.dims.size();

  std::vector<size_t> perm(rank);
  const AttributeValue* attr = node.attribute("perm");
  const auto* given = attr != nullptr ? attr->as<AttributeValue::Ints>() : nullptr;
  if (given != nullptr) {
    if (given->value.size() != rank) return std::nullopt;
    // With the right length, each entry in range and none repeated, the list is a true
    // permutation, so every input axis is used once and the offsets below stay within the input.
    std::vector<bool> used(rank, false);
    for (size_t k = 0; k < rank; ++k) {
      const int64_t p = given->value[k];
      if (p < 0 || static_cast<uint64_t>(p) >= rank || used[static_cast<size_t>(p)]) return std::nullopt;
      used[static_cast<size_t>(p)] = true;
      perm[k] = static_cast<size_t>(p);
    }
  } else {
    // Without a usable perm the axes are reversed: rank 3 gives 2, 1, 0.
    for (size_t k = 0; k < rank; ++k) perm[k] = rank - 1 - k;
  }

  auto count = ir::checked_element_count(data.dims);
  if (!count || *count > kMaxMovedElements) return std::nullopt;
  auto bytes = support::checked_mul(*count, *esize);
  // An exact match of bytes and extents is what lets the copying loop run without bounds checks.
  if (!bytes || data.data.size() != *bytes) return std::nullopt;

  // Row-major input strides in elements; an axis of extent 0 can make them
  // overflow even though there are no elements.
  std::vector<uint64_t> in_strides(rank, 1);
  for (size_t k = rank; k-- > 1;) {
    auto s = support::checked_mul(in_strides[k], data.dims[k]);
    if (!s) return std::nullopt;
    in_strides[k - 1] = *s;
  }
  std::vector<uint64_t> out_dims(rank);
  std::vector<uint64_t> step(rank);  // input stride of each output axis
  for (size_t k = 0; k < rank; ++k) {
    out_dims[k] = data.dims[perm[k]];
    step[k] = in_strides[perm[k]];
  }

  TensorData out;
  out.dtype = data.dtype;
  out.dims = out_dims;
  out.data.resize(*bytes);
  // Walk the output in row-major order, keeping the input offset in step
  // with the output coordinates.
  std::vector<uint64_t> coord(rank, 0);
  uint64_t offset = 0;
  for (uint64_t e = 0; e < *count; ++e) {
    std::memcpy(out.data.data() + e * *esize, data.data.data() + offset * *esize, *esize);
    // Advances the coordinates like an odometer, last axis first: an axis with room moves by one
    // step and stops the carry, while a full one gives back the distance it covered and carries on
    // to the left. With rank 0 there is one element and no axis, so this loop does nothing.
    for (size_t k = rank; k-- > 0;) {
      if (++coord[k] < out_dims[k]) {
        offset += step[k];
        break;
      }
      // The coordinate was raised from 0 to out_dims[k] - 1 in that many steps, so this returns
      // the offset to where the axis began; in the [2, 3] example it takes 3 back to 0 before axis
      // 0 adds 1.
      offset -= step[k] * (out_dims[k] - 1);
      coord[k] = 0;
    }
  }
  return out;
}

// ---- Candidates ----------------------------------------------------------

bool is_candidate_op(std::string_view op) {
  return op == "Add" || op == "Sub" || op == "Mul" || op == "Shape" || op == "Concat" || op == "Reshape" ||
         op == "Constant" || op == "Transpose";
}

// An optional input can be left out by an empty slot or by a shorter list, so both must be tested
// before a slot is dereferenced.
bool present(const ir::Node& node, size_t slot) { return slot < node.inputs.size() && node.inputs[slot]; }

// The input slots that must become constants before the node can fold, or
// nothing when the node can never fold.
std::optional<std::vector<ValueId>> pending_inputs(const ir::Graph& graph, const ir::Node& node) {
  const std::string& op = node.op_type;
  std::vector<ValueId> pending;
  auto add_if_not_constant = [&](size_t slot) {
    if (inline_constant(graph, *node.inputs[slot]) == nullptr) pending.push_back(*node.inputs[slot]);
  };
  if (op == "Add" || op == "Sub" || op == "Mul") {
    if (node.inputs.size() != 2 || !present(node, 0) || !present(node, 1)) return std::nullopt;
    add_if_not_constant(0);
    add_if_not_constant(1);
  } else if (op == "Shape") {
    if (!present(node, 0) || graph.try_value(*node.inputs[0]) == nullptr) return std::nullopt;
    // Once the input folds its shape is known and static.
    if (!readable_shape(graph, *node.inputs[0])) pending.push_back(*node.inputs[0]);
  } else if (op == "Concat") {
    if (node.inputs.empty()) return std::nullopt;
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      if (!present(node, i)) return std::nullopt;
      add_if_not_constant(i);
    }
  } else if (op == "Reshape") {
    // With allowzero set to 1 a requested 0 means an extent of zero, whereas resolve_reshape_dims
    // reads 0 as a copy of the input's extent. An absent attribute does not compare equal to 1.
    if (int_attribute(node, "allowzero") == 1) return std::nullopt;
    if (!present(node, 0) || !present(node, 1)) return std::nullopt;
    add_if_not_constant(0);
    add_if_not_constant(1);
  } else if (op == "Transpose") {
    if (!present(node, 0)) return std::nullopt;
    add_if_not_constant(0);
  }
  // Constant matches no branch above and so arrives here with an empty list, ready at once.
  return pending;
}

std::optional<TensorData> try_fold(const ir::Graph& graph, const ir::Node& node) {
  const std::string& op = node.op_type;
  if (op == "Constant") return fold_constant(node);
  if (op == "Shape") return fold_shape(graph, node);
  std::vector<const TensorData*> inputs;
  // Only slots that pending_inputs has checked are read; further slots of a Transpose or Reshape
  // are ignored, as they may be empty.
  const size_t used = op == "Transpose" ? 1 : op == "Reshape" ? 2 : node.inputs.size();
  for (size_t i = 0; i < used; ++i) {
    const TensorData* t = inline_constant(graph, *node.inputs[i]);
    if (t == nullptr) return std::nullopt;
    inputs.push_back(t);
  }
  if (op == "Add" || op == "Sub" || op == "Mul") return fold_arithmetic(node, *inputs[0], *inputs[1]);
  if (op == "Concat") return fold_concat(node, inputs);
  if (op == "Reshape") return fold_reshape(*inputs[0], *inputs[1]);
  if (op == "Transpose") return fold_transpose(node, *inputs[0]);
  return std::nullopt;
}

using MinHeap = std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>>;

// Whether the folded result of a node is worth binding: an unused one is
// left to dead-node elimination.
bool result_used(const ir::Graph& graph, ValueId v) {
  const ir::Value* out = graph.try_value(v);
  return out != nullptr && (out->is_graph_output || graph.has_consumers(v));
}

// Binds v to `tensor` as an initializer, with the tensor's element type and
// static extents; v keeps its id and name.
void bind_folded_value(ir::Graph& graph, ValueId v, TensorData tensor) {
  // The extents are read before the tensor is moved into the initializer. Clearing the unknown
  // marks matters for a scalar, whose shape stays empty: readable_shape tells it from an
  // undetermined shape by that mark alone.
  ir::Value& value = graph.value_mut(v);
  value.dtype = tensor.dtype;
  value.shape.clear();
  for (uint64_t d : tensor.dims) value.shape.push_back(ir::Dim::Static(d));
  graph.clear_type_unknown(v);
  graph.clear_shape_unknown(v);
  graph.set_initializer(v, ir::InitializerData::Inline{std::move(tensor)});
}

// Removes node t and binds its output v to `tensor`.
void bind_folded(ir::Graph& graph, NodeId t, ValueId v, TensorData tensor) {
  // The tensor owns its bytes, so it outlives a Constant node whose attribute it was copied from.
  // The value is looked up again because removing its producer may have removed it too.
  graph.remove_node(t);
  if (graph.values.get(v) != nullptr) bind_folded_value(graph, v, std::move(tensor));
}

bool is_transpose(const ir::Node& node) {
  return ir::is_default_domain(node.domain) && node.op_type == "Transpose" && node.outputs.size() == 1 &&
         present(node, 0);
}

// The tensor of an initializer that is no graph input; an external one is
// read into `held`, up to the byte-moving folds' element limit.
const TensorData* weight_tensor(const ir::Graph& graph, ValueId id, const PassContextRef& context,
                                TensorData& held) {
  // The result points either into the graph or at held, so held must outlive its use and must not
  // be cleared before the last read.
  if (const TensorData* t = inline_constant(graph, id)) return t;
  auto it = graph.initializers.find(id);
  const ir::Value* v = graph.try_value(id);
  if (it == graph.initializers.end() || v == nullptr || v->is_graph_input) return nullptr;
  const auto* ext = it->second.as<ir::InitializerData::External>();
  if (ext == nullptr) return nullptr;
  // The element limit is tested on the recorded extents first, so an oversized external weight is
  // turned down before its bytes are requested.
  auto count = ir::checked_element_count(ext->dims);
  if (!count || *count > kMaxMovedElements) return nullptr;
  auto bytes = initializer_bytes(context, it->second);
  if (!bytes) return nullptr;
  held.dtype = ext->dtype;
  held.dims = ext->dims;
  held.data.assign(bytes->begin(), bytes->end());
  return &held;
}

// Looks at the op type only, not the domain. It merely decides whether a body is worth copying;
// the fold applies the exact conditions.
bool holds_op(const ir::Graph& graph, const std::set<std::string_view>& ops) {
  for (const ir::Node& node : graph.nodes)
    if (ops.contains(node.op_type)) return true;
  for (const auto& [key, body] : graph.subgraphs)
    if (body && holds_op(*body, ops)) return true;
  return false;
}

// Runs `fold` on a copy of every body of `graph` that holds one of `ops`
// at any depth, and puts the folded copy in place of the body, in the body
// table and in the node's attribute alike (bodies are shared, never changed
// in place). Answers the sum of what the folds answer.
uint64_t rewrite_bodies(ir::Graph& graph, const std::set<std::string_view>& ops,
                        const std::function<uint64_t(ir::Graph&)>& fold) {
  uint64_t folded = 0;
  for (auto& [key, body] : graph.subgraphs) {
    if (!body || !holds_op(*body, ops)) continue;
    auto copy = std::make_shared<ir::Graph>(*body);
    // The loop is walking graph.subgraphs at this point, so fold may add values to the enclosing
    // graph but must not add or remove entries of that table.
    const uint64_t n = fold(*copy);
    // The copy is discarded when nothing folded, which leaves the original body shared as before.
    if (n == 0) continue;
    folded += n;
    // The old pointer is kept because the node's attributes are matched by identity: only those
    // that refer to this very body are redirected.
    std::shared_ptr<const ir::Graph> old = std::move(body);
    body = std::move(copy);
    if (!graph.nodes.get(key.node)) continue;
    for (auto& [name, attr] : graph.node_mut(key.node).attributes) {
      if (auto* g = attr.as<AttributeValue::Graph>(); g && g->value == old) g->value = body;
      if (auto* gs = attr.as<AttributeValue::Graphs>())
        for (auto& each : gs->value)
          if (each == old) each = body;
    }
  }
  return folded;
}

// A transposed weight of the enclosing graph, by the weight and the
// Transpose's permutation, shared by every body that reads it.
using CapturedTransposes = std::map<std::pair<ValueId, std::vector<int64_t>>, ValueId>;

// Empty for an absent perm or one of another kind, the same cases in which fold_transpose reverses
// the axes.
std::vector<int64_t> permutation_key(const ir::Node& node) {
  const AttributeValue* a = node.attribute("perm");
  if (a == nullptr) return {};
  if (const auto* ints = a->as<AttributeValue::Ints>()) return ints->value;
  return {};
}

// A name that no value of either graph but `renamed` has.
std::string fresh_name(const ir::Graph& scope, const ir::Graph& body, ValueId renamed, const std::string& base) {
  std::unordered_set<std::string> taken;
  for (const ir::Value& v : scope.values)
    if (v.name) taken.insert(*v.name);
  for (const ir::Value& v : body.values)
    if (v.name && v.id != renamed) taken.insert(*v.name);
  std::string name = base;
  for (uint64_t i = 1; taken.contains(name); ++i) name = base + "_" + std::to_string(i);
  return name;
}

// Folds every Transpose of `body` whose data is a weight of `scope` (read
// by name) into a weight of `scope`, which the body then reads by name in
// its place: the bodies' executors share one transposed copy made once.
// The weights folded from are added to `sources`.
uint64_t fold_captured_transposes(ir::Graph& scope, ir::Graph& body, const PassContextRef& context,
                                  CapturedTransposes& made, std::unordered_set<ValueId>& sources) {
  std::unordered_map<std::string, ValueId> scope_names;
  for (const ir::Value& v : scope.values)
    if (v.name) scope_names.emplace(*v.name, v.id);
  // Names the body's own bodies read: a value of such a name keeps it.
  std::set<std::string> nested;
  for (const auto& [key, sub] : body.subgraphs)
    if (sub) nested.merge(ir::captured_outer_names(*sub));
  // A named value that the body neither produces, receives as an input nor initializes is one it
  // reads by name from outside.
  auto is_free = [&](const ir::Value& v) {
    return v.name && !v.producer && !v.is_graph_input && !body.initializers.contains(v.id);
  };
  // Gathered before any change, because folding removes nodes from the very list being walked.
  std::vector<NodeId> candidates;
  for (const ir::Node& node : body.nodes)
    if (is_transpose(node)) candidates.push_back(node.id);
  uint64_t folded = 0;
  for (NodeId t : candidates) {
    const ir::Node& node = body.node(t);
    const ValueId x = *node.inputs[0];
    const ValueId y = node.outputs[0];
    const ir::Value* data = body.try_value(x);
    const ir::Value* out = body.try_value(y);
    // The result is about to be renamed to the weight's name, so it must not be an output of the
    // body, nor carry a name that a nested body looks up.
    if (data == nullptr || out == nullptr || !is_free(*data) || out->is_graph_output || !body.has_consumers(y) ||
        (out->name && nested.contains(*out->name)))
      continue;
    auto source = scope_names.find(*data->name);
    if (source == scope_names.end() || !scope.initializers.contains(source->second) ||
        scope.value(source->second).is_graph_input)
      continue;
    auto key = std::make_pair(source->second, permutation_key(node));
    auto found = made.find(key);
    // The first reader of this weight and permutation creates the transposed copy; later ones, in
    // this body or another, find it in made.
    if (found == made.end()) {
      TensorData held;
      const TensorData* input = weight_tensor(scope, source->second, context, held);
      if (input == nullptr) continue;
      auto tensor = fold_transpose(node, *input);
      // Releases the bytes of an external weight before the result is stored. From here on input
      // may point at emptied storage and must not be read.
      held = {};
      if (!tensor) continue;
      const ValueId id = scope.add_value(tensor->dtype, {});
      scope.value_mut(id).name = fresh_name(scope, body, y, out->name.value_or(*data->name + "_transposed"));
      bind_folded_value(scope, id, std::move(*tensor));
      found = made.emplace(key, id).first;
    }
    const ir::Value& weight = scope.value(found->second);
    // The body's own value of that name would hide the weight.
    bool hidden = false;
    // The result y is left out of the test, as it is the value that will bear this name. When
    // another value has it, the Transpose stays in the body.
    for (const ir::Value& v : body.values) hidden = hidden || (v.id != y && v.name == weight.name);
    if (hidden) continue;
    body.remove_node(t);
    ir::Value& read = body.value_mut(y);
    // The value keeps its id, so its consumers in the body need no change. With its producer gone
    // and the weight's name on it, it now resolves to the enclosing graph's weight.
    read.name = weight.name;
    read.dtype = weight.dtype;
    read.shape = weight.shape;
    body.clear_type_unknown(y);
    body.clear_shape_unknown(y);
    // A nested body may still read the original weight by name through this body, in which case
    // the value has to stay.
    if (!nested.contains(*body.value(x).name)) body.remove_value_if_orphan(x);
    sources.insert(source->second);
    ++folded;
  }
  return folded;
}

// Drops the inline weights among `sources` that nothing reads any more: no
// node, graph output or body by name.
void drop_unread_originals(ir::Graph& graph, const std::unordered_set<ValueId>& sources) {
  // Computed from the current body table, so this must run after the bodies have been rewritten;
  // before that, their old Transposes would still count as readers.
  std::set<std::string> captured;
  for (const auto& [key, body] : graph.subgraphs)
    if (body) captured.merge(ir::captured_outer_names(*body));
  for (ValueId id : sources) {
    const ir::Value* v = graph.try_value(id);
    auto it = graph.initializers.find(id);
    if (v == nullptr || v->is_graph_output || graph.has_consumers(id) || it == graph.initializers.end() ||
        !it->second.is<ir::InitializerData::Inline>() || (v->name && captured.contains(*v->name)))
      continue;
    graph.initializers.erase(it);
    graph.remove_value_if_orphan(id);
  }
}

}  // namespace

std::optional<int64_t> checked_binary_op(std::string_view op_type, int64_t a, int64_t b) {
  if (op_type == "Add") return support::checked_add(a, b);
  if (op_type == "Sub") return support::checked_sub(a, b);
  if (op_type == "Mul") return support::checked_mul(a, b);
  return std::nullopt;
}

// For input [2, 6] and request [0, -1, 3], position 0 copies 2, the known product is 2 * 3 = 6,
// and 12 / 6 gives 2, so the result is [2, 2, 3].
std::optional<std::vector<uint64_t>> resolve_reshape_dims(std::span<const uint64_t> input_dims,
                                                          std::span<const int64_t> requested) {
  std::vector<uint64_t> out(requested.size(), 0);
  std::optional<size_t> inferred;
  for (size_t i = 0; i < requested.size(); ++i) {
    const int64_t r = requested[i];
    if (r == -1) {
      if (inferred) return std::nullopt;
      inferred = i;
    } else if (r == 0) {
      if (i >= input_dims.size()) return std::nullopt;
      out[i] = input_dims[i];
    } else if (r < 0) {
      return std::nullopt;
    } else {
      out[i] = static_cast<uint64_t>(r);
    }
  }
  if (inferred) {
    uint64_t known = 1;
    for (size_t i = 0; i < out.size(); ++i) {
      // The inferred slot still holds its placeholder 0, which would turn the whole product to
      // zero.
      if (i == *inferred) continue;
      auto next = support::checked_mul(known, out[i]);
      if (!next) return std::nullopt;
      known = *next;
    }
    // With a zero among the known extents, no single value for -1 follows from the element count,
    // and the division below would be by zero.
    if (known == 0) return std::nullopt;
    auto total = ir::checked_element_count(input_dims);
    // The count must divide evenly: 10 elements over a known product of 4 leave a remainder of 2,
    // so the request is refused.
    if (!total || *total % known != 0) return std::nullopt;
    out[*inferred] = *total / known;
  }
  return out;
}

// Candidates are chosen by what is an initializer on entry, so a Transpose whose data becomes one
// only during the loop is not taken up here.
uint64_t fold_initializer_transposes(ir::Graph& graph, const PassContextRef& context) {
  std::vector<NodeId> candidates;
  for (const ir::Node& node : graph.nodes)
    if (is_transpose(node) && graph.initializers.contains(*node.inputs[0])) candidates.push_back(node.id);
  uint64_t folded = 0;
  std::unordered_set<ValueId> sources;
  for (NodeId t : candidates) {
    const ir::Node* node = graph.try_node(t);
    if (node == nullptr) continue;
    const ValueId data = *node->inputs[0];
    const ValueId v = node->outputs[0];
    // Tested before the weight is fetched, so no external bytes are read for a result that nothing
    // uses.
    if (!result_used(graph, v)) continue;
    TensorData held;
    const TensorData* input = weight_tensor(graph, data, context, held);
    if (input == nullptr) continue;
    auto tensor = fold_transpose(*node, *input);
    held = {};
    if (!tensor) continue;
    bind_folded(graph, t, v, std::move(*tensor));
    sources.insert(data);
    ++folded;
  }
  if (!graph.subgraphs.empty()) {
    // Lives across all bodies of this graph, which is how two of them that transpose the same
    // weight alike end up reading one copy. Each nested level recurses with a map of its own.
    CapturedTransposes made;
    folded += rewrite_bodies(graph, {"Transpose"}, [&](ir::Graph& body) {
      return fold_captured_transposes(graph, body, context, made, sources) +
             fold_initializer_transposes(body, context);
    });
  }
  // Comes last because a source may be read by several Transposes and bodies, and whether it is
  // still needed is known only once they have been handled.
  drop_unread_originals(graph, sources);
  return folded;
}

PassResult ConstantFolding::run(ir::Graph& graph, const PassContextRef& /*context*/) {
  // For each candidate not yet tried, the number of input slots still waiting; waiters is the
  // reverse index, from a value to the nodes waiting on it.
  std::unordered_map<NodeId, size_t> pending;
  std::unordered_map<ValueId, std::vector<NodeId>> waiters;
  // Nodes are taken by lowest index within a sweep. A node released by one of higher index waits
  // in next_sweep, so the order is that of repeated passes over the node list, without rescanning
  // it.
  MinHeap current;
  MinHeap next_sweep;

  for (const ir::Node& node : graph.nodes) {
    if (!ir::is_default_domain(node.domain) || node.outputs.size() != 1 || !is_candidate_op(node.op_type)) continue;
    auto inputs = pending_inputs(graph, node);
    if (!inputs) continue;
    pending.emplace(node.id, inputs->size());
    // One entry per waiting slot: a node reading a value twice waits twice.
    for (ValueId v : *inputs) waiters[v].push_back(node.id);
    if (inputs->empty()) current.push(node.id.index);
  }

  while (true) {
    if (current.empty()) {
      std::swap(current, next_sweep);
      if (current.empty()) break;
    }
    const NodeId t{current.top()};
    current.pop();
    // Erasing the entry marks the node as tried, so each node is attempted at most once. If its
    // fold fails, the nodes waiting on its output are never released and remain in the graph.
    if (pending.erase(t) == 0) continue;
    const ir::Node* node = graph.try_node(t);
    if (node == nullptr) continue;

    auto tensor = try_fold(graph, *node);
    if (!tensor) continue;
    // Taken before bind_folded, which removes the node that this pointer refers to.
    const ValueId v = node->outputs[0];
    if (!result_used(graph, v)) continue;
    bind_folded(graph, t, v, std::move(*tensor));

    auto ready = waiters.find(v);
    if (ready == waiters.end()) continue;
    std::vector<NodeId> waiting = std::move(ready->second);
    waiters.erase(ready);
    for (NodeId w : waiting) {
      auto it = pending.find(w);
      if (it == pending.end() || it->second == 0) continue;
      // An Add that reads v in both slots has a count of 2 and appears twice in the list, so it
      // becomes ready on the second decrement. If node 5 releases nodes 3 and 9, 9 joins the
      // current sweep and 3 the next.
      if (--it->second == 0) (w > t ? current : next_sweep).push(w.index);
    }
  }
  return {};
}

// One round is enough, since a Constant waits on no input. Bodies are handled by calling this
// function again on their copies, which reaches any depth of nesting.
uint64_t fold_constant_nodes(ir::Graph& graph) {
  std::vector<NodeId> candidates;
  for (const ir::Node& node : graph.nodes)
    if (ir::is_default_domain(node.domain) && node.op_type == "Constant" && node.outputs.size() == 1)
      candidates.push_back(node.id);
  uint64_t folded = 0;
  for (NodeId t : candidates) {
    const ir::Node* node = graph.try_node(t);
    if (node == nullptr) continue;
    auto tensor = fold_constant(*node);
    const ValueId v = node->outputs[0];
    if (!tensor || !result_used(graph, v)) continue;
    bind_folded(graph, t, v, std::move(*tensor));
    ++folded;
  }
  if (!graph.subgraphs.empty())
    folded += rewrite_bodies(graph, {"Constant"}, [](ir::Graph& body) { return fold_constant_nodes(body); });
  return folded;
}

}  // namespace ostrel::optimizer
