/*
 * Checks the elementwise arithmetic kernels through arithmetic_compute and add_compute, both for
 * the values they produce and for the exact text of the errors they return. Inputs are built as
 * TestTensor objects, passed as Operand and Output views from in() and out(), and read back with
 * get. The run, run2 and add helpers serve dense tensors; tests that need strides, an offset,
 * mixed types or output in place set up the tensors themselves. Expected values come from
 * literals, from a scalar rule written out in the test, from the C library's powf, or from the
 * same kernel run another way.
 */
#include "ostrel/ep_cpu/kernels/elementwise/arithmetic.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/elementwise/fast_paths.h"
#include "ostrel/ep_cpu/kernels/elementwise/test_tensor.h"
#include "support/half.h"

namespace ostrel::cpu::ew {
namespace {

using ir::DataType;
using testing::TestTensor;

// T must have the storage width of dt, so half types travel as their uint16_t bit patterns. The
// tensors must outlive the compute call, since the operands refer to their memory. A refused call
// is reported by EXPECT_TRUE with the kernel's message, and the helper still returns the output's
// contents.
template <typename T>
std::vector<T> run(ArithmeticOp op, DataType dt, std::vector<std::vector<T>> values,
                   std::vector<std::vector<uint64_t>> shapes, std::vector<uint64_t> out_shape) {
  std::vector<TestTensor> ins;
  for (size_t i = 0; i < values.size(); ++i) ins.push_back(TestTensor::of(dt, shapes[i], values[i]));
  std::vector<Operand> ops;
  // Views are taken in a second loop, after ins has stopped growing, because a reallocation while
  // filling it could move the tensors they refer to.
  for (auto& t : ins) ops.push_back(t.in());
  TestTensor out = TestTensor::zeros(dt, out_shape, sizeof(T));
  Output o = out.out();
  auto r = arithmetic_compute(op, ops, std::span<const Output>(&o, 1));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<T>();
}

// The length of a gives both shapes and the output, so b must hold as many values; a shorter
// operand to be broadcast has to go through run with its own shape.
template <typename T>
std::vector<T> run2(ArithmeticOp op, DataType dt, std::vector<T> a, std::vector<T> b) {
  const uint64_t n = a.size();
  return run<T>(op, dt, {a, b}, {{n}, {n}}, {n});
}

// The counterpart of run2 for add_compute, which takes no op argument; both lists must again have
// equal length.
template <typename T>
std::vector<T> add(DataType dt, std::vector<T> a, std::vector<T> b) {
  const uint64_t n = a.size();
  TestTensor ta = TestTensor::of(dt, {n}, a), tb = TestTensor::of(dt, {n}, b);
  TestTensor out = TestTensor::zeros(dt, {n}, sizeof(T));
  const Operand ops[2] = {ta.in(), tb.in()};
  Output o = out.out();
  auto r = add_compute(ops, std::span<const Output>(&o, 1));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<T>();
}

// These two give the bit patterns of a value in Float16 and BFloat16, so expected results can be
// written as numbers: h(65504) is the largest finite Float16.
uint16_t h(float v) { return support::f32_to_f16_bits(v); }
uint16_t bh(float v) { return support::f32_to_bf16_bits(v); }

TEST(Arithmetic, IntegerRules) {
  // Division truncates toward zero, so -7 / 2 is -3 and not the floor, -4. A zero divisor gives 0,
  // and the minimum divided by -1, whose true quotient does not fit, stays the minimum.
  EXPECT_EQ(run2<int32_t>(ArithmeticOp::Div, DataType::Int32, {7, -7, 5, std::numeric_limits<int32_t>::min()},
                          {-2, 2, 0, -1}),
            (std::vector<int32_t>{-3, -3, 0, std::numeric_limits<int32_t>::min()}));
  // Integer results are kept modulo the type's range: 3 - 5 is -2, stored as 254, and 200 * 2 is
  // 400, stored as 400 - 256 = 144.
  EXPECT_EQ(run2<uint8_t>(ArithmeticOp::Sub, DataType::Uint8, {3}, {5}), std::vector<uint8_t>{254});
  EXPECT_EQ(run2<uint8_t>(ArithmeticOp::Mul, DataType::Uint8, {200}, {2}), std::vector<uint8_t>{144});
  EXPECT_EQ(run2<uint8_t>(ArithmeticOp::Div, DataType::Uint8, {9}, {0}), std::vector<uint8_t>{0});
  // Twice the maximum is 2^64 - 2, whose low 64 bits read as -2 in a signed type.
  EXPECT_EQ(run2<int64_t>(ArithmeticOp::Mul, DataType::Int64, {std::numeric_limits<int64_t>::max()}, {2}),
            std::vector<int64_t>{-2});
  EXPECT_EQ(run2<int16_t>(ArithmeticOp::Min, DataType::Int16, {-5, 7}, {3, 2}), (std::vector<int16_t>{-5, 2}));
  // Read as signed, 0x80000000 would be negative and lose to 1, so this pins the unsigned
  // comparison.
  EXPECT_EQ(run2<uint32_t>(ArithmeticOp::Max, DataType::Uint32, {0x80000000u, 1}, {1, 2}),
            (std::vector<uint32_t>{0x80000000u, 2}));
}

TEST(Add, WrapsIntegersAndRoundsHalvesOnce) {
  EXPECT_EQ(add<int8_t>(DataType::Int8, {100}, {100}), std::vector<int8_t>{-56});
  EXPECT_EQ(add<uint8_t>(DataType::Uint8, {200}, {100}), std::vector<uint8_t>{44});
  EXPECT_EQ(add<int32_t>(DataType::Int32, {std::numeric_limits<int32_t>::max()}, {1}),
            std::vector<int32_t>{std::numeric_limits<int32_t>::min()});
  EXPECT_EQ(add<uint64_t>(DataType::Uint64, {~uint64_t{0}}, {1}), std::vector<uint64_t>{0});
  // Float16 values from 2048 to 4096 are 2 apart, so 2049 and 2051 are ties and go to the even
  // neighbours, 2048 and 2052. At the top, 65519 lies below the midpoint 65520 and rounds back to
  // 65504, while 65520 itself rounds to infinity, 0x7C00.
  EXPECT_EQ(add<uint16_t>(DataType::Float16, {h(2048), h(2048), h(65504), h(65504)}, {h(1), h(3), h(15), h(16)}),
            (std::vector<uint16_t>{h(2048), h(2052), h(65504), 0x7C00}));
  // BFloat16 keeps 8 significant bits, so values from 256 to 512 are 2 apart: 257 ties to 256 and
  // 259 ties to 260.
  EXPECT_EQ(add<uint16_t>(DataType::BFloat16, {bh(256), bh(256)}, {bh(1), bh(3)}),
            (std::vector<uint16_t>{bh(256), bh(260)}));
  // 0x7F81 is a signaling NaN: its exponent is all ones, but the quiet bit 0x0040 is clear. The
  // mask below checks the exponent and the quiet bit and leaves sign and payload open.
  const auto nan = add<uint16_t>(DataType::BFloat16, {0x7F81}, {bh(1)});
  EXPECT_EQ(nan[0] & 0x7FC0, 0x7FC0);  // a quiet NaN
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(add<float>(DataType::Float32, {inf}, {-inf})[0]));
}

TEST(Arithmetic, HalfTypesAccumulateInSinglePrecision) {
  // The first two operands add up to 131008, beyond the Float16 range. Rounding after each step
  // would give infinity there; a running total in f32 comes back to 65504 with the third operand.
  EXPECT_EQ(run<uint16_t>(ArithmeticOp::Sum, DataType::Float16, {{h(65504)}, {h(65504)}, {h(-65504)}},
                          {{1}, {1}, {1}}, {1}),
            std::vector<uint16_t>{h(65504)});
  // 7 / 3 is rounded once at the end. Float16 values between 2 and 4 are 1/512 apart, and the
  // nearest to 2.3333 is 1195/512 = 2.333984375.
  const auto mean = run<uint16_t>(ArithmeticOp::Mean, DataType::Float16, {{h(1)}, {h(2)}, {h(4)}}, {{1}, {1}, {1}}, {1});
  EXPECT_EQ(support::f16_bits_to_f32(mean[0]), 2.333984375f);
  // Sum of [1, 2, 3] with a rank-0 operand.
  EXPECT_EQ(run<float>(ArithmeticOp::Sum, DataType::Float32, {{1, 2, 3}, {10}}, {{3}, {}}, {3}),
            (std::vector<float>{11, 12, 13}));
  // With a single operand the divisor is 1, so Mean returns the input unchanged; the count is of
  // operands, not of elements.
  EXPECT_EQ(run<double>(ArithmeticOp::Mean, DataType::Float64, {{3, 5}}, {{2}}, {2}), (std::vector<double>{3, 5}));
}

TEST(Arithmetic, MinMaxNanAndSignedZero) {
  const float nan = std::bit_cast<float>(0xFFC01234u);  // negative, with payload
  // The NaN is the second operand here and the first one for Min below, so it has to win from
  // either side. Results are compared as bits because NaN never equals itself and -0 equals +0.
  const auto mx = run2<float>(ArithmeticOp::Max, DataType::Float32, {1.0f, -0.0f}, {nan, 0.0f});
  // The sign and payload of the input NaN are dropped: the result is the positive quiet NaN with
  // an empty payload.
  EXPECT_EQ(std::bit_cast<uint32_t>(mx[0]), 0x7FC00000u);
  // Max of -0 and +0 is +0, and Min below gives -0, although the two compare equal.
  EXPECT_EQ(std::bit_cast<uint32_t>(mx[1]), 0x00000000u);
  const auto mn = run2<float>(ArithmeticOp::Min, DataType::Float32, {nan, 0.0f}, {1.0f, -0.0f});
  EXPECT_EQ(std::bit_cast<uint32_t>(mn[0]), 0x7FC00000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(mn[1]), 0x80000000u);
  const auto md = run2<double>(ArithmeticOp::Max, DataType::Float64, {std::nan("")}, {1.0});
  EXPECT_EQ(std::bit_cast<uint64_t>(md[0]), 0x7FF8000000000000u);
}

// Min and Max of every pair of awkward values, over runs long enough for the
// vector bodies and their tails, in each layout (both walking, either held,
// strided) and with a third operand, against the rule on widened values.
template <typename T, typename C, typename Widen, typename Narrow>
void check_min_max(DataType dt, std::vector<T> vals, Widen widen, Narrow narrow) {
  // The reference for one pair. Two equal values can differ in their bits only as signed zeros, so
  // the sign decides: for Min with a = +0 and b = -0, signbit(a) is false, differs from is_min,
  // and b is taken. For an integer C the NaN branch is never entered.
  auto rule = [](bool is_min, C a, C b) -> C {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<C>::quiet_NaN();
    if (a == b) return std::signbit(a) == is_min ? a : b;
    return (a < b) == is_min ? a : b;
  };
  // The indices i % m and i / m run through the m * m pairs, and 5 more elements start over. The
  // value lists used give lengths of 126, 69, 86 and 30, none a multiple of 4, which leaves a tail
  // behind a vector body of four or more lanes.
  const size_t m = vals.size(), n = m * m + 5;
  std::vector<T> a(n), b(n), c(n), a2(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // a2 holds the values of a at even positions and zeros between them, so a kernel that ignored
    // the stride would read zeros and fail.
    a[i] = a2[2 * i] = vals[i % m];
    b[i] = vals[(i / m) % m];
    c[i] = vals[(i * 5 + 3) % m];
  }
  // Turns each element into an integer so that vectors holding NaNs and signed zeros can be
  // compared exactly. u starts at 0 because memcpy fills just sizeof(T) of its bytes.
  auto bits = [](const std::vector<T>& v) {
    std::vector<uint64_t> out;
    for (T x : v) {
      uint64_t u = 0;
      std::memcpy(&u, &x, sizeof(T));
      out.push_back(u);
    }
    return out;
  };
  for (ArithmeticOp op : {ArithmeticOp::Min, ArithmeticOp::Max}) {
    const bool is_min = op == ArithmeticOp::Min;
    // Operands come in as functions of the index, so a walking vector and a held value share this
    // code. The third operand is folded in on the wide type, and the result is narrowed once at
    // the end.
    auto want = [&](auto first, auto second, const std::vector<T>* third) {
      std::vector<T> w(n);
      for (size_t i = 0; i < n; ++i) {
        C r = rule(is_min, widen(first(i)), widen(second(i)));
        if (third) r = rule(is_min, r, widen((*third)[i]));
        w[i] = narrow(r);
      }
      return bits(w);
    };
    // The returned function refers to v rather than copying it, so it must not outlive the vector;
    // here it is used within the same statement.
    auto at = [](const std::vector<T>& v) { return [&v](size_t i) { return v[i]; }; };
    // The name is later streamed as a C string, which needs the characters behind the view to end
    // in a null.
    const char* name = arithmetic_op_name(op).data();
    EXPECT_EQ(bits(run<T>(op, dt, {a, b}, {{n}, {n}}, {n})), want(at(a), at(b), nullptr)) << name;
    EXPECT_EQ(bits(run<T>(op, dt, {a, b, c}, {{n}, {n}, {n}}, {n})), want(at(a), at(b), &c)) << name << " x3";
    for (T s : vals) {
      auto held = [s](size_t) { return s; };
      // The held second operand has rank 0, while the held first operand in the next check has
      // shape {1}, so both spellings of a broadcast scalar are covered.
      EXPECT_EQ(bits(run<T>(op, dt, {a, {s}}, {{n}, {}}, {n})), want(at(a), held, nullptr)) << name << " held";
      EXPECT_EQ(bits(run<T>(op, dt, {{s}, b}, {{1}, {n}}, {n})), want(held, at(b), nullptr)) << name << " held";
    }
    // The tensor is created over 2 * n stored elements and then narrowed to n elements with stride
    // 2. Strides count elements, not bytes.
    TestTensor ta = TestTensor::of(dt, {2 * n}, a2), tb = TestTensor::of(dt, {n}, b);
    ta.shape = {n};
    ta.strides = {2};
    TestTensor out = TestTensor::zeros(dt, {n}, sizeof(T));
    const Operand ops[2] = {ta.in(), tb.in()};
    const Output o = out.out();
    ASSERT_TRUE(arithmetic_compute(op, ops, std::span<const Output>(&o, 1)).has_value());
    EXPECT_EQ(bits(out.get<T>()), want(at(a), at(b), nullptr)) << name << " strided";
  }
}

TEST(Arithmetic, MinMaxRunsFollowTheNanAndZeroRule) {
  const float inf = std::numeric_limits<float>::infinity();
  // Besides ordinary values, the list has a negative NaN with a payload, a signaling NaN
  // (0x7F800001) and the smallest subnormal, which would turn into zero if subnormals were
  // flushed.
  check_min_max<float, float>(DataType::Float32,
                              {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, inf, -inf, NAN, std::bit_cast<float>(0xFFC01234u),
                               std::bit_cast<float>(0x7F800001u), std::numeric_limits<float>::denorm_min()},
                              [](float x) { return x; }, [](float x) { return x; });
  check_min_max<double, double>(DataType::Float64, {0.0, -0.0, 3.0, -3.0, INFINITY, -INFINITY, -NAN, 5e-324},
                                [](double x) { return x; }, [](double x) { return x; });
  // The patterns are both zeros, 1 and -1, both infinities, a NaN with a payload, a negative
  // signaling NaN and the smallest subnormal. A BFloat16 is the upper half of an f32, so widening
  // by a shift of 16 is exact.
  check_min_max<uint16_t, float>(
      DataType::BFloat16, {0x0000, 0x8000, 0x3F80, 0xBF80, 0x7F80, 0xFF80, 0x7FC1, 0xFF81, 0x0001},
      [](uint16_t p) { return std::bit_cast<float>(uint32_t{p} << 16); },
      [](float x) { return bh(x); });
  check_min_max<int16_t, int16_t>(DataType::Int16, {0, -1, 1, 32767, -32768}, [](int16_t x) { return x; },
                                  [](int16_t x) { return x; });
}

TEST(Pow, Table) {
  // Integer powers convert the real result: 2 to the -1 is 0.5 and truncates to 0, while 0 to the
  // -1 is infinite and becomes the type's maximum.
  EXPECT_EQ(run2<int32_t>(ArithmeticOp::Pow, DataType::Int32, {2, 0}, {-1, -1}),
            (std::vector<int32_t>{0, std::numeric_limits<int32_t>::max()}));
  // Pow saturates where Mul wraps: 2 to the 10 is 1024 and becomes 255, not 0, while 2 to the 7
  // still fits as 128.
  EXPECT_EQ(run2<uint8_t>(ArithmeticOp::Pow, DataType::Uint8, {2, 2}, {10, 7}), (std::vector<uint8_t>{255, 128}));
  // The first power is exactly -128 and fits; the second is -512 and is clamped to the same value.
  EXPECT_EQ(run2<int8_t>(ArithmeticOp::Pow, DataType::Int8, {-2, -2}, {7, 9}), (std::vector<int8_t>{-128, -128}));
  EXPECT_EQ(run2<int16_t>(ArithmeticOp::Pow, DataType::Int16, {10}, {5}), std::vector<int16_t>{32767});
  const int64_t big = (int64_t{1} << 53) + 1;
  // 2^53 + 1 has no double of its own and rounds to 2^53, so even exponent 1 loses the last bit;
  // integer powers are expected to go through double.
  EXPECT_EQ(run2<int64_t>(ArithmeticOp::Pow, DataType::Int64, {big}, {1}), std::vector<int64_t>{int64_t{1} << 53});
  // 32768 is a Float16 value, but 65536 is past the largest finite one and becomes infinity.
  EXPECT_EQ(run2<uint16_t>(ArithmeticOp::Pow, DataType::Float16, {h(2), h(2)}, {h(15), h(16)}),
            (std::vector<uint16_t>{h(32768), 0x7C00}));
  // 243 fits in 8 significant bits. 3 to the 6 is 729, and BFloat16 values between 512 and 1024
  // are 4 apart, so it rounds to 728.
  EXPECT_EQ(run2<uint16_t>(ArithmeticOp::Pow, DataType::BFloat16, {bh(3), bh(3)}, {bh(5), bh(6)}),
            (std::vector<uint16_t>{bh(243), bh(728)}));

  // Mixed base and exponent types, with broadcasting.
  TestTensor base = TestTensor::of<float>(DataType::Float32, {3}, {1, 2, 3});
  // The exponent may have a type of its own: a single Int64 value is broadcast over three Float32
  // bases, and the output keeps the base's type.
  TestTensor e = TestTensor::of<int64_t>(DataType::Int64, {1}, {2});
  TestTensor out = TestTensor::zeros(DataType::Float32, {3}, 4);
  Operand ops[2] = {base.in(), e.in()};
  Output o = out.out();
  ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Pow, ops, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(out.get<float>(), (std::vector<float>{1, 4, 9}));

  // Int32 base with a Float32 exponent 0.5: NaN gives 0. Exponent 0 gives 1,
  // even for a NaN base; an integer base with a NaN exponent gives 0 except 1.
  TestTensor ib = TestTensor::of<int32_t>(DataType::Int32, {3}, {-8, 1, 5});
  TestTensor fe = TestTensor::of<float>(DataType::Float32, {3}, {0.5f, NAN, NAN});
  TestTensor iout = TestTensor::zeros(DataType::Int32, {3}, 4);
  ops[0] = ib.in();
  ops[1] = fe.in();
  o = iout.out();
  ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Pow, ops, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(iout.get<int32_t>(), (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(run2<float>(ArithmeticOp::Pow, DataType::Float32, {NAN}, {0})[0], 1.0f);
}

// The library's powf, called so that the compiler cannot fold a constant
// exponent 2 into x * x.
float (*volatile library_powf)(float, float) = &::powf;

// Squares and cubes take a vector path: powf's bits for special values,
// values whose powers sit at f32 rounding midpoints (4097 squared, 257
// cubed) or leave the normal range, powers that glibc's powf rounds away
// from the exact one (0x1.802d42 squared and 0x1.002c4c cubed at any scale,
// and tiny results), an odd count, a base broadcast from a row, a strided
// base and a run in place.
TEST(Pow, Float32SquaresAndCubesMatchPowfBitForBit) {
  for (const float exponent : {2.0f, 3.0f}) {
    // 4097 squared is 16785409, odd in a range where f32 values are 2 apart, hence an exact tie;
    // 257 cubed, 16974593, is another. 1e20 squared overflows to infinity. 0x1p-42 cubed is
    // 2^-126, the smallest normal value, and 0x1p-50 cubed is 2^-150, half the smallest subnormal.
    std::vector<float> base = {0.0f,   -0.0f,        1.0f,          -3.0f,           NAN,           INFINITY,
                               -INFINITY, 1e-20f,    1e20f,         3e-39f,          0x1.000002p0f, 4097.0f,
                               -4097.0f, 1.5f,       0x1p63f,       0x1.fffffep63f,  0x1.802d42p-10f, -0x1.802d42p+10f,
                               0x1.802d42p-61f, 0x1.802d42p-63f, 0x1.8p-74f, 0x1.4p-73f,
                               257.0f,   -257.0f,    0x1.002c4cp0f, -0x1.002c4cp+20f, 0x1.002c4cp-30f, 0x1.0068e4p-45f,
                               0x1p42f,  0x1.fffffep41f, 0x1p-42f,  0x1p-50f};
    // With the 32 values above this makes 133, and 601 copies make 79933. Both counts are odd, so
    // each run leaves a tail.
    for (int i = 0; i < 101; ++i) base.push_back(std::sin(static_cast<float>(i)) * static_cast<float>(i * i));
    const uint64_t period = base.size();
    // Once as it is, once repeated past the length the pool's threads share.
    for (const uint64_t copies : {1, 601}) {
      // period still holds the original length, so the values are repeated in the same order and
      // the results of the long run can be checked with the same index rule.
      if (copies > 1) {
        base.resize(period * copies);
        for (uint64_t i = period; i < base.size(); ++i) base[i] = base[i % period];
      }
      const uint64_t n = base.size();
      // The index i % n lets the three rows of a broadcast output be checked against one row of
      // bases. ASSERT_EQ leaves just this lambda, so the other layouts still run after a mismatch.
      auto expect_powf = [&](const std::vector<float>& got, const char* what) {
        for (uint64_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(library_powf(base[i % n], exponent)))
              << what << " " << base[i % n] << " ^ " << exponent;
      };
      // The exponent has rank 0, so one value is held for the whole run.
      TestTensor e = TestTensor::of<float>(DataType::Float32, {}, {exponent});
      for (bool broadcast : {false, true}) {
        TestTensor b = TestTensor::of<float>(DataType::Float32, {1, n}, base);
        const uint64_t rows = broadcast ? 3 : 1;
        TestTensor out = TestTensor::zeros(DataType::Float32, {rows, n}, 4);
        Operand ops[2] = {b.in(), e.in()};
        Output o = out.out();
        ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Pow, ops, std::span<const Output>(&o, 1)).has_value());
        expect_powf(out.get<float>(), broadcast ? "broadcast" : "dense");
      }
      // The gaps between the bases stay 0, which shows up as wrong powers if the stride is not
      // followed.
      std::vector<float> spread(2 * n);
      for (uint64_t i = 0; i < n; ++i) spread[2 * i] = base[i];
      TestTensor strided = TestTensor::of<float>(DataType::Float32, {2 * n}, spread);
      strided.shape = {n};
      strided.strides = {2};
      TestTensor out = TestTensor::zeros(DataType::Float32, {n}, 4);
      Operand ops[2] = {strided.in(), e.in()};
      Output o = out.out();
      ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Pow, ops, std::span<const Output>(&o, 1)).has_value());
      expect_powf(out.get<float>(), "strided");
      // The same tensor is input and output. The expected powers are computed from base, which the
      // kernel does not write to.
      TestTensor same = TestTensor::of<float>(DataType::Float32, {n}, base);
      ops[0] = same.in();
      o = same.out();
      ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Pow, ops, std::span<const Output>(&o, 1)).has_value());
      expect_powf(same.get<float>(), "in place");
    }
  }
}

