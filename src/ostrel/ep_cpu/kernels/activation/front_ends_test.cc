// The operators through their factories: results against onnxruntime over
// Float32, Float16 and BFloat16, the special-value rules, the staging rules
// and the exact refusal texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/activation/activation.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using testing::KernelFailedWith;
using testing::InvalidViewWith;
using testing::OwnedTensor;
using ir::DataType;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Builds a float from its bit pattern, so that a case can use a NaN of a chosen sign and payload:
// F(0xFFC12345) is a quiet NaN with the sign bit set.
float F(uint32_t b) { return std::bit_cast<float>(b); }
// Comparing bit patterns tells -0.0 (0x80000000) from 0.0 and sees NaN payloads, neither of which
// == on floats can do.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// One row of the table in the included file, which is why the type stands before the include. The
// label is the key that joins a row to an entry of reference_ops(), and expected[i] belongs to
// kCaseInput[i], so the two must have the same order and length.
struct ReferenceCase {
  const char* label;
  std::vector<float> expected;
};
#include "ostrel/ep_cpu/kernels/activation/activation_cases.inl"

using Attr = std::pair<std::string, ir::AttributeValue>;
// The attribute's kind matters as much as its value: several tests pass an Int where the operator
// reads a Float and expect the default to be used.
Attr float_attr(std::string name, float v) { return {std::move(name), ir::AttributeValue::Float{v}}; }
Attr int_attr(std::string name, int64_t v) { return {std::move(name), ir::AttributeValue::Int{v}}; }
Attr string_attr(std::string name, std::string v) { return {std::move(name), ir::AttributeValue::String{std::move(v)}}; }

// Builds a kernel from a node that carries nothing but the attributes. A failed build is recorded
// as a test failure and gives null, so a test that could meet one should check the pointer before
// running it.
std::unique_ptr<ep::Kernel> make(const std::unique_ptr<ep::KernelFactory>& factory, std::vector<Attr> attrs = {}) {
  ir::Node node;
  for (auto& [name, value] : attrs) node.attributes.emplace(name, std::move(value));
  auto k = factory->build(node, {});
  EXPECT_TRUE(k.has_value());
  return k ? std::move(*k) : nullptr;
}

// An empty shape means one dimension of v.size() elements, so this helper cannot make a rank 0
// tensor; RefusalTexts builds its scalar with OwnedTensor::of instead.
OwnedTensor f32(std::vector<float> v, std::vector<uint64_t> shape = {}) {
  if (shape.empty()) shape = {v.size()};
  return OwnedTensor::of<float>(DataType::Float32, std::move(shape), v);
}
OwnedTensor f64(std::vector<double> v) { return OwnedTensor::of<double>(DataType::Float64, {v.size()}, v); }
// Rounds each value to the half type here, before the kernel sees it. The tensor is
// one-dimensional; a test that needs another layout sets shape and strides itself.
OwnedTensor f16(const std::vector<float>& v) {
  std::vector<uint16_t> b;
  for (float x : v) b.push_back(support::f32_to_f16_bits(x));
  return OwnedTensor::of<uint16_t>(DataType::Float16, {v.size()}, b);
}
OwnedTensor bf16(const std::vector<float>& v) {
  std::vector<uint16_t> b;
  for (float x : v) b.push_back(support::f32_to_bf16_bits(x));
  return OwnedTensor::of<uint16_t>(DataType::BFloat16, {v.size()}, b);
}
// Logical elements of a float tensor of any float type, as f32.
std::vector<float> read(const OwnedTensor& t) {
  std::vector<float> out;
  switch (t.dtype) {
    case DataType::Float32: return t.get<float>();
    // Doubles are narrowed to f32 here, so tests that must tell f32 from f64 arithmetic call
    // get<double>() directly.
    case DataType::Float64:
      for (double d : t.get<double>()) out.push_back(static_cast<float>(d));
      return out;
    case DataType::Float16:
      for (uint16_t b : t.get<uint16_t>()) out.push_back(support::f16_bits_to_f32(b));
      return out;
    // Any type not named above is decoded as BFloat16 bits, so integer tensors must not be passed
    // to this function.
    default:
      for (uint16_t b : t.get<uint16_t>()) out.push_back(support::bf16_bits_to_f32(b));
      return out;
  }
}

// Takes vectors so that callers can write brace lists of views, empty ones included, which the
// operand count checks rely on.
ep::EpResult<void> run(const ep::Kernel& k, std::vector<ep::TensorView> in, std::vector<ep::TensorViewMut> out) {
  return k.execute(in, out);
}

