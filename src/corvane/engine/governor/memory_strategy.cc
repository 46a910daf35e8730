/*
 * Decides how a model's weights should live in memory and records why.
 * engine_memory_strategy_inputs() gathers budgets, page geometry and the weight analysis;
 * apply_memory_strategy() derives sizes from them, infers a strategy, lets overrides and platform
 * policy change it, and works out the settings to apply. Each step leaves a decision with its
 * source, reason and evidence, which the lookup, the debug text and the logger read back from the
 * finished plan. An unset optional means "not known" throughout and is kept apart from zero and
 * from false.
 */
#include "corvane/engine/governor/memory_strategy.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "corvane/runtime_config/diagnostics.h"
#include "support/debug_fmt.h"
#include "support/env.h"

namespace corvane::engine::governor {

namespace rc = corvane::runtime_config;

namespace {

using MS = MemoryStrategy;
using DS = DecisionSource;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Prints "Some(5)" or "None", where budget_label() prints "5" or "Unknown". Both styles occur in
// evidence and log fields, so exchanging them changes recorded text.
std::string optional_form(std::optional<uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Keeps a fit that could not be tested apart from one that was tested and failed.
std::string optional_bool_label(std::optional<bool> v) { return v ? bool_text(*v) : "Unknown"; }

std::string configured_limit_text(const ResourceLimit& limit) {
  switch (limit.kind) {
    case ResourceLimit::Kind::Bytes:
      return std::to_string(limit.bytes);
    case ResourceLimit::Kind::Fraction:
      return fraction_text(limit.fraction);
    case ResourceLimit::Kind::Auto:
      return "auto";
  }
  return {};
}

// The single definition of which strategies page weights. The planner and
// effective_weight_offload() both ask it, so a new paging strategy has to be added here to be
// treated as one.
bool pages_weights(MS s) { return s == MS::DynamicWeightResidency || s == MS::MoeRoutingAware; }

// All arguments but the source are text, so a swapped reason and evidence would compile unnoticed.
// inferred carries the value that was inferred or requested before this decision and is left unset
// where there is nothing to contrast.
MemoryStrategyDecision decision(std::string field, std::string value, DS source, std::string reason,
                                std::string evidence, std::optional<std::string> inferred = std::nullopt) {
  MemoryStrategyDecision d;
  d.value = std::move(value);
  d.reason = std::move(reason);
  d.evidence = std::move(evidence);
  d.inferred_value = std::move(inferred);
  d.field = std::move(field);
  d.source = source;
  return d;
}

constexpr std::string_view kSharedFallbackStrategyReason =
    "weights exceed the device budget, but on WDDM the OS shared-memory fallback pages them from host RAM over PCIe "
    "faster than managed streaming for the single-touch decode pattern (#864 measured ~30x on medians), so managed "
    "weight streaming stays off by default; set CORVANE_MANAGED_WEIGHT_STREAMING=1 to force it";
// This text and the forced variant become the reason of the platform decision, which the logger
// uses as the message of a warning.
constexpr std::string_view kSharedFallbackTakenReason =
    "#864: WDDM demand-pages over-budget weights from host RAM over PCIe ~30x faster than managed streaming for the "
    "single-touch decode pattern, so managed weight streaming was auto-disabled. Residency is now managed by the OS; "
    "on a host with little free RAM an over-budget model may thrash. Set CORVANE_MANAGED_WEIGHT_STREAMING=1 to force "
    "managed streaming.";
constexpr std::string_view kSharedFallbackForcedReason =
    "CORVANE_MANAGED_WEIGHT_STREAMING forced managed weight streaming despite the WDDM shared-memory fallback that "
    "#864 measured ~30x faster.";

}  // namespace

// GpuLayers and DeviceBytes share the value field, so only the kind tells a layer count from a
// byte count.
std::string GpuPlacement::debug() const {
  switch (kind) {
    case Kind::Auto:
      return "Auto";
    case Kind::Cpu:
      return "Cpu";
    case Kind::GpuLayers:
      return fmt::format("GpuLayers({})", value);
    case Kind::DeviceBytes:
      return fmt::format("DeviceBytes({})", value);
  }
  return {};
}

// Returns the first match, or null when that decision was not recorded, which is normal for the
// conditional ones. The pointer refers into plan.decisions and is valid only while the plan lives
// and that vector is unchanged.
const MemoryStrategyDecision* find_decision(const MemoryStrategyPlan& plan, std::string_view field) {
  for (const auto& d : plan.decisions)
    if (d.field == field) return &d;
  return nullptr;
}

std::string budget_label(std::optional<uint64_t> bytes) { return bytes ? std::to_string(*bytes) : "Unknown"; }

bool parse_env_flag(std::optional<std::string_view> value) { return support::parse_opt_in_yes(value); }

// Overrides such as weight_offload, weight_device_budget_bytes and scan_resistant_dense are not
// set here and keep the defaults of MemoryStrategyInputs, so a caller that wants them must fill
// them in afterwards.
MemoryStrategyInputs engine_memory_strategy_inputs(std::optional<uint64_t> resolved_device_budget_bytes,
                                                   std::optional<uint64_t> residency_ceiling_bytes,
                                                   const KvPageGeometry& geometry, WeightAccessAnalysis analysis,
                                                   const ResourceLimit& gpu_limit, const GpuPlacement& device_policy,
                                                   uint64_t on_disk_weight_bytes) {
  MemoryStrategyInputs in;
  in.resolved_device_budget_bytes = resolved_device_budget_bytes;
  in.residency_ceiling_bytes = residency_ceiling_bytes;
  in.page_size_bytes = geometry.page_size_bytes;
  in.tokens_per_page = geometry.tokens_per_page;
  in.kv_required = geometry.kv_required;
  uint64_t largest = 0;
  // Must run before the analysis is moved into the inputs. Layers of 300, 1024 and 700 bytes give
  // 1024, and an empty list gives 0.
  for (const auto& layer : analysis.layers) largest = std::max(largest, layer.bytes);
  in.minimum_useful_weight_budget_bytes = largest;
  in.analysis = std::move(analysis);
  in.gpu_limit = gpu_limit;
  in.device_policy = device_policy;
  in.on_disk_weight_bytes = on_disk_weight_bytes;
  // Only a limit given in bytes turns the policy on. With a fraction or an automatic limit, an
  // inferred paging strategy ends up as Compatibility.
  in.policy_enabled = gpu_limit.is_bytes();
  in.managed_no_spill = gpu_limit.is_bytes();
  // Makes the planner skip the step that aligns the settings with the final strategy, and allows
  // the over-budget warning when the plan is logged.
  in.advisory_only = true;
  in.shared_memory_weight_fallback = false;
  // A function-local static is constructed once, thread-safely, so later calls share the same
  // switch object.
  static const support::CachedSwitch managed_streaming(kManagedWeightStreamingVar, support::SwitchStyle::OptInYes);
  in.force_managed_weight_streaming = managed_streaming.get();
  return in;
}

// Works in a fixed order: sizes, inferred strategy, final strategy, settings, decisions, plan.
// Later stages read the locals of earlier ones. The inputs are taken by value so that the layer
// list can be moved into the plan at the end, after its last use.
MemoryStrategyPlan apply_memory_strategy(MemoryStrategyInputs in) {
  const auto vram = in.resolved_device_budget_bytes;
  const auto ceiling = in.residency_ceiling_bytes;
  const bool gpu_bytes = in.gpu_limit.is_bytes();
  const WeightAccessPattern pattern = in.analysis.pattern;

  // Derived quantities.
  std::optional<uint64_t> kv_bytes_per_token;
  // Division rounded up without an addition that could overflow: 1000 bytes over 64 tokens is 15
  // with a remainder of 40, so 16. A missing page size or zero tokens per page leaves the result
  // unset and avoids dividing by zero.
  if (in.page_size_bytes && in.tokens_per_page != 0)
    kv_bytes_per_token = *in.page_size_bytes / in.tokens_per_page + (*in.page_size_bytes % in.tokens_per_page != 0);
  const bool kv_known = kv_bytes_per_token.has_value();
  uint64_t expanded = 0;
  // Saturates on overflow, so a huge sum still compares as too large for a smaller ceiling instead
  // of wrapping to a small number.
  if (__builtin_add_overflow(in.on_disk_weight_bytes, in.resident_f32_cache_bytes, &expanded))
    expanded = std::numeric_limits<uint64_t>::max();
  // The cache is admitted when there is none, when no ceiling is known, or when disk bytes plus
  // cache fit. With 600 on disk, a cache of 500 and a ceiling of 1000, the sum of 1100 is declined
  // and the total falls back to 600; a ceiling of 1200 gives a total of 1100.
  const bool admitted = in.resident_f32_cache_bytes == 0 || !ceiling || expanded <= *ceiling;
  const uint64_t total = admitted ? expanded : in.on_disk_weight_bytes;
  // Two separate tests: the strategy is inferred from the residency ceiling, while the device fit
  // is reported in the plan and used for the warning.
  const std::optional<bool> fits_residency = ceiling ? std::optional<bool>(total <= *ceiling) : std::nullopt;
  const std::optional<bool> fits_device = vram ? std::optional<bool>(total <= *vram) : std::nullopt;
  // The comparison guards an unsigned subtraction. A budget of 1000 with 300 reserved leaves 700,
  // and a reservation of 1000 or more leaves 0. An unknown budget also gives 0, so code that must
  // tell the two apart has to look at vram.
  const uint64_t available_weight_budget =
      vram && *vram > in.required_device_non_weight_bytes ? *vram - in.required_device_non_weight_bytes : 0;

  // Inferred strategy.
  MS inferred = MS::Unknown;
  // Checked first, so required KV state without a known size stops the inference even for weights
  // that would fit.
  if (in.kv_required && !kv_known) {
    inferred = MS::Unknown;
  } else if (pattern == WeightAccessPattern::Unknown || !fits_residency) {
    // Covers an unset fits_residency as well, which is what allows the next branch to dereference
    // it. An unknown access pattern ends here too, so it never becomes FullResident.
    inferred = MS::Unknown;
  } else if (*fits_residency) {
    inferred = MS::FullResident;
  } else if (pattern == WeightAccessPattern::SequentialDense) {
    inferred = MS::DynamicWeightResidency;
  } else if (pattern == WeightAccessPattern::MoeRouted) {
    inferred = MS::MoeRoutingAware;
  }

  // Final strategy.
  MS final_strategy = MS::Unknown;
  DS strategy_source = DS::Unknown;
  std::string strategy_reason;
  bool policy_offload = false;
  bool shared_fallback_taken = false;
  std::optional<MemoryStrategyDecision> platform_decision;
  // Comparing with optional(true) lets only an explicit yes in; an unset value and an explicit
  // false both go on to the inferred route.
  if (in.weight_offload == std::optional<bool>(true)) {
    // Set before the pattern is examined, so offloading stays requested even where the strategy
    // ends as Unknown.
    policy_offload = true;
    if (pattern == WeightAccessPattern::SequentialDense) {
      final_strategy = MS::DynamicWeightResidency;
      strategy_source = DS::ExplicitOverride;
      strategy_reason = "CORVANE_WEIGHT_OFFLOAD explicitly enabled dense weight paging";
    } else if (pattern == WeightAccessPattern::MoeRouted) {
      final_strategy = MS::MoeRoutingAware;
      strategy_source = DS::ExplicitOverride;
      strategy_reason = "CORVANE_WEIGHT_OFFLOAD explicitly enabled routed expert paging";
    } else {
      final_strategy = MS::Unknown;
      strategy_source = DS::Unknown;
      strategy_reason = "the offload override is preserved, but the graph access pattern is unsupported";
    }
  } else if (pages_weights(inferred)) {
    // The platform's own paging is considered only if the policy is on and the user fixed neither
    // a byte limit nor a weight budget. Inputs as built by engine_memory_strategy_inputs() do not
    // get here, since they clear the platform flag.
    const bool fallback_applies = !gpu_bytes && in.policy_enabled && !in.weight_device_budget_bytes &&
                                  in.shared_memory_weight_fallback;
    if (fallback_applies) {
      // Forcing managed streaming declines the fallback, yet a platform decision is still
      // recorded, so the plan shows that the override was used.
      shared_fallback_taken = !in.force_managed_weight_streaming;
      platform_decision = decision(
          "weight_streaming_platform_policy",
          shared_fallback_taken ? "shared_memory_fallback_preferred" : "managed_streaming_forced",
          shared_fallback_taken ? DS::CompatibilityDefault : DS::ExplicitOverride,
          std::string(shared_fallback_taken ? kSharedFallbackTakenReason : kSharedFallbackForcedReason),
          fmt::format("shared_memory_weight_fallback={} force_managed_weight_streaming={} total_weight_bytes={} "
                      "resolved_device_budget_bytes={}",
                      bool_text(in.shared_memory_weight_fallback), bool_text(in.force_managed_weight_streaming), total,
                      budget_label(vram)));
    }
    if (shared_fallback_taken) {
      final_strategy = MS::Compatibility;
      strategy_source = DS::CompatibilityDefault;
      strategy_reason = std::string(kSharedFallbackStrategyReason);
    } else if (!in.policy_enabled) {
      // The paging result is not lost: it remains in inferred_strategy and in the strategy
      // decision's inferred value.
      final_strategy = MS::Compatibility;
      strategy_source = DS::CompatibilityDefault;
      strategy_reason =
          "inference runs, but the managed VMM default is disabled (legacy allocator opt-out) and no explicit "
          "--vram-limit is set, so paging stays off";
    } else {
      final_strategy = inferred;
      strategy_source = DS::Inference;
      strategy_reason = inferred == MS::DynamicWeightResidency
                            ? "sequential dense weights exceed the resolved device budget"
                            : "routed MoE weights exceed the resolved device budget";
    }
  } else if (inferred == MS::FullResident) {
    final_strategy = MS::FullResident;
    strategy_source = DS::Inference;
    strategy_reason = "package weights fit the resolved device budget";
  } else {
    final_strategy = MS::Unknown;
    strategy_source = DS::Unknown;
    strategy_reason = "graph access or required KV geometry is ambiguous or unsupported";
  }

  // Policy application.
  MemoryPolicyApplication advisory;
  // Needs a byte limit, weights known not to fit, and no explicit offload request. An unknown fit
  // does not count, because the comparison is with false and not with "not true".
  advisory.auto_enabled_from_vram_limit = gpu_bytes && fits_residency == std::optional<bool>(false) && !policy_offload;
  advisory.weight_offload_enabled = policy_offload || advisory.auto_enabled_from_vram_limit;
  if (advisory.weight_offload_enabled) {
    // An explicit weight budget wins, then what the device budget leaves for weights, then the
    // configured fallback. Without offloading the budget stays unset.
    if (in.weight_device_budget_bytes) {
      advisory.device_budget_bytes = in.weight_device_budget_bytes;
    } else if (advisory.auto_enabled_from_vram_limit && vram) {
      advisory.device_budget_bytes = available_weight_budget;
    } else {
      advisory.device_budget_bytes = in.fallback_device_budget_bytes;
    }
  }
  advisory.managed_limit_bytes = in.managed_no_spill ? vram : std::nullopt;
  advisory.scan_resistant_dense = in.scan_resistant_dense.value_or(true);
  advisory.managed_no_spill = in.managed_no_spill;
  advisory.device_budget_is_override = in.weight_device_budget_bytes.has_value();

  // The advisory settings follow the limits and overrides without looking at the access pattern,
  // so offloading can be on while the strategy is Unknown. Outside advisory mode the branches
  // below bring the settings into line with the strategy.
  MemoryPolicyApplication app = advisory;
  if (!in.advisory_only) {
    if (shared_fallback_taken) {
      // Starting from a default value drops the advisory budget, managed limit and no-spill
      // setting together, as the system does the paging in this case; only the scan choice is
      // carried over.
      app = MemoryPolicyApplication{};
      app.scan_resistant_dense = advisory.scan_resistant_dense;
    } else if (final_strategy == MS::FullResident) {
      // Clears everything tied to offloading but keeps the managed limit and the no-spill setting,
      // which still apply to resident weights.
      app.weight_offload_enabled = false;
      app.device_budget_bytes = std::nullopt;
      app.device_budget_is_override = false;
      app.auto_enabled_from_vram_limit = false;
    } else if (pages_weights(final_strategy)) {
      app.weight_offload_enabled = true;
      if (!policy_offload) {
        // An explicit budget comes first. Otherwise a device budget of 1000 with 300 reserved
        // gives 700, and an unknown device budget stays unset rather than turning into 0.
        app.device_budget_bytes = in.weight_device_budget_bytes
                                      ? in.weight_device_budget_bytes
                                      : (vram ? std::optional<uint64_t>(available_weight_budget) : std::nullopt);
        app.auto_enabled_from_vram_limit = gpu_bytes || in.managed_no_spill;
      } else {
        if (in.weight_device_budget_bytes) {
          app.device_budget_bytes = in.weight_device_budget_bytes;
        } else if (gpu_bytes || in.managed_no_spill) {
          app.device_budget_bytes = available_weight_budget;
        } else {
          app.device_budget_bytes = in.fallback_device_budget_bytes;
        }
        app.auto_enabled_from_vram_limit = false;
      }
    }
  }

  // Decisions.
  std::vector<MemoryStrategyDecision> ds;
  // The unmeasured case is tested first, so the source names an explicit override or an inference
  // only where there is a value to attribute.
  ds.push_back(decision("resolved_device_budget_bytes", budget_label(vram),
                        !vram ? DS::Unavailable : (gpu_bytes ? DS::ExplicitOverride : DS::Inference),
                        vram ? "resolved once through the same capacity helper used by the governor"
                             : "device capacity could not be measured; a fraction of unknown capacity is unknown, so "
                               "no device budget is resolved",
                        "configured_vram_limit=" + configured_limit_text(in.gpu_limit)));
  ds.push_back(decision("weight_access_pattern", std::string(name_of(pattern)),
                        pattern == WeightAccessPattern::Unknown ? DS::Unknown : DS::Inference, in.analysis.reason,
                        fmt::format("pageable_boundary_count={}", in.analysis.layers.size())));
  ds.push_back(decision(
      "total_weight_bytes", std::to_string(total), DS::Inference,
      "on-disk package weight plus the resident f32 decode-cache expansion the runtime will actually hold (#971); "
      "reverts to on-disk when the cache is declined",
      fmt::format("on_disk_weight_bytes={} resident_f32_cache_bytes={} f32_weight_cache_admitted={} "
                  "fits_resolved_device_budget={}",
                  in.on_disk_weight_bytes, in.resident_f32_cache_bytes, bool_text(admitted),
                  optional_bool_label(fits_device))));
  // The local variable is 0 for an unknown budget, so vram is tested again to print "Unknown"
  // instead. A test compares this evidence text exactly.
  ds.push_back(decision("available_weight_budget_bytes",
                        budget_label(vram ? std::optional<uint64_t>(available_weight_budget) : std::nullopt),
                        vram ? DS::Inference : DS::Unavailable,
                        "derived before provider construction from runtime-owned non-weight geometry",
                        fmt::format("resolved_device_budget_bytes={} required_device_non_weight_bytes={} "
                                    "minimum_useful_weight_budget_bytes={}",
                                    budget_label(vram), in.required_device_non_weight_bytes,
                                    in.minimum_useful_weight_budget_bytes)));
  ds.push_back(decision("kv_bytes_per_token", budget_label(kv_bytes_per_token),
                        kv_known ? DS::Inference : DS::Unknown,
                        "derived from the exact ModelKvConfig passed to runtime admission",
                        fmt::format("page_size_bytes={} tokens_per_page={}", optional_form(in.page_size_bytes),
                                    in.tokens_per_page)));
  ds.push_back(decision("inferred_strategy", std::string(name_of(inferred)),
                        inferred == MS::Unknown ? DS::Unknown : DS::Inference,
                        "inferred unconditionally from graph evidence and the residency tier",
                        fmt::format("total_weight_bytes={} residency_ceiling_bytes={} fits={}", total,
                                    budget_label(ceiling), optional_bool_label(fits_residency))));
  // The inferred value is attached only when something changed it, for example
  // DynamicWeightResidency inferred but Compatibility chosen.
  ds.push_back(decision("strategy", std::string(name_of(final_strategy)), strategy_source, strategy_reason,
                        fmt::format("policy_enabled={} advisory_only={}", bool_text(in.policy_enabled),
                                    bool_text(in.advisory_only)),
                        inferred != final_strategy ? std::optional<std::string>(name_of(inferred))
                                                   : std::nullopt));
  // Recorded only when a cache was requested. Without one the plan still says admitted, so a
  // missing decision must not be read as declined.
  if (in.resident_f32_cache_bytes != 0) {
    ds.push_back(decision(
        "resident_f32_weight_cache", admitted ? "admitted" : "declined", DS::Inference,
        admitted ? fmt::format("the resident f32 decode cache fits the budget, so it is taken for ~2.4x faster "
                               "decode; it adds {} resident bytes on top of the {} on-disk weights",
                               in.resident_f32_cache_bytes, in.on_disk_weight_bytes)
                 : fmt::format("the expanded footprint ({} bytes) exceeds the residency budget ({}), so the runtime "
                               "skips the resident f32 decode cache and dequantizes on the fly -- slower per token, "
                               "but avoids the ~8x resident blow-up that would page the box (#971)",
                               expanded, budget_label(ceiling)),
        fmt::format("on_disk_weight_bytes={} resident_f32_cache_bytes={} expanded_weight_bytes={} "
                    "residency_ceiling_bytes={}",
                    in.on_disk_weight_bytes, in.resident_f32_cache_bytes, expanded, budget_label(ceiling))));
  }
  if (platform_decision) ds.push_back(std::move(*platform_decision));
  if (in.device_policy.kind != GpuPlacement::Kind::Auto)
    ds.push_back(decision("device_policy", in.device_policy.debug(), DS::ExplicitOverride,
                          "static placement override is configured",
                          "serving.memory.weights.device_policy is not auto"));
  // Pairs the configured value with the offload setting after all adjustments, since the two can
  // differ.
  if (in.weight_offload)
    ds.push_back(decision("weight_offload", bool_text(*in.weight_offload), DS::ExplicitOverride,
                          "CORVANE_WEIGHT_OFFLOAD is explicitly configured",
                          fmt::format("effective_weight_offload={}", bool_text(app.weight_offload_enabled))));
  if (in.weight_device_budget_bytes)
    ds.push_back(decision("weight_device_budget_bytes", std::to_string(*in.weight_device_budget_bytes),
                          DS::ExplicitOverride, "CORVANE_WEIGHT_OFFLOAD_DEVICE_BYTES is explicitly configured",
                          "effective_device_budget_bytes=" + optional_form(app.device_budget_bytes)));
  if (in.scan_resistant_dense)
    ds.push_back(decision("scan_resistant_dense", bool_text(*in.scan_resistant_dense), DS::ExplicitOverride,
                          "CORVANE_WEIGHT_OFFLOAD_SCAN_RESISTANT is explicitly configured",
                          fmt::format("effective_scan_resistant_dense={}", bool_text(app.scan_resistant_dense))));
  // The value is "false" whatever was configured; the configured setting survives only as the
  // inferred value.
  if (in.async_pagein)
    ds.push_back(decision("async_pagein", "false", DS::CompatibilityDefault,
                          "sequential prefetch remains disabled because #715 measured it ineffective",
                          "the runtime keeps measured host-blocking demand page-in",
                          std::string(bool_text(*in.async_pagein))));
  DS app_source = DS::Inference;
  // Explicit settings take precedence over the strategy when naming the source, so an overridden
  // Unknown plan is still attributed to the override.
  if (in.weight_offload == std::optional<bool>(true) || in.weight_device_budget_bytes || in.scan_resistant_dense) {
    app_source = DS::ExplicitOverride;
  } else if (final_strategy == MS::Compatibility || final_strategy == MS::Unknown) {
    app_source = DS::CompatibilityDefault;
  }
  ds.push_back(decision("application",
                        fmt::format("offload={} scan_resistant_dense={} managed_no_spill={} device_budget_bytes={}",
                                    bool_text(app.weight_offload_enabled), bool_text(app.scan_resistant_dense),
                                    bool_text(app.managed_no_spill), optional_form(app.device_budget_bytes)),
                        app_source, "native provider construction consumes these exact fields from the plan",
                        fmt::format("strategy={}", name_of(final_strategy))));

  MemoryStrategyPlan plan;
  plan.kv_bytes_per_token = kv_bytes_per_token;
  plan.resolved_device_budget_bytes = vram;
  plan.application = app;
  // The access-pattern decision has already counted these layers, so moving them is fine only from
  // here on.
  plan.per_layer_weight_bytes = std::move(in.analysis.layers);
  plan.decisions = std::move(ds);
  plan.total_weight_bytes = total;
  plan.resident_f32_cache_bytes = in.resident_f32_cache_bytes;
  plan.f32_weight_cache_admitted = admitted;
  plan.advisory_only = in.advisory_only;
  plan.fits_resolved_device_budget = fits_device;
  plan.weight_access_pattern = pattern;
  plan.strategy = final_strategy;
  plan.inferred_strategy = inferred;
  return plan;
}

// The strategy answers first and the stored flag decides only for Compatibility and Unknown. This
// matters for advisory plans, whose flag was never aligned with the strategy.
bool effective_weight_offload(const MemoryStrategyPlan& plan) {
  if (pages_weights(plan.strategy)) return true;
  if (plan.strategy == MS::FullResident) return false;
  return plan.application.weight_offload_enabled;
}

// Nested parts are rendered first and inserted as finished strings. Placeholders are filled by
// position, so a new plan field needs its placeholder and its argument at matching places.
std::string memory_strategy_plan_debug(const MemoryStrategyPlan& plan) {
  using support::debug_list;
  using support::debug_option;
  using support::debug_str;
  const auto& a = plan.application;
  const std::string app = fmt::format(
      "MemoryPolicyApplication {{ device_budget_bytes: {}, managed_limit_bytes: {}, weight_offload_enabled: {}, "
      "scan_resistant_dense: {}, managed_no_spill: {}, device_budget_is_override: {}, auto_enabled_from_vram_limit: "
      "{} }}",
      debug_option(a.device_budget_bytes), debug_option(a.managed_limit_bytes), bool_text(a.weight_offload_enabled),
      bool_text(a.scan_resistant_dense), bool_text(a.managed_no_spill), bool_text(a.device_budget_is_override),
      bool_text(a.auto_enabled_from_vram_limit));
  const std::string layers = debug_list(plan.per_layer_weight_bytes, [](const LayerWeightBytes& l) {
    return fmt::format("LayerWeightBytes {{ layer_index: {}, bytes: {} }}", l.layer_index, l.bytes);
  });
  const std::string decisions = debug_list(plan.decisions, [](const MemoryStrategyDecision& d) {
    return fmt::format(
        "MemoryStrategyDecision {{ value: {}, reason: {}, evidence: {}, inferred_value: {}, field: {}, source: {} }}",
        debug_str(d.value), debug_str(d.reason), debug_str(d.evidence), support::debug_option_str(d.inferred_value),
        debug_str(d.field), name_of(d.source));
  });
  return fmt::format(
      "MemoryStrategyPlan {{ kv_bytes_per_token: {}, resolved_device_budget_bytes: {}, application: {}, "
      "per_layer_weight_bytes: {}, decisions: {}, total_weight_bytes: {}, resident_f32_cache_bytes: {}, "
      "f32_weight_cache_admitted: {}, advisory_only: {}, fits_resolved_device_budget: {}, weight_access_pattern: {}, "
      "strategy: {}, inferred_strategy: {} }}",
      debug_option(plan.kv_bytes_per_token), debug_option(plan.resolved_device_budget_bytes), app, layers, decisions,
      plan.total_weight_bytes, plan.resident_f32_cache_bytes, bool_text(plan.f32_weight_cache_admitted),
      bool_text(plan.advisory_only),
      debug_option(plan.fits_resolved_device_budget, [](bool b) { return std::string(bool_text(b)); }),
      name_of(plan.weight_access_pattern), name_of(plan.strategy), name_of(plan.inferred_strategy));
}

// Emits the summary first, then the full plan if a sink is installed, then up to two warnings: one
// for the platform policy and one for an advisory plan whose weights exceed the device budget.
void log_memory_strategy_plan(const MemoryStrategyPlan& plan, std::string_view scope) {
  const std::string scope_text(scope);
  // Logged in place of the raw application flag, so the events agree with the chosen strategy.
  const bool offload = effective_weight_offload(plan);
  const auto& a = plan.application;
  rc::info(kMemoryStrategyTarget, "memory strategy plan before applying memory policy",
           {{"scope", scope_text},
            {"strategy", std::string(name_of(plan.strategy))},
            {"inferred_strategy", std::string(name_of(plan.inferred_strategy))},
            {"weight_access_pattern", std::string(name_of(plan.weight_access_pattern))},
            {"total_weight_bytes", std::to_string(plan.total_weight_bytes)},
            {"resident_f32_cache_bytes", std::to_string(plan.resident_f32_cache_bytes)},
            {"f32_weight_cache_admitted", bool_text(plan.f32_weight_cache_admitted)},
            {"kv_bytes_per_token", optional_form(plan.kv_bytes_per_token)},
            {"resolved_device_budget_bytes", optional_form(plan.resolved_device_budget_bytes)},
            {"fits_resolved_device_budget",
             plan.fits_resolved_device_budget ? fmt::format("Some({})", bool_text(*plan.fits_resolved_device_budget))
                                              : "None"},
            {"weight_offload_enabled", bool_text(offload)},
            {"scan_resistant_dense", bool_text(a.scan_resistant_dense)},
            {"managed_no_spill", bool_text(a.managed_no_spill)},
            {"device_budget_bytes", optional_form(a.device_budget_bytes)},
            {"advisory_only", bool_text(plan.advisory_only)}});
  // The JSON text is only worth building when someone records debug events.
  if (rc::diagnostic_sink_installed())
    rc::emit(rc::Level::Debug, kMemoryStrategyTarget, "memory strategy plan details",
             {{"scope", scope_text}, {"plan", memory_strategy_plan_json(plan)}});
  // This decision exists only where the platform fallback was considered, so other plans skip the
  // warning.
  if (const auto* d = find_decision(plan, "weight_streaming_platform_policy")) {
    rc::warn(kMemoryStrategyTarget, d->reason,
             {{"scope", scope_text},
              {"policy", d->value},
              {"weight_offload_enabled", bool_text(offload)},
              {"managed_no_spill", bool_text(a.managed_no_spill)},
              {"total_weight_bytes", std::to_string(plan.total_weight_bytes)},
              {"resolved_device_budget_bytes", optional_form(plan.resolved_device_budget_bytes)},
              {"evidence", d->evidence}});
  }
  // Both the budget and the failed fit must be known; the first test also protects the
  // dereferences below.
  if (plan.advisory_only && plan.resolved_device_budget_bytes &&
      plan.fits_resolved_device_budget == std::optional<bool>(false)) {
    const double budget = static_cast<double>(*plan.resolved_device_budget_bytes);
    // A zero budget would divide by zero, so it is reported as infinity and prints "inf".
    // Otherwise weights of 1536 bytes against a budget of 1024 print "150.0".
    const double percent = budget == 0.0 ? std::numeric_limits<double>::infinity()
                                         : static_cast<double>(plan.total_weight_bytes) / budget * 100.0;
    const std::string pct = fmt::format("{:.1f}", percent);
    rc::warn(kMemoryStrategyTarget,
             fmt::format("this backend does not enforce the memory budget: model weights are {}% of the resolved "
                         "budget and nothing will constrain them. The plan below is advisory. Weight streaming is "
                         "implemented on the native CUDA path; on this backend the limit is reported but not "
                         "applied, so the KV cache is sized against a weight reservation that is never honoured "
                         "(#955).",
                         pct),
             {{"scope", scope_text},
              {"weight_percent_of_budget", pct + "%"},
              {"total_weight_bytes", std::to_string(plan.total_weight_bytes)},
              {"resolved_device_budget_bytes", std::to_string(*plan.resolved_device_budget_bytes)}});
  }
}

}  // namespace corvane::engine::governor
