// The transform paths on known spectra, the window formulas and the signal
// operators' refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/signal/signal.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// The real and imaginary parts of one result, kept in separate vectors because `dft_execute` takes
// them as separate spans.
struct Spectrum {
  std::vector<float> re, im;
};

// Sizes both outputs from `re`, so `im` must have the same length: `dft_execute` wants every span
// N long. Taking the inputs by value lets tests pass braced lists and slices.
Spectrum transform(std::vector<float> re, std::vector<float> im, bool inverse) {
  Spectrum s{std::vector<float>(re.size()), std::vector<float>(re.size())};
  dft_execute(re.size(), inverse, re, im, s.re, s.im);
  return s;
}

// Checks the forward transform against double-precision sums, then feeds it to the inverse, which
// gives the input back only if the 1/N scale is applied.
TEST(Dft, PathsAgreeWithTheDefinition) {
  // Radix-2 (4), direct (3 and 6) and length 1, forward and back.
  for (size_t n : {1u, 2u, 3u, 4u, 6u, 8u}) {
    std::vector<float> re(n), im(n);
    for (size_t i = 0; i < n; ++i) {
      re[i] = static_cast<float>(i + 1);
      im[i] = static_cast<float>(i % 2);
    }
    auto f = transform(re, im, false);
    for (size_t k = 0; k < n; ++k) {
      double sr = 0, si = 0;
      for (size_t j = 0; j < n; ++j) {
        // The sign is the forward one. For n = 4 and k = j = 1 the angle is -pi/2, so the sample
        // is multiplied by -i.
        const double a = -2 * M_PI * static_cast<double>(k * j) / static_cast<double>(n);
        sr += re[j] * std::cos(a) - im[j] * std::sin(a);
        si += re[j] * std::sin(a) + im[j] * std::cos(a);
      }
      // The tolerance absorbs single-precision rounding: at n = 8 bin 0 is 1 + ... + 8 = 36, where
      // neighbouring floats lie about 4e-6 apart.
      EXPECT_NEAR(f.re[k], sr, 1e-4) << n;
      EXPECT_NEAR(f.im[k], si, 1e-4) << n;
    }
    auto back = transform(f.re, f.im, true);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(back.re[i], re[i], 1e-5);
      EXPECT_NEAR(back.im[i], im[i], 1e-5);
    }
  }
  // Bin 0 is 3 + 1 and bin 1 is 3 - 1; such small integers are exact in float, so plain equality
  // holds.
  auto two = transform({3, 1}, {0, 0}, false);
  EXPECT_EQ(two.re, (std::vector<float>{4, 2}));
}

