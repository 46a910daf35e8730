/*
 * Turns strided 16-bit tensor views into one row-major vector, and adds small byte-list and
 * attribute helpers. A copy passes the width and access checks first, then either walks a
 * non-contiguous matrix by its strides or takes the view's own flattened bytes. A failed check
 * yields an empty vector, not a null pointer, and so does a view without elements.
 */
#include "ostrel/ep_api/view_copy.h"

#include <algorithm>
#include <cstring>

#include "ostrel/ep_api/parallel_runtime.h"

namespace ostrel::ep {

U16Copy contiguous_u16_copy_once(const TensorView& view) {
  auto empty = std::make_shared<const std::vector<uint16_t>>();
  if (element_width(view.dtype) != 2 || !view.check_access()) return empty;
  auto n = view.checked_numel();
  if (!n || *n == 0) return empty;
  std::vector<uint16_t> out(*n);
  if (view.shape.size() == 2 && !view.is_contiguous()) {
    // Large two-dimensional weights are copied by whole rows, in parallel when
    // the thread's runtime accepts work.
    const uint64_t rows = view.shape[0], cols = view.shape[1];
    const int64_t s0 = view.strides[0], s1 = view.strides[1];
    const std::byte* base = view.base();
    auto copy_rows = [&](uint64_t r0, uint64_t r1) {
      for (uint64_t i = r0; i < r1; ++i) {
        for (uint64_t j = 0; j < cols; ++j) {
          // Strides count elements, so the offset is doubled to reach bytes. With shape {3, 2} and
          // strides {1, 3}, element (2, 1) lies at offset 5, byte 10, and lands in out[5].
          int64_t off = static_cast<int64_t>(i) * s0 + static_cast<int64_t>(j) * s1;
          std::memcpy(&out[i * cols + j], base + 2 * off, 2);
        }
      }
    };
    constexpr uint64_t kChunks = 8;
    if (rows >= kChunks && ParallelRuntime::try_engage()) {
      // Rounding up covers every row: 10 rows give 2 per task, and tasks 5 to 7 are clamped to
      // empty ranges. Tasks write disjoint rows of out, so they need no lock.
      uint64_t per = (rows + kChunks - 1) / kChunks;
      ParallelRuntime::run_tasks(kChunks, [&](uint64_t t) { copy_rows(std::min(rows, t * per), std::min(rows, (t + 1) * per)); });
    } else {
      copy_rows(0, rows);
    }
    return std::make_shared<const std::vector<uint16_t>>(std::move(out));
  }
  auto bytes = view.to_contiguous_bytes();
  if (!bytes) return empty;
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return std::make_shared<const std::vector<uint16_t>>(std::move(out));
}

std::vector<uint8_t> words_to_le_bytes(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    // Shifting fixes the byte order whatever the host's: 1.0f becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::pair<bool, int64_t> positive_int_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* attr = node.attribute(name);
  if (attr == nullptr) return {false, 0};
  const auto* i = attr->as<ir::AttributeValue::Int>();
  if (i == nullptr) return {false, 0};
  return {i->value > 0, i->value};
}

std::optional<std::vector<uint8_t>> append_bytes(std::vector<uint8_t> dst, std::vector<uint8_t> src) {
  size_t total;
  if (__builtin_add_overflow(dst.size(), src.size(), &total) || total > dst.max_size()) return std::nullopt;
  dst.insert(dst.end(), src.begin(), src.end());
  return dst;
}

}  // namespace ostrel::ep
