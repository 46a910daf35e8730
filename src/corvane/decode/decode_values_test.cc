/*
 * Exercises the helpers that clone tensors, slice and join KV caches along one axis and build
 * position inputs, and checks how an error remembers that memory ran out. The KV tensors hold
 * their own flat index as content, so an expected element can be computed from its coordinates.
 * Refusals are compared as complete rendered strings, so rewording a message breaks these tests.
 */
#include "corvane/decode/decode_values.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

namespace corvane::decode {
namespace {

// Element i holds the bit pattern i, not the number i, so the tests compare raw 16-bit values. The
// counter would wrap past 65535; the largest shape used here, 1x8x10x64, has 5120 elements, so the
// values stay distinct.
OrtTensor iota_f16(const Shape& shape) {
  std::vector<uint16_t> v(ort::shape_element_count(shape));
  std::iota(v.begin(), v.end(), uint16_t{0});
  return std::move(*OrtTensor::from_vec_f16_bits(std::move(v), shape));
}

// Running out of memory is a property of the error and its causes, not of
// the text.
TEST(BoxedError, OutOfMemoryIsCarriedThroughContextsNotByText) {
  EXPECT_TRUE(BoxedError::memory("reworded").context("outer").context("outermost").is_out_of_memory());
  EXPECT_FALSE(BoxedError::text("out of memory while allocating the KV page pool").is_out_of_memory());
  // Both are runtime errors, so that kind alone does not settle the answer; they differ in text
  // and in code.
  EXPECT_TRUE(BoxedError::from(OrtError{OrtError::Runtime{"std::bad_alloc", 6}}).is_out_of_memory());
  EXPECT_FALSE(BoxedError::from(OrtError{OrtError::Runtime{"Invalid input name", 2}}).is_out_of_memory());
}

TEST(DecodeValues, CloneCopiesOwnedAndSharesViews) {
  auto owned = OrtTensor::from_vec_f32({1, 2, 3, 4}, {2, 2});
  auto copy = clone_ort_value(*owned);
  ASSERT_TRUE(copy);
  // Writing through the copy must leave the source's first element at 1, which shows that the
  // clone has its own buffer.
  static_cast<float*>(*copy->data_ptr())[0] = 9;
  EXPECT_EQ(owned->to_vec_f32()->at(0), 1.0f);

  auto base = std::make_shared<OrtTensor>(std::move(*OrtTensor::from_vec_f32({1, 2, 3, 4}, {4})));
  // The view starts one element into the base, so its two floats are 2 and 3.
  auto view = OrtTensor::alias_at(base, 1, {2});
  auto shared = clone_ort_value(*view);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared->data_ptr(), *view->data_ptr());
  // With the test's own handle gone, the storage must live on through the views for the clone to
  // still read 2 and 3.
  base.reset();
  EXPECT_EQ(*shared->to_vec_f32(), (std::vector<float>{2, 3}));

