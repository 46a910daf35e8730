/*
 * Cuts one index out of a tensor along an axis for a loop iteration, and joins the slices that
 * iterations produce into one output tensor with an extra dimension. Both directions treat a
 * tensor as dense row-major bytes: dimensions before the axis give an outer block count, and those
 * after it give a contiguous run that is copied whole. Output slices go through push in iteration
 * order, which appends their bytes to one buffer. Once the iterations are over, either
 * finish_loop_scan_output or stack_scan_output takes the accumulator by value and moves or
 * rearranges that buffer. With no slices pushed, the result shape comes from the ElementSpec
 * instead.
 */
#include "ostrel/session/run/scan_stacking.h"

#include <fmt/format.h>

#include <cstring>

#include "ostrel/ir/shape.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::session {

// Keeps the shape when the sequence error is an overflow, so callers still see a ShapeOverflow;
// other kinds are reduced to the operation name and message text.
SessionError from_sequence_error(const SequenceError& error) {
  if (const auto* e = error.as<SequenceError::ShapeOverflow>())
    return SessionError::ShapeOverflow{std::string(e->context), e->shape};
  return SessionError::SequenceOp{std::string(error.op_name()), error.message()};
}

namespace {

// The label and full dims travel with the failure because the product alone can't tell which
// tensor overflowed.
SessionResult<uint64_t> labelled_count(std::span<const uint64_t> dims, const std::string& label) {
  auto n = support::checked_product(dims);
  if (!n) return fail(SessionError::ShapeOverflow{label, std::vector<uint64_t>(dims.begin(), dims.end())});
  return *n;
}

}  // namespace

// Writes the slice's bytes to out and returns its shape, which is the input shape with the scan
// axis removed. Every error return comes before out is resized, so a returned error leaves the
// buffer as it was.
SessionResult<std::vector<uint64_t>> scan_input_slice(const Tensor& tensor, uint64_t axis, uint64_t index,
                                                      uint64_t input_number, std::vector<uint8_t>& out) {
  std::span<const uint64_t> shape = tensor.shape();
  // The axis must already be validated by the caller, so a bad one throws, while a bad index is
  // returned as an ordinary error.
  if (axis >= shape.size()) throw support::InternalError("scan axis within the input's rank");
  const uint64_t extent = shape[axis];
  if (index >= extent)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("slice index {} is out of range for scan input {} axis {}", index, input_number, axis)});
  auto width = sequence_element_size(tensor.dtype());
  if (!width)
    return fail(SessionError::ControlFlow{"Scan", fmt::format("sub-byte dtype {} for scan input {} is not supported",
                                                              tensor.dtype(), input_number)});
  std::vector<uint64_t> slice_shape(shape.begin(), shape.end());
  slice_shape.erase(slice_shape.begin() + static_cast<ptrdiff_t>(axis));
  const std::string label = fmt::format("Scan input {}", input_number);
  auto outer = labelled_count(shape.subspan(0, axis), label);
  if (!outer) return tl::unexpected(outer.error());
  auto inner = labelled_count(shape.subspan(axis + 1), label);
  if (!inner) return tl::unexpected(inner.error());
  auto inner_bytes = support::checked_mul(*inner, *width);
  if (!inner_bytes) return fail(SessionError::ShapeOverflow{label, slice_shape});
  auto total = support::checked_mul(*outer, *inner_bytes);
  if (!total) return fail(SessionError::ShapeOverflow{label + " slice", slice_shape});
  std::span<const uint8_t> src = tensor.host_bytes();
  out.resize(*total);
  // With shape [2,3,4], axis 1, index 2 and 4-byte elements, outer is 2 and inner_bytes is 16, so
  // the runs at source offsets 32 and 80 land at 0 and 16.
  for (uint64_t o = 0; o < *outer; ++o)
    std::memcpy(out.data() + o * *inner_bytes, src.data() + (o * extent + index) * *inner_bytes, *inner_bytes);
  return slice_shape;
}

// The first slice fixes the dtype and shape that later slices must match exactly, since the
// stacked result has a single element shape.
SessionResult<void> ScanOutputAccumulator::push(const Tensor& slice) {
  std::span<const uint64_t> shape = slice.shape();
  if (!dtype_) {
    if (!sequence_element_size(slice.dtype()))
      return fail_internal(fmt::format("Loop/Scan: sub-byte dtype {} scan outputs are not supported", slice.dtype()));
    dtype_ = slice.dtype();
    slice_shape_.assign(shape.begin(), shape.end());
  } else if (*dtype_ != slice.dtype() || !std::equal(shape.begin(), shape.end(), slice_shape_.begin(),
                                                      slice_shape_.end())) {
    return fail_internal(fmt::format(
        "Loop/Scan: scan output slice {} has shape {} dtype {} but the first slice is shape {} dtype {}; every "
        "iteration's scan output must match",
        count_, ir::debug_extents(shape), slice.dtype(), ir::debug_extents(slice_shape_), *dtype_));
  }
  std::span<const uint8_t> bytes = slice.host_bytes();
  // Checked before the buffer grows, which keeps the accumulated length within the signed 64-bit
  // range.
  auto total = support::checked_add<uint64_t>(bytes_.size(), bytes.size());
  if (!total || *total > uint64_t(std::numeric_limits<int64_t>::max()))
    return fail(SessionError::ShapeOverflow{"Loop/Scan accumulated scan output", slice_shape_});
  try {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(from_sequence_error(SequenceError::Allocation{"Loop/Scan", "scan output", *total}));
  }
  // Raised only after the bytes are appended, so a failed push is not counted as a slice.
  ++count_;
  return {};
}

