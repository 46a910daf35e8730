// IEEE binary16 and bfloat16 conversions. Narrowing rounds to nearest, ties
// to even; a NaN stays a NaN (quieted, sign and top payload bits kept).
#pragma once

#include <cstdint>

namespace support {

uint16_t f32_to_f16_bits(float value);
uint16_t f64_to_f16_bits(double value);  // rounded once, straight from double
float f16_bits_to_f32(uint16_t bits);

uint16_t f32_to_bf16_bits(float value);
uint16_t f64_to_bf16_bits(double value);  // rounded once, straight from double
float bf16_bits_to_f32(uint16_t bits);

// Thin value types so that kernels and views can tell the two apart.
struct Float16 {
  uint16_t bits = 0;
  static Float16 from_bits(uint16_t b) { return Float16{b}; }
  static Float16 from_f32(float v) { return Float16{f32_to_f16_bits(v)}; }
  static Float16 from_f64(double v) { return Float16{f64_to_f16_bits(v)}; }
  float to_f32() const { return f16_bits_to_f32(bits); }
  bool operator==(const Float16&) const = default;
};

struct BFloat16 {
  uint16_t bits = 0;
  static BFloat16 from_bits(uint16_t b) { return BFloat16{b}; }
  static BFloat16 from_f32(float v) { return BFloat16{f32_to_bf16_bits(v)}; }
  static BFloat16 from_f64(double v) { return BFloat16{f64_to_bf16_bits(v)}; }
  float to_f32() const { return bf16_bits_to_f32(bits); }
  bool operator==(const BFloat16&) const = default;
};

}  // namespace support
