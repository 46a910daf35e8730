// Node claim of the CPU provider: a registry gate, then the claim-time
// checks of the operators whose kernels would certainly refuse the node at
// creation or at run time, keyed by the exact (op type, domain) pair stored
// on the node. Every other registered operator is accepted without checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ep_cpu/claim_metadata.h"
#include "ostrel/ep_cpu/node_view.h"

namespace ostrel::cpu {

ep::ClaimOutcome claim_node_with_table(const ep::OpKernelTable& table, const ir::Node& node, uint64_t opset,
                                       std::span<const ir::Shape> input_shapes,
                                       std::span<const ir::DataType> input_dtypes);

// The per-operator checks (exposed for their own tests).
ClaimVerdict stft_claim(std::span<const ir::DataType> dtypes);
ClaimVerdict tensor_scatter_claim(std::span<const ir::DataType> dtypes);
ClaimVerdict scatter_nd_claim(std::span<const ir::DataType> dtypes);
ClaimVerdict qlinear_matmul_claim(const ClaimMetadata& meta);
// The scale/zero-point shape rule of one QLinearMatMul operand ("a" or "b").
ClaimVerdict qlinear_check_scale_zero_point(std::string_view letter, std::span<const ir::Dim> scale,
                                            std::span<const ir::Dim> zero_point, std::span<const ir::Dim> operand,
                                            bool is_a);
ClaimVerdict varlen_attention_claim(const NodeView& node, const ClaimMetadata& meta);
ClaimVerdict packed_multi_head_attention_claim(const NodeView& node, const ClaimMetadata& meta);
ClaimVerdict einsum_claim(const NodeView& node, uint64_t opset, const ClaimMetadata& meta);

}  // namespace ostrel::cpu
