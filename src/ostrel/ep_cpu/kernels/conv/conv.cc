// Conv: a kernel planned for one pair of input shapes, computed in single
// precision by the direct depthwise loop (one filter per channel) or, for
// every other problem, by the product over packed weights (conv_gemm.h) on
// CPUs with its wide kernels, and elsewhere by im2col followed by a matrix
// product per image and group (a pointwise convolution uses the image
// itself as the right operand).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"
#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
constexpr std::string_view kConv = "Conv";

// Work items below this many multiply-adds stay on the calling thread.
constexpr uint64_t kParallelGrain = grain::kMultiplyAdds;

bool is_pointwise(const Conv2dShape& s) {
  return s.kh == 1 && s.kw == 1 && s.sh == 1 && s.sw == 1 && s.dh == 1 && s.dw == 1 && s.pad_top == 0 &&
         s.pad_left == 0 && s.oh == s.h && s.ow == s.w;
}

// Bias and ReLU over `rows` rows of `len` values starting at channel `first`.
void epilogue(float* y, uint64_t rows, uint64_t len, const float* bias, uint64_t first, bool relu) {
  if (bias == nullptr && !relu) return;
  const uint64_t chunk = std::max<uint64_t>(1, kParallelGrain / std::max<uint64_t>(len, 1));
  parallel_for(rows, chunk, [&](uint64_t begin, uint64_t end) {
    for (uint64_t r = begin * chunk; r < std::min(rows, end * chunk); ++r) {
      float* row = y + r * len;
      const float b = bias != nullptr ? bias[first + r] : 0.0f;
      if (bias != nullptr)
        for (uint64_t i = 0; i < len; ++i) row[i] += b;
      if (relu)
        for (uint64_t i = 0; i < len; ++i) row[i] = row[i] < 0.0f ? 0.0f : row[i];
    }
  });
}

// y = y + z, then the Relu operator's 0 > v ? 0 : v: the residual block's
// Add and Relu, for the bodies that do not take a residual in their tiles.
void add_residual(float* y, const float* z, uint64_t count, bool relu) {
  const uint64_t chunk = std::max<uint64_t>(1, kParallelGrain);
  parallel_for((count + chunk - 1) / chunk, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin * chunk; i < std::min(count, end * chunk); ++i) {
      const float v = y[i] + z[i];
      y[i] = relu && 0.0f > v ? 0.0f : v;
    }
  });
}

}  // namespace

bool conv_prefers_gemm(std::span<const uint64_t> w_shape, std::span<const uint64_t> y_shape) {
  if (w_shape.size() < 3 || y_shape.size() < 3) return false;
  for (size_t i = 2; i < w_shape.size(); ++i)
    if (w_shape[i] != 1) return false;
  uint64_t out = 1;
  for (size_t i = 2; i < y_shape.size(); ++i) out *= y_shape[i];
  return w_shape[0] * w_shape[1] > 16384 && out <= 6 * w_shape[1];
}

namespace {

// im2col of output rows [oh0, oh1): the buffer holds K rows of
// (oh1 - oh0) * OW columns.
// With unit column stride and output rows as wide as input rows, the rows
// of one kernel offset are one contiguous run of the input plane, shifted:
// one copy per block, then the columns that wrapped around the row ends are
// zeroed.
void im2col_row_run(const float* plane, const Conv2dShape& s, uint64_t kh, uint64_t kw, uint64_t oh0, uint64_t oh1,
                    float* dst) {
  const int64_t pt = static_cast<int64_t>(s.pad_top), reach = static_cast<int64_t>(kh * s.dh);
  const int64_t lo = std::max<int64_t>(static_cast<int64_t>(oh0), pt - reach);
  const int64_t hi = std::min<int64_t>(static_cast<int64_t>(oh1), static_cast<int64_t>(s.h) + pt - reach);
  const uint64_t W = s.w;
  if (hi <= lo) {
    std::memset(dst, 0, (oh1 - oh0) * W * sizeof(float));
    return;
  }
  if (lo > static_cast<int64_t>(oh0)) std::memset(dst, 0, (static_cast<uint64_t>(lo) - oh0) * W * sizeof(float));
  if (static_cast<uint64_t>(hi) < oh1)
    std::memset(dst + (static_cast<uint64_t>(hi) - oh0) * W, 0, (oh1 - static_cast<uint64_t>(hi)) * W * sizeof(float));
  const int64_t off = static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left);
  const int64_t total = static_cast<int64_t>(s.h * W);
  int64_t from = (lo + reach - pt) * static_cast<int64_t>(W) + off;
  int64_t to = (hi + reach - pt) * static_cast<int64_t>(W) + off;
  float* out = dst + (static_cast<uint64_t>(lo) - oh0) * W;
  // The ends that fall before or after the plane are wrapped columns.
  const int64_t skip = from < 0 ? -from : 0;
  const int64_t stop = to > total ? total : to;
  if (stop > from + skip) std::memcpy(out + skip, plane + from + skip, static_cast<size_t>(stop - from - skip) * sizeof(float));
  const auto span = conv_direct::valid_columns(s, kw);
  for (int64_t oh = lo; oh < hi; ++oh) {
    float* row = out + static_cast<uint64_t>(oh - lo) * W;
    for (uint64_t ow = 0; ow < span.first; ++ow) row[ow] = 0.0f;
    for (uint64_t ow = span.second; ow < W; ++ow) row[ow] = 0.0f;
  }
}

