/*
 * Reads diagnostic settings from the environment and turns timings into two kinds of profile.
 * Phase timings flow from PhaseTimer through record_exec_phase into one mutex-guarded table, which
 * exec_phase_snapshot copies out. The operator profile keeps no state here: the caller passes its
 * entries, which are sorted, formatted and written to stderr. Settings cached on first use must be
 * in the environment before that use, since later changes have no effect.
 */
#include "ostrel/tracer/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "support/env.h"

namespace ostrel::tracer {

namespace {

// The result borrows the string's storage, so the argument must outlive every use of the view.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// 0 unread, 1 off, 2 on; a thread that loses the first-read race keeps the
// winner's value.
bool cached(std::atomic<uint8_t>& state, bool (*read)()) {
  uint8_t s = state.load(std::memory_order_acquire);
  if (s != 0) return s == 2;
  uint8_t fresh = read() ? 2 : 1;
  uint8_t expected = 0;
  // Threads racing here may each have called read(), but only one exchange succeeds. On failure,
  // expected is overwritten with the stored value, which the loser returns.
  if (state.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh == 2;
  return expected == 2;
}

bool plain(const char* name) { return support::parse_plain(view(support::env_value(name))); }

struct PhaseTable {
  std::mutex mu;
  std::map<std::string, PhaseEntry> entries;
};

PhaseTable& phase_table() {
  static PhaseTable table;
  return table;
}

}  // namespace

// This cache is separate from the one in exec_phase_profile_enabled, so each reads the environment
// at its own first call.
bool read_run_profile_switches() {
  static std::atomic<uint8_t> state{0};
  return cached(state, [] { return plain("VELK_ACTIVATION_MEMORY_PLAN") || plain("VELK_EXEC_PHASE_PROFILE"); });
}

bool exec_phase_profile_enabled() {
  static std::atomic<uint8_t> state{0};
  return cached(state, [] { return plain("VELK_EXEC_PHASE_PROFILE"); });
}

bool profile_ops_enabled() {
  static support::CachedSwitch sw("CORVANE_PROFILE_OPS", support::SwitchStyle::Plain);
  return sw.get();
}

bool gqa_shape_on_device() {
  static support::CachedSwitch sw("CORVANE_GQA_SHAPE_ONDEVICE", support::SwitchStyle::OptOutNo);
  return sw.get();
}

uint64_t kernel_cache_variants_per_node() {
  static support::CachedCount count("OSTREL_KERNEL_CACHE_VARIANTS_PER_NODE", 4, /*trim=*/true,
                                    /*zero_is_unset=*/true);
  return count.get();
}

uint64_t weight_offload_prefetch_lookahead_nodes() {
  auto value = support::env_value("CORVANE_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES");
  return support::parse_u64(view(value), /*trim=*/false).value_or(1);
}

void record_exec_phase(const char* phase, unsigned __int128 value) {
  if (!exec_phase_profile_enabled()) return;
  auto& table = phase_table();
  std::lock_guard<std::mutex> lock(table.mu);
  // A phase seen for the first time gets a zeroed entry. Keys are compared by text, so equal names
  // from different call sites share one entry.
  auto& entry = table.entries[phase];
  entry.total += value;
  entry.count += 1;
}

std::map<std::string, PhaseEntry> exec_phase_snapshot() {
  auto& table = phase_table();
  std::lock_guard<std::mutex> lock(table.mu);
  return table.entries;
}

PhaseTimer::PhaseTimer(const char* phase) : phase_(phase) {
  // Whether start_ is set records the decision made at construction; the destructor does nothing
  // without it.
  if (exec_phase_profile_enabled()) start_ = std::chrono::steady_clock::now();
}

PhaseTimer::~PhaseTimer() {
  if (!start_) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *start_);
  // The clamp comes before the unsigned cast, which would turn a negative count into a huge total.
  record_exec_phase(phase_, static_cast<unsigned __int128>(std::max<int64_t>(elapsed.count(), 0)));
}

std::string format_op_profile(std::chrono::nanoseconds total, std::span<const OpProfileEntry> entries) {
  // Sorting pointers leaves the caller's entries in place and avoids copying their strings.
  std::vector<const OpProfileEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const OpProfileEntry* a, const OpProfileEntry* b) { return a->total > b->total; });
  auto ms = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; };
  double total_ms = ms(total);
  std::string out = fmt::format("[corvane-profile] node execution: {:.3f} ms\n", total_ms);
  out += "[corvane-profile] op_type,total_ms,percent,calls\n";
  for (const auto* entry : sorted) {
    double entry_ms = ms(entry->total);
    // Shares are of the total passed in, not of the entries' sum, so they need not add up to 100.
    // The zero check avoids dividing by zero.
    double percent = total.count() == 0 ? 0.0 : entry_ms / total_ms * 100.0;
    out += fmt::format("[corvane-profile] {},{:.3f},{:.2f},{}\n", entry->op_type, entry_ms, percent, entry->calls);
  }
  return out;
}

void print_op_profile(std::chrono::nanoseconds total, std::span<const OpProfileEntry> entries) {
  std::string text = format_op_profile(total, entries);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace ostrel::tracer
