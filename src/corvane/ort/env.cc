#include "corvane/ort/env.h"

#include <map>

#include <fmt/format.h>

#include "corvane/ort/memory.h"
#include "corvane/runtime_config/diagnostics.h"
#include "corvane/runtime_config/runtime_env.h"
#include "support/env.h"

namespace corvane::ort {
namespace rc = corvane::runtime_config;
namespace {

struct RegisteredProviderLibrary {
  std::string library;
  std::optional<std::string> provider_name;
};

struct State {
  PoisonMutex lifecycle;
  uint64_t holders = 0;
  // Size of the live environment's shared intra-op pool; none while no
  // environment lives or when it was built without one.
  std::optional<int32_t> shared_intra_op_threads;
  PoisonMutex registry_lock;
  std::map<std::string, RegisteredProviderLibrary> registry;
  PoisonMutex registration_call;
  PoisonMutex discovery;
};

State& state() {
  static State s;
  return s;
}

constexpr const char* kRegistryPoisoned = "execution provider registration lock was poisoned";

// Path components without empty ones, so "a//b" and "a/b/" equal "a/b".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool same_library(std::string_view a, std::string_view b) {
  if (a == b) return true;
  bool abs_a = !a.empty() && a[0] == '/', abs_b = !b.empty() && b[0] == '/';
  return abs_a == abs_b && components(a) == components(b);
}

// Builds the process's environment with a shared intra-op pool of the
// process-wide thread count (CORVANE_INTRA_OP_THREADS, else ONNX Runtime's
// default) and no inter-op threads: sessions run their nodes in order, and a
// session that asks for inter-op threads keeps pools of its own. Gives none,
// and leaves `handle` untouched, when the library lacks the entries or
// refuses; the caller then creates a plain environment.
std::optional<int32_t> create_env_with_shared_pool(const capi::Api& api, const char* name, capi::OrtEnv*& handle) {
  auto create = api.CreateEnvWithGlobalThreadPools();
  auto make_options = api.CreateThreadingOptions();
  auto release_options = api.ReleaseThreadingOptions();
  auto set_intra = api.SetGlobalIntraOpNumThreads();
  auto set_inter = api.SetGlobalInterOpNumThreads();
  if (!create || !make_options || !release_options || !set_intra || !set_inter) return std::nullopt;
  capi::OrtThreadingOptions* options = nullptr;
  if (!ort_status_to_error(make_options(&options)) || !options) return std::nullopt;
  int32_t threads = rc::runtime_env().intra_op_threads.value.value_or(0);
  std::optional<int32_t> shared;
  capi::OrtEnv* created = nullptr;
  if (ort_status_to_error(set_intra(options, threads)) && ort_status_to_error(set_inter(options, 1)) &&
      ort_status_to_error(create(capi::kLoggingWarning, name, options, &created)) && created) {
    handle = created;
    shared = threads;
  }
  release_options(options);
  return shared;
}

}  // namespace

Result<OrtEnv> OrtEnv::acquire(std::string_view name) {
  State& s = state();
  auto guard = s.lifecycle.lock();
  if (s.lifecycle.poisoned()) return invalid_argument("ORT environment lifecycle lock was poisoned");
  if (s.holders == UINT64_MAX) return invalid_argument("ORT environment reference count overflowed");
  auto cname = c_string(name);
  if (!cname) return invalid_argument("environment name contains NUL");
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto create = require(api->CreateEnv(), "CreateEnv");
  if (!create) return tl::unexpected(create.error());
  capi::OrtEnv* handle = nullptr;
  // The first holder creates the process's environment; later holders get the
  // same one back from ONNX Runtime, with the pool it was built with.
  if (s.holders == 0) s.shared_intra_op_threads = create_env_with_shared_pool(*api, cname->c_str(), handle);
  if (!handle) {
    if (auto st = ort_status_to_error((*create)(capi::kLoggingWarning, cname->c_str(), &handle)); !st)
      return tl::unexpected(st.error());
    if (!handle) return null_pointer();
  }
  // ONNX Runtime's usage telemetry writes a log, a session file and a device
  // id outside anything the caller named; the engine never asks for it.
  if (auto disable = api->DisableTelemetryEvents(); disable)
    if (auto st = ort_status_to_error(disable(handle)); !st)
      rc::warn(kTargetEnv, fmt::format("ONNX Runtime telemetry stays on: {}", st.error().message()));
  // The process's environment's allocator lasts as long as the environment.
  if (s.holders == 0) {
    if (auto st = register_session_allocator(handle); !st)
      rc::warn(kTargetAllocator, fmt::format("sessions keep ONNX Runtime's own allocator: {}", st.error().message()));
  }
  s.holders += 1;
  rc::info(kTargetEnv, fmt::format("Creating ORT environment: {}", name));
  return OrtEnv(std::string(name), handle, s.shared_intra_op_threads);
}

