#include "ostrel/optimizer/conv_bn_fusion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel::optimizer {
namespace {

using ir::DataType;
using ir::NodeId;
using ir::ValueId;

bool default_domain(const ir::Node& n) { return n.domain.empty() || n.domain == "ai.onnx"; }

// The element type and dims an initializer declares.
struct Declared {
  DataType dtype;
  std::vector<uint64_t> dims;
};

std::optional<Declared> declared(const ir::InitializerData& data) {
  if (const auto* inl = data.as<ir::InitializerData::Inline>()) return Declared{inl->tensor.dtype, inl->tensor.dims};
  if (const auto* ext = data.as<ir::InitializerData::External>()) return Declared{ext->dtype, ext->dims};
  return std::nullopt;
}

// The f32 values of a FLOAT initializer of exactly `rank` dims (the first
// equal to `first` when given), holding exactly as many values as its dims
// say. An initializer that is also a graph input is a default the caller may
// replace at run time, so it cannot be folded.
std::optional<std::vector<float>> float_initializer(const ir::Graph& g, const PassContextRef& ctx,
                                                    std::optional<ValueId> id, size_t rank,
                                                    std::optional<uint64_t> first, std::vector<uint64_t>* dims_out) {
  if (!id) return std::nullopt;
  auto it = g.initializers.find(*id);
  if (it == g.initializers.end()) return std::nullopt;
  const ir::Value* v = g.try_value(*id);
  if (v == nullptr || v->is_graph_input) return std::nullopt;
  auto decl = declared(it->second);
  if (!decl || decl->dtype != DataType::Float32 || decl->dims.size() != rank) return std::nullopt;
  if (first && decl->dims[0] != *first) return std::nullopt;
  unsigned __int128 count = 1;
  for (uint64_t d : decl->dims) count *= d;
  auto bytes = initializer_bytes(ctx, it->second);
  if (!bytes) return std::nullopt;
  auto values = bytes_to_f32_vec(*bytes);
  // Data shorter (or longer) than the dims promise is not read past.
  if (!values || static_cast<unsigned __int128>(values->size()) != count) return std::nullopt;
  if (dims_out != nullptr) *dims_out = decl->dims;
  return values;
}

std::optional<std::pair<NodeId, ValueId>> single_relu_consumer(const ir::Graph& g, ValueId id) {
  const auto consumers = g.consumer_nodes(id);
  if (consumers.size() != 1) return std::nullopt;
  const ir::Node* n = g.try_node(consumers[0]);
  if (n == nullptr || n->op_type != "Relu" || !default_domain(*n) || n->inputs.size() != 1 || n->outputs.size() != 1)
    return std::nullopt;
  return std::make_pair(consumers[0], n->outputs[0]);
}

void remove_initializer_if_unused(ir::Graph& g, ValueId id) {
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || v->is_graph_input || v->is_graph_output || g.has_consumers(id)) return;
  g.initializers.erase(id);
  g.remove_value_if_orphan(id);
}

std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

ValueId add_initializer(ir::Graph& g, std::string name, std::vector<uint64_t> dims, const std::vector<float>& data) {
  std::vector<ir::Dim> shape;
  for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
  const ValueId id = g.add_value(DataType::Float32, shape);
  g.value_mut(id).name = name;
  ir::TensorData t;
  t.name = std::move(name);
  t.dtype = DataType::Float32;
  t.dims = std::move(dims);
  t.data = f32_bytes(data);
  g.set_initializer(id, ir::InitializerData::Inline{std::move(t)});
  return id;
}

// The weights (four dimensions, FLOAT) and bias of a Conv to fold into: the
// bias is M zeros without one, and `old_bias` names the one it had.
struct ConvOperands {
  std::vector<uint64_t> w_dims;
  std::vector<float> w;
  std::optional<ValueId> old_bias;
  std::vector<float> b;
};

std::optional<ConvOperands> conv_operands(const ir::Graph& g, const PassContextRef& ctx, const ir::Node& conv) {
  if (conv.inputs.size() < 2 || !conv.inputs[1]) return std::nullopt;
  ConvOperands out;
  auto w = float_initializer(g, ctx, conv.inputs[1], 4, std::nullopt, &out.w_dims);
  if (!w || out.w_dims[0] == 0 || w->size() % out.w_dims[0] != 0) return std::nullopt;
  out.w = std::move(*w);
  const uint64_t m = out.w_dims[0];
  out.b.assign(m, 0.0f);
  if (conv.inputs.size() >= 3 && conv.inputs[2]) {
    out.old_bias = conv.inputs[2];
    auto bv = float_initializer(g, ctx, out.old_bias, 1, m, nullptr);
    if (!bv) return std::nullopt;
    out.b = std::move(*bv);
  }
  return out;
}

