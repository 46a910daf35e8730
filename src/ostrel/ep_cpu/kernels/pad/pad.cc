// Pad, SpaceToDepth and CenterCropPad. Each reads the input's contiguous
// byte image once, assembles the output bytes in row-major order and stores
// them with one write after every check has passed.
#include "ostrel/ep_cpu/kernels/pad/pad.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/half.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

// Converts by truncating toward zero and then clamping, so for uint8_t 3.7 gives 3, -5 gives 0 and
// 300 gives 255.
template <typename I>
I saturate(float v) {
  // NaN fails both range comparisons below and would reach the integer cast, which is undefined
  // for it, so it is answered first.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(static_cast<double>(v));
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // For the 64-bit types the limit is not representable as a double and rounds up, to 2^63 for
  // int64_t. Testing with `>=` therefore keeps 2^63 itself away from the cast, where it would not
  // fit.
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

// Copies the object representation, so the bytes are in the host's order, just like the tensor
// elements they are later placed among.
template <typename T>
std::vector<uint8_t> bytes_of(T v) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

const char* mode_name(PadFillMode m) {
  switch (m) {
    case PadFillMode::Reflect: return "Reflect";
    case PadFillMode::Edge: return "Edge";
    case PadFillMode::Wrap: return "Wrap";
    case PadFillMode::Constant: break;
  }
  return "Constant";
}

// Where output coordinate o of one axis reads from: an input coordinate, or
// -1 for the fill element.
std::vector<int64_t> axis_map(PadFillMode mode, int64_t begin, int64_t n, uint64_t out_extent) {
  // With begin 2, n 3 and out_extent 7, Constant gives -1 -1 0 1 2 -1 -1. A negative begin crops:
  // begin -1, n 3 and out_extent 3 give 1 2 -1. The sampling modes need n > 0 as soon as one
  // output coordinate exists.
  std::vector<int64_t> map(out_extent);
  for (uint64_t o = 0; o < out_extent; ++o) {
    const int64_t c = static_cast<int64_t>(o) - begin;
    if (mode == PadFillMode::Constant) {
      map[o] = c < 0 || c >= n ? -1 : c;
    } else {
      map[o] = pad_source_coordinate(mode, c, n);
    }
  }
  return map;
}

// The input's elements in row-major order: the view's own bytes when it is
// contiguous, else a packed copy.
struct ByteImage {
  // Empty when `bytes` looks straight into the view's memory, which must then outlive the image.
  // When it is filled, `bytes` points into it: moving the image keeps that heap block, but a
  // copy's `bytes` would still refer to the original's vector.
  std::vector<uint8_t> owned;
  std::span<const uint8_t> bytes;
};

EpResult<ByteImage> byte_image(const TensorView& view) {
  ByteImage image;
  // Both conditions are needed: the elements must lie in row-major order without gaps, and the CPU
  // must be able to read them directly.
  if (view.is_contiguous() && ep::is_host_addressable(view.device)) {
    auto span = contiguous_input_span(view);
    if (!span) return tl::unexpected(span.error());
    image.bytes = {reinterpret_cast<const uint8_t*>(span->data()), span->size()};
    return image;
  }
  auto copy = view.to_contiguous_bytes();
  if (!copy) return tl::unexpected(copy.error());
  image.owned = std::move(*copy);
  // Set after the move, so that the span refers to the vector that stays in the image.
  image.bytes = image.owned;
  return image;
}

// Hands `produce` the output's own bytes when the output is contiguous, of
// the produced size and apart from `src`; else a buffer that is then stored
// through write_output_bytes (which also reports a size mismatch).
// The output must hold exactly `bytes`: checked before any working memory
// is sized by the requested amounts, so amounts asking for more than the
// output holds allocate nothing.
EpResult<void> check_output_bytes(const TensorViewMut& out, uint64_t bytes) {
  auto width = element_byte_width(out.dtype);
  if (!width) return tl::unexpected(width.error());
  auto count = out.checked_numel();
  // A nullopt stands for overflow in either the element count or its product with the width, and
  // both end in the same invalid-view error.
  auto expected = count ? support::checked_mul(*count, *width) : std::nullopt;
  if (!expected) return ep::invalid_view(fmt::format("element count overflows for shape {}", shape_text(out.shape)));
  // A Float32 output of two elements holds 8 bytes, so a request for any other number is refused
  // here. Too large and too small are treated alike.
  if (*expected != bytes)
    return ep::kernel_failed(fmt::format("output byte count {} does not match produced {}", *expected, bytes));
  return {};
}

template <class Produce>
EpResult<void> produce_output(const TensorViewMut& out, std::span<const uint8_t> src, uint64_t bytes,
                              const Produce& produce) {
  // Repeated for callers that have not run the check themselves: SpaceToDepth relies on this call
  // alone, while Pad and CenterCropPad also check earlier, before building their maps.
  if (auto r = check_output_bytes(out, bytes); !r) return r;
  if (out.is_contiguous() && ep::is_host_addressable(out.device) && bytes != 0) {
    if (auto dst = contiguous_output_span(out); dst && dst->size() == bytes) {
      auto* d = reinterpret_cast<uint8_t*>(dst->data());
      // Compares the two half-open byte ranges. Producers still read source elements after writing
      // output ones, so an output overlapping the input would overwrite bytes not yet read; such
      // an output takes the buffer path below.
      const bool apart = src.empty() || d + bytes <= src.data() || src.data() + src.size() <= d;
      if (apart) {
        produce(std::span<uint8_t>(d, bytes));
        return {};
      }
    }
  }
  // Reached for an empty, strided, non-host or overlapping output. The whole result is produced
  // here first and stored afterwards.
  std::vector<uint8_t> buffer(bytes);
  produce(std::span<uint8_t>(buffer));
  return write_output_bytes(out, buffer);
}

// `count` copies of `fill` at dst: one store each for the few elements of a
// pad border, fill_elements for longer runs.
template <class E>
void fill_run(uint8_t* dst, uint64_t count, const uint8_t* fill) {
  if (count > 16) {
    fill_elements(dst, count, std::span<const uint8_t>(fill, sizeof(E)), sizeof(E));
    return;
  }
  for (uint64_t i = 0; i < count; ++i) std::memcpy(dst + i * sizeof(E), fill, sizeof(E));
}

// How every output row of the last axis is assembled from its input row:
// `lead` positions, then `run` positions copied in one piece from input
// coordinate `from` on, then the rest. The positions outside the run read
// the input coordinates in `edges` (the lead ones first), -1 being the fill
// element; a side whose edges are all -1 is filled without reading.
struct RowPlan {
  // Index in the row where the run starts, which is also the number of leading entries in `edges`.
  // The entries after those belong to the tail, so `edges` holds the row length minus `run`
  // coordinates.
  uint64_t lead = 0;
  uint64_t run = 0;
  uint64_t from = 0;
  std::vector<int64_t> edges;
  // In Constant mode both flags come out true, because the coordinates inside the input form one
  // consecutive stretch and everything around it is -1.
  bool lead_fill = false;
  bool tail_fill = false;
};

// For Reflect with begin 2 and n 3 the map is 2 1 0 1 2 1 0. Its longest stretch is 0 1 2, so lead
// is 2, run is 3, from is 0 and edges are 2 1 1 0.
RowPlan plan_row(const std::vector<int64_t>& map) {
  RowPlan plan;
  // The longest stretch of consecutive input coordinates is the run; any
  // other stretch (a wrap or reflect border) goes element by element.
  for (uint64_t o = 0; o < map.size();) {
    // Fill entries must be skipped before a stretch is started: -1 followed by 0 also passes the
    // "one more than the previous" test and would pull a fill position into the run.
    if (map[o] < 0) {
      ++o;
      continue;
    }
    uint64_t e = o + 1;
    while (e < map.size() && map[e] == map[e - 1] + 1) ++e;
    // The strict comparison keeps the first of several equally long stretches, as when Wrap goes
    // round the axis more than once.
    if (e - o > plan.run) {
      plan.run = e - o;
      plan.lead = o;
    }
    o = e;
  }
  // No run means that the whole row is fill. Lead and from then stay 0, and all positions end up
  // in the tail part of `edges`.
  if (plan.run != 0) plan.from = static_cast<uint64_t>(map[plan.lead]);
  const auto lead_end = map.begin() + static_cast<std::ptrdiff_t>(plan.lead);
  plan.edges.assign(map.begin(), lead_end);
  plan.edges.insert(plan.edges.end(), lead_end + static_cast<std::ptrdiff_t>(plan.run), map.end());
  const auto is_fill = [](int64_t c) { return c < 0; };
  const auto tail_begin = plan.edges.begin() + static_cast<std::ptrdiff_t>(plan.lead);
  // all_of is true for an empty range, so a side without positions counts as fill and becomes a
  // fill_run of zero elements.
  plan.lead_fill = std::all_of(plan.edges.begin(), tail_begin, is_fill);
  plan.tail_fill = std::all_of(tail_begin, plan.edges.end(), is_fill);
  return plan;
}

// Writes one side of a row. `edges` holds input coordinates within `row`, so each element is
// fetched on its own, which allows the reversed order that Reflect needs.
template <class E>
void put_edges(uint8_t* dst, const uint8_t* row, const int64_t* edges, uint64_t count, bool fill_only,
               const uint8_t* fill) {
  if (fill_only) {
    fill_run<E>(dst, count, fill);
    return;
  }
  for (uint64_t i = 0; i < count; ++i)
    std::memcpy(dst + i * sizeof(E), edges[i] < 0 ? fill : row + static_cast<uint64_t>(edges[i]) * sizeof(E),
                sizeof(E));
}

// Output rows [first, end) of the last axis. The rows of one plane (the
// second-to-last axis) follow that axis's map; the planes' coordinates on
// the axes before it advance like an odometer, so no row divides its index.
template <class E>
void assemble_rows(const uint8_t* src, const std::vector<uint64_t>& strides,
                   const std::vector<std::vector<int64_t>>& maps, const RowPlan& plan, const uint8_t* fill,
                   uint8_t* out, uint64_t first, uint64_t end) {
  // Equals the element width that sized `fill` and the buffers. As a compile-time constant it lets
  // the small memcpy calls become plain loads and stores.
  constexpr uint64_t w = sizeof(E);
  const size_t rank = maps.size();
  const uint64_t row = maps[rank - 1].size();
  const uint64_t tail = row - plan.lead - plan.run;
  const auto put_row = [&](uint8_t* dst, const uint8_t* in) {
    // A null input row marks a row that lies in the border of some axis before the last one, so
    // all its positions are fill and the plan is not consulted.
    if (in == nullptr) {
      fill_run<E>(dst, row, fill);
      return;
    }
    put_edges<E>(dst, in, plan.edges.data(), plan.lead, plan.lead_fill, fill);
    std::memcpy(dst + plan.lead * w, in + plan.from * w, plan.run * w);
    put_edges<E>(dst + (plan.lead + plan.run) * w, in, plan.edges.data() + plan.lead, tail, plan.tail_fill, fill);
  };
  // `out` is the start of the whole output, not of this block, so blocks handled by different
  // workers write to separate row ranges of the same buffer.
  uint8_t* dst = out + first * row * w;
  // A single axis makes a single row, with no plane axis above it. Returning here also keeps `rank
  // - 2` below from wrapping around.
  if (rank == 1) {
    if (first < end) put_row(dst, src);
    return;
  }
  const size_t outer = rank - 2;
  const std::vector<int64_t>& rows_map = maps[outer];
  const uint64_t plane_rows = rows_map.size(), row_stride = strides[outer] * w;
  std::vector<uint64_t> at(outer);
  // Splits the first row's index into its row within the plane and the plane's position on the
  // outer axes, last axis fastest. With outer sizes {3} and 4 rows per plane, row 9 gives o = 1
  // and at = {2}. This is the only place that divides; later rows just step.
  uint64_t o = first % plane_rows;
  for (size_t a = outer, rest = first / plane_rows; a-- > 0;) {
    at[a] = rest % maps[a].size();
    rest /= maps[a].size();
  }
  for (uint64_t r = first; r < end;) {
    bool filled = false;
    uint64_t base = 0;
    for (size_t a = 0; a < outer; ++a) {
      const int64_t c = maps[a][at[a]];
      // One outer coordinate in a border makes the whole plane fill, whatever the other axes map
      // to.
      filled |= c < 0;
      base += static_cast<uint64_t>(c) * strides[a];
    }
    const uint8_t* plane = src + base * w;
    // `o` can start in the middle of a plane only for the block's first plane. The `r < end` test
    // stops the block in the middle of its last one.
    for (; o < plane_rows && r < end; ++o, ++r, dst += row * w) {
      const int64_t c = rows_map[o];
      put_row(dst, filled || c < 0 ? nullptr : plane + static_cast<uint64_t>(c) * row_stride);
    }
    o = 0;
    // Steps to the next plane: the last outer axis advances, and each axis that reaches its end
    // restarts at 0 and carries into the axis before it.
    for (size_t a = outer; a-- > 0;) {
      if (++at[a] < maps[a].size()) break;
      at[a] = 0;
    }
  }
}

// Writes every output element in row-major order: the input element the
// per-axis maps name, or `fill` where any axis maps to -1. Rows of the last
// axis are independent and go to the task pool when the output is large.
void gather_elements(std::span<const uint8_t> src, std::span<const uint64_t> in_shape,
                     const std::vector<std::vector<int64_t>>& maps, std::span<const uint8_t> fill, uint64_t w,
                     std::span<uint8_t> out) {
  const size_t rank = in_shape.size();
  // Must come before the divisions below: an empty last axis makes row_bytes 0. Past this point
  // all maps have at least one entry.
  if (out.empty()) return;
  // A scalar has no axes, hence no maps to index, and its one element is copied as it is.
  if (rank == 0) {
    std::memcpy(out.data(), src.data(), w);
    return;
  }
  const auto strides = row_major_strides(in_shape);
  const RowPlan plan = plan_row(maps[rank - 1]);
  const uint64_t row_bytes = maps[rank - 1].size() * w;
  const uint64_t rows = out.size() / row_bytes;
  // Rows per task, at least one even when a single row is larger than the grain.
  const uint64_t chunk = std::max<uint64_t>(1, grain::kCopy.chunk / row_bytes);
  with_element(w, [&](auto e) {
    using E = decltype(e);
    // The callback receives chunk numbers, which are turned back into row numbers here. With 10
    // rows in chunks of 4, chunk 2 stands for rows 8 to 12 and is clipped to 10.
    parallel_for(rows, chunk, [&](uint64_t first_chunk, uint64_t end_chunk) {
      assemble_rows<E>(src.data(), strides, maps, plan, fill.data(), out.data(), first_chunk * chunk,
                       std::min(rows, end_chunk * chunk));
    });
  });
}

// SpaceToDepth of one input row: element bx of each group of b consecutive
// elements goes to row bx of the output, the rows `step` bytes apart; count
// groups. Blocks of two are split with vector shuffles (pure bit moves).
template <class E>
void split_groups(const uint8_t* src, uint8_t* dst, uint64_t step, uint64_t count, uint64_t b, uint64_t done) {
  constexpr uint64_t w = sizeof(E);
  // Starts at `done`, the number of groups the vector code has already stored. With b = 2, the row
  // 1 2 3 4 puts 1 3 into the first output row and 2 4 into the one `step` bytes further on.
  for (uint64_t i = done; i < count; ++i)
    for (uint64_t bx = 0; bx < b; ++bx) std::memcpy(dst + bx * step + i * w, src + (i * b + bx) * w, w);
}

// The pairs of one row split by 16-byte vectors: `mask` gathers the even
// elements of a vector into its low half and the odd ones into its high
// half (for 1- and 2-byte elements); returns how many pairs were done.
uint64_t split_pairs_bytes(const uint8_t* src, uint8_t* dst, uint64_t step, uint64_t count, uint64_t w) {
  const uint64_t per = 8 / w;  // pairs in one 16-byte vector
  const __m128i mask = w == 1 ? _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15)
                              : _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  uint64_t i = 0;
  // Each step reads two vectors (32 bytes) and writes 16 bytes to each output row: 16 pairs of
  // 1-byte elements or 8 pairs of 2-byte ones. The bound keeps those accesses inside the row, and
  // the pairs left over go to split_groups.
  for (; i + 2 * per <= count; i += 2 * per) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 2 * w)), mask);
    const __m128i c =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 2 * w + 16)), mask);
    // After the shuffles the low halves hold the first elements of the pairs and the high halves
    // the second ones, so joining equal halves of two vectors gives a full vector for each output
    // row.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * w), _mm_unpacklo_epi64(a, c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + step + i * w), _mm_unpackhi_epi64(a, c));
  }
  return i;
}

