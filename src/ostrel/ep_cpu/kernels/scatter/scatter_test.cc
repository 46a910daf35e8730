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

// Runs the scatter kernels on in-memory tensors and compares the output values or the refusal text
// with known results. Kernels come either from a factory plus a node carrying attributes, or from
// build_tensor_scatter_kernel, and then go through run(), which returns the kernel's own error so
// that a test can match it. Expected values are written by hand for the small cases; the large
// random ones are checked against scatter_by_rule, a serial reference fed by the Lcg generator.
// Where a refusal must write nothing, the output holds known values beforehand and is compared
// again afterwards.
ep::EpResult<void> run(const ep::Kernel& k, std::vector<ep::TensorView> in, std::vector<ep::TensorViewMut> out) {
  // Both vectors are taken by value, so they are named objects here: a temporary vector would not
  // convert to the span of mutable views that execute takes for its outputs.
  return k.execute(in, out);
}

Attr str_attr(std::string name, std::string v) { return {std::move(name), ir::AttributeValue::String{std::move(v)}}; }

// The element type T and the tag d are passed separately, so each caller has to name a matching
// pair, such as float with Float32.
template <typename T>
OwnedTensor of(DataType d, std::vector<uint64_t> shape, std::vector<T> v) {
  return OwnedTensor::of<T>(d, std::move(shape), v);
}

TEST(ScatterND, ReductionsCombineDuplicatesInOrder) {
  struct Case {
    const char* reduction;
    std::vector<float> want;
  };
  // Both updates land on element 1, whose old value is 2, with 6 before 7. So "none" keeps the
  // later 7, "add" gives 2 + 6 + 7 = 15, "mul" gives 2 * 6 * 7 = 84, "max" gives 7 and "min" keeps
  // the old 2.
  const Case cases[] = {{"none", {1, 7, 3, 4}}, {"add", {1, 15, 3, 4}}, {"mul", {1, 84, 3, 4}},
                        {"max", {1, 7, 3, 4}}, {"min", {1, 2, 3, 4}}};
  for (const Case& c : cases) {
    auto kernel = build(scatter_nd_kernel_factory(), node_with({str_attr("reduction", c.reduction)}));
    auto data = of<float>(DataType::Float32, {4}, {1, 2, 3, 4});
    // With an extent of 4, index -3 counts from the end and means 1, the same element as the first
    // tuple; the duplicate is thus also a test of negative indices.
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
  // The two values just outside the accepted range of -4 to 3 for an extent of 4.
  for (int64_t bad : {-5, 4}) {
    // The valid index 0 comes first on purpose: a kernel that checked and wrote tuple by tuple
    // would already have changed element 0 when it met the bad one.
    auto idx = of<int64_t>(DataType::Int64, {2, 1}, {0, bad});
    auto out = of<int32_t>(DataType::Int32, {4}, {9, 9, 9, 9});
    auto r = run(*kernel, std::vector{data.view(), idx.view(), upd.view()}, std::vector{out.out()});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), KernelFailedWith(fmt::format("ScatterND: index {} out of range at tuple dimension 0", bad)));
    // Still 9 everywhere, so neither the copy of data (1, 2, 3, 4) nor the first update (1 + 5 =
    // 6) has reached the output.
    EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{9, 9, 9, 9}));
  }
}

