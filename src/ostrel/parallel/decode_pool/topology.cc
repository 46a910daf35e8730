/*
 * Turns sysfs text, affinity masks and environment settings into plain CPU lists, and from these
 * works out how many decode workers to run and where. One path reads the host: sibling lists
 * become normalised cores, from which the selection functions pick or order CPUs. A second path
 * parses the selectors, checks a node against the host's NUMA nodes and yields the CPUs to pin to.
 * The last functions apply and read back the calling thread's mask, and the verdict judges the
 * worker records against the topology. Errors travel as returned text or an empty optional, and
 * the only state kept between calls is the cached topology.
 */
#include "ostrel/parallel/decode_pool/topology.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/env.h"

namespace ostrel::cpu::decode {
namespace {

// The result points into the caller's text, so that text must outlive it. Sysfs files end in a
// newline, which would otherwise make the last number unparsable.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// None means the file could not be opened; an empty file gives an empty string, which callers
// treat differently.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
  // from_chars takes no plus sign, so one is removed here; "++5" still fails because the second
  // one remains.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text such as "3x", and the error code catches values beyond 64
  // bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Sibling CPUs each report the same core, so duplicates are the normal input: {0,4}, {1,5}, {4,0},
// {5,1} becomes {0,4}, {1,5}. When lists overlap only in part, the earlier one keeps the shared
// CPU.
CoreTopology normalize_topology(std::vector<CpuList> cores) {
  std::set<uint64_t> taken;
  std::vector<CpuList> out;
  for (CpuList& core : cores) {
    CpuList kept;
    for (uint64_t c : core)
      if (!taken.contains(c)) kept.push_back(c);
    std::sort(kept.begin(), kept.end());
    // Needed because `taken` is updated only after the whole core is filtered, so a CPU repeated
    // within one list gets past the check above.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (uint64_t c : kept) taken.insert(c);
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  // front() is valid since empty cores were dropped, and no two cores tie since they share no CPU.
  std::sort(out.begin(), out.end(), [](const CpuList& a, const CpuList& b) { return a.front() < b.front(); });
  return {std::move(out)};
}

// "0-2,8" gives 0, 1, 2, 8, in text order with duplicates kept. Blank text is a valid empty list,
// while one bad item makes the whole result none.
std::optional<CpuList> parse_cpu_list(std::string_view text) {
  text = trim(text);
  CpuList out;
  if (text.empty()) return out;
  size_t at = 0;
  // The bound includes text.size() so that a trailing comma, as in "0,", produces one more empty
  // item and is rejected.
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    std::string_view part = trim(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto v = parse_index(part);
      if (!v) return std::nullopt;
      out.push_back(*v);
    } else {
      auto a = parse_index(part.substr(0, dash)), b = parse_index(part.substr(dash + 1));
      // Checked before expanding: "5-3" is refused, and so is a range whose ends are more than
      // 65536 apart. The order test comes first because the unsigned difference would wrap.
      if (!a || !b || *b < *a || *b - *a > 65536) return std::nullopt;
      for (uint64_t c = *a; c <= *b; ++c) out.push_back(c);
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// A CPU whose sibling file is missing or malformed is skipped instead of failing the detection;
// the result is none only when the directory cannot be opened or no CPU is left.
std::optional<CoreTopology> detect_core_topology(const std::string& sys_cpu_root) {
  std::error_code ec;
  std::vector<std::pair<uint64_t, CpuList>> found;
  for (const auto& entry : std::filesystem::directory_iterator(sys_cpu_root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    auto index = parse_index(std::string_view(name).substr(3));
    // Entries such as "cpufreq" fail the number parse. The plus test is separate because
    // parse_index would accept "cpu+1" as CPU 1.
    if (!index || name[3] == '+') continue;
    auto text = read_file(entry.path().string() + "/topology/thread_siblings_list");
    if (!text) continue;
    auto cpus = parse_cpu_list(*text);
    if (!cpus || cpus->empty()) continue;
    found.emplace_back(*index, std::move(*cpus));
  }
  if (ec || found.empty()) return std::nullopt;
  // Directory order is unspecified, and normalisation favours earlier cores, so sorting by CPU
  // index makes the result repeatable.
  std::sort(found.begin(), found.end());
  std::vector<CpuList> cores;
  for (auto& [cpu, siblings] : found) cores.push_back(std::move(siblings));
  return normalize_topology(std::move(cores));
}

const std::optional<CoreTopology>& process_topology() {
  // A failed detection is cached as well, so later calls do not retry it.
  static const std::optional<CoreTopology> topology = detect_core_topology();
  return topology;
}

std::optional<CpuList> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so a thread that is already pinned sees its own narrowed mask
  // here.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  CpuList out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(static_cast<uint64_t>(c));
  return out;
}

// Picks the lowest allowed CPU of each core; a CPU listed in no core counts as a core of its own.
// With cores {0,4}, {1,5} and CPUs 1, 4, 5, 9 the result is 1, 4, 9, ascending.
CpuList primary_cpus_per_core(const CoreTopology& t, const CpuList& cpus) {
  const std::set<uint64_t> allowed(cpus.begin(), cpus.end());
  std::set<uint64_t> in_core, out;
  for (const CpuList& core : t.cores) {
    // Runs over the full core before the search below can break out; otherwise siblings after the
    // chosen CPU would look coreless and be added at the end.
    for (uint64_t c : core) in_core.insert(c);
    for (uint64_t c : core)
      if (allowed.contains(c)) {
        out.insert(c);
        break;
      }
  }
  for (uint64_t c : cpus)
    if (!in_core.contains(c)) out.insert(c);
  return {out.begin(), out.end()};
}

// Counts cores with at least one allowed CPU, plus allowed CPUs that belong to no core. Cores
// {0,4}, {1,5} with CPUs 1, 4, 5, 9 give 3.
uint64_t count_execution_units(const CoreTopology& t, const CpuList& cpus) {
  const std::set<uint64_t> allowed(cpus.begin(), cpus.end());
  std::set<uint64_t> in_core;
  uint64_t units = 0;
  for (const CpuList& core : t.cores) {
    bool any = false;
    for (uint64_t c : core) {
      in_core.insert(c);
      any = any || allowed.contains(c);
    }
    units += any;
  }
  // Walks the set, not `cpus`, so a repeated CPU is counted once.
  for (uint64_t c : allowed) units += !in_core.contains(c);
  return units;
}

// Reorders the CPUs without dropping any distinct one; the order matters to a caller that takes
// them from the front. With cores {0,4}, {1,5} and all four CPUs allowed, spread gives 0, 1, 4, 5
// (the first two on separate cores) and compact gives 0, 4, 1, 5 (the first two on one core).
// Without a topology the input comes back unchanged.
CpuList select_decode_cpus(const CpuList& cpus, const std::optional<CoreTopology>& t, bool spread) {
  if (!t) return cpus;
  const std::set<uint64_t> allowed(cpus.begin(), cpus.end());
  const CpuList primary = primary_cpus_per_core(*t, cpus);
  std::set<uint64_t> taken;
  CpuList out;
  auto take = [&](uint64_t c) {
    // Filters out siblings outside the allowed set and keeps each CPU's first position, so the
    // passes below may overlap.
    if (allowed.contains(c) && taken.insert(c).second) out.push_back(c);
  };
  if (spread) {
    for (uint64_t c : primary) take(c);
  } else {
    for (uint64_t p : primary)
      for (const CpuList& core : t->cores)
        if (std::find(core.begin(), core.end(), p) != core.end()) {
          for (uint64_t c : core) take(c);
          break;
        }
  }
  // Adds what is left: the second siblings after a spread pass, and in compact mode the CPUs that
  // no core lists.
  for (uint64_t c : cpus) take(c);
  return out;
}

std::string debug_text(const DecodeAffinity& a) {
  switch (a.kind) {
    case DecodeAffinity::Kind::Off: return "Off";
    case DecodeAffinity::Kind::Compact: return "Compact";
    case DecodeAffinity::Kind::Node: return fmt::format("Node({})", a.node);
    case DecodeAffinity::Kind::NumaSplit: return "NumaSplit";
  }
  return "Off";
}

// Unset, blank and "compact" mean the same. Matching is case-sensitive after trimming.
Parsed<DecodePlacement> parse_decode_placement(std::optional<std::string_view> value) {
  const std::string_view v = value ? trim(*value) : std::string_view();
  if (v.empty() || v == "compact") return DecodePlacement::Compact;
  if (v == "spread") return DecodePlacement::Spread;
  return fmt::format("{}=`{}` is not a recognized placement mode; accepted modes are {}", kPlacementVar, v,
                     "`compact` (default), `spread`");
}

// Checks syntax only; whether a node exists is decided in resolve_decode_affinity.
Parsed<DecodeAffinity> parse_decode_affinity(std::optional<std::string_view> value) {
  const std::string_view raw = value.value_or("");
  const std::string_view v = trim(raw);
  if (!value || v.empty() || v == "0" || v == "off") return DecodeAffinity{};
  if (v == "compact") return DecodeAffinity{DecodeAffinity::Kind::Compact, 0};
  if (v == "numa-split") return DecodeAffinity{DecodeAffinity::Kind::NumaSplit, 0};
  if (v.starts_with("node:")) {
    // The index is trimmed separately, so "node: 3" is accepted as node 3.
    if (auto n = parse_index(trim(v.substr(5)))) return DecodeAffinity{DecodeAffinity::Kind::Node, *n};
    return fmt::format(
        "{}=`{}` is not a valid NUMA node selector; expected `node:<index>` with a non-negative integer index",
        kAffinityVar, raw);
  }
  return fmt::format("{}=`{}` is not a recognized affinity mode; accepted modes are {}", kAffinityVar, raw,
                     "`off`, `compact`, `node:<index>`, `numa-split`");
}

std::string numa_node_list(const std::optional<std::vector<uint64_t>>& nodes) {
  if (nodes && !nodes->empty()) return fmt::format("available NUMA nodes are [{}]", fmt::join(*nodes, ", "));
  return "NUMA topology is unavailable on this host (single NUMA node or a platform without discoverable NUMA "
         "topology), so no node selector can be honored";
}

// Adds the host check to the parse. Without a node list every node selector is refused, even
// "node:0", while the other modes do not depend on it.
Parsed<DecodeAffinity> resolve_decode_affinity(std::optional<std::string_view> value,
                                               const std::optional<std::vector<uint64_t>>& nodes) {
  auto unusable = [&](std::string_view shown) -> Parsed<DecodeAffinity> {
    return fmt::format("{}=`{}` is not a usable decode-affinity selector; accepted modes are {}; {}", kAffinityVar,
                       shown, "`off`, `compact`, `node:<index>`, `numa-split`", numa_node_list(nodes));
  };
  auto parsed = parse_decode_affinity(value);
  // The parser's own message is dropped for one that also lists the host's nodes.
  if (std::holds_alternative<std::string>(parsed)) return unusable(trim(value.value_or("")));
  const DecodeAffinity a = std::get<DecodeAffinity>(parsed);
  if (a.kind != DecodeAffinity::Kind::Node) return a;
  if (nodes && std::find(nodes->begin(), nodes->end(), a.node) != nodes->end()) return a;
  // Rebuilt from the parsed number, so "node:+7" is reported as "node:7".
  return unusable(fmt::format("node:{}", a.node));
}

std::optional<std::vector<uint64_t>> host_numa_nodes() {
  auto text = read_file("/sys/devices/system/node/online");
  if (!text) return std::nullopt;
  auto nodes = parse_cpu_list(*text);
  // "0-1" yields nodes 0 and 1; a host reporting just "0" yields none, which makes node selectors
  // unusable there.
  if (!nodes || nodes->size() < 2) return std::nullopt;
  return nodes;
}

// A node without CPUs has a blank list and so gives an empty list, not none.
std::optional<CpuList> node_cpus(uint64_t node) {
  auto text = read_file(fmt::format("/sys/devices/system/node/node{}/cpulist", node));
  if (!text) return std::nullopt;
  return parse_cpu_list(*text);
}

Parsed<DecodeAffinity> resolve_decode_affinity_env() {
  const auto raw = support::env_value(kAffinityVar);
  // The view borrows from `raw`, which lives until the call returns; the result holds a number or
  // its own string.
  return resolve_decode_affinity(raw ? std::optional<std::string_view>(*raw) : std::nullopt, host_numa_nodes());
}

Parsed<DecodePlacement> decode_placement_env() {
  const auto raw = support::env_value(kPlacementVar);
  return parse_decode_placement(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

std::optional<std::string> validate_cpu_scheduler_config() {
  auto p = decode_placement_env();
  if (auto* e = std::get_if<std::string>(&p)) return *e;
  auto a = resolve_decode_affinity_env();
  if (auto* e = std::get_if<std::string>(&a)) return *e;
  return std::nullopt;
}

Parsed<AffinityPolicy> resolve_affinity_policy() {
  const auto raw = support::env_value(kAffinityVar);
  // Returns before any sysfs read when the setting is unset or blank.
  if (!raw || trim(*raw).empty()) return AffinityPolicy{};
  auto a = resolve_decode_affinity_env();
  if (auto* e = std::get_if<std::string>(&a)) return *e;
  const DecodeAffinity aff = std::get<DecodeAffinity>(a);
  AffinityPolicy policy;
  // Compact takes the current mask, and a node selector takes the node's CPUs that the mask
  // allows: node CPUs 8-15 with mask 0-9 leave 8 and 9. Off and numa-split return no CPUs, as does
  // a node whose list or mask cannot be read.
  if (aff.kind == DecodeAffinity::Kind::Compact) {
    policy.cpus = allowed_cpus();
  } else if (aff.kind == DecodeAffinity::Kind::Node) {
    auto cpus = node_cpus(aff.node);
    auto allowed = allowed_cpus();
    if (cpus && allowed) {
      CpuList both;
      for (uint64_t c : *cpus)
        if (std::find(allowed->begin(), allowed->end(), c) != allowed->end()) both.push_back(c);
      policy.cpus = std::move(both);
    }
  }
  return policy;
}

// Lowers the worker count to leave `reserved` CPUs free, and always returns one group. With an
// unknown mask or nothing reserved, the count stays as asked.
PlacementResult build_decode_placement(const std::optional<CpuList>& allowed, uint64_t workers,
                                       const std::optional<CoreTopology>& t, uint64_t host_threads, uint64_t reserved) {
  const uint64_t c = allowed ? allowed->size() : 0;
  const uint64_t d = host_threads != 0 ? std::min(host_threads, c) : c;
  // Physical cores usable by this process, capped by the thread limit; 0 means unknown and selects
  // the logical CPU rule below.
  const uint64_t e = t && allowed ? std::min<uint64_t>(d, primary_cpus_per_core(*t, *allowed).size()) : 0;
  uint64_t w = workers;
  if (d != 0 && reserved != 0) {
    // When the workers fit on separate cores, whole cores are reserved. With 4 cores and 1
    // reserved, 4 workers become 3, but 2 stay 2. The inner test keeps the subtraction from
    // wrapping, and the maximum keeps one worker.
    if (e != 0 && e >= workers) {
      w = std::max<uint64_t>(1, std::min(e > reserved ? e - reserved : 0, workers));
    } else {
      // With more workers than cores, logical CPUs are counted: on 4 cores with 8 CPUs and 1
      // reserved, 6 workers stay 6 because CPUs are already spare, and 8 become 7.
      w = workers < d ? workers : std::max<uint64_t>(1, d - reserved);
    }
  }
  PlacementResult r;
  r.groups.push_back(DecodeGroup{allowed.value_or(CpuList{}), 0, w});
  r.reduced = w < workers;
  return r;
}

std::string debug_text(PlacementVerdict v) {
  switch (v) {
    case PlacementVerdict::UnobservableQueryUnsupported: return "Unobservable(AffinityQueryUnsupported)";
    case PlacementVerdict::UnobservableQueryFailed: return "Unobservable(AffinityQueryFailed)";
    case PlacementVerdict::UnobservableTopologyUndetected: return "Unobservable(TopologyUndetected)";
    case PlacementVerdict::OneWorkerPerPhysicalCore: return "OneWorkerPerPhysicalCore";
    case PlacementVerdict::SharedCore: return "SharedCore";
    case PlacementVerdict::Unpinned: return "Unpinned";
  }
  return "Unpinned";
}

// The checks run from least to most evidence: any pin requested, masks readable, topology known,
// cores distinct. The first unreadable record decides which query error is returned.
PlacementVerdict observe_worker_placement(const std::vector<WorkerPlacementRecord>& records,
                                          const std::optional<CoreTopology>& t) {
  // A failed pin still counts as requested, so its observed mask is judged below.
  const bool any_pin = std::any_of(records.begin(), records.end(),
                                   [](const auto& r) { return r.pin != PinState::NoneRequested; });
  if (records.empty() || !any_pin) return PlacementVerdict::Unpinned;
  for (const auto& r : records) {
    if (r.observation.kind == AffinityObservation::Kind::QueryFailed)
      return PlacementVerdict::UnobservableQueryFailed;
    if (r.observation.kind == AffinityObservation::Kind::Unsupported)
      return PlacementVerdict::UnobservableQueryUnsupported;
  }
  if (!t) return PlacementVerdict::UnobservableTopologyUndetected;
  std::set<uint64_t> cores_used;
  for (const auto& r : records) {
    // A mask of several CPUs does not fix the worker to one core, so it cannot prove separation.
    if (r.observation.kind != AffinityObservation::Kind::Cpus || r.observation.cpus.size() != 1)
      return PlacementVerdict::SharedCore;
    const uint64_t cpu = r.observation.cpus.front();
    // The top bit keeps a bare CPU number apart from core indexes: coreless CPU 2 must not collide
    // with core 2.
    uint64_t key = (uint64_t{1} << 63) | cpu;  // a CPU in no core stands alone
    for (size_t i = 0; i < t->cores.size(); ++i)
      if (std::find(t->cores[i].begin(), t->cores[i].end(), cpu) != t->cores[i].end()) key = i;
    // With cores {0,4} and {1,5}, workers on 0 and 4 both map to key 0 and share; workers on 0 and
    // 5 map to 0 and 1.
    if (!cores_used.insert(key).second) return PlacementVerdict::SharedCore;
  }
  return PlacementVerdict::OneWorkerPerPhysicalCore;
}

std::optional<std::string> pin_current_thread(uint64_t cpu) {
  // The mask is a fixed-size bitmap, so the number must be checked before it is set.
  if (cpu >= CPU_SETSIZE) return fmt::format("cpu {} is beyond the affinity mask", cpu);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  // The pthread call returns its error number directly and does not report through errno.
  if (rc != 0) return fmt::format("pthread_setaffinity_np failed with error {}", rc);
  return std::nullopt;
}

// One out-of-range CPU returns before the mask is applied, leaving the thread's affinity as it
// was. An empty list makes an empty mask, which Linux refuses.
std::optional<std::string> set_current_thread_cpus(const CpuList& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (uint64_t cpu : cpus) {
    if (cpu >= CPU_SETSIZE) return fmt::format("cpu {} is beyond the affinity mask", cpu);
    CPU_SET(static_cast<int>(cpu), &set);
  }
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) return fmt::format("pthread_setaffinity_np failed with error {}", rc);
  return std::nullopt;
}

// Asks the kernel for the mask in force, so the result shows whether an earlier pin took effect. A
// failed query is recorded in the result for the verdict to report.
AffinityObservation observe_current_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int rc = pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) return {AffinityObservation::Kind::QueryFailed, {}, fmt::format("pthread_getaffinity_np error {}", rc)};
  AffinityObservation o{AffinityObservation::Kind::Cpus, {}, {}};
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) o.cpus.push_back(static_cast<uint64_t>(c));
  return o;
}

}  // namespace ostrel::cpu::decode