// Long runs, cut for the pool, give the bits of the same operation over
// short pieces, which run whole on the calling thread.
TEST(Arithmetic, LongRunsCutForThePoolMatchShortPieces) {
  // 70001 gives seventy pieces of 1000 and a last piece of one element.
  const uint64_t n = 70001, piece = 1000;
  std::vector<float> a(n), b(n), c(n);
  for (uint64_t i = 0; i < n; ++i) {
    a[i] = std::sin(static_cast<float>(i)) * 3.0f;
    // NaN at multiples of 17 and, in c, -0 at multiples of 13 put the special cases at changing
    // positions within the pieces.
    b[i] = i % 17 == 0 ? NAN : std::cos(static_cast<float>(i)) * 3.0f;
    c[i] = i % 13 == 0 ? -0.0f : static_cast<float>(i % 7) - 3.0f;
  }
  for (ArithmeticOp op : {ArithmeticOp::Max, ArithmeticOp::Sum, ArithmeticOp::Pow}) {
    const bool three = op == ArithmeticOp::Sum;
    std::vector<std::vector<float>> whole = {a, b};
    if (three) whole.push_back(c);
    // For Pow the exponents come from c, whole numbers from -3 to 3, so negative bases keep real
    // powers; the fractional values of b would turn most of those into NaN.
    if (op == ArithmeticOp::Pow) whole[1] = c;
    std::vector<std::vector<uint64_t>> shapes(whole.size(), {n});
    const std::vector<float> got = run<float>(op, DataType::Float32, whole, shapes, {n});
    for (uint64_t p = 0; p < n; p += piece) {
      const uint64_t m = std::min(piece, n - p);
      std::vector<std::vector<float>> parts;
      for (const auto& v : whole) parts.emplace_back(v.begin() + p, v.begin() + p + m);
      std::vector<std::vector<uint64_t>> part_shapes(parts.size(), {m});
      const std::vector<float> want = run<float>(op, DataType::Float32, parts, part_shapes, {m});
      // memcmp compares the bits, as Max yields NaN wherever b holds one.
      ASSERT_EQ(std::memcmp(got.data() + p, want.data(), m * 4), 0) << static_cast<int>(op) << " at " << p;
    }
  }
  // A scalar exponent without a vector body over a run long enough for the
  // library power's own split.
  const std::vector<float> powers = run<float>(ArithmeticOp::Pow, DataType::Float32, {a, {1.5f}}, {{n}, {}}, {n});
  // Negative elements of a have no real power 1.5 and give NaN, so this too compares bits.
  for (uint64_t i = 0; i < n; ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(powers[i]), std::bit_cast<uint32_t>(library_powf(a[i], 1.5f))) << i;
}

