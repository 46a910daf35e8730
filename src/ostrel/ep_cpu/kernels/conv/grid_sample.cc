// GridSample: X sampled at the normalised grid coordinates, 2-D (nearest,
// bilinear, bicubic) and volumetric (nearest, trilinear), with zeros,
// border or reflection padding. Coordinates and weights are single
// precision.
#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/transpose_block_avx512.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

constexpr std::string_view kOp = "GridSample";
enum : uint8_t { kZeros = 0, kBorder = 1, kReflection = 2 };
enum : uint8_t { kLinear = 0, kNearest = 1, kCubic = 2 };

float clamp_border(float u, uint64_t n) {
  const float hi = static_cast<float>(n == 0 ? 0 : n - 1);
  if (u < 0.0f) return 0.0f;
  if (u > hi) return hi;
  return u;  // NaN stays NaN
}

float reflect(float u, bool align_corners, uint64_t n) {
  if (n < 2) return 0.0f;
  const float lo = align_corners ? 0.0f : -0.5f;
  const float hi = align_corners ? static_cast<float>(n - 1) : static_cast<float>(n) - 0.5f;
  const float span = hi - lo;
  float m = std::fmod(u - lo, 2.0f * span);
  if (m < 0.0f) m += 2.0f * span;
  const float r = m <= span ? lo + m : hi + (span - m);
  return clamp_border(r, n);
}

float cubic_weight(float d) {
  d = std::fabs(d);
  const float d2 = d * d, d3 = d2 * d;
  if (d <= 1.0f) return 1.25f * d3 - 2.25f * d2 + 1.0f;
  if (d < 2.0f) return -0.75f * d3 + 3.75f * d2 - 6.0f * d + 3.0f;
  return 0.0f;
}

// The in-range index of i on an axis of n, or -1 where the sample reads 0.
// A plain integer, not an optional, because it sits in the per-sample path.
int64_t resolve_index(uint8_t padding, bool align_corners, int64_t i, uint64_t n) {
  if (n == 0) return -1;
  const int64_t last = static_cast<int64_t>(n - 1);
  switch (padding) {
    case kZeros: return i < 0 || i > last ? -1 : i;
    case kBorder: return i < 0 ? 0 : (i > last ? last : i);
    default: {
      if (n == 1) return 0;
      const float r = std::round(reflect(static_cast<float>(i), align_corners, n));
      return static_cast<int64_t>(r < 0.0f ? 0.0f : r);
    }
  }
}

// The taps of an image's output pixels, tap-major: the offset of each tap
// in its plane (-1 where the tap reads 0) and, for bilinear, the weights
// 1 - fx, fx, 1 - fy and fy.
struct TapTable {
  TapTable(uint64_t pixels, uint64_t tap_count) : taps(tap_count), len(pixels) {
    for (uint64_t k = 0; k < taps; ++k) {
      off[k].resize(pixels);
      if (taps == 4) w[k].resize(pixels);
    }
  }
  void set_weights(uint64_t j, float x0, float x1, float y0, float y1) {
    w[0][j] = x0;
    w[1][j] = x1;
    w[2][j] = y0;
    w[3][j] = y1;
  }
  float sample(uint64_t k, uint64_t j, const float* plane) const {
    const int32_t o = off[k][j];
    return o < 0 ? 0.0f : plane[o];
  }
  uint64_t taps, len;
  std::vector<int32_t> off[4];
  std::vector<float> w[4];
};

// The bilinear blend of pixels [from, len) of one plane, in the order of
// the per-element definition.
void blend_rows(const TapTable& t, const float* plane, float* out, uint64_t from) {
  for (uint64_t j = from; j < t.len; ++j) {
    const float top = t.w[0][j] * t.sample(0, j, plane) + t.w[1][j] * t.sample(1, j, plane);
    const float bottom = t.w[0][j] * t.sample(2, j, plane) + t.w[1][j] * t.sample(3, j, plane);
    out[j] = t.w[2][j] * top + t.w[3][j] * bottom;
  }
}

constexpr uint64_t kBlendPlanes = 4;

