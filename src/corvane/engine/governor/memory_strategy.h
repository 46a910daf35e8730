// How the model's weights are to live in device memory: a pure planner that
// combines the weight-access analysis of the decoder graph with the
// governor's budgets and reports every choice with its source and evidence.
// The plan is advisory on this backend: nothing here reserves or moves
// memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/engine/governor/resource_governor.h"

namespace corvane::engine::governor {

inline constexpr std::string_view kMemoryStrategyTarget = "corvane_engine::engine::memory_strategy";
inline constexpr std::string_view kScopeSingleModel = "single_model_ort";
inline constexpr std::string_view kScopeWorkflow = "workflow";
inline constexpr const char* kManagedWeightStreamingVar = "CORVANE_MANAGED_WEIGHT_STREAMING";

enum class WeightAccessPattern : uint8_t { SequentialDense, MoeRouted, Iterative, Unknown };
enum class MemoryStrategy : uint8_t { Compatibility, FullResident, DynamicWeightResidency, MoeRoutingAware, Unknown };
enum class DecisionSource : uint8_t { Inference, ExplicitOverride, CompatibilityDefault, Unknown, Unavailable };

std::string_view variant_name(WeightAccessPattern p);
std::string_view variant_name(MemoryStrategy s);
std::string_view variant_name(DecisionSource s);

struct LayerWeightBytes {
  uint64_t layer_index = 0;
  uint64_t bytes = 0;
  bool operator==(const LayerWeightBytes&) const = default;
};

struct WeightAccessAnalysis {
  std::vector<LayerWeightBytes> layers;
  std::string reason;
  WeightAccessPattern pattern = WeightAccessPattern::Unknown;
};

// Where the weights are placed, as configured.
struct GpuPlacement {
  enum class Kind : uint8_t { Auto, Cpu, GpuLayers, DeviceBytes };
  Kind kind = Kind::Auto;
  uint64_t value = 0;  // the layer count or the byte count
  std::string debug() const;
};

struct MemoryStrategyInputs {
  std::optional<uint64_t> resolved_device_budget_bytes;
  std::optional<uint64_t> residency_ceiling_bytes;
  std::optional<uint64_t> page_size_bytes;
  uint64_t tokens_per_page = 0;
  bool kv_required = true;
  std::optional<uint64_t> fallback_device_budget_bytes;
  std::optional<uint64_t> weight_device_budget_bytes;
  std::optional<bool> weight_offload;
  std::optional<bool> scan_resistant_dense;
  std::optional<bool> async_pagein;
  WeightAccessAnalysis analysis;
  ResourceLimit gpu_limit;
  GpuPlacement device_policy;
  uint64_t on_disk_weight_bytes = 0;
  uint64_t resident_f32_cache_bytes = 0;
  uint64_t required_device_non_weight_bytes = 0;
  uint64_t minimum_useful_weight_budget_bytes = 0;
  bool policy_enabled = false;
  bool managed_no_spill = false;
  bool advisory_only = true;
  bool shared_memory_weight_fallback = false;
  bool force_managed_weight_streaming = false;
};

struct MemoryPolicyApplication {
  std::optional<uint64_t> device_budget_bytes;
  std::optional<uint64_t> managed_limit_bytes;
  bool weight_offload_enabled = false;
  bool scan_resistant_dense = false;
  bool managed_no_spill = false;
  bool device_budget_is_override = false;
  bool auto_enabled_from_vram_limit = false;
  bool operator==(const MemoryPolicyApplication&) const = default;
};

struct MemoryStrategyDecision {
  std::string value;
  std::string reason;
  std::string evidence;
  std::optional<std::string> inferred_value;
  std::string field;
  DecisionSource source = DecisionSource::Unknown;
};

struct MemoryStrategyPlan {
  std::optional<uint64_t> kv_bytes_per_token;
  std::optional<uint64_t> resolved_device_budget_bytes;
  MemoryPolicyApplication application;
  std::vector<LayerWeightBytes> per_layer_weight_bytes;
  std::vector<MemoryStrategyDecision> decisions;
  uint64_t total_weight_bytes = 0;
  uint64_t resident_f32_cache_bytes = 0;
  bool f32_weight_cache_admitted = true;
  bool advisory_only = true;
  std::optional<bool> fits_resolved_device_budget;
  WeightAccessPattern weight_access_pattern = WeightAccessPattern::Unknown;
  MemoryStrategy strategy = MemoryStrategy::Unknown;
  MemoryStrategy inferred_strategy = MemoryStrategy::Unknown;

  const MemoryStrategyDecision* decision(std::string_view field) const;
};

// The decimal number, or "Unknown" when absent.
std::string budget_label(std::optional<uint64_t> bytes);
// Trimmed, ASCII lower-cased and compared with "1", "on", "yes", "true".
bool parse_env_flag(std::optional<std::string_view> value);

// The inputs the engine passes: the governor's budgets and KV page geometry,
// the analysis, the configured VRAM limit and weight placement, and the
// on-disk weight bytes; every override absent.
MemoryStrategyInputs engine_memory_strategy_inputs(std::optional<uint64_t> resolved_device_budget_bytes,
                                                   std::optional<uint64_t> residency_ceiling_bytes,
                                                   const KvPageGeometry& geometry, WeightAccessAnalysis analysis,
                                                   const ResourceLimit& gpu_limit, const GpuPlacement& device_policy,
                                                   uint64_t on_disk_weight_bytes);

MemoryStrategyPlan apply_memory_strategy(MemoryStrategyInputs inputs);

// The weight offload the plan effectively asks for.
bool effective_weight_offload(const MemoryStrategyPlan& plan);

// Compact JSON text of the plan (keys in a fixed order, absent values null).
std::string memory_strategy_plan_json(const MemoryStrategyPlan& plan);

// The plan's debug rendering: record names and fields in declaration order.
std::string memory_strategy_plan_debug(const MemoryStrategyPlan& plan);

void log_memory_strategy_plan(const MemoryStrategyPlan& plan, std::string_view scope);

}  // namespace corvane::engine::governor
