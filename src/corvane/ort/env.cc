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
  if (auto st = ort_status_to_error((*create)(capi::kLoggingWarning, cname->c_str(), &handle)); !st)
    return tl::unexpected(st.error());
  if (!handle) return null_pointer();
  // The first holder creates the process's environment; its allocator lasts as long.
  if (s.holders == 0) {
    if (auto st = register_session_allocator(handle); !st)
      rc::warn(kTargetAllocator, fmt::format("sessions keep ONNX Runtime's own allocator: {}", st.error().message()));
  }
  s.holders += 1;
  rc::info(kTargetEnv, fmt::format("Creating ORT environment: {}", name));
  return OrtEnv(std::string(name), handle);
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
