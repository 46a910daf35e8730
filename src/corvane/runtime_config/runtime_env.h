// The backend's environment variables, read once per process into a
// read-only snapshot. Users read the snapshot, never the environment, so a
// variable changed after the first use has no effect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::runtime_config {

using OptionPairs = std::vector<std::pair<std::string, std::string>>;
// Keys unique, ordered by byte value.
using OptionMap = std::map<std::string, std::string>;

struct NamedEp {
  std::string name;
  OptionMap options;
  bool operator==(const NamedEp&) const = default;
};

struct InlinePluginEp {
  std::string library;
  OptionPairs options;
  std::optional<std::string> registration_name;
  std::optional<std::string> device;
  bool operator==(const InlinePluginEp&) const = default;
};

struct EpRequest {
  enum class Kind : uint8_t { Named, InlinePlugin };
  Kind kind = Kind::Named;
  NamedEp named;
  InlinePluginEp plugin;
  bool operator==(const EpRequest&) const = default;
};

enum class CudaAttentionMode : uint8_t { Auto, Fused, Unfused };

// A numeric or enumerated setting that may hold an invalid text (kept
// untrimmed for the warning).
template <typename T>
struct Checked {
  std::optional<T> value;
  std::optional<std::string> invalid;
};

struct RuntimeEnv {
  std::vector<EpRequest> ep;
  OptionPairs ep_options;
  Checked<uint32_t> cuda_device{0, std::nullopt};
  Checked<CudaAttentionMode> cuda_attention{CudaAttentionMode::Auto, std::nullopt};
  Checked<int32_t> intra_op_threads;
  bool webgpu_validation = false;
  bool webgpu_graph_capture = false;
  bool cuda_graph = false;
  bool require_cuda = false;
  bool ep_fallback = false;
  bool device_kv = false;
  bool shared_kv_present_binding = false;
  // Paths keep their bytes as given.
  std::optional<std::string> metal_ep_lib;
  std::optional<std::string> qnn_ep_lib;
  std::optional<std::string> qnn_backend_path;
  std::optional<std::string> qnn_backend_type;
  std::optional<std::string> qnn_performance_mode;
  std::optional<std::string> qnn_vtcm_mb;
  std::optional<std::string> qnn_htp_arch;
  std::optional<std::string> qnn_soc_model;
  std::optional<std::string> qnn_device_id;
  std::optional<std::string> qnn_device;
  bool qnn_disable_cpu_fallback = false;
  bool qnn_context_enable = false;
  std::optional<std::string> qnn_context_file;
  std::optional<std::string> qnn_context_embed;
  OptionPairs ort_session_options;
  std::optional<std::string> ort_lib;
  std::optional<std::string> ort_lib_dir;
  std::optional<std::string> conda_prefix;
  std::optional<std::string> virtual_env;
  std::optional<std::string> ep_library;
  std::optional<std::string> ep_name;
  std::optional<std::string> ep_device;
  bool profile = false;
  std::optional<std::string> trace;
};

// Raw value of a variable (bytes as stored), nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
std::optional<std::string> process_env(const char* name);

RuntimeEnv build_runtime_env(const EnvReader& read);

// The process-wide snapshot, built on the first call.
const RuntimeEnv& runtime_env();

std::vector<EpRequest> parse_ep_list(std::string_view text);
EpRequest parse_ep_request(std::string_view piece);
OptionPairs parse_option_list(std::string_view text);
std::optional<std::pair<std::string, std::string>> parse_option_pair(std::string_view piece);

// Accessors that warn (each call) about an invalid stored value.
uint32_t cuda_device_from_env(const RuntimeEnv& env);
uint32_t cuda_device_from_env();
CudaAttentionMode cuda_attention_from_env(const RuntimeEnv& env);
CudaAttentionMode cuda_attention_from_env();

// Small text helpers shared by the backend.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Bytes rendered as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A signed 32-bit decimal with an optional sign, nothing around it.
std::optional<int32_t> parse_i32(std::string_view text);

}  // namespace corvane::runtime_config
