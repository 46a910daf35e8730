// Separable resampling of 8-bit RGB and the resize modes built on it.
//
// Each output coordinate gets a run of source taps with weights from the
// filter, evaluated at the distance from the output pixel's centre; when
// downscaling the filter is stretched by the scale so the result is an
// average over the whole footprint (no aliasing). Weights are normalised to
// sum 1 and applied in 22-bit fixed point with rounding, horizontally into
// an 8-bit intermediate and then vertically, which keeps every step exact
// and independent of the order of the taps.
#include <smmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "corvane/preprocess/image_pixels.h"
#include "corvane/preprocess/media_messages.h"
#include "corvane/preprocess/resample_rows.h"
#include "support/checked.h"

namespace corvane::preprocess {

namespace {

// With 22 fractional bits, a byte of 255 times a weight of 1.0 is 1,069,547,520, about half the
// range of a signed 32-bit integer. The rest is headroom for filters with negative lobes, whose
// partial sums can exceed the final value. Raising the precision would use up that headroom.
constexpr int kPrecisionBits = internal::kResamplePrecisionBits;
constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  // The limit at zero is 1; without this case the division below would yield NaN for a tap exactly
  // at the centre.
  if (x == 0.0) return 1.0;
  x *= kPi;
  return std::sin(x) / x;
}

double filter_value(ImageInterpolation f, double x) {
  switch (f) {
    case ImageInterpolation::Bicubic: {
      // Catmull-Rom: the cubic convolution kernel with a = -0.5.
      constexpr double a = -0.5;
      x = std::fabs(x);
      if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
      if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
      return 0.0;
    }
    case ImageInterpolation::Bilinear:
      x = std::fabs(x);
      return x < 1.0 ? 1.0 - x : 0.0;
    case ImageInterpolation::Lanczos3:
      if (x > -3.0 && x < 3.0) return sinc(x) * sinc(x / 3.0);
      return 0.0;
    case ImageInterpolation::Nearest:
      // The interval is half open, so a sample exactly between two outputs is counted once and not
      // twice.
      return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0;
  }
  return 0.0;
}

// Half-width of each filter in source pixels at scale 1. It must match the range where
// filter_value is non-zero: too small a number cuts off taps, too large a number only adds zero
// weights.
double filter_support(ImageInterpolation f) {
  switch (f) {
    case ImageInterpolation::Bicubic: return 2.0;
    case ImageInterpolation::Bilinear: return 1.0;
    case ImageInterpolation::Lanczos3: return 3.0;
    case ImageInterpolation::Nearest: return 0.5;
  }
  return 1.0;
}

// Taps of every output coordinate: first source index, count, and `ksize`
// fixed-point weights per output.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
  // Row stride of the weights table and upper bound for every count. Slots beyond an output's
  // count stay zero.
  std::uint32_t ksize = 0;
  std::vector<std::int32_t> pairs_lo, pairs_hi;  // see internal::ResampleRows
};

// Prepares the horizontal weights for kernels that work on 16-bit pairs. Each weight is cut into
// its low 11 bits and a signed upper part, so that w = hi * 2048 + lo; for example -1 becomes hi
// -1 and lo 2047. Two neighbouring taps share one 32-bit element. Above 64 taps the tables stay
// empty, and resample_rows passes null pointers instead.
void split_weight_pairs(Taps& t) {
  if (t.ksize > 64) return;
  const std::size_t per = (t.ksize + 1) / 2;
  // One spare pair at the end: the four-tap step reads a pair ahead.
  t.pairs_lo.assign(t.first.size() * per + 1, 0);
  t.pairs_hi.assign(t.first.size() * per + 1, 0);
  for (std::size_t xx = 0; xx < t.first.size(); ++xx) {
    for (std::size_t j = 0; j < per; ++j) {
      std::uint32_t lo = 0, hi = 0;
      for (std::size_t h = 0; h < 2; ++h) {
        const std::size_t x = 2 * j + h;
        // The last pair can reach past the real taps, since ksize is odd. The count test must come
        // first: x may equal ksize here, which would read the next output's weight.
        const std::int32_t w = x < t.count[xx] ? t.weights[xx * t.ksize + x] : 0;
        lo |= static_cast<std::uint32_t>(static_cast<std::uint16_t>(w & 2047)) << (16 * h);
        hi |= static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(w >> 11))) << (16 * h);
      }
      t.pairs_lo[xx * per + j] = static_cast<std::int32_t>(lo);
      t.pairs_hi[xx * per + j] = static_cast<std::int32_t>(hi);
    }
  }
}

