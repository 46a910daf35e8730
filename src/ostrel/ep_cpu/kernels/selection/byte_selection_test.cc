// Squeeze, Trilu, GatherND and OneHot against numpy, and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/ep_cpu/kernels/selection/test_support.h"
#include "ostrel/ep_cpu/kernels/selection/trilu_rows.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// ---- Squeeze ----

TEST(SqueezeKernel, CopiesRowMajorBytesOfStridedInput) {
  // The input is stored so that reading its memory in order gives a wrong answer: element (a, 0,
  // b) sits at a * 1 + b * 3, so logical order reads 0, 3, 1, 4, 2, 5 while storage order is 0 to
  // 5. A kernel that copied the buffer straight through would fail here.
  auto kernel = build(squeeze_kernel_factory());
  auto data = arange_i32({2, 3});
  ep::TensorView t = data.view();  // its transpose with a unit axis: [3, 1, 2], strided
  t.shape = {3, 1, 2};
  // Strides count elements, not bytes. The unit axis has stride 0, which is harmless because its
  // index is never anything but 0.
  t.strides = {1, 0, 3};
  auto axes = i64s({1}, {1});
  auto out = OwnedTensor::zeros(DataType::Int32, {3, 2});
  ASSERT_TRUE(run(*kernel, {t, axes.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
}

TEST(SqueezeKernel, Refusals) {
  auto kernel = build(squeeze_kernel_factory());
  auto data = arange_i32({1, 2});
  auto out = OwnedTensor::zeros(DataType::Int32, {2});
  // The axes input is optional, which is why the accepted range starts at 1. An empty input list
  // falls below it.
  EXPECT_THAT(run(*kernel, {}, {out.out()}).error(), KernelFailedWith("Squeeze: expected 1..=2 inputs, got 0"));
  EXPECT_THAT(run(*kernel, {data.view()}, {}).error(),
              KernelFailedWith("Squeeze: expected at least 1 output(s), got 0"));
  // Two Int32 elements make 8 bytes and this output holds 3 * 4 = 12. The refusal is worded in
  // byte counts, not shapes.
  auto wrong = OwnedTensor::zeros(DataType::Int32, {3});
  EXPECT_THAT(run(*kernel, {data.view()}, {wrong.out()}).error(),
              KernelFailedWith("output byte count 12 does not match produced 8"));
}

// ---- Trilu ----

struct TriluCase {
  bool upper;
  // Empty means that the k input is not passed at all, which differs from passing a zero.
  std::optional<int64_t> k;
  std::vector<uint64_t> shape;
  std::vector<int32_t> expected;  // numpy triu / tril of arange + 1
};

TEST(TriluKernel, MatchesNumpy) {
  // Upper keeps column >= row + k and lower keeps column <= row + k, in each matrix of a batch
  // separately. With k = -1 and upper, row 2 of the 3x3 keeps columns 1 and 2, giving 0, 8, 9.
  // With k = 2 and lower on 2x5, row 0 keeps 1, 2, 3 and row 1 keeps 6 to 9. The int64 limits are
  // there because row + k or its negation can overflow if computed directly, and the 0x3 shape has
  // no rows to copy.
  const TriluCase cases[] = {
      {true, std::nullopt, {3, 3}, {1, 2, 3, 0, 5, 6, 0, 0, 9}},
      {true, -1, {3, 3}, {1, 2, 3, 4, 5, 6, 0, 8, 9}},
      {false, std::nullopt, {3, 3}, {1, 0, 0, 4, 5, 0, 7, 8, 9}},
      {true, 1, {2, 2, 3}, {0, 2, 3, 0, 0, 6, 0, 8, 9, 0, 0, 12}},
      {false, -1, {2, 2, 3}, {0, 0, 0, 4, 0, 0, 0, 0, 0, 10, 0, 0}},
      {true, -1, {3, 2}, {1, 2, 3, 4, 0, 6}},
      {true, 5, {2, 2}, {0, 0, 0, 0}},
      {false, std::numeric_limits<int64_t>::min(), {2, 2}, {0, 0, 0, 0}},
      {false, std::numeric_limits<int64_t>::max(), {2, 2}, {1, 2, 3, 4}},
      {true, std::numeric_limits<int64_t>::min(), {2, 2}, {1, 2, 3, 4}},
      {false, 2, {2, 5}, {1, 2, 3, 0, 0, 6, 7, 8, 9, 0}},
      {true, 0, {0, 3}, {}},
  };
  for (const TriluCase& c : cases) {
    auto kernel = build(trilu_kernel_factory(), node_with({int_attr("upper", c.upper ? 1 : 0)}));
    std::vector<int32_t> values(count_of(c.shape));
    // Values start at 1 so that a kept element can't be mistaken for a cleared one.
    std::iota(values.begin(), values.end(), 1);
    auto data = i32s(c.shape, values);
    auto k = i64s({}, {c.k.value_or(0)});
    auto out = OwnedTensor::zeros(DataType::Int32, c.shape);
    std::vector<ep::TensorView> inputs{data.view()};
    // Leaving k out of the list exercises the one-input form, so the nullopt cases test the
    // default diagonal and not an explicit 0.
    if (c.k) inputs.push_back(k.view());
    auto r = run(*kernel, inputs, {out.out()});
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape) << " k " << c.k.value_or(0);
  }
}

// The 64-byte body, plain and streamed, against the row copies: rows that
// are not whole lines, a diagonal inside a line, element widths 1 to 16 and
// outputs at every offset from a line boundary.
TEST(TriluKernel, WideRowsMatchTheRowCopies) {
  // Running the AVX-512 routine on a processor without these instructions would kill the whole
  // test program, so the test is skipped there.
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) GTEST_SKIP();
  struct Case {
    uint64_t batch, rows, cols, width;
    int64_t k;
  };
  // Row sizes in bytes are 268, 130, 66, 160, 112 and 256; the first five leave a partial 64-byte
  // line and the last fills four lines exactly. In that last case k = 100 lies beyond all 64
  // columns, so upper clears the whole matrix and lower keeps all of it.
  const Case cases[] = {{2, 70, 67, 4, 0}, {1, 40, 130, 1, -3}, {3, 9, 33, 2, 5},
                        {1, 17, 20, 8, 1}, {1, 5, 7, 16, -1},  {1, 64, 64, 4, 100}};
  for (const Case& c : cases) {
    const uint64_t bytes = c.batch * c.rows * c.cols * c.width;
    std::vector<std::byte> src(bytes);
    // Since 37 is odd, the pattern passes through all 256 byte values before repeating, so a byte
    // copied from a nearby wrong offset differs from the right one.
    for (uint64_t i = 0; i < bytes; ++i) src[i] = static_cast<std::byte>(i * 37 + 11);
    for (bool upper : {true, false}) {
      const TriluRows s{c.batch, c.rows, c.cols, c.width, c.k, upper};
      // Both buffers start out as 0x5A and not zero, so a cleared byte that just one of the two
      // routines forgets to write shows up as a difference.
      std::vector<std::byte> want(bytes, std::byte{0x5A});
      trilu_rows_baseline(src.data(), want.data(), s);
      for (bool stream : {false, true}) {
        for (uint64_t shift : {0u, 1u, 17u, 63u}) {
          // The extra 128 bytes cover the worst case of 63 bytes to reach a line boundary plus a
          // shift of 63, 126 in all.
          std::vector<std::byte> buf(bytes + 128, std::byte{0x5A});
          const auto base = reinterpret_cast<uintptr_t>(buf.data());
          // Rounds up to the next 64-byte boundary, then steps off it by shift. With base % 64 ==
          // 16 the step is 48; the outer remainder turns 64 into 0 when the buffer is already
          // aligned.
          std::byte* dst = buf.data() + ((64 - base % 64) % 64) + shift;
          trilu_rows_avx512(src.data(), dst, s, stream);
          EXPECT_TRUE(std::equal(want.begin(), want.end(), dst))
              << c.rows << "x" << c.cols << " w" << c.width << " k" << c.k << " upper " << upper << " stream "
              << stream << " shift " << shift;
        }
      }
    }
  }
}

// An output over the input's own memory, whole or one element further on,
// still sees the input as it was.
TEST(TriluKernel, OutputOverTheInputsMemory) {
  auto kernel = build(trilu_kernel_factory());
  // Shift 0 makes the output coincide with the input. Shift 1 places it one element later, where a
  // plain forward copy would overwrite input element 2 before reading it.
  for (uint64_t shift : {0u, 1u}) {
    auto buf = arange_i32({11});  // 0 .. 10; the matrix is elements 1 .. 9
    ep::TensorView in = buf.view();
    in.shape = {3, 3};
    in.strides = {3, 1};
    // The byte offset is in bytes while the strides are in elements, so 4 skips one Int32 and the
    // matrix starts at value 1.
    in.byte_offset = 4;
    ep::TensorViewMut out = buf.out();
    out.shape = {3, 3};
    out.strides = {3, 1};
    // For shift 1 this is byte 8, so the nine output elements are 2 to 10 of the buffer. That is
    // why the buffer has 11 elements.
    out.byte_offset = 4 * (1 + shift);
    ASSERT_TRUE(run(*kernel, {in}, {out}).has_value());
    const std::vector<int32_t> got = buf.get<int32_t>();
    const std::vector<int32_t> want = {1, 2, 3, 0, 5, 6, 0, 0, 9};
    // Picks out the nine elements the output view covers. The expected values are the same for
    // both shifts because the result must come from the original 1 to 9.
    EXPECT_EQ(std::vector<int32_t>(got.begin() + 1 + shift, got.begin() + 10 + shift), want) << shift;
  }
}

TEST(TriluKernel, DefaultsToUpperAndSkipsAbsentK) {
  auto kernel = build(trilu_kernel_factory());
  auto ones = f32s({2, 2}, {1, 1, 1, 1});
  auto out = OwnedTensor::zeros(DataType::Float32, {2, 2});
  // The second slot is filled by an absent placeholder, so the input count is 2 and yet k must
  // fall back to 0. With no upper attribute the lower-left element is the one cleared.
  ASSERT_TRUE(run(*kernel, {ones.view(), absent_input()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<float>(), (std::vector<float>{1, 1, 0, 1}));
}

TEST(TriluKernel, Refusals) {
  auto kernel = build(trilu_kernel_factory());
  auto data = arange_i32({2, 2});
  auto out = OwnedTensor::zeros(DataType::Int32, {2, 2});
  const std::string scalar = "Trilu: k input must be a scalar Int64 tensor";
  // One element is not enough for k to pass: shape [1] is refused, as only rank 0 counts as a
  // scalar here.
  auto k1 = i64s({1}, {0});
  EXPECT_THAT(run(*kernel, {data.view(), k1.view()}, {out.out()}).error(), KernelFailedWith(scalar));
  // Right rank but the wrong integer type; Trilu doesn't widen an Int32 k.
  auto k32 = i32s({}, {0});
  EXPECT_THAT(run(*kernel, {data.view(), k32.view()}, {out.out()}).error(), KernelFailedWith(scalar));
  auto vec = arange_i32({4});
  auto out1 = OwnedTensor::zeros(DataType::Int32, {4});
  EXPECT_THAT(run(*kernel, {vec.view()}, {out1.out()}).error(),
              KernelFailedWith("Trilu: input must have rank of at least 2"));
  auto other = OwnedTensor::zeros(DataType::Float32, {2, 2});
  // Both outputs hold the same 16 bytes as the right one, so a check on byte count alone would let
  // them through. One differs in dtype, the other in shape.
  auto flat = OwnedTensor::zeros(DataType::Int32, {4, 1});
  for (auto* o : {&other, &flat})
    EXPECT_THAT(run(*kernel, {data.view()}, {o->out()}).error(),
                KernelFailedWith("Trilu: output must have the input's dtype and shape"));
  // The k passed here has the shape refused above, yet the arity message is expected, so the input
  // count must be checked before k is looked at.
  EXPECT_THAT(run(*kernel, {data.view(), k1.view(), k1.view()}, {out.out()}).error(),
              KernelFailedWith("Trilu: expected 1..=2 inputs, got 3"));
}

// ---- GatherND ----

struct GatherNdCase {
  // Number of leading dimensions that data and indices share; tuples index the data dimensions
  // after them.
  int64_t batch_dims;
  std::vector<uint64_t> data_shape;
  std::vector<uint64_t> indices_shape;
  std::vector<int64_t> indices;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;  // numpy over arange data
};

TEST(GatherNdKernel, MatchesNumpy) {
  // In the [2, 3, 2] case with one batch dimension, batch 0 reads tuples (2, 1) and (0, 0), giving
  // 5 and 0. Batch 1 starts at element 6, so (1, 1) gives 6 + 3 = 9 and (2, 0) gives 6 + 4 = 10.
  // Indices of shape [3, 0] hold three empty tuples, and an empty tuple selects the whole data,
  // hence three copies. The tuple (-1, -3) on [2, 3] means row 1, column 0.
  const GatherNdCase cases[] = {
      {0, {2, 2}, {2, 2}, {0, 0, 1, 1}, {2}, {0, 3}},
      {0, {2, 2}, {2, 1}, {1, 0}, {2, 2}, {2, 3, 0, 1}},
      {1, {2, 2, 2}, {2, 1}, {1, 0}, {2, 2}, {2, 3, 4, 5}},
      {0, {2, 3}, {1, 2}, {-1, -3}, {1}, {3}},
      {0, {2, 2}, {3, 0}, {}, {3, 2, 2}, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
      {1, {2, 3, 2}, {2, 2, 2}, {2, 1, 0, 0, 1, 1, 2, 0}, {2, 2}, {5, 0, 9, 10}},
      {0, {2, 2}, {0, 1}, {}, {0, 2}, {}},
      {1, {0, 2}, {0, 1}, {}, {0}, {}},
  };
  for (const GatherNdCase& c : cases) {
    auto kernel = build(gather_nd_kernel_factory(), node_with({int_attr("batch_dims", c.batch_dims)}));
    auto data = arange_i32(c.data_shape);
    auto indices = i64s(c.indices_shape, c.indices);
    // The same indices are run as Int64 and as Int32 and must give equal results. All of them are
    // small, so narrowing loses nothing.
    std::vector<int32_t> narrow(c.indices.begin(), c.indices.end());
    auto indices32 = i32s(c.indices_shape, narrow);
    for (auto* idx : {&indices, &indices32}) {
      // A fresh output for each index type keeps the second run from passing on values left by the
      // first.
      auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
      auto r = run(*kernel, {data.view(), idx->view()}, {out.out()});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.data_shape) << " b " << c.batch_dims;
    }
  }
}

// Many slices are shared out over the pool: with batch dimensions and
// negative indices every slice must still come from the position its tuple
// names ([3, 40, 50, 32] data, batch_dims 1, 700 tuples of 2 per batch).
TEST(GatherNdKernel, ManySlicesSharedOverThePool) {
  // The data holds 3 * 40 * 50 = 6000 slices of 32 elements, and arange gives each element its own
  // value, so a slice taken from a wrong position can't match.
  const std::vector<uint64_t> shape{3, 40, 50, 32};
  auto data = arange_i32(shape);
  const std::vector<int32_t> x = data.get<int32_t>();
  std::vector<int64_t> idx(3 * 700 * 2);
  for (size_t i = 0; i < idx.size(); i += 2) {
    // The remainder is cast before 40 is taken off, as the subtraction would wrap in size_t. At i
    // = 6 this gives 42 % 40 - 40 = -38, which names row 2. Values stay within -40 to 39, the
    // valid range for an extent of 40.
    idx[i] = static_cast<int64_t>(i * 7 % 40) - (i % 3 == 0 ? 40 : 0);
    idx[i + 1] = static_cast<int64_t>(i * 13 % 50) - (i % 5 == 0 ? 50 : 0);
  }
  auto indices = i64s({3, 700, 2}, idx);
  auto out = OwnedTensor::zeros(DataType::Int32, {3, 700, 32});
  auto kernel = build(gather_nd_kernel_factory(), node_with({int_attr("batch_dims", 1)}));
  auto r = run(*kernel, {data.view(), indices.view()}, {out.out()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::vector<int32_t> got = out.get<int32_t>();
  for (uint64_t g = 0; g < 3; ++g)
    for (uint64_t t = 0; t < 700; ++t) {
      // Tuples are stored batch by batch, two values each, so tuple t of batch g starts at (g *
      // 700 + t) * 2.
      const int64_t* v = idx.data() + (g * 700 + t) * 2;
      // The test resolves negative indices by itself and computes the source position directly, so
      // the expected value doesn't depend on the kernel. For g = 1 and t = 0 the tuple is (0,
      // -50), b becomes 0 and the slice starts at element (40 * 50) * 32 = 64000.
      const uint64_t a = static_cast<uint64_t>(v[0] < 0 ? v[0] + 40 : v[0]);
      const uint64_t b = static_cast<uint64_t>(v[1] < 0 ? v[1] + 50 : v[1]);
      for (uint64_t e = 0; e < 32; ++e)
        ASSERT_EQ(got[(g * 700 + t) * 32 + e], x[((g * 40 + a) * 50 + b) * 32 + e]) << g << " " << t << " " << e;
    }
}

TEST(GatherNdKernel, Refusals) {
  struct Case {
    int64_t batch_dims;
    std::vector<uint64_t> data_shape;
    std::vector<uint64_t> indices_shape;
    std::vector<int64_t> indices;
    std::string message;
  };
  // A batch_dims of 1 is too large for indices of rank 1, since no tuple dimension would be left.
  // In the two range cases the valid indices are -2 to 1 for extent 2 and -3 to 2 for extent 3, so
  // -3 and 3 are each one step outside. The message quotes the index as given, before any
  // wrapping.
  const Case cases[] = {
      {0, {2, 2}, {}, {0}, "GatherND: indices must have rank >= 1"},
      {1, {2, 2}, {2}, {0, 0}, "GatherND: invalid batch_dims"},
      {-1, {2, 2}, {2, 1}, {0, 0}, "GatherND: invalid batch_dims"},
      {2, {2}, {2, 1, 1}, {0, 0}, "GatherND: invalid batch_dims"},
      {1, {2, 2}, {3, 1}, {0, 0, 0}, "GatherND: batch dimensions must match"},
      {0, {2, 2}, {1, 3}, {0, 0, 0}, "GatherND: index tuple is longer than data suffix rank"},
      {0, {3, 2}, {1, 2}, {1, -3}, "GatherND: index -3 out of range at tuple dimension 1"},
      {0, {3, 2}, {2, 1}, {0, 3}, "GatherND: index 3 out of range at tuple dimension 0"},
  };
  for (const Case& c : cases) {
    auto kernel = build(gather_nd_kernel_factory(), node_with({int_attr("batch_dims", c.batch_dims)}));
    auto data = arange_i32(c.data_shape);
    auto indices = i64s(c.indices_shape, c.indices);
    auto out = OwnedTensor::zeros(DataType::Int32, {2});
    auto before = out.get<int32_t>();
    EXPECT_THAT(run(*kernel, {data.view(), indices.view()}, {out.out()}).error(), KernelFailedWith(c.message));
    // A refused run must leave the output as it was. The last case needs this most: its first
    // tuple is valid and selects 0, 1, so writing before checking all tuples would leave a 1
    // behind.
    EXPECT_EQ(out.get<int32_t>(), before);
  }
  auto kernel = build(gather_nd_kernel_factory());
  auto data = OwnedTensor::zeros(DataType::Float16, {2});
  auto idx = i64s({1, 1}, {0});
  auto out = OwnedTensor::zeros(DataType::Float32, {1});
  EXPECT_THAT(run(*kernel, {data.view(), idx.view()}, {out.out()}).error(),
              KernelFailedWith("GatherND: output dtype must match data"));
  // Uint4 elements are narrower than a byte, so a gathered element need not begin on a byte
  // boundary. The refusal is recognised by its kind, not by its text.
  auto packed = OwnedTensor::zeros(DataType::Uint4, {2});
  auto packed_out = OwnedTensor::zeros(DataType::Uint4, {1});
  EXPECT_TRUE(run(*kernel, {packed.view(), idx.view()}, {packed_out.out()}).error().is<ep::EpError::InvalidTensorView>());
  // The dtypes of data and output still disagree here, but the input count is what gets reported,
  // so arity is checked first.
  EXPECT_THAT(run(*kernel, {data.view()}, {out.out()}).error(), KernelFailedWith("GatherND: expected 2..=2 inputs, got 1"));
}

// ---- OneHot ----

TEST(OneHotKernel, NegativeIndicesByRegistration) {
  // indices [[1, -1], [0, 5]], depth 3, axis 1: numpy's one-hot moved to axis 1.
  auto indices = i64s({2, 2}, {1, -1, 0, 5});
  auto depth = i64s({}, {3});
  auto values = f32s({2}, {-1.0f, 8.0f});
  struct Case {
    // The owning pointer makes the struct move-only, so the loop below takes its elements by
    // reference.
    std::unique_ptr<ep::KernelFactory> factory;
    std::vector<float> expected;
  };
  const float o = -1.0f, n = 8.0f;
  // Index 5 stays off in both. The factories differ on -1 with depth 3: the first wraps it to 2
  // and turns on element (0, 2, 1), while the v9 factory leaves that column off.
  Case cases[] = {
      {one_hot_kernel_factory(), {o, o, n, o, o, n, n, o, o, o, o, o}},
      {one_hot_v9_kernel_factory(), {o, o, n, o, o, o, n, o, o, o, o, o}},
  };
  for (Case& c : cases) {
    auto kernel = build(c.factory, node_with({int_attr("axis", 1)}));
    auto out = OwnedTensor::zeros(DataType::Float32, {2, 3, 2});
    ASSERT_TRUE(run(*kernel, {indices.view(), depth.view(), values.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<float>(), c.expected);
  }
}

TEST(OneHotKernel, AxesDepthsAndElementTypes) {
  auto kernel = build(one_hot_kernel_factory());
  // Default axis -1: new dimension last; out-of-range indices leave the row off.
  auto indices = i64s({3}, {0, 3, -4});
  // A depth of shape [1, 1] is accepted because it holds one element. With depth 3 the valid
  // indices are -3 to 2, so 3 and -4 miss by one at either end.
  auto depth = i64s({1, 1}, {3});
  // The values tensor is ordered off first, then on.
  auto on_off = tensor_of<uint8_t>(DataType::Bool, {2}, {0, 1});
  auto out = OwnedTensor::zeros(DataType::Bool, {3, 3});
  ASSERT_TRUE(run(*kernel, {indices.view(), depth.view(), on_off.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<uint8_t>(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Axis 0 and -(r + 1) put depth first: column j is hot at row indices[j].
  auto pair = i64s({2}, {2, 0});
  // A double serves as an 8-byte carrier for one Complex64 element. The kernel must move it as
  // opaque bytes.
  auto wide = tensor_of<double>(DataType::Complex64, {2}, {0.0, 2.5});
  // Indices of rank 1 give an output of rank 2, so -2 resolves to axis 0. Column 0 is hot in row 2
  // and column 1 in row 0.
  for (int64_t axis : {0, -2}) {
    auto k = build(one_hot_kernel_factory(), node_with({int_attr("axis", axis)}));
    auto out2 = OwnedTensor::zeros(DataType::Complex64, {3, 2});
    ASSERT_TRUE(run(*k, {pair.view(), depth.view(), wide.view()}, {out2.out()}).has_value());
    EXPECT_EQ(out2.get<double>(), (std::vector<double>{0, 2.5, 0, 0, 2.5, 0}));
  }

  // Depth 0: an empty result.
  auto zero = i64s({}, {0});
  // No index can be in range and there is nothing to write, yet the run must succeed and not
  // refuse a depth of zero.
  auto empty = OwnedTensor::zeros(DataType::Bool, {3, 0});
  EXPECT_TRUE(run(*kernel, {indices.view(), zero.view(), on_off.view()}, {empty.out()}).has_value());
}

// Off values of every width, their bytes alike or not, fill every element.
TEST(OneHotKernel, OffAndOnValuesOfEveryWidth) {
  auto kernel = build(one_hot_kernel_factory());
  auto indices = i64s({3}, {1, -1, 0});
  auto depth = i64s({}, {2});
  // The first half of each byte list is the off value and the second half the on value, covering
  // widths of 1, 2, 4, 8 and 16 bytes.
  const std::pair<DataType, std::vector<uint8_t>> cases[] = {
      {DataType::Int8, {0x7f, 0x01}},
      {DataType::Float16, {0x00, 0x3c, 0x00, 0x40}},
      {DataType::Float32, {0, 0, 0x80, 0xbf, 0, 0, 0x80, 0x3f}},
      {DataType::Int64, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 5, 0, 0, 0, 0, 0, 0, 0}},
      {DataType::Complex128, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40}},
  };
  for (const auto& [dtype, bytes] : cases) {
    const size_t w = bytes.size() / 2;
    auto values = OwnedTensor::zeros(dtype, {2});
    // Raw bytes are copied into storage so that one loop can serve all dtypes without a typed
    // constructor for each.
    std::memcpy(values.storage.data(), bytes.data(), bytes.size());
    auto out = OwnedTensor::zeros(dtype, {3, 2});
    ASSERT_TRUE(run(*kernel, {indices.view(), depth.view(), values.view()}, {out.out()}).has_value()) << w;
    std::vector<uint8_t> want;
    // With depth 2, indices 1, -1 and 0 give rows off-on, off-on and on-off, because -1 wraps to
    // 1.
    for (bool on : {false, true, false, true, true, false})
      want.insert(want.end(), bytes.begin() + (on ? w : 0), bytes.begin() + (on ? 2 * w : w));
    std::vector<uint8_t> got(want.size());
    std::memcpy(got.data(), out.storage.data(), got.size());
    EXPECT_EQ(got, want) << w;
  }
}

TEST(OneHotKernel, Refusals) {
  auto indices = i64s({2}, {0, 1});
  auto depth = i64s({}, {2});
  auto values = f32s({2}, {0, 1});
  auto out = OwnedTensor::zeros(DataType::Float32, {2, 2});
  auto idx32 = i32s({2}, {0, 1});
  auto depth32 = i32s({}, {2});
  auto depth2 = i64s({2}, {2, 2});
  auto negative = i64s({}, {-1});
  auto values3 = f32s({3}, {0, 1, 2});
  // Holds two elements, like the accepted values tensor, but has rank 2; the check is on shape
  // [2], not on the element count.
  auto values12 = f32s({1, 2}, {0, 1});
  auto out_i64 = OwnedTensor::zeros(DataType::Int64, {2, 2});
  auto out_bad = OwnedTensor::zeros(DataType::Float32, {2, 3});
  const std::string types = "OneHot: indices and depth must be Int64";
  const std::string scalar = "OneHot: depth must be a non-negative scalar";
  const std::string vals = "OneHot: values must have shape [2] and output must match its dtype";
  struct Case {
    int64_t axis;
    std::vector<ep::TensorView> inputs;
    ep::TensorViewMut output;
    std::string message;
  };
  // The rank 1 indices allow axes -2 to 1, so 2 and -3 are the nearest values outside. Apart from
  // the missing input, each case changes one thing from a call that would be accepted.
  const Case cases[] = {
      {-1, {idx32.view(), depth.view(), values.view()}, out.out(), types},
      {-1, {indices.view(), depth32.view(), values.view()}, out.out(), types},
      {-1, {indices.view(), depth2.view(), values.view()}, out.out(), scalar},
      {-1, {indices.view(), negative.view(), values.view()}, out.out(), scalar},
      {-1, {indices.view(), depth.view(), values3.view()}, out.out(), vals},
      {-1, {indices.view(), depth.view(), values12.view()}, out.out(), vals},
      {-1, {indices.view(), depth.view(), values.view()}, out_i64.out(), vals},
      {2, {indices.view(), depth.view(), values.view()}, out.out(), "OneHot: axis out of range"},
      {-3, {indices.view(), depth.view(), values.view()}, out.out(), "OneHot: axis out of range"},
      {-1, {indices.view(), depth.view(), values.view()}, out_bad.out(),
       "OneHot: output shape does not match indices, depth, and axis"},
      {-1, {indices.view(), depth.view()}, out.out(), "OneHot: expected 3..=3 inputs, got 2"},
  };
  // Both registrations must refuse with the same texts, so these checks can't depend on how
  // negative indices are treated.
  for (auto make : {one_hot_kernel_factory, one_hot_v9_kernel_factory}) {
    for (const Case& c : cases) {
      auto kernel = build(make(), node_with({int_attr("axis", c.axis)}));
      EXPECT_THAT(run(*kernel, c.inputs, {c.output}).error(), KernelFailedWith(c.message));
    }
  }
  // The cases share this output, so one look at the end covers their runs. Had any of them written
  // its result, the on value 1 would show up in it.
  EXPECT_EQ(out.get<float>(), (std::vector<float>(4, 0.0f)));
}

}  // namespace
}  // namespace ostrel::cpu
