/*
 * Computes attention output rows: query-key dot products are scaled, passed through softcap, bias,
 * mask and causal fill in that order, turned into weights by a softmax, and used to sum the value
 * rows. scaled_dot_product_attention chooses between a matrix-product path over (batch, head)
 * pairs, a path that takes one query row at a time, and a serial path that can also copy out the
 * scores at a requested stage. The three share one softmax, which turns a row with no visible key
 * into zeros. Parallel items read common inputs but write separate output ranges.
 */
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/kernels/attention/attention_pools.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/internal_error.h"
#include "support/saturating.h"

namespace ostrel::cpu::attn {
namespace {

void check_params(const SdpaParams& p, std::span<float> output) {
  support::check_invariant(p.kv_num_heads != 0, "attention with zero key/value heads");
  // The multiple rule keeps h / group below kv_num_heads: 8 heads over 2 give groups of 4, and
  // head 7 reads key/value head 1. Zero heads pass and yield no rows.
  support::check_invariant(p.num_heads == 0 || (p.num_heads >= p.kv_num_heads && p.num_heads % p.kv_num_heads == 0),
                           "attention head count is not a multiple of the key/value heads");
  const uint64_t rows = p.batch * p.num_heads * p.q_len;
  support::check_invariant(p.query.size() >= rows * p.head_dim, "attention query slice too short");
  support::check_invariant(p.key.size() >= p.batch * p.kv_num_heads * p.kv_len * p.head_dim,
                           "attention key slice too short");
  support::check_invariant(p.value.size() >= p.batch * p.kv_num_heads * p.kv_len * p.v_head_dim,
                           "attention value slice too short");
  support::check_invariant(output.size() >= rows * p.v_head_dim, "attention output slice too short");
}

// Sixteen lanes in four four-lane accumulators, then four lanes, then the
// rest one by one; every product is rounded before it is added.
float dot16(const float* a, const float* b, uint64_t n) {
  // For n = 23 this takes one block of 16, one of 4 and three single products. The order of
  // additions is part of the result, as float sums depend on grouping.
  __m128 acc0 = _mm_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  uint64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j)));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(a + j + 4), _mm_loadu_ps(b + j + 4)));
    acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_loadu_ps(a + j + 8), _mm_loadu_ps(b + j + 8)));
    acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_loadu_ps(a + j + 12), _mm_loadu_ps(b + j + 12)));
  }
  __m128 lane = _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3));
  for (; j + 4 <= n; j += 4) lane = _mm_add_ps(lane, _mm_mul_ps(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j)));
  float l[4];
  _mm_storeu_ps(l, lane);
  float s = (l[0] + l[1]) + (l[2] + l[3]);
  for (; j < n; ++j) s += a[j] * b[j];
  return s;
}

// Softcap, bias, mask and causal fill of one score.
inline float finish_score(float x, const SdpaOptions& o, const AttentionBiasFn& bias, const AttentionMaskFn& mask,
                          uint64_t b, uint64_t h, uint64_t s, uint64_t k) {
  // Softcap comes first: tanh keeps the score within plus or minus softcap, so a -inf mask added
  // earlier would become a finite score and leave the key visible. With softcap 50, a score of 100
  // becomes 50 * tanh(2), about 48.2.
  if (o.softcap_enabled) x = o.softcap * std::tanh(x / o.softcap);
  if (bias.active()) x = x + bias(b, h, s, k);
  if (mask.active()) x = x + mask(b, s, k);
  // Signed arithmetic lets the comparison work without unsigned wrapping. With offset 2, query row
  // 1 sees keys 0 to 3, and the fill replaces the score from key 4 onward, whatever bias or mask
  // gave.
  if (o.causal && static_cast<int64_t>(k) > static_cast<int64_t>(s) + o.causal_offset) x = o.masked_value;
  return x;
}

float effective_scale(const SdpaOptions& o) {
  // The rounded root is squared so that one factor stands in for scaling query and key by the
  // root; it can differ from o.scale in the last bits.
  if (!o.split_scale) return o.scale;
  const float r = std::sqrt(o.scale);
  return r * r;
}

void add_scaled_row(float* out, const float* v, float p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] += p * v[i];
}

