/*
 * Tests a decoded model against structural rules and returns the first breach as a LoadError.
 * validate_model looks at the version and opset fields, then hands the main graph to
 * validate_model_proto. That function gathers the producers of a graph, compares the graph's
 * outputs with them and then calls itself on nested graphs, so a breach in an outer graph is
 * reported before one deeper down. Each call starts with tables of its own.
 */
#include "ostrel/loader/model_validation.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::loader {

namespace {

using onnx::LoadError;

std::string node_display(const onnx::NodeProto& n, size_t position) {
  return n.name.empty() ? fmt::format("<unnamed node #{}>", position) : n.name;
}

}  // namespace

tl::expected<void, LoadError> validate_model(const onnx::ModelProto& model) {
  if (model.ir_version < 1) return tl::unexpected(LoadError(LoadError::InvalidIrVersion{model.ir_version}));
  if (model.ir_version >= 3 && model.opset_import.empty()) {
    return tl::unexpected(LoadError(LoadError::MissingModelOpsetImport{model.ir_version}));
  }
  if (model.graph) return validate_model_proto(*model.graph);
  return {};
}

tl::expected<void, LoadError> validate_model_proto(const onnx::GraphProto& graph) {
  std::unordered_map<std::string, std::string> producers;
  for (const auto& input : graph.input) {
    // Inputs go in first, so a node output that reuses an input name fails the emplace below, with
    // "graph input" reported as the earlier producer.
    if (!input.name.empty()) producers.insert_or_assign(input.name, "graph input");
  }
  for (size_t pos = 0; pos < graph.node.size(); ++pos) {
    const auto& n = graph.node[pos];
    for (const auto& out : n.output) {
      if (out.empty()) continue;
      std::string description = fmt::format("output of {}", node_display(n, pos));
      // emplace keeps the earlier entry, so on a clash it->second still describes the first
      // producer while description names the second.
      auto [it, inserted] = producers.emplace(out, description);
      if (!inserted) {
        return tl::unexpected(LoadError(LoadError::DuplicateValueProducer{out, it->second, description}));
      }
    }
    for (const auto& a : n.attribute) {
      if (!a.ref_attr_name.empty()) {
        return tl::unexpected(LoadError(LoadError::RefAttributeOutsideFunction{
            n.op_type, node_display(n, pos), n.domain.empty() ? "ai.onnx" : n.domain, a.name, a.ref_attr_name}));
      }
    }
  }
  std::unordered_set<std::string> initializers;
  for (const auto& t : graph.initializer) initializers.insert(t.name);
  for (const auto& out : graph.output) {
    if (out.name.empty()) continue;
    // An initializer counts as a source for an output; a name known just to an enclosing graph
    // does not.
    if (!producers.count(out.name) && !initializers.count(out.name)) {
      return tl::unexpected(LoadError(LoadError::GraphOutputMissingProducer{out.name}));
    }
  }
  auto check_subgraph = [&](const onnx::GraphProto& sub) -> tl::expected<void, LoadError> {
    if (!initializers.empty()) {
      for (const auto& input : sub.input) {
        // The names compared are those of the graph directly around sub, because the recursive
        // call builds its own initializer set.
        if (!input.name.empty() && initializers.count(input.name)) {
          return tl::unexpected(LoadError(LoadError::SubgraphInputShadowsInitializer{input.name}));
        }
      }
    }
    return validate_model_proto(sub);
  };
  for (const auto& n : graph.node) {
    for (const auto& a : n.attribute) {
      if (a.g)
        if (auto r = check_subgraph(*a.g); !r) return r;
      for (const auto& sub : a.graphs)
        if (auto r = check_subgraph(sub); !r) return r;
    }
  }
  return {};
}

}  // namespace ostrel::loader