// Runs a one-input operator over `x` into a fresh output of `out_type`.
OwnedTensor run1(const ep::Kernel& k, const OwnedTensor& x, DataType out_type) {
  // The output has the input's shape and starts as zeros. When the run fails, the failure is
  // recorded with its message and the tensor is still returned, so the caller's value checks go on
  // and may fail as well.
  OwnedTensor y = OwnedTensor::zeros(out_type, x.shape);
  auto r = run(k, {x.view()}, {y.out()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return y;
}

// An operator under test. The label must equal that of a reference row, and the attributes must be
// the settings for which that row's expected values hold.
struct Op {
  const char* label;
  std::function<std::unique_ptr<ep::KernelFactory>()> factory;
  std::vector<Attr> attrs;
};

// The factory and the label need not agree in name: Gelu and GeluTanh share one factory and differ
// by the attribute, while MsGelu comes from another factory. An entry added here needs a reference
// row with the same label, or the test stops at it.
std::vector<Op> reference_ops() {
  return {
      {"Relu", relu_kernel_factory, {}},
      {"Sigmoid", sigmoid_kernel_factory, {}},
      {"Tanh", tanh_kernel_factory, {}},
      {"Gelu", gelu_approximate_kernel_factory, {}},
      {"GeluTanh", gelu_approximate_kernel_factory, {string_attr("approximate", "tanh")}},
      {"MsGelu", gelu_kernel_factory, {}},
      {"FastGelu", fast_gelu_kernel_factory, {}},
      {"QuickGelu", quick_gelu_kernel_factory, {}},
      {"Erf", erf_kernel_factory, {}},
      {"Sqrt", sqrt_kernel_factory, {}},
      {"Exp", exp_kernel_factory, {}},
      {"Log", log_kernel_factory, {}},
      {"Neg", neg_kernel_factory, {}},
      {"Abs", abs_kernel_factory, {}},
      {"Reciprocal", reciprocal_kernel_factory, {}},
      {"Sign", sign_kernel_factory, {}},
      {"Floor", floor_kernel_factory, {}},
      {"Ceil", ceil_kernel_factory, {}},
      {"Round", round_kernel_factory, {}},
      {"Sin", sin_kernel_factory, {}},
      {"Cos", cos_kernel_factory, {}},
      {"Tan", tan_kernel_factory, {}},
      {"Asin", asin_kernel_factory, {}},
      {"Acos", acos_kernel_factory, {}},
      {"Atan", atan_kernel_factory, {}},
      {"Sinh", sinh_kernel_factory, {}},
      {"Cosh", cosh_kernel_factory, {}},
      {"Asinh", asinh_kernel_factory, {}},
      {"Acosh", acosh_kernel_factory, {}},
      {"Atanh", atanh_kernel_factory, {}},
      {"Softplus", softplus_kernel_factory, {}},
      {"Softsign", softsign_kernel_factory, {}},
      {"Elu", elu_kernel_factory, {float_attr("alpha", 0.7f)}},
      {"LeakyRelu", leaky_relu_kernel_factory, {}},
      {"HardSigmoid", hard_sigmoid_kernel_factory, {}},
      {"Selu", selu_kernel_factory, {}},
      {"ThresholdedRelu", thresholded_relu_kernel_factory, {float_attr("alpha", 0.5f)}},
      {"Celu", celu_kernel_factory, {float_attr("alpha", 1.5f)}},
      {"Mish", mish_kernel_factory, {}},
  };
}

// Compares within a tolerance, with the special values settled first: a wanted NaN accepts any
// NaN, and a wanted infinity needs the same infinity, since subtracting two infinities would give
// NaN.
bool close(float got, float want, float rel, float abs) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  // The absolute part carries results near zero and the relative part large ones. With the limits
  // used below, a wanted 0 allows 2e-7 and a wanted 100 allows about 2e-4. A NaN result against a
  // finite wanted value makes the comparison false and so fails.
  return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

// Float32 against onnxruntime; Float16 and BFloat16 are the Float32 result
// of the widened input rounded once (and so close to onnxruntime too).
TEST(ActivationOps, MatchOnnxRuntimeOverTheFloatTypes) {
  std::map<std::string, const ReferenceCase*> refs;
  for (const auto& c : kReferenceCases) refs[c.label] = &c;
  const std::vector<float> input(std::begin(kCaseInput), std::end(kCaseInput));
  for (const Op& op : reference_ops()) {
    SCOPED_TRACE(op.label);
    // This has to come before the lookup below, because operator[] on a missing label would insert
    // a null pointer and the next line would follow it.
    ASSERT_TRUE(refs.count(op.label));
    const auto& want = refs[op.label]->expected;
    // One kernel object serves all three element types in this iteration, so nothing about the
    // type may be fixed when it is built.
    auto kernel = make(op.factory(), op.attrs);
    ASSERT_NE(kernel, nullptr);
    const std::vector<float> got = read(run1(*kernel, f32(input), DataType::Float32));
    for (size_t i = 0; i < input.size(); ++i)
      EXPECT_TRUE(close(got[i], want[i], 2e-6f, 2e-7f)) << "x=" << input[i] << " got " << got[i] << " want " << want[i];

    for (DataType t : {DataType::Float16, DataType::BFloat16}) {
      const OwnedTensor x = t == DataType::Float16 ? f16(input) : bf16(input);
      const std::vector<float> widened = read(x);
      // The wanted half-precision result comes from the kernel's own Float32 run on the widened
      // input, not from the reference table. For example, 0.1 becomes 0.0999755859375 in Float16,
      // and the function must be evaluated at that value.
      const std::vector<float> exact = read(run1(*kernel, f32(widened), DataType::Float32));
      const std::vector<float> half = read(run1(*kernel, x, t));
      for (size_t i = 0; i < input.size(); ++i) {
        // Rounds to the half type and widens again, so that both sides are f32 and can be compared
        // by bits. Widening is exact, so a result rounded twice or computed in lower precision
        // shows up as a different pattern.
        const float rounded = t == DataType::Float16 ? support::f16_bits_to_f32(support::f32_to_f16_bits(exact[i]))
                                                     : support::bf16_bits_to_f32(support::f32_to_bf16_bits(exact[i]));
        // NaN results are matched as a class, without regard to sign or payload.
        if (std::isnan(rounded)) {
          EXPECT_TRUE(std::isnan(half[i]));
        } else {
          EXPECT_EQ(bits(half[i]), bits(rounded)) << "dtype " << static_cast<int>(t) << " x=" << widened[i];
        }
      }
    }
  }
}

TEST(ActivationOps, NanInfinityAndSignedZeroRules) {
  // x and want_bits are walked by one index, so they must have equal lengths.
  struct Case {
    const char* label;
    std::function<std::unique_ptr<ep::KernelFactory>()> factory;
    std::vector<Attr> attrs;
    std::vector<float> x;
    std::vector<uint32_t> want_bits;  // 0xFFFFFFFF: any NaN
  };
  // This marker is itself a NaN pattern, so a row cannot use it to demand those exact bits.
  constexpr uint32_t kAnyNaN = 0xFFFFFFFF;
  // Several rows pin a limit that the plain formula would miss: Gelu, QuickGelu and Silu at
  // -infinity want +0, not the NaN of infinity times zero, and Softplus of 100 wants 100 although
  // expf(100) overflows. Mish at -infinity and Softsign at infinity do want NaN. Round goes to the
  // even neighbour on ties, so 0.5, 1.5 and 2.5 give 0, 2 and 2. Atanh of 0.5 is 0.5 * log1p(2),
  // since 2 * 0.5 / (1 - 0.5) = 2. Erf replaces a negative NaN by 0x7FC00000, while Sign and Celu
  // keep its bits.
  const Case cases[] = {
      {"Relu", relu_kernel_factory, {}, {-1.0f, -0.0f, kNaN, 2.0f}, {0, 0x80000000, kAnyNaN, 0x40000000}},
      {"Gelu", gelu_kernel_factory, {}, {-kInf, kNaN, kInf}, {0, kAnyNaN, 0x7F800000}},
      {"GeluTanh", gelu_approximate_kernel_factory, {string_attr("approximate", "tanh")}, {-kInf, kInf}, {0, 0x7F800000}},
      {"QuickGelu", quick_gelu_kernel_factory, {}, {-kInf}, {0}},
      {"Erf", erf_kernel_factory, {}, {F(0xFFC12345), kInf, -kInf}, {0x7FC00000, 0x3F800000, 0xBF800000}},
      {"Sqrt", sqrt_kernel_factory, {}, {-0.0f, -1.0f}, {0x80000000, kAnyNaN}},
      {"Tanh", tanh_kernel_factory, {}, {kInf, -kInf}, {0x3F800000, 0xBF800000}},
      {"Abs", abs_kernel_factory, {}, {-0.0f, F(0xFFC12345)}, {0, 0x7FC12345}},
      {"Neg", neg_kernel_factory, {}, {0.0f}, {0x80000000}},
      {"Sign", sign_kernel_factory, {}, {-0.0f, F(0xFFC12345)}, {0, 0xFFC12345}},
      {"Reciprocal", reciprocal_kernel_factory, {}, {0.0f}, {0x7F800000}},
      {"Log", log_kernel_factory, {}, {0.0f, -1.0f}, {0xFF800000, kAnyNaN}},
      {"Softsign", softsign_kernel_factory, {}, {kInf}, {kAnyNaN}},
      {"Sigmoid", sigmoid_kernel_factory, {}, {-1000.0f, 1000.0f}, {0, 0x3F800000}},
      {"Atanh", atanh_kernel_factory, {}, {1.0f, -1.0f, 2.0f}, {0x7F800000, 0xFF800000, kAnyNaN}},
      {"Softplus", softplus_kernel_factory, {}, {kInf, -kInf, kNaN, 100.0f}, {0x7F800000, 0, kAnyNaN, bits(100.0f)}},
      {"Acosh", acosh_kernel_factory, {}, {0.5f}, {kAnyNaN}},
      {"Softplus", softplus_kernel_factory, {}, {0.0f, -100.0f}, {bits(std::log1p(1.0f)), bits(std::log1p(std::exp(-100.0f)))}},
      {"Atanh", atanh_kernel_factory, {}, {0.5f}, {bits(0.5f * std::log1p(2.0f))}},
      {"Round", round_kernel_factory, {}, {0.5f, 1.5f, 2.5f, -2.5f}, {0, bits(2.0f), bits(2.0f), bits(-2.0f)}},
      {"ThresholdedRelu", thresholded_relu_kernel_factory, {}, {kNaN}, {0}},
      {"LeakyRelu", leaky_relu_kernel_factory, {}, {kNaN, -0.0f}, {kAnyNaN, 0x80000000}},
      {"HardSigmoid", hard_sigmoid_kernel_factory, {}, {-10.0f, 10.0f, 0.0f}, {0, 0x3F800000, 0x3F000000}},
      {"Silu", silu_kernel_factory, {}, {kInf, -kInf, kNaN, 0.0f}, {0x7F800000, 0, kAnyNaN, 0}},
      {"Mish", mish_kernel_factory, {}, {0.0f, kInf, -kInf}, {0, 0x7F800000, kAnyNaN}},
      {"Celu", celu_kernel_factory, {}, {F(0xFFC12345)}, {0xFFC12345}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto k = make(c.factory(), c.attrs);
    const std::vector<float> got = read(run1(*k, f32(c.x), DataType::Float32));
    for (size_t i = 0; i < c.x.size(); ++i) {
      if (c.want_bits[i] == kAnyNaN) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        // Bits are compared because the sign of zero is part of the rule: Relu of -0.0 must be
        // 0x80000000, and Abs of -0.0 must be 0.
        EXPECT_EQ(bits(got[i]), c.want_bits[i]) << i;
      }
    }
  }
  // Relu into a strided output keeps -0.0 and NaN as well.
  auto relu = make(relu_kernel_factory());
  OwnedTensor x = f32({-1.0f, -0.0f, kNaN, 2.0f}, {2, 2});
  // Transposing the 2x2 output makes its rows non-contiguous in memory, so results cannot be
  // stored as one straight run of floats.
  OwnedTensor y = f32({0, 0, 0, 0}, {2, 2}).transposed();
  ASSERT_TRUE(run(*relu, {x.view()}, {y.out()}).has_value());
  // The elements come back in the view's logical order, so the indexes below are those of x.
  const auto yv = y.get<float>();
  EXPECT_EQ(yv[0], 0.0f);
  EXPECT_EQ(bits(yv[1]), 0x80000000u);
  EXPECT_TRUE(std::isnan(yv[2]));
  EXPECT_EQ(yv[3], 2.0f);
  // Neg of a strided input (gathered into the output, negated there) flips
  // the sign bit of each element in the view's order, NaN payloads kept.
  auto neg = make(neg_kernel_factory());
  // The input rows are (1, -0, NaN) and (0, inf, -2.5). Read through the transposed view they come
  // as 1, 0, -0, inf, NaN, -2.5, and that is the order the wanted patterns follow.
  OwnedTensor s = f32({1.0f, -0.0f, F(0x7FC12345), 0.0f, kInf, -2.5f}, {2, 3}).transposed();
  // The 9s occur in no wanted result, so an element the kernel failed to write would be noticed.
  OwnedTensor z = f32({9, 9, 9, 9, 9, 9}, {3, 2});
  ASSERT_TRUE(run(*neg, {s.view()}, {z.out()}).has_value());
  const std::vector<uint32_t> want{0xBF800000u, 0x80000000u, 0x00000000u, 0xFF800000u, 0xFFC12345u, 0x40200000u};
  const auto zv = z.get<float>();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(zv[i]), want[i]) << i;
}

TEST(ActivationOps, ReluOverABlockSplitAcrossThePool) {
  // Long enough to be cut into slices for the pool's threads (an odd length,
  // so the last slice is short); into another buffer and onto itself.
  constexpr size_t kN = 70001;
  std::vector<float> xs(kN);
  // The values run from -3 to 3 in steps of 0.5, with -0.0 wherever i % 7 is 3. The two periods, 7
  // and 13, are coprime, so special and ordinary values meet at changing positions within a vector
  // or slice.
  for (size_t i = 0; i < kN; ++i) xs[i] = i % 7 == 3 ? -0.0f : static_cast<float>(static_cast<int>(i % 13) - 6) * 0.5f;
  // The NaN sits in the last element, where it also tests the tail of the last slice.
  xs[kN - 1] = kNaN;
  auto relu = make(relu_kernel_factory());
  // Compares with xs rather than with x, because the second run overwrites x. A fatal assertion in
  // here ends the lambda and not the whole test.
  auto check = [&](const std::vector<float>& got) {
    for (size_t i = 0; i < kN; ++i) {
      // The order of the comparison is the rule under test: 0 > x is false for both NaN and -0.0,
      // so those pass through unchanged. Written as x > 0 ? x : 0, both would become +0.
      const float want = 0.0f > xs[i] ? 0.0f : xs[i];
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got[i])) << i;
      } else {
        ASSERT_EQ(bits(got[i]), bits(want)) << i;
      }
    }
  };
  OwnedTensor x = f32(xs, {1, kN});
  // The fill of 7 is above the largest input, 3, so a gap between slices would show.
  OwnedTensor y = f32(std::vector<float>(kN, 7.0f), {1, kN});
  ASSERT_TRUE(run(*relu, {x.view()}, {y.out()}).has_value());
  check(y.get<float>());
  // Input and output views now name the same memory, and each element must be read before it is
  // overwritten.
  ASSERT_TRUE(run(*relu, {x.view()}, {x.out()}).has_value());
  check(x.get<float>());
}

