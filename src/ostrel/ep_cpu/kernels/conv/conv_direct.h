// Direct convolution loops over one plane, compiled once per instruction
// set and chosen at run time.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"

namespace ostrel::cpu::conv_direct {

// The output columns [first, second) whose input column for kernel column
// `kw` lies inside the image.
inline std::pair<uint64_t, uint64_t> valid_columns(const Conv2dShape& s, uint64_t kw) {
  const int64_t off = static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left);
  const int64_t sw = static_cast<int64_t>(s.sw), ow = static_cast<int64_t>(s.ow);
  // ow*sw + off >= 0  and  ow*sw + off < W
  int64_t lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
  const int64_t lim = static_cast<int64_t>(s.w) - off;  // ow*sw < lim
  int64_t hi = lim <= 0 ? 0 : (lim + sw - 1) / sw;
  if (hi > ow) hi = ow;
  if (lo > hi) lo = hi;
  return {static_cast<uint64_t>(lo), static_cast<uint64_t>(hi)};
}

// One depthwise plane: y = bias + sum over taps (kernel row-major) of x * w,
// then ReLU. x is one input plane, w the channel's kh*kw filter.
using DepthwisePlaneFn = void (*)(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu,
                                  float* y);
void depthwise_plane_scalar(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y);
void depthwise_plane_avx2(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y);

// Narrow planes (the late layers of mobile networks) sixteen outputs of the
// flattened plane at a time. The lanes of each block that a tap reads, the
// same for every plane of a layer, are worked out once per layer:
// masks[block * taps + tap] and, unless the problem has unit strides over
// full-width rows (lane l then reads element 16 block + l + shift[tap]),
// the input index of each lane at index[(block * taps + tap) * 16 + l].
struct DepthwiseLanes {
  const uint16_t* masks;
  const int32_t* index;
  const int64_t* shift;
  uint64_t blocks, taps;
};
void depthwise_plane_avx512(const Conv2dShape& s, const DepthwiseLanes& lanes, const float* x, const float* w,
                            float bias, bool relu, float* y);

// A max (else average) pool's consecutive planes with AVX-512, sixteen
// columns of a row at a time and eight rows side by side (column strides 1
// and 2, kernels at most 64 wide): the max starts at -inf and takes v when
// v > max; the average sums from 0 in tap order and divides by divisors[j]
// per output j of a plane (0 for a divisor of 0).
void pool_rows_avx512(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                      float* y);

// The same pools, output rows [oh_begin, oh_end) of up to sixteen planes at
// a time as the vector lanes: the input rows they read are transposed side
// by side into `scratch` (16 * (H * W + OH * OW) floats, 64-byte aligned),
// every output takes its window's taps in the same order, four outputs of
// a row at a time where their windows lie inside the rows, and the results
// are transposed back.
void pool_channels_avx512(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                          uint64_t oh_begin, uint64_t oh_end, float* y, float* scratch);

// Depthwise planes [first_plane, first_plane + planes) (at most sixteen,
// channel (first_plane + l) % C each) the same way: each output from its
// channel's bias, the taps in kernel row-major order, then ReLU. x and y
// point at the first plane; scratch as above.
void depthwise_channels_avx512(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                               uint64_t first_plane, uint64_t planes, uint64_t oh_begin, uint64_t oh_end, float* y,
                               float* scratch);

// The same pools over planes with unit strides and full-width output rows
// (lane l of block b reads element 16 b + l + shift[tap] of the plane,
// under the block's mask for the tap), sixteen outputs of the flattened
// plane at a time; a group of planes flattened together (the table built
// for it) passes as one plane of the group's size.
void pool_flat_avx512(const Conv2dShape& s, const DepthwiseLanes& lanes, bool max, const float* divisors,
                      const float* x, uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y);

// Max pools with 3x3 windows, strides 2 and one row and column of padding
// before (every window starting inside the plane): sixteen output columns
// of a row at a time, the maximum of each input row's three taps once per
// row (shared by the two output rows that read it), then over the rows; the
// same result as taking the nine taps in kernel row-major order. Rows of up
// to eight outputs go two planes at a time.
void pool_max3x3s2_avx512(const Conv2dShape& s, const float* x, uint64_t planes, float* y);

// Max and average pools with 3x3 windows, unit strides and dilations and
// one row and column of padding on every side: pool3x3s1_avx2's contract
// and results, sixteen output columns a block (four planes side by side
// where a row fits one block).
void pool3x3s1_avx512(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                      float* y);
// Average pools with 3x3 windows at stride 2 and depthwise convolutions
// with 3x3 kernels: pool_avg3x3s2_avx2's and depthwise3x3_avx2's contracts
// and results, sixteen output columns a block (at stride 1 four planes side
// by side where a row fits one block; at stride 2 two planes, one in each
// half, where a row has at most eight outputs).
void pool_avg3x3s2_avx512(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y);
void depthwise3x3_avx512(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                         uint64_t first_plane, uint64_t planes, float* y);

