/*
 * Builds small graphs by hand, runs OpFusion on them with the default patterns and compares the op
 * types that remain, often with the inputs and attributes of the fused node. Layer normalisation
 * and attention each have a builder steered by a spec struct whose defaults give a form that
 * fuses, and the negative cases depart from those defaults. The graphs go through run_default,
 * which also validates their structure after the pass. The last test combines several patterns in
 * one graph to exercise their order.
 */
#include "ostrel/optimizer/fusion/op_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ostrel/optimizer/fusion/test_graphs.h"

namespace ostrel::optimizer {
namespace {

using ir::AttributeValue;
using ir::DataType;
using ir::ValueId;
using testing::attrs_int;
using testing::G;

// The pass ignores its context, so a null one will do. A failed ASSERT here leaves only this
// helper: the calling test goes on and may report further failures that follow from the first.
void run_default(G& t) {
  OpFusion pass;
  auto r = pass.run(t.g, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(t.g.validate_structure());
}

// Node inputs are optional slots. This wraps plain ids so that a whole input list can be compared
// at once, which also catches a surplus or empty slot.
std::vector<std::optional<ValueId>> opt(std::initializer_list<ValueId> v) { return {v.begin(), v.end()}; }

// ---- Chains ----

TEST(ChainFusion, MatMulBiasReluBecomesOneFusedGemm) {
  G t;
  ValueId a = t.input({2, 3, 4}), b = t.floats({4, 5}), bias = t.floats({5});
  // The product has rank 3 and the bias rank 1, so the bias aligns with the last axis, 5 against
  // 5.
  ValueId y = t.op("Relu", {t.op("Add", {t.op("MatMul", {a, b}, {2, 3, 5}), bias}, {2, 3, 5})}, {2, 3, 5});
  t.output(y);
  run_default(t);
  // A lone FusedGemm also proves the pattern order: had MatMul+Bias run first, a Relu would be
  // left over.
  EXPECT_EQ(t.ops(), std::vector<std::string>{"FusedGemm"});
  const ir::Node& n = *t.nodes_of("FusedGemm")[0];
  EXPECT_EQ(n.domain, "com.microsoft");
  EXPECT_EQ(n.inputs, opt({a, b, bias}));
  // The fused node writes the value the Relu wrote, so the graph output needs no rewiring.
  EXPECT_EQ(n.outputs, std::vector<ValueId>{y});
  EXPECT_EQ(t.g.opset_imports.at("com.microsoft"), 1u);

  // An existing import keeps its version.
  G u;
  u.g.opset_imports["com.microsoft"] = 3;
  ValueId a2 = u.input({3, 4});
  // With no Relu behind the Add, the three-op pattern misses and the later two-op one takes the
  // pair.
  u.output(u.op("Add", {u.op("MatMul", {a2, u.floats({4, 5})}, {3, 5}), u.floats({5})}, {3, 5}));
  run_default(u);
  EXPECT_EQ(u.ops(), std::vector<std::string>{"FusedMatMulBias"});
  EXPECT_EQ(u.g.opset_imports.at("com.microsoft"), 3u);
}

// One value in two input places still gives the fused node its three
// positional inputs.
TEST(ChainFusion, SharedValuesKeepTheirPlaces) {
  G t;
  ValueId a = t.input({5, 5});
  ValueId w = t.floats({5, 5});
  // Here w is both right factor and bias. Listing distinct inputs would yield only {a, w} and lose
  // the third position.
  t.output(t.op("Add", {t.op("MatMul", {a, w}, {5, 5}), w}, {5, 5}));
  run_default(t);
  ASSERT_EQ(t.ops(), std::vector<std::string>{"FusedMatMulBias"});
  EXPECT_EQ(t.nodes_of("FusedMatMulBias")[0]->inputs, (std::vector<std::optional<ValueId>>{a, w, w}));

  G u;
  ValueId x = u.input({5, 5});
  ValueId b = u.floats({5});
  u.output(u.op("Add", {u.op("MatMul", {x, x}, {5, 5}), b}, {5, 5}));
  run_default(u);
  ASSERT_EQ(u.ops(), std::vector<std::string>{"FusedMatMulBias"});
  EXPECT_EQ(u.nodes_of("FusedMatMulBias")[0]->inputs, (std::vector<std::optional<ValueId>>{x, x, b}));
}

TEST(ChainFusion, EscapingAddLeavesReluOutside) {
  G t;
  ValueId a = t.input({3, 4});
  ValueId s = t.op("Add", {t.op("MatMul", {a, t.floats({4, 5})}, {3, 5}), t.floats({5})}, {3, 5});
  // As a graph output, s may not disappear inside the three-op chain. It may be the final output
  // of MatMul+Bias, so that pattern still fuses and the Relu reads its result.
  t.output(s);
  t.output(t.op("Relu", {s}, {3, 5}));
  run_default(t);
  EXPECT_EQ(t.ops(), (std::vector<std::string>{"FusedMatMulBias", "Relu"}));
}

TEST(ChainFusion, FiresOnlyWhereTheChainIsWhole) {
  struct Case {
    const char* what;
    std::function<void(G&)> build;
    bool fused;
  };
  // The cases vary one condition at a time. Bias [1, 5] on [3, 5] passes because 1 broadcasts and
  // 5 equals 5; [3] is compared with the last extent 5 and fails; [2, 3, 5] has a higher rank than
  // the product. An Add whose result is neither read nor a graph output is also left alone.
  const std::vector<Case> cases = {
      {"bias [1, N] on [M, N]",
       [](G& t) { t.output(t.op("Add", {t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5}), t.floats({1, 5})}, {3, 5})); },
       true},
      {"bias [M] on [M, N]",
       [](G& t) { t.output(t.op("Add", {t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5}), t.floats({3})}, {3, 5})); },
       false},
      {"bias wider than the product",
       [](G& t) { t.output(t.op("Add", {t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5}), t.floats({2, 3, 5})}, {2, 3, 5})); },
       false},
      {"product read twice",
       [](G& t) {
         ValueId d = t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5});
         t.output(t.op("Add", {d, t.floats({5})}, {3, 5}));
         // The Relu reads the product directly, so removing the MatMul would leave it without an
         // input.
         t.output(t.op("Relu", {d}, {3, 5}));
       },
       false},
      {"result unused",
       [](G& t) { t.op("Add", {t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5}), t.floats({5})}, {3, 5}); },
       false},
      {"two Add consumers",
       [](G& t) {
         // Whichever Add the chain follows, the other stays a reader outside it.
         ValueId d = t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5});
         t.output(t.op("Add", {d, t.floats({5})}, {3, 5}));
         t.output(t.op("Add", {d, t.floats({5})}, {3, 5}));
       },
       false},
      {"a chain node carries an attribute the fused kernel would drop",
       [](G& t) {
         ValueId d = t.op("MatMul", {t.input({3, 4}), t.floats({4, 5})}, {3, 5});
         ValueId s = t.op("Add", {d, t.floats({5})}, {3, 5});
         t.output(s);
         // Set on the Add after it is built, reached through the producer of s. Any attribute on a
         // chain node blocks the fusion, whatever its name.
         t.g.node_mut(*t.g.value(s).producer).attributes.emplace("alpha", AttributeValue::Float{2.0f});
       },
       false},
      {"integer product",
       [](G& t) {
         ValueId a = t.input({3, 4}, DataType::Int32);
         ValueId w = t.constant(DataType::Int32, {4, 5}, std::vector<int32_t>(20, 1));
         ValueId b = t.constant(DataType::Int32, {5}, std::vector<int32_t>(5, 1));
         // Product and sum are declared Int32 as well. The shapes fit, so the element type is what
         // stops this one.
         ir::ValueId d = t.value({3, 5}, DataType::Int32), y = t.value({3, 5}, DataType::Int32);
         t.node("MatMul", {a, w}, {d});
         t.node("Add", {d, b}, {y});
         t.output(y);
       },
       false},
  };
  for (const Case& c : cases) {
    G t;
    c.build(t);
    run_default(t);
    // Checked from both sides: a fused node must appear and the MatMul vanish, or neither, so a
    // half-done rewrite fails too.
    EXPECT_EQ(!t.nodes_of("FusedMatMulBias").empty(), c.fused) << c.what;
    EXPECT_EQ(t.nodes_of("MatMul").empty(), c.fused) << c.what;
  }
}

