// BatchNormalization and LpNormalization against numpy results, their
// refusals, and the Float64, 16-bit and strided paths.
#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_cases.h"
#include "ostrel/ep_cpu/kernels/normalization/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// With no eps the node carries no epsilon attribute at all, so the kernel falls back on its own
// default; the Float64 test below relies on this.
std::unique_ptr<ep::Kernel> batch_norm(std::optional<float> eps = std::nullopt) {
  std::vector<Attr> attrs;
  if (eps) attrs.push_back(float_attr("epsilon", *eps));
  return build(batch_normalization_kernel_factory(), node_with(std::move(attrs)));
}
std::unique_ptr<ep::Kernel> lp_norm(int64_t axis, int64_t p) {
  return build(lp_normalization_kernel_factory(), node_with({int_attr("axis", axis), int_attr("p", p)}));
}

TEST(BatchNormNumpy, MatchesNumpy) {
  for (const BatchNormCase& c : kBatchNormCases) {
    // Axis 1 of X is the channel axis, and its extent is the length of scale, B, mean and var
    // alike. The kernel takes its inputs in exactly that order after X.
    const uint64_t ch = c.shape[1];
    auto x = f32(c.shape, c.x), s = f32({ch}, c.scale), b = f32({ch}, c.b), m = f32({ch}, c.mean),
         v = f32({ch}, c.var);
    auto y = OwnedTensor::zeros(DataType::Float32, c.shape);
    auto k = batch_norm(c.has_epsilon ? std::optional<float>(c.epsilon) : std::nullopt);
    auto r = run(*k, {x.view(), s.view(), b.view(), m.view(), v.view()}, {y.out()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(all_close(y.get<float>(), c.y, 1e-5f, 1e-5f)) << shape_text(c.shape);
  }
}

TEST(BatchNorm, Refusals) {
  auto x = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto p3 = OwnedTensor::zeros(DataType::Float32, {3});
  auto p31 = OwnedTensor::zeros(DataType::Float32, {3, 1});
  auto h3 = OwnedTensor::zeros(DataType::Float16, {3});
  auto y = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto k = batch_norm();
  // The ASSERT returns from the lambda alone, so one refusal that fails to happen does not stop
  // the cases after it.
  auto refused = [&](std::vector<ep::TensorView> in, std::vector<ep::TensorViewMut> out, const std::string& message) {
    auto r = run(*k, std::move(in), std::move(out));
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_THAT(r.error(), KernelFailedWith(message));
  };
  refused({x.view(), p3.view(), p3.view(), p3.view()}, {y.out()}, "BatchNormalization: expected 5..=5 inputs, got 4");
  refused({x.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {y.out(), y.out()},
          "BatchNormalization: inference mode produces exactly 1 output, got 2");
  // The rank 1 tensor serves as both X and Y and has as many elements as the parameters, which
  // leaves the missing channel axis as the reason to refuse.
  auto v1 = OwnedTensor::zeros(DataType::Float32, {3});
  refused({v1.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {v1.out()},
          "BatchNormalization: X must have rank at least 2 (N,C,...)");
  // Six elements, just like X, so this is refused for its shape and not for its size.
  auto y32 = OwnedTensor::zeros(DataType::Float32, {3, 2});
  refused({x.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {y32.out()},
          "BatchNormalization: output shape [3, 2] must match X shape [2, 3]");
  // Every parameter's type is checked before any parameter's shape.
  refused({x.view(), p31.view(), h3.view(), p3.view(), p3.view()}, {y.out()},
          "BatchNormalization: all operands must share one dtype (WHAT: got a Float16 operand alongside Float32). "
          "WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a `Cast` so "
          "every operand is Float32.");
  // [3, 1] holds the right number of values, but a parameter must be one-dimensional; nothing is
  // squeezed.
  refused({x.view(), p31.view(), p3.view(), p3.view(), p3.view()}, {y.out()},
          "BatchNormalization: scale must have shape [3], got [3, 1]");
  // The parameters have length 0 to agree with the channel count of 0, so the message concerns the
  // empty dimension and not a parameter shape.
  auto x0 = OwnedTensor::zeros(DataType::Float32, {2, 0});
  auto p0 = OwnedTensor::zeros(DataType::Float32, {0});
  refused({x0.view(), p0.view(), p0.view(), p0.view(), p0.view()}, {x0.out()},
          "BatchNormalization: channel and spatial dimensions must be non-empty");
  // Y and the parameters stay Float32 here, yet the error expected is the one for X's unsupported
  // type, not the one for mixed types.
  auto xi = OwnedTensor::zeros(DataType::Int32, {2, 3});
  auto r = run(*k, {xi.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {y.out()});
  EXPECT_EQ(r.error(), ep::unsupported_element_type_error("BatchNormalization", DataType::Int32));
  // This attribute is refused when the kernel is built, before there are tensors to look at, so
  // the factory is called directly and its result inspected.
  auto training = batch_normalization_kernel_factory()->build(node_with({int_attr("training_mode", 1)}), {});
  ASSERT_FALSE(training.has_value());
  EXPECT_THAT(training.error(),
              KernelFailedWith("BatchNormalization: training_mode=1 is unsupported by the inference-only CPU EP"));
  // No batch at all is fine.
  auto empty = OwnedTensor::zeros(DataType::Float32, {0, 3, 2});
  // Only the batch extent is 0; with 3 channels and 2 spatial positions the non-empty rule tested
  // above still holds, and the run succeeds without an element to write.
  EXPECT_TRUE(run(*k, {empty.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {empty.out()}).has_value());
}

TEST(BatchNorm, DoubleHalfAndStridedPaths) {
  // Float64 computes in double with the Float32 default epsilon widened.
  auto x = OwnedTensor::of<double>(DataType::Float64, {1, 1}, {3.0});
  auto one = OwnedTensor::of<double>(DataType::Float64, {1}, {1.0});
  auto zero = OwnedTensor::of<double>(DataType::Float64, {1}, {0.0});
  auto y = OwnedTensor::zeros(DataType::Float64, {1, 1});
  ASSERT_TRUE(run(*batch_norm(), {x.view(), one.view(), zero.view(), zero.view(), one.view()}, {y.out()}).has_value());
  // Exact equality tells the two epsilons apart: double(1e-5f) is about 9.99999975e-6, not 1e-5,
  // which moves the quotient by roughly one part in 10^13, far more than a double's rounding step.
  EXPECT_EQ(y.get<double>()[0], 3.0 / std::sqrt(1.0 + double(1e-5f)));

  // A signalling BFloat16 NaN comes out as a quiet NaN.
  auto xb = OwnedTensor::of<uint16_t>(DataType::BFloat16, {1, 2}, {0x7F81, 0x3F80});
  auto pb = bf16({2}, {1, 1}), zb = bf16({2}, {0, 0});
  auto yb = OwnedTensor::zeros(DataType::BFloat16, {1, 2});
  ASSERT_TRUE(run(*batch_norm(), {xb.view(), pb.view(), zb.view(), zb.view(), pb.view()}, {yb.out()}).has_value());
  // 0x7F81 has all exponent bits set and the quiet bit 0x40 clear. The mask 0x7FC0 covers the
  // exponent and the quiet bit, so sign and remaining payload are left open.
  EXPECT_EQ(yb.get<uint16_t>()[0] & 0x7FC0, 0x7FC0);

  // A transposed X reads as its logical values.
  auto base = f32({3, 2}, {1, 2, 3, 4, 5, 6});
  // Transposing [[1,2],[3,4],[5,6]] gives rows 1,3,5 and 2,4,6, while memory still runs
  // 1,2,3,4,5,6.
  auto strided = base.transposed();
  auto contiguous = f32({2, 3}, strided.get<float>());
  // Each channel has its own parameters, so reading in memory order shows up. Row 0, channel 1
  // holds 3 and gives about 2 * ((3 - 1) / 2) + 1 = 3; the second value in memory, 2, would give
  // about 2.
  auto s = f32({3}, {1, 2, 3}), b = f32({3}, {0, 1, 0}), m = f32({3}, {1, 1, 1}), v = f32({3}, {1, 4, 9});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {2, 3}), y2 = OwnedTensor::zeros(DataType::Float32, {2, 3});
  ASSERT_TRUE(run(*batch_norm(), {strided.view(), s.view(), b.view(), m.view(), v.view()}, {y1.out()}).has_value());
  ASSERT_TRUE(run(*batch_norm(), {contiguous.view(), s.view(), b.view(), m.view(), v.view()}, {y2.out()}).has_value());
  EXPECT_EQ(y1.get<float>(), y2.get<float>());
}

// The formula as written: subtract, add, square root, divide, multiply,
// add, each rounded on its own; then the Relu operator's 0 > v ? 0 : v.
float batch_norm_formula(float x, float scale, float bias, float mean, float var, float eps, bool relu) {
  // Product and sum must stay two roundings. A fused multiply-add rounds once and can change the
  // last bit, which the bit comparisons below would report.
  const float v = scale * ((x - mean) / std::sqrt(var + eps)) + bias;
  // The comparison is false for NaN and for -0, so both pass through the Relu unchanged; a maximum
  // written the other way round could turn either into +0.
  return relu && 0.0f > v ? 0.0f : v;
}

// One channel's parameters (scale, B, mean, var), epsilon, and the body
// input. Special values sit where only one NaN can meet another operand of
// a commutative operation, whose NaN operand order is the compiler's.
struct BnParams {
  // var and eps are kept apart here because the formula adds them itself; the row bodies receive
  // the finished square root instead.
  float scale, bias, mean, var, eps;
};
const float kInf = std::numeric_limits<float>::infinity(), kNan = std::numeric_limits<float>::quiet_NaN();
// Some sets make the divisor itself special: var 0 with eps 0 divides by zero, so x = 3 under mean
// 3 gives 0/0, and var -2 with eps 1 takes the root of -1. The exhaustive test picks sets by index
// (0 and 11), so inserting a row before those changes what it covers.
const BnParams kBnParams[] = {
    {1.1f, 0.05f, 0.1f, 0.9f, 1e-5f},     {-3.0f, -2.0f, -1.5f, 2.5f, 1e-3f}, {0.0f, 0.0f, 0.0f, 1.0f, 0.0f},
    {1.0f, -0.0f, 0.0f, 1e-40f, 0.0f},    {2.0f, 1.0f, 3.0f, 0.0f, 0.0f},     {1.0f, 1.0f, 0.0f, -2.0f, 1.0f},
    {kInf, 0.0f, 1.0f, 1.0f, 1e-5f},      {1.0f, -kInf, 0.0f, 4.0f, 0.0f},    {0.5f, 0.25f, kInf, 1.0f, 0.0f},
    {1.0f, 0.0f, kNan, 1.0f, 1e-5f},      {1.0f, 0.0f, 0.0f, kNan, 1e-5f},    {3e38f, 3e38f, -3e38f, 1e-30f, 0.0f},
    {1e-30f, 1e-38f, 1e-38f, 1e30f, 1e-5f}, {1.0f, 0.0f, 0.0f, kInf, 0.0f},
};

// The row bodies this CPU runs.
std::vector<std::pair<const char*, norm::BatchNormRowFn>> batch_norm_bodies() {
  // The baseline needs no CPU check, so the list is never empty and the comparisons have at least
  // one body to run.
  std::vector<std::pair<const char*, norm::BatchNormRowFn>> out{{"baseline", &norm::batch_norm_row_baseline}};
  __builtin_cpu_init();
  // A body must not be called on a CPU that lacks its instructions, hence the check of each
  // feature. The wider level is added beside this one, not in place of it, so a CPU with both has
  // all three bodies compared.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    out.emplace_back("avx2", &norm::batch_norm_row_avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    out.emplace_back("avx512", &norm::batch_norm_row_avx512);
  return out;
}

// Elements whose bits differ from the formula's, over every body and the
// f32 patterns 0, stride, 2 stride, ... (with and without the Relu), in
// runs of odd lengths so that every body also ends rows on partial vectors.
uint64_t batch_norm_mismatches(const BnParams& p, uint64_t stride) {
  // The channel takes the deviation already computed, in the order mean, deviation, scale, bias,
  // which differs from the field order of BnParams.
  const norm::BatchNormChannel c{p.mean, std::sqrt(p.var + p.eps), p.scale, p.bias};
  // 4093 is 8 * 511 + 5 and also 16 * 255 + 13, so full runs leave 5 elements over after vectors
  // of 8 and 13 after vectors of 16.
  constexpr uint64_t kRun = 4093;
  std::vector<float> x(kRun), y(kRun);
  uint64_t bad = 0;
  // The counter is 64 bits wide because the bound 2^32 does not fit in 32; a 32-bit counter would
  // wrap round and never reach it.
  for (uint64_t first = 0; first < (uint64_t{1} << 32); first += kRun * stride) {
    uint64_t n = 0;
    // The second bound cuts the last run short. Stride 9973 yields 430660 patterns, that is 105
    // full runs and one of 895.
    for (uint64_t b = first; n < kRun && b < (uint64_t{1} << 32); b += stride) x[n++] = std::bit_cast<float>(uint32_t(b));
    for (const auto& [name, body] : batch_norm_bodies())
      for (bool relu : {false, true}) {
        body(x.data(), y.data(), n, c, relu);
        for (uint64_t i = 0; i < n; ++i) {
          const float want = batch_norm_formula(x[i], p.scale, p.bias, p.mean, p.var, p.eps, relu);
          // Bits are compared because float equality would accept -0 for +0 and reject a NaN that
          // matches. bad++ is reached on a mismatch alone and counts each one, while only the
          // first five are printed.
          if (std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(want) && bad++ < 5)
            ADD_FAILURE() << name << " relu " << relu << " x bits " << std::bit_cast<uint32_t>(x[i]) << ": got "
                          << y[i] << ", want " << want;
        }
      }
  }
  return bad;
}

// Every body gives the formula's bits, also in place (y over x), over a
// spread of f32 inputs for parameters that take in zeros, subnormals,
// infinities and NaNs.
TEST(BatchNormBodies, SameBitsAsTheFormula) {
  // A step of 9973 still lands about 841 times within each exponent's 2^23 patterns, for both
  // signs.
  for (const BnParams& p : kBnParams) EXPECT_EQ(batch_norm_mismatches(p, 9973), 0u) << p.scale << " " << p.var;
  const norm::BatchNormChannel c{0.1f, std::sqrt(0.9f + 1e-5f), 1.1f, 0.05f};
  for (const auto& [name, body] : batch_norm_bodies()) {
    // Nineteen values: two vectors of 8 or one of 16, then 3 left over, so the in-place run also
    // goes through a partial vector.
    std::vector<float> x{-2.0f, -0.0f, 0.0f, 1e-45f, kNan, -kInf, 0.1f, 7.0f, 3.0f, -1.0f, 0.5f, 2.0f, 4.0f,
                         -3.0f, 1e30f, -1e-30f, 6.0f, 0.75f, -0.75f};
    // The body overwrites x, so the inputs must be copied first for the formula to work from.
    const std::vector<float> in = x;
    body(x.data(), x.data(), x.size(), c, true);
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(x[i]),
                std::bit_cast<uint32_t>(batch_norm_formula(in[i], 1.1f, 0.05f, 0.1f, 0.9f, 1e-5f, true)))
          << name << " " << i;
  }
}

// Every f32 input for two parameter sets; takes tens of seconds, so it runs
// on request (--gtest_also_run_disabled_tests).
TEST(BatchNormBodies, DISABLED_SameBitsAsTheFormulaForEveryInput) {
  // Set 0 has ordinary values; set 11 has scale, bias and mean near the largest float and a tiny
  // variance, so its intermediate results overflow for many inputs. Stride 1 visits all 2^32
  // patterns.
  for (size_t i : {0, 11}) EXPECT_EQ(batch_norm_mismatches(kBnParams[i], 1), 0u) << i;
}

// The operator over every 16-bit pattern of both half types, as many
// channels as parameter sets, split over the task pool: each element the
// formula's bits on its widened value, narrowed; in place and with the
// Relu a fusion pass gives it alike.
TEST(BatchNorm, EveryHalfPatternGetsTheFormulasBits) {
  const uint64_t c = std::size(kBnParams);
  std::vector<float> scale, bias, mean, var;
  for (const BnParams& p : kBnParams) {
    // var receives var + eps as one float, and the kernel is then given epsilon 0, so its sum adds
    // nothing further.
    scale.push_back(p.scale), bias.push_back(p.bias), mean.push_back(p.mean), var.push_back(p.var + p.eps);
  }
  std::vector<uint16_t> bits(c * 65536);
  // The cast keeps the low 16 bits, so the pattern restarts at 0 every 65536 elements and each
  // channel's 256 x 256 plane holds each pattern once.
  for (uint64_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint16_t>(i);
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (bool relu : {false, true}) {
      auto half = [&](std::vector<float> v) { return t == DataType::Float16 ? f16({c}, v) : bf16({c}, v); };
      // Epsilon 0 with var + eps folded into var keeps the half-typed
      // parameters exact where the float ones would round.
      auto s = half(scale), b = half(bias), m = half(mean), v = half(var);
      auto x = OwnedTensor::of<uint16_t>(t, {1, c, 256, 256}, bits);
      // Everything is widened before the run because Y is X and the inputs are lost afterwards.
      // The parameters are read back from their half form too, since narrowing changes them: 3e38
      // is far above Float16's largest finite value, 65504.
      const std::vector<float> xs = widened(x), ws = widened(s), wb = widened(b), wm = widened(m), wv = widened(v);
      std::vector<Attr> attrs{float_attr("epsilon", 0.0f)};
      if (relu) attrs.push_back({"__velk_activation", ir::AttributeValue::String{"Relu"}});
      auto k = build(batch_normalization_kernel_factory(), node_with(std::move(attrs)));
      ASSERT_TRUE(run(*k, {x.view(), s.view(), b.view(), m.view(), v.view()}, {x.out()}).has_value());
      std::vector<float> want(xs.size());
      for (uint64_t i = 0; i < xs.size(); ++i) {
        // With a batch of 1, dividing by the plane size gives the channel directly.
        const uint64_t ch = i / 65536;
        want[i] = batch_norm_formula(xs[i], ws[ch], wb[ch], wm[ch], wv[ch], 0.0f, relu);
      }
      auto narrow = t == DataType::Float16 ? f16({c, 65536}, want) : bf16({c, 65536}, want);
      const auto got = x.get<uint16_t>(), expected = narrow.get<uint16_t>();
      uint64_t bad = 0;
      for (uint64_t i = 0; i < got.size(); ++i)
        if (got[i] != expected[i] && bad++ < 5) ADD_FAILURE() << fmt::format("{} relu {} element {}", t, relu, i);
      EXPECT_EQ(bad, 0u);
    }
}

// Float32 straight into a separate Y and into X itself (the session's
// in-place binding): the formula's bits, split over the pool.
TEST(BatchNorm, Float32OutputsGetTheFormulasBits) {
  // A plane of 1517 elements is 16 * 94 + 13, so a channel's run does not end on a whole vector;
  // two batches make each channel's parameters apply to two separate planes.
  const uint64_t n = 2, c = std::size(kBnParams), plane = 37 * 41;
  std::vector<float> scale, bias, mean, var, xs(n * c * plane);
  for (const BnParams& p : kBnParams) {
    scale.push_back(p.scale), bias.push_back(p.bias), mean.push_back(p.mean), var.push_back(p.var + p.eps);
  }
  // The multiplier is odd, so modulo 2^32 different i give different bit patterns, scattered over
  // signs, exponents and fractions.
  for (uint64_t i = 0; i < xs.size(); ++i) xs[i] = std::bit_cast<float>(uint32_t(i * 2654435761u));
  auto s = f32({c}, scale), b = f32({c}, bias), m = f32({c}, mean), v = f32({c}, var);
  for (bool relu : {false, true}) {
    std::vector<Attr> attrs{float_attr("epsilon", 0.0f)};
    if (relu) attrs.push_back({"__velk_activation", ir::AttributeValue::String{"Relu"}});
    auto k = build(batch_normalization_kernel_factory(), node_with(std::move(attrs)));
    std::vector<uint32_t> want(xs.size());
    for (uint64_t i = 0; i < xs.size(); ++i) {
      // The remainder brings the second batch back to the first channel: element 21238 = 14 * 1517
      // gives 14 % 14 = 0.
      const uint64_t ch = i / plane % c;
      want[i] = std::bit_cast<uint32_t>(batch_norm_formula(xs[i], scale[ch], bias[ch], mean[ch], var[ch], 0.0f, relu));
    }
    // Vectors of floats holding a NaN never compare equal, so results are compared as integers.
    auto bits_of = [](const std::vector<float>& f) {
      std::vector<uint32_t> out;
      for (float e : f) out.push_back(std::bit_cast<uint32_t>(e));
      return out;
    };
    auto x = f32({n, c, 37, 41}, xs);
    auto y = OwnedTensor::zeros(DataType::Float32, {n, c, 37, 41});
    ASSERT_TRUE(run(*k, {x.view(), s.view(), b.view(), m.view(), v.view()}, {y.out()}).has_value());
    EXPECT_EQ(bits_of(y.get<float>()), want) << relu;
    // The in-place run comes second because it destroys X, which the run into y still needs.
    ASSERT_TRUE(run(*k, {x.view(), s.view(), b.view(), m.view(), v.view()}, {x.out()}).has_value());
    EXPECT_EQ(bits_of(x.get<float>()), want) << relu;
  }
}

TEST(LpNormNumpy, MatchesNumpy) {
  for (const LpNormCase& c : kLpNormCases) {
    auto x = f32(c.shape, c.x);
    auto y = OwnedTensor::zeros(DataType::Float32, c.shape);
    ASSERT_TRUE(run(*lp_norm(c.axis, c.p), {x.view()}, {y.out()}).has_value());
    EXPECT_TRUE(all_close(y.get<float>(), c.y, 1e-6f, 1e-7f)) << shape_text(c.shape) << " axis " << c.axis << " p " << c.p;
  }
}

TEST(LpNorm, Refusals) {
  // p is checked when the kernel is built, whereas the axis can be checked only at run time, once
  // the rank of X is known.
  auto bad_p = lp_normalization_kernel_factory()->build(node_with({int_attr("p", 3)}), {});
  ASSERT_FALSE(bad_p.has_value());
  EXPECT_THAT(bad_p.error(), KernelFailedWith("LpNormalization: p must be 1 or 2, got 3"));
  auto x = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto y = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto refused = [&](const std::unique_ptr<ep::Kernel>& k, ep::TensorView in, ep::TensorViewMut out,
                     const std::string& message) {
    auto r = run(*k, {in}, {out});
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_THAT(r.error(), KernelFailedWith(message));
  };
  // For rank 2 the valid axes are -2 to 1, so 2 and -3 are the nearest values outside on either
  // side.
  refused(lp_norm(2, 2), x.view(), y.out(), "LpNormalization: axis 2 out of range for rank 2");
  refused(lp_norm(-3, 2), x.view(), y.out(), "LpNormalization: axis -3 out of range for rank 2");
  // A scalar has no axis, so even -1, which names the last axis of other shapes, is out of range.
  auto scalar = OwnedTensor::zeros(DataType::Float32, {});
  refused(lp_norm(-1, 2), scalar.view(), scalar.out(), "LpNormalization: axis -1 out of range for rank 0");
  auto y64 = OwnedTensor::zeros(DataType::Float64, {2, 3});
  refused(lp_norm(-1, 2), x.view(), y64.out(), "LpNormalization: output dtype Float64 must match input dtype Float32");
  auto y32 = OwnedTensor::zeros(DataType::Float32, {3, 2});
  refused(lp_norm(-1, 2), x.view(), y32.out(), "LpNormalization: output shape [3, 2] must match input shape [2, 3]");
  EXPECT_THAT(run(*lp_norm(-1, 2), {x.view(), x.view()}, {y.out()}).error(),
              KernelFailedWith("LpNormalization: expected 1..=1 inputs, got 2"));
}

// Every line's norm is its magnitudes summed from 0 in line order, then
// one division per element: the same bits on whole groups of contiguous
// lines and their remainder, on strided lines, and into an output that is
// the input itself.
TEST(LpNorm, SameBitsAsTheInOrderFormula) {
  const float inf = std::numeric_limits<float>::infinity();
  // 37 lines leave 5 over after groups of 8 or 16, and 50 elements leave 2 over after blocks of 8
  // or 16.
  const uint64_t lines = 37, len = 50;
  std::vector<float> xs(lines * len);
  for (uint64_t e = 0; e < xs.size(); ++e) xs[e] = std::sin(0.37f * static_cast<float>(e)) * 1e3f + 1e-3f;
  xs[3 * len + 7] = std::numeric_limits<float>::quiet_NaN();
  xs[20 * len + 49] = inf;
  // For p = 1 the sum is about 5e-40, below the smallest normal float of about 1.18e-38; for p = 2
  // the squares underflow to 0. Both cases end at the lower limit on the divisor.
  for (uint64_t t = 0; t < len; ++t) xs[30 * len + t] = 1e-41f;  // norm below the smallest normal
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float e : v) out.push_back(std::bit_cast<uint32_t>(e));
    return out;
  };
  for (int64_t p : {1, 2}) {
    std::vector<float> want(xs.size());
    for (uint64_t l = 0; l < lines; ++l) {
      float s = 0.0f;
      for (uint64_t t = 0; t < len; ++t) {
        const float v = xs[l * len + t];
        // Float addition is not associative, so the running sum must follow the element order;
        // partial sums added up at the end could round differently.
        s += p == 1 ? std::fabs(v) : v * v;
      }
      if (p == 2) s = std::sqrt(s);
      // The comparison is false for a NaN norm, so the NaN is kept as divisor and is not replaced
      // by the smallest normal float.
      const float d = s < std::numeric_limits<float>::min() ? std::numeric_limits<float>::min() : s;
      for (uint64_t t = 0; t < len; ++t) want[l * len + t] = xs[l * len + t] / d;
    }
    auto x = f32({lines, len}, xs);
    auto y = OwnedTensor::zeros(DataType::Float32, {lines, len});
    ASSERT_TRUE(run(*lp_norm(-1, p), {x.view()}, {y.out()}).has_value());
    EXPECT_EQ(bits(y.get<float>()), bits(want)) << "rows p " << p;
    // x is overwritten here, so later steps build their inputs from xs.
    ASSERT_TRUE(run(*lp_norm(-1, p), {x.view()}, {x.out()}).has_value());
    EXPECT_EQ(bits(x.get<float>()), bits(want)) << "in place p " << p;
    // The lines down axis 0 of the transposed layout.
    std::vector<float> cols(xs.size()), want_cols(xs.size());
    for (uint64_t l = 0; l < lines; ++l)
      for (uint64_t t = 0; t < len; ++t) {
        // Element t of line l lands at t * 37 + l, so neighbours on a line sit 37 floats apart.
        // The expected values are moved in the same way, not recomputed, since the layout must not
        // change a bit.
        cols[t * lines + l] = xs[l * len + t];
        want_cols[t * lines + l] = want[l * len + t];
      }
    auto xc = f32({len, lines}, cols);
    auto yc = OwnedTensor::zeros(DataType::Float32, {len, lines});
    ASSERT_TRUE(run(*lp_norm(0, p), {xc.view()}, {yc.out()}).has_value());
    EXPECT_EQ(bits(yc.get<float>()), bits(want_cols)) << "columns p " << p;
  }
}

TEST(LpNorm, TinyNormsHalfTypesAndEmptyInputs) {
  // A norm below the smallest normal float divides by that number instead.
  auto tiny = f32({2}, {1e-39f, 1e-39f});
  auto y = OwnedTensor::zeros(DataType::Float32, {2});
  ASSERT_TRUE(run(*lp_norm(0, 1), {tiny.view()}, {y.out()}).has_value());
  // The norm 2e-39 is below 2^-126, so the result is about 0.085 and not the 0.5 that dividing by
  // the true norm would give.
  EXPECT_EQ(y.get<float>()[0], 1e-39f / std::ldexp(1.0f, -126));
  // The same lower limit covers a norm of 0: 0 / 2^-126 is 0, where 0/0 would be NaN. y still
  // holds the earlier results, so the zeros must really be written.
  auto zeros = f32({2}, {0, 0});
  ASSERT_TRUE(run(*lp_norm(0, 2), {zeros.view()}, {y.out()}).has_value());
  EXPECT_EQ(y.get<float>(), (std::vector<float>{0, 0}));

  const std::vector<float> xs{3, -4, 0.1f, 7, 2, -2};
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    auto x = t == DataType::Float16 ? f16({2, 3}, xs) : bf16({2, 3}, xs);
    auto out = OwnedTensor::zeros(t, {2, 3});
    ASSERT_TRUE(run(*lp_norm(-1, 2), {x.view()}, {out.out()}).has_value());
    // The Float32 run starts from the widened half values and not from xs, because 0.1 is rounded
    // in both half types. The half path must equal widening, normalising in Float32 and narrowing
    // once at the end.
    auto wide = f32({2, 3}, widened(x));
    auto want = OwnedTensor::zeros(DataType::Float32, {2, 3});
    ASSERT_TRUE(run(*lp_norm(-1, 2), {wide.view()}, {want.out()}).has_value());
    auto narrow = t == DataType::Float16 ? f16({2, 3}, want.get<float>()) : bf16({2, 3}, want.get<float>());
    EXPECT_EQ(out.get<uint16_t>(), narrow.get<uint16_t>()) << fmt::format("{}", t);
  }
  // Here the normalised axis itself has extent 0 and the run still succeeds, unlike an empty
  // channel axis in BatchNormalization.
  auto empty = OwnedTensor::zeros(DataType::Float32, {2, 0, 3});
  EXPECT_TRUE(run(*lp_norm(1, 2), {empty.view()}, {empty.out()}).has_value());
}

}  // namespace
}  // namespace ostrel::cpu
