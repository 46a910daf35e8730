/*
 * Maps element types to names, sizes and alignments, and reads single values from raw bytes. One
 * packing table feeds both size paths: bytes_for multiplies or packs a count with overflow checks,
 * while fixed_element_width reads a compile-time array built from the same table. Tensor sizes
 * first reduce the extents to a count and then go through bytes_for. Alignment has its own switch,
 * so a new type has to be considered in both places.
 */
#include "ostrel/ir/dtype.h"

#include <array>
#include <bit>
#include <cstring>

#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::ir {

std::optional<DataType> data_type_from_onnx(int64_t number) {
  // The range check must come before the cast, because DataType is one byte wide: 257 would
  // otherwise wrap to 1 and pass as Float32.
  if (number < 0 || number > kMaxDataTypeNumber) return std::nullopt;
  return static_cast<DataType>(number);
}

std::string_view data_type_name(DataType dtype) {
  switch (dtype) {
    case DataType::Undefined: return "Undefined";
    case DataType::Float32: return "Float32";
    case DataType::Uint8: return "Uint8";
    case DataType::Int8: return "Int8";
    case DataType::Uint16: return "Uint16";
    case DataType::Int16: return "Int16";
    case DataType::Int32: return "Int32";
    case DataType::Int64: return "Int64";
    case DataType::String: return "String";
    case DataType::Bool: return "Bool";
    case DataType::Float16: return "Float16";
    case DataType::Float64: return "Float64";
    case DataType::Uint32: return "Uint32";
    case DataType::Uint64: return "Uint64";
    case DataType::Complex64: return "Complex64";
    case DataType::Complex128: return "Complex128";
    case DataType::BFloat16: return "BFloat16";
    case DataType::Float8E4M3FN: return "Float8E4M3FN";
    case DataType::Float8E4M3FNUZ: return "Float8E4M3FNUZ";
    case DataType::Float8E5M2: return "Float8E5M2";
    case DataType::Float8E5M2FNUZ: return "Float8E5M2FNUZ";
    case DataType::Uint4: return "Uint4";
    case DataType::Int4: return "Int4";
    case DataType::Float4E2M1: return "Float4E2M1";
    case DataType::Float8E8M0: return "Float8E8M0";
    case DataType::Uint2: return "Uint2";
    case DataType::Int2: return "Int2";
  }
  // Reached only by a value cast from outside the enumeration, such as 27.
  throw support::InternalError("data type outside its enumeration");
}

namespace {

// How a type is stored: whole bytes per element, or several elements per byte.
struct Packing {
  uint64_t bytes_per_element;  // 0 for String and sub-byte types
  uint64_t elements_per_byte;  // 0 unless sub-byte
};

// Nothing means the type has no size at all, as for Undefined. String instead gets a valid entry
// of zeros, so its byte count is 0 and not a failure.
constexpr std::optional<Packing> packing(DataType dtype) {
  switch (dtype) {
    case DataType::Undefined: return std::nullopt;
    case DataType::String: return Packing{0, 0};
    case DataType::Uint8:
    case DataType::Int8:
    case DataType::Bool:
    case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ:
    case DataType::Float8E5M2:
    case DataType::Float8E5M2FNUZ:
    case DataType::Float8E8M0: return Packing{1, 0};
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Float16:
    case DataType::BFloat16: return Packing{2, 0};
    case DataType::Float32:
    case DataType::Int32:
    case DataType::Uint32: return Packing{4, 0};
    case DataType::Int64:
    case DataType::Float64:
    case DataType::Uint64:
    case DataType::Complex64: return Packing{8, 0};
    case DataType::Complex128: return Packing{16, 0};
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1: return Packing{0, 2};
    case DataType::Uint2:
    case DataType::Int2: return Packing{0, 4};
  }
  return std::nullopt;
}

// Nothing comes back both for a type without packing and for an overflowing product; callers can't
// tell the two apart. Five Int4 elements take 5 / 2 = 2 full bytes plus 1 for the remainder, so 3.
std::optional<uint64_t> bytes_for(DataType dtype, uint64_t count) {
  auto p = packing(dtype);
  if (!p) return std::nullopt;
  if (p->elements_per_byte != 0) {
    // Rounded-up division without the overflow of count + k - 1.
    return count / p->elements_per_byte + (count % p->elements_per_byte != 0 ? 1 : 0);
  }
  return support::checked_mul(count, p->bytes_per_element);
}

template <typename T>
T read_exact(std::span<const uint8_t> bytes, const char* what) {
  if (bytes.size() != sizeof(T)) throw support::InternalError(what);
  // Little-endian host: the bytes are the value.
  T out;
  // Copying avoids an unaligned read, since the span may start at any address. The length check
  // above keeps the copy within its bounds.
  std::memcpy(&out, bytes.data(), sizeof(T));
  return out;
}

}  // namespace

