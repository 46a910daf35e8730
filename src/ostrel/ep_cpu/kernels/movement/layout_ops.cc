// Expand, Tile, Split and Concat: byte moves whose output shapes were
// decided before the call; each checks what it is handed against what the
// operator produces, then copies whole rows or slabs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/same_elements.h"
#include "support/small_vec.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Copies elements as raw bytes for four operators whose kernels keep nothing but node attributes,
// read once by the builders near the end. An execute call first checks arity, dtypes and shapes,
// then gets a destination, then moves memory. Expand and Tile walk output rows through
// for_output_rows and repeat_run, Split cuts every outer block into one piece per output, and
// Concat describes the join in a ConcatPlan that can be filled from any byte offset. Buffers from
// output_bytes must end with store(), also when they are empty; Concat writes straight into the
// output's span.
ep::EpResult<std::vector<uint64_t>> split_extents(uint64_t a, uint64_t p) {
  if (p == 0)
    return ep::kernel_failed(
        "Split: WHAT: zero outputs requested. WHY: Split needs at least one output. HOW: give the Split node one or "
        "more outputs (or a positive `num_outputs`).");
  // Covers an extent of 0 as well: each of the p parts is then 0.
  if (a % p == 0) return std::vector<uint64_t>(p, a / p);
  // The division left a remainder here, so this is the quotient rounded up. All parts but the last
  // get this size: extent 10 in 4 parts gives 3, 3, 3 and 1.
  const uint64_t c = a / p + 1;
  auto used = support::checked_mul(c, p - 1);
  if (!used) return ep::kernel_failed("Split: split-size arithmetic overflowed");
  // The last part is what remains after p - 1 full ones. Extent 5 in 4 parts has chunk size 2 and
  // would already use 6, and the unsigned subtraction below would wrap. Extent 6 in 4 parts uses
  // exactly 6 and is accepted with a last part of 0.
  if (*used > a)
    return ep::kernel_failed(fmt::format(
        "Split: WHAT: cannot split axis extent {0} into {1} parts. WHY: the even chunk size {2} leaves a negative "
        "final remainder. HOW: reduce `num_outputs` to at most the axis extent {0}.",
        a, p, c));
  std::vector<uint64_t> sizes(p, c);
  sizes.back() = a - *used;
  return sizes;
}

ep::EpResult<uint64_t> checked_dims_product(std::span<const uint64_t> dims, std::string_view label) {
  // A zero anywhere makes the product 0 whatever the other extents are, so it is looked for first.
  // Otherwise an empty shape such as {2^40, 2^40, 0} could be refused for an overflow on the way
  // to zero.
  if (std::find(dims.begin(), dims.end(), uint64_t{0}) != dims.end()) return uint64_t{0};
  auto p = support::checked_product(dims);
  if (!p)
    return ep::kernel_failed(fmt::format(
        "{}: WHAT: shape product overflow while computing {}. WHY: the tensor shape is too large to address on this "
        "platform. HOW: use smaller tensor dimensions.",
        "Concat", label));
  return *p;
}

