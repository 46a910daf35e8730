/*
 * Checks the weight-memory planner by feeding it small hand-computed byte counts and comparing the
 * resulting plan, its JSON and debug text, and the log events it produces. Most tests build an
 * access analysis, turn it into planner inputs through engine_inputs, edit a few override fields,
 * and pass the result to apply_memory_strategy. They then look up individual decisions by name or
 * compare the whole application record. The logging tests go one step further and capture what
 * log_memory_strategy_plan emits for a finished plan. Reason and evidence strings are compared
 * word for word, so rewording one in the planner means changing it here too.
 */
#include "corvane/engine/governor/memory_strategy.h"

#include <gtest/gtest.h>

#include "corvane/engine/governor/test_util.h"

namespace corvane::engine::governor {
namespace {

using runtime_config::Level;
using testing::EventRecorder;
using testing::field;
using MS = MemoryStrategy;
using DS = DecisionSource;

// An application record, fields in the order the plan's debug form prints
// them.
MemoryPolicyApplication app(std::optional<uint64_t> device_budget_bytes, std::optional<uint64_t> managed_limit_bytes,
                            bool weight_offload_enabled, bool scan_resistant_dense, bool managed_no_spill,
                            bool device_budget_is_override, bool auto_enabled_from_vram_limit) {
  // Fields are assigned by name, so the helper does not depend on the declaration order of the
  // record. Its callers do depend on the parameter order: the last five arguments are all bool,
  // and swapping two still compiles. Read app(250, 250, true, true, true, false, true) as budget
  // 250, managed limit 250, offload on, scan-resistant on, no-spill on, budget not an override,
  // auto-enabled from the VRAM limit.
  MemoryPolicyApplication a;
  a.device_budget_bytes = device_budget_bytes;
  a.managed_limit_bytes = managed_limit_bytes;
  a.weight_offload_enabled = weight_offload_enabled;
  a.scan_resistant_dense = scan_resistant_dense;
  a.managed_no_spill = managed_no_spill;
  a.device_budget_is_override = device_budget_is_override;
  a.auto_enabled_from_vram_limit = auto_enabled_from_vram_limit;
  return a;
}

// The default layers add up to 300 bytes, the same figure the tests pass as on-disk weights. Two
// layers give pageable_boundary_count=2, and the larger one, 200, is the
// minimum_useful_weight_budget_bytes expected in the JSON test. The braces fill the struct in
// declaration order: layers, reason, pattern.
WeightAccessAnalysis dense(std::vector<LayerWeightBytes> layers = {{0, 100}, {1, 200}}) {
  return {std::move(layers), "dense lazy-weight boundaries execute in deterministic topological order",
          WeightAccessPattern::SequentialDense};
}
// The single layer holds 400 bytes while the rows using it pass 300 as the on-disk total, so
// unlike dense() its layer sum does not match the weight argument.
WeightAccessAnalysis routed() {
  return {{{0, 400}}, "at least one lazy-weight boundary uses routed MoE expert access",
          WeightAccessPattern::MoeRouted};
}
// An empty layer list goes with the Unknown pattern, which is why the evidence for this graph
// reads pageable_boundary_count=0.
WeightAccessAnalysis unknown() { return {{}, "no supported lazy-weight boundary was found", WeightAccessPattern::Unknown}; }

// The engine's inputs: budgets as the governor resolves them for `gpu`.
MemoryStrategyInputs engine_inputs(ResourceLimit gpu, std::optional<uint64_t> host_ceiling, uint64_t weights,
                                   WeightAccessAnalysis analysis = dense(),
                                   KvPageGeometry geometry = {64, 16, true}) {
  // A device budget exists here only for a byte limit, and it then also becomes the residency
  // ceiling, so host_ceiling is ignored. of_bytes(250) gives 250 for both. An automatic limit with
  // host_ceiling 1000 gives no device budget and a ceiling of 1000, and so does a fraction. The
  // choice tests whether the optional is set, not its number, so of_bytes(0) yields a ceiling of 0
  // rather than falling back to the host. The default geometry of 64 bytes and 16 tokens per page
  // works out at 4 KV bytes per token.
  std::optional<uint64_t> vram = gpu.is_bytes() ? std::optional<uint64_t>(gpu.bytes) : std::nullopt;
  return engine_memory_strategy_inputs(vram, vram ? vram : host_ceiling, geometry, std::move(analysis), gpu,
                                       GpuPlacement{}, weights);
}

// Turns a missing decision into an exception that carries its name, so the test fails with a
// readable message instead of dereferencing a null pointer. The returned reference points into the
// plan and must not outlive it. Passing a temporary plan works only while the result is used
// within the same full expression.
const MemoryStrategyDecision& decision_of(const MemoryStrategyPlan& plan, std::string_view name) {
  const auto* d = find_decision(plan, name);
  if (!d) throw std::runtime_error("no decision " + std::string(name));
  return *d;
}

// Pins the complete JSON text, including key order, nulls and the order of the decisions. With an
// automatic limit there is no device budget, so fits_resolved_device_budget is null, yet the
// inferred strategy still reports fits=true because 300 bytes are measured against the residency
// ceiling of 1000. The two notions of fitting are separate and must not be merged.
TEST(MemoryStrategy, SmallModelFitsPlanJsonIsExact) {
  const auto plan = apply_memory_strategy(engine_inputs(ResourceLimit::automatic(), 1000, 300));
  EXPECT_EQ(
      memory_strategy_plan_json(plan),
      R"({"strategy":"FullResident","inferred_strategy":"FullResident","weight_access_pattern":"SequentialDense",)"
      R"("total_weight_bytes":300,"resident_f32_cache_bytes":0,"f32_weight_cache_admitted":true,"kv_bytes_per_token":4,)"
      R"("per_layer_weight_bytes":[{"layer_index":0,"bytes":100},{"layer_index":1,"bytes":200}],)"
      R"("resolved_device_budget_bytes":null,"fits_resolved_device_budget":null,)"
      R"("application":{"weight_offload_enabled":false,"device_budget_bytes":null,"scan_resistant_dense":true,)"
      R"("managed_no_spill":false,"managed_limit_bytes":null,"device_budget_is_override":false,)"
      R"("auto_enabled_from_vram_limit":false},"advisory_only":true,"decisions":[)"
      R"({"field":"resolved_device_budget_bytes","value":"Unknown","source":"Unavailable","inferred_value":null,)"
      R"("reason":"device capacity could not be measured; a fraction of unknown capacity is unknown, so no device )"
      R"(budget is resolved","evidence":"configured_vram_limit=auto"},)"
      R"({"field":"weight_access_pattern","value":"SequentialDense","source":"Inference","inferred_value":null,)"
      R"("reason":"dense lazy-weight boundaries execute in deterministic topological order",)"
      R"("evidence":"pageable_boundary_count=2"},)"
      R"({"field":"total_weight_bytes","value":"300","source":"Inference","inferred_value":null,)"
      R"("reason":"on-disk package weight plus the resident f32 decode-cache expansion the runtime will actually )"
      R"(hold (#971); reverts to on-disk when the cache is declined","evidence":"on_disk_weight_bytes=300 )"
      R"(resident_f32_cache_bytes=0 f32_weight_cache_admitted=true fits_resolved_device_budget=Unknown"},)"
      R"({"field":"available_weight_budget_bytes","value":"Unknown","source":"Unavailable","inferred_value":null,)"
      R"("reason":"derived before provider construction from runtime-owned non-weight geometry",)"
      R"("evidence":"resolved_device_budget_bytes=Unknown required_device_non_weight_bytes=0 )"
      R"(minimum_useful_weight_budget_bytes=200"},)"
      R"({"field":"kv_bytes_per_token","value":"4","source":"Inference","inferred_value":null,)"
      R"("reason":"derived from the exact ModelKvConfig passed to runtime admission",)"
      R"("evidence":"page_size_bytes=Some(64) tokens_per_page=16"},)"
      R"({"field":"inferred_strategy","value":"FullResident","source":"Inference","inferred_value":null,)"
      R"("reason":"inferred unconditionally from graph evidence and the residency tier",)"
      R"("evidence":"total_weight_bytes=300 residency_ceiling_bytes=1000 fits=true"},)"
      R"({"field":"strategy","value":"FullResident","source":"Inference","inferred_value":null,)"
      R"("reason":"package weights fit the resolved device budget","evidence":"policy_enabled=false advisory_only=true"},)"
      R"({"field":"application","value":"offload=false scan_resistant_dense=true managed_no_spill=false )"
      R"(device_budget_bytes=None","source":"Inference","inferred_value":null,)"
      R"("reason":"native provider construction consumes these exact fields from the plan",)"
      R"("evidence":"strategy=FullResident"}]})");
}

