// Parallel-for over the task pool.
//
// A loop of N items is cut into n = ceil(N / C) chunks; the chunks are split
// into at most 2 x P contiguous tasks (P = threads that can take part) with at
// least G chunks each, and the tasks run on the task pool or, when the host
// has installed a parallel runtime on the calling thread and it engages, on
// that runtime. Loops started from inside a task, small loops and loops the
// pool cannot take run inline as one call over every chunk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {

// A parallel runtime that a host may install on one of its threads.
class ParallelRuntime {
 public:
  virtual ~ParallelRuntime() = default;
  // Whether this loop may go to the runtime (false keeps it on the task pool).
  virtual bool try_engage() = 0;
  // Runs tasks 0 .. task_count - 1 (each as job(job_data, t)) and returns when
  // all are done. Each task must run inside a RuntimeTaskScope.
  virtual void run_tasks(uint64_t task_count, void* job_data, TaskJobFn job) = 0;
};

// The calling thread's installed runtime (none by default).
void install_parallel_runtime(ParallelRuntime* runtime);
ParallelRuntime* installed_parallel_runtime();

// Marks the current thread as running a task of the installed runtime.
class RuntimeTaskScope {
 public:
  RuntimeTaskScope();
  ~RuntimeTaskScope();
  RuntimeTaskScope(const RuntimeTaskScope&) = delete;
  RuntimeTaskScope& operator=(const RuntimeTaskScope&) = delete;

 private:
  bool saved_;
};
bool in_runtime_task();

struct ChunkRange {
  uint64_t first;
  uint64_t end;
  bool operator==(const ChunkRange&) const = default;
};

// Task t's chunk range out of n chunks split into T tasks: the first n mod T
// tasks get one chunk more; ranges are contiguous and ascend with t.
ChunkRange split_task_range(uint64_t n, uint64_t tasks, uint64_t t);

// Body of a loop over chunk ranges: (closure, first chunk, end chunk).
using ChunkRangeFn = void (*)(const void* closure, uint64_t first, uint64_t end);

// The untyped loop. `pool` = nullptr means the process-wide task pool.
void parallel_for_raw(const TaskPoolRecord* pool, uint64_t items, uint64_t chunk, uint64_t min_chunks_per_task,
                      const void* closure, ChunkRangeFn body);

// Calls body(first, end) over half-open chunk ranges whose union is
// [0, ceil(items / chunk)). Returns when every chunk is done. chunk = 0 is a
// broken invariant.
template <class Body>
void parallel_for(uint64_t items, uint64_t chunk, uint64_t min_chunks_per_task, const Body& body,
                  const TaskPoolRecord* pool = nullptr) {
  parallel_for_raw(pool, items, chunk, min_chunks_per_task, &body, [](const void* c, uint64_t first, uint64_t end) {
    (*static_cast<const Body*>(c))(first, end);
  });
}

template <class Body>
void parallel_for(uint64_t items, uint64_t chunk, const Body& body) {
  parallel_for(items, chunk, 1, body);
}

// Runs body(i) for i in [0, count) as chunks of one task-pool job, claimed
// one at a time as `claim` says (a thread that falls behind takes fewer).
// Runs everything on the calling thread when nested in a task, when the pool
// has no workers or cannot take the job.
template <class Body>
void dispatch_chunks(uint64_t count, const Body& body, const TaskPoolRecord* pool = nullptr,
                     ChunkClaim claim = ChunkClaim::PoolDefault) {
  auto inline_all = [&] {
    for (uint64_t i = 0; i < count; ++i) body(i);
  };
  if (count <= 1 || in_task_body() || in_runtime_task()) return inline_all();
  const TaskPoolRecord& record = pool != nullptr ? *pool : process_task_pool();
  auto chunk = [](void* data, uint64_t i) { (*static_cast<const Body*>(data))(i); };
  if (!record.try_dispatch(count, chunk, const_cast<Body*>(&body), claim)) inline_all();
}

// Runs body(closure, s, s + 1) once for every slice s of [0, slices) over
// the process-wide task pool as a share job (see ChunkClaim);
// body(closure, 0, slices) once on the calling thread where the loop cannot
// go to the pool. Under an installed parallel runtime the slices go to it
// as a plain parallel_for.
void run_share_slices(uint64_t slices, const void* closure, ChunkRangeFn body);

// Flat runs are memory-bound and cheap per element: two contiguous slices
// per pool thread, once the run is long enough that the hand-off costs less
// than the slices save (a run just written by the pool sits in the other
// cores' caches, where one thread alone reads it slowly). Two, not one: a
// worker that wakes late or is preempted leaves half its share to the
// others instead of holding up the whole run. Each thread takes its own
// share first, so that a run repeated over the same memory, or the next
// flat run over the same items, finds its slices in the caches of the core
// that last touched them.
// Calls body(first, end) over ranges of `items` items of `item_elements`
// elements each.
template <class Body>
void split_flat_run(uint64_t items, uint64_t item_elements, const Body& body) {
  uint64_t elements = 0;
  if (__builtin_mul_overflow(items, item_elements, &elements)) elements = UINT64_MAX;
  if (elements < grain::kFlatRun.min_work || items < 2) {
    body(uint64_t{0}, items);
    return;
  }
  const uint64_t threads = std::max<uint64_t>(process_task_pool().thread_count(), 1);
  const uint64_t floor_items = std::max<uint64_t>(1, grain::kFlatRun.chunk / std::max<uint64_t>(item_elements, 1));
  const uint64_t slices = threads * 2;
  uint64_t per_chunk = std::max(floor_items, items / slices + (items % slices != 0 ? 1 : 0));
  // Whole cache lines per slice where items are single elements.
  if (item_elements == 1) per_chunk = (per_chunk + 15) / 16 * 16;
  struct Slices {
    const Body& body;
    uint64_t items, per_chunk;
  } job{body, items, per_chunk};
  run_share_slices(items / per_chunk + (items % per_chunk != 0 ? 1 : 0), &job,
                   [](const void* c, uint64_t first, uint64_t end) {
                     const auto& j = *static_cast<const Slices*>(c);
                     j.body(first * j.per_chunk, std::min(end * j.per_chunk, j.items));
                   });
}

void check_piece_length(uint64_t chunk);

// Walks a buffer of N elements in chunks of `chunk` elements and calls
// body(chunk index, piece) once per chunk (the last piece may be shorter).
template <class T, class Body>
void parallel_for_chunks(std::span<T> buffer, uint64_t chunk, const Body& body, const TaskPoolRecord* pool = nullptr) {
  const uint64_t total = buffer.size();
  auto run = [&](uint64_t first, uint64_t end) {
    check_piece_length(chunk);
    for (uint64_t c = first; c < end; ++c) {
      uint64_t begin = c * chunk;
      uint64_t stop = begin + chunk < total ? begin + chunk : total;
      body(c, buffer.subspan(begin, stop - begin));
    }
  };
  parallel_for(total, chunk, 1, run, pool);
}

}  // namespace ostrel::cpu
