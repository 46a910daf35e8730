// Sorting floats by the IEEE total order with integer comparisons.
#pragma once

#include <bit>
#include <cstdint>

namespace support {

// The IEEE total order as a signed integer key: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
constexpr int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<int32_t>(x);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace support