TEST(ScatterND, Refusals) {
  // The reduction text is matched by case, so "MAX" is refused when the kernel is built, before
  // any tensor is seen.
  EXPECT_FALSE(scatter_nd_kernel_factory()->build(node_with({str_attr("reduction", "MAX")}), {}).has_value());
  // An attribute that is present but empty is an error, unlike an absent one, which means no
  // reduction.
  auto bad = scatter_nd_kernel_factory()->build(node_with({str_attr("reduction", "")}), {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), KernelFailedWith("ScatterND: unsupported reduction \"\""));
  auto kernel = build(scatter_nd_kernel_factory());
  auto data = of<float>(DataType::Float32, {2, 2}, {1, 2, 3, 4});
  // The last dimension of the indices is the tuple length: 3 coordinates cannot address data of
  // rank 2.
  auto idx = of<int64_t>(DataType::Int64, {1, 3}, {0, 0, 0});
  auto upd = of<float>(DataType::Float32, {1}, {1});
  auto out = OwnedTensor::zeros(DataType::Float32, {2, 2});
  auto r = run(*kernel, std::vector{data.view(), idx.view(), upd.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("ScatterND: index tuple length 3 exceeds data rank 2"));
  // A tuple of length 1 selects a whole row of the [2, 2] data, so updates need the one tuple
  // dimension followed by the row's extent, [1, 2]. The [1] tensor has the wrong rank.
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
  // 127 + 1 wraps to -128 in eight bits; element 1 is addressed by no index and keeps its 0.
  EXPECT_EQ(o8.get<int8_t>(), (std::vector<int8_t>{-128, 0}));

  auto max = build(scatter_elements_kernel_factory(), node_with({str_attr("reduction", "max")}));
  // The NaN carries a payload of 5, so the test can tell a NaN passed through unchanged from one
  // replaced by the standard quiet pattern.
  auto df = of<float>(DataType::Float32, {2}, {-0.0f, std::nanf("5")});
  auto i2 = of<int64_t>(DataType::Int64, {2}, {0, 1});
  auto uf = of<float>(DataType::Float32, {2}, {0.0f, 1.0f});
  auto of32 = OwnedTensor::zeros(DataType::Float32, {2});
  ASSERT_TRUE(run(*max, std::vector{df.view(), i2.view(), uf.view()}, std::vector{of32.out()}));
  // Bits are compared because float equality cannot decide here: -0 equals +0, and a NaN is
  // unequal even to itself.
  EXPECT_EQ(std::bit_cast<uint32_t>(of32.get<float>()[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(of32.get<float>()[1]), 0x7FC00000u);

  // Index 2 is one past the end of an extent of 2.
  auto i3 = of<int64_t>(DataType::Int64, {2}, {0, 2});
  auto r = run(*max, std::vector{df.view(), i3.view(), uf.view()}, std::vector{of32.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("ScatterElements: index 2 out of range at axis 0"));
  auto bools = OwnedTensor::zeros(DataType::Bool, {2});
  // The data is Bool while updates and output are Float32. The test asks for a refusal without
  // fixing its text.
  r = run(*max, std::vector{bools.view(), i2.view(), uf.view()}, std::vector{of32.out()});
  EXPECT_FALSE(r);
}

TEST(TensorScatter, LinearAndCircularPositions) {
  // Cache [1, 4, 1]; a two-step update written at index 3.
  auto cache = of<float>(DataType::Float32, {1, 4, 1}, {0, 1, 2, 3});
  auto upd = of<float>(DataType::Float32, {1, 2, 1}, {8, 9});
  auto w = of<int64_t>(DataType::Int64, {1}, {3});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 4, 1});
  // Axis -2 of a rank 3 cache is axis 1, the one with capacity 4.
  auto ring = build_tensor_scatter_kernel(-2, true);
  ASSERT_TRUE(run(*ring, std::vector{cache.view(), upd.view(), w.view()}, std::vector{out.out()}));
  // The steps go to positions 3 and (3 + 1) mod 4 = 0, so 8 fills the last slot and 9 replaces the
  // oldest value at the front.
  EXPECT_EQ(out.get<float>(), (std::vector<float>{9, 1, 2, 8}));
  auto linear = build_tensor_scatter_kernel(-2, false);
  // The first step would fit at position 3, but the second needs position 4, so the whole run is
  // refused.
  auto r = run(*linear, std::vector{cache.view(), upd.view(), w.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("TensorScatter: linear write position 4 exceeds cache capacity 4; use "
                                          "mode=\"circular\" for a ring buffer"));
  // The output still shows the ring run's result; a linear run that wrote before checking would
  // have put the cache's 0 back into slot 0.
  EXPECT_EQ(out.get<float>(), (std::vector<float>{9, 1, 2, 8}));
  auto neg = of<int64_t>(DataType::Int64, {1}, {-1});
  // Circular mode wraps past the end of the cache, but a negative write index is refused rather
  // than counted from the end.
  r = run(*ring, std::vector{cache.view(), upd.view(), neg.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("TensorScatter: write index -1 must not be negative"));
  // The builder returns a bare kernel with no way to report an error, so a bad axis shows up when
  // the kernel runs.
  r = run(*build_tensor_scatter_kernel(0, true), std::vector{cache.view(), upd.view()}, std::vector{out.out()});
  EXPECT_THAT(r.error(), KernelFailedWith("TensorScatter: axis must not select the batch dimension"));
}

// The output view shares the cache's storage, so the kernel has to update in place without
// disturbing the other slots. Each batch row has its own write index: row 0 puts 8 at slot 2 (flat
// element 2) and row 1 puts 9 at slot 0 (flat element 3).
TEST(TensorScatter, PresentCacheInThePastCacheStorage) {
  auto cache = of<float>(DataType::Float32, {2, 3, 1}, {0, 1, 2, 3, 4, 5});
  auto upd = of<float>(DataType::Float32, {2, 1, 1}, {8, 9});
  auto w = of<int64_t>(DataType::Int64, {2}, {2, 0});
  ASSERT_TRUE(run(*build_tensor_scatter_kernel(1, false), std::vector{cache.view(), upd.view(), w.view()},
                  std::vector{cache.out()}));
  EXPECT_EQ(cache.get<float>(), (std::vector<float>{0, 1, 8, 9, 4, 5}));
}


// ScatterElements by the plain rule: updates visited in row-major order,
// each combined at once.
std::vector<float> scatter_by_rule(std::vector<float> x, const std::vector<uint64_t>& dshape,
                                   const std::vector<int64_t>& idx, const std::vector<uint64_t>& ishape,
                                   const std::vector<float>& upd, size_t axis, bool add) {
  // The rank must be at least 1, as rank - 1 is unsigned and would wrap for 0.
  const size_t rank = dshape.size();
  std::vector<uint64_t> istride(rank, 1), dstride(rank, 1);
  for (size_t i = rank - 1; i-- > 0;) {
    istride[i] = istride[i + 1] * ishape[i + 1];
    dstride[i] = dstride[i + 1] * dshape[i + 1];
  }
  for (uint64_t j = 0; j < idx.size(); ++j) {
    // Splits flat position j into coordinates with the strides of the indices, then builds the
    // offset with those of the data. For ishape {3, 7, 4}, dshape {4, 6, 5} and axis 1, j = 33 is
    // coordinate (1, 1, 1); an index of -2 means 4, so the offset is 1 * 30 + 4 * 5 + 1 = 51.
    uint64_t r = j, offset = 0;
    for (size_t i = 0; i < rank; ++i) {
      const uint64_t c = r / istride[i];
      r %= istride[i];
      const int64_t v = idx[j];
      offset += dstride[i] * (i != axis ? c : static_cast<uint64_t>(v < 0 ? v + static_cast<int64_t>(dshape[i]) : v));
    }
    x[offset] = add ? x[offset] + upd[j] : upd[j];
  }
  return x;
}

// Deterministic pseudo-random values.
struct Lcg {
  uint32_t s;
  // The state wraps modulo 2^32. The low 8 bits are dropped from the result because the low bits
  // of such a generator repeat after short cycles.
  uint32_t next() { return (s = s * 1664525u + 1013904223u) >> 8; }
  // Gives -10 to 10 in steps of about 0.001. Sums of such values round, so adding duplicates in
  // another order can change the last bits.
  float real() { return static_cast<float>(next() % 20001) / 1000.0f - 10.0f; }
};

TEST(ScatterElements, SplitRunsKeepTheOrderOfDuplicates) {
  struct Case {
    std::vector<uint64_t> dshape, ishape;
    size_t axis;
    int64_t span;  // indices drawn from [-span, span): many duplicates
  };
  // Each span is at most the extent along its axis, so every drawn index is valid. In the first
  // case the 1024 indices of a row share 16 targets: 0 to 7, and -8 to -1, which mean 1016 to
  // 1023.
  const Case cases[] = {
      {{64, 1024}, {64, 1024}, 1, 8},      // outer positions shared out, blocks copied per worker
      {{1024, 256}, {1536, 256}, 0, 4},    // one outer position: columns shared out after one copy
      {{4, 6, 5}, {3, 7, 4}, 1, 6},        // indices narrower than the data beside the axis
      {{8, 40, 300}, {6, 50, 290}, 1, 3},  // the same, on the task pool
      {{32, 20, 300}, {32, 30, 290}, 1, 3},
  };
  for (const Case& c : cases) {
    for (const char* reduction : {"none", "add"}) {
      uint64_t dn = 1, in = 1;
      for (uint64_t e : c.dshape) dn *= e;
      for (uint64_t e : c.ishape) in *= e;
      // The seed depends on the sizes alone, so both reductions of a case see the same data and a
      // failure can be repeated.
      Lcg g{static_cast<uint32_t>(dn + in)};
      std::vector<float> x(dn), u(in);
      std::vector<int64_t> idx(in);
      for (float& e : x) e = g.real();
      for (float& e : u) e = g.real();
      for (int64_t& e : idx) e = static_cast<int64_t>(g.next() % (2 * c.span)) - c.span;
      const auto attrs = node_with({int_attr("axis", static_cast<int64_t>(c.axis)), str_attr("reduction", reduction)});
      auto kernel = build(scatter_elements_kernel_factory(), attrs);
      auto data = of<float>(DataType::Float32, c.dshape, x);
      auto indices = of<int64_t>(DataType::Int64, c.ishape, idx);
      auto updates = of<float>(DataType::Float32, c.ishape, u);
      auto out = OwnedTensor::zeros(DataType::Float32, c.dshape);
      ASSERT_TRUE(run(*kernel, std::vector{data.view(), indices.view(), updates.view()}, std::vector{out.out()}));
      const auto want = scatter_by_rule(x, c.dshape, idx, c.ishape, u, c.axis, reduction[0] == 'a');
      const auto got = out.get<float>();
      ASSERT_EQ(got.size(), want.size());
      // An exact match of bits is needed: a tolerance would hide duplicates that were added in a
      // different order.
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << reduction << " axis " << c.axis << " at " << i;
    }
  }
}

TEST(ScatterElements, LongRunNamesItsFirstBadIndexAndWritesNothing) {
  // Bad indices far apart, so that different workers check them: the one
  // named is the first in row-major order.
  const uint64_t rows = 512, cols = 512;
  std::vector<int64_t> idx(rows * cols);
  // Fills each row with -256 to 255, all valid for an extent of 512, which accepts -512 to 511.
  for (uint64_t j = 0; j < idx.size(); ++j) idx[j] = static_cast<int64_t>(j % cols) - 256;
  // Positions 200000, 70001 and 70002 lie in rows 390, 136 and 136. The neighbour at 70002 catches
  // a worker that reports its last bad index, the far one a pool that reports whichever worker
  // finishes first.
  idx[200000] = 512;
  idx[70001] = -513;
  idx[70002] = 900;
  auto kernel = build(scatter_elements_kernel_factory(), node_with({int_attr("axis", 1)}));
  auto data = of<float>(DataType::Float32, {rows, cols}, std::vector<float>(rows * cols, 1.0f));
  auto indices = of<int64_t>(DataType::Int64, {rows, cols}, idx);
  auto updates = of<float>(DataType::Float32, {rows, cols}, std::vector<float>(rows * cols, 2.0f));
  // 7 differs from the data (1) and the updates (2), so any early copy or write would show.
  auto out = of<float>(DataType::Float32, {rows, cols}, std::vector<float>(rows * cols, 7.0f));
  auto r = run(*kernel, std::vector{data.view(), indices.view(), updates.view()}, std::vector{out.out()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("ScatterElements: index -513 out of range at axis 1"));
  EXPECT_EQ(out.get<float>(), std::vector<float>(rows * cols, 7.0f));
}

}  // namespace
}  // namespace ostrel::cpu
