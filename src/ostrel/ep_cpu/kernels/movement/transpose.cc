// Transpose: the permutation is reduced to a canonical form (unit axes
// dropped, axes that stay adjacent merged) and then served by the cheapest
// of five moves: one copy, a gather of contiguous blocks, a tiled 2-D
// transpose, a batch of tiled 2-D transposes, or a general move in strided
// 2-D tiles. Every
// move is a byte move of one element width; large ones run on the task pool
// in chunks of about 64 KiB of output, and each output byte is computed the
// same way whichever thread writes it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"
#include "support/small_vec.h"
#include "support/transpose4x4.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Compared with the output size in bytes, not with an element count. kChunkTarget is in bytes too
// and is divided by the size of one block, row or matrix to get the items per chunk.
constexpr uint64_t kParallelThreshold = grain::kCopy.min_work;
constexpr uint64_t kChunkTarget = grain::kCopy.chunk;
// Tile side in elements, not bytes. As a multiple of 4 it lets a full tile split into whole 4 x 4
// blocks, so for 4-byte elements the scalar edge loops run only where a tile is cut short.
constexpr uint64_t kTile = 64;

// Rounds up without forming a + b - 1, which could wrap. b must not be zero, so callers pass at
// least 1. For example ceil_div(65536, 132) is 496 + 1 = 497.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Whether a move of `items` work items may go to the task pool; the pool is
// built on first use, so it is asked only for moves large enough to split.
bool may_split(uint64_t items, bool large) {
  // The cheap tests come first, so a small move returns before process_task_pool() is reached. A
  // move that already runs inside a task stays on its own thread instead of splitting again.
  if (!large || items < 2 || in_task_body() || in_runtime_task()) return false;
  return process_task_pool().workers > 0;
}

// Runs body(first, end) over chunks of `per_chunk` items on the task pool.
template <class Body>
void run_chunks(uint64_t items, uint64_t per_chunk, const Body& body) {
  // The bodies passed in read their two arguments as chunk numbers, not item numbers. They
  // multiply them by the chunk size to find their range and clamp its end, since the last chunk
  // may be short.
  parallel_for(items, per_chunk, 1, body, &process_task_pool());
}

// A memcpy of constant size makes no demand on alignment, which matters because the buffers are
// plain bytes and need not start at a multiple of W.
template <size_t W>
inline void move_one(std::byte* dst, const std::byte* src) {
  std::memcpy(dst, src, W);
}

// Calls fn(std::integral_constant<size_t, W>) for the element width.
template <class Fn>
void with_width(uint64_t w, Fn&& fn) {
  // Turns the run-time width into a compile-time constant so that the inner loops copy fixed
  // sizes. Other widths throw; copy_permuted_view tests the width itself first and returns false
  // instead.
  switch (w) {
    case 1: return fn(std::integral_constant<size_t, 1>{});
    case 2: return fn(std::integral_constant<size_t, 2>{});
    case 4: return fn(std::integral_constant<size_t, 4>{});
    case 8: return fn(std::integral_constant<size_t, 8>{});
    case 16: return fn(std::integral_constant<size_t, 16>{});
    default: throw support::InternalError("transpose element width must be 1, 2, 4, 8 or 16");
  }
}

using support::transpose_4x4_f32;

