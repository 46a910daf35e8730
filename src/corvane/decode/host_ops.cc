/*
 * Narrows, gathers, scatters and scores tensors that live in host memory. device_tensor_ops_for
 * hands out the shared HostTensorOps object for a host-accessible value and an error for a
 * device-resident one. The operations that read tensor data check residency again through
 * require_host_value, so a direct call gets the same protection; materialize_on_host is the
 * exception and accepts device values. take_last_position and truncate_axis only work out a window
 * and pass it to host_slice, which shares the input's memory when it can and copies otherwise. The
 * object holds no state, and failures come back as error values that the caller must test before
 * using the result.
 */
#include "corvane/decode/host_ops.h"
#include "corvane/decode/failure_texts.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace corvane::decode {

using ort::render_shape;

// The device number is ignored when cuda is false, so a host location prints the same text
// whatever it holds.
std::string ValueLocation::to_string() const { return cuda ? fmt::format("CUDA device {}", device) : "host"; }

// The function-local static is built once on first use, even with concurrent callers, so the
// pointer that device_tensor_ops_for returns stays valid for the rest of normal execution and must
// not be deleted.
const HostTensorOps& HostTensorOps::instance() {
  static const HostTensorOps ops;
  return ops;
}

// A failed residency query is passed on as an error instead of being read as "not on the host", so
// callers can tell an unanswerable query from a device-resident value.
Boxed<const DeviceTensorOps*> device_tensor_ops_for(const OrtTensor& value) {
  auto host = value.is_host_accessible();
  if (!host) return tl::unexpected(BoxedError::from(host.error()));
  if (*host) return &HostTensorOps::instance();
  auto device = value.device_id();
  if (!device) return tl::unexpected(BoxedError::from(device.error()));
  return boxed(fmt::format(
      "this value is resident on CUDA device {}, and this build has no device tensor operations to narrow, gather or "
      "score it without copying it to the host. Rebuild with the `ort-cuda` (or `native-cuda`) feature, or run this "
      "package on the host backend.",
      *device));
}

// Guards the code that goes on to read host bytes. The role is pasted into the message, for
// example "asked to use a gather table resident on CUDA device 0", so it should be a noun phrase
// without an article.
BoxedStatus require_host_value(const OrtTensor& value, const char* role) {
  auto host = value.is_host_accessible();
  if (!host) return tl::unexpected(BoxedError::from(host.error()));
  if (*host) return {};
  auto device = value.device_id();
  if (!device) return tl::unexpected(BoxedError::from(device.error()));
  return boxed(fmt::format("the host tensor operations were asked to use a {} resident on {}", role,
                           ValueLocation{true, static_cast<uint32_t>(*device)}.to_string()));
}

namespace {
// Picks the storage kinds whose memory may be shared with a new view. Values held in another kind
// of storage take the copying path in host_slice and materialize_on_host.
bool aliasable(const OrtTensor& t) {
  return std::holds_alternative<OrtTensor::Alias>(t.storage()) || std::holds_alternative<OrtTensor::OrtOwned>(t.storage());
}
// Must run before shape()[axis] is read or cast. An extent of -1 cast to uint64_t would become
// 2^64-1 and pass later window checks.
BoxedStatus check_axis(const OrtTensor& t, size_t axis) {
  if (axis >= t.shape().size())
    return boxed(fmt::format("axis {} is out of range for a rank-{} tensor with shape {}", axis, t.shape().size(),
                             render_shape(t.shape())));
  if (t.shape()[axis] < 0) return boxed("negative tensor extent");
  return {};
}
}  // namespace

