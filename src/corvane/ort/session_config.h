// The configuration of one ONNX Runtime session, its defaults from the
// environment snapshot, and how it becomes a session-options object.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "corvane/ort/env.h"
#include "corvane/ort/providers.h"

namespace corvane::ort {

using runtime_config::CudaAttentionMode;

// Plain data that can be copied and changed freely. The defaults don't consult the environment,
// and the provider chain starts empty.
struct SessionConfig {
  std::vector<ProviderSpec> providers;
  OptionPairs config_entries;
  CudaAttentionMode cuda_attention = CudaAttentionMode::Auto;
  // Values from 3 up are passed to ONNX Runtime as 99.
  uint32_t graph_optimization_level = 99;
  // Zero or less means unset, and the environment's count is used if it has a valid one.
  int32_t intra_op_threads = 0;
  int32_t inter_op_threads = 0;
  // Recomputed by postprocess_session_config, so a value set before that call is lost.
  bool graph_capture = false;
  bool disable_webgpu_validation = false;
  // When false, a chain with an accelerator asks ONNX Runtime to refuse CPU placement, unless a
  // config entry already covers it.
  bool allow_cpu_fallback = false;
};

SessionConfig resolve_env_session_config(const runtime_config::RuntimeEnv& env);
SessionConfig resolve_env_session_config();
SessionConfig base_session_config(const runtime_config::RuntimeEnv& env);
int32_t effective_intra_op_threads(const SessionConfig& config, const runtime_config::RuntimeEnv& env);
int32_t effective_intra_op_threads(const SessionConfig& config);
// Call this after any change to the provider chain.
void postprocess_session_config(SessionConfig& config, const runtime_config::RuntimeEnv& env);
void insert_config_entry_if_absent(SessionConfig& config, std::string_view key, std::string value);
SessionConfig& ensure_env_allocators_entry(SessionConfig& config);
SessionConfig session_config_for_provider(const ProviderRequest& request, const runtime_config::RuntimeEnv& env);
bool has_active_cuda_provider(const SessionConfig& config);
ProviderSpec cpu_provider_spec();

// Session options.
struct ProviderAppendFailure {
  // The name from the request, such as `cuda`, not ONNX Runtime's long name.
  std::string provider_name;
  // Counts from zero, while the warning text counts from one: 0 here reads "position 1" there.
  size_t position = 0;
  OrtError error;
};
using OptionsFailure = std::variant<OrtError, ProviderAppendFailure>;

// Owns a session-options handle.
class SessionOptions {
 public:
  // Takes ownership, so the caller must not release the handle.
  explicit SessionOptions(capi::OrtSessionOptions* handle) : handle_(handle) {}
  // Clears the source, or both destructors would release the same handle.
  SessionOptions(SessionOptions&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  SessionOptions& operator=(SessionOptions&&) = delete;
  ~SessionOptions();
  // Only lent: the pointer is valid as long as this object holds the handle.
  capi::OrtSessionOptions* get() const { return handle_; }

 private:
  capi::OrtSessionOptions* handle_;
};

// On failure the partly filled options are already released.
tl::expected<SessionOptions, OptionsFailure> build_session_options(const OrtEnv& env, const SessionConfig& config);
Result<std::vector<std::string>> available_ort_providers();
Status add_session_config_entry(capi::OrtSessionOptions* options, std::string_view key, std::string_view value);
tl::expected<void, ProviderAppendFailure> append_execution_providers(const OrtEnv& env, capi::OrtSessionOptions* options,
                                                                    const std::vector<ProviderSpec>& providers);
Status apply_webgpu_session_options(capi::OrtSessionOptions* options, const SessionConfig& config);
bool wants_disable_cpu_fallback(const SessionConfig& config);
bool provider_name_matches(std::string_view ort_name, std::string_view reported);

}  // namespace corvane::ort