// Runs in place, the output being the first or the second operand, with the
// other operand broadcast from a row, a scalar or the full shape: the bits of
// a run into a separate output.
TEST(Arithmetic, InPlaceRunsMatchSeparateOutputs) {
  const std::vector<uint64_t> full{3, 5};
  std::vector<float> x(15), row(5);
  // The values run from -2 to 3.18, so Pow meets negative bases with fractional exponents and
  // produces NaN as well as numbers.
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.37f * static_cast<float>(i) - 2.0f;
  for (size_t i = 0; i < row.size(); ++i) row[i] = 1.5f + static_cast<float>(i);
  struct Case {
    const char* what;
    std::vector<uint64_t> other_shape;
    std::vector<float> other;
  };
  const Case cases[] = {{"row", {5}, row}, {"scalar", {}, {3.0f}}, {"full", full, std::vector<float>(15, 0.75f)}};
  for (ArithmeticOp op : {ArithmeticOp::Sub, ArithmeticOp::Div, ArithmeticOp::Pow, ArithmeticOp::Max}) {
    for (const Case& c : cases) {
      for (bool output_first : {true, false}) {
        if (!output_first && c.other_shape != full) continue;  // only a full operand can be the output
        // Both tensors are rebuilt for each run, because the run in place overwrites one of them.
        TestTensor a = TestTensor::of<float>(DataType::Float32, full, x);
        TestTensor b = TestTensor::of<float>(DataType::Float32, c.other_shape, c.other);
        TestTensor separate = TestTensor::zeros(DataType::Float32, full, 4);
        Operand ops[2] = {a.in(), b.in()};
        Output o = separate.out();
        // The separate run must come first, while both operands still hold their original values.
        ASSERT_TRUE(arithmetic_compute(op, ops, std::span<const Output>(&o, 1)).has_value());
        TestTensor& target = output_first ? a : b;
        // This output is the memory of one of the operands already in ops, so the kernel reads and
        // writes the same elements.
        Output in_place = target.out();
        ASSERT_TRUE(arithmetic_compute(op, ops, std::span<const Output>(&in_place, 1)).has_value());
        const std::vector<float> want = separate.get<float>(), got = target.get<float>();
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
              << arithmetic_op_name(op) << " " << c.what << (output_first ? " into the first" : " into the second")
              << " at " << i;
      }
    }
  }
}

