// QMoE: MoE over integer block-quantised expert weights. Experts are routed
// first, then evaluated one by one from dequantised matrices: directly, or
// through the host cache (optionally one expert ahead on a worker thread)
// when weight offload is on.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_prefetch.h"
#include "ostrel/ep_cpu/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

namespace {

constexpr std::string_view kOp = "QMoE";

tl::unexpected<ep::EpError> fail(std::string_view msg) { return ep::kernel_failed(fmt::format("QMoE: {}", msg)); }

constexpr std::array<const char*, 15> kNames = {
    "input",          "router_probs",        "fc1_experts_weights", "fc1_scales",      "fc1_experts_bias",
    "fc2_experts_weights", "fc2_scales",     "fc2_experts_bias",    "fc3_experts_weights", "fc3_scales",
    "fc3_experts_bias", "fc1_zero_points",   "fc2_zero_points",     "fc3_zero_points", "router_weights"};

DataType expected_type(size_t i) {
  switch (i) {
    case 2: case 5: case 8: case 11: case 12: case 13: return DataType::Uint8;
    default: return DataType::Float32;
  }
}

std::atomic<uint64_t> g_dump_calls{0};

template <typename T>
EpResult<std::span<const T>> host_span(const TensorView& v) {
  auto bytes = contiguous_input_span(v);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::span<const T>(reinterpret_cast<const T*>(bytes->data()), bytes->size() / sizeof(T));
}

// Validates one projection bank and borrows its bytes.
EpResult<QuantBank> build_bank(std::string_view proj, std::span<const TensorView> in, size_t wi, size_t si,
                               size_t zi, uint64_t e, uint64_t rows, uint64_t cols, uint64_t bits, uint64_t block) {
  const uint64_t pack = 8 / bits;
  if (cols % pack != 0)
    return fail(fmt::format("{} input features {} must be divisible by pack_size {}", proj, cols, pack));
  if (cols % block != 0)
    return fail(fmt::format("{} input features {} must be divisible by block_size {}", proj, cols, block));
  const uint64_t blocks = cols / block;
  const uint64_t zp_row = (blocks + pack - 1) / pack;
  auto check = [&](const TensorView& v, std::string_view what, std::vector<uint64_t> want) -> EpResult<void> {
    if (v.shape == want) return {};
    return fail(fmt::format("{}_{} must have shape {}, got {}", proj, what, shape_text(want), shape_text(v.shape)));
  };
  if (auto r = check(in[wi], "experts_weights", {e, rows, cols / pack}); !r) return tl::unexpected(r.error());
  if (auto r = check(in[si], "scales", {e, rows, blocks}); !r) return tl::unexpected(r.error());
  const TensorView* zp = optional_input(in, zi);
  if (zp)
    if (auto r = check(*zp, "zero_points", {e, rows, zp_row}); !r) return tl::unexpected(r.error());
  const auto expert_rows = support::checked_mul(e, rows);
  if (!expert_rows || !support::checked_mul(*expert_rows, cols))
    return fail(fmt::format("{} per-expert dequantized element count overflow", proj));
  QuantBank bank;
  auto w = host_span<uint8_t>(in[wi]);
  if (!w) return tl::unexpected(w.error());
  auto s = host_span<float>(in[si]);
  if (!s) return tl::unexpected(s.error());
  bank.weights = *w;
  bank.scales = *s;
  if (zp) {
    auto z = host_span<uint8_t>(*zp);
    if (!z) return tl::unexpected(z.error());
    bank.zero_points = *z;
  }
  bank.rows = rows;
  bank.cols = cols;
  bank.bits = bits;
  bank.block = block;
  bank.zp_row_bytes = zp_row;
  return bank;
}

struct Route {
  uint64_t row, contribution;
  float weight;
};

struct Banks {
  QuantBank fc1, fc2;
  std::optional<QuantBank> fc3;
  uint64_t f1 = 0, h = 0, inter = 0;
};

// `parallel` splits the rows over the task pool (which takes jobs from
// several dispatching threads, so the prefetch worker may use it too).
std::shared_ptr<DequantizedExpert> dequantize_all(const Banks& b, uint64_t e, bool parallel) {
  auto d = std::make_shared<DequantizedExpert>();
  auto one = [&](const QuantBank& bank, std::vector<float>& dst) {
    dst.resize(bank.rows * bank.cols);
    if (!parallel) {
      dequantize_expert(bank, e, dst, 0, bank.rows);
      return;
    }
    parallel_for(bank.rows, 64, [&](uint64_t first, uint64_t end) {
      dequantize_expert(bank, e, dst, first * 64, std::min(bank.rows, end * 64));
    });
  };
  one(b.fc1, d->fc1);
  one(b.fc2, d->fc2);
  if (b.fc3) one(*b.fc3, d->fc3);
  return d;
}

class QmoeKernel final : public FrontEndKernel<QmoeKernel> {
 public:
  explicit QmoeKernel(QmoeSettings s) : s_(std::move(s)) {}
  const QmoeSettings& settings() const { return s_; }

