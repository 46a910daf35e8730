#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/task_cuts.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "ostrel/memory/host_allocator.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using conv_gemm_detail::PanelSource;
using conv_gemm_detail::TileFn;

constexpr uint64_t kNr = 32;
// Convolution tasks go out in countdown order, not in per-thread shares:
// neighbouring tasks share their input block, which threads working on
// neighbours at the same time read from memory once.
constexpr ChunkClaim kConvClaim = ChunkClaim::Countdown;
// Depth of one block: a row panel of weights (depth x 12 floats) and the
// column panel it meets stay in the first-level cache while the row panel
// runs over the task's column panels.
constexpr uint64_t kMaxDepth = 320, kBlockDepth = 256;
// Packed columns of one task and depth block, kept in the second-level
// cache while every row panel runs over them (bytes): half of it on the
// AVX2 machines, whose second-level caches are mostly half as large.
constexpr uint64_t kPackedColumnBytes = uint64_t{512} << 10, kPackedColumnBytesAvx2 = uint64_t{256} << 10;
// The most a call's columns gathered once for all its tasks may take
// (bytes): past it each task gathers its own.
constexpr uint64_t kSharedColumnBytes = uint64_t{8} << 20;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

const conv_gemm_detail::ConvGemmKernels& kernels() { return conv_gemm_detail::conv_gemm_kernels(); }

// Kernels up to this many taps read unit-stride, full-width problems from
// the image directly.
constexpr uint64_t kMaxDirectTaps = 64;

// Per tap (kh, kw) of the direct form: the offset from output column j0's
// element of a plane to the input element that lane 0 reads, and the lanes
// (of `cols`) whose input lies inside the image.
void direct_taps(const Conv2dShape& s, uint64_t j0, uint64_t cols, int64_t* offset, uint32_t* masks) {
  const int64_t H = static_cast<int64_t>(s.h), W = static_cast<int64_t>(s.w);
  // Lanes whose input row (per kh) and input column (per kw) lie inside.
  uint32_t row_ok[kMaxDirectTaps] = {}, col_ok[kMaxDirectTaps] = {};
  for (uint64_t l = 0; l < cols; ++l) {
    const int64_t oh = static_cast<int64_t>((j0 + l) / s.w), ow = static_cast<int64_t>((j0 + l) % s.w);
    for (uint64_t kh = 0; kh < s.kh; ++kh) {
      const int64_t ih = oh + static_cast<int64_t>(kh * s.dh) - static_cast<int64_t>(s.pad_top);
      if (ih >= 0 && ih < H) row_ok[kh] |= uint32_t{1} << l;
    }
    for (uint64_t kw = 0; kw < s.kw; ++kw) {
      const int64_t iw = ow + static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left);
      if (iw >= 0 && iw < W) col_ok[kw] |= uint32_t{1} << l;
    }
  }
  for (uint64_t kh = 0, t = 0; kh < s.kh; ++kh) {
    const int64_t dy = static_cast<int64_t>(kh * s.dh) - static_cast<int64_t>(s.pad_top);
    for (uint64_t kw = 0; kw < s.kw; ++kw, ++t) {
      offset[t] = dy * W + static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left);
      masks[t] = row_ok[kh] & col_ok[kw];
    }
  }
}

// Output pixels of one row per tile of the direct channel-lane body.
constexpr uint64_t kLanePixels = 14;
// Padded input rows of one band of output rows (bytes).
constexpr uint64_t kLaneImageBytes = uint64_t{512} << 10;

// The padded input rows one output row reads (bytes) above which the row
// panels serve the problem better: no band is smaller than one output row,
// and every panel of 32 channels reads all of its input again, from memory
// once it has outgrown the caches. Below the limit (a speech encoder's
// rows of a few MB and less, and the planes of image networks) the lanes
// are as fast or faster.
uint64_t lane_row_limit_bytes() {
  static const uint64_t limit = sgemm_path_available(SgemmPath::Avx512) ? uint64_t{8} << 20 : uint64_t{4} << 20;
  return limit;
}

// Kernels larger than 1 x 1 with column stride 1 or 2 over rows of at least
// four outputs, and enough channels to fill most of the 32 lanes, run in
// channel lanes straight from a zero-padded copy of the image, unless one
// output row reads more than lane_row_limit_bytes of it.
bool lanes_direct(const Conv2dShape& s) {
  const uint64_t mg = s.group == 0 ? 0 : s.m / s.group;
  if (!(s.kh * s.kw > 1 && (s.sw == 1 || s.sw == 2) && s.ow >= 4 && s.oh > 0 && mg >= 32 &&
        mg * 4 >= ceil_div(mg, kNr) * kNr * 3 && conv_gemm_available()))
    return false;
  const uint64_t cg = s.c / s.group, rows = (s.kh - 1) * s.dh + 1, width = (s.ow - 1) * s.sw + (s.kw - 1) * s.dw + 1;
  auto row_bytes = support::checked_product<uint64_t>({cg, rows, width, uint64_t{4}});
  return row_bytes && *row_bytes <= lane_row_limit_bytes();
}

// Images of at most this many channels per group run with output pixels
// as the vector lanes.
constexpr uint64_t kPixelRowChannels = 4;
// Copied input rows of one band of output rows (bytes).
constexpr uint64_t kPixelRowBandBytes = uint64_t{128} << 10;

// Kernels larger than 1 x 1 over few input channels (a network's first
// layer), with column stride 1 or 2 and no column dilation, over rows of at
// least one vector of outputs: each output row's pixels are the vector
// lanes, so that the outputs are stored along their rows, faster than
// channel lanes or packed columns there.
bool pixel_rows_direct(const Conv2dShape& s) {
  const uint64_t cg = s.group == 0 ? 0 : s.c / s.group;
  return s.kh * s.kw > 1 && cg >= 1 && cg <= kPixelRowChannels && cg * s.kh * s.kw <= kMaxDepth / 2 &&
         (s.sw == 1 || s.sw == 2) && s.dw == 1 && s.ow >= 16 && s.oh > 0 && conv_gemm_available();
}

// Transformed tiles of one block (bytes) up to which its row panels run two
// at a time (see winograd).
constexpr uint64_t kWinogradPairedBytes = uint64_t{640} << 10;

// Winograd's form where its transforms pay for themselves on one thread
// and on eight alike: 16 tiles of 4 x 4 outputs per image at least (14 x
// 14 planes; on 7 x 7 the transformed weights, four times the size, take
// longer to stream from memory than the multiply-adds they save), 32
// output channels at least, and channels x output channels x tiles of
// 300k at least. In smaller layers a thread's share of the work at eight
// threads is too small for the transforms' extra passes. On one thread
// (the layout is chosen for the process's pool) planes of two blocks of
// tiles or more qualify from 200k; a plane of one block does not. With
// more threads, where the AVX-512 kernels run the direct product, a plane
// needs 12 tiles per thread, or the direct product is faster. The AVX2
// direct product, half as wide, still loses to Winograd there.
constexpr uint64_t kWinogradTiles = 16, kWinogradOutputs = 32, kWinogradWork = 300000,
                   kWinogradWorkOneThread = 200000, kWinogradTilesOneThread = 32, kWinogradTilesPerThread = 12;

// 3 x 3 kernels of unit strides and dilations with one padding on each side
// (the output plane is the input's), one group: Winograd's F(4 x 4, 3 x 3),
// 36 multiplies per 16 outputs and channel where the direct product takes
// 144.
bool winograd_fits(const Conv2dShape& s) {
  if (!(s.kh == 3 && s.kw == 3 && s.sh == 1 && s.sw == 1 && s.dh == 1 && s.dw == 1 && s.group == 1 &&
        s.pad_top == 1 && s.pad_left == 1 && s.oh == s.h && s.ow == s.w && s.c >= 16 && s.m >= kWinogradOutputs &&
        sgemm_path_available(SgemmPath::Avx2)))
    return false;
  const uint64_t tiles = ceil_div(s.h, 4) * ceil_div(s.w, 4);
  const uint64_t work = s.c * s.m * tiles;
  const uint64_t threads = process_task_pool().thread_count();
  if (tiles >= kWinogradTilesOneThread && work >= kWinogradWorkOneThread && threads <= 1) return true;
  const bool wide = sgemm_path_available(SgemmPath::Avx512);
  return tiles >= kWinogradTiles && work >= kWinogradWork && (!wide || tiles >= kWinogradTilesPerThread * threads);
}

}  // namespace

void ConvPackedWeights::Free::operator()(float* p) const { memory::free_pages(p, bytes); }

bool conv_gemm_available() {
  static const bool available = sgemm_path_available(SgemmPath::Avx512) || sgemm_path_available(SgemmPath::Avx2);
  return available;
}

namespace {

// A plane of 48 + 1 or 48 + 2 output columns, where one tile of eight rows
// covers them all (a 32-column tile and a 16 + 1 one run at about three
// quarters of its speed: the narrow one is bound by its broadcasts).
bool whole_plane_tile(uint64_t plane) {
  using conv_gemm_detail::kWideTileColumns;
  return plane > kWideTileColumns && plane <= kWideTileColumns + 2 && conv_gemm_available() &&
         kernels().wide_tile != nullptr;
}

}  // namespace

ConvWeightLayout conv_weight_layout(const Conv2dShape& s, bool winograd) {
  ConvWeightLayout l;
  l.m = s.m;
  l.group = s.group;
  l.taps = s.kh * s.kw;
  l.k = (s.group == 0 ? 0 : s.c / s.group) * l.taps;
  if (winograd && winograd_fits(s)) {
    l.winograd = true;
    return l;
  }
  // Few input channels: rows, with the output pixels as the lanes, stored
  // as whole vectors along the output rows. (The AVX-512 channel lanes run
  // the 7 x 7 stride-2 stem as fast on a quiet host, but whenever other
  // work shares the caches their 14-pixel stores into 32 planes at once
  // slow it well below the rows; the AVX2 ones, a third of whose registers
  // hold weights, lose to the rows there anyway.)
  if (pixel_rows_direct(s)) return l;
  // Kernels larger than 1 x 1 read from the image in channel lanes where
  // that body serves them (faster than rows at every such layer).
  if (lanes_direct(s)) {
    l.channel_lanes = true;
    return l;
  }
  // Channel lanes where the output columns would leave 32-wide vectors
  // mostly empty and the channels fill them better (14 x 14 and 7 x 7
  // planes of 32k channels). The pixel panels are packed from the image
  // once for all channel panels, so only enough channels pay for that; and
  // a pointwise problem, whose column panels are packed as cheaply, keeps
  // its rows (as fast or faster there).
  const uint64_t plane = s.oh * s.ow, mg = s.group == 0 ? 0 : s.m / s.group;
  l.eight_rows = l.taps == 1 && whole_plane_tile(plane);
  if (mg < 128 || l.taps < 2 || plane == 0 || s.kh > 16 || s.kw > 16 || s.h * s.w >= (uint64_t{1} << 31)) return l;
  const double column_fill = double(plane) / double(ceil_div(plane, kNr) * kNr);
  const double channel_fill = double(mg) / double(ceil_div(mg, kNr) * kNr) * double(plane) /
                              double(plane / 12 * 12 + (plane % 12 == 0 ? 0 : plane % 12 > 8 ? 12 : plane % 12 > 4 ? 8 : 4));
  // The channel layout also pays for its packing and its transposed store.
  l.channel_lanes = channel_fill > column_fill * 1.06;
  return l;
}

namespace {

// Depth blocks hold whole input channels (all kernel taps of each). With
// channel lanes the weight panel is the operand that stays in the
// first-level cache while the pixel panels pass: half the depth.
uint64_t depth_block(const ConvWeightLayout& layout) {
  // Winograd's products run over the channels alone, one tap each.
  const uint64_t taps = layout.winograd ? 1 : std::max<uint64_t>(layout.taps, 1);
  const uint64_t k = layout.winograd ? layout.k / std::max<uint64_t>(layout.taps, 1) : layout.k;
  const uint64_t max_depth = layout.channel_lanes ? kMaxDepth / 2 : kMaxDepth;
  const uint64_t block_depth = layout.channel_lanes ? kBlockDepth / 2 : kBlockDepth;
  if (k <= max_depth || k % taps != 0) return std::max<uint64_t>(k, 1);
  const uint64_t channels = k / taps, per = std::max<uint64_t>(1, block_depth / taps);
  return ceil_div(channels, ceil_div(channels, per)) * taps;
}

}  // namespace

bool conv_gemm_output_may_overwrite_residual(const ConvWeightLayout& layout) {
  // Row panels keep the partial sums of every depth block but the last in
  // Y; Winograd's products stay outside it.
  return layout.channel_lanes || layout.winograd || layout.k <= depth_block(layout);
}

