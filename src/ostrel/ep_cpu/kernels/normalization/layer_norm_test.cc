// The layer-normalisation family against numpy results and hand-checked
// references: axes (negative, equal to the rank), epsilon, the mean and
// inverse-deviation outputs, scale broadcasting, the residual forms, half
// and double types, the exact refusals, and bit-equal row kernels on every
// instruction set.
#include <bit>
#include <cmath>
#include <cstring>

#include "ostrel/ep_cpu/kernels/normalization/norm_common.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_cases.h"
#include "ostrel/ep_cpu/kernels/normalization/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Both attributes are set on the node each time, so a test that leaves eps out still passes 1e-5
// explicitly and does not lean on the kernel's own default.
std::unique_ptr<ep::Kernel> layer_norm(int64_t axis, float eps = 1e-5f) {
  return build(layer_normalization_kernel_factory(), node_with({int_attr("axis", axis), float_attr("epsilon", eps)}));
}
// No epsilon attribute is set here, so these kernels run with their default. The hand-computed
// reference in InverseRootMeanSquareOutput adds 1e-5 and holds only while that default does.
std::unique_ptr<ep::Kernel> rms(int64_t axis, bool simplified = false) {
  return build(simplified ? simplified_layer_normalization_kernel_factory() : rms_normalization_kernel_factory(),
               node_with({int_attr("axis", axis)}));
}

// The error is read only when the result holds one; a successful result gives the word "success"
// instead.
std::string error_text(const ep::EpResult<void>& r) { return r ? std::string("success") : r.error().message(); }

// Each table row is run with all three outputs requested, and the results are compared within
// tolerances rather than bit for bit, since the references come from numpy and not from this
// arithmetic.
TEST(LayerNormNumpy, OutputsMeansAndInverseDeviations) {
  for (const LayerNormCase& c : kLayerNormCases) {
    // The number of scale elements serves as the normalised length: scale and bias are passed as
    // flat vectors of n values, even where the axis makes a row span several dimensions.
    const uint64_t n = c.scale.size();
    auto x = f32(c.shape, c.x);
    auto scale = f32({n}, c.scale);
    auto bias = f32({n}, c.bias);
    auto y = OwnedTensor::zeros(DataType::Float32, c.shape);
    // The statistics buffers are flat, with one element per normalised row, and take their length
    // from the reference data instead of from the shape and axis.
    auto mean = OwnedTensor::zeros(DataType::Float32, {c.mean.size()});
    auto inv = OwnedTensor::zeros(DataType::Float32, {c.mean.size()});
    std::vector<ep::TensorView> inputs{x.view(), scale.view()};
    // The bias is the optional third input. Leaving it off the list, rather than passing zeros,
    // exercises the path without a bias.
    if (c.has_bias) inputs.push_back(bias.view());
    auto r = run(*layer_norm(c.axis, c.epsilon), inputs, {y.out(), mean.out(), inv.out()});
    ASSERT_TRUE(r.has_value()) << error_text(r);
    const std::string what = "shape " + shape_text(c.shape) + " axis " + std::to_string(c.axis);
    EXPECT_TRUE(all_close(y.get<float>(), c.y, 1e-5f, 1e-5f)) << what;
    EXPECT_TRUE(all_close(mean.get<float>(), c.mean, 1e-6f, 1e-6f)) << what;
    EXPECT_TRUE(all_close(inv.get<float>(), c.inv_std_dev, 1e-5f, 1e-6f)) << what;
  }
}

TEST(LayerNorm, OverItsOwnInputGivesTheSeparateOutput) {
  // The session may hand Y the buffer of X: every row is then normalised
  // over itself and must give the bits of a run into separate memory, on
  // row counts that split over the pool and leave partial groups of rows.
  for (const std::vector<uint64_t>& shape :
       {std::vector<uint64_t>{1, 3, 5}, std::vector<uint64_t>{1, 128, 384}, std::vector<uint64_t>{37, 768}}) {
    // With axis -1 a row is the last dimension, so the shapes give 3 rows of 5, 128 rows of 384
    // and 37 rows of 768.
    const uint64_t n = shape.back();
    uint64_t count = 1;
    for (uint64_t d : shape) count *= d;
    std::vector<float> xs(count), gs(n), bs(n);
    // The remainder is cast to a signed type before 510 is subtracted, because an unsigned
    // difference would wrap. For i = 1, 7919 % 1021 is 772, less 510 is 262, times 0.013 is about
    // 3.41; the values stay within about 6.63 of zero.
    for (uint64_t i = 0; i < count; ++i) xs[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 1021) - 510) * 0.013f;
    for (uint64_t j = 0; j < n; ++j) {
      // The scale repeats with period 17 and the bias with period 11, so a column that picked up a
      // neighbour's scale or bias would change the result.
      gs[j] = 1.0f + 0.01f * static_cast<float>(j % 17);
      bs[j] = 0.02f * static_cast<float>(static_cast<int64_t>(j % 11) - 5);
    }
    const auto scale = f32({n}, gs);
    const auto bias = f32({n}, bs);
    for (bool with_bias : {false, true}) {
      auto k = layer_norm(-1, 1e-12f);
      // The kernel has to allow reuse for index 0 and refuse it for index 1; the second run below
      // depends on the first of these answers.
      EXPECT_TRUE(k->can_compute_in_place(0));
      EXPECT_FALSE(k->can_compute_in_place(1));
      auto x = f32(shape, xs);
      auto y = OwnedTensor::zeros(DataType::Float32, shape);
      std::vector<ep::TensorView> inputs{x.view(), scale.view()};
      if (with_bias) inputs.push_back(bias.view());
      // The separate run goes first, while x still holds the input values. The run after it
      // overwrites them.
      ASSERT_TRUE(run(*k, inputs, {y.out()}).has_value());
      inputs[0] = x.view();
      ASSERT_TRUE(run(*k, inputs, {x.out()}).has_value());  // over X itself
      const std::vector<float> separate = y.get<float>(), over = x.get<float>();
      ASSERT_EQ(over.size(), count);
      // Comparing bytes is stricter than comparing floats: +0 and -0 would count as different
      // here. The factor 4 is the size of a float.
      EXPECT_EQ(0, std::memcmp(separate.data(), over.data(), count * 4)) << shape_text(shape) << " bias " << with_bias;
    }
  }
}

