/*
 * Rewrites the Float32 data and declared types of a graph to Float16. decode_fp16_weights checks
 * the flags and looks for a trigger node, builds the converted initializers, nodes and bodies
 * beside the graph, and writes them in only after none has refused. retype_attributes and
 * retyped_body call each other to reach nested graphs. They share a memo, so a body held in
 * several places is converted once and remains one shared object.
 */
#include "ostrel/session/fp16_decode.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

#include "ostrel/ep_api/half_convert.h"

namespace ostrel::session {

namespace {

using GraphMemo = std::map<const ir::Graph*, std::shared_ptr<const ir::Graph>>;

SessionError refusal(std::string text) {
  return SessionError(onnx::LoadError(onnx::LoadError::GraphBuild{std::move(text)}));
}

SessionResult<void> convert_tensor(ir::TensorData& t, std::string_view what) {
  if (t.dtype != ir::DataType::Float32) return {};
  auto converted = f32_bytes_to_f16(t.data);
  if (!converted) return tl::unexpected(refusal(fmt::format("{}: {}", what, converted.error())));
  // Data and type change together, and only after the conversion succeeded, so a refused tensor
  // stays as it was.
  t.data = std::move(*converted);
  t.dtype = ir::DataType::Float16;
  return {};
}

SessionResult<void> retype_attributes(ir::Node& node, GraphMemo& memo);

// A retyped copy of a shared body; every holder of one body gets one copy.
SessionResult<std::shared_ptr<const ir::Graph>> retyped_body(const std::shared_ptr<const ir::Graph>& body,
                                                             GraphMemo& memo) {
  if (!body) return body;
  // The key is the address of the source body: equal bodies stored separately get separate copies.
  if (auto it = memo.find(body.get()); it != memo.end()) return it->second;
  auto copy = std::make_shared<ir::Graph>(*body);
  std::unordered_set<ir::ValueId> kept;
  for (auto& [id, data] : copy->initializers) {
    auto* in = data.as<ir::InitializerData::Inline>();
    if (in == nullptr) {
      // External data of a body are not read here, so the value must go on declaring Float32 to
      // match its bytes.
      kept.insert(id);
      continue;
    }
    const ir::Value* v = copy->try_value(id);
    const std::string what = v != nullptr && v->name ? fmt::format("initializer {}", *v->name)
                                                     : fmt::format("initializer value#{}", id.index);
    if (auto r = convert_tensor(in->tensor, what); !r) return tl::unexpected(r.error());
  }
  for (ir::Value& v : copy->values)
    if (v.dtype == ir::DataType::Float32 && !kept.contains(v.id)) v.dtype = ir::DataType::Float16;
  for (ir::Node& n : copy->nodes)
    if (auto r = retype_attributes(n, memo); !r) return tl::unexpected(r.error());
  for (auto& [key, sub] : copy->subgraphs) {
    auto retyped = retyped_body(sub, memo);
    if (!retyped) return tl::unexpected(retyped.error());
    sub = *retyped;
  }
  // Entered only when the copy is complete, so a body that was refused halfway cannot be handed
  // out later.
  memo.emplace(body.get(), copy);
  return std::shared_ptr<const ir::Graph>(std::move(copy));
}

SessionResult<void> retype_attributes(ir::Node& node, GraphMemo& memo) {
  for (auto& [name, attr] : node.attributes) {
    const std::string what = fmt::format("attribute {} of node {}", name, node.name);
    if (auto* i = attr.as<ir::AttributeValue::Int>()) {
      // In ONNX's type numbering 1 is float and 10 is float16. Without this change the Cast would
      // still produce Float32 for an output value now declared Float16.
      if (node.op_type == "Cast" && node.domain.empty() && name == "to" && i->value == 1) i->value = 10;
    } else if (auto* t = attr.as<ir::AttributeValue::Tensor>()) {
      if (auto r = convert_tensor(t->value, what); !r) return r;
    } else if (auto* ts = attr.as<ir::AttributeValue::Tensors>()) {
      for (ir::TensorData& each : ts->value)
        if (auto r = convert_tensor(each, what); !r) return r;
    } else if (auto* g = attr.as<ir::AttributeValue::Graph>()) {
      auto body = retyped_body(g->value, memo);
      if (!body) return tl::unexpected(body.error());
      g->value = *body;
    } else if (auto* gs = attr.as<ir::AttributeValue::Graphs>()) {
      for (auto& each : gs->value) {
        auto body = retyped_body(each, memo);
        if (!body) return tl::unexpected(body.error());
        each = *body;
      }
    }
  }
  return {};
}

// One node is enough. Only this graph's own nodes are searched, not those of nested bodies, and
// only the declared type of the scales is read, so external scales trigger the rewrite even if
// their bytes turn out to be unreadable.
bool qualifies(const ir::Graph& graph) {
  for (const ir::Node& node : graph.nodes) {
    if (node.op_type != "MatMulNBits" || node.inputs.size() < 3 || !node.inputs[2]) continue;
    auto init = graph.initializers.find(*node.inputs[2]);
    if (init == graph.initializers.end()) continue;
    const ir::InitializerData& d = init->second;
    const ir::DataType dtype = d.is<ir::InitializerData::Inline>() ? d.as<ir::InitializerData::Inline>()->tensor.dtype
                                                                   : d.as<ir::InitializerData::External>()->dtype;
    if (dtype == ir::DataType::Float32) return true;
  }
  return false;
}

}  // namespace

tl::expected<std::vector<uint8_t>, std::string> f32_bytes_to_f16(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0)
    return tl::unexpected(fmt::format("{} bytes of Float32 data are not a whole number of values", bytes.size()));
  const size_t n = bytes.size() / 4;
  std::vector<uint8_t> out(n * 2);
  // Through aligned chunks: the source bytes need not be float-aligned.
  constexpr size_t kChunk = 1024;
  float in[kChunk];
  uint16_t half[kChunk];
  for (size_t done = 0; done < n; done += kChunk) {
    // 3000 values go through as 1024, 1024 and 952; empty input skips the loop and gives an empty
    // result.
    const size_t count = std::min(kChunk, n - done);
    std::memcpy(in, bytes.data() + done * 4, count * 4);
    ep::convert_f32_to_f16(in, half, count);
    std::memcpy(out.data() + done * 2, half, count * 2);
  }
  return out;
}