// Stacks along a new leading axis. Slices appended in iteration order already have that layout, so
// the buffer is moved out without rearranging.
SessionResult<StackedOutput> finish_loop_scan_output(ScanOutputAccumulator acc, const ElementSpec& element,
                                                     uint64_t output_number) {
  StackedOutput out;
  if (acc.count() > 0) {
    // push sets the dtype before it raises the count, so a count without a dtype means that
    // invariant is broken.
    if (!acc.dtype()) throw support::InternalError("a filled accumulator has a type");
    out.shape.push_back(acc.count());
    out.shape.insert(out.shape.end(), acc.slice_shape().begin(), acc.slice_shape().end());
    out.dtype = *acc.dtype();
    out.bytes = std::move(acc.bytes());
    return out;
  }
  if (!element.dims)
    return fail(SessionError::ControlFlow{
        "Loop", fmt::format("cannot determine the element shape of scan output {} for a zero-iteration result",
                            output_number)});
  // Zero iterations give a leading extent of 0 and no bytes, but the rank and dtype still match
  // the declared element.
  out.shape.push_back(0);
  out.shape.insert(out.shape.end(), element.dims->begin(), element.dims->end());
  out.dtype = element.dtype;
  return out;
}

// Places the iteration dimension at any position of the output and can reverse the slice order;
// anything but forward order on axis 0 needs an interleaving copy.
SessionResult<StackedOutput> stack_scan_output(ScanOutputAccumulator acc, int64_t axis, bool reverse,
                                               const ElementSpec& element, uint64_t output_number) {
  std::vector<uint64_t> elem_shape;
  ir::DataType dtype;
  if (acc.count() > 0) {
    elem_shape = acc.slice_shape();
    dtype = *acc.dtype();
  } else {
    if (!element.dims)
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("cannot determine the element shape of scan output {} for a zero-iteration result",
                              output_number)});
    elem_shape = *element.dims;
    dtype = element.dtype;
  }
  // A negative axis counts from the end of the output rank, not the element rank. For [2,4]
  // elements the output rank is 3, so -1 becomes 2 and three slices give [2,4,3].
  const int64_t out_rank = static_cast<int64_t>(elem_shape.size()) + 1;
  const int64_t a = axis < 0 ? axis + out_rank : axis;
  if (a < 0 || a >= out_rank)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("scan_output_axes[{}]={} is out of range for output rank {}", output_number, axis,
                            out_rank)});
  const auto ax = static_cast<size_t>(a);
  StackedOutput out;
  out.dtype = dtype;
  out.shape = elem_shape;
  out.shape.insert(out.shape.begin() + static_cast<ptrdiff_t>(ax), acc.count());
  if (acc.count() == 0) return out;
  // Forward order on axis 0 matches the accumulated layout, so the buffer is reused; reversing on
  // axis 0 still has to go through the copy below.
  if (ax == 0 && !reverse) {
    out.bytes = std::move(acc.bytes());
    return out;
  }
  const std::string label = fmt::format("Scan output {} element", output_number);
  auto width = sequence_element_size(dtype);
  if (!width)
    return fail(from_sequence_error(
        SequenceError::InvalidSplit{"ConcatFromSequence", "invalid new axis or element byte size"}));
  auto outer = labelled_count(std::span<const uint64_t>(elem_shape).subspan(0, ax), label);
  if (!outer) return tl::unexpected(outer.error());
  auto inner = labelled_count(std::span<const uint64_t>(elem_shape).subspan(ax), label);
  if (!inner) return tl::unexpected(inner.error());
  auto inner_bytes = support::checked_mul(*inner, *width);
  auto chunk = inner_bytes ? support::checked_mul(*outer, *inner_bytes) : std::nullopt;
  if (!chunk) return fail(SessionError::ShapeOverflow{label, elem_shape});
  const uint64_t n = acc.count();
  // The copy finds slice k at k * chunk, which holds only if each slice occupies exactly chunk
  // bytes. Dividing by n relies on the earlier return for a zero count.
  if (acc.bytes().size() != *chunk * n)
    return fail(from_sequence_error(SequenceError::ByteLengthMismatch{"ConcatFromSequence", dtype, elem_shape,
                                                                        *chunk, acc.bytes().size() / n}));
  out.bytes.resize(acc.bytes().size());
  const uint8_t* src = acc.bytes().data();
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t from = reverse ? n - 1 - j : j;
    for (uint64_t o = 0; o < *outer; ++o) {
      // For three [2,4] slices on axis 1, the output is [2,3,4]. At o = 1, j = 0 the row is 3,
      // filled from the second run of slice 0, or of slice 2 when reversed.
      const uint64_t row = o * n + j;
      std::memcpy(out.bytes.data() + row * *inner_bytes, src + from * *chunk + o * *inner_bytes, *inner_bytes);
    }
  }
  return out;
}

}  // namespace ostrel::session
