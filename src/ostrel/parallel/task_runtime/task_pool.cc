#include "ostrel/parallel/task_runtime/task_pool.h"

#include <new>

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "ostrel/memory/host_allocator.h"
#include "ostrel/parallel/task_runtime/task_budget.h"
#include "support/internal_error.h"
#include "support/thread_name.h"

namespace ostrel::cpu {

namespace {
// Bits of a slot's `failed`.
constexpr uint8_t kChunkPanicked = 1;
constexpr uint8_t kChunkOutOfMemory = 2;
}  // namespace

std::string prefill_thread_name(size_t index) { return support::indexed_thread_name("tolv-prefill", index); }
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr Micros kMaxSpinWindow{500};
constexpr Micros kYieldInterval{10};
constexpr uint64_t kSpinPollsBeforeYield = 4096;
constexpr size_t kWorkerStackBytes = size_t{2} << 20;

thread_local bool t_in_task_body = false;
thread_local std::optional<size_t> t_worker_index;
thread_local std::optional<uint64_t> t_dispatcher_id;
std::atomic<uint64_t> g_next_dispatcher_id{0};

inline void spin_hint() { __builtin_ia32_pause(); }

struct WorkerStart {
  std::shared_ptr<TaskPool> pool;
  size_t index;
  std::function<void(size_t)> before_loop;
};

void* worker_entry(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  support::set_current_thread_name(prefill_thread_name(start->index));
  // A thread's first allocation sets up its malloc arena (a large mapping,
  // trimmed and protected: several system calls). Made here, before the
  // worker reports ready, it is not paid inside the first kernel a worker
  // runs.
  void* volatile warm = std::malloc(64);
  std::free(warm);
  if (start->before_loop) start->before_loop(start->index);
  TaskPool::worker_main(std::move(start->pool), start->index);
  return nullptr;
}

// Restores the in-task-body flag however the chunk ends.
struct TaskBodyScope {
  bool saved = t_in_task_body;
  TaskBodyScope() { t_in_task_body = true; }
  ~TaskBodyScope() { t_in_task_body = saved; }
};

}  // namespace

void TaskSlot::unpublished_job(void*, uint64_t) {
  throw support::InternalError(
      "internal error: entered unreachable code: an unpublished CPU task-runtime slot was claimed");
}

TaskPool::TaskPool(bool affine, Micros min_spin)
    : slots_(std::make_unique<TaskSlot[]>(kTaskSlotCount)),
      shares_(std::make_unique<ShareCursor[]>(kTaskSlotCount * kMaxAffineParticipants)),
      share_count_(std::make_unique<std::atomic<uint32_t>[]>(kTaskSlotCount)),
      affine_(affine),
      min_spin_(min_spin) {}

bool in_task_body() { return t_in_task_body; }
std::optional<size_t> current_worker_index() { return t_worker_index; }

uint64_t TaskPool::run_slot_chunks(TaskPool& pool, size_t slot_index) {
  if (slot_index >= kTaskSlotCount) {
    throw support::InternalError(fmt::format("index out of bounds: the len is {} but the index is {}",
                                             kTaskSlotCount, slot_index));
  }
  TaskSlot& slot = pool.slots_[slot_index];
  uint64_t ran = 0;
  if (slot.unclaimed.load(std::memory_order_acquire) < 1) return 0;
  do {
    int64_t old = slot.unclaimed.fetch_sub(1, std::memory_order_acquire);
    if (old <= 0) break;
    auto chunk = static_cast<uint64_t>(old - 1);
    TaskJobFn job = slot.job;
    void* data = slot.job_data;
    try {
      TaskBodyScope scope;
      job(data, chunk);
    } catch (const std::bad_alloc&) {
      slot.failed.fetch_or(kChunkOutOfMemory, std::memory_order_relaxed);
    } catch (...) {
      // The payload is dropped here; the dispatcher raises a fixed message.
      slot.failed.fetch_or(kChunkPanicked, std::memory_order_relaxed);
    }
    slot.unfinished.fetch_sub(1, std::memory_order_release);
    ++ran;
  } while (slot.unclaimed.load(std::memory_order_acquire) > 0);
  return ran;
}

uint64_t TaskPool::run_slot_shares(TaskPool& pool, size_t slot_index, size_t me) {
  if (slot_index >= kTaskSlotCount) {
    throw support::InternalError(fmt::format("index out of bounds: the len is {} but the index is {}",
                                             kTaskSlotCount, slot_index));
  }
  TaskSlot& slot = pool.slots_[slot_index];
  ShareCursor* cursors = pool.shares_.get() + slot_index * kMaxAffineParticipants;
  const uint32_t count = pool.share_count_[slot_index].load(std::memory_order_acquire);
  uint64_t ran = 0;
  for (uint32_t k = 0; k < count; ++k) {
    std::atomic<uint64_t>& word = cursors[(me + k) % count].word;
    // A look first, so that scanning spent shares writes nothing.
    for (uint64_t w = word.load(std::memory_order_acquire); (w & 0xFFFFFFFFu) < (w >> 32);
         w = word.load(std::memory_order_acquire)) {
      // The claim and the share's end come from one word: a claim that
      // lands on a newer job's cursor reads that job's end and, through the
      // acquire, its description.
      const uint64_t got = word.fetch_add(1, std::memory_order_acquire);
      if ((got & 0xFFFFFFFFu) >= (got >> 32)) break;
      TaskJobFn job = slot.job;
      void* data = slot.job_data;
      try {
        TaskBodyScope scope;
        job(data, got & 0xFFFFFFFFu);
      } catch (const std::bad_alloc&) {
        slot.failed.fetch_or(kChunkOutOfMemory, std::memory_order_relaxed);
      } catch (...) {
        slot.failed.fetch_or(kChunkPanicked, std::memory_order_relaxed);
      }
      slot.unfinished.fetch_sub(1, std::memory_order_release);
      ++ran;
    }
  }
  return ran;
}