// The source is rows x cols, and output row i is source column i, `rows` elements long. dst begins
// at output row first_row, so writes subtract first_row while reads use the full i. With rows = 2
// and cols = 3, output row 1 reads source elements 1 and 4.
template <size_t W>
void transpose_2d_tiles(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols, uint64_t first_row,
                        uint64_t row_count) {
  const uint64_t out_row_bytes = rows * W;
  const uint64_t end_row = first_row + row_count;
  for (uint64_t i0 = first_row; i0 < end_row; i0 += kTile) {
    const uint64_t i1 = std::min(i0 + kTile, end_row);
    for (uint64_t j0 = 0; j0 < rows; j0 += kTile) {
      const uint64_t j1 = std::min(j0 + kTile, rows);
      uint64_t i = i0;
      // The width alone selects this path, so int32 data goes through the f32 kernel just as
      // floats do.
      if constexpr (W == 4) {
        // Whole 4 x 4 blocks first; the scalar loop below takes the edges.
        const uint64_t j4 = j0 + (j1 - j0) / 4 * 4;
        for (; i + 4 <= i1; i += 4) {
          std::byte* out = dst + (i - first_row) * out_row_bytes;
          uint64_t j = j0;
          for (; j < j4; j += 4) transpose_4x4_f32(src + (j * cols + i) * W, cols * W, out + j * W, out_row_bytes);
          // j has stopped at j4, so this finishes the last zero to three columns of the same four
          // output rows.
          for (uint64_t r = 0; r < 4; ++r)
            for (uint64_t jj = j; jj < j1; ++jj)
              move_one<W>(out + r * out_row_bytes + jj * W, src + (jj * cols + i + r) * W);
        }
      }
      // With 4-byte elements at most three rows are left here. With other widths i is still i0,
      // and this loop moves the whole tile.
      for (; i < i1; ++i) {
        std::byte* out = dst + (i - first_row) * out_row_bytes;
        for (uint64_t j = j0; j < j1; ++j) move_one<W>(out + j * W, src + (j * cols + i) * W);
      }
    }
  }
}

// One 2-D block of the general move: output rows along the input's
// innermost axis (stride 1 in the source), output columns along the
// output's innermost axis (stride 1 in the destination), in 64 x 64 tiles so
// that both sides touch whole cache lines.
template <size_t W>
void strided_tiles(const std::byte* src, std::byte* dst, uint64_t cols, uint64_t rows, uint64_t src_col_stride,
                   uint64_t dst_row_stride) {
  // Output element (j, i) is read at source element j + i * src_col_stride and written at
  // destination element j * dst_row_stride + i. Both strides count elements and are scaled by W at
  // each use.
  for (uint64_t j0 = 0; j0 < rows; j0 += kTile) {
    const uint64_t j1 = std::min(j0 + kTile, rows);
    for (uint64_t i0 = 0; i0 < cols; i0 += kTile) {
      const uint64_t i1 = std::min(i0 + kTile, cols);
      uint64_t j = j0;
      if constexpr (W == 4) {
        const uint64_t i4 = i0 + (i1 - i0) / 4 * 4;
        // Four output rows at a time: the source advances by src_col_stride between values of i
        // and the destination by dst_row_stride between values of j, so these are the row
        // distances handed to the 4 x 4 kernel.
        for (; j + 4 <= j1; j += 4) {
          uint64_t i = i0;
          for (; i < i4; i += 4)
            transpose_4x4_f32(src + (j + i * src_col_stride) * W, src_col_stride * W,
                              dst + (j * dst_row_stride + i) * W, dst_row_stride * W);
          for (uint64_t r = 0; r < 4; ++r)
            for (uint64_t ii = i; ii < i1; ++ii)
              move_one<W>(dst + ((j + r) * dst_row_stride + ii) * W, src + (j + r + ii * src_col_stride) * W);
        }
      }
      for (; j < j1; ++j) {
        std::byte* out = dst + j * dst_row_stride * W;
        for (uint64_t i = i0; i < i1; ++i) move_one<W>(out + i * W, src + (j + i * src_col_stride) * W);
      }
    }
  }
}

// The reduced permutation: no unit axes, no two output-adjacent axes that
// are also input-adjacent.
struct Canonical {
  // Indexed by reduced input axis. Extents are above 1 here, because unit axes are dropped and
  // empty tensors never get this far.
  std::vector<uint64_t> shape;  // input-axis order
  // perm[k] is the reduced input axis at output position k, so the output extent there is
  // shape[perm[k]].
  std::vector<uint64_t> perm;   // output order
};