void im2col_rows(const float* image, uint64_t channels, const Conv2dShape& s, uint64_t oh0, uint64_t oh1,
                 uint64_t r0, uint64_t r1, float* columns) {
  const uint64_t width = (oh1 - oh0) * s.ow;
  const bool runs = s.sw == 1 && s.sh == 1 && s.ow == s.w;
  for (uint64_t r = r0; r < r1; ++r) {
    const uint64_t kw = r % s.kw, kh = (r / s.kw) % s.kh, c = r / (s.kw * s.kh);
    if (c >= channels) break;
    const float* src = image + c * s.h * s.w;
    float* dst = columns + r * width;
    if (runs) {
      im2col_row_run(src, s, kh, kw, oh0, oh1, dst);
      continue;
    }
    const auto span = conv_direct::valid_columns(s, kw);
    const int64_t col_off = static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left);
    for (uint64_t oh = oh0; oh < oh1; ++oh) {
      float* out = dst + (oh - oh0) * s.ow;
      const int64_t ih = static_cast<int64_t>(oh * s.sh + kh * s.dh) - static_cast<int64_t>(s.pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(s.h)) {
        std::memset(out, 0, s.ow * sizeof(float));
        continue;
      }
      const float* in = src + static_cast<uint64_t>(ih) * s.w;
      for (uint64_t ow = 0; ow < span.first; ++ow) out[ow] = 0.0f;
      if (s.sw == 1) {
        if (span.second > span.first)
          std::memcpy(out + span.first, in + static_cast<int64_t>(span.first) + col_off,
                      (span.second - span.first) * sizeof(float));
      } else {
        for (uint64_t ow = span.first; ow < span.second; ++ow) out[ow] = in[static_cast<int64_t>(ow * s.sw) + col_off];
      }
      for (uint64_t ow = span.second; ow < s.ow; ++ow) out[ow] = 0.0f;
    }
  }
}

// Bias and ReLU over a block of `rows` rows, `cols` wide, `ld` apart.
void epilogue_block(float* y, uint64_t rows, uint64_t cols, uint64_t ld, const float* bias, bool relu) {
  if (bias == nullptr && !relu) return;
  for (uint64_t r = 0; r < rows; ++r) {
    float* row = y + r * ld;
    const float b = bias != nullptr ? bias[r] : 0.0f;
    if (bias != nullptr)
      for (uint64_t i = 0; i < cols; ++i) row[i] += b;
    if (relu)
      for (uint64_t i = 0; i < cols; ++i) row[i] = row[i] < 0.0f ? 0.0f : row[i];
  }
}

// Columns of one im2col block: enough to amortise packing the weights, few
// enough that the block stays in the second-level cache.
constexpr uint64_t kBlockFloats = 1u << 17;
constexpr uint64_t kMinBlockColumns = 192;

}  // namespace

void conv_im2col(const float* image, uint64_t channels, const Conv2dShape& s, float* columns) {
  const uint64_t rows = channels * s.kh * s.kw, plane = s.oh * s.ow;
  if (rows == 0 || plane == 0) return;
  const uint64_t chunk = std::max<uint64_t>(1, kParallelGrain / plane);
  parallel_for(rows, chunk, [&](uint64_t begin, uint64_t end) {
    im2col_rows(image, channels, s, 0, s.oh, begin * chunk, std::min(rows, end * chunk), columns);
  });
}

