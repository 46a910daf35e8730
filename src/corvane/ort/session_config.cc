/*
 * Turns the environment snapshot into a SessionConfig, and a SessionConfig into an ONNX Runtime
 * session-options handle. Resolution starts from a CPU chain, replaces it with the providers asked
 * for, and then derives flags and config entries from the final chain, so post-processing has to
 * run after the chain is settled. build_session_options applies the optimization level, threads,
 * config entries, providers and WebGPU entries in that order and returns an object that owns the
 * handle. Failures come back as values, and a failed provider keeps its name and position so that
 * the caller can take just that one out of the chain.
 */
#include "corvane/ort/session_config.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvane/runtime_config/diagnostics.h"
#include "support/debug_fmt.h"

namespace corvane::ort {
namespace rc = corvane::runtime_config;

ProviderSpec cpu_provider_spec() { return resolve_execution_providers(ProviderRequest{"cpu", {}}); }

// The common starting point: a CPU-only chain plus the session options, attention mode and
// fallback flag of the snapshot. The thread counts stay at 0, which lets
// effective_intra_op_threads consult the environment later.
SessionConfig base_session_config(const rc::RuntimeEnv& env) {
  SessionConfig c;
  c.providers = {resolve_execution_providers(ProviderRequest{"cpu", {}}, env)};
  c.config_entries = env.ort_session_options;
  c.cuda_attention = rc::cuda_attention_from_env(env);
  c.graph_optimization_level = 99;
  c.allow_cpu_fallback = env.ep_fallback;
  return c;
}

// Keys are compared without regard to ASCII case, and an entry that is already there keeps its
// value even if it differs. This lets explicit settings win over derived ones.
void insert_config_entry_if_absent(SessionConfig& config, std::string_view key, std::string value) {
  for (const auto& [k, v] : config.config_entries)
    if (rc::ascii_iequals(k, key)) return;
  config.config_entries.emplace_back(std::string(key), std::move(value));
}

// Makes the session take its memory from allocators registered with the environment instead of
// creating its own. An entry already present is kept whatever its value, so a configured "0" still
// opts out. The returned reference is the argument itself.
SessionConfig& ensure_env_allocators_entry(SessionConfig& config) {
  for (const auto& [k, v] : config.config_entries)
    if (k == "session.use_env_allocators") return config;
  config.config_entries.emplace_back("session.use_env_allocators", "1");
  return config;
}

// Derives what depends on the provider chain, so it must run again whenever the chain is replaced.
// The WebGPU validation flag is touched only if the chain has a WebGPU provider, and the QNN
// entries are added only if it has a QNN one.
void postprocess_session_config(SessionConfig& config, const rc::RuntimeEnv& env) {
  bool webgpu = false, qnn = false;
  for (const auto& p : config.providers) {
    webgpu = webgpu || p.webgpu;
    qnn = qnn || rc::ascii_iequals(p.descriptor.id, "qnn");
  }
  if (webgpu) config.disable_webgpu_validation = !env.webgpu_validation;
  if (qnn) {
    // These four only fill gaps, because the snapshot's own session options are already in the
    // list and take precedence. A switch that is off adds nothing rather than an entry of "0".
    if (env.qnn_disable_cpu_fallback) insert_config_entry_if_absent(config, "session.disable_cpu_ep_fallback", "1");
    if (env.qnn_context_enable) insert_config_entry_if_absent(config, "ep.context_enable", "1");
    if (env.qnn_context_file) insert_config_entry_if_absent(config, "ep.context_file_path", *env.qnn_context_file);
    if (env.qnn_context_embed) insert_config_entry_if_absent(config, "ep.context_embed_mode", *env.qnn_context_embed);
  }
  // The first provider that isn't on the CPU decides alone. For a chain of CPU, A and B, the loop
  // skips CPU, asks A and stops, so B has no say. A chain with only CPU providers leaves capture
  // off, whatever the flag held before.
  config.graph_capture = false;
  for (const auto& p : config.providers) {
    if (p.descriptor.device_class == kDeviceCpu) continue;
    config.graph_capture = p.descriptor.has("graph_capture") && p.graph_capture;
    break;
  }
}

// An explicit provider list in the environment wins. Only without one is the Metal library
// considered, and if that isn't a regular file either, the CPU chain from base_session_config
// stands.
SessionConfig resolve_env_session_config(const rc::RuntimeEnv& env) {
  SessionConfig c = base_session_config(env);
  if (!env.ep.empty()) {
    // Drops the default CPU entry, so that CPU is in the chain only if the request names it.
    c.providers.clear();
    for (const auto& req : env.ep) c.providers.push_back(resolve_ep_request(req, env));
  } else if (env.metal_ep_lib) {
    // With an error code the file check doesn't throw on a bad path. It just returns false, and
    // the session stays on CPU.
    std::error_code ec;
    if (std::filesystem::is_regular_file(*env.metal_ep_lib, ec)) {
      rc::info(kTargetSession, fmt::format("Auto-selecting the MLX/Metal execution provider (macOS default) from {}",
                                           rc::lossy_utf8(*env.metal_ep_lib)));
      c.providers = {resolve_execution_providers(ProviderRequest{"metal", {}}, env)};
    }
  }
  // Runs after both branches above, since either may have replaced the chain that the flags are
  // derived from.
  postprocess_session_config(c, env);
  ensure_env_allocators_entry(c);
  return c;
}

SessionConfig resolve_env_session_config() { return resolve_env_session_config(rc::runtime_env()); }

// A positive count in the config wins, then a valid one from the environment, then 0. With 4 in
// the environment, a config of 0 gives 4 and a config of 3 gives 3. An invalid environment value
// is warned about only when the config leaves the choice open.
int32_t effective_intra_op_threads(const SessionConfig& config, const rc::RuntimeEnv& env) {
  if (config.intra_op_threads > 0) return config.intra_op_threads;
  if (env.intra_op_threads.value) return *env.intra_op_threads.value;
  if (env.intra_op_threads.invalid) {
    rc::warn(kTargetSession, fmt::format("Ignoring invalid CORVANE_INTRA_OP_THREADS={}; expected a positive integer",
                                         *env.intra_op_threads.invalid));
  }
  // Zero means no preference: build_session_options then doesn't call SetIntraOpNumThreads.
  return 0;
}

int32_t effective_intra_op_threads(const SessionConfig& config) {
  return effective_intra_op_threads(config, rc::runtime_env());
}

// Builds a config for one named provider and ignores any provider list in the environment. Unlike
// resolve_env_session_config it doesn't add the environment-allocators entry, so a caller that
// needs it calls ensure_env_allocators_entry as well.
SessionConfig session_config_for_provider(const ProviderRequest& request, const rc::RuntimeEnv& env) {
  SessionConfig c = base_session_config(env);
  c.providers = {resolve_execution_providers(request, env)};
  postprocess_session_config(c, env);
  return c;
}

// Checks the whole chain, not just its head. Both tests must hold for the same provider.
bool has_active_cuda_provider(const SessionConfig& config) {
  for (const auto& p : config.providers)
    if (p.is_nvidia() && p.descriptor.device_class == kDeviceGpu) return true;
  return false;
}

// ---- session options ----

SessionOptions::~SessionOptions() {
  // A moved-from object holds null, so a handle that changed owner is released once, by the last
  // owner.
  if (!handle_) return;
  // A destructor can't report an error, so the release is attempted only when the API table and
  // the function are both there.
  if (auto api = ort_api())
    if (auto release = api->ReleaseSessionOptions()) release(handle_);
}

// True when the chain has an accelerator, CPU fallback isn't allowed and the entries don't settle
// the question themselves. ONNX Runtime would otherwise place nodes the accelerator can't run on
// the CPU without failing. A CPU-only chain gives false, as there is nothing to fall back from.
bool wants_disable_cpu_fallback(const SessionConfig& config) {
  bool accel = false;
  for (const auto& p : config.providers) accel = accel || p.descriptor.device_class != kDeviceCpu;
  if (!accel || config.allow_cpu_fallback) return false;
  // An entry of any value counts as a decision, even "0". Adding "1" after it would overrule what
  // was configured.
  for (const auto& [k, v] : config.config_entries)
    if (rc::ascii_iequals(k, "session.disable_cpu_ep_fallback")) return false;
  return true;
}

Status add_session_config_entry(capi::OrtSessionOptions* options, std::string_view key, std::string_view value) {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto add = require(api->AddSessionConfigEntry(), "AddSessionConfigEntry");
  if (!add) return tl::unexpected(add.error());
  // The C API reads up to the first NUL, so a key or value with one inside would be cut short
  // unnoticed. It is refused instead.
  auto ck = c_string(key);
  if (!ck) return invalid_argument("session config key contains NUL");
  auto cv = c_string(value);
  if (!cv) return invalid_argument("session config value contains NUL");
  return ort_status_to_error((*add)(options, ck->c_str(), cv->c_str()));
}

Result<std::vector<std::string>> available_ort_providers() {
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto get = api->GetAvailableProviders();
  auto release = api->ReleaseAvailableProviders();
  // Both functions are checked before the first call, so a list is never fetched without the means
  // to give it back.
  if (!get) return api_unavailable("GetAvailableProviders");
  if (!release) return api_unavailable("ReleaseAvailableProviders");
  char** names = nullptr;
  int count = 0;
  if (auto st = ort_status_to_error(get(&names, &count)); !st) return tl::unexpected(st.error());
  std::vector<std::string> out;
  if (!names) return out;
  // The names belong to ONNX Runtime and are copied out before the release below. Null entries are
  // skipped.
  for (int i = 0; i < count; ++i)
    if (names[i]) out.push_back(rc::lossy_utf8(names[i]));
  if (auto st = ort_status_to_error(release(names, count)); !st) return tl::unexpected(st.error());
  return out;
}

// Either side may carry the `ExecutionProvider` suffix: `CoreML` matches `CoreMLExecutionProvider`
// and the other way round. The stem is compared without regard to case, but the suffix must be
// spelled exactly unless the two names are equal as a whole.
bool provider_name_matches(std::string_view ort_name, std::string_view reported) {
  constexpr std::string_view kSuffix = "ExecutionProvider";
  if (rc::ascii_iequals(ort_name, reported)) return true;
  if (reported.size() >= kSuffix.size() && reported.ends_with(kSuffix) &&
      rc::ascii_iequals(reported.substr(0, reported.size() - kSuffix.size()), ort_name))
    return true;
  if (ort_name.size() >= kSuffix.size() && ort_name.ends_with(kSuffix) &&
      rc::ascii_iequals(ort_name.substr(0, ort_name.size() - kSuffix.size()), reported))
    return true;
  return false;
}

namespace {

// Gives the quoted list shown in error messages, such as ["A", "B"], or [] when there are no
// names.
std::string render_available(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += support::debug_str(names[i]);
  }
  return out + "]";
}

// Checks that the linked build reports the provider, then appends it with the request's options.
// The long `ort_name` is matched against the reported list, while `short_name` is what the append
// call receives. With an empty list nothing matches, so the request is refused before ONNX Runtime
// is asked.
Status append_named(capi::OrtSessionOptions* options, const ProviderSpec& spec, const NamedProvider& named,
                    const std::vector<std::string>& available) {
  bool reported = false;
  for (const auto& a : available) reported = reported || provider_name_matches(named.ort_name, a);
  if (!reported)
    return fail(OrtError::SessionCreation{fmt::format(
        "ONNX Runtime execution provider {} ({}) was requested, but the linked ONNX Runtime build does not report it. "
        "Available providers: {}. Install or load an ONNX Runtime build that includes {}; to intentionally run on "
        "CPU, request it explicitly with CORVANE_EP=cpu; to opt into a visible CPU retry for this request, set "
        "CORVANE_EP_FALLBACK=1",
        named.ort_name, named.short_name, render_available(available), named.ort_name)});
  auto api = ort_api();
  if (!api) return tl::unexpected(api.error());
  auto append = require(api->SessionOptionsAppendExecutionProvider(), "SessionOptionsAppendExecutionProvider");
  if (!append) return tl::unexpected(append.error());
  auto cname = c_string(named.short_name);
  if (!cname) return invalid_argument("execution provider name contains NUL");
  // Keys and values are gathered in two passes over the same options, so equal indexes belong
  // together.
  std::vector<std::string> keys, values;
  for (const auto& [k, v] : spec.request.options) {
    auto ck = c_string(k);
    if (!ck) return invalid_argument("provider option key contains NUL");
    keys.push_back(std::move(*ck));
  }
  for (const auto& [k, v] : spec.request.options) {
    auto cv = c_string(v);
    if (!cv) return invalid_argument("provider option value contains NUL");
    values.push_back(std::move(*cv));
  }
  // Pointers are taken only once both vectors are complete. A growing vector moves its strings,
  // and a short string keeps its characters inside the object, so pointers taken earlier could
  // dangle.
  std::vector<const char*> kp, vp;
  for (const auto& k : keys) kp.push_back(k.c_str());
  for (const auto& v : values) vp.push_back(v.c_str());
  auto st = ort_status_to_error((*append)(options, cname->c_str(), kp.data(), vp.data(), kp.size()));
  if (!st)
    return fail(OrtError::SessionCreation{fmt::format(
        "failed to initialize requested ONNX Runtime execution provider {} ({}): {}. Available providers: {}. To "
        "intentionally run on CPU, request it explicitly with CORVANE_EP=cpu; to opt into a visible CPU retry for this "
        "request, set CORVANE_EP_FALLBACK=1",
        named.ort_name, named.short_name, st.error().message(), render_available(available))});
  rc::info(kTargetProviders, fmt::format("Enabled ONNX Runtime execution provider {}", named.ort_name));
  return {};
}

}  // namespace

