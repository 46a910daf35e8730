// The block walk of the activations whose rule takes one expf per element,
// and the four-lane loops they combine with. Four f32 lanes go through the
// compiler's vector extension (SSE at the portable baseline): a loop that
// selects between two computed sides per element, written on these lanes,
// has no branch on the element's value, where the plain scalar form
// compiles to one that mispredicts on mixed signs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

namespace ostrel::cpu::act {

using ExpRowFn = void (*)(const float* x, float* y, uint64_t n, float m);

// y[k] = expf(x[k] - m): the row exponential of the normalisation kernels
// where it gives this process's expf bits (checked once), else the library
// per element. Every activation built on expf takes it from here.
ExpRowFn expf_row();

using F32x4 = float __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));

inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// y[i] = f(x[i], y[i]) for i < n, four lanes per step; a last partial group
// runs on zero-padded copies, so every element sees the same operations.
template <typename F>
inline void map4(const float* x, float* y, uint64_t n, F f) {
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F32x4 r = f(load4(x + i), load4(y + i));
    std::memcpy(y + i, &r, sizeof r);
  }
  if (i < n) {
    float xs[4] = {}, ys[4] = {};
    std::memcpy(xs, x + i, (n - i) * sizeof(float));
    std::memcpy(ys, y + i, (n - i) * sizeof(float));
    const F32x4 r = f(load4(xs), load4(ys));
    std::memcpy(y + i, &r, (n - i) * sizeof(float));
  }
}

// out[0..n) block by block, in and out disjoint: `arg` (a map4 function of
// x) writes the exponential's argument into the output block, the row
// exponential (expf's bits) replaces it in place, and `finish(x, y, len)`
// turns the block's exponentials into results. Blocks are small enough to
// stay in the first-level cache between the passes.
template <typename Arg, typename Finish>
void exp_blocks(const float* in, float* out, uint64_t n, const Arg& arg, const Finish& finish) {
  const ExpRowFn exp_row = expf_row();
  constexpr uint64_t kBlock = 2048;
  for (uint64_t s = 0; s < n; s += kBlock) {
    const uint64_t len = std::min(kBlock, n - s);
    map4(in + s, out + s, len, arg);
    exp_row(out + s, out + s, len, 0.0f);
    finish(in + s, out + s, len);
  }
}

}  // namespace ostrel::cpu::act
