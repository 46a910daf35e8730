/*
 * Computes attention in which groups of query heads share one key/value head, reading keys and
 * values from a cache and writing one output row per batch entry, head and query position. The
 * plain entry point picks a path from the problem's shape, the switches and the thread count, and
 * a second function checks the shapes and runs that path. The paths differ in how they cut the
 * work: by row, by block of query positions, by head group, or by chunk of keys within a row.
 * Whatever the cut, scores are scaled, optionally capped, turned into softmax weights and used to
 * sum value rows. Apart from the output, the state that outlives an item is a score buffer per
 * thread, lent to one item at a time.
 */
#include "ostrel/ep_cpu/kernels/attention/gqa_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/ep_cpu/kernels/attention/attention_pools.h"
#include "ostrel/ep_cpu/kernels/attention/row_exp.h"
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "support/internal_error.h"
#include "support/saturating.h"

namespace ostrel::cpu::attn {
namespace {

constexpr uint64_t kSerialWork = grain::kAttentionSerialWork;
// Query positions per block in the multi-position path; 130 positions make blocks of 64, 64 and 2.
constexpr uint64_t kQueryBlock = 64;

// Half-open span of key positions within one cache block.
struct Range {
  uint64_t start, end;
};

// Keys visible to query position s of batch entry b.
Range visible(const GqaProblem& p, uint64_t b, uint64_t s) {
  // The end takes in the query's own position. With offset 10, s = 2 and window 4, the end is 13
  // and the start 9, so keys 9 to 12 are seen. A window of zero or less means no limit, and
  // testing end < w first keeps the unsigned subtraction from wrapping.
  const uint64_t end = p.qoff[b] + s + 1;
  const uint64_t w = p.window > 0 ? static_cast<uint64_t>(p.window) : 0;
  const uint64_t start = (w == 0 || end < w) ? 0 : end - w;
  return {start, end};
}

// The thread's score scratch, borrowed for one item at a time.
thread_local std::vector<float> t_scores;

// Moving the vector out leaves the thread's slot empty, so a nested borrow on the same thread
// would get its own buffer instead of overwriting this one.
struct ScratchBorrow {
  std::vector<float> v;
  ScratchBorrow() : v(std::move(t_scores)) {}
  ~ScratchBorrow() {
    // Capacity counts floats, so a buffer above 4 MiB is freed here instead of staying with the
    // thread after one large item.
    if (v.capacity() <= (uint64_t{1} << 20)) t_scores = std::move(v);
  }
  // Old contents remain, so callers must write before they read. A second, larger request may move
  // the buffer and invalidate earlier pointers, which is why each item asks once for its whole
  // need and carves it up.
  float* get(uint64_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

// The cap applies to the scaled score and bends it smoothly into the range -softcap to softcap:
// with a cap of 30, a score of 60 becomes 30 * tanh(2), about 28.9. Zero turns it off.
void scale_and_cap(float* x, uint64_t n, const GqaProblem& p) {
  for (uint64_t j = 0; j < n; ++j) x[j] *= p.scale;
  if (p.softcap != 0.0f)
    for (uint64_t j = 0; j < n; ++j) x[j] = p.softcap * std::tanh(x[j] / p.softcap);
}

// Softmax of one score row with the optional sink logit; exponentials in
// double precision. With a sink the probabilities sum to less than one.
void normalize(float* x, uint64_t n, const float* sink) {
  float m = row_max(x, n);
  // The sink takes part in the maximum so that its own shifted exponent cannot be positive and
  // overflow.
  if (sink) m = std::fmax(m, *sink);
  float w = exp_shifted_sum(x, n, m);
  // The sink enters only the divisor and gets no slot in the row. Two scores of 0 with a sink of 0
  // give weights of 1/3 each, and the missing third adds nothing to the output.
  if (sink) w += static_cast<float>(std::exp(static_cast<double>(*sink - m)));
  if (n > 0 && w > 0.0f) divide_row(x, n, w);
}

// There is one sink logit per head, shared by all batch entries; null tells normalize to do a
// plain softmax.
const float* sink_of(const GqaProblem& p, uint64_t n) { return p.sink.empty() ? nullptr : p.sink.data() + n; }

// Blocks are laid out by batch, then key/value head, then position. The stride is the cache's
// present_len, not the number of keys a query sees.
const float* key_block(const GqaProblem& p, uint64_t b, uint64_t k) {
  return p.key + (b * p.kv_heads + k) * p.present_len * p.head_dim;
}
const float* value_block(const GqaProblem& p, uint64_t b, uint64_t k) {
  return p.value + (b * p.kv_heads + k) * p.present_len * p.v_head_dim;
}

// q_rows turns the indices into an offset in floats, so the layout of the query is known only to
// that map.
const float* q_row(const GqaProblem& p, uint64_t b, uint64_t n, uint64_t s) {
  return p.query.data() + p.q_rows.at(b, n, s);
}

// One query row over its visible keys.
void query_row(const GqaProblem& p, uint64_t b, uint64_t n, uint64_t s, float* out, ScratchBorrow& scratch) {
  const uint64_t group = p.heads / p.kv_heads;
  const Range r = visible(p, b, s);
  // The end comes from the caller's offsets, so it is checked before any key is read.
  support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = r.end - r.start;
  float* x = scratch.get(len);
  const auto& dot = cpu::detail::dot_kernel_table();
  // Integer division maps a query head to its shared block: with 8 heads over 2 key/value heads,
  // group is 4 and head 5 reads block 1.
  dot.gemv_bt(key_block(p, b, n / group) + r.start * p.head_dim, q_row(p, b, n, s), x, len, p.head_dim,
              cpu::detail::RowStream::Cached);
  scale_and_cap(x, len, p);
  normalize(x, len, sink_of(p, n));
  // The weighted sum is added onto the output, so old contents must be cleared first.
  std::fill(out, out + p.v_head_dim, 0.0f);
  cpu::detail::axpy_kernel_table().axpy_rows(len, x, value_block(p, b, n / group) + r.start * p.v_head_dim,
                                             p.v_head_dim, out, p.v_head_dim);
}

// Query rows s0 .. s1 - 1 of all G heads of key/value head k, stacked into
// one matrix so that each key and value block is packed once for the group;
// two matrix products over the union of the rows' key ranges, each row
// keeping only its own keys.
void query_block(const GqaProblem& p, uint64_t b, uint64_t k, uint64_t s0, uint64_t s1, std::span<float> out,
                 ScratchBorrow& scratch) {
  const uint64_t group = p.heads / p.kv_heads;
  const uint64_t m = s1 - s0, rows = group * m;
  // Both ends of the visible range never decrease as s grows, so the first row's start and the
  // last row's end bound the union. With offset 0, window 4 and rows 64 to 127, lo is 61, hi is
  // 128 and len is 67.
  const uint64_t lo = visible(p, b, s0).start;
  const uint64_t hi = visible(p, b, s1 - 1).end;
  support::check_invariant(hi <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = hi - lo;
  const uint64_t D = p.head_dim, Dv = p.v_head_dim;
  // One request holds the stacked queries, the scores and the outputs, in that order.
  float* a = scratch.get(rows * (D + len + Dv));
  float* x = a + rows * D;
  float* o = x + rows * len;
  for (uint64_t g = 0; g < group; ++g)
    for (uint64_t i = 0; i < m; ++i) std::memcpy(a + (g * m + i) * D, q_row(p, b, k * group + g, s0 + i), D * 4);
  // The scale goes in as the product's multiplier, so only the cap is left to apply in the loop
  // below.
  sgemm(false, true, rows, len, D, p.scale, a, D, key_block(p, b, k) + lo * D, D, 0.0f, x, len);
  for (uint64_t g = 0; g < group; ++g)
    for (uint64_t i = 0; i < m; ++i) {
      float* row = x + (g * m + i) * len;
      const Range r = visible(p, b, s0 + i);
      // Scores outside a row's own range were computed with the rest, and zeroing them keeps those
      // values out of the second product. In the example with lo = 61, row 64 keeps columns 0 to 3
      // and row 65 keeps 1 to 4.
      const uint64_t from = r.start - lo, to = r.end - lo;
      std::fill(row, row + from, 0.0f);
      std::fill(row + to, row + len, 0.0f);
      if (p.softcap != 0.0f)
        for (uint64_t j = from; j < to; ++j) row[j] = p.softcap * std::tanh(row[j] / p.softcap);
      // Softmax must see only the kept part, since a zero outside it would count as a score with
      // weight exp(0 - m).
      normalize(row + from, to - from, sink_of(p, k * group + g));
    }
  sgemm(false, false, rows, Dv, len, 1.0f, x, len, value_block(p, b, k) + lo * Dv, Dv, 0.0f, o, Dv);
  // The product leaves rows stacked by head, so each is copied to the place out_rows gives it.
  for (uint64_t g = 0; g < group; ++g)
    for (uint64_t i = 0; i < m; ++i)
      std::memcpy(out.data() + p.out_rows.at(b, k * group + g, s0 + i), o + (g * m + i) * Dv, Dv * 4);
}

// All G query heads of key/value head k at the single position of batch b.
void group_fused_item(const GqaProblem& p, uint64_t b, uint64_t k, std::span<float> out, ScratchBorrow& scratch) {
  const uint64_t group = p.heads / p.kv_heads;
  const Range r = visible(p, b, 0);
  support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = r.end - r.start;
  // Queries are copied side by side because the kernel below takes all heads as one matrix; the
  // scores follow them, one row of len per head.
  float* q = scratch.get(group * (len + p.head_dim));
  float* x = q + group * p.head_dim;
  for (uint64_t g = 0; g < group; ++g)
    std::memcpy(q + g * p.head_dim, q_row(p, b, k * group + g, 0), p.head_dim * 4);
  const float* kb = key_block(p, b, k) + r.start * p.head_dim;
  const float* vb = value_block(p, b, k) + r.start * p.v_head_dim;
  const auto& dot = cpu::detail::dot_kernel_table();
  // Blocks of 16 KiB of key rows, each loaded once for all heads.
  const uint64_t kblock = std::max<uint64_t>(1, 16384 / (4 * std::max<uint64_t>(1, p.head_dim)));
  // With head_dim 64 a block is 64 keys. Each pass fills columns j0 to j1 - 1 for every head;
  // softmax has to wait until all passes are done, as its maximum and sum span the whole row.
  for (uint64_t j0 = 0; j0 < len; j0 += kblock) {
    const uint64_t j1 = std::min(len, j0 + kblock);
    dot.gemm_bt_rows(q, kb, x, group, p.head_dim, len, j0, j1);
  }
  for (uint64_t g = 0; g < group; ++g) {
    scale_and_cap(x + g * len, len, p);
    normalize(x + g * len, len, sink_of(p, k * group + g));
    float* o = out.data() + p.out_rows.at(b, k * group + g, 0);
    std::fill(o, o + p.v_head_dim, 0.0f);
  }
  // The floor of one keeps the loop moving when a single value row is larger than 16 KiB and the
  // division gives zero.
  const uint64_t vblock = std::max<uint64_t>(1, 16384 / (4 * std::max<uint64_t>(1, p.v_head_dim)));
  const auto& axpy = cpu::detail::axpy_kernel_table();
  for (uint64_t j0 = 0; j0 < len; j0 += vblock) {
    const uint64_t j1 = std::min(len, j0 + vblock);
    for (uint64_t g = 0; g < group; ++g)
      axpy.axpy_rows(j1 - j0, x + g * len + j0, vb + j0 * p.v_head_dim, p.v_head_dim,
                     out.data() + p.out_rows.at(b, k * group + g, 0), p.v_head_dim);
  }
}

// The G query rows of key/value head k at the single position of batch b,
// as G separate rows but walking the keys and values in blocks, so that each
// block is read from memory once for the group. Blocks of keys start at
// multiples of four, which keeps every dot product and every weighted sum in
// the same order as the one-row kernel: the results are the same bits.
void grouped_rows_item(const GqaProblem& p, uint64_t b, uint64_t k, std::span<float> out, ScratchBorrow& scratch) {
  const uint64_t group = p.heads / p.kv_heads;
  const Range r = visible(p, b, 0);
  support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = r.end - r.start;
  float* x = scratch.get(group * len);
  const float* kb = key_block(p, b, k) + r.start * p.head_dim;
  const float* vb = value_block(p, b, k) + r.start * p.v_head_dim;
  const auto& dot = cpu::detail::dot_kernel_table();
  // Masking the low two bits rounds down to a multiple of four: head_dim 96 gives 42 keys, cut to
  // 40. The floor of four keeps the step from being zero for very wide heads.
  const uint64_t kblock = std::max<uint64_t>(4, (16384 / (4 * std::max<uint64_t>(1, p.head_dim))) & ~uint64_t{3});
  for (uint64_t j0 = 0; j0 < len; j0 += kblock) {
    const uint64_t j1 = std::min(len, j0 + kblock);
    for (uint64_t g = 0; g < group; ++g)
      dot.gemv_bt(kb + j0 * p.head_dim, q_row(p, b, k * group + g, 0), x + g * len + j0, j1 - j0, p.head_dim,
                  cpu::detail::RowStream::Cached);
  }
  for (uint64_t g = 0; g < group; ++g) {
    scale_and_cap(x + g * len, len, p);
    normalize(x + g * len, len, sink_of(p, k * group + g));
    float* o = out.data() + p.out_rows.at(b, k * group + g, 0);
    std::fill(o, o + p.v_head_dim, 0.0f);
  }
  const uint64_t vblock = std::max<uint64_t>(1, 16384 / (4 * std::max<uint64_t>(1, p.v_head_dim)));
  const auto& axpy = cpu::detail::axpy_kernel_table();
  for (uint64_t j0 = 0; j0 < len; j0 += vblock) {
    const uint64_t j1 = std::min(len, j0 + vblock);
    for (uint64_t g = 0; g < group; ++g)
      axpy.axpy_rows(j1 - j0, x + g * len + j0, vb + j0 * p.v_head_dim, p.v_head_dim,
                     out.data() + p.out_rows.at(b, k * group + g, 0), p.v_head_dim);
  }
}

// Result of one chunk, with sum measured relative to the chunk's own max. A max of minus infinity
// marks a chunk that has nothing to add.
struct Partial {
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
};

// One key chunk of one row: its maximum, its sum of exponentials and the
// weighted value sum, all in double precision.
Partial split_chunk(const GqaProblem& p, uint64_t row, uint64_t c0, uint64_t c1, double* acc, ScratchBorrow& scratch) {
  // Cleared before the early return, so an empty chunk still leaves a valid zero sum.
  std::fill(acc, acc + p.v_head_dim, 0.0);
  if (c1 <= c0) return {};
  // Undoes row = (b * heads + n) * q_len + s: with q_len 2 and 4 heads, row 13 is s = 1, n = 2, b
  // = 1.
  const uint64_t s = row % p.q_len;
  const uint64_t n = (row / p.q_len) % p.heads;
  const uint64_t b = row / (p.q_len * p.heads);
  const uint64_t group = p.heads / p.kv_heads;
  const uint64_t len = c1 - c0;
  float* x = scratch.get(len);
  cpu::detail::dot_kernel_table().gemv_bt(key_block(p, b, n / group) + c0 * p.head_dim, q_row(p, b, n, s), x, len,
                                          p.head_dim, cpu::detail::RowStream::Cached);
  scale_and_cap(x, len, p);
  float mf = kNegInf;
  for (uint64_t j = 0; j < len; ++j) mf = x[j] > mf ? x[j] : mf;
  Partial out{static_cast<double>(mf), 0.0};
  const float* vb = value_block(p, b, n / group) + c0 * p.v_head_dim;
  for (uint64_t j = 0; j < len; ++j) {
    // Weights are relative to this chunk's maximum, because the maximum of the whole row is not
    // known until the chunks are merged.
    const double w = std::exp(static_cast<double>(x[j]) - out.max);
    out.sum += w;
    const float* v = vb + j * p.v_head_dim;
    for (uint64_t i = 0; i < p.v_head_dim; ++i) acc[i] += w * static_cast<double>(v[i]);
  }
  return out;
}

// Brings chunks with different maxima to a common base by multiplying each with exp(its max -
// overall max). Two chunks with maxima 2 and 0 and sums of 1 get factors 1 and about 0.135, so the
// total is 1.135. The division by the total comes last, and a row with nothing to sum becomes
// zeros.
void merge_split(std::span<const Partial> parts, std::span<const double> accs, uint64_t dv, float* out) {
  double mx = -std::numeric_limits<double>::infinity();
  for (const Partial& q : parts) mx = std::fmax(mx, q.max);
  if (mx == -std::numeric_limits<double>::infinity()) {
    std::fill(out, out + dv, 0.0f);
    return;
  }
  std::vector<double> merged(dv, 0.0);
  double total = 0.0;
  for (size_t c = 0; c < parts.size(); ++c) {
    if (parts[c].max == -std::numeric_limits<double>::infinity()) continue;
    const double f = std::exp(parts[c].max - mx);
    total += f * parts[c].sum;
    const double* a = accs.data() + c * dv;
    for (uint64_t i = 0; i < dv; ++i) merged[i] += f * a[i];
  }
  if (total > 0.0) {
    const double inv = 1.0 / total;
    for (uint64_t i = 0; i < dv; ++i) out[i] = static_cast<float>(merged[i] * inv);
  } else {
    std::fill(out, out + dv, 0.0f);
  }
}

void run_split(const GqaProblem& p, uint64_t chunks, std::span<float> out) {
  const uint64_t rows = p.batch * p.heads * p.q_len;
  const uint64_t items = rows * chunks;
  std::vector<Partial> parts(items);
  std::vector<double> accs(items * p.v_head_dim, 0.0);
  // Each item writes only its own slot in parts and its own slice of accs, so the items need no
  // locking. The merge below reads both and must run after all of them have finished.
  run_items(items, [&](uint64_t a) {
    const uint64_t row = a / chunks, c = a % chunks;
    const uint64_t s = row % p.q_len;
    const uint64_t b = row / (p.q_len * p.heads);
    const Range r = visible(p, b, s);
    support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
    const uint64_t len = r.end - r.start;
    // The first extra chunks take one key more: 10 keys in 4 chunks give sizes 3, 3, 2, 2 starting
    // at 0, 3, 6, 8. With fewer keys than chunks the last ones are empty.
    const uint64_t base = len / chunks, extra = len % chunks;
    const uint64_t c0 = r.start + c * base + std::min(c, extra);
    const uint64_t c1 = c0 + base + (c < extra ? 1 : 0);
    ScratchBorrow scratch;
    parts[a] = split_chunk(p, row, c0, c1, accs.data() + a * p.v_head_dim, scratch);
  });
  std::vector<Partial> with_sink;
  std::vector<double> acc_sink;
  for (uint64_t row = 0; row < rows; ++row) {
    std::span<const Partial> rp(parts.data() + row * chunks, chunks);
    std::span<const double> ra(accs.data() + row * chunks * p.v_head_dim, chunks * p.v_head_dim);
    const uint64_t s = row % p.q_len, n = (row / p.q_len) % p.heads, b = row / (p.q_len * p.heads);
    float* o = out.data() + p.out_rows.at(b, n, s);
    if (p.sink.empty()) {
      merge_split(rp, ra, p.v_head_dim, o);
      continue;
    }
    with_sink.assign(rp.begin(), rp.end());
    // The sink joins as one more chunk holding a single score: its max is the logit, its sum is
    // exp(0) = 1 and its value sum is zero, so it raises the total without adding to the output.
    with_sink.push_back({static_cast<double>(p.sink[n]), 1.0});
    acc_sink.assign(ra.begin(), ra.end());
    acc_sink.resize(acc_sink.size() + p.v_head_dim, 0.0);
    merge_split(with_sink, acc_sink, p.v_head_dim, o);
  }
}

uint64_t query_blocks(const GqaProblem& p) { return (p.q_len + kQueryBlock - 1) / kQueryBlock; }

// Items of the per-row path: single rows (b, n) for one query position,
// else blocks of positions of one (b, k) group, the longest (last) first.
uint64_t row_items(const GqaProblem& p, bool grouped) {
  // One position leaves no blocks to form, so an item is either a whole head group or a single
  // head.
  if (p.q_len == 1) return grouped ? p.batch * p.kv_heads : p.batch * p.heads;
  return p.batch * p.kv_heads * query_blocks(p);
}

void row_item(const GqaProblem& p, uint64_t i, bool grouped, std::span<float> out) {
  ScratchBorrow scratch;
  if (p.q_len == 1 && grouped) return grouped_rows_item(p, i / p.kv_heads, i % p.kv_heads, out, scratch);
  if (p.q_len == 1) {
    const uint64_t b = i / p.heads, n = i % p.heads;
    return query_row(p, b, n, 0, out.data() + p.out_rows.at(b, n, 0), scratch);
  }
  const uint64_t blocks = query_blocks(p);
  // Within each group the block order is reversed, since later positions can see more keys. With
  // 130 positions, item 0 takes rows 128 to 129 and item 2 takes rows 0 to 63.
  const uint64_t bk = i / blocks, blk = blocks - 1 - i % blocks;
  const uint64_t s0 = blk * kQueryBlock, s1 = std::min(p.q_len, s0 + kQueryBlock);
  query_block(p, bk / p.kv_heads, bk % p.kv_heads, s0, s1, out, scratch);
}

}  // namespace

bool gqa_group_fused_threshold_met(uint64_t key_len, uint64_t d, uint64_t dv, uint64_t items, const GqaSwitches& sw) {
  // Bytes of keys and values one head group walks through. Saturation keeps a huge size at the
  // maximum, where wrapping could drop it below the threshold.
  const uint64_t bytes = support::saturating_mul(support::saturating_mul(key_len, d + dv), 4);
  if (sw.group_fused_min_kv_bytes) return bytes >= *sw.group_fused_min_kv_bytes;
  // Without an override the bar is an item's share of the cache, but at least 8 MiB. For 8 MiB of
  // keys and values and a 64 MiB cache, 4 items set the bar at 16 MiB and fail it, while 16 items
  // set it at 8 MiB and pass.
  return bytes >= std::max<uint64_t>(8388608, sw.cache_bytes / std::max<uint64_t>(items, 1));
}

GqaPath choose_gqa_path(const GqaProblem& p, const GqaSwitches& sw, uint64_t threads, uint64_t* split_chunks) {
  const uint64_t rows = p.batch * p.heads * p.q_len;
  const uint64_t work = support::saturating_mul(support::saturating_mul(rows, p.total_len), p.head_dim);
  // Splitting rows by keys pays when there are too few rows to occupy the threads. Chunks average
  // at least 512 keys, and rows times chunks stays within the thread count: 3 rows on 8 threads
  // get 2 chunks each. The test for zero rows protects the division.
  if (p.total_len >= 1536 && rows < threads && rows != 0 && sw.split_kv) {
    const uint64_t k = std::min(p.total_len / 512, threads / rows);
    if (k >= 2) {
      *split_chunks = k;
      return GqaPath::SplitKv;
    }
  }
  const uint64_t group = p.heads / p.kv_heads;
  const uint64_t items = p.batch * p.kv_heads;
  // A window limits how many keys are really read, so the size test uses that count, not the full
  // length.
  const uint64_t eff = p.window > 0 ? std::min<uint64_t>(static_cast<uint64_t>(p.window), p.total_len) : p.total_len;
  // Fusing makes one item per head group, so it is taken only when there are enough groups to give
  // every thread one.
  if (p.q_len == 1 && group >= 2 && items >= threads && sw.group_fused &&
      gqa_group_fused_threshold_met(eff, p.head_dim, p.v_head_dim, items, sw)) {
    return (work < kSerialWork || items < 2) ? GqaPath::GroupFusedSerial : GqaPath::GroupFusedParallel;
  }
  return (rows < 2 || work < kSerialWork) ? GqaPath::SerialRows : GqaPath::ParallelRows;
}

// Can be called with any path, so it checks what that path relies on and does not assume
// choose_gqa_path made the choice.
void gqa_attention_via(const GqaProblem& p, GqaPath path, uint64_t split_chunks, std::span<float> out) {
  support::check_invariant(p.kv_heads != 0 && p.heads % p.kv_heads == 0, "attention head grouping broken");
  support::check_invariant(p.qoff.size() >= p.batch, "attention offsets shorter than the batch");
  if (p.batch * p.heads * p.q_len != 0) {
    // Testing only the last row covers the others as long as the row maps never decrease in any
    // index.
    const uint64_t last_q = p.q_rows.at(p.batch - 1, p.heads - 1, p.q_len - 1) + p.head_dim;
    const uint64_t last_o = p.out_rows.at(p.batch - 1, p.heads - 1, p.q_len - 1) + p.v_head_dim;
    support::check_invariant(p.query.size() >= last_q, "attention query rows outside the query");
    support::check_invariant(out.size() >= last_o, "attention output rows outside the output");
  }
  switch (path) {
    case GqaPath::SplitKv:
      support::check_invariant(split_chunks != 0, "split-KV with no chunks");
      return run_split(p, split_chunks, out);
    case GqaPath::GroupFusedSerial:
    case GqaPath::GroupFusedParallel: {
      support::check_invariant(p.q_len == 1, "group-fused attention needs one query position");
      auto item = [&](uint64_t i) {
        ScratchBorrow scratch;
        group_fused_item(p, i / p.kv_heads, i % p.kv_heads, out, scratch);
      };
      const uint64_t items = p.batch * p.kv_heads;
      if (path == GqaPath::GroupFusedParallel) return run_items(items, item);
      for (uint64_t i = 0; i < items; ++i) item(i);
      return;
    }
    case GqaPath::SerialRows:
    case GqaPath::ParallelRows: {
      // Single positions go by key/value group (same bits, one pass over
      // each cache block) unless that leaves threads idle.
      const bool parallel = path == GqaPath::ParallelRows;
      // With 8 heads, 4 key/value heads, one batch entry and 8 threads, grouping would give 4
      // items, so the parallel path uses 8 single rows. The serial path has no threads to fill and
      // groups whenever heads share keys. The flag has no effect when q_len is above one.
      const bool grouped = p.heads > p.kv_heads && (!parallel || p.batch * p.kv_heads >= attention_threads());
      const uint64_t items = row_items(p, grouped);
      auto item = [&](uint64_t i) { row_item(p, i, grouped, out); };
      if (parallel) return run_items(items, item);
      for (uint64_t i = 0; i < items; ++i) item(i);
      return;
    }
  }
}

void gqa_attention(const GqaProblem& p, const GqaSwitches& sw, std::span<float> out) {
  // Stays zero unless the split path is chosen, the only one that reads it.
  uint64_t chunks = 0;
  const GqaPath path = choose_gqa_path(p, sw, attention_threads(), &chunks);
  gqa_attention_via(p, path, chunks, out);
}

}  // namespace ostrel::cpu::attn
