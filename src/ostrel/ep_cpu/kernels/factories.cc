#include "ostrel/ep_cpu/kernels/factories.h"

#include "ostrel/ep_cpu/attention_attrs.h"
#include "ostrel/ep_cpu/conv_attrs.h"
#include "ostrel/ep_cpu/frozen_abi.h"
#include "ostrel/ep_cpu/kernels/pad/pad.h"
#include "ostrel/ep_cpu/kernels/pending_kernel.h"
#include "ostrel/ep_cpu/kernels/scatter/scatter.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/ep_cpu/kernels/signal/signal.h"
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
  return make(a, ConvKernelAttrs::parse(a.view, a.input_shapes));
}
ep::EpResult<KernelPtr> conv_transpose_factory(const FactoryArgs& a) {
  return make(a, ConvTransposeAttrs::parse(a.view, a.input_shapes));
}

ep::EpResult<KernelPtr> resize_factory(const FactoryArgs& a) {
  return make(a, ResizeAttrs::parse(a.view, static_cast<uint32_t>(a.since)));
}
ep::EpResult<KernelPtr> grid_sample_factory(const FactoryArgs& a) {
  return make(a, GridSampleAttrs::parse(a.view, static_cast<uint32_t>(a.since)));
}
ep::EpResult<KernelPtr> affine_grid_factory(const FactoryArgs& a) { return make(a, AlignCornersAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> pad_factory(const FactoryArgs& a) {
  auto parsed = PadAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return build_pad_kernel(parsed->pads, parsed->has_value ? std::optional<float>(parsed->value) : std::nullopt,
                          static_cast<PadFillMode>(parsed->mode));
}
ep::EpResult<KernelPtr> space_to_depth_factory(const FactoryArgs& a) {
  auto parsed = SpaceToDepthAttrs::parse(a.view);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return build_space_to_depth_kernel(parsed->blocksize);
}
ep::EpResult<KernelPtr> col2im_factory(const FactoryArgs& a) { return make(a, Col2ImAttrs::parse(a.view)); }
ep::EpResult<KernelPtr> dft_factory(const FactoryArgs& a) {
  const DftAttrs d = DftAttrs::parse(a.view);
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
  return build_unique_kernel(parsed->has_axis ? std::optional<int64_t>(parsed->axis) : std::nullopt, parsed->sorted);
}
ep::EpResult<KernelPtr> gather_block_quantized_factory(const FactoryArgs& a) {
  return make(a, GatherBlockQuantizedAttrs::parse(a.view));
}
ep::EpResult<KernelPtr> causal_conv_factory(const FactoryArgs& a) {
  return make(a, CausalConvWithStateAttrs::parse(a.view));
}

}  // namespace ostrel::cpu