SessionResult<void> retype_node_attributes(ir::Node& node) {
  // The memo lives for one call, so a body shared by two nodes is copied once for each when they
  // are retyped separately.
  GraphMemo memo;
  return retype_attributes(node, memo);
}

SessionResult<bool> decode_fp16_weights(ir::Graph& graph, const loader::ExternalWeights* weights, bool requested,
                                        bool device_gpu) {
  if (!requested || !device_gpu || graph.nodes.slot_count() == 0 || graph.initializers.empty()) return false;
  if (!qualifies(graph)) return false;

  // Convert every readable Float32 initializer first, so that a refusal
  // leaves the graph untouched.
  std::vector<std::pair<ir::ValueId, ir::TensorData>> converted;
  for (const auto& [id, data] : graph.initializers) {
    std::optional<std::span<const uint8_t>> bytes;
    std::vector<uint64_t> dims;
    if (const auto* in = data.as<ir::InitializerData::Inline>()) {
      if (in->tensor.dtype != ir::DataType::Float32) continue;
      bytes = std::span<const uint8_t>(in->tensor.data);
      dims = in->tensor.dims;
    } else {
      const auto* ext = data.as<ir::InitializerData::External>();
      if (ext->dtype != ir::DataType::Float32) continue;
      if (weights != nullptr) bytes = weights->tensor_bytes(data);
      dims = ext->dims;
    }
    // Unreadable bytes are no refusal; the initializer is passed over and its id stays in `kept`
    // below.
    if (!bytes) continue;
    auto half = f32_bytes_to_f16(*bytes);
    if (!half) {
      const ir::Value* v = graph.try_value(id);
      return tl::unexpected(refusal(fmt::format(
          "initializer {}: {}", v != nullptr && v->name ? *v->name : fmt::format("value#{}", id.index), half.error())));
    }
    ir::TensorData t;
    t.dtype = ir::DataType::Float16;
    t.dims = std::move(dims);
    t.data = std::move(*half);
    converted.emplace_back(id, std::move(t));
  }
  // Nodes and bodies next (they can refuse too); the graph is changed only
  // once everything converted.
  GraphMemo memo;
  std::vector<ir::Node> nodes;
  for (const ir::Node& node : graph.nodes) {
    // Works on a copy, since a later node may still be refused.
    ir::Node copy = node;
    if (auto r = retype_attributes(copy, memo); !r) return tl::unexpected(r.error());
    nodes.push_back(std::move(copy));
  }
  std::map<ir::SubgraphKey, std::shared_ptr<const ir::Graph>> subgraphs;
  for (const auto& [key, body] : graph.subgraphs) {
    // Using the memo already filled by the nodes makes a branch body found both in an attribute
    // and in this map come out as the same object.
    auto retyped = retyped_body(body, memo);
    if (!retyped) return tl::unexpected(retyped.error());
    subgraphs.emplace(key, *retyped);
  }

  std::unordered_set<ir::ValueId> kept;
  // Starts with every initializer and loses the converted ones. Those left that are not Float32 do
  // no harm, because the loop over the values tests the type first.
  for (const auto& [id, data] : graph.initializers) kept.insert(id);
  for (auto& [id, t] : converted) {
    kept.erase(id);
    graph.set_initializer(id, ir::InitializerData(ir::InitializerData::Inline{std::move(t)}));
  }
  for (ir::Value& v : graph.values) {
    // Float32 initializers that were not converted keep their type.
    if (v.dtype == ir::DataType::Float32 && !(kept.contains(v.id) && graph.initializers.contains(v.id)))
      v.dtype = ir::DataType::Float16;
  }
  // std::move is only a cast, so node.id can still be read here; the contents move in the
  // assignment itself.
  for (ir::Node& node : nodes) graph.node_mut(node.id) = std::move(node);
  graph.subgraphs = std::move(subgraphs);
  return true;
}

}  // namespace ostrel::session
