// The shape handler table: handlers registered under (domain, op type) with
// the opset version from which each applies, and `infer_node_shapes`, the
// single-node entry used by the whole-graph walk, eager dispatch and the
// run-time shape evaluation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/shape_inference/context.h"

namespace ostrel::shape_inference {

// A stateless handler: reads the context's inputs and node, fills outputs.
using ShapeHandler = InferStatus (*)(ShapeInferenceContext&);

class ShapeInferenceRegistry {
 public:
  ShapeInferenceRegistry() = default;

  // A registry holding every built-in handler.
  static ShapeInferenceRegistry with_builtins();
  // The process-wide built-in registry, created on first use.
  static const ShapeInferenceRegistry& builtin();

  // Registering an existing since-version replaces its handler.
  void register_handler(std::string_view domain, std::string_view op_type, uint64_t since_version,
                        ShapeHandler handler);

  // The handler with the highest since-version not above `version`, or
  // nullptr when the operator is unknown or `version` precedes its first one.
  ShapeHandler lookup(std::string_view domain, std::string_view op_type, uint64_t version) const;

  std::size_t key_count() const { return table_.size(); }
  std::size_t registration_count() const;

  // One registered (domain, op type, since-version) row, domain normalised.
  struct Row {
    std::string domain;
    std::string op_type;
    uint64_t since_version = 0;
    bool operator==(const Row&) const = default;
  };
  // Every row in the order it was first registered (a replacement keeps its
  // place), so the table's layout can be checked as a whole.
  const std::vector<Row>& rows() const { return rows_; }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>()(k.first) * 31 ^ std::hash<std::string>()(k.second);
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, std::vector<std::pair<uint64_t, ShapeHandler>>, KeyHash>
      table_;
  std::vector<Row> rows_;
};

// The version a node runs at: its own in 1..=1000, else the import of its
// domain (the empty text for the default domain), else 1.
uint64_t node_opset_version(const ir::Node& node, const OpsetImports& opset_imports);

// One InferredValue per node output. A node without a handler gets all-absent
// outputs; that is success. Running out of symbol ids is an error.
tl::expected<std::vector<InferredValue>, ShapeInferenceError> infer_node_shapes(
    const ShapeInferenceRegistry& registry, const ir::Node& node, const OpsetImports& opset_imports,
    std::vector<InferredValue> inputs, bool strict, ShapeInferenceState& state);

// Fills a registry with the built-in handlers, family by family.
void register_builtin_shape_handlers(ShapeInferenceRegistry& registry);

}  // namespace ostrel::shape_inference