// Replaces each axis number by its rank among those present and leaves the order of the pairs
// alone: axes 4, 0, 2 become 2, 0, 1. The axes must be distinct, or two pairs would get the same
// rank.
void renumber(std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::vector<uint64_t> axes;
  axes.reserve(pairs.size());
  for (const auto& p : pairs) axes.push_back(p.first);
  std::sort(axes.begin(), axes.end());
  for (auto& p : pairs) p.first = static_cast<uint64_t>(std::lower_bound(axes.begin(), axes.end(), p.first) - axes.begin());
}

// Example: shape {2, 3, 4, 5} with perm {2, 3, 0, 1} gives pairs (2,4) (3,5) (0,2) (1,3). They
// merge to (3,20) (1,6) and renumber to (1,20) (0,6), so the result is shape {6, 20} with perm {1,
// 0}, a plain 2-D transpose.
Canonical canonicalize(std::span<const uint64_t> shape, std::span<const uint64_t> perm) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (input axis, extent) in output order
  for (uint64_t a : perm)
    if (shape[a] != 1) pairs.emplace_back(a, shape[a]);
  // Must precede the merge, which looks for consecutive axis numbers. With shape {2, 1, 3} and
  // perm {0, 2, 1}, axes 0 and 2 become neighbours only once the gap left by the unit axis is
  // closed.
  renumber(pairs);
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& p : pairs) {
    if (!merged.empty() && p.first == merged.back().first + 1) {
      // A merged group carries the number of its last axis, so the next pair is compared with the
      // right neighbour. The extents' product cannot overflow, as transpose_permute has already
      // checked the product of the whole shape.
      merged.back().first = p.first;
      merged.back().second *= p.second;
    } else {
      merged.push_back(p);
    }
  }
  // Merging leaves gaps in the numbers again, and the loop below uses them as indexes into
  // c.shape.
  renumber(merged);
  Canonical c;
  c.shape.assign(merged.size(), 0);
  for (const auto& [pos, extent] : merged) {
    c.perm.push_back(pos);
    c.shape[pos] = extent;
  }
  return c;
}

// Blocks of B bytes gathered in output order; chunk slices start at a block.
struct BlockGather {
  std::vector<uint64_t> outer;    // output shape of the outer axes
  // Counted in blocks; copy_chunk multiplies by block_bytes when it forms the address.
  std::vector<uint64_t> strides;  // input block stride per outer output axis
  uint64_t block_bytes;
  const std::byte* src;

  // Splits first_block into one index per outer axis, last axis fastest, so a chunk can start
  // anywhere without walking the blocks before it. With outer {3, 4} and strides {1, 3}, block 7
  // has index {1, 3} and reads source block 1 * 1 + 3 * 3 = 10.
  void copy_chunk(std::span<std::byte> dst, uint64_t first_block) const {
    const size_t q = outer.size();
    std::vector<uint64_t> index(q, 0);
    uint64_t rest = first_block, offset = 0;
    for (size_t k = q; k-- > 0;) {
      index[k] = rest % outer[k];
      rest /= outer[k];
      offset += index[k] * strides[k];
    }
    // dst must hold a whole number of blocks, and its size alone decides how many are copied.
    for (uint64_t pos = 0; pos < dst.size(); pos += block_bytes) {
      std::memcpy(dst.data() + pos, src + offset * block_bytes, block_bytes);
      for (size_t k = q; k-- > 0;) {
        offset += strides[k];
        if (++index[k] < outer[k]) break;
        // The axis has run off its end: take back its full span, reset its index and let the next
        // outer axis step. After the last block of all, each axis wraps to zero, which does no
        // harm as the loop then ends.
        offset -= strides[k] * outer[k];
        index[k] = 0;
      }
    }
  }
};

