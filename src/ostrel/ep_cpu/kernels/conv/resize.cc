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
// These values are matched against c.mode. resize_axis_taps tests for kNearest and kLinear and
// sends every other value down the cubic branch.
enum : uint8_t { kNearest = 0, kLinear = 1, kCubic = 2 };
// Matched against c.coordinate_mode. resize_source_coordinate maps a value outside this list to
// coordinate 0 for every output index.
enum : uint8_t { kHalfPixel = 0, kPytorchHalfPixel = 1, kAlignCorners = 2, kAsymmetric = 3, kTfCrop = 4,
                 kHalfPixelSymmetric = 5 };

std::string list_text(std::span<const int64_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

ep::EpError fail(std::string text) { return ep::EpError::kernel_failed(std::move(text)); }

// The CPU is queried once, on the first call, and the answer is kept in a function-local static,
// whose initialisation C++ makes thread-safe; worker threads may therefore call this from
// interpolated_row.
bool resize_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The per-axis scales and the output extents.
struct Geometry {
  std::vector<uint64_t> out;
  std::vector<double> scale;
};

// Exactly one of `scales` and `sizes` is expected to be non-null, with one value per entry of
// `axes`; read_targets has already compared the counts, so the indexing here does no bounds check.
// Axes that are not listed keep the input extent and scale 1. The last step compares the derived
// shape with y_shape, so on success every later index computed from g.out lies inside the output.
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
      // Written as !(f > 0) rather than f <= 0 so that a NaN scale is refused as well.
      if (!(f > 0.0f) || !std::isfinite(f))
        return tl::unexpected(fail(fmt::format("{}: WHAT: scale {} for axis {} is not positive and finite. WHY: ONNX "
                                               "Resize scales must be > 0. HOW: provide a positive finite scale.",
                                               kResize, f, a)));
      const double prod = static_cast<double>(f) * static_cast<double>(x_shape[a]);
      // The bound is 2^64. It has to be tested before the cast, because converting a double that
      // does not fit in uint64_t is undefined.
      if (prod >= 18446744073709551616.0)
        return tl::unexpected(fail(fmt::format("{}: WHAT: scale {} makes axis {} exceed usize. WHY: the output extent "
                                               "is not addressable. HOW: use a smaller scale.",
                                               kResize, f, a)));
      // The extent rounds down but the given scale is kept as it is: 5 elements at scale 1.5 give
      // floor(7.5) = 7 outputs, and coordinates still divide by 1.5, not by 7/5.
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
      // Finds the axis whose ratio size/extent is smallest (policy 1) or largest (any other
      // nonzero policy). The ratios are compared by cross-multiplication in 128 bits, so there is
      // neither rounding nor overflow. On a tie the earlier axis stays. For extents 4 and 8 with
      // sizes 8 and 8 the ratios are 2 and 1, so policy 1 picks the second axis.
      size_t win = 0;
      for (size_t i = 1; i < axes.size(); ++i) {
        const u128 lhs = static_cast<u128>((*sizes)[i]) * x_shape[axes[win]];
        const u128 rhs = static_cast<u128>((*sizes)[win]) * x_shape[axes[i]];
        if (c.aspect_policy == 1 ? lhs < rhs : lhs > rhs) win = i;
      }
      // The common scale stays an exact fraction num/den, and every resized axis, the winning one
      // included, is multiplied by it.
      const u128 num = static_cast<u128>((*sizes)[win]), den = x_shape[axes[win]];
      for (size_t a : axes) {
        // Adding den/2 before the integer division rounds to nearest, with halves going up. With
        // num = 5, den = 4 and an extent of 3 this is (15 + 2) / 4 = 4, for an exact 3.75. The
        // winning axis comes out at exactly its requested size.
        const u128 q = (num * x_shape[a] + den / 2) / den;
        if (q > std::numeric_limits<uint64_t>::max())
          return tl::unexpected(fail(fmt::format("{}: aspect-ratio output extent exceeds usize", kResize)));
        g.out[a] = static_cast<uint64_t>(q);
      }
    }
    // With sizes the scale is derived from the final extent, after any aspect-ratio adjustment, so
    // coordinates follow the shape actually produced and not the sizes asked for.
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

// Checks of the operands that come before any value is read.
ep::EpResult<void> check_operands(const ResizeConfig& c, std::span<const ep::TensorView> inputs,
                                  std::span<ep::TensorViewMut> outputs) {
  const bool v10 = c.opset <= 10;
  if (auto r = check_arity(kResize, v10 ? Arity{2, 2, 1} : Arity{1, 4, 1}, inputs.size(), outputs.size()); !r)
    return r;
  if (c.antialias)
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
  return {};
}