// Turns a change of length into weights for each output coordinate. For 672 to 336 with bicubic,
// the scale is 2, the support is 4 and ksize is 9. Output 10 has its centre at 21, so its taps run
// from source 17 up to but not including 25. Output 0 has its centre at 1 and is cut at the
// border, leaving sources 0 to 4. Both lengths must be non-zero.
Taps compute_taps(std::uint32_t in, std::uint32_t out, ImageInterpolation f) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  // Never below 1: when upscaling, the filter keeps its natural width and interpolates between
  // neighbours instead of shrinking.
  const double filterscale = std::max(scale, 1.0);
  const double support = filter_support(f) * filterscale;
  t.ksize = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t{out} * t.ksize, 0);
  std::vector<double> w(t.ksize);
  for (std::uint32_t xx = 0; xx < out; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    std::int64_t xmin = static_cast<std::int64_t>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    std::int64_t xmax = static_cast<std::int64_t>(center + support + 0.5);
    if (xmax > in) xmax = in;
    std::int64_t n = xmax - xmin;
    if (n > t.ksize) n = t.ksize;
    double total = 0.0;
    // Taps cut off at the border are missing from the total, so the division by it below spreads
    // their share over the remaining ones. That keeps edges from turning darker.
    for (std::int64_t x = 0; x < n; ++x) {
      w[x] = filter_value(f, (x + xmin - center + 0.5) * ss);
      total += w[x];
    }
    // This also happens when a centre falls exactly on a pixel edge. Nearest from 2 to 3 columns
    // puts the middle centre at 1.0, and the single candidate evaluates at 0.5, just outside the
    // half-open interval. Dividing by the zero total would give NaN weights.
    if (total == 0.0) {
      // A footprint narrower than a source pixel (nearest upscaling): take
      // the pixel under the centre.
      std::int64_t c = static_cast<std::int64_t>(center);
      if (c >= in) c = in - 1;
      xmin = c;
      n = 1;
      w[0] = 1.0;
      total = 1.0;
    }
    t.first[xx] = static_cast<std::uint32_t>(xmin);
    t.count[xx] = static_cast<std::uint32_t>(n);
    std::int32_t* k = &t.weights[std::size_t{xx} * t.ksize];
    for (std::int64_t x = 0; x < n; ++x) {
      const double v = w[x] / total * (1 << kPrecisionBits);
      // The cast truncates towards zero, so adding or subtracting a half first rounds negative and
      // positive weights alike to the nearest integer.
      k[x] = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    }
  }
  return t;
}