// Needs a permutation that leaves axes q and up in place, since those form the block. For shape
// {300, 40, 33}, perm {1, 0, 2} and 4-byte elements, a block is 132 bytes, outer is {40, 300} and
// the strides are {1, 40}.
void block_gather(const Canonical& c, size_t q, std::span<const std::byte> src, std::span<std::byte> dst, uint64_t w) {
  const size_t m = c.shape.size();
  uint64_t block = w;
  for (size_t k = q; k < m; ++k) block *= c.shape[k];
  // Strides over the first q axes alone come out in units of blocks, as BlockGather expects.
  const auto in_strides = row_major_strides(std::span<const uint64_t>(c.shape).first(q));
  BlockGather g{{}, {}, block, src.data()};
  uint64_t blocks = 1;
  for (size_t k = 0; k < q; ++k) {
    g.outer.push_back(c.shape[c.perm[k]]);
    g.strides.push_back(in_strides[c.perm[k]]);
    blocks *= g.outer.back();
  }
  if (!may_split(blocks, dst.size() >= kParallelThreshold)) return g.copy_chunk(dst, 0);
  // At least one block per chunk even if a block exceeds the target, and at most all of them,
  // which keeps chunk_bytes within dst.
  const uint64_t per_chunk = std::clamp<uint64_t>(ceil_div(kChunkTarget, std::max<uint64_t>(block, 1)), 1, blocks);
  const uint64_t chunk_bytes = per_chunk * block;
  run_chunks(blocks, per_chunk, [&](uint64_t c0, uint64_t c1) {
    // Chunks are whole blocks and cover separate ranges of dst, so the threads need no locking.
    // The min cuts the last chunk to the end of dst.
    const uint64_t begin = c0 * chunk_bytes, end = std::min<uint64_t>(dst.size(), c1 * chunk_bytes);
    g.copy_chunk(dst.subspan(begin, end - begin), c0 * per_chunk);
  });
}

// Splits by output rows, that is by source columns: each chunk writes one contiguous run of dst
// but reads from the entire source. transpose_2d_blocked works out its row count from the length
// of the subspan.
void transpose_2d(std::span<const std::byte> src, std::span<std::byte> dst, uint64_t rows, uint64_t cols, uint64_t w) {
  const uint64_t row_bytes = rows * w;
  if (!may_split(cols, dst.size() >= kParallelThreshold)) return transpose_2d_blocked(src, dst, rows, cols, w, 0);
  const uint64_t per_chunk = std::clamp<uint64_t>(ceil_div(kChunkTarget, std::max<uint64_t>(row_bytes, 1)), 1, cols);
  const uint64_t chunk_bytes = per_chunk * row_bytes;
  run_chunks(cols, per_chunk, [&](uint64_t c0, uint64_t c1) {
    const uint64_t begin = c0 * chunk_bytes, end = std::min<uint64_t>(dst.size(), c1 * chunk_bytes);
    transpose_2d_blocked(src, dst.subspan(begin, end - begin), rows, cols, w, c0 * per_chunk);
  });
}

// The leading axes stay in place, so matrix g lies at the same byte offset in source and
// destination and can be moved on its own. rows and cols describe the source matrix; the output
// matrix is cols x rows.
void batched_2d(const Canonical& c, std::span<const std::byte> src, std::span<std::byte> dst, uint64_t w) {
  const size_t m = c.shape.size();
  const uint64_t rows = c.shape[m - 2], cols = c.shape[m - 1];
  uint64_t matrices = 1;
  for (size_t k = 0; k + 2 < m; ++k) matrices *= c.shape[k];
  const uint64_t matrix_bytes = w * rows * cols;
  auto run = [&](uint64_t g0, uint64_t g1) {
    for (uint64_t g = g0; g < g1; ++g)
      transpose_2d_blocked(src.subspan(g * matrix_bytes, matrix_bytes), dst.subspan(g * matrix_bytes, matrix_bytes),
                           rows, cols, w, 0);
  };
  if (!may_split(matrices, dst.size() >= kParallelThreshold)) {
    // Each matrix alone may still be large enough to split.
    for (uint64_t g = 0; g < matrices; ++g)
      transpose_2d(src.subspan(g * matrix_bytes, matrix_bytes), dst.subspan(g * matrix_bytes, matrix_bytes), rows,
                   cols, w);
    return;
  }
  // A matrix larger than the target gives one matrix per chunk. Smaller ones are grouped until a
  // chunk reaches the target.
  const uint64_t per_chunk =
      std::clamp<uint64_t>(ceil_div(kChunkTarget, std::max<uint64_t>(matrix_bytes, 1)), 1, matrices);
  run_chunks(matrices, per_chunk, [&](uint64_t c0, uint64_t c1) {
    run(c0 * per_chunk, std::min(matrices, c1 * per_chunk));
  });
}

