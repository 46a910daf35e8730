// Session diagnostics other than spans: the environment switches that the
// session's build and run read, the process-wide execution-phase profile, and
// the per-operator profile printed at the end of a run. With every switch off
// each site costs one cached flag test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::tracer {

// VELK_ACTIVATION_MEMORY_PLAN or VELK_EXEC_PHASE_PROFILE (plain switches),
// read once: whether a run plans its activation memory.
bool read_run_profile_switches();
// VELK_EXEC_PHASE_PROFILE (plain switch), read once.
bool exec_phase_profile_enabled();
// CORVANE_PROFILE_OPS (plain switch), read once.
bool profile_ops_enabled();
// CORVANE_GQA_SHAPE_ONDEVICE (opt-out word, "no" counts as off), read once.
bool gqa_shape_on_device();
// OSTREL_KERNEL_CACHE_VARIANTS_PER_NODE, read once; 4 when unset, invalid or 0.
uint64_t kernel_cache_variants_per_node();
// CORVANE_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES, read at every call; 1 when
// unset or invalid, and 0 is a valid value.
uint64_t weight_offload_prefetch_lookahead_nodes();

struct PhaseEntry {
  unsigned __int128 total = 0;
  uint64_t count = 0;
};

// Adds `value` to the phase's total and one to its count, only while the
// phase profile is on. `phase` must be static text.
void record_exec_phase(const char* phase, unsigned __int128 value);
// A copy of the execution-phase profile table, ordered by phase name.
std::map<std::string, PhaseEntry> exec_phase_snapshot();

// Times a phase from construction to destruction; takes no start instant
// unless the phase profile is on.
class PhaseTimer {
 public:
  explicit PhaseTimer(const char* phase);
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer();

 private:
  const char* phase_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// One op type's share of a profiled node loop.
struct OpProfileEntry {
  std::string op_type;
  std::chrono::nanoseconds total{0};
  uint64_t calls = 0;
};

// The per-operator profile lines, longest total first (ties keep the given
// order), each line prefixed "[corvane-profile] ".
std::string format_op_profile(std::chrono::nanoseconds total, std::span<const OpProfileEntry> entries);
// Writes format_op_profile to standard error.
void print_op_profile(std::chrono::nanoseconds total, std::span<const OpProfileEntry> entries);

}  // namespace ostrel::tracer
