// The decoder load's backend decisions: which decode backend runs the
// package (ONNX Runtime only in this build), whether the decoder's present
// KV may be written into a shared fixed-capacity buffer, and the decode path
// that the decoder turn uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/decode/decoder_abi.h"
#include "corvane/decode/decoder_state.h"
#include "corvane/metadata/document/value.h"

namespace corvane::ort {
class OrtSession;
}

namespace corvane::engine::load {

using decode::Boxed;
using decode::boxed;
using decode::BoxedError;
using decode::BoxedStatus;

inline constexpr std::string_view kTargetEngine = "corvane_engine::engine";

enum class EngineDecodeBackend : uint8_t { Auto = 0, Ort = 1, Native = 2 };

// "Auto", "Ort" or "Native".
std::string_view backend_name(EngineDecodeBackend backend);

// A configured backend other than Auto is kept and the environment is not
// read; otherwise CORVANE_BACKEND (auto, ort or native, blanks and ASCII
// case ignored) decides, Auto when unset.
Boxed<EngineDecodeBackend> resolve_backend_from_env(EngineDecodeBackend configured);

// The refusal of the native decoder backend, which this build lacks.
BoxedError native_backend_refusal();

// Resolves the backend and refuses Native: the effective backend is Auto or
// Ort, both of which run on ONNX Runtime.
Boxed<EngineDecodeBackend> require_ort_backend(EngineDecodeBackend configured);

// Whether the decoder's present KV is written into one shared buffer of a
// fixed token capacity instead of a growing past tensor.
struct FixedCapacityBinding {
  FixedCapacityBinding(std::optional<uint64_t> capacity_tokens = std::nullopt, bool enabled_binding = false,
                       std::string decline_reason = {})
      : capacity(capacity_tokens), enabled(enabled_binding), reason(std::move(decline_reason)) {}
  std::optional<uint64_t> capacity;  // tokens; absent: unbounded
  bool enabled = false;
  // Why the decoder graph made the binding decline; empty otherwise.
  std::string reason;
  bool operator==(const FixedCapacityBinding&) const = default;
};

// `session_enables`: the session configuration turns the fixed-capacity
// present binding on. The model is read only when a bounded capacity could
// be enabled; an unreadable model keeps the binding enabled. A graph that
// builds a declared present-KV output (`kv_outputs`) with Concat grows it
// past the buffer's capacity, so the binding is declined for it.
FixedCapacityBinding decide_fixed_capacity_present_binding(bool session_enables, const metadata::Value& metadata,
                                                           const std::filesystem::path& model_path,
                                                           const std::vector<std::string>& kv_outputs = {});
FixedCapacityBinding decide_fixed_capacity_present_binding(const ort::OrtSession& session,
                                                           const metadata::Value& metadata,
                                                           const std::filesystem::path& model_path,
                                                           const std::vector<std::string>& kv_outputs = {});

// What the decode-path detection needs besides the metadata. The validator
// returns the violations of the whole document (empty: valid); the engine's
// load passes the metadata validator, and leaving it empty skips validation.
struct DecodePathInputs {
  const decode::DecoderAbi* abi = nullptr;  // the package's decoder interface, when declared
  std::optional<decode::StateAliasing> aliasing;
  std::function<std::vector<std::string>(const metadata::Value&)> validate;
};

struct DetectedDecodePath {
  metadata::Value metadata;
  decode::DecodePath path;
};

// Refuses an invalid document ("Invalid inference metadata: [...]" with every
// violation quoted, in order) and metadata that the bare decoder cannot
// honour (adapters, adapter components, a zero sliding window), resolves the decode path and reports
// it, including one "decode_path: ..." line on standard error.
Boxed<DetectedDecodePath> detect_decode_path(metadata::Value metadata, const FixedCapacityBinding& binding,
                                             bool graph_capture_requested, const DecodePathInputs& inputs);

// Whether the decode path keeps KV between steps (the past/present paths).
bool decode_path_keeps_kv(const decode::DecodePath& path);

}  // namespace corvane::engine::load
