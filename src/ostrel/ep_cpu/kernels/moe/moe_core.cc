/*
 * Routes each token row to its best-scoring experts, runs those experts' feed-forward blocks and
 * sums the weighted results into one output row per token. route_token ranks the experts of one
 * row, and build_route_plan turns the rankings into parallel arrays of token, expert and weight,
 * ordered by expert, with one group for each expert in use. Both strategies consume that plan: the
 * grouped one holds arrays covering all pairs, the other finishes one expert at a time. The
 * grouped one also reads token_slot_map, so build_token_slot_map must run before it.
 * moe_grouped_min_work estimates which strategy suits a plan.
 */
#include "ostrel/ep_cpu/kernels/moe/moe_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/checked.h"
#include "support/env.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

using ep::EpResult;

namespace {

// IEEE totalOrder as a signed integer key.
int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<int32_t>(v);
  // For a negative value the mask is 0x7fffffff, which flips the magnitude bits so that larger
  // magnitudes sort lower; for a positive value it is 0. So -0.0f becomes -1, just below the 0 of
  // +0.0f.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

float sigmoid(float z) {
  // Each branch takes exp of a non-positive number, so it cannot overflow. At z = -100 the first
  // form would divide by infinity and give 0, while the second keeps the tiny result. NaN falls to
  // the second branch and stays NaN.
  if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-z));
  const float e = std::exp(z);
  return e / (e + 1.0f);
}

uint64_t pool_threads() { return process_task_pool().thread_count(); }

// A row phase of the grouped strategy: parallel only for at least two rows
// and 16384 elements, in chunks of whole rows, one per pool thread.
template <class Body>
void row_phase(uint64_t n, uint64_t width, const Body& body) {
  const auto elems = support::checked_mul(n, width);
  // A product that overflows counts as big.
  const bool big = !elems || *elems >= 16384;
  const uint64_t parts = std::min<uint64_t>(n, std::max<uint64_t>(pool_threads(), 1));
  if (n >= 2 && big && parts >= 2) {
    // Rounded up so that the chunks cover all rows: 10 rows on 4 threads give chunks of 3, 3, 3
    // and 1. Bodies may run at the same time, so a body must write only to its own row.
    const uint64_t chunk = std::max<uint64_t>((n + parts - 1) / parts, 1);
    parallel_for(n, chunk, 1, [&](uint64_t first, uint64_t end) {
      for (uint64_t c = first; c < end; ++c) {
        const uint64_t lo = c * chunk;
        const uint64_t hi = std::min(n, lo + chunk);
        for (uint64_t r = lo; r < hi; ++r) body(r);
      }
    });
    return;
  }
  for (uint64_t r = 0; r < n; ++r) body(r);
}

enum class Form : uint8_t { Elementwise, Gated, Fused };

// SwiGlu without fusion is Gated even when no w3 is given, which is why the callers check w3 again
// before using it. Silu becomes Gated only when w3 is present.
Form form_of(const MoeActivation& a, bool has_w3) {
  if (a.kind == MoeActivationKind::SwiGlu) return a.swiglu_fusion != 0 ? Form::Fused : Form::Gated;
  if (a.kind == MoeActivationKind::Silu && has_w3) return Form::Gated;
  return Form::Elementwise;
}

float elementwise(MoeActivationKind kind, float x) {
  switch (kind) {
    case MoeActivationKind::Relu: return moe_relu(x);
    case MoeActivationKind::Gelu: return moe_gelu(x);
    case MoeActivationKind::Silu: return moe_silu(x);
    // form_of never sends SwiGlu to the elementwise path, so this label only completes the switch.
    case MoeActivationKind::SwiGlu:
    case MoeActivationKind::Identity: break;
  }
  return x;
}

// One fused row: gate/linear pairs out of an F1 = 2I row.
void fused_row(const float* h1, float* a, uint64_t inter, const MoeActivation& act, const float* bias) {
  for (uint64_t t = 0; t < inter; ++t) {
    uint64_t gi = t, li = t + inter;
    // Fusion 1 interleaves gate and linear values; other values read the gates from the first half
    // and the linears from the second. With inter = 3 and t = 1 that is columns 2 and 3, or
    // columns 1 and 4. The bias uses the same column as its value.
    if (act.swiglu_fusion == 1) gi = 2 * t, li = 2 * t + 1;
    const float g = h1[gi] + (bias ? bias[gi] : 0.0f);
    const float l = h1[li] + (bias ? bias[li] : 0.0f);
    a[t] = moe_swiglu(g, l, act);
  }
}

