/*
 * Builds a new tensor from chosen batch rows of an old one by copying raw bytes, needing only the
 * size of the element type. The plan becomes a list in which each destination slot names its
 * source row, while the layout tells which axis holds the rows and how many entries one request
 * takes up. The shape is checked against both before any byte is copied, and a mismatch comes back
 * as an error with the input unchanged.
 */
#include "corvane/decode/row_plan.h"
#include "corvane/decode/failure_texts.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace corvane::decode {

using ort::render_shape;

// Stops at the first entry out of range and reports its position. An empty list passes, and so
// does a repeated source row, which is then copied more than once.
BoxedStatus check_row_selection(std::span<const uint64_t> dest, uint64_t rows) {
  for (size_t i = 0; i < dest.size(); ++i)
    if (dest[i] >= rows)
      return boxed(fmt::format("row selection maps destination {} to source row {}, but only {} rows exist", i, dest[i],
                               rows));
  return {};
}

Boxed<OrtTensor> apply_row_plan(const OrtTensor& value, const BatchLayout& layout, const RowPlan& plan) {
  std::vector<uint64_t> dest;
  uint64_t source_rows = 0;
  if (const auto* sel = std::get_if<RowSelect>(&plan)) {
    dest = sel->rows;
    source_rows = sel->source_rows;
  } else {
    const auto& drop = std::get<RowDrop>(plan);
    source_rows = drop.source_rows;
    // The remaining rows keep their order: 3 source rows without row 1 give {0, 2}.
    for (uint64_t r = 0; r < drop.source_rows; ++r)
      if (r != drop.row) dest.push_back(r);
  }
  size_t axis = 0;
  uint64_t factor = 1;
  // A shared value has no rows per request, so it is cloned whole and the plan is not checked
  // against it.
  if (std::holds_alternative<BatchShared>(layout)) return clone_ort_value(value);
  if (std::holds_alternative<BatchTokenPacked>(layout))
    return boxed(
        "cannot apply a positional row plan to token-packed storage without rebuilding its ownership companions; "
        "decline shared batching before mutation");
  if (std::holds_alternative<BatchRuntimeSequenceState>(layout))
    return boxed(
        "cannot apply a positional row plan to runtime sequence state without a typed row state carrier; decline "
        "shared batching before mutation");
  if (const auto* a = std::get_if<BatchRequestAligned>(&layout)) {
    axis = a->axis;
  } else {
    const auto& e = std::get<BatchRequestExpanded>(layout);
    axis = e.axis;
    factor = e.factor;
  }
  const Shape& shape = value.shape();
  if (axis >= shape.size()) return boxed(fmt::format("row axis {} is outside tensor shape {}", axis, render_shape(shape)));
  if (shape[axis] < 0) return boxed(fmt::format("row axis {} has negative extent {}", axis, shape[axis]));
  const auto size = static_cast<uint64_t>(shape[axis]);
  // The zero test must come first, because a modulo by zero is undefined.
  if (factor == 0 || size % factor != 0)
    return boxed(fmt::format("row axis {} extent {} is not divisible by request expansion factor {}", axis, size, factor));
  const uint64_t carried = size / factor;
  if (carried != source_rows)
    return boxed(fmt::format("row plan expects {} source rows, but tensor shape {} carries {}; refuse to move only part "
                             "of a batch",
                             source_rows, render_shape(shape), carried));
  if (auto ok = check_row_selection(dest, carried); !ok) return tl::unexpected(std::move(ok.error()));
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i == axis) continue;
    if (shape[i] < 0) return boxed(fmt::format("tensor shape {} has negative extent {}", render_shape(shape), shape[i]));
    // Axes before the row axis count repeats of the whole row block, later ones the elements under
    // one row entry: [2, 3, 8] with row axis 1 gives outer 2 and inner 8.
    uint64_t& acc = i < axis ? outer : inner;
    if (__builtin_mul_overflow(acc, static_cast<uint64_t>(shape[i]), &acc))
      return boxed(fmt::format(failure_text::kTensorShapeTooLarge, render_shape(shape)));
  }
  const size_t elem = ort::element_type_size(value.element_type());
  uint64_t group = 0, slab = 0;
  if (__builtin_mul_overflow(factor * inner, elem, &group) || __builtin_mul_overflow(size * inner, elem, &slab))
    return boxed(fmt::format(failure_text::kTensorShapeTooLarge, render_shape(shape)));
  auto bytes = value.to_raw_bytes();
  if (!bytes) return boxed(fmt::format("row-scoped tensor must be host-accessible: {}", bytes.error().message()));
  std::vector<uint8_t> out;
  out.reserve(outer * dest.size() * group);
  for (uint64_t o = 0; o < outer; ++o)
    for (uint64_t src : dest) {
      // With [6, 10] floats and factor 2, group is 80 bytes and slab 240, so source row 2 starts
      // at byte 160. The earlier check of dest against carried keeps src inside its slab.
      const uint8_t* from = bytes->data() + o * slab + src * group;
      out.insert(out.end(), from, from + group);
    }
  uint64_t new_size = 0;
  // The extent is stored as int64_t, so the product must fit that type and not just uint64_t.
  if (__builtin_mul_overflow(factor, static_cast<uint64_t>(dest.size()), &new_size) ||
      new_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return boxed("out of range integral type conversion attempted");
  Shape result = shape;
  result[axis] = static_cast<int64_t>(new_size);
  auto t = OrtTensor::from_raw_bytes(std::move(out), result, value.element_type());
  if (!t) return boxed(fmt::format("construct selected row-scoped tensor: {}", t.error().message()));
  return std::move(*t);
}

}  // namespace corvane::decode
