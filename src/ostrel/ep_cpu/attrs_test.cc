// Attribute parsing of the kernel factories: node attributes to a record or
// the exact refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/attention_attrs.h"
#include "ostrel/ep_cpu/conv_attrs.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "ostrel/ep_cpu/kernels/factories.h"
#include "ostrel/ep_cpu/kernels/quant/quantize_linear.h"
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/moe_attrs.h"
#include "ostrel/ep_cpu/op_errors.h"
#include "ostrel/ep_cpu/test_util.h"

namespace ostrel::cpu {
namespace {

using namespace testing;
// Feeds the MoE row that expects a non-finite activation_alpha to be refused with the text "got
// inf".
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr const char* kMs = "com.microsoft";

// Adds the prefix that kernel failures carry, so the tables below hold just the operator's own
// text and still compare the whole message. A refusal raised elsewhere lacks this prefix, as the
// String case of ConstantOfShape shows.
std::string failed(std::string_view m) { return "kernel execution failed: " + std::string(m); }

// Pins what the factories tolerate. EXPECT_TRUE on build proves only that a kernel was created, so
// the parsed values are checked just where a size hint or an accessor exposes them.
TEST(Attrs, LenientFactoryRecords) {

  // Attributes of the wrong kind read as absent rather than refusing.
  EXPECT_TRUE(build(node("ReduceSum", "", {{"keepdims", F(0.0f)}, {"noop_with_empty_axes", I(2)}}), 13));
  // From opset 18 ReduceLogSumExp takes its axes as an input, and an empty axes attribute left on
  // the node does not stop the build.
  EXPECT_TRUE(build(node("ReduceLogSumExp", "", {{"keepdims", I(0)}, {"axes", Is({})}}), 18));

  // The trailing 2 is the number of inputs given to the node; the shapes passed to build are a
  // separate, optional argument.
  auto sub = node("Sub", "", {}, 2);
  // The hint is the element count of the broadcast result: {2, 3} with {3} gives {2, 3}, hence 6.
  EXPECT_EQ((*build(sub, 14, {{2, 3}, {3}}))->size_hint(), 6u);
  // A scalar has an empty shape and broadcasts to the other operand, so 4 elements remain.
  EXPECT_EQ((*build(sub, 14, {{}, {4}}))->size_hint(), 4u);
  // Without shapes the count is unknown, which is reported as no hint rather than as zero.
  EXPECT_EQ((*build(sub, 14))->size_hint(), std::nullopt);
  // The product 0 * 5 is 0, yet the hint is 1, so an empty tensor still yields a non-zero
  // estimate.
  EXPECT_EQ((*build(node("Relu", ""), 14, {{0, 5}}))->size_hint(), 1u);
  EXPECT_EQ((*build(node("Gelu", kMs), 1))->size_hint(), std::nullopt);
  EXPECT_EQ((*build(node("Tanh", ""), 13, {{4, 5}}))->size_hint(), 20u);

  // Both operators must produce the same kernel class, since the typed lookup below returns null
  // for any other. ASSERT_NE ends the test before that null could be dereferenced.
  for (const char* op : {"QuantizeLinear", "DequantizeLinear"}) {
    // A block_size of 0 means no blocking, the same as leaving the attribute out, and the missing
    // axis falls back to 1.
    auto k = build(node(op, "", {{"block_size", I(0)}}, 3), 21);
    const auto* q = (*k)->as_any().get<QuantizeLinearKernel>();
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(q->has_block_size());
    EXPECT_EQ(q->axis(), 1);
    // q points into the kernel held by k, so it has to be fetched again once k is replaced.
    k = build(node(op, "", {{"block_size", I(32)}}, 3), 21);
    q = (*k)->as_any().get<QuantizeLinearKernel>();
    EXPECT_TRUE(q->has_block_size());
    EXPECT_EQ(q->block_size(), 32);
  }

  EXPECT_TRUE(build(node("Softmax", ""), 13));
  EXPECT_TRUE(build(node("LogSoftmax", ""), 11));

  // The attribute is checked by value here: 1 builds, and 0 is refused with the offending number
  // in the text.
  EXPECT_TRUE(build(node("RMSNormalization", "", {{"stash_type", I(1)}}, 2), 23));
  EXPECT_EQ(build_error(node("RMSNormalization", "", {{"stash_type", I(0)}}, 2), 23),
            failed("RMSNormalization: stash_type 0 unsupported (only 1 = float)"));
  EXPECT_TRUE(build(node("Gemm", "", {}, 3), 13));
  EXPECT_TRUE(build(node("Split", "", {{"num_outputs", I(3)}}), 18));
  // A negative end counts from the back, so the factory must not treat -1 as out of range.
  EXPECT_TRUE(build(node("Shape", "", {{"end", I(-1)}}), 15));
}

// Covers the attention family in both ways: built_settings creates a kernel and reads its settings
// back through the accessor passed in, while build_error expects creation to fail and returns the
// message.
TEST(Attrs, Attention) {
  auto msft = [](std::vector<Attr> attrs) { return node("Attention", kMs, std::move(attrs), 3); };
  // With 8 heads the sizes 512, 512 and 256 give 64, 64 and 32 per head. Query and key must agree,
  // but the value size may differ.
  auto a = built_settings(msft({{"num_heads", I(8)}, {"qkv_hidden_sizes", Is({512, 512, 256})}}), 1,
                          msft_attention_settings_of);
  EXPECT_TRUE(a.has_qkv_hidden_sizes);
  EXPECT_EQ(a.q_hidden, 512);
  EXPECT_EQ(a.k_hidden, 512);
  EXPECT_EQ(a.v_hidden, 256);
  // No mask_filter_value was given, so this is the default that the parser fills in.
  EXPECT_EQ(a.mask_filter_value, -10000.0f);
  EXPECT_FALSE(a.has_scale);
  // A do_rotary value of 2 is not refused, unlike the strict 0-or-1 flags tested further down.
  EXPECT_EQ(built_settings(msft({{"num_heads", I(8)}, {"do_rotary", I(2)}}), 1, msft_attention_settings_of).num_heads, 8);
  // Each row pairs attributes with the refusal they must cause. Rows about other attributes carry
  // a valid num_heads so that only one rule is broken: {512, 256, 256} divides by 8 throughout and
  // fails on query against key, while 510 leaves a remainder of 6.
  const std::pair<std::vector<Attr>, std::string> refusals[] = {
      {{}, "Attention: missing required `num_heads` attribute"},
      {{{"num_heads", I(0)}}, "Attention: num_heads must be > 0, got 0"},
      {{{"num_heads", I(8)}, {"past_present_share_buffer", I(1)}},
       "Attention: `past_present_share_buffer` (DecoderMaskedMHA buffer sharing) is not supported"},
      {{{"num_heads", I(8)}, {"qkv_hidden_sizes", Is({512, 256, 256})}},
       "Attention: qkv_hidden_sizes[0] (q_hidden) must equal qkv_hidden_sizes[1] (k_hidden)"},
      {{{"num_heads", I(8)}, {"qkv_hidden_sizes", Is({512, 510, 256})}},
       "Attention: qkv_hidden_sizes element 510 must be > 0 and divisible by num_heads 8"},
      {{{"num_heads", I(8)}, {"qkv_hidden_sizes", Is({512, 512})}}, "Attention: qkv_hidden_sizes must have 3 elements, got 2"},
  };
  for (const auto& [attrs, text] : refusals) EXPECT_EQ(build_error(msft(attrs), 1), failed(text));

  // MultiHeadAttention reads a negative scale as not given, whereas VarlenAttention below keeps
  // the same -1 as a real scale. The two parsers must not be merged without keeping this
  // difference.
  auto mha = built_settings(node("MultiHeadAttention", kMs, {{"num_heads", I(4)}, {"scale", F(-1.0f)}}, 3), 1,
                            mha_settings_of);
  EXPECT_FALSE(mha.has_scale);
  auto varlen = built_settings(node("VarlenAttention", "pkg.velk", {{"scale", F(-1.0f)}}, 5), 1, varlen_settings_of);
  EXPECT_TRUE(varlen.has_scale);
  EXPECT_EQ(varlen.scale, -1.0f);
  // Zero is the default softcap elsewhere in this test, so the rule is non-negative rather than
  // positive.
  EXPECT_EQ(build_error(node("VarlenAttention", "pkg.velk", {{"softcap", F(-2.0f)}}, 5), 1),
            failed("VarlenAttention: softcap must be non-negative"));

  // The has_ flags separate an absent attribute from one that holds some value. Giving q_num_heads
  // without kv_num_heads still builds, so the pair is not required to be complete at this stage.
  auto onnx = built_settings(node("Attention", "", {{"scale", F(0.5f)}, {"q_num_heads", I(8)}}, 3), 24,
                             onnx_attention_settings_of);
  EXPECT_TRUE(onnx.has_scale && onnx.has_q_num_heads && !onnx.has_kv_num_heads);
  // 4 is the first value past the accepted range of 0 to 3.
  EXPECT_EQ(build_error(node("Attention", "", {{"qk_matmul_output_mode", I(4)}}, 3), 24),
            failed("Attention: qk_matmul_output_mode 4 is not supported (only 0, 1, 2, 3 are implemented)"));

  auto gqa = [](std::vector<Attr> attrs) { return node("GroupQueryAttention", kMs, std::move(attrs), 7); };
  // 12 query heads over 4 key/value heads make 3 per group. The quantization type "NONE" is
  // accepted in exactly this spelling.
  auto ok = built_settings(gqa({{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"k_quant_type", S("NONE")}}), 1,
                           gqa_settings_of);
  // Neither attribute was given: -1 and 0 are the defaults for the window and the softcap.
  EXPECT_EQ(ok.local_window_size, -1);
  EXPECT_EQ(ok.softcap, 0.0f);
  // Rows after the head-count ones repeat the valid 12 and 4, leaving one attribute at fault. 12
  // over 5 leaves 2 and is refused. Lower-case "none" fails because the comparison is
  // case-sensitive, and an integer v_quant_type gets the same refusal as an unsupported string.
  const std::pair<std::vector<Attr>, std::string> gqa_refusals[] = {
      {{{"num_heads", I(12)}}, "GroupQueryAttention: missing required `kv_num_heads` attribute"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(0)}}, "GroupQueryAttention: `kv_num_heads` must be > 0"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(5)}},
       "GroupQueryAttention: num_heads 12 must be a multiple of kv_num_heads 5"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"k_quant_type", S("none")}},
       "GroupQueryAttention: `k_quant_type` other than NONE is not yet supported by the f32 CPU kernel"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"v_quant_type", I(0)}},
       "GroupQueryAttention: `v_quant_type` other than NONE is not yet supported by the f32 CPU kernel"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"kv_cache_bit_width", I(8)}},
       "GroupQueryAttention: quantized KV cache is not yet supported"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"qk_output", I(1)}},
       "GroupQueryAttention: qk_output is not yet supported"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"smooth_softmax", I(1)}},
       "GroupQueryAttention: smooth_softmax is not yet supported"},
      {{{"num_heads", I(12)}, {"kv_num_heads", I(4)}, {"softcap", F(-1.0f)}},
       "GroupQueryAttention: softcap must be non-negative"},
  };
  for (const auto& [attrs, text] : gqa_refusals) EXPECT_EQ(build_error(gqa(attrs), 1), failed(text));

  auto pmha = [](std::vector<Attr> attrs) { return node("PackedMultiHeadAttention", kMs, std::move(attrs), 6); };
  // A scale of the wrong kind is refused here rather than read as absent, so an integer 1 is not
  // converted to 1.0. This operator's errors also carry the domain before its name.
  EXPECT_EQ(build_error(pmha({{"num_heads", I(2)}, {"scale", I(1)}}), 1),
            failed("com.microsoft::PackedMultiHeadAttention: scale attribute must be a float"));
  EXPECT_EQ(build_error(pmha({{"num_heads", I(-2)}}), 1),
            failed("com.microsoft::PackedMultiHeadAttention: num_heads must be positive, got -2"));
  // FusedAttention has no default scale, so a node without attributes cannot be built.
  EXPECT_EQ(build_error(node("FusedAttention", kMs, {}, 3), 1), failed("FusedAttention: missing f32 `scale` attribute"));
  EXPECT_EQ(build_error(node("SparseKvGather", "pkg.velk", {{"out_of_range", S("clamp")}}, 2), 1),
            failed("SparseKvGather: Unsupported: out_of_range='clamp' is unsupported; v1 requires 'error'"));
  // The third argument supplies the input shapes, which the factory compares at creation. The
  // leading pairs are [2, 8] and [2, 4]: the batch agrees and the group does not.
  EXPECT_EQ(build_error(node("SparseKvGather", "pkg.velk", {}, 2), 1, {{2, 8, 128, 64}, {2, 4, 16, 32}}),
            failed("SparseKvGather: cache and indices batch/group dimensions must match, got [2, 8] and [2, 4]"));
}

