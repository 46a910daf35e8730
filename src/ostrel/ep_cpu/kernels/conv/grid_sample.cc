// GridSample: X sampled at the normalised grid coordinates, 2-D (nearest,
// bilinear, bicubic) and volumetric (nearest, trilinear), with zeros,
// border or reflection padding. Coordinates and weights are single
// precision.
#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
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
    std::vector<float> y(n_img * ch * out_sp);
    const bool three = rank == 5;
    const uint64_t D = three ? x.shape[2] : 1, H = x.shape[rank - 2], W = x.shape[rank - 1];
    const uint64_t planes = n_img * ch;
    if (out_sp != 0) {
      parallel_for(planes, std::max<uint64_t>(1, grain::kSampleOutputs / out_sp), [&](uint64_t first, uint64_t end) {
        const uint64_t chunk = std::max<uint64_t>(1, grain::kSampleOutputs / out_sp);
        for (uint64_t p = first * chunk; p < std::min(planes, end * chunk); ++p) {
          const uint64_t n = p / ch;
          const float* plane = xv->data() + p * in_sp;
          const float* g = gv->data() + n * out_sp * (rank - 2);
          float* out = y.data() + p * out_sp;
          for (uint64_t k = 0; k < out_sp; ++k) {
            const float* gp = g + k * (rank - 2);
            out[k] = three ? sample3(plane, D, H, W, gp[0], gp[1], gp[2]) : sample2(plane, H, W, gp[0], gp[1]);
          }
        }
      });
    }
    return outputs[0].write_from_f32(kOp, y);
  }

 private:
  float fetch2(const float* plane, uint64_t H, uint64_t W, int64_t yy, int64_t xx) const {
    auto ry = grid_resolve_index(c_.padding_mode, c_.align_corners, yy, H);
    auto rx = grid_resolve_index(c_.padding_mode, c_.align_corners, xx, W);
    if (!ry || !rx) return 0.0f;
    return plane[W * *ry + *rx];
  }
  float fetch3(const float* plane, uint64_t D, uint64_t H, uint64_t W, int64_t zz, int64_t yy, int64_t xx) const {
    auto rz = grid_resolve_index(c_.padding_mode, c_.align_corners, zz, D);
    auto ry = grid_resolve_index(c_.padding_mode, c_.align_corners, yy, H);
    auto rx = grid_resolve_index(c_.padding_mode, c_.align_corners, xx, W);
    if (!rz || !ry || !rx) return 0.0f;
    return plane[W * (*ry + H * *rz) + *rx];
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
  if (n == 0) return std::nullopt;
  const int64_t last = static_cast<int64_t>(n - 1);
  switch (padding) {
    case kZeros:
      if (i < 0 || i > last) return std::nullopt;
      return static_cast<uint64_t>(i);
    case kBorder: return static_cast<uint64_t>(i < 0 ? 0 : (i > last ? last : i));
    default: {
      if (n == 1) return 0;
      const float r = std::round(reflect(static_cast<float>(i), align_corners, n));
      return static_cast<uint64_t>(r < 0.0f ? 0.0f : r);
    }
  }
}

std::unique_ptr<ep::Kernel> make_grid_sample_kernel(GridSampleConfig config) {
  return std::make_unique<GridSampleKernel>(config);
}

const GridSampleConfig* grid_sample_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<GridSampleKernel>();
  return k != nullptr ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
