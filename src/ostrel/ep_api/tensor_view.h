// The views through which kernels see their inputs (TensorView) and outputs
// (TensorViewMut): shape, element strides, base pointer, byte offset, element
// type, device and the length of the backing allocation. Views are plain
// records built by the caller for one call; copying one never copies data.
//
// Raw access (`base()` with `strides`) is for kernels that have already
// checked a view (`check_access`); the typed readers and writers check every
// view themselves before they touch memory.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/mapped_region.h"
#include "ostrel/ir/device.h"
#include "ostrel/ir/dtype.h"
#include "support/half.h"

namespace ostrel::ep {

class TensorViewMut;

// Fixed width of one element for the types that have one; 0 for Undefined,
// String and the packed sub-byte types.
uint64_t element_width(ir::DataType dtype);

// The shared structural check of both views: a null pointer, a rank
// mismatch, String, or a byte offset that is not a multiple of the element
// size (2-, 4-, 8- and 16-byte types only), first failure wins.
EpResult<void> validate_view_parts(bool data_is_null, ir::DataType dtype, size_t shape_len, size_t strides_len,
                                   uint64_t byte_offset);

// Row-major contiguity: one stride per axis, the last 1, each the product of
// the later extents; extent-1 axes included; rank 0 is contiguous.
bool is_contiguous_layout(std::span<const uint64_t> shape, std::span<const int64_t> strides);

// Proves that every element a strided view can address lies inside
// [0, alloc_len) of its allocation. Computed in 128-bit arithmetic.
EpResult<void> check_view_byte_range(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                     uint64_t byte_offset, uint64_t element_size, uint64_t alloc_len);

// The f32 values of a floating-point input: borrowed from the view's memory
// for a contiguous Float32 view, an owned converted copy otherwise. A
// borrowed result must not outlive the view's memory.
class F32Values {
 public:
  static F32Values borrowed(std::span<const float> values) { return F32Values(values); }
  static F32Values owned(std::vector<float> values) { return F32Values(std::move(values)); }

  F32Values(F32Values&& other) noexcept { *this = std::move(other); }
  F32Values& operator=(F32Values&& other) noexcept {
    borrowed_ = other.borrowed_;
    owned_ = std::move(other.owned_);
    span_ = borrowed_ ? other.span_ : std::span<const float>(owned_);
    return *this;
  }
  F32Values(const F32Values&) = delete;
  F32Values& operator=(const F32Values&) = delete;

  bool is_borrowed() const { return borrowed_; }
  std::span<const float> span() const { return span_; }
  const float* data() const { return span_.data(); }
  size_t size() const { return span_.size(); }
  float operator[](size_t i) const { return span_[i]; }

 private:
  explicit F32Values(std::span<const float> values) : borrowed_(true), span_(values) {}
  explicit F32Values(std::vector<float> values) : borrowed_(false), owned_(std::move(values)), span_(owned_) {}

  bool borrowed_ = false;
  std::vector<float> owned_;
  std::span<const float> span_;
};

class TensorView {
 public:
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;  // in elements; may be zero or negative
  const void* data = nullptr;    // start of the backing allocation
  uint64_t byte_offset = 0;      // from `data` to the element at index zero
  ir::DataType dtype = ir::DataType::Undefined;
  ir::DeviceId device{};
  uint64_t data_len = 0;  // bytes of the backing allocation from `data`
  // Set when the backing allocation is a window of a memory-mapped external
  // weight file (its first byte is `data`); such memory is pageable and
  // keeps its identity for as long as the mapping lives.
  std::optional<MappedRegion> mapped;

  // A row-major view of `data_len` bytes at `data`.
  static TensorView contiguous(const void* data, uint64_t data_len, ir::DataType dtype,
                               std::vector<uint64_t> shape, ir::DeviceId device = {});