// Half-precision Relu works on the bits: every pattern of both types gives
// what the test on the widened value gives (-0 and NaN kept), into another
// buffer and onto itself, split across the pool.
template <class H>
void relu_of_every_pattern(DataType dtype, float (*widen)(uint16_t)) {
  std::vector<H> patterns(65536);
  // The index is the pattern, so got[b] below is the result for pattern b.
  for (uint32_t b = 0; b < 65536; ++b) patterns[b].bits = static_cast<uint16_t>(b);
  OwnedTensor x = OwnedTensor::of(dtype, {256, 256}, patterns);
  OwnedTensor y = OwnedTensor::of(dtype, {256, 256}, std::vector<H>(65536));
  auto relu = make(relu_kernel_factory());
  // The order matters: the run onto x destroys the input patterns, so the run into y has to come
  // first.
  for (OwnedTensor* out : {&y, &x}) {
    ASSERT_TRUE(run(*relu, {x.view()}, {out->out()}).has_value());
    const auto got = out->get<H>();
    for (uint32_t b = 0; b < 65536; ++b) {
      const auto h = static_cast<uint16_t>(b);
      // In Float16, 0xBC00 is -1 and must become 0, while 0x8000 (-0) and the NaN patterns fail
      // the test 0 > value and must come back with the same bits.
      ASSERT_EQ(got[b].bits, 0.0f > widen(h) ? uint16_t{0} : h)
          << ir::data_type_name(dtype) << " pattern " << b << (out == &x ? " in place" : "");
    }
  }
}

TEST(ActivationOps, ReluOfEveryHalfPatternMatchesTheWidenedTest) {
  // The storage type, the dtype tag and the widening function must belong to the same format,
  // since the wanted result is derived from the widened value.
  relu_of_every_pattern<support::Float16>(DataType::Float16, &support::f16_bits_to_f32);
  relu_of_every_pattern<support::BFloat16>(DataType::BFloat16, &support::bf16_bits_to_f32);
}