TEST(ChainFusion, EmptyChainIsABrokenInvariant) {
  EXPECT_THROW(FusionPattern::chain("x", {}, "Y"), std::logic_error);
  auto patterns = default_fusion_patterns();
  std::vector<std::string> names;
  for (const auto& p : patterns) names.push_back(p.name);
  // The order is part of what is tested, since each pattern finishes its walk before the next one
  // starts.
  EXPECT_EQ(names, (std::vector<std::string>{"Attention", "MatMul+Bias+Relu", "LayerNorm", "Gelu", "MatMul+Bias"}));
}

// ---- Layer normalisation ----

struct LnSpec {
  // When set, the Div reads a second Sub of the same operands instead of sharing the one that
  // feeds the Pow.
  bool two_subs = false;
  float exponent = 2.0f;
  // The axis of the mean and the axis of the variance, kept apart so that they can disagree.
  int64_t axis1 = -1, axis2 = -1;
  int64_t keepdims = 1;
  bool swap_div = false;
  bool mean_of_other = false;
  // The shape of the factor applied after the division; {8} matches the last extent of the input.
  std::vector<uint64_t> gamma{8};
  bool axes_as_input = false;
};

// Computes gamma * (x - mean) / sqrt(mean((x - mean)^2) + 1e-5) + beta and returns x, so that a
// test can check the fused node's first input.
ValueId build_ln(G& t, const LnSpec& s) {
  ValueId x = t.input({2, 3, 8});
  ValueId other = t.input({2, 3, 8});
  // The declared result shape is [2, 3, 1] whatever the axis and keepdims say, so those cases
  // differ from the fusing form in their attributes or axes tensor alone.
  auto reduce = [&](ValueId in, int64_t axis) {
    ir::AttributeMap a = attrs_int("keepdims", s.keepdims);
    if (s.axes_as_input)
      return t.op("ReduceMean", {in, t.constant(DataType::Int64, {1}, std::vector<int64_t>{axis})}, {2, 3, 1}, a);
    a.emplace("axes", AttributeValue::Ints{{axis}});
    return t.op("ReduceMean", {in}, {2, 3, 1}, a);
  };
  ValueId m = reduce(s.mean_of_other ? other : x, s.axis1);
  ValueId d = t.op("Sub", {x, m}, {2, 3, 8});
  ValueId d2 = s.two_subs ? t.op("Sub", {x, m}, {2, 3, 8}) : d;
  ValueId v = reduce(t.op("Pow", {d, t.scalar(s.exponent)}, {2, 3, 8}), s.axis2);
  ValueId q = t.op("Sqrt", {t.op("Add", {v, t.scalar(1e-5f)}, {2, 3, 1})}, {2, 3, 1});
  ValueId n = s.swap_div ? t.op("Div", {q, d2}, {2, 3, 8}) : t.op("Div", {d2, q}, {2, 3, 8});
  ValueId y = t.op("Add", {t.op("Mul", {n, t.floats(s.gamma)}, {2, 3, 8}), t.floats({8})}, {2, 3, 8});
  t.output(y);
  return x;
}