// The resized axes in the order given, or every axis when none are given.
ep::EpResult<std::vector<size_t>> resize_axes(const ResizeConfig& c, size_t rank) {
  std::vector<size_t> axes;
  if (!c.axes) {
    for (size_t a = 0; a < rank; ++a) axes.push_back(a);
    return axes;
  }
  std::vector<bool> seen(rank, false);
  for (int64_t raw : *c.axes) {
    const int64_t a = raw < 0 ? raw + static_cast<int64_t>(rank) : raw;
    if (a < 0 || a >= static_cast<int64_t>(rank))
      return tl::unexpected(fail(fmt::format("{}: WHAT: axis {} is out of range for rank {}. WHY: every resize "
                                             "axis must identify an input dimension. HOW: use axes in [-{}, {}).",
                                             kResize, raw, rank, rank, rank)));
    // Tested after the negative axis has been wrapped, so 3 and -1 at rank 4 are recognised as the
    // same axis.
    if (seen[static_cast<size_t>(a)])
      return tl::unexpected(fail(fmt::format("{}: WHAT: axis {} appears more than once. WHY: Resize axes must be "
                                             "unique. HOW: remove the duplicate axis.",
                                             kResize, raw)));
    seen[static_cast<size_t>(a)] = true;
    axes.push_back(static_cast<size_t>(a));
  }
  return axes;
}

// The scales or the sizes the node was given, one value per resized axis.
struct Targets {
  bool by_scales = false;
  std::vector<float> scales;
  std::vector<int64_t> sizes;
};

// Up to opset 10 the scales sit in slot 1 and there are no sizes. Later opsets take scales from
// slot 2 or sizes from slot 3. On success exactly one of the two vectors is filled, as by_scales
// tells, and it has as many values as `axes`.
ep::EpResult<Targets> read_targets(const ResizeConfig& c, std::span<const ep::TensorView> inputs,
                                   const std::vector<size_t>& axes) {
  const bool v10 = c.opset <= 10;
  // An input that is present but empty counts as not given, so a node can pass an empty scales
  // tensor alongside real sizes.
  auto given = [&](size_t i) {
    const ep::TensorView* v = optional_input(inputs, i);
    return v != nullptr && v->numel() > 0 ? v : nullptr;
  };
  const ep::TensorView* scales_in = v10 ? &inputs[1] : given(2);
  const ep::TensorView* sizes_in = v10 ? nullptr : given(3);
  // The two null tests are equal both when neither input is given and when both are, so this one
  // comparison refuses both cases.
  if (!v10 && (scales_in == nullptr) == (sizes_in == nullptr))
    return tl::unexpected(fail(fmt::format(
        "{}: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize geometry would otherwise be "
        "missing or ambiguous. HOW: provide scales in slot 2 or sizes in slot 3, but not both.",
        kResize)));
  Targets t;
  t.by_scales = scales_in != nullptr;
  size_t count = 0;
  if (t.by_scales) {
    auto s = scales_in->to_f32_values(kResize);
    if (!s) return tl::unexpected(std::move(s.error()));
    t.scales.assign(s->span().begin(), s->span().end());
    count = t.scales.size();
  } else {
    auto s = ep::index_tensor_to_i64(*sizes_in);
    if (!s) return tl::unexpected(std::move(s.error()));
    t.sizes = std::move(*s);
    count = t.sizes.size();
  }
  if (count != axes.size()) {
    std::vector<int64_t> shown(axes.begin(), axes.end());
    return tl::unexpected(fail(fmt::format("{}: WHAT: scales/sizes has {} values for {} selected axes {}. WHY: ONNX "
                                           "requires one value per resize axis. HOW: provide exactly {} values.",
                                           kResize, count, axes.size(), list_text(shown), axes.size())));
  }
  return t;
}

// Per axis, the start and end of the region of interest that
// tf_crop_and_resize samples (zeros for the other modes and for the axes
// not resized).
struct Roi {
  std::vector<double> start, end;
};

// The result is indexed by tensor axis, not by position in `axes`, which is how tap_tables reads
// it. Up to opset 10 slot 1 holds the scales, so no ROI is looked for there and tf_crop_and_resize
// fails.
ep::EpResult<Roi> read_roi(const ResizeConfig& c, std::span<const ep::TensorView> inputs, size_t rank,
                           const std::vector<size_t>& axes) {
  Roi roi{std::vector<double>(rank, 0.0), std::vector<double>(rank, 0.0)};
  if (c.coordinate_mode != kTfCrop) return roi;
  const ep::TensorView* given = c.opset <= 10 ? nullptr : optional_input(inputs, 1);
  if (given == nullptr)
    return tl::unexpected(fail(fmt::format(
        "{}: WHAT: tf_crop_and_resize has no ROI input. WHY: this coordinate mode needs start/end coordinates for "
        "each resize axis. HOW: provide a ROI vector with {} values.",
        kResize, 2 * axes.size())));
  auto rv = given->to_f32_values(kResize);
  if (!rv) return tl::unexpected(std::move(rv.error()));
  if (rv->size() != 2 * axes.size()) {
    std::vector<int64_t> shown(axes.begin(), axes.end());
    return tl::unexpected(fail(fmt::format("{}: WHAT: ROI has {} values, expected {} for axes {}. WHY: ROI is "
                                           "[starts..., ends...]. HOW: provide two values per resize axis.",
                                           kResize, rv->size(), 2 * axes.size(), list_text(shown))));
  }
  // All starts come before all ends. For axes {2, 3} the values are start2, start3, end2, end3, so
  // the end of entry i is at i + 2.
  for (size_t i = 0; i < axes.size(); ++i) {
    roi.start[axes[i]] = (*rv)[i];
    roi.end[axes[i]] = (*rv)[i + axes.size()];
  }
  return roi;
}