TEST(ActivationOps, SinglePrecisionOfFloat64Inputs) {
  // The unary family, Relu and Sqrt/Erf/Tanh pass Float64 through f32.
  auto relu = make(relu_kernel_factory());
  // 1 + 2^-40 needs more than the 24 significant bits of an f32, so a result of exactly 1.0 shows
  // that the value went through single precision.
  EXPECT_EQ(run1(*relu, f64({1.0 + std::ldexp(1.0, -40)}), DataType::Float64).get<double>()[0], 1.0);
  auto exp = make(exp_kernel_factory());
  // This is e rounded to f32 and widened; a double computation would give 2.718281828459045.
  EXPECT_EQ(run1(*exp, f64({1.0}), DataType::Float64).get<double>()[0], 2.7182817459106445);
  auto sqrt = make(sqrt_kernel_factory());
  EXPECT_EQ(run1(*sqrt, f64({4.0, 2.0}), DataType::Float64).get<double>(),
            (std::vector<double>{2.0, 1.41421353816986083984375}));
  auto erf = make(erf_kernel_factory());
  // The wanted pattern is the positive quiet NaN with an empty payload. It is compared as bits
  // because NaN equals nothing, itself included.
  EXPECT_EQ(std::bit_cast<uint64_t>(run1(*erf, f64({-std::nan("")}), DataType::Float64).get<double>()[0]),
            0x7FF8000000000000u);
  // The parametric family keeps double precision.
  auto elu = make(elu_kernel_factory());
  // In double precision exp(-1e-20) - 1 is 0, so this value can only come out if the kernel uses
  // expm1 or an equally careful form.
  EXPECT_EQ(run1(*elu, f64({-1e-20}), DataType::Float64).get<double>()[0], std::expm1(-1e-20));
  auto silu = make(silu_kernel_factory());
  // The plain product would be -infinity times 0, which is NaN; the limit 0 is wanted.
  EXPECT_EQ(run1(*silu, f64({-INFINITY}), DataType::Float64).get<double>()[0], 0.0);
  auto prelu = make(prelu_kernel_factory());
  // -1e-300 is far below the f32 range and would become zero there, so getting back -0.5e-300
  // shows that the product was taken in double.
  OwnedTensor px = f64({-1e-300, 3.0});
  OwnedTensor ps = f64({0.5});
  ps.shape = {1};
  OwnedTensor py = f64({0, 0});
  ASSERT_TRUE(run(*prelu, {px.view(), ps.view()}, {py.out()}).has_value());
  EXPECT_EQ(py.get<double>(), (std::vector<double>{-0.5e-300, 3.0}));
}

TEST(ActivationOps, AttributesAndRewrites) {
  const std::vector<float> x = {-2.0f, -1.0f, 0.5f, 1.0f, 3.0f};
  // Builds a fresh kernel for each call, so nothing carries over from one attribute set to the
  // next. Comparing two result vectors with == is possible because x holds no NaN.
  auto values = [&](const std::unique_ptr<ep::KernelFactory>& f, std::vector<Attr> attrs) {
    return read(run1(*make(f, std::move(attrs)), f32(x), DataType::Float32));
  };
  // Gelu: only the exact text "tanh" selects the tanh form.
  const auto exact = values(gelu_approximate_kernel_factory(), {});
  EXPECT_EQ(values(gelu_approximate_kernel_factory(), {string_attr("approximate", "Tanh")}), exact);
  EXPECT_EQ(values(gelu_approximate_kernel_factory(), {string_attr("approximate", "none")}), exact);
  EXPECT_NE(values(gelu_approximate_kernel_factory(), {string_attr("approximate", "tanh")}), exact);
  EXPECT_EQ(values(gelu_kernel_factory(), {}), exact);
  // QuickGelu: alpha only from a Float attribute.
  const auto quick = values(quick_gelu_kernel_factory(), {});
  // The Int 3 must be ignored; if it were read, the results would differ from the default run.
  EXPECT_EQ(values(quick_gelu_kernel_factory(), {int_attr("alpha", 3)}), quick);
  EXPECT_EQ(values(quick_gelu_kernel_factory(), {float_attr("alpha", 1.702f)}), quick);
  // Swish with alpha 1 is Silu (and reports as Silu); with alpha 2 it is x*sigmoid(2x).
  EXPECT_EQ(values(swish_kernel_factory(), {}), values(silu_kernel_factory(), {}));
  // Running without operands is a way to read the name the kernel reports under: the count check
  // fails first and its text starts with that name.
  auto swish1 = make(swish_kernel_factory());
  EXPECT_THAT(run(*swish1, {}, {}).error(), KernelFailedWith("Silu: expected 1..=1 inputs, got 0"));
  auto swish2 = make(swish_kernel_factory(), {float_attr("alpha", 2.0f)});
  EXPECT_THAT(run(*swish2, {}, {}).error(), KernelFailedWith("Swish: expected 1..=1 inputs, got 0"));
  const auto s2 = values(swish_kernel_factory(), {float_attr("alpha", 2.0f)});
  // At x = -2 the wanted value is -2 / (1 + e^4), about -0.03597. A tolerance is used because the
  // kernel may arrange the sigmoid differently and round differently.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s2[i], x[i] / (1.0f + std::exp(-2.0f * x[i])), 1e-6f);
  // Celu alpha 0 acts as 1.
  EXPECT_EQ(values(celu_kernel_factory(), {float_attr("alpha", 0.0f)}), values(celu_kernel_factory(), {}));
  // LeakyRelu alpha as an Int reads as the default 0.01.
  EXPECT_EQ(values(leaky_relu_kernel_factory(), {int_attr("alpha", 5)})[0], -2.0f * 0.01f);
  // Selu with the defaults at -1: scaled by alpha, then by gamma.
  const float alpha = 1.6732632f, gamma = 1.050701f;
  // Index 1 is x = -1. The grouping is deliberate: floating-point multiplication is not
  // associative, so multiplying alpha by gamma first could change the last bit and break the exact
  // comparison.
  EXPECT_EQ(values(selu_kernel_factory(), {})[1], ((std::exp(-1.0f) - 1.0f) * alpha) * gamma);
}

