// CompressedSparseAttention at compression ratio 128: a streaming compressor
// pools every completed block of 128 positions into one record (carried
// across calls in the compression carry), and each query attends to a dense
// window of the last 128 positions plus every completed record, with a
// per-head sink logit in the softmax denominator.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/compressed_records.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "support/float_order.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using csa::CompressedRecordFormat;
using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Array position is the operator's input number, so execute can name a missing input by its index.
// Only the eleven required inputs are listed; ratio4 keeps its own table for inputs 11 to 18,
// starting again at zero.
constexpr const char* kInputNames[] = {"query",           "current_kv",           "compressor_kv",
                                       "compressor_gate", "compressor_ape",       "compressor_norm",
                                       "past_compressed_kv", "past_compression_carry", "seqlens_k",
                                       "total_sequence_length", "head_sink"};
// Serves both as the compression block length and as the dense window length of the ratio-128
// path, so changing it moves the carry layout, the record count and the attention window together.
constexpr uint64_t kBlock = 128;
// Ratio 128 and the ratio-4 attention stream accept just these two widths. The kernel methods
// compare them with the query shape and the settings before doing any work, which lets helpers
// such as carry_at and pooled_record use kD directly.
constexpr uint64_t kD = 512, kRD = 64;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Both helpers wrap a message as an error result. csa_fail reports a call that breaks the
// operator's contract, while unsupported reports a combination that this kernel declines to run.
tl::unexpected<ep::EpError> csa_fail(std::string_view m) { return tl::unexpected(csa::op_error(m)); }
tl::unexpected<ep::EpError> unsupported(std::string_view m) { return tl::unexpected(csa::unsupported_error(m)); }

EpResult<void> check_dtype(std::string_view name, DataType actual, DataType expected) {
  if (actual == expected) return {};
  return csa_fail(fmt::format("{} must have dtype {}, got {}", name, expected, actual));
}

// Stops at the first NaN or infinity and reports its flat index, not its coordinates. The carry
// tensors can't go through this check because -inf is a legal score there; they have checks of
// their own.
EpResult<void> check_finite(std::string_view name, std::span<const float> values) {
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return csa_fail(fmt::format("{}[{}] must be finite, got {}", name, i, values[i]));
  return {};
}

// A non-negative int64_t always fits in uint64_t, so after this check the cast keeps the value and
// later position arithmetic can stay unsigned.
EpResult<uint64_t> check_length(int64_t value, std::string_view name) {
  if (value < 0) return csa_fail(fmt::format("{} must be non-negative and <= isize::MAX, got {}", name, value));
  return static_cast<uint64_t>(value);
}

// The optional attention bias, padded on the left to rank 4 and read with
// broadcasting over its target [B, H, S, candidates].
struct AttentionBias {
  std::vector<float> values;
  std::array<uint64_t, 4> shape{1, 1, 1, 1};
  // An axis of size 1 maps every coordinate to 0, which is how broadcasting works without
  // expanding the data. With shape [1, 1, S, C], batch 3, head 2, query 5 and candidate 7 read
  // element 5 * C + 7.
  float at(uint64_t b, uint64_t h, uint64_t q, uint64_t c) const {
    const uint64_t i0 = shape[0] == 1 ? 0 : b, i1 = shape[1] == 1 ? 0 : h, i2 = shape[2] == 1 ? 0 : q,
                   i3 = shape[3] == 1 ? 0 : c;
    return values[((i0 * shape[1] + i1) * shape[2] + i2) * shape[3] + i3];
  }
};

// The target's last axis counts candidate slots, not absolute positions, so its size depends on
// the dense capacity and the record count the caller worked out. Values are not checked for
// finiteness: a -inf bias makes the score -inf, and the attention loops then leave that candidate
// out.
EpResult<AttentionBias> load_attention_bias(const TensorView& view, const std::array<uint64_t, 4>& target) {
  if (view.dtype == DataType::Bool) return unsupported("boolean attention_bias semantics are deferred; use additive f32 bias");
  if (auto ok = check_dtype("attention_bias", view.dtype, DataType::Float32); !ok) return tl::unexpected(ok.error());
  if (view.shape.size() > 4)
    return csa_fail(fmt::format("attention_bias rank must be <= 4, got {}", shape_text(view.shape)));
  // Guards the element count against overflow before the tensor is expanded into a vector; the
  // count itself is not used.
  if (auto n = ep::checked_shape_element_count(view.shape, 4, "attention_bias"); !n) return tl::unexpected(n.error());
  AttentionBias bias;
  // Shapes align on the right as in usual broadcasting: a rank-2 bias [S, C] gets pad = 2 and
  // becomes [1, 1, S, C]. The rank check above keeps this unsigned subtraction from wrapping.
  const size_t pad = 4 - view.shape.size();
  for (size_t i = 0; i < view.shape.size(); ++i) bias.shape[pad + i] = view.shape[i];
  for (size_t i = 0; i < 4; ++i)
    if (bias.shape[i] != 1 && bias.shape[i] != target[i])
      return csa_fail(fmt::format("attention_bias shape {} is not broadcastable to {}", shape_text(view.shape),
                                  shape_text(target)));
  auto values = ep::input_as_f32_vec(view);
  if (!values) return tl::unexpected(values.error());
  bias.values = std::move(*values);
  return bias;
}

// Accumulates strictly from left to right in float. Another summation order could round
// differently and so change attention outputs and, in ratio4_select_records, the order of close
// scores.
float dot(const float* a, const float* b, uint64_t n) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Flat offset into a carry of shape [B, 128, 2, 512], where plane 0 holds values and plane 1 holds
// scores. For batch 0, slot 1, plane 1, column 5 it gives ((0 + 1) * 2 + 1) * 512 + 5 = 1541.
uint64_t carry_at(uint64_t b, uint64_t t, uint64_t plane, uint64_t c) { return ((b * kBlock + t) * 2 + plane) * kD + c; }

// Empties all slots of one batch row. The score must become -inf and not 0, because 0 is an
// ordinary score that would give an empty slot real weight in pooled_record.
void reset_carry_batch(std::vector<float>& carry, uint64_t b) {
  for (uint64_t t = 0; t < kBlock; ++t) {
    std::fill_n(carry.begin() + static_cast<ptrdiff_t>(carry_at(b, t, 0, 0)), kD, 0.0f);
    std::fill_n(carry.begin() + static_cast<ptrdiff_t>(carry_at(b, t, 1, 0)), kD, kNegInf);
  }
}

// Per column: the softmax over the filled slots' scores of their values.
EpResult<std::vector<float>> pooled_record(const std::vector<float>& carry, uint64_t b) {
  std::vector<float> pooled(kD, 0.0f);
  for (uint64_t c = 0; c < kD; ++c) {
    // Subtracting the column's largest score keeps each exponent at or below zero, so exp can't
    // overflow, and the slot holding the maximum contributes exactly 1. Scores 0 and ln 3 give
    // weights 1/3 and 1, so after division the two values count for 1/4 and 3/4.
    float m = kNegInf;
    for (uint64_t t = 0; t < kBlock; ++t) m = std::fmax(m, carry[carry_at(b, t, 1, c)]);
    // Catches a column whose slots are all empty (-inf) as well as one where adding gate and
    // positional term overflowed to +inf. Either would turn the subtraction below into NaN.
    if (!std::isfinite(m)) return csa_fail(fmt::format("compression block has no finite score for dimension {}", c));
    float sum = 0.0f, acc = 0.0f;
    for (uint64_t t = 0; t < kBlock; ++t) {
      const float score = carry[carry_at(b, t, 1, c)];
      if (score == kNegInf) continue;
      const float w = std::exp(score - m);
      sum += w;
      acc += w * carry[carry_at(b, t, 0, c)];
    }
    if (!std::isfinite(sum) || sum == 0.0f || !std::isfinite(acc))
      return csa_fail(fmt::format("compression softmax is invalid for dimension {}", c));
    pooled[c] = acc / sum;
  }
  return pooled;
}

// Positions here are absolute within the sequence: P0 is the first position of this call and
// kv_start is the position held by row 0 of current_kv. K counts the rows of current_kv, T the
// total length, and N1 the records that exist once this call's have been added.
struct Ratio128Geometry {
  uint64_t B, S, H, D, K, T, P0, kv_start, N1, capacity;
};

