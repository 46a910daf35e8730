// Instance and group normalisation: a hand-computed group, the two affine
// layouts of GroupNormalization, the creation and run refusals, and the
// grouped statistics against the element-order formula.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Runs the instance and group normalisation kernels on small tensors and compares outputs or
// refusal messages with what is expected. Tests build a kernel from a factory and a node's
// attributes, then pass it X, scale and bias views in that order with a preallocated output.
// Creation refusals come from the factory's own build call, shape and dtype refusals from execute.
// The last test recomputes the result with plain loops and requires identical float bits, so a
// change in summation order fails it even when the values stay close.
OwnedTensor f32(std::vector<uint64_t> shape, std::vector<float> v) {
  return OwnedTensor::of<float>(DataType::Float32, std::move(shape), v);
}

TEST(GroupNormalization, AffinePerGroupOrPerChannel) {
  // X [1, 4, 1]: groups {1, 3} and {5, 9}; means 2 and 7, variances 1 and 4.
  auto x = f32({1, 4, 1}, {1, 3, 5, 9});
  // Epsilon 0 keeps the expected values exact: the inverse deviations are 1 / sqrt(1) = 1 and 1 /
  // sqrt(4) = 0.5, so both groups normalise to {-1, 1}.
  const float e = 0.0f;
  const Attr attrs[] = {int_attr("num_groups", 2), {"epsilon", ir::AttributeValue::Float{e}}};
  auto v18 = build(group_normalization_v18_kernel_factory(), node_with({attrs[0], attrs[1]}));
  auto v21 = build(group_normalization_v21_kernel_factory(), node_with({attrs[0], attrs[1]}));
  // One scale and bias per group, as the v18 kernel takes them. Group two gives -1 * 10 + 1 = -9
  // and 1 * 10 + 1 = 11.
  auto s2 = f32({2}, {1, 10});
  auto b2 = f32({2}, {0, 1});
  // One scale and bias per channel, as the v21 kernel takes them. Channel 1 gives 1 * 2 + 0 = 2
  // and channel 3 gives 1 * 4 + 1 = 5, so two channels of one group can differ in scale.
  auto s4 = f32({4}, {1, 2, 3, 4});
  auto b4 = f32({4}, {0, 0, 0, 1});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 4, 1});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  ASSERT_TRUE(v18->execute(std::vector{x.view(), s2.view(), b2.view()}, outs));
  EXPECT_EQ(out.get<float>(), (std::vector<float>{-1, 1, -9, 11}));
  ASSERT_TRUE(v21->execute(std::vector{x.view(), s4.view(), b4.view()}, outs));
  EXPECT_EQ(out.get<float>(), (std::vector<float>{-1, 2, -3, 5}));
  // Two values would fit the two groups, but v21 counts four channels and refuses them.
  EXPECT_THAT(v21->execute(std::vector{x.view(), s2.view(), b2.view()}, outs).error(),
              KernelFailedWith("GroupNormalization: scale must have shape [4], got [2]"));
  // Only X changes to Float16; scale and bias stay Float32, which makes the operands mixed.
  auto half = OwnedTensor::zeros(DataType::Float16, {1, 4, 1});
  EXPECT_THAT(v18->execute(std::vector{half.view(), s2.view(), b2.view()}, outs).error(),
              KernelFailedWith("GroupNormalization: all operands must share one dtype (WHAT: got a Float32 operand "
                               "alongside Float16). WHY: ONNX elementwise ops are homogeneous — mixed-dtype inputs are "
                               "undefined. HOW: insert a `Cast` so every operand is Float16."));
}