void conv_im2col_gemm(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu, float* y) {
  const uint64_t plane = s.oh * s.ow;
  if (s.m == 0 || plane == 0 || s.n == 0) return;
  const uint64_t cg = s.c / s.group, mg = s.m / s.group, kg = cg * s.kh * s.kw;
  if (kg == 0) {
    std::fill(y, y + s.n * s.m * plane, 0.0f);
    for (uint64_t n = 0; n < s.n; ++n) epilogue(y + n * s.m * plane, s.m, plane, bias, 0, relu);
    return;
  }
  if (is_pointwise(s)) {
    // The image itself is the right operand.
    for (uint64_t n = 0; n < s.n; ++n)
      for (uint64_t g = 0; g < s.group; ++g) {
        float* out = y + (n * s.m + g * mg) * plane;
        sgemm(false, false, mg, plane, kg, 1.0f, w + g * mg * kg, kg, x + (n * s.c + g * cg) * s.h * s.w, plane,
              0.0f, out, plane);
        epilogue(out, mg, plane, bias, g * mg, relu);
      }
    return;
  }
  // Blocks of whole output rows, each im2col'd into a per-thread buffer and
  // multiplied while it is still in cache; blocks of all images and groups
  // run in parallel. A small image is one block, and its product spreads
  // over the pool itself.
  // Rows per block: what fits the cache, but no more than gives each
  // thread about four blocks (so that the last round is short), and no
  // fewer than make a useful product.
  const uint64_t threads = process_task_pool().thread_count();
  const uint64_t want_cols = std::max<uint64_t>(kMinBlockColumns, kBlockFloats / kg);
  const uint64_t cache_rows = std::max<uint64_t>(1, (want_cols + s.ow - 1) / s.ow);
  const uint64_t spread_rows = std::max<uint64_t>(1, (s.oh + 4 * threads - 1) / (4 * threads));
  const uint64_t min_rows = (64 + s.ow - 1) / s.ow;
  const uint64_t block_rows =
      std::min<uint64_t>(s.oh, std::max<uint64_t>(min_rows, std::min<uint64_t>(cache_rows, spread_rows)));
  const uint64_t blocks_per_image = (s.oh + block_rows - 1) / block_rows;
  const uint64_t jobs = s.n * s.group * blocks_per_image;
  auto job = [&](uint64_t j) {
    const uint64_t b = j % blocks_per_image, g = (j / blocks_per_image) % s.group, n = j / (blocks_per_image * s.group);
    const uint64_t oh0 = b * block_rows, oh1 = std::min(s.oh, oh0 + block_rows), cols = (oh1 - oh0) * s.ow;
    const float* image = x + (n * s.c + g * cg) * s.h * s.w;
    float* out = y + (n * s.m + g * mg) * plane + oh0 * s.ow;
    thread_local AlignedFloats columns;
    columns.reserve_discard(kg * cols);
    im2col_rows(image, cg, s, oh0, oh1, 0, kg, columns.data());
    sgemm(false, false, mg, cols, kg, 1.0f, w + g * mg * kg, kg, columns.data(), cols, 0.0f, out, plane);
    epilogue_block(out, mg, cols, plane, bias != nullptr ? bias + g * mg : nullptr, relu);
  };
  if (jobs < threads) {
    // Too few blocks to occupy the pool: whole images, with the product
    // itself spread over the pool.
    thread_local AlignedFloats columns;
    columns.reserve_discard(kg * plane);
    for (uint64_t n = 0; n < s.n; ++n)
      for (uint64_t g = 0; g < s.group; ++g) {
        float* out = y + (n * s.m + g * mg) * plane;
        conv_im2col(x + (n * s.c + g * cg) * s.h * s.w, cg, s, columns.data());
        sgemm(false, false, mg, plane, kg, 1.0f, w + g * mg * kg, kg, columns.data(), plane, 0.0f, out, plane);
        epilogue(out, mg, plane, bias, g * mg, relu);
      }
    return;
  }
  parallel_for(jobs, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t j = first; j < end; ++j) job(j);
  });
}

Conv2dShape conv_shape4(const ConvPlan& plan) {
  const auto& xs = plan.x_shape;
  const auto& ws = plan.w_shape;
  const auto& ys = plan.y_shape;
  const bool one_d = xs.size() == 3;
  Conv2dShape s{};
  s.n = xs[0];
  s.c = xs[1];
  s.h = one_d ? 1 : xs[2];
  s.w = xs.back();
  s.m = ws[0];
  s.kh = one_d ? 1 : ws[2];
  s.kw = ws.back();
  s.oh = one_d ? 1 : ys[2];
  s.ow = ys.back();
  s.sh = one_d ? 1 : plan.strides[0];
  s.sw = plan.strides.back();
  s.dh = one_d ? 1 : plan.dilations[0];
  s.dw = plan.dilations.back();
  s.pad_top = one_d ? 0 : plan.pads[0];
  s.pad_left = one_d ? plan.pads[0] : plan.pads[1];
  s.group = plan.group;
  return s;
}

bool conv_is_depthwise(const Conv2dShape& s) { return s.group >= 2 && s.group == s.c && s.group == s.m; }

