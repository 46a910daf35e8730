// ONNX sequence values: an ordered list of tensors of one element type.
// Each element is a checked, strided view into a reference-counted shared
// buffer, so entering a sequence, indexing, inserting, erasing and splitting
// move no element bytes; bytes are copied only when an element is read as
// plain contiguous data and when a sequence is concatenated into a tensor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/layout.h"
#include "ostrel/session/tensor/sequence_error.h"
#include "ostrel/session/tensor/tensor.h"

namespace ostrel::session {

// Every byte the view addresses lies within `allocation` bytes.
SequenceResult<void> validate_sequence_view(std::string_view op, std::span<const uint64_t> shape,
                                            std::span<const int64_t> strides, uint64_t byte_offset,
                                            ir::DataType dtype, uint64_t allocation);

std::vector<int64_t> row_major_strides(std::span<const uint64_t> shape);

class SequenceTensor {
 public:
  // An element over `buffer`, after the view check against its length.
  static SequenceResult<SequenceTensor> from_shared(SharedTensorBuffer buffer, ir::DataType dtype,
                                                    std::vector<uint64_t> shape, ir::TensorLayout layout,
                                                    uint64_t byte_offset);

  ir::DataType dtype() const { return dtype_; }
  std::span<const uint64_t> shape() const { return shape_; }
  const ir::TensorLayout& layout() const { return layout_; }
  uint64_t byte_offset() const { return byte_offset_; }
  const SharedTensorBuffer& buffer() const { return buffer_; }
  // The layout's explicit strides, else the row-major ones.
  std::vector<int64_t> effective_strides() const;
  bool is_contiguous() const;

  // The logical contents, row-major, in a new host vector.
  SequenceResult<std::vector<uint8_t>> contiguous_bytes() const;

 private:
  SequenceTensor(SharedTensorBuffer buffer, ir::DataType dtype, std::vector<uint64_t> shape, ir::TensorLayout layout,
                 uint64_t byte_offset)
      : layout_(std::move(layout)),
        shape_(std::move(shape)),
        buffer_(std::move(buffer)),
        byte_offset_(byte_offset),
        dtype_(dtype) {}

  ir::TensorLayout layout_;
  std::vector<uint64_t> shape_;
  SharedTensorBuffer buffer_;
  uint64_t byte_offset_ = 0;
  ir::DataType dtype_;
};

// Never changed in place: every operation returns a new value whose elements
// share the buffers of the old one.
struct SequenceValue {
  std::vector<SequenceTensor> tensors;
  ir::DataType dtype = ir::DataType::Float32;

  static SequenceValue empty(ir::DataType dtype) { return SequenceValue{{}, dtype}; }
};

SequenceResult<SequenceTensor> sequence_at(const SequenceValue& seq, int64_t position);
SequenceResult<SequenceValue> sequence_erase(const SequenceValue& seq, std::optional<int64_t> position);
SequenceResult<SequenceValue> sequence_insert(const SequenceValue& seq, SequenceTensor element,
                                              std::optional<int64_t> position);
SequenceResult<SequenceValue> sequence_construct(std::vector<SequenceTensor> elements);

// How SplitToSequence divides its axis.
struct SplitUnsplit {};
struct SplitChunkSize {
  int64_t size;
};
struct SplitSizes {
  std::vector<int64_t> sizes;
};
using SplitSpec = std::variant<SplitUnsplit, SplitChunkSize, SplitSizes>;

// Chunks are views into the input's buffer.
SequenceResult<SequenceValue> split_to_sequence(const SequenceTensor& input, int64_t axis, const SplitSpec& split,
                                                bool keepdims);

struct ConcatPlan {
  std::vector<uint64_t> shape;
  uint64_t total_bytes = 0;
  uint64_t axis = 0;
  uint64_t outer = 0;
  uint64_t inner_bytes = 0;
  uint64_t count = 0;
  bool stack = false;
  ir::DataType dtype = ir::DataType::Undefined;
};

// Every check of ConcatFromSequence; no data moves.
SequenceResult<ConcatPlan> plan_concat_from_sequence(const SequenceValue& seq, int64_t axis, bool new_axis);
// Writes the planned result into `dst` (exactly `plan.total_bytes` long).
SequenceResult<void> copy_concat_plan(const ConcatPlan& plan, const SequenceValue& seq, std::span<uint8_t> dst);

}  // namespace ostrel::session
