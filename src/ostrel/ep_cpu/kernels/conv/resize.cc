// Resize: output geometry from scales or sizes (with the aspect-ratio
// policies), one table of taps per axis built once per call, then every
// output element as a weighted sum of its taps in double precision (one
// tap per axis for nearest).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

constexpr std::string_view kResize = "Resize";
enum : uint8_t { kNearest = 0, kLinear = 1, kCubic = 2 };
enum : uint8_t { kHalfPixel = 0, kPytorchHalfPixel = 1, kAlignCorners = 2, kAsymmetric = 3, kTfCrop = 4,
                 kHalfPixelSymmetric = 5 };

std::string list_text(std::span<const int64_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

ep::EpError fail(std::string text) { return ep::EpError::kernel_failed(std::move(text)); }

bool resize_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The per-axis scales and the output extents.
struct Geometry {
  std::vector<uint64_t> out;
  std::vector<double> scale;
};

ep::EpResult<Geometry> resolve_geometry(const ResizeConfig& c, std::span<const uint64_t> x_shape,
                                        std::span<const uint64_t> y_shape, const std::vector<size_t>& axes,
                                        const std::vector<float>* scales, const std::vector<int64_t>* sizes) {
  const size_t rank = x_shape.size();
  if (y_shape.size() != rank)
    return tl::unexpected(fail(fmt::format("{}: WHAT: output rank {} does not match input rank {}. WHY: Resize "
                                           "preserves rank. HOW: allocate an output with rank {}.",
                                           kResize, y_shape.size(), rank, rank)));
  Geometry g{std::vector<uint64_t>(x_shape.begin(), x_shape.end()), std::vector<double>(rank, 1.0)};
  if (scales != nullptr) {
    if (c.aspect_policy != 0)
      return tl::unexpected(fail(fmt::format(
          "{}: WHAT: scales were supplied with keep_aspect_ratio_policy other than \"stretch\". WHY: ONNX permits "
          "aspect-ratio policies only with sizes. HOW: use sizes or set keep_aspect_ratio_policy=\"stretch\".",
          kResize)));
    for (size_t i = 0; i < axes.size(); ++i) {
      const float f = (*scales)[i];
      const size_t a = axes[i];
      if (!(f > 0.0f) || !std::isfinite(f))
        return tl::unexpected(fail(fmt::format("{}: WHAT: scale {} for axis {} is not positive and finite. WHY: ONNX "
                                               "Resize scales must be > 0. HOW: provide a positive finite scale.",
                                               kResize, f, a)));
      const double prod = static_cast<double>(f) * static_cast<double>(x_shape[a]);
      if (prod >= 18446744073709551616.0)
        return tl::unexpected(fail(fmt::format("{}: WHAT: scale {} makes axis {} exceed usize. WHY: the output extent "
                                               "is not addressable. HOW: use a smaller scale.",
                                               kResize, f, a)));
      g.out[a] = static_cast<uint64_t>(std::floor(prod));
      g.scale[a] = static_cast<double>(f);
    }
  } else if (sizes != nullptr) {
    for (size_t i = 0; i < sizes->size(); ++i)
      if ((*sizes)[i] < 1)
        return tl::unexpected(fail(fmt::format("{}: WHAT: size {} at position {} is not positive. WHY: ONNX Resize "
                                               "sizes must be > 0. HOW: provide positive sizes.",
                                               kResize, (*sizes)[i], i)));
    if (c.aspect_policy == 0) {
      for (size_t i = 0; i < axes.size(); ++i) g.out[axes[i]] = static_cast<uint64_t>((*sizes)[i]);
    } else {
      if (axes.empty())
        return tl::unexpected(fail(fmt::format("{}: aspect-ratio policy requires at least one resize axis", kResize)));
      for (size_t a : axes)
        if (x_shape[a] == 0)
          return tl::unexpected(fail(fmt::format(
              "{}: WHAT: aspect-ratio resize has a zero input extent. WHY: the common scale would divide by zero. "
              "HOW: use non-empty resized dimensions.",
              kResize)));
      using u128 = unsigned __int128;
      size_t win = 0;
      for (size_t i = 1; i < axes.size(); ++i) {
        const u128 lhs = static_cast<u128>((*sizes)[i]) * x_shape[axes[win]];
        const u128 rhs = static_cast<u128>((*sizes)[win]) * x_shape[axes[i]];
        if (c.aspect_policy == 1 ? lhs < rhs : lhs > rhs) win = i;
      }
      const u128 num = static_cast<u128>((*sizes)[win]), den = x_shape[axes[win]];
      for (size_t a : axes) {
        const u128 q = (num * x_shape[a] + den / 2) / den;
        if (q > std::numeric_limits<uint64_t>::max())
          return tl::unexpected(fail(fmt::format("{}: aspect-ratio output extent exceeds usize", kResize)));
        g.out[a] = static_cast<uint64_t>(q);
      }
    }
    for (size_t a : axes)
      g.scale[a] = x_shape[a] == 0 ? 1.0 : static_cast<double>(g.out[a]) / static_cast<double>(x_shape[a]);
  }
  if (std::vector<uint64_t>(y_shape.begin(), y_shape.end()) != g.out)
    return tl::unexpected(fail(fmt::format(
        "{}: WHAT: output shape {} does not match the shape {} requested by scales/sizes. WHY: the executor buffer "
        "and Resize geometry disagree. HOW: run ONNX shape inference or allocate the requested output shape.",
        kResize, shape_text(y_shape), shape_text(g.out))));
  return g;
}

class ResizeKernel final : public FrontEndKernel<ResizeKernel, StridedInputs::first(1)> {
 public:
  explicit ResizeKernel(ResizeConfig c) : c_(std::move(c)) {}
  const ResizeConfig& config() const { return c_; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    const bool v10 = c_.opset <= 10;
    if (auto r = check_arity(kResize, v10 ? Arity{2, 2, 1} : Arity{1, 4, 1}, inputs.size(), outputs.size()); !r)
      return r;
    if (c_.antialias)
      return tl::unexpected(fail(fmt::format(
          "{}: WHAT: antialias=1 is not implemented by the native CPU kernel. WHY: ONNX antialiasing uses a widened "
          "reconstruction filter, not ordinary point interpolation. HOW: set antialias=0 or route this node to "
          "another EP.",
          kResize)));
    const ep::TensorView& x = inputs[0];
    const ep::TensorViewMut& y = outputs[0];
    if (x.dtype != y.dtype)
      return tl::unexpected(fail(fmt::format("{}: WHAT: input dtype {} differs from output dtype {}. WHY: Resize "
                                             "preserves the element type. HOW: allocate Y with X's dtype.",
                                             kResize, x.dtype, y.dtype)));
    for (uint64_t e : x.shape)
      if (e == 0)
        return tl::unexpected(fail(fmt::format(
            "{}: WHAT: input shape {} contains a zero extent. WHY: interpolation cannot sample an empty axis. HOW: "
            "avoid resizing empty tensors or route this case to another EP.",
            kResize, shape_text(x.shape))));
    const size_t rank = x.shape.size();
    std::vector<size_t> axes;
    if (!c_.axes) {
      for (size_t a = 0; a < rank; ++a) axes.push_back(a);
    } else {
      std::vector<bool> seen(rank, false);
      for (int64_t raw : *c_.axes) {
        const int64_t a = raw < 0 ? raw + static_cast<int64_t>(rank) : raw;
        if (a < 0 || a >= static_cast<int64_t>(rank))
          return tl::unexpected(fail(fmt::format("{}: WHAT: axis {} is out of range for rank {}. WHY: every resize "
                                                 "axis must identify an input dimension. HOW: use axes in [-{}, {}).",
                                                 kResize, raw, rank, rank, rank)));
        if (seen[static_cast<size_t>(a)])
          return tl::unexpected(fail(fmt::format("{}: WHAT: axis {} appears more than once. WHY: Resize axes must be "
                                                 "unique. HOW: remove the duplicate axis.",
                                                 kResize, raw)));
        seen[static_cast<size_t>(a)] = true;
        axes.push_back(static_cast<size_t>(a));
      }
    }
    auto given = [&](size_t i) {
      const ep::TensorView* v = optional_input(inputs, i);
      return v != nullptr && v->numel() > 0 ? v : nullptr;
    };
    const ep::TensorView* scales_in = v10 ? &inputs[1] : given(2);
    const ep::TensorView* sizes_in = v10 ? nullptr : given(3);
    if (!v10 && (scales_in == nullptr) == (sizes_in == nullptr))
      return tl::unexpected(fail(fmt::format(
          "{}: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize geometry would otherwise be "
          "missing or ambiguous. HOW: provide scales in slot 2 or sizes in slot 3, but not both.",
          kResize)));
    std::vector<float> scales;
    std::vector<int64_t> sizes;
    size_t count = 0;
    if (scales_in != nullptr) {
      auto s = scales_in->to_f32_values(kResize);
      if (!s) return tl::unexpected(std::move(s.error()));
      scales.assign(s->span().begin(), s->span().end());
      count = scales.size();
    } else {
      auto s = ep::index_tensor_to_i64(*sizes_in);
      if (!s) return tl::unexpected(std::move(s.error()));
      sizes = std::move(*s);
      count = sizes.size();
    }
    if (count != axes.size()) {
      std::vector<int64_t> shown(axes.begin(), axes.end());
      return tl::unexpected(fail(fmt::format("{}: WHAT: scales/sizes has {} values for {} selected axes {}. WHY: ONNX "
                                             "requires one value per resize axis. HOW: provide exactly {} values.",
                                             kResize, count, axes.size(), list_text(shown), axes.size())));
    }
    auto geo = resolve_geometry(c_, x.shape, y.shape, axes, scales_in != nullptr ? &scales : nullptr,
                                sizes_in != nullptr ? &sizes : nullptr);
    if (!geo) return tl::unexpected(geo.error());
    std::vector<double> roi_start(rank, 0.0), roi_end(rank, 0.0);
    if (c_.coordinate_mode == kTfCrop) {
      const ep::TensorView* roi = v10 ? nullptr : optional_input(inputs, 1);
      if (roi == nullptr)
        return tl::unexpected(fail(fmt::format(
            "{}: WHAT: tf_crop_and_resize has no ROI input. WHY: this coordinate mode needs start/end coordinates for "
            "each resize axis. HOW: provide a ROI vector with {} values.",
            kResize, 2 * axes.size())));
      auto rv = roi->to_f32_values(kResize);
      if (!rv) return tl::unexpected(std::move(rv.error()));
      if (rv->size() != 2 * axes.size()) {
        std::vector<int64_t> shown(axes.begin(), axes.end());
        return tl::unexpected(fail(fmt::format("{}: WHAT: ROI has {} values, expected {} for axes {}. WHY: ROI is "
                                               "[starts..., ends...]. HOW: provide two values per resize axis.",
                                               kResize, rv->size(), 2 * axes.size(), list_text(shown))));
      }
      for (size_t i = 0; i < axes.size(); ++i) {
        roi_start[axes[i]] = (*rv)[i];
        roi_end[axes[i]] = (*rv)[i + axes.size()];
      }
    }
    auto xv = x.to_f32_values(kResize);
    if (!xv) return tl::unexpected(std::move(xv.error()));

    // Tap tables: per axis, per output index, a run of taps and a flag.
    std::vector<bool> resized(rank, false);
    for (size_t a : axes) resized[a] = true;
    struct Axis {
      std::vector<uint32_t> begin;  // into taps, out + 1 entries
      std::vector<ResizeTap> taps;
      std::vector<uint8_t> flag;
    };
    std::vector<Axis> table(rank);
    for (size_t a = 0; a < rank; ++a) {
      Axis& t = table[a];
      const uint64_t in = x.shape[a], out = geo->out[a];
      t.begin.reserve(out + 1);
      t.flag.assign(out, 0);
      for (uint64_t o = 0; o < out; ++o) {
        t.begin.push_back(static_cast<uint32_t>(t.taps.size()));
        if (!resized[a]) {
          t.taps.push_back({o, 1.0});
          continue;
        }
        const double coord =
            resize_source_coordinate(c_.coordinate_mode, o, in, out, geo->scale[a], roi_start[a], roi_end[a]);
        if (c_.coordinate_mode == kTfCrop && (coord < 0.0 || coord > static_cast<double>(in - 1))) t.flag[o] = 1;
        for (const auto& tap : resize_axis_taps(c_, in, coord)) t.taps.push_back(tap);
      }
      t.begin.push_back(static_cast<uint32_t>(t.taps.size()));
    }
    const std::vector<uint64_t> xstride = row_major_strides(x.shape);
    uint64_t total = 1;
    for (uint64_t e : geo->out) total *= e;
    // A contiguous Float32 output that shares no byte with the inputs takes
    // the results in place; any other output is stored from a staged list.
    std::vector<float> staged;
    std::optional<OutputBytes> direct;
    if (y.dtype == ir::DataType::Float32 && y.is_contiguous() &&
        reinterpret_cast<uintptr_t>(y.base()) % alignof(float) == 0) {
      auto out = output_bytes(y, total * sizeof(float), inputs);
      if (!out) return tl::unexpected(out.error());
      if (out->span().data() == reinterpret_cast<uint8_t*>(y.base())) direct = std::move(*out);
    }
    if (!direct) staged.resize(total);
    const std::span<float> result =
        direct ? std::span<float>(reinterpret_cast<float*>(direct->span().data()), total) : std::span<float>(staged);
    auto finish = [&]() -> ep::EpResult<void> { return direct ? ep::EpResult<void>() : y.write_from_f32(kResize, staged); };
    const float* xd = xv->data();
    const float extrapolation = c_.extrapolation_value;
    const bool nearest = c_.mode == kNearest;

    auto element = [&](const std::vector<uint64_t>& idx) -> float {
      for (size_t a = 0; a < rank; ++a)
        if (table[a].flag[idx[a]] != 0) return extrapolation;
      if (nearest) {
        uint64_t off = 0;
        for (size_t a = 0; a < rank; ++a) off += table[a].taps[table[a].begin[idx[a]]].index * xstride[a];
        return xd[off];
      }
      // Depth-first over the axes, axis 0 outermost; each level sums from -0.
      struct Frame {
        uint32_t tap, end;
        double weight, sum;
        uint64_t offset;
      };
      Frame frames[16];
      std::vector<Frame> heap;
      Frame* f = frames;
      if (rank + 1 > 16) {
        heap.resize(rank + 1);
        f = heap.data();
      }
      if (rank == 0) return xd[0];
      f[0] = {table[0].begin[idx[0]], table[0].begin[idx[0] + 1], 1.0, -0.0, 0};
      size_t level = 0;
      while (true) {
        Frame& cur = f[level];
        if (cur.tap == cur.end) {
          if (level == 0) return static_cast<float>(cur.sum);
          f[level - 1].sum += cur.sum;
          --level;
          continue;
        }
        const ResizeTap& tap = table[level].taps[cur.tap++];
        const double w = cur.weight * tap.weight;
        const uint64_t off = cur.offset + tap.index * xstride[level];
        if (level + 1 == rank) {
          cur.sum += w * static_cast<double>(xd[off]);
        } else {
          const size_t nl = level + 1;
          f[nl] = {table[nl].begin[idx[nl]], table[nl].begin[idx[nl] + 1], w, -0.0, off};
          level = nl;
        }
      }
    };
    // Fast paths, same values as the element routine above. Rows along the
    // last axis share everything but that axis; axes that are not resized
    // have one tap of weight 1, and skipping such a level changes no bit
    // (-0 + v is v, w * 1 is w).
    const uint64_t inner = rank == 0 ? 1 : geo->out[rank - 1];
    const uint64_t rows_total = inner == 0 ? 0 : total / inner;
    // Every axis before the last two reads, at each output index, one input
    // index with weight 1. Either that is its only tap, or (a cubic table
    // of an axis kept at its extent, weights 0, 1, 0, 0) the other taps weigh
    // exactly 0: over finite samples those add signed zeros to the sum of
    // the weight-1 tap, which leave a nonzero sum as it is. Zero sums are
    // taken again by the element routine below, and an input holding a
    // non-finite sample (0 times it is NaN) keeps the element routine.
    std::vector<std::vector<uint64_t>> outer_pick(rank >= 2 ? rank - 2 : 0);
    bool outer_single = true, outer_picks = true;
    for (size_t a = 0; a + 2 < rank && outer_picks; ++a) {
      const Axis& t = table[a];
      outer_pick[a].resize(geo->out[a]);
      for (uint64_t o = 0; o < geo->out[a] && outer_picks; ++o) {
        uint32_t ones = 0, zeros = 0;
        for (uint32_t j = t.begin[o]; j < t.begin[o + 1]; ++j) {
          if (t.taps[j].weight == 1.0) {
            ++ones;
            outer_pick[a][o] = t.taps[j].index;
          } else if (t.taps[j].weight == 0.0) {
            ++zeros;
          }
        }
        outer_picks = ones == 1 && ones + zeros == t.begin[o + 1] - t.begin[o] && t.flag[o] == 0;
        if (zeros != 0) outer_single = false;
      }
    }
    const bool outer_zero_taps = outer_picks && !outer_single;
    bool outer_identity = outer_picks && outer_single;
    if (outer_zero_taps && !nearest && rank >= 2)
      outer_identity = std::all_of(xv->span().begin(), xv->span().end(), [](float v) { return std::isfinite(v); });
    if (rank >= 1 && total != 0 && (nearest || (rank >= 2 && outer_identity))) {
      const size_t last = rank - 1;
      const Axis& tl = table[last];
      std::vector<uint64_t> last_off(inner);
      for (uint64_t o = 0; o < inner; ++o) last_off[o] = tl.taps[tl.begin[o]].index * xstride[last];
      // The last axis's taps as flat lists, read in order by the row loop;
      // `cols_taps` is the tap count shared by every column (0 when the
      // counts differ or a column is flagged).
      uint32_t cols_taps = inner == 0 ? 0 : tl.begin[1] - tl.begin[0];
      for (uint64_t o = 0; o < inner && cols_taps != 0; ++o)
        if (tl.begin[o + 1] - tl.begin[o] != cols_taps || tl.flag[o] != 0) cols_taps = 0;
      if (cols_taps != 1 && cols_taps != 2 && cols_taps != 4) cols_taps = 0;
      std::vector<int64_t> col_off(cols_taps * inner);
      std::vector<double> col_w(cols_taps * inner);
      for (uint64_t o = 0; o < inner && cols_taps != 0; ++o)
        for (uint32_t k = 0; k < cols_taps; ++k) {
          const ResizeTap& t = tl.taps[tl.begin[o] + k];
          col_off[k * inner + o] = static_cast<int64_t>(t.index * xstride[last]);
          col_w[k * inner + o] = t.weight;
        }
      // Upsampled columns read few samples: eight of them come from one
      // load of eight neighbours and a permute.
      const uint64_t blocks = inner / 8, row_len = x.shape[last];
      std::vector<int64_t> col_window(cols_taps * blocks, -1);
      std::vector<int32_t> col_lane(cols_taps * inner, 0);
      for (uint32_t k = 0; k < cols_taps && row_len >= 8; ++k)
        for (uint64_t b = 0; b < blocks; ++b) {
          const int64_t* at = col_off.data() + k * inner + b * 8;
          const int64_t lo = *std::min_element(at, at + 8), hi = *std::max_element(at, at + 8);
          const int64_t start = std::min(lo, static_cast<int64_t>(row_len - 8));
          if (hi - start >= 8) continue;
          col_window[k * blocks + b] = start;
          for (int j = 0; j < 8; ++j) col_lane[k * inner + b * 8 + j] = static_cast<int32_t>(at[j] - start);
        }
      const ResizeColumns columns{static_cast<int>(cols_taps), inner, col_off.data(), col_w.data(),
                                  col_window.data(), col_lane.data()};
      const auto tap_sums = resize_has_avx2() ? resize_tap_sums_avx2 : resize_tap_sums;
      const uint64_t rows_chunk = std::max<uint64_t>(1, grain::kGather.chunk / inner);
      parallel_for(rows_total, rows_chunk, [&](uint64_t first, uint64_t end) {
        std::vector<uint64_t> idx(rank, 0);
        std::vector<double> acc;
        // Whether the previous row of this chunk holds the gather of input
        // row `prev_base`.
        bool gathered = false;
        uint64_t prev_base = 0;
        const uint64_t r0 = first * rows_chunk, r1 = std::min(rows_total, end * rows_chunk);
        for (uint64_t row = r0; row < r1; ++row) {
          uint64_t rest = row;
          for (size_t a = last; a-- > 0;) {
            idx[a] = rest % geo->out[a];
            rest /= geo->out[a];
          }
          float* out = result.data() + row * inner;
          bool flagged = false;
          for (size_t a = 0; a < last; ++a) flagged = flagged || table[a].flag[idx[a]] != 0;
          if (flagged) {
            gathered = false;
            std::fill(out, out + inner, extrapolation);
            continue;
          }
          if (nearest) {
            uint64_t base = 0;
            for (size_t a = 0; a < last; ++a) base += table[a].taps[table[a].begin[idx[a]]].index * xstride[a];
            // An upsampled row that reads the input row its predecessor read
            // is that row again.
            if (gathered && base == prev_base) {
              std::memcpy(out, out - inner, inner * sizeof(float));
              continue;
            }
            prev_base = base;
            gathered = true;
            const float* src = xd + base;
            for (uint64_t o = 0; o < inner; ++o) out[o] = tl.flag[o] != 0 ? extrapolation : src[last_off[o]];
            continue;
          }
          // Linear or cubic over the last two axes.
          uint64_t base = 0;
          for (size_t a = 0; a + 2 < rank; ++a) base += outer_pick[a][idx[a]] * xstride[a];
          const size_t ah = rank - 2;
          const Axis& th = table[ah];
          const uint32_t h0 = th.begin[idx[ah]], h1 = th.begin[idx[ah] + 1];
          if (cols_taps != 0) {
            // The same sums as below, taken row tap by row tap: each column's
            // total starts at -0 and adds the row taps' sums in order.
            acc.resize(inner);
            ResizeRowTap rows[4];
            const bool together = resize_has_avx2() && h1 - h0 <= 4;
            for (uint32_t a = h0; a < h1; ++a) {
              const ResizeTap& t0 = th.taps[a];
              const ResizeRowTap tap{xd + base + t0.index * xstride[ah], 1.0 * t0.weight, a == h0, a + 1 == h1};
              if (together) rows[a - h0] = tap;
              else tap_sums(columns, tap, acc.data(), out, 0, inner);
            }
            if (together) resize_row_sums_avx2(columns, rows, static_cast<int>(h1 - h0), acc.data(), out, inner);
            continue;
          }
          for (uint64_t o = 0; o < inner; ++o) {
            if (tl.flag[o] != 0) {
              out[o] = extrapolation;
              continue;
            }
            const uint32_t w0 = tl.begin[o], w1 = tl.begin[o + 1];
            double outer_sum = -0.0;
            for (uint32_t a = h0; a < h1; ++a) {
              const ResizeTap& t0 = th.taps[a];
              const double wa = 1.0 * t0.weight;
              const float* src = xd + base + t0.index * xstride[ah];
              double sum = -0.0;
              for (uint32_t b = w0; b < w1; ++b) {
                const ResizeTap& t1 = tl.taps[b];
                sum += (wa * t1.weight) * static_cast<double>(src[t1.index * xstride[last]]);
              }
              outer_sum += sum;
            }
            out[o] = static_cast<float>(outer_sum);
          }
        }
      });
      if (outer_zero_taps && !nearest) {
        // A zero sum's sign depends on the zero-weight taps: the element
        // routine's own value.
        parallel_for(rows_total, rows_chunk, [&](uint64_t first, uint64_t end) {
          std::vector<uint64_t> idx(rank, 0);
          const uint64_t r0 = first * rows_chunk, r1 = std::min(rows_total, end * rows_chunk);
          for (uint64_t row = r0; row < r1; ++row) {
            float* out = result.data() + row * inner;
            for (uint64_t o = 0; o < inner; ++o) {
              if (out[o] != 0.0f) continue;
              uint64_t rest = row;
              for (size_t a = last; a-- > 0;) {
                idx[a] = rest % geo->out[a];
                rest /= geo->out[a];
              }
              idx[last] = o;
              out[o] = element(idx);
            }
          }
        });
      }
      return finish();
    }
    constexpr uint64_t kChunk = grain::kSampleOutputs;
    parallel_for(total, kChunk, [&](uint64_t first, uint64_t end) {
      const uint64_t lo = first * kChunk, hi = std::min(total, end * kChunk);
      std::vector<uint64_t> idx(rank, 0);
      uint64_t rest = lo;
      for (size_t a = rank; a-- > 0;) {
        idx[a] = rest % geo->out[a];
        rest /= geo->out[a];
      }
      for (uint64_t k = lo; k < hi; ++k) {
        result[k] = element(idx);
        for (size_t a = rank; a-- > 0;) {
          if (++idx[a] < geo->out[a]) break;
          idx[a] = 0;
        }
      }
    });
    return finish();
  }

 private:
  ResizeConfig c_;
};

}  // namespace

