#include "corvane/engine/load/placement.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "corvane/engine/load/backend.h"
#include "corvane/engine/load/model_scan.h"
#include "corvane/runtime_config/diagnostics.h"
#include "corvane/runtime_config/runtime_env.h"
#include "support/env.h"

namespace corvane::engine::load {

namespace fs = std::filesystem;
using decode::boxed;
using decode::BoxedError;
namespace rc = runtime_config;

namespace {

constexpr std::string_view kKeyDevice = "ostrel.device";
constexpr std::string_view kKeyStrength = "ostrel.device.strength";
constexpr std::string_view kKeyArenaGpu = "ostrel.memory.arena_gpu_mb";
constexpr std::string_view kKeyArenaCpu = "ostrel.memory.arena_cpu_mb";
constexpr std::string_view kKeyNumLayers = "ostrel.model.num_layers";
constexpr std::string_view kKeyLayerPattern = "ostrel.model.layer_pattern";

using runtime_config::ascii_lower;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// Per scope while reading: device values in order and the strength.
struct ScopePlacement {
  std::vector<std::string> values;
  HintStrength strength = HintStrength::Prefer;
};

BoxedError with_cause(std::string context, std::string cause) {
  return BoxedError{std::move(context), std::make_shared<const BoxedError>(BoxedError::text(std::move(cause)))};
}

void collect_hints(const ScanModel& model, std::vector<RawHint>& out) {
  for (const auto& [k, v] : model.metadata_props) out.push_back(RawHint{"model", true, k, v});
  // Depth-first over subgraphs with an explicit stack: (graph, path prefix).
  std::vector<std::pair<const ScanGraph*, std::string>> stack{{&model.graph, ""}};
  while (!stack.empty()) {
    auto [graph, prefix] = stack.back();
    stack.pop_back();
    std::vector<std::pair<const ScanGraph*, std::string>> children;
    for (size_t i = 0; i < graph->nodes.size(); ++i) {
      const ScanNode& node = graph->nodes[i];
      const std::string path = prefix + (node.name.empty() ? fmt::format("<node:{}>", i) : node.name);
      for (const auto& [k, v] : node.metadata_props) out.push_back(RawHint{path, false, k, v});
      for (const ScanSubgraph& s : node.subgraphs) {
        std::string sub = path + "/" + s.attribute;
        if (s.list_position >= 0) sub += fmt::format("[{}]", s.list_position);
        children.emplace_back(&s.graph.front(), sub + "/");
      }
    }
    // Reversed so that the first subgraph is walked first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
}

bool provider_satisfies(const ort::ProviderSpec& p, const HintedDevice& d) {
  if (d.kind == HintedDevice::Kind::Cpu) return p.descriptor.device_class == ort::kDeviceCpu;
  return p.descriptor.device_class == ort::kDeviceGpu && p.is_nvidia() &&
         static_cast<int64_t>(p.descriptor.device_id.value_or(0)) == static_cast<int64_t>(d.index);
}

}  // namespace

std::string provider_registration_name(const std::string& name) {
  if (name == "cpu") return "CPUExecutionProvider";
  if (name == "cuda") return "CUDAExecutionProvider";
  if (name == "metal") return "MlxExecutionProvider";
  if (name == "coreml" || name == "core-ml" || name == "core_ml") return "CoreMLExecutionProvider";
  if (name == "webgpu" || name == "web-gpu" || name == "web_gpu") return "WebGpuExecutionProvider";
  if (name.size() >= 17 && ends_with(name, "ExecutionProvider")) return name;
  return name + "ExecutionProvider";
}

std::optional<std::string> preferred_provider_name(const ort::SessionConfig& config) {
  if (config.providers.empty()) return std::nullopt;
  return provider_registration_name(config.providers.front().request.name);
}

bool MetadataHints::has_placement_conflict() const {
  for (const HintEntry& e : entries)
    if (std::holds_alternative<HintEntry::Conflicting>(e.v)) return true;
  return false;
}

MetadataHints read_metadata_hints(const std::vector<RawHint>& raw) {
  MetadataHints hints;
  std::map<std::string, ScopePlacement> placements;
  auto malformed = [&](const RawHint& h, std::string expected) {
    hints.entries.push_back(HintEntry{HintEntry::Malformed{h.scope, h.key, h.value, std::move(expected)}});
  };
  auto recognized = [&](const RawHint& h) { hints.entries.push_back(HintEntry{HintEntry::Recognized{h.scope, h.key, h.value}}); };
  for (const RawHint& h : raw) {
    if (h.key.rfind("ostrel.", 0) != 0) continue;
    if (h.key == kKeyDevice) {
      placements[h.scope].values.push_back(h.value);
      recognized(h);
    } else if (h.key == kKeyStrength) {
      if (h.value == "force" || h.value == "prefer") {
        placements[h.scope].strength = h.value == "force" ? HintStrength::Force : HintStrength::Prefer;
        recognized(h);
      } else {
        malformed(h, "one of: prefer, force");
      }
    } else if (h.model_scope && (h.key == kKeyArenaGpu || h.key == kKeyArenaCpu || h.key == kKeyNumLayers)) {
      const auto v = parse_i64(h.value);
      if (!v) {
        malformed(h, "integer");
        continue;
      }
      (h.key == kKeyArenaGpu ? hints.arena_gpu_mb : h.key == kKeyArenaCpu ? hints.arena_cpu_mb : hints.num_layers) = *v;
      recognized(h);
    } else if (h.model_scope && h.key == kKeyLayerPattern) {
      hints.layer_pattern = h.value;
      recognized(h);
    } else {
      hints.entries.push_back(HintEntry{HintEntry::Unrecognized{h.key, h.value}});
    }
  }
  for (auto& [scope, placement] : placements) {
    DeviceHint hint;
    hint.strength = placement.strength;
    if (!placement.values.empty()) hint.value = placement.values.back();
    if (placement.strength == HintStrength::Force) {
      for (const std::string& v : placement.values)
        if (v != placement.values.front()) {
          hints.entries.push_back(HintEntry{HintEntry::Conflicting{placement.values.front(), v, true}});
          break;
        }
    }
    hints.devices.emplace(scope, std::move(hint));
  }
  return hints;
}

Boxed<MetadataHints> scan_model_metadata_hints(const fs::path& model_path) {
  auto bytes = ModelBytes::open(model_path);
  if (!bytes) {
    switch (bytes.error().failure) {
      case ModelBytes::Failure::Read:
        return boxed(fmt::format("Failed to read ONNX metadata hints: {}", bytes.error().cause));
      case ModelBytes::Failure::Open:
        return tl::unexpected(with_cause(
            fmt::format("Failed to open ONNX model '{}' for metadata-hint scanning", model_path.string()),
            bytes.error().cause));
      case ModelBytes::Failure::Map:
        return tl::unexpected(with_cause(
            fmt::format("Failed to memory-map ONNX model '{}' for metadata-hint scanning", model_path.string()),
            bytes.error().cause));
    }
  }
  auto model = decode_scan_model(bytes->view());
  if (!model) return boxed(fmt::format("Failed to decode ONNX metadata hints: {}", model.error()));
  std::vector<RawHint> raw;
  collect_hints(*model, raw);
  return read_metadata_hints(raw);
}

void log_ignored_hints(const MetadataHints& hints) {
  for (const HintEntry& e : hints.entries) {
    if (const auto* u = std::get_if<HintEntry::Unrecognized>(&e.v)) {
      rc::warn(kTargetEngine, "Ignoring unrecognized ONNX runtime metadata hint", {{"key", u->key}, {"value", u->value}});
    } else if (const auto* m = std::get_if<HintEntry::Malformed>(&e.v)) {
      rc::warn(kTargetEngine, "Ignoring malformed ONNX runtime metadata hint",
               {{"scope", m->scope}, {"key", m->key}, {"value", m->value}, {"expected", m->expected}});
    } else if (const auto* c = std::get_if<HintEntry::Conflicting>(&e.v)) {
      rc::error(kTargetEngine, "Conflicting forced ONNX runtime placement hints.",
                {{"first", c->first}, {"second", c->second}, {"forced", c->forced ? "true" : "false"}});
    }
  }
}

BoxedStatus check_placement_conflict(const MetadataHints& hints) {
  if (hints.has_placement_conflict())
    return boxed(
        "ONNX model metadata contains conflicting forced placement hints; remove one of the contradictory "
        "ostrel.device declarations");
  return {};
}

BoxedStatus apply_arena_hints(ResourceLimit& gpu_limit, ResourceLimit& host_limit, const MetadataHints& hints) {
  constexpr int64_t kTooLarge = int64_t{1} << 44;
  auto apply = [&](ResourceLimit& limit, const ResourceLimit& fallback, const std::optional<int64_t>& mb,
                   std::string_view name) -> BoxedStatus {
    if (!(limit == fallback) || !mb) return {};
    if (*mb < 0) return boxed(fmt::format("ostrel.memory.{} must be a non-negative integer, got {}", name, *mb));
    if (*mb >= kTooLarge) return boxed(fmt::format("ostrel.memory.{} is too large to represent in bytes: {}", name, *mb));
    limit = ResourceLimit::of_bytes(static_cast<uint64_t>(*mb) * 1048576u);
    return {};
  };
  if (auto s = apply(gpu_limit, default_gpu_limit(), hints.arena_gpu_mb, "arena_gpu_mb"); !s) return s;
  return apply(host_limit, default_host_limit(), hints.arena_cpu_mb, "arena_cpu_mb");
}

std::string HintedDevice::render() const {
  return kind == Kind::Cpu ? std::string("cpu") : fmt::format("cuda:{}", index);
}

Boxed<HintedDevice> parse_hinted_device(const std::string& value) {
  const std::string word = ascii_lower(support::trim_unicode_space(value));
  if (word == "cpu" || word == "cpu:0") return HintedDevice{HintedDevice::Kind::Cpu, 0};
  if (word == "gpu" || word == "cuda") return HintedDevice{HintedDevice::Kind::Cuda, 0};
  for (std::string_view prefix : {std::string_view("gpu:"), std::string_view("cuda:")}) {
    if (word.rfind(prefix, 0) != 0) continue;
    std::string_view digits = std::string_view(word).substr(prefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint32_t index = 0;
    const char* end = digits.data() + digits.size();
    auto [p, ec] = std::from_chars(digits.data(), end, index);
    if (digits.empty() || digits.front() == '+' || ec != std::errc() || p != end)
      return boxed(fmt::format(
          "unsupported ostrel.device value {}; expected cpu, gpu, gpu:<index>, cuda, or cuda:<index>", value));
    return HintedDevice{HintedDevice::Kind::Cuda, index};
  }
  return boxed(fmt::format("unsupported ostrel.device value {}; this engine currently supports cpu and cuda placement",
                           value));
}

Boxed<std::set<HintedDevice>> resolve_ort_device(const MetadataHints& hints, HintStrength strength) {
  std::set<HintedDevice> out;
  for (const auto& [scope, hint] : hints.devices) {
    if (hint.strength != strength || !hint.value) continue;
    auto device = parse_hinted_device(*hint.value);
    if (!device) {
      if (strength == HintStrength::Force) return tl::unexpected(device.error());
      rc::warn(kTargetEngine, "Ignoring unsupported preferred ONNX runtime device",
               {{"value", *hint.value}, {"error", device.error().render()}});
      continue;
    }
    out.insert(*device);
  }
  return out;
}

BoxedStatus apply_placement_hints(ort::SessionConfig& config, const MetadataHints& hints, bool programmatic_providers) {
  auto forced = resolve_ort_device(hints, HintStrength::Force);
  if (!forced) return tl::unexpected(forced.error());
  if (forced->size() > 1) {
    std::vector<std::string> names;
    for (const HintedDevice& d : *forced) names.push_back(d.render());
    return boxed(fmt::format(
        "ONNX model metadata forces nodes onto multiple devices ({}), but the decoder session currently supports one "
        "execution provider; use a homogeneous placement or remove force",
        fmt::join(names, ", ")));
  }
  auto preferred = resolve_ort_device(hints, HintStrength::Prefer);
  if (!preferred) return tl::unexpected(preferred.error());
  std::optional<HintedDevice> target;
  const bool is_forced = !forced->empty();
  if (is_forced) {
    target = *forced->begin();
  } else if (preferred->size() == 1) {
    target = *preferred->begin();
  }
  if (!target) return {};
  if (!programmatic_providers) {
    ort::ProviderRequest request;
    if (target->kind == HintedDevice::Kind::Cuda) {
      request.name = "cuda";
      request.options["device_id"] = std::to_string(target->index);
    } else {
      request.name = "cpu";
    }
    config.providers = {ort::resolve_execution_providers(request)};
    return {};
  }
  for (const ort::ProviderSpec& p : config.providers)
    if (provider_satisfies(p, *target)) return {};
  if (!is_forced) return {};
  return boxed(fmt::format(
      "ONNX model metadata forces placement on {}, but programmatic session options select {}; force hints cannot be "
      "overridden",
      target->render(), config.providers.empty() ? std::string("no execution provider") : config.providers.front().request.name));
}

BoxedStatus apply_model_metadata_hints(const fs::path& model_path, ResourceLimit& gpu_limit, ResourceLimit& host_limit,
                                       ort::SessionConfig& config, bool programmatic_providers,
                                       bool has_load_observer) {
  auto hints = scan_model_metadata_hints(model_path);
  if (!hints) return tl::unexpected(hints.error());
  log_ignored_hints(*hints);
  if (auto s = check_placement_conflict(*hints); !s) return s;
  const ResourceLimit configured_gpu = gpu_limit;
  if (auto s = apply_arena_hints(gpu_limit, host_limit, *hints); !s) return s;
  if (has_load_observer) gpu_limit = configured_gpu;
  return apply_placement_hints(config, *hints, programmatic_providers);
}

bool has_accelerator_provider(const ort::SessionConfig& config) {
  for (const ort::ProviderSpec& p : config.providers)
    if (p.descriptor.device_class != ort::kDeviceCpu) return true;
  return false;
}

BoxedStatus check_weights_fit_device_limit(const metadata::schema::MemoryStrategyPlan& plan, bool accelerator) {
  using metadata::schema::MemoryStrategyKind;
  if (!accelerator) return {};
  if (plan.strategy == MemoryStrategyKind::FullResident) return {};
  if ((plan.strategy == MemoryStrategyKind::Compatibility || plan.strategy == MemoryStrategyKind::Unknown) &&
      !plan.application.weight_offload_enabled)
    return {};
  return boxed(fmt::format(
      "model weights require {} bytes of device memory, but --vram-limit / serving.memory.limits.vram_limit allows {} "
      "bytes and this backend cannot automatically offload weights; select the native CUDA backend for automatic "
      "weight offload or raise the VRAM limit",
      plan.total_weight_bytes, plan.resolved_device_budget_bytes.value_or(0)));
}

void warn_cuda_graph_control_flow(const ort::SessionConfig& config, const fs::path& model_path) {
  if (!config.graph_capture) return;
  bool nvidia_gpu = false;
  for (const ort::ProviderSpec& p : config.providers)
    if (p.descriptor.device_class == ort::kDeviceGpu && p.is_nvidia()) nvidia_gpu = true;
  if (!nvidia_gpu) return;
  bool control_flow = true;  // a model that cannot be scanned is warned about too
  if (auto bytes = ModelBytes::open(model_path)) {
    if (auto model = decode_scan_model(bytes->view())) {
      control_flow = false;
      for (const ScanNode& n : model->graph.nodes)
        if ((n.op_type == "If" || n.op_type == "Loop" || n.op_type == "Scan") && is_default_domain(n.domain))
          control_flow = true;
    }
  }
  if (control_flow)
    rc::warn(kTargetEngine,
             fmt::format("ORT CUDA graph capture was explicitly enabled for model '{}', but it contains control-flow "
                         "nodes (If/Loop/Scan); capture may fail or run substantially slower",
                         model_path.string()));
}

}  // namespace corvane::engine::load
