// The mapped-region record of weight offload: distinct bytes, whole batches.
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace ostrel::cpu
