/*
 * Checks the task pool through small pools built per test, then the thread-budget rules and the
 * worker names. Pool tests go through dispatch_fn, which turns a callable into the pool's
 * function-pointer job, and then read what the chunks recorded: hit counts, per-thread claim
 * orders or thread ids. Those records can be read without further synchronisation because dispatch
 * returns or throws only once the job's unfinished count is zero. The budget tests edit
 * process-wide environment variables, so their steps depend on the order in which settings are
 * made and removed.
 */
#include "ostrel/parallel/task_runtime/task_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/parallel/task_runtime/task_budget.h"
#include "support/internal_error.h"
#include "support/thread_name.h"

namespace ostrel::cpu {
namespace {

// A job whose chunks run an arbitrary callable.
template <class F>
bool dispatch_fn(const TaskPoolRecord& pool, uint64_t n, F& f, ChunkClaim claim = ChunkClaim::PoolDefault) {
  // A lambda without captures converts to the plain TaskJobFn pointer, so the callable itself
  // travels as the job data. Only its address is passed: f must live until dispatch ends, which a
  // local of the caller does, since dispatch waits for claimed chunks even when one fails.
  return pool.try_dispatch(n, [](void* d, uint64_t c) { (*static_cast<F*>(d))(c); }, &f, claim);
}

TEST(TaskPool, BudgetOfOneOrZeroStartsNoWorkerAndRefusesJobs) {
  for (uint64_t budget : {0, 1}) {
    TaskPoolRecord pool = build_task_pool(budget);
    EXPECT_EQ(pool.workers, 0u);
    int ran = 0;
    auto body = [&](uint64_t) { ++ran; };
    EXPECT_FALSE(dispatch_fn(pool, 4, body));
    EXPECT_EQ(ran, 0);
    // dispatch tests n == 0 before it looks at the worker count, so an empty job succeeds even on
    // a pool that refuses other jobs.
    EXPECT_TRUE(dispatch_fn(pool, 0, body)) << "an empty job is done at once";
  }
}

TEST(TaskPool, BudgetOfFourStartsThreeNamedWorkers) {
  std::mutex mu;
  std::vector<std::string> names;
  TaskPoolBuildOptions options;
  // The hook runs on the worker after it has named itself and before it counts itself as started.
  // build_task_pool waits for that count, so the three names are present when it returns, though
  // in any order, hence the sort below.
  options.before_worker_loop = [&](size_t) {
    std::lock_guard lock(mu);
    names.push_back(support::current_thread_name());
  };
  TaskPoolRecord pool = build_task_pool(4, options);
  EXPECT_EQ(pool.workers, 3u);
  EXPECT_EQ(pool.pool->workers_started(), 3u);
  std::lock_guard lock(mu);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("tolv-prefill-0", "tolv-prefill-1", "tolv-prefill-2"));
}

TEST(TaskPool, EveryChunkRunsExactlyOnceBeforeDispatchReturns) {
  TaskPoolRecord pool = build_task_pool(4);
  // With four threads, sizes 1 and 3 leave some threads without a chunk, while 1000 makes them
  // compete for the countdown. Relaxed increments are enough: the release decrement of unfinished
  // and the dispatcher's acquire load order them before the reads below.
  for (uint64_t n : {1, 3, 1000}) {
    std::vector<std::atomic<int>> hits(n);
    auto body = [&](uint64_t c) { hits[c].fetch_add(1, std::memory_order_relaxed); };
    ASSERT_TRUE(dispatch_fn(pool, n, body));
    for (uint64_t c = 0; c < n; ++c) EXPECT_EQ(hits[c].load(), 1) << "chunk " << c << " of " << n;
  }
}

// A plain pool's jobs, and countdown jobs on an affine pool.
TEST(TaskPool, ChunksAreHandedOutFromTheLastDown) {
  for (bool affine : {false, true}) {
    TaskPoolBuildOptions options;
    options.affine = affine;
    TaskPoolRecord pool = build_task_pool(3, options);
    // Each claim takes the index below the previous claim, so the chunks
    // that any one thread ran form a descending sequence.
    std::mutex mu;
    // Claims are compared per thread because a thread may be overtaken between claiming a chunk
    // and taking the lock, so the overall recording order proves nothing.
    std::map<std::thread::id, std::vector<uint64_t>> claims;
    auto record = [&](uint64_t c) {
      std::lock_guard lock(mu);
      claims[std::this_thread::get_id()].push_back(c);
    };
    // The countdown starts at 256 and a claim runs the old value minus one, so the first chunk is
    // 255 and the last is 0. On the affine pool the default would pick shares, as 3 participants
    // and 256 chunks fit, so the countdown has to be requested.
    ASSERT_TRUE(dispatch_fn(pool, 256, record, affine ? ChunkClaim::Countdown : ChunkClaim::PoolDefault));
    size_t total = 0;
    for (auto& [id, seq] : claims) {
      EXPECT_TRUE(std::is_sorted(seq.rbegin(), seq.rend())) << affine;
      total += seq.size();
    }
    EXPECT_EQ(total, 256u);
  }
}

// Share jobs on an affine pool and on a plain one, taking turns with
// countdown jobs in the same slots.
TEST(TaskPool, AffineJobsRunEveryChunkOnceAndTheDispatcherStartsOnTheLastShare) {
  for (bool whole_pool : {true, false}) {
    SCOPED_TRACE(whole_pool ? "affine pool" : "affine jobs on a plain pool");
    TaskPoolBuildOptions options;
    options.affine = whole_pool;
    TaskPoolRecord pool = build_task_pool(4, options);
    // Several dispatchers at once, job after job, reuse the slots while
    // workers may still be scanning the previous job's shares.
    std::vector<std::thread> dispatchers;
    std::atomic<int> wrong{0};
    for (int d = 0; d < 3; ++d) {
      dispatchers.emplace_back([&, d] {
        for (int round = 0; round < 200; ++round) {
          // Sizes below the four participants give empty shares: for n = 1, share 0 is [0, 1) and
          // the others are [1, 1). For n = 7 the remainder of 3 goes to the first shares, giving
          // [0, 2), [2, 4), [4, 6) and [6, 7).
          for (uint64_t n : {1, 3, 7, 64}) {
            std::vector<std::atomic<int>> hits(n);
            auto body = [&](uint64_t c) { hits[c].fetch_add(1, std::memory_order_relaxed); };
            // The parity flips from round to round for a given size, so a dispatcher's home slot
            // keeps changing between share and countdown mode.
            const auto claim = (round + d + n) % 2 == 0 ? ChunkClaim::Shares : ChunkClaim::Countdown;
            // Three dispatchers hold at most three of the eight slots, so a refusal here is an
            // error and not a full pool.
            if (!dispatch_fn(pool, n, body, claim)) wrong.fetch_add(1);
            for (uint64_t c = 0; c < n; ++c) wrong.fetch_add(hits[c].load() != 1);
          }
        }
      });
    }
    for (auto& t : dispatchers) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Shares of 40 chunks over 4 participants: the dispatcher's is 30 .. 39,
    // and each thread takes a share's chunks in ascending order. On a loaded
    // machine the workers may finish their shares and steal the dispatcher's
    // before it gets to run, so its start is asked of some attempt, not of
    // every one.
    bool started_on_own_share = false;
    for (int attempt = 0; attempt < 20 && !started_on_own_share; ++attempt) {
      std::mutex mu;
      std::map<std::thread::id, std::vector<uint64_t>> claims;
      auto record = [&](uint64_t c) {
        std::lock_guard lock(mu);
        claims[std::this_thread::get_id()].push_back(c);
      };
      ASSERT_TRUE(dispatch_fn(pool, 40, record, ChunkClaim::Shares));
      // Indexing the map adds an empty entry if the workers took every chunk, which is why
      // emptiness is tested before front(); such an entry adds nothing to the total.
      const auto& own = claims[std::this_thread::get_id()];
      started_on_own_share = !own.empty() && own.front() == 30u;
      size_t total = 0;
      for (auto& [id, seq] : claims) {
        for (size_t i = 1; i < seq.size(); ++i) {
          // Equal quotients mean the same share of ten. Between shares the order may drop: the
          // dispatcher goes from share 3 round to share 0, so 39 can be followed by 0.
          if (seq[i] / 10 == seq[i - 1] / 10) {
            EXPECT_GT(seq[i], seq[i - 1]);
          }
        }
        total += seq.size();
      }
      EXPECT_EQ(total, 40u);
    }
    EXPECT_TRUE(started_on_own_share);

    // A failing chunk fails the dispatch after the others ran, as without
    // shares.
    std::atomic<int> ran{0};
    auto failing = [&](uint64_t c) {
      if (c == 5) throw support::InternalError("boom");
      ran.fetch_add(1);
    };
    EXPECT_THROW(dispatch_fn(pool, 16, failing, ChunkClaim::Shares), support::InternalError);
    EXPECT_EQ(ran.load(), 15);
    EXPECT_EQ(pool.pool->free_slot_mask(), 0xFFu);
  }
}

TEST(TaskPool, FailedChunkStillRunsTheOthersAndRaisesAfterwards) {
  TaskPoolRecord pool = build_task_pool(3);
  std::atomic<int> ran{0};
  auto body = [&](uint64_t c) {
    // The countdown hands out chunk 0 last, so the other 15 are already claimed when it throws,
    // though some may still be running; the dispatcher waits for them before it raises.
    if (c == 0) throw support::InternalError("boom");
    ran.fetch_add(1);
  };
  try {
    dispatch_fn(pool, 16, body);
    FAIL() << "expected the failure to be raised";
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(),
                 "a CPU task-runtime body panicked; re-raised on the dispatching thread after every task finished");
  }
  EXPECT_EQ(ran.load(), 15);
  EXPECT_EQ(pool.pool->free_slot_mask(), 0xFFu) << "the slot is free again";
  EXPECT_FALSE(in_task_body()) << "the flag is restored after a failed chunk";