// Y (m × n) = X (m × k) · Wᵀ with W n × k. A few rows go to the row dot
// products, more to the packed GEMM with a transposed B.
void linear_product(std::span<const float> x, std::span<const float> w, std::span<float> y, uint64_t m, uint64_t k,
                    uint64_t n) {
  if (m == 1) {
    gemv_f32_bt_rows(w, x, y, n, k);
    return;
  }
  if (m < 32) {
    gemm_f32_bt_small_m(x, w, y, m, k, n);
    return;
  }
  sgemm(false, true, m, n, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), n);
}

std::span<const float> slice(std::span<const float> s, uint64_t start, uint64_t len) {
  // start is tested first because s.size() - start would wrap around for a start past the end.
  if (start > s.size() || len > s.size() - start) throw support::InternalError("moe weight slice outside its list");
  return s.subspan(start, len);
}

std::optional<std::span<const float>> opt_slice(const std::optional<std::span<const float>>& s, uint64_t start,
                                                uint64_t len) {
  if (!s) return std::nullopt;
  return slice(*s, start, len);
}

// For every group, its rows of X times the transposed matrix of its expert.
void grouped_expert_linear(std::span<const float> x, const std::vector<ExpertGroup>& groups, std::span<const float> w,
                           uint64_t out, uint64_t in, std::span<float> y) {
  for (const auto& g : groups) {
    // An empty group or zero-width output has nothing to compute. The subspans below rely on a
    // group's rows lying side by side in x and y, in plan order, while w is indexed by expert
    // number.
    if (g.count == 0 || out == 0) continue;
    linear_product(x.subspan(g.start * in, g.count * in), slice(w, g.expert * out * in, out * in),
                   y.subspan(g.start * out, g.count * out), g.count, in, out);
  }
}

}  // namespace

// The comparison is false for NaN, so NaN gives 0.
float moe_relu(float x) { return x > 0.0f ? x : 0.0f; }

float moe_gelu(float x) {
  // The formula would multiply -inf by 1 + tanh(-inf) = 0 and return NaN, so the limit 0 is
  // returned directly.
  if (std::isinf(x) && x < 0) return 0.0f;
  const double d = x;
  const double c = ((d * 0.044715) * d) * d + d;
  return static_cast<float>((0.5 * d) * (1.0 + std::tanh(0.7978845608028654 * c)));
}

float moe_silu(float x) { return x * sigmoid(x); }

float moe_swiglu(float gate, float linear, const MoeActivation& a) {
  const float lim = a.swiglu_limit;
  // std::min would hand a NaN gate straight back, so it is replaced by the limit explicitly. The
  // gate is capped only from above, whereas the linear part is clamped on both sides and keeps its
  // NaN. The limit must not be negative, as std::clamp needs its bounds in order.
  const float gc = std::isnan(gate) ? lim : std::min(gate, lim);
  const float lc = std::isnan(linear) ? linear : std::clamp(linear, -lim, lim);
  return (gc * sigmoid(a.activation_alpha * gc)) * (lc + a.activation_beta);
}

std::vector<MoeRoute> route_token(std::span<const float> logits, std::optional<std::span<const float>> probabilities,
                                  uint64_t k, bool normalize) {
  const uint64_t e = logits.size();
  const uint64_t m = std::min(k, e);
  std::vector<MoeRoute> routes;
  if (e == 0 || m == 0) return routes;
  std::vector<uint32_t> order(e);
  std::iota(order.begin(), order.end(), 0u);
  // The index tie-break makes this a strict total order, so the result does not depend on which
  // sort runs below. Equal logits at 1 and 2 rank expert 1 first.
  auto before = [&](uint32_t a, uint32_t b) {
    const int32_t ka = total_order_key(logits[a]), kb = total_order_key(logits[b]);
    return ka != kb ? ka > kb : a < b;
  };
  // Only the first m places need sorting when some experts are dropped.
  if (m < e) {
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(m), order.end(), before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  routes.resize(m);
  // Given probabilities supply only the weights; the ranking still comes from the logits. They are
  // indexed by expert, so they need an entry for each logit.
  if (probabilities) {
    const auto p = *probabilities;
    float q = 0.0f;
    if (normalize)
      for (uint64_t i = 0; i < m; ++i) q += p[order[i]];
    for (uint64_t i = 0; i < m; ++i) {
      const float v = p[order[i]];
      float w = v / 1.0f;
      // If the chosen probabilities sum to 0, the weights become 0 instead of the NaN of 0 / 0.
      if (normalize) w = q == 0.0f ? 0.0f : v / q;
      routes[i] = {order[i], w};
    }
    return routes;
  }
  // Subtracting the largest logit keeps exp from overflowing for finite logits, since the largest
  // exponent becomes 0. NaN is skipped so that it cannot become the maximum.
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : logits)
    if (!std::isnan(v) && v > mx) mx = v;
  std::vector<float> ex(e);
  float total = -0.0f;
  for (uint64_t i = 0; i < e; ++i) {
    ex[i] = std::exp(logits[i] - mx);
    total += ex[i];
  }
  float s = -0.0f;
  if (normalize)
    for (uint64_t i = 0; i < m; ++i) s += ex[order[i]];
  // Normalising divides by the sum over the chosen experts, otherwise by the sum over all. Logits
  // 0.5, 2, -1, 1 with k = 2 choose experts 1 and 3, with weights of about 0.61 and 0.22, or 0.73
  // and 0.27 when normalised.
  for (uint64_t i = 0; i < m; ++i) routes[i] = {order[i], ex[order[i]] / (normalize ? s : total)};
  return routes;
}

