// Col2Im (columns of sliding blocks summed back into an image) and
// AffineGrid (the sampling grid of an affine transform).
#include <fmt/format.h>
#include <immintrin.h>

#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

// dst[i] += src[i], each sum rounded on its own (no two ever combine).
__attribute__((target("avx2"))) void add_row_avx2(float* dst, const float* src, uint64_t n) {
  // The loads and stores take any alignment, which the callers need because runs start at
  // arbitrary pixels. For n = 19, two steps of eight cover 16 elements and the second loop adds
  // the last 3.
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_loadu_ps(dst + i), _mm256_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] += src[i];
}

// The processor is asked once, on the first call, and the answer is kept. Both paths add each
// element separately, so they give the same floats.
void add_row(float* dst, const float* src, uint64_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return add_row_avx2(dst, src, n);
  for (uint64_t i = 0; i < n; ++i) dst[i] += src[i];
}

// Works out once where each block element of each column lands, joins neighbouring landings into
// runs, and then replays those runs for every image and channel. An empty dilations, strides or
// pads list stands for ones, ones and zeros.
class Col2ImKernel final : public FrontEndKernel<Col2ImKernel, StridedInputs::first(1)> {
 public:
  explicit Col2ImKernel(Col2ImConfig c) : c_(std::move(c)) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    constexpr std::string_view op = "Col2Im";
    if (auto r = check_arity(op, Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& in = inputs[0];
    if (in.shape.size() != 3) return ep::kernel_failed("Col2Im: input must have rank 3 [N,C*K,L]");
    auto image = ep::index_tensor_to_i64(inputs[1]);
    if (!image) return tl::unexpected(std::move(image.error()));
    for (int64_t v : *image)
      if (v < 0) return ep::kernel_failed("Col2Im: image_shape must be non-negative");
    auto block_raw = ep::index_tensor_to_i64(inputs[2]);
    if (!block_raw) return tl::unexpected(std::move(block_raw.error()));
    auto block = col2im_block_shape_values(*block_raw);
    if (!block) return tl::unexpected(block.error());
    const size_t d = image->size();
    if (d < 2 || block->size() != d)
      return ep::kernel_failed("Col2Im: image_shape and block_shape must have the same rank of at least 2");
    std::vector<int64_t> dil = c_.dilations.empty() ? std::vector<int64_t>(d, 1) : c_.dilations;
    std::vector<int64_t> str = c_.strides.empty() ? std::vector<int64_t>(d, 1) : c_.strides;
    // All leading pads come first, then all trailing ones: axis i has pads[i] before and pads[d +
    // i] after.
    std::vector<int64_t> pads = c_.pads.empty() ? std::vector<int64_t>(2 * d, 0) : c_.pads;
    bool ok = dil.size() == d && str.size() == d && pads.size() == 2 * d;
    // The loop runs only while ok holds, so lists of the wrong length are never indexed.
    for (size_t i = 0; ok && i < d; ++i) ok = dil[i] >= 1 && str[i] >= 1 && pads[i] >= 0 && pads[d + i] >= 0;
    if (!ok)
      return ep::kernel_failed(
          "Col2Im: dilations/strides must be positive and pads must contain 2 values per spatial axis");
    // Every extent below is checked so a hostile shape cannot wrap around.
    uint64_t u = 1;
    // u is the number of elements in one block, 6 for a 2 by 3 block. Each factor is at least 1,
    // so u can be used as a divisor below.
    for (uint64_t b : *block) {
      auto p = support::checked_mul<uint64_t>(u, b);
      if (!p) return ep::kernel_failed("Col2Im: input channel-block dimension is not divisible by block_shape product");
      u = *p;
    }
    if (in.shape[1] % u != 0)
      return ep::kernel_failed("Col2Im: input channel-block dimension is not divisible by block_shape product");
    const uint64_t channels = in.shape[1] / u;
    std::vector<uint64_t> blocks(d);
    unsigned __int128 l = 1;
    for (size_t i = 0; i < d; ++i) {
      // Counts the block positions along one axis. An image of 5 with pads 1 and 1, block 3,
      // dilation 1 and stride 2 gives num = 5 + 2 - 2 - 1 = 4, so 4 / 2 + 1 = 3 positions.
      const __int128 num = static_cast<__int128>((*image)[i]) + pads[i] + pads[d + i] -
                           static_cast<__int128>(dil[i]) * (static_cast<__int128>((*block)[i]) - 1) - 1;
      // The sign is tested first because integer division rounds towards zero: -1 / 2 + 1 would
      // claim one position for a block that does not fit.
      blocks[i] = num >= 0 ? static_cast<uint64_t>(num / str[i] + 1) : 0;
      l *= blocks[i];
      // Capped after each factor, so the next product of two 64-bit values still fits in 128 bits.
      // A later axis with 0 positions still brings the count to 0.
      if (l > UINT64_MAX) l = UINT64_MAX;
    }
    if (static_cast<unsigned __int128>(in.shape[2]) != l)
      return ep::kernel_failed(fmt::format("Col2Im: input has {} columns, expected {} for image_shape/block_shape",
                                           in.shape[2], static_cast<uint64_t>(l)));
    std::vector<uint64_t> expected = {in.shape[0], channels};
    for (int64_t v : *image) expected.push_back(static_cast<uint64_t>(v));
    if (outputs[0].shape != expected)
      return ep::kernel_failed(fmt::format("Col2Im: output shape {}, expected {}", shape_text(outputs[0].shape),
                                           shape_text(expected)));
    auto xv = in.to_f32_values(op);
    if (!xv) return tl::unexpected(std::move(xv.error()));
    uint64_t image_size = 1;
    for (int64_t v : *image) image_size *= static_cast<uint64_t>(v);
    const uint64_t n_img = in.shape[0], cols = in.shape[2];
    // The image offset each (column, block element) pair adds into, or -1
    // when it falls in the padding: shared by every channel.
    std::vector<int64_t> target(cols * u);
    {
      // Each block element's offset k * dilation per axis, and each column's
      // block position q * stride - pad, walked as odometers.
      std::vector<int64_t> kd(u * d), qs(d);
      std::vector<uint64_t> k(d, 0), q(d, 0);
      // The last axis turns fastest. A 2 by 2 block with dilation 2 yields the offsets (0,0),
      // (0,2), (2,0) and (2,2).
      for (uint64_t j = 0; j < u; ++j) {
        for (size_t i = 0; i < d; ++i) kd[j * d + i] = static_cast<int64_t>(k[i]) * dil[i];
        for (size_t i = d; i-- > 0;) {
          if (++k[i] < (*block)[i]) break;
          k[i] = 0;
        }
      }
      for (uint64_t col = 0; col < cols; ++col) {
        // The position can be negative: with a leading pad of 1, the first block starts at -1.
        for (size_t i = 0; i < d; ++i) qs[i] = static_cast<int64_t>(q[i]) * str[i] - pads[i];
        for (uint64_t j = 0; j < u; ++j) {
          bool inside = true;
          uint64_t off = 0;
          for (size_t i = 0; i < d && inside; ++i) {
            const int64_t pos = qs[i] + kd[j * d + i];
            inside = pos >= 0 && pos < (*image)[i];
            // Row-major offset built axis by axis: position (2, 3) in a 4 by 5 image gives 2 * 5 +
            // 3 = 13. A position outside may wrap here, but the loop then stops and the offset is
            // dropped.
            off = off * static_cast<uint64_t>((*image)[i]) + static_cast<uint64_t>(pos);
          }
          target[col * u + j] = inside ? static_cast<int64_t>(off) : -1;
        }
        for (size_t i = d; i-- > 0;) {
          if (++q[i] < blocks[i]) break;
          q[i] = 0;
        }
      }
    }
    // A pixel's contributions come in increasing column order when the
    // columns are walked one by one. For one pixel the column falls as the
    // block element rises (in every axis), so walking the block elements
    // from the last to the first adds them in the same order; within one
    // element the columns reach distinct pixels, in runs of consecutive
    // columns onto consecutive pixels.
    struct Run {
      // The values of columns col .. col + len - 1 add into pixels off .. off + len - 1.
      uint64_t col, off, len;
    };
    std::vector<Run> runs;
    // The runs of element j are those from first_run[j] up to, but not including, first_run[j +
    // 1]; the extra last entry closes the final element.
    std::vector<uint64_t> first_run(u + 1, 0);
    for (uint64_t j = 0; j < u; ++j) {
      first_run[j] = runs.size();
      for (uint64_t col = 0; col < cols; ++col) {
        const int64_t t = target[col * u + j];
        if (t < 0) continue;
        const auto off = static_cast<uint64_t>(t);
        // The size test keeps a run from growing across two block elements, and keeps back() off
        // an empty list. Both column and pixel must follow on: in an image 4 wide with a block 2
        // wide, stride 1 and no pads, element 0 sends columns 0 to 2 to pixels 0 to 2, but column
        // 3 to pixel 4, which opens a new run.
        if (runs.size() > first_run[j] && runs.back().col + runs.back().len == col &&
            runs.back().off + runs.back().len == off) {
          ++runs.back().len;
        } else {
          runs.push_back({col, off, 1});
        }
      }
    }
    first_run[u] = runs.size();
    // One image plane per (image, channel) pair, in order, inline on the
    // calling thread.
    const float* x = xv->data();
    const uint64_t planes = n_img * channels;
    // Sums straight into the output's memory when it is f32 and direct_output_bytes grants it;
    // otherwise into scratch, which is written out at the end.
    const bool direct = outputs[0].dtype == ir::DataType::Float32 &&
                        direct_output_bytes(outputs[0], planes * image_size * sizeof(float), {&in}).has_value();
    std::vector<float> scratch(direct ? 0 : planes * image_size);
    float* y = direct ? outputs[0].base_as<float>() : scratch.data();
    {
      for (uint64_t plane = 0; plane < planes; ++plane) {
        const uint64_t n = plane / channels, c = plane % channels;
        float* out = y + plane * image_size;
        // The runs only add, so the plane must start at zero. Pixels that no column reaches keep
        // that zero.
        std::fill(out, out + image_size, 0.0f);
        // The input is [N, C * u, columns], so a plane starts at row n * (C * u) + c * u. With C =
        // 2 and u = 4, plane 3 is image 1, channel 1 and starts at row 12.
        const float* src = x + (n * in.shape[1] + c * u) * cols;
        for (uint64_t j = u; j-- > 0;) {
          const float* row = src + j * cols;
          for (uint64_t r = first_run[j]; r < first_run[j + 1]; ++r)
            add_row(out + runs[r].off, row + runs[r].col, runs[r].len);
        }
      }
    }
    if (direct) return {};
    return outputs[0].write_from_f32(op, scratch);
  }

 private:
  Col2ImConfig c_;
};

// Turns one 2 by 3 or 3 by 4 matrix per image into a grid of sampling points, by applying the
// matrix to the normalised coordinates of every output pixel.
class AffineGridKernel final : public FrontEndKernel<AffineGridKernel, StridedInputs::first(1)> {
 public:
  explicit AffineGridKernel(bool align) : align_(align) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    constexpr std::string_view op = "AffineGrid";
    if (auto r = check_arity(op, Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const auto& ts = inputs[0].shape;
    if (ts.size() != 3 || !((ts[1] == 2 && ts[2] == 3) || (ts[1] == 3 && ts[2] == 4)))
      return ep::kernel_failed("AffineGrid: theta must have shape [N,2,3] or [N,3,4]");
    const uint64_t t = ts[1];
    auto size = ep::index_tensor_to_i64(inputs[1]);
    if (!size) return tl::unexpected(std::move(size.error()));
    // The length test comes first and protects the two reads after it. The channel count is only
    // checked for its sign; it has no part in the output shape.
    if (size->size() != t + 2 || (*size)[0] < 0 || (*size)[1] < 0)
      return ep::kernel_failed(
          fmt::format("AffineGrid: size must contain N, C, and {} non-negative spatial dimensions", t));
    auto spatial = affine_grid_size_values(std::span<const int64_t>(*size).subspan(2));
    if (!spatial) return tl::unexpected(spatial.error());
    if (static_cast<uint64_t>((*size)[0]) != ts[0])
      return ep::kernel_failed(
          fmt::format("AffineGrid: theta batch {} does not match size batch {}", ts[0], (*size)[0]));
    std::vector<uint64_t> expected = {ts[0]};
    expected.insert(expected.end(), spatial->begin(), spatial->end());
    expected.push_back(t);
    if (outputs[0].shape != expected)
      return ep::kernel_failed(fmt::format("AffineGrid: output shape {}, expected {}", shape_text(outputs[0].shape),
                                           shape_text(expected)));
    auto theta = inputs[0].to_f32_values(op);
    if (!theta) return tl::unexpected(std::move(theta.error()));
    // Maps index i of m to the range -1 to 1. With align_ the end pixels sit on the ends: m = 5
    // gives -1, -0.5, 0, 0.5, 1. Without it, pixel centres are used: m = 4 gives -0.75, -0.25,
    // 0.25, 0.75. A single aligned pixel gets 0, which avoids dividing by m - 1 = 0.
    auto coord = [&](uint64_t i, uint64_t m) -> float {
      const float fi = static_cast<float>(i), fm = static_cast<float>(m);
      if (align_) return m < 2 ? 0.0f : (2.0f * fi) / (fm - 1.0f) - 1.0f;
      return (2.0f * fi + 1.0f) / fm - 1.0f;
    };
    std::vector<float> y;
    uint64_t total = ts[0];
    for (uint64_t e : *spatial) total *= e;
    y.reserve(total * t);
    for (uint64_t n = 0; n < ts[0]; ++n) {
      // Each image has t rows of t + 1 floats, the last of each row being the shift.
      const float* th = theta->data() + n * t * (t + 1);
      if (t == 2) {
        const uint64_t H = (*spatial)[0], W = (*spatial)[1];
        for (uint64_t h = 0; h < H; ++h)
          for (uint64_t w = 0; w < W; ++w) {
            // The matrix takes x (width) first, while the sizes are listed height first. Each
            // point is likewise stored as x, then y.
            const float x = coord(w, W), yy = coord(h, H);
            y.push_back(th[2] + (x * th[0] + yy * th[1]));
            y.push_back(th[5] + (x * th[3] + yy * th[4]));
          }
      } else {
        const uint64_t D = (*spatial)[0], H = (*spatial)[1], W = (*spatial)[2];
        for (uint64_t dd = 0; dd < D; ++dd)
          for (uint64_t h = 0; h < H; ++h)
            for (uint64_t w = 0; w < W; ++w) {
              const float x = coord(w, W), yy = coord(h, H), z = coord(dd, D);
              for (int r = 0; r < 3; ++r) {
                const float* row = th + r * 4;
                // The grouping fixes the order of rounding: x and y terms, then z, then the shift.
                // Regrouping it can change the last bits of the result.
                y.push_back(row[3] + ((x * row[0] + yy * row[1]) + z * row[2]));
              }
            }
      }
    }
    return outputs[0].write_from_f32(op, y);
  }

 private:
  bool align_;
};

}  // namespace

ep::EpResult<std::vector<uint64_t>> col2im_block_shape_values(std::span<const int64_t> values) {
  std::vector<uint64_t> out;
  for (int64_t v : values) {
    // Zero is refused too, since the product of these values later serves as a divisor.
    if (v <= 0) return ep::kernel_failed("Col2Im: block_shape must be positive");
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

ep::EpResult<std::vector<uint64_t>> affine_grid_size_values(std::span<const int64_t> values) {
  std::vector<uint64_t> out;
  for (int64_t v : values) {
    // Zero is allowed here and gives an empty grid.
    if (v < 0) return ep::kernel_failed("AffineGrid: size dimensions must be non-negative");
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

std::unique_ptr<ep::Kernel> make_col2im_kernel(Col2ImConfig config) {
  return std::make_unique<Col2ImKernel>(std::move(config));
}
std::unique_ptr<ep::Kernel> make_affine_grid_kernel(bool align_corners) {
  return std::make_unique<AffineGridKernel>(align_corners);
}

}  // namespace ostrel::cpu