// Every other permutation: the input's innermost axis sits at output
// position p < m-1 and the output's innermost axis is input axis a. Each
// position of the remaining axes owns one strided 2-D block, and blocks of
// different positions write disjoint elements, so they split freely.
void general_move(const Canonical& c, std::span<const std::byte> src, std::span<std::byte> dst, uint64_t w) {
  const size_t m = c.shape.size();
  const auto in_strides = row_major_strides(c.shape);
  std::vector<uint64_t> out_shape(m);
  for (size_t k = 0; k < m; ++k) out_shape[k] = c.shape[c.perm[k]];
  const auto out_strides = row_major_strides(out_shape);
  // transpose_permute has already sent off the case where the input's last axis stays last, so p
  // differs from m - 1 and rows and cols belong to two different axes.
  const size_t p = static_cast<size_t>(std::find(c.perm.begin(), c.perm.end(), m - 1) - c.perm.begin());
  const uint64_t cols = out_shape[m - 1], rows = out_shape[p];
  const uint64_t src_col_stride = in_strides[c.perm[m - 1]], dst_row_stride = out_strides[p];
  std::vector<uint64_t> outer, outer_in, outer_out;  // extents and strides of the remaining axes
  uint64_t blocks = 1;
  for (size_t k = 0; k + 1 < m; ++k) {
    if (k == p) continue;
    outer.push_back(out_shape[k]);
    outer_in.push_back(in_strides[c.perm[k]]);
    outer_out.push_back(out_strides[k]);
    blocks *= out_shape[k];
  }
  auto run = [&](uint64_t first, uint64_t end) {
    const size_t q = outer.size();
    std::vector<uint64_t> index(q, 0);
    // Finds the source and destination offsets of block `first` from its number, as BlockGather
    // does, so each chunk keeps its own index state.
    uint64_t rest = first, in_off = 0, out_off = 0;
    for (size_t k = q; k-- > 0;) {
      index[k] = rest % outer[k];
      rest /= outer[k];
      in_off += index[k] * outer_in[k];
      out_off += index[k] * outer_out[k];
    }
    // The width is resolved once per run, outside the block loop. The offsets stay in elements and
    // are scaled by W only when an address is formed.
    with_width(w, [&](auto width) {
      constexpr size_t W = decltype(width)::value;
      for (uint64_t g = first; g < end; ++g) {
        strided_tiles<W>(src.data() + in_off * W, dst.data() + out_off * W, cols, rows, src_col_stride,
                         dst_row_stride);
        for (size_t k = q; k-- > 0;) {
          // Both offsets follow the same index, so they must step and wrap together.
          in_off += outer_in[k];
          out_off += outer_out[k];
          if (++index[k] < outer[k]) break;
          in_off -= outer_in[k] * outer[k];
          out_off -= outer_out[k] * outer[k];
          index[k] = 0;
        }
      }
    });
  };
  if (!may_split(blocks, dst.size() >= kParallelThreshold)) return run(0, blocks);
  const uint64_t block_bytes = cols * rows * w;
  const uint64_t per_chunk = std::clamp<uint64_t>(ceil_div(kChunkTarget, std::max<uint64_t>(block_bytes, 1)), 1, blocks);
  // Each chunk gets the whole dst, not a subspan, because the rows of one block are interleaved
  // with those of other blocks.
  run_chunks(blocks, per_chunk, [&](uint64_t c0, uint64_t c1) { run(c0 * per_chunk, std::min(blocks, c1 * per_chunk)); });
}

}  // namespace

