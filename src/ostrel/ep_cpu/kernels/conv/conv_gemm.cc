#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/task_runtime/parallel_for.h"
#include "ostrel/ep_cpu/task_runtime/task_pool.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using conv_gemm_detail::PanelSource;
using conv_gemm_detail::TileFn;

constexpr uint64_t kNr = 32;
// Depth of one block: a packed column panel (depth x 32 floats) stays in
// the first-level cache while every row panel of the block runs over it.
constexpr uint64_t kMaxDepth = 320, kBlockDepth = 256;
// Output tiles kept in the second-level cache across depth blocks (bytes).
constexpr uint64_t kOutputBlockBytes = uint64_t{512} << 10;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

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

}  // namespace

void ConvPackedWeights::Free::operator()(float* p) const { std::free(p); }

bool conv_gemm_available() {
  static const bool available = sgemm_path_available(SgemmPath::Avx512);
  return available;
}

std::shared_ptr<const ConvPackedWeights> conv_pack_weights(uint64_t m, uint64_t group, uint64_t k, uint64_t taps,
                                                           const float* w) {
  support::check_invariant(group > 0 && m % group == 0, "conv_pack_weights: channels do not divide into groups");
  auto out = std::make_shared<ConvPackedWeights>();
  const uint64_t mg = m / group;
  out->m = m;
  out->group = group;
  out->k = k;
  out->taps = std::max<uint64_t>(taps, 1);
  // Depth blocks hold whole input channels (all kernel taps of each).
  taps = std::max<uint64_t>(taps, 1);
  if (k <= kMaxDepth || k % taps != 0) {
    out->kc = std::max<uint64_t>(k, 1);
  } else {
    const uint64_t channels = k / taps, per = std::max<uint64_t>(1, kBlockDepth / taps);
    out->kc = ceil_div(channels, ceil_div(channels, per)) * taps;
  }
  out->k_blocks = k == 0 ? 0 : ceil_div(k, out->kc);
  // Panels of 12 rows; the rest in the smallest panel that covers it.
  for (uint64_t row = 0; row < mg;) {
    const uint64_t left = mg - row;
    const uint32_t height = left > 8 ? 12 : left > 4 ? 8 : 4;
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(height, left));
    out->panel_offset.push_back(out->padded_rows);
    out->panels.push_back(ConvRowPanel{static_cast<uint32_t>(row), rows, height});
    out->padded_rows += height;
    row += rows;
  }
  auto count = support::checked_product<uint64_t>({group, k, out->padded_rows});
  if (!count || *count > std::numeric_limits<size_t>::max() / sizeof(float) / 2) throw std::bad_alloc();
  const size_t bytes = (static_cast<size_t>(*count) * sizeof(float) + 63) / 64 * 64;
  auto* data = static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(bytes, 64)));
  if (data == nullptr) throw std::bad_alloc();
  out->data_.reset(data);
  auto pack_group = [&](uint64_t g) {
    for (uint64_t b = 0; b < out->k_blocks; ++b) {
      const uint64_t p0 = b * out->kc, depth = std::min(out->kc, k - p0);
      float* block = data + (g * k + p0) * out->padded_rows;
      for (size_t q = 0; q < out->panels.size(); ++q) {
        const ConvRowPanel& panel = out->panels[q];
        float* dst = block + out->panel_offset[q] * depth;
        for (uint64_t p = 0; p < depth; ++p)
          for (uint32_t i = 0; i < panel.height; ++i)
            dst[p * panel.height + i] = i < panel.rows ? w[(g * mg + panel.row + i) * k + p0 + p] : 0.0f;
      }
    }
  };
  if (*count < (uint64_t{1} << 18)) {
    for (uint64_t g = 0; g < group; ++g) pack_group(g);
  } else {
    parallel_for(group, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t g = first; g < end; ++g) pack_group(g);
    });
  }
  return out;
}