// Expects a sum that already includes half a unit, which makes the shift round to nearest. The
// clamp is needed because negative lobes can push a sharp edge below 0 or above 255.
inline std::uint8_t clip8(std::int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

// The SSE4.1 body of the horizontal pass: one tap is one 4-lane product
// (R, G, B and a lane that is dropped).
void internal::resample_rows_sse41(const internal::ResampleRows& a) {
  constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
  for (std::uint32_t y = 0; y < a.rows; ++y) {
    const std::uint8_t* row = a.src + std::size_t{y} * a.in_w * 3;
    std::uint8_t* out = a.dst + std::size_t{y} * a.out_w * 3;
    for (std::uint32_t xx = 0; xx < a.out_w; ++xx) {
      const std::int32_t* k = a.weights + std::size_t{xx} * a.ksize;
      const std::uint8_t* p = row + std::size_t{a.first[xx]} * 3;
      const std::uint32_t n = a.count[xx];
      // The 4-byte load of the last tap may reach past the buffer only on
      // its last pixel; that tap is then summed per channel.
      const std::uint32_t vec = p + 3 * std::size_t{n} + 1 > a.src_end ? n - 1 : n;
      __m128i acc = _mm_set1_epi32(kHalf);
      for (std::uint32_t x = 0; x < vec; ++x) {
        std::int32_t four;
        std::memcpy(&four, p + 3 * x, 4);
        const __m128i px = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
        acc = _mm_add_epi32(acc, _mm_mullo_epi32(px, _mm_set1_epi32(k[x])));
      }
      alignas(16) std::int32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
      for (std::uint32_t x = vec; x < n; ++x)
        for (int c = 0; c < 3; ++c) lanes[c] += p[3 * x + c] * k[x];
      out[3 * xx] = clip8(lanes[0]);
      out[3 * xx + 1] = clip8(lanes[1]);
      out[3 * xx + 2] = clip8(lanes[2]);
    }
  }
}

namespace {

// Rows [y0, y1) of `src` resampled horizontally to `out_w` columns.
void resample_rows(const std::uint8_t* src, std::uint32_t in_w, std::uint32_t y0, std::uint32_t y1, const Taps& t,
                   std::uint32_t out_w, std::uint8_t* dst, const std::uint8_t* src_end,
                   internal::ResampleRowsBody body = nullptr) {
  // The processor is queried once, on the first call, and the choice is kept for later calls. A
  // caller that passes its own body bypasses it. Both the source pointer and the row count are
  // relative to y0, so dst receives row y0 at its start.
  static const internal::ResampleRowsBody best =
      __builtin_cpu_supports("avx2") ? internal::resample_rows_avx2 : internal::resample_rows_sse41;
  (body != nullptr ? body : best)({src + std::size_t{y0} * in_w * 3, src_end, in_w, y1 - y0, out_w, t.first.data(),
                                   t.count.data(), t.weights.data(), t.ksize, dst,
                                   t.pairs_lo.empty() ? nullptr : t.pairs_lo.data(),
                                   t.pairs_hi.empty() ? nullptr : t.pairs_hi.data()});
}

// Vertical pass: every output row is a weighted sum of whole source rows,
// so the inner loop runs along contiguous bytes, eight at a time.
void resample_columns(const std::uint8_t* src, std::uint32_t width, std::uint32_t row0, const Taps& t,
                      std::uint32_t out_h, std::uint8_t* dst) {
  constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
  const std::size_t stride = std::size_t{width} * 3;
  // Largest multiple of 8 within the row. At width 337 a row has 1011 bytes: 1008 go through the
  // vector loop and 3 through the scalar tail, so no load passes the end of the row.
  const std::size_t wide = stride & ~std::size_t{7};
  std::vector<std::int32_t> acc(stride);
  for (std::uint32_t yy = 0; yy < out_h; ++yy) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const std::int32_t* k = &t.weights[std::size_t{yy} * t.ksize];
    std::int32_t* a = acc.data();
    for (std::uint32_t y = 0; y < t.count[yy]; ++y) {
      // Tap positions refer to the full image, while src begins at row0. Subtracting row0 maps one
      // to the other; the caller must pass a pointer and a row0 that belong together.
      const std::uint8_t* row = src + (std::size_t{t.first[yy]} + y - row0) * stride;
      const std::int32_t w = k[y];
      const __m128i wv = _mm_set1_epi32(w);
      for (std::size_t i = 0; i < wide; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i));
        const __m128i lo = _mm_cvtepu8_epi32(bytes);
        const __m128i hi = _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4));
        __m128i* av = reinterpret_cast<__m128i*>(a + i);
        _mm_storeu_si128(av, _mm_add_epi32(_mm_loadu_si128(av), _mm_mullo_epi32(lo, wv)));
        _mm_storeu_si128(av + 1, _mm_add_epi32(_mm_loadu_si128(av + 1), _mm_mullo_epi32(hi, wv)));
      }
      for (std::size_t i = wide; i < stride; ++i) a[i] += row[i] * w;
    }
    std::uint8_t* out = dst + std::size_t{yy} * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] = clip8(acc[i]);
  }
}