// One axis's taps: per output index, a run of taps and a flag (set where
// tf_crop_and_resize samples outside the input, which takes the
// extrapolation value).
struct AxisTaps {
  std::vector<uint32_t> begin;  // into taps, out + 1 entries
  std::vector<ResizeTap> taps;
  std::vector<uint8_t> flag;
};

// Builds one table per axis, resized or not, so that the samplers can treat all axes alike. Output
// index o owns the taps from begin[o] up to begin[o + 1], and every index gets at least one. In
// cubic mode each index of a listed axis gets four taps, even where the extent does not change.
std::vector<AxisTaps> tap_tables(const ResizeConfig& c, std::span<const uint64_t> x_shape, const Geometry& geo,
                                 const std::vector<size_t>& axes, const Roi& roi) {
  const size_t rank = x_shape.size();
  std::vector<bool> resized(rank, false);
  for (size_t a : axes) resized[a] = true;
  std::vector<AxisTaps> table(rank);
  for (size_t a = 0; a < rank; ++a) {
    AxisTaps& t = table[a];
    const uint64_t in = x_shape[a], out = geo.out[a];
    t.begin.reserve(out + 1);
    t.flag.assign(out, 0);
    for (uint64_t o = 0; o < out; ++o) {
      t.begin.push_back(static_cast<uint32_t>(t.taps.size()));
      if (!resized[a]) {
        // An axis that is not resized has equal input and output extents, so o is a valid input
        // index and one tap of weight 1 copies it through.
        t.taps.push_back({o, 1.0});
        continue;
      }
      const double coord =
          resize_source_coordinate(c.coordinate_mode, o, in, out, geo.scale[a], roi.start[a], roi.end[a]);
      // Flagged indices still get taps, so begin keeps its regular form; the flag is tested before
      // the taps are used.
      if (c.coordinate_mode == kTfCrop && (coord < 0.0 || coord > static_cast<double>(in - 1))) t.flag[o] = 1;
      for (const auto& tap : resize_axis_taps(c, in, coord)) t.taps.push_back(tap);
    }
    // The closing entry gives the last output index an end, so begin[o + 1] can be read for every
    // o.
    t.begin.push_back(static_cast<uint32_t>(t.taps.size()));
  }
  return table;
}

// What every road samples: the input as f32 values with its strides and
// the tap tables.
struct Sampler {
  // The table and the strides are held by reference and the samples by pointer, so all three must
  // outlive the Sampler. execute keeps them in locals for the whole call.
  const std::vector<AxisTaps>& table;
  const std::vector<uint64_t>& xstride;
  const float* xd;
  size_t rank;
  float extrapolation;
  bool nearest;

  // The output element at `idx`: depth-first over the axes, axis 0
  // outermost; each level sums from -0.
  float element(const std::vector<uint64_t>& idx) const {
    // One flagged axis is enough to make the whole element the extrapolation value, so every axis
    // is tested before any sample is read.
    for (size_t a = 0; a < rank; ++a)
      if (table[a].flag[idx[a]] != 0) return extrapolation;
    if (nearest) {
      uint64_t off = 0;
      // Nearest tables hold one tap per index, so the first tap of each run is the whole answer
      // and its weight of 1 need not be applied.
      for (size_t a = 0; a < rank; ++a) off += table[a].taps[table[a].begin[idx[a]]].index * xstride[a];
      return xd[off];
    }
    struct Frame {
      // State of one axis level: the taps still to visit, the product of the weights chosen on the
      // outer levels, the partial sum of this level, and the input offset gathered so far.
      uint32_t tap, end;
      double weight, sum;
      uint64_t offset;
    };
    // Ranks up to 15 use this fixed array; higher ranks allocate the frames for each element.
    Frame frames[16];
    std::vector<Frame> heap;
    Frame* f = frames;
    if (rank + 1 > 16) {
      heap.resize(rank + 1);
      f = heap.data();
    }
    if (rank == 0) return xd[0];
    // Sums start at -0 because -0 + v is v for every v, a negative zero included, while a start of
    // +0 would turn a lone -0 into +0.
    f[0] = {table[0].begin[idx[0]], table[0].begin[idx[0] + 1], 1.0, -0.0, 0};
    size_t level = 0;
    while (true) {
      Frame& cur = f[level];
      if (cur.tap == cur.end) {
        if (level == 0) return static_cast<float>(cur.sum);
        // A finished level adds its total to its parent as one value. This fixes the order of the
        // additions: the row routines nest their sums the same way and so get the same bits.
        f[level - 1].sum += cur.sum;
        --level;
        continue;
      }
      // The tap is advanced before descending, so when the inner level returns here the loop goes
      // on with the next tap.
      const ResizeTap& tap = table[level].taps[cur.tap++];
      const double w = cur.weight * tap.weight;
      const uint64_t off = cur.offset + tap.index * xstride[level];
      // Only the innermost level reads samples. With weights 0.25 and 0.75 on two axes, the sample
      // at the second tap of both is weighted 0.5625.
      if (level + 1 == rank) {
        cur.sum += w * static_cast<double>(xd[off]);
      } else {
        const size_t nl = level + 1;
        f[nl] = {table[nl].begin[idx[nl]], table[nl].begin[idx[nl] + 1], w, -0.0, off};
        level = nl;
      }
    }
  }
};

