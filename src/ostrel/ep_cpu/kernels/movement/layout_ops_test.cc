// Expand, Tile, Concat and Split against numpy, and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "ostrel/ep_cpu/kernels/movement/movement_cases.h"
#include "ostrel/ep_cpu/kernels/movement/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Dimensions are held unsigned in the cases, while the kernels take their shape operand as an
// int64 tensor, so each extent is converted one by one. An extent above INT64_MAX would turn
// negative here; the extents in this suite are far below that.
std::vector<int64_t> as_i64(const std::vector<uint64_t>& v) { return std::vector<int64_t>(v.begin(), v.end()); }

TEST(ExpandNumpy, BroadcastsLikeNumpy) {
  // One kernel serves the whole table, because the target shape is an input read on each run and
  // not an attribute fixed when the kernel is built.
  auto kernel = build(expand_kernel_factory());
  for (const ExpandCase& c : kExpandCases) {
    auto in = ramp_i32(c.shape);
    auto shape = i64_vector(as_i64(c.out_shape));
    // The output is allocated at the expected shape before the run; the kernel fills it and does
    // not size it.
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    // A refused run ends the test here, since comparing an output that was never filled would only
    // add noise to the real error.
    ASSERT_TRUE(run(*kernel, {in.view(), shape.view()}, {out.out()}).has_value()) << shape_text(c.shape);
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape) << " -> " << shape_text(c.out_shape);
  }
}

TEST(ExpandKernel, RefusesShapesThatDoNotBroadcast) {
  auto kernel = build(expand_kernel_factory());
  // Two ways to fail against [2, 3]: in [2, 4] the last extent 3 is neither 1 nor 4, and [3] has
  // fewer dimensions than the input, while broadcasting can add leading dimensions but not drop
  // them.
  auto in = ramp_i32({2, 3});
  // This operand stays at the single entry 2 for both targets, yet the expected message names each
  // target. The shape quoted in the refusal is therefore that of the output view, not the contents
  // of this tensor.
  auto shape = i64_vector({2});
  for (const std::vector<uint64_t>& target : {std::vector<uint64_t>{2, 4}, std::vector<uint64_t>{3}}) {
    auto out = OwnedTensor::zeros(DataType::Int32, target);
    EXPECT_THAT(run(*kernel, {in.view(), shape.view()}, {out.out()}).error(),
                KernelFailedWith("Expand: input shape [2, 3] not broadcastable to " + shape_text(target)));
  }
}

// A result is built straight in a contiguous output only when that shares
// no byte with an input; a strided output, or one laid over the input's own
// storage, is staged and then stored.
TEST(ExpandKernel, StagesForStridedOrOverlappingOutputs) {
  auto kernel = build(expand_kernel_factory());
  auto in = ramp_i32({3, 1});
  auto shape = i64_vector({3, 2});
  // Transposing a [2, 3] buffer gives a [3, 2] view with strides [1, 3], so element (r, c) lies at
  // r + 3c. The buffer must end up as 1 2 3 1 2 3 for the logical read below to give 1 1 2 2 3 3.
  auto strided = OwnedTensor::zeros(DataType::Int32, {2, 3}).transposed();
  ASSERT_TRUE(run(*kernel, {in.view(), shape.view()}, {strided.out()}).has_value());
  EXPECT_EQ(strided.get<int32_t>(), (std::vector<int32_t>{1, 1, 2, 2, 3, 3}));

  // Written in place, the first output row would overwrite the 2 before it
  // is read.
  auto shared = ramp_i32({4});
  // The output view covers all four elements of the buffer as a dense [2, 2], with strides counted
  // in elements: row 0 is elements 0 and 1, row 1 is elements 2 and 3.
  ep::TensorViewMut over = shared.out();
  over.shape = {2, 2};
  over.strides = {2, 1};
  auto square = i64_vector({2, 2});
  // The input is a [2, 1] view of elements 0 and 1, holding 1 and 2. Filling row 0 directly would
  // put 1 into both, and row 1 would then repeat 1, giving 1 1 1 1 in place of 1 1 2 2.
  ASSERT_TRUE(run(*kernel, {restrided(shared, {2, 1}, {1, 1}), square.view()}, {over}).has_value());
  EXPECT_EQ(shared.get<int32_t>(), (std::vector<int32_t>{1, 1, 2, 2}));
}

