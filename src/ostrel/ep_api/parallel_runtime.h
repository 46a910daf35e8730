// The task runtime a thread has installed, as kernels find it. The worker
// pools install one (ScopedParallelRuntime) around the code that may run
// kernels; a kernel asks try_engage() before it hands work over.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace ostrel::ep {

// A non-owning job: call(ctx, task_index).
struct TaskJob {
  void* ctx = nullptr;
  void (*call)(void* ctx, uint64_t task) = nullptr;
  void operator()(uint64_t task) const { call(ctx, task); }
};

// The gate word reads all ones once the runtime accepts kernel work.
inline constexpr uint32_t kGateEngaged = 0xFFFFFFFFu;

struct ParallelRuntime {
  // Runs `job` for task indices 0..n-1 on the runtime's threads and returns
  // when all have run.
  using DispatchFn = void (*)(void* data, uint64_t n, TaskJob job);

  DispatchFn dispatch = nullptr;
  void* data = nullptr;
  std::atomic<uint32_t>* gate = nullptr;  // optional

  // The runtime installed on this thread, or null.
  static const ParallelRuntime* installed();
  // Whether this thread is running a task of a runtime right now.
  static bool in_task();

  // Whether a kernel may hand work to the runtime now. Until the runtime has
  // engaged the gate, calls are throttled and only an occasional probe (an
  // eight-task job that does nothing) reaches the runtime. Never fails:
  // when in doubt it answers false.
  static bool try_engage();

  // Runs `job` for every task index: nothing for 0, on the calling thread for
  // 1, through the installed runtime otherwise (on the calling thread when
  // none is installed). Each task runs with the in-task flag set.
  static void run_tasks(uint64_t n, TaskJob job);

  template <typename F>
    requires std::is_invocable_v<F&, uint64_t>
  static void run_tasks(uint64_t n, F&& f) {
    auto* fp = &f;
    run_tasks(n, TaskJob{const_cast<void*>(static_cast<const void*>(fp)), [](void* ctx, uint64_t t) {
                           (*static_cast<std::remove_reference_t<F>*>(ctx))(t);
                         }});
  }
};

// Installs `runtime` on the current thread for the scope's lifetime and
// restores whatever was installed before.
class ScopedParallelRuntime {
 public:
  explicit ScopedParallelRuntime(const ParallelRuntime* runtime);
  ~ScopedParallelRuntime();
  ScopedParallelRuntime(const ScopedParallelRuntime&) = delete;
  ScopedParallelRuntime& operator=(const ScopedParallelRuntime&) = delete;

 private:
  const ParallelRuntime* previous_;
};

}  // namespace ostrel::ep
