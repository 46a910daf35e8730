/*
 * Chooses convolution and pooling kernels by what the CPU supports, and builds lane tables that
 * tell sixteen-lane kernels which input each output lane reads. Each choice is made on first call
 * and kept in a function-local static, whose initialisation is thread-safe. The table builder asks
 * for the kernel set first and returns a default table when there is none.
 */
#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {

// The included .inl supplies this function's body, so nothing may come between the signature and
// the include.
void depthwise_plane_scalar(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y)
#include "ostrel/ep_cpu/kernels/conv/depthwise.inl"

DepthwisePlaneFn depthwise_plane_fn() {
  static const DepthwisePlaneFn fn = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &depthwise_plane_avx2
                                                                          : &depthwise_plane_scalar;
  }();
  return fn;
}

bool window_avx512_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  }();
  return available;
}

// Null when the CPU has neither the AVX-512 subsets nor AVX2 with FMA, so callers must test the
// result.
const WindowKernels* window_kernels() {
  static const WindowKernels avx512{&depthwise_plane_avx512, &pool_rows_avx512,  &pool_channels_avx512,
                                    &depthwise_channels_avx512, &pool_flat_avx512, &pool_max3x3s2_avx512,
                                    &pool3x3s1_avx512,          &pool_avg3x3s2_avx512,
                                    &depthwise3x3_avx512,       &global_average_avx512};
  static const WindowKernels avx2{&depthwise_plane_lanes_avx2, &pool_rows_avx2,  &pool_channels_avx2,
                                  &depthwise_channels_avx2,    &pool_flat_avx2,  &pool_max3x3s2_avx2,
                                  &pool3x3s1_avx2,             &pool_avg3x3s2_avx2,
                                  &depthwise3x3_avx2,          &global_average_avx2};
  static const WindowKernels* chosen = [] {
    if (window_avx512_available()) return &avx512;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &avx2 : nullptr;
  }();
  return chosen;
}

DepthwiseLaneTable depthwise_lane_table(const Conv2dShape& s) {
  // Rows of 24 and more fill the row loop's vector blocks well enough.
  if (s.ow >= 24) return {};
  return window_lane_table(s);
}

DepthwiseLaneTable window_lane_table(const Conv2dShape& s, uint64_t planes) {
  const bool available = window_kernels() != nullptr;
  DepthwiseLaneTable t;
  constexpr uint64_t kMaxTaps = 64, kMaxPlane = uint64_t{1} << 16;
  const uint64_t plane = s.oh * s.ow, taps = s.kh * s.kw;
  // With unit strides and equal row widths, a tap's input lies at a constant distance from its
  // output, so one shift per tap replaces per-lane indices. For w = 5 and padding 1, the first
  // tap's shift is -6: output 6 reads input 0.
  const bool runs = s.sh == 1 && s.sw == 1 && s.ow == s.w;
  // Several planes flattened together need outputs and inputs of one size.
  if (!available || taps == 0 || taps > kMaxTaps || plane == 0 || planes == 0 || planes > 16 ||
      plane * planes > kMaxPlane || s.h * s.w >= (uint64_t{1} << 30) ||
      (planes > 1 && (!runs || s.oh != s.h)))
    return t;
  // Rounds up; lanes past the last output keep zero mask bits.
  t.blocks = (plane * planes + 15) / 16;
  t.masks.assign(t.blocks * taps, 0);
  if (!runs) t.index.assign(t.blocks * taps * 16, 0);
  const int64_t H = static_cast<int64_t>(s.h), W = static_cast<int64_t>(s.w);
  for (uint64_t kh = 0; kh < s.kh; ++kh)
    for (uint64_t kw = 0; kw < s.kw; ++kw)
      t.shift.push_back((static_cast<int64_t>(kh * s.dh) - static_cast<int64_t>(s.pad_top)) * W +
                        static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left));
  // Blocks may straddle planes: with two planes of 20, j = 25 is block 1, lane 9, output 5 of the
  // second plane.
  for (uint64_t j = 0; j < plane * planes; ++j) {
    const uint64_t b = j / 16, l = j % 16, o = j % plane;
    const int64_t ih0 = static_cast<int64_t>((o / s.ow) * s.sh) - static_cast<int64_t>(s.pad_top);
    const int64_t iw0 = static_cast<int64_t>((o % s.ow) * s.sw) - static_cast<int64_t>(s.pad_left);
    for (uint64_t kh = 0, tap = 0; kh < s.kh; ++kh)
      for (uint64_t kw = 0; kw < s.kw; ++kw, ++tap) {
        const int64_t ih = ih0 + static_cast<int64_t>(kh * s.dh), iw = iw0 + static_cast<int64_t>(kw * s.dw);
        // A tap in the padding leaves its mask bit clear, and its index, if stored, at 0.
        if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
        t.masks[b * taps + tap] |= static_cast<uint16_t>(1u << l);
        // The h * w limit above keeps this offset within int32_t.
        if (!runs) t.index[(b * taps + tap) * 16 + l] = static_cast<int32_t>(ih * W + iw);
      }
  }
  return t;
}

}  // namespace ostrel::cpu::conv_direct
