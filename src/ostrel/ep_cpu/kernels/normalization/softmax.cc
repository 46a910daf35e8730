// Softmax and LogSoftmax over one axis (or, in the since-1 form, over all
// axes from `axis` on), computed in single precision, and the in-place
// masked row softmax of attention scores.
#include <fmt/format.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_common.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using norm::row_kernels;

// Each row's exponentials are summed in index order in f32; eight rows are
// summed side by side so that their dependent additions overlap.
template <int R>
void row_sums_fixed(const float* y, uint64_t n, float* sums) {
  float acc[R] = {};
  for (uint64_t k = 0; k < n; ++k) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] += y[static_cast<uint64_t>(r) * n + k];
  }
  for (int r = 0; r < R; ++r) sums[r] = acc[r];
}

constexpr uint64_t kRowGroup = 8;
constexpr uint64_t kWideGroup = 16;

void row_sums(const float* y, uint64_t n, uint64_t rows, float* sums) {
  switch (rows) {
    case 8: return row_sums_fixed<8>(y, n, sums);
    case 7: return row_sums_fixed<7>(y, n, sums);
    case 6: return row_sums_fixed<6>(y, n, sums);
    case 5: return row_sums_fixed<5>(y, n, sums);
    case 4: return row_sums_fixed<4>(y, n, sums);
    case 3: return row_sums_fixed<3>(y, n, sums);
    case 2: return row_sums_fixed<2>(y, n, sums);
    case 1: return row_sums_fixed<1>(y, n, sums);
    default: throw support::InternalError("row group larger than eight");
  }
}

// The exponentials of `count` contiguous rows less their maxima into y and
// each row's sum of them in element order (up to sixteen rows where the
// vector row sums exist, else eight); the maxima go to `maxes` when given.
// The `ahead` floats after the rows in x and in y (rows the caller holds
// and takes next, and their results) are fetched meanwhile.
void exp_rows(const norm::RowKernels& k, const float* x, float* y, uint64_t count, uint64_t n, float* sums,
              float* maxes = nullptr, uint64_t ahead = 0) {
  float m[kWideGroup];
  for (uint64_t r = 0; r < count; ++r) m[r] = k.row_max(x + r * n, n);
  if (maxes != nullptr) std::copy(m, m + count, maxes);
  if (k.exp_sum_rows16 != nullptr) return k.exp_sum_rows16(x, y, n, count, m, sums, ahead);
  for (uint64_t r = 0; r < count; ++r) k.exp_row(x + r * n, y + r * n, n, m[r]);
  if (k.row_sums16 != nullptr) return k.row_sums16(y, n, count, sums);
  row_sums(y, n, count, sums);
}

// Rows taken together: up to sixteen where the vector row sums exist, fewer
// for long rows so that a group's inputs and values together stay in the
// second-level cache (1 MiB on the AVX-512 hosts) from their exponentials to
// their scaling (at least four, which keep the vector sums busy), else
// eight.
uint64_t group_rows(const norm::RowKernels& k, uint64_t n) {
  constexpr uint64_t kGroupBytes = uint64_t{512} << 10;
  if (k.row_sums16 == nullptr) return kRowGroup;
  return std::clamp<uint64_t>(kGroupBytes / (4 * n), 4, kWideGroup);
}

// The next group's first rows are fetched during this group's
// exponentials, which are compute-bound, so that its maxima do not wait on
// memory.
constexpr uint64_t kAheadFloats = 8192;

// Contiguous rows: exponentials of x - max, their sums in order, then one
// multiply by the reciprocal of the sum. x and y may be the same memory.
void softmax_rows(const float* x, float* y, uint64_t rows, uint64_t n) {
  const norm::RowKernels& k = row_kernels();
  const uint64_t group = group_rows(k, n);
  for (uint64_t g = 0; g < rows;) {
    const uint64_t count = std::min(group, rows - g);
    const uint64_t ahead = std::min({kAheadFloats, (rows - g - count) * n, group * n});
    float sums[kWideGroup];
    exp_rows(k, x + g * n, y + g * n, count, n, sums, nullptr, ahead);
    for (uint64_t r = 0; r < count; ++r) k.scale(y + (g + r) * n, n, 1.0f / sums[r]);
    g += count;
  }
}

