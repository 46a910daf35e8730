/*
 * Checks how loops are cut into ranges, where they run and what happens when a body throws. Most
 * cases build their own pool of 4 threads, so the expected task count is fixed at up to 8; the
 * flat-run and installed-runtime cases depend on the machine and derive their expectations from
 * its thread count. Bodies may run concurrently, so results are gathered in atomics, in disjoint
 * pieces of a buffer or in the locked Calls recorder. The last case checks the Einsum chunk plan
 * on its own, without running a loop.
 */
#include "ostrel/parallel/task_runtime/parallel_for.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "ostrel/parallel/task_runtime/chunk_rules.h"
#include "ostrel/parallel/task_runtime/task_budget.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// Records each body call under a lock, since several pool threads may add at once. Calls arrive in
// no fixed order, so sorted() orders a copy by first chunk before it is compared.
struct Calls {
  std::mutex mu;
  std::vector<ChunkRange> ranges;
  std::vector<std::thread::id> threads;
  void add(uint64_t f, uint64_t e) {
    std::lock_guard lock(mu);
    ranges.push_back({f, e});
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<ChunkRange> sorted() {
    std::lock_guard lock(mu);
    auto r = ranges;
    std::sort(r.begin(), r.end(), [](auto a, auto b) { return a.first < b.first; });
    return r;
  }
};

TEST(SplitTaskRange, FirstTasksTakeTheRemainder) {
  std::vector<ChunkRange> got;
  for (uint64_t t = 0; t < 8; ++t) got.push_back(split_task_range(100, 8, t));
  std::vector<ChunkRange> want = {{0, 13}, {13, 26}, {26, 39}, {39, 52}, {52, 64}, {64, 76}, {76, 88}, {88, 100}};
  EXPECT_EQ(got, want);
  // Here q = 0 and r = 5, so task 6 starts at min(5, 6) = 5 and gets no chunk.
  EXPECT_EQ(split_task_range(5, 8, 6), (ChunkRange{5, 5}));
  EXPECT_THROW(split_task_range(5, 0, 0), support::InternalError);
}

TEST(ParallelFor, SplitsIntoAtMostTwiceTheThreads) {
  struct Case {
    uint64_t budget, items, chunk, min_chunks;
    std::vector<ChunkRange> want;
  };
  std::vector<Case> cases = {
      // P = 4, n = 100: 8 tasks, 13 chunks for the first four, 12 for the rest.
      {4, 100, 1, 1, {{0, 13}, {13, 26}, {26, 39}, {39, 52}, {52, 64}, {64, 76}, {76, 88}, {88, 100}}},
      // P = 8, n = 5: one chunk per task.
      {8, 5, 1, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      // G = 4, n = 7: one task, so inline over everything.
      {8, 7, 1, 4, {{0, 7}}},
      // N <= C: one chunk, inline.
      {8, 10, 16, 1, {{0, 1}}},
      // N = 1000, C = 300: 4 chunks in 4 tasks.
      {4, 1000, 300, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      // No workers: inline.
      {1, 100, 1, 1, {{0, 100}}},
  };
  for (const Case& c : cases) {
    TaskPoolRecord pool = build_task_pool(c.budget);
    Calls calls;
    parallel_for(c.items, c.chunk, c.min_chunks, [&](uint64_t f, uint64_t e) { calls.add(f, e); }, &pool);
    EXPECT_EQ(calls.sorted(), c.want) << "budget " << c.budget << " items " << c.items;
  }
}

// Flat runs tile their items exactly once; a long one gives each pool
// thread more than one slice, so that a worker that wakes late holds up
// only part of its share.
TEST(SplitFlatRun, TilesTheItemsInSlicesOfAtMostHalfAShare) {
  const uint64_t threads = process_task_pool().thread_count();
  // 37 single elements fall below the flat-run minimum of 32768 and run as one call. 1000003 is
  // not a multiple of 16, so the last range must be cut at the item count. Items of 40000 elements
  // exceed the 8192-element slice floor, which then becomes one item.
  for (auto [items, item_elements] : {std::pair<uint64_t, uint64_t>{1000003, 1}, {256, 3136}, {37, 1}, {3, 40000}}) {
    Calls calls;
    split_flat_run(items, item_elements, [&](uint64_t f, uint64_t e) { calls.add(f, e); });
    const auto ranges = calls.sorted();
    uint64_t next = 0;
    for (const ChunkRange& r : ranges) {
      EXPECT_EQ(r.first, next) << items;
      EXPECT_LT(r.first, r.end) << items;
      next = r.end;
    }
    EXPECT_EQ(next, items);
    if (threads >= 2 && items * item_elements >= uint64_t{1} << 20) {
      EXPECT_GT(ranges.size(), threads) << items;
    }
  }
}

TEST(ParallelFor, EmptyLoopRunsNothingAndZeroChunkIsRefused) {
  TaskPoolRecord pool = build_task_pool(4);
  int calls = 0;
  // Zero items make zero chunks, and the loop returns before the body is called even once.
  parallel_for(0, 8, 1, [&](uint64_t, uint64_t) { ++calls; }, &pool);
  EXPECT_EQ(calls, 0);
  try {
    // The chunk length is checked before it is used as a divisor, so the loop throws without
    // calling the body.
    parallel_for(10, 0, 1, [&](uint64_t, uint64_t) { ++calls; }, &pool);
    FAIL();
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), "chunk size must be greater than zero");
  }
  EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, NestedLoopRunsInlineOnTheTaskThread) {
  TaskPoolRecord pool = build_task_pool(4);
  std::atomic<int> inner_calls{0};
  std::atomic<bool> same_thread{true};
  // With 4 threads the 64 outer chunks are capped at 2 * 4 = 8 tasks of 8 chunks each. The inner
  // loop would be split as well if it were not nested; instead its body must see the full range 0
  // to 100 on the outer task's thread.
  parallel_for(
      64, 1, 1,
      [&](uint64_t, uint64_t) {
        auto me = std::this_thread::get_id();
        parallel_for(
            100, 1, 1,
            [&](uint64_t f, uint64_t e) {
              inner_calls.fetch_add(1);
              if (f != 0 || e != 100 || std::this_thread::get_id() != me) same_thread.store(false);
            },
            &pool);
      },
      &pool);
  EXPECT_EQ(inner_calls.load(), 8);  // one inline call per outer task
  EXPECT_TRUE(same_thread.load());
}

TEST(ParallelFor, FailingBodyRaisesTheFixedMessageAfterAllTasks) {
  TaskPoolRecord pool = build_task_pool(4);
  std::atomic<int> done{0};
  try {
    parallel_for(
        8, 1, 1,
        [&](uint64_t f, uint64_t) {
          // Eight chunks in 8 tasks means one chunk each, so exactly one task throws. The other 7
          // must still finish, and the caller sees the pool's fixed message in place of "inner".
          if (f == 0) throw support::InternalError("inner");
          done.fetch_add(1);
        },
        &pool);
    FAIL();
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), kTaskPanicMessage);
  }
  EXPECT_EQ(done.load(), 7);
}