// Runs the planner over one row per route to a strategy. Each row states what the graph and
// budgets imply, what is finally chosen, who gets credit for the choice, and the application
// record that follows. Inferred and final differ where a policy or an override steps in between.
TEST(MemoryStrategy, StrategyTable) {
  struct Case {
    const char* name;
    MemoryStrategyInputs in;
    MS inferred;
    MS final_strategy;
    DS source;
    std::string reason;
    MemoryPolicyApplication app;
  };
  // Takes the inputs by value and returns the edited copy, so an edit in one row cannot leak into
  // another.
  auto with = [](MemoryStrategyInputs in, auto&& edit) {
    edit(in);
    return in;
  };
  const std::string unknown_reason = "graph access or required KV geometry is ambiguous or unsupported";
  // Advisory application defaults: scan-resistant paging on, nothing else.
  const MemoryPolicyApplication quiet = app(std::nullopt, std::nullopt, false, true, false, false, false);
  // The comparison with the ceiling is inclusive: 300 bytes fit a ceiling of 300. At 300 against
  // 200 the inference is paging, but without a byte limit the outcome drops to Compatibility. A
  // byte limit of 250 lets the same inference stand, and sets both budget fields to 250. A limit
  // of 5000 that the weights fit still sets the managed limit and no-spill, but leaves the device
  // budget empty and offload off. A missing page size or zero tokens per page makes the strategy
  // Unknown when KV is required; without KV the page size does not matter.
  const Case cases[] = {
      {"fits host ceiling", engine_inputs(ResourceLimit::automatic(), 1000, 300), MS::FullResident, MS::FullResident,
       DS::Inference, "package weights fit the resolved device budget", quiet},
      {"exactly the ceiling", engine_inputs(ResourceLimit::automatic(), 300, 300), MS::FullResident,
       MS::FullResident, DS::Inference, "package weights fit the resolved device budget", quiet},
      {"dense over budget without a byte VRAM limit", engine_inputs(ResourceLimit::automatic(), 200, 300),
       MS::DynamicWeightResidency, MS::Compatibility, DS::CompatibilityDefault,
       "inference runs, but the managed VMM default is disabled (legacy allocator opt-out) and no explicit "
       "--vram-limit is set, so paging stays off",
       quiet},
      {"dense over a byte VRAM limit", engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300),
       MS::DynamicWeightResidency, MS::DynamicWeightResidency, DS::Inference,
       "sequential dense weights exceed the resolved device budget", app(250, 250, true, true, true, false, true)},
      {"routed over a byte VRAM limit", engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300, routed()),
       MS::MoeRoutingAware, MS::MoeRoutingAware, DS::Inference, "routed MoE weights exceed the resolved device budget",
       app(250, 250, true, true, true, false, true)},
      {"fits a byte VRAM limit", engine_inputs(ResourceLimit::of_bytes(5000), std::nullopt, 300), MS::FullResident,
       MS::FullResident, DS::Inference, "package weights fit the resolved device budget",
       app(std::nullopt, 5000, false, true, true, false, false)},
      {"no ceiling at all", engine_inputs(ResourceLimit::automatic(), std::nullopt, 300), MS::Unknown, MS::Unknown,
       DS::Unknown, unknown_reason, quiet},
      {"KV needed but page size unknown",
       engine_inputs(ResourceLimit::automatic(), 1000, 300, dense(), {std::nullopt, 16, true}), MS::Unknown,
       MS::Unknown, DS::Unknown, unknown_reason, quiet},
      {"zero tokens per page", engine_inputs(ResourceLimit::automatic(), 1000, 300, dense(), {64, 0, true}),
       MS::Unknown, MS::Unknown, DS::Unknown, unknown_reason, quiet},
      {"no KV needed", engine_inputs(ResourceLimit::automatic(), 1000, 300, dense(), {std::nullopt, 16, false}),
       MS::FullResident, MS::FullResident, DS::Inference, "package weights fit the resolved device budget", quiet},
      {"unknown access pattern", engine_inputs(ResourceLimit::automatic(), 1000, 300, unknown()), MS::Unknown,
       MS::Unknown, DS::Unknown, unknown_reason, quiet},
      {"offload override on a fitting dense model",
       with(engine_inputs(ResourceLimit::automatic(), 1000, 300), [](auto& in) { in.weight_offload = true; }),
       MS::FullResident, MS::DynamicWeightResidency, DS::ExplicitOverride,
       "CORVANE_WEIGHT_OFFLOAD explicitly enabled dense weight paging",
       app(std::nullopt, std::nullopt, true, true, false, false, false)},
      {"offload override on a routed model",
       with(engine_inputs(ResourceLimit::automatic(), 1000, 300, routed()),
            [](auto& in) {
              // The weights fit the ceiling of 1000, so FullResident is inferred, and the override
              // alone moves the result to paging. The routed pattern makes that MoeRoutingAware,
              // where the dense row above gets DynamicWeightResidency.
              in.weight_offload = true;
              // With no VRAM limit and no explicit weight budget, this fallback supplies
              // device_budget_bytes. It does not count as an override, so
              // device_budget_is_override stays false, and the managed limit stays empty.
              in.fallback_device_budget_bytes = 77;
            }),
       MS::FullResident, MS::MoeRoutingAware, DS::ExplicitOverride,
       "CORVANE_WEIGHT_OFFLOAD explicitly enabled routed expert paging",
       app(77, std::nullopt, true, true, false, false, false)},
      {"offload override on an unknown graph",
       with(engine_inputs(ResourceLimit::automatic(), 1000, 300, unknown()), [](auto& in) { in.weight_offload = true; }),
       MS::Unknown, MS::Unknown, DS::Unknown,
       "the offload override is preserved, but the graph access pattern is unsupported",
       app(std::nullopt, std::nullopt, true, true, false, false, false)},
      {"offload override off changes nothing",
       with(engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300), [](auto& in) { in.weight_offload = false; }),
       MS::DynamicWeightResidency, MS::DynamicWeightResidency, DS::Inference,
       "sequential dense weights exceed the resolved device budget", app(250, 250, true, true, true, false, true)},
      {"device budget override and non-weight bytes",
       with(engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300),
            [](auto& in) {
              // An explicit weight budget replaces the 250 that would otherwise be used as
              // device_budget_bytes and sets device_budget_is_override. The managed limit keeps
              // the configured 250, so the two numbers part here. In the next row no override is
              // given, and the budget is derived instead: 250 minus 100 non-weight bytes leaves
              // 150.
              in.weight_device_budget_bytes = 120;
              // Scan resistance is on in the rows that leave it unset, so false is the value that
              // shows the override reaching the application.
              in.scan_resistant_dense = false;
            }),
       MS::DynamicWeightResidency, MS::DynamicWeightResidency, DS::Inference,
       "sequential dense weights exceed the resolved device budget", app(120, 250, true, false, true, true, true)},
      {"available budget subtracts non-weight bytes",
       with(engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300),
            [](auto& in) { in.required_device_non_weight_bytes = 100; }),
       MS::DynamicWeightResidency, MS::DynamicWeightResidency, DS::Inference,
       "sequential dense weights exceed the resolved device budget", app(150, 250, true, true, true, false, true)},
  };
  // Each expectation prints the row name, since the line number of a failure is the same for all
  // rows.
  for (const auto& c : cases) {
    const auto plan = apply_memory_strategy(c.in);
    EXPECT_EQ(plan.inferred_strategy, c.inferred) << c.name;
    EXPECT_EQ(plan.strategy, c.final_strategy) << c.name;
    const auto& d = decision_of(plan, "strategy");
    EXPECT_EQ(d.source, c.source) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    // The strategy decision carries an inferred value only when something overruled the inference.
    // For the fitting dense model with offload forced on, inferred is FullResident and final is
    // DynamicWeightResidency, so "FullResident" is expected; when the two agree the field must be
    // absent, not a copy of the final value.
    EXPECT_EQ(d.inferred_value, c.inferred == c.final_strategy
                                    ? std::nullopt
                                    : std::optional<std::string>(name_of(c.inferred)))
        << c.name;
    EXPECT_EQ(plan.application, c.app) << c.name;
  }
}

