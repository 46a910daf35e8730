/*
 * Checks the support helpers at their edges: range ends, rounding ties, broken UTF-8 and names
 * over the length limit. Tests with many inputs keep them in a table beside the expected values
 * and run one loop that prints the failing input. The tests that set environment variables do so
 * before the first read and unset them before they end, because the variables belong to the whole
 * process. The thread-name test renames the thread it runs on and leaves it renamed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/env.h"
#include "support/half.h"
#include "support/small_vec.h"
#include "support/thread_name.h"

namespace support {
namespace {

TEST(Checked, OverflowAtTheBoundary) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(checked_add<uint64_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add<uint64_t>(kMax, 1), std::nullopt);
  // 2^32 * (2^32 - 1) is 2^64 - 2^32, which still fits; the next line's 2^32 * 2^32 is 2^64, one
  // past the maximum.
  EXPECT_EQ(checked_mul<uint64_t>(uint64_t{1} << 32, (uint64_t{1} << 32) - 1), kMax - ((uint64_t{1} << 32) - 1));
  EXPECT_EQ(checked_mul<uint64_t>(uint64_t{1} << 32, uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(checked_sub<uint64_t>(0, 1), std::nullopt);
  // The true result is 2^63, one more than INT64_MAX.
  EXPECT_EQ(checked_mul<int64_t>(INT64_MIN, -1), std::nullopt);
  EXPECT_EQ(checked_sub<int64_t>(INT64_MIN, 1), std::nullopt);
  // The outer parentheses keep the macro from splitting its arguments at the template's comma.
  // 2^31 is one past INT32_MAX, while -2^31 is INT32_MIN itself and converts.
  EXPECT_EQ((checked_cast<int32_t, int64_t>(int64_t{1} << 31)), std::nullopt);
  EXPECT_EQ((checked_cast<int32_t, int64_t>(-(int64_t{1} << 31))), INT32_MIN);
  EXPECT_EQ((checked_cast<uint64_t, int64_t>(-1)), std::nullopt);
  EXPECT_EQ((checked_cast<int64_t, uint64_t>(uint64_t{1} << 63)), std::nullopt);
}

TEST(Checked, Product) {
  EXPECT_EQ(checked_product<int64_t>({}), 1);
  EXPECT_EQ(checked_product<int64_t>({2, 3, 4}), 24);
  EXPECT_EQ(checked_product<int64_t>({2, 0, INT64_MAX}), 0);
  // A negative factor is refused although -6 would fit the type.
  EXPECT_EQ(checked_product<int64_t>({2, -3}), std::nullopt);
  EXPECT_EQ(checked_product<int64_t>({INT64_MAX, 2}), std::nullopt);
  EXPECT_EQ(checked_product<uint64_t>({uint64_t{1} << 40, uint64_t{1} << 24}), std::nullopt);
}

struct SwitchCase {
  SwitchStyle style;
  // nullopt stands for an unset variable, which is a different input from an empty string.
  std::optional<std::string_view> value;
  bool on;
};

TEST(SmallVec, KeepsItsElementsWhenItOutgrowsTheInlineBuffer) {
  SmallVec<uint64_t, 2> v;
  // With N = 2 the third, fifth and ninth push each outgrow the storage, taking the capacity from
  // 2 to 4, 8 and 16, so the elements are carried over three times.
  for (uint64_t i = 0; i < 9; ++i) v.push_back(i * 10);
  EXPECT_EQ(std::vector<uint64_t>(v.begin(), v.end()), (std::vector<uint64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80}));
  const std::vector<uint64_t> wide{1, 2, 3, 4, 5};
  // Five values exceed the two inline slots, so this one is on the heap from the start and its
  // move below takes the block over.
  SmallVec<uint64_t, 2> copied{std::span<const uint64_t>(wide)};
  copied[4] = 9;
  EXPECT_EQ(std::vector<uint64_t>(copied.begin(), copied.end()), (std::vector<uint64_t>{1, 2, 3, 4, 9}));
  SmallVec<int64_t, 4> filled(3, -1);
  // The fourth element fills the last inline slot; the fifth forces the move to the heap.
  filled.push_back(7);
  filled.push_back(8);
  EXPECT_EQ(std::vector<int64_t>(filled.begin(), filled.end()), (std::vector<int64_t>{-1, -1, -1, 7, 8}));
  // Moves keep the elements whether they sit inline or on the heap.
  SmallVec<uint64_t, 2> heap_moved(std::move(copied));
  // One element with the value 4, so this move copies the inline buffer.
  SmallVec<uint64_t, 2> small(1, 4);
  SmallVec<uint64_t, 2> small_moved(std::move(small));
  EXPECT_EQ(std::vector<uint64_t>(heap_moved.begin(), heap_moved.end()), (std::vector<uint64_t>{1, 2, 3, 4, 9}));
  EXPECT_EQ(std::vector<uint64_t>(small_moved.begin(), small_moved.end()), (std::vector<uint64_t>{4}));
}

TEST(Env, SwitchStylesOnTrickyValues) {
  // Neighbouring rows show where the styles part: "no" leaves OptOut on but turns OptOutNo off,
  // "ON" is refused by ExactOn while Plain takes "TRUE" in any case, and Plain refuses the
  // surrounding spaces that OptIn ignores.
  const std::vector<SwitchCase> cases = {
      {SwitchStyle::Plain, std::nullopt, false}, {SwitchStyle::Plain, "1", true},
      {SwitchStyle::Plain, "TRUE", true},        {SwitchStyle::Plain, "tRuE", true},
      {SwitchStyle::Plain, " 1", false},         {SwitchStyle::Plain, "1 ", false},
      {SwitchStyle::Plain, "yes", false},        {SwitchStyle::Plain, "on", false},
      {SwitchStyle::Plain, "", false},           {SwitchStyle::OptIn, " On ", true},
      {SwitchStyle::OptIn, "TRUE", true},        {SwitchStyle::OptIn, "yes", false},
      {SwitchStyle::OptIn, "", false},           {SwitchStyle::OptIn, "2", false},
      {SwitchStyle::OptInYes, "YES", true},      {SwitchStyle::OptInYes, "y", false},
      {SwitchStyle::OptOut, std::nullopt, true}, {SwitchStyle::OptOut, "", true},
      {SwitchStyle::OptOut, " Off ", false},     {SwitchStyle::OptOut, "FALSE", false},
      {SwitchStyle::OptOut, "no", true},         {SwitchStyle::OptOutNo, "no", false},
      {SwitchStyle::OptOut, "2", true},          {SwitchStyle::OptOutPrecision, "FP32", false},
      {SwitchStyle::OptOutPrecision, "f16", true}, {SwitchStyle::NonZero, "false", true},
      {SwitchStyle::NonZero, " 0 ", false},      {SwitchStyle::NonZero, "  ", false},
      {SwitchStyle::ExactOn, "on", true},        {SwitchStyle::ExactOn, "ON", false},
      {SwitchStyle::ExactOn, " 1", false},       {SwitchStyle::OptIn, "\xE2\x80\x83on\xC2\xA0", true},
  };
  for (const auto& c : cases) {
    // The style prints as its number, and an unset value as <unset> so that it can be told from an
    // empty one.
    EXPECT_EQ(parse_switch(c.style, c.value), c.on)
        << "style " << static_cast<int>(c.style) << " value '" << c.value.value_or("<unset>") << "'";
  }
}

TEST(Env, UnsignedCounts) {
  struct Case {
    std::string_view text;
    bool trim;
    std::optional<uint64_t> want;
  };
  // One leading plus is accepted, but no minus, second plus, separator or trailing text. Spaces
  // pass only with `trim` set, and 2^64 - 1 is the largest value that parses.
  const std::vector<Case> cases = {
      {"+5", false, 5},
      {"8", false, 8},
      {"0", false, 0},
      {"-1", false, std::nullopt},
      {"+", false, std::nullopt},
      {"-", false, std::nullopt},
      {"", false, std::nullopt},
      {"8x", false, std::nullopt},
      {" 8", false, std::nullopt},
      {" 8 ", true, 8},
      {"++5", false, std::nullopt},
      {"1_000", false, std::nullopt},
      {"18446744073709551615", false, UINT64_MAX},
      {"18446744073709551616", false, std::nullopt},  // 2^64
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text, c.trim), c.want) << c.text;
  EXPECT_EQ(parse_u32("4294967295", false), UINT32_MAX);
  EXPECT_EQ(parse_u32("4294967296", false), std::nullopt);
}

TEST(Env, CachedSwitchReadsOnce) {
  setenv("VELK_SUPPORT_TEST_SWITCH", "TRUE", 1);
  static CachedSwitch sw("VELK_SUPPORT_TEST_SWITCH", SwitchStyle::Plain);
  EXPECT_TRUE(sw.get());
  setenv("VELK_SUPPORT_TEST_SWITCH", "0", 1);
  // The variable now says "0", yet the answer from the first read must stand.
  EXPECT_TRUE(sw.get());
  unsetenv("VELK_SUPPORT_TEST_SWITCH");

  setenv("VELK_SUPPORT_TEST_COUNT", "0", 1);
  // Both counts read the same "0" and differ only in the last argument: true treats zero as unset
  // and yields the default 4, false keeps the zero.
  static CachedCount zero_unset("VELK_SUPPORT_TEST_COUNT", 4, false, true);
  EXPECT_EQ(zero_unset.get(), 4u);
  static CachedCount zero_kept("VELK_SUPPORT_TEST_COUNT", 4, false, false);
  EXPECT_EQ(zero_kept.get(), 0u);
  unsetenv("VELK_SUPPORT_TEST_COUNT");
}

TEST(Env, InvalidUtf8CountsAsUnset) {
  // The literal is split because a hex escape takes every hex digit that follows it, so the "1"
  // would otherwise become part of the escape.
  setenv("VELK_SUPPORT_TEST_BAD", "\xff" "1", 1);
  EXPECT_EQ(env_value("VELK_SUPPORT_TEST_BAD"), std::nullopt);
  unsetenv("VELK_SUPPORT_TEST_BAD");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94"));
}

TEST(Env, TrimStopsAtTheEndOfBrokenText) {
  // Unicode space is trimmed; a character cut off at the end is kept as text
  // and nothing past the end is read.
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 on\t"), "on");
  // Six bytes: " on " and the first two of a three-byte character. The space before them must
  // stay, since the cut-off character counts as text.
  const std::string cut = std::string(" on \xE3\x80", 6);
  EXPECT_EQ(trim_unicode_space(cut), "on \xE3\x80");
  EXPECT_EQ(trim_unicode_space(std::string_view("\xF0", 1)), "\xF0");
  // The first byte announces a two-byte character but "x" cannot continue it, so both stay and
  // only the final space goes.
  EXPECT_EQ(trim_unicode_space("\xC2x "), "\xC2x");
}

TEST(Half, Float16Rounding) {
  struct Case {
    double in;
    uint16_t bits;
  };
  // Between 1 and 2 neighbouring values are 1/1024 apart, so 1 + 1/2048 lies midway between 0x3C00
  // and 0x3C01 and goes to the even 0x3C00. Subnormals are 2^-24 apart, so 1023.5 of those steps
  // ties between 0x03FF and 0x0400 and goes to 0x0400.
  const std::vector<Case> cases = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3C00},
      {65504.0, 0x7BFF},
      {65519.99, 0x7BFF},             // below the halfway point to 65536
      {65520.0, 0x7C00},              // tie rounds to even -> infinity
      {1.0 + 1.0 / 2048, 0x3C00},     // tie between 1 and next: even (1)
      {1.0 + 3.0 / 2048, 0x3C02},     // tie: rounds up to even
      {std::ldexp(1.0, -24), 0x0001}, // smallest subnormal
      {std::ldexp(1.0, -25), 0x0000}, // half of it: tie to even 0
      {std::ldexp(1.5, -25), 0x0001},
      {std::ldexp(1.0, -14), 0x0400}, // smallest normal
      {std::ldexp(1023.5, -24), 0x0400},  // subnormal rounding carries into normal
      {1e10, 0x7C00},
      {-1e10, 0xFC00},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64_to_f16_bits(c.in), c.bits) << c.in;
    // The float path is checked only where float holds the input exactly; 65519.99 would reach it
    // as a different number.
    if (static_cast<double>(static_cast<float>(c.in)) == c.in) {
      EXPECT_EQ(f32_to_f16_bits(static_cast<float>(c.in)), c.bits) << c.in;
    }
  }
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_bits_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_bits_to_f32(0xFC00), -INFINITY);
}

TEST(Half, DoubleRoundingIsAvoided) {
  // 2049 + 1/2^20 is above the f16 tie (2048 -> 2050) but a float conversion
  // first would not change it; rounding once from double must give 2050.
  double v = 2049.0 + std::ldexp(1.0, -20);
  // Floats near 2049 are 2^-12 apart, so a detour through float would lose the 2^-20, land on the
  // tie and give the even neighbour 2048.
  EXPECT_EQ(f16_bits_to_f32(f64_to_f16_bits(v)), 2050.0f);
  EXPECT_EQ(f16_bits_to_f32(f64_to_f16_bits(2049.0)), 2048.0f);
}

TEST(Half, NaNsStayQuietNaNs) {
  // Narrowing drops the low payload bit. Without the quiet bit set in its place the mantissa would
  // be zero, which encodes infinity.
  float snan = std::bit_cast<float>(0x7F800001u);  // signalling, payload only in low bits
  uint16_t h = f32_to_f16_bits(snan);
  EXPECT_EQ(h & 0x7C00, 0x7C00);
  // 0x0200 is the top mantissa bit of a half, the one that marks a NaN as quiet; 0x0040 below is
  // its bfloat16 counterpart.
  EXPECT_NE(h & 0x0200, 0);
  EXPECT_TRUE(std::isnan(f16_bits_to_f32(h)));
  EXPECT_EQ(f32_to_f16_bits(-std::numeric_limits<float>::quiet_NaN()) & 0x8000, 0x8000);

  uint16_t b = f32_to_bf16_bits(snan);
  EXPECT_EQ(b & 0x7F80, 0x7F80);
  EXPECT_NE(b & 0x0040, 0);
  EXPECT_TRUE(std::isnan(bf16_bits_to_f32(b)));
  EXPECT_TRUE(std::isnan(bf16_bits_to_f32(f64_to_bf16_bits(std::nan("")))));
}

TEST(Half, BFloat16Rounding) {
  struct Case {
    uint32_t f32;
    uint16_t bits;
  };
  // A bfloat16 is the upper half of a float's bits, so a lower half of 0x8000 is a tie: 0x3F80 is
  // even and stays, 0x3F81 is odd and becomes 0x3F82.
  const std::vector<Case> cases = {
      {0x3F800000u, 0x3F80},  // 1
      {0x3F808000u, 0x3F80},  // tie, even stays
      {0x3F818000u, 0x3F82},  // tie, odd rounds up
      {0x3F808001u, 0x3F81},  // above tie
      {0x7F7FFFFFu, 0x7F80},  // max float rounds to infinity
      {0xFF800000u, 0xFF80},  // -inf
      {0x00000001u, 0x0000},  // tiny subnormal
  };
  for (const auto& c : cases) {
    float f = std::bit_cast<float>(c.f32);
    EXPECT_EQ(f32_to_bf16_bits(f), c.bits) << std::hex << c.f32;
    // Each float is exact as a double, so both paths must agree.
    EXPECT_EQ(f64_to_bf16_bits(static_cast<double>(f)), c.bits) << std::hex << c.f32;
  }
}

TEST(ThreadName, KeepsTheIndex) {
  EXPECT_EQ(indexed_thread_name("velk-worker", 3), "velk-worker-3");
  // "-12" takes 3 of the 15 bytes, which leaves 12 for the prefix.
  EXPECT_EQ(indexed_thread_name("velk-task-worker", 12), "velk-task-wo-12");
  EXPECT_EQ(indexed_thread_name("velk-task-worker", 12).size(), 15u);
  // 13 letters and a three-byte character make 16 bytes. A cut at 15 would split the character, so
  // all of it goes.
  EXPECT_EQ(truncate_thread_name("abcdefghijklm\xE2\x80\x94"), "abcdefghijklm");
  set_current_thread_name("a-very-long-thread-name");
  EXPECT_EQ(current_thread_name(), "a-very-long-thr");
}

TEST(DebugFmt, Renderings) {
  EXPECT_EQ(debug_str("x"), "\"x\"");
  // Quotes, backslashes, newlines and tabs get short escapes; another control character is written
  // as its hex code in braces.
  EXPECT_EQ(debug_str("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
  EXPECT_EQ(debug_option(std::optional<int>(30)), "Some(30)");
  EXPECT_EQ(debug_option(std::optional<int>()), "None");
  EXPECT_EQ(debug_option_str(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_list(std::vector<int64_t>{2, 3}), "[2, 3]");
  EXPECT_EQ(debug_list(std::vector<int64_t>{}), "[]");
  EXPECT_EQ(debug_str_list(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
}

}  // namespace
}  // namespace support
