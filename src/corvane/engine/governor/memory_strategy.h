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
#include "corvane/metadata/schema/schema_engine.h"

namespace corvane::engine::governor {

inline constexpr std::string_view kMemoryStrategyTarget = "corvane_engine::engine::memory_strategy";
inline constexpr std::string_view kScopeSingleModel = "single_model_ort";
inline constexpr std::string_view kScopeWorkflow = "workflow";
inline constexpr const char* kManagedWeightStreamingVar = "CORVANE_MANAGED_WEIGHT_STREAMING";

// The plan's records are the metadata schema's, which also writes their
// JSON form.
using WeightAccessPattern = metadata::schema::WeightAccessPattern;
using MemoryStrategy = metadata::schema::MemoryStrategyKind;
using DecisionSource = metadata::schema::DecisionSource;
using metadata::schema::LayerWeightBytes;
using metadata::schema::memory_strategy_plan_json;
using metadata::schema::MemoryPolicyApplication;
using metadata::schema::MemoryStrategyDecision;
using metadata::schema::MemoryStrategyPlan;
using metadata::schema::name_of;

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

// The decision about `field`; nullptr when the plan has none.
const MemoryStrategyDecision* find_decision(const MemoryStrategyPlan& plan, std::string_view field);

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

// The plan's debug rendering: record names and fields in declaration order.
std::string memory_strategy_plan_debug(const MemoryStrategyPlan& plan);

void log_memory_strategy_plan(const MemoryStrategyPlan& plan, std::string_view scope);

}  // namespace corvane::engine::governor
