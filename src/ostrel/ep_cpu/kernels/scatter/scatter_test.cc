// Scatter refusals, index checks before any write, duplicate handling and the
// typed combination rules that numpy comparisons do not reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/scatter/scatter.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

ep::EpResult<void> run(const ep::Kernel& k, std::vector<ep::TensorView> in, std::vector<ep::TensorViewMut> out) {
  return k.execute(in, out);
}

Attr str_attr(std::string name, std::string v) { return {std::move(name), ir::AttributeValue::String{std::move(v)}}; }

template <typename T>
OwnedTensor of(DataType d, std::vector<uint64_t> shape, std::vector<T> v) {
  return OwnedTensor::of<T>(d, std::move(shape), v);
}

TEST(ScatterND, ReductionsCombineDuplicatesInOrder) {
  struct Case {
    const char* reduction;
    std::vector<float> want;
  };
  const Case cases[] = {{"none", {1, 7, 3, 4}}, {"add", {1, 15, 3, 4}}, {"mul", {1, 84, 3, 4}},
                        {"max", {1, 7, 3, 4}}, {"min", {1, 2, 3, 4}}};
  for (const Case& c : cases) {
    auto kernel = build(scatter_nd_kernel_factory(), node_with({str_attr("reduction", c.reduction)}));
    auto data = of<float>(DataType::Float32, {4}, {1, 2, 3, 4});
    auto idx = of<int64_t>(DataType::Int64, {2, 1}, {1, -3});
    auto upd = of<float>(DataType::Float32, {2}, {6, 7});
    auto out = OwnedTensor::zeros(DataType::Float32, {4});
    ASSERT_TRUE(run(*kernel, std::vector{data.view(), idx.view(), upd.view()}, std::vector{out.out()}));
    EXPECT_EQ(out.get<float>(), c.want) << c.reduction;
  }
}

TEST(ScatterND, OutOfRangeIndexLeavesOutputUnwritten) {
  auto kernel = build(scatter_nd_kernel_factory(), node_with({str_attr("reduction", "add")}));
  auto data = of<int32_t>(DataType::Int32, {4}, {1, 2, 3, 4});
  auto upd = of<int32_t>(DataType::Int32, {2}, {5, 5});
  for (int64_t bad : {-5, 4}) {
    auto idx = of<int64_t>(DataType::Int64, {2, 1}, {0, bad});
    auto out = of<int32_t>(DataType::Int32, {4}, {9, 9, 9, 9});
    auto r = run(*kernel, std::vector{data.view(), idx.view(), upd.view()}, std::vector{out.out()});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), KernelFailedWith(fmt::format("ScatterND: index {} out of range at tuple dimension 0", bad)));
    EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{9, 9, 9, 9}));
  }
}

