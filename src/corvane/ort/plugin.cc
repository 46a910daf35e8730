/*
 * Brings an execution provider plugin into an ONNX Runtime session: it registers the library with
 * the environment, works out which provider name the library added, and appends that provider's
 * devices to the session options. The name comes from comparing the environment's device list
 * before and after registration, so both listings and the registration run under one discovery
 * lock. A first registration records the name, and later calls for the same registration read it
 * back, because a second comparison would show nothing new. Device selection and option passing
 * follow once the lock is released.
 */
#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "corvane/ort/providers.h"
#include "corvane/runtime_config/diagnostics.h"

namespace corvane::ort {
namespace rc = corvane::runtime_config;
namespace fs = std::filesystem;

// Copies the environment's device pointers into a vector, not the devices themselves. A null list
// with a success status gives an empty vector rather than an error, and null entries are dropped,
// so callers can dereference each result.
Result<std::vector<const capi::OrtEpDevice*>> list_ep_devices(const OrtEnv& env) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get = require(api->GetEpDevices(), "GetEpDevices");
  if (!get) return tl::unexpected(get.error());
  const capi::OrtEpDevice* const* devices = nullptr;
  size_t count = 0;
  if (auto st = ort_status_to_error((*get)(env.handle(), &devices, &count)); !st) return tl::unexpected(st.error());
  std::vector<const capi::OrtEpDevice*> out;
  if (!devices) return out;
  for (size_t i = 0; i < count; ++i)
    if (devices[i]) out.push_back(devices[i]);
  return out;
}

namespace {

using NamedDevices = std::vector<std::pair<const capi::OrtEpDevice*, std::string>>;

// Pairs each device with its provider name, keeping the environment's order. Devices that report
// no name are left out, since neither the comparison nor the later selection could match them.
Result<NamedDevices> named_devices(const OrtEnv& env, capi::EpDevice_EpNameFn ep_name) {
  auto devices = list_ep_devices(env);
  if (!devices) return tl::unexpected(devices.error());
  NamedDevices out;
  for (const auto* d : *devices) {
    const char* name = ep_name(d);
    if (!name) continue;
    out.emplace_back(d, rc::lossy_utf8(name));
  }
  return out;
}

// One provider may expose several devices, so names are counted rather than collected in a set.
// That lets the caller notice a known name that gained a device.
std::map<std::string, size_t> count_by_name(const NamedDevices& devices) {
  std::map<std::string, size_t> counts;
  for (const auto& [d, n] : devices) counts[n] += 1;
  return counts;
}

}  // namespace

