// Parsed attributes of the mixture-of-experts kernels (MoE, QMoE and, through
// the frozen-ABI check, BlockQuantizedMoE).
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/ep_cpu/claim_metadata.h"
#include "ostrel/ep_cpu/kernels/moe/moe_core.h"
#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/ep_cpu/op_errors.h"

namespace ostrel::cpu {

struct MoeAttrs {
  int64_t k = 1;
  MoeActivation activation;
  bool normalize_routing_weights = false;

  // MoE and QMoE pass check_sparse_mixer = true; BlockQuantizedMoE does not
  // read use_sparse_mixer (it is outside its frozen attribute set).
  static EpResult<MoeAttrs> parse(const NodeView& node, bool check_sparse_mixer);
};

struct QmoeAttrs {
  MoeAttrs moe;
  int64_t expert_weight_bits = 4;
  int64_t block_size = 0;

  static EpResult<QmoeAttrs> parse(const NodeView& node);
};

EpError moe_error(std::string_view message);
EpError qmoe_error(std::string_view message);

EpResult<int64_t> moe_int_attr(const NodeView& node, std::string_view name, int64_t fallback);
EpResult<float> moe_float_attr(const NodeView& node, std::string_view name, float fallback);
EpResult<bool> moe_bool_attr(const NodeView& node, std::string_view name);
EpResult<int64_t> qmoe_int_attr(const NodeView& node, std::string_view name, int64_t fallback);

// Float MoE: the MoE attributes plus the refusal of a QMoE block_size.
EpResult<MoeAttrs> parse_float_moe(const NodeView& node);

ClaimVerdict claim_check_moe(const NodeView& node);
ClaimVerdict claim_check_qmoe(const NodeView& node);

}  // namespace ostrel::cpu
