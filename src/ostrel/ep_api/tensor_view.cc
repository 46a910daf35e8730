/*
 * Decides whether a tensor view, given by shape, strides in elements, byte offset and element
 * type, stays inside its memory, and computes element and byte counts. check_access first tries
 * one cheap pass for dense row-major views; whatever that does not accept goes through the checks
 * of the parts and then the byte range check, which word the errors. The const and the mutable
 * view share these helpers, so both get the same verdicts. Tensor data is never read here.
 */
#include "ostrel/ep_api/tensor_view.h"

#include <fmt/format.h>

#include <limits>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ir/shape.h"
#include "support/checked.h"

namespace ostrel::ep {

using ir::DataType;

uint64_t element_width(DataType dtype) { return ir::fixed_element_width(dtype); }

// Looks at the parts alone, not at the device or the memory length. The first failed check
// supplies the message.
EpResult<void> validate_view_parts(bool data_is_null, DataType dtype, size_t shape_len, size_t strides_len,
                                   uint64_t byte_offset) {
  if (data_is_null) return invalid_view("data pointer is null");
  if (shape_len != strides_len) {
    return invalid_view(fmt::format("rank mismatch: shape has {} dims but strides has {}", shape_len, strides_len));
  }
  if (dtype == DataType::String) return invalid_view("String dtype has no fixed-width raw layout");
  uint64_t size = element_width(dtype);
  // The size test also keeps a width of 0 out of the modulo. For a 4-byte type, offset 8 passes
  // and offset 6 is refused.
  if (size >= 2 && byte_offset % size != 0) {
    return invalid_view(fmt::format("byte_offset {} is not a multiple of element size {}", byte_offset, size));
  }
  return {};
}

bool is_contiguous_layout(std::span<const uint64_t> shape, std::span<const int64_t> strides) {
  if (shape.size() != strides.size()) return false;
  // The expected stride is kept in 128 bits so a huge shape cannot wrap it
  // into a false match.
  __int128 expected = 1;
  // Walks from the last axis outwards: shape {2, 3} needs strides {3, 1}. An extent of 1 gets no
  // exemption, and an extent of 0 makes the expected stride of the axes before it 0, as row_major
  // does.
  for (size_t k = shape.size(); k-- > 0;) {
    if (static_cast<__int128>(strides[k]) != expected) return false;
    // Cannot overflow: the factor is below 2^63 and the extent below 2^64. A clamped value never
    // gets here, because the stride comparison returns first.
    expected *= static_cast<__int128>(shape[k]);
    if (expected > static_cast<__int128>(std::numeric_limits<int64_t>::max())) {
      expected = static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1;  // no stride can match
    }
  }
  return true;
}

EpResult<void> check_view_byte_range(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                     uint64_t byte_offset, uint64_t element_size, uint64_t alloc_len) {
  if (shape.size() != strides.size()) {
    return invalid_view(fmt::format("rank mismatch: shape {} dims, strides {}", shape.size(), strides.size()));
  }
  // A view without elements touches no bytes and passes whatever its strides and offset. Past this
  // loop every extent is at least 1, so extent - 1 cannot wrap.
  for (uint64_t e : shape) {
    if (e == 0) return {};
  }
  // Every run checks every view of every node: the common case (no negative
  // stride, nothing near 64 bits) is settled in 64-bit arithmetic; anything
  // else, and every refusal, takes the exact path below.
  {
    // Element index of the furthest element. Shape {2, 3} with strides {3, 1} gives 1*3 + 2*1 = 5;
    // with 4-byte elements and offset 0 the end is 5*4 + 4 = 24 bytes.
    uint64_t last = 0;
    bool plain = true;
    for (size_t k = 0; k < shape.size() && plain; ++k) {
      uint64_t term = 0;
      // The sign test comes first, so a negative stride is never converted to unsigned.
      plain = strides[k] >= 0 && !__builtin_mul_overflow(shape[k] - 1, static_cast<uint64_t>(strides[k]), &term) &&
              !__builtin_add_overflow(last, term, &last);
    }
    uint64_t end = 0;
    if (plain && !__builtin_mul_overflow(last, element_size, &end) && !__builtin_add_overflow(end, byte_offset, &end) &&
        !__builtin_add_overflow(end, element_size, &end) && end <= alloc_len)
      return {};
  }
  // Every term and sum in 128 bits: (extent - 1) * stride alone can exceed
  // 64 bits, and the sums over many axes are checked as well.
  auto overflow = [&] {
    return invalid_view(fmt::format("view address computation overflowed (shape {}, strides {}, byte_offset {}, esize {})",
                                    ir::debug_extents(shape), fmt::format("[{}]", fmt::join(strides, ", ")),
                                    byte_offset, element_size));
  };
  // The furthest reach above and below the offset, in elements. Shape {3} with stride {-1}, 4-byte
  // elements and offset 8 gives lo = -2, so the bytes run from -8 + 8 = 0 to 8 + 4 = 12.
  __int128 hi = 0, lo = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    __int128 term = static_cast<__int128>(shape[k] - 1) * static_cast<__int128>(strides[k]);
    __int128& acc = term >= 0 ? hi : lo;
    if (__builtin_add_overflow(acc, term, &acc)) return overflow();
  }
  __int128 es = static_cast<__int128>(element_size);
  __int128 end, start, t;
  // The end is exclusive, so one more element width is added; the start below needs none.
  if (__builtin_mul_overflow(es, hi, &t) || __builtin_add_overflow(t, static_cast<__int128>(byte_offset), &end) ||
      __builtin_add_overflow(end, es, &end)) {
    return overflow();
  }
  if (__builtin_mul_overflow(es, lo, &t) || __builtin_add_overflow(t, static_cast<__int128>(byte_offset), &start)) {
    return overflow();
  }
  if (start < 0 || end > static_cast<__int128>(alloc_len)) {
    // Both bounds are printed exactly, also beyond 64 bits.
    auto text = [](__int128 v) {
      bool neg = v < 0;
      // Converts before negating, because the smallest signed 128-bit value has no positive
      // counterpart.
      unsigned __int128 m = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
      std::string digits;
      // Digits come out lowest first and go in at the front. The body runs at least once, so zero
      // prints as "0".
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
      } while (m != 0);
      return neg ? "-" + digits : digits;
    };
    return invalid_view(fmt::format("view addresses bytes [{}, {}) outside backing allocation [0, {})", text(start),
                                    text(end), alloc_len));
  }
  return {};
}