// Follows one over-budget plan through its derived numbers and evidence strings, then varies one
// input at a time to see which decisions lose their source.
TEST(MemoryStrategy, DerivedQuantitiesAndDecisionEvidence) {
  auto in = engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300, dense(), {10, 4, true});
  const auto plan = apply_memory_strategy(in);
  EXPECT_EQ(plan.kv_bytes_per_token, 3u);  // rounds up
  // The plan's field is optional, and an empty optional does not equal false. The check therefore
  // requires that a verdict was reached, not merely that the weights were not found to fit.
  EXPECT_EQ(plan.fits_resolved_device_budget, false);
  const auto& budget = decision_of(plan, "resolved_device_budget_bytes");
  EXPECT_EQ(budget.value, "250");
  EXPECT_EQ(budget.source, DS::ExplicitOverride);
  EXPECT_EQ(budget.reason, "resolved once through the same capacity helper used by the governor");
  EXPECT_EQ(budget.evidence, "configured_vram_limit=250");
  EXPECT_EQ(decision_of(plan, "total_weight_bytes").evidence,
            "on_disk_weight_bytes=300 resident_f32_cache_bytes=0 f32_weight_cache_admitted=true "
            "fits_resolved_device_budget=false");
  EXPECT_EQ(decision_of(plan, "available_weight_budget_bytes").value, "250");
  // No non-weight bytes are required here, so the available weight budget equals the full 250.
  // Because it is calculated from the budget its source is Inference, whereas the budget itself
  // comes from a configured limit and is an ExplicitOverride.
  EXPECT_EQ(decision_of(plan, "available_weight_budget_bytes").source, DS::Inference);
  EXPECT_EQ(decision_of(plan, "inferred_strategy").evidence,
            "total_weight_bytes=300 residency_ceiling_bytes=250 fits=false");
  // engine_inputs does not touch policy_enabled itself. The byte limit is what turns it on, as the
  // automatic limit in the JSON test reports policy_enabled=false.
  EXPECT_EQ(decision_of(plan, "strategy").evidence, "policy_enabled=true advisory_only=true");
  EXPECT_EQ(decision_of(plan, "application").value,
            "offload=true scan_resistant_dense=true managed_no_spill=true device_budget_bytes=Some(250)");
  EXPECT_EQ(decision_of(plan, "application").source, DS::Inference);

  // A fractional VRAM limit on this platform resolves to no VRAM budget.
  auto fractional = engine_inputs(ResourceLimit::of_fraction(0.7f), 1000, 300);
  const auto fplan = apply_memory_strategy(fractional);
  // The limit is a float, and 0.7f widened to double would print as 0.69999998..., so this also
  // fixes that the shortest form is used. The configured limit is quoted in the evidence even
  // though it resolves to no budget.
  EXPECT_EQ(decision_of(fplan, "resolved_device_budget_bytes").evidence, "configured_vram_limit=0.7");
  EXPECT_EQ(decision_of(fplan, "resolved_device_budget_bytes").source, DS::Unavailable);

  // Only the page size is removed; the weights would still fit the ceiling of 1000. The plan
  // nevertheless refuses to infer a strategy, and the application is then credited to
  // CompatibilityDefault instead of Inference.
  auto no_kv = apply_memory_strategy(engine_inputs(ResourceLimit::automatic(), 1000, 300, dense(), {std::nullopt, 16, true}));
  EXPECT_EQ(decision_of(no_kv, "kv_bytes_per_token").value, "Unknown");
  EXPECT_EQ(decision_of(no_kv, "kv_bytes_per_token").source, DS::Unknown);
  EXPECT_EQ(decision_of(no_kv, "kv_bytes_per_token").evidence, "page_size_bytes=None tokens_per_page=16");
  EXPECT_EQ(decision_of(no_kv, "inferred_strategy").source, DS::Unknown);
  EXPECT_EQ(decision_of(no_kv, "application").source, DS::CompatibilityDefault);

  // The analysis reason is passed through into the access pattern decision unchanged, which the
  // JSON escaping test relies on to inject its text.
  auto unknown_plan = apply_memory_strategy(engine_inputs(ResourceLimit::automatic(), 1000, 300, unknown()));
  EXPECT_EQ(decision_of(unknown_plan, "weight_access_pattern").source, DS::Unknown);
  EXPECT_EQ(decision_of(unknown_plan, "weight_access_pattern").reason, "no supported lazy-weight boundary was found");
  EXPECT_EQ(decision_of(unknown_plan, "weight_access_pattern").evidence, "pageable_boundary_count=0");
}

