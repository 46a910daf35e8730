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

}  // namespace ostrel::cpu
