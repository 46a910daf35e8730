// Parsed attributes of the attention kernels. Node claim and the kernel
// factories share these parsers, so a node is refused for the same reason at
// both points.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/ep_cpu/op_errors.h"

namespace ostrel::cpu {

// com.microsoft Attention.
struct MsftAttentionAttrs {
  bool has_qkv_hidden_sizes = false;
  int64_t q_hidden = 0;
  int64_t k_hidden = 0;
  int64_t v_hidden = 0;
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;

  static EpResult<MsftAttentionAttrs> parse(const NodeView& node);
};

// com.microsoft MultiHeadAttention.
struct MhaAttrs {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;

  static EpResult<MhaAttrs> parse(const NodeView& node);
};

// com.microsoft GroupQueryAttention.
struct GqaAttrs {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  int64_t kv_num_heads = 0;
  int64_t local_window_size = -1;
  float softcap = 0.0f;
  bool do_rotary = false;
  bool rotary_interleaved = false;

  static EpResult<GqaAttrs> parse(const NodeView& node);
};

// com.microsoft PackedMultiHeadAttention.
struct PackedMhaAttrs {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;

  static EpResult<PackedMhaAttrs> parse(const NodeView& node);
};

// ONNX-domain Attention (registered at 23 and 24).
struct AttentionAttrs {
  bool has_q_num_heads = false;
  int64_t q_num_heads = 0;
  bool has_kv_num_heads = false;
  int64_t kv_num_heads = 0;
  bool has_scale = false;
  float scale = 0.0f;
  int64_t qk_matmul_output_mode = 0;
  float softcap = 0.0f;
  uint32_t opset = 0;
  bool is_causal = false;

  static EpResult<AttentionAttrs> parse(const NodeView& node, uint32_t opset);
};

// pkg.velk VarlenAttention kernel record.
struct VarlenAttentionAttrs {
  bool has_scale = false;
  float scale = 0.0f;
  bool has_softcap = false;
  float softcap = 0.0f;
  bool is_causal = false;

  static EpResult<VarlenAttentionAttrs> parse(const NodeView& node);
};

// pkg.velk PackedVarlenAttention kernel record.
struct PackedVarlenAttentionAttrs {
  bool has_kv_num_heads = false;
  int64_t kv_num_heads = 0;
  bool has_scale = false;
  float scale = 0.0f;
  bool has_softcap = false;
  float softcap = 0.0f;
  int64_t num_heads = 0;
  bool is_causal = false;

  static EpResult<PackedVarlenAttentionAttrs> parse(const NodeView& node);
};

// com.microsoft FusedAttention kernel record.
struct FusedAttentionAttrs {
  float scale = 0.0f;
  bool k_transposed = false;

  static EpResult<FusedAttentionAttrs> parse(const NodeView& node);
};

// pkg.velk SparseKvGather factory checks; with two known input shapes the
// cache and index shapes are checked too.
EpResult<void> check_sparse_kv_gather_node(const NodeView& node, std::span<const std::vector<uint64_t>> input_shapes);

// Claim-time checks: success, or the refusal text (the error's display text).
std::optional<std::string> claim_check_msft_attention(const NodeView& node);
std::optional<std::string> claim_check_mha(const NodeView& node);
std::optional<std::string> claim_check_attention(const NodeView& node);
std::optional<std::string> claim_check_gqa(const NodeView& node);

}  // namespace ostrel::cpu
