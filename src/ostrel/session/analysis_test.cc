// Record utilities, captured outer-scope names and the mask-capacity analysis.
#include <gtest/gtest.h>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/session/captured_names.h"
#include "ostrel/session/mask_capacity.h"
#include "ostrel/session/record_utils.h"
#include "ostrel/session/test_util.h"

namespace ostrel::session {
namespace {

using testing::GraphBuilder;

// Builds small graphs and byte arrays in memory and checks the helpers that read them: decoders,
// dimension conversions, name texts, names captured by nested bodies, and an analysis that follows
// a mask input through its consumers. The mask analysis answers in two layers: the outer result
// fails on an error, while a refusal is a successful result that carries a reason instead of
// appends. Tests therefore assert the outer result before they dereference it. MaskGraph supplies
// the accepted shape; the refusal cases build their own smaller graphs.
TEST(RecordUtils, DecodersReadWholeElements) {
  std::vector<uint8_t> ten(10, 0);
  EXPECT_EQ(read_f32_values(ten).size(), 2u);
  EXPECT_TRUE(read_f32_values(std::vector<uint8_t>(3, 0)).empty());
  // The same eight bytes are one u64 or two u32, low byte first, so the u32 reading is 1 then 0.
  std::vector<uint8_t> one = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_u64_values(one), std::vector<uint64_t>{1});
  EXPECT_EQ(read_u32_values(one), (std::vector<uint32_t>{1, 0}));
  float f = 2.5f;
  std::vector<uint8_t> fb(reinterpret_cast<uint8_t*>(&f), reinterpret_cast<uint8_t*>(&f) + 4);
  EXPECT_EQ(read_f32_values(fb), std::vector<float>{2.5f});
}

TEST(RecordUtils, DimensionConversions) {
  using shape_inference::DimExpr;
  std::vector<DimExpr> consts = {DimExpr::constant(2), DimExpr::constant(3)};
  EXPECT_EQ(dim_exprs_to_constants(consts), (std::vector<int64_t>{2, 3}));
  // One symbolic entry refuses the whole list; no partial result with just the 2 comes back.
  std::vector<DimExpr> mixed = {DimExpr::constant(2), DimExpr::symbol(ir::SymbolId{1})};
  EXPECT_FALSE(dim_exprs_to_constants(mixed));
  // An empty list is a valid scalar shape and yields an engaged, empty vector, which callers must
  // tell apart from a refusal.
  EXPECT_EQ(dim_exprs_to_constants({}), std::vector<int64_t>{});
  // -1 is an acceptable constant but not an acceptable extent, which is where the two conversions
  // differ.
  std::vector<DimExpr> neg = {DimExpr::constant(-1)};
  EXPECT_FALSE(dim_exprs_to_extents(neg));
  EXPECT_EQ(dim_exprs_to_constants(neg), std::vector<int64_t>{-1});
  EXPECT_EQ(positive_extents(std::vector<int64_t>{1, 4}), (std::vector<int64_t>{1, 4}));
  EXPECT_FALSE(positive_extents(std::vector<int64_t>{3, 0}));
  auto zero = dims_to_dim_exprs(std::vector<uint64_t>{0});
  ASSERT_EQ(zero.size(), 1u);
  // Extent 0 becomes an expression without terms, so code that looks at the first term must allow
  // for none.
  EXPECT_TRUE(zero[0].terms().empty());
  EXPECT_EQ(extents_to_static_dims(std::vector<uint64_t>{2}), ir::Shape{ir::Dim::Static(2)});
}

TEST(RecordUtils, NameTexts) {
  GraphBuilder b;
  ir::ValueId named = b.input("x", {1});
  ir::ValueId unnamed = b.g.add_value(ir::DataType::Float32, {});
  std::vector<std::optional<ir::ValueId>> slots = {named, std::nullopt, unnamed};
  EXPECT_EQ(display_optional_name(b.g, slots), (std::vector<std::string>{"x", "<absent>", "<unnamed>"}));
  std::vector<ir::ValueId> ids = {unnamed, named};
  EXPECT_EQ(display_input_name(b.g, ids), (std::vector<std::string>{"<unnamed>", "x"}));

  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  std::vector<std::pair<std::shared_ptr<ep::ExecutionProvider>, ep::ClaimOutcome>> outcomes;
  outcomes.emplace_back(cpu, ep::ClaimOutcome::accepted({}));
  outcomes.emplace_back(cpu, ep::ClaimOutcome::declined("no kernel"));
  EXPECT_EQ(provider_support_lines(outcomes), (std::vector<std::string>{"cpu_ep: supported", "cpu_ep: no kernel"}));
}

// Values named in `outer` get neither a producer nor an input declaration, which is what makes
// them captures. Only the Sum output is defined here, under `defines` or "body_out".
std::shared_ptr<ir::Graph> body_reading(const std::vector<std::string>& outer, const std::string& defines = "") {
  auto body = std::make_shared<ir::Graph>();
  std::vector<std::optional<ir::ValueId>> ins;
  for (const auto& name : outer) {
    ir::ValueId v = body->add_value(ir::DataType::Float32, {});
    body->value_mut(v).name = name;
    ins.push_back(v);
  }
  ir::ValueId out = body->add_value(ir::DataType::Float32, {});
  body->value_mut(out).name = defines.empty() ? "body_out" : defines;
  ir::Node n;
  n.op_type = "Sum";
  n.inputs = ins;
  n.outputs = {out};
  body->add_node(std::move(n));
  body->add_graph_output(out);
  return body;
}

TEST(CapturedOuterNames, NestedBodiesAndParentDefinitions) {
  // Loop body reads "scale"; its nested If branch reads "scale" and "local",
  // which the body itself defines.
  auto body = body_reading({"scale"}, "local");
  ir::ValueId unnamed = body->add_value(ir::DataType::Float32, {});
  (void)unnamed;  // an unnamed value without producer contributes nothing
  // NodeId{0} is the Sum, the body's only node. The nested "local" resolves to that node's output,
  // while "scale" has to travel up through both levels.
  body->subgraphs[{ir::NodeId{0}, "then_branch"}] = body_reading({"scale", "local"});
  EXPECT_EQ(captured_outer_names(*body), (std::set<std::string>{"scale"}));

  GraphBuilder b;
  ir::ValueId x = b.input("x", {1});
  ir::ValueId y = b.value("y", {1});
  b.node("Relu", {x}, {y});
  EXPECT_TRUE(captured_outer_names(b.g).empty());
}

// past_key -> Concat -> present_key (output); mask -> Add(mask, MatMul(q,
// Transpose(concat))) -> Softmax -> ...
struct MaskGraph {
  GraphBuilder b;
  ir::ValueId mask, concat_out, add_out;
  ir::NodeId concat;