// The parametric family's Float32 element formulas, bit for bit, with each
// factory's defaults (a Float attribute only; any other kind is ignored).
TEST(ActivationOps, ParametricFormulasAndDefaultsBitForBit) {
  using Fn = std::function<float(float)>;
  const float f = std::bit_cast<float>(uint32_t{0x3C23D70A});  // 0.01
  const float sa = 1.67326319f, sg = 1.05070102f;
  // The test x >= 0 holds for -0.0, which is therefore returned as it is. NaN fails it and stays
  // NaN through the exponential.
  auto elu = [](float a) -> Fn { return [a](float x) { return x >= 0 ? x : (std::exp(x) - 1.0f) * a; }; };
  // Only values below zero are scaled, so -0.0 and NaN both pass through untouched.
  auto leaky = [](float a) -> Fn { return [a](float x) { return x < 0 ? x * a : x; }; };
  auto hard = [](float a, float b) -> Fn {
    return [a, b](float x) {
      const float p = x * a;
      float v = p + b;
      // Both clamps are comparisons that are false for NaN, so NaN falls through them. With the
      // defaults, -10 gives -2 + 0.5 = -1.5 and then 0, 10 gives 2.5 and then 1, and 0 gives 0.5.
      v = v < 0 ? 0.0f : v;
      return v > 1 ? 1.0f : v;
    };
  };
  auto selu = [](float a, float g) -> Fn {
    // The test is strict, unlike the one in Elu, so zeros take the exponential side: for -0.0, exp
    // gives 1, 1 - 1 is +0, and the result is +0.0 instead of -0.0.
    return [a, g](float x) { return x > 0 ? x * g : ((std::exp(x) - 1.0f) * a) * g; };
  };
  // NaN > a is false, so NaN becomes 0 here instead of being passed on.
  auto thresh = [](float a) -> Fn { return [a](float x) { return x > a ? x : 0.0f; }; };
  auto swish = [](float a) -> Fn {
    return [a](float x) {
      const float u = x * a;
      // Each side takes the exponential of a number that is not positive, so it stays at most 1.
      // Using e / (1 + e) for a large positive u would overflow to infinity over infinity, which
      // is NaN. A NaN u passes neither test and reaches the last line, where it stays NaN.
      if (u >= 0) return x * (1.0f / (1.0f + std::exp(-u)));
      if (u == -kInf) return 0.0f;  // the limit, not infinity times zero
      const float e = std::exp(u);
      return x * (e / (1.0f + e));
    };
  };
  // want is the formula already bound to the parameters that attrs should produce, so the two must
  // be changed together.
  struct Case {
    const char* label;
    std::function<std::unique_ptr<ep::KernelFactory>()> factory;
    std::vector<Attr> attrs;
    Fn want;
  };
  // Rows with no attributes, and the one with an Int alpha, are matched with the default
  // parameters; the others repeat the values given in their attributes.
  const Case cases[] = {
      {"Elu default", elu_kernel_factory, {}, elu(1.0f)},
      {"Elu 0.3", elu_kernel_factory, {float_attr("alpha", 0.3f)}, elu(0.3f)},
      {"LeakyRelu default", leaky_relu_kernel_factory, {}, leaky(f)},
      {"LeakyRelu int alpha", leaky_relu_kernel_factory, {int_attr("alpha", 2)}, leaky(f)},
      {"LeakyRelu 0.2", leaky_relu_kernel_factory, {float_attr("alpha", 0.2f)}, leaky(0.2f)},
      {"HardSigmoid default", hard_sigmoid_kernel_factory, {}, hard(0.2f, 0.5f)},
      {"HardSigmoid 0.3 0.1", hard_sigmoid_kernel_factory, {float_attr("alpha", 0.3f), float_attr("beta", 0.1f)},
       hard(0.3f, 0.1f)},
      {"Selu default", selu_kernel_factory, {}, selu(sa, sg)},
      {"Selu 1.1 2.3", selu_kernel_factory, {float_attr("alpha", 1.1f), float_attr("gamma", 2.3f)}, selu(1.1f, 2.3f)},
      {"ThresholdedRelu default", thresholded_relu_kernel_factory, {}, thresh(1.0f)},
      {"Swish 0.7", swish_kernel_factory, {float_attr("alpha", 0.7f)}, swish(0.7f)},
      {"Swish -1.3", swish_kernel_factory, {float_attr("alpha", -1.3f)}, swish(-1.3f)},
  };
  // These 16 values cover signed zeros, subnormals, both sides of the ThresholdedRelu limit region
  // near 1, exponents near and past the f32 overflow of exp (about 88.7), and the non-finite
  // values. With the 2103 added below there are 2119: one block of 2048 and 71 more, which is 17
  // groups of four and 3 left over. The added values are scattered multiples of 2^-11 within about
  // 4.89 of zero.
  std::vector<float> x = {0.0f, -0.0f, 1e-40f, -1e-40f, 0.999f, -0.999f, 3.0f, -3.0f, 88.0f, -88.0f,
                          -200.0f, 200.0f, 1e30f, -1e30f, kInf, kNaN};
  // Past one block of the exponential bodies, ending inside a group of four.
  for (int i = 0; i < 2103; ++i) x.push_back(std::ldexp(static_cast<float>((i * 2654435761u) % 20011) - 10005.0f, -11));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All values go through in a single run, so the comparison also covers block borders and the
    // padded last group, not just the formula.
    const std::vector<float> got = read(run1(*make(c.factory(), c.attrs), f32(x), DataType::Float32));
    for (size_t i = 0; i < x.size(); ++i) {
      const float want = c.want(x[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[i])) << "x=" << x[i];
      } else {
        // Equality is on bits, so a kernel that reorders operations or fuses a multiply with an
        // add can fail here even when its error is tiny.
        EXPECT_EQ(bits(got[i]), bits(want)) << "x=" << x[i] << " got " << got[i] << " want " << want;
      }
    }
  }
  // The named edge values: Elu of -inf is -alpha, HardSigmoid keeps NaN,
  // ThresholdedRelu turns it into 0, and a hugely negative x * alpha in
  // Swish gives a zero, not NaN (including the limit at -inf).
  const auto one = [&](const std::unique_ptr<ep::KernelFactory>& factory, std::vector<Attr> attrs, float v) {
    return read(run1(*make(factory, std::move(attrs)), f32({v}), DataType::Float32))[0];
  };
  // exp(-infinity) is 0, so the result is (0 - 1) * 0.3, exactly -0.3.
  EXPECT_EQ(one(elu_kernel_factory(), {float_attr("alpha", 0.3f)}, -kInf), -0.3f);
  EXPECT_TRUE(std::isnan(one(hard_sigmoid_kernel_factory(), {}, kNaN)));
  // The bits must be those of +0; a -0.0 would be refused.
  EXPECT_EQ(bits(one(thresholded_relu_kernel_factory(), {}, kNaN)), 0u);
  // Here u is -2e30, its exponential is 0, and x * 0 is -0.0. Float equality accepts either zero,
  // which is why this line does not compare bits.
  EXPECT_EQ(one(swish_kernel_factory(), {float_attr("alpha", 2.0f)}, -1e30f), 0.0f);
  EXPECT_EQ(one(swish_kernel_factory(), {float_attr("alpha", 2.0f)}, -kInf), 0.0f);
}

TEST(ActivationOps, StagedAndInPlaceRunsEqualDirectRuns) {
  std::vector<float> v;
  // 37 values from -5.58 to 5.58: nine groups of four and one left over.
  for (int i = 0; i < 37; ++i) v.push_back(static_cast<float>(i - 18) * 0.31f);
  const std::function<std::unique_ptr<ep::KernelFactory>()> factories[] = {
      gelu_kernel_factory, sigmoid_kernel_factory, tanh_kernel_factory, relu_kernel_factory, elu_kernel_factory,
      silu_kernel_factory, mish_kernel_factory, quick_gelu_kernel_factory, fast_gelu_kernel_factory};
  for (size_t fi = 0; fi < std::size(factories); ++fi) {
    auto k = make(factories[fi]());
    // Depends on the order of the list above: the entries from index 7 on are those that refuse
    // differing input and output types. A factory inserted before them shifts this limit.
    const bool same_type_only = fi >= 7;  // QuickGelu and FastGelu
    const std::vector<float> direct = read(run1(*k, f32(v), DataType::Float32));
    // In place: the output is the input's memory.
    OwnedTensor t = f32(v);
    // A kernel that overwrote an input element it still needed would differ from the direct run.
    ASSERT_TRUE(run(*k, {t.view()}, {t.out()}).has_value());
    EXPECT_EQ(t.get<float>(), direct);
    // Float16 output from a Float32 input: staged, rounded once.
    OwnedTensor h = OwnedTensor::zeros(DataType::Float16, {v.size()});
    const OwnedTensor in = f32(v);
    auto r = run(*k, {in.view()}, {h.out()});
    // The refusal is checked as well as the success, so QuickGelu and FastGelu must return an
    // error for a Float16 output.
    EXPECT_EQ(r.has_value(), !same_type_only) << fi;
    if (r) {
      const auto hv = read(h);
      // Computing in f32 and rounding once at the end must give exactly the rounded direct result,
      // so no tolerance is allowed.
      for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(hv[i], support::f16_bits_to_f32(support::f32_to_f16_bits(direct[i])));
    }
  }
}

