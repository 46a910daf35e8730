/*
 * Converts text-form ONNX models to bytes and reads facts out of binary ones by walking their
 * top-level graph. Both bytes-taking entry points decode through decode_boundary and pass the
 * result to a walk that can also be called on an already decoded model. model_graph_info collects
 * declared values and producers, then runs two separate passes: one traces graph inputs forward to
 * the tables they index, the other traces attention inputs back to the weights that fix their
 * width. weight_graph copies nodes and initializers with little interpretation. The helpers keep
 * pointers into the decoded model, so it must outlive them, while the returned structs own their
 * data.
 */
#include "corvane/ort/text_model.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/scan_proto.h"
#include "ostrel/onnx/text_format.h"
#include "support/internal_error.h"

namespace corvane::ort {

// The text form is the runtime's ONNX layer's to parse; its description of
// a fault is what callers report.
tl::expected<std::string, std::string> model_proto_from_text(std::string_view text) {
  auto binary = ostrel::onnx::parse_text_format_model(text);
  if (binary) return std::move(*binary);
  // A syntax fault is reported in the parser's own words; other load errors fall back to their
  // general message.
  if (const auto* parse = binary.error().as<ostrel::onnx::LoadError::TextProtoParse>()) return tl::unexpected(parse->text);
  return tl::unexpected(binary.error().message());
}

namespace {

namespace ox = ostrel::onnx;

// Keeps four cases apart: no type leaves `type` unset, a type with nothing in it leaves
// `value_case` unset, a non-tensor type sets `value_case` to an inner nullopt, and a tensor fills
// it.
GraphValueInfo value_info_of(const ox::ValueInfoProto& v) {
  GraphValueInfo out;
  out.name = v.name;
  if (!v.type) return out;
  GraphValueType vt;
  if (const ox::TypeProto::Tensor* tensor = v.type->tensor_type()) {
    GraphTensorType t;
    t.elem_type = tensor->elem_type;
    // A missing shape leaves `t.shape` unset (rank unknown), whereas a shape without dimensions
    // becomes an empty vector, which is a scalar.
    if (tensor->shape) {
      std::vector<std::optional<int64_t>> dims;
      for (const auto& dim : tensor->shape->dim) {
        const int64_t* value = dim.dim_value();
        // Symbolic and negative extents both become nullopt: [batch, 3, -1] turns into [nullopt,
        // 3, nullopt].
        dims.emplace_back(value && *value >= 0 ? std::optional<int64_t>(*value) : std::nullopt);
      }
      t.shape = std::move(dims);
    }
    vt.value_case.emplace(std::move(t));
  } else if (!std::holds_alternative<std::monostate>(v.type->value)) {
    vt.value_case.emplace(std::nullopt);
  }
  out.type = std::move(vt);
  return out;
}

// The byte count under the first "length" key. Inline tensors, a missing key and text with a
// non-digit give 0; a number too large for 64 bits gives UINT64_MAX.
uint64_t external_length(const ox::BoundaryTensorProto& tensor) {
  if (tensor.data_location != ox::TensorProto::EXTERNAL) return 0;
  for (const auto& e : tensor.external_data) {
    if (e.key != "length") continue;
    uint64_t v = 0;
    for (char c : e.value) {
      if (c < '0' || c > '9') return 0;
      // Adds one decimal digit with both steps checked: "12" goes 0, 1, 12, while
      // "18446744073709551616" (2^64) overflows on its last digit and saturates.
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
        return UINT64_MAX;
    }
    return v;
  }
  return 0;
}

// Nodes whose output holds values of their (first, or for Concat every)
// input unchanged, only rearranged.
bool passes_values_on(const std::string& op) {
  return op == "Identity" || op == "Cast" || op == "Reshape" || op == "Squeeze" || op == "Unsqueeze" ||
         op == "Flatten" || op == "Concat" || op == "Slice" || op == "Expand" || op == "Transpose";
}

// One forward pass that relies on ONNX's rule that nodes are listed after the producers of their
// inputs. A value read before its producer has been visited carries nothing yet.
std::map<std::string, uint64_t> indexed_table_rows(const ox::BoundaryGraphProto& graph) {
  std::map<std::string, const ox::BoundaryTensorProto*> tables;
  for (const auto& t : graph.initializer) tables[t.name] = &t;
  // The graph inputs whose values each value carries.
  std::map<std::string, std::set<std::string>> carries;
  // A model may list its initializers among the graph inputs as well; those are tables here, not
  // values a caller feeds as indices.
  for (const auto& v : graph.input)
    if (!tables.contains(v.name)) carries[v.name] = {v.name};
  std::map<std::string, uint64_t> rows;
  for (const auto& node : graph.node) {
    if (!node.domain.empty() && node.domain != "ai.onnx") continue;
    if (node.op_type == "Gather" && node.input.size() >= 2) {
      auto table = tables.find(node.input[0]);
      auto from = carries.find(node.input[1]);
      if (table == tables.end() || from == carries.end() || table->second->dims.empty()) continue;
      // ONNX's default axis is 0. For a table of rank 2, -2 names the same axis; any other axis
      // does not pick rows, so the node is skipped.
      int64_t axis = 0;
      for (const auto& a : node.attribute)
        if (a.name == "axis") axis = a.i;
      const auto rank = static_cast<int64_t>(table->second->dims.size());
      const int64_t extent = table->second->dims[0];
      if ((axis != 0 && axis != -rank) || extent <= 0) continue;
      for (const std::string& input : from->second) {
        // The smallest table wins: an input that indexes tables of 32000 and 1000 rows maps to
        // 1000, a bound that holds for both.
        auto [it, fresh] = rows.emplace(input, static_cast<uint64_t>(extent));
        if (!fresh) it->second = std::min(it->second, static_cast<uint64_t>(extent));
      }
      // A Gather's output is not entered in `carries`: what comes out is table content, not
      // indices.
      continue;
    }
    if (!passes_values_on(node.op_type) || node.input.empty() || node.output.empty() || node.output[0].empty())
      continue;
    // Further inputs of the other operators are parameters, such as Reshape's target shape, so
    // what they carry must not count as passed on.
    const size_t sources = node.op_type == "Concat" ? node.input.size() : 1;
    std::set<std::string> carried;
    for (size_t k = 0; k < sources; ++k)
      if (auto it = carries.find(node.input[k]); it != carries.end()) carried.insert(it->second.begin(), it->second.end());
    if (!carried.empty()) carries[node.output[0]].insert(carried.begin(), carried.end());
  }
  return rows;
}

// Nullopt means the attribute is absent, which lets each caller apply its own default or give up.
std::optional<int64_t> int_attribute(const ox::BoundaryNodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute)
    if (a.name == name) return a.i;
  return std::nullopt;
}

// The last extent of a value as the weights of the nodes producing it fix
// it: a projection's output width, seen through bias adds and casts.
class ValueWidths {
 public:
  // Both maps point into `graph`, which must stay alive and unchanged as long as this object.
  // Omitted outputs have empty names and get no producer entry.
  explicit ValueWidths(const ox::BoundaryGraphProto& graph) {
    for (const auto& t : graph.initializer) initializers_[t.name] = &t.dims;
    for (const auto& node : graph.node)
      for (const auto& out : node.output)
        if (!out.empty()) producers_[out] = &node;
  }

