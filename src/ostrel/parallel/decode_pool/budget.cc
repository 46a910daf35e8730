/*
 * Works out how many threads decoding may use and applies that bound. The thread setting becomes a
 * budget, the budget sizes a pool that is built once on first use, and thread-local state tells
 * code on the current thread which pool and cap apply. run_in_decode_pool switches the pool for a
 * body of work, while run_with_decode_budget only sets a cap, which decode_driver_pool reads.
 * Failures to build the pool come back as text, and notices are printed at most once per process.
 */
#include "ostrel/parallel/decode_pool/budget.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "ostrel/parallel/task_runtime/task_budget.h"
#include "support/env.h"
#include "support/internal_error.h"
#include "support/thread_name.h"

namespace ostrel::cpu::decode {
namespace {

// Optional "+" and digits fitting 64 bits, nothing else (no trimming).
std::optional<uint64_t> strict_u64(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string_view s = *v;
  // Only one sign is dropped: "+8" gives 8, while "++8" and "+" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both tests are needed: ec catches overflow and missing digits, p catches trailing text as in
  // "8x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::string> setting() { return support::env_value(kDecodeThreadsVar); }
// The view points into s, so the string must outlive it; a temporary from setting() lasts until
// the full expression ends.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::atomic<bool> g_notice_printed{false};
std::atomic<bool> g_pin_notice_printed{false};
std::atomic<bool> g_budget_applied{false};

// Null means the process pool. Pool workers set this once as they start; other threads set it
// through PoolScope.
thread_local const TaskPoolRecord* t_pool = nullptr;
// Zero means that no cap is in force.
thread_local uint64_t t_cap = 0;
// Lets run_with_decode_budget look for a stored build failure without causing the build itself.
std::atomic<bool> g_bounded_built{false};

// Sets the calling thread's data-parallel pool for a scope.
class PoolScope {
 public:
  // Saving the old pool lets scopes nest, and the destructor restores it even when the body
  // throws.
  explicit PoolScope(const TaskPoolRecord* pool) : saved_(t_pool) { t_pool = pool; }
  ~PoolScope() { t_pool = saved_; }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  const TaskPoolRecord* saved_;
};

}  // namespace

std::optional<uint64_t> decode_thread_budget_for(std::optional<std::string_view> value, uint64_t a) {
  // The default grows with the logarithm of a, which must be at least 1: a = 1 gives 0 + 1 = 1, a
  // = 16 gives 4 + 1 = 5, and the limit of 8 is reached from a = 65.
  const uint64_t d = std::min<uint64_t>({static_cast<uint64_t>(std::bit_width(a - 1)) + 1, a, 8});
  auto n = strict_u64(value);
  if (!n) return d;
  // An explicit zero means no bound, which is not the same as an unset or unreadable value.
  if (*n == 0) return std::nullopt;
  return std::min(*n, a);
}

std::optional<uint64_t> decode_thread_budget() {
  return decode_thread_budget_for(view_of(setting()), available_parallelism());
}

std::optional<uint64_t> decode_pool_budget_for(std::optional<std::string_view> value, uint64_t a,
                                               const std::optional<CpuList>& allowed,
                                               const std::optional<CoreTopology>& topology,
                                               DecodePlacement placement) {
  // Only the exact text "0" gives no budget; "00" or "+0" parses to zero and takes the halving
  // rule below.
  if (value && *value == "0") return std::nullopt;
  if (auto n = strict_u64(value)) {
    if (*n >= 1) return std::min(*n, a);
    // a = 16 gives 15 / 2 = 7; a = 1 or 2 gives 0, which is raised to 1.
    return std::min(a, std::max<uint64_t>(1, (a - 1) / 2));
  }
  // No performance-level core count on this host: the placement rule.
  const uint64_t c = allowed ? std::min<uint64_t>(allowed->size(), a) : a;
  const uint64_t half = std::max<uint64_t>(1, (c - 1) / 2);
  uint64_t w = half;
  if (topology) {
    const uint64_t u = allowed ? count_execution_units(*topology, *allowed) : topology->physical_cores();
    // With 16 allowed CPUs on 8 execution units, half is 7: Spread gives 8, any other placement
    // min(7, 8) = 7. A unit count of zero leaves half in place.
    if (u >= 1) w = placement == DecodePlacement::Spread ? u : std::min(half, u);
  }
  // An empty CPU list makes c zero and c - 1 wrap round, yet this clamp still gives 1.
  return std::max<uint64_t>(1, std::min(w, c));
}

std::optional<uint64_t> decode_pool_budget(const std::optional<CpuList>& allowed) {
  auto placement = decode_placement_env();
  if (auto* e = std::get_if<std::string>(&placement))
    throw support::InternalError(fmt::format("invalid CPU scheduler configuration: {}", *e));
  return decode_pool_budget_for(view_of(setting()), available_parallelism(), allowed, process_topology(),
                                std::get<DecodePlacement>(placement));
}

bool pin_decode_worker(const CpuList& cpus, uint64_t worker) {
  support::check_invariant(!cpus.empty(), "decode worker pinned without a CPU list");
  // Workers wrap round the list: with CPUs {2, 4, 6}, worker 4 takes index 1, which is CPU 4.
  const uint64_t cpu = cpus[worker % cpus.size()];
  const std::optional<std::string> failure = pin_current_thread(cpu);
  if (!failure) return true;
  // exchange returns the old value, so one worker prints even if several fail together. Pinning is
  // optional, and the worker carries on.
  if (!g_pin_notice_printed.exchange(true))
    std::fprintf(stderr, "corvane: decode-pool CPU affinity unavailable; continuing without pinning (%s)\n",
                 fmt::format("{}; decode worker for cpu {} runs unpinned", *failure, cpu).c_str());
  return false;
}

BoundedPool build_bounded_worker_pool(std::optional<uint64_t> count) {
  // Callers tell three results apart: monostate for no bound, text for a failure, a record for a
  // usable pool.
  if (!count) return std::monostate{};
  auto policy = resolve_affinity_policy();
  if (auto* e = std::get_if<std::string>(&policy)) return *e;
  const AffinityPolicy p = std::get<AffinityPolicy>(policy);
  if (p.notice && !g_notice_printed.exchange(true))
    std::fprintf(stderr,
                 "corvane: native CPU worker affinity policy: %s. This configures CPU kernels only and does not "
                 "select the decode backend\n",
                 p.notice->c_str());
  TaskPoolBuildOptions options;
  // Decode runs the same products step after step: each thread keeps its
  // own share of the weight columns (warm in its caches), and the workers
  // stay awake across the gap between two steps, whose wake-up would
  // otherwise cost more than the step's own work.
  options.affine = true;
  options.min_spin = std::chrono::microseconds{500};
  // The hook runs on the worker threads, so it keeps its own copy of the list and refers to no
  // local variable.
  const std::optional<CpuList> cpus = p.cpus;
  auto record = std::make_shared<TaskPoolRecord>();
  // The raw pointer keeps the hook from owning the record. The record is made before the pool and
  // filled in place, so the address the workers store stays the right one.
  options.before_worker_loop = [cpus, raw = record.get()](size_t i) {
    support::set_current_thread_name(fmt::format("corvane-decode-{}", i));
    // Nested parallel work on a worker then finds this same pool, and run_in_decode_pool sees that
    // it is already inside.
    t_pool = raw;
    if (cpus && !cpus->empty()) (void)pin_decode_worker(*cpus, i);
  };
  try {
    // The dispatching thread computes its share of every dispatch, so the
    // pool keeps count - 1 workers beside it: `count` threads take part,
    // the budget's bound on decode-time parallelism.
    *record = build_task_pool(*count, options);
    return record;
  } catch (const std::exception& e) {
    return fmt::format("failed to build {} pool: {}", kDecodeThreadsVar, e.what());
  }
}

const BoundedPool& bounded_decode_pool() {
  // The static is initialised once, and other first callers wait for it. A returned failure is
  // kept as well, so later calls give the same text without another attempt.
  static const BoundedPool pool = [] {
    BoundedPool p = build_bounded_worker_pool(decode_thread_budget());
    // The flag rises just before the static is complete; a reader that sees it waits in
    // bounded_decode_pool() for the finished value.
    g_bounded_built.store(true, std::memory_order_release);
    return p;
  }();
  return pool;
}

const TaskPoolRecord& current_data_parallel_pool() { return t_pool != nullptr ? *t_pool : process_task_pool(); }

uint64_t decode_parallelism_cap() { return t_cap; }
// The new cap replaces the outer one, even if it is larger, until the scope ends.
DecodeCapScope::DecodeCapScope(uint64_t cap) : saved_(t_cap) { t_cap = cap; }
DecodeCapScope::~DecodeCapScope() { t_cap = saved_; }

std::optional<std::string> run_in_decode_pool(const std::function<void()>& body) {
  const BoundedPool& pool = bounded_decode_pool();
  // The body does not run when the pool could not be built.
  if (const auto* e = std::get_if<std::string>(&pool)) return *e;
  const auto* record = std::get_if<std::shared_ptr<TaskPoolRecord>>(&pool);
  if (record == nullptr || t_pool == record->get()) {
    body();
    return std::nullopt;
  }
  // The body stays on the calling thread; only the pool that current_data_parallel_pool() returns
  // there changes.
  PoolScope scope(record->get());
  body();
  return std::nullopt;
}

std::optional<std::string> run_with_decode_budget(const std::function<void()>& body) {
  // Setting a cap must not build the pool, so a failure is reported only if a build has already
  // been tried.
  if (g_bounded_built.load(std::memory_order_acquire)) {
    if (const auto* e = std::get_if<std::string>(&bounded_decode_pool())) return *e;
  }
  const auto budget = decode_thread_budget();
  if (!budget) {
    body();
    return std::nullopt;
  }
  // Kept at one or more because a cap of zero would read as no cap.
  DecodeCapScope cap(std::max<uint64_t>(*budget, 1));
  body();
  return std::nullopt;
}

const TaskPoolRecord& decode_driver_pool() {
  // Under a cap this builds the bounded pool on first use; any result other than a pool falls
  // through to the current one.
  if (t_cap != 0) {
    if (const auto* record = std::get_if<std::shared_ptr<TaskPoolRecord>>(&bounded_decode_pool())) return **record;
  }
  return current_data_parallel_pool();
}

std::string budget_pool_notice(uint64_t budget, uint64_t pool_threads, const std::optional<std::string>& task_threads) {
  if (pool_threads == budget)
    return fmt::format(
        "corvane: CPU decode budget {} bounded the global data-parallel pool, capping prefill parallelism at {} "
        "workers",
        budget, budget);
  // Zero or unreadable text counts as not set, so the message names the variable only when it gave
  // a size.
  const bool task_set = task_threads && support::parse_u64(std::string_view(*task_threads), true).value_or(0) != 0;
  const std::string reason = task_set ? fmt::format("CORVANE_CPU_TASK_THREADS={} sizes it at {} workers",
                                                    support::trim_unicode_space(*task_threads), pool_threads)
                                      : fmt::format("its size, {} workers, was fixed when it was first built",
                                                    pool_threads);
  return fmt::format(
      "corvane: CPU decode budget {}: the global data-parallel pool was already built and cannot be resized ({}); "
      "set {} before the first inference{} to bound prefill parallelism",
      budget, reason, kDecodeThreadsVar, task_set ? " and leave CORVANE_CPU_TASK_THREADS unset" : "");
}

std::optional<std::string> apply_cpu_decode_budget() {
  // Checked before the once-only flag, so a bad configuration is reported on each call, not just
  // the first.
  if (auto e = validate_cpu_scheduler_config()) return e;
  if (g_budget_applied.exchange(true)) return std::nullopt;
  const auto raw = setting();
  if (!raw) return std::nullopt;
  auto n = strict_u64(std::string_view(support::trim_unicode_space(*raw)));
  if (!n || *n == 0) return std::nullopt;
  const uint64_t budget = std::min(*n, available_parallelism());
  const auto& topo = process_topology();
  // A core count of zero is treated as unknown and gives no warning. With 8 physical cores and 16
  // threads, a budget of 12 warns and suggests 8.
  if (topo && topo->physical_cores() != 0 && budget > topo->physical_cores()) {
    const uint64_t p = topo->physical_cores();
    std::fprintf(stderr, "%s\n",
                 fmt::format("corvane: CPU decode budget {} exceeds the {} physical cores available to this process; "
                             "the surplus workers are SMT siblings that contend rather than add throughput, and they "
                             "cost both CPU per inference and a larger one-off pool construction. Consider {}={} "
                             "unless a measurement on this host says otherwise",
                             budget, p, kDecodeThreadsVar, p)
                     .c_str());
  }
  // The provider's data-parallel loops run on its task pool, which follows
  // the budget only where nothing else fixed its size: say which happened.
  const uint64_t threads = process_task_pool().thread_count();
  std::fprintf(stderr, "%s\n",
               budget_pool_notice(budget, threads, support::env_value("CORVANE_CPU_TASK_THREADS")).c_str());
  return std::nullopt;
}

}  // namespace ostrel::cpu::decode