namespace {

// Fills `total` bytes at `dst` with copies of the `run` bytes at `from`,
// doubling what is written so a short run costs few copies.
void repeat_run(uint8_t* dst, const uint8_t* from, uint64_t run, uint64_t total) {
  // The first copy below is not clamped to `total`, so an empty destination has to leave here.
  // Otherwise callers must pass a `run` between 1 and `total`: a run of 0 would never advance the
  // loop.
  if (total == 0) return;
  std::memcpy(dst, from, run);
  // Each pass copies from the start of `dst`, so source and target do not overlap, and the bytes
  // done are a whole number of runs until the last pass, which keeps the pattern in step. With run
  // 4 and total 20, the filled length goes 4, 8, 16, 20.
  for (uint64_t done = run; done < total;) {
    const uint64_t n = std::min(done, total - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
}

// Calls body(first, end, index) over slices of the `rows` output rows along
// the last axis, each row `row_elements` long, `index` holding the first
// row's coordinates in `shape`: long outputs share their rows out over the
// pool like the flat passes, each row written by one thread.
template <class Body>
void for_output_rows(std::span<const uint64_t> shape, uint64_t rows, uint64_t row_elements, const Body& body) {
  split_flat_run(rows, row_elements, [&](uint64_t first, uint64_t end) {
    // Coordinates are computed from the row number once per slice, after which the body steps them
    // forward itself. The vector is local to the slice, so threads share no counters.
    std::vector<uint64_t> index = row_coordinates(shape, first);
    body(first, end, index);
  });
}

// ---- Expand ----

class ExpandKernel final : public FrontEndKernel<ExpandKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  // Turns broadcasting into strides: an output axis the input lacks, or holds with extent 1, gets
  // stride 0 and rereads the same elements. The second input counts towards the arity but its
  // values are not read; the target shape is taken from the output view.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Expand", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& input = inputs[0];
    const TensorViewMut& output = outputs[0];
    auto w = element_byte_width(input.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = input_bytes(input);
    if (!src) return tl::unexpected(src.error());
    const auto in_strides = row_major_strides(input.shape);
    const size_t out_rank = output.shape.size(), in_rank = input.shape.size();
    auto refuse = [&] {
      return ep::kernel_failed(fmt::format("Expand: input shape {} not broadcastable to {}", shape_text(input.shape),
                                           shape_text(output.shape)));
    };
    // A target of lower rank would silently drop input axes.
    if (out_rank < in_rank) return refuse();
    // One input step, in elements, per output axis. Axes not set below stay 0 and so repeat.
    std::vector<uint64_t> strides(out_rank, 0);
    for (size_t k = 0; k < in_rank; ++k) {
      // Shapes are aligned at their last axes. Input [3, 1] against output [2, 3, 4] compares 3
      // with 3 and 1 with 4, giving the strides {0, 1, 0}.
      const size_t j = out_rank - in_rank + k;
      if (input.shape[k] == output.shape[j]) {
        // Equal extents keep the input's stride. An input extent of 1 against anything else falls
        // through both branches and keeps 0; other mismatches are refused.
        strides[j] = in_strides[k];
      } else if (input.shape[k] != 1) {
        return refuse();
      }
    }
    auto count = output.checked_numel();
    auto bytes = count ? support::checked_mul(*count, *w) : std::nullopt;
    if (!bytes) return ep::invalid_view(fmt::format("element count overflows for shape {}", shape_text(output.shape)));
    auto out = output_bytes(output, *bytes, inputs);
    if (!out) return tl::unexpected(out.error());
    // Must come before the row count below, which divides by the row length and would divide by
    // zero for an empty output.
    if (*bytes == 0) return out->store();

    // Rows along the last output axis: a copied input row or one repeated
    // element. Trailing axes that the input holds whole, in order, make one
    // long copied row (a key expanded over its query groups copies whole
    // heads, not 64-element rows).
    const uint64_t width = *w;
    // A scalar output is treated as one row of one element with no outer axes, so the code below
    // needs no case of its own for rank 0.
    size_t outer_rank = out_rank == 0 ? 0 : out_rank - 1;
    uint64_t row = out_rank == 0 ? 1 : output.shape[out_rank - 1];
    const uint64_t row_stride = out_rank == 0 ? 0 : strides[out_rank - 1];
    // An axis can join the row when one step along it moves the input by exactly the current row
    // length. Input [2, 1, 5, 64] to [2, 4, 5, 64] has strides {320, 0, 64, 1}: the row grows from
    // 64 to 320 and stops at the 0 of the repeated axis, leaving 2 * 4 = 8 rows.
    if (row_stride == 1)
      while (outer_rank > 0 && strides[outer_rank - 1] == row) row *= output.shape[--outer_rank];
    // The remaining outer axes followed by the merged row. Row numbers must be decoded against
    // this shape, since the full output shape would count the merged axes again.
    std::vector<uint64_t> row_shape(output.shape.begin(), output.shape.begin() + static_cast<ptrdiff_t>(outer_rank));
    row_shape.push_back(row);
    const std::span<uint8_t> dst_bytes = out->span();
    const uint64_t rows = dst_bytes.size() / (row * width);
    for_output_rows(row_shape, rows, row, [&](uint64_t first, uint64_t end, std::vector<uint64_t>& index) {
      // Input position of the slice's first row, in elements. Later rows adjust it step by step
      // instead of repeating the sum.
      uint64_t offset = 0;
      for (size_t k = 0; k < outer_rank; ++k) offset += index[k] * strides[k];
      for (uint64_t r = first; r < end; ++r) {
        uint8_t* dst = dst_bytes.data() + r * row * width;
        const uint8_t* from = src->span.data() + offset * width;
        if (row_stride == 1) {
          std::memcpy(dst, from, row * width);
        } else {
          // The last axis has stride 0 here, so the whole row is one input element repeated.
          repeat_run(dst, from, width, row * width);
        }
        // Steps to the next row like an odometer, innermost outer axis first. The stride is added
        // before the bound is tested, so when an axis runs past its extent, taking off stride *
        // extent puts its share of the offset back to 0 and the carry moves one axis outwards.
        for (size_t k = outer_rank; k-- > 0;) {
          offset += strides[k];
          if (++index[k] < output.shape[k]) break;
          offset -= strides[k] * output.shape[k];
          index[k] = 0;
        }
      }
    });
    return out->store();
  }
};

// ---- Tile ----

class TileKernel final : public FrontEndKernel<TileKernel> {
 public:
  // Unlike Expand, this reads the second input and requires the output shape to be exactly input
  // extent times repeat on each axis. The copy then visits the output row by row and finds the
  // source row by taking each outer coordinate modulo the input extent.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Tile", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& input = inputs[0];
    const TensorViewMut& output = outputs[0];
    auto repeats = ep::index_tensor_to_i64(inputs[1]);
    if (!repeats) return tl::unexpected(repeats.error());
    const size_t rank = input.shape.size();
    // A repeat of 0 is accepted and makes the output empty. Negative ones must be stopped here,
    // because the cast to unsigned below would turn them into huge factors.
    if (repeats->size() != rank || std::any_of(repeats->begin(), repeats->end(), [](int64_t r) { return r < 0; }))
      return ep::kernel_failed("Tile: repeats must be non-negative and match input rank");
    if (output.dtype != input.dtype) return ep::kernel_failed("Tile: output dtype must match input");
    auto w = element_byte_width(input.dtype);
    if (!w) return tl::unexpected(w.error());
    bool shape_ok = output.shape.size() == rank;
    // The rank result is part of the loop condition, so shapes of unequal rank are never indexed.
    // Input [2, 3] with repeats {2, 2} requires [4, 6], and a product that overflows counts as a
    // mismatch.
    for (size_t k = 0; shape_ok && k < rank; ++k) {
      auto want = support::checked_mul(input.shape[k], static_cast<uint64_t>((*repeats)[k]));
      shape_ok = want && *want == output.shape[k];
    }
    if (!shape_ok) return ep::kernel_failed("Tile: output shape does not match repeats");
    auto src = input_bytes(input);
    if (!src) return tl::unexpected(src.error());
    auto count = output.checked_numel();
    auto bytes = count ? support::checked_mul(*count, *w) : std::nullopt;
    if (!bytes) return ep::invalid_view(fmt::format("element count overflows for shape {}", shape_text(output.shape)));
    auto out = output_bytes(output, *bytes, inputs);
    if (!out) return tl::unexpected(out.error());
    const std::span<uint8_t> dst = out->span();
    // A non-empty output implies that no input extent is 0. The division by the row size and the
    // modulo by input extents below depend on that.
    if (*bytes == 0) return out->store();
    // A scalar has no last axis, and `rank - 1` would wrap. It has one element and no repeats, so
    // a single copy is the whole result.
    if (rank == 0) {
      std::memcpy(dst.data(), src->span.data(), dst.size());
      return out->store();
    }
    // Each output row along the last axis is the matching input row repeated.
    const uint64_t width = *w;
    const auto in_strides = row_major_strides(input.shape);
    // Both row sizes are in bytes, and the output row is a whole multiple of the input row because
    // the shape check compared the products.
    const uint64_t in_row = input.shape[rank - 1] * width;
    const uint64_t out_row = output.shape[rank - 1] * width;
    const uint64_t rows = dst.size() / out_row;
    for_output_rows(output.shape, rows, output.shape[rank - 1],
                    [&](uint64_t first, uint64_t end, std::vector<uint64_t>& index) {
                      for (uint64_t r = first; r < end; ++r) {
                        uint64_t offset = 0;
                        // The last axis is left out, since repeat_run covers it. For [2, 3] tiled
                        // to [4, 6], output row 3 reads input row 3 % 2 = 1 at element offset 3,
                        // so with values 1 to 6 it holds 4, 5, 6, 4, 5, 6.
                        for (size_t k = 0; k + 1 < rank; ++k) offset += (index[k] % input.shape[k]) * in_strides[k];
                        repeat_run(dst.data() + r * out_row, src->span.data() + offset * width, in_row, out_row);
                        // Starts at the axis before the last, as each step here is a whole row.
                        // With rank 1 the loop has no pass, and there is just the one row.
                        for (size_t k = rank - 1; k-- > 0;) {
                          if (++index[k] < output.shape[k]) break;
                          index[k] = 0;
                        }
                      }
                    });
    return out->store();
  }
};

// ---- Split ----

class SplitKernel final : public FrontEndKernel<SplitKernel, StridedInputs::first(1)> {
 public:
  bool serves_any_extents() const override { return true; }
  SplitKernel(std::optional<int64_t> num_outputs, std::optional<std::vector<int64_t>> split, int64_t axis)
      : num_outputs_(num_outputs), split_(std::move(split)), axis_(axis) {}

