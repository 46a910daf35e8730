// TopK against numpy's stable argsort, its total order on NaN and signed
// zeros, and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/selection/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Runs the TopK kernel on hand-written cases, on long pseudo-random lines and on inputs it must
// refuse. A case holds the attributes, the input and the expected outputs, and a helper turns it
// into a kernel and a run. Values are mostly compared by bits, because the ranking separates
// signed zeros and NaNs that float comparison does not. The long-line test derives its
// expectations from a full stable sort, which shares no code with the kernel's heap.
struct TopKCase {
  int64_t axis;
  bool largest;
  int64_t k;
  std::vector<uint64_t> shape;
  std::vector<float> x;
  std::vector<uint64_t> out_shape;
  std::vector<float> values;
  std::vector<int64_t> indices;
};

// Builds a new kernel for the attributes of the case. The last two parameters change only how K is
// passed: each k_type other than Int64 becomes an Int32 tensor, and k_shape lets K be a scalar or
// a one-element vector. Both outputs must already have the shape of the result.
ep::EpResult<void> top_k(const TopKCase& c, OwnedTensor& values, OwnedTensor& indices,
                         DataType k_type = DataType::Int64, std::vector<uint64_t> k_shape = {}) {
  auto kernel = build(top_k_kernel_factory(),
                      node_with({int_attr("axis", c.axis), int_attr("largest", c.largest ? 1 : 0)}));
  auto x = f32s(c.shape, c.x);
  auto k = k_type == DataType::Int64 ? i64s(k_shape, {c.k}) : i32s(k_shape, {static_cast<int32_t>(c.k)});
  return run(*kernel, {x.view(), k.view()}, {values.out(), indices.out()});
}

// Ties go to the lower position in both directions: in {3, 1, 3, 2} the two largest are the 3s at
// 0 and 2, in that order. The last four cases fix the places of NaN and signed zero: a positive
// NaN beats +inf, a negative NaN is below -inf, and +0 beats -0.
TEST(TopKKernel, MatchesNumpyStableArgsort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Read as 3 rows of 4. Along axis 0 the first column is 5, 2, 3, so its two largest are 5 from
  // row 0 and 3 from row 2. The results of one column lie a row apart in the output, which puts 5
  // at position 0 and 3 at position 4.
  const std::vector<float> grid = {5, 1, 4, 1, 2, 7, 7, 0, 3, 3, -1, 9};
  const TopKCase cases[] = {
      {-1, true, 2, {4}, {3, 1, 3, 2}, {2}, {3, 3}, {0, 2}},
      {-1, false, 2, {4}, {3, 1, 3, 2}, {2}, {1, 2}, {1, 3}},
      {0, true, 2, {4}, {1, 3, 3, 2}, {2}, {3, 3}, {1, 2}},
      {0, false, 4, {4}, {1, 3, 3, 2}, {4}, {1, 2, 3, 3}, {0, 3, 1, 2}},
      {0, true, 2, {3, 4}, grid, {2, 4}, {5, 7, 7, 9, 3, 3, 4, 1}, {0, 1, 1, 2, 2, 2, 0, 0}},
      {1, false, 3, {3, 4}, grid, {3, 3}, {1, 1, 4, 0, 2, 7, -1, 3, 3}, {1, 3, 2, 3, 0, 1, 2, 0, 1}},
      {-2, true, 1, {3, 4}, grid, {1, 4}, {5, 7, 7, 9}, {0, 1, 1, 2}},
      {0, true, 0, {3, 4}, grid, {0, 4}, {}, {}},
      {0, true, 1, {3}, {nan, 5, inf}, {1}, {nan}, {0}},
      {0, false, 1, {3}, {nan, 5, inf}, {1}, {5}, {1}},
      {0, false, 1, {3}, {-inf, -nan, 0}, {1}, {-nan}, {1}},
      {0, true, 1, {2}, {-0.0f, 0.0f}, {1}, {0.0f}, {1}},
  };
  for (const TopKCase& c : cases) {
    auto values = OwnedTensor::zeros(DataType::Float32, c.out_shape);
    // For K = 0 the output shape is {0, 4}, so the run must succeed with nothing to write.
    auto indices = OwnedTensor::zeros(DataType::Int64, c.out_shape);
    auto r = top_k(c, values, indices);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Compared as bits because a NaN is unequal to itself and -0 equals +0 as floats, which would
    // fail right answers and pass wrong ones.
    std::vector<uint32_t> got_bits, want_bits;
    for (float v : values.get<float>()) got_bits.push_back(std::bit_cast<uint32_t>(v));
    for (float v : c.values) want_bits.push_back(std::bit_cast<uint32_t>(v));
    EXPECT_EQ(got_bits, want_bits) << shape_text(c.shape) << " axis " << c.axis << " k " << c.k;
    EXPECT_EQ(indices.get<int64_t>(), c.indices) << shape_text(c.shape) << " axis " << c.axis << " k " << c.k;
  }
}