  EpResult<void> execute(std::span<const TensorView> in, std::span<TensorViewMut> out) const override {
    if (in.size() < 7 || in.size() > 21) return tl::unexpected(input_count_error(kOp, 7, 21, in.size()));
    if (out.empty()) return tl::unexpected(output_count_error(kOp, 1, 0));
    for (size_t i : {0, 1, 2, 3, 5, 6})
      if (!optional_input(in, i)) return fail(fmt::format("required input {} ('{}') is absent", i, kNames[i]));
    for (size_t i = 0; i < std::min<size_t>(in.size(), 15); ++i) {
      if (!optional_input(in, i)) continue;
      if (in[i].dtype != expected_type(i))
        return fail(fmt::format("{} requires {}, got {}", kNames[i], expected_type(i), in[i].dtype));
    }
    if (out[0].dtype != DataType::Float32) return fail(fmt::format("output requires Float32, got {}", out[0].dtype));
    for (size_t i = 15; i < in.size(); ++i)
      if (optional_input(in, i))
        return fail(fmt::format(
            "input {} is only used by FP4/FP8 QMoE modes, which are unsupported by this integer kernel", i));
    const TensorView& x = in[0];
    if (x.shape.size() != 2 && x.shape.size() != 3)
      return fail(fmt::format("input must be 2-D [rows, hidden] or 3-D [batch, sequence, hidden], got {}",
                              shape_text(x.shape)));
    if (out[0].shape != x.shape)
      return fail(fmt::format("output shape {} must equal input shape {}", shape_text(out[0].shape),
                              shape_text(x.shape)));
    uint64_t rows = 1;
    for (size_t i = 0; i + 1 < x.shape.size(); ++i) {
      auto r = support::checked_mul(rows, x.shape[i]);
      if (!r) return fail("flattened input row count overflow");
      rows = *r;
    }
    const uint64_t h = x.shape.back();
    const TensorView& router = in[1];
    if (router.shape.size() != 2)
      return fail(fmt::format("router_probs must be 2-D, got shape {}", shape_text(router.shape)));
    if (router.shape[0] != rows)
      return fail(fmt::format("router_probs rows {} must equal flattened input rows {}", router.shape[0], rows));
    const uint64_t e = router.shape[1];
    const uint64_t k = s_.moe.k;
    if (k > e) return fail(fmt::format("requires 0 < k <= num_experts, got k={} and num_experts={}", k, e));
    const uint64_t bits = s_.expert_weight_bits, block = s_.block_size, pack = 8 / bits;
    if (h % block != 0) return fail(fmt::format("hidden_size {} must be divisible by block_size {}", h, block));
    const auto& s2 = in[5].shape;
    if (s2.size() != 3 || s2[0] != e || s2[1] != h)
      return fail(fmt::format("fc2_experts_weights must start with [experts={}, hidden={}], got {}", e, h,
                              shape_text(s2)));
    auto inter_opt = support::checked_mul(s2[2], pack);
    if (!inter_opt) return fail("fc2 inter_size overflow");
    const uint64_t inter = *inter_opt;
    if (inter == 0 || inter % block != 0)
      return fail(fmt::format("inferred inter_size {} must be non-zero and divisible by block_size {}", inter, block));
    const auto& act = s_.moe.activation;
    auto f1 = moe_fc1_width(act.swiglu_fusion, act.kind, inter, kOp);
    if (!f1) return tl::unexpected(f1.error());
    Banks banks;
    banks.f1 = *f1;
    banks.h = h;
    banks.inter = inter;
    auto fc1 = build_bank("fc1", in, 2, 3, 11, e, *f1, h, bits, block);
    if (!fc1) return tl::unexpected(fc1.error());
    auto fc2 = build_bank("fc2", in, 5, 6, 12, e, h, inter, bits, block);
    if (!fc2) return tl::unexpected(fc2.error());
    banks.fc1 = *fc1;
    banks.fc2 = *fc2;
    for (auto [i, w] : {std::pair<size_t, uint64_t>{4, *f1}, {7, h}}) {
      if (const TensorView* b = optional_input(in, i))
        if (b->shape != std::vector<uint64_t>{e, w})
          return fail(fmt::format("{} must have shape {}, got {}", kNames[i], shape_text(std::vector<uint64_t>{e, w}),
                                  shape_text(b->shape)));
    }
    const bool has8 = optional_input(in, 8) != nullptr;
    const bool need3 = (act.kind == MoeActivationKind::SwiGlu && act.swiglu_fusion == 0) ||
                       (act.kind == MoeActivationKind::Silu && has8);
    if (need3) {
      if (!has8) return fail("unfused swiglu requires input 8 fc3_experts_weights");
      if (!optional_input(in, 9)) return fail("fc3_experts_weights requires input 9 fc3_scales");
      if (const TensorView* b = optional_input(in, 10))
        if (b->shape != std::vector<uint64_t>{e, inter})
          return fail(fmt::format("{} must have shape {}, got {}", kNames[10],
                                  shape_text(std::vector<uint64_t>{e, inter}), shape_text(b->shape)));
      auto fc3 = build_bank("fc3", in, 8, 9, 13, e, inter, h, bits, block);
      if (!fc3) return tl::unexpected(fc3.error());
      banks.fc3 = *fc3;
    } else {
      for (size_t i : {8, 9, 10, 13})
        if (optional_input(in, i))
          return fail(fmt::format("{} is only valid for unfused swiglu or silu gated-GLU", kNames[i]));
    }
    const TensorView* rw = optional_input(in, 14);
    if (rw && rw->shape != std::vector<uint64_t>{rows, e})
      return fail(fmt::format("router_weights must have shape {}, got {}", shape_text(std::vector<uint64_t>{rows, e}),
                              shape_text(rw->shape)));
    auto xv = x.values_f32();
    if (!xv) return tl::unexpected(xv.error());
    auto rv = router.values_f32();
    if (!rv) return tl::unexpected(rv.error());
    for (size_t i = 0; i < rv->size(); ++i)
      if (std::isnan((*rv)[i])) return fail(fmt::format("router_probs row {} expert {} is NaN", i / e, i % e));
    std::optional<std::vector<float>> rwv, b1, b2, b3;
    auto read_opt = [&](size_t i, std::optional<std::vector<float>>& dst) -> EpResult<void> {
      if (const TensorView* v = optional_input(in, i)) {
        auto r = v->values_f32();
        if (!r) return tl::unexpected(r.error());
        dst = std::move(*r);
      }
      return {};
    };
    if (auto r = read_opt(14, rwv); !r) return r;
    if (auto r = read_opt(4, b1); !r) return r;
    if (auto r = read_opt(7, b2); !r) return r;
    if (need3)
      if (auto r = read_opt(10, b3); !r) return r;

    // Routing.
    std::vector<std::vector<Route>> per(e);
    std::vector<std::vector<uint64_t>> row_contribs(rows);
    uint64_t next = 0;
    const bool dump = std::getenv("CORVANE_QMOE_ROUTE_DUMP") != nullptr;
    for (uint64_t r = 0; r < rows; ++r) {
      const std::span<const float> logits(rv->data() + r * e, e);
      std::optional<std::span<const float>> probs;
      if (rwv) probs = std::span<const float>(rwv->data() + r * e, e);
      const auto routes = route_token(logits, probs, k, s_.moe.normalize_routing_weights);
      if (dump) dump_row(r, logits, routes);
      for (const auto& rt : routes) {
        per[rt.expert].push_back({r, next, rt.weight});
        row_contribs[r].push_back(next);
        ++next;
      }
    }
    auto contrib_len = support::checked_mul(next, h);
    if (!contrib_len) return fail("routed contribution element count overflow");
    std::vector<float> contrib(*contrib_len, 0.0f);
    std::vector<uint64_t> routed;
    for (uint64_t i = 0; i < e; ++i)
      if (!per[i].empty()) routed.push_back(i);

    auto evaluate = [&](uint64_t ex, const DequantizedExpert& d) -> EpResult<void> {
      const auto& routes = per[ex];
      std::vector<float> xs(routes.size() * h);
      for (size_t i = 0; i < routes.size(); ++i)
        std::copy_n(xv->data() + routes[i].row * h, h, xs.data() + i * h);
      ExpertWeights w;
      w.w1 = d.fc1;
      w.w2 = d.fc2;
      if (banks.fc3) w.w3 = std::span<const float>(d.fc3);
      if (b1) w.b1 = std::span<const float>(*b1).subspan(ex * *f1, *f1);
      if (b2) w.b2 = std::span<const float>(*b2).subspan(ex * h, h);
      if (b3) w.b3 = std::span<const float>(*b3).subspan(ex * inter, inter);
      auto y = expert_mlp(xs, routes.size(), w, *f1, h, inter, act);
      if (!y) return tl::unexpected(y.error());
      for (size_t i = 0; i < routes.size(); ++i) {
        float* c = contrib.data() + routes[i].contribution * h;
        const float* yr = y->data() + i * h;
        for (uint64_t j = 0; j < h; ++j) c[j] = routes[i].weight * yr[j];
      }
      return {};
    };

    if (s_.offload && s_.cache) {
      if (auto r = run_cached(banks, routed, evaluate); !r) return r;
    } else {
      for (uint64_t ex : routed) {
        auto d = dequantize_all(banks, ex, true);
        if (auto r = evaluate(ex, *d); !r) return r;
      }
    }

    std::vector<float> result(rows * h, 0.0f);
    for (uint64_t r = 0; r < rows; ++r) {
      float* o = result.data() + r * h;
      for (uint64_t c : row_contribs[r]) {
        const float* cr = contrib.data() + c * h;
        for (uint64_t j = 0; j < h; ++j) o[j] += cr[j];
      }
    }
    return out[0].write_f32(result);
  }

