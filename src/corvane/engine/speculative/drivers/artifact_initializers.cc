/*
 * Finds a component's model file, loads it and looks up a named value with its initializer bytes,
 * handing back pointers and spans that borrow from the loaded model, so the model must outlive
 * them.
 */
#include "corvane/engine/speculative/drivers/artifact_initializers.h"

#include "corvane/engine/pipeline/runtime.h"

namespace corvane::engine::pipeline {

std::optional<std::filesystem::path> component_artifact(const PipelineRuntime& runtime, const std::string& component) {
  if (!runtime.pipeline) return std::nullopt;
  const auto& files = runtime.pipeline->package().component_model_files;
  const auto it = files.find(component);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

decode::Boxed<std::shared_ptr<const ostrel::loader::LoadedModel>> load_model_file(const std::filesystem::path& path) {
  auto loaded = ostrel::loader::load_model_from_path(path.string());
  if (!loaded) return decode::boxed(loaded.error().message());
  return std::make_shared<const ostrel::loader::LoadedModel>(std::move(*loaded));
}

// The first value with the name settles the result, even if it has no initializer; a later value
// of the same name is not consulted. Without a match both pointers stay null.
ArtifactValue find_artifact_value(const ostrel::loader::LoadedModel& model, const std::string& name) {
  ArtifactValue out;
  for (const ostrel::ir::Value& value : model.graph.values) {
    if (value.name != name) continue;
    out.value = &value;
    const auto it = model.graph.initializers.find(value.id);
    if (it != model.graph.initializers.end()) out.initializer = &it->second;
    break;
  }
  return out;
}

std::optional<std::span<const uint8_t>> initializer_bytes(const ostrel::loader::LoadedModel& model,
                                                          const ostrel::ir::InitializerData& data) {
  // The weights are asked first. Inline data is the fallback when the model has none or they
  // return no bytes for this entry.
  if (model.weights)
    if (auto bytes = model.weights->tensor_bytes(data)) return *bytes;
  if (const auto* in = data.as<ostrel::ir::InitializerData::Inline>())
    return std::span<const uint8_t>(in->tensor.data);
  return std::nullopt;
}

}  // namespace corvane::engine::pipeline