// Long lines with few distinct values (ties, NaNs of both signs, signed
// zeros, infinities): the result is the first k of the whole line stably
// sorted by the total order, along the last axis and along a strided one.
TEST(TopKKernel, LongLinesMatchAStableSortOfTheWholeLine) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {nan, -nan, -0.0f, 0.0f, 1.0f, -1.0f, 2.5f, inf, -inf, 1.0f, 3.0f, -2.0f};
  // With 203 values the contiguous scan meets both full blocks of 16 and a remainder: k = 5 leaves
  // 198 values, that is 12 blocks and 6 single ones.
  const uint64_t rows = 3, n = 203;
  std::vector<float> x(rows * n);
  // A fixed seed makes each run see the same data.
  uint32_t seed = 7;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    // The index comes from the upper half of the state, since the low bits of a generator modulo a
    // power of two repeat after short periods.
    v = pool[(seed >> 16) % 12];
  }
  // The total order again, written with a branch instead of the kernel's shift. Flipping the low
  // 31 bits of a negative reverses the order among negatives and puts -0 at -1, just below +0 at
  // 0.
  auto key = [](float v) {
    const auto b = std::bit_cast<int32_t>(v);
    return b < 0 ? b ^ 0x7FFFFFFF : b;
  };
  // The k values go from a heap of one entry to the full line. At 202 a single value is left to
  // offer, and at 203 none, so the final sort does all the work.
  for (bool largest : {true, false})
    for (int64_t k : {1, 5, 50, 202, 203})
      for (int64_t axis : {1, 0}) {
        // axis 0 reads the transposed layout: line r of n values at stride rows.
        std::vector<float> data(x.size());
        // x keeps the lines row by row whatever the axis, so the expected order can be read from
        // it. Only the copy given to the kernel is transposed, which makes its stride 3 for axis
        // 0.
        for (uint64_t r = 0; r < rows; ++r)
          for (uint64_t t = 0; t < n; ++t) data[axis == 1 ? r * n + t : t * rows + r] = x[r * n + t];
        const std::vector<uint64_t> shape = axis == 1 ? std::vector<uint64_t>{rows, n} : std::vector<uint64_t>{n, rows};
        const auto uk = static_cast<uint64_t>(k);
        const std::vector<uint64_t> out_shape =
            axis == 1 ? std::vector<uint64_t>{rows, uk} : std::vector<uint64_t>{uk, rows};
        auto values = OwnedTensor::zeros(DataType::Float32, out_shape);
        auto indices = OwnedTensor::zeros(DataType::Int64, out_shape);
        auto kernel = build(top_k_kernel_factory(),
                            node_with({int_attr("axis", axis), int_attr("largest", largest ? 1 : 0)}));
        auto xt = f32s(shape, data);
        auto kt = i64s({1}, {k});
        ASSERT_TRUE(run(*kernel, {xt.view(), kt.view()}, {values.out(), indices.out()}).has_value());
        const auto got_v = values.get<float>();
        const auto got_i = indices.get<int64_t>();
        for (uint64_t r = 0; r < rows; ++r) {
          const float* line = x.data() + r * n;
          std::vector<int64_t> order(n);
          for (uint64_t t = 0; t < n; ++t) order[t] = static_cast<int64_t>(t);
          // Each direction has its own strict comparison. Sorting one way and reversing the result
          // would also reverse ties, whereas a stable sort keeps the lower position first in both.
          std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            return largest ? key(line[a]) > key(line[b]) : key(line[a]) < key(line[b]);
          });
          for (uint64_t j = 0; j < uk; ++j) {
            // The place of the j-th best of line r: side by side within a row for axis 1, one row
            // of the output apart for axis 0.
            const uint64_t at = axis == 1 ? r * uk + j : j * rows + r;
            ASSERT_EQ(got_i[at], order[j]) << "largest " << largest << " k " << k << " axis " << axis << " row " << r;
            ASSERT_EQ(std::bit_cast<uint32_t>(got_v[at]), std::bit_cast<uint32_t>(line[order[j]]));
          }
        }
      }
}

