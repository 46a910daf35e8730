/*
 * Checks that integer controls come back widened to uint64_t in order, that a bad element or type
 * gives the scalar's message, and that present-key declarations are copied out.
 */
#include "corvane/decode/controls.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::decode {
namespace {

template <typename T>
OrtTensor raw(std::vector<T> values, Shape shape, ElementType type) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return std::move(*OrtTensor::from_raw_bytes(std::move(bytes), std::move(shape), type));
}

TEST(IntegerControls, ElementByElement) {
  EXPECT_EQ(*read_integer_control("grow", raw<int32_t>({3, 0, 7}, {3}, ElementType::Int32)),
            (std::vector<uint64_t>{3, 0, 7}));
  // The valid 3 ahead of the -1 is not returned: the result is the error, not a partial list.
  EXPECT_EQ(read_integer_control("grow", raw<int32_t>({3, -1}, {2}, ElementType::Int32)).error().render(),
            "workflow scalar 'grow' must be non-negative");
  EXPECT_EQ(read_integer_control("grow", raw<float>({1.0f}, {1}, ElementType::Float32)).error().render(),
            "workflow scalar 'grow' must have an integer dtype, got Float32");
  // 2^63 is one above the int64_t maximum, so it would turn negative if unsigned values went
  // through the signed check.
  EXPECT_EQ(*read_integer_control("grow", raw<uint64_t>({1ull << 63}, {1}, ElementType::Uint64)),
            std::vector<uint64_t>{1ull << 63});
  // An empty shape is rank 0 and still holds one element.
  EXPECT_EQ(*read_integer_control("grow", raw<int64_t>({5}, {}, ElementType::Int64)), std::vector<uint64_t>{5});

  EXPECT_TRUE(collect_present_key_decls({}).empty());
  KvLayerPorts l{"pk", "ok", "pv", "ov", TensorDecl{"ok", {1, 8, -1, 64}, ElementType::Float16}, {}, {}, {}};
  auto decls = collect_present_key_decls({l});
  ASSERT_EQ(decls.size(), 1u);
  EXPECT_EQ(decls[0].shape, (Shape{1, 8, -1, 64}));
}

}  // namespace
}  // namespace corvane::decode
