// Scalar planning shared by the window bodies of each instruction set: the
// per-shape tables and the order in which output rows go. Each body's file
// is compiled for its own instruction set, so everything here has internal
// linkage (an anonymous namespace, which also keeps the std::vector of its
// types apart): an inline function with external linkage could be linked
// from one set's object into the other's code.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {
namespace {

// One output row of one plane for the row body: lane 0's input row for the
// first kernel row inside the image, where the row goes, its divisors.
struct PoolRow {
  const float* x;
  float* y;
  const float* divisors;
};

// Per block of `lanes` output columns and kernel column, the same for every
// row: the lanes whose input column lies inside the row, the bits of the
// 2 lanes elements a stride-2 load reads, and the offset in the row of
// lane 0's input. Entry b * kw + q.
struct PoolTap {
  int64_t offset;
  uint32_t bits;
  uint32_t ok;
};

inline std::vector<PoolTap> pool_taps(const Conv2dShape& s, uint64_t lanes) {
  const uint64_t OW = s.ow, kw = s.kw, sw = s.sw, blocks = (OW + lanes - 1) / lanes;
  std::vector<PoolTap> taps(blocks * kw);
  for (uint64_t q = 0; q < kw; ++q) {
    const auto cols = valid_columns(s, q);
    const int64_t offset = static_cast<int64_t>(q * s.dw) - static_cast<int64_t>(s.pad_left);
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint64_t ow0 = lanes * b, end = ow0 + lanes < OW ? ow0 + lanes : OW;
      const uint64_t a = cols.first > ow0 ? cols.first : ow0, e = cols.second < end ? cols.second : end;
      PoolTap& t = taps[b * kw + q];
      t.offset = static_cast<int64_t>(ow0 * sw) + offset;
      if (a >= e) {
        t.ok = 0;
        t.bits = 0;
        continue;
      }
      const uint64_t la = a - ow0, le = e - ow0;
      t.ok = static_cast<uint32_t>(((1u << le) - 1) & ~((1u << la) - 1));
      t.bits = static_cast<uint32_t>(((uint64_t{1} << (2 * le)) - 1) & ~((uint64_t{1} << (2 * la)) - 1) & 0x55555555u);
    }
  }
  return taps;
}

// Output rows in groups with the same number of kernel rows inside the
// image: run(kernel rows, rows, 8) for eight at a time (across planes where
// a plane has fewer), then run(kernel rows, row, 1) for each one left.
template <class Run>
inline void pool_row_groups(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes,
                                   float* y, Run run) {
  const int64_t H = static_cast<int64_t>(s.h), W = static_cast<int64_t>(s.w);
  const uint64_t OW = s.ow, in_plane = s.h * s.w, out_plane = s.oh * s.ow;
  // Per output row: its first input row inside the image and how many
  // kernel rows land inside.
  std::vector<int64_t> first(s.oh);
  std::vector<uint64_t> count(s.oh);
  for (uint64_t oh = 0; oh < s.oh; ++oh) {
    uint64_t n = 0;
    int64_t f = 0;
    for (uint64_t q = 0; q < s.kh; ++q) {
      const int64_t ih = static_cast<int64_t>(oh * s.sh + q * s.dh) - static_cast<int64_t>(s.pad_top);
      if (ih >= 0 && ih < H) {
        if (n++ == 0) f = ih;
      }
    }
    first[oh] = f;
    count[oh] = n;
  }
  std::vector<uint64_t> done(s.oh, 0);
  for (uint64_t oh = 0; oh < s.oh; ++oh) {
    if (done[oh] != 0) continue;
    const uint64_t nrows = count[oh];
    PoolRow group[8];
    int filled = 0;
    for (uint64_t p = 0; p < planes; ++p)
      for (uint64_t o = oh; o < s.oh; ++o) {
        if (count[o] != nrows) continue;
        done[o] = 1;
        group[filled++] = {x + p * in_plane + first[o] * W, y + p * out_plane + o * OW,
                           divisors != nullptr ? divisors + o * OW : nullptr};
        if (filled == 8) {
          run(nrows, group, 8);
          filled = 0;
        }
      }
    for (int j = 0; j < filled; ++j) run(nrows, group + j, 1);
  }
}