namespace {

struct WeightCache {
  std::mutex mu;
  // (owner, generation, m, group, k, taps)
  std::map<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>,
           std::shared_ptr<const ConvPackedWeights>>
      map;
};

WeightCache& weight_cache() {
  static WeightCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const ConvPackedWeights> find_conv_weights(WeightIdentity weight, uint64_t m, uint64_t group,
                                                           uint64_t k, uint64_t taps) {
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.map.find({weight.owner, weight.generation, m, group, k, taps});
  return it == cache.map.end() ? nullptr : it->second;
}

std::shared_ptr<const ConvPackedWeights> cache_conv_weights(WeightIdentity weight, uint64_t m, uint64_t group,
                                                            uint64_t k, uint64_t taps, const float* w) {
  if (auto found = find_conv_weights(weight, m, group, k, taps)) return found;
  auto fresh = conv_pack_weights(m, group, k, taps, w);
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  return cache.map.try_emplace({weight.owner, weight.generation, m, group, k, taps}, std::move(fresh)).first->second;
}

void release_conv_weights(uint64_t owner) {
  WeightCache& cache = weight_cache();
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.map, [owner](const auto& entry) { return std::get<0>(entry.first) == owner; });
}

void ConvPackedWeights::unpack(float* w) const {
  const uint64_t mg = m / group;
  for (uint64_t g = 0; g < group; ++g)
    for (uint64_t b = 0; b < k_blocks; ++b) {
      const uint64_t p0 = b * kc, depth = std::min(kc, k - p0);
      const float* blk = block(g, b);
      for (size_t q = 0; q < panels.size(); ++q) {
        const ConvRowPanel& panel = panels[q];
        const float* src = blk + panel_offset[q] * depth;
        for (uint64_t p = 0; p < depth; ++p)
          for (uint32_t i = 0; i < panel.rows; ++i) w[(g * mg + panel.row + i) * k + p0 + p] = src[p * panel.height + i];
      }
    }
}

void conv_gemm_packed(const Conv2dShape& s, const ConvPackedWeights& pw, const float* x, const float* bias, bool relu,
                      float* y) {
  const uint64_t plane = s.oh * s.ow;
  if (s.n == 0 || s.m == 0 || plane == 0) return;
  const uint64_t cg = s.c / s.group, mg = s.m / s.group;
  support::check_invariant(pw.m == s.m && pw.group == s.group && pw.k == cg * s.kh * s.kw,
                           "conv_gemm_packed: weights packed for another shape");
  if (pw.k == 0) {
    // No input channels: the bias alone.
    for (uint64_t n = 0; n < s.n; ++n)
      for (uint64_t m = 0; m < s.m; ++m) {
        float v = bias != nullptr ? bias[m] : 0.0f;
        if (relu && v < 0.0f) v = 0.0f;
        std::fill_n(y + (n * s.m + m) * plane, plane, v);
      }
    return;
  }
  const uint64_t col_panels = ceil_div(plane, kNr), row_panels = pw.panels.size();
  const uint64_t units = s.n * s.group;
  const uint64_t threads = process_task_pool().thread_count();
  // Columns per task: with several depth blocks, no more than keeps the
  // task's output tiles in the second-level cache.
  uint64_t block = col_panels;
  if (pw.k_blocks > 1) block = std::max<uint64_t>(1, kOutputBlockBytes / (mg * kNr * sizeof(float)));
  block = std::min(block, col_panels);
  if (threads > 1) {
    // About four tasks per thread where the columns allow, claimed one at
    // a time; too few columns split the rows as well.
    const uint64_t want = 4 * threads;
    if (units * ceil_div(col_panels, block) < want)
      block = std::max<uint64_t>(1, std::min(block, ceil_div(units * col_panels, want)));
  }
  const uint64_t col_blocks = ceil_div(col_panels, block);
  uint64_t row_blocks = 1;
  if (threads > 1 && units * col_blocks < 2 * threads)
    row_blocks = std::min(row_panels, ceil_div(2 * threads, units * col_blocks));
  const uint64_t tasks = units * col_blocks * row_blocks;
  const TileFn tiles[3] = {conv_gemm_detail::tile_avx512(4), conv_gemm_detail::tile_avx512(8),
                           conv_gemm_detail::tile_avx512(12)};
  const conv_gemm_detail::DirectTileFn direct_tiles[3] = {conv_gemm_detail::direct_tile_avx512(4),
                                                          conv_gemm_detail::direct_tile_avx512(8),
                                                          conv_gemm_detail::direct_tile_avx512(12)};
  // Unit strides over full-width rows: output column j's input for a tap is
  // element j of the plane, shifted by a fixed offset, so the columns need
  // no packing. (A pointwise problem is packed all the same: its depth steps
  // lie a whole plane apart, too many lines to stay in the first-level
  // cache, where the packed panel is one contiguous run.)
  const bool direct = s.sh == 1 && s.sw == 1 && s.ow == s.w && pw.taps > 1 && pw.taps <= kMaxDirectTaps &&
                      pw.kc % pw.taps == 0;
  auto body = [&](uint64_t task) {
    const uint64_t rb = task % row_blocks, cb = (task / row_blocks) % col_blocks;
    const uint64_t unit = task / (row_blocks * col_blocks), n = unit / s.group, g = unit % s.group;
    const uint64_t q0 = rb * row_panels / row_blocks, q1 = (rb + 1) * row_panels / row_blocks;
    const uint64_t jp0 = cb * block, jp1 = std::min(col_panels, jp0 + block);
    const PanelSource src{x + (n * s.c + g * cg) * s.h * s.w, s.h, s.w, s.kh, s.kw, s.sh, s.sw, s.dh, s.dw,
                          s.pad_top, s.pad_left, s.ow, s.h * s.w};
    float* out = y + (n * s.m + g * mg) * plane;
    const float* b = bias != nullptr ? bias + g * mg : nullptr;
    thread_local AlignedFloats panel;
    if (!direct) panel.reserve_discard(kNr * pw.kc);
    int64_t offset[kMaxDirectTaps];
    uint32_t masks[kMaxDirectTaps];
    for (uint64_t kb = 0; kb < pw.k_blocks; ++kb) {
      const uint64_t p0 = kb * pw.kc, depth = std::min(pw.kc, pw.k - p0);
      const float* a = pw.block(g, kb);
      const bool first = kb == 0, last = kb + 1 == pw.k_blocks;
      for (uint64_t jp = jp0; jp < jp1; ++jp) {
        const uint64_t j0 = jp * kNr, cols = std::min(kNr, plane - j0);
        if (direct) {
          direct_taps(s, j0, cols, offset, masks);
          const float* xb = src.image + (p0 / pw.taps) * src.plane + j0;
          for (uint64_t q = q0; q < q1; ++q) {
            const ConvRowPanel& rp = pw.panels[q];
            direct_tiles[rp.height == 4 ? 0 : rp.height == 8 ? 1 : 2](
                depth / pw.taps, pw.taps, a + pw.panel_offset[q] * depth, xb, src.plane, offset, masks,
                out + rp.row * plane + j0, plane, rp.rows, cols, first, last, b != nullptr ? b + rp.row : nullptr,
                relu);
          }
          continue;
        }
        conv_gemm_detail::pack_columns_avx512(src, p0, depth, j0, cols, panel.data());
        for (uint64_t q = q0; q < q1; ++q) {
          const ConvRowPanel& rp = pw.panels[q];
          const TileFn fn = tiles[rp.height == 4 ? 0 : rp.height == 8 ? 1 : 2];
          fn(depth, a + pw.panel_offset[q] * depth, panel.data(), out + rp.row * plane + j0, plane, rp.rows, cols,
             first, last, b != nullptr ? b + rp.row : nullptr, relu);
        }
      }
    }
  };
  dispatch_chunks(tasks, body);
}

}  // namespace ostrel::cpu
