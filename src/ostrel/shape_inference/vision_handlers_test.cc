// Node-level tables for the pooling, convolution, GridSample, AffineGrid and
// Resize handlers.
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

InferredValue f(Shape s) { return T(F, std::move(s)); }
// A one-dimensional Float32 input whose contents are known too, for handlers that read values such
// as Resize scales. The extent is taken from v before v is moved away.
InferredValue floats(std::vector<double> v) {
  InferredValue k;
  k.tensor_type = InferredTensorType{F, {C(static_cast<int64_t>(v.size()))}};
  k.known_values = ShapeData::from_f64_vec(F, std::move(v));
  return k;
}

class VisionHandlers : public ::testing::Test {
 protected:
  // Replacing the state makes each run independent: symbols minted by an earlier run do not shift
  // those of the next. imports is read at call time, so a test can switch opset between runs.
  Outputs run(const ir::Node& node, std::vector<InferredValue> inputs) {
    state = ShapeInferenceState{SymbolId{kI}};
    return infer_node_shapes(ShapeInferenceRegistry::builtin(), node, imports, std::move(inputs), false, state);
  }
  // EXPECT_TRUE does not stop the test, so the second check keeps a failed or untyped result from
  // being dereferenced; such a result records a failure and yields an empty shape.
  Shape shape_of(const Outputs& out, std::size_t i = 0) {
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out || !out->at(i).tensor_type) {
      ADD_FAILURE() << "output " << i << " untyped";
      return {};
    }
    return out->at(i).tensor_type->shape;
  }
  std::string error_of(const Outputs& out) { return out ? std::string("<no error>") : out.error().message(); }

  ShapeInferenceState state{SymbolId{kI}};
  OpsetImports imports{{"", 20}};
};

ir::Node with(ir::Node n, std::string name, AttributeValue v) {
  set_attr(n, std::move(name), std::move(v));
  return n;
}
AttributeValue ints(std::vector<int64_t> v) { return AttributeValue::Ints{std::move(v)}; }
AttributeValue one(int64_t v) { return AttributeValue::Int{v}; }
AttributeValue str(std::string v) { return AttributeValue::String{std::move(v)}; }

