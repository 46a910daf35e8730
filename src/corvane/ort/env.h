// Process-wide ONNX Runtime environments under a counted lifecycle lock,
// and the registry of provider libraries registered with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/ort/error.h"

namespace corvane::ort {

class OrtEnv {
 public:
  // Creates an environment handle for this holder (logging level warning).
  // The first holder creates the process's environment with one shared
  // intra-op thread pool, so the sessions of every engine draw on one set of
  // threads instead of a pool each.
  static Result<OrtEnv> acquire(std::string_view name);
  OrtEnv(OrtEnv&& o) noexcept
      : name_(std::move(o.name_)), handle_(o.handle_), shared_intra_op_threads_(o.shared_intra_op_threads_) {
    o.handle_ = nullptr;
  }
  OrtEnv& operator=(OrtEnv&&) = delete;
  OrtEnv(const OrtEnv&) = delete;
  ~OrtEnv();

  const std::string& name() const { return name_; }
  capi::OrtEnv* handle() const { return handle_; }
  // The thread count the environment's shared intra-op pool was built with
  // (0: ONNX Runtime's default), or none when the environment has no shared
  // pool and every session must build its own.
  std::optional<int32_t> shared_intra_op_threads() const { return shared_intra_op_threads_; }

 private:
  OrtEnv(std::string name, capi::OrtEnv* handle, std::optional<int32_t> shared)
      : name_(std::move(name)), handle_(handle), shared_intra_op_threads_(shared) {}
  std::string name_;
  capi::OrtEnv* handle_;
  std::optional<int32_t> shared_intra_op_threads_;
};

// The number of environments acquired and not yet released.
uint64_t ort_env_holders();

// True when this call registered the library, false when it already was
// registered from the same path.
Result<bool> register_provider_library(const OrtEnv& env, std::string_view registration_name, std::string_view path);
Status record_resolved_provider_name(std::string_view registration_name, std::string_view provider_name);
Result<std::optional<std::string>> resolved_provider_name(std::string_view registration_name);
// Whether the registry holds this registration name.
bool provider_library_registered(std::string_view registration_name);

class DiscoveryGuard {
 public:
  explicit DiscoveryGuard(PoisonMutex& m) : guard_(m) {}

 private:
  PoisonMutex::Guard guard_;
};
Result<std::unique_ptr<DiscoveryGuard>> lock_provider_discovery();

// Hardware class numbers: CPU 0, GPU 1, NPU 2.
std::optional<uint8_t> parse_device_class(std::string_view text);

namespace profile_span {
std::optional<std::string> trace_path();
}


}  // namespace corvane::ort