// Casting a double outside the target range is undefined in C++, so both ends are handled before
// the cast. The negated comparison also sends NaN to 0.
std::uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 0xffffffffu;
  return static_cast<std::uint32_t>(r);
}

// Truncates instead of rounding, as its callers have already applied floor or ceil. The 64-bit
// return type lets them multiply the result by a 32-bit size multiple without wrapping.
std::uint64_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xffffffffu;
  return static_cast<std::uint64_t>(v);
}

// The dimension check on 64-bit sizes: a size beyond 32 bits is over the
// pixel limit by definition.
MediaStatus check_dimensions_u64(std::uint64_t w, std::uint64_t h, std::string_view label) {
  if (w <= 0xffffffffu && h <= 0xffffffffu)
    return check_image_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), label);
  if (w == 0 || h == 0) return program_error(msg::kZeroDimensions, label, w, h);
  // The product of two 64-bit sizes can overflow, in which case the message reports the largest
  // 64-bit number as the pixel count.
  const auto pixels = support::checked_mul(w, h).value_or(std::numeric_limits<std::uint64_t>::max());
  return program_error(msg::kPixelLimit, label, w, h, pixels, kMaxImagePixels);
}

// Nearest, ties to the even quotient.
std::uint64_t div_round_half_even(std::uint64_t n, std::uint64_t d) {
  const std::uint64_t q = n / d, r = n % d;
  if (r > d - r || (r == d - r && (q & 1))) return q + 1;
  return q;
}

}  // namespace

// Runs the horizontal pass first and then the vertical one, leaving out a pass whose dimension
// does not change. Width and height must be non-zero, because the row range below is read from the
// first and last vertical taps. Callers check the size before they get here, since the output is
// allocated at once.
DecodedImage resample_image(const DecodedImage& src, std::uint32_t width, std::uint32_t height,
                            ImageInterpolation interpolation) {
  if (width == src.width && height == src.height) return src;
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  const Taps vt = compute_taps(src.height, height, interpolation);
  // Centres rise with the output index, so the first and last outputs bound the rows that the
  // vertical pass touches. Everything outside this range can be left out of the horizontal pass.
  const std::uint32_t row0 = vt.first.front();
  const std::uint32_t row1 = vt.first.back() + vt.count.back();
  if (width == src.width) {
    resample_columns(src.pixels.data() + std::size_t{row0} * src.width * 3, width, row0, vt, height, out.pixels.data());
    return out;
  }
  Taps ht = compute_taps(src.width, width, interpolation);
  split_weight_pairs(ht);
  if (height == src.height) {
    resample_rows(src.pixels.data(), src.width, 0, src.height, ht, width, out.pixels.data(),
                  src.pixels.data() + src.pixels.size());
    return out;
  }
  // Only the source rows that the vertical pass reads.
  PixelBuffer mid(std::size_t{row1 - row0} * width * 3);
  resample_rows(src.pixels.data(), src.width, row0, row1, ht, width, mid.data(), src.pixels.data() + src.pixels.size());
  resample_columns(mid.data(), width, row0, vt, height, out.pixels.data());
  return out;
}

