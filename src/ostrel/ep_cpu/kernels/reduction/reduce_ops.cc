// The Reduce kernels. The axis mask turns the input into groups of adjacent
// axes that are all reduced or all kept (extent-1 axes dropped); the walk
// visits the innermost group as one contiguous run, either folded into one
// accumulator (a reduced run) or folded element-wise into a run of
// accumulators (a kept run), and steps through the outer groups with an index
// counter. A kept run folds each accumulator in input order; a reduced run
// is summed in sixteen fixed lanes (in-order blocks of 64Ki elements for
// longer runs), the same on every instruction set.
//
// Large inputs are split over the task pool along the outermost kept group,
// so every output is computed whole by one task and results do not depend on
// the split.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.h"
#include "ostrel/ep_cpu/kernels/reduction/reduction.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace reduction {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Below this many input elements a reduction runs on the calling thread.
constexpr uint64_t kParallelMinElements = grain::kStream.min_work;
// Input elements per task-pool chunk.
constexpr uint64_t kChunkElements = grain::kStream.chunk;

struct Group {
  uint64_t extent = 1;
  bool reduced = false;
  uint64_t in_stride = 0;
  uint64_t out_stride = 0;  // kept groups only
};

struct ReducePlan {
  std::vector<Group> groups;  // outermost first, never empty
  uint64_t elements = 1;      // input elements
  uint64_t outputs = 1;       // product of the kept extents
  uint64_t reduced = 1;       // product of the reduced extents
  // The outermost kept group, along which work is split (groups.size() when
  // every group is reduced).
  size_t split = 0;
};

// Every product is checked: the shape is the caller's, and an empty input
// may carry any other extents. An empty input needs only `outputs` and
// `reduced`; nothing is visited.
EpResult<ReducePlan> make_plan(std::span<const uint64_t> shape, std::span<const uint8_t> mask) {
  ReducePlan p;
  const bool empty = std::find(shape.begin(), shape.end(), uint64_t{0}) != shape.end();
  auto overflow = [] { return ep::kernel_failed("tensor element count overflow"); };
  for (size_t a = 0; a < shape.size(); ++a) {
    const uint64_t e = shape[a];
    const bool red = mask[a] != 0;
    uint64_t& product = red ? p.reduced : p.outputs;
    if (e == 0) {
      product = 0;
    } else if (product != 0) {
      auto next = support::checked_mul(product, e);
      if (!next) return overflow();
      product = *next;
    }
    if (empty || e == 1) continue;
    if (!p.groups.empty() && p.groups.back().reduced == red) {
      p.groups.back().extent *= e;  // bounded by the element count below
    } else {
      p.groups.push_back(Group{e, red, 0, 0});
    }
  }
  if (empty) {
    p.elements = 0;
  } else {
    auto n = support::checked_mul(p.outputs, p.reduced);
    if (!n) return overflow();
    p.elements = *n;
  }
  // A single element (or only extent-1 axes): one reduced run of length 1.
  if (p.groups.empty()) p.groups.push_back(Group{1, true, 0, 0});
  uint64_t in = 1, out = 1;
  for (size_t g = p.groups.size(); g-- > 0;) {
    p.groups[g].in_stride = in;
    in *= p.groups[g].extent;
    if (!p.groups[g].reduced) {
      p.groups[g].out_stride = out;
      out *= p.groups[g].extent;
    }
  }
  p.split = p.groups.size();
  for (size_t g = 0; g < p.groups.size(); ++g) {
    if (!p.groups[g].reduced) {
      p.split = g;
      break;
    }
  }
  return p;
}

