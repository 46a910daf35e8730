#include "corvane/engine/load/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>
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

using runtime_config::ascii_lower;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

enum class HintKind : uint8_t { String, Boolean, Integer, Strength, Priority };

struct KeySpec {
  std::string_view key;
  HintKind kind;
};

constexpr KeySpec kNodeKeys[] = {
    {"ostrel.device", HintKind::String},
    {"ostrel.device.strength", HintKind::Strength},
    {"ostrel.memory.pin", HintKind::Boolean},
    {"ostrel.memory.priority", HintKind::Priority},
    {"ostrel.scheduling.cuda_graph", HintKind::Boolean},
    {"ostrel.scheduling.overlap", HintKind::Boolean},
    {"ostrel.group", HintKind::String},
    {"ostrel.layer", HintKind::Integer},
    {"ostrel.offloadable", HintKind::Boolean},
    {"ostrel.kernel", HintKind::String},
};

constexpr KeySpec kModelKeys[] = {
    {"ostrel.model.num_layers", HintKind::Integer},
    {"ostrel.model.layer_pattern", HintKind::String},
    {"ostrel.model.architecture", HintKind::String},
    {"ostrel.memory.arena_gpu_mb", HintKind::Integer},
    {"ostrel.memory.arena_cpu_mb", HintKind::Integer},
    {"ostrel.memory.prefetch", HintKind::String},
    {"ostrel.version", HintKind::String},
};

std::string_view expected_text(HintKind kind) {
  switch (kind) {
    case HintKind::Boolean:
      return "a boolean (\"true\" or \"false\")";
    case HintKind::Integer:
      return "an integer";
    case HintKind::Strength:
      return "one of: prefer, force";
    case HintKind::Priority:
      return "one of: high, low, normal";
    case HintKind::String:
      break;
  }
  return "";
}

using TypedValue = std::variant<std::string, bool, int64_t>;

std::optional<TypedValue> convert(HintKind kind, const std::string& value) {
  switch (kind) {
    case HintKind::String:
      return TypedValue{value};
    case HintKind::Boolean: {
      const std::string word = ascii_lower(value);
      if (word == "true" || word == "false") return TypedValue{word == "true"};
      return std::nullopt;
    }
    case HintKind::Integer: {
      std::string_view text = support::trim_unicode_space(value);
      bool negative = false;
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
      uint64_t magnitude = 0;
      const char* end = text.data() + text.size();
      auto [p, ec] = std::from_chars(text.data(), end, magnitude);
      if (ec != std::errc() || p != end) return std::nullopt;
      if (negative) {
        if (magnitude > uint64_t{1} << 63) return std::nullopt;
        return TypedValue{static_cast<int64_t>(0 - magnitude)};
      }
      if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return TypedValue{static_cast<int64_t>(magnitude)};
    }
    case HintKind::Strength:
      if (value == "prefer" || value == "force") return TypedValue{value};
      return std::nullopt;
    case HintKind::Priority:
      if (value == "high" || value == "low" || value == "normal") return TypedValue{value};
      return std::nullopt;
  }
  return std::nullopt;
}

// A placement slot of one node and precedence.
struct PlacementSlot {
  std::optional<std::string> device;
  bool forced = false;
};

// A typed value under (scope, key) with its precedence. The model scope is
// the empty optional, which sorts first.
using ScopeKey = std::pair<std::optional<NodePath>, std::string>;
struct StoredHint {
  TypedValue value;
  uint8_t precedence = 0;
};

BoxedError with_cause(std::string context, std::string cause) {
  return BoxedError{std::move(context), std::make_shared<const BoxedError>(BoxedError::text(std::move(cause)))};
}

