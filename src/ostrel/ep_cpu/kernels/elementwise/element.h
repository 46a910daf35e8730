// Element traits of the elementwise inner loops: storage type, compute type,
// widening and narrowing. Included only by the .cc files that instantiate
// the loops (baseline instruction set).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "support/half.h"

namespace ostrel::cpu::ew {

// A BFloat16 pattern widened to single precision; a NaN comes out quiet.
inline float bf16_to_f32(uint16_t bits) {
  if ((bits & 0x7FFFu) > 0x7F80u) bits |= 0x0040u;
  return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

// Single precision to BFloat16, nearest with ties to even; a NaN keeps its
// sign and upper payload and becomes quiet.
inline uint16_t f32_to_bf16(float value) {
  const uint32_t u = std::bit_cast<uint32_t>(value);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x0040u);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

inline float f16_to_f32(uint16_t bits) {
  float f = support::f16_bits_to_f32(bits);
  if ((bits & 0x7FFFu) > 0x7C00u) {
    // Quiet a signalling NaN the way the IEEE conversion does.
    f = std::bit_cast<float>(std::bit_cast<uint32_t>(f) | 0x00400000u);
  }
  return f;
}

inline uint16_t f32_to_f16(float value) { return support::f32_to_f16_bits(value); }

// Storage tags for the two half-width float types.
struct F16 {
  uint16_t bits;
};
struct BF16 {
  uint16_t bits;
};

template <typename S>
struct Elem {
  using Compute = S;
  static S widen(S v) { return v; }
  static S narrow(S v) { return v; }
};
template <>
struct Elem<F16> {
  using Compute = float;
  static float widen(F16 v) { return f16_to_f32(v.bits); }
  static F16 narrow(float v) { return F16{f32_to_f16(v)}; }
};
template <>
struct Elem<BF16> {
  using Compute = float;
  static float widen(BF16 v) { return bf16_to_f32(v.bits); }
  static BF16 narrow(float v) { return BF16{f32_to_bf16(v)}; }
};

template <typename S>
inline S load_elem(const std::byte* p) {
  S v;
  std::memcpy(&v, p, sizeof(S));
  return v;
}
template <typename S>
inline void store_elem(std::byte* p, S v) {
  std::memcpy(p, &v, sizeof(S));
}

// Floating point to an integer type: truncation toward zero, saturated to
// the type's range, NaN giving 0.
template <typename I>
inline I saturate_cast(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLo = static_cast<double>(std::numeric_limits<I>::min());
  // max + 1 is a power of two and exact in double precision.
  constexpr double kHiExcl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  const double t = std::trunc(v);
  if (t < kLo) return std::numeric_limits<I>::min();
  if (t >= kHiExcl) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

}  // namespace ostrel::cpu::ew
