/*
 * Turns a sequence failure into its text or operation name by visiting the variant, and supplies
 * the checked helpers that sequence code calls before it allocates or indexes. The helpers return
 * a value or an error built from the caller's `op`, usually with a context and a copy of the
 * shape. Those names are kept as views, so their characters must outlive the error, while the
 * shape is copied and may go away.
 */
#include "ostrel/session/tensor/sequence_error.h"

#include <fmt/format.h>

#include <limits>
#include <new>

#include "ostrel/ir/shape.h"
#include "ostrel/session/tensor/geometry.h"
#include "support/checked.h"

namespace ostrel::session {

namespace {

// Inherits the call operators of several lambdas so that `std::visit` picks one by overload
// resolution on the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// An index may be negative and then counts from the end, so length 3 gives [-3, 2], or [-3, 3] for
// an insertion, which may also name the place after the last element. After the clamp n lies
// between 0 and the signed maximum, so negating it cannot overflow.
std::string valid_range(uint64_t len, bool insertion) {
  // Lengths beyond the signed range cannot name an index; clamp the text.
  const int64_t n = len > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(len);
  if (insertion) return fmt::format("[{}, {}]", -n, n);
  // Without this case an empty sequence would print the meaningless range [0, -1]; an insertion
  // into it has already returned [0, 0].
  if (n == 0) return "empty (no valid indices)";
  return fmt::format("[{}, {}]", -n, n - 1);
}

}  // namespace

std::string SequenceError::message() const {
  using ir::debug_extents;
  // There is no generic lambda here, so a new alternative fails to compile until it is given a
  // text.
  return std::visit(
      Overloaded{
          [](const EmptyConstruct&) -> std::string {
            return "SequenceConstruct requires at least one tensor; use SequenceValue::empty(dtype) for an empty "
                   "sequence";
          },
          [](const DtypeMismatch& e) -> std::string {
            // The space belongs to the optional part: index 2 prints "element 2 dtype", and no
            // index prints "element dtype" without a double space.
            std::string at = e.index ? fmt::format(" {}", *e.index) : std::string();
            return fmt::format(
                "{} element{} dtype {} does not match expected {}; ONNX sequences are homogeneous. To fix: Cast the "
                "tensor to {}",
                e.op, at, e.actual, e.expected, e.expected);
          },
          [](const IndexOutOfBounds& e) -> std::string {
            return fmt::format("{} index {} is out of bounds for a sequence of length {} (valid range {})", e.op,
                               e.index, e.len, valid_range(e.len, e.insertion));
          },
          [](const EmptyErase&) -> std::string { return "SequenceErase cannot erase from an empty sequence"; },
          [](const LengthOverflow& e) -> std::string {
            return fmt::format("{} cannot represent sequence length {} as an ONNX index", e.op, e.len);
          },
          [](const InvalidAxis& e) -> std::string {
            return fmt::format("{} axis {} is invalid for rank {}{}", e.op, e.axis, e.rank,
                               e.new_axis ? " with new_axis=1" : "");
          },
          [](const InvalidSplit& e) -> std::string {
            return fmt::format("{} has invalid split specification: {}", e.op, e.reason);
          },
          [&](const ShapeMismatch& e) -> std::string {
            return fmt::format("{} element {} has shape {}, incompatible with {}: {}", e.op, e.index,
                               debug_extents(e.actual), debug_extents(e.expected), e.requirement);
          },
          [](const UnsupportedDtype& e) -> std::string {
            return fmt::format("{} does not support byte operations for sub-byte dtype {}", e.op, e.dtype);
          },
          [](const NonHostTensor& e) -> std::string {
            return fmt::format("{} requires host-accessible sequence tensors, but element {} is on {}", e.op, e.index,
                               e.device);
          },
          [&](const ByteBorrowUnavailable& e) -> std::string {
            return fmt::format(
                "SequenceTensor cannot borrow contiguous bytes for shape {} on {}: {}; use contiguous_bytes() to "
                "materialize the view",
                debug_extents(e.shape), e.device, e.reason);
          },
          [&](const ByteLengthMismatch& e) -> std::string {
            return fmt::format("{} received {} bytes for shape {} dtype {}, expected {}", e.op, e.actual,
                               debug_extents(e.shape), e.dtype, e.expected);
          },
          [&](const ShapeOverflow& e) -> std::string {
            return fmt::format("{} shape/offset overflow while computing {} for shape {}", e.op, e.context,
                               debug_extents(e.shape));
          },
          [](const Allocation& e) -> std::string {
            return fmt::format("{} cannot allocate {} bytes for {}", e.op, e.bytes, e.context);
          },
          [](const TensorCreation& e) -> std::string {
            return fmt::format("{} could not create a tensor: {}", e.op, e.source.message());
          },
      },
      v);
}

std::string_view SequenceError::op_name() const {
  // The generic lambda serves the alternatives that have an `op`; for the three named ones the
  // exact non-template lambda wins. The view refers to a literal or to the characters behind `op`,
  // not to storage inside the error.
  return std::visit(Overloaded{
                        [](const EmptyConstruct&) -> std::string_view { return "SequenceConstruct"; },
                        [](const EmptyErase&) -> std::string_view { return "SequenceErase"; },
                        [](const ByteBorrowUnavailable&) -> std::string_view { return "SequenceTensor"; },
                        [](const auto& e) -> std::string_view { return e.op; },
                    },
                    v);
}

std::optional<uint64_t> sequence_element_size(ir::DataType dtype) { return whole_byte_width(dtype); }

// Turns the missing width into an error that names the operation, so callers can go on with a
// plain number of bytes.
SequenceResult<uint64_t> require_element_size(std::string_view op, ir::DataType dtype) {
  auto size = sequence_element_size(dtype);
  if (!size) return tl::unexpected(SequenceError(SequenceError::UnsupportedDtype{op, dtype}));
  return *size;
}

SequenceResult<uint64_t> checked_element_count(std::string_view op, std::string_view context,
                                               std::span<const uint64_t> shape) {
  uint64_t count = 1;
  // Zeros are looked for before anything is multiplied, because the product could overflow on the
  // way to one: [2^40, 2^40, 0] would fail at its second extent although the count is 0. An empty
  // shape passes both loops and gives 1, the count of a scalar.
  for (uint64_t e : shape) {
    if (e == 0) return uint64_t{0};
  }
  for (uint64_t e : shape) {
    auto next = support::checked_mul(count, e);
    if (!next) {
      return tl::unexpected(
          SequenceError(SequenceError::ShapeOverflow{op, context, std::vector<uint64_t>(shape.begin(), shape.end())}));
    }
    count = *next;
  }
  return count;
}

SequenceResult<std::vector<uint64_t>> checked_shape_copy(std::string_view op, std::span<const uint64_t> shape) {
  try {
    return std::vector<uint64_t>(shape.begin(), shape.end());
  } catch (const std::bad_alloc&) {
    return tl::unexpected(SequenceError(SequenceError::Allocation{op, "shape", uint64_t(shape.size()) * 8}));
  }
}

SequenceResult<std::vector<uint8_t>> zeroed_bytes(std::string_view op, std::string_view context, uint64_t n,
                                                  std::span<const uint64_t> shape) {
  // Tested before the allocation, so an impossible size is reported as a shape problem and not as
  // lack of memory. The signed maximum itself still passes.
  if (n > uint64_t(std::numeric_limits<int64_t>::max())) {
    return tl::unexpected(
        SequenceError(SequenceError::ShapeOverflow{op, context, std::vector<uint64_t>(shape.begin(), shape.end())}));
  }
  try {
    return std::vector<uint8_t>(n, 0);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(SequenceError(SequenceError::Allocation{op, context, n}));
  } catch (const std::length_error&) {
    // A vector throws this when the size exceeds its `max_size`, without trying to allocate. It
    // does not derive from `bad_alloc`, so it needs its own handler.
    return tl::unexpected(SequenceError(SequenceError::Allocation{op, context, n}));
  }
}

SequenceResult<uint64_t> non_negative(std::string_view op, std::string_view context, int64_t value,
                                      std::span<const uint64_t> shape) {
  // A negative value would become a huge count in the cast below, -1 turning into 2^64 - 1. Zero
  // is accepted. The error carries the shape and context but not the value.
  if (value < 0) {
    return tl::unexpected(
        SequenceError(SequenceError::ShapeOverflow{op, context, std::vector<uint64_t>(shape.begin(), shape.end())}));
  }
  return static_cast<uint64_t>(value);
}

}  // namespace ostrel::session
