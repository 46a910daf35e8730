// Claim checks of the sparse attention operators of "pkg.velk"
// (CompressedSparseAttention, PackedVarlenAttention) and the SparseKvGather
// output shape rule shared by its factory and compute entry.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ep_cpu/claim_metadata.h"
#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/ep_cpu/op_errors.h"

namespace ostrel::cpu {

// One rule per axis of an expected input shape; a symbolic dim satisfies all.
struct AxisRule {
  enum class Kind : uint8_t { Any, NonZero, Exact, SameAs };
  Kind kind = Kind::Any;
  uint64_t extent = 0;      // Exact
  size_t input = 0;         // SameAs: other input index
  size_t axis = 0;          // SameAs: its axis

  static AxisRule any() { return {}; }
  static AxisRule non_zero() { return {Kind::NonZero, 0, 0, 0}; }
  static AxisRule exact(uint64_t n) { return {Kind::Exact, n, 0, 0}; }
  static AxisRule same_as(size_t input, size_t axis) { return {Kind::SameAs, 0, input, axis}; }
};

// "missing or invalid integer attribute '{}'" unless a non-negative Int.
tl::expected<int64_t, std::string> claim_int_attribute(const NodeView& node, std::string_view name);

// The shape check of one input against its rules; detail text on failure
// (without the operator prefix).
ClaimVerdict check_input_shape(std::span<const std::vector<ir::Dim>> shapes, size_t index, std::string_view name,
                               const std::vector<AxisRule>& rules);

// Cache formats of CompressedSparseAttention.
enum class CsaCacheFormat : uint8_t { F32, Fp8E4m3Block64, Fp4E2m1Block32 };

// The CompressedSparseAttention kernel block, as its factory validates it.
struct CompressedSparseAttentionAttrs {
  int64_t num_heads = 0;
  int64_t head_dim = 0;
  int64_t qk_rope_head_dim = 0;
  int64_t compression_ratio = 0;
  int64_t index_num_heads = 0;
  int64_t index_head_dim = 0;
  int64_t index_topk = 0;
  float scale = 0.0f;
  CsaCacheFormat cache_format = CsaCacheFormat::F32;

  // The factory's node validation; errors carry the operator prefix.
  static EpResult<CompressedSparseAttentionAttrs> parse(const NodeView& node);
};

// Full claim check of a CompressedSparseAttention node.
ClaimVerdict compressed_sparse_attention_claim(const NodeView& node, const ClaimMetadata& meta);

// PackedVarlenAttention claim: counts, element types and ranks.
ClaimVerdict packed_varlen_attention_claim(const NodeView& node, const ClaimMetadata& meta);

// The four extents of a rank-4 shape, or "{} must be rank 4, got shape {}".
EpResult<std::array<uint64_t, 4>> expect_rank4(std::string_view name, std::span<const uint64_t> shape);
// [B, G, S, K, D] from cache [B, G, T, D] and indices [B, G, S, K].
EpResult<std::vector<uint64_t>> sparse_kv_gather_output_shape(std::span<const uint64_t> cache,
                                                              std::span<const uint64_t> indices);

}  // namespace ostrel::cpu