void resize_tap_sums(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first,
                     uint64_t end) {
  for (uint64_t o = first; o < end; ++o) {
    double sum = -0.0;
    for (int k = 0; k < c.taps; ++k)
      sum += (r.wa * c.w[k * c.plane + o]) * static_cast<double>(r.src[c.off[k * c.plane + o]]);
    const double total = (r.first ? -0.0 : acc[o]) + sum;
    if (r.last) {
      out[o] = static_cast<float>(total);
    } else {
      acc[o] = total;
    }
  }
}

double resize_source_coordinate(uint8_t mode, uint64_t out_index, uint64_t in, uint64_t out, double s,
                                double start, double end) {
  const double x = static_cast<double>(out_index);
  const double fin = static_cast<double>(in), fout = static_cast<double>(out);
  const double in1 = in == 0 ? 0.0 : static_cast<double>(in - 1);
  switch (mode) {
    case kHalfPixel: return (x + 0.5) / s - 0.5;
    case kPytorchHalfPixel: return out > 1 ? (x + 0.5) / s - 0.5 : 0.0;
    case kAlignCorners: return out >= 2 ? x * in1 / (fout - 1.0) : 0.0;
    case kAsymmetric: return x / s;
    case kTfCrop: return out > 1 ? start * in1 + (end - start) * x * in1 / (fout - 1.0) : 0.5 * (start + end) * in1;
    case kHalfPixelSymmetric: {
      const double si = s * fin;
      const double adj = si == 0.0 ? 0.0 : fout / si;
      return (x + 0.5) / s + (fin * 0.5) * (1.0 - adj) - 0.5;
    }
    default: return 0.0;
  }
}