  EpResult<void> validate() const;
  bool is_contiguous() const { return is_contiguous_layout(shape, strides); }
  // Product of the extents (1 for rank 0), unchecked; `checked_numel` for
  // untrusted shapes.
  uint64_t numel() const;
  std::optional<uint64_t> checked_numel() const;
  tl::expected<uint64_t, ir::StorageBytesOverflow> byte_len() const;
  // validate, then: host-addressable device and every addressed byte inside
  // the allocation. Success makes raw access through base() and strides safe.
  EpResult<void> check_access() const;
  // Whether the view is a dense row-major block of host memory, no extent
  // zero, lying inside its allocation: check_access passes, and the element
  // and byte counts fit 64 bits. One pass, for per-node hot paths.
  bool plainly_accessible() const;

  // Address of the element at index zero.
  const std::byte* base() const { return static_cast<const std::byte*>(data) + byte_offset; }
  template <typename T>
  const T* base_as() const {
    return reinterpret_cast<const T*>(base());
  }

  // Typed readers: every element in row-major logical order, always copied.
  EpResult<std::vector<support::BFloat16>> values_bf16() const;
  EpResult<std::vector<support::Float16>> values_f16() const;
  EpResult<std::vector<int8_t>> values_i8() const;
  EpResult<std::vector<double>> values_f64() const;
  EpResult<std::vector<float>> values_f32() const;
  // One reader serves the one-byte types; `expected` is Uint8 or Bool.
  EpResult<std::vector<uint8_t>> values_u8(ir::DataType expected) const;
  EpResult<std::vector<int32_t>> values_i32() const;
  EpResult<std::vector<uint32_t>> values_u32() const;
  EpResult<std::vector<int16_t>> values_i16() const;
  EpResult<std::vector<uint16_t>> values_u16() const;
  EpResult<std::vector<int64_t>> values_i64() const;
  EpResult<std::vector<uint64_t>> values_u64() const;

  // The typed reader for element type T, for code written once over types.
  template <typename T>
  EpResult<std::vector<T>> values() const {
    if constexpr (std::is_same_v<T, float>) return values_f32();
    else if constexpr (std::is_same_v<T, double>) return values_f64();
    else if constexpr (std::is_same_v<T, support::Float16>) return values_f16();
    else if constexpr (std::is_same_v<T, support::BFloat16>) return values_bf16();
    else if constexpr (std::is_same_v<T, int8_t>) return values_i8();
    else if constexpr (std::is_same_v<T, uint8_t>) return values_u8(ir::DataType::Uint8);
    else if constexpr (std::is_same_v<T, int16_t>) return values_i16();
    else if constexpr (std::is_same_v<T, uint16_t>) return values_u16();
    else if constexpr (std::is_same_v<T, int32_t>) return values_i32();
    else if constexpr (std::is_same_v<T, uint32_t>) return values_u32();
    else if constexpr (std::is_same_v<T, int64_t>) return values_i64();
    else if constexpr (std::is_same_v<T, uint64_t>) return values_u64();
    else static_assert(sizeof(T) == 0, "no typed reader for this element type");
  }

  // Any floating-point input (Float32, Float16, BFloat16, Float64) as f32.
  EpResult<F32Values> to_f32_values(std::string_view op_name) const;

  // Every element's bytes in row-major logical order, for fixed-width types.
  EpResult<std::vector<uint8_t>> to_contiguous_bytes() const;
  // The same bytes written straight into `out`, which must hold exactly that
  // many bytes and must not overlap the view's memory.
  EpResult<void> copy_contiguous_to(std::span<std::byte> out) const;
};

class TensorViewMut {
 public:
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  void* data = nullptr;
  uint64_t byte_offset = 0;
  ir::DataType dtype = ir::DataType::Undefined;
  ir::DeviceId device{};
  uint64_t data_len = 0;

  static TensorViewMut contiguous(void* data, uint64_t data_len, ir::DataType dtype, std::vector<uint64_t> shape,
                                  ir::DeviceId device = {});

  EpResult<void> validate() const;
  bool is_contiguous() const { return is_contiguous_layout(shape, strides); }
  uint64_t numel() const;
  std::optional<uint64_t> checked_numel() const;
  tl::expected<uint64_t, ir::StorageBytesOverflow> byte_len() const;
  EpResult<void> check_access() const;
  bool plainly_accessible() const;

