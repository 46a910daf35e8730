// Gather, GatherElements, Compress and NonZero: selections that copy whole
// rows or single elements of one input without arithmetic. Gather along
// axis 0 of contiguous tensors copies each selected row straight from input
// to output memory, after every index and size has been checked.
#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// The sum is done in 128 bits, so adding the extent to a negative index cannot overflow. With
// extent 5, -1 becomes 4, while -6 and 5 are refused; with extent 0 every index is refused.
ep::EpResult<uint64_t> gather_normalize_index(int64_t index, uint64_t extent) {
  __int128 v = index;
  if (v < 0) v += extent;
  if (v < 0 || v >= static_cast<__int128>(extent))
    return ep::kernel_failed(fmt::format("Gather: index {} out of range for axis dim {}", index, extent));
  return static_cast<uint64_t>(v);
}

namespace {

// The GatherElements result, one row of `indices` (its last axis) at a time.
// The indices are known to lie in [-d, d) for d the data extent of `axis`.
// Along the last axis each row reads one data row in random order, so the
// lines of the next data row, and the next row of indices, are fetched while
// the current one is gathered: one data line per line's worth of elements.
template <class E>
void gather_elements_typed(const uint8_t* src, std::span<const uint64_t> dshape, std::span<const uint64_t> ishape,
                           size_t axis, std::span<const int64_t> indices, std::byte* dst, uint64_t first_row,
                           uint64_t end_row) {
  // Coordinates run over the shape of the indices, but strides come from the data, so a smaller
  // indices shape reads the leading part of the other axes. For data {3, 4} and indices {2, 2} on
  // axis 0, index 2 in column 0 reads element 2 * 4 + 0 = 8.
  const size_t rank = dshape.size();
  const auto dstrides = row_major_strides(dshape);
  const uint64_t len = ishape[rank - 1], d = dshape[axis];
  const uint64_t step = dstrides[axis];
  const bool along_row = axis == rank - 1;
  const auto* from = reinterpret_cast<const E*>(src);
  auto* to = reinterpret_cast<E*>(dst);
  // The coordinates of the first row of `indices` to gather.
  std::vector<uint64_t> coord = row_coordinates(ishape, first_row);
  // Leaves out the gathered axis, whose coordinate comes from the index itself, and the last axis,
  // which the inner loops add.
  auto row_base = [&] {
    uint64_t base = 0;
    for (size_t i = 0; i + 1 < rank; ++i)
      if (i != axis) base += dstrides[i] * coord[i];
    return base;
  };
  constexpr uint64_t kLine = 64;
  // At least 1, because this is the step of the block loop below and a zero step would never end.
  constexpr uint64_t kPerLine = sizeof(E) >= kLine ? 1 : kLine / sizeof(E);
  const uint64_t row_bytes = d * sizeof(E);
  const int64_t* v = indices.data() + first_row * len;
  to += first_row * len;
  const uint64_t stop = end_row * len;
  uint64_t base = row_base();
  for (uint64_t done = first_row * len; done < stop; done += len) {
    const E* row = from + base;
    // Steps the leading coordinates like an odometer, the rightmost first: with leading dimensions
    // {2, 3}, (0, 2) becomes (1, 0). After the very last row they wrap to zero, which is harmless
    // because the loop then ends.
    for (size_t i = rank - 1; i-- > 0;) {
      if (++coord[i] < ishape[i]) break;
      coord[i] = 0;
    }
    const uint64_t next = row_base();
    if (along_row) {
      const auto* ahead = reinterpret_cast<const char*>(from + next);
      // False on the last row of this share, where there is no next row to fetch for.
      const bool fetch = done + len < stop;
      uint64_t line = 0;
      for (uint64_t t = 0; t < len; t += kPerLine) {
        if (fetch && line < row_bytes) {
          __builtin_prefetch(ahead + line);
          line += kLine;
        }
        if (fetch) {
          __builtin_prefetch(v + len + t);
          // Indices take 8 bytes each whatever the element width. For 4-byte elements a block has
          // 16 indices, which fill 128 bytes, so the second fetch, 8 indices further on, reaches
          // the second line.
          __builtin_prefetch(v + len + t + kPerLine / 2);
        }
        const uint64_t end = len - t < kPerLine ? len : t + kPerLine;
        // A negative index wraps when cast to unsigned and adding d wraps it back: with d = 5, -2
        // gives 3. This holds only because the range was checked beforehand.
        for (uint64_t u = t; u < end; ++u) to[u] = row[static_cast<uint64_t>(v[u]) + (v[u] < 0 ? d : 0)];
      }
    } else {
      // Here the column t is kept and the index moves by whole strides of the gathered axis.
      for (uint64_t t = 0; t < len; ++t) to[t] = row[t + (static_cast<uint64_t>(v[t]) + (v[t] < 0 ? d : 0)) * step];
    }
    v += len;
    to += len;
    base = next;
  }
}

// The first index outside [-d, d), or null. With d below 2^63, v lies inside
// exactly when v + d, taken unsigned, is below 2d; whole blocks are screened
// with that one compare (eight lanes on AVX-512, else two, signed after a
// sign flip), and the block that fails is searched one index at a time.
constexpr size_t kIndexBlock = 256;

// Returns the start of the first block that has an outside index, or the start of the tail shorter
// than one block; the caller cannot tell which and must search on from there. The target attribute
// lets this function use AVX-512 whatever the rest of the file is built for, so it may be called
// only after the CPU check.
__attribute__((target("avx512f"))) const int64_t* first_block_outside_avx512(const int64_t* v, const int64_t* end,
                                                                             uint64_t d) {
  const __m512i shift = _mm512_set1_epi64(static_cast<int64_t>(d));
  // For d = 4 the bound is 8: -4 shifts to 0 and 3 to 7, both inside, while 4 shifts to 8 and -5
  // wraps to a huge value, both outside.
  const __m512i bound = _mm512_set1_epi64(static_cast<int64_t>(2 * d));
  for (; end - v >= static_cast<ptrdiff_t>(kIndexBlock); v += kIndexBlock) {
    // Failures are gathered over the block and tested once, which keeps branches out of the inner
    // loop.
    __mmask8 outside = 0;
    for (size_t j = 0; j < kIndexBlock; j += 8) {
      const __m512i u = _mm512_add_epi64(_mm512_loadu_si512(v + j), shift);
      outside |= _mm512_cmpge_epu64_mask(u, bound);
    }
    if (outside != 0) break;
  }
  return v;
}

// The same contract as the AVX-512 version: the result is where the single-index search has to
// begin, not necessarily a bad index.
const int64_t* first_block_outside_sse(const int64_t* v, const int64_t* end, uint64_t d) {
  const __m128i shift = _mm_set1_epi64x(static_cast<int64_t>(d));
  const __m128i flip = _mm_set1_epi64x(INT64_MIN);
  // The 64-bit compare used here is signed, so the top bit is flipped on both sides to keep the
  // unsigned order. With d = 0 the flipped bound is the smallest signed value, nothing lies below
  // it, and every block fails as it should.
  const __m128i bound = _mm_set1_epi64x(static_cast<int64_t>((2 * d) ^ (uint64_t{1} << 63)));
  for (; end - v >= static_cast<ptrdiff_t>(kIndexBlock); v += kIndexBlock) {
    __m128i inside = _mm_set1_epi64x(-1);
    for (size_t j = 0; j < kIndexBlock; j += 2) {
      const __m128i u = _mm_xor_si128(
          _mm_add_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j)), shift), flip);
      inside = _mm_and_si128(inside, _mm_cmpgt_epi64(bound, u));
    }
    // The mask has one bit for each of the 16 bytes, so 0xFFFF means both lanes stayed inside
    // through the whole block.
    if (_mm_movemask_epi8(inside) != 0xFFFF) break;
  }
  return v;
}