// Where the results go: a contiguous Float32 output that shares no byte
// with the inputs takes them in place; any other output is stored from a
// staged list.
class ResultBuffer {
 public:
  ep::EpResult<void> open(const ep::TensorViewMut& y, uint64_t total, std::span<const ep::TensorView> inputs) {
    if (y.dtype == ir::DataType::Float32 && y.is_contiguous() &&
        reinterpret_cast<uintptr_t>(y.base()) % alignof(float) == 0) {
      auto out = output_bytes(y, total * sizeof(float), inputs);
      if (!out) return tl::unexpected(out.error());
      // The bytes are used directly only when they start at y's own address. In any other case
      // writing to them would not fill y in place, so the staged list is used and finish stores
      // it.
      if (out->span().data() == reinterpret_cast<uint8_t*>(y.base())) direct_ = std::move(*out);
    }
    if (!direct_) staged_.resize(total);
    // Taken after staged_ has its final size and direct_ has been moved into place, since either
    // step could change the address.
    values_ = direct_ ? std::span<float>(reinterpret_cast<float*>(direct_->span().data()), total)
                      : std::span<float>(staged_);
    return {};
  }
  std::span<float> values() const { return values_; }
  ep::EpResult<void> finish(const ep::TensorViewMut& y) const {
    // Results written in place need no further step; staged ones are stored through y's own dtype
    // and layout.
    return direct_ ? ep::EpResult<void>() : y.write_from_f32(kResize, staged_);
  }

 private:
  std::vector<float> staged_;
  std::optional<OutputBytes> direct_;
  std::span<float> values_;
};

// Whether rows along the last axis can be taken whole: every axis before
// the last two reads, at each output index, one input index with weight 1
// (`pick`). Either that is its only tap, or (a cubic table of an axis kept
// at its extent, weights 0, 1, 0, 0) the other taps weigh exactly 0: over
// finite samples those add signed zeros to the sum of the weight-1 tap,
// which leave a nonzero sum as it is (`zero_taps`: zero sums are taken
// again by the element routine, and an input holding a non-finite sample,
// 0 times which is NaN, keeps the element routine).
struct OuterPicks {
  std::vector<std::vector<uint64_t>> pick;
  bool zero_taps = false;
  bool identity = false;
};

// At rank 2 or less there are no outer axes, so the loop does not run and `identity` is true. Both
// loops stop at the first index that fails, which can leave `pick` partly filled; it is read only
// when `identity` holds.
OuterPicks outer_picks(const Sampler& s, const Geometry& geo, std::span<const float> x) {
  const size_t rank = s.rank;
  OuterPicks o;
  o.pick.resize(rank >= 2 ? rank - 2 : 0);
  bool single = true, picks = true;
  for (size_t a = 0; a + 2 < rank && picks; ++a) {
    const AxisTaps& t = s.table[a];
    o.pick[a].resize(geo.out[a]);
    for (uint64_t i = 0; i < geo.out[a] && picks; ++i) {
      uint32_t ones = 0, zeros = 0;
      for (uint32_t j = t.begin[i]; j < t.begin[i + 1]; ++j) {
        if (t.taps[j].weight == 1.0) {
          ++ones;
          o.pick[a][i] = t.taps[j].index;
        } else if (t.taps[j].weight == 0.0) {
          ++zeros;
        }
      }
      // Requires exactly one tap of weight 1, all others of weight 0, and no flag. A cubic run at
      // an integer coordinate qualifies; a linear run of 0.5 and 0.5 does not.
      picks = ones == 1 && ones + zeros == t.begin[i + 1] - t.begin[i] && t.flag[i] == 0;
      if (zeros != 0) single = false;
    }
  }
  o.zero_taps = picks && !single;
  o.identity = picks && single;
  // The scan covers the whole input because a non-finite sample under a zero weight would make the
  // element's sum NaN, which skipping that tap would lose.
  if (o.zero_taps && !s.nearest && rank >= 2)
    o.identity = std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
  return o;
}

// The last axis's taps as flat lists, read in order by the row loop:
// `taps` is the tap count shared by every column (0 when the counts differ
// or a column is flagged, or the count is not 1, 2 or 4). Upsampled columns
// read few samples: eight of them come from one load of eight neighbours
// and a permute (`window`, `lane`).
struct ColumnTaps {
  // The off and w lists are stored by tap: entry k * inner + o belongs to tap k of column o, so a
  // vector loop reads neighbouring columns from neighbouring memory. The window list has one entry
  // per tap and block of eight columns.
  uint32_t taps = 0;
  std::vector<uint64_t> nearest_off;
  std::vector<int64_t> off;
  std::vector<double> w;
  std::vector<int64_t> window;
  std::vector<int32_t> lane;
  // The view points into these vectors, so the ColumnTaps must outlive it and must not be resized
  // meanwhile.
  ResizeColumns view(uint64_t inner) const {
    return ResizeColumns{static_cast<int>(taps), inner, off.data(), w.data(), window.data(), lane.data()};
  }
};