namespace {

// Whether the depthwise planes go sixteen at a time as the vector lanes.
bool depthwise_as_lanes(const Conv2dShape& s) {
  return conv_direct::window_kernels() != nullptr && s.kh * s.kw >= 1 && s.kh * s.kw <= 64 && s.h * s.w <= 16384;
}

// 3x3 kernels with one of padding before, at stride 1 keeping the plane's
// size or at stride 2 over rows of at most 32 outputs, run down each plane,
// every input row read once for the output rows that take it, rather than
// sixteen planes side by side.
bool depthwise3x3_down(const Conv2dShape& s) {
  const auto* k = conv_direct::window_kernels();
  if (k == nullptr || k->depthwise3x3 == nullptr || s.kh != 3 || s.kw != 3 || s.dh != 1 || s.dw != 1 ||
      s.pad_top != 1 || s.pad_left != 1)
    return false;
  if (s.sh == 1 && s.sw == 1) return s.oh == s.h && s.ow == s.w;
  return s.sh == 2 && s.sw == 2 && 2 * s.oh < s.h + 2 && 2 * s.ow < s.w + 2 && s.ow <= 32;
}

// The depthwise planes with the narrow body's lane table worked out.
void depthwise_planes(const Conv2dShape& s, const conv_direct::DepthwiseLaneTable& table, const float* x,
                      const float* w, const float* bias, bool relu, float* y) {
  const uint64_t planes = s.n * s.c, in_plane = s.h * s.w, out_plane = s.oh * s.ow;
  if (planes == 0 || out_plane == 0) return;
  const auto body = conv_direct::depthwise_plane_fn();
  const conv_direct::DepthwiseLanes lanes = table.lanes();
  const uint64_t work = out_plane * s.kh * s.kw;
  // At least two chunks per thread where the planes allow: the late layers'
  // small planes would otherwise leave threads idle.
  const uint64_t threads = process_task_pool().thread_count();
  auto chunk_of = [&](uint64_t items, uint64_t item_work) {
    uint64_t chunk = std::max<uint64_t>(1, kParallelGrain / std::max<uint64_t>(item_work, 1));
    if (threads > 1) chunk = std::max<uint64_t>(1, std::min(chunk, (items + 2 * threads - 1) / (2 * threads)));
    return chunk;
  };
  // Down the plane the planes are the only split: with fewer planes than
  // threads, the bodies below also split the output rows.
  if (depthwise3x3_down(s) && planes >= threads) {
    const uint64_t chunk = chunk_of(planes, work);
    parallel_for(planes, chunk, [&](uint64_t begin, uint64_t end) {
      const uint64_t p = begin * chunk;
      conv_direct::window_kernels()->depthwise3x3(s, x + p * in_plane, w, bias, relu, p, std::min(planes, end * chunk) - p,
                                                 y + p * out_plane);
    });
    return;
  }
  if (depthwise_as_lanes(s)) {
    // Sixteen planes at a time as the vector lanes.
    // Too few groups for the threads: their output rows split as well.
    const uint64_t groups = (planes + 15) / 16;
    const uint64_t splits = threads > 1 && groups < 2 * threads ? std::min(s.oh, (2 * threads + groups - 1) / groups) : 1;
    const uint64_t items = groups * splits, chunk = chunk_of(items, 16 * work / splits);
    parallel_for(items, chunk, [&](uint64_t begin, uint64_t end) {
      thread_local AlignedFloats scratch;
      scratch.reserve_discard(16 * (in_plane + out_plane));
      for (uint64_t i = begin * chunk; i < std::min(items, end * chunk); ++i) {
        const uint64_t p = 16 * (i / splits), part = i % splits;
        conv_direct::window_kernels()->depthwise_channels(s, x + p * in_plane, w, bias, relu, p, std::min<uint64_t>(16, planes - p),
                                               part * s.oh / splits, (part + 1) * s.oh / splits, y + p * out_plane,
                                               scratch.data());
      }
    });
    return;
  }
  const uint64_t chunk = chunk_of(planes, work);
  parallel_for(planes, chunk, [&](uint64_t begin, uint64_t end) {
    for (uint64_t p = begin * chunk; p < std::min(planes, end * chunk); ++p) {
      const uint64_t c = p % s.c;
      const float b = bias != nullptr ? bias[c] : 0.0f;
      if (table.blocks != 0) {
        conv_direct::window_kernels()->depthwise_plane(s, lanes, x + p * in_plane, w + c * s.kh * s.kw, b, relu,
                                            y + p * out_plane);
      } else {
        body(s, x + p * in_plane, w + c * s.kh * s.kw, b, relu, y + p * out_plane);
      }
    }
  });
}

}  // namespace