// One fixed input is normalised under several axes and scale shapes. The scale goes in with its
// own shape, so the kernel has to line its dimensions up with the last ones of X.
TEST(RmsNormNumpy, ScaleShapesBroadcastFromTheRight) {
  const std::vector<uint64_t> shape{2, 3, 4};
  for (const RmsCase& c : kRmsCases) {
    auto x = f32(shape, kRmsX);
    auto scale = f32(c.scale_shape, c.scale);
    auto y = OwnedTensor::zeros(DataType::Float32, shape);
    auto r = run(*rms(c.axis), {x.view(), scale.view()}, {y.out()});
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_TRUE(all_close(y.get<float>(), c.y, 1e-5f, 1e-6f)) << "axis " << c.axis << " scale " << shape_text(c.scale_shape);
  }
}

// No rows at all: a huge row length must not size any buffer.
TEST(RmsNorm, ZeroRowsWithAHugeRowLength) {
  // With axis 1 the row length is 3e9 * 3e9 = 9e18 elements. That still fits in 64 bits, but four
  // bytes for each element, 3.6e19, does not. The leading 0 makes the element count zero, so the
  // tensors themselves hold no data.
  auto x = OwnedTensor::zeros(DataType::Float32, {0, 3000000000, 3000000000});
  // The shape {1, 1} broadcasts over both huge dimensions, so the scale needs only one value.
  auto scale = f32({1, 1}, {2.0f});
  auto y = OwnedTensor::zeros(DataType::Float32, {0, 3000000000, 3000000000});
  auto r = run(*rms(1), {x.view(), scale.view()}, {y.out()});
  EXPECT_TRUE(r.has_value()) << error_text(r);
}

// Each table row breaks one rule and pins the whole message, so rewording a refusal in the kernels
// means changing it here too.
TEST(LayerNorm, Refusals) {
  struct Case {
    // "ln" selects LayerNormalization and "simplified" the simplified factory; the remaining
    // value, "rms", falls through to RMSNormalization.
    std::string op;
    int64_t axis;
    // An empty bias_shape means that no bias is passed, not that a scalar one is.
    std::vector<uint64_t> x_shape, scale_shape, bias_shape;
    std::string message;
  };
  // The two families have different upper limits: the RMS forms already refuse an axis equal to
  // the rank (3 for rank 3, 2 for rank 2), while the LayerNormalization row goes one past it (3
  // for rank 2). An axis whose row length multiplies out to zero, such as {2, 0, 3} from axis 1,
  // is refused as empty. Scale {2, 4} fails against {2, 3, 4} because right alignment sets its 2
  // against 3. The simplified kernel reports its errors under the RMSNormalization name.
  const Case cases[] = {
      {"ln", -3, {2, 3}, {1}, {}, "LayerNormalization: axis -3 out of range for rank 2"},
      {"ln", 3, {2, 3}, {1}, {}, "LayerNormalization: axis 3 out of range for rank 2"},
      {"ln", 1, {2, 0, 3}, {0}, {}, "LayerNormalization: empty normalization axis"},
      {"ln", -1, {2, 3}, {4}, {}, "LayerNormalization: scale has 4 elements, expected 3"},
      {"ln", -1, {2, 3}, {3}, {2}, "LayerNormalization: bias has 2 elements, expected 3"},
      {"rms", 3, {2, 3, 4}, {4}, {}, "RMSNormalization: axis 3 out of range for rank 3"},
      {"rms", -4, {2, 3, 4}, {4}, {}, "RMSNormalization: axis -4 out of range for rank 3"},
      {"rms", -1, {2, 3, 0}, {0}, {}, "RMSNormalization: empty normalization axis"},
      {"rms", -1, {2, 3, 4}, {2, 4}, {}, "RMSNormalization: scale shape [2, 4] not broadcastable to X shape [2, 3, 4]"},
      {"rms", -1, {2, 3, 4}, {1, 1, 1, 4}, {}, "RMSNormalization: scale rank 4 exceeds X rank 3"},
      {"simplified", 2, {2, 2}, {2}, {}, "RMSNormalization: axis 2 out of range for rank 2"},
  };
  for (const Case& c : cases) {
    auto x = OwnedTensor::zeros(DataType::Float32, c.x_shape);
    auto scale = OwnedTensor::zeros(DataType::Float32, c.scale_shape);
    // For an empty bias_shape this makes a rank-0 tensor, which is then left out of the inputs.
    auto bias = OwnedTensor::zeros(DataType::Float32, c.bias_shape);
    auto y = OwnedTensor::zeros(DataType::Float32, c.x_shape);
    std::vector<ep::TensorView> inputs{x.view(), scale.view()};
    if (!c.bias_shape.empty()) inputs.push_back(bias.view());
    auto k = c.op == "ln" ? layer_norm(c.axis) : rms(c.axis, c.op == "simplified");
    auto r = run(*k, inputs, {y.out()});
    // This has to be an ASSERT: the next line reads the error, which exists only when the run
    // failed.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
  }
  auto x = OwnedTensor::zeros(DataType::Float32, {2});
  auto y = OwnedTensor::zeros(DataType::Float32, {2});
  // The input count is checked at run time, and the optional bias is why LayerNormalization
  // accepts two or three inputs while RMSNormalization takes exactly two.
  EXPECT_THAT(run(*layer_norm(-1), {x.view()}, {y.out()}).error(),
              KernelFailedWith("LayerNormalization: expected 2..=3 inputs, got 1"));
  EXPECT_THAT(run(*rms(-1), {x.view(), x.view(), x.view()}, {y.out()}).error(),
              KernelFailedWith("RMSNormalization: expected 2..=2 inputs, got 3"));
  // An unsupported stash_type is refused when the kernel is built, not when it runs. The factory
  // is therefore called directly and its result kept, so that the error can be examined.
  auto stash = rms_normalization_kernel_factory()->build(node_with({int_attr("stash_type", 0)}), {});
  ASSERT_FALSE(stash.has_value());
  EXPECT_THAT(stash.error(), KernelFailedWith("RMSNormalization: stash_type 0 unsupported (only 1 = float)"));
}