// Eight pixels of up to four planes at a time, the taps and weights loaded
// once for all of them; a masked gather reads +0.0 for a tap outside the
// input. The same products and sums, each rounded (this body is built
// without FMA). Returns the count of pixels done.
__attribute__((target("avx2"))) uint64_t blend_rows_avx2(const TapTable& t, const float* const* planes,
                                                          float* const* outs, uint64_t count) {
  uint64_t j = 0;
  const __m256 zero = _mm256_setzero_ps();
  const __m256i none = _mm256_set1_epi32(-1);
  for (; j + 8 <= t.len; j += 8) {
    __m256i idx[4];
    __m256 live[4];
    for (int k = 0; k < 4; ++k) {
      idx[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.off[k].data() + j));
      live[k] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx[k], none));
    }
    const __m256 wx0 = _mm256_loadu_ps(t.w[0].data() + j), wx1 = _mm256_loadu_ps(t.w[1].data() + j);
    const __m256 wy0 = _mm256_loadu_ps(t.w[2].data() + j), wy1 = _mm256_loadu_ps(t.w[3].data() + j);
    for (uint64_t p = 0; p < count; ++p) {
      __m256 v[4];
      for (int k = 0; k < 4; ++k) v[k] = _mm256_mask_i32gather_ps(zero, planes[p], idx[k], live[k], 4);
      const __m256 top = _mm256_add_ps(_mm256_mul_ps(wx0, v[0]), _mm256_mul_ps(wx1, v[1]));
      const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(wx0, v[2]), _mm256_mul_ps(wx1, v[3]));
      _mm256_storeu_ps(outs[p] + j, _mm256_add_ps(_mm256_mul_ps(wy0, top), _mm256_mul_ps(wy1, bottom)));
    }
  }
  return j;
}

// Pixels [j0, j1) of a channel-last blend (j0 a multiple of sixteen):
// each pixel's four taps read whole runs of sixteen channels of `xt` (row
// in_sp is zeros, for the taps outside the input), and each block of
// sixteen pixels by sixteen channels is transposed into the planes of y.
// The same products and sums as blend_rows_avx2, each rounded.
__attribute__((target("avx512f"))) void blend_pixels_avx512(const TapTable& t, const float* xt, float* y,
                                                              uint64_t ch, uint64_t in_sp, uint64_t j0, uint64_t j1) {
  const uint64_t out_sp = t.len;
  alignas(64) float tile[16 * 16];
  for (uint64_t jb = j0; jb < j1; jb += 16) {
    const uint64_t count = std::min<uint64_t>(16, j1 - jb);
    const float* v[16][4];
    __m512 w[16][4];
    for (uint64_t i = 0; i < count; ++i) {
      for (int k = 0; k < 4; ++k) {
        const int32_t o = t.off[k][jb + i];
        v[i][k] = xt + (o < 0 ? in_sp : static_cast<uint64_t>(o)) * ch;
        w[i][k] = _mm512_set1_ps(t.w[k][jb + i]);
      }
    }
    for (uint64_t c0 = 0; c0 < ch; c0 += 16) {
      for (uint64_t i = 0; i < count; ++i) {
        const __m512 top = _mm512_add_ps(_mm512_mul_ps(w[i][0], _mm512_loadu_ps(v[i][0] + c0)),
                                         _mm512_mul_ps(w[i][1], _mm512_loadu_ps(v[i][1] + c0)));
        const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(w[i][0], _mm512_loadu_ps(v[i][2] + c0)),
                                            _mm512_mul_ps(w[i][1], _mm512_loadu_ps(v[i][3] + c0)));
        _mm512_store_ps(tile + 16 * i, _mm512_add_ps(_mm512_mul_ps(w[i][2], top), _mm512_mul_ps(w[i][3], bottom)));
      }
      float* dst = y + c0 * out_sp + jb;
      if (count == 16) {
        transpose16_block_avx512(tile, 16, dst, out_sp);
        continue;
      }
      for (uint64_t i = 0; i < count; ++i)
        for (uint64_t c = 0; c < 16; ++c) dst[c * out_sp + i] = tile[16 * i + c];
    }
  }
}

