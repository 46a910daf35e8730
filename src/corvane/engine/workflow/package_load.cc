/*
 * Turns a package directory into a runnable workflow pipeline. Metadata, device and adapters are
 * settled first, then memory is planned and budgeted from the summed component weights, and the
 * ONNX Runtime sessions are built after that. The prepared workflow is then enriched in place with
 * token feeds, port row counts and stable components, and its islands are built from the lowered
 * tree and the live sessions. Values are moved from one stage into the next, so the order of the
 * stages matters. A stage that fails returns its error and ends the load.
 */
#include "corvane/engine/workflow/package_load.h"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/decode/model_files.h"
#include "corvane/decode/package_admission.h"
#include "corvane/engine/adapters/adapters.h"
#include "corvane/engine/governor/weight_access.h"
#include "corvane/engine/load/setup.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::pipeline {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Every declared adapter component must name a registered ABI.
BoxedStatus check_adapter_abis(const Value& workflow) {
  // Names sit in `keys` and declarations in `items`, so index k ties a component's name to its
  // implementation. Components with another kind of implementation are passed over.
  const Value& comps = workflow.field(sc::kWorkflowComponents);
  for (size_t k = 0; k < comps.keys.size(); ++k) {
    const Value& impl = comps.items[k].field(sc::kComponentImplementation);
    if (impl.kind != ValueKind::Variant || impl.variant != sc::kImplAdapter) continue;
    // The adapter payload is read by position, field 0 as the ABI and field 1 as its version. The
    // lookup takes both, and the error prints them as abi@version.
    const std::string& abi = impl.items[0].field(0).s;
    const std::string& version = impl.items[0].field(1).s;
    if (!find_adapter(abi, version))
      return decode::boxed(fmt::format("workflow adapter '{}' requires unsupported ABI {}@{}", comps.keys[k], abi, version));
  }
  return {};
}

// Works out the device and host limits first, then feeds them with the page geometry and the layer
// boundaries found in the component files to the governor's strategy. The resulting plan is logged
// under the workflow scope before it is returned.
Boxed<governor::MemoryStrategyPlan> plan_workflow_memory(const PipelineLoadConfig& config, uint64_t weight_bytes,
                                                         const std::map<std::string, fs::path>& components) {
  const auto providers = governor::capacity_providers(false);
  auto device_budget = governor::vram_ceiling(config.gpu_limit, providers);
  if (!device_budget) return decode::boxed(device_budget.error().message());
  auto residency = governor::host_ram_limit(config.gpu_limit, config.host_limit, providers);
  if (!residency) return decode::boxed(residency.error().message());
  auto geometry = load::page_size_only_accounting(config.page_size);
  if (!geometry) return tl::unexpected(geometry.error());
  DenseBoundaries boundaries = check_dense_boundaries(components, false);
  // Layers and reason are moved out of `boundaries`, while the pattern is a separate member and
  // stays readable. Without a detected pattern the analysis says Unknown instead of failing.
  governor::WeightAccessAnalysis analysis{std::move(boundaries.layers), std::move(boundaries.reason),
                                          boundaries.pattern.value_or(governor::WeightAccessPattern::Unknown)};
  auto inputs = governor::engine_memory_strategy_inputs(*device_budget, *residency, *geometry, std::move(analysis),
                                                        config.gpu_limit, config.device_policy, weight_bytes);
  auto plan = governor::apply_memory_strategy(std::move(inputs));
  governor::log_memory_strategy_plan(plan, governor::kScopeWorkflow);
  return plan;
}

}  // namespace

