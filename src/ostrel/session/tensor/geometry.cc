/*
 * Turns shapes, strides and element types into checked byte sizes, and copies strided views into
 * contiguous row-major memory. Size helpers return an error that names the value concerned, while
 * the copy throws an internal error when its preconditions do not hold. A copy first proves that
 * the view lies inside its source, then merges axes and picks a tiled transpose, one block copy or
 * a row-by-row copy. Large tiled and row copies are split over the process task pool into chunks
 * with separate destination ranges. Further helpers resolve symbolic dimensions, read host bytes
 * as numbers and recognise certain graph nodes.
 */
#include "ostrel/session/tensor/geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/domain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/checked.h"
#include "support/internal_error.h"
#include "support/transpose4x4.h"

namespace ostrel::session {

namespace {


// One (extent, stride) pair of a merged copy plan.
struct Axis {
  // Strides count elements, not bytes, and may be zero or negative; the byte factor is applied
  // where offsets are computed.
  uint64_t extent;
  int64_t stride;
};

// Runs body(first_row, row_count) over `rows` rows of `row_bytes` bytes: on
// the calling thread for small copies (which never touch the pool, nor start
// it), else in chunks of the strided-copy plan on the pool, each chunk's
// first row a multiple of `align` where the plan's chunks are larger.
template <class Body>
void for_copy_chunks(uint64_t rows, uint64_t row_bytes, uint64_t align, const Body& body) {
  // The product cannot overflow: both callers pass a split of a total whose byte size was checked
  // beforehand.
  const bool small = rows < 2 || rows * row_bytes < kParallelCopyBytes;
  uint64_t per_chunk = small ? 0 : strided_copy_rows_per_chunk(rows, row_bytes, cpu::process_task_pool().thread_count());
  // Zero stands for no split, either because the copy is small or because the plan sees too few
  // threads.
  if (per_chunk == 0) return body(uint64_t{0}, rows);
  // Rounds up to a whole multiple: 20 rows with an alignment of 16 become 32. A chunk no larger
  // than the alignment is left as it is, since rounding it up could leave threads without work.
  if (per_chunk > align) per_chunk = (per_chunk + align - 1) / align * align;
  cpu::parallel_for(rows, per_chunk, 1, [&](uint64_t first_chunk, uint64_t end_chunk) {
    // The pool hands out chunk numbers, not rows. With 100 rows in chunks of 32, chunk 3 starts at
    // row 96 and is cut to the remaining 4.
    for (uint64_t c = first_chunk; c < end_chunk; ++c) {
      const uint64_t first = c * per_chunk;
      body(first, std::min(per_chunk, rows - first));
    }
  });
}

// Destination lines copied together by the strip copy: sixteen 4-byte
// elements fill one cache line.
constexpr uint64_t kTile = 16;

// Destination lines [first, end) of a view whose innermost axis (extent
// `cols`, stride `col_stride` > 1) is strided and whose next axis (extent
// `lines_per_block`) is the source's contiguous one: line (o, a) holds
// source elements block_offset(o) + a + b * col_stride for b < cols. The
// lines go in strips of kTile, which read each of their `cols` source cache
// lines kTile times while it is in cache; the next strip's source lines are
// fetched during this one, since the strips' `cols` streams are more than
// the hardware follows.
template <class W>
void copy_tile_lines(uint8_t* dst, const uint8_t* src, std::span<const Axis> outer, uint64_t byte_offset,
                     uint64_t lines_per_block, uint64_t cols, int64_t col_stride, uint64_t first, uint64_t end) {
  W* out = reinterpret_cast<W*>(dst);
  // A range may begin and end inside a block, since chunks are cut without regard to blocks. With
  // 100 lines per block, the range 90 to 130 becomes 10 lines of block 0 and then 30 of block 1.
  for (uint64_t line = first; line < end;) {
    const uint64_t block = line / lines_per_block;
    const uint64_t a = line % lines_per_block;
    const uint64_t lines = std::min(lines_per_block - a, end - line);
    // The block's source offset, its outer indices taken from the innermost
    // outer axis outward (wrapping arithmetic, as in the row copy).
    uint64_t offset = byte_offset;
    uint64_t rest = block;
    for (size_t k = outer.size(); k-- > 0;) {
      // A negative stride becomes a large unsigned number here, and the sum modulo 2^64 still
      // lands on the right offset.
      offset += (rest % outer[k].extent) * static_cast<uint64_t>(outer[k].stride) * sizeof(W);
      rest /= outer[k].extent;
    }
    const W* base = reinterpret_cast<const W*>(src + offset) + a;
    W* block_out = out + line * cols;
    for (uint64_t a0 = 0; a0 < lines; a0 += kTile) {
      const uint64_t ta = std::min(kTile, lines - a0);
      // The last strip of a block has no successor there, so nothing is fetched ahead. Otherwise
      // the addresses are elements of the view itself, one per column.
      if (a0 + kTile < lines) {
        for (uint64_t b = 0; b < cols; ++b) __builtin_prefetch(base + a0 + kTile + static_cast<int64_t>(b) * col_stride);
      }
      uint64_t i = a0;
      // Limited to 4-byte elements because the register helper works on 32-bit lanes. The elements
      // are moved, not computed with, so integers of that width can use it too.
      if constexpr (sizeof(W) == 4) {
        // Four lines at a time by 4 x 4 blocks in registers, the last
        // columns of the four one by one.
        const uint64_t cols4 = cols / 4 * 4;
        // The helper takes its steps in bytes: consecutive source columns lie col_stride * 4
        // apart, and consecutive destination lines cols * 4.
        const uint64_t src_step = static_cast<uint64_t>(col_stride) * 4;
        for (; i + 4 <= a0 + ta; i += 4) {
          W* row = block_out + i * cols;
          uint64_t b = 0;
          for (; b < cols4; b += 4) {
            support::transpose_4x4_f32(reinterpret_cast<const std::byte*>(base + i + static_cast<int64_t>(b) * col_stride),
                                       src_step, reinterpret_cast<std::byte*>(row + b), cols * 4);
          }
          // The columns that do not fill a block of four. With 6 columns, 0 to 3 went through
          // registers and 4 and 5 are copied here for the same four lines.
          for (uint64_t r = 0; r < 4; ++r)
            for (uint64_t c = b; c < cols; ++c) row[r * cols + c] = base[i + r + static_cast<int64_t>(c) * col_stride];
        }
      }
      for (; i < a0 + ta; ++i) {
        const W* column = base + i;
        W* row = block_out + i * cols;
        for (uint64_t b = 0; b < cols; ++b) row[b] = column[static_cast<int64_t>(b) * col_stride];
      }
    }
    line += lines;
  }
}

// The tiled copy for a merged plan whose innermost axis is strided and whose
// next axis has stride 1 (a transposed pair: a Transpose held as a view);
// false for every other plan. The whole view has been proved to lie inside
// the source.
bool copy_transposed_tiles(uint8_t* dst, const uint8_t* src, std::span<const Axis> merged, uint64_t byte_offset,
                           uint64_t element_size) {
  const size_t n = merged.size();
  // An innermost stride of 1 is better served by block copies, and zero or negative strides are
  // left to the gathering row copy. A [3, 2] view with strides {1, 3} qualifies: 3 lines per
  // block, 2 columns, column stride 3.
  if (n < 2 || merged[n - 1].stride <= 1 || merged[n - 2].stride != 1) return false;
  // These are the widths for which there is an unsigned integer type to move an element whole.
  if (element_size != 1 && element_size != 2 && element_size != 4 && element_size != 8) return false;
  const uint64_t cols = merged[n - 1].extent, lines_per_block = merged[n - 2].extent;
  const int64_t col_stride = merged[n - 1].stride;
  const std::span<const Axis> outer = merged.first(n - 2);
  uint64_t lines = lines_per_block;
  for (const Axis& a : outer) lines *= a.extent;
  auto run = [&](uint64_t first, uint64_t end) {
    switch (element_size) {
      case 1: return copy_tile_lines<uint8_t>(dst, src, outer, byte_offset, lines_per_block, cols, col_stride, first, end);
      case 2: return copy_tile_lines<uint16_t>(dst, src, outer, byte_offset, lines_per_block, cols, col_stride, first, end);
      case 4: return copy_tile_lines<uint32_t>(dst, src, outer, byte_offset, lines_per_block, cols, col_stride, first, end);
      // Stands for 8 bytes, since other widths were turned away above.
      default: return copy_tile_lines<uint64_t>(dst, src, outer, byte_offset, lines_per_block, cols, col_stride, first, end);
    }
  };
  // The row copy's split, a line of `cols` elements standing for a row;
  // chunks start on whole strips of lines where they can.
  for_copy_chunks(lines, cols * element_size, kTile,
                  [&](uint64_t first, uint64_t count) { run(first, first + count); });
  return true;
}

}  // namespace

// Prefers the value's own name and falls back on its number, so an unnamed value can still be
// identified in an error.
OverflowLabel OverflowLabel::value_name(const ir::Value& value) {
  if (value.name) return text(*value.name);
  return OverflowLabel::value(value.id);
}

// Builds the text on demand: the size helpers call it on failure alone, so a successful check
// formats no string.
std::string OverflowLabel::render() const {
  switch (kind_) {
    case Kind::Value:
      return fmt::format("value#{}", number_);
    case Kind::Text:
      return std::string(text_);
    case Kind::ScanInput:
      return fmt::format("Scan input {}", number_);
    case Kind::ScanInputSlice:
      return fmt::format("Scan input {} slice", number_);
    case Kind::ScanOutputElement:
      return fmt::format("Scan output {} element", number_);
    case Kind::DeviceBinding:
      return fmt::format("device binding '{}'", text_);
  }
  // Reached just for a kind that the switch does not list.
  return {};
}

// No extents means a scalar and gives 1. Extents multiply from left to right, so {0, 2^40, 2^40}
// gives 0, while {2^40, 2^40, 0} overflows before the zero is reached.
RunResult<uint64_t> labelled_element_count(std::span<const uint64_t> extents, const OverflowLabel& label) {
  uint64_t count = 1;
  for (uint64_t e : extents) {
    auto next = support::checked_mul(count, e);
    if (!next) return tl::unexpected(RunError::shape_overflow(label.render(), extents));
    count = *next;
  }
  return count;
}

// The size follows from count; the extents serve the error text, so the caller must pass the shape
// that count came from. An overflow in bytes is reported as a shape overflow as well.
RunResult<uint64_t> labelled_byte_size(ir::DataType dtype, uint64_t count, const OverflowLabel& label,
                                       std::span<const uint64_t> extents) {
  auto bytes = ir::storage_bytes(dtype, count);
  if (!bytes) return tl::unexpected(RunError::shape_overflow(label.render(), extents));
  return *bytes;
}

RunResult<uint64_t> checked_binding_bytes(ir::DataType dtype, std::span<const uint64_t> extents,
                                          std::string_view binding_name) {
  // Works from the extents directly, so an overflow of the element count and one of the byte size
  // end in the same error, labelled with the binding's name.
  auto bytes = ir::checked_tensor_bytes(dtype, extents);
  if (!bytes) {
    return tl::unexpected(RunError::shape_overflow(OverflowLabel::device_binding(binding_name).render(), extents));
  }
  return *bytes;
}

// A width of zero marks a type whose elements do not fill whole bytes. Turning it into nullopt
// keeps a zero from reaching offset arithmetic as a factor.
std::optional<uint64_t> whole_byte_width(ir::DataType dtype) {
  uint64_t w = ep::element_width(dtype);
  if (w == 0) return std::nullopt;
  return w;
}

std::optional<std::vector<uint64_t>> resolve_dims(std::span<const ir::Dim> dims, const SymbolBindings& bindings) {
  std::vector<uint64_t> out;
  if (!resolve_dims_into(dims, bindings, out)) return std::nullopt;
  return out;
}

// Writes into the caller's vector so its storage can be reused between calls. If a symbol has no
// binding, the vector is left empty, so no partly resolved shape can be taken for a real one.
bool resolve_dims_into(std::span<const ir::Dim> dims, const SymbolBindings& bindings, std::vector<uint64_t>& out) {
  out.clear();
  for (const ir::Dim& d : dims) {
    if (auto e = d.static_extent()) {
      out.push_back(*e);
      continue;
    }
    // A dimension without a static extent is taken to carry a symbol. For dimensions [N, 4] with N
    // bound to 2 the result is {2, 4}.
    auto it = bindings.find(*d.symbol());
    if (it == bindings.end()) {
      out.clear();
      return false;
    }
    out.push_back(it->second);
  }
  return true;
}

RunResult<void> check_view_geometry(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                    uint64_t byte_offset, ir::DataType dtype, uint64_t alloc_len) {
  auto width = whole_byte_width(dtype);
  // Packed types are measured as one contiguous run from the offset, so their strides play no part
  // here. Nine 4-bit elements at offset 0 need 5 bytes, and a 4-byte allocation is refused.
  if (!width) {
    auto bytes = ir::checked_tensor_bytes(dtype, shape);
    if (!bytes) return tl::unexpected(RunError::shape_overflow("sub-byte tensor view", shape));
    // The addition is checked as well: a huge offset could wrap to a small end and pass the
    // comparison.
    auto end = support::checked_add(byte_offset, *bytes);
    if (!end) return tl::unexpected(RunError::shape_overflow("sub-byte tensor view byte offset", shape));
    if (*end > alloc_len) {
      return tl::unexpected(RunError(ep::EpError::invalid_view(
          fmt::format("sub-byte view needs {} bytes but backing allocation is {}", *end, alloc_len))));
    }
    return {};
  }
  auto r = ep::check_view_byte_range(shape, strides, byte_offset, *width, alloc_len);
  if (!r) return tl::unexpected(RunError(r.error()));
  return {};
}

// Gives the number of rows per chunk, or 0 when splitting is not worthwhile. It divides rounding
// up, so 10 rows on 4 threads give chunks of 3 and there are no more chunks than threads.
uint64_t strided_copy_rows_per_chunk(uint64_t rows, uint64_t row_bytes, uint64_t threads) {
  if (rows < 2 || threads < 2) return 0;
  auto total = support::checked_mul(rows, row_bytes);
  // A total that overflows counts as large, not as small.
  if (total && *total < kParallelCopyBytes) return 0;
  return std::max<uint64_t>(1, rows / threads + (rows % threads != 0 ? 1 : 0));
}

// Writes the view's elements to dst in row-major order. Strides count elements while byte_offset
// counts bytes, and dst may be longer than needed. A broken precondition throws before the first
// byte is written.
void copy_strided_to_contiguous(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                uint64_t byte_offset, uint64_t element_size) {
  support::check_invariant(shape.size() == strides.size(), "copy_strided_to_contiguous: rank of strides differs");
  support::check_invariant(element_size != 0, "copy_strided_to_contiguous: zero element size");
  auto count = ir::checked_element_count(shape);
  support::check_invariant(count.has_value(), "copy_strided_to_contiguous: element count overflows");
  // An empty view has nothing to prove or copy, and leaving here keeps row_elems - 1 below from
  // wrapping.
  if (*count == 0) return;
  auto total = support::checked_mul(*count, element_size);
  support::check_invariant(total.has_value() && *total <= dst.size(),
                           "copy_strided_to_contiguous: destination shorter than the view");
  // Prove the whole view lies inside the source before reading any of it;
  // negative strides reach below the byte offset.
  if (auto in_range = ep::check_view_byte_range(shape, strides, byte_offset, element_size, src.size()); !in_range) {
    throw support::InternalError(
        fmt::format("copy_strided_to_contiguous: {}", in_range.error().message()));
  }

  // Fewer, longer axes mean longer block copies. Axes of extent 1 are dropped, since their stride
  // is never stepped, and an axis joins its outer neighbour when the two run on without a gap: [2,
  // 3, 4] with strides {12, 4, 1} becomes one axis of 24 elements with stride 1.
  std::vector<Axis> merged;
  merged.reserve(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    // Compared in 128 bits because extent times stride may exceed 64 bits, and a wrapped product
    // could match by chance and join axes that do not adjoin.
    if (!merged.empty() &&
        static_cast<__int128>(merged.back().stride) ==
            static_cast<__int128>(shape[i]) * static_cast<__int128>(strides[i])) {
      merged.back().extent *= shape[i];
      merged.back().stride = strides[i];
    } else {
      merged.push_back(Axis{shape[i], strides[i]});
    }
  }
  // A scalar, or a shape of nothing but ones, leaves no axis. One axis with a single element keeps
  // the code below free of a special case.
  if (merged.empty()) merged.push_back(Axis{1, 0});
  if (copy_transposed_tiles(dst.data(), src.data(), merged, byte_offset, element_size)) return;

  // A row is the innermost axis: one block copy when it is contiguous, else
  // a gather of its elements one by one.
  const uint64_t row_elems = merged.back().extent;
  const int64_t elem_stride = merged.back().stride;
  const uint64_t row_bytes = row_elems * element_size;
  // What remains are the outer axes, whose combinations number the rows.
  merged.pop_back();
  // The view is one solid run, copied at once on the calling thread whatever its size.
  if (merged.empty() && elem_stride == 1) {
    std::memcpy(dst.data(), src.data() + byte_offset, row_bytes);
    return;
  }
  // The bytes a row reaches below and above its first element.
  const uint64_t row_reach = (row_elems - 1) * static_cast<uint64_t>(elem_stride < 0 ? -elem_stride : elem_stride) *
                             element_size;
  // For 3 elements of 4 bytes with stride -2, the row reaches 16 bytes below its first element,
  // and above it just the 4 bytes of that element itself.
  const uint64_t reach_below = elem_stride < 0 ? row_reach : 0;
  const uint64_t reach_above = (elem_stride < 0 ? 0 : row_reach) + element_size;
  // The word argument carries no value, just the type, so the copies have a fixed size. Going
  // through memcpy means neither pointer has to be aligned for that type.
  auto gather = [&](auto word, uint8_t* out, const uint8_t* first) {
    using W = decltype(word);
    for (uint64_t e = 0; e < row_elems; ++e) {
      W v;
      std::memcpy(&v, first + static_cast<int64_t>(e) * elem_stride * static_cast<int64_t>(sizeof(W)), sizeof(W));
      std::memcpy(out + e * sizeof(W), &v, sizeof(W));
    }
  };
  auto copy_row = [&](uint8_t* out, uint64_t offset) {
    // Repeats the range proof for the row at hand, before it is read. The offset is compared with
    // the size before it is subtracted, so the subtraction cannot wrap, and an offset that slipped
    // below zero shows up as a huge number and fails.
    support::check_invariant(offset >= reach_below && offset <= src.size() && reach_above <= src.size() - offset,
                             "copy_strided_to_contiguous: row outside the source");
    const uint8_t* first = src.data() + offset;
    if (elem_stride == 1) {
      std::memcpy(out, first, row_bytes);
      return;
    }
    switch (element_size) {
      case 1: return gather(uint8_t{}, out, first);
      case 2: return gather(uint16_t{}, out, first);
      case 4: return gather(uint32_t{}, out, first);
      case 8: return gather(uint64_t{}, out, first);
      default:
        // Other widths, such as 16 bytes, are copied with a length known at run time.
        for (uint64_t e = 0; e < row_elems; ++e)
          std::memcpy(out + e * element_size,
                      first + static_cast<int64_t>(e) * elem_stride * static_cast<int64_t>(element_size), element_size);
    }
  };
  // Stays 1 when no outer axis is left, which is the case of a single strided row.
  uint64_t rows = 1;
  for (const Axis& a : merged) rows *= a.extent;

  auto copy_rows = [&](uint64_t first_row, uint64_t row_count) {
    const size_t n = merged.size();
    // Each call has its own index and offset, so chunks running at the same time share no changing
    // state.
    std::vector<uint64_t> index(n, 0);
    uint64_t offset = byte_offset;
    uint64_t r = first_row;
    for (size_t k = n; k-- > 0;) {
      // Splits the row number into outer indices, last axis first: with extents {2, 3}, row 4
      // gives {1, 1}. This lets a chunk begin at any row without walking through the earlier ones.
      index[k] = r % merged[k].extent;
      r /= merged[k].extent;
      // Wrapping arithmetic: a negative stride moves the offset down.
      offset += index[k] * static_cast<uint64_t>(merged[k].stride) * element_size;
    }
    // The destination is contiguous, so the first row alone fixes where a chunk writes, and chunks
    // do not overlap.
    uint8_t* out = dst.data() + first_row * row_bytes;
    for (uint64_t done = 0; done < row_count; ++done) {
      copy_row(out, offset);
      out += row_bytes;
      // Counts up like an odometer: the last axis steps until it is exhausted, then returns to
      // zero and carries into the next one outward.
      for (size_t k = n; k-- > 0;) {
        const uint64_t step = static_cast<uint64_t>(merged[k].stride) * element_size;
        if (++index[k] < merged[k].extent) {
          offset += step;
          break;
        }
        index[k] = 0;
        // The step that would have left the axis was not added to the offset, so extent - 1 steps
        // are taken back, not extent.
        offset -= (merged[k].extent - 1) * step;
      }
    }
  };

  // Rows are independent of one another, so an alignment of 1 leaves the chunk size as planned.
  for_copy_chunks(rows, row_bytes, 1, copy_rows);
}

std::vector<uint8_t> materialize_strided(std::span<const uint8_t> src, std::span<const uint64_t> shape,
                                         std::span<const int64_t> strides, uint64_t byte_offset,
                                         uint64_t element_size) {
  auto count = ir::checked_element_count(shape);
  // An overflow of the element count and one of the byte size both arrive as an empty optional and
  // share one error.
  auto bytes = count ? support::checked_mul(*count, element_size) : std::nullopt;
  if (!bytes) {
    throw support::InternalError(
        fmt::format("materialize_strided: byte size overflows for shape {}", ir::debug_extents(shape)));
  }
  std::vector<uint8_t> out(*bytes, 0);
  copy_strided_to_contiguous(out, src, shape, strides, byte_offset, element_size);
  return out;
}

// Gives nullopt for other types and for a length that is not a whole number of elements. Empty
// input of a supported type gives an empty vector, which is not the same as nullopt. Widening a
// float to double is exact.
std::optional<std::vector<double>> host_values_as_f64(std::span<const uint8_t> bytes, ir::DataType dtype) {
  std::vector<double> out;
  if (dtype == ir::DataType::Float32 && bytes.size() % 4 == 0) {
    out.reserve(bytes.size() / 4);
    for (size_t i = 0; i < bytes.size(); i += 4) out.push_back(ir::read_f32_exact(bytes.subspan(i, 4)));
    return out;
  }
  if (dtype == ir::DataType::Float64 && bytes.size() % 8 == 0) {
    out.reserve(bytes.size() / 8);
    for (size_t i = 0; i < bytes.size(); i += 8) out.push_back(ir::read_f64_exact(bytes.subspan(i, 8)));
    return out;
  }
  return std::nullopt;
}

// Returns false for unsupported types and partial elements and then leaves out untouched, so the
// caller must look at the result before reading it. On success out is resized in place, which lets
// repeated calls reuse its storage.
bool host_values_as_i64(std::span<const uint8_t> bytes, ir::DataType dtype, std::vector<int64_t>& out) {
  if (dtype == ir::DataType::Int32 && bytes.size() % 4 == 0) {
    out.resize(bytes.size() / 4);
    // The cast to int32_t before widening keeps the sign: the bits 0xFFFFFFFF become -1, not
    // 4294967295.
    for (size_t i = 0; i < bytes.size(); i += 4)
      out[i / 4] = static_cast<int32_t>(ir::read_u32_exact(bytes.subspan(i, 4)));
    return true;
  }
  if (dtype == ir::DataType::Int64 && bytes.size() % 8 == 0) {
    out.resize(bytes.size() / 8);
    for (size_t i = 0; i < bytes.size(); i += 8)
      out[i / 8] = static_cast<int64_t>(ir::read_u64_exact(bytes.subspan(i, 8)));
    return true;
  }
  if (dtype == ir::DataType::Bool) {
    out.resize(bytes.size());
    // Bytes other than zero all become 1, so callers can compare with 1.
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] != 0 ? 1 : 0;
    return true;
  }
  return false;
}