 private:
  template <class Eval>
  EpResult<void> run_cached(const Banks& banks, const std::vector<uint64_t>& routed, const Eval& evaluate) const {
    const uint64_t per_expert = banks.f1 * banks.h + banks.h * banks.inter + (banks.fc3 ? banks.inter * banks.h : 0);
    auto bytes = support::checked_mul<uint64_t>(per_expert, 4);
    if (!bytes) return fail("per-expert expanded byte count overflow");
    auto key_of = [&](uint64_t ex) {
      HostCacheKey key;
      for (const QuantBank* b : {&banks.fc1, &banks.fc2, banks.fc3 ? &*banks.fc3 : nullptr}) {
        if (!b) continue;
        key.banks.push_back(reinterpret_cast<uintptr_t>(b->weights.data()));
        key.banks.push_back(b->weights.size());
        key.banks.push_back(reinterpret_cast<uintptr_t>(b->scales.data()));
        key.banks.push_back(reinterpret_cast<uintptr_t>(b->zero_points.data()));
      }
      key.node_id = s_.node_id;
      key.expert = ex;
      key.bits = s_.expert_weight_bits;
      key.block_size = s_.block_size;
      return key;
    };
    QmoeHostCache& cache = *s_.cache;
    auto fetch = [&, bytes = *bytes](uint64_t ex, bool parallel) {
      return cache.access(key_of(ex), bytes,
                          [&banks, ex, parallel]() -> EpResult<std::shared_ptr<DequantizedExpert>> {
                            return dequantize_all(banks, ex, parallel);
                          });
    };
    const auto budget = cache.budget();
    const uint64_t experts = banks.fc1.rows == 0 ? 0 : banks.fc1.weights.size() / std::max<uint64_t>(
                                                           1, banks.fc1.rows * banks.fc1.cols * banks.fc1.bits / 8);
    const bool pipeline = s_.prefetch && budget && routed.size() > 1 &&
                          (*budget == 0 || *budget / std::max<uint64_t>(*bytes, 1) >= experts);
    if (pipeline) {
      PrefetchWorker worker([&](uint64_t i) { return fetch(routed[i], true); });
      if (!worker.request(0)) return fail("route-first prefetch worker unavailable");
      for (size_t i = 0; i < routed.size(); ++i) {
        auto got = worker.receive(i);
        if (!got) return fail("route-first prefetch worker stopped");
        if (!*got) return tl::unexpected(got->error());
        if (i + 1 < routed.size() && !worker.request(i + 1)) return fail("route-first prefetch worker unavailable");
        if (auto r = evaluate(routed[i], ***got); !r) return r;
      }
      return {};
    }
    for (uint64_t ex : routed) {
      auto h = fetch(ex, true);
      if (!h) return tl::unexpected(h.error());
      if (auto r = evaluate(ex, **h); !r) return r;
    }
    return {};
  }