// Scores every candidate of one query and head into a shared buffer, takes a softmax over it
// together with the sink, and sums the matching values. Queries are used as given; current_kv and
// the records serve as both keys and values and have no head axis, so all heads read the same
// rows.
EpResult<std::vector<float>> ratio128_attention(const Ratio128Geometry& g, std::span<const float> query,
                                                std::span<const float> current_kv, std::span<const float> records,
                                                std::span<const float> head_sink, const AttentionBias* bias,
                                                float scale) {
  // Score slots hold the dense window first, then the records. The bias uses the same order on its
  // last axis, so the two layouts must change together.
  const uint64_t cand = g.capacity + g.N1;
  std::vector<float> out(g.B * g.S * g.H * g.D, 0.0f), scores(cand, kNegInf);
  // A scale of exactly 0 selects the default 1 / sqrt(D), about 0.0442 for D = 512.
  const float sc = scale != 0.0f ? scale : 1.0f / std::sqrt(static_cast<float>(g.D));
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t s = 0; s < g.S; ++s) {
      const uint64_t q = g.P0 + s;
      if (q >= (uint64_t{1} << 63)) return csa_fail("attention query position overflow");
      // First position of the window of 128 ending at q, but not before the first row held in
      // current_kv. q = 200 gives 73, so the window is 73..200; for q = 50 the conditional picks 0
      // where the subtraction would wrap.
      const uint64_t dense_start = std::max(g.kv_start, q + 1 >= kBlock ? q + 1 - kBlock : 0);
      // A query sees only records whose block has ended by its own position. At q = 254 that is
      // 255 / 128 = 1 record and at q = 255 it is 2, even though a long call has already built
      // later ones. This keeps attention causal within a call.
      const uint64_t visible = std::min((q + 1) / kBlock, g.N1);
      for (uint64_t h = 0; h < g.H; ++h) {
        // The buffer is reused for every head and query, so old scores must be wiped; a slot left
        // at -inf means no candidate.
        std::fill(scores.begin(), scores.end(), kNegInf);
        const float* qr = query.data() + ((b * g.S + s) * g.H + h) * g.D;
        for (uint64_t c = 0; c < g.capacity; ++c) {
          const uint64_t pos = dense_start + c, row = dense_start - g.kv_start + c;
          // Leaves the slot at -inf for positions after the query, which occur early in a sequence
          // when fewer than 128 positions exist, and for rows beyond current_kv.
          if (pos > q || row >= g.K) continue;
          float score = sc * dot(qr, current_kv.data() + (b * g.K + row) * g.D, g.D);
          // Column c is relative to this query's window, so the same bias column stands for a
          // different absolute position in the next query once the window starts to slide.
          if (bias) score += bias->at(b, h, s, c);
          scores[c] = score;
        }
        // Records and the dense window may cover the same positions: at q = 255 the window is
        // 128..255 and so is the block behind record 1. Both take part in the softmax.
        for (uint64_t j = 0; j < visible; ++j) {
          float score = sc * dot(qr, records.data() + (b * g.N1 + j) * g.D, g.D);
          if (bias) score += bias->at(b, h, s, g.capacity + j);
          scores[g.capacity + j] = score;
        }
        float m = kNegInf;
        for (float v : scores) m = std::fmax(m, v);
        // With no candidate left, for example when the bias masks all of them, the output row
        // keeps its initial zeros. Going on would subtract -inf and produce NaN.
        if (m == kNegInf) continue;
        float denom = 0.0f;
        for (float v : scores)
          if (v != kNegInf) denom += std::exp(v - m);
        // The sink takes a share of the probability but has no value vector, so the applied
        // weights add up to less than 1. One candidate with score 0 and a sink of 0 gives that
        // candidate a weight of 1/2.
        denom += std::exp(head_sink[h] - m);
        // Catches a NaN score, which fmax passes over but which still enters the sum, and a sink
        // so far above the best score that its exponential overflows float.
        if (!std::isfinite(denom) || denom == 0.0f)
          return csa_fail(fmt::format("softmax denominator is invalid at [batch={}, head={}, query={}]", b, h, s));
        float* o = out.data() + ((b * g.S + s) * g.H + h) * g.D;
        const auto accumulate = [&](float w, const float* v) {
          for (uint64_t i = 0; i < g.D; ++i) o[i] += w * v[i];
        };
        // A finite score proves that the row passed the bounds test in the scoring loop, so the
        // same slot-to-row arithmetic can be reused here without testing again.
        for (uint64_t c = 0; c < g.capacity; ++c)
          if (scores[c] != kNegInf)
            accumulate(std::exp(scores[c] - m) / denom,
                       current_kv.data() + (b * g.K + dense_start - g.kv_start + c) * g.D);
        for (uint64_t j = 0; j < visible; ++j)
          if (scores[g.capacity + j] != kNegInf)
            accumulate(std::exp(scores[g.capacity + j] - m) / denom, records.data() + (b * g.N1 + j) * g.D);
      }
    }
  return out;
}

// ---- Ratio 4 ----------------------------------------------------------------

constexpr uint64_t kSlots4 = 8, kID = 128, kIndexWidth = 2 * kID;

// Carry of one ratio-4 stream: [B, 8, 2, 2R].
struct Carry4 {
  // Holds a reference, so writes through at() change the caller's vector. That is how the updated
  // carry gets back to ratio4 to be written out as the present carry.
  std::vector<float>& v;
  uint64_t width;  // 2R
  float& at(uint64_t b, uint64_t slot, uint64_t plane, uint64_t c) {
    // Same plane order as the ratio-128 carry, values in plane 0 and scores in plane 1, but with a
    // run-time width since the attention stream uses 1024 columns and the index stream 256.
    return v[((b * kSlots4 + slot) * 2 + plane) * width + c];
  }
};

void reset_carry4(std::vector<float>& values, uint64_t B, uint64_t width) {
  Carry4 carry{values, width};
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t t = 0; t < kSlots4; ++t)
      for (uint64_t c = 0; c < width; ++c) {
        carry.at(b, t, 0, c) = 0.0f;
        carry.at(b, t, 1, c) = kNegInf;
      }
}

// Values must be finite, while a score may also be -inf to mark an empty slot. NaN and +inf are
// refused because either would spoil the maximum or the weights when the block is pooled.
EpResult<void> check_carry(std::vector<float>& values, uint64_t B, uint64_t slots, uint64_t width) {
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t t = 0; t < slots; ++t)
      for (uint64_t c = 0; c < width; ++c) {
        const uint64_t base = ((b * slots + t) * 2) * width + c;
        if (!std::isfinite(values[base]))
          return csa_fail(fmt::format("past_compression_carry kv_state[{},{},{}] must be finite", b, t, c));
        // Plane 1 of the same slot lies exactly one row width after plane 0, so adding the width
        // moves from a value to its score.
        const float sc = values[base + width];
        if (!std::isfinite(sc) && sc != kNegInf)
          return csa_fail(fmt::format("past_compression_carry score_state[{},{},{}] must be finite or -inf", b, t, c));
      }
  return {};
}

// Per dimension d: the softmax over the previous block (columns d) and the
// current one (columns R + d) of their kv values.
EpResult<std::vector<float>> ratio4_pooled_record(Carry4& carry, uint64_t b, uint64_t R) {
  std::vector<float> pooled(R, 0.0f);
  for (uint64_t d = 0; d < R; ++d) {
    float m = kNegInf;
    // The half of the row that is read depends on the slot's role. A position contributes through
    // columns R + d when its own block completes, and through columns d one block later, after it
    // has moved to slots 0..3.
    for (uint64_t r = 0; r < kSlots4; ++r) m = std::fmax(m, carry.at(b, r, 1, r < 4 ? d : R + d));
    if (!std::isfinite(m))
      return csa_fail(fmt::format("ratio-4 compression block has no finite score for dimension {}", d));
    float num = 0.0f, den = 0.0f;
    for (uint64_t r = 0; r < kSlots4; ++r) {
      const uint64_t c = r < 4 ? d : R + d;
      const float score = carry.at(b, r, 1, c);
      // After a reset the previous block is all -inf, so the first record of a sequence pools just
      // its own four positions. Later records pool eight.
      if (score == kNegInf) continue;
      const float w = std::exp(score - m);
      num += w * carry.at(b, r, 0, c);
      den += w;
    }
    if (den == 0.0f || !std::isfinite(den) || !std::isfinite(num))
      return csa_fail(fmt::format("ratio-4 compression softmax is invalid for dimension {}", d));
    pooled[d] = num / den;
  }
  return pooled;
}