// Appends in chain order, which is ONNX Runtime's order of preference. It stops at the first
// failure, when earlier providers are already in the options, so the caller should build a new
// options object for another attempt.
tl::expected<void, ProviderAppendFailure> append_execution_providers(const OrtEnv& env, capi::OrtSessionOptions* options,
                                                                    const std::vector<ProviderSpec>& providers) {
  std::vector<std::string> available;
  if (auto a = available_ort_providers()) {
    available = std::move(*a);
  } else {
    // Not fatal, because the built-in CPU and plugin libraries don't need the list. Named
    // providers are refused later, as none is reported.
    rc::warn(kTargetProviders, fmt::format("Could not query available ORT execution providers: {}", a.error().message()));
  }
  for (size_t p = 0; p < providers.size(); ++p) {
    const ProviderSpec& spec = providers[p];
    // One overload for each kind of backend. A kind added to the variant without an overload here
    // stops the std::visit call from compiling.
    struct Visit {
      const OrtEnv& env;
      capi::OrtSessionOptions* options;
      const ProviderSpec& spec;
      const std::vector<std::string>& available;
      // Nothing to append: ONNX Runtime adds its CPU provider to a session by itself.
      Status operator()(const BuiltinCpu&) const { return {}; }
      Status operator()(const BuiltinCuda&) const {
        return invalid_argument("CUDA support not compiled in; rebuild with --features cuda");
      }
      Status operator()(const PluginLibrary& pl) const {
        return register_ep_plugin(env, options, pl.registration_name, pl.library, pl.plugin_options, pl.device);
      }
      Status operator()(const NamedProvider& n) const { return append_named(options, spec, n, available); }
      Status operator()(const UnrecognizedName& u) const {
        return invalid_argument(fmt::format(
            "Unrecognized CORVANE_EP value '{}'. Known values are: {}. To use an EP outside this table, configure it "
            "as an explicit plugin with CORVANE_EP=plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>="
            "<value>.",
            u.name, kKnownProviders));
      }
      Status operator()(const InvalidRequest& i) const { return invalid_argument(i.message); }
    };
    auto st = std::visit(Visit{env, options, spec, available}, spec.backend);
    // The name is the one requested, such as `cuda`, and the position counts from zero.
    if (!st) return tl::unexpected(ProviderAppendFailure{spec.request.name, p, st.error()});
  }
  return {};
}

