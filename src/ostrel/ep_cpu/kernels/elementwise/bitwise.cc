/*
 * Computes bitwise And, Or, Xor and Not on integer tensors. The element type is reduced to its
 * width, because these operations give the same bits for signed and unsigned values, and the width
 * selects a loop instantiated for an unsigned type. The two-operand kernel leaves the walk over
 * broadcast operands to run_same_type_binary, while the Not kernel plans its runs itself and does
 * not broadcast. In both, the type checks come before an element is read.
 */
#include "ostrel/ep_cpu/kernels/elementwise/bitwise.h"

#include <fmt/format.h>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"

namespace ostrel::cpu::ew {

std::string_view bitwise_op_name(BitwiseOp op) {
  switch (op) {
    case BitwiseOp::And: return "BitwiseAnd";
    case BitwiseOp::Or: return "BitwiseOr";
    case BitwiseOp::Xor: return "BitwiseXor";
  }
  // Reached only when op holds a value outside the three enumerators.
  return "Bitwise";
}

namespace {

using ir::DataType;

// The element width of the eight integer types, 0 for every other type.
size_t integer_width(DataType dtype) {
  // The 0 for other types makes combine_loop and not_loop return null, which the kernels turn into
  // the unsupported type error.
  switch (dtype) {
    case DataType::Uint8:
    case DataType::Int8: return 1;
    case DataType::Uint16:
    case DataType::Int16: return 2;
    case DataType::Int32:
    case DataType::Uint32: return 4;
    case DataType::Int64:
    case DataType::Uint64: return 8;
    default: return 0;
  }
}

using CombineFn = void (*)(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb,
                           uint64_t n);

// Strides count elements and are scaled to bytes here; a stride of 0 repeats one element, and dst
// is written densely.
template <typename U, BitwiseOp kOp>
void combine_run(std::byte* dst, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n) {
  const int64_t wa = sa * static_cast<int64_t>(sizeof(U));
  const int64_t wb = sb * static_cast<int64_t>(sizeof(U));
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t k = static_cast<int64_t>(i);
    const U x = load_elem<U>(a + k * wa);
    const U y = load_elem<U>(b + k * wb);
    // Exactly one of the three branches is compiled in for each kOp and sets r. An operator added
    // to BitwiseOp needs its own branch, or r would be stored unset.
    U r;
    if constexpr (kOp == BitwiseOp::And) r = static_cast<U>(x & y);
    if constexpr (kOp == BitwiseOp::Or) r = static_cast<U>(x | y);
    if constexpr (kOp == BitwiseOp::Xor) r = static_cast<U>(x ^ y);
    store_elem<U>(dst + i * sizeof(U), r);
  }
}

template <typename U>
CombineFn pick(BitwiseOp op) {
  switch (op) {
    case BitwiseOp::And: return &combine_run<U, BitwiseOp::And>;
    case BitwiseOp::Or: return &combine_run<U, BitwiseOp::Or>;
    case BitwiseOp::Xor: return &combine_run<U, BitwiseOp::Xor>;
  }
  return nullptr;
}

CombineFn combine_loop(size_t width, BitwiseOp op) {
  switch (width) {
    case 1: return pick<uint8_t>(op);
    case 2: return pick<uint16_t>(op);
    case 4: return pick<uint32_t>(op);
    case 8: return pick<uint64_t>(op);
    default: return nullptr;
  }
}

using NotFn = void (*)(std::byte* dst, const std::byte* a, int64_t sa, uint64_t n);

// The cast matters for narrow types, since ~ works on the promoted int: for 0x0F it yields
// 0xFFFFFFF0, and the cast keeps 0xF0.
template <typename U>
void not_run(std::byte* dst, const std::byte* a, int64_t sa, uint64_t n) {
  const int64_t wa = sa * static_cast<int64_t>(sizeof(U));
  for (uint64_t i = 0; i < n; ++i) {
    store_elem<U>(dst + i * sizeof(U), static_cast<U>(~load_elem<U>(a + static_cast<int64_t>(i) * wa)));
  }
}

NotFn not_loop(size_t width) {
  switch (width) {
    case 1: return &not_run<uint8_t>;
    case 2: return &not_run<uint16_t>;
    case 4: return &not_run<uint32_t>;
    case 8: return &not_run<uint64_t>;
    default: return nullptr;
  }
}

EpError output_dtype_error(std::string_view op, DataType got, DataType expected) {
  return EpError::kernel_failed(fmt::format("{}: output dtype {} must match input dtype {}", op, got, expected));
}

}  // namespace

EpResult<void> bitwise_compute(BitwiseOp op, std::span<const Operand> inputs, std::span<const Output> outputs) {
  const std::string_view name = bitwise_op_name(op);
  if (auto ok = check_arity(name, {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const DataType dtype = inputs[0].dtype;
  const size_t w = integer_width(dtype);
  const CombineFn fn = combine_loop(w, op);
  // This test comes before the comparison of the operand types, so two Float32 operands are
  // refused as unsupported rather than passed on.
  if (fn == nullptr) return tl::unexpected(unsupported_element_type_error(name, dtype));
  if (inputs[1].dtype != dtype) return tl::unexpected(operand_dtype_error(name, inputs[1].dtype, dtype));
  const Output& out = outputs[0];
  if (out.dtype != dtype) return tl::unexpected(output_dtype_error(name, out.dtype, dtype));
  return run_same_type_binary(name, inputs, out, dtype, w, fn);
}

EpResult<void> bitwise_not_compute(std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("BitwiseNot", {1, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const Operand& in = inputs[0];
  const size_t w = integer_width(in.dtype);
  const NotFn fn = not_loop(w);
  if (fn == nullptr) return tl::unexpected(unsupported_element_type_error("BitwiseNot", in.dtype));
  const Output& out = outputs[0];
  if (out.dtype != in.dtype) return tl::unexpected(output_dtype_error("BitwiseNot", out.dtype, in.dtype));
  if (auto ok = check_readable(in, in.dtype); !ok) return ok;
  if (auto ok = check_writable(out, in.dtype); !ok) return ok;
  // No broadcasting: the output only has to hold as many elements, which it
  // receives in row-major order whatever its shape.
  const uint64_t m = element_count(in.shape);
  const uint64_t n = element_count(out.shape);
  // Only the counts are compared: an input of shape {2, 3} may fill an output of shape {6}, but
  // one of shape {1} does not spread over it.
  if (n != m) {
    return tl::unexpected(
        EpError::kernel_failed(fmt::format("output element count {} does not match produced {}", n, m)));
  }

  ResultBuffer res(out, w, inputs);
  const std::span<const int64_t> sources[1] = {in.strides};
  // The plan follows the input's shape and strides, so a strided input is cut into runs of
  // constant stride.
  const RunPlan plan = plan_runs(in.shape, sources);
  const int64_t sw = static_cast<int64_t>(w);
  for_each_run(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t k) {
    // pos counts elements already produced in row-major order and off[0] is the run's start in the
    // input, also in elements. Both are scaled by the width: for Int32, a run at pos 6 is written
    // 24 bytes into the buffer.
    fn(res.data() + pos * w, in.data + off[0] * sw, inner[0], k);
  });
  // finish must come after the last run, and its result is the result of the kernel.
  return res.finish(out);
}

}  // namespace ostrel::cpu::ew
