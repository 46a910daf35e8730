/*
 * Stores shape handlers by operator and opset version, and runs the one that applies to a node.
 * Registration keeps each operator's list sorted by since-version, and lookup relies on that order
 * for its binary search. Inference picks the node's version, looks up the handler, runs it on a
 * context that borrows the inputs, then fills in element types for outputs left untyped. Handler
 * errors and symbol exhaustion end the call before that last step.
 */
#include "ostrel/shape_inference/registry.h"

#include <algorithm>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/output_types.h"

namespace ostrel::shape_inference {

ShapeInferenceRegistry ShapeInferenceRegistry::with_builtins() {
  ShapeInferenceRegistry registry;
  register_builtin_shape_handlers(registry);
  return registry;
}

const ShapeInferenceRegistry& ShapeInferenceRegistry::builtin() {
  // Function-local static: built once, thread-safe, never during static init.
  static const ShapeInferenceRegistry registry = with_builtins();
  return registry;
}

void ShapeInferenceRegistry::register_handler(std::string_view domain, std::string_view op_type,
                                              uint64_t since_version, ShapeHandler handler) {
  // Indexing creates an empty list for an operator seen for the first time, so the insertion below
  // needs no special case.
  auto& list = table_[{std::string(normalize_domain(domain)), std::string(op_type)}];
  auto it = std::lower_bound(list.begin(), list.end(), since_version,
                             [](const auto& entry, uint64_t v) { return entry.first < v; });
  if (it != list.end() && it->first == since_version) {
    it->second = handler;
  } else {
    list.insert(it, {since_version, handler});
    // Added only together with a new list entry, so rows_ and the table hold the same number of
    // registrations.
    rows_.push_back({std::string(normalize_domain(domain)), std::string(op_type), since_version});
  }
}

// upper_bound finds the first entry above the version, and the one before it applies. With
// handlers at 1, 11 and 13, version 12 stops at 13 and returns the handler for 11; version 0 stops
// at the beginning and gives nullptr.
ShapeHandler ShapeInferenceRegistry::lookup(std::string_view domain, std::string_view op_type,
                                            uint64_t version) const {
  auto it = table_.find({std::string(normalize_domain(domain)), std::string(op_type)});
  if (it == table_.end()) return nullptr;
  const auto& list = it->second;
  auto pos = std::upper_bound(list.begin(), list.end(), version,
                              [](uint64_t v, const auto& entry) { return v < entry.first; });
  if (pos == list.begin()) return nullptr;
  return std::prev(pos)->second;
}

// Counts versions, not operators: one operator with handlers at 1, 11 and 13 adds 3 here but 1 to
// key_count().
std::size_t ShapeInferenceRegistry::registration_count() const {
  std::size_t n = 0;
  for (const auto& [key, list] : table_) n += list.size();
  return n;
}

uint64_t node_opset_version(const ir::Node& node, const OpsetImports& opset_imports) {
  // A version outside the range, such as 0 or 1001, is passed over rather than refused.
  if (node.version && *node.version >= 1 && *node.version <= 1000) return static_cast<uint64_t>(*node.version);
  if (auto it = opset_imports.find(node.domain); it != opset_imports.end()) {
    return it->second;
  }
  return 1;
}

tl::expected<std::vector<InferredValue>, ShapeInferenceError> infer_node_shapes(
    const ShapeInferenceRegistry& registry, const ir::Node& node, const OpsetImports& opset_imports,
    std::vector<InferredValue> inputs, bool strict, ShapeInferenceState& state) {
  uint64_t version = node_opset_version(node, opset_imports);
  ShapeHandler handler = registry.lookup(node.domain, node.op_type, version);
  std::vector<InferredValue> outputs(node.outputs.size());
  std::vector<std::optional<ir::DataType>> input_types;
  auto type_of = [](const InferredValue& in) { return in.tensor_type ? in.tensor_type->dtype : in.element_type; };
  if (handler) {
    ShapeInferenceContext ctx(std::move(inputs), node.outputs.size(), node, opset_imports, state, strict);
    auto status = handler(ctx);
    if (!status) return tl::unexpected(std::move(status.error()));
    // Exhaustion is recorded in the state, so it has to be checked even when the handler reports
    // success.
    if (auto err = state.exhaustion_error()) return tl::unexpected(std::move(*err));
    outputs = std::move(ctx.outputs);
    // The inputs were moved into the context; they are taken back because the fallback below reads
    // their types.
    inputs = std::move(ctx.inputs);
  }
  // An output whose extents stay unknown still has the element type its
  // operator fixes; without it the value would be typed by a placeholder.
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    InferredValue& out = outputs[k];
    // Whatever type information the handler did set is kept; the rule table only fills a gap.
    if (out.tensor_type || out.element_type || out.value_type) continue;
    // Built at most once, when the first untyped output needs it. Entries stay in input order,
    // with an absent type for an unknown input, because the rules address inputs by position.
    if (input_types.empty() && !inputs.empty())
      for (const InferredValue& in : inputs) input_types.push_back(type_of(in));
    out.element_type = rule_output_element_type(node, k, input_types);
  }
  return outputs;
}

}  // namespace ostrel::shape_inference
