/*
 * Checks the remainder and bitwise kernels against worked values, broadcasting, in-place output
 * and exact refusal texts. The value tests go through small helpers that wrap vectors in test
 * tensors, run the kernel and hand back the output's elements. The refusal tests call the compute
 * functions directly, compare the whole message and then look at marked outputs to see that
 * nothing was written. One test builds Mod from a graph node instead, to cover the way from
 * attribute to result.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"
#include "ostrel/ep_cpu/kernels/elementwise/mod.h"
#include "ostrel/ep_cpu/kernels/elementwise/test_tensor.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"
#include "support/half.h"

namespace ostrel::cpu::ew {
namespace {

using ir::DataType;
using testing::TestTensor;

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the message.
std::string text(const EpResult<void>& r) { return r ? "ok" : r.error().message(); }

// Needed ahead of kXor below, because the Mod broadcasting test also runs one BitwiseXor case.
constexpr int kXorCode = 2;

// The shapes of both operands and of the output, in that order. The helpers' default leaves all
// three empty.
struct Shapes {
  std::vector<uint64_t> a, b, out;
};

// Runs Mod (op < 0, `fmod` from `fmod`) or a bitwise operator; the output
// is of `a`'s type unless `out_dtype` says otherwise.
template <typename T>
EpResult<void> run2(int op, bool fmod, DataType dt, const std::vector<T>& a, const std::vector<T>& b,
                    std::vector<T>* result, Shapes s = {}) {
  // Three empty shapes count as not given: each tensor becomes rank 1, sized by its data, and the
  // output takes the length of `a`. A case where `b` is the longer operand must therefore pass its
  // shapes.
  if (s.a.empty() && s.b.empty() && s.out.empty()) s = {{a.size()}, {b.size()}, {a.size()}};
  TestTensor ta = TestTensor::of(dt, s.a, a), tb = TestTensor::of(dt, s.b, b);
  TestTensor out = TestTensor::zeros(dt, s.out, sizeof(T));
  const Operand ins[2] = {ta.in(), tb.in()};
  const Output o = out.out();
  auto r = op < 0 ? mod_compute(fmod, ins, std::span<const Output>(&o, 1))
                  : bitwise_compute(static_cast<BitwiseOp>(op), ins, std::span<const Output>(&o, 1));
  // Copied out whether or not the call succeeded. A caller interested only in the message may pass
  // null.
  if (result != nullptr) *result = out.get<T>();
  return r;
}

// Runs Mod and expects success. EXPECT is used because gtest's ASSERT macros return without a
// value and so cannot stand in a function that returns a vector.
template <typename T>
std::vector<T> mod(bool fmod, DataType dt, const std::vector<T>& a, const std::vector<T>& b, Shapes s = {}) {
  std::vector<T> res;
  auto r = run2<T>(-1, fmod, dt, a, b, &res, std::move(s));
  EXPECT_TRUE(r.has_value()) << text(r);
  return res;
}

// Expected values are numpy's: np.mod for fmod 0, np.fmod for fmod 1.
template <typename T>
void signed_table(DataType dt) {
  // Read the two lists as columns. The values fit int8_t, so one table serves the four signed
  // widths. The pair of minimum and -1 matters most: its quotient does not fit the type, so the
  // kernel has to answer 0 without dividing.
  const std::vector<T> a{-7, 7, -7, 6, 5, -5, 0, std::numeric_limits<T>::min(), 127};
  const std::vector<T> b{3, -3, -3, -3, 0, 0, -1, -1, 10};
  // For 7 by -3 the truncated remainder 1 opposes the divisor, so -3 is added and gives -2. For -7
  // by -3 the signs agree and -1 stays. 6 by -3 leaves 0, which is not shifted.
  EXPECT_EQ(mod<T>(false, dt, a, b), (std::vector<T>{2, -2, -1, 0, 0, 0, 0, 0, 7})) << fmt::format("{}", dt);
  // Only the first two columns differ from the floored row, since only there does a nonzero
  // remainder oppose its divisor.
  EXPECT_EQ(mod<T>(true, dt, a, b), (std::vector<T>{-1, 1, -1, 0, 0, 0, 0, 0, 7})) << fmt::format("{}", dt);
}

template <typename T>
void unsigned_table(DataType dt) {
  // 200 and 255 have the top bit of a byte set, which catches a loop of the wrong signedness: read
  // as int8_t, 200 is -56 and its remainder by 7 would be 0 instead of 4.
  const std::vector<T> a{200, 7, 0, 255, std::numeric_limits<T>::max()};
  const std::vector<T> b{7, 0, 5, 16, 1};
  for (bool fmod : {false, true}) EXPECT_EQ(mod<T>(fmod, dt, a, b), (std::vector<T>{4, 0, 0, 15, 0})) << fmt::format("{}", dt);
}

// In the closing int8_t pairs, -128 by 127 truncates to -1 and is shifted to 126, while 127 by
// -128 truncates to 127 and is shifted to -1.
TEST(Mod, IntegerSignRulesAndZeroDivisors) {
  signed_table<int8_t>(DataType::Int8);
  signed_table<int16_t>(DataType::Int16);
  signed_table<int32_t>(DataType::Int32);
  signed_table<int64_t>(DataType::Int64);
  unsigned_table<uint8_t>(DataType::Uint8);
  unsigned_table<uint16_t>(DataType::Uint16);
  unsigned_table<uint32_t>(DataType::Uint32);
  unsigned_table<uint64_t>(DataType::Uint64);
  // Floored remainders near the type's limits stay in range.
  EXPECT_EQ(mod<int8_t>(false, DataType::Int8, {-128, 127}, {127, -128}), (std::vector<int8_t>{126, -1}));
}

TEST(Mod, FloatingPoint) {
  const float inf = INFINITY;
  // The pairs cover both dividend signs, a zero divisor, an infinite dividend, an infinite
  // divisor, a negative zero and a NaN, and are checked by index below.
  auto f = mod<float>(true, DataType::Float32, {5.5f, -5.5f, 1, inf, 3, -0.0f, NAN}, {-2, 2, 0, 2, inf, 3, 1});
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_EQ(f[1], -1.5f);
  // NaN compares unequal even to itself, so these three cannot be part of a vector comparison.
  // Unlike the integer loops, a zero divisor gives NaN here, not 0.
  EXPECT_TRUE(std::isnan(f[2]) && std::isnan(f[3]) && std::isnan(f[6]));
  // A finite dividend is returned unchanged when the divisor is infinite.
  EXPECT_EQ(f[4], 3.0f);
  // -0.0 equals 0, so only signbit shows that the dividend's sign survived.
  EXPECT_TRUE(f[5] == 0 && std::signbit(f[5]));
  auto d = mod<double>(true, DataType::Float64, {-5.5, 1e300}, {2, 7});
  EXPECT_EQ(d[0], -1.5);
  EXPECT_EQ(d[1], std::fmod(1e300, 7.0));
  // Float16 7.5 mod 2 = 1.5; BFloat16 -5.5 mod 2 = -1.5; a signalling NaN comes out quiet.
  EXPECT_EQ(mod<uint16_t>(true, DataType::Float16, {0x4780}, {0x4000}), (std::vector<uint16_t>{0x3E00}));
  // 0x7F81 has all exponent bits set and a nonzero fraction whose top bit is clear, which makes it
  // a signalling NaN.
  auto bf = mod<uint16_t>(true, DataType::BFloat16, {0xC0B0, 0x7F81}, {0x4000, 0x4000});
  EXPECT_EQ(bf[0], 0xBFC0);
  // The mask keeps the exponent and the quiet bit. The sign and the rest of the payload are left
  // open.
  EXPECT_EQ(bf[1] & 0x7FC0, 0x7FC0);
}

TEST(Mod, Broadcasting) {
  // The column [7, 14] meets the row [2, 3, 4]: 7 gives 1, 1, 3 and 14 gives 0, 2, 2.
  EXPECT_EQ(mod<int32_t>(true, DataType::Int32, {7, 14}, {2, 3, 4}, {{2, 1}, {3}, {2, 3}}),
            (std::vector<int32_t>{1, 1, 3, 0, 2, 2}));
  EXPECT_EQ(mod<int32_t>(false, DataType::Int32, {-7}, {3}, {{}, {}, {}}), (std::vector<int32_t>{2}));
  // An axis of length 0 in the output is no error; the call succeeds and yields nothing.
  EXPECT_EQ(mod<int32_t>(false, DataType::Int32, {}, {3}, {{0, 2}, {1}, {0, 2}}), (std::vector<int32_t>{}));
  std::vector<int32_t> res;
  EXPECT_EQ(text(run2<int32_t>(-1, false, DataType::Int32, {1, 2, 3, 4}, {1, 2, 3}, &res, {{4}, {3}, {4}})),
            "broadcast incompatible: [3] vs [4]");
  // An operand without elements has nothing to repeat into a rank-0 output
  // (or past a leading axis the output lacks): refused, never read.
  EXPECT_EQ(text(run2<int32_t>(-1, true, DataType::Int32, {}, {3}, &res, {{0}, {}, {}})),
            "kernel execution failed: Mod: operand of shape [0] has no elements to broadcast to output shape []");
  // This is the leading-axis case: the trailing 3 matches the output, but the operand has one more
  // axis in front, of length 0.
  EXPECT_EQ(text(run2<int32_t>(kXorCode, false, DataType::Int32, {5, 6, 7}, {}, &res, {{3}, {0, 3}, {3}})),
            "kernel execution failed: BitwiseXor: operand of shape [0, 3] has no elements to broadcast to output "
            "shape [3]");
}

TEST(Mod, InPlaceOverDividend) {
  TestTensor a = TestTensor::of<int32_t>(DataType::Int32, {4}, {-7, 7, 9, 10});
  TestTensor b = TestTensor::of<int32_t>(DataType::Int32, {1}, {-3});
  const Operand ins[2] = {a.in(), b.in()};
  // The output is a view of the dividend's own storage, so each remainder replaces the element it
  // came from. The result holds only if an element is read before it is overwritten. 10 by -3, for
  // example, truncates to 1 and is shifted to -2.
  const Output o = a.out();
  ASSERT_TRUE(mod_compute(false, ins, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(a.get<int32_t>(), (std::vector<int32_t>{-1, -2, 0, -2}));
}

// The placeholders alternate operator and type, so the last names the type.
const std::string kUnsupportedTail =
    " (WHAT: this CPU kernel was asked to run {0} on a {1} tensor). WHY: ONNX does not define {0} for {1}, or "
    "arithmetic on it is not implemented by this execution provider. HOW: insert a `Cast` to a supported numeric "
    "dtype (e.g. Float32) before {0}, or run the op on an EP that implements {1}.";

std::string unsupported(const std::string& op, const std::string& type) {
  std::string t = kUnsupportedTail;
  for (auto [key, val] : {std::pair<std::string, std::string>{"{0}", op}, {"{1}", type}}) {
    // The search restarts at the front until no placeholder is left. It ends only because the
    // inserted names do not contain the placeholder themselves.
    for (size_t p; (p = t.find(key)) != std::string::npos;) t.replace(p, key.size(), val);
  }
  return "kernel execution failed: " + op + ": unsupported element type " + type + t;
}

// `want` is the type of the first operand, which the others are measured against, and `got` is the
// type that differs.
std::string mixed(const std::string& op, const std::string& got, const std::string& want) {
  return "kernel execution failed: " + op + ": all operands must share one dtype (WHAT: got a " + got +
         " operand alongside " + want +
         "). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a `Cast` so "
         "every operand is " + want + ".";
}

TEST(Mod, Refusals) {
  TestTensor f = TestTensor::of<float>(DataType::Float32, {1}, {1});
  TestTensor bl = TestTensor::of<uint8_t>(DataType::Bool, {1}, {1});
  TestTensor i32 = TestTensor::of<int32_t>(DataType::Int32, {1}, {1});
  TestTensor i64 = TestTensor::of<int64_t>(DataType::Int64, {1}, {1});
  // 1 mod 1 is 0, so 42 cannot come from these operands; if it is still there at the end, the
  // refused calls wrote nothing.
  TestTensor out32 = TestTensor::of<int32_t>(DataType::Int32, {1}, {42});
  TestTensor out64 = TestTensor::of<int64_t>(DataType::Int64, {1}, {42});
  auto call = [](bool fmod, std::vector<Operand> ins, std::vector<Output> outs) {
    return text(mod_compute(fmod, ins, outs));
  };
  EXPECT_EQ(call(false, {f.in(), f.in()}, {out32.out()}),
            "kernel execution failed: Mod: fmod=0 requires an integer dtype, got Float32; floating-point Mod "
            "requires fmod=1");
  // Bool has no integer loop, so with the flag clear it gets the same text as a float. With the
  // flag set, the next check, it gets the general unsupported-type text.
  EXPECT_EQ(call(false, {bl.in(), bl.in()}, {out32.out()}),
            "kernel execution failed: Mod: fmod=0 requires an integer dtype, got Bool; floating-point Mod requires "
            "fmod=1");
  EXPECT_EQ(call(true, {bl.in(), bl.in()}, {out32.out()}), unsupported("Mod", "Bool"));
  EXPECT_EQ(call(true, {i32.in(), i64.in()}, {out32.out()}), mixed("Mod", "Int64", "Int32"));
  EXPECT_EQ(call(true, {i32.in()}, {out32.out()}), "kernel execution failed: Mod: expected 2..=2 inputs, got 1");
  EXPECT_EQ(call(true, {i32.in(), i32.in(), i32.in()}, {out32.out()}),
            "kernel execution failed: Mod: expected 2..=2 inputs, got 3");
  // The counts are checked before an operand or output is indexed, so an empty output list is
  // reported and not read.
  EXPECT_EQ(call(true, {i32.in(), i32.in()}, {}), "kernel execution failed: Mod: expected at least 1 output(s), got 0");
  // mod_compute does not compare the output's type itself. This refusal comes from
  // run_same_type_binary, which is why its wording differs from the others.
  EXPECT_EQ(call(true, {i32.in(), i32.in()}, {out64.out()}), "invalid tensor view: expected Int32 output, got Int64");
  EXPECT_EQ(out64.get<int64_t>(), (std::vector<int64_t>{42}));
  EXPECT_EQ(out32.get<int32_t>(), (std::vector<int32_t>{42}));
}

// An empty optional leaves the attribute out altogether, which is a different case from storing 0.
ir::Node mod_node(std::optional<ir::AttributeValue> fmod) {
  ir::Node node;
  node.op_type = "Mod";
  if (fmod) node.attributes.emplace("fmod", *fmod);
  return node;
}

TEST(Mod, FactoryReadsFmod) {
  auto refusal = [](std::optional<ir::AttributeValue> v) {
    auto k = build_mod_kernel(mod_node(std::move(v)));
    return k ? std::string("ok") : k.error().message();
  };
  EXPECT_EQ(refusal(ir::AttributeValue::Int{2}), "kernel execution failed: Mod: `fmod` must be 0 or 1, got 2");
  EXPECT_EQ(refusal(ir::AttributeValue::Int{-1}), "kernel execution failed: Mod: `fmod` must be 0 or 1, got -1");
  // The value 1 would be allowed, but its kind is not: a Float attribute is refused before its
  // value is looked at.
  EXPECT_EQ(refusal(ir::AttributeValue::Float{1}), "kernel execution failed: Mod: `fmod` must be an integer attribute");

  // The flag decides the convention: -7 mod 3 is 2 floored, -1 truncated.
  for (auto [attr, want] : {std::pair<std::optional<ir::AttributeValue>, int32_t>{std::nullopt, 2},
                            {ir::AttributeValue::Int{0}, 2},
                            {ir::AttributeValue::Int{1}, -1}}) {
    auto k = build_mod_kernel(mod_node(attr));
    ASSERT_TRUE(k.has_value());
    int32_t a = -7, b = 3, o = 0;
    // The views lie directly over the locals, so the kernel's result lands in `o`.
    const ep::TensorView ins[2] = {ep::TensorView::contiguous(&a, 4, DataType::Int32, {}),
                                   ep::TensorView::contiguous(&b, 4, DataType::Int32, {})};
    std::vector<ep::TensorViewMut> outs{ep::TensorViewMut::contiguous(&o, 4, DataType::Int32, {})};
    // `o` starts at 0, which is none of the wanted values, so a kernel that reports success
    // without writing fails the check below.
    ASSERT_TRUE((*k)->execute(ins, outs).has_value());
    EXPECT_EQ(o, want);
  }
}

// These are cast straight to BitwiseOp, so they have to keep the numeric values of its And, Or and
// Xor.
constexpr int kAnd = 0, kOr = 1, kXor = 2;

template <typename T>
std::vector<T> bw(int op, DataType dt, const std::vector<T>& a, const std::vector<T>& b, Shapes s = {}) {
  std::vector<T> res;
  auto r = run2<T>(op, false, dt, a, b, &res, std::move(s));
  EXPECT_TRUE(r.has_value()) << text(r);
  return res;
}

// numpy's bitwise_and / bitwise_or / bitwise_xor of the same pairs.
template <typename T>
void bitwise_table(DataType dt) {
  // 12 and 10 are 1100 and 1010 in binary, giving 8, 14 and 6. The last pair, minimum and maximum,
  // shares no bit and together fills the type, whether signed or unsigned, so And gives 0 while Or
  // and Xor give all ones.
  const std::vector<T> a{12, static_cast<T>(-1), 0, std::numeric_limits<T>::min()};
  const std::vector<T> b{10, 5, static_cast<T>(-1), std::numeric_limits<T>::max()};
  const T m1 = static_cast<T>(-1);
  EXPECT_EQ(bw<T>(kAnd, dt, a, b), (std::vector<T>{8, 5, 0, 0})) << fmt::format("{}", dt);
  EXPECT_EQ(bw<T>(kOr, dt, a, b), (std::vector<T>{14, m1, m1, m1})) << fmt::format("{}", dt);
  // For types narrower than int, ~ works on a promoted value, so the result is cast back to T.
  EXPECT_EQ(bw<T>(kXor, dt, a, b), (std::vector<T>{6, static_cast<T>(~T{5}), m1, m1})) << fmt::format("{}", dt);
}

TEST(Bitwise, AllIntegerWidths) {
  bitwise_table<uint8_t>(DataType::Uint8);
  bitwise_table<int8_t>(DataType::Int8);
  bitwise_table<uint16_t>(DataType::Uint16);
  bitwise_table<int16_t>(DataType::Int16);
  bitwise_table<int32_t>(DataType::Int32);
  bitwise_table<uint32_t>(DataType::Uint32);
  bitwise_table<int64_t>(DataType::Int64);
  bitwise_table<uint64_t>(DataType::Uint64);
  EXPECT_EQ(bw<int8_t>(kXor, DataType::Int8, {-1}, {5}), (std::vector<int8_t>{-6}));
}

TEST(Bitwise, Broadcasting) {
  using V = std::vector<uint8_t>;
  // The row [6, 6, 6] is reused for both rows of the first operand; 5 & 6, for instance, is 4.
  EXPECT_EQ(bw<uint8_t>(kAnd, DataType::Uint8, {1, 2, 3, 4, 5, 6}, {6, 6, 6}, {{2, 3}, {3}, {2, 3}}),
            (V{0, 2, 2, 4, 4, 6}));
  // Both operands are stretched here, each along the axis where its length is 1.
  EXPECT_EQ(bw<uint8_t>(kOr, DataType::Uint8, {1, 2}, {16, 32, 64}, {{2, 1}, {1, 3}, {2, 3}}),
            (V{17, 33, 65, 18, 34, 66}));
  // The output may be larger than both operands: the single pair is repeated to fill four
  // elements.
  EXPECT_EQ(bw<uint8_t>(kXor, DataType::Uint8, {3}, {5}, {{1}, {1}, {4}}), (V{6, 6, 6, 6}));
  EXPECT_EQ(bw<uint8_t>(kXor, DataType::Uint8, {3}, {5}, {{}, {}, {}}), (V{6}));
  EXPECT_EQ(bw<uint8_t>(kAnd, DataType::Uint8, {}, {}, {{0, 3}, {3}, {0, 3}}), (V{}));
  // Lengths 2 and 3 clash even though the output has no elements, so an empty output does not skip
  // the shape check.
  EXPECT_EQ(text(run2<uint8_t>(kAnd, false, DataType::Uint8, {}, {1, 2}, nullptr, {{0, 3}, {2}, {0, 3}})),
            "broadcast incompatible: [2] vs [0, 3]");
}

TEST(Bitwise, InPlaceAndStridedOutput) {
  TestTensor a = TestTensor::of<int32_t>(DataType::Int32, {2, 2}, {1, 2, 3, 4});
  TestTensor b = TestTensor::of<int32_t>(DataType::Int32, {2}, {8, 16});
  const Operand ins[2] = {a.in(), b.in()};
  Output o = a.out();
  ASSERT_TRUE(bitwise_compute(BitwiseOp::Or, ins, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(a.get<int32_t>(), (std::vector<int32_t>{9, 18, 11, 20}));
  // A transposed output is filled through its strides.
  TestTensor t = TestTensor::zeros(DataType::Int32, {2, 2}, 4);
  // Element (r, c) now lies at r + 2c, so memory holds 9, 11, 18, 20 while the check below expects
  // row order. It passes only if writing and reading back both follow the strides.
  t.strides = {1, 2};
  // A fresh source is needed because `a` was overwritten by the in-place run above.
  TestTensor src = TestTensor::of<int32_t>(DataType::Int32, {2, 2}, {1, 2, 3, 4});
  const Operand src_ins[2] = {src.in(), b.in()};
  o = t.out();
  ASSERT_TRUE(bitwise_compute(BitwiseOp::Xor, src_ins, std::span<const Output>(&o, 1)).has_value());
  EXPECT_EQ(t.get<int32_t>(), (std::vector<int32_t>{9, 18, 11, 20}));
}

TEST(Bitwise, Not) {
  // The element type is taken from the vector passed in. `err` is optional, and without it a
  // failed call shows only through the returned values.
  auto run = [](DataType dt, auto values, std::vector<uint64_t> in_shape, std::vector<uint64_t> out_shape,
                std::string* err = nullptr) {
    using T = typename decltype(values)::value_type;
    TestTensor in = TestTensor::of(dt, in_shape, values);
    TestTensor out = TestTensor::zeros(dt, out_shape, sizeof(T));
    const Output o = out.out();
    const Operand i = in.in();
    auto r = bitwise_not_compute(std::span<const Operand>(&i, 1), std::span<const Output>(&o, 1));
    if (err != nullptr) *err = text(r);
    return out.get<T>();
  };
  EXPECT_EQ(run(DataType::Uint8, std::vector<uint8_t>{5, 0}, {2}, {2}), (std::vector<uint8_t>{250, 255}));
  EXPECT_EQ(run(DataType::Int8, std::vector<int8_t>{0, -1}, {2}, {2}), (std::vector<int8_t>{-1, 0}));
  EXPECT_EQ(run(DataType::Int32, std::vector<int32_t>{-1}, {}, {}), (std::vector<int32_t>{0}));
  EXPECT_EQ(run(DataType::Int64, std::vector<int64_t>{std::numeric_limits<int64_t>::min()}, {1}, {1}),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::max()}));
  EXPECT_EQ(run(DataType::Uint64, std::vector<uint64_t>{0}, {1}, {1}),
            (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}));
  // BitwiseNot accepts an output of another shape as long as the element count agrees: [2, 3]
  // fills [6].
  EXPECT_EQ(run(DataType::Int16, std::vector<int16_t>{1, 2, 3, 4, 5, 6}, {2, 3}, {6}),
            (std::vector<int16_t>{-2, -3, -4, -5, -6, -7}));
  std::string err;
  // Here the counts differ, 6 against 5, and the returned values are ignored because only the
  // message matters.
  run(DataType::Int16, std::vector<int16_t>{1, 2, 3, 4, 5, 6}, {2, 3}, {5}, &err);
  EXPECT_EQ(err, "kernel execution failed: output element count 5 does not match produced 6");
}

TEST(Bitwise, Refusals) {
  TestTensor bl = TestTensor::of<uint8_t>(DataType::Bool, {1}, {1});
  TestTensor f = TestTensor::of<float>(DataType::Float32, {1}, {1});
  TestTensor i32 = TestTensor::of<int32_t>(DataType::Int32, {1}, {1});
  // Serves as an operand in one call and as the output in two others. Its 42 is looked at again at
  // the end.
  TestTensor i64 = TestTensor::of<int64_t>(DataType::Int64, {1}, {42});
  // A negative code means BitwiseNot in this test, whereas in run2 it means Mod.
  auto call = [](int op, std::vector<Operand> ins, std::vector<Output> outs) {
    return text(op < 0 ? bitwise_not_compute(ins, outs) : bitwise_compute(static_cast<BitwiseOp>(op), ins, outs));
  };
  // Bool is refused although it is stored as a byte like Uint8: the type decides, not the width.
  EXPECT_EQ(call(kAnd, {bl.in(), bl.in()}, {bl.out()}), unsupported("BitwiseAnd", "Bool"));
  EXPECT_EQ(call(kOr, {f.in(), f.in()}, {f.out()}), unsupported("BitwiseOr", "Float32"));
  EXPECT_EQ(call(-1, {f.in()}, {f.out()}), unsupported("BitwiseNot", "Float32"));
  EXPECT_EQ(call(kXor, {i32.in(), i64.in()}, {i32.out()}), mixed("BitwiseXor", "Int64", "Int32"));
  // The bitwise kernels word an output type mismatch differently from Mod, and name the operator.
  EXPECT_EQ(call(kOr, {i32.in(), i32.in()}, {i64.out()}),
            "kernel execution failed: BitwiseOr: output dtype Int64 must match input dtype Int32");
  EXPECT_EQ(call(-1, {i32.in()}, {i64.out()}),
            "kernel execution failed: BitwiseNot: output dtype Int64 must match input dtype Int32");
  EXPECT_EQ(call(kXor, {i32.in(), i32.in(), i32.in()}, {i32.out()}),
            "kernel execution failed: BitwiseXor: expected 2..=2 inputs, got 3");
  EXPECT_EQ(call(kAnd, {i32.in(), i32.in()}, {}),
            "kernel execution failed: BitwiseAnd: expected at least 1 output(s), got 0");
  EXPECT_EQ(call(-1, {i32.in(), i32.in()}, {i32.out()}),
            "kernel execution failed: BitwiseNot: expected 1..=1 inputs, got 2");
  EXPECT_EQ(i64.get<int64_t>(), (std::vector<int64_t>{42}));
}

}  // namespace
}  // namespace ostrel::cpu::ew
