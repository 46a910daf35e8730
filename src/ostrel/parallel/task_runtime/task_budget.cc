/*
 * Works out how many threads the CPU pools may use from environment settings, the affinity mask
 * and the kernel's CPU topology. task_thread_count takes an explicit setting first; otherwise it
 * forms a base from the decode setting and the usable CPUs and adjusts it by the physical core
 * count. Failed reads turn into nullopt or 1, so a thread count always comes out.
 */
#include "ostrel/parallel/task_runtime/task_budget.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "support/env.h"

namespace ostrel::cpu {
namespace {

std::optional<uint64_t> read_u64_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  return support::parse_u64(text, /*trim=*/true);
}

std::optional<uint64_t> detect_physical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  // Core ids can repeat across packages, so the pair identifies a core; hardware threads of one
  // core collapse into one entry.
  std::set<std::pair<uint64_t, uint64_t>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    auto package = read_u64_file(base + "physical_package_id");
    auto core = read_u64_file(base + "core_id");
    // One unreadable CPU voids the whole count, since a partial set would report too few cores.
    if (!package || !core) return std::nullopt;
    cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

}  // namespace

uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint64_t>(count) : 1;
}

std::optional<uint64_t> physical_core_count() {
  // The topology is read once, so later affinity changes do not alter this count, unlike
  // available_parallelism().
  static const std::optional<uint64_t> cores = detect_physical_cores();
  return cores;
}

std::optional<uint64_t> decode_threads_env() {
  auto raw = support::env_value("CORVANE_CPU_DECODE_THREADS");
  auto n = support::parse_u64(raw ? std::optional<std::string_view>(*raw) : std::nullopt, /*trim=*/false);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

uint64_t fallback_task_thread_count(uint64_t base, std::optional<uint64_t> physical_cores) {
  uint64_t cores = base;
  if (physical_cores && *physical_cores >= 1) cores = std::max<uint64_t>(std::min(*physical_cores, base), 1);
  // A base of 16 with 4 physical cores gives max(1, 4, 8) = 8; with 12 cores it gives 12.
  return std::max({uint64_t{1}, cores, std::min<uint64_t>(base, 8)});
}

uint64_t task_thread_count() {
  auto raw = support::env_value("CORVANE_CPU_TASK_THREADS");
  auto n = support::parse_u64(raw ? std::optional<std::string_view>(*raw) : std::nullopt, /*trim=*/true);
  // An explicit setting is used as it stands, even above the number of usable CPUs.
  if (n && *n != 0) return *n;
  // The decode budget stands in for the CPU count but, as the decode pools
  // do, stops at the CPUs this process may use: more threads than CPUs
  // would only take turns on them.
  const uint64_t cpus = available_parallelism();
  const uint64_t base = std::min(decode_threads_env().value_or(cpus), cpus);
  return fallback_task_thread_count(base, physical_core_count());
}

}  // namespace ostrel::cpu
