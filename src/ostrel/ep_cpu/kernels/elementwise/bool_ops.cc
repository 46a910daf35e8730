/*
 * Evaluates comparisons, logical operators and the Where selection along one common path: check
 * arity and dtypes, settle the strides, check the output's byte count, cut the index space into
 * runs, and hand the runs to an inner loop. Refusals are returned as errors before a ResultBuffer
 * is made. Equal and the ordering comparisons choose a loop by dtype and code and share
 * compare_body, while the others call their run function directly. Not walks its input's own
 * shape, and the rest broadcast to the output shape. The finish call on the ResultBuffer comes
 * last, and its result becomes the kernel's result.
 */
#include "ostrel/ep_cpu/kernels/elementwise/bool_ops.h"

#include <fmt/format.h>


#include "ostrel/ep_cpu/kernels/elementwise/loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"
#include "ostrel/ir/shape.h"

namespace ostrel::cpu {

// The check has to run first, because the strides are dereferenced below without a test of their
// own. For operand {3, 1} against output {2, 3, 4} the row-major strides {1, 1} become {0, 1, 0}:
// the added leading axis and the axis of extent 1 repeat, and the middle axis advances.
tl::expected<std::vector<int64_t>, ep::EpError> where_broadcast_strides(std::span<const uint64_t> operand_shape,
                                                                       std::span<const uint64_t> output_shape) {
  if (auto r = where_broadcast_check(operand_shape, output_shape); !r) return tl::unexpected(r.error());
  const std::vector<int64_t> own = ir::contiguous_strides(operand_shape);
  auto strides = ew::broadcast_axes(operand_shape, own, output_shape);
  return std::vector<int64_t>(strides->begin(), strides->end());
}

ep::EpResult<void> where_broadcast_check(std::span<const uint64_t> operand_shape,
                                         std::span<const uint64_t> output_shape) {
  const auto mismatch = ew::broadcast_mismatch(operand_shape, output_shape);
  if (!mismatch) return {};
  // The first offending output axis, with the operand axis it faces.
  const size_t i = *mismatch;
  // The operand is aligned to the trailing output axes. With a shorter operand the unsigned
  // subtraction wraps and adding i brings it back: {5} against {4, 3} fails at i = 1, and 1 - 2 +
  // 1 = 0 selects extent 5.
  const uint64_t d = operand_shape[operand_shape.size() - output_shape.size() + i];
  return tl::unexpected(ep::EpError::kernel_failed(fmt::format(
      "Where: operand shape {} is not broadcast-compatible with output shape {}. WHY: axis {} has extent {}, "
      "expected 1 or {}. HOW: reshape the operand to broadcast against the output.",
      ir::debug_extents(operand_shape), ir::debug_extents(output_shape), i, d, output_shape[i])));
}

}  // namespace ostrel::cpu

namespace ostrel::cpu::ew {

std::string_view comparison_op_name(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Greater: return "Greater";
    case ComparisonOp::GreaterOrEqual: return "GreaterOrEqual";
    case ComparisonOp::Less: return "Less";
    case ComparisonOp::LessOrEqual: return "LessOrEqual";
  }
  // Reached when op holds a byte outside the four enumerators, which a cast can produce, so error
  // texts still get a usable name.
  return "Comparison";
}

std::string_view logical_op_name(LogicalOp op) {
  switch (op) {
    case LogicalOp::And: return "And";
    case LogicalOp::Or: return "Or";
    case LogicalOp::Xor: return "Xor";
  }
  return "Logical";
}

