// Rotary embedding: GroupQueryAttention's in-place rotation and the
// RotaryEmbedding operator of both domains.
#include "ostrel/ep_cpu/kernels/attention/rotary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace attn {

// Both elements of a pair are read into x0 and x1 before either is written, which is what lets x
// and y be the same row. With rotary_dim 4 the interleaved pairs are (0,1) and (2,3), the split
// ones (0,2) and (1,3). A pair (1, 0) with cosine 0 and sine 1 becomes (0, 1).
void rotate_row(const float* x, float* y, uint64_t head, uint64_t rotary_dim, const float* c, const float* s,
                bool interleaved) {
  const uint64_t half = rotary_dim / 2;
  if (interleaved) {
    for (uint64_t i = 0; i < half; ++i) {
      const float x0 = x[2 * i], x1 = x[2 * i + 1];
      y[2 * i] = x0 * c[i] - x1 * s[i];
      y[2 * i + 1] = x1 * c[i] + x0 * s[i];
    }
  } else {
    for (uint64_t i = 0; i < half; ++i) {
      const float x0 = x[i], x1 = x[i + half];
      y[i] = x0 * c[i] - x1 * s[i];
      y[i + half] = x1 * c[i] + x0 * s[i];
    }
  }
  // In place the tail already holds its values, and memcpy onto the same memory is undefined. For
  // head 6 and rotary_dim 4 it copies elements 4 and 5; a rotary_dim above head would wrap the
  // unsigned length.
  if (x != y) std::memcpy(y + rotary_dim, x + rotary_dim, (head - rotary_dim) * sizeof(float));
}

void extend_with_offset_range(std::vector<int64_t>& list, int64_t base, uint64_t start, uint64_t end) {
  for (uint64_t i = start; i < end; ++i) list.push_back(base + static_cast<int64_t>(i));
}

// Tables, positions and buffer extent are checked before the first rotation, so a returned error
// leaves the buffer untouched.
ep::EpResult<void> gqa_apply_rotary(std::span<float> buffer, uint64_t offset, const RowStrides& rows, uint64_t batch,
                                    uint64_t heads, uint64_t seq,
                                    uint64_t head_dim, const RotaryTables& t, uint64_t rotary_dim,
                                    std::span<const int64_t> positions, bool interleaved) {
  if (rotary_dim == 0 || rotary_dim % 2 != 0 || rotary_dim > head_dim)
    return ep::kernel_failed(fmt::format(
        "GroupQueryAttention: rotary dimension {} must be positive, even, and no larger than head_size {}",
        rotary_dim, head_dim));
  const uint64_t half = rotary_dim / 2;
  if (t.half != half || t.cos.size() != half * t.rows || t.sin.size() != half * t.rows)
    return ep::kernel_failed(
        fmt::format("GroupQueryAttention: cos_cache/sin_cache must have shape [max_sequence_length,{}]", half));
  support::check_invariant(positions.size() == batch * seq, "rotary position list of the wrong length");
  // Strides are unsigned, so the last (b, h, s) has the largest offset and checking that one row
  // covers the others. An empty batch, head or sequence count is skipped because the minus ones
  // would wrap.
  if (batch * heads * seq != 0)
    support::check_invariant(buffer.size() >= offset + rows.at(batch - 1, heads - 1, seq - 1) + head_dim,
                             "rotary rows outside the buffer");
  for (int64_t p : positions)
    if (p < 0 || static_cast<uint64_t>(p) >= t.rows)
      return ep::kernel_failed(fmt::format("GroupQueryAttention: rotary position {} exceeds cache rows {}", p, t.rows));
  for (uint64_t b = 0; b < batch; ++b)
    for (uint64_t h = 0; h < heads; ++h)
      for (uint64_t s = 0; s < seq; ++s) {
        // Heads share the position of their token, so the list has no head index: with seq 3,
        // batch 1 and step 2 read entry 5.
        const uint64_t p = static_cast<uint64_t>(positions[b * seq + s]);
        float* row = buffer.data() + offset + rows.at(b, h, s);
        rotate_row(row, row, head_dim, rotary_dim, t.cos.data() + p * half, t.sin.data() + p * half, interleaved);
      }
  return {};
}

}  // namespace attn

namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

constexpr std::string_view kRot = "RotaryEmbedding";