// Replaces Conv `conv_id` by one whose weights are scaled per output channel
// by `factor` and whose bias is `bias`, reading `w` (its weights, of `w_dims`);
// every reader of `y` (the last folded value) reads the Conv's output
// instead, and a single Relu reading `y` becomes the Conv's activation. The
// `removed` nodes go, and then every initializer of `params` that nothing
// reads any more.
void apply_fold(ir::Graph& g, NodeId conv_id, const std::vector<uint64_t>& w_dims, std::vector<float> w,
                const std::vector<float>& factor, const std::vector<float>& bias, ValueId y,
                const std::vector<NodeId>& removed, const std::vector<std::optional<ValueId>>& params) {
  const uint64_t m = w_dims[0], per = w.size() / m;
  const ir::Node& conv = g.node(conv_id);
  const ValueId x = conv.outputs[0], w_id = *conv.inputs[1];
  for (uint64_t k = 0; k < m; ++k)
    for (uint64_t j = 0; j < per; ++j) w[k * per + j] *= factor[k];
  const ir::Value* yv = g.try_value(y);
  std::optional<std::pair<NodeId, ValueId>> relu;
  if (yv != nullptr && !yv->is_graph_output) relu = single_relu_consumer(g, y);
  const ValueId new_w = add_initializer(g, fmt::format("__velk_convbn_{}_weight", conv_id.index), w_dims, w);
  const ValueId new_b = add_initializer(g, fmt::format("__velk_convbn_{}_bias", conv_id.index), {m}, bias);
  ir::Node replaced = g.node(conv_id);
  if (replaced.inputs.size() < 3) replaced.inputs.resize(3);
  replaced.inputs[1] = new_w;
  replaced.inputs[2] = new_b;
  if (relu) replaced.attributes.emplace("activation", ir::AttributeValue::String{"Relu"});
  g.replace_node(conv_id, std::move(replaced));
  g.replace_value_uses(y, x);
  for (NodeId id : removed) g.remove_node(id);
  if (relu) {
    g.replace_value_uses(relu->second, x);
    g.remove_node(relu->first);
  }
  remove_initializer_if_unused(g, w_id);
  for (const auto& id : params)
    if (id) remove_initializer_if_unused(g, *id);
}

// Folds one BatchNormalization when every condition holds; true when done.
bool fold(ir::Graph& g, const PassContextRef& ctx, NodeId bn_id) {
  const ir::Node* bn = g.try_node(bn_id);
  if (bn == nullptr || bn->inputs.size() != 5 || bn->outputs.size() != 1 || !bn->inputs[0]) return false;
  const ValueId x = *bn->inputs[0], y = bn->outputs[0];
  const ir::Value* xv = g.try_value(x);
  if (xv == nullptr || !xv->producer || xv->is_graph_output) return false;
  const NodeId conv_id = *xv->producer;
  const ir::Node* conv = g.try_node(conv_id);
  if (conv == nullptr || conv->op_type != "Conv" || !default_domain(*conv) || conv->outputs.size() != 1 ||
      conv->outputs[0] != x || conv->attribute("activation") != nullptr || conv->inputs.size() > 3 ||
      conv->attribute("__velk_output_shuffle") != nullptr)
    return false;
  const auto readers = g.consumer_nodes(x);
  if (readers.size() != 1 || readers[0] != bn_id) return false;
  auto operands = conv_operands(g, ctx, *conv);
  if (!operands) return false;
  auto& [w_dims, w, old_bias, b] = *operands;
  const uint64_t m = w_dims[0];
  std::vector<float> p[4];
  for (size_t i = 0; i < 4; ++i) {
    auto v = float_initializer(g, ctx, bn->inputs[1 + i], 1, m, nullptr);
    if (!v) return false;
    p[i] = std::move(*v);
  }
  const auto& [scale, shift, mean, var] = p;
  float epsilon = 1e-5f;
  if (const auto* a = bn->attribute("epsilon"))
    if (const auto* f = a->as<ir::AttributeValue::Float>()) epsilon = f->value;
  std::vector<float> factor(m);
  for (uint64_t i = 0; i < m; ++i) {
    const float t = var[i] + epsilon;
    const float r = std::sqrt(t);
    if (t == 0.0f || std::isinf(r) || std::isnan(r)) return false;
    factor[i] = scale[i] / r;
  }
  std::vector<float> nb(m);
  for (uint64_t k = 0; k < m; ++k) nb[k] = (b[k] - mean[k]) * factor[k] + shift[k];
  std::vector<std::optional<ValueId>> params(bn->inputs.begin() + 1, bn->inputs.end());
  if (old_bias) params.insert(params.begin(), old_bias);
  const std::vector<NodeId> removed = {bn_id};
  apply_fold(g, conv_id, w_dims, std::move(w), factor, nb, y, removed, params);
  return true;
}

// The per-channel values of `id` against a Conv output of rank `rank` and
// m channels: a FLOAT initializer, or the Unsqueeze of a one-dimensional
// FLOAT initializer, whose extents are [m, 1, ..., 1] (rank - 1 of them)
// after any leading ones. `producer` receives the Unsqueeze node.
std::optional<std::vector<float>> channel_constant(const ir::Graph& g, const PassContextRef& ctx, ValueId id,
                                                   size_t rank, uint64_t m, std::optional<NodeId>& producer) {
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || v->is_graph_input || v->is_graph_output || v->dtype != DataType::Float32) return std::nullopt;
  auto dims = ir::static_dims(v->shape);
  if (!dims || dims->size() > rank) return std::nullopt;
  size_t first = 0;
  while (first < dims->size() && (*dims)[first] == 1 && dims->size() - first > rank - 1) ++first;
  if (dims->size() - first != rank - 1 || (*dims)[first] != m) return std::nullopt;
  for (size_t i = first + 1; i < dims->size(); ++i)
    if ((*dims)[i] != 1) return std::nullopt;
  if (g.initializers.contains(id)) {
    std::vector<uint64_t> decl;
    auto values = float_initializer(g, ctx, id, dims->size(), std::nullopt, &decl);
    if (!values || decl != *dims) return std::nullopt;
    producer.reset();
    return values;
  }
  if (!v->producer) return std::nullopt;
  const ir::Node* u = g.try_node(*v->producer);
  if (u == nullptr || u->op_type != "Unsqueeze" || !default_domain(*u) || u->outputs.size() != 1 ||
      u->inputs.empty() || !u->inputs[0])
    return std::nullopt;
  auto values = float_initializer(g, ctx, u->inputs[0], 1, m, nullptr);
  if (!values) return std::nullopt;
  producer = *v->producer;
  return values;
}