TEST(TileNumpy, RepeatsLikeNumpy) {
  auto kernel = build(tile_kernel_factory());
  for (const TileCase& c : kTileCases) {
    auto in = ramp_i32(c.shape);
    // Repeats form a one-dimensional int64 tensor with one entry per input dimension; a list of
    // another length is refused, as the refusal test below shows.
    auto repeats = tensor_of<int64_t>(DataType::Int64, {c.repeats.size()}, c.repeats);
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    ASSERT_TRUE(run(*kernel, {in.view(), repeats.view()}, {out.out()}).has_value()) << shape_text(c.shape);
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape);
  }
}

TEST(TileKernel, Refusals) {
  auto kernel = build(tile_kernel_factory());
  auto in = ramp_i32({2, 3});
  // The input [2, 3] with repeats [2, 1] needs an output of [4, 3], so this buffer and the `good`
  // repeats form a valid call. Each refusal below changes one operand of it, which leaves a single
  // possible cause.
  auto out = OwnedTensor::zeros(DataType::Int32, {4, 3});
  // A negative count and a list shorter than the rank share one message, so the text alone does
  // not tell which of the two occurred.
  auto good = i64_vector({2, 1}), negative = i64_vector({-1, 1}), short_list = i64_vector({2});
  // The shape is the right one and the type is not; `wrong` is the reverse. Keep it so, or the
  // result would depend on which check runs first.
  auto floats = OwnedTensor::zeros(DataType::Float32, {4, 3});
  auto wrong = OwnedTensor::zeros(DataType::Int32, {4, 4});
  EXPECT_THAT(run(*kernel, {in.view(), negative.view()}, {out.out()}).error(),
              KernelFailedWith("Tile: repeats must be non-negative and match input rank"));
  EXPECT_THAT(run(*kernel, {in.view(), short_list.view()}, {out.out()}).error(),
              KernelFailedWith("Tile: repeats must be non-negative and match input rank"));
  EXPECT_THAT(run(*kernel, {in.view(), good.view()}, {floats.out()}).error(),
              KernelFailedWith("Tile: output dtype must match input"));
  EXPECT_THAT(run(*kernel, {in.view(), good.view()}, {wrong.out()}).error(),
              KernelFailedWith("Tile: output shape does not match repeats"));
}

// Long outputs share their rows out over the pool: every row must still be
// the input row its position names, whichever slice starts at it (rows of
// 3 x 5 x 7 x 64 after repeats [2, 3, 1, 4] and broadcasts of [5, 1, 7, 1]
// to [4, 5, 9, 7, 300], each with an odd row count per outer axis).
TEST(TileKernel, LongOutputsRowsSharedOverThePool) {
  const std::vector<uint64_t> shape{3, 5, 7, 64};
  const std::vector<int64_t> reps{2, 3, 1, 4};
  auto in = ramp_i32(shape);
  const std::vector<int32_t> x = in.get<int32_t>();
  std::vector<uint64_t> out_shape(4);
  // Each extent is multiplied by its repeat, giving [6, 15, 7, 256], or 161280 elements from an
  // input of 6720.
  for (size_t k = 0; k < 4; ++k) out_shape[k] = shape[k] * static_cast<uint64_t>(reps[k]);
  auto repeats = tensor_of<int64_t>(DataType::Int64, {4}, reps);
  auto out = OwnedTensor::zeros(DataType::Int32, out_shape);
  auto kernel = build(tile_kernel_factory());
  ASSERT_TRUE(run(*kernel, {in.view(), repeats.view()}, {out.out()}).has_value());
  const std::vector<int32_t> got = out.get<int32_t>();
  // The flat output position advances with the innermost loop, which matches the row-major order
  // in which get returns the elements.
  uint64_t at = 0;
  for (uint64_t a = 0; a < out_shape[0]; ++a)
    for (uint64_t b = 0; b < out_shape[1]; ++b)
      for (uint64_t c = 0; c < out_shape[2]; ++c)
        for (uint64_t d = 0; d < out_shape[3]; ++d, ++at) {
          // Each output coordinate is wrapped by the input extent and the results are folded in
          // row-major order. For (4, 7, 6, 70) the source is (1, 2, 6, 6), which is ((1 * 5 + 2) *
          // 7 + 6) * 64 + 6 = 3526. These constants repeat `shape` and must change with it.
          const uint64_t from = ((a % 3 * 5 + b % 5) * 7 + c % 7) * 64 + d % 64;
          // A fatal check stops at the first wrong element and prints its coordinates; a non-fatal
          // one could report up to 161280 failures for one misplaced slice.
          ASSERT_EQ(got[at], x[from]) << a << " " << b << " " << c << " " << d;
        }
}