TEST(Arithmetic, BroadcastShapesAndRank0) {
  // The row {1, 2, 3} is used again for the second row of the output: 40 - 1, 50 - 2, 60 - 3.
  EXPECT_EQ(run<float>(ArithmeticOp::Sub, DataType::Float32, {{10, 20, 30, 40, 50, 60}, {1, 2, 3}}, {{2, 3}, {3}},
                       {2, 3}),
            (std::vector<float>{9, 18, 27, 39, 48, 57}));
  // Each operand repeats along a different axis: the first output row is 1 * {3, 4, 5}, the second
  // 2 * {3, 4, 5}.
  EXPECT_EQ(run<int32_t>(ArithmeticOp::Mul, DataType::Int32, {{1, 2}, {3, 4, 5}}, {{2, 1}, {1, 3}}, {2, 3}),
            (std::vector<int32_t>{3, 4, 5, 6, 8, 10}));
  // The output shape rules: two operands of one element fill an output of four, though their own
  // broadcast shape would be {1}.
  EXPECT_EQ(run<int32_t>(ArithmeticOp::Max, DataType::Int32, {{1}, {7}}, {{1}, {1}}, {4}),
            (std::vector<int32_t>{7, 7, 7, 7}));
  EXPECT_EQ(run<double>(ArithmeticOp::Div, DataType::Float64, {{1}, {4}}, {{}, {}}, {}), std::vector<double>{0.25});
  // Operand with more axes than the output: its first block is used.
  EXPECT_EQ(run<int32_t>(ArithmeticOp::Min, DataType::Int32, {{1, 2, 3, 4, 5, 6}, {9, 0, 9}}, {{2, 3}, {3}}, {3}),
            (std::vector<int32_t>{1, 0, 3}));
}

