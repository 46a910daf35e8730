// QMoE: MoE over integer block-quantised expert weights. Experts are routed
// first, then evaluated one by one from dequantised matrices: directly, or,
// when weight offload is on and every projection bank is a window of a
// mapped weight file, through the process-wide host cache (optionally one
// expert ahead on a worker thread).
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
#include "ostrel/ep_cpu/kernels/moe/qmoe_bank.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_prefetch.h"
#include "ostrel/ep_cpu/kernels/moe/weight_offload.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

namespace {

constexpr std::string_view kOp = "QMoE";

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

struct Route {
  uint64_t row, contribution;
  float weight;
};

struct Banks {
  QmoeProjectionBank fc1, fc2;
  std::optional<QmoeProjectionBank> fc3;
  uint64_t f1 = 0, h = 0, inter = 0;
  std::vector<const QmoeProjectionBank*> list() const {
    std::vector<const QmoeProjectionBank*> l = {&fc1, &fc2};
    if (fc3) l.push_back(&*fc3);
    return l;
  }
  bool pageable() const { return fc1.pageable && fc2.pageable && (!fc3 || fc3->pageable); }
};

class QmoeKernel final : public FrontEndKernel<QmoeKernel> {
 public:
  explicit QmoeKernel(QmoeSettings s) : s_(std::move(s)) {}
  const QmoeSettings& settings() const { return s_; }

