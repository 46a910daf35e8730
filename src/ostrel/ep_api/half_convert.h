// Bulk conversions between f32 and the 16-bit float formats. Narrowing
// follows support/half.h: round to nearest, ties to even, overflow to
// infinity, a NaN stays a quiet NaN. Widening is exact except that a
// signalling NaN comes out quiet. Float16 uses F16C where the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::ep {

void convert_f16_to_f32(const uint16_t* in, float* out, size_t n);
void convert_f32_to_f16(const float* in, uint16_t* out, size_t n);
void convert_bf16_to_f32(const uint16_t* in, float* out, size_t n);
void convert_f32_to_bf16(const float* in, uint16_t* out, size_t n);

}  // namespace ostrel::ep
