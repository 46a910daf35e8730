/*
 * Tests the CPU reduction kernels from axis resolution down to the row loops. Kernel tests mostly
 * share one path: a factory goes through build with its attributes, run_into executes the kernel
 * into an output of a stated type and shape, and the result comes back as either a tensor or an
 * error. Values are compared with a tolerance, exactly, or bit by bit, depending on what the case
 * promises, and refusals are compared by message text. A few tests skip the kernels and call the
 * axis helpers or the loop tables directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.h"
#include "ostrel/ep_cpu/kernels/reduction/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using reduction::ReduceKind;
using testing::absent_input;
using testing::build;
using testing::f32_tensor;
using testing::i32_tensor;
using testing::i64_tensor;
using testing::i64_vector;
using testing::int_attr;
using testing::ints_attr;
using testing::InvalidViewWith;
using testing::KernelFailedWith;
using testing::OwnedTensor;
using testing::run_into;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Where a case supplies its axes. Input with an empty list still passes a second, zero-length
// tensor, which is a different situation from None, where the kernel gets only the data.
enum class Axes { None, Attr, Input };

// One row of the generated table. The op must be a key of factory_of, data must point to at least
// 24 floats because the test reads them as shape [2, 3, 4], and expected is flat, in row-major
// order of the kept axes.
struct ReduceCase {
  const char* op;
  const float* data;
  Axes source;
  std::vector<int64_t> axes;
  bool noop;
  std::vector<float> expected;
};

#include "ostrel/ep_cpu/kernels/reduction/reduce_cases.inl"

// Looks the factory up by operator name and makes a new one on each call. The table stores
// functions rather than factories, since a unique_ptr could be handed out only once.
std::unique_ptr<ep::KernelFactory> factory_of(const std::string& op) {
  static const std::map<std::string, std::unique_ptr<ep::KernelFactory> (*)()> table = {
      {"ReduceSum", &reduce_sum_kernel_factory},
      {"ReduceMax", &reduce_max_kernel_factory},
      {"ReduceMin", &reduce_min_kernel_factory},
      {"ReduceProd", &reduce_prod_kernel_factory},
      {"ReduceSumSquare", &reduce_sum_square_kernel_factory},
      {"ReduceL1", &reduce_l1_kernel_factory},
      {"ReduceL2", &reduce_l2_kernel_factory},
      {"ReduceLogSum", &reduce_log_sum_kernel_factory},
      {"ReduceLogSumExp", &reduce_log_sum_exp_kernel_factory},
      {"ReduceMean", &reduce_mean_kernel_factory},
  };
  // An unknown name throws std::out_of_range here, so a misspelt op in the case table fails the
  // test instead of being skipped.
  return table.at(op)();
}

// Same value within a relative 1e-5, NaN matching NaN, infinities exact.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  // A fatal assertion leaves only this helper, so the loop below never indexes past the shorter
  // vector, but the calling test carries on with its next case.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN is unequal to everything, itself included, so it needs its own test before any
    // comparison.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] = " << got[i];
    } else if (std::isinf(want[i])) {
      // Infinities must stay out of the tolerance check: the difference of two equal infinities is
      // NaN, which would fail there.
      EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
    } else {
      // The scale is floored at 1, so small values get an absolute bound. A wanted 200 allows
      // 2e-3, while a wanted 0.5 allows 1e-5.
      EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::fabs(want[i]))) << what << " [" << i << "]";
    }
  }
}

std::string describe(const ReduceCase& c) {
  // The data set is recognised by its address: only a pointer equal to kPositive is labelled
  // positive, and any other is labelled mixed.
  std::string s = std::string(c.op) + (c.data == kPositive ? " positive" : " mixed") + " axes";
  s += c.source == Axes::None ? " none" : c.source == Axes::Attr ? " attr [" : " input [";
  if (c.source != Axes::None) {
    for (int64_t a : c.axes) s += std::to_string(a) + ",";
    s += "]";
  }
  return s + (c.noop ? " noop" : "");
}

TEST(ReduceNumpy, EveryKindMatchesNumpyOverAxisForms) {
  for (const ReduceCase& c : kReduceCases) {
    std::vector<testing::Attr> attrs;
    if (c.source == Axes::Attr) attrs.push_back(ints_attr("axes", c.axes));
    if (c.noop) attrs.push_back(int_attr("noop_with_empty_axes", 1));
    auto kernel = build(factory_of(c.op), attrs);
    // The pointer carries no length, so the count is fixed here as 2 * 3 * 4 = 24.
    OwnedTensor x = f32_tensor(std::vector<float>(c.data, c.data + 24), {2, 3, 4});
    OwnedTensor axes = i64_vector(c.axes);
    std::vector<ep::TensorView> inputs{x.view()};
    // The axes tensor is built for every case but handed over only here, so attribute cases and
    // cases without axes run with a single input.
    if (c.source == Axes::Input) inputs.push_back(axes.view());
    // The output is described as one flat dimension, so this test checks element count and values
    // but not the kept shape.
    auto out = run_into(*kernel, inputs, DataType::Float32, {c.expected.size()});
    ASSERT_TRUE(out.has_value()) << describe(c) << ": " << out.error().message();
    expect_close(out->get<float>(), c.expected, describe(c));
  }
}

TEST(ReduceNumpy, KeepdimsDoesNotChangeTheValues) {
  for (int64_t keep : {0, 1}) {
    auto kernel = build(reduce_sum_kernel_factory(), {int_attr("keepdims", keep), ints_attr("axes", {1})});
    OwnedTensor x = f32_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
    // With keepdims the reduced axis stays as extent 1, giving [2, 1]; without it the shape is
    // [2]. Both hold the two row sums 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
    std::vector<uint64_t> shape = keep ? std::vector<uint64_t>{2, 1} : std::vector<uint64_t>{2};
    auto out = run_into(*kernel, {x.view()}, DataType::Float32, shape);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->get<float>(), (std::vector<float>{6, 15}));
  }
}

TEST(ReduceAxes, MaskFromAttributeOrInput) {
  reduction::ReduceAxesAttrs attrs;
  OwnedTensor x = f32_tensor({1, 2, 3, 4}, {2, 2});
  // Captures attrs by reference, so each change made to attrs further down affects the calls after
  // it. The order of the statements in this test therefore matters.
  auto mask = [&](std::vector<ep::TensorView> inputs) {
    auto m = reduction::resolve_reduce_axes("ReduceSum", attrs, inputs, 2);
    EXPECT_TRUE(m.has_value());
    // On failure an empty mask is returned, which matches none of the two-entry expectations, so
    // the caller's check fails as well.
    return m.value_or(std::vector<uint8_t>{});
  };
  OwnedTensor empty = i64_vector({});
  // Both entries name the same axis, since -1 + 2 = 1. The duplicate must simply set the same mask
  // entry again.
  OwnedTensor both = i64_vector({-1, 1});
  EXPECT_EQ(mask({x.view()}), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(mask({x.view(), empty.view()}), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(mask({x.view(), both.view()}), (std::vector<uint8_t>{0, 1}));
  // Axes may also come as Int32. Here -2 + 2 = 0, so the first axis is the reduced one.
  OwnedTensor narrow = i32_tensor({-2}, {1});
  EXPECT_EQ(mask({x.view(), narrow.view()}), (std::vector<uint8_t>{1, 0}));
  // A left-out axes input falls back to the attribute.
  attrs.axes = std::vector<int64_t>{0};
  EXPECT_EQ(mask({x.view(), absent_input()}), (std::vector<uint8_t>{1, 0}));
  // The attribute still says axis 0 here. The expected {0, 0} shows that an axes input that is
  // present but empty wins over the attribute and then counts as "no axes"; using the attribute
  // would have given {1, 0}.
  attrs.noop_with_empty_axes = true;
  EXPECT_EQ(mask({x.view(), empty.view()}), (std::vector<uint8_t>{0, 0}));
  attrs.axes.reset();
  EXPECT_EQ(mask({x.view()}), (std::vector<uint8_t>{0, 0}));
  // With no axes from either source the flag alone decides: set, nothing is reduced; cleared,
  // every axis is.
  attrs.noop_with_empty_axes = false;
  EXPECT_EQ(mask({x.view(), absent_input()}), (std::vector<uint8_t>{1, 1}));

  const std::vector<uint8_t> m{0, 1, 0};
  const std::vector<uint64_t> dims{5, 6, 7};
  // Axis 1 is masked, so its extent 6 drops out and 5 and 7 stay in their original order.
  EXPECT_EQ(reduction::reduce_kept_dims(m, dims, 0, 3), (std::vector<uint64_t>{5, 7}));
}

TEST(ReduceAxes, NamesAndIdentities) {
  EXPECT_EQ(reduction::reduce_name(ReduceKind::SumSquare), "ReduceSumSquare");
  EXPECT_EQ(reduction::reduce_name(ReduceKind::LogSumExp), "ReduceLogSumExp");
  // The start value must lose to any number, so a maximum starts at minus infinity and a minimum
  // at plus infinity. Products start at 1 and the sum of squares behind L2 at 0.
  EXPECT_EQ(reduction::reduce_identity(ReduceKind::Max), -kInf);
  EXPECT_EQ(reduction::reduce_identity(ReduceKind::Min), kInf);
  EXPECT_EQ(reduction::reduce_identity(ReduceKind::Prod), 1.0f);
  EXPECT_EQ(reduction::reduce_identity(ReduceKind::L2), 0.0f);
}

TEST(ReduceRefusals, ExactTexts) {
  OwnedTensor x3 = f32_tensor(std::vector<float>(24, 1.0f), {2, 3, 4});
  OwnedTensor x2 = f32_tensor({1, 2, 3, 4}, {2, 2});
  OwnedTensor minus4 = i64_vector({-4});
  OwnedTensor two = i64_vector({2});
  OwnedTensor float_axes = f32_tensor({0}, {1});
  // One single-element output serves all the cases below, as each of them is expected to fail.
  OwnedTensor out = OwnedTensor::zeros(DataType::Float32, {1});

  struct Case {
    std::unique_ptr<ep::KernelFactory> factory;
    std::vector<ep::TensorView> inputs;
    size_t outputs;
    std::string message;
  };
  // Filled by push_back because Case holds a unique_ptr and cannot be copied, which a braced
  // initializer list would require.
  std::vector<Case> cases;
  // For rank 3 the lowest valid axis is -3; -4 + 3 is still negative. The message must quote the
  // axis as it was given, not after the rank was added.
  cases.push_back({reduce_sum_kernel_factory(), {x3.view(), minus4.view()}, 1,
                   "ReduceSum: axis -4 out of range for rank 3"});
  cases.push_back({reduce_mean_kernel_factory(), {x3.view(), minus4.view()}, 1,
                   "ReduceMean: axis -4 out of range for rank 3"});
  // For rank 2 the valid axes run from -2 to 1, so 2 is the first one too high.
  cases.push_back({reduce_max_kernel_factory(), {x2.view(), two.view()}, 1, "ReduceMax: axis 2 out of range for rank 2"});
  cases.push_back({reduce_sum_kernel_factory(), {x2.view(), two.view(), two.view()}, 1,
                   "ReduceSum: expected 1..=2 inputs, got 3"});
  cases.push_back({reduce_l2_kernel_factory(), {x2.view()}, 0, "ReduceL2: expected at least 1 output(s), got 0"});
  cases.push_back({reduce_mean_kernel_factory(), {}, 1, "ReduceMean: expected 1..=2 inputs, got 0"});
  for (auto& c : cases) {
    auto kernel = build(c.factory);
    std::vector<ep::TensorViewMut> outs;
    for (size_t i = 0; i < c.outputs; ++i) outs.push_back(out.out());
    // Calls execute directly, because run_into takes the type and shape of one output and these
    // cases also need a call with none.
    auto r = kernel->execute(c.inputs, outs);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
  }
  // The axes input must be an index tensor.
  auto kernel = build(reduce_sum_kernel_factory());
  // A wrongly typed axes tensor is reported as an invalid view, not as a kernel failure, hence the
  // different matcher.
  auto r = run_into(*kernel, {x2.view(), float_axes.view()}, DataType::Float32, {2});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
}

TEST(ReduceRefusals, ElementTypesOutsideAPath) {
  const std::string l1 =
      "ReduceL1: unsupported element type Int64 (WHAT: this CPU kernel was asked to run ReduceL1 on a Int64 tensor). "
      "WHY: ONNX does not define ReduceL1 for Int64, or arithmetic on it is not implemented by this execution "
      "provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) before ReduceL1, or run the op on "
      "an EP that implements Int64.";
  // Also used further down as a valid integer input whose output type is the wrong one.
  OwnedTensor ints = i64_tensor({1, 2, 3}, {3});
  auto r = run_into(*build(reduce_l1_kernel_factory()), {ints.view()}, DataType::Int64, {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith(l1));

  // Bool is refused for a sum, yet the maximum and minimum accept it; IntegerAndBooleanPaths
  // covers that side.
  OwnedTensor bools = OwnedTensor::of<uint8_t>(DataType::Bool, {3}, std::vector<uint8_t>{1, 0, 1});
  r = run_into(*build(reduce_sum_kernel_factory()), {bools.view()}, DataType::Bool, {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(),
              KernelFailedWith(
                  "ReduceSum: unsupported element type Bool (WHAT: this CPU kernel was asked to run ReduceSum on a Bool "
                  "tensor). WHY: ONNX does not define ReduceSum for Bool, or arithmetic on it is not implemented by "
                  "this execution provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) before "
                  "ReduceSum, or run the op on an EP that implements Bool."));

  // The integer path checks its output type after computing.
  r = run_into(*build(reduce_sum_kernel_factory()), {ints.view()}, DataType::Float32, {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith("ReduceSum: integer reduction output must be Int64 or Int32, got Float32"));

  // A Boolean result is only ever written as Bool.
  r = run_into(*build(reduce_max_kernel_factory()), {bools.view()}, DataType::Uint8, {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith("ReduceMax: Boolean reduction output must be Bool, got Uint8"));

  // Output element count that disagrees with the reduction.
  OwnedTensor x = f32_tensor({1, 2, 3, 4}, {2, 2});
  // Reducing axis 0 of [2, 2] yields two values, while the output offers room for three.
  r = run_into(*build(reduce_sum_kernel_factory(), {ints_attr("axes", {0})}), {x.view()}, DataType::Float32, {3});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith("ReduceSum: output element count 3 does not match produced 2"));
}

TEST(ReduceValues, FloatEdgeCases) {
  struct Case {
    std::unique_ptr<ep::KernelFactory> (*factory)();
    std::vector<float> input;
    float want;
  };
  // NaN must win wherever it stands, first or in the middle. For LogSumExp, exp(1000) overflows a
  // float, so the maximum has to be factored out: 1000 + log(1 + 1), about 1000.693. The infinite
  // rows guard against inf - inf, which would turn the result into NaN. LogSum of zeros is log(0),
  // minus infinity, and L1 gives 1.5 + 2 + 0.5 = 4.
  const Case cases[] = {
      {&reduce_max_kernel_factory, {1, kNaN, 3}, kNaN},
      {&reduce_min_kernel_factory, {1, kNaN, 3}, kNaN},
      {&reduce_max_kernel_factory, {kNaN, 1, 3}, kNaN},
      {&reduce_log_sum_exp_kernel_factory, {-kInf, -kInf}, -kInf},
      {&reduce_log_sum_exp_kernel_factory, {kInf, 1}, kInf},
      {&reduce_log_sum_exp_kernel_factory, {1000, 1000}, 1000.0f + std::log(2.0f)},
      {&reduce_log_sum_exp_kernel_factory, {1, kNaN}, kNaN},
      {&reduce_log_sum_kernel_factory, {0, 0, 0}, -kInf},
      {&reduce_l1_kernel_factory, {-1.5f, 2, -0.5f}, 4.0f},
  };
  for (const Case& c : cases) {
    OwnedTensor x = f32_tensor(c.input, {c.input.size()});
    // No axes are given, so the whole vector is reduced, and the empty shape describes a single
    // scalar result.
    auto out = run_into(*build(c.factory()), {x.view()}, DataType::Float32, {});
    ASSERT_TRUE(out.has_value());
    expect_close(out->get<float>(), {c.want}, "edge case");
  }
  // A scalar input has one element and an empty mask.
  OwnedTensor scalar = f32_tensor({-3}, {});
  auto out = run_into(*build(reduce_l2_kernel_factory()), {scalar.view()}, DataType::Float32, {});
  ASSERT_TRUE(out.has_value());
  // The square root of (-3) * (-3) is 3, so passing the lone element through unchanged would be
  // caught.
  EXPECT_EQ(out->get<float>(), std::vector<float>{3.0f});
}

// ReduceLogSumExp is a running maximum and sum updated element by element
// in input order; its block-wise vector form must give the same bits, with
// new maxima inside blocks, NaN and infinite lines, row counts off the
// groups of eight, and over reduced axes that are not one contiguous run.
TEST(ReduceValues, LogSumExpSameBitsAsTheStreamingUpdate) {
  // Scalar model of the update. For each output, m is the largest value so far and s the sum of
  // exp(v - m), so the result is m + log(s). For 1 then 3: m = 1, s = 1; then s = exp(-2) * 1 + 1
  // = 1.1353, m = 3, and the result is about 3.1269. out_of maps an element's index to its output.
  auto reference = [](const std::vector<float>& x, uint64_t outputs, const std::function<uint64_t(uint64_t)>& out_of) {
    std::vector<float> m(outputs, -kInf), s(outputs, 0.0f), r(outputs);
    for (uint64_t e = 0; e < x.size(); ++e) {
      float& mo = m[out_of(e)];
      float& so = s[out_of(e)];
      const float v = x[e];
      // Testing the stored maximum too makes NaN stick: once a line has seen one, no later value
      // can replace it.
      if (std::isnan(v) || std::isnan(mo)) {
        mo = so = kNaN;
      } else if (mo == -kInf) {
        // The first value starts the line without computing exp(mo - v), which would be NaN for
        // two minus infinities. A line of only minus infinities stays in this branch with a sum of
        // 1 and ends at minus infinity.
        so = 1.0f, mo = v;
      } else if (mo == kInf) {
      } else if (v > mo) {
        // Rescales the old sum to the new maximum, whose own term is exp(0) = 1. When v is plus
        // infinity the factor becomes 0 and the sum restarts at 1.
        so = std::exp(mo - v) * so + 1.0f, mo = v;
      } else {
        // Reached for v at or below the maximum, so the exponential is at most 1; a tie adds
        // exactly 1.
        so = so + std::exp(v - mo);
      }
    }
    for (uint64_t o = 0; o < outputs; ++o) r[o] = m[o] + std::log(s[o]);
    return r;
  };
  // Bit patterns make equal NaNs compare equal and tell -0 from +0, neither of which float
  // equality does.
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float e : v) out.push_back(std::bit_cast<uint32_t>(e));
    return out;
  };
  // 11 rows are one group of eight plus three left over. 150 is 18 * 8 + 6, so it leaves a tail in
  // eights, and it also splits into the 3 * 50 used for the second shape.
  const uint64_t rows = 11, n = 150;
  std::vector<float> x(rows * n);
  for (uint64_t e = 0; e < x.size(); ++e) {
    const float t = static_cast<float>(e % n);
    // Rising lines set new maxima all along; others only early on.
    x[e] = (e / n) % 2 == 0 ? std::sin(0.3f * t) * 4.0f + 0.05f * t : std::cos(1.7f * t) * 30.0f;
  }
  // Each special value goes into a different row, so the remaining rows still check ordinary data.
  x[2 * n + 100] = kNaN;
  x[5 * n + 70] = kInf;
  for (uint64_t t = 0; t < n; ++t) x[7 * n + t] = -kInf;
  x[9 * n + 3] = 1e30f;  // every later exponential of the line underflows
  const std::vector<float> want_rows = reference(x, rows, [&](uint64_t e) { return e / n; });
  OwnedTensor xt = f32_tensor(x, {rows, n});
  auto out = run_into(*build(reduce_log_sum_exp_kernel_factory(), {ints_attr("axes", {1})}), {xt.view()},
                      DataType::Float32, {rows});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(bits(out->get<float>()), bits(want_rows)) << "rows";
  // Axes 0 and 2 of [11, 3, 50]: runs of 50 folded into three outputs.
  const std::vector<float> want_split = reference(x, 3, [&](uint64_t e) { return e / 50 % 3; });
  // The same data regrouped, with each output fed by eleven separate runs. Position 100 of row 2
  // falls to output 2, which becomes NaN; position 70 of row 5 falls to output 1, which becomes
  // infinite; position 3 of row 9 falls to output 0, which ends near 1e30.
  OwnedTensor x3 = f32_tensor(x, {rows, 3, 50});
  out = run_into(*build(reduce_log_sum_exp_kernel_factory(), {ints_attr("axes", {0, 2})}), {x3.view()},
                 DataType::Float32, {3});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(bits(out->get<float>()), bits(want_split)) << "axes 0 and 2";
}

// A row's product runs in element order, whichever rows go side by side.
TEST(ReduceValues, ProdSameBitsAsTheInOrderProduct) {
  const uint64_t rows = 11, n = 150;
  std::vector<float> x(rows * n);
  // Factors stay between 0.99 and 1.01, so 150 of them neither overflow nor vanish, while rounding
  // along the way makes the result depend on the order of multiplication.
  for (uint64_t e = 0; e < x.size(); ++e) x[e] = 1.0f + 0.01f * std::sin(0.7f * static_cast<float>(e));
  std::vector<uint32_t> want(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    float a = 1.0f;
    for (uint64_t t = 0; t < n; ++t) a *= x[r * n + t];
    want[r] = std::bit_cast<uint32_t>(a);
  }
  OwnedTensor xt = f32_tensor(x, {rows, n});
  auto out = run_into(*build(reduce_prod_kernel_factory(), {ints_attr("axes", {1})}), {xt.view()},
                      DataType::Float32, {rows});
  ASSERT_TRUE(out.has_value());
  std::vector<uint32_t> got;
  for (float v : out->get<float>()) got.push_back(std::bit_cast<uint32_t>(v));
  EXPECT_EQ(got, want);
}

TEST(ReduceValues, EmptyInputsGiveIdentities) {
  // Extent 0 on axis 0 means no elements at all, but reducing that axis still leaves three outputs
  // to fill.
  OwnedTensor x = OwnedTensor::zeros(DataType::Float32, {0, 3});
  struct Case {
    std::unique_ptr<ep::KernelFactory> (*factory)();
    float want;
  };
  // The mean of nothing is expected to be 0, not the NaN that 0 / 0 would give. LogSumExp gives
  // minus infinity, the logarithm of an empty sum.
  const Case over_rows[] = {{&reduce_sum_kernel_factory, 0.0f},  {&reduce_max_kernel_factory, -kInf},
                            {&reduce_min_kernel_factory, kInf},  {&reduce_prod_kernel_factory, 1.0f},
                            {&reduce_mean_kernel_factory, 0.0f}, {&reduce_log_sum_exp_kernel_factory, -kInf}};
  for (const Case& c : over_rows) {
    auto out = run_into(*build(c.factory(), {ints_attr("axes", {0})}), {x.view()}, DataType::Float32, {3});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->get<float>(), std::vector<float>(3, c.want));
    // Over the other axis there is nothing to produce.
    out = run_into(*build(c.factory(), {ints_attr("axes", {1})}), {x.view()}, DataType::Float32, {0});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->get<float>().empty());
  }
  // Integer identities: Int64 gets them whole.
  OwnedTensor ints = i64_tensor({}, {0, 2});
  auto out = run_into(*build(reduce_max_kernel_factory(), {ints_attr("axes", {0})}), {ints.view()}, DataType::Int64, {2});
  ASSERT_TRUE(out.has_value());
  // The smallest Int64 is the integer counterpart of minus infinity as the start of a maximum.
  EXPECT_EQ(out->get<int64_t>(), std::vector<int64_t>(2, std::numeric_limits<int64_t>::min()));
  // An empty input whose kept extent disagrees with the output is refused
  // before anything is allocated for it.
  OwnedTensor wide = OwnedTensor::zeros(DataType::Float32, {0, uint64_t{1} << 40});
  // The input has 0 * 2^40 elements and so no data, yet reducing axis 0 would keep 2^40 =
  // 1099511627776 outputs, 4 TiB as floats. The count check has to come first.
  auto r = run_into(*build(reduce_sum_kernel_factory(), {ints_attr("axes", {0})}), {wide.view()}, DataType::Float32,
                    {3});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), KernelFailedWith("output element count 3 does not match produced 1099511627776"));
}

TEST(ReduceValues, IntegerAndBooleanPaths) {
  // Int32 sum beyond the Int32 range: the low 32 bits of the 64-bit sum.
  OwnedTensor big = i32_tensor({2147483647, 2147483647, 3}, {3});
  auto out = run_into(*build(reduce_sum_kernel_factory()), {big.view()}, DataType::Int32, {});
  ASSERT_TRUE(out.has_value());
  // 2147483647 + 2147483647 + 3 = 4294967297 = 2^32 + 1, whose low 32 bits are 1. The Int64 output
  // below keeps the full sum.
  EXPECT_EQ(out->get<int32_t>(), std::vector<int32_t>{1});
  out = run_into(*build(reduce_sum_kernel_factory()), {big.view()}, DataType::Int64, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<int64_t>(), std::vector<int64_t>{4294967297});

  // Int64 product wraps.
  OwnedTensor p = i64_tensor({int64_t{1} << 62, 4, 3}, {3});
  out = run_into(*build(reduce_prod_kernel_factory()), {p.view()}, DataType::Int64, {});
  ASSERT_TRUE(out.has_value());
  // 2^62 * 4 = 2^64, which is 0 modulo 2^64, and multiplying by 3 leaves it 0.
  EXPECT_EQ(out->get<int64_t>(), std::vector<int64_t>{0});

  OwnedTensor m = i64_tensor({5, -7, 2, 9, -1, 4}, {2, 3});
  out = run_into(*build(reduce_max_kernel_factory(), {ints_attr("axes", {1})}), {m.view()}, DataType::Int64, {2});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<int64_t>(), (std::vector<int64_t>{5, 9}));
  out = run_into(*build(reduce_min_kernel_factory(), {ints_attr("axes", {0})}), {m.view()}, DataType::Int64, {3});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<int64_t>(), (std::vector<int64_t>{5, -7, 2}));

  // The byte 2 stands for true. The maximum of the first row must come out as 1, so a Bool result
  // is normalised instead of copying the input byte.
  OwnedTensor b = OwnedTensor::of<uint8_t>(DataType::Bool, {2, 3}, std::vector<uint8_t>{0, 0, 2, 1, 1, 1});
  out = run_into(*build(reduce_max_kernel_factory(), {ints_attr("axes", {1})}), {b.view()}, DataType::Bool, {2});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<uint8_t>(), (std::vector<uint8_t>{1, 1}));
  out = run_into(*build(reduce_min_kernel_factory(), {ints_attr("axes", {1})}), {b.view()}, DataType::Bool, {2});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<uint8_t>(), (std::vector<uint8_t>{0, 1}));
}

// At 2048 the spacing of half-precision numbers is 2, so 2048 + 1 rounds back to 2048. The totals
// expected here are themselves representable in the narrow types, so exact comparison is valid.
TEST(ReduceValues, HalfTypesAccumulateInSinglePrecision) {
  // 4096 ones: a half-precision running sum would stall at 2048.
  OwnedTensor h = testing::f16_tensor(std::vector<float>(4096, 1.0f), {4096});
  auto out = run_into(*build(reduce_sum_kernel_factory()), {h.view()}, DataType::Float16, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(support::f16_bits_to_f32(out->get<uint16_t>()[0]), 4096.0f);
  // A bfloat16 running sum would stall at 256.
  OwnedTensor b = testing::bf16_tensor(std::vector<float>(2 * 1024, 1.0f), {2, 1024});
  out = run_into(*build(reduce_sum_kernel_factory(), {ints_attr("axes", {1})}), {b.view()}, DataType::BFloat16, {2});
  ASSERT_TRUE(out.has_value());
  for (uint16_t bits : out->get<uint16_t>()) EXPECT_EQ(support::bf16_bits_to_f32(bits), 1024.0f);
  // Mixed widths: Float16 in, Float32 out; mean rounds once.
  OwnedTensor m = testing::f16_tensor({1, 2, 3, 5}, {2, 2});
  out = run_into(*build(reduce_mean_kernel_factory(), {ints_attr("axes", {0})}), {m.view()}, DataType::Float32, {2});
  ASSERT_TRUE(out.has_value());
  // Column means: (1 + 3) / 2 = 2 and (2 + 5) / 2 = 3.5.
  EXPECT_EQ(out->get<float>(), (std::vector<float>{2.0f, 3.5f}));
  // Float64 in and out.
  OwnedTensor d = OwnedTensor::of<double>(DataType::Float64, {3}, std::vector<double>{0.5, 0.25, 2});
  out = run_into(*build(reduce_prod_kernel_factory()), {d.view()}, DataType::Float64, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<double>(), std::vector<double>{0.25});
}

TEST(ReduceValues, StridedInputReadsLogicalOrder) {
  OwnedTensor x = f32_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
  OwnedTensor t = x.transposed();  // [[1, 4], [2, 5], [3, 6]]
  auto out = run_into(*build(reduce_sum_kernel_factory(), {ints_attr("axes", {1})}), {t.view()}, DataType::Float32, {3});
  ASSERT_TRUE(out.has_value());
  // Logical rows give 1 + 4, 2 + 5 and 3 + 6. Reading the buffer in memory order would give 3, 7
  // and 11 instead.
  EXPECT_EQ(out->get<float>(), (std::vector<float>{5, 7, 9}));
}

// Large inputs go through the vector loops and the task pool; compare with a
// double-precision reference over every grouping of axes.
TEST(ReduceValues, LargeInputsMatchReference) {
  const std::vector<uint64_t> shape{6, 96, 5, 130};
  const uint64_t n = testing::count_of(shape);
  std::vector<float> v(n);
  // 7919 shares no factor with 1000, so any 1000 consecutive elements take every value from -2.0
  // to 1.996 in steps of 0.004, in scattered order.
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) / 250.0f - 2.0f;
  OwnedTensor x = f32_tensor(v, shape);
  // Covers the innermost axis, the outermost, a middle one, two sets of axes that are not
  // adjacent, and a full reduction to one value.
  const std::vector<std::vector<int64_t>> axis_sets{{3}, {0}, {1, 3}, {0, 2}, {0, 1, 2, 3}, {2}};
  for (const auto& axes : axis_sets) {
    std::vector<uint8_t> mask(4, 0);
    // Uses the axis directly as an index, so the sets above must hold non-negative axes only.
    for (int64_t a : axes) mask[a] = 1;
    std::vector<uint64_t> kept;
    uint64_t outputs = 1;
    for (size_t a = 0; a < 4; ++a)
      if (!mask[a]) kept.push_back(shape[a]), outputs *= shape[a];
    std::vector<double> sum(outputs, 0.0), mx(outputs, -1e30);
    std::vector<uint64_t> idx(4, 0);
    for (uint64_t i = 0; i < n; ++i) {
      // Builds the row-major output index from the kept axes alone. With axes {0, 2} reduced,
      // position (4, 2, 3, 5) gives 2 * 130 + 5 = 265.
      uint64_t o = 0;
      for (size_t a = 0; a < 4; ++a)
        if (!mask[a]) o = o * shape[a] + idx[a];
      sum[o] += v[i];
      mx[o] = std::max<double>(mx[o], v[i]);
      // Advances the position like an odometer, last axis fastest: (0, 0, 0, 129) becomes (0, 0,
      // 1, 0). It must follow the same order in which v is laid out.
      for (size_t a = 4; a-- > 0;) {
        if (++idx[a] < shape[a]) break;
        idx[a] = 0;
      }
    }
    // Elements folded into each output. The division is exact because outputs is a product of some
    // of the extents; for axes {3} it is 374400 / 2880 = 130.
    const double reduced = static_cast<double>(n / outputs);
    auto check = [&](std::unique_ptr<ep::KernelFactory> (*factory)(), auto want_of, double tol) {
      auto out = run_into(*build(factory(), {ints_attr("axes", axes)}), {x.view()}, DataType::Float32, {outputs});
      ASSERT_TRUE(out.has_value()) << out.error().message();
      auto got = out->get<float>();
      for (uint64_t o = 0; o < outputs; ++o) ASSERT_NEAR(got[o], want_of(o), tol) << "output " << o;
    };
    // The bound for sums grows with the number of terms: 130 terms allow 1e-5 * 130 * 2 + 1e-3 =
    // 0.0036. A maximum picks an existing element without arithmetic, so its tolerance is 0.
    check(&reduce_sum_kernel_factory, [&](uint64_t o) { return sum[o]; }, 1e-5 * reduced * 2 + 1e-3);
    check(&reduce_mean_kernel_factory, [&](uint64_t o) { return sum[o] / reduced; }, 1e-4);
    check(&reduce_max_kernel_factory, [&](uint64_t o) { return mx[o]; }, 0.0);
  }
}

// Every instruction-set level rounds exactly alike, so results do not depend
// on the machine.
TEST(ReduceLoops, LevelsAgreeBitForBit) {
  __builtin_cpu_init();
  // The second table may be run only if the CPU has both features; otherwise its instructions
  // could stop the process.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 on this CPU";
  const reduction::RowLoops& a = *reduction::row_loops_baseline();
  const reduction::RowLoops& b = *reduction::row_loops_avx2();
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i)) * 3.7f + 0.01f * static_cast<float>(i);
  // Includes the empty row and lengths just below, at and above 16, so both full blocks and
  // leftover elements are compared.
  for (uint64_t n : {0u, 1u, 15u, 16u, 17u, 255u, 1000u}) {
    EXPECT_EQ(a.sum(x.data(), n), b.sum(x.data(), n)) << n;
    EXPECT_EQ(a.sum_square(x.data(), n), b.sum_square(x.data(), n)) << n;
    EXPECT_EQ(a.sum_abs(x.data(), n), b.sum_abs(x.data(), n)) << n;
    EXPECT_EQ(a.max(-kInf, x.data(), n), b.max(-kInf, x.data(), n)) << n;
    // The column loop updates its accumulator in place, so each level gets its own copy with the
    // same starting values.
    std::vector<float> ca(n, 0.5f), cb(n, 0.5f);
    a.col_sum_square(ca.data(), x.data(), n);
    b.col_sum_square(cb.data(), x.data(), n);
    EXPECT_EQ(ca, cb) << n;
  }
  // Rows whose extreme is a zero of either sign, or that hold NaNs of
  // different payloads, keep the lane loop's exact bits.
  auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  std::vector<float> zeros(70, -1.0f);
  // The row is otherwise -1, so the maximum is a tie between zeros of opposite sign. They compare
  // equal, and which sign survives depends on the order of comparison.
  zeros[0] = -0.0f, zeros[8] = 0.0f, zeros[45] = 0.0f;
  std::vector<float> nans(x.begin(), x.begin() + 100);
  nans[37] = -kNaN;
  nans[70] = std::bit_cast<float>(0x7fc01234u);
  for (const std::vector<float>* row : {&zeros, &nans, &x})
    for (uint64_t n : {33u, 64u, 70u}) {
      // Keeps the loops from reading past the end of a row if a shorter one is added to the list.
      if (n > row->size()) continue;
      // The start value takes part in the comparison, so a zero start adds another tie of signs to
      // resolve.
      for (float start : {-kInf, kInf, 0.0f, -0.0f}) {
        EXPECT_EQ(bits(a.max(start, row->data(), n)), bits(b.max(start, row->data(), n))) << n << " " << start;
        EXPECT_EQ(bits(a.min(start, row->data(), n)), bits(b.min(start, row->data(), n))) << n << " " << start;
      }
    }
  // A NaN in any lane wins in both directions.
  std::vector<float> with_nan(40, 1.0f);
  with_nan[21] = kNaN;
  EXPECT_TRUE(std::isnan(b.max(-kInf, with_nan.data(), 40)));
  EXPECT_TRUE(std::isnan(b.min(kInf, with_nan.data(), 40)));
  // Only the first three elements are read, all of them 1, so the NaN can come only from the start
  // value, which must survive as well.
  EXPECT_TRUE(std::isnan(a.max(kNaN, with_nan.data(), 3)));
}

}  // namespace
}  // namespace ostrel::cpu