// Does the same as split_pairs_bytes for 4- and 8-byte elements, where no byte mask is needed. For
// another width it returns 0 and leaves the whole row to split_groups.
uint64_t split_pairs_wide(const uint8_t* src, uint8_t* dst, uint64_t step, uint64_t count, uint64_t w) {
  uint64_t i = 0;
  if (w == 4) {
    for (; i + 4 <= count; i += 4) {
      const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8)));
      const __m128 c = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8 + 16)));
      // 0x88 selects elements 0 and 2 of both vectors, and 0xDD below selects 1 and 3. The casts
      // only relabel the register, so integers and NaN patterns pass through unchanged.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_castps_si128(_mm_shuffle_ps(a, c, 0x88)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + step + i * 4), _mm_castps_si128(_mm_shuffle_ps(a, c, 0xDD)));
    }
  } else if (w == 8) {
    for (; i + 2 <= count; i += 2) {
      // An 8-byte pair fills one vector, so the low half is already the first element and the high
      // half the second.
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 16 + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 8), _mm_unpacklo_epi64(a, c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + step + i * 8), _mm_unpackhi_epi64(a, c));
    }
  }
  return i;
}

template <class E>
void split_row(const uint8_t* src, uint8_t* dst, uint64_t step, uint64_t count, uint64_t b) {
  constexpr uint64_t w = sizeof(E);
  // Stays 0 for blocks other than two and for 16-byte elements. With 37 pairs of bytes the vector
  // step does 32 and split_groups finishes the last 5.
  uint64_t done = 0;
  if (b == 2 && w <= 2) done = split_pairs_bytes(src, dst, step, count, w);
  if (b == 2 && (w == 4 || w == 8)) done = split_pairs_wide(src, dst, step, count, w);
  split_groups<E>(src, dst, step, count, b, done);
}

