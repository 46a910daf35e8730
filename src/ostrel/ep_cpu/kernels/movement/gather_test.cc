// Gather (both paths), GatherElements, Compress and NonZero against numpy,
// and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/movement/movement_cases.h"
#include "ostrel/ep_cpu/kernels/movement/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Builds each kernel from a node with the attributes under test, runs it on small owned tensors
// and compares the output with table cases or with index arithmetic worked out beside the check.
// Most data is a ramp counting up from 1, so a value tells which element was copied and a zero
// shows a slot that was never written. Larger shapes repeat the same arithmetic where the work can
// be split among threads. The refusal tests match error messages and, in several places, check
// that the zero-filled destination stayed zero.
std::unique_ptr<ep::Kernel> gather_on(int64_t axis) {
  return build(gather_kernel_factory(), node_with({int_attr("axis", axis)}));
}

TEST(GatherNumpy, BothPathsMatchNumpy) {
  for (const GatherCase& c : kGatherCases) {
    auto kernel = gather_on(c.axis);
    auto data = ramp_i32(c.shape);
    auto indices = i64_tensor(c.indices, c.indices_shape);
    // The same index values as Int32, so the second run below covers the narrower index type
    // together with the strided data.
    std::vector<int32_t> narrow(c.indices.begin(), c.indices.end());
    auto indices32 = tensor_of<int32_t>(DataType::Int32, c.indices_shape, narrow);
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    // This first run uses contiguous data and Int64 indices. ASSERT ends the test at the first
    // failing case, because comparing the output of a failed run would tell nothing.
    ASSERT_TRUE(run(*kernel, {data.view(), indices.view()}, {out.out()}).has_value()) << shape_text(c.shape);
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape) << " axis " << c.axis;

    // The general path (rows stored in reverse, seen through a negative
    // stride and a byte offset) agrees.
    const std::vector<int32_t> values = data.get<int32_t>();
    // `row` is the number of elements under one step of axis 0. A case with zero rows would divide
    // by zero here, hence the guard.
    const uint64_t rows = c.shape[0], row = rows == 0 ? 0 : count_of(c.shape) / rows;
    // One extra element in front pushes the real data off the start of the allocation. Its filler,
    // -7, does not occur in a ramp that counts up from 1, so reading it by mistake shows up as a
    // mismatch.
    std::vector<int32_t> flipped(1 + values.size(), -7);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t k = 0; k < row; ++k) flipped[1 + (rows - 1 - r) * row + k] = values[r * row + k];
    auto padded = tensor_of<int32_t>(DataType::Int32, {flipped.size()}, flipped);
    std::vector<int64_t> strides = OwnedTensor::row_major(c.shape);
    // Logical row 0 is stored last, so stepping down the rows walks backwards through memory. For
    // shape [2, 3] the buffer is {-7, 4, 5, 6, 1, 2, 3} and the strides are {-3, 1}.
    strides[0] = -strides[0];
    // The offset is in bytes, 4 per Int32, and points at logical row 0. For [2, 3] it is 4 * (1 +
    // 3) = 16, which is element 4 of the buffer and holds the value 1. With no rows, `rows - 1`
    // would wrap, so just the leading element is skipped.
    auto view = restrided(padded, c.shape, strides, 4 * (1 + (rows == 0 ? 0 : (rows - 1) * row)));
    auto out2 = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    auto r = run(*kernel, {view, indices32.view()}, {out2.out()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out2.get<int32_t>(), c.expected) << "strided " << shape_text(c.shape);
  }
}