namespace {

// Where the filters of channels [c, c + run) of one output channel start in
// the weights being transformed, tap t of channel c + k at base[(9 k + t) *
// stride]: the plain weights [M, C, 3, 3], or a packed copy in the row or
// channel layout (whose depth blocks hold whole channels).
struct FilterRun {
  const float* base;
  uint32_t stride;
  uint64_t run;
};
FilterRun filter_run(const float* w, const ConvPackedWeights* from, uint64_t channels, uint64_t row, uint64_t c) {
  if (from == nullptr) return {w + (row * channels + c) * 9, 1, channels - c};
  const uint64_t k = from->layout.k, b = c * 9 / from->kc, p0 = b * from->kc, depth = std::min(from->kc, k - p0);
  const float* block = from->block(0, b);
  const uint64_t p = c * 9 - p0, run = (p0 + depth) / 9 - c;
  if (from->layout.channel_lanes)
    return {block + row / kNr * kNr * depth + p * kNr + row % kNr, static_cast<uint32_t>(kNr), run};
  const auto it = std::upper_bound(from->panels.begin(), from->panels.end(), row,
                                   [](uint64_t r, const ConvRowPanel& panel) { return r < panel.row; }) - 1;
  const uint64_t q = static_cast<uint64_t>(it - from->panels.begin());
  return {block + from->panel_offset[q] * depth + p * it->height + (row - it->row), it->height, run};
}

// Winograd's weights: for each output channel m and channel c, U = G g G^T
// of the 3 x 3 filter g (in double precision, rounded once), element (i, j)
// of U into product 6 i + j, each product packed in the row panels. The
// filters are read from the plain weights w or from another packed copy,
// value for value the same.
void pack_winograd(const ConvPackedWeights& out, const float* w, const ConvPackedWeights* from, float* data) {
  const uint64_t channels = out.layout.k / out.layout.taps, padded = out.padded_rows;
  // One row panel per task, a depth block at a time: each product's rows of
  // the panel over the block's channels are one contiguous run.
  constexpr uint32_t kMaxHeight = 12;
  for (const ConvRowPanel& panel : out.panels)
    support::check_invariant(panel.height <= kMaxHeight, "pack_winograd: a row panel higher than its tiles");
  parallel_for(out.panels.size(), 1, [&](uint64_t q0, uint64_t q1) {
    for (uint64_t q = q0; q < q1; ++q) {
      const ConvRowPanel& panel = out.panels[q];
      for (uint64_t c0 = 0; c0 < channels; c0 += out.kc) {
        const uint64_t depth = std::min(out.kc, channels - c0);
        for (uint64_t c = c0; c < c0 + depth;) {
          const float* base[kMaxHeight];
          uint32_t stride[kMaxHeight];
          uint64_t run = c0 + depth - c;
          for (uint32_t l = 0; l < panel.rows; ++l) {
            const FilterRun f = filter_run(w, from, channels, panel.row + l, c);
            base[l] = f.base, stride[l] = f.stride, run = std::min(run, f.run);
          }
          conv_gemm_detail::winograd_weights_avx2(base, stride, panel.rows, panel.height, run,
                                                  data + c0 * padded + out.panel_offset[q] * depth +
                                                      (c - c0) * panel.height,
                                                  channels * padded);
          c += run;
        }
      }
    }
  });
}

}  // namespace

// Hands a packed copy its block.
struct ConvWeightPacker {
  static void adopt(ConvPackedWeights& out, float* data, uint64_t bytes) {
    out.data_ = std::unique_ptr<float, ConvPackedWeights::Free>(data, ConvPackedWeights::Free{bytes});
  }
  // Moves `from`'s block to `out` when it has exactly `bytes`: the block,
  // else null.
  static float* take(ConvPackedWeights& out, ConvPackedWeights& from, uint64_t bytes) {
    if (from.data_ == nullptr || from.data_.get_deleter().bytes != bytes) return nullptr;
    out.data_ = std::move(from.data_);
    return out.data_.get();
  }
};

namespace {

// Packs the plain weights w, or those of another packed copy `from`; into
// the block of `spare` (a copy nobody reads any more) when it has the size
// needed and the layout writes every value of its block.
std::shared_ptr<const ConvPackedWeights> pack_weights(const ConvWeightLayout& layout, const float* w,
                                                      const ConvPackedWeights* from, PackTime when,
                                                      ConvPackedWeights* spare = nullptr) {
  const uint64_t m = layout.m, group = layout.group, k = layout.k;
  support::check_invariant(group > 0 && m % group == 0, "conv_pack_weights: channels do not divide into groups");
  auto out = std::make_shared<ConvPackedWeights>();
  const uint64_t mg = m / group;
  out->layout = layout;
  out->kc = depth_block(layout);
  // Winograd: 36 products over the C channels.
  const uint64_t depth_total = layout.winograd ? k / layout.taps : k, products = layout.winograd ? 36 : group;
  out->k_blocks = k == 0 ? 0 : ceil_div(depth_total, out->kc);
  if (layout.channel_lanes) {
    out->padded_rows = ceil_div(mg, kNr) * kNr;
  } else {
    // Panels of 12 rows; the rest in the smallest panel that covers it,
    // except that a rest of one to four rows after at least one full panel
    // makes the last 12 + rest rows two panels of 8: a 4-row tile has too
    // few accumulators to hide the multiply-add latency and runs at about
    // half the speed of the others.
    const uint64_t rest = mg % 12, split_from = mg >= 16 && rest != 0 && rest <= 4 ? mg - 12 - rest : mg;
    for (uint64_t row = 0; row < mg;) {
      const uint64_t left = mg - row;
      const uint32_t height = layout.eight_rows ? (left > 4 ? 8 : 4)
                              : row >= split_from ? 8
                              : left > 8          ? 12
                              : left > 4          ? 8
                                                  : 4;
      const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(height, left));
      out->panel_offset.push_back(out->padded_rows);
      out->panels.push_back(ConvRowPanel{static_cast<uint32_t>(row), rows, height});
      out->padded_rows += height;
      row += rows;
    }
  }
  auto count = support::checked_product<uint64_t>({products, depth_total, out->padded_rows});
  if (!count || *count > std::numeric_limits<size_t>::max() / sizeof(float) / 2) throw std::bad_alloc();
  const size_t bytes = (static_cast<size_t>(*count) * sizeof(float) + 63) / 64 * 64;
  float* data = spare != nullptr && !layout.winograd ? ConvWeightPacker::take(*out, *spare, bytes) : nullptr;
  if (data == nullptr) {
    data = static_cast<float*>(memory::allocate_pages(bytes, when == PackTime::Build));
    if (data == nullptr) throw std::bad_alloc();
    ConvWeightPacker::adopt(*out, data, bytes);
  }
  const uint64_t padded = out->padded_rows;
  // Panel q (a row panel, or a panel of 32 channels) of depth block b of
  // group g.
  const uint64_t panels_per_block = layout.channel_lanes ? padded / kNr : out->panels.size();
  // Rows of W transposed into the panel's lanes, eight values of a row at a
  // time where AVX2 runs: for a weight the run computes, the panels are
  // made every run, and a scalar loop would cost as much as the product.
  static const bool vector_panels = sgemm_path_available(SgemmPath::Avx2);
  auto panel_of = [&](const float* rows_at, uint32_t rows, uint32_t height, uint64_t depth, float* dst) {
    if (vector_panels) return conv_gemm_detail::pack_weight_panel_avx2(rows_at, k, rows, height, depth, dst);
    for (uint64_t p = 0; p < depth; ++p)
      for (uint32_t i = 0; i < height; ++i) dst[p * height + i] = i < rows ? rows_at[i * k + p] : 0.0f;
  };
  auto pack_panel = [&](uint64_t g, uint64_t b, uint64_t q) {
    const uint64_t p0 = b * out->kc, depth = std::min(out->kc, k - p0);
    float* block = data + (g * k + p0) * padded;
    if (layout.channel_lanes) {
      const uint64_t row = q * kNr;
      panel_of(w + (g * mg + row) * k + p0, static_cast<uint32_t>(std::min<uint64_t>(kNr, mg - row)), kNr, depth,
               block + q * kNr * depth);
      return;
    }
    const ConvRowPanel& panel = out->panels[q];
    panel_of(w + (g * mg + panel.row) * k + p0, panel.rows, panel.height, depth,
             block + out->panel_offset[q] * depth);
  };
  auto pack_group = [&](uint64_t g) {
    for (uint64_t b = 0; b < out->k_blocks; ++b)
      for (uint64_t q = 0; q < panels_per_block; ++q) pack_panel(g, b, q);
  };
  if (layout.winograd) {
    pack_winograd(*out, w, from, data);
    return out;
  }
  // Other layouts read the weights back out first (every value is written
  // by the unpacking: no zeroing).
  std::unique_ptr<float[]> unpacked;
  if (from != nullptr) {
    unpacked = std::make_unique_for_overwrite<float[]>(from->layout.m * from->layout.k);
    from->unpack(unpacked.get());
    w = unpacked.get();
  }
  if (*count < (uint64_t{1} << 18)) {
    for (uint64_t g = 0; g < group; ++g) pack_group(g);
  } else if (group >= process_task_pool().thread_count()) {
    parallel_for(group, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t g = first; g < end; ++g) pack_group(g);
    });
  } else {
    // Fewer groups than threads (most often one): the panels of each depth
    // block in parallel, each written by one task alone.
    const uint64_t per_group = out->k_blocks * panels_per_block;
    parallel_for(group * per_group, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t i = first; i < end; ++i)
        pack_panel(i / per_group, i % per_group / panels_per_block, i % panels_per_block);
    });
  }
  return out;
}

}  // namespace

std::shared_ptr<const ConvPackedWeights> conv_pack_weights(const ConvWeightLayout& layout, const float* w,
                                                           PackTime when) {
  return pack_weights(layout, w, nullptr, when);
}

std::shared_ptr<const ConvPackedWeights> conv_pack_run_weights(const ConvWeightLayout& layout, const float* w,
                                                               std::shared_ptr<const ConvPackedWeights> spare) {
  // Held only here: no product reads it any more. (It was made by
  // pack_weights, never as a const object.)
  ConvPackedWeights* block = spare != nullptr && spare.use_count() == 1
                                 ? const_cast<ConvPackedWeights*>(spare.get())
                                 : nullptr;
  return pack_weights(layout, w, nullptr, PackTime::Run, block);
}

std::shared_ptr<const ConvPackedWeights> conv_repack_weights(const ConvWeightLayout& layout,
                                                             const ConvPackedWeights& from, PackTime when) {
  support::check_invariant(!from.layout.winograd && from.layout.m == layout.m && from.layout.group == layout.group &&
                               from.layout.k == layout.k && from.layout.taps == layout.taps,
                           "conv_repack_weights: not the same weights");
  return pack_weights(layout, nullptr, &from, when);
}

namespace {

// (owner, generation, m, group, k, taps, channel lanes, winograd, eight rows)
using WeightKey = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, bool, bool, bool>;

WeightKey weight_key(WeightIdentity weight, const ConvWeightLayout& l) {
  return {weight.owner, weight.generation, l.m, l.group, l.k, l.taps, l.channel_lanes, l.winograd, l.eight_rows};
}

struct WeightCache {
  std::mutex mu;
  std::map<WeightKey, std::shared_ptr<const ConvPackedWeights>> map;
};

WeightCache& weight_cache() {
  static WeightCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const ConvPackedWeights> find_conv_weights(WeightIdentity weight, const ConvWeightLayout& l) {
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.map.find(weight_key(weight, l));
  return it == cache.map.end() ? nullptr : it->second;
}

std::shared_ptr<const ConvPackedWeights> find_unpackable_conv_weights(WeightIdentity weight) {
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  for (auto it = cache.map.lower_bound(WeightKey{weight.owner, weight.generation, 0, 0, 0, 0, false, false, false});
       it != cache.map.end() && std::get<0>(it->first) == weight.owner && std::get<1>(it->first) == weight.generation;
       ++it)
    if (!it->second->layout.winograd) return it->second;
  return nullptr;
}

namespace {

std::shared_ptr<const ConvPackedWeights> keep_conv_weights(WeightIdentity weight, const ConvWeightLayout& l,
                                                           std::shared_ptr<const ConvPackedWeights> fresh) {
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  return cache.map.try_emplace(weight_key(weight, l), std::move(fresh)).first->second;
}

}  // namespace

std::shared_ptr<const ConvPackedWeights> cache_conv_weights(WeightIdentity weight, const ConvWeightLayout& l,
                                                            const float* w, PackTime when) {
  if (auto found = find_conv_weights(weight, l)) return found;
  return keep_conv_weights(weight, l, conv_pack_weights(l, w, when));
}

std::shared_ptr<const ConvPackedWeights> cache_conv_weights(WeightIdentity weight, const ConvWeightLayout& l,
                                                            const ConvPackedWeights& from, PackTime when) {
  if (auto found = find_conv_weights(weight, l)) return found;
  return keep_conv_weights(weight, l, conv_repack_weights(l, from, when));
}

void release_conv_weights(uint64_t owner) {
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.map, [owner](const auto& entry) { return std::get<0>(entry.first) == owner; });
}

void ConvPackedWeights::unpack(float* w) const {
  support::check_invariant(!layout.winograd, "ConvPackedWeights::unpack: Winograd weights do not unpack");
  const uint64_t mg = layout.m / layout.group, k = layout.k;
  // Whole rows to a task (a lane panel or a row panel of one group, every
  // depth block), so that each page of the copy is first written by one
  // thread: tasks of depth blocks each wrote a slice of every row, and the
  // pool's threads faulted the same fresh pages at once, queueing on the
  // page-table lock.
  const uint64_t units = layout.channel_lanes ? ceil_div(mg, kNr) : panels.size();
  parallel_for(layout.group * units, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
      const uint64_t g = i / units, u = i % units;
      for (uint64_t b = 0; b < k_blocks; ++b) {
        const uint64_t p0 = b * kc, depth = std::min(kc, k - p0);
        const float* blk = block(g, b);
        if (layout.channel_lanes) {
          for (uint64_t row = u * kNr; row < std::min(mg, (u + 1) * kNr); ++row) {
            const float* src = blk + u * kNr * depth + row % kNr;
            for (uint64_t p = 0; p < depth; ++p) w[(g * mg + row) * k + p0 + p] = src[p * kNr];
          }
          continue;
        }
        const ConvRowPanel& panel = panels[u];
        const float* src = blk + panel_offset[u] * depth;
        for (uint32_t r = 0; r < panel.rows; ++r)
          for (uint64_t p = 0; p < depth; ++p) w[(g * mg + panel.row + r) * k + p0 + p] = src[p * panel.height + r];
      }
    }
  });
}

