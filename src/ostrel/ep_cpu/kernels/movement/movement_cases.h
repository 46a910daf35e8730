// Test-only: the case types of the numpy-computed movement tables and the
// tables themselves (generated into movement_cases.inl).
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::cpu::testing {

// Plain records that pair an operator's input shapes and parameters with the Int32 elements
// expected from it, and mostly the output shape too. Most records leave out the input values,
// because a test can fill the input from its shape alone, as the Slice test does with a ramp;
// concat inputs carry their own. The tables included at the end are built from these types, so the
// types must be declared first.
struct TransposeCase {
  std::vector<uint64_t> shape;
  // When false the operator's default order applies, which reverses the axes: {2, 3, 4} becomes
  // {4, 3, 2}.
  bool has_perm;
  std::vector<int64_t> perm;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;
};
struct SliceCase {
  std::vector<uint64_t> shape;
  std::vector<int64_t> starts, ends;
  bool has_axes;
  std::vector<int64_t> axes;
  bool has_steps;
  std::vector<int64_t> steps;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;
};
struct GatherCase {
  std::vector<uint64_t> shape;
  std::vector<int64_t> indices;
  std::vector<uint64_t> indices_shape;
  int64_t axis;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;
};
struct GatherElementsCase {
  std::vector<uint64_t> shape;
  std::vector<int64_t> indices;
  // Also the output shape, since GatherElements yields one element per index.
  std::vector<uint64_t> indices_shape;
  int64_t axis;
  std::vector<int32_t> expected;
};
struct ExpandCase {
  std::vector<uint64_t> shape, out_shape;
  std::vector<int32_t> expected;
};
struct TileCase {
  std::vector<uint64_t> shape;
  std::vector<int64_t> repeats;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;
};
struct ConcatInput {
  std::vector<uint64_t> shape;
  std::vector<int32_t> values;
};
struct ConcatCase {
  std::vector<ConcatInput> inputs;
  int64_t axis;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;
};
struct SplitOutput {
  std::vector<uint64_t> shape;
  std::vector<int32_t> values;
};
struct SplitCase {
  std::vector<uint64_t> shape;
  int64_t axis;
  std::vector<int64_t> sizes;
  std::vector<SplitOutput> outputs;
};
struct CompressCase {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> condition;
  // Without an axis Compress selects from the flattened input, so the result is one-dimensional.
  bool has_axis;
  int64_t axis;
  std::vector<uint64_t> out_shape;
  std::vector<int32_t> expected;
};

#include "ostrel/ep_cpu/kernels/movement/movement_cases.inl"

}  // namespace ostrel::cpu::testing
