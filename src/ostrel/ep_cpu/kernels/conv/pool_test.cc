#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"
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

// GlobalAveragePool sixteen planes at a time (and a group of fewer), on the
// calling thread or spread over the pool: each plane summed from 0 in
// element order, then divided; the same bits as the plain loop, signed
// zeros, NaN and infinities included.
TEST(Pool, GlobalAverageSumsEachPlaneInElementOrder) {
  for (uint64_t size : {1u, 3u, 16u, 49u, 70u, 2000u}) {  // the last one over the task pool
    const uint64_t planes = 37;
    std::vector<float> xv(planes * size);
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>((i * 7919) % 1000) / 64.0f - 7.0f;
    // Plane 0 all -0.0 (its sum from 0 is +0.0); a NaN and an infinity in
    // the last plane; an infinity of each sign in plane 20.
    for (uint64_t i = 0; i < size; ++i) xv[i] = -0.0f;
    xv[(planes - 1) * size] = std::numeric_limits<float>::quiet_NaN();
    xv[planes * size - 1] = kInf;
    xv[20 * size] = kInf, xv[21 * size - 1] = -kInf;
    const auto x = OwnedTensor::of(DataType::Float32, {1, planes, 1, size}, xv);
    auto k = make(global_average_pool_kernel_factory(), {}, {1, planes, 1, size});
    auto y = OwnedTensor::zeros(DataType::Float32, {1, planes, 1, 1});
    ASSERT_TRUE(run(*k, x, {&y}));
    const std::vector<float> got = y.get<float>();
    for (uint64_t p = 0; p < planes; ++p) {
      float sum = 0.0f;
      for (uint64_t i = 0; i < size; ++i) sum += xv[p * size + i];
      const float want = sum / static_cast<float>(size);
      uint32_t wb, hb;
      std::memcpy(&wb, &want, 4);
      std::memcpy(&hb, &got[p], 4);
      ASSERT_EQ(hb, wb) << "size " << size << " plane " << p;
    }
  }
}