TEST_F(VisionHandlers, Pooling) {
  auto pool = [](std::vector<std::pair<std::string, AttributeValue>> attrs, size_t outputs = 1) {
    ir::Node n = make_node("MaxPool", 1, outputs);
    for (auto& [k, v] : attrs) set_attr(n, k, v);
    return n;
  };
  const Shape x32 = {C(1), C(3), C(32), C(32)};
  // Without ceil_mode the count rounds down: (32 - 3) / 2 gives 14, plus 1 is 15. With it, 29 / 2
  // rounds up to 15, giving 16.
  auto out = run(pool({{"kernel_shape", ints({3, 3})}, {"strides", ints({2, 2})}}, 2), {f(x32)});
  EXPECT_EQ(shape_of(out), (Shape{C(1), C(3), C(15), C(15)}));
  EXPECT_EQ(out->at(1).tensor_type->dtype, DataType::Int64);
  out = run(pool({{"kernel_shape", ints({3, 3})}, {"strides", ints({2, 2})}, {"ceil_mode", one(1)}}), {f(x32)});
  EXPECT_EQ(shape_of(out), (Shape{C(1), C(3), C(16), C(16)}));
  struct Case {
    int64_t in;
    std::vector<int64_t> pads;
    bool ceil;
    int64_t want;
  };
  // Kernel 2, stride 2. Extent 5 gives 3 with or without the end pad. Extent 4 with end pad 1
  // would round up to ceil(3 / 2) + 1 = 3, but that third window would start at 4, wholly in the
  // padding, so it is dropped and 2 remain. In the last case kernel 5 does not fit extent 2, and
  // the result is 0, not negative.
  for (const Case& c : {Case{5, {0, 1}, true, 3}, {5, {0, 0}, true, 3}, {4, {0, 1}, true, 2}, {2, {0, 0}, false, 0}}) {
    ir::Node n = pool({{"kernel_shape", ints({c.in == 2 ? 5 : 2})}, {"strides", ints({2})}, {"pads", ints(c.pads)},
                       {"ceil_mode", one(c.ceil ? 1 : 0)}});
    EXPECT_EQ(shape_of(run(n, {f({C(1), C(1), C(c.in)})})), (Shape{C(1), C(1), C(c.want)})) << c.in;
  }
  // SAME ignores the kernel; explicit pads override auto_pad.
  ir::Node same = with(make_node("AveragePool", 1), "auto_pad", str("SAME_UPPER"));
  set_attr(same, "kernel_shape", ints({4}));
  set_attr(same, "strides", ints({2}));
  EXPECT_EQ(shape_of(run(same, {f({C(1), C(1), C(7)})})), (Shape{C(1), C(1), C(4)}));
  // Pads of zero still count as explicit: (7 - 4) / 2 rounds down to 1, plus 1 gives 2, where SAME
  // gave 7 / 2 rounded up, 4.
  set_attr(same, "pads", ints({0, 0}));
  EXPECT_EQ(shape_of(run(same, {f({C(1), C(1), C(7)})})), (Shape{C(1), C(1), C(2)}));
  // A symbolic extent gives a fresh symbol.
  EXPECT_EQ(shape_of(run(pool({{"kernel_shape", ints({2})}}), {f({C(1), C(1), S(3)})}))[2], S(kI));
  EXPECT_EQ(error_of(run(pool({{"kernel_shape", ints({2})}}), {f(x32)})),
            error_of(tl::unexpected(ShapeInferenceError::invalid("MaxPool", "attribute kernel_shape has 1 values but "
                                                                            "spatial rank is 2"))));
  EXPECT_NE(error_of(run(pool({}), {f(x32)})).find("kernel_shape"), std::string::npos);
  // Pooling rejects a zero stride, whereas Conv below only loses the extent of that axis.
  EXPECT_NE(error_of(run(pool({{"kernel_shape", ints({2, 2})}, {"strides", ints({0, 1})}}), {f(x32)}))
                .find("kernel_shape, strides, and dilations must be positive"),
            std::string::npos);
  EXPECT_EQ(shape_of(run(make_node("GlobalAveragePool", 1), {f({C(2), C(8), C(7), C(7)})})),
            (Shape{C(2), C(8), C(1), C(1)}));
}

TEST_F(VisionHandlers, Convolution) {
  ir::Node conv = make_node("Conv", 2);
  set_attr(conv, "strides", ints({2, 2}));
  set_attr(conv, "pads", ints({3, 3, 3, 3}));
  // Channels come from the first weight extent, 64; each spatial axis is (224 + 6 - 7) / 2 = 111,
  // plus 1.
  EXPECT_EQ(shape_of(run(conv, {f({C(1), C(3), C(224), C(224)}), f({C(64), C(3), C(7), C(7)})})),
            (Shape{C(1), C(64), C(112), C(112)}));
  // Truncation toward zero; a bad stride is a fresh symbol, not an error.
  ir::Node t = with(make_node("Conv", 2), "strides", ints({2}));
  // (4 - 5) / 2 truncates to 0, plus 1 gives 1; rounding down would give 0.
  EXPECT_EQ(shape_of(run(t, {f({C(1), C(2), C(4)}), f({C(4), C(2), C(5)})})), (Shape{C(1), C(4), C(1)}));
  ir::Node bad = with(make_node("Conv", 2), "strides", ints({0, 1}));
  auto out = shape_of(run(bad, {f({C(1), C(2), C(8), C(8)}), f({C(4), C(2), C(3), C(3)})}));
  EXPECT_EQ(out[2], S(kI));
  // The axis with the valid stride is still computed: 8 - 3 + 1 = 6.
  EXPECT_EQ(out[3], C(6));
  EXPECT_NE(error_of(run(make_node("Conv", 2), {f({C(1), C(2)}), f({C(4), C(2)})})).find("expected [N, C"),
            std::string::npos);

  ir::Node ct = make_node("ConvTranspose", 2);
  set_attr(ct, "group", one(2));
  set_attr(ct, "strides", ints({2, 2}));
  set_attr(ct, "pads", ints({1, 1, 1, 1}));
  set_attr(ct, "output_padding", ints({1, 1}));
  const std::vector<InferredValue> ct_in = {f({C(1), C(16), C(8), C(8)}), f({C(16), C(4), C(3), C(3)})};
  // Channels are the second weight extent times group, 4 * 2 = 8. Each spatial axis is 2 * (8 - 1)
  // + 1 + 3 - 2 = 16: stride steps, output padding, kernel, less both pads.
  EXPECT_EQ(shape_of(run(ct, ct_in)), (Shape{C(1), C(8), C(16), C(16)}));
  // One value for two spatial axes: the first takes 20, and the second becomes unknown instead of
  // falling back to the computed 16.
  set_attr(ct, "output_shape", ints({20}));
  out = shape_of(run(ct, ct_in));
  EXPECT_EQ(out[2], C(20));
  EXPECT_EQ(out[3], S(kI));
}