// src is the whole rows x cols matrix, while dst holds only the output rows from first_row on; its
// length sets how many are written. The invariant keeps that range within the cols output rows and
// the reads within src.
void transpose_2d_blocked(std::span<const std::byte> src, std::span<std::byte> dst, uint64_t rows, uint64_t cols,
                          uint64_t w, uint64_t first_row) {
  const uint64_t row_bytes = rows * w;
  if (row_bytes == 0) return;
  const uint64_t row_count = dst.size() / row_bytes;
  support::check_invariant(first_row + row_count <= cols && src.size() >= rows * cols * w,
                           "transpose tile range exceeds the matrix");
  with_width(w, [&](auto width) {
    transpose_2d_tiles<decltype(width)::value>(src.data(), dst.data(), rows, cols, first_row, row_count);
  });
}

// The checks come before the first write. Afterwards the permutation is reduced and the cases are
// tried from cheapest to most general, each relying on the earlier ones having been ruled out. The
// buffers must not overlap, since the moves read the source while they write.
void transpose_permute(std::span<const std::byte> src, std::span<std::byte> dst, std::span<const uint64_t> shape,
                       std::span<const uint64_t> perm, uint64_t w) {
  support::check_invariant(src.size() == dst.size() && perm.size() == shape.size(),
                           "transpose source, destination and permutation must agree");
  // Both products are overflow-checked, so a wrapped size cannot happen to match src.size().
  auto count = support::checked_product(shape);
  auto bytes = count ? support::checked_mul(*count, w) : std::nullopt;
  support::check_invariant(bytes && *bytes == src.size(), "transpose buffers must hold exactly the tensor's bytes");
  std::vector<bool> seen(perm.size(), false);
  // With the lengths equal, in range and no repeats together mean that each axis appears exactly
  // once.
  for (uint64_t a : perm) {
    support::check_invariant(a < perm.size() && !seen[a], "transpose permutation must be a permutation of the axes");
    seen[a] = true;
  }
  // Empty tensors leave here, so the code below can count on nonzero extents, blocks and strides.
  if (dst.empty()) return;
  const Canonical c = canonicalize(shape, perm);
  const size_t m = c.perm.size();
  bool identity = true;
  for (size_t k = 0; k < m; ++k) identity = identity && c.perm[k] == k;
  // m is 0 when all extents are 1 and 1 when the rest merged into a single run. Shape {1, 1, 5}
  // with perm {2, 0, 1} ends here as one copy.
  if (m <= 1 || identity) {
    std::memcpy(dst.data(), src.data(), dst.size());
    return;
  }
  if (c.perm[m - 1] == m - 1) return block_gather(c, m - 1, src, dst, w);
  // With two axes left and the identity ruled out, the permutation can only be {1, 0}.
  if (m == 2) return transpose_2d(src, dst, c.shape[0], c.shape[1], w);
  // Batched means that only the last two axes swap, as in {8, 200, 130} with perm {0, 2, 1}. With
  // perm {1, 0, 3, 2} the leading axes move as well, so general_move takes it.
  bool batched = c.perm[m - 2] == m - 1 && c.perm[m - 1] == m - 2;
  for (size_t k = 0; k + 2 < m; ++k) batched = batched && c.perm[k] == k;
  if (batched) return batched_2d(c, src, dst, w);
  general_move(c, src, dst, w);
}

// Finds a dense row-major tensor and the permutation of it that yields this view. Shape {2, 3}
// with strides {1, 2} gives dense {3, 2}, perm {1, 0} and count 6. Views with gaps, repeated
// elements or negative strides return nullopt, and so do views with a zero extent.
std::optional<DensePermutation> dense_permutation(std::span<const uint64_t> shape, std::span<const int64_t> strides) {
  if (strides.size() != shape.size()) return std::nullopt;
  // The axes of more than one element, and the order in which a dense
  // tensor holds them (largest stride first).
  std::vector<size_t> axes;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return std::nullopt;
    if (shape[i] != 1) axes.push_back(i);
  }
  std::vector<size_t> order(axes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // order holds positions within axes, not axis numbers, hence the double lookup here and below.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return strides[axes[x]] > strides[axes[y]]; });
  DensePermutation p{std::vector<uint64_t>(axes.size()), std::vector<uint64_t>(axes.size()), 0};
  int64_t step = 1;
  for (size_t d = order.size(); d-- > 0;) {
    const size_t axis = axes[order[d]];
    // Going from the innermost axis outwards, each stride must equal the number of elements
    // already covered. A broadcast stride of 0 or a padded row fails here.
    if (strides[axis] != step) return std::nullopt;
    p.dense[d] = shape[axis];
    p.perm[order[d]] = d;
    step *= static_cast<int64_t>(shape[axis]);
  }
  p.count = static_cast<uint64_t>(step);
  return p;
}

