// The Relu elementwise functor: max(x, 0) with NaN kept as NaN (a NaN input
// is not a negative number, so it passes through unchanged).
#pragma once

#include <span>

namespace ostrel::cpu {

// One value. -0.0 stays -0.0, NaN stays NaN.
inline float relu_scalar(float x) { return 0.0f > x ? 0.0f : x; }

// The slice form: out[i] = relu_scalar(in[i]); sixteen lanes at a time, then
// four, then one by one. `in` and `out` have the same length and may be the
// same memory.
void relu_slice(std::span<const float> in, std::span<float> out);

}  // namespace ostrel::cpu