struct Emitted {
  std::vector<float> logical;
  std::vector<uint8_t> packed;
};

// Turns a pooled row into an index key: round to bf16, RMS-normalise, apply the per-column
// weights, rotate the tail by position, run the Hadamard transform, then quantise to FP4. The
// order matters because ratio4_select_records puts queries through the same last three steps
// before comparing them with keys.
EpResult<csa::FinalizedCompressedRecord> finalize_index_record(std::span<const float> pooled,
                                                                std::span<const float> w, uint64_t rope,
                                                                uint64_t position) {
  const uint64_t n = pooled.size();
  // Besides checking widths, this keeps n - rope below from wrapping when the rotated tail would
  // be wider than the row.
  if (n != kID || w.size() != kID || kID < rope) return csa_fail("index record finalization width mismatch");
  std::vector<float> x(n);
  for (uint64_t i = 0; i < n; ++i) x[i] = csa::bf16_round(pooled[i]);
  float sum = 0.0f;
  for (float v : x) {
    sum += v * v;
    // Tested after each addition, so an infinity produced by rounding or by a large square ends
    // the loop at once and never reaches the square root.
    if (!std::isfinite(sum)) return csa_fail("index RMSNorm square sum is non-finite");
  }
  // Reciprocal root mean square: a row filled with 2 has a mean square of 4, so g is about 0.5 and
  // each entry becomes about 1 before its weight. The 1e-6 term keeps g finite for an all-zero
  // row.
  const float g = 1.0f / std::sqrt(sum / static_cast<float>(n) + 1e-6f);
  for (uint64_t i = 0; i < n; ++i) x[i] = csa::bf16_round(w[i] * (x[i] * g));
  if (auto ok = csa::apply_compressed_rope_tail(std::span(x).subspan(n - rope), position); !ok)
    return tl::unexpected(ok.error());
  if (auto ok = csa::hadamard_transform_bf16(x); !ok) return tl::unexpected(ok.error());
  auto bytes = csa::quantize_fp4_e2m1_row(x);
  if (!bytes) return tl::unexpected(bytes.error());
  return csa::FinalizedCompressedRecord{std::move(x), std::move(*bytes)};
}

// One compressor stream over the new positions: fills the current-block
// slots, and each completed block of 4 becomes a record pooled over it and
// the block before, after which the current block becomes the previous one.
EpResult<Emitted> compress_ratio4_stream(bool index_stream, std::span<const float> kv, std::span<const float> gate,
                                         std::span<const float> ape, std::span<const float> norm,
                                         std::vector<float>& carry_values, uint64_t B, uint64_t S, uint64_t p0,
                                         uint64_t R, uint64_t record_width, uint64_t E, uint64_t rope) {
  // Both streams run through this function, the attention stream with R = 512 and the index stream
  // with R = 128. They share positions and record counts but must be given separate carries.
  Carry4 carry{carry_values, 2 * R};
  Emitted out{std::vector<float>(B * E * R, 0.0f), std::vector<uint8_t>(B * E * record_width, 0)};
  std::vector<uint64_t> counts(B, 0);
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t s = 0; s < S; ++s) {
      // The phase picks both the current-block slot and the row of the positional term added to
      // the gate. It comes from the absolute position, so a block begun in one call continues in
      // the right slot in the next.
      const uint64_t pos = p0 + s, phase = pos % 4;
      const float* kr = kv.data() + (b * S + s) * 2 * R;
      const float* gr = gate.data() + (b * S + s) * 2 * R;
      const float* ar = ape.data() + phase * 2 * R;
      for (uint64_t c = 0; c < 2 * R; ++c) {
        carry.at(b, 4 + phase, 0, c) = kr[c];
        carry.at(b, 4 + phase, 1, c) = gr[c] + ar[c];
      }
      // An incomplete block simply stays in the carry. With p0 = 5 and S = 4 the phases are 1, 2,
      // 3, 0, so one record is emitted at position 7 and position 8 waits in slot 4.
      if (phase != 3) continue;
      auto pooled = ratio4_pooled_record(carry, b, R);
      if (!pooled) return tl::unexpected(pooled.error());
      // pos - 3 is the first position of the finished block, 4 when pos is 7. Both finalisers take
      // the block's start, not its end, as the record's position.
      auto rec = index_stream ? finalize_index_record(*pooled, norm, rope, pos - 3)
                              : csa::finalize_compressed_record(*pooled, norm, R, rope, pos - 3,
                                                                CompressedRecordFormat::Fp8E4m3Block64);
      if (!rec) return tl::unexpected(rec.error());
      // Must come before the width test, which dereferences packed. Index records always carry
      // their bytes because finalize_index_record fills them in on success.
      if (!index_stream && !rec->packed) return csa_fail("missing packed ratio-4 attention record");
      if (rec->logical.size() != R || rec->packed->size() != record_width)
        return csa_fail("ratio-4 finalized record width mismatch");
      // Checked before the index is used, so a wrong expected count gives an error and not a write
      // beyond the output buffers, which are sized for exactly E records per batch row.
      if (counts[b] >= E) return csa_fail("ratio-4 emitted more records than expected");
      const uint64_t e = b * E + counts[b]++;
      std::copy(rec->logical.begin(), rec->logical.end(), out.logical.begin() + static_cast<ptrdiff_t>(e * R));
      std::copy(rec->packed->begin(), rec->packed->end(), out.packed.begin() + static_cast<ptrdiff_t>(e * record_width));
      // Shifts the completed block into the previous slots with both column halves, then marks the
      // current slots empty. The copy has to precede the clear for each element, and it must run
      // after pooling, which still needs the older block.
      for (uint64_t j = 0; j < 4; ++j)
        for (uint64_t c = 0; c < 2 * R; ++c) {
          carry.at(b, j, 0, c) = carry.at(b, 4 + j, 0, c);
          carry.at(b, 4 + j, 0, c) = 0.0f;
          carry.at(b, j, 1, c) = carry.at(b, 4 + j, 1, c);
          carry.at(b, 4 + j, 1, c) = kNegInf;
        }
    }
  for (uint64_t c : counts)
    if (c != E)
      return csa_fail(
          fmt::format("ratio-4 record emission mismatch: expected {} per batch, got [{}]", E, fmt::join(counts, ", ")));
  return out;
}

// Past records then this call's, per batch row.
template <typename T>
std::vector<T> combine_records(const std::vector<T>& past, const std::vector<T>& emitted, uint64_t B, uint64_t P,
                               uint64_t E, uint64_t width) {
  // Data is laid out batch by batch, so new records can't just be appended at the end. With B = 2,
  // P = 3 and E = 1 each row takes 4 records, and the new ones land at record offsets 3 and 7.
  std::vector<T> out(B * (P + E) * width);
  for (uint64_t b = 0; b < B; ++b) {
    std::copy_n(past.begin() + static_cast<ptrdiff_t>(b * P * width), P * width,
                out.begin() + static_cast<ptrdiff_t>(b * (P + E) * width));
    std::copy_n(emitted.begin() + static_cast<ptrdiff_t>(b * E * width), E * width,
                out.begin() + static_cast<ptrdiff_t>((b * (P + E) + P) * width));
  }
  return out;
}