std::vector<ResizeTap> resize_axis_taps(const ResizeConfig& c, uint64_t in, double coord) {
  // A coordinate far outside the axis (a wild ROI) only ever reaches the
  // edge taps; bounding it keeps the integer conversions defined.
  constexpr double kFar = 4.0e18;
  if (std::isnan(coord)) coord = 0.0;
  coord = std::clamp(coord, -kFar, kFar);
  const int64_t last = in == 0 ? 0 : static_cast<int64_t>(in - 1);
  auto clamp = [&](int64_t t) { return static_cast<uint64_t>(t < 0 ? 0 : (t > last ? last : t)); };
  std::vector<ResizeTap> taps;
  if (c.mode == kNearest) {
    const double fl = std::floor(coord), fr = coord - fl;
    double pick = fl;
    switch (c.nearest_mode) {
      case 0: pick = fr > 0.5 ? fl + 1.0 : fl; break;
      case 1: pick = fr < 0.5 ? fl : fl + 1.0; break;
      case 2: pick = fl; break;
      default: pick = std::ceil(coord); break;
    }
    uint64_t index = 0;
    if (!std::isnan(pick)) {
      if (pick < 0.0) pick = 0.0;
      if (pick > static_cast<double>(last)) pick = static_cast<double>(last);
      index = static_cast<uint64_t>(pick);
    }
    taps.push_back({index, 1.0});
  } else if (c.mode == kLinear) {
    const double fl = std::floor(coord);
    const int64_t i = static_cast<int64_t>(fl);
    const double fr = coord - static_cast<double>(i);
    if (fr == 0.0) {
      taps.push_back({clamp(i), 1.0});
    } else {
      taps.push_back({clamp(i), 1.0 - fr});
      taps.push_back({clamp(i + 1), fr});
    }
  } else {
    const double A = c.cubic_coeff_a;
    const int64_t i = static_cast<int64_t>(std::floor(coord));
    double w[4];
    for (int k = 0; k < 4; ++k) {
      const int64_t t = i - 1 + k;
      const double d = coord - static_cast<double>(t);
      const double a = std::fabs(d);
      const double a3 = a * (a * a);
      if (a <= 1.0) w[k] = ((A + 2.0) * a3) - ((A + 3.0) * (d * d)) + 1.0;
      else if (a < 2.0) w[k] = (8.0 * A * a + (A * a3 - 5.0 * A * (d * d))) - 4.0 * A;
      else w[k] = 0.0;
      if (c.exclude_outside && (t < 0 || t >= static_cast<int64_t>(in))) w[k] = 0.0;
    }
    if (c.exclude_outside) {
      double sum = 0.0;
      for (double v : w) sum += v;
      if (sum != 0.0)
        for (double& v : w) v /= sum;
    }
    for (int k = 0; k < 4; ++k) taps.push_back({clamp(i - 1 + k), w[k]});
  }
  return taps;
}

std::unique_ptr<ep::Kernel> make_resize_kernel(ResizeConfig config) {
  return std::make_unique<ResizeKernel>(std::move(config));
}

const ResizeConfig* resize_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<ResizeKernel>();
  return k != nullptr ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