MoeRoutePlan build_route_plan(std::span<const float> router, uint64_t rows, uint64_t experts, uint64_t k,
                              bool normalize) {
  // One bucket per expert. Tokens are visited in order, so token ids rise within a bucket.
  std::vector<std::vector<std::pair<uint32_t, float>>> per(experts);
  for (uint64_t i = 0; i < rows; ++i) {
    for (const auto& r : route_token(router.subspan(i * experts, experts), std::nullopt, k, normalize))
      per[r.expert].emplace_back(static_cast<uint32_t>(i), r.weight);
  }
  MoeRoutePlan plan;
  plan.rows = rows;
  plan.k = k;
  // Joins the buckets in expert order and skips empty ones. If tokens 0, 1, 2 pick experts 1, 0, 1
  // with k = 1, token_ids becomes 1, 0, 2, with groups {0, 0, 1} and {1, 1, 2}. token_slot_map
  // stays empty here.
  for (uint64_t e = 0; e < experts; ++e) {
    if (per[e].empty()) continue;
    plan.groups.push_back({e, plan.token_ids.size(), per[e].size()});
    for (const auto& [t, w] : per[e]) {
      plan.token_ids.push_back(t);
      plan.expert_ids.push_back(static_cast<uint32_t>(e));
      plan.weights.push_back(w);
    }
  }
  return plan;
}

// Inverts the plan: entry t * k + s holds the index of a pair of token t, or -1 for an unused
// slot. Pairs are visited in expert order, so a token's slots follow ascending expert, not rank.
// For token_ids 1, 0, 2 with k = 1 the map is 1, 0, 2.
void build_token_slot_map(MoeRoutePlan& plan) {
  plan.token_slot_map.assign(plan.rows * plan.k, -1);
  std::vector<uint64_t> used(plan.rows, 0);
  for (size_t j = 0; j < plan.token_ids.size(); ++j) {
    const uint32_t t = plan.token_ids[j];
    // One pair too many would spill into the next token's slots or past the end of the map.
    if (used[t] >= plan.k) throw support::InternalError("moe token holds more than k pairs");
    plan.token_slot_map[t * plan.k + used[t]++] = static_cast<int32_t>(j);
  }
}

