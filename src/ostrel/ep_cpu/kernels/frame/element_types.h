// Element-type dispatch of the front ends: the named sets of element types
// and one helper per set that maps a runtime DataType to the typed routine
// of a kernel, refusing every other type with the shared unsupported-type
// message. Kernels instantiate the routines in their own .cc files.
#pragma once

#include <string_view>
#include <utility>
#include <tl/expected.hpp>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/dtype.h"
#include "support/half.h"

namespace ostrel::cpu {

// Names an element's C++ type in a dispatch callback: fn(TypeTag<T>{}).
template <typename T>
struct TypeTag {
  using type = T;
};

// The float types that float front ends accept (computed in single
// precision unless an operator says otherwise).
constexpr bool is_float_type(ir::DataType d) {
  using enum ir::DataType;
  return d == Float32 || d == Float64 || d == Float16 || d == BFloat16;
}

// The float types of float-only kernels, which compute in single precision:
// Float32, Float16 and BFloat16 (no Float64).
constexpr bool is_float32_or_half(ir::DataType d) {
  using enum ir::DataType;
  return d == Float32 || d == Float16 || d == BFloat16;
}

// The half-precision types, computed in single precision.
constexpr bool is_half_type(ir::DataType d) { return d == ir::DataType::Float16 || d == ir::DataType::BFloat16; }

// The twelve numeric types of the arithmetic front ends.
constexpr bool is_numeric_type(ir::DataType d) {
  using enum ir::DataType;
  return is_float_type(d) || d == Int8 || d == Int16 || d == Int32 || d == Int64 || d == Uint8 || d == Uint16 ||
         d == Uint32 || d == Uint64;
}

// Calls fn(TypeTag<T>{}) for the C++ type of `dtype` among the float types
// (Float16 and BFloat16 as support::Float16 and support::BFloat16); any
// other type fails with unsupported_element_type_error(op, dtype). `fn`
// returns an ep::EpResult.
template <typename Fn>
auto dispatch_float_type(std::string_view op, ir::DataType dtype, Fn&& fn) -> decltype(fn(TypeTag<float>{})) {
  using enum ir::DataType;
  switch (dtype) {
    case Float32: return fn(TypeTag<float>{});
    case Float64: return fn(TypeTag<double>{});
    case Float16: return fn(TypeTag<support::Float16>{});
    case BFloat16: return fn(TypeTag<support::BFloat16>{});
    default: return tl::unexpected(ep::unsupported_element_type_error(op, dtype));
  }
}

// The same over the numeric types.
template <typename Fn>
auto dispatch_numeric_type(std::string_view op, ir::DataType dtype, Fn&& fn) -> decltype(fn(TypeTag<float>{})) {
  using enum ir::DataType;
  switch (dtype) {
    case Int8: return fn(TypeTag<int8_t>{});
    case Int16: return fn(TypeTag<int16_t>{});
    case Int32: return fn(TypeTag<int32_t>{});
    case Int64: return fn(TypeTag<int64_t>{});
    case Uint8: return fn(TypeTag<uint8_t>{});
    case Uint16: return fn(TypeTag<uint16_t>{});
    case Uint32: return fn(TypeTag<uint32_t>{});
    case Uint64: return fn(TypeTag<uint64_t>{});
    default: return dispatch_float_type(op, dtype, std::forward<Fn>(fn));
  }
}

}  // namespace ostrel::cpu