TEST(LayerNormFusion, OneOrTwoSubsBecomeLayerNormalization) {
  for (bool two : {false, true}) {
    G t;
    LnSpec s;
    s.two_subs = two;
    ValueId x = build_ln(t, s);
    auto m = std::optional<FusionMatch>();
    // Every node is offered as anchor until one matches, so the test does not depend on which node
    // the matcher starts from.
    for (const ir::Node& n : t.g.nodes)
      if (!m) m = match_layer_norm(t.g, n.id);
    ASSERT_TRUE(m);
    // Two ReduceMean, Sub, Pow, Add, Sqrt, Div, Mul and the last Add make nine; the second Sub is
    // the tenth and must be in the match, or it would survive the rewrite.
    EXPECT_EQ(m->nodes.size(), two ? 10u : 9u);
    run_default(t);
    ASSERT_EQ(t.ops(), std::vector<std::string>{"LayerNormalization"}) << two;
    const ir::Node& ln = *t.nodes_of("LayerNormalization")[0];
    EXPECT_EQ(ln.inputs[0], x);
    EXPECT_EQ(ln.attribute("axis")->as<AttributeValue::Int>()->value, -1);
    EXPECT_FLOAT_EQ(ln.attribute("epsilon")->as<AttributeValue::Float>()->value, 1e-5f);
  }
  // Axes given as an input tensor (newer opsets) fuse the same way.
  G t;
  LnSpec s;
  s.axes_as_input = true;
  build_ln(t, s);
  run_default(t);
  EXPECT_EQ(t.ops(), std::vector<std::string>{"LayerNormalization"});
}