std::optional<std::vector<int64_t>> host_values_as_i64(std::span<const uint8_t> bytes, ir::DataType dtype) {
  std::vector<int64_t> out;
  if (!host_values_as_i64(bytes, dtype, out)) return std::nullopt;
  return out;
}

std::optional<std::string> describe_node_input(const ir::Node& node, size_t position) {
  // Input 0 of these two default-domain operators gets no description, and callers have to handle
  // that. Elsewhere the text looks like "n(Relu)[input 0]", with a placeholder for a node without
  // a name.
  if (position == 0 && ir::is_default_domain(node.domain) && (node.op_type == "ReduceSum" || node.op_type == "Shape")) {
    return std::nullopt;
  }
  std::string_view name = node.name.empty() ? std::string_view("<unnamed>") : std::string_view(node.name);
  return fmt::format("{}({})[input {}]", name, node.op_type, position);
}

// The match is on the exact operator name within the default domain; an operator of the same name
// in another domain does not count.
bool is_mask_builder_op(const ir::Node& node) {
  if (!ir::is_default_domain(node.domain)) return false;
  static constexpr std::array<std::string_view, 8> kOps = {"And",   "Sub",    "Cast",      "Where",
                                                           "Slice", "CumSum", "Unsqueeze", "GreaterOrEqual"};
  return std::find(kOps.begin(), kOps.end(), node.op_type) != kOps.end();
}

// True when the node appends, reads a graph input as its first input and produces a graph output
// as its first output. Further inputs and outputs are not considered.
bool is_capacity_append_node(const ir::Graph& graph, const ir::Node& node) {
  const bool append = (ir::is_default_domain(node.domain) && node.op_type == "Concat") ||
                      (node.domain == "pkg.velk" && node.op_type == "KvCacheCapacityAppend");
  // Input 0 may be missing from the list or present but omitted, and both are ruled out before it
  // is dereferenced below.
  if (!append || node.inputs.empty() || !node.inputs[0] || node.outputs.empty()) return false;
  const ir::ValueId first_in = *node.inputs[0];
  const ir::ValueId first_out = node.outputs[0];
  const bool reads_input = std::find(graph.inputs.begin(), graph.inputs.end(), first_in) != graph.inputs.end();
  const bool writes_output = std::find(graph.outputs.begin(), graph.outputs.end(), first_out) != graph.outputs.end();
  return reads_input && writes_output;
}

}  // namespace ostrel::session