// Visits the runs of the plan with the split group limited to [lo, hi).
// unit.row(out, in, n) folds a reduced run; unit.col(out, in, n) a kept one.
template <class Unit>
void walk(const ReducePlan& p, uint64_t lo, uint64_t hi, const Unit& unit) {
  const size_t m = p.groups.size();
  const size_t last = m - 1;
  const Group& inner = p.groups[last];
  uint64_t ub = 0, ue = inner.extent;
  if (p.split == last) ub = lo, ue = hi;
  if (ub >= ue) return;
  std::vector<uint64_t> idx(last), begin(last), end(last);
  for (size_t g = 0; g < last; ++g) {
    begin[g] = 0;
    end[g] = p.groups[g].extent;
    if (g == p.split) begin[g] = lo, end[g] = hi;
    if (begin[g] >= end[g]) return;
    idx[g] = begin[g];
  }
  for (;;) {
    uint64_t in = 0, out = 0;
    for (size_t g = 0; g < last; ++g) {
      in += idx[g] * p.groups[g].in_stride;
      if (!p.groups[g].reduced) out += idx[g] * p.groups[g].out_stride;
    }
    if (inner.reduced) {
      unit.row(out, in, inner.extent);
    } else {
      unit.col(out + ub, in + ub, ue - ub);
    }
    size_t g = last;
    for (;;) {
      if (g == 0) return;
      --g;
      if (++idx[g] < end[g]) break;
      idx[g] = begin[g];
    }
  }
}

// Runs body(first, end) over ranges of the split group's items that cover
// it, on the task pool when the input is large enough; a plan that cannot
// be split is one call over its whole extent.
template <class Body>
void for_split(const ReducePlan& p, const Body& body) {
  if (p.elements == 0) return;
  const bool can_split = p.split < p.groups.size() && p.groups[p.split].extent > 1;
  if (!can_split || p.elements < kParallelMinElements) {
    const uint64_t full = can_split ? p.groups[p.split].extent : 1;
    return body(uint64_t{0}, full);
  }
  const uint64_t items = p.groups[p.split].extent;
  const uint64_t per_item = p.elements / items;
  uint64_t chunk = std::max<uint64_t>(1, kChunkElements / std::max<uint64_t>(per_item, 1));
  // Keep kept runs long enough to vectorise.
  if (p.split == p.groups.size() - 1) chunk = std::max<uint64_t>(chunk, 64);
  parallel_for(items, chunk, [&](uint64_t first, uint64_t end) {
    body(first * chunk, std::min(end * chunk, items));
  });
}

// Kept rows over one contiguous reduced run each: the plan [kept, reduced].
bool rows_of_runs(const ReducePlan& p) {
  return p.groups.size() == 2 && !p.groups[0].reduced && p.groups[1].reduced;
}

template <class Unit>
void run_plan(const ReducePlan& p, const Unit& unit) {
  for_split(p, [&](uint64_t first, uint64_t end) { walk(p, first, end, unit); });
}

// ---- single-precision units ----

using RowSumFn = float (*)(const float*, uint64_t);
using RowFoldFn = float (*)(float, const float*, uint64_t);
using ColFn = void (*)(float*, const float*, uint64_t);

// A run longer than one block is summed as the in-order sum of its blocks'
// lane sums, whether or not the blocks ran on the task pool (a parallel-for
// started inside a task runs inline), so the rounding never depends on it.
constexpr uint64_t kRowBlock = uint64_t{1} << 16;

template <class BlockFn>
std::vector<float> block_partials(uint64_t n, const BlockFn& block) {
  const uint64_t blocks = (n + kRowBlock - 1) / kRowBlock;
  std::vector<float> part(blocks);
  parallel_for(blocks, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t b = first; b < end; ++b) {
      const uint64_t begin = b * kRowBlock;
      part[b] = block(begin, std::min(kRowBlock, n - begin));
    }
  });
  return part;
}

float blocked_sum(RowSumFn f, const float* x, uint64_t n) {
  if (n <= kRowBlock) return f(x, n);
  float s = 0.0f;
  for (float v : block_partials(n, [&](uint64_t begin, uint64_t len) { return f(x + begin, len); })) s += v;
  return s;
}

// Maximum and minimum do not depend on the grouping (NaN wins either way).
inline float max_step(float a, float x) { return (x > a || x != x) ? x : a; }
inline float min_step(float a, float x) { return (x < a || x != x) ? x : a; }

float blocked_fold(RowFoldFn f, bool is_max, float a, const float* x, uint64_t n) {
  if (n <= kRowBlock) return f(a, x, n);
  for (float v : block_partials(n, [&](uint64_t begin, uint64_t len) { return f(a, x + begin, len); }))
    a = is_max ? max_step(a, v) : min_step(a, v);
  return a;
}