// An Unsqueeze that fed only folded nodes goes with them.
void remove_unread_unsqueezes(ir::Graph& g, std::initializer_list<std::optional<NodeId>> producers) {
  for (const auto& producer : producers) {
    if (!producer) continue;
    const ir::Node* u = g.try_node(*producer);
    if (u == nullptr || g.has_consumers(u->outputs[0])) continue;
    const ValueId out = u->outputs[0];
    const std::vector<std::optional<ValueId>> inputs = u->inputs;
    g.remove_node(*producer);
    g.remove_value_if_orphan(out);
    for (const auto& in : inputs)
      if (in) remove_initializer_if_unused(g, *in);
  }
}

// The node reading `id` when it is the only reader and `id` is no graph
// output.
const ir::Node* only_reader(const ir::Graph& g, ValueId id, NodeId& reader) {
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || v->is_graph_output) return nullptr;
  const auto readers = g.consumer_nodes(id);
  if (readers.size() != 1) return nullptr;
  reader = readers[0];
  return g.try_node(reader);
}

// Folds a normalisation spelled as Mul (and an optional Add) of per-channel
// constants after a Conv: y = (conv(x) + b) * s + t becomes a Conv with
// weights scaled by s and the bias b * s + t.
bool fold_mul_add(ir::Graph& g, const PassContextRef& ctx, NodeId mul_id) {
  const ir::Node* mul = g.try_node(mul_id);
  if (mul == nullptr || mul->inputs.size() != 2 || mul->outputs.size() != 1 || !mul->inputs[0] || !mul->inputs[1])
    return false;
  for (size_t side = 0; side < 2; ++side) {
    const ValueId x = *mul->inputs[side], s_id = *mul->inputs[1 - side];
    const ir::Value* xv = g.try_value(x);
    if (xv == nullptr || !xv->producer || xv->is_graph_output) continue;
    const NodeId conv_id = *xv->producer;
    const ir::Node* conv = g.try_node(conv_id);
    if (conv == nullptr || conv->op_type != "Conv" || !default_domain(*conv) || conv->outputs.size() != 1 ||
        conv->outputs[0] != x || conv->attribute("activation") != nullptr || conv->inputs.size() < 2 ||
        conv->inputs.size() > 3 || !conv->inputs[1] || s_id == x || conv->attribute("__velk_output_shuffle") != nullptr)
      continue;
    NodeId reader;
    if (only_reader(g, x, reader) == nullptr || reader != mul_id) continue;
    auto operands = conv_operands(g, ctx, *conv);
    if (!operands) continue;
    auto& [w_dims, w, old_bias, b] = *operands;
    const uint64_t m = w_dims[0];
    std::optional<NodeId> s_producer, t_producer;
    auto scale = channel_constant(g, ctx, s_id, w_dims.size(), m, s_producer);
    if (!scale) continue;
    // The Add of a per-channel shift, when it is the product's only reader.
    ValueId y = mul->outputs[0];
    std::vector<float> shift(m, 0.0f);
    std::vector<NodeId> removed = {mul_id};
    std::vector<std::optional<ValueId>> params = {old_bias, s_id};
    NodeId add_id;
    if (const ir::Node* add = only_reader(g, y, add_id);
        add != nullptr && add->op_type == "Add" && default_domain(*add) && add->inputs.size() == 2 &&
        add->outputs.size() == 1 && add->inputs[0] && add->inputs[1]) {
      const size_t t_side = *add->inputs[0] == y ? 1 : 0;
      if (*add->inputs[1 - t_side] == y && *add->inputs[t_side] != y) {
        if (auto t = channel_constant(g, ctx, *add->inputs[t_side], w_dims.size(), m, t_producer)) {
          shift = std::move(*t);
          params.push_back(*add->inputs[t_side]);
          removed.push_back(add_id);
          y = add->outputs[0];
        }
      }
    }
    std::vector<float> nb(m);
    for (uint64_t k = 0; k < m; ++k) nb[k] = b[k] * (*scale)[k] + shift[k];
    apply_fold(g, conv_id, w_dims, std::move(w), *scale, nb, y, removed, params);
    remove_unread_unsqueezes(g, {s_producer, t_producer});
    return true;
  }
  return false;
}

// How a Conv maps each spatial extent of its X to its Y, padded as written:
// q = (in + a) / s + 1 with a = pads - dilated kernel (s = 1 and a = -1 keep
// the extent); nothing for a Conv whose mapping this cannot state.
using SpatialSteps = std::vector<std::pair<int64_t, int64_t>>;
std::optional<SpatialSteps> conv_spatial_maps(const ir::Graph& g, const ir::Node& conv, size_t spatial) {
  if (conv.inputs.size() < 2 || !conv.inputs[1]) return std::nullopt;
  bool valid = false;
  if (const auto* a = conv.attribute("auto_pad")) {
    const auto* v = a->as<ir::AttributeValue::String>();
    if (v == nullptr || (v->value != "NOTSET" && v->value != "VALID")) return std::nullopt;
    valid = v->value == "VALID";
  }
  if (const auto* a = conv.attribute("ceil_mode")) {
    const auto* v = a->as<ir::AttributeValue::Int>();
    if (v == nullptr || v->value != 0) return std::nullopt;
  }
  auto ints = [&](const char* name, size_t count, int64_t fill) -> std::optional<std::vector<int64_t>> {
    std::vector<int64_t> out(count, fill);
    const auto* a = conv.attribute(name);
    if (a == nullptr) return out;
    const auto* v = a->as<ir::AttributeValue::Ints>();
    if (v == nullptr || v->value.size() != count) return std::nullopt;
    return v->value;
  };
  std::vector<int64_t> kernel;
  if (const auto* a = conv.attribute("kernel_shape")) {
    const auto* v = a->as<ir::AttributeValue::Ints>();
    if (v == nullptr || v->value.size() != spatial) return std::nullopt;
    kernel = v->value;
  } else {
    const ir::Value* wv = g.try_value(*conv.inputs[1]);
    const auto w = wv == nullptr ? std::nullopt : ir::static_dims(wv->shape);
    if (!w || w->size() != spatial + 2) return std::nullopt;
    kernel.assign(w->begin() + 2, w->end());
  }
  const auto strides = ints("strides", spatial, 1), dilations = ints("dilations", spatial, 1);
  const auto pads = ints("pads", 2 * spatial, 0);
  if (!strides || !dilations || !pads) return std::nullopt;
  SpatialSteps maps;
  for (size_t i = 0; i < spatial; ++i) {
    const int64_t k = kernel[i], d = (*dilations)[i], s = (*strides)[i];
    if (k < 1 || k > (int64_t{1} << 20) || d < 1 || d > (int64_t{1} << 20) || s < 1) return std::nullopt;
    const int64_t p0 = valid ? 0 : (*pads)[i], p1 = valid ? 0 : (*pads)[i + spatial];
    if (p0 < 0 || p1 < 0 || p0 > (int64_t{1} << 30) || p1 > (int64_t{1} << 30)) return std::nullopt;
    maps.emplace_back(p0 + p1 - ((k - 1) * d + 1), s);
  }
  return maps;
}

