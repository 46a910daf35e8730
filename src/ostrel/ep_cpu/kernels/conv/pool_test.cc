#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"

namespace ostrel::cpu {
namespace {

using testing::Attr;
using testing::KernelFailedWith;
using testing::OwnedTensor;
using testing::ints_attr;
using testing::int_attr;
using ir::DataType;

constexpr float kInf = std::numeric_limits<float>::infinity();

Attr str_attr(std::string name, std::string v) { return {std::move(name), ir::AttributeValue::String{std::move(v)}}; }

std::unique_ptr<ep::Kernel> make(const std::unique_ptr<ep::KernelFactory>& f, std::vector<Attr> attrs,
                                 std::vector<uint64_t> shape) {
  const std::vector<std::vector<uint64_t>> shapes = {std::move(shape)};
  auto k = f->build(testing::node_with(std::move(attrs)), shapes);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message());
  return k ? std::move(*k) : nullptr;
}

std::string build_error(const std::unique_ptr<ep::KernelFactory>& f, std::vector<Attr> attrs,
                        std::vector<std::vector<uint64_t>> shapes) {
  auto k = f->build(testing::node_with(std::move(attrs)), shapes);
  return k ? std::string() : k.error().message();
}

ep::EpResult<void> run(const ep::Kernel& k, const OwnedTensor& x, std::vector<OwnedTensor*> out) {
  std::vector<ep::TensorView> iv = {x.view()};
  std::vector<ep::TensorViewMut> ov;
  for (auto* t : out) ov.push_back(t->out());
  return k.execute(iv, ov);
}

std::vector<float> arange(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(Pool, MaxPoolIndicesRowAndColumnMajor) {
  const auto x = OwnedTensor::of(DataType::Float32, {1, 1, 4, 4}, arange(16));
  for (int order : {0, 1}) {
    auto k = make(max_pool_kernel_factory(),
                  {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2}), int_attr("storage_order", order)},
                  {1, 1, 4, 4});
    auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 2, 2});
    auto i = OwnedTensor::zeros(DataType::Int64, {1, 1, 2, 2});
    ASSERT_TRUE(run(*k, x, {&y, &i}));
    EXPECT_EQ(y.get<float>(), (std::vector<float>{5, 7, 13, 15}));
    EXPECT_EQ(i.get<int64_t>(), order == 0 ? (std::vector<int64_t>{5, 7, 13, 15}) : (std::vector<int64_t>{5, 13, 7, 15}));
  }
  // A window wholly in padding, or of NaN only, gives -inf and index 0.
  auto k = make(max_pool_kernel_factory(), {ints_attr("kernel_shape", {1}), ints_attr("pads", {1, 0})}, {1, 2, 1});
  const auto nan = OwnedTensor::of(DataType::Float32, {1, 2, 1}, std::vector<float>{NAN, 3});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 2, 2});
  auto i = OwnedTensor::zeros(DataType::Int64, {1, 2, 2});
  ASSERT_TRUE(run(*k, nan, {&y, &i}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{-kInf, -kInf, -kInf, 3}));
  EXPECT_EQ(i.get<int64_t>(), (std::vector<int64_t>{0, 0, 0, 1}));
}

TEST(Pool, AverageAndLpWindows) {
  const auto x = OwnedTensor::of(DataType::Float32, {1, 1, 2, 2}, std::vector<float>{1, 2, 3, 4});
  for (int include : {0, 1}) {
    auto k = make(average_pool_kernel_factory(),
                  {ints_attr("kernel_shape", {3, 3}), ints_attr("pads", {1, 1, 1, 1}),
                   int_attr("count_include_pad", include)},
                  {1, 1, 2, 2});
    auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 2, 2});
    ASSERT_TRUE(run(*k, x, {&y}));
    EXPECT_EQ(y.get<float>()[0], include != 0 ? 10.0f / 9.0f : 2.5f);
  }
  auto lp = make(lp_pool_kernel_factory(), {ints_attr("kernel_shape", {2}), int_attr("p", 2)}, {1, 1, 2});
  const auto v = OwnedTensor::of(DataType::Float32, {1, 1, 2}, std::vector<float>{3, -4});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 1});
  ASSERT_TRUE(run(*lp, v, {&y}));
  EXPECT_EQ(y.get<float>()[0], 5.0f);
  auto lp1 = make(lp_pool_kernel_factory(), {ints_attr("kernel_shape", {2}), int_attr("p", 1), ints_attr("pads", {2, 0})},
                  {1, 1, 2});
  auto y3 = OwnedTensor::zeros(DataType::Float32, {1, 1, 3});
  ASSERT_TRUE(run(*lp1, v, {&y3}));
  EXPECT_EQ(y3.get<float>(), (std::vector<float>{0, 3, 7}));
}

