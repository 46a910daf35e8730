// The engine's load of a single-decoder package, its steps in their fixed
// order, each step's failure ending the load with its own message. Internal
// to the engine and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "corvane/decode/decoder_abi.h"
#include "corvane/engine/core/engine.h"
#include "corvane/kv/connector_bridge.h"
#include "corvane/metadata/document/value.h"
#include "corvane/ort/session_config.h"

namespace corvane::engine {

struct EngineState;
namespace pipeline {
struct PipelineRuntime;
}

// Reads the directory's inference metadata (its document, an imported
// genai_config.json, or defaults) and refuses a package that is not one
// autoregressive decoder.
EngineResult<std::unique_ptr<EngineState>> resolve_engine_load(
    const std::filesystem::path& dir, EngineConfig config, ort::SessionConfig session_config,
    bool programmatic_providers, std::shared_ptr<const EngineLoadObserver> observer = nullptr);

// The engine's KV connector bridge: disabled without a local tier, else a
// bridge to a local tiered connector of the engine's own, naming the model
// `config.model_id` or the directory's last component with a fingerprint of
// its files.
// `kv_layers` is the decoder's KV layer count (0 without paged KV ports).
EngineResult<kv::KvConnectorBridge> build_kv_connector(const KvConnectorConfig& config,
                                                       const std::filesystem::path& model_dir, uint64_t kv_layers);

// The decoder declares recurrent state and no KV ports.
bool declares_fixed_state_without_kv(const decode::DecoderAbi* abi);

// Whether the directory holds one autoregressive decoder (the decoder
// form); otherwise it loads as a workflow pipeline.
// The end-of-sequence ids the package declares; empty when it declares none.
std::vector<uint32_t> declared_eos_ids(const metadata::Value& metadata);

EngineResult<bool> inspect_model_directory(const std::filesystem::path& dir, EngineDecodeBackend backend);

// The pipeline form: the workflow runtime drives the package's components.
// The observer, when given, is told the selected device and the configured
// device limit.
EngineResult<std::unique_ptr<EngineState>> load_pipeline_engine(
    const std::filesystem::path& dir, EngineConfig config, ort::SessionConfig session_config,
    std::shared_ptr<const EngineLoadObserver> observer = nullptr);

// The decoder form's workflow: validated as a generation loop and prepared
// over the decoder the engine already holds.
EngineResult<std::unique_ptr<pipeline::PipelineRuntime>> prepare_workflow(const metadata::Value& metadata,
                                                                         EngineDecodeBackend backend);

}  // namespace corvane::engine
