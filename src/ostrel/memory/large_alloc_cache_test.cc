#include "ostrel/memory/large_alloc_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "testing/mapping_flags.h"
#include "testing/scoped_env.h"

namespace ostrel::memory {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct Counters {
  uint64_t hits, misses, retained, rejected, retained_bytes;
  bool operator==(const Counters&) const = default;
};

Counters counters(const LargeAllocCache& c) {
  return {c.hits(), c.misses(), c.retained(), c.rejected(), c.retained_bytes()};
}

void* must_allocate(LargeAllocCache& cache, uint64_t size, uint64_t align) {
  auto b = cache.allocate(size, align);
  if (!b) throw std::runtime_error(b.error().message());
  return *b;
}

using ScopedEnv = velk::testing::ScopedEnv;

TEST(LargeAllocCache, Eligibility) {
  struct Case {
    uint64_t budget, floor, size, align;
    bool eligible;
  };
  const Case cases[] = {
      {kGiB, 64 * kKiB, 64 * kKiB, 64, true},       // the floor itself
      {kGiB, 64 * kKiB, 64 * kKiB - 1, 64, false},  // one byte below
      {kGiB, 64 * kKiB, kGiB, 64, true},            // exactly 1 GiB
      {kGiB, 64 * kKiB, kGiB + 1, 64, false},       // one byte more
      {kGiB, 64 * kKiB, 128 * kKiB, 1, true},
      {kGiB, 64 * kKiB, 128 * kKiB, 4096, true},
      {kGiB, 64 * kKiB, 128 * kKiB, 0, false},
      {kGiB, 64 * kKiB, 128 * kKiB, 24, false},
      {0, 64 * kKiB, 128 * kKiB, 64, false},  // budget 0 turns the cache off
      {1, 0, 0, 8, true},
  };
  for (const auto& c : cases) {
    LargeAllocCache cache(c.budget, c.floor);
    EXPECT_EQ(cache.eligible(c.size, c.align), c.eligible) << c.budget << " " << c.floor << " " << c.size << " "
                                                           << c.align;
  }
  // The same (size, alignment) always lands in one shard, and the spread
  // depends on both.
  EXPECT_EQ(LargeAllocCache::shard_index(0, 0), 0u);
  EXPECT_EQ(LargeAllocCache::shard_index(0, 5), 5u);
  EXPECT_EQ(LargeAllocCache::shard_index(uint64_t{1} << 47, 0), (978262541630485ULL & 7));
}

TEST(LargeAllocCache, ReleaseFormsFeedTheCache) {
  const uint64_t s = 64 * kKiB;
  LargeAllocCache cache(kGiB, s);
  void* a = must_allocate(cache, s, 64);
  void* b = must_allocate(cache, s, 64);
  cache.release_forward(a, s, 64);
  EXPECT_EQ(cache.release_with_status(b, s, 64), (LargeAllocCache::ReleaseReport{s, 0}));
  EXPECT_EQ(cache.retained_bytes(), 2 * s);
  EXPECT_EQ(must_allocate(cache, s, 64), b);
  EXPECT_EQ(must_allocate(cache, s, 64), a);
  cache.release(a, s, 64);
  cache.release(b, s, 64);
}

TEST(LargeAllocCache, HitsOnlyForTheSameSizeAndAlignment) {
  const uint64_t s = 64 * kKiB;
  LargeAllocCache cache(kGiB, s);
  void* a = must_allocate(cache, s, 64);
  EXPECT_EQ(counters(cache), (Counters{0, 1, 0, 0, 0}));
  cache.release(a, s, 64);
  EXPECT_EQ(counters(cache), (Counters{0, 1, 1, 0, s}));

  void* other_align = must_allocate(cache, s, 128);
  void* other_size = must_allocate(cache, s + 1, 64);
  EXPECT_NE(other_align, a);
  EXPECT_NE(other_size, a);
  EXPECT_EQ(counters(cache), (Counters{0, 3, 1, 0, s}));

  EXPECT_EQ(must_allocate(cache, s, 64), a);
  EXPECT_EQ(counters(cache), (Counters{1, 3, 1, 0, 0}));
  cache.release(a, s, 64);
  cache.release(other_align, s, 128);
  cache.release(other_size, s + 1, 64);

  // Two blocks of one key come back most recent first.
  void* b = must_allocate(cache, 2 * s, 64);
  void* c = must_allocate(cache, 2 * s, 64);
  cache.release(b, 2 * s, 64);
  cache.release(c, 2 * s, 64);
  EXPECT_EQ(must_allocate(cache, 2 * s, 64), c);
  EXPECT_EQ(must_allocate(cache, 2 * s, 64), b);
  cache.release(b, 2 * s, 64);
  cache.release(c, 2 * s, 64);
}

// A buffer that grows a little every run frees its block and asks for a
// slightly larger one: the first release of a new size gives back the kept
// blocks up to a quarter smaller of its alignment, so a decode loop does not
// fill the budget with blocks no one will ask for again.
TEST(LargeAllocCache, OutgrownBlocksGoBack) {
  const uint64_t s = 256 * kKiB;
  struct Case {
    const char* what;
    uint64_t later_size, later_align;
    bool kept;
  };
  const Case cases[] = {
      {"a little larger", s + 64, 64, false},
      {"larger by a quarter of the larger size", s + s / 3, 64, false},
      {"a few bytes more than that", s + s / 3 + 4, 64, true},
      {"more than a quarter larger", 2 * s, 64, true},
      {"smaller", s - 64, 64, true},
      {"another alignment", s + 64, 128, true},
      {"the same size", s, 64, true},
  };
  for (const Case& c : cases) {
    LargeAllocCache cache(kGiB, 64 * kKiB);
    void* a = must_allocate(cache, s, 64);
    void* b = must_allocate(cache, c.later_size, c.later_align);
    cache.release(a, s, 64);
    cache.release(b, c.later_size, c.later_align);
    EXPECT_EQ(cache.outgrown(), c.kept ? 0u : 1u) << c.what;
    EXPECT_EQ(cache.retained_bytes(), (c.kept ? s : 0) + c.later_size) << c.what;
    // What was kept is handed out again; what went back is a miss.
    const uint64_t misses = cache.misses();
    void* again = must_allocate(cache, s, 64);
    EXPECT_EQ(cache.misses(), misses + (c.kept ? 0 : 1)) << c.what;
    cache.release(again, s, 64);
  }
  // A size released before costs no search: a steady run's blocks stay.
  LargeAllocCache cache(kGiB, 64 * kKiB);
  void* small = must_allocate(cache, s, 64);
  void* large = must_allocate(cache, s + 64, 64);
  cache.release(large, s + 64, 64);
  large = must_allocate(cache, s + 64, 64);
  cache.release(small, s, 64);
  cache.release(large, s + 64, 64);
  EXPECT_EQ(cache.outgrown(), 0u);
  EXPECT_EQ(cache.retained_bytes(), 2 * s + 64);
}

TEST(LargeAllocCache, BypassLeavesCountersAlone) {
  const uint64_t s = 64 * kKiB;
  struct Case {
    uint64_t budget, size, align;
  };
  for (Case c : {Case{0, s, 64}, Case{kGiB, s - 1, 64}}) {
    LargeAllocCache cache(c.budget, s);
    void* p = must_allocate(cache, c.size, c.align);
    cache.release(p, c.size, c.align);
    EXPECT_EQ(counters(cache), (Counters{0, 0, 0, 0, 0})) << c.budget << " " << c.size;
  }
  // A refusal of the system passes through as the host allocation's error.
  LargeAllocCache cache(kGiB, s);
  auto bad = cache.allocate(s, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().as<MemoryRequestError::InvalidRequest>());
}

TEST(LargeAllocCache, BudgetIsExact) {
  const uint64_t s = 64 * kKiB;
  struct Case {
    uint64_t budget;
    uint64_t retained, rejected;
  };
  // Exactly reaching the budget is retained; one byte over is rejected.
  for (Case c : {Case{2 * s, 2, 0}, Case{2 * s - 1, 1, 1}}) {
    LargeAllocCache cache(c.budget, s);
    void* a = must_allocate(cache, s, 64);
    void* b = must_allocate(cache, s, 64);
    cache.release(a, s, 64);
    cache.release(b, s, 64);
    EXPECT_EQ(counters(cache), (Counters{0, 2, c.retained, c.rejected, c.retained * s})) << c.budget;
  }
}

TEST(LargeAllocCache, ConcurrentReleasesRespectTheBudget) {
  const uint64_t s = 64 * kKiB;
  constexpr int kThreads = 8, kPerThread = 16, kKept = 40;
  LargeAllocCache cache(kKept * s, s);
  std::vector<std::vector<void*>> blocks(kThreads);
  for (auto& list : blocks)
    for (int i = 0; i < kPerThread; ++i) list.push_back(must_allocate(cache, s, 64));

  std::vector<std::thread> threads;
  for (auto& list : blocks)
    threads.emplace_back([&cache, &list, s] {
      for (void* p : list) cache.release(p, s, 64);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters(cache), (Counters{0, kThreads * kPerThread, kKept, kThreads * kPerThread - kKept, kKept * s}));

  // Draining concurrently hands out every kept block exactly once.
  std::vector<std::vector<void*>> got(kThreads);
  threads.clear();
  for (auto& list : got)
    threads.emplace_back([&cache, &list, s] {
      for (int i = 0; i < kKept / kThreads; ++i) list.push_back(must_allocate(cache, s, 64));
    });
  for (auto& t : threads) t.join();
  std::vector<void*> all;
  for (auto& list : got) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(counters(cache), (Counters{kKept, kThreads * kPerThread, kKept, kThreads * kPerThread - kKept, 0}));
  for (void* p : all) cache.release(p, s, 64);
}

TEST(LargeAllocCache, Environment) {
  ScopedEnv floor(kHostAllocCacheFloorBytesEnv, "4096");
  struct Case {
    std::optional<std::string> value;
    uint64_t budget;
  };
  const uint64_t def = LargeAllocCache::kDefaultBudgetBytes;
  const Case cases[] = {
      {std::nullopt, def},
      {"1048576", 1048576},
      {"  1048576\t", 1048576},
      {"+1048576", 1048576},
      {" +7 ", 7},
      {"0", 0},
      {"", def},
      {"+", def},
      {"-5", def},
      {"64MiB", def},
      {"1 048 576", def},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", def},
      {std::string("12\xff"), def},
  };
  for (const auto& c : cases) {
    ScopedEnv budget(kHostAllocCacheBytesEnv, c.value);
    LargeAllocCache cache;
    EXPECT_EQ(cache.budget_bytes(), c.budget) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(cache.floor_bytes(), 4096u);
  }

  // Budget 0 from the environment: every block goes to the system.
  ScopedEnv off(kHostAllocCacheBytesEnv, "0");
  LargeAllocCache cache;
  void* p = must_allocate(cache, 8192, 64);
  cache.release(p, 8192, 64);
  EXPECT_EQ(counters(cache), (Counters{0, 0, 0, 0, 0}));
}

TEST(LargeAllocCache, FloorOverrideAndCalibratedFloor) {
  ScopedEnv budget(kHostAllocCacheBytesEnv, std::nullopt);
  {
    ScopedEnv floor(kHostAllocCacheFloorBytesEnv, " +8192 ");
    EXPECT_EQ(LargeAllocCache().floor_bytes(), 8192u);
  }
  {
    ScopedEnv floor(kHostAllocCacheFloorBytesEnv, "0");
    EXPECT_EQ(LargeAllocCache().floor_bytes(), 0u);
  }
  const uint64_t calibrated = calibrated_floor_bytes();
  EXPECT_GE(calibrated, 256 * kKiB);
  EXPECT_LE(calibrated, 256 * kKiB * 1024);
  EXPECT_EQ(calibrated & (calibrated - 1), 0u);
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("8 KiB")}) {
    ScopedEnv floor(kHostAllocCacheFloorBytesEnv, value);
    EXPECT_EQ(LargeAllocCache().floor_bytes(), calibrated);
  }
}