// The narrow types are checked against the Float32 kernel: widening the input, running in Float32
// and rounding the result back has to give the same stored values as running on the narrow type.
TEST(LayerNorm, HalfAndDoubleTypes) {
  const std::vector<uint64_t> shape{2, 4};
  const std::vector<float> xs{1.5f, -2.0f, 0.25f, 3.0f, 7.0f, 7.5f, -1.0f, 0.0f};
  const std::vector<float> gs{1.0f, 0.5f, -2.0f, 1.25f};
  // The scale stays Float32 whatever the type of X is, so these runs also cover inputs of mixed
  // types, which SkipLayerNormalization refuses.
  auto g = f32({4}, gs);
  auto run_ln = [&](OwnedTensor& x, OwnedTensor& y) { return run(*layer_norm(-1), {x.view(), g.view()}, {y.out()}); };
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    auto x = t == DataType::Float16 ? f16(shape, xs) : bf16(shape, xs);
    auto y = OwnedTensor::zeros(t, shape);
    ASSERT_TRUE(run_ln(x, y).has_value());
    // The reference starts from the values as stored in the narrow type, not from xs, so any
    // rounding on the way in is shared by both runs.
    auto xw = f32(shape, widened(x));
    auto yw = OwnedTensor::zeros(DataType::Float32, shape);
    ASSERT_TRUE(run_ln(xw, yw).has_value());
    // The Float32 result is rounded once to the narrow type, so the kernel may not round its
    // intermediate values to 16 bits if that would change the outcome.
    auto want = t == DataType::Float16 ? f16(shape, yw.get<float>()) : bf16(shape, yw.get<float>());
    // The raw 16-bit patterns are compared, which leaves no room for a tolerance.
    EXPECT_EQ(y.get<uint16_t>(), want.get<uint16_t>()) << fmt::format("{}", t);
  }
  // Float64 is normalised in single precision and widened.
  auto x64 = OwnedTensor::of<double>(DataType::Float64, shape, std::vector<double>(xs.begin(), xs.end()));
  auto y64 = OwnedTensor::zeros(DataType::Float64, shape);
  ASSERT_TRUE(run_ln(x64, y64).has_value());
  auto x32 = f32(shape, xs);
  auto y32 = OwnedTensor::zeros(DataType::Float32, shape);
  ASSERT_TRUE(run_ln(x32, y32).has_value());
  // The expected doubles are the Float32 results widened one by one. Arithmetic done in double
  // would differ from them in the low digits and fail the exact comparison.
  const auto narrow = y32.get<float>();
  EXPECT_EQ(y64.get<double>(), std::vector<double>(narrow.begin(), narrow.end()));

  // RMSNormalization keeps X's type on its output; SimplifiedLayerNormalization
  // writes any float output.
  auto xh = f16(shape, xs);
  auto out32 = OwnedTensor::zeros(DataType::Float32, shape);
  EXPECT_THAT(run(*rms(-1), {xh.view(), g.view()}, {out32.out()}).error(),
              KernelFailedWith("RMSNormalization: output dtype Float32 must match X dtype Float16"));
  // The same Float16 input and Float32 output that RMSNormalization has just refused are accepted
  // by the simplified kernel.
  EXPECT_TRUE(run(*rms(-1, true), {xh.view(), g.view()}, {out32.out()}).has_value());
}

// The simplified form subtracts no mean, and its inverse root mean square is output 1, where
// LayerNormalization has the mean.
TEST(SimplifiedLayerNorm, InverseRootMeanSquareOutput) {
  const std::vector<float> xs{3.0f, 4.0f, 0.0f, 1.0f, -1.0f, 1.0f};
  auto x = f32({3, 2}, xs);
  auto g = f32({2}, {2.0f, 1.0f});
  auto y = OwnedTensor::zeros(DataType::Float32, {3, 2});
  auto inv = OwnedTensor::zeros(DataType::Float32, {3});
  ASSERT_TRUE(run(*rms(-1, true), {x.view(), g.view()}, {y.out(), inv.out()}).has_value());
  std::vector<float> want_inv, want_y;
  for (int r = 0; r < 3; ++r) {
    // The mean square is formed in double so that the reference adds hardly any rounding of its
    // own. Row 0 is (3, 4): (9 + 16) / 2 = 12.5, the factor is about 0.28284, and with scales 2
    // and 1 the outputs are about 1.69706 and 1.13137.
    const double ms = (double(xs[2 * r]) * xs[2 * r] + double(xs[2 * r + 1]) * xs[2 * r + 1]) / 2;
    const double f = 1 / std::sqrt(ms + 1e-5);
    want_inv.push_back(float(f));
    want_y.push_back(float(xs[2 * r] * f * 2));
    want_y.push_back(float(xs[2 * r + 1] * f));
  }
  EXPECT_TRUE(all_close(inv.get<float>(), want_inv, 1e-6f));
  EXPECT_TRUE(all_close(y.get<float>(), want_y, 1e-6f));
}