struct SumLikeUnit {
  const float* x;
  float* acc;
  RowSumFn row_fn;
  ColFn col_fn;
  void row(uint64_t o, uint64_t i, uint64_t n) const { acc[o] += blocked_sum(row_fn, x + i, n); }
  void col(uint64_t o, uint64_t i, uint64_t n) const { col_fn(acc + o, x + i, n); }
};
struct FoldUnit {
  const float* x;
  float* acc;
  RowFoldFn row_fn;
  ColFn col_fn;
  bool is_max;
  void row(uint64_t o, uint64_t i, uint64_t n) const { acc[o] = blocked_fold(row_fn, is_max, acc[o], x + i, n); }
  void col(uint64_t o, uint64_t i, uint64_t n) const { col_fn(acc + o, x + i, n); }
};
struct ProdUnit {
  const float* x;
  float* acc;
  ColFn col_fn;
  void row(uint64_t o, uint64_t i, uint64_t n) const {
    float a = acc[o];
    for (uint64_t k = 0; k < n; ++k) a *= x[i + k];
    acc[o] = a;
  }
  void col(uint64_t o, uint64_t i, uint64_t n) const { col_fn(acc + o, x + i, n); }
};

// count (1 to 8) rows of n values, row r at x + r n: acc[r] times each of
// its values in order.
constexpr uint64_t kProdRows = 8;
template <uint64_t R>
void prod_rows_fixed(const float* x, uint64_t n, float* acc) {
  float a[R];
  for (uint64_t r = 0; r < R; ++r) a[r] = acc[r];
  for (uint64_t k = 0; k < n; ++k)
#pragma GCC unroll 8
    for (uint64_t r = 0; r < R; ++r) a[r] *= x[r * n + k];
  for (uint64_t r = 0; r < R; ++r) acc[r] = a[r];
}
void prod_rows(const float* x, uint64_t n, uint64_t count, float* acc) {
  if (count == kProdRows) return prod_rows_fixed<kProdRows>(x, n, acc);
  for (uint64_t r = 0; r < count; ++r) prod_rows_fixed<1>(x + r * n, n, acc + r);
}

// Streaming log-sum-exp: a running maximum m and a running sum s of
// exp(x - m), so large inputs never overflow.
inline void lse_step(float& m, float& s, float x) {
  if (std::isnan(x) || std::isnan(m)) {
    m = s = std::numeric_limits<float>::quiet_NaN();
  } else if (m == -kInf) {
    s = 1.0f;
    m = x;
  } else if (m == kInf) {
  } else if (x > m) {
    s = std::exp(m - x) * s + 1.0f;
    m = x;
  } else {
    s = s + std::exp(x - m);
  }
}
// Reduced runs take their steps a block at a time: while the running
// maximum is finite, a block whose values are all at most that maximum (no
// NaN) only adds exp(x - m) for each value in order, so its exponentials
// come from the vector row body, which gives the library's bits. Other
// blocks take the steps one by one. Up to eight runs go side by side, each
// still in its own order, so that their serial additions overlap.
constexpr uint64_t kLseRuns = 8;
constexpr uint64_t kLseBlock = 64;

struct LseRuns {
  const RowLoops* loops;
  const norm::RowKernels* rows;
  // count (1 to 8) runs of n values, run r at x + r * stride, folded into
  // (m[r], s[r]).
  void fold(const float* x, uint64_t stride, uint64_t count, uint64_t n, float* m, float* s) const {
    float e[kLseRuns][kLseBlock];
    float mo[kLseRuns], so[kLseRuns];
    for (uint64_t r = 0; r < count; ++r) mo[r] = m[r], so[r] = s[r];
    for (uint64_t k = 0; k < n; k += kLseBlock) {
      const uint64_t len = std::min(kLseBlock, n - k);
      unsigned fast = 0;
      for (uint64_t r = 0; r < count; ++r) {
        const float* xb = x + r * stride + k;
        if (std::isfinite(mo[r]) && loops->all_at_most(xb, len, mo[r])) {
          rows->exp_row(xb, e[r], len, mo[r]);
          fast |= 1u << r;
        } else {
          for (uint64_t j = 0; j < len; ++j) lse_step(mo[r], so[r], xb[j]);
        }
      }
      if (count == kLseRuns && fast == (1u << kLseRuns) - 1) {
        for (uint64_t j = 0; j < len; ++j)
#pragma GCC unroll 8
          for (uint64_t r = 0; r < kLseRuns; ++r) so[r] = so[r] + e[r][j];
        continue;
      }
      for (uint64_t r = 0; r < count; ++r)
        if (fast & (1u << r))
          for (uint64_t j = 0; j < len; ++j) so[r] = so[r] + e[r][j];
    }
    for (uint64_t r = 0; r < count; ++r) m[r] = mo[r], s[r] = so[r];
  }
};