// Whether X and Z have the same extents whenever the graph runs: the same
// dims, or the same batch and channels and spatial extents that the
// shape inference could not name alike (each Conv of unknown extents
// gives its output fresh symbols) but that follow from one value through
// Convs and Relus that map them alike.
bool same_extents(const ir::Graph& g, ValueId x, ValueId z) {
  const ir::Value* xv = g.try_value(x);
  const ir::Value* zv = g.try_value(z);
  if (xv == nullptr || zv == nullptr || !g.is_shape_known(x) || !g.is_shape_known(z) || xv->shape.empty()) return false;
  if (xv->shape == zv->shape) return true;
  const size_t rank = xv->shape.size();
  if (rank < 3 || zv->shape.size() != rank || xv->shape[0] != zv->shape[0] || xv->shape[1] != zv->shape[1])
    return false;
  const size_t spatial = rank - 2;
  // The values back from `v` with the steps from each to `v` (nearest
  // first), through Relus and the X of Convs.
  auto trail = [&](ValueId v) {
    std::vector<std::pair<ValueId, std::vector<SpatialSteps>>> out;
    std::vector<SpatialSteps> steps(spatial);
    for (size_t hop = 0; hop < 256; ++hop) {
      out.emplace_back(v, steps);
      const ir::Value* val = g.try_value(v);
      if (val == nullptr || !val->producer) break;
      const ir::Node* n = g.try_node(*val->producer);
      if (n == nullptr || !default_domain(*n) || n->outputs.empty() || n->outputs[0] != v || n->inputs.empty() ||
          !n->inputs[0])
        break;
      if (n->op_type == "Conv") {
        const auto maps = conv_spatial_maps(g, *n, spatial);
        if (!maps) break;
        for (size_t i = 0; i < spatial; ++i)
          if ((*maps)[i] != std::pair<int64_t, int64_t>{-1, 1}) steps[i].push_back((*maps)[i]);
      } else if (n->op_type != "Relu") {
        break;
      }
      v = *n->inputs[0];
    }
    return out;
  };
  const auto from_x = trail(x), from_z = trail(z);
  for (const auto& [u, z_steps] : from_z)
    for (const auto& [v, x_steps] : from_x)
      if (u == v) return z_steps == x_steps;
  return false;
}

// Folds a residual Add (or a Sum of two) of a Conv's output and another
// tensor of the same shape into the Conv as its fourth input, and a single
// Relu after it as the activation: the Conv's tiles add the residual after
// the bias, then apply the ReLU, each element getting the bits of the
// separate nodes. Single precision only.
bool fold_residual(ir::Graph& g, NodeId add_id) {
  const ir::Node* add = g.try_node(add_id);
  if (add == nullptr || add->inputs.size() != 2 || add->outputs.size() != 1 || !add->inputs[0] || !add->inputs[1] ||
      *add->inputs[0] == *add->inputs[1])
    return false;
  for (size_t side = 0; side < 2; ++side) {
    const ValueId x = *add->inputs[side], z = *add->inputs[1 - side];
    const ir::Value* xv = g.try_value(x);
    const ir::Value* zv = g.try_value(z);
    if (xv == nullptr || zv == nullptr || !xv->producer || xv->is_graph_output || xv->dtype != DataType::Float32 ||
        zv->dtype != DataType::Float32)
      continue;
    const NodeId conv_id = *xv->producer;
    const ir::Node* conv = g.try_node(conv_id);
    if (conv == nullptr || conv->op_type != "Conv" || !default_domain(*conv) || conv->outputs.size() != 1 ||
        conv->outputs[0] != x || conv->attribute("activation") != nullptr || conv->inputs.size() < 2 ||
        conv->inputs.size() > 3 || !conv->inputs[1] || conv->attribute("__velk_output_shuffle") != nullptr)
      continue;
    NodeId reader;
    if (only_reader(g, x, reader) == nullptr || reader != add_id) continue;
    // No broadcasting: the residual has the Conv output's shape exactly,
    // extent for extent or symbol for symbol (a batch the run decides: the
    // same symbol is the same extent), or by descent from one value.
    if (!same_extents(g, x, z)) continue;
    const ValueId y = add->outputs[0];
    const ir::Value* yv = g.try_value(y);
    std::optional<std::pair<NodeId, ValueId>> relu;
    if (yv != nullptr && !yv->is_graph_output) relu = single_relu_consumer(g, y);
    ir::Node replaced = *conv;
    replaced.inputs.resize(4);
    replaced.inputs[3] = z;
    replaced.attributes.emplace("__velk_residual", ir::AttributeValue::Int{1});
    if (relu) replaced.attributes.emplace("activation", ir::AttributeValue::String{"Relu"});
    g.replace_node(conv_id, std::move(replaced));
    g.replace_value_uses(y, x);
    g.remove_node(add_id);
    if (relu) {
      g.replace_value_uses(relu->second, x);
      g.remove_node(relu->first);
    }
    return true;
  }
  return false;
}