  static void dump_row(uint64_t row, std::span<const float> logits, const std::vector<MoeRoute>& routes) {
    std::vector<uint64_t> order, set;
    float min_sel = std::numeric_limits<float>::infinity(), max_rej = -std::numeric_limits<float>::infinity();
    std::vector<bool> chosen(logits.size(), false);
    for (const auto& r : routes) {
      order.push_back(r.expert);
      chosen[r.expert] = true;
      min_sel = std::min(min_sel, logits[r.expert]);
    }
    set = order;
    std::sort(set.begin(), set.end());
    for (size_t i = 0; i < logits.size(); ++i)
      if (!chosen[i]) max_rej = std::max(max_rej, logits[i]);
    const std::string line = fmt::format(
        "QMOE_ROUTE_CPU call={} row={} order=[{}] set=[{}] min_sel_logit={:.8} max_rej_logit={:.8} margin={:.8}\n",
        g_dump_calls++, row, fmt::join(order, ", "), fmt::join(set, ", "), min_sel, max_rej, min_sel - max_rej);
    std::fputs(line.c_str(), stderr);
  }

  QmoeSettings s_;
};

}  // namespace

void dequantize_expert(const QuantBank& b, uint64_t expert, std::span<float> out) {
  dequantize_expert(b, expert, out, 0, b.rows);
}

