#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/task_cuts.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using testing::KernelFailedWith;
using testing::OwnedTensor;
using ir::DataType;

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

OwnedTensor f32(std::vector<uint64_t> shape, const std::vector<float>& v) {
  return OwnedTensor::of(DataType::Float32, std::move(shape), v);
}

ep::EpResult<void> run(const ep::Kernel& k, std::vector<const OwnedTensor*> in, std::vector<OwnedTensor*> out) {
  std::vector<ep::TensorView> iv;
  for (const auto* t : in) iv.push_back(t->view());
  std::vector<ep::TensorViewMut> ov;
  for (auto* t : out) ov.push_back(t->out());
  return k.execute(iv, ov);
}

// The packed product's own order for a pointwise problem, in floats: per
// depth block a multiply-add chain from 0 in channel order, blocks summed
// into the output in turn, then the bias, the residual z and the ReLU (with
// a residual the Relu operator's 0 > v ? 0 : v, else v > 0 ? v : 0).
std::vector<float> pointwise_in_order(const Conv2dShape& s, uint64_t kc, const std::vector<float>& x,
                                      const std::vector<float>& w, const std::vector<float>& b, bool relu,
                                      const float* z) {
  const uint64_t plane = s.oh * s.ow, cg = s.c / s.group, mg = s.m / s.group;
  std::vector<float> y(s.n * s.m * plane);
  for (uint64_t n = 0; n < s.n; ++n)
    for (uint64_t m = 0; m < s.m; ++m)
      for (uint64_t j = 0; j < plane; ++j) {
        const uint64_t g = m / mg, at = (n * s.m + m) * plane + j;
        const uint64_t from = j / s.ow * s.sh * s.w + j % s.ow * s.sw;
        float v = 0.0f;
        for (uint64_t p0 = 0; p0 < cg; p0 += kc) {
          float acc = 0.0f;
          for (uint64_t ci = p0; ci < std::min(cg, p0 + kc); ++ci)
            acc = std::fma(w[m * cg + ci], x[((n * s.c) + g * cg + ci) * s.h * s.w + from], acc);
          v = p0 == 0 ? acc : acc + v;
        }
        v = v + b[m];
        if (z != nullptr) v = v + z[at];
        if (relu) v = 0.0f > v ? 0.0f : v;
        y[at] = v;
      }
  return y;
}

bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool both_nan = std::isnan(a[i]) && std::isnan(b[i]);
    if (!both_nan && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// Every body against the tap-by-tap definition, over strides, dilations,
// asymmetric pads, groups, pointwise and depthwise problems. Rows marked
// `exact` (pointwise) also give the packed product's own
// order bit for bit, with NaN and -0 among the inputs and a residual, for
// the work split of one and of eight threads.
TEST(Conv, BodiesMatchTheDefinition) {
  struct Case {
    uint64_t n, c, h, w, m, kh, kw, sh, sw, dh, dw, pt, pl, pb, pr, group;
    bool relu;
    bool exact = false;
  };
  const Case cases[] = {
      {1, 3, 9, 11, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false},
      {2, 4, 8, 8, 6, 3, 3, 2, 2, 1, 1, 1, 1, 0, 0, 1, true},
      {1, 4, 10, 7, 4, 3, 2, 1, 2, 2, 1, 2, 0, 1, 3, 2, false},  // grouped, dilated, asymmetric pads
      {1, 3, 8, 9, 4, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, false},   // dilated, output as wide as the input
      {2, 3, 6, 9, 4, 3, 3, 1, 1, 1, 1, 0, 2, 2, 0, 1, true},    // asymmetric pads, output as wide as the input
      {1, 2, 3, 4, 3, 3, 5, 1, 1, 1, 2, 3, 4, 1, 4, 1, false},   // kernel wider than the row
      {1, 8, 6, 6, 16, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true},   // pointwise: X itself is the operand
      {1, 8, 7, 7, 8, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 1, false},   // 1x1 strided
      {2, 6, 9, 9, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 6, true},    // depthwise 3x3
      {1, 5, 12, 13, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 5, false}, // depthwise stride 2
      {1, 4, 11, 9, 4, 5, 5, 1, 1, 2, 2, 4, 4, 4, 4, 4, false},  // depthwise 5x5 dilated
      {1, 3, 7, 7, 3, 7, 7, 3, 3, 1, 1, 3, 3, 3, 3, 3, true},    // depthwise, stride 3
      {1, 3, 5, 70, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 3, true},   // depthwise, wide rows: vector blocks
      {1, 2, 6, 83, 2, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 2, false},  // depthwise stride 2, wide rows
      {1, 2, 4, 61, 2, 5, 5, 1, 1, 1, 2, 2, 4, 2, 4, 2, false},  // depthwise 5 wide, dilated columns
      {1, 20, 9, 9, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 20, true},  // depthwise, sixteen planes and four
      {1, 18, 12, 14, 18, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 18, true},  // depthwise lanes: eight outputs, then four
      {1, 17, 9, 28, 17, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 17, false},  // depthwise lanes, stride 2: eight at once
      {1, 4, 6, 6, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4, false},   // channel multiplier 2: grouped
      {1, 2, 2, 2, 3, 5, 5, 1, 1, 1, 1, 0, 0, 0, 0, 1, false},   // kernel larger than input: empty
      // Packed product: several depth blocks, row panels of every height,
      // column panels across output rows, strides 2 and 3.
      {1, 40, 9, 10, 29, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true},
      {2, 36, 11, 13, 21, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 3, false},
      {1, 3, 23, 23, 13, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 1, true},
      {1, 6, 17, 19, 5, 3, 3, 3, 3, 1, 1, 0, 2, 1, 0, 1, false},
      {1, 64, 5, 5, 70, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, true},
      // Column panels packed row by row: unit stride with outputs narrower
      // than the rows (one to seven row runs per panel, and more than eight
      // for the general loop), stride 2 over many short runs.
      {1, 5, 9, 12, 7, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, true},
      {1, 4, 9, 6, 5, 3, 3, 1, 1, 1, 1, 0, 1, 0, 0, 1, false},
      {1, 3, 20, 4, 5, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, false},
      {1, 3, 30, 9, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, true},
      // Channel lanes from the padded image: rows of 5 to 30 outputs (two
      // rows per tile, one to three tiles per row), partial channel panels,
      // several weight blocks, column strides 1 and 2, a 7 x 7 stem,
      // dilation, asymmetric pads, groups.
      {1, 5, 9, 8, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true},
      {2, 7, 6, 15, 48, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false},
      {1, 40, 7, 30, 96, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, true},
      {1, 3, 23, 29, 64, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 1, true},
      {1, 4, 12, 20, 32, 3, 5, 2, 1, 2, 2, 0, 3, 2, 1, 1, false},
      {1, 8, 5, 30, 64, 1, 3, 1, 1, 1, 1, 0, 1, 0, 1, 2, false},
      {1, 20, 7, 7, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true},
      {2, 6, 9, 9, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, false},
      // Pointwise, the first row panel packing its columns from the image
      // on the way: a second column panel of 31, of 4 (lanes) and of
      // exactly 16 (half tiles up to 16 columns), planes narrower than a
      // vector, two depth blocks, rests of rows split 8 + 8, grouped.
      {2, 40, 9, 7, 64, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      {1, 400, 3, 3, 28, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      {1, 24, 6, 6, 13, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      {1, 48, 4, 9, 40, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, true, true},
      {1, 20, 6, 8, 24, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      // Depth steps run eight at a time, the rest one by one: a depth of 5
      // (no group of eight; panels of 12 and 4 rows) and of 13 (one group
      // and five), two whole column panels each.
      {1, 5, 6, 11, 14, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      {1, 13, 5, 13, 9, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      // Last one to four columns past a vector, with output channels as
      // lanes: 49 = 32 + 16 + 1 over two depth blocks and panels of 12, 8
      // and 8 rows, 18 = 16 + 2 over six panels (four, then two at once),
      // 35 = 32 + 3 grouped and over four panels of 12 (vectors of eight
      // and of four channels, three at a time, from either kind).
      {1, 400, 7, 7, 28, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      {2, 24, 3, 6, 64, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      {1, 32, 5, 7, 20, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, true, true},
      {1, 21, 5, 7, 48, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      {3, 16, 1, 5, 17, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      // 36 = 32 + 4 over two depth blocks: the four columns' rows add the
      // first block's sums, then the bias, the residual and the ReLU.
      {1, 400, 4, 9, 20, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      // The same columns after a narrow tile, inside it: 19 = 16 + 3
      // pointwise and 49 = 32 + 16 + 1 of a strided 1x1 (its input sampled
      // first); from packed columns (against the definition only), 20 = 16
      // + 4 of a 3x3 of stride 2.
      {1, 24, 1, 19, 30, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      {1, 40, 13, 13, 20, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 1, false, true},
      // One tile of eight rows over a whole plane of 48 + 1 or 48 + 2
      // columns: 50 columns with rests of 5 and of 1 row, grouped; and 49
      // over two depth blocks and a rest of 3 rows, from a strided 1x1 and
      // from a padded one, whose columns are gathered.
      {1, 70, 5, 10, 42, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, true, true},
      {1, 9, 10, 5, 17, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      {1, 330, 14, 14, 19, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 1, true, true},
      {1, 330, 5, 5, 19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, true},
      {1, 6, 7, 9, 13, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, true},
      // A last column panel of exactly 16 run with the whole panel before
      // it as one tile of 48 columns: row panels of 12, of 8 (a rest of 5)
      // and of 4 rows, two depth blocks, odd depths, a 28 x 28 plane
      // grouped; and 80 of a strided 1x1 and from gathered columns (a
      // padded 1x1).
      {1, 400, 8, 10, 29, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, true, true},
      {1, 37, 4, 12, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, true},
      {1, 22, 28, 28, 20, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, true, true},
      {1, 40, 16, 20, 30, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 1, false, true},
      {1, 40, 6, 8, 30, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, false},
      // A strided 1x1 whose last row and column fall in the bottom and
      // right padding.
      {1, 8, 4, 6, 5, 1, 1, 2, 2, 1, 1, 0, 0, 1, 1, 1, false},
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = c.n, s.c = c.c, s.h = c.h, s.w = c.w, s.m = c.m, s.kh = c.kh, s.kw = c.kw;
    s.sh = c.sh, s.sw = c.sw, s.dh = c.dh, s.dw = c.dw, s.pad_top = c.pt, s.pad_left = c.pl, s.group = c.group;
    const int64_t eh = static_cast<int64_t>((c.kh - 1) * c.dh + 1), ew = static_cast<int64_t>((c.kw - 1) * c.dw + 1);
    const int64_t ph = static_cast<int64_t>(c.h + c.pt + c.pb) - eh, pw = static_cast<int64_t>(c.w + c.pl + c.pr) - ew;
    s.oh = ph < 0 ? 0 : static_cast<uint64_t>(ph) / c.sh + 1;
    s.ow = pw < 0 ? 0 : static_cast<uint64_t>(pw) / c.sw + 1;
    const auto x = random_values(s.n * s.c * s.h * s.w, 1);
    const auto w = random_values(s.m * (s.c / s.group) * s.kh * s.kw, 2);
    const auto b = random_values(s.m, 3);
    std::vector<float> want(s.n * s.m * s.oh * s.ow), got(want.size(), NAN);
    conv_reference(s, x.data(), w.data(), b.data(), c.relu, want.data());
    const bool depthwise = c.group == c.c && c.group == c.m && c.group >= 2;
    if (depthwise) {
      conv_depthwise(s, x.data(), w.data(), b.data(), c.relu, got.data());
    } else {
      conv_im2col_gemm(s, x.data(), w.data(), b.data(), c.relu, got.data());
    }
    auto check = [&](const std::vector<float>& out, const char* body) {
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(out[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i])))
            << body << " case c=" << c.c << " m=" << c.m << " k=" << c.kh << " at " << i;
        if (c.relu) {
          ASSERT_GE(out[i], 0.0f);
        }
      }
    };
    check(got, "direct");
    if (!depthwise && conv_gemm_available()) {
      // The packed product in both layouts, and its weights back out of
      // their panels.
      for (bool channel_lanes : {false, true}) {
        ConvWeightLayout layout = conv_weight_layout(s, false);
        layout.channel_lanes = channel_lanes;
        const auto packed = conv_pack_weights(layout, w.data());
        std::vector<float> packed_out(want.size(), NAN), unpacked(w.size(), NAN);
        conv_gemm_packed(s, *packed, x.data(), b.data(), c.relu, packed_out.data());
        check(packed_out, channel_lanes ? "channel lanes" : "row panels");
        packed->unpack(unpacked.data());
        ASSERT_EQ(unpacked, w);
      }
    }
    if (c.exact && conv_gemm_available()) {
      // NaN and -0 in the image (a NaN in the plane's last column too, where
      // the columns past a vector run with channels as lanes: it passes the
      // ReLU there as everywhere), -0 among the weights, and a residual with
      // NaN, -0 and a large value.
      auto xs = x, ws = w;
      xs[3] = NAN;
      xs[s.h * s.w - 1] = NAN;
      xs[s.h * s.w + 1] = -0.0f;
      xs[xs.size() - 1] = -0.0f;
      ws[0] = -0.0f;
      auto z = random_values(want.size(), 4);
      z[0] = NAN;
      z[2] = -0.0f;
      z[z.size() - 1] = 1e30f;
      const auto packed = conv_pack_weights(conv_weight_layout(s, false), ws.data());
      for (uint64_t threads : {1, 8})
        for (bool residual : {false, true}) {
          const float* zp = residual ? z.data() : nullptr;
          std::vector<float> out(want.size(), NAN);
          conv_gemm_packed_split(s, *packed, xs.data(), b.data(), c.relu, out.data(), zp, threads);
          EXPECT_TRUE(same_values(out, pointwise_in_order(s, packed->kc, xs, ws, b, c.relu, zp)))
              << "c=" << c.c << " m=" << c.m << " plane=" << s.h * s.w << " threads=" << threads
              << " residual=" << residual;
        }
    }
  }
}

// Kernels larger than 1 x 1 in channel lanes run the whole depth of each
// output as one chain of fused multiply-adds from 0 (channels, then taps in
// kernel row order, taps outside the image read as 0), then + bias, + Z,
// then ReLU as 0 > v ? 0 : v: bit for bit, NaN and -0 included.
// Each output as one multiply-add chain from 0 over the depth (channel by
// channel, taps in kernel row-major order), then + bias.
std::vector<float> one_chain(const Conv2dShape& s, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& b) {
  const uint64_t cg = s.c / s.group, mg = s.m / s.group, plane = s.oh * s.ow;
  std::vector<float> chain(s.n * s.m * plane);
  for (uint64_t n = 0; n < s.n; ++n)
    for (uint64_t m = 0; m < s.m; ++m)
      for (uint64_t j = 0; j < plane; ++j) {
        const int64_t oh = static_cast<int64_t>(j / s.ow), ow = static_cast<int64_t>(j % s.ow);
        float acc = 0.0f;
        for (uint64_t ci = 0; ci < cg; ++ci)
          for (uint64_t kh = 0; kh < s.kh; ++kh)
            for (uint64_t kw = 0; kw < s.kw; ++kw) {
              const int64_t ih = oh * int64_t(s.sh) + int64_t(kh * s.dh) - int64_t(s.pad_top);
              const int64_t iw = ow * int64_t(s.sw) + int64_t(kw * s.dw) - int64_t(s.pad_left);
              const bool inside = ih >= 0 && ih < int64_t(s.h) && iw >= 0 && iw < int64_t(s.w);
              const float xv =
                  inside ? x[((n * s.c + m / mg * cg + ci) * s.h + uint64_t(ih)) * s.w + uint64_t(iw)] : 0.0f;
              acc = std::fma(xv, w[((m * cg + ci) * s.kh + kh) * s.kw + kw], acc);
            }
        chain[(n * s.m + m) * plane + j] = acc + b[m];
      }
  return chain;
}

// The chains, + Z with a residual, then ReLU as 0 > v ? 0 : v.
std::vector<float> finished(const std::vector<float>& chain, const std::vector<float>& z, bool residual, bool relu) {
  std::vector<float> out(chain.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const float v = residual ? chain[i] + z[i] : chain[i];
    out[i] = relu && 0.0f > v ? 0.0f : v;
  }
  return out;
}

// 3 x 3 layers over planes of many 4 x 4 tiles run by Winograd's F(4 x 4,
// 3 x 3): not one chain per output, so the outputs are held to the exact
// sums within a rounding bound of their terms' magnitudes, with the bias,
// the residual (also written over Z itself) and the ReLU as the chains
// take them.
TEST(Conv, WinogradStaysWithinRoundingOfTheExactSums) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  struct Case {
    uint64_t n, c, h, w, m;
  };
  const Case cases[] = {
      {2, 96, 30, 29, 100},  // edges of 2 and 1 outputs, two images, row panels of 12 and 8
      {1, 400, 28, 28, 64},  // 49 tiles in two blocks, depth in two blocks
      {1, 64, 56, 56, 64},   // seven blocks of 28 tiles
      {1, 128, 2, 99, 128},  // one row of tiles, each half outside the plane
      {1, 128, 56, 56, 32},  // the fewest output channels taken: three row panels
      {1, 400, 14, 14, 64},  // one block of 16 tiles, in phases at eight threads; depth in two blocks
      // Channels not a multiple of 16, 30 tiles in one block: runs of four
      // tiles wrapping to the next tile row, edges of 3 columns and 1 row.
      {1, 100, 17, 23, 100},
      {1, 100, 40, 9, 100},  // rows of three tiles, an edge of one column
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = c.n, s.c = c.c, s.h = s.oh = c.h, s.w = s.ow = c.w, s.m = c.m, s.kh = s.kw = 3;
    s.sh = s.sw = s.dh = s.dw = 1, s.pad_top = s.pad_left = 1, s.group = 1;
    // Built by hand: whether the product takes this form on its own depends
    // on the pool's size, and these shapes must run it at any size.
    ConvWeightLayout layout;
    layout.m = s.m, layout.group = 1, layout.taps = 9, layout.k = s.c * 9, layout.winograd = true;
    EXPECT_TRUE(conv_gemm_output_may_overwrite_residual(layout));
    const auto x = random_values(s.n * s.c * s.h * s.w, 51), w = random_values(s.m * s.c * 9, 52);
    const auto b = random_values(s.m, 53), z = random_values(s.n * s.m * s.h * s.w, 54);
    const auto packed = conv_pack_weights(layout, w.data());
    const uint64_t plane = s.h * s.w;
    // The exact sums and the magnitudes of their terms.
    std::vector<double> exact(z.size()), magnitude(z.size());
    for (uint64_t n = 0; n < s.n; ++n)
      for (uint64_t m = 0; m < s.m; ++m)
        for (uint64_t j = 0; j < plane; ++j) {
          const int64_t oh = int64_t(j / s.w), ow = int64_t(j % s.w);
          double sum = b[m], mag = std::fabs(b[m]);
          for (uint64_t ci = 0; ci < s.c; ++ci)
            for (int64_t kh = 0; kh < 3; ++kh)
              for (int64_t kw = 0; kw < 3; ++kw) {
                const int64_t ih = oh + kh - 1, iw = ow + kw - 1;
                if (ih < 0 || ih >= int64_t(s.h) || iw < 0 || iw >= int64_t(s.w)) continue;
                const double t = double(x[((n * s.c + ci) * s.h + uint64_t(ih)) * s.w + uint64_t(iw)]) *
                                 double(w[(m * s.c + ci) * 9 + uint64_t(kh * 3 + kw)]);
                sum += t;
                mag += std::fabs(t);
              }
          exact[(n * s.m + m) * plane + j] = sum;
          magnitude[(n * s.m + m) * plane + j] = mag;
        }
    for (bool relu : {false, true})
      for (int residual = 0; residual < 3; ++residual) {  // none, Z, Z as the output
        std::vector<float> out(z.size(), NAN), zs = z;
        float* y = residual == 2 ? zs.data() : out.data();
        conv_gemm_packed(s, *packed, x.data(), b.data(), relu, y, residual > 0 ? zs.data() : nullptr);
        // Cut for one thread or for eight (blocks of tiles shared out by
        // output channels, each task transforming its block; one block in
        // phases), each output has the same bits.
        for (uint64_t threads : {1, 8}) {
          std::vector<float> again(z.size(), NAN), za = z;
          float* ya = residual == 2 ? za.data() : again.data();
          conv_gemm_packed_split(s, *packed, x.data(), b.data(), relu, ya, residual > 0 ? za.data() : nullptr,
                                 threads);
          ASSERT_TRUE(same_values(residual == 2 ? zs : out, residual == 2 ? za : again))
              << "c=" << c.c << " h=" << c.h << " threads=" << threads;
        }
        for (size_t i = 0; i < z.size(); ++i) {
          double want = exact[i] + (residual > 0 ? double(z[i]) : 0.0);
          if (relu) want = std::max(want, 0.0);
          // F(4 x 4, 3 x 3) in single precision: some 170 roundings of the
          // terms' size at most (measured: 35).
          ASSERT_LE(std::fabs(double(y[i]) - want), 1e-5 * (magnitude[i] + std::fabs(z[i])))
              << "c=" << c.c << " h=" << c.h << " w=" << c.w << " relu=" << relu << " residual=" << residual
              << " at " << i;
        }
      }
  }
}

// Winograd's weights are U = G g G^T in double precision with every
// product and sum rounded on its own, then rounded once to float, whichever
// body packs them: held bit for bit (NaN as NaN) to that formula over row
// panels of 12 and 8 with rows left empty, channels in two depth blocks,
// and weights with infinities, NaN, signed zeros and subnormals. Packed
// from a copy in another layout (as a kernel does where the session packed
// for another plane), they are the same: source panels and depth blocks
// that do not line up with Winograd's.
TEST(Conv, WinogradWeightsHaveTheFormulasBits) {
  if (!conv_gemm_available() || !sgemm_path_available(SgemmPath::Avx2)) GTEST_SKIP() << "no Winograd form";
  const uint64_t m = 41, c = 330;
  std::vector<float> w = random_values(m * c * 9, 61);
  const float specials[] = {INFINITY, -INFINITY, NAN, -0.0f, 0.0f, 1e-40f, -3e-39f, 3e38f, -3e38f};
  for (size_t i = 0; i < w.size(); i += 97) w[i] = specials[i / 97 % std::size(specials)];
  for (size_t i = 5; i < w.size(); i += 131) w[i] *= 1e-38f;
  ConvWeightLayout layout;
  layout.m = m, layout.group = 1, layout.taps = 9, layout.k = c * 9, layout.winograd = true;
  const auto packed = conv_pack_weights(layout, w.data());
  ASSERT_GT(packed->k_blocks, 1u);
  constexpr double G[6][3] = {{1.0 / 4, 0, 0},         {-1.0 / 6, -1.0 / 6, -1.0 / 6}, {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                              {1.0 / 24, 1.0 / 12, 1.0 / 6}, {1.0 / 24, -1.0 / 12, 1.0 / 6}, {0, 0, 1}};
  std::vector<float> want, got;
  for (size_t q = 0; q < packed->panels.size(); ++q) {
    const ConvRowPanel& panel = packed->panels[q];
    for (uint64_t ci = 0; ci < c; ++ci) {
      const uint64_t b = ci / packed->kc, p = ci % packed->kc, depth = std::min(packed->kc, c - b * packed->kc);
      for (uint32_t lane = 0; lane < panel.height; ++lane) {
        const float* g = w.data() + ((panel.row + std::min(lane, panel.rows - 1)) * c + ci) * 9;
        double gg[6][3];
        for (int i = 0; i < 6; ++i)
          for (int j = 0; j < 3; ++j) gg[i][j] = G[i][0] * g[j] + G[i][1] * g[3 + j] + G[i][2] * g[6 + j];
        for (int e = 0; e < 36; ++e) {
          const int i = e / 6, j = e % 6;
          want.push_back(lane < panel.rows
                             ? static_cast<float>(gg[i][0] * G[j][0] + gg[i][1] * G[j][1] + gg[i][2] * G[j][2])
                             : 0.0f);
          got.push_back(packed->winograd_block(e, b)[packed->panel_offset[q] * depth + p * panel.height + lane]);
        }
      }
    }
  }
  EXPECT_TRUE(same_values(want, got));
  const auto whole = [&](const ConvPackedWeights& p) {
    const float* first = p.winograd_block(0, 0);
    return std::vector<float>(first, first + 36 * c * p.padded_rows);
  };
  for (int source = 0; source < 3; ++source) {  // rows, rows of eight, channel lanes
    ConvWeightLayout other = layout;
    other.winograd = false, other.eight_rows = source == 1, other.channel_lanes = source == 2;
    const auto copy = conv_pack_weights(other, w.data());
    ASSERT_NE(copy->kc, 9 * packed->kc);
    EXPECT_TRUE(same_values(whole(*conv_repack_weights(layout, *copy)), whole(*packed))) << "source " << source;
  }
}

// The Winograd transforms of the two vector widths, each set's input
// transform fed straight into its own output transform (each channel's 36
// transformed patches taken as its products), give the same outputs at the
// same places: this host runs the wider set in the layers (tested above),
// and this holds the narrower one to it. Blocks of tiles that start and end
// mid-row, edges of 1-3 columns and rows, channels in no multiple of 8.
TEST(Conv, WinogradTransformsAgreeAcrossVectorWidths) {
  if (!sgemm_path_available(SgemmPath::Avx512)) GTEST_SKIP() << "one vector width on this CPU";
  using namespace conv_gemm_detail;
  struct Case {
    uint64_t h, w, c, t0, count;
  };
  const Case cases[] = {{13, 11, 20, 0, 12}, {23, 17, 7, 5, 25}, {9, 40, 3, 10, 20}, {30, 29, 5, 40, 8}};
  for (const Case& k : cases) {
    const uint64_t th = (k.h + 3) / 4, tw = (k.w + 3) / 4, plane = k.h * k.w;
    const WinogradGeometry g{k.h, k.w, th, tw, th * tw, k.c};
    const auto x = random_values(k.c * plane, 61), bias = random_values(k.c, 62), z = random_values(k.c * plane, 63);
    std::vector<float> out[2];
    for (int wide = 0; wide < 2; ++wide) {
      AlignedFloats rows(g.padded_floats(k.t0, k.count)), v(36 * g.product_stride()), products(k.c * 36 * 32);
      (wide ? winograd_input_avx512 : winograd_input_avx2)(g, x.data(), k.t0, k.count, rows.data(), v.data(), 0,
                                                           k.c);
      for (uint64_t c = 0; c < k.c; ++c)
        for (uint64_t e = 0; e < 36; ++e)
          std::copy_n(v.data() + e * g.product_stride() + c * 32, 32, products.data() + (c * 36 + e) * 32);
      out[wide].assign(k.c * plane, NAN);
      (wide ? winograd_output_avx512 : winograd_output_avx2)(g, products.data(), 0, k.c, k.t0, k.count, bias.data(),
                                                             true, z.data(), out[wide].data());
    }
    for (uint64_t i = 0; i < out[0].size(); ++i) {
      ASSERT_EQ(std::isnan(out[0][i]), std::isnan(out[1][i])) << "h=" << k.h << " w=" << k.w << " at " << i;
      if (!std::isnan(out[0][i])) {
        ASSERT_NEAR(out[0][i], out[1][i], 1e-4f) << "h=" << k.h << " w=" << k.w << " at " << i;
      }
    }
  }
}

// Whether a 3 x 3 layer of 64 channels runs in channel lanes straight from
// the image: not on CPUs without that family's bodies.
bool lanes_from_image() {
  Conv2dShape s{};
  s.n = 1, s.c = 64, s.h = s.w = s.oh = s.ow = 14, s.m = 64, s.kh = s.kw = 3, s.sh = s.sw = s.dh = s.dw = 1;
  s.pad_top = s.pad_left = 1, s.group = 1;
  return conv_weight_layout(s, false).channel_lanes;
}

struct ChainCase {
  uint64_t n, c, h, w, m, kh, kw, sh, sw, dh, dw, pt, pl, pb, pr, group;
};

// Every output of the packed product in `layout` has the bits of its one
// chain (then + Z and ReLU), on one thread and on several, and written over
// Z itself where the product allows it.
void expect_bits_of_one_chain(const ChainCase& c, bool channel_lanes) {
  Conv2dShape s{};
  s.n = c.n, s.c = c.c, s.h = c.h, s.w = c.w, s.m = c.m, s.kh = c.kh, s.kw = c.kw;
  s.sh = c.sh, s.sw = c.sw, s.dh = c.dh, s.dw = c.dw, s.pad_top = c.pt, s.pad_left = c.pl, s.group = c.group;
  s.oh = (c.h + c.pt + c.pb - (c.kh - 1) * c.dh - 1) / c.sh + 1;
  s.ow = (c.w + c.pl + c.pr - (c.kw - 1) * c.dw - 1) / c.sw + 1;
  auto x = random_values(s.n * s.c * s.h * s.w, 31);
  auto w = random_values(s.m * (s.c / s.group) * s.kh * s.kw, 32);
  auto b = random_values(s.m, 33);
  auto z = random_values(s.n * s.m * s.oh * s.ow, 34);
  x[3] = NAN, x[4] = -0.0f, w[1] = -0.0f, b[0] = -0.0f, b[1] = NAN;
  z[0] = -0.0f, z[5] = NAN, z[6] = 1e30f;
  // An output whose products are all -0: its chain stays +0.
  for (uint64_t i = 0; i < s.kh * s.kw; ++i) w[(s.c / s.group) * s.kh * s.kw * 2 + i] = -0.0f;
  const ConvWeightLayout layout = conv_weight_layout(s, false);
  ASSERT_EQ(layout.channel_lanes, channel_lanes) << "c=" << c.c << " m=" << c.m;
  const auto packed = conv_pack_weights(layout, w.data());
  const std::vector<float> chain = one_chain(s, x, w, b);
  for (bool residual : {false, true})
    for (bool relu : {false, true}) {
      const std::vector<float> want = finished(chain, z, residual, relu);
      for (uint64_t threads : {1, 3}) {
        std::vector<float> got(z.size(), 7.0f);
        conv_gemm_packed_split(s, *packed, x.data(), b.data(), relu, got.data(), residual ? z.data() : nullptr,
                               threads);
        ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << "c=" << c.c << " m=" << c.m << " residual=" << residual << " relu=" << relu << " threads=" << threads;
        if (!residual || !conv_gemm_output_may_overwrite_residual(layout)) continue;
        std::vector<float> shared = z;
        conv_gemm_packed_split(s, *packed, x.data(), b.data(), relu, shared.data(), shared.data(), threads);
        ASSERT_EQ(std::memcmp(shared.data(), want.data(), want.size() * sizeof(float)), 0)
            << "in place: c=" << c.c << " m=" << c.m << " relu=" << relu << " threads=" << threads;
      }
    }
}

TEST(Conv, ChannelLanesKeepTheBitsOfOneChain) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  if (!lanes_from_image()) GTEST_SKIP() << "no channel lanes from the image on this CPU";
  const ChainCase cases[] = {
      {1, 5, 9, 8, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},     // one tile of 8 per row
      {2, 7, 6, 15, 48, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},    // tiles of 7 and 8, a partial panel
      {1, 40, 7, 30, 96, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},   // stride 2, several weight blocks
      {1, 3, 23, 29, 64, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 1},   // 7 x 7 stem, rows too short for pixel rows
      {1, 4, 12, 20, 32, 3, 5, 2, 1, 2, 2, 0, 3, 2, 1, 1},   // dilated, asymmetric pads
      {1, 10, 5, 30, 64, 1, 3, 1, 1, 1, 1, 0, 1, 0, 1, 2},   // grouped, 1 x 3
      {1, 64, 14, 14, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // a full tile of 14
      {1, 20, 7, 7, 48, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},    // rows of 7 two at a time, then one
      {2, 6, 9, 9, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},     // rows of 5 at stride 2
      {1, 3, 8, 4, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},     // rows of 4
      {1, 6, 5, 20, 32, 1, 7, 1, 1, 1, 1, 0, 3, 0, 3, 1},    // 1 x 7, unit stride
      {1, 5, 12, 16, 32, 3, 3, 1, 1, 2, 1, 2, 1, 2, 1, 1},   // rows dilated, columns not
      {1, 6, 9, 11, 32, 3, 3, 1, 1, 1, 1, 0, 0, 2, 1, 1},    // pads only right and below
      {1, 5, 8, 6, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},     // two rows, only the second below
      // A last panel of 25 channels (a vector of eight holding one) over
      // rows of 12 and 13, and of 18 over rows of 10 and 11 at stride 2.
      {1, 7, 6, 25, 57, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 5, 7, 42, 50, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
      // Full tiles with the image's edges fixed per tile: left, none, right;
      // at stride 2 left and right; two rows of 7 at stride 2.
      {1, 24, 6, 42, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 9, 8, 56, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
      {1, 10, 13, 13, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
      // Wide rows and two weight panels: on one thread each band is copied
      // with the channels of a row side by side (stride 1 and 2).
      {1, 6, 5, 50, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 5, 6, 50, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
      // The same at stride 2 over several depth blocks, each tile running
      // the whole depth on one thread: eight tiles, and an odd width whose
      // last tile's last kernel column lies past the image.
      {1, 40, 7, 56, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
      {1, 40, 5, 57, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const ChainCase& c : cases) expect_bits_of_one_chain(c, true);
}

// Few input channels: output pixels as the vector lanes, from a copy of the
// image split by column phase.
TEST(Conv, PixelRowsKeepTheBitsOfOneChain) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  const ChainCase cases[] = {
      {1, 3, 9, 40, 24, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},     // stride 2, rows of one vector and 4
      {1, 3, 12, 37, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},    // panels of 12 and 8, pairs across rows
      {2, 4, 11, 33, 7, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, 1},     // two images, a partial panel
      {1, 2, 10, 50, 20, 3, 3, 2, 1, 2, 1, 1, 1, 1, 1, 1},    // row stride 2, rows dilated
      {1, 6, 8, 36, 16, 3, 3, 1, 1, 1, 1, 0, 1, 2, 1, 2},     // grouped, pads only right and below
      {1, 3, 9, 46, 8, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 1},      // 7 x 7 stride 2, too few channels for lanes
      {1, 3, 21, 40, 64, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 1},    // 7 x 7 stem
      {1, 1, 3, 300, 4, 1, 3, 1, 1, 1, 1, 0, 1, 0, 1, 1},     // 1 x 3 over rows of 19 vectors
      {1, 3, 120, 120, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // two bands on one thread
      // Channels past the last whole tile of four (two, one), rows of 30
      // and 22 pixels: vectors of eight end short within a tile.
      {1, 3, 10, 30, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 2, 7, 44, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const ChainCase& c : cases) expect_bits_of_one_chain(c, false);
}

// Images too large for one band of input rows: each thread's copy of a
// band serves only that band of that call (run on one thread and on
// several, with enough weight panels for either copy, per band or one
// shared copy up front, and again on a changed image). And deep inputs over
// few tiles, run depth block by depth block over all tiles with partial
// sums kept in between: the same chain, the same bits, the residual and
// ReLU once at the end.
TEST(Conv, ChannelLanesKeepTheBitsInBandsAndDepthParts) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  if (!lanes_from_image()) GTEST_SKIP() << "no channel lanes from the image on this CPU";
  struct Case {
    uint64_t c, h, m, k, stride;
  };
  const Case cases[] = {
      {48, 56, 64, 3, 1},   // two bands
      {40, 60, 96, 3, 2},   // two bands, three panels
      {3, 230, 64, 7, 2},   // 7 x 7 stem, two bands
      {64, 7, 64, 3, 1},    // 7 x 7 outputs, depth in blocks
      {40, 14, 32, 3, 2},   // 7 x 7 outputs at stride 2, depth in blocks
      {40, 7, 32, 5, 1},    // a kernel row of 5 taps, depth in blocks
      {40, 4, 32, 3, 1},    // rows of 4 in pairs on one thread, alone on more
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = 1, s.c = c.c, s.h = s.w = c.h, s.m = c.m, s.kh = s.kw = c.k, s.sh = s.sw = c.stride, s.dh = s.dw = 1;
    s.pad_top = s.pad_left = c.k / 2, s.group = 1;
    s.oh = s.ow = (c.h + 2 * (c.k / 2) - c.k) / c.stride + 1;
    const ConvWeightLayout layout = conv_weight_layout(s, false);
    // The stem runs in pixel rows: its bits are checked all the same.
    ASSERT_EQ(layout.channel_lanes, c.c > 4) << "c=" << c.c;
    const auto w = random_values(s.m * s.c * s.kh * s.kw, 41), b = random_values(s.m, 42);
    const auto z = random_values(s.m * s.oh * s.ow, 45);
    const auto packed = conv_pack_weights(layout, w.data());
    for (uint32_t seed : {43u, 44u}) {
      const auto x = random_values(s.n * s.c * s.h * s.w, seed);
      const std::vector<float> chain = one_chain(s, x, w, b);
      for (bool residual : {false, true}) {
        const std::vector<float> want = finished(chain, z, residual, residual);
        // Last: three threads' tasks run from inside a task, so in order on
        // one thread; the first of them, a thread's last, takes the tiles of
        // all the others.
        for (uint64_t threads : {1, 3, 0}) {
          std::vector<float> got(want.size(), 7.0f);
          auto run = [&](uint64_t split) {
            conv_gemm_packed_split(s, *packed, x.data(), b.data(), residual, got.data(),
                                   residual ? z.data() : nullptr, split);
          };
          if (threads > 0) {
            run(threads);
          } else {
            dispatch_chunks(2, [&](uint64_t i) {
              if (i == 0) run(3);
            });
          }
          ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
              << "c=" << c.c << " h=" << c.h << " seed=" << seed << " residual=" << residual
              << " threads=" << (threads > 0 ? threads : 3) << (threads > 0 ? "" : " in a task");
        }
      }
    }
  }
}

// Deep inputs run by block at several threads: a thread that has finished
// its last task takes over the back half of another's tiles with the partial
// sums that thread left, whenever the timing allows it. Run many times, the
// bits never change.
TEST(Conv, ChannelLanesKeepTheBitsWhenTilesChangeThreads) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  if (!lanes_from_image()) GTEST_SKIP() << "no channel lanes from the image on this CPU";
  struct Case {
    uint64_t n, c, h, m;
  };
  // The second: two images, so tasks of two units.
  for (const Case& c : {Case{1, 256, 14, 64}, Case{2, 256, 7, 96}}) {
    Conv2dShape s{};
    s.n = c.n, s.c = c.c, s.h = s.w = c.h, s.m = c.m, s.kh = s.kw = 3, s.sh = s.sw = 1, s.dh = s.dw = 1;
    s.pad_top = s.pad_left = 1, s.group = 1, s.oh = s.ow = c.h;
    const ConvWeightLayout layout = conv_weight_layout(s, false);
    ASSERT_TRUE(layout.channel_lanes);
    const auto x = random_values(s.n * s.c * s.h * s.w, 51), w = random_values(s.m * s.c * 9, 52);
    const auto b = random_values(s.m, 53), z = random_values(s.n * s.m * s.oh * s.ow, 54);
    const auto packed = conv_pack_weights(layout, w.data());
    const std::vector<float> want = finished(one_chain(s, x, w, b), z, true, true);
    for (int round = 0; round < 40; ++round) {
      std::vector<float> got(want.size(), 7.0f);
      conv_gemm_packed_split(s, *packed, x.data(), b.data(), true, got.data(), z.data(), 8);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << "n=" << c.n << " c=" << c.c << " h=" << c.h << " m=" << c.m << " round=" << round;
    }
  }
}

// Guided cuts: every item in exactly one block, sizes that never fall
// with the block index and never pass the cap, the first about `spread`
// times the last; an even cut where the spread is 1 or sizes cannot differ.
TEST(Conv, GuidedCutsCoverEveryItemOnce) {
  struct Case {
    uint64_t count, blocks;
    double spread;
    uint64_t cap;
  };
  const Case cases[] = {
      {98, 24, 4.0, 98},  {171, 12, 4.0, 171}, {56, 16, 4.0, 56}, {14, 4, 4.0, 14},  {25, 24, 4.0, 25},
      {24, 24, 4.0, 24},  {5, 1, 4.0, 5},      {98, 7, 4.0, 14},  {98, 24, 1.0, 98}, {1000, 3, 2.0, 1000},
      {30, 29, 4.0, 30},  {43, 15, 4.0, 5},
  };
  for (const Case& c : cases) {
    const std::vector<uint64_t> first = guided_bounds(c.count, c.blocks, c.spread, c.cap);
    ASSERT_EQ(first.size(), c.blocks + 1);
    EXPECT_EQ(first.front(), 0u);
    EXPECT_EQ(first.back(), c.count);
    const bool even = c.spread <= 1.0 || c.count <= c.blocks || c.blocks == 1;
    std::vector<uint64_t> size(c.blocks);
    for (uint64_t b = 0; b < c.blocks; ++b) {
      ASSERT_LT(first[b], first[b + 1]) << "count=" << c.count << " blocks=" << c.blocks << " b=" << b;
      size[b] = first[b + 1] - first[b];
      EXPECT_LE(size[b], c.cap) << "count=" << c.count << " blocks=" << c.blocks << " b=" << b;
      if (even) {
        EXPECT_EQ(first[b], b * c.count / c.blocks);
      } else if (b > 0) {
        EXPECT_GE(size[b], size[b - 1]) << "count=" << c.count << " blocks=" << c.blocks << " b=" << b;
      }
    }
    if (!even && c.cap >= c.count && c.count >= 2 * c.blocks) {
      const double ratio = double(size.back()) / double(size.front());
      EXPECT_GE(ratio, c.spread / 2) << "count=" << c.count << " blocks=" << c.blocks;
      EXPECT_LE(ratio, c.spread * 2) << "count=" << c.count << " blocks=" << c.blocks;
    }
  }
  // A cap below the guided sizes flattens the cut until it fits.
  const std::vector<uint64_t> capped = guided_bounds(98, 7, 4.0, 14);
  for (uint64_t b = 0; b <= 7; ++b) EXPECT_EQ(capped[b], b * 14);
}

// Work cut into guided tasks at many threads (falling column blocks of a
// pointwise product, falling row blocks of a tall one, falling pixel blocks
// of the channel layout, falling bands of the channel layout from the
// image, gathered columns shared by row blocks, paired weight panels over a
// small plane) gives the bits of one
// thread, and the definition within rounding.
TEST(Conv, GuidedTaskCutsKeepTheBits) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  struct Case {
    uint64_t c, h, m, k, stride;
    bool lanes;
  };
  const Case cases[] = {
      {64, 28, 64, 1, 1, false},   // 25 column panels
      {40, 7, 520, 1, 1, false},   // 2 column panels, 44 row panels
      {1024, 7, 160, 1, 1, false}, // 2 column panels, weights past the cache: one task per thread
      {64, 42, 128, 3, 3, true},   // channel layout, pixel panels
      {48, 56, 64, 3, 1, true},    // channel lanes from the image, bands
      {96, 27, 200, 1, 2, false},  // strided 1x1: columns gathered once for all row blocks
      {24, 33, 90, 3, 2, false},   // 3x3 of stride 2 in rows, the same
      {352, 14, 200, 3, 2, true},  // a 7x7 plane by depth block, two of the 7 weight panels per task
      {160, 14, 72, 3, 1, true},   // 14 tiles: whole depth per tile on one thread, by depth block on more
      {192, 28, 64, 3, 2, true},   // 14 tiles by depth block over an image of two bands
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = 1, s.c = c.c, s.h = s.w = c.h, s.m = c.m, s.kh = s.kw = c.k, s.sh = s.sw = c.stride, s.dh = s.dw = 1;
    s.pad_top = s.pad_left = c.k / 2, s.group = 1;
    s.oh = s.ow = (c.h + 2 * (c.k / 2) - c.k) / c.stride + 1;
    ConvWeightLayout layout = conv_weight_layout(s, false);
    layout.channel_lanes = c.lanes;
    const auto x = random_values(s.c * s.h * s.w, 51), w = random_values(s.m * s.c * s.kh * s.kw, 52);
    const auto b = random_values(s.m, 53), z = random_values(s.m * s.oh * s.ow, 54);
    const auto packed = conv_pack_weights(layout, w.data());
    std::vector<float> want(z.size());
    conv_reference(s, x.data(), w.data(), b.data(), false, want.data());
    for (bool residual : {false, true}) {
      std::vector<float> one(z.size(), NAN);
      conv_gemm_packed_split(s, *packed, x.data(), b.data(), true, one.data(), residual ? z.data() : nullptr, 1);
      for (size_t i = 0; i < want.size(); ++i) {
        const float v = residual ? want[i] + z[i] : want[i];
        ASSERT_NEAR(one[i], v > 0.0f ? v : 0.0f, 1e-4f * std::max(1.0f, std::fabs(v))) << "c=" << c.c << " at " << i;
      }
      for (uint64_t threads : {3, 5, 8, 16}) {
        std::vector<float> got(z.size(), NAN);
        conv_gemm_packed_split(s, *packed, x.data(), b.data(), true, got.data(), residual ? z.data() : nullptr,
                               threads);
        EXPECT_TRUE(same_values(got, one)) << "c=" << c.c << " h=" << c.h << " m=" << c.m << " threads=" << threads
                                           << " residual=" << residual;
      }
    }
  }
}

// Each instruction-set body of the depthwise plane, not only the one this
// machine dispatches to, against the definition.
TEST(Conv, EveryDepthwiseBodyMatchesTheDefinition) {
  struct Case {
    uint64_t h, w, k, stride, dilation, pad;
  };
  const Case cases[] = {{9, 70, 3, 1, 1, 1}, {6, 83, 3, 2, 1, 1}, {11, 61, 5, 1, 2, 4}, {7, 7, 7, 3, 1, 3},
                        {5, 12, 3, 2, 1, 0}, {4, 9, 1, 1, 1, 0},  {7, 7, 3, 1, 1, 1},  {14, 14, 3, 2, 1, 1},
                        {13, 11, 3, 1, 2, 2}, {9, 17, 5, 1, 1, 2}};
  std::vector<conv_direct::DepthwisePlaneFn> bodies = {&conv_direct::depthwise_plane_scalar};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    bodies.push_back(&conv_direct::depthwise_plane_avx2);

  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = 1, s.c = 1, s.m = 1, s.group = 1, s.h = c.h, s.w = c.w, s.kh = c.k, s.kw = c.k;
    s.sh = s.sw = c.stride, s.dh = s.dw = c.dilation, s.pad_top = s.pad_left = c.pad;
    const uint64_t e = (c.k - 1) * c.dilation + 1;
    s.oh = (c.h + 2 * c.pad - e) / c.stride + 1;
    s.ow = (c.w + 2 * c.pad - e) / c.stride + 1;
    const auto x = random_values(c.h * c.w, 8), w = random_values(c.k * c.k, 9);
    const float bias = 0.25f;
    std::vector<float> want(s.oh * s.ow);
    conv_reference(s, x.data(), w.data(), &bias, true, want.data());
    for (auto body : bodies) {
      std::vector<float> got(want.size(), NAN);
      body(s, x.data(), w.data(), bias, true, got.data());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << c.w << " at " << i;
    }
    // The narrow-plane body, where this CPU and the row length take it.
    const conv_direct::DepthwiseLaneTable table = conv_direct::depthwise_lane_table(s);
    if (table.blocks != 0) {
      std::vector<float> got(want.size(), NAN);
      conv_direct::window_kernels()->depthwise_plane(s, table.lanes(), x.data(), w.data(), bias, true, got.data());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << c.w << " narrow at " << i;
    }
  }
}

// The depthwise window bodies (planes as lanes, and the narrow body over
// runs and gathered lanes) against one multiply-add chain per output: the
// bias, the taps inside the image in kernel row-major order with one fused
// step each, then 0 > v ? 0 : v. The same bits. Plane 1 is all -0.0 under
// positive weights and a -0.0 bias: every output stays -0.0, so a border
// lane that took a tap outside the image shows as +0.0.
TEST(Conv, DepthwiseWindowBodiesKeepTheBitsOfOneChain) {
  if (conv_direct::window_kernels() == nullptr) GTEST_SKIP() << "no window bodies on this CPU";
  struct Case {
    uint64_t c, h, w, k, stride, dilation, pad;
  };
  const Case cases[] = {
      // At least eight planes down the plane: the planes are its split.
      {20, 9, 28, 3, 1, 1, 1},  // 3x3 down the plane: four blocks a row
      {9, 14, 14, 3, 2, 1, 1},  // down the plane at stride 2: a block of seven a row
      {8, 14, 14, 3, 1, 1, 1},  // down the plane: two blocks, the last of six
      {8, 6, 40, 3, 1, 1, 1},   // down the plane: strips of four blocks, then one
      {8, 5, 70, 3, 1, 1, 1},   // down the plane: strips of four, then a last of six columns
      {8, 1, 12, 3, 1, 1, 1},   // down the plane: a single row
      {8, 3, 5, 3, 1, 1, 1},    // down the plane: rows narrower than a vector
      {8, 12, 13, 3, 2, 1, 1},  // down the plane at stride 2, odd extents
      {8, 9, 64, 3, 2, 1, 1},   // down the plane at stride 2: four blocks
      {8, 10, 10, 3, 2, 1, 1},  // down the plane at stride 2, no window reaching the padding at the end
      {3, 20, 20, 3, 1, 1, 1},  // fewer planes than threads (more than one): rows split, not down the plane
      {2, 6, 83, 3, 2, 1, 1},   // at stride 2, rows of 42 outputs: the row body
      {18, 12, 14, 3, 1, 1, 0}, // unpadded: sixteen planes side by side and two; eight outputs, then four
      {17, 7, 7, 5, 1, 1, 2},   // one plane past sixteen, windows wider than the interior
      {3, 12, 13, 3, 1, 2, 2},  // dilated
      {2, 15, 11, 3, 3, 1, 1},  // stride 3: the narrow body's gathered lanes
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = 1, s.c = s.m = s.group = c.c, s.h = c.h, s.w = c.w, s.kh = s.kw = c.k;
    s.sh = s.sw = c.stride, s.dh = s.dw = c.dilation, s.pad_top = s.pad_left = c.pad;
    const uint64_t e = (c.k - 1) * c.dilation + 1, taps = c.k * c.k, plane = c.h * c.w;
    s.oh = (c.h + 2 * c.pad - e) / c.stride + 1;
    s.ow = (c.w + 2 * c.pad - e) / c.stride + 1;
    auto x = random_values(c.c * plane, 11);
    auto w = random_values(c.c * taps, 12);
    auto b = random_values(c.c, 13);
    for (uint64_t i = 0; i < plane; ++i) x[plane + i] = -0.0f;
    for (uint64_t t = 0; t < taps; ++t) w[taps + t] = std::fabs(w[taps + t]) + 0.5f;
    b[1] = -0.0f;
    x[c.w + 1] = NAN;
    for (bool relu : {false, true}) {
      std::vector<float> want(c.c * s.oh * s.ow);
      for (uint64_t p = 0; p < c.c; ++p)
        for (uint64_t i = 0; i < s.oh; ++i)
          for (uint64_t j = 0; j < s.ow; ++j) {
            float acc = b[p];
            for (uint64_t a = 0; a < c.k; ++a)
              for (uint64_t q = 0; q < c.k; ++q) {
                const int64_t ih = static_cast<int64_t>(i * c.stride + a * c.dilation - c.pad);
                const int64_t iw = static_cast<int64_t>(j * c.stride + q * c.dilation - c.pad);
                if (ih < 0 || iw < 0 || ih >= static_cast<int64_t>(c.h) || iw >= static_cast<int64_t>(c.w)) continue;
                acc = std::fma(x[p * plane + static_cast<uint64_t>(ih) * c.w + static_cast<uint64_t>(iw)],
                               w[p * taps + a * c.k + q], acc);
              }
            want[(p * s.oh + i) * s.ow + j] = relu && 0.0f > acc ? 0.0f : acc;
          }
      std::vector<float> got(want.size(), 7.0f);
      conv_depthwise(s, x.data(), w.data(), b.data(), relu, got.data());
      EXPECT_TRUE(same_values(got, want)) << "c=" << c.c << " " << c.h << "x" << c.w << " stride " << c.stride
                                          << " relu=" << relu;
      const conv_direct::DepthwiseLaneTable table = conv_direct::window_lane_table(s);
      ASSERT_NE(table.blocks, 0u);
      std::vector<float> narrow(want.size(), 7.0f);
      for (uint64_t p = 0; p < c.c; ++p)
        conv_direct::window_kernels()->depthwise_plane(s, table.lanes(), x.data() + p * plane, w.data() + p * taps,
                                                       b[p], relu, narrow.data() + p * s.oh * s.ow);
      EXPECT_TRUE(same_values(narrow, want)) << "narrow, c=" << c.c << " w=" << c.w << " relu=" << relu;
    }
  }
}

ConvPlan plan_2d(std::vector<uint64_t> x, std::vector<uint64_t> w, std::vector<uint64_t> y, uint64_t group = 1) {
  const size_t n = x.size() - 2;
  return ConvPlan{std::move(x), std::move(w), std::move(y), std::vector<uint64_t>(n, 1), std::vector<uint64_t>(n, 1),
                  std::vector<uint64_t>(2 * n, 0), group, false};
}

TEST(Conv, KernelComputesEveryElementTypeAndLiftsOneDimension) {
  // 1-D with pads [1, 2]: x = 1 2 3, w = 1 1, bias 10.
  ConvPlan p = plan_2d({1, 1, 3}, {1, 1, 2}, {1, 1, 5});
  p.pads = {1, 2};
  auto k = make_conv_kernel(p);
  auto x = f32({1, 1, 3}, {1, 2, 3});
  auto w = f32({1, 1, 2}, {1, 1});
  auto b = f32({1}, {10});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 5});
  ASSERT_TRUE(run(*k, {&x, &w, &b}, {&y}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{11, 13, 15, 13, 10}));

  // Float16 in and out: the f32 result rounded once.
  std::vector<support::Float16> xh, wh;
  for (float v : {0.1f, 0.2f, 0.3f}) xh.push_back(support::Float16::from_f32(v));
  for (float v : {3.0f, 1.0f / 3.0f}) wh.push_back(support::Float16::from_f32(v));
  auto xt = OwnedTensor::of(DataType::Float16, {1, 1, 3}, xh);
  auto wt = OwnedTensor::of(DataType::Float16, {1, 1, 2}, wh);
  auto k2 = make_conv_kernel(plan_2d({1, 1, 3}, {1, 1, 2}, {1, 1, 2}));
  auto yt2 = OwnedTensor::zeros(DataType::Float16, {1, 1, 2});
  ASSERT_TRUE(run(*k2, {&xt, &wt}, {&yt2}));
  const auto got = yt2.get<support::Float16>();
  const float x0 = xh[0].to_f32(), x1 = xh[1].to_f32(), w0 = wh[0].to_f32(), w1 = wh[1].to_f32();
  EXPECT_EQ(got[0].bits, support::Float16::from_f32(x0 * w0 + x1 * w1).bits);
}

TEST(Conv, RunTimeChecksRefuseWithoutWriting) {
  auto k = make_conv_kernel(plan_2d({1, 2, 4, 4}, {3, 2, 3, 3}, {1, 3, 2, 2}));
  auto x = f32({1, 2, 4, 4}, std::vector<float>(32, 1.0f));
  auto w = f32({3, 2, 3, 3}, std::vector<float>(54, 1.0f));
  auto y = f32({1, 3, 2, 2}, std::vector<float>(12, 7.0f));
  // A larger X than planned must not be read through the planned geometry.
  auto big = f32({1, 2, 5, 5}, std::vector<float>(50, 1.0f));
  auto r = run(*k, {&big, &w}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Conv: runtime shapes X=[1, 2, 5, 5], W=[3, 2, 3, 3], Y=[1, 3, 2, 2]; "
                                          "expected X=[1, 2, 4, 4], W=[3, 2, 3, 3], Y=[1, 3, 2, 2]"));
  auto bias = f32({2}, {1, 2});
  r = run(*k, {&x, &w, &bias}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Conv: bias must have shape [3], got [2]"));
  auto xd = OwnedTensor::of(DataType::Float64, {1, 2, 4, 4}, std::vector<double>(32, 1.0));
  r = run(*k, {&xd, &w}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Conv: X, W, optional B, and Y must share f32, f16, or bf16 dtype"));
  EXPECT_EQ(y.get<float>(), std::vector<float>(12, 7.0f));
  ASSERT_TRUE(run(*k, {&x, &w}, {&y}));
  EXPECT_EQ(y.get<float>(), std::vector<float>(12, 18.0f));
}

// A residual folded into the Conv (Conv, then Add of Z, then Relu) gives
// every element the bits of the separate nodes: the Conv's value, + Z, then
// the Relu operator's 0 > v ? 0 : v (a NaN stays NaN). Every packed tile
// form (direct taps, packed columns, channel lanes, several depth blocks,
// groups, edge tiles) and the depthwise body through the kernel.
TEST(Conv, ResidualGetsTheBitsOfTheSeparateAddAndRelu) {
  struct Case {
    uint64_t c, h, w, m, k, stride, pad, group;
  };
  const Case cases[] = {
      {40, 9, 10, 29, 3, 1, 1, 1},   // direct taps, row panels of every height
      {64, 12, 12, 20, 3, 1, 1, 1},  // several depth blocks
      {36, 11, 13, 21, 3, 2, 1, 3},  // packed columns, grouped
      {24, 8, 8, 40, 1, 1, 0, 1},    // pointwise
      {16, 7, 7, 130, 3, 1, 1, 1},   // channel lanes with a partial panel
      {0, 5, 5, 6, 3, 1, 1, 1},      // no input channels: the bias alone
  };
  auto equal_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = 1, s.c = c.c, s.h = c.h, s.w = c.w, s.m = c.m, s.kh = c.k, s.kw = c.k, s.sh = c.stride, s.sw = c.stride;
    s.dh = 1, s.dw = 1, s.pad_top = c.pad, s.pad_left = c.pad, s.group = c.group;
    s.oh = (c.h + 2 * c.pad - c.k) / c.stride + 1;
    s.ow = (c.w + 2 * c.pad - c.k) / c.stride + 1;
    const auto x = random_values(s.c * s.h * s.w, 11);
    const auto w = random_values(s.m * (s.c / s.group) * s.kh * s.kw, 12);
    const auto b = random_values(s.m, 13);
    auto z = random_values(s.m * s.oh * s.ow, 14);
    z[1] = NAN;
    z[2] = 1e30f;
    if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
    for (bool channel_lanes : {false, true}) {
      ConvWeightLayout layout = conv_weight_layout(s, false);
      layout.channel_lanes = channel_lanes;
      const auto packed = conv_pack_weights(layout, w.data());
      for (bool relu : {false, true}) {
        std::vector<float> want(z.size(), NAN), got(z.size(), NAN);
        conv_gemm_packed(s, *packed, x.data(), b.data(), false, want.data());
        for (size_t i = 0; i < want.size(); ++i) {
          const float v = want[i] + z[i];
          want[i] = relu && 0.0f > v ? 0.0f : v;
        }
        conv_gemm_packed(s, *packed, x.data(), b.data(), relu, got.data(), z.data());
        EXPECT_TRUE(equal_bits(got, want)) << "c=" << c.c << " m=" << c.m << " lanes=" << channel_lanes
                                           << " relu=" << relu;
        EXPECT_TRUE(std::isnan(got[1]));
        // Y written over Z itself, where the product allows it, for the
        // splits of one and of several threads.
        if (!conv_gemm_output_may_overwrite_residual(layout)) continue;
        for (uint64_t threads : {1, 3, 8}) {
          std::vector<float> shared = z;
          conv_gemm_packed_split(s, *packed, x.data(), b.data(), relu, shared.data(), shared.data(), threads);
          EXPECT_TRUE(equal_bits(shared, want)) << "in place: c=" << c.c << " m=" << c.m
                                                << " lanes=" << channel_lanes << " threads=" << threads;
        }
      }
    }
  }
  // Row panels over several depth blocks keep partial sums in Y: never
  // over Z.
  ConvWeightLayout deep{};
  deep.m = 20, deep.group = 1, deep.taps = 9, deep.k = 64 * 9;
  EXPECT_FALSE(conv_gemm_output_may_overwrite_residual(deep));
  deep.channel_lanes = true;
  EXPECT_TRUE(conv_gemm_output_may_overwrite_residual(deep));
  // Depthwise, through the kernel: the residual pass after the body.
  ConvPlan plain = plan_2d({1, 20, 9, 9}, {20, 1, 3, 3}, {1, 20, 9, 9}, 20);
  plain.pads = {1, 1, 1, 1};
  ConvPlan fused = plain;
  fused.relu = true;
  fused.residual = true;
  auto x = f32({1, 20, 9, 9}, random_values(20 * 81, 21));
  auto w = f32({20, 1, 3, 3}, random_values(20 * 9, 22));
  auto b = f32({20}, random_values(20, 23));
  auto zv = random_values(20 * 81, 24);
  zv[5] = NAN;
  auto z = f32({1, 20, 9, 9}, zv);
  auto y0 = OwnedTensor::zeros(DataType::Float32, {1, 20, 9, 9});
  auto y1 = OwnedTensor::zeros(DataType::Float32, {1, 20, 9, 9});
  ASSERT_TRUE(run(*make_conv_kernel(plain), {&x, &w, &b}, {&y0}));
  ASSERT_TRUE(run(*make_conv_kernel(fused), {&x, &w, &b, &z}, {&y1}));
  std::vector<float> want = y0.get<float>();
  for (size_t i = 0; i < want.size(); ++i) {
    const float v = want[i] + zv[i];
    want[i] = 0.0f > v ? 0.0f : v;
  }
  EXPECT_TRUE(equal_bits(y1.get<float>(), want));
  // Only the residual of a packed product may take the output: the
  // depthwise body adds it after writing Y.
  EXPECT_FALSE(make_conv_kernel(fused)->can_compute_in_place(3));
  ConvPlan pointwise = plan_2d({1, 24, 8, 8}, {40, 24, 1, 1}, {1, 40, 8, 8}, 1);
  pointwise.residual = true;
  EXPECT_EQ(make_conv_kernel(pointwise)->can_compute_in_place(3), conv_gemm_available());
  EXPECT_FALSE(make_conv_kernel(pointwise)->can_compute_in_place(0));
  pointwise.residual = false;
  EXPECT_FALSE(make_conv_kernel(pointwise)->can_compute_in_place(3));
  // A residual of another shape is refused before Y is written.
  auto y2 = f32({1, 20, 9, 9}, std::vector<float>(20 * 81, 7.0f));
  auto short_z = f32({1, 20, 9, 8}, std::vector<float>(20 * 72, 0.0f));
  auto r = run(*make_conv_kernel(fused), {&x, &w, &b, &short_z}, {&y2});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Conv: residual Z must be f32 of shape [1, 20, 9, 9] like Y, got Float32 of "
                                          "shape [1, 20, 9, 8]"));
  EXPECT_EQ(y2.get<float>(), std::vector<float>(20 * 81, 7.0f));
}

// A channel shuffle folded into a grouped Conv stores the plain result's
// channel j of group g as channel j * G + g, through every form of the
// product (tiles over the plane's panels, packed columns, direct taps, the
// strided resample, pixel rows, channel lanes) and every work split, and
// through the kernel's other bodies.
TEST(Conv, FoldedChannelShuffleStoresThePlainResultShuffled) {
  if (!conv_gemm_available()) GTEST_SKIP() << "no packed convolution on this CPU";
  struct Case {
    uint64_t n, c, h, w, m, k, stride, pad, group;
  };
  const Case cases[] = {
      {1, 240, 28, 28, 60, 1, 1, 0, 3},  // pointwise, a last panel of 16 columns
      {2, 60, 14, 14, 240, 1, 1, 0, 3},  // pointwise, two images
      {1, 96, 7, 7, 48, 1, 1, 0, 4},     // pointwise on 7 x 7
      {1, 36, 11, 13, 21, 3, 2, 1, 3},   // packed columns
      {1, 24, 9, 10, 24, 3, 1, 1, 2},    // direct taps
      {1, 30, 12, 12, 30, 1, 2, 0, 3},   // strided pointwise
      {1, 6, 8, 36, 16, 3, 1, 1, 2},     // few channels: pixel rows
  };
  auto shuffled = [](const std::vector<float>& plain, uint64_t n, uint64_t groups, uint64_t m, uint64_t plane) {
    std::vector<float> out(plain.size());
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t ch = 0; ch < m; ++ch) {
        const uint64_t g = ch / (m / groups), j = ch % (m / groups);
        std::copy_n(plain.begin() + ((i * m + ch) * plane), plane, out.begin() + ((i * m + j * groups + g) * plane));
      }
    return out;
  };
  for (const Case& c : cases) {
    Conv2dShape s{};
    s.n = c.n, s.c = c.c, s.h = c.h, s.w = c.w, s.m = c.m, s.kh = c.k, s.kw = c.k, s.sh = c.stride, s.sw = c.stride;
    s.dh = 1, s.dw = 1, s.pad_top = c.pad, s.pad_left = c.pad, s.group = c.group;
    s.oh = (c.h + 2 * c.pad - c.k) / c.stride + 1;
    s.ow = (c.w + 2 * c.pad - c.k) / c.stride + 1;
    const uint64_t plane = s.oh * s.ow;
    const auto x = random_values(s.n * s.c * s.h * s.w, 31);
    const auto w = random_values(s.m * (s.c / s.group) * s.kh * s.kw, 32);
    const auto b = random_values(s.m, 33);
    for (bool channel_lanes : {false, true}) {
      ConvWeightLayout layout = conv_weight_layout(s, false);
      layout.channel_lanes = channel_lanes;
      const auto packed = conv_pack_weights(layout, w.data());
      for (uint64_t threads : {1, 3, 8}) {
        std::vector<float> plain(s.n * s.m * plane, NAN), got(plain.size(), NAN);
        conv_gemm_packed_split(s, *packed, x.data(), b.data(), true, plain.data(), nullptr, threads);
        conv_gemm_packed_split(s, *packed, x.data(), b.data(), true, got.data(), nullptr, threads, nullptr, c.group);
        EXPECT_TRUE(same_values(got, shuffled(plain, s.n, c.group, s.m, plane)))
            << "c=" << c.c << " m=" << c.m << " k=" << c.k << " lanes=" << channel_lanes << " threads=" << threads;
      }
    }
  }
  // Through the kernel: a grouped pointwise layer (the packed product) and
  // a depthwise one (its own body, then the copy).
  for (const auto& [channels, m, groups] : {std::tuple<uint64_t, uint64_t, uint64_t>{12, 18, 3}, {8, 8, 8}}) {
    ConvPlan plain = plan_2d({1, channels, 6, 7}, {m, channels / groups, 1, 1}, {1, m, 6, 7}, groups);
    ConvPlan folded = plain;
    folded.output_shuffle = groups;
    auto x = f32({1, channels, 6, 7}, random_values(channels * 42, 41));
    auto w = f32({m, channels / groups, 1, 1}, random_values(m * channels / groups, 42));
    auto y0 = OwnedTensor::zeros(DataType::Float32, {1, m, 6, 7});
    auto y1 = OwnedTensor::zeros(DataType::Float32, {1, m, 6, 7});
    ASSERT_TRUE(run(*make_conv_kernel(plain), {&x, &w}, {&y0}));
    ASSERT_TRUE(run(*make_conv_kernel(folded), {&x, &w}, {&y1}));
    EXPECT_TRUE(same_values(y1.get<float>(), shuffled(y0.get<float>(), 1, groups, m, 42))) << "groups=" << groups;
  }
}

// A BatchNormalization (and its Relu) folded into the Conv after it gives
// every element the bits of the separate nodes: X through the
// normalisation kernel's own loop, then the plain Conv; so does a channel
// scale and shift (x * s, then + t, each rounded). Pointwise problems
// normalise in the product's packing tiles (edge columns past a vector,
// several depth blocks, narrow planes, each work split); others normalise
// a copy of X first.
TEST(Conv, FoldedNormalisationGetsTheBitsOfTheSeparateNodes) {
  struct Case {
    uint64_t c, h, w, m, k;
  };
  const Case cases[] = {
      {24, 7, 7, 40, 1},     // 49 columns: a vector and 17
      {600, 14, 14, 20, 1},  // several depth blocks, 196 columns: 4 past a vector; panels of 12 and 8
      {16, 3, 5, 13, 1},     // one narrow panel
      {40, 6, 8, 30, 1},     // 48 columns: the panels after the first run them as one tile
      {8, 6, 6, 12, 3},      // 3 x 3: a normalised copy of X
  };
  for (const Case& c : cases) {
    const uint64_t plane = c.h * c.w, pad = c.k / 2;
    auto xv = random_values(c.c * plane, 31);
    xv[3] = NAN;
    xv[4] = -0.0f;
    xv[5] = -1e30f;
    const auto wv = random_values(c.m * c.c * c.k * c.k, 32);
    const auto bv = random_values(c.m, 33);
    auto scale = random_values(c.c, 34), shift = random_values(c.c, 35), mean = random_values(c.c, 36);
    auto var = random_values(c.c, 37);
    for (auto& v : var) v = v * v + 0.01f;
    var[1] = 0.0f;  // the epsilon alone
    const float epsilon = 1e-3f;
    for (bool norm_relu : {false, true})
      for (bool relu : {false, true}) {
        // The separate nodes.
        std::vector<norm::BatchNormChannel> channels(c.c);
        for (uint64_t i = 0; i < c.c; ++i) channels[i] = {mean[i], std::sqrt(var[i] + epsilon), scale[i], shift[i]};
        std::vector<float> normalised(xv.size());
        for (uint64_t i = 0; i < c.c; ++i)
          norm::batch_norm_row()(xv.data() + i * plane, normalised.data() + i * plane, plane, channels[i], norm_relu);
        ConvPlan plain = plan_2d({1, c.c, c.h, c.w}, {c.m, c.c, c.k, c.k}, {1, c.m, c.h, c.w});
        plain.pads.assign(4, pad);
        plain.relu = relu;
        ConvPlan fused = plain;
        fused.input_norm = true;
        fused.input_norm_epsilon = epsilon;
        fused.input_norm_relu = norm_relu;
        auto xn = f32({1, c.c, c.h, c.w}, normalised);
        auto x = f32({1, c.c, c.h, c.w}, xv);
        auto w = f32({c.m, c.c, c.k, c.k}, wv);
        auto b = f32({c.m}, bv);
        auto ts = f32({c.c}, scale), tb = f32({c.c}, shift), tm = f32({c.c}, mean), tv = f32({c.c}, var);
        auto want = OwnedTensor::zeros(DataType::Float32, {1, c.m, c.h, c.w});
        auto got = OwnedTensor::zeros(DataType::Float32, {1, c.m, c.h, c.w});
        ASSERT_TRUE(run(*make_conv_kernel(plain), {&xn, &w, &b}, {&want}));
        std::vector<ep::TensorView> in{x.view(), w.view(), b.view(), ep::TensorView{},
                                       ts.view(), tb.view(), tm.view(), tv.view()};
        std::vector<ep::TensorViewMut> out{got.out()};
        ASSERT_TRUE(make_conv_kernel(fused)->execute(in, out));
        EXPECT_TRUE(same_values(got.get<float>(), want.get<float>()))
            << "c=" << c.c << " m=" << c.m << " k=" << c.k << " norm_relu=" << norm_relu << " relu=" << relu;
        auto want_affine = OwnedTensor::zeros(DataType::Float32, {1, c.m, c.h, c.w});
        {
          // The scale and shift, in their broadcast shape [C, 1, 1].
          std::vector<float> scaled(xv.size());
          for (uint64_t i = 0; i < xv.size(); ++i) {
            volatile float p = xv[i] * scale[i / plane];  // rounded on its own
            const float v = p + shift[i / plane];
            scaled[i] = norm_relu && 0.0f > v ? 0.0f : v;
          }
          auto xa = f32({1, c.c, c.h, c.w}, scaled);
          auto got_affine = OwnedTensor::zeros(DataType::Float32, {1, c.m, c.h, c.w});
          ASSERT_TRUE(run(*make_conv_kernel(plain), {&xa, &w, &b}, {&want_affine}));
          ConvPlan affine = fused;
          affine.input_affine = true;
          auto s3 = f32({c.c, 1, 1}, scale), t3 = f32({c.c, 1, 1}, shift);
          std::vector<ep::TensorView> ain{x.view(), w.view(), b.view(), ep::TensorView{}, s3.view(), t3.view()};
          std::vector<ep::TensorViewMut> aout{got_affine.out()};
          ASSERT_TRUE(make_conv_kernel(affine)->execute(ain, aout));
          EXPECT_TRUE(same_values(got_affine.get<float>(), want_affine.get<float>()))
              << "scale and shift: c=" << c.c << " k=" << c.k << " norm_relu=" << norm_relu << " relu=" << relu;
        }
        // The product itself, for the splits of one and of several threads.
        Conv2dShape s{};
        s.n = 1, s.c = c.c, s.h = c.h, s.w = c.w, s.m = c.m, s.kh = c.k, s.kw = c.k, s.sh = 1, s.sw = 1;
        s.dh = 1, s.dw = 1, s.pad_top = pad, s.pad_left = pad, s.group = 1, s.oh = c.h, s.ow = c.w;
        const ConvWeightLayout layout = conv_weight_layout(s);
        if (!conv_gemm_takes_input_norm(s, layout)) continue;
        const auto packed = conv_pack_weights(layout, wv.data());
        std::vector<norm::BatchNormChannel> scales(c.c);
        for (uint64_t i = 0; i < c.c; ++i) scales[i] = {0.0f, 1.0f, scale[i], shift[i]};
        const ConvInputNorm norm{channels.data(), norm_relu}, scaled{scales.data(), norm_relu, true};
        for (uint64_t threads : {1, 3, 8}) {
          std::vector<float> split(c.m * plane, 7.0f);
          conv_gemm_packed_split(s, *packed, xv.data(), bv.data(), relu, split.data(), nullptr, threads, &norm);
          EXPECT_TRUE(same_values(split, want.get<float>())) << "c=" << c.c << " m=" << c.m << " threads=" << threads;
          conv_gemm_packed_split(s, *packed, xv.data(), bv.data(), relu, split.data(), nullptr, threads, &scaled);
          EXPECT_TRUE(same_values(split, want_affine.get<float>()))
              << "scale and shift: c=" << c.c << " m=" << c.m << " threads=" << threads;
        }
      }
  }
  // A normalisation constant of the wrong shape is refused before Y is
  // written.
  ConvPlan fused = plan_2d({1, 4, 2, 2}, {3, 4, 1, 1}, {1, 3, 2, 2});
  fused.input_norm = true;
  auto x = f32({1, 4, 2, 2}, random_values(16, 41));
  auto w = f32({3, 4, 1, 1}, random_values(12, 42));
  auto four = f32({4}, {1, 1, 1, 1}), three = f32({3}, {1, 1, 1});
  auto y = f32({1, 3, 2, 2}, std::vector<float>(12, 7.0f));
  std::vector<ep::TensorView> in{x.view(), w.view(), ep::TensorView{}, ep::TensorView{},
                                 four.view(), four.view(), four.view(), three.view()};
  std::vector<ep::TensorViewMut> out{y.out()};
  auto r = make_conv_kernel(fused)->execute(in, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Conv: normalisation var must be f32 of shape [4]"));
  EXPECT_EQ(y.get<float>(), std::vector<float>(12, 7.0f));
}

// A weight the run computes (a weight normalised in the graph) is packed
// again every run, into the kernel's copy from the run before when the
// layout's size allows: each run must read its own weight, whatever the
// last one packed.
TEST(Conv, RunTimeWeightsArePackedForEveryRun) {
  ConvPlan grouped = plan_2d({1, 8, 20}, {8, 2, 5}, {1, 8, 20}, 4);
  grouped.pads = {2, 2};
  ConvPlan strided = plan_2d({2, 6, 9, 9}, {16, 6, 3, 3}, {2, 16, 4, 4});
  strided.strides = {2, 2};
  for (const ConvPlan& plan : {grouped, strided, plan_2d({1, 24, 7, 7}, {40, 24, 1, 1}, {1, 40, 7, 7})}) {
    uint64_t x_count = 1, w_count = 1, y_count = 1;
    for (uint64_t d : plan.x_shape) x_count *= d;
    for (uint64_t d : plan.w_shape) w_count *= d;
    for (uint64_t d : plan.y_shape) y_count *= d;
    auto x = f32(plan.x_shape, random_values(x_count, 61));
    auto b = f32({plan.w_shape[0]}, random_values(plan.w_shape[0], 62));
    const OwnedTensor weights[2] = {f32(plan.w_shape, random_values(w_count, 63)),
                                    f32(plan.w_shape, random_values(w_count, 64))};
    auto kernel = make_conv_kernel(plan);
    for (int which : {0, 1, 1, 0}) {
      auto want = OwnedTensor::zeros(DataType::Float32, plan.y_shape);
      ASSERT_TRUE(run(*make_conv_kernel(plan), {&x, &weights[which], &b}, {&want}));
      auto got = OwnedTensor::zeros(DataType::Float32, plan.y_shape);
      ASSERT_TRUE(run(*kernel, {&x, &weights[which], &b}, {&got}));
      EXPECT_TRUE(same_values(got.get<float>(), want.get<float>())) << "weight " << which;
      EXPECT_EQ(got.get<float>().size(), y_count);
    }
  }
}

// Constant normalisation inputs are worked out once and kept for their
// buffers: the same buffers give the same bits run after run, other
// buffers (another mean) their own channels, and a constant of the wrong
// shape is refused on every run.
TEST(Conv, KeptNormalisationChannelsFollowTheirBuffers) {
  const uint64_t c = 24, h = 7, w = 7, m = 40, plane = h * w;
  const auto xv = random_values(c * plane, 51);
  const auto wv = random_values(m * c, 52), bv = random_values(m, 53);
  const auto scale = random_values(c, 54), shift = random_values(c, 55);
  auto var = random_values(c, 56);
  for (auto& v : var) v = v * v + 0.01f;
  const float epsilon = 1e-3f;
  ConvPlan plain = plan_2d({1, c, h, w}, {m, c, 1, 1}, {1, m, h, w});
  ConvPlan fused = plain;
  fused.input_norm = true;
  fused.input_norm_epsilon = epsilon;
  auto x = f32({1, c, h, w}, xv);
  auto wt = f32({m, c, 1, 1}, wv);
  auto b = f32({m}, bv);
  auto ts = f32({c}, scale), tb = f32({c}, shift), tv = f32({c}, var);
  const std::vector<float> means[2] = {random_values(c, 57), random_values(c, 58)};
  auto want_for = [&](const std::vector<float>& mean) {
    std::vector<float> normalised(xv.size());
    for (uint64_t i = 0; i < c; ++i) {
      const norm::BatchNormChannel ch{mean[i], std::sqrt(var[i] + epsilon), scale[i], shift[i]};
      norm::batch_norm_row()(xv.data() + i * plane, normalised.data() + i * plane, plane, ch, false);
    }
    auto xn = f32({1, c, h, w}, normalised);
    auto want = OwnedTensor::zeros(DataType::Float32, {1, m, h, w});
    EXPECT_TRUE(run(*make_conv_kernel(plain), {&xn, &wt, &b}, {&want}));
    return want.get<float>();
  };
  auto kernel = make_conv_kernel(fused);
  const uint8_t constant[8] = {0, 1, 1, 0, 1, 1, 1, 1};
  kernel->set_constant_inputs(constant);
  auto tm0 = f32({c}, means[0]), tm1 = f32({c}, means[1]);
  for (const OwnedTensor* tm : {&tm0, &tm0, &tm1, &tm0}) {
    auto got = OwnedTensor::zeros(DataType::Float32, {1, m, h, w});
    std::vector<ep::TensorView> in{x.view(), wt.view(), b.view(), ep::TensorView{},
                                   ts.view(), tb.view(), tm->view(), tv.view()};
    std::vector<ep::TensorViewMut> out{got.out()};
    ASSERT_TRUE(kernel->execute(in, out));
    EXPECT_TRUE(same_values(got.get<float>(), want_for(tm == &tm0 ? means[0] : means[1])));
  }
  auto short_var = f32({c - 1}, std::vector<float>(c - 1, 1.0f));
  auto refuses = make_conv_kernel(fused);
  refuses->set_constant_inputs(constant);
  for (int run_index = 0; run_index < 2; ++run_index) {
    auto got = OwnedTensor::zeros(DataType::Float32, {1, m, h, w});
    std::vector<ep::TensorView> in{x.view(), wt.view(), b.view(), ep::TensorView{},
                                   ts.view(), tb.view(), tm0.view(), short_var.view()};
    std::vector<ep::TensorViewMut> out{got.out()};
    auto r = refuses->execute(in, out);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), KernelFailedWith("Conv: normalisation var must be f32 of shape [24]"));
  }
}

TEST(Conv, PrefersGemmForLargePointwiseOverSmallOutputs) {
  const std::vector<uint64_t> y16 = {1, 129, 16, 16};
  EXPECT_TRUE(conv_prefers_gemm(std::vector<uint64_t>{129, 128, 1, 1}, y16));
  EXPECT_FALSE(conv_prefers_gemm(std::vector<uint64_t>{128, 128, 1, 1}, y16));
  EXPECT_FALSE(conv_prefers_gemm(std::vector<uint64_t>{129, 128, 3, 3}, y16));
}

// ---- ConvTranspose ----

ConvTransposeConfig ct_config(size_t d, std::vector<int64_t> kernel) {
  ConvTransposeConfig c;
  c.kernel_shape = std::move(kernel);
  c.dilations.assign(d, 1);
  c.strides.assign(d, 1);
  c.output_padding.assign(d, 0);
  c.pads.assign(2 * d, 0);
  return c;
}

TEST(ConvTranspose, ScattersEveryInputThroughTheKernel) {
  auto c = ct_config(1, {3});
  c.strides = {2};
  auto k = make_conv_transpose_kernel(c);
  auto x = f32({1, 1, 4}, {1, 1, 1, 1});
  auto w = f32({1, 1, 3}, {1, 1, 1});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 9});
  ASSERT_TRUE(run(*k, {&x, &w}, {&y}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{1, 1, 2, 1, 2, 1, 2, 1, 1}));

  // Group 2, C_in 4, M 3: channels 0-1 feed outputs 0-2, channels 2-3 feed 3-5.
  auto g = ct_config(1, {1});
  g.group = 2;
  auto kg = make_conv_transpose_kernel(g);
  auto xg = f32({1, 4, 1}, {1, 2, 3, 4});
  std::vector<float> wv(12);
  for (size_t i = 0; i < 12; ++i) wv[i] = static_cast<float>(i);
  auto wg = f32({4, 3, 1}, wv);
  auto bg = f32({6}, {0, 0, 0, 100, 100, 100});
  auto yg = OwnedTensor::zeros(DataType::Float32, {1, 6, 1});
  ASSERT_TRUE(run(*kg, {&xg, &wg, &bg}, {&yg}));
  // out m<3: 1*w[0][m] + 2*w[1][m]; m>=3: 100 + 3*w[2][m-3] + 4*w[3][m-3]
  EXPECT_EQ(yg.get<float>(), (std::vector<float>{6, 9, 12, 100 + 18 + 36, 100 + 21 + 40, 100 + 24 + 44}));

  // Float64 stays in double precision.
  auto kd = make_conv_transpose_kernel(ct_config(1, {1}));
  auto xd = OwnedTensor::of(DataType::Float64, {1, 1, 1}, std::vector<double>{1.0 / 3.0});
  auto wd = OwnedTensor::of(DataType::Float64, {1, 1, 1}, std::vector<double>{3.0});
  auto yd = OwnedTensor::zeros(DataType::Float64, {1, 1, 1});
  ASSERT_TRUE(run(*kd, {&xd, &wd}, {&yd}));
  EXPECT_EQ(yd.get<double>()[0], (1.0 / 3.0) * 3.0);
}

// The kernel reorders its loops for speed; every output element must still
// receive its terms in the order n, c, p, q, each product rounded before the
// sum: the same bits as the definition written out directly.
TEST(ConvTranspose, SameBitsAsTheDefinition) {
  struct Case {
    std::vector<uint64_t> x, w;
    std::vector<int64_t> strides, dilations, pads;
    int64_t group;
  };
  const Case cases[] = {
      {{2, 4, 5, 6}, {4, 3, 3, 3}, {2, 2}, {1, 1}, {1, 0, 1, 2}, 2},
      {{1, 3, 7}, {3, 2, 4}, {3}, {2}, {2, 1}, 1},
      {{1, 2, 3, 4, 3}, {2, 2, 2, 3, 2}, {1, 2, 3}, {2, 1, 1}, {0, 1, 0, 1, 0, 0}, 1},
      // Wide output-channel runs with a remainder, positions sharing their
      // kernel positions, and more input channels than one cached block.
      {{1, 40, 5, 6}, {40, 40, 2, 2}, {2, 2}, {1, 1}, {0, 0, 0, 0}, 1},
      {{1, 9, 6, 7}, {9, 17, 4, 4}, {2, 2}, {1, 1}, {1, 1, 1, 1}, 1},
      // Whole sixteen-channel bands of the final transpose, with a tail of
      // positions and two groups; rows long enough for full groups of
      // positions, split evenly.
      {{2, 6, 7, 11}, {6, 16, 4, 4}, {2, 2}, {1, 1}, {1, 1, 1, 1}, 2},
      {{1, 8, 12, 30}, {8, 32, 4, 4}, {2, 2}, {1, 1}, {1, 1, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    const size_t d = c.x.size() - 2;
    ConvTransposeConfig cfg = ct_config(d, std::vector<int64_t>(c.w.begin() + 2, c.w.end()));
    cfg.strides = c.strides;
    cfg.dilations = c.dilations;
    cfg.pads = c.pads;
    cfg.group = c.group;
    auto geo = conv_transpose_output_geometry(cfg, std::span<const uint64_t>(c.x).subspan(2));
    ASSERT_TRUE(geo);
    uint64_t nx = 1, nw = 1, s_in = 1, s_out = 1, k = 1;
    for (uint64_t e : c.x) nx *= e;
    for (uint64_t e : c.w) nw *= e;
    for (size_t j = 0; j < d; ++j) s_in *= c.x[2 + j], s_out *= geo->output[j], k *= c.w[2 + j];
    const uint64_t m = c.w[1], c_out = m * static_cast<uint64_t>(c.group), cin = c.x[1];
    const auto xv = random_values(nx, 5), wv = random_values(nw, 6), bv = random_values(c_out, 7);
    std::vector<float> want(c.x[0] * c_out * s_out);
    for (uint64_t n = 0; n < c.x[0]; ++n)
      for (uint64_t oc = 0; oc < c_out; ++oc)
        for (uint64_t o = 0; o < s_out; ++o) want[(n * c_out + oc) * s_out + o] = bv[oc];
    for (uint64_t n = 0; n < c.x[0]; ++n)
      for (uint64_t ci = 0; ci < cin; ++ci)
        for (uint64_t p = 0; p < s_in; ++p)
          for (uint64_t q = 0; q < k; ++q) {
            uint64_t pr = p, qr = q, o = 0, ostride = 1;
            bool inside = true;
            for (size_t j = d; j-- > 0;) {
              const int64_t pj = static_cast<int64_t>(pr % c.x[2 + j]), qj = static_cast<int64_t>(qr % c.w[2 + j]);
              pr /= c.x[2 + j], qr /= c.w[2 + j];
              const int64_t t = pj * c.strides[j] + qj * c.dilations[j] - geo->pads[j];
              inside = inside && t >= 0 && t < static_cast<int64_t>(geo->output[j]);
              o += static_cast<uint64_t>(t) * ostride;
              ostride *= geo->output[j];
            }
            if (!inside) continue;
            const uint64_t g = ci / (cin / static_cast<uint64_t>(c.group));
            for (uint64_t mm = 0; mm < m; ++mm) {
              volatile float prod = xv[(n * cin + ci) * s_in + p] * wv[(ci * m + mm) * k + q];
              want[(n * c_out + g * m + mm) * s_out + o] += prod;
            }
          }
    auto kernel = make_conv_transpose_kernel(cfg);
    auto x = f32(c.x, xv), w = f32(c.w, wv), b = f32({c_out}, bv);
    std::vector<uint64_t> ys = {c.x[0], c_out};
    ys.insert(ys.end(), geo->output.begin(), geo->output.end());
    auto y = OwnedTensor::zeros(DataType::Float32, ys);
    ASSERT_TRUE(run(*kernel, {&x, &w, &b}, {&y}));
    const auto got = y.get<float>();
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "case d=" << d << " at " << i;
  }
}

TEST(ConvTranspose, Geometry) {
  struct Case {
    uint8_t auto_pad;
    std::vector<int64_t> pads;
    std::optional<std::vector<uint64_t>> output_shape;
    uint64_t in;
    int64_t stride, kernel;
    uint64_t out;
    std::vector<int64_t> eff_pads;
  };
  const Case cases[] = {
      {3, {1, 1}, std::nullopt, 4, 2, 3, 9, {0, 0}},             // VALID
      {0, {2, 2}, std::nullopt, 3, 1, 3, 1, {2, 2}},             // NOTSET
      {1, {0, 0}, std::nullopt, 3, 2, 3, 6, {0, 1}},             // SAME_UPPER
      {2, {0, 0}, std::nullopt, 3, 2, 3, 6, {1, 0}},             // SAME_LOWER
      {1, {0, 0}, std::vector<uint64_t>{10}, 3, 2, 3, 10, {-2, -1}},  // output_shape past the full size
      {0, {0, 0}, std::vector<uint64_t>{10}, 3, 2, 3, 10, {-1, -2}},
      {1, {0, 0}, std::nullopt, 0, 2, 3, 0, {1, 2}},             // empty input
  };
  for (const Case& cs : cases) {
    auto c = ct_config(1, {cs.kernel});
    c.auto_pad = cs.auto_pad;
    c.pads = cs.pads;
    c.strides = {cs.stride};
    c.output_shape = cs.output_shape;
    const std::vector<uint64_t> in = {cs.in};
    auto g = conv_transpose_output_geometry(c, in);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->output, std::vector<uint64_t>{cs.out}) << int(cs.auto_pad);
    EXPECT_EQ(g->pads, cs.eff_pads) << int(cs.auto_pad);
  }
  auto c = ct_config(1, {3});
  c.pads = {3, 3};
  const std::vector<uint64_t> in = {3};
  EXPECT_THAT(conv_transpose_output_geometry(c, in).error(),
              KernelFailedWith("ConvTranspose: pads produce a negative output dimension"));
}

TEST(ConvTranspose, RefusesMismatchedOperands) {
  auto k = make_conv_transpose_kernel(ct_config(1, {3}));
  auto x = f32({1, 2, 4}, std::vector<float>(8, 1.0f));
  auto w = f32({2, 1, 3}, std::vector<float>(6, 1.0f));
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 6});
  auto wide = f32({2, 1, 5}, std::vector<float>(10, 1.0f));
  auto r = run(*k, {&x, &wide}, {&y});  // the kernel would be read past its end
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("ConvTranspose: W spatial shape [5] does not match kernel_shape 3"));
  auto x2 = f32({1, 2, 4, 1}, std::vector<float>(8, 1.0f));
  auto w2 = f32({2, 1, 3, 1}, std::vector<float>(6, 1.0f));
  r = run(*k, {&x2, &w2}, {&y});
  ASSERT_FALSE(r);
  auto b = f32({2}, {1, 1});
  r = run(*k, {&x, &w, &b}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("ConvTranspose: B must have shape [1] and match X dtype"));
  auto bad_y = OwnedTensor::zeros(DataType::Float32, {1, 1, 7});
  r = run(*k, {&x, &w}, {&bad_y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("ConvTranspose: output shape [1, 1, 7], expected [1, 1, 6]"));
  auto xi = OwnedTensor::of(DataType::Int32, {1, 2, 4}, std::vector<int32_t>(8, 1));
  r = run(*k, {&xi, &w}, {&y});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ConvTranspose"), std::string::npos);
}

// ---- Col2Im and AffineGrid ----

TEST(Col2Im, SumsOverlappingBlocksAndDropsOutsidePositions) {
  // A 1x3 image from 2 blocks of 1x2 with stride 1: column l covers [l, l+1].
  auto k = make_col2im_kernel({});
  auto in = f32({1, 2, 2}, {1, 2, 10, 20});  // offsets j=0: cols 1 2; j=1: cols 10 20
  auto image = OwnedTensor::of(DataType::Int64, {2}, std::vector<int64_t>{1, 3});
  auto block = OwnedTensor::of(DataType::Int64, {2}, std::vector<int64_t>{1, 2});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 1, 1, 3});
  ASSERT_TRUE(run(*k, {&in, &image, &block}, {&y}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{1, 12, 20}));
  auto zero = OwnedTensor::of(DataType::Int64, {2}, std::vector<int64_t>{2, 0});
  auto r = run(*k, {&in, &image, &zero}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Col2Im: block_shape must be positive"));
  auto wrong = f32({1, 2, 3}, std::vector<float>(6, 0.0f));
  r = run(*k, {&wrong, &image, &block}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("Col2Im: input has 3 columns, expected 2 for image_shape/block_shape"));
}

TEST(AffineGrid, IdentityThetaGivesTheNormalisedCoordinates) {
  auto theta = f32({1, 2, 3}, {1, 0, 0, 0, 1, 0});
  auto size = OwnedTensor::of(DataType::Int64, {4}, std::vector<int64_t>{1, 1, 2, 3});
  auto y = OwnedTensor::zeros(DataType::Float32, {1, 2, 3, 2});
  ASSERT_TRUE(run(*make_affine_grid_kernel(true), {&theta, &size}, {&y}));
  EXPECT_EQ(y.get<float>(), (std::vector<float>{-1, -1, 0, -1, 1, -1, -1, 1, 0, 1, 1, 1}));
  ASSERT_TRUE(run(*make_affine_grid_kernel(false), {&theta, &size}, {&y}));
  const float t = 1.0f / 3.0f - 1.0f;  // (2*0 + 1) / 3 - 1
  EXPECT_FLOAT_EQ(y.get<float>()[0], t);
  EXPECT_FLOAT_EQ(y.get<float>()[1], -0.5f);
  auto neg = OwnedTensor::of(DataType::Int64, {4}, std::vector<int64_t>{1, 3, 4, -1});
  auto r = run(*make_affine_grid_kernel(false), {&theta, &neg}, {&y});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), KernelFailedWith("AffineGrid: size dimensions must be non-negative"));
}

}  // namespace
}  // namespace ostrel::cpu

