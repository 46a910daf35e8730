/*
 * Checks the host tensor operations on small tensors whose elements equal their flat index, so an
 * expected value shows directly which source position was read. One test covers windows along an
 * axis and zeroed allocation, the other covers gather, scatter and argmax. Error texts are
 * compared in full, so rewording a message in the operations requires a change here too.
 */
#include "corvane/decode/host_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

namespace corvane::decode {
namespace {

// Fills the tensor with 0, 1, 2 and so on in storage order. The result of from_vec_f32 is
// dereferenced unchecked, so the shape has to be valid.
std::shared_ptr<OrtTensor> iota(Shape shape) {
  std::vector<float> v(ort::shape_element_count(shape));
  std::iota(v.begin(), v.end(), 0.0f);
  return std::make_shared<OrtTensor>(std::move(*OrtTensor::from_vec_f32(std::move(v), std::move(shape))));
}

TEST(HostTensorOps, SliceTakeTruncate) {
  const auto& ops = HostTensorOps::instance();
  auto value = iota({1, 6, 4});
  ASSERT_TRUE(device_tensor_ops_for(*value));
  // A contiguous window of a view shares memory; other windows are copied.
  auto view = std::make_shared<OrtTensor>(std::move(*OrtTensor::alias_with_shape(value, {1, 6, 4})));
  // The last of 6 positions starts at 5, and each position holds 4 elements, hence the pointer 20
  // floats into the original value. Comparing addresses proves that nothing was copied.
  auto last = ops.take_last_position(view, 1);
  ASSERT_TRUE(last) << last.error().render();
  EXPECT_EQ(last->shape(), (Shape{1, 1, 4}));
  EXPECT_EQ(*last->data_ptr(), static_cast<float*>(*value->data_ptr()) + 20);
  // Two outer blocks make the window non-contiguous, which forces the copying path.
  auto two = iota({2, 6, 4});
  auto copied = ops.host_slice(two, 1, 5, 1);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied->to_vec_f32(), (std::vector<float>{20, 21, 22, 23, 44, 45, 46, 47}));
  EXPECT_EQ(ops.host_slice(two, 1, 5, 2).error().render(),
            "slice window 5..7 along axis 1 leaves a tensor of shape [2, 6, 4], whose axis holds 6");
  EXPECT_EQ(ops.host_slice(two, 3, 0, 1).error().render(),
            "axis 3 is out of range for a rank-3 tensor with shape [2, 6, 4]");
  EXPECT_EQ(ops.take_last_position(iota({1, 0, 4}), 1).error().render(), "cannot take the last position of an empty axis");
  EXPECT_EQ(ops.truncate_axis(value, 1, 7).error().render(),
            "cannot truncate to 7 positions along axis 1: the tensor holds 6");
  // Truncating to the full extent is the boundary case that must still succeed.
  EXPECT_EQ(ops.truncate_axis(value, 1, 6)->shape(), (Shape{1, 6, 4}));
  EXPECT_EQ(ops.allocate_zeroed_host_tensor({2, -1}, ElementType::Float32).error().render(),
            "unusable tensor shape [2, -1]");
  EXPECT_EQ(ops.allocate_zeroed_host_tensor({2, 3}, ElementType::Int64)->element_count(), 6u);
}

TEST(HostTensorOps, GatherScatterArgmax) {
  const auto& ops = HostTensorOps::instance();
  auto table = iota({3, 4});
  auto rows = ops.gather_rows(*table, {2, 0, 2});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->shape(), (Shape{3, 4}));
  EXPECT_EQ(*rows->to_vec_f32(), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11}));
  EXPECT_EQ(ops.gather_rows(*table, {3}).error().render(), "row index 3 has no row in a tensor with shape [3, 4]");
  EXPECT_EQ(ops.gather_rows(*iota({0, 4}), {}).error().render(),
            "an axis-zero gather requires non-empty rows, found shape [0, 4]");

  auto dest = OrtTensor::from_vec_f32(std::vector<float>(1 * 5 * 64), {1, 5, 64});
  auto src = iota({1, 5, 16});
  // Offset 48 plus width 16 ends exactly at 64, the widest window that fits; offset 49 further
  // down is one too far.
  ASSERT_TRUE(ops.scatter_rows(*dest, 48, *src));
  auto d = *dest->to_vec_f32();
  EXPECT_EQ(d[48], 0.0f);
  EXPECT_EQ(d[64 + 48], 16.0f);
  // Source row 4, column 15 holds 4 * 16 + 15 = 79 and lands in the last column of the last
  // destination row.
  EXPECT_EQ(d[4 * 64 + 63], 79.0f);
  EXPECT_EQ(ops.scatter_rows(*dest, 49, *src).error().render(),
            "a scatter of 16 features at offset 49 runs past the destination's 64-wide feature axis (shape [1, 5, 64])");
  // The row counts differ as well, so this also pins down that the element type is checked first.
  auto i64 = OrtTensor::from_vec_i64({1}, {1, 1});
  EXPECT_EQ(ops.scatter_rows(*dest, 0, *i64).error().render(),
            "a scatter cannot change element type: the destination is Float32 and the source is Int64");

  // The last row is 8, 9, 10, 11, so its largest element sits at index 3.
  EXPECT_EQ(*ops.argmax_row(*table, 1), std::vector<uint32_t>{3});
  EXPECT_EQ(ops.argmax_row(*table, 2).error().render(), "the host argmax path selects one row at a time; 2 were requested");
}

}  // namespace
}  // namespace corvane::decode