// SkipLayerNormalization is LayerNormalization over the last axis of
// x + skip + bias, with the sum as a fourth output.
TEST(SkipLayerNorm, MatchesLayerNormOfTheSum) {
  const std::vector<uint64_t> shape{2, 3, 4};
  std::vector<float> xs(24), ss(24), sum(24);
  const std::vector<float> gamma{1.0f, -0.5f, 2.0f, 0.75f}, beta{0.1f, 0.2f, -0.3f, 0.0f}, bias{1.0f, 0.0f, -1.0f, 2.0f};
  for (int i = 0; i < 24; ++i) {
    xs[i] = std::sin(float(i)) * 3;
    ss[i] = std::cos(float(i) * 0.7f);
    // The grouping matters: the sum output is compared exactly, and x + (skip + bias) could round
    // differently in float.
    sum[i] = (xs[i] + ss[i]) + bias[i % 4];
  }
  auto x = f32(shape, xs), skip = f32(shape, ss), g = f32({4}, gamma), b = f32({4}, beta), bi = f32({4}, bias);
  auto y = OwnedTensor::zeros(DataType::Float32, shape);
  // The statistics keep the rank of X with a last dimension of 1. The LayerNormalization run below
  // writes the same six values into flat tensors, and the comparison looks only at the values.
  auto mean = OwnedTensor::zeros(DataType::Float32, {2, 3, 1});
  auto inv = OwnedTensor::zeros(DataType::Float32, {2, 3, 1});
  auto total = OwnedTensor::zeros(DataType::Float32, shape);
  auto k = build(skip_layer_normalization_kernel_factory(), node_with({float_attr("epsilon", 1e-5f)}));
  // The inputs are ordered x, skip, scale, the bias applied after normalisation, and last the bias
  // that goes into the sum. The two biases differ, so swapping them would show.
  auto r = run(*k, {x.view(), skip.view(), g.view(), b.view(), bi.view()}, {y.out(), mean.out(), inv.out(), total.out()});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(total.get<float>(), sum);
  auto s = f32(shape, sum);
  auto ly = OwnedTensor::zeros(DataType::Float32, shape);
  auto lm = OwnedTensor::zeros(DataType::Float32, {6});
  auto li = OwnedTensor::zeros(DataType::Float32, {6});
  // The epsilon of layer_norm defaults to the same 1e-5 that was set on the skip kernel. The
  // equalities below are exact, so both kernels need to keep the same arithmetic.
  ASSERT_TRUE(run(*layer_norm(-1), {s.view(), g.view(), b.view()}, {ly.out(), lm.out(), li.out()}).has_value());
  EXPECT_EQ(y.get<float>(), ly.get<float>());
  EXPECT_EQ(mean.get<float>(), lm.get<float>());
  EXPECT_EQ(inv.get<float>(), li.get<float>());

  // The default epsilon is 1e-12: a constant row has inverse deviation 1e6.
  auto flat = f32({1, 4}, {2, 2, 2, 2});
  // A skip of zeros leaves each sum at 2, so the variance is exactly 0 and only epsilon remains
  // under the root.
  auto zero = f32({1, 4}, {0, 0, 0, 0});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {1, 4});
  auto i1 = OwnedTensor::zeros(DataType::Float32, {1});
  auto m1 = OwnedTensor::zeros(DataType::Float32, {1});
  ASSERT_TRUE(run(*build(skip_layer_normalization_kernel_factory()), {flat.view(), zero.view(), g.view()},
                  {y1.out(), m1.out(), i1.out()})
                  .has_value());
  // 1 / sqrt(1e-12) is 1e6; an epsilon of 1e-5 would give about 316 instead.
  EXPECT_FLOAT_EQ(i1.get<float>()[0], 1e6f);
}

// One kernel serves all the calls, so a refused run must leave it usable for the next one, as the
// successful run in the middle shows.
TEST(SkipLayerNorm, Refusals) {
  auto k = build(skip_layer_normalization_kernel_factory());
  auto x = OwnedTensor::zeros(DataType::Float32, {2, 3, 4});
  // Shape {1, 4} would broadcast over {2, 3, 4}, yet this operator wants the skip in the exact
  // shape of X. The simplified form accepts such a skip.
  auto row_skip = OwnedTensor::zeros(DataType::Float32, {1, 4});
  auto g = OwnedTensor::zeros(DataType::Float32, {4});
  auto bias3 = OwnedTensor::zeros(DataType::Float32, {3});
  auto y = OwnedTensor::zeros(DataType::Float32, {2, 3, 4});
  auto x64 = OwnedTensor::zeros(DataType::Float64, {2, 4});
  auto xh = OwnedTensor::zeros(DataType::Float16, {2, 4});
  auto gh = OwnedTensor::zeros(DataType::Float16, {4});
  auto yh = OwnedTensor::zeros(DataType::Float16, {2, 4});
  auto y32 = OwnedTensor::zeros(DataType::Float32, {2, 4});
  auto m32 = OwnedTensor::zeros(DataType::Float32, {2});
  auto m64 = OwnedTensor::zeros(DataType::Float64, {2});
  EXPECT_THAT(run(*k, {x.view(), row_skip.view(), g.view()}, {y.out()}).error(),
              KernelFailedWith("SkipLayerNormalization: skip must have the same shape as X"));
  // The input type is reported first, although the Float32 output would not match Float64 inputs
  // either.
  EXPECT_THAT(run(*k, {x64.view(), x64.view(), x64.view()}, {y.out()}).error(),
              KernelFailedWith("SkipLayerNormalization: unsupported dtype Float64; expected Float16, BFloat16, or Float32"));
  // The scale has to share the type of X here: a Float32 scale beside Float16 inputs is refused,
  // although LayerNormalization takes that pair.
  EXPECT_THAT(run(*k, {xh.view(), xh.view(), g.view()}, {yh.out()}).error(),
              KernelFailedWith("SkipLayerNormalization: input dtypes must all match (got input Float16)"));
  EXPECT_THAT(run(*k, {xh.view(), xh.view(), gh.view()}, {y32.out()}).error(),
              KernelFailedWith("SkipLayerNormalization: output 0 must have dtype Float16, got Float32"));
  EXPECT_THAT(run(*k, {xh.view(), xh.view(), gh.view()}, {yh.out(), m64.out()}).error(),
              KernelFailedWith("SkipLayerNormalization: output 1 must have dtype Float32 or Float16, got Float64"));
  // A Float16 node may write its statistics as Float32.
  EXPECT_TRUE(run(*k, {xh.view(), xh.view(), gh.view()}, {yh.out(), m32.out()}).has_value());
  // The absent input holds the fourth place, so that bias3 arrives as the fifth input, the bias of
  // the sum, and not as the one applied after normalisation.
  EXPECT_THAT(run(*k, {x.view(), x.view(), g.view(), absent_input(), bias3.view()}, {y.out()}).error(),
              KernelFailedWith("SkipLayerNormalization: bias has 3 elements, expected last dimension 4"));
  // A scale of the wrong length is reported under the LayerNormalization name, unlike the other
  // refusals of this operator.
  EXPECT_THAT(run(*k, {x.view(), x.view(), bias3.view()}, {y.out()}).error(),
              KernelFailedWith("LayerNormalization: scale has 3 elements, expected 4"));
}

