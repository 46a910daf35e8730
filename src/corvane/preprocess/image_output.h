// What every image output writer shares: the element types an output binding
// may declare, the record of one produced tensor, the element safety limit
// with its checked allocations, and the conversion of computed values into
// the declared element type.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/preprocess/media_error.h"

namespace corvane::preprocess {

enum class ImageOutputDtype : std::uint8_t { Fp32, Fp16, Bf16, Int64, Int32, Int8, Uint8, Bool };

MediaResult<ImageOutputDtype> parse_image_output_dtype(std::string_view text);
const char* image_output_dtype_name(ImageOutputDtype dtype);
std::size_t image_output_dtype_size(ImageOutputDtype dtype);

// No tensor, intermediate buffer or bundle holds more elements than this.
inline constexpr std::uint64_t kMaxImageElements = std::uint64_t{1} << 26;

// One produced output. `data` holds the stored elements in the dtype's
// little-endian form (Fp16/Bf16 as their 16-bit patterns, Bool as bytes 0/1).
struct ImageOutputTensor {
  std::vector<std::uint8_t> data;
  std::string name;
  std::string content;
  std::vector<std::uint64_t> shape;
  ImageOutputDtype dtype = ImageOutputDtype::Fp32;

  std::uint64_t element_count() const { return data.size() / image_output_dtype_size(dtype); }
};

// The limit message for a count above the limit, "... element count
// overflowed" for a product that overflowed.
tl::unexpected<MediaError> element_limit_error(std::string_view label, std::uint64_t count);
tl::unexpected<MediaError> element_count_overflow_error(std::string_view label);
tl::unexpected<MediaError> allocation_error(std::string_view label, std::uint64_t count);
MediaStatus check_element_limit(std::string_view label, std::uint64_t count);
// The product of the factors, left to right, checked against the limit.
MediaResult<std::uint64_t> check_output_safety_limit(std::string_view label, std::initializer_list<std::uint64_t> factors);

// Reserves `n` places, or "failed to allocate {label} with {n} elements".
template <typename T>
MediaStatus reserve_elements(std::vector<T>& v, std::uint64_t n, std::string_view label) {
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return allocation_error(label, n);
  } catch (const std::length_error&) {
    return allocation_error(label, n);
  }
  return {};
}

// n copies of `fill`, after the limit check under `label`.
MediaResult<std::vector<std::int64_t>> alloc_image_output(std::uint64_t n, std::int64_t fill, std::string_view label);

// Integer-valued outputs: every value converted into `dtype`; the first value
// out of range fails naming the binding.
MediaResult<std::vector<std::uint8_t>> write_typed_image_output(const std::vector<std::int64_t>& values,
                                                                ImageOutputDtype dtype, std::string_view name);
// Pixel outputs (Fp32, Fp16 or Bf16): appends the values in the dtype,
// rounding to nearest even. The caller has reserved the room.
void append_pixel_values(std::vector<std::uint8_t>& out, ImageOutputDtype dtype, const float* values, std::size_t n);

}  // namespace corvane::preprocess