// Contiguous rows: (x - max) - log(sum of exponentials), grouped as
// Softmax's rows. The exponentials go where the results will (each group's
// before its results are written), or to scratch when x is y.
void log_softmax_rows(const float* x, float* y, uint64_t rows, uint64_t n) {
  const norm::RowKernels& k = row_kernels();
  const uint64_t group = group_rows(k, n);
  std::vector<float> scratch(x == y ? std::min(rows, group) * n : 0);
  for (uint64_t g = 0; g < rows; g += group) {
    const uint64_t count = std::min(group, rows - g);
    float maxes[kWideGroup], sums[kWideGroup];
    // The scratch holds one group: nothing follows it to fetch.
    const uint64_t ahead = x == y ? 0 : std::min({kAheadFloats, (rows - g - count) * n, group * n});
    exp_rows(k, x + g * n, x == y ? scratch.data() : y + g * n, count, n, sums, maxes, ahead);
    for (uint64_t r = 0; r < count; ++r) k.sub_sub(x + (g + r) * n, y + (g + r) * n, n, maxes[r], std::log(sums[r]));
  }
}

// The rows of n values at stride `inner` of one [n, inner] block, all its
// columns at once, each column with the steps of its gathered row: the
// maximum (a NaN never wins; a zero's sign cannot reach a result), expf of
// the differences, the sum from +0 in element order, then one multiply by
// its reciprocal (Softmax) or (x - max) - log(sum) (LogSoftmax). x and y
// may be the same memory; `e` holds n * inner floats of scratch when they
// are (LogSoftmax only).
template <bool kLog>
void column_block(const float* x, float* y, uint64_t n, uint64_t inner, float* m, float* s, float* e) {
  const norm::RowKernels& k = row_kernels();
  std::fill(m, m + inner, -std::numeric_limits<float>::infinity());
  for (uint64_t r = 0; r < n; ++r) {
    const float* row = x + r * inner;
    for (uint64_t c = 0; c < inner; ++c) m[c] = row[c] > m[c] ? row[c] : m[c];
  }
  float* d = kLog ? e : y;
  for (uint64_t r = 0; r < n; ++r) {
    const float* row = x + r * inner;
    float* out = d + r * inner;
    for (uint64_t c = 0; c < inner; ++c) out[c] = row[c] - m[c];
  }
  // expf(d - 0) is expf(d) for every d.
  k.exp_row(d, d, n * inner, 0.0f);
  std::fill(s, s + inner, 0.0f);
  for (uint64_t r = 0; r < n; ++r) {
    const float* row = d + r * inner;
    for (uint64_t c = 0; c < inner; ++c) s[c] += row[c];
  }
  if constexpr (kLog) {
    for (uint64_t c = 0; c < inner; ++c) s[c] = std::log(s[c]);
    for (uint64_t r = 0; r < n; ++r) {
      const float* row = x + r * inner;
      float* out = y + r * inner;
      for (uint64_t c = 0; c < inner; ++c) out[c] = (row[c] - m[c]) - s[c];
    }
  } else {
    for (uint64_t c = 0; c < inner; ++c) s[c] = 1.0f / s[c];
    for (uint64_t r = 0; r < n; ++r) {
      float* out = y + r * inner;
      for (uint64_t c = 0; c < inner; ++c) out[c] *= s[c];
    }
  }
}

// Rows of n values at stride `inner`, one [n, inner] block per outer index
// in order, on the calling thread (this path is never split).
template <bool kLog>
void strided_rows(const float* x, float* y, uint64_t outer, uint64_t n, uint64_t inner) {
  std::vector<float> m(inner), s(inner), e(kLog ? n * inner : 0);
  for (uint64_t o = 0; o < outer; ++o)
    column_block<kLog>(x + o * n * inner, y + o * n * inner, n, inner, m.data(), s.data(), e.data());
}