TEST(ActivationOps, LargeTensorsGiveTheSerialResults) {
  const uint64_t n = (uint64_t{1} << 21) + 5;
  std::vector<float> v(n);
  // The values repeat every 997 elements from -4.98 to 4.98. That gives the fixed points checked
  // at the end: index 0 is -4.98, which Relu turns into 0, and index 996 is 4.98.
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int64_t>(i % 997) - 498) * 0.01f;
  // The NaN and the -0.0 are placed after the fill, which would otherwise overwrite them.
  v[12345] = kNaN;
  v[777] = -0.0f;
  // The direct runs are split over the pool; the in-place ones run staged.
  for (const auto& f : {relu_kernel_factory, sigmoid_kernel_factory, celu_kernel_factory, elu_kernel_factory,
                        leaky_relu_kernel_factory, hard_sigmoid_kernel_factory, selu_kernel_factory,
                        thresholded_relu_kernel_factory, silu_kernel_factory}) {
    auto k = make(f());
    const std::vector<float> direct = read(run1(*k, f32(v), DataType::Float32));
    OwnedTensor t = f32(v);
    ASSERT_TRUE(run(*k, {t.view()}, {t.out()}).has_value());  // in place
    const std::vector<float> staged = t.get<float>();
    ASSERT_EQ(direct.size(), n);
    // memcmp is used because the data contains a NaN: comparing the vectors with == would fail
    // even for identical bits, and would not notice a changed sign of zero.
    EXPECT_EQ(0, std::memcmp(direct.data(), staged.data(), n * 4));
  }
  auto relu = make(relu_kernel_factory());
  const std::vector<float> y = read(run1(*relu, f32(v), DataType::Float32));
  EXPECT_TRUE(std::isnan(y[12345]));
  EXPECT_EQ(bits(y[777]), 0x80000000u);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[996], 4.98f);
}

TEST(ActivationOps, GeluOverItsOwnInputGivesTheSeparateOutput) {
  // The session may hand Gelu its input's buffer as the output; that run is
  // computed over the buffer (split over the pool from a few thousand
  // elements) and must give the bits of a run into separate memory, and of
  // one element at a time.
  const std::pair<const char*, std::vector<Attr>> forms[] = {{"exact", {}},
                                                             {"tanh", {string_attr("approximate", "tanh")}}};
  // The lengths are 37, 5000 and 4619. None is a multiple of four, except 5000, so both a full and
  // a partial last group occur.
  for (uint64_t n : {uint64_t{37}, uint64_t{5000}, uint64_t{3} * 1536 + 11}) {
    std::vector<float> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int64_t>(i % 613) - 306) * 0.0173f;
    // The special values go to the middle, to a third of the way and to the end. For n = 37 these
    // are indexes 18, 12 and 36, so none overwrites another.
    v[n / 2] = kNaN;
    v[n / 3] = -0.0f;
    v[n - 1] = -kInf;
    for (const auto& [name, attrs] : forms) {
      auto k = make(gelu_approximate_kernel_factory(), attrs);
      EXPECT_TRUE(k->can_compute_in_place(0));
      EXPECT_FALSE(k->can_compute_in_place(1));
      const std::vector<float> separate = read(run1(*k, f32(v), DataType::Float32));
      OwnedTensor t = f32(v);
      ASSERT_TRUE(run(*k, {t.view()}, {t.out()}).has_value());
      const std::vector<float> over = t.get<float>();
      ASSERT_EQ(over.size(), n);
      // Compared as bytes, so the NaN result must have the same sign and payload in both runs.
      EXPECT_EQ(0, std::memcmp(separate.data(), over.data(), n * 4)) << name << " " << n;
      for (uint64_t i = 0; i < n; ++i) {
        // Runs the element alone, which shows that its result does not depend on its position in a
        // group of lanes, a block or a slice.
        const std::vector<float> one = read(run1(*k, f32({v[i]}), DataType::Float32));
        ASSERT_EQ(bits(one[0]), bits(over[i])) << name << " " << n << " at " << i;
      }
    }
  }
}

TEST(ActivationOps, BiasActivations) {
  // BiasGelu: exact Gelu of x + bias[i mod last].
  auto bias_gelu = make(bias_gelu_kernel_factory());
  auto gelu = make(gelu_kernel_factory());
  OwnedTensor x = f32({-1, 0, 1, 2, 3, 4}, {2, 3});
  OwnedTensor b = f32({0.5f, -0.5f, 1.0f});
  OwnedTensor y = OwnedTensor::zeros(DataType::Float32, {2, 3});
  ASSERT_TRUE(run(*bias_gelu, {x.view(), b.view()}, {y.out()}).has_value());
  // The three biases repeat for each row: the first gives -1 + 0.5, 0 - 0.5 and 1 + 1, the second
  // 2 + 0.5, 3 - 0.5 and 4 + 1. All these sums are exact in f32, so plain Gelu of them must match
  // exactly.
  const auto sum = read(run1(*gelu, f32({-0.5f, -0.5f, 2.0f, 2.5f, 2.5f, 5.0f}), DataType::Float32));
  EXPECT_EQ(y.get<float>(), sum);
  // FastGelu with a bias: tanh Gelu of x + bias; without: of x.
  auto fast = make(fast_gelu_kernel_factory());
  auto tanh_gelu = make(gelu_approximate_kernel_factory(), {string_attr("approximate", "tanh")});
  OwnedTensor fy = OwnedTensor::zeros(DataType::Float32, {2, 3});
  ASSERT_TRUE(run(*fast, {x.view(), b.view()}, {fy.out()}).has_value());
  EXPECT_EQ(fy.get<float>(), read(run1(*tanh_gelu, f32({-0.5f, -0.5f, 2.0f, 2.5f, 2.5f, 5.0f}), DataType::Float32)));
  // Float16 X and bias: added in f32, rounded once.
  OwnedTensor hx = f16({-1, 0, 1, 2, 3, 4});
  // The f16 helper makes a flat tensor of six elements; shape and strides are set together to view
  // it as two contiguous rows of three, with strides counted in elements.
  hx.shape = {2, 3};
  hx.strides = {3, 1};
  OwnedTensor hb = f16({0.5f, -0.5f, 1.0f});
  OwnedTensor hy = OwnedTensor::zeros(DataType::Float16, {2, 3});
  ASSERT_TRUE(run(*fast, {hx.view(), hb.view()}, {hy.out()}).has_value());
  // The Float32 run above can serve as the reference because these inputs and biases are exact in
  // Float16, so the two runs differ only in the rounding of the output.
  const auto want = fy.get<float>();
  const auto got = read(hy);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], support::f16_bits_to_f32(support::f32_to_f16_bits(want[i])));
  // A left-out optional bias counts as none.
  OwnedTensor nb = OwnedTensor::zeros(DataType::Float32, {2, 3});
  // The absent view still takes a place in the input list, so the kernel is given two inputs and
  // must look at the view itself to see that there is no bias.
  ASSERT_TRUE(run(*fast, {x.view(), testing::absent_input()}, {nb.out()}).has_value());
  EXPECT_EQ(nb.get<float>(), read(run1(*tanh_gelu, x, DataType::Float32)));
  // X [2, 0] with an empty bias: nothing to compute, success.
  OwnedTensor ex = OwnedTensor::zeros(DataType::Float32, {2, 0});
  OwnedTensor eb = OwnedTensor::zeros(DataType::Float32, {0});
  OwnedTensor ey = OwnedTensor::zeros(DataType::Float32, {2, 0});
  EXPECT_TRUE(run(*fast, {ex.view(), eb.view()}, {ey.out()}).has_value());
  EXPECT_TRUE(run(*bias_gelu, {ex.view(), eb.view()}, {ey.out()}).has_value());
  // A bias that aliases the output is staged; the result is unchanged.
  OwnedTensor alias_x = f32({-1, 0, 1, 2, 3, 4}, {2, 3});
  // Six elements are allocated but the shape is then cut to three. The bias therefore reads the
  // first three, while the output view made below has room for all six results in the same memory.
  OwnedTensor alias_b = f32({0.5f, -0.5f, 1.0f, 0, 0, 0}, {6});
  alias_b.shape = {3};
  alias_b.strides = {1};
  ep::TensorViewMut out = alias_b.out();  // the output starts at the bias's first element
  out.shape = {2, 3};
  out.strides = {3, 1};
  // Written directly, the first row of results would replace the biases before the second row had
  // used them. The overlap of the two byte ranges is what sends the run through scratch memory.
  ASSERT_TRUE(run(*bias_gelu, {alias_x.view(), alias_b.view()}, {out}).has_value());
  // Reading follows the shape of three set above, so this compares the first row of the output.
  EXPECT_EQ(alias_b.get<float>(), std::vector<float>({sum[0], sum[1], sum[2]}));
}

