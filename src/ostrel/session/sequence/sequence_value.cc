/*
 * Builds, edits, splits and concatenates lists of strided tensor views. Views are made by
 * from_shared, which runs validate_sequence_view against the buffer length, and split_to_sequence
 * goes through it again for each chunk. The position-based operations share normalise_position
 * and, where they build a new list, reserve_handles. Concatenation takes two calls:
 * plan_concat_from_sequence checks the elements and works out the sizes, then the caller supplies
 * a destination of plan.total_bytes and copy_concat_plan fills it from the same sequence. Failures
 * detected along the way come back as SequenceError values.
 */
#include "ostrel/session/sequence/sequence_value.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>

#include "ostrel/ir/shape.h"
#include "support/checked.h"

namespace ostrel::session {

namespace {

using i128 = __int128;

// All 128 bits set, shifted right once while still unsigned, which clears the sign bit and leaves
// 2^127 - 1.
constexpr i128 kI128Max = static_cast<i128>((~static_cast<unsigned __int128>(0)) >> 1);

// Copies the shape into the error, so the error does not depend on the caller's span staying
// alive.
SequenceError overflow(std::string_view op, std::string_view context, std::span<const uint64_t> shape) {
  return SequenceError::ShapeOverflow{op, context, std::vector<uint64_t>(shape.begin(), shape.end())};
}

std::optional<i128> add128(i128 a, i128 b) {
  i128 r;
  // The builtin returns true when the exact result does not fit, and r then holds a wrapped value
  // that must not be used.
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<i128> mul128(i128 a, i128 b) {
  i128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Checks the range before narrowing, because a plain cast would turn a negative byte offset into a
// huge positive one.
std::optional<uint64_t> to_u64(i128 v) {
  if (v < 0 || v > static_cast<i128>(std::numeric_limits<uint64_t>::max())) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// Turns the empty optional of a checked sum or product into a ShapeOverflow error that names the
// operation and the quantity being computed.
SequenceResult<uint64_t> checked(std::optional<uint64_t> v, std::string_view op, std::string_view context,
                                 std::span<const uint64_t> shape) {
  if (!v) return tl::unexpected(overflow(op, context, shape));
  return *v;
}

// Host bytes of a buffer: read in place when host-visible, else downloaded
// whole into `scratch`.
SequenceResult<std::span<const uint8_t>> host_view(const SharedTensorBuffer& buffer, std::string_view op,
                                                   std::span<const uint64_t> shape, std::vector<uint8_t>& scratch) {
  const ep::DeviceBuffer& b = buffer.buffer();
  if (ep::is_host_addressable(b.device())) return std::span<const uint8_t>(static_cast<const uint8_t*>(b.ptr()), b.len());
  if (b.len() > uint64_t(std::numeric_limits<int64_t>::max()))
    return tl::unexpected(overflow(op, "device tensor download", shape));
  auto area = zeroed_bytes(op, "device tensor download", b.len(), shape);
  if (!area) return tl::unexpected(area.error());
  scratch = std::move(*area);
  // The whole buffer is fetched, not just the viewed part, so a view's byte_offset means the same
  // in the scratch copy as in the device buffer.
  if (auto r = buffer.provider()->download(b, scratch, b.len()); !r)
    return tl::unexpected(SequenceError::TensorCreation{op, RunError(r.error())});
  return std::span<const uint8_t>(scratch);
}

}  // namespace

// Strides count elements, not bytes: shape [2, 3, 4] gives [12, 4, 1]. Code that forms a byte
// offset has to multiply by the element width.
std::vector<int64_t> row_major_strides(std::span<const uint64_t> shape) { return ir::contiguous_strides(shape); }

// Finds the lowest and highest element the view can reach, converts both to bytes and compares
// them with the allocation. Shape [2, 3] with strides [3, -1], byte offset 8 and 4-byte elements
// has hi = 3 and lo = -2, so it covers bytes [0, 24). A view without dimensions leaves both at 0
// and covers one element.
SequenceResult<void> validate_sequence_view(std::string_view op, std::span<const uint64_t> shape,
                                            std::span<const int64_t> strides, uint64_t byte_offset,
                                            ir::DataType dtype, uint64_t allocation) {
  if (shape.size() != strides.size())
    return tl::unexpected(SequenceError::InvalidSplit{
        op, fmt::format("view rank mismatch: shape has {} dims but strides has {}", shape.size(), strides.size())});
  auto width = require_element_size(op, dtype);
  if (!width) return tl::unexpected(width.error());
  // A view with a zero extent addresses no bytes, so it passes whatever its offset and strides.
  // Leaving here also keeps the extent - 1 below from becoming -1.
  for (uint64_t e : shape)
    if (e == 0) return {};
  // Negative and positive terms are summed apart. The lowest element takes the last index on the
  // negative-stride axes and 0 elsewhere, and the highest does the opposite, so one combined sum
  // would understate the range.
  i128 lo = 0, hi = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    auto term = mul128(static_cast<i128>(shape[i]) - 1, strides[i]);
    if (!term) return tl::unexpected(overflow(op, strides[i] < 0 ? "view minimum offset" : "view maximum offset", shape));
    if (*term < 0) {
      auto s = add128(lo, *term);
      if (!s) return tl::unexpected(overflow(op, "view minimum offset", shape));
      lo = *s;
    } else {
      auto s = add128(hi, *term);
      if (!s) return tl::unexpected(overflow(op, "view maximum offset", shape));
      hi = *s;
    }
  }
  auto lo_bytes = mul128(lo, static_cast<i128>(*width));
  auto min_byte = lo_bytes ? add128(static_cast<i128>(byte_offset), *lo_bytes) : std::nullopt;
  if (!min_byte) return tl::unexpected(overflow(op, "view minimum byte offset", shape));
  auto hi_bytes = mul128(hi, static_cast<i128>(*width));
  auto max_byte = hi_bytes ? add128(static_cast<i128>(byte_offset), *hi_bytes) : std::nullopt;
  if (!max_byte) return tl::unexpected(overflow(op, "view maximum byte offset", shape));
  // max_byte is where the highest element starts. Adding one width gives the exclusive end, which
  // may equal the allocation.
  auto end = add128(*max_byte, static_cast<i128>(*width));
  if (!end) return tl::unexpected(overflow(op, "view byte range", shape));
  if (*min_byte < 0 || *end > static_cast<i128>(allocation))
    return tl::unexpected(SequenceError::InvalidSplit{
        op, fmt::format("view byte range [{}, {}) exceeds backing allocation of {} bytes",
                        static_cast<long long>(*min_byte), static_cast<long long>(*end), allocation)});
  return {};
}

SequenceResult<SequenceTensor> SequenceTensor::from_shared(SharedTensorBuffer buffer, ir::DataType dtype,
                                                           std::vector<uint64_t> shape, ir::TensorLayout layout,
                                                           uint64_t byte_offset) {
  std::vector<int64_t> strides = layout.strides ? *layout.strides : row_major_strides(shape);
  // The check runs before the moves below, while shape and buffer still hold their values.
  if (auto r = validate_sequence_view("SequenceTensor", shape, strides, byte_offset, dtype, buffer.buffer().len()); !r)
    return tl::unexpected(r.error());
  return SequenceTensor(std::move(buffer), dtype, std::move(shape), std::move(layout), byte_offset);
}

std::vector<int64_t> SequenceTensor::effective_strides() const {
  return layout_.strides ? *layout_.strides : row_major_strides(shape_);
}

// Compares strides exactly and ignores byte_offset. Shape [1, 4] with strides [1, 1] therefore
// counts as non-contiguous although its elements are adjacent; such a view is gathered element by
// element, with the same result.
bool SequenceTensor::is_contiguous() const {
  if (!layout_.strides) return true;
  return *layout_.strides == row_major_strides(shape_);
}

// Gets the buffer's bytes through host_view, then either copies one range, when the strides are
// row-major, or gathers elements one at a time in row-major index order.
SequenceResult<std::vector<uint8_t>> SequenceTensor::contiguous_bytes() const {
  constexpr std::string_view op = "SequenceTensor";
  auto width = require_element_size(op, dtype_);
  if (!width) return tl::unexpected(width.error());
  // src may point into scratch, so scratch has to live as long as src is read.
  std::vector<uint8_t> scratch;
  auto src = host_view(buffer_, op, shape_, scratch);
  if (!src) return tl::unexpected(src.error());
  if (is_contiguous()) {
    auto count = checked_element_count(op, "tensor byte count", shape_);
    if (!count) return tl::unexpected(count.error());
    auto bytes = checked(support::checked_mul(*count, *width), op, "tensor byte count", shape_);
    if (!bytes) return tl::unexpected(bytes.error());
    auto end = checked(support::checked_add(byte_offset_, *bytes), op, "tensor byte range", shape_);
    if (!end) return tl::unexpected(end.error());
    // A buffer shorter than the element is refused, never read partially.
    if (*end > src->size()) return tl::unexpected(overflow(op, "tensor byte range", shape_));
    return std::vector<uint8_t>(src->begin() + static_cast<ptrdiff_t>(byte_offset_),
                                src->begin() + static_cast<ptrdiff_t>(*end));
  }
  const std::vector<int64_t> strides = effective_strides();
  // The gather loop has no bounds checks of its own and relies on this one, which is made against
  // the bytes actually at hand.
  if (auto r = validate_sequence_view(op, shape_, strides, byte_offset_, dtype_, src->size()); !r)
    return tl::unexpected(r.error());
  auto count = checked_element_count(op, "view element count", shape_);
  if (!count) return tl::unexpected(count.error());
  auto bytes = checked(support::checked_mul(*count, *width), op, "view byte count", shape_);
  if (!bytes) return tl::unexpected(bytes.error());
  auto out = zeroed_bytes(op, "strided tensor materialization", *bytes, shape_);
  if (!out) return tl::unexpected(out.error());
  // With no elements there is nothing to gather, and entering the loop's index stepping would make
  // no sense for a zero extent.
  if (*count == 0) return out;
  std::vector<uint64_t> index(shape_.size(), 0);
  for (uint64_t i = 0; i < *count; ++i) {
    int64_t offset = 0;
    // Dot product of index and strides, in elements. Shape [2, 2] with strides [1, 2] visits
    // offsets 0, 2, 1, 3, which reads a transposed matrix. The sum is signed because strides may
    // be negative.
    for (size_t a = 0; a < shape_.size(); ++a) offset += static_cast<int64_t>(index[a]) * strides[a];
    std::memcpy(out->data() + i * *width,
                src->data() + static_cast<int64_t>(byte_offset_) + offset * static_cast<int64_t>(*width), *width);
    // Steps the index like an odometer, last axis fastest. In shape [2, 3], index [0, 2] overflows
    // its last axis, which resets to 0 and carries into the first, giving [1, 0].
    for (size_t a = shape_.size(); a-- > 0;) {
      if (++index[a] < shape_[a]) break;
      index[a] = 0;
    }
  }
  return out;
}

namespace {

// Maps a possibly negative position to an index, or to nothing when out of range. With three
// elements, -1 becomes 2 and -3 becomes 0, while 3 is accepted only for insertion, where it means
// the end. An empty list accepts no position except 0 for insertion.
std::optional<uint64_t> normalise_position(int64_t position, uint64_t len, bool insertion) {
  // A longer length would not survive the cast to int64_t. Once it fits, position + n cannot
  // overflow, as it is computed only for a negative position.
  if (len > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto n = static_cast<int64_t>(len);
  const int64_t p = position < 0 ? position + n : position;
  if (p < 0 || p > n || (!insertion && p == n)) return std::nullopt;
  return static_cast<uint64_t>(p);
}

// Allocates room for n handles up front, so up to n push_backs do not reallocate. Both exceptions
// that reserve can raise, for exhausted memory and for a count above max_size, become an
// Allocation error.
SequenceResult<std::vector<SequenceTensor>> reserve_handles(std::string_view op, size_t n) {
  std::vector<SequenceTensor> out;
  try {
    out.reserve(n);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(SequenceError::Allocation{op, "sequence handles", uint64_t(n) * sizeof(SequenceTensor)});
  } catch (const std::length_error&) {
    return tl::unexpected(SequenceError::Allocation{op, "sequence handles", uint64_t(n) * sizeof(SequenceTensor)});
  }
  return out;
}

}  // namespace

SequenceResult<SequenceTensor> sequence_at(const SequenceValue& seq, int64_t position) {
  auto p = normalise_position(position, seq.tensors.size(), false);
  if (!p) return tl::unexpected(SequenceError::IndexOutOfBounds{"SequenceAt", position, seq.tensors.size(), false});
  // Returns a copy of the handle, leaving the sequence as it was.
  return seq.tensors[*p];
}

SequenceResult<SequenceValue> sequence_erase(const SequenceValue& seq, std::optional<int64_t> position) {
  // Must come first: for an empty sequence the default position would be -1, and size() - 1 in the
  // reservation would wrap around.
  if (seq.tensors.empty()) return tl::unexpected(SequenceError::EmptyErase{});
  const int64_t given = position.value_or(static_cast<int64_t>(seq.tensors.size()) - 1);
  auto p = normalise_position(given, seq.tensors.size(), false);
  if (!p) return tl::unexpected(SequenceError::IndexOutOfBounds{"SequenceErase", given, seq.tensors.size(), false});
  auto list = reserve_handles("SequenceErase", seq.tensors.size() - 1);
  if (!list) return tl::unexpected(list.error());
  for (size_t i = 0; i < seq.tensors.size(); ++i)
    if (i != *p) list->push_back(seq.tensors[i]);
  // Removing the last remaining element yields an empty sequence that still carries its dtype, so
  // later inserts are checked against it.
  return SequenceValue{std::move(*list), seq.dtype};
}

SequenceResult<SequenceValue> sequence_insert(const SequenceValue& seq, SequenceTensor element,
                                              std::optional<int64_t> position) {
  // The sequence's own dtype decides, so an empty sequence also refuses an element of another
  // type.
  if (element.dtype() != seq.dtype)
    return tl::unexpected(SequenceError::DtypeMismatch{"SequenceInsert", std::nullopt, seq.dtype, element.dtype()});
  // Without a position the element is appended. An explicit -1 is different: it inserts before the
  // last element, so X into [A, B] at -1 gives [A, X, B].
  const int64_t given = position.value_or(static_cast<int64_t>(seq.tensors.size()));
  auto p = normalise_position(given, seq.tensors.size(), true);
  if (!p) return tl::unexpected(SequenceError::IndexOutOfBounds{"SequenceInsert", given, seq.tensors.size(), true});
  auto list = reserve_handles("SequenceInsert", seq.tensors.size() + 1);
  if (!list) return tl::unexpected(list.error());
  for (size_t i = 0; i < *p; ++i) list->push_back(seq.tensors[i]);
  list->push_back(std::move(element));
  for (size_t i = *p; i < seq.tensors.size(); ++i) list->push_back(seq.tensors[i]);
  return SequenceValue{std::move(*list), seq.dtype};
}

// Takes the dtype from the first element, which is why an empty list is refused. Only dtypes have
// to agree; shapes may differ.
SequenceResult<SequenceValue> sequence_construct(std::vector<SequenceTensor> elements) {
  if (elements.empty()) return tl::unexpected(SequenceError::EmptyConstruct{});
  const ir::DataType dtype = elements[0].dtype();
  for (size_t i = 1; i < elements.size(); ++i)
    if (elements[i].dtype() != dtype)
      return tl::unexpected(SequenceError::DtypeMismatch{"SequenceConstruct", i, dtype, elements[i].dtype()});
  return SequenceValue{std::move(elements), dtype};
}

// Turns the split specification into a list of extents along the axis, then walks that list with a
// cursor and makes one view per extent.
SequenceResult<SequenceValue> split_to_sequence(const SequenceTensor& input, int64_t axis, const SplitSpec& split,
                                                bool keepdims) {
  constexpr std::string_view op = "SplitToSequence";
  std::span<const uint64_t> shape = input.shape();
  const auto rank = static_cast<int64_t>(shape.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  // A rank 0 tensor has no axis to split, so it is refused for every axis value.
  if (rank == 0 || a < 0 || a >= rank)
    return tl::unexpected(SequenceError::InvalidAxis{op, axis, shape.size(), false});
  const auto ax = static_cast<size_t>(a);
  const uint64_t extent = shape[ax];
  auto width = require_element_size(op, input.dtype());
  if (!width) return tl::unexpected(width.error());
  std::vector<uint64_t> sizes;
  bool remove_axis = false;
  if (std::holds_alternative<SplitUnsplit>(split)) {
    // One chunk per index along the axis. Only this form can drop the axis; with a chunk size or a
    // size list, keepdims has no effect.
    sizes.assign(extent, 1);
    remove_axis = !keepdims;
  } else if (const auto* c = std::get_if<SplitChunkSize>(&split)) {
    if (c->size < 1)
      return tl::unexpected(SequenceError::InvalidSplit{op, fmt::format("scalar chunk size {} must be positive", c->size)});
    const auto size = static_cast<uint64_t>(c->size);
    // Rounds the division up. Extent 10 with size 4 gives 13 / 4 = 3 chunks of 4, 4 and 2, the
    // last taking what is left. Extent 0 gives no chunks and so an empty sequence. The addition is
    // checked because a very large size could wrap it.
    auto padded = checked(support::checked_add(extent, size - 1), op, "split chunk count", shape);
    if (!padded) return tl::unexpected(padded.error());
    const uint64_t count = *padded / size;
    for (uint64_t i = 0; i < count; ++i) sizes.push_back(i + 1 < count ? size : extent - size * (count - 1));
  } else {
    const auto& list = std::get<SplitSizes>(split).sizes;
    uint64_t sum = 0;
    for (int64_t s : list) {
      if (s < 0) return tl::unexpected(SequenceError::InvalidSplit{op, fmt::format("size {} must be non-negative", s)});
      auto next = checked(support::checked_add(sum, static_cast<uint64_t>(s)), op, "split size sum", shape);
      if (!next) return tl::unexpected(next.error());
      sum = *next;
      sizes.push_back(static_cast<uint64_t>(s));
    }
    // Zero sizes are allowed, but the total must match exactly so that the chunks cover the axis
    // without running past it.
    if (sum != extent)
      return tl::unexpected(SequenceError::InvalidSplit{
          op, fmt::format("sizes sum to {}, but axis {} has extent {}", sum, ax, extent)});
  }
  auto list = reserve_handles(op, sizes.size());
  if (!list) return tl::unexpected(list.error());
  const std::vector<int64_t> strides = input.effective_strides();
  uint64_t cursor = 0;
  for (uint64_t s : sizes) {
    // Byte distance from the input's start to the chunk, negative when the axis has a negative
    // stride. With stride -1, 4-byte elements and byte offset 12, cursor 2 gives 12 - 8 = 4.
    auto step = mul128(mul128(static_cast<i128>(cursor), strides[ax]).value_or(kI128Max), static_cast<i128>(*width));
    auto offset = step ? add128(static_cast<i128>(input.byte_offset()), *step) : std::nullopt;
    auto off = offset ? to_u64(*offset) : std::nullopt;
    if (!off) return tl::unexpected(overflow(op, "split view byte offset", shape));
    std::vector<uint64_t> chunk_shape(shape.begin(), shape.end());
    std::vector<int64_t> chunk_strides = strides;
    chunk_shape[ax] = s;
    // The byte offset already selects the index on this axis, so its extent of 1 and its stride
    // can go: shape [3, 4] split on axis 0 gives three views of shape [4].
    if (remove_axis) {
      chunk_shape.erase(chunk_shape.begin() + static_cast<ptrdiff_t>(ax));
      chunk_strides.erase(chunk_strides.begin() + static_cast<ptrdiff_t>(ax));
    }
    ir::TensorLayout layout;
    layout.format = ir::LayoutFormat::Custom;
    // Chunks keep the input's strides. Splitting [4, 6] on axis 1 into widths of 3 leaves strides
    // [6, 1], whereas row-major strides for [4, 3] would be [3, 1], so they must be stored
    // explicitly.
    layout.strides = std::move(chunk_strides);
    layout.alignment = 64;
    auto chunk = SequenceTensor::from_shared(input.buffer(), input.dtype(), std::move(chunk_shape), std::move(layout), *off);
    if (!chunk) return tl::unexpected(chunk.error());
    list->push_back(std::move(*chunk));
    auto next = checked(support::checked_add(cursor, s), op, "split axis cursor", shape);
    if (!next) return tl::unexpected(next.error());
    cursor = *next;
  }
  return SequenceValue{std::move(*list), input.dtype()};
}

// Checks the elements against the first one's shape and the sequence's dtype, then describes the
// output as outer blocks of count rows, each inner_bytes long. copy_concat_plan depends on these
// checks having been made for the same sequence.
SequenceResult<ConcatPlan> plan_concat_from_sequence(const SequenceValue& seq, int64_t axis, bool new_axis) {
  constexpr std::string_view op = "ConcatFromSequence";
  if (seq.tensors.empty()) return tl::unexpected(SequenceError::InvalidSplit{op, "cannot concatenate an empty sequence"});
  auto width = require_element_size(op, seq.dtype);
  if (!width) return tl::unexpected(width.error());
  std::span<const uint64_t> first = seq.tensors[0].shape();
  const uint64_t r = first.size();
  // Stacking adds a dimension, so it has one more valid axis: for rank 2 inputs, -3 to 2 instead
  // of -2 to 1. Scalars can be stacked but not joined along an existing axis, since out_rank is
  // then 0.
  const auto out_rank = static_cast<int64_t>(new_axis ? r + 1 : r);
  const int64_t a = axis < 0 ? axis + out_rank : axis;
  if (a < 0 || a >= out_rank) return tl::unexpected(SequenceError::InvalidAxis{op, axis, r, new_axis});
  const auto ax = static_cast<size_t>(a);
  const std::string_view requirement =
      new_axis ? "new_axis=1 requires identical shapes" : "all dimensions except the concat axis must match";
  for (size_t i = 0; i < seq.tensors.size(); ++i) {
    const SequenceTensor& e = seq.tensors[i];
    if (e.dtype() != seq.dtype) return tl::unexpected(SequenceError::DtypeMismatch{op, i, seq.dtype, e.dtype()});
    std::span<const uint64_t> s = e.shape();
    bool same = s.size() == r;
    for (size_t d = 0; same && d < r; ++d)
      if (s[d] != first[d] && (new_axis || d != ax)) same = false;
    if (!same)
      return tl::unexpected(SequenceError::ShapeMismatch{op, i, std::vector<uint64_t>(first.begin(), first.end()),
                                                         std::vector<uint64_t>(s.begin(), s.end()), requirement});
    const std::vector<int64_t> strides = e.effective_strides();
    // copy_concat_plan reads contiguous host elements in place without a range check, so each view
    // is checked against its buffer here.
    if (auto v = validate_sequence_view(op, s, strides, e.byte_offset(), e.dtype(), e.buffer().buffer().len()); !v)
      return tl::unexpected(v.error());
  }
  ConcatPlan plan;
  plan.axis = ax;
  plan.stack = new_axis;
  plan.dtype = seq.dtype;
  auto product = [&](std::span<const uint64_t> dims, std::string_view context) {
    return checked(support::checked_product(dims), op, context, first);
  };
  // Joins along an existing axis. Shapes [2, 3, 4] and [2, 5, 4] on axis 1 with 4-byte elements
  // give outer 2, inner_bytes 16, count 3 + 5 = 8 and shape [2, 8, 4].
  if (!new_axis) {
    auto outer = product(first.subspan(0, ax), "concat outer element count");
    if (!outer) return tl::unexpected(outer.error());
    auto inner = product(first.subspan(ax + 1), "concat inner element count");
    if (!inner) return tl::unexpected(inner.error());
    auto inner_bytes = checked(support::checked_mul(*inner, *width), op, "concat inner byte count", first);
    if (!inner_bytes) return tl::unexpected(inner_bytes.error());
    uint64_t count = 0;
    for (const SequenceTensor& e : seq.tensors) {
      auto next = checked(support::checked_add(count, e.shape()[ax]), op, "concat axis extent", first);
      if (!next) return tl::unexpected(next.error());
      count = *next;
    }
    plan.outer = *outer;
    plan.inner_bytes = *inner_bytes;
    plan.count = count;
    plan.shape.assign(first.begin(), first.end());
    plan.shape[ax] = count;
  } else {
    auto outer = product(first.subspan(0, ax), "stack outer element count");
    if (!outer) return tl::unexpected(outer.error());
    // The new axis goes in front of dimension ax, so that dimension belongs to the inner part. Two
    // [2, 3] tensors of 4-byte elements stacked on axis 1 give outer 2, inner_bytes 12, count 2
    // and shape [2, 2, 3].
    auto inner = product(first.subspan(ax), "stack inner element count");
    if (!inner) return tl::unexpected(inner.error());
    auto inner_bytes = checked(support::checked_mul(*inner, *width), op, "stack inner byte count", first);
    if (!inner_bytes) return tl::unexpected(inner_bytes.error());
    plan.outer = *outer;
    plan.inner_bytes = *inner_bytes;
    plan.count = seq.tensors.size();
    plan.shape.assign(first.begin(), first.begin() + static_cast<ptrdiff_t>(ax));
    plan.shape.push_back(plan.count);
    plan.shape.insert(plan.shape.end(), first.begin() + static_cast<ptrdiff_t>(ax), first.end());
  }
  const std::string_view rows_context = new_axis ? "stack output row count" : "concat output row count";
  const std::string_view bytes_context = new_axis ? "stack output byte count" : "concat output byte count";
  auto rows = checked(support::checked_mul(plan.outer, plan.count), op, rows_context, plan.shape);
  if (!rows) return tl::unexpected(rows.error());
  auto total = checked(support::checked_mul(*rows, plan.inner_bytes), op, bytes_context, plan.shape);
  if (!total) return tl::unexpected(total.error());
  plan.total_bytes = *total;
  return plan;
}

// Writes element by element. Each element supplies one run of bytes per outer block, placed after
// the runs of the elements before it. An error while gathering a later element leaves the earlier
// ones already written in dst.
SequenceResult<void> copy_concat_plan(const ConcatPlan& plan, const SequenceValue& seq, std::span<uint8_t> dst) {
  // The copies below are not bounds-checked one by one, so the destination size has to match the
  // plan exactly.
  if (dst.size() != plan.total_bytes)
    return tl::unexpected(SequenceError::ByteLengthMismatch{"ConcatFromSequence", plan.dtype, plan.shape,
                                                            plan.total_bytes, dst.size()});
  if (plan.outer == 0 || seq.tensors.empty()) return {};
  // Each element's logical bytes once: strided and device elements are
  // gathered, contiguous host elements are read in place.
  uint64_t cursor_base = 0;
  for (size_t i = 0; i < seq.tensors.size(); ++i) {
    const SequenceTensor& e = seq.tensors[i];
    // Declared inside the loop so that it outlives the copies from src and is released before the
    // next element is gathered.
    std::vector<uint8_t> gathered;
    const uint8_t* src = nullptr;
    if (e.is_contiguous() && ep::is_host_addressable(e.buffer().device())) {
      src = static_cast<const uint8_t*>(e.buffer().buffer().ptr()) + e.byte_offset();
    } else {
      auto bytes = e.contiguous_bytes();
      if (!bytes) return tl::unexpected(bytes.error());
      gathered = std::move(*bytes);
      src = gathered.data();
    }
    // Number of rows this element fills in each outer block: one when stacking, otherwise its own
    // extent on the axis, which may differ between elements.
    const uint64_t extent = plan.stack ? 1 : e.shape()[plan.axis];
    const uint64_t width = extent * plan.inner_bytes;
    // An element with no bytes may leave src null, so memcpy is skipped for it.
    if (width > 0) {
      for (uint64_t o = 0; o < plan.outer; ++o) {
        // Continuing the [2, 3, 4] and [2, 5, 4] example, the second element has cursor_base 3 and
        // width 80. For o = 1 the row is 8 + 3 = 11, so bytes 80 to 159 of the source land at 176
        // to 255, the end of the 256-byte output.
        const uint64_t row = o * plan.count + cursor_base;
        std::memcpy(dst.data() + row * plan.inner_bytes, src + o * width, width);
      }
    }
    // Advances even when nothing was copied, so cursor_base stays the sum of the extents handled
    // so far, matching how count was added up.
    cursor_base += extent;
  }
  return {};
}

}  // namespace ostrel::session