TEST(ParallelFor, ChunksFormWalksTheBufferInPieces) {
  TaskPoolRecord pool = build_task_pool(4);
  std::vector<int> buffer(1003, 0);
  parallel_for_chunks(
      std::span<int>(buffer), 100,
      [&](uint64_t index, std::span<int> piece) {
        // 1003 elements in pieces of 100 make 11 pieces; piece 10 starts at 1000 and holds the
        // last 3.
        EXPECT_EQ(piece.size(), index == 10 ? 3u : 100u);
        // The value written is the element's position in the whole buffer, so a misplaced, skipped
        // or shifted piece shows up against the iota sequence. Pieces do not overlap, so the
        // writes need no lock.
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<int>(index * 100 + i);
      },
      &pool);
  std::vector<int> want(1003);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(buffer, want);
}

TEST(DispatchChunks, RunsEveryIndexOnceAndInlineWhenNested) {
  TaskPoolRecord pool = build_task_pool(4);
  std::vector<std::atomic<int>> hits(100);
  dispatch_chunks(100, [&](uint64_t i) { hits[i].fetch_add(1); }, &pool);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);

  std::atomic<int> inline_runs{0};
  dispatch_chunks(
      4,
      [&](uint64_t) {
        const auto me = std::this_thread::get_id();
        dispatch_chunks(
            10,
            [&](uint64_t) {
              if (std::this_thread::get_id() == me) inline_runs.fetch_add(1);
            },
            &pool);
      },
      &pool);
  // Each of the 4 outer indices runs all 10 inner ones on its own thread, which makes 40.
  EXPECT_EQ(inline_runs.load(), 40);

  TaskPoolRecord lone = build_task_pool(1);
  int serial = 0;
  dispatch_chunks(5, [&](uint64_t) { ++serial; }, &lone);
  EXPECT_EQ(serial, 5) << "no workers: everything on the calling thread";
}

