#include "ostrel/ep_api/half_convert.h"

#include <cstring>

#include "support/half.h"

namespace ostrel::ep {
namespace f16c {
size_t f16_to_f32(const uint16_t* in, float* out, size_t n);
size_t f32_to_f16(const float* in, uint16_t* out, size_t n);
}  // namespace f16c

namespace {

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return yes;
}

}  // namespace

// A signalling NaN comes out quiet, as the F16C path makes it, so results do
// not depend on the CPU.
void convert_f16_to_f32(const uint16_t* in, float* out, size_t n) {
  size_t i = has_f16c() ? f16c::f16_to_f32(in, out, n) : 0;
  for (; i < n; ++i) {
    uint16_t h = in[i];
    if ((h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0) h |= 0x0200u;
    out[i] = support::f16_bits_to_f32(h);
  }
}

void convert_f32_to_f16(const float* in, uint16_t* out, size_t n) {
  size_t i = has_f16c() ? f16c::f32_to_f16(in, out, n) : 0;
  for (; i < n; ++i) out[i] = support::f32_to_f16_bits(in[i]);
}

// The two BFloat16 loops are plain integer arithmetic, which the compiler
// vectorises at the baseline ISA.
void convert_bf16_to_f32(const uint16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t b = in[i];
    if ((b & 0x7FFFu) > 0x7F80u) b |= 0x0040u;
    uint32_t w = b << 16;
    std::memcpy(&out[i], &w, 4);
  }
}

void convert_f32_to_bf16(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t b;
    std::memcpy(&b, &in[i], 4);
    uint32_t rounded = (b + 0x7FFFu + ((b >> 16) & 1u)) >> 16;
    uint32_t quiet = (b >> 16) | 0x0040u;
    out[i] = static_cast<uint16_t>((b & 0x7FFFFFFFu) > 0x7F800000u ? quiet : rounded);
  }
}

}  // namespace ostrel::ep