const int64_t* first_index_outside(std::span<const int64_t> indices, uint64_t d) {
  // The CPU is asked once, on the first call, and the answer is kept for the life of the process.
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  const int64_t* end = indices.data() + indices.size();
  const int64_t* v = avx512 ? first_block_outside_avx512(indices.data(), end, d)
                            : first_block_outside_sse(indices.data(), end, d);
  // Searches the failing block or the short tail. For 600 valid indices, two blocks of 256 pass
  // the screen and the remaining 88 are tested here.
  for (; v != end; ++v)
    if (static_cast<uint64_t>(*v) + d >= 2 * d) return v;
  return nullptr;
}

void gather_elements_rows(const uint8_t* src, std::span<const uint64_t> dshape, std::span<const uint64_t> ishape,
                          size_t axis, std::span<const int64_t> indices, uint64_t w, std::byte* dst) {
  // Besides saving work, this protects the division below: without indices the last dimension may
  // be zero.
  if (indices.empty()) return;
  // Rows are independent: long sets of them are shared out over the pool.
  const uint64_t len = ishape.back();
  // Each share gets a range of rows and finds its own place in the indices and the output from it,
  // so shares write to separate elements. The type of e becomes E, which lets the copy loop move
  // whole elements instead of w bytes at a time.
  split_flat_run(indices.size() / len, len, [&](uint64_t first, uint64_t end) {
    with_element(w, [&](auto e) {
      gather_elements_typed<decltype(e)>(src, dshape, ishape, axis, indices, dst, first, end);
    });
  });
}

