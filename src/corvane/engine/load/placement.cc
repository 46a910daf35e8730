/*
 * Turns the placement and arena hints in an ONNX model's metadata into changes to the session's
 * providers and memory limits, or into errors. The load step scans the model, logs the
 * diagnostics, refuses conflicts, then applies arena hints and finally device hints; each stage
 * returns early on failure. Device hints pass through parsing into a set of distinct devices per
 * strength, from which at most one target is chosen. The remaining functions name providers for
 * package discovery and check weight offload and CUDA graph capture against the provider chain.
 */
#include "corvane/engine/load/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <memory>

#include "corvane/engine/load/backend.h"
#include "corvane/runtime_config/diagnostics.h"
#include "corvane/runtime_config/runtime_env.h"
#include "ostrel/loader/model_scan.h"
#include "ostrel/loader/path_policy.h"
#include "support/env.h"

namespace corvane::engine::load {

namespace fs = std::filesystem;
using decode::boxed;
using decode::BoxedError;
namespace rc = runtime_config;

namespace {

using runtime_config::ascii_lower;

// The size test has to come first: for a shorter string the unsigned subtraction would wrap and
// substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Wraps the cause as an inner error under the context, so the outer message stays the engine's and
// the loader's text remains reachable beneath it.
BoxedError with_cause(std::string context, std::string cause) {
  return BoxedError{std::move(context), std::make_shared<const BoxedError>(BoxedError::text(std::move(cause)))};
}

// For CPU the class alone decides. For CUDA the provider must be an NVIDIA GPU with the same
// index, and a missing device_id counts as device 0, so it satisfies cuda:0 but not cuda:1. Both
// ids are widened to int64_t so that values of different integer types compare by value.
bool provider_satisfies(const ort::ProviderSpec& p, const HintedDevice& d) {
  if (d.kind == HintedDevice::Kind::Cpu) return p.descriptor.device_class == ort::kDeviceCpu;
  return p.descriptor.device_class == ort::kDeviceGpu && p.is_nvidia() &&
         static_cast<int64_t>(p.descriptor.device_id.value_or(0)) == static_cast<int64_t>(d.index);
}

}  // namespace

// Matching is case-sensitive. Known short names and their spellings map to fixed registration
// names, a name that already ends in ExecutionProvider passes unchanged, and anything else gets
// the suffix, so "foo" becomes "fooExecutionProvider".
std::string provider_registration_name(const std::string& name) {
  if (name == "cpu") return "CPUExecutionProvider";
  if (name == "cuda") return "CUDAExecutionProvider";
  if (name == "metal") return "MlxExecutionProvider";
  if (name == "coreml" || name == "core-ml" || name == "core_ml") return "CoreMLExecutionProvider";
  if (name == "webgpu" || name == "web-gpu" || name == "web_gpu") return "WebGpuExecutionProvider";
  // 17 is the length of "ExecutionProvider".
  if (name.size() >= 17 && ends_with(name, "ExecutionProvider")) return name;
  return name + "ExecutionProvider";
}

std::optional<std::string> preferred_provider_name(const ort::SessionConfig& config) {
  if (config.providers.empty()) return std::nullopt;
  // Uses the name as requested, not the resolved descriptor, and looks at the first provider only;
  // later ones do not affect discovery.
  return provider_registration_name(config.providers.front().request.name);
}

Boxed<MetadataHints> scan_model_metadata_hints(const fs::path& model_path) {
  auto hints = ostrel::loader::scan_model_metadata_hints(model_path.string());
  if (hints) return std::move(*hints);
  const ostrel::onnx::LoadError& e = hints.error();
  // A decode failure is passed on with the loader's message alone; the branches below add the
  // engine's context to the other failures.
  if (e.as<ostrel::onnx::LoadError::MetadataHintsDecode>()) return boxed(e.message());
  // The loader reads a text-form model and maps any other one; its message
  // names the reason (missing file, not a regular file, a parse error).
  if (ostrel::loader::has_textproto_extension(model_path.string()))
    return boxed(fmt::format("Failed to read ONNX metadata hints: {}", e.message()));
  return tl::unexpected(with_cause(
      fmt::format("Failed to open ONNX model '{}' for metadata-hint scanning", model_path.string()), e.message()));
}

// Only reports and never stops the load. A conflict is logged here as an error with both
// precedences, while check_placement_conflict does the refusing.
void log_ignored_hints(const MetadataHints& hints) {
  for (const HintDiagnostic& d : hints.diagnostics) {
    if (const auto* u = std::get_if<HintDiagnostic::Unrecognized>(&d.v)) {
      rc::warn(kTargetEngine, "Ignoring unrecognized ONNX runtime metadata hint", {{"scope", u->scope}, {"key", u->key}});
    } else if (const auto* m = std::get_if<HintDiagnostic::Malformed>(&d.v)) {
      rc::warn(kTargetEngine, "Ignoring malformed ONNX runtime metadata hint",
               {{"scope", m->scope}, {"key", m->key}, {"value", m->value}, {"expected", m->expected}});
    } else if (const auto* c = std::get_if<HintDiagnostic::ConflictingForcedPlacement>(&d.v)) {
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
  // 2^44 MiB times 2^20 bytes is 2^64, the first size that no longer fits in uint64_t, so the
  // largest accepted hint is 2^44 - 1.
  constexpr int64_t kTooLarge = int64_t{1} << 44;
  auto apply = [&](ResourceLimit& limit, const ResourceLimit& fallback, const std::optional<int64_t>& mb,
                   std::string_view name) -> BoxedStatus {
    // Default means equal in value, so a limit configured to exactly the default also gives way to
    // the hint. This test precedes the range checks, so an out-of-range hint is not reported when
    // the limit was configured otherwise.
    if (!(limit == fallback) || !mb) return {};
    if (*mb < 0) return boxed(fmt::format("ostrel.memory.{} must be a non-negative integer, got {}", name, *mb));
    if (*mb >= kTooLarge) return boxed(fmt::format("ostrel.memory.{} is too large to represent in bytes: {}", name, *mb));
    // A hint of 512 becomes 536870912 bytes.
    limit = ResourceLimit::of_bytes(static_cast<uint64_t>(*mb) * 1048576u);
    return {};
  };
  // The GPU limit is written before the host hint is checked, so a failure on the host hint leaves
  // the GPU limit already changed.
  if (auto s = apply(gpu_limit, default_gpu_limit(), hints.arena_gpu_mb, "arena_gpu_mb"); !s) return s;
  return apply(host_limit, default_host_limit(), hints.arena_cpu_mb, "arena_cpu_mb");
}

std::string HintedDevice::render() const {
  return kind == Kind::Cpu ? std::string("cpu") : fmt::format("cuda:{}", index);
}

// Input is trimmed and lower-cased first, so " CUDA:1 " gives CUDA index 1. A bare gpu or cuda
// means index 0, and gpu and cuda are synonyms throughout. CPU accepts no index but 0. Error
// messages quote the value as it was written.
Boxed<HintedDevice> parse_hinted_device(const std::string& value) {
  const std::string word = ascii_lower(support::trim_unicode_space(value));
  if (word == "cpu" || word == "cpu:0") return HintedDevice{HintedDevice::Kind::Cpu, 0};
  if (word == "gpu" || word == "cuda") return HintedDevice{HintedDevice::Kind::Cuda, 0};
  for (std::string_view prefix : {std::string_view("gpu:"), std::string_view("cuda:")}) {
    if (word.rfind(prefix, 0) != 0) continue;
    std::string_view digits = std::string_view(word).substr(prefix.size());
    // One leading plus is accepted, so "gpu:+1" means index 1. std::from_chars takes no plus sign
    // itself, hence the manual removal.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint32_t index = 0;
    const char* end = digits.data() + digits.size();
    auto [p, ec] = std::from_chars(digits.data(), end, index);
    // Refuses an empty index, a second plus, a minus sign, an index above the uint32_t range, and
    // trailing characters as in "cuda:1x", where parsing stops before the end.
    if (digits.empty() || digits.front() == '+' || ec != std::errc() || p != end)
      return boxed(fmt::format(
          "unsupported ostrel.device value {}; expected cpu, gpu, gpu:<index>, cuda, or cuda:<index>", value));
    return HintedDevice{HintedDevice::Kind::Cuda, index};
  }
  return boxed(fmt::format("unsupported ostrel.device value {}; this engine currently supports cpu and cuda placement",
                           value));
}

// Collecting into a set merges nodes that mean the same device: "gpu" on one node and "cuda:0" on
// another count as one. Callers rely on this when they compare the size with 1.
Boxed<std::set<HintedDevice>> resolve_ort_device(const MetadataHints& hints, HintStrength strength) {
  std::set<HintedDevice> out;
  for (const auto& [path, node] : hints.nodes) {
    // A node without a force setting counts as preferred, so each node with a device belongs to
    // exactly one of the two strengths.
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

// Forced hints must agree on one device and outrank preferred ones. What the target then does
// depends on who chose the providers: a chain not set by the program is replaced, while a
// programmatic chain is never altered, only checked.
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
  // No target means no usable hint, and the configuration is left untouched.
  if (!target) return {};
  if (!programmatic_providers) {
    ort::ProviderRequest request;
    if (target->kind == HintedDevice::Kind::Cuda) {
      request.name = "cuda";
      request.options["device_id"] = std::to_string(target->index);
    } else {
      request.name = "cpu";
    }
    // The whole chain becomes this single provider, even when the hint is only a preference.
    config.providers = {ort::resolve_execution_providers(request)};
    return {};
  }
  // One matching provider anywhere in the chain is enough, not just the first.
  for (const ort::ProviderSpec& p : config.providers)
    if (provider_satisfies(p, *target)) return {};
  // A preference yields without a message to the program's choice; only a forced hint goes on to
  // the error.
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
  // Logging comes before the conflict check so that the scope and precedences of a conflict reach
  // the log even though the load then fails.
  log_ignored_hints(*hints);
  if (auto s = check_placement_conflict(*hints); !s) return s;
  // With a load observer the GPU hint is still range-checked, and a bad one still fails the load,
  // but its effect is undone afterwards. The host hint stays in force either way.
  const ResourceLimit configured_gpu = gpu_limit;
  if (auto s = apply_arena_hints(gpu_limit, host_limit, *hints); !s) return s;
  if (has_load_observer) gpu_limit = configured_gpu;
  return apply_placement_hints(config, *hints, programmatic_providers);
}

// An empty chain answers false, the same as a chain of CPU providers alone.
bool has_accelerator_provider(const ort::SessionConfig& config) {
  for (const ort::ProviderSpec& p : config.providers)
    if (p.descriptor.device_class != ort::kDeviceCpu) return true;
  return false;
}

// Passes without an accelerator, with fully resident weights, or with a Compatibility or Unknown
// plan that has weight offload off. All other plans are refused, and a budget that was not
// resolved appears as 0 bytes in the message.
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

// The cheap tests on graph capture and an NVIDIA GPU run first, so the model file is scanned only
// when a warning could apply.
void warn_cuda_graph_control_flow(const ort::SessionConfig& config, const fs::path& model_path) {
  if (!config.graph_capture) return;
  bool nvidia_gpu = false;
  for (const ort::ProviderSpec& p : config.providers)
    if (p.descriptor.device_class == ort::kDeviceGpu && p.is_nvidia()) nvidia_gpu = true;
  if (!nvidia_gpu) return;
  // A model that cannot be scanned is warned about too.
  auto scan = ostrel::loader::scan_model_file(model_path.string());
  // The failed-scan test also guards the dereference on its right, which short-circuiting skips
  // when there is no scan.
  const bool control_flow = !scan || ostrel::loader::has_main_graph_control_flow(*scan);
  if (control_flow)
    rc::warn(kTargetEngine,
             fmt::format("ORT CUDA graph capture was explicitly enabled for model '{}', but it contains control-flow "
                         "nodes (If/Loop/Scan); capture may fail or run substantially slower",
                         model_path.string()));
}

}  // namespace corvane::engine::load
