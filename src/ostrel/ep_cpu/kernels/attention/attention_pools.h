// How the attention kernels spread independent items over the worker pools.
// Items write disjoint outputs and take no locks.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ostrel/ep_cpu/task_runtime/parallel_for.h"
#include "ostrel/ep_cpu/task_runtime/task_pool.h"

namespace ostrel::cpu::attn {

// Threads that take part in a parallel attention loop started here: 1 inside
// a task body (nested loops run inline), else the task pool's.
inline uint64_t attention_threads() {
  if (in_task_body() || in_runtime_task()) return 1;
  return process_task_pool().thread_count();
}

// body(i) for every i < count, one item per claimed chunk, so uneven items
// balance themselves; inline when nested or when the pool is busy.
template <class Body>
void run_items(uint64_t count, const Body& body) {
  dispatch_chunks(count, body);
}

// body(r) for r < rows, in contiguous runs of at least `min_rows` rows and at
// most two runs per thread; serial when that leaves one run.
template <class Body>
void run_rows(uint64_t rows, uint64_t min_rows, const Body& body) {
  const uint64_t threads = attention_threads();
  const uint64_t tasks = std::min(rows / std::max<uint64_t>(1, min_rows), 2 * threads);
  if (threads < 2 || tasks <= 1) {
    for (uint64_t r = 0; r < rows; ++r) body(r);
    return;
  }
  auto task = [&](uint64_t t) {
    const ChunkRange range = split_task_range(rows, tasks, t);
    for (uint64_t r = range.first; r < range.end; ++r) body(r);
  };
  dispatch_chunks(tasks, task);
}

}  // namespace ostrel::cpu::attn