namespace {

struct WorkSplit {
  uint64_t col_blocks = 0, row_blocks = 0;
  // Each block's first panel (and the panel count at the end).
  std::vector<uint64_t> col_first, row_first;
  // The estimated time of the split (more than one thread).
  double time = 0.0;
};

// How a product's output tiles are cut into tasks, claimed one at a time by
// the pool's threads: column panels (`col_panels`, each a vector of 32 wide)
// against row panels (their heights summed in `rows_before`), `k` deep. One
// thread: `min_col_blocks` column blocks. More: the split into column and
// row blocks (three to six tasks per thread where the panels allow; one
// where noted below) of least estimated time, in multiply-adds of one
// thread: the slowest thread's share when the tasks are claimed in the
// pool's order (the highest index first), each by the first thread free,
// plus the work each extra block repeats. With more than one round of
// tasks the blocks are guided (larger ones claimed first, the last ones
// small), so that a thread that finishes late holds up the others less.
// Every column block reads the row operand again (`row_elems` * k
// elements, each costing `row_cost` multiply-adds), every row block the
// column operand (`col_elems` * k, at `col_cost`). The choice depends only
// on the numbers passed and is kept per thread, so that a network's layers
// search once (and no call allocates). The split returned stays valid
// until the thread's next call.
const WorkSplit& split_work(uint64_t units, uint64_t k, uint64_t col_panels,
                            const std::vector<uint64_t>& rows_before, uint64_t min_col_blocks, uint64_t threads,
                            uint64_t row_elems, uint64_t row_cost, uint64_t col_elems, uint64_t col_cost) {
  const uint64_t row_panels = rows_before.size() - 1;
  using Key = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t, uint64_t>;
  thread_local std::map<Key, WorkSplit> known;
  const Key key{units,      k,        col_panels, row_panels, rows_before.back(), min_col_blocks, threads,
                row_elems, row_cost, col_elems,  col_cost};
  if (auto it = known.find(key); it != known.end()) return it->second;
  // A thread that has seen this many shapes starts over (nothing holds an
  // earlier call's split any more).
  if (known.size() >= 4096) known.clear();
  auto keep = [&](WorkSplit split) -> const WorkSplit& {
    WorkSplit& kept = known[key];
    kept = std::move(split);
    return kept;
  };
  if (threads <= 1)
    return keep({min_col_blocks, 1, guided_bounds(col_panels, min_col_blocks, 1.0, col_panels), {0, row_panels}});
  const uint64_t max_tasks = 6 * threads;
  // At least three tasks per thread where the panels allow: a thread slowed
  // by another process then leaves some of its share to the others. Also
  // where the weights stream from memory: one task per thread streams each
  // share once, faster on a quiet host, but on a loaded one a core running
  // at half speed then holds up the whole layer. Over a plane of at most
  // two column panels (7 x 7: 32 and 17 columns) each panel weighs by its
  // columns (the narrow one runs about half the multiply-adds).
  const bool few_panels = col_panels <= 2;
  const uint64_t min_tasks = std::min(3 * threads, units * col_panels * row_panels);
  const uint64_t last_cols = few_panels ? std::min(kNr, col_elems - (col_panels - 1) * kNr) : kNr;
  // No column block holds more panels than an even cut into the fewest
  // blocks (their packed columns fill the second-level cache).
  const uint64_t col_cap = ceil_div(col_panels, min_col_blocks);
  std::vector<uint64_t> busy(threads);
  WorkSplit best{min_col_blocks, 1, guided_bounds(col_panels, min_col_blocks, 1.0, col_cap), {0, row_panels}};
  double least = -1.0;
  for (uint64_t c = min_col_blocks; c <= col_panels && units * c <= max_tasks; ++c)
    for (uint64_t r = 1; r <= row_panels && units * c * r <= max_tasks; ++r) {
      if (units * c * r < min_tasks) continue;
      // Sizes fall along the cut of more blocks (the columns on a tie),
      // where more than one round of tasks leaves a tail to even out.
      const bool guided = units == 1 && c * r >= 2 * threads;
      const bool by_cols = c >= r;
      WorkSplit cut{c, r, guided_bounds(col_panels, c, guided && by_cols ? kGuidedSpread : 1.0, col_cap),
                    guided_bounds(row_panels, r, guided && !by_cols ? kGuidedSpread : 1.0, row_panels)};
      // Each task in the pool's order of claims, to the first thread free.
      std::fill(busy.begin(), busy.end(), 0);
      for (uint64_t t = units * c * r; t-- > 0;) {
        const uint64_t rb = t % r, cb = t / r % c;
        const uint64_t cols = (cut.col_first[cb + 1] - cut.col_first[cb]) * kNr -
                              (cut.col_first[cb + 1] == col_panels ? kNr - last_cols : 0);
        *std::min_element(busy.begin(), busy.end()) +=
            cols * (rows_before[cut.row_first[rb + 1]] - rows_before[cut.row_first[rb]]);
      }
      const double slowest = double(*std::max_element(busy.begin(), busy.end())) * double(k);
      const double repeated = double(units) * double(k) *
                              (double(c) * double(row_elems) * double(row_cost) +
                               double(r) * double(col_elems) * double(col_cost)) /
                              double(threads);
      if (least < 0.0 || slowest + repeated < least) {
        least = slowest + repeated;
        best = std::move(cut);
        best.time = least;
      }
    }
  return keep(std::move(best));
}

// Repeated work per element, in multiply-adds of one thread: weights read
// again, columns read again from the image, columns gathered into panels
// again (the gather costs more than its bytes). A pointwise row block reads
// its columns again in its first row panel's tiles, while they multiply:
// half the cost of a separate read (the layers of 14 x 14 and 7 x 7 planes
// then cut fewer column blocks, each of which reads the weights again).
constexpr uint64_t kWeightCost = 4, kColumnCost = 16, kGatherCost = 128, kPackingColumnCost = 8;

// The channel layout: tiles of up to 12 output columns (rows of the
// product, packed from the image per depth block) by 32 output channels
// (the lanes, packed weights), accumulated into a column-major scratch
// block of the task's output, which is then written out transposed with
// the bias and ReLU.
void channel_lanes(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias, bool relu,
                   const float* z, float* y, uint64_t units, uint64_t threads) {
  constexpr uint64_t kPixels = 12;
  const uint64_t plane = s.oh * s.ow, cg = s.c / s.group, mg = s.m / s.group;
  const uint64_t channel_panels = pw.padded_rows / kNr, pixel_panels = ceil_div(plane, kPixels);
  auto height_of = [](uint64_t count) -> uint64_t { return count > 8 ? 12 : count > 4 ? 8 : 4; };
  // One task per unit on one thread. With more, channel panels are the
  // columns of the split and pixel panels its rows: every channel block
  // gathers its pixels again, every pixel block reads its weights again.
  thread_local std::vector<uint64_t> pixels_before_list;  // the calling thread's (see direct_lanes)
  std::vector<uint64_t>& pixels_before = pixels_before_list;
  pixels_before.assign(pixel_panels + 1, 0);
  for (uint64_t q = 0; q < pixel_panels; ++q)
    pixels_before[q + 1] = pixels_before[q] + height_of(std::min(kPixels, plane - q * kPixels));
  // Unit strides over full-width rows gather a pixel panel's depth row as
  // one run.
  const bool runs = s.sh == 1 && s.sw == 1 && s.ow == s.w;
  const WorkSplit& split = split_work(units, pw.layout.k, channel_panels, pixels_before, 1, threads, plane,
                                     runs ? kColumnCost : kGatherCost, pw.padded_rows, kWeightCost);
  const uint64_t pixel_blocks = split.row_blocks, channel_blocks = split.col_blocks;
  const TileFn tiles[3] = {kernels().tile(4, false), kernels().tile(8, false),
                           kernels().tile(12, false)};
  auto body = [&](uint64_t task) {
    const uint64_t pb = task % pixel_blocks, cb = (task / pixel_blocks) % channel_blocks;
    const uint64_t unit = task / (channel_blocks * pixel_blocks), n = unit / s.group, g = unit % s.group;
    const uint64_t cp0 = split.col_first[cb], cp1 = split.col_first[cb + 1];
    const uint64_t q0 = split.row_first[pb], q1 = split.row_first[pb + 1];
    const uint64_t j_begin = q0 * kPixels, j_end = std::min(plane, q1 * kPixels), pixels_here = j_end - j_begin;
    // Scratch rows one line longer than the channels: rows a power of two
    // apart would share first-level cache sets.
    const uint64_t width = (cp1 - cp0) * kNr + 16;
    const PanelSource src{x + (n * s.c + g * cg) * s.h * s.w, s.h, s.w, s.kh, s.kw, s.sh, s.sw, s.dh, s.dw,
                          s.pad_top, s.pad_left, s.ow, s.h * s.w};
    thread_local AlignedFloats pixels, scratch;
    pixels.reserve_discard((q1 - q0) * kPixels * pw.kc);
    scratch.reserve_discard(pixels_here * width);
    for (uint64_t kb = 0; kb < pw.k_blocks; ++kb) {
      const uint64_t p0 = kb * pw.kc, depth = std::min(pw.kc, pw.layout.k - p0);
      const bool first = kb == 0;
      for (uint64_t q = q0; q < q1; ++q) {
        const uint64_t j0 = q * kPixels, count = std::min(kPixels, plane - j0);
        kernels().pack_pixels(src, p0, depth, j0, count, height_of(count),
                                             pixels.data() + (j0 - j_begin) * depth);
      }
      const float* wb = pw.block(g, kb);
      const uint64_t next_depth = kb + 1 < pw.k_blocks ? std::min(pw.kc, pw.layout.k - p0 - depth) : 0;
      for (uint64_t cp = cp0; cp < cp1; ++cp) {
        const float* b = wb + cp * kNr * depth;
        const uint64_t cols = std::min(kNr, mg - cp * kNr);
        // The next weight panel comes from memory or the last-level cache
        // (a large layer's weights fit no core's cache): fetch it while
        // the pixel panels pass over this one.
        const float* next = cp + 1 < cp1 ? b + kNr * depth
                            : next_depth > 0 ? pw.block(g, kb + 1) + cp0 * kNr * next_depth
                                             : nullptr;
        const uint64_t lines = kNr * (cp + 1 < cp1 ? depth : next_depth) * sizeof(float) / 64;
        const uint64_t per_tile = ceil_div(lines, q1 - q0);
        for (uint64_t q = q0; q < q1; ++q) {
          const uint64_t from = std::min(lines, (q - q0) * per_tile);
          const uint64_t j0 = q * kPixels, count = std::min(kPixels, plane - j0), height = height_of(count);
          tiles[height == 4 ? 0 : height == 8 ? 1 : 2](depth, pixels.data() + (j0 - j_begin) * depth, b,
                                                       scratch.data() + (j0 - j_begin) * width + (cp - cp0) * kNr,
                                                       width, count, cols, first, false, nullptr, false, nullptr,
                                                       next == nullptr ? nullptr : next + from * 16,
                                                       std::min(per_tile, lines - from));
        }
      }
    }
    // Transposed into the output planes, with the bias, the residual and
    // the ReLU (with a residual, the Relu operator's own form).
    const uint64_t at = (n * s.m + g * mg) * plane + j_begin;
    float* out = y + at;
    const float* zs = z != nullptr ? z + at : nullptr;
    const uint64_t c1 = std::min(mg, cp1 * kNr);
    for (uint64_t c = cp0 * kNr; c < c1; ++c) {
      const float* col = scratch.data() + (c - cp0 * kNr);
      float* row = out + c * plane;
      const float* add = bias != nullptr ? bias + g * mg + c : nullptr;
      if (zs != nullptr) {
        const float* zr = zs + c * plane;
        for (uint64_t j = 0; j < pixels_here; ++j) {
          const float v = (add != nullptr ? col[j * width] + *add : col[j * width]) + zr[j];
          row[j] = relu && 0.0f > v ? 0.0f : v;
        }
        continue;
      }
      for (uint64_t j = 0; j < pixels_here; ++j) {
        const float v = add != nullptr ? col[j * width] + *add : col[j * width];
        row[j] = relu && v < 0.0f ? 0.0f : v;
      }
    }
  };
  dispatch_chunks(units * pixel_blocks * channel_blocks, body, nullptr, kConvClaim);
}

// Where the threads claim the parts of one task, one at a time.
struct alignas(64) PartCursor {
  std::atomic<uint64_t> next{0};
};

// A task run depth block by depth block, as its owner runs it: the tiles
// [0, limit) it still runs, the block it has started (`epoch`) and the
// blocks it has finished. Another thread may cut `limit` and finish the
// tiles past the cut from the partial sums the owner left.
struct alignas(64) BlockRun {
  std::atomic<uint64_t> limit{0}, epoch{0}, finished{0};
  // The owner's partial sums, published by `ready`.
  std::atomic<uint32_t> ready{0};
  const float* partials = nullptr;
  std::atomic<uint32_t>* readers = nullptr;
};

// The calling thread's scratch for the packed columns of the product and
// the transformed tiles and products of Winograd, `floats` of it, contents
// not kept: one block that the layers take in turn stays in the caches
// from one layer to the next, where each body's own buffer would have gone
// cold in between. A body
// holds it only while none other runs on its thread.
float* thread_scratch(uint64_t floats) {
  thread_local AlignedFloats scratch;
  scratch.reserve_discard(static_cast<size_t>(floats));
  return scratch.data();
}

// A thread's partial sums of a task run by block, and how many threads are
// copying from them: its next task waits for those before writing them.
struct ThreadPartials {
  AlignedFloats sums;
  std::atomic<uint32_t> readers{0};
  void wait_for_readers() {
    while (readers.load(std::memory_order_seq_cst) != 0) __builtin_ia32_pause();
  }
};

// The channel layout for kernels larger than 1 x 1: the image is copied
// into zero-padded planes (only the rows and columns the windows read),
// band by band or whole, and each tile of up to 14 pixels of an output row
// by one weight panel's 32 channels runs the whole depth in registers,
// broadcasting its inputs from the copy and storing its outputs straight
// into Y. Kernels whose windows pass the image's side by at most one
// column (3 x 3 with pads of 1) read the image itself, nothing copied,
// except on one thread over wide rows (copied with each row's channels
// side by side, below).
void direct_lanes(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias, bool relu,
                  const float* z, float* y, uint64_t units, uint64_t threads) {
  const uint64_t cg = s.c / s.group, mg = s.m / s.group, plane = s.oh * s.ow, taps = pw.layout.taps;
  const uint64_t hp = (s.oh - 1) * s.sh + (s.kh - 1) * s.dh + 1, wp = (s.ow - 1) * s.sw + (s.kw - 1) * s.dw + 1;
  auto size = support::checked_product<uint64_t>({s.n, s.c, hp, wp});
  if (!size || *size > std::numeric_limits<size_t>::max() / sizeof(float) / 2) throw std::bad_alloc();
  const uint64_t channel_panels = pw.padded_rows / kNr;
  // The taps of a kernel row read consecutive inputs without column
  // dilation.
  const uint32_t row_taps = s.dw == 1 && s.kw <= 16 ? static_cast<uint32_t>(s.kw) : 0;
  // Straight from the image where the row bodies serve the kernel and at
  // most a tile's first and last pixel read one column outside a row (the
  // tile reads those, and whole kernel rows above or below the image, as
  // zeros).
  const bool from_image = (row_taps == 3 || row_taps == 7) && s.pad_left <= 1 && s.kh <= 64 &&
                          (s.ow - 1) * s.sw + s.kw - 1 <= s.w + s.pad_left;
  const bool overhang_right = from_image && (s.ow - 1) * s.sw + s.kw - 1 == s.w + s.pad_left;
  // On one thread, wide rows read by two or more weight panels are copied
  // band by band with each row's channels side by side: a tile's inputs
  // then lie close together instead of one plane apart per channel, which
  // the first-level cache holds and fetches better (the copy fetching its
  // rows ahead). The tiles read the same values and skip the same taps as
  // from the image. Rows of 14 gain nothing. Not with AVX2, whose tiles, at
  // half the rate, lose more to the copy than they gain: its set has no
  // such copy.
  const bool interleaved = from_image && threads == 1 && channel_panels >= 2 && s.w >= 28 &&
                           kernels().interleave_padded_rows != nullptr;
  // A tile's input rows lie row_width floats apart, its channels pp.
  const uint64_t row_width = interleaved ? cg * wp : from_image ? s.w : wp;
  const uint64_t pp = interleaved ? wp : from_image ? s.h * s.w : hp * wp;
  const uint64_t image_pp = from_image ? s.h * s.w : hp * wp;
  // Each band's padded rows are copied by the task that first needs them on
  // a thread and kept there for the band's other weight panels, so they
  // stay in the second-level cache instead of a whole padded image passing
  // through memory; with more threads and many panels a band's tasks land
  // on different threads, and one shared copy made up front costs less
  // than one per thread.
  const bool per_band = (!from_image || interleaved) && (threads == 1 || channel_panels <= 2);
  const float* px = from_image && !interleaved ? x : nullptr;
  if (!from_image && !per_band) {
    thread_local AlignedFloats padded;
    padded.reserve_discard(static_cast<size_t>(*size));
    float* copied = padded.data();
    px = copied;
    auto copy = [&](uint64_t first, uint64_t end) {
      kernels().pad_planes(x + first * s.h * s.w, end - first, s.h, s.w, s.pad_top, s.pad_left, 0, hp,
                                          wp, copied + first * pp);
    };
    if (*size >= (uint64_t{1} << 16)) {
      parallel_for(s.n * s.c, 1, copy);
    } else {
      copy(0, s.n * s.c);
    }
  }
  // Tells this call's bands from those of an earlier call.
  static std::atomic<uint64_t> calls{0};
  const uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // The calling thread's lists, named by local references: inside the
  // tasks, which run on other threads too, the thread_local names would be
  // those threads' own.
  thread_local std::vector<int64_t> offset_list;
  std::vector<int64_t>& offset = offset_list;
  offset.resize(taps);
  const int64_t top = from_image && !interleaved ? static_cast<int64_t>(s.pad_top) : 0;
  const int64_t left = from_image && !interleaved ? static_cast<int64_t>(s.pad_left) : 0;
  for (uint64_t kh = 0; kh < s.kh; ++kh)
    for (uint64_t kw = 0; kw < s.kw; ++kw)
      offset[kh * s.kw + kw] = (static_cast<int64_t>(kh * s.dh) - top) * static_cast<int64_t>(row_width) +
                               static_cast<int64_t>(kw * s.dw) - left;
  const uint64_t pieces = ceil_div(s.ow, kLanePixels);
  // Rows of at most seven outputs two at a time (whole rows: the tile's
  // outputs stay consecutive), unless that leaves threads without a task
  // (7 x 7 outputs of one weight panel).
  const bool row_pairs =
      2 * s.ow <= kLanePixels && (threads == 1 || units * channel_panels * ceil_div(s.oh, 2) >= threads);
  const uint64_t tile_rows = row_pairs ? 2 : 1, row_groups = ceil_div(s.oh, tile_rows);
  // Output rows in bands whose input rows (all of the group's channels)
  // stay in the second-level cache while every weight panel passes over
  // them; each panel is in turn read from that cache by all of the band's
  // tiles. With more threads, more bands (or the panels alone) for about
  // four tasks per thread (small planes: below).
  //
  // A task of few tiles over a deep input (7 x 7 outputs: four tiles per
  // weight panel) reads its weights mostly from memory, each tile the whole
  // panel; there the depth runs block by block over all of the task's
  // tiles (below, with the other cases that do). With more threads, where
  // a panel's whole plane is that small, at most one task per thread and
  // per panel, even where that leaves a thread without one: each band
  // reads the panel's weights from memory again, and such a task does
  // little else. The same for the other planes whose tasks run block by
  // block (up to 16 tiles) and whose image takes two bands or more, never
  // fewer bands than that.
  const bool small_plane = row_groups * pieces <= 8 && pw.k_blocks > 1;
  // Planes whose tasks run block by block at more than one thread (below).
  const bool block_plane = row_groups * pieces <= 16 && pw.k_blocks > 1;
  const uint64_t image_bytes = cg * image_pp * sizeof(float);
  const uint64_t cache_bands = std::min(row_groups, ceil_div(image_bytes, kLaneImageBytes));
  const bool streamed = small_plane || (block_plane && cache_bands >= 2);
  uint64_t bands = cache_bands;
  if (threads > 1) {
    const uint64_t wanted = streamed ? std::max<uint64_t>(1, threads / (units * channel_panels))
                                     : ceil_div(4 * threads, units * channel_panels);
    bands = std::max(bands, std::min(row_groups, wanted));
    // An image that fits one band is read whole by every task, and every
    // task reads its panel's weights again: there the fewest bands that
    // deal each thread the same number of tasks, where some do (the larger
    // images lose by it).
    if (cache_bands == 1)
      for (uint64_t b = 1; b < bands; ++b)
        if (units * b * channel_panels % threads == 0) {
          bands = b;
          break;
        }
  }
  const uint64_t task_tiles = ceil_div(row_groups, bands) * pieces;
  // Bands claimed last are the thinnest where more than one round of tasks
  // leaves a tail to even out; none taller than the cache allows.
  const bool guided = threads > 1 && units == 1 && bands * channel_panels >= 2 * threads;
  thread_local std::vector<uint64_t> band_first_list;
  std::vector<uint64_t>& band_first = band_first_list;
  guided_bounds_into(band_first, row_groups, bands, guided ? kGuidedSpread : 1.0, ceil_div(row_groups, cache_bands));
  // Depth block by depth block (below) where a task's tiles would each
  // read its whole weight panel from beyond the second-level cache: on one
  // thread, tasks of few tiles, or of up to 16 where the panel and the
  // image together crowd that cache. With more threads, every plane of up
  // to 16 tiles: each thread starts on its panel at once and the first tile
  // would wait on memory for the whole panel, the next block now streaming
  // in while this one runs over the tiles (over 28 x 28, 56 tiles, the
  // partial sums cost more than that). Not at stride 2 over interleaved
  // rows: there each tile runs the whole depth, its panel streaming from
  // the second-level cache, faster than the partial sums of each block
  // (rows read from the image keep the blocks).
  const uint64_t panel_bytes = kNr * pw.layout.k * sizeof(float);
  const bool crowded = panel_bytes + image_bytes >= kLaneImageBytes / 4 * 3;
  const bool by_block = threads == 1 ? pw.k_blocks > 1 && !(interleaved && s.sw == 2) &&
                                           (task_tiles <= 8 || (task_tiles <= 16 && crowded))
                                     : block_plane;
  // Every task of a small plane reads the whole image. With more threads,
  // over an image of half the cache or more, a task takes two weight
  // panels, block by block, so that the image is read half as often.
  const uint64_t span = by_block && threads > 1 && units * bands * channel_panels >= 2 * threads &&
                                image_bytes >= kLaneImageBytes / 2
                            ? 2
                            : 1;
  const uint64_t panel_groups = ceil_div(channel_panels, span);
  // Where weight panel cp of group g, depth block b, starts, and its lines.
  auto panel_start = [&](uint64_t g, uint64_t cp, uint64_t b) {
    return reinterpret_cast<const char*>(pw.block(g, b) + cp * kNr * std::min(pw.kc, pw.layout.k - b * pw.kc));
  };
  auto panel_lines = [&](uint64_t b) { return kNr * std::min(pw.kc, pw.layout.k - b * pw.kc) * sizeof(float) / 64; };
  // A task's parts: each of its tiles, or, by block, the whole task. With
  // more threads, a thread whose task was among the last claimed goes on
  // with the tiles of the other tasks that nobody has started: where a
  // task per thread (or two) is the fastest split, one thread slowed by
  // another process no longer holds up the layer. Each tile is
  // still one thread's, over the whole depth.
  const uint64_t tasks = units * bands * panel_groups;
  const bool help = threads > 1 && !per_band;  // not where a task first copies its band
  // Task `task`'s output rows [first, end) and its tiles.
  auto task_rows = [&](uint64_t task) {
    const uint64_t band = (task / panel_groups) % bands;
    return std::pair<uint64_t, uint64_t>{band_first[band] * tile_rows,
                                         std::min(s.oh, band_first[band + 1] * tile_rows)};
  };
  auto tiles_of = [&](uint64_t task) {
    const auto [oh0, oh1] = task_rows(task);
    return ceil_div(oh1 - oh0, tile_rows) * pieces;
  };
  thread_local std::unique_ptr<PartCursor[]> cursor_store;  // the calling thread's
  thread_local uint64_t cursor_capacity = 0;
  if (cursor_capacity < tasks) {
    cursor_store = std::make_unique<PartCursor[]>(tasks);
    cursor_capacity = tasks;
  }
  PartCursor* const cursors = cursor_store.get();
  for (uint64_t i = 0; i < tasks; ++i) cursors[i].next.store(0, std::memory_order_relaxed);
  // By block, a thread that has nothing left to start cuts another task's
  // tiles in two and finishes the back half from the partial sums its owner
  // left. Each task's run state, and the limit its
  // owner read at each block.
  const bool hand_over = help && by_block && pw.k_blocks >= 3;
  thread_local std::unique_ptr<BlockRun[]> run_store;
  thread_local std::unique_ptr<std::atomic<uint64_t>[]> limit_store;
  thread_local uint64_t run_capacity = 0, limit_capacity = 0;
  // Named by local pointers: inside the tasks the thread_local names would
  // be the running threads' own.
  BlockRun* runs = nullptr;
  std::atomic<uint64_t>* limits_at = nullptr;
  if (hand_over) {
    if (run_capacity < tasks) {
      run_store = std::make_unique<BlockRun[]>(tasks);
      run_capacity = tasks;
    }
    if (limit_capacity < tasks * pw.k_blocks) {
      limit_store = std::make_unique<std::atomic<uint64_t>[]>(tasks * pw.k_blocks);
      limit_capacity = tasks * pw.k_blocks;
    }
    runs = run_store.get();
    limits_at = limit_store.get();
    for (uint64_t i = 0; i < tasks; ++i) {
      runs[i].limit.store(tiles_of(i), std::memory_order_relaxed);
      runs[i].epoch.store(0, std::memory_order_relaxed);
      runs[i].finished.store(0, std::memory_order_relaxed);
      runs[i].ready.store(0, std::memory_order_relaxed);
    }
  }
  auto run_task = [&](uint64_t task, bool steal) -> bool {
    const uint64_t cp = task % panel_groups * span, band = (task / panel_groups) % bands;
    const auto [oh0, oh1] = task_rows(task);
    const uint64_t tiles_here = tiles_of(task);
    const uint64_t parts = by_block ? 1 : tiles_here;
    if (steal) {
      // Only a started task, with at least two tiles and three blocks left.
      if (cursors[task].next.load(std::memory_order_acquire) == 0) return false;
      BlockRun& r = runs[task];
      if (r.finished.load(std::memory_order_acquire) + 3 > pw.k_blocks) return false;
      if (r.limit.load(std::memory_order_relaxed) < 2) return false;
    } else if (cursors[task].next.load(std::memory_order_relaxed) >= parts) {
      return false;
    }
    const uint64_t unit = task / (panel_groups * bands), n = unit / s.group, g = unit % s.group;
    const uint64_t panels_here = std::min(span, channel_panels - cp);
    // The task's lists, kept by the thread from task to task (no task runs
    // inside another on a thread): a layer's hundreds of tasks then
    // allocate nothing.
    struct TaskLists {
      std::vector<const float*> weights;
      std::vector<const char*> ahead_at;
      std::vector<uint64_t> block_channels, ahead_lines, ahead_share, ahead_per;
    };
    thread_local TaskLists lists;
    std::vector<const float*>& weights = lists.weights;
    std::vector<uint64_t>& block_channels = lists.block_channels;
    weights.resize(panels_here * pw.k_blocks);
    block_channels.resize(pw.k_blocks);
    for (uint64_t b = 0; b < pw.k_blocks; ++b) {
      const uint64_t depth = std::min(pw.kc, pw.layout.k - b * pw.kc);
      for (uint64_t j = 0; j < panels_here; ++j) weights[j * pw.k_blocks + b] = pw.block(g, b) + (cp + j) * kNr * depth;
      block_channels[b] = depth / taps;
    }
    conv_gemm_detail::LanesTile t{};
    t.channel_stride = pp;
    t.row_step = s.sh * row_width;
    t.tap_offset = offset.data();
    t.taps = taps;
    t.weights = weights.data();
    t.block_channels = block_channels.data();
    t.blocks = pw.k_blocks;
    t.fetch_weights = by_block;
    t.ldy = plane;
    t.relu = relu;
    // The task's panel j: its channels, bias and outputs.
    uint64_t out0 = 0;
    auto panel = [&](uint64_t j) {
      const uint64_t c0 = g * mg + (cp + j) * kNr;
      t.bias = bias != nullptr ? bias + c0 : nullptr;
      t.channels = std::min(kNr, mg - (cp + j) * kNr);
      out0 = (n * s.m + c0) * plane;
    };
    panel(0);
    const float* image = nullptr;
    uint64_t first_row = 0;
    if (!per_band) {
      image = px + (n * s.c + g * cg) * pp;
    } else {
      struct BandCopy {
        AlignedFloats rows;
        uint64_t call = 0, unit = 0, band = 0;
      };
      thread_local BandCopy mine;
      const uint64_t r0 = oh0 * s.sh, r1 = (oh1 - 1) * s.sh + (s.kh - 1) * s.dh + 1;
      if (mine.call != call || mine.unit != unit || mine.band != band) {
        mine.rows.reserve_discard(static_cast<size_t>(cg * (r1 - r0) * wp));
        if (interleaved) {
          kernels().interleave_padded_rows(x + (n * s.c + g * cg) * s.h * s.w, cg, s.h, s.w,
                                                          s.pad_top, s.pad_left, r0, r1 - r0, wp, mine.rows.data());
        } else {
          kernels().pad_planes(x + (n * s.c + g * cg) * s.h * s.w, cg, s.h, s.w, s.pad_top,
                                              s.pad_left, r0, r1 - r0, wp, mine.rows.data());
        }
        mine.call = call;
        mine.unit = unit;
        mine.band = band;
      }
      image = mine.rows.data();
      first_row = oh0;
      t.channel_stride = interleaved ? wp : (r1 - r0) * wp;
    }
    // Bit kh: kernel row kh of output row oh reads inside the image.
    auto rows_inside = [&](uint64_t oh) {
      if (!from_image) return ~uint64_t{0};
      uint64_t bits = 0;
      for (uint64_t kh = 0; kh < s.kh; ++kh) {
        const uint64_t ih = oh * s.sh + kh * s.dh;
        if (ih >= s.pad_top && ih - s.pad_top < s.h) bits |= uint64_t{1} << kh;
      }
      return bits;
    };
    auto tile = [&](uint64_t oh, uint64_t rows, uint64_t k, uint64_t channel) {
      const uint64_t ow0 = k * s.ow / pieces, ow1 = (k + 1) * s.ow / pieces;
      t.x = image + channel * t.channel_stride + (oh - first_row) * s.sh * row_width + ow0 * s.sw;
      t.rows_inside[0] = rows_inside(oh);
      t.rows_inside[1] = rows > 1 ? rows_inside(oh + 1) : 0;
      t.left_edge = from_image && s.pad_left == 1 && ow0 == 0;
      t.right_edge = overhang_right && ow1 == s.ow;
      t.y = y + out0 + oh * s.ow + ow0;
      t.z = z != nullptr ? z + out0 + oh * s.ow + ow0 : nullptr;
      kernels().lanes_tile(static_cast<uint32_t>(rows * (ow1 - ow0)), static_cast<uint32_t>(s.sw),
                                          static_cast<uint32_t>(rows), row_taps, static_cast<uint32_t>(s.kh))(t);
    };
    // At one thread the tasks run in order, and the weights read next come
    // from memory: the next task's panel or, by block, the panel's next
    // block. Each of the task's tiles fetches its share of them ahead, so
    // that they stream in while the tiles multiply.
    const uint64_t next_task = task + 1;
    const bool ahead = threads == 1 && next_task < units * bands * channel_panels;
    const uint64_t cp1 = next_task % channel_panels, g1 = next_task / (channel_panels * bands) % s.group;
    std::vector<const char*>& ahead_at = lists.ahead_at;
    std::vector<uint64_t>& ahead_lines = lists.ahead_lines;
    std::vector<uint64_t>& ahead_share = lists.ahead_share;
    std::vector<uint64_t>& ahead_per = lists.ahead_per;
    ahead_at.assign(ahead ? pw.k_blocks : 0, nullptr);
    ahead_lines.assign(ahead ? pw.k_blocks : 0, 0);
    if (ahead && (cp1 != cp || g1 != g))
      for (uint64_t b = 0; b < pw.k_blocks; ++b) ahead_at[b] = panel_start(g1, cp1, b), ahead_lines[b] = panel_lines(b);
    // Tile i of the task's n fetches share i of each block's lines ahead,
    // ceil(lines / n) of them, a few per channel of the block.
    auto share_of = [&](uint64_t lines) { return ceil_div(lines, tiles_here); };
    auto per_channel = [&](uint64_t share, uint64_t b) { return ceil_div(share, std::max<uint64_t>(block_channels[b], 1)); };
    if (ahead && !by_block) {
      ahead_share.resize(pw.k_blocks);
      ahead_per.resize(pw.k_blocks);
      for (uint64_t b = 0; b < pw.k_blocks; ++b) {
        ahead_share[b] = share_of(ahead_lines[b]);
        ahead_per[b] = per_channel(ahead_share[b], b);
      }
      t.ahead_share = ahead_share.data();
      t.ahead_per = ahead_per.data();
    }
    if (!by_block) {
      if (steal) return false;
      t.ahead = ahead ? ahead_at.data() : nullptr;
      t.ahead_lines = ahead_lines.data();
      // The first tile that this thread runs of the task fetches the
      // panel's weights.
      bool first_here = true;
      auto run_tile = [&](uint64_t i) {
        t.ahead_part = i;
        t.fetch_weights = first_here;
        first_here = false;
        const uint64_t oh = oh0 + i / pieces * tile_rows;
        tile(oh, std::min(tile_rows, oh1 - oh), i % pieces, 0);
      };
      if (!help) {
        // Nobody else runs this task's tiles: no claim per tile. A locked
        // claim waits for the previous tile's output stores to drain, long
        // where the stores miss the caches (the 7 x 7 stem).
        for (uint64_t i = 0; i < parts; ++i) run_tile(i);
        return true;
      }
      for (uint64_t i; (i = cursors[task].next.fetch_add(1, std::memory_order_relaxed)) < parts;) run_tile(i);
      return true;
    }
    // Depth block by depth block over all of the task's tiles, each tile's
    // partial sums kept between blocks: a block of weights is read from
    // memory once and then from the first-level cache by every tile.
    thread_local ThreadPartials mine;
    const uint64_t panel_floats = tiles_here * kLanePixels * kNr;
    // On one thread no other reads the partial sums: they go in the
    // thread's scratch, which the layer before left in the caches.
    const bool in_scratch = threads == 1;
    // Tiles [i0, i1) from block `from` on; the owner (run != null) reads
    // its limit at the start of each block.
    uint64_t i0 = 0, i1 = tiles_here, from = 0;
    BlockRun* run = nullptr;
    std::atomic<uint64_t>* limit_at = hand_over ? limits_at + task * pw.k_blocks : nullptr;
    if (!steal) {
      if (cursors[task].next.fetch_add(1, std::memory_order_acq_rel) != 0) return false;
      mine.wait_for_readers();
      if (!in_scratch) mine.sums.reserve_discard(static_cast<size_t>(panels_here * panel_floats));
      if (hand_over) {
        run = &runs[task];
        run->partials = mine.sums.data();
        run->readers = &mine.readers;
        run->ready.store(1, std::memory_order_release);
      }
    } else {
      // Cut off the back half of the owner's tiles. The owner publishes the
      // block it starts and then reads the limit, the thief cuts the limit
      // and then reads the block (sequentially consistent both): the owner
      // runs the cut tiles at most through that block, and from the first
      // block whose limit it read at or below the cut, never. The owner's
      // sums are copied out under its reader count: the owner's next task
      // waits for it, and a thief that counts itself in after the owner
      // finished sees it finished.
      BlockRun& r = runs[task];
      if (r.ready.load(std::memory_order_acquire) == 0) return false;
      std::atomic<uint32_t>& readers = *r.readers;
      readers.fetch_add(1, std::memory_order_seq_cst);
      struct Leave {
        std::atomic<uint32_t>& count;
        ~Leave() { count.fetch_sub(1, std::memory_order_release); }
      } leave{readers};
      uint64_t lim = r.limit.load(std::memory_order_relaxed);
      if (r.finished.load(std::memory_order_seq_cst) + 3 > pw.k_blocks || lim < 2) return false;
      const uint64_t cut = lim - lim / 2;
      if (!r.limit.compare_exchange_strong(lim, cut, std::memory_order_seq_cst)) return false;
      const uint64_t e = r.epoch.load(std::memory_order_seq_cst);
      while (r.finished.load(std::memory_order_acquire) < e + 1) __builtin_ia32_pause();
      from = e + 1;
      for (uint64_t b = 0; b <= e; ++b)
        if (limit_at[b].load(std::memory_order_relaxed) <= cut) {
          from = b;
          break;
        }
      i0 = cut;
      i1 = lim;
      mine.wait_for_readers();
      mine.sums.reserve_discard(static_cast<size_t>(panels_here * panel_floats));
      if (from > 0)
        for (uint64_t j = 0; j < panels_here; ++j)
          std::memcpy(mine.sums.data() + j * panel_floats + i0 * kLanePixels * kNr,
                      r.partials + j * panel_floats + i0 * kLanePixels * kNr,
                      (i1 - i0) * kLanePixels * kNr * sizeof(float));
    }
    float* const partials = in_scratch ? thread_scratch(panels_here * panel_floats) : mine.sums.data();
    t.blocks = 1;
    uint64_t channel = 0;
    for (uint64_t b = 0; b < from; ++b) channel += block_channels[b];
    for (uint64_t b = from; b < pw.k_blocks; channel += block_channels[b], ++b) {
      if (run != nullptr) {
        run->epoch.store(b, std::memory_order_seq_cst);
        i1 = std::min(i1, run->limit.load(std::memory_order_seq_cst));
        limit_at[b].store(i1, std::memory_order_relaxed);
      }
      for (uint64_t j = 0; j < panels_here; ++j) {
        panel(j);
        t.weights = weights.data() + j * pw.k_blocks + b;
        t.block_channels = block_channels.data() + b;
        // This panel's next block, or after the last the next task's first
        // (known on one thread only). With more threads too the next block
        // streams in while this one runs (each task of a 7 x 7 plane reads a
        // panel's weights from memory).
        const char* next_at = b + 1 < pw.k_blocks ? panel_start(g, cp + j, b + 1) : ahead ? ahead_at[0] : nullptr;
        const uint64_t next_lines = b + 1 < pw.k_blocks ? panel_lines(b + 1) : panel_lines(0);
        const uint64_t next_share = ceil_div(next_lines, std::max<uint64_t>(i1 - i0, 1)),
                       next_per = per_channel(next_share, b);
        t.ahead = &next_at;
        t.ahead_lines = &next_lines;
        t.ahead_share = &next_share;
        t.ahead_per = &next_per;
        t.ahead_part = 0;
        float* slot = partials + j * panel_floats + i0 * kLanePixels * kNr;
        for (uint64_t i = i0; i < i1; ++i, slot += kLanePixels * kNr, ++t.ahead_part) {
          const uint64_t oh = oh0 + i / pieces * tile_rows;
          t.resume = b > 0 ? slot : nullptr;
          t.hold = b + 1 < pw.k_blocks ? slot : nullptr;
          tile(oh, std::min(tile_rows, oh1 - oh), i % pieces, channel);
        }
      }
      if (run != nullptr) run->finished.store(b + 1, std::memory_order_seq_cst);
    }
    return true;
  };
  // The pool claims tasks from the last one down: tasks below the thread
  // count are each a thread's last.
  auto body = [&](uint64_t task) {
    run_task(task, false);
    if (!help || task >= threads) return;
    for (uint64_t d = 1; d < tasks; ++d) run_task((task + d) % tasks, false);
    if (!hand_over) return;
    for (bool stole = true; stole;) {
      stole = false;
      for (uint64_t d = 1; d < tasks; ++d) stole = run_task((task + d) % tasks, true) || stole;
    }
  };
  dispatch_chunks(tasks, body, nullptr, kConvClaim);
}

// The product with output pixels as the vector lanes (pixel_rows_direct):
// per band of output rows, its input rows are copied zero-padded and split
// by column phase, then every row panel of weights runs over the band's
// output rows. Each output is the one chain of the packed product's single
// depth block, over the same taps in the same order (padding read as 0).
void pixel_rows(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias, bool relu,
                const float* z, float* y, uint64_t units, uint64_t threads) {
  const uint64_t cg = s.c / s.group, mg = s.m / s.group, plane = s.oh * s.ow, taps = pw.layout.taps;
  const uint64_t wp = (s.ow - 1) * s.sw + s.kw, q_count = ceil_div(ceil_div(wp, s.sw), 16) * 16;
  const uint64_t row_floats = s.sw * q_count;
  auto rows_in = [&](uint64_t out_rows) { return (out_rows - 1) * s.sh + (s.kh - 1) * s.dh + 1; };
  auto size = support::checked_product<uint64_t>({cg, rows_in(s.oh), row_floats, sizeof(float)});
  if (!size || *size > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
  // Bands whose copy stays in the second-level cache while every weight
  // panel passes over it; with more threads, about four tasks per thread.
  uint64_t bands = std::min(s.oh, ceil_div(*size, kPixelRowBandBytes));
  if (threads > 1) bands = std::max(bands, std::min(s.oh, ceil_div(4 * threads, units)));
  auto body = [&](uint64_t task) {
    const uint64_t band = task % bands, unit = task / bands, n = unit / s.group, g = unit % s.group;
    const uint64_t oh0 = band * s.oh / bands, oh1 = (band + 1) * s.oh / bands;
    if (oh0 == oh1) return;
    const uint64_t rows = rows_in(oh1 - oh0), channel_floats = rows * row_floats;
    thread_local AlignedFloats copy;
    thread_local std::vector<int64_t> offset;
    copy.reserve_discard(static_cast<size_t>(cg * channel_floats));
    // At stride 1 a row is its only phase: the plain padded copy.
    const float* image = x + (n * s.c + g * cg) * s.h * s.w;
    if (s.sw == 1) {
      kernels().pad_planes(image, cg, s.h, s.w, s.pad_top, s.pad_left, oh0 * s.sh, rows, q_count,
                                          copy.data());
    } else {
      kernels().pad_phase_rows(image, cg, s.h, s.w, s.pad_top, s.pad_left, oh0 * s.sh, rows, q_count,
                                              copy.data());
    }
    // Depth step (channel, kernel row, kernel column) of output row 0.
    offset.resize(cg * taps);
    for (uint64_t c = 0, p = 0; c < cg; ++c)
      for (uint64_t kh = 0; kh < s.kh; ++kh)
        for (uint64_t kw = 0; kw < s.kw; ++kw, ++p)
          offset[p] = static_cast<int64_t>(c * channel_floats + kh * s.dh * row_floats + kw % s.sw * q_count +
                                           kw / s.sw);
    const uint64_t out0 = (n * s.m + g * mg) * plane;
    const float* a = pw.block(g, 0);
    for (uint64_t q = 0; q < pw.panels.size(); ++q) {
      const ConvRowPanel& rp = pw.panels[q];
      conv_gemm_detail::PixelRows t{};
      t.offset = offset.data();
      t.depth = pw.layout.k;
      t.a = a + pw.panel_offset[q] * pw.layout.k;
      t.lda = rp.height;
      t.rows = rp.rows;
      t.cols = s.ow;
      t.bias = bias != nullptr ? bias + g * mg + rp.row : nullptr;
      t.ldy = plane;
      t.relu = relu;
      t.x = copy.data();
      t.row_step = s.sh * row_floats;
      t.out_rows = oh1 - oh0;
      const uint64_t at = out0 + rp.row * plane + oh0 * s.ow;
      t.y = y + at;
      t.z = z != nullptr ? z + at : nullptr;
      kernels().pixel_rows(t);
    }
  };
  dispatch_chunks(units * bands, body, nullptr, kConvClaim);
}

// Product e's transformed weights, row panel q, depth block kb: where the
// panel starts and how many lines it spans (what a tile fetches ahead).
struct WeightPanel {
  const float* at;
  uint64_t lines;
};
WeightPanel winograd_panel(const ConvPackedWeights& pw, uint64_t channels, uint64_t e, uint64_t q, uint64_t kb) {
  const uint64_t depth = std::min(pw.kc, channels - kb * pw.kc);
  return {pw.winograd_block(e, kb) + pw.panel_offset[q] * depth, pw.panels[q].height * depth * sizeof(float) / 64};
}

// One tile of a Winograd product: product e's row panel q in depth block kb
// over its transformed tiles v (`cols` of them), into out (a row of 36 x 32
// floats per output channel), fetching `ahead` on the way.
void winograd_tile(const ConvPackedWeights& pw, const TileFn (&tile_fns)[2][3], uint64_t channels, uint64_t cols,
                   uint64_t e, uint64_t q, uint64_t kb, const float* v, float* out, WeightPanel ahead) {
  const ConvRowPanel& rp = pw.panels[q];
  const size_t h = rp.height == 4 ? 0 : rp.height == 8 ? 1 : 2;
  const uint64_t depth = std::min(pw.kc, channels - kb * pw.kc);
  tile_fns[cols <= kNr / 2][h](depth, winograd_panel(pw, channels, e, q, kb).at, v + kb * pw.kc * kNr, out, 36 * kNr,
                               rp.rows, cols, kb == 0, kb + 1 == pw.k_blocks, nullptr, false, nullptr, ahead.at,
                               ahead.lines);
}

// Winograd over one image of one block shared out among tasks, in three
// phases that every task works through, claiming units one at a time: the
// input transform by channel slices, the products by product and half of
// the row panels (a product's transformed tiles then stay in the
// first-level cache while its weights stream past), the output transform by
// row panel. A task waits for a phase's units to be done only once none is
// left to claim, so the waits never depend on a task that has not started.
void winograd_phases(const Conv2dShape& s, const ConvPackedWeights& pw, const conv_gemm_detail::WinogradGeometry& g,
                     const float* x, const float* bias, bool relu, const float* z, float* y, uint64_t threads,
                     const TileFn (&tile_fns)[2][3]) {
  const uint64_t row_panels = pw.panels.size(), cols = ceil_div(g.tiles, 8) * 8;
  // Each task's zero-padded input rows, apart by whole lines; all taken
  // here, so that no task allocates while others wait on it.
  const uint64_t rows_floats = ceil_div(g.padded_floats(0, g.tiles), 16) * 16;
  thread_local AlignedFloats transformed_store, products_store, rows_store;  // the calling thread's
  transformed_store.reserve_discard(36 * g.product_stride());
  products_store.reserve_discard(s.m * 36 * kNr);
  rows_store.reserve_discard(threads * rows_floats);
  float* const transformed = transformed_store.data();
  float* const products = products_store.data();
  float* const rows = rows_store.data();
  constexpr uint64_t kSliceChannels = 16;
  const uint64_t slices = ceil_div(s.c, kSliceChannels), halves = std::min<uint64_t>(row_panels, 2);
  const uint64_t units[3] = {slices, 36 * halves, row_panels};
  std::atomic<uint64_t> claimed[3], done[3];
  for (int i = 0; i < 3; ++i) {
    claimed[i].store(0, std::memory_order_relaxed);
    done[i].store(0, std::memory_order_relaxed);
  }
  auto transform = [&](uint64_t u, uint64_t task) {
    const uint64_t c0 = u * kSliceChannels;
    kernels().winograd_input(g, x, 0, g.tiles, rows + task * rows_floats, transformed, c0,
                             std::min(s.c, c0 + kSliceChannels));
  };
  auto product = [&](uint64_t u) {
    const uint64_t e = u / halves, half = u % halves;
    const float* v = transformed + e * g.product_stride();
    const uint64_t q0 = row_panels * half / halves, q1 = row_panels * (half + 1) / halves;
    for (uint64_t q = q0; q < q1; ++q)
      for (uint64_t kb = 0; kb < pw.k_blocks; ++kb) {
        // The weight panel the next tile reads (this product's), fetched on
        // the way: the transformed weights come from memory.
        const WeightPanel ahead = kb + 1 < pw.k_blocks ? winograd_panel(pw, s.c, e, q, kb + 1)
                                  : q + 1 < q1         ? winograd_panel(pw, s.c, e, q + 1, 0)
                                                       : WeightPanel{nullptr, 0};
        winograd_tile(pw, tile_fns, s.c, cols, e, q, kb, v, products + (pw.panels[q].row * 36 + e) * kNr, ahead);
      }
  };
  auto output = [&](uint64_t u) {
    const ConvRowPanel& rp = pw.panels[u];
    kernels().winograd_output(g, products + rp.row * 36 * kNr, rp.row, rp.row + rp.rows, 0, g.tiles, bias, relu,
                              z, y);
  };
  dispatch_chunks(threads, [&](uint64_t task) {
    for (int phase = 0; phase < 3; ++phase) {
      if (phase > 0)
        while (done[phase - 1].load(std::memory_order_acquire) < units[phase - 1]) __builtin_ia32_pause();
      for (uint64_t u; (u = claimed[phase].fetch_add(1, std::memory_order_relaxed)) < units[phase];) {
        if (phase == 0) {
          transform(u, task);
        } else if (phase == 1) {
          product(u);
        } else {
          output(u);
        }
        done[phase].fetch_add(1, std::memory_order_release);
      }
    }
  }, nullptr, kConvClaim);
}

// The product by Winograd's F(4 x 4, 3 x 3) (winograd_fits), in blocks of
// up to 32 tiles: a block's input is transformed over all channels, then
// per row panel of output channels the 36 products of its transformed
// weights by the transformed tiles run on the packed-product tiles, into a
// buffer of the thread's, and are transformed back into the output. One
// task per block keeps its transformed tiles and products in its core's
// second-level cache. Each output is computed the same way however the
// tasks are cut.
void winograd(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias, bool relu,
              const float* z, float* y, uint64_t threads) {
  const uint64_t th = ceil_div(s.h, 4), tw = ceil_div(s.w, 4), tiles = th * tw, plane = s.h * s.w;
  const conv_gemm_detail::WinogradGeometry g{s.h, s.w, th, tw, tiles, s.c};
  // Blocks of up to 32 tiles, of even sizes; with more threads than
  // blocks, each block's row panels are shared out among that many tasks.
  const uint64_t blocks = ceil_div(tiles, kNr), row_panels = pw.panels.size();
  const uint64_t parts = std::clamp<uint64_t>(ceil_div(threads, s.n * blocks), 1, row_panels);
  // Row panels `group` at a time in `run`: two where the block's
  // transformed tiles take at most half the second-level cache, so that
  // the products of a group stay there beside them while the group's
  // weights stream past; eight over larger ones, which each group reads
  // again.
  const uint64_t group = 36 * g.product_stride() * sizeof(float) <= kWinogradPairedBytes ? 2 : 8;
  const TileFn tile_fns[2][3] = {{kernels().tile(4, false), kernels().tile(8, false), kernels().tile(12, false)},
                                 {kernels().tile(4, true), kernels().tile(8, true), kernels().tile(12, true)}};
  auto block_tiles = [&](uint64_t b, uint64_t& t0, uint64_t& count) {
    t0 = tiles * b / blocks;
    count = tiles * (b + 1) / blocks - t0;
  };
  // Row panels [q0, q1) of image n over block b, whose transformed tiles
  // are at v.
  auto run = [&](uint64_t n, uint64_t b, uint64_t q0, uint64_t q1, const float* v, float* prod) {
    uint64_t t0, count;
    block_tiles(b, t0, count);
    const uint64_t cols = ceil_div(count, 8) * 8;
    // Row panels eight at a time, product by product: eight weight panels
    // in a row read a product's transformed tiles (the block's depth by 32
    // floats) while they are in the nearest caches. Row panel by row panel,
    // each would read all 36 products' tiles, often more than the
    // second-level cache holds.
    for (size_t qg = q0; qg < q1; qg += group) {
      const size_t qe = std::min<size_t>(q1, qg + group);
      const uint64_t first_row = pw.panels[qg].row;
      for (uint64_t e = 0; e < 36; ++e)
        for (size_t q = qg; q < qe; ++q)
          for (uint64_t kb = 0; kb < pw.k_blocks; ++kb) {
            // The weight panel the next tile reads, this product's next row
            // panel or the next product's first, fetched on the way: the
            // transformed weights come from memory.
            const WeightPanel ahead = q + 1 < qe   ? winograd_panel(pw, s.c, e, q + 1, kb)
                                      : e + 1 < 36 ? winograd_panel(pw, s.c, e + 1, qg, kb)
                                                   : WeightPanel{nullptr, 0};
            winograd_tile(pw, tile_fns, s.c, cols, e, q, kb, v + e * g.product_stride(),
                          prod + ((pw.panels[q].row - first_row) * 36 + e) * kNr, ahead);
          }
      const uint64_t last_row = pw.panels[qe - 1].row + pw.panels[qe - 1].rows;
      kernels().winograd_output(g, prod, first_row, last_row, t0, count, bias, relu,
                                z != nullptr ? z + n * s.m * plane : nullptr, y + n * s.m * plane);
    }
  };
  // Each task transforms its block itself, also where a block is shared out
  // among several tasks: a transform done once for all of them is read back
  // from other cores' caches, and in a network that costs more than the
  // repeated work.
  // A task's scratch: the block's transformed tiles, the products of up to
  // `group` row panels, the padded input rows.
  const uint64_t panel_floats = 36 * g.product_stride(), product_floats = 36 * 12 * group * kNr;
  uint64_t rows_floats = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    uint64_t t0, count;
    block_tiles(b, t0, count);
    rows_floats = std::max(rows_floats, ceil_div(g.padded_floats(t0, count), 16) * 16);
  }
  const uint64_t scratch_floats = panel_floats + product_floats + rows_floats;
  auto transform = [&](uint64_t n, uint64_t b, float* scratch) {
    uint64_t t0, count;
    block_tiles(b, t0, count);
    kernels().winograd_input(g, x + n * s.c * plane, t0, count, scratch + panel_floats + product_floats, scratch, 0,
                             s.c);
    return static_cast<const float*>(scratch);
  };
  // A single block shared out among several tasks: each of them would
  // transform the whole block, and its transformed tiles, more than the
  // second-level cache holds, would be read again for every row panel.
  // With more blocks, each task transforming its own block costs less.
  if (parts > 1 && s.n * blocks == 1) return winograd_phases(s, pw, g, x, bias, relu, z, y, threads, tile_fns);
  // A block's only task runs its row panels eight at a time, product by
  // product (see run).
  if (parts == 1) {
    dispatch_chunks(s.n * blocks, [&](uint64_t task) {
      const uint64_t b = task % blocks, n = task / blocks;
      float* const scratch = thread_scratch(scratch_floats);
      run(n, b, 0, row_panels, transform(n, b, scratch), scratch + panel_floats);
    }, nullptr, kConvClaim);
    return;
  }
  // The tasks of a block take its row panels one at a time as they go: on a
  // loaded host some cores run at half speed, and a fixed share each left
  // the layer waiting for the slowest. Consecutive tasks go to different
  // blocks, so that the first claims start every block before any gets a
  // second task. A task that finds a
  // started block with at most one panel left leaves it to the tasks on it:
  // its own transform would cost more than that panel.
  thread_local std::unique_ptr<std::atomic<uint64_t>[]> next_store;  // the calling thread's
  thread_local uint64_t next_capacity = 0;
  if (next_capacity < s.n * blocks) {
    next_store = std::make_unique<std::atomic<uint64_t>[]>(s.n * blocks);
    next_capacity = s.n * blocks;
  }
  std::atomic<uint64_t>* const next = next_store.get();
  for (uint64_t i = 0; i < s.n * blocks; ++i) next[i].store(0, std::memory_order_relaxed);
  dispatch_chunks(s.n * blocks * parts, [&](uint64_t task) {
    const uint64_t nb = task % (s.n * blocks), b = nb % blocks, n = nb / blocks;
    const uint64_t taken = next[nb].load(std::memory_order_relaxed);
    if (taken >= row_panels || (taken > 0 && taken + 1 >= row_panels)) return;
    float* const scratch = thread_scratch(scratch_floats);
    const float* v = transform(n, b, scratch);
    for (uint64_t q = next[nb].fetch_add(1, std::memory_order_relaxed); q < row_panels;
         q = next[nb].fetch_add(1, std::memory_order_relaxed))
      run(n, b, q, q + 1, v, scratch + panel_floats);
  }, nullptr, kConvClaim);
}

}  // namespace