TEST(LayerNormFusion, UnsoundFormsStayAsTheyAre) {
  std::vector<std::pair<const char*, LnSpec>> cases;
  LnSpec s;
  s.exponent = 3.0f;
  cases.emplace_back("cube instead of square", s);
  // Resets the spec to the fusing defaults, so that no case inherits the change made for the one
  // before it.
  s = {};
  // On a rank-3 input -1 and 2 name the same axis; the forms are still expected to stay unfused
  // when they are spelled differently.
  s.axis1 = -1, s.axis2 = 2;
  cases.emplace_back("axes -1 and 2", s);
  s = {};
  // LayerNormalization normalises from its axis through the last one, so a mean over axis 1 alone
  // of a rank-3 input is a different computation.
  s.axis1 = s.axis2 = 1;
  cases.emplace_back("a middle axis", s);
  s = {};
  s.keepdims = 0;
  cases.emplace_back("keepdims 0", s);
  s = {};
  s.swap_div = true;
  cases.emplace_back("root divided by the difference", s);
  s = {};
  s.mean_of_other = true;
  cases.emplace_back("mean of another tensor", s);
  s = {};
  s.gamma = {3, 8};
  cases.emplace_back("gamma varying over rows", s);
  s = {};
  // One element would broadcast in the Mul, yet this form is expected to stay unfused.
  s.gamma = {1};
  cases.emplace_back("gamma of one element", s);
  for (const auto& [what, spec] : cases) {
    G t;
    build_ln(t, spec);
    run_default(t);
    EXPECT_TRUE(t.nodes_of("LayerNormalization").empty()) << what;
    // The surviving Sqrt shows that the original nodes are still in place, not merely that no
    // fused node was added.
    EXPECT_EQ(t.nodes_of("Sqrt").size(), 1u) << what;
  }
}

// ---- Attention ----

struct AttnSpec {
  // When false, k arrives with its last two axes already swapped and no Transpose is built.
  bool transpose = true;
  bool mask = true;
  bool axis = true;
  int64_t axis_value = -1;
  bool scale_both_const = false;
  // Makes the second Add operand a scaled MatMul too, so that either side could be taken for the
  // score.
  bool mask_scaled_too = false;
};

struct Attn {
  ValueId q, k, v, mask, out;
};

