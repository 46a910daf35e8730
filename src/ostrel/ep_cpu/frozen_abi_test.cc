// Claim checks of the "pkg.velk" operators: the frozen-ABI parsers
// (IndexShare, DsaIndexSelect, BlockQuantizedMoE) and the sparse attention
// tables (CompressedSparseAttention, SparseKvGather).
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/frozen_abi.h"

#include <gtest/gtest.h>

#include <limits>

#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "ostrel/ep_cpu/sparse_attention.h"
#include "ostrel/ep_cpu/test_util.h"

namespace ostrel::cpu {
namespace {

using namespace testing;
using ir::DataType;
using ir::Dim;
using Shapes = std::vector<ir::Shape>;
using Types = std::vector<DataType>;

// Only the types these cases need. kUndef is the dtype of a positional slot whose input is
// omitted, as IndexShareCase uses it for the two past slots.
constexpr DataType kF32 = DataType::Float32, kF16 = DataType::Float16, kI32 = DataType::Int32,
                   kI64 = DataType::Int64, kU8 = DataType::Uint8, kUndef = DataType::Undefined;
constexpr const char* kVelk = "pkg.velk";

// A static dimension has a known size that checks can compare. A symbolic one carries only an id,
// so the cases below expect size rules to let it through.
Dim D(uint64_t n) { return Dim::Static(n); }
Dim Y(uint32_t s) { return Dim::Symbolic(ir::SymbolId{s}); }

// Folds three outcomes into one string: empty for an accepted node, the reason for a refused one,
// and "error: " plus the message when claim_node itself fails. Expecting "" therefore rules out a
// refusal and a failed call at once, and an expected reason can't be confused with an error.
std::string claim(const ir::Node& n, const Shapes& shapes, const Types& types) {
  auto r = provider().claim_node(n, 1, shapes, types, {});
  if (!r) return "error: " + r.error().message();
  return r->is_accepted() ? std::string() : *r->reason();
}

// The display prefix of an execution error. Whether an expectation uses it matters: the frozen-ABI
// parsers report everything with it, while the CompressedSparseAttention claim tables further down
// give their reasons bare.
std::string failed(std::string_view m) { return "kernel execution failed: " + std::string(m); }

// A node that passes every claim check, so that a test can break one thing and know what caused
// the refusal. It has 8 query heads over 2 key/value heads, with inputs 3 and 4 (the past pair)
// omitted. Shapes and types still have entries for the omitted slots, because both are matched to
// inputs by position.
struct IndexShareCase {
  ir::Node node = testing::node("IndexShare", kVelk, {{"num_heads", I(8)}, {"kv_num_heads", I(2)}}, 6, 1, {3, 4});
  // query [B, H, Sq, D], key/value [B, KV, Skv, D], selected_indices [B, 1, Sq, K]
  Shapes shapes = {{D(1), D(8), D(4), D(64)}, {D(1), D(2), D(16), D(64)}, {D(1), D(2), D(16), D(64)},
                   {},                        {},                          {D(1), D(1), D(4), D(8)}};
  Types types = {kF32, kF32, kF32, kUndef, kUndef, kI64};
};

TEST(FrozenAbi, IndexShare) {
  IndexShareCase c;
  EXPECT_EQ(claim(c.node, c.shapes, c.types), "");
  EXPECT_EQ(build_error(c.node, 1), "");

  // Builds the kernel without any shapes or dtypes, so only attribute and wiring rules can fail.
  // All six inputs are wired here, including both past inputs, which satisfies the rule that they
  // come together.
  auto attrs_only = [](std::vector<Attr> attrs) { return build_error(node("IndexShare", kVelk, std::move(attrs), 6), 1); };
  // num_heads is absent here as well, yet the unknown name is what gets reported: the attribute
  // set is checked before the required values are read.
  EXPECT_EQ(attrs_only({{"causal", I(1)}}), failed("IndexShare: attribute 'causal' is not part of the frozen v1 ABI"));
  EXPECT_EQ(attrs_only({}), failed("IndexShare: missing required integer attribute 'num_heads'"));
  EXPECT_EQ(attrs_only({{"num_heads", F(8)}}), failed("IndexShare: attribute 'num_heads' must be an integer"));
  // Zero has to be refused before the multiple-of test below, which would otherwise divide by it.
  EXPECT_EQ(attrs_only({{"num_heads", I(8)}, {"kv_num_heads", I(0)}}),
            failed("IndexShare: attribute 'kv_num_heads' must be > 0"));
  EXPECT_EQ(attrs_only({{"num_heads", I(8)}, {"kv_num_heads", I(3)}}),
            failed("IndexShare: num_heads 8 must be a multiple of kv_num_heads 3"));
  // The four values need both halves of the rule. Infinity is greater than 0 but not finite, and
  // NaN makes every ordered comparison false, so a check written as "refuse if <= 0" would let it
  // pass.
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(attrs_only({{"num_heads", I(8)}, {"scale", F(bad)}}),
              failed("IndexShare: attribute 'scale' must be finite and > 0"));
  // The smallest positive float is still finite and above 0, so it is the lower edge of the
  // accepted range.
  EXPECT_EQ(attrs_only({{"num_heads", I(8)}, {"scale", F(std::numeric_limits<float>::denorm_min())}}), "");
  // Without kv_num_heads the parser copies num_heads, so 6 heads give 6 key/value heads and not
  // the struct's initial 0. The build is asserted first because the result is dereferenced next.
  auto defaulted = build(node("IndexShare", kVelk, {{"num_heads", I(6)}}, 6), 1);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(index_share_settings_of(**defaulted)->kv_num_heads, 6);

  // Claim metadata, first failure wins.
  auto refusal = [&](auto mutate) {
    // A fresh case for each call keeps one mutation from leaking into the next expectation.
    IndexShareCase m;
    mutate(m);
    return claim(m.node, m.shapes, m.types);
  };
  // Leaves 6 shapes but 5 dtypes. Coverage has to be settled first, since the later checks index
  // both lists by input position.
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.types.pop_back(); }),
            failed("IndexShare: claim metadata must cover all 6 positional inputs"));
  // Input 3 gets a plausible dtype and shape along with its wiring, so the pairing rule is the
  // only one left to break.
  EXPECT_EQ(refusal([](IndexShareCase& m) {
              m.node.inputs[3] = ir::ValueId{3};
              m.types[3] = kF32;
              m.shapes[3] = {D(1), D(2), D(4), D(64)};
            }),
            failed("IndexShare: past_key and past_value must be provided together"));
  // Input 4 stays omitted and only its dtype changes: metadata for an omitted slot must say
  // Undefined, not merely be ignored.
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.types[4] = kF32; }),
            failed("IndexShare: omitted input 4 ('past_value') must use dtype Undefined"));
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.types[5] = kF32; }),
            failed("IndexShare: input 5 ('selected_indices') dtype Float32 unsupported"));
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.shapes[1] = {D(1), D(2), D(16)}; }),
            failed("IndexShare: input 1 ('key') rank 3 unsupported; expected 4"));
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.shapes[0][1] = D(4); }),
            failed("IndexShare: query num_heads must be 8, got 4"));
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.shapes[0][0] = Y(0); }), "");  // symbolic batch passes
  // Query batch 2 also differs from the value's batch of 1. The expected text names the key, which
  // fixes the order in which the two are compared.
  EXPECT_EQ(refusal([](IndexShareCase& m) {
              m.shapes[0][0] = D(2);
              m.shapes[1][0] = D(3);
            }),
            failed("IndexShare: query/key batch dimensions differ: 2 vs 3"));
  // The head axis is either 1, one selection for all heads, or the full head count of 8. Nothing
  // between is accepted, not even a divisor, so 3 is simply neither.
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.shapes[5][1] = D(3); }),
            failed("IndexShare: selected_indices head dimension must be 1 or 8, got 3"));
  EXPECT_EQ(refusal([](IndexShareCase& m) { m.shapes[5][3] = D(0); }),
            failed("IndexShare: selected_indices K dimension must be nonzero"));

  // attention_bias broadcast against [B, H, Sq, Skv]
  auto with_bias = [&](ir::Shape bias) {
    // Appends to inputs, shapes and types together; extending only some of them would trip the
    // coverage check before the bias is looked at.
    IndexShareCase m;
    m.node.inputs.push_back(ir::ValueId{6});
    m.shapes.push_back(std::move(bias));
    m.types.push_back(kF32);
    return claim(m.node, m.shapes, m.types);
  };
  // The target is [1, 8, 4, 16]. The bias may have size 1 on any axis, here heads and key length,
  // and a symbolic size passes as in the next case.
  EXPECT_EQ(with_bias({D(1), D(1), D(4), D(1)}), "");
  EXPECT_EQ(with_bias({D(1), D(1), Y(3), D(16)}), "");
  // Broadcasting goes one way: a bias of batch 2 can't stretch a target batch of 1, although a
  // symmetric broadcast would allow it.
  EXPECT_EQ(with_bias({D(2), D(1), D(4), D(16)}),
            failed("IndexShare: attention_bias dimension 2 is not broadcastable to target axis 0 size 1"));
  EXPECT_EQ(with_bias({D(1), D(1), D(1), D(1), D(1)}),
            failed("IndexShare: input 6 ('attention_bias') rank 5 unsupported; expected at most 4"));
}