// Takes one of three routes: a view for host values that can be aliased, a clone for other host
// values, and a transfer for device values. Callers therefore can't assume that the result has
// memory of its own.
Boxed<OrtTensor> HostTensorOps::materialize_on_host(const std::shared_ptr<OrtTensor>& value) const {
  auto host = value->is_host_accessible();
  if (!host) return tl::unexpected(BoxedError::from(host.error()));
  if (*host) {
    if (aliasable(*value)) {
      auto v = OrtTensor::alias_with_shape(value, value->shape());
      if (!v) return boxed(fmt::format(failure_text::kFailedAliasValue, v.error().message()));
      return std::move(*v);
    }
    auto c = value->clone_to_host();
    if (!c) return boxed(fmt::format(failure_text::kFailedCloneValue, c.error().message()));
    return std::move(*c);
  }
  // The id serves only the error text, so a failed lookup does not stop the transfer; the message
  // then shows device -1.
  auto device = value->device_id();
  auto c = value->to_host();
  if (!c)
    return boxed(fmt::format(failure_text::kFailedAdoptTensorFromCUDADevice,
                             render_shape(value->shape()), ort::element_type_name(value->element_type()),
                             device ? *device : -1, c.error().message()));
  return std::move(*c);
}

// Rejects negative extents and products that do not fit before allocating anything. An empty shape
// leaves the count at 1, a scalar. For {2, 3} with Int64 the count is 6 and the size 48 bytes.
Boxed<OrtTensor> HostTensorOps::allocate_zeroed_host_tensor(const Shape& shape, ElementType type) const {
  uint64_t count = 1;
  for (int64_t d : shape)
    if (d < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count))
      return boxed(fmt::format("unusable tensor shape {}", render_shape(shape)));
  uint64_t bytes = 0;
  // The limit is 2^48 bytes inclusive. It stops sizes that fit in 64 bits but would make the
  // vector allocation below throw instead of returning an error.
  if (__builtin_mul_overflow(count, ort::element_type_size(type), &bytes) || bytes > (uint64_t{1} << 48))
    return boxed(fmt::format("unusable tensor shape {}", render_shape(shape)));
  // The vector constructor value-initialises its elements, which is what makes the tensor zeroed.
  auto t = OrtTensor::from_raw_bytes(std::vector<uint8_t>(bytes), shape, type);
  if (!t) return boxed(fmt::format(failure_text::kFailedAllocateHostTensor, t.error().message()));
  return std::move(*t);
}

// Returns positions start up to but not including start + length along one axis, leaving the other
// extents unchanged. The input comes as a shared_ptr because the result may be a view that refers
// to it.
Boxed<OrtTensor> HostTensorOps::host_slice(const std::shared_ptr<OrtTensor>& value, size_t axis, uint64_t start,
                                           uint64_t length) const {
  if (auto st = require_host_value(*value, "slice input"); !st) return tl::unexpected(st.error());
  if (auto st = check_axis(*value, axis); !st) return tl::unexpected(st.error());
  const Shape& shape = value->shape();
  const auto size = static_cast<uint64_t>(shape[axis]);
  uint64_t end = 0;
  // Without this test a start of 2^64-1 with length 2 would wrap to an end of 1 and pass the range
  // check below.
  if (__builtin_add_overflow(start, length, &end)) return boxed("slice window start + length overflows usize");
  if (end > size)
    return boxed(fmt::format("slice window {}..{} along axis {} leaves a tensor of shape {}, whose axis holds {}", start,
                             end, axis, render_shape(shape), size));
  // Splits the shape around the axis: outer is the number of separate blocks, inner the number of
  // elements per position. Shape [2, 6, 4] with axis 1 gives outer 2 and inner 4.
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i == axis) continue;
    if (shape[i] < 0) return boxed("negative tensor extent");
    uint64_t& acc = i < axis ? outer : inner;
    if (__builtin_mul_overflow(acc, static_cast<uint64_t>(shape[i]), &acc)) return boxed("tensor element count overflows usize");
  }
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return boxed("slice length exceeds i64");
  Shape out = shape;
  out[axis] = static_cast<int64_t>(length);
  // With a single outer block the window is one contiguous run, so a view can describe it. Shape
  // [1, 6, 4], axis 1, start 5 begins at element 5 * 4 = 20. With more blocks the window has gaps
  // and must be copied.
  if (outer == 1 && aliasable(*value)) {
    // Slicing an existing view attaches the new one to the same owner and adds the offsets, so
    // views do not stack on each other. Offsets count elements, not bytes.
    const auto* alias = std::get_if<OrtTensor::Alias>(&value->storage());
    auto view = alias ? OrtTensor::alias_at(alias->owner, alias->offset + start * inner, out)
                      : OrtTensor::alias_at(value, start * inner, out);
    if (!view) return boxed(fmt::format(failure_text::kFailedViewResidentValue, view.error().message()));
    return std::move(*view);
  }
  auto bytes = value->host_bytes();
  if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
  const size_t elem = ort::element_type_size(value->element_type());
  // Packs one run from each outer block. For shape [2, 6, 4], axis 1, start 5, length 1, the runs
  // begin at elements (0 * 6 + 5) * 4 = 20 and (1 * 6 + 5) * 4 = 44, and the result holds 8
  // elements.
  std::vector<uint8_t> data(outer * length * inner * elem);
  for (uint64_t o = 0; o < outer; ++o)
    std::memcpy(data.data() + o * length * inner * elem, bytes->data() + (o * size + start) * inner * elem,
                length * inner * elem);
  auto t = OrtTensor::from_raw_bytes(std::move(data), out, value->element_type());
  if (!t) return boxed(fmt::format(failure_text::kFailedNarrowHostValue, t.error().message()));
  return std::move(*t);
}