TEST(GatherKernel, LongOuterBlocksSharedOverThePool) {
  // Axis 1 of [600, 40, 16] with repeated and negative indices: enough
  // outer blocks to be shared out over the pool's threads.
  const std::vector<uint64_t> shape{600, 40, 16};
  auto kernel = gather_on(1);
  auto data = ramp_i32(shape);
  // 39 and -40 are the two ends of the valid range for a dimension of 40, and 3 appears twice, so
  // a source slice may be read more than once within a block.
  const std::vector<int64_t> idx{3, -1, 3, 0, 17, 39, -40, 8};
  auto indices = i64_tensor(idx, {idx.size()});
  auto out = OwnedTensor::zeros(DataType::Int32, {600, idx.size(), 16});
  ASSERT_TRUE(run(*kernel, {data.view(), indices.view()}, {out.out()}).has_value());
  const std::vector<int32_t> values = data.get<int32_t>(), got = out.get<int32_t>();
  for (uint64_t o = 0; o < 600; ++o)
    for (uint64_t k = 0; k < idx.size(); ++k) {
      // The expected source slice is worked out here without the kernel's own helper: -1 becomes
      // 39 and -40 becomes 0.
      const uint64_t v = static_cast<uint64_t>(idx[k] < 0 ? idx[k] + 40 : idx[k]);
      // In both tensors a slice is 16 elements. For o = 1 and k = 1 the output slice is 1 * 8 + 1
      // = 9, and the source slice is 1 * 40 + 39 = 79. ASSERT stops at the first wrong element,
      // where EXPECT could print up to 76,800 failures.
      for (uint64_t i = 0; i < 16; ++i)
        ASSERT_EQ(got[(o * idx.size() + k) * 16 + i], values[(o * 40 + v) * 16 + i]) << o << " " << k << " " << i;
    }
}

TEST(GatherKernel, OutOfRangeIndicesAreRefusedBeforeAnyWrite) {
  auto data = ramp_i32({2, 3});
  auto out = OwnedTensor::zeros(DataType::Int32, {2, 2});
  // The valid 0 comes first, so a kernel that copied while it checked would have written before it
  // met -4. With a dimension of 3, the lowest accepted index is -3.
  auto bad = i64_vector({0, -4});
  EXPECT_THAT(run(*gather_on(-1), {data.view(), bad.view()}, {out.out()}).error(),
              KernelFailedWith("Gather: index -4 out of range for axis dim 3"));
  // Axis-0 path: the bad index is the last one; nothing was copied.
  auto rows = i64_vector({1, 0, 2});
  auto rows_out = OwnedTensor::zeros(DataType::Int32, {3, 3});
  EXPECT_THAT(run(*gather_on(0), {data.view(), rows.view()}, {rows_out.out()}).error(),
              KernelFailedWith("Gather: index 2 out of range for axis dim 2"));
  // Rows 1 and 0 are valid and precede the bad index, so nine zeros show that the whole index list
  // is checked before the first row is copied.
  EXPECT_EQ(rows_out.get<int32_t>(), std::vector<int32_t>(9, 0));
  EXPECT_EQ(out.get<int32_t>(), std::vector<int32_t>(4, 0));
  // Adding the dimension to INT64_MIN still leaves a negative number. The message must carry the
  // index as the caller gave it, not the adjusted one.
  EXPECT_THAT(gather_normalize_index(INT64_MIN, 5).error(),
              KernelFailedWith("Gather: index -9223372036854775808 out of range for axis dim 5"));
  // The lower bound is inclusive: -5 + 5 = 0, the first element.
  EXPECT_EQ(gather_normalize_index(-5, 5), uint64_t{0});
}

