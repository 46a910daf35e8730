/*
 * Answers what element type an operator's output has without looking at any shape. A table built
 * on the first call maps each operator name to a small rule; the public function filters by
 * domain, finds the rule and switches on it. A rule yields a fixed type, copies an input's type or
 * reads an integer attribute. The two helpers turn missing, undefined or out-of-range sources into
 * nothing, so the switch can hand their results straight back to the caller.
 */
#include "ostrel/shape_inference/output_types.h"

#include <string_view>
#include <unordered_map>

#include "ostrel/ir/graph.h"

namespace ostrel::shape_inference {

namespace {

using ir::DataType;

enum class Rule : uint8_t {
  Int64,            // every listed output is Int64
  Bool,             // output 0 is Bool
  SameAsInput0,     // every output has input 0's type
  // Kept apart from SameAsInput0 because a further output may differ in type: Dropout's mask is
  // Bool in later opsets while output 0 keeps the data's type.
  Output0AsInput0,  // output 0 has input 0's type; others are not covered
  SameAsInput1,     // output 0 has input 1's type
  SameAsInput2,     // output 0 has input 2's type
  CastTo,           // output 0 is the "to" attribute's type
  EyeLike,          // "dtype" when given, else input 0's type
  Indexed,          // values as input 0, every index output Int64 (TopK, Unique, MaxPool)
};

// Default-domain operators only; each rule holds for every opset of the
// operator that the runtime accepts.
const std::unordered_map<std::string_view, Rule>& rules() {
  // The map is allocated once and not freed, so no destructor runs at exit and the returned
  // reference stays usable during static destruction. Its string_view keys point at string
  // literals, which live as long as the program; a key taken from a temporary string would dangle.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Rule>();
    // emplace leaves an existing entry alone, so an operator listed in two groups would keep the
    // rule of the earlier one.
    for (std::string_view op : {"Shape", "Size", "NonZero", "ArgMax", "ArgMin", "NonMaxSuppression"})
      t->emplace(op, Rule::Int64);
    for (std::string_view op : {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "And", "Or", "Xor",
                                "Not", "IsNaN", "IsInf"})
      t->emplace(op, Rule::Bool);
    // Data movement: every output carries the data's own elements.
    for (std::string_view op : {"Identity", "Reshape", "Expand", "Squeeze", "Unsqueeze", "Transpose", "Slice",
                                "Flatten", "Tile", "Pad", "Gather", "GatherElements", "GatherND", "Concat", "Split",
                                "DepthToSpace", "SpaceToDepth", "ReverseSequence", "Compress", "Trilu", "ScatterND",
                                "ScatterElements", "Scatter", "Resize", "CenterCropPad"})
      t->emplace(op, Rule::SameAsInput0);
    // Arithmetic, math and reductions keep their first operand's type.
    for (std::string_view op :
         {"Add", "Sub", "Mul", "Div", "Pow", "Mod", "Min", "Max", "Sum", "Mean", "Neg", "Abs", "Relu", "Sqrt", "Exp",
          "Log", "Erf", "Tanh", "Sigmoid", "Reciprocal", "Floor", "Ceil", "Round", "Sign", "Sin", "Cos", "Tan",
          "Asin", "Acos", "Atan", "Sinh", "Cosh", "Asinh", "Acosh", "Atanh", "Softplus", "Softsign", "Elu", "Selu",
          "Celu", "LeakyRelu", "HardSigmoid", "HardSwish", "Mish", "Gelu", "Clip", "Softmax", "LogSoftmax",
          "Hardmax", "Range", "CumSum", "ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd",
          "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare", "MatMul", "Gemm", "Einsum",
          "BitShift", "BitwiseAnd", "BitwiseOr", "BitwiseXor", "BitwiseNot", "Conv", "ConvTranspose",
          "AveragePool", "GlobalAveragePool", "GlobalMaxPool", "InstanceNormalization", "BatchNormalization",
          "LayerNormalization", "Dropout"})
      t->emplace(op, Rule::Output0AsInput0);
    t->emplace("CastLike", Rule::SameAsInput1);
    t->emplace("Where", Rule::SameAsInput1);
    t->emplace("OneHot", Rule::SameAsInput2);
    t->emplace("Cast", Rule::CastTo);
    t->emplace("EyeLike", Rule::EyeLike);
    for (std::string_view op : {"TopK", "Unique", "MaxPool"}) t->emplace(op, Rule::Indexed);
    return t;
  }();
  return *table;
}

// The bounds test must come first, since a node may have fewer inputs than its rule asks for:
// index 2 with two known types gives nothing. Undefined counts as unknown, so it does not reach a
// caller as a real type.
std::optional<DataType> input_type(std::span<const std::optional<DataType>> types, std::size_t i) {
  if (i >= types.size() || !types[i] || *types[i] == DataType::Undefined) return std::nullopt;
  return types[i];
}

// Gives nothing when the attribute is absent, is not an integer, or lies outside the accepted
// numbers.
std::optional<DataType> int_attribute_type(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* attr = node.attribute(name);
  if (attr == nullptr) return std::nullopt;
  const auto* i = attr->as<ir::AttributeValue::Int>();
  // The range is checked on the full integer before conversion, so 0 and negative numbers give
  // nothing.
  if (i == nullptr || i->value < 1 || i->value > ir::kMaxDataTypeNumber) return std::nullopt;
  return ir::data_type_from_onnx(i->value);
}

}  // namespace

std::optional<ir::DataType> rule_output_element_type(const ir::Node& node, std::size_t output,
                                                     std::span<const std::optional<ir::DataType>> input_types) {
  // Another domain may reuse a name such as "Add" with its own meaning, so the table is consulted
  // only for the default domain, in either of its spellings.
  if (!node.domain.empty() && node.domain != "ai.onnx") return std::nullopt;
  auto it = rules().find(node.op_type);
  if (it == rules().end()) return std::nullopt;
  switch (it->second) {
    case Rule::Int64:
      return DataType::Int64;
    case Rule::Bool:
      return output == 0 ? std::optional(DataType::Bool) : std::nullopt;
    case Rule::SameAsInput0:
      return input_type(input_types, 0);
    case Rule::Output0AsInput0:
      return output == 0 ? input_type(input_types, 0) : std::nullopt;
    case Rule::SameAsInput1:
      return output == 0 ? input_type(input_types, 1) : std::nullopt;
    case Rule::SameAsInput2:
      return output == 0 ? input_type(input_types, 2) : std::nullopt;
    case Rule::CastTo:
      return output == 0 ? int_attribute_type(node, "to") : std::nullopt;
    case Rule::EyeLike:
      if (output != 0) return std::nullopt;
      // When "dtype" yields no type, control falls through to input 0's type.
      if (auto t = int_attribute_type(node, "dtype")) return t;
      return input_type(input_types, 0);
    case Rule::Indexed:
      // For TopK on Float32 data, output 0 is Float32 and output 1 is Int64. The index outputs are
      // typed even when the data's type is unknown.
      return output == 0 ? input_type(input_types, 0) : std::optional(DataType::Int64);
  }
  return std::nullopt;
}

}  // namespace ostrel::shape_inference
