/*
 * Computes the Mod operator's elementwise remainder. The flag read from the node and the type of
 * the first operand together select one typed loop, held as a function pointer, so neither is
 * tested again per element. The arity and the operand types are checked before that pointer goes
 * to run_same_type_binary along with the operands and the output.
 */
#include "ostrel/ep_cpu/kernels/elementwise/mod.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::ew {

ep::EpResult<bool> parse_fmod(const ep::KernelNodeInfo& node) {
  const ir::AttributeValue* attr = node.attribute("fmod");
  if (attr == nullptr) return false;
  // Another kind of attribute yields null here, so a Float 1 is refused, not converted.
  const auto* i = attr->as<ir::AttributeValue::Int>();
  if (i == nullptr) return ep::kernel_failed("Mod: `fmod` must be an integer attribute");
  if (i->value != 0 && i->value != 1) {
    return ep::kernel_failed(fmt::format("Mod: `fmod` must be 0 or 1, got {}", i->value));
  }
  return i->value == 1;
}

namespace {

using ir::DataType;

// One remainder. kFloor: the sign of the divisor (floored division); else
// the sign of the dividend (truncating division).
template <typename S, bool kFloor>
inline S remainder_of(S a, S b) {
  if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
    return std::fmod(a, b);
  } else if constexpr (std::is_same_v<S, F16> || std::is_same_v<S, BF16>) {
    // The remainder is taken on the widened values and narrowed once at the end.
    return Elem<S>::narrow(std::fmod(Elem<S>::widen(a), Elem<S>::widen(b)));
  } else if constexpr (std::is_unsigned_v<S>) {
    // Integer % by 0 is undefined, so it is answered before the division.
    return b == 0 ? S{0} : static_cast<S>(a % b);
  } else {
    // -1 is answered here so that the minimum value never reaches a % b,
    // which would overflow.
    if (b == 0 || b == S(-1)) return 0;
    S r = static_cast<S>(a % b);
    if constexpr (kFloor) {
      // C++ gives r the sign of a. If that opposes b, adding b once moves it across: -7 by 3 has r
      // = -1, which becomes 2. Opposite signs also keep the sum in range.
      if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<S>(r + b);
    }
    return r;
  }
}

using ModFn = void (*)(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n);

template <typename S, bool kFloor>
void mod_run(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n) {
  const int64_t wa = sa * static_cast<int64_t>(sizeof(S));
  const int64_t wb = sb * static_cast<int64_t>(sizeof(S));
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t k = static_cast<int64_t>(i);
    // A stride of 0 rereads one element, while dst is dense. Both operands are read before the
    // result is stored.
    store_elem<S>(dst + i * sizeof(S), remainder_of<S, kFloor>(load_elem<S>(a + k * wa), load_elem<S>(b + k * wb)));
  }
}

template <typename S>
ModFn pick_int(bool fmod) {
  // The flag is inverted: fmod set means truncation, so kFloor is false.
  return fmod ? &mod_run<S, false> : &mod_run<S, true>;
}

ModFn integer_loop(DataType dtype, bool fmod) {
  switch (dtype) {
    case DataType::Int8: return pick_int<int8_t>(fmod);
    case DataType::Int16: return pick_int<int16_t>(fmod);
    case DataType::Int32: return pick_int<int32_t>(fmod);
    case DataType::Int64: return pick_int<int64_t>(fmod);
    // Unsigned remainders are the same under both conventions.
    case DataType::Uint8: return &mod_run<uint8_t, false>;
    case DataType::Uint16: return &mod_run<uint16_t, false>;
    case DataType::Uint32: return &mod_run<uint32_t, false>;
    case DataType::Uint64: return &mod_run<uint64_t, false>;
    default: return nullptr;
  }
}

ModFn float_loop(DataType dtype) {
  switch (dtype) {
    case DataType::Float32: return &mod_run<float, false>;
    case DataType::Float64: return &mod_run<double, false>;
    case DataType::Float16: return &mod_run<F16, false>;
    case DataType::BFloat16: return &mod_run<BF16, false>;
    default: return nullptr;
  }
}

}  // namespace

EpResult<void> mod_compute(bool fmod, std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("Mod", {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const DataType dtype = inputs[0].dtype;
  ModFn fn = integer_loop(dtype, fmod);
  if (fn == nullptr && fmod) fn = float_loop(dtype);
  if (fn == nullptr) {
    // With the flag clear, Bool ends here too, not only the floating-point types.
    if (!fmod) {
      return tl::unexpected(EpError::kernel_failed(fmt::format(
          "Mod: fmod=0 requires an integer dtype, got {}; floating-point Mod requires fmod=1", dtype)));
    }
    return tl::unexpected(unsupported_element_type_error("Mod", dtype));
  }
  // The loop reads both operands as one type, so a mixed pair must stop here.
  if (inputs[1].dtype != dtype) return tl::unexpected(operand_dtype_error("Mod", inputs[1].dtype, dtype));
  const Output& out = outputs[0];
  return run_same_type_binary("Mod", inputs, out, dtype, ep::element_width(dtype), fn);
}

}  // namespace ostrel::cpu::ew
