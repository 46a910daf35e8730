/*
 * Turns a loop into chunk ranges and runs them on the calling thread's installed runtime, on a
 * task pool, or inline. parallel_for_raw counts the chunks, picks the executor, limits the number
 * of tasks and passes a LoopJob to run_loop_task, which works out its own range from its task
 * number. run_share_slices skips that grouping on the pool and dispatches each slice singly. Both
 * look at the nesting flags before dispatching, so a loop started inside a task becomes one inline
 * call.
 */
#include "ostrel/parallel/task_runtime/parallel_for.h"

#include <algorithm>
#include <array>
#include <span>

#include "ostrel/parallel/task_runtime/task_budget.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

thread_local ParallelRuntime* t_runtime = nullptr;
thread_local bool t_in_runtime_task = false;

// The job record lives on the dispatching thread's stack for the loop.
struct LoopJob {
  uint64_t chunks;
  uint64_t tasks;
  const void* closure;
  ChunkRangeFn body;
};

void run_loop_task(void* data, uint64_t t) {
  const auto& job = *static_cast<const LoopJob*>(data);
  ChunkRange r = split_task_range(job.chunks, job.tasks, t);
  if (r.first < r.end) job.body(job.closure, r.first, r.end);
}

// A share-slice loop: chunk s is slice s.
struct ShareJob {
  const void* closure;
  ChunkRangeFn body;
};

void run_share_task(void* data, uint64_t s) {
  const auto& job = *static_cast<const ShareJob*>(data);
  job.body(job.closure, s, s + 1);
}

}  // namespace

void install_parallel_runtime(ParallelRuntime* runtime) { t_runtime = runtime; }
ParallelRuntime* installed_parallel_runtime() { return t_runtime; }

RuntimeTaskScope::RuntimeTaskScope() : saved_(t_in_runtime_task) { t_in_runtime_task = true; }
RuntimeTaskScope::~RuntimeTaskScope() { t_in_runtime_task = saved_; }
bool in_runtime_task() { return t_in_runtime_task; }

ChunkRange split_task_range(uint64_t n, uint64_t tasks, uint64_t t) {
  support::check_invariant(tasks != 0, "attempt to divide by zero");
  // For n = 100 and 8 tasks, q = 12 and r = 4: task 3 covers 12 * 3 + 3 = 39 up to 52, and task 4
  // covers 52 up to 64. With more tasks than chunks q is 0 and the later ranges are empty.
  uint64_t q = n / tasks, r = n % tasks;
  uint64_t first = q * t + std::min(r, t);
  uint64_t end = first + q + (t < r ? 1 : 0);
  return {first, end};
}

void run_share_slices(uint64_t slices, const void* closure, ChunkRangeFn body) {
  if (slices == 0) return;
  auto run_inline = [&] { body(closure, 0, slices); };
  if (slices < 2 || in_task_body() || in_runtime_task()) return run_inline();
  // A null pool lets parallel_for_raw consider the runtime. With a chunk length of 1, chunk
  // numbers equal slice numbers, but one call may then cover several slices.
  if (installed_parallel_runtime() != nullptr) return parallel_for_raw(nullptr, slices, 1, 1, closure, body);
  const TaskPoolRecord& record = process_task_pool();
  if (record.thread_count() < 2) return run_inline();
  ShareJob job{closure, body};
  if (!record.try_dispatch(slices, &run_share_task, &job, ChunkClaim::Shares)) run_inline();
}

void check_piece_length(uint64_t chunk) { support::check_invariant(chunk != 0, "chunk size must be non-zero"); }

void parallel_for_raw(const TaskPoolRecord* pool, uint64_t items, uint64_t chunk, uint64_t min_chunks_per_task,
                      const void* closure, ChunkRangeFn body) {
  support::check_invariant(chunk != 0, "chunk size must be greater than zero");
  // Rounding up this way cannot overflow, as items + chunk - 1 could for a huge item count.
  const uint64_t n = items / chunk + (items % chunk != 0 ? 1 : 0);
  if (n == 0) return;
  auto run_inline = [&] { body(closure, 0, n); };
  if (in_task_body() || in_runtime_task()) return run_inline();

  ParallelRuntime* runtime = pool == nullptr ? installed_parallel_runtime() : nullptr;
  const bool use_runtime = runtime != nullptr && runtime->try_engage();
  const TaskPoolRecord* record = nullptr;
  uint64_t threads;
  if (use_runtime) {
    threads = available_parallelism();
  } else {
    record = pool != nullptr ? pool : &process_task_pool();
    threads = record->thread_count();
  }
  if (threads < 2) return run_inline();

  const uint64_t g = std::max<uint64_t>(min_chunks_per_task, 1);
  uint64_t tasks = n / g;
  uint64_t twice;
  // If doubling overflows, the true cap exceeds every 64-bit task count, so leaving tasks alone
  // gives the same result.
  if (!__builtin_mul_overflow(threads, uint64_t{2}, &twice)) tasks = std::min(tasks, twice);
  if (tasks <= 1) return run_inline();

  LoopJob job{n, tasks, closure, body};
  if (use_runtime) {
    runtime->run_tasks(tasks, &job, &run_loop_task);
    return;
  }
  if (!record->try_dispatch(tasks, &run_loop_task, &job)) run_inline();
}

}  // namespace ostrel::cpu
