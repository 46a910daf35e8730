/*
 * Runs indexed tasks through the runtime installed on the current thread and decides when kernels
 * may hand work to it. The runtime pointer and the in-task flag are thread-local, so run_tasks
 * wraps a dispatched job to set the flag on whichever thread runs it. The gate word can be shared
 * by several threads and is advanced here by compare-and-exchange.
 */
#include "ostrel/ep_api/parallel_runtime.h"

namespace ostrel::ep {
namespace {

thread_local const ParallelRuntime* t_runtime = nullptr;
thread_local bool t_in_task = false;

// Restores the in-task flag on every exit path, exceptions included.
class InTaskScope {
 public:
  InTaskScope() : previous_(t_in_task) { t_in_task = true; }
  ~InTaskScope() { t_in_task = previous_; }
  InTaskScope(const InTaskScope&) = delete;
  InTaskScope& operator=(const InTaskScope&) = delete;

 private:
  bool previous_;
};

void run_flagged(void* ctx, uint64_t task) {
  const TaskJob& inner = *static_cast<const TaskJob*>(ctx);
  InTaskScope scope;
  inner(task);
}

bool probe(const ParallelRuntime& rt) {
  TaskJob nothing{nullptr, [](void*, uint64_t) {}};
  rt.dispatch(rt.data, 8, nothing);
  // Read only after dispatch returns, so an engagement made during the job is seen.
  return rt.gate->load(std::memory_order_acquire) == kGateEngaged;
}

}  // namespace

const ParallelRuntime* ParallelRuntime::installed() { return t_runtime; }
bool ParallelRuntime::in_task() { return t_in_task; }

bool ParallelRuntime::try_engage() {
  const ParallelRuntime* rt = t_runtime;
  if (rt == nullptr || rt->gate == nullptr) return true;
  std::atomic<uint32_t>& gate = *rt->gate;
  uint32_t cur = gate.load(std::memory_order_acquire);
  if (cur == kGateEngaged) return true;
  // Low half: calls still to skip; high half: the current skip interval
  // (0 while warming up).
  for (;;) {
    uint32_t hi = cur >> 16;
    uint32_t lo = cur & 0xFFFFu;
    uint32_t next;
    bool fire;
    if (hi == 0) {
      // Values 0 to 7 each probe, then the first interval of 64 begins.
      next = lo > 6 ? (64u << 16) | 64u : lo + 1;
      fire = true;
    } else if (lo != 0) {
      next = (hi << 16) | (lo - 1);
      fire = false;
    } else {
      // Doubles from 64 up to a cap of 1024.
      uint32_t interval = hi >= 512 ? 1024 : hi * 2;
      next = (interval << 16) | interval;
      fire = true;
    }
    // Failure reloads cur and the step is worked out again, so one thread alone acts on each
    // transition.
    if (gate.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (!fire) return false;
      if (rt->dispatch == nullptr) return false;
      return probe(*rt);
    }
    if (cur == kGateEngaged) return false;
  }
}

void ParallelRuntime::run_tasks(uint64_t n, TaskJob job) {
  if (n == 0) return;
  const ParallelRuntime* rt = t_runtime;
  if (n == 1 || rt == nullptr || rt->dispatch == nullptr) {
    for (uint64_t t = 0; t < n; ++t) {
      InTaskScope scope;
      job(t);
    }
    return;
  }
  // Passing the address of job relies on dispatch returning only after all tasks have run.
  rt->dispatch(rt->data, n, TaskJob{&job, &run_flagged});
}

ScopedParallelRuntime::ScopedParallelRuntime(const ParallelRuntime* runtime) : previous_(t_runtime) {
  t_runtime = runtime;
}

ScopedParallelRuntime::~ScopedParallelRuntime() { t_runtime = previous_; }

}  // namespace ostrel::ep