TEST(ExpandKernel, LongOutputsRowsSharedOverThePool) {
  auto in = ramp_i32({5, 1, 7, 1});
  const std::vector<int32_t> x = in.get<int32_t>();
  // Shapes align from the right: input axes 5, 1, 7, 1 meet output axes 5, 9, 7, 300, and the 4 is
  // a new leading axis. The 35 input values are spread over 378000 output elements.
  const std::vector<uint64_t> out_shape{4, 5, 9, 7, 300};
  auto shape = i64_vector(as_i64(out_shape));
  auto out = OwnedTensor::zeros(DataType::Int32, out_shape);
  auto kernel = build(expand_kernel_factory());
  ASSERT_TRUE(run(*kernel, {in.view(), shape.view()}, {out.out()}).has_value());
  const std::vector<int32_t> got = out.get<int32_t>();
  uint64_t at = 0;
  // Only b and d choose the source, because the other three axes are broadcast and repeat the same
  // value. With b = 2 and d = 3 the source is 2 * 7 + 3 = 17, whatever a, c and e are.
  for (uint64_t a = 0; a < 4; ++a)
    for (uint64_t b = 0; b < 5; ++b)
      for (uint64_t c = 0; c < 9; ++c)
        for (uint64_t d = 0; d < 7; ++d)
          for (uint64_t e = 0; e < 300; ++e, ++at) ASSERT_EQ(got[at], x[b * 7 + d]) << a << b << c << d << e;
}

TEST(ConcatNumpy, JoinsLikeNumpyFromContiguousAndStridedInputs) {
  // The axis is a node attribute fixed at build time, so each case needs a kernel of its own,
  // unlike Expand and Tile above, whose parameters arrive as inputs.
  auto kernel_for = [](int64_t axis) { return build(concat_kernel_factory(), node_with({int_attr("axis", axis)})); };
  for (const ConcatCase& c : kConcatCases) {
    auto kernel = kernel_for(c.axis);
    std::vector<OwnedTensor> tensors;
    for (const ConcatInput& in : c.inputs) tensors.push_back(tensor_of<int32_t>(DataType::Int32, in.shape, in.values));
    std::vector<ep::TensorView> views;
    // Views are taken in a second loop, after the vector has stopped growing, so no later
    // push_back can relocate a tensor that a view was taken from.
    for (const auto& t : tensors) views.push_back(t.view());
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    ASSERT_TRUE(run(*kernel, views, {out.out()}).has_value()) << shape_text(c.out_shape);
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.out_shape);
  }
  // A strided input (a transposed view) joins like its contiguous copy.
  auto kernel = kernel_for(0);
  auto a = ramp_i32({3, 2});            // seen as [2, 3] through swapped strides
  auto b = ramp_i32({1, 3}, 100);
  auto out = OwnedTensor::zeros(DataType::Int32, {3, 3});
  // Read through the swapped strides, the ramp 1 2 / 3 4 / 5 6 becomes the rows 1 3 5 and 2 4 6.
  // Copying the storage in plain order would give 1 2 3 and 4 5 6, so the expected values tell the
  // two apart.
  ASSERT_TRUE(run(*kernel, {a.transposed().view(), b.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{1, 3, 5, 2, 4, 6, 101, 102, 103}));
}