// Covers the optional f32 cache on both sides of the ceiling. The cache is judged on weights plus
// cache, and the outcome decides which total the rest of the plan works with.
TEST(MemoryStrategy, ResidentF32CacheAdmittedOrDeclined) {
  auto admitted_in = engine_inputs(ResourceLimit::automatic(), 1000, 300);
  admitted_in.resident_f32_cache_bytes = 500;
  const auto admitted = apply_memory_strategy(admitted_in);
  EXPECT_TRUE(admitted.f32_weight_cache_admitted);
  // 300 on disk plus 500 of cache is 800, within the ceiling of 1000, so the plan's total includes
  // the cache.
  EXPECT_EQ(admitted.total_weight_bytes, 800u);
  const auto& a = decision_of(admitted, "resident_f32_weight_cache");
  EXPECT_EQ(a.value, "admitted");
  EXPECT_EQ(a.reason,
            "the resident f32 decode cache fits the budget, so it is taken for ~2.4x faster decode; it adds 500 "
            "resident bytes on top of the 300 on-disk weights");
  EXPECT_EQ(a.evidence,
            "on_disk_weight_bytes=300 resident_f32_cache_bytes=500 expanded_weight_bytes=800 "
            "residency_ceiling_bytes=1000");

  auto declined_in = engine_inputs(ResourceLimit::automatic(), 1000, 300);
  declined_in.resident_f32_cache_bytes = 2000;
  // Here 300 plus 2000 is 2300, above the ceiling of 1000. Declining the cache returns the total
  // to 300, and the strategy is judged on that smaller figure, so the model still counts as
  // FullResident. Judging it on 2300 would wrongly call for paging.
  const auto declined = apply_memory_strategy(declined_in);
  EXPECT_FALSE(declined.f32_weight_cache_admitted);
  EXPECT_EQ(declined.total_weight_bytes, 300u);
  EXPECT_EQ(declined.strategy, MS::FullResident);
  const auto& d = decision_of(declined, "resident_f32_weight_cache");
  EXPECT_EQ(d.value, "declined");
  EXPECT_EQ(d.reason,
            "the expanded footprint (2300 bytes) exceeds the residency budget (1000), so the runtime skips the "
            "resident f32 decode cache and dequantizes on the fly -- slower per token, but avoids the ~8x resident "
            "blow-up that would page the box (#971)");
  // The cache decision follows the strategy decision.
  EXPECT_EQ(declined.decisions[7].field, "resident_f32_weight_cache");
  // apply_memory_strategy takes its inputs by value, so the caller's copy keeps its cache size.
  // Other tests depend on this when they reuse one inputs object for several plans.
  EXPECT_EQ(admitted_in.resident_f32_cache_bytes, 500u);
  EXPECT_EQ(decision_of(apply_memory_strategy(engine_inputs(ResourceLimit::automatic(), 1000, 300)), "strategy").field,
            "strategy");
  // With zero cache bytes there is nothing to admit or decline, so the decision is left out
  // altogether, although f32_weight_cache_admitted still reads true in the JSON. Consumers must be
  // ready for a null result.
  EXPECT_EQ(find_decision(apply_memory_strategy(engine_inputs(ResourceLimit::automatic(), 1000, 300)),
                          "resident_f32_weight_cache"),
            nullptr);
}

