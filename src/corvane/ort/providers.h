// Execution-provider requests resolved into self-contained specifications:
// which provider, its hardware class and capabilities, and how a session
// adds it (nothing for CPU, a name with options, or a plugin library).
// Resolution never fails; an unusable request carries its problem.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/ort/env.h"
#include "corvane/runtime_config/runtime_env.h"

namespace corvane::ort {

using runtime_config::OptionMap;
using runtime_config::OptionPairs;

inline constexpr uint8_t kDeviceCpu = 0;
inline constexpr uint8_t kDeviceGpu = 1;
inline constexpr uint8_t kDeviceNpu = 2;
inline constexpr uint8_t kDeviceUnspecified = 3;

struct ProviderRequest {
  std::string name;
  OptionMap options;
  bool operator==(const ProviderRequest&) const = default;
};

struct ProviderDescriptor {
  std::string id;
  std::optional<std::string> vendor;
  std::optional<int32_t> device_id;
  std::set<std::string> capabilities;
  uint8_t device_class = kDeviceUnspecified;
  bool operator==(const ProviderDescriptor&) const = default;
  bool has(std::string_view capability) const { return capabilities.contains(std::string(capability)); }
};

struct BuiltinCpu {
  bool operator==(const BuiltinCpu&) const = default;
};
struct BuiltinCuda {
  bool operator==(const BuiltinCuda&) const = default;
};
struct PluginLibrary {
  std::string library;
  std::string registration_name;
  OptionPairs plugin_options;
  std::optional<std::string> device;
  bool operator==(const PluginLibrary&) const = default;
};
struct NamedProvider {
  std::string short_name;
  std::string ort_name;
  bool operator==(const NamedProvider&) const = default;
};
struct UnrecognizedName {
  std::string name;
  bool operator==(const UnrecognizedName&) const = default;
};
struct InvalidRequest {
  std::string message;
  bool operator==(const InvalidRequest&) const = default;
};
using ProviderBackend = std::variant<BuiltinCpu, BuiltinCuda, PluginLibrary, NamedProvider, UnrecognizedName, InvalidRequest>;

struct ProviderSpec {
  ProviderRequest request;
  ProviderDescriptor descriptor;
  ProviderBackend backend;
  bool graph_capture = false;
  bool webgpu = false;
  bool operator==(const ProviderSpec&) const = default;
  ProviderSpec clone() const { return *this; }
  bool is_nvidia() const;
  // A request that session creation refuses outright.
  bool unusable() const {
    return std::holds_alternative<UnrecognizedName>(backend) || std::holds_alternative<InvalidRequest>(backend);
  }
};

inline constexpr const char* kKnownProviders =
    "cpu, cuda, webgpu (aliases: web-gpu, web_gpu), coreml (aliases: core-ml, core_ml), metal, qnn (aliases: qnn-htp, "
    "qnn_htp), plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>";

// The QNN provider library and backend defaults (relative names).
inline constexpr const char* kQnnProviderLibrary = "libonnxruntime_providers_qnn.so";
inline constexpr const char* kQnnBackendLibrary = "libQnnHtp.so";

std::string normalize_provider_name(std::string_view name);
void add_option_if_absent(OptionPairs& options, std::string_view key, const std::optional<std::string>& value);

ProviderSpec resolve_execution_providers(const ProviderRequest& request, const runtime_config::RuntimeEnv& env);
ProviderSpec resolve_execution_providers(const ProviderRequest& request);

// Plugin specifications.
ProviderSpec resolve_ep_request(const runtime_config::EpRequest& request, const runtime_config::RuntimeEnv& env);
ProviderSpec plugin_spec_from_inline_entry(const runtime_config::InlinePluginEp& entry);
ProviderSpec build_plugin_spec(ProviderRequest request, std::string library, std::string registration_name,
                               OptionPairs options, std::optional<std::string> device);
ProviderSpec invalid_provider_spec(ProviderRequest request, std::string message);
std::string default_plugin_registration_name(std::string_view library);

// Registers a plugin library, picks its devices and appends them.
Status register_ep_plugin(const OrtEnv& env, capi::OrtSessionOptions* options, std::string_view registration_name,
                          std::string_view library, const OptionPairs& plugin_options,
                          const std::optional<std::string>& device);
Result<std::vector<const capi::OrtEpDevice*>> list_ep_devices(const OrtEnv& env);

// The directory of the loaded ONNX Runtime library (where it resolves
// relative provider-library names itself).
std::optional<std::string> ort_library_directory();

}  // namespace corvane::ort