void collect_hints(const ScanModel& model, std::vector<RawHint>& out) {
  for (const auto& [k, v] : model.metadata_props) out.push_back(RawHint{std::nullopt, k, v, 0});
  // Depth-first over subgraphs with an explicit stack: each graph with the
  // path of the attribute that holds it (empty for the main graph).
  std::vector<std::pair<const ScanGraph*, NodePath>> stack{{&model.graph, NodePath{}}};
  while (!stack.empty()) {
    auto [graph, prefix] = std::move(stack.back());
    stack.pop_back();
    std::vector<std::pair<const ScanGraph*, NodePath>> children;
    for (size_t i = 0; i < graph->nodes.size(); ++i) {
      const ScanNode& node = graph->nodes[i];
      NodePath path = prefix;
      path.components.push_back({NodePathComponent::Kind::Node, node.name, i, 0});
      for (const auto& [k, v] : node.metadata_props) out.push_back(RawHint{path, k, v, 0});
      for (const ScanSubgraph& s : node.subgraphs) {
        NodePath sub = path;
        const bool item = s.list_position >= 0;
        sub.components.push_back({item ? NodePathComponent::Kind::AttributeListItem : NodePathComponent::Kind::Attribute,
                                  s.attribute, s.attribute_index, item ? static_cast<size_t>(s.list_position) : 0});
        children.emplace_back(&s.graph.front(), std::move(sub));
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

std::string NodePath::text() const {
  std::string out;
  for (const NodePathComponent& c : components) {
    if (!out.empty()) out += '/';
    switch (c.kind) {
      case NodePathComponent::Kind::Node:
        out += c.name.empty() ? fmt::format("<node:{}>", c.index) : c.name;
        break;
      case NodePathComponent::Kind::Attribute:
        out += c.name;
        break;
      case NodePathComponent::Kind::AttributeListItem:
        out += fmt::format("{}[{}]", c.name, c.position);
        break;
    }
  }
  return out;
}

std::strong_ordering NodePath::operator<=>(const NodePath& other) const {
  using K = NodePathComponent::Kind;
  const size_t n = std::min(components.size(), other.components.size());
  for (size_t i = 0; i < n; ++i) {
    const NodePathComponent& a = components[i];
    const NodePathComponent& b = other.components[i];
    const bool a_node = a.kind == K::Node, b_node = b.kind == K::Node;
    if (a_node != b_node) return a_node ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a.name <=> b.name; c != 0) return c;
    if (auto c = a.index <=> b.index; c != 0) return c;
    if (a_node) continue;
    const bool a_item = a.kind == K::AttributeListItem, b_item = b.kind == K::AttributeListItem;
    if (a_item != b_item) return a_item ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = a.position <=> b.position; c != 0) return c;
  }
  return components.size() <=> other.components.size();
}

bool MetadataHints::has_placement_conflict() const {
  for (const HintDiagnostic& d : diagnostics)
    if (std::holds_alternative<HintDiagnostic::Conflicting>(d.v)) return true;
  return false;
}

MetadataHints read_metadata_hints(const std::vector<RawHint>& raw) {
  MetadataHints hints;
  std::map<ScopeKey, StoredHint> typed;
  std::map<NodePath, std::map<uint8_t, PlacementSlot>> placements;
  for (const RawHint& h : raw) {
    if (h.key.rfind("ostrel.", 0) != 0) continue;
    const std::string scope = h.node ? h.node->text() : std::string();
    const std::span<const KeySpec> table = h.node ? std::span<const KeySpec>(kNodeKeys) : std::span<const KeySpec>(kModelKeys);
    const KeySpec* spec = nullptr;
    for (const KeySpec& k : table)
      if (k.key == h.key) spec = &k;
    if (!spec) {
      hints.diagnostics.push_back(HintDiagnostic{HintDiagnostic::Unrecognized{scope, h.key}});
      continue;
    }
    auto value = convert(spec->kind, h.value);
    if (!value) {
      hints.diagnostics.push_back(
          HintDiagnostic{HintDiagnostic::Malformed{scope, h.key, h.value, std::string(expected_text(spec->kind))}});
      continue;
    }
    if (h.node && spec->key == "ostrel.device") placements[*h.node][h.precedence].device = h.value;
    if (h.node && spec->key == "ostrel.device.strength") placements[*h.node][h.precedence].forced = h.value == "force";
    auto [it, inserted] = typed.try_emplace(ScopeKey{h.node, h.key}, StoredHint{*value, h.precedence});
    if (!inserted && h.precedence > it->second.precedence) it->second = StoredHint{*value, h.precedence};
  }
  for (const auto& [path, slots] : placements) {
    const PlacementSlot* winner = nullptr;
    std::optional<std::pair<uint8_t, std::string>> first_forced;
    bool conflict_reported = false;
    for (const auto& [precedence, slot] : slots) {  // ascending precedence
      if (!slot.device) continue;
      if (slot.forced) {
        if (!first_forced) {
          first_forced = {precedence, *slot.device};
        } else if (!conflict_reported && *slot.device != first_forced->second) {
          hints.diagnostics.push_back(
              HintDiagnostic{HintDiagnostic::Conflicting{path.text(), first_forced->first, precedence}});
          conflict_reported = true;
        }
      }
      // A forced slot beats an unforced one, then the higher precedence wins.
      if (!winner || slot.forced || !winner->forced) winner = &slot;
    }
    if (!winner) continue;
    NodeHints& node = hints.nodes[path];
    node.device = winner->device;
    node.forced = winner->forced;
  }
  for (const auto& [scope_key, stored] : typed) {
    const auto& [node, key] = scope_key;
    const TypedValue& v = stored.value;
    if (!node) {
      if (key == "ostrel.model.num_layers") hints.num_layers = std::get<int64_t>(v);
      if (key == "ostrel.memory.arena_gpu_mb") hints.arena_gpu_mb = std::get<int64_t>(v);
      if (key == "ostrel.memory.arena_cpu_mb") hints.arena_cpu_mb = std::get<int64_t>(v);
      if (key == "ostrel.model.layer_pattern") hints.layer_pattern = std::get<std::string>(v);
      if (key == "ostrel.model.architecture") hints.architecture = std::get<std::string>(v);
      if (key == "ostrel.memory.prefetch") hints.prefetch = std::get<std::string>(v);
      if (key == "ostrel.version") hints.version = std::get<std::string>(v);
      continue;
    }
    if (key == "ostrel.device" || key == "ostrel.device.strength") continue;
    NodeHints& n = hints.nodes[*node];
    if (key == "ostrel.layer") n.layer = std::get<int64_t>(v);
    if (key == "ostrel.memory.priority") n.priority = std::get<std::string>(v);
    if (key == "ostrel.group") n.group = std::get<std::string>(v);
    if (key == "ostrel.kernel") n.kernel = std::get<std::string>(v);
    if (key == "ostrel.memory.pin") n.pin = std::get<bool>(v);
    if (key == "ostrel.scheduling.cuda_graph") n.cuda_graph = std::get<bool>(v);
    if (key == "ostrel.scheduling.overlap") n.overlap = std::get<bool>(v);
    if (key == "ostrel.offloadable") n.offloadable = std::get<bool>(v);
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
  for (const HintDiagnostic& d : hints.diagnostics) {
    if (const auto* u = std::get_if<HintDiagnostic::Unrecognized>(&d.v)) {
      rc::warn(kTargetEngine, "Ignoring unrecognized ONNX runtime metadata hint", {{"scope", u->scope}, {"key", u->key}});
    } else if (const auto* m = std::get_if<HintDiagnostic::Malformed>(&d.v)) {
      rc::warn(kTargetEngine, "Ignoring malformed ONNX runtime metadata hint",
               {{"scope", m->scope}, {"key", m->key}, {"value", m->value}, {"expected", m->expected}});
    } else if (const auto* c = std::get_if<HintDiagnostic::Conflicting>(&d.v)) {
      rc::error(kTargetEngine, "Conflicting forced ONNX runtime placement hints.",
                {{"scope", c->scope},
                 {"first_precedence", std::to_string(c->first_precedence)},
                 {"second_precedence", std::to_string(c->second_precedence)}});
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
  for (const auto& [path, node] : hints.nodes) {
    if (!node.device || node.forced.value_or(false) != (strength == HintStrength::Force)) continue;
    auto device = parse_hinted_device(*node.device);
    if (!device) {
      if (strength == HintStrength::Force) return tl::unexpected(device.error());
      rc::warn(kTargetEngine, "Ignoring unsupported preferred ONNX runtime device",
               {{"value", *node.device}, {"error", device.error().render()}});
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

BoxedStatus check_weights_fit_device_limit(const governor::MemoryStrategyPlan& plan, bool accelerator) {
  using MemoryStrategyKind = governor::MemoryStrategy;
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
