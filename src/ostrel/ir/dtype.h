// Element types of tensors, their ONNX numbers and storage sizes, and the
// checked size helpers and exact-width byte readers built on them.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::ir {

// The numeric value is the ONNX TensorProto element-type number.
enum class DataType : uint8_t {
  Undefined = 0,
  Float32 = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Float64 = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BFloat16 = 16,
  Float8E4M3FN = 17,
  Float8E4M3FNUZ = 18,
  Float8E5M2 = 19,
  Float8E5M2FNUZ = 20,
  Uint4 = 21,
  Int4 = 22,
  Float4E2M1 = 23,
  Float8E8M0 = 24,
  Uint2 = 25,
  Int2 = 26,
};

inline constexpr int32_t kMaxDataTypeNumber = 26;

// The ONNX number of a type, and the type of an ONNX number (0..26; any
// other number has no type).
constexpr int32_t onnx_number(DataType dtype) { return static_cast<int32_t>(dtype); }
std::optional<DataType> data_type_from_onnx(int64_t number);

// The name the type prints as in diagnostics ("Float32").
std::string_view data_type_name(DataType dtype);

// storage_bytes refuses Undefined and sizes that do not fit 64 bits.
struct StorageBytesOverflow {
  DataType dtype = DataType::Undefined;
  uint64_t count = 0;
  std::string message() const { return "storage_bytes overflow"; }
  bool operator==(const StorageBytesOverflow&) const = default;
};

// Bytes that `count` elements of `dtype` occupy; String elements are held
// apart and take 0; sub-byte types pack two (4-bit) or four (2-bit) per byte.
tl::expected<uint64_t, StorageBytesOverflow> storage_bytes(DataType dtype, uint64_t count);

// Bytes of one element of a fixed-width type; 0 for Undefined, String and
// the packed sub-byte types.
uint64_t fixed_element_width(DataType dtype);

// The alignment one element needs to be read in place: its width, or its
// component's width for complex types; 1 for types without a fixed width.
uint64_t element_alignment(DataType dtype);

// Product of the extents (1 for none), or nothing on overflow.
std::optional<uint64_t> checked_element_count(std::span<const uint64_t> dims);

// Byte size of a tensor of these extents, or nothing for Undefined or on
// overflow of the count or the bytes.
std::optional<uint64_t> checked_tensor_bytes(DataType dtype, std::span<const uint64_t> dims);

// Little-endian values from slices of exactly their width; any other length
// is a broken invariant of the caller (throws support::InternalError).
uint32_t read_u32_exact(std::span<const uint8_t> bytes);
uint64_t read_u64_exact(std::span<const uint8_t> bytes);
float read_f32_exact(std::span<const uint8_t> bytes);
double read_f64_exact(std::span<const uint8_t> bytes);

}  // namespace ostrel::ir

template <>
struct fmt::formatter<ostrel::ir::DataType> : fmt::formatter<std::string_view> {
  auto format(ostrel::ir::DataType dtype, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::data_type_name(dtype), ctx);
  }
};