// Returns false, with dst untouched, for views it does not serve, contiguous ones included, so the
// caller can pick another way. True means that dst is completely written.
bool copy_permuted_view(const TensorView& input, std::span<std::byte> dst) {
  const uint64_t w = ep::element_width(input.dtype);
  if (w != 1 && w != 2 && w != 4 && w != 8 && w != 16) return false;
  if (input.is_contiguous() || !input.validate() || !input.check_access()) return false;
  const auto p = dense_permutation(input.shape, input.strides);
  if (!p || p->count * w != dst.size()) return false;
  // The strides are dense and positive, so the view's elements fill exactly dst.size() bytes from
  // base() on, and they can be read as one span.
  transpose_permute(std::span(input.base(), dst.size()), dst, p->dense, p->perm, w);
  return true;
}

// Decides whether the result may be written straight into the output. False is not an error:
// execute then stages the result and write_output_bytes deals with the output.
bool transpose_output_check(const TensorView& input, const TensorViewMut& output, uint64_t byte_count) {
  if (!output.validate() || !output.is_contiguous() || !ep::is_host_addressable(output.device)) return false;
  if (output.dtype != input.dtype) return false;
  const uint64_t w = ep::element_width(output.dtype);
  auto count = output.checked_numel();
  auto bytes = count ? support::checked_mul(*count, w) : std::nullopt;
  // Only the byte total is compared, not the shape, so a {6} output can receive a {3, 2} result of
  // the same type.
  if (w == 0 || !bytes || *bytes != byte_count) return false;
  // The output's allocation must hold the result.
  auto out_end = support::checked_add(output.byte_offset, byte_count);
  if (!out_end || *out_end > output.data_len) return false;
  // Address ranges saturate at UINTPTR_MAX instead of wrapping, so an overflowing end cannot look
  // as if it lay below the other range. Using byte_count for the input as well relies on the input
  // being contiguous, which execute tests first.
  auto range = [byte_count](const void* data, uint64_t offset) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    uintptr_t start, end;
    if (__builtin_add_overflow(begin, offset, &start)) start = UINTPTR_MAX;
    if (__builtin_add_overflow(start, byte_count, &end)) end = UINTPTR_MAX;
    return std::pair(start, end);
  };
  const auto [os, oe] = range(output.data, output.byte_offset);
  const auto [is, ie] = range(input.data, input.byte_offset);
  // The ranges are half-open, so buffers that merely touch count as disjoint.
  return oe <= is || ie <= os;
}

