// Range against numpy's arange and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/selection/test_support.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Checks the Range kernel through its public factory, comparing values with fixed lists or a
// recomputed formula and refusals with their exact messages. The helper here wraps start, limit
// and delta as scalar tensors of one dtype, builds a fresh kernel and runs it into a tensor the
// test has already sized. Tests that need mismatched shapes, dtypes or argument counts go past the
// helper and call run themselves.
template <typename T>
ep::EpResult<void> range_into(OwnedTensor& out, DataType dtype, T start, T limit, T delta) {
  auto s = tensor_of<T>(dtype, {}, {start});
  auto l = tensor_of<T>(dtype, {}, {limit});
  auto d = tensor_of<T>(dtype, {}, {delta});
  return run(*build(range_kernel_factory()), {s.view(), l.view(), d.view()}, {out.out()});
}

// The cases cover both directions, a limit hit exactly (0, 10, 5 leaves out 10), a limit stepped
// over (9, -3, -5 stops at -1 because -6 lies beyond), equal ends, and a delta that points away
// from limit.
TEST(RangeKernel, IntegersMatchNumpy) {
  struct Case {
    int64_t start, limit, delta;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {3, 1, -1, {3, 2}},  {0, 10, 3, {0, 3, 6, 9}}, {0, 10, 5, {0, 5}}, {1, 1, 7, {}},
      {0, 5, -1, {}},      {-5, 5, 4, {-5, -1, 3}},  {9, -3, -5, {9, 4, -1}},
  };
  for (const Case& c : cases) {
    // The kernel does not size its output, so the tensor takes its length from the expected list.
    auto out64 = OwnedTensor::zeros(DataType::Int64, {c.expected.size()});
    ASSERT_TRUE(range_into<int64_t>(out64, DataType::Int64, c.start, c.limit, c.delta).has_value());
    EXPECT_EQ(out64.get<int64_t>(), c.expected) << c.start << " " << c.limit << " " << c.delta;
    // The same cases again through the Int32 instantiation; their numbers all fit, so the casts
    // lose nothing.
    auto out32 = OwnedTensor::zeros(DataType::Int32, {c.expected.size()});
    ASSERT_TRUE(range_into<int32_t>(out32, DataType::Int32, static_cast<int32_t>(c.start),
                                    static_cast<int32_t>(c.limit), static_cast<int32_t>(c.delta))
                    .has_value());
    EXPECT_EQ(out32.get<int32_t>(), std::vector<int32_t>(c.expected.begin(), c.expected.end()));
  }
}

TEST(RangeKernel, FloatElementsAreOneProductAndOneSum) {
  auto out = OwnedTensor::zeros(DataType::Float32, {10});
  ASSERT_TRUE(range_into<float>(out, DataType::Float32, 0.0f, 1.0f, 0.1f).has_value());
  auto v = out.get<float>();
  // The start is 0, so the element is the bare product, rounded once.
  EXPECT_EQ(v[7], 0.1f * 7.0f);
  float running = 0.0f;
  for (int i = 0; i < 7; ++i) running += 0.1f;
  // Seven additions round seven times and end one representable step above the product, so this
  // line tells the two methods apart.
  EXPECT_EQ(v[7], std::nextafter(running, 0.0f));

  // Ten million elements without drift: each is start + delta * f32(i).
  constexpr uint64_t kLong = 10'000'000;
  // The count is exact here: the span is 1000000, and dividing it by 0.1f gives about 9999999.85,
  // which rounds to 10000000 because floats of that size are 1 apart.
  auto long_out = OwnedTensor::zeros(DataType::Float32, {kLong});
  ASSERT_TRUE(range_into<float>(long_out, DataType::Float32, -3.25f, 999996.75f, 0.1f).has_value());
  const auto lv = long_out.get<float>();
  // Mismatches are counted and checked once, so a failure gives one report instead of millions.
  uint64_t mismatches = 0;
  for (uint64_t i = 0; i < kLong; ++i) mismatches += lv[i] != -3.25f + 0.1f * static_cast<float>(i);
  EXPECT_EQ(mismatches, 0u);

  // NaN start: an empty result.
  auto empty = OwnedTensor::zeros(DataType::Float32, {0});
  // The quotient is NaN, and fmax then returns its other operand, 0.
  EXPECT_TRUE(range_into<float>(empty, DataType::Float32, NAN, 1.0f, 1.0f).has_value());
  // NaN delta is not zero and also yields nothing.
  EXPECT_TRUE(range_into<float>(empty, DataType::Float32, 0.0f, 1.0f, NAN).has_value());

  // The half types narrow each single-precision value.
  auto half = OwnedTensor::zeros(DataType::Float16, {3});
  using support::Float16;
  // The span 1 over 0.375 is 2.67, so three elements. The inputs and results are exact in Float16,
  // which is why plain equality works below.
  ASSERT_TRUE(range_into<Float16>(half, DataType::Float16, Float16::from_f32(1.0f), Float16::from_f32(2.0f),
                                  Float16::from_f32(0.375f))
                  .has_value());
  std::vector<float> widened;
  for (Float16 h : half.get<Float16>()) widened.push_back(h.to_f32());
  EXPECT_EQ(widened, (std::vector<float>{1.0f, 1.375f, 1.75f}));
}

