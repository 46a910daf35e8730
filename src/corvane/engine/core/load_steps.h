// The load steps that the engine's load sequence calls for the decode
// backend, the package metadata and the KV binding. These basic forms serve
// a plain model directory with a genai_config.json; fuller ones replace them
// behind the same functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_abi.h"
#include "corvane/decode/decoder_state.h"
#include "corvane/decode/model_directory.h"
#include "corvane/engine/core/engine.h"
#include "corvane/metadata/value.h"

namespace corvane::engine {

// Refuses the native backend, which this build does not contain.
tl::expected<void, BoxedError> resolve_decode_backend(EngineDecodeBackend requested);

// What the engine needs of the package's metadata.
struct DecoderPackageInfo {
  decode::DecoderAbi abi;
  std::vector<uint32_t> eos_token_ids;  // package-declared; empty when none
  std::optional<uint64_t> context_length;
  // The package's inference-metadata document, when it has one.
  std::optional<metadata::Value> metadata;
};

tl::expected<DecoderPackageInfo, BoxedError> load_decoder_package_info(const decode::ModelDirectory& dir);

// The decode path of a past/present decoder and whether its KV may live in
// shared fixed-capacity buffers; `reason` names why when it may not.
struct KvBindingDecision {
  decode::DecodePath path;
  std::string reason;
};

tl::expected<KvBindingDecision, BoxedError> decide_kv_binding(const decode::ModelDirectory& dir,
                                                             const DecoderPackageInfo& info);

}  // namespace corvane::engine