class PadKernel final : public FrontEndKernel<PadKernel> {
 public:
  PadKernel(std::optional<std::vector<int64_t>> pads, std::optional<float> value, PadFillMode mode)
      : pads_(std::move(pads)), value_(value), mode_(mode) {}

  // Resolves pads, axes and fill from the inputs or attributes, turns them into one coordinate map
  // per axis and lets gather_elements do the copying. Nothing is written to the output until all
  // refusals are behind it.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (inputs.empty() || inputs.size() > 4)
      return ep::kernel_failed(fmt::format(
          "Pad: WHAT: expected 1..=4 inputs, got {}. WHY: Pad takes data, and optional pads/constant_value/axes. "
          "HOW: connect the data (and optionally pads, constant_value, axes).",
          inputs.size()));
    if (outputs.empty())
      return ep::kernel_failed(
          "Pad: WHAT: no output view. WHY: Pad writes into the executor-provided output. HOW: allocate one Pad "
          "output.");
    const TensorView& data = inputs[0];
    auto w = element_byte_width(data.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = byte_image(data);
    if (!src) return tl::unexpected(src.error());

    std::vector<int64_t> pads;
    if (const TensorView* p = optional_input(inputs, 1)) {
      auto values = ep::index_tensor_to_i64(*p);
      if (!values) return tl::unexpected(values.error());
      pads = std::move(*values);
    } else if (pads_) {
      pads = *pads_;
    } else {
      return ep::kernel_failed(
          "Pad: WHAT: no `pads` input or attribute. WHY: Pad needs the per-axis amounts. HOW: supply a `pads` input "
          "(opset 11+) or attribute (opset 2).");
    }
    const size_t rank = data.shape.size();
    const auto r = static_cast<int64_t>(rank);
    std::vector<int64_t> axes;
    if (const TensorView* a = inputs.size() == 4 ? optional_input(inputs, 3) : nullptr) {
      auto values = ep::index_tensor_to_i64(*a);
      if (!values) return tl::unexpected(values.error());
      axes = std::move(*values);
    } else {
      // Without an axes input the pads cover every axis in order.
      for (int64_t i = 0; i < r; ++i) axes.push_back(i);
    }
    const size_t m = axes.size();
    if (pads.size() != 2 * m)
      return ep::kernel_failed(
          fmt::format("Pad: WHAT: `pads` has {} entries but {} axes need {}. WHY: `pads` is [begin.., end..], two per "
                      "padded axis. HOW: provide {} pad values.",
                      pads.size(), m, 2 * m, 2 * m));
    // Axes that are not listed keep 0 on both sides and so pass through unchanged.
    std::vector<int64_t> begin(rank, 0), end(rank, 0);
    for (size_t i = 0; i < m; ++i) {
      const int64_t a = axes[i] < 0 ? axes[i] + r : axes[i];
      if (a < 0 || a >= r)
        return ep::kernel_failed(fmt::format(
            "Pad: WHAT: axis {} is out of range for rank {}. WHY: each padded axis must exist. HOW: use axes in "
            "[-{}, {}).",
            axes[i], r, r, r));
      // All begins come first, then all ends. Axes {1, 3} with pads {1, 2, 3, 4} give axis 1 the
      // amounts 1 and 3, and axis 3 the amounts 2 and 4.
      begin[a] = pads[i];
      end[a] = pads[m + i];
    }
    std::vector<uint64_t> out_shape(rank);
    for (size_t a = 0; a < rank; ++a) {
      // Two signed 64-bit amounts plus an unsigned extent can leave the 64-bit range, so the sum
      // is formed in 128 bits and tested against both limits before it is narrowed.
      const __int128 e = static_cast<__int128>(begin[a]) + static_cast<__int128>(data.shape[a]) + end[a];
      if (e < 0)
        return ep::kernel_failed(fmt::format(
            "Pad: WHAT: axis {} pads {}/{} crop past extent {}. WHY: the padded extent {} is negative. HOW: use pads "
            "whose crop does not exceed the input extent.",
            a, support::debug_list(begin), support::debug_list(end), data.shape[a], static_cast<int64_t>(e)));
      if (e > std::numeric_limits<int64_t>::max())
        return ep::kernel_failed(fmt::format("Pad: WHAT: axis {} padded extent overflows", a));
      out_shape[a] = static_cast<uint64_t>(e);
      // The sampling rules need an existing element; Wrap, for one, would take a remainder by 0.
      // An empty axis that stays empty passes, since nothing is sampled.
      if (e > 0 && data.shape[a] == 0 && mode_ != PadFillMode::Constant)
        return ep::kernel_failed(fmt::format(
            "Pad: WHAT: {} mode needs a non-empty axis {} to sample from. WHY: reflect/edge/wrap read existing "
            "elements. HOW: use constant mode for empty axes.",
            mode_name(mode_), a));
    }
    // Zero bytes are the fill when neither the input nor the attribute supplies a value.
    std::vector<uint8_t> fill(*w, 0);
    if (const TensorView* c = inputs.size() >= 3 ? optional_input(inputs, 2) : nullptr) {
      auto bytes = c->to_contiguous_bytes();
      if (!bytes) return tl::unexpected(bytes.error());
      if (bytes->size() < *w)
        return ep::kernel_failed(
            "Pad: WHAT: constant_value holds fewer bytes than one element. WHY: it must be a scalar of the data "
            "dtype. HOW: provide a one-element constant_value.");
      std::memcpy(fill.data(), bytes->data(), *w);
    } else if (value_) {
      fill = pad_fill_element(data.dtype, *value_);
      // gather_elements copies exactly one element width from `fill`, so its length is held to
      // that.
      fill.resize(*w, 0);
    }
    // Once this product with the width is known to fit, the plain multiplications below cannot
    // overflow.
    auto total = support::checked_product(std::span<const uint64_t>(out_shape));
    if (!total || !support::checked_mul(*total, *w))
      return ep::kernel_failed("Pad: WHAT: the padded element count overflows");
    // Has to precede the maps, which take eight bytes for every output coordinate of an axis: a
    // pad of 2^40 would otherwise ask for terabytes before being refused.
    if (auto r = check_output_bytes(outputs[0], *total * *w); !r) return r;
    std::vector<std::vector<int64_t>> maps(rank);
    for (size_t a = 0; a < rank; ++a)
      maps[a] = axis_map(mode_, begin[a], static_cast<int64_t>(data.shape[a]), out_shape[a]);
    return produce_output(outputs[0], src->bytes, *total * *w, [&](std::span<uint8_t> out) {
      gather_elements(src->bytes, data.shape, maps, fill, *w, out);
    });
  }