bool conv_gemm_takes_input_norm(const Conv2dShape& s, const ConvWeightLayout& layout) {
  return conv_gemm_available() && kernels().norm_packing_tile != nullptr && !layout.channel_lanes &&
         !layout.winograd && layout.taps == 1 && layout.k > 0 && s.kh == 1 && s.kw == 1 && s.sh == 1 && s.sw == 1 &&
         s.pad_top == 0 && s.pad_left == 0 && s.ow == s.w && s.oh == s.h;
}

void conv_gemm_packed(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias, bool relu,
                      float* y, const float* z, const ConvInputNorm* norm, uint64_t shuffle) {
  conv_gemm_packed_split(s, pw, x, bias, relu, y, z, process_task_pool().thread_count(), norm, shuffle);
}

void shuffle_channels(const float* x, float* y, uint64_t images, uint64_t groups, uint64_t per, uint64_t plane) {
  const uint64_t planes = images * groups * per;
  if (planes == 0 || plane == 0) return;
  const uint64_t chunk = std::max<uint64_t>(1, 8192 / plane);
  auto copy = [&](uint64_t first, uint64_t end) {
    for (uint64_t p = first; p < end; ++p) {
      const uint64_t n = p / (groups * per), g = p / per % groups, j = p % per;
      std::memcpy(y + ((n * per + j) * groups + g) * plane, x + p * plane, plane * sizeof(float));
    }
  };
  if (planes * plane < (uint64_t{1} << 15)) return copy(0, planes);
  parallel_for(ceil_div(planes, chunk), 1, [&](uint64_t first, uint64_t end) {
    copy(first * chunk, std::min(planes, end * chunk));
  });
}