// The bilinear blend of one image with sixteen channels per vector, for a
// channel count that is a multiple of sixteen: X is moved channel-last
// into `xt` ((in_sp + 1) x ch floats) and blended straight into the planes
// of y, so that each tap reads a run of channels in place of one gathered
// sample per plane.
void blend_channels(const TapTable& t, const float* x, float* y, uint64_t ch, uint64_t in_sp, float* xt) {
  const uint64_t out_sp = t.len;
  const uint64_t in_blocks = in_sp / 16 * 16;
  const uint64_t bands = ch / 16;
  const uint64_t band_chunk = std::max<uint64_t>(1, grain::kGather.chunk / (16 * in_sp));
  parallel_for(bands, band_chunk, [&](uint64_t first, uint64_t end) {
    for (uint64_t band = first * band_chunk; band < std::min(bands, end * band_chunk); ++band) {
      const uint64_t c0 = band * 16;
      for (uint64_t p = 0; p < in_blocks; p += 16) transpose16_block_avx512(x + c0 * in_sp + p, in_sp, xt + p * ch + c0, ch);
      for (uint64_t p = in_blocks; p < in_sp; ++p)
        for (uint64_t c = c0; c < c0 + 16; ++c) xt[p * ch + c] = x[c * in_sp + p];
      std::fill(xt + in_sp * ch + c0, xt + in_sp * ch + c0 + 16, 0.0f);
    }
  });
  constexpr uint64_t kPixels = grain::kSampleOutputs / 16;  // a multiple of sixteen
  parallel_for(out_sp, kPixels, [&](uint64_t first, uint64_t end) {
    blend_pixels_avx512(t, xt, y, ch, in_sp, first * kPixels, std::min(out_sp, end * kPixels));
  });
}

class GridSampleKernel final : public FrontEndKernel<GridSampleKernel> {
 public:
  explicit GridSampleKernel(GridSampleConfig c) : c_(c) {}
  const GridSampleConfig& config() const { return c_; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& x = inputs[0];
    const ep::TensorView& grid = inputs[1];
    const size_t rank = x.shape.size();
    if (rank != 4 && rank != 5) return ep::kernel_failed("GridSample: X must have rank 4 (2-D) or 5 (volumetric)");
    if (rank == 5 && c_.opset < 20) return ep::kernel_failed("GridSample: 3D input requires opset 20 or later");
    if (grid.shape.size() != rank || grid.shape[0] != x.shape[0] || grid.shape.back() != rank - 2)
      return ep::kernel_failed(fmt::format(
          "GridSample: grid must have shape [N, spatial..., {}] with the same batch as X", rank - 2));
    if (rank == 5 && c_.mode == kCubic) return ep::kernel_failed("GridSample: cubic mode is defined only for 2-D input");
    std::vector<uint64_t> expected = {x.shape[0], x.shape[1]};
    for (size_t i = 1; i + 1 < rank; ++i) expected.push_back(grid.shape[i]);
    if (outputs[0].shape != expected)
      return ep::kernel_failed(fmt::format("GridSample: output shape {}, expected {}", shape_text(outputs[0].shape),
                                           shape_text(expected)));
    for (size_t i = 2; i < rank; ++i)
      if (x.shape[i] == 0) return ep::kernel_failed("GridSample: input spatial dimensions must be non-zero");
    auto xv = x.to_f32_values(kOp);
    if (!xv) return tl::unexpected(std::move(xv.error()));
    auto gv = grid.to_f32_values(kOp);
    if (!gv) return tl::unexpected(std::move(gv.error()));
    const uint64_t n_img = x.shape[0], ch = x.shape[1];
    uint64_t out_sp = 1, in_sp = 1;
    for (size_t i = 2; i < rank; ++i) {
      out_sp *= expected[i];
      in_sp *= x.shape[i];
    }
    const uint64_t total = n_img * ch * out_sp;
    // A contiguous Float32 Y is written in place, once every check has passed.
    const bool direct = outputs[0].dtype == ir::DataType::Float32 && outputs[0].is_contiguous() &&
                        outputs[0].check_access();
    std::vector<float> scratch(direct ? 0 : total);
    float* y = direct ? outputs[0].base_as<float>() : scratch.data();
    if (total != 0) {
      if (rank == 4 && c_.mode != kCubic && in_sp <= INT32_MAX)
        sample_planes_2d(xv->data(), gv->data(), y, n_img, ch, x.shape[2], x.shape[3], out_sp);
      else
        sample_general(xv->data(), gv->data(), y, x.shape, ch, in_sp, out_sp);
    }
    if (direct) return {};
    return outputs[0].write_from_f32(kOp, scratch);
  }