TEST(FrozenAbi, DsaIndexSelect) {
  auto n = node("DsaIndexSelect", kVelk, {{"top_k", I(16)}, {"scale", F(0.125f)}}, 4);
  auto built = build(n, 1);
  ASSERT_TRUE(built);
  EXPECT_EQ(dsa_index_select_settings_of(**built)->weights_scale, 1.0f);
  // query [B, Sq, H, D], key [B, Sk, D], weights [B, Sq, H], attention_bias [B, 1, Sq, Sk]
  const Shapes ok = {{D(2), D(4), D(8), D(64)}, {D(2), D(32), D(64)}, {D(2), D(4), D(8)}, {D(2), D(1), D(4), D(32)}};
  const Types types = {kF16, kF16, kF16, kF32};
  EXPECT_EQ(claim(n, ok, types), "");
  // The inputs follow the query's dtype, while the bias has its own rule: it stays Float32 even
  // when the query is Float16, as the next case shows.
  EXPECT_EQ(claim(n, ok, {kF16, kF32, kF16, kF32}),
            failed("DsaIndexSelect: input 1 ('key') dtype Float32 must match query dtype Float16"));
  EXPECT_EQ(claim(n, ok, {kF16, kF16, kF16, kF16}),
            failed("DsaIndexSelect: input 3 ('attention_bias') dtype Float16 unsupported; expected Float32"));
  Shapes s = ok;
  // 8 equals the head count, so this would be a per-head bias. The operator takes only one bias
  // shared by all heads.
  s[3][1] = D(8);
  EXPECT_EQ(claim(n, s, types), failed("DsaIndexSelect: attention_bias head-broadcast must be 1, got 8"));
  // Restores the valid shapes before changing the key width, so the head-axis change above doesn't
  // carry over.
  s = ok, s[1][2] = D(32);
  EXPECT_EQ(claim(n, s, types), failed("DsaIndexSelect: query/key head_dim dimensions differ: 64 vs 32"));
  auto attrs_only = [](std::vector<Attr> attrs) { return build_error(node("DsaIndexSelect", kVelk, std::move(attrs), 4), 1); };
  EXPECT_EQ(attrs_only({{"top_k", I(4)}}), failed("DsaIndexSelect: missing required float attribute 'scale'"));
  // An integer 1 is not converted to 1.0; the attribute's stored kind must match, as with
  // num_heads in IndexShare.
  EXPECT_EQ(attrs_only({{"top_k", I(4)}, {"scale", I(1)}}), failed("DsaIndexSelect: attribute 'scale' must be a float"));
  EXPECT_EQ(attrs_only({{"top_k", I(4)}, {"scale", F(-1)}}), failed("DsaIndexSelect: attribute 'scale' must be finite and > 0"));
  EXPECT_EQ(attrs_only({{"top_k", I(4)}, {"scale", F(1)}, {"weights_scale", F(0)}}),
            failed("DsaIndexSelect: attribute 'weights_scale' must be finite and > 0"));
  EXPECT_EQ(attrs_only({{"top_k", I(4)}, {"scale", F(1)}, {"k", I(1)}}),
            failed("DsaIndexSelect: attribute 'k' is not part of the frozen v1 ABI"));
}