namespace {

// Holds just the optional permutation and checks it on each call, because the rank is known only
// from the input. execute moves the data, while view_outputs describes the same result as a
// relabelled view of the input; both get their axes from resolve.
class TransposeKernel final : public FrontEndKernel<TransposeKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit TransposeKernel(std::optional<std::vector<int64_t>> perm) : perm_(std::move(perm)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Transpose", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& input = inputs[0];
    const TensorViewMut& output = outputs[0];
    auto perm = resolve(input.shape.size());
    if (!perm) return tl::unexpected(perm.error());
    if (output.dtype != input.dtype)
      return ep::kernel_failed(
          fmt::format("Transpose: output dtype {} must match input dtype {}", output.dtype, input.dtype));
    auto w = element_byte_width(input.dtype);
    if (!w) return tl::unexpected(w.error());
    auto count = input.checked_numel();
    auto bytes = count ? support::checked_mul(*count, *w) : std::nullopt;
    if (!bytes)
      return ep::invalid_view(fmt::format("element count overflows for shape {}", shape_text(input.shape)));
    // Nothing to move, so the data is not touched, but a malformed output view is still reported.
    if (*bytes == 0) return output.validate();

    if (input.is_contiguous() && transpose_output_check(input, output, *bytes)) {
      // If no span can be had, control falls through to the staged path, where to_contiguous_bytes
      // reports any error.
      if (auto src = contiguous_input_span(input)) {
        auto dst = std::span<std::byte>(output.base(), *bytes);
        transpose_permute(*src, dst, input.shape, *perm, *w);
        return {};
      }
    }
    // The input is copied out and transposed into a private buffer before the output is first
    // written, so input and output may share memory or have strides of their own.
    auto src = input.to_contiguous_bytes();
    if (!src) return tl::unexpected(src.error());
    std::vector<uint8_t> staged(*bytes);
    transpose_permute(std::as_bytes(std::span(*src)), std::as_writable_bytes(std::span(staged)), input.shape, *perm,
                      *w);
    return write_output_bytes(output, staged);
  }

  bool may_alias_output() const override { return true; }

  // The output as a permuted view of the input; declines (never fails) when
  // anything does not line up, and the kernel then runs and reports it.
  EpResult<std::optional<std::vector<ep::OutputViewDesc>>> view_outputs(
      std::span<const TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes) const override {
    using Plan = std::optional<std::vector<ep::OutputViewDesc>>;
    if (inputs.size() != 1 || output_shapes.size() != 1) return Plan();
    const TensorView& input = inputs[0];
    // The loop below indexes shape and strides with the same axis, so their lengths must match.
    if (ep::element_width(input.dtype) == 0 || input.strides.size() != input.shape.size()) return Plan();
    auto perm = resolve(input.shape.size());
    if (!perm) return Plan();
    // Permuting axes only reorders extents and strides; the first element stays where it was, so
    // the byte offset carries over.
    ep::OutputViewDesc desc{0, {}, {}, input.byte_offset};
    desc.shape.reserve(perm->size());
    desc.strides.reserve(perm->size());
    for (uint64_t a : *perm) {
      desc.shape.push_back(input.shape[a]);
      desc.strides.push_back(input.strides[a]);
    }
    return Plan(std::vector<ep::OutputViewDesc>{std::move(desc)});
  }

 private:
  // Inline up to rank 8: every run asks for it.
  using Perm = support::SmallVec<uint64_t, 8>;
  // Returns the input axis for each output position. With no perm the axes are reversed, so rank 3
  // gives {2, 1, 0}.
  EpResult<Perm> resolve(size_t rank) const {
    Perm perm(rank);
    if (!perm_) {
      for (size_t i = 0; i < rank; ++i) perm[i] = rank - 1 - i;
      return perm;
    }
    if (perm_->size() != rank)
      return ep::kernel_failed(fmt::format("Transpose: perm rank {} != input rank {}", perm_->size(), rank));
    Perm sorted(rank);
    // A negative entry turns into a huge unsigned value, sorts to the end and fails the comparison
    // with 0..rank-1, as a duplicate or an axis that is too large does. The message prints the
    // original signed values.
    for (size_t i = 0; i < rank; ++i) perm[i] = sorted[i] = static_cast<uint64_t>((*perm_)[i]);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < rank; ++i)
      if (sorted[i] != i)
        return ep::kernel_failed(
            fmt::format("Transpose: perm {} is not a permutation of 0..{}", fmt::format("{}", *perm_), rank));
    return perm;
  }

  // Empty means reverse the axes. The values are kept as given and may be invalid until resolve
  // has checked them.
  std::optional<std::vector<int64_t>> perm_;
};

// The attribute is passed on unchecked, so a bad perm lets the kernel be built and is reported
// when it runs.
EpResult<std::unique_ptr<ep::Kernel>> build_transpose(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<TransposeKernel>(ints_attribute(args.node, "perm")));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> transpose_kernel_factory() { return make_front_end_factory(build_transpose, 1); }

}  // namespace ostrel::cpu