TEST(ConcatKernel, SlicedViewsJoinLikeTheirCopies) {
  // Views of a [2, 4, 6] ramp through strides and an offset, each joined
  // after a dense partner: slabs read where they lie (a half of the last
  // axis, with and without a unit axis of any stride; rows of the middle
  // axis along it; one row repeated) or gathered first (rows of the middle
  // axis along the last, whose blocks do not advance by one step).
  const OwnedTensor x = ramp_i32({2, 4, 6});
  // Shape, strides and offset describe a window onto x, whose own strides are [24, 6, 1]; strides
  // are counted in elements, and axis is the one to join along.
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    uint64_t offset;  // in elements
    int64_t axis;
  };
  // Stride 99 belongs to an axis of extent 1, whose only index is 0, so it never moves the read
  // position. Stride 0 reads elements 6 to 11 three times. In the last case the rows start at
  // elements 6, 12, 30 and 36: the gaps are 6, 18 and 6, so no single step reaches them all.
  const Case cases[] = {{{2, 4, 3}, {24, 6, 1}, 3, 2},      {{2, 1, 4, 3}, {24, 99, 6, 1}, 3, 3},
                        {{2, 2, 6}, {24, 6, 1}, 6, 1},      {{3, 6}, {0, 1}, 6, 1},
                        {{2, 2, 6}, {24, 6, 1}, 6, 2}};
  for (const Case& c : cases) {
    // The window is set on a separate tensor object, so x keeps its dense layout for the next
    // case.
    OwnedTensor view = x;
    view.shape = c.shape;
    view.strides = c.strides;
    // The offset field counts bytes while the table counts int32 elements, hence the factor of 4:
    // offset 3 becomes 12 bytes.
    view.byte_offset = c.offset * 4;
    // Reading through the view's strides and storing the values densely gives the same logical
    // tensor without its layout.
    const OwnedTensor copy = tensor_of<int32_t>(DataType::Int32, c.shape, view.get<int32_t>());
    // The partner starts at 101 while x holds 1 to 48, so a value taken from the wrong input
    // cannot pass for the right one. It also comes first, which makes the view's slabs land at a
    // nonzero position along the joined axis.
    const OwnedTensor partner = ramp_i32(c.shape, 100);
    std::vector<uint64_t> out_shape = c.shape;
    // Both inputs have the same shape, so the joined axis doubles: [2, 4, 3] along axis 2 needs
    // [2, 4, 6].
    out_shape[c.axis] *= 2;
    auto kernel = build(concat_kernel_factory(), node_with({int_attr("axis", c.axis)}));
    auto got = OwnedTensor::zeros(DataType::Int32, out_shape);
    auto want = OwnedTensor::zeros(DataType::Int32, out_shape);
    ASSERT_TRUE(run(*kernel, {partner.view(), view.view()}, {got.out()}).has_value()) << shape_text(c.shape);
    // The reference is the same kernel run on the dense copy. This test thus compares layouts,
    // while the values of dense joins are compared with listed results in ConcatNumpy.
    ASSERT_TRUE(run(*kernel, {partner.view(), copy.view()}, {want.out()}).has_value()) << shape_text(c.shape);
    EXPECT_EQ(got.get<int32_t>(), want.get<int32_t>()) << shape_text(c.shape) << " axis " << c.axis;
  }
}

