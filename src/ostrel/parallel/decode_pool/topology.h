// Core topology, decode affinity selectors and worker placement of the
// persistent decode pool. The host's physical cores come from sysfs; the
// NUMA node set from /sys/devices/system/node. Everything else works over
// plain CPU lists, so tests feed it made-up hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::cpu::decode {

inline constexpr const char* kAffinityVar = "CORVANE_CPU_DECODE_AFFINITY";
inline constexpr const char* kPlacementVar = "CORVANE_CPU_DECODE_PLACEMENT";
inline constexpr const char* kDecodeThreadsVar = "CORVANE_CPU_DECODE_THREADS";

using CpuList = std::vector<uint64_t>;

// Physical cores, each a non-empty sorted list of logical CPUs, ordered by
// their lowest CPU; a CPU belongs to at most one core.
struct CoreTopology {
  std::vector<CpuList> cores;
  uint64_t physical_cores() const { return cores.size(); }
};

// The cores normalised: CPUs taken by an earlier core dropped, each list
// sorted and deduplicated, empty cores dropped, cores sorted by first CPU.
CoreTopology normalize_topology(std::vector<CpuList> cores);

// Reads the cores from `<sys_cpu_root>/cpu<N>/topology/thread_siblings_list`;
// none when nothing can be read.
std::optional<CoreTopology> detect_core_topology(const std::string& sys_cpu_root = "/sys/devices/system/cpu");
// The host's topology, detected once per process.
const std::optional<CoreTopology>& process_topology();

// Parses a kernel CPU list text such as "0-3,8,10-11".
std::optional<CpuList> parse_cpu_list(std::string_view text);
// The CPUs this process may run on (its affinity mask); none when unreadable.
std::optional<CpuList> allowed_cpus();

CpuList primary_cpus_per_core(const CoreTopology& t, const CpuList& cpus);
uint64_t count_execution_units(const CoreTopology& t, const CpuList& cpus);

enum class DecodePlacement : uint8_t { Compact, Spread };
CpuList select_decode_cpus(const CpuList& cpus, const std::optional<CoreTopology>& t, bool spread);

struct DecodeAffinity {
  enum class Kind : uint8_t { Off, Compact, Node, NumaSplit };
  Kind kind = Kind::Off;
  uint64_t node = 0;
  bool operator==(const DecodeAffinity&) const = default;
};
// Debug form: Off, Compact, Node(3), NumaSplit.
std::string debug_text(const DecodeAffinity& a);

template <class T>
using Parsed = std::variant<T, std::string>;  // the value or an error text

Parsed<DecodePlacement> parse_decode_placement(std::optional<std::string_view> value);
// CORVANE_CPU_DECODE_PLACEMENT as set now (read on every call).
Parsed<DecodePlacement> decode_placement_env();
Parsed<DecodeAffinity> parse_decode_affinity(std::optional<std::string_view> value);
std::string numa_node_list(const std::optional<std::vector<uint64_t>>& nodes);
Parsed<DecodeAffinity> resolve_decode_affinity(std::optional<std::string_view> value,
                                               const std::optional<std::vector<uint64_t>>& nodes);

// NUMA nodes of the host (ascending), from sysfs; none when there is no
// node directory or only one node.
std::optional<std::vector<uint64_t>> host_numa_nodes();
// The CPUs of one node, from sysfs.
std::optional<CpuList> node_cpus(uint64_t node);

Parsed<DecodeAffinity> resolve_decode_affinity_env();
// The placement setting and then the affinity setting; the first error text.
std::optional<std::string> validate_cpu_scheduler_config();

// The affinity policy: success with the CPUs to pin workers to (none: leave
// them unpinned) and an optional notice, or an error text.
struct AffinityPolicy {
  std::optional<CpuList> cpus;
  std::optional<std::string> notice;
};
Parsed<AffinityPolicy> resolve_affinity_policy();

// One group of decode workers.
struct DecodeGroup {
  CpuList cpus;  // empty: unpinned
  uint64_t node = 0;
  uint64_t workers = 0;
};
struct PlacementResult {
  std::vector<DecodeGroup> groups;
  bool reduced = false;
};
PlacementResult build_decode_placement(const std::optional<CpuList>& allowed, uint64_t workers,
                                       const std::optional<CoreTopology>& t, uint64_t host_threads, uint64_t reserved);

// What a worker found out about its own CPU mask.
struct AffinityObservation {
  enum class Kind : uint8_t { NotQueried, Cpus, QueryFailed, Unsupported };
  Kind kind = Kind::NotQueried;
  CpuList cpus;
  std::string error;
};
enum class PinState : uint8_t { NoneRequested, Pinned, PinFailed };
struct WorkerPlacementRecord {
  uint64_t worker = 0;
  std::optional<uint64_t> requested_cpu;
  AffinityObservation observation;
  PinState pin = PinState::NoneRequested;
};
enum class PlacementVerdict : uint8_t {
  UnobservableQueryUnsupported,
  UnobservableQueryFailed,
  UnobservableTopologyUndetected,
  OneWorkerPerPhysicalCore,
  SharedCore,
  Unpinned,
};
std::string debug_text(PlacementVerdict v);
PlacementVerdict observe_worker_placement(const std::vector<WorkerPlacementRecord>& records,
                                          const std::optional<CoreTopology>& t);

// Pins the calling thread to one CPU; the error text when it fails.
std::optional<std::string> pin_current_thread(uint64_t cpu);
// The calling thread's CPU mask.
AffinityObservation observe_current_thread();
// Sets the calling thread's CPU mask to exactly `cpus`; the error text when
// it fails.
std::optional<std::string> set_current_thread_cpus(const CpuList& cpus);

}  // namespace ostrel::cpu::decode
