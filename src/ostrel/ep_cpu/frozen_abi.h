// Frozen-ABI operators of "pkg.velk": IndexShare, DsaIndexSelect and
// BlockQuantizedMoE accept exactly their frozen attribute sets. One parser
// per operator serves kernel creation (without claim metadata) and node
// claim (with it, adding the checks of the positional inputs).
#pragma once

#include <cstdint>
#include <optional>

#include "ostrel/ep_cpu/claim_metadata.h"
#include "ostrel/ep_cpu/moe_attrs.h"
#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/ep_cpu/op_errors.h"

namespace ostrel::cpu {

struct IndexShareAttrs {
  int64_t num_heads = 0;
  int64_t kv_num_heads = 0;
  std::optional<float> scale;

  static EpResult<IndexShareAttrs> parse(const NodeView& node, const ClaimMetadata* meta);
};

struct DsaIndexSelectAttrs {
  int64_t top_k = 0;
  float scale = 0.0f;
  float weights_scale = 1.0f;

  static EpResult<DsaIndexSelectAttrs> parse(const NodeView& node, const ClaimMetadata* meta);
};

// Format code kept when the node has no fc3_format.
inline constexpr uint8_t kNoBlockFormat = 255;

struct BlockQuantizedMoeAttrs {
  MoeAttrs moe;
  BlockFormat fc1_format = BlockFormat::Mxfp4;
  BlockFormat fc2_format = BlockFormat::Mxfp4;
  std::optional<BlockFormat> fc3_format;

  static EpResult<BlockQuantizedMoeAttrs> parse(const NodeView& node, const ClaimMetadata* meta);
};

// The claim-metadata check of BlockQuantizedMoE (message without prefix).
ClaimVerdict block_quantized_moe_claim(const NodeView& node, const ClaimMetadata& meta,
                                       const BlockQuantizedMoeAttrs& attrs);

// Claim verdicts: the display text of the parser's error.
ClaimVerdict index_share_claim(const NodeView& node, const ClaimMetadata& meta);
ClaimVerdict dsa_index_select_claim(const NodeView& node, const ClaimMetadata& meta);
ClaimVerdict block_quantized_moe_claim_check(const NodeView& node, const ClaimMetadata& meta);

}  // namespace ostrel::cpu
