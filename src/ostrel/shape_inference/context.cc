/*
 * Gives shape handlers bounds-checked access to one node's inferred inputs, attributes and output
 * slots. The getters answer null or nullopt for what is not known, so a handler can stop early
 * without failing, and each setter fills one part of an output and leaves its other parts alone.
 * Symbols and their relations go to the state passed in by reference, which therefore outlasts the
 * context. checked_extent stands apart: it narrows wide arithmetic to a valid extent or an error.
 */
#include "ostrel/shape_inference/context.h"

#include <fmt/format.h>

#include "ostrel/ir/graph.h"

namespace ostrel::shape_inference {

// Every output slot starts with nothing known. The node, imports and state are kept as references,
// so they must outlive the context; the inputs are owned.
ShapeInferenceContext::ShapeInferenceContext(std::vector<InferredValue> inputs_in, std::size_t output_count,
                                             const ir::Node& node_in, const OpsetImports& imports,
                                             ShapeInferenceState& state_in, bool strict_in)
    : inputs(std::move(inputs_in)),
      outputs(output_count),
      node(node_in),
      opset_imports(imports),
      state(state_in),
      strict(strict_in) {}

void ShapeInferenceContext::set_output_type(std::size_t i, InferredTensorType type) {
  if (i < outputs.size()) outputs[i].tensor_type = std::move(type);
}

void ShapeInferenceContext::set_output_known_values(std::size_t i, ShapeData data) {
  if (i < outputs.size()) outputs[i].known_values = std::move(data);
}

void ShapeInferenceContext::set_output_element_type(std::size_t i, ir::DataType dtype) {
  // Undefined is ignored rather than stored, so it cannot wipe out an element type set earlier.
  if (i < outputs.size() && dtype != ir::DataType::Undefined) outputs[i].element_type = dtype;
}

uint64_t ShapeInferenceContext::opset_version(std::string_view domain) const {
  std::string_view wanted = normalize_domain(domain);
  // A version outside the accepted range is not an error: with 0 or 1001 on the node, the lookup
  // falls through to the model's import. Both domains are normalized first, so different spellings
  // of the default domain match.
  if (normalize_domain(node.domain) == wanted && node.version && *node.version >= 1 && *node.version <= 1000) {
    return static_cast<uint64_t>(*node.version);
  }
  if (auto it = opset_imports.find(wanted); it != opset_imports.end()) {
    return it->second;
  }
  return 1;
}

const std::string& ShapeInferenceContext::op_type() const { return node.op_type; }

std::size_t ShapeInferenceContext::node_input_count() const { return node.inputs.size(); }

// Looks at the node's own input list, not at `inputs`: a position can be present here while
// nothing has been inferred about its value.
bool ShapeInferenceContext::node_input_present(std::size_t i) const {
  return i < node.inputs.size() && node.inputs[i].has_value();
}

const InferredTensorType* ShapeInferenceContext::input_type(std::size_t i) const {
  if (i >= inputs.size() || !inputs[i].tensor_type) return nullptr;
  // The pointer refers into `inputs`, so it holds only as long as that slot is left unchanged.
  return &*inputs[i].tensor_type;
}

std::optional<ir::DataType> ShapeInferenceContext::input_element_type(std::size_t i) const {
  if (i >= inputs.size()) return std::nullopt;
  if (inputs[i].tensor_type) return inputs[i].tensor_type->dtype;
  return inputs[i].element_type;
}

const ShapeData* ShapeInferenceContext::input_known(std::size_t i) const {
  if (i >= inputs.size() || !inputs[i].known_values) return nullptr;
  return &*inputs[i].known_values;
}

std::optional<std::vector<int64_t>> ShapeInferenceContext::input_ints(std::size_t i) const {
  const ShapeData* data = input_known(i);
  if (!data) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(data->values.size());
  for (const auto& v : data->values) {
    auto c = v.as_constant();
    // One symbolic entry makes the whole result nullopt, since a partial list would shift
    // positions. An empty list is a different answer, so callers must tell the two apart.
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::optional<std::vector<int64_t>> ShapeInferenceContext::attribute_ints(std::string_view name) const {
  const ir::AttributeValue* attr = node.attribute(name);
  if (!attr) return std::nullopt;
  // A single Int is not widened to a one-element list; it counts as absent here.
  if (const auto* ints = attr->as<ir::AttributeValue::Ints>()) return ints->value;
  return std::nullopt;
}

std::optional<int64_t> ShapeInferenceContext::attribute_int(std::string_view name) const {
  const ir::AttributeValue* attr = node.attribute(name);
  if (!attr) return std::nullopt;
  if (const auto* i = attr->as<ir::AttributeValue::Int>()) return i->value;
  return std::nullopt;
}

InferStatus ShapeInferenceContext::require_1d_input(std::size_t i, std::string_view op) const {
  if (!node_input_present(i)) return {};
  const InferredTensorType* t = input_type(i);
  // An input of unknown type passes, because a wrong rank cannot be shown yet. A scalar has rank 0
  // and is refused.
  if (!t || t->rank() == 1) return {};
  return tl::unexpected(ShapeInferenceError::InvalidRank{std::string(op), i, t->rank(), "input must be a 1-D tensor"});
}

tl::expected<int64_t, ShapeInferenceError> checked_extent(std::string_view op, __int128 extent) {
  if (extent >= 0 && extent <= static_cast<__int128>(INT64_MAX)) return static_cast<int64_t>(extent);
  // fmt has no i128 formatting on every build; print through two halves.
  std::string text;
  {
    bool neg = extent < 0;
    // Converting to unsigned before negating keeps the most negative value from overflowing.
    unsigned __int128 mag = neg ? -static_cast<unsigned __int128>(extent) : static_cast<unsigned __int128>(extent);
    do {
      // Digits come out lowest first, so each goes in at the front: for -12 the text grows from
      // "2" to "12", and the sign is added last.
      text.insert(text.begin(), char('0' + int(mag % 10)));
      mag /= 10;
    } while (mag != 0);
    if (neg) text.insert(text.begin(), '-');
  }
  return tl::unexpected(
      ShapeInferenceError::invalid(std::string(op), fmt::format("inferred extent {} is outside 0..=isize::MAX", text)));
}

}  // namespace ostrel::shape_inference