// Four skip shapes run through one kernel, each checked against a scalar reference that resolves
// the broadcast coordinate by coordinate.
TEST(SkipSimplifiedLayerNorm, BroadcastSkipAndQualifiedOutputs) {
  const uint64_t b = 2, s = 3, h = 4;
  std::vector<float> xs(b * s * h);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(float(i) * 1.3f) * 2;
  const std::vector<float> gamma{1.0f, 2.0f, -1.0f, 0.5f}, bias{0.5f, -0.5f, 0.0f, 1.0f};
  struct SkipCase {
    std::vector<uint64_t> shape;
    std::vector<float> values;
  };
  // The buffers hold 24, 12 and 4 values: a full skip, one without the leading dimension, and a
  // single row shared by all positions.
  std::vector<float> full(b * s * h), per_pos(s * h), single_row(h);
  for (size_t i = 0; i < full.size(); ++i) full[i] = std::cos(float(i));
  for (size_t i = 0; i < per_pos.size(); ++i) per_pos[i] = 0.25f * float(i);
  for (size_t i = 0; i < h; ++i) single_row[i] = 1.0f - float(i);
  // The last shape, {3, 1}, holds one value per position that is repeated over the four hidden
  // elements, so the repeated axis is the innermost one.
  const SkipCase skips[] = {{{b, s, h}, full}, {{s, h}, per_pos}, {{1, h}, single_row}, {{s, 1}, {1.0f, 2.0f, 3.0f}}};
  auto k = build(skip_simplified_layer_normalization_kernel_factory());
  for (const SkipCase& c : skips) {
    auto x = f32({b, s, h}, xs), sk = f32(c.shape, c.values), g = f32({h}, gamma), bi = f32({h}, bias);
    auto y = OwnedTensor::zeros(DataType::Float32, {b, s, h});
    auto mean = OwnedTensor::zeros(DataType::Float32, {b, s, 1});
    auto inv = OwnedTensor::zeros(DataType::Float32, {b, s, 1});
    auto sum = OwnedTensor::zeros(DataType::Float32, {b, s, h});
    // Each 64-bit storage word holds two floats of 1.0. Starting from ones makes the later check
    // for zeros prove that the kernel writes this output, as a fresh buffer would be zero anyway.
    mean.storage.assign(mean.storage.size(), 0x3F8000003F800000ull);  // ones
    auto r = run(*k, {x.view(), sk.view(), g.view(), bi.view()}, {y.out(), mean.out(), inv.out(), sum.out()});
    ASSERT_TRUE(r.has_value()) << error_text(r);
    // Reference: numpy-style broadcast of the skip, then x * 1/rms * gamma.
    auto strides = OwnedTensor::row_major(c.shape);
    std::vector<float> want_y, want_inv, want_sum;
    for (uint64_t row = 0; row < b * s; ++row) {
      double sq = 0;
      std::vector<float> t(h);
      for (uint64_t j = 0; j < h; ++j) {
        // The flat row index is split back into batch and position: with s = 3, row 4 is batch 1,
        // position 1.
        const uint64_t coord[3] = {row / s, row % s, j};
        int64_t off = 0;
        for (size_t d = 0; d < c.shape.size(); ++d) {
          // Dimensions line up from the right. A skip of rank 2 has its dimension 0 matched with
          // dimension 1 of the input and its dimension 1 with dimension 2.
          const size_t xd = 3 - c.shape.size() + d;
          // A dimension of size 1 adds no offset, so its single value repeats. For skip {3, 1} at
          // row 4, j = 2, only the position counts: the offset is 1 and the value read is 2.0.
          if (c.shape[d] != 1) off += strides[d] * int64_t(coord[xd]);
        }
        // The additions are grouped as in the kernel's sum output, which is compared exactly
        // further down.
        t[j] = (xs[row * h + j] + c.values[size_t(off)]) + bias[j];
        sq += double(t[j]) * t[j];
        want_sum.push_back(t[j]);
      }
      // The kernel was built without attributes, so the 1e-5 here stands for its default epsilon,
      // which differs from the 1e-12 of SkipLayerNormalization.
      const double f = 1 / std::sqrt(sq / double(h) + 1e-5);
      want_inv.push_back(float(f));
      // The bias is already inside t, so nothing is added after the multiplication by gamma.
      for (uint64_t j = 0; j < h; ++j) want_y.push_back(float(t[j] * f * gamma[j]));
    }
    const std::string what = "skip " + shape_text(c.shape);
    EXPECT_EQ(sum.get<float>(), want_sum) << what;
    EXPECT_TRUE(all_close(inv.get<float>(), want_inv, 1e-6f)) << what;
    EXPECT_TRUE(all_close(y.get<float>(), want_y, 1e-5f)) << what;
    // This operator has no mean to report, and it fills the mean output with zeros when the shape
    // is {b, s, 1}.
    EXPECT_EQ(mean.get<float>(), std::vector<float>(b * s, 0.0f)) << what;
  }
  // Statistics outputs of another shape are left untouched.
  auto x = f32({b, s, h}, xs), sk = f32({b, s, h}, full), g = f32({h}, gamma);
  auto y = OwnedTensor::zeros(DataType::Float32, {b, s, h});
  // The tensor has the right six elements but shape {6} instead of {2, 3, 1}. The run still
  // succeeds, and the sevens show that nothing was written.
  auto mean = f32({b * s}, std::vector<float>(b * s, 7.0f));
  ASSERT_TRUE(run(*k, {x.view(), sk.view(), g.view()}, {y.out(), mean.out()}).has_value());
  EXPECT_EQ(mean.get<float>(), std::vector<float>(b * s, 7.0f));
}

