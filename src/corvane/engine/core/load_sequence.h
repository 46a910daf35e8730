// The engine's load of a single-decoder package, its steps in their fixed
// order, each step's failure ending the load with its own message. Internal
// to the engine and its tests.
#pragma once

#include <filesystem>
#include <memory>

#include "corvane/decode/decoder_abi.h"
#include "corvane/engine/core/engine.h"
#include "corvane/ort/session_config.h"

namespace corvane::engine {

struct EngineState;

// Reads the directory's inference metadata (its document, an imported
// genai_config.json, or defaults) and refuses a package that is not one
// autoregressive decoder.
EngineResult<std::unique_ptr<EngineState>> resolve_engine_load(const std::filesystem::path& dir, EngineConfig config,
                                                               ort::SessionConfig session_config,
                                                               bool programmatic_providers);

// The decoder declares recurrent state and no KV ports.
bool declares_fixed_state_without_kv(const decode::DecoderAbi* abi);

}  // namespace corvane::engine