  // Lengths must agree along axis 2: 3 past entries plus 1 new one give 4, the mask's last extent.
  // Without softmax_axis the attribute is left off, so the opset decides the axis.
  explicit MaskGraph(std::optional<int64_t> softmax_axis, uint64_t opset = 17) {
    b.g.opset_imports[""] = opset;
    mask = b.input("mask", {1, 1, 4, 4});
    ir::ValueId past = b.input("past_key", {1, 1, 3, 8});
    ir::ValueId cur = b.input("key", {1, 1, 1, 8});
    ir::ValueId q = b.input("q", {1, 1, 4, 8});
    concat_out = b.value("present_key", {1, 1, 4, 8});
    concat = b.node("Concat", {past, cur}, {concat_out});
    b.g.node_mut(concat).attributes.emplace("axis", ir::AttributeValue::Int{2});
    b.output(concat_out);
    ir::ValueId kt = b.value("kt", {1, 1, 8, 4});
    b.node("Transpose", {concat_out}, {kt});
    ir::ValueId scores = b.value("scores", {1, 1, 4, 4});
    b.node("MatMul", {q, kt}, {scores});
    add_out = b.value("masked", {1, 1, 4, 4});
    b.node("Add", {scores, mask}, {add_out});
    ir::ValueId probs = b.value("probs", {1, 1, 4, 4});
    ir::NodeId sm = b.node("Softmax", {add_out}, {probs});
    if (softmax_axis) b.g.node_mut(sm).attributes.emplace("axis", ir::AttributeValue::Int{*softmax_axis});
    ir::ValueId ctx = b.value("ctx", {1, 1, 4, 8});
    // This product sums over the last axis of probs, so ctx takes its 4 from q and its 8 from the
    // keys. It can be a graph output without exposing the mask's length.
    b.node("MatMul", {probs, concat_out}, {ctx});
    b.output(ctx);
  }
};

TEST(MaskCapacity, CausalMaskIntoSoftmaxIsFreezable) {
  MaskGraph m(-1);
  auto v = analyze_mask_capacity(m.b.g, m.mask, false);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->freezable()) << *v->reason();
  EXPECT_EQ(*v->appends(), std::set<ir::NodeId>{m.concat});
  // No mask is passed here: the function finds the candidates itself and must agree with the
  // analysis of the single mask.
  auto all = freezable_kv_appends(m.b.g);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::set<ir::NodeId>{m.concat});
}