// The calibration over a scripted clock and sampler.
struct Script {
  uint64_t now = 0;
  uint64_t tick = 0;  // added to the clock by each sample
  std::vector<uint64_t> sizes;
  std::function<double(uint64_t size, int call)> cost;

  uint64_t run() {
    return calibrate_floor([this] { return now; },
                           [this](uint64_t size) {
                             const int call = static_cast<int>(std::count(sizes.begin(), sizes.end(), size));
                             sizes.push_back(size);
                             now += tick;
                             return cost(size, call);
                           });
  }
};

// Below the cache's floor the system path keeps freed mid-size blocks for
// the same size and alignment, within a fixed budget; small and large
// blocks are not kept.
TEST(HostAllocation, MidSizeBlocksComeBackForTheSameLayout) {
  auto must = [](uint64_t size, uint64_t align) {
    auto b = allocate_host(size, align);
    if (!b) throw std::runtime_error(b.error().message());
    return static_cast<uint8_t*>(*b);
  };
  const uint64_t mid = 192 * kKiB;
  const uint64_t before = mid_size_reserve_bytes();
  uint8_t* block = must(mid, 64);
  block[0] = 7;
  block[mid - 1] = 9;
  free_with_layout(block, mid, 64);
  EXPECT_EQ(mid_size_reserve_bytes(), before + mid);
  uint8_t* again = must(mid, 64);
  EXPECT_EQ(again, block);
  EXPECT_EQ(again[0], 7);
  EXPECT_EQ(again[mid - 1], 9);
  EXPECT_EQ(mid_size_reserve_bytes(), before);
  free_with_layout(again, mid, 64);

  for (uint64_t size : {uint64_t{512}, 1024 * kKiB}) {
    const uint64_t held = mid_size_reserve_bytes();
    free_with_layout(must(size, 64), size, 64);
    EXPECT_EQ(mid_size_reserve_bytes(), held) << size;
  }

  // A block that grows a little every run comes back within its class:
  // 90 KiB and 90 KiB + 768 share the class that ends at 96 KiB. Once it
  // has grown past that class, the first miss gives the outgrown blocks back.
  {
    const uint64_t grown = 90 * kKiB;
    uint8_t* b = must(grown, 64);
    b[96 * kKiB - 1] = 3;  // the class's last byte is the block's
    free_with_layout(b, grown, 64);
    EXPECT_EQ(must(grown + 768, 64), b);
    free_with_layout(b, grown + 768, 64);
    const uint64_t held = mid_size_reserve_bytes();
    uint8_t* next = must(100 * kKiB, 64);
    EXPECT_EQ(mid_size_reserve_bytes(), held - 96 * kKiB);
    free_with_layout(next, 100 * kKiB, 64);
  }

  // Past 64 MiB, the oldest kept blocks go back to the system first.
  std::vector<uint8_t*> blocks;
  for (uint64_t i = 0; i < 400; ++i) blocks.push_back(must(mid, 64));
  for (uint8_t* b : blocks) free_with_layout(b, mid, 64);
  EXPECT_LE(mid_size_reserve_bytes(), uint64_t{64} << 20);
  EXPECT_GT(mid_size_reserve_bytes(), (uint64_t{64} << 20) - mid);
  uint8_t* newest = must(mid, 64);
  EXPECT_EQ(newest, blocks.back());
  free_with_layout(newest, mid, 64);
}