// One query row into `out` with the caller's scratch.
void sdpa_query_row(uint64_t r, const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                    const AttentionMaskFn& mask, uint64_t group, float scale, std::vector<float>& scratch,
                    float* out) {
  // Undoes r = (b * num_heads + h) * q_len + s: with 4 heads and q_len 3, row 17 is batch 1, head
  // 1, position 2.
  const uint64_t b = r / (p.q_len * p.num_heads);
  const uint64_t h = (r / p.q_len) % p.num_heads;
  const uint64_t s = r % p.q_len;
  scratch.resize(p.kv_len);
  const float* q = p.query.data() + r * p.head_dim;
  // Consecutive query heads share a key/value head: with 2 such heads and group 4, batch 1 and
  // head 5 read block 1 * 2 + 5 / 4 = 3.
  const uint64_t kvh = b * p.kv_num_heads + h / group;
  const float* kb = p.key.data() + kvh * p.kv_len * p.head_dim;
  const float* vb = p.value.data() + kvh * p.kv_len * p.v_head_dim;
  for (uint64_t k = 0; k < p.kv_len; ++k) {
    const float x = dot16(q, kb + k * p.head_dim, p.head_dim) * scale;
    scratch[k] = finish_score(x, o, bias, mask, b, h, s, k);
  }
  sdpa_softmax_row(scratch.data(), p.kv_len);
  // The weighted sum accumulates into out, so it starts from zero. Skipping zero weights saves
  // work, keeps a hidden key's infinite value from making 0 * inf = NaN, and leaves zeros where no
  // key is visible.
  std::memset(out, 0, p.v_head_dim * sizeof(float));
  for (uint64_t k = 0; k < p.kv_len; ++k)
    if (scratch[k] != 0.0f) add_scaled_row(out, vb + k * p.v_head_dim, scratch[k], p.v_head_dim);
}

// The thread's score scratch, kept between calls only while it is small.
struct ThreadScratch {
  std::vector<float> v;
};
thread_local ThreadScratch t_scratch;

void sdpa_query_row_with_thread_scratch(uint64_t r, const SdpaParams& p, const SdpaOptions& o,
                                        const AttentionBiasFn& bias, const AttentionMaskFn& mask, uint64_t group,
                                        float scale, float* out) {
  std::vector<float> scratch = std::move(t_scratch.v);
  sdpa_query_row(r, p, o, bias, mask, group, scale, scratch, out);
  // A capacity above 8192 floats (32 KiB) is not handed back: it is freed on return, and the
  // thread's next call starts from an empty vector.
  if (scratch.capacity() <= 8192) t_scratch.v = std::move(scratch);
}

// The matrix-product path: one (batch, head) pair per item.
void sdpa_gemm_items(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                     const AttentionMaskFn& mask, std::span<float> output) {
  const uint64_t group = p.num_heads / p.kv_num_heads;
  const uint64_t items = p.batch * p.num_heads;
  const uint64_t chunk = p.q_len * p.v_head_dim;
  auto item = [&](uint64_t i) {
    const uint64_t b = i / p.num_heads, h = i % p.num_heads;
    const uint64_t kvh = b * p.kv_num_heads + h / group;
    std::vector<float> scores(p.q_len * p.kv_len);
    const float* q = p.query.data() + i * p.q_len * p.head_dim;
    const float* kb = p.key.data() + kvh * p.kv_len * p.head_dim;
    const float* vb = p.value.data() + kvh * p.kv_len * p.v_head_dim;
    sgemm(false, true, p.q_len, p.kv_len, p.head_dim, o.scale, q, p.head_dim, kb, p.head_dim, 0.0f, scores.data(),
          p.kv_len);
    const bool plain = !o.softcap_enabled && !bias.active() && !mask.active() && !o.causal;
    if (!plain) {
      for (uint64_t s = 0; s < p.q_len; ++s) {
        float* row = scores.data() + s * p.kv_len;
        // A mask kept as rows is added a row at a time, as finish_score
        // adds it, then the causal fill.
        const float* m = !o.softcap_enabled && !bias.active() ? mask.row(b, s) : nullptr;
        // A null row also covers softcap and bias, which need the per-element path to keep
        // finish_score's order.
        if (m == nullptr) {
          for (uint64_t k = 0; k < p.kv_len; ++k) row[k] = finish_score(row[k], o, bias, mask, b, h, s, k);
          continue;
        }
        for (uint64_t k = 0; k < p.kv_len; ++k) row[k] = row[k] + m[k];
        if (o.causal)
          for (uint64_t k = 0; k < p.kv_len; ++k)
            if (static_cast<int64_t>(k) > static_cast<int64_t>(s) + o.causal_offset) row[k] = o.masked_value;
      }
    }
    sdpa_softmax_rows(scores.data(), p.q_len, p.kv_len);
    // Weights times values give the pair's q_len rows at i * chunk, a range no other item writes,
    // so items need no locking.
    sgemm(false, false, p.q_len, p.v_head_dim, p.kv_len, 1.0f, scores.data(), p.kv_len, vb, p.v_head_dim, 0.0f,
          output.data() + i * chunk, p.v_head_dim);
  };
  run_items(items, item);
}

}  // namespace