// Builds softmax(q * k^T / 8 + mask) * v and hands back the ids a test needs to compare inputs and
// output.
Attn build_attention(G& t, const AttnSpec& s) {
  Attn a;
  a.q = t.input({1, 2, 4, 8});
  a.k = t.input(s.transpose ? std::vector<uint64_t>{1, 2, 4, 8} : std::vector<uint64_t>{1, 2, 8, 4});
  a.v = t.input({1, 2, 4, 8});
  a.mask = t.input({1, 1, 4, 4});
  ir::AttributeMap perm;
  perm.emplace("perm", AttributeValue::Ints{{0, 1, 3, 2}});
  ValueId kt = s.transpose ? t.op("Transpose", {a.k}, {1, 2, 8, 4}, perm) : a.k;
  ValueId qk = t.op("MatMul", {a.q, kt}, {1, 2, 4, 4});
  ValueId sc = s.scale_both_const ? t.op("Mul", {t.scalar(0.5f), t.scalar(0.25f)}, {})
                                  : t.op("Div", {qk, t.scalar(8.0f)}, {1, 2, 4, 4});
  // With a scale made of two constants nothing else reads the product, so this extra output keeps
  // it in use.
  if (s.scale_both_const) t.output(t.op("Add", {qk, sc}, {1, 2, 4, 4}));
  ValueId masked = sc;
  if (s.mask) {
    ValueId m = s.mask_scaled_too ? t.op("Mul", {t.op("MatMul", {a.q, kt}, {1, 2, 4, 4}), t.scalar(0.5f)}, {1, 2, 4, 4})
                                  : a.mask;
    masked = t.op("Add", {sc, m}, {1, 2, 4, 4});
  }
  ValueId pr = t.op("Softmax", {masked}, {1, 2, 4, 4}, s.axis ? attrs_int("axis", s.axis_value) : ir::AttributeMap{});
  a.out = t.op("MatMul", {pr, a.v}, {1, 2, 4, 8});
  t.output(a.out);
  return a;
}

TEST(AttentionFusion, ScaledMaskedAttentionBecomesFusedAttention) {
  for (bool transpose : {true, false}) {
    G t;
    AttnSpec s;
    s.transpose = transpose;
    Attn a = build_attention(t, s);
    run_default(t);
    ASSERT_EQ(t.ops(), std::vector<std::string>{"FusedAttention"}) << transpose;
    const ir::Node& n = *t.nodes_of("FusedAttention")[0];
    // With a Transpose in the graph the fused node must take k from before it. The flag two lines
    // down tells the cases apart: 0 when the Transpose was absorbed, 1 when k came in already
    // swapped.
    EXPECT_EQ(n.inputs, opt({a.q, a.k, a.v, a.mask}));
    // Dividing by 8 is recorded as a factor, 1 / 8 = 0.125.
    EXPECT_FLOAT_EQ(n.attribute("scale")->as<AttributeValue::Float>()->value, 0.125f);
    EXPECT_EQ(n.attribute("k_transposed")->as<AttributeValue::Int>()->value, transpose ? 0 : 1);
    EXPECT_EQ(n.outputs, std::vector<ValueId>{a.out});
  }
  G t;
  AttnSpec s;
  s.mask = false;
  Attn a = build_attention(t, s);
  run_default(t);
  ASSERT_EQ(t.ops(), std::vector<std::string>{"FusedAttention"});
  // Without a mask there are exactly three inputs, with no empty fourth slot.
  EXPECT_EQ(t.nodes_of("FusedAttention")[0]->inputs, opt({a.q, a.k, a.v}));
}

TEST(AttentionFusion, NotFusedWithoutALastAxisSoftmaxOrAClearScore) {
  std::vector<std::pair<const char*, AttnSpec>> cases;
  AttnSpec s;
  // The default Softmax axis changed between ONNX opsets, so a node without the attribute does not
  // say by itself that it means the last axis.
  s.axis = false;
  cases.emplace_back("no axis", s);
  s = {};
  // Axis 2 of a rank-4 score normalises over the queries instead of the keys.
  s.axis_value = 2;
  cases.emplace_back("axis not last", s);
  s = {};
  s.mask_scaled_too = true;
  cases.emplace_back("both Add operands scaled", s);
  s = {};
  s.scale_both_const = true;
  cases.emplace_back("scale of two constants", s);
  for (const auto& [what, spec] : cases) {
    G t;
    build_attention(t, spec);
    run_default(t);
    EXPECT_TRUE(t.nodes_of("FusedAttention").empty()) << what;
    EXPECT_FALSE(t.nodes_of("Softmax").empty()) << what;
  }
}

