// Direct convolution loops over one plane, compiled once per instruction
// set and chosen at run time.
#pragma once

#include <cstdint>
#include <utility>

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
DepthwisePlaneFn depthwise_plane_fn();

}  // namespace ostrel::cpu::conv_direct