OrtEnv::~OrtEnv() {
  if (!handle_) return;
  State& s = state();
  auto guard = s.lifecycle.lock();  // a poisoned lock is used as if sound
  auto api = ort_api();
  if (!api) return;
  auto release = api->ReleaseEnv();
  if (!release) return;
  release(handle_);
  if (s.holders == 0) return;
  s.holders -= 1;
  if (s.holders == 0) {
    s.shared_intra_op_threads.reset();
    auto reg = s.registry_lock.lock();
    s.registry.clear();
  }
}

uint64_t ort_env_holders() {
  State& s = state();
  auto guard = s.lifecycle.lock();
  return s.holders;
}

Result<bool> register_provider_library(const OrtEnv& env, std::string_view registration_name, std::string_view path) {
  State& s = state();
  auto call = s.registration_call.lock();
  if (s.registration_call.poisoned())
    return invalid_argument("execution provider registration call lock was poisoned");
  {
    auto reg = s.registry_lock.lock();
    if (s.registry_lock.poisoned()) return invalid_argument(kRegistryPoisoned);
    auto it = s.registry.find(std::string(registration_name));
    if (it != s.registry.end()) {
      if (same_library(it->second.library, path)) return false;
      return invalid_argument(fmt::format("execution provider {} is already registered from {}", registration_name,
                                          rc::lossy_utf8(it->second.library)));
    }
  }
  auto cname = c_string(registration_name);
  if (!cname) return invalid_argument("execution provider registration name contains NUL");
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto fn = require(api->RegisterExecutionProviderLibrary(), "RegisterExecutionProviderLibrary");
  if (!fn) return tl::unexpected(fn.error());
  auto cpath = c_string(path);
  if (!cpath) return invalid_argument("execution provider library path contains NUL");
  if (auto st = ort_status_to_error((*fn)(env.handle(), cname->c_str(), cpath->c_str())); !st)
    return tl::unexpected(st.error());
  auto reg = s.registry_lock.lock();
  if (s.registry_lock.poisoned()) return invalid_argument(kRegistryPoisoned);
  s.registry[std::string(registration_name)] = RegisteredProviderLibrary{std::string(path), std::nullopt};
  return true;
}

Status record_resolved_provider_name(std::string_view registration_name, std::string_view provider_name) {
  State& s = state();
  auto reg = s.registry_lock.lock();
  if (s.registry_lock.poisoned()) return invalid_argument(kRegistryPoisoned);
  auto it = s.registry.find(std::string(registration_name));
  if (it == s.registry.end())
    return invalid_argument(fmt::format("execution provider {} was not registered", registration_name));
  if (!it->second.provider_name) {
    it->second.provider_name = std::string(provider_name);
  } else if (*it->second.provider_name != provider_name) {
    return invalid_argument(fmt::format("execution provider {} was already resolved as {}, not {}", registration_name,
                                        *it->second.provider_name, provider_name));
  }
  return {};
}

Result<std::optional<std::string>> resolved_provider_name(std::string_view registration_name) {
  State& s = state();
  auto reg = s.registry_lock.lock();
  if (s.registry_lock.poisoned()) return invalid_argument(kRegistryPoisoned);
  auto it = s.registry.find(std::string(registration_name));
  if (it == s.registry.end()) return std::optional<std::string>{};
  return it->second.provider_name;
}

bool provider_library_registered(std::string_view registration_name) {
  State& s = state();
  auto reg = s.registry_lock.lock();
  return s.registry.contains(std::string(registration_name));
}

Result<std::unique_ptr<DiscoveryGuard>> lock_provider_discovery() {
  State& s = state();
  auto g = std::make_unique<DiscoveryGuard>(s.discovery);
  if (s.discovery.poisoned()) return invalid_argument("execution provider discovery lock was poisoned");
  return g;
}

std::optional<uint8_t> parse_device_class(std::string_view text) {
  std::string t = rc::ascii_upper(support::trim_unicode_space(text));
  if (t == "CPU") return 0;
  if (t == "GPU") return 1;
  if (t == "NPU") return 2;
  return std::nullopt;
}

namespace profile_span {
std::optional<std::string> trace_path() { return rc::runtime_env().trace; }
}  // namespace profile_span


}  // namespace corvane::ort