TEST(ActivationOps, PReluBroadcastsTheSlope) {
  auto prelu = make(prelu_kernel_factory());
  OwnedTensor x = f32({-1, 2, -3, -4, 5, -6}, {2, 3});
  // Runs PRelu on the shared x with the given slope and returns a 2x3 result. Positive elements of
  // x are the same in all results, so the slopes show at the negative ones.
  auto y_of = [&](OwnedTensor slope) {
    OwnedTensor y = OwnedTensor::zeros(DataType::Float32, {2, 3});
    auto r = run(*prelu, {x.view(), slope.view()}, {y.out()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return y.get<float>();
  };
  // A slope of three lines up with the last axis, one per column: -1 and -4 both use 0.1. The
  // wanted values are written as products because 0.1f and 0.3f are not exact, and a decimal such
  // as -0.3f might differ in the last bit.
  EXPECT_EQ(y_of(f32({0.1f, 0.2f, 0.3f})), (std::vector<float>{-1 * 0.1f, 2, -3 * 0.3f, -4 * 0.1f, 5, -6 * 0.3f}));
  EXPECT_EQ(y_of(f32({0.5f})), (std::vector<float>{-0.5f, 2, -1.5f, -2, 5, -3}));
  // Shape {2, 1} gives one slope per row, so the first row is scaled by 0.5 and the second by 2:
  // -4 becomes -8 and -6 becomes -12.
  EXPECT_EQ(y_of(f32({0.5f, 2.0f}, {2, 1})), (std::vector<float>{-0.5f, 2, -1.5f, -8, 5, -12}));
  // NaN stays NaN, -0.0 stays -0.0; BFloat16 computed in f32 and rounded.
  OwnedTensor bx = bf16({kNaN, -0.0f, -3.0f});
  OwnedTensor bs = bf16({0.3f});
  OwnedTensor by = OwnedTensor::zeros(DataType::BFloat16, {3});
  ASSERT_TRUE(run(*prelu, {bx.view(), bs.view()}, {by.out()}).has_value());
  const auto bv = read(by);
  EXPECT_TRUE(std::isnan(bv[0]));
  EXPECT_EQ(bits(bv[1]), 0x80000000u);
  // The slope is rounded before it is used: 0.3 becomes 0.30078125 in BFloat16, and times -3 that
  // is -0.90234375. Multiplying by the unrounded 0.3 would round to -0.8984375 instead.
  EXPECT_EQ(bv[2], support::bf16_bits_to_f32(support::f32_to_bf16_bits(-3.0f * support::bf16_bits_to_f32(
                                                                                   support::f32_to_bf16_bits(0.3f)))));
}

TEST(ActivationOps, RefusalTexts) {
  // The texts in this test are compared in full unless a substring matcher is used, so rewording a
  // message in a kernel means changing it here too.
  const std::string unsupported_sqrt =
      "Sqrt: unsupported element type Int32 (WHAT: this CPU kernel was asked to run Sqrt on a Int32 tensor). WHY: "
      "ONNX does not define Sqrt for Int32, or arithmetic on it is not implemented by this execution provider. HOW: "
      "insert a `Cast` to a supported numeric dtype (e.g. Float32) before Sqrt, or run the op on an EP that "
      "implements Int32.";
  OwnedTensor i32 = OwnedTensor::of<int32_t>(DataType::Int32, {2}, std::vector<int32_t>{1, 2});
  OwnedTensor i32_out = OwnedTensor::zeros(DataType::Int32, {2});
  EXPECT_THAT(run(*make(sqrt_kernel_factory()), {i32.view()}, {i32_out.out()}).error(),
              KernelFailedWith(unsupported_sqrt));
  OwnedTensor i8 = OwnedTensor::of<int8_t>(DataType::Int8, {1}, std::vector<int8_t>{1});
  OwnedTensor i8_out = OwnedTensor::zeros(DataType::Int8, {1});
  const auto neg_err = run(*make(neg_kernel_factory()), {i8.view()}, {i8_out.out()}).error();
  EXPECT_THAT(neg_err.message(), ::testing::HasSubstr("Neg: unsupported element type Int8"));

  // Neg of Int32/Int64 wraps: the most negative value stays.
  OwnedTensor n32 = OwnedTensor::of<int32_t>(DataType::Int32, {3}, std::vector<int32_t>{INT32_MIN, 5, -7});
  OwnedTensor n32_out = OwnedTensor::zeros(DataType::Int32, {3});
  ASSERT_TRUE(run(*make(neg_kernel_factory()), {n32.view()}, {n32_out.out()}).has_value());
  // Negating INT32_MIN has no representable result, and in C++ the plain signed negation is
  // undefined, so the kernel has to get this wrapped value by other means.
  EXPECT_EQ(n32_out.get<int32_t>(), (std::vector<int32_t>{INT32_MIN, -5, 7}));
  OwnedTensor n64 = OwnedTensor::of<int64_t>(DataType::Int64, {2}, std::vector<int64_t>{INT64_MIN, 9});
  OwnedTensor n64_out = OwnedTensor::zeros(DataType::Int64, {2});
  ASSERT_TRUE(run(*make(neg_kernel_factory()), {n64.view()}, {n64_out.out()}).has_value());
  EXPECT_EQ(n64_out.get<int64_t>(), (std::vector<int64_t>{INT64_MIN, -9}));
  // Abs of Int32/Int64 (T5's bucket distances) negates only the negative
  // values, wrapping alike.
  OwnedTensor a32 = OwnedTensor::of<int32_t>(DataType::Int32, {4}, std::vector<int32_t>{INT32_MIN, 5, -7, 0});
  OwnedTensor a32_out = OwnedTensor::zeros(DataType::Int32, {4});
  ASSERT_TRUE(run(*make(abs_kernel_factory()), {a32.view()}, {a32_out.out()}).has_value());
  EXPECT_EQ(a32_out.get<int32_t>(), (std::vector<int32_t>{INT32_MIN, 5, 7, 0}));
  OwnedTensor a64 = OwnedTensor::of<int64_t>(DataType::Int64, {3}, std::vector<int64_t>{INT64_MIN, -9, INT64_MAX});
  OwnedTensor a64_out = OwnedTensor::zeros(DataType::Int64, {3});
  ASSERT_TRUE(run(*make(abs_kernel_factory()), {a64.view()}, {a64_out.out()}).has_value());
  EXPECT_EQ(a64_out.get<int64_t>(), (std::vector<int64_t>{INT64_MIN, 9, INT64_MAX}));

  // The 2x3 pair x and y is reused by most checks below. Those runs are meant to be refused, so
  // one check does not disturb the next.
  OwnedTensor x = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  OwnedTensor y = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto gelu = make(gelu_approximate_kernel_factory());
  EXPECT_THAT(run(*gelu, {x.view(), x.view()}, {y.out()}).error(),
              KernelFailedWith("Gelu: expected 1..=1 inputs, got 2"));
  EXPECT_THAT(run(*gelu, {x.view()}, {}).error(), KernelFailedWith("Gelu: expected at least 1 output(s), got 0"));
  auto abs = make(abs_kernel_factory());
  EXPECT_THAT(run(*abs, {x.view(), x.view()}, {y.out()}).error(), KernelFailedWith("Abs: expected 1..=1 inputs, got 2"));
  EXPECT_THAT(run(*abs, {x.view()}, {}).error(), KernelFailedWith("Abs: expected at least 1 output(s), got 0"));
  auto fast = make(fast_gelu_kernel_factory());
  EXPECT_THAT(run(*fast, {x.view(), x.view(), x.view()}, {y.out()}).error(),
              KernelFailedWith("FastGelu: expected 1..=2 inputs, got 3"));
  EXPECT_THAT(run(*fast, {x.view()}, {}).error(), KernelFailedWith("FastGelu: expected at least 1 output(s), got 0"));
  OwnedTensor d = f64({1, 2});
  OwnedTensor d_out = f64({0, 0});
  // Input and output are both Float64, so they agree with each other and the refusal can only come
  // from the list of supported types.
  EXPECT_THAT(run(*fast, {d.view()}, {d_out.out()}).error(),
              KernelFailedWith("FastGelu: unsupported dtype Float64; expected Float16, BFloat16, or Float32"));
  OwnedTensor h = f16({1, 2, 3, 4, 5, 6});
  // The element counts are equal (6 and 6), which leaves the differing types as the reason for the
  // refusal.
  EXPECT_THAT(run(*fast, {h.view()}, {y.out()}).error(),
              KernelFailedWith("FastGelu: input and output dtypes must all match (got input Float16, output Float32)"));
  OwnedTensor hb = f16({1, 2, 3});
  // The text names the types of the first input and the first output. Here the bias is the odd
  // one, so both names read Float32.
  EXPECT_THAT(run(*fast, {x.view(), hb.view()}, {y.out()}).error(),
              KernelFailedWith("FastGelu: input and output dtypes must all match (got input Float32, output Float32)"));
  OwnedTensor b3 = f32({1, 2, 3});
  OwnedTensor x24 = f32({1, 2, 3, 4, 5, 6, 7, 8}, {2, 4});
  OwnedTensor y24 = OwnedTensor::zeros(DataType::Float32, {2, 4});
  EXPECT_THAT(run(*fast, {x24.view(), b3.view()}, {y24.out()}).error(),
              KernelFailedWith("FastGelu: bias has 3 elements, expected last dimension 4"));
  // Built directly because the f32 helper reads an empty shape as one-dimensional. The rank has to
  // be checked before the bias count, since a rank 0 shape has no last extent to compare with.
  OwnedTensor scalar = OwnedTensor::of<float>(DataType::Float32, {}, std::vector<float>{1});
  OwnedTensor scalar_out = OwnedTensor::zeros(DataType::Float32, {});
  EXPECT_THAT(run(*fast, {scalar.view(), b3.view()}, {scalar_out.out()}).error(),
              KernelFailedWith("FastGelu: X must have rank at least 1"));
  auto bias_gelu = make(bias_gelu_kernel_factory());
  OwnedTensor b4 = f32({1, 2, 3, 4});
  EXPECT_THAT(run(*bias_gelu, {x.view(), b4.view()}, {y.out()}).error(),
              KernelFailedWith("BiasGelu: bias has 4 elements, expected last dimension 3"));
  OwnedTensor hx = f16({1, 2, 3, 4, 5, 6});
  EXPECT_THAT(run(*bias_gelu, {hx.view(), b3.view()}, {y.out()}).error(),
              KernelFailedWith("BiasGelu: input and output dtypes must all match (got input Float16, output Float32)"));
  // The bias is required here, while FastGelu accepts one or two inputs.
  EXPECT_THAT(run(*bias_gelu, {x.view()}, {y.out()}).error(), KernelFailedWith("BiasGelu: expected 2..=2 inputs, got 1"));
  auto quick = make(quick_gelu_kernel_factory());
  EXPECT_THAT(run(*quick, {d.view()}, {d_out.out()}).error(),
              KernelFailedWith("QuickGelu: unsupported dtype Float64; expected Float16, BFloat16, or Float32"));

  // Output element count differs: the writer's count error, output untouched.
  OwnedTensor small = OwnedTensor::zeros(DataType::Float32, {5});
  EXPECT_THAT(run(*make(tanh_kernel_factory()), {x.view()}, {small.out()}).error().message(),
              ::testing::HasSubstr("output element count 5 does not match produced 6"));
  // The output was zeros before the run and must still be, so the count is checked before anything
  // is stored.
  EXPECT_EQ(small.get<float>(), std::vector<float>(5, 0.0f));
  // Float64 in, Float32 out: refused by the Float64 writer.
  OwnedTensor f32_out = OwnedTensor::zeros(DataType::Float32, {2});
  // Both tensors hold two elements, so it is the type that is refused. The error is an invalid
  // view and not a kernel failure, hence the other matcher.
  EXPECT_THAT(run(*make(elu_kernel_factory()), {d.view()}, {f32_out.out()}).error(),
              InvalidViewWith("expected Float64 output, got Float32"));
  // Float32 in, Float16 out: fine through the single-precision path.
  OwnedTensor h2 = OwnedTensor::zeros(DataType::Float16, {2, 3});
  EXPECT_TRUE(run(*make(elu_kernel_factory()), {x.view()}, {h2.out()}).has_value());

  // PRelu.
  auto prelu = make(prelu_kernel_factory());
  // Shapes are lined up from the right, so the slope's 2 meets the last extent 3 and is neither
  // equal to it nor 1.
  OwnedTensor s2 = f32({1, 2});
  EXPECT_THAT(run(*prelu, {x.view(), s2.view()}, {y.out()}).error(),
              KernelFailedWith("PRelu: slope shape [2] is not unidirectionally broadcastable to X shape [2, 3]"));
  // The leading extent of 1 does not help: the slope may be broadcast to X but may not have more
  // dimensions than X.
  OwnedTensor s3 = f32({1, 1, 1, 1, 1, 1}, {1, 2, 3});
  EXPECT_THAT(run(*prelu, {x.view(), s3.view()}, {y.out()}).error(),
              KernelFailedWith("PRelu: slope rank 3 exceeds X rank 2"));
  // Six elements, as many as X has, so a check of the count alone would let this output pass.
  OwnedTensor y32 = OwnedTensor::zeros(DataType::Float32, {3, 2});
  EXPECT_THAT(run(*prelu, {x.view(), b3.view()}, {y32.out()}).error(),
              KernelFailedWith("PRelu: output shape [3, 2] must match X shape [2, 3]"));
  // A slope of three would fit the last axis, so the differing type is the one thing wrong here.
  EXPECT_THAT(run(*prelu, {x.view(), hb.view()}, {y.out()}).error(),
              KernelFailedWith("PRelu: all operands must share one dtype (WHAT: got a Float16 operand alongside "
                               "Float32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are "
                               "undefined. HOW: insert a `Cast` so every operand is Float32."));
  // The operands share type and shape, which leaves the unsupported Int32 as the reason.
  EXPECT_THAT(run(*prelu, {i32.view(), i32.view()}, {i32_out.out()}).error().message(),
              ::testing::HasSubstr("PRelu: unsupported element type Int32"));
}

}  // namespace
}  // namespace ostrel::cpu