// While huge-page advice is on, a kept buffer of a huge page or more asks
// for a huge page's alignment, which malloc gives it; smaller buffers,
// stronger alignments and buffers asked for with the advice off keep what
// they ask for.
TEST(HostAllocation, KeptBlocksStartOnAHugePageWhileTheAdviceIsOn) {
  constexpr uint64_t kHuge = kKeptBlockAlignment;
  set_huge_page_advice(false);
  EXPECT_EQ(kept_block_alignment(kHuge, 64), 64u);
  set_huge_page_advice(true);
  EXPECT_EQ(kept_block_alignment(kHuge - 1, 64), 64u);
  EXPECT_EQ(kept_block_alignment(kHuge, 64), kHuge);
  EXPECT_EQ(kept_block_alignment(5 * kHuge, 4096), kHuge);
  EXPECT_EQ(kept_block_alignment(5 * kHuge, 2 * kHuge), 2 * kHuge);
  for (uint64_t size : {kHuge, uint64_t{2363392}, 5 * kHuge + 100}) {
    auto b = allocate_host(size, kept_block_alignment(size, 64));
    ASSERT_TRUE(b) << b.error().message();
    auto* p = static_cast<uint8_t*>(*b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << size;
    std::memset(p, 0x5a, size);
    EXPECT_EQ(p[size - 1], 0x5a);
    free_with_layout(p, size, kHuge);
  }
}

// Small blocks with a kernel buffer's 64-byte alignment come back for any
// size of their 64-byte class, aligned; other alignments are malloc's.
TEST(HostAllocation, SmallAlignedBlocksComeBackWithinTheirClass) {
  auto must = [](uint64_t size, uint64_t align) {
    auto b = allocate_host(size, align);
    if (!b) throw std::runtime_error(b.error().message());
    return static_cast<uint8_t*>(*b);
  };
  uint8_t* block = must(72, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  block[127] = 5;  // the class's last byte is the block's
  free_with_layout(block, 72, 64);
  uint8_t* again = must(128, 64);
  EXPECT_EQ(again, block);
  EXPECT_EQ(again[127], 5);
  free_with_layout(again, 128, 64);
  // The next class up, and a block of ordinary alignment, do not take it.
  uint8_t* larger = must(129, 64);
  EXPECT_NE(larger, block);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(larger) % 64, 0u);
  uint8_t* plain = must(100, 16);
  EXPECT_NE(plain, block);
  EXPECT_EQ(must(100, 64), block);
  free_with_layout(plain, 100, 16);
  free_with_layout(larger, 129, 64);
  free_with_layout(block, 100, 64);
}

// Large blocks are malloc's, with the alignment asked, so a freed one goes
// back to memory the process keeps for the next block instead of to the
// kernel. allocate_pages, for callers that want huge pages, maps on a
// huge-page boundary and unmaps the whole block when it is given back.
TEST(HostAllocation, LargeBlocksAreMallocsAndPagesGoBackWhole) {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  // Whether any page of the block is still mapped (mincore fails on an
  // unmapped page).
  auto mapped = [](const uint8_t* p, uint64_t len) {
    for (uint64_t off = 0; off < len; off += 4096) {
      unsigned char v = 0;
      if (::mincore(const_cast<uint8_t*>(p) + off, 1, &v) == 0) return true;
    }
    return false;
  };
  auto touch = [](uint8_t* bytes, uint64_t size) {
    for (uint64_t off = 0; off < size; off += 4096) bytes[off] = 1;
    bytes[size - 1] = 2;
  };
  struct Case {
    uint64_t size, align;
  };
  for (Case c : {Case{kHuge, 64}, Case{kHuge + 4100, 4096}, Case{5 * kHuge + 3, kHuge}, Case{3 * kHuge, 2 * kHuge}}) {
    auto b = allocate_host(c.size, c.align);
    ASSERT_TRUE(b) << c.size;
    auto* bytes = static_cast<uint8_t*>(*b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % c.align, 0u) << c.size;
    // Only a block malloc handed out has a usable size of at least its own.
    EXPECT_GE(::malloc_usable_size(bytes), c.size) << c.size;
    touch(bytes, c.size);
    free_with_layout(bytes, c.size, c.align);
  }
  for (uint64_t size : {uint64_t{0}, uint64_t{100}, kHuge - 1, kHuge, 3 * kHuge + 1}) {
    auto* bytes = static_cast<uint8_t*>(allocate_pages(size));
    ASSERT_NE(bytes, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % (size >= kHuge ? kHuge : 64), 0u) << size;
    if (size > 0) touch(bytes, size);
    free_pages(bytes, size);
    if (size >= kHuge) {
      EXPECT_FALSE(mapped(bytes, size)) << size;
    }
  }
}

// A block for a copy made while a run waits stays on small pages: its
// mapping carries no huge-page advice ("hg" in the mapping's VmFlags), which
// a block for a build's copy does.
TEST(HostAllocation, PagesAskForHugePagesOnlyWhenTold) {
  constexpr uint64_t kSize = uint64_t{4} << 20;
  set_huge_page_advice(true);
  for (bool huge : {true, false}) {
    void* block = allocate_pages(kSize, huge);
    ASSERT_NE(block, nullptr);
    const std::string flags = velk::testing::mapping_vm_flags(block);
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.find(" hg") != std::string::npos, huge) << flags;
    free_pages(block, kSize);
  }
}

