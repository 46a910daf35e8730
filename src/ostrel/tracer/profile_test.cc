/*
 * Checks the exact text of the operator profile, how environment settings are parsed and cached,
 * and how phase totals accumulate. Cached settings live as long as the process, so the tests that
 * use them set the variables before the first read and depend on no earlier code having read them.
 */
#include "ostrel/tracer/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel::tracer {
namespace {

using std::chrono::nanoseconds;

TEST(OpProfileTest, SortsByTotalKeepingTiesInOrder) {
  std::vector<OpProfileEntry> entries = {
      {"Add", nanoseconds(1'000'000), 4},
      {"MatMul", nanoseconds(2'500'000), 2},
      {"Relu", nanoseconds(1'000'000), 1},
  };
  // Add and Relu tie at 1 ms of 5 ms, 20% each, and keep their input order behind MatMul.
  EXPECT_EQ(format_op_profile(nanoseconds(5'000'000), entries),
            "[corvane-profile] node execution: 5.000 ms\n"
            "[corvane-profile] op_type,total_ms,percent,calls\n"
            "[corvane-profile] MatMul,2.500,50.00,2\n"
            "[corvane-profile] Add,1.000,20.00,4\n"
            "[corvane-profile] Relu,1.000,20.00,1\n");
}

TEST(OpProfileTest, ZeroTotalPrintsZeroPercent) {
  std::vector<OpProfileEntry> entries = {{"Add", nanoseconds(0), 3}};
  EXPECT_EQ(format_op_profile(nanoseconds(0), entries),
            "[corvane-profile] node execution: 0.000 ms\n"
            "[corvane-profile] op_type,total_ms,percent,calls\n"
            "[corvane-profile] Add,0.000,0.00,3\n");
}

TEST(SwitchTest, PrefetchLookaheadIsReadAtEveryCall) {
  const char* name = "CORVANE_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES";
  struct Case {
    const char* value;
    uint64_t expected;
  };
  // A leading plus is accepted and 0 is kept. A minus sign, a space, trailing text, a lone plus,
  // 2^64 (one past the uint64_t maximum) and empty text all fall back to 1.
  for (const Case& c : {Case{"+8", 8}, Case{"0", 0}, Case{"-1", 1}, Case{" 8", 1}, Case{"8x", 1}, Case{"+", 1},
                        Case{"18446744073709551616", 1}, Case{"", 1}}) {
    setenv(name, c.value, 1);
    EXPECT_EQ(weight_offload_prefetch_lookahead_nodes(), c.expected) << "value '" << c.value << "'";
  }
  unsetenv(name);
  EXPECT_EQ(weight_offload_prefetch_lookahead_nodes(), 1u);
}

TEST(SwitchTest, OnceReadSwitchesIgnoreLaterChanges) {
  // The padding and mixed case show that these two settings are trimmed and that the off word
  // ignores case.
  setenv("CORVANE_GQA_SHAPE_ONDEVICE", "  Off ", 1);
  setenv("OSTREL_KERNEL_CACHE_VARIANTS_PER_NODE", " +2 ", 1);
  EXPECT_FALSE(gqa_shape_on_device());
  EXPECT_EQ(kernel_cache_variants_per_node(), 2u);
  setenv("CORVANE_GQA_SHAPE_ONDEVICE", "1", 1);
  setenv("OSTREL_KERNEL_CACHE_VARIANTS_PER_NODE", "9", 1);
  EXPECT_FALSE(gqa_shape_on_device());
  EXPECT_EQ(kernel_cache_variants_per_node(), 2u);
}

TEST(PhaseProfileTest, RecordsWithCarryWhenSwitchedOn) {
  setenv("VELK_EXEC_PHASE_PROFILE", "TRUE", 1);
  unsetenv("VELK_ACTIVATION_MEMORY_PLAN");
  // ASSERT stops the test if the switch was already cached as off, since nothing would be recorded
  // below.
  ASSERT_TRUE(exec_phase_profile_enabled());
  EXPECT_TRUE(read_run_profile_switches());

  const auto big = static_cast<unsigned __int128>(UINT64_MAX);
  // Two additions of 2^64 - 1 make 2^65 - 2, which a 64-bit total would wrap.
  record_exec_phase("test.carry", big);
  record_exec_phase("test.carry", big);
  { PhaseTimer timer("test.timer"); }

  auto table = exec_phase_snapshot();
  ASSERT_TRUE(table.count("test.carry"));
  EXPECT_TRUE(table["test.carry"].total == big * 2);
  EXPECT_EQ(table["test.carry"].count, 2u);
  EXPECT_EQ(table["test.timer"].count, 1u);

  setenv("VELK_EXEC_PHASE_PROFILE", "0", 1);  // read once: still on
  EXPECT_TRUE(exec_phase_profile_enabled());
  unsetenv("VELK_EXEC_PHASE_PROFILE");
}

}  // namespace
}  // namespace ostrel::tracer