TEST(FrozenAbi, BlockQuantizedMoE) {
  // H = 64, E = 4, I = 32, q8_0 (32 elements, 34 bytes per block)
  auto n = node("BlockQuantizedMoE", kVelk,
                {{"k", I(2)}, {"fc1_format", S("q8_0")}, {"fc2_format", S("q8_0")}, {"block_layout_version", I(1)}}, 6);
  // Weights are [experts, outputs, blocks, block bytes]. fc1 maps 64 inputs to 32, so it has 64 /
  // 32 = 2 blocks per output; fc2 maps 32 back to 64, so it has 32 / 32 = 1.
  const Shapes ok = {{D(5), D(64)}, {D(5), D(4)}, {D(4), D(32), D(2), D(34)}, {D(4), D(32)}, {D(4), D(64), D(1), D(34)},
                     {D(4), D(64)}};
  const Types types = {kF32, kF32, kU8, kF32, kU8, kF32};
  EXPECT_EQ(claim(n, ok, types), "");
  auto built = build(n, 1);
  ASSERT_TRUE(built && block_quantized_moe_kernel_settings(**built));
  EXPECT_EQ(block_quantized_moe_kernel_settings(**built)->fc1_format, BlockFormat::Q8_0);
  EXPECT_FALSE(block_quantized_moe_kernel_settings(**built)->fc3_format.has_value());

  auto with = [&](auto mutate) {
    Shapes s = ok;
    Types t = types;
    mutate(s, t);
    return claim(n, s, t);
  };
  const std::string p = "BlockQuantizedMoE: ";
  EXPECT_EQ(with([](Shapes&, Types& t) { t[2] = kF32; }),
            failed(p + "input 2 ('fc1_experts_weights') dtype Float32 unsupported; expected Uint8"));
  // The expert count comes from the router's second axis. Its 1 also disagrees with the 4 experts
  // of the weights, but the k limit is reported first.
  EXPECT_EQ(with([](Shapes& s, Types&) { s[1] = {D(5), D(1)}; }), failed(p + "k=2 exceeds num_experts=1"));
  EXPECT_EQ(with([](Shapes& s, Types&) { s[1][0] = D(6); }),
            failed(p + "input 1 ('router_logits') router_logits rows 6 must equal 5"));
  EXPECT_EQ(with([](Shapes& s, Types&) { s[2][3] = D(17); }), failed(p + "fc1 block byte width 17 must equal 34"));
  // A hidden size of 48 would also leave fc1 with a partial block (48 = 32 + 16), yet the fc2
  // width is compared first.
  EXPECT_EQ(with([](Shapes& s, Types&) { s[0] = {D(5), D(48)}; }),
            failed(p + "fc2 output width 64 must equal hidden size 48"));
  // Changing fc2's output to 40 as well gets past the width comparison above, which exposes the
  // block rule: 40 = 32 + 8, and a tail of 8 elements is not accepted.
  EXPECT_EQ(with([](Shapes& s, Types&) {
              s[0] = {D(5), D(40)};
              s[4][1] = D(40);
            }),
            failed(p + "input 2 ('fc1_experts_weights') input width 40 has a partial Q8_0 block tail; full blocks of "
                       "32 elements are required"));
  EXPECT_EQ(with([](Shapes& s, Types&) { s[3] = {D(4), D(31)}; }),
            failed(p + "input 3 ('fc1_experts_bias') dimension 1 31 must equal 32"));
  EXPECT_EQ(with([](Shapes& s, Types&) { s[0] = {Y(0), D(64)}; s[1][0] = Y(1); }), "");  // unknown rows pass

  auto attrs_only = [](std::vector<Attr> attrs, size_t inputs = 6, std::vector<size_t> absent = {}) {
    return build_error(node("BlockQuantizedMoE", kVelk, std::move(attrs), inputs, 1, std::move(absent)), 1);
  };
  // The smallest valid set: k and block_layout_version may be left out, and fc1 and fc2 may use
  // different formats. Each case below adds one attribute to a copy of it.
  const std::vector<Attr> base = {{"fc1_format", S("q8_0")}, {"fc2_format", S("mxfp4")}};
  auto plus = [&](Attr a) {
    auto v = base;
    v.push_back(std::move(a));
    return v;
  };
  // Even the value 0 is refused, because the name itself is outside the frozen set.
  EXPECT_EQ(attrs_only(plus({"use_sparse_mixer", I(0)})),
            failed("BlockQuantizedMoE: attribute 'use_sparse_mixer' is not part of the BlockQuantizedMoE ABI"));
  EXPECT_EQ(attrs_only(plus({"block_layout_version", I(2)})), failed("BlockQuantizedMoE: block_layout_version must be 1, got 2"));
  EXPECT_EQ(attrs_only({{"fc1_format", S("q8_0")}}), failed("BlockQuantizedMoE: missing required string attribute 'fc2_format'"));
  // fc3_format and the fc3 weights must appear together. Six inputs with the format fail here, and
  // seven inputs without it fail next. A seventh slot that is present but omitted counts as not
  // wired, so the case after that passes.
  EXPECT_EQ(attrs_only(plus({"fc3_format", S("q8_0")})),
            failed("BlockQuantizedMoE: fc3_format is only valid when fc3_experts_weights is wired"));
  EXPECT_EQ(attrs_only(base, 7), failed("BlockQuantizedMoE: fc3_experts_weights is wired but the required fc3_format attribute is missing"));
  EXPECT_EQ(attrs_only(base, 7, {6}), "");
  // The format name is rejected under BlockQuantizedMatMul's name, not this operator's, so
  // changing that text or its format list affects this expectation too.
  EXPECT_EQ(attrs_only({{"fc1_format", S("q4_k")}, {"fc2_format", S("q8_0")}}),
            failed("pkg.velk::BlockQuantizedMatMul: unsupported format 'q4_k'; supported formats are mxfp4, iq4_nl, "
                   "iq4_xs, iq3_s, iq3_xxs, iq2_s, iq2_xs, iq2_xxs, iq1_s, iq1_m, q2_k, q3_k, q5_k, q6_k, and q8_0"));
  EXPECT_EQ(attrs_only(plus({"k", I(0)})), failed("MoE: k must be > 0, got 0"));
}