  // Sizes come from the `split` input if connected, else from the `split` attribute, else from an
  // even division. Whatever the source, there must be one size per output and they must add up to
  // the axis extent. Each outer block of the input is then cut into consecutive pieces, one for
  // each output.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (inputs.size() < 1 || inputs.size() > 2)
      return ep::kernel_failed(fmt::format(
          "Split: WHAT: expected 1..=2 inputs, got {}. WHY: Split takes `data` and an optional `split` tensor. HOW: "
          "connect `data` (and optionally a `split` int64 tensor).",
          inputs.size()));
    if (outputs.empty())
      return ep::kernel_failed(
          "Split: WHAT: no output views. WHY: Split writes each chunk into a distinct executor-provided output. HOW: "
          "give the Split node one or more outputs.");
    const TensorView& input = inputs[0];
    auto w = element_byte_width(input.dtype);
    if (!w) return tl::unexpected(w.error());
    const auto rank = static_cast<int64_t>(input.shape.size());
    if (rank == 0)
      return ep::kernel_failed(
          "Split: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to split. HOW: provide a "
          "rank-1-or-higher input.");
    // A negative axis counts from the end. The result is tested after the shift, so for rank 3 an
    // axis of -4 becomes -1 and is refused.
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank)
      return ep::kernel_failed(fmt::format(
          "Split: WHAT: axis {0} is out of range for input shape {1} (rank {2}). WHY: the axis must identify an "
          "existing dimension. HOW: use an axis in [-{2}, {2}).",
          axis_, shape_text(input.shape), rank));
    if (num_outputs_) {
      // Tested while still signed, since the cast in the next test would turn a negative count
      // into a very large one. A count of 0 is caught by that next test, because `outputs` is not
      // empty here.
      if (*num_outputs_ < 0)
        return ep::kernel_failed(fmt::format("Split: `num_outputs` must be positive, got {}", *num_outputs_));
      if (static_cast<uint64_t>(*num_outputs_) != outputs.size())
        return ep::kernel_failed(fmt::format("Split: `num_outputs` must equal the positive output count {}, got {}",
                                             outputs.size(), *num_outputs_));
    }
    const uint64_t extent = input.shape[axis];
    std::vector<uint64_t> sizes;
    // Appends to `sizes` and refuses negative entries before they are cast. `what` makes the
    // message say whether the entry came from the input or the attribute.
    auto take = [&](const std::vector<int64_t>& values, std::string_view what) -> EpResult<void> {
      for (int64_t v : values) {
        if (v < 0)
          return ep::kernel_failed(fmt::format(
              "Split: WHAT: {} {} is negative. WHY: split sizes must be non-negative. HOW: provide non-negative split "
              "sizes.",
              what, v));
        sizes.push_back(static_cast<uint64_t>(v));
      }
      return {};
    };
    if (const TensorView* split = optional_input(inputs, 1)) {
      auto values = ep::index_tensor_to_i64(*split);
      if (!values) return tl::unexpected(values.error());
      if (auto r = take(*values, "`split` entry"); !r) return r;
    } else if (split_) {
      if (auto r = take(*split_, "`split` attribute entry"); !r) return r;
    } else {
      // When `num_outputs` is set it already equals the number of outputs, so both choices give
      // the same count.
      auto even = split_extents(extent, num_outputs_ ? static_cast<uint64_t>(*num_outputs_) : outputs.size());
      if (!even) return tl::unexpected(even.error());
      sizes = std::move(*even);
    }
    if (sizes.size() != outputs.size())
      return ep::kernel_failed(fmt::format(
          "Split: WHAT: resolved {} split sizes but the node has {} outputs. WHY: exactly one size is needed per "
          "output. HOW: align the split sizes / `num_outputs` with the output count.",
          sizes.size(), outputs.size()));
    uint64_t sum = 0;
    bool overflow = false;
    // The flag is sticky, and once it is set the additions stop. It is needed because a wrapped
    // sum can look right: 2^63 - 1 twice plus 8 wraps to 6 and would match an extent of 6.
    for (uint64_t s : sizes) overflow = overflow || __builtin_add_overflow(sum, s, &sum);
    if (overflow || sum != extent)
      return ep::kernel_failed(fmt::format(
          "Split: WHAT: split sizes {0} sum to {1}, but axis {2} has extent {3}. WHY: the chunks must cover the axis "
          "exactly once. HOW: make the split sizes sum to {3}.",
          sizes, overflow ? fmt::format("more than {}", UINT64_MAX) : fmt::format("{}", sum), axis, extent));