// Horizontal pass alone, with a selectable kernel; null picks the one chosen for the processor.
// Unlike resample_image it has no shortcut for an unchanged width, so the kernel runs even then.
DecodedImage internal::resample_width(const DecodedImage& src, std::uint32_t width, ImageInterpolation interpolation,
                                      ResampleRowsBody body) {
  Taps t = compute_taps(src.width, width, interpolation);
  split_weight_pairs(t);
  DecodedImage out;
  out.width = width;
  out.height = src.height;
  out.pixels.resize(std::size_t{width} * src.height * 3);
  resample_rows(src.pixels.data(), src.width, 0, src.height, t, width, out.pixels.data(),
                src.pixels.data() + src.pixels.size(), body);
  return out;
}

// The rectangle must lie inside the source: x + width and y + height may not exceed its
// dimensions, as the rows are copied directly.
DecodedImage crop_region(const DecodedImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                         std::uint32_t height) {
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  for (std::uint32_t r = 0; r < height; ++r)
    std::memcpy(out.pixels.data() + std::size_t{r} * width * 3,
                src.pixels.data() + (std::size_t{y + r} * src.width + x) * 3, std::size_t{width} * 3);
  return out;
}

MediaResult<DecodedImage> resize_to_exact_size(const DecodedImage& src, std::uint32_t width, std::uint32_t height,
                                               ImageInterpolation interpolation) {
  if (auto r = check_image_dimensions(width, height, "resized image"); !r) return tl::unexpected(r.error());
  return resample_image(src, width, height, interpolation);
}

// Brings the image to exactly w by h; the modes differ in how they treat the aspect ratio. The
// size is passed separately from the settings because the budget modes compute it per image.
MediaResult<DecodedImage> resize_with_mode(const DecodedImage& src, const ResizeSettings& settings, std::uint32_t w,
                                           std::uint32_t h) {
  if (auto r = check_image_dimensions(w, h, "resized image"); !r) return tl::unexpected(r.error());
  const double W = src.width, H = src.height;
  switch (settings.mode) {
    case ImageResizeMode::Crop: {
      // The larger ratio makes the image cover the target. For 640 by 480 into 336 by 336 the
      // ratios are 0.525 and 0.7, so the intermediate is 448 by 336 and 56 columns are cut on each
      // side.
      const double s = std::max(w / W, h / H);
      // Rounding may land below the target, and the unsigned subtraction in the crop offsets would
      // then wrap; the maximum rules that out.
      const std::uint32_t L = std::max(round_to_u32(W * s), w);
      const std::uint32_t M = std::max(round_to_u32(H * s), h);
      // The intermediate can be far larger than the target. A 10000 by 10 image cropped to 336 by
      // 336 is first scaled to 336000 by 336, so it needs its own check before allocation.
      if (auto r = check_image_dimensions(L, M, "center-crop intermediate image"); !r) return tl::unexpected(r.error());
      DecodedImage mid = resample_image(src, L, M, settings.interpolation);
      return crop_region(mid, (L - w) / 2, (M - h) / 2, w, h);
    }
    case ImageResizeMode::Pad: {
      // The smaller ratio makes the whole image fit. For 640 by 480 into 336 by 336 it is 0.525,
      // giving 336 by 252 with 42 black rows above and below.
      const double s = std::min(w / W, h / H);
      // A very thin image can round to zero on one side; the lower bound keeps at least one pixel,
      // and the upper bound keeps the copy inside the canvas.
      const std::uint32_t K = std::clamp<std::uint32_t>(round_to_u32(W * s), 1, w);
      const std::uint32_t V = std::clamp<std::uint32_t>(round_to_u32(H * s), 1, h);
      DecodedImage mid = resample_image(src, K, V, settings.interpolation);
      DecodedImage canvas;
      canvas.width = w;
      canvas.height = h;
      canvas.pixels.assign(std::size_t{w} * h * 3, 0);
      const std::uint32_t x0 = (w - K) / 2, y0 = (h - V) / 2;
      for (std::uint32_t r = 0; r < V; ++r)
        std::memcpy(canvas.pixels.data() + (std::size_t{y0 + r} * w + x0) * 3,
                    mid.pixels.data() + std::size_t{r} * K * 3, std::size_t{K} * 3);
      return canvas;
    }
    default:
      // Stretch ends here, and so do the two budget modes, whose sizes were already chosen to
      // roughly follow the aspect ratio.
      return resample_image(src, w, h, settings.interpolation);
  }
}

