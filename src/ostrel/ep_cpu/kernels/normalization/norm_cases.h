// Test-only: the numpy-computed cases of norm_cases.inl with their types.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::cpu::testing {

struct SoftmaxCase {
  bool log;
  bool legacy;
  bool has_axis;
  int64_t axis;
  std::vector<uint64_t> shape;
  std::vector<float> x;
  std::vector<float> expected;
};
struct LayerNormCase {
  std::vector<uint64_t> shape;
  int64_t axis;
  float epsilon;
  std::vector<float> x, scale;
  bool has_bias;
  // With shape {2, 3} and axis 1, bias holds 3 values, mean and inv_std_dev 2 each.
  std::vector<float> bias, y, mean, inv_std_dev;
};
// Carries no X, X shape or epsilon, so those must come from elsewhere.
struct RmsCase {
  int64_t axis;
  std::vector<uint64_t> scale_shape;
  std::vector<float> scale, y;
};
struct BatchNormCase {
  std::vector<uint64_t> shape;
  bool has_epsilon;
  float epsilon;
  // The kernel refuses scale, b, mean or var unless each holds shape[1] values.
  std::vector<float> x, scale, b, mean, var, y;
};
struct LpNormCase {
  std::vector<uint64_t> shape;
  int64_t axis;
  // build_lp_norm accepts only 1 or 2: a line {3, 4} is divided by 7 or 5.
  int64_t p;
  std::vector<float> x, y;
};

#include "ostrel/ep_cpu/kernels/normalization/norm_cases.inl"

}  // namespace ostrel::cpu::testing
