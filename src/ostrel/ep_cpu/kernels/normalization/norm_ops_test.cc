// BatchNormalization and LpNormalization against numpy results, their
// refusals, and the Float64, 16-bit and strided paths.
#include <cmath>

#include "ostrel/ep_cpu/kernels/normalization/norm_cases.h"
#include "ostrel/ep_cpu/kernels/normalization/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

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
  auto refused = [&](std::vector<ep::TensorView> in, std::vector<ep::TensorViewMut> out, const std::string& message) {
    auto r = run(*k, std::move(in), std::move(out));
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_THAT(r.error(), KernelFailedWith(message));
  };
  refused({x.view(), p3.view(), p3.view(), p3.view()}, {y.out()}, "BatchNormalization: expected 5..=5 inputs, got 4");
  refused({x.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {y.out(), y.out()},
          "BatchNormalization: inference mode produces exactly 1 output, got 2");
  auto v1 = OwnedTensor::zeros(DataType::Float32, {3});
  refused({v1.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {v1.out()},
          "BatchNormalization: X must have rank at least 2 (N,C,...)");
  auto y32 = OwnedTensor::zeros(DataType::Float32, {3, 2});
  refused({x.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {y32.out()},
          "BatchNormalization: output shape [3, 2] must match X shape [2, 3]");
  // Every parameter's type is checked before any parameter's shape.
  refused({x.view(), p31.view(), h3.view(), p3.view(), p3.view()}, {y.out()},
          "BatchNormalization: all operands must share one dtype (WHAT: got a Float16 operand alongside Float32). "
          "WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a `Cast` so "
          "every operand is Float32.");
  refused({x.view(), p31.view(), p3.view(), p3.view(), p3.view()}, {y.out()},
          "BatchNormalization: scale must have shape [3], got [3, 1]");
  auto x0 = OwnedTensor::zeros(DataType::Float32, {2, 0});
  auto p0 = OwnedTensor::zeros(DataType::Float32, {0});
  refused({x0.view(), p0.view(), p0.view(), p0.view(), p0.view()}, {x0.out()},
          "BatchNormalization: channel and spatial dimensions must be non-empty");
  auto xi = OwnedTensor::zeros(DataType::Int32, {2, 3});
  auto r = run(*k, {xi.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {y.out()});
  EXPECT_EQ(r.error(), ep::unsupported_element_type_error("BatchNormalization", DataType::Int32));
  auto training = batch_normalization_kernel_factory()->build(node_with({int_attr("training_mode", 1)}), {});
  ASSERT_FALSE(training.has_value());
  EXPECT_THAT(training.error(),
              KernelFailedWith("BatchNormalization: training_mode=1 is unsupported by the inference-only CPU EP"));
  // No batch at all is fine.
  auto empty = OwnedTensor::zeros(DataType::Float32, {0, 3, 2});
  EXPECT_TRUE(run(*k, {empty.view(), p3.view(), p3.view(), p3.view(), p3.view()}, {empty.out()}).has_value());
}

TEST(BatchNorm, DoubleHalfAndStridedPaths) {
  // Float64 computes in double with the Float32 default epsilon widened.
  auto x = OwnedTensor::of<double>(DataType::Float64, {1, 1}, {3.0});
  auto one = OwnedTensor::of<double>(DataType::Float64, {1}, {1.0});
  auto zero = OwnedTensor::of<double>(DataType::Float64, {1}, {0.0});
  auto y = OwnedTensor::zeros(DataType::Float64, {1, 1});
  ASSERT_TRUE(run(*batch_norm(), {x.view(), one.view(), zero.view(), zero.view(), one.view()}, {y.out()}).has_value());
  EXPECT_EQ(y.get<double>()[0], 3.0 / std::sqrt(1.0 + double(1e-5f)));

  // A signalling BFloat16 NaN comes out as a quiet NaN.
  auto xb = OwnedTensor::of<uint16_t>(DataType::BFloat16, {1, 2}, {0x7F81, 0x3F80});
  auto pb = bf16({2}, {1, 1}), zb = bf16({2}, {0, 0});
  auto yb = OwnedTensor::zeros(DataType::BFloat16, {1, 2});
  ASSERT_TRUE(run(*batch_norm(), {xb.view(), pb.view(), zb.view(), zb.view(), pb.view()}, {yb.out()}).has_value());
  EXPECT_EQ(yb.get<uint16_t>()[0] & 0x7FC0, 0x7FC0);

  // A transposed X reads as its logical values.
  auto base = f32({3, 2}, {1, 2, 3, 4, 5, 6});
  auto strided = base.transposed();
  auto contiguous = f32({2, 3}, strided.get<float>());
  auto s = f32({3}, {1, 2, 3}), b = f32({3}, {0, 1, 0}), m = f32({3}, {1, 1, 1}), v = f32({3}, {1, 4, 9});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {2, 3}), y2 = OwnedTensor::zeros(DataType::Float32, {2, 3});
  ASSERT_TRUE(run(*batch_norm(), {strided.view(), s.view(), b.view(), m.view(), v.view()}, {y1.out()}).has_value());
  ASSERT_TRUE(run(*batch_norm(), {contiguous.view(), s.view(), b.view(), m.view(), v.view()}, {y2.out()}).has_value());
  EXPECT_EQ(y1.get<float>(), y2.get<float>());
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
  refused(lp_norm(2, 2), x.view(), y.out(), "LpNormalization: axis 2 out of range for rank 2");
  refused(lp_norm(-3, 2), x.view(), y.out(), "LpNormalization: axis -3 out of range for rank 2");
  auto scalar = OwnedTensor::zeros(DataType::Float32, {});
  refused(lp_norm(-1, 2), scalar.view(), scalar.out(), "LpNormalization: axis -1 out of range for rank 0");
  auto y64 = OwnedTensor::zeros(DataType::Float64, {2, 3});
  refused(lp_norm(-1, 2), x.view(), y64.out(), "LpNormalization: output dtype Float64 must match input dtype Float32");
  auto y32 = OwnedTensor::zeros(DataType::Float32, {3, 2});
  refused(lp_norm(-1, 2), x.view(), y32.out(), "LpNormalization: output shape [3, 2] must match input shape [2, 3]");
  EXPECT_THAT(run(*lp_norm(-1, 2), {x.view(), x.view()}, {y.out()}).error(),
              KernelFailedWith("LpNormalization: expected 1..=1 inputs, got 2"));
}

TEST(LpNorm, TinyNormsHalfTypesAndEmptyInputs) {
  // A norm below the smallest normal float divides by that number instead.
  auto tiny = f32({2}, {1e-39f, 1e-39f});
  auto y = OwnedTensor::zeros(DataType::Float32, {2});
  ASSERT_TRUE(run(*lp_norm(0, 1), {tiny.view()}, {y.out()}).has_value());
  EXPECT_EQ(y.get<float>()[0], 1e-39f / std::ldexp(1.0f, -126));
  auto zeros = f32({2}, {0, 0});
  ASSERT_TRUE(run(*lp_norm(0, 2), {zeros.view()}, {y.out()}).has_value());
  EXPECT_EQ(y.get<float>(), (std::vector<float>{0, 0}));

  const std::vector<float> xs{3, -4, 0.1f, 7, 2, -2};
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    auto x = t == DataType::Float16 ? f16({2, 3}, xs) : bf16({2, 3}, xs);
    auto out = OwnedTensor::zeros(t, {2, 3});
    ASSERT_TRUE(run(*lp_norm(-1, 2), {x.view()}, {out.out()}).has_value());
    auto wide = f32({2, 3}, widened(x));
    auto want = OwnedTensor::zeros(DataType::Float32, {2, 3});
    ASSERT_TRUE(run(*lp_norm(-1, 2), {wide.view()}, {want.out()}).has_value());
    auto narrow = t == DataType::Float16 ? f16({2, 3}, want.get<float>()) : bf16({2, 3}, want.get<float>());
    EXPECT_EQ(out.get<uint16_t>(), narrow.get<uint16_t>()) << fmt::format("{}", t);
  }
  auto empty = OwnedTensor::zeros(DataType::Float32, {2, 0, 3});
  EXPECT_TRUE(run(*lp_norm(1, 2), {empty.view()}, {empty.out()}).has_value());
}

}  // namespace
}  // namespace ostrel::cpu
