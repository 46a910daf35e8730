// Execution providers of a decoder and the placement and arena hints that
// an ONNX model carries in its metadata properties ("ostrel.*" keys on the
// model and its nodes): naming for package discovery, the hint scan, how
// each hint is applied or refused, and two provider-dependent load checks.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/engine/governor/memory_strategy.h"
#include "corvane/ort/session_config.h"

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

// The route from the top-level graph to a node inside nested subgraphs.
struct NodePathComponent {
  enum class Kind : uint8_t { Node, Attribute, AttributeListItem };
  Kind kind = Kind::Node;
  std::string name;
  size_t index = 0;     // of the node in its graph, or of the attribute in its node
  size_t position = 0;  // in a graph-list attribute (list items only)
  bool operator==(const NodePathComponent&) const = default;
};

struct NodePath {
  std::vector<NodePathComponent> components;
  // "loop/body/<node:3>": nodes by name ("<node:{index}>" when unnamed),
  // list items as "name[position]".
  std::string text() const;
  bool operator==(const NodePath&) const = default;
  // A path before its extensions; a node component before an attribute one.
  std::strong_ordering operator<=>(const NodePath& other) const;
};

// One problem of the hints; everything else the reader accepts silently.
struct HintDiagnostic {
  // An "ostrel." key that the scope does not know (scope text empty for the
  // model).
  struct Unrecognized {
    std::string scope, key;
  };
  struct Malformed {
    std::string scope, key, value, expected;
  };
  // Forced device hints of one node that name different devices.
  struct Conflicting {
    std::string scope;
    uint8_t first_precedence = 0;
    uint8_t second_precedence = 0;
  };
  std::variant<Unrecognized, Malformed, Conflicting> v;
};

// The hints of one node; `forced` is present exactly when `device` is.
struct NodeHints {
  std::optional<int64_t> layer;
  std::optional<std::string> device;
  std::optional<std::string> priority;
  std::optional<std::string> group;
  std::optional<std::string> kernel;
  std::optional<bool> forced;
  std::optional<bool> pin;
  std::optional<bool> cuda_graph;
  std::optional<bool> overlap;
  std::optional<bool> offloadable;
  bool operator==(const NodeHints&) const = default;
};

struct MetadataHints {
  std::optional<int64_t> num_layers;
  std::optional<int64_t> arena_gpu_mb;
  std::optional<int64_t> arena_cpu_mb;
  std::optional<std::string> layer_pattern;
  std::optional<std::string> architecture;
  std::optional<std::string> prefetch;
  std::optional<std::string> version;
  std::vector<HintDiagnostic> diagnostics;
  std::map<NodePath, NodeHints> nodes;
  bool has_placement_conflict() const;
};

// One metadata property: of the model (no path) or of a node.
struct RawHint {
  std::optional<NodePath> node;
  std::string key;
  std::string value;
  uint8_t precedence = 0;  // among entries of one scope and key, higher wins
};

// Never fails: unknown "ostrel." keys and refused values become
// diagnostics; other keys are ignored.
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