    auto src = input_bytes(input);
    if (!src) return tl::unexpected(src.error());
    // `outer` counts the blocks before the axis, and `inner` starts from the element width, so it
    // is the number of bytes per step along the axis. For a 4-byte [2, 6, 4] split on axis 1,
    // outer is 2 and inner is 16.
    uint64_t outer = 1, inner = *w;
    for (int64_t k = 0; k < axis; ++k) outer *= input.shape[k];
    for (int64_t k = axis + 1; k < rank; ++k) inner *= input.shape[k];
    // Where the current output begins along the axis, in axis steps. It equals the sum of the
    // sizes already handled.
    uint64_t running = 0;
    // Each output is checked just before it is filled, so if output 1 is refused, output 0 has
    // already been written and stored.
    for (size_t i = 0; i < outputs.size(); ++i) {
      const TensorViewMut& out = outputs[i];
      std::vector<uint64_t> expected = input.shape;
      expected[axis] = sizes[i];
      if (out.dtype != input.dtype || out.shape != expected)
        return ep::kernel_failed(fmt::format("Split: output {} must have dtype {} and shape {}, got {}{}", i,
                                             input.dtype, shape_text(expected), out.dtype, shape_text(out.shape)));
      // Bytes this output takes from each outer block. A size of 0 gives 0: nothing is copied, yet
      // the buffer is still requested and stored like the others.
      const uint64_t piece = sizes[i] * inner;
      auto buffer = output_bytes(out, outer * piece, inputs);
      if (!buffer) return tl::unexpected(buffer.error());
      uint8_t* dst = buffer->span().data();
      // Outer blocks are independent copies, shared out over the pool when
      // the piece is long.
      if (piece != 0)
        split_flat_run(outer, piece / *w, [&](uint64_t first, uint64_t end) {
          // Source blocks are `extent` steps apart while the output's blocks are packed. With the
          // 4-byte [2, 6, 4] input and sizes {2, 4}, output 1 reads 64 bytes for block 1 from (1 *
          // 6 + 2) * 16 = 128 and writes them at 64.
          for (uint64_t o = first; o < end; ++o)
            std::memcpy(dst + o * piece, src->span.data() + (o * extent + running) * inner, piece);
        });
      if (auto r = buffer->store(); !r) return r;
      running += sizes[i];
    }
    return {};
  }

 private:
  // Empty when the node does not give a count; the number of outputs then decides.
  std::optional<int64_t> num_outputs_;
  // Kept as written on the node and checked in execute, since the axis extent is not known until
  // an input arrives.
  std::optional<std::vector<int64_t>> split_;
  // May be negative. It is resolved against the input's rank on each call, so one kernel can serve
  // inputs of different ranks.
  int64_t axis_;
};