EpResult<uint64_t> moe_fc1_width(uint64_t swiglu_fusion, MoeActivationKind kind, uint64_t inter_size,
                                 std::string_view op) {
  if (kind == MoeActivationKind::SwiGlu && swiglu_fusion != 0) {
    // From 2^63 upwards, doubling would wrap around in 64 bits.
    if (inter_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return ep::kernel_failed(fmt::format("{}: fused SwiGLU FC1 width overflow for inter_size {}", op, inter_size));
    return 2 * inter_size;
  }
  return inter_size;
}

EpResult<std::vector<float>> dense_linear(std::span<const float> x, uint64_t n, std::span<const float> w,
                                          std::optional<std::span<const float>> bias, uint64_t out, uint64_t in) {
  std::vector<float> y(n * out, 0.0f);
  if (out == 0 || n == 0) return y;
  linear_product(x.first(n * in), w.first(out * in), y, n, in, out);
  if (bias) {
    // A bias shorter than out changes only the first columns.
    const uint64_t b = std::min<uint64_t>(bias->size(), out);
    for (uint64_t r = 0; r < n; ++r) {
      float* row = y.data() + r * out;
      for (uint64_t o = 0; o < b; ++o) row[o] = (*bias)[o] + row[o];
    }
  }
  return y;
}

EpResult<std::vector<float>> expert_mlp(std::span<const float> x, uint64_t n, const ExpertWeights& w, uint64_t f1,
                                        uint64_t h, uint64_t inter, const MoeActivation& act) {
  auto h1 = dense_linear(x, n, w.w1, w.b1, f1, h);
  if (!h1) return h1;
  std::vector<float> a;
  switch (form_of(act, w.w3.has_value())) {
    case Form::Gated: {
      if (!w.w3) throw support::InternalError("validated unfused swiglu FC3");
      auto h3 = dense_linear(x, n, *w.w3, w.b3, inter, h);
      if (!h3) return h3;
      const size_t len = std::min(h1->size(), h3->size());
      // The gate comes from w1 and the linear part from w3. The result overwrites h1, which then
      // moves into a without a copy.
      for (size_t t = 0; t < len; ++t) (*h1)[t] = moe_swiglu((*h1)[t], (*h3)[t], act);
      a = std::move(*h1);
      break;
    }
    case Form::Fused:
      a.assign(n * inter, 0.0f);
      // The bias is null because dense_linear has already added b1.
      for (uint64_t r = 0; r < n; ++r) fused_row(h1->data() + r * f1, a.data() + r * inter, inter, act, nullptr);
      break;
    case Form::Elementwise:
      for (float& v : *h1) v = elementwise(act.kind, v);
      a = std::move(*h1);
      break;
  }
  return dense_linear(a, n, w.w2, w.b2, h, inter);
}

EpResult<std::vector<float>> run_experts_grouped(const MoeRoutePlan& plan, std::span<const float> x,
                                                 const MoeBanks& banks, uint64_t f1, uint64_t h, uint64_t inter,
                                                 const MoeConfig& cfg) {
  const uint64_t rows = plan.rows, p = plan.token_ids.size();
  std::vector<float> out(rows * h, 0.0f);
  if (p == 0 || h == 0) return out;
  const MoeActivation& act = cfg.activation;
  const Form form = form_of(act, banks.w3.has_value());
  // One copied input row per pair, in plan order, so that each expert's rows are contiguous for
  // the matrix products. A token with two experts is copied twice.
  std::vector<float> xg(p * h, 0.0f);
  row_phase(p, h, [&](uint64_t j) {
    std::memcpy(xg.data() + j * h, x.data() + static_cast<uint64_t>(plan.token_ids[j]) * h, h * sizeof(float));
  });
  std::vector<float> h1(p * f1, 0.0f);
  grouped_expert_linear(xg, plan.groups, banks.w1, f1, h, h1);
  std::vector<float> h3;
  if (form == Form::Gated) {
    if (!banks.w3) throw support::InternalError("validated separate gate FC3");
    h3.assign(p * inter, 0.0f);
    grouped_expert_linear(xg, plan.groups, *banks.w3, inter, h, h3);
  }
  // The swap releases the gathered input before the next buffers are allocated; clear() would keep
  // its memory.
  std::vector<float>().swap(xg);
  std::vector<float> a;
  if (form == Form::Elementwise) {
    row_phase(p, f1, [&](uint64_t j) {
      // The grouped products leave out the bias, so each pair row adds its own expert's bias here,
      // before the activation.
      const uint64_t e = plan.expert_ids[j];
      float* row = h1.data() + j * f1;
      for (uint64_t c = 0; c < f1; ++c) {
        const float b = banks.b1 ? (*banks.b1)[e * f1 + c] : 0.0f;
        row[c] = elementwise(act.kind, row[c] + b);
      }
    });
    a = std::move(h1);
  } else {
    a.assign(p * inter, 0.0f);
    row_phase(p, inter, [&](uint64_t j) {
      const uint64_t e = plan.expert_ids[j];
      const float* b1 = banks.b1 ? banks.b1->data() + e * f1 : nullptr;
      float* arow = a.data() + j * inter;
      if (form == Form::Fused) {
        fused_row(h1.data() + j * f1, arow, inter, act, b1);
        return;
      }
      const float* b3 = banks.b3 ? banks.b3->data() + e * inter : nullptr;
      for (uint64_t t = 0; t < inter; ++t) {
        const float g = h1[j * f1 + t] + (b1 ? b1[t] : 0.0f);
        const float l = h3[j * inter + t] + (b3 ? b3[t] : 0.0f);
        arow[t] = moe_swiglu(g, l, act);
      }
    });
  }
  std::vector<float> h2(p * h, 0.0f);
  grouped_expert_linear(a, plan.groups, banks.w2, h, inter, h2);
  // Runs over tokens, not pairs, because a token's pairs lie in different groups. Each body thus
  // writes one output row only, and the slot map finds its pairs.
  row_phase(rows, h, [&](uint64_t t) {
    float* orow = out.data() + t * h;
    for (uint64_t s = 0; s < plan.k; ++s) {
      const int32_t j = plan.token_slot_map[t * plan.k + s];
      if (j < 0) continue;
      const float w = plan.weights[j];
      const uint64_t e = plan.expert_ids[j];
      const float* hrow = h2.data() + static_cast<uint64_t>(j) * h;
      const float* b2 = banks.b2 ? banks.b2->data() + e * h : nullptr;
      for (uint64_t c = 0; c < h; ++c) orow[c] = orow[c] + w * (b2 ? hrow[c] + b2[c] : hrow[c]);
    }
  });
  return out;
}

EpResult<std::vector<float>> run_experts_per_expert(const MoeRoutePlan& plan, std::span<const float> x,
                                                    const MoeBanks& banks, uint64_t f1, uint64_t h, uint64_t inter,
                                                    const MoeConfig& cfg) {
  std::vector<float> out(plan.rows * h, 0.0f);
  if (h == 0 || plan.token_ids.empty() || plan.groups.empty()) return out;
  std::vector<float> xs;
  for (const auto& g : plan.groups) {
    // clear() keeps the capacity, so later groups can reuse the buffer.
    xs.clear();
    for (uint64_t i = 0; i < g.count; ++i) {
      const float* src = x.data() + static_cast<uint64_t>(plan.token_ids[g.start + i]) * h;
      xs.insert(xs.end(), src, src + h);
    }
    const uint64_t e = g.expert;
    ExpertWeights w;
    w.w1 = slice(banks.w1, e * f1 * h, f1 * h);
    w.w2 = slice(banks.w2, e * h * inter, h * inter);
    w.w3 = opt_slice(banks.w3, e * inter * h, inter * h);
    w.b1 = opt_slice(banks.b1, e * f1, f1);
    w.b2 = opt_slice(banks.b2, e * h, h);
    w.b3 = opt_slice(banks.b3, e * inter, inter);
    auto y = expert_mlp(xs, g.count, w, f1, h, inter, cfg.activation);
    if (!y) return y;
    for (uint64_t i = 0; i < g.count; ++i) {
      const float wt = plan.weights[g.start + i];
      float* orow = out.data() + static_cast<uint64_t>(plan.token_ids[g.start + i]) * h;
      const float* yrow = y->data() + i * h;
      // Adds instead of assigning, because a token routed to several experts is met once in each
      // of their groups.
      for (uint64_t c = 0; c < h; ++c) orow[c] = orow[c] + wt * yrow[c];
    }
  }
  return out;
}

uint64_t moe_grouped_threshold() {
  constexpr uint64_t kDefault = 300000000;
  const auto raw = support::env_value("CORVANE_MOE_GROUPED_MIN_WORK");
  if (!raw) return kDefault;
  const std::string_view t = support::trim_unicode_space(*raw);
  // Text that does not parse as a number falls back to the default, as an unset variable does.
  return support::parse_u64(t, false).value_or(kDefault);
}

bool moe_grouped_min_work(const MoeRoutePlan& plan, uint64_t h, uint64_t f1, uint64_t inter) {
  if (pool_threads() < 2) return false;
  // With no pairs, the grouped strategy returns its zeroed output at once.
  if (plan.token_ids.empty()) return true;
  uint64_t max_routes = 0;
  // The estimate uses the largest group, not the whole plan. With h = 256, f1 = 1024 and inter =
  // 512, a largest group of 512 rows gives about 201 million, below the default threshold; 1024
  // rows give about 403 million and select the grouped strategy.
  for (const auto& g : plan.groups) max_routes = std::max(max_routes, g.count);
  const uint64_t sat = std::numeric_limits<uint64_t>::max();
  // Overflow saturates to the maximum, so a huge plan cannot wrap around to a small estimate.
  const uint64_t width = support::checked_add(f1, inter).value_or(sat);
  const uint64_t a = support::checked_mul(max_routes, h).value_or(sat);
  const uint64_t work = support::checked_mul(a, width).value_or(sat);
  return work >= moe_grouped_threshold();
}

}  // namespace ostrel::cpu
