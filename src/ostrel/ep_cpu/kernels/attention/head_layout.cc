/*
 * Converts between interleaved rows, where all heads of one position lie side by side, and
 * per-head planes, where one head's positions are contiguous. Splitting can add a projection bias
 * on the way, merging is the reverse step for attention results, and concatenation puts past
 * planes before current ones. The work is cut into planes or output rows that write disjoint
 * ranges, so it can run on the pool without locking.
 */
#include "ostrel/ep_cpu/kernels/attention/head_layout.h"

#include <cstring>

#include <fmt/format.h>

#include "ostrel/ep_cpu/kernels/attention/attention_pools.h"
#include "support/internal_error.h"

namespace ostrel::cpu::attn {
namespace {

// Plane copies go to the pool from 65,536 elements on.
template <class Body>
void for_planes(uint64_t planes, uint64_t total, const Body& body) {
  if (total >= 65536) return run_items(planes, body);
  for (uint64_t i = 0; i < planes; ++i) body(i);
}

}  // namespace

// Checks the source size here, because the column variants take a bare pointer and can check only
// the stride and the bias.
HeadLayout split_heads(std::span<const float> src, uint64_t batch, uint64_t length, uint64_t heads, uint64_t head,
                       std::span<const float> bias) {
  support::check_invariant(src.size() >= batch * length * heads * head, "head split source too short");
  return split_head_columns(src.data(), heads * head, batch, length, heads, head, bias);
}

HeadLayout split_head_columns(const float* rows, uint64_t row_stride, uint64_t batch, uint64_t length, uint64_t heads,
                              uint64_t head, std::span<const float> bias) {
  HeadLayout out;
  split_head_columns_into(out, rows, row_stride, batch, length, heads, head, bias);
  return out;
}

void split_head_columns_into(HeadLayout& out, const float* rows, uint64_t row_stride, uint64_t batch, uint64_t length,
                             uint64_t heads, uint64_t head, std::span<const float> bias) {
  out.batch = batch, out.heads = heads, out.length = length, out.head = head;
  // Old contents of a reused buffer need no clearing, since the loops below overwrite every
  // element.
  out.data.resize(batch * heads * length * head);
  support::check_invariant(bias.empty() || bias.size() >= heads * head, "head split bias too short");
  support::check_invariant(row_stride >= heads * head, "head split rows too narrow");
  for_planes(batch * heads, out.data.size(), [&](uint64_t p) {
    const uint64_t b = p / heads, n = p % heads;
    float* dst = out.data.data() + p * length * head;
    for (uint64_t l = 0; l < length; ++l) {
      // Only the first heads * head columns of a row are read; a wider stride skips the rest. With
      // length 5, stride 24 and head size 4, row 2 of batch entry 1 for head 1 starts at (5 + 2) *
      // 24 + 4 = 172.
      const float* row = rows + (b * length + l) * row_stride + n * head;
      float* o = dst + l * head;
      if (bias.empty()) {
        std::memcpy(o, row, head * sizeof(float));
      } else {
        const float* bb = bias.data() + n * head;
        for (uint64_t j = 0; j < head; ++j) o[j] = row[j] + bb[j];
      }
    }
  });
}

std::vector<float> merge_heads(std::span<const float> src, uint64_t batch, uint64_t heads, uint64_t seq,
                               uint64_t head) {
  std::vector<float> out(batch * seq * heads * head);
  merge_heads_into(src, batch, heads, seq, head, out.data());
  return out;
}

void merge_heads_into(std::span<const float> src, uint64_t batch, uint64_t heads, uint64_t seq, uint64_t head,
                      float* out) {
  const uint64_t total = batch * seq * heads * head;
  support::check_invariant(src.size() >= total, "head merge source too short");
  // Splits by output row, not by head, so each task fills one contiguous range. With 2 heads of
  // size 4 and seq 3, r = 4 is batch entry 1, position 1, and its floats start at 32.
  for_planes(batch * seq, total, [&](uint64_t r) {
    const uint64_t b = r / seq, s = r % seq;
    for (uint64_t n = 0; n < heads; ++n)
      std::memcpy(out + (r * heads + n) * head, src.data() + ((b * heads + n) * seq + s) * head,
                  head * sizeof(float));
  });
}

HeadLayout concat_planes(const HeadLayout& past, const HeadLayout& current) {
  // Batch, heads and head size come from `current` alone; the caller must have made sure that the
  // past agrees, as concat_past does.
  HeadLayout out{{}, current.batch, current.heads, past.length + current.length, current.head};
  out.data.resize(out.batch * out.heads * out.length * out.head);
  // Floats per plane on each side. Output plane i starts at i * (pl + cl), with the current part
  // pl floats further on.
  const uint64_t pl = past.length * past.head, cl = current.length * current.head;
  if (out.data.size() >= 65536) {
    concat_past_new_rows_parallel(out.data, past.data, pl, current.data, cl);
  } else {
    for (uint64_t i = 0; i < out.batch * out.heads; ++i) {
      std::memcpy(out.data.data() + i * (pl + cl), past.data.data() + i * pl, pl * sizeof(float));
      std::memcpy(out.data.data() + i * (pl + cl) + pl, current.data.data() + i * cl, cl * sizeof(float));
    }
  }
  return out;
}

ep::EpResult<HeadLayout> concat_past(std::string_view op, const std::optional<HeadLayout>& past, HeadLayout current,
                                     std::string_view name) {
  if (!past) return current;
  // Lengths may differ, but a mismatch in another dimension would misplace the planes, so it is
  // reported as a kernel error before any copying.
  if (past->batch != current.batch || past->heads != current.heads || past->head != current.head)
    return ep::kernel_failed(fmt::format("{}: past_{} dims (b={},h={},d={}) incompatible with current (b={},h={},d={})",
                                         op, name, past->batch, past->heads, past->head, current.batch, current.heads,
                                         current.head));
  return concat_planes(*past, current);
}

}  // namespace ostrel::cpu::attn