TEST(ConcatKernel, LargeJoinsMatchASerialReference) {
  // Large enough to be filled on the task pool, along the first, a middle
  // and the last axis, with slabs that straddle chunk boundaries.
  std::mt19937 rng(3);
  for (int64_t axis : {0, 1, 2}) {
    std::vector<std::vector<uint64_t>> shapes = {{40, 37, 61}, {40, 37, 61}, {40, 37, 61}};
    // Extents differ only along the joined axis, as Concat requires. With the 13 and the 1 added,
    // the outputs are [54, 37, 61], [40, 51, 61] and [40, 37, 75] for axes 0, 1 and 2.
    shapes[1][axis] = 13;
    shapes[2][axis] = 1;
    std::vector<OwnedTensor> tensors;
    std::vector<ep::TensorView> views;
    for (const auto& s : shapes) {
      std::vector<int32_t> v(count_of(s));
      // The generator has a fixed seed, so each run sees the same data. Its 32-bit results are
      // cast to signed, which brings in negative values as well.
      for (auto& x : v) x = static_cast<int32_t>(rng());
      tensors.push_back(tensor_of<int32_t>(DataType::Int32, s, v));
    }
    for (const auto& t : tensors) views.push_back(t.view());
    std::vector<uint64_t> out_shape = shapes[0];
    out_shape[axis] = shapes[0][axis] + 13 + 1;
    // Reference: walk the output and read from the owning input.
    std::vector<int32_t> expected;
    std::vector<std::vector<int32_t>> values;
    for (const auto& t : tensors) values.push_back(t.get<int32_t>());
    for (uint64_t i = 0; i < out_shape[0]; ++i)
      for (uint64_t j = 0; j < out_shape[1]; ++j)
        for (uint64_t k = 0; k < out_shape[2]; ++k) {
          uint64_t idx[3] = {i, j, k};
          // Earlier inputs are subtracted until the index falls inside one. Along axis 2, k = 70
          // leaves 9 in input 1, and k = 74 leaves 13, which is past that input's 13 entries, so
          // it becomes 0 in input 2. The loop ends because the output extent is the sum of the
          // three.
          size_t which = 0;
          while (idx[axis] >= shapes[which][axis]) idx[axis] -= shapes[which++][axis];
          // The flat position must use the owning input's own extents, since the inputs differ in
          // size along the joined axis.
          const auto& s = shapes[which];
          expected.push_back(values[which][(idx[0] * s[1] + idx[1]) * s[2] + idx[2]]);
        }
    auto kernel = build(concat_kernel_factory(), node_with({int_attr("axis", axis)}));
    auto out = OwnedTensor::zeros(DataType::Int32, out_shape);
    ASSERT_TRUE(run(*kernel, views, {out.out()}).has_value());
    // Comparing inside EXPECT_TRUE makes a mismatch report just the axis, without printing the
    // contents of two vectors of over a hundred thousand elements.
    EXPECT_TRUE(out.get<int32_t>() == expected) << "axis " << axis;
  }
}

