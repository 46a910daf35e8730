/*
 * Normalizes a tensor plane by plane, sharing the planes out in blocks of rows. Each plane goes
 * through one row function, picked from the CPU's features on the first call and then kept in a
 * function-local static. Plane r reads the constants of channel r % channels.size(), so with 3
 * channels plane 4 uses channel 1.
 */
#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"

#include "ostrel/ep_cpu/kernels/normalization/norm_common.h"

namespace ostrel::cpu::norm {

void batch_norm_row_baseline(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu) {
  for (uint64_t k = 0; k < n; ++k) {
    const float v = c.scale * ((x[k] - c.mean) / c.divisor) + c.bias;
    y[k] = relu && 0.0f > v ? 0.0f : v;
  }
}

BatchNormRowFn batch_norm_row() {
  static const BatchNormRowFn chosen = [] {
    __builtin_cpu_init();
    // The files are built for these sets (and F16C) as a whole.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
      return &batch_norm_row_avx512;
    if (avx2) return &batch_norm_row_avx2;
    return &batch_norm_row_baseline;
  }();
  return chosen;
}

void batch_norm_planes(const float* x, float* y, uint64_t planes, uint64_t spatial,
                       std::span<const BatchNormChannel> channels, bool relu) {
  // With no channels the remainder below would divide by zero, so y is left untouched.
  if (channels.empty()) return;
  const BatchNormRowFn row = batch_norm_row();
  for_row_blocks(planes, spatial, [&](uint64_t r0, uint64_t r1) {
    for (uint64_t r = r0; r < r1; ++r)
      row(x + r * spatial, y + r * spatial, spatial, channels[r % channels.size()], relu);
  });
}

}  // namespace ostrel::cpu::norm