  // With every slot free, the same thread gets its home slot again, so this also checks that
  // publishing clears the failure bits left by the previous job.
  std::atomic<int> again{0};
  auto ok = [&](uint64_t) { again.fetch_add(1); };
  EXPECT_TRUE(dispatch_fn(pool, 16, ok));
  EXPECT_EQ(again.load(), 16);
}

TEST(TaskPool, NinthConcurrentDispatcherRunsInline) {
  TaskPoolRecord pool = build_task_pool(2);
  std::atomic<bool> release{false};
  auto hold = [&](uint64_t) {
    while (!release.load()) std::this_thread::yield();
  };
  std::vector<std::thread> holders;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&] {
      if (dispatch_fn(pool, 1, hold)) accepted.fetch_add(1);
    });
  }
  while (pool.pool->free_slot_mask() != 0) std::this_thread::yield();
  // The mask has to read zero first, or this dispatch could still find a slot. A plain int will do
  // for the counter, since a refused job runs no chunk on any thread.
  int ran = 0;
  auto mine = [&](uint64_t) { ++ran; };
  EXPECT_FALSE(dispatch_fn(pool, 4, mine)) << "no free slot: the caller runs the job itself";
  EXPECT_EQ(ran, 0);
  // The holders must be released before the join: their chunks spin on this flag, and dispatch
  // does not return until they end.
  release.store(true);
  for (auto& t : holders) t.join();
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(pool.pool->free_slot_mask(), 0xFFu);
}

