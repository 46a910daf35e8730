/*
 * Maps operator names to kernel builders for the CPU provider and fills a kernel table from that
 * map. A row of kRegistrations gives the operator, its domain, the opset version it starts at and
 * a factory function, plus a tag where the kernel needs shared state. register_cpu_kernels wraps
 * the rows in TableFactory objects and attaches the state; when a node is to be built,
 * TableFactory::build bundles node, shapes, row fields and state into FactoryArgs and calls the
 * row's function. That function calls a builder directly or goes through a family factory object
 * that lives as long as the process.
 */
#include "ostrel/ep_cpu/cpu_kernel_registry.h"

#include "ostrel/ep_cpu/kernels/activation/activation.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/einsum/einsum_kernel.h"
#include "ostrel/ep_cpu/kernels/einsum/einsum_scratch.h"
#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/cpu_env.h"
#include "ostrel/ep_cpu/kernels/quant/block_quantized_matmul.h"
#include "ostrel/ep_cpu/kernels/quant/matmul_nbits.h"
#include "ostrel/ep_cpu/op_errors.h"
#include "ostrel/ep_cpu/kernels/quant/qlinear_matmul.h"
#include "ostrel/ep_cpu/kernels/quant/quantize_linear.h"
#include "ostrel/ep_cpu/kernels/pad/pad.h"
#include "ostrel/ep_cpu/kernels/reduction/reduction.h"
#include "ostrel/ep_cpu/kernels/scatter/scatter.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops.h"
#include "ostrel/ep_cpu/kernels/signal/signal.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu {
namespace {


// Operators whose kernels live in their own family libraries.
template <ew::ArithmeticOp Op>
ep::EpResult<KernelPtr> ew_arith(const FactoryArgs& a) { return build_arithmetic_kernel(Op, a.input_shapes); }
// The operator is a template argument and not a parameter, so each instantiation is a plain
// function whose address fits the factory column of the table. Greater, GreaterOrEqual, Less and
// LessOrEqual come through here; Equal has a builder of its own. Unlike ew_arith, it does not pass
// the known input shapes on.
template <ew::ComparisonOp Op>
ep::EpResult<KernelPtr> ew_compare(const FactoryArgs&) { return build_comparison_kernel(Op); }
// Serves the two-input operators And, Or and Xor. Not takes one input and goes through ew_not.
template <ew::LogicalOp Op>
ep::EpResult<KernelPtr> ew_logical(const FactoryArgs&) { return build_logical_kernel(Op); }
// Add bypasses ew_arith, so its builder gets neither the operator nor the input shapes. A change
// made for the arithmetic rows through build_arithmetic_kernel does not reach Add.
ep::EpResult<KernelPtr> ew_add(const FactoryArgs&) { return build_add_kernel(); }
// A Mul the Conv fusion pass gave a per-channel shift (and a Relu) to.
ep::EpResult<KernelPtr> ew_mul(const FactoryArgs& a) {
  // Tested before the plain Mul, because a flagged node has more to do than multiply: building it
  // as a plain Mul would lose the shift and the Relu. The argument is true just for the exact text
  // "Relu"; a different activation value gives false.
  if (flag_attr(a.view, "__velk_channel_affine"))
    return build_channel_affine_kernel(str_attr(a.view, "activation") == std::optional<std::string_view>("Relu"));
  // An ordinary Mul ends up in the same builder as the ew_arith rows. Mul has its own adapter
  // purely for the flag check above, so a row pointing at ew_arith<ew::ArithmeticOp::Mul> would
  // skip that check.
  return build_arithmetic_kernel(ew::ArithmeticOp::Mul, a.input_shapes);
}
ep::EpResult<KernelPtr> einsum_factory(const FactoryArgs& a) {
  // a.state is the scratch pool that register_cpu_kernels attached because the Einsum row carries
  // SharedState::Einsum; without that tag a null pointer would arrive here. The opset comes from
  // the node's view and not from a.since, which is the row's fixed 12.
  return build_einsum_kernel(a.node, a.view.opset, a.input_shapes, a.state);
}
// Separate from the ew_compare rows, so a change to build_comparison_kernel does not cover Equal.
ep::EpResult<KernelPtr> ew_equal(const FactoryArgs&) { return build_equal_kernel(); }
ep::EpResult<KernelPtr> ew_not(const FactoryArgs&) { return build_not_kernel(); }
ep::EpResult<KernelPtr> ew_where(const FactoryArgs&) { return build_where_kernel(); }
// Cast needs the node because ONNX keeps the target type in an attribute. CastLike, below, takes
// the type from its second input, so its builder needs nothing from the node.
ep::EpResult<KernelPtr> ew_cast(const FactoryArgs& a) { return build_cast_kernel(a.node); }
ep::EpResult<KernelPtr> ew_cast_like(const FactoryArgs&) { return build_cast_like_kernel(); }
// The node is passed because the shift direction is an attribute.
ep::EpResult<KernelPtr> ew_bit_shift(const FactoryArgs& a) { return build_bit_shift_kernel(a.node); }
// Mod is kept out of ew_arith because its fmod attribute, which selects the kind of remainder, has
// to be read from the node.
ep::EpResult<KernelPtr> ew_mod(const FactoryArgs& a) { return build_mod_kernel(a.node); }
// Serves BitwiseAnd, BitwiseOr and BitwiseXor; the one-input BitwiseNot has its own adapter. These
// are distinct from the ew_logical operators, which work on booleans.
template <ew::BitwiseOp Op>
ep::EpResult<KernelPtr> ew_bitwise(const FactoryArgs&) { return build_bitwise_kernel(Op); }
ep::EpResult<KernelPtr> ew_bitwise_not(const FactoryArgs&) { return build_bitwise_not_kernel(); }
ep::EpResult<KernelPtr> matmul_nbits(const FactoryArgs& a) {
  // The settings are fetched when a kernel is built, but they come from once-only cells, so all
  // MatMulNBits kernels of a process get the same three values. The braces fill the options by
  // position: 8-bit switch, group size, direct int4 switch. The first and last are both bool, so
  // swapping them would still compile.
  return build_matmul_nbits_kernel(a.node, {env::cpu_8bit_act(), env::cpu_8bit_act_qgroup(), env::cpu_int4_direct()});
}
ep::EpResult<KernelPtr> block_quantized_matmul(const FactoryArgs& a) {
  // The format parser is handed over as a function pointer, so the builder takes its parsing rule
  // from here. The byte budget is 256 MiB unless the environment variable holds another valid
  // number, and 0 is passed on as 0.
  return build_block_quantized_matmul_kernel(a.node, &parse_block_format, env::block_quant_cache_bytes());
}

// A family factory object, made once and shared by every registry.
template <std::unique_ptr<ep::KernelFactory> (*Make)()>
ep::EpResult<KernelPtr> family(const FactoryArgs& a) {
  // The static belongs to one instantiation, so there is one object per Make function and not per
  // row: the five AveragePool rows share one factory and the five MaxPool rows another. It is
  // created at the first build and not when the table is filled, and C++ makes concurrent first
  // calls wait for the initialisation.
  static const std::unique_ptr<ep::KernelFactory> factory = Make();
  // The family factory sees just the node and the shapes; the row's version and the shared state
  // stop here. Where versions need different kernels, the rows name different Make functions, as
  // Softmax does for 1 and 13 and OneHot for 9 and 11. An operator that needs shared state must
  // have its own adapter, as Einsum does.
  return factory->build(a.node, a.input_shapes);
}

// The domain is part of a row's identity, because the same operator name can occur in two domains
// with different kernels. Gelu is built by gelu_approximate_kernel_factory in this domain and by
// gelu_kernel_factory in com.microsoft, and Attention likewise has two factories. Check the domain
// column before merging rows that look alike.
constexpr std::string_view kOnnx = "";
// Domain of the operators that ONNX Runtime adds to the standard set. It is versioned apart from
// the default domain, so the rows start at 1 even where the ONNX operator of the same name came
// late: RotaryEmbedding is 23 there and 1 here.
constexpr std::string_view kMs = "com.microsoft";
// The rows of this domain all start at version 1 and name their factory functions directly,
// without family. A new row with a SharedState tag, in whichever domain, also needs its case in
// register_cpu_kernels.
constexpr std::string_view kVelk = "pkg.velk";

// clang-format off
const Registration kRegistrations[] = {
    // ---- default ONNX domain ----
    {"GridSample", kOnnx, 16, &grid_sample_factory},
    {"GridSample", kOnnx, 20, &grid_sample_factory},
    {"Resize", kOnnx, 10, &resize_factory},
    {"Resize", kOnnx, 11, &resize_factory},
    {"AffineGrid", kOnnx, 20, &affine_grid_factory},
    {"Col2Im", kOnnx, 18, &col2im_factory},
    {"ConvTranspose", kOnnx, 1, &conv_transpose_factory},
    {"Conv", kOnnx, 1, &conv_factory},
    {"CenterCropPad", kOnnx, 18, &family<center_crop_pad_kernel_factory>},
    {"AveragePool", kOnnx, 1, &family<average_pool_kernel_factory>},
    {"AveragePool", kOnnx, 7, &family<average_pool_kernel_factory>},
    {"AveragePool", kOnnx, 10, &family<average_pool_kernel_factory>},
    {"AveragePool", kOnnx, 11, &family<average_pool_kernel_factory>},
    {"AveragePool", kOnnx, 19, &family<average_pool_kernel_factory>},
    {"MaxPool", kOnnx, 1, &family<max_pool_kernel_factory>},
    {"MaxPool", kOnnx, 8, &family<max_pool_kernel_factory>},
    {"MaxPool", kOnnx, 10, &family<max_pool_kernel_factory>},
    {"MaxPool", kOnnx, 11, &family<max_pool_kernel_factory>},
    {"MaxPool", kOnnx, 12, &family<max_pool_kernel_factory>},
    {"GlobalAveragePool", kOnnx, 1, &family<global_average_pool_kernel_factory>},
    {"GlobalMaxPool", kOnnx, 1, &family<global_max_pool_kernel_factory>},
    {"LpPool", kOnnx, 18, &family<lp_pool_kernel_factory>},
    {"GlobalLpPool", kOnnx, 2, &family<global_lp_pool_kernel_factory>},
    {"SpaceToDepth", kOnnx, 13, &space_to_depth_factory},
    {"BatchNormalization", kOnnx, 7, &family<batch_normalization_kernel_factory>},
    {"InstanceNormalization", kOnnx, 6, &family<instance_normalization_kernel_factory>},
    {"GroupNormalization", kOnnx, 18, &family<group_normalization_v18_kernel_factory>},
    {"GroupNormalization", kOnnx, 21, &family<group_normalization_v21_kernel_factory>},
    {"PRelu", kOnnx, 16, &family<prelu_kernel_factory>},
    {"MatMul", kOnnx, 1, &family<matmul_kernel_factory>},
    {"Einsum", kOnnx, 12, &einsum_factory, SharedState::Einsum},
    {"Add", kOnnx, 1, &ew_add},
    {"Relu", kOnnx, 1, &family<relu_kernel_factory>},
    {"Reshape", kOnnx, 1, &family<reshape_kernel_factory>},
    {"Transpose", kOnnx, 1, &family<transpose_kernel_factory>},
    {"Gather", kOnnx, 1, &family<gather_kernel_factory>},
    {"LayerNormalization", kOnnx, 1, &family<layer_normalization_kernel_factory>},
    {"CausalConvWithState", kOnnx, 27, &causal_conv_factory},
    {"LinearAttention", kOnnx, 1, &linear_attention_factory},
    {"Attention", kOnnx, 23, &attention_factory},
    {"Attention", kOnnx, 24, &attention_factory},
    {"SimplifiedLayerNormalization", kOnnx, 1, &family<simplified_layer_normalization_kernel_factory>},
    {"Gelu", kOnnx, 20, &family<gelu_approximate_kernel_factory>},
    {"RMSNormalization", kOnnx, 23, &family<rms_normalization_kernel_factory>},
    {"LpNormalization", kOnnx, 1, &family<lp_normalization_kernel_factory>},
    {"RotaryEmbedding", kOnnx, 23, &rotary_embedding_factory},
    {"Swish", kOnnx, 24, &family<swish_kernel_factory>},
    {"Sub", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Sub>},
    {"Mul", kOnnx, 1, &ew_mul},
    {"Div", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Div>},
    {"Mod", kOnnx, 10, &ew_mod},
    {"Pow", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Pow>},
    {"IsInf", kOnnx, 10, &family<is_inf_kernel_factory>},
    {"IsNaN", kOnnx, 9, &family<is_nan_kernel_factory>},
    {"EyeLike", kOnnx, 9, &family<eye_like_kernel_factory>},
    {"Min", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Min>},
    {"Max", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Max>},
    {"Sum", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Sum>},
    {"Mean", kOnnx, 1, &ew_arith<ew::ArithmeticOp::Mean>},
    {"Sqrt", kOnnx, 1, &family<sqrt_kernel_factory>},
    {"Erf", kOnnx, 1, &family<erf_kernel_factory>},
    {"Tanh", kOnnx, 1, &family<tanh_kernel_factory>},
    {"Cast", kOnnx, 1, &ew_cast},
    {"CastLike", kOnnx, 15, &ew_cast_like},
    {"Identity", kOnnx, 1, &family<identity_kernel_factory>},
    {"ReduceMean", kOnnx, 1, &family<reduce_mean_kernel_factory>},
    {"Softmax", kOnnx, 1, &family<softmax_v1_kernel_factory>},
    {"Softmax", kOnnx, 13, &family<softmax_kernel_factory>},
    {"LogSoftmax", kOnnx, 1, &family<log_softmax_v1_kernel_factory>},
    {"LogSoftmax", kOnnx, 13, &family<log_softmax_kernel_factory>},
    {"Shape", kOnnx, 1, &family<shape_kernel_factory>},
    {"Unsqueeze", kOnnx, 1, &family<unsqueeze_kernel_factory>},
    {"Expand", kOnnx, 1, &family<expand_kernel_factory>},
    {"Slice", kOnnx, 1, &family<slice_kernel_factory>},
    {"Split", kOnnx, 1, &family<split_kernel_factory>},
    {"Split", kOnnx, 18, &family<split_kernel_factory>},
    {"Unique", kOnnx, 11, &unique_factory},
    {"Dropout", kOnnx, 13, &family<dropout_kernel_factory>},
    {"Dropout", kOnnx, 22, &family<dropout_kernel_factory>},
    {"Pad", kOnnx, 1, &pad_factory},
    {"ConstantOfShape", kOnnx, 1, &family<constant_of_shape_kernel_factory>},
    {"Constant", kOnnx, 1, &family<constant_kernel_factory>},
    {"Gemm", kOnnx, 1, &family<gemm_kernel_factory>},
    {"QuantizeLinear", kOnnx, 10, &family<quantize_linear_kernel_factory>},
    {"QuantizeLinear", kOnnx, 13, &family<quantize_linear_kernel_factory>},
    {"QuantizeLinear", kOnnx, 19, &family<quantize_linear_kernel_factory>},
    {"QuantizeLinear", kOnnx, 21, &family<quantize_linear_kernel_factory>},
    {"QuantizeLinear", kOnnx, 23, &family<quantize_linear_kernel_factory>},
    {"QuantizeLinear", kOnnx, 25, &family<quantize_linear_kernel_factory>},
    {"DequantizeLinear", kOnnx, 10, &family<dequantize_linear_kernel_factory>},
    {"DequantizeLinear", kOnnx, 13, &family<dequantize_linear_kernel_factory>},
    {"DequantizeLinear", kOnnx, 19, &family<dequantize_linear_kernel_factory>},
    {"DequantizeLinear", kOnnx, 21, &family<dequantize_linear_kernel_factory>},
    {"DequantizeLinear", kOnnx, 23, &family<dequantize_linear_kernel_factory>},
    {"DequantizeLinear", kOnnx, 25, &family<dequantize_linear_kernel_factory>},
    {"DynamicQuantizeLinear", kOnnx, 11, &family<dynamic_quantize_linear_kernel_factory>},
    {"QLinearMatMul", kOnnx, 10, &family<qlinear_matmul_kernel_factory>},
    {"Abs", kOnnx, 1, &family<abs_kernel_factory>},
    {"Neg", kOnnx, 1, &family<neg_kernel_factory>},
    {"Reciprocal", kOnnx, 1, &family<reciprocal_kernel_factory>},
    {"Exp", kOnnx, 1, &family<exp_kernel_factory>},
    {"Log", kOnnx, 1, &family<log_kernel_factory>},
    {"Sign", kOnnx, 1, &family<sign_kernel_factory>},
    {"Floor", kOnnx, 1, &family<floor_kernel_factory>},
    {"Ceil", kOnnx, 1, &family<ceil_kernel_factory>},
    {"Round", kOnnx, 1, &family<round_kernel_factory>},
    {"Sin", kOnnx, 1, &family<sin_kernel_factory>},
    {"Cos", kOnnx, 1, &family<cos_kernel_factory>},
    {"Sigmoid", kOnnx, 1, &family<sigmoid_kernel_factory>},
    {"Softplus", kOnnx, 1, &family<softplus_kernel_factory>},
    {"Softsign", kOnnx, 1, &family<softsign_kernel_factory>},
    {"Acos", kOnnx, 1, &family<acos_kernel_factory>},
    {"Acosh", kOnnx, 1, &family<acosh_kernel_factory>},
    {"Asin", kOnnx, 1, &family<asin_kernel_factory>},
    {"Asinh", kOnnx, 1, &family<asinh_kernel_factory>},
    {"Atan", kOnnx, 1, &family<atan_kernel_factory>},
    {"Atanh", kOnnx, 1, &family<atanh_kernel_factory>},
    {"Cosh", kOnnx, 1, &family<cosh_kernel_factory>},
    {"Sinh", kOnnx, 1, &family<sinh_kernel_factory>},
    {"Tan", kOnnx, 1, &family<tan_kernel_factory>},
    {"Elu", kOnnx, 1, &family<elu_kernel_factory>},
    {"Celu", kOnnx, 12, &family<celu_kernel_factory>},
    {"Mish", kOnnx, 18, &family<mish_kernel_factory>},
    {"LeakyRelu", kOnnx, 1, &family<leaky_relu_kernel_factory>},
    {"HardSigmoid", kOnnx, 1, &family<hard_sigmoid_kernel_factory>},
    {"Selu", kOnnx, 6, &family<selu_kernel_factory>},
    {"ThresholdedRelu", kOnnx, 10, &family<thresholded_relu_kernel_factory>},
    {"And", kOnnx, 7, &ew_logical<ew::LogicalOp::And>},
    {"Or", kOnnx, 7, &ew_logical<ew::LogicalOp::Or>},
    {"Xor", kOnnx, 7, &ew_logical<ew::LogicalOp::Xor>},
    {"Not", kOnnx, 1, &ew_not},
    {"Equal", kOnnx, 1, &ew_equal},
    {"Greater", kOnnx, 1, &ew_compare<ew::ComparisonOp::Greater>},
    {"GreaterOrEqual", kOnnx, 1, &ew_compare<ew::ComparisonOp::GreaterOrEqual>},
    {"Less", kOnnx, 1, &ew_compare<ew::ComparisonOp::Less>},
    {"LessOrEqual", kOnnx, 1, &ew_compare<ew::ComparisonOp::LessOrEqual>},
    {"Where", kOnnx, 1, &ew_where},
    {"ReduceSum", kOnnx, 1, &family<reduce_sum_kernel_factory>},
    {"ReduceMax", kOnnx, 1, &family<reduce_max_kernel_factory>},
    {"ReduceMin", kOnnx, 1, &family<reduce_min_kernel_factory>},
    {"ReduceProd", kOnnx, 1, &family<reduce_prod_kernel_factory>},
    {"ReduceSumSquare", kOnnx, 1, &family<reduce_sum_square_kernel_factory>},
    {"ReduceL1", kOnnx, 1, &family<reduce_l1_kernel_factory>},
    {"ReduceL2", kOnnx, 1, &family<reduce_l2_kernel_factory>},
    {"ReduceLogSum", kOnnx, 1, &family<reduce_log_sum_kernel_factory>},
    {"ReduceLogSumExp", kOnnx, 1, &family<reduce_log_sum_exp_kernel_factory>},
    {"ReduceLogSumExp", kOnnx, 18, &family<reduce_log_sum_exp_kernel_factory>},
    {"Concat", kOnnx, 1, &family<concat_kernel_factory>},
    {"Flatten", kOnnx, 1, &family<flatten_kernel_factory>},
    {"Squeeze", kOnnx, 1, &family<squeeze_kernel_factory>},
    {"Size", kOnnx, 1, &family<size_kernel_factory>},
    {"Trilu", kOnnx, 14, &family<trilu_kernel_factory>},
    {"GatherElements", kOnnx, 11, &family<gather_elements_kernel_factory>},
    {"GatherND", kOnnx, 11, &family<gather_nd_kernel_factory>},
    {"ScatterElements", kOnnx, 11, &family<scatter_elements_kernel_factory>},
    {"ScatterElements", kOnnx, 16, &family<scatter_elements_kernel_factory>},
    {"ScatterND", kOnnx, 11, &family<scatter_nd_kernel_factory>},
    {"ScatterND", kOnnx, 16, &family<scatter_nd_kernel_factory>},
    {"ScatterND", kOnnx, 18, &family<scatter_nd_kernel_factory>},
    {"OneHot", kOnnx, 9, &family<one_hot_v9_kernel_factory>},
    {"OneHot", kOnnx, 11, &family<one_hot_kernel_factory>},
    {"TensorScatter", kOnnx, 24, &tensor_scatter_factory},
    {"BitShift", kOnnx, 11, &ew_bit_shift},
    {"Compress", kOnnx, 11, &family<compress_kernel_factory>},
    {"Tile", kOnnx, 6, &family<tile_kernel_factory>},
    {"Range", kOnnx, 11, &family<range_kernel_factory>},
    {"CumSum", kOnnx, 14, &family<cumsum_kernel_factory>},
    {"CumProd", kOnnx, 26, &family<cumprod_kernel_factory>},
    {"HannWindow", kOnnx, 17, &family<hann_window_kernel_factory>},
    {"HammingWindow", kOnnx, 17, &family<hamming_window_kernel_factory>},
    {"BlackmanWindow", kOnnx, 17, &family<blackman_window_kernel_factory>},
    {"DFT", kOnnx, 17, &dft_factory},
    {"STFT", kOnnx, 17, &stft_factory},
    {"BitwiseAnd", kOnnx, 18, &ew_bitwise<ew::BitwiseOp::And>},
    {"BitwiseOr", kOnnx, 18, &ew_bitwise<ew::BitwiseOp::Or>},
    {"BitwiseXor", kOnnx, 18, &ew_bitwise<ew::BitwiseOp::Xor>},
    {"BitwiseNot", kOnnx, 18, &ew_bitwise_not},
    {"Clip", kOnnx, 1, &family<clip_kernel_factory>},
    {"ArgMax", kOnnx, 1, &family<argmax_kernel_factory>},
    {"ArgMin", kOnnx, 1, &family<argmin_kernel_factory>},
    {"TopK", kOnnx, 10, &family<top_k_kernel_factory>},
    {"NonMaxSuppression", kOnnx, 10, &family<non_max_suppression_kernel_factory>},
    {"NonZero", kOnnx, 9, &family<non_zero_kernel_factory>},
    {"Hardmax", kOnnx, 13, &family<hardmax_kernel_factory>},
    // ---- com.microsoft ----
    {"MatMulNBits", kMs, 1, &matmul_nbits},
    {"PackedMultiHeadAttention", kMs, 1, &packed_mha_factory},
    {"LayerNormalization", kMs, 1, &family<layer_normalization_kernel_factory>},
    {"FusedMatMulBias", kMs, 1, &family<fused_matmul_bias_kernel_factory>},
    {"FusedGemm", kMs, 1, &family<fused_gemm_kernel_factory>},
    {"FusedAttention", kMs, 1, &fused_attention_factory},
    {"GroupQueryAttention", kMs, 1, &gqa_factory},
    {"MultiHeadAttention", kMs, 1, &mha_factory},
    {"Attention", kMs, 1, &msft_attention_factory},
    {"CausalConvWithState", kMs, 1, &causal_conv_factory},
    {"LinearAttention", kMs, 1, &linear_attention_factory},
    {"GatherBlockQuantized", kMs, 1, &gather_block_quantized_factory},
    {"Gelu", kMs, 1, &family<gelu_kernel_factory>},
    {"BiasGelu", kMs, 1, &family<bias_gelu_kernel_factory>},
    {"FastGelu", kMs, 1, &family<fast_gelu_kernel_factory>},
    {"QuickGelu", kMs, 1, &family<quick_gelu_kernel_factory>},
    {"Silu", kMs, 1, &family<silu_kernel_factory>},
    {"SkipLayerNormalization", kMs, 1, &family<skip_layer_normalization_kernel_factory>},
    {"SimplifiedLayerNormalization", kMs, 1, &family<simplified_layer_normalization_kernel_factory>},
    {"SkipSimplifiedLayerNormalization", kMs, 1, &family<skip_simplified_layer_normalization_kernel_factory>},
    {"MoE", kMs, 1, &moe_factory},
    {"QMoE", kMs, 1, &qmoe_factory, SharedState::QmoeHostCache},
    {"RotaryEmbedding", kMs, 1, &rotary_embedding_factory},
    // ---- pkg.velk ----
    {"BlockQuantizedMatMul", kVelk, 1, &block_quantized_matmul},
    {"BlockQuantizedMoE", kVelk, 1, &block_quantized_moe_factory},
    {"IndexShare", kVelk, 1, &index_share_factory},
    {"DsaIndexSelect", kVelk, 1, &dsa_index_select_factory},
    {"VarlenAttention", kVelk, 1, &varlen_attention_factory},
    {"PackedVarlenAttention", kVelk, 1, &packed_varlen_attention_factory},
    {"SparseKvGather", kVelk, 1, &sparse_kv_gather_factory},
    {"CompressedSparseAttention", kVelk, 1, &compressed_sparse_attention_factory},
};
// clang-format on

}  // namespace