struct LogSumExpUnit {
  const float* x;
  float* m;
  float* s;
  LseRuns runs;
  void row(uint64_t o, uint64_t i, uint64_t n) const { runs.fold(x + i, 0, 1, n, m + o, s + o); }
  void col(uint64_t o, uint64_t i, uint64_t n) const {
    for (uint64_t k = 0; k < n; ++k) lse_step(m[o + k], s[o + k], x[i + k]);
  }
};

// ---- 64-bit integer and Boolean units ----

template <ReduceKind K>
inline int64_t int_step(int64_t a, int64_t x) {
  if constexpr (K == ReduceKind::Sum) return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(x));
  if constexpr (K == ReduceKind::Prod) return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(x));
  if constexpr (K == ReduceKind::Max) return x > a ? x : a;
  if constexpr (K == ReduceKind::Min) return x < a ? x : a;
}
template <ReduceKind K>
struct IntUnit {
  const int64_t* x;
  int64_t* acc;
  void row(uint64_t o, uint64_t i, uint64_t n) const {
    int64_t a = acc[o];
    for (uint64_t k = 0; k < n; ++k) a = int_step<K>(a, x[i + k]);
    acc[o] = a;
  }
  void col(uint64_t o, uint64_t i, uint64_t n) const {
    for (uint64_t k = 0; k < n; ++k) acc[o + k] = int_step<K>(acc[o + k], x[i + k]);
  }
};

struct BoolUnit {
  const uint8_t* x;
  uint8_t* acc;
  bool any;  // Max: any true; Min: all true
  void row(uint64_t o, uint64_t i, uint64_t n) const {
    uint8_t a = acc[o];
    for (uint64_t k = 0; k < n; ++k) a = any ? (a | (x[i + k] != 0)) : (a & (x[i + k] != 0));
    acc[o] = a;
  }
  void col(uint64_t o, uint64_t i, uint64_t n) const {
    for (uint64_t k = 0; k < n; ++k) {
      const uint8_t v = x[i + k] != 0;
      acc[o + k] = any ? (acc[o + k] | v) : (acc[o + k] & v);
    }
  }
};

// The accumulators: as many as outputs, at least one. An empty input with a
// kept extent far larger than the output it must match is refused before
// anything that size is allocated.
EpResult<uint64_t> accumulator_count(const ReducePlan& p, const TensorViewMut& out) {
  if (p.elements == 0) {
    auto have = out.checked_numel();
    if (!have || *have != p.outputs)
      return ep::kernel_failed(
          fmt::format("output element count {} does not match produced {}", have.value_or(0), p.outputs));
  }
  return std::max<uint64_t>(p.outputs, 1);
}

constexpr std::string_view kKindNames[] = {"ReduceSum",  "ReduceMax", "ReduceMin",    "ReduceProd",     "ReduceSumSquare",
                                 "ReduceL1",   "ReduceL2",  "ReduceLogSum", "ReduceLogSumExp"};

