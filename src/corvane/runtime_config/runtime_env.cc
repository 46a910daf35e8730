/*
 * Turns raw environment text into typed settings. build_runtime_env asks a reader function for
 * each variable and hands the text to small readers that differ in trimming, in whether they
 * demand UTF-8 and in how they treat bad input. The provider list has to be parsed before the
 * shared options are merged, because the merge writes into its entries. runtime_env keeps one such
 * result for the process. A bad device index or attention mode is stored as text and reported
 * later, when an accessor falls back to the default.
 */
#include "corvane/runtime_config/runtime_env.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "corvane/runtime_config/diagnostics.h"
#include "support/env.h"

namespace corvane::runtime_config {
namespace {

constexpr std::string_view kEnvTarget = "corvane_runtime_config";

std::string trimmed(std::string_view s) { return std::string(support::trim_unicode_space(s)); }

// Anything but the four accepted words is off, including unset and non-UTF-8 text. " ON " is on,
// "enabled" is off.
bool read_switch(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || !support::is_valid_utf8(*v)) return false;
  std::string t = ascii_lower(support::trim_unicode_space(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Blank text counts as unset, so a returned value is never empty.
std::optional<std::string> read_text(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || !support::is_valid_utf8(*v)) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// No trimming and no UTF-8 check, since a file name may hold blanks or arbitrary bytes. An empty
// value counts as unset.
std::optional<std::string> read_path(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_utf8_path(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || v->empty() || !support::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Unset and non-UTF-8 text both give device 0 without a complaint, while an empty string is
// invalid because parse_i32 needs a digit. The range is that of a signed integer: "3000000000" is
// invalid although it would fit the result type.
Checked<uint32_t> read_device_index(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || !support::is_valid_utf8(*v)) return {0, std::nullopt};
  auto n = parse_i32(support::trim_unicode_space(*v));
  if (n && *n >= 0) return {static_cast<uint32_t>(*n), std::nullopt};
  return {std::nullopt, *v};
}

// Unset leaves both members empty, so a user can tell "not set" from "set badly": "0" gives no
// value and the invalid text "0".
Checked<int32_t> read_thread_count(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || !support::is_valid_utf8(*v)) return {};
  auto n = parse_i32(support::trim_unicode_space(*v));
  if (n && *n > 0) return {*n, std::nullopt};
  return {std::nullopt, *v};
}

// Unlike the device index, an empty or blank value is accepted here and means Auto.
Checked<CudaAttentionMode> read_attention(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || !support::is_valid_utf8(*v)) return {CudaAttentionMode::Auto, std::nullopt};
  std::string t = ascii_lower(support::trim_unicode_space(*v));
  if (t.empty() || t == "auto" || t == "default" || t == "optimized") return {CudaAttentionMode::Auto, std::nullopt};
  if (t == "fused") return {CudaAttentionMode::Fused, std::nullopt};
  if (t == "unfused") return {CudaAttentionMode::Unfused, std::nullopt};
  return {std::nullopt, *v};
}

// Stricter than read_switch: the text must match exactly, so " 1", "TRUE" and "on" all leave
// profiling off.
bool read_profile(const EnvReader& read, const char* name) {
  auto v = read(name);
  if (!v || !support::is_valid_utf8(*v)) return false;
  return *v == "1" || *v == "yes" || *v == "true";
}

// Returns one piece more than there are separators, empty pieces included: "a,,b" gives "a", ""
// and "b", and "" gives one empty piece. The result therefore has a first element, which
// parse_ep_request relies on. The pieces are views into the input and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte characters pass
// through and the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // No length was set, so this is a stray continuation byte or a lead that UTF-8 does not allow
    // (C0, C1, F5 and up). It is replaced alone.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete one becomes one U+FFFD.
    size_t k = 1;
    while (k < len && i + k < s.size()) {
      unsigned char c = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Moves past the accepted bytes only. The byte that broke the sequence is looked at again as a
    // new start: E2 82 41 gives one U+FFFD and then "A".
    i += k;
  }
  return out;
}

std::optional<int32_t> parse_i32(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The limit is 2147483648, one above INT32_MAX, so that the digits of INT32_MIN get through;
    // the check after the sign is applied rejects the positive case. Testing at every digit also
    // keeps long input from overflowing the 64-bit sum.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<std::pair<std::string, std::string>> parse_option_pair(std::string_view piece) {
  // The first '=' splits, so "a=b=c" gives key "a" and value "b=c". An empty value is kept, an
  // empty key is not.
  size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = trimmed(piece.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::make_pair(key, trimmed(piece.substr(eq + 1)));
}

// Pieces that are not a pair are skipped silently. Duplicates stay in the order written, which
// lets the later merge make the last one win.
OptionPairs parse_option_list(std::string_view text) {
  OptionPairs out;
  if (!support::is_valid_utf8(text)) return out;
  for (auto piece : split(text, ','))
    if (auto p = parse_option_pair(piece)) out.push_back(std::move(*p));
  return out;
}

EpRequest parse_ep_request(std::string_view raw) {
  std::string_view piece = support::trim_unicode_space(raw);
  EpRequest req;
  size_t colon = piece.find(':');
  // Only the word "plugin" before the first colon selects the inline form. "cuda:1" stays a named
  // provider, colon included.
  if (colon != std::string_view::npos &&
      ascii_lower(support::trim_unicode_space(piece.substr(0, colon))) == "plugin") {
    req.kind = EpRequest::Kind::InlinePlugin;
    auto fields = split(piece.substr(colon + 1), '|');
    req.plugin.library = trimmed(fields[0]);
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = support::trim_unicode_space(fields[i]);
      size_t eq = f.find('=');
      // Fields without '=' are ignored, as are unknown keys further down. An empty device or name
      // leaves the optional unset.
      if (f.empty() || eq == std::string_view::npos) continue;
      std::string_view key_raw = support::trim_unicode_space(f.substr(0, eq));
      std::string key = ascii_lower(key_raw);
      std::string value = trimmed(f.substr(eq + 1));
      if (key == "device") {
        if (!value.empty()) req.plugin.device = value;
      } else if (key == "name") {
        if (!value.empty()) req.plugin.registration_name = value;
      } else if (key.starts_with("opt.")) {
        // The key was matched in lower case, but the option name is cut from the original text to
        // keep its case: "opt. Mode =Fast" gives "Mode". Offset 4 fits both strings because
        // lowering keeps the length.
        std::string opt_key = trimmed(key_raw.substr(4));
        if (!opt_key.empty()) req.plugin.options.emplace_back(opt_key, value);
      }
    }
    return req;
  }
  req.kind = EpRequest::Kind::Named;
  req.named.name = ascii_lower(piece);
  return req;
}

std::vector<EpRequest> parse_ep_list(std::string_view text) {
  std::vector<EpRequest> out;
  if (!support::is_valid_utf8(text)) return out;
  // Commas are split before the plugin form is recognised, so an inline plugin's path and options
  // cannot contain one.
  for (auto piece : split(text, ',')) {
    if (support::trim_unicode_space(piece).empty()) continue;
    out.push_back(parse_ep_request(piece));
  }
  // Text that is set but names nothing means the CPU provider. Non-UTF-8 text returned earlier
  // with an empty list, the same as an unset variable.
  if (out.empty()) {
    EpRequest cpu;
    cpu.named.name = "cpu";
    out.push_back(std::move(cpu));
  }
  return out;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copies the text at once, since a later change to the environment may invalidate the pointer
  // from getenv.
  return std::string(v);
}

RuntimeEnv build_runtime_env(const EnvReader& read) {
  RuntimeEnv env;
  if (auto v = read("CORVANE_EP"); v && support::is_valid_utf8(*v)) env.ep = parse_ep_list(*v);
  if (auto v = read("CORVANE_EP_OPTIONS")) env.ep_options = parse_option_list(*v);
  for (auto& req : env.ep) {
    if (req.kind != EpRequest::Kind::Named) continue;
    // Assigning in list order lets a repeated key end with its last value: "a=1,a=2" stores "2".
    // Inline plugins carry their own options and are skipped.
    for (const auto& [k, val] : env.ep_options) req.named.options[k] = val;
  }
  env.cuda_device = read_device_index(read, "CORVANE_CUDA_DEVICE");
  env.cuda_attention = read_attention(read, "CORVANE_CUDA_ATTENTION");
  env.intra_op_threads = read_thread_count(read, "CORVANE_INTRA_OP_THREADS");
  env.webgpu_validation = read_switch(read, "CORVANE_WEBGPU_VALIDATION");
  env.webgpu_graph_capture = read_switch(read, "CORVANE_WEBGPU_GRAPH_CAPTURE");
  env.cuda_graph = read_switch(read, "CORVANE_CUDA_GRAPH");
  env.require_cuda = read_switch(read, "CORVANE_REQUIRE_CUDA");
  env.ep_fallback = read_switch(read, "CORVANE_EP_FALLBACK");
  env.device_kv = read_switch(read, "CORVANE_DEVICE_KV");
  env.shared_kv_present_binding = read_switch(read, "CORVANE_SHARED_KV_PRESENT_BINDING");
  env.metal_ep_lib = read_path(read, "CORVANE_METAL_EP_LIB");
  // The second variable is also consulted when the first is set but empty, because read_path
  // reports both cases as unset.
  if (!env.metal_ep_lib) env.metal_ep_lib = read_path(read, "CORVANE_MLX_EP_LIBRARY");
  env.qnn_ep_lib = read_path(read, "CORVANE_QNN_EP_LIB");
  env.qnn_backend_path = read_path(read, "CORVANE_QNN_BACKEND_PATH");
  env.qnn_backend_type = read_text(read, "CORVANE_QNN_BACKEND_TYPE");
  env.qnn_performance_mode = read_text(read, "CORVANE_QNN_PERFORMANCE_MODE");
  env.qnn_vtcm_mb = read_text(read, "CORVANE_QNN_VTCM_MB");
  env.qnn_htp_arch = read_text(read, "CORVANE_QNN_HTP_ARCH");
  env.qnn_soc_model = read_text(read, "CORVANE_QNN_SOC_MODEL");
  env.qnn_device_id = read_text(read, "CORVANE_QNN_DEVICE_ID");
  env.qnn_device = read_text(read, "CORVANE_QNN_DEVICE");
  env.qnn_disable_cpu_fallback = read_switch(read, "CORVANE_QNN_DISABLE_CPU_FALLBACK");
  env.qnn_context_enable = read_switch(read, "CORVANE_QNN_CONTEXT_ENABLE");
  env.qnn_context_file = read_utf8_path(read, "CORVANE_QNN_CONTEXT_FILE");
  env.qnn_context_embed = read_text(read, "CORVANE_QNN_CONTEXT_EMBED");
  if (auto v = read("CORVANE_ORT_SESSION_OPTIONS")) env.ort_session_options = parse_option_list(*v);
  env.ort_lib = read_path(read, "CORVANE_ORT_LIB");
  env.ort_lib_dir = read_path(read, "CORVANE_ORT_LIB_DIR");
  env.conda_prefix = read_path(read, "CONDA_PREFIX");
  env.virtual_env = read_path(read, "VIRTUAL_ENV");
  env.ep_library = read_path(read, "CORVANE_EP_LIBRARY");
  env.ep_name = read_text(read, "CORVANE_EP_NAME");
  env.ep_device = read_text(read, "CORVANE_EP_DEVICE");
  env.profile = read_profile(read, "CORVANE_PROFILE");
  env.trace = read_utf8_path(read, "CORVANE_TRACE");
  return env;
}

const RuntimeEnv& runtime_env() {
  // The language guarantees one initialization even when threads race to the first call, and the
  // returned reference stays valid until the process ends.
  static const RuntimeEnv env = build_runtime_env(process_env);
  return env;
}

// Works on the given snapshot and warns on each call with a bad value, quoting the text as it was
// set, blanks included.
uint32_t cuda_device_from_env(const RuntimeEnv& env) {
  if (env.cuda_device.value) return *env.cuda_device.value;
  warn(kEnvTarget, fmt::format("Ignoring invalid CORVANE_CUDA_DEVICE={}; expected a non-negative integer, using device 0",
                               env.cuda_device.invalid.value_or("")));
  return 0;
}

uint32_t cuda_device_from_env() { return cuda_device_from_env(runtime_env()); }

CudaAttentionMode cuda_attention_from_env(const RuntimeEnv& env) {
  if (env.cuda_attention.value) return *env.cuda_attention.value;
  warn(kEnvTarget, fmt::format("Ignoring invalid CORVANE_CUDA_ATTENTION={}; expected 'auto', 'fused', or 'unfused'",
                               env.cuda_attention.invalid.value_or("")));
  return CudaAttentionMode::Auto;
}

CudaAttentionMode cuda_attention_from_env() { return cuda_attention_from_env(runtime_env()); }

}  // namespace corvane::runtime_config