  std::optional<int64_t> width(const std::string& value, int depth = 0) const {
    // Bounds the walk, since Add may branch into both operands and a malformed graph could loop. A
    // width more than eight steps back counts as unknown.
    if (depth > 8) return std::nullopt;
    auto it = producers_.find(value);
    if (it == producers_.end()) return std::nullopt;
    const ox::BoundaryNodeProto& node = *it->second;
    const bool ms = node.domain == "com.microsoft";
    const bool standard = node.domain.empty() || node.domain == "ai.onnx";
    // The quantized weight is stored packed, so its dimensions do not show the output width; the N
    // attribute does.
    if (ms && node.op_type == "MatMulNBits") return positive(int_attribute(node, "N"));
    if (!standard) return std::nullopt;
    if (node.op_type == "MatMul" && node.input.size() == 2) {
      const auto* dims = initializer_dims(node.input[1]);
      // A weight of [in, out] gives its last extent. A 1-D right operand is refused because MatMul
      // then drops that axis from the result.
      return dims && dims->size() >= 2 ? positive(dims->back()) : std::nullopt;
    }
    if (node.op_type == "Gemm" && node.input.size() >= 2) {
      const auto* dims = initializer_dims(node.input[1]);
      if (!dims || dims->size() != 2) return std::nullopt;
      // With transB set the weight is stored as [out, in]: a 1024 x 512 weight gives 1024, and 512
      // without it.
      return positive(int_attribute(node, "transB").value_or(0) != 0 ? (*dims)[0] : (*dims)[1]);
    }
    if (node.op_type == "Add" && node.input.size() == 2) {
      // A 1-D bias broadcasts along the last axis and so fixes the width by itself. A bias of
      // extent 1 fits any width and says nothing, so the search goes on through the operands that
      // are not initializers.
      for (const auto& in : node.input)
        if (const auto* dims = initializer_dims(in); dims && dims->size() == 1 && (*dims)[0] > 1) return (*dims)[0];
      for (const auto& in : node.input)
        if (!initializer_dims(in))
          if (auto w = width(in, depth + 1)) return w;
      return std::nullopt;
    }
    if ((node.op_type == "Cast" || node.op_type == "Identity") && !node.input.empty())
      return width(node.input[0], depth + 1);
    return std::nullopt;
  }