EpResult<void> reduce_float(ReduceKind kind, const ReducePlan& p, std::span<const float> x, const TensorViewMut& out) {
  const std::string_view op = reduce_name(kind);
  auto count = accumulator_count(p, out);
  if (!count) return tl::unexpected(count.error());
  std::vector<float> acc(*count, reduce_identity(kind));
  const RowLoops* loops = &row_loops();
  switch (kind) {
    case ReduceKind::Sum:
    case ReduceKind::LogSum: run_plan(p, SumLikeUnit{x.data(), acc.data(), loops->sum, loops->col_sum}); break;
    case ReduceKind::SumSquare:
    case ReduceKind::L2:
      run_plan(p, SumLikeUnit{x.data(), acc.data(), loops->sum_square, loops->col_sum_square});
      break;
    case ReduceKind::L1: run_plan(p, SumLikeUnit{x.data(), acc.data(), loops->sum_abs, loops->col_sum_abs}); break;
    case ReduceKind::Max: run_plan(p, FoldUnit{x.data(), acc.data(), loops->max, loops->col_max, true}); break;
    case ReduceKind::Min: run_plan(p, FoldUnit{x.data(), acc.data(), loops->min, loops->col_min, false}); break;
    case ReduceKind::Prod:
      if (rows_of_runs(p)) {
        // Each row's product in order, eight rows side by side so that
        // their dependent multiplications overlap.
        const uint64_t n = p.groups[1].extent;
        for_split(p, [&](uint64_t first, uint64_t end) {
          for (uint64_t r = first; r < end; r += kProdRows)
            prod_rows(x.data() + r * n, n, std::min(kProdRows, end - r), acc.data() + r);
        });
      } else {
        run_plan(p, ProdUnit{x.data(), acc.data(), loops->col_prod});
      }
      break;
    case ReduceKind::LogSumExp: {
      std::vector<float> m(*count, -kInf);
      const LseRuns runs{loops, &norm::row_kernels()};
      if (rows_of_runs(p)) {
        // Kept rows of contiguous reduced runs: eight rows at a time, split
        // over the task pool as any plan is.
        const uint64_t n = p.groups[1].extent;
        for_split(p, [&](uint64_t first, uint64_t end) {
          for (uint64_t r = first; r < end; r += kLseRuns) {
            const uint64_t count = std::min(kLseRuns, end - r);
            runs.fold(x.data() + r * n, n, count, n, m.data() + r, acc.data() + r);
          }
        });
      } else {
        run_plan(p, LogSumExpUnit{x.data(), m.data(), acc.data(), runs});
      }
      for (size_t o = 0; o < acc.size(); ++o) acc[o] = m[o] + std::log(acc[o]);
      break;
    }
  }
  if (kind == ReduceKind::L2) {
    for (float& v : acc) v = std::sqrt(v);
  } else if (kind == ReduceKind::LogSum) {
    for (float& v : acc) v = std::log(v);
  }
  return out.write_from_f32(op, std::span<const float>(acc.data(), p.outputs));
}

EpResult<void> reduce_int(ReduceKind kind, const ReducePlan& p, std::span<const int64_t> x, const TensorViewMut& out) {
  auto count = accumulator_count(p, out);
  if (!count) return tl::unexpected(count.error());
  int64_t identity = 0;
  if (kind == ReduceKind::Prod) identity = 1;
  if (kind == ReduceKind::Max) identity = std::numeric_limits<int64_t>::min();
  if (kind == ReduceKind::Min) identity = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> acc(*count, identity);
  switch (kind) {
    case ReduceKind::Sum: run_plan(p, IntUnit<ReduceKind::Sum>{x.data(), acc.data()}); break;
    case ReduceKind::Prod: run_plan(p, IntUnit<ReduceKind::Prod>{x.data(), acc.data()}); break;
    case ReduceKind::Max: run_plan(p, IntUnit<ReduceKind::Max>{x.data(), acc.data()}); break;
    case ReduceKind::Min: run_plan(p, IntUnit<ReduceKind::Min>{x.data(), acc.data()}); break;
    default: throw support::InternalError("integer reduction of a float-only kind");
  }
  std::vector<uint8_t> bytes;
  if (out.dtype == DataType::Int64) {
    bytes.resize(p.outputs * 8);
    if (p.outputs > 0) std::memcpy(bytes.data(), acc.data(), bytes.size());
  } else if (out.dtype == DataType::Int32) {
    bytes.resize(p.outputs * 4);
    for (uint64_t o = 0; o < p.outputs; ++o) {
      // The low 32 bits, no saturation.
      const auto low = static_cast<uint32_t>(static_cast<uint64_t>(acc[o]));
      std::memcpy(bytes.data() + o * 4, &low, 4);
    }
  } else {
    return ep::kernel_failed(fmt::format("{}: integer reduction output must be Int64 or Int32, got {}",
                                         reduce_name(kind), out.dtype));
  }
  return write_output_bytes(out, bytes);
}