namespace {

using ir::DataType;

// Callers must already have checked the arity, the Bool output and that a loop exists for the
// first operand's dtype and this code, since fn is called below without a null test.
EpResult<void> compare_body(std::string_view name, CompareCode code, std::span<const Operand> inputs,
                            const Output& out) {
  const DataType dtype = inputs[0].dtype;
  if (inputs[1].dtype != dtype) return tl::unexpected(operand_dtype_error(name, inputs[1].dtype, dtype));
  for (const Operand& in : inputs.first(2)) {
    if (auto ok = check_readable(in, dtype); !ok) return ok;
  }
  auto s0 = operand_strides(name, inputs[0], out.shape);
  if (!s0) return tl::unexpected(s0.error());
  auto s1 = operand_strides(name, inputs[1], out.shape);
  if (!s1) return tl::unexpected(s1.error());
  const uint64_t n = element_count(out.shape);
  // A Bool element takes one byte, so the element count is also the byte count.
  if (auto ok = check_write_bytes(out, n); !ok) return ok;

  const CompareFn fn = compare_loop(dtype, code);
  const int64_t w = static_cast<int64_t>(ep::element_width(dtype));
  ResultBuffer res(out, 1, inputs.first(2));
  // The order here fixes the meaning of off[k] and inner[k] in the run callback: index 0 is the
  // first operand, index 1 the second.
  const std::span<const int64_t> sources[2] = {*s0, *s1};
  const RunPlan plan = plan_runs(out.shape, sources);
  auto* r = reinterpret_cast<uint8_t*>(res.data());
  // Offsets count elements while data is addressed in bytes, hence the factor w: offset 3 in an
  // Int32 operand is 12 bytes in. A call writes just the m result bytes from r + pos, so separate
  // slices of the output do not overlap.
  for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
    fn(r + pos, inputs[0].data + off[0] * w, inner[0], inputs[1].data + off[1] * w, inner[1], m);
  });
  return res.finish(out);
}

}  // namespace

EpResult<void> equal_compute(std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("Equal", {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const Output& out = outputs[0];
  // The output dtype is tested before the element type, so a call that is wrong in both gets this
  // message.
  if (out.dtype != DataType::Bool) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "Equal: requires a Bool output, got {}. WHY: ONNX Equal produces boolean truth values. HOW: declare the "
        "output tensor as Bool.",
        out.dtype)));
  }
  // Looks at the first operand alone; compare_body then requires the second to have the same
  // dtype.
  if (compare_loop(inputs[0].dtype, CompareCode::Equal) == nullptr) {
    return tl::unexpected(unsupported_element_type_error("Equal", inputs[0].dtype));
  }
  return compare_body("Equal", CompareCode::Equal, inputs, out);
}

EpResult<void> comparison_compute(ComparisonOp op, std::span<const Operand> inputs,
                                  std::span<const Output> outputs) {
  const std::string_view name = comparison_op_name(op);
  if (auto ok = check_arity(name, {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const Output& out = outputs[0];
  if (out.dtype != DataType::Bool) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "{}: requires a Bool output, got {}. WHY: ONNX comparisons produce boolean truth values. HOW: declare the "
        "output tensor as Bool.",
        name, out.dtype)));
  }
  // Relies on CompareCode giving the four orderings the same numbers as ComparisonOp. Renumbering
  // one enum without the other would select the wrong loop.
  const auto code = static_cast<CompareCode>(op);
  if (compare_loop(inputs[0].dtype, code) == nullptr) {
    return tl::unexpected(unsupported_element_type_error(name, inputs[0].dtype));
  }
  return compare_body(name, code, inputs, out);
}

EpResult<void> logical_compute(LogicalOp op, std::span<const Operand> inputs, std::span<const Output> outputs) {
  const std::string_view name = logical_op_name(op);
  if (auto ok = check_arity(name, {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const Output& out = outputs[0];
  if (inputs[0].dtype != DataType::Bool || inputs[1].dtype != DataType::Bool || out.dtype != DataType::Bool) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "{}: requires Bool inputs and output, got inputs {}/{} and output {}. WHY: ONNX logical ops are defined "
        "only on booleans. HOW: feed Bool tensors.",
        name, inputs[0].dtype, inputs[1].dtype, out.dtype)));
  }
  // The dtypes are settled by now, so what remains is an error recorded on the view itself. It
  // must be returned before the view's strides are used.
  for (const Operand& in : inputs) {
    if (in.invalid) return tl::unexpected(*in.invalid);
  }
  auto s0 = operand_strides(name, inputs[0], out.shape);
  if (!s0) return tl::unexpected(s0.error());
  auto s1 = operand_strides(name, inputs[1], out.shape);
  if (!s1) return tl::unexpected(s1.error());
  if (auto ok = check_write_bytes(out, element_count(out.shape)); !ok) return ok;

  ResultBuffer res(out, 1, inputs);
  const std::span<const int64_t> sources[2] = {*s0, *s1};
  const RunPlan plan = plan_runs(out.shape, sources);
  auto* r = reinterpret_cast<uint8_t*>(res.data());
  const auto* a = reinterpret_cast<const uint8_t*>(inputs[0].data);
  const auto* b = reinterpret_cast<const uint8_t*>(inputs[1].data);
  // Bool elements are one byte wide, so element offsets serve directly as byte offsets. The op
  // number is passed on as an int and must match the numbering logical_run expects.
  for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
    logical_run(static_cast<int>(op), r + pos, a + off[0], inner[0], b + off[1], inner[1], m);
  });
  return res.finish(out);
}