TEST(ConcatKernel, RefusalsBeforeAnyWrite) {
  // Along axis 1, [2, 3] and [2, 2] join into [2, 5], so a, b and out form a valid call from which
  // the refusals below depart.
  auto a = ramp_i32({2, 3}), b = ramp_i32({2, 2});
  auto out = OwnedTensor::zeros(DataType::Int32, {2, 5});
  auto axis1 = build(concat_kernel_factory(), node_with({int_attr("axis", 1)}));
  // With no attribute given the axis is 0, as the incompatible-dimension message further down
  // confirms.
  auto axis0 = build(concat_kernel_factory());
  auto scalar = ramp_i32({});
  auto rank3 = ramp_i32({2, 3, 1});
  auto floats = OwnedTensor::zeros(DataType::Float32, {2, 2});
  auto wrong_out = OwnedTensor::zeros(DataType::Int32, {2, 6});
  auto strings = OwnedTensor::zeros(DataType::String, {2, 5});
  EXPECT_THAT(run(*axis1, {}, {out.out()}).error(),
              KernelFailedWith("Concat: WHAT: received no inputs. WHY: concatenation requires at least one tensor. "
                               "HOW: connect one or more tensors to the Concat node."));
  EXPECT_THAT(run(*axis1, {a.view()}, {}).error(),
              KernelFailedWith("Concat: WHAT: received no output view. WHY: the kernel needs the executor's "
                               "pre-shaped output allocation. HOW: allocate and pass one Concat output."));
  EXPECT_THAT(run(*axis1, {scalar.view()}, {out.out()}).error(),
              KernelFailedWith("Concat: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to "
                               "concatenate. HOW: provide rank-1-or-higher inputs."));
  auto axis_neg3 = build(concat_kernel_factory(), node_with({int_attr("axis", -3)}));
  EXPECT_THAT(run(*axis_neg3, {a.view(), b.view()}, {out.out()}).error(),
              KernelFailedWith("Concat: WHAT: axis -3 is out of range for input 0 shape [2, 3] (rank 2). WHY: the "
                               "axis must identify an existing dimension. HOW: use an axis in [-2, 2)."));
  // The transposed output also has the wrong shape, [5, 2] where [2, 5] is needed, yet the layout
  // is what gets reported. The contiguity check therefore has to come before the shape comparison.
  EXPECT_THAT(run(*axis1, {a.view(), b.view()}, {out.transposed().out()}).error(),
              KernelFailedWith("Concat: WHAT: output shape [5, 2] has non-contiguous strides [1, 5]. WHY: direct "
                               "slab copies require a contiguous executor-provided output. HOW: allocate the Concat "
                               "output in contiguous row-major layout."));
  auto string_a = OwnedTensor::zeros(DataType::String, {2, 3});
  // Input and output are both String, so the types agree. One [2, 3] input would also not fill [2,
  // 5], but the view's validity is reported first.
  EXPECT_THAT(run(*axis1, {string_a.view()}, {strings.out()}).error(),
              KernelFailedWith("Concat: WHAT: output view [2, 5] is invalid: invalid tensor view: String dtype has "
                               "no fixed-width raw layout. WHY: Concat writes directly into the "
                               "executor-provided output allocation. HOW: provide a valid, pre-shaped contiguous "
                               "output view."));
  EXPECT_THAT(run(*axis1, {a.view(), rank3.view()}, {out.out()}).error(),
              KernelFailedWith("Concat: WHAT: input 1 shape [2, 3, 1] has rank 3, but input 0 shape [2, 3] has rank "
                               "2. WHY: all inputs must have the same rank. HOW: reshape input 1 to rank 2 before "
                               "concatenating along axis 1."));
  // The float input has the shape that would fit, which leaves its type as the sole difference.
  // The type is compared with that of the output, not with that of input 0.
  EXPECT_THAT(run(*axis1, {a.view(), floats.view()}, {out.out()}).error(),
              KernelFailedWith("Concat: WHAT: input 1 dtype Float32 differs from output dtype Int32. WHY: Concat "
                               "joins tensors of one dtype. HOW: cast input 1 to Int32 before concatenating along "
                               "axis 1."));
  EXPECT_THAT(run(*axis0, {a.view(), b.view()}, {out.out()}).error(),
              KernelFailedWith("Concat: WHAT: input 1 shape [2, 2] is incompatible with input 0 shape [2, 3] at "
                               "dimension 1 while concatenating axis 0. WHY: every non-concat dimension must match. "
                               "HOW: make dimension 1 equal to 3 for input 1."));
  EXPECT_THAT(run(*axis1, {a.view(), b.view()}, {wrong_out.out()}).error(),
              KernelFailedWith("Concat: WHAT: executor supplied output shape [2, 6], but inputs require [2, 5] for "
                               "axis 1. WHY: the output must contain every input exactly once. HOW: allocate the "
                               "Concat output with shape [2, 5]."));
  // The buffer began as zeros and the ramps start at 1, so a copy into it by one of the refused
  // calls would show up as a nonzero element.
  EXPECT_EQ(out.get<int32_t>(), std::vector<int32_t>(10, 0));
}

TEST(ConcatHelpers, CheckedDimsProduct) {
  EXPECT_EQ(checked_dims_product(std::vector<uint64_t>{2, 3, 4}, "x"), uint64_t{24});
  // A huge extent alone is not an overflow: the zero brings the product to 0, which is a valid
  // empty tensor.
  EXPECT_EQ(checked_dims_product(std::vector<uint64_t>{UINT64_MAX, 0, 2}, "x"), uint64_t{0});
  // The empty product is 1, matching a scalar, which has no dimensions and one element.
  EXPECT_EQ(checked_dims_product(std::vector<uint64_t>{}, "x"), uint64_t{1});
  // UINT64_MAX * 2 does not fit in 64 bits and must be an error rather than a wrapped count. The
  // second argument is the phrase the message inserts after "while computing".
  EXPECT_THAT(checked_dims_product(std::vector<uint64_t>{UINT64_MAX, 2}, "output element count").error(),
              KernelFailedWith("Concat: WHAT: shape product overflow while computing output element count. WHY: the "
                               "tensor shape is too large to address on this platform. HOW: use smaller tensor "
                               "dimensions."));
}