// The radix-2 transform of lengths whose later stages run as vectors gives
// the bits of the textbook loop: bit-reversal swaps, then butterflies with
// each twiddle's own cosine and sine, every operation rounded on its own.
TEST(Dft, Radix2StagesAreThoseOfTheScalarLoopBitForBit) {
  for (size_t n : {16u, 64u, 256u, 2048u}) {
    std::vector<float> re(n), im(n);
    for (size_t i = 0; i < n; ++i) {
      re[i] = std::sin(static_cast<float>(i) * 1.3f) * 4.0f;
      // Every third imaginary part is a thousand times smaller, so sums mix magnitudes and a
      // changed rounding step is more likely to show.
      im[i] = std::cos(static_cast<float>(i) * 0.7f) * (i % 3 == 0 ? 1e-3f : 1.0f);
    }
    for (bool inverse : {false, true}) {
      // The reference loop works in place on copies, because `re` and `im` are needed unchanged
      // for the call under test.
      std::vector<float> wr = re, wi = im;
      // The lengths are powers of two, so the count of trailing zeros is log2 n: 4 for n = 16.
      const int bits = std::countr_zero(n);
      for (size_t p = 0; p < n; ++p) {
        size_t q = 0;
        // Moves bit b to the mirrored position. For n = 16, p = 3 (0011) gives q = 12 (1100).
        for (int b = 0; b < bits; ++b) q |= ((p >> b) & 1u) << (bits - 1 - b);
        // Each pair turns up twice, once from either end; swapping only when q > p keeps the
        // second visit from undoing the first.
        if (q > p) std::swap(wr[p], wr[q]), std::swap(wi[p], wi[q]);
      }
      for (size_t g = 2; g <= n; g *= 2) {
        const size_t h = g / 2;
        // The angle between neighbouring twiddles of a stage, -pi/2 for a forward g = 4. Dividing
        // by g before multiplying by w is part of the expected rounding.
        const float theta = (inverse ? 1.0f : -1.0f) * 6.2831855f / static_cast<float>(g);
        for (size_t b = 0; b < n; b += g)
          for (size_t w = 0; w < h; ++w) {
            const float c = std::cos(theta * static_cast<float>(w)), s = std::sin(theta * static_cast<float>(w));
            const size_t u = b + w, v = b + h + w;
            const float tre = c * wr[v] - s * wi[v], tim = s * wr[v] + c * wi[v];
            // Index v is written first because it needs the old value at u, which the next
            // statement overwrites.
            wr[v] = wr[u] - tre, wi[v] = wi[u] - tim;
            wr[u] = wr[u] + tre, wi[u] = wi[u] + tim;
          }
      }
      if (inverse)
        for (size_t k = 0; k < n; ++k) wr[k] *= 1.0f / static_cast<float>(n), wi[k] *= 1.0f / static_cast<float>(n);
      const auto got = transform(re, im, inverse);
      for (size_t k = 0; k < n; ++k) {
        // Comparing bit patterns also tells -0 from +0, which a float comparison treats as equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(got.re[k]), std::bit_cast<uint32_t>(wr[k])) << n << " " << k;
        ASSERT_EQ(std::bit_cast<uint32_t>(got.im[k]), std::bit_cast<uint32_t>(wi[k])) << n << " " << k;
      }
    }
  }
}

TEST(Dft, DirectSumsAreThoseOfTheDefinitionBitForBit) {
  // Tables, blocks of bins and several signals at a time must not change a
  // single bit of the per-bin sums taken sample by sample: one signal
  // through dft_execute, then one to six signals (groups of four and what
  // is left) over all bins or the first n / 2 + 1.
  for (size_t n : {3u, 6u, 12u, 100u}) {
    // The buffers hold six signals back to back, signal i starting at i n, which is the layout
    // `execute_many` reads.
    const size_t most = 6;
    std::vector<float> re(most * n), im(most * n);
    for (size_t i = 0; i < most * n; ++i) {
      re[i] = std::sin(static_cast<float>(i) * 1.3f) * 4.0f;
      im[i] = std::cos(static_cast<float>(i) * 0.7f);
    }
    for (bool inverse : {false, true}) {
      const float step = (inverse ? 1.0f : -1.0f) * 6.2831855f;
      // Recomputes the first `bins` bins of one signal with scalar sums and compares them with the
      // given output, so both entry points are held to the same reference.
      auto expect_bins = [&](const float* got_re, const float* got_im, size_t signal, size_t bins) {
        const float* r = re.data() + signal * n;
        const float* m = im.data() + signal * n;
        for (size_t k = 0; k < bins; ++k) {
          float sr = 0.0f, si = 0.0f;
          for (size_t j = 0; j < n; ++j) {
            // The grouping matters: multiplying k by j first, or dividing earlier, can round to
            // another angle and change the last bits.
            const float phi = ((step * static_cast<float>(k)) * static_cast<float>(j)) / static_cast<float>(n);
            const float c = std::cos(phi), s = std::sin(phi);
            // The two products are combined before they join the running sum; adding them one at a
            // time would round differently.
            sr += r[j] * c - s * m[j];
            si += r[j] * s + c * m[j];
          }
          if (inverse) {
            // Multiplies by the rounded reciprocal, which for a length such as 3 need not give the
            // same bits as dividing by n.
            sr *= 1.0f / static_cast<float>(n);
            si *= 1.0f / static_cast<float>(n);
          }
          EXPECT_EQ(std::bit_cast<uint32_t>(got_re[k]), std::bit_cast<uint32_t>(sr)) << n << " " << signal << " " << k;
          EXPECT_EQ(std::bit_cast<uint32_t>(got_im[k]), std::bit_cast<uint32_t>(si)) << n << " " << signal << " " << k;
        }
      };
      auto one = transform({re.begin(), re.begin() + static_cast<std::ptrdiff_t>(n)},
                           {im.begin(), im.begin() + static_cast<std::ptrdiff_t>(n)}, inverse);
      expect_bins(one.re.data(), one.im.data(), 0, n);
      const DftPlan plan(n, inverse);
      // For n = 12 the bin counts are 7 and 12: less than one block of `kBinBlock` = 8, then a
      // full block with four bins left over.
      for (size_t count : {1u, 3u, 4u, 6u})
        for (size_t bins : {n / 2 + 1, n}) {
          // Outputs are packed by `bins`, not by n: with n = 12 and 7 bins, signal 1 is read from
          // sample 12 but written from bin offset 7.
          std::vector<float> out_re(count * bins), out_im(count * bins);
          plan.execute_many(re.data(), im.data(), count, bins, out_re.data(), out_im.data());
          for (size_t i = 0; i < count; ++i) expect_bins(out_re.data() + i * bins, out_im.data() + i * bins, i, bins);
        }
    }
  }
}

