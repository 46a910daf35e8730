// Rules by which an operator's output extents follow from its input values:
// Slice's resolved index lists and NonMaxSuppression's selection. The kernels
// compute with them and the session's run-time shape evaluation sizes the
// outputs with them, so both read this one copy and always agree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::ep {

// ---- Slice ----

// One resolved axis: output coordinate j reads input coordinate
// start + j * step.
struct SliceAxisPlan {
  int64_t start = 0;
  int64_t step = 1;
  int64_t extent = 0;
  bool operator==(const SliceAxisPlan&) const = default;
};

// Fills in the defaults: axes 0 .. n-1 when absent, steps of 1 (one per
// axis) when absent. Given lists are copied unchanged.
std::pair<std::vector<int64_t>, std::vector<int64_t>> slice_axes_and_steps(
    int64_t n, const std::optional<std::vector<int64_t>>& axes, const std::optional<std::vector<int64_t>>& steps);

// One plan per axis of `shape`, with starts and ends clamped.
EpResult<std::vector<SliceAxisPlan>> resolve_slice_params(std::span<const uint64_t> shape,
                                                         std::span<const int64_t> starts,
                                                         std::span<const int64_t> ends,
                                                         std::span<const int64_t> axes,
                                                         std::span<const int64_t> steps);

// ---- NonMaxSuppression ----

// The (batch, class, box) triples NonMaxSuppression selects, in output
// order, from boxes [batch, spatial, 4] and scores [batch, classes, spatial].
EpResult<std::vector<int64_t>> nms_select_boxes(std::span<const float> boxes, std::span<const uint64_t> boxes_shape,
                                                std::span<const float> scores, std::span<const uint64_t> scores_shape,
                                                float iou_threshold, float score_threshold,
                                                int64_t max_output_boxes_per_class, bool center_point_box);

}  // namespace ostrel::ep