EpResult<void> not_compute(std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("Not", {1, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const Operand& in = inputs[0];
  const Output& out = outputs[0];
  if (in.dtype != DataType::Bool || out.dtype != DataType::Bool) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "Not: requires Bool input and output, got input {} / output {}. WHY: `Not` is a logical op defined only on "
        "booleans. HOW: feed a Bool tensor.",
        in.dtype, out.dtype)));
  }
  if (in.invalid) return tl::unexpected(*in.invalid);
  const uint64_t n = element_count(in.shape);
  // The count comes from the input shape, and the output needs to match it in bytes, not in shape:
  // {2, 2} may be written to {4}, but an output of 3 elements is refused.
  if (auto ok = check_write_bytes(out, n); !ok) return ok;
  // Input and output positions agree in row-major order (equal counts).
  ResultBuffer res(out, 1, inputs.first(1));
  const std::span<const int64_t> sources[1] = {in.strides};
  const RunPlan plan = plan_runs(in.shape, sources);
  auto* r = reinterpret_cast<uint8_t*>(res.data());
  const auto* src = reinterpret_cast<const uint8_t*>(in.data);
  for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
    not_run(r + pos, src + off[0], inner[0], m);
  });
  return res.finish(out);
}

EpResult<void> where_compute(std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (auto ok = check_arity("Where", {3, 3}, inputs.size(), outputs.size()); !ok) return ok;
  const Operand& cond = inputs[0];
  const Operand& x = inputs[1];
  const Operand& y = inputs[2];
  const Output& out = outputs[0];
  if (cond.dtype != DataType::Bool) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "Where: condition must be Bool, got {}. WHY: `Where` selects on a boolean mask. HOW: pass a Bool condition "
        "tensor.",
        cond.dtype)));
  }
  if (x.dtype != out.dtype || y.dtype != out.dtype) {
    return tl::unexpected(EpError::kernel_failed(fmt::format(
        "Where: branch dtypes {}/{} must match output dtype {}. WHY: both branches feed one typed output. HOW: cast "
        "x and y to the output dtype.",
        x.dtype, y.dtype, out.dtype)));
  }
  // Selection copies whole elements without interpreting them, so the width is all it needs from
  // the dtype. A type without a fixed byte width, such as Int4, is refused here.
  auto width = element_byte_width(out.dtype);
  if (!width) return tl::unexpected(width.error());
  // Shapes first (on row-major strides: a view's own strides are only
  // trusted once the view has passed its checks), then the views.
  for (const Operand& in : inputs) {
    if (auto s = where_broadcast_check(in.shape, out.shape); !s) return s;
  }
  // Declared outside the loop because sources below holds spans into these strides, which have to
  // stay alive until the runs are done.
  AxisStrides strides[3];
  for (int k = 0; k < 3; ++k) {
    if (inputs[k].invalid) return tl::unexpected(*inputs[k].invalid);
    // An operand without elements has nothing to select from.
    auto s = operand_strides("Where", inputs[k], out.shape);
    if (!s) return tl::unexpected(s.error());
    strides[k] = std::move(*s);
  }
  const uint64_t n = element_count(out.shape);
  const size_t w = *width;
  if (auto ok = check_write_bytes(out, n * w); !ok) return ok;

  ResultBuffer res(out, w, inputs);
  const std::span<const int64_t> sources[3] = {strides[0], strides[1], strides[2]};
  const RunPlan plan = plan_runs(out.shape, sources);
  const auto* c = reinterpret_cast<const uint8_t*>(cond.data);
  const int64_t sw = static_cast<int64_t>(w);
  // The condition is one byte per element and takes its offset unscaled, while x, y and the output
  // scale by the element width. With Int64 data, condition {2, 1}, x {3} and output {2, 3},
  // position 3 starts row 1: it writes at byte 24, reads condition element 1 and starts x again at
  // 0.
  for_each_run(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
    where_run(w, res.data() + pos * w, c + off[0], inner[0], x.data + off[1] * sw, inner[1], y.data + off[2] * sw,
              inner[2], m);
  });
  return res.finish(out);
}

}  // namespace ostrel::cpu::ew