TEST(Windows, KnownValues) {
  // The periodic window divides by N = 4, so 0.5 - 0.5 cos(2 pi i / 4) is 0.5 at i = 1 and 1 at i
  // = 2.
  auto hann = window_values(WindowKind::Hann, 4, true);
  EXPECT_NEAR(hann[1], 0.5f, 1e-7);
  EXPECT_NEAR(hann[2], 1.0f, 1e-7);
  // The symmetric window divides by N - 1 = 3: 0.5 - 0.5 cos(2 pi / 3) = 0.75.
  EXPECT_NEAR(window_values(WindowKind::Hann, 4, false)[1], 0.75f, 1e-6);
  // At index 0 the cosine is 1, leaving 25/46 - 21/46 = 4/46.
  EXPECT_FLOAT_EQ(window_values(WindowKind::Hamming, 1, true)[0], 4.0f / 46.0f);
  // One symmetric value makes the divisor N - 1 zero, and the resulting 0/0 is expected to come
  // through as NaN.
  EXPECT_TRUE(std::isnan(window_values(WindowKind::Hamming, 1, false)[0]));
  // The middle of three symmetric values is the peak: 0.42 + 0.5 + 0.08 = 1.
  EXPECT_NEAR(window_values_f64(WindowKind::Blackman, 3, false)[1], 1.0, 1e-12);
  EXPECT_TRUE(window_values(WindowKind::Blackman, 0, true).empty());
}

TEST(Windows, RefusalsAndIntegerOutput) {
  auto size = OwnedTensor::of<int64_t>(DataType::Int64, {}, std::vector<int64_t>{4});
  auto ints = build(hann_window_kernel_factory(), node_with({int_attr("output_datatype", 6)}));
  auto out = OwnedTensor::zeros(DataType::Int32, {4});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  ASSERT_TRUE(ints->execute(std::vector{size.view()}, outs));
  // The default window is periodic, 0, 0.5, 1, 0.5, and its halves become 0 as integers. A
  // symmetric one, 0, 0.75, 0.75, 0, could not give this single 1.
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{0, 0, 1, 0}));
  // An unsupported type does not stop the kernel from being built; the refusal comes from
  // `execute`.
  auto bad = build(hann_window_kernel_factory(), node_with({int_attr("output_datatype", 27)}));
  EXPECT_THAT(bad->execute(std::vector{size.view()}, outs).error(),
              KernelFailedWith("HannWindow: unsupported output_datatype attribute"));
  auto neg = OwnedTensor::of<int64_t>(DataType::Int64, {}, std::vector<int64_t>{-1});
  EXPECT_THAT(ints->execute(std::vector{neg.view()}, outs).error(),
              KernelFailedWith("HannWindow: size must be non-negative"));
  // Shape {1} holds one element but has rank 1, and only rank 0 counts as a scalar.
  auto vec = OwnedTensor::of<int64_t>(DataType::Int64, {1}, std::vector<int64_t>{4});
  EXPECT_THAT(ints->execute(std::vector{vec.view()}, outs).error(),
              KernelFailedWith("HannWindow: size input must be a scalar"));
}

