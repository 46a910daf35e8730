// ONNX models in protobuf text format, converted to the binary encoding
// that ONNX Runtime reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/ort/ports.h"

#include <tl/expected.hpp>

namespace ostrel::onnx {
struct BoundaryModelProto;
}

namespace corvane::ort {

// The binary encoding of the ModelProto that the text describes, or the
// parser's message.
tl::expected<std::string, std::string> model_proto_from_text(std::string_view text);

// The KV geometry an attention node fixes: its KV head count (attribute)
// and, when the weights feeding its key (or packed query, key and value)
// input give a width, the head size. Such a node lays its KV out as
// [batch, heads, sequence, head size].
struct AttentionKvFacts {
  uint64_t kv_heads = 0;
  std::optional<uint64_t> head_size;
};

// What the backend reads of a binary ModelProto without a session: the
// graph's declared inputs and outputs, its initializer names and the bytes
// its external initializers declare.
struct ModelGraphInfo {
  bool has_graph = false;
  std::vector<GraphValueInfo> inputs;
  std::vector<GraphValueInfo> outputs;
  std::set<std::string> initializers;
  uint64_t external_bytes = 0;  // saturating
  // Operator type of the top-level default-domain ("" or "ai.onnx") node that
  // produces each value.
  std::map<std::string, std::string> producers;
  // The top-level nodes in file order: their input and output value names.
  struct Node {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  std::vector<Node> nodes;
  // Graph inputs whose values pick rows of an initializer table (token ids
  // into an embedding): a top-level Gather along axis 0 of the initializer
  // takes them as its indices, directly or through nodes that pass values
  // on unchanged. Each maps to the table's first extent, the smallest when
  // it indexes several.
  std::map<std::string, uint64_t> indexed_rows;
  // What the graph's attention nodes fix of the KV tensors they read and
  // write, keyed by each past input and present output name of a
  // top-level com.microsoft GroupQueryAttention node.
  std::map<std::string, AttentionKvFacts> attention_kv;
};
tl::expected<ModelGraphInfo, std::string> decode_model_graph(std::string_view bytes);
ModelGraphInfo model_graph_info(const ostrel::onnx::BoundaryModelProto& model);
// The decode failure of a model's boundary view, as a load error renders it.
tl::expected<ostrel::onnx::BoundaryModelProto, std::string> decode_boundary(std::span<const uint8_t> bytes);

// The top-level graph as the weight-access analysis reads it: nodes in file
// order with their value names, the graph's declared inputs and outputs, and
// every initializer with its element type, dimensions and the byte length
// its payload records (raw bytes or the external "length"), when it records
// one.
struct WeightGraphNode {
  std::string op_type;
  std::string domain;
  std::vector<std::string> inputs;  // "" marks an omitted optional input
  std::vector<std::string> outputs;
};
struct WeightGraphInitializer {
  std::string name;
  int32_t data_type = 0;
  std::vector<int64_t> dims;
  std::optional<uint64_t> recorded_bytes;
};
struct WeightGraph {
  std::vector<WeightGraphNode> nodes;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<WeightGraphInitializer> initializers;
};
tl::expected<WeightGraph, std::string> decode_weight_graph(std::string_view bytes);
tl::expected<WeightGraph, std::string> weight_graph(const ostrel::onnx::BoundaryModelProto& model);

}  // namespace corvane::ort
