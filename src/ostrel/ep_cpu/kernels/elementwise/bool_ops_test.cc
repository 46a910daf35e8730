/*
 * Checks the kernels against hand-written results, a scalar reference rule and exact error texts.
 * The helpers cmp, logical and fail_cmp build tensors, run one kernel and return the output bytes
 * or the message. For long runs, check_runs compares kernel output with plain comparisons of
 * widened values in several stride layouts. Other tests edit a tensor's shape, strides or dtype by
 * hand to get strided, aliased or broken views. Tensors must outlive the views taken from them,
 * since the outputs are read back from the tensor after the call.
 */
#include "ostrel/ep_cpu/kernels/elementwise/bool_ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/elementwise/test_tensor.h"
#include "ostrel/ep_cpu/kernels/elementwise/write_bytes.h"
#include "support/half.h"

namespace ostrel::cpu::ew {
namespace {

using ir::DataType;
using testing::TestTensor;

// Runs Equal (op < 0) or an ordering comparison over two tensors.
template <typename T>
std::vector<uint8_t> cmp(int op, DataType dt, std::vector<T> a, std::vector<T> b, std::vector<uint64_t> sa = {},
                         std::vector<uint64_t> sb = {}, std::vector<uint64_t> so = {}) {
  // When all three shapes are empty, the tensors become one-dimensional with a's length. As soon
  // as one shape is given, an empty one stands for rank 0, which is how a single held value is
  // passed next to {n}.
  if (sa.empty() && sb.empty() && so.empty()) sa = sb = so = {a.size()};
  TestTensor ta = TestTensor::of(dt, sa, a), tb = TestTensor::of(dt, sb, b);
  TestTensor out = TestTensor::zeros(DataType::Bool, so, 1);
  const Operand ins[2] = {ta.in(), tb.in()};
  const Output o = out.out();
  auto r = op < 0 ? equal_compute(ins, std::span<const Output>(&o, 1))
                  : comparison_compute(static_cast<ComparisonOp>(op), ins, std::span<const Output>(&o, 1));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<uint8_t>();
}

// The non-negative codes are cast straight to ComparisonOp and must keep its numbering. The
// negative one selects equal_compute.
constexpr int kEq = -1, kGt = 0, kGe = 1, kLt = 2, kLe = 3;
using V = std::vector<uint8_t>;

TEST(Equal, FloatAndPatternRules) {
  const float nan = NAN;
  EXPECT_EQ(cmp<float>(kEq, DataType::Float32, {1, nan, 0}, {1, nan, -0.0f}), (V{1, 0, 1}));
  EXPECT_EQ(cmp<double>(kEq, DataType::Float64, {1, NAN, 0}, {1, NAN, -0.0}), (V{1, 0, 1}));
  // Equal bits are not enough: 0x7C01 is a NaN and differs from itself, while 0x8000 and 0x0000
  // are the two zeros and count as equal despite different bits. The infinities 0x7C00 and 0xFC00
  // differ by sign.
  EXPECT_EQ(cmp<uint16_t>(kEq, DataType::Float16, {0x7C00, 0x7C00, 0x7C01, 0x8000, 0x3C00},
                          {0x7C00, 0xFC00, 0x7C01, 0x0000, 0x3C00}),
            (V{1, 0, 0, 1, 1}));
  EXPECT_EQ(cmp<uint16_t>(kEq, DataType::BFloat16, {0x7F80, 0x7F81, 0x8000, 0xFFC1}, {0x7F80, 0x7F81, 0x0000, 0xFFC1}),
            (V{1, 0, 1, 0}));
  // 2^53 + 1 has no exact double and rounds to 2^53, so a comparison that went through double
  // would wrongly report these two as equal.
  const int64_t big = int64_t{1} << 53;
  EXPECT_EQ(cmp<int64_t>(kEq, DataType::Int64, {big + 1}, {big}), (V{0}));
  EXPECT_EQ(cmp<uint64_t>(kEq, DataType::Uint64, {~uint64_t{0}}, {~uint64_t{0}}), (V{1}));
  EXPECT_EQ(cmp<uint8_t>(kEq, DataType::Bool, {2, 0, 1}, {1, 0, 0}), (V{1, 1, 0}));
  // A column {2, 1} against a row {3}: 1 matches the first of 1, 3, 5 and 5 matches the last,
  // giving rows 1 0 0 and 0 0 1.
  EXPECT_EQ(cmp<int32_t>(kEq, DataType::Int32, {1, 5}, {1, 3, 5}, {2, 1}, {3}, {2, 3}), (V{1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(cmp<int32_t>(kEq, DataType::Int32, {4}, {4}, {1}, {1}, {4}), (V{1, 1, 1, 1}));
  EXPECT_EQ(cmp<int8_t>(kEq, DataType::Int8, {3}, {3}, {}, {}, {}), (V{1}));
}

TEST(Comparisons, OrderRules) {
  const float nan = NAN;
  // A NaN on either side makes the relation false, and 1 > 1 is false as well.
  EXPECT_EQ(cmp<float>(kGt, DataType::Float32, {1, nan, 3}, {1, 1, nan}), (V{0, 0, 0}));
  EXPECT_EQ(cmp<float>(kGe, DataType::Float32, {nan, 1}, {nan, 1}), (V{0, 1}));
  EXPECT_EQ(cmp<double>(kLe, DataType::Float64, {NAN, -0.0}, {NAN, 0.0}), (V{0, 1}));
  // Half patterns: zeros equal, infinity above the largest finite value, NaNs unordered.
  EXPECT_EQ(cmp<uint16_t>(kGt, DataType::Float16, {0x0000, 0x7C00, 0x7C01, 0xBC00}, {0x8000, 0x7BFF, 0x0000, 0xB800}),
            (V{0, 1, 0, 0}));
  // 0xBC00 is -1 and 0xB800 is -0.5. As plain unsigned numbers the patterns order the other way
  // round, so negative values need their sign taken into account.
  EXPECT_EQ(cmp<uint16_t>(kLt, DataType::Float16, {0xBC00, 0x8000}, {0xB800, 0x0000}), (V{1, 0}));
  EXPECT_EQ(cmp<uint16_t>(kGe, DataType::BFloat16, {0x8000, 0x7F81, 0x7F80}, {0x0000, 0x7F81, 0x7F7F}), (V{1, 0, 1}));
  EXPECT_EQ(cmp<uint16_t>(kLe, DataType::Float16, {0xFE00}, {0xFE00}), (V{0}));
  // This line and the next two pin signedness: read as unsigned, -1 would be 255, and read as
  // signed, 200 would be -56 and 2^63 would be negative.
  EXPECT_EQ(cmp<int8_t>(kLt, DataType::Int8, {-1}, {1}), (V{1}));
  EXPECT_EQ(cmp<uint8_t>(kGt, DataType::Uint8, {200}, {100}), (V{1}));
  EXPECT_EQ(cmp<uint64_t>(kGt, DataType::Uint64, {uint64_t{1} << 63}, {1}), (V{1}));
  EXPECT_EQ(cmp<int32_t>(kLt, DataType::Int32, {1, 5}, {0, 3, 6}, {2, 1}, {3}, {2, 3}), (V{0, 1, 1, 0, 0, 1}));
  EXPECT_EQ(cmp<int16_t>(kLt, DataType::Int16, {2}, {1, 2, 3, 4}, {}, {4}, {4}), (V{0, 0, 1, 1}));
}

// Every pair of awkward values, long enough to cross the vector bodies and
// their tails, in each run layout (both walking, either one held, strided),
// against the relation of the exactly widened values.
template <typename T, typename Widen>
void check_runs(DataType dt, std::vector<T> vals, Widen widen, std::vector<int> ops, size_t length = 0) {
  const size_t m = vals.size();
  // m * m positions cover each ordered pair of values once, and the extra 7 lengthen the run past
  // them: 13 values give 176 elements. A nonzero length replaces this and repeats the pairs.
  const size_t n = length != 0 ? length : m * m + 7;
  std::vector<T> a(n), b(n), a2(2 * n);
  // a steps through the values fastest and b moves on after m elements, so with m = 5 index 7
  // pairs vals[2] with vals[1]. a2 keeps a's values at even indices and zeros between them, which
  // a wrong stride would pick up.
  for (size_t i = 0; i < n; ++i) a[i] = a2[2 * i] = vals[i % m], b[i] = vals[(i / m) % m];
  auto expect = [&](int op, T x, T y) -> uint8_t {
    // Double comparisons already follow the wanted rules, with NaN unordered and the zeros equal,
    // so widening gives the reference result without special cases.
    const double u = widen(x), v = widen(y);
    switch (op) {
      case kGt: return u > v;
      case kGe: return u >= v;
      case kLt: return u < v;
      case kLe: return u <= v;
      default: return u == v;
    }
  };
  for (int op : ops) {
    V want(n);
    for (size_t i = 0; i < n; ++i) want[i] = expect(op, a[i], b[i]);
    EXPECT_EQ(cmp<T>(op, dt, a, b), want) << "op " << op << " both walking";
    // The first operand read with stride 2 takes the general loop.
    TestTensor ta = TestTensor::of(dt, {2 * n}, a2), tb = TestTensor::of(dt, {n}, b);
    // The tensor is built with 2n elements and then narrowed to n with a stride of 2 elements. The
    // last read is at index 2(n - 1), still inside the storage.
    ta.shape = {n};
    ta.strides = {2};
    TestTensor out = TestTensor::zeros(DataType::Bool, {n}, 1);
    const Operand ins[2] = {ta.in(), tb.in()};
    const Output o = out.out();
    ASSERT_TRUE((op == kEq ? equal_compute(ins, std::span<const Output>(&o, 1))
                           : comparison_compute(static_cast<ComparisonOp>(op), ins, std::span<const Output>(&o, 1)))
                    .has_value());
    EXPECT_EQ(out.get<uint8_t>(), want) << "op " << op << " strided";
    for (T s : vals) {
      V held_b(n), held_a(n);
      for (size_t i = 0; i < n; ++i) held_b[i] = expect(op, a[i], s), held_a[i] = expect(op, s, b[i]);
      // The second operand is held as rank 0 and the first, below, as extent 1, so both ways of
      // repeating one value over a run are covered.
      EXPECT_EQ(cmp<T>(op, dt, a, {s}, {n}, {}, {n}), held_b) << "op " << op << " second held";
      EXPECT_EQ(cmp<T>(op, dt, {s}, b, {1}, {n}, {n}), held_a) << "op " << op << " first held";
    }
  }
}

TEST(Comparisons, VectorRunsMatchPairRule) {
  const std::vector<int> all{kGt, kGe, kLt, kLe, kEq};
  const float inf = std::numeric_limits<float>::infinity();
  // denorm_min must compare greater than zero, so a loop that flushed denormals to zero would fail
  // here. NaN appears with both signs.
  check_runs<float>(DataType::Float32,
                    {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, inf, -inf, NAN, -NAN, std::numeric_limits<float>::denorm_min(),
                     std::numeric_limits<float>::max()},
                    [](float x) { return double{x}; }, all);
  check_runs<double>(DataType::Float64, {0.0, -0.0, 2.0, -2.0, INFINITY, -INFINITY, NAN, 1e-310},
                     [](double x) { return x; }, all);
  const std::vector<uint16_t> f16{0x0000, 0x8000, 0x0001, 0x8001, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF,
                                  0x7C00, 0xFC00, 0x7C01, 0xFE00, 0x7FFF};
  check_runs<uint16_t>(DataType::Float16, f16, [](uint16_t p) { return double{support::f16_bits_to_f32(p)}; }, all);
  const std::vector<uint16_t> bf16{0x0000, 0x8000, 0x0001, 0x8001, 0x3F80, 0xBF80, 0x7F7F, 0xFF7F,
                                   0x7F80, 0xFF80, 0x7F81, 0xFFC0, 0x7FFF};
  // A BFloat16 pattern is the upper half of a Float32, so shifting it up by 16 bits widens it
  // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
  check_runs<uint16_t>(DataType::BFloat16, bf16,
                       [](uint16_t p) { return double{std::bit_cast<float>(uint32_t{p} << 16)}; }, all);
  check_runs<int8_t>(DataType::Int8, {0, 1, -1, 127, -128, 5}, [](int8_t x) { return static_cast<double>(x); }, all);
  check_runs<uint8_t>(DataType::Uint8, {0, 1, 127, 128, 255}, [](uint8_t x) { return static_cast<double>(x); }, all);
  // INT64_MAX rounds up to 2^63 as a double, but the five values stay distinct and in the same
  // order, so the reference remains valid. Neighbouring large values would break it.
  check_runs<int64_t>(DataType::Int64, {0, -1, INT64_MIN, INT64_MAX, 1}, [](int64_t x) { return double(x); },
                      {kGt, kLe});
  // Bool: truth values, whatever nonzero byte stands for true.
  check_runs<uint8_t>(DataType::Bool, {0, 1, 2, 255}, [](uint8_t x) { return x != 0 ? 1.0 : 0.0; }, {kEq});
}

TEST(Comparisons, LongRunsCutForThePoolGiveThePairRule) {
  // Long enough to be cut into slices for the pool's threads in every run
  // layout, with an odd length so that the last slice is short.
  const float inf = std::numeric_limits<float>::infinity();
  check_runs<float>(DataType::Float32, {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, inf, -inf, NAN},
                    [](float x) { return double{x}; }, {kGt, kEq}, 100003);
  check_runs<uint8_t>(DataType::Bool, {0, 1, 2}, [](uint8_t x) { return x != 0 ? 1.0 : 0.0; }, {kEq}, 100003);
}

// Returns "ok" on success, so acceptance and refusal can be checked with the same string
// comparison.
std::string fail_cmp(int op, DataType a, DataType b, DataType out, std::vector<uint64_t> sa = {1},
                     std::vector<uint64_t> sb = {1}, std::vector<uint64_t> so = {1}) {
  TestTensor ta = TestTensor::zeros(a, sa, 8), tb = TestTensor::zeros(b, sb, 8);
  TestTensor o = TestTensor::zeros(out, so, 8);
  const Operand ins[2] = {ta.in(), tb.in()};
  const Output oo = o.out();
  auto r = op < 0 ? equal_compute(ins, std::span<const Output>(&oo, 1))
                  : comparison_compute(static_cast<ComparisonOp>(op), ins, std::span<const Output>(&oo, 1));
  return r ? "ok" : r.error().message();
}

TEST(Comparisons, Refusals) {
  // String inputs and a Float32 output are both present here, and the expected text shows that the
  // output dtype is reported first.
  EXPECT_EQ(fail_cmp(kEq, DataType::String, DataType::String, DataType::Float32),
            "kernel execution failed: Equal: requires a Bool output, got Float32. WHY: ONNX Equal produces boolean "
            "truth values. HOW: declare the output tensor as Bool.");
  EXPECT_EQ(fail_cmp(kLt, DataType::Float32, DataType::Float32, DataType::Int32),
            "kernel execution failed: Less: requires a Bool output, got Int32. WHY: ONNX comparisons produce boolean "
            "truth values. HOW: declare the output tensor as Bool.");
  // 65 characters reach exactly to the opening parenthesis, so the test does not depend on the
  // text after it.
  EXPECT_EQ(fail_cmp(kGt, DataType::Bool, DataType::Bool, DataType::Bool).substr(0, 65),
            "kernel execution failed: Greater: unsupported element type Bool (");
  EXPECT_EQ(fail_cmp(kLt, DataType::Float32, DataType::Int64, DataType::Bool),
            "kernel execution failed: Less: all operands must share one dtype (WHAT: got a Int64 operand alongside "
            "Float32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a "
            "`Cast` so every operand is Float32.");
  // An output extent of 0 does not excuse a mismatch: extents 2 and 3 are refused, while extent 1
  // on the next check broadcasts to nothing and succeeds.
  EXPECT_EQ(fail_cmp(kEq, DataType::Int32, DataType::Int32, DataType::Bool, {2}, {3}, {0}),
            "broadcast incompatible: [2] vs [0]");
  EXPECT_EQ(fail_cmp(kEq, DataType::Int32, DataType::Int32, DataType::Bool, {1}, {1}, {0}), "ok");
}

TEST(Comparisons, InPlaceOutputSharesFirstInput) {
  // A Bool output over the first Uint8 input's bytes.
  TestTensor a = TestTensor::of<uint8_t>(DataType::Uint8, {4}, {1, 5, 3, 9});
  TestTensor b = TestTensor::of<uint8_t>(DataType::Uint8, {4}, {2, 2, 3, 3});
  // The output view covers a's own bytes and is relabelled as Bool, which works because Uint8 and
  // Bool are both one byte wide. Each result then replaces the input it came from: 1 > 2, 5 > 2, 3
  // > 3, 9 > 3 give 0, 1, 0, 1.
  Output o = a.out();
  o.dtype = DataType::Bool;
  const Operand ins[2] = {a.in(), b.in()};
  ASSERT_TRUE(comparison_compute(ComparisonOp::Greater, ins, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(a.get<uint8_t>(), (V{0, 1, 0, 1}));
}

std::vector<uint8_t> logical(LogicalOp op, V a, V b, std::vector<uint64_t> sa, std::vector<uint64_t> sb,
                             std::vector<uint64_t> so) {
  TestTensor ta = TestTensor::of(DataType::Bool, sa, a), tb = TestTensor::of(DataType::Bool, sb, b);
  TestTensor out = TestTensor::zeros(DataType::Bool, so, 1);
  const Operand ins[2] = {ta.in(), tb.in()};
  const Output o = out.out();
  auto r = logical_compute(op, ins, std::span<const Output>(&o, 1));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<uint8_t>();
}

TEST(Logical, TruthTablesAndBroadcast) {
  EXPECT_EQ(logical(LogicalOp::And, {1, 1, 0}, {1, 0, 0}, {3}, {3}, {3}), (V{1, 0, 0}));
  EXPECT_EQ(logical(LogicalOp::Or, {1, 1, 0}, {1, 0, 0}, {3}, {3}, {3}), (V{1, 1, 0}));
  EXPECT_EQ(logical(LogicalOp::Xor, {1, 1, 0}, {1, 0, 0}, {3}, {3}, {3}), (V{0, 1, 0}));
  // The bitwise And of 2 and 2 would be 2. The expected 1 shows that operands are read as truth
  // values and results are normalised.
  EXPECT_EQ(logical(LogicalOp::And, {2, 2}, {2, 0}, {2}, {2}, {2}), (V{1, 0}));
  // The column 0, 1 against the row 1, 0, 0: the first output row repeats the operand row, and the
  // second is all true.
  EXPECT_EQ(logical(LogicalOp::Or, {0, 1}, {1, 0, 0}, {2, 1}, {1, 3}, {2, 3}), (V{1, 0, 0, 1, 1, 1}));

  // Shapes align from the right, so {2} faces the axis of extent 3 and is refused, even though it
  // would fit the leading axis.
  TestTensor a = TestTensor::zeros(DataType::Bool, {2, 3}, 1), b = TestTensor::zeros(DataType::Bool, {2}, 1);
  TestTensor f = TestTensor::zeros(DataType::Float32, {2, 3}, 4);
  TestTensor o = TestTensor::zeros(DataType::Bool, {2, 3}, 1);
  Operand ins[2] = {a.in(), b.in()};
  Output out = o.out();
  EXPECT_EQ(logical_compute(LogicalOp::And, ins, std::span<const Output>(&out, 1)).error().message(),
            "broadcast incompatible: [2] vs [2, 3]");
  ins[1] = f.in();
  EXPECT_EQ(logical_compute(LogicalOp::Xor, ins, std::span<const Output>(&out, 1)).error().message(),
            "kernel execution failed: Xor: requires Bool inputs and output, got inputs Bool/Float32 and output Bool. "
            "WHY: ONNX logical ops are defined only on booleans. HOW: feed Bool tensors.");
}

TEST(Logical, LongRunsCutForThePool) {
  const size_t n = 100003;
  V a(n), b(n), and_want(n), not_want(n);
  for (size_t i = 0; i < n; ++i) {
    // True is spread over the bytes 1 to 5 to catch a bitwise shortcut. At i = 1, a is 2 and b is
    // 1: their bitwise And is 0, but the logical result is 1.
    a[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i % 5 + 1);
    b[i] = static_cast<uint8_t>(i % 7 < 4);
    and_want[i] = a[i] != 0 && b[i] != 0;
    not_want[i] = a[i] == 0;
  }
  EXPECT_EQ(logical(LogicalOp::And, a, b, {n}, {n}, {n}), and_want);
  V held(n);
  // And with a held true value yields the truth of a, not its byte, so 2 must come out as 1.
  for (size_t i = 0; i < n; ++i) held[i] = a[i] != 0;
  EXPECT_EQ(logical(LogicalOp::And, a, {1}, {n}, {1}, {n}), held);
  TestTensor t = TestTensor::of(DataType::Bool, {n}, a);
  const Operand in = t.in();
  Output out = t.out();  // in place
  ASSERT_TRUE(not_compute(std::span<const Operand>(&in, 1), std::span<const Output>(&out, 1)).has_value());
  EXPECT_EQ(t.get<uint8_t>(), not_want);
}

TEST(Not, InvertsTruthBytes) {
  TestTensor a = TestTensor::of<uint8_t>(DataType::Bool, {2, 2}, {2, 0, 1, 0});
  // The output has another shape than the {2, 2} input but the same element count, which is what
  // not_compute requires.
  TestTensor o = TestTensor::zeros(DataType::Bool, {4}, 1);
  const Operand in = a.in();
  Output out = o.out();
  ASSERT_TRUE(not_compute(std::span<const Operand>(&in, 1), std::span<const Output>(&out, 1)).has_value());
  EXPECT_EQ(o.get<uint8_t>(), (V{0, 1, 0, 1}));
  // A run past the vector body, in place and read with stride 2.
  V bytes(203), want(203);
  // Every third byte is false and the others carry many different nonzero values, so the result
  // depends on truth and not on one particular byte.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i), want[i] = i % 3 == 0;
  TestTensor run = TestTensor::of(DataType::Bool, {203}, bytes);
  Operand run_in = run.in();
  out = run.out();
  ASSERT_TRUE(not_compute(std::span<const Operand>(&run_in, 1), std::span<const Output>(&out, 1)).has_value());
  EXPECT_EQ(run.get<uint8_t>(), want);
  TestTensor wide = TestTensor::of(DataType::Bool, {406}, bytes);
  // 101 elements at stride 2 read indices 0 to 200, within the 203 bytes supplied. The expected
  // value for element i is therefore want[2 * i].
  wide.shape = {101};
  wide.strides = {2};
  TestTensor narrow = TestTensor::zeros(DataType::Bool, {101}, 1);
  run_in = wide.in();
  out = narrow.out();
  ASSERT_TRUE(not_compute(std::span<const Operand>(&run_in, 1), std::span<const Output>(&out, 1)).has_value());
  for (size_t i = 0; i < 101; ++i) EXPECT_EQ(narrow.get<uint8_t>()[i], want[2 * i]) << i;
  TestTensor small = TestTensor::zeros(DataType::Bool, {3}, 1);
  out = small.out();
  // The input is again the {2, 2} tensor from the start of the test, so 4 bytes are produced for
  // an output of 3.
  EXPECT_EQ(not_compute(std::span<const Operand>(&in, 1), std::span<const Output>(&out, 1)).error().message(),
            "kernel execution failed: output byte count 3 does not match produced 4");
}

TEST(Where, SelectsBytesOfAnyWidth) {
  TestTensor c = TestTensor::of<uint8_t>(DataType::Bool, {2, 1}, {1, 0});
  TestTensor x = TestTensor::of<int64_t>(DataType::Int64, {3}, {1, 2, 3});
  TestTensor y = TestTensor::of<int64_t>(DataType::Int64, {}, {-1});
  TestTensor o = TestTensor::zeros(DataType::Int64, {2, 3}, 8);
  const Operand ins[3] = {c.in(), x.in(), y.in()};
  Output out = o.out();
  ASSERT_TRUE(where_compute(ins, std::span<const Output>(&out, 1)).has_value());
  // The condition column picks a whole row at a time: row 0 is true and takes x, row 1 is false
  // and takes the repeated scalar y.
  EXPECT_EQ(o.get<int64_t>(), (std::vector<int64_t>{1, 2, 3, -1, -1, -1}));

  // Complex128 moves 16 bytes per element; rank 0 copies one element.
  TestTensor c0 = TestTensor::of<uint8_t>(DataType::Bool, {}, {0});
  TestTensor x0 = TestTensor::of<uint64_t>(DataType::Complex128, {}, {1, 2});
  TestTensor y0 = TestTensor::of<uint64_t>(DataType::Complex128, {}, {3, 4});
  // Two uint64 words make up one Complex128 element, so the width is set to 16 by hand. Both words
  // of y must arrive below, as the condition is false.
  x0.width = y0.width = 16;
  TestTensor o0 = TestTensor::zeros(DataType::Complex128, {}, 16);
  const Operand ins0[3] = {c0.in(), x0.in(), y0.in()};
  out = o0.out();
  ASSERT_TRUE(where_compute(ins0, std::span<const Output>(&out, 1)).has_value());
  EXPECT_EQ(o0.storage[0], 3u);
  EXPECT_EQ(o0.storage[1], 4u);
}

TEST(Where, Refusals) {
  EXPECT_EQ(where_broadcast_strides(std::vector<uint64_t>{3, 1}, std::vector<uint64_t>{2, 3, 4}).value(),
            (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(where_broadcast_strides(std::vector<uint64_t>{}, std::vector<uint64_t>{2, 3}).value(),
            (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(where_broadcast_strides(std::vector<uint64_t>{2, 5}, std::vector<uint64_t>{2, 3}).error().message(),
            "kernel execution failed: Where: operand shape [2, 5] is not broadcast-compatible with output shape [2, "
            "3]. WHY: axis 1 has extent 5, expected 1 or 3. HOW: reshape the operand to broadcast against the "
            "output.");
  // The operand's axis 0 faces output axis 1, and the message counts in output axes.
  EXPECT_NE(where_broadcast_strides(std::vector<uint64_t>{5}, std::vector<uint64_t>{4, 3}).error().message().find(
                "axis 1 has extent 5, expected 1 or 3"),
            std::string::npos);

  TestTensor c = TestTensor::zeros(DataType::Bool, {2}, 1);
  TestTensor i4 = TestTensor::zeros(DataType::Int4, {2}, 1);
  TestTensor f = TestTensor::zeros(DataType::Float32, {2}, 4);
  Operand ins[3] = {c.in(), i4.in(), i4.in()};
  Output out = i4.out();
  // The dtypes agree with each other here, so the call gets past that check and stops at the
  // missing byte width.
  EXPECT_EQ(where_compute(ins, std::span<const Output>(&out, 1)).error().message(),
            "invalid tensor view: dtype Int4 has no fixed-width byte layout");
  // The branches are still Int4, yet the condition's dtype is what gets reported, because it is
  // checked before the width.
  ins[0] = f.in();
  EXPECT_EQ(where_compute(ins, std::span<const Output>(&out, 1)).error().message(),
            "kernel execution failed: Where: condition must be Bool, got Float32. WHY: `Where` selects on a boolean "
            "mask. HOW: pass a Bool condition tensor.");
  ins[0] = c.in();
  ins[1] = f.in();
  EXPECT_EQ(where_compute(ins, std::span<const Output>(&out, 1)).error().message(),
            "kernel execution failed: Where: branch dtypes Float32/Int4 must match output dtype Int4. WHY: both "
            "branches feed one typed output. HOW: cast x and y to the output dtype.");
  // A view that failed its own checks (here: fewer strides than axes) is
  // reported as such; its strides are never used.
  TestTensor xf = TestTensor::zeros(DataType::Float32, {2, 2}, 4);
  Operand broken = xf.in();
  broken.strides = broken.strides.first(1);
  broken.invalid = EpError::invalid_view("rank mismatch: shape has 2 dims but strides has 1");
  TestTensor of = TestTensor::zeros(DataType::Float32, {2, 2}, 4);
  // The shapes are all compatible with the {2, 2} output, so the shape check passes and the
  // recorded view error is what comes back.
  const Operand b_ins[3] = {c.in(), broken, xf.in()};
  out = of.out();
  EXPECT_EQ(where_compute(b_ins, std::span<const Output>(&out, 1)).error().message(),
            "invalid tensor view: rank mismatch: shape has 2 dims but strides has 1");
  // An empty operand against a rank-0 output has no element to select.
  TestTensor empty = TestTensor::zeros(DataType::Float32, {0}, 4);
  TestTensor scalar = TestTensor::zeros(DataType::Float32, {}, 4);
  TestTensor c0 = TestTensor::zeros(DataType::Bool, {}, 1);
  const Operand e_ins[3] = {c0.in(), empty.in(), scalar.in()};
  out = scalar.out();
  // Only the refusal is checked, not its text. The scalar tensor serves as both y and the output
  // in this call.
  EXPECT_FALSE(where_compute(e_ins, std::span<const Output>(&out, 1)).has_value());
}

TEST(WriteBytes, ContiguousStridedAndRefusals) {
  TestTensor t = TestTensor::zeros(DataType::Float32, {2, 3}, 4);
  t.strides = {1, 2};  // transposed
  std::vector<float> vals{0, 1, 2, 3, 4, 5};
  ASSERT_TRUE(write_bytes(t.out(), std::as_bytes(std::span<const float>(vals))).has_value());
  const float* mem = reinterpret_cast<const float*>(t.storage.data());
  // With strides {1, 2} element (r, c) lands at r + 2c, so row-major values 1 and 2 go to slots 2
  // and 4, and 3 goes to slot 1.
  EXPECT_EQ((std::vector<float>(mem, mem + 6)), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  TestTensor r0 = TestTensor::zeros(DataType::Float32, {}, 4);
  std::vector<std::byte> eight(8);
  // Rank 0 still means one element, so the output holds 4 bytes and 8 are too many.
  EXPECT_EQ(write_bytes(r0.out(), eight).error().message(),
            "kernel execution failed: output byte count 4 does not match produced 8");
  TestTensor u4 = TestTensor::zeros(DataType::Uint4, {2}, 1);
  // The source is empty, yet the dtype is what gets refused: the byte layout is examined before
  // any count could be compared.
  EXPECT_EQ(write_bytes(u4.out(), std::span<const std::byte>()).error().message(),
            "invalid tensor view: dtype Uint4 has no fixed-width byte layout");
  TestTensor zero = TestTensor::zeros(DataType::Float32, {2, 0}, 4);
  // An extent of 0 leaves no bytes to write, and an empty source matches that.
  EXPECT_TRUE(write_bytes(zero.out(), std::span<const std::byte>()).has_value());
  TestTensor b = TestTensor::zeros(DataType::Bool, {3}, 1);
  std::vector<std::byte> raw{std::byte{0}, std::byte{1}, std::byte{2}};
  ASSERT_TRUE(write_bytes(b.out(), raw).has_value());
  // Bytes are copied as they are, so a 2 in a Bool tensor stays 2, unlike the results of the
  // logical kernels.
  EXPECT_EQ(b.get<uint8_t>(), (V{0, 1, 2}));
  // Stride 0: the last element in row-major order wins.
  TestTensor s0 = TestTensor::zeros(DataType::Uint8, {3}, 1);
  s0.strides = {0};
  ASSERT_TRUE(write_bytes(s0.out(), raw).has_value());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s0.storage.data())[0], 2);
}

}  // namespace
}  // namespace ostrel::cpu::ew