TEST(MemoryStrategy, SharedMemoryFallbackTakenOrForced) {
  auto base = engine_inputs(ResourceLimit::automatic(), 200, 300);
  // The policy has to be on for the platform fallback to be the deciding factor. With it off, the
  // same 300 bytes against 200 also end in Compatibility, but with the reason about the disabled
  // default, as in the strategy table.
  base.policy_enabled = true;
  base.shared_memory_weight_fallback = true;
  base.force_managed_weight_streaming = false;
  const auto taken = apply_memory_strategy(base);
  EXPECT_EQ(taken.strategy, MS::Compatibility);
  EXPECT_EQ(decision_of(taken, "strategy").source, DS::CompatibilityDefault);
  EXPECT_EQ(decision_of(taken, "strategy").reason,
            "weights exceed the device budget, but on WDDM the OS shared-memory fallback pages them from host RAM "
            "over PCIe faster than managed streaming for the single-touch decode pattern (#864 measured ~30x on "
            "medians), so managed weight streaming stays off by default; set CORVANE_MANAGED_WEIGHT_STREAMING=1 to "
            "force it");
  const auto& p = decision_of(taken, "weight_streaming_platform_policy");
  EXPECT_EQ(p.value, "shared_memory_fallback_preferred");
  EXPECT_EQ(p.source, DS::CompatibilityDefault);
  // The budget reads Unknown although the weights exceed a limit of 200: that 200 is the residency
  // ceiling, and an automatic VRAM limit resolves no device budget.
  EXPECT_EQ(p.evidence,
            "shared_memory_weight_fallback=true force_managed_weight_streaming=false total_weight_bytes=300 "
            "resolved_device_budget_bytes=Unknown");

  // Flipping this one flag restores the strategy that was inferred, DynamicWeightResidency. The
  // platform decision is still recorded, now as an ExplicitOverride. base keeps the flag
  // afterwards, so it has to be cleared again before the last check.
  base.force_managed_weight_streaming = true;
  const auto forced = apply_memory_strategy(base);
  EXPECT_EQ(forced.strategy, MS::DynamicWeightResidency);
  const auto& f = decision_of(forced, "weight_streaming_platform_policy");
  EXPECT_EQ(f.value, "managed_streaming_forced");
  EXPECT_EQ(f.source, DS::ExplicitOverride);
  EXPECT_EQ(f.reason,
            "CORVANE_MANAGED_WEIGHT_STREAMING forced managed weight streaming despite the WDDM shared-memory "
            "fallback that #864 measured ~30x faster.");

  // Taken, the non-advisory application turns everything off but scan-resistance.
  base.force_managed_weight_streaming = false;
  base.advisory_only = false;
  EXPECT_EQ(apply_memory_strategy(base).application,
            app(std::nullopt, std::nullopt, false, true, false, false, false));
}