void sdpa_softmax_rows(float* rows, uint64_t count, uint64_t n) {
  if (count == 0 || n == 0) return;
  // The Softmax row bodies compute exactly this (maximum ignoring NaN,
  // expf(x - max), the sum from +0 in element order, one multiply by its
  // reciprocal) with the rows' exponentials and sums in flight together;
  // only a row with no visible key differs, which is zeros here.
  const norm::RowKernels& k = norm::row_kernels();
  // Hidden rows are noted before the softmax because it overwrites the scores in place. For them
  // -inf minus a -inf maximum is NaN, which the zeros written afterwards replace.
  std::vector<uint64_t> hidden;
  for (uint64_t r = 0; r < count; ++r)
    if (k.row_max(rows + r * n, n) == kNegInf) hidden.push_back(r);
  softmax_rows_serial(std::span<float>(rows, count * n), 0, count, n, nullptr, 1.0f);
  for (uint64_t r : hidden) std::fill(rows + r * n, rows + (r + 1) * n, 0.0f);
}

void sdpa_softmax_row(float* row, uint64_t n) { sdpa_softmax_rows(row, 1, n); }

void sdpa_with_score_capture(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                             const AttentionMaskFn& mask, std::span<float> output,
                             std::optional<ScoreCapture> capture) {
  check_params(p, output);
  const uint64_t group = p.num_heads == 0 ? 1 : p.num_heads / p.kv_num_heads;
  if (capture)
    support::check_invariant(capture->scores.size() >= p.batch * p.num_heads * p.q_len * p.kv_len,
                             "attention score capture too short");
  const float root = std::sqrt(o.scale);
  std::vector<float> row(p.kv_len), qs(p.head_dim), ks(p.head_dim);
  for (uint64_t b = 0; b < p.batch; ++b)
    for (uint64_t h = 0; h < p.num_heads; ++h)
      for (uint64_t s = 0; s < p.q_len; ++s) {
        const uint64_t r = (b * p.num_heads + h) * p.q_len + s;
        float* out = output.data() + r * p.v_head_dim;
        // No keys means nothing to average, so the row is written as zeros instead of being left
        // as it was.
        if (p.kv_len == 0) {
          std::fill(out, out + p.v_head_dim, 0.0f);
          continue;
        }
        const uint64_t kvh = b * p.kv_num_heads + h / group;
        const float* q = p.query.data() + r * p.head_dim;
        float* cap = capture ? capture->scores.data() + r * p.kv_len : nullptr;
        for (uint64_t k = 0; k < p.kv_len; ++k) {
          const float* key = p.key.data() + (kvh * p.kv_len + k) * p.head_dim;
          float d = 0.0f;
          // Scaling both factors by the root rounds differently from scaling the finished sum, so
          // the two forms stay apart. The sum runs in index order and may differ from dot16 in the
          // last bits.
          if (o.split_scale) {
            for (uint64_t j = 0; j < p.head_dim; ++j) d += (q[j] * root) * (key[j] * root);
          } else {
            for (uint64_t j = 0; j < p.head_dim; ++j) d += q[j] * key[j];
            d *= o.scale;
          }
          float x = d;
          if (cap && capture->stage == ScoreCaptureStage::Scaled) cap[k] = x;
          if (o.softcap_enabled) x = o.softcap * std::tanh(x / o.softcap);
          if (cap && capture->stage == ScoreCaptureStage::Softcapped) cap[k] = x;
          if (bias.active()) x = x + bias(b, h, s, k);
          if (mask.active()) x = x + mask(b, s, k);
          if (o.causal && static_cast<int64_t>(k) > static_cast<int64_t>(s) + o.causal_offset) x = o.masked_value;
          row[k] = x;
        }
        if (cap && capture->stage == ScoreCaptureStage::Masked) std::copy(row.begin(), row.end(), cap);
        sdpa_softmax_row(row.data(), p.kv_len);
        if (cap && capture->stage == ScoreCaptureStage::Probabilities) std::copy(row.begin(), row.end(), cap);
        const float* vb = p.value.data() + kvh * p.kv_len * p.v_head_dim;
        for (uint64_t i = 0; i < p.v_head_dim; ++i) {
          float acc = 0.0f;
          for (uint64_t k = 0; k < p.kv_len; ++k) acc += row[k] * vb[k * p.v_head_dim + i];
          out[i] = acc;
        }
      }
}

