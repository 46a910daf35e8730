/*
 * Checks the Resize and GridSample kernels from the bottom up: first the functions that map an
 * output position to source coordinates, indices and weights, then whole kernels run on small
 * tensors. Expected values are either worked out by hand or rebuilt from those same mapping
 * functions with plain loops, so the mapping checks support the later ones. Comparisons are exact
 * almost throughout, which makes the order of products and sums in the reference loops part of
 * what is tested. Refused inputs are checked by their error text.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"

namespace ostrel::cpu {
namespace {

using testing::KernelFailedWith;
using testing::OwnedTensor;
using ir::DataType;

// The kernel writes through the view of `y`, so the caller picks the output shape beforehand. The
// kernel compares that shape with the one it derives and fails on a mismatch, so a successful run
// also confirms the geometry.
ep::EpResult<void> run(const ep::Kernel& k, std::vector<ep::TensorView> in, OwnedTensor& y) {
  std::vector<ep::TensorViewMut> ov = {y.out()};
  return k.execute(in, ov);
}

OwnedTensor f32(std::vector<uint64_t> shape, std::vector<float> v) {
  return OwnedTensor::of(DataType::Float32, std::move(shape), v);
}
OwnedTensor i64(std::vector<int64_t> v) { return OwnedTensor::of(DataType::Int64, {v.size()}, v); }

TEST(Resize, CoordinatesAndTaps) {
  // 3 / 2.0 = 1.5, with no half-pixel shift.
  EXPECT_EQ(resize_source_coordinate(3, 3, 2, 4, 2.0, 0, 0), 1.5);        // asymmetric
  // (0 + 0.5) / 0.5 - 0.5 = 0.5.
  EXPECT_EQ(resize_source_coordinate(0, 0, 4, 2, 0.5, 0, 0), 0.5);        // half_pixel
  // With one output, the usual step (4 - 1) / (1 - 1) would divide by zero; the coordinate is 0
  // instead.
  EXPECT_EQ(resize_source_coordinate(2, 0, 4, 1, 0.25, 0, 0), 0.0);       // align_corners, one output
  // A single output samples the middle of the roi: 0.5 * (0.4 + 0.6) * (5 - 1) = 2.
  EXPECT_EQ(resize_source_coordinate(4, 0, 5, 1, 0.2, 0.4, 0.6), 0.5 * 4);  // tf_crop_and_resize
  ResizeConfig c;
  struct NearestCase {
    uint8_t mode;
    double coord;
    uint64_t index;
  };
  // In order: a tie goes down, a tie goes up, floor gives -1 and is clamped to 0, ceiling gives 2,
  // and 9 is clamped to the last index of the five.
  for (const NearestCase& n : {NearestCase{0, 2.5, 2}, {1, 2.5, 3}, {2, -0.3, 0}, {3, 1.2, 2}, {0, 9.0, 4}}) {
    c.nearest_mode = n.mode;
    EXPECT_EQ(resize_axis_taps(c, 5, n.coord)[0].index, n.index) << int(n.mode) << " " << n.coord;
  }
  c.mode = 1;
  auto lin = resize_axis_taps(c, 4, 0.5);
  ASSERT_EQ(lin.size(), 2u);
  EXPECT_EQ(lin[0].index, 0u);
  EXPECT_EQ(lin[0].weight, 0.5);
  // On a whole coordinate the linear case gives one tap, not a second one of weight zero.
  EXPECT_EQ(resize_axis_taps(c, 4, 2.0).size(), 1u);
  c.mode = 2;
  auto cub = resize_axis_taps(c, 4, 1.0);
  // Cubic keeps four taps even on a whole coordinate. At 1.0 they are samples 0 to 3, and the
  // second carries all the weight.
  ASSERT_EQ(cub.size(), 4u);
  EXPECT_EQ(cub[1].weight, 1.0);
  EXPECT_EQ(cub[0].weight + cub[2].weight + cub[3].weight, 0.0);
  auto edge = resize_axis_taps(c, 4, 0.5);
  EXPECT_EQ(edge[0].index, 0u);  // t = -1 clamps and keeps its weight
  EXPECT_NE(edge[0].weight, 0.0);
  c.exclude_outside = true;
  // The floor of -0.25 is -1, so the taps stand at -2, -1, 0 and 1. The first two lie outside and
  // get weight 0; the other two are rescaled to sum to 1, within rounding.
  auto ex = resize_axis_taps(c, 4, -0.25);
  EXPECT_EQ(ex[0].weight, 0.0);
  EXPECT_EQ(ex[1].weight, 0.0);
  EXPECT_NEAR(ex[2].weight + ex[3].weight, 1.0, 1e-15);
}

TEST(Resize, KernelComputesTheGeometryAndTheElements) {
  // Opset 10, scales [1, 1, 2, 2]: asymmetric + floor repeats each pixel.
  ResizeConfig v10;
  v10.opset = 10;
  v10.coordinate_mode = 3;
  v10.nearest_mode = 2;
  auto k10 = make_resize_kernel(v10);
  auto x = f32({1, 1, 2, 2}, {1, 2, 3, 4});
  auto scales = f32({4}, {1, 1, 2, 2});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 4, 4});
  // At opset 10 scales come straight after the data; the later cases have a roi slot between them.
  ASSERT_TRUE(run(*k10, {x.view(), scales.view()}, y));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));

  // Linear, half_pixel, sizes on the last axis.
  ResizeConfig lin;
  lin.mode = 1;
  // Sizes then holds one entry for the named axis, and the other axis keeps its length.
  lin.axes = std::vector<int64_t>{-1};
  auto kl = make_resize_kernel(lin);
  auto x1 = f32({1, 2}, {0, 8});
  auto sizes = i64({4});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {1, 4});
  ASSERT_TRUE(run(*kl, {x1.view(), testing::absent_input(), testing::absent_input(), sizes.view()}, y1));
  // The coordinates are (o + 0.5) / 2 - 0.5 = -0.25, 0.25, 0.75 and 1.25. The outer two are held
  // at the edge samples 0 and 8; the inner two blend to 0.25 * 8 = 2 and 0.75 * 8 = 6.
  EXPECT_EQ(y1.get<float>(), (std::vector<float>{0, 2, 6, 8}));

  // tf_crop_and_resize outside the crop takes the extrapolation value.
  ResizeConfig crop;
  crop.mode = 1;
  crop.coordinate_mode = 4;
  crop.extrapolation_value = 7;
  crop.axes = std::vector<int64_t>{1};
  auto kc = make_resize_kernel(crop);
  // One start and one end, as only one axis is named. Five outputs over two samples fall at -0.5 +
  // o * 2 / 4, that is -0.5, 0, 0.5, 1 and 1.5, so the first and last are outside and take 7.
  auto roi = f32({2}, {-0.5f, 1.5f});
  auto y2 = OwnedTensor::zeros(DataType::Float32, {1, 5});
  auto s5 = i64({5});
  ASSERT_TRUE(run(*kc, {x1.view(), roi.view(), testing::absent_input(), s5.view()}, y2));
  EXPECT_EQ(y2.get<float>(), (std::vector<float>{7, 0, 4, 8, 7}));
  // A wild crop reaches only the edges, without undefined conversions.
  auto wild = f32({2}, {-1e30f, 1e30f});
  ASSERT_TRUE(run(*kc, {x1.view(), wild.view(), testing::absent_input(), s5.view()}, y2));
  // The middle output lands on -1e30 + 2 * 2e30 / 4 = 0, the first sample; the others are far
  // outside.
  EXPECT_EQ(y2.get<float>(), (std::vector<float>{7, 7, 0, 7, 7}));

  // Aspect ratio: sizes [3, 7], not_larger on [6, 10] -> [3, 5]; not_smaller -> [4, 7].
  for (uint8_t policy : {1, 2}) {
    ResizeConfig a;
    a.aspect_policy = policy;
    auto ka = make_resize_kernel(a);
    auto xa = f32({6, 10}, std::vector<float>(60, 1.0f));
    auto sz = i64({3, 7});
    // The per-axis ratios are 3 / 6 = 0.5 and 7 / 10 = 0.7. Policy 1 applies the smaller to both
    // axes, giving [3, 5]; policy 2 applies the larger, giving 4.2 rounded to 4, and 7. Only the
    // shape is checked here, through the success of the run.
    auto ya = OwnedTensor::zeros(DataType::Float32, policy == 1 ? std::vector<uint64_t>{3, 5} : std::vector<uint64_t>{4, 7});
    ASSERT_TRUE(run(*ka, {xa.view(), testing::absent_input(), testing::absent_input(), sz.view()}, ya));
  }
}

// The row loops must give the bits of the tap-by-tap weighted sum.
TEST(Resize, RowLoopsGiveTheWeightedSum) {
  // Columns in windowed blocks of eight, blocks of four and a tail.
  const uint64_t H = 5, W = 10, OH = 9, OW = 23;
  std::vector<float> xv(2 * H * W);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(static_cast<float>(i) * 1.7f) * 3.0f;
  for (uint8_t mode : {1, 2}) {
    ResizeConfig c;
    c.mode = mode;
    c.exclude_outside = mode == 2;
    auto k = make_resize_kernel(c);
    auto x = f32({1, 2, H, W}, xv);
    auto sizes = i64({1, 2, static_cast<int64_t>(OH), static_cast<int64_t>(OW)});
    auto y = OwnedTensor::zeros(DataType::Float32, {1, 2, OH, OW});
    ASSERT_TRUE(run(*k, {x.view(), testing::absent_input(), testing::absent_input(), sizes.view()}, y));
    const auto got = y.get<float>();
    for (uint64_t ch = 0; ch < 2; ++ch)
      for (uint64_t oh = 0; oh < OH; ++oh)
        for (uint64_t ow = 0; ow < OW; ++ow) {
          // With sizes given, the scale is the output length over the input length, here 9 / 5 =
          // 1.8 for rows and 23 / 10 = 2.3 for columns.
          const auto th = resize_axis_taps(c, H, resize_source_coordinate(0, oh, H, OH, double(OH) / H, 0, 0));
          const auto tw = resize_axis_taps(c, W, resize_source_coordinate(0, ow, W, OW, double(OW) / W, 0, 0));
          // Negative zero is the start value that changes nothing: -0.0 + x is x even for x =
          // -0.0, where a start of +0.0 would lose the sign. The row loops start from it as well.
          double outer = -0.0;
          for (const auto& a : th) {
            double inner = -0.0;
            // The two weights are multiplied first and then the sample, and each row tap is summed
            // on its own before joining the total. Another grouping rounds differently and could
            // break the exact comparison below.
            for (const auto& b : tw) inner += (1.0 * a.weight * b.weight) * double(xv[(ch * H + a.index) * W + b.index]);
            outer += inner;
          }
          ASSERT_EQ(got[(ch * OH + oh) * OW + ow], static_cast<float>(outer)) << int(mode) << " " << oh << " " << ow;
        }
  }
}

// The AVX2 row sums give the scalar body's bits, signed zeros, infinities
// and NaNs included.
TEST(Resize, VectorRowSumsMatchTheScalarBody) {
  // The calls below run AVX2 instructions directly, which would stop the process on a CPU that
  // lacks them.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  std::vector<float> src(64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = std::sin(static_cast<float>(i) * 2.3f) * 1e3f;
  src[3] = -0.0f;
  src[5] = INFINITY;
  src[7] = -INFINITY;
  // The two NaNs differ in sign and payload, so a sum that keeps the wrong one of two NaN operands
  // shows up in the byte comparison.
  src[9] = std::nanf("1");
  src[11] = -std::nanf("7");
  // Two blocks of eight, then one group of four, then one column left for the scalar tail: 16 + 4
  // + 1.
  const uint64_t cols = 21, blocks = cols / 8;
  for (bool windowed : {false, true})
    for (int taps : {1, 2, 4}) {
      // A negative window start marks a block that can't be loaded as one window, so every block
      // begins as plain.
      std::vector<int64_t> off(taps * cols), window(taps * blocks, -1);
      std::vector<int32_t> lane(taps * cols, 0);
      std::vector<double> w(taps * cols);
      for (size_t i = 0; i < off.size(); ++i) {
        off[i] = static_cast<int64_t>((i * 7 + 3) % 54);  // row starts up to 2 stay inside
        w[i] = std::cos(static_cast<double>(i)) * 0.7;
      }
      // Windowed: each block's samples lie in eight neighbours, except one
      // block of tap 0, which takes the plain loads.
      for (int k = 0; k < taps && windowed; ++k)
        for (uint64_t b = 0; b < blocks; ++b) {
          const int64_t start = static_cast<int64_t>((b * 9 + k * 4) % 46);
          // With block 1 of tap 0 left at -1, the windowed loop stops at column 8, and columns 8
          // to 20 must be picked up by the row-tap path.
          if (k != 0 || b != 1) window[k * blocks + b] = start;
          for (uint64_t j = 0; j < 8; ++j) {
            // Since 5 and 8 share no factor, the eight lanes are a true shuffle: tap 0 gets 0, 5,
            // 2, 7, 4, 1, 6, 3. A permute that left the order alone would fail.
            lane[k * cols + b * 8 + j] = static_cast<int32_t>((j * 5 + k * 3) % 8);
            // The offsets must name the same samples as window plus lane, because the scalar body
            // is the yardstick for both paths. For tap 0, block 1, column 1 of the block: 9 + 5 =
            // 14.
            off[k * cols + b * 8 + j] = start + lane[k * cols + b * 8 + j];
          }
        }
      const ResizeColumns c{taps, cols, off.data(), w.data(), windowed ? window.data() : nullptr,
                            windowed ? lane.data() : nullptr};
      std::vector<double> scalar(cols), vector(cols);
      std::vector<float> scalar_out(cols), vector_out(cols);
      const double weights[] = {0.25, -1.5, 3.0};
      for (int t = 0; t < 3; ++t) {
        // Each row tap starts one sample further on, so the special values reach different
        // columns. The first tap ignores the accumulators and the last writes floats, so the three
        // calls must run in this order.
        const ResizeRowTap r{src.data() + t, weights[t], t == 0, t == 2};
        resize_tap_sums(c, r, scalar.data(), scalar_out.data(), 0, cols);
        resize_tap_sums_avx2(c, r, vector.data(), vector_out.data(), 0, cols);
        // On the last tap the AVX2 body writes only the float output, so the accumulators are
        // compared just for the taps before it.
        if (t < 2) {
          EXPECT_EQ(std::memcmp(scalar.data(), vector.data(), cols * sizeof(double)), 0) << taps << " " << t;
        }
      }
      EXPECT_EQ(std::memcmp(scalar_out.data(), vector_out.data(), cols * sizeof(float)), 0) << taps << windowed;
      // All three row taps in one call.
      const ResizeRowTap rows[3] = {{src.data(), weights[0], true, false},
                                    {src.data() + 1, weights[1], false, false},
                                    {src.data() + 2, weights[2], false, true}};
      // Clears the results of the previous calls, which would otherwise let a column that is never
      // written pass.
      std::fill(vector_out.begin(), vector_out.end(), 0.0f);
      resize_row_sums_avx2(c, rows, 3, vector.data(), vector_out.data(), cols);
      EXPECT_EQ(std::memcmp(scalar_out.data(), vector_out.data(), cols * sizeof(float)), 0) << taps << windowed;
      // A single row tap is both the first and the last.
      resize_tap_sums(c, {src.data(), 0.5, true, true}, scalar.data(), scalar_out.data(), 0, cols);
      resize_tap_sums_avx2(c, {src.data(), 0.5, true, true}, vector.data(), vector_out.data(), 0, cols);
      EXPECT_EQ(std::memcmp(scalar_out.data(), vector_out.data(), cols * sizeof(float)), 0) << taps << windowed;
    }
}

TEST(Resize, Refusals) {
  ResizeConfig c;
  auto k = make_resize_kernel(c);
  auto x = f32({1, 2}, {1, 2});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 4});
  auto scales = f32({2}, {1, 2});
  auto sizes = i64({1, 4});
  auto both = run(*k, {x.view(), testing::absent_input(), scales.view(), sizes.view()}, y);
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error(), KernelFailedWith(
                                "Resize: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize geometry "
                                "would otherwise be missing or ambiguous. HOW: provide scales in slot 2 or sizes in slot "
                                "3, but not both."));
  // A sizes input of length zero counts as not given, so scales alone decide and the run succeeds.
  auto empty_sizes = OwnedTensor::zeros(DataType::Int64, {0});
  EXPECT_TRUE(run(*k, {x.view(), testing::absent_input(), scales.view(), empty_sizes.view()}, y));
  auto zero = f32({2}, {1, 0});
  auto r = run(*k, {x.view(), testing::absent_input(), zero.view()}, y);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Resize: WHAT: scale 0 for axis 1 is not positive and finite. WHY: ONNX "
                                          "Resize scales must be > 0. HOW: provide a positive finite scale."));
  // Scales [1, 2] on shape [1, 2] give [1, 4], not the [1, 5] offered.
  auto wrong = OwnedTensor::zeros(DataType::Float32, {1, 5});
  r = run(*k, {x.view(), testing::absent_input(), scales.view()}, wrong);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("output shape [1, 5] does not match the shape [1, 4]"), std::string::npos);
  ResizeConfig dup;
  // On a rank 2 input, -1 means axis 1, so the two entries clash only once negative axes are
  // resolved. The refusal comes from execute, where the rank is known.
  dup.axes = std::vector<int64_t>{-1, 1};
  r = run(*make_resize_kernel(dup), {x.view(), testing::absent_input(), scales.view()}, y);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Resize: WHAT: axis 1 appears more than once. WHY: Resize axes must be "
                                          "unique. HOW: remove the duplicate axis."));
  ResizeConfig policy;
  // The aspect policy is refused here because the geometry comes from scales and not from sizes.
  policy.aspect_policy = 1;
  r = run(*make_resize_kernel(policy), {x.view(), testing::absent_input(), scales.view()}, y);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("keep_aspect_ratio_policy other than"), std::string::npos);
}

// ---- GridSample ----

TEST(GridSample, CoordinateRules) {
  // With aligned corners, -1 and 1 are the centres of the first and last samples, 0 and 4.
  // Without, they are the outer edges, half a sample further out: ((g + 1) * 5 - 1) / 2 gives -0.5
  // and 4.5.
  EXPECT_EQ(grid_source_coordinate(0, true, 5, -1.0f), 0.0f);
  EXPECT_EQ(grid_source_coordinate(0, true, 5, 1.0f), 4.0f);
  EXPECT_EQ(grid_source_coordinate(0, false, 5, -1.0f), -0.5f);
  EXPECT_EQ(grid_source_coordinate(0, false, 5, 1.0f), 4.5f);
  // Reflection without align_corners on size 4: u = (g*4 + 3) / 2.
  EXPECT_EQ(grid_source_coordinate(2, false, 4, (4.0f * 2 - 3) / 4), 3.0f);   // u = 4 -> 3
  EXPECT_EQ(grid_source_coordinate(2, false, 4, (-1.0f * 2 - 3) / 4), 0.0f);  // u = -1 -> 0
  // u = -1.25 is mirrored about the edge at -0.5: -1 + 1.25 = 0.25.
  EXPECT_EQ(grid_source_coordinate(2, false, 4, (-1.25f * 2 - 3) / 4), 0.25f);
  // Border padding: ((3 + 1) * 4 - 1) / 2 = 7.5 is clamped to the last sample, 3.
  EXPECT_EQ(grid_source_coordinate(1, false, 4, 3.0f), 3.0f);
  // With aligned corners the mirror is the end sample itself, which isn't repeated: -1 goes to 1,
  // and 4 goes to 2 * 3 - 4 = 2.
  EXPECT_EQ(grid_resolve_index(2, true, -1, 4), 1u);
  EXPECT_EQ(grid_resolve_index(2, true, 4, 4), 2u);
  EXPECT_EQ(grid_resolve_index(0, false, -1, 4), std::nullopt);
  EXPECT_EQ(grid_resolve_index(0, false, 4, 4), std::nullopt);
  // An axis of length 1 has only index 0 to reflect to.
  EXPECT_EQ(grid_resolve_index(2, false, 7, 1), 0u);
}

TEST(GridSample, SamplesTheCornersAndRefusesBadShapes) {
  auto x = f32({1, 1, 2, 2}, {1, 2, 3, 4});
  auto grid = f32({1, 1, 2, 2}, {-1, -1, 1, 1});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 1, 2});
  ASSERT_TRUE(run(*make_grid_sample_kernel({16, 0, 0, false}), {x.view(), grid.view()}, y));
  // Both points sit on outer corners of the image, at -0.5 and 1.5 on each axis. Three of the four
  // neighbours are outside and count as 0, leaving a quarter of the corner sample: 1 / 4 and 4 /
  // 4.
  EXPECT_EQ(y.get<float>(), (std::vector<float>{0.25f, 1.0f}));
  ASSERT_TRUE(run(*make_grid_sample_kernel({16, 0, 0, true}), {x.view(), grid.view()}, y));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{1, 4}));
  ASSERT_TRUE(run(*make_grid_sample_kernel({16, 2, 1, true}), {x.view(), grid.view()}, y));  // bicubic, border
  EXPECT_EQ(y.get<float>(), (std::vector<float>{1, 4}));
  // The point maps to ((3 + 1) * 2 - 1) / 2 = 3.5 on both axes; border padding clamps it to 1, so
  // each mode must return the last sample, 4.
  auto far = f32({1, 1, 1, 2}, {3, 3});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {1, 1, 1, 1});
  for (uint8_t mode : {0, 1, 2}) {
    ASSERT_TRUE(run(*make_grid_sample_kernel({16, mode, 1, false}), {x.view(), far.view()}, y1));
    EXPECT_EQ(y1.get<float>()[0], 4.0f) << int(mode);
  }
  auto x5 = f32({1, 1, 1, 2, 2}, {1, 2, 3, 4});
  auto g5 = f32({1, 1, 1, 1, 3}, {0, 0, 0});
  auto y5 = OwnedTensor::zeros(DataType::Float32, {1, 1, 1, 1, 1});
  auto r = run(*make_grid_sample_kernel({16, 0, 0, false}), {x5.view(), g5.view()}, y5);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("GridSample: 3D input requires opset 20 or later"));
  ASSERT_TRUE(run(*make_grid_sample_kernel({20, 0, 0, false}), {x5.view(), g5.view()}, y5));
  EXPECT_EQ(y5.get<float>()[0], 2.5f);  // the centre of the only depth plane
  r = run(*make_grid_sample_kernel({20, 2, 0, false}), {x5.view(), g5.view()}, y5);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("GridSample: cubic mode is defined only for 2-D input"));
  auto bad_grid = f32({1, 1, 1, 3}, {0, 0, 0});
  r = run(*make_grid_sample_kernel({16, 0, 0, false}), {x.view(), bad_grid.view()}, y1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(),
              KernelFailedWith("GridSample: grid must have shape [N, spatial..., 2] with the same batch as X"));
}

// The per-element definition, straight from the coordinate rules.
float reference_sample(const GridSampleConfig& c, const std::vector<float>& x, uint64_t plane, uint64_t H,
                       uint64_t W, float gx, float gy) {
  // The grid stores x before y, so the first value goes with the width and the second with the
  // height.
  const float u = grid_source_coordinate(c.padding_mode, c.align_corners, W, gx);
  const float v = grid_source_coordinate(c.padding_mode, c.align_corners, H, gy);
  auto at = [&](double yy, double xx) {
    auto ry = grid_resolve_index(c.padding_mode, c.align_corners, static_cast<int64_t>(yy), H);
    auto rx = grid_resolve_index(c.padding_mode, c.align_corners, static_cast<int64_t>(xx), W);
    return ry && rx ? x[plane * H * W + *ry * W + *rx] : 0.0f;
  };
  // Must come before any rounding to an index, since converting a NaN to an integer is undefined.
  // Zero padding gives 0; the other paddings read the sample at row 0, column 0.
  if (std::isnan(u) || std::isnan(v)) return c.padding_mode == 0 ? 0.0f : at(0, 0);
  // Under the default rounding mode a tie goes to the even index: 0.5 to 0, 1.5 to 2.
  if (c.mode == 1) return at(std::nearbyint(v), std::nearbyint(u));
  const float x0 = std::floor(u), y0 = std::floor(v), fx = u - x0, fy = v - y0;
  // Blends along the width first, then the height, all in float, because the results are compared
  // bit for bit. A neighbour of weight 0 still takes part, so a NaN there makes the result NaN.
  const float top = (1.0f - fx) * at(y0, x0) + fx * at(y0, x0 + 1);
  const float bottom = (1.0f - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1);
  return (1.0f - fy) * top + fy * bottom;
}

TEST(GridSample, PlanesMatchTheDefinitionBitForBit) {
  // Nineteen output pixels: full runs of eight and sixteen and a tail. Five
  // planes give a full group of four planes and a lone one; thirty-two give
  // two bands of sixteen channels blended channel-last, over an input plane
  // of two blocks of sixteen and a tail. The grid holds edges, points just
  // outside, a NaN, and sample values hold a NaN and -0.0.
  const std::vector<float> gs = {-1.0f, -1.0f, 1.0f,  1.0f,  0.31f, -0.77f, -1.2f, 0.4f,  1.3f,  1.05f, 0.0f,
                                 0.0f,  std::nanf(""), 0.5f, 0.9f, 2.5f, -0.49f, 0.125f, 0.7f, -1.0f, 0.99f, -0.98f,
                                 0.45f, 0.2f, -0.6f, -1.01f, 0.05f, 0.93f, -0.33f, -0.1f, 1.0f, -1.0f, 0.61f, 0.62f,
                                 -0.87f, 0.3f, 0.15f, -0.4f};
  const uint64_t P = gs.size() / 2;
  struct Case {
    uint64_t C, H, W;
  };
  for (const Case& cs : {Case{5, 3, 4}, Case{32, 5, 7}}) {
    const uint64_t C = cs.C, H = cs.H, W = cs.W;
    std::vector<float> xs(C * H * W);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<float>(i % 7) * 0.37f - 1.1f;
    xs[5] = std::nanf("");
    xs[13] = -0.0f;
    auto x = f32({1, C, H, W}, xs);
    auto grid = f32({1, 1, P, 2}, gs);
    // Only bilinear and nearest: the reference has no cubic branch and would treat mode 2 as
    // bilinear.
    for (uint8_t mode : {0, 1})
      for (uint8_t pad : {0, 1, 2})
        for (bool corners : {false, true}) {
          const GridSampleConfig c{16, mode, pad, corners};
          auto y = OwnedTensor::zeros(DataType::Float32, {1, C, 1, P});
          ASSERT_TRUE(run(*make_grid_sample_kernel(c), {x.view(), grid.view()}, y));
          const auto got = y.get<float>();
          for (uint64_t p = 0; p < C; ++p)
            for (uint64_t j = 0; j < P; ++j) {
              const float want = reference_sample(c, xs, p, H, W, gs[2 * j], gs[2 * j + 1]);
              // Compared as bits because a float comparison would reject two equal NaNs and accept
              // 0.0 for -0.0.
              ASSERT_EQ(std::bit_cast<uint32_t>(got[p * P + j]), std::bit_cast<uint32_t>(want))
                  << "C " << C << " mode " << int(mode) << " pad " << int(pad) << " corners " << corners
                  << " plane " << p << " pixel " << j;
            }
        }
  }
}

}  // namespace
}  // namespace ostrel::cpu
