/*
 * Reads a shift direction from a node and shifts one unsigned integer tensor by another.
 * parse_shift_direction turns the attribute into a ShiftDirection, which the caller then passes to
 * bit_shift_compute. That function checks the operand count and the types, picks a loop for the
 * element type and direction, and hands it to run_same_type_binary.
 */
#include "ostrel/ep_cpu/kernels/elementwise/bitshift.h"

#include <fmt/format.h>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::ew {

ep::EpResult<ShiftDirection> parse_shift_direction(const ep::KernelNodeInfo& node) {
  const ir::AttributeValue* attr = node.attribute("direction");
  // An attribute that is not a string is treated like a missing one, so both end in the "required"
  // error.
  const std::optional<std::string_view> text =
      attr != nullptr && attr->is<ir::AttributeValue::String>() ? attr->as_str() : std::nullopt;
  if (!text) return ep::kernel_failed("BitShift: direction attribute is required");
  if (*text == "LEFT") return ShiftDirection::Left;
  if (*text == "RIGHT") return ShiftDirection::Right;
  return ep::kernel_failed("BitShift: direction attribute must be LEFT or RIGHT");
}

namespace {

using ShiftFn = void (*)(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n);

// sa and sb count elements and may be 0 for a repeated value or negative, hence the signed
// offsets; dst is filled without gaps.
template <typename U, bool kRight>
void shift_run(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n) {
  constexpr uint64_t kBits = sizeof(U) * 8;
  const int64_t wa = sa * static_cast<int64_t>(sizeof(U));
  const int64_t wb = sb * static_cast<int64_t>(sizeof(U));
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t k = static_cast<int64_t>(i);
    const U x = load_elem<U>(a + k * wa);
    const U s = load_elem<U>(b + k * wb);
    U r = 0;
    // Shifting by the operand's width or more is undefined in C++, so such counts keep r at 0. The
    // cast drops bits promoted past U: for uint8_t, 0x81 << 1 is 0x102 and is stored as 0x02.
    if (static_cast<uint64_t>(s) < kBits) r = static_cast<U>(kRight ? x >> s : x << s);
    store_elem<U>(dst + i * sizeof(U), r);
  }
}

template <typename U>
ShiftFn pick(ShiftDirection d) {
  return d == ShiftDirection::Right ? &shift_run<U, true> : &shift_run<U, false>;
}

ShiftFn shift_loop(ir::DataType dtype, ShiftDirection d) {
  switch (dtype) {
    case ir::DataType::Uint8: return pick<uint8_t>(d);
    case ir::DataType::Uint16: return pick<uint16_t>(d);
    case ir::DataType::Uint32: return pick<uint32_t>(d);
    case ir::DataType::Uint64: return pick<uint64_t>(d);
    default: return nullptr;
  }
}

}  // namespace

EpResult<void> bit_shift_compute(ShiftDirection direction, std::span<const Operand> inputs,
                                 std::span<const Output> outputs) {
  if (auto ok = check_arity("BitShift", {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const ir::DataType dtype = inputs[0].dtype;
  const ShiftFn fn = shift_loop(dtype, direction);
  // A null loop marks a type outside the four unsigned ones, signed integers included.
  if (fn == nullptr) return tl::unexpected(unsupported_element_type_error("BitShift", dtype));
  if (inputs[1].dtype != dtype) return tl::unexpected(operand_dtype_error("BitShift", inputs[1].dtype, dtype));
  const Output& out = outputs[0];
  if (out.dtype != dtype) return tl::unexpected(EpError::kernel_failed("BitShift: output dtype must match input dtype"));
  return run_same_type_binary("BitShift", inputs, out, dtype, ep::element_width(dtype), fn);
}

}  // namespace ostrel::cpu::ew