// Folds Mul(X, s) -> Add(., t) [-> Relu] of per-channel constants s and t
// that no Conv took in (the normalisation before an activation, as
// exporters spell it) into the Mul node: its third input is the shift, and
// the Relu its activation. One pass over X in place of two or three.
bool fold_channel_affine(ir::Graph& g, const PassContextRef& ctx, NodeId mul_id) {
  const ir::Node* mul = g.try_node(mul_id);
  if (mul == nullptr || mul->inputs.size() != 2 || mul->outputs.size() != 1 || !mul->inputs[0] || !mul->inputs[1] ||
      mul->attribute("__velk_channel_affine") != nullptr)
    return false;
  for (size_t side = 0; side < 2; ++side) {
    const ValueId x = *mul->inputs[side], s_id = *mul->inputs[1 - side];
    const ir::Value* xv = g.try_value(x);
    if (xv == nullptr || xv->dtype != DataType::Float32 || s_id == x) continue;
    const auto x_dims = ir::static_dims(xv->shape);
    if (!x_dims || x_dims->size() < 3) continue;
    const size_t rank = x_dims->size();
    const uint64_t m = (*x_dims)[1];
    std::optional<NodeId> s_producer, t_producer;
    auto scale = channel_constant(g, ctx, s_id, rank, m, s_producer);
    if (!scale) continue;
    // The product keeps X's shape, and its only reader adds a per-channel
    // shift.
    const ValueId p = mul->outputs[0];
    const ir::Value* pv = g.try_value(p);
    if (pv == nullptr || ir::static_dims(pv->shape) != x_dims) continue;
    NodeId add_id;
    const ir::Node* add = only_reader(g, p, add_id);
    if (add == nullptr || add->op_type != "Add" || !default_domain(*add) || add->inputs.size() != 2 ||
        add->outputs.size() != 1 || !add->inputs[0] || !add->inputs[1])
      continue;
    const size_t t_side = *add->inputs[0] == p ? 1 : 0;
    if (*add->inputs[1 - t_side] != p || *add->inputs[t_side] == p) continue;
    const ValueId t_id = *add->inputs[t_side];
    auto shift = channel_constant(g, ctx, t_id, rank, m, t_producer);
    if (!shift) continue;
    const ValueId y = add->outputs[0];
    const ir::Value* yv = g.try_value(y);
    if (yv == nullptr || ir::static_dims(yv->shape) != x_dims) continue;
    std::optional<std::pair<NodeId, ValueId>> relu;
    if (!yv->is_graph_output) relu = single_relu_consumer(g, y);
    // A constant unsqueezed on every run becomes an initializer of the
    // unsqueezed shape.
    std::vector<uint64_t> channel_dims(rank - 1, 1);
    channel_dims[0] = m;
    const ValueId s_in = s_producer ? add_initializer(g, fmt::format("__velk_affine_{}_scale", mul_id.index),
                                                      channel_dims, *scale)
                                    : s_id;
    const ValueId t_in = t_producer ? add_initializer(g, fmt::format("__velk_affine_{}_shift", mul_id.index),
                                                      channel_dims, *shift)
                                    : t_id;
    ir::Node replaced = *mul;
    replaced.inputs = {x, s_in, t_in};
    replaced.attributes.emplace("__velk_channel_affine", ir::AttributeValue::Int{1});
    if (relu) replaced.attributes.emplace("activation", ir::AttributeValue::String{"Relu"});
    g.replace_node(mul_id, std::move(replaced));
    g.replace_value_uses(y, p);
    g.remove_node(add_id);
    if (relu) {
      g.replace_value_uses(relu->second, p);
      g.remove_node(relu->first);
    }
    remove_unread_unsqueezes(g, {s_producer, t_producer});
    return true;
  }
  return false;
}

// Gives node `id` (one single-precision output) the single Relu reading its
// output as the attribute `key`, which its kernel applies to each element as
// it stores it (the Relu operator's 0 > v ? 0 : v on the same value): one
// pass over the tensor in place of two.
bool absorb_relu(ir::Graph& g, NodeId id, const char* key) {
  const ir::Node* n = g.try_node(id);
  if (n == nullptr || n->outputs.size() != 1 || n->attribute(key) != nullptr) return false;
  const ValueId y = n->outputs[0];
  const ir::Value* yv = g.try_value(y);
  if (yv == nullptr || yv->is_graph_output || yv->dtype != DataType::Float32) return false;
  const auto relu = single_relu_consumer(g, y);
  if (!relu) return false;
  ir::Node replaced = *n;
  replaced.attributes.emplace(key, ir::AttributeValue::String{"Relu"});
  g.replace_node(id, std::move(replaced));
  g.replace_value_uses(relu->second, y);
  g.remove_node(relu->first);
  return true;
}

// A BatchNormalization that no Conv took in, as DenseNet's normalisations
// after each Concat. The 16-bit types stay apart, since the Relu would then
// come before the narrowing instead of after it.
bool fold_batch_norm_relu(ir::Graph& g, NodeId bn_id) { return absorb_relu(g, bn_id, "__velk_activation"); }