TEST(Stft, FramesAndRefusals) {
  std::vector<float> samples(10, 1.0f);
  auto signal = OwnedTensor::of<float>(DataType::Float32, {1, 10, 1}, samples);
  auto step = OwnedTensor::of<int64_t>(DataType::Int64, {}, std::vector<int64_t>{3});
  auto length = OwnedTensor::of<int64_t>(DataType::Int64, {}, std::vector<int64_t>{4});
  auto k = build_stft_kernel(true);
  // Ten samples in frames of 4 with step 3 give (10 - 4) / 3 + 1 = 3 frames, each with 4 / 2 + 1 =
  // 3 one-sided bins of a real and an imaginary part.
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 3, 3, 2});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  // The absent input holds the window's place, so that the frame length stays at index 3.
  ASSERT_TRUE(k->execute(std::vector{signal.view(), step.view(), absent_input(), length.view()}, outs));
  EXPECT_EQ(out.get<float>()[0], 4.0f);  // bin 0 of a frame of four ones
  auto window = OwnedTensor::of<float>(DataType::Float32, {5}, std::vector<float>(5, 1.0f));
  EXPECT_THAT(k->execute(std::vector{signal.view(), step.view(), window.view(), length.view()}, outs).error(),
              KernelFailedWith("STFT: `window` length 5 must equal `frame_length` 4"));
  // With both left out, nothing sets the frame size.
  EXPECT_THAT(k->execute(std::vector{signal.view(), step.view()}, outs).error(),
              KernelFailedWith("STFT: either optional `window` or `frame_length` must be provided"));
  auto zero = OwnedTensor::of<int64_t>(DataType::Int64, {}, std::vector<int64_t>{0});
  EXPECT_THAT(k->execute(std::vector{signal.view(), zero.view(), absent_input(), length.view()}, outs).error(),
              KernelFailedWith("STFT: `frame_step` must be greater than zero, got 0"));
}

TEST(DftKernel, RefusesBadAxisAndLength) {
  auto x = OwnedTensor::of<float>(DataType::Float32, {1, 4, 1}, std::vector<float>{1, 2, 3, 4});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 4, 2});
  std::vector<ep::TensorViewMut> outs = {out.out()};
  // `has_axis` is false, so the axis argument 0 is ignored and the default axis 1, with its four
  // samples, is transformed.
  ASSERT_TRUE(build_dft_kernel(false, 0, 1, false, false)->execute(std::vector{x.view()}, outs));
  // Real and imaginary parts alternate: the bins of 1, 2, 3, 4 are 10, -2 + 2i, -2 and -2 - 2i.
  const std::vector<float> want = {10, 0, -2, 2, -2, 0, -2, -2};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.get<float>()[i], want[i], 1e-6);
  EXPECT_THAT(build_dft_kernel(true, 2, 1, false, false)->execute(std::vector{x.view()}, outs).error(),
              KernelFailedWith("DFT: axis 2 invalid for rank 3 (last dim is complex component)"));
  auto zero = OwnedTensor::of<int64_t>(DataType::Int64, {}, std::vector<int64_t>{0});
  EXPECT_THAT(build_dft_kernel(false, 0, 1, false, false)->execute(std::vector{x.view(), zero.view()}, outs).error(),
              KernelFailedWith("DFT: dft_length must be positive, got 0"));
}

}  // namespace
}  // namespace ostrel::cpu
