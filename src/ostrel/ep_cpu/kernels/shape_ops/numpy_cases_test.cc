// Shape, Size, Reshape, EyeLike and ConstantOfShape against numpy results
// over shapes (rank 0, empty) and element types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/ranges.h>

#include "ostrel/ep_cpu/kernels/shape_ops/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// `end` reaches the kernel only when `has_end` is set; otherwise it merely appears in the failure
// message. The case tables are built from these structs, so the structs must stay above the
// include that follows them.
struct ShapeCase {
  std::vector<uint64_t> shape;
  int64_t start;
  bool has_end;
  int64_t end;
  std::vector<int64_t> expected;
};
struct SizeCase {
  std::vector<uint64_t> shape;
  int64_t expected;
};
// When `resolves` is false the test expects no alias plan and compares nothing with `expected`.
struct ReshapeCase {
  std::vector<uint64_t> input;
  std::vector<int64_t> target;
  bool allowzero;
  bool resolves;
  std::vector<uint64_t> expected;
};
struct EyeLikeCase {
  DataType dtype;
  uint64_t rows, cols;
  int64_t k;
  std::vector<uint8_t> expected;
};
// `value` holds the raw bytes of a single element and `expected` those of the whole output, so one
// table can cover every element type it lists.
struct ConstantOfShapeCase {
  DataType dtype;
  std::vector<uint8_t> value;
  std::vector<int64_t> shape;
  std::vector<uint8_t> expected;
};

#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops_cases.inl"

TEST(ShapeOpsNumpy, Shape) {
  for (const ShapeCase& c : kShapeCases) {
    std::vector<Attr> attrs{int_attr("start", c.start)};
    // Leaving the attribute out, rather than passing a default, exercises the kernel's own
    // handling of a missing `end`.
    if (c.has_end) attrs.push_back(int_attr("end", c.end));
    auto kernel = build(shape_kernel_factory(), node_with(std::move(attrs)));
    auto in = OwnedTensor::zeros(DataType::Float16, c.shape);
    // The output is rank 1 with one entry per expected dimension, so an empty slice needs an
    // output of shape [0].
    auto out = OwnedTensor::zeros(DataType::Int64, {c.expected.size()});
    ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<int64_t>(), c.expected) << shape_text(c.shape) << " start " << c.start << " end " << c.end;
  }
}

TEST(ShapeOpsNumpy, Size) {
  auto kernel = build(size_kernel_factory());
  for (const SizeCase& c : kSizeCases) {
    auto in = OwnedTensor::zeros(DataType::Uint8, c.shape);
    // The result is a rank 0 Int64, hence the empty shape.
    auto out = OwnedTensor::zeros(DataType::Int64, {});
    ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<int64_t>(), std::vector<int64_t>{c.expected}) << shape_text(c.shape);
  }
}

TEST(ShapeOpsNumpy, ReshapeAliasPlanAndCopy) {
  for (const ReshapeCase& c : kReshapeCases) {
    auto kernel = build(reshape_kernel_factory(), node_with({int_attr("allowzero", c.allowzero)}));
    // Starting at 1 gives a rank 0 input its single element, while one zero extent makes the count
    // 0 and the value list empty.
    uint64_t n = 1;
    for (uint64_t d : c.input) n *= d;
    std::vector<int32_t> values(n);
    // The values 1, 4, 7 and so on are distinct and nonzero, so neither a misplaced element nor an
    // unwritten output can match.
    for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<int32_t>(i * 3 + 1);
    auto in = OwnedTensor::of<int32_t>(DataType::Int32, c.input, values);
    in.byte_offset = 0;
    auto target = i64_vector(c.target);
    // The kernel looks only at how many shapes are requested; the alias shape comes from resolving
    // the target against the input.
    const std::vector<std::vector<uint64_t>> requested{c.expected};
    auto plan = kernel->view_outputs(std::vector<ep::TensorView>{in.view(), target.view()}, requested);
    ASSERT_TRUE(plan.has_value());
    SCOPED_TRACE(shape_text(c.input) + " -> " + fmt::format("[{}]", fmt::join(c.target, ", ")));
    if (!c.resolves) {
      // The outer result still succeeds and only the inner optional is empty, because an
      // unresolvable target means no alias, not an error. The run is skipped because `execute`
      // never reads the target and so could not refuse it.
      EXPECT_FALSE(plan->has_value());
      continue;
    }
    ASSERT_TRUE(plan->has_value());
    ASSERT_EQ((*plan)->size(), 1u);
    const ep::OutputViewDesc& alias = (**plan)[0];
    EXPECT_EQ(alias.input_index, 0u);
    EXPECT_EQ(alias.shape, c.expected);
    EXPECT_EQ(alias.strides, OwnedTensor::row_major(c.expected));
    EXPECT_EQ(alias.byte_offset, in.byte_offset);
    // Without the alias the kernel copies into an output of that shape.
    auto out = OwnedTensor::zeros(DataType::Int32, c.expected);
    ASSERT_TRUE(run(*kernel, {in.view(), target.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<int32_t>(), values);
  }
}

TEST(ShapeOpsNumpy, EyeLikeOverElementTypes) {
  for (const EyeLikeCase& c : kEyeLikeCases) {
    SCOPED_TRACE(fmt::format("{} {}x{} k={}", c.dtype, c.rows, c.cols, c.k));
    // Once with the input's own type, once with the type from `dtype`.
    auto same = build(eye_like_kernel_factory(), node_with({int_attr("k", c.k)}));
    // The input for this kernel is Float32, so matching bytes prove that the attribute overrides
    // the input's type wherever the two differ.
    auto typed = build(eye_like_kernel_factory(),
                       node_with({int_attr("k", c.k), int_attr("dtype", ir::onnx_number(c.dtype))}));
    auto in_same = OwnedTensor::zeros(c.dtype, {c.rows, c.cols});
    auto in_float = OwnedTensor::zeros(DataType::Float32, {c.rows, c.cols});
    // Both kernels must produce identical bytes. The pairs borrow raw pointers, which stay valid
    // because the owners live until the end of the case.
    for (auto [kernel, in] : {std::pair{same.get(), &in_same}, std::pair{typed.get(), &in_float}}) {
      auto out = OwnedTensor::zeros(c.dtype, {c.rows, c.cols});
      ASSERT_TRUE(run(*kernel, {in->view()}, {out.out()}).has_value());
      EXPECT_EQ(bytes_of(out), c.expected);
    }
  }
}

TEST(ShapeOpsNumpy, ConstantOfShapeOverElementTypes) {
  for (const ConstantOfShapeCase& c : kConstantOfShapeCases) {
    SCOPED_TRACE(fmt::format("{} [{}]", c.dtype, fmt::join(c.shape, ", ")));
    // The fill value is passed as a one-element tensor of shape [1], which also sets the output's
    // element type.
    auto kernel = build(constant_of_shape_kernel_factory(), node_with({{"value", tensor_value(c.dtype, c.value, {1})}}));
    auto shape_in = i64_vector(c.shape);
    // The casts to unsigned assume that no table entry is negative.
    std::vector<uint64_t> dims(c.shape.begin(), c.shape.end());
    auto out = OwnedTensor::zeros(c.dtype, dims);
    ASSERT_TRUE(run(*kernel, {shape_in.view()}, {out.out()}).has_value());
    EXPECT_EQ(bytes_of(out), c.expected);
  }
}

}  // namespace
}  // namespace ostrel::cpu
