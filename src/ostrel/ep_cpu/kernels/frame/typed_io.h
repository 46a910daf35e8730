// Typed element reads and writes by C++ element type: the view reader and
// writer that serve T, for kernels written once as a template over the
// numeric types of element_types.h.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"
#include "support/half.h"

namespace ostrel::cpu {

// Every element of `view` in row-major order, as T (the view's type must be T's).
template <typename T>
ep::EpResult<std::vector<T>> read_values(const ep::TensorView& view) {
  if constexpr (std::is_same_v<T, float>) return view.values_f32();
  else if constexpr (std::is_same_v<T, double>) return view.values_f64();
  else if constexpr (std::is_same_v<T, support::Float16>) return view.values_f16();
  else if constexpr (std::is_same_v<T, support::BFloat16>) return view.values_bf16();
  else if constexpr (std::is_same_v<T, int8_t>) return view.values_i8();
  else if constexpr (std::is_same_v<T, int16_t>) return view.values_i16();
  else if constexpr (std::is_same_v<T, int32_t>) return view.values_i32();
  else if constexpr (std::is_same_v<T, int64_t>) return view.values_i64();
  else if constexpr (std::is_same_v<T, uint8_t>) return view.values_u8(ir::DataType::Uint8);
  else if constexpr (std::is_same_v<T, uint16_t>) return view.values_u16();
  else if constexpr (std::is_same_v<T, uint32_t>) return view.values_u32();
  else {
    static_assert(std::is_same_v<T, uint64_t>);
    return view.values_u64();
  }
}

// Stores `values` into `out` in row-major order.
template <typename T>
ep::EpResult<void> write_values(const ep::TensorViewMut& out, std::span<const T> values) {
  if constexpr (std::is_same_v<T, float>) return out.write_f32(values);
  else if constexpr (std::is_same_v<T, double>) return out.write_f64(values);
  else if constexpr (std::is_same_v<T, support::Float16>) return out.write_f16(values);
  else if constexpr (std::is_same_v<T, support::BFloat16>) return out.write_bf16(values);
  else if constexpr (std::is_same_v<T, int8_t>) return out.write_i8(values);
  else if constexpr (std::is_same_v<T, int16_t>) return out.write_i16(values);
  else if constexpr (std::is_same_v<T, int32_t>) return out.write_i32(values);
  else if constexpr (std::is_same_v<T, int64_t>) return out.write_i64(values);
  else if constexpr (std::is_same_v<T, uint8_t>) return out.write_u8(values);
  else if constexpr (std::is_same_v<T, uint16_t>) return out.write_u16(values);
  else if constexpr (std::is_same_v<T, uint32_t>) return out.write_u32(values);
  else {
    static_assert(std::is_same_v<T, uint64_t>);
    return out.write_u64(values);
  }
}

template <typename T>
constexpr bool is_half_type_v = std::is_same_v<T, support::Float16> || std::is_same_v<T, support::BFloat16>;

}  // namespace ostrel::cpu
