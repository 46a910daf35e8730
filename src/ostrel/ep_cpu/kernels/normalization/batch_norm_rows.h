// The element loop of BatchNormalization over one plane of one channel, one
// body per instruction-set level, chosen once at first use. Every body
// gives the bits of the scalar formula: the channel's square root is taken
// once, outside, and each element then goes through the same subtraction,
// division, multiplication and addition, each rounded on its own.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::cpu::norm {

// One channel's constants: the divisor is sqrt(var + epsilon), rounded.
struct BatchNormChannel {
  float mean, divisor, scale, bias;
};

// y[k] = scale * ((x[k] - mean) / divisor) + bias for k < n, then, with
// relu, 0 > v ? 0 : v. x and y may be the same memory.
using BatchNormRowFn = void (*)(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu);

void batch_norm_row_baseline(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu);
void batch_norm_row_avx2(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu);
void batch_norm_row_avx512(const float* x, float* y, uint64_t n, const BatchNormChannel& c, bool relu);

// The widest body the running CPU supports.
BatchNormRowFn batch_norm_row();

// All `planes` planes of `spatial` values (plane r of channel r %
// channels.size()) through the widest body, shared out over the task pool;
// y may be x.
void batch_norm_planes(const float* x, float* y, uint64_t planes, uint64_t spatial,
                       std::span<const BatchNormChannel> channels, bool relu);

}  // namespace ostrel::cpu::norm