TEST(SplitNumpy, SplitsLikeNumpyFromInputAndAttributeSizes) {
  for (const SplitCase& c : kSplitCases) {
    auto in = ramp_i32(c.shape);
    std::vector<OwnedTensor> outs;
    for (const SplitOutput& o : c.outputs) outs.push_back(OwnedTensor::zeros(DataType::Int32, o.shape));
    auto sizes = i64_vector(c.sizes);
    // The same sizes are supplied in two ways, as a second input tensor and as the `split`
    // attribute, and both must give the same outputs.
    auto by_input = build(split_kernel_factory(), node_with({int_attr("axis", c.axis)}));
    auto by_attr = build(split_kernel_factory(), node_with({int_attr("axis", c.axis), ints_attr("split", c.sizes)}));
    for (bool from_input : {true, false}) {
      std::vector<ep::TensorViewMut> views;
      for (auto& o : outs) views.push_back(o.out());
      std::vector<ep::TensorView> inputs{in.view()};
      if (from_input) inputs.push_back(sizes.view());
      auto r = (from_input ? by_input : by_attr)->execute(inputs, views);
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      for (size_t i = 0; i < outs.size(); ++i)
        EXPECT_EQ(outs[i].get<int32_t>(), c.outputs[i].values) << shape_text(c.shape) << " output " << i;
    }
  }
}

TEST(SplitKernel, LongOuterBlocksSharedOverThePool) {
  // [3000, 24] split on the last axis into 5, 11 and 8: each output's blocks
  // are shared out over the pool's threads.
  auto in = ramp_i32({3000, 24});
  const std::vector<int32_t> values = in.get<int32_t>();
  const std::vector<uint64_t> sizes{5, 11, 8};
  std::vector<OwnedTensor> outs;
  for (uint64_t s : sizes) outs.push_back(OwnedTensor::zeros(DataType::Int32, {3000, s}));
  auto kernel = build(split_kernel_factory(), node_with({int_attr("axis", 1), ints_attr("split", {5, 11, 8})}));
  ASSERT_TRUE(run(*kernel, {in.view()}, {outs[0].out(), outs[1].out(), outs[2].out()}).has_value());
  // This is the input column where the current output begins: 0, then 5, then 16. For output 1,
  // row 2, column 3, position 2 * 11 + 3 = 25 must hold input element 2 * 24 + 5 + 3 = 56.
  uint64_t first = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<int32_t> got = outs[i].get<int32_t>();
    for (uint64_t r = 0; r < 3000; ++r)
      for (uint64_t c = 0; c < sizes[i]; ++c) ASSERT_EQ(got[r * sizes[i] + c], values[r * 24 + first + c]) << i;
    first += sizes[i];
  }
}