// The table has internal linkage, so this span is how other code gets to see it. It refers to the
// static array itself, in table order, and stays valid for the life of the process; nothing is
// copied and the rows cannot be changed through it.
std::span<const Registration> cpu_kernel_registrations() { return kRegistrations; }

// Runs for one node after the kernel table has chosen this factory. The node is not compared with
// the row here, so a wrong choice by the lookup would go straight to the wrong builder. The method
// is const and passes the same state_ on each call, which is how kernels built from one row come
// to share it.
ep::EpResult<std::unique_ptr<ep::Kernel>> TableFactory::build(const ep::KernelNodeInfo& node,
                                                              ep::KnownInputShapes input_shapes) const {
  // view and args are locals that end with this call. A factory function must copy whatever its
  // kernel is to keep, and must not hold on to a reference to either.
  NodeView view = view_of(node);
  // Operator, domain and version are taken from the row and not from the node. One function can
  // serve several rows, such as causal_conv_factory for the ONNX row at 27 and the com.microsoft
  // row at 1, and these fields tell it which row it was reached through. The values are positional
  // and must stay in the order of the FactoryArgs members.
  FactoryArgs args{node, view, input_shapes, registration_.op_type, registration_.domain, registration_.since, state_};
  // A builder's error is returned unchanged, with no fallback to another row.
  return registration_.factory(args);
}

