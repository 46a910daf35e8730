/*
 * Turns a provider request into a specification that holds all a session needs to add that
 * provider. A plugin request, inline or by keyword, goes through resolve_ep_request to
 * build_plugin_spec, and other names go to a chain of exact name matches. Options in the request
 * come first, then the environment, then built-in defaults. Nothing here loads a library or
 * returns an error: a bad request becomes a specification whose backend holds the problem. The
 * functions keep no state of their own.
 */
#include "corvane/ort/providers.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvane/runtime_config/ort_library.h"
#include "support/env.h"

namespace corvane::ort {
namespace rc = corvane::runtime_config;
namespace fs = std::filesystem;

namespace {

OptionPairs pairs_of(const OptionMap& m) { return OptionPairs(m.begin(), m.end()); }

// Ignores ASCII case, so "Backend_Type" counts as "backend_type".
bool has_key_ci(const OptionPairs& options, std::string_view key) {
  for (const auto& [k, v] : options)
    if (rc::ascii_iequals(k, key)) return true;
  return false;
}

}  // namespace

// False when there is no vendor. Among the specifications built here, only "cuda" sets one that
// matches.
bool ProviderSpec::is_nvidia() const {
  return descriptor.vendor && rc::ascii_lower(*descriptor.vendor).find("nvidia") != std::string::npos;
}

std::string normalize_provider_name(std::string_view name) {
  return rc::ascii_lower(support::trim_unicode_space(name));
}

// A key already present in any letter case wins, so the order of calls decides priority: request
// options must be in the list before environment values are offered.
void add_option_if_absent(OptionPairs& options, std::string_view key, const std::optional<std::string>& value) {
  if (!value || has_key_ci(options, key)) return;
  options.emplace_back(std::string(key), *value);
}

std::optional<std::string> ort_library_directory() {
  auto path = rc::ort_library::path_bytes();
  if (!path) return std::nullopt;
  return fs::path(*path).parent_path().string();
}

// Names are compared exactly, without trimming or lowering, so "Cuda" ends as unrecognized. The
// request is stored as given, so an alias such as "web_gpu" stays visible there while the
// descriptor id is the main name.
ProviderSpec resolve_execution_providers(const ProviderRequest& request, const rc::RuntimeEnv& env) {
  ProviderSpec spec;
  spec.request = request;
  const std::string& n = request.name;
  auto& d = spec.descriptor;
  if (n == "cpu" || n.empty()) {
    d = {"cpu", std::nullopt, std::nullopt, {"concurrent_run", "fixed_capacity_present_binding"}, kDeviceCpu};
    spec.backend = BuiltinCpu{};
  } else if (n == "cuda") {
    std::optional<int32_t> device;
    if (auto it = request.options.find("device_id"); it != request.options.end()) device = rc::parse_i32(it->second);
    // Reached when the option is missing or does not parse as a 32-bit integer. The environment is
    // not consulted otherwise.
    if (!device) device = static_cast<int32_t>(rc::cuda_device_from_env(env));
    d = {"cuda", "NVIDIA", device,
         {"concurrent_run", "device_kv", "device_sampling", "fixed_capacity_present_binding", "graph_capture"},
         kDeviceGpu};
    spec.backend = BuiltinCuda{};
    spec.graph_capture = env.cuda_graph;
  } else if (n == "webgpu" || n == "web-gpu" || n == "web_gpu") {
    d = {"webgpu", std::nullopt, std::nullopt, {"device_kv", "fixed_capacity_present_binding", "graph_capture"},
         kDeviceGpu};
    spec.backend = NamedProvider{"WebGPU", "WebGpuExecutionProvider"};
    spec.graph_capture = env.webgpu_graph_capture;
    spec.webgpu = true;
  } else if (n == "coreml" || n == "core-ml" || n == "core_ml") {
    d = {"coreml", std::nullopt, std::nullopt, {}, kDeviceNpu};
    spec.backend = NamedProvider{"CoreML", "CoreMLExecutionProvider"};
  } else if (n == "metal") {
    d = {"metal", std::nullopt, std::nullopt, {"fixed_capacity_present_binding"}, kDeviceGpu};
    // With no library configured the path is left empty, and the request still resolves to a
    // plugin backend.
    spec.backend = PluginLibrary{env.metal_ep_lib.value_or(""), "onnxruntime_mlx_ep", pairs_of(request.options),
                                 std::nullopt};
  } else if (n == "qnn" || n == "qnn-htp" || n == "qnn_htp") {
    d = {"qnn", "Qualcomm", std::nullopt, {}, kDeviceNpu};
    PluginLibrary p;
    if (env.qnn_ep_lib) {
      p.library = *env.qnn_ep_lib;
    } else if (auto dir = ort_library_directory()) {
      // The default library sits beside ONNX Runtime, never in the working directory.
      p.library = (fs::path(*dir) / kQnnProviderLibrary).string();
    } else {
      // Falls back to the bare file name when the ONNX Runtime path is unknown.
      p.library = kQnnProviderLibrary;
    }
    p.registration_name = "onnxruntime_qnn_ep";
    p.plugin_options = pairs_of(request.options);
    // Either key in the request settles the backend, so neither environment value nor default is
    // added beside it.
    if (!has_key_ci(p.plugin_options, "backend_path") && !has_key_ci(p.plugin_options, "backend_type")) {
      // A backend type from the environment outranks a backend path from it.
      if (!env.qnn_backend_type) {
        std::string backend;
        if (env.qnn_backend_path) {
          backend = rc::lossy_utf8(*env.qnn_backend_path);
        } else if (env.qnn_ep_lib) {
          // A configured provider library brings its neighbour: /opt/qnn/libqnn.so gives
          // /opt/qnn/libQnnHtp.so.
          backend = rc::lossy_utf8((fs::path(*env.qnn_ep_lib).parent_path() / kQnnBackendLibrary).string());
        } else {
          backend = kQnnBackendLibrary;
        }
        p.plugin_options.emplace_back("backend_path", backend);
      } else {
        p.plugin_options.emplace_back("backend_type", *env.qnn_backend_type);
      }
    }
    // These run after the request's options were copied in, so the environment fills gaps but does
    // not override.
    add_option_if_absent(p.plugin_options, "htp_performance_mode", env.qnn_performance_mode);
    add_option_if_absent(p.plugin_options, "vtcm_mb", env.qnn_vtcm_mb);
    add_option_if_absent(p.plugin_options, "htp_arch", env.qnn_htp_arch);
    add_option_if_absent(p.plugin_options, "soc_model", env.qnn_soc_model);
    add_option_if_absent(p.plugin_options, "device_id", env.qnn_device_id);
    p.device = env.qnn_device.value_or("NPU");
    spec.backend = std::move(p);
  } else {
    d = {n, std::nullopt, std::nullopt, {}, kDeviceUnspecified};
    // Keeps the name as typed, so a later refusal can quote it.
    spec.backend = UnrecognizedName{n};
  }
  return spec;
}

ProviderSpec resolve_execution_providers(const ProviderRequest& request) {
  return resolve_execution_providers(request, rc::runtime_env());
}

// Takes the file name without its last extension, so /l/a.b.so gives "a.b". Paths with no usable
// file name, such as an empty one, "/" or "lib/..", give a fixed fallback name.
std::string default_plugin_registration_name(std::string_view library) {
  std::string_view trimmed = library;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // One slash is kept when the path is nothing but slashes. Its file name is then empty, which
  // leads to the fallback below.
  fs::path p{std::string(trimmed)};
  fs::path file = p.filename();
  std::string name = file.string();
  if (name.empty() || name == "." || name == "..") return "corvane_ep_plugin";
  // The stem: the name without its last extension; a name whose only dot
  // is its first character is its own stem.
  size_t dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.empty()) return "corvane_ep_plugin";
  return rc::lossy_utf8(stem);
}

