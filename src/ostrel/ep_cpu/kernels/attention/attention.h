// The attention kernels of the CPU provider. The provider parses and checks
// the node attributes (and reads its process-wide switches) and hands the
// results to these constructors; the kernels keep them immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ostrel/ep_api/kernel.h"

namespace ostrel::cpu {

// GroupQueryAttention ("com.microsoft").
struct GqaKernelSettings {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  int64_t kv_num_heads = 0;
  int64_t local_window_size = -1;
  float softcap = 0.0f;
  bool do_rotary = false;
  bool rotary_interleaved = false;
  // Process switches: split-KV decode allowed, group-fused decode allowed,
  // its byte threshold override, and the host's largest cache size.
  bool split_kv = true;
  bool group_fused = false;
  std::optional<uint64_t> group_fused_min_kv_bytes;
  uint64_t cache_bytes = 0;
};
std::unique_ptr<ep::Kernel> make_group_query_attention_kernel(const GqaKernelSettings& settings);

// RotaryEmbedding: the default-domain input order (X, cos, sin, position_ids)
// or the "com.microsoft" one (X, position_ids, cos, sin).
struct RotaryKernelSettings {
  int64_t num_heads = 0;
  int64_t rotary_embedding_dim = 0;
  bool interleaved = false;
  bool com_microsoft_inputs = false;
};
std::unique_ptr<ep::Kernel> make_rotary_embedding_kernel(const RotaryKernelSettings& settings);

// MultiHeadAttention ("com.microsoft").
struct MhaKernelSettings {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;
};
std::unique_ptr<ep::Kernel> make_multi_head_attention_kernel(const MhaKernelSettings& settings);

// Attention of the default domain (opsets 23 and 24).
struct OnnxAttentionKernelSettings {
  bool has_q_num_heads = false;
  int64_t q_num_heads = 0;
  bool has_kv_num_heads = false;
  int64_t kv_num_heads = 0;
  bool has_scale = false;
  float scale = 0.0f;
  int64_t qk_matmul_output_mode = 0;
  float softcap = 0.0f;
  uint32_t opset = 23;
  bool is_causal = false;
};
std::unique_ptr<ep::Kernel> make_onnx_attention_kernel(const OnnxAttentionKernelSettings& settings);

// Attention ("com.microsoft"): projection by a packed weight inside the
// operator, stacked past/present cache.
struct MsftAttentionKernelSettings {
  bool has_qkv_hidden_sizes = false;
  int64_t q_hidden = 0, k_hidden = 0, v_hidden = 0;
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;
};
std::unique_ptr<ep::Kernel> make_msft_attention_kernel(const MsftAttentionKernelSettings& settings);

// FusedAttention ("com.microsoft"): softmax(scale * Q K^T + mask) V with
// broadcast batch axes.
std::unique_ptr<ep::Kernel> make_fused_attention_kernel(float scale, bool k_transposed);

// VarlenAttention ("pkg.velk"): packed sequences of different lengths.
struct VarlenKernelSettings {
  bool has_scale = false;
  float scale = 0.0f;
  bool has_softcap = false;
  float softcap = 0.0f;
  bool is_causal = false;
};
std::unique_ptr<ep::Kernel> make_varlen_attention_kernel(const VarlenKernelSettings& settings);

// PackedVarlenAttention ("pkg.velk").
struct PackedVarlenKernelSettings {
  bool has_kv_num_heads = false;
  int64_t kv_num_heads = 0;
  bool has_scale = false;
  float scale = 0.0f;
  bool has_softcap = false;
  float softcap = 0.0f;
  int64_t num_heads = 0;
  bool is_causal = false;
};
std::unique_ptr<ep::Kernel> make_packed_varlen_attention_kernel(const PackedVarlenKernelSettings& settings);

// PackedMultiHeadAttention ("com.microsoft").
std::unique_ptr<ep::Kernel> make_packed_multi_head_attention_kernel(bool has_scale, float scale, int64_t num_heads);

// The settings a kernel was built with, or null for another kernel type.
const GqaKernelSettings* gqa_settings_of(const ep::Kernel& kernel);
const MhaKernelSettings* mha_settings_of(const ep::Kernel& kernel);
const OnnxAttentionKernelSettings* onnx_attention_settings_of(const ep::Kernel& kernel);
const MsftAttentionKernelSettings* msft_attention_settings_of(const ep::Kernel& kernel);
const VarlenKernelSettings* varlen_settings_of(const ep::Kernel& kernel);

}  // namespace ostrel::cpu