Boxed<OrtTensor> HostTensorOps::take_last_position(const std::shared_ptr<OrtTensor>& value, size_t axis) const {
  // The axis is checked here as well as in host_slice, because the extent is read before that
  // call.
  if (auto st = check_axis(*value, axis); !st) return tl::unexpected(st.error());
  const auto size = static_cast<uint64_t>(value->shape()[axis]);
  // For an empty axis, size - 1 would wrap to the largest uint64_t.
  if (size == 0) return boxed("cannot take the last position of an empty axis");
  return host_slice(value, axis, size - 1, 1);
}

Boxed<OrtTensor> HostTensorOps::truncate_axis(const std::shared_ptr<OrtTensor>& value, size_t axis,
                                              uint64_t positions) const {
  if (auto st = check_axis(*value, axis); !st) return tl::unexpected(st.error());
  const auto size = static_cast<uint64_t>(value->shape()[axis]);
  // Asking for exactly the current extent is allowed and yields the full window; this method never
  // extends an axis.
  if (size < positions)
    return boxed(fmt::format("cannot truncate to {} positions along axis {}: the tensor holds {}", positions, axis, size));
  return host_slice(value, axis, 0, positions);
}

// Copies the chosen axis-zero rows in the order of the indices. Repeated indices are allowed and
// produce repeated rows.
Boxed<OrtTensor> HostTensorOps::gather_rows(const OrtTensor& table, const std::vector<uint64_t>& indices) const {
  if (auto st = require_host_value(table, "gather table"); !st) return tl::unexpected(st.error());
  const Shape& shape = table.shape();
  if (shape.empty())
    return boxed(fmt::format("an axis-zero gather requires rank at least one, found scalar shape {}", render_shape(shape)));
  if (shape[0] < 0) return boxed("negative row extent");
  // Elements per row, the product of the trailing extents. It stays 1 for a rank-1 table, where
  // each row is a single element.
  uint64_t width = 1;
  for (size_t i = 1; i < shape.size(); ++i) {
    if (shape[i] < 0) return boxed("negative trailing extent");
    if (__builtin_mul_overflow(width, static_cast<uint64_t>(shape[i]), &width)) return boxed("gather row width overflows usize");
  }
  const auto rows = static_cast<uint64_t>(shape[0]);
  if (rows == 0 || width == 0)
    return boxed(fmt::format("an axis-zero gather requires non-empty rows, found shape {}", render_shape(shape)));
  // All indices are checked before any row is copied, since the memcpy below has no bounds check
  // of its own.
  for (uint64_t i : indices)
    if (i >= rows) return boxed(fmt::format("row index {} has no row in a tensor with shape {}", i, render_shape(shape)));
  auto bytes = table.host_bytes();
  if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
  const size_t row_bytes = width * ort::element_type_size(table.element_type());
  std::vector<uint8_t> data(indices.size() * row_bytes);
  for (size_t k = 0; k < indices.size(); ++k)
    std::memcpy(data.data() + k * row_bytes, bytes->data() + indices[k] * row_bytes, row_bytes);
  // Only the row extent changes. Indices {2, 0, 2} on a Float32 table of shape [3, 4] copy 16
  // bytes each from byte offsets 32, 0 and 32, and the result has 3 rows.
  Shape out = shape;
  out[0] = static_cast<int64_t>(indices.size());
  auto t = OrtTensor::from_raw_bytes(std::move(data), out, table.element_type());
  if (!t) return boxed(fmt::format(failure_text::kFailedMaterializeGatheredRows, t.error().message()));
  return std::move(*t);
}