// Sets the placement and the four weight overrides together and checks that each gets its own
// decision, that their order is fixed, and that the application reflects them. The overrides are
// listed after the strategy, and the application comes last because it sums up their effect.
TEST(MemoryStrategy, OverrideDecisionsAndApplicationSource) {
  auto in = engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300);
  in.device_policy = {GpuPlacement::Kind::GpuLayers, 12};
  in.weight_offload = true;
  in.weight_device_budget_bytes = 90;
  in.scan_resistant_dense = false;
  in.async_pagein = true;
  const auto plan = apply_memory_strategy(in);
  std::vector<std::string> fields;
  for (const auto& d : plan.decisions) fields.push_back(d.field);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(fields, (std::vector<std::string>{"resolved_device_budget_bytes", "weight_access_pattern",
                                              "total_weight_bytes", "available_weight_budget_bytes",
                                              "kv_bytes_per_token", "inferred_strategy", "strategy", "device_policy",
                                              "weight_offload", "weight_device_budget_bytes", "scan_resistant_dense",
                                              "async_pagein", "application"}));
  const auto& policy = decision_of(plan, "device_policy");
  EXPECT_EQ(policy.value, "GpuLayers(12)");
  EXPECT_EQ(policy.reason, "static placement override is configured");
  EXPECT_EQ(policy.evidence, "serving.memory.weights.device_policy is not auto");
  EXPECT_EQ(decision_of(plan, "weight_offload").evidence, "effective_weight_offload=true");
  EXPECT_EQ(decision_of(plan, "weight_offload").reason, "CORVANE_WEIGHT_OFFLOAD is explicitly configured");
  EXPECT_EQ(decision_of(plan, "weight_device_budget_bytes").value, "90");
  EXPECT_EQ(decision_of(plan, "weight_device_budget_bytes").reason,
            "CORVANE_WEIGHT_OFFLOAD_DEVICE_BYTES is explicitly configured");
  EXPECT_EQ(decision_of(plan, "weight_device_budget_bytes").evidence, "effective_device_budget_bytes=Some(90)");
  EXPECT_EQ(decision_of(plan, "scan_resistant_dense").evidence, "effective_scan_resistant_dense=false");
  EXPECT_EQ(decision_of(plan, "scan_resistant_dense").reason,
            "CORVANE_WEIGHT_OFFLOAD_SCAN_RESISTANT is explicitly configured");
  const auto& async = decision_of(plan, "async_pagein");
  // This override is acknowledged but not granted. The requested true ends up in inferred_value,
  // while the effective value is false with CompatibilityDefault as its source. Reading the value
  // alone would hide that somebody asked for it.
  EXPECT_EQ(async.value, "false");
  EXPECT_EQ(async.source, DS::CompatibilityDefault);
  EXPECT_EQ(async.inferred_value, "true");
  EXPECT_EQ(async.reason, "sequential prefetch remains disabled because #715 measured it ineffective");
  EXPECT_EQ(async.evidence, "the runtime keeps measured host-blocking demand page-in");
  EXPECT_EQ(decision_of(plan, "application").source, DS::ExplicitOverride);
  // The explicit 90 wins over the limit of 250 as device budget, and 250 remains the managed
  // limit. auto_enabled_from_vram_limit is false because offload was requested directly; the table
  // row with a budget override of 120 but no offload override expects true.
  EXPECT_EQ(plan.application, app(90, 250, true, false, true, true, false));

  EXPECT_EQ((GpuPlacement{GpuPlacement::Kind::Cpu, 0}).debug(), "Cpu");
  EXPECT_EQ((GpuPlacement{GpuPlacement::Kind::DeviceBytes, 5}).debug(), "DeviceBytes(5)");
}