TEST(RangeKernel, Refusals) {
  auto out = OwnedTensor::zeros(DataType::Float32, {1});
  // An infinite limit gives an infinite quotient, refused while counting, before a size is
  // considered.
  EXPECT_THAT(range_into<float>(out, DataType::Float32, 0.0f, INFINITY, 1.0f).error(),
              KernelFailedWith("Range: element count exceeds addressable memory"));
  // Both zeros are tried because they differ in bits but compare equal.
  for (float zero : {0.0f, -0.0f})
    EXPECT_THAT(range_into<float>(out, DataType::Float32, 0.0f, 1.0f, zero).error(),
                KernelFailedWith("Range: delta must not be zero"));
  auto out64 = OwnedTensor::zeros(DataType::Int64, {1});
  EXPECT_THAT(range_into<int64_t>(out64, DataType::Int64, 0, 1, 0).error(),
              KernelFailedWith("Range: delta must not be zero"));
  // The widest Int64 span holds 2^64 - 1 elements. That still fits the count, so the refusal comes
  // from the byte product, which does not fit 64 bits.
  EXPECT_THAT(range_into<int64_t>(out64, DataType::Int64, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max(), 1)
                  .error(),
              KernelFailedWith("Range output too large: 18446744073709551615 elements (overflow bytes) exceeds "
                               "addressable limit"));
  // 2^60 elements of 8 bytes are exactly 2^63 bytes, the smallest size that is refused.
  EXPECT_THAT(range_into<int64_t>(out64, DataType::Int64, 0, int64_t{1} << 60, 1).error(),
              KernelFailedWith("Range output too large: 1152921504606846976 elements (9223372036854775808 "
                               "bytes) exceeds addressable limit"));
  auto out_d = OwnedTensor::zeros(DataType::Float64, {1});
  // The four dtypes agree, so the run gets past the matching check and fails in the dispatch.
  EXPECT_THAT(range_into<double>(out_d, DataType::Float64, 0.0, 1.0, 1.0).error(),
              KernelFailedWith("Range: unsupported dtype Float64"));

  auto s = f32s({}, {0.0f});
  auto s1 = f32s({1}, {0.0f});
  auto l = f32s({}, {1.0f});
  auto d64 = tensor_of<double>(DataType::Float64, {}, {1.0});
  auto kernel = build(range_kernel_factory());
  // Shape {1} also holds one element but has rank 1, and only the empty shape counts as scalar.
  // The value 1 serves as both limit and delta.
  EXPECT_THAT(run(*kernel, {s1.view(), l.view(), l.view()}, {out.out()}).error(),
              KernelFailedWith("Range: inputs must be scalars"));
  EXPECT_THAT(run(*kernel, {s.view(), l.view(), d64.view()}, {out.out()}).error(),
              KernelFailedWith("Range: input and output dtypes must match"));
  // Here the inputs agree with each other and only the output dtype differs.
  EXPECT_THAT(run(*kernel, {s.view(), l.view(), l.view()}, {out64.out()}).error(),
              KernelFailedWith("Range: input and output dtypes must match"));
  EXPECT_THAT(run(*kernel, {s.view(), l.view()}, {out.out()}).error(),
              KernelFailedWith("Range: expected 3..=3 inputs, got 2"));
  EXPECT_THAT(run(*kernel, {s.view(), l.view(), l.view()}, {}).error(),
              KernelFailedWith("Range: expected at least 1 output(s), got 0"));
}

}  // namespace
}  // namespace ostrel::cpu