// A Conv that took no normalisation, as exported networks write it (their
// normalisations already folded into the weights).
bool fold_conv_relu(ir::Graph& g, NodeId conv_id) { return absorb_relu(g, conv_id, "activation"); }

// The channel shuffle after a Conv: its output [N, M, H, W] reshaped to
// [N, G, M / G, H, W], the two channel axes transposed, reshaped back to
// [N, M, H, W], each node the only reader of the one before (ShuffleNet's
// shuffles cost a copy of the tensor each). A Conv of G groups then stores
// channel j of group g as channel j * G + g itself; a Conv of one group
// (ShuffleNet's first unit) takes its weight rows and biases in the
// shuffled order, every channel computed as before.
bool fold_channel_shuffle(ir::Graph& g, const PassContextRef& ctx, NodeId conv_id) {
  const ir::Node* conv = g.try_node(conv_id);
  if (conv == nullptr || conv->outputs.size() != 1 || conv->inputs.size() < 2 || conv->inputs.size() > 3 ||
      conv->attribute("__velk_output_shuffle") != nullptr)
    return false;
  const auto* group_attr = conv->attribute("group");
  const auto* group = group_attr != nullptr ? group_attr->as<ir::AttributeValue::Int>() : nullptr;
  if (group_attr != nullptr && (group == nullptr || group->value < 1)) return false;
  const bool one_group = group == nullptr || group->value == 1;
  const ValueId y = conv->outputs[0];
  const ir::Value* yv = g.try_value(y);
  if (yv == nullptr || yv->dtype != DataType::Float32) return false;
  const auto dims = ir::static_dims(yv->shape);
  if (!dims || dims->size() != 4) return false;
  const uint64_t n = (*dims)[0], m = (*dims)[1], h = (*dims)[2], w = (*dims)[3];
  // One group: the shuffle's own groups, from the first Reshape's shape.
  uint64_t groups = one_group ? 0 : static_cast<uint64_t>(group->value);
  if (one_group) {
    NodeId first;
    const ir::Node* r = only_reader(g, y, first);
    const ir::Value* out = r != nullptr && r->outputs.size() == 1 ? g.try_value(r->outputs[0]) : nullptr;
    const auto split_dims = out != nullptr ? ir::static_dims(out->shape) : std::nullopt;
    if (!split_dims || split_dims->size() != 5 || (*split_dims)[0] != n || (*split_dims)[1] < 2) return false;
    groups = (*split_dims)[1];
  }
  if (m % groups != 0) return false;
  // The only reader of `v`, an `op` of the default domain whose first input
  // is v and whose one output has the static dims `want`.
  auto next = [&](ValueId v, const char* op, const std::vector<uint64_t>& want, NodeId& id) -> const ir::Node* {
    const ir::Node* r = only_reader(g, v, id);
    if (r == nullptr || r->op_type != op || !default_domain(*r) || r->outputs.size() != 1 || r->inputs.empty() ||
        !r->inputs[0] || *r->inputs[0] != v)
      return nullptr;
    const ir::Value* out = g.try_value(r->outputs[0]);
    return out != nullptr && ir::static_dims(out->shape) == want ? r : nullptr;
  };
  NodeId split_id, swap_id, merge_id;
  const ir::Node* split = next(y, "Reshape", {n, groups, m / groups, h, w}, split_id);
  if (split == nullptr) return false;
  const ir::Node* swap = next(split->outputs[0], "Transpose", {n, m / groups, groups, h, w}, swap_id);
  if (swap == nullptr) return false;
  const auto* perm_attr = swap->attribute("perm");
  const auto* perm = perm_attr != nullptr ? perm_attr->as<ir::AttributeValue::Ints>() : nullptr;
  if (perm == nullptr || perm->value != std::vector<int64_t>{0, 2, 1, 3, 4}) return false;
  const ir::Node* merge = next(swap->outputs[0], "Reshape", {n, m, h, w}, merge_id);
  if (merge == nullptr || g.value(merge->outputs[0]).is_graph_output) return false;
  const ValueId merged = merge->outputs[0];
  ir::Node replaced = *conv;
  if (one_group) {
    auto operands = conv_operands(g, ctx, *conv);
    if (!operands || operands->w_dims[0] != m) return false;
    auto& [w_dims, weights, old_bias, bias] = *operands;
    const uint64_t per = weights.size() / m, part = m / groups;
    std::vector<float> w2(weights.size()), b2(m);
    // Channel j of part q moves to j * groups + q.
    for (uint64_t q = 0; q < groups; ++q)
      for (uint64_t j = 0; j < part; ++j) {
        const uint64_t from = q * part + j, to = j * groups + q;
        std::copy_n(weights.begin() + from * per, per, w2.begin() + to * per);
        b2[to] = bias[from];
      }
    const ValueId old_w = *conv->inputs[1];
    if (replaced.inputs.size() < 3) replaced.inputs.resize(3);
    replaced.inputs[1] = add_initializer(g, fmt::format("__velk_shuffle_{}_weight", conv_id.index), w_dims, w2);
    replaced.inputs[2] = add_initializer(g, fmt::format("__velk_shuffle_{}_bias", conv_id.index), {m}, b2);
    g.replace_node(conv_id, std::move(replaced));
    remove_initializer_if_unused(g, old_w);
    if (old_bias) remove_initializer_if_unused(g, *old_bias);
  } else {
    replaced.attributes.emplace("__velk_output_shuffle", ir::AttributeValue::Int{group->value});
    g.replace_node(conv_id, std::move(replaced));
  }
  g.replace_value_uses(merged, y);
  for (NodeId id : {merge_id, swap_id, split_id}) g.remove_node(id);
  return true;
}