EpResult<uint64_t> gather_checked_mul(std::span<const uint64_t> dims, std::string_view what) {
  auto p = support::checked_product(dims);
  if (!p) return ep::kernel_failed(fmt::format("Gather: {} overflowed for shape {}", what, shape_text(dims)));
  return *p;
}

// Selects whole slices of the data along one axis. execute does the checks both paths need, then
// hands over to axis0 or general; each path checks the indices before it writes any output.
class GatherKernel final : public FrontEndKernel<GatherKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit GatherKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Gather", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& data = inputs[0];
    const TensorViewMut& output = outputs[0];
    if (output.dtype != data.dtype)
      return ep::kernel_failed(
          fmt::format("Gather: output dtype {} must match data dtype {}", output.dtype, data.dtype));
    auto w = element_byte_width(data.dtype);
    if (!w) return tl::unexpected(w.error());
    auto indices = index_values(inputs[1]);
    if (!indices) return tl::unexpected(indices.error());
    const auto rank = static_cast<int64_t>(data.shape.size());
    if (rank == 0) return ep::kernel_failed("Gather: data must have rank >= 1");
    // A negative axis counts from the end, so -1 at rank 3 means axis 2. The range test comes
    // after this step, and its message reports the axis as it was given.
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank)
      return ep::kernel_failed(fmt::format("Gather: axis {} out of range for rank {}", axis_, rank));

    // The fast path works on raw offsets from the start of each view, so both must be contiguous.
    // A view whose stride list differs in length from its shape takes the general path.
    const bool fast = axis == 0 && data.strides.size() == data.shape.size() && data.is_contiguous() &&
                      output.strides.size() == output.shape.size() && output.is_contiguous();
    if (fast) {
      if (auto r = data.validate(); !r) return r;
      if (auto r = output.validate(); !r) return r;
      return axis0(data, output, indices->span, *w);
    }
    return general(data, output, indices->span, static_cast<size_t>(axis), *w);
  }

 private:
  // Splits the data into outer blocks of d rows, a row being what lies behind one index. For data
  // {2, 3, 4} on axis 1 with 4-byte elements there are 2 blocks of 48 bytes with 16-byte rows;
  // indices {2, 0} copy bytes 32 to 47 and then 0 to 15 of each block, 64 bytes in all.
  static EpResult<void> general(const TensorView& data, const TensorViewMut& output, std::span<const int64_t> indices,
                                size_t axis, uint64_t w) {
    auto src = row_major_bytes(data);
    if (!src) return tl::unexpected(src.error());
    const uint64_t d = data.shape[axis];
    uint64_t outer = 1, inner = 1;
    for (size_t k = 0; k < axis; ++k) outer *= data.shape[k];
    for (size_t k = axis + 1; k < data.shape.size(); ++k) inner *= data.shape[k];
    const uint64_t row = inner * w;
    // Indices may repeat rows, so the result can outgrow the data.
    auto total = support::checked_product({outer, row, static_cast<uint64_t>(indices.size())});
    if (!total) return ep::kernel_failed("Gather: output byte count overflowed");
    // Every index is checked before the first row moves (none when there is
    // no outer row to take), so the output can be built in place.
    std::vector<uint64_t> rows(outer == 0 ? 0 : indices.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      auto v = gather_normalize_index(indices[k], d);
      if (!v) return tl::unexpected(v.error());
      rows[k] = *v;
    }
    // Outer blocks are independent copies: long ones are shared out over
    // the pool like the other flat passes.
    auto fill = [&](std::byte* out) {
      const auto* base = reinterpret_cast<const std::byte*>(src->span.data());
      // The second argument is the number of elements written per outer block, not the number
      // read, since that is the work being shared out.
      split_flat_run(outer, rows.size() * inner, [&](uint64_t first, uint64_t end) {
        // Both pointers are worked out from first, so a share depends on no other. In the example
        // above, block 1 starts at byte 32 of the output and byte 48 of the data.
        std::byte* dst = out + first * rows.size() * row;
        const std::byte* from = base + first * d * row;
        for (uint64_t o = first; o < end; ++o, from += d * row) {
          for (uint64_t v : rows) {
            std::memcpy(dst, from + v * row, row);
            dst += row;
          }
        }
      });
    };
    // If the output offers its bytes directly, the rows are written there. Otherwise they are
    // built in a separate buffer and passed to write_output_bytes.
    if (auto direct = direct_output_bytes(output, *total, {&data})) {
      fill(direct->data());
      return {};
    }
    std::vector<uint8_t> out(*total);
    fill(reinterpret_cast<std::byte*>(out.data()));
    return write_output_bytes(output, out);
  }

  // Copies rows without a temporary buffer. The element counts and byte sizes are checked before
  // anything is written, and so are the indices, so neither a size mismatch nor a bad index leaves
  // a half-filled output.
  static EpResult<void> axis0(const TensorView& data, const TensorViewMut& output, std::span<const int64_t> indices,
                              uint64_t w) {
    const std::span<const uint64_t> dims(data.shape);
    auto e = gather_checked_mul(dims.subspan(1), "axis-0 row element count");
    if (!e) return tl::unexpected(e.error());
    const uint64_t m = indices.size(), d = data.shape[0];
    auto expected = support::checked_mul(m, *e);
    if (!expected) return ep::kernel_failed("Gather: axis-0 output element count overflowed");
    auto have = gather_checked_mul(output.shape, "destination element count");
    if (!have) return tl::unexpected(have.error());
    // Only the element count is compared, not the shape. Data {5, 3} with 2 indices needs 6
    // elements, and an output of {6} passes as well as {2, 3}.
    if (*have != *expected)
      return ep::kernel_failed(
          fmt::format("Gather: axis-0 destination has {} elements, expected {} for {} indices and {} elements per row",
                      *have, *expected, m, *e));
    auto row = support::checked_mul(*e, w);
    if (!row) return ep::kernel_failed("Gather: axis-0 row byte count overflowed");
    auto src_elems = support::checked_mul(d, *e);
    if (!src_elems) return ep::kernel_failed("Gather: axis-0 source element count overflowed");
    auto src_bytes = support::checked_mul(*src_elems, w);
    if (!src_bytes) return ep::kernel_failed("Gather: axis-0 source byte count overflowed");
    auto out_bytes = support::checked_mul(*expected, w);
    if (!out_bytes) return ep::kernel_failed("Gather: axis-0 output byte count overflowed");
    // Reached only after the sizes were found to agree, so an empty selection succeeds just when
    // the output is empty too.
    if (m == 0) return {};
    // The results are dropped here and worked out again in the copy loop, which saves a list of
    // rows. The loop may therefore dereference the result without a test, as the same index and
    // extent have already passed.
    for (int64_t index : indices)
      if (auto v = gather_normalize_index(index, d); !v) return tl::unexpected(v.error());
    // Both views' allocations must hold what the copies address.
    auto src = contiguous_input_span(data);
    if (!src) return tl::unexpected(src.error());
    auto dst = contiguous_output_span(output);
    if (!dst) return tl::unexpected(dst.error());
    // With rows of 12 bytes and indices {4, 1}, the copies read from bytes 48 and 12 and write to
    // bytes 0 and 12.
    for (uint64_t k = 0; k < m; ++k) {
      const uint64_t v = *gather_normalize_index(indices[k], d);
      auto src_off = support::checked_mul(v, *row);
      if (!src_off) return ep::kernel_failed("Gather: axis-0 source byte offset overflowed");
      auto dst_off = support::checked_mul(k, *row);
      if (!dst_off) return ep::kernel_failed("Gather: axis-0 destination byte offset overflowed");
      auto src_end = support::checked_add(*src_off, *row);
      if (!src_end) return ep::kernel_failed("Gather: axis-0 source row end overflowed");
      auto dst_end = support::checked_add(*dst_off, *row);
      if (!dst_end) return ep::kernel_failed("Gather: axis-0 destination row end overflowed");
      // Each row end is held against both the size worked out from the shape and the length of the
      // span, so the smaller of the two decides.
      if (*dst_end > std::min<uint64_t>(*out_bytes, dst->size()) || *src_end > std::min<uint64_t>(*src_bytes, src->size()))
        return ep::kernel_failed("Gather: axis-0 row copy exceeds validated tensor bounds");
      // memmove stays correct if the source and destination bytes of a row overlap, which memcpy
      // does not allow.
      std::memmove(dst->data() + *dst_off, src->data() + *src_off, *row);
    }
    return {};
  }

  int64_t axis_;
};