// Overwrites a band of the destination's last axis in place, starting at offset, with one source
// row per destination row. The checks all come before the first write, so a rejected call leaves
// the destination unchanged.
BoxedStatus HostTensorOps::scatter_rows(OrtTensor& destination, uint64_t offset, const OrtTensor& source) const {
  if (auto st = require_host_value(destination, "scatter destination"); !st) return st;
  if (auto st = require_host_value(source, "scatter source"); !st) return st;
  if (destination.element_type() != source.element_type())
    return boxed(fmt::format("a scatter cannot change element type: the destination is {} and the source is {}",
                             ort::element_type_name(destination.element_type()),
                             ort::element_type_name(source.element_type())));
  // Index 0 is the destination and index 1 the source, in both arrays and in operands.
  uint64_t widths[2] = {0, 0}, rows[2] = {0, 0};
  const std::pair<const OrtTensor*, const char*> operands[2] = {{&destination, "destination"}, {&source, "source"}};
  for (int i = 0; i < 2; ++i) {
    const Shape& s = operands[i].first->shape();
    if (s.empty()) return boxed(fmt::format("the {} has rank 0, so it has no feature axis", operands[i].second));
    if (s.back() < 0) return boxed("negative tensor extent");
    // A zero width must be refused here because the row count is found by dividing by it.
    if (s.back() == 0)
      return boxed(fmt::format("the {} has a zero-width feature axis (shape {})", operands[i].second, render_shape(s)));
    widths[i] = static_cast<uint64_t>(s.back());
    // All axes before the last are flattened into rows: [1, 5, 64] holds 320 elements, so 320 / 64
    // = 5 rows. The two ranks may differ as long as these counts match.
    rows[i] = operands[i].first->element_count() / widths[i];
  }
  if (rows[0] != rows[1])
    return boxed(fmt::format(
        "a scatter writes one source row per destination row, but the destination has {} (shape {}) and the source "
        "has {} (shape {})",
        rows[0], render_shape(destination.shape()), rows[1], render_shape(source.shape())));
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, widths[1], &end)) return boxed("scatter window overflows usize");
  if (end > widths[0])
    return boxed(fmt::format("a scatter of {} features at offset {} runs past the destination's {}-wide feature axis "
                             "(shape {})",
                             widths[1], offset, widths[0], render_shape(destination.shape())));
  auto src = source.host_bytes();
  if (!src) return tl::unexpected(BoxedError::from(src.error()));
  const size_t elem = ort::element_type_size(source.element_type());
  // The write position counts destination elements while the span is measured in bytes. With
  // widths 64 and 16 and offset 48, row 1 goes to element 1 * 64 + 48 = 112. An error part way
  // through returns at once and does not undo the rows already written.
  for (uint64_t r = 0; r < rows[1]; ++r) {
    std::span<const uint8_t> row(src->data() + r * widths[1] * elem, widths[1] * elem);
    if (auto st = destination.write_raw_bytes_at(r * widths[0] + offset, row); !st)
      return boxed(fmt::format(failure_text::kFailedWriteScatteredRow, st.error().message()));
  }
  return {};
}

// rows is the number of selections requested, not the number of rows in the value. A table with
// several rows is accepted with rows equal to 1, and its last row is scored. The result is a
// vector of one index.
Boxed<std::vector<uint32_t>> HostTensorOps::argmax_row(const OrtTensor& value, uint64_t rows) const {
  if (auto st = require_host_value(value, "argmax input"); !st) return tl::unexpected(st.error());
  if (rows != 1)
    return boxed(fmt::format("the host argmax path selects one row at a time; {} were requested", rows));
  auto t = value.argmax_last_row();
  if (!t) return tl::unexpected(BoxedError::from(t.error()));
  return std::vector<uint32_t>{*t};
}

}  // namespace corvane::decode