// Whether a Conv node is pointwise: a 1 x 1 kernel of four-dimensional
// static weights, unit strides, no padding, one group.
bool pointwise_conv(const ir::Graph& g, const ir::Node& conv) {
  if (conv.inputs.size() < 2 || !conv.inputs[1]) return false;
  const ir::Value* wv = g.try_value(*conv.inputs[1]);
  if (wv == nullptr) return false;
  const auto w_dims = ir::static_dims(wv->shape);
  if (!w_dims || w_dims->size() != 4 || (*w_dims)[2] != 1 || (*w_dims)[3] != 1) return false;
  auto all_of_ints = [&](const char* name, int64_t want) {
    const auto* a = conv.attribute(name);
    if (a == nullptr) return true;
    const auto* v = a->as<ir::AttributeValue::Ints>();
    return v != nullptr && std::all_of(v->value.begin(), v->value.end(), [&](int64_t x) { return x == want; });
  };
  if (!all_of_ints("strides", 1) || !all_of_ints("pads", 0)) return false;
  if (const auto* a = conv.attribute("group")) {
    const auto* v = a->as<ir::AttributeValue::Int>();
    if (v == nullptr || v->value != 1) return false;
  }
  if (const auto* a = conv.attribute("auto_pad")) {
    const auto* v = a->as<ir::AttributeValue::String>();
    if (v == nullptr || (v->value != "NOTSET" && v->value != "VALID")) return false;
  }
  return true;
}

// X's static dims where X and Y are f32 and X is four-dimensional.
std::optional<std::vector<uint64_t>> f32_image_dims(const ir::Graph& g, ValueId x, ValueId y) {
  const ir::Value* xv = g.try_value(x);
  const ir::Value* yv = g.try_value(y);
  if (xv == nullptr || yv == nullptr || xv->dtype != DataType::Float32 || yv->dtype != DataType::Float32)
    return std::nullopt;
  auto dims = ir::static_dims(xv->shape);
  if (!dims || dims->size() != 4) return std::nullopt;
  return dims;
}

// Whether `id` is f32 of c values: [c] (`vector_only`), or along one axis of
// a per-channel broadcast shape.
bool channel_values(const ir::Graph& g, ValueId id, uint64_t c, bool vector_only) {
  const ir::Value* v = g.try_value(id);
  const auto dims = v == nullptr ? std::nullopt : ir::static_dims(v->shape);
  if (v == nullptr || v->dtype != DataType::Float32 || !dims) return false;
  if (vector_only) return *dims == std::vector<uint64_t>{c};
  uint64_t count = 1;
  for (uint64_t d : *dims) count *= d;
  return count == c && std::count_if(dims->begin(), dims->end(), [](uint64_t d) { return d != 1; }) <= 1;
}

// The pointwise Conv (default domain, no fused inputs yet) that alone reads
// `y`, as its X only.
std::optional<NodeId> pointwise_reader(const ir::Graph& g, ValueId y) {
  NodeId conv_id;
  const ir::Node* conv = only_reader(g, y, conv_id);
  if (conv == nullptr || conv->op_type != "Conv" || !default_domain(*conv) || conv->inputs.size() < 2 ||
      conv->inputs.size() > 3 || !conv->inputs[0] || *conv->inputs[0] != y ||
      conv->attribute("__velk_input_norm") != nullptr)
    return std::nullopt;
  for (size_t i = 1; i < conv->inputs.size(); ++i)
    if (conv->inputs[i] && *conv->inputs[i] == y) return std::nullopt;
  if (!pointwise_conv(g, *conv)) return std::nullopt;
  return conv_id;
}

// Folds a single-precision BatchNormalization (with the Relu it took in)
// that no Conv before it took in into the pointwise Conv that alone reads
// it: the Conv takes the normalisation's X and its four constants (inputs 4
// to 7), and its tiles normalise each value as they read it, the bits of
// the normalisation kernel. DenseNet's normalisations after each Concat
// then cost no pass of their own over the tensor.
bool fold_batch_norm_into_conv(ir::Graph& g, NodeId bn_id) {
  const ir::Node* bn = g.try_node(bn_id);
  if (bn == nullptr || bn->inputs.size() != 5 || bn->outputs.size() != 1 ||
      std::any_of(bn->inputs.begin(), bn->inputs.end(), [](const auto& in) { return !in; }))
    return false;
  if (const auto* a = bn->attribute("training_mode")) {
    const auto* v = a->as<ir::AttributeValue::Int>();
    if (v == nullptr || v->value != 0) return false;
  }
  const ValueId x = *bn->inputs[0], y = bn->outputs[0];
  const auto x_dims = f32_image_dims(g, x, y);
  if (!x_dims) return false;
  // The Conv reads the four constants as f32 of X's channels (opset 15 lets
  // them take other types, which the normalisation kernel keeps reading).
  for (size_t i = 1; i < 5; ++i)
    if (!channel_values(g, *bn->inputs[i], (*x_dims)[1], true)) return false;
  const auto conv_id = pointwise_reader(g, y);
  if (!conv_id) return false;
  float epsilon = 1e-5f;
  if (const auto* a = bn->attribute("epsilon")) {
    const auto* f = a->as<ir::AttributeValue::Float>();
    if (f == nullptr) return false;
    epsilon = f->value;
  }
  bool relu = false;
  if (const auto* a = bn->attribute("__velk_activation")) {
    const auto* v = a->as<ir::AttributeValue::String>();
    if (v == nullptr || v->value != "Relu") return false;
    relu = true;
  }
  ir::Node replaced = g.node(*conv_id);
  replaced.inputs.resize(8);
  replaced.inputs[0] = x;
  for (size_t i = 0; i < 4; ++i) replaced.inputs[4 + i] = bn->inputs[1 + i];
  replaced.attributes.emplace("__velk_input_norm", ir::AttributeValue::Int{1});
  replaced.attributes.emplace("__velk_input_norm_epsilon", ir::AttributeValue::Float{epsilon});
  if (relu) replaced.attributes.emplace("__velk_input_norm_activation", ir::AttributeValue::String{"Relu"});
  g.replace_node(*conv_id, std::move(replaced));
  g.remove_node(bn_id);
  g.remove_value_if_orphan(y);
  return true;
}