// Both failures of bytes_for become the same error, which carries the requested type and count.
tl::expected<uint64_t, StorageBytesOverflow> storage_bytes(DataType dtype, uint64_t count) {
  auto bytes = bytes_for(dtype, count);
  if (!bytes) return tl::make_unexpected(StorageBytesOverflow{dtype, count});
  return *bytes;
}

uint64_t fixed_element_width(DataType dtype) {
  // Asked for every view of every node: one load.
  static constexpr auto kWidths = [] {
    // One byte per entry is enough, as the widest element, Complex128, takes 16. Undefined, String
    // and sub-byte types end up as 0.
    std::array<uint8_t, kMaxDataTypeNumber + 1> widths{};
    for (int32_t n = 0; n <= kMaxDataTypeNumber; ++n) {
      auto p = packing(static_cast<DataType>(n));
      widths[static_cast<size_t>(n)] = p ? static_cast<uint8_t>(p->bytes_per_element) : 0;
    }
    return widths;
  }();
  const auto n = static_cast<size_t>(dtype);
  // The bound check gives 0 for a value outside the enumeration instead of reading past the array.
  return n < kWidths.size() ? kWidths[n] : 0;
}

std::optional<uint64_t> checked_element_count(std::span<const uint64_t> dims) {
  return support::checked_product(dims);
}

// The count and the byte size are checked separately, since a count that fits can still overflow
// once multiplied by the width. Float32 with extents {2, 3} gives 6 elements and 24 bytes.
std::optional<uint64_t> checked_tensor_bytes(DataType dtype, std::span<const uint64_t> dims) {
  auto count = checked_element_count(dims);
  if (!count) return std::nullopt;
  return bytes_for(dtype, *count);
}

static_assert(std::endian::native == std::endian::little, "the exact-width readers assume a little-endian host");

uint32_t read_u32_exact(std::span<const uint8_t> bytes) {
  return read_exact<uint32_t>(bytes, "read_u32_exact: slice is not 4 bytes");
}
uint64_t read_u64_exact(std::span<const uint8_t> bytes) {
  return read_exact<uint64_t>(bytes, "read_u64_exact: slice is not 8 bytes");
}
float read_f32_exact(std::span<const uint8_t> bytes) {
  return read_exact<float>(bytes, "read_f32_exact: slice is not 4 bytes");
}
double read_f64_exact(std::span<const uint8_t> bytes) {
  return read_exact<double>(bytes, "read_f64_exact: slice is not 8 bytes");
}

// Differs from the element width for complex types, which are pairs: Complex64 is 8 bytes wide but
// aligned to 4, and Complex128 is 16 wide but aligned to 8.
uint64_t element_alignment(DataType dtype) {
  switch (dtype) {
    case DataType::Float32:
    case DataType::Int32:
    case DataType::Uint32:
    case DataType::Complex64:
      return 4;
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Float16:
    case DataType::BFloat16:
      return 2;
    case DataType::Int64:
    case DataType::Float64:
    case DataType::Uint64:
    case DataType::Complex128:
      return 8;
    // One-byte types land here along with those without a fixed width. A new wider type left out
    // of the cases above would silently get 1 too.
    default:
      return 1;
  }
}

}  // namespace ostrel::ir