  std::byte* base() const { return static_cast<std::byte*>(data) + byte_offset; }
  template <typename T>
  T* base_as() const {
    return reinterpret_cast<T*>(base());
  }
  // The same memory seen through a read-only view.
  TensorView as_const() const;

  // Typed writers: store `values` in row-major logical order. Gaps of a
  // strided layout stay untouched; with a zero stride the last value wins.
  // Every check precedes the first store.
  EpResult<void> write_bf16(std::span<const support::BFloat16> values) const;
  EpResult<void> write_f16(std::span<const support::Float16> values) const;
  EpResult<void> write_i8(std::span<const int8_t> values) const;
  EpResult<void> write_f64(std::span<const double> values) const;
  EpResult<void> write_f32(std::span<const float> values) const;
  EpResult<void> write_u8(std::span<const uint8_t> values) const;
  EpResult<void> write_i32(std::span<const int32_t> values) const;
  EpResult<void> write_u32(std::span<const uint32_t> values) const;
  EpResult<void> write_i16(std::span<const int16_t> values) const;
  EpResult<void> write_u16(std::span<const uint16_t> values) const;
  EpResult<void> write_i64(std::span<const int64_t> values) const;
  EpResult<void> write_u64(std::span<const uint64_t> values) const;

  // The typed writer for element type T.
  template <typename T>
  EpResult<void> write(std::span<const T> values) const {
    if constexpr (std::is_same_v<T, float>) return write_f32(values);
    else if constexpr (std::is_same_v<T, double>) return write_f64(values);
    else if constexpr (std::is_same_v<T, support::Float16>) return write_f16(values);
    else if constexpr (std::is_same_v<T, support::BFloat16>) return write_bf16(values);
    else if constexpr (std::is_same_v<T, int8_t>) return write_i8(values);
    else if constexpr (std::is_same_v<T, uint8_t>) return write_u8(values);
    else if constexpr (std::is_same_v<T, int16_t>) return write_i16(values);
    else if constexpr (std::is_same_v<T, uint16_t>) return write_u16(values);
    else if constexpr (std::is_same_v<T, int32_t>) return write_i32(values);
    else if constexpr (std::is_same_v<T, uint32_t>) return write_u32(values);
    else if constexpr (std::is_same_v<T, int64_t>) return write_i64(values);
    else if constexpr (std::is_same_v<T, uint64_t>) return write_u64(values);
    else static_assert(sizeof(T) == 0, "no typed writer for this element type");
  }

  // f32 results into a Float32, Float16, BFloat16 or Float64 output.
  EpResult<void> write_from_f32(std::string_view op_name, std::span<const float> values) const;
  // f32 results into an output that must be Float32.
  EpResult<void> write_f32_named(std::span<const float> values) const;
};

// An owned f32 copy of a Float32 input.
EpResult<std::vector<float>> input_as_f32_vec(const TensorView& view);
// A borrowed slice of a contiguous, host-addressable Float32 input.
EpResult<std::span<const float>> kernel_input_f32(const TensorView& view);

// Whether a kernel may compute straight into `view`: a contiguous host Float32
// output of `expected_count` elements that overlaps none of the input byte
// ranges (start, end exclusive).
bool output_view_disjoint_from_inputs(const TensorViewMut& view, uint64_t expected_count,
                                      std::span<const std::pair<uintptr_t, uintptr_t>> input_ranges);

// The byte range (start, end exclusive) of Float32 values, for the check above.
inline std::pair<uintptr_t, uintptr_t> f32_byte_range(std::span<const float> values) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(values.data());
  return {start, start + values.size_bytes()};
}

// The refusal of a kernel whose element-type dispatch has no arm for `dtype`.
EpError unsupported_element_type_error(std::string_view op_name, ir::DataType dtype);

// An index tensor (Int32 or Int64) widened to 64-bit, in row-major order.
EpResult<std::vector<int64_t>> index_tensor_to_i64(const TensorView& view);

// The element count of `shape` with overflow checks of the count and of the
// byte size (which must fit the signed 64-bit range); `label` names the tensor.
EpResult<uint64_t> checked_shape_element_count(std::span<const uint64_t> shape, uint64_t element_size,
                                               std::string_view label);

}  // namespace ostrel::ep
