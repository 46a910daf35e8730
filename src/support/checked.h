// Checked integer arithmetic. Every element count, byte count and index
// conversion goes through these so that an overflow becomes a named error in
// the caller's own error type instead of a silent wrap.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>

namespace support {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Converts between integer types, refusing values that do not fit.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  To r;
  if (__builtin_add_overflow(v, From{0}, &r)) return std::nullopt;
  return r;
}

// Product of all values (1 for an empty list); nullopt on overflow or when a
// value is negative for a signed input.
template <std::integral T>
constexpr std::optional<T> checked_product(std::span<const T> values) {
  T acc = 1;
  for (T v : values) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) return std::nullopt;
    }
    auto next = checked_mul(acc, v);
    if (!next) return std::nullopt;
    acc = *next;
  }
  return acc;
}

template <std::integral T>
constexpr std::optional<T> checked_product(std::initializer_list<T> values) {
  return checked_product(std::span<const T>(values.begin(), values.size()));
}

}  // namespace support