void conv_depthwise(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu, float* y) {
  depthwise_planes(s, conv_direct::depthwise_lane_table(s), x, w, bias, relu, y);
}

void conv_reference(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu, float* y) {
  const uint64_t cg = s.c / s.group, mg = s.m / s.group;
  for (uint64_t n = 0; n < s.n; ++n)
    for (uint64_t m = 0; m < s.m; ++m) {
      const uint64_t g = m / mg;
      for (uint64_t oh = 0; oh < s.oh; ++oh)
        for (uint64_t ow = 0; ow < s.ow; ++ow) {
          double acc = bias != nullptr ? bias[m] : 0.0;
          for (uint64_t ci = 0; ci < cg; ++ci)
            for (uint64_t kh = 0; kh < s.kh; ++kh)
              for (uint64_t kw = 0; kw < s.kw; ++kw) {
                const int64_t ih = static_cast<int64_t>(oh * s.sh + kh * s.dh) - static_cast<int64_t>(s.pad_top);
                const int64_t iw = static_cast<int64_t>(ow * s.sw + kw * s.dw) - static_cast<int64_t>(s.pad_left);
                if (ih < 0 || iw < 0 || ih >= static_cast<int64_t>(s.h) || iw >= static_cast<int64_t>(s.w)) continue;
                acc += static_cast<double>(x[((n * s.c + g * cg + ci) * s.h + static_cast<uint64_t>(ih)) * s.w +
                                             static_cast<uint64_t>(iw)]) *
                       w[((m * cg + ci) * s.kh + kh) * s.kw + kw];
              }
          float v = static_cast<float>(acc);
          if (relu && v < 0.0f) v = 0.0f;
          y[((n * s.m + m) * s.oh + oh) * s.ow + ow] = v;
        }
    }
}

namespace {

class ConvKernel final : public FrontEndKernel<ConvKernel> {
 public:
  explicit ConvKernel(ConvPlan plan) : plan_(std::move(plan)), residual_in_place_(residual_in_place(plan_)) {}
  const ConvPlan& plan() const { return plan_; }

