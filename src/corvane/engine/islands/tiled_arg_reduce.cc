// ArgMax/ArgMin over a wide last axis as two smaller reductions: the
// extremum within each tile of the row, then the tile holding the row's
// extremum. Both levels keep the first (or, with select_last_index, the
// last) extremum, so the index is the one the single reduction gives.
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "corvane/engine/islands/islands.h"
#include "ostrel/onnx/model_proto.h"

namespace corvane::engine::pipeline {

namespace onnx = ostrel::onnx;

namespace {

using Dims = std::vector<std::optional<int64_t>>;  // nothing: unknown

constexpr int64_t kMinRow = 4096;

// An absent result means the shape itself is unknown; an empty element means the rank is known but
// that dimension is not. Zero and negative sizes count as unknown.
std::optional<Dims> dims_of(const onnx::ValueInfoProto& vi) {
  if (!vi.type) return std::nullopt;
  const auto* t = vi.type->tensor_type();
  if (!t || !t->shape) return std::nullopt;
  Dims out;
  for (const auto& d : t->shape->dim) {
    const int64_t* v = d.dim_value();
    out.push_back(v && *v > 0 ? std::optional<int64_t>(*v) : std::nullopt);
  }
  return out;
}

onnx::TensorProto int64_initializer(std::string name, std::vector<int64_t> values) {
  onnx::TensorProto t;
  t.name = std::move(name);
  t.data_type = onnx::TensorProto::INT64;
  t.dims = {static_cast<int64_t>(values.size())};
  t.int64_data = std::move(values);
  return t;
}

onnx::NodeProto arg_reduce_node(std::string op_type, std::vector<std::string> inputs, std::string output,
                                std::string name) {
  onnx::NodeProto n;
  n.op_type = std::move(op_type);
  n.input = std::move(inputs);
  n.output = {std::move(output)};
  n.name = std::move(name);
  return n;
}

void int_attribute(onnx::NodeProto& node, const char* name, int64_t value) {
  onnx::AttributeProto a;
  a.name = name;
  a.type = onnx::AttributeProto::INT;
  a.i = value;
  node.attribute.push_back(std::move(a));
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute)
    if (a.name == name) return &a;
  return nullptr;
}

// (tile_count, tile_width): the largest divisor of f not above its square
// root, and the cofactor.
std::pair<int64_t, int64_t> tiling(int64_t f) {
  // The floating-point root is only an estimate; the next two loops correct it to the exact
  // integer root. Then the search goes down: 5000 starts at 70 and stops at 50, giving (50, 100).
  // A prime ends at 1, which the caller rejects.
  int64_t a = static_cast<int64_t>(std::sqrt(static_cast<double>(f)));
  while (a > 1 && a * a > f) --a;
  while ((a + 1) * (a + 1) <= f) ++a;
  for (; a > 1; --a)
    if (f % a == 0) break;
  return {a, f / a};
}

}  // namespace