// GlobalAveragePool over `planes` consecutive planes of `size` elements:
// each plane's sum from 0 in element order, divided by size (0 when size is
// 0); sixteen planes at a time as the vector lanes.
void global_average_avx512(const float* x, uint64_t planes, uint64_t size, float* y);

// The same window bodies for AVX2 (each block of sixteen lanes as two
// vectors of eight): the same tables, contracts and results bit for bit.
void depthwise_plane_lanes_avx2(const Conv2dShape& s, const DepthwiseLanes& lanes, const float* x, const float* w,
                                float bias, bool relu, float* y);
void pool_rows_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                    float* y);
void pool_channels_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                        uint64_t oh_begin, uint64_t oh_end, float* y, float* scratch);
void depthwise_channels_avx2(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                             uint64_t first_plane, uint64_t planes, uint64_t oh_begin, uint64_t oh_end, float* y,
                             float* scratch);
void pool_flat_avx2(const Conv2dShape& s, const DepthwiseLanes& lanes, bool max, const float* divisors,
                    const float* x, uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y);
void pool_max3x3s2_avx2(const Conv2dShape& s, const float* x, uint64_t planes, float* y);
// Max and average pools with 3x3 windows, unit strides and dilations and
// one row and column of padding on every side (output planes the size of
// the input): eight output columns of up to four blocks at a time down the
// plane, each input row read once for the three output rows that take it;
// the same results as the flattened body. Divisors per output as there.
void pool3x3s1_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                    float* y);
// Average pools with the same windows as pool_max3x3s2 and output rows of
// at most 32 columns, the same way down the plane: the sums from +0.0 in
// kernel row-major order, divided by the divisors per output.
void pool_avg3x3s2_avx2(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y);
// Depthwise convolutions with 3x3 kernels (weights [channel][9]), one row
// and column of padding before, unit dilations, and stride 1 with planes of
// the input's size or stride 2 with windows that all start inside and rows
// of at most 32 outputs, the same way down the plane: each output from its
// channel's bias, one multiply-add a tap in kernel row-major order (taps
// outside skipped), then ReLU as (0 > v) ? 0 : v. Planes [first_plane,
// first_plane + planes), channel (first_plane + p) % C each.
void depthwise3x3_avx2(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                       uint64_t first_plane, uint64_t planes, float* y);
void global_average_avx2(const float* x, uint64_t planes, uint64_t size, float* y);

// One instruction set's window bodies.
struct WindowKernels {
  decltype(&depthwise_plane_avx512) depthwise_plane;
  decltype(&pool_rows_avx512) pool_rows;
  decltype(&pool_channels_avx512) pool_channels;
  decltype(&depthwise_channels_avx512) depthwise_channels;
  decltype(&pool_flat_avx512) pool_flat;
  decltype(&pool_max3x3s2_avx512) pool_max3x3s2;
  decltype(&pool3x3s1_avx2) pool3x3s1;  // null: the flattened body serves these
  decltype(&pool_avg3x3s2_avx2) pool_avg3x3s2;  // null: the general bodies serve these
  decltype(&depthwise3x3_avx2) depthwise3x3;    // null: the general bodies serve these
  decltype(&global_average_avx512) global_average;
};
// The widest set this CPU runs (AVX-512, else AVX2 with FMA); null where
// it runs neither.
const WindowKernels* window_kernels();

// Whether this CPU runs the AVX-512 window bodies.
bool window_avx512_available();

// The tables of DepthwiseLanes for one layer, when the narrow AVX-512 body
// serves it (this CPU has it, and the rows are short): empty otherwise.
struct DepthwiseLaneTable {
  std::vector<uint16_t> masks;
  std::vector<int32_t> index;
  std::vector<int64_t> shift;
  uint64_t blocks = 0;
  DepthwiseLanes lanes() const {
    return {masks.data(), index.empty() ? nullptr : index.data(), shift.data(), blocks, shift.size()};
  }
};
DepthwiseLaneTable depthwise_lane_table(const Conv2dShape& s);
// The same tables whatever the row width (the pools' flattened body), for
// `planes` consecutive planes flattened together (up to sixteen, only with
// unit strides and outputs the size of the inputs): taps that would reach
// into a neighbouring plane are masked off.
DepthwiseLaneTable window_lane_table(const Conv2dShape& s, uint64_t planes = 1);
DepthwisePlaneFn depthwise_plane_fn();

}  // namespace ostrel::cpu::conv_direct
