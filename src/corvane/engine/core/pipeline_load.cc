// The engine's two load forms meet here: the inspection that tells a
// single autoregressive decoder from a workflow pipeline, and the load of
// the pipeline form, whose components the workflow runtime drives.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/engine/core/engine_state.h"
#include "corvane/engine/core/load_sequence.h"
#include "corvane/engine/load/metadata_access.h"
#include "corvane/engine/load/package_abi.h"
#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/engine/pipeline/pipeline_package.h"
#include "corvane/engine/workflow/package_load.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine {

namespace fs = std::filesystem;
namespace sc = metadata::schema;

// True selects the decoder load and false the pipeline load. The backend takes part because the
// package loader may refuse a package for it.
EngineResult<bool> inspect_model_directory(const fs::path& dir, EngineDecodeBackend backend) {
  if (metadata::find_inference_metadata_file(dir)) {
    std::optional<pipeline::ExecutionRefusal> refusal;
    auto pkg = pipeline::load_pipeline_package_metadata(dir, backend, refusal);
    if (!pkg) {
      // A refusal is reported through its own message and takes precedence over the loader's
      // general error.
      if (refusal) return tl::unexpected(BoxedError::text(pipeline::refusal_message(*refusal)));
      return tl::unexpected(BoxedError::text(pkg.error().message()));
    }
    return load::is_single_decoder_package(pkg->metadata);
  }
  // Without a metadata document the package is a genai_config.json import
  // or nothing loadable; both are the decoder load's to report.
  return true;
}

EngineResult<std::unique_ptr<pipeline::PipelineRuntime>> prepare_workflow(const metadata::Value& metadata,
                                                                         EngineDecodeBackend backend) {
  const metadata::Value* section = load::present(metadata, sc::kPipelineKey);
  if (!section) return tl::unexpected(BoxedError::text("this package declares no pipeline.workflow, so there is no workflow to execute"));
  // Field 0 of the pipeline section is taken as the workflow, and it must pass as a generation
  // loop before a runtime is prepared over it.
  const metadata::Value& workflow = section->field(0);
  if (auto ok = pipeline::validate_generation_loop(workflow); !ok) return tl::unexpected(ok.error());
  const metadata::Value& spec = metadata.field(sc::kSpeculativeKey);
  std::optional<metadata::Value> speculative;
  // Only a record counts as a speculative declaration; any other kind reaches the runtime as
  // nullopt.
  if (spec.kind == metadata::ValueKind::Record) speculative = spec;
  // The decoder turn runs the decoder session itself; the prepared workflow
  // holds no component sessions of its own.
  return pipeline::prepare_workflow_runtime("decoder", workflow, backend, nullptr, std::move(speculative));
}

EngineResult<std::unique_ptr<EngineState>> load_pipeline_engine(const fs::path& dir, EngineConfig config,
                                                                 ort::SessionConfig session_config,
                                                                 std::shared_ptr<const EngineLoadObserver> observer) {
  pipeline::PipelineLoadConfig load_config;
  load_config.decode_backend = config.decode_backend;
  load_config.page_size = config.page_size;
  load_config.gpu_limit = config.gpu_limit;
  load_config.host_limit = config.host_limit;
  load_config.device_policy = config.device_policy;
  pipeline::PipelineLoadHook hook;
  // The hook stays empty without an observer. It captures `observer` and `config` by reference, so
  // it may run only while this function is still active; the observer's return value is passed
  // straight back to the loader.
  if (observer)
    hook = [&](const metadata::Value&, const load::EngineDevice& device) { return (*observer)(device, config.gpu_limit); };
  auto loaded = pipeline::load_workflow_pipeline(dir, load_config, std::move(session_config), hook);
  if (!loaded) return tl::unexpected(loaded.error());
  auto st = std::make_unique<EngineState>();
  st->directory.directory = dir;
  // From here to the end the state is filled from `loaded->runtime`, which is moved away last, so
  // any new read of the runtime belongs before that move.
  st->metadata = loaded->runtime->metadata;
  st->eos_token_ids = declared_eos_ids(st->metadata);
  st->device = loaded->device;
  st->memory_plan = std::move(loaded->memory_plan);
  st->memory = std::move(loaded->memory);
  st->cache.emplace(kv::PageTable::new_ungoverned(1, 1));
  // Default limits and no byte budget: admission in this form is bounded by the batch limit alone,
  // while the configured device and host limits went to the pipeline loader above.
  st->scheduler = std::make_unique<Scheduler>(SchedulerConfig{}, std::nullopt);
  st->speculation_width = 1;
  st->page_size = config.page_size;
  std::string components;
  const metadata::Value& comps = loaded->runtime->workflow->spec.field(sc::kWorkflowComponents);
  // Component names and their records are parallel lists, so `k` must index both.
  for (size_t k = 0; k < comps.keys.size(); ++k) {
    // Indexed by the variant number of the component's implementation, so the order matters:
    // variant 1 prints as adapter. The modulo keeps the index inside the table.
    static constexpr const char* kKinds[] = {"onnx", "adapter", "binding"};
    components += fmt::format("{}{}={}", k ? ", " : "", comps.keys[k],
                              kKinds[comps.items[k].field(sc::kComponentImplementation).variant % 3]);
  }
  std::string steps;
  // The separator goes in front of every step but the first, judged by whether text has been
  // gathered yet; the islands below use the same test.
  for (const metadata::Value& step : loaded->runtime->workflow->spec.field(sc::kWorkflowSteps).items)
    steps += (steps.empty() ? "" : "; ") + pipeline::workflow_step_debug(step);
  std::string islands;
  for (const auto& island : loaded->runtime->islands)
    islands += fmt::format("{}{}: [{}] on {}", islands.empty() ? "" : "; ", island->id,
                           fmt::join(island->member_components, ", "), island->placement);
  // Two components would read, for example, "components [encoder=onnx, merge=binding]".
  st->load_report =
      fmt::format("workflow pipeline: components [{}] steps [{}] execution islands [{}]", components, steps, islands);
  // Moved only after the components, steps and islands were rendered from it; the pointer in
  // `loaded` is empty afterwards.
  st->workflow = std::move(loaded->runtime);
  return st;
}

}  // namespace corvane::engine