 private:
  // The members are set by the constructor and only read by execute, so one call leaves no state
  // behind for the next.
  std::optional<std::vector<int64_t>> pads_;
  std::optional<float> value_;
  PadFillMode mode_;
};

class SpaceToDepthKernel final : public FrontEndKernel<SpaceToDepthKernel> {
 public:
  // The size must be positive: 0 would make `h % b` divide by zero, and a negative number would
  // become a huge unsigned one.
  explicit SpaceToDepthKernel(int64_t blocksize) : b_(static_cast<uint64_t>(blocksize)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("SpaceToDepth", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    if (x.shape.size() != 4) return ep::kernel_failed("SpaceToDepth: input must have rank 4");
    const uint64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], wd = x.shape[3], b = b_;
    if (h % b != 0 || wd % b != 0)
      return ep::kernel_failed(
          fmt::format("SpaceToDepth: spatial dimensions {}x{} must be divisible by blocksize {}", h, wd, b));
    auto cbb = support::checked_product({c, b, b});
    if (!cbb) return ep::kernel_failed("SpaceToDepth: channel count overflows");
    // Both divisions are exact after the check above, so the output has as many elements as the
    // input. That is why the input's byte count can serve as the output's below.
    const std::vector<uint64_t> expected = {n, *cbb, h / b, wd / b};
    if (outputs[0].dtype != x.dtype || outputs[0].shape != expected)
      return ep::kernel_failed(
          fmt::format("SpaceToDepth: output must have dtype {} and shape {}", x.dtype, shape_text(expected)));
    auto w = element_byte_width(x.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = byte_image(x);
    if (!src) return tl::unexpected(src.error());
    const uint64_t W = *w, oh_n = h / b, ow_n = wd / b;
    const uint8_t* in = src->bytes.data();
    // Input rows in order: row (in_n, ic, ih) splits into the output rows
    // oh = ih / b of the planes (in_n, by = ih % b, bx, ic) for every bx,
    // those planes lying C planes apart.
    return produce_output(outputs[0], src->bytes, src->bytes.size(), [&](std::span<uint8_t> out) {
      const uint64_t rows = n * c * h;
      // `step` separates the output rows for neighbouring bx values. The output channel is (by * b
      // + bx) * c + ic, so one more bx means c planes further.
      const uint64_t row_bytes = wd * W, plane_bytes = oh_n * ow_n * W, step = c * plane_bytes;
      // Guards the division by row_bytes and the remainders by h and c that follow.
      if (rows == 0 || row_bytes == 0) return;
      const uint64_t chunk = std::max<uint64_t>(1, grain::kCopy.chunk / row_bytes);
      with_element(W, [&](auto e) {
        using E = decltype(e);
        parallel_for(rows, chunk, [&](uint64_t first_chunk, uint64_t end_chunk) {
          const uint64_t first = first_chunk * chunk, end = std::min(rows, end_chunk * chunk);
          // Decodes the block's first row once, and the loop then counts on. With c = 2, h = 4 and
          // b = 2, row 7 gives ih = 3, ic = 1, by = 1 and oh = 1.
          uint64_t ih = first % h, ic = (first / h) % c, in_n = first / (h * c);
          uint64_t by = ih % b, oh = ih / b;
          for (uint64_t r = first; r < end; ++r) {
            // Start of the output row for bx = 0; split_row reaches the others through `step`. In
            // the example of row 7 this is row 1 of plane (0 * 2 + 1) * 2 * 2 + 1 = 5, and bx = 1
            // lands in plane 7. No two input rows share an output row, so the blocks can run in
            // parallel.
            uint8_t* dst = out.data() + ((in_n * b + by) * b * c + ic) * plane_bytes + oh * ow_n * W;
            split_row<E>(in + r * row_bytes, dst, step, ow_n, b);
            if (++by == b) {
              by = 0;
              ++oh;
            }
            // h is a multiple of b, so `by` has just returned to 0 when a plane ends; `oh` has
            // reached h / b and must restart for the next channel.
            if (++ih == h) {
              ih = oh = by = 0;
              if (++ic == c) {
                ic = 0;
                ++in_n;
              }
            }
          }
        });
      });
    });
  }

 private:
  uint64_t b_;
};

class CenterCropPadKernel final : public FrontEndKernel<CenterCropPadKernel> {
 public:
  explicit CenterCropPadKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}