// Max and average pools over narrow and wide planes, unit and wider
// strides, dilations, pads and ceil_mode, against the general loop written
// out here (window in row-major order, padding skipped, the max taking v
// when v > max, the sum from 0 then one division): the same bits. The input
// holds signed zeros (the first of equal values stays) and a NaN.
TEST(Pool, WindowBodiesGiveTheGeneralLoopsBits) {
  struct Case {
    uint64_t c, h, w;
    int64_t k, stride, dilation, pad_begin, pad_end;
    bool ceil;
  };
  const Case cases[] = {
      {3, 7, 7, 3, 1, 1, 1, 1, false},       // narrow, unit strides over full rows
      {2, 14, 14, 3, 2, 1, 1, 1, false},     // narrow, strided: planes as lanes
      {20, 13, 13, 3, 2, 1, 1, 1, false},    // planes as lanes, a group of sixteen and four
      {17, 11, 10, 3, 3, 1, 0, 2, true},     // planes as lanes, stride 3, ceil_mode
      {3, 14, 14, 3, 1, 1, 0, 0, false},     // planes as lanes, unit stride: eight outputs, then four
      {2, 26, 26, 3, 2, 1, 1, 1, false},     // planes as lanes, stride 2: eight outputs, four, then one
      {2, 28, 28, 3, 2, 1, 1, 1, false},     // rows of 14 outputs, stride 2: row blocks
      {3, 56, 56, 2, 2, 1, 0, 0, false},     // 2x2 windows, stride 2, rows of 28 outputs: row blocks
      {2, 9, 11, 2, 2, 1, 0, 1, true},       // narrow, ceil_mode past the end pad
      {2, 10, 12, 3, 1, 2, 2, 2, false},     // narrow, dilated
      {2, 20, 40, 3, 1, 1, 1, 1, false},     // wide rows, unit stride
      {2, 23, 70, 3, 2, 1, 1, 1, false},     // wide rows, stride 2
      {1, 12, 37, 2, 2, 1, 0, 0, true},      // wide rows, stride 2, ceil_mode
      {1, 9, 50, 3, 2, 2, 0, 3, false},      // wide rows, stride 2, dilated, asymmetric pads
      {1, 8, 64, 3, 3, 1, 1, 1, false},      // wide rows, stride 3
      {3, 40, 66, 3, 2, 1, 1, 1, false},     // rows of 33 outputs: row blocks, eight rows across planes
      {5, 9, 40, 3, 1, 1, 1, 1, false},      // row blocks, fewer rows per plane than a group
      {3, 6, 34, 3, 1, 1, 0, 0, false},      // row blocks, no pads: every row interior
      {2, 130, 131, 3, 2, 1, 1, 1, false},   // planes too large for the lanes: row blocks, stride 2
      {1, 129, 140, 3, 1, 1, 1, 2, true},    // row blocks, stride 1, ceil_mode
      {1, 129, 130, 3, 3, 1, 1, 1, false},   // too large, stride 3: the general loop
      {3, 28, 28, 3, 1, 1, 1, 1, false},     // 3x3 keeping the size: down the plane, four blocks, both edges
      {5, 14, 14, 3, 1, 1, 1, 1, false},     // down the plane, two blocks
      {4, 7, 7, 3, 1, 1, 1, 1, false},       // down the plane, rows narrower than a vector
      {2, 5, 3, 3, 1, 1, 1, 1, false},       // down the plane, a plane smaller than a vector
      {3, 1, 20, 3, 1, 1, 1, 1, false},      // down the plane, one row
      {3, 2, 9, 3, 1, 1, 1, 1, false},       // down the plane, two rows, a last block of one column
      {2, 9, 56, 3, 1, 1, 1, 1, false},      // down the plane, strips of four blocks and three
      {2, 5, 64, 3, 1, 1, 1, 1, false},      // down the plane, two strips of four
      {6, 4, 16, 3, 1, 1, 1, 1, false},      // down the plane, rows of one whole block, planes side by side
      {9, 3, 5, 3, 1, 1, 1, 1, false},       // planes side by side, twice, then one alone
      {2, 4, 17, 3, 1, 1, 1, 1, false},      // down the plane, a last block of one column
      {1, 3, 80, 3, 1, 1, 1, 1, false},      // down the plane, a strip of four blocks, then one
      {2, 6, 3, 3, 1, 1, 0, 2, false},       // flattened, all the padding at the end, rows narrower than a vector
      {2, 10, 10, 3, 1, 1, 0, 2, false},     // flattened, all the padding at the end
      {2, 11, 9, 5, 1, 1, 2, 2, false},      // flattened, 5x5 windows
      {2, 12, 12, 3, 1, 2, 2, 2, false},     // flattened, dilated
      {1, 150, 150, 3, 1, 1, 1, 1, false},   // down the plane, a large plane: strips of four, then three
      {18, 7, 7, 3, 1, 1, 0, 2, false},      // flattened sixteen planes at a time, then two alone
      {9, 10, 10, 3, 1, 1, 0, 2, false},     // flattened four planes at a time, padding at the end only
      {8, 6, 6, 5, 1, 1, 2, 2, false},       // flattened four planes at a time, 5x5 windows
      {3, 15, 13, 3, 2, 1, 1, 1, false},     // 3x3 stride 2 max by rows: odd extents
      {2, 16, 17, 3, 2, 1, 1, 0, true},      // by rows, ceil_mode: the last windows hang past the end
      {2, 41, 100, 3, 2, 1, 1, 1, false},    // by rows, several column blocks, one partial
      {2, 4, 3, 3, 2, 1, 1, 1, false},       // by rows, a row narrower than a vector
      {5, 14, 14, 3, 2, 1, 1, 1, false},     // by rows of seven outputs, stored whole but for the last
      {2, 9, 16, 3, 2, 1, 1, 1, false},      // by rows of eight outputs
      {2, 9, 45, 3, 2, 1, 1, 1, false},      // by rows of three blocks, the last of seven outputs
      {3, 7, 60, 3, 2, 1, 1, 1, false},      // by rows of four blocks, the last of six outputs
      {1, 8, 8, 3, 2, 1, 1, 4, false},       // windows wholly in the end padding: not by rows
  };
  for (const Case& c : cases) {
    std::vector<float> xv(c.c * c.h * c.w);
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>((i * 7919) % 1000) / 64.0f - 7.0f;
    xv[5] = -0.0f, xv[6] = 0.0f, xv[c.w + 6] = -0.0f, xv[17] = std::numeric_limits<float>::quiet_NaN();
    // Border values: a corner of -0.0 only (its sum from 0 is +0.0), -inf
    // at the end of the first row, -0.0 starting the third, a NaN last (in
    // the last plane's corner).
    xv[0] = xv[1] = xv[c.w] = xv[c.w + 1] = -0.0f;
    xv[c.w - 1] = -kInf, xv[2 * c.w] = -0.0f, xv.back() = std::numeric_limits<float>::quiet_NaN();
    // The same zeros in the second plane (the upper lanes where planes go
    // side by side).
    if (c.c > 1) xv[c.h * c.w + 5] = -0.0f, xv[c.h * c.w + 6] = 0.0f, xv[c.h * c.w + c.w + 6] = -0.0f;
    const auto x = OwnedTensor::of(DataType::Float32, {1, c.c, c.h, c.w}, xv);
    const int64_t e = (c.k - 1) * c.dilation + 1;
    auto extent = [&](int64_t in) {
      const int64_t d = in + c.pad_begin + c.pad_end - e;
      if (!c.ceil) return d / c.stride + 1;
      const int64_t k = (d + c.stride - 1) / c.stride;
      return k * c.stride < in + c.pad_begin ? k + 1 : k;
    };
    const int64_t oh = extent(static_cast<int64_t>(c.h)), ow = extent(static_cast<int64_t>(c.w));
    for (int kind = 0; kind < 3; ++kind) {  // max, average, average counting the pads
      std::vector<Attr> attrs = {ints_attr("kernel_shape", {c.k, c.k}), ints_attr("strides", {c.stride, c.stride}),
                                 ints_attr("dilations", {c.dilation, c.dilation}),
                                 ints_attr("pads", {c.pad_begin, c.pad_begin, c.pad_end, c.pad_end}),
                                 int_attr("ceil_mode", c.ceil ? 1 : 0)};
      if (kind == 2) attrs.push_back(int_attr("count_include_pad", 1));
      auto k = make(kind == 0 ? max_pool_kernel_factory() : average_pool_kernel_factory(), attrs, {1, c.c, c.h, c.w});
      ASSERT_NE(k, nullptr);
      auto y = OwnedTensor::zeros(DataType::Float32, {1, c.c, static_cast<uint64_t>(oh), static_cast<uint64_t>(ow)});
      ASSERT_TRUE(run(*k, x, {&y}));
      const std::vector<float> got = y.get<float>();
      for (uint64_t p = 0; p < c.c; ++p)
        for (int64_t i = 0; i < oh; ++i)
          for (int64_t j = 0; j < ow; ++j) {
            float sum = 0.0f, best = -kInf;
            int64_t count = 0, rows = 0, cols = 0;
            for (int64_t a = 0; a < c.k; ++a) {
              const int64_t ih = i * c.stride - c.pad_begin + a * c.dilation;
              if (ih < static_cast<int64_t>(c.h) + c.pad_end) ++rows;
              for (int64_t b = 0; b < c.k; ++b) {
                const int64_t iw = j * c.stride - c.pad_begin + b * c.dilation;
                if (a == 0 && iw < static_cast<int64_t>(c.w) + c.pad_end) ++cols;
                if (ih < 0 || iw < 0 || ih >= static_cast<int64_t>(c.h) || iw >= static_cast<int64_t>(c.w)) continue;
                const float v = xv[(p * c.h + static_cast<uint64_t>(ih)) * c.w + static_cast<uint64_t>(iw)];
                sum += v;
                best = v > best ? v : best;
                ++count;
              }
            }
            const int64_t div = kind == 2 ? rows * cols : count;
            const float want = kind == 0 ? best : div == 0 ? 0.0f : sum / static_cast<float>(div);
            const float have = got[(p * static_cast<uint64_t>(oh) + static_cast<uint64_t>(i)) * static_cast<uint64_t>(ow) +
                                   static_cast<uint64_t>(j)];
            uint32_t wb, hb;
            std::memcpy(&wb, &want, 4);
            std::memcpy(&hb, &have, 4);
            ASSERT_EQ(hb, wb) << "case h=" << c.h << " w=" << c.w << " kind " << kind << " at " << p << "," << i << ","
                              << j;
          }
    }
  }
}