TEST(GatherKernel, Refusals) {
  auto data = ramp_i32({2, 3});
  auto idx = i64_vector({0});
  auto out = OwnedTensor::zeros(DataType::Int32, {1, 3});
  auto floats = OwnedTensor::zeros(DataType::Float32, {1, 3});
  auto float_idx = OwnedTensor::zeros(DataType::Float32, {1});
  // An empty shape gives a rank-0 tensor, which has no axis to gather along.
  auto scalar = ramp_i32({});
  auto scalar_out = OwnedTensor::zeros(DataType::Int32, {1});
  // Two elements, where gathering one row of `data` on axis 0 yields three. On axis 1 a single
  // index yields two elements, so the same tensor then serves as an accepted destination.
  auto wrong_count = OwnedTensor::zeros(DataType::Int32, {1, 2});
  auto strings = OwnedTensor::zeros(DataType::String, {2});
  EXPECT_THAT(run(*gather_on(0), {data.view()}, {out.out()}).error(),
              KernelFailedWith("Gather: expected 2..=2 inputs, got 1"));
  EXPECT_THAT(run(*gather_on(0), {data.view(), idx.view()}, {floats.out()}).error(),
              KernelFailedWith("Gather: output dtype Float32 must match data dtype Int32"));
  EXPECT_THAT(run(*gather_on(0), {strings.view(), idx.view()}, {strings.out()}).error(),
              InvalidViewWith("dtype String has no fixed-width byte layout"));
  EXPECT_THAT(run(*gather_on(0), {data.view(), float_idx.view()}, {out.out()}).error(),
              InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
  EXPECT_THAT(run(*gather_on(0), {scalar.view(), idx.view()}, {scalar_out.out()}).error(),
              KernelFailedWith("Gather: data must have rank >= 1"));
  // For rank 2 the valid axes are -2 to 1, so 2 and -3 are the nearest values outside. Each
  // message repeats the axis as written on the node.
  EXPECT_THAT(run(*gather_on(2), {data.view(), idx.view()}, {out.out()}).error(),
              KernelFailedWith("Gather: axis 2 out of range for rank 2"));
  EXPECT_THAT(run(*gather_on(-3), {data.view(), idx.view()}, {out.out()}).error(),
              KernelFailedWith("Gather: axis -3 out of range for rank 2"));
  EXPECT_THAT(run(*gather_on(0), {data.view(), idx.view()}, {wrong_count.out()}).error(),
              KernelFailedWith("Gather: axis-0 destination has 2 elements, expected 3 for 1 indices and 3 elements per row"));
  // The general path compares only byte counts.
  ASSERT_TRUE(run(*gather_on(1), {data.view(), idx.view()}, {wrong_count.out()}).has_value());
  // Index 0 on axis 1 picks the first column of {1, 2, 3 / 4, 5, 6}, which is {1, 4}. These are 8
  // bytes, and so is the [1, 2] destination, although one index on axis 1 of [2, 3] gives the
  // shape [2, 1].
  EXPECT_EQ(wrong_count.get<int32_t>(), (std::vector<int32_t>{1, 4}));
  EXPECT_THAT(run(*gather_on(1), {data.view(), idx.view()}, {out.out()}).error(),
              KernelFailedWith("output byte count 12 does not match produced 8"));
}

TEST(GatherElementsNumpy, MatchesTakeAlongAxis) {
  for (const GatherElementsCase& c : kGatherElementsCases) {
    auto kernel = build(gather_elements_kernel_factory(), node_with({int_attr("axis", c.axis)}));
    auto data = ramp_i32(c.shape);
    auto idx = i64_tensor(c.indices, c.indices_shape);
    // The output takes the shape of the indices, not of the data, since each index yields exactly
    // one element.
    auto out = OwnedTensor::zeros(DataType::Int32, c.indices_shape);
    auto r = run(*kernel, {data.view(), idx.view()}, {out.out()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape);
  }
}

TEST(GatherElementsKernel, LongRowSetsSharedOverThePool) {
  // [700, 3, 40] gathered on the last axis and on axis 1, with negative
  // indices: enough rows for the pool's threads to share them.
  const std::vector<uint64_t> shape{700, 3, 40};
  auto data = ramp_i32(shape);
  const std::vector<int32_t> values = data.get<int32_t>();
  // One data tensor serves both axes. Axis 2 picks within a row of 40, while axis 1 picks among 3
  // rows at the same column, so the source elements lie 40 apart.
  for (int64_t axis : {2, 1}) {
    const uint64_t d = shape[static_cast<size_t>(axis)];
    std::vector<int64_t> idx(700 * 3 * 40);
    // The remainder lies in [0, d), and every third entry is lowered by d, so the values cover
    // [-d, d). With d = 40, i = 41 gives 288 % 40 = 8, while i = 42 gives 295 % 40 = 15 and then
    // -25, which names element 15 again.
    for (size_t i = 0; i < idx.size(); ++i)
      idx[i] = static_cast<int64_t>((i * 7 + i / 40) % d) - (i % 3 == 0 ? static_cast<int64_t>(d) : 0);
    auto indices = i64_tensor(idx, shape);
    auto out = OwnedTensor::zeros(DataType::Int32, shape);
    auto kernel = build(gather_elements_kernel_factory(), node_with({int_attr("axis", axis)}));
    ASSERT_TRUE(run(*kernel, {data.view(), indices.view()}, {out.out()}).has_value());
    const std::vector<int32_t> got = out.get<int32_t>();
    for (uint64_t a = 0; a < 700; ++a)
      for (uint64_t b = 0; b < 3; ++b)
        for (uint64_t c = 0; c < 40; ++c) {
          const uint64_t at = (a * 3 + b) * 40 + c;
          const uint64_t k = static_cast<uint64_t>(idx[at] < 0 ? idx[at] + static_cast<int64_t>(d) : idx[at]);
          // Just the coordinate on the gathered axis is replaced by k, the other two stay those of
          // the output position. For axis 1 with a = 2, b = 0, c = 5 and k = 1, the source is (2 *
          // 3 + 1) * 40 + 5 = 285.
          const uint64_t from = axis == 2 ? (a * 3 + b) * 40 + k : (a * 3 + k) * 40 + c;
          ASSERT_EQ(got[at], values[from]) << axis << " " << a << " " << b << " " << c;
        }
  }
}

TEST(GatherElementsKernel, WidthsAndRefusals) {
  auto kernel = build(gather_elements_kernel_factory(), node_with({int_attr("axis", 1)}));
  // Byte moves of any width: Bool, Float8E4M3FN, Complex128.
  auto bools = tensor_of<uint8_t>(DataType::Bool, {1, 3}, {1, 0, 1});
  auto f8 = tensor_of<uint8_t>(DataType::Float8E4M3FN, {1, 3}, {0x38, 0x40, 0x44});
  // Picks the third and then the second element, so a plain copy of the first two would not pass
  // for the three-distinct-value tensor.
  auto idx = i64_tensor({2, 1}, {1, 2});
  for (OwnedTensor* t : {&bools, &f8}) {
    auto out = OwnedTensor::zeros(t->dtype, {1, 2});
    ASSERT_TRUE(run(*kernel, {t->view(), idx.view()}, {out.out()}).has_value());
    auto all = t->get<uint8_t>();
    EXPECT_EQ(out.get<uint8_t>(), (std::vector<uint8_t>{all[2], all[1]}));
  }
  // A Complex128 element is 16 bytes, given here as two 64-bit words: element 0 is {1, 2} and
  // element 1 is {3, 4}. After the swap the words must read 3, 4, 1, which shows that both halves
  // of an element move together.
  auto complex = tensor_of<uint64_t>(DataType::Complex128, {1, 2}, {1, 2, 3, 4});
  auto complex_out = OwnedTensor::zeros(DataType::Complex128, {1, 2});
  auto swap = i64_tensor({1, 0}, {1, 2});
  ASSERT_TRUE(run(*kernel, {complex.view(), swap.view()}, {complex_out.out()}).has_value());
  EXPECT_EQ(complex_out.storage[0], 3u);
  EXPECT_EQ(complex_out.storage[1], 4u);
  EXPECT_EQ(complex_out.storage[2], 1u);

  auto data = ramp_i32({2, 3});
  auto out = OwnedTensor::zeros(DataType::Int32, {2, 1});
  auto rank1 = i64_vector({0});
  // Three index rows against two data rows. The gathered axis is 1, so axis 0 of the indices may
  // not be longer than axis 0 of the data.
  auto tall = i64_tensor({0, 0, 0}, {3, 1});
  // 3 is the first index past the end of axis 1, and it comes before a valid 0.
  auto far = i64_tensor({3, 0}, {2, 1});
  auto strings = OwnedTensor::zeros(DataType::String, {2, 3});
  auto floats = OwnedTensor::zeros(DataType::Float32, {2, 1});
  auto ok = i64_tensor({0, 1}, {2, 1});
  EXPECT_THAT(run(*kernel, {data.view(), rank1.view()}, {out.out()}).error(),
              KernelFailedWith("GatherElements: data and indices must have equal rank"));
  auto axis2 = build(gather_elements_kernel_factory(), node_with({int_attr("axis", 2)}));
  EXPECT_THAT(run(*axis2, {data.view(), ok.view()}, {out.out()}).error(),
              KernelFailedWith("GatherElements: axis out of range"));
  EXPECT_THAT(run(*kernel, {data.view(), tall.view()}, {out.out()}).error(),
              KernelFailedWith("GatherElements: indices dimension 3 exceeds data dimension 2 at axis 0"));
  EXPECT_THAT(run(*kernel, {strings.view(), ok.view()}, {out.out()}).error(),
              InvalidViewWith("dtype String has no fixed-width byte layout"));
  EXPECT_THAT(run(*kernel, {data.view(), ok.view()}, {floats.out()}).error(),
              KernelFailedWith("GatherElements: output dtype must match data"));
  EXPECT_THAT(run(*kernel, {data.view(), far.view()}, {out.out()}).error(),
              KernelFailedWith("GatherElements: index 3 out of range at axis 1"));
  // `out` was the destination of several refused runs above, so one check at the end shows that
  // none of them wrote to it.
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{0, 0}));
}