 private:
  // Offset of the sample at (yy, xx) in its plane, or -1 where it reads 0.
  int64_t offset2(uint64_t H, uint64_t W, int64_t yy, int64_t xx) const {
    const int64_t ry = resolve_index(c_.padding_mode, c_.align_corners, yy, H);
    const int64_t rx = resolve_index(c_.padding_mode, c_.align_corners, xx, W);
    if (ry < 0 || rx < 0) return -1;
    return static_cast<int64_t>(W) * ry + rx;
  }
  float fetch2(const float* plane, uint64_t H, uint64_t W, int64_t yy, int64_t xx) const {
    const int64_t o = offset2(H, W, yy, xx);
    return o < 0 ? 0.0f : plane[o];
  }
  float fetch3(const float* plane, uint64_t D, uint64_t H, uint64_t W, int64_t zz, int64_t yy, int64_t xx) const {
    const int64_t rz = resolve_index(c_.padding_mode, c_.align_corners, zz, D);
    const int64_t ry = resolve_index(c_.padding_mode, c_.align_corners, yy, H);
    const int64_t rx = resolve_index(c_.padding_mode, c_.align_corners, xx, W);
    if (rz < 0 || ry < 0 || rx < 0) return 0.0f;
    return plane[static_cast<int64_t>(W) * (ry + static_cast<int64_t>(H) * rz) + rx];
  }

  // Every mode on any rank: one output element at a time.
  void sample_general(const float* xs, const float* gs, float* y, std::span<const uint64_t> shape, uint64_t ch,
                      uint64_t in_sp, uint64_t out_sp) const {
    const size_t rank = shape.size();
    const bool three = rank == 5;
    const uint64_t D = three ? shape[2] : 1, H = shape[rank - 2], W = shape[rank - 1];
    const uint64_t planes = shape[0] * ch;
    const uint64_t chunk = std::max<uint64_t>(1, grain::kSampleOutputs / out_sp);
    parallel_for(planes, chunk, [&](uint64_t first, uint64_t end) {
      for (uint64_t p = first * chunk; p < std::min(planes, end * chunk); ++p) {
        const uint64_t n = p / ch;
        const float* plane = xs + p * in_sp;
        const float* g = gs + n * out_sp * (rank - 2);
        float* out = y + p * out_sp;
        for (uint64_t k = 0; k < out_sp; ++k) {
          const float* gp = g + k * (rank - 2);
          out[k] = three ? sample3(plane, D, H, W, gp[0], gp[1], gp[2]) : sample2(plane, H, W, gp[0], gp[1]);
        }
      }
    });
  }

  // A coordinate far outside every axis stays far outside, without overflow.
  static int64_t to_index(float v) {
    if (!(v > -4.0e18f)) return INT64_MIN / 2;
    if (!(v < 4.0e18f)) return INT64_MAX / 2;
    return static_cast<int64_t>(v);
  }
  static int64_t floor_index(float v) { return to_index(std::floor(v)); }
  // Round half to even.
  static int64_t nearest_index(float v) { return to_index(std::nearbyint(v)); }