TEST(FloorCalibration, PicksTheFirstSlowSize) {
  const uint64_t mib = 1024 * kKiB;
  const double slow = 60.0, fast = 59.9;  // nanoseconds per 4 KiB page
  struct Case {
    const char* name;
    std::function<double(uint64_t, int)> cost;
    uint64_t floor;
  };
  const Case cases[] = {
      {"never slow", [&](uint64_t s, int) { return fast * (s / 4096); }, mib},
      {"slow from 4 MiB", [&](uint64_t s, int) { return (s >= 4 * mib ? slow : fast) * (s / 4096); }, 4 * mib},
      {"slow at once", [&](uint64_t s, int) { return slow * (s / 4096); }, 256 * kKiB},
      {"only 256 MiB", [&](uint64_t s, int) { return (s == 256 * mib ? slow : fast) * (s / 4096); }, 256 * mib},
      // The warm-up and two of five samples are outliers; the median decides.
      {"two slow samples", [](uint64_t, int call) { return call <= 2 ? 1e9 : 0.0; }, mib},
      {"three slow samples", [](uint64_t, int call) { return call <= 3 ? 1e9 : 0.0; }, 256 * kKiB},
  };
  for (const auto& c : cases) {
    Script script;
    script.cost = c.cost;
    EXPECT_EQ(script.run(), c.floor) << c.name;
  }
  // Never slow: every candidate up to 256 MiB is measured six times.
  Script all;
  all.cost = cases[0].cost;
  all.run();
  EXPECT_EQ(all.sizes.size(), 11u * 6u);
  EXPECT_EQ(all.sizes.back(), 256 * mib);
}

TEST(FloorCalibration, GivesUpAfterFiftyMilliseconds) {
  // 5 ms per sample: the 50 ms mark passes during the second candidate,
  // before the slow 4 MiB candidate is reached.
  Script late;
  late.tick = 5'000'000;
  late.cost = [](uint64_t s, int) { return s >= (uint64_t{4} << 20) ? 1e9 : 0.0; };
  EXPECT_EQ(late.run(), uint64_t{1} << 20);
  EXPECT_LE(late.sizes.size(), 12u);
  EXPECT_EQ(late.sizes.back(), 512 * kKiB);

  // Exactly 50 ms is still in time.
  Script edge;
  edge.now = 50'000'000;
  edge.cost = [](uint64_t, int) { return 1e9; };
  EXPECT_EQ(edge.run(), 256 * kKiB);
  Script over;
  over.now = 50'000'001;
  over.cost = edge.cost;
  EXPECT_EQ(over.run(), uint64_t{1} << 20);
  EXPECT_TRUE(over.sizes.empty());
}

}  // namespace
}  // namespace ostrel::memory
