// Settings of the CPU provider read from the environment.
//
// Each setting lives in a process-wide once-initialised cell: the variable is
// read and parsed the first time any code asks, and every later request gets
// the stored value, so changing the environment afterwards has no effect. A
// value that does not parse falls back silently (no message, no error).
//
// The pure parse functions take the raw value (nullopt = unset or not valid
// UTF-8) so that the rules can be tested without touching the environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"

namespace ostrel::cpu::env {

using RawValue = std::optional<std::string_view>;

// ---- variable names ----
inline constexpr const char* k8BitActVar = "CORVANE_CPU_8BIT_ACT";
inline constexpr const char* k8BitActQGroupVar = "CORVANE_CPU_8BIT_ACT_QGROUP";
inline constexpr const char* kInt4DirectVar = "CORVANE_CPU_ARM64_INT4_DIRECT";
inline constexpr const char* kAttentionSplitVar = "CORVANE_ATTENTION_SPLIT";
inline constexpr const char* kGqaGroupFusedVar = "CORVANE_GQA_GROUP_FUSED";
inline constexpr const char* kGqaGroupFusedMinKvBytesVar = "CORVANE_GQA_GROUP_FUSED_MIN_KV_BYTES";
inline constexpr const char* kHostCopyParallelMinBytesVar = "CORVANE_HOST_COPY_PARALLEL_MIN_BYTES";
inline constexpr const char* kBlockQuantCacheBytesVar = "CORVANE_CPU_BLOCK_QUANT_CACHE_BYTES";

// ---- defaults ----
inline constexpr uint64_t kDefaultHostCopyParallelMinBytes = 4194304;  // 4 MiB
inline constexpr uint64_t kDefaultBlockQuantCacheBytes = 268435456;    // 256 MiB
inline constexpr uint64_t kDefault8BitActQGroup = 32;

// ---- pure parse rules ----

// Byte threshold or budget (0 allowed); `fallback` when unset or invalid.
uint64_t parse_bytes_or(RawValue value, uint64_t fallback);
// Optional byte threshold (0 allowed); none when unset or invalid.
std::optional<uint64_t> parse_optional_bytes(RawValue value);
// max(value, 16) rounded up to a multiple of 16; 32 when unset or invalid.
uint64_t parse_8bit_act_qgroup(RawValue value);

// ---- platform probes (the /sys root is a parameter for tests) ----

inline constexpr const char* kSysCpuRoot = "/sys/devices/system/cpu";

// Largest cache size of cpu0 in bytes, from "<root>/cpu0/cache/*/size"
// ("32K", "1M", "2G" or plain bytes); 0 when nothing can be read.
uint64_t probe_largest_cache_bytes(const std::string& sys_cpu_root);
// Parses one cache "size" file text; none when it does not parse or overflows.
std::optional<uint64_t> parse_cache_size(std::string_view text);

// ---- cached getters (first request reads the environment) ----

// (CORVANE_CPU_TASK_THREADS lives with the task pool and the decode pool's
// settings (CORVANE_CPU_DECODE_*) with the decode pool, which own those cells.)
bool cpu_8bit_act();
uint64_t cpu_8bit_act_qgroup();
// The one-row tile paths of MatMulNBits (on unless unset, blank or "0").
bool cpu_int4_direct();
bool attention_split();
bool gqa_group_fused();
std::optional<uint64_t> gqa_group_fused_min_kv_bytes();
uint64_t host_copy_parallel_min_bytes();
uint64_t block_quant_cache_bytes();

// ---- derived values computed once ----

uint64_t largest_cache_bytes();

// Process-wide QMoE host-cache state. Its contents belong to the QMoE kernel;
// the registry only shares it with every QMoE kernel it builds.
struct QmoeHostCacheState : QmoeHostCache {};
std::shared_ptr<QmoeHostCacheState> qmoe_host_cache_state();

}  // namespace ostrel::cpu::env
