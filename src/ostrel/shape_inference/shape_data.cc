/*
 * Turns the raw bytes of scalars and short vectors into values that shape inference can compute
 * with, and builds the same structure from ready-made numbers or dimension expressions.
 * Floating-point data goes into float_values, while integers and booleans go into values as
 * constant expressions. An empty shape marks a scalar and a single entry marks a vector's length.
 */
#include "ostrel/shape_inference/shape_data.h"

#include <cstring>

namespace ostrel::shape_inference {

namespace {

using ir::DataType;

// Width in bytes and signedness of the integer types that carry known values.
struct IntKind {
  std::size_t width;
  bool is_signed;
};

// Types without an integer form give nothing, which makes the decoder decline the tensor.
std::optional<IntKind> int_kind(DataType t) {
  switch (t) {
    case DataType::Uint8:
    case DataType::Bool:
      return IntKind{1, false};
    case DataType::Int8:
      return IntKind{1, true};
    case DataType::Uint16:
      return IntKind{2, false};
    case DataType::Int16:
      return IntKind{2, true};
    case DataType::Uint32:
      return IntKind{4, false};
    case DataType::Int32:
      return IntKind{4, true};
    case DataType::Int64:
    case DataType::Uint64:
      // A Uint64 of 2^63 or more therefore reads as negative: all bits set gives -1.
      return IntKind{8, true};  // Uint64 is carried bit for bit as i64
    default:
      return std::nullopt;
  }
}

// Assembles the bytes by shifting, so the result does not depend on the host's byte order: 0x34,
// 0x12 gives 0x1234. The caller must ensure that width bytes are readable and width is at most 8.
// Each byte is widened before the shift, as shifting an int by 32 or more is undefined.
uint64_t read_le(const uint8_t* p, std::size_t width) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Sign-extends by moving the sign bit to bit 63 and shifting back arithmetically. Int8 0xFE uses a
// shift of 56 and gives -2, while Uint8 0xFE returns early as 254.
int64_t widen(uint64_t raw, IntKind k) {
  if (!k.is_signed || k.width == 8) return static_cast<int64_t>(raw);
  unsigned shift = 64 - 8 * static_cast<unsigned>(k.width);
  return static_cast<int64_t>(raw << shift) >> shift;
}

}  // namespace

std::optional<ShapeData> ShapeData::from_tensor_bytes(DataType dtype, std::span<const uint64_t> dims,
                                                      std::span<const uint8_t> bytes) {
  if (dims.size() > 1) return std::nullopt;
  // A scalar has no dims but still holds one element. A vector of length 0 needs no bytes and
  // gives an empty result with shape {0}.
  uint64_t count = 1;
  if (dims.size() == 1) {
    if (dims[0] > kMaxKnownValues) return std::nullopt;
    count = dims[0];
  }
  ShapeData out;
  out.dtype = dtype;
  if (dims.size() == 1) out.shape.push_back(count);

  if (dtype == DataType::Float32 || dtype == DataType::Float64) {
    std::size_t width = dtype == DataType::Float32 ? 4 : 8;
    // A short buffer is declined before any read; surplus bytes are ignored.
    if (bytes.size() < count * width) return std::nullopt;
    std::vector<double> vals;
    vals.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* p = bytes.data() + i * width;
      if (width == 4) {
        uint32_t raw = static_cast<uint32_t>(read_le(p, 4));
        float f;
        // Copying the bits reinterprets them as a float without breaking the aliasing rules.
        std::memcpy(&f, &raw, 4);
        vals.push_back(f);
      } else {
        uint64_t raw = read_le(p, 8);
        double d;
        std::memcpy(&d, &raw, 8);
        vals.push_back(d);
      }
    }
    out.float_values = std::move(vals);
    return out;
  }

  auto kind = int_kind(dtype);
  if (!kind) return std::nullopt;
  if (bytes.size() < count * kind->width) return std::nullopt;
  out.values.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    out.values.push_back(DimExpr::constant(widen(read_le(bytes.data() + i * kind->width, kind->width), *kind)));
  }
  return out;
}

ShapeData ShapeData::scalar_f64(DataType dtype, double value) {
  ShapeData d;
  d.dtype = dtype;
  d.float_values = std::vector<double>{value};
  return d;
}

ShapeData ShapeData::from_f64_vec(DataType dtype, std::vector<double> values) {
  ShapeData d;
  d.dtype = dtype;
  // The length must be read before the vector is moved from on the next line.
  d.shape = {values.size()};
  d.float_values = std::move(values);
  return d;
}

// The shape is left empty, which is what tells a scalar from a one-element vector built by
// from_dims.
ShapeData ShapeData::scalar_dim(DataType dtype, DimExpr value) {
  ShapeData d;
  d.dtype = dtype;
  d.values.push_back(std::move(value));
  return d;
}

ShapeData ShapeData::from_dims(DataType dtype, std::vector<DimExpr> values) {
  ShapeData d;
  d.dtype = dtype;
  d.shape = {values.size()};
  d.values = std::move(values);
  return d;
}

}  // namespace ostrel::shape_inference
