#include "ostrel/ep_cpu/kernels/elementwise/fast_paths.h"

#include <algorithm>

#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/ir/shape.h"
#include "support/same_elements.h"

namespace ostrel::cpu::ew {
namespace {

int fast_type(ir::DataType dtype) {
  switch (dtype) {
    case ir::DataType::Float32: return kFastF32;
    case ir::DataType::Float64: return kFastF64;
    case ir::DataType::Float16: return kFastF16;
    case ir::DataType::BFloat16: return kFastBF16;
    default: return -1;
  }
}

int fast_op(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::Sub: return kFastSub;
    case ArithmeticOp::Mul: return kFastMul;
    case ArithmeticOp::Div: return kFastDiv;
    case ArithmeticOp::Sum: return kFastAdd;
    default: return -1;
  }
}

bool same_extents(std::span<const uint64_t> a, std::span<const uint64_t> b) { return support::same_elements(a, b); }

// Both fast paths read and write raw memory, so views that failed their own
// checks, and mixed or unsupported types, are left to the general body.
bool usable(ArithmeticOp op, std::span<const Operand> inputs, const Output& output, int& type, int& fop) {
  if (inputs.size() != 2) return false;
  if (inputs[0].dtype != output.dtype || inputs[1].dtype != inputs[0].dtype) return false;
  if (inputs[0].invalid || inputs[1].invalid || output.invalid) return false;
  type = fast_type(output.dtype);
  fop = fast_op(op);
  return type >= 0 && fop >= 0;
}

// An operand of extents [C, 1, ..., 1] (leading ones aside) against an
// output whose axis at C's position has extent C: the output is [outer, C,
// inner] and the operand holds one value per channel. Answers C and inner.
bool channel_operand(const Operand& input, std::span<const uint64_t> output_extents, uint64_t& channels,
                     uint64_t& inner) {
  if (!ep::is_contiguous_layout(input.shape, input.strides)) return false;
  size_t first = 0;
  while (first < input.shape.size() && input.shape[first] == 1) ++first;
  const auto rest = input.shape.subspan(first);
  if (rest.size() < 2 || rest.size() > output_extents.size()) return false;
  for (size_t i = 1; i < rest.size(); ++i)
    if (rest[i] != 1) return false;
  const size_t axis = output_extents.size() - rest.size();
  if (rest[0] != output_extents[axis]) return false;
  channels = rest[0];
  inner = element_count(output_extents.subspan(axis + 1));
  return inner > 1;
}

}  // namespace

OperandPattern classify_operand(const Operand& input, std::span<const uint64_t> output_extents) {
  using Kind = OperandPattern::Kind;
  if (!ep::is_contiguous_layout(input.shape, input.strides)) return {Kind::Unsupported, 0};
  if (same_extents(input.shape, output_extents)) return {Kind::SameShape, 0};
  size_t first = 0;
  while (first < input.shape.size() && input.shape[first] == 1) ++first;
  const auto rest = input.shape.subspan(first);
  if (rest.size() > output_extents.size()) return {Kind::Unsupported, 0};
  if (!same_extents(rest, output_extents.subspan(output_extents.size() - rest.size()))) {
    return {Kind::Unsupported, 0};
  }
  return {Kind::Repeating, element_count(rest)};
}

bool binary_same_shape_path(ArithmeticOp op, std::span<const Operand> inputs, const Output& output) {
  int type = 0;
  int fop = 0;
  if (!usable(op, inputs, output, type, fop)) return false;
  for (const Operand& in : inputs) {
    if (!same_extents(in.shape, output.shape)) return false;
  }
  // Row-major blocks of one shape share their strides and start at element 0.
  if (!(output.dense && inputs[0].dense && inputs[1].dense)) {
    for (const Operand& in : inputs) {
      if (!support::same_elements(in.strides, output.strides)) return false;
    }
    if (!ir::is_dense_layout(output.shape, output.strides)) return false;
    // A dense layout with a negative stride does not start at element 0, so
    // the flat run forward from element 0 would leave the view.
    if (element_count(output.shape) > 1) {
      for (size_t i = 0; i < output.shape.size(); ++i) {
        if (output.shape[i] > 1 && output.strides[i] < 0) return false;
      }
    }
  }
  const uint64_t n = element_count(output.shape);
  const size_t width = ep::element_width(output.dtype);
  const uint64_t bytes = n * width;
  // The output may be an input itself (a run in place): each element is
  // read before it is written, by the same index.
  for (const Operand& in : inputs) {
    if (in.data != output.data && ranges_overlap(output.data, bytes, in.data, bytes)) return false;
  }
  if (n == 0) return true;
  const auto loop = fast_loops().vv[type][fop];
  const std::byte* a = inputs[0].data;
  const std::byte* b = inputs[1].data;
  std::byte* out = output.data;
  split_flat_run(n, 1, [&](uint64_t j0, uint64_t j1) {
    loop(a + j0 * width, b + j0 * width, out + j0 * width, j1 - j0);
  });
  return true;
}

