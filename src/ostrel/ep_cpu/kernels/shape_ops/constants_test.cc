/*
 * Runs the Constant, ConstantOfShape and EyeLike kernels through their factories and checks output
 * bytes and exact error messages. Refusals are split by stage: some must come from the factory's
 * build, others only from the run, and a test that expects a run error therefore needs the build
 * to succeed first. Where a result of zeros is expected, the output starts with another value, so
 * a kernel that writes nothing fails the test. Message texts are compared in detail, so rewording
 * an error in a kernel means changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/shape_ops/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Gives the expected bytes in host order, matching append_le in the kernels. An empty list skips
// the copy, because data() of an empty vector may be null.
template <typename T>
std::vector<uint8_t> le(std::vector<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One kernel is built per case from its attributes alone, then run without inputs into an output
// of the stated dtype and shape.
TEST(Constant, EachValueFormAndItsPriority) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    DataType dtype;
    std::vector<uint64_t> shape;
    std::vector<uint8_t> expected;
  };
  // "value wins" lists value_int first on purpose, to show that the kernel's own search order
  // decides and not the node's. "wrong kind skipped" gives value_float an integer, so the search
  // must go on to value_int and produce 2. "empty value" shows that zero bytes is a valid constant
  // and not a missing one.
  const Case cases[] = {
      {"value", {{"value", tensor_value(DataType::Int16, le<int16_t>({7, -8}), {2})}}, DataType::Int16, {2},
       le<int16_t>({7, -8})},
      {"value wins", {{"value_int", ir::AttributeValue::Int{3}}, {"value", tensor_value(DataType::Uint8, {9})}},
       DataType::Uint8, {}, {9}},
      {"value_float", {{"value_float", ir::AttributeValue::Float{1.5f}}}, DataType::Float32, {}, le<float>({1.5f})},
      {"value_floats", {{"value_floats", ir::AttributeValue::Floats{{1, 2}}}}, DataType::Float32, {2},
       le<float>({1, 2})},
      {"value_int", {{"value_int", ir::AttributeValue::Int{-5}}}, DataType::Int64, {}, le<int64_t>({-5})},
      {"value_ints", {{"value_ints", ir::AttributeValue::Ints{{4, 5, 6}}}}, DataType::Int64, {3},
       le<int64_t>({4, 5, 6})},
      {"wrong kind skipped", {{"value_float", ir::AttributeValue::Int{1}}, {"value_int", ir::AttributeValue::Int{2}}},
       DataType::Int64, {}, le<int64_t>({2})},
      {"empty value", {{"value", tensor_value(DataType::Float32, {}, {0})}}, DataType::Float32, {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = build(constant_kernel_factory(), node_with(c.attrs));
    EXPECT_FALSE(kernel->accepts_strided_input(0));
    // Starts as zeros; the cases with data expect some non-zero byte, so a run that wrote nothing
    // would show.
    auto out = OwnedTensor::zeros(c.dtype, c.shape);
    ASSERT_TRUE(run(*kernel, {}, {out.out()}).has_value());
    EXPECT_EQ(bytes_of(out), c.expected);
  }
}

// Covers string, string list, sparse and absent values: the build succeeds for each, and the
// refusal appears only when the kernel runs.
TEST(Constant, UnsupportedFormsAreCreatedAndRefusedAtRun) {
  ir::SparseTensorData sparse;
  sparse.dims = {2};
  for (auto attrs : {std::vector<Attr>{{"value_string", ir::AttributeValue::String{"x"}}},
                     std::vector<Attr>{{"value_strings", ir::AttributeValue::Strings{{"a"}}}},
                     std::vector<Attr>{{"sparse_value", ir::AttributeValue::SparseTensor{sparse}}},
                     std::vector<Attr>{}}) {
    auto kernel = build(constant_kernel_factory(), node_with(attrs));
    auto out = OwnedTensor::zeros(DataType::Float32, {});
    EXPECT_THAT(run(*kernel, {}, {out.out()}).error(), KernelFailedWith("Constant: no supported value attribute"));
  }
  auto kernel = build(constant_kernel_factory(), node_with({{"value_int", ir::AttributeValue::Int{1}}}));
  auto out = OwnedTensor::zeros(DataType::Int32, {});
  // value_int produces 8 bytes while an Int32 scalar holds 4, so the write itself refuses.
  EXPECT_THAT(run(*kernel, {}, {out.out()}).error(), KernelFailedWith("output byte count 4 does not match produced 8"));
  // The output's own view serves as a surplus input. Arity is checked first, so this error appears
  // and not the byte count mismatch of the previous call.
  EXPECT_THAT(run(*kernel, {out.view()}, {out.out()}).error(),
              KernelFailedWith("Constant: expected 0..=0 inputs, got 1"));
}

TEST(ConstantOfShape, DefaultIsFloat32ZeroAndShapeInputForms) {
  auto kernel = build(constant_of_shape_kernel_factory());
  // An Int32 shape tensor is used on purpose: shape entries need not be Int64.
  auto shape = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {2, 1});
  // Filled with 7 so that the expected zeros prove the default element was written.
  auto out = OwnedTensor::of<float>(DataType::Float32, {2, 1}, {7, 7});
  ASSERT_TRUE(run(*kernel, {shape.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<float>(), (std::vector<float>{0, 0}));
  // A rank-0 shape input gives one dimension.
  auto scalar_shape = i64_tensor({3}, {});
  auto three = OwnedTensor::of<float>(DataType::Float32, {3}, {7, 7, 7});
  ASSERT_TRUE(run(*kernel, {scalar_shape.view()}, {three.out()}).has_value());
  EXPECT_EQ(three.get<float>(), (std::vector<float>{0, 0, 0}));
}

TEST(ConstantOfShape, FactoryRefusals) {
  auto factory = constant_of_shape_kernel_factory();
  // String fails on its missing fixed width, before the empty data is measured, hence an
  // invalid-view error and not the size message.
  EXPECT_THAT(factory->build(node_with({{"value", tensor_value(DataType::String, {}, {1})}}), {}).error(),
              InvalidViewWith("dtype String has no fixed-width byte layout"));
  // Two bytes are given where one Int32 element needs four.
  EXPECT_THAT(factory->build(node_with({{"value", tensor_value(DataType::Int32, {1, 2}, {1})}}), {}).error(),
              KernelFailedWith("ConstantOfShape: WHAT: `value` tensor holds 2 bytes but dtype Int32 needs 4. WHY: "
                               "`value` must carry exactly one element. HOW: provide a one-element `value` tensor."));
}

// Each call breaks one condition and keeps the others valid, so the message identifies the check
// that fired. The kernel fills with 5, which the last expectation relies on.
TEST(ConstantOfShape, RunRefusalsInOrder) {
  auto kernel = build(constant_of_shape_kernel_factory(),
                      node_with({{"value", tensor_value(DataType::Int64, le<int64_t>({5}), {1})}}));
  auto out = OwnedTensor::zeros(DataType::Int64, {2, 3});
  auto rank2 = i64_tensor({2, 3}, {1, 2});
  EXPECT_THAT(run(*kernel, {rank2.view()}, {out.out()}).error(),
              KernelFailedWith("ConstantOfShape: WHAT: shape input has rank 2 (shape [1, 2]). WHY: the shape input "
                               "must be a 1-D int64 tensor. HOW: provide a rank-1 int64 shape tensor."));
  auto negative = i64_vector({2, -3});
  EXPECT_THAT(run(*kernel, {negative.view()}, {out.out()}).error(),
              KernelFailedWith("ConstantOfShape: WHAT: shape entry -3 is negative. WHY: output dimensions must be "
                               "non-negative. HOW: supply a shape tensor with non-negative dimensions."));
  auto good = i64_vector({2, 3});
  // Right shape, wrong dtype; the `other` tensor below is the reverse.
  auto f32 = OwnedTensor::zeros(DataType::Float32, {2, 3});
  EXPECT_THAT(run(*kernel, {good.view()}, {f32.out()}).error(),
              KernelFailedWith("ConstantOfShape: WHAT: output dtype Float32 differs from `value` dtype Int64. WHY: "
                               "the output element type is dictated by the `value` attribute. HOW: allocate the "
                               "output with dtype Int64."));
  auto other = OwnedTensor::zeros(DataType::Int64, {3, 2});
  EXPECT_THAT(run(*kernel, {good.view()}, {other.out()}).error(),
              KernelFailedWith("ConstantOfShape: WHAT: executor supplied output shape [3, 2], but the shape input "
                               "requires [2, 3]. WHY: the output must match the runtime shape tensor. HOW: allocate "
                               "the output with shape [2, 3]."));
  auto float_shape = OwnedTensor::of<float>(DataType::Float32, {2}, {2, 3});
  EXPECT_THAT(run(*kernel, {float_shape.view()}, {out.out()}).error(),
              InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
  // `out` was passed to several refused runs. Still being all zeros shows that none of them wrote
  // the fill value 5 before failing.
  EXPECT_EQ(out.get<int64_t>(), std::vector<int64_t>(6, 0));
}

TEST(EyeLike, FactoryRefusals) {
  auto factory = eye_like_kernel_factory();
  struct Case {
    std::vector<Attr> attrs;
    const char* error;
  };
  // The dtype numbers probe both ends of the range: 0 and -1 below it, 27 above it. The shifted
  // value is 2^32 + 1 = 4294967297, which would look like type 1 if it were cut to 32 bits.
  const Case cases[] = {
      {{{"k", ir::AttributeValue::Float{1}}}, "EyeLike: `k` must be an integer"},
      {{{"dtype", ir::AttributeValue::String{"float"}}}, "EyeLike: `dtype` must be an integer"},
      {{int_attr("dtype", 0)}, "EyeLike: invalid dtype 0"},
      {{int_attr("dtype", 27)}, "EyeLike: invalid dtype 27"},
      {{int_attr("dtype", int64_t{1} << 32 | 1)}, "EyeLike: invalid dtype 4294967297"},
      {{int_attr("dtype", -1)}, "EyeLike: invalid dtype -1"},
  };
  for (const Case& c : cases) EXPECT_THAT(factory->build(node_with(c.attrs), {}).error(), KernelFailedWith(c.error));
}

TEST(EyeLike, RunRefusals) {
  // Built without attributes, so k is 0 and the expected output dtype is that of the input,
  // Float32 in the calls below.
  auto kernel = build(eye_like_kernel_factory());
  EXPECT_FALSE(kernel->accepts_strided_input(0));
  auto cube = OwnedTensor::zeros(DataType::Float32, {2, 2, 2});
  auto square = OwnedTensor::zeros(DataType::Float32, {2, 2});
  EXPECT_THAT(run(*kernel, {cube.view()}, {square.out()}).error(), KernelFailedWith("EyeLike: input must be rank 2"));
  auto wide = OwnedTensor::zeros(DataType::Float32, {2, 3});
  EXPECT_THAT(run(*kernel, {square.view()}, {wide.out()}).error(),
              KernelFailedWith("EyeLike: output shape must match input"));
  auto i32 = OwnedTensor::zeros(DataType::Int32, {2, 2});
  EXPECT_THAT(run(*kernel, {square.view()}, {i32.out()}).error(),
              KernelFailedWith("EyeLike: output dtype Int32 does not match expected Float32"));
  // These are valid dtype numbers, so the factory accepts them; the run refuses because no value 1
  // is defined for them. The expected text is taken from the shared error helper, so it is not
  // repeated here.
  for (DataType d : {DataType::Complex64, DataType::Float8E4M3FN, DataType::String}) {
    auto typed = build(eye_like_kernel_factory(), node_with({int_attr("dtype", ir::onnx_number(d))}));
    auto out = OwnedTensor::zeros(d, {2, 2});
    EXPECT_THAT(run(*typed, {square.view()}, {out.out()}).error(),
                KernelFailedWith(ep::unsupported_element_type_error("EyeLike", d).as<ep::EpError::KernelFailed>()->message));
  }
}

// The largest k stops at row 0, since it is not below the 3 columns. The smallest has magnitude
// 2^63, so each of the three rows lies before the diagonal and is skipped.
TEST(EyeLike, ExtremeOffsetsGiveZerosWithoutOverflow) {
  for (int64_t k : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto kernel = build(eye_like_kernel_factory(), node_with({int_attr("k", k)}));
    auto in = OwnedTensor::zeros(DataType::Int32, {3, 3});
    // Prefilled with 5, so the zeros must come from the kernel's write.
    auto out = OwnedTensor::of<int32_t>(DataType::Int32, {3, 3}, std::vector<int32_t>(9, 5));
    ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<int32_t>(), std::vector<int32_t>(9, 0));
  }
}

}  // namespace
}  // namespace ostrel::cpu
