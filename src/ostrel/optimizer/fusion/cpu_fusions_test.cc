/*
 * Builds small graphs with the helper G, runs one fusion pass on each and checks the remaining
 * operators, inputs and initializers. Every pass has a test of the rewrite, in both operand
 * orders, and a table of near misses in which a graph breaks a condition and must come through
 * unfused. The helpers nbits and build_ffn make the 4-bit products that the bias and projection
 * tests share. All initializers are inline, so the passes run without a context.
 */
#include "ostrel/optimizer/fusion/cpu_fusions.h"

#include <gtest/gtest.h>

#include <functional>

#include "ostrel/optimizer/fusion/test_graphs.h"

namespace ostrel::optimizer {
namespace {

using ir::AttributeValue;
using ir::DataType;
using ir::ValueId;
using testing::G;

// The pass can be passed in, which CpuProjectionFusion uses to set its switch; otherwise a default
// one is made.
template <typename P>
void run_pass(G& t, P pass = P()) {
  auto r = pass.run(t.g, nullptr);
  ASSERT_TRUE(r) << r.error().message();
}

// Lets a braced list with absent entries be compared with, or passed as, a node's input list.
std::vector<std::optional<ValueId>> opt(std::initializer_list<std::optional<ValueId>> v) { return {v.begin(), v.end()}; }

// ---- Mul by one ----

ir::AttributeMap perm_attr(std::vector<int64_t> perm) {
  ir::AttributeMap a;
  a.emplace("perm", AttributeValue::Ints{std::move(perm)});
  return a;
}

// Attention as the exporters write it when the query was scaled first:
// MatMul(Mul(q, c), Mul(Transpose(k), c)) with c = 1.
TEST(UnitScaleElimination, ProductsReadTheUnscaledOperands) {
  // Both types that t.constant and t.scalar supply here must be recognised, with the constant in
  // either slot.
  for (DataType dtype : {DataType::Float32, DataType::Float16}) {
    for (bool constant_first : {false, true}) {
      G t;
      // Makes a new constant on each call, so the two Mul nodes do not share one. The Float16 one
      // is given by its bits.
      auto one = [&] {
        return dtype == DataType::Float32 ? t.scalar(1.0f)
                                          : t.constant(dtype, {}, std::vector<uint16_t>{0x3C00});
      };
      ValueId q = t.input({1, 2, 1, 4}, dtype);
      ValueId k = t.input({1, 2, 5, 4}, dtype);
      ValueId kt = t.op("Transpose", {k}, {1, 2, 4, 5}, perm_attr({0, 1, 3, 2}));
      ValueId qs = t.op("Mul", constant_first ? opt({one(), q}) : opt({q, one()}), {1, 2, 1, 4});
      ValueId ks = t.op("Mul", constant_first ? opt({one(), kt}) : opt({kt, one()}), {1, 2, 4, 5});
      // The pass compares the type of the product with that of the operand, so these values must
      // all carry the type under test.
      for (ValueId v : {kt, qs, ks}) t.g.value_mut(v).dtype = dtype;
      ValueId s = t.op("MatMul", {qs, ks}, {1, 2, 1, 5});
      t.output(t.op("Softmax", {s}, {1, 2, 1, 5}));
      run_pass<CpuUnitScaleElimination>(t);
      // The expected names are in alphabetical order, not in graph order.
      EXPECT_EQ(t.ops(), (std::vector<std::string>{"MatMul", "Softmax", "Transpose"}));
      // The key side reads the Transpose result directly, and the query side reads the graph
      // input.
      EXPECT_EQ(t.nodes_of("MatMul")[0]->inputs, opt({q, kt}));
    }
  }
}

TEST(UnitScaleElimination, LeavesEverythingElse) {
  // In the first case the constant is the next Float32 above one, which a comparison with a
  // tolerance would let through.
  const std::vector<std::pair<const char*, std::function<void(G&)>>> cases = {
      {"not exactly one",
       [](G& t) { t.output(t.op("MatMul", {t.op("Mul", {t.input({2, 3}), t.scalar(1.0000001f)}, {2, 3}), t.floats({3, 2})}, {2, 2})); }},
      {"two values",
       [](G& t) {
         // Both elements are one, but the pass accepts a single element only.
         ValueId c = t.constant(DataType::Float32, {2}, std::vector<float>{1.0f, 1.0f});
         t.output(t.op("MatMul", {t.floats({3, 2}), t.op("Mul", {t.input({2, 2}), c}, {2, 2})}, {3, 2}));
       }},
      {"one that adds an axis",
       [](G& t) {
         // Rank 3 against an operand of rank 2: the product gains an axis that the operand does
         // not have.
         ValueId c = t.constant(DataType::Float32, {1, 1, 1}, std::vector<float>{1.0f});
         t.output(t.op("MatMul", {t.op("Mul", {t.input({2, 3}), c}, {1, 2, 3}), t.floats({3, 2})}, {1, 2, 2}));
       }},
      {"one given at run time",
       [](G& t) { t.output(t.op("MatMul", {t.op("Mul", {t.input({2, 3}), t.input({})}, {2, 3}), t.floats({3, 2})}, {2, 2})); }},
      {"read by another operator too",
       [](G& t) {
         // The MatMul alone would allow the rewrite; the Relu reading the same product blocks it.
         ValueId y = t.op("Mul", {t.input({2, 3}), t.scalar(1.0f)}, {2, 3});
         t.output(t.op("MatMul", {y, t.floats({3, 2})}, {2, 2}));
         t.output(t.op("Relu", {y}, {2, 3}));
       }},
      {"a graph output",
       [](G& t) {
         // Removing the Mul would leave this graph output without its producer.
         ValueId y = t.op("Mul", {t.input({2, 3}), t.scalar(1.0f)}, {2, 3});
         t.output(y);
         t.output(t.op("MatMul", {y, t.floats({3, 2})}, {2, 2}));
       }},
      {"read by a control-flow body",
       [](G& t) {
         ValueId y = t.op("Mul", {t.input({2, 3}), t.scalar(1.0f)}, {2, 3});
         // The shared name is the sole link between the product and the body below. In the outer
         // graph just a MatMul reads it, so the name check is what must stop the pass.
         t.g.value_mut(y).name = "scaled";
         t.output(t.op("MatMul", {y, t.floats({3, 2})}, {2, 2}));
         G body;
         ValueId captured = body.value({2, 3});
         body.g.value_mut(captured).name = "scaled";
         body.output(body.op("Relu", {captured}, {2, 3}));
         ValueId out = t.value({2, 3});
         ir::NodeId branch = t.node("If", {t.input({}, DataType::Bool)}, {out});
         // The body is registered in subgraphs, which is where the pass looks for captured names.
         t.g.subgraphs[ir::SubgraphKey{branch, "then_branch"}] = std::make_shared<ir::Graph>(std::move(body.g));
         t.output(out);
       }},
  };
  for (const auto& [what, build] : cases) {
    G t;
    build(t);
    // A rewrite would drop the Mul from this list, so comparing operator names is enough to notice
    // it.
    const auto before = t.ops();
    run_pass<CpuUnitScaleElimination>(t);
    EXPECT_EQ(t.ops(), before) << what;
  }
}

// ---- SiLU ----

TEST(SiluFusion, SigmoidTimesInputBecomesSwishInEitherOrder) {
  for (bool sig_first : {false, true}) {
    G t;
    ValueId x = t.input({2, 3});
    ValueId s = t.op("Sigmoid", {x}, {2, 3});
    ValueId y = t.value({2, 3});
    // An attribute on the Mul shows that it does not reach the Swish.
    ir::AttributeMap junk;
    junk.emplace("foo", AttributeValue::Int{1});
    ir::NodeId mul = t.node("Mul", sig_first ? opt({s, x}) : opt({x, s}), {y}, junk);
    t.g.node_mut(mul).name = "act";
    t.output(y);
    run_pass<CpuSiluFusion>(t);
    ASSERT_EQ(t.ops(), std::vector<std::string>{"Swish"});
    // Looking the node up by the Mul's id shows that the Swish took its place and kept its name
    // and output.
    const ir::Node& n = t.g.node(mul);
    EXPECT_EQ(n.name, "act");
    EXPECT_EQ(n.version, 24);
    EXPECT_TRUE(n.attributes.empty());
    EXPECT_EQ(n.inputs, opt({x}));
    EXPECT_EQ(n.outputs, std::vector<ValueId>{y});
    // The Sigmoid's output value must disappear together with the node.
    EXPECT_EQ(t.g.try_value(s), nullptr);
  }
}

TEST(SiluFusion, LeavesEverythingElse) {
  // Each graph holds a Sigmoid and a Mul that differ from x · Sigmoid(x) in one respect.
  const std::vector<std::pair<const char*, std::function<void(G&)>>> cases = {
      {"sigmoid output is a graph output",
       [](G& t) {
         // The Sigmoid result is wanted outside the graph, so it cannot be folded away.
         ValueId x = t.input({3});
         ValueId s = t.op("Sigmoid", {x}, {3});
         t.output(s);
         t.output(t.op("Mul", {x, s}, {3}));
       }},
      {"sigmoid read twice",
       [](G& t) {
         ValueId x = t.input({3});
         // The Relu still needs the Sigmoid result after the Mul would have been replaced.
         ValueId s = t.op("Sigmoid", {x}, {3});
         t.output(t.op("Mul", {x, s}, {3}));
         t.output(t.op("Relu", {s}, {3}));
       }},
      {"other operand",
       [](G& t) {
         // The other factor is a second input of the same shape; only the value id tells it from
         // x.
         ValueId x = t.input({3});
         t.output(t.op("Mul", {t.input({3}), t.op("Sigmoid", {x}, {3})}, {3}));
       }},
      {"explicit ai.onnx domain",
       [](G& t) {
         // This pass takes the default domain in its empty spelling only, unlike the bias fusion,
         // which also accepts the spelled-out name for its Add.
         ValueId x = t.input({3});
         t.output(t.op("Mul", {x, t.op("Sigmoid", {x}, {3}, {}, "ai.onnx")}, {3}));
       }},
      {"three Mul inputs",
       [](G& t) {
         ValueId x = t.input({3});
         t.output(t.op("Mul", {x, t.op("Sigmoid", {x}, {3}), x}, {3}));
       }},
      {"absent Mul input",
       [](G& t) {
         // The slot compared with x is empty, which must count as a mismatch.
         ValueId x = t.input({3});
         t.output(t.op("Mul", {t.op("Sigmoid", {x}, {3}), std::nullopt}, {3}));
       }},
  };
  for (const auto& [what, build] : cases) {
    G t;
    build(t);
    const auto before = t.ops();
    run_pass<CpuSiluFusion>(t);
    EXPECT_EQ(t.ops(), before) << what;
  }
}

// ---- MatMulNBits bias ----

ir::AttributeMap nbits_attrs(int64_t k, int64_t n, int64_t block = 16) {
  // Bits are always written out here, so a test can overwrite them to get an unsupported width.
  ir::AttributeMap a;
  a.emplace("K", AttributeValue::Int{k});
  a.emplace("N", AttributeValue::Int{n});
  a.emplace("bits", AttributeValue::Int{4});
  a.emplace("block_size", AttributeValue::Int{block});
  return a;
}

// The value ids of one MatMulNBits built by nbits: input a, weights w, scales s and product y,
// along with its node.
struct NBits {
  ValueId a, w, s, y;
  ir::NodeId node;
};

// A [2, K] by 4-bit [N, K] product; weights are initializers.
NBits nbits(G& t, ValueId a, uint64_t k, uint64_t n, uint64_t block = 16, std::vector<std::optional<ValueId>> extra = {},
            std::vector<uint8_t> fill = {}, bool scales_2d = false) {
  // The same rounding up as in the pass: K = 32 with blocks of 16 gives 2 blocks, so 8 rows take 8
  // · 2 · 8 = 128 weight bytes.
  const uint64_t blocks = (k + block - 1) / block;
  NBits p;
  p.a = a;
  // A given fill must already have n · blocks · block / 2 bytes, since its length is not adjusted.
  std::vector<uint8_t> w = fill.empty() ? std::vector<uint8_t>(n * blocks * block / 2, 0x11) : fill;
  p.w = t.constant(DataType::Uint8, {n, blocks, block / 2}, w);
  p.s = scales_2d ? t.constant(DataType::Float32, {n, blocks}, std::vector<float>(n * blocks, 0.25f))
                  : t.constant(DataType::Float32, {n * blocks}, std::vector<float>(n * blocks, 0.25f));
  p.y = t.value({2, n});
  std::vector<std::optional<ValueId>> inputs{a, p.w, p.s};
  // The extras start at input 3, so a bias needs two absent entries before it to land in slot 5.
  inputs.insert(inputs.end(), extra.begin(), extra.end());
  p.node = t.node("MatMulNBits", inputs, {p.y}, nbits_attrs(static_cast<int64_t>(k), static_cast<int64_t>(n),
                                                           static_cast<int64_t>(block)),
                  "com.microsoft");
  return p;
}

TEST(MatMulNBitsBiasFusion, BiasFoldsIntoInputFive) {
  for (bool bias_first : {false, true}) {
    G t;
    NBits p = nbits(t, t.input({2, 32}), 32, 8);
    ValueId bias = t.floats({8});
    ValueId y = t.op("Add", bias_first ? opt({bias, p.y}) : opt({p.y, bias}), {2, 8});
    t.output(t.op("Relu", {y}, {2, 8}));
    run_pass<CpuMatMulNBitsBiasFusion>(t);
    ASSERT_EQ(t.ops(), (std::vector<std::string>{"MatMulNBits", "Relu"}));
    // The three inputs have grown to six, with slots 3 and 4 left absent and the bias last.
    EXPECT_EQ(t.g.node(p.node).inputs, opt({p.a, p.w, p.s, std::nullopt, std::nullopt, bias}));
    // The Relu read the sum before and must now read the product.
    EXPECT_EQ(t.nodes_of("Relu")[0]->inputs, opt({p.y}));
  }
  // Zero points stay; the Add's graph output is renamed to the product.
  G t;
  ValueId zp = t.constant(DataType::Uint8, {8}, std::vector<uint8_t>(8, 8));
  // The zero points go into slot 3, so just slot 4 stays absent after the fold.
  NBits p = nbits(t, t.input({2, 32}), 32, 8, 16, {zp});
  ValueId bias = t.floats({8});
  t.output(t.op("Add", {p.y, bias}, {2, 8}));
  run_pass<CpuMatMulNBitsBiasFusion>(t);
  EXPECT_EQ(t.g.node(p.node).inputs, opt({p.a, p.w, p.s, zp, std::nullopt, bias}));
  // The sum was a graph output, so the output list must now name the product.
  EXPECT_EQ(t.g.outputs, std::vector<ValueId>{p.y});
}

TEST(MatMulNBitsBiasFusion, NotFoldedUnlessAPlainVectorBias) {
  // The [1, 8] bias would broadcast to the same result, but the pass accepts a single axis only;
  // the one of length 4 does not match N = 8.
  const std::vector<std::pair<const char*, std::function<void(G&)>>> cases = {
      {"bias [1, N]", [](G& t) { t.output(t.op("Add", {nbits(t, t.input({2, 32}), 32, 8).y, t.floats({1, 8})}, {2, 8})); }},
      {"bias of another length", [](G& t) { t.output(t.op("Add", {nbits(t, t.input({2, 32}), 32, 8).y, t.floats({4})}, {2, 8})); }},
      {"integer bias",
       [](G& t) {
         // The shape fits, so the element type alone must refuse this one.
         ValueId b = t.constant(DataType::Int32, {8}, std::vector<int32_t>(8, 1));
         t.output(t.op("Add", {nbits(t, t.input({2, 32}), 32, 8).y, b}, {2, 8}));
       }},
      {"product read twice",
       [](G& t) {
         // Folding would change what the Relu reads, since the product itself would then contain
         // the bias.
         NBits p = nbits(t, t.input({2, 32}), 32, 8);
         t.output(t.op("Add", {p.y, t.floats({8})}, {2, 8}));
         t.output(t.op("Relu", {p.y}, {2, 8}));
       }},
      {"product is a graph output",
       [](G& t) {
         // The caller would receive the biased product in place of the plain one.
         NBits p = nbits(t, t.input({2, 32}), 32, 8);
         t.output(p.y);
         t.output(t.op("Add", {p.y, t.floats({8})}, {2, 8}));
       }},
      {"same operand twice",
       [](G& t) {
         NBits p = nbits(t, t.input({2, 32}), 32, 8);
         t.output(t.op("Add", {p.y, p.y}, {2, 8}));
       }},
      {"bias already present",
       [](G& t) {
         // Slot 5 is taken, and a node has room for one bias.
         NBits p = nbits(t, t.input({2, 32}), 32, 8, 16, {std::nullopt, std::nullopt, t.floats({8})});
         t.output(t.op("Add", {p.y, t.floats({8})}, {2, 8}));
       }},
  };
  for (const auto& [what, build] : cases) {
    G t;
    build(t);
    run_pass<CpuMatMulNBitsBiasFusion>(t);
    // A fold removes the Add, so exactly one left means that nothing was folded.
    EXPECT_EQ(t.nodes_of("Add").size(), 1u) << what;
  }
}

// ---- Gate and up projections ----

struct Ffn {
  // Ids of the gated block: r and w are the gate and up products, act the activated gate and out
  // the final Mul.
  NBits gate, up;
  ValueId r, w, act, out;
};

// Builds out = act(gate(a)) * up(a) with K = 32. The parameters swap the operands of the Mul,
// change the block size of the up projection or choose another activation, so most refusal cases
// start from a graph that would otherwise fuse.
Ffn build_ffn(G& t, bool up_first = false, uint64_t up_block = 16, std::string act_op = "Swish",
              std::string act_domain = "", ir::AttributeMap act_attrs = {}) {
  Ffn f;
  ValueId a = t.input({2, 32});
  // Rows times blocks times bytes per block: 96 bytes for the gate and 64 for the up. The
  // differing fill values and row counts reveal which part comes first after the merge.
  std::vector<uint8_t> gw(6 * 2 * 8, 0x21), uw(4 * 2 * 8, 0x43);
  f.gate = nbits(t, a, 32, 6, 16, {}, gw);
  // The up projection's scales are [N, blocks], the gate's [N * blocks].
  f.up = nbits(t, a, 32, 4, up_block, {}, up_block == 16 ? uw : std::vector<uint8_t>{}, true);
  f.r = f.gate.y;
  f.w = f.up.y;
  f.act = t.op(act_op, {f.r}, {2, 6}, act_attrs, act_domain);
  f.out = t.op("Mul", up_first ? opt({f.w, f.act}) : opt({f.act, f.w}), {2, 6});
  t.output(f.out);
  return f;
}

TEST(ProjectionFusion, GateAndUpShareOneProductAndASplit) {
  for (bool up_first : {false, true}) {
    G t;
    Ffn f = build_ffn(t, up_first);
    run_pass(t, CpuProjectionFusion(true));
    ASSERT_EQ(t.ops(), (std::vector<std::string>{"MatMulNBits", "Mul", "Split", "Swish"}));
    const ir::Node& mm = *t.nodes_of("MatMulNBits")[0];
    // The new names contain the index of the gate node, not that of the up node.
    const std::string tag = std::to_string(f.gate.node.index);
    EXPECT_EQ(mm.name, "fused_projection_gate_up_" + tag);
    EXPECT_EQ(mm.attribute("N")->as<AttributeValue::Int>()->value, 10);
    EXPECT_EQ(mm.attribute("block_size")->as<AttributeValue::Int>()->value, 16);
    const auto& w = t.g.initializers.at(*mm.inputs[1]).as<ir::InitializerData::Inline>()->tensor;
    // Six gate rows and four up rows make ten, each with 2 blocks of 8 bytes.
    EXPECT_EQ(w.dims, (std::vector<uint64_t>{10, 2, 8}));
    // The first byte from the gate and the last from the up prove the stacking order that the
    // Split sizes depend on.
    EXPECT_EQ(w.data.front(), 0x21);
    EXPECT_EQ(w.data.back(), 0x43);
    EXPECT_EQ(t.g.value(*mm.inputs[1]).name, "__velk_fused_projection_" + tag + "_weight");
    const auto& s = t.g.initializers.at(*mm.inputs[2]).as<ir::InitializerData::Inline>()->tensor;
    // The gate's 12 flat scales and the up's [4, 2] come out in one two-dimensional layout.
    EXPECT_EQ(s.dims, (std::vector<uint64_t>{10, 2}));
    const ir::Node& split = *t.nodes_of("Split")[0];
    EXPECT_EQ(split.name, "fused_projection_split_" + tag);
    // The Split produces the original values again, in gate, up order even when the Mul lists the
    // up operand first.
    EXPECT_EQ(split.outputs, (std::vector<ValueId>{f.r, f.w}));
    EXPECT_EQ(split.attribute("axis")->as<AttributeValue::Int>()->value, -1);
    const auto& sizes = t.g.initializers.at(*split.inputs[1]).as<ir::InitializerData::Inline>()->tensor;
    std::vector<int64_t> got(2);
    std::memcpy(got.data(), sizes.data.data(), 16);
    EXPECT_EQ(got, (std::vector<int64_t>{6, 4}));
    // Each old initializer had one reader, now removed, so none may be left behind.
    for (ValueId old : {f.gate.w, f.gate.s, f.up.w, f.up.s}) EXPECT_FALSE(t.g.initializers.contains(old));
    EXPECT_EQ(t.g.value(mm.outputs[0]).shape.back(), ir::Dim::Static(10));
    EXPECT_TRUE(t.g.validate_structure());
  }
  // The com.microsoft Silu must match as well as the Swish used above.
  G t;
  build_ffn(t, false, 16, "Silu", "com.microsoft");
  run_pass(t, CpuProjectionFusion(true));
  EXPECT_EQ(t.nodes_of("Split").size(), 1u);
}

TEST(ProjectionFusion, RefusesMismatchedOrUnsupportedProjections) {
  // Alpha 0.5 is a different function. The integer 1 has the right value but the wrong attribute
  // type, which is_silu refuses.
  ir::AttributeMap alpha_half, alpha_int;
  alpha_half.emplace("alpha", AttributeValue::Float{0.5f});
  alpha_int.emplace("alpha", AttributeValue::Int{1});
  const std::vector<std::pair<const char*, std::function<void(G&)>>> cases = {
      {"Swish alpha 0.5", [&](G& t) { build_ffn(t, false, 16, "Swish", "", alpha_half); }},
      {"Swish integer alpha", [&](G& t) { build_ffn(t, false, 16, "Swish", "", alpha_int); }},
      {"different block sizes", [](G& t) { build_ffn(t, false, 32); }},
      {"SiLU output read twice",
       [](G& t) {
         // The extra Relu gives the activation a second reader besides the Mul.
         Ffn f = build_ffn(t);
         t.output(t.op("Relu", {f.act}, {2, 6}));
       }},
      {"gate output is a graph output",
       [](G& t) {
         Ffn f = build_ffn(t);
         t.output(f.r);
       }},
      {"gate read twice",
       [](G& t) {
         // Here the second reader sits on the gate product, ahead of the activation.
         Ffn f = build_ffn(t);
         t.output(t.op("Relu", {f.r}, {2, 6}));
       }},
      {"accuracy levels differ",
       [](G& t) {
         Ffn f = build_ffn(t);
         // The gate has no level, which counts as 0 and so differs from 4.
         t.g.node_mut(f.up.node).attributes.insert_or_assign("accuracy_level", AttributeValue::Int{4});
       }},
      {"extra attribute",
       [](G& t) {
         Ffn f = build_ffn(t);
         // The name is not among the attributes the pass knows, so the gate projection is refused
         // whatever its value.
         t.g.node_mut(f.gate.node).attributes.insert_or_assign("foo", AttributeValue::Int{1});
       }},
      {"8-bit weights",
       [](G& t) {
         Ffn f = build_ffn(t);
         // Only the attribute changes; the width is refused before the weight dimensions are
         // looked at.
         t.g.node_mut(f.gate.node).attributes.insert_or_assign("bits", AttributeValue::Int{8});
       }},
  };
  for (const auto& [what, build] : cases) {
    G t;
    build(t);
    run_pass(t, CpuProjectionFusion(true));
    // No Split and both products still there: the pair was neither merged nor half rewritten.
    EXPECT_TRUE(t.nodes_of("Split").empty()) << what;
    EXPECT_EQ(t.nodes_of("MatMulNBits").size(), 2u) << what;
  }
  // Block sizes below 16 or not a power of two are refused at the node.
  for (int64_t block : {8, 48}) {
    G t;
    // 96 is a multiple of both sizes, giving 12 and 2 full blocks, so the block size is the only
    // thing wrong.
    ValueId a = t.input({2, 96});
    NBits p = nbits(t, a, 96, 4, static_cast<uint64_t>(block));
    t.output(p.y);
    EXPECT_FALSE(matmul_nbits_projection(t.g, p.node, nullptr)) << block;
  }
  // Switched off: nothing happens.
  G t;
  // This same graph fuses when the pass is switched on, so the missing Split is due to the switch.
  build_ffn(t);
  run_pass(t, CpuProjectionFusion(false));
  EXPECT_TRUE(t.nodes_of("Split").empty());
}

}  // namespace
}  // namespace ostrel::optimizer