// The 3x3 size-keeping pools' two vector widths, called directly (the
// operator runs only the widest this CPU has): the same bits for max and
// average over rows of one to five AVX-512 blocks, planes that go four side
// by side and those left over, with NaN, -inf and signed zeros inside.
TEST(Pool, Window3x3BodiesAgreeAcrossVectorWidths) {
  if (!conv_direct::window_avx512_available()) GTEST_SKIP() << "no AVX-512 on this CPU";
  const uint64_t sizes[][2] = {{1, 1}, {1, 20}, {2, 9}, {5, 7}, {7, 16}, {3, 17}, {6, 33}, {4, 70}, {9, 14}};
  for (const auto& hw : sizes)
    for (uint64_t planes : {1, 4, 6, 9}) {
      const uint64_t H = hw[0], W = hw[1], n = planes * H * W;
      Conv2dShape s{};
      s.n = 1, s.c = planes, s.h = H, s.w = W, s.m = planes, s.kh = 3, s.kw = 3, s.oh = H, s.ow = W;
      s.sh = s.sw = s.dh = s.dw = 1, s.pad_top = s.pad_left = 1, s.group = planes;
      std::vector<float> x(n), divisors(H * W);
      for (uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 7919) % 1000) / 64.0f - 7.0f;
      x[0] = -0.0f, x[n / 2] = std::numeric_limits<float>::quiet_NaN(), x[n - 1] = -kInf;
      if (n > 3) x[3] = 0.0f, x[2] = -0.0f;
      for (uint64_t i = 0; i < H; ++i)
        for (uint64_t j = 0; j < W; ++j)
          divisors[i * W + j] = static_cast<float>((std::min(i + 2, H) - (i == 0 ? 0 : i - 1)) *
                                                   (std::min(j + 2, W) - (j == 0 ? 0 : j - 1)));
      for (bool max : {true, false}) {
        std::vector<float> narrow(n), wide(n);
        conv_direct::pool3x3s1_avx2(s, max, divisors.data(), x.data(), planes, narrow.data());
        conv_direct::pool3x3s1_avx512(s, max, divisors.data(), x.data(), planes, wide.data());
        ASSERT_EQ(std::memcmp(narrow.data(), wide.data(), n * sizeof(float)), 0)
            << H << "x" << W << ", " << planes << " planes, " << (max ? "max" : "average");
      }
    }
}