EpResult<void> reduce_bool(ReduceKind kind, const ReducePlan& p, std::span<const uint8_t> x, const TensorViewMut& out) {
  // Any other output type would take the bytes as some other value.
  if (out.dtype != DataType::Bool)
    return ep::kernel_failed(
        fmt::format("{}: Boolean reduction output must be Bool, got {}", reduce_name(kind), out.dtype));
  auto count = accumulator_count(p, out);
  if (!count) return tl::unexpected(count.error());
  const bool any = kind == ReduceKind::Max;
  std::vector<uint8_t> acc(*count, any ? 0 : 1);
  run_plan(p, BoolUnit{x.data(), acc.data(), any});
  return write_output_bytes(out, std::span<const uint8_t>(acc.data(), p.outputs));
}

class ReduceKernel final : public FrontEndKernel<ReduceKernel> {
 public:
  ReduceKernel(ReduceAxesAttrs attrs, ReduceKind kind) : attrs_(std::move(attrs)), kind_(kind) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    const std::string_view op = reduce_name(kind_);
    if (auto r = check_arity(op, Arity{1, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& data = inputs[0];
    const bool minmax = kind_ == ReduceKind::Max || kind_ == ReduceKind::Min;
    if (minmax && data.dtype == DataType::Bool) {
      auto bytes = data.to_contiguous_bytes();
      if (!bytes) return tl::unexpected(bytes.error());
      auto plan = plan_for(op, inputs);
      if (!plan) return tl::unexpected(plan.error());
      return reduce_bool(kind_, *plan, *bytes, outputs[0]);
    }
    const bool int_kind = minmax || kind_ == ReduceKind::Sum || kind_ == ReduceKind::Prod;
    if (int_kind && (data.dtype == DataType::Int32 || data.dtype == DataType::Int64)) {
      auto values = ep::index_tensor_to_i64(data);
      if (!values) return tl::unexpected(values.error());
      auto plan = plan_for(op, inputs);
      if (!plan) return tl::unexpected(plan.error());
      return reduce_int(kind_, *plan, *values, outputs[0]);
    }
    auto values = data.to_f32_values(op);
    if (!values) return tl::unexpected(values.error());
    auto plan = plan_for(op, inputs);
    if (!plan) return tl::unexpected(plan.error());
    return reduce_float(kind_, *plan, values->span(), outputs[0]);
  }

  const ReduceAxesAttrs& attrs() const { return attrs_; }
  ReduceKind kind() const { return kind_; }

 private:
  EpResult<ReducePlan> plan_for(std::string_view op, std::span<const TensorView> inputs) const {
    const auto& shape = inputs[0].shape;
    auto mask = resolve_reduce_axes(op, attrs_, inputs, shape.size());
    if (!mask) return tl::unexpected(mask.error());
    return make_plan(shape, *mask);
  }

  ReduceAxesAttrs attrs_;
  ReduceKind kind_;
};

// ReduceMean reads strided data itself; its axes input is materialised.
class ReduceMeanKernel final : public FrontEndKernel<ReduceMeanKernel, StridedInputs::first(1)> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit ReduceMeanKernel(ReduceAxesAttrs attrs) : attrs_(std::move(attrs)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    constexpr std::string_view op = "ReduceMean";
    if (auto r = check_arity(op, Arity{1, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    auto values = inputs[0].to_f32_values(op);
    if (!values) return tl::unexpected(values.error());
    auto mask = resolve_reduce_axes(op, attrs_, inputs, inputs[0].shape.size());
    if (!mask) return tl::unexpected(mask.error());
    auto plan = make_plan(inputs[0].shape, *mask);
    if (!plan) return tl::unexpected(plan.error());
    auto count = accumulator_count(*plan, outputs[0]);
    if (!count) return tl::unexpected(count.error());
    std::vector<float> acc(*count, 0.0f);
    const RowLoops& loops = row_loops();
    run_plan(*plan, SumLikeUnit{values->data(), acc.data(), loops.sum, loops.col_sum});
    // A reduction over no elements divides by 1 and so yields 0.
    const float divisor = static_cast<float>(plan->reduced <= 1 ? 1 : plan->reduced);
    for (float& v : acc) v = v / divisor;
    return outputs[0].write_from_f32(op, std::span<const float>(acc.data(), plan->outputs));
  }

  const ReduceAxesAttrs& attrs() const { return attrs_; }

 private:
  ReduceAxesAttrs attrs_;
};

ReduceAxesAttrs parse_axes_attrs(const ep::KernelNodeInfo& node) {
  ReduceAxesAttrs a;
  a.axes = ints_attribute(node, "axes");
  a.keepdims = int_attribute(node, "keepdims").value_or(1) != 0;
  a.noop_with_empty_axes = flag_attribute(node, "noop_with_empty_axes");
  return a;
}

template <ReduceKind K>
EpResult<std::unique_ptr<ep::Kernel>> build_reduce_kernel(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ReduceKernel>(parse_axes_attrs(args.node), K));
}

EpResult<std::unique_ptr<ep::Kernel>> build_reduce_mean_kernel(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ReduceMeanKernel>(parse_axes_attrs(args.node)));
}

}  // namespace

std::string_view reduce_name(ReduceKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

float reduce_identity(ReduceKind kind) {
  switch (kind) {
    case ReduceKind::Max: return -kInf;
    case ReduceKind::Min: return kInf;
    case ReduceKind::Prod: return 1.0f;
    default: return 0.0f;
  }
}

EpResult<std::vector<uint8_t>> resolve_reduce_axes(std::string_view op, const ReduceAxesAttrs& attrs,
                                                   std::span<const TensorView> inputs, uint64_t rank) {
  // The axes input replaces the attribute; both are read in place.
  bool given = attrs.axes.has_value();
  std::span<const int64_t> axes;
  if (given) axes = *attrs.axes;
  std::optional<IndexValues> read;
  if (inputs.size() == 2 && inputs[1].data != nullptr) {
    auto r = index_values(inputs[1]);
    if (!r) return tl::unexpected(r.error());
    read = std::move(*r);
    axes = read->span;
    given = true;
  }
  std::vector<uint8_t> mask(rank, 0);
  if (!given || axes.empty()) {
    // With the flag set, axes left out and an empty list alike keep every
    // axis (the operator's definition, which shape inference follows): a
    // ReduceSumSquare then squares each element.
    if (!attrs.noop_with_empty_axes) std::fill(mask.begin(), mask.end(), 1);
    return mask;
  }
  const auto r = static_cast<int64_t>(rank);
  for (int64_t axis : axes) {
    const int64_t a = axis < 0 ? axis + r : axis;
    if (a < 0 || a >= r) return ep::kernel_failed(fmt::format("{}: axis {} out of range for rank {}", op, axis, rank));
    mask[static_cast<size_t>(a)] = 1;
  }
  return mask;
}

std::vector<uint64_t> reduce_kept_dims(std::span<const uint8_t> mask, std::span<const uint64_t> dims, size_t first,
                                       size_t end) {
  std::vector<uint64_t> kept;
  for (size_t i = first; i < end && i < dims.size() && i < mask.size(); ++i)
    if (mask[i] == 0) kept.push_back(dims[i]);
  return kept;
}

}  // namespace reduction

using reduction::ReduceKind;

std::unique_ptr<ep::KernelFactory> reduce_sum_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::Sum>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_max_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::Max>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_min_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::Min>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_prod_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::Prod>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_sum_square_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::SumSquare>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_l1_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::L1>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_l2_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::L2>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_log_sum_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::LogSum>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_log_sum_exp_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_kernel<ReduceKind::LogSumExp>, 1);
}
std::unique_ptr<ep::KernelFactory> reduce_mean_kernel_factory() {
  return make_front_end_factory(reduction::build_reduce_mean_kernel, 1);
}

}  // namespace ostrel::cpu