// ---- Concat ----

constexpr uint64_t kConcatParallelBytes = grain::kCopy.min_work;
// Counts output bytes, not elements, so the cut points do not depend on dtype.
constexpr uint64_t kConcatChunkBytes = grain::kCopy.chunk;

// The output as a row of outer blocks, each the inputs' slabs side by side;
// any byte range of it can be filled independently.
struct ConcatPlan {
  // The four lists run in parallel, one entry per input that has something to contribute; inputs
  // with extent 0 on the axis are left out.
  support::SmallVec<const uint8_t*, 8> sources;  // per input, its first slab
  support::SmallVec<uint64_t, 8> slab_bytes;     // per input: axis size x inner bytes
  support::SmallVec<uint64_t, 8> slab_step;      // per input: bytes from one block's slab to the next
  support::SmallVec<uint64_t, 8> slab_start;     // per input: byte offset within a block
  // Sum of all slab sizes. It must be non-zero before fill is called, which divides by it.
  uint64_t block_bytes = 0;
  uint8_t* dst = nullptr;

  // Writes output bytes [begin, end) and nothing else, and changes no member, so calls on separate
  // ranges can run at the same time. With slabs of 8 and 12 bytes, fill(30, 45) starts in block 1
  // at byte 10, copies 10 bytes from the second slab, then moves to block 2 and copies 5 from the
  // first.
  void fill(uint64_t begin, uint64_t end) const {
    uint64_t o = begin / block_bytes, within = begin % block_bytes;
    // Finds the last slab starting at or before `within`. The first start is 0, so the search
    // never returns the beginning and the subtraction cannot go below zero. Byte 10 with starts
    // {0, 8} gives slab 1.
    size_t i = static_cast<size_t>(std::upper_bound(slab_start.begin(), slab_start.end(), within) - slab_start.begin()) - 1;
    for (uint64_t pos = begin; pos < end;) {
      // Moves on when the current slab is used up, and after the last slab wraps to the first one
      // of the next block. This is done just before a copy, so a range that ends on a block border
      // does not touch the block after it.
      while (within >= slab_start[i] + slab_bytes[i]) {
        if (++i == sources.size()) {
          i = 0;
          ++o;
          within = 0;
        }
      }
      const uint64_t off = within - slab_start[i];
      const uint64_t n = std::min(slab_bytes[i] - off, end - pos);
      // The step may differ from the slab size: it is larger when the source has gaps between
      // slabs, and 0 when every block rereads the same slab.
      std::memcpy(dst + pos, sources[i] + o * slab_step[i] + off, n);
      pos += n;
      within += n;
    }
  }
};

