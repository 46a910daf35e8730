// Pad, depth-space and signal handlers: known values give constants,
// unknown ones fresh symbols, and bad values the exact refusals.
#include <gtest/gtest.h>

#include "ostrel/shape_inference/test_util.h"

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::AttributeValue;
using ir::DataType;
using Outputs = tl::expected<std::vector<InferredValue>, ShapeInferenceError>;
using Shape = std::vector<DimExpr>;
constexpr DataType F = DataType::Float32;
constexpr DataType I = DataType::Int64;

// Runs single nodes through the built-in registry with the default domain at opset 18. GoogleTest
// builds a new fixture for each test, so a test may change the imports without affecting the
// others.
class PadSignalShapes : public ::testing::Test {
 protected:
  // The state is rebuilt on each call, so fresh symbols start again at kI and an expectation can
  // name S(kI) whatever ran before it.
  Outputs run(const ir::Node& node, std::vector<InferredValue> inputs) {
    state = ShapeInferenceState{SymbolId{kI}};
    return infer_node_shapes(ShapeInferenceRegistry::builtin(), node, imports, std::move(inputs), false, state);
  }
  // A failed inference is recorded as a test failure and gives an empty shape, so the test carries
  // on. A missing tensor type also gives an empty shape but records nothing itself; the caller's
  // comparison with a non-empty shape catches it.
  Shape shape_of(const Outputs& out) {
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out || !out->at(0).tensor_type) return {};
    return out->at(0).tensor_type->shape;
  }
  std::string error_of(const Outputs& out) { return out ? std::string("<no error>") : out.error().message(); }

  ShapeInferenceState state{SymbolId{kI}};
  OpsetImports imports{{"", 18}};
};

// Takes the node by value and returns the changed copy, so calls can be nested to set several
// attributes.
ir::Node with(ir::Node n, std::string name, AttributeValue v) {
  set_attr(n, std::move(name), std::move(v));
  return n;
}

std::vector<DimExpr> Cs(std::vector<int64_t> v) {
  std::vector<DimExpr> out;
  for (int64_t x : v) out.push_back(C(x));
  return out;
}

// Pads list every begin amount first, then every end amount. In the first case axis 2 has 1 at
// each end, so 4 + 1 + 1 = 6.
TEST_F(PadSignalShapes, Pad) {
  const InferredValue x = T(F, {C(1), C(3), C(4), C(4)});
  EXPECT_EQ(shape_of(run(make_node("Pad", 2), {x, K(I, Cs({0, 0, 1, 1, 0, 0, 1, 1}))})), Cs({1, 3, 6, 6}));
  // Negative pads crop: 4 - 1 - 1 = 2.
  EXPECT_EQ(shape_of(run(make_node("Pad", 2), {x, K(I, Cs({0, 0, -1, -1, 0, 0, -1, -1}))})), Cs({1, 3, 2, 2}));
  // Cropping more than the axis holds is refused: 4 - 3 - 2 = -1.
  EXPECT_EQ(error_of(run(make_node("Pad", 2), {x, K(I, Cs({0, 0, -3, 0, 0, 0, -2, 0}))})),
            "op `Pad`: inferred extent -1 is outside 0..=isize::MAX");
  // Input 3 selects the axes, and the empty value holds the place of input 2. Axis -1 is axis 3 at
  // rank 4, so only that extent grows: 4 + 2 + 3 = 9.
  EXPECT_EQ(shape_of(run(make_node("Pad", 4), {x, K(I, Cs({2, 3})), InferredValue{}, K(I, Cs({-1}))})),
            Cs({1, 3, 4, 9}));
  EXPECT_EQ(error_of(run(make_node("Pad", 4), {x, K(I, Cs({2, 3})), InferredValue{}, K(I, Cs({4}))})),
            "op `Pad`: axis 4 is out of range for rank 4");
  // Duplicates are found after negative axes are resolved: -3 + 4 = 1, the same axis as the first
  // entry.
  EXPECT_EQ(error_of(run(make_node("Pad", 4), {x, K(I, Cs({0, 0, 0, 0})), InferredValue{}, K(I, Cs({1, -3}))})),
            "op `Pad`: axis 1 appears more than once");
  EXPECT_EQ(error_of(run(make_node("Pad", 4), {x, K(I, Cs({1, 1})), InferredValue{}, K(I, Cs({2, 3}))})),
            "op `Pad`: pads has 2 entries but 2 selected axes require 4");
  // A symbolic extent survives a zero total; unknown pads give fresh symbols on the padded axes only.
  EXPECT_EQ(shape_of(run(make_node("Pad", 2), {T(F, {S(1), C(2)}), K(I, Cs({0, 1, 0, 1}))})), (Shape{S(1), C(4)}));
  // The axes are known but the pad amounts are not, so axis 0 takes the first fresh symbol and the
  // rest keep their extents.
  EXPECT_EQ(shape_of(run(make_node("Pad", 4), {x, T(I, {C(2)}), InferredValue{}, K(I, Cs({0}))})),
            (Shape{S(kI), C(3), C(4), C(4)}));
  // The attribute form takes precedence over a pads input.
  auto attr = with(make_node("Pad", 2), "pads", AttributeValue::Ints{{0, 0, 0, 1, 0, 0, 0, 1}});
  // The attribute adds 1 at each end of axis 3, giving 6; the all-zero input would have left it at
  // 4.
  EXPECT_EQ(shape_of(run(attr, {x, K(I, Cs({0, 0, 0, 0, 0, 0, 0, 0}))})), Cs({1, 3, 4, 6}));
}