bool binary_strided_path(ArithmeticOp op, std::span<const Operand> inputs, const Output& output) {
  int type = 0;
  int fop = 0;
  if (!usable(op, inputs, output, type, fop)) return false;
  if (!ep::is_contiguous_layout(output.shape, output.strides)) return false;
  const OperandPattern p0 = classify_operand(inputs[0], output.shape);
  const OperandPattern p1 = classify_operand(inputs[1], output.shape);
  using Kind = OperandPattern::Kind;
  // One full operand and one value per channel (a normalisation's scale or
  // shift over [N, C, H, W]): rows of the output against one value each.
  uint64_t channels = 0, inner = 0;
  const bool a_full = p0.kind == Kind::SameShape, b_full = p1.kind == Kind::SameShape;
  if ((a_full && channel_operand(inputs[1], output.shape, channels, inner)) ||
      (b_full && channel_operand(inputs[0], output.shape, channels, inner))) {
    const uint64_t n = element_count(output.shape);
    const size_t width = ep::element_width(output.dtype);
    for (size_t k = 0; k < 2; ++k) {
      const Operand& in = inputs[k];
      const bool full = k == 0 ? a_full : b_full;
      if (!(full && in.data == output.data) &&
          ranges_overlap(output.data, n * width, in.data, element_count(in.shape) * width))
        return false;
    }
    if (n == 0) return true;
    const std::byte* a = inputs[0].data;
    const std::byte* b = inputs[1].data;
    std::byte* out = output.data;
    const auto loop = a_full ? fast_loops().vs[type][fop] : fast_loops().sv[type][fop];
    split_flat_run(n / inner, inner, [&](uint64_t r0, uint64_t r1) {
      for (uint64_t r = r0; r < r1; ++r) {
        const uint64_t c = r % channels;
        if (a_full) {
          loop(a + r * inner * width, b + c * width, out + r * inner * width, inner);
        } else {
          loop(a + c * width, b + r * inner * width, out + r * inner * width, inner);
        }
      }
    });
    return true;
  }
  if (p0.kind == Kind::Unsupported || p1.kind == Kind::Unsupported) return false;
  if (p0.kind == Kind::SameShape && p1.kind == Kind::SameShape) return false;
  const uint64_t n = element_count(output.shape);
  const size_t width = ep::element_width(output.dtype);
  // A full operand may be the output itself (a run in place).
  for (size_t k = 0; k < 2; ++k) {
    const Operand& in = inputs[k];
    const bool full = (k == 0 ? p0 : p1).kind == Kind::SameShape;
    if (!(full && in.data == output.data) &&
        ranges_overlap(output.data, n * width, in.data, element_count(in.shape) * width))
      return false;
  }
  if (n == 0) return true;
  const uint64_t a_period = p0.kind == Kind::SameShape ? n : p0.period;
  const uint64_t b_period = p1.kind == Kind::SameShape ? n : p1.period;
  const FastLoops& loops = fast_loops();
  const std::byte* a = inputs[0].data;
  const std::byte* b = inputs[1].data;
  std::byte* out = output.data;
  if (a_period == n && b_period == 1) {
    const auto loop = loops.vs[type][fop];
    split_flat_run(n, 1, [&](uint64_t j0, uint64_t j1) {
      loop(a + j0 * width, b, out + j0 * width, j1 - j0);
    });
  } else if (a_period == 1 && b_period == n) {
    const auto loop = loops.sv[type][fop];
    split_flat_run(n, 1, [&](uint64_t j0, uint64_t j1) {
      loop(a, b + j0 * width, out + j0 * width, j1 - j0);
    });
  } else if (a_period == n || b_period == n) {
    // Blocks of the shorter period: the repeating input is read from its
    // start in every block.
    const bool a_full = a_period == n;
    const uint64_t period = a_full ? b_period : a_period;
    const uint64_t blocks = (n + period - 1) / period;
    const auto loop = loops.vv[type][fop];
    split_flat_run(blocks, period, [&](uint64_t k0, uint64_t k1) {
      for (uint64_t k = k0; k < k1; ++k) {
        const uint64_t start = k * period;
        const uint64_t m = std::min(period, n - start);
        if (a_full) {
          loop(a + start * width, b, out + start * width, m);
        } else {
          loop(a, b + start * width, out + start * width, m);
        }
      }
    });
  } else {
    loops.mod[type][fop](a, a_period, b, b_period, out, n);
  }
  return true;
}

}  // namespace ostrel::cpu::ew