TEST(SplitKernel, EvenSplitsAndRefusals) {
  // The chunk size is the extent divided by the part count, rounded up, and the last part takes
  // what remains: 5 over 3 gives chunks of 2 and a final 1.
  EXPECT_EQ(split_extents(5, 3), (std::vector<uint64_t>{2, 2, 1}));
  EXPECT_EQ(split_extents(6, 3), (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(split_extents(7, 4), (std::vector<uint64_t>{2, 2, 2, 1}));
  // Rounding up gives chunks of 2, and three of them already take 6 of the 5 elements. The last
  // part would be -1, so the split is refused instead of wrapping to a huge unsigned extent.
  EXPECT_THAT(split_extents(5, 4).error(),
              KernelFailedWith("Split: WHAT: cannot split axis extent 5 into 4 parts. WHY: the even chunk size 2 "
                               "leaves a negative final remainder. HOW: reduce `num_outputs` to at most the axis "
                               "extent 5."));
  EXPECT_THAT(split_extents(3, 0).error(),
              KernelFailedWith("Split: WHAT: zero outputs requested. WHY: Split needs at least one output. HOW: give "
                               "the Split node one or more outputs (or a positive `num_outputs`)."));

  auto in = ramp_i32({5});
  auto o1 = OwnedTensor::zeros(DataType::Int32, {2}), o2 = OwnedTensor::zeros(DataType::Int32, {2}),
       o3 = OwnedTensor::zeros(DataType::Int32, {1});
  // With neither sizes nor attributes, the number of output views decides the split: three outputs
  // over extent 5 take 2, 2 and 1 along axis 0, so the last receives the value 5.
  auto plain = build(split_kernel_factory());
  ASSERT_TRUE(run(*plain, {in.view()}, {o1.out(), o2.out(), o3.out()}).has_value());
  EXPECT_EQ(o3.get<int32_t>(), std::vector<int32_t>{5});

  struct Case {
    std::vector<Attr> attrs;
    std::vector<int64_t> sizes;  // empty: no split input
    std::string message;
  };
  // Sizes are picked so that one rule is broken at a time. [2, -1, 4] and [2, -2, 5] both sum to 5
  // and have three entries, so the sign is their one fault; [2, 3] also sums to 5 but has one
  // entry too few; [2, 2, 2] has the right count and sums to 6.
  const std::vector<Case> cases = {
      {{int_attr("num_outputs", 0)}, {}, "Split: `num_outputs` must equal the positive output count 3, got 0"},
      {{int_attr("num_outputs", -1)}, {}, "Split: `num_outputs` must be positive, got -1"},
      {{int_attr("axis", 1)}, {},
       "Split: WHAT: axis 1 is out of range for input shape [5] (rank 1). WHY: the axis must identify an existing "
       "dimension. HOW: use an axis in [-1, 1)."},
      {{}, {2, -1, 4},
       "Split: WHAT: `split` entry -1 is negative. WHY: split sizes must be non-negative. HOW: provide non-negative "
       "split sizes."},
      {{ints_attr("split", {2, -2, 5})}, {},
       "Split: WHAT: `split` attribute entry -2 is negative. WHY: split sizes must be non-negative. HOW: provide "
       "non-negative split sizes."},
      {{}, {2, 3},
       "Split: WHAT: resolved 2 split sizes but the node has 3 outputs. WHY: exactly one size is needed per output. "
       "HOW: align the split sizes / `num_outputs` with the output count."},
      {{}, {2, 2, 2},
       "Split: WHAT: split sizes [2, 2, 2] sum to 6, but axis 0 has extent 5. WHY: the chunks must cover the axis "
       "exactly once. HOW: make the split sizes sum to 5."},
  };
  for (const Case& c : cases) {
    // Building succeeds even with unusable attributes such as axis 1 on a rank 1 input; the
    // refusal comes from the run, where the input shape and output count are known.
    auto kernel = build(split_kernel_factory(), node_with(c.attrs));
    auto sizes = i64_vector(c.sizes);
    std::vector<ep::TensorView> inputs{in.view()};
    // An empty list means the input is left out altogether. Passing a tensor with no entries would
    // instead be a `split` operand that resolves to zero sizes.
    if (!c.sizes.empty()) inputs.push_back(sizes.view());
    EXPECT_THAT(run(*kernel, inputs, {o1.out(), o2.out(), o3.out()}).error(), KernelFailedWith(c.message));
  }
  auto scalar = ramp_i32({});
  EXPECT_THAT(run(*plain, {scalar.view()}, {o1.out()}).error(),
              KernelFailedWith("Split: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to split. HOW: "
                               "provide a rank-1-or-higher input."));
  EXPECT_THAT(run(*plain, {}, {o1.out()}).error(),
              KernelFailedWith("Split: WHAT: expected 1..=2 inputs, got 0. WHY: Split takes `data` and an optional "
                               "`split` tensor. HOW: connect `data` (and optionally a `split` int64 tensor)."));
  EXPECT_THAT(run(*plain, {in.view()}, {}).error(),
              KernelFailedWith("Split: WHAT: no output views. WHY: Split writes each chunk into a distinct "
                               "executor-provided output. HOW: give the Split node one or more outputs."));

  // Outputs are checked one at a time: earlier ones are already written.
  auto a = OwnedTensor::zeros(DataType::Int32, {2}), b = OwnedTensor::zeros(DataType::Int32, {3}),
       c = OwnedTensor::zeros(DataType::Int32, {1});
  // The sizes are valid for extent 5, so the run gets as far as the outputs; output 1 has extent 3
  // where 2 is needed.
  auto sizes = i64_vector({2, 2, 1});
  EXPECT_THAT(run(*plain, {in.view(), sizes.view()}, {a.out(), b.out(), c.out()}).error(),
              KernelFailedWith("Split: output 1 must have dtype Int32 and shape [2], got Int32[3]"));
  // Output 0 already holds its chunk when output 1 is refused. After a failed Split a caller
  // cannot assume that the outputs are untouched, in contrast to the Concat refusals above.
  EXPECT_EQ(a.get<int32_t>(), (std::vector<int32_t>{1, 2}));
}

}  // namespace
}  // namespace ostrel::cpu
