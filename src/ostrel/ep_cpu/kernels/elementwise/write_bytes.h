// The raw output writer: stores a finished result, given as row-major
// element bytes, into an output view of any fixed-width type, in one copy
// when the view is contiguous and along its strides otherwise. Every check
// precedes the first write.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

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

// One loop over two operands of one element type, written into `dst`.
using SameTypeBinaryLoop = void (*)(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb,
                                    uint64_t n);

// The common tail of the same-type binary operators (Mod, BitShift, the
// bitwise ones): reads both operands where they lie, broadcast to the
// output, and writes the output once every check has passed.
EpResult<void> run_same_type_binary(std::string_view op, std::span<const Operand> inputs, const Output& out,
                                    ir::DataType dtype, size_t width, SameTypeBinaryLoop fn);

}  // namespace ostrel::cpu::ew