  // Expresses both cropping and padding as a Constant-mode map per axis with an offset that may be
  // negative, so one axis can shrink while another grows in the same pass.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("CenterCropPad", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    auto shape = ep::index_tensor_to_i64(inputs[1]);
    if (!shape) return tl::unexpected(shape.error());
    const auto r = static_cast<int64_t>(x.shape.size());
    std::vector<int64_t> axes;
    if (axes_) {
      axes = *axes_;
    } else {
      for (int64_t i = 0; i < r; ++i) axes.push_back(i);
    }
    if (shape->size() != axes.size())
      return ep::kernel_failed(
          fmt::format("CenterCropPad: shape has {} dimensions for {} axes", shape->size(), axes.size()));
    // Starting from the input's shape leaves axes that are not named at their full extent.
    std::vector<uint64_t> target = x.shape;
    for (size_t i = 0; i < axes.size(); ++i) {
      const int64_t a = axes[i] < 0 ? axes[i] + r : axes[i];
      if (a < 0 || a >= r || (*shape)[i] < 0)
        return ep::kernel_failed("CenterCropPad: axes must be in range and shape dimensions non-negative");
      target[a] = static_cast<uint64_t>((*shape)[i]);
    }
    if (outputs[0].shape != target)
      return ep::kernel_failed(fmt::format("CenterCropPad: output shape {}, expected {}", shape_text(outputs[0].shape),
                                           shape_text(target)));
    auto w = element_byte_width(x.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = byte_image(x);
    if (!src) return tl::unexpected(src.error());
    auto total = support::checked_product(std::span<const uint64_t>(target));
    if (!total || !support::checked_mul(*total, *w)) return ep::kernel_failed("CenterCropPad: output size overflows");
    // The shapes are already equal, so this refuses an output whose element width differs from the
    // input's. It runs before the maps are allocated.
    if (auto r = check_output_bytes(outputs[0], *total * *w); !r) return r;
    // Cropping starts floor((R - S) / 2) in; padding places the input
    // floor((S - R) / 2) in: either way an offset on the input coordinate.
    std::vector<std::vector<int64_t>> maps(x.shape.size());
    for (size_t a = 0; a < x.shape.size(); ++a) {
      const auto in = static_cast<int64_t>(x.shape[a]);
      const auto out = static_cast<int64_t>(target[a]);
      // From 5 to 3, begin is -1 and the map is 1 2 3. From 4 to 7, begin is 1 and the map is -1 0
      // 1 2 3 -1 -1. When the difference is odd, the extra position is cropped or padded at the
      // end.
      const int64_t begin = in >= out ? -((in - out) / 2) : (out - in) / 2;
      maps[a] = axis_map(PadFillMode::Constant, begin, in, target[a]);
    }
    const std::vector<uint8_t> zero(*w, 0);
    return produce_output(outputs[0], src->bytes, *total * *w, [&](std::span<uint8_t> out) {
      gather_elements(src->bytes, x.shape, maps, zero, *w, out);
    });
  }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

// The axes are passed on unchecked against the rank, which is known only when execute sees the
// input.
EpResult<std::unique_ptr<ep::Kernel>> build_center_crop_pad(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<CenterCropPadKernel>(ints_attribute(args.node, "axes")));
}

}  // namespace

