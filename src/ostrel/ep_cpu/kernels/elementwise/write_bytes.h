// The raw output writer: stores a finished result, given as row-major
// element bytes, into an output view of any fixed-width type, in one copy
// when the view is contiguous and along its strides otherwise. Every check
// precedes the first write.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew {

EpResult<void> write_bytes(const Output& output, std::span<const std::byte> bytes);

// The checks of write_bytes for `count` produced elements, without writing.
EpResult<void> check_write_bytes(const Output& output, uint64_t count);

// Where a result of N elements of `width` bytes is built: straight in a
// row-major output that overlaps no input, else in a buffer that finish()
// hands to the raw writer. Every check must have passed before the result
// is built, so writing into the output early leaves nothing half-done.
class ResultBuffer {
 public:
  ResultBuffer(const Output& out, size_t width, std::span<const Operand> inputs);
  std::byte* data() const { return data_; }
  EpResult<void> finish(const Output& out) const;

 private:
  std::unique_ptr<std::byte[]> buffer_;
  std::byte* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace ostrel::cpu::ew