// The other 3x3 bodies that run down the plane, the same way: the stride-2
// average over rows of one and two AVX-512 blocks (odd and even extents,
// windows reaching past the row's end or not), and the depthwise sums at
// strides 1 and 2 with -0.0 inputs and bias, NaN and infinite inputs, with
// and without ReLU, their channels counted on from a first plane past the
// channel count.
TEST(Pool, StrideTwoAndDepthwiseWindowBodiesAgreeAcrossVectorWidths) {
  if (!conv_direct::window_avx512_available()) GTEST_SKIP() << "no AVX-512 on this CPU";
  const uint64_t sizes[][2] = {{1, 1}, {2, 3}, {5, 7}, {7, 14}, {9, 28}, {6, 33}, {4, 56}, {3, 63}, {8, 30}, {3, 17}};
  for (const auto& hw : sizes)
    for (uint64_t planes : {1, 4, 6, 9})
      for (uint64_t stride : {1, 2}) {
        const uint64_t H = hw[0], W = hw[1], channels = 5, first_plane = 3;
        Conv2dShape s{};
        s.n = 1, s.c = channels, s.h = H, s.w = W, s.m = channels, s.kh = 3, s.kw = 3;
        s.oh = (H - 1) / stride + 1, s.ow = (W - 1) / stride + 1;
        s.sh = s.sw = stride, s.dh = s.dw = 1, s.pad_top = s.pad_left = 1, s.group = channels;
        const uint64_t n = planes * H * W, out = planes * s.oh * s.ow;
        std::vector<float> x(n), w(9 * channels), bias(channels), divisors(s.oh * s.ow);
        for (uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 7919) % 1000) / 64.0f - 7.0f;
        x[0] = -0.0f, x[n / 2] = std::numeric_limits<float>::quiet_NaN(), x[n - 1] = -kInf;
        // Plane 1 all -0.0 under positive weights and a -0.0 bias (its
        // channel is 4): a tap taken outside the row shows as +0.0.
        if (planes > 1)
          for (uint64_t i = 0; i < H * W; ++i) x[H * W + i] = -0.0f;
        for (uint64_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>((i * 37) % 11) / 8.0f - 0.6f;
        for (uint64_t t = 0; t < 9; ++t) w[36 + t] = 0.5f + static_cast<float>(t);
        for (uint64_t c = 0; c < channels; ++c) bias[c] = static_cast<float>(c) - 1.5f;
        bias[4] = -0.0f;
        for (uint64_t i = 0; i < s.oh * s.ow; ++i) divisors[i] = static_cast<float>(1 + i % 9);
        const auto label = [&] { return std::to_string(H) + "x" + std::to_string(W) + " stride " +
                                        std::to_string(stride) + ", " + std::to_string(planes) + " planes"; };
        for (bool relu : {false, true}) {
          std::vector<float> narrow(out, 7.0f), wide(out, 7.0f);
          conv_direct::depthwise3x3_avx2(s, x.data(), w.data(), bias.data(), relu, first_plane, planes, narrow.data());
          conv_direct::depthwise3x3_avx512(s, x.data(), w.data(), bias.data(), relu, first_plane, planes,
                                           wide.data());
          ASSERT_EQ(std::memcmp(narrow.data(), wide.data(), out * sizeof(float)), 0)
              << label() << ", depthwise, relu " << relu;
        }
        if (stride == 2) {
          std::vector<float> narrow(out, 7.0f), wide(out, 7.0f);
          conv_direct::pool_avg3x3s2_avx2(s, divisors.data(), x.data(), planes, narrow.data());
          conv_direct::pool_avg3x3s2_avx512(s, divisors.data(), x.data(), planes, wide.data());
          ASSERT_EQ(std::memcmp(narrow.data(), wide.data(), out * sizeof(float)), 0) << label() << ", average";
        }
      }
}

}  // namespace
}  // namespace ostrel::cpu