// The messages carry the operator's own name, including those for gamma and bias, which are
// checked by shape and not by element count.
TEST(SkipSimplifiedLayerNorm, Refusals) {
  const std::string op = "SkipSimplifiedLayerNormalization";
  auto k = build(skip_simplified_layer_normalization_kernel_factory());
  auto x = OwnedTensor::zeros(DataType::Float32, {2, 3, 4});
  auto g = OwnedTensor::zeros(DataType::Float32, {4});
  auto y = OwnedTensor::zeros(DataType::Float32, {2, 3, 4});
  auto ints = OwnedTensor::zeros(DataType::Int32, {2, 3, 4});
  // Five outputs are refused before any input is read.
  EXPECT_THAT(run(*k, {ints.view(), ints.view(), ints.view()}, {y.out(), y.out(), y.out(), y.out(), y.out()}).error(),
              KernelFailedWith(op + ": expected at most 4 outputs, got 5"));
  // An empty shape list makes a scalar of rank 0, which has no last dimension to normalise over.
  auto scalar = OwnedTensor::zeros(DataType::Float32, {});
  EXPECT_THAT(run(*k, {scalar.view(), scalar.view(), scalar.view()}, {y.out()}).error(),
              KernelFailedWith(op + ": input must have rank at least 1"));
  auto empty = OwnedTensor::zeros(DataType::Float32, {2, 0});
  EXPECT_THAT(run(*k, {empty.view(), empty.view(), g.view()}, {y.out()}).error(),
              KernelFailedWith(op + ": hidden (last) dimension must be non-empty"));
  // Four elements are not enough: gamma needs rank 1, so {1, 4} is refused even though its data
  // would fit.
  auto g2 = OwnedTensor::zeros(DataType::Float32, {1, 4});
  EXPECT_THAT(run(*k, {x.view(), x.view(), g2.view()}, {y.out()}).error(),
              KernelFailedWith(op + ": gamma must have shape [4], got [1, 4]"));
  auto b3 = OwnedTensor::zeros(DataType::Float32, {3});
  EXPECT_THAT(run(*k, {x.view(), x.view(), g.view(), b3.view()}, {y.out()}).error(),
              KernelFailedWith(op + ": bias must have shape [4], got [3]"));
  // Right alignment sets the 2 against the 3 of the input, and neither is 1, so the shapes do not
  // broadcast. The 2 is not matched with the batch dimension.
  auto bad_skip = OwnedTensor::zeros(DataType::Float32, {2, 4});
  EXPECT_THAT(run(*k, {x.view(), bad_skip.view(), g.view()}, {y.out()}).error(),
              KernelFailedWith(op + ": skip shape [2, 4] is not broadcastable to input shape [2, 3, 4]"));
}

// The shape check returns one stride per input dimension, where 0 means that the skip repeats
// along it.
TEST(NormCores, SkipBroadcastStrides) {
  const std::vector<uint64_t> input{2, 3, 4};
  // The missing batch dimension and the dimension of size 1 both get stride 0; only the last one
  // advances, by 1.
  auto a = norm::skip_simplified_layer_norm_shapes(std::vector<uint64_t>{1, 4}, input);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (std::vector<int64_t>{0, 0, 1}));
  // Position steps over a row of 4 and the batch repeats, so input coordinate (1, 2, 3) reads skip
  // element 0 + 8 + 3 = 11.
  auto b = norm::skip_simplified_layer_norm_shapes(std::vector<uint64_t>{3, 4}, input);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (std::vector<int64_t>{0, 4, 1}));
  // A skip with more dimensions than the input is refused, even when the extra leading one has
  // size 1.
  EXPECT_FALSE(norm::skip_simplified_layer_norm_shapes(std::vector<uint64_t>{1, 2, 3, 4}, input).has_value());
}

TEST(LayerNormCore, RowGroupsGiveTheBitsOfTheRowFormula) {
  // Groups of up to 16 rows side by side, partial column blocks and a short
  // last group, and row sets large enough to be cut over the task pool
  // (blocks that end inside a group); a NaN and an infinity stay in their own
  // rows. The reference
  // is the row formula written out: sums in element order, two passes, a
  // division for the inverse deviation, no fused multiply-add.
  auto reference = [](const float* row, uint64_t n, const float* scale, const float* bias, float* y, float& mean,
                      float& inv) {
    // Each volatile store forces the running sum to be rounded to float and keeps the compiler
    // from reordering or vectorising the additions, so the reference keeps one fixed order of
    // roundings.
    volatile float sum = 0.0f;
    for (uint64_t j = 0; j < n; ++j) sum = sum + row[j];
    const float mu = sum / static_cast<float>(n);
    volatile float sq = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      const volatile float d = row[j] - mu;
      // Storing the square separately stops the compiler from fusing the multiplication with the
      // addition below, which would skip one rounding.
      const volatile float d2 = d * d;
      sq = sq + d2;
    }
    const float rho = 1.0f / std::sqrt(1e-5f + sq / static_cast<float>(n));
    for (uint64_t j = 0; j < n; ++j) {
      const volatile float centred = rho * (row[j] - mu);
      // The product is stored before the bias is added for the same reason as the square above.
      const volatile float scaled = scale[j] * centred;
      y[j] = scaled + bias[j];
    }
    mean = mu, inv = rho;
  };
  // Lengths 37 and 5 are not multiples of 8 and leave column tails, while 48 and 768 divide evenly
  // by 16.
  for (uint64_t n : {uint64_t{37}, uint64_t{48}, uint64_t{5}, uint64_t{768}}) {
    std::vector<float> scale(n), bias(n), want(n);
    for (uint64_t j = 0; j < n; ++j) scale[j] = 1.0f + 0.01f * float(j), bias[j] = 0.25f * float(j % 5);
    // Row counts around 8 and 16 test where groups begin and end: 19 is 16 + 3, 35 is 2 * 16 + 3
    // and 131 is 8 * 16 + 3.
    for (uint64_t rows : {1, 2, 7, 8, 9, 16, 19, 35, 131}) {
      std::vector<float> x(rows * n);
      for (uint64_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i) * 1.7f) * (1.0f + float(i % 11)) + 3.0f;
      // Row 17 has to exist, so only the sets of 19, 35 and 131 rows get the special values. The
      // NaN falls in the second group of 16 and the infinity in the last column of row 3, in the
      // first group.
      if (rows > 17) x[17 * n + 2] = NAN, x[3 * n + n - 1] = INFINITY;
      auto all = norm::layer_norm_core(x, std::vector<uint64_t>{rows, n}, scale, std::span<const float>(bias), 1e-5f, -1);
      ASSERT_TRUE(all.has_value());
      for (uint64_t r = 0; r < rows; ++r) {
        float mean = 0, inv = 0;
        reference(x.data() + r * n, n, scale.data(), bias.data(), want.data(), mean, inv);
        const std::string what = std::to_string(rows) + " rows of " + std::to_string(n) + ", row " + std::to_string(r);
        // NaN does not compare equal to itself, so the rows holding special values can only be
        // checked by their bytes.
        EXPECT_EQ(std::memcmp(&mean, &all->mean[r], 4), 0) << what;
        EXPECT_EQ(std::memcmp(&inv, &all->inv_std_dev[r], 4), 0) << what;
        EXPECT_EQ(std::memcmp(want.data(), all->y.data() + r * n, n * 4), 0) << what;
      }
    }
  }
}

