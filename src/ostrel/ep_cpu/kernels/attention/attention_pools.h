// How the attention kernels spread independent items over the worker pools:
// on the persistent decode pool when the calling thread is a marked decode
// thread, else on the task pool (inline when nested in a task or when the
// pool is busy). Items write disjoint outputs and take no locks.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ostrel/parallel/decode_pool/spmd_dispatch.h"
#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu::attn {

// Threads a parallel attention loop started here can use.
inline uint64_t attention_threads() { return decode::decode_pool_threads(); }

// body(i) for every i < count.
template <class Body>
void run_items(uint64_t count, const Body& body) {
  if (decode::usable_spmd_pool() != nullptr) return decode::dispatch_items(count, body);
  dispatch_chunks(count, body);
}

// body(r) for r < rows: over the decode pool's participants, or in
// contiguous runs of at least `min_rows` rows and at most two runs per task
// pool thread; serial when that leaves one run.
template <class Body>
void run_rows(uint64_t rows, uint64_t min_rows, const Body& body) {
  if (decode::SpmdPool* pool = decode::usable_spmd_pool()) {
    if (pool->workers() < 2) {
      for (uint64_t r = 0; r < rows; ++r) body(r);
      return;
    }
    return decode::dispatch_items(rows, body);
  }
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
