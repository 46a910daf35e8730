// What a shape handler works on: InferredValue (what is known of one value),
// ShapeInferenceContext (one node's input and output slots, its attributes,
// the model's opset imports and the minting state) and the small input and
// attribute helpers every handler family shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ir/dtype.h"
#include "ostrel/shape_inference/dim_expr.h"
#include "ostrel/shape_inference/inference_state.h"
#include "ostrel/shape_inference/opset_imports.h"
#include "ostrel/shape_inference/shape_data.h"
#include "ostrel/shape_inference/shape_inference_error.h"
#include "ostrel/shape_inference/value_type.h"

namespace ostrel::ir {
class Node;
}

namespace ostrel::shape_inference {

// A tensor whose element type and every extent (so its rank) are known.
struct InferredTensorType {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<DimExpr> shape;

  std::size_t rank() const { return shape.size(); }
  bool operator==(const InferredTensorType&) const = default;
};

// Independent parts; all absent means nothing is known. `element_type` is
// the element type of a tensor whose extents are not known (a full
// `tensor_type` supersedes it): consumers still need it to size and run.
struct InferredValue {
  std::optional<InferredTensorType> tensor_type;
  std::optional<ShapeData> known_values;
  std::optional<ValueType> value_type;
  std::optional<ir::DataType> element_type;
};

using InferStatus = tl::expected<void, ShapeInferenceError>;

class ShapeInferenceContext {
 public:
  ShapeInferenceContext(std::vector<InferredValue> inputs, std::size_t output_count, const ir::Node& node,
                        const OpsetImports& opset_imports, ShapeInferenceState& state, bool strict);

  std::vector<InferredValue> inputs;
  std::vector<InferredValue> outputs;
  const ir::Node& node;
  const OpsetImports& opset_imports;
  ShapeInferenceState& state;
  bool strict;

  // Replace one part of output i; an index past the last output drops it.
  void set_output_type(std::size_t i, InferredTensorType type);
  void set_output_known_values(std::size_t i, ShapeData data);
  // The element type alone, for an output whose extents stay unknown.
  void set_output_element_type(std::size_t i, ir::DataType dtype);

  // The version in force for `domain` ("ai.onnx" read as the default domain):
  // the node's own version when the node is of that domain and the version
  // lies in 1..=1000, else the model's import, else 1.
  uint64_t opset_version(std::string_view domain) const;

  DimExpr fresh_symbol() { return state.fresh_symbol(); }

  const std::string& op_type() const;
  // Number of the node's input positions, and whether position i holds a value.
  std::size_t node_input_count() const;
  bool node_input_present(std::size_t i) const;

  // Input i's tensor type when its slot exists and holds one.
  const InferredTensorType* input_type(std::size_t i) const;
  // Input i's element type, from its tensor type or its element type alone.
  std::optional<ir::DataType> input_element_type(std::size_t i) const;
  // Input i's known values when its slot exists and holds them.
  const ShapeData* input_known(std::size_t i) const;

  // Input i's known values as integers when every entry is a constant; float
  // data gives an empty list.
  std::optional<std::vector<int64_t>> input_ints(std::size_t i) const;
  // An Ints attribute, copied; any other kind or none gives nothing.
  std::optional<std::vector<int64_t>> attribute_ints(std::string_view name) const;
  std::optional<int64_t> attribute_int(std::string_view name) const;
  // Fails with InvalidRank when input i is present, typed and not 1-D.
  InferStatus require_1d_input(std::size_t i, std::string_view op) const;
};

// An extent from 128-bit arithmetic, refused outside 0..=i64::MAX.
tl::expected<int64_t, ShapeInferenceError> checked_extent(std::string_view op, __int128 extent);

}  // namespace ostrel::shape_inference