namespace {

// Wraps modulo 2^64 without notice, so callers need a shape known to fit; checked_product reports
// the overflow instead. An empty shape gives 1.
uint64_t product(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

std::optional<uint64_t> checked_product(std::span<const uint64_t> shape) {
  return support::checked_product<uint64_t>(shape);
}

EpResult<void> check_memory(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                            uint64_t byte_offset, DataType dtype, ir::DeviceId device, uint64_t data_len) {
  if (!is_host_addressable(device)) {
    return invalid_view(fmt::format("tensor memory on device {} is not host-addressable", ir::debug(device)));
  }
  uint64_t width = element_width(dtype);
  // With a width of 0 the range would shrink to nothing and the extents would no longer matter, so
  // it is refused before the range check.
  if (width == 0) {
    return invalid_view(fmt::format("dtype {} has no fixed-width byte layout", dtype));
  }
  return check_view_byte_range(shape, strides, byte_offset, width, data_len);
}

// A count that overflows is refused like bytes that do not fit, never wrapped.
tl::expected<uint64_t, ir::StorageBytesOverflow> view_byte_len(DataType dtype, std::span<const uint64_t> shape) {
  auto n = checked_product(shape);
  // The true count cannot be represented, so the error carries the largest 64-bit value in its
  // place.
  if (!n) return tl::unexpected(ir::StorageBytesOverflow{dtype, std::numeric_limits<uint64_t>::max()});
  return ir::storage_bytes(dtype, *n);
}

// Strides count elements, not bytes: {2, 3, 4} gives {12, 4, 1}.
std::vector<int64_t> row_major(const std::vector<uint64_t>& shape) {
  std::vector<int64_t> strides(shape.size());
  int64_t s = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    strides[k] = s;
    // Multiplies as unsigned, since signed overflow would be undefined.
    s = static_cast<int64_t>(static_cast<uint64_t>(s) * shape[k]);  // only meaningful when it fits
  }
  return strides;
}

// The two views differ only in the constness of `data`.
template <typename View, typename Data>
View make_contiguous(Data data, uint64_t data_len, DataType dtype, std::vector<uint64_t> shape,
                     ir::DeviceId device) {
  View v;
  // Has to come before the move on the next line, which takes the shape away.
  v.strides = row_major(shape);
  v.shape = std::move(shape);
  v.data = data;
  v.dtype = dtype;
  v.device = device;
  v.data_len = data_len;
  return v;
}

template <typename View>
EpResult<void> validate_view(const View& v) {
  return validate_view_parts(v.data == nullptr, v.dtype, v.shape.size(), v.strides.size(), v.byte_offset);
}

// Most views are a dense row-major block of a host buffer: accepted in one
// pass (no extent zero, every product checked) with exactly the verdict of
// the full checks below, which decide everything else and word the refusals.
bool plainly_accessible(std::span<const uint64_t> shape, std::span<const int64_t> strides, uint64_t byte_offset,
                        DataType dtype, ir::DeviceId device, const void* data, uint64_t data_len) {
  if (data == nullptr || shape.size() != strides.size() || dtype == DataType::String || !is_host_addressable(device))
    return false;
  const uint64_t width = element_width(dtype);
  if (width == 0 || (width >= 2 && byte_offset % width != 0)) return false;
  uint64_t count = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    // Stricter than the full checks: shape {1} with stride {5} is turned away here but accepted
    // there, since its single element never uses the stride.
    if (shape[k] == 0 || strides[k] < 0 || static_cast<uint64_t>(strides[k]) != count) return false;
    if (__builtin_mul_overflow(count, shape[k], &count)) return false;
  }
  uint64_t end = 0;
  // In a dense block the last element has index count - 1, so count * width + byte_offset is the
  // same end the range check computes.
  return !__builtin_mul_overflow(count, width, &end) && !__builtin_add_overflow(end, byte_offset, &end) &&
         end <= data_len;
}