// A ratio-128 CompressedSparseAttention node: 11 inputs, 3 outputs.
struct CsaCase {
  ir::Node node = testing::node("CompressedSparseAttention", kVelk,
                                {{"num_heads", I(16)}, {"head_dim", I(512)}, {"qk_rope_head_dim", I(64)},
                                 {"compression_ratio", I(128)}},
                                11, 3);
  // Batch 2, sequence length 8, 16 heads of width 512; the symbolic axes are lengths not known at
  // claim time. The empty shape at input 9 is a real rank-0 scalar, not a placeholder for an
  // omitted input as in IndexShareCase.
  Shapes shapes = {{D(2), D(8), D(16), D(512)}, {D(2), Y(0), D(512)}, {D(2), D(8), D(512)}, {D(2), D(8), D(512)},
                   {D(128), D(512)},            {D(512)},             {D(2), Y(1), D(512)}, {D(2), D(128), D(2), D(512)},
                   {D(2)},                      {},                   {D(16)}};
  Types types = {kF32, kF32, kF32, kF32, kF32, kF32, kF32, kF32, kI32, kI64, kF32};
};

TEST(SparseAttention, CompressedSparseAttentionClaim) {
  CsaCase c;
  EXPECT_EQ(claim(c.node, c.shapes, c.types), "");
  auto refusal = [](auto mutate) {
    CsaCase m;
    mutate(m);
    return claim(m.node, m.shapes, m.types);
  };
  const std::string p = "CompressedSparseAttention: ";
  // The cache format decides what input 6 must look like. With this one the dtype turns to Uint8,
  // and once that is satisfied, as in the next case, the last axis must be 583 instead of 512.
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.insert_or_assign("cache_format", S("fp8_e4m3_block64")); }),
            p + "input 6 ('past_compressed_kv') dtype Float32 unsupported; expected Uint8");
  EXPECT_EQ(refusal([](CsaCase& m) {
              m.node.attributes.insert_or_assign("cache_format", S("fp8_e4m3_block64"));
              m.types[6] = kU8;
            }),
            p + "input 6 ('past_compressed_kv') axis 2 is 512; expected 583");
  EXPECT_EQ(refusal([](CsaCase& m) { m.shapes[0][0] = Y(5); }), "");  // a symbolic batch passes the same-as-B rules
  EXPECT_EQ(refusal([](CsaCase& m) { m.shapes[0][1] = D(0); }), p + "input 0 ('query') axis 1 must be nonzero");
  EXPECT_EQ(refusal([](CsaCase& m) { m.shapes[2][1] = D(7); }), p + "input 2 ('compressor_kv') axis 1 is 7; expected 8");
  // A one-element vector is not taken for a scalar.
  EXPECT_EQ(refusal([](CsaCase& m) { m.shapes[9] = {D(1)}; }),
            p + "input 9 ('total_sequence_length') rank 1 unsupported; expected 0");
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.insert_or_assign("head_dim", I(256)); }),
            p + "ratio-128 requires head_dim=512");
  // Leaving the attribute out is refused like a wrong value, so 64 has to be written on the node.
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.erase("qk_rope_head_dim"); }),
            p + "ratio-128 requires qk_rope_head_dim=64");
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.insert_or_assign("cache_format", S("fp4_e2m1_block32")); }),
            p + "ratio-128 attention-compressor state uses f32 or hybrid FP8/BF16 records, not FP4");
  EXPECT_EQ(refusal([](CsaCase& m) { m.types.push_back(kF32); }),
            p + "claim metadata must cover all 11 positional inputs (got 11 shapes and 12 dtypes)");
  // Factory validation comes first, with its display text.
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.insert_or_assign("compression_ratio", I(8)); }),
            failed(p + "compression_ratio must be exactly 4 or 128, got 8"));
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.insert_or_assign("index_topk", I(8)); }),
            failed(p + "ratio-128 requires index_num_heads=index_head_dim=index_topk=0"));
  // The extra input has no shape or dtype, yet the answer is about the input and not about
  // coverage: the factory's checks run before the metadata is counted.
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.inputs.push_back(ir::ValueId{11}); }),
            failed(p + "Unsupported: ratio-4-only inputs (11..=18) are not supported by the ratio-128 stateful path"));
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.attributes.insert_or_assign("causal", I(0)); }),
            failed(p + "causal must be 1, got 0"));
  EXPECT_EQ(refusal([](CsaCase& m) { m.node.inputs[4] = std::nullopt; }),
            failed(p + "required frozen-v1 input 4 ('compressor_ape') is omitted"));

  // attention_bias against [B, num_heads, Sq, any]
  auto with_bias = [](ir::Shape bias) {
    CsaCase m;
    // Inputs are positional, so reaching slot 19 from 11 inputs takes eight omitted slots, 11 to
    // 18. Left unwired with dtype Undefined, they don't trigger the refusal of ratio-4-only
    // inputs.
    for (size_t i = 11; i < 19; ++i) {
      m.node.inputs.push_back(std::nullopt);
      m.shapes.emplace_back();
      m.types.push_back(kUndef);
    }
    m.node.inputs.push_back(ir::ValueId{19});
    m.shapes.push_back(std::move(bias));
    m.types.push_back(kF32);
    return claim(m.node, m.shapes, m.types);
  };
  // The last axis is free, so 77 passes against nothing; the other axes must be 1 or match [2, 16,
  // 8].
  EXPECT_EQ(with_bias({D(1), D(1), D(1), D(77)}), "");
  EXPECT_EQ(with_bias({D(2), D(16), D(7), D(77)}),
            p + "input 19 ('attention_bias') shape [Static(2), Static(16), Static(7), Static(77)] is not broadcastable "
                "to attention scores [Static(2), 16, Static(8), ?]");
  EXPECT_EQ(with_bias({D(1), D(1), D(1), D(1), D(1)}),
            p + "input 19 ('attention_bias') rank 5 unsupported; expected rank <= 4");
  // 2^40 * 2^22 = 2^62 elements still fit in 64 bits, but at 4 bytes each the size is 2^64. This
  // shape wouldn't broadcast either, so the byte count must be checked first.
  EXPECT_EQ(with_bias({D(uint64_t{1} << 40), D(uint64_t{1} << 22)}),
            p + "input 19 ('attention_bias') byte count overflow or exceeds isize::MAX for shape [1099511627776, "
                "4194304]");
}

