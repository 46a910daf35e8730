// The mapped-region record of weight offload: distinct bytes, whole batches.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/moe/weight_offload.h"

namespace ostrel::cpu {
namespace {

constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kIsizeEnd = uint64_t{1} << 63;

// The record is process-wide: each case uses keys of its own and measures
// what it added.
TEST(WeightOffload, CountsDistinctRegionsAndRefusesWholeBatches) {
  const uint64_t base = WeightOffload::mapped_bytes();
  auto added = [&] { return WeightOffload::mapped_bytes() - base; };
  ASSERT_TRUE(WeightOffload::map_region({}));
  EXPECT_EQ(added(), 0u);

  // The same region twice in one batch counts once.
  std::vector<OffloadRegion> batch = {{101, 0, 64}, {101, 0, 64}};
  ASSERT_TRUE(WeightOffload::map_region(batch));
  EXPECT_EQ(added(), 64u);
  // Recorded before: skipped; same key and offset, other length: new.
  batch = {{101, 0, 64}, {101, 0, 32}};
  ASSERT_TRUE(WeightOffload::map_region(batch));
  EXPECT_EQ(added(), 96u);

  struct Refusal {
    std::vector<OffloadRegion> batch;
    const char* text;
  };
  const Refusal refusals[] = {
      {{{102, 0, 8}, {102, 8, 8}, {102, kMax, 1}}, "mapped region endpoint overflow"},
      {{{102, 0, 8}, {103, kIsizeEnd - 1, 1}}, "mapped region endpoint exceeds isize::MAX"},
      {{{104, 0, kIsizeEnd - 1}, {105, 0, kIsizeEnd - 1}, {106, 0, kIsizeEnd - 1}}, "mapped byte total overflow"},
  };
  for (const Refusal& r : refusals) {
    auto result = WeightOffload::map_region(r.batch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.text);
    EXPECT_EQ(added(), 96u);  // nothing of the batch recorded
  }
  // The first two regions of the refused batch were not recorded: they add now.
  batch = {{102, 0, 8}, {102, 8, 8}, {103, kIsizeEnd - 1, 0}};
  ASSERT_TRUE(WeightOffload::map_region(batch));
  EXPECT_EQ(added(), 112u);
}

// A region stays recorded while any holder keeps it; a kernel's holds take
// each window once, however often it runs, and go back when it ends.
TEST(WeightOffload, HoldsGoBackWithTheirHolders) {
  const uint64_t bytes0 = WeightOffload::mapped_bytes(), regions0 = WeightOffload::mapped_regions();
  auto added = [&] {
    return std::pair{WeightOffload::mapped_bytes() - bytes0, WeightOffload::mapped_regions() - regions0};
  };
  auto a = std::make_unique<OffloadHolds>();
  {
    OffloadHolds b;
    const std::vector<OffloadRegion> windows = {{201, 0, 16}, {201, 16, 16}};
    ASSERT_TRUE(a->hold(windows));
    ASSERT_TRUE(a->hold(windows));
    ASSERT_TRUE(b.hold(std::vector<OffloadRegion>{{201, 0, 16}, {201, 32, 8}}));
    EXPECT_EQ(added(), std::pair(uint64_t{40}, uint64_t{3}));
    // A refused batch takes nothing, and a later good one still can.
    EXPECT_EQ(b.hold(std::vector<OffloadRegion>{{201, 64, 8}, {202, kMax, 1}}).error(),
              "mapped region endpoint overflow");
    EXPECT_EQ(added(), std::pair(uint64_t{40}, uint64_t{3}));
  }
  // b's own window went; the one a shares stays.
  EXPECT_EQ(added(), std::pair(uint64_t{32}, uint64_t{2}));
  a.reset();
  EXPECT_EQ(added(), std::pair(uint64_t{0}, uint64_t{0}));
}

}  // namespace
}  // namespace ostrel::cpu