// Picks single elements: each index replaces one coordinate of its own position, and the others
// are used as they are. The result therefore has as many elements as there are indices.
class GatherElementsKernel final : public FrontEndKernel<GatherElementsKernel> {
 public:
  explicit GatherElementsKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("GatherElements", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& data = inputs[0];
    const TensorView& idx = inputs[1];
    const TensorViewMut& output = outputs[0];
    if (data.shape.size() != idx.shape.size())
      return ep::kernel_failed("GatherElements: data and indices must have equal rank");
    const auto rank = static_cast<int64_t>(data.shape.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank) return ep::kernel_failed("GatherElements: axis out of range");
    // Off the gathered axis, a position in the indices is used directly as a data coordinate, so
    // it must exist there. Data {3, 4} with indices {2, 5} on axis 0 is refused because there is
    // no fifth column; along the axis itself the indices may have any length.
    for (int64_t i = 0; i < rank; ++i) {
      if (i != axis && idx.shape[i] > data.shape[i])
        return ep::kernel_failed(fmt::format("GatherElements: indices dimension {} exceeds data dimension {} at axis {}",
                                             idx.shape[i], data.shape[i], i));
    }
    auto w = element_byte_width(data.dtype);
    if (!w) return tl::unexpected(w.error());
    if (output.dtype != data.dtype) return ep::kernel_failed("GatherElements: output dtype must match data");
    auto src = row_major_bytes(data);
    if (!src) return tl::unexpected(src.error());
    auto indices = index_values(idx);
    if (!indices) return tl::unexpected(indices.error());

    const std::span<const int64_t> given = indices->span;
    const uint64_t d = data.shape[axis];
    // Every index is checked before the first element moves, so the output
    // can be built in place. (Indices exist only when data holds d elements,
    // so d is below 2^63.)
    if (const int64_t* bad = first_index_outside(given, d))
      return ep::kernel_failed(fmt::format("GatherElements: index {} out of range at axis {}", *bad, axis));
    const uint64_t bytes = given.size() * *w;
    auto fill = [&](std::byte* dst) {
      gather_elements_rows(src->span.data(), data.shape, idx.shape, static_cast<size_t>(axis), given, *w, dst);
    };
    if (auto direct = direct_output_bytes(output, bytes, {&data, &idx})) {
      fill(direct->data());
      return {};
    }
    std::vector<uint8_t> out(bytes);
    fill(reinterpret_cast<std::byte*>(out.data()));
    return write_output_bytes(output, out);
  }