// The shared selection [B, S, k_sel]: per query, the visible records ranked
// by the weighted ReLU index scores of its transformed index heads.
EpResult<std::vector<int32_t>> ratio4_select_records(std::span<const float> iq, std::span<const float> iw,
                                                     std::span<const float> keys, uint64_t B, uint64_t S,
                                                     uint64_t IH, uint64_t N, uint64_t p0, uint64_t k_sel) {
  // Filled with -1 so that a query with fewer visible records than k_sel leaves its remaining
  // places marked empty; ratio4_attention skips negative entries.
  std::vector<int32_t> sel(B * S * k_sel, -1);
  std::vector<float> work(IH * kID);
  std::vector<std::pair<uint64_t, float>> ranked;
  ranked.reserve(N);
  // Scales by 1 / sqrt(128) for the dot product and by 1 / sqrt(IH) for the sum over index heads.
  // The factor is the same for all records.
  const float c = (1.0f / std::sqrt(static_cast<float>(kID))) / std::sqrt(static_cast<float>(IH));
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t s = 0; s < S; ++s) {
      const uint64_t pos = p0 + s;
      // Counts the blocks that have ended by this position: 1 at position 6 and 2 at position 7.
      // Records built later in the same call therefore can't be selected by earlier queries.
      const uint64_t visible = std::min(N, (pos + 1) / 4);
      // Each index head is transformed once per query and then reused against all visible keys.
      // Rounding, rotation of the last 64 columns, the Hadamard step and FP4 quantisation follow
      // finalize_index_record, except that queries get no RMS norm or weights.
      for (uint64_t h = 0; h < IH; ++h) {
        std::span<float> q(work.data() + h * kID, kID);
        const float* src = iq.data() + ((b * S + s) * IH + h) * kID;
        for (uint64_t i = 0; i < kID; ++i) q[i] = csa::bf16_round(src[i]);
        if (auto ok = csa::apply_compressed_rope_tail(q.subspan(kID - 64), pos); !ok) return tl::unexpected(ok.error());
        if (auto ok = csa::hadamard_transform_bf16(q); !ok) return tl::unexpected(ok.error());
        if (auto ok = csa::quantize_fp4_e2m1_row(q); !ok) return tl::unexpected(ok.error());
      }
      ranked.clear();
      const float* w = iw.data() + (b * S + s) * IH;
      for (uint64_t i = 0; i < visible; ++i) {
        const float* k = keys.data() + (b * N + i) * kID;
        float score = 0.0f;
        for (uint64_t h = 0; h < IH; ++h) {
          float d = dot(work.data() + h * kID, k, kID);
          // Negative similarity is cut to zero per head before weighting, so a head that disagrees
          // cannot cancel one that matches. The head weight itself may still be negative and lower
          // the score.
          d = d > 0.0f ? d : 0.0f;
          score += c * (d * w[h]);
        }
        if (!std::isfinite(score))
          return csa_fail(fmt::format("ratio-4 index score is non-finite at [batch={}, query={}, record={}]", b, s, i));
        ranked.emplace_back(i, score);
      }
      // Sorts from highest to lowest. Candidates were added in ascending record order and the sort
      // is stable, so equal scores keep the older record first and the selection is deterministic.
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return support::total_order_key(x.second) > support::total_order_key(y.second);
      });
      const uint64_t n = std::min<uint64_t>(k_sel, ranked.size());
      for (uint64_t t = 0; t < n; ++t) {
        // Selections are stored and output as int32, so a larger record number must be refused
        // before the cast.
        if (ranked[t].first > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
          return csa_fail("selected compressed index exceeds i32::MAX");
        sel[(b * S + s) * k_sel + t] = static_cast<int32_t>(ranked[t].first);
      }
    }
  return sel;
}

struct Ratio4Geometry {
  uint64_t B, S, H, D, K, N, p0, kv_start, w_cap, k_sel;
};

// Works like ratio128_attention, but the record slots come from the per-query selection and not
// from all completed records. One selection serves every head of the query.
EpResult<std::vector<float>> ratio4_attention(const Ratio4Geometry& g, float scale, std::span<const float> query,
                                              std::span<const float> current_kv, std::span<const float> records,
                                              std::span<const int32_t> sel, std::span<const float> sink,
                                              const AttentionBias* bias) {
  std::vector<float> out(g.B * g.S * g.H * g.D, 0.0f), scores(g.w_cap + g.k_sel, kNegInf);
  const float sc = scale != 0.0f ? scale : 1.0f / std::sqrt(static_cast<float>(g.D));
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t s = 0; s < g.S; ++s) {
      const uint64_t pos = g.p0 + s;
      // Same 128-position window as the ratio-128 path, written as pos - 127: position 300 starts
      // at 173. Early positions start at 0, and the result never falls below the first row held in
      // current_kv.
      const uint64_t ws = std::max(g.kv_start, pos >= 127 ? pos - 127 : 0);
      const int32_t* srow = sel.data() + (b * g.S + s) * g.k_sel;
      for (uint64_t h = 0; h < g.H; ++h) {
        std::fill(scores.begin(), scores.end(), kNegInf);
        const float* qr = query.data() + ((b * g.S + s) * g.H + h) * g.D;
        for (uint64_t j = 0; j < g.w_cap; ++j) {
          const uint64_t p = ws + j, row = ws + j - g.kv_start;
          if (p > pos || row >= g.K) continue;
          float score = sc * dot(qr, current_kv.data() + (b * g.K + row) * g.D, g.D);
          if (bias) score += bias->at(b, h, s, j);
          scores[j] = score;
        }
        for (uint64_t t = 0; t < g.k_sel; ++t) {
          const int32_t idx = srow[t];
          if (idx < 0) continue;
          // Guards the pointer arithmetic into records, since the selection is handed over as
          // plain integers.
          if (static_cast<uint64_t>(idx) >= g.N) return csa_fail("ratio-4 selected compressed record is out of bounds");
          float score = sc * dot(qr, records.data() + (b * g.N + static_cast<uint64_t>(idx)) * g.D, g.D);
          // The bias column follows the rank t in the selection, not the record number. If a query
          // selects records 9 and 4, its first record column applies to record 9.
          if (bias) score += bias->at(b, h, s, g.w_cap + t);
          scores[g.w_cap + t] = score;
        }
        float m = kNegInf;
        for (float v : scores) m = std::fmax(m, v);
        // Nothing to attend to leaves the row at zero, since the sink adds weight to the
        // denominator but no value.
        if (m == kNegInf) continue;
        float sum = 0.0f;
        for (float v : scores)
          if (v != kNegInf) sum += std::exp(v - m);
        const float denom = std::exp(sink[h] - m) + sum;
        if (denom == 0.0f || !std::isfinite(denom))
          return csa_fail(
              fmt::format("ratio-4 softmax denominator is invalid at [batch={}, head={}, query={}]", b, h, s));
        float* o = out.data() + ((b * g.S + s) * g.H + h) * g.D;
        for (uint64_t slot = 0; slot < scores.size(); ++slot) {
          if (scores[slot] == kNegInf) continue;
          const float p = std::exp(scores[slot] - m) / denom;
          // Translates a slot back to its source row. Dense slots count from the window start
          // relative to kv_start; the others go through the selection, whose -1 entries were never
          // scored and so were skipped just above.
          const float* v = slot < g.w_cap
                               ? current_kv.data() + (b * g.K + ws + slot - g.kv_start) * g.D
                               : records.data() + (b * g.N + static_cast<uint64_t>(srow[slot - g.w_cap])) * g.D;
          for (uint64_t i = 0; i < g.D; ++i) o[i] += p * v[i];
        }
      }
    }
  return out;
}

}  // namespace

// Checks which optional inputs and how many outputs go with each ratio, working from counts and a
// presence mask alone, so no tensors are needed to call it. Bit i of present stands for input i.
ep::EpResult<void> compressed_sparse_attention_io_counts(int64_t ratio, size_t inputs, uint32_t present,
                                                         size_t outputs) {
  // any_index finds at least one index input and all_index needs the full set, since ratio 128
  // must have none of inputs 11..18 while ratio 4 must have all eight. Starting from inputs >= 19
  // makes a list that ends early count as incomplete.
  bool any_index = false, all_index = inputs >= 19;
  for (size_t i = 11; i <= 18; ++i) {
    const bool given = i < inputs && (present >> i & 1u) != 0;
    any_index = any_index || given;
    all_index = all_index && given;
  }
  if (ratio == 4) {
    if (!all_index) return csa_fail("ratio-4 requires all eight positional index inputs (11..=18)");
    if (outputs != 5 && outputs != 6) return csa_fail(fmt::format("ratio-4 requires 5 or 6 outputs, got {}", outputs));
    return {};
  }
  // Thrown and not returned as an error result, because by this point a different ratio is a
  // programming mistake and not bad user input.
  if (ratio != 128) throw support::InternalError("compression_ratio was checked to be 4 or 128");
  if (any_index) return unsupported("ratio-4-only inputs (11..=18) are not supported by the ratio-128 stateful path");
  if (outputs != 3) return unsupported(fmt::format("ratio-128 supports exactly {} outputs, got {}", 3, outputs));
  return {};
}