// Scores straight from the product (the query scaled before it, as speech
// and vision encoders are exported): long heads and heads over one sequence
// (as many rows as keys) fuse with scale 1; a few rows over more keys (a
// decoder step over its past) keep their nodes.
TEST(AttentionFusion, UnscaledScoresOfLongOrSelfAttentionHeadsFuseWithScaleOne) {
  // In the first three pairs there are at least as many rows as keys, and 601 x 600 shows that
  // they need not be equal. Only 64 x 600 has fewer rows and must keep its nodes.
  for (auto [rows, keys] : {std::pair<uint64_t, uint64_t>{600, 600}, {601, 600}, {64, 64}, {64, 600}}) {
    G t;
    const ValueId q = t.input({1, 2, rows, 48}), kt = t.input({1, 2, 48, keys}), v = t.input({1, 2, keys, 48});
    const ValueId qk = t.op("MatMul", {q, kt}, {1, 2, rows, keys});
    const ValueId pr = t.op("Softmax", {qk}, {1, 2, rows, keys}, attrs_int("axis", -1));
    const ValueId out = t.op("MatMul", {pr, v}, {1, 2, rows, 48});
    t.output(out);
    run_default(t);
    if (rows == 64 && keys == 600) {
      // The names are listed alphabetically, not in graph order, where the Softmax stands between
      // the two MatMuls.
      EXPECT_EQ(t.ops(), (std::vector<std::string>{"MatMul", "MatMul", "Softmax"}));
      continue;
    }
    ASSERT_EQ(t.ops(), std::vector<std::string>{"FusedAttention"}) << rows << " x " << keys;
    const ir::Node& n = *t.nodes_of("FusedAttention")[0];
    EXPECT_EQ(n.inputs, opt({q, kt, v}));
    EXPECT_EQ(n.attribute("scale")->as<AttributeValue::Float>()->value, 1.0f);
    // The key input has shape [1, 2, 48, keys], already swapped, and no Transpose was there to
    // absorb.
    EXPECT_EQ(n.attribute("k_transposed")->as<AttributeValue::Int>()->value, 1);
  }
}

// ---- Gelu ----

ValueId build_gelu(G& t, float root2, bool half_first = true) {
  ValueId x = t.input({2, 8});
  ValueId e = t.op("Erf", {t.op("Div", {x, t.scalar(root2)}, {2, 8})}, {2, 8});
  ValueId p = t.op("Add", {e, t.scalar(1.0f)}, {2, 8});
  // Swaps only the operands of this Mul, because the constant may stand on either side of a
  // commutative op.
  ValueId h = half_first ? t.op("Mul", {x, t.scalar(0.5f)}, {2, 8}) : t.op("Mul", {t.scalar(0.5f), x}, {2, 8});
  t.output(t.op("Mul", {h, p}, {2, 8}));
  return x;
}