TEST(TaskPool, NestedDispatchFromAChunkCompletes) {
  TaskPoolRecord pool = build_task_pool(3);
  std::atomic<int> inner_runs{0};
  std::atomic<bool> flag_seen{true};
  auto inner = [&](uint64_t) {
    inner_runs.fetch_add(1);
    if (!in_task_body()) flag_seen.store(false);
  };
  // An inner dispatch needs a slot of its own while the outer one stays taken. At most three
  // threads run outer chunks, so at most four of the eight slots are in use and no inner job is
  // refused. The total is 4 * 8 = 32 inner chunks.
  auto outer = [&](uint64_t) { EXPECT_TRUE(dispatch_fn(pool, 8, inner)); };
  ASSERT_TRUE(dispatch_fn(pool, 4, outer));
  EXPECT_EQ(inner_runs.load(), 32);
  EXPECT_TRUE(flag_seen.load());
  EXPECT_FALSE(in_task_body());
}

TEST(TaskPool, SleepingWorkersWakeForTheNextJob) {
  TaskPoolRecord pool = build_task_pool(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // far past the longest spin window
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto body = [&](uint64_t) {
    // One thread alone would need about 64 * 2 = 128 ms, which leaves woken workers time to claim
    // chunks. The sleep comes before the lock so that chunks can overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  };
  ASSERT_TRUE(dispatch_fn(pool, 64, body));
  EXPECT_GT(threads.size(), 1u);
}

TEST(TaskPool, WorkersThatNeverStartFailTheBuild) {
  std::atomic<bool> release{false};
  TaskPoolBuildOptions options;
  options.readiness_limit = std::chrono::seconds(1);
  // Holding the workers in the hook keeps them from being counted as started, so the build times
  // out with 0 of 2 announced.
  options.before_worker_loop = [&](size_t) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  try {
    build_task_pool(3, options);
    FAIL() << "expected the readiness failure";
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(),
                 "CPU task-runtime pool never became ready: 0 of 2 workers announced within 1s. A worker most "
                 "likely died or wedged before entering its loop; failing here rather than spinning on a "
                 "condition that can no longer be satisfied.");
  }
  // Each worker's start record shares ownership of the pool, so the shutdown flag outlives the
  // record that the failed build discarded.
  release.store(true);  // the workers then see the shutdown flag and exit
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(TaskPool, SlotIndexOutOfRangeIsABrokenInvariant) {
  TaskPoolRecord pool = build_task_pool(1);
  EXPECT_THROW(TaskPool::run_slot_chunks(*pool.pool, 8), support::InternalError);
  // Slot 7 is the last valid index; nothing was published there, so its countdown is zero and the
  // call returns before reading the job.
  EXPECT_EQ(TaskPool::run_slot_chunks(*pool.pool, 7), 0u);
  EXPECT_THROW(TaskSlot::unpublished_job(nullptr, 0), support::InternalError);
}

TEST(TaskBudget, FallbackCount) {
  struct Case {
    uint64_t base;
    std::optional<uint64_t> cores;
    uint64_t want;
  };
  // The expected values fit max(min(base, 8), min(base, cores)), with a floor of 1: base 16 gives
  // 12 on 12 cores but 8 on 4 cores, and base 4 stays 4 on 2 cores. Without a core count the base
  // is kept, except that 0 becomes 1.
  for (const Case& c : std::vector<Case>{{1, std::nullopt, 1},
                                         {6, std::nullopt, 6},
                                         {16, std::nullopt, 16},
                                         {16, 12, 12},
                                         {16, 4, 8},
                                         {4, 2, 4},
                                         {64, 32, 32},
                                         {0, std::nullopt, 1}}) {
    EXPECT_EQ(fallback_task_thread_count(c.base, c.cores), c.want) << c.base;
  }
}

TEST(TaskBudget, EnvironmentSetting) {
  const uint64_t cpus = available_parallelism();
  const uint64_t fallback =
      fallback_task_thread_count(std::min(decode_threads_env().value_or(cpus), cpus), physical_core_count());
  struct Case {
    const char* value;
    uint64_t want;
  };
  // Surrounding spaces and a plus sign are accepted, and a valid count is taken as given, so 100
  // is not cut to the CPUs present. Zero, negative numbers and text fall back.
  for (const Case& c : std::vector<Case>{{" 6 ", 6},
                                         {"+3", 3},
                                         {"1", 1},
                                         {"100", 100},
                                         {"0", fallback},
                                         {"-1", fallback},
                                         {"six", fallback},
                                         {"6x", fallback},
                                         {"", fallback}}) {
    setenv("CORVANE_CPU_TASK_THREADS", c.value, 1);
    EXPECT_EQ(task_thread_count(), c.want) << '"' << c.value << '"';
  }
  // The task setting wins over the fallback, so it has to go before the decode setting can show
  // any effect below.
  unsetenv("CORVANE_CPU_TASK_THREADS");
  EXPECT_EQ(task_thread_count(), fallback);

  // The decode setting stands in for the CPU count, up to the CPUs present.
  setenv("CORVANE_CPU_DECODE_THREADS", "3", 1);
  EXPECT_EQ(task_thread_count(), fallback_task_thread_count(std::min<uint64_t>(3, cpus), physical_core_count()));
  setenv("CORVANE_CPU_DECODE_THREADS", std::to_string(cpus + 5).c_str(), 1);
  EXPECT_EQ(task_thread_count(), fallback_task_thread_count(cpus, physical_core_count()));
  EXPECT_LE(task_thread_count(), cpus);
  setenv("CORVANE_CPU_DECODE_THREADS", " 3", 1);  // not trimmed here: invalid, so ignored
  EXPECT_EQ(decode_threads_env(), std::nullopt);
  unsetenv("CORVANE_CPU_DECODE_THREADS");
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

TEST(PrefillThreadName, IsTheIndexInDecimal) {
  EXPECT_EQ(prefill_thread_name(0), "tolv-prefill-0");
  EXPECT_EQ(prefill_thread_name(12), "tolv-prefill-12");
  // The 13-byte prefix plus two digits fills the 15 bytes exactly; a third digit costs the prefix
  // one letter, 12 + 3 = 15.
  EXPECT_EQ(prefill_thread_name(123), "tolv-prefil-123");
}

}  // namespace
}  // namespace ostrel::cpu
