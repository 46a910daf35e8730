/*
 * Checks sequence operations on small tensors whose floats count upwards, so the values in a
 * result show which elements it took and in what order. Helpers build contiguous inputs, and
 * as_floats turns the bytes gathered from a possibly strided view back into floats. Element access
 * and splitting are expected to share the input's buffer, which the tests confirm by comparing
 * buffer pointers. Concatenation instead goes in two steps: a plan fixes the shape and byte total,
 * then a copy fills an output of that size. Failures are matched by error kind, full error value
 * or exact message.
 */
#include "ostrel/session/sequence/sequence_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace ostrel::session {
namespace {

using ir::DataType;

// A contiguous element of float32 values 0, 1, 2, ... of the given shape.
SequenceTensor floats(std::vector<uint64_t> shape, float start = 0) {
  // The product starts at 1, so an empty shape gives a scalar with one element, while any zero
  // extent gives no elements at all.
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  std::vector<float> values(n);
  std::iota(values.begin(), values.end(), start);
  std::vector<uint8_t> bytes(n * 4);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  auto t = Tensor::from_host_data(DataType::Float32, shape, bytes);
  EXPECT_TRUE(t.has_value());
  auto e = SequenceTensor::from_shared(std::move(*t).into_shared(), DataType::Float32, shape, {}, 0);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

// The contents stay zero because the tests use these tensors only to provoke dtype mismatches.
SequenceTensor int64s(std::vector<uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  std::vector<uint8_t> bytes(n * 8, 0);
  auto t = Tensor::from_host_data(DataType::Int64, shape, bytes);
  auto e = SequenceTensor::from_shared(std::move(*t).into_shared(), DataType::Int64, shape, {}, 0);
  return std::move(*e);
}

// The byte count must be a multiple of 4: the copy takes every byte, while the output has room for
// size / 4 floats.
std::vector<float> as_floats(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(SequenceView, ChecksTheByteRangeAgainstTheAllocation) {
  // Zero extent: any strides and offset.
  EXPECT_TRUE(validate_sequence_view("op", std::vector<uint64_t>{0, 5}, std::vector<int64_t>{-100, 7}, 999,
                                     DataType::Float32, 4));
  // [2, 3] float32 ends exactly at 24 bytes; one byte less of allocation fails.
  EXPECT_TRUE(validate_sequence_view("op", std::vector<uint64_t>{2, 3}, std::vector<int64_t>{3, 1}, 0,
                                     DataType::Float32, 24));
  // Strides count elements and the offset counts bytes. The last element sits at 1*3 + 2*1 = 5, so
  // the view ends at (5 + 1) * 4 = 24.
  auto short_alloc = validate_sequence_view("op", std::vector<uint64_t>{2, 3}, std::vector<int64_t>{3, 1}, 0,
                                            DataType::Float32, 23);
  // An assertion that stops the test, because error() may not be read from a result that holds a
  // value.
  ASSERT_FALSE(short_alloc);
  EXPECT_EQ(short_alloc.error().message(),
            "op has invalid split specification: view byte range [0, 24) exceeds backing allocation of 23 bytes");
  // A reversed view starting at the last element stays inside.
  EXPECT_TRUE(validate_sequence_view("op", std::vector<uint64_t>{3}, std::vector<int64_t>{-1}, 8, DataType::Float32,
                                     12));
  // From byte 4 the third element would start at 4 - 2*4 = -4, before the allocation.
  EXPECT_FALSE(validate_sequence_view("op", std::vector<uint64_t>{3}, std::vector<int64_t>{-1}, 4, DataType::Float32,
                                      12));
  // Two 4-bit values would fit in the single byte, so this failure comes from the dtype and not
  // from the range.
  EXPECT_TRUE(validate_sequence_view("op", std::vector<uint64_t>{2}, std::vector<int64_t>{1}, 0, DataType::Int4, 1)
                  .error()
                  .is<SequenceError::UnsupportedDtype>());
}

TEST(SequenceElements, IndexInsertEraseConstructFollowTheirRanges) {
  // Each element holds its own position as its value, so a later read tells which one was picked.
  auto seq = sequence_construct({floats({1}, 0), floats({1}, 1), floats({1}, 2)});
  ASSERT_TRUE(seq);
  auto last = sequence_at(*seq, -1);
  ASSERT_TRUE(last);
  EXPECT_EQ(as_floats(*last->contiguous_bytes()), std::vector<float>{2});
  // The element shares the sequence's buffer.
  EXPECT_EQ(last->buffer().buffer().ptr(), seq->tensors[2].buffer().buffer().ptr());
  // With three elements the lowest valid index is -3. The error keeps the index as the caller gave
  // it, not a normalised one.
  auto out = sequence_at(*seq, -4);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SequenceError(SequenceError::IndexOutOfBounds{"SequenceAt", -4, 3, false}));

  // Insertion accepts a position equal to the length, which appends; 4 is the first one past the
  // end.
  auto appended = sequence_insert(*seq, floats({1}, 9), 3);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->tensors.size(), 4u);
  EXPECT_EQ(as_floats(*appended->tensors[3].contiguous_bytes()), std::vector<float>{9});
  auto past = sequence_insert(*seq, floats({1}), 4);
  EXPECT_EQ(past.error(), SequenceError(SequenceError::IndexOutOfBounds{"SequenceInsert", 4, 3, true}));
  EXPECT_TRUE(sequence_insert(*seq, int64s({1}), std::nullopt).error().is<SequenceError::DtypeMismatch>());

  // Without a position the last element goes, leaving the values 0 and 1.
  auto erased = sequence_erase(*seq, std::nullopt);
  ASSERT_TRUE(erased);
  ASSERT_EQ(erased->tensors.size(), 2u);
  EXPECT_EQ(as_floats(*erased->tensors[1].contiguous_bytes()), std::vector<float>{1});
  EXPECT_TRUE(sequence_erase(SequenceValue::empty(DataType::Float32), std::nullopt)
                  .error()
                  .is<SequenceError::EmptyErase>());

  EXPECT_EQ(sequence_construct({}).error(), SequenceError(SequenceError::EmptyConstruct{}));
  auto mixed = sequence_construct({floats({1}), int64s({1})});
  EXPECT_EQ(mixed.error(),
            SequenceError(SequenceError::DtypeMismatch{"SequenceConstruct", 1, DataType::Float32, DataType::Int64}));
}

std::vector<std::vector<uint64_t>> shapes_of(const SequenceValue& seq) {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& e : seq.tensors) out.emplace_back(e.shape().begin(), e.shape().end());
  return out;
}