// The element step between consecutive slabs of a strided input whose
// slabs (the axes from `axis` on) are dense and whose blocks (the axes
// before) advance by one step: the rotated half of a rotary embedding, a
// slice of every head. None for any other layout, which is gathered first.
std::optional<uint64_t> linear_slab_step(const TensorView& in, size_t axis) {
  const size_t rank = in.shape.size();
  if (in.strides.size() != rank) return std::nullopt;
  uint64_t dense = 1;
  // From the innermost axis outwards, each stride must equal the number of elements inside it, so
  // that a slab is one unbroken run. An axis of extent 1 is never stepped along, so its stride
  // does not matter.
  for (size_t d = rank; d-- > axis;) {
    if (in.shape[d] != 1 && in.strides[d] != static_cast<int64_t>(dense)) return std::nullopt;
    dense *= in.shape[d];
  }
  std::optional<uint64_t> step;
  uint64_t next = 0;
  // The innermost block axis longer than 1 sets the step, and every axis further out must continue
  // it evenly. Shape [2, 3, 4] with strides {24, 8, 1} and axis 2 gives step 8, then expects 8 * 3
  // = 24 and finds it. With 30 in place of 24 the blocks would not be evenly spaced.
  for (size_t d = axis; d-- > 0;) {
    if (in.shape[d] == 1) continue;
    // The step is unsigned and the plan adds it to the source pointer, so a layout that walks
    // backwards does not fit.
    if (in.strides[d] < 0) return std::nullopt;
    const auto stride = static_cast<uint64_t>(in.strides[d]);
    if (step && stride != next) return std::nullopt;
    if (!step) step = stride;
    if (__builtin_mul_overflow(stride, in.shape[d], &next)) return std::nullopt;
  }
  // With no block axis longer than 1 there is a single block, and the step is multiplied by 0
  // alone.
  return step.value_or(0);
}