void conv_gemm_packed_split(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias,
                            bool relu, float* y, const float* z, uint64_t threads, const ConvInputNorm* norm,
                            uint64_t shuffle) {
  const uint64_t plane = s.oh * s.ow;
  if (s.n == 0 || s.m == 0 || plane == 0) return;
  const uint64_t cg = s.c / s.group, mg = s.m / s.group;
  support::check_invariant(pw.layout.m == s.m && pw.layout.group == s.group && pw.layout.k == cg * s.kh * s.kw &&
                               pw.layout.taps == s.kh * s.kw,
                           "conv_gemm_packed: weights packed for another shape");
  support::check_invariant(norm == nullptr || conv_gemm_takes_input_norm(s, pw.layout),
                           "conv_gemm_packed: an input normalisation on a problem that cannot take it");
  support::check_invariant(shuffle == 1 || (shuffle == s.group && z == nullptr),
                           "conv_gemm_packed: a channel shuffle other than the problem's groups, or with a residual");
  // Only the tile loop below stores rows where the shuffle puts them; the
  // other forms write the plain result into scratch, then copy it over.
  if (shuffle > 1 && (pw.layout.k == 0 || pw.layout.winograd || pw.layout.channel_lanes ||
                      (pw.k_blocks == 1 && pixel_rows_direct(s)))) {
    thread_local AlignedFloats plain_store;  // the calling thread's
    plain_store.reserve_discard(s.n * s.m * plane);
    conv_gemm_packed_split(s, pw, x, bias, relu, plain_store.data(), nullptr, threads, norm);
    shuffle_channels(plain_store.data(), y, s.n, s.group, mg, plane);
    return;
  }
  // Rows of one output panel lie ldc apart: a plane, or G planes with the
  // shuffle.
  const uint64_t ldc = shuffle * plane;
  if (pw.layout.k == 0) {
    // No input channels: the bias alone (and the residual).
    for (uint64_t n = 0; n < s.n; ++n)
      for (uint64_t m = 0; m < s.m; ++m) {
        const float b = bias != nullptr ? bias[m] : 0.0f;
        float* row = y + (n * s.m + m) * plane;
        if (z != nullptr) {
          const float* zr = z + (n * s.m + m) * plane;
          for (uint64_t j = 0; j < plane; ++j) {
            const float v = b + zr[j];
            row[j] = relu && 0.0f > v ? 0.0f : v;
          }
          continue;
        }
        std::fill_n(row, plane, relu && b < 0.0f ? 0.0f : b);
      }
    return;
  }
  if (pw.layout.winograd) return winograd(s, pw, x, bias, relu, z, y, threads);
  const uint64_t units = s.n * s.group;
  threads = std::max<uint64_t>(threads, 1);
  if (!pw.layout.channel_lanes && pw.k_blocks == 1 && pixel_rows_direct(s))
    return pixel_rows(s, pw, x, bias, relu, z, y, units, threads);
  if (pw.layout.channel_lanes && lanes_direct(s)) return direct_lanes(s, pw, x, bias, relu, z, y, units, threads);
  if (pw.layout.channel_lanes) return channel_lanes(s, pw, x, bias, relu, z, y, units, threads);
  // A strided 1 x 1 reads every stride-th pixel of every stride-th row:
  // with more than one thread, those pixels, copied once over the pool into
  // planes of the output's size, make it a pointwise product of unit
  // strides, whose first row panel packs its columns as it multiplies.
  // Gathered into packed columns by each row block instead, they would be
  // gathered again by every block; one thread gathers each column once
  // anyway and the copy is an extra pass there. Not where the last row
  // or column falls in the padding.
  if (threads > 1 && pw.layout.taps == 1 && (s.sh > 1 || s.sw > 1) && s.pad_top == 0 && s.pad_left == 0 &&
      (s.oh - 1) * s.sh < s.h && (s.ow - 1) * s.sw < s.w && norm == nullptr) {
    thread_local AlignedFloats sampled_store;  // the calling thread's
    const uint64_t planes = s.n * s.c, per = std::max<uint64_t>(1, 4096 / plane);
    sampled_store.reserve_discard(planes * plane);
    float* sampled = sampled_store.data();
    parallel_for(planes, per, [&](uint64_t first, uint64_t end) {
      for (uint64_t pl = first * per; pl < std::min(planes, end * per); ++pl) {
        const float* src = x + pl * s.h * s.w;
        float* dst = sampled + pl * plane;
        for (uint64_t i = 0; i < s.oh; ++i) {
          const float* row = src + i * s.sh * s.w;
          for (uint64_t j = 0; j < s.ow; ++j) dst[i * s.ow + j] = row[j * s.sw];
        }
      }
    });
    Conv2dShape unit_stride = s;
    unit_stride.h = s.oh;
    unit_stride.w = s.ow;
    unit_stride.sh = unit_stride.sw = 1;
    return conv_gemm_packed_split(unit_stride, pw, sampled, bias, relu, y, z, threads, nullptr, shuffle);
  }
  const uint64_t col_panels = ceil_div(plane, kNr), row_panels = pw.panels.size();
  // Unit strides over full-width rows: output column j's input for a tap is
  // element j of the plane, shifted by a fixed offset, so the columns need
  // no packing. (A pointwise problem is packed all the same: its depth steps
  // lie a whole plane apart, too many lines to stay in the first-level
  // cache, where the packed panel is one contiguous run.)
  const uint64_t taps = pw.layout.taps;
  const bool direct = s.sh == 1 && s.sw == 1 && s.ow == s.w && taps > 1 && taps <= kMaxDirectTaps && pw.kc % taps == 0;
  // Pointwise with unit strides: output column j is element j of every
  // plane, and the first row panel packs the columns as it reads them.
  const bool pointwise = taps == 1 && s.sh == 1 && s.sw == 1 && s.pad_top == 0 && s.pad_left == 0 && s.ow == s.w;
  const bool packs = !direct && !pointwise;
  // Columns per task: at most as many as keep the task's packed columns of
  // one depth block in the second-level cache. Within a task each row panel
  // of weights is read once per depth block and runs over all of the task's
  // column panels: a large layer's weights come from memory, its columns
  // (few, at the late layers) from the cache. Column and row panels are
  // dealt out evenly over the blocks.
  static const uint64_t column_bytes =
      sgemm_path_available(SgemmPath::Avx512) ? kPackedColumnBytes : kPackedColumnBytesAvx2;
  const uint64_t block =
      std::min(col_panels, std::max<uint64_t>(1, column_bytes / (kNr * pw.kc * sizeof(float))));
  thread_local std::vector<uint64_t> rows_before_list;  // the calling thread's (see direct_lanes)
  std::vector<uint64_t>& rows_before = rows_before_list;
  rows_before.assign(row_panels + 1, 0);
  for (uint64_t q = 0; q < row_panels; ++q) rows_before[q + 1] = rows_before[q] + pw.panels[q].height;
  // Over a plane that one tile of eight rows covers, its two column panels
  // stay together: the split sees one.
  const bool whole = pw.layout.eight_rows && whole_plane_tile(plane);
  const uint64_t split_panels = whole ? 1 : col_panels;
  const WorkSplit* chosen = &split_work(units, pw.layout.k, split_panels, rows_before, ceil_div(split_panels, block),
                                        threads, rows_before.back(), kWeightCost, plane,
                                        packs ? kGatherCost : pointwise ? kPackingColumnCost : kColumnCost);
  // With more than one thread, row blocks that share a column block each
  // gather its columns again. Instead all threads can gather every column
  // panel once into one buffer, before the product, and the product's
  // tasks read it packed: taken where the model's time of that (the gather
  // spread over the threads, then a split over packed columns) is the
  // lesser and the buffer stays small.
  const uint64_t panel_floats = kNr * pw.kc;
  const uint64_t shared_floats = units * pw.k_blocks * col_panels * panel_floats;
  bool shared = false;
  WorkSplit unshared;  // the first split, kept through the second search
  if (packs && threads > 1 && chosen->row_blocks > 1 && shared_floats * sizeof(float) <= kSharedColumnBytes) {
    unshared = *chosen;
    const WorkSplit& packed_split = split_work(units, pw.layout.k, split_panels, rows_before,
                                               ceil_div(split_panels, block), threads, rows_before.back(), kWeightCost,
                                               plane, kColumnCost);
    const double gather = double(units) * double(pw.layout.k) * double(plane) * double(kGatherCost) / double(threads);
    shared = packed_split.time + gather < unshared.time;
    chosen = shared ? &packed_split : &unshared;
  }
  const WorkSplit& split = *chosen;
  // Each row block packs its columns itself: a normalisation folded in
  // would be computed again by every one of them. There X is normalised
  // once, over the pool, and the product reads the copy.
  if (norm != nullptr && split.row_blocks > 1) {
    thread_local AlignedFloats normalised_store;  // the calling thread's
    normalised_store.reserve_discard(s.n * s.c * s.h * s.w);
    norm::batch_norm_planes(x, normalised_store.data(), s.n * s.c, s.h * s.w,
                            std::span<const norm::BatchNormChannel>(norm->channels, s.c), norm->relu);
    x = normalised_store.data();
    norm = nullptr;
  }
  // The columns of image n, group g.
  auto panel_source = [&](uint64_t n, uint64_t g) {
    return PanelSource{x + (n * s.c + g * cg) * s.h * s.w, s.h, s.w, s.kh, s.kw, s.sh, s.sw, s.dh, s.dw,
                       s.pad_top, s.pad_left, s.ow, s.h * s.w};
  };
  float* shared_columns = nullptr;
  if (shared) {
    thread_local AlignedFloats columns;
    columns.reserve_discard(static_cast<size_t>(shared_floats));
    shared_columns = columns.data();
    // Panel jp of depth block kb of a unit at ((unit * k_blocks + kb) *
    // col_panels) * panel_floats + jp * 32 * depth, as a task packs them.
    const uint64_t count = units * pw.k_blocks * col_panels;
    parallel_for(count, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t i = first; i < end; ++i) {
        const uint64_t jp = i % col_panels, kb = i / col_panels % pw.k_blocks, unit = i / col_panels / pw.k_blocks;
        const uint64_t p0 = kb * pw.kc, depth = std::min(pw.kc, pw.layout.k - p0);
        kernels().pack_columns(panel_source(unit / s.group, unit % s.group), p0, depth, jp * kNr,
                                              std::min(kNr, plane - jp * kNr),
                                              shared_columns + (i - jp) * panel_floats + jp * kNr * depth);
      }
    });
  }
  const uint64_t col_blocks = split.col_blocks, row_blocks = split.row_blocks;
  const uint64_t tasks = units * col_blocks * row_blocks;
  // [narrow][height]: a column panel of at most 16 columns runs half the
  // multiply-adds.
  const TileFn tiles[2][3] = {{kernels().tile(4, false), kernels().tile(8, false),
                               kernels().tile(12, false)},
                              {kernels().tile(4, true), kernels().tile(8, true),
                               kernels().tile(12, true)}};
  const conv_gemm_detail::DirectTileFn direct_tiles[3] = {kernels().direct_tile(4),
                                                          kernels().direct_tile(8),
                                                          kernels().direct_tile(12)};
  const conv_gemm_detail::PackingTileFn packing_tiles[2][3] = {
      {kernels().packing_tile(4, false), kernels().packing_tile(8, false),
       kernels().packing_tile(12, false)},
      {kernels().packing_tile(4, true), kernels().packing_tile(8, true),
       kernels().packing_tile(12, true)}};
  // Columns of the last panel past a whole vector, one to four of them, run
  // with the output channels as lanes (a tile would spend a whole vector of
  // multiply-adds on them); not for the direct form, which packs nothing.
  const uint64_t tail_cols_of_last = plane - (col_panels - 1) * kNr;
  const uint64_t past_vector = tail_cols_of_last % (kNr / 2);
  // (Nor where the input is normalised as it is packed: the tile's masks
  // take those columns.)
  const uint64_t lanes_cols = !direct && norm == nullptr && past_vector >= 1 && past_vector <= 4 ? past_vector : 0;
  // After 16 columns of a narrow tile the same tile runs them, a chain
  // each beside its own (its weights at hand, its loads already made),
  // where the set has such a tile (AVX2's would spend a third vector of
  // eight lanes on them); after a whole vector they run alone.
  const bool fuse = tail_cols_of_last > kNr / 2 && kernels().narrow_tail_tile != nullptr;
  // A last panel of exactly 16 columns runs with the whole panel before it
  // as one tile of 48 columns, which spends its broadcasts on three vectors
  // (a 16-column tile, bound by its broadcasts, runs well below a full
  // one's speed): 28 x 28 planes. Not for the direct form, which packs
  // nothing.
  constexpr uint64_t kLastPairColumns = conv_gemm_detail::kWideTileColumns;
  const bool last_pair = !whole && !direct && col_panels >= 2 && tail_cols_of_last == kNr / 2 &&
                         kernels().wide_tile != nullptr;
  const uint64_t fused = fuse ? lanes_cols : 0, tail = fused > 0 ? 0 : lanes_cols;
  TileFn fused_tiles[3] = {};
  conv_gemm_detail::PackingTileFn fused_packing_tiles[3] = {};
  if (fused > 0)
    for (uint32_t v = 0; v < 3; ++v) {
      fused_tiles[v] = kernels().narrow_tail_tile(4 * (v + 1), static_cast<uint32_t>(fused));
      fused_packing_tiles[v] =
          kernels().narrow_tail_packing_tile(4 * (v + 1), static_cast<uint32_t>(fused));
    }
  conv_gemm_detail::NormPackingTileFn norm_tiles[3] = {};
  if (norm != nullptr)
    for (uint32_t v = 0; v < 3; ++v) norm_tiles[v] = kernels().norm_packing_tile(4 * (v + 1));
  auto body = [&](uint64_t task) {
    const uint64_t rb = task % row_blocks, cb = (task / row_blocks) % col_blocks;
    const uint64_t unit = task / (row_blocks * col_blocks), n = unit / s.group, g = unit % s.group;
    const uint64_t q0 = split.row_first[rb], q1 = split.row_first[rb + 1];
    const uint64_t jp0 = split.col_first[cb], jp1 = whole ? col_panels : split.col_first[cb + 1], panels = jp1 - jp0;
    const PanelSource src = panel_source(n, g);
    float* out = y + (n * s.m + (shuffle > 1 ? g : g * mg)) * plane;
    const float* zu = z != nullptr ? z + (n * s.m + g * mg) * plane : nullptr;
    const float* b = bias != nullptr ? bias + g * mg : nullptr;
    thread_local std::vector<int64_t> offsets;
    thread_local std::vector<uint32_t> masks;
    float* packed = nullptr;
    if (direct) {
      offsets.resize(panels * taps);
      masks.resize(panels * taps);
      for (uint64_t jp = jp0; jp < jp1; ++jp)
        direct_taps(s, jp * kNr, std::min(kNr, plane - jp * kNr), offsets.data() + (jp - jp0) * taps,
                    masks.data() + (jp - jp0) * taps);
    } else if (!shared) {
      packed = thread_scratch(panels * kNr * pw.kc);
    }
    for (uint64_t kb = 0; kb < pw.k_blocks; ++kb) {
      const uint64_t p0 = kb * pw.kc, depth = std::min(pw.kc, pw.layout.k - p0);
      const float* a = pw.block(g, kb);
      const bool first = kb == 0, last = kb + 1 == pw.k_blocks;
      // This depth block's packed columns, from panel jp0 on.
      float* cols0 = shared ? shared_columns + (unit * pw.k_blocks + kb) * col_panels * panel_floats + jp0 * kNr * depth
                            : packed;
      if (packs && !shared)
        kernels().pack_columns(src, p0, depth, jp0 * kNr, std::min(jp1 * kNr, plane) - jp0 * kNr,
                                              cols0);
      const float* xb = src.image + (p0 / taps) * src.plane;
      const uint64_t next_depth = kb + 1 < pw.k_blocks ? std::min(pw.kc, pw.layout.k - p0 - depth) : 0;
      for (uint64_t q = q0; q < q1; ++q) {
        const ConvRowPanel& rp = pw.panels[q];
        const float* ap = a + pw.panel_offset[q] * depth;
        const float* bq = b != nullptr ? b + rp.row : nullptr;
        const size_t v = rp.height == 4 ? 0 : rp.height == 8 ? 1 : 2;
        // One tile over the whole plane (not where the first row panel
        // normalises the input as it packs it: the panels' own tiles do).
        const bool whole_tile = whole && rp.height == conv_gemm_detail::kWideTileRows && !(norm != nullptr && q == q0);
        // The next weight panel (this block's next rows, or the next
        // block's first) comes from memory or the last-level cache: fetch
        // it while this one runs over the task's columns.
        const float* next = nullptr;
        uint64_t lines = 0;
        if (q + 1 < q1) {
          next = a + pw.panel_offset[q + 1] * depth;
          lines = pw.panels[q + 1].height * depth * sizeof(float) / 64;
        } else if (next_depth > 0) {
          next = pw.block(g, kb + 1) + pw.panel_offset[q0] * next_depth;
          lines = pw.panels[q0].height * next_depth * sizeof(float) / 64;
        }
        const uint64_t per_tile = whole_tile ? lines : ceil_div(lines, panels);
        for (uint64_t jp = jp0; jp < jp1; ++jp) {
          if (whole_tile) {
            if (jp > 0) break;
            const float* ahead = next;
            float* c = out + rp.row * ldc;
            const float* zt = zu != nullptr ? zu + rp.row * plane : nullptr;
            const uint32_t wide_tail = static_cast<uint32_t>(plane - conv_gemm_detail::kWideTileColumns);
            if (pointwise && q == q0) {
              kernels().wide_packing_tile(rp.height, wide_tail)(depth, ap, xb, src.plane, cols0, c, ldc, rp.rows,
                                                                plane, first, last, bq, relu, zt, ahead, lines);
            } else {
              kernels().wide_tile(rp.height, wide_tail)(depth, ap, cols0, c, ldc, rp.rows, plane, first, last, bq,
                                                        relu, zt, ahead, lines);
            }
            continue;
          }
          if (last_pair && jp + 2 == col_panels && jp + 1 < jp1 && !(norm != nullptr && q == q0)) {
            const uint64_t j0 = jp * kNr, from = std::min(lines, (jp - jp0) * per_tile);
            const uint64_t count = std::min(2 * per_tile, lines - from);
            const float* ahead = next == nullptr ? nullptr : next + from * 16;
            float* c = out + rp.row * ldc + j0;
            const float* zt = zu != nullptr ? zu + rp.row * plane + j0 : nullptr;
            float* bp = cols0 + (jp - jp0) * kNr * depth;
            if (pointwise && q == q0) {
              kernels().wide_packing_tile(rp.height, 0)(depth, ap, xb + j0, src.plane, bp, c, ldc, rp.rows,
                                                        kLastPairColumns, first, last, bq, relu, zt, ahead, count);
            } else {
              kernels().wide_tile(rp.height, 0)(depth, ap, bp, c, ldc, rp.rows, kLastPairColumns, first, last, bq,
                                                relu, zt, ahead, count);
            }
            ++jp;
            continue;
          }
          const uint64_t j0 = jp * kNr, cols = std::min(kNr, plane - j0) - (jp + 1 == col_panels ? tail : 0);
          if (cols == 0) continue;
          const uint64_t from = std::min(lines, (jp - jp0) * per_tile), count = std::min(per_tile, lines - from);
          const float* ahead = next == nullptr ? nullptr : next + from * 16;
          float* c = out + rp.row * ldc + j0;
          const float* zt = zu != nullptr ? zu + rp.row * plane + j0 : nullptr;
          const bool narrow = cols <= kNr / 2;
          if (norm != nullptr && q == q0) {
            norm_tiles[v](depth, ap, xb + j0, src.plane, norm->channels + g * cg + p0, norm->relu, norm->affine,
                          cols0 + (jp - jp0) * kNr * depth, c, ldc, rp.rows, cols, first, last, bq, relu, zt, ahead,
                          count);
          } else if (fused > 0 && jp + 1 == col_panels) {
            if (pointwise && q == q0) {
              fused_packing_tiles[v](depth, ap, xb + j0, src.plane, cols0 + (jp - jp0) * kNr * depth, c,
                                     ldc, rp.rows, cols, first, last, bq, relu, zt, ahead, count);
            } else {
              fused_tiles[v](depth, ap, cols0 + (jp - jp0) * kNr * depth, c, ldc, rp.rows, cols, first,
                             last, bq, relu, zt, ahead, count);
            }
          } else if (pointwise && q == q0) {
            packing_tiles[narrow][v](depth, ap, xb + j0, src.plane, cols0 + (jp - jp0) * kNr * depth, c,
                                     ldc, rp.rows, cols, first, last, bq, relu, zt, ahead, count);
          } else if (direct) {
            direct_tiles[v](depth / taps, taps, ap, xb + j0, src.plane, offsets.data() + (jp - jp0) * taps,
                            masks.data() + (jp - jp0) * taps, c, ldc, rp.rows, cols, first, last, bq, relu, zt,
                            ahead, count);
          } else {
            tiles[narrow][v](depth, ap, cols0 + (jp - jp0) * kNr * depth, c, ldc, rp.rows, cols, first,
                             last, bq, relu, zt, ahead, count);
          }
        }
        // The last column panel's one to four columns past a whole vector
        // take the lanes form, four row panels at a time, while their
        // weights are still in the cache.
        if (tail > 0 && jp1 == col_panels && ((q - q0) % 4 == 3 || q + 1 == q1)) {
          const uint64_t jl = col_panels - 1, skip = tail_cols_of_last - tail, j0 = jl * kNr + skip;
          const float* bt = pointwise ? xb + j0 : cols0 + (jl - jp0) * kNr * depth + skip;
          const uint64_t qg = q - (q - q0) % 4;
          conv_gemm_detail::TailPanel group[4];
          for (uint64_t i = qg; i <= q; ++i) {
            const ConvRowPanel& gp = pw.panels[i];
            group[i - qg] = {a + pw.panel_offset[i] * depth, gp.height, gp.rows, out + gp.row * ldc + j0,
                             b != nullptr ? b + gp.row : nullptr, zu != nullptr ? zu + gp.row * plane + j0 : nullptr};
          }
          kernels().tail(depth, group, q + 1 - qg, bt, pointwise ? src.plane : kNr, tail, ldc, first,
                                        last, relu);
        }
      }
    }
  };
  dispatch_chunks(tasks, body, nullptr, kConvClaim);
}