bool TaskPool::dispatch(size_t workers, uint64_t n, TaskJobFn job, void* job_data, ChunkClaim claim) {
  if (n == 0) return true;
  if (workers == 0 || is_shut_down()) return false;
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;  // a countdown holds at most INT64_MAX chunks
  // A share cursor holds chunk indices in 32 bits, with room for the
  // claims that overshoot a spent share.
  const bool shares_fit = workers + 1 <= kMaxAffineParticipants && n < (uint64_t{1} << 31);
  const bool affine =
      shares_fit && (claim == ChunkClaim::Shares || (claim == ChunkClaim::PoolDefault && affine_));

  if (!t_dispatcher_id) t_dispatcher_id = g_next_dispatcher_id.fetch_add(1, std::memory_order_relaxed);
  const size_t home = *t_dispatcher_id % kTaskSlotCount;

  // Claim a free slot, starting at the home slot and going round.
  size_t s = kTaskSlotCount;
  uint32_t mask = free_mask_.load(std::memory_order_acquire);
  for (;;) {
    s = kTaskSlotCount;
    for (size_t k = 0; k < kTaskSlotCount; ++k) {
      size_t cand = (home + k) % kTaskSlotCount;
      if (mask & (1u << cand)) {
        s = cand;
        break;
      }
    }
    if (s == kTaskSlotCount) return false;
    if (free_mask_.compare_exchange_weak(mask, mask & ~(1u << s), std::memory_order_acquire,
                                         std::memory_order_acquire)) {
      break;
    }
  }

  // Publish: the job description first, then the countdown that makes it
  // claimable, then the bit and the wake word that make workers look.
  TaskSlot& slot = slots_[s];
  slot.job = job;
  slot.job_data = job_data;
  slot.failed.store(0, std::memory_order_relaxed);
  slot.unfinished.store(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (affine) {
    // Share q of workers + 1: worker q's, the last one the dispatcher's.
    const uint64_t parts = workers + 1;
    ShareCursor* cursors = shares_.get() + s * kMaxAffineParticipants;
    share_count_[s].store(static_cast<uint32_t>(parts), std::memory_order_release);
    for (uint64_t q = 0; q < parts; ++q) {
      const uint64_t first = n / parts * q + std::min(n % parts, q);
      const uint64_t end = first + n / parts + (q < n % parts ? 1 : 0);
      cursors[q].word.store(end << 32 | first, std::memory_order_release);
    }
  } else {
    share_count_[s].store(0, std::memory_order_release);
    slot.unclaimed.store(static_cast<int64_t>(n), std::memory_order_release);
  }
  active_mask_.fetch_or(1u << s, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();

  if (affine) {
    run_slot_shares(*this, s, workers);
  } else {
    run_slot_chunks(*this, s);
  }

  // Every worker may be busy elsewhere; the dispatcher only waits for chunks
  // already claimed, never sleeps.
  for (uint64_t polls = 1; slot.unfinished.load(std::memory_order_acquire) != 0; ++polls) {
    spin_hint();
    if (polls % kSpinPollsBeforeYield == 0) sched_yield();
  }

  active_mask_.fetch_and(~(1u << s), std::memory_order_release);
  slot.unclaimed.store(0, std::memory_order_relaxed);
  const uint8_t failed = slot.failed.load(std::memory_order_acquire);
  free_mask_.fetch_or(1u << s, std::memory_order_release);
  if (failed & kChunkPanicked) throw support::InternalError(kTaskPanicMessage);
  // Running out of memory is no broken invariant: it reaches the caller as
  // such, and the step that allocated can name itself.
  if (failed & kChunkOutOfMemory) throw std::bad_alloc();
  return true;
}

void TaskPool::worker_main(std::shared_ptr<TaskPool> pool, size_t index) {
  TaskPool& p = *pool;
  t_worker_index = index;
  p.started_.fetch_add(1, std::memory_order_release);
  uint32_t observed = p.wake_.load(std::memory_order_acquire);
  const Micros min_window = std::min(p.min_spin_, kMaxSpinWindow);
  Micros window = min_window;
  while (!p.is_shut_down()) {
    // Scan the slots that hold a published job, starting at the home slot.
    uint32_t active = p.active_mask_.load(std::memory_order_acquire);
    uint64_t ran = 0;
    for (size_t k = 0; k < kTaskSlotCount; ++k) {
      size_t s = (index + k) % kTaskSlotCount;
      if (!(active & (1u << s))) continue;
      // A mode read from the slot's previous job finds that job spent and
      // runs nothing; the next scan reads the current one.
      ran += p.share_count_[s].load(std::memory_order_acquire) != 0 ? run_slot_shares(p, s, index)
                                                                     : run_slot_chunks(p, s);
    }
    if (ran > 0) {
      window = std::min(window * 2, kMaxSpinWindow);
      observed = p.wake_.load(std::memory_order_acquire);
      continue;
    }
    uint32_t now_word = p.wake_.load(std::memory_order_acquire);
    if (now_word != observed) {
      observed = now_word;
      continue;
    }

    // Spin for the window, then park on the wake word.
    const auto start = Clock::now();
    auto next_yield = Micros::zero();
    bool woke = false;
    for (uint64_t polls = 1;; ++polls) {
      if (p.is_shut_down()) return;
      if (p.wake_.load(std::memory_order_acquire) != observed) {
        woke = true;
        break;
      }
      if (polls < kSpinPollsBeforeYield) {
        spin_hint();
        if (polls % 64 == 0 && Clock::now() - start >= window) break;
        continue;
      }
      auto elapsed = std::chrono::duration_cast<Micros>(Clock::now() - start);
      if (elapsed >= window) break;
      if (elapsed >= next_yield) {
        sched_yield();
        next_yield = elapsed + kYieldInterval;
      } else {
        spin_hint();
      }
    }
    if (woke) {
      window = std::min(window * 2, kMaxSpinWindow);
      continue;
    }
    // atomic::wait sleeps only while the word still equals `observed`, so a
    // publish between the check and the sleep is never lost.
    p.wake_.wait(observed, std::memory_order_acquire);
    // A worker that keeps sleeping shortens its window back towards the
    // shortest one; one that keeps finding work lengthens it again.
    window = std::max(window / 2, min_window);
  }
}

void TaskPool::shut_down() {
  shutdown_.store(1, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
}

TaskPoolRecord build_task_pool(uint64_t budget, const TaskPoolBuildOptions& options) {
  TaskPoolRecord record;
  record.pool = std::make_shared<TaskPool>(options.affine, options.min_spin);
  const uint64_t wanted = budget >= 2 ? budget - 1 : 0;

  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr) pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  for (uint64_t i = 0; i < wanted; ++i) {
    auto start = std::make_unique<WorkerStart>(WorkerStart{record.pool, i, options.before_worker_loop});
    pthread_t handle;
    if (pthread_create(&handle, have_attr ? &attr : nullptr, &worker_entry, start.get()) != 0) break;
    start.release();  // now owned by the worker thread
    pthread_detach(handle);
    record.handles.push_back(handle);
  }
  if (have_attr) pthread_attr_destroy(&attr);
  record.workers = record.handles.size();

  // Readiness: every started worker announces itself once it enters its loop.
  const auto begin = Clock::now();
  for (uint64_t polls = 1; record.pool->workers_started() < record.workers; ++polls) {
    if (polls < kSpinPollsBeforeYield) {
      spin_hint();
      continue;
    }
    sched_yield();
    if (Clock::now() - begin < options.readiness_limit) continue;
    uint64_t announced = record.pool->workers_started();
    if (announced >= record.workers) break;
    record.pool->shut_down();
    throw support::InternalError(fmt::format(
        "CPU task-runtime pool never became ready: {} of {} workers announced within {}s. A worker most "
        "likely died or wedged before entering its loop; failing here rather than spinning on a condition "
        "that can no longer be satisfied.",
        announced, record.workers, options.readiness_limit.count()));
  }
  return record;
}

const TaskPoolRecord& process_task_pool() {
  // Built once and kept for the life of the process; the workers are never
  // stopped, so the record is deliberately never destroyed.
  static const TaskPoolRecord* record = [] {
    static std::optional<TaskPoolRecord> holder;
    // Jobs in shares: the ops of a run cut their data alike, so each thread
    // mostly reads what it wrote the op before (and, in a decode loop, the
    // same weight rows as at the last step).
    TaskPoolBuildOptions options;
    options.affine = true;
    // A first run creates each node's kernel between its dispatches, and a
    // graph of small nodes leaves gaps of tens to hundreds of microseconds
    // between two products: with a short window the workers park in every
    // gap, and each dispatch then pays a futex wake of them all (on a
    // virtual machine, an interrupt to each sleeping vCPU).
    options.min_spin = std::chrono::microseconds{500};
    holder.emplace(build_task_pool(task_thread_count(), options));
    // Kernels split their outputs over the pool, so with several threads a
    // fresh block is faulted in by all of them at once.
    memory::set_huge_page_advice(holder->thread_count() <= 1);
    return &*holder;
  }();
  return *record;
}

bool TaskPool::try_dispatch(uint64_t n, TaskJobFn job, void* job_data) {
  if (n == 0) return true;
  return process_task_pool().try_dispatch(n, job, job_data);
}

}  // namespace ostrel::cpu