TEST_F(VisionHandlers, GridSampleAndAffineGrid) {
  EXPECT_EQ(shape_of(run(make_node("GridSample", 2), {f({C(2), C(3), C(10), C(10)}), f({C(2), C(5), C(7), C(2)})})),
            (Shape{C(2), C(3), C(5), C(7)}));
  // An untyped grid still leaves batch and channels known from the image input; only the two
  // spatial extents become fresh symbols.
  EXPECT_EQ(shape_of(run(make_node("GridSample", 2), {f({C(2), C(3), C(10), C(10)}), InferredValue{}})),
            (Shape{C(2), C(3), S(kI), S(kI + 1)}));
  const auto i64 = DataType::Int64;
  EXPECT_EQ(shape_of(run(make_node("AffineGrid", 2), {f({C(4), C(2), C(3)}), K(i64, {C(4), C(3), C(32), C(48)})})),
            (Shape{C(4), C(32), C(48), C(2)}));
  // A size input with three entries is no error here: the run succeeds and leaves the output
  // untyped.
  EXPECT_FALSE(run(make_node("AffineGrid", 2), {f({C(4), C(2), C(3)}), K(i64, {C(4), C(3), C(32)})})->at(0).tensor_type);
}

TEST_F(VisionHandlers, Resize) {
  imports[""] = 10;
  const InferredValue x = f({C(1), C(3), C(10), C(15)});
  // Scaled extents round down: 15 * 0.3 is 4.5, giving 4.
  EXPECT_EQ(shape_of(run(make_node("Resize", 2), {x, floats({1, 1, 0.5, 0.3})})), (Shape{C(1), C(3), C(5), C(4)}));
  EXPECT_NE(error_of(run(make_node("Resize", 2), {x, floats({1, 1, 0, 1})})).find("invalid scale 0"),
            std::string::npos);
  imports[""] = 19;
  ir::Node r = make_node("Resize", 4);
  const InferredValue none;
  // The empty sizes tensor counts as absent, so the scales decide the result and do not conflict
  // with it.
  EXPECT_EQ(shape_of(run(r, {x, none, floats({1, 1, 2, 2}), f({C(0)})})), (Shape{C(1), C(3), C(20), C(30)}));
  const auto i64 = DataType::Int64;
  set_attr(r, "axes", ints({2, 3}));
  set_attr(r, "keep_aspect_ratio_policy", str("not_larger"));
  // not_larger applies the smaller ratio to both axes: min(3 / 10, 3 / 20) = 0.15. That gives 1.5,
  // rounded to 2, and 3. The sizes cover only the two listed axes.
  EXPECT_EQ(shape_of(run(r, {f({C(1), C(1), C(10), C(20)}), none, f({C(0)}), K(i64, {C(3), C(3)})})),
            (Shape{C(1), C(1), C(2), C(3)}));
  EXPECT_NE(error_of(run(r, {x, none, floats({2, 2}), K(i64, {C(3), C(3)})})).find("cannot both"), std::string::npos);
  // At rank 4, axis -1 means 3, so the list names the same axis twice.
  set_attr(r, "axes", ints({-1, 3}));
  EXPECT_NE(error_of(run(r, {x, none, f({C(0)}), K(i64, {C(3), C(3)})})).find("appears more than once"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::shape_inference
