/*
 * Runs the Shape and Size kernels over small owned tensors and compares either the written values
 * or the exact error text, then checks the registration table. Kernels are built from their
 * factories, with attributes supplied through a node where a test needs them, and executed through
 * the shared run helper. The error tests pin down which check answers first and, in one case, that
 * a refused call leaves the output as it was. The last test goes through the table instead, from
 * registration to lookup, build and execution.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/ep_cpu/kernels/shape_ops/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// The output here has both a wrong type and a wrong length, yet the arity error is the one
// reported, so the order of the checks is part of what is tested.
TEST(Shape, ArityIsCheckedBeforeAnyOutput) {
  auto kernel = build(shape_kernel_factory());
  auto in = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto wrong = OwnedTensor::zeros(DataType::Float32, {9});  // never looked at
  EXPECT_THAT(run(*kernel, {in.view(), in.view()}, {wrong.out()}).error(),
              KernelFailedWith("Shape: expected 1..=1 inputs, got 2"));
  EXPECT_THAT(run(*kernel, {in.view()}, {}).error(), KernelFailedWith("Shape: expected at least 1 output(s), got 0"));
}

TEST(Shape, OutputMustBeInt64OfTheSliceLength) {
  // With rank 3, start -1 resolves to 2, so the slice holds one extent and the kernel produces 8
  // bytes.
  auto kernel = build(shape_kernel_factory(), node_with({int_attr("start", -1)}));
  auto in = OwnedTensor::zeros(DataType::Float32, {2, 3, 4});
  auto i32 = OwnedTensor::zeros(DataType::Int32, {1});
  EXPECT_THAT(run(*kernel, {in.view()}, {i32.out()}).error(), KernelFailedWith("Shape: output must be Int64, got Int32"));
  // The -9 entries are markers: finding them intact afterwards shows that the size mismatch was
  // caught before any write.
  auto two = OwnedTensor::of<int64_t>(DataType::Int64, {2}, {-9, -9});
  EXPECT_THAT(run(*kernel, {in.view()}, {two.out()}).error(),
              KernelFailedWith("output byte count 16 does not match produced 8"));
  EXPECT_EQ(two.get<int64_t>(), (std::vector<int64_t>{-9, -9}));
}

TEST(Shape, WrongKindAttributeTakesTheDefaultAndStridedInputIsFine) {
  // A Float start and an Ints end are treated as absent, so the whole shape is returned rather
  // than a slice from 2.
  auto kernel = build(shape_kernel_factory(),
                      node_with({{"start", ir::AttributeValue::Float{2.0f}}, {"end", ir::AttributeValue::Ints{{1}}}}));
  auto in = OwnedTensor::zeros(DataType::String, {2, 5}).transposed();
  auto out = OwnedTensor::zeros(DataType::Int64, {2});
  ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int64_t>(), (std::vector<int64_t>{5, 2}));
  EXPECT_TRUE(kernel->accepts_strided_input(0));
}

TEST(Size, OutputMustBeInt64) {
  auto kernel = build(size_kernel_factory());
  auto in = OwnedTensor::zeros(DataType::Float32, {2});
  auto out = OwnedTensor::zeros(DataType::Int32, {});
  EXPECT_THAT(run(*kernel, {in.view()}, {out.out()}).error(),
              KernelFailedWith("Size: output must be Int64, got Int32. WHY: ONNX Size yields an int64 scalar. HOW: "
                               "allocate the output as Int64."));
}

TEST(Size, ACountBeyondInt64IsRefusedNotWrapped) {
  auto kernel = build(size_kernel_factory());
  ep::TensorView huge = OwnedTensor::zeros(DataType::Uint8, {}).view();
  // The product is 2^64, one more than a uint64_t can hold; wrapped, it would come out as 0.
  huge.shape = {uint64_t{1} << 32, uint64_t{1} << 32};  // extents only; data is never read
  huge.strides = {0, 0};
  auto out = OwnedTensor::zeros(DataType::Int64, {});
  EXPECT_THAT(run(*kernel, {huge}, {out.out()}).error(), KernelFailedWith("Size: tensor element count overflow"));
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

TEST(Registration, EveryOperatorAtItsSinceOpsets) {
  ep::OpKernelTable table;
  register_shape_ops_kernels(table);
  for (const char* op : {"Shape", "Size", "Reshape", "Flatten", "Unsqueeze", "Identity", "Constant",
                         "ConstantOfShape"}) {
    EXPECT_EQ(table.versions(op, ""), std::vector<uint64_t>{1}) << op;
  }
  // The default domain answers to "ai.onnx" as well as to the empty name used at registration.
  EXPECT_EQ(table.versions("EyeLike", "ai.onnx"), std::vector<uint64_t>{9});
  EXPECT_EQ(table.versions("Dropout", ""), (std::vector<uint64_t>{13, 22}));
  // A lookup below the first since-opset finds nothing, while opset 21 below resolves to the Size
  // entry registered at 1.
  EXPECT_EQ(table.resolve("EyeLike", "", 8), nullptr);
  // A registered factory builds the real kernel, not a stub.
  auto kernel = table.resolve("Size", "", 21)->build(ir::Node{}, {});
  ASSERT_TRUE(kernel.has_value());
  auto in = testing::OwnedTensor::zeros(ir::DataType::Float32, {0, 2});
  auto out = testing::OwnedTensor::zeros(ir::DataType::Int64, {});
  ASSERT_TRUE(testing::run(**kernel, {in.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int64_t>(), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace ostrel::cpu
