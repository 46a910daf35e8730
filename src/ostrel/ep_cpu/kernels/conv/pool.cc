// AveragePool, MaxPool (with Indices), LpPool and the three global pools.
// Windows are visited in row-major kernel order with padding positions
// skipped; every (batch, channel) plane is independent, so planes are spread
// over the task pool.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <type_traits>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {
namespace {

enum class PoolKind : uint8_t { Average = 0, Lp = 1, Max = 2 };
enum class PoolPad : uint8_t { NotSet = 0, SameUpper = 1, SameLower = 2, Valid = 3 };

constexpr std::string_view kPool = "Pool";
constexpr uint64_t kPlaneGrain = grain::kGather.chunk;

struct PoolAttributes {
  std::vector<int64_t> kernel_shape, strides, dilations, pads;
  PoolPad auto_pad = PoolPad::NotSet;
  bool ceil_mode = false;
};

ep::EpResult<std::vector<int64_t>> positive_list(const ep::KernelNodeInfo& node, std::string_view name, size_t n) {
  auto list = ints_attribute(node, name);
  if (!list) return std::vector<int64_t>(n, 1);
  bool ok = list->size() == n;
  for (int64_t v : *list) ok = ok && v >= 1;
  if (!ok) return ep::kernel_failed(fmt::format("Pool: {} must contain {} positive values", name, n));
  return *list;
}

ep::EpResult<PoolAttributes> parse_pool_attributes(const ep::KernelNodeInfo& node, size_t n) {
  PoolAttributes a;
  auto ks = ints_attribute(node, "kernel_shape");
  if (!ks) return ep::kernel_failed("Pool: kernel_shape is required");
  bool ok = ks->size() == n;
  for (int64_t v : *ks) ok = ok && v >= 1;
  if (!ok) return ep::kernel_failed(fmt::format("Pool: kernel_shape must contain {} positive values", n));
  a.kernel_shape = std::move(*ks);
  if (auto pads = ints_attribute(node, "pads")) {
    ok = pads->size() == 2 * n;
    for (int64_t v : *pads) ok = ok && v >= 0;
    if (!ok) return ep::kernel_failed(fmt::format("Pool: pads must contain {} * 2 non-negative values", n));
    a.pads = std::move(*pads);
  } else {
    a.pads.assign(2 * n, 0);
  }
  auto strides = positive_list(node, "strides", n);
  if (!strides) return tl::unexpected(strides.error());
  a.strides = std::move(*strides);
  auto dilations = positive_list(node, "dilations", n);
  if (!dilations) return tl::unexpected(dilations.error());
  a.dilations = std::move(*dilations);
  if (auto text = string_attribute(node, "auto_pad")) {
    if (*text == "NOTSET") a.auto_pad = PoolPad::NotSet;
    else if (*text == "SAME_UPPER") a.auto_pad = PoolPad::SameUpper;
    else if (*text == "SAME_LOWER") a.auto_pad = PoolPad::SameLower;
    else if (*text == "VALID") a.auto_pad = PoolPad::Valid;
    else return ep::kernel_failed(fmt::format("Pool: unsupported auto_pad {}", *text));
  }
  a.ceil_mode = flag_attribute(node, "ceil_mode");
  return a;
}

// Floor and ceiling of a / b for b > 0.
__int128 floor_div(__int128 a, __int128 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
__int128 ceil_div(__int128 a, __int128 b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

struct AxisGeometry {
  int64_t in, out, begin, kernel, stride, dilation, end;
};

// Output extents and effective pads; the same window arithmetic as shape
// inference, so the executor's output and the kernel agree. None when an
// extent leaves the signed 64-bit range.
std::optional<std::vector<AxisGeometry>> pool_geometry(const PoolAttributes& a, std::span<const uint64_t> spatial) {
  std::vector<AxisGeometry> g(spatial.size());
  const size_t n = spatial.size();
  for (size_t i = 0; i < n; ++i) {
    if (spatial[i] > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const __int128 in = static_cast<__int128>(spatial[i]), s = a.strides[i];
    const __int128 e = static_cast<__int128>(a.kernel_shape[i] - 1) * a.dilations[i] + 1;
    __int128 out = 0, begin = 0, end = 0;
    switch (a.auto_pad) {
      case PoolPad::SameUpper:
      case PoolPad::SameLower: {
        out = ceil_div(in, s);
        const __int128 need = (out > 0 ? out - 1 : 0) * s + e - in;
        const __int128 total = need > 0 ? need : 0;
        begin = a.auto_pad == PoolPad::SameUpper ? total / 2 : total - total / 2;
        end = total - begin;
        break;
      }
      case PoolPad::Valid: {
        const __int128 q = floor_div(in - e, s);
        out = (q < -1 ? -1 : q) + 1;
        break;
      }
      case PoolPad::NotSet: {
        begin = a.pads[i];
        end = a.pads[n + i];
        const __int128 d = in + a.pads[i] + a.pads[n + i] - e;
        if (!a.ceil_mode) {
          const __int128 q = floor_div(d, s);
          out = (q < -1 ? -1 : q) + 1;
        } else {
          __int128 c = ceil_div(d, s);
          if (c < -1) c = -1;
          out = c == -1 ? 0 : (c * s >= in + begin ? c : c + 1);
        }
        break;
      }
    }
    if (out > INT64_MAX || begin > INT64_MAX || end > INT64_MAX) return std::nullopt;
    g[i] = AxisGeometry{static_cast<int64_t>(in), static_cast<int64_t>(out), static_cast<int64_t>(begin),
                        a.kernel_shape[i], a.strides[i], a.dilations[i], static_cast<int64_t>(end)};
  }
  return g;
}

float int_pow(float base, uint32_t p) {
  float result = 1.0f;
  while (p != 0) {
    if ((p & 1u) != 0) result *= base;
    p >>= 1;
    if (p != 0) base *= base;
  }
  return result;
}

// Planes per chunk of the parallel loop: enough outputs to pay for a task,
// but at least two chunks per thread where the planes allow (the small
// planes of late layers would otherwise leave threads idle).
uint64_t plane_chunk(uint64_t planes, uint64_t out_plane) {
  const uint64_t threads = process_task_pool().thread_count();
  uint64_t chunk = std::max<uint64_t>(1, kPlaneGrain / std::max<uint64_t>(out_plane, 1));
  if (threads > 1) chunk = std::max<uint64_t>(1, std::min(chunk, (planes + 2 * threads - 1) / (2 * threads)));
  return chunk;
}

class PoolKernel final : public FrontEndKernel<PoolKernel> {
 public:
  PoolKernel(PoolAttributes attrs, PoolKind kind, bool flag, uint32_t p)
      : a_(std::move(attrs)), kind_(kind), flag_(flag), p_(p) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kPool, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& x = inputs[0];
    if (x.shape.size() < 3) return ep::kernel_failed("Pool: input must have rank >= 3");
    const size_t n = a_.kernel_shape.size();
    // The attribute lists fit the rank the kernel was created for only.
    if (x.shape.size() != n + 2)
      return ep::kernel_failed(
          fmt::format("Pool: input rank {} differs from rank {} the kernel was created for", x.shape.size(), n + 2));
    if (outputs.size() > 2) return ep::kernel_failed("MaxPool: supports at most two outputs");
    if (outputs.size() == 2 && kind_ != PoolKind::Max)
      return ep::kernel_failed("AveragePool and LpPool have exactly one output");
    auto geo = pool_geometry(a_, std::span<const uint64_t>(x.shape).subspan(2));
    std::vector<uint64_t> expected = {x.shape[0], x.shape[1]};
    if (geo)
      for (const auto& g : *geo) expected.push_back(static_cast<uint64_t>(g.out));
    if (!geo || outputs[0].shape != expected)
      return ep::kernel_failed(fmt::format("Pool: output shape {} does not match expected {}",
                                           shape_text(outputs[0].shape), shape_text(expected)));
    const bool indices = outputs.size() == 2;
    if (indices && (outputs[1].dtype != ir::DataType::Int64 || outputs[1].shape != expected))
      return ep::kernel_failed("MaxPool: Indices must be an Int64 tensor with the output shape");
    auto xv = x.to_f32_values(kPool);
    if (!xv) return tl::unexpected(std::move(xv.error()));

    const uint64_t planes = x.shape[0] * x.shape[1];
    uint64_t in_plane = 1, out_plane = 1;
    for (size_t i = 0; i < n; ++i) {
      in_plane *= x.shape[2 + i];
      out_plane *= expected[2 + i];
    }
    // A contiguous Float32 Y is written in place (all checks have passed).
    ep::TensorViewMut& yv = outputs[0];
    const bool direct = yv.dtype == ir::DataType::Float32 && yv.is_contiguous() && yv.check_access();
    std::vector<float> buffer(direct ? 0 : planes * out_plane);
    float* y = direct ? yv.base_as<float>() : buffer.data();
    std::vector<int64_t> idx(indices ? planes * out_plane : 0);
    const std::shared_ptr<const Lanes> lanes =
        n == 2 && kind_ != PoolKind::Lp && !indices && out_plane != 0 ? lane_table(x.shape, *geo) : nullptr;
    const bool max = kind_ == PoolKind::Max;
    const conv_direct::WindowKernels* k = conv_direct::window_kernels();
    const float* divisors = lanes != nullptr && !max ? lanes->divisors.data() : nullptr;
    // A body over whole planes, `count` from x on, split by planes.
    auto by_planes = [&](auto&& body) {
      const uint64_t chunk = plane_chunk(planes, out_plane);
      parallel_for(planes, chunk, [&](uint64_t first, uint64_t end) {
        const uint64_t p = first * chunk;
        body(xv->data() + p * in_plane, std::min(planes, end * chunk) - p, y + p * out_plane);
      });
    };
    if (lanes != nullptr && lanes->s1) {
      by_planes([&](const float* x0, uint64_t count, float* y0) {
        k->pool3x3s1(lanes->shape4, max, divisors, x0, count, y0);
      });
    } else if (lanes != nullptr && lanes->avg3x3s2) {
      by_planes([&](const float* x0, uint64_t count, float* y0) {
        k->pool_avg3x3s2(lanes->shape4, divisors, x0, count, y0);
      });
    } else if (lanes != nullptr && lanes->max3x3s2) {
      by_planes([&](const float* x0, uint64_t count, float* y0) { k->pool_max3x3s2(lanes->shape4, x0, count, y0); });
    } else if (lanes != nullptr && lanes->flat.blocks != 0) {
      // Groups of planes flattened together, then the planes left over one
      // at a time.
      const uint64_t g = lanes->group, groups = g > 1 ? planes / g : 0;
      if (groups != 0) {
        const conv_direct::DepthwiseLanes geo = lanes->flat_group.lanes();
        const uint64_t chunk = plane_chunk(groups, g * out_plane);
        parallel_for(groups, chunk, [&](uint64_t first, uint64_t end) {
          const uint64_t p = first * chunk * g;
          conv_direct::window_kernels()->pool_flat(lanes->shape4, geo, max, max ? nullptr : lanes->group_divisors.data(),
                                        xv->data() + p * in_plane, std::min(groups, end * chunk) - first * chunk,
                                        g * in_plane, g * out_plane, y + p * out_plane);
        });
      }
      const uint64_t done = groups * g, rest = planes - done;
      const conv_direct::DepthwiseLanes geo = lanes->flat.lanes();
      const uint64_t chunk = plane_chunk(rest, out_plane);
      if (rest != 0)
        parallel_for(rest, chunk, [&](uint64_t first, uint64_t end) {
          const uint64_t p = done + first * chunk;
          conv_direct::window_kernels()->pool_flat(lanes->shape4, geo, max, max ? nullptr : lanes->divisors.data(),
                                        xv->data() + p * in_plane, std::min(rest, end * chunk) - first * chunk,
                                        in_plane, out_plane, y + p * out_plane);
        });
    } else if (lanes != nullptr && lanes->rows) {
      by_planes([&](const float* x0, uint64_t count, float* y0) {
        k->pool_rows(lanes->shape4, max, divisors, x0, count, y0);
      });
    } else if (lanes != nullptr) {
      // Sixteen planes at a time as the vector lanes; too few groups for
      // the threads have their output rows split as well.
      const uint64_t threads = process_task_pool().thread_count(), oh = lanes->shape4.oh;
      const uint64_t groups = (planes + 15) / 16;
      const uint64_t splits = threads > 1 && groups < 2 * threads ? std::min(oh, (2 * threads + groups - 1) / groups) : 1;
      const uint64_t items = groups * splits, chunk = plane_chunk(items, 16 * out_plane / splits);
      parallel_for(items, chunk, [&](uint64_t first, uint64_t end) {
        thread_local AlignedFloats scratch;
        scratch.reserve_discard(16 * (in_plane + out_plane));
        for (uint64_t i = first * chunk; i < std::min(items, end * chunk); ++i) {
          const uint64_t p = 16 * (i / splits), part = i % splits;
          conv_direct::window_kernels()->pool_channels(lanes->shape4, max, lanes->divisors.data(), xv->data() + p * in_plane,
                                            std::min<uint64_t>(16, planes - p), part * oh / splits,
                                            (part + 1) * oh / splits, y + p * out_plane, scratch.data());
        }
      });
    } else if (out_plane != 0) {
      const auto table = windows(*geo);
      const uint64_t chunk = plane_chunk(planes, out_plane);
      parallel_for(planes, chunk, [&](uint64_t first, uint64_t end) {
        for (uint64_t p = first * chunk; p < std::min(planes, end * chunk); ++p)
          plane(*geo, table, xv->data() + p * in_plane, p, in_plane, y + p * out_plane,
                indices ? idx.data() + p * out_plane : nullptr);
      });
    }
    if (!direct)
      if (auto w = yv.write_from_f32(kPool, buffer); !w) return w;
    if (indices) return outputs[1].write_i64(idx);
    return {};
  }

 private:
  // Per axis and output index: the window's first input coordinate, the
  // range [lo, hi) of kernel indices that land inside the input, and the
  // number of kernel indices inside the padded extent (the divisor's factor
  // with count_include_pad: a ceil_mode window may run past the end pad).
  struct Window {
    int64_t start, lo, hi, padded;
  };
  static std::vector<std::vector<Window>> windows(const std::vector<AxisGeometry>& g) {
    std::vector<std::vector<Window>> t(g.size());
    for (size_t i = 0; i < g.size(); ++i) {
      t[i].resize(static_cast<size_t>(g[i].out));
      for (int64_t o = 0; o < g[i].out; ++o) {
        // 128-bit: attribute values are the user's.
        const __int128 st = static_cast<__int128>(o) * g[i].stride - g[i].begin;
        const __int128 d = g[i].dilation;
        __int128 lo = st >= 0 ? 0 : (-st + d - 1) / d;
        const __int128 lim = g[i].in - st;  // q*d < lim
        __int128 hi = lim <= 0 ? 0 : (lim + d - 1) / d;
        if (hi > g[i].kernel) hi = g[i].kernel;
        if (lo > hi) lo = hi;
        // The window starts at or after the begin pad, so only the end pad bounds it.
        const __int128 padded_lim = lim + g[i].end;
        __int128 padded = padded_lim <= 0 ? 0 : (padded_lim + d - 1) / d;
        if (padded > g[i].kernel) padded = g[i].kernel;
        // Only a non-empty window reads `start`, and then it lies inside the input.
        t[i][static_cast<size_t>(o)] = {hi > lo ? static_cast<int64_t>(st) : 0, static_cast<int64_t>(lo),
                                        static_cast<int64_t>(hi), static_cast<int64_t>(padded)};
      }
    }
    return t;
  }

  // How the AVX-512 window bodies run one input shape (2-D max and average
  // pools without indices), with the average's divisor per output.
  struct Lanes {
    std::vector<uint64_t> shape;
    bool rows = false;  // the row body, else planes as lanes
    // Unit strides over full-width output rows: the flattened body, for one
    // plane and, where a plane's size is no multiple of sixteen, for
    // `group` planes at once (no partial blocks; their divisors repeated).
    conv_direct::DepthwiseLaneTable flat, flat_group;
    uint64_t group = 1;
    std::vector<float> group_divisors;
    bool max3x3s2 = false, avg3x3s2 = false;
    bool s1 = false;  // 3x3, unit strides, one of padding all round: down the plane
    Conv2dShape shape4;
    std::vector<float> divisors;
  };
  // Input planes up to this size go sixteen at a time through a scratch
  // copy side by side (1 MiB).
  static constexpr uint64_t kMaxChannelPlane = 16384;
  static constexpr uint64_t kMinRowsWidth = 14;

  // The tables for X's shape, worked out on the first call with that shape;
  // null where the window body does not serve the pool.
  std::shared_ptr<const Lanes> lane_table(const std::vector<uint64_t>& shape,
                                          const std::vector<AxisGeometry>& g) const {
    std::lock_guard lock(lanes_mu_);
    if (lanes_checked_ && lanes_shape_ == shape) return lanes_;
    lanes_checked_ = true;
    lanes_shape_ = shape;
    lanes_ = nullptr;
    Conv2dShape s{};
    s.n = shape[0], s.c = shape[1], s.m = shape[1], s.group = shape[1];
    s.h = static_cast<uint64_t>(g[0].in), s.w = static_cast<uint64_t>(g[1].in);
    s.kh = static_cast<uint64_t>(g[0].kernel), s.kw = static_cast<uint64_t>(g[1].kernel);
    s.sh = static_cast<uint64_t>(g[0].stride), s.sw = static_cast<uint64_t>(g[1].stride);
    s.dh = static_cast<uint64_t>(g[0].dilation), s.dw = static_cast<uint64_t>(g[1].dilation);
    s.pad_top = static_cast<uint64_t>(g[0].begin), s.pad_left = static_cast<uint64_t>(g[1].begin);
    s.oh = static_cast<uint64_t>(g[0].out), s.ow = static_cast<uint64_t>(g[1].out);
    // Attribute values are the user's: only windows well inside 32-bit
    // offsets.
    constexpr int64_t kLimit = int64_t{1} << 20;
    for (const AxisGeometry& a : g)
      if (a.kernel > kLimit || a.stride > kLimit || a.dilation > kLimit || a.begin > kLimit || a.in > kLimit)
        return nullptr;
    // Planes up to kMaxChannelPlane sixteen at a time as the vector lanes
    // (every tap one full vector); larger ones, and output rows that fill
    // most of a vector (no transposes, and as fast or faster there: the
    // input streams in order, which counts most when it comes from L3),
    // sixteen columns of a row at a time (column strides 1 and 2).
    if (conv_direct::window_kernels() == nullptr) return nullptr;
    auto l = std::make_shared<Lanes>();
    // 3x3 windows with one of padding all round (the size kept) go down the
    // plane, each input row read once for its three output rows (faster
    // than the flattened body at every plane size).
    l->s1 = conv_direct::window_kernels()->pool3x3s1 != nullptr && s.kh == 3 && s.kw == 3 && s.sh == 1 &&
            s.sw == 1 && s.dh == 1 && s.dw == 1 && s.pad_top == 1 && s.pad_left == 1 && s.oh == s.h && s.ow == s.w;
    if (!l->s1 && s.sh == 1 && s.sw == 1 && s.ow == s.w) {
      l->flat = conv_direct::window_lane_table(s);
      const uint64_t g = 16 / std::gcd<uint64_t>(s.h * s.w, 16);
      if (l->flat.blocks != 0 && g > 1 && s.oh == s.h && s.n * s.c >= g) {
        l->flat_group = conv_direct::window_lane_table(s, g);
        if (l->flat_group.blocks != 0) l->group = g;
      }
    }
    // 3x3 stride-2 windows that all start inside the plane: max pools by
    // their own body, average pools with rows of up to 32 outputs (down
    // the plane) by theirs.
    const bool s2 = s.kh == 3 && s.kw == 3 && s.sh == 2 && s.sw == 2 && s.dh == 1 && s.dw == 1 && s.pad_top == 1 &&
                    s.pad_left == 1 && 2 * s.oh < s.h + 2 && 2 * s.ow < s.w + 2;
    l->max3x3s2 = s2 && kind_ == PoolKind::Max;
    l->avg3x3s2 = s2 && kind_ == PoolKind::Average && s.ow <= 32 &&
                  conv_direct::window_kernels()->pool_avg3x3s2 != nullptr;
    if (l->flat.blocks == 0 && !l->max3x3s2 && !l->avg3x3s2 && !l->s1 &&
        (s.h * s.w > kMaxChannelPlane || (s.ow >= kMinRowsWidth && s.sw <= 2 && s.kh <= 64 && s.kw <= 64))) {
      if (s.sw > 2 || s.kh > 64 || s.kw > 64) return nullptr;
      l->rows = true;
    }
    l->shape4 = s;
    if (kind_ == PoolKind::Average) {
      const auto t = windows(g);
      l->divisors.resize(s.oh * s.ow);
      for (uint64_t oh = 0; oh < s.oh; ++oh)
        for (uint64_t ow = 0; ow < s.ow; ++ow) {
          const Window& wh = t[0][oh];
          const Window& ww = t[1][ow];
          const uint64_t div = flag_ ? static_cast<uint64_t>(wh.padded * ww.padded)
                                     : static_cast<uint64_t>((wh.hi - wh.lo) * (ww.hi - ww.lo));
          l->divisors[oh * s.ow + ow] = static_cast<float>(div);
        }
      for (uint64_t i = 0; i < l->group && l->group > 1; ++i)
        l->group_divisors.insert(l->group_divisors.end(), l->divisors.begin(), l->divisors.end());
    }
    l->shape = shape;
    lanes_ = std::move(l);
    return lanes_;
  }

  // Accumulates one window position; `off` is its row-major offset in the
  // plane, `col` its column-major one.
  struct Acc {
    float sum = 0.0f, best = -std::numeric_limits<float>::infinity();
    uint64_t count = 0;
    int64_t best_off = -1;
  };

  // The two-dimensional plane with the kind fixed at compile time; the same
  // visiting order as the general loop.
  template <PoolKind Kind>
  void plane2d(const std::vector<AxisGeometry>& g, const std::vector<std::vector<Window>>& t, const float* x,
               uint64_t plane_index, uint64_t in_plane, float* y, int64_t* idx) const {
    const int64_t W = g[1].in, H = g[0].in, dh = g[0].dilation, dw = g[1].dilation;
    const int64_t base = static_cast<int64_t>(plane_index * in_plane);
    // Output columns whose window columns all lie inside the row: there,
    // each window row is one run over the output row (one multiply-free
    // pass per tap that the compiler vectorises); the order of taps per
    // output is the same as below.
    const int64_t OW = g[1].out, kw = g[1].kernel, sw = g[1].stride;
    int64_t c0 = 0, c1 = 0;
    if (Kind != PoolKind::Lp && idx == nullptr) {
      while (c0 < OW && (t[1][static_cast<size_t>(c0)].lo != 0 || t[1][static_cast<size_t>(c0)].hi != kw)) ++c0;
      c1 = c0;
      while (c1 < OW && t[1][static_cast<size_t>(c1)].lo == 0 && t[1][static_cast<size_t>(c1)].hi == kw) ++c1;
    }
    const int64_t pl = static_cast<int64_t>(g[1].begin);
    uint64_t k = 0;
    for (const Window& wh : t[0]) {
      float* out = y + k;
      if (c1 > c0) {
        const float init = Kind == PoolKind::Max ? -std::numeric_limits<float>::infinity() : 0.0f;
        for (int64_t ow = c0; ow < c1; ++ow) out[ow] = init;
        for (int64_t qh = wh.lo; qh < wh.hi; ++qh) {
          const float* row = x + (wh.start + qh * dh) * W;
          for (int64_t qw = 0; qw < kw; ++qw) {
            const int64_t off = qw * dw - pl;
            auto run = [&](auto stride) {
              constexpr int64_t S = decltype(stride)::value;
              const int64_t step = S > 0 ? S : sw;
              float* __restrict o = out;
              const float* __restrict r = row;
              for (int64_t ow = c0; ow < c1; ++ow) {
                const float v = r[ow * step + off];
                if constexpr (Kind == PoolKind::Max) {
                  o[ow] = v > o[ow] ? v : o[ow];
                } else {
                  o[ow] += v;
                }
              }
            };
            if (sw == 1) run(std::integral_constant<int64_t, 1>{});
            else if (sw == 2) run(std::integral_constant<int64_t, 2>{});
            else run(std::integral_constant<int64_t, 0>{});
          }
        }
        if constexpr (Kind == PoolKind::Average) {
          const float div = static_cast<float>(static_cast<uint64_t>((flag_ ? wh.padded : wh.hi - wh.lo) * kw));
          if (div == 0.0f) {
            for (int64_t ow = c0; ow < c1; ++ow) out[ow] = 0.0f;
          } else {
            for (int64_t ow = c0; ow < c1; ++ow) out[ow] = out[ow] / div;
          }
        }
      }
      for (int64_t owi = 0; owi < OW; ++owi, ++k) {
        if (owi >= c0 && owi < c1) continue;
        const Window& ww = t[1][static_cast<size_t>(owi)];
        float sum = 0.0f, best = -std::numeric_limits<float>::infinity();
        int64_t best_off = -1;
        for (int64_t qh = wh.lo; qh < wh.hi; ++qh) {
          const float* row = x + (wh.start + qh * dh) * W + ww.start;
          for (int64_t qw = ww.lo; qw < ww.hi; ++qw) {
            const float v = row[qw * dw];
            if constexpr (Kind == PoolKind::Average) {
              sum += v;
            } else if constexpr (Kind == PoolKind::Lp) {
              sum += int_pow(std::fabs(v), p_);
            } else if (idx == nullptr) {
              best = v > best ? v : best;  // branch-free; a NaN never replaces the maximum
            } else if (best < v) {
              best = v;
              best_off = (wh.start + qh * dh) * W + ww.start + qw * dw;
            }
          }
        }
        const uint64_t count = static_cast<uint64_t>((wh.hi - wh.lo) * (ww.hi - ww.lo));
        if constexpr (Kind == PoolKind::Average) {
          const float div = static_cast<float>(flag_ ? static_cast<uint64_t>(wh.padded * ww.padded) : count);
          y[k] = div == 0.0f ? 0.0f : sum / div;
        } else if constexpr (Kind == PoolKind::Lp) {
          y[k] = count > 0 ? std::pow(sum, 1.0f / static_cast<float>(p_)) : 0.0f;
        } else {
          y[k] = best;
          if (idx != nullptr)
            idx[k] = best_off < 0 ? 0 : base + (flag_ ? (best_off % W) * H + best_off / W : best_off);
        }
      }
    }
  }

  // One plane: every output position in row-major order, each window in
  // row-major kernel order with padding positions skipped.
  void plane(const std::vector<AxisGeometry>& g, const std::vector<std::vector<Window>>& t, const float* x,
             uint64_t plane_index, uint64_t in_plane, float* y, int64_t* idx) const {
    const size_t n = g.size();
    std::vector<int64_t> o(n, 0), q(n), row_stride(n), col_stride(n);
    auto emit = [&](uint64_t k, const Acc& a, int64_t col_of_best) {
      switch (kind_) {
        case PoolKind::Average: {
          uint64_t padded = 1;
          for (size_t i = 0; i < n; ++i) padded *= static_cast<uint64_t>(t[i][static_cast<size_t>(o[i])].padded);
          const uint64_t div = flag_ ? padded : a.count;
          y[k] = div == 0 ? 0.0f : a.sum / static_cast<float>(div);
          break;
        }
        case PoolKind::Lp: y[k] = a.count > 0 ? std::pow(a.sum, 1.0f / static_cast<float>(p_)) : 0.0f; break;
        case PoolKind::Max:
          y[k] = a.best;
          if (idx != nullptr)
            idx[k] = a.best_off < 0 ? 0
                                    : static_cast<int64_t>(plane_index * in_plane) + (flag_ ? col_of_best : a.best_off);
          break;
      }
    };
    auto take = [&](Acc& a, float v, int64_t off) {
      switch (kind_) {
        case PoolKind::Average: a.sum += v; break;
        case PoolKind::Lp: a.sum += int_pow(std::fabs(v), p_); break;
        case PoolKind::Max:
          if (a.best < v) {
            a.best = v;
            a.best_off = off;
          }
          break;
      }
      ++a.count;
    };
    if (n == 2) {
      switch (kind_) {
        case PoolKind::Average: plane2d<PoolKind::Average>(g, t, x, plane_index, in_plane, y, idx); return;
        case PoolKind::Lp: plane2d<PoolKind::Lp>(g, t, x, plane_index, in_plane, y, idx); return;
        case PoolKind::Max: plane2d<PoolKind::Max>(g, t, x, plane_index, in_plane, y, idx); return;
      }
    }
    int64_t rs = 1, cs = 1;
    for (size_t i = n; i-- > 0;) {
      row_stride[i] = rs;
      rs *= g[i].in;
    }
    for (size_t i = 0; i < n; ++i) {
      col_stride[i] = cs;
      cs *= g[i].in;
    }
    uint64_t count_out = 1;
    for (const auto& a : g) count_out *= static_cast<uint64_t>(a.out);
    for (uint64_t k = 0; k < count_out; ++k) {
      bool empty = false;
      for (size_t i = 0; i < n; ++i) {
        const Window& w = t[i][static_cast<size_t>(o[i])];
        q[i] = w.lo;
        empty = empty || w.lo >= w.hi;
      }
      Acc a;
      int64_t best_col = 0;
      while (!empty) {
        int64_t off = 0, col = 0;
        for (size_t i = 0; i < n; ++i) {
          const int64_t xi = t[i][static_cast<size_t>(o[i])].start + q[i] * g[i].dilation;
          off += xi * row_stride[i];
          col += xi * col_stride[i];
        }
        const int64_t before = a.best_off;
        take(a, x[off], off);
        if (a.best_off != before) best_col = col;
        size_t i = n;
        while (i-- > 0) {
          if (++q[i] < t[i][static_cast<size_t>(o[i])].hi) break;
          q[i] = t[i][static_cast<size_t>(o[i])].lo;
        }
        if (i == static_cast<size_t>(-1)) break;
      }
      emit(k, a, best_col);
      for (size_t i = n; i-- > 0;) {
        if (++o[i] < g[i].out) break;
        o[i] = 0;
      }
    }
  }

  PoolAttributes a_;
  PoolKind kind_;
  bool flag_;  // count_include_pad or storage_order
  uint32_t p_;
  mutable std::mutex lanes_mu_;
  mutable bool lanes_checked_ = false;
  mutable std::vector<uint64_t> lanes_shape_;
  mutable std::shared_ptr<const Lanes> lanes_;
};

ep::EpResult<uint32_t> read_p(const ep::KernelNodeInfo& node, std::string_view op) {
  const int64_t p = int_attribute(node, "p").value_or(2);
  if (p < 1 || p > INT32_MAX) return ep::kernel_failed(fmt::format("{}: p must be a positive 32-bit integer", op));
  return static_cast<uint32_t>(p);
}

template <PoolKind Kind>
ep::EpResult<std::unique_ptr<ep::Kernel>> build_pool(const KernelBuildArgs& a) {
  constexpr std::string_view op = Kind == PoolKind::Average ? "AveragePool"
                                  : Kind == PoolKind::Max   ? "MaxPool"
                                                            : "LpPool";
  if (a.input_shapes.empty() || a.input_shapes[0].empty())
    return ep::kernel_failed(fmt::format("{}: missing input shape", op));
  const auto& xs = a.input_shapes[0];
  if (xs.size() < 3) return ep::kernel_failed(fmt::format("{}: input must have rank >= 3", op));
  uint32_t p = 2;
  if constexpr (Kind == PoolKind::Lp) {
    auto r = read_p(a.node, op);
    if (!r) return tl::unexpected(r.error());
    p = *r;
  }
  auto attrs = parse_pool_attributes(a.node, xs.size() - 2);
  if (!attrs) return tl::unexpected(attrs.error());
  const bool flag = Kind == PoolKind::Average ? flag_attribute(a.node, "count_include_pad")
                    : Kind == PoolKind::Max   ? flag_attribute(a.node, "storage_order")
                                              : false;
  return std::unique_ptr<ep::Kernel>(std::make_unique<PoolKernel>(std::move(*attrs), Kind, flag, p));
}

class GlobalPoolKernel final : public FrontEndKernel<GlobalPoolKernel> {
 public:
  GlobalPoolKernel(PoolKind kind, uint32_t p) : kind_(kind), p_(p) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    constexpr std::string_view op = "GlobalPool";
    if (auto r = check_arity(op, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& x = inputs[0];
    if (x.shape.size() < 3) return ep::kernel_failed("GlobalPool: input must have rank >= 3");
    std::vector<uint64_t> expected(x.shape.size(), 1);
    expected[0] = x.shape[0];
    expected[1] = x.shape[1];
    if (outputs[0].shape != expected)
      return ep::kernel_failed(fmt::format("GlobalPool: output shape {} does not match expected {}",
                                           shape_text(outputs[0].shape), shape_text(expected)));
    auto xv = x.to_f32_values(op);
    if (!xv) return tl::unexpected(std::move(xv.error()));
    const uint64_t planes = x.shape[0] * x.shape[1];
    uint64_t s = 1;
    for (size_t i = 2; i < x.shape.size(); ++i) s *= x.shape[i];
    std::vector<float> y(planes);
    if (kind_ == PoolKind::Average && conv_direct::window_kernels() != nullptr) {
      // Groups of sixteen planes; the task pool from one chunk's worth of
      // elements, in at least one chunk per thread: the input of a head's
      // pool was written long before, and its reads from L3 or memory go
      // faster spread over the threads than dispatch costs.
      const uint64_t threads = process_task_pool().thread_count();
      const uint64_t groups = (planes + 15) / 16, group = 16 * std::max<uint64_t>(s, 1);
      if (threads == 1 || planes * s < grain::kGather.chunk) {
        conv_direct::window_kernels()->global_average(xv->data(), planes, s, y.data());
      } else {
        const uint64_t chunk =
            std::max<uint64_t>(1, std::min(grain::kGather.chunk / group, (groups + threads - 1) / threads));
        parallel_for(groups, chunk, [&](uint64_t first, uint64_t end) {
          const uint64_t p = 16 * first * chunk;
          conv_direct::window_kernels()->global_average(xv->data() + p * s, std::min(planes, 16 * end * chunk) - p, s,
                                             y.data() + p);
        });
      }
      return outputs[0].write_from_f32(op, y);
    }
    const uint64_t chunk = std::max<uint64_t>(1, kPlaneGrain / std::max<uint64_t>(s, 1));
    parallel_for(planes, chunk, [&](uint64_t first, uint64_t end) {
      for (uint64_t p = first * chunk; p < std::min(planes, end * chunk); ++p) {
        const float* v = xv->data() + p * s;
        switch (kind_) {
          case PoolKind::Average: {
            float sum = 0.0f;
            for (uint64_t i = 0; i < s; ++i) sum += v[i];
            y[p] = s == 0 ? 0.0f : sum / static_cast<float>(s);
            break;
          }
          case PoolKind::Lp: {
            float sum = 0.0f;
            for (uint64_t i = 0; i < s; ++i) sum += int_pow(std::fabs(v[i]), p_);
            y[p] = s == 0 ? 0.0f : std::pow(sum, 1.0f / static_cast<float>(p_));
            break;
          }
          case PoolKind::Max: {
            float best = -std::numeric_limits<float>::infinity();
            for (uint64_t i = 0; i < s; ++i)
              if (best < v[i]) best = v[i];
            y[p] = best;
            break;
          }
        }
      }
    });
    return outputs[0].write_from_f32(op, y);
  }

 private:
  PoolKind kind_;
  uint32_t p_;
};

template <PoolKind Kind>
ep::EpResult<std::unique_ptr<ep::Kernel>> build_global_pool(const KernelBuildArgs& a) {
  uint32_t p = 2;
  if constexpr (Kind == PoolKind::Lp) {
    auto r = read_p(a.node, "GlobalLpPool");
    if (!r) return tl::unexpected(r.error());
    p = *r;
  }
  return std::unique_ptr<ep::Kernel>(std::make_unique<GlobalPoolKernel>(Kind, p));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> average_pool_kernel_factory() {
  return make_front_end_factory(&build_pool<PoolKind::Average>);
}
std::unique_ptr<ep::KernelFactory> max_pool_kernel_factory() { return make_front_end_factory(&build_pool<PoolKind::Max>); }
std::unique_ptr<ep::KernelFactory> lp_pool_kernel_factory() { return make_front_end_factory(&build_pool<PoolKind::Lp>); }
std::unique_ptr<ep::KernelFactory> global_average_pool_kernel_factory() {
  return make_front_end_factory(&build_global_pool<PoolKind::Average>);
}
std::unique_ptr<ep::KernelFactory> global_max_pool_kernel_factory() {
  return make_front_end_factory(&build_global_pool<PoolKind::Max>);
}
std::unique_ptr<ep::KernelFactory> global_lp_pool_kernel_factory() {
  return make_front_end_factory(&build_global_pool<PoolKind::Lp>);
}

}  // namespace ostrel::cpu