void softmax_f32(const float* x, float* y, uint64_t outer, uint64_t n, uint64_t inner) {
  if (outer == 0 || n == 0 || inner == 0) return;
  note_f32_dispatch(DispatchKind::SoftmaxRows, outer * inner, n, 1);
  if (inner > 1) return strided_rows<false>(x, y, outer, n, inner);
  norm::for_row_blocks(outer, n, [&](uint64_t first, uint64_t end) {
    softmax_rows(x + first * n, y + first * n, end - first, n);
  });
}

void log_softmax_f32(const float* x, float* y, uint64_t outer, uint64_t n, uint64_t inner) {
  if (outer == 0 || n == 0 || inner == 0) return;
  note_f32_dispatch(DispatchKind::SoftmaxRows, outer * inner, n, 1);
  if (inner > 1) return strided_rows<true>(x, y, outer, n, inner);
  norm::for_row_blocks(outer, n, [&](uint64_t first, uint64_t end) {
    log_softmax_rows(x + first * n, y + first * n, end - first, n);
  });
}

template <bool kLog>
class SoftmaxFamilyKernel final : public FrontEndKernel<SoftmaxFamilyKernel<kLog>> {
 public:
  bool serves_any_extents() const override { return true; }
  static constexpr std::string_view kOp = kLog ? "LogSoftmax" : "Softmax";

  SoftmaxFamilyKernel(int64_t axis, bool coerce_2d) : axis_(axis), coerce_2d_(coerce_2d) {}

  int64_t axis() const { return axis_; }
  bool coerce_2d() const { return coerce_2d_; }
  // Rows are read before they are written and each value is written only
  // over itself, so Y may take over X's buffer: attention scores are the
  // largest activations of an encoder, and their probabilities then need
  // neither a second buffer nor its first fetch.
  bool can_compute_in_place(size_t input_index) const override { return input_index == 0; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& input = inputs[0];
    auto x = input.to_f32_values(kOp);
    if (!x) return tl::unexpected(x.error());
    const auto& dims = input.shape;
    const int64_t rank = static_cast<int64_t>(dims.size());
    if (rank == 0) return ep::kernel_failed(fmt::format("{}: input must have rank >= 1", kOp));
    const int64_t a = axis_ < 0 ? axis_ + rank : axis_;
    if (a < 0 || a >= rank) return ep::kernel_failed(fmt::format("{}: axis {} out of range for rank {}", kOp, axis_, rank));
    const uint64_t count = x->size();
    if (!kLog && count == 0) return {};

    const size_t ua = static_cast<size_t>(a);
    const uint64_t outer = norm::extent_product(dims, 0, ua);
    const uint64_t n = coerce_2d_ ? norm::extent_product(dims, ua, dims.size()) : dims[ua];
    const uint64_t inner = coerce_2d_ ? 1 : norm::extent_product(dims, ua + 1, dims.size());
    auto body = kLog ? &log_softmax_f32 : &softmax_f32;

    // Both write a contiguous Float32 output apart from X, or over X's own
    // elements, directly; anything else goes through a buffer and the
    // writer, which also checks counts.
    if (count != 0) {
      const auto start = reinterpret_cast<uintptr_t>(x->data());
      const std::pair<uintptr_t, uintptr_t> range{start, start + count * sizeof(float)};
      const bool over_x = outputs[0].base_as<float>() == x->data() &&
                          ep::output_view_disjoint_from_inputs(outputs[0], count, {});
      if (over_x || ep::output_view_disjoint_from_inputs(outputs[0], count, std::span(&range, 1))) {
        body(x->data(), outputs[0].base_as<float>(), outer, n, inner);
        return {};
      }
    }
    std::vector<float> buffer(count);
    body(x->data(), buffer.data(), outer, n, inner);
    return outputs[0].write_from_f32(kOp, buffer);
  }

 private:
  int64_t axis_;
  bool coerce_2d_;
};

template <bool kLog, bool kLegacy>
ep::EpResult<std::unique_ptr<ep::Kernel>> build_softmax(const KernelBuildArgs& args) {
  const int64_t axis = int_attribute(args.node, "axis").value_or(kLegacy ? 1 : -1);
  return std::unique_ptr<ep::Kernel>(std::make_unique<SoftmaxFamilyKernel<kLog>>(axis, kLegacy));
}