class ConcatKernel final : public FrontEndKernel<ConcatKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit ConcatKernel(int64_t axis) : axis_(axis) {}

  // Checks the output and every input in full before anything is written, then builds the plan and
  // fills it, in one go or in chunks. The sizes are compared with the shape of the given output,
  // so the inputs decide what is accepted.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (inputs.empty())
      return ep::kernel_failed(
          "Concat: WHAT: received no inputs. WHY: concatenation requires at least one tensor. HOW: connect one or more "
          "tensors to the Concat node.");
    if (outputs.empty())
      return ep::kernel_failed(
          "Concat: WHAT: received no output view. WHY: the kernel needs the executor's pre-shaped output allocation. "
          "HOW: allocate and pass one Concat output.");
    const TensorView& first = inputs[0];
    const TensorViewMut& output = outputs[0];
    const auto rank = static_cast<int64_t>(first.shape.size());
    if (rank == 0)
      return ep::kernel_failed(
          "Concat: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to concatenate. HOW: provide "
          "rank-1-or-higher inputs.");
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank)
      return ep::kernel_failed(fmt::format(
          "Concat: WHAT: axis {0} is out of range for input 0 shape {1} (rank {2}). WHY: the axis must identify an "
          "existing dimension. HOW: use an axis in [-{2}, {2}).",
          axis_, shape_text(first.shape), rank));
    if (auto r = output.validate(); !r)
      return ep::kernel_failed(fmt::format(
          "Concat: WHAT: output view {} is invalid: {}. WHY: Concat writes directly into the executor-provided output "
          "allocation. HOW: provide a valid, pre-shaped contiguous output view.",
          shape_text(output.shape), r.error().message()));
    if (!output.is_contiguous())
      return ep::kernel_failed(fmt::format(
          "Concat: WHAT: output shape {} has non-contiguous strides {}. WHY: direct slab copies require a contiguous "
          "executor-provided output. HOW: allocate the Concat output in contiguous row-major layout.",
          shape_text(output.shape), output.strides));
    auto w = element_byte_width(output.dtype);
    if (!w)
      return ep::kernel_failed(fmt::format(
          "Concat: WHAT: output dtype {} has no supported fixed-width byte layout: {}. WHY: byte-agnostic Concat "
          "copies whole fixed-width elements. HOW: use a fixed-width tensor dtype.",
          output.dtype, w.error().message()));

    // Starts as input 0's shape with the joined axis cleared, because the loop adds the extents of
    // all inputs, input 0 included. [2, 3] and [2, 5] on axis 1 go 0, 3, 8 and require [2, 8].
    support::SmallVec<uint64_t, 8> required{std::span<const uint64_t>(first.shape)};
    required[axis] = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const TensorView& in = inputs[i];
      if (auto r = in.validate(); !r)
        return ep::kernel_failed(fmt::format(
            "Concat: WHAT: input {} view {} is invalid: {}. WHY: Concat must safely address every source element. "
            "HOW: provide a valid tensor view with matching shape/strides.",
            i, shape_text(in.shape), r.error().message()));
      if (in.shape.size() != first.shape.size())
        return ep::kernel_failed(fmt::format(
            "Concat: WHAT: input {0} shape {1} has rank {2}, but input 0 shape {3} has rank {4}. WHY: all inputs must "
            "have the same rank. HOW: reshape input {0} to rank {4} before concatenating along axis {5}.",
            i, shape_text(in.shape), in.shape.size(), shape_text(first.shape), rank, axis));
      if (in.dtype != output.dtype)
        return ep::kernel_failed(fmt::format(
            "Concat: WHAT: input {0} dtype {1} differs from output dtype {2}. WHY: Concat joins tensors of one dtype. "
            "HOW: cast input {0} to {3} before concatenating along axis {4}.",
            i, in.dtype, output.dtype, output.dtype, axis));
      for (int64_t d = 0; d < rank; ++d) {
        if (d != axis && in.shape[d] != first.shape[d])
          return ep::kernel_failed(fmt::format(
              "Concat: WHAT: input {0} shape {1} is incompatible with input 0 shape {2} at dimension {3} while "
              "concatenating axis {4}. WHY: every non-concat dimension must match. HOW: make dimension {3} equal to "
              "{5} for input {0}.",
              i, shape_text(in.shape), shape_text(first.shape), d, axis, first.shape[d]));
      }
      auto grown = support::checked_add(required[axis], in.shape[axis]);
      if (!grown)
        return ep::kernel_failed(fmt::format(
            "Concat: WHAT: concatenated axis {0} overflows while adding input {1} shape {2}. WHY: the output axis is "
            "too large to address. HOW: reduce the input extents along axis {0}.",
            axis, i, shape_text(in.shape)));
      required[axis] = *grown;
    }
    if (!support::same_elements(output.shape, required))
      return ep::kernel_failed(fmt::format(
          "Concat: WHAT: executor supplied output shape {0}, but inputs require {1} for axis {2}. WHY: the output "
          "must contain every input exactly once. HOW: allocate the Concat output with shape {1}.",
          shape_text(output.shape), shape_text(required), axis));

    const std::span<const uint64_t> dims = required.span();
    // `outer` is the number of blocks and `inner` the elements in one step along the axis. A
    // required shape of [2, 8, 4] on axis 1 gives 2, 4 and a total of 64.
    auto outer = checked_dims_product(dims.first(axis), "outer block count");
    if (!outer) return tl::unexpected(outer.error());
    auto inner = checked_dims_product(dims.subspan(axis + 1), "inner element count");
    if (!inner) return tl::unexpected(inner.error());
    auto total = checked_dims_product(dims, "output element count");
    if (!total) return tl::unexpected(total.error());
    auto inner_bytes = support::checked_mul(*inner, *w);
    if (!inner_bytes)
      return ep::kernel_failed(
          "Concat: WHAT: inner byte count overflowed. WHY: the trailing dimensions and element size exceed "
          "addressable memory. HOW: use smaller tensor dimensions.");
    auto total_bytes = support::checked_mul(*total, *w);
    if (!total_bytes)
      return ep::kernel_failed(
          "Concat: WHAT: output byte count overflowed. WHY: the output shape and element size exceed addressable "
          "memory. HOW: use smaller tensor dimensions.");
    // Past this point at least one input has a non-zero extent on the axis and `inner` is not 0,
    // so the plan gets a slab and a non-zero block size.
    if (*total_bytes == 0 || *outer == 0) return {};

    ConcatPlan plan;
    // Strided inputs that cannot be read where they lie, made contiguous (a
    // moved buffer keeps its address).
    std::vector<std::vector<uint8_t>> gathered;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const TensorView& in = inputs[i];
      // An input that adds nothing gets no plan entry and its data is not asked for. The slab
      // starts therefore rise strictly, and fill meets no slab of size 0.
      if (in.shape[axis] == 0) continue;
      auto slab = support::checked_mul(in.shape[axis], *inner_bytes);
      if (!slab)
        return ep::kernel_failed(fmt::format(
            "Concat: WHAT: input slab byte count overflowed for shape {}, axis {}. WHY: the axis extent and inner byte "
            "count exceed addressable memory. HOW: use smaller tensor dimensions.",
            shape_text(in.shape), axis));
      const uint8_t* source;
      // Default for slabs that follow each other without gaps. A contiguous input keeps it, an
      // evenly spaced one is read in place with its own step in bytes, and any other layout is
      // first copied into a dense buffer.
      uint64_t step = *slab;
      std::optional<uint64_t> strided;
      if (in.is_contiguous()) {
        auto span = contiguous_input_span(in);
        if (!span) return tl::unexpected(span.error());
        source = reinterpret_cast<const uint8_t*>(span->data());
      } else if ((strided = linear_slab_step(in, static_cast<size_t>(axis))) && in.check_access() &&
                 !__builtin_mul_overflow(*strided, *w, &step)) {
        // Read in place: every addressed byte lies inside the allocation.
        source = reinterpret_cast<const uint8_t*>(in.base());
      } else {
        // Costs an extra copy of the whole input, but afterwards it can be read like a contiguous
        // one.
        auto bytes = in.to_contiguous_bytes();
        if (!bytes) return tl::unexpected(bytes.error());
        gathered.push_back(std::move(*bytes));
        source = gathered.back().data();
        // Set again because the overflow builtin above stores its wrapped product in `step` even
        // when it reports overflow, and that value must not reach the plan.
        step = *slab;
      }
      // The start is recorded before the block grows by this slab. Slabs of 24 and 40 bytes get
      // the starts 0 and 24 in a block of 64. The sum cannot overflow, since it is at most the
      // total byte count checked above.
      plan.slab_start.push_back(plan.block_bytes);
      plan.sources.push_back(source);
      plan.slab_bytes.push_back(*slab);
      plan.slab_step.push_back(step);
      plan.block_bytes += *slab;
    }
    auto dst = contiguous_output_span(output);
    if (!dst) return tl::unexpected(dst.error());
    plan.dst = reinterpret_cast<uint8_t*>(dst->data());
    const uint64_t bytes = *total_bytes;
    // Large joins are filled in 64 KiB pieces of output on the task pool.
    if (bytes < kConcatParallelBytes || in_task_body() || in_runtime_task() || process_task_pool().workers == 0) {
      // The calling thread does the whole join when it is small, when the pool has no workers, or
      // when this code already runs inside a task, so that no further work is handed out from
      // there.
      plan.fill(0, bytes);
      return {};
    }
    parallel_for(
        bytes, kConcatChunkBytes, 1,
        [&](uint64_t c0, uint64_t c1) {
          // Chunk numbers become byte ranges, and the last one is cut at the end of the output:
          // 150,000 bytes in chunks of 65,536 end at 150,000, not at 196,608. A border may fall
          // inside a slab or even an element, which is fine because fill works on bytes. The
          // lambda refers to the local plan and gathered buffers, so it must not run after this
          // function returns.
          plan.fill(c0 * kConcatChunkBytes, std::min(bytes, c1 * kConcatChunkBytes));
        },
        &process_task_pool());
    return {};
  }

 private:
  // As written on the node, possibly negative; resolved against input 0's rank on each call.
  int64_t axis_;
};

