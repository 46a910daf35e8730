// The CPU provider's process-wide task pool.
//
// A dispatching thread publishes one job (a callback, an untyped job-data
// pointer and a chunk count) into one of eight job slots, runs chunks of it
// itself and returns once every chunk has finished. Workers scan the slots
// whose bit is set in the active-slot mask, claim chunks through an atomic
// countdown or from their own share of the job (ChunkClaim), spin for an
// adaptive window when idle and then sleep on a shared wake word. Nothing is locked: a compare-and-exchange on the free-slot mask
// gives each published slot exactly one owning dispatcher.
//
// An exception that escapes a chunk body is caught on the thread that ran it;
// the job's other chunks still run, and the dispatching thread then throws
// support::InternalError with a fixed message once the slot is free again.
#pragma once

#include <string>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <pthread.h>

namespace ostrel::cpu {

// One chunk of a job: (job data, chunk index).
using TaskJobFn = void (*)(void* job_data, uint64_t chunk);

inline constexpr size_t kTaskSlotCount = 8;
inline constexpr char kTaskPanicMessage[] =
    "a CPU task-runtime body panicked; re-raised on the dispatching thread after every task finished";

// The name of worker `index`: the task pool is also the process's global
// data-parallel (prefill) pool, so its workers carry the prefill name
// "tolv-prefill-{}". Past 99 workers the prefix gives way so that the index
// stays whole within the 15 bytes a thread name may hold.
std::string prefill_thread_name(size_t index);

// One job slot: three 128-byte lines so that the two polled countdowns and the
// job description never share a line.
struct alignas(128) TaskSlot {
  alignas(128) std::atomic<int64_t> unclaimed{0};
  alignas(128) std::atomic<int64_t> unfinished{0};
  alignas(128) TaskJobFn job = &TaskSlot::unpublished_job;
  void* job_data = nullptr;
  std::atomic<uint8_t> failed{0};

  // Placeholder callback of a slot that was never published; the publish
  // protocol never lets anyone claim a chunk of such a slot.
  static void unpublished_job(void* job_data, uint64_t chunk);
};

// How one job's chunks reach the threads.
enum class ChunkClaim : uint8_t {
  // The pool's own way (see TaskPool's constructor).
  PoolDefault,
  // One contiguous share per participant (worker i's share i, the
  // dispatching thread's the last); a participant runs its own share first
  // and then takes what is left of the others. The same chunk of a repeated
  // job, and the same part of the data in consecutive jobs cut alike (one
  // op's output rows, the next op's input rows), then mostly run on the
  // thread whose caches still hold them.
  Shares,
  // One chunk at a time, from the last down, to whichever thread asks:
  // threads running at the same time work on neighbouring chunks.
  Countdown,
};

// Where each participant of a share job claims its chunks: a share of
// the job's chunks, its next chunk in the low 32 bits and its end in the
// high 32 bits of one word, so that a claim (fetch-and-add) reads both from
// one publish.
struct alignas(64) ShareCursor {
  std::atomic<uint64_t> word{0};
};
inline constexpr size_t kMaxAffineParticipants = 64;

// The shared state, owned jointly by the pool record and every worker.
class alignas(128) TaskPool {
 public:
  // `affine`: the pool's jobs are claimed in shares unless dispatched as
  // countdown jobs (else the other way round; see ChunkClaim). `min_spin`:
  // the shortest time an idle worker spins before it sleeps.
  explicit TaskPool(bool affine = false, std::chrono::microseconds min_spin = std::chrono::microseconds{20});
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the job on the process-wide pool (built on first use). Returns true
  // when every chunk has finished, false without running anything when the
  // pool cannot take the job (no workers, shut down, no free slot): the
  // caller then runs the whole range itself. n = 0 returns true at once.
  // Throws support::InternalError (kTaskPanicMessage) when a chunk failed, and
  // std::bad_alloc when chunks only ran out of memory.
  static bool try_dispatch(uint64_t n, TaskJobFn job, void* job_data);