namespace conv_gemm_detail {

void WinogradGeometry::zero_rows(uint64_t t0, uint64_t count, float* rows) const {
  std::fill(rows, rows + padded_floats(t0, count), 0.0f);
}

WinogradGeometry::RowSpan WinogradGeometry::input_rows(uint64_t t0, uint64_t count) const {
  const uint64_t padded_rows = padded_floats(t0, count) / padded_width();
  const int64_t first = static_cast<int64_t>(4 * (t0 / tw)) - 1;
  return {first, first < 0 ? uint64_t{1} : uint64_t{0},
          std::min<uint64_t>(padded_rows, static_cast<uint64_t>(static_cast<int64_t>(h) - first))};
}

void WinogradGeometry::copy_rows(const float* plane, uint64_t t0, uint64_t count, float* rows) const {
  const RowSpan span = input_rows(t0, count);
  const uint64_t width = padded_width();
  for (uint64_t r = span.r0; r < span.r1; ++r)
    std::memcpy(rows + r * width + 1, plane + static_cast<uint64_t>(span.first + static_cast<int64_t>(r)) * w,
                w * sizeof(float));
}

const ConvGemmKernels& conv_gemm_kernels() {
  static const ConvGemmKernels avx512{&pack_columns_avx512, &pack_pixels_avx512, &tile_avx512,
                                      &packing_tile_avx512, &norm_packing_tile_avx512, &narrow_tail_tile_avx512,
                                      &narrow_tail_packing_tile_avx512, &wide_tile_avx512,
                                      &wide_packing_tile_avx512, &tail_avx512, &direct_tile_avx512,
                                      &lanes_tile_avx512, &pad_planes_avx512, &interleave_padded_rows_avx512,
                                      &pixel_rows_avx512, &pad_phase_rows_avx512, &winograd_input_avx512,
                                      &winograd_output_avx512};
  static const ConvGemmKernels avx2{&pack_columns_avx2, &pack_pixels_avx2, &tile_avx2,
                                    &packing_tile_avx2, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, &tail_avx2, &direct_tile_avx2,
                                    &lanes_tile_avx2, &pad_planes_avx2, nullptr,
                                    &pixel_rows_avx2, &pad_phase_rows_avx2, &winograd_input_avx2,
                                    &winograd_output_avx2};
  static const ConvGemmKernels& chosen = sgemm_path_available(SgemmPath::Avx512) ? avx512 : avx2;
  return chosen;
}

}  // namespace conv_gemm_detail

}  // namespace ostrel::cpu