TEST(TopKKernel, KAsOneElementInt32AndFloat64RoundsThroughSinglePrecision) {
  const TopKCase c{0, true, 2, {3}, {1, 3, 2}, {2}, {3, 2}, {1, 2}};
  auto values = OwnedTensor::zeros(DataType::Float32, {2});
  auto indices = OwnedTensor::zeros(DataType::Int64, {2});
  // K may be Int32 and may have shape {1}; what counts is that it holds exactly one element.
  ASSERT_TRUE(top_k(c, values, indices, DataType::Int32, {1}).has_value());
  EXPECT_EQ(indices.get<int64_t>(), (std::vector<int64_t>{1, 2}));

  // No attributes are given, so the axis falls back to -1 and the largest values are wanted.
  auto kernel = build(top_k_kernel_factory());
  // The first value is closer to 1 than half a float step, so in single precision both are 1.0.
  // They tie, the lower position comes first, and the Float64 output holds the rounded value.
  auto x = tensor_of<double>(DataType::Float64, {2}, {1.0000000001, 1.0});
  auto k = i64s({}, {2});
  auto v64 = OwnedTensor::zeros(DataType::Float64, {2});
  ASSERT_TRUE(run(*kernel, {x.view(), k.view()}, {v64.out(), indices.out()}).has_value());
  EXPECT_EQ(v64.get<double>(), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(indices.get<int64_t>(), (std::vector<int64_t>{0, 1}));
}

TEST(TopKKernel, Refusals) {
  auto kernel = build(top_k_kernel_factory());
  auto x = f32s({2, 3}, {1, 2, 3, 4, 5, 6});
  auto k2 = i64s({}, {2});
  auto values = OwnedTensor::zeros(DataType::Float32, {2, 2});
  auto indices = OwnedTensor::zeros(DataType::Int64, {2, 2});
  auto indices32 = OwnedTensor::zeros(DataType::Int32, {2, 2});
  auto values16 = OwnedTensor::zeros(DataType::Float16, {2, 2});
  auto xi = i32s({2, 3}, {1, 2, 3, 4, 5, 6});
  // Int32 like its input, so that the case passes the matching-dtype check and is refused for the
  // element type itself.
  auto vi = OwnedTensor::zeros(DataType::Int32, {2, 2});
  auto k_two = i64s({2}, {1, 1});
  auto k_neg = i64s({}, {-1});
  auto k4 = i64s({}, {4});
  const std::string k_msg = "TopK: K must be a non-negative scalar";
  struct Case {
    int64_t axis;
    std::vector<ep::TensorView> inputs;
    std::vector<ep::TensorViewMut> outputs;
    std::string message;
  };
  // Each case breaks one rule and keeps those checked before it, so its message shows which check
  // fired. With rank 2, axis 2 is one past the end and -3 becomes -1 after the rank is added. K =
  // 4 exceeds the 3 elements of the last axis.
  const Case cases[] = {
      {-1, {x.view()}, {values.out(), indices.out()}, "TopK: expected 2..=2 inputs, got 1"},
      {-1, {x.view(), k2.view()}, {values.out()}, "TopK: expected at least 2 output(s), got 1"},
      {-1, {x.view(), k2.view()}, {values.out(), indices32.out()}, "TopK: indices output must be Int64"},
      {-1, {x.view(), k2.view()}, {values16.out(), indices.out()},
       "TopK: values output dtype Float16 must match input dtype Float32"},
      {-1, {xi.view(), k2.view()}, {vi.out(), indices.out()},
       ep::unsupported_element_type_error("TopK", DataType::Int32).as<ep::EpError::KernelFailed>()->message},
      {-1, {x.view(), k_two.view()}, {values.out(), indices.out()}, k_msg},
      {-1, {x.view(), k_neg.view()}, {values.out(), indices.out()}, k_msg},
      {2, {x.view(), k2.view()}, {values.out(), indices.out()}, "TopK: axis out of range"},
      {-3, {x.view(), k2.view()}, {values.out(), indices.out()}, "TopK: axis out of range"},
      {-1, {x.view(), k4.view()}, {values.out(), indices.out()}, "TopK: K exceeds selected axis"},
  };
  for (const Case& c : cases) {
    auto k = build(top_k_kernel_factory(), node_with({int_attr("axis", c.axis)}));
    EXPECT_THAT(run(*k, c.inputs, c.outputs).error(), KernelFailedWith(c.message));
  }
  // A misfit indices output is refused before the values output is written.
  auto short_indices = OwnedTensor::zeros(DataType::Int64, {2, 1});
  // Two Int64 elements make 16 bytes, while 2 rows with K = 2 need 4 elements and 32 bytes.
  EXPECT_THAT(run(*kernel, {x.view(), k2.view()}, {values.out(), short_indices.out()}).error(),
              KernelFailedWith("output byte count 16 does not match produced 32"));
  // Still the initial zeros, which also shows that the refused cases above, which share this
  // tensor, left it alone.
  EXPECT_EQ(values.get<float>(), (std::vector<float>(4, 0.0f)));
  auto short_values = OwnedTensor::zeros(DataType::Float32, {2, 1});
  EXPECT_THAT(run(*kernel, {x.view(), k2.view()}, {short_values.out(), indices.out()}).error(),
              KernelFailedWith("TopK: values output has shape [2, 1], expected 4 elements"));
}

}  // namespace
}  // namespace ostrel::cpu