// Output extents: the same window arithmetic as shape inference.
TEST(Pool, OutputExtents) {
  struct Case {
    std::vector<Attr> attrs;
    uint64_t in, out;
  };
  const std::vector<Case> cases = {
      {{ints_attr("kernel_shape", {2}), ints_attr("strides", {2})}, 5, 2},
      {{ints_attr("kernel_shape", {2}), ints_attr("strides", {2}), int_attr("ceil_mode", 1)}, 5, 3},
      {{ints_attr("kernel_shape", {2}), ints_attr("strides", {2}), ints_attr("pads", {0, 1}), int_attr("ceil_mode", 1)},
       4, 2},
      {{ints_attr("kernel_shape", {2}), ints_attr("strides", {2}), str_attr("auto_pad", "SAME_UPPER")}, 5, 3},
      {{ints_attr("kernel_shape", {3}), ints_attr("strides", {2}), str_attr("auto_pad", "VALID")}, 2, 0},
      {{ints_attr("kernel_shape", {5}), ints_attr("strides", {2})}, 2, 0},
  };
  for (const auto& c : cases) {
    auto k = make(max_pool_kernel_factory(), c.attrs, {1, 1, c.in});
    const auto x = OwnedTensor::of(DataType::Float32, {1, 1, c.in}, arange(c.in));
    auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, c.out});
    ASSERT_TRUE(run(*k, x, {&y})) << c.in << " -> " << c.out;
    auto wrong = OwnedTensor::zeros(DataType::Float32, {1, 1, c.out + 1});
    EXPECT_FALSE(run(*k, x, {&wrong}));
  }
  // SAME_LOWER puts the odd pad first: windows [pad, 0], [1, 2], [3, 4].
  auto k = make(max_pool_kernel_factory(),
                {ints_attr("kernel_shape", {2}), ints_attr("strides", {2}), str_attr("auto_pad", "SAME_LOWER")},
                {1, 1, 5});
  const auto x = OwnedTensor::of(DataType::Float32, {1, 1, 5}, arange(5));
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 3});
  ASSERT_TRUE(run(*k, x, {&y}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{0, 2, 4}));
}

TEST(Pool, Refusals) {
  const std::vector<std::vector<uint64_t>> s4 = {{1, 1, 4, 4}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {build_error(average_pool_kernel_factory(), {ints_attr("kernel_shape", {2})}, {{1, 4}}),
       "AveragePool: input must have rank >= 3"},
      {build_error(max_pool_kernel_factory(), {}, {}), "MaxPool: missing input shape"},
      {build_error(max_pool_kernel_factory(), {}, s4), "Pool: kernel_shape is required"},
      {build_error(max_pool_kernel_factory(), {ints_attr("kernel_shape", {2, 0})}, s4),
       "Pool: kernel_shape must contain 2 positive values"},
      {build_error(max_pool_kernel_factory(), {ints_attr("kernel_shape", {2, 2}), ints_attr("pads", {1})}, s4),
       "Pool: pads must contain 2 * 2 non-negative values"},
      {build_error(max_pool_kernel_factory(), {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {1, 0})}, s4),
       "Pool: strides must contain 2 positive values"},
      {build_error(max_pool_kernel_factory(), {ints_attr("kernel_shape", {2, 2}), str_attr("auto_pad", "same")}, s4),
       "Pool: unsupported auto_pad same"},
      {build_error(lp_pool_kernel_factory(), {ints_attr("kernel_shape", {2, 2}), int_attr("p", 0)}, s4),
       "LpPool: p must be a positive 32-bit integer"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, "kernel execution failed: " + want);

  auto k = make(average_pool_kernel_factory(), {ints_attr("kernel_shape", {2, 2})}, {1, 1, 4, 4});
  const auto x = OwnedTensor::of(DataType::Float32, {1, 1, 4, 4}, arange(16));
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 3, 3});
  auto i = OwnedTensor::zeros(DataType::Int64, {1, 1, 3, 3});
  auto r = run(*k, x, {&y, &i});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("AveragePool and LpPool have exactly one output"));
  // An input of another rank than the kernel was built for is refused.
  const auto x5 = OwnedTensor::of(DataType::Float32, {1, 1, 2, 2, 4}, arange(16));
  auto y5 = OwnedTensor::zeros(DataType::Float32, {1, 1, 1, 1, 3});
  r = run(*k, x5, {&y5});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Pool: input rank 5 differs from rank 4 the kernel was created for"));
  auto y2 = OwnedTensor::zeros(DataType::Float32, {1, 1, 2, 2});
  r = run(*k, x, {&y2});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Pool: output shape [1, 1, 2, 2] does not match expected [1, 1, 3, 3]"));
  const auto xi = OwnedTensor::of(DataType::Int8, {1, 1, 4, 4}, std::vector<int8_t>(16, 1));
  EXPECT_FALSE(run(*k, xi, {&y}));
}

TEST(Pool, GlobalPools) {
  const auto x = OwnedTensor::of(DataType::Float32, {1, 2, 1, 2}, std::vector<float>{NAN, 1, 3, -4});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 2, 1, 1});
  auto mx = make(global_max_pool_kernel_factory(), {}, {1, 2, 1, 2});
  ASSERT_TRUE(run(*mx, x, {&y}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{1, 3}));
  auto lp = make(global_lp_pool_kernel_factory(), {}, {1, 2, 1, 2});
  ASSERT_TRUE(run(*lp, x, {&y}));
  EXPECT_EQ(y.get<float>()[1], 5.0f);
  auto avg = make(global_average_pool_kernel_factory(), {}, {1, 2, 1, 2});
  const auto empty = OwnedTensor::zeros(DataType::Float32, {1, 1, 0, 4});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {1, 1, 1, 1});
  y1.storage[0] = 0xFFFFFFFF;
  ASSERT_TRUE(run(*avg, empty, {&y1}));
  EXPECT_EQ(y1.get<float>()[0], 0.0f);
  auto bad = OwnedTensor::zeros(DataType::Float32, {1, 2, 1});
  auto r = run(*avg, x, {&bad});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("GlobalPool: output shape [1, 2, 1] does not match expected [1, 2, 1, 1]"));
}

}  // namespace
}  // namespace ostrel::cpu