// The MoE parsers are strict: a wrong kind, an out-of-range value and a combination that makes no
// sense each have their own refusal. QMoE adds its quantization rules on top of the shared ones.
TEST(Attrs, MixtureOfExperts) {
  auto moe = [](std::vector<Attr> attrs) { return node("MoE", kMs, std::move(attrs), 5); };
  // Returns a copy of the settings because the kernel dies with the lambda. It throws on failure
  // since the fatal ASSERT macros of gtest cannot be used in a function that returns a value.
  auto moe_config = [](const ir::Node& n) {
    auto k = build(n, 1);
    if (!k || !moe_kernel_config(**k)) throw std::runtime_error("MoE kernel creation failed");
    return *moe_kernel_config(**k);
  };
  // A node without attributes must parse, and the values below are the full set of defaults.
  auto m = moe_config(moe({}));
  EXPECT_EQ(m.k, 1u);
  EXPECT_EQ(m.activation.kind, MoeActivationKind::Relu);
  EXPECT_EQ(m.activation.activation_alpha, 1.0f);
  EXPECT_EQ(m.activation.activation_beta, 0.0f);
  // The default is the largest finite float and not infinity, so it obeys the same
  // positive-and-finite rule that refuses 0 below.
  EXPECT_EQ(m.activation.swiglu_limit, std::numeric_limits<float>::max());
  EXPECT_FALSE(m.normalize_routing_weights);
  // Fusion values 0, 1 and 2 are valid with swiglu. The refusal table covers 3, and also 1
  // combined with relu.
  m = moe_config(moe({{"activation_type", S("swiglu")}, {"swiglu_fusion", I(2)}}));
  EXPECT_EQ(m.activation.kind, MoeActivationKind::SwiGlu);
  EXPECT_EQ(m.activation.swiglu_fusion, 2u);
  const std::pair<std::vector<Attr>, std::string> refusals[] = {
      {{{"k", I(0)}}, "MoE: k must be > 0, got 0"},
      {{{"k", F(2.0f)}}, "MoE: attribute k must be an integer"},
      {{{"activation_type", I(1)}}, "MoE: attribute activation_type must be a string"},
      {{{"normalize_routing_weights", I(2)}}, "MoE: attribute normalize_routing_weights must be 0 or 1, got 2"},
      {{{"use_sparse_mixer", I(1)}}, "MoE: use_sparse_mixer=1 is unsupported by the Phase-1 CPU reference kernel"},
      {{{"activation_type", S("relu")}, {"swiglu_fusion", I(1)}},
       "MoE: swiglu_fusion is only valid when activation_type='swiglu'"},
      {{{"activation_type", S("swiglu")}, {"swiglu_fusion", I(3)}}, "MoE: swiglu_fusion must be 0, 1, or 2, got 3"},
      {{{"activation_type", S("tanh")}},
       "MoE: unsupported activation_type 'tanh' (supported: relu, gelu, silu, swiglu, identity)"},
      {{{"activation_alpha", F(kInf)}}, "MoE: attribute activation_alpha must be finite, got inf"},
      {{{"swiglu_limit", F(0.0f)}}, "MoE: attribute swiglu_limit must be positive and finite, got 0"},
      {{{"activation_beta", I(1)}}, "MoE: attribute activation_beta must be a float"},
      {{{"block_size", I(32)}}, "MoE: block_size is a QMoE quantization attribute and is unsupported by float MoE"},
  };
  // The streamed text names the failing row, which the loop would otherwise hide.
  for (const auto& [attrs, text] : refusals) EXPECT_EQ(build_error(moe(attrs), 1), failed(text)) << text;

  auto qmoe = [](std::vector<Attr> attrs) { return node("QMoE", kMs, std::move(attrs), 5); };
  // 64 is a power of two not below 16, and 8 is one of the accepted widths, so both quantization
  // rules hold.
  auto qk = build(qmoe({{"block_size", I(64)}, {"expert_weight_bits", I(8)}}), 1);
  // The kernel is tested first, so a failed build ends the test before qk is dereferenced.
  ASSERT_TRUE(qk && qmoe_kernel_settings(**qk));
  EXPECT_EQ(qmoe_kernel_settings(**qk)->block_size, 64u);
  EXPECT_EQ(qmoe_kernel_settings(**qk)->expert_weight_bits, 8u);
  // An absent block_size is reported as 0, so the attribute is in effect required. 24 is above 16
  // but not a power of two. The last row has a valid block size and a bad k, whose refusal keeps
  // the "MoE:" prefix even for a QMoE node.
  const std::pair<std::vector<Attr>, std::string> q_refusals[] = {
      {{}, "QMoE: block_size must be a power of two and at least 16, got 0"},
      {{{"block_size", I(24)}}, "QMoE: block_size must be a power of two and at least 16, got 24"},
      {{{"block_size", I(64)}, {"expert_weight_bits", I(3)}}, "QMoE: expert_weight_bits must be one of {1, 2, 4, 8}, got 3"},
      {{{"block_size", I(64)}, {"quant_type", S("fp4")}},
       "QMoE: quant_type='fp4' is unsupported; this kernel implements integer affine QMoE only"},
      {{{"block_size", I(64)}, {"quant_type", I(0)}}, "QMoE: attribute quant_type must be a string"},
      {{{"block_size", F(64.0f)}}, "QMoE: attribute block_size must be an integer"},
      {{{"k", I(-1)}, {"block_size", I(64)}}, "MoE: k must be > 0, got -1"},
  };
  for (const auto& [attrs, text] : q_refusals) EXPECT_EQ(build_error(qmoe(attrs), 1), failed(text)) << text;
}