// The order PyTorch exports: (x * (1 + erf(x / sqrt2))) * 0.5, the half
// as a Mul on either side or a Div by 2.
TEST(GeluFusion, HalfTakenLastAlsoBecomesGelu) {
  struct Case {
    const char* what;
    const char* half_op;
    float half;
    bool const_first;
    bool fuses;
  };
  // Mul takes the half on either side, but Div only as divisor: 2 / product is a reciprocal, not a
  // half. The factor 0.6 checks that the constant's value is read and not just its place.
  const Case cases[] = {{"Mul 0.5", "Mul", 0.5f, false, true},     {"0.5 Mul", "Mul", 0.5f, true, true},
                        {"Div 2", "Div", 2.0f, false, true},       {"Mul 0.6", "Mul", 0.6f, false, false},
                        {"2 Div (reciprocal)", "Div", 2.0f, true, false}};
  for (const Case& c : cases) {
    G t;
    ValueId x = t.input({2, 8});
    ValueId e = t.op("Erf", {t.op("Div", {x, t.scalar(1.4142135f)}, {2, 8})}, {2, 8});
    ValueId prod = t.op("Mul", {x, t.op("Add", {e, t.scalar(1.0f)}, {2, 8})}, {2, 8});
    ValueId k = t.scalar(c.half);
    t.output(t.op(c.half_op, c.const_first ? std::vector<std::optional<ValueId>>{k, prod} : std::vector<std::optional<ValueId>>{prod, k}, {2, 8}));
    run_default(t);
    if (c.fuses) {
      ASSERT_EQ(t.ops(), std::vector<std::string>{"Gelu"}) << c.what;
      EXPECT_EQ(t.nodes_of("Gelu")[0]->inputs, opt({x})) << c.what;
    } else {
      EXPECT_TRUE(t.nodes_of("Gelu").empty()) << c.what;
    }
  }
  // The product also read elsewhere: no fusion.
  G t;
  ValueId x = t.input({2, 8});
  ValueId e = t.op("Erf", {t.op("Div", {x, t.scalar(1.4142135f)}, {2, 8})}, {2, 8});
  ValueId prod = t.op("Mul", {x, t.op("Add", {e, t.scalar(1.0f)}, {2, 8})}, {2, 8});
  t.output(t.op("Mul", {prod, t.scalar(0.5f)}, {2, 8}));
  // Making the product a graph output turns an inner value of the match into one that must
  // survive.
  t.output(prod);
  run_default(t);
  EXPECT_TRUE(t.nodes_of("Gelu").empty());
}

TEST(GeluFusion, ExactFormBecomesGeluOnlyWithTheRightConstant) {
  for (bool half_first : {true, false}) {
    G t;
    ValueId x = build_gelu(t, 1.4142135f, half_first);
    run_default(t);
    ASSERT_EQ(t.ops(), std::vector<std::string>{"Gelu"});
    EXPECT_EQ(t.nodes_of("Gelu")[0]->inputs, opt({x}));
    EXPECT_EQ(t.nodes_of("Gelu")[0]->domain, "com.microsoft");
  }
  G t;
  // 1.41 is about 0.004 below the square root of 2, so the matcher's tolerance has to be tighter
  // than that.
  build_gelu(t, 1.41f);
  run_default(t);
  EXPECT_TRUE(t.nodes_of("Gelu").empty());
}

// A Gelu feeding a bias chain: both fuse in one run, the Gelu's producer
// chain included, because the walk revisits what a rewrite exposes.
TEST(OpFusionWalk, EncoderFeedForwardFusesCompletely) {
  G t;
  ValueId x = t.input({2, 4});
  // h is read twice by the Gelu part. That does not hinder this chain, because h is its final
  // output and only inner values are barred from outside readers.
  ValueId h = t.op("Add", {t.op("MatMul", {x, t.floats({4, 8})}, {2, 8}), t.floats({8})}, {2, 8});
  // Here the argument is multiplied by 1 / sqrt(2) instead of divided by sqrt(2), the other
  // spelling of the exact form.
  ValueId e = t.op("Erf", {t.op("Mul", {h, t.scalar(0.70710677f)}, {2, 8})}, {2, 8});
  ValueId g = t.op("Mul", {t.op("Mul", {h, t.scalar(0.5f)}, {2, 8}), t.op("Add", {e, t.scalar(1.0f)}, {2, 8})}, {2, 8});
  t.output(t.op("Add", {t.op("MatMul", {g, t.floats({8, 4})}, {2, 4}), t.floats({4})}, {2, 4}));
  run_default(t);
  // Gelu comes before MatMul+Bias in the pattern list, so when the two bias chains are matched a
  // single Gelu node already stands between them.
  EXPECT_EQ(t.ops(), (std::vector<std::string>{"FusedMatMulBias", "FusedMatMulBias", "Gelu"}));
}

}  // namespace
}  // namespace ostrel::optimizer