 private:
  int64_t axis_;
};

// Keeps the slices along one axis whose condition entry is nonzero. With no axis given, the input
// is treated as one flat row of elements.
class CompressKernel final : public FrontEndKernel<CompressKernel> {
 public:
  explicit CompressKernel(std::optional<int64_t> axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Compress", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& input = inputs[0];
    const TensorView& condition = inputs[1];
    const TensorViewMut& output = outputs[0];
    if (condition.dtype != ir::DataType::Bool || condition.shape.size() != 1)
      return ep::kernel_failed("Compress: condition must be a one-dimensional Bool tensor");
    if (output.dtype != input.dtype) return ep::kernel_failed("Compress: output dtype must match input dtype");
    // The shape the copy works on: the input's own, or a single dimension with the element count
    // when no axis is given. The flat case then needs no code of its own further down.
    std::vector<uint64_t> working;
    size_t axis = 0;
    if (axis_) {
      working = input.shape;
      const auto rank = static_cast<int64_t>(working.size());
      const int64_t a = *axis_ < 0 ? *axis_ + rank : *axis_;
      if (a < 0 || a >= rank) return ep::kernel_failed("Compress: axis out of range");
      axis = static_cast<size_t>(a);
    } else {
      auto count = input.checked_numel();
      if (!count) return ep::invalid_view(fmt::format("element count overflows for shape {}", shape_text(input.shape)));
      working = {*count};
    }
    auto cond = condition.to_contiguous_bytes();
    if (!cond) return tl::unexpected(cond.error());
    std::vector<uint64_t> selected;
    // The condition may differ in length from the axis. Positions beyond a shorter condition are
    // not selected, and entries beyond the axis are ignored: {1, 0, 1} on an axis of length 5
    // selects 0 and 2.
    for (uint64_t p = 0; p < working[axis] && p < cond->size(); ++p)
      if ((*cond)[p] != 0) selected.push_back(p);
    std::vector<uint64_t> expected = working;
    expected[axis] = selected.size();
    // The whole shape must match here, so without an axis the output has to be one-dimensional.
    if (output.shape != expected)
      return ep::kernel_failed("Compress: output shape does not match the selected condition elements");
    auto w = element_byte_width(output.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = input.to_contiguous_bytes();
    if (!src) return tl::unexpected(src.error());
    uint64_t outer = 1, row = *w;
    for (size_t k = 0; k < axis; ++k) outer *= working[k];
    for (size_t k = axis + 1; k < working.size(); ++k) row *= working[k];
    // Each position is selected at most once, so unlike Gather the result cannot be larger than
    // the input.
    std::vector<uint8_t> out(outer * selected.size() * row);
    uint8_t* dst = out.data();
    for (uint64_t o = 0; o < outer; ++o) {
      for (uint64_t p : selected) {
        // For a working shape {2, 3, 4} on axis 1 with 4-byte elements, a row is 16 bytes, and
        // block 1 with position 2 reads from byte (1 * 3 + 2) * 16 = 80.
        std::memcpy(dst, src->data() + (o * working[axis] + p) * row, row);
        dst += row;
      }
    }
    return write_output_bytes(output, out);
  }

 private:
  std::optional<int64_t> axis_;
};

// Lists the coordinates of the nonzero elements. Both entry points rely on compute: one returns
// its result with the shape it found, the other writes the same bytes into an output that the
// caller has already sized.
class NonZeroKernel final : public FrontEndKernel<NonZeroKernel> {
 public:
  // The output's length is the count of nonzero elements: the kernel sizes
  // it when the run cannot.
  bool has_kernel_sized_outputs() const override { return true; }