TEST(GroupNormalization, CreationAndShapeRefusals) {
  auto missing = group_normalization_v18_kernel_factory()->build(node_with(), {});
  EXPECT_THAT(missing.error(), KernelFailedWith("GroupNormalization: required num_groups attribute is missing"));
  auto zero = group_normalization_v18_kernel_factory()->build(node_with({int_attr("num_groups", 0)}), {});
  EXPECT_THAT(zero.error(), KernelFailedWith("GroupNormalization: num_groups must be positive, got 0"));
  // The same node goes to both factories: v18 builds with stash_type 0, while v21 refuses it at
  // creation.
  auto stash = node_with({int_attr("num_groups", 1), int_attr("stash_type", 0)});
  EXPECT_TRUE(group_normalization_v18_kernel_factory()->build(stash, {}).has_value());
  EXPECT_THAT(group_normalization_v21_kernel_factory()->build(stash, {}).error(),
              KernelFailedWith("GroupNormalization: stash_type 0 unsupported (only 1 = float)"));
  // Creation succeeds because the channel count is known only once X arrives. The scale has the
  // four values that num_groups asks for, so 6 % 4 != 0 is what execute has to report.
  auto k = build(group_normalization_v18_kernel_factory(), node_with({int_attr("num_groups", 4)}));
  auto x = OwnedTensor::zeros(DataType::Float32, {1, 6, 1});
  auto s = f32({4}, {1, 1, 1, 1});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 6, 1});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  EXPECT_THAT(k->execute(std::vector{x.view(), s.view(), s.view()}, outs).error(),
              KernelFailedWith("GroupNormalization: channel count 6 must be non-zero and divisible by num_groups 4"));
}

TEST(InstanceNormalization, NormalisesEachChannelAndRefusesBadShapes) {
  auto k = build(instance_normalization_kernel_factory(), node_with({{"epsilon", ir::AttributeValue::Float{0.0f}}}));
  // Channel 0 is {1, 3} with mean 2 and variance 1, so scale 2 and bias 0 give {-2, 2}. Channel 1
  // turns into NaN and is left unchecked, since NaN compares unequal even to itself.
  auto x = f32({1, 2, 2}, {1, 3, 10, 10});
  auto s = f32({2}, {2, 1});
  auto b = f32({2}, {0, 5});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 2, 2});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  ASSERT_TRUE(k->execute(std::vector{x.view(), s.view(), b.view()}, outs));
  // The second channel is constant: variance 0 and epsilon 0 give 0 * inf.
  EXPECT_EQ(out.get<float>()[0], -2.0f);
  EXPECT_EQ(out.get<float>()[1], 2.0f);
  // Three channels with a spatial extent of 0 leave no element to average.
  auto empty = OwnedTensor::zeros(DataType::Float32, {1, 3, 0});
  auto s3 = f32({3}, {1, 1, 1});
  auto out0 = OwnedTensor::zeros(DataType::Float32, {1, 3, 0});
  std::vector<ep::TensorViewMut> outs0 = {out0.out()};
  EXPECT_THAT(k->execute(std::vector{empty.view(), s3.view(), s3.view()}, outs0).error(),
              KernelFailedWith("InstanceNormalization: channel and spatial dimensions must be non-empty"));
  auto flat = OwnedTensor::zeros(DataType::Float32, {2, 2});
  auto out2 = OwnedTensor::zeros(DataType::Float32, {2, 2});
  std::vector<ep::TensorViewMut> outs2 = {out2.out()};
  EXPECT_THAT(k->execute(std::vector{flat.view(), s.view(), b.view()}, outs2).error(),
              KernelFailedWith("InstanceNormalization: X must have rank at least 3 (N,C,spatial...)"));
}

