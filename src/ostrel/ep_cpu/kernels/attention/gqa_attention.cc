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
#include "support/internal_error.h"

namespace ostrel::cpu::attn {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr uint64_t kSerialWork = 163840;
constexpr uint64_t kQueryBlock = 64;

uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

struct Range {
  uint64_t start, end;
};

// Keys visible to query position s of batch entry b.
Range visible(const GqaProblem& p, uint64_t b, uint64_t s) {
  const uint64_t end = p.qoff[b] + s + 1;
  const uint64_t w = p.window > 0 ? static_cast<uint64_t>(p.window) : 0;
  const uint64_t start = (w == 0 || end < w) ? 0 : end - w;
  return {start, end};
}

// The thread's score scratch, borrowed for one item at a time.
thread_local std::vector<float> t_scores;

struct ScratchBorrow {
  std::vector<float> v;
  ScratchBorrow() : v(std::move(t_scores)) {}
  ~ScratchBorrow() {
    if (v.capacity() <= (uint64_t{1} << 20)) t_scores = std::move(v);
  }
  float* get(uint64_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

void scale_and_cap(float* x, uint64_t n, const GqaProblem& p) {
  for (uint64_t j = 0; j < n; ++j) x[j] *= p.scale;
  if (p.softcap != 0.0f)
    for (uint64_t j = 0; j < n; ++j) x[j] = p.softcap * std::tanh(x[j] / p.softcap);
}

// Softmax of one score row with the optional sink logit; exponentials in
// double precision. With a sink the probabilities sum to less than one.
void normalize(float* x, uint64_t n, const float* sink) {
  float m = kNegInf;
  // maxNum from -inf: a NaN never compares greater, so it is skipped.
  for (uint64_t j = 0; j < n; ++j) m = x[j] > m ? x[j] : m;
  if (sink) m = std::fmax(m, *sink);
  float w = exp_shifted_sum(x, n, m);
  if (sink) w += static_cast<float>(std::exp(static_cast<double>(*sink - m)));
  if (n > 0 && w > 0.0f)
    for (uint64_t j = 0; j < n; ++j) x[j] /= w;
}

const float* sink_of(const GqaProblem& p, uint64_t n) { return p.sink.empty() ? nullptr : p.sink.data() + n; }

const float* key_block(const GqaProblem& p, uint64_t b, uint64_t k) {
  return p.key + (b * p.kv_heads + k) * p.present_len * p.head_dim;
}
const float* value_block(const GqaProblem& p, uint64_t b, uint64_t k) {
  return p.value + (b * p.kv_heads + k) * p.present_len * p.v_head_dim;
}

// One query row over its visible keys.
void query_row(const GqaProblem& p, uint64_t b, uint64_t n, uint64_t s, float* out, ScratchBorrow& scratch) {
  const uint64_t group = p.heads / p.kv_heads;
  const Range r = visible(p, b, s);
  support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = r.end - r.start;
  const float* q = p.query.data() + ((b * p.heads + n) * p.q_len + s) * p.head_dim;
  float* x = scratch.get(len);
  const auto& dot = cpu::detail::dot_kernel_table();
  dot.gemv_bt(key_block(p, b, n / group) + r.start * p.head_dim, q, x, len, p.head_dim, false);
  scale_and_cap(x, len, p);
  normalize(x, len, sink_of(p, n));
  std::fill(out, out + p.v_head_dim, 0.0f);
  cpu::detail::axpy_kernel_table().axpy_rows(len, x, value_block(p, b, n / group) + r.start * p.v_head_dim,
                                        p.v_head_dim, out, p.v_head_dim);
}

// Query rows s0 .. s1 - 1 of head n through two matrix products over the
// union of their key ranges; each row keeps only its own keys.
void query_block(const GqaProblem& p, uint64_t b, uint64_t n, uint64_t s0, uint64_t s1, float* out,
                 ScratchBorrow& scratch) {
  if (s1 - s0 == 1) return query_row(p, b, n, s0, out, scratch);
  const uint64_t group = p.heads / p.kv_heads;
  const uint64_t m = s1 - s0;
  const uint64_t lo = visible(p, b, s0).start;
  const uint64_t hi = visible(p, b, s1 - 1).end;
  support::check_invariant(hi <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = hi - lo;
  float* x = scratch.get(m * len);
  const float* q = p.query.data() + ((b * p.heads + n) * p.q_len + s0) * p.head_dim;
  sgemm(false, true, m, len, p.head_dim, p.scale, q, p.head_dim, key_block(p, b, n / group) + lo * p.head_dim,
        p.head_dim, 0.0f, x, len);
  for (uint64_t i = 0; i < m; ++i) {
    float* row = x + i * len;
    const Range r = visible(p, b, s0 + i);
    const uint64_t a = r.start - lo, e = r.end - lo;
    std::fill(row, row + a, 0.0f);
    std::fill(row + e, row + len, 0.0f);
    if (p.softcap != 0.0f)
      for (uint64_t j = a; j < e; ++j) row[j] = p.softcap * std::tanh(row[j] / p.softcap);
    normalize(row + a, e - a, sink_of(p, n));
  }
  sgemm(false, false, m, p.v_head_dim, len, 1.0f, x, len, value_block(p, b, n / group) + lo * p.v_head_dim,
        p.v_head_dim, 0.0f, out, p.v_head_dim);
}

// All G query heads of key/value head k at the single position of batch b.
void group_fused_item(const GqaProblem& p, uint64_t b, uint64_t k, float* out, ScratchBorrow& scratch) {
  const uint64_t group = p.heads / p.kv_heads;
  const Range r = visible(p, b, 0);
  support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
  const uint64_t len = r.end - r.start;
  float* x = scratch.get(group * len);
  const float* q = p.query.data() + (b * p.heads + k * group) * p.head_dim;
  const float* kb = key_block(p, b, k) + r.start * p.head_dim;
  const float* vb = value_block(p, b, k) + r.start * p.v_head_dim;
  const auto& dot = cpu::detail::dot_kernel_table();
  // Blocks of 16 KiB of key rows, each loaded once for all heads.
  const uint64_t kblock = std::max<uint64_t>(1, 16384 / (4 * std::max<uint64_t>(1, p.head_dim)));
  for (uint64_t j0 = 0; j0 < len; j0 += kblock) {
    const uint64_t j1 = std::min(len, j0 + kblock);
    dot.gemm_bt_rows(q, kb, x, group, p.head_dim, len, j0, j1);
  }
  for (uint64_t g = 0; g < group; ++g) {
    scale_and_cap(x + g * len, len, p);
    normalize(x + g * len, len, sink_of(p, k * group + g));
  }
  std::fill(out, out + group * p.v_head_dim, 0.0f);
  const uint64_t vblock = std::max<uint64_t>(1, 16384 / (4 * std::max<uint64_t>(1, p.v_head_dim)));
  const auto& axpy = cpu::detail::axpy_kernel_table();
  for (uint64_t j0 = 0; j0 < len; j0 += vblock) {
    const uint64_t j1 = std::min(len, j0 + vblock);
    for (uint64_t g = 0; g < group; ++g)
      axpy.axpy_rows(j1 - j0, x + g * len + j0, vb + j0 * p.v_head_dim, p.v_head_dim, out + g * p.v_head_dim,
                     p.v_head_dim);
  }
}

struct Partial {
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
};

// One key chunk of one row: its maximum, its sum of exponentials and the
// weighted value sum, all in double precision.
Partial split_chunk(const GqaProblem& p, uint64_t row, uint64_t c0, uint64_t c1, double* acc, ScratchBorrow& scratch) {
  std::fill(acc, acc + p.v_head_dim, 0.0);
  if (c1 <= c0) return {};
  const uint64_t n = (row / p.q_len) % p.heads;
  const uint64_t b = row / (p.q_len * p.heads);
  const uint64_t group = p.heads / p.kv_heads;
  const uint64_t len = c1 - c0;
  float* x = scratch.get(len);
  const float* q = p.query.data() + row * p.head_dim;
  cpu::detail::dot_kernel_table().gemv_bt(key_block(p, b, n / group) + c0 * p.head_dim, q, x, len, p.head_dim, false);
  scale_and_cap(x, len, p);
  float mf = kNegInf;
  for (uint64_t j = 0; j < len; ++j) mf = x[j] > mf ? x[j] : mf;
  Partial out{static_cast<double>(mf), 0.0};
  const float* vb = value_block(p, b, n / group) + c0 * p.v_head_dim;
  for (uint64_t j = 0; j < len; ++j) {
    const double w = std::exp(static_cast<double>(x[j]) - out.max);
    out.sum += w;
    const float* v = vb + j * p.v_head_dim;
    for (uint64_t i = 0; i < p.v_head_dim; ++i) acc[i] += w * static_cast<double>(v[i]);
  }
  return out;
}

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
  run_items(items, [&](uint64_t a) {
    const uint64_t row = a / chunks, c = a % chunks;
    const uint64_t s = row % p.q_len;
    const uint64_t b = row / (p.q_len * p.heads);
    const Range r = visible(p, b, s);
    support::check_invariant(r.end <= p.present_len, "attention keys beyond the present cache");
    const uint64_t len = r.end - r.start;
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
    float* o = out.data() + row * p.v_head_dim;
    if (p.sink.empty()) {
      merge_split(rp, ra, p.v_head_dim, o);
      continue;
    }
    const uint64_t n = (row % (p.heads * p.q_len)) / p.q_len;
    with_sink.assign(rp.begin(), rp.end());
    with_sink.push_back({static_cast<double>(p.sink[n]), 1.0});
    acc_sink.assign(ra.begin(), ra.end());
    acc_sink.resize(acc_sink.size() + p.v_head_dim, 0.0);
    merge_split(with_sink, acc_sink, p.v_head_dim, o);
  }
}

uint64_t query_blocks(const GqaProblem& p) { return (p.q_len + kQueryBlock - 1) / kQueryBlock; }

// Item i of the per-row path: one block of query rows of one (b, n).
void row_item(const GqaProblem& p, uint64_t i, std::span<float> out) {
  const uint64_t blocks = query_blocks(p);
  const uint64_t bn = i / blocks, blk = i % blocks;
  const uint64_t s0 = blk * kQueryBlock, s1 = std::min(p.q_len, s0 + kQueryBlock);
  ScratchBorrow scratch;
  query_block(p, bn / p.heads, bn % p.heads, s0, s1, out.data() + (bn * p.q_len + s0) * p.v_head_dim, scratch);
}

}  // namespace

bool gqa_group_fused_threshold_met(uint64_t key_len, uint64_t d, uint64_t dv, uint64_t items, const GqaSwitches& sw) {
  const uint64_t bytes = sat_mul(sat_mul(key_len, d + dv), 4);
  if (sw.group_fused_min_kv_bytes) return bytes >= *sw.group_fused_min_kv_bytes;
  return bytes >= std::max<uint64_t>(8388608, sw.cache_bytes / std::max<uint64_t>(items, 1));
}

GqaPath choose_gqa_path(const GqaProblem& p, const GqaSwitches& sw, uint64_t threads, uint64_t* split_chunks) {
  const uint64_t rows = p.batch * p.heads * p.q_len;
  const uint64_t work = sat_mul(sat_mul(rows, p.total_len), p.head_dim);
  if (p.total_len >= 1536 && rows < threads && rows != 0 && sw.split_kv) {
    const uint64_t k = std::min(p.total_len / 512, threads / rows);
    if (k >= 2) {
      *split_chunks = k;
      return GqaPath::SplitKv;
    }
  }
  const uint64_t group = p.heads / p.kv_heads;
  const uint64_t items = p.batch * p.kv_heads;
  const uint64_t eff = p.window > 0 ? std::min<uint64_t>(static_cast<uint64_t>(p.window), p.total_len) : p.total_len;
  if (p.q_len == 1 && group >= 2 && items >= threads && sw.group_fused &&
      gqa_group_fused_threshold_met(eff, p.head_dim, p.v_head_dim, items, sw)) {
    return (work < kSerialWork || items < 2) ? GqaPath::GroupFusedSerial : GqaPath::GroupFusedParallel;
  }
  return (rows < 2 || work < kSerialWork) ? GqaPath::SerialRows : GqaPath::ParallelRows;
}

void gqa_attention_via(const GqaProblem& p, GqaPath path, uint64_t split_chunks, std::span<float> out) {
  support::check_invariant(p.kv_heads != 0 && p.heads % p.kv_heads == 0, "attention head grouping broken");
  support::check_invariant(p.qoff.size() >= p.batch, "attention offsets shorter than the batch");
  support::check_invariant(out.size() >= p.batch * p.heads * p.q_len * p.v_head_dim, "attention output too short");
  const uint64_t group = p.heads / p.kv_heads;
  switch (path) {
    case GqaPath::SplitKv:
      support::check_invariant(split_chunks != 0, "split-KV with no chunks");
      return run_split(p, split_chunks, out);
    case GqaPath::GroupFusedSerial:
    case GqaPath::GroupFusedParallel: {
      support::check_invariant(p.q_len == 1, "group-fused attention needs one query position");
      auto item = [&](uint64_t i) {
        ScratchBorrow scratch;
        const uint64_t b = i / p.kv_heads, k = i % p.kv_heads;
        group_fused_item(p, b, k, out.data() + (b * p.heads + k * group) * p.v_head_dim, scratch);
      };
      const uint64_t items = p.batch * p.kv_heads;
      if (path == GqaPath::GroupFusedParallel) return run_items(items, item);
      for (uint64_t i = 0; i < items; ++i) item(i);
      return;
    }
    case GqaPath::SerialRows:
    case GqaPath::ParallelRows: {
      const uint64_t items = p.batch * p.heads * query_blocks(p);
      auto item = [&](uint64_t i) { row_item(p, i, out); };
      if (path == GqaPath::ParallelRows) return run_items(items, item);
      for (uint64_t i = 0; i < items; ++i) item(i);
      return;
    }
  }
}

void gqa_attention(const GqaProblem& p, const GqaSwitches& sw, std::span<float> out) {
  uint64_t chunks = 0;
  const GqaPath path = choose_gqa_path(p, sw, attention_threads(), &chunks);
  gqa_attention_via(p, path, chunks, out);
}

}  // namespace ostrel::cpu::attn