TEST(SparseAttention, CompressedSparseAttentionRatio4) {
  auto n = node("CompressedSparseAttention", kVelk,
                {{"num_heads", I(16)}, {"head_dim", I(512)}, {"qk_rope_head_dim", I(64)}, {"compression_ratio", I(4)},
                 {"index_num_heads", I(4)}, {"index_head_dim", I(128)}, {"index_topk", I(64)},
                 {"cache_format", S("f32")}},
                19, 5);
  // Nineteen empty shapes and all-float dtypes are enough because both refusals come from
  // attributes, before any shape is examined.
  Shapes shapes(19);
  Types types(19, kF32);
  EXPECT_EQ(claim(n, shapes, types),
            "CompressedSparseAttention: ratio-4 requires cache_format='fp8_e4m3_block64', got 'f32'");
  // cache_format is still f32, but the zero index_topk now fails factory validation, which
  // precedes the format rule and brings back the prefix.
  n.attributes.insert_or_assign("index_topk", I(0));
  EXPECT_EQ(claim(n, shapes, types),
            failed("CompressedSparseAttention: ratio-4 requires positive index_num_heads, index_head_dim, and index_topk"));
}

TEST(SparseAttention, SparseKvGatherShape) {
  // The result is the indices shape followed by the cache's last axis: [2, 8, 16, 32] and 64. The
  // cache's third axis, 128, is the one selected from and drops out.
  std::vector<uint64_t> cache = {2, 8, 128, 64}, indices = {2, 8, 16, 32};
  EXPECT_EQ(sparse_kv_gather_output_shape(cache, indices), (std::vector<uint64_t>{2, 8, 16, 32, 64}));
  indices = {2, 4, 16, 32};
  EXPECT_EQ(sparse_kv_gather_output_shape(cache, indices).error().message(),
            failed("SparseKvGather: cache and indices batch/group dimensions must match, got [2, 8] and [2, 4]"));
  indices = {2, 8, 16};
  EXPECT_EQ(sparse_kv_gather_output_shape(cache, indices).error().message(),
            failed("SparseKvGather: indices must be rank 4, got shape [2, 8, 16]"));
  // The product is 2^20 * 2 * 2^40 = 2^61 elements, which is below the limit of 2^63 - 1 as a
  // count. Only the multiplication by the element size pushes it over, so the check must be made
  // in bytes.
  cache = {1, 1, 1, uint64_t{1} << 40};
  indices = {1, 1, uint64_t{1} << 20, 2};
  EXPECT_EQ(sparse_kv_gather_output_shape(cache, indices).error().message(),
            failed("SparseKvGather: selected byte count overflow or exceeds isize::MAX for shape [1, 1, 1048576, 2, "
                   "1099511627776]"));
}

}  // namespace
}  // namespace ostrel::cpu
