/*
 * Builds ArgMax and ArgMin kernels through their factories, runs them on small tensors and
 * compares the Int64 indices they write. Hand-worked cases fix the rules for ties, NaN, signed
 * zero, element order and refusals. Pseudo-random Float32 data then goes through the row and
 * column loops, with the plain scan that Float64 input takes serving as the reference. A helper
 * does the build and run for the cases that should succeed, while refusals call the kernel
 * directly because they need its error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.h"

#include "ostrel/ep_cpu/kernels/reduction/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using testing::build;
using testing::f32_tensor;
using testing::int_attr;
using testing::KernelFailedWith;
using testing::OwnedTensor;
using testing::run_into;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs one kernel and returns its indices. The output is a flat Int64 tensor of `count` elements
// whatever keepdims says, so `count` must be the product of the extents other than the reduced
// axis. A failed run is recorded by EXPECT_TRUE and yields an empty vector, so the caller's
// comparison normally fails too instead of reading a missing result.
std::vector<int64_t> arg(bool is_min, const OwnedTensor& x, std::vector<testing::Attr> attrs, uint64_t count) {
  auto kernel = build(is_min ? argmin_kernel_factory() : argmax_kernel_factory(), std::move(attrs));
  auto out = run_into(*kernel, {x.view()}, DataType::Int64, {count});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? out->get<int64_t>() : std::vector<int64_t>{};
}

TEST(ArgReduce, TiesNaNAndSignedZero) {
  OwnedTensor x = f32_tensor({1, 3, 3, 2, 2, 0}, {2, 3});
  struct Case {
    bool is_min;
    int64_t last;
    std::vector<int64_t> want;
  };
  // The rows are [1, 3, 3] and [2, 2, 0]. For the maximum, the tied 3s give 1 or 2 and the tied 2s
  // give 0 or 1, depending on select_last_index. Each minimum is unique, so both settings give 0
  // and 2.
  const Case cases[] = {{false, 0, {1, 0}}, {false, 1, {2, 1}}, {true, 0, {0, 2}}, {true, 1, {0, 2}}};
  for (const Case& c : cases)
    EXPECT_EQ(arg(c.is_min, x, {int_attr("axis", 1), int_attr("select_last_index", c.last)}, 2), c.want);
  // axis -1 is the last axis; axis 0 compares down the columns.
  EXPECT_EQ(arg(false, x, {int_attr("axis", -1)}, 2), (std::vector<int64_t>{1, 0}));
  // With no axis attribute the kernel uses axis 0. The columns are (1, 2), (3, 2) and (3, 0),
  // hence 1, 0, 0.
  EXPECT_EQ(arg(false, x, {}, 3), (std::vector<int64_t>{1, 0, 0}));

  OwnedTensor nan = f32_tensor({kNaN, 5, 7, 5, kNaN, 7}, {2, 3});
  // Row [NaN, 5, 7] stays at 0 because no comparison with NaN is true. In [5, NaN, 7] the NaN is
  // passed over and 7 still beats 5, giving 2.
  EXPECT_EQ(arg(false, nan, {int_attr("axis", 1)}, 2), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(arg(true, nan, {int_attr("axis", 1)}, 2), (std::vector<int64_t>{0, 0}));
  OwnedTensor zeros = f32_tensor({-0.0f, 0.0f}, {2});
  EXPECT_EQ(arg(false, zeros, {}, 1), std::vector<int64_t>{0});
  // Since -0 equals +0 this is a tie, so `>=` moves on to the later zero where `>` above kept the
  // first.
  EXPECT_EQ(arg(false, zeros, {int_attr("select_last_index", 1)}, 1), std::vector<int64_t>{1});
  // keepdims does not change the indices; an axis of extent 1 gives zeros.
  OwnedTensor column = f32_tensor({4, 9}, {2, 1});
  EXPECT_EQ(arg(false, column, {int_attr("axis", 1), int_attr("keepdims", 0)}, 2), (std::vector<int64_t>{0, 0}));
}

TEST(ArgReduce, OrderOfEachElementType) {
  // 200 and the -56 below share one bit pattern. Reading either type with the other's signedness
  // would swap the order and give index 0.
  OwnedTensor u8 = OwnedTensor::of<uint8_t>(DataType::Uint8, {2}, std::vector<uint8_t>{100, 200});
  EXPECT_EQ(arg(false, u8, {}, 1), std::vector<int64_t>{1});
  OwnedTensor i8 = OwnedTensor::of<int8_t>(DataType::Int8, {2}, std::vector<int8_t>{-56, 100});
  EXPECT_EQ(arg(false, i8, {}, 1), std::vector<int64_t>{1});
  // Taken as signed, the first value would be -1 and lose to 1, so this fails if Uint64 goes
  // through the Int64 comparison.
  OwnedTensor u64 = OwnedTensor::of<uint64_t>(DataType::Uint64, {2}, std::vector<uint64_t>{~uint64_t{0}, 1});
  EXPECT_EQ(arg(false, u64, {}, 1), std::vector<int64_t>{0});
  OwnedTensor h = testing::f16_tensor({1.5f, -2.0f, 1.25f}, {3});
  EXPECT_EQ(arg(true, h, {}, 1), std::vector<int64_t>{1});
  OwnedTensor b = testing::bf16_tensor({1.5f, 3.0f, 1.25f}, {3});
  EXPECT_EQ(arg(false, b, {}, 1), std::vector<int64_t>{1});
  OwnedTensor d = OwnedTensor::of<double>(DataType::Float64, {2}, std::vector<double>{1.0 + 1e-12, 1.0});
  EXPECT_EQ(arg(false, d, {}, 1), std::vector<int64_t>{0});
  // A strided view reads in logical order.
  OwnedTensor t = f32_tensor({1, 5, 3, 4, 2, 6}, {2, 3}).transposed();  // [[1, 4], [5, 2], [3, 6]]
  // Reading in storage order would give the middle row as [3, 4] and index 1. Following the
  // strides gives [5, 2] and index 0.
  EXPECT_EQ(arg(false, t, {int_attr("axis", 1)}, 3), (std::vector<int64_t>{1, 0, 1}));
  // A zero extent elsewhere gives no indices.
  OwnedTensor empty = OwnedTensor::zeros(DataType::Float32, {0, 3});
  // Here the reduced axis has extent 3 and only the outer extent is 0, so the run succeeds with no
  // lines. A reduced axis of extent 0 is an error instead.
  EXPECT_TRUE(arg(false, empty, {int_attr("axis", 1)}, 0).empty());
}

// Float32 lines take the vector row and column loops, Float64 ones the
// in-order scan:
// on the same values (few distinct ones, so ties, NaNs and signed zeros
// fall anywhere in and around whole vector blocks) they must agree.
TEST(ArgReduce, VectorRowsMatchTheScan) {
  const float pool[] = {kNaN, -0.0f, 0.0f, 1.0f, -1.0f, 2.0f, 2.0f, -std::numeric_limits<float>::infinity()};
  uint32_t seed = 12345;
  // Several lengths sit on or just beside multiples of 8 and 16, so that leftover elements after
  // full blocks are exercised as well as lines shorter than a block.
  for (uint64_t len : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100}) {
    const uint64_t rows = 40;
    std::vector<float> f(rows * len);
    for (float& v : f) {
      seed = seed * 1664525u + 1013904223u;
      // Takes the higher bits because the low bits of such a generator repeat with a short period.
      // The fixed seed makes the data the same on each run.
      v = pool[(seed >> 16) % 8];
    }
    // Float to double is exact, so the copy keeps every order, tie and NaN, and its result can
    // serve as the expected one.
    std::vector<double> d(f.begin(), f.end());
    OwnedTensor xf = f32_tensor(f, {rows, len});
    OwnedTensor xd = OwnedTensor::of<double>(DataType::Float64, {rows, len}, d);
    for (bool is_min : {false, true})
      for (int64_t last : {0, 1}) {
        const std::vector<testing::Attr> attrs{int_attr("axis", 1), int_attr("select_last_index", last)};
        const std::vector<int64_t> want = arg(is_min, xd, attrs, rows);
        EXPECT_EQ(arg(is_min, xf, attrs, rows), want) << "len " << len << " min " << is_min << " last " << last;
        // The same lines down axis 0 take the side-by-side column scans.
        std::vector<float> cf(f.size());
        // Transposes the data so that line r becomes column r. Reducing axis 0 then has inner =
        // 40, which selects the column loop, and `want` still applies unchanged.
        for (uint64_t r = 0; r < rows; ++r)
          for (uint64_t t = 0; t < len; ++t) cf[t * rows + r] = f[r * len + t];
        OwnedTensor xc = f32_tensor(cf, {len, rows});
        const std::vector<testing::Attr> down{int_attr("axis", 0), int_attr("select_last_index", last)};
        EXPECT_EQ(arg(is_min, xc, down, rows), want) << "columns len " << len << " min " << is_min << " last " << last;
        // The baseline table too, which the kernel uses only on older CPUs.
        const reduction::RowLoops& base = *reduction::row_loops_baseline();
        for (uint64_t r = 0; r < rows; ++r) {
          const float* line = f.data() + r * len;
          // The kernel answers 0 for a line that starts with NaN before it reaches the row loop.
          // This direct call lacks that check, so such lines are left out.
          if (std::isnan(line[0])) continue;
          const auto got = (is_min ? base.arg_min : base.arg_max)(line, len, last != 0);
          EXPECT_EQ(static_cast<int64_t>(got), want[r]) << "baseline len " << len << " row " << r;
        }
      }
  }
}

// Inputs long enough for the pool: the lines (rows, or whole outer blocks
// of columns) are shared out in groups, and every index must still equal
// the in-order Float64 scan's.
TEST(ArgReduce, LongInputsSharedOverThePool) {
  const float pool[] = {kNaN, -0.0f, 0.0f, 1.0f, -1.0f, 2.0f, 2.0f, 3.0f};
  struct Shape3 {
    uint64_t outer, len, inner;
  };
  uint32_t seed = 777;
  // The first two shapes have inner = 1 and take the row loop, with many lines and with a few very
  // long ones. The third takes the column loop, with 200 blocks of 30 x 40 elements.
  for (const Shape3 sh : {Shape3{300, 1000, 1}, Shape3{5, 40000, 1}, Shape3{200, 30, 40}}) {
    std::vector<float> f(sh.outer * sh.len * sh.inner);
    for (float& v : f) {
      seed = seed * 1664525u + 1013904223u;
      // NaN only rarely, so that most lines have a maximum to find.
      v = pool[(seed >> 16) % 64 == 0 ? 0 : 1 + (seed >> 20) % 7];
    }
    const std::vector<double> d(f.begin(), f.end());
    const std::vector<uint64_t> dims{sh.outer, sh.len, sh.inner};
    OwnedTensor xf = f32_tensor(f, dims);
    OwnedTensor xd = OwnedTensor::of<double>(DataType::Float64, dims, d);
    for (bool is_min : {false, true})
      for (int64_t last : {0, 1}) {
        const std::vector<testing::Attr> attrs{int_attr("axis", 1), int_attr("select_last_index", last)};
        EXPECT_EQ(arg(is_min, xf, attrs, sh.outer * sh.inner), arg(is_min, xd, attrs, sh.outer * sh.inner))
            << sh.outer << "x" << sh.len << "x" << sh.inner << " min " << is_min << " last " << last;
      }
  }
}

TEST(ArgReduce, Refusals) {
  OwnedTensor x = f32_tensor({1, 2, 3, 4}, {2, 2});
  // Both extents are 0, yet the kernel must refuse it: the reduced length is checked before the
  // absence of lines could lead to an empty result.
  OwnedTensor empty = OwnedTensor::zeros(DataType::Float32, {0, 0});
  OwnedTensor bools = OwnedTensor::of<uint8_t>(DataType::Bool, {2}, std::vector<uint8_t>{1, 0});
  struct Case {
    bool is_min;
    std::vector<testing::Attr> attrs;
    const OwnedTensor* input;
    DataType out_type;
    std::string message;
  };
  const std::string bool_text =
      "ArgMax: unsupported element type Bool (WHAT: this CPU kernel was asked to run ArgMax on a Bool tensor). WHY: "
      "ONNX does not define ArgMax for Bool, or arithmetic on it is not implemented by this execution provider. HOW: "
      "insert a `Cast` to a supported numeric dtype (e.g. Float32) before ArgMax, or run the op on an EP that "
      "implements Bool.";
  // For rank 2 the valid axes are -2 to 1, so 2 and -3 are the nearest values outside. Each case
  // breaks one rule only, so the message does not depend on the order of the checks.
  const Case cases[] = {
      {false, {}, &x, DataType::Int32, "ArgMax: output must be Int64"},
      {true, {int_attr("axis", 2)}, &x, DataType::Int64, "ArgMin: axis out of range"},
      {false, {int_attr("axis", -3)}, &x, DataType::Int64, "ArgMax: axis out of range"},
      {false, {int_attr("axis", 1)}, &empty, DataType::Int64, "ArgMax: reduced axis must be non-empty"},
      {false, {}, &bools, DataType::Int64, bool_text},
  };
  for (const Case& c : cases) {
    auto kernel = build(c.is_min ? argmin_kernel_factory() : argmax_kernel_factory(), c.attrs);
    auto r = run_into(*kernel, {c.input->view()}, c.out_type, {2});
    // Stops the test here on an unexpected success, since r.error() below may be read only when
    // the result holds an error.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
  }
  auto kernel = build(argmax_kernel_factory());
  auto r = run_into(*kernel, {x.view(), x.view()}, DataType::Int64, {2});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith("ArgMax: expected 1..=1 inputs, got 2"));
}

}  // namespace
}  // namespace ostrel::cpu