// Gives "ok" on success and the full error text otherwise, so one EXPECT_EQ checks both the
// outcome and the wording.
std::string failure(ArithmeticOp op, std::vector<TestTensor> ins, std::vector<TestTensor> outs) {
  std::vector<Operand> ops;
  for (auto& t : ins) ops.push_back(t.in());
  std::vector<Output> os;
  for (auto& t : outs) os.push_back(t.out());
  auto r = arithmetic_compute(op, ops, os);
  return r ? "ok" : r.error().message();
}

TEST(Arithmetic, Refusals) {
  auto f32 = [](std::vector<uint64_t> shape) { return TestTensor::zeros(DataType::Float32, shape, 4); };
  auto f64 = [](std::vector<uint64_t> shape) { return TestTensor::zeros(DataType::Float64, shape, 8); };
  auto i32 = [](std::vector<uint64_t> shape) { return TestTensor::zeros(DataType::Int32, shape, 4); };
  EXPECT_EQ(failure(ArithmeticOp::Sub, {f32({1}), f32({1}), f32({1})}, {f32({1})}),
            "kernel execution failed: Sub: expected 2..=2 inputs, got 3");
  // Sum has no upper limit on its operands, and the message prints the bound as the largest 64-bit
  // unsigned value.
  EXPECT_EQ(failure(ArithmeticOp::Sum, {}, {}),
            "kernel execution failed: Sum: expected 1..=18446744073709551615 inputs, got 0");
  EXPECT_EQ(failure(ArithmeticOp::Max, {f32({1})}, {}),
            "kernel execution failed: Max: expected at least 1 output(s), got 0");
  EXPECT_EQ(failure(ArithmeticOp::Mean, {i32({1})}, {i32({1})}),
            "kernel execution failed: Mean: unsupported element type Int32 (WHAT: this CPU kernel was asked to run "
            "Mean on a Int32 tensor). WHY: ONNX does not define Mean for Int32, or arithmetic on it is not "
            "implemented by this execution provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. "
            "Float32) before Mean, or run the op on an EP that implements Int32.");
  EXPECT_EQ(failure(ArithmeticOp::Min, {i32({1})}, {i32({1})}), "ok");
  TestTensor b = TestTensor::zeros(DataType::Bool, {1}, 1);
  // The first 60 characters end just after "Bool ", so this checks the op and the type but not the
  // explanation that follows.
  EXPECT_EQ(failure(ArithmeticOp::Max, {b}, {b}).substr(0, 60),
            "kernel execution failed: Max: unsupported element type Bool ");
  TestTensor out = f32({2});
  out.storage[0] = 0x1234;
  EXPECT_EQ(failure(ArithmeticOp::Min, {f32({2}), f64({2})}, {out}),
            "kernel execution failed: Min: all operands must share one dtype (WHAT: got a Float64 operand alongside "
            "Float32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a "
            "`Cast` so every operand is Float32.");
  EXPECT_EQ(out.storage[0], 0x1234u);  // untouched
  // The output is tied to the base's type, and the exponent's type is checked separately in the
  // next case.
  EXPECT_EQ(failure(ArithmeticOp::Pow, {f32({1}), f32({1})}, {f64({1})}),
            "kernel execution failed: Pow: output dtype must match base dtype");
  EXPECT_EQ(failure(ArithmeticOp::Pow, {f32({1}), b}, {f32({1})}),
            "kernel execution failed: Pow: unsupported exponent dtype Bool");
  // Each operand is checked against the output's shape, not against the other operand: the message
  // names the operand [4] and the output [3].
  EXPECT_EQ(failure(ArithmeticOp::Mul, {f32({4}), f32({3})}, {f32({3})}), "broadcast incompatible: [4] vs [3]");
  // The broadcast check runs even when the output is empty.
  EXPECT_EQ(failure(ArithmeticOp::Max, {i32({0}), i32({2})}, {i32({0})}), "broadcast incompatible: [2] vs [0]");
  // An axis of length 1 also broadcasts to length 0, so there is nothing to compute and the call
  // succeeds.
  EXPECT_EQ(failure(ArithmeticOp::Max, {i32({1}), i32({1})}, {i32({0})}), "ok");
  EXPECT_EQ(failure(ArithmeticOp::Div, {f32({2}), f32({2})}, {f64({2})}),
            "invalid tensor view: expected Float32 output, got Float64");
}

