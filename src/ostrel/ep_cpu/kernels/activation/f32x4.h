// Four f32 lanes through the compiler's vector extension (SSE at the
// portable baseline). A loop that selects between two computed sides per
// element, written on these lanes, has no branch on the element's value; the
// plain scalar form compiles to one that mispredicts on mixed signs.
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel::cpu::act {

using F32x4 = float __attribute__((vector_size(16)));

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

}  // namespace ostrel::cpu::act
