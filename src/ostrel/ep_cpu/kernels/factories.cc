/*
 * Turns the attributes of one node into a kernel object for attention, mixture-of-experts,
 * convolution, resampling, padding, signal and related operators. The usual path is that a parser
 * reads the node view, a parse error goes back to the caller, and the parsed values are copied
 * into a settings struct or argument list for the function that builds the kernel. Some factories
 * instead read attributes directly and supply defaults themselves. A few also add environment
 * settings or the shared state of the registration. The factories do not call one another and keep
 * no state between calls.
 */
#include "ostrel/ep_cpu/kernels/factories.h"

#include <algorithm>

#include "ostrel/ep_cpu/attention_attrs.h"
#include "ostrel/ep_cpu/conv_attrs.h"
#include "ostrel/ep_cpu/cpu_env.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/frozen_abi.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/pad/pad.h"
#include "ostrel/ep_cpu/kernels/quant/gather_block_quantized.h"
#include "ostrel/ep_cpu/kernels/scatter/scatter.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/ep_cpu/kernels/signal/signal.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "ostrel/ep_cpu/sparse_attention.h"
#include "support/env.h"

namespace ostrel::cpu {
namespace {

// The three mixture-of-experts factories share this conversion, so the routing settings reach
// their kernels in the same form. The cast needs a k that is not negative, since a negative one
// would wrap to a huge count.
MoeConfig moe_config(const MoeAttrs& m) {
  return MoeConfig{static_cast<uint64_t>(m.k), m.activation, m.normalize_routing_weights};
}

}  // namespace

ep::EpResult<KernelPtr> msft_attention_factory(const FactoryArgs& a) {
  auto parsed = MsftAttentionAttrs::parse(a.view);
  // The parser's result carries a different value type from KernelPtr, so the error is moved into
  // a new unexpected instead of returning the parser's result itself.
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  MsftAttentionKernelSettings s;
  // The flag travels with the three sizes because the sizes alone would not tell the kernel
  // whether the node gave them.
  s.has_qkv_hidden_sizes = parsed->has_qkv_hidden_sizes;
  s.q_hidden = parsed->q_hidden;
  s.k_hidden = parsed->k_hidden;
  s.v_hidden = parsed->v_hidden;
  s.has_scale = parsed->has_scale;
  s.scale = parsed->scale;
  s.num_heads = parsed->num_heads;
  s.mask_filter_value = parsed->mask_filter_value;
  s.unidirectional = parsed->unidirectional;
  return make_msft_attention_kernel(s);
}
ep::EpResult<KernelPtr> mha_factory(const FactoryArgs& a) {
  auto parsed = MhaAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // The settings are filled by position, so this list must keep the order in which
  // MhaKernelSettings takes its values.
  return make_multi_head_attention_kernel(MhaKernelSettings{parsed->has_scale, parsed->scale, parsed->num_heads,
                                                            parsed->mask_filter_value, parsed->unidirectional});
}
ep::EpResult<KernelPtr> packed_mha_factory(const FactoryArgs& a) {
  auto parsed = PackedMhaAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_packed_multi_head_attention_kernel(parsed->has_scale, parsed->scale, parsed->num_heads);
}
ep::EpResult<KernelPtr> attention_factory(const FactoryArgs& a) {
  // The parser gets the since-opset of the registration, not the node's own opset in a.view, so
  // the attributes are read by the rules of the registered version.
  auto parsed = AttentionAttrs::parse(a.view, static_cast<uint32_t>(a.since));
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  OnnxAttentionKernelSettings s;
  s.has_q_num_heads = parsed->has_q_num_heads;
  s.q_num_heads = parsed->q_num_heads;
  s.has_kv_num_heads = parsed->has_kv_num_heads;
  s.kv_num_heads = parsed->kv_num_heads;
  s.has_scale = parsed->has_scale;
  s.scale = parsed->scale;
  s.qk_matmul_output_mode = parsed->qk_matmul_output_mode;
  s.softcap = parsed->softcap;
  s.opset = parsed->opset;
  s.is_causal = parsed->is_causal;
  return make_onnx_attention_kernel(s);
}
ep::EpResult<KernelPtr> gqa_factory(const FactoryArgs& a) {
  auto parsed = GqaAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  GqaKernelSettings s;
  s.has_scale = parsed->has_scale;
  s.scale = parsed->scale;
  s.num_heads = parsed->num_heads;
  s.kv_num_heads = parsed->kv_num_heads;
  s.local_window_size = parsed->local_window_size;
  s.softcap = parsed->softcap;
  s.do_rotary = parsed->do_rotary;
  s.rotary_interleaved = parsed->rotary_interleaved;
  // These four values come from the environment helpers and not from the node. They are read while
  // the kernel is being created and handed over with the other settings.
  s.split_kv = env::attention_split();
  s.group_fused = env::gqa_group_fused();
  s.group_fused_min_kv_bytes = env::gqa_group_fused_min_kv_bytes();
  s.cache_bytes = env::largest_cache_bytes();
  return make_group_query_attention_kernel(s);
}
ep::EpResult<KernelPtr> rotary_embedding_factory(const FactoryArgs& a) {
  RotaryKernelSettings s;
  // This factory has no error path: a missing attribute reads as 0 and a negative one is raised to
  // 0, so num_heads = -4 and no num_heads at all look the same to the kernel.
  s.num_heads = std::max<int64_t>(0, int_attr(a.view, "num_heads").value_or(0));
  s.rotary_embedding_dim = std::max<int64_t>(0, int_attr(a.view, "rotary_embedding_dim").value_or(0));
  s.interleaved = flag_attr(a.view, "interleaved");
  // The domain is the one of the registration, and only an exact match sets the flag. It lets one
  // factory serve registrations from different domains.
  s.com_microsoft_inputs = a.domain == "com.microsoft";
  return make_rotary_embedding_kernel(s);
}
ep::EpResult<KernelPtr> index_share_factory(const FactoryArgs& a) {
  auto parsed = IndexShareAttrs::parse(a.view, nullptr);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // The optional is split into a flag and a number. An absent scale gives false and 0.0, while an
  // explicit scale of 0.0 gives true and 0.0, so the kernel can still tell them apart.
  return make_index_share_kernel(IndexShareSettings{parsed->scale.has_value(), parsed->scale.value_or(0.0f),
                                                    parsed->num_heads, parsed->kv_num_heads});
}
ep::EpResult<KernelPtr> dsa_index_select_factory(const FactoryArgs& a) {
  auto parsed = DsaIndexSelectAttrs::parse(a.view, nullptr);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_dsa_index_select_kernel(DsaIndexSelectSettings{parsed->top_k, parsed->scale, parsed->weights_scale});
}
ep::EpResult<KernelPtr> varlen_attention_factory(const FactoryArgs& a) {
  auto parsed = VarlenAttentionAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_varlen_attention_kernel(VarlenKernelSettings{parsed->has_scale, parsed->scale, parsed->has_softcap,
                                                           parsed->softcap, parsed->is_causal});
}
ep::EpResult<KernelPtr> packed_varlen_attention_factory(const FactoryArgs& a) {
  auto p = PackedVarlenAttentionAttrs::parse(a.view);
  if (!p) return tl::unexpected(std::move(p.error()));
  // These values are matched by position, and num_heads comes seventh, far from kv_num_heads in
  // second place. Swapping two values of the same type would still compile.
  return make_packed_varlen_attention_kernel(PackedVarlenKernelSettings{
      p->has_kv_num_heads, p->kv_num_heads, p->has_scale, p->scale, p->has_softcap, p->softcap, p->num_heads,
      p->is_causal});
}
ep::EpResult<KernelPtr> sparse_kv_gather_factory(const FactoryArgs& a) {
  // The check only decides whether the node is accepted, from its attributes and the input shapes
  // known at creation. Nothing it returns is passed on to the kernel.
  auto checked = check_sparse_kv_gather_node(a.view, a.input_shapes);
  if (!checked) return tl::unexpected(checked.error());
  return make_sparse_kv_gather_kernel();
}
ep::EpResult<KernelPtr> fused_attention_factory(const FactoryArgs& a) {
  auto parsed = FusedAttentionAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_fused_attention_kernel(parsed->scale, parsed->k_transposed);
}
ep::EpResult<KernelPtr> compressed_sparse_attention_factory(const FactoryArgs& a) {
  auto p = CompressedSparseAttentionAttrs::parse(a.view);
  if (!p) return tl::unexpected(std::move(p.error()));
  // Two cache formats map to their counterparts and every remaining value falls through to F32, so
  // a format added to CsaCacheFormat needs its own branch here or it will be handled as F32.
  const auto format = p->cache_format == CsaCacheFormat::Fp8E4m3Block64   ? csa::CompressedRecordFormat::Fp8E4m3Block64
                      : p->cache_format == CsaCacheFormat::Fp4E2m1Block32 ? csa::CompressedRecordFormat::Fp4E2m1Block32
                                                                           : csa::CompressedRecordFormat::F32;
  return make_compressed_sparse_attention_kernel(CompressedSparseAttentionSettings{
      p->num_heads, p->head_dim, p->qk_rope_head_dim, p->compression_ratio, p->index_num_heads, p->index_head_dim,
      p->index_topk, p->scale, format});
}
ep::EpResult<KernelPtr> moe_factory(const FactoryArgs& a) {
  auto parsed = parse_float_moe(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_moe_kernel(moe_config(*parsed));
}
ep::EpResult<KernelPtr> qmoe_factory(const FactoryArgs& a) {
  auto parsed = QmoeAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(parsed.error());
  QmoeSettings s;
  s.moe = moe_config(parsed->moe);
  s.expert_weight_bits = static_cast<uint64_t>(parsed->expert_weight_bits);
  s.block_size = static_cast<uint64_t>(parsed->block_size);
  s.node_id = static_cast<uint32_t>(a.node.id.index);
  // Offloading is opt-in: only the exact text 1 turns it on, so an unset variable, 0 or true all
  // leave it off.
  s.offload = support::env_value("CORVANE_WEIGHT_OFFLOAD") == std::optional<std::string>("1");
  // Prefetching is opt-out: an unset variable is an empty optional, which differs from the text 0,
  // so only an explicit 0 turns it off.
  s.prefetch = support::env_value("CORVANE_WEIGHT_OFFLOAD_PREFETCH") != std::optional<std::string>("0");
  // The cast from void checks nothing at run time, so the registration must have stored a
  // QmoeHostCacheState or null. The copied pointer shares ownership, which keeps the cache alive
  // for as long as the settings hold it.
  s.cache = std::static_pointer_cast<env::QmoeHostCacheState>(a.state);
  return make_qmoe_kernel(std::move(s));
}
ep::EpResult<KernelPtr> block_quantized_moe_factory(const FactoryArgs& a) {
  auto parsed = BlockQuantizedMoeAttrs::parse(a.view, nullptr);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_block_quantized_moe_kernel(
      BlockQuantizedMoeSettings{moe_config(parsed->moe), parsed->fc1_format, parsed->fc2_format, parsed->fc3_format,
                                env::block_quant_cache_bytes()});
}
ep::EpResult<KernelPtr> conv_factory(const FactoryArgs& a) {
  // Parsing takes the input shapes too, because the plan below records the input, weight and
  // output shapes. The kernel is therefore planned for the shapes known at creation.
  auto p = ConvKernelAttrs::parse(a.view, a.input_shapes);
  if (!p) return tl::unexpected(std::move(p.error()));
  // A fourth input is the residual the Conv fusion folded in (it marks the
  // node); a plain Conv keeps its three inputs. Inputs 4 to 7 are the
  // BatchNormalization the fusion folded into the Conv's input (1), or 4
  // and 5 the channel scale and shift it folded (2).
  ConvPlan plan{p->input_shape, p->weight_shape, p->output_shape, p->strides, p->dilations,
                p->pads, static_cast<uint64_t>(p->group), p->fuse_relu,
                flag_attr(a.view, "__velk_residual")};
  // An absent attribute compares unequal to both 1 and 2, so a node without it, or with some other
  // value, skips this block and keeps the plan's defaults.
  if (const auto kind = int_attr(a.view, "__velk_input_norm"); kind == 1 || kind == 2) {
    plan.input_norm = true;
    // input_norm is set for both kinds, and this flag separates them: kind 1 leaves it false, kind
    // 2 makes it true.
    plan.input_affine = kind == 2;
    plan.input_norm_epsilon = float_attr(a.view, "__velk_input_norm_epsilon").value_or(1e-5f);
    // Only the exact string Relu counts. A missing attribute is an empty optional and gives false.
    plan.input_norm_relu = str_attr(a.view, "__velk_input_norm_activation") == std::optional<std::string_view>("Relu");
  }
  // Shuffling with a single group leaves the channels in their order, so a value of 1 is treated
  // like a missing attribute.
  if (const auto shuffle = int_attr(a.view, "__velk_output_shuffle"); shuffle && *shuffle != 1) {
    // A layer of 3 groups accepts a shuffle of 3 and refuses one of 2. A mismatch fails kernel
    // creation, since dropping the shuffle would leave the channels in the wrong order.
    if (*shuffle != p->group || plan.residual)
      return ep::kernel_failed(fmt::format(
          "Conv: a folded channel shuffle of {} groups needs a layer of as many groups ({}) and no residual", *shuffle,
          p->group));
    plan.output_shuffle = static_cast<uint64_t>(*shuffle);
  }
  return make_conv_kernel(std::move(plan));
}
ep::EpResult<KernelPtr> conv_transpose_factory(const FactoryArgs& a) {
  auto p = ConvTransposeAttrs::parse(a.view, a.input_shapes);
  if (!p) return tl::unexpected(std::move(p.error()));
  return make_conv_transpose_kernel(ConvTransposeConfig{p->dilations, p->kernel_shape, p->output_padding, p->pads,
                                                        p->strides, p->output_shape, p->group,
                                                        static_cast<uint8_t>(p->auto_pad)});
}

ep::EpResult<KernelPtr> resize_factory(const FactoryArgs& a) {
  auto p = ResizeAttrs::parse(a.view, static_cast<uint32_t>(a.since));
  if (!p) return tl::unexpected(std::move(p.error()));
  ResizeConfig c;
  c.axes = p->axes;
  c.cubic_coeff_a = p->cubic_coeff_a;
  c.opset = p->opset;
  c.extrapolation_value = p->extrapolation_value;
  c.exclude_outside = p->exclude_outside;
  c.antialias = p->antialias;
  // The four enumerations cross into the config as plain bytes, so the parser's enumerators and
  // the values the kernel expects must keep the same numbering. Reordering one side would select
  // another mode without a compile error.
  c.mode = static_cast<uint8_t>(p->mode);
  c.aspect_policy = static_cast<uint8_t>(p->keep_aspect_ratio_policy);
  c.nearest_mode = static_cast<uint8_t>(p->nearest_mode);
  c.coordinate_mode = static_cast<uint8_t>(p->coordinate_transformation_mode);
  return make_resize_kernel(std::move(c));
}
ep::EpResult<KernelPtr> grid_sample_factory(const FactoryArgs& a) {
  auto p = GridSampleAttrs::parse(a.view, static_cast<uint32_t>(a.since));
  if (!p) return tl::unexpected(std::move(p.error()));
  return make_grid_sample_kernel(GridSampleConfig{p->opset, static_cast<uint8_t>(p->mode),
                                                  static_cast<uint8_t>(p->padding_mode), p->align_corners});
}
ep::EpResult<KernelPtr> affine_grid_factory(const FactoryArgs& a) {
  // This parse returns the attributes directly and not a result that may hold an error, so there
  // is no failure branch.
  return make_affine_grid_kernel(AlignCornersAttrs::parse(a.view).align_corners);
}
ep::EpResult<KernelPtr> pad_factory(const FactoryArgs& a) {
  auto parsed = PadAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // A missing value becomes nullopt, not 0.0, so the builder can tell it from an explicit zero.
  // The fill mode is converted by number, which ties the order of the parser's modes to
  // PadFillMode.
  return build_pad_kernel(parsed->pads, parsed->has_value ? std::optional<float>(parsed->value) : std::nullopt,
                          static_cast<PadFillMode>(parsed->mode));
}
ep::EpResult<KernelPtr> space_to_depth_factory(const FactoryArgs& a) {
  auto parsed = SpaceToDepthAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return build_space_to_depth_kernel(parsed->blocksize);
}
ep::EpResult<KernelPtr> col2im_factory(const FactoryArgs& a) {
  auto p = Col2ImAttrs::parse(a.view);
  return make_col2im_kernel(Col2ImConfig{p.dilations, p.pads, p.strides});
}
ep::EpResult<KernelPtr> dft_factory(const FactoryArgs& a) {
  const DftAttrs d = DftAttrs::parse(a.view);
  // The factory does not choose between axis and default_axis. It passes both along with has_axis
  // and leaves the choice to the kernel.
  return build_dft_kernel(d.has_axis, d.axis, d.default_axis, d.inverse, d.onesided);
}
ep::EpResult<KernelPtr> stft_factory(const FactoryArgs& a) {
  auto parsed = StftAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return build_stft_kernel(parsed->onesided);
}
ep::EpResult<KernelPtr> tensor_scatter_factory(const FactoryArgs& a) {
  auto parsed = TensorScatterAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return build_tensor_scatter_kernel(parsed->axis, parsed->circular);
}
ep::EpResult<KernelPtr> unique_factory(const FactoryArgs& a) {
  auto parsed = UniqueAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // ONNX Unique without an axis works on the flattened input, which is not the same as axis 0, so
  // a missing axis has to stay nullopt.
  return build_unique_kernel(parsed->has_axis ? std::optional<int64_t>(parsed->axis) : std::nullopt, parsed->sorted);
}
ep::EpResult<KernelPtr> gather_block_quantized_factory(const FactoryArgs& a) {
  auto g = GatherBlockQuantizedAttrs::parse(a.view);
  if (!g) return tl::unexpected(std::move(g.error()));
  // make_unique yields a pointer to the concrete class, and the explicit KernelPtr turns it into
  // the value type that the result holds.
  return KernelPtr(std::make_unique<GatherBlockQuantizedKernel>(g->gather_axis, g->quantize_axis, g->block_size,
                                                                 static_cast<uint64_t>(g->bits)));
}
ep::EpResult<KernelPtr> causal_conv_factory(const FactoryArgs& a) {
  auto parsed = CausalConvWithStateAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make_causal_conv_with_state_kernel(parsed->apply_silu);
}
ep::EpResult<KernelPtr> linear_attention_factory(const FactoryArgs& a) {
  LinearAttentionSettings s;
  // Each attribute name is paired with the address of its field in s, so both counts pass the same
  // test and are stored through the pointer. With q_num_heads = 8 and kv_num_heads = 0, the second
  // pass fails and the message names kv_num_heads.
  for (auto [name, field] : {std::pair{"q_num_heads", &s.q_num_heads}, std::pair{"kv_num_heads", &s.kv_num_heads}}) {
    auto value = int_attr(a.view, name);
    if (!value || *value <= 0)
      return ep::kernel_failed(fmt::format("LinearAttention: `{}` must be a positive integer", name));
    *field = *value;
  }
  // Without the attribute, s keeps the default rule of LinearAttentionSettings. A given name must
  // match exactly, so Gated with a capital is refused.
  if (auto rule = str_attr(a.view, "update_rule")) {
    if (*rule == "linear") s.update_rule = LinearAttentionRule::Linear;
    else if (*rule == "gated") s.update_rule = LinearAttentionRule::Gated;
    else if (*rule == "delta") s.update_rule = LinearAttentionRule::Delta;
    else if (*rule == "gated_delta") s.update_rule = LinearAttentionRule::GatedDelta;
    else
      return ep::kernel_failed(fmt::format(
          "LinearAttention: update_rule must be one of linear, gated, delta, gated_delta; got {}", *rule));
  }
  s.scale = float_attr(a.view, "scale").value_or(0.0f);
  // Zero stands for no scale here: a missing attribute and an explicit 0.0 both leave has_scale
  // false, unlike in index_share_factory, where an explicit 0.0 counts as given.
  s.has_scale = s.scale != 0.0f;
  return make_linear_attention_kernel(s);
}

}  // namespace ostrel::cpu