// Repeats the main outcomes with advisory_only off and compares just the application record. For
// the inferred cases the expected values equal those in the advisory table, so enforcing the plan
// must not shift them.
TEST(MemoryStrategy, EnforcedApplications) {
  struct Case {
    const char* name;
    MemoryStrategyInputs in;
    MemoryPolicyApplication app;
  };
  auto enforced = [](MemoryStrategyInputs in, auto&& edit) {
    // Cleared before the edit runs, so a row could still set it back if it needed to.
    in.advisory_only = false;
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"fits", enforced(engine_inputs(ResourceLimit::of_bytes(5000), std::nullopt, 300), [](auto&) {}),
       app(std::nullopt, 5000, false, true, true, false, false)},
      {"paged by inference", enforced(engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300), [](auto&) {}),
       app(250, 250, true, true, true, false, true)},
      {"paged by override without a byte limit",
       enforced(engine_inputs(ResourceLimit::automatic(), 1000, 300),
                [](auto& in) {
                  in.weight_offload = true;
                  // No byte limit exists in this row, so the budget of 64 comes from the fallback.
                  // The next row has a limit of 5000 and no fallback: its 300 bytes fit, but the
                  // offload override still pages them with 5000 as device budget, and
                  // auto_enabled_from_vram_limit stays false.
                  in.fallback_device_budget_bytes = 64;
                }),
       app(64, std::nullopt, true, true, false, false, false)},
      {"paged by override with a byte limit",
       enforced(engine_inputs(ResourceLimit::of_bytes(5000), std::nullopt, 300),
                [](auto& in) { in.weight_offload = true; }),
       app(5000, 5000, true, true, true, false, false)},
      {"compatibility keeps the advisory application",
       enforced(engine_inputs(ResourceLimit::automatic(), 200, 300), [](auto&) {}),
       app(std::nullopt, std::nullopt, false, true, false, false, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_memory_strategy(c.in).application, c.app) << c.name;
}

TEST(MemoryStrategy, ParseEnvFlagAndBudgetLabel) {
  struct Case {
    std::optional<std::string_view> text;
    bool on;
  };
  // The whole trimmed word must match, so "y" and "2" are off, as are empty and absent values.
  // Trimming is not limited to ASCII blanks: the row with a no-break space before "on" and an em
  // space after it must count as on.
  const Case cases[] = {{std::nullopt, false}, {"1", true},  {" yEs\t", true}, {"TRUE", true}, {"on", true},
                        {"\u00a0on\u2003", true}, {"2", false}, {"y", false},     {"", false},   {"off", false}};
  // The substitute text appears only in the failure message, where it tells the absent row from
  // the empty string.
  for (const auto& c : cases) EXPECT_EQ(parse_env_flag(c.text), c.on) << c.text.value_or("<absent>");
  EXPECT_EQ(budget_label(std::nullopt), "Unknown");
  EXPECT_EQ(budget_label(42), "42");
}