// Rows [first_row, first_row + count / n) of a score run: scaled, masked,
// then normalised in place, a group of rows at a time while it is in cache.
void softmax_rows_f32_exp(float* run, uint64_t count, uint64_t first_row, uint64_t n, const AdditiveMask* mask,
                          float scale) {
  const uint64_t rows = count / n;
  for (uint64_t g0 = 0; g0 < rows; g0 += kWideGroup) {
    const uint64_t g1 = std::min(rows, g0 + kWideGroup);
    for (uint64_t r = g0; r < g1; ++r) {
      float* row = run + r * n;
      if (mask == nullptr) {
        if (scale != 1.0f) row_kernels().scale(row, n, scale);
      } else if (mask->extents.empty()) {
        support::check_invariant(!mask->values.empty(), "softmax mask has no value");
        row_kernels().scale_add(row, n, scale, mask->values.data(), 0);
      } else {
        const size_t rank = mask->extents.size();
        support::check_invariant(mask->strides.size() == rank, "softmax mask strides do not match its rank");
        int64_t offset = 0;
        uint64_t g = first_row + r;
        for (size_t d = rank - 1; d-- > 0;) {
          const uint64_t e = mask->extents[d] <= 1 ? 1 : mask->extents[d];
          offset += mask->strides[d] * static_cast<int64_t>(g % e);
          g /= e;
        }
        const int64_t step = mask->strides[rank - 1] >= 1 ? mask->strides[rank - 1] : 0;
        const int64_t last = offset + step * static_cast<int64_t>(n - 1);
        support::check_invariant(offset >= 0 && last >= 0 && static_cast<uint64_t>(last) < mask->values.size(),
                                 "softmax mask offset outside the mask");
        row_kernels().scale_add(row, n, scale, mask->values.data() + offset, step);
      }
    }
    softmax_rows(run + g0 * n, run + g0 * n, g1 - g0, n);
  }
}

}  // namespace

void softmax_parallel_for(std::span<float> scores, uint64_t rows, uint64_t row_len, const AdditiveMask* mask,
                          float scale) {
  if (rows == 0 || row_len == 0) return;
  uint64_t total = 0;
  support::check_invariant(!__builtin_mul_overflow(rows, row_len, &total) && total <= scores.size(),
                           "softmax score buffer shorter than its rows");
  if (rows < 2 || total < norm::kParallelMinElements) {
    return softmax_rows_f32_exp(scores.data(), scores.size(), 0, row_len, mask, scale);
  }
  norm::for_row_blocks(rows, row_len, [&](uint64_t first, uint64_t end) {
    softmax_rows_f32_exp(scores.data() + first * row_len, (end - first) * row_len, first, row_len, mask, scale);
  });
}

void softmax_rows_serial(std::span<float> scores, uint64_t first_row, uint64_t rows, uint64_t row_len,
                         const AdditiveMask* mask, float scale) {
  if (rows == 0 || row_len == 0) return;
  uint64_t total = 0;
  support::check_invariant(!__builtin_mul_overflow(rows, row_len, &total) && total <= scores.size(),
                           "softmax score buffer shorter than its rows");
  softmax_rows_f32_exp(scores.data(), total, first_row, row_len, mask, scale);
}

std::unique_ptr<ep::KernelFactory> softmax_v1_kernel_factory() {
  return make_front_end_factory(&build_softmax<false, true>, 1);
}
std::unique_ptr<ep::KernelFactory> softmax_kernel_factory() {
  return make_front_end_factory(&build_softmax<false, false>, 13);
}
std::unique_ptr<ep::KernelFactory> log_softmax_v1_kernel_factory() {
  return make_front_end_factory(&build_softmax<true, true>, 1);
}
std::unique_ptr<ep::KernelFactory> log_softmax_kernel_factory() {
  return make_front_end_factory(&build_softmax<true, false>, 13);
}

}  // namespace ostrel::cpu
