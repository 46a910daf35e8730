// Execution providers of a decoder and the placement and arena hints that
// an ONNX model carries in its metadata properties ("ostrel.*" keys on the
// model and its nodes): naming for package discovery, the hint scan, how
// each hint is applied or refused, and two provider-dependent load checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "corvane/decode/decode_values.h"
#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/ort/session_config.h"
#include "ostrel/loader/metadata_hints.h"

namespace corvane::engine::load {

using decode::Boxed;
using decode::BoxedStatus;

using governor::default_gpu_limit;
using governor::default_host_limit;
using governor::ResourceLimit;

// The ONNX Runtime registration name of the first requested provider, the
// provider preference of package discovery.
std::optional<std::string> preferred_provider_name(const ort::SessionConfig& config);
std::string provider_registration_name(const std::string& name);

enum class HintStrength : uint8_t { Prefer, Force };

// The hint vocabulary, its reader and the model scan are the loader's.
using ostrel::loader::HintDiagnostic;
using ostrel::loader::MetadataHints;
using ostrel::loader::NodeHints;

// Scans the model's, its graphs' and its nodes' metadata properties (subgraphs
// included) without reading weight payloads, and reads the hints. A read
// failure carries the engine's context; a decode failure is "Failed to
// decode ONNX metadata hints: {}".
Boxed<MetadataHints> scan_model_metadata_hints(const std::filesystem::path& model_path);

void log_ignored_hints(const MetadataHints& hints);

// Refuses a conflicting forced placement.
BoxedStatus check_placement_conflict(const MetadataHints& hints);

// Replaces a GPU or host limit still at its default by the arena hint.
BoxedStatus apply_arena_hints(ResourceLimit& gpu_limit, ResourceLimit& host_limit, const MetadataHints& hints);

struct HintedDevice {
  enum class Kind : uint8_t { Cpu, Cuda };
  Kind kind = Kind::Cpu;
  uint32_t index = 0;
  auto operator<=>(const HintedDevice&) const = default;
  std::string render() const;  // "cpu" or "cuda:{index}"
};

// Parses one `ostrel.device` value.
Boxed<HintedDevice> parse_hinted_device(const std::string& value);
// The hinted devices of one strength; forced values must all parse,
// preferred ones that do not are skipped with a warning.
Boxed<std::set<HintedDevice>> resolve_ort_device(const MetadataHints& hints, HintStrength strength);

BoxedStatus apply_placement_hints(ort::SessionConfig& config, const MetadataHints& hints, bool programmatic_providers);

// Whether any provider of the chain is not a CPU provider.
bool has_accelerator_provider(const ort::SessionConfig& config);

// A plan that needs automatic weight offload cannot run on an accelerator
// provider chain.
BoxedStatus check_weights_fit_device_limit(const governor::MemoryStrategyPlan& plan, bool accelerator);

// The load's hint step: scans the decoder model, logs ignored hints, refuses
// a conflicting forced placement, applies the arena hints to the limits
// (the GPU limit is put back when a load observer was given, which sees the
// configured limit) and the placement hints to the provider chain.
BoxedStatus apply_model_metadata_hints(const std::filesystem::path& model_path, ResourceLimit& gpu_limit,
                                       ResourceLimit& host_limit, ort::SessionConfig& config,
                                       bool programmatic_providers, bool has_load_observer);

// Warns when CUDA graph capture is requested for a model with top-level
// control flow (or one that cannot be scanned). Never fails.
void warn_cuda_graph_control_flow(const ort::SessionConfig& config, const std::filesystem::path& model_path);

}  // namespace corvane::engine::load