ColumnTaps column_taps(const AxisTaps& tl, uint64_t inner, uint64_t stride, uint64_t row_len) {
  ColumnTaps c;
  c.nearest_off.resize(inner);
  for (uint64_t o = 0; o < inner; ++o) c.nearest_off[o] = tl.taps[tl.begin[o]].index * stride;
  uint32_t taps = inner == 0 ? 0 : tl.begin[1] - tl.begin[0];
  // One odd column is enough to turn the flat lists off. Doubling an axis linearly in asymmetric
  // mode gives coordinates 0, 0.5, 1, with one, two and one taps, so taps becomes 0 and
  // interpolated_row takes its general loop. In half-pixel mode the coordinates are -0.25, 0.25,
  // 0.75, each with two taps, and the lists are used.
  for (uint64_t o = 0; o < inner && taps != 0; ++o)
    if (tl.begin[o + 1] - tl.begin[o] != taps || tl.flag[o] != 0) taps = 0;
  if (taps != 1 && taps != 2 && taps != 4) taps = 0;
  c.taps = taps;
  c.off.resize(taps * inner);
  c.w.resize(taps * inner);
  for (uint64_t o = 0; o < inner && taps != 0; ++o)
    for (uint32_t k = 0; k < taps; ++k) {
      const ResizeTap& t = tl.taps[tl.begin[o] + k];
      c.off[k * inner + o] = static_cast<int64_t>(t.index * stride);
      c.w[k * inner + o] = t.weight;
    }
  const uint64_t blocks = inner / 8;
  // -1 marks a block without a window. It stays when the row has fewer than eight samples or when
  // the block's offsets spread too far for one load.
  c.window.assign(taps * blocks, -1);
  c.lane.assign(taps * inner, 0);
  for (uint32_t k = 0; k < taps && row_len >= 8; ++k)
    for (uint64_t b = 0; b < blocks; ++b) {
      const int64_t* at = c.off.data() + k * inner + b * 8;
      const int64_t lo = *std::min_element(at, at + 8), hi = *std::max_element(at, at + 8);
      // Pulling the start back to row_len - 8 keeps the eight-sample load inside the row. With
      // row_len 10 and offsets from 6 to 9, start is min(6, 2) = 2, the span 9 - 2 = 7 still fits,
      // and the lanes run from 4 to 7.
      const int64_t start = std::min(lo, static_cast<int64_t>(row_len - 8));
      if (hi - start >= 8) continue;
      c.window[k * blocks + b] = start;
      for (int j = 0; j < 8; ++j) c.lane[k * inner + b * 8 + j] = static_cast<int32_t>(at[j] - start);
    }
  return c;
}

// The output row `row` (its indices before the last axis in idx) of a
// linear or cubic resize over the last two axes: from `base`, the offset
// of the outer axes' picks.
void interpolated_row(const Sampler& s, const ColumnTaps& cols, const ResizeColumns& columns,
                      const std::vector<uint64_t>& idx, uint64_t base, uint64_t inner, std::vector<double>& acc,
                      float* out) {
  const size_t rank = s.rank, last = rank - 1, ah = rank - 2;
  const AxisTaps& th = s.table[ah];
  const AxisTaps& tl = s.table[last];
  const uint32_t h0 = th.begin[idx[ah]], h1 = th.begin[idx[ah] + 1];
  if (cols.taps != 0) {
    // The same sums as below, taken row tap by row tap: each column's
    // total starts at -0 and adds the row taps' sums in order.
    const auto tap_sums = resize_has_avx2() ? resize_tap_sums_avx2 : resize_tap_sums;
    acc.resize(inner);
    ResizeRowTap rows[4];
    // The joint AVX2 routine takes all row taps in one call, at most as many as `rows` holds.
    // Otherwise the taps go one at a time through tap_sums, with `acc` carrying the column totals
    // between calls.
    const bool together = resize_has_avx2() && h1 - h0 <= 4;
    for (uint32_t a = h0; a < h1; ++a) {
      const ResizeTap& t0 = th.taps[a];
      // The two flags mark the first and last row tap: the first ignores what is left in `acc`,
      // and the last writes to `out`. A single row tap sets both.
      const ResizeRowTap tap{s.xd + base + t0.index * s.xstride[ah], 1.0 * t0.weight, a == h0, a + 1 == h1};
      if (together) rows[a - h0] = tap;
      else tap_sums(columns, tap, acc.data(), out, 0, inner);
    }
    if (together) resize_row_sums_avx2(columns, rows, static_cast<int>(h1 - h0), acc.data(), out, inner);
    return;
  }
  // General loop for tables whose columns differ in tap count or are flagged. The weights are
  // multiplied outer by inner and each inner sum is added as a whole, in the order of
  // Sampler::element.
  for (uint64_t o = 0; o < inner; ++o) {
    if (tl.flag[o] != 0) {
      out[o] = s.extrapolation;
      continue;
    }
    const uint32_t w0 = tl.begin[o], w1 = tl.begin[o + 1];
    double outer_sum = -0.0;
    for (uint32_t a = h0; a < h1; ++a) {
      const ResizeTap& t0 = th.taps[a];
      const double wa = 1.0 * t0.weight;
      const float* src = s.xd + base + t0.index * s.xstride[ah];
      double sum = -0.0;
      for (uint32_t b = w0; b < w1; ++b) {
        const ResizeTap& t1 = tl.taps[b];
        sum += (wa * t1.weight) * static_cast<double>(src[t1.index * s.xstride[last]]);
      }
      outer_sum += sum;
    }
    out[o] = static_cast<float>(outer_sum);
  }
}