// The same for a channel scale and shift (and Relu) folded into one Mul
// that no Conv took in: the pointwise Conv that alone reads it takes X, the
// scale (input 4) and the shift (input 5), and computes x * s + t per value
// as the Mul does.
bool fold_channel_affine_into_conv(ir::Graph& g, NodeId mul_id) {
  const ir::Node* mul = g.try_node(mul_id);
  if (mul == nullptr || mul->attribute("__velk_channel_affine") == nullptr || mul->inputs.size() != 3 ||
      mul->outputs.size() != 1 || std::any_of(mul->inputs.begin(), mul->inputs.end(), [](const auto& in) { return !in; }))
    return false;
  const ValueId x = *mul->inputs[0], y = mul->outputs[0];
  const auto x_dims = f32_image_dims(g, x, y);
  if (!x_dims) return false;
  // The scale and shift as the fold left them: f32, one value per channel.
  for (size_t i = 1; i < 3; ++i)
    if (!channel_values(g, *mul->inputs[i], (*x_dims)[1], false)) return false;
  bool relu = false;
  if (const auto* a = mul->attribute("activation")) {
    const auto* v = a->as<ir::AttributeValue::String>();
    if (v == nullptr || v->value != "Relu") return false;
    relu = true;
  }
  const auto conv_id = pointwise_reader(g, y);
  if (!conv_id) return false;
  ir::Node replaced = g.node(*conv_id);
  replaced.inputs.resize(6);
  replaced.inputs[0] = x;
  replaced.inputs[4] = mul->inputs[1];
  replaced.inputs[5] = mul->inputs[2];
  replaced.attributes.emplace("__velk_input_norm", ir::AttributeValue::Int{2});
  if (relu) replaced.attributes.emplace("__velk_input_norm_activation", ir::AttributeValue::String{"Relu"});
  g.replace_node(*conv_id, std::move(replaced));
  g.remove_node(mul_id);
  g.remove_value_if_orphan(y);
  return true;
}

}  // namespace

std::optional<std::vector<float>> bytes_to_f32_vec(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());  // the host is little-endian, as the model's bytes are
  return out;
}

PassResult CpuConvBatchNormActivationFusion::run(ir::Graph& graph, const PassContextRef& context) {
  std::vector<NodeId> candidates, products;
  for (uint32_t i = 0; i < graph.nodes.slot_count(); ++i) {
    const ir::Node* node = graph.try_node(NodeId{i});
    if (node != nullptr && node->op_type == "BatchNormalization" && default_domain(*node))
      candidates.push_back(NodeId{i});
    if (node != nullptr && node->op_type == "Mul" && default_domain(*node)) products.push_back(NodeId{i});
  }
  bool changed = false;
  for (NodeId id : candidates)
    changed = fold(graph, context, id) || fold_batch_norm_relu(graph, id) || changed;
  for (NodeId id : products) changed = fold_mul_add(graph, context, id) || changed;
  // Residual joins, once the normalisations are folded into their Convs.
  std::vector<NodeId> sums;
  for (uint32_t i = 0; i < graph.nodes.slot_count(); ++i) {
    const ir::Node* node = graph.try_node(NodeId{i});
    if (node != nullptr && (node->op_type == "Add" || node->op_type == "Sum") && default_domain(*node))
      sums.push_back(NodeId{i});
  }
  for (NodeId id : sums) changed = fold_residual(graph, id) || changed;
  // Normalisations left standing, into the pointwise Conv that reads them
  // (after the residual joins, which need the Conv's inputs as they were).
  for (NodeId id : candidates) changed = fold_batch_norm_into_conv(graph, id) || changed;
  // Per-channel normalisations that no Conv took in.
  std::vector<NodeId> scales;
  for (uint32_t i = 0; i < graph.nodes.slot_count(); ++i) {
    const ir::Node* node = graph.try_node(NodeId{i});
    if (node != nullptr && node->op_type == "Mul" && default_domain(*node)) scales.push_back(NodeId{i});
  }
  for (NodeId id : scales) changed = fold_channel_affine(graph, context, id) || changed;
  for (NodeId id : scales) changed = fold_channel_affine_into_conv(graph, id) || changed;
  // Relus after Convs that no normalisation or residual join brought one.
  for (uint32_t i = 0; i < graph.nodes.slot_count(); ++i) {
    const ir::Node* node = graph.try_node(NodeId{i});
    if (node != nullptr && node->op_type == "Conv" && default_domain(*node))
      changed = fold_conv_relu(graph, NodeId{i}) || changed;
  }
  // Channel shuffles after Convs, once each Conv has its Relu.
  for (uint32_t i = 0; i < graph.nodes.slot_count(); ++i) {
    const ir::Node* node = graph.try_node(NodeId{i});
    if (node != nullptr && node->op_type == "Conv" && default_domain(*node))
      changed = fold_channel_shuffle(graph, context, NodeId{i}) || changed;
  }
  if (!changed) return {};
  auto valid = graph.validate_structure();
  if (!valid) return tl::unexpected(PassError::Ir{ir::IrError::GraphInvalid{std::move(valid.error())}});
  return {};
}

}  // namespace ostrel::optimizer