template <typename View>
EpResult<void> check_view_access(const View& v) {
  if (plainly_accessible(v.shape, v.strides, v.byte_offset, v.dtype, v.device, v.data, v.data_len)) return {};
  // Runs before the memory check, so a null pointer is refused even when an extent is 0.
  if (auto r = validate_view(v); !r) return r;
  return check_memory(v.shape, v.strides, v.byte_offset, v.dtype, v.device, v.data_len);
}

}  // namespace

TensorView TensorView::contiguous(const void* data, uint64_t data_len, DataType dtype, std::vector<uint64_t> shape,
                                  ir::DeviceId device) {
  return make_contiguous<TensorView>(data, data_len, dtype, std::move(shape), device);
}
EpResult<void> TensorView::validate() const { return validate_view(*this); }
uint64_t TensorView::numel() const { return product(shape); }
std::optional<uint64_t> TensorView::checked_numel() const { return checked_product(shape); }
tl::expected<uint64_t, ir::StorageBytesOverflow> TensorView::byte_len() const { return view_byte_len(dtype, shape); }
EpResult<void> TensorView::check_access() const { return check_view_access(*this); }
// False means only that the quick pass did not settle it; an empty or strided view may still pass
// check_access.
bool TensorView::plainly_accessible() const {
  // The qualifier is needed because the member function hides the free function of the same name.
  return ep::plainly_accessible(shape, strides, byte_offset, dtype, device, data, data_len);
}

TensorViewMut TensorViewMut::contiguous(void* data, uint64_t data_len, DataType dtype, std::vector<uint64_t> shape,
                                        ir::DeviceId device) {
  return make_contiguous<TensorViewMut>(data, data_len, dtype, std::move(shape), device);
}
EpResult<void> TensorViewMut::validate() const { return validate_view(*this); }
uint64_t TensorViewMut::numel() const { return product(shape); }
std::optional<uint64_t> TensorViewMut::checked_numel() const { return checked_product(shape); }
tl::expected<uint64_t, ir::StorageBytesOverflow> TensorViewMut::byte_len() const {
  return view_byte_len(dtype, shape);
}
EpResult<void> TensorViewMut::check_access() const { return check_view_access(*this); }
bool TensorViewMut::plainly_accessible() const {
  return ep::plainly_accessible(shape, strides, byte_offset, dtype, device, data, data_len);
}

// Shares the data pointer and copies the rest field by field. A field added to both views must be
// copied here too, or the result keeps its default.
TensorView TensorViewMut::as_const() const {
  TensorView v;
  v.shape = shape;
  v.strides = strides;
  v.data = data;
  v.byte_offset = byte_offset;
  v.dtype = dtype;
  v.device = device;
  v.data_len = data_len;
  return v;
}

// Returns the element count, but only if the byte count also fits a signed 64-bit value. 2^62
// elements pass at 1 byte each and fail at 2 bytes, where 2^63 is one past the limit.
EpResult<uint64_t> checked_shape_element_count(std::span<const uint64_t> shape, uint64_t element_size,
                                               std::string_view label) {
  std::string what = fmt::format("{} element count", label);
  auto n = checked_product(shape);
  if (!n) {
    return kernel_failed(
        fmt::format("SparseKvGather: {} overflow for shape {}", what, ir::debug_extents(shape)));
  }
  auto bytes = support::checked_mul(*n, element_size);
  // An overflowed product holds no value, so that test has to precede the comparison.
  if (!bytes || *bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return kernel_failed(fmt::format("SparseKvGather: {} byte count overflow or exceeds isize::MAX for shape {}",
                                     label, ir::debug_extents(shape)));
  }
  return *n;
}

}  // namespace ostrel::ep