// An output that is X's own memory goes through scratch and still gets the
// bits of a separate output.
TEST(LayerNorm, OutputOverXMatchesASeparateOutput) {
  // 20 rows make one group of 16 and a short one of 4, so both sizes are run over their own input.
  const uint64_t rows = 20, n = 24;
  std::vector<float> values(rows * n), scale(n, 1.5f), bias(n, -0.25f);
  for (uint64_t i = 0; i < values.size(); ++i) values[i] = std::cos(float(i) * 0.3f) * float(1 + i % 7);
  auto x = f32({rows, n}, values), sc = f32({n}, scale), b = f32({n}, bias);
  auto y = OwnedTensor::zeros(DataType::Float32, {rows, n});
  ASSERT_TRUE(run(*layer_norm(-1), {x.view(), sc.view(), b.view()}, {y.out()}).has_value());
  ASSERT_TRUE(run(*layer_norm(-1), {x.view(), sc.view(), b.view()}, {x.out()}).has_value());
  const std::vector<float> a = x.get<float>(), want = y.get<float>();
  EXPECT_EQ(std::memcmp(a.data(), want.data(), a.size() * 4), 0);
}

// The wider instruction sets give the baseline's bits, NaN, infinities and
// signed zeros included.
TEST(RowKernels, EveryInstructionSetGivesTheSameBits) {
  const std::vector<const norm::RowKernels*> tables = vector_row_tables();
  // Without a vector table there is nothing to compare, and the test is reported as skipped
  // instead of passing silently.
  if (tables.empty()) GTEST_SKIP();
  const norm::RowKernels* base = norm::row_kernels_baseline();
  for (const norm::RowKernels* wide : tables) {
    // 37 elements are four blocks of 8 plus 5, or two of 16 plus 5, so a tail is left at either
    // width.
    const uint64_t n = 37;
    std::vector<float> x(n), skip(n), scale(n), bias(n);
    for (uint64_t i = 0; i < n; ++i) {
      x[i] = std::sin(float(i) * 2.1f) * 1e3f;
      skip[i] = std::cos(float(i)) * 0.3f;
      scale[i] = 1.0f + 0.01f * float(i);
      bias[i] = -0.5f * float(i % 3);
    }
    x[3] = NAN, x[5] = -0.0f, x[6] = 0.0f, x[11] = INFINITY, x[20] = -INFINITY;
    // Integer patterns let two equal NaNs match and tell -0 from +0, neither of which a comparison
    // of float vectors does.
    auto bits = [](const std::vector<float>& v) {
      std::vector<uint32_t> b(v.size());
      std::memcpy(b.data(), v.data(), v.size() * 4);
      return b;
    };
    auto same = [&](float a, float b) { return std::memcmp(&a, &b, 4) == 0; };
    // The lengths cover an empty row, one shorter than a block of 8, exact blocks of 8 and 16, and
    // blocks with a tail.
    for (uint64_t len : {uint64_t{0}, uint64_t{5}, uint64_t{8}, uint64_t{16}, n}) {
      // Here row_max gets a copy with NaN and the infinities replaced by 1.5; its treatment of NaN
      // is tested separately at the end of the loop.
      std::vector<float> finite(x.begin(), x.begin() + long(len));
      for (float& v : finite)
        if (!std::isfinite(v)) v = 1.5f;
      EXPECT_TRUE(same(wide->row_max(finite.data(), len), base->row_max(finite.data(), len))) << len;
      EXPECT_TRUE(same(wide->sum_of_squares(x.data(), len), base->sum_of_squares(x.data(), len))) << len;
      // The outputs are n long and start at zero, and all n elements are compared, so a write past
      // len by just one of the tables would show up.
      std::vector<float> o1(n), o2(n), y1(n), y2(n);
      EXPECT_TRUE(same(wide->skip_sumsq(x.data(), skip.data(), bias.data(), o1.data(), len),
                       base->skip_sumsq(x.data(), skip.data(), bias.data(), o2.data(), len)));
      // A null bias is a valid argument and selects the sum of x and skip alone.
      EXPECT_TRUE(same(wide->skip_sumsq(x.data(), skip.data(), nullptr, o1.data(), len),
                       base->skip_sumsq(x.data(), skip.data(), nullptr, o2.data(), len)));
      EXPECT_EQ(bits(o1), bits(o2));
      wide->normalize(x.data(), y1.data(), scale.data(), 0.37f, len);
      base->normalize(x.data(), y2.data(), scale.data(), 0.37f, len);
      EXPECT_EQ(bits(y1), bits(y2));
      wide->layer_norm_apply(x.data(), y1.data(), scale.data(), bias.data(), 0.7f, 1.3f, len);
      base->layer_norm_apply(x.data(), y2.data(), scale.data(), bias.data(), 0.7f, 1.3f, len);
      EXPECT_EQ(bits(y1), bits(y2));
      // Besides an ordinary range, the bounds include equal ones, which bring signed zeros into
      // play, and NaN on either side, where the order of the comparisons decides the result.
      for (auto [lo, hi] :
           {std::pair{-1.0f, 1.0f}, std::pair{0.0f, 0.0f}, std::pair{NAN, 2.0f}, std::pair{-INFINITY, NAN}}) {
        wide->clamp(x.data(), y1.data(), len, lo, hi);
        base->clamp(x.data(), y2.data(), len, lo, hi);
        EXPECT_EQ(bits(y1), bits(y2)) << lo << " " << hi;
      }
      // scale works in place, so both buffers are loaded again from x before the call, as they are
      // for scale_add below.
      y1 = x, y2 = x;
      wide->scale(y1.data(), len, 0.1f);
      base->scale(y2.data(), len, 0.1f);
      EXPECT_EQ(bits(y1), bits(y2));
      // Scores scaled and masked: a mask read along the row, as one value and
      // at a stride.
      for (int64_t step : {0, 1, 2}) {
        // The mask is 2 * n long because step 2 reads up to index 2 * 36 = 72.
        std::vector<float> mask(2 * n);
        for (uint64_t i = 0; i < mask.size(); ++i) mask[i] = i % 4 == 0 ? -10000.0f : 0.3f * float(i % 5);
        y1 = x, y2 = x;
        wide->scale_add(y1.data(), len, 0.37f, mask.data(), step);
        base->scale_add(y2.data(), len, 0.37f, mask.data(), step);
        EXPECT_EQ(bits(y1), bits(y2)) << "step " << step;
      }
    }
    // A NaN never becomes the maximum, also past a block of 64.
    EXPECT_EQ(wide->row_max(x.data(), n), INFINITY);
    // Nine values reach one past a block of 8, and NaNs fill everything after index 3, so neither
    // the block nor the tail may let a NaN replace the 2.
    std::vector<float> with_nan{NAN, 1.0f, NAN, 2.0f, NAN, NAN, NAN, NAN, NAN};
    EXPECT_EQ(wide->row_max(with_nan.data(), with_nan.size()), 2.0f);
    EXPECT_EQ(base->row_max(with_nan.data(), with_nan.size()), 2.0f);
    // 150 values are two blocks of 64 and 22 more. The first block is all NaN, -3 is in the second
    // and -5 is the very last element. As both are negative, the search may not start from zero
    // either.
    std::vector<float> long_row(150, NAN);
    long_row[70] = -3.0f, long_row[149] = -5.0f;
    EXPECT_EQ(wide->row_max(long_row.data(), long_row.size()), -3.0f);
    // A maximum found in the first block has to survive the later blocks, which hold only smaller
    // values and NaN.
    long_row[3] = 7.0f;
    EXPECT_EQ(wide->row_max(long_row.data(), long_row.size()), 7.0f);
  }
}