// Long index runs are screened in blocks before anything is written: a bad
// index anywhere, just outside either end of [-d, d), is the one named, and
// the bounds themselves pass.
TEST(GatherElementsKernel, ScreensLongIndexRunsBeforeWriting) {
  auto kernel = build(gather_elements_kernel_factory(), node_with({int_attr("axis", -1)}));
  auto data = ramp_i32({1, 5});
  std::vector<int64_t> good(600);
  for (size_t j = 0; j < good.size(); ++j) good[j] = static_cast<int64_t>(j % 10) - 5;  // -5 .. 4
  auto idx = i64_tensor(good, {1, 600});
  auto out = OwnedTensor::zeros(DataType::Int32, {1, 600});
  ASSERT_TRUE(run(*kernel, {data.view(), idx.view()}, {out.out()}).has_value());
  const auto got = out.get<int32_t>();
  // Data is 1 to 5. Index -5 gives 1 + 0 = 1, -1 gives 1 + 4 = 5, 0 gives 1 + 5 % 5 = 1 again and
  // 4 gives 5, so the negative and the non-negative half name the same elements.
  for (size_t j = 0; j < good.size(); ++j) ASSERT_EQ(got[j], 1 + (good[j] + 5) % 5) << j;

  // 0 and 599 are the two ends of the run, 255 and 256 lie on either side of a multiple of 256,
  // and 511 is the last position before the next one.
  for (size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{511}, size_t{599}}) {
    // For a dimension of 5 the accepted range is -5 to 4, so 5 and -6 are the nearest misses. The
    // two 64-bit extremes cover range tests whose arithmetic could wrap.
    for (int64_t bad : {int64_t{5}, int64_t{-6}, INT64_MAX, INT64_MIN}) {
      // A fresh copy of the good indices leaves exactly one bad entry in each run, so the index
      // named in the message is unambiguous. The message says axis 1 although the node says -1:
      // the axis is reported after it is normalized.
      std::vector<int64_t> values = good;
      values[at] = bad;
      auto bad_idx = i64_tensor(values, {1, 600});
      auto untouched = OwnedTensor::zeros(DataType::Int32, {1, 600});
      EXPECT_THAT(run(*kernel, {data.view(), bad_idx.view()}, {untouched.out()}).error(),
                  KernelFailedWith(fmt::format("GatherElements: index {} out of range at axis 1", bad)))
          << at;
      EXPECT_EQ(untouched.get<int32_t>(), std::vector<int32_t>(600, 0)) << at;
    }
  }
}

