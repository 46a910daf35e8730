// Reading one initializer out of a component's ONNX artifact: the model
// loaded from its file (external weights resolved against the file's
// folder), the first live graph value of a name, its initializer entry and
// its raw little-endian bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvane/decode/decode_values.h"
#include "ostrel/loader/pipeline.h"

namespace corvane::engine::pipeline {

struct PipelineRuntime;

// The ONNX artifact of a workflow component, if it has one.
std::optional<std::filesystem::path> component_artifact(const PipelineRuntime& runtime, const std::string& component);

// The loader's failure as its text.
decode::Boxed<std::shared_ptr<const ostrel::loader::LoadedModel>> load_model_file(const std::filesystem::path& path);

struct ArtifactValue {
  const ostrel::ir::Value* value = nullptr;             // nothing: no live value of the name
  const ostrel::ir::InitializerData* initializer = nullptr;  // nothing: not an initializer
};
ArtifactValue find_artifact_value(const ostrel::loader::LoadedModel& model, const std::string& name);

// Inline bytes, or the window of the mapped external file; nothing when the
// initializer has neither.
std::optional<std::span<const uint8_t>> initializer_bytes(const ostrel::loader::LoadedModel& model,
                                                          const ostrel::ir::InitializerData& data);

}  // namespace corvane::engine::pipeline
