/*
 * Chains the steps of planning memory for a single-model load: limits become budgets, budgets and
 * the weight analysis become strategy inputs, and those become a logged plan. An error from either
 * budget returns before anything is analysed or logged.
 */
#include "corvane/engine/governor/engine_memory_plan.h"

#include "corvane/engine/governor/weight_access.h"

namespace corvane::engine::governor {

tl::expected<MemoryStrategyPlan, GovernorError> plan_single_model_memory(const SingleModelMemoryInputs& in) {
  const CapacityProviders providers = in.providers ? *in.providers : capacity_providers(false);
  auto device_budget = vram_ceiling(in.gpu_limit, providers);
  if (!device_budget) return tl::unexpected(device_budget.error());
  auto residency = host_ram_limit(in.gpu_limit, in.host_limit, providers);
  if (!residency) return tl::unexpected(residency.error());
  auto inputs = engine_memory_strategy_inputs(*device_budget, *residency, in.geometry,
                                              analyze_weight_access(in.model_file), in.gpu_limit, in.device_policy,
                                              in.on_disk_weight_bytes);
  // The inputs already carry the process-wide switch, so the caller's value must be written after
  // they are built.
  if (in.force_managed_weight_streaming) inputs.force_managed_weight_streaming = *in.force_managed_weight_streaming;
  auto plan = apply_memory_strategy(std::move(inputs));
  log_memory_strategy_plan(plan, kScopeSingleModel);
  return plan;
}

}  // namespace corvane::engine::governor