  // 2-D nearest and bilinear: the coordinate work of an image's output
  // pixels is done once into a tap table, then each channel plane (which
  // stays in cache) runs over that table with the very arithmetic of
  // sample2 per element.
  void sample_planes_2d(const float* xs, const float* gs, float* y, uint64_t n_img, uint64_t ch, uint64_t H,
                        uint64_t W, uint64_t out_sp) const {
    const bool linear = c_.mode == kLinear;
    const uint64_t in_sp = H * W;
    TapTable t(out_sp, linear ? 4 : 1);
    std::vector<uint64_t> unblended;
    const bool wide = __builtin_cpu_supports("avx2");
    const bool channel_last = linear && ch % 16 == 0 && __builtin_cpu_supports("avx512f");
    // Kept from call to call, never zeroed: a fresh buffer per call cost
    // more in page faults than the blend itself.
    thread_local AlignedFloats xt;
    if (channel_last) xt.reserve_discard((in_sp + 1) * ch);
    for (uint64_t n = 0; n < n_img; ++n) {
      const float* g = gs + n * out_sp * 2;
      // A pixel's taps cost about as much as eight samples.
      constexpr uint64_t kPixels = grain::kSampleOutputs / 8;
      parallel_for(out_sp, kPixels, [&](uint64_t first, uint64_t end) {
        for (uint64_t j = first * kPixels; j < std::min(out_sp, end * kPixels); ++j) {
          const float x = grid_source_coordinate(c_.padding_mode, c_.align_corners, W, g[2 * j]);
          const float yy = grid_source_coordinate(c_.padding_mode, c_.align_corners, H, g[2 * j + 1]);
          if (std::isnan(x) || std::isnan(yy)) {
            // No blend: every tap holds the one sample, both column weights
            // are zero (1 - fx and fx never both are) to mark the pixel.
            const int64_t off = c_.padding_mode == kZeros ? -1 : offset2(H, W, 0, 0);
            for (uint64_t k = 0; k < t.taps; ++k) t.off[k][j] = static_cast<int32_t>(off);
            if (linear) t.set_weights(j, 0.0f, 0.0f, 0.0f, 0.0f);
            continue;
          }
          if (!linear) {
            t.off[0][j] = static_cast<int32_t>(offset2(H, W, nearest_index(yy), nearest_index(x)));
            continue;
          }
          const int64_t x0 = floor_index(x), y0 = floor_index(yy);
          const float fx = x - static_cast<float>(x0), fy = yy - static_cast<float>(y0);
          t.off[0][j] = static_cast<int32_t>(offset2(H, W, y0, x0));
          t.off[1][j] = static_cast<int32_t>(offset2(H, W, y0, x0 + 1));
          t.off[2][j] = static_cast<int32_t>(offset2(H, W, y0 + 1, x0));
          t.off[3][j] = static_cast<int32_t>(offset2(H, W, y0 + 1, x0 + 1));
          t.set_weights(j, 1.0f - fx, fx, 1.0f - fy, fy);
        }
      });
      unblended.clear();
      if (linear)
        for (uint64_t j = 0; j < out_sp; ++j)
          if (t.w[0][j] == 0.0f && t.w[1][j] == 0.0f) unblended.push_back(j);
      if (linear && channel_last) {
        blend_channels(t, xs + n * ch * in_sp, y + n * ch * out_sp, ch, in_sp, xt.data());
        for (uint64_t c = 0; c < ch; ++c)
          for (uint64_t j : unblended) y[(n * ch + c) * out_sp + j] = t.sample(0, j, xs + (n * ch + c) * in_sp);
        continue;
      }
      // Groups of planes share one pass over the table.
      const uint64_t groups = (ch + kBlendPlanes - 1) / kBlendPlanes;
      const uint64_t chunk = std::max<uint64_t>(1, grain::kSampleOutputs / (out_sp * kBlendPlanes));
      parallel_for(groups, chunk, [&](uint64_t first, uint64_t end) {
        for (uint64_t grp = first * chunk; grp < std::min(groups, end * chunk); ++grp) {
          const uint64_t c0 = grp * kBlendPlanes, count = std::min(kBlendPlanes, ch - c0);
          const float* planes[kBlendPlanes];
          float* outs[kBlendPlanes];
          for (uint64_t p = 0; p < count; ++p) {
            planes[p] = xs + (n * ch + c0 + p) * in_sp;
            outs[p] = y + (n * ch + c0 + p) * out_sp;
          }
          const uint64_t done = linear && wide ? blend_rows_avx2(t, planes, outs, count) : 0;
          for (uint64_t p = 0; p < count; ++p) {
            if (!linear) {
              for (uint64_t j = 0; j < out_sp; ++j) outs[p][j] = t.sample(0, j, planes[p]);
              continue;
            }
            blend_rows(t, planes[p], outs[p], done);
            for (uint64_t j : unblended) outs[p][j] = t.sample(0, j, planes[p]);
          }
        }
      });
    }
  }