// Rows along the last axis, which share everything but that axis, taken
// whole: nearest rows gathered (a row that reads the input row its
// predecessor read is copied), linear and cubic ones over the last two
// axes. Axes that are not resized have one tap of weight 1, and skipping
// such a level changes no bit (-0 + v is v, w * 1 is w): the same values as
// the element routine.
void resize_rows(const Sampler& s, const Geometry& geo, const OuterPicks& outer, std::span<float> result,
                 uint64_t rows_total, uint64_t inner, uint64_t rows_chunk, uint64_t row_len) {
  const size_t rank = s.rank, last = rank - 1;
  const AxisTaps& tl = s.table[last];
  const ColumnTaps cols = column_taps(tl, inner, s.xstride[last], row_len);
  const ResizeColumns columns = cols.view(inner);
  // The callback receives a range of chunk numbers, not of rows, hence the multiplication by
  // rows_chunk and the cap at rows_total for a short last chunk.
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
      // Splits the row number into indices of the axes before the last, innermost first. For
      // output {2, 3, 4}, row 5 gives 5 % 3 = 2 on axis 1 and then 1 on axis 0. idx[last] is left
      // at 0 and not used here.
      for (size_t a = last; a-- > 0;) {
        idx[a] = rest % geo.out[a];
        rest /= geo.out[a];
      }
      float* out = result.data() + row * inner;
      bool flagged = false;
      for (size_t a = 0; a < last; ++a) flagged = flagged || s.table[a].flag[idx[a]] != 0;
      if (flagged) {
        // The row now holds the extrapolation value, so the next row must not copy it as if it
        // were a gather.
        gathered = false;
        std::fill(out, out + inner, s.extrapolation);
        continue;
      }
      if (s.nearest) {
        uint64_t base = 0;
        for (size_t a = 0; a < last; ++a) base += s.table[a].taps[s.table[a].begin[idx[a]]].index * s.xstride[a];
        // The copy reads the row just above in the output. `gathered` starts false in every
        // callback, so this never reaches into rows that another callback may still be writing.
        if (gathered && base == prev_base) {
          std::memcpy(out, out - inner, inner * sizeof(float));
          continue;
        }
        prev_base = base;
        gathered = true;
        const float* src = s.xd + base;
        for (uint64_t o = 0; o < inner; ++o) out[o] = tl.flag[o] != 0 ? s.extrapolation : src[cols.nearest_off[o]];
        continue;
      }
      uint64_t base = 0;
      // For linear and cubic modes this path is entered only when outer_picks accepted every outer
      // axis, so `pick` is filled for all indices.
      for (size_t a = 0; a + 2 < rank; ++a) base += outer.pick[a][idx[a]] * s.xstride[a];
      interpolated_row(s, cols, columns, idx, base, inner, acc, out);
    }
  });
}

// A zero sum's sign depends on the zero-weight taps that the row roads
// skipped: the element routine's own value.
void retake_zero_sums(const Sampler& s, const Geometry& geo, std::span<float> result, uint64_t rows_total,
                      uint64_t inner, uint64_t rows_chunk) {
  const size_t last = s.rank - 1;
  parallel_for(rows_total, rows_chunk, [&](uint64_t first, uint64_t end) {
    std::vector<uint64_t> idx(s.rank, 0);
    const uint64_t r0 = first * rows_chunk, r1 = std::min(rows_total, end * rows_chunk);
    for (uint64_t row = r0; row < r1; ++row) {
      float* out = result.data() + row * inner;
      for (uint64_t o = 0; o < inner; ++o) {
        // The comparison is false for both +0 and -0, so zeros of either sign are computed again.
        // An extrapolation value of 0 is caught too and simply comes back unchanged.
        if (out[o] != 0.0f) continue;
        uint64_t rest = row;
        for (size_t a = last; a-- > 0;) {
          idx[a] = rest % geo.out[a];
          rest /= geo.out[a];
        }
        idx[last] = o;
        out[o] = s.element(idx);
      }
    }
  });
}

