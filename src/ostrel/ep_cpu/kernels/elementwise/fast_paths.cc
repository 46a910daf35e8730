#include "ostrel/ep_cpu/kernels/elementwise/fast_paths.h"

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/ir/shape.h"
#include "support/same_elements.h"
#include "support/transpose4x4.h"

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

// Rows [r0, r1) and columns [c0, c1) of the transposed block out[r][c] =
// x[r + c * cs], moved as bits into `dst` (row r - r0, column c - c0; 4 x 4
// register transposes for 4-byte elements).
void transpose_tile(const std::byte* x, int64_t cs, uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1,
                    size_t width, std::byte* dst, uint64_t dst_row) {
  const int64_t w = static_cast<int64_t>(width);
  auto at = [&](uint64_t r, uint64_t c) { return x + (static_cast<int64_t>(c) * cs + static_cast<int64_t>(r)) * w; };
  uint64_t c = c0;
  if (width == 4) {
    for (; c + 4 <= c1; c += 4) {
      uint64_t r = r0;
      for (; r + 4 <= r1; r += 4)
        support::transpose_4x4_f32(at(r, c), cs * 4, dst + (r - r0) * dst_row + (c - c0) * 4, dst_row);
      for (; r < r1; ++r)
        for (uint64_t k = c; k < c + 4; ++k) std::memcpy(dst + (r - r0) * dst_row + (k - c0) * 4, at(r, k), 4);
    }
    // The last few columns element by element, at a width the compiler knows.
    for (; c < c1; ++c)
      for (uint64_t r = r0; r < r1; ++r) std::memcpy(dst + (r - r0) * dst_row + (c - c0) * 4, at(r, c), 4);
    return;
  }
  for (; c < c1; ++c)
    for (uint64_t r = r0; r < r1; ++r) std::memcpy(dst + (r - r0) * dst_row + (c - c0) * width, at(r, c), width);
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

bool binary_transposed_scalar_path(ArithmeticOp op, std::span<const Operand> inputs, const Output& output) {
  int type = 0;
  int fop = 0;
  if (!usable(op, inputs, output, type, fop)) return false;
  if (!ep::is_contiguous_layout(output.shape, output.strides)) return false;
  const size_t rank = output.shape.size();
  if (rank < 2) return false;
  const bool scalar_first = element_count(inputs[0].shape) == 1;
  const Operand& x = inputs[scalar_first ? 1 : 0];
  const Operand& s = inputs[scalar_first ? 0 : 1];
  if (element_count(s.shape) != 1 || !same_extents(x.shape, output.shape) || x.strides.size() != rank) return false;
  const uint64_t rows = output.shape[rank - 2], cols = output.shape[rank - 1];
  const int64_t cs = x.strides[rank - 1];
  // Small blocks gain nothing over the general walk.
  if (x.strides[rank - 2] != 1 || cs <= 1 || rows < 4 || cols < 4) return false;
  for (int64_t stride : x.strides)
    if (stride < 0) return false;
  const size_t width = ep::element_width(output.dtype);
  if (output_overlaps(output, width, x, width) || output_overlaps(output, width, s, width)) return false;
  const uint64_t n = element_count(output.shape);
  if (n == 0) return true;
  const auto loop = scalar_first ? fast_loops().sv[type][fop] : fast_loops().vs[type][fop];
  // Items of 64 output rows by 256 bytes of columns, transposed into a
  // small tile and combined from there into the output by the flat loop.
  // Within a block the items run along the rows first, so that the source,
  // the rows of the untransposed matrix, is read in address order.
  constexpr uint64_t kTileRows = 64;
  constexpr uint64_t kTileBytes = 256;
  const uint64_t tile_cols = kTileBytes / width;
  const uint64_t row_tiles = (rows + kTileRows - 1) / kTileRows;
  const uint64_t col_tiles = (cols + tile_cols - 1) / tile_cols;
  const uint64_t blocks = n / (rows * cols);
  const std::span<const uint64_t> outer = output.shape.first(rank - 2);
  split_flat_run(blocks * col_tiles * row_tiles, kTileRows * tile_cols, [&](uint64_t i0, uint64_t i1) {
    alignas(64) std::byte tile[kTileRows * kTileBytes];
    for (uint64_t item = i0; item < i1; ++item) {
      const uint64_t block = item / (col_tiles * row_tiles);
      const uint64_t c0 = item / row_tiles % col_tiles * tile_cols, c1 = std::min(cols, c0 + tile_cols);
      const uint64_t r0 = item % row_tiles * kTileRows, r1 = std::min(rows, r0 + kTileRows);
      int64_t offset = 0;
      uint64_t rest = block;
      for (size_t axis = outer.size(); axis-- > 0;) {
        offset += static_cast<int64_t>(rest % outer[axis]) * x.strides[axis];
        rest /= outer[axis];
      }
      std::byte* out = output.data + block * rows * cols * width;
      if (c0 == 0 && c1 == cols) {
        // Rows no wider than the tile: packed in the tile, the item's output
        // rows are one contiguous run, combined by one call of the flat loop.
        transpose_tile(x.data + offset * static_cast<int64_t>(width), cs, r0, r1, c0, c1, width, tile, cols * width);
        const uint64_t count = (r1 - r0) * cols;
        std::byte* dst = out + r0 * cols * width;
        if (scalar_first) {
          loop(s.data, tile, dst, count);
        } else {
          loop(tile, s.data, dst, count);
        }
        continue;
      }
      transpose_tile(x.data + offset * static_cast<int64_t>(width), cs, r0, r1, c0, c1, width, tile, kTileBytes);
      for (uint64_t r = r0; r < r1; ++r) {
        std::byte* dst = out + (r * cols + c0) * width;
        const std::byte* row = tile + (r - r0) * kTileBytes;
        if (scalar_first) {
          loop(s.data, row, dst, c1 - c0);
        } else {
          loop(row, s.data, dst, c1 - c0);
        }
      }
    }
  });
  return true;
}

}  // namespace ostrel::cpu::ew