namespace {

// Holds settings only. All stream state, meaning caches and carries, comes in through the past
// inputs and leaves through the present outputs, so a caller must feed each call's outputs into
// the next one.
class CompressedSparseAttentionKernel final
    : public FrontEndKernel<CompressedSparseAttentionKernel, StridedInputs::none()> {
 public:
  explicit CompressedSparseAttentionKernel(const CompressedSparseAttentionSettings& s) : s_(s) {}
  const CompressedSparseAttentionSettings& settings() const { return s_; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  EpResult<void> ratio128(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const;
  EpResult<void> ratio4(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const;
  CompressedSparseAttentionSettings s_;
};

EpResult<void> CompressedSparseAttentionKernel::execute(std::span<const TensorView> inputs,
                                                        std::span<TensorViewMut> outputs) const {
  // These bounds come first because later code depends on them: the ratio methods index inputs
  // 0..10 and outputs 0..2 directly, and at most 20 inputs fit in the 32-bit presence mask.
  if (inputs.size() < 11 || inputs.size() > 20)
    return csa_fail(fmt::format("frozen v1 requires {}..={} positional inputs, got {}", 11, 20, inputs.size()));
  if (outputs.size() < 3 || outputs.size() > 6)
    return csa_fail(fmt::format("frozen v1 requires {}..={} outputs, got {}", 3, 6, outputs.size()));
  for (size_t i = 0; i < 11; ++i)
    if (!optional_input(inputs, i))
      return csa_fail(fmt::format("required frozen-v1 input {} ('{}') is absent", i, kInputNames[i]));
  uint32_t present = 0;
  // Records an optional input that is listed but absent as a clear bit, so giving an empty place
  // counts the same as leaving the input off the end.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (optional_input(inputs, i)) present |= uint32_t{1} << i;
  if (auto r = compressed_sparse_attention_io_counts(s_.compression_ratio, inputs.size(), present, outputs.size()); !r)
    return r;
  if (s_.compression_ratio == 4) return ratio4(inputs, outputs);
  return ratio128(inputs, outputs);
}

EpResult<void> CompressedSparseAttentionKernel::ratio128(std::span<const TensorView> in,
                                                         std::span<TensorViewMut> out) const {
  const CompressedRecordFormat format = s_.cache_format;
  if (format == CompressedRecordFormat::Fp4E2m1Block32)
    return unsupported("ratio-128 attention-compressor state uses hybrid FP8/BF16 records, not FP4");
  // The past and present caches must share one type: plain floats in the F32 format, packed bytes
  // otherwise.
  const DataType cache_type = format == CompressedRecordFormat::F32 ? DataType::Float32 : DataType::Uint8;
  for (size_t i : {0, 1, 2, 3, 4, 5, 7, 10})
    if (auto ok = check_dtype(kInputNames[i], in[i].dtype, DataType::Float32); !ok) return ok;
  if (auto ok = check_dtype("past_compressed_kv", in[6].dtype, cache_type); !ok) return ok;
  if (auto ok = check_dtype("seqlens_k", in[8].dtype, DataType::Int32); !ok) return ok;
  if (auto ok = check_dtype("total_sequence_length", in[9].dtype, DataType::Int64); !ok) return ok;
  if (auto ok = check_dtype("Y", out[0].dtype, DataType::Float32); !ok) return ok;
  if (auto ok = check_dtype("present_compressed_kv", out[1].dtype, cache_type); !ok) return ok;
  if (auto ok = check_dtype("present_compression_carry", out[2].dtype, DataType::Float32); !ok) return ok;
  const auto& qs = in[0].shape;
  if (qs.size() != 4) return csa_fail(fmt::format("{} must be rank 4, got shape {}", "query", shape_text(qs)));
  const uint64_t B = qs[0], S = qs[1], H = qs[2], D = qs[3];
  if (D != kD || static_cast<uint64_t>(s_.qk_rope_head_dim) != kRD)
    return unsupported(fmt::format("ratio-128 stateful compression is frozen to D=512 and RD=64, got D={}, RD={}", D,
                                   s_.qk_rope_head_dim));
  if (H != static_cast<uint64_t>(s_.num_heads) || static_cast<uint64_t>(s_.head_dim) != kD)
    return csa_fail(
        fmt::format("query must end in [num_heads={}, head_dim={}], got [{}, {}]", s_.num_heads, s_.head_dim, H, D));
  if (S == 0) return csa_fail("query sequence length must be positive");
  for (size_t i : {1, 2, 3})
    if (in[i].shape.size() != 3)
      return csa_fail(fmt::format("{} must be rank 3, got shape {}", kInputNames[i], shape_text(in[i].shape)));
  const auto &cs = in[1].shape, &ks = in[2].shape, &gs = in[3].shape;
  const uint64_t K = cs[1];
  if (cs[0] != B || cs[2] != D || ks != std::vector<uint64_t>{B, S, D} || gs != std::vector<uint64_t>{B, S, D})
    return csa_fail(
        fmt::format("current/compressor tensors must have current_kv=[B,K,D] and compressor_kv/gate=[B,S,D]; "
                    "got {}, {}, {}",
                    shape_text(cs), shape_text(ks), shape_text(gs)));
  if (in[4].shape != std::vector<uint64_t>{kBlock, D})
    return csa_fail(fmt::format("compressor_ape must have shape [{}, {}], got {}", kBlock, D, shape_text(in[4].shape)));
  if (in[5].shape != std::vector<uint64_t>{D})
    return csa_fail(fmt::format("compressor_norm must have shape [{}], got {}", D, shape_text(in[5].shape)));
  if (in[7].shape != std::vector<uint64_t>{B, kBlock, 2, D})
    return csa_fail(fmt::format("past_compression_carry must have shape [B,128,2,D]=[{},{},2,{}], got {}", B, kBlock, D,
                                shape_text(in[7].shape)));
  if (in[8].shape != std::vector<uint64_t>{B})
    return csa_fail(fmt::format("seqlens_k must have shape [{}], got {}", B, shape_text(in[8].shape)));
  if (!in[9].shape.empty())
    return csa_fail(fmt::format("total_sequence_length must be a scalar, got {}", shape_text(in[9].shape)));
  if (in[10].shape != std::vector<uint64_t>{H})
    return csa_fail(fmt::format("head_sink must have shape [{}], got {}", H, shape_text(in[10].shape)));
  // Size overflow is checked for the larger inputs before any of them is expanded to floats.
  for (size_t i : {0, 1, 2, 3, 7})
    if (auto n = ep::checked_shape_element_count(in[i].shape, 4, kInputNames[i]); !n) return tl::unexpected(n.error());
  auto seqlens = ep::index_tensor_to_i64(in[8]);
  if (!seqlens) return tl::unexpected(seqlens.error());
  auto total = ep::index_tensor_to_i64(in[9]);
  if (!total) return tl::unexpected(total.error());
  if (total->size() != 1) return csa_fail("total_sequence_length must contain exactly one value");
  auto T_ = check_length((*total)[0], "total_sequence_length");
  if (!T_) return tl::unexpected(T_.error());
  const uint64_t T = *T_;
  // Each seqlens_k entry holds the row's length minus one, and all rows must match the single
  // total. For T = 300 each entry must be 299. This lets one P0 and one record count serve the
  // whole batch.
  for (uint64_t b = 0; b < B; ++b) {
    const int64_t v = (*seqlens)[b];
    if (v == std::numeric_limits<int64_t>::max()) return csa_fail(fmt::format("seqlens_k[{}] + 1 overflows", b));
    if (auto ok = check_length(v + 1, fmt::format("seqlens_k[{}] + 1", b)); !ok) return tl::unexpected(ok.error());
    if (static_cast<uint64_t>(v + 1) != T)
      return csa_fail(fmt::format(
          "v1 requires equal-length rows and total_sequence_length == seqlens_k[b] + 1; row {} gives {}, total is {}",
          b, v + 1, T));
  }
  // These two comparisons must precede the subtractions below, which are unsigned and would wrap.
  if (T < S) return csa_fail("total_sequence_length is shorter than the current query sequence");
  if (T < K) return csa_fail("current_kv length exceeds total_sequence_length");
  const uint64_t P0 = T - S, kv_start = T - K;
  // First position the earliest new query can see. For T = 300 and S = 10, P0 is 290 and ws is
  // 163, so current_kv must hold at least 300 - 163 = 137 rows. Later queries need nothing older,
  // so one test covers them all.
  const uint64_t ws = P0 >= kBlock - 1 ? P0 - (kBlock - 1) : 0;
  if (ws < kv_start)
    return csa_fail(
        fmt::format("current_kv starts at absolute position {}, but the earliest query needs dense-window "
                    "position {}",
                    kv_start, ws));
  auto W_ = csa::cache_record_width(format, D, kRD);
  if (!W_) return tl::unexpected(W_.error());
  // N0 counts the blocks complete before this call and N1 those complete after it. T = 300 with S
  // = 50 gives P0 = 250, N0 = 1, N1 = 2, so the past cache must hold one record and the call must
  // emit exactly one.
  const uint64_t W = *W_, N0 = P0 / kBlock, N1 = T / kBlock, E = N1 - N0;
  if (in[6].shape != std::vector<uint64_t>{B, N0, W})
    return csa_fail(fmt::format("past_compressed_kv must have shape [{},{},{}] at start position {}, got {}", B, N0, W,
                                P0, shape_text(in[6].shape)));
  const std::vector<uint64_t> y_shape{B, S, H, D}, present_shape{B, N1, W}, carry_shape{B, kBlock, 2, D};
  for (auto [view, name, want] : {std::tuple{&out[0], "Y", &y_shape},
                                  std::tuple{&out[1], "present_compressed_kv", &present_shape},
                                  std::tuple{&out[2], "present_compression_carry", &carry_shape}})
    if (view->shape != *want)
      return csa_fail(fmt::format("{} must have shape {}, got {}", name, shape_text(*want), shape_text(view->shape)));
  // The float workspace is sized by D, not by the stored record width W, so the cache shape checks
  // do not cover its element count.
  if (auto n = ep::checked_shape_element_count(std::vector<uint64_t>{B, N1, D}, 4,
                                               "logical compressed cache workspace");
      !n)
    return tl::unexpected(n.error());

  auto query = ep::input_as_f32_vec(in[0]);
  if (!query) return tl::unexpected(query.error());
  std::vector<std::vector<float>> f;  // current_kv, compressor_kv, gate, ape, norm, carry, sink
  // The order of this list fixes the f indices bound to names below; adding or moving an entry
  // means updating those bindings and the finite_names loop.
  for (size_t i : {1, 2, 3, 4, 5, 7, 10}) {
    auto v = ep::input_as_f32_vec(in[i]);
    if (!v) return tl::unexpected(v.error());
    f.push_back(std::move(*v));
  }
  auto& current_kv = f[0];
  auto& ckv = f[1];
  auto& gate = f[2];
  auto& ape = f[3];
  auto& norm = f[4];
  // A mutable copy of the past carry. The compression loop updates it in place and it is written
  // out at the end as the present carry.
  auto& carry = f[5];
  auto& sink = f[6];
  if (auto ok = check_finite("query", *query); !ok) return ok;
  const char* finite_names[] = {"current_kv", "compressor_kv", "compressor_gate", "compressor_ape", "compressor_norm"};
  for (size_t i = 0; i < 5; ++i)
    if (auto ok = check_finite(finite_names[i], f[i]); !ok) return ok;
  if (auto ok = check_finite("head_sink", sink); !ok) return ok;
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t t = 0; t < kBlock; ++t)
      for (uint64_t c = 0; c < D; ++c) {
        if (!std::isfinite(carry[carry_at(b, t, 0, c)]))
          return csa_fail(fmt::format("past_compression_carry kv_state[{},{},{}] must be finite", b, t, c));
        const float sc = carry[carry_at(b, t, 1, c)];
        if (!std::isfinite(sc) && sc != kNegInf)
          return csa_fail(fmt::format("past_compression_carry score_state[{},{},{}] must be finite or -inf", b, t, c));
      }

  // T == S means that the whole sequence arrives in this call, so a new stream starts at position
  // 0 and carried state must not leak into it. The incoming carry has still been validated above.
  if (T == S)
    for (uint64_t b = 0; b < B; ++b) reset_carry_batch(carry, b);
  const std::array<uint64_t, 4> past_shape{B, 1, N0, W};
  auto past_logical = csa::dequantize_compressed_cache(in[6], past_shape, D, kRD, format);
  if (!past_logical) return tl::unexpected(past_logical.error());
  std::vector<uint8_t> past_bytes;
  const bool hybrid = format == CompressedRecordFormat::Fp8E4m3Block64;
  // The original bytes of past records are kept next to their decoded floats, so they pass to the
  // output unchanged and aren't quantised again on every call.
  if (hybrid) {
    auto bytes = in[6].to_contiguous_bytes();
    if (!bytes) return tl::unexpected(bytes.error());
    past_bytes = std::move(*bytes);
  }
  std::vector<float> emitted(B * E * D, 0.0f);
  std::vector<uint8_t> emitted_packed(hybrid ? B * E * W : 0, 0);
  std::vector<uint64_t> counts(B, 0);
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t s = 0; s < S; ++s) {
      const uint64_t p = P0 + s;
      if (p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return csa_fail("absolute compression position overflow");
      // Position modulo 128 picks the slot, so a block split across calls fills the same slots as
      // one delivered whole. Position 300 goes to slot 300 - 256 = 44.
      const uint64_t src = (b * S + s) * D, t = p % kBlock;
      for (uint64_t c = 0; c < D; ++c) {
        carry[carry_at(b, t, 0, c)] = ckv[src + c];
        carry[carry_at(b, t, 1, c)] = gate[src + c] + ape[t * D + c];
      }
      // Only the last position of a block triggers pooling: p = 255 finishes the block that starts
      // at 128. Otherwise the slots wait in the carry for later positions.
      if ((p + 1) % kBlock != 0) continue;
      const uint64_t start = p + 1 - kBlock;
      auto pooled = pooled_record(carry, b);
      if (!pooled) return tl::unexpected(pooled.error());
      auto record = csa::finalize_compressed_record(*pooled, norm, D, kRD, start, format);
      if (!record) return tl::unexpected(record.error());
      const uint64_t e = counts[b];
      // Must be checked before copying, because the emitted buffers have room for exactly E
      // records per batch row.
      if (e >= E) return csa_fail("emitted more compressed records than expected");
      std::copy(record->logical.begin(), record->logical.end(), emitted.begin() + static_cast<ptrdiff_t>((b * E + e) * D));
      if (hybrid && record->packed)
        std::copy(record->packed->begin(), record->packed->end(),
                  emitted_packed.begin() + static_cast<ptrdiff_t>((b * E + e) * W));
      counts[b] = e + 1;
      // Blocks are independent at this ratio, so the finished one is cleared completely and the
      // carry returned to the caller holds the unfinished block alone. Ratio 4 instead keeps one
      // block back.
      reset_carry_batch(carry, b);
    }
  // A shortfall would leave zero records in the cache that look real, so the count has to match
  // for each batch row.
  for (uint64_t c : counts)
    if (c != E)
      return csa_fail(fmt::format("compressed record emission mismatch: expected {} per batch, got [{}]", E,
                                  fmt::join(counts, ", ")));
  // Past records first, then this call's, per sequence.
  std::vector<float> all_records(B * N1 * D, 0.0f);
  std::vector<uint8_t> present_packed(hybrid ? B * N1 * W : 0, 0);
  for (uint64_t b = 0; b < B; ++b) {
    std::copy_n(past_logical->begin() + static_cast<ptrdiff_t>(b * N0 * D), N0 * D,
                all_records.begin() + static_cast<ptrdiff_t>(b * N1 * D));
    std::copy_n(emitted.begin() + static_cast<ptrdiff_t>(b * E * D), E * D,
                all_records.begin() + static_cast<ptrdiff_t>((b * N1 + N0) * D));
    if (hybrid) {
      std::copy_n(past_bytes.begin() + static_cast<ptrdiff_t>(b * N0 * W), N0 * W,
                  present_packed.begin() + static_cast<ptrdiff_t>(b * N1 * W));
      std::copy_n(emitted_packed.begin() + static_cast<ptrdiff_t>(b * E * W), E * W,
                  present_packed.begin() + static_cast<ptrdiff_t>((b * N1 + N0) * W));
    }
  }
  // A first call uses only as many dense slots as it has rows, so a 10-position prompt has 10.
  // Later calls always use 128 and leave unused slots at -inf. The size shows to callers, because
  // the bias must have N1 + capacity columns or be broadcastable to that.
  const uint64_t capacity = T == S ? std::min(K, kBlock) : kBlock;
  std::optional<AttentionBias> bias;
  if (in.size() == 20)
    if (const TensorView* bv = optional_input(in, 19)) {
      auto loaded = load_attention_bias(*bv, {B, H, S, N1 + capacity});
      if (!loaded) return tl::unexpected(loaded.error());
      bias.emplace(std::move(*loaded));
    }
  const Ratio128Geometry g{B, S, H, D, K, T, P0, kv_start, N1, capacity};
  auto y = ratio128_attention(g, *query, current_kv, all_records, sink, bias ? &*bias : nullptr, s_.scale);
  if (!y) return tl::unexpected(y.error());
  // Outputs are written only from here on, so a failure in validation, compression or attention
  // returns before any output is changed.
  if (auto ok = out[0].write_f32_named(*y); !ok) return ok;
  if (hybrid) {
    if (auto ok = out[1].write_u8(present_packed); !ok) return ok;
  } else if (auto ok = out[1].write_f32_named(all_records); !ok) {
    return ok;
  }
  return out[2].write_f32_named(carry);
}

EpResult<void> CompressedSparseAttentionKernel::ratio4(std::span<const TensorView> in,
                                                       std::span<TensorViewMut> out) const {
  if (s_.cache_format != CompressedRecordFormat::Fp8E4m3Block64)
    return unsupported("ratio-4 attention records require hybrid FP8/BF16 cache_format='fp8_e4m3_block64'; the "
                       "index-key stream is independently fixed to FP4 E2M1 block-32");
  static constexpr const char* kIndexNames[] = {"index_query",          "index_weight",         "index_compressor_kv",
                                                "index_compressor_gate", "index_compressor_ape", "index_compressor_norm",
                                                "past_index_key",       "past_index_carry"};
  // Gives one numbering over both name tables, so the loops below can report any required input by
  // its operator position; input 11 is entry 0 of kIndexNames.
  const auto name = [](size_t i) { return i < 11 ? kInputNames[i] : kIndexNames[i - 11]; };
  for (size_t i : {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 13, 14, 15, 16, 18})
    if (auto ok = check_dtype(name(i), in[i].dtype, DataType::Float32); !ok) return ok;
  for (size_t i : {6, 17})
    if (auto ok = check_dtype(name(i), in[i].dtype, DataType::Uint8); !ok) return ok;
  if (auto ok = check_dtype("seqlens_k", in[8].dtype, DataType::Int32); !ok) return ok;
  if (auto ok = check_dtype("total_sequence_length", in[9].dtype, DataType::Int64); !ok) return ok;
  const std::pair<const char*, DataType> out_types[] = {{"Y", DataType::Float32},
                                                        {"present_compressed_kv", DataType::Uint8},
                                                        {"present_compression_carry", DataType::Float32},
                                                        {"present_index_key", DataType::Uint8},
                                                        {"present_index_carry", DataType::Float32},
                                                        {"selected_indices", DataType::Int32}};
  // Relies on execute having limited the outputs to five or six for this ratio, so out_types
  // always has an entry.
  for (size_t o = 0; o < out.size(); ++o)
    if (auto ok = check_dtype(out_types[o].first, out[o].dtype, out_types[o].second); !ok) return ok;
  const auto& qs = in[0].shape;
  if (qs.size() != 4) return csa_fail(fmt::format("{} must be rank 4, got shape {}", "query", shape_text(qs)));
  const uint64_t B = qs[0], S = qs[1], H = qs[2], D = qs[3];
  if (D != kD || static_cast<uint64_t>(s_.qk_rope_head_dim) != kRD)
    return csa_fail(fmt::format("ratio-4 stateful compression is frozen to D=512 and RD=64, got D={}, RD={}", D,
                                s_.qk_rope_head_dim));
  if (static_cast<uint64_t>(s_.index_head_dim) != kID)
    return csa_fail(fmt::format("ratio-4 index compression is frozen to ID=128, got {}", s_.index_head_dim));
  if (H != static_cast<uint64_t>(s_.num_heads) || S == 0 || static_cast<uint64_t>(s_.head_dim) != kD)
    return csa_fail(fmt::format("query must be non-empty and end in [num_heads={}, head_dim={}], got {}", s_.num_heads,
                                s_.head_dim, shape_text(qs)));
  const auto& cs = in[1].shape;
  if (cs.size() != 3) return csa_fail(fmt::format("{} must be rank 3, got shape {}", "current_kv", shape_text(cs)));
  if (cs[0] != B || cs[2] != D)
    return csa_fail(fmt::format("current_kv must have shape [B,K,D] with B={}, D={}, got {}", B, D, shape_text(cs)));
  const uint64_t K = cs[1], IH = static_cast<uint64_t>(s_.index_num_heads);
  // The compressor streams carry two column sets per position, hence 2 * D = 1024 columns for
  // attention and 256 for the index. They are kept apart from the fixed shapes below so a rank
  // mistake gets its own message.
  const std::pair<size_t, std::vector<uint64_t>> streams[] = {
      {2, {B, S, 2 * D}}, {3, {B, S, 2 * D}}, {13, {B, S, kIndexWidth}}, {14, {B, S, kIndexWidth}}};
  for (const auto& [i, want] : streams) {
    if (in[i].shape.size() != 3)
      return csa_fail(fmt::format("{} must be rank 3, got shape {}", name(i), shape_text(in[i].shape)));
    if (in[i].shape != want)
      return csa_fail(fmt::format("{} must have shape {}, got {}", name(i), shape_text(want), shape_text(in[i].shape)));
  }
  const std::pair<size_t, std::vector<uint64_t>> fixed[] = {
      {4, {4, 2 * D}},           {5, {D}},           {7, {B, kSlots4, 2, 2 * D}},  {11, {B, S, IH, kID}},
      {12, {B, S, IH}},          {15, {4, kIndexWidth}}, {16, {kID}},            {18, {B, kSlots4, 2, kIndexWidth}}};
  for (const auto& [i, want] : fixed)
    if (in[i].shape != want)
      return csa_fail(fmt::format(
          "ratio-4 compressor/index tensor shape mismatch: ape={}, norm={}, carry={}, index_query={}, "
          "index_weight={}, index_ape={}, index_norm={}, index_carry={}",
          shape_text(in[4].shape), shape_text(in[5].shape), shape_text(in[7].shape), shape_text(in[11].shape),
          shape_text(in[12].shape), shape_text(in[15].shape), shape_text(in[16].shape), shape_text(in[18].shape)));
  if (in[8].shape != std::vector<uint64_t>{B} || !in[9].shape.empty())
    return csa_fail(fmt::format("seqlens_k must be [{}] and total_sequence_length scalar, got {} and {}", B,
                                shape_text(in[8].shape), shape_text(in[9].shape)));
  if (in[10].shape != std::vector<uint64_t>{H})
    return csa_fail(fmt::format("head_sink must have shape [{}], got {}", H, shape_text(in[10].shape)));
  auto seqlens = ep::index_tensor_to_i64(in[8]);
  if (!seqlens) return tl::unexpected(seqlens.error());
  auto total = ep::index_tensor_to_i64(in[9]);
  if (!total) return tl::unexpected(total.error());
  if (total->size() != 1) return csa_fail("total_sequence_length must contain exactly one value");
  auto T_ = check_length((*total)[0], "total_sequence_length");
  if (!T_) return tl::unexpected(T_.error());
  const uint64_t T = *T_;
  for (uint64_t b = 0; b < B; ++b) {
    const int64_t v = (*seqlens)[b];
    if (v == std::numeric_limits<int64_t>::max()) return csa_fail(fmt::format("seqlens_k[{}] + 1 overflows", b));
    if (auto ok = check_length(v + 1, fmt::format("seqlens_k[{}] + 1", b)); !ok) return tl::unexpected(ok.error());
    if (static_cast<uint64_t>(v + 1) != T)
      return csa_fail(fmt::format("v1 requires total_sequence_length == seqlens_k[b] + 1; row {} gives {}, total is {}",
                                  b, v + 1, T));
  }
  if (T < S) return csa_fail("total_sequence_length is shorter than the current query sequence");
  if (T < K) return csa_fail("current_kv length exceeds total_sequence_length");
  const uint64_t p0 = T - S, kv_start = T - K;
  const uint64_t w0 = p0 >= 127 ? p0 - 127 : 0;
  if (w0 < kv_start)
    return csa_fail(
        fmt::format("current_kv starts at {}, but the earliest query needs dense-window position {}", kv_start, w0));
  // Both streams share these counts. T = 10 with S = 3 gives p0 = 7, P = 1, N = 2 and E = 1: one
  // record in each past cache and one new one in each stream.
  const uint64_t P = p0 / 4, N = T / 4, E = N - P;
  auto W_ = csa::cache_record_width(CompressedRecordFormat::Fp8E4m3Block64, kD, kRD);
  if (!W_) return tl::unexpected(W_.error());
  // Index keys are stored without a rotary tail of different width, so 0 is passed here and again
  // when the past keys are decoded; the attention records pass 64.
  auto WI_ = csa::cache_record_width(CompressedRecordFormat::Fp4E2m1Block32, kID, 0);
  if (!WI_) return tl::unexpected(WI_.error());
  const uint64_t W = *W_, WI = *WI_;
  for (size_t i : {6, 17})
    if (in[i].shape.size() != 3)
      return csa_fail(fmt::format("{} must be rank 3, got shape {}", name(i), shape_text(in[i].shape)));
  if (in[6].shape != std::vector<uint64_t>{B, P, W} || in[17].shape != std::vector<uint64_t>{B, P, WI})
    return csa_fail(fmt::format("ratio-4 past cache shapes must be [{},{},{}] and [{},{},{}], got {} and {}", B, P, W,
                                B, P, WI, shape_text(in[6].shape), shape_text(in[17].shape)));
  // Limited to the number of records that exist, so early calls return fewer columns: with 3
  // records and a top-k of 16 it is 3, and before the first complete block it is 0. The bias and
  // selected_indices shapes depend on it.
  const uint64_t k_sel = std::min(static_cast<uint64_t>(s_.index_topk), N);
  const std::vector<uint64_t> want_out[] = {
      {B, S, H, D}, {B, N, W}, {B, kSlots4, 2, 2 * D}, {B, N, WI}, {B, kSlots4, 2, kIndexWidth}};
  for (size_t o = 0; o < 5; ++o)
    if (out[o].shape != want_out[o])
      return csa_fail(fmt::format(
          "ratio-4 output shape mismatch: expected Y={}, cache={}, carry={}, index={}, index_carry={}; got {}, {}, "
          "{}, {}, {}",
          shape_text(want_out[0]), shape_text(want_out[1]), shape_text(want_out[2]), shape_text(want_out[3]),
          shape_text(want_out[4]), shape_text(out[0].shape), shape_text(out[1].shape), shape_text(out[2].shape),
          shape_text(out[3].shape), shape_text(out[4].shape)));
  if (out.size() == 6 && out[5].shape != std::vector<uint64_t>{B, IH, S, k_sel})
    return csa_fail(
        fmt::format("selected_indices must have shape [{},{},{},{}]; each index-head row repeats the shared "
                    "selection, got {}",
                    B, IH, S, k_sel, shape_text(out[5].shape)));

  // Indexed by operator input number so that v[13] is input 13. Entries for the byte caches and
  // the integer inputs stay empty and must not be read as floats.
  std::vector<std::vector<float>> v(19);
  for (size_t i : {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 13, 14, 15, 16, 18}) {
    auto r = ep::input_as_f32_vec(in[i]);
    if (!r) return tl::unexpected(r.error());
    v[i] = std::move(*r);
  }
  for (size_t i : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16})
    if (auto ok = check_finite(name(i), v[i]); !ok) return ok;
  if (auto ok = check_carry(v[7], B, kSlots4, 2 * D); !ok) return ok;
  if (auto ok = check_carry(v[18], B, kSlots4, kIndexWidth); !ok) return ok;
  // A whole sequence in one call starts a new stream. Both carries must be cleared together, or
  // the first records would pool a previous block left over from another sequence.
  if (T == S) {
    reset_carry4(v[7], B, 2 * D);
    reset_carry4(v[18], B, kIndexWidth);
  }
  const std::array<uint64_t, 4> past_shape{B, 1, P, W}, past_index_shape{B, 1, P, WI};
  auto past_logical = csa::dequantize_compressed_cache(in[6], past_shape, kD, kRD, CompressedRecordFormat::Fp8E4m3Block64);
  if (!past_logical) return tl::unexpected(past_logical.error());
  auto past_index = csa::dequantize_compressed_cache(in[17], past_index_shape, kID, 0, CompressedRecordFormat::Fp4E2m1Block32);
  if (!past_index) return tl::unexpected(past_index.error());
  auto past_bytes = in[6].to_contiguous_bytes();
  if (!past_bytes) return tl::unexpected(past_bytes.error());
  auto past_index_bytes = in[17].to_contiguous_bytes();
  if (!past_index_bytes) return tl::unexpected(past_index_bytes.error());
  // The two streams run over the same positions with their own inputs and carries, so record i of
  // the attention cache and key i of the index cache describe the same block. The selection relies
  // on that match.
  auto attn = compress_ratio4_stream(false, v[2], v[3], v[4], v[5], v[7], B, S, p0, kD, W, E, kRD);
  if (!attn) return tl::unexpected(attn.error());
  auto index = compress_ratio4_stream(true, v[13], v[14], v[15], v[16], v[18], B, S, p0, kID, WI, E, kRD);
  if (!index) return tl::unexpected(index.error());
  // Each stream is joined twice: decoded floats for this call's arithmetic, and bytes for the
  // cache output, where past records are copied without being encoded again.
  const auto records = combine_records(*past_logical, attn->logical, B, P, E, kD);
  const auto index_keys = combine_records(*past_index, index->logical, B, P, E, kID);
  const auto present = combine_records(*past_bytes, attn->packed, B, P, E, W);
  const auto present_index = combine_records(*past_index_bytes, index->packed, B, P, E, WI);
  // Selection works on the index keys alone, and attention then reads the full-width records with
  // the same numbers. It comes after compression so that a query can select a block completed
  // earlier in this call or at its own position.
  auto sel = ratio4_select_records(v[11], v[12], index_keys, B, S, IH, N, p0, k_sel);
  if (!sel) return tl::unexpected(sel.error());
  // The dense width shrinks only on a first call with fewer than 128 rows; later calls keep 128
  // slots even if some stay empty. It also fixes the bias width at w_cap + k_sel.
  const uint64_t w_cap = (T == S && K < 128) ? K : 128;
  std::optional<AttentionBias> bias;
  if (in.size() == 20)
    if (const TensorView* bv = optional_input(in, 19)) {
      auto loaded = load_attention_bias(*bv, {B, H, S, w_cap + k_sel});
      if (!loaded) return tl::unexpected(loaded.error());
      bias.emplace(std::move(*loaded));
    }
  const Ratio4Geometry g{B, S, H, D, K, N, p0, kv_start, w_cap, k_sel};
  auto y = ratio4_attention(g, s_.scale, v[0], v[1], records, *sel, v[10], bias ? &*bias : nullptr);
  if (!y) return tl::unexpected(y.error());
  if (auto ok = out[0].write_f32_named(*y); !ok) return ok;
  if (auto ok = out[1].write_u8(present); !ok) return ok;
  if (auto ok = out[2].write_f32_named(v[7]); !ok) return ok;
  if (auto ok = out[3].write_u8(present_index); !ok) return ok;
  if (auto ok = out[4].write_f32_named(v[18]); !ok) return ok;
  if (out.size() == 6) {
    // The selection is computed once per query as [B, S, k_sel], while the output has an
    // index-head axis, so each batch block is copied IH times. Unfilled places stay -1 in the
    // output.
    std::vector<int32_t> replicated(B * IH * S * k_sel, -1);
    for (uint64_t b = 0; b < B; ++b)
      for (uint64_t h = 0; h < IH; ++h)
        std::copy_n(sel->begin() + static_cast<ptrdiff_t>(b * S * k_sel), S * k_sel,
                    replicated.begin() + static_cast<ptrdiff_t>((b * IH + h) * S * k_sel));
    return out[5].write_i32(replicated);
  }
  return {};
}

}  // namespace

std::unique_ptr<ep::Kernel> make_compressed_sparse_attention_kernel(const CompressedSparseAttentionSettings& s) {
  return std::make_unique<CompressedSparseAttentionKernel>(s);
}

// Returns null when the kernel is of another type. Otherwise the pointer refers to settings stored
// inside the kernel, so it must not outlive it.
const CompressedSparseAttentionSettings* compressed_sparse_attention_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<CompressedSparseAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