// The row-group sums and statistics of every vector table add each row in
// element order from +0: the in-order scalar sums' bits for one to sixteen
// rows, with and without a column tail, rows 4 KiB apart (which the wide
// table staggers), a NaN confined to its row.
TEST(RowKernels, RowGroupSumsKeepEachRowsElementOrder) {
  const std::vector<const norm::RowKernels*> tables = vector_row_tables();
  if (tables.empty()) GTEST_SKIP();
  const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  for (const norm::RowKernels* wide : tables) {
    // These entries are function pointers called below, so a null one must end the test here
    // rather than crash it.
    ASSERT_NE(wide->row_sums16, nullptr);
    ASSERT_NE(wide->layer_norm_stats16, nullptr);
    // Rows of 1024 floats are 4096 bytes long, so consecutive rows start exactly 4 KiB apart; 3072
    // floats put them 12 KiB apart. Lengths 3 and 37 leave column tails.
    for (uint64_t n : {uint64_t{3}, uint64_t{8}, uint64_t{37}, uint64_t{1000}, uint64_t{1024}, uint64_t{3072}}) {
      std::vector<float> x(16 * n);
      // Offsets that differ per row and a spread of magnitudes make every
      // other order of additions round differently.
      for (uint64_t i = 0; i < x.size(); ++i)
        x[i] = 1000.0f * static_cast<float>(i / n % 5) + std::sin(static_cast<float>(i) * 0.37f) * float(1 + i % 13);
      // Row 2 is in the group only when rows is 3 or more; its neighbours have to keep their exact
      // sums.
      x[2 * n + n / 2] = NAN;
      for (uint64_t rows = 1; rows <= 16; ++rows) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " rows " << rows);
        float sums[16], mu[16], rho[16];
        wide->row_sums16(x.data(), n, rows, sums);
        // The row length is passed twice, as a count for the loops and as the float by which the
        // sums are divided.
        wide->layer_norm_stats16(x.data(), n, rows, static_cast<float>(n), 1e-5f, mu, rho);
        for (uint64_t r = 0; r < rows; ++r) {
          const float* row = x.data() + r * n;
          float s = 0.0f;
          // A plain loop in element order is the contract that the grouped kernels must match,
          // whatever the number of rows they take at once.
          for (uint64_t k = 0; k < n; ++k) s += row[k];
          const float m = s / static_cast<float>(n);
          float sq = 0.0f;
          for (uint64_t k = 0; k < n; ++k) sq += (row[k] - m) * (row[k] - m);
          const float inv = 1.0f / std::sqrt(1e-5f + sq / static_cast<float>(n));
          // Bits are compared because row 2 gives NaN, which EXPECT_EQ on floats would never
          // accept.
          EXPECT_EQ(bits(sums[r]), bits(s)) << r;
          EXPECT_EQ(bits(mu[r]), bits(m)) << r;
          EXPECT_EQ(bits(rho[r]), bits(inv)) << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