Boxed<LoadedWorkflowPipeline> load_workflow_pipeline(const fs::path& package_dir, const PipelineLoadConfig& config,
                                                     ort::SessionConfig session_config, const PipelineLoadHook& hook) {
  // The backend is settled before the package is read, so a Native choice is turned away without
  // touching any package file.
  auto backend = load::resolve_backend_from_env(config.decode_backend);
  if (!backend) return tl::unexpected(backend.error());
  if (*backend == load::EngineDecodeBackend::Native)
    return decode::boxed(
        "pipeline.workflow native execution requires the `native-backend` feature, but this build was compiled without "
        "it. Rebuild with --features native-backend (or --features native-cuda for the native CUDA EP), or select the "
        "ORT backend (decode_backend = EngineDecodeBackend::Ort / CORVANE_BACKEND=ort).");
  // Filled by the metadata loader when the package is refused for execution. A refusal is reported
  // with its own message, and other failures get the "Failed to resolve" prefix.
  std::optional<ExecutionRefusal> refusal;
  auto pkg = load_pipeline_package_metadata(package_dir, *backend, refusal);
  if (!pkg) {
    if (refusal) return decode::boxed(refusal_message(*refusal));
    return decode::boxed(fmt::format("Failed to resolve workflow package: {}", pkg.error().message()));
  }
  auto device = load::select_engine_device(session_config);
  if (!device) return tl::unexpected(device.error());
  // The hook runs before weights are measured or sessions created, so a caller that objects to the
  // metadata or device stops the load early. An empty hook is skipped.
  if (hook)
    if (auto told = hook(pkg->metadata, *device); !told) return tl::unexpected(told.error());
  if (auto ok = check_adapter_abis(pkg->workflow); !ok) return tl::unexpected(ok.error());
  // Sums the estimated weight bytes of the components, so files of 3 and 5 bytes give 8. The
  // builtin stores a wrapped sum on overflow, but the load returns at once and that sum is not
  // used.
  uint64_t base = 0;
  for (const auto& [name, path] : pkg->component_artifacts)
    if (__builtin_add_overflow(base, decode::estimate_model_weight_bytes(path), &base))
      return decode::boxed(fmt::format("workflow component weight size overflow (component '{}', {})", name,
                                       path.string()));
  auto memory_plan = plan_workflow_memory(config, base, pkg->component_artifacts);
  if (!memory_plan) return tl::unexpected(memory_plan.error());
  // The budget is resolved before the sessions are built, so a package that cannot fit its limits
  // ends here.
  governor::FixedStateConfig fixed_state{config.gpu_limit, config.host_limit, std::nullopt, config.page_size, false, false};
  auto memory = governor::resolve_fixed_state_budget(fixed_state, std::nullopt, base, base, nullptr, *device);
  if (!memory) return tl::unexpected(memory.error());

  // Artifacts and tokenizer path are copied, not moved, because the artifact map is walked again
  // below for the port row counts.
  decode::PipelinePackage ort_package{pkg->component_artifacts, pkg->tokenizer_path, {}};
  // This copy has to exist before the build call, which moves `session_config` away.
  ort::SessionConfig island_config = session_config;
  auto pipeline = decode::OrtPipeline::build(std::move(ort_package), std::move(session_config), std::move(island_config));
  if (!pipeline) return decode::boxed(fmt::format(ft::kFailedLoadWorkflowComponents, pipeline.error().message()));

  // The speculative section counts only when it is a record. It is copied because the metadata it
  // sits in later moves into the runtime.
  const Value& spec_section = pkg->metadata.field(sc::kSpeculativeKey);
  std::optional<Value> speculative;
  if (spec_section.kind == ValueKind::Record) speculative = spec_section;
  // Admission looks at the workflow and the speculative section through pointers, so it must come
  // before `prepare_workflow`, which takes both by move.
  auto admission = admit_candidate_tree_execution(speculative ? &*speculative : nullptr,
                                                  &pkg->workflow, *backend);
  auto prepared = prepare_workflow(pkg->package_dir.string(), std::move(pkg->workflow), *backend, std::move(speculative),
                          std::move(admission));
  if (!prepared) return decode::boxed(fmt::format(ft::kFailedLowerWorkflowMetadata, prepared.error().render()));
  PortVocabularies vocabularies;
  // Collects row counts under (component, port) keys. Token feeds are derived from the map before
  // it is moved into the prepared workflow.
  for (const auto& [component, path] : pkg->component_artifacts) {
    auto rows = decode::component_indexed_rows(component, path);
    if (!rows) return decode::boxed(fmt::format(ft::kFailedLoadWorkflowComponents, rows.error().message()));
    for (const auto& [port, count] : *rows) vocabularies.emplace(std::make_pair(component, port), count);
  }
  (*prepared)->token_feeds = collect_token_feeds((*prepared)->lowered.root, vocabularies);
  (*prepared)->port_vocabularies = std::move(vocabularies);
  // The seam values are read outside the step tree, so fusion must keep
  // them visible.
  const auto& contract = (*prepared)->speculative;
  // The contract is read back from the prepared workflow, since the local copy was moved into it.
  // A null contract stands for a package without a speculative section.
  auto seam = collect_speculative_boundary_values(contract ? &*contract : nullptr, (*prepared)->spec);
  if (!seam) return tl::unexpected(seam.error());
  auto islands = setup_workflow_islands((*prepared)->lowered.root, (*prepared)->spec, **pipeline,
                                        collect_loop_invariant_values((*prepared)->lowered.root), *seam, *memory, base);
  if (!islands) return tl::unexpected(islands.error());
  // The union of the components that islands have absorbed. The stable components are worked out
  // against it, so the islands must be built first.
  std::set<std::string> members;
  for (const auto& island : *islands) members.insert(island->member_components.begin(), island->member_components.end());
  (*prepared)->stable_components = collect_stable_components((*prepared)->lowered.root, members);
  // Assembly consumes the prepared workflow, so everything written into it has to be in place by
  // now. The session pipeline passes from its single owner here into shared ownership.
  auto rt = assemble_runtime(std::move(*prepared), std::shared_ptr<decode::OrtPipeline>(std::move(*pipeline)));
  rt->islands = std::move(*islands);
  rt->metadata = std::move(pkg->metadata);
  rt->package_root = std::move(pkg->package_dir);
  return LoadedWorkflowPipeline{std::move(rt), std::move(*memory_plan), *device, std::move(*memory)};
}

}  // namespace corvane::engine::pipeline
