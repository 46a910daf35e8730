// A light read of a binary ONNX model for load-time inspection: model and
// node metadata properties, node operator identities and the subgraphs of
// graph-valued attributes. Weight payloads are skipped, never copied, so a
// memory-mapped model is scanned without being read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::engine::load {

using MetadataProps = std::vector<std::pair<std::string, std::string>>;

struct ScanGraph;

struct ScanSubgraph {
  std::string attribute;
  size_t attribute_index = 0;  // of the attribute in its node
  // Position in a graph-list attribute; -1 for a single-graph attribute.
  int64_t list_position = -1;
  std::vector<ScanGraph> graph;  // exactly one element (a vector keeps the type complete)
};

struct ScanNode {
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<std::string> outputs;
  MetadataProps metadata_props;
  std::vector<ScanSubgraph> subgraphs;
};

struct ScanGraph {
  std::vector<ScanNode> nodes;
};

struct ScanModel {
  MetadataProps metadata_props;
  bool has_graph = false;
  ScanGraph graph;
};

// Decodes the scan form of a binary ModelProto; the error names the fault
// ("invalid tag value: 0", "invalid wire type value: 3", ...).
tl::expected<ScanModel, std::string> decode_scan_model(std::string_view bytes);

// Whether an op belongs to the default ONNX domain ("" or "ai.onnx").
bool is_default_domain(std::string_view domain);

// Whether any node of `graph`, or of a subgraph reached from it, matches.
template <typename Pred>
bool any_node(const ScanGraph& graph, Pred&& pred) {
  std::vector<const ScanGraph*> stack{&graph};
  while (!stack.empty()) {
    const ScanGraph* g = stack.back();
    stack.pop_back();
    for (const ScanNode& n : g->nodes) {
      if (pred(n)) return true;
      for (const ScanSubgraph& s : n.subgraphs) stack.push_back(&s.graph.front());
    }
  }
  return false;
}

// Bytes of a model file for scanning: a read-only private mapping of a
// binary file, or the converted bytes of a text-form model.
class ModelBytes {
 public:
  ModelBytes() = default;
  ModelBytes(ModelBytes&& other) noexcept;
  ModelBytes& operator=(ModelBytes&& other) noexcept;
  ModelBytes(const ModelBytes&) = delete;
  ModelBytes& operator=(const ModelBytes&) = delete;
  ~ModelBytes();

  std::string_view view() const;

  enum class Failure : uint8_t { Read, Open, Map };
  struct Error {
    Failure failure;
    std::string cause;
  };
  static tl::expected<ModelBytes, Error> open(const std::filesystem::path& path);

 private:
  std::string owned_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
  bool mapped_ = false;
};

}  // namespace corvane::engine::load
