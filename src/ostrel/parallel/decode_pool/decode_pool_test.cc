/*
 * Checks the decode pool from its planning functions up to live threads. The first tests feed
 * fixed topologies, settings and weights to functions that return a plan or a message, so the host
 * has no part in the expected values. The later ones start pools or read the process's own
 * settings and CPU mask, so some of them skip or branch on what the host gives. Tests that change
 * affinity or the decode cap do so in a thread of their own and join it, which leaves the main
 * test thread as it was.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "ostrel/parallel/decode_pool/budget.h"
#include "ostrel/parallel/decode_pool/spmd_dispatch.h"
#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/parallel/decode_pool/topology.h"
#include "support/internal_error.h"

namespace ostrel::cpu::decode {
namespace {

// Builds cores of two CPUs each with neighbouring numbers, so pairs(2) is {0, 1}, {2, 3}. Tests
// use it where two CPUs on one core must be told apart from two cores.
CoreTopology pairs(uint64_t cores) {
  std::vector<CpuList> c;
  for (uint64_t i = 0; i < cores; ++i) c.push_back({2 * i, 2 * i + 1});
  return normalize_topology(c);
}

TEST(Topology, NormalisesCoresAndOrdersDecodeCpus) {
  // The input holds a repeated CPU, an empty core and CPU 3 claimed by two cores. The earlier core
  // keeps CPU 3, so {3, 4} shrinks to {4}, the empty core goes, and the rest come out sorted.
  const CoreTopology t = normalize_topology({{6, 7}, {2, 3, 2}, {3, 4}, {}, {0, 1}});
  EXPECT_EQ(t.cores, (std::vector<CpuList>{{0, 1}, {2, 3}, {4}, {6, 7}}));
  const std::optional<CoreTopology> two = pairs(2);
  EXPECT_EQ(select_decode_cpus({0, 1, 2, 3}, two, false), (CpuList{0, 1, 2, 3}));
  // With the last argument true, one CPU of each core comes first and the siblings follow: 0 and
  // 2, then 1 and 3. Without a topology there are no siblings to tell apart, so the next case
  // keeps the given order.
  EXPECT_EQ(select_decode_cpus({0, 1, 2, 3}, two, true), (CpuList{0, 2, 1, 3}));
  EXPECT_EQ(select_decode_cpus({3, 1}, std::nullopt, true), (CpuList{3, 1}));
  // CPUs 2 and 3 share a core and yield one entry. CPU 9 is in no known core and still counts as a
  // unit of its own, which makes three.
  EXPECT_EQ(primary_cpus_per_core(*two, {1, 2, 3, 9}), (CpuList{1, 2, 9}));
  EXPECT_EQ(count_execution_units(*two, {1, 2, 3, 9}), 3u);
  EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (CpuList{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_FALSE(parse_cpu_list("3-1").has_value());
}

TEST(Topology, SelectorsParseAndResolve) {
  // Blanks around a selector are trimmed, but case matters: `Spread` is refused with the list of
  // accepted modes.
  EXPECT_EQ(std::get<DecodePlacement>(parse_decode_placement(" spread ")), DecodePlacement::Spread);
  EXPECT_EQ(std::get<std::string>(parse_decode_placement("Spread")),
            "CORVANE_CPU_DECODE_PLACEMENT=`Spread` is not a recognized placement mode; accepted modes are "
            "`compact` (default), `spread`");
  EXPECT_EQ(std::get<DecodeAffinity>(parse_decode_affinity(" off ")).kind, DecodeAffinity::Kind::Off);
  // A plus sign before the digits is accepted. A sign alone, no digits or a letter gets the node
  // selector message below, not the one for an unknown mode.
  EXPECT_EQ(std::get<DecodeAffinity>(parse_decode_affinity("node:+2")), (DecodeAffinity{DecodeAffinity::Kind::Node, 2}));
  EXPECT_EQ(std::get<std::string>(parse_decode_affinity("OFF")),
            "CORVANE_CPU_DECODE_AFFINITY=`OFF` is not a recognized affinity mode; accepted modes are `off`, "
            "`compact`, `node:<index>`, `numa-split`");
  for (const char* bad : {"node:", "node:+", "node:x"})
    EXPECT_EQ(std::get<std::string>(parse_decode_affinity(bad)),
              fmt::format("CORVANE_CPU_DECODE_AFFINITY=`{}` is not a valid NUMA node selector; expected "
                          "`node:<index>` with a non-negative integer index",
                          bad));
  EXPECT_EQ(std::get<DecodeAffinity>(resolve_decode_affinity("node:1", std::vector<uint64_t>{0, 1})).node, 1u);
  // With nullopt in place of a node list no index can be checked, so even a well-formed selector
  // is an error.
  const auto refused = std::get<std::string>(resolve_decode_affinity("node:3", std::nullopt));
  EXPECT_TRUE(refused.starts_with("CORVANE_CPU_DECODE_AFFINITY=`node:3` is not a usable decode-affinity selector"));
  EXPECT_TRUE(refused.ends_with("so no node selector can be honored"));
  EXPECT_EQ(numa_node_list(std::vector<uint64_t>{0, 1}), "available NUMA nodes are [0, 1]");
}

TEST(Topology, PlacementAndVerdict) {
  const std::optional<CoreTopology> eight = pairs(8);
  CpuList cpus(8);
  std::iota(cpus.begin(), cpus.end(), 0);
  const std::optional<CoreTopology> flat = normalize_topology({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}});
  // Four workers on eight single-CPU cores leave room for the dispatching thread, so the request
  // stands. Eight would fill every core, so the next call gives 7 and marks the plan as reduced.
  EXPECT_EQ(build_decode_placement(cpus, 4, flat, 8, 1).groups[0].workers, 4u);
  auto r = build_decode_placement(cpus, 8, flat, 8, 1);
  EXPECT_EQ(r.groups[0].workers, 7u);
  EXPECT_TRUE(r.reduced);
  // No list of allowed CPUs means there is nothing to reserve from, and all eight workers stay.
  EXPECT_EQ(build_decode_placement(std::nullopt, 8, eight, 8, 1).groups[0].workers, 8u);

  std::vector<WorkerPlacementRecord> recs(2);
  // Fresh records carry no pin, which settles the verdict before any CPU is compared. Once both
  // are pinned, CPUs 0 and 1 fall on the same core of `eight`, while 0 and 2 fall on different
  // ones.
  EXPECT_EQ(observe_worker_placement(recs, eight), PlacementVerdict::Unpinned);
  recs[0].pin = recs[1].pin = PinState::Pinned;
  recs[0].observation = {AffinityObservation::Kind::Cpus, {0}, {}};
  recs[1].observation = {AffinityObservation::Kind::Cpus, {1}, {}};
  EXPECT_EQ(observe_worker_placement(recs, eight), PlacementVerdict::SharedCore);
  recs[1].observation.cpus = {2};
  EXPECT_EQ(observe_worker_placement(recs, eight), PlacementVerdict::OneWorkerPerPhysicalCore);
  // The same pinned records give no verdict on cores when the topology is unknown.
  EXPECT_EQ(observe_worker_placement(recs, std::nullopt), PlacementVerdict::UnobservableTopologyUndetected);
}

TEST(Budget, ReadingsOfTheDecodeThreadSetting) {
  struct Case {
    std::optional<std::string_view> v;
    uint64_t a;
    // Unset with 10 threads gives ceil(log2 10) + 1 = 5, and with 100 it gives 7 + 1 = 8, the
    // upper limit. " 4 " and "-1" do not parse, so they fall back to the default: 5 for 10 threads
    // and 1 for a single one. "64" is cut to the 12 available.
    std::optional<uint64_t> budget;
  } cases[] = {{std::nullopt, 10, 5}, {"0", 10, std::nullopt}, {"00", 10, std::nullopt}, {"+3", 10, 3},
               {" 4 ", 10, 5},       {"64", 12, 12},           {"-1", 1, 1},             {std::nullopt, 100, 8}};
  for (const Case& c : cases) EXPECT_EQ(decode_thread_budget_for(c.v, c.a), c.budget) << c.v.value_or("unset");
  const std::optional<CoreTopology> ten = normalize_topology({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}});
  // This reading differs from the one above: "0" opts out, but "00" acts like an unset value and
  // gives 4 under compact placement. Spread placement takes all ten cores.
  EXPECT_EQ(decode_pool_budget_for("0", 10, std::nullopt, ten, DecodePlacement::Compact), std::nullopt);
  EXPECT_EQ(decode_pool_budget_for("00", 10, std::nullopt, ten, DecodePlacement::Compact), 4u);
  EXPECT_EQ(decode_pool_budget_for(std::nullopt, 10, std::nullopt, ten, DecodePlacement::Spread), 10u);
  EXPECT_EQ(decode_pool_budget_for(std::nullopt, 10, std::nullopt, ten, DecodePlacement::Compact), 4u);
}

// The notice names the figure that holds: the budget where the pool follows
// it, the pool's own size and its cause where it does not.
TEST(Budget, NoticeOfTheAppliedBudget) {
  EXPECT_EQ(budget_pool_notice(6, 6, std::nullopt),
            "corvane: CPU decode budget 6 bounded the global data-parallel pool, capping prefill parallelism at 6 "
            "workers");
  // The task thread setting is quoted without its blanks, and it is blamed only when it explains
  // the pool's size. The loop below shows that "0" reads like an unset value.
  EXPECT_EQ(budget_pool_notice(6, 3, std::string(" 3 ")),
            "corvane: CPU decode budget 6: the global data-parallel pool was already built and cannot be resized "
            "(CORVANE_CPU_TASK_THREADS=3 sizes it at 3 workers); set CORVANE_CPU_DECODE_THREADS before the first "
            "inference and leave CORVANE_CPU_TASK_THREADS unset to bound prefill parallelism");
  for (const std::optional<std::string>& task : {std::optional<std::string>{}, std::optional<std::string>{"0"}})
    EXPECT_EQ(budget_pool_notice(12, 8, task),
              "corvane: CPU decode budget 12: the global data-parallel pool was already built and cannot be resized "
              "(its size, 8 workers, was fixed when it was first built); set CORVANE_CPU_DECODE_THREADS before the "
              "first inference to bound prefill parallelism");
}

TEST(Tiles, WeightedAlignedStealingAndOrdered) {
  const std::vector<uint64_t> w21{2, 1};
  // The weights share 10 rows as 10 * 2 / 3 = 6 for the first group, cut into two tiles of 3, and
  // the remaining 4 for the last.
  EXPECT_EQ(split_tiles_by_weight(w21, 10), (std::vector<Tile>{{0, 3}, {3, 3}, {6, 4}}));
  const std::vector<uint64_t> w8{8};
  // With more participants than rows the plan still holds eight tiles; the last three are empty
  // and start at row 5.
  auto five = split_tiles_by_weight(w8, 5);
  EXPECT_EQ(five[4], (Tile{4, 1}));
  EXPECT_EQ(five[7], (Tile{5, 0}));
  const std::vector<uint64_t> w4{4};
  // The even bounds 3, 6, 9 and 12 round to 4, 8, 8 and 12, which leaves the third tile empty.
  EXPECT_EQ(spmd_tile_plan(w4, 12, 4, {}), (std::vector<Tile>{{0, 4}, {4, 4}, {8, 0}, {8, 4}}));
  // 1000 rows would make 32 tiles of about 32 rows, but four participants times four caps them at
  // 16. 64 rows need just two, fewer than the participants, so the plan has one tile for each.
  EXPECT_EQ(plan_steal_tiles(w4, 1000, 1, {}, 4).size(), 16u);
  EXPECT_EQ(plan_steal_tiles(w4, 64, 1, {}, 4).size(), 4u);
  auto tiles = split_tiles_by_weight(w4, 8);
  auto same = tiles;
  // Rotating four tiles by 4 is a full turn and changes nothing; by 1 it moves the second tile to
  // the front.
  build_tile_order(same, w4, {ChunkPermutation::Kind::Rotate, 4});
  EXPECT_EQ(same, tiles);
  build_tile_order(same, w4, {ChunkPermutation::Kind::Rotate, 1});
  EXPECT_EQ(same[0], tiles[1]);
  auto a = tiles, b = tiles;
  // The order from a seed must be repeatable, so the test compares two runs and not a fixed
  // sequence.
  build_tile_order(a, w4, {ChunkPermutation::Kind::Seed, 7});
  build_tile_order(b, w4, {ChunkPermutation::Kind::Seed, 7});
  EXPECT_EQ(a, b);
  // Mixed case is not recognised and yields the identity order, while the all-capitals form with a
  // blank before the number is read.
  EXPECT_EQ(parse_chunk_permutation("Rotate:3"), ChunkPermutation{});
  EXPECT_EQ(parse_chunk_permutation("ROTATE: 3"), (ChunkPermutation{ChunkPermutation::Kind::Rotate, 3}));
  EXPECT_EQ(decode_path_mode_for("AUTO"), DecodePathMode::Adaptive);
  EXPECT_EQ(decode_path_mode_for("00"), DecodePathMode::PersistentPool);
  EXPECT_EQ((NumaPlan{{{0, 1}, {1, 3}}}.split_rows_by_node(10)), (std::vector<uint64_t>{2, 8}));
}

TEST(SpmdPool, RunsEveryTileOnceAndFallsBackWhenBusyOrPoisoned) {
  SpmdPoolConfig config;
  // Three workers and the dispatcher's own tile make the four tiles asserted below. The empty CPU
  // list leaves the workers without a CPU to bind to.
  config.groups = {DecodeGroup{{}, 0, 3}};
  config.dispatcher_tile = true;
  SpmdPool pool(config);
  ASSERT_EQ(pool.tile_count(), 4u);
  for (bool stealing : {false, true}) {
    // The counters are atomic so that a row handed out twice shows up as a count of 2 and not as a
    // data race.
    std::vector<std::atomic<int>> hits(1000);
    auto body = [&](uint64_t first, uint64_t count) {
      for (uint64_t i = first; i < first + count; ++i) hits[i]++;
      // A nested dispatch finds the pool busy and runs inline.
      run_fixed_tiles(pool, {{0, 1}}, [](uint64_t, uint64_t) {});
    };
    if (stealing) {
      run_stealing_tiles(pool, plan_steal_tiles(pool.group_weights(), 1000, 1, {}, 4), body);
    } else {
      run_fixed_tiles(pool, split_tiles_by_weight(pool.group_weights(), 1000), body);
    }
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  EXPECT_GE(pool.shared().busy_fallbacks.v.load(), 1u);
  // A failing job poisons the pool for good.
  auto fail = [](uint64_t first, uint64_t) {
    // Only the tile starting at row 0 throws, which is why the message checked below names worker
    // 0.
    if (first == 0) throw std::runtime_error("boom");
  };
  std::vector<Tile> tiles{{0, 1}, {1, 1}, {2, 1}, {3, 1}};
  EXPECT_THROW(run_fixed_tiles(pool, tiles, fail), support::InternalError);
  try {
    // This body cannot fail, so the error comes from the stored failure of the earlier dispatch.
    run_fixed_tiles(pool, tiles, [](uint64_t, uint64_t) {});
    FAIL() << "poisoned pool accepted a dispatch";
  } catch (const support::InternalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("persistent SPMD decode worker 0 panicked"));
  }
}

// A budget of every CPU the process may use leaves one of them to the
// dispatching thread, which then takes a tile of its own; a process
// confined to one CPU gets no pool (the flat path).
TEST(SpmdPool, ABudgetOfEveryAllowedCpuKeepsOneForTheDispatcher) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
  auto config = configure_decode_pool(true, 2, CpuList{0, 1});
  ASSERT_TRUE(config);
  ASSERT_EQ(config->groups.size(), 1u);
  EXPECT_EQ(config->groups[0].workers, 1u);
  EXPECT_TRUE(config->dispatcher_tile);
  // Keeping the one CPU for the dispatcher would leave no worker, so there is no configuration.
  EXPECT_FALSE(configure_decode_pool(true, 2, CpuList{0}));
  // Without a CPU list the budget is taken as it is.
  auto unlisted = configure_decode_pool(true, 2, std::nullopt);
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->groups[0].workers, 2u);
}

TEST(SpmdPool, DecodeScopeRoutesItemsOverThePool) {
  std::vector<std::atomic<int>> hits(257);
  {
    DecodeThreadScope scope;
    EXPECT_TRUE(current_thread_marked_for_decode());
    dispatch_items(hits.size(), [&](uint64_t i) { hits[i]++; });
    // 257 * 100000 units of work is meant to be well over the splitting threshold. Each row is
    // counted once here and once by dispatch_items above, hence the 2 checked after the scope.
    dispatch_rows(hits.size(), 100000, [&](uint64_t first, uint64_t count) {
      for (uint64_t i = first; i < first + count; ++i) hits[i]++;
    });
  }
  EXPECT_FALSE(current_thread_marked_for_decode());
  for (const auto& h : hits) ASSERT_EQ(h.load(), 2);
  std::vector<char> src(1000), dst(1000);
  std::iota(src.begin(), src.end(), 0);
  DecodeThreadScope scope;
  // 1000 bytes in 7 rows give 142 bytes a row and 6 left over, so equality also checks that the
  // tail is copied.
  dispatch_copy(dst.data(), src.data(), src.size(), 7);
  EXPECT_EQ(src, dst);
}

// The strict compact default refuses to run when its dispatcher cannot be
// pinned; a dispatcher that was pinned gets its own mask back after the
// dispatch.
TEST(SpmdPool, DispatcherPinRefusalAndRestore) {
  std::thread([] {
    SpmdPoolConfig config;
    config.groups = {DecodeGroup{{}, 0, 1}};
    config.dispatcher_tile = true;
    // CPU 1048576 lies beyond the affinity mask, so the bind fails on the host whatever its CPU
    // count.
    config.dispatcher_cpu = uint64_t{1} << 20;
    config.strict_dispatcher_pin = true;
    SpmdPool pool(config);
    try {
      run_fixed_tiles(pool, {{0, 1}, {1, 1}}, [](uint64_t, uint64_t) {});
      ADD_FAILURE() << "an unpinnable strict dispatcher ran";
    } catch (const support::InternalError& e) {
      EXPECT_EQ(std::string(e.what()),
                "the exact 2-core/4-thread compact default could not pin its dispatcher to cpu 1048576; refusing to "
                "run a shared-host policy that may occupy both physical cores");
    }
  }).join();
  std::thread([] {
    const AffinityObservation before = observe_current_thread();
    ASSERT_EQ(before.kind, AffinityObservation::Kind::Cpus);
    // The CPU comes from the thread's own mask, since a process confined to some CPUs could not
    // bind to an arbitrary one.
    ASSERT_TRUE(pin_dispatcher_to_reserved_cpu(before.cpus.front()));
    EXPECT_EQ(observe_current_thread().cpus, CpuList{before.cpus.front()});
    restore_dispatcher_affinity();
    EXPECT_EQ(observe_current_thread().cpus, before.cpus);
  }).join();
}

// The two entries of the decode bodies: inside the bounded pool the thread's
// data-parallel loops run on it; under the budget the thread carries the
// cap for the call only.
TEST(DecodeEntries, PoolAndBudget) {
  // A new thread starts outside the pool and with no cap set, which the comparisons with `outside`
  // and 0 rely on.
  std::thread([] {
    const TaskPoolRecord* outside = &current_data_parallel_pool();
    const TaskPoolRecord* inside = nullptr;
    auto bounded = decode_thread_budget();
    EXPECT_FALSE(run_in_decode_pool([&] { inside = &current_data_parallel_pool(); }));
    // When the setting opts out of a pool the body runs inline, and there is no separate pool to
    // compare.
    if (bounded) {
      EXPECT_NE(inside, outside);
      EXPECT_EQ(inside->thread_count(), *bounded);
    }
    EXPECT_EQ(&current_data_parallel_pool(), outside);
    uint64_t seen = 0;
    {
      DecodeCapScope outer(7);
      EXPECT_FALSE(run_with_decode_budget([&] { seen = decode_parallelism_cap(); }));
      EXPECT_EQ(decode_parallelism_cap(), 7u);
    }
    // The budget replaces the outer cap of 7 during the call; without a budget the body still sees
    // 7. The inner call puts 7 back, and the end of `outer` puts back 0.
    EXPECT_EQ(seen, bounded ? std::max<uint64_t>(*bounded, 1) : 7u);
    EXPECT_EQ(decode_parallelism_cap(), 0u);
  }).join();
}

// A worker that cannot be bound runs unpinned; the notice names the reason
// and appears once however many workers fail.
TEST(DecodeWorkerPinning, UnbindableCpuWarnsOnce) {
  const CpuList cpus = {1u << 20, (1u << 20) + 1};
  std::string out;
  std::thread([&] {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pin_decode_worker(cpus, 0));
    // Worker 3 maps to index 3 mod 2 = 1, a different CPU that fails as well. The output must
    // still hold only the notice for the first.
    EXPECT_FALSE(pin_decode_worker(cpus, 3));
    out = ::testing::internal::GetCapturedStderr();
  }).join();
  EXPECT_EQ(out,
            "corvane: decode-pool CPU affinity unavailable; continuing without pinning (cpu 1048576 is beyond the "
            "affinity mask; decode worker for cpu 1048576 runs unpinned)\n");
}

}  // namespace
}  // namespace ostrel::cpu::decode
