/*
 * Turns environment variables and the sysfs cache directory into typed settings, computed on first
 * request and then kept for the life of the process. A getter owns a function-local OnceCell whose
 * initialiser reads the raw text and hands it to a pure parse function or to a switch rule. Unset
 * and malformed numbers take the same path: the parser yields nothing, and the caller gets a
 * default or none. The cells do not depend on one another, so the getters can be called in any
 * order.
 */
#include "ostrel/ep_cpu/cpu_env.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "support/checked.h"
#include "support/env.h"

namespace ostrel::cpu::env {
namespace {

// Reads a variable; the returned string keeps the view alive for the caller.
struct EnvRead {
  std::optional<std::string> text;
  // The view points into text and must not outlive this object. In the getters the temporary
  // EnvRead lasts until the end of the return expression, which covers the parse call.
  RawValue view() const { return text ? RawValue(*text) : std::nullopt; }
};

EnvRead read_var(const char* name) { return EnvRead{support::env_value(name)}; }

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Streaming an empty file sets failbit on ss and not on in, so an empty file gives an empty
  // string, while a read error gives none.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A once-initialised value: the initialiser runs once, concurrent first
// callers wait for it, and later reads are an acquire check of the flag.
template <typename T>
class OnceCell {
 public:
  template <typename F>
  const T& get(F&& init) {
    // If init throws, the flag stays unset and the next caller runs its initialiser again.
    std::call_once(once_, [&] { value_.emplace(init()); });
    return *value_;
  }

 private:
  // A once_flag can be neither copied nor moved, which pins the cell in place and keeps the
  // references from get valid.
  std::once_flag once_;
  std::optional<T> value_;
};

}  // namespace

// ---- parse rules ----

uint64_t parse_bytes_or(RawValue value, uint64_t fallback) {
  return support::parse_u64(value, /*trim=*/true).value_or(fallback);
}

std::optional<uint64_t> parse_optional_bytes(RawValue value) { return support::parse_u64(value, /*trim=*/true); }

uint64_t parse_8bit_act_qgroup(RawValue value) {
  auto n = support::parse_u64(value, /*trim=*/true);
  if (!n) return kDefault8BitActQGroup;
  uint64_t v = std::max<uint64_t>(*n, 16);
  // Rounding the very largest values up would wrap to 0; such a group size is
  // meaningless, so it counts as invalid.
  auto up = support::checked_add<uint64_t>(v, 15);
  if (!up) return kDefault8BitActQGroup;
  // Adding 15 before the division rounds up: 40 becomes 55, 55 / 16 is 3, and the result is 48. An
  // exact 64 becomes 79 and comes back as 64.
  return *up / 16 * 16;
}

// ---- platform probes ----

std::optional<uint64_t> parse_cache_size(std::string_view text) {
  std::string_view t = support::trim_unicode_space(text);
  uint64_t mult = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 'K': case 'k': mult = uint64_t{1} << 10; break;
      case 'M': case 'm': mult = uint64_t{1} << 20; break;
      case 'G': case 'g': mult = uint64_t{1} << 30; break;
      default: break;
    }
    // A multiplier other than 1 means a suffix was recognised, so plain digits keep their last
    // character. "48K\n" is trimmed to "48K", cut to "48" and gives 49152.
    if (mult != 1) t.remove_suffix(1);
  }
  auto n = support::parse_u64(t, /*trim=*/false);
  if (!n) return std::nullopt;
  return support::checked_mul<uint64_t>(*n, mult);
}

uint64_t probe_largest_cache_bytes(const std::string& sys_cpu_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(sys_cpu_root) / "cpu0" / "cache", ec);
  if (ec) return 0;
  uint64_t best = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the scan but keeps the largest size found so far.
    if (ec) break;
    auto text = read_small_file(it->path() / "size");
    if (!text) continue;
    auto bytes = parse_cache_size(*text);
    if (bytes) best = std::max(best, *bytes);
  }
  return best;
}

// ---- cached getters ----

namespace {

template <typename T, typename F>
const T& once(OnceCell<T>& cell, F&& init) {
  return cell.get(std::forward<F>(init));
}

bool read_switch(const char* name, support::SwitchStyle style) {
  auto v = read_var(name);
  // v is a named local because it owns the characters that the view refers to during the call.
  return support::parse_switch(style, v.view());
}

}  // namespace

bool cpu_8bit_act() {
  static OnceCell<bool> cell;
  return once(cell, [] { return read_switch(k8BitActVar, support::SwitchStyle::OptOutPrecision); });
}

uint64_t cpu_8bit_act_qgroup() {
  static OnceCell<uint64_t> cell;
  return once(cell, [] { return parse_8bit_act_qgroup(read_var(k8BitActQGroupVar).view()); });
}

bool cpu_int4_direct() {
  static OnceCell<bool> cell;
  return once(cell, [] { return read_switch(kInt4DirectVar, support::SwitchStyle::NonZero); });
}

bool attention_split() {
  static OnceCell<bool> cell;
  return once(cell, [] { return read_switch(kAttentionSplitVar, support::SwitchStyle::OptOut); });
}

bool gqa_group_fused() {
  static OnceCell<bool> cell;
  return once(cell, [] { return read_switch(kGqaGroupFusedVar, support::SwitchStyle::OptIn); });
}

std::optional<uint64_t> gqa_group_fused_min_kv_bytes() {
  static OnceCell<std::optional<uint64_t>> cell;
  // An unset variable is a stored result too: the cell's outer optional is filled and the inner
  // one is empty, so the variable is not read again.
  return once(cell, [] { return parse_optional_bytes(read_var(kGqaGroupFusedMinKvBytesVar).view()); });
}

uint64_t host_copy_parallel_min_bytes() {
  static OnceCell<uint64_t> cell;
  return once(cell, [] {
    return parse_bytes_or(read_var(kHostCopyParallelMinBytesVar).view(), kDefaultHostCopyParallelMinBytes);
  });
}

uint64_t block_quant_cache_bytes() {
  static OnceCell<uint64_t> cell;
  return once(cell,
              [] { return parse_bytes_or(read_var(kBlockQuantCacheBytesVar).view(), kDefaultBlockQuantCacheBytes); });
}

uint64_t largest_cache_bytes() {
  static OnceCell<uint64_t> cell;
  // A probe that found nothing is kept as 0 and not repeated.
  return once(cell, [] { return probe_largest_cache_bytes(kSysCpuRoot); });
}

std::shared_ptr<QmoeHostCacheState> qmoe_host_cache_state() {
  static OnceCell<std::shared_ptr<QmoeHostCacheState>> cell;
  return once(cell, [] { return std::make_shared<QmoeHostCacheState>(); });
}

}  // namespace ostrel::cpu::env