TEST(MemoryStrategy, JsonEscapesTexts) {
  auto in = engine_inputs(ResourceLimit::automatic(), 1000, 300, unknown());
  in.analysis.reason = "graph \"x\"\\y\n\x01";
  const auto json = memory_strategy_plan_json(apply_memory_strategy(in));
  EXPECT_NE(json.find(R"("reason":"graph \"x\"\\y\n\u0001")"), std::string::npos) << json;
}

TEST(MemoryStrategy, DebugRenderingNamesTheRecords) {
  // The plan is filled by hand rather than by the planner, so the expected text depends on the
  // rendering alone. Fields left untouched show their defaults, such as Unknown for the strategies
  // and None for the budget. Strings are printed in quotes, optionals as Some(...) or None, and
  // enum values bare.
  MemoryStrategyPlan plan;
  plan.kv_bytes_per_token = 4;
  plan.application.scan_resistant_dense = true;
  plan.f32_weight_cache_admitted = true;
  plan.advisory_only = true;
  plan.per_layer_weight_bytes = {{0, 100}};
  MemoryStrategyDecision d;
  d.value = "FullResident";
  d.reason = "r";
  d.evidence = "e";
  d.field = "strategy";
  d.source = DS::Inference;
  plan.decisions = {d};
  plan.total_weight_bytes = 100;
  plan.fits_resolved_device_budget = true;
  EXPECT_EQ(memory_strategy_plan_debug(plan),
            "MemoryStrategyPlan { kv_bytes_per_token: Some(4), resolved_device_budget_bytes: None, application: "
            "MemoryPolicyApplication { device_budget_bytes: None, managed_limit_bytes: None, weight_offload_enabled: "
            "false, scan_resistant_dense: true, managed_no_spill: false, device_budget_is_override: false, "
            "auto_enabled_from_vram_limit: false }, per_layer_weight_bytes: [LayerWeightBytes { layer_index: 0, "
            "bytes: 100 }], decisions: [MemoryStrategyDecision { value: \"FullResident\", reason: \"r\", evidence: "
            "\"e\", inferred_value: None, field: \"strategy\", source: Inference }], total_weight_bytes: 100, "
            "resident_f32_cache_bytes: 0, f32_weight_cache_admitted: true, advisory_only: true, "
            "fits_resolved_device_budget: Some(true), weight_access_pattern: Unknown, strategy: Unknown, "
            "inferred_strategy: Unknown }");
}

TEST(LogMemoryStrategyPlan, EventsAtTheirLevels) {
  auto in = engine_inputs(ResourceLimit::of_bytes(250), std::nullopt, 300);
  const auto plan = apply_memory_strategy(in);
  // The recorder has to exist before the log call whose events it is to hold.
  EventRecorder rec;
  log_memory_strategy_plan(plan, kScopeSingleModel);
  const auto events = rec.events();
  // A fatal assertion, because the code below indexes events 0 to 2 and would run past the end if
  // fewer arrived.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "corvane_engine::engine::memory_strategy");
    EXPECT_EQ(field(e, "scope"), "single_model_ort");
  }
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].message, "memory strategy plan before applying memory policy");
  std::vector<std::string> names;
  for (const auto& [k, v] : events[0].fields) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"scope", "strategy", "inferred_strategy", "weight_access_pattern",
                                             "total_weight_bytes", "resident_f32_cache_bytes",
                                             "f32_weight_cache_admitted", "kv_bytes_per_token",
                                             "resolved_device_budget_bytes", "fits_resolved_device_budget",
                                             "weight_offload_enabled", "scan_resistant_dense", "managed_no_spill",
                                             "device_budget_bytes", "advisory_only"}));
  EXPECT_EQ(field(events[0], "strategy"), "DynamicWeightResidency");
  EXPECT_EQ(field(events[0], "weight_offload_enabled"), "true");
  // The Info event prints optionals in their Some(...) form, whereas the warning further down
  // gives the same budget as a plain 250. Anything that parses these fields has to treat the two
  // events differently.
  EXPECT_EQ(field(events[0], "resolved_device_budget_bytes"), "Some(250)");

  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_EQ(events[1].message, "memory strategy plan details");
  // Despite the Debug level, the attached plan is the JSON form, not the text from
  // memory_strategy_plan_debug.
  EXPECT_EQ(field(events[1], "plan"), memory_strategy_plan_json(plan));

  EXPECT_EQ(events[2].level, Level::Warning);
  EXPECT_EQ(events[2].message,
            "this backend does not enforce the memory budget: model weights are 120.0% of the resolved budget and "
            "nothing will constrain them. The plan below is advisory. Weight streaming is implemented on the native "
            "CUDA path; on this backend the limit is reported but not applied, so the KV cache is sized against a "
            "weight reservation that is never honoured (#955).");
  // 300 bytes over a budget of 250 is 1.2, shown as a percentage with one decimal.
  EXPECT_EQ(field(events[2], "weight_percent_of_budget"), "120.0%");
  EXPECT_EQ(field(events[2], "total_weight_bytes"), "300");
  EXPECT_EQ(field(events[2], "resolved_device_budget_bytes"), "250");
}

TEST(LogMemoryStrategyPlan, ZeroBudgetAndPlatformPolicyWarnings) {
  {
    // A limit of zero is a known budget, not a missing one, so the over-budget warning still
    // fires. The ratio 300 / 0 is infinite in floating point and is printed as inf%, so the
    // division must not be done on integers.
    const auto plan = apply_memory_strategy(engine_inputs(ResourceLimit::of_bytes(0), std::nullopt, 300));
    EventRecorder rec;
    log_memory_strategy_plan(plan, kScopeWorkflow);
    const auto warnings = rec.at(Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(field(warnings[0], "weight_percent_of_budget"), "inf%");
    EXPECT_EQ(field(warnings[0], "scope"), "workflow");
  }
  {
    auto in = engine_inputs(ResourceLimit::automatic(), 200, 300);
    in.policy_enabled = true;
    in.shared_memory_weight_fallback = true;
    in.force_managed_weight_streaming = false;
    const auto plan = apply_memory_strategy(in);
    EventRecorder rec;
    log_memory_strategy_plan(plan, kScopeSingleModel);
    const auto warnings = rec.at(Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);  // no VRAM budget: no advisory warning
    const auto& d = decision_of(plan, "weight_streaming_platform_policy");
    // The platform warning reuses the decision's reason and evidence, so the log and the plan
    // cannot tell different stories.
    EXPECT_EQ(warnings[0].message, d.reason);
    EXPECT_EQ(warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                      {"scope", "single_model_ort"},
                                      {"policy", "shared_memory_fallback_preferred"},
                                      {"weight_offload_enabled", "false"},
                                      {"managed_no_spill", "false"},
                                      {"total_weight_bytes", "300"},
                                      {"resolved_device_budget_bytes", "None"},
                                      {"evidence", d.evidence}}));
  }
  {
    // A fitting plan warns about nothing.
    const auto plan = apply_memory_strategy(engine_inputs(ResourceLimit::of_bytes(5000), std::nullopt, 300));
    EventRecorder rec;
    log_memory_strategy_plan(plan, kScopeSingleModel);
    EXPECT_TRUE(rec.at(Level::Warning).empty());
    // The Info and Debug events are still sent for a fitting plan; it is the third event that
    // drops out.
    EXPECT_EQ(rec.events().size(), 2u);
  }
}

}  // namespace
}  // namespace corvane::engine::governor