TEST(Add, Refusals) {
  TestTensor a = TestTensor::zeros(DataType::Float32, {2}, 4);
  TestTensor b = TestTensor::zeros(DataType::Int32, {2}, 4);
  TestTensor o = TestTensor::zeros(DataType::Float32, {2}, 4);
  TestTensor o64 = TestTensor::zeros(DataType::Float64, {2}, 8);
  Operand ops[2] = {a.in(), b.in()};
  Output out = o.out();
  auto r = add_compute(ops, std::span<const Output>(&out, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "kernel execution failed: Add: all operands must share one dtype (WHAT: got a Int32 operand alongside "
            "Float32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a "
            "`Cast` so every operand is Float32.");
  // With a as both operands the input types agree, which leaves the Float64 output as the mismatch
  // to report.
  ops[1] = a.in();
  out = o64.out();
  r = add_compute(ops, std::span<const Output>(&out, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid tensor view: expected Float32 output, got Float64");
  // out is still the Float64 tensor, yet the error is about the input count, so the count is
  // checked before the types.
  r = add_compute(std::span<const Operand>(ops, 1), std::span<const Output>(&out, 1));
  EXPECT_EQ(r.error().message(), "kernel execution failed: Add: expected 2..=2 inputs, got 1");
}

}  // namespace
}  // namespace ostrel::cpu::ew

namespace ostrel::cpu::ew {
namespace {

// Element (row-major index k of `out`) of a broadcast operand, by index math.
uint64_t source_index(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& out, uint64_t k) {
  // Splits k into output coordinates, then adds up the operand's own strides. For shape {4, 1} in
  // {4, 6}, k = 13 has coordinates (2, 1); the axis of length 1 adds nothing and the result is 2.
  uint64_t idx = 0, stride = 1, rest = k;
  std::vector<uint64_t> coord(out.size());
  for (size_t a = out.size(); a-- > 0;) {
    coord[a] = rest % out[a];
    rest /= out[a];
  }
  // Axes are aligned from the right, so the operand may have fewer axes than the output but not
  // more. With shape {3} in {2, 3}, k = 4 has coordinates (1, 1) and gives index 1.
  for (size_t a = shape.size(); a-- > 0;) {
    const size_t oa = out.size() - (shape.size() - a);
    idx += (shape[a] == 1 ? 0 : coord[oa]) * stride;
    stride *= shape[a];
  }
  return idx;
}

TEST(Arithmetic, StridedIntegerLayoutsMatchIndexMath) {
  // The flags change how the data lies in memory, not its logical values. transpose_a needs a to
  // have two axes, reverse_b needs b to have one, and strided_out needs an output of three.
  struct Case {
    const char* name;
    std::vector<uint64_t> a, b, out;
    bool transpose_a, reverse_b, strided_out;
  };
  const Case cases[] = {
      {"plain", {4, 6}, {4, 6}, {4, 6}, false, false, false},
      {"transposed a", {6, 4}, {6, 4}, {6, 4}, true, false, false},
      // Large enough to be copied into row-major order before the walk
      // where the pool has threads.
      {"transposed a, copied", {256, 160}, {256, 160}, {256, 160}, true, false, false},
      {"transposed a, copied, b repeated", {256, 160}, {160}, {256, 160}, true, false, false},
      {"reversed b", {3, 5}, {5}, {3, 5}, false, true, false},
      {"outer", {4, 1}, {1, 6}, {4, 6}, false, false, false},
      {"strided output", {2, 3, 4}, {3, 1}, {2, 3, 4}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t na = 1, nb = 1, no = 1;
    for (auto d : c.a) na *= d;
    for (auto d : c.b) nb *= d;
    for (auto d : c.out) no *= d;
    std::vector<int32_t> va(na), vb(nb);
    // a takes values from -100 to 100 and b from -6 to 6, so products stay far inside int32_t.
    // 104729 leaves 1 modulo 13, so b counts up from -6 and an operand of at least 7 elements
    // includes a zero divisor.
    for (uint64_t i = 0; i < na; ++i) va[i] = static_cast<int32_t>(i * 7919 % 201) - 100;
    for (uint64_t i = 0; i < nb; ++i) vb[i] = static_cast<int32_t>(i * 104729 % 13) - 6;
    TestTensor ta = TestTensor::of(DataType::Int32, c.a, va);
    TestTensor tb = TestTensor::of(DataType::Int32, c.b, vb);
    if (c.transpose_a) {
      // Same logical values, column-major storage.
      TestTensor t = TestTensor::zeros(DataType::Int32, c.a, 4);
      // Neighbours in a column are adjacent and neighbours in a row are c.a[0] apart. For shape
      // {6, 4}, element (1, 2) lies at 2 * 6 + 1 = 13 and is taken from va[6].
      t.strides = {1, static_cast<int64_t>(c.a[0])};
      int32_t* mem = reinterpret_cast<int32_t*>(t.storage.data());
      for (uint64_t i = 0; i < c.a[0]; ++i)
        for (uint64_t j = 0; j < c.a[1]; ++j) mem[j * c.a[0] + i] = va[i * c.a[1] + j];
      ta = t;
    }
    if (c.reverse_b) {
      // The values are stored backwards and read from the last element with stride -1, so the
      // kernel sees them in the order of vb. With 5 elements the origin is 4.
      std::vector<int32_t> rev(vb.rbegin(), vb.rend());
      tb = TestTensor::of(DataType::Int32, c.b, rev);
      tb.origin = static_cast<int64_t>(nb) - 1;
      tb.strides = {-1};
    }
    TestTensor out = TestTensor::zeros(DataType::Int32, c.out, 4);
    if (c.strided_out) {
      // The last axis gets twice the room and is written at every other element: shape {2, 3, 4}
      // occupies 48 elements with strides {24, 8, 2}.
      out = TestTensor::zeros(DataType::Int32, {c.out[0], c.out[1], c.out[2] * 2}, 4);
      out.shape = c.out;
      out.strides = {static_cast<int64_t>(c.out[1] * c.out[2] * 2), static_cast<int64_t>(c.out[2] * 2), 2};
    }
    for (ArithmeticOp op : {ArithmeticOp::Sub, ArithmeticOp::Mul, ArithmeticOp::Div, ArithmeticOp::Max}) {
      const Operand ins[2] = {ta.in(), tb.in()};
      const Output o = out.out();
      ASSERT_TRUE(arithmetic_compute(op, ins, std::span<const Output>(&o, 1)).has_value());
      // got is in row-major order of the output's shape whatever its strides, so k can index it
      // directly.
      const auto got = out.get<int32_t>();
      for (uint64_t k = 0; k < no; ++k) {
        const int32_t x = va[source_index(c.a, c.out, k)];
        const int32_t y = vb[source_index(c.b, c.out, k)];
        int32_t want = 0;
        switch (op) {
          case ArithmeticOp::Sub: want = x - y; break;
          case ArithmeticOp::Mul: want = x * y; break;
          // The zero case must be tested first, both because the kernel gives 0 there and because
          // dividing by zero here is undefined.
          case ArithmeticOp::Div: want = y == 0 ? 0 : x / y; break;
          default: want = std::max(x, y); break;
        }
        ASSERT_EQ(got[k], want) << "op " << arithmetic_op_name(op) << " at " << k;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu::ew
