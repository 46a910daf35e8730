// Kernel factories of the CPU provider: each turns one node (with the input
// shapes known at creation) into one kernel object. The registration table
// (cpu_kernel_registry.cc) names the factory of every registration; the
// factories here parse attributes for operators whose computation does not
// exist yet and build refusing kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_cpu/kernels/records.h"
#include "ostrel/ep_cpu/moe_attrs.h"
#include "ostrel/ep_cpu/node_view.h"

namespace ostrel::ir {
struct Node;
}

namespace ostrel::cpu {

struct FactoryArgs {
  const ir::Node& node;
  // The node's attributes and inputs as the parsers read them; `view.opset`
  // is the node's own opset (filled in by kernel creation when it had none).
  const NodeView& view;
  std::span<const std::vector<uint64_t>> input_shapes;
  // The registration's op type, domain and since-opset.
  std::string_view op;
  std::string_view domain;
  uint64_t since = 0;
  // The registration's shared state (Einsum state, QMoE host cache), if any.
  const std::shared_ptr<void>& state;
};

using KernelPtr = std::unique_ptr<ep::Kernel>;
using FactoryFn = ep::EpResult<KernelPtr> (*)(const FactoryArgs&);

// Shared kernel families.

// Tensor shape, indexing, softmax, normalisation, activation, quantisation, GEMM.

// Attention, mixture-of-experts and convolution.
ep::EpResult<KernelPtr> msft_attention_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> mha_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> packed_mha_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> attention_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> gqa_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> index_share_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> dsa_index_select_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> varlen_attention_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> packed_varlen_attention_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> sparse_kv_gather_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> fused_attention_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> rotary_embedding_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> compressed_sparse_attention_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> moe_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> qmoe_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> block_quantized_moe_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> conv_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> conv_transpose_factory(const FactoryArgs& a);

// Enumerated and data attributes.
ep::EpResult<KernelPtr> resize_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> grid_sample_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> affine_grid_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> pad_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> space_to_depth_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> col2im_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> dft_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> stft_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> tensor_scatter_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> unique_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> gather_block_quantized_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> causal_conv_factory(const FactoryArgs& a);
ep::EpResult<KernelPtr> linear_attention_factory(const FactoryArgs& a);

}  // namespace ostrel::cpu
