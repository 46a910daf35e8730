/*
 * Checks the broadcasting frame on small shapes worked out by hand: strides from shapes, the
 * grouping of output positions into runs, and byte-range overlap. Strides count elements, whereas
 * the overlap checks count bytes. The walk test feeds strides to the planner and records what each
 * run receives, so planner and walker are checked together.
 */
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

#include <gtest/gtest.h>

namespace ostrel::cpu::ew {
namespace {

TEST(BroadcastStrides, Table) {
  struct Case {
    std::vector<uint64_t> operand, output, strides;
  };
  // Operand, output, expected strides. An extent of 1 gets stride 0 even against an output extent
  // of 0, and in the last case the leading 2 is ignored because the output has one axis.
  const Case cases[] = {
      {{3}, {2, 3}, {0, 1}},     {{2, 1}, {2, 3}, {1, 0}}, {{}, {2, 3}, {0, 0}},
      {{2, 3}, {2, 3}, {3, 1}},  {{1}, {0}, {0}},          {{2, 3}, {3}, {1}},
  };
  for (const Case& c : cases) {
    auto s = broadcast_strides(c.operand, c.output);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.strides);
  }
}

TEST(BroadcastStrides, IncompatibleNamesOperandThenOutput) {
  const std::vector<uint64_t> a{4}, b{3};
  auto s = broadcast_strides(a, b);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "broadcast incompatible: [4] vs [3]");
}

TEST(OperandStrides, EmptyOperandAgainstNonEmptyOutputIsRefused) {
  const std::vector<uint64_t> shape{0, 3};
  const std::vector<int64_t> strides{3, 1};
  Operand op{nullptr, ir::DataType::Float32, shape, strides, std::nullopt};
  // Right-aligned, the 3 matches and the leading 0 is never compared, so shape compatibility alone
  // would let this operand through.
  const std::vector<uint64_t> out{3};
  auto s = operand_strides("Add", op, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "kernel execution failed: Add: operand of shape [0, 3] has no elements to broadcast to output shape [3]");
  const std::vector<uint64_t> empty_out{0, 3};
  EXPECT_TRUE(operand_strides("Add", op, empty_out).has_value());
}

TEST(PlanRuns, MergesAxesAndWalksRowMajor) {
  // Output [2, 3, 4]; source broadcast along the middle axis.
  const std::vector<uint64_t> out{2, 3, 4};
  const std::vector<int64_t> a{12, 4, 1};
  // These are the strides of a [2, 1, 4] operand. The 0 keeps the axes from merging, which leaves
  // six runs of 4.
  const std::vector<int64_t> b{4, 0, 1};
  const std::span<const int64_t> srcs[2] = {a, b};
  RunPlan plan = plan_runs(out, srcs);
  std::vector<std::pair<uint64_t, int64_t>> seen;
  for_each_run(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(inner[0], 1);
    EXPECT_EQ(inner[1], 1);
    seen.push_back({pos, off[1]});
    EXPECT_EQ(off[0], static_cast<int64_t>(pos));
  });
  const std::vector<std::pair<uint64_t, int64_t>> want{{0, 0}, {4, 0}, {8, 0}, {12, 4}, {16, 4}, {20, 4}};
  EXPECT_EQ(seen, want);

  // All contiguous: one run.
  const std::span<const int64_t> one[1] = {a};
  plan = plan_runs(out, one);
  int runs = 0;
  for_each_run(plan, [&](uint64_t, const auto&, const auto&, uint64_t n) {
    ++runs;
    EXPECT_EQ(n, 24u);
  });
  EXPECT_EQ(runs, 1);
}

TEST(Overlap, HalfOpenRangesAndNegativeStrides) {
  alignas(8) std::byte buf[64] = {};
  EXPECT_FALSE(ranges_overlap(buf, 16, buf + 16, 16));
  EXPECT_TRUE(ranges_overlap(buf, 17, buf + 16, 16));
  EXPECT_FALSE(ranges_overlap(buf, 0, buf, 16));
  // A reversed view whose element 0 is the last of four floats.
  const std::vector<uint64_t> shape{4};
  const std::vector<int64_t> rev{-1};
  // Element 3 lies at byte 12 - 3 * 4 = 0, and element 0 ends at 12 + 4 = 16.
  const ByteSpan s = view_byte_span(buf + 12, shape, rev, 4);
  EXPECT_EQ(s.begin, reinterpret_cast<uintptr_t>(buf));
  EXPECT_EQ(s.end, reinterpret_cast<uintptr_t>(buf + 16));
}

}  // namespace
}  // namespace ostrel::cpu::ew