// The device text is passed on unchanged, and only the class is derived from it. "Gpu" gives the
// GPU class, while "tpu" or no device leaves it unspecified.
ProviderSpec build_plugin_spec(ProviderRequest request, std::string library, std::string registration_name,
                               OptionPairs options, std::optional<std::string> device) {
  ProviderSpec spec;
  spec.request = std::move(request);
  uint8_t cls = kDeviceUnspecified;
  if (device) {
    std::string up = rc::ascii_upper(*device);
    if (up == "CPU") cls = kDeviceCpu;
    if (up == "GPU") cls = kDeviceGpu;
    if (up == "NPU") cls = kDeviceNpu;
  }
  spec.descriptor = {"plugin", std::nullopt, std::nullopt, {}, cls};
  spec.backend = PluginLibrary{std::move(library), std::move(registration_name), std::move(options), std::move(device)};
  return spec;
}

ProviderSpec invalid_provider_spec(ProviderRequest request, std::string message) {
  ProviderSpec spec;
  // Must come before the request is moved from, because it copies the name.
  spec.descriptor = {request.name, std::nullopt, std::nullopt, {}, kDeviceUnspecified};
  spec.request = std::move(request);
  spec.backend = InvalidRequest{std::move(message)};
  return spec;
}

ProviderSpec plugin_spec_from_inline_entry(const rc::InlinePluginEp& entry) {
  // The request carries no options here; the entry's options go straight into the backend.
  ProviderRequest request{normalize_provider_name("plugin"), {}};
  if (entry.library.empty())
    return invalid_provider_spec(std::move(request),
                                 "Invalid CORVANE_EP inline plugin entry: plugin:<library> requires a non-empty library "
                                 "path");
  // A name given in the entry wins over the one derived from the library path.
  std::string reg = entry.registration_name.value_or(default_plugin_registration_name(entry.library));
  return build_plugin_spec(std::move(request), entry.library, std::move(reg), entry.options, entry.device);
}

ProviderSpec resolve_ep_request(const rc::EpRequest& request, const rc::RuntimeEnv& env) {
  if (request.kind == rc::EpRequest::Kind::InlinePlugin) return plugin_spec_from_inline_entry(request.plugin);
  ProviderRequest req{request.named.name, request.named.options};
  // Handled before the name chain, which has no branch for "plugin" and would call it
  // unrecognized.
  if (request.named.name == "plugin") {
    if (!env.ep_library)
      return invalid_provider_spec(std::move(req),
                                   "Invalid CORVANE_EP=plugin request: CORVANE_EP_LIBRARY must name a non-empty plugin "
                                   "library path");
    std::string reg = env.ep_name.value_or(default_plugin_registration_name(*env.ep_library));
    // The backend takes the environment's option pairs, which can hold a key twice. The request's
    // own options stay in the request only.
    return build_plugin_spec(std::move(req), *env.ep_library, std::move(reg), env.ep_options, env.ep_device);
  }
  return resolve_execution_providers(req, env);
}

}  // namespace corvane::ort
