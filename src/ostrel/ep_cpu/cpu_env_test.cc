/*
 * Checks the parse rules on literal text, the cache probe on a temporary directory tree, and the
 * once-only cells through the real process environment. The cells cannot be reset, so the test
 * that uses them has to hold whatever ran before it in the same process.
 */
#include "ostrel/ep_cpu/cpu_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/env.h"

namespace ostrel::cpu::env {
namespace {

using support::SwitchStyle;

TEST(CpuEnv, CountsAndThresholds) {
  EXPECT_EQ(parse_bytes_or(std::nullopt, kDefaultHostCopyParallelMinBytes), 4194304u);
  EXPECT_EQ(parse_bytes_or("0", kDefaultHostCopyParallelMinBytes), 0u);
  // Size suffixes belong to parse_cache_size; a byte setting with one is invalid and yields the
  // fallback, here 7.
  EXPECT_EQ(parse_bytes_or("4M", 7), 7u);
  EXPECT_EQ(parse_bytes_or("18446744073709551615", 1), UINT64_MAX);
  EXPECT_EQ(parse_optional_bytes("0"), 0u);
  EXPECT_EQ(parse_optional_bytes("x"), std::nullopt);
}

TEST(CpuEnv, ActivationGroupRoundsUpToSixteen) {
  // Covers the minimum (0 gives 16), exact multiples, rounding up (40 gives 48) and the default of
  // 32. The last number is the largest uint64_t, where adding 15 would wrap.
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {"17", 32}, {"0", 16}, {"16", 16}, {"40", 48}, {"64", 64}, {"word", 32}, {std::nullopt, 32},
      {"18446744073709551615", 32},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_8bit_act_qgroup(in), want) << in.value_or("<unset>");
}

TEST(CpuEnv, SwitchStylesOfTheProviderSettings) {
  // 8-bit activations: opt-out with precision names.
  EXPECT_FALSE(support::parse_switch(SwitchStyle::OptOutPrecision, "FP32"));
  EXPECT_FALSE(support::parse_switch(SwitchStyle::OptOutPrecision, " Off "));
  EXPECT_TRUE(support::parse_switch(SwitchStyle::OptOutPrecision, "no"));
  EXPECT_TRUE(support::parse_switch(SwitchStyle::OptOutPrecision, ""));
  // Attention split: opt-out words.
  EXPECT_FALSE(support::parse_switch(SwitchStyle::OptOut, "False"));
  EXPECT_TRUE(support::parse_switch(SwitchStyle::OptOut, "no"));
  // Group-fused GQA: opt-in (unlike the opt-in style that also takes "yes").
  EXPECT_TRUE(support::parse_switch(SwitchStyle::OptIn, "TRUE"));
  EXPECT_TRUE(support::parse_switch(SwitchStyle::OptIn, "On"));
  EXPECT_FALSE(support::parse_switch(SwitchStyle::OptIn, "yes"));
  EXPECT_TRUE(support::parse_switch(SwitchStyle::OptInYes, "yes"));
  // Non-zero style: any non-empty text but "0".
  EXPECT_TRUE(support::parse_switch(SwitchStyle::NonZero, "false"));
  EXPECT_FALSE(support::parse_switch(SwitchStyle::NonZero, "0"));
  EXPECT_FALSE(support::parse_switch(SwitchStyle::NonZero, ""));
}

class SysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs out of each other's directories.
    root_ = std::filesystem::temp_directory_path() /
            ("velk_cpu_env_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same id may have left, and does not create the
    // directory: the first check in LargestCacheSize needs it to be absent.
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& rel, const std::string& text) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root_;
};

TEST_F(SysTree, LargestCacheSize) {
  EXPECT_EQ(probe_largest_cache_bytes(root_.string()), 0u);  // no directory
  write("cpu0/cache/index0/size", "48K\n");
  write("cpu0/cache/index2/size", "2048K\n");
  write("cpu0/cache/index3/size", "garbage\n");
  // Overflows 64 bits, so it must be skipped like the garbage entry and not win as the largest.
  write("cpu0/cache/index4/size", "99999999999999999999G\n");
  std::filesystem::create_directories(root_ / "cpu0/cache/power");  // no size file
  // The entry without a size file is passed over as well, which leaves 2048K as the maximum.
  EXPECT_EQ(probe_largest_cache_bytes(root_.string()), 2048u * 1024);
  write("cpu0/cache/index5/size", "1g");
  // The second probe sees the new file because the probe itself stores nothing;
  // largest_cache_bytes does the caching.
  EXPECT_EQ(probe_largest_cache_bytes(root_.string()), uint64_t{1} << 30);
  EXPECT_EQ(parse_cache_size("512"), 512u);
  EXPECT_EQ(parse_cache_size("3m"), 3u << 20);
  EXPECT_EQ(parse_cache_size("K"), std::nullopt);
}

TEST(CpuEnv, CellsAreReadOnce) {
  ::setenv(kHostCopyParallelMinBytesVar, "123", 1);
  uint64_t first = host_copy_parallel_min_bytes();
  ::setenv(kHostCopyParallelMinBytesVar, "456", 1);
  // Compared with first and not with 123, since an earlier call in this process may already have
  // filled the cell.
  EXPECT_EQ(host_copy_parallel_min_bytes(), first);
  ::unsetenv(kHostCopyParallelMinBytesVar);
  // Compares pointers: both calls must return the same object, not two equal ones.
  EXPECT_EQ(qmoe_host_cache_state(), qmoe_host_cache_state());
}

}  // namespace
}  // namespace ostrel::cpu::env