  EpResult<std::vector<std::optional<ep::KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, std::span<const bool> requested) const override {
    // Only the length of requested is looked at; the output is computed whatever its flag says.
    if (inputs.size() != 1 || requested.size() != 1)
      return ep::kernel_failed(fmt::format("NonZero: expected 1 input and 1 output, got {} inputs and {} outputs",
                                           inputs.size(), requested.size()));
    auto produced = compute(inputs[0]);
    if (!produced) return tl::unexpected(produced.error());
    std::vector<std::optional<ep::KernelSizedOutput>> out;
    out.emplace_back(std::move(*produced));
    return out;
  }

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("NonZero", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs[0].dtype != ir::DataType::Int64) return ep::kernel_failed("NonZero: output must be Int64");
    auto produced = compute(inputs[0]);
    if (!produced) return tl::unexpected(produced.error());
    return write_output_bytes(outputs[0], produced->data);
  }

 private:
  // Turns the input into one truth byte per element, then collects a list of coordinates for each
  // axis and joins the lists into a {rank, count} tensor. For shape {2, 3} with nonzero elements
  // at flat positions 1 and 5, the coordinates are (0, 1) and (1, 2), and the output holds 0, 1,
  // 1, 2.
  static EpResult<ep::KernelSizedOutput> compute(const TensorView& x) {
    const size_t rank = x.shape.size();
    const auto strides = row_major_strides(x.shape);
    std::vector<uint8_t> truth;
    if (x.dtype == ir::DataType::Bool) {
      auto values = x.values_u8(ir::DataType::Bool);
      if (!values) return tl::unexpected(values.error());
      truth = std::move(*values);
    } else {
      auto values = x.to_f32_values("NonZero");
      if (!values) return tl::unexpected(values.error());
      truth.resize(values->size());
      // NaN compares unequal to zero and so counts as nonzero; negative zero does not.
      for (size_t i = 0; i < values->size(); ++i) truth[i] = (*values)[i] != 0.0f;
    }
    std::vector<std::vector<int64_t>> coords(rank);
    uint64_t count = 0;
    for (uint64_t q = 0; q < truth.size(); ++q) {
      if (truth[q] == 0) continue;
      ++count;
      uint64_t rest = q;
      for (size_t i = 0; i < rank; ++i) {
        // Peels off one coordinate per axis, largest stride first: with strides {3, 1}, position 5
        // gives 1 with 2 left over, then 2. A shape with a zero dimension has no elements, so it
        // never gets here.
        coords[i].push_back(static_cast<int64_t>(rest / strides[i]));
        rest %= strides[i];
      }
    }
    // A scalar has no axes, so its shape is {0, count} and its data stays empty, even when the
    // value is nonzero.
    ep::KernelSizedOutput out{ir::DataType::Int64, {static_cast<uint64_t>(rank), count}, {}};
    for (const auto& list : coords) {
      const size_t at = out.data.size();
      out.data.resize(at + list.size() * sizeof(int64_t));
      // An empty list may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!list.empty()) std::memcpy(out.data.data() + at, list.data(), list.size() * sizeof(int64_t));
    }
    return out;
  }
};