void sdpa_by_rows(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias, const AttentionMaskFn& mask,
                  std::span<float> output) {
  check_params(p, output);
  const uint64_t rows = p.batch * p.num_heads * p.q_len;
  if (rows == 0) return;
  const uint64_t group = p.num_heads / p.kv_num_heads;
  const float scale = effective_scale(o);
  const uint64_t w = support::saturating_mul(p.kv_len, p.head_dim + p.v_head_dim);
  auto serial = [&] {
    std::vector<float> scratch(p.kv_len);
    for (uint64_t r = 0; r < rows; ++r)
      sdpa_query_row(r, p, o, bias, mask, group, scale, scratch, output.data() + r * p.v_head_dim);
  };
  // With 128 keys and both dimensions 64, w is 16384; 256 rows reach the limit of 4194304 and go
  // to run_rows, while 255 stay serial.
  if (p.v_head_dim == 0 || rows < 2 || w == 0 || support::saturating_mul(rows, w) < (uint64_t{1} << 22))
    return serial();
  auto one = [&](uint64_t r) {
    sdpa_query_row_with_thread_scratch(r, p, o, bias, mask, group, scale, output.data() + r * p.v_head_dim);
  };
  // Rounds up to about 65536 units of work for a task: w = 16384 gives 4 rows. A saturated w wraps
  // the sum to 65534 and divides to 0, which the max lifts to 1.
  const uint64_t per_task = std::max<uint64_t>(1, (65536 + w - 1) / w);
  run_rows(rows, per_task, one);
}

void scaled_dot_product_attention(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                                  const AttentionMaskFn& mask, std::span<float> output,
                                  std::optional<ScoreCapture> capture) {
  check_params(p, output);
  if (p.batch && p.num_heads && p.q_len && p.kv_len && p.head_dim) {
    if (capture) return sdpa_with_score_capture(p, o, bias, mask, output, capture);
    const uint64_t widest = std::max(p.head_dim, p.v_head_dim);
    // Dividing avoids overflow in kv_len * widest. For widest 64 the limit is 128 keys, so a
    // single query over 128 goes by rows and one over 129 takes the matrix path.
    const bool big = widest != 0 && p.kv_len > 8192 / widest;
    if (p.v_head_dim != 0 && (p.q_len != 1 || big)) return sdpa_gemm_items(p, o, bias, mask, output);
    return sdpa_by_rows(p, o, bias, mask, output);
  }
  if (capture) return sdpa_with_score_capture(p, o, bias, mask, output, capture);
  sdpa_by_rows(p, o, bias, mask, output);
}

void concat_past_new_rows_parallel(std::span<float> output, std::span<const float> past, uint64_t past_len,
                                   std::span<const float> fresh, uint64_t new_len) {
  const uint64_t width = past_len + new_len;
  if (width == 0) return;
  // Lengths count floats in a row: an output of 24 with past_len 6 and new_len 2 has 24 / 8 = 3
  // rows, each holding its 6 past floats and then its 2 new ones. The zero width return above
  // guards this division.
  const uint64_t rows = output.size() / width;
  support::check_invariant(past.size() >= rows * past_len && fresh.size() >= rows * new_len,
                           "key/value concatenation sources too short");
  run_items(rows, [&](uint64_t i) {
    float* o = output.data() + i * width;
    std::copy_n(past.data() + i * past_len, past_len, o);
    std::copy_n(fresh.data() + i * new_len, new_len, o + past_len);
  });
}

}  // namespace ostrel::cpu::attn
