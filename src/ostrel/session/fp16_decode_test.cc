// Half-precision weight decode: the trigger, the rewrite of initializers,
// values, attributes and bodies, and the f32 -> f16 rounding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/session/fp16_decode.h"
#include "ostrel/session/test_util.h"

namespace ostrel::session {
namespace {

using testing::GraphBuilder;

// Copies the floats as the host stores them, so the byte patterns expected in these tests assume a
// little-endian machine.
std::vector<uint8_t> f32_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Reads the two result bytes back as one number, so that cases can be written as half-precision
// bit patterns.
uint16_t half_of(float f) {
  auto h = f32_bytes_to_f16(f32_bytes({f}));
  EXPECT_TRUE(h);
  uint16_t bits = 0;
  std::memcpy(&bits, h->data(), 2);
  return bits;
}

// Just above 1 the half values lie 2^-10 apart, so odd multiples of 2^-11 are ties: 1 + 2^-11
// falls between 0x3c00 and 0x3c01 and takes the even 0x3c00, while 1 + 3 * 2^-11 falls between
// 0x3c01 and 0x3c02 and takes 0x3c02. At the top, 65520 is midway between 65504 and 65536, which a
// half cannot hold.
TEST(Fp16Decode, RoundsToNearestEven) {
  // The bit patterns numpy's float32 -> float16 gives.
  const std::pair<float, uint16_t> cases[] = {
      {1.0f, 0x3c00},
      {-2.5f, 0xc100},
      {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},  // halfway past the largest half: ties to even overflow
      {1e9f, 0x7c00},
      {-1e9f, 0xfc00},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -24), 0x0001},      // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},      // half of it: ties to even (0)
      {std::ldexp(3.0f, -26), 0x0001},      // three quarters: up
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie: stays even
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // tie: up to even
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (auto [f, bits] : cases) EXPECT_EQ(half_of(f), bits) << f;
  const uint16_t nan = half_of(std::numeric_limits<float>::quiet_NaN());
  // A half is NaN when its five exponent bits are all set and its mantissa is not zero. The
  // payload bits are left open, so the test does not depend on how they are carried over.
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
  // Trailing bytes are refused rather than dropped.
  std::vector<uint8_t> ten(10, 0);
  auto refused = f32_bytes_to_f16(ten);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "10 bytes of Float32 data are not a whole number of values");
}

ir::TensorData f32_tensor(std::vector<uint64_t> dims, std::initializer_list<float> values) {
  ir::TensorData t;
  t.dtype = ir::DataType::Float32;
  t.dims = std::move(dims);
  t.data = f32_bytes(values);
  return t;
}

// MatMulNBits(X, B, scales) -> Y; Cast(Y, to=1) -> C; a foreign Cast;
// If(cond) whose then-branch holds a Float32 initializer and a Constant.
struct Model {
  GraphBuilder b;
  ir::ValueId scales, extra, y, c;
  ir::NodeId cast, foreign, branch;
  std::shared_ptr<const ir::Graph> body;

  // The scale type is the one thing that varies between models, because it decides whether the
  // rewrite is triggered.
  explicit Model(ir::DataType scale_type) {
    b.g.opset_imports["com.microsoft"] = 1;
    ir::ValueId x = b.input("X", {1, 4});
    ir::ValueId w = b.value("B", {2, 1, 2}, ir::DataType::Uint8);
    ir::TensorData wt;
    wt.dtype = ir::DataType::Uint8;
    wt.dims = {2, 1, 2};
    wt.data = {1, 2, 3, 4};
    b.g.set_initializer(w, ir::InitializerData::Inline{wt});
    scales = b.value("scales", {2}, scale_type);
    ir::TensorData st = f32_tensor({2}, {0.5f, 2.0f});
    // 0x3800 and 0x4000 are 0.5 and 2.0 as halves, low byte first, so both model variants hold the
    // same scales.
    if (scale_type == ir::DataType::Float16) {
      st.dtype = ir::DataType::Float16;
      st.data = {0, 0x38, 0, 0x40};
    }
    b.g.set_initializer(scales, ir::InitializerData::Inline{st});
    // No node reads this weight, which shows that the rewrite covers initializers other than the
    // scales that trigger it.
    extra = b.weight("extra", {2}, {1.5f, -3.0f});
    y = b.value("Y", {1, 2});
    b.node("MatMulNBits", {x, w, scales}, {y}, "com.microsoft", "mm");
    c = b.value("C", {1, 2});
    cast = b.node("Cast", {y}, {c}, "", "cast");
    b.g.node_mut(cast).attributes.emplace("to", ir::AttributeValue::Int{1});
    ir::ValueId f = b.value("F", {1, 2});
    // Differs from the Cast above only in its domain, name and output, so a rewrite that ignored
    // the domain would change its `to` and be noticed.
    foreign = b.node("Cast", {y}, {f}, "com.example", "foreign");
    b.g.node_mut(foreign).attributes.emplace("to", ir::AttributeValue::Int{1});

    GraphBuilder then;
    ir::ValueId k = then.weight("k", {1}, {0.25f});
    ir::ValueId out = then.value("out", {1});
    ir::NodeId constant = then.node("Constant", {}, {out}, "", "const");
    then.g.node_mut(constant).attributes.emplace("value", ir::AttributeValue::Tensor{f32_tensor({1}, {4.0f})});
    then.output(out);
    (void)k;
    // The model holds on to the original body. That keeps its address from being reused, so
    // comparing pointers after the rewrite really tells a copy from the original.
    body = std::make_shared<const ir::Graph>(std::move(then.g));
    ir::ValueId cond = b.input("cond", {}, ir::DataType::Bool);
    ir::ValueId r = b.value("R", {1});
    branch = b.node("If", {cond}, {r}, "", "if");
    b.g.node_mut(branch).attributes.emplace("then_branch", ir::AttributeValue::Graph{body});
    // The same pointer goes into the attribute and the map, so that the test can check that both
    // still share one body afterwards.
    b.g.subgraphs.emplace(ir::SubgraphKey{branch, "then_branch"}, body);
    b.output(c);
    b.output(r);
  }
};

