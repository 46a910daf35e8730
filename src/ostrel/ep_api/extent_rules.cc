/*
 * Turns Slice arguments into one start, step and extent per axis, and runs greedy non-maximum
 * suppression over scored boxes. For Slice, the defaults are filled in first, because the resolver
 * takes four lists of equal length and then starts from a plan that reads the whole input. For
 * suppression, shapes and data lengths are checked before any indexing, then each class of each
 * batch is filtered, sorted and thinned separately. No state outlives a call, and unusable
 * arguments come back as a failed result.
 */
#include "ostrel/ep_api/extent_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "ostrel/ir/shape.h"
#include "support/checked.h"

namespace ostrel::ep {

std::pair<std::vector<int64_t>, std::vector<int64_t>> slice_axes_and_steps(
    int64_t n, const std::optional<std::vector<int64_t>>& axes, const std::optional<std::vector<int64_t>>& steps) {
  std::vector<int64_t> a;
  if (axes) {
    a = *axes;
  } else {
    for (int64_t i = 0; i < n; ++i) a.push_back(i);
  }
  // Sized from the axes list, not from n, so explicit axes get one step each. If their count
  // differs from the starts, resolve_slice_params refuses the lists.
  std::vector<int64_t> s = steps ? *steps : std::vector<int64_t>(a.size(), 1);
  return {std::move(a), std::move(s)};
}

EpResult<std::vector<SliceAxisPlan>> resolve_slice_params(std::span<const uint64_t> shape,
                                                         std::span<const int64_t> starts,
                                                         std::span<const int64_t> ends,
                                                         std::span<const int64_t> axes,
                                                         std::span<const int64_t> steps) {
  const size_t n = starts.size();
  if (ends.size() != n || axes.size() != n || steps.size() != n)
    return kernel_failed("Slice: starts/ends/axes/steps length mismatch");
  const auto rank = static_cast<int64_t>(shape.size());
  std::vector<SliceAxisPlan> plans(shape.size());
  // Axes that the lists do not name keep this full-range plan. An axis named twice takes its last
  // entry, computed afresh from the shape.
  for (size_t i = 0; i < shape.size(); ++i) plans[i] = SliceAxisPlan{0, 1, static_cast<int64_t>(shape[i])};
  for (size_t i = 0; i < n; ++i) {
    int64_t a = axes[i];
    if (a < 0) a += rank;
    if (a < 0 || a >= rank) return kernel_failed(fmt::format("Slice: axis {} out of range for rank {}", axes[i], rank));
    const int64_t s = steps[i];
    if (s == 0) return kernel_failed("Slice: step must be non-zero");
    // 128-bit arithmetic: the 64-bit extremes that models use for "from the
    // start" and "to the end" must neither wrap nor overflow.
    using I = __int128;
    const I d = static_cast<I>(shape[a]);
    I b = starts[i], e = ends[i];
    // The axis length is added only once. A value that is still negative, such as -8 on length 5,
    // is left to the clamps below.
    if (b < 0) b += d;
    if (e < 0) e += d;
    I extent = 0;
    if (s > 0) {
      // With d = 10, start 2, a huge end and step 3, e becomes 10 and the extent is (10 - 2 + 2) /
      // 3 = 3, reading 2, 5 and 8.
      b = std::clamp<I>(b, 0, d);
      e = std::clamp<I>(e, 0, d);
      if (e > b) extent = (e - b + s - 1) / s;
    } else if (d > 0) {
      // The end may go down to -1 so that a backward slice can include index 0. With d = 5, start
      // -1, the lowest 64-bit end and step -2, b is 4, e is -1 and the extent is 3, reading 4, 2
      // and 0.
      b = std::clamp<I>(b, 0, d - 1);
      e = std::clamp<I>(e, -1, d - 1);
      // Widened before negating, since the lowest 64-bit step has no positive 64-bit counterpart.
      const I step = -static_cast<I>(s);
      if (b > e) extent = (b - e + step - 1) / step;
    } else {
      // An empty axis has no valid start, and std::clamp must not be given the reversed range 0 to
      // -1.
      b = 0;
    }
    plans[a] = SliceAxisPlan{static_cast<int64_t>(b), s, static_cast<int64_t>(extent)};
  }
  return plans;
}

namespace {

struct Box {
  float y1, x1, y2, x2;
};

// fmin/fmax ignore a NaN operand when the other is a number.
float clamp0(float v) { return std::fmax(v, 0.0f); }

float area(const Box& b) { return clamp0(b.y2 - b.y1) * clamp0(b.x2 - b.x1); }

// Two 2 by 2 boxes offset by 1 along one axis overlap in 2, so the result is 2 / (4 + 4 - 2), a
// third. A union of zero or NaN yields 0 instead of a division.
float iou(const Box& a, const Box& b) {
  const float iy1 = std::fmax(a.y1, b.y1), ix1 = std::fmax(a.x1, b.x1);
  const float iy2 = std::fmin(a.y2, b.y2), ix2 = std::fmin(a.x2, b.x2);
  const float inter = clamp0(iy2 - iy1) * clamp0(ix2 - ix1);
  const float uni = (area(a) + area(b)) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// Integer keys that sort like the floats. Flipping the low 31 bits of negative values reverses
// their order, so -2 falls below -1, and -0 gets key -1, just under the 0 of +0.
int32_t total_order_key(float s) {
  const auto u = std::bit_cast<int32_t>(s);
  return u >= 0 ? u : (u ^ 0x7FFFFFFF);
}

}  // namespace

EpResult<std::vector<int64_t>> nms_select_boxes(std::span<const float> boxes, std::span<const uint64_t> boxes_shape,
                                                std::span<const float> scores, std::span<const uint64_t> scores_shape,
                                                float iou_threshold, float score_threshold,
                                                int64_t max_output_boxes_per_class, bool center_point_box) {
  if (boxes_shape.size() != 3 || boxes_shape[2] != 4)
    return kernel_failed(fmt::format(
        "NonMaxSuppression: boxes must have shape [batch, spatial_dimension, 4], got {}", ir::debug_extents(boxes_shape)));
  if (scores_shape.size() != 3 || scores_shape[0] != boxes_shape[0] || scores_shape[2] != boxes_shape[1])
    return kernel_failed(fmt::format(
        "NonMaxSuppression: scores shape {} must be [batch, classes, spatial_dimension] matching boxes shape {}",
        ir::debug_extents(scores_shape), ir::debug_extents(boxes_shape)));
  // Must come before the cast to unsigned below, where a negative limit would turn into a huge
  // one.
  if (max_output_boxes_per_class < 0)
    return kernel_failed("NonMaxSuppression: max_output_boxes_per_class must be non-negative");
  const uint64_t batch = boxes_shape[0], spatial = boxes_shape[1], classes = scores_shape[1];
  auto box_count = support::checked_product({batch, spatial, uint64_t{4}});
  auto score_count = support::checked_product({batch, spatial, classes});
  if (!box_count || !score_count || *box_count != boxes.size() || *score_count != scores.size())
    return kernel_failed("NonMaxSuppression: input data length does not match its declared shape");
  std::vector<int64_t> triples;
  if (spatial == 0 || max_output_boxes_per_class == 0 || batch == 0 || classes == 0) return triples;
  // No class can keep more boxes than it has, whatever the requested limit.
  const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(max_output_boxes_per_class), spatial);
  // Corner boxes are computed once per batch entry and reused by its classes.
  std::vector<Box> working(spatial);
  std::vector<uint64_t> candidates;
  std::vector<uint64_t> kept;
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t i = 0; i < spatial; ++i) {
      const float* a = boxes.data() + (b * spatial + i) * 4;
      if (center_point_box) {
        const float xc = a[0], yc = a[1], w = a[2], h = a[3];
        working[i] = {yc - 0.5f * h, xc - 0.5f * w, yc + 0.5f * h, xc + 0.5f * w};
      } else {
        // The two corners may be given in either order: {3, 4, 1, 2} becomes {1, 2, 3, 4}.
        working[i] = {std::fmin(a[0], a[2]), std::fmin(a[1], a[3]), std::fmax(a[0], a[2]), std::fmax(a[1], a[3])};
      }
    }
    for (uint64_t c = 0; c < classes; ++c) {
      const float* s = scores.data() + (b * classes + c) * spatial;
      candidates.clear();
      // The strict comparison drops a score equal to the threshold, and also a NaN score.
      for (uint64_t i = 0; i < spatial; ++i)
        if (s[i] > score_threshold) candidates.push_back(i);
      // Candidates were gathered in index order, so the stable sort leaves equal scores with the
      // lower box index first.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [&](uint64_t x, uint64_t y) { return total_order_key(s[x]) > total_order_key(s[y]); });
      kept.clear();
      for (uint64_t i : candidates) {
        if (kept.size() >= limit) break;
        bool suppressed = false;
        for (uint64_t k : kept) {
          const float v = iou(working[i], working[k]);
          // An overlap equal to the threshold does not suppress. No comparison with a NaN
          // threshold is true, so the explicit test makes it suppress everything after the first
          // kept box.
          if (v > iou_threshold || std::isnan(iou_threshold)) {
            suppressed = true;
            break;
          }
        }
        if (suppressed) continue;
        kept.push_back(i);
        triples.insert(triples.end(), {static_cast<int64_t>(b), static_cast<int64_t>(c), static_cast<int64_t>(i)});
      }
    }
  }
  return triples;
}

}  // namespace ostrel::ep