void dequantize_expert(const QuantBank& b, uint64_t expert, std::span<float> out, uint64_t row_begin,
                       uint64_t row_end) {
  const uint64_t pack = 8 / b.bits, blocks = b.cols / b.block;
  const uint32_t mask = (1u << b.bits) - 1;
  const float default_zp = static_cast<float>(1u << (b.bits - 1));
  const uint64_t row_bytes = b.cols / pack;
  for (uint64_t r = row_begin; r < row_end; ++r) {
    const uint64_t gr = expert * b.rows + r;
    const uint8_t* q = b.weights.data() + gr * row_bytes;
    const float* sc = b.scales.data() + gr * blocks;
    const uint8_t* zp = b.zero_points.empty() ? nullptr : b.zero_points.data() + gr * b.zp_row_bytes;
    float* o = out.data() + r * b.cols;
    for (uint64_t blk = 0; blk < blocks; ++blk) {
      const float s = sc[blk];
      const float z = zp ? static_cast<float>((zp[blk / pack] >> ((blk % pack) * b.bits)) & mask) : default_zp;
      const uint64_t c0 = blk * b.block;
      if (b.bits == 4) {
        for (uint64_t c = c0; c < c0 + b.block; c += 2) {
          const uint8_t byte = q[c / 2];
          o[c] = s * (static_cast<float>(byte & 15) - z);
          o[c + 1] = s * (static_cast<float>(byte >> 4) - z);
        }
      } else if (b.bits == 8) {
        for (uint64_t c = c0; c < c0 + b.block; ++c) o[c] = s * (static_cast<float>(q[c]) - z);
      } else {
        for (uint64_t c = c0; c < c0 + b.block; ++c)
          o[c] = s * (static_cast<float>((q[c / pack] >> ((c % pack) * b.bits)) & mask) - z);
      }
    }
  }
}

std::unique_ptr<ep::Kernel> make_qmoe_kernel(QmoeSettings settings) {
  return std::make_unique<QmoeKernel>(std::move(settings));
}

const QmoeSettings* qmoe_kernel_settings(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<QmoeKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
