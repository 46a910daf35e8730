// The decode thread budget (CORVANE_CPU_DECODE_THREADS) read four ways, and
// the bounded decode pool it sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/parallel/decode_pool/topology.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu::decode {

// The bounded decode pool's size: min(ceil(log2 A) + 1, A, 8) by default,
// none for a valid zero, min(n, A) for n >= 1 (A: available hardware
// threads). Read at each call.
std::optional<uint64_t> decode_thread_budget();
std::optional<uint64_t> decode_thread_budget_for(std::optional<std::string_view> setting, uint64_t available);

// The persistent decode pool's worker budget (see the placement rules).
std::optional<uint64_t> decode_pool_budget(const std::optional<CpuList>& allowed);
std::optional<uint64_t> decode_pool_budget_for(std::optional<std::string_view> setting, uint64_t available,
                                               const std::optional<CpuList>& allowed,
                                               const std::optional<CoreTopology>& topology, DecodePlacement placement);

// Start of a bounded decode pool worker: binds the thread to CPU
// cpus[worker mod size]. A failed bind leaves the worker unpinned and, once
// per process, says why on standard error. Returns whether it is pinned.
bool pin_decode_worker(const CpuList& cpus, uint64_t worker);

// A pool of exactly `count` workers named "corvane-decode-{i}" (pinned to the
// affinity policy's CPUs when it gives some), none for no count, or an error.
using BoundedPool = std::variant<std::monostate, std::shared_ptr<TaskPoolRecord>, std::string>;
BoundedPool build_bounded_worker_pool(std::optional<uint64_t> count);
// The process-wide bounded decode pool, built at first use.
const BoundedPool& bounded_decode_pool();

// The data-parallel pool of the calling thread: the bounded decode pool
// while the thread works inside it, else the process-wide task pool.
const TaskPoolRecord& current_data_parallel_pool();

// The calling thread's decode worker cap (0: unset): when set, the decode
// drivers plan for that many threads and run their chunks on the bounded
// decode pool.
uint64_t decode_parallelism_cap();
class DecodeCapScope {
 public:
  explicit DecodeCapScope(uint64_t cap);
  ~DecodeCapScope();
  DecodeCapScope(const DecodeCapScope&) = delete;
  DecodeCapScope& operator=(const DecodeCapScope&) = delete;

 private:
  uint64_t saved_;
};

// Runs `body` inside the bounded decode pool (built here at first use): the
// calling thread becomes one of the pool's participants for the call, so the
// body's data-parallel loops run on the pool. Inline when the budget opts out
// of a pool or the thread already works in it. Returns the pool's build error
// ("failed to build CORVANE_CPU_DECODE_THREADS pool: ...") without running.
std::optional<std::string> run_in_decode_pool(const std::function<void()>& body);
// Runs `body` on the calling thread with its decode cap set from the budget
// (unchanged when the budget opts out). Never builds the pool; returns its
// build error when an earlier build failed.
std::optional<std::string> run_with_decode_budget(const std::function<void()>& body);
// The pool the decode drivers run their chunks on: the bounded decode pool
// when the thread's cap is set and the pool exists, else the thread's own.
const TaskPoolRecord& decode_driver_pool();

// Validates the scheduler settings and, once per process, applies the budget
// to the global data-parallel pool with notices on standard error.
std::optional<std::string> apply_cpu_decode_budget();
// The notice of an applied budget, given the global pool's thread count (the
// dispatching thread counted) and CORVANE_CPU_TASK_THREADS as set.
std::string budget_pool_notice(uint64_t budget, uint64_t pool_threads, const std::optional<std::string>& task_threads);

}  // namespace ostrel::cpu::decode
