// Bulk conversions between f32 and the 16-bit float formats, with the same
// rules as the scalar ones in support/half.h: narrowing rounds to nearest,
// ties to even, overflows to infinity, and keeps a NaN a (quiet) NaN;
// BFloat16 widening quiets a signalling NaN. Float16 uses F16C where the CPU
// has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::ep {

void convert_f16_to_f32(const uint16_t* in, float* out, size_t n);
void convert_f32_to_f16(const float* in, uint16_t* out, size_t n);
void convert_bf16_to_f32(const uint16_t* in, float* out, size_t n);
void convert_f32_to_bf16(const float* in, uint16_t* out, size_t n);

}  // namespace ostrel::ep