TEST(SplitToSequence, ChunksAreViewsOfTheInput) {
  const SequenceTensor x = floats({7, 2});
  auto by3 = split_to_sequence(x, 0, SplitChunkSize{3}, true);
  ASSERT_TRUE(by3);
  EXPECT_EQ(shapes_of(*by3), (std::vector<std::vector<uint64_t>>{{3, 2}, {3, 2}, {1, 2}}));
  // The third chunk starts at row 6, and 6 rows of 2 values come before it, so it holds 12 and 13.
  EXPECT_EQ(as_floats(*by3->tensors[2].contiguous_bytes()), (std::vector<float>{12, 13}));
  EXPECT_EQ(by3->tensors[1].buffer().buffer().ptr(), x.buffer().buffer().ptr());

  auto sizes = split_to_sequence(x, 0, SplitSizes{{2, 5}}, true);
  ASSERT_TRUE(sizes);
  EXPECT_EQ(shapes_of(*sizes), (std::vector<std::vector<uint64_t>>{{2, 2}, {5, 2}}));
  EXPECT_EQ(split_to_sequence(x, 0, SplitSizes{{2, 4}}, true).error().message(),
            "SplitToSequence has invalid split specification: sizes sum to 6, but axis 0 has extent 7");
  EXPECT_EQ(split_to_sequence(x, 0, SplitChunkSize{0}, true).error().message(),
            "SplitToSequence has invalid split specification: scalar chunk size 0 must be positive");

  // Without 'split': one element per index, the axis kept or dropped.
  auto columns = split_to_sequence(x, -1, SplitUnsplit{}, false);
  ASSERT_TRUE(columns);
  EXPECT_EQ(shapes_of(*columns), (std::vector<std::vector<uint64_t>>{{7}, {7}}));
  // Axis -1 is axis 1 here. Column 1 starts at value 1 and steps over 2 elements per row, so its
  // bytes have to be gathered rather than read in one run.
  EXPECT_EQ(as_floats(*columns->tensors[1].contiguous_bytes()), (std::vector<float>{1, 3, 5, 7, 9, 11, 13}));
  auto kept = split_to_sequence(floats({3, 4}), 0, SplitUnsplit{}, true);
  EXPECT_EQ(shapes_of(*kept), (std::vector<std::vector<uint64_t>>{{1, 4}, {1, 4}, {1, 4}}));

  // Splitting an axis of extent 0 succeeds with no elements, and the sequence still carries the
  // input's dtype.
  auto empty = split_to_sequence(floats({0, 3}), 0, SplitUnsplit{}, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tensors.empty());
  EXPECT_EQ(empty->dtype, DataType::Float32);
  // A scalar has rank 0, so even axis 0 does not exist.
  EXPECT_EQ(split_to_sequence(floats({}), 0, SplitUnsplit{}, true).error(),
            SequenceError(SequenceError::InvalidAxis{"SplitToSequence", 0, 0, false}));
}

