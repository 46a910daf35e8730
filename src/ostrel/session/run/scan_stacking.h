// Slicing Scan inputs along their scan axis, and collecting the
// per-iteration values of Loop and Scan scan outputs into one stacked
// tensor. Byte operations only: sub-byte element types are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/session/session_error.h"
#include "ostrel/session/tensor/tensor.h"

namespace ostrel::session {

// A sequence error as the session reports it: the operation it names and
// its message; an arithmetic overflow as a shape overflow.
SessionError from_sequence_error(const SequenceError& error);

struct StackedOutput {
  std::vector<uint64_t> shape;
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint8_t> bytes;
};

// Element type and, where known, extents of one iteration's value.
struct ElementSpec {
  ir::DataType dtype = ir::DataType::Undefined;
  std::optional<std::vector<uint64_t>> dims;
};

// Slice `index` of a host tensor along `axis` (already normalised), as the
// bytes of a tensor of the shape without that axis; `out` is reused.
SessionResult<std::vector<uint64_t>> scan_input_slice(const Tensor& tensor, uint64_t axis, uint64_t index,
                                                      uint64_t input_number, std::vector<uint8_t>& out);

class ScanOutputAccumulator {
 public:
  // Appends one iteration's value; every value must have the first one's
  // type and shape.
  SessionResult<void> push(const Tensor& slice);
  uint64_t count() const { return count_; }
  const std::optional<ir::DataType>& dtype() const { return dtype_; }
  const std::vector<uint64_t>& slice_shape() const { return slice_shape_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint64_t> slice_shape_;
  std::vector<uint8_t> bytes_;
  uint64_t count_ = 0;
  std::optional<ir::DataType> dtype_;
};

// Loop: iterations stacked along a new leading axis.
SessionResult<StackedOutput> finish_loop_scan_output(ScanOutputAccumulator acc, const ElementSpec& element,
                                                     uint64_t output_number);

// Scan: iterations stacked along `axis` (negative counts from the end of the
// output rank), the last iteration first when `reverse`.
SessionResult<StackedOutput> stack_scan_output(ScanOutputAccumulator acc, int64_t axis, bool reverse,
                                               const ElementSpec& element, uint64_t output_number);

}  // namespace ostrel::session
