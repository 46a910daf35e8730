// Loading a pipeline package into a runtime: the package's metadata and
// files, its memory plan, the component sessions on ONNX Runtime, the
// prepared workflow and its execution islands. Above the adapters, whose
// registry every adapter component of the package must name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/engine/load/backend.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/metadata/document/value.h"
#include "corvane/ort/session_config.h"

namespace corvane::engine::pipeline {

struct PipelineLoadConfig {
  load::EngineDecodeBackend decode_backend = load::EngineDecodeBackend::Auto;
  uint64_t page_size = 16;
  governor::ResourceLimit gpu_limit;
  governor::ResourceLimit host_limit;
  governor::GpuPlacement device_policy;
};

struct LoadedWorkflowPipeline {
  std::unique_ptr<PipelineRuntime> runtime;
  governor::MemoryStrategyPlan memory_plan;
  load::EngineDevice device;
  // Holds the weights and the islands' initializer residency for the
  // engine's lifetime.
  std::optional<governor::EngineMemorySetup> memory;
};

// Told once, after the device is selected, the package's metadata and that
// device; an error it answers ends the load with that error.
using PipelineLoadHook = std::function<BoxedStatus(const metadata::Value& metadata, const load::EngineDevice& device)>;

Boxed<LoadedWorkflowPipeline> load_workflow_pipeline(const std::filesystem::path& package_dir,
                                                     const PipelineLoadConfig& config, ort::SessionConfig session_config,
                                                     const PipelineLoadHook& hook = {});

}  // namespace corvane::engine::pipeline