// Builds a new table on each call. The caller chooses the shared state, so two registries can be
// given the same cache or pool, or separate ones. The shared pointers are copied into the
// factories that need them, so the state lives at least as long as those factories.
ep::OpKernelTable register_cpu_kernels(std::shared_ptr<env::QmoeHostCacheState> qmoe_cache,
                                       std::shared_ptr<EinsumScratchPool> einsum) {
  ep::OpKernelTable table;
  for (const Registration& r : kRegistrations) {
    // Null for rows without a tag, and those factories receive a null state. The void pointer lets
    // a single TableFactory type carry either kind of state, but the type is lost: the receiving
    // code has to know from its row's tag what to cast back to. Destruction still works, since
    // shared_ptr remembers the original deleter.
    std::shared_ptr<void> state;
    // Copied and not moved, so that a further row with the same tag would get the same pool. A new
    // SharedState value needs a line of its own here; without one the row still compiles and
    // registers, but its factory gets null.
    if (r.state == SharedState::Einsum) state = einsum;
    // The pointer erased here is to env::QmoeHostCacheState, not to its base QmoeHostCache.
    if (r.state == SharedState::QmoeHostCache) state = qmoe_cache;
    // Operator, domain and version are all passed because no two of them identify a row. Under
    // ONNX versioning a model at opset 12 still means Softmax as of version 1, while opset 13
    // brings in the row at 13. Each row gets its own TableFactory, even when several rows lead to
    // the same family object. state is not used again in this pass, so it can be moved.
    table.register_kernel(r.op_type, r.domain, r.since, std::make_unique<TableFactory>(r, std::move(state)));
  }
  return table;
}

// The two states differ in lifetime. The QMoE host cache state is the process-wide object from
// cpu_env, so registries built here share it, while the Einsum scratch pool is new on each call
// and belongs to the one registry. Two calls therefore give tables whose QMoE kernels share state
// and whose Einsum kernels do not.
ep::OpKernelTable build_cpu_kernel_registry() {
  return register_cpu_kernels(env::qmoe_host_cache_state(), std::make_shared<EinsumScratchPool>());
}

}  // namespace ostrel::cpu
