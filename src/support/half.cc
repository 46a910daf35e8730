#include "support/half.h"

#include <bit>
#include <cmath>

namespace support {
namespace {

// Rounds a double (exact for every float and double input) to a binary
// format with `mant_bits` stored mantissa bits and exponent bias `bias`,
// returning sign-less bits. One rounding step, ties to even.
template <int kMantBits, int kExpBits>
uint16_t narrow_from_double(double v) {
  constexpr int kBias = (1 << (kExpBits - 1)) - 1;
  constexpr uint32_t kExpMax = (1u << kExpBits) - 1;
  uint64_t d = std::bit_cast<uint64_t>(v);
  uint16_t sign = static_cast<uint16_t>((d >> 63) << 15);
  uint64_t dexp = (d >> 52) & 0x7FF;
  uint64_t dman = d & ((uint64_t{1} << 52) - 1);
  if (dexp == 0x7FF) {
    if (dman == 0) return sign | static_cast<uint16_t>(kExpMax << kMantBits);
    // NaN: keep the top payload bits and set the quiet bit.
    uint16_t payload = static_cast<uint16_t>(dman >> (52 - kMantBits));
    payload |= static_cast<uint16_t>(1u << (kMantBits - 1));
    return sign | static_cast<uint16_t>(kExpMax << kMantBits) | payload;
  }
  if (dexp == 0 && dman == 0) return sign;
  // Value = 1.m * 2^(e) for normal doubles; double subnormals are far below
  // the target's smallest subnormal and round to zero.
  if (dexp == 0) return sign;
  int e = static_cast<int>(dexp) - 1023;
  uint64_t sig = dman | (uint64_t{1} << 52);  // 53 significant bits
  int target_exp = e + kBias;
  int shift;  // how many low bits of `sig` to drop
  if (target_exp >= 1) {
    shift = 52 - kMantBits;
  } else {
    shift = 52 - kMantBits + (1 - target_exp);
    target_exp = 0;
    if (shift > 60) return sign;  // far below half the smallest subnormal
  }
  uint64_t kept = sig >> shift;
  uint64_t rem = sig & ((uint64_t{1} << shift) - 1);
  uint64_t half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (kept & 1))) ++kept;
  uint64_t bits;
  if (target_exp == 0) {
    // Subnormal (kept may have carried into the normal range: still right).
    bits = kept;
  } else {
    // kept holds the implicit bit at position kMantBits (or kMantBits+1 after a carry).
    if (kept >> (kMantBits + 1)) {
      kept >>= 1;
      ++target_exp;
    }
    if (target_exp >= static_cast<int>(kExpMax)) return sign | static_cast<uint16_t>(kExpMax << kMantBits);
    bits = (static_cast<uint64_t>(target_exp) << kMantBits) | (kept & ((uint64_t{1} << kMantBits) - 1));
  }
  return sign | static_cast<uint16_t>(bits);
}

}  // namespace

uint16_t f64_to_f16_bits(double v) { return narrow_from_double<10, 5>(v); }
uint16_t f32_to_f16_bits(float v) { return narrow_from_double<10, 5>(static_cast<double>(v)); }

float f16_bits_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t man = h & 0x3FF;
  uint32_t out;
  if (exp == 0x1F) {
    out = sign | 0x7F800000u | (man << 13);
  } else if (exp == 0) {
    if (man == 0) {
      out = sign;
    } else {
      float f = std::ldexp(static_cast<float>(man), -24);
      return sign ? -f : f;
    }
  } else {
    out = sign | ((exp + 112) << 23) | (man << 13);
  }
  return std::bit_cast<float>(out);
}

uint16_t f32_to_bf16_bits(float v) {
  uint32_t u = std::bit_cast<uint32_t>(v);
  if ((u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0) {
    return static_cast<uint16_t>((u >> 16) | 0x0040u);
  }
  uint32_t rounding = 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<uint16_t>((u + rounding) >> 16);
}

uint16_t f64_to_bf16_bits(double v) { return narrow_from_double<7, 8>(v); }

float bf16_bits_to_f32(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

}  // namespace support
