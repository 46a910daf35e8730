// Sparse and recurrent attention kernels of the CPU provider: the gather of
// selected cache rows (SparseKvGather), attention with a matrix recurrent
// state (LinearAttention) and the stateful depthwise causal convolution
// (CausalConvWithState). The provider parses the attributes; the kernels
// keep what they are given immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/compressed_records.h"

namespace ostrel::cpu {

// SparseKvGather ("pkg.velk"): selected[b, g, q, k, :] = cache[b, g, indices[b, g, q, k], :].
std::unique_ptr<ep::Kernel> make_sparse_kv_gather_kernel();

namespace sparse {

// The gather itself over row-major values, for callers that hold the cache
// and the indices already: cache [B, G, S, D], indices [B, G, Q, K], valid
// lengths empty or B entries. Messages carry the "SparseKvGather: " prefix.
ep::EpResult<std::vector<float>> gather(std::span<const float> cache, std::span<const uint64_t> cache_shape,
                                        std::span<const int64_t> indices, std::span<const uint64_t> index_shape,
                                        std::span<const int64_t> valid_lengths);

}  // namespace sparse

// DsaIndexSelect ("pkg.velk"): top_k > 0, scale and weights_scale finite and > 0.
struct DsaIndexSelectSettings {
  int64_t top_k = 0;
  float scale = 0.0f;
  float weights_scale = 1.0f;
};
std::unique_ptr<ep::Kernel> make_dsa_index_select_kernel(const DsaIndexSelectSettings& settings);
const DsaIndexSelectSettings* dsa_index_select_settings_of(const ep::Kernel& kernel);

// IndexShare ("pkg.velk"): num_heads a positive multiple of kv_num_heads.
struct IndexShareSettings {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  int64_t kv_num_heads = 0;
};
std::unique_ptr<ep::Kernel> make_index_share_kernel(const IndexShareSettings& settings);
const IndexShareSettings* index_share_settings_of(const ep::Kernel& kernel);

// CompressedSparseAttention ("pkg.velk"), as its factory validated it.
struct CompressedSparseAttentionSettings {
  int64_t num_heads = 0;
  int64_t head_dim = 0;
  int64_t qk_rope_head_dim = 0;
  int64_t compression_ratio = 0;
  int64_t index_num_heads = 0;
  int64_t index_head_dim = 0;
  int64_t index_topk = 0;
  float scale = 0.0f;
  csa::CompressedRecordFormat cache_format = csa::CompressedRecordFormat::F32;
};
std::unique_ptr<ep::Kernel> make_compressed_sparse_attention_kernel(const CompressedSparseAttentionSettings& settings);
// The input and output counts each compression ratio takes (4 or 128):
// bit i of `present` says that input i is given. Shared by the factory and
// the compute entry, which eager dispatch reaches without a claim.
ep::EpResult<void> compressed_sparse_attention_io_counts(int64_t ratio, size_t inputs, uint32_t present,
                                                         size_t outputs);
const CompressedSparseAttentionSettings* compressed_sparse_attention_settings_of(const ep::Kernel& kernel);

// LinearAttention ("com.microsoft" and the default domain).
enum class LinearAttentionRule : uint8_t { Linear = 0, Gated = 1, Delta = 2, GatedDelta = 3 };
struct LinearAttentionSettings {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t q_num_heads = 0;
  int64_t kv_num_heads = 0;
  LinearAttentionRule update_rule = LinearAttentionRule::GatedDelta;
};
std::unique_ptr<ep::Kernel> make_linear_attention_kernel(const LinearAttentionSettings& settings);
const LinearAttentionSettings* linear_attention_settings_of(const ep::Kernel& kernel);

// CausalConvWithState ("com.microsoft" and the default domain).
std::unique_ptr<ep::Kernel> make_causal_conv_with_state_kernel(bool apply_silu);
// The activation flag a CausalConvWithState kernel was built with, or none
// for another kernel type.
std::optional<bool> causal_conv_apply_silu_of(const ep::Kernel& kernel);

}  // namespace ostrel::cpu