  auto bytes = OrtTensor::from_raw_bytes({1, 2, 3}, {3}, ElementType::Uint8);
  EXPECT_EQ(*clone_ort_value(*bytes)->to_raw_bytes(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DecodeValues, SliceAndConcat) {
  const OrtTensor kv = iota_f16({1, 8, 10, 64});
  // Axis 2, start 6, length 4: positions 6 to 9, which end exactly at the axis length of 10.
  auto window = slice_kv_tensor(kv, 2, 6, 4);
  ASSERT_TRUE(window) << window.error().render();
  EXPECT_EQ(window->shape(), (Shape{1, 8, 4, 64}));
  auto got = *window->to_vec_f16_bits();
  // The source has 10 positions per head and the window 4, hence the two different strides. For h
  // = 1 and p = 2, got[384] must be (10 + 6 + 2) * 64 = 1152.
  for (int h = 0; h < 8; ++h)
    for (int p = 0; p < 4; ++p) EXPECT_EQ(got[(h * 4 + p) * 64], (h * 10 + 6 + p) * 64);
  // A length of 0 is accepted and gives an empty axis.
  EXPECT_EQ(slice_kv_tensor(kv, 2, 3, 0)->shape(), (Shape{1, 8, 0, 64}));
  EXPECT_EQ(slice_kv_tensor(kv, 2, 8, 4).error().render(), "KV slice [8..12) exceeds axis length 10");
  EXPECT_EQ(slice_kv_tensor(kv, 4, 0, 1).error().render(), "KV slice axis is out of bounds");

  // Both inputs count from 0, so a value tells the place within its own tensor, not which tensor
  // it came from.
  auto joined = concat_kv_tensors(iota_f16({1, 8, 4, 64}), iota_f16({1, 8, 3, 64}), 2);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->shape(), (Shape{1, 8, 7, 64}));
  auto j = *joined->to_vec_f16_bits();
  EXPECT_EQ(j[4 * 64], 0);           // head 0: the second tensor's first position
  EXPECT_EQ(j[7 * 64], 4 * 64);      // head 1 starts with the first tensor's head 1
  EXPECT_EQ(concat_kv_tensors(iota_f16({1, 8, 4, 64}), iota_f16({1, 4, 3, 64}), 2).error().render(),
            "cannot concatenate KV tensors: mismatched shape on axis 1");
  // The shapes are equal, which leaves the element type as the only difference.
  auto f32 = OrtTensor::from_vec_f32(std::vector<float>(8), {1, 8});
  EXPECT_EQ(concat_kv_tensors(iota_f16({1, 8}), *f32, 0).error().render(),
            "cannot concatenate KV tensors of differing dtype");

  auto i64 = OrtTensor::from_vec_i64({1, 2}, {1, 2});
  EXPECT_EQ(slice_kv_tensor(*i64, 1, 0, 1).error().render(), "cannot slice cached KV tensor with dtype Int64");
  EXPECT_EQ(concat_kv_tensors(*i64, *i64, 1).error().render(), "cannot concatenate cached KV tensor with dtype Int64");
}

PositionSpec spec(uint32_t rank, std::optional<std::string> continuation) {
  PositionSpec p;
  p.input = "pos";
  p.rank = rank;
  p.continuation = std::move(continuation);
  return p;
}

TEST(DecodeValues, PositionInputs) {
  // An empty error marks a case that must succeed; in the others the expected values, shape and
  // next bases are ignored.
  struct Case {
    Shape declared;
    std::optional<PositionSpec> spec;
    std::optional<std::vector<int64_t>> carried;
    int64_t start;
    uint64_t count;
    std::vector<int64_t> values;
    Shape shape;
    std::vector<int64_t> next;
    std::string error;
  };
  // In the second case the run 7, 8 is repeated for each of 3 axes, and all of them continue at 9.
  // In the third the carried bases 12, 40, 40 replace the start of 3 and move on by the count of 1
  // to 13, 41, 41.
  const Case cases[] = {
      {{-1, -1}, std::nullopt, std::nullopt, 0, 1, {0}, {1, 1}, {1}, ""},
      {{3, 1, -1}, spec(3, std::nullopt), std::nullopt, 7, 2, {7, 8, 7, 8, 7, 8}, {3, 1, 2}, {9, 9, 9}, ""},
      {{3, 1, -1}, spec(3, "carry_max"), std::vector<int64_t>{12, 40, 40}, 3, 1, {12, 40, 40}, {3, 1, 1},
       {13, 41, 41}, ""},
      {{3, 1, -1}, spec(3, "carry_max"), std::vector<int64_t>{12, 40}, 3, 1, {}, {}, {},
       "position continuation for 'pos' retained 2 axes, but metadata declares rank 3"},
      {{3, 1, -1}, std::nullopt, std::nullopt, 0, 1, {}, {}, {},
       "position input 'pos' has shape [3, 1, -1]; multi-axis position inputs require pipeline.positions metadata "
       "with an explicit rank"},
      {{-1, -1}, std::nullopt, std::nullopt, -1, 1, {}, {}, {}, "position id exceeds i64 range"},
      {{3, 1, -1}, spec(3, "from_grid"), std::nullopt, 0, 1, {}, {}, {},
       "pipeline.positions continuation 'from_grid' requires the prefill position tensor 'pos' to be supplied by a "
       "pipeline dataflow edge; route the processor-derived coordinates to that decoder input"},
  };
  for (const auto& c : cases) {
    auto r = build_position_input(TensorDecl{"pos", c.declared, ElementType::Int64}, c.spec, c.carried, c.start, c.count,
                                  {});
    if (!c.error.empty()) {
      // ASSERT leaves the whole test, so a case that wrongly succeeds here keeps the later ones
      // from running.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().render(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r->tensor.to_vec_i64(), c.values);
    EXPECT_EQ(r->tensor.shape(), c.shape);
    EXPECT_EQ(r->next_bases, c.next);
  }
  EXPECT_EQ(build_position_input(TensorDecl{"pos", {3, -1}, ElementType::Int32}, std::nullopt, std::nullopt, 0, 1, {})
                .error()
                .render(),
            "input 'pos' must be Int64, got Int32");
}

}  // namespace
}  // namespace corvane::decode