  EpResult<void> execute(std::span<const TensorView> in, std::span<TensorViewMut> out) const override {
    if (in.size() < 7 || in.size() > 21) return tl::unexpected(input_count_error(kOp, 7, 21, in.size()));
    if (out.empty()) return tl::unexpected(output_count_error(kOp, 1, 0));
    for (size_t i : {0, 1, 2, 3, 5, 6})
      if (!optional_input(in, i))
        return qmoe_kernel_fail(fmt::format("required input {} ('{}') is absent", i, kNames[i]));
    for (size_t i = 0; i < std::min<size_t>(in.size(), 15); ++i) {
      if (!optional_input(in, i)) continue;
      if (in[i].dtype != expected_type(i))
        return qmoe_kernel_fail(fmt::format("{} requires {}, got {}", kNames[i], expected_type(i), in[i].dtype));
    }
    if (out[0].dtype != DataType::Float32)
      return qmoe_kernel_fail(fmt::format("output requires Float32, got {}", out[0].dtype));
    for (size_t i = 15; i < in.size(); ++i)
      if (optional_input(in, i))
        return qmoe_kernel_fail(fmt::format(
            "input {} is only used by FP4/FP8 QMoE modes, which are unsupported by this integer kernel", i));
    const TensorView& x = in[0];
    if (x.shape.size() != 2 && x.shape.size() != 3)
      return qmoe_kernel_fail(fmt::format("input must be 2-D [rows, hidden] or 3-D [batch, sequence, hidden], got {}",
                                          shape_text(x.shape)));
    if (out[0].shape != x.shape)
      return qmoe_kernel_fail(
          fmt::format("output shape {} must equal input shape {}", shape_text(out[0].shape), shape_text(x.shape)));
    uint64_t rows = 1;
    for (size_t i = 0; i + 1 < x.shape.size(); ++i) {
      auto r = support::checked_mul(rows, x.shape[i]);
      if (!r) return qmoe_kernel_fail("flattened input row count overflow");
      rows = *r;
    }
    const uint64_t h = x.shape.back();
    const TensorView& router = in[1];
    if (router.shape.size() != 2)
      return qmoe_kernel_fail(fmt::format("router_probs must be 2-D, got shape {}", shape_text(router.shape)));
    if (router.shape[0] != rows)
      return qmoe_kernel_fail(
          fmt::format("router_probs rows {} must equal flattened input rows {}", router.shape[0], rows));
    const uint64_t e = router.shape[1];
    const uint64_t k = s_.moe.k;
    if (k > e) return qmoe_kernel_fail(fmt::format("requires 0 < k <= num_experts, got k={} and num_experts={}", k, e));
    const uint64_t bits = s_.expert_weight_bits, block = s_.block_size, pack = 8 / bits;
    if (h % block != 0)
      return qmoe_kernel_fail(fmt::format("hidden_size {} must be divisible by block_size {}", h, block));
    const auto& s2 = in[5].shape;
    if (s2.size() != 3 || s2[0] != e || s2[1] != h)
      return qmoe_kernel_fail(
          fmt::format("fc2_experts_weights must start with [experts={}, hidden={}], got {}", e, h, shape_text(s2)));
    auto inter_opt = support::checked_mul(s2[2], pack);
    if (!inter_opt) return qmoe_kernel_fail("fc2 inter_size overflow");
    const uint64_t inter = *inter_opt;
    if (inter == 0 || inter % block != 0)
      return qmoe_kernel_fail(
          fmt::format("inferred inter_size {} must be non-zero and divisible by block_size {}", inter, block));
    const auto& act = s_.moe.activation;
    auto f1 = moe_fc1_width(act.swiglu_fusion, act.kind, inter, kOp);
    if (!f1) return tl::unexpected(f1.error());
    Banks banks;
    banks.f1 = *f1;
    banks.h = h;
    banks.inter = inter;
    auto fc1 = build_projection_bank("fc1", in[2], in[3], optional_input(in, 11), e, *f1, h, bits, block, s_.offload);
    if (!fc1) return tl::unexpected(fc1.error());
    auto fc2 = build_projection_bank("fc2", in[5], in[6], optional_input(in, 12), e, h, inter, bits, block,
                                     s_.offload);
    if (!fc2) return tl::unexpected(fc2.error());
    banks.fc1 = std::move(*fc1);
    banks.fc2 = std::move(*fc2);
    for (auto [i, w] : {std::pair<size_t, uint64_t>{4, *f1}, {7, h}}) {
      if (const TensorView* b = optional_input(in, i))
        if (b->shape != std::vector<uint64_t>{e, w})
          return qmoe_kernel_fail(fmt::format("{} must have shape {}, got {}", kNames[i],
                                              shape_text(std::vector<uint64_t>{e, w}), shape_text(b->shape)));
    }
    const bool has8 = optional_input(in, 8) != nullptr;
    const bool need3 = (act.kind == MoeActivationKind::SwiGlu && act.swiglu_fusion == 0) ||
                       (act.kind == MoeActivationKind::Silu && has8);
    if (need3) {
      if (!has8) return qmoe_kernel_fail("unfused swiglu requires input 8 fc3_experts_weights");
      if (!optional_input(in, 9)) return qmoe_kernel_fail("fc3_experts_weights requires input 9 fc3_scales");
      if (const TensorView* b = optional_input(in, 10))
        if (b->shape != std::vector<uint64_t>{e, inter})
          return qmoe_kernel_fail(fmt::format("{} must have shape {}, got {}", kNames[10],
                                              shape_text(std::vector<uint64_t>{e, inter}), shape_text(b->shape)));
      auto fc3 = build_projection_bank("fc3", in[8], in[9], optional_input(in, 13), e, inter, h, bits, block,
                                       s_.offload);
      if (!fc3) return tl::unexpected(fc3.error());
      banks.fc3 = std::move(*fc3);
    } else {
      for (size_t i : {8, 9, 10, 13})
        if (optional_input(in, i))
          return qmoe_kernel_fail(fmt::format("{} is only valid for unfused swiglu or silu gated-GLU", kNames[i]));
    }
    const TensorView* rw = optional_input(in, 14);
    if (rw && rw->shape != std::vector<uint64_t>{rows, e})
      return qmoe_kernel_fail(fmt::format("router_weights must have shape {}, got {}",
                                          shape_text(std::vector<uint64_t>{rows, e}), shape_text(rw->shape)));
    auto xv = x.values_f32();
    if (!xv) return tl::unexpected(xv.error());
    auto rv = router.values_f32();
    if (!rv) return tl::unexpected(rv.error());
    for (size_t i = 0; i < rv->size(); ++i)
      if (std::isnan((*rv)[i]))
        return qmoe_kernel_fail(fmt::format("router_probs row {} expert {} is NaN", i / e, i % e));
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
    if (!contrib_len) return qmoe_kernel_fail("routed contribution element count overflow");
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

    // The offload road: weights that stay in their mapped files, experts
    // made resident in the host cache. Anything else is dequantised here.
    if (s_.offload && s_.cache && banks.pageable()) {
      if (auto r = run_offloaded(banks, routed, e, evaluate); !r) return r;
    } else {
      for (uint64_t ex : routed) {
        auto d = dequantize_selected_expert(ex, banks.fc1, banks.fc2, banks.fc3 ? &*banks.fc3 : nullptr, true);
        if (!d) return tl::unexpected(d.error());
        if (auto r = evaluate(ex, **d); !r) return r;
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
  EpResult<void> run_offloaded(const Banks& banks, const std::vector<uint64_t>& routed, uint64_t experts,
                               const Eval& evaluate) const {
    const auto bank_list = banks.list();
    // The routed experts' windows of every mapped tensor join the record of
    // mapped regions, held until this kernel ends.
    std::vector<OffloadRegion> windows;
    for (const QmoeProjectionBank* bank : bank_list)
      for (size_t t = 0; t < bank->catalogs.size(); ++t)
        for (uint64_t ex : routed) {
          const auto& ranges = bank->catalogs[t].status.ranges;
          if (ex < ranges.size())
            windows.push_back({std::get<0>(bank->source_regions[t]), ranges[ex].offset, ranges[ex].length});
        }
    if (auto r = holds_.hold(windows); !r) return qmoe_kernel_fail(r.error());
    auto bytes = selected_expert_expanded_bytes(banks);
    if (!bytes) return tl::unexpected(bytes.error());
    QmoeHostCacheKey base;
    base.node_id = s_.node_id;
    base.bits = s_.expert_weight_bits;
    base.block_size = s_.block_size;
    for (const QmoeProjectionBank* bank : bank_list) {
      base.shapes.emplace_back(bank->rows, bank->cols);
      base.regions.insert(base.regions.end(), bank->source_regions.begin(), bank->source_regions.end());
    }
    QmoeHostCache& cache = *s_.cache;
    const QmoeProjectionBank* fc3 = banks.fc3 ? &*banks.fc3 : nullptr;
    // One expert through the cache; bytes read from the mapped files to
    // dequantise it are counted once the cache lock is released.
    auto fetch = [&, bytes = *bytes](uint64_t ex) -> EpResult<QmoeHostCache::Handle> {
      QmoeHostCacheKey key = base;
      key.expert = ex;
      bool dequantized = false;
      auto h = cache.access(
          key, bytes,
          [&banks, fc3, ex] { return dequantize_selected_expert(ex, banks.fc1, banks.fc2, fc3, true); },
          &dequantized);
      if (!h || !dequantized) return h;
      auto read = expert_source_bytes(ex, bank_list);
      if (!read) return tl::unexpected(read.error());
      if (auto r = WeightOffload::add_mapped_read(*read); !r) return qmoe_kernel_fail(r.error());
      return h;
    };
    const auto budget = cache.budget();
    const auto all = support::checked_mul(*bytes, experts);
    const bool pipeline = s_.prefetch && budget && routed.size() > 1 && (*budget == 0 || (all && *budget >= *all));
    if (pipeline) {
      PrefetchWorker worker([&](uint64_t i) { return fetch(routed[i]); });
      auto result = [&]() -> EpResult<void> {
        if (!worker.request(0)) return qmoe_kernel_fail("route-first prefetch worker unavailable");
        for (size_t i = 0; i < routed.size(); ++i) {
          auto got = worker.receive(i);
          if (!got) return qmoe_kernel_fail("route-first prefetch worker stopped");
          if (!*got) return tl::unexpected(got->error());
          if (i + 1 < routed.size() && !worker.request(i + 1))
            return qmoe_kernel_fail("route-first prefetch worker unavailable");
          if (auto r = evaluate(routed[i], ***got); !r) return r;
        }
        return {};
      }();
      worker.stop();  // joins; a broken invariant of the worker unwinds here
      return result;
    }
    for (uint64_t ex : routed) {
      auto h = fetch(ex);
      if (!h) return tl::unexpected(h.error());
      if (auto r = evaluate(ex, **h); !r) return r;
    }
    return {};
  }

  // Bytes one resident expert occupies: 4 per dequantised weight.
  static EpResult<uint64_t> selected_expert_expanded_bytes(const Banks& banks) {
    uint64_t total = 0;
    for (const QmoeProjectionBank* bank : banks.list()) {
      auto b = support::checked_mul<uint64_t>(bank->expert_elements, 4);
      if (!b) return qmoe_kernel_fail("per-expert expanded byte count overflow");
      if (*b > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return qmoe_kernel_fail("per-expert expanded byte count exceeds isize::MAX");
      auto sum = support::checked_add(total, *b);
      if (!sum) return qmoe_kernel_fail("selected expert expanded byte count overflow");
      total = *sum;
    }
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return qmoe_kernel_fail("selected expert expanded byte count exceeds isize::MAX");
    return total;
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
  mutable OffloadHolds holds_;
};

}  // namespace

std::unique_ptr<ep::Kernel> make_qmoe_kernel(QmoeSettings settings) {
  return std::make_unique<QmoeKernel>(std::move(settings));
}

const QmoeSettings* qmoe_kernel_settings(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<QmoeKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