// Expand has no attributes to pass on; the node is ignored, and the output view given at run time
// supplies the target shape.
EpResult<std::unique_ptr<ep::Kernel>> build_expand(const KernelBuildArgs&) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ExpandKernel>());
}
EpResult<std::unique_ptr<ep::Kernel>> build_tile(const KernelBuildArgs&) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<TileKernel>());
}
// Missing `num_outputs` and `split` are passed on as empty optionals, since execute treats absent
// and present differently. A missing axis means 0.
EpResult<std::unique_ptr<ep::Kernel>> build_split(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<SplitKernel>(
      int_attribute(args.node, "num_outputs"), ints_attribute(args.node, "split"),
      int_attribute(args.node, "axis").value_or(0)));
}
// The axis falls back to 0 when the node does not name one, and its range is checked at run time,
// when the rank is known.
EpResult<std::unique_ptr<ep::Kernel>> build_concat(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ConcatKernel>(int_attribute(args.node, "axis").value_or(0)));
}

}  // namespace

// The kernel classes and builders sit in the unnamed namespace, so other sources reach them
// through these four functions.
std::unique_ptr<ep::KernelFactory> expand_kernel_factory() { return make_front_end_factory(build_expand, 1); }
std::unique_ptr<ep::KernelFactory> tile_kernel_factory() { return make_front_end_factory(build_tile, 6); }
std::unique_ptr<ep::KernelFactory> split_kernel_factory() { return make_front_end_factory(build_split, 1); }
std::unique_ptr<ep::KernelFactory> concat_kernel_factory() { return make_front_end_factory(build_concat, 1); }

}  // namespace ostrel::cpu