TEST(MaskCapacity, SoftmaxAxisDefaultsDependOnOpset) {
  // Before opset 13 Softmax defaults to axis 1, which is not the last axis of these rank 4 scores;
  // from 13 on the default is -1.
  MaskGraph old(std::nullopt, 12);
  auto v12 = analyze_mask_capacity(old.b.g, old.mask, false);
  ASSERT_TRUE(v12 && !v12->freezable());
  EXPECT_NE(v12->reason()->find("normalizes over an axis other than the last"), std::string::npos);
  MaskGraph cur(std::nullopt, 13);
  auto v13 = analyze_mask_capacity(cur.b.g, cur.mask, false);
  ASSERT_TRUE(v13 && v13->freezable());
  // No opset import for the default domain: an error, not a crash.
  MaskGraph none(std::nullopt);
  none.b.g.opset_imports.clear();
  auto err = analyze_mask_capacity(none.b.g, none.mask, false);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("has no opset import"), std::string::npos);
}

TEST(MaskCapacity, Refusals) {
  {
    GraphBuilder b;
    ir::ValueId mask = b.input("mask", {4});
    ir::ValueId s = b.value("s", {});
    // The sum is a graph output too, but as a scalar it no longer has the mask's axis, so the
    // reason is not an escape.
    b.node("ReduceSum", {mask}, {s});
    b.output(s);
    auto v = analyze_mask_capacity(b.g, mask, false);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->reason(), "the mask cone never reached a capacity-form Attention mask input");
  }
  {
    GraphBuilder b;
    ir::ValueId mask = b.input("mask", {4});
    ir::ValueId c = b.value("c", {4});
    // Cast keeps the width of 4, so its output still carries the mask axis. It is the second value
    // added, hence ValueId(1) in the text.
    b.node("Cast", {mask}, {c});
    b.output(c);
    auto v = analyze_mask_capacity(b.g, mask, false);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->reason(),
              "mask-derived value ValueId(1) escapes as a graph output, so freezing the mask to physical width would "
              "leak the padded max_len to whatever consumes it");
  }
  {
    GraphBuilder b;
    ir::ValueId mask = b.input("mask", {4});
    ir::ValueId c = b.value("c", {4});
    // No graph output is declared, so the refusal can only come from the operator itself.
    b.node("Relu", {mask}, {c}, "", "r0");
    auto v = analyze_mask_capacity(b.g, mask, false);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->reason(),
              "r0(Relu)[input 0] is outside the additive causal-mask builder set, so it sources the mask length axis "
              "from another value");
  }
}

TEST(MaskCapacity, InPlaceStateInputs) {
  ir::Node gqa;
  gqa.op_type = "GroupQueryAttention";
  gqa.domain = "com.microsoft";
  // Slot 3 of GroupQueryAttention is the past key, slot 2 the current value.
  EXPECT_TRUE(in_place_state_input(gqa, 3));
  EXPECT_FALSE(in_place_state_input(gqa, 2));
  ir::Node append;
  append.op_type = "KvCacheCapacityAppend";
  append.domain = "pkg.velk";
  append.inputs = {ir::ValueId{0}, ir::ValueId{1}, ir::ValueId{2}};
  EXPECT_TRUE(in_place_state_input(append, 0));
  // The answer depends on the node's inputs as well as on operator and slot: without the third
  // input, slot 0 is no longer in-place state.
  append.inputs[2].reset();
  EXPECT_FALSE(in_place_state_input(append, 0));
}

}  // namespace
}  // namespace ostrel::session
