// ONNX models in protobuf text format, converted to the binary encoding
// that ONNX Runtime reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/ort/ports.h"

#include <tl/expected.hpp>

namespace corvane::ort {

// The binary encoding of the ModelProto that the text describes, or the
// parser's message.
tl::expected<std::string, std::string> model_proto_from_text(std::string_view text);

// What the backend reads of a binary ModelProto without a session: the
// graph's declared inputs and outputs, its initializer names and the bytes
// its external initializers declare.
struct ModelGraphInfo {
  bool has_graph = false;
  std::vector<GraphValueInfo> inputs;
  std::vector<GraphValueInfo> outputs;
  std::set<std::string> initializers;
  uint64_t external_bytes = 0;  // saturating
  // A standard ONNX Attention node (domain "" or "ai.onnx") anywhere in the
  // graph, subgraphs of node attributes included.
  bool has_onnx_attention = false;
  // Operator type of the top-level node that produces each value.
  std::map<std::string, std::string> producers;
};
tl::expected<ModelGraphInfo, std::string> decode_model_graph(std::string_view bytes);

}  // namespace corvane::ort