// Without a WebGPU provider nothing is written, so flags left over in the config have no effect on
// other chains. Validation that isn't disabled gets no entry and keeps ONNX Runtime's default.
Status apply_webgpu_session_options(capi::OrtSessionOptions* options, const SessionConfig& config) {
  bool webgpu = false;
  for (const auto& p : config.providers) webgpu = webgpu || p.webgpu;
  if (!webgpu) return {};
  if (config.disable_webgpu_validation)
    if (auto st = add_session_config_entry(options, "ep.webgpuexecutionprovider.validationMode", "disabled"); !st)
      return st;
  if (config.graph_capture) {
    if (auto st = add_session_config_entry(options, "ep.webgpuexecutionprovider.enableGraphCapture", "1"); !st)
      return st;
    rc::info(kTargetProviders, "Enabled ONNX Runtime WebGPU graph capture");
  }
  return {};
}

// Missing creation functions are errors, whereas missing setters for the optimization level or
// thread counts are passed over and leave ONNX Runtime's defaults in force.
tl::expected<SessionOptions, OptionsFailure> build_session_options(const OrtEnv& env, const SessionConfig& config) {
  auto api = ort_api();
  if (!api) return tl::unexpected(OptionsFailure(api.error()));
  auto create = api->CreateSessionOptions();
  if (!create) return tl::unexpected(OptionsFailure(OrtError{OrtError::ApiUnavailable{"CreateSessionOptions"}}));
  capi::OrtSessionOptions* raw = nullptr;
  if (auto st = ort_status_to_error(create(&raw)); !st) return tl::unexpected(OptionsFailure(st.error()));
  if (!raw) return tl::unexpected(OptionsFailure(OrtError{OrtError::NullPointer{}}));
  SessionOptions options(raw);  // released on every failure below
  // For plain errors only. The provider failure further down is returned as its own variant
  // member, so that its name and position survive.
  auto fail_with = [](const OrtError& e) { return tl::unexpected(OptionsFailure(e)); };
  if (auto set = api->SetSessionGraphOptimizationLevel()) {
    // Levels 0 to 2 pass through, and anything from 3 up becomes 99, the value of ORT_ENABLE_ALL.
    int level = config.graph_optimization_level < 3 ? static_cast<int>(config.graph_optimization_level) : 99;
    if (auto st = ort_status_to_error(set(raw, level)); !st) return fail_with(st.error());
  }
  int32_t intra = effective_intra_op_threads(config);
  // A session asking for the thread count of the environment's shared pool
  // runs on that pool rather than starting threads of its own; a session
  // asking for another count keeps a pool of that size.
  bool shared_pool = env.shared_intra_op_threads() == intra && config.inter_op_threads <= 0;
  // With a shared pool of 4, a session asking for 4 joins it and one asking for 3 gets its own
  // pool of 3. A positive inter-op count also rules out sharing. If the disable function isn't
  // available, the second branch sets up a pool of the same size for this session.
  if (auto disable = api->DisablePerSessionThreads(); shared_pool && disable) {
    if (auto st = ort_status_to_error(disable(raw)); !st) return fail_with(st.error());
  } else if (intra > 0) {
    if (auto set = api->SetIntraOpNumThreads())
      if (auto st = ort_status_to_error(set(raw, intra)); !st) return fail_with(st.error());
  }
  if (config.inter_op_threads > 0)
    if (auto set = api->SetInterOpNumThreads())
      if (auto st = ort_status_to_error(set(raw, config.inter_op_threads)); !st) return fail_with(st.error());
  for (const auto& [k, v] : config.config_entries)
    if (auto st = add_session_config_entry(raw, k, v); !st) return fail_with(st.error());
  // Can't duplicate an entry written by the loop above, since the check looks through the same
  // list for the key.
  if (wants_disable_cpu_fallback(config))
    if (auto st = add_session_config_entry(raw, "session.disable_cpu_ep_fallback", "1"); !st)
      return fail_with(st.error());
  if (auto st = append_execution_providers(env, raw, config.providers); !st)
    return tl::unexpected(OptionsFailure(st.error()));
  if (auto st = apply_webgpu_session_options(raw, config); !st) return fail_with(st.error());
  return options;
}

}  // namespace corvane::ort