TEST(ScatterND, Refusals) {
  EXPECT_FALSE(scatter_nd_kernel_factory()->build(node_with({str_attr("reduction", "MAX")}), {}).has_value());
  auto bad = scatter_nd_kernel_factory()->build(node_with({str_attr("reduction", "")}), {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), KernelFailedWith("ScatterND: unsupported reduction \"\""));
  auto kernel = build(scatter_nd_kernel_factory());
  auto data = of<float>(DataType::Float32, {2, 2}, {1, 2, 3, 4});
  auto idx = of<int64_t>(DataType::Int64, {1, 3}, {0, 0, 0});
  auto upd = of<float>(DataType::Float32, {1}, {1});
  auto out = OwnedTensor::zeros(DataType::Float32, {2, 2});
  auto r = run(*kernel, std::vector{data.view(), idx.view(), upd.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("ScatterND: index tuple length 3 exceeds data rank 2"));
  auto idx1 = of<int64_t>(DataType::Int64, {1, 1}, {0});
  r = run(*kernel, std::vector{data.view(), idx1.view(), upd.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("ScatterND: updates shape [1] must be [1, 2]"));
}

TEST(ScatterElements, TypedRulesAndChecks) {
  // Int8 add wraps; float max counts +0 above -0 and turns NaN into the quiet NaN.
  auto add = build(scatter_elements_kernel_factory(), node_with({str_attr("reduction", "add")}));
  auto d8 = of<int8_t>(DataType::Int8, {2}, {127, 0});
  auto i = of<int64_t>(DataType::Int64, {1}, {0});
  auto u8 = of<int8_t>(DataType::Int8, {1}, {1});
  auto o8 = OwnedTensor::zeros(DataType::Int8, {2});
  ASSERT_TRUE(run(*add, std::vector{d8.view(), i.view(), u8.view()}, std::vector{o8.out()}));
  EXPECT_EQ(o8.get<int8_t>(), (std::vector<int8_t>{-128, 0}));

  auto max = build(scatter_elements_kernel_factory(), node_with({str_attr("reduction", "max")}));
  auto df = of<float>(DataType::Float32, {2}, {-0.0f, std::nanf("5")});
  auto i2 = of<int64_t>(DataType::Int64, {2}, {0, 1});
  auto uf = of<float>(DataType::Float32, {2}, {0.0f, 1.0f});
  auto of32 = OwnedTensor::zeros(DataType::Float32, {2});
  ASSERT_TRUE(run(*max, std::vector{df.view(), i2.view(), uf.view()}, std::vector{of32.out()}));
  EXPECT_EQ(std::bit_cast<uint32_t>(of32.get<float>()[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(of32.get<float>()[1]), 0x7FC00000u);

  auto i3 = of<int64_t>(DataType::Int64, {2}, {0, 2});
  auto r = run(*max, std::vector{df.view(), i3.view(), uf.view()}, std::vector{of32.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("ScatterElements: index 2 out of range at axis 0"));
  auto bools = OwnedTensor::zeros(DataType::Bool, {2});
  r = run(*max, std::vector{bools.view(), i2.view(), uf.view()}, std::vector{of32.out()});
  EXPECT_FALSE(r);
}

TEST(TensorScatter, LinearAndCircularPositions) {
  // Cache [1, 4, 1]; a two-step update written at index 3.
  auto cache = of<float>(DataType::Float32, {1, 4, 1}, {0, 1, 2, 3});
  auto upd = of<float>(DataType::Float32, {1, 2, 1}, {8, 9});
  auto w = of<int64_t>(DataType::Int64, {1}, {3});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 4, 1});
  auto ring = build_tensor_scatter_kernel(-2, true);
  ASSERT_TRUE(run(*ring, std::vector{cache.view(), upd.view(), w.view()}, std::vector{out.out()}));
  EXPECT_EQ(out.get<float>(), (std::vector<float>{9, 1, 2, 8}));
  auto linear = build_tensor_scatter_kernel(-2, false);
  auto r = run(*linear, std::vector{cache.view(), upd.view(), w.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("TensorScatter: linear write position 4 exceeds cache capacity 4; use "
                                          "mode=\"circular\" for a ring buffer"));
  EXPECT_EQ(out.get<float>(), (std::vector<float>{9, 1, 2, 8}));
  auto neg = of<int64_t>(DataType::Int64, {1}, {-1});
  r = run(*ring, std::vector{cache.view(), upd.view(), neg.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("TensorScatter: write index -1 must not be negative"));
  r = run(*build_tensor_scatter_kernel(0, true), std::vector{cache.view(), upd.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("TensorScatter: axis must not select the batch dimension"));
}

TEST(TensorScatter, PresentCacheInThePastCacheStorage) {
  auto cache = of<float>(DataType::Float32, {2, 3, 1}, {0, 1, 2, 3, 4, 5});
  auto upd = of<float>(DataType::Float32, {2, 1, 1}, {8, 9});
  auto w = of<int64_t>(DataType::Int64, {2}, {2, 0});
  ASSERT_TRUE(run(*build_tensor_scatter_kernel(1, false), std::vector{cache.view(), upd.view(), w.view()},
                  std::vector{cache.out()}));
  EXPECT_EQ(cache.get<float>(), (std::vector<float>{0, 1, 8, 9, 4, 5}));
}

}  // namespace
}  // namespace ostrel::cpu