  float sample2(const float* plane, uint64_t H, uint64_t W, float gx, float gy) const {
    // Bicubic pads each of its sixteen taps through the index mapping, not
    // the coordinate itself: clamping the coordinate first would bend the
    // filter near the border (the operator's reference does not).
    const uint8_t coord_pad = c_.mode == kCubic ? static_cast<uint8_t>(kZeros) : c_.padding_mode;
    const float x = grid_source_coordinate(coord_pad, c_.align_corners, W, gx);
    const float y = grid_source_coordinate(coord_pad, c_.align_corners, H, gy);
    if (std::isnan(x) || std::isnan(y)) return c_.padding_mode == kZeros ? 0.0f : fetch2(plane, H, W, 0, 0);
    if (c_.mode == kNearest) return fetch2(plane, H, W, nearest_index(y), nearest_index(x));
    const int64_t x0 = floor_index(x), y0 = floor_index(y);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    if (c_.mode == kLinear) {
      const float top = (1.0f - fx) * fetch2(plane, H, W, y0, x0) + fx * fetch2(plane, H, W, y0, x0 + 1);
      const float bottom = (1.0f - fx) * fetch2(plane, H, W, y0 + 1, x0) + fx * fetch2(plane, H, W, y0 + 1, x0 + 1);
      return (1.0f - fy) * top + fy * bottom;
    }
    float sum = 0.0f;
    for (int r = -1; r <= 2; ++r) {
      const float wy = cubic_weight(y - static_cast<float>(y0 + r));
      for (int c = -1; c <= 2; ++c) {
        const float wx = cubic_weight(x - static_cast<float>(x0 + c));
        sum += wy * wx * fetch2(plane, H, W, y0 + r, x0 + c);
      }
    }
    return sum;
  }

  float sample3(const float* plane, uint64_t D, uint64_t H, uint64_t W, float gx, float gy, float gz) const {
    const float x = grid_source_coordinate(c_.padding_mode, c_.align_corners, W, gx);
    const float y = grid_source_coordinate(c_.padding_mode, c_.align_corners, H, gy);
    const float z = grid_source_coordinate(c_.padding_mode, c_.align_corners, D, gz);
    if (std::isnan(x) || std::isnan(y) || std::isnan(z))
      return c_.padding_mode == kZeros ? 0.0f : fetch3(plane, D, H, W, 0, 0, 0);
    if (c_.mode == kNearest) return fetch3(plane, D, H, W, nearest_index(z), nearest_index(y), nearest_index(x));
    const int64_t x0 = floor_index(x), y0 = floor_index(y), z0 = floor_index(z);
    const float f[3] = {z - static_cast<float>(z0), y - static_cast<float>(y0), x - static_cast<float>(x0)};
    float sum = 0.0f;
    for (int dz = 0; dz < 2; ++dz)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const float w = (dz != 0 ? f[0] : 1.0f - f[0]) * (dy != 0 ? f[1] : 1.0f - f[1]) *
                          (dx != 0 ? f[2] : 1.0f - f[2]);
          sum += w * fetch3(plane, D, H, W, z0 + dz, y0 + dy, x0 + dx);
        }
    return sum;
  }

  GridSampleConfig c_;
};

}  // namespace

float grid_source_coordinate(uint8_t padding, bool align_corners, uint64_t n, float x) {
  float u;
  if (align_corners) {
    const float h = static_cast<float>(n == 0 ? 0 : n - 1) / 2.0f;
    u = std::fma(x, h, h);
  } else {
    u = std::fma(x, static_cast<float>(n) / 2.0f, (static_cast<float>(n) - 1.0f) * 0.5f);
  }
  if (padding == kBorder) return clamp_border(u, n);
  if (padding == kReflection) return reflect(u, align_corners, n);
  return u;
}

std::optional<uint64_t> grid_resolve_index(uint8_t padding, bool align_corners, int64_t i, uint64_t n) {
  const int64_t r = resolve_index(padding, align_corners, i, n);
  if (r < 0) return std::nullopt;
  return static_cast<uint64_t>(r);
}

std::unique_ptr<ep::Kernel> make_grid_sample_kernel(GridSampleConfig config) {
  return std::make_unique<GridSampleKernel>(config);
}

const GridSampleConfig* grid_sample_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<GridSampleKernel>();
  return k != nullptr ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