// A row of nb vector blocks in strips of up to four, left to right:
// strip(blocks, left, right, first block), the first three as
// std::integral_constant (blocks) and std::bool_constant (whether the
// strip holds the row's first and its last block), so that each strip's
// accumulators stay in registers and only the edge blocks mask their taps.
template <class Strip>
__attribute__((always_inline)) inline void strips_of_four(uint64_t nb, Strip strip) {
  using I1 = std::integral_constant<int, 1>;
  using I2 = std::integral_constant<int, 2>;
  using I3 = std::integral_constant<int, 3>;
  using I4 = std::integral_constant<int, 4>;
  using Yes = std::true_type;
  using No = std::false_type;
  switch (nb) {
    case 1: return strip(I1{}, Yes{}, Yes{}, 0);
    case 2: return strip(I2{}, Yes{}, Yes{}, 0);
    case 3: return strip(I3{}, Yes{}, Yes{}, 0);
    case 4: return strip(I4{}, Yes{}, Yes{}, 0);
    default: break;
  }
  strip(I4{}, Yes{}, No{}, 0);
  uint64_t b = 4;
  for (; nb - b > 4; b += 4) strip(I4{}, No{}, No{}, b);
  switch (nb - b) {
    case 1: return strip(I1{}, No{}, Yes{}, b);
    case 2: return strip(I2{}, No{}, Yes{}, b);
    case 3: return strip(I3{}, No{}, Yes{}, b);
    default: return strip(I4{}, No{}, Yes{}, b);
  }
}

// The kernel rows [first, end) of output row oh that land inside the image
// (first = kh where none does).
inline std::pair<uint64_t, uint64_t> kernel_rows_inside(const Conv2dShape& s, uint64_t oh) {
  const int64_t H = static_cast<int64_t>(s.h);
  uint64_t a0 = s.kh, a1 = 0;
  for (uint64_t a = 0; a < s.kh; ++a) {
    const int64_t ih = static_cast<int64_t>(oh * s.sh + a * s.dh) - static_cast<int64_t>(s.pad_top);
    if (ih >= 0 && ih < H) {
      a0 = a < a0 ? a : a0;
      a1 = a + 1;
    }
  }
  return {a0, a1};
}

// The elements [first, end) of a plane that output rows [oh_begin, oh_end)
// read: whole input rows.
inline std::pair<uint64_t, uint64_t> input_span(const Conv2dShape& s, uint64_t oh_begin, uint64_t oh_end) {
  const int64_t H = static_cast<int64_t>(s.h), W = static_cast<int64_t>(s.w);
  int64_t lo = static_cast<int64_t>(oh_begin * s.sh) - static_cast<int64_t>(s.pad_top);
  int64_t hi = static_cast<int64_t>((oh_end - 1) * s.sh + (s.kh - 1) * s.dh) - static_cast<int64_t>(s.pad_top) + 1;
  lo = lo < 0 ? 0 : lo;
  hi = hi > H ? H : hi;
  if (lo >= hi) return {0, 0};
  return {static_cast<uint64_t>(lo * W), static_cast<uint64_t>(hi * W)};
}

// A depthwise group's weights per tap, sixteen channels side by side
// (wt[16 t + l]), and its biases (zero past `planes` and without bias).
inline void channel_weights(const Conv2dShape& s, const float* w, const float* bias, uint64_t first_plane,
                                   uint64_t planes, float* wt, float* bv) {
  const uint64_t taps = s.kh * s.kw;
  for (uint64_t l = 0; l < planes; ++l) {
    const uint64_t c = (first_plane + l) % s.c;
    for (uint64_t t = 0; t < taps; ++t) wt[t * 16 + l] = w[c * taps + t];
    bv[l] = bias != nullptr ? bias[c] : 0.0f;
  }
}