// A missing axis attribute means axis 0, here and in build_gather_elements.
EpResult<std::unique_ptr<ep::Kernel>> build_gather(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<GatherKernel>(int_attribute(args.node, "axis").value_or(0)));
}
EpResult<std::unique_ptr<ep::Kernel>> build_gather_elements(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<GatherElementsKernel>(int_attribute(args.node, "axis").value_or(0)));
}
// The optional is passed on as it is, because for Compress a missing axis selects the flat mode
// and is not the same as axis 0.
EpResult<std::unique_ptr<ep::Kernel>> build_compress(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<CompressKernel>(int_attribute(args.node, "axis")));
}
EpResult<std::unique_ptr<ep::Kernel>> build_non_zero(const KernelBuildArgs&) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<NonZeroKernel>());
}

}  // namespace

std::unique_ptr<ep::KernelFactory> gather_kernel_factory() { return make_front_end_factory(build_gather, 1); }
std::unique_ptr<ep::KernelFactory> gather_elements_kernel_factory() {
  return make_front_end_factory(build_gather_elements, 11);
}
std::unique_ptr<ep::KernelFactory> compress_kernel_factory() { return make_front_end_factory(build_compress, 11); }
std::unique_ptr<ep::KernelFactory> non_zero_kernel_factory() { return make_front_end_factory(build_non_zero, 9); }

}  // namespace ostrel::cpu