// Each group's sums run from +0 in element order whatever the number of
// groups taken together, the group size's tail or the pool's split: the
// same bits as one plain loop per group.
TEST(GroupNormalization, GroupedStatisticsGiveTheElementOrderBits) {
  struct Case {
    uint64_t n, c, s, groups;  // groups 0: InstanceNormalization
    bool channel_wise;
  };
  const Case cases[] = {{1, 3, 5, 0, false},   {2, 17, 33, 0, false},  {1, 40, 3000, 0, false},
                        {3, 8, 7, 4, true},    {2, 12, 19, 3, false},  {1, 64, 1024, 8, true},
                        {2, 17, 1024, 0, false}};
  // A fixed seed makes runs repeatable. The generator is shared by the cases, so inserting or
  // reordering one changes the data of those after it.
  std::mt19937 gen(7);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.n << "x" << tc.c << "x" << tc.s << " groups " << tc.groups);
    const bool instance = tc.groups == 0;
    // InstanceNormalization is treated as one group per channel. For {3, 8, 7, 4} this gives k = 2
    // channels per group, size = 14 elements per group and count = 168.
    const uint64_t g = instance ? tc.c : tc.groups, k = tc.c / g, size = k * tc.s, count = tc.n * tc.c * tc.s;
    std::vector<float> x(count);
    // A large offset per group makes the deviations' sum sensitive to
    // the order of additions.
    for (uint64_t i = 0; i < count; ++i) x[i] = 1000.0f * static_cast<float>(i / size % 5) + d(gen);
    // Index size + 3 is element 3 of the second group, so size must exceed 3; the smallest here is
    // 5. A NaN reaching another group would show that groups processed together share a sum.
    x[size + 3] = std::numeric_limits<float>::quiet_NaN();  // spoils the second group only
    const uint64_t affine = instance || tc.channel_wise ? tc.c : g;
    std::vector<float> scale(affine), bias(affine);
    for (uint64_t i = 0; i < affine; ++i) {
      scale[i] = d(gen);
      bias[i] = d(gen);
    }
    const float eps = 1e-5f, fn = static_cast<float>(size);
    std::vector<float> want(count);
    for (uint64_t grp = 0; grp < tc.n * g; ++grp) {
      const float* xs = x.data() + grp * size;
      float sum = 0.0f;
      for (uint64_t e = 0; e < size; ++e) sum += xs[e];
      const float mean = sum / fn;
      float sq = 0.0f;
      // The deviations need the finished mean, hence a second pass over the group.
      for (uint64_t e = 0; e < size; ++e) sq += (xs[e] - mean) * (xs[e] - mean);
      const float inv = 1.0f / std::sqrt(eps + sq / fn);
      for (uint64_t e = 0; e < size; ++e) {
        // Picks the scale and bias index. In the {3, 8, 7, 4} case, group 5 is group 1 of the
        // second batch item, and its element 10 lies in the group's second channel: 1 * 2 + 10 / 7
        // = 3.
        const uint64_t a = instance ? grp % tc.c : tc.channel_wise ? grp % g * k + e / tc.s : grp % g;
        // The grouping is part of the expectation: inv is applied before scale, and another order
        // could round differently.
        want[grp * size + e] = scale[a] * (inv * (xs[e] - mean)) + bias[a];
      }
    }
    const Attr eps_attr{"epsilon", ir::AttributeValue::Float{eps}};
    auto kernel = instance ? build(instance_normalization_kernel_factory(), node_with({eps_attr}))
                  : tc.channel_wise
                      ? build(group_normalization_v21_kernel_factory(),
                              node_with({int_attr("num_groups", static_cast<int64_t>(g)), eps_attr}))
                      : build(group_normalization_v18_kernel_factory(),
                              node_with({int_attr("num_groups", static_cast<int64_t>(g)), eps_attr}));
    auto xt = f32({tc.n, tc.c, tc.s}, x);
    auto st = f32({affine}, scale);
    auto bt = f32({affine}, bias);
    auto out = OwnedTensor::zeros(DataType::Float32, {tc.n, tc.c, tc.s});
    std::vector<ep::TensorViewMut> outs = {out.out()};
    ASSERT_TRUE(kernel->execute(std::vector{xt.view(), st.view(), bt.view()}, outs));
    const std::vector<float> got = out.get<float>();
    for (uint64_t i = 0; i < count; ++i) {
      // NaN is matched by kind only, because its payload bits are not part of the contract.
      if (std::isnan(want[i])) {
        ASSERT_TRUE(std::isnan(got[i])) << "at " << i;
      } else {
        // Comparing bit patterns also tells -0 from +0, which a float comparison would accept as
        // equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