  void set_constant_inputs(std::span<const uint8_t> flags) override {
    weight_constant_ = flags.size() > 1 && (flags[1] & 1) != 0;
    const size_t count = norm_input_count();
    norm_constant_ = plan_.input_norm && flags.size() >= 4 + count &&
                     std::all_of(flags.begin() + 4, flags.begin() + 4 + count, [](uint8_t f) { return (f & 1) != 0; });
  }
  bool can_compute_in_place(size_t input_index) const override { return input_index == 3 && residual_in_place_; }
  ep::EpResult<void> prepare(std::span<const std::optional<ep::ConstantInput>> constant_inputs,
                             const std::shared_ptr<ep::ExecutionProvider>&) override {
    if (constant_inputs.size() > 1 && constant_inputs[1] && constant_inputs[1]->weight_owner != 0 &&
        constant_inputs[1]->weight_key != 0)
      identity_ = WeightIdentity{constant_inputs[1]->weight_owner, constant_inputs[1]->weight_key};
    return {};
  }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    const size_t most = plan_.input_norm ? (plan_.input_affine ? size_t{6} : size_t{8})
                        : plan_.residual ? size_t{4}
                                         : size_t{3};
    if (auto r = check_arity(kConv, Arity{plan_.input_norm ? most : size_t{2}, most, 1}, inputs.size(), outputs.size());
        !r)
      return r;
    const ep::TensorView& x = inputs[0];
    const ep::TensorView& w = inputs[1];
    const ep::TensorView* b = optional_input(inputs, 2);
    const ep::TensorView* z = optional_input(inputs, 3);
    const ep::TensorViewMut& y = outputs[0];
    const DataType t = y.dtype;
    const bool type_ok = (t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16) &&
                         x.dtype == t && w.dtype == t && (b == nullptr || b->dtype == t);
    if (!type_ok)
      return ep::kernel_failed(fmt::format("{}: X, W, optional B, and Y must share f32, f16, or bf16 dtype", kConv));
    if (x.shape != plan_.x_shape || w.shape != plan_.w_shape || y.shape != plan_.y_shape)
      return ep::kernel_failed(fmt::format("{}: runtime shapes X={}, W={}, Y={}; expected X={}, W={}, Y={}", kConv,
                                           shape_text(x.shape), shape_text(w.shape), shape_text(y.shape),
                                           shape_text(plan_.x_shape), shape_text(plan_.w_shape),
                                           shape_text(plan_.y_shape)));
    const uint64_t m = plan_.w_shape[0];
    if (b != nullptr && (b->shape.size() != 1 || b->shape[0] != m))
      return ep::kernel_failed(fmt::format("{}: bias must have shape [{}], got {}", kConv, m, shape_text(b->shape)));
    // The residual added before the activation (a fused Add or Sum): Y's
    // shape, single precision only, so that it adds to the same value the
    // separate nodes would.
    if (z != nullptr && (t != DataType::Float32 || z->dtype != t || z->shape != plan_.y_shape))
      return ep::kernel_failed(fmt::format("{}: residual Z must be f32 of shape {} like Y, got {} of shape {}", kConv,
                                           shape_text(plan_.y_shape), ir::data_type_name(z->dtype),
                                           shape_text(z->shape)));
    // Half-precision X widened into a buffer kept from run to run.
    thread_local AlignedFloats wide_x;
    auto xv = f32_values_kept(x, wide_x, kConv);
    if (!xv) return tl::unexpected(std::move(xv.error()));
    const Conv2dShape s = shape4();
    std::vector<norm::BatchNormChannel> fresh_channels;
    std::span<const norm::BatchNormChannel> norm_channels;
    if (plan_.input_norm) {
      auto r = norm_channels_for(inputs, t, s.c, fresh_channels);
      if (!r) return tl::unexpected(std::move(r.error()));
      norm_channels = *r;
    }
    const bool depthwise = conv_is_depthwise(s);
    // The packed product reads only the packed weights: a constant weight
    // is packed once (or found packed under its identity, its own bytes
    // perhaps given up) and never read again.
    std::shared_ptr<const ConvPackedWeights> packed;
    if (!depthwise && conv_gemm_available() && weight_constant_) {
      if (auto r = constant_packed_weights(w, s); !r) return tl::unexpected(std::move(r.error()));
      if (packed_addr_ == w.base()) packed = packed_;
    }
    std::optional<ep::F32Values> wv;
    if (packed == nullptr) {
      auto r = w.to_f32_values(kConv);
      if (!r) return tl::unexpected(std::move(r.error()));
      wv.emplace(std::move(*r));
    }
    std::optional<ep::F32Values> bv;
    if (b != nullptr) {
      auto r = b->to_f32_values(kConv);
      if (!r) return tl::unexpected(std::move(r.error()));
      bv.emplace(std::move(*r));
    }
    const uint64_t total = s.n * s.m * s.oh * s.ow;
    // A contiguous Float32 Y is written in place; it is touched only once
    // every check above has passed.
    const bool direct = t == DataType::Float32 && y.is_contiguous() && y.check_access();
    // Every body writes each element of its output: the staging buffer of
    // another Y is kept from run to run and never zeroed.
    thread_local AlignedFloats staged;
    float* out = nullptr;
    if (direct) {
      out = y.base_as<float>();
    } else {
      staged.reserve_discard(total);
      out = staged.data();
    }
    std::optional<ep::F32Values> zv;
    if (z != nullptr) {
      auto r = z->to_f32_values(kConv);
      if (!r) return tl::unexpected(std::move(r.error()));
      zv.emplace(std::move(*r));
    }
    const float* bias = bv ? bv->data() : nullptr;
    const float* residual = zv ? zv->data() : nullptr;
    // The normalisation folded in: taken by the product as it packs X where
    // it can, else applied to a copy of X first.
    const float* xs = xv->data();
    std::optional<ConvInputNorm> in_product;
    if (plan_.input_norm) {
      if (!depthwise && conv_gemm_takes_input_norm(s, conv_weight_layout(s))) {
        in_product = ConvInputNorm{norm_channels.data(), plan_.input_norm_relu, plan_.input_affine};
      } else {
        // Kept from run to run and never zeroed: every element is written
        // below (a fresh zeroed vector would cost every layer a serial fill
        // and its page faults).
        thread_local AlignedFloats normalised;
        normalised.reserve_discard(xv->size());
        norm::batch_norm_planes(xs, normalised.data(), s.n * s.c, s.h * s.w, norm_channels, plan_.input_norm_relu);
        xs = normalised.data();
      }
    }
    const ConvInputNorm* norm = in_product ? &*in_product : nullptr;
    // Bodies without a residual in their tiles leave the ReLU to the
    // residual pass.
    const bool body_relu = plan_.relu && residual == nullptr;
    bool residual_done = false;
    // A folded channel shuffle: the packed product stores each row where the
    // shuffle puts it; the other bodies write the plain result into scratch,
    // which is then copied over.
    const uint64_t shuffle = plan_.output_shuffle;
    float* const final_out = out;
    if (shuffle > 1 && (depthwise || !conv_gemm_available())) {
      thread_local AlignedFloats plain;
      plain.reserve_discard(total);
      out = plain.data();
    }
    if (depthwise) {
      // The narrow body's lanes depend on the shapes only: worked out once.
      std::call_once(lanes_once_, [&] {
        if (!depthwise_as_lanes(s)) lanes_ = conv_direct::depthwise_lane_table(s);
      });
      depthwise_planes(s, lanes_, xs, wv->data(), bias, body_relu, out);
    } else if (packed != nullptr) {
      conv_gemm_packed(s, *packed, xs, bias, plan_.relu, out, residual, norm, shuffle);
      residual_done = true;
    } else if (conv_gemm_available()) {
      conv_gemm_packed(s, *run_packed_weights(s, wv->data()), xs, bias, plan_.relu, out, residual, norm, shuffle);
      residual_done = true;
    } else {
      conv_im2col_gemm(s, xs, wv->data(), bias, body_relu, out);
    }
    if (residual != nullptr && !residual_done) add_residual(out, residual, total, plan_.relu);
    if (out != final_out) {
      shuffle_channels(out, final_out, s.n, shuffle, s.m / shuffle, s.oh * s.ow);
    }
    if (direct) return {};
    return write_f32_values(y, std::span<const float>(final_out, total), kConv);
  }

