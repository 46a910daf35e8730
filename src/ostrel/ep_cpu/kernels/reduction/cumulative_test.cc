/*
 * Runs the cumulative sum and product kernels on small tensors and compares the results, or the
 * error messages, with expected values. Each kernel is built from its factory with optional
 * exclusive and reverse attributes, then takes a data tensor and a one-element axis tensor as
 * inputs. Most tests go through run_into, which is told the output dtype and shape and returns a
 * tensor or an error; a test that must control the output list itself calls execute directly.
 * Success is asserted before a result is dereferenced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/reduction/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using testing::build;
using testing::i32_tensor;
using testing::i64_vector;
using testing::int_attr;
using testing::KernelFailedWith;
using testing::OwnedTensor;
using testing::run_into;

// Exclusive leaves an element out of its own output, so a line starts at the identity, 0 for sums
// and 1 for products. Reverse accumulates from the far end but leaves each result at its element's
// position: with both flags, the sums over 1, 2, 3, 4 are 2+3+4=9, 3+4=7, 4 and 0.
TEST(Cumulative, FlagsOverOneLine) {
  struct Case {
    bool product;
    int64_t exclusive;
    int64_t reverse;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {false, 0, 0, {1, 3, 6, 10}},  {false, 1, 0, {0, 1, 3, 6}},   {false, 0, 1, {10, 9, 7, 4}},
      {false, 1, 1, {9, 7, 4, 0}},   {true, 0, 0, {1, 2, 6, 24}},   {true, 1, 0, {1, 1, 2, 6}},
      {true, 0, 1, {24, 24, 12, 4}}, {true, 1, 1, {24, 12, 4, 1}},
  };
  OwnedTensor x = i32_tensor({1, 2, 3, 4}, {4});
  OwnedTensor axis = i64_vector({0});
  for (const Case& c : cases) {
    // The flags are attributes fixed when the kernel is built, so each case needs its own kernel;
    // the axis is an input and can be shared.
    auto kernel = build(c.product ? cumprod_kernel_factory() : cumsum_kernel_factory(),
                        {int_attr("exclusive", c.exclusive), int_attr("reverse", c.reverse)});
    auto out = run_into(*kernel, {x.view(), axis.view()}, DataType::Int32, {4});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->get<int32_t>(), c.want) << c.product << c.exclusive << c.reverse;
  }
}

TEST(Cumulative, AxesOfAMatrixAndTypes) {
  OwnedTensor x = testing::f32_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
  OwnedTensor axis0 = i64_vector({0});
  // The axis may also be Int32 and negative: -1 counts from the end, which is axis 1 for this
  // matrix.
  OwnedTensor last = i32_tensor({-1}, {1});
  // This one kernel is run again below with other axes, shapes and dtypes, so a result must not
  // depend on an earlier run.
  auto sum = build(cumsum_kernel_factory());
  auto out = run_into(*sum, {x.view(), axis0.view()}, DataType::Float32, {2, 3});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<float>(), (std::vector<float>{1, 2, 3, 5, 7, 9}));
  out = run_into(*sum, {x.view(), last.view()}, DataType::Float32, {2, 3});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<float>(), (std::vector<float>{1, 3, 6, 4, 9, 15}));
  // A strided view reads in logical order.
  OwnedTensor t = x.transposed();
  // The transposed rows are {1,4}, {2,5}, {3,6}, so the columns accumulate to 1, 3, 6 and 4, 9,
  // 15. Reading the original memory order instead would give 1, 2, 4, 6, 9, 12.
  out = run_into(*sum, {t.view(), axis0.view()}, DataType::Float32, {3, 2});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<float>(), (std::vector<float>{1, 4, 3, 9, 6, 15}));

  // A middle axis: every (outer, inner) line separately.
  OwnedTensor cube = testing::f32_tensor({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2});
  OwnedTensor axis1 = i64_vector({1});
  out = run_into(*build(cumsum_kernel_factory(), {int_attr("exclusive", 1), int_attr("reverse", 1)}),
                 {cube.view(), axis1.view()}, DataType::Float32, {2, 2, 2});
  ASSERT_TRUE(out.has_value());
  // Each line holds two elements, such as 1 and 3: the first position receives the later element,
  // 3, and the last receives the identity 0.
  EXPECT_EQ(out->get<float>(), (std::vector<float>{3, 4, 0, 0, 7, 8, 0, 0}));

  // Wrap-around instead of an error.
  OwnedTensor w = i32_tensor({2147483647, 1}, {2});
  out = run_into(*sum, {w.view(), axis0.view()}, DataType::Int32, {2});
  ASSERT_TRUE(out.has_value());
  // 2147483647 + 1 wraps to the Int32 minimum, written as a subtraction because the literal
  // 2147483648 does not fit in an int.
  EXPECT_EQ(out->get<int32_t>(), (std::vector<int32_t>{2147483647, -2147483647 - 1}));
  OwnedTensor u = OwnedTensor::of<uint64_t>(DataType::Uint64, {2}, std::vector<uint64_t>{~uint64_t{0}, 2});
  out = run_into(*sum, {u.view(), axis0.view()}, DataType::Uint64, {2});
  ASSERT_TRUE(out.has_value());
  // The largest value plus 2 is 2^64 + 1, which leaves 1 modulo 2^64.
  EXPECT_EQ(out->get<uint64_t>(), (std::vector<uint64_t>{~uint64_t{0}, 1}));
  OwnedTensor d = OwnedTensor::of<double>(DataType::Float64, {3}, std::vector<double>{0.1, 0.2, 0.3});
  out = run_into(*build(cumprod_kernel_factory()), {d.view(), axis0.view()}, DataType::Float64, {3});
  ASSERT_TRUE(out.has_value());
  // The expected products multiply left to right in double, as the scan does, so exact equality
  // holds; a detour through float would change the bits.
  EXPECT_EQ(out->get<double>(), (std::vector<double>{0.1, 0.1 * 0.2, 0.1 * 0.2 * 0.3}));
}

TEST(Cumulative, HalfTypesKeepASinglePrecisionRunningValue) {
  // Half precision has 11 significant bits, so at 2048 adding 1 rounds back to 2048 and a
  // half-precision accumulator would stall there. BFloat16 has 8 bits and would stall at 256 in
  // the same way. Both final totals are powers of two that their formats hold exactly.
  OwnedTensor h = testing::f16_tensor(std::vector<float>(4096, 1.0f), {4096});
  OwnedTensor axis = i64_vector({0});
  auto out = run_into(*build(cumsum_kernel_factory()), {h.view(), axis.view()}, DataType::Float16, {4096});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(support::f16_bits_to_f32(out->get<uint16_t>().back()), 4096.0f);
  OwnedTensor b = testing::bf16_tensor(std::vector<float>(512, 1.0f), {512});
  out = run_into(*build(cumsum_kernel_factory()), {b.view(), axis.view()}, DataType::BFloat16, {512});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(support::bf16_bits_to_f32(out->get<uint16_t>().back()), 512.0f);
}

TEST(Cumulative, NaNReachesOnlyLaterElements) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  OwnedTensor x = testing::f32_tensor({1, nan, 2}, {3});
  OwnedTensor axis = i64_vector({0});
  auto out = run_into(*build(cumsum_kernel_factory(), {int_attr("exclusive", 1)}), {x.view(), axis.view()},
                      DataType::Float32, {3});
  ASSERT_TRUE(out.has_value());
  auto v = out->get<float>();
  EXPECT_EQ(v[0], 0.0f);
  // The NaN's own position is still 1, because an exclusive scan adds that element only for the
  // positions after it.
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_TRUE(std::isnan(v[2]));
  // Empty input: nothing visited, empty output.
  OwnedTensor e = OwnedTensor::zeros(DataType::Float32, {2, 0});
  out = run_into(*build(cumsum_kernel_factory()), {e.view(), axis.view()}, DataType::Float32, {2, 0});
  ASSERT_TRUE(out.has_value());
}

// Large scans split over the task pool, by outer blocks (axis 1) or by
// columns (axis 0); small integers keep every float sum exact.
TEST(Cumulative, LargeScansMatchReference) {
  const uint64_t rows = 300, cols = 600;
  std::vector<float> v(rows * cols);
  // Values cycle through -3 to 3, so no partial sum exceeds 600 * 3 = 1800 in magnitude, far below
  // the 2^24 up to which float holds every integer.
  for (uint64_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) - 3.0f;
  OwnedTensor x = testing::f32_tensor(v, {rows, cols});
  for (int64_t axis : {0, 1}) {
    for (int64_t reverse : {0, 1}) {
      std::vector<float> want(v.size());
      const uint64_t len = axis == 0 ? rows : cols;
      for (uint64_t line = 0; line < (axis == 0 ? cols : rows); ++line) {
        float acc = 0;
        for (uint64_t k = 0; k < len; ++k) {
          const uint64_t t = reverse ? len - 1 - k : k;
          const uint64_t i = axis == 0 ? t * cols + line : line * cols + t;
          acc += v[i];
          want[i] = acc;
        }
      }
      OwnedTensor ax = i64_vector({axis});
      auto out = run_into(*build(cumsum_kernel_factory(), {int_attr("reverse", reverse)}), {x.view(), ax.view()},
                          DataType::Float32, {rows, cols});
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->get<float>(), want) << "axis " << axis << " reverse " << reverse;
    }
  }
}

// The output may be the input's own memory.
TEST(Cumulative, InPlace) {
  OwnedTensor x = i32_tensor({1, 2, 3, 4}, {4});
  OwnedTensor axis = i64_vector({0});
  std::vector<ep::TensorView> inputs{x.view(), axis.view()};
  // Both views refer to x's storage, so each element must be read before its slot is overwritten.
  std::vector<ep::TensorViewMut> outputs{x.out()};
  ASSERT_TRUE(build(cumprod_kernel_factory())->execute(inputs, outputs).has_value());
  EXPECT_EQ(x.get<int32_t>(), (std::vector<int32_t>{1, 2, 6, 24}));
}

TEST(Cumulative, Refusals) {
  OwnedTensor x = testing::f32_tensor({1, 2, 3, 4}, {2, 2});
  OwnedTensor two = i64_vector({0, 1});
  OwnedTensor axis2 = i64_vector({2});
  OwnedTensor axis0 = i64_vector({0});
  OwnedTensor bools = OwnedTensor::of<uint8_t>(DataType::Bool, {2}, std::vector<uint8_t>{1, 0});
  OwnedTensor i8 = OwnedTensor::of<int8_t>(DataType::Int8, {2}, std::vector<int8_t>{1, 0});
  auto sum = build(cumsum_kernel_factory());
  auto prod = build(cumprod_kernel_factory());
  struct Case {
    // Kernels and views are borrowed, so the owners declared above must outlive the table.
    const ep::Kernel* kernel;
    std::vector<ep::TensorView> inputs;
    DataType out_type;
    std::vector<uint64_t> out_shape;
    std::string message;
  };
  // The Bool and Int8 rows ask for an output of the input's own dtype, so that the unsupported
  // type is reported and not a dtype mismatch.
  const Case cases[] = {
      {sum.get(), {x.view()}, DataType::Float32, {2, 2}, "CumSum: expected 2..=2 inputs, got 1"},
      {sum.get(), {x.view(), two.view()}, DataType::Float32, {2, 2}, "CumSum: axis must contain exactly one element"},
      {prod.get(), {x.view(), axis2.view()}, DataType::Float32, {2, 2}, "CumProd: axis out of range"},
      {sum.get(), {x.view(), axis0.view()}, DataType::Float64, {2, 2}, "CumSum: output dtype must match input"},
      {sum.get(), {bools.view(), axis0.view()}, DataType::Bool, {2}, "CumSum: unsupported dtype Bool"},
      {prod.get(), {i8.view(), axis0.view()}, DataType::Int8, {2}, "CumProd: unsupported dtype Int8"},
  };
  for (const Case& c : cases) {
    auto r = run_into(*c.kernel, c.inputs, c.out_type, c.out_shape);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
  }
  // The inputs are valid here, which leaves the empty output list as the sole cause of the
  // refusal.
  std::vector<ep::TensorView> inputs{x.view(), axis0.view()};
  std::vector<ep::TensorViewMut> none;
  auto r = sum->execute(inputs, none);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith("CumSum: expected at least 1 output(s), got 0"));
}

}  // namespace
}  // namespace ostrel::cpu