// With `apply` false the graph is left alone and only the second count grows; with it true only
// the first does.
std::pair<uint64_t, uint64_t> build_tiled_arg_reduce(onnx::GraphProto& graph, bool apply) {
  std::map<std::string, Dims> shapes;
  for (const auto* list : {&graph.input, &graph.value_info, &graph.output})
    for (const auto& vi : *list)
      if (auto d = dims_of(vi)) shapes[vi.name] = std::move(*d);
  for (const auto& init : graph.initializer) {
    Dims d;
    for (int64_t e : init.dims) d.push_back(e);
    shapes[init.name] = std::move(d);
  }
  // Identity and Cast keep their input's shape. Passes repeat until one adds nothing, so chains
  // resolve whatever the node order; each name is added once, which bounds the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& n : graph.node) {
      if ((n.op_type != "Identity" && n.op_type != "Cast") || n.input.empty() || n.output.empty()) continue;
      if (shapes.contains(n.output[0])) continue;
      auto in = shapes.find(n.input[0]);
      if (in == shapes.end()) continue;
      shapes[n.output[0]] = in->second;
      grew = true;
    }
  }

  uint64_t rewritten = 0, eligible = 0;
  for (size_t k = 0; k < graph.node.size(); ++k) {
    // A copy, because the attribute pointers and the names X and Y are still used while the graph
    // changes, and the erase below destroys the original.
    const onnx::NodeProto node = graph.node[k];
    if ((node.op_type != "ArgMax" && node.op_type != "ArgMin") || node.input.empty() || shapes.empty()) continue;
    auto x = shapes.find(node.input[0]);
    if (x == shapes.end() || x->second.size() != 2) continue;
    const onnx::AttributeProto* axis = attribute(node, "axis");
    // The axis must be given, since ONNX defaults it to 0, the wrong axis here. At rank two, 1 and
    // -1 both mean the last.
    if (!axis || (axis->i != 1 && axis->i != -1)) continue;
    const onnx::AttributeProto* keep = attribute(node, "keepdims");
    const bool keepdims = !keep || keep->i != 0;
    if (!x->second[1] || *x->second[1] < kMinRow) continue;
    const int64_t f = *x->second[1];
    const auto [a, b] = tiling(f);
    // Tiling must cut the reduced lengths to an eighth of the row. 4096 splits into 64 and 64, and
    // 128 is within 512; 4106 splits into 2 and 2053, and 2055 exceeds 513, so it is left alone.
    if (a < 2 || b < 2 || a + b > f / 8) continue;
    if (!apply) {
      ++eligible;
      continue;
    }
    if (node.output.empty()) continue;
    const onnx::AttributeProto* last = attribute(node, "select_last_index");
    const int64_t s = last ? last->i : 0;
    const std::string base =
        node.name.empty() ? fmt::format("tiled_{}_{}", node.op_type, node.output[0]) : fmt::format("tiled_{}", node.name);
    const std::string& X = node.input[0];
    const std::string& Y = node.output[0];
    auto v = [&](const char* suffix) { return fmt::format("{}__{}", base, suffix); };
    auto nm = [&](const char* suffix) { return fmt::format("{}_{}", base, suffix); };
    // In a Reshape shape, 0 copies the input's dimension at that position, so the row count N may
    // be unknown: [N, f] becomes [N, a, b].
    graph.initializer.push_back(int64_initializer(v("tiled_shape"), {0, a, b}));
    graph.initializer.push_back(int64_initializer(v("rows_shape"), {0, a}));
    graph.initializer.push_back(int64_initializer(v("tile"), {b}));
    if (!keepdims) graph.initializer.push_back(int64_initializer(v("squeeze_shape"), {0}));

    std::vector<onnx::NodeProto> block;
    block.push_back(arg_reduce_node("Reshape", {X, v("tiled_shape")}, v("tiled"), nm("reshape")));
    block.push_back(arg_reduce_node(node.op_type, {v("tiled")}, v("inner"), nm("inner")));
    int_attribute(block.back(), "axis", -1);
    int_attribute(block.back(), "keepdims", 1);
    int_attribute(block.back(), "select_last_index", s);
    // Fetches the extreme values through the indices just found, so each tile is reduced once.
    block.push_back(arg_reduce_node("GatherElements", {v("tiled"), v("inner")}, v("extrema"), nm("gather_extrema")));
    int_attribute(block.back(), "axis", -1);
    block.push_back(arg_reduce_node("Reshape", {v("extrema"), v("rows_shape")}, v("rows_extrema"), nm("reshape_extrema")));
    block.push_back(arg_reduce_node("Reshape", {v("inner"), v("rows_shape")}, v("rows_inner"), nm("reshape_inner")));
    // Runs over the a tile extrema of each row. It must break ties as the inner reduction does, or
    // equal values in different tiles would give another index than the single reduction.
    block.push_back(arg_reduce_node(node.op_type, {v("rows_extrema")}, v("outer"), nm("outer")));
    int_attribute(block.back(), "axis", -1);
    int_attribute(block.back(), "keepdims", 1);
    int_attribute(block.back(), "select_last_index", s);
    // Keeps the within-tile index of the winning tile only.
    block.push_back(arg_reduce_node("GatherElements", {v("rows_inner"), v("outer")}, v("selected"), nm("gather_inner")));
    int_attribute(block.back(), "axis", -1);
    // The row index is tile number times tile width plus position in the tile: with b = 64, tile 3
    // and position 5 give 197.
    block.push_back(arg_reduce_node("Mul", {v("outer"), v("tile")}, v("scaled"), nm("scale")));
    // The last node of the block writes the original output name, so consumers need no change.
    block.push_back(arg_reduce_node("Add", {v("scaled"), v("selected")}, keepdims ? Y : v("flat"), nm("combine")));
    if (!keepdims) block.push_back(arg_reduce_node("Reshape", {v("flat"), v("squeeze_shape")}, Y, nm("squeeze")));

    const size_t count = block.size();
    // The block takes the node's place, after the producers of X and before the users of Y, which
    // keeps the node list in execution order.
    graph.node.erase(graph.node.begin() + static_cast<std::ptrdiff_t>(k));
    graph.node.insert(graph.node.begin() + static_cast<std::ptrdiff_t>(k), std::make_move_iterator(block.begin()),
                      std::make_move_iterator(block.end()));
    // Moves to the block's last node, so the loop goes on behind it and does not visit the new
    // ArgMax or ArgMin nodes.
    k += count - 1;
    ++rewritten;
  }
  return {rewritten, eligible};
}

}  // namespace corvane::engine::pipeline