// Runs the tasks one after another on the calling thread.
class SerialRuntime : public ParallelRuntime {
 public:
  bool engage = true;
  uint64_t last_tasks = 0;
  bool try_engage() override { return engage; }
  void run_tasks(uint64_t task_count, void* job_data, TaskJobFn job) override {
    last_tasks = task_count;
    for (uint64_t t = 0; t < task_count; ++t) {
      // The scope must be open before the job runs: it makes in_runtime_task() true, which keeps
      // the nested loop inline. Without it the nested loop would engage this runtime again and
      // overwrite last_tasks.
      RuntimeTaskScope scope;
      job(job_data, t);
    }
  }
};

TEST(ParallelFor, InstalledRuntimeTakesTheLoopWhenItEngages) {
  SerialRuntime runtime;
  install_parallel_runtime(&runtime);
  const uint64_t threads = available_parallelism();
  Calls calls;
  int nested = 0;
  parallel_for(1000, 1, [&](uint64_t f, uint64_t e) {
    calls.add(f, e);
    EXPECT_EQ(in_runtime_task(), threads >= 2) << "one hardware thread: the loop runs inline";
    parallel_for(10, 1, [&](uint64_t f2, uint64_t e2) {
      if (f2 == 0 && e2 == 10) ++nested;
    });
  });
  // With a single hardware thread parallel_for_raw runs inline before it reaches run_tasks, so
  // last_tasks would still be 0.
  if (threads >= 2) {
    EXPECT_EQ(runtime.last_tasks, std::min<uint64_t>(2 * threads, 1000));
    // There are no more tasks than chunks, so no range is empty and each task calls the body
    // exactly once.
    EXPECT_EQ(calls.sorted().size(), runtime.last_tasks);
    EXPECT_EQ(nested, static_cast<int>(runtime.last_tasks)) << "loops inside a runtime task run inline";
  }
  runtime.engage = false;
  // Cleared so that a value still at 0 after the loop proves run_tasks was not called.
  runtime.last_tasks = 0;
  parallel_for(1000, 1, [&](uint64_t, uint64_t) {});
  EXPECT_EQ(runtime.last_tasks, 0u) << "not engaged: the task pool runs it";
  // The runtime is a local object and the installed pointer is thread-local, so it must be cleared
  // before the test returns or later loops on this thread would use a dangling pointer.
  install_parallel_runtime(nullptr);
  EXPECT_FALSE(in_runtime_task());
}

TEST(ChunkRules, EinsumWorkThreshold) {
  std::vector<uint64_t> reduced = {100};
  auto at = [&](uint64_t l) {
    std::vector<uint64_t> out = {l};
    return einsum_tree_chunk_plan(l, out, reduced, 2).value();
  };
  // The work per output is 100 * 2 = 200: 655 outputs give 131000, just under 2^17 = 131072, and
  // 656 give 131200, just over. The chunk is 32768 / 200 = 163.84, rounded up to 164.
  EXPECT_EQ(at(655).chunk, 164u);
  EXPECT_TRUE(at(655).single_call);
  EXPECT_FALSE(at(656).single_call);

  std::vector<uint64_t> one = {1};
  // With a work of 1 per output, the limit lies exactly between 131071 and 131072 outputs.
  std::vector<uint64_t> big = {131071};
  auto p = einsum_tree_chunk_plan(131071, big, one, 1).value();
  EXPECT_EQ(p.chunk, 32768u);
  EXPECT_TRUE(p.single_call);
  big = {131072};
  EXPECT_FALSE(einsum_tree_chunk_plan(131072, big, one, 1)->single_call);

  std::vector<uint64_t> out = {4, 5};
  auto err = einsum_tree_chunk_plan(19, out, one, 2);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Einsum contraction-tree output buffer has 19 elements, expected 20");
  // The product 2^80 does not fit in 64 bits; the same shape is passed once as the output and once
  // as the reduction to reach each message.
  std::vector<uint64_t> huge = {uint64_t{1} << 40, uint64_t{1} << 40};
  EXPECT_EQ(einsum_tree_chunk_plan(1, huge, one, 2).error().message(),
            "Einsum contraction-tree output element count overflowed");
  EXPECT_EQ(einsum_tree_chunk_plan(20, out, huge, 2).error().message(),
            "Einsum contraction-tree reduction element count overflowed");
}

}  // namespace
}  // namespace ostrel::cpu
