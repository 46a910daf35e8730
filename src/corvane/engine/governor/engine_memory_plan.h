// The memory planning of a single-model load in one call: the budgets from
// the configured limits, the weight-access analysis of the decoder file, the
// plan, and its log events under the "single_model_ort" scope.
#pragma once

#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "corvane/engine/governor/memory_strategy.h"

namespace corvane::engine::governor {

struct SingleModelMemoryInputs {
  std::filesystem::path model_file;
  ResourceLimit gpu_limit;
  ResourceLimit host_limit;
  GpuPlacement device_policy;
  KvPageGeometry geometry;
  uint64_t on_disk_weight_bytes = 0;
  // Unset: CORVANE_MANAGED_WEIGHT_STREAMING, read once per process.
  std::optional<bool> force_managed_weight_streaming;
  // Unset: the platform's providers.
  std::optional<CapacityProviders> providers;
};

tl::expected<MemoryStrategyPlan, GovernorError> plan_single_model_memory(const SingleModelMemoryInputs& in);

}  // namespace corvane::engine::governor
