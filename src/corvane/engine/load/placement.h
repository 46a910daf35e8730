// Execution providers of a decoder and the placement and arena hints that
// an ONNX model carries in its metadata properties ("ostrel.*" keys on the
// model and its nodes): naming for package discovery, the hint scan, how
// each hint is applied or refused, and two provider-dependent load checks.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/metadata/schema_engine.h"
#include "corvane/ort/session_config.h"

namespace corvane::engine::load {

using decode::Boxed;
using decode::BoxedStatus;

// A memory limit of one tier: exact bytes, a fraction of the measured
// capacity, or the tier's automatic default.
struct ResourceLimit {
  enum class Kind : uint8_t { Bytes, Fraction, Auto };
  Kind kind = Kind::Auto;
  uint64_t bytes = 0;
  double fraction = 0.0;
  static ResourceLimit of_bytes(uint64_t b) { return {Kind::Bytes, b, 0.0}; }
  static ResourceLimit of_fraction(double f) { return {Kind::Fraction, 0, f}; }
  static ResourceLimit automatic() { return {}; }
  bool operator==(const ResourceLimit&) const = default;
};

inline ResourceLimit default_gpu_limit() { return ResourceLimit::of_fraction(0.9); }
inline ResourceLimit default_host_limit() { return ResourceLimit::of_fraction(0.25); }

// The ONNX Runtime registration name of the first requested provider, the
// provider preference of package discovery.
std::optional<std::string> preferred_provider_name(const ort::SessionConfig& config);
std::string provider_registration_name(const std::string& name);

enum class HintStrength : uint8_t { Prefer, Force };

// One metadata entry as the hint reader judged it.
struct HintEntry {
  struct Recognized {
    std::string scope, key, value;
  };
  struct Unrecognized {
    std::string key, value;
  };
  struct Malformed {
    std::string scope, key, value, expected;
  };
  // Forced device hints of one scope that name different devices.
  struct Conflicting {
    std::string first, second;
    bool forced = true;
  };
  std::variant<Recognized, Unrecognized, Malformed, Conflicting> v;
};

struct DeviceHint {
  std::optional<std::string> value;
  HintStrength strength = HintStrength::Prefer;
  bool operator==(const DeviceHint&) const = default;
};

struct MetadataHints {
  std::vector<HintEntry> entries;
  std::optional<int64_t> arena_gpu_mb;
  std::optional<int64_t> arena_cpu_mb;
  std::optional<int64_t> num_layers;
  std::optional<std::string> layer_pattern;
  // By scope: "model", or the node's path ("name", "<node:3>",
  // "loop/body/<node:0>").
  std::map<std::string, DeviceHint> devices;
  bool has_placement_conflict() const;
};

// One "ostrel.*" metadata property and its scope.
struct RawHint {
  std::string scope;
  bool model_scope = false;
  std::string key;
  std::string value;
};

MetadataHints read_metadata_hints(const std::vector<RawHint>& raw);

// Scans the model's metadata properties and those of every node (subgraphs
// included) without reading weight payloads.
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
BoxedStatus check_weights_fit_device_limit(const metadata::schema::MemoryStrategyPlan& plan, bool accelerator);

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