TEST(CompressNumpy, MatchesNumpy) {
  for (const CompressCase& c : kCompressCases) {
    std::vector<Attr> attrs;
    // The attribute is left out, not set to 0, when a case has no axis: Compress without an axis
    // works on the flattened input, which differs from compressing along axis 0.
    if (c.has_axis) attrs.push_back(int_attr("axis", c.axis));
    auto kernel = build(compress_kernel_factory(), node_with(std::move(attrs)));
    auto in = ramp_i32(c.shape);
    std::vector<uint8_t> cond(c.condition.begin(), c.condition.end());
    auto condition = tensor_of<uint8_t>(DataType::Bool, {cond.size()}, cond);
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    auto r = run(*kernel, {in.view(), condition.view()}, {out.out()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape);
  }
}

TEST(CompressKernel, Refusals) {
  auto kernel = build(compress_kernel_factory(), node_with({int_attr("axis", 1)}));
  auto in = ramp_i32({2, 2});
  auto cond = tensor_of<uint8_t>(DataType::Bool, {2}, {1, 0});
  // Same bytes and shape as `cond` but typed Uint8, so the refusal rests on the dtype alone. The
  // tensor after it keeps Bool and changes the rank.
  auto cond_u8 = tensor_of<uint8_t>(DataType::Uint8, {2}, {1, 0});
  auto cond_2d = tensor_of<uint8_t>(DataType::Bool, {1, 2}, {1, 0});
  auto out = OwnedTensor::zeros(DataType::Int32, {2, 1});
  auto floats = OwnedTensor::zeros(DataType::Float32, {2, 1});
  // Has the right number of elements, 2, but not the shape [2, 1] that keeping one of two columns
  // gives, so a comparison of counts would let it through.
  auto wrong = OwnedTensor::zeros(DataType::Int32, {2});
  for (OwnedTensor* c : {&cond_u8, &cond_2d})
    EXPECT_THAT(run(*kernel, {in.view(), c->view()}, {out.out()}).error(),
                KernelFailedWith("Compress: condition must be a one-dimensional Bool tensor"));
  EXPECT_THAT(run(*kernel, {in.view(), cond.view()}, {floats.out()}).error(),
              KernelFailedWith("Compress: output dtype must match input dtype"));
  auto axis5 = build(compress_kernel_factory(), node_with({int_attr("axis", 5)}));
  EXPECT_THAT(run(*axis5, {in.view(), cond.view()}, {out.out()}).error(), KernelFailedWith("Compress: axis out of range"));
  EXPECT_THAT(run(*kernel, {in.view(), cond.view()}, {wrong.out()}).error(),
              KernelFailedWith("Compress: output shape does not match the selected condition elements"));
}

TEST(NonZeroKernel, CoordinatesLikeNumpy) {
  auto kernel = build(non_zero_kernel_factory());
  // The last byte is 7, not 1: a Bool element counts as true for a non-zero byte, not just for 1.
  auto bools = tensor_of<uint8_t>(DataType::Bool, {2, 2}, {1, 0, 0, 7});
  auto out = OwnedTensor::zeros(DataType::Int64, {2, 2});
  ASSERT_TRUE(run(*kernel, {bools.view()}, {out.out()}).has_value());
  // The output has one row per input axis and one column per hit. The hits (0, 0) and (1, 1) give
  // the axis-0 row {0, 1} followed by the axis-1 row {0, 1}.
  EXPECT_EQ(out.get<int64_t>(), (std::vector<int64_t>{0, 1, 0, 1}));

  // NaN is non-zero, -0.0 is zero; a Float64 that rounds to zero in single
  // precision counts as zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto floats = tensor_of<float>(DataType::Float32, {2, 3}, {0.0f, nan, -0.0f, 2.0f, 0.0f, -1.0f});
  auto fout = OwnedTensor::zeros(DataType::Int64, {2, 3});
  ASSERT_TRUE(run(*kernel, {floats.view()}, {fout.out()}).has_value());
  // The hits are (0, 1), (1, 0) and (1, 2), so the axis-0 row is {0, 1, 1} and the axis-1 row is
  // {1, 0, 2}.
  EXPECT_EQ(fout.get<int64_t>(), (std::vector<int64_t>{0, 1, 1, 1, 0, 2}));
  auto doubles = tensor_of<double>(DataType::Float64, {3}, {1e-300, 0.5, 0.0});
  // Room for a single hit: 1e-300 is far below the smallest positive float and becomes 0, which
  // leaves 0.5 at position 1.
  auto dout = OwnedTensor::zeros(DataType::Int64, {1, 1});
  ASSERT_TRUE(run(*kernel, {doubles.view()}, {dout.out()}).has_value());
  EXPECT_EQ(dout.get<int64_t>(), std::vector<int64_t>{1});

  auto none = OwnedTensor::zeros(DataType::Float32, {3});
  // With no hits the output still has its row for the one input axis, but no columns. A run that
  // writes nothing must succeed.
  auto empty = OwnedTensor::zeros(DataType::Int64, {1, 0});
  EXPECT_TRUE(run(*kernel, {none.view()}, {empty.out()}).has_value());

  auto ints = OwnedTensor::zeros(DataType::Int32, {2});
  EXPECT_EQ(run(*kernel, {ints.view()}, {empty.out()}).error(),
            ep::unsupported_element_type_error("NonZero", DataType::Int32));
  auto f_out = OwnedTensor::zeros(DataType::Float32, {1, 0});
  EXPECT_THAT(run(*kernel, {none.view()}, {f_out.out()}).error(), KernelFailedWith("NonZero: output must be Int64"));
}

}  // namespace
}  // namespace ostrel::cpu