  // The same on this pool; `workers` is the number of workers it started.
  // A job of more than 2^31 chunks, or on a pool of more than
  // kMaxAffineParticipants threads, is claimed through the countdown.
  bool dispatch(size_t workers, uint64_t n, TaskJobFn job, void* job_data,
                ChunkClaim claim = ChunkClaim::PoolDefault);

  // Claims and runs chunks of slot `slot` until none is left unclaimed and
  // returns how many this thread ran. A slot index of 8 or more is a broken
  // invariant.
  static uint64_t run_slot_chunks(TaskPool& pool, size_t slot);
  // The same for a share job, as participant `me`.
  static uint64_t run_slot_shares(TaskPool& pool, size_t slot, size_t me);

  // Body of worker thread `index`; returns only after the shutdown flag is set.
  static void worker_main(std::shared_ptr<TaskPool> pool, size_t index);

  // Stores the shutdown flag and wakes every sleeper.
  void shut_down();

  bool is_shut_down() const { return shutdown_.load(std::memory_order_acquire) != 0; }
  uint64_t workers_started() const { return started_.load(std::memory_order_acquire); }
  uint32_t free_slot_mask() const { return free_mask_.load(std::memory_order_acquire); }

 private:
  alignas(128) std::atomic<uint32_t> active_mask_{0};
  alignas(128) std::atomic<uint32_t> wake_{0};
  alignas(128) std::atomic<uint64_t> started_{0};
  std::unique_ptr<TaskSlot[]> slots_;
  std::atomic<uint32_t> free_mask_{0xFF};
  std::atomic<uint8_t> shutdown_{0};
  // Per slot, kMaxAffineParticipants cursors and the number of shares of
  // the slot's job (0: a job claimed through the countdown).
  std::unique_ptr<ShareCursor[]> shares_;
  std::unique_ptr<std::atomic<uint32_t>[]> share_count_;
  bool affine_;
  std::chrono::microseconds min_spin_;
};

// The pool record: the shared state, the worker thread handles (kept, never
// joined) and the number of workers actually started.
struct TaskPoolRecord {
  std::shared_ptr<TaskPool> pool;
  std::vector<pthread_t> handles;
  size_t workers = 0;

  // Threads that take part in a job: the workers plus the dispatching thread.
  size_t thread_count() const { return workers + 1; }
  bool try_dispatch(uint64_t n, TaskJobFn job, void* job_data, ChunkClaim claim = ChunkClaim::PoolDefault) const {
    return pool->dispatch(workers, n, job, job_data, claim);
  }
};

// Knobs of a pool build that only tests change.
struct TaskPoolBuildOptions {
  std::chrono::seconds readiness_limit{120};
  // Runs on each worker thread before it enters its loop.
  std::function<void(size_t)> before_worker_loop;
  // See TaskPool's constructor.
  bool affine = false;
  std::chrono::microseconds min_spin{20};
};

// Builds a pool for a thread budget B (counting the dispatching thread):
// B - 1 workers when B >= 2, none otherwise. Throws support::InternalError
// with the readiness message when the workers do not come up in time.
TaskPoolRecord build_task_pool(uint64_t budget, const TaskPoolBuildOptions& options = {});

// The process-wide pool record, built with task_thread_count() on first use.
const TaskPoolRecord& process_task_pool();

// Threads of `pool`, the dispatching one included; the process-wide pool's
// when null.
inline size_t pool_thread_count(const TaskPoolRecord* pool) {
  return (pool != nullptr ? *pool : process_task_pool()).thread_count();
}

// True while the calling thread runs a chunk of a task-pool job.
bool in_task_body();

// The calling thread's index among the workers of the pool whose loop it
// runs; nothing on any other thread (a dispatching thread).
std::optional<size_t> current_worker_index();

}  // namespace ostrel::cpu