// Every output element by the element routine, in chunks of outputs.
void resize_elements(const Sampler& s, const Geometry& geo, std::span<float> result) {
  const uint64_t total = result.size();
  const size_t rank = s.rank;
  constexpr uint64_t kChunk = grain::kSampleOutputs;
  parallel_for(total, kChunk, [&](uint64_t first, uint64_t end) {
    const uint64_t lo = first * kChunk, hi = std::min(total, end * kChunk);
    std::vector<uint64_t> idx(rank, 0);
    uint64_t rest = lo;
    // Only the first index of a range is found by division; after that idx advances like an
    // odometer, with the last axis fastest.
    for (size_t a = rank; a-- > 0;) {
      idx[a] = rest % geo.out[a];
      rest /= geo.out[a];
    }
    for (uint64_t k = lo; k < hi; ++k) {
      result[k] = s.element(idx);
      for (size_t a = rank; a-- > 0;) {
        if (++idx[a] < geo.out[a]) break;
        idx[a] = 0;
      }
    }
  });
}

// The class adds only the configuration to its base. execute is const and keeps its working data
// in locals, so nothing from one call is carried into the next.
class ResizeKernel final : public FrontEndKernel<ResizeKernel, StridedInputs::first(1)> {
 public:
  explicit ResizeKernel(ResizeConfig c) : c_(std::move(c)) {}
  const ResizeConfig& config() const { return c_; }

  // The order of steps matters. Operand checks come first, then the axes, because the targets and
  // the ROI are counted against them, then the geometry, which also confirms the output shape, and
  // only then the tables and the output buffer. Errors are returned before any result is computed,
  // except one from the final store in finish.
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_operands(c_, inputs, outputs); !r) return r;
    const ep::TensorView& x = inputs[0];
    const ep::TensorViewMut& y = outputs[0];
    const size_t rank = x.shape.size();
    auto axes = resize_axes(c_, rank);
    if (!axes) return tl::unexpected(std::move(axes.error()));
    auto targets = read_targets(c_, inputs, *axes);
    if (!targets) return tl::unexpected(std::move(targets.error()));
    auto geo = resolve_geometry(c_, x.shape, y.shape, *axes, targets->by_scales ? &targets->scales : nullptr,
                                targets->by_scales ? nullptr : &targets->sizes);
    if (!geo) return tl::unexpected(geo.error());
    auto roi = read_roi(c_, inputs, rank, *axes);
    if (!roi) return tl::unexpected(std::move(roi.error()));
    // The sampler keeps a bare pointer to these values, so `xv` has to stay alive until the
    // results are complete.
    auto xv = x.to_f32_values(kResize);
    if (!xv) return tl::unexpected(std::move(xv.error()));

    const std::vector<AxisTaps> table = tap_tables(c_, x.shape, *geo, *axes, *roi);
    const std::vector<uint64_t> xstride = row_major_strides(x.shape);
    uint64_t total = 1;
    for (uint64_t e : geo->out) total *= e;
    ResultBuffer result;
    if (auto r = result.open(y, total, inputs); !r) return r;
    const Sampler sampler{table, xstride, xv->data(), rank, c_.extrapolation_value, c_.mode == kNearest};

    // A row is one run along the last axis. A scalar counts as one row of one element, and an
    // empty last axis gives zero rows without dividing by zero.
    const uint64_t inner = rank == 0 ? 1 : geo->out[rank - 1];
    const uint64_t rows_total = inner == 0 ? 0 : total / inner;
    const OuterPicks outer = outer_picks(sampler, *geo, xv->span());
    // Whole rows need at least one axis for nearest, and for linear or cubic two axes plus outer
    // axes that only pick. The test total != 0 also keeps `inner` from being zero in the division
    // below. Everything else, scalars included, goes element by element.
    if (rank >= 1 && total != 0 && (sampler.nearest || (rank >= 2 && outer.identity))) {
      // Keeps the work per chunk near the grain whatever the row length; a row longer than the
      // grain becomes a chunk of its own.
      const uint64_t rows_chunk = std::max<uint64_t>(1, grain::kGather.chunk / inner);
      resize_rows(sampler, *geo, outer, result.values(), rows_total, inner, rows_chunk, x.shape[rank - 1]);
      if (outer.zero_taps && !sampler.nearest)
        retake_zero_sums(sampler, *geo, result.values(), rows_total, inner, rows_chunk);
    } else {
      resize_elements(sampler, *geo, result.values());
    }
    return result.finish(y);
  }

 private:
  ResizeConfig c_;
};

}  // namespace

// Adds one row tap to the columns in [first, end). The caller must pass the row taps in order, the
// first with r.first and the final one with r.last set. Because r.first replaces acc with -0, acc
// need not be cleared beforehand, and it is not written on the last tap.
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