// Takes away one condition at a time: first the GPU flag, then the request, then the Float32
// scales. In the last case `extra` is still Float32, and it must not set off the rewrite on its
// own.
TEST(Fp16Decode, NothingWithoutTheFlagsOrATrigger) {
  Model m(ir::DataType::Float32);
  const ir::Graph before = m.b.g;
  EXPECT_EQ(decode_fp16_weights(m.b.g, nullptr, true, false), false);
  EXPECT_EQ(decode_fp16_weights(m.b.g, nullptr, false, true), false);
  EXPECT_EQ(m.b.g.initializers, before.initializers);

  Model half(ir::DataType::Float16);
  EXPECT_EQ(decode_fp16_weights(half.b.g, nullptr, true, true), false);
  EXPECT_EQ(half.b.g.value(half.extra).dtype, ir::DataType::Float32);
}

TEST(Fp16Decode, RewritesInitializersValuesAttributesAndBodies) {
  Model m(ir::DataType::Float32);
  // No weight store is needed, since the initializers of this model are inline.
  auto r = decode_fp16_weights(m.b.g, nullptr, true, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  const ir::Graph& g = m.b.g;
  const ir::TensorData& extra = g.initializers.at(m.extra).as<ir::InitializerData::Inline>()->tensor;
  EXPECT_EQ(extra.dtype, ir::DataType::Float16);
  // The halves are 0x3e00 and 0xc200, stored low byte first.
  EXPECT_EQ(extra.data, (std::vector<uint8_t>{0x00, 0x3e, 0x00, 0xc2}));  // 1.5, -3.0
  // Y and C have no data of their own; their declared types must follow all the same, or they
  // would disagree with the converted scales and Cast.
  for (ir::ValueId v : {m.scales, m.extra, m.y, m.c}) EXPECT_EQ(g.value(v).dtype, ir::DataType::Float16);
  EXPECT_EQ(g.node(m.cast).attribute("to")->as<ir::AttributeValue::Int>()->value, 10);
  EXPECT_EQ(g.node(m.foreign).attribute("to")->as<ir::AttributeValue::Int>()->value, 1);

  // The branch attribute and the subgraph map hold one retyped body, its
  // initializer and Constant converted too.
  const auto& attr_body = g.node(m.branch).attribute("then_branch")->as<ir::AttributeValue::Graph>()->value;
  const auto& map_body = g.subgraphs.at(ir::SubgraphKey{m.branch, "then_branch"});
  EXPECT_EQ(attr_body, map_body);
  // The source body is shared and const, so the rewrite has to put a new object in its place.
  EXPECT_NE(attr_body, m.body);
  for (const ir::Value& v : attr_body->values) EXPECT_NE(v.dtype, ir::DataType::Float32);
  for (const auto& [id, data] : attr_body->initializers)
    EXPECT_EQ(data.as<ir::InitializerData::Inline>()->tensor.dtype, ir::DataType::Float16);
  const ir::Node& constant = *attr_body->nodes.begin();
  // 4.0 is 0x4400 as a half. The tensor sits in an attribute of a node inside the body, so this
  // covers the path from an attribute to a graph and back to an attribute.
  EXPECT_EQ(constant.attribute("value")->as<ir::AttributeValue::Tensor>()->value.data,
            (std::vector<uint8_t>{0x00, 0x44}));
}

TEST(Fp16Decode, TrailingBytesRefuseTheWholeRewrite) {
  Model m(ir::DataType::Float32);
  ir::TensorData odd = f32_tensor({2}, {1.0f, 2.0f});
  // Ten bytes are two floats and a half. The dims still say 2, so it is the byte length alone that
  // causes the refusal.
  odd.data.resize(10);
  m.b.g.set_initializer(m.extra, ir::InitializerData::Inline{odd});
  // Taken after the odd tensor went in, so any difference found later comes from the refused call.
  const ir::Graph before = m.b.g;
  auto r = decode_fp16_weights(m.b.g, nullptr, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "graph construction failed: initializer extra: 10 bytes of Float32 data are not a whole number of values");
  // The scales could have been converted without trouble. Finding them unchanged, and Y still
  // Float32, shows that nothing is written until everything has converted.
  EXPECT_EQ(m.b.g.initializers, before.initializers);
  EXPECT_EQ(m.b.g.value(m.y).dtype, ir::DataType::Float32);
}

}  // namespace
}  // namespace ostrel::session