// Checks the shape arithmetic of both convolution factories first, then their refusals. Shapes are
// passed in because output size, padding and kernel checks depend on them.
TEST(Attrs, Convolution) {
  auto conv = [](std::vector<Attr> attrs) { return node("Conv", "", std::move(attrs), 2); };
  // W holds 2 channels per group, and 2 groups make the 4 channels of X. Each spatial side is 8 +
  // 1 + 1 - 3 + 1 = 8, and the 6 output channels come from the first dimension of W.
  auto c = built_config(&conv_kernel_plan, conv({{"group", I(2)}, {"pads", Is({1, 1, 1, 1})}, {"activation", S("Relu")}}),
                                         11, {{1, 4, 8, 8}, {6, 2, 3, 3}});
  EXPECT_EQ(c.y_shape, (std::vector<uint64_t>{1, 6, 8, 8}));
  EXPECT_TRUE(c.relu);
  c = built_config(&conv_kernel_plan, conv({{"auto_pad", S("SAME_UPPER")}, {"strides", Is({2, 2})}}), 11,
                                    {{1, 2, 7, 6}, {3, 2, 4, 4}});
  // SAME padding fixes the output first: 7 / 2 and 6 / 2 rounded up give 4 and 3. The padding then
  // follows as (4 - 1) * 2 + 4 - 7 = 3 and (3 - 1) * 2 + 4 - 6 = 2.
  EXPECT_EQ(c.y_shape, (std::vector<uint64_t>{1, 3, 4, 3}));
  EXPECT_EQ(c.pads, (std::vector<uint64_t>{1, 1, 2, 1}));  // begins then ends: total 3 -> 1 + 2, total 2 -> 1 + 1
  // One spatial dimension with stride 1: the output stays 5, so the total padding is 4 + 4 - 5 =
  // 3. SAME_LOWER puts the odd unit at the beginning, giving 2 + 1 where SAME_UPPER would give 1 +
  // 2.
  c = built_config(&conv_kernel_plan, conv({{"auto_pad", S("SAME_LOWER")}}), 11, {{1, 2, 5}, {3, 2, 4}});
  EXPECT_EQ(c.pads, (std::vector<uint64_t>{2, 1}));
  // A kernel of 4 does not fit an input of 2. The result is an extent of 0, neither a refusal nor
  // a wrapped unsigned number.
  c = built_config(&conv_kernel_plan, conv({{"auto_pad", S("VALID")}}), 11, {{1, 2, 2}, {3, 2, 4}});
  EXPECT_EQ(c.y_shape, (std::vector<uint64_t>{1, 3, 0}));

  // One refusal case: shapes may be shorter than the input list to stand for missing metadata, and
  // refusal leaves out the common prefix.
  struct Case {
    std::vector<Attr> attrs;
    std::vector<std::vector<uint64_t>> shapes;
    std::string refusal;
  };
  // These shapes agree only with group 2, since 2 * 2 = 4 channels. That is why later rows set
  // group even when they test another attribute.
  const std::vector<std::vector<uint64_t>> ok = {{1, 4, 8, 8}, {6, 2, 3, 3}};
  // Lists must have the right length as well as valid values: one dilation for two spatial
  // dimensions is refused. The overflow rows use INT64_MAX: two such pads plus the extent 8 pass
  // the 64-bit range, and so does a dilation of that size times 5 - 1.
  const Case cases[] = {
      {{}, {}, "Conv: missing X shape"},
      {{}, {{1, 4, 8, 8}}, "Conv: missing W shape"},
      {{}, {{1, 4, 8, 8, 8}, {6, 4, 3, 3, 3}}, "Conv: requires matching rank-3 NCL or rank-4 NCHW tensors, got X=[1, 4, 8, 8, 8], W=[6, 4, 3, 3, 3]"},
      {{{"group", I(0)}}, ok, "Conv: group must be positive, got 0"},
      {{{"group", I(3)}}, ok, "Conv: incompatible channels/group: X channels=4, W=[6, 2, 3, 3], group=3"},
      {{{"group", I(2)}}, {{1, 4, 8, 8}, {6, 2, 0, 3}}, "Conv: kernel dimensions must be positive, got [0, 3]"},
      {{{"group", I(2)}, {"kernel_shape", Is({3, 2})}}, ok, "Conv: kernel_shape must match W spatial shape [3, 3], got [3, 2]"},
      {{{"group", I(2)}, {"strides", Is({1, 0})}}, ok, "Conv: strides must contain 2 positive values, got [1, 0]"},
      {{{"group", I(2)}, {"dilations", Is({1})}}, ok, "Conv: dilations must contain 2 positive values, got [1]"},
      {{{"group", I(2)}, {"pads", Is({0, 0, -1, 0})}}, ok, "Conv: pads must contain 4 non-negative values, got [0, 0, -1, 0]"},
      {{{"group", I(2)}, {"auto_pad", S("same")}}, ok, "Conv: unsupported auto_pad \"same\""},
      {{{"group", I(2)}, {"pads", Is({INT64_MAX, 0, INT64_MAX, 0})}}, ok, "Conv: padded size overflow"},
      {{{"group", I(2)}, {"dilations", Is({INT64_MAX, 1})}}, {{1, 4, 8, 8}, {6, 2, 5, 3}}, "Conv: kernel size overflow"},
  };
  for (const auto& cs : cases) EXPECT_EQ(build_error(conv(cs.attrs), 11, cs.shapes), failed(cs.refusal)) << cs.refusal;

  auto ct = [](std::vector<Attr> attrs) { return node("ConvTranspose", "", std::move(attrs), 2); };
  // For a transposed convolution the first dimension of W matches the channels of X, here 4 and 4,
  // the reverse of the layout used by Conv above.
  const std::vector<std::vector<uint64_t>> ct_ok = {{1, 4, 8, 8}, {4, 2, 3, 3}};
  // An output_padding of 1 is below the stride of 2 though not below the dilation of 1, so being
  // smaller than either one is enough. In the refusal table 2 is below neither.
  auto t = built_config(&conv_transpose_kernel_config, 
      ct({{"strides", Is({2, 2})}, {"dilations", Is({1, 1})}, {"output_padding", Is({1, 1})}}), 11, ct_ok);
  // kernel_shape was not given and is taken from the spatial part of W. Pads default to zeros, one
  // begin and one end for each of the two spatial dimensions.
  EXPECT_EQ(t.kernel_shape, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(t.pads, (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_FALSE(t.output_shape.has_value());
  // Five dimensions are accepted here, while Conv above refuses the same rank.
  EXPECT_TRUE(build(ct({}), 11, {{1, 4, 8, 8, 8}, {4, 2, 3, 3, 3}}));
  // The lists are checked against two spatial dimensions, so a one-element kernel_shape and a
  // two-element pads both fail. The first row gives X alone, and the missing W is reported before
  // any rank rule.
  const Case ct_cases[] = {
      {{}, {{1, 4, 8}}, "ConvTranspose: missing W shape"},
      {{}, {{1, 4, 8, 8, 8, 8}, {4, 2, 3, 3, 3, 3}}, "ConvTranspose: X and W must have equal rank between 3 and 5"},
      {{{"kernel_shape", Is({3})}}, ct_ok, "ConvTranspose: kernel_shape must match the spatial dimensions of W"},
      {{{"group", I(0)}}, ct_ok, "ConvTranspose: group must be positive"},
      {{{"output_shape", Is({16, -1})}}, ct_ok, "ConvTranspose: output_shape must contain 2 non-negative values"},
      {{{"pads", Is({1, 1})}}, ct_ok, "ConvTranspose: pads must contain 4 non-negative values for spatial rank 2"},
      {{{"strides", Is({2, 0})}}, ct_ok, "ConvTranspose: strides must contain 2 positive values"},
      {{{"strides", Is({2, 2})}, {"output_padding", Is({2, 1})}}, ct_ok,
       "ConvTranspose: each output_padding value must be smaller than the corresponding stride or dilation"},
      {{{"auto_pad", S("FULL")}}, ct_ok, "ConvTranspose: unsupported auto_pad \"FULL\""},
  };
  for (const auto& cs : ct_cases) EXPECT_EQ(build_error(ct(cs.attrs), 11, cs.shapes), failed(cs.refusal)) << cs.refusal;
}

// Attributes that pick from a fixed set: accepted spellings, defaults that change with the opset,
// and the exact text for anything else. Whether a wrong kind is ignored or refused differs by
// operator, so both are pinned.
TEST(Attrs, EnumeratedAttributes) {
  // Modes are stored as bytes, hence the casts. Opset 10 had no coordinate or rounding attributes,
  // so its defaults are asymmetric and floor.
  auto r10 = built_config(&resize_kernel_config, node("Resize", "", {}, 2), 10);
  EXPECT_EQ(r10.mode, static_cast<uint8_t>(ResizeMode::Nearest));
  EXPECT_EQ(r10.coordinate_mode, static_cast<uint8_t>(CoordinateTransform::Asymmetric));
  EXPECT_EQ(r10.nearest_mode, static_cast<uint8_t>(NearestMode::Floor));
  EXPECT_EQ(r10.aspect_policy, static_cast<uint8_t>(AspectRatioPolicy::Stretch));
  EXPECT_EQ(r10.cubic_coeff_a, -0.75);
  // Built at opset 13, the record says 11: it keeps the version whose behaviour applies, not the
  // opset of the model. The defaults are now half-pixel and round_prefer_floor, unlike the opset
  // 10 case above.
  auto r11 = built_config(&resize_kernel_config, node("Resize", "", {{"mode", S("cubic")}}, 2), 13);
  EXPECT_EQ(r11.opset, 11u);
  EXPECT_EQ(r11.mode, static_cast<uint8_t>(ResizeMode::Cubic));
  EXPECT_EQ(r11.coordinate_mode, static_cast<uint8_t>(CoordinateTransform::HalfPixel));
  EXPECT_EQ(r11.nearest_mode, static_cast<uint8_t>(NearestMode::RoundPreferFloor));
  // "bilinear" is refused here but is a valid mode of GridSample below; the two operators do not
  // share a spelling table.
  EXPECT_EQ(build_error(node("Resize", "", {{"mode", S("bilinear")}}, 2), 13),
            failed("Resize: WHAT: unsupported mode \"bilinear\". WHY: this value is not implemented by the native CPU "
                   "kernel. HOW: use one of nearest, linear, or cubic, or route this node to another EP."));
  EXPECT_EQ(build_error(node("Resize", "", {{"nearest_mode", S("up")}}, 2), 13),
            failed("Resize: WHAT: unsupported nearest_mode \"up\". WHY: this value is not implemented by the native "
                   "CPU kernel. HOW: use one of round_prefer_floor, round_prefer_ceil, floor, or ceil, or route this "
                   "node to another EP."));

  // The integer padding_mode is of the wrong kind and reads as absent, leaving the default of
  // zeros. The older spelling "bilinear" still maps to Linear at opset 20.
  auto gs = built_config(&grid_sample_kernel_config, node("GridSample", "", {{"mode", S("bilinear")}, {"padding_mode", I(2)}}, 2), 20);
  EXPECT_EQ(gs.mode, static_cast<uint8_t>(GridSampleMode::Linear));
  EXPECT_EQ(gs.padding_mode, static_cast<uint8_t>(GridPaddingMode::Zeros));
  EXPECT_EQ(gs.opset, 20u);
  EXPECT_EQ(built_config(&grid_sample_kernel_config, node("GridSample", "", {{"mode", S("bicubic")}}, 2), 16).mode,
            static_cast<uint8_t>(GridSampleMode::Cubic));
  EXPECT_EQ(build_error(node("GridSample", "", {{"padding_mode", S("wrap")}}, 2), 16),
            failed("GridSample: unsupported padding_mode \"wrap\"; expected zeros, border, or reflection"));

  EXPECT_TRUE(build(node("Pad", "", {{"mode", S("wrap")}, {"value", F(1.5f)}}, 2), 19));
  // Mode names are case-sensitive, so "Reflect" does not match reflect.
  EXPECT_EQ(build_error(node("Pad", "", {{"mode", S("Reflect")}}, 2), 19),
            failed("Pad: WHAT: unknown mode \"Reflect\". WHY: only constant/reflect/edge/wrap are defined. HOW: use one "
                   "of those four modes."));

  // Parses the attributes directly instead of building a kernel, as only the default axis matters.
  // The opset of the view is overwritten so that the parser sees the version under test.
  const auto dft_default_axis = [](uint64_t opset) {
    const ir::Node n = node("DFT", "", {}, 2);
    NodeView v = view_of(n);
    v.opset = opset;
    return DftAttrs::parse(v).default_axis;
  };
  // DFT-17 defaults to axis 1, whereas version 20 moved the axis to an input and made it -2, the
  // last signal dimension before the real/imaginary pair.
  EXPECT_EQ(dft_default_axis(17), 1);
  EXPECT_EQ(dft_default_axis(20), -2);
  // The float 0.0 is of the wrong kind and reads as absent, so onesided keeps its default of true;
  // the integer 0 turns it off. An integer other than 0 or 1 is refused.
  const ir::Node stft_float = node("STFT", "", {{"onesided", F(0.0f)}}, 2);
  const ir::Node stft_zero = node("STFT", "", {{"onesided", I(0)}}, 2);
  EXPECT_TRUE(StftAttrs::parse(view_of(stft_float))->onesided);
  EXPECT_FALSE(StftAttrs::parse(view_of(stft_zero))->onesided);
  EXPECT_EQ(build_error(node("STFT", "", {{"onesided", I(-1)}}, 2), 17),
            failed("STFT: attribute `onesided` must be 0 or 1, got -1"));

  EXPECT_TRUE(build(node("IsInf", ""), 10));
  EXPECT_EQ(build_error(node("IsInf", "", {{"detect_negative", I(2)}}), 10),
            failed("IsInf: `detect_negative` must be 0 or 1, got 2"));
  // Unlike onesided above, a flag of the wrong kind is refused here, even though 1.0 could be
  // converted exactly.
  EXPECT_EQ(build_error(node("IsInf", "", {{"detect_positive", F(1.0f)}}), 10),
            failed("IsInf: `detect_positive` must be an integer attribute"));
  // Direction has no default, and a missing one is reported apart from a misspelt one. Only the
  // upper-case forms match.
  EXPECT_EQ(build_error(node("BitShift", "", {}, 2), 11), failed("BitShift: direction attribute is required"));
  EXPECT_EQ(build_error(node("BitShift", "", {{"direction", S("left")}}, 2), 11),
            failed("BitShift: direction attribute must be LEFT or RIGHT"));
  EXPECT_TRUE(build(node("BitShift", "", {{"direction", S("RIGHT")}}, 2), 11));
  EXPECT_EQ(build_error(node("Unique", "", {{"sorted", I(2)}}), 11), failed("Unique: `sorted` must be 0 or 1, got 2"));
  // The string "0" is not converted to a number.
  EXPECT_EQ(build_error(node("Unique", "", {{"axis", S("0")}}), 11), failed("Unique: `axis` must be an integer"));
  EXPECT_TRUE(build(node("TensorScatter", "", {{"mode", S("circular")}}, 3), 24));
  EXPECT_EQ(build_error(node("TensorScatter", "", {{"mode", S("ring")}}, 3), 24),
            failed("TensorScatter: unsupported mode \"ring\" (expected \"linear\" or \"circular\")"));
  EXPECT_EQ(build_error(node("SpaceToDepth", ""), 13), failed("SpaceToDepth: blocksize is required"));
  EXPECT_EQ(build_error(node("SpaceToDepth", "", {{"blocksize", I(0)}}), 13), failed("SpaceToDepth: blocksize must be positive"));
  // 96 is at least 16 but equals 64 + 32, so it fails the power-of-two half of the rule. The next
  // case has a valid 64, which leaves bits alone at fault.
  EXPECT_EQ(build_error(node("GatherBlockQuantized", kMs, {{"block_size", I(96)}}, 3), 1),
            failed("GatherBlockQuantized: block_size must be a power of two >= 16, got 96"));
  EXPECT_EQ(build_error(node("GatherBlockQuantized", kMs, {{"block_size", I(64)}, {"bits", I(3)}}, 3), 1),
            failed("GatherBlockQuantized: only uint8 data with bits in {2, 4, 8} is supported, got bits=3"));
  auto conv = build(node("CausalConvWithState", "", {{"activation", S("swish")}}, 3), 27);
  ASSERT_TRUE(conv);
  // "swish" and "silu" name the same function, so either sets this flag. Comparing with a filled
  // optional also fails if the accessor finds no such kernel.
  EXPECT_EQ(causal_conv_apply_silu_of(**conv), std::optional<bool>(true));
  EXPECT_EQ(build_error(node("CausalConvWithState", kMs, {{"ndim", I(2)}}, 3), 1),
            failed("CausalConvWithState: only ndim=1 (channels-first [B, C, L]) is supported by the CPU kernel, got ndim=2"));
  EXPECT_EQ(build_error(node("CausalConvWithState", kMs, {{"activation", S("gelu")}}, 3), 1),
            failed("CausalConvWithState: activation must be one of none, silu, swish; got \"gelu\""));
}

// Attributes that carry element types or raw tensor bytes.
TEST(Attrs, DataAttributes) {
  EXPECT_TRUE(build(node("EyeLike", ""), 9));
  EXPECT_TRUE(build(node("EyeLike", "", {{"dtype", I(16)}, {"k", I(-1)}}), 9));
  // 1 << 32 would become 0 if it were cut to 32 bits. The text must show the full value, so the
  // range check has to come before any narrowing.
  for (int64_t bad : {int64_t{0}, int64_t{27}, int64_t{1} << 32})
    EXPECT_EQ(build_error(node("EyeLike", "", {{"dtype", I(bad)}}), 9), failed(fmt::format("EyeLike: invalid dtype {}", bad)));
  EXPECT_EQ(build_error(node("EyeLike", "", {{"k", F(1.0f)}}), 9), failed("EyeLike: `k` must be an integer"));
  EXPECT_EQ(build_error(node("EyeLike", "", {{"dtype", S("f")}}), 9), failed("EyeLike: `dtype` must be an integer"));

  EXPECT_TRUE(build(node("ConstantOfShape", ""), 9));
  // Eight bytes are two Int32 elements, and the factory accepts them; the byte-count refusal below
  // is about too few bytes.
  EXPECT_TRUE(build(node("ConstantOfShape", "", {{"value", T(ir::DataType::Int32, {7, 0, 0, 0, 9, 0, 0, 0})}}), 9));
  // This error arises when the tensor bytes are viewed, so it is compared without the kernel
  // prefix.
  EXPECT_EQ(build_error(node("ConstantOfShape", "", {{"value", T(ir::DataType::String, {})}}), 9),
            "invalid tensor view: dtype String has no fixed-width byte layout");
  EXPECT_EQ(build_error(node("ConstantOfShape", "", {{"value", T(ir::DataType::Int64, {1, 2, 3, 4})}}), 9),
            failed("ConstantOfShape: WHAT: `value` tensor holds 4 bytes but dtype Int64 needs 8. WHY: `value` must "
                   "carry exactly one element. HOW: provide a one-element `value` tensor."));

  // Two value attributes on one node do not stop the factory.
  EXPECT_TRUE(build(node("Constant", "", {{"value_ints", Is({1})}, {"value_float", F(1.0f)}}, 0), 13));
  auto none = build(node("Constant", "", {}, 0), 13);
  EXPECT_TRUE(none);  // the factory succeeds; running it is the compute entry's refusal
}

// Tests the helpers beneath the factories on their own: message prefixes, block format names, the
// output_shape parser and the CPU group filter.
TEST(OpErrors, BuildersFormatsAndFilters) {
  EXPECT_EQ(packed_mha_error("scale must be finite").message(),
            failed("com.microsoft::PackedMultiHeadAttention: scale must be finite"));
  EXPECT_EQ(pkg_op_error_str("cu_seqlens_q and cu_seqlens_kv must be int32").message(),
            failed("pkg.velk::PackedVarlenAttention: cu_seqlens_q and cu_seqlens_kv must be int32"));
  // The claim text names the bare operator, with neither the domain nor the kernel prefix that the
  // error builders above add.
  EXPECT_EQ(packed_varlen_claim_message("x"), "PackedVarlenAttention: x");

  EXPECT_EQ(parse_block_format("q8_0"), BlockFormat::Q8_0);
  EXPECT_EQ(parse_block_format("mxfp4"), BlockFormat::Mxfp4);
  // The name that was refused fills the braces. Since this string is not a compile-time constant,
  // fmt needs the runtime wrapper below to accept it as a format.
  const std::string unsupported =
      "pkg.velk::BlockQuantizedMatMul: unsupported format '{}'; supported formats are mxfp4, iq4_nl, iq4_xs, iq3_s, "
      "iq3_xxs, iq2_s, iq2_xs, iq2_xxs, iq1_s, iq1_m, q2_k, q3_k, q5_k, q6_k, and q8_0";
  // Upper case, a name that is not in the list and the empty name all get the same text.
  for (std::string_view bad : {"Q8_0", "q4_k", ""})
    EXPECT_EQ(parse_block_format(bad).error().message(), failed(fmt::format(fmt::runtime(unsupported), bad)));
  // Every value below the count must survive a trip to its name and back. The cast relies on the
  // formats being numbered from 0 without gaps.
  for (size_t i = 0; i < kBlockFormatCount; ++i)
    EXPECT_EQ(parse_block_format(block_format_name(static_cast<BlockFormat>(i))), static_cast<BlockFormat>(i));

  // The first argument is the spatial rank, which the list length must equal; rank 0 with an empty
  // list is valid. One value for rank 2 and a negative value are both refused.
  EXPECT_EQ(conv_transpose_output_shape(2, {5, 7}), (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(conv_transpose_output_shape(0, {}), std::vector<uint64_t>{});
  for (std::vector<int64_t> bad : {std::vector<int64_t>{5}, std::vector<int64_t>{5, -7}})
    EXPECT_EQ(conv_transpose_output_shape(2, bad).error().message(),
              failed("ConvTranspose: output_shape must contain 2 non-negative values"));

  // CPU 2 is not allowed and drops out of group 0, whose own order of 3 before 1 is kept. Allowed
  // CPU 3 and CPU 1 lie in the same group, so they come out together.
  std::map<uint64_t, std::vector<uint64_t>> groups = {{0, {3, 1, 2}}, {1, {8, 9}}, {5, {4, 0}}};
  const std::set<uint64_t> allowed = {0, 1, 3, 4};
  auto it = filter_group_cpus(groups, allowed);
  using Item = std::optional<std::pair<uint64_t, std::vector<uint64_t>>>;
  EXPECT_EQ(it.next(), (Item{{0, {3, 1}}}));  // the map's order, not the set's
  EXPECT_EQ(it.next(), (Item{{5, {4, 0}}}));  // group 1 has no allowed CPU
  // An empty optional marks the end of the sequence.
  EXPECT_EQ(it.next(), Item{});
  EXPECT_EQ(OpFusion::name(), "OpFusion");
}

}  // namespace
}  // namespace ostrel::cpu