 private:
  Conv2dShape shape4() const { return conv_shape4(plan_); }

  size_t norm_input_count() const { return plan_.input_affine ? 2 : 4; }

  std::array<const void*, 4> norm_input_bases(std::span<const ep::TensorView> inputs) const {
    std::array<const void*, 4> bases{};
    for (size_t i = 0; i < norm_input_count(); ++i)
      if (const ep::TensorView* v = optional_input(inputs, 4 + i)) bases[i] = v->base();
    return bases;
  }

  // Constant normalisation inputs give the same channels on every run:
  // worked out on the first and kept for the buffers they came from (else a
  // serial pass over every channel, a square root each, ran before each
  // product while the pool waited). Others go into `fresh`.
  ep::EpResult<std::span<const norm::BatchNormChannel>> norm_channels_for(
      std::span<const ep::TensorView> inputs, DataType t, uint64_t c,
      std::vector<norm::BatchNormChannel>& fresh) const {
    if (norm_constant_ && t == DataType::Float32) {
      std::call_once(norm_once_, [&] {
        auto r = input_norm_channels(inputs, t, c);
        if (!r) return;
        norm_kept_ = std::move(*r);
        norm_bases_ = norm_input_bases(inputs);
        norm_kept_valid_ = true;
      });
      if (norm_kept_valid_ && norm_bases_ == norm_input_bases(inputs))
        return std::span<const norm::BatchNormChannel>(norm_kept_);
    }
    auto r = input_norm_channels(inputs, t, c);
    if (!r) return tl::unexpected(std::move(r.error()));
    fresh = std::move(*r);
    return std::span<const norm::BatchNormChannel>(fresh);
  }

  // The folded normalisation's constants per channel of X: the divisor is
  // the square root of the variance plus epsilon, taken once per channel as
  // the BatchNormalization kernel takes it. A scale and shift are a mean of
  // 0 and a divisor of 1, which give x back exactly.
  ep::EpResult<std::vector<norm::BatchNormChannel>> input_norm_channels(std::span<const ep::TensorView> inputs,
                                                                        DataType t, uint64_t c) const {
    constexpr const char* kNames[4] = {"scale", "B", "mean", "var"};
    if (t != DataType::Float32)
      return ep::kernel_failed(fmt::format("{}: a folded normalisation needs f32 X, got {}", kConv,
                                           ir::data_type_name(t)));
    const size_t count = norm_input_count();
    std::optional<ep::F32Values> values[4];
    for (size_t i = 0; i < count; ++i) {
      const ep::TensorView* v = optional_input(inputs, 4 + i);
      // A scale and shift may keep their per-channel broadcast shape
      // ([C, 1, 1] or [1, C, 1, 1]): one extent of C, the others 1.
      bool fits = v != nullptr && v->dtype == DataType::Float32 && v->shape.size() == 1 && v->shape[0] == c;
      if (plan_.input_affine && v != nullptr && v->dtype == DataType::Float32) {
        const auto wide = std::count_if(v->shape.begin(), v->shape.end(), [](uint64_t d) { return d != 1; });
        const auto channels = std::count(v->shape.begin(), v->shape.end(), c);
        fits = !v->shape.empty() && (c == 1 ? wide == 0 : wide == 1 && channels >= 1);
      }
      if (!fits)
        return ep::kernel_failed(fmt::format("{}: normalisation {} must be f32 of shape [{}]", kConv, kNames[i], c));
      auto r = v->to_f32_values(kConv);
      if (!r) return tl::unexpected(std::move(r.error()));
      values[i].emplace(std::move(*r));
    }
    const float* scale = values[0]->data();
    const float* shift = values[1]->data();
    std::vector<norm::BatchNormChannel> channels(c);
    for (uint64_t i = 0; i < c; ++i)
      channels[i] = plan_.input_affine
                        ? norm::BatchNormChannel{0.0f, 1.0f, scale[i], shift[i]}
                        : norm::BatchNormChannel{values[2]->data()[i],
                                                 std::sqrt(values[3]->data()[i] + plan_.input_norm_epsilon),
                                                 scale[i], shift[i]};
    return channels;
  }