TEST(SplitToSequence, ReversedInputKeepsItsStrides) {
  const SequenceTensor base = floats({4});
  ir::TensorLayout reversed;
  reversed.format = ir::LayoutFormat::Custom;
  reversed.strides = std::vector<int64_t>{-1};
  // Byte 12 is the last of the four floats, and a stride of -1 walks back from it, so the view
  // reads 3, 2, 1, 0.
  auto view = SequenceTensor::from_shared(base.buffer(), DataType::Float32, {4}, reversed, 12);
  ASSERT_TRUE(view);
  auto halves = split_to_sequence(*view, 0, SplitChunkSize{2}, true);
  ASSERT_TRUE(halves);
  EXPECT_EQ(as_floats(*halves->tensors[0].contiguous_bytes()), (std::vector<float>{3, 2}));
  // The second half has to start two elements further along a negative stride, at byte 12 - 2*4 =
  // 4, where the value is 1.
  EXPECT_EQ(as_floats(*halves->tensors[1].contiguous_bytes()), (std::vector<float>{1, 0}));
}

// Runs the plan and the copy for sequences expected to succeed, since the plan is used even after
// a failed check. The output must be sized from the plan before copying; the planned shape is
// returned through the pointer.
std::vector<float> concat(const SequenceValue& seq, int64_t axis, bool new_axis, std::vector<uint64_t>* shape) {
  auto plan = plan_concat_from_sequence(seq, axis, new_axis);
  EXPECT_TRUE(plan) << plan.error().message();
  std::vector<uint8_t> out(plan->total_bytes);
  EXPECT_TRUE(copy_concat_plan(*plan, seq, out));
  *shape = plan->shape;
  return as_floats(out);
}

TEST(ConcatFromSequence, ConcatenatesOrStacksAndNamesTheOffendingElement) {
  SequenceValue seq{{floats({2, 3}, 0), floats({4, 3}, 100)}, DataType::Float32};
  std::vector<uint64_t> shape;
  auto rows = concat(seq, 0, false, &shape);
  EXPECT_EQ(shape, (std::vector<uint64_t>{6, 3}));
  // The first tensor supplies 2*3 = 6 floats, so index 5 is its last value and index 6 is the
  // first of the second tensor.
  EXPECT_EQ(rows[5], 5);
  EXPECT_EQ(rows[6], 100);
  // Joining along axis 1 needs equal row counts, and 2 differs from 4.
  auto mismatch = plan_concat_from_sequence(seq, 1, false);
  EXPECT_EQ(mismatch.error().message(),
            "ConcatFromSequence element 1 has shape [4, 3], incompatible with [2, 3]: all dimensions except the "
            "concat axis must match");

  SequenceValue pair{{floats({2, 2}, 0), floats({2, 2}, 10)}, DataType::Float32};
  auto cols = concat(pair, 1, false, &shape);
  EXPECT_EQ(shape, (std::vector<uint64_t>{2, 4}));
  // Along axis 1 the copy alternates between elements row by row: 0, 1 from the first, then 10, 11
  // from the second.
  EXPECT_EQ(cols, (std::vector<float>{0, 1, 10, 11, 2, 3, 12, 13}));
  // A negative axis counts in the result's rank, which is 3 when stacking, so -1 puts the new axis
  // last and pairs up matching values.
  auto stacked = concat(pair, -1, true, &shape);
  EXPECT_EQ(shape, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(stacked, (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
  EXPECT_EQ(plan_concat_from_sequence(pair, 3, true).error().message(),
            "ConcatFromSequence axis 3 is invalid for rank 2 with new_axis=1");
  EXPECT_EQ(plan_concat_from_sequence(SequenceValue::empty(DataType::Float32), 0, false).error().message(),
            "ConcatFromSequence has invalid split specification: cannot concatenate an empty sequence");
  // Filled in directly because sequence_construct would refuse mixed dtypes; the plan has to check
  // each element against the declared dtype itself.
  SequenceValue mixed{{floats({2}), int64s({2})}, DataType::Float32};
  EXPECT_EQ(plan_concat_from_sequence(mixed, 0, false).error(),
            SequenceError(SequenceError::DtypeMismatch{"ConcatFromSequence", 1, DataType::Float32, DataType::Int64}));

  // Zero rows before the axis: nothing to copy, a zero extent in the result.
  SequenceValue hollow{{floats({0, 2}), floats({0, 2})}, DataType::Float32};
  auto none = concat(hollow, 1, false, &shape);
  EXPECT_EQ(shape, (std::vector<uint64_t>{0, 4}));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace ostrel::session