tl::unexpected<ep::EpError> rfail(std::string message) {
  return ep::kernel_failed(fmt::format("RotaryEmbedding: {}", message));
}

class RotaryEmbeddingKernel final : public FrontEndKernel<RotaryEmbeddingKernel> {
 public:
  explicit RotaryEmbeddingKernel(const RotaryKernelSettings& s) : s_(s) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  RotaryKernelSettings s_;
};

EpResult<void> RotaryEmbeddingKernel::execute(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kRot, Arity{3, 4, 1}, inputs.size(), outputs.size()); !ok) return ok;
  if (s_.com_microsoft_inputs && inputs.size() < 4)
    return ep::kernel_failed(
        "RotaryEmbedding (com.microsoft): expected 4 inputs (X, position_ids, cos_cache, sin_cache)");
  const TensorView& xv = inputs[0];
  // The com.microsoft order is X, position_ids, cos, sin; the other form is X, cos, sin and an
  // optional position_ids, for which pid_v may be null.
  const TensorView* cos_v = s_.com_microsoft_inputs ? &inputs[2] : &inputs[1];
  const TensorView* sin_v = s_.com_microsoft_inputs ? &inputs[3] : &inputs[2];
  const TensorView* pid_v = s_.com_microsoft_inputs ? &inputs[1] : optional_input(inputs, 3);
  auto x = xv.to_f32_values(kRot);
  if (!x) return tl::unexpected(x.error());
  auto cos = cos_v->to_f32_values(kRot);
  if (!cos) return tl::unexpected(cos.error());
  auto sin = sin_v->to_f32_values(kRot);
  if (!sin) return tl::unexpected(sin.error());
  std::vector<int64_t> pids;
  if (pid_v) {
    auto read = ep::index_tensor_to_i64(*pid_v);
    if (!read) return tl::unexpected(read.error());
    pids = std::move(*read);
  }
  uint64_t B = 0, S = 0, N = 0, H = 0;
  const bool four = xv.shape.size() == 4;
  // A rank 3 X is [B, S, N * H], so the head size has to be derived: hidden 64 with 8 heads gives
  // H 8. The zero test comes first because N is the divisor.
  if (xv.shape.size() == 3) {
    if (s_.num_heads == 0) return rfail("num_heads must be set for a 3D input");
    N = static_cast<uint64_t>(s_.num_heads);
    if (xv.shape[2] % N != 0) return rfail(fmt::format("hidden {} not divisible by num_heads {}", xv.shape[2], N));
    B = xv.shape[0];
    S = xv.shape[1];
    H = xv.shape[2] / N;
  } else if (four) {
    B = xv.shape[0];
    N = xv.shape[1];
    S = xv.shape[2];
    H = xv.shape[3];
  } else {
    return rfail(fmt::format("X must be rank 3 or 4, got rank {}", xv.shape.size()));
  }
  const uint64_t R = s_.rotary_embedding_dim == 0 ? H : static_cast<uint64_t>(s_.rotary_embedding_dim);
  if (R % 2 != 0 || R > H) return rfail(fmt::format("rotary_embedding_dim {} invalid for head_size {}", R, H));
  const uint64_t half = R / 2;
  const uint64_t total = x->size();
  // An empty X ends here, before the cache shapes are checked; past this point N is nonzero, which
  // the division by N below needs.
  if (total == 0) return outputs[0].write_from_f32(kRot, {});
  // With ids the caches are tables indexed by position; without them they already hold one row for
  // each token in (b, s) order, so token t takes row t.
  if (pid_v) {
    if (cos_v->shape.size() != 2 || cos_v->shape[1] != half)
      return rfail(fmt::format("with position_ids, cos_cache/sin_cache must be rank 2 [max_position,{}], got {}", half,
                               shape_text(cos_v->shape)));
  } else if (cos_v->shape != std::vector<uint64_t>{B, S, half}) {
    return rfail(fmt::format("cos_cache/sin_cache shapes must match the resolved rotary dimension {}; got cos={}, sin={}",
                             R, shape_text(cos_v->shape), shape_text(sin_v->shape)));
  }
  if (sin_v->shape != cos_v->shape)
    return rfail(fmt::format("cos_cache/sin_cache shapes must match the resolved rotary dimension {}; got cos={}, sin={}",
                             R, shape_text(cos_v->shape), shape_text(sin_v->shape)));
  if (pid_v && pids.size() != B * S)
    return rfail(fmt::format("position_ids has {} elements, expected {} ([batch={}, seq={}]); shape {}", pids.size(),
                             B * S, B, S, shape_text(pid_v->shape)));
  // Every token's cache offset is checked before any row is rotated.
  std::vector<uint64_t> offsets(B * S);
  const uint64_t cache_len = std::min(cos->size(), sin->size());
  for (uint64_t t = 0; t < B * S; ++t) {
    int64_t pos = static_cast<int64_t>(t);
    if (pid_v) {
      pos = pids[t];
      if (pos < 0) return rfail("negative position id");
    }
    const uint64_t up = static_cast<uint64_t>(pos);
    // Rules out overflow in up * half + half; a zero half skips the test, as it would be the
    // divisor.
    if (half != 0 && up > (std::numeric_limits<uint64_t>::max() - half) / half)
      return rfail(fmt::format("position {} exceeds cos/sin cache extent", pos));
    // The whole row must fit: with half 4 and 16 cached floats, position 3 ends at 16 and passes,
    // while position 4 would end at 20 and is refused.
    if (up * half + half > cache_len)
      return rfail(fmt::format("position {} exceeds cos/sin cache extent (row width {})", pos, half));
    offsets[t] = up * half;
  }
  std::vector<float> buffer;
  float* dst = nullptr;
  // Rows go straight to the output only if it overlaps neither X nor the caches, since an early
  // write could change values that later rows still read. position_ids need no range: offsets
  // already holds what was taken from them.
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  for (const TensorView* v : {&xv, cos_v, sin_v}) {
    const auto lo = reinterpret_cast<uintptr_t>(v->data);
    ranges.emplace_back(lo, lo + v->data_len);
  }
  const bool direct = ep::output_view_disjoint_from_inputs(outputs[0], total, ranges);
  if (direct) {
    dst = outputs[0].base_as<float>();
  } else {
    buffer.assign(total, 0.0f);
    dst = buffer.data();
  }
  const float* src = x->data();
  const float* c = cos->data();
  const float* s = sin->data();
  const uint64_t C = N * H;
  // An item is one contiguous slice of the output: a (batch, head) pair of S * H floats in rank 4,
  // a token of N * H floats in rank 3. Items therefore write disjoint memory and can run in
  // parallel.
  const uint64_t items = four ? B * N : B * S;
  const uint64_t item_size = std::max<uint64_t>(1, four ? S * H : C);
  constexpr grain::Grain kItems = grain::kGather;
  // Small inputs become a single chunk; larger ones take enough items to reach kItems.chunk
  // elements, rounded up. If that were 1000 with items of 300, grain would be (1000 + 299) / 300 =
  // 4.
  const uint64_t grain = total < kItems.min_work ? std::max<uint64_t>(1, items)
                                                 : std::max<uint64_t>(1, (kItems.chunk + item_size - 1) / item_size);
  const bool inter = s_.interleaved;
  parallel_for(items, grain, 1, [&](uint64_t first_chunk, uint64_t end_chunk) {
    // The indices are chunk numbers, not items. With 10 items and grain 4 the chunks cover 0-3,
    // 4-7 and 8-9, the min cutting the last one short.
    const uint64_t first = first_chunk * grain, end = std::min(items, end_chunk * grain);
    for (uint64_t it = first; it < end; ++it) {
      if (four) {
        const uint64_t b = it / N;
        for (uint64_t t = 0; t < S; ++t) {
          const uint64_t at = (it * S + t) * H;
          const uint64_t off = offsets[b * S + t];
          attn::rotate_row(src + at, dst + at, H, R, c + off, s + off, inter);
        }
      } else {
        const uint64_t off = offsets[it];
        for (uint64_t n = 0; n < N; ++n) {
          const uint64_t at = it * C + n * H;
          attn::rotate_row(src + at, dst + at, H, R, c + off, s + off, inter);
        }
      }
    }
  });
  if (!direct) return outputs[0].write_from_f32(kRot, buffer);
  return {};
}

}  // namespace

std::unique_ptr<ep::Kernel> make_rotary_embedding_kernel(const RotaryKernelSettings& settings) {
  return std::make_unique<RotaryEmbeddingKernel>(settings);
}

}  // namespace ostrel::cpu