  // The packed copy of the constant weight, made (or found under the
  // weight's identity) on the first run, for the weight buffer it was made
  // from.
  ep::EpResult<void> constant_packed_weights(const ep::TensorView& w, const Conv2dShape& s) const {
    ep::EpResult<void> result;
    std::call_once(packed_once_, [&] {
      const ConvWeightLayout layout = conv_weight_layout(s);
      packed_addr_ = w.base();
      if (identity_) packed_ = find_conv_weights(*identity_, layout);
      if (packed_ != nullptr) return;
      // A copy in another layout, made at build for extents the session
      // could not know (the original's bytes perhaps given up), is read
      // value for value into this layout.
      if (auto other = identity_ ? find_unpackable_conv_weights(*identity_) : nullptr) {
        packed_ = cache_conv_weights(*identity_, layout, *other, PackTime::Run);
        return;
      }
      auto wv = w.to_f32_values(kConv);
      if (!wv) {
        result = tl::unexpected(std::move(wv.error()));
        packed_addr_ = nullptr;
        return;
      }
      // Shared under the weight's identity: kernels of the same node for
      // other batch sizes read the same copy.
      packed_ = identity_ ? cache_conv_weights(*identity_, layout, wv->data(), PackTime::Run)
                          : conv_pack_weights(layout, wv->data(), PackTime::Run);
    });
    return result;
  }

  // A weight the run computes, packed for this run. The copy stays with the
  // kernel so that the next run packs into the same pages: a fresh block
  // every run would fault its pages in again (a positional layer whose
  // weight the graph normalises, for one). A run that finds the kept copy in
  // use packs into a block of its own.
  std::shared_ptr<const ConvPackedWeights> run_packed_weights(const Conv2dShape& s, const float* w) const {
    std::unique_lock lock(run_packed_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return conv_pack_weights(conv_weight_layout(s), w, PackTime::Run);
    run_packed_ = conv_pack_run_weights(conv_weight_layout(s), w, std::move(run_packed_));
    return run_packed_;
  }

  // Y may take the buffer of a fused residual Z that dies here where the
  // packed product reads each element of Z before it writes that element
  // (not the depthwise and fallback bodies, which add Z afterwards).
  static bool residual_in_place(const ConvPlan& plan) {
    if (!plan.residual || !conv_gemm_available()) return false;
    const Conv2dShape s = conv_shape4(plan);
    return !conv_is_depthwise(s) && conv_gemm_output_may_overwrite_residual(conv_weight_layout(s));
  }

  ConvPlan plan_;
  bool residual_in_place_ = false;
  bool weight_constant_ = false;
  bool norm_constant_ = false;
  std::optional<WeightIdentity> identity_;
  mutable std::once_flag norm_once_;
  mutable bool norm_kept_valid_ = false;
  mutable std::array<const void*, 4> norm_bases_{};
  mutable std::vector<norm::BatchNormChannel> norm_kept_;
  mutable std::once_flag packed_once_;
  mutable const void* packed_addr_ = nullptr;
  mutable std::shared_ptr<const ConvPackedWeights> packed_;
  mutable std::mutex run_packed_mu_;
  mutable std::shared_ptr<const ConvPackedWeights> run_packed_;
  mutable std::once_flag lanes_once_;
  mutable conv_direct::DepthwiseLaneTable lanes_;
};

}  // namespace

std::unique_ptr<ep::Kernel> make_conv_kernel(ConvPlan plan) {
  const size_t r = plan.x_shape.size();
  if ((r != 3 && r != 4) || plan.w_shape.size() != r || plan.y_shape.size() != r || plan.strides.size() != r - 2 ||
      plan.dilations.size() != r - 2 || plan.pads.size() != 2 * (r - 2) || plan.group == 0)
    throw support::InternalError("make_conv_kernel: inconsistent plan");
  return std::make_unique<ConvKernel>(std::move(plan));
}

const ConvPlan* conv_kernel_plan(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<ConvKernel>();
  return k != nullptr ? &k->plan() : nullptr;
}

}  // namespace ostrel::cpu
