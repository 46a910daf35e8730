/*
 * Exercises the provider's node claim end to end: the tests build a node with the shared helpers,
 * send it through `claim_node` with chosen shapes and element types, and compare the answer. Most
 * of them go through `claim`, which folds the three possible outcomes into one string, so a table
 * row can hold either an acceptance or an exact refusal. The cases follow the order of a claim:
 * the registry gate first, then the record of an accepted node, the choice of check by domain, and
 * the rules of single operators. Refusal texts are compared whole, so rewording a message in the
 * claim code means changing it here too.
 */
#include "ostrel/ep_cpu/claim.h"

#include <gtest/gtest.h>

#include "ostrel/ep_cpu/test_util.h"

namespace ostrel::cpu {
namespace {

using namespace testing;
using ir::DataType;
using ir::Dim;

// `kUndef` is the element type that stands for an omitted positional input, paired with an empty
// shape.
constexpr DataType kF32 = DataType::Float32, kF16 = DataType::Float16, kBF16 = DataType::BFloat16,
                   kI32 = DataType::Int32, kI64 = DataType::Int64, kU8 = DataType::Uint8, kI8 = DataType::Int8,
                   kUndef = DataType::Undefined;

// `D` makes a known extent and `Y` a symbolic one. Two `Y` values with the same number are the
// same symbol, which the shape rules below can treat as equal; different numbers can't be proved
// equal.
Dim D(uint64_t n) { return Dim::Static(n); }
Dim Y(uint32_t s) { return Dim::Symbolic(ir::SymbolId{s}); }

// The claim of `n`: "" when accepted, else the refusal text.
std::string claim(const ir::Node& n, uint64_t opset, std::vector<ir::Shape> shapes = {},
                  std::vector<DataType> dtypes = {}) {
  // A call that fails outright gets the "error: " prefix, so it can't be mistaken for a refusal or
  // for the empty string of an acceptance. Shapes and dtypes default to empty lists, which lets a
  // test leave out the metadata it doesn't care about.
  auto r = provider().claim_node(n, opset, shapes, dtypes, {});
  if (!r) return "error: " + r.error().message();
  return r->is_accepted() ? std::string() : *r->reason();
}

// The gate compares the node's opset with the first one registered for the operator. CumSum is
// refused at 13 and accepted at 14, and the empty domain is printed as ai.onnx.
TEST(Claim, RegistryGate) {
  EXPECT_EQ(claim(node("CumSum", "", {}, 2), 13),
            "no handler for ai.onnx::CumSum at opset 13 \u2014 this EP registers CumSum since opset 14 (or: add a "
            "claim+handler)");
  // Foo has no registration at any opset, so the text carries no "since opset" hint, unlike the
  // CumSum refusal above.
  EXPECT_EQ(claim(node("Foo", "com.example"), 1), "no handler for com.example::Foo at opset 1 \u2014 add a claim+handler");
  // The stored domain "ai.onnx" reaches the same registration as the empty one here. The gate
  // answers first, so the equation is not looked at.
  EXPECT_EQ(claim(node("Einsum", "ai.onnx", {{"equation", S("ij->ji")}}), 11),
            "no handler for ai.onnx::Einsum at opset 11 \u2014 this EP registers Einsum since opset 12 (or: add a "
            "claim+handler)");
  EXPECT_EQ(claim(node("CumSum", "", {}, 2), 14), "");
}

// An accepted claim carries one default layout per node output and an estimate of the input bytes.
// Split is built with three outputs, hence three layouts.
TEST(Claim, AcceptedRecord) {
  auto r = provider().claim_node(node("Split", "", {}, 2, 3), 18, std::vector<ir::Shape>{{D(2), Y(0)}, {D(3)}},
                                 std::vector<DataType>{kF32, kI64}, {});
  ASSERT_TRUE(r && r->is_accepted());
  const auto& c = *r->claim();
  ASSERT_EQ(c.output_layouts.size(), 3u);
  for (const auto& l : c.output_layouts) EXPECT_EQ(l, ir::TensorLayout{});
  EXPECT_EQ(c.output_layouts[0].alignment, 64u);
  EXPECT_FALSE(c.alternate_output_layouts);
  EXPECT_EQ(c.reserved[0] | c.reserved[1] | c.reserved[2] | c.reserved[3], 0u);
  // The Float32 input gives 2 * 1 * 4 = 8 bytes and the three Int64 values give 24, so the
  // estimate is 32.
  EXPECT_EQ(c.estimated_input_bytes, 2u * 1 * 4 + 3 * 8);  // the symbol counts 1

  // The second input has an empty shape and an Undefined type. Its size can't be known, so the
  // whole estimate becomes UINT64_MAX rather than just the 8 bytes of the first input. With no
  // outputs the layout list is empty.
  r = provider().claim_node(node("Add", "", {}, 2, 0), 14, std::vector<ir::Shape>{{D(2)}, {}},
                            std::vector<DataType>{kF32, kUndef}, {});
  ASSERT_TRUE(r && r->is_accepted());
  EXPECT_TRUE(r->claim()->output_layouts.empty());
  EXPECT_EQ(r->claim()->estimated_input_bytes, UINT64_MAX);  // an omitted input
}

TEST(Claim, DispatchIsKeyedOnTheStoredDomain) {
  // Attention in the empty domain passes without its attributes parsed;
  // stored as "ai.onnx" its attributes are parsed.
  auto bad = node("Attention", "", {{"qk_matmul_output_mode", I(-1)}}, 3);
  EXPECT_EQ(claim(bad, 23), "");
  bad.domain = "ai.onnx";
  EXPECT_EQ(claim(bad, 23),
            "kernel execution failed: Attention: qk_matmul_output_mode -1 is not supported (only 0, 1, 2, 3 are "
            "implemented)");
  // STFT is checked only in the empty domain.
  EXPECT_EQ(claim(node("STFT", "ai.onnx", {}, 2), 17), "");
  // The remaining cases show attribute errors of com.microsoft operators coming out at claim time,
  // with no shapes or dtypes given. Here 12 heads don't divide into 5 key/value heads (remainder
  // 2).
  EXPECT_EQ(claim(node("GroupQueryAttention", "com.microsoft", {{"num_heads", I(12)}, {"kv_num_heads", I(5)}}, 7), 1),
            "kernel execution failed: GroupQueryAttention: num_heads 12 must be a multiple of kv_num_heads 5");
  EXPECT_EQ(claim(node("MoE", "com.microsoft", {{"block_size", I(32)}}, 5), 1),
            "kernel execution failed: MoE: block_size is a QMoE quantization attribute and is unsupported by float MoE");
  // An absent `block_size` is reported as 0 and refused for QMoE, while MoE above refuses the
  // attribute when it is present.
  EXPECT_EQ(claim(node("QMoE", "com.microsoft", {}, 5), 1),
            "kernel execution failed: QMoE: block_size must be a power of two and at least 16, got 0");
  EXPECT_EQ(claim(node("MultiHeadAttention", "com.microsoft", {}, 3), 1),
            "kernel execution failed: MultiHeadAttention: missing required `num_heads` attribute");
  EXPECT_EQ(claim(node("Attention", "com.microsoft", {{"num_heads", I(8)}, {"do_rotary", I(1)}}, 3), 1),
            "kernel execution failed: Attention: `do_rotary` is not supported (fuse MHA + RotaryEmbedding instead, as "
            "ORT's CPU kernel requires)");
}

// Each row supplies only element types. An empty list means different things by operator: STFT
// reads the missing signal as Undefined and refuses, whereas TensorScatter and ScatterND take it
// as no information and accept.
TEST(Claim, ElementTypeChecks) {
  struct Case {
    std::string op;
    std::vector<DataType> dtypes;
    std::string refusal;
  };
  const Case cases[] = {
      {"STFT", {}, "STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in f32, got Undefined"},
      {"STFT", {kF32}, "STFT frame_step must be int32 or int64, got Undefined"},
      {"STFT", {kF16, kI64, kUndef}, ""},
      {"STFT", {kF16, kI64, kF32}, "STFT window dtype Float32 must match signal dtype Float16"},
      {"STFT", {kF32, kI32, kF32, kF32}, "STFT frame_length must be int32 or int64, got Float32"},
      {"TensorScatter", {}, ""},
      {"TensorScatter", {kF32}, "TensorScatter requires 2 or 3 inputs, got 1"},
      {"TensorScatter", {kF32, kF32, kI64, kI64}, "TensorScatter requires 2 or 3 inputs, got 4"},
      {"TensorScatter", {DataType::Bool, DataType::Bool}, "TensorScatter: cache dtype Bool is not implemented by the CPU kernel"},
      {"TensorScatter", {kF32, kF16}, "TensorScatter: update dtype Float16 must match past_cache dtype Float32"},
      {"TensorScatter", {kBF16, kBF16, kI32}, "TensorScatter: write_indices must have Int64 dtype, got Int32"},
      {"TensorScatter", {kBF16, kBF16, kI64}, ""},
      {"ScatterND", {}, ""},
      {"ScatterND", {kF32, kI64}, "ScatterND requires 3 inputs, got 2"},
      {"ScatterND", {DataType::String, kI64, DataType::String}, "ScatterND: data dtype String is not implemented by the CPU kernel"},
      {"ScatterND", {kF32, kI32, kF32}, "ScatterND: indices must have Int64 dtype, got Int32"},
      {"ScatterND", {kF32, kI64, kF16}, "ScatterND: updates dtype Float16 must match data dtype Float32"},
      {"ScatterND", {DataType::Uint64, kI64, DataType::Uint64}, ""},
  };
  for (const auto& c : cases) {
    // TensorScatter needs opset 24 to get past the registry gate; the other two are claimed at 18.
    // Every node has three inputs, so the counts in the "requires" refusals come from the length
    // of the dtype list, not from the node.
    uint64_t opset = c.op == "TensorScatter" ? 24 : 18;
    EXPECT_EQ(claim(node(c.op, "", {}, 3), opset, {}, c.dtypes), c.refusal) << c.op << " " << c.dtypes.size();
  }
}

// The first half varies element types with no shapes, the second varies shapes with no element
// types, so a refusal can be traced to one kind of rule.
TEST(Claim, QLinearMatMul) {
  // The order is A, its scale and zero point, B, its scale and zero point, then the output's scale
  // and zero point. A is unsigned and B signed, so the two operands need not share a type, but a
  // zero point must match its own operand.
  const std::vector<DataType> ok_types = {kU8, kF32, kU8, kI8, kF32, kI8, kF32, kU8};
  auto q = node("QLinearMatMul", "", {}, 8);
  auto with_types = [&](std::vector<DataType> t) { return claim(q, 10, {}, t); };
  EXPECT_EQ(with_types(ok_types), "");
  EXPECT_EQ(with_types({kU8}), "QLinearMatMul requires 8 inputs, got 1");
  auto t = ok_types;
  // Each case below starts again from `ok_types` and breaks one entry, so no earlier change can
  // cause the refusal.
  t[0] = kF32;
  EXPECT_EQ(with_types(t), "QLinearMatMul: A must have Int8 or Uint8 dtype, got Float32");
  t = ok_types, t[7] = kI32;
  EXPECT_EQ(with_types(t), "QLinearMatMul: y_zero_point must have Int8 or Uint8 dtype, got Int32");
  // Int8 is itself allowed for a zero point; it is refused here only because A is Uint8.
  t = ok_types, t[2] = kI8;
  EXPECT_EQ(with_types(t), "QLinearMatMul: a_zero_point dtype Int8 must match input dtype Uint8");
  t = ok_types, t[4] = kF16;
  EXPECT_EQ(with_types(t), "QLinearMatMul: scale input 4 must be Float32, got Float16");

  using Shapes = std::vector<ir::Shape>;
  // Scale and zero point get the same shape from one argument, and an omitted one is a scalar.
  // Rows that need the two to differ spell out all eight shapes instead.
  auto shapes = [](ir::Shape a, ir::Shape b, ir::Shape as = {}, ir::Shape bs = {}, ir::Shape ys = {}) {
    return Shapes{a, as, as, b, bs, bs, ys, ys};
  };
  struct Case {
    Shapes s;
    std::string refusal;
  };
  // Dimensions must be provably compatible. Y(1) against Y(1) passes and Y(1) against Y(2)
  // doesn't; a batch of D(1) broadcasts against Y(0), but D(5) doesn't, since nothing shows that
  // the symbol is 1 or 5. For A of [2, 4] a scale of [2] is per row and [4] is refused; for B of
  // [4, 3] a scale of [3] is per column and [4] is refused. With batch 6 the full-rank forms are
  // [6, 2, 1] and [6, 1, 3].
  const Case cases[] = {
      {shapes({D(2), D(3), D(4)}, {D(4)}), ""},  // B's only dim contracts; batch 2 against a missing dim
      {shapes({}, {D(4)}), "QLinearMatMul: operands must be at least 1-D"},
      {shapes({D(2), D(4)}, {D(5), D(3)}), "QLinearMatMul: inner dimensions are not provably equal"},
      {shapes({D(2), Y(1)}, {Y(1), D(3)}), ""},
      {shapes({D(2), Y(1)}, {Y(2), D(3)}), "QLinearMatMul: inner dimensions are not provably equal"},
      {shapes({D(1), D(2), D(4)}, {Y(0), D(4), D(3)}), ""},
      {shapes({Y(1), D(2), D(4)}, {Y(0), D(4), D(3)}), "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {shapes({D(5), D(2), D(4)}, {Y(0), D(4), D(3)}), "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {shapes({D(5), D(2), D(4)}, {D(1), D(4), D(3)}), ""},
      {shapes({D(2), D(4)}, {D(4), D(3)}, {D(2)}, {D(3)}), ""},  // per row of A, per column of B
      {shapes({D(2), D(4)}, {D(4), D(3)}, {D(4)}), "QLinearMatMul: invalid a scale/zero-point shape"},
      {shapes({D(2), D(4)}, {D(4), D(3)}, {}, {D(4)}), "QLinearMatMul: invalid b scale/zero-point shape"},
      {shapes({D(6), D(2), D(4)}, {D(6), D(4), D(3)}, {D(6), D(2), D(1)}, {D(6), D(1), D(3)}), ""},
      {shapes({D(6), D(2), D(4)}, {D(6), D(4), D(3)}, {D(6), D(1), D(2)}), "QLinearMatMul: invalid a scale/zero-point shape"},
      {shapes({D(2), D(4)}, {D(4), D(3)}, {}, {}, {D(1)}), ""},
      {shapes({D(2), D(4)}, {D(4), D(3)}, {}, {}, {D(2)}), "QLinearMatMul: output scale and zero point must be scalar"},
      {Shapes{{D(2), D(4)}, {D(1)}, {}, {D(4), D(3)}, {}, {}, {}, {}},
       "QLinearMatMul: a_scale and a_zero_point shapes must match"},
      {Shapes{{D(2), D(4)}, {}, {}, {D(4), D(3)}, {}, {}, {}, {D(1)}},
       "QLinearMatMul: y_scale and y_zero_point shapes must match"},
      {Shapes{{D(2)}}, "QLinearMatMul requires 8 input shapes, got 1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(claim(q, 10, cases[i].s, {}), cases[i].refusal) << "case " << i;
}

TEST(Claim, PackedAndVarlenAttention) {
  using Shapes = std::vector<ir::Shape>;
  // The trailing {3} marks input 3, the bias, as omitted. `biased` below leaves that out and is
  // refused with the same shapes and types, so the check looks at the node's inputs, not only at
  // the Undefined entry in the metadata.
  auto pmha = node("PackedMultiHeadAttention", "com.microsoft", {{"num_heads", I(4)}}, 6, 1, {3});
  // Value may have a different hidden size from query and key: 48 divides by 4 heads, while 50
  // leaves 2. The token offsets in input 4 have batch 2, so the cumulative lengths in input 5 need
  // 2 + 1 = 3 entries.
  const Shapes ok = {{Y(0), D(64)}, {Y(0), D(64)}, {Y(0), D(48)}, {}, {D(2), D(5)}, {D(3)}};
  const std::vector<DataType> types = {kF16, kF16, kF16, kUndef, kI32, kI32};
  EXPECT_EQ(claim(pmha, 1, ok, types), "");
  Shapes s = ok;
  s[2] = {Y(0), D(50)};
  EXPECT_EQ(claim(pmha, 1, s, types),
            "PackedMultiHeadAttention: value hidden dimension 50 must be positive and divisible by num_heads 4");
  s = ok, s[5] = {D(4)};
  EXPECT_EQ(claim(pmha, 1, s, types),
            "PackedMultiHeadAttention: cumulative_sequence_length length 4 must equal token_offset batch 2 + 1");
  auto t = types;
  t[1] = kF32;
  EXPECT_EQ(claim(pmha, 1, ok, t), "PackedMultiHeadAttention: Q, K, and V must use the same floating dtype");
  // An infinite scale is caught while the attributes are parsed, so its text carries a nested
  // kernel error after the operator's own prefix.
  auto inf = node("PackedMultiHeadAttention", "com.microsoft",
                  {{"num_heads", I(4)}, {"scale", F(std::numeric_limits<float>::infinity())}}, 6, 1, {3});
  EXPECT_EQ(claim(inf, 1, ok, types),
            "PackedMultiHeadAttention: kernel execution failed: com.microsoft::PackedMultiHeadAttention: scale must be "
            "finite");
  auto biased = node("PackedMultiHeadAttention", "com.microsoft", {{"num_heads", I(4)}}, 6);
  EXPECT_EQ(claim(biased, 1, ok, types), "PackedMultiHeadAttention: input 3 Q/K/V bias is unsupported");

  auto varlen = node("VarlenAttention", "pkg.velk", {}, 5);
  // The query has its own symbolic length, Y(0), and key and value share Y(1). The two offset
  // inputs may use different integer types, Int32 and Int64 in the accepted case.
  const Shapes vs = {{Y(0), D(4), D(8)}, {Y(1), D(4), D(8)}, {Y(1), D(4), D(8)}, {D(3)}, {D(3)}};
  EXPECT_EQ(claim(varlen, 1, vs, {kF32, kF32, kF32, kI32, kI64}), "");
  EXPECT_EQ(claim(varlen, 1, vs, {kF32, kF32, kF32, kF32, kI64}),
            "VarlenAttention: input 3 must be Int32 or Int64, got Float32");
  // One shape and one type for a node of five inputs is refused, not taken as an absence of
  // information.
  EXPECT_EQ(claim(varlen, 1, {vs[0]}, {kF32}), "VarlenAttention: missing input shape or dtype metadata");

  auto pva = node("PackedVarlenAttention", "pkg.velk", {{"num_heads", I(2)}}, 5);
  const Shapes ps = {{D(7), D(16)}, {D(7), D(16)}, {D(7), D(16)}, {D(3)}, {D(3)}};
  EXPECT_EQ(claim(pva, 1, ps, {kF32, kF32, kF32, kI32, kI32}), "");
  EXPECT_EQ(claim(pva, 1, ps, {kF32, kF16, kF32, kI32, kI32}),
            "PackedVarlenAttention: Q, K, and V must use the same floating dtype");
  // This operator is stricter than VarlenAttention: `cu_seqlens` must be Int32, so Int64 is
  // refused.
  EXPECT_EQ(claim(pva, 1, ps, {kF32, kF32, kF32, kI64, kI32}),
            "PackedVarlenAttention: cu_seqlens input 3 must be Int32, got Int64");
}

// The accepted shapes bind i to 2, j to 3 and k to 4. Refusals quote the equation twice, first as
// stored and then with its spaces removed. Unlike QLinearMatMul, which wants proof that inner
// dimensions agree, planning refuses only a known conflict.
TEST(Claim, EinsumPlanning) {
  auto e = node("Einsum", "", {{"equation", S("ij, jk -> ik")}}, 2);
  EXPECT_EQ(claim(e, 12, {{D(2), D(3)}, {D(3), D(4)}}, {kF32, kF32}), "");
  EXPECT_EQ(claim(e, 12, {{D(2), D(3)}, {D(3), D(4)}}, {kF32, kF16}),
            "Einsum canonical planning rejected `ij, jk -> ik`: Einsum equation `ij,jk->ik`: input #1 has dtype "
            "Float16, but another known input established homogeneous dtype Float32");
  // Shape and dtype lists of different lengths are refused before any planning, so this text lacks
  // the "canonical planning rejected" prefix.
  EXPECT_EQ(claim(e, 12, {{D(2), D(3)}, {D(3), D(4)}}, {kF32, kF32, kF32}),
            "Einsum `ij, jk -> ik` received 2 input shape(s) but 3 input dtype(s); HOW: finish graph type/shape "
            "inference before EP placement");
  // These shapes have rank 1 where the equation names two labels, yet the refusal is about the
  // type: element types are judged before ranks. The same equation with BFloat16 is accepted at
  // opset 28 below.
  EXPECT_EQ(claim(e, 27, {{D(2)}, {D(2)}}, {kBF16, kBF16}),
            "Einsum canonical planning rejected `ij, jk -> ik`: Einsum equation `ij,jk->ik`: input #0 has dtype "
            "BFloat16, which is not admitted by Einsum-12; expected Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, "
            "Int64, Float16, Float32, or Float64. HOW: cast every operand to a schema-supported homogeneous dtype or "
            "import ai.onnx opset 28+ when BFloat16 is required");
  EXPECT_EQ(claim(e, 28, {{D(2), D(3)}, {D(3), D(4)}}, {kBF16, kBF16}), "");
  // Symbolic extents never mismatch; two static ones must agree.
  EXPECT_EQ(claim(e, 12, {{D(2), ir::Dim::Symbolic(ir::SymbolId{1})}, {D(3), D(4)}}, {kF32, kF32}), "");
  EXPECT_EQ(claim(e, 12, {{D(2), D(5)}, {D(3), D(4)}}, {kF32, kF32}),
            "Einsum canonical planning rejected `ij, jk -> ik`: Einsum equation `ij,jk->ik`: label `j` requires equal "
            "dimensions, but input #0 axis 1 is 5 and input #1 axis 0 is 3");
  EXPECT_EQ(claim(e, 12, {{D(2), D(3), D(1)}, {D(3), D(4)}}, {kF32, kF32}),
            "Einsum canonical planning rejected `ij, jk -> ik`: Einsum equation `ij,jk->ik`: input #0 rank 3 does not "
            "match its 2 equation labels");
  EXPECT_EQ(claim(node("Einsum", "", {{"equation", S("ij->ii")}}, 1), 12, {{D(2), D(2)}}, {kF32}),
            "Einsum canonical planning rejected `ij->ii`: Einsum equation `ij->ii`: output label `i` appears more than "
            "once");
  // The missing equation is reported even though no shapes or dtypes are passed.
  EXPECT_EQ(claim(node("Einsum", "", {}, 2), 12),
            "kernel execution failed: Einsum: missing required string attribute `equation`. HOW: export the node "
            "with its ONNX equation attribute.");
}

}  // namespace
}  // namespace ostrel::cpu