TEST_F(PadSignalShapes, DepthSpace) {
  const auto block = [](std::string op, int64_t b) { return with(make_node(op, 1), "blocksize", AttributeValue::Int{b}); };
  // Each 2x2 block moves into the channels: 3 * 4 = 12, with height 4 / 2 and width 6 / 2.
  EXPECT_EQ(shape_of(run(block("SpaceToDepth", 2), {T(F, Cs({1, 3, 4, 6}))})), Cs({1, 12, 2, 3}));
  EXPECT_EQ(error_of(run(block("SpaceToDepth", 2), {T(F, Cs({1, 3, 5, 6}))})),
            "op `SpaceToDepth`: height dimension 5 is not divisible by blocksize (2)");
  // The reverse direction: 8 / 4 = 2 channels, with height 2 * 2 and width 3 * 2.
  EXPECT_EQ(shape_of(run(block("DepthToSpace", 2), {T(F, Cs({1, 8, 2, 3}))})), Cs({1, 2, 4, 6}));
  EXPECT_EQ(error_of(run(block("DepthToSpace", 2), {T(F, Cs({1, 6, 2, 3}))})),
            "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize\u00b2 (4)");
  // 3037000500 is the smallest blocksize whose square exceeds the i64 maximum; 3037000499 squared
  // still fits.
  EXPECT_EQ(error_of(run(block("DepthToSpace", 3037000500), {T(F, Cs({1, 8, 2, 3}))})),
            "op `DepthToSpace`: blocksize\u00b2 overflows i64 for blocksize 3037000500");
  EXPECT_EQ(error_of(run(with(block("DepthToSpace", 2), "mode", AttributeValue::String{"dcr"}),
                         {T(F, Cs({1, 8, 2, 3}))})),
            "op `DepthToSpace`: mode must be DCR or CRD, found dcr");
  // Leaving out blocksize must fail; the message is not pinned here.
  EXPECT_FALSE(run(make_node("SpaceToDepth", 1), {T(F, Cs({1, 3, 4, 6}))}));
}

TEST_F(PadSignalShapes, SignalOperators) {
  // ONNX introduced these operators in opset 17.
  imports[""] = 17;
  const InferredValue signal = T(F, Cs({2, 16, 1}));
  // The last axis holds real and imaginary parts, so a real signal's 1 becomes 2.
  EXPECT_EQ(shape_of(run(make_node("DFT", 1), {signal})), Cs({2, 16, 2}));
  // A one-sided transform keeps 16 / 2 + 1 = 9 bins.
  EXPECT_EQ(shape_of(run(with(make_node("DFT", 1), "onesided", AttributeValue::Int{1}), {signal})), Cs({2, 9, 2}));
  EXPECT_EQ(shape_of(run(make_node("DFT", 2), {signal, K(I, {C(32)}, true)})), Cs({2, 32, 2}));
  // Axis 2 exists at rank 3 but holds the real and imaginary parts, so it cannot be transformed.
  EXPECT_EQ(error_of(run(with(make_node("DFT", 1), "axis", AttributeValue::Int{2}), {signal})),
            "op `DFT`: axis 2 is invalid for a tensor of rank 3");

  // An input given without a type or values stands for a left-out one.
  const auto stft = [&](std::vector<InferredValue> inputs) {
    ir::Node n = make_node("STFT", inputs.size());
    // Clearing the name in place keeps later inputs at their positions, so frame_length is still
    // input 3 when the window is left out.
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!inputs[i].tensor_type && !inputs[i].known_values) n.inputs[i] = std::nullopt;
    return run(n, inputs);
  };
  const InferredValue step = K(I, {C(3)}, true);
  // Frames: (10 - 4) / 3 + 1 = 3. Bins: 4 / 2 + 1 = 3, as STFT is one-sided by default.
  EXPECT_EQ(shape_of(stft({T(F, Cs({1, 10, 1})), step, InferredValue{}, K(I, {C(4)}, true)})), Cs({1, 3, 3, 2}));
  EXPECT_EQ(error_of(stft({T(F, Cs({1, 10, 1})), step, T(F, {C(5)}), K(I, {C(4)}, true)})),
            "op `STFT`: window length 5 must equal frame_length 4");
  EXPECT_EQ(error_of(stft({T(F, Cs({1, 10, 1})), step})),
            "op `STFT`: either optional window or frame_length must be provided");

  // 11 is ONNX's number for double, hence the Float64 expected below.
  auto window = with(make_node("HannWindow", 1), "output_datatype", AttributeValue::Int{11});
  auto out = run(window, {K(I, {C(10)}, true)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at(0).tensor_type, (InferredTensorType{DataType::Float64, Cs({10})}));
}

}  // namespace
}  // namespace ostrel::shape_inference