 private:
  // Zero and negative extents count as unknown, so the head size computed from a width cannot come
  // out as zero or negative.
  static std::optional<int64_t> positive(std::optional<int64_t> v) {
    return v && *v > 0 ? v : std::nullopt;
  }
  const std::vector<int64_t>* initializer_dims(const std::string& name) const {
    auto it = initializers_.find(name);
    return it == initializers_.end() ? nullptr : it->second;
  }
  std::map<std::string, const std::vector<int64_t>*> initializers_;
  std::map<std::string, const ox::BoundaryNodeProto*> producers_;
};

// GroupQueryAttention inputs: query (or packed query, key and value), key,
// value, past key, past value; outputs: attention, present key, present value.
void collect_attention_kv(const ox::BoundaryGraphProto& graph, std::map<std::string, AttentionKvFacts>& out) {
  // Built at the first attention node with a usable head count, so graphs without one skip the
  // indexing.
  std::optional<ValueWidths> widths;
  for (const auto& node : graph.node) {
    if (node.domain != "com.microsoft" || node.op_type != "GroupQueryAttention") continue;
    const auto kv_heads = int_attribute(node, "kv_num_heads");
    const auto heads = int_attribute(node, "num_heads");
    if (!kv_heads || *kv_heads <= 0) continue;
    if (!widths) widths.emplace(graph);
    AttentionKvFacts facts;
    facts.kv_heads = static_cast<uint64_t>(*kv_heads);
    const bool packed = node.input.size() < 2 || node.input[1].empty();
    if (!packed) {
      // Key width over KV heads: 512 over 8 gives 64. A remainder means the width does not fit
      // this layout, and the head size stays unset.
      if (auto w = widths->width(node.input[1]); w && *w % *kv_heads == 0) facts.head_size = *w / *kv_heads;
    } else if (!node.input.empty() && heads && *heads > 0) {
      // A packed input holds `heads` query parts plus `kv_heads` parts each for key and value, all
      // of one size. With 16 heads and 8 KV heads that is 32 parts, so a width of 2048 gives 64.
      const int64_t parts = *heads + 2 * *kv_heads;
      if (auto w = widths->width(node.input[0]); w && *w % parts == 0) facts.head_size = *w / parts;
    }
    // Omitted names are skipped. If two nodes name the same value, the later node's facts replace
    // the earlier ones.
    for (size_t i : {3, 4})
      if (node.input.size() > i && !node.input[i].empty()) out[node.input[i]] = facts;
    for (size_t i : {1, 2})
      if (node.output.size() > i && !node.output[i].empty()) out[node.output[i]] = facts;
  }
}

}  // namespace