// The result may lie outside the axis: half-pixel at scale 2 puts output 0 at 0.5 / 2 - 0.5 =
// -0.25. Bringing it back to the edge is left to resize_axis_taps, and tap_tables needs the raw
// value to set its flags.
double resize_source_coordinate(uint8_t mode, uint64_t out_index, uint64_t in, uint64_t out, double s,
                                double start, double end) {
  const double x = static_cast<double>(out_index);
  const double fin = static_cast<double>(in), fout = static_cast<double>(out);
  const double in1 = in == 0 ? 0.0 : static_cast<double>(in - 1);
  switch (mode) {
    case kHalfPixel: return (x + 0.5) / s - 0.5;
    case kPytorchHalfPixel: return out > 1 ? (x + 0.5) / s - 0.5 : 0.0;
    // The first and last samples of both sides coincide: with 4 inputs and 7 outputs, output 3
    // lands at 3 * 3 / 6 = 1.5. A single output would divide by zero and takes coordinate 0.
    case kAlignCorners: return out >= 2 ? x * in1 / (fout - 1.0) : 0.0;
    case kAsymmetric: return x / s;
    // The ROI is in fractions of in - 1. With 5 inputs, 3 outputs and a region from 0.25 to 0.75,
    // output 1 lands at 1 + 0.5 * 4 / 2 = 2. A single output takes the middle of the region.
    case kTfCrop: return out > 1 ? start * in1 + (end - start) * x * in1 / (fout - 1.0) : 0.5 * (start + end) * in1;
    case kHalfPixelSymmetric: {
      // s * in is the extent before rounding, and the shift keeps the samples centred when
      // rounding changed it. With 5 inputs at scale 0.5, si is 2.5 and out is 2, so adj is 0.8 and
      // the coordinates are 1 and 3, evenly placed around the centre 2; plain half-pixel would
      // give 0.5 and 2.5.
      const double si = s * fin;
      const double adj = si == 0.0 ? 0.0 : fout / si;
      return (x + 0.5) / s + (fin * 0.5) * (1.0 - adj) - 0.5;
    }
    default: return 0.0;
  }
}

// Returns one tap for nearest, one or two for linear and four for cubic, in ascending source
// position. Indices are clamped to the axis, so positions beyond an edge repeat the edge sample
// and the same index can occur more than once.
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
      // Cases 0 and 1 differ only on an exact half. For coordinate 1.5 the four choices give 1, 2,
      // 1 and 2, in the order of the cases.
      case 0: pick = fr > 0.5 ? fl + 1.0 : fl; break;
      case 1: pick = fr < 0.5 ? fl : fl + 1.0; break;
      case 2: pick = fl; break;
      default: pick = std::ceil(coord); break;
    }
    uint64_t index = 0;
    if (!std::isnan(pick)) {
      // The clamp is done on the double, before the conversion, because a negative value cannot be
      // converted to an unsigned index.
      if (pick < 0.0) pick = 0.0;
      if (pick > static_cast<double>(last)) pick = static_cast<double>(last);
      index = static_cast<uint64_t>(pick);
    }
    taps.push_back({index, 1.0});
  } else if (c.mode == kLinear) {
    const double fl = std::floor(coord);
    const int64_t i = static_cast<int64_t>(fl);
    const double fr = coord - static_cast<double>(i);
    // A whole coordinate gives a single tap, so a neighbour with weight 0 is not read and an
    // infinity there cannot turn the sum into NaN.
    if (fr == 0.0) {
      taps.push_back({clamp(i), 1.0});
    } else {
      taps.push_back({clamp(i), 1.0 - fr});
      // At an edge both taps can fall on one sample. For coordinate 3.25 on 4 inputs they are
      // index 3 with weights 0.75 and 0.25, which still add up to 1.
      taps.push_back({clamp(i + 1), fr});
    }
  } else {
    const double A = c.cubic_coeff_a;
    const int64_t i = static_cast<int64_t>(std::floor(coord));
    double w[4];
    for (int k = 0; k < 4; ++k) {
      // `t` is the unclamped position: the weight and the outside test depend on it, and only the
      // index stored at the end is clamped.
      const int64_t t = i - 1 + k;
      const double d = coord - static_cast<double>(t);
      const double a = std::fabs(d);
      const double a3 = a * (a * a);
      // The piecewise cubic with coefficient A. For A = -0.75 halfway between samples, the two
      // near taps weigh 0.59375 and the two far ones -0.09375, which add up to 1.
      if (a <= 1.0) w[k] = ((A + 2.0) * a3) - ((A + 3.0) * (d * d)) + 1.0;
      else if (a < 2.0) w[k] = (8.0 * A * a + (A * a3 - 5.0 * A * (d * d))) - 4.0 * A;
      else w[k] = 0.0;
      if (c.exclude_outside && (t < 0 || t >= static_cast<int64_t>(in))) w[k] = 0.0;
    }
    if (c.exclude_outside) {
      double sum = 0.0;
      for (double v : w) sum += v;
      // Rescales the remaining weights to add up to 1. In the halfway example at coordinate 0.5,
      // dropping the tap at -1 leaves 1.09375 to divide by. A sum of zero is left alone to avoid
      // dividing by it. Dropped taps stay in the list with weight 0, so the count remains four.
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

// The pointer refers to the configuration inside `kernel`, so it is valid only while that kernel
// lives. Callers must handle null, which is returned when the lookup finds no ResizeKernel.
const ResizeConfig* resize_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<ResizeKernel>();
  return k != nullptr ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
