#include "ostrel/ep_cpu/kernels/factories.h"

#include "ostrel/ep_cpu/attention_attrs.h"
#include "ostrel/ep_cpu/conv_attrs.h"
#include "ostrel/ep_cpu/frozen_abi.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/pending_kernel.h"
#include "ostrel/ep_cpu/sparse_attention.h"

namespace ostrel::cpu {
namespace {

template <typename Record>
ep::EpResult<KernelPtr> make(const FactoryArgs& a, Record record, std::optional<uint64_t> hint = std::nullopt) {
  return KernelPtr(std::make_unique<PendingKernel<Record>>(a.op, std::move(record), hint));
}

// A parse result turned into a kernel, or the parser's error unchanged.
template <typename Record>
ep::EpResult<KernelPtr> make(const FactoryArgs& a, ep::EpResult<Record> parsed) {
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return make(a, std::move(*parsed));
}

}  // namespace

ep::EpResult<KernelPtr> pending_factory(const FactoryArgs& a) { return make(a, NoRecord{}); }


ep::EpResult<KernelPtr> axis_last_factory(const FactoryArgs& a) { return make(a, AxisAttrs::parse(a.view, -1)); }
ep::EpResult<KernelPtr> axes_factory(const FactoryArgs& a) { return make(a, IntListAttrs::parse(a.view, "axes")); }
ep::EpResult<KernelPtr> quantize_linear_factory(const FactoryArgs& a) {
  return make(a, QuantizeLinearAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> group_norm_factory(const FactoryArgs& a) { return make(a, SinceOpsetRecord{a.since}); }

ep::EpResult<KernelPtr> msft_attention_factory(const FactoryArgs& a) {
  return make(a, MsftAttentionAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> mha_factory(const FactoryArgs& a) { return make(a, MhaAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> packed_mha_factory(const FactoryArgs& a) { return make(a, PackedMhaAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> attention_factory(const FactoryArgs& a) {
  return make(a, AttentionAttrs::parse(a.view, static_cast<uint32_t>(a.since)));
}
ep::EpResult<KernelPtr> gqa_factory(const FactoryArgs& a) { return make(a, GqaAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> index_share_factory(const FactoryArgs& a) {
  return make(a, IndexShareAttrs::parse(a.view, nullptr));
}
ep::EpResult<KernelPtr> dsa_index_select_factory(const FactoryArgs& a) {
  return make(a, DsaIndexSelectAttrs::parse(a.view, nullptr));
}
ep::EpResult<KernelPtr> varlen_attention_factory(const FactoryArgs& a) {
  return make(a, VarlenAttentionAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> packed_varlen_attention_factory(const FactoryArgs& a) {
  return make(a, PackedVarlenAttentionAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> sparse_kv_gather_factory(const FactoryArgs& a) {
  auto checked = check_sparse_kv_gather_node(a.view, a.input_shapes);
  if (!checked) return tl::unexpected(checked.error());
  return make(a, NoRecord{});
}
ep::EpResult<KernelPtr> fused_attention_factory(const FactoryArgs& a) {
  return make(a, FusedAttentionAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> compressed_sparse_attention_factory(const FactoryArgs& a) {
  return make(a, CompressedSparseAttentionAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> moe_factory(const FactoryArgs& a) { return make(a, parse_float_moe(a.view)); }
ep::EpResult<KernelPtr> qmoe_factory(const FactoryArgs& a) {
  auto parsed = QmoeAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(parsed.error());
  return make(a, QmoeKernelRecord{*parsed, a.state});
}
ep::EpResult<KernelPtr> block_quantized_moe_factory(const FactoryArgs& a) {
  return make(a, BlockQuantizedMoeAttrs::parse(a.view, nullptr));
}
ep::EpResult<KernelPtr> conv_factory(const FactoryArgs& a) {
  auto p = ConvKernelAttrs::parse(a.view, a.input_shapes);
  if (!p) return tl::unexpected(std::move(p.error()));
  return make_conv_kernel(ConvPlan{p->input_shape, p->weight_shape, p->output_shape, p->strides, p->dilations,
                                   p->pads, static_cast<uint64_t>(p->group), p->fuse_relu});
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
  return make_affine_grid_kernel(AlignCornersAttrs::parse(a.view).align_corners);
}
ep::EpResult<KernelPtr> pad_factory(const FactoryArgs& a) { return make(a, PadAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> space_to_depth_factory(const FactoryArgs& a) {
  return make(a, SpaceToDepthAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> col2im_factory(const FactoryArgs& a) {
  auto p = Col2ImAttrs::parse(a.view);
  return make_col2im_kernel(Col2ImConfig{p.dilations, p.pads, p.strides});
}
ep::EpResult<KernelPtr> dft_factory(const FactoryArgs& a) { return make(a, DftAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> stft_factory(const FactoryArgs& a) { return make(a, StftAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> tensor_scatter_factory(const FactoryArgs& a) {
  return make(a, TensorScatterAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> unique_factory(const FactoryArgs& a) { return make(a, UniqueAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> gather_block_quantized_factory(const FactoryArgs& a) {
  return make(a, GatherBlockQuantizedAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> causal_conv_factory(const FactoryArgs& a) {
  return make(a, CausalConvWithStateAttrs::parse(a.view));
}

}  // namespace ostrel::cpu
