/*
 * Turns an ONNX weight graph into bytes per weight-carrying node, in execution order, plus a
 * verdict on how those weights are read. The path entry point reads a model summary and passes its
 * graph on; the graph analysis then orders the nodes, gives up on control flow, assigns qualifying
 * initializers to a consuming node and sums their sizes. Failures become the Unknown pattern with
 * a reason, and those met while summing keep the layers finished before them. The lookup tables in
 * the helpers are keyed by string views into the graph, so it must stay unchanged while they run.
 */
#include "corvane/engine/governor/weight_access.h"

#include <fmt/format.h>

#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "corvane/decode/model_files.h"
#include "support/checked.h"

namespace corvane::engine::governor {

namespace {

// The layer list is empty unless the caller failed midway and passes on what it had collected.
WeightAccessAnalysis unknown(std::string reason, std::vector<LayerWeightBytes> layers = {}) {
  return {std::move(layers), std::move(reason), WeightAccessPattern::Unknown};
}

// Kahn's order; among ready nodes the earliest in the file goes first, so an
// already sorted graph keeps its order.
std::optional<std::vector<size_t>> topological_order(const ort::WeightGraph& graph, std::string* error) {
  const size_t n = graph.nodes.size();
  // When two nodes name the same output, emplace keeps the first as its producer.
  std::unordered_map<std::string_view, size_t> producer;
  for (size_t i = 0; i < n; ++i)
    for (const auto& out : graph.nodes[i].outputs)
      if (!out.empty()) producer.emplace(out, i);
  std::vector<std::vector<size_t>> users(n);
  std::vector<size_t> pending(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // A node has one edge per distinct producer, so Add(a, a) waits for a single step. Names
    // without a producer, such as graph inputs and initializers, add no dependency.
    std::unordered_set<size_t> seen;
    for (const auto& in : graph.nodes[i].inputs) {
      if (in.empty()) continue;
      auto it = producer.find(in);
      if (it == producer.end() || !seen.insert(it->second).second) continue;
      users[it->second].push_back(i);
      ++pending[i];
    }
  }
  // std::greater makes this a min-heap, so top() is the lowest file index.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < n; ++i)
    if (pending[i] == 0) ready.push(i);
  std::vector<size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (size_t u : users[i])
      if (--pending[u] == 0) ready.push(u);
  }
  // Nodes on a cycle, or fed by one, never reach a pending count of zero and so are missing from
  // the order.
  if (order.size() != n) {
    for (size_t i = 0; i < n; ++i)
      if (pending[i] != 0) {
        *error = fmt::format("the graph has a cycle through node {} ({})", i, graph.nodes[i].op_type);
        break;
      }
    return std::nullopt;
  }
  return order;
}

// Ties an initializer, by its index in the graph, to the one node that is charged for its bytes,
// with that node's consumer kind.
struct WeightRecord {
  size_t initializer;
  size_t consumer;
  uint8_t kind;
};

// Keeps an initializer only if it is constant and private to weight operators: not a graph input
// or output, not produced by a node, and read by weight consumers alone. One shared by several
// weight nodes gets a single record, on the consumer that comes first in the file, so its bytes
// are not counted twice.
std::vector<WeightRecord> collect_weight_initializer_kinds(const ort::WeightGraph& graph) {
  std::unordered_set<std::string_view> graph_inputs(graph.inputs.begin(), graph.inputs.end());
  std::unordered_set<std::string_view> graph_outputs(graph.outputs.begin(), graph.outputs.end());
  std::unordered_set<std::string_view> produced;
  std::unordered_map<std::string_view, std::vector<size_t>> consumers;
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    for (const auto& out : graph.nodes[i].outputs)
      if (!out.empty()) produced.insert(out);
    for (const auto& in : graph.nodes[i].inputs) {
      if (in.empty()) continue;
      auto& list = consumers[in];
      // Nodes are visited in index order, so comparing with the last entry is enough to drop
      // repeats within one node.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  std::vector<WeightRecord> records;
  for (size_t t = 0; t < graph.initializers.size(); ++t) {
    const std::string& name = graph.initializers[t].name;
    if (graph_inputs.count(name) || graph_outputs.count(name) || produced.count(name)) continue;
    auto it = consumers.find(name);
    if (it == consumers.end() || it->second.empty()) continue;
    bool all_weights = true;
    for (size_t c : it->second)
      all_weights = all_weights && weight_consumer_kind(graph.nodes[c].domain, graph.nodes[c].op_type).has_value();
    if (!all_weights) continue;
    const size_t first = it->second.front();
    records.push_back({t, first, *weight_consumer_kind(graph.nodes[first].domain, graph.nodes[first].op_type)});
  }
  return records;
}

// Empty dims describe a scalar and give 1, and {0, 8} gives 0. A negative dimension, or a product
// beyond 64 bits such as 2^62 * 8, gives none.
std::optional<uint64_t> element_count(const std::vector<int64_t>& dims) {
  uint64_t count = 1;
  for (int64_t d : dims) {
    if (d < 0) return std::nullopt;
    auto next = support::checked_mul(count, static_cast<uint64_t>(d));
    if (!next) return std::nullopt;
    count = *next;
  }
  return count;
}

}  // namespace

std::optional<uint8_t> weight_consumer_kind(std::string_view domain, std::string_view op_type) {
  // ONNX treats the empty domain and "ai.onnx" as the same default operator set. A MatMul from
  // another domain is a different operator and does not match.
  if (op_type == "MatMul" && (domain.empty() || domain == "ai.onnx")) return 0;
  if (op_type == "BlockQuantizedMoE" && domain == "pkg.velk") return 1;
  if (op_type == "QMoE" && domain == "com.microsoft") return 2;
  if (op_type == "MatMulNBits" && domain == "com.microsoft") return 3;
  return std::nullopt;
}

std::optional<uint64_t> storage_bytes(int32_t data_type, uint64_t count) {
  uint64_t bits = 0;
  switch (data_type) {
    case 2: case 3: case 9: case 17: case 18: case 19: case 20: case 24:  // 8-bit integers, bool, float8
      bits = 8;
      break;
    case 4: case 5: case 10: case 16:  // 16-bit integers, float16, bfloat16
      bits = 16;
      break;
    case 1: case 6: case 12:  // float, int32, uint32
      bits = 32;
      break;
    case 7: case 11: case 13: case 14:  // int64, double, uint64, complex64
      bits = 64;
      break;
    case 15:  // complex128
      bits = 128;
      break;
    case 21: case 22: case 23:  // uint4, int4, float4e2m1
      bits = 4;
      break;
    case 25: case 26:  // uint2, int2
      bits = 2;
      break;
    default:
      return std::nullopt;
  }
  if (bits >= 8) return support::checked_mul(count, bits / 8);
  // Sub-byte types go through a bit total, which must itself fit in 64 bits. Three int4 elements
  // are 12 bits: one whole byte plus a remainder, so 2 bytes.
  auto total = support::checked_mul(count, bits);
  if (!total) return std::nullopt;
  return *total / 8 + (*total % 8 != 0);
}

WeightAccessAnalysis analyze_weight_graph(const ort::WeightGraph& graph) {
  std::string topology_error;
  auto order = topological_order(graph, &topology_error);
  if (!order) return unknown("graph topology is unsupported: " + topology_error);
  // The operator name alone decides here, whatever the domain. This runs before sizes are summed,
  // so the result carries no layers.
  for (size_t i : *order) {
    const auto& op = graph.nodes[i].op_type;
    if (op == "Loop" || op == "Scan" || op == "If")
      return unknown("control-flow graph requires runtime-dependent access analysis");
  }
  const auto records = collect_weight_initializer_kinds(graph);
  // The pointers refer into records, which is const and therefore never reallocates under them.
  std::unordered_map<size_t, std::vector<const WeightRecord*>> by_node;
  for (const auto& r : records) by_node[r.consumer].push_back(&r);

  std::vector<LayerWeightBytes> layers;
  bool routed = false;
  bool dense = false;
  for (size_t node : *order) {
    auto it = by_node.find(node);
    if (it == by_node.end()) continue;
    // The kind is derived from the node itself, so records grouped under one node agree and the
    // first speaks for them.
    const uint8_t kind = it->second.front()->kind;
    if (kind == 1 || kind == 2) {
      routed = true;
    } else {
      dense = true;
    }
    uint64_t sum = 0;
    for (const WeightRecord* r : it->second) {
      const auto& init = graph.initializers[r->initializer];
      // A recorded size wins over one computed from type and shape. The computation gives none for
      // bad dimensions and for unsized types alike, and both end in the same reason below.
      std::optional<uint64_t> bytes = init.recorded_bytes;
      if (!bytes) {
        auto count = element_count(init.dims);
        bytes = count ? storage_bytes(init.data_type, *count) : std::nullopt;
      }
      if (!bytes) return unknown(fmt::format("initializer geometry overflows at node {}", node), std::move(layers));
      auto next = support::checked_add(sum, *bytes);
      if (!next) return unknown(fmt::format("layer weight bytes overflow at node {}", node), std::move(layers));
      sum = *next;
    }
    // The index counts weight nodes only, so numbering stays consecutive when other operators lie
    // between them.
    layers.push_back({layers.size(), sum});
  }
  // Routed is tested first, so a single routed node decides a graph that also has dense ones.
  if (routed)
    return {std::move(layers), "at least one lazy-weight boundary uses routed MoE expert access",
            WeightAccessPattern::MoeRouted};
  if (dense)
    return {std::move(layers), "dense lazy-weight boundaries execute in deterministic topological order",
            WeightAccessPattern::SequentialDense};
  return unknown("no supported lazy-weight boundary was found", std::move(layers));
}

WeightAccessAnalysis analyze_weight_access(const std::filesystem::path& model_file) {
  auto summary = decode::read_model_summary(model_file);
  // The summary and the weight graph inside it can fail separately; both reasons share a prefix.
  if (!summary) return unknown("ONNX graph analysis was unavailable: " + summary.error().message());
  const auto& graph = (*summary)->weights;
  if (!graph) return unknown("ONNX graph analysis was unavailable: " + graph.error());
  return analyze_weight_graph(*graph);
}

}  // namespace corvane::engine::governor