int64_t pad_source_coordinate(PadFillMode mode, int64_t c, int64_t n) {
  switch (mode) {
    case PadFillMode::Reflect: {
      // One element would give a period of 0 and a remainder by zero; the only coordinate is the
      // answer.
      if (n == 1) return 0;
      // One trip there and back without repeating either end. For n = 3 the period is 4 and the
      // coordinates run 0 1 2 1, so c = -2 becomes 2, and c = -1 becomes 3, which folds back to 4
      // - 3 = 1.
      const int64_t p = 2 * n - 2;
      int64_t r = c % p;
      // The remainder takes the sign of c, so coordinates before the axis need one period added.
      // Wrap does the same with n: c = -2 and n = 3 give 1.
      if (r < 0) r += p;
      return r < n ? r : p - r;
    }
    case PadFillMode::Edge: return c < 0 ? 0 : (c >= n ? n - 1 : c);
    case PadFillMode::Wrap: {
      int64_t r = c % n;
      return r < 0 ? r + n : r;
    }
    case PadFillMode::Constant: break;
  }
  // Constant returns c as it is, even outside the axis. axis_map decides that mode itself and does
  // not call this function for it.
  return c;
}

std::vector<uint8_t> pad_fill_element(ir::DataType dtype, float value) {
  using enum ir::DataType;
  switch (dtype) {
    case Float32: return bytes_of(value);
    case Float64: return bytes_of(static_cast<double>(value));
    case Float16: return bytes_of(support::f32_to_f16_bits(value));
    case BFloat16: return bytes_of(support::f32_to_bf16_bits(value));
    case Int8: return bytes_of(saturate<int8_t>(value));
    case Uint8: return bytes_of(saturate<uint8_t>(value));
    case Int16: return bytes_of(saturate<int16_t>(value));
    case Uint16: return bytes_of(saturate<uint16_t>(value));
    case Int32: return bytes_of(saturate<int32_t>(value));
    case Uint32: return bytes_of(saturate<uint32_t>(value));
    case Int64: return bytes_of(saturate<int64_t>(value));
    case Uint64: return bytes_of(saturate<uint64_t>(value));
    // NaN compares unequal to 0, so for Bool it gives 1, unlike the integer types.
    case Bool: return {static_cast<uint8_t>(value != 0.0f ? 1 : 0)};
    default: break;
  }
  return std::vector<uint8_t>(ir::fixed_element_width(dtype), 0);
}

std::unique_ptr<ep::Kernel> build_pad_kernel(std::optional<std::vector<int64_t>> pads, std::optional<float> value,
                                             PadFillMode mode) {
  return std::make_unique<PadKernel>(std::move(pads), value, mode);
}

std::unique_ptr<ep::Kernel> build_space_to_depth_kernel(int64_t blocksize) {
  return std::make_unique<SpaceToDepthKernel>(blocksize);
}

std::unique_ptr<ep::KernelFactory> center_crop_pad_kernel_factory() {
  return make_front_end_factory(build_center_crop_pad, 18);
}

}  // namespace ostrel::cpu