// Picks the target size for this image and passes it to resize_with_mode. Without a dynamic kind
// the fixed size from the settings is used. Otherwise the sizes are computed in 64 bits and
// checked before they are narrowed to 32.
MediaResult<DecodedImage> resize_image_with_budget(const DecodedImage& src, const ResizeSettings& settings,
                                                   const DynamicResizeSettings& dynamic) {
  const std::uint64_t W = src.width, H = src.height;
  std::uint64_t w = 0, h = 0;
  std::string_view label;
  if (dynamic.kind == DynamicResizeKind::None) {
    return resize_with_mode(src, settings, settings.width, settings.height);
  } else if (dynamic.kind == DynamicResizeKind::PixelArea) {
    const std::uint64_t pmin = dynamic.a, pmax = dynamic.b, e = dynamic.c;
    const double ratio = static_cast<double>(std::max(W, H)) / static_cast<double>(std::min(W, H));
    if (ratio > 200.0) return program_error(msg::kAspectRatio, ratio);
    // Keeps the multiple within 32 bits, so that its products with the saturated quotients below
    // still fit in 64.
    if (e > 0xffffffffu) return program_error(std::string(msg::kSizeMultipleTooLarge));
    // First attempt: round each side to the nearest multiple. With e = 28, an image of 1000 by 700
    // becomes 1008 by 700.
    const std::uint64_t h0 = std::min<std::uint64_t>(e * div_round_half_even(H, e), 0xffffffffu);
    const std::uint64_t w0 = std::min<std::uint64_t>(e * div_round_half_even(W, e), 0xffffffffu);
    const unsigned __int128 area = static_cast<unsigned __int128>(w0) * h0;
    const double Wd = static_cast<double>(W), Hd = static_cast<double>(H), ed = static_cast<double>(e);
    // The limits are tested on the rounded size, but the correction scales from the original one.
    // With 1000 by 700, a multiple of 28 and a maximum of 500,000, beta is about 1.183 and the
    // sides floor to 840 by 588, or 493,920 pixels. The enlarging branch uses ceil instead, so
    // rounding does not drop it below the minimum. Neither side falls below one multiple.
    if (area > pmax) {
      const double beta = std::sqrt(Wd * Hd / static_cast<double>(pmax));
      h = e * std::max<std::uint64_t>(1, saturate_u32(std::floor(Hd / beta / ed)));
      w = e * std::max<std::uint64_t>(1, saturate_u32(std::floor(Wd / beta / ed)));
    } else if (area < pmin) {
      const double beta = std::sqrt(static_cast<double>(pmin) / (Wd * Hd));
      h = e * std::max<std::uint64_t>(1, saturate_u32(std::ceil(beta * Hd / ed)));
      w = e * std::max<std::uint64_t>(1, saturate_u32(std::ceil(beta * Wd / ed)));
    } else {
      h = h0;
      w = w0;
    }
    label = "pixel_area resize";
  } else {
    const std::uint64_t p = dynamic.a, B = dynamic.b, k = dynamic.c;
    // T is the pixel area of the full patch budget and l the multiple for both sides. With patch
    // size 14, 256 patches and kernel 2, T is 50,176 and l is 28. A 640 by 480 image is then
    // scaled by about 0.404 and floored to 252 by 168.
    const auto T = support::checked_product<std::uint64_t>({B, p, p});
    if (!T) return program_error(std::string(msg::kBudgetTargetOverflow));
    const auto l = support::checked_mul(p, k);
    if (!l) return program_error(std::string(msg::kBudgetMultipleOverflow));
    const double sigma = std::sqrt(static_cast<double>(*T) / (static_cast<double>(W) * static_cast<double>(H)));
    const double ld = static_cast<double>(*l);
    auto floor_u64 = [](double v) -> std::uint64_t {
      if (!(v > 0.0)) return 0;
      // This limit rounds to 2^64 as a double, so whatever passes the test fits the cast.
      if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(v);
    };
    auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
      return support::checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
    };
    h = sat_mul(*l, floor_u64(sigma * static_cast<double>(H) / ld));
    w = sat_mul(*l, floor_u64(sigma * static_cast<double>(W) / ld));
    if (h == 0 && w == 0) return program_error(msg::kBudgetZeroDims, W, H, *l);
    const auto k2 = support::checked_mul(k, k);
    if (!k2) return program_error(std::string(msg::kBudgetPoolingOverflow));
    // Guards the division by k squared just below.
    if (*k2 == 0) return program_error(std::string(msg::kBudgetSideOverflow));
    const auto S = support::checked_mul(*l, B / *k2);
    if (!S) return program_error(std::string(msg::kBudgetSideOverflow));
    // A very elongated image can floor to zero on its short side. That side gets one multiple, and
    // the long side follows the whole-number aspect ratio up to S. With the settings above, 2800
    // by 10 gives a height of 28 and a width of min(1792, 7840) = 1792, which uses exactly the
    // 50,176 pixels of the budget.
    if (h == 0) {
      h = *l;
      w = std::min(*S, sat_mul(*l, W / H));
    } else if (w == 0) {
      w = *l;
      h = std::min(*S, sat_mul(*l, H / W));
    }
    // Replacing a zero side enlarges the image after the scale was chosen, so the budget is
    // verified again on the final size.
    const auto area = support::checked_mul(w, h);
    if (!area || *area > *T) return program_error(msg::kBudgetExceeds, w, h, B, p);
    if (w > 0xffffffffu) return program_error(std::string(msg::kBudgetWidth));
    if (h > 0xffffffffu) return program_error(std::string(msg::kBudgetHeight));
    label = "patch-budget resize";
  }
  if (auto r = check_dimensions_u64(w, h, label); !r) return tl::unexpected(r.error());
  return resize_with_mode(src, settings, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

// Converts interleaved RGB bytes into floats in planar order: all red values, then green, then
// blue. The tile must hold width * height * 3 bytes. With no operations the bytes are simply
// converted to float.
MediaResult<std::vector<float>> normalized_image_tile(const std::uint8_t* tile, std::uint32_t width,
                                                      std::uint32_t height, const std::vector<PixelOp>& ops) {
  auto n = check_rgb_element_count(width, height, "normalized image tile");
  if (!n) return tl::unexpected(n.error());
  std::vector<float> out;
  if (auto r = reserve_elements(out, *n, "normalized image tile"); !r)
    return program_error(std::string(msg::kTileAlloc));
  out.resize(*n);
  // A channel value depends only on its byte, so the ops run once per byte
  // value into a table, in the declared order with the same float steps.
  float table[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      float x = static_cast<float>(v);
      for (const PixelOp& op : ops) {
        switch (op.kind) {
          case PixelOp::Kind::Divide: x = x / op.value; break;
          case PixelOp::Kind::Multiply: x = x * op.value; break;
          case PixelOp::Kind::Normalize: x = (x - op.mean[c]) / op.std[c]; break;
        }
      }
      table[c][v] = x;
    }
  }
  const std::size_t plane = std::size_t{width} * height;
  float* r = out.data();
  float* g = r + plane;
  float* b = g + plane;
  for (std::size_t i = 0; i < plane; ++i) {
    r[i] = table[0][tile[3 * i]];
    g[i] = table[1][tile[3 * i + 1]];
    b[i] = table[2][tile[3 * i + 2]];
  }
  return out;
}

}  // namespace corvane::preprocess