// A model without a graph is not an error here: `has_graph` stays false and the rest stays empty.
ModelGraphInfo model_graph_info(const ox::BoundaryModelProto& model) {
  ModelGraphInfo info;
  if (!model.graph) return info;
  info.has_graph = true;
  const ox::BoundaryGraphProto& graph = *model.graph;
  for (const auto& v : graph.input) info.inputs.push_back(value_info_of(v));
  for (const auto& v : graph.output) info.outputs.push_back(value_info_of(v));
  for (const auto& node : graph.node) {
    // This filter covers only `nodes` and `producers`. The passes at the end walk the whole graph
    // again, as the attention nodes belong to a domain left out here.
    if (!node.domain.empty() && node.domain != "ai.onnx") continue;
    ModelGraphInfo::Node entry;
    entry.outputs = node.output;
    entry.inputs = node.input;
    for (const auto& out : node.output) info.producers[out] = node.op_type;
    info.nodes.push_back(std::move(entry));
  }
  for (const auto& t : graph.initializer) {
    info.initializers.insert(t.name);
    // On overflow the builtin stores the wrapped sum, which is then replaced by UINT64_MAX. Any
    // later non-zero length overflows again, so the total stays at the maximum.
    if (__builtin_add_overflow(info.external_bytes, external_length(t), &info.external_bytes))
      info.external_bytes = UINT64_MAX;
  }
  info.indexed_rows = indexed_table_rows(graph);
  collect_attention_kv(graph, info.attention_kv);
  return info;
}

tl::expected<WeightGraph, std::string> weight_graph(const ox::BoundaryModelProto& model) {
  if (!model.graph) return tl::unexpected(std::string("the model has no graph"));
  const ox::BoundaryGraphProto& graph = *model.graph;
  WeightGraph out;
  // Nodes of every domain are kept, unlike in model_graph_info, so the domain travels with each
  // one.
  for (const auto& node : graph.node) out.nodes.push_back({node.op_type, node.domain, node.input, node.output});
  for (const auto& v : graph.input) out.inputs.push_back(v.name);
  for (const auto& v : graph.output) out.outputs.push_back(v.name);
  for (const auto& t : graph.initializer) {
    WeightGraphInitializer init;
    init.name = t.name;
    init.data_type = t.data_type;
    init.dims = t.dims;
    if (t.data_location == ox::TensorProto::EXTERNAL) {
      init.recorded_bytes = external_length(t);
    } else if (t.raw_data_length != 0) {
      // Reached only with a non-zero raw length; an inline tensor without raw bytes leaves
      // `recorded_bytes` unset.
      init.recorded_bytes = t.raw_data_length;
    }
    out.initializers.push_back(std::move(init));
  }
  return out;
}

tl::expected<ox::BoundaryModelProto, std::string> decode_boundary(std::span<const uint8_t> bytes) {
  auto model = ox::BoundaryModelProto::decode(bytes);
  if (!model) return tl::unexpected(ox::LoadError(ox::LoadError::ProtobufParse{model.error().message()}).message());
  return std::move(*model);
}

tl::expected<ModelGraphInfo, std::string> decode_model_graph(std::string_view bytes) {
  auto model = decode_boundary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!model) return tl::unexpected(model.error());
  return model_graph_info(*model);
}

// Fails in two cases, undecodable bytes or a model with no graph; decode_model_graph fails only in
// the first.
tl::expected<WeightGraph, std::string> decode_weight_graph(std::string_view bytes) {
  auto model = decode_boundary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!model) return tl::unexpected(model.error());
  return weight_graph(*model);
}

}  // namespace corvane::ort