// Per group of four blocks of the flattened 3x3 body, the same in every
// plane: 0 where the group reads past either end of the plane (elements
// [16 b + corner, 16 b + 64 + corner + 2 w + 2)), 2 where every lane has
// all three window rows inside, else 1 (the Reads of flat3_group).
inline std::vector<uint8_t> flat3_reads(const DepthwiseLanes& geo, int64_t w, int64_t corner,
                                               uint64_t in_plane) {
  std::vector<uint8_t> reads(geo.blocks / 4);
  for (uint64_t g = 0; g < geo.blocks / 4; ++g) {
    const uint16_t* m = geo.masks + 36 * g;
    const int64_t first = static_cast<int64_t>(64 * g) + corner;
    reads[g] = first < 0 || first + 66 + 2 * w > static_cast<int64_t>(in_plane) ? 0
               : (m[1] & m[4] & m[7] & m[10] & m[13] & m[16] & m[19] & m[22] & m[25] & m[28] & m[31] & m[34]) ==
                       0xFFFF
                   ? 2
                   : 1;
  }
  return reads;
}

// What a 3x3 body that runs down the plane computes.
enum class WindowOp { Average, Max, Depthwise };

// How far ahead (in floats) the flattened 3x3 body fetches its input and
// output.
constexpr int64_t kFlatAhead = 512;

// The line at p fetched for writing (owned, so that the store that follows
// needs no second request; CPUs without the instruction take it as a no-op).
__attribute__((always_inline)) inline void fetch_for_write(const float* p) {
  asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(p)));
}

// For the flattened 3x3 body's group of four blocks from block b of plane p
// (x and y that plane's): the lines kFlatAhead floats past the group's last
// row, on into the next plane (planes lie back to back), and as far past its
// output while inside this call's planes (past them, other threads write,
// out_end on): a pool's input has mostly left L2 by the time it runs, and
// one stream alone is not fetched ahead far enough.
__attribute__((always_inline)) inline void fetch_flat_ahead(const float* x, float* y, uint64_t b, int64_t w,
                                                            uint64_t p, uint64_t out_plane, uint64_t out_end) {
  const bool out_ahead = p * out_plane + 16 * b + kFlatAhead + 64 <= out_end;
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    _mm_prefetch(reinterpret_cast<const char*>(x + 16 * b + 2 * w + kFlatAhead + 16 * l), _MM_HINT_T0);
    if (out_ahead) fetch_for_write(y + 16 * b + kFlatAhead + 16 * l);
  }
}

// For the 3x3 stride-2 max over rows of w columns: how many input rows on
// the two rows fetched while an output row runs, about 4 KiB (and at least
// eight rows) past its first (past a plane's last rows, the next plane's
// first: planes lie back to back): the input has mostly left L2 by the time
// the pool runs, and the hardware alone fetches one stream too late.
inline uint64_t max3x3s2_rows_ahead(uint64_t w) { return w != 0 && w < 128 ? 1024 / w : 8; }
__attribute__((always_inline)) inline void fetch_two_rows(const float* at, uint64_t w) {
  for (uint64_t e = 0; e < 2 * w; e += 16) _mm_prefetch(reinterpret_cast<const char*>(at + e), _MM_HINT_T0);
}

// Small planes (the 7x7 of a classifier's head, written piece by piece into
// a Concat long before) come from L3: the global average fetches the group
// of sixteen planes after next while it sums planes [p0, p0 + 16).
inline void fetch_planes_ahead(const float* x, uint64_t p0, uint64_t planes, uint64_t size) {
  if (size <= 1024 && p0 + 32 < planes) {
    const float* ahead = x + (p0 + 32) * size;
    const uint64_t count = (planes - p0 - 32 < 16 ? planes - p0 - 32 : 16) * size;
    for (uint64_t i = 0; i < count; i += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
  }
}

}  // namespace
}  // namespace ostrel::cpu::conv_direct