Status register_ep_plugin(const OrtEnv& env, capi::OrtSessionOptions* options, std::string_view registration_name,
                          std::string_view library, const OptionPairs& plugin_options,
                          const std::optional<std::string>& device) {
  std::error_code ec;
  // The error_code overload turns a filesystem failure into false instead of an exception, so an
  // unreadable path ends in the same error as a missing file.
  if (!fs::is_regular_file(fs::path(std::string(library)), ec))
    return invalid_argument(fmt::format("execution provider plugin library not found at {}", rc::lossy_utf8(library)));
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  // All three entry points are checked before registration, so a runtime lacking one of them fails
  // here with nothing registered yet.
  auto get_devices = api->GetEpDevices();
  auto ep_name = api->EpDevice_EpName();
  auto append = api->SessionOptionsAppendExecutionProvider_V2();
  if (!get_devices) return api_unavailable("GetEpDevices");
  if (!ep_name) return api_unavailable("EpDevice_EpName");
  if (!append) return api_unavailable("SessionOptionsAppendExecutionProvider_V2");

  std::string provider;
  NamedDevices after;
  {
    // Held to the end of this block. Another registration slipping between the two listings would
    // have its devices credited to this plugin.
    auto discovery = lock_provider_discovery();
    if (!discovery) return tl::unexpected(discovery.error());
    auto before = named_devices(env, ep_name);
    if (!before) return tl::unexpected(before.error());
    auto before_counts = count_by_name(*before);
    auto registered = register_provider_library(env, registration_name, library);
    if (!registered) return tl::unexpected(registered.error());
    auto listed = named_devices(env, ep_name);
    if (!listed) return tl::unexpected(listed.error());
    after = std::move(*listed);
    if (*registered) {
      std::vector<std::string> fresh;
      // A name is fresh when its count grew; operator[] supplies zero for names not seen before.
      // With {A:1} before and {A:1, B:2} after, only B is fresh.
      for (const auto& [name, n] : count_by_name(after))
        if (n > before_counts[name]) fresh.push_back(name);  // map order: byte order
      if (fresh.empty())
        return invalid_argument(fmt::format(
            "execution provider plugin '{}' registered from {} but contributed no new execution-provider devices",
            registration_name, rc::lossy_utf8(library)));
      // Prefers the first name without a dot and otherwise takes the first in byte order, so the
      // choice doesn't depend on device order. From {"a.x", "b"} it picks "b"; from {"a.x", "b.y"}
      // it picks "a.x".
      auto plain = std::find_if(fresh.begin(), fresh.end(), [](const std::string& s) { return s.find('.') == std::string::npos; });
      provider = plain != fresh.end() ? *plain : fresh.front();
      if (auto st = record_resolved_provider_name(registration_name, provider); !st) return st;
    } else {
      // Already registered, so the two listings can't reveal the name and the recorded one is the
      // only source.
      auto known = resolved_provider_name(registration_name);
      if (!known) return tl::unexpected(known.error());
      if (!*known)
        return invalid_argument(fmt::format(
            "execution provider plugin '{}' (from {}) was already registered but its provider name is unknown",
            registration_name, rc::lossy_utf8(library)));
      provider = **known;
    }
  }

  std::vector<const capi::OrtEpDevice*> selected;
  // Takes every device of the provider, including any that were present before this registration.
  for (const auto& [d, n] : after)
    if (n == provider) selected.push_back(d);
  if (selected.empty())
    return invalid_argument(fmt::format(
        "execution provider plugin '{}' registered from {} but contributed no execution-provider devices",
        registration_name, rc::lossy_utf8(library)));
  if (device) {
    if (auto cls = parse_device_class(*device)) {
      // Looked up only when a hardware class was requested, so a runtime without these functions
      // still works for callers that don't ask for one.
      auto ep_device = api->EpDevice_Device();
      auto hw_type = api->HardwareDevice_Type();
      if (!ep_device || !hw_type)
        return api_unavailable("EpDevice_Device/HardwareDevice_Type (required for CORVANE_EP_DEVICE selection)");
      std::vector<const capi::OrtEpDevice*> matching;
      for (const auto* d : selected) {
        const capi::OrtHardwareDevice* hw = ep_device(d);
        if (hw && hw_type(hw) == *cls) matching.push_back(d);
      }
      if (matching.empty())
        return invalid_argument(fmt::format(
            "execution provider plugin '{}' exposes no {} device; unset CORVANE_EP_DEVICE or choose an available "
            "hardware class",
            registration_name, *device));
      // Narrows to a single device even when several match: with two GPUs listed, only the first
      // in the environment's order is appended.
      selected = {matching.front()};
    } else {
      rc::warn(kTargetPlugin, "CORVANE_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring",
               {{"requested", *device}});
    }
  }

  std::vector<std::string> keys, values;
  for (const auto& [k, v] : plugin_options) {
    auto ck = c_string(k);
    if (!ck) return invalid_argument("EP option key contains NUL");
    keys.push_back(std::move(*ck));
  }
  for (const auto& [k, v] : plugin_options) {
    auto cv = c_string(v);
    if (!cv) return invalid_argument("EP option value contains NUL");
    values.push_back(std::move(*cv));
  }
  // Pointers are taken only after both string vectors have stopped growing, because a reallocation
  // would move short strings and leave c_str() results dangling. Keys and values were filled in
  // the same order, so index i in one belongs to index i in the other.
  std::vector<const char*> key_ptrs, value_ptrs;
  for (const auto& k : keys) key_ptrs.push_back(k.c_str());
  for (const auto& v : values) value_ptrs.push_back(v.c_str());
  if (auto st = ort_status_to_error(append(options, env.handle(), selected.data(), selected.size(),
                                           key_ptrs.empty() ? nullptr : key_ptrs.data(),
                                           value_ptrs.empty() ? nullptr : value_ptrs.data(), key_ptrs.size()));
      !st)
    return st;
  rc::info(kTargetPlugin, "Enabled ONNX Runtime execution provider plugin",
           {{"plugin", rc::lossy_utf8(library)},
            {"registration", std::string(registration_name)},
            {"provider", provider},
            {"devices", std::to_string(selected.size())}});
  return {};
}

}  // namespace corvane::ort
