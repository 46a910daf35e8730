/*
 * Turns computed values into the bytes of an output tensor and guards the sizes involved. A dtype
 * name is parsed once into the enum, which then indexes the name, size and label tables, so these
 * must keep the enum's order. Integer outputs are built as int64 vectors and converted in one go
 * with range checks, whereas pixel floats are appended piece by piece to a buffer the caller owns.
 * Size limits, overflow and failed reservations come back as errors carrying the caller's label.
 */
#include "corvane/preprocess/image_output.h"

#include <cstring>
#include <new>

#include "corvane/preprocess/image_program.h"
#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"
#include "support/half.h"

namespace corvane::preprocess {

// Matches whole names and is case-sensitive: "FP32" is an error.
MediaResult<ImageOutputDtype> parse_image_output_dtype(std::string_view text) {
  if (text == "fp32" || text == "float32") return ImageOutputDtype::Fp32;
  if (text == "fp16" || text == "half" || text == "float16") return ImageOutputDtype::Fp16;
  if (text == "bf16" || text == "bfloat16") return ImageOutputDtype::Bf16;
  if (text == "int64") return ImageOutputDtype::Int64;
  if (text == "int32") return ImageOutputDtype::Int32;
  if (text == "int8") return ImageOutputDtype::Int8;
  if (text == "uint8") return ImageOutputDtype::Uint8;
  if (text == "bool") return ImageOutputDtype::Bool;
  return program_error(msg::kUnsupportedDtype, text);
}

const char* image_output_dtype_name(ImageOutputDtype dtype) {
  static constexpr const char* kNames[] = {"Fp32", "Fp16", "Bf16", "Int64", "Int32", "Int8", "Uint8", "Bool"};
  return kNames[static_cast<int>(dtype)];
}

// Must stay nonzero for each dtype, because ImageOutputTensor::element_count divides by it.
std::size_t image_output_dtype_size(ImageOutputDtype dtype) {
  static constexpr std::size_t kSizes[] = {4, 2, 2, 8, 4, 1, 1, 1};
  return kSizes[static_cast<int>(dtype)];
}

tl::unexpected<MediaError> element_limit_error(std::string_view label, std::uint64_t count) {
  return program_error(msg::kElementLimit, label, count, kMaxImageElements);
}

tl::unexpected<MediaError> element_count_overflow_error(std::string_view label) {
  return program_error(msg::kRgbOverflow, label);
}

tl::unexpected<MediaError> allocation_error(std::string_view label, std::uint64_t count) {
  return program_error(msg::kAllocFailed, label, count);
}

// The limit is inclusive: 67108864 elements pass and one more fails.
MediaStatus check_element_limit(std::string_view label, std::uint64_t count) {
  if (count > kMaxImageElements) return element_limit_error(label, count);
  return {};
}

// For example {64, 3, 448, 448} gives 38535168 and passes, while {1024, 3, 224, 224} gives
// 154140672 and is over the limit.
MediaResult<std::uint64_t> check_output_safety_limit(std::string_view label, std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (std::uint64_t f : factors) {
    // Overflow is tested at each step, so {2^40, 2^40, 0} fails although its product is zero; with
    // the zero first it returns 0.
    auto p = support::checked_mul(product, f);
    if (!p) return element_count_overflow_error(label);
    product = *p;
  }
  if (product > kMaxImageElements) return element_limit_error(label, product);
  return product;
}

// Checks the limit before touching memory. Zero elements give an empty vector, not an error.
MediaResult<std::vector<std::int64_t>> alloc_image_output(std::uint64_t n, std::int64_t fill, std::string_view label) {
  if (auto r = check_element_limit(label, n); !r) return tl::unexpected(r.error());
  std::vector<std::int64_t> out;
  if (n == 0) return out;
  // Reserving first turns an allocation failure into an error value; assign then fits in the
  // reserved room.
  if (auto r = reserve_elements(out, n, label); !r) return tl::unexpected(r.error());
  out.assign(static_cast<std::size_t>(n), fill);
  return out;
}

namespace {

template <typename T>
void store(std::vector<std::uint8_t>& out, std::size_t i, T v) {
  // i counts elements, not bytes, and out must already be large enough. The bytes are written in
  // host order, so the little-endian form relies on a little-endian host.
  std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
}

}  // namespace

MediaResult<std::vector<std::uint8_t>> write_typed_image_output(const std::vector<std::int64_t>& values,
                                                                ImageOutputDtype dtype, std::string_view name) {
  static constexpr const char* kLabels[] = {"fp32 image output '{}'", "fp16 image output '{}'",
                                            "bf16 image output '{}'", "int64 image output '{}'",
                                            "int32 image output '{}'", "int8 image output '{}'",
                                            "uint8 image output '{}'", "bool image output '{}'"};
  const std::size_t size = image_output_dtype_size(dtype);
  std::vector<std::uint8_t> out;
  const std::string label = fmt::format(fmt::runtime(kLabels[static_cast<int>(dtype)]), name);
  // The reservation may fail with an error, so it comes before resize, which would throw instead.
  if (auto r = reserve_elements(out, std::uint64_t{values.size()} * size, label); !r) return tl::unexpected(r.error());
  out.resize(values.size() * size);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    switch (dtype) {
      // float holds integers exactly up to 2^24; 16777217 is stored as 16777216 and no error is
      // raised.
      case ImageOutputDtype::Fp32: store(out, i, static_cast<float>(v)); break;
      case ImageOutputDtype::Fp16: store(out, i, support::f32_to_f16_bits(static_cast<float>(v))); break;
      case ImageOutputDtype::Bf16: store(out, i, support::f32_to_bf16_bits(static_cast<float>(v))); break;
      case ImageOutputDtype::Int64: store(out, i, v); break;
      case ImageOutputDtype::Int32:
        // The range is tested before the cast, which would otherwise wrap: 2147483648 would be
        // stored as -2147483648.
        if (v < INT32_MIN || v > INT32_MAX) return program_error(msg::kNotInt32, name, v);
        store(out, i, static_cast<std::int32_t>(v));
        break;
      case ImageOutputDtype::Int8:
        if (v < -128 || v > 127) return program_error(msg::kNotInt8, name, v);
        store(out, i, static_cast<std::int8_t>(v));
        break;
      case ImageOutputDtype::Uint8:
        if (v < 0 || v > 255) return program_error(msg::kNotUint8, name, v);
        store(out, i, static_cast<std::uint8_t>(v));
        break;
      case ImageOutputDtype::Bool:
        // Other nonzero values are refused, not collapsed to 1.
        if (v != 0 && v != 1) return program_error(msg::kNotBool, name, v);
        store(out, i, static_cast<std::uint8_t>(v));
        break;
    }
  }
  return out;
}

// Whatever is not Fp32 or Fp16 is written as bf16, so the caller must have ruled out the integer
// dtypes.
void append_pixel_values(std::vector<std::uint8_t>& out, ImageOutputDtype dtype, const float* values, std::size_t n) {
  const std::size_t at = out.size();
  if (dtype == ImageOutputDtype::Fp32) {
    out.resize(at + n * 4);
    // memcpy needs valid pointers even for zero bytes, and an empty input may come with a null
    // one.
    if (n != 0) std::memcpy(out.data() + at, values, n * 4);
    return;
  }
  out.resize(at + n * 2);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t bits =
        dtype == ImageOutputDtype::Fp16 ? support::f32_to_f16_bits(values[i]) : support::f32_to_bf16_bits(values[i]);
    // Low byte first on a little-endian host: 4.5 as fp16 is 0x4480, stored as 0x80, 0x44.
    std::memcpy(dst + 2 * i, &bits, 2);
  }
}

}  // namespace corvane::preprocess
