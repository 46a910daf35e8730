// The error of sequence values and operators (and of a tensor's deep copy),
// the element-size table of byte operations on sequence elements, and the
// checked arithmetic helpers they share.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/session/tensor/run_error.h"

namespace ostrel::session {

// Operation names and context texts (`op`, `context`, `requirement`,
// `reason` of ByteBorrowUnavailable) are static strings.
class SequenceError {
 public:
  struct EmptyConstruct {
    bool operator==(const EmptyConstruct&) const = default;
  };
  struct DtypeMismatch {
    std::string_view op;
    std::optional<uint64_t> index;
    ir::DataType expected;
    ir::DataType actual;
    bool operator==(const DtypeMismatch&) const = default;
  };
  struct IndexOutOfBounds {
    std::string_view op;
    int64_t index;  // as given, not normalised
    uint64_t len;
    bool insertion;
    bool operator==(const IndexOutOfBounds&) const = default;
  };
  struct EmptyErase {
    bool operator==(const EmptyErase&) const = default;
  };
  struct LengthOverflow {
    std::string_view op;
    uint64_t len;
    bool operator==(const LengthOverflow&) const = default;
  };
  struct InvalidAxis {
    std::string_view op;
    int64_t axis;
    uint64_t rank;
    bool new_axis;
    bool operator==(const InvalidAxis&) const = default;
  };
  struct InvalidSplit {
    std::string_view op;
    std::string reason;
    bool operator==(const InvalidSplit&) const = default;
  };
  struct ShapeMismatch {
    std::string_view op;
    uint64_t index;
    std::vector<uint64_t> expected;
    std::vector<uint64_t> actual;
    std::string_view requirement;
    bool operator==(const ShapeMismatch&) const = default;
  };
  struct UnsupportedDtype {
    std::string_view op;
    ir::DataType dtype;
    bool operator==(const UnsupportedDtype&) const = default;
  };
  struct NonHostTensor {
    std::string_view op;
    uint64_t index;
    std::string device;
    bool operator==(const NonHostTensor&) const = default;
  };
  struct ByteBorrowUnavailable {
    std::vector<uint64_t> shape;
    std::string device;
    std::string_view reason;
    bool operator==(const ByteBorrowUnavailable&) const = default;
  };
  struct ByteLengthMismatch {
    std::string_view op;
    ir::DataType dtype;
    std::vector<uint64_t> shape;
    uint64_t expected;
    uint64_t actual;
    bool operator==(const ByteLengthMismatch&) const = default;
  };
  struct ShapeOverflow {
    std::string_view op;
    std::string_view context;
    std::vector<uint64_t> shape;
    bool operator==(const ShapeOverflow&) const = default;
  };
  struct Allocation {
    std::string_view op;
    std::string_view context;
    uint64_t bytes;
    bool operator==(const Allocation&) const = default;
  };
  struct TensorCreation {
    std::string_view op;
    RunError source;
    bool operator==(const TensorCreation&) const = default;
  };

  using Variant = std::variant<EmptyConstruct, DtypeMismatch, IndexOutOfBounds, EmptyErase, LengthOverflow,
                               InvalidAxis, InvalidSplit, ShapeMismatch, UnsupportedDtype, NonHostTensor,
                               ByteBorrowUnavailable, ByteLengthMismatch, ShapeOverflow, Allocation,
                               TensorCreation>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  SequenceError(T&& e) : v(std::forward<T>(e)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  std::string message() const;
  // The operation the session names when it reports this error:
  // "SequenceConstruct", "SequenceErase" and "SequenceTensor" for the three
  // variants without an `op`, the variant's `op` otherwise.
  std::string_view op_name() const;

  bool operator==(const SequenceError&) const = default;

  Variant v;
};

template <typename T>
using SequenceResult = tl::expected<T, SequenceError>;

// Element size of byte operations; none (UnsupportedDtype) for Undefined,
// String and the packed sub-byte types.
std::optional<uint64_t> sequence_element_size(ir::DataType dtype);
SequenceResult<uint64_t> require_element_size(std::string_view op, ir::DataType dtype);

// Product of the extents; a zero extent makes it 0 without testing the rest,
// so [0, huge, huge] is 0 while [huge, huge] overflows.
SequenceResult<uint64_t> checked_element_count(std::string_view op, std::string_view context,
                                               std::span<const uint64_t> shape);
// A copy of the extents; Allocation ("shape", 8 bytes per extent) when the
// copy cannot be allocated.
SequenceResult<std::vector<uint64_t>> checked_shape_copy(std::string_view op, std::span<const uint64_t> shape);
// n zero bytes; ShapeOverflow above the signed 64-bit range, Allocation when
// the memory cannot be had.
SequenceResult<std::vector<uint8_t>> zeroed_bytes(std::string_view op, std::string_view context, uint64_t n,
                                                  std::span<const uint64_t> shape);
// A signed count that must not be negative.
SequenceResult<uint64_t> non_negative(std::string_view op, std::string_view context, int64_t value,
                                      std::span<const uint64_t> shape);

}  // namespace ostrel::session

template <>
struct fmt::formatter<ostrel::session::SequenceError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::session::SequenceError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
