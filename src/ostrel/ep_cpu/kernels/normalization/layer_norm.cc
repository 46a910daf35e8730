// The layer-normalisation family: LayerNormalization, RMSNormalization,
// SimplifiedLayerNormalization and the residual forms SkipLayerNormalization
// and SkipSimplifiedLayerNormalization. Inputs are read as single-precision
// values, rows are normalised in single precision, and results are written
// in each output's own float type.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_common.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace norm {

namespace {

// Normalises rows of n consecutive floats, where n is the product of the extents from the chosen
// axis on. The layer-norm path checks shapes in layer_norm_geometry, takes the mean and inverse
// deviation of a group of rows, then applies scale and bias row by row; the RMS path skips the
// mean and works from a sum of squares. Kernel classes read inputs as floats, compute straight
// into an output when its memory allows and through scratch otherwise, then write the optional
// statistics. Geometry must succeed before rows are counted, since it rules out n = 0. Builders at
// the end turn node attributes into kernels.
constexpr uint64_t kStatRows = 8;
// Rows of the vector statistics body.
constexpr uint64_t kWideRows = kStatGroupRows;

// Mean and 1 / sqrt(epsilon + variance) of R consecutive rows. Each row's
// sums run strictly in element order, so results do not depend on the
// instruction set; the R rows advance side by side so that their dependent
// additions overlap.
template <int R>
void row_stats_fixed(const float* x, uint64_t n, float fn, float epsilon, float* mu, float* rho) {
  // One running sum per row, started at +0. With R = 2 and n = 3, step j = 1 adds x[1] to the
  // first sum and x[4] to the second.
  float sum[R] = {};
  for (uint64_t j = 0; j < n; ++j) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) sum[r] += x[static_cast<uint64_t>(r) * n + j];
  }
  float m[R];
  // The means must be complete before the second pass, which sums squared deviations from them.
  for (int r = 0; r < R; ++r) m[r] = sum[r] / fn;
  float sq[R] = {};
  for (uint64_t j = 0; j < n; ++j) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const float d = x[static_cast<uint64_t>(r) * n + j] - m[r];
      sq[r] += d * d;
    }
  }
  for (int r = 0; r < R; ++r) {
    mu[r] = m[r];
    // Epsilon sits inside the root, so a constant row gives 1 / sqrt(epsilon), about 316 for 1e-5.
    // With epsilon 0 the same row gives infinity.
    rho[r] = 1.0f / std::sqrt(epsilon + sq[r] / fn);
  }
}

// Maps a run-time row count to the template instance with that fixed R. Only 1 to 8 have an
// instance; 0 and larger counts throw, so the caller clamps the count and must have at least one
// row left.
void row_stats(const float* x, uint64_t n, uint64_t rows, float fn, float epsilon, float* mu, float* rho) {
  switch (rows) {
    case 8: return row_stats_fixed<8>(x, n, fn, epsilon, mu, rho);
    case 7: return row_stats_fixed<7>(x, n, fn, epsilon, mu, rho);
    case 6: return row_stats_fixed<6>(x, n, fn, epsilon, mu, rho);
    case 5: return row_stats_fixed<5>(x, n, fn, epsilon, mu, rho);
    case 4: return row_stats_fixed<4>(x, n, fn, epsilon, mu, rho);
    case 3: return row_stats_fixed<3>(x, n, fn, epsilon, mu, rho);
    case 2: return row_stats_fixed<2>(x, n, fn, epsilon, mu, rho);
    case 1: return row_stats_fixed<1>(x, n, fn, epsilon, mu, rho);
    default: throw support::InternalError("row group larger than eight");
  }
}

}  // namespace

// Computes statistics for the next rows and returns how many it took, which may be fewer than
// asked. The caller must advance by that count and call again: 20 rows on the eight-row path are
// taken as 8, 8 and 4. mu and rho need room for the largest group, kStatGroupRows.
uint64_t row_group_stats(const float* x, uint64_t n, uint64_t rows, float fn, float epsilon, float* mu, float* rho) {
  const RowKernels& k = row_kernels();
  // The vector body is optional in the kernel table. A null entry selects the portable loops,
  // whose element-order sums are the reference for both.
  if (k.layer_norm_stats16 != nullptr) {
    const uint64_t count = std::min(kWideRows, rows);
    k.layer_norm_stats16(x, n, count, fn, epsilon, mu, rho);
    return count;
  }
  const uint64_t count = std::min(kStatRows, rows);
  row_stats(x, n, count, fn, epsilon, mu, rho);
  return count;
}

// Resolves the axis, checks the operand sizes and returns the row length. For dims [2, 3, 4] and
// axis -2, the axis becomes 1, n is 12 and 24 elements form 2 rows. Only element counts are
// compared, so a scale of shape [12] passes as well as [3, 4].
ep::EpResult<uint64_t> layer_norm_geometry(uint64_t count, std::span<const uint64_t> dims, uint64_t scale_count,
                                           std::optional<uint64_t> bias_count, int64_t axis) {
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  // An axis equal to the rank is accepted here, while rms_norm_core refuses it.
  if (a < 0 || a > rank)
    return ep::kernel_failed(fmt::format("LayerNormalization: axis {} out of range for rank {}", axis, rank));
  const uint64_t n = extent_product(dims, static_cast<size_t>(a), dims.size());
  // Callers divide by n, so it must not be 0. A zero extent before the axis is no error; it leaves
  // n intact and gives zero rows.
  if (n == 0) return ep::kernel_failed("LayerNormalization: empty normalization axis");
  if (scale_count != n)
    return ep::kernel_failed(fmt::format("LayerNormalization: scale has {} elements, expected {}", scale_count, n));
  if (bias_count && *bias_count != n)
    return ep::kernel_failed(fmt::format("LayerNormalization: bias has {} elements, expected {}", *bias_count, n));
  support::check_invariant(count / n * n == count, "layer norm input is not a whole number of rows");
  return n;
}

// Normalises rows in groups, statistics first and output second. y may be x itself, because the
// statistics of a group sit in locals before any of its rows is overwritten. bias, mean and
// inv_std_dev may be null; a null statistics pointer skips that store. Scale and bias are reread
// for each row, so y must not overlap them.
void layer_norm_rows(const float* x, uint64_t rows, uint64_t n, const float* scale, const float* bias,
                     float epsilon, float* y, float* mean, float* inv_std_dev) {
  const float fn = static_cast<float>(n);
  const RowKernels& k = row_kernels();
  // Blocks write separate rows of y and separate statistics entries, so their order does not
  // affect the result.
  for_balanced_row_blocks(rows, n, [&](uint64_t first, uint64_t end) {
    for (uint64_t g = first; g < end;) {
      float mu[kStatGroupRows], rho[kStatGroupRows];
      // Passing end - g keeps a group from running past this block into rows that belong to
      // another one.
      const uint64_t count = row_group_stats(x + g * n, n, end - g, fn, epsilon, mu, rho);
      for (uint64_t r = 0; r < count; ++r) {
        if (mean != nullptr) mean[g + r] = mu[r];
        if (inv_std_dev != nullptr) inv_std_dev[g + r] = rho[r];
        k.layer_norm_apply(x + (g + r) * n, y + (g + r) * n, scale, bias, mu[r], rho[r], n);
      }
      g += count;
    }
  });
}

// Allocating form of layer_norm_rows for callers that want the output and both statistics in fresh
// vectors. It does its own geometry check and passes a refusal on unchanged.
ep::EpResult<LayerNormResult> layer_norm_core(std::span<const float> x, std::span<const uint64_t> dims,
                                              std::span<const float> scale, std::optional<std::span<const float>> bias,
                                              float epsilon, int64_t axis) {
  auto n = layer_norm_geometry(x.size(), dims, scale.size(),
                               bias ? std::optional<uint64_t>(bias->size()) : std::nullopt, axis);
  if (!n) return tl::unexpected(n.error());
  const uint64_t rows = x.size() / *n;
  LayerNormResult out{std::vector<float>(x.size()), std::vector<float>(rows), std::vector<float>(rows)};
  layer_norm_rows(x.data(), rows, *n, scale.data(), bias ? bias->data() : nullptr, epsilon, out.y.data(),
                  out.mean.data(), out.inv_std_dev.data());
  return out;
}

// True when shape b equals the axes of a from s on, rank included. For a = [2, 3, 4] and s = 1,
// [3, 4] matches, but [4] and [1, 3, 4] do not. A match means that one scale of row length serves
// each row unchanged.
bool simd_normalize_compare(std::span<const uint64_t> a, size_t s, std::span<const uint64_t> b) {
  support::check_invariant(s <= a.size(), "extent comparison starts past the end");
  // The length test comes first, so std::equal never reads past the end of a.
  return b.size() == a.size() - s && std::equal(b.begin(), b.end(), a.begin() + static_cast<ptrdiff_t>(s));
}

// Scales each row by 1 / sqrt(epsilon + mean of squares) without subtracting a mean. The row {3,
// 4} with epsilon 0 has mean square 12.5, so it becomes about {0.849, 1.131} before scaling. The
// shape refusals all come before the first write to y, so a refused call leaves the destination as
// it was.
ep::EpResult<void> rms_norm_core(std::span<const float> x, std::span<const uint64_t> dims, std::span<const float> scale,
                                 std::span<const uint64_t> scale_dims, float epsilon, int64_t axis, float* y) {
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    return ep::kernel_failed(fmt::format("RMSNormalization: axis {} out of range for rank {}", axis, rank));
  const size_t ua = static_cast<size_t>(a);
  const uint64_t n = extent_product(dims, ua, dims.size());
  if (n == 0) return ep::kernel_failed("RMSNormalization: empty normalization axis");
  // The stride loop subtracts the scale rank from X's rank in unsigned arithmetic, which would
  // wrap if the scale had more axes.
  if (scale_dims.size() > dims.size())
    return ep::kernel_failed(
        fmt::format("RMSNormalization: scale rank {} exceeds X rank {}", scale_dims.size(), dims.size()));
  // Scale stride per axis of X: its own row-major stride where its extent is
  // not 1, 0 on its extent-1 axes and on the leading axes it lacks.
  std::vector<uint64_t> strides(dims.size(), 0);
  uint64_t stride = 1;
  // Axes are aligned from the right. For X [2, 3, 4] and scale [3, 1], the last axis gets stride 0
  // and the middle one stride 1, giving [0, 1, 0].
  for (size_t j = scale_dims.size(); j-- > 0;) {
    const size_t xi = dims.size() - scale_dims.size() + j;
    const uint64_t e = scale_dims[j];
    if (e != 1 && e != dims[xi])
      return ep::kernel_failed(fmt::format("RMSNormalization: scale shape {} not broadcastable to X shape {}",
                                           shape_text(scale_dims), shape_text(dims)));
    strides[xi] = e == 1 ? 0 : stride;
    stride *= e;
  }
  const uint64_t expected = extent_product(scale_dims, 0, scale_dims.size());
  // The offsets below are derived from the scale's shape, so its element count has to agree with
  // that shape before anything is read.
  if (scale.size() != expected)
    return ep::kernel_failed(fmt::format("RMSNormalization: scale has {} elements, expected {} for shape {}",
                                         scale.size(), expected, shape_text(scale_dims)));
  const uint64_t rows = x.size() / n;
  support::check_invariant(rows * n == x.size(), "rms norm input is not a whole number of rows");

  // No rows (a zero extent before the axis): nothing to size by the row length.
  if (rows == 0) return {};
  const float fn = static_cast<float>(n);
  const RowKernels& k = row_kernels();
  // When the scale has exactly the row's shape, no offsets are needed and the whole row goes to
  // the vector kernel. Other broadcastable shapes take the slower loop below, even if they pick
  // the same values.
  if (simd_normalize_compare(dims, ua, scale_dims)) {
    for_row_blocks(rows, n, [&](uint64_t first, uint64_t end) {
      for (uint64_t r = first; r < end; ++r) {
        const float* row = x.data() + r * n;
        const float rho = 1.0f / std::sqrt(epsilon + k.sum_of_squares(row, n) / fn);
        k.normalize(row, y + r * n, scale.data(), rho, n);
      }
    });
    return {};
  }
  // General broadcast: scale offsets of the row positions, plus the offset
  // of each row's leading coordinates.
  std::vector<uint64_t> tail(n);
  // Splits position j into coordinates, last axis first, and sums their strides. With X [2, 3, 4],
  // axis 1 and strides [0, 1, 0], j = 5 has coordinates (1, 1) and offset 1. The table is the same
  // for each row, so it is built once. The row extents are non-zero because n is.
  for (uint64_t j = 0; j < n; ++j) {
    uint64_t rem = j, off = 0;
    for (size_t d = dims.size(); d-- > ua;) {
      off += (rem % dims[d]) * strides[d];
      rem /= dims[d];
    }
    tail[j] = off;
  }
  for_row_blocks(rows, n, [&](uint64_t first, uint64_t end) {
    for (uint64_t r = first; r < end; ++r) {
      // The same split for the axes before the row. With X [2, 3, 4], axis 1 and scale [2, 1, 4],
      // the strides are [4, 0, 1], so row 1 starts at scale offset 4.
      uint64_t rem = r, lead = 0;
      for (size_t d = ua; d-- > 0;) {
        lead += (rem % dims[d]) * strides[d];
        rem /= dims[d];
      }
      const float* row = x.data() + r * n;
      float* out = y + r * n;
      const float rho = 1.0f / std::sqrt(epsilon + k.sum_of_squares(row, n) / fn);
      for (uint64_t j = 0; j < n; ++j) {
        const uint64_t at = lead + tail[j];
        support::check_invariant(at < scale.size(), "rms norm scale offset past the scale");
        out[j] = (rho * row[j]) * scale[at];
      }
    }
  });
  return {};
}

// Despite its name it returns strides, one per input axis, with 0 where the skip repeats. A skip
// [2, 1, 4] against input [2, 3, 4] gives [4, 0, 1], and a scalar skip gives zeros throughout. It
// looks at shapes only, not at the skip's element count.
ep::EpResult<std::vector<int64_t>> skip_simplified_layer_norm_shapes(std::span<const uint64_t> skip_dims,
                                                                     std::span<const uint64_t> input_dims) {
  auto refuse = [&] {
    return ep::kernel_failed(fmt::format("{}: skip shape {} is not broadcastable to input shape {}",
                                         "SkipSimplifiedLayerNormalization", shape_text(skip_dims),
                                         shape_text(input_dims)));
  };
  // Must precede the loop, where the rank difference is taken in unsigned arithmetic.
  if (skip_dims.size() > input_dims.size()) return refuse();
  std::vector<int64_t> strides(input_dims.size(), 0);
  int64_t stride = 1;
  for (size_t j = skip_dims.size(); j-- > 0;) {
    const size_t xi = input_dims.size() - skip_dims.size() + j;
    const uint64_t e = skip_dims[j];
    if (e != 1 && e != input_dims[xi]) return refuse();
    strides[xi] = e == 1 ? 0 : stride;
    // An extent of 1 leaves the running stride unchanged, so the next axis to the left still steps
    // over the right number of values.
    stride *= static_cast<int64_t>(e);
  }
  return strides;
}

}  // namespace norm

namespace {

using norm::row_kernels;

// An optional input as f32 values; none when it carries no data.
ep::EpResult<std::optional<ep::F32Values>> optional_f32(std::span<const ep::TensorView> inputs, size_t index,
                                                        std::string_view op) {
  const ep::TensorView* v = optional_input(inputs, index);
  // An absent input is a success holding an empty optional, apart from a failed conversion.
  // Callers therefore test the result first and the optional inside it second.
  if (v == nullptr) return std::optional<ep::F32Values>();
  auto values = v->to_f32_values(op);
  if (!values) return tl::unexpected(values.error());
  return std::optional<ep::F32Values>(std::move(*values));
}

// The span only borrows, so v has to outlive it.
std::optional<std::span<const float>> span_of(const std::optional<ep::F32Values>& v) {
  if (!v) return std::nullopt;
  return v->span();
}

// ---- LayerNormalization ----

class LayerNormalizationKernel final : public FrontEndKernel<LayerNormalizationKernel> {
 public:
  static constexpr std::string_view kOp = "LayerNormalization";
  LayerNormalizationKernel(int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}
  // A row's statistics are taken before the row is written, and each row
  // is written only over itself, so Y may take over X's buffer.
  bool can_compute_in_place(size_t input_index) const override { return input_index == 0; }

  // Reads the operands, lets layer_norm_geometry settle the row length, then picks where the rows
  // are written. Outputs are Y, then optionally the mean and the inverse standard deviation, with
  // one value per row.
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    // The unconditional uses of inputs[0], inputs[1] and outputs[0] below rely on this check.
    if (auto r = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    auto x = inputs[0].to_f32_values(kOp);
    if (!x) return tl::unexpected(x.error());
    auto scale = inputs[1].to_f32_values(kOp);
    if (!scale) return tl::unexpected(scale.error());
    auto bias = optional_f32(inputs, 2, kOp);
    if (!bias) return tl::unexpected(bias.error());
    auto n = norm::layer_norm_geometry(x->size(), inputs[0].shape, scale->size(),
                                       *bias ? std::optional<uint64_t>((*bias)->size()) : std::nullopt, axis_);
    if (!n) return tl::unexpected(n.error());
    const uint64_t rows = x->size() / *n;
    const float* b = *bias ? (*bias)->data() : nullptr;
    // Statistics nobody asked for get an empty vector and a null pointer, which tells
    // layer_norm_rows to skip the store.
    std::vector<float> mean(outputs.size() >= 2 ? rows : 0), inv(outputs.size() >= 3 ? rows : 0);
    float* mean_out = outputs.size() >= 2 ? mean.data() : nullptr;
    float* inv_out = outputs.size() >= 3 ? inv.data() : nullptr;
    // Straight into a Float32 output that shares no memory with the inputs;
    // otherwise through scratch and the converting writer.
    // The values as read: a borrowed input's own elements, or a private
    // converted copy that nothing else can overlap.
    std::pair<uintptr_t, uintptr_t> ranges[3] = {ep::f32_byte_range(x->span()), ep::f32_byte_range(scale->span()), {0, 0}};
    // Counts the filled entries, so the {0, 0} placeholder stays out of the overlap test when
    // there is no bias.
    size_t used = 2;
    if (*bias) ranges[used++] = ep::f32_byte_range((*bias)->span());
    // Y over X's own elements (the session's in-place binding) is written
    // row by row in place; Y apart from every input, directly.
    const bool over_x = x->size() > 0 && outputs[0].base_as<float>() == x->data() &&
                        ep::output_view_disjoint_from_inputs(outputs[0], x->size(), std::span(ranges + 1, used - 1));
    // The over_x test leaves X out of its ranges, since that overlap is the wanted one, but still
    // demands that Y miss scale and bias, which later rows read again. A Y that starts elsewhere
    // inside X matches neither condition and goes through scratch.
    if (over_x || ep::output_view_disjoint_from_inputs(outputs[0], x->size(), std::span(ranges, used))) {
      // The view is validated before rows are written through its raw base pointer.
      if (auto r = outputs[0].validate(); !r) return r;
      norm::layer_norm_rows(x->data(), rows, *n, scale->data(), b, epsilon_, outputs[0].base_as<float>(), mean_out,
                            inv_out);
    } else {
      std::vector<float> y(x->size());
      norm::layer_norm_rows(x->data(), rows, *n, scale->data(), b, epsilon_, y.data(), mean_out, inv_out);
      if (auto r = outputs[0].write_from_f32(kOp, y); !r) return r;
    }
    // These values were collected during the row pass, so they hold even when Y has replaced X by
    // now.
    if (outputs.size() >= 2)
      if (auto r = outputs[1].write_from_f32(kOp, mean); !r) return r;
    if (outputs.size() >= 3)
      if (auto r = outputs[2].write_from_f32(kOp, inv); !r) return r;
    return {};
  }

 private:
  // Kept as given, possibly negative; it can be resolved only against the rank of the X that a run
  // brings.
  int64_t axis_;
  float epsilon_;
};

// ---- RMSNormalization and SimplifiedLayerNormalization ----

template <bool kSimplified>
class RmsFamilyKernel final : public FrontEndKernel<RmsFamilyKernel<kSimplified>> {
 public:
  // The template flag selects the operator name used in messages, the output dtype rule and
  // whether a second output is filled.
  static constexpr std::string_view kOp = kSimplified ? "SimplifiedLayerNormalization" : "RMSNormalization";
  RmsFamilyKernel(int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    // Only RMSNormalization ties Y's dtype to X's. The simplified form lets the converting writer
    // produce whichever float type the output has.
    if (!kSimplified && outputs[0].dtype != inputs[0].dtype)
      return ep::kernel_failed(fmt::format("RMSNormalization: output dtype {} must match X dtype {}",
                                           outputs[0].dtype, inputs[0].dtype));
    auto x = inputs[0].to_f32_values(kOp);
    if (!x) return tl::unexpected(x.error());
    auto scale = inputs[1].to_f32_values(kOp);
    if (!scale) return tl::unexpected(scale.error());
    const auto& dims = inputs[0].shape;
    // Straight into a Float32 output apart from both inputs; otherwise
    // through scratch and the converting writer.
    const std::pair<uintptr_t, uintptr_t> ranges[2] = {ep::f32_byte_range(x->span()), ep::f32_byte_range(scale->span())};
    if (ep::output_view_disjoint_from_inputs(outputs[0], x->size(), ranges)) {
      if (auto r = outputs[0].validate(); !r) return r;
      // The axis and scale shape are checked inside the core, ahead of its first write, so it can
      // be handed the output's memory directly.
      auto done = norm::rms_norm_core(x->span(), dims, scale->span(), inputs[1].shape, epsilon_, axis_,
                                      outputs[0].base_as<float>());
      if (!done) return done;
    } else {
      std::vector<float> y(x->size());
      auto done = norm::rms_norm_core(x->span(), dims, scale->span(), inputs[1].shape, epsilon_, axis_, y.data());
      if (!done) return done;
      if (auto r = outputs[0].write_from_f32(kOp, y); !r) return r;
    }
    // The core returns no per-row factor, so the second output derives it again with the same
    // formula: one inverse root mean square per row.
    if (kSimplified && outputs.size() >= 2) {
      // The core accepted the axis and a non-empty row, so both are valid.
      const int64_t rank = static_cast<int64_t>(dims.size());
      // Resolves a negative axis as the core does; rank 3 with axis -1 gives 2.
      const size_t a = static_cast<size_t>(axis_ < 0 ? axis_ + rank : axis_);
      const uint64_t n = norm::extent_product(dims, a, dims.size());
      const uint64_t rows = x->size() / n;
      std::vector<float> inv(rows);
      for (uint64_t r = 0; r < rows; ++r)
        inv[r] = 1.0f / std::sqrt(epsilon_ + row_kernels().sum_of_squares(x->data() + r * n, n) / static_cast<float>(n));
      if (auto r = outputs[1].write_from_f32(kOp, inv); !r) return r;
    }
    return {};
  }

 private:
  int64_t axis_;
  float epsilon_;
};

// ---- SkipLayerNormalization ----

constexpr float kSkipLayerNormEpsilon = 1e-12f;

// Returns the last extent after checking that the bias has that many elements. The rank test comes
// first because back() on an empty shape is undefined.
ep::EpResult<uint64_t> check_bias_shape(std::span<const uint64_t> x_dims, uint64_t bias_count, std::string_view op) {
  if (x_dims.empty()) return ep::kernel_failed(fmt::format("{}: X must have rank at least 1", op));
  const uint64_t h = x_dims.back();
  if (bias_count != h)
    return ep::kernel_failed(fmt::format("{}: bias has {} elements, expected last dimension {}", op, bias_count, h));
  return h;
}

// Adds X, skip and an optional bias, then layer-normalises the sum over the last axis. gamma and
// beta are the scale and offset of the normalisation, whereas the bias input joins the sum before
// it. Outputs are Y, mean, inverse standard deviation and the sum itself; the last three are
// optional.
class SkipLayerNormalizationKernel final : public FrontEndKernel<SkipLayerNormalizationKernel> {
 public:
  static constexpr std::string_view kOp = "SkipLayerNormalization";
  explicit SkipLayerNormalizationKernel(float epsilon) : epsilon_(epsilon) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{3, 5, 1}, inputs.size(), outputs.size()); !r) return r;
    const ir::DataType t = inputs[0].dtype;
    using enum ir::DataType;
    if (t != Float32 && t != Float16 && t != BFloat16)
      return ep::kernel_failed(
          fmt::format("SkipLayerNormalization: unsupported dtype {}; expected Float16, BFloat16, or Float32", t));
    // A null data pointer marks an omitted optional input, whose dtype is not compared.
    for (const ep::TensorView& v : inputs)
      if (v.data != nullptr && v.dtype != t)
        return ep::kernel_failed(fmt::format("SkipLayerNormalization: input dtypes must all match (got input {})", t));
    for (size_t i = 0; i < outputs.size(); ++i) {
      const ir::DataType o = outputs[i].dtype;
      // The two statistics may stay Float32 beside a narrower input type. With Float16 inputs, the
      // mean may be Float32 or Float16, but Y and the sum must be Float16.
      if (i == 1 || i == 2) {
        if (o != Float32 && o != t)
          return ep::kernel_failed(
              fmt::format("SkipLayerNormalization: output {} must have dtype Float32 or {}, got {}", i, t, o));
      } else if (o != t) {
        return ep::kernel_failed(fmt::format("SkipLayerNormalization: output {} must have dtype {}, got {}", i, t, o));
      }
    }
    auto x = inputs[0].to_f32_values(kOp);
    if (!x) return tl::unexpected(x.error());
    auto skip = inputs[1].to_f32_values(kOp);
    if (!skip) return tl::unexpected(skip.error());
    // The skip does not broadcast here, unlike in SkipSimplifiedLayerNormalization.
    if (inputs[1].shape != inputs[0].shape || skip->size() != x->size())
      return ep::kernel_failed("SkipLayerNormalization: skip must have the same shape as X");
    auto gamma = inputs[2].to_f32_values(kOp);
    if (!gamma) return tl::unexpected(gamma.error());
    auto beta = optional_f32(inputs, 3, kOp);
    if (!beta) return tl::unexpected(beta.error());
    auto bias = optional_f32(inputs, 4, kOp);
    if (!bias) return tl::unexpected(bias.error());
    const auto& dims = inputs[0].shape;
    // add_rows indexes the bias by position in the row, so its length must equal the last extent.
    if (*bias) {
      auto checked = check_bias_shape(dims, (*bias)->size(), kOp);
      if (!checked) return tl::unexpected(checked.error());
    }
    // Axis -1 makes n the last extent. beta takes the place of the layer-norm bias in this check.
    auto n = norm::layer_norm_geometry(x->size(), dims, gamma->size(),
                                       *beta ? std::optional<uint64_t>((*beta)->size()) : std::nullopt, -1);
    if (!n) return tl::unexpected(n.error());
    const uint64_t count = x->size();
    const uint64_t rows = count / *n;
    const float* bias_values = *bias ? (**bias).data() : nullptr;
    // The sum, row by row of the last dimension's n values (the bias has n
    // values too).
    auto add_rows = [&](float* dst) {
      for (uint64_t r = 0; r < rows; ++r) {
        const float* xs = x->data() + r * *n;
        const float* ks = skip->data() + r * *n;
        float* out = dst + r * *n;
        if (bias_values == nullptr) {
          for (uint64_t j = 0; j < *n; ++j) out[j] = xs[j] + ks[j];
        } else {
          // The parentheses fix the rounding order: X and skip are added first, the bias last.
          for (uint64_t j = 0; j < *n; ++j) out[j] = (xs[j] + ks[j]) + bias_values[j];
        }
      }
    };
    std::pair<uintptr_t, uintptr_t> ranges[5] = {ep::f32_byte_range(x->span()), ep::f32_byte_range(skip->span()), ep::f32_byte_range(gamma->span())};
    size_t used = 3;
    if (*beta) ranges[used++] = ep::f32_byte_range((*beta)->span());
    if (*bias) ranges[used++] = ep::f32_byte_range((*bias)->span());
    // Only the filled entries are passed on; the rest of the array is zeroed padding for omitted
    // inputs.
    const std::span<const std::pair<uintptr_t, uintptr_t>> inputs_in(ranges, used);
    const bool y_direct = ep::output_view_disjoint_from_inputs(outputs[0], count, inputs_in);
    const bool sum_wanted = outputs.size() >= 4;
    const bool sum_direct = sum_wanted && ep::output_view_disjoint_from_inputs(outputs[3], count, inputs_in);
    std::vector<float> mean(outputs.size() >= 2 ? rows : 0), inv(outputs.size() >= 3 ? rows : 0);
    float* mean_out = outputs.size() >= 2 ? mean.data() : nullptr;
    float* inv_out = outputs.size() >= 3 ? inv.data() : nullptr;
    // The direct route needs Y and, if requested, the sum to be writable in place. They must not
    // start at the same address either, or normalised rows would replace the sum. If one of them
    // needs conversion, both go through scratch.
    if (y_direct && (!sum_wanted || sum_direct) &&
        (!sum_direct || outputs[3].base_as<float>() != outputs[0].base_as<float>())) {
      // Straight into Float32 outputs: the sum lands in Y itself when nobody
      // asks for it (each row's statistics are taken before the row is
      // normalised over itself).
      if (auto r = outputs[0].validate(); !r) return r;
      if (sum_direct)
        if (auto r = outputs[3].validate(); !r) return r;
      float* y = outputs[0].base_as<float>();
      float* sum = sum_direct ? outputs[3].base_as<float>() : y;
      // The sum of all rows is finished before normalising starts, because layer_norm_rows reads
      // it as its input.
      add_rows(sum);
      norm::layer_norm_rows(sum, rows, *n, gamma->data(), *beta ? (*beta)->data() : nullptr, epsilon_, y, mean_out,
                            inv_out);
    } else {
      std::vector<float> sum(count);
      add_rows(sum.data());
      auto result = norm::layer_norm_core(sum, dims, gamma->span(), span_of(*beta), epsilon_, -1);
      if (!result) return tl::unexpected(result.error());
      if (auto r = outputs[0].write_from_f32(kOp, result->y); !r) return r;
      // Takes over the core's vectors, so the statistics writes below serve both routes. On this
      // route mean_out and inv_out are not used.
      mean = std::move(result->mean);
      inv = std::move(result->inv_std_dev);
      // The core wrote into its own y, so sum still holds the values from before normalisation.
      if (sum_wanted)
        if (auto r = outputs[3].write_from_f32(kOp, sum); !r) return r;
    }
    if (outputs.size() >= 2)
      if (auto r = outputs[1].write_from_f32(kOp, mean); !r) return r;
    if (outputs.size() >= 3)
      if (auto r = outputs[2].write_from_f32(kOp, inv); !r) return r;
    return {};
  }

 private:
  float epsilon_;
};

// ---- SkipSimplifiedLayerNormalization ----

class SkipSimplifiedLayerNormalizationKernel final : public FrontEndKernel<SkipSimplifiedLayerNormalizationKernel> {
 public:
  static constexpr std::string_view kOp = "SkipSimplifiedLayerNormalization";
  explicit SkipSimplifiedLayerNormalizationKernel(float epsilon) : epsilon_(epsilon) {}

  // Adds X, a broadcast skip and an optional bias, then divides each row of the last axis by its
  // root mean square and multiplies by gamma. Sum and normalisation run one row at a time, so a
  // single row of scratch is enough when the sum is not an output.
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{3, 4, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs.size() > 4)
      return ep::kernel_failed(fmt::format("{}: expected at most 4 outputs, got {}", kOp, outputs.size()));
    auto x = inputs[0].to_f32_values(kOp);
    if (!x) return tl::unexpected(x.error());
    auto skip = inputs[1].to_f32_values(kOp);
    if (!skip) return tl::unexpected(skip.error());
    auto gamma = inputs[2].to_f32_values(kOp);
    if (!gamma) return tl::unexpected(gamma.error());
    auto bias = optional_f32(inputs, 3, kOp);
    if (!bias) return tl::unexpected(bias.error());
    const auto& dims = inputs[0].shape;
    if (dims.empty()) return ep::kernel_failed(fmt::format("{}: input must have rank at least 1", kOp));
    const uint64_t h = dims.back();
    // The row count and the mean square both divide by h.
    if (h == 0) return ep::kernel_failed(fmt::format("{}: hidden (last) dimension must be non-empty", kOp));
    const auto& gdims = inputs[2].shape;
    // gamma must have rank 1 as well as the right length; [1, h] is refused.
    if (gdims.size() != 1 || gdims[0] != h || gamma->size() != h)
      return ep::kernel_failed(fmt::format("{}: gamma must have shape [{}], got {}", kOp, h, shape_text(gdims)));
    if (*bias) {
      const auto& bdims = inputs[3].shape;
      if (bdims.size() != 1 || bdims[0] != h || (*bias)->size() != h)
        return ep::kernel_failed(fmt::format("{}: bias must have shape [{}], got {}", kOp, h, shape_text(bdims)));
    }
    const uint64_t rows = x->size() / h;
    // Shape of the statistics outputs: input [2, 3, 4] gives [2, 3, 1], one value for each of the
    // 6 rows.
    std::vector<uint64_t> stat_dims = dims;
    stat_dims.back() = 1;
    // Optional outputs are recognised by shape. One whose shape differs from the expected one is
    // left unwritten and raises no error.
    const bool want_mean = outputs.size() > 1 && outputs[1].shape == stat_dims;
    const bool want_inv = outputs.size() > 2 && outputs[2].shape == stat_dims;
    const bool want_sum = outputs.size() > 3 && outputs[3].shape == dims;

    auto strides = norm::skip_simplified_layer_norm_shapes(inputs[1].shape, dims);
    if (!strides) return tl::unexpected(strides.error());

    // A last stride of 1 means the skip has h consecutive values per row. Otherwise it is 0 and
    // one value repeats along the row, which also covers h = 1 and a scalar skip.
    const bool skip_contiguous_rows = (*strides).back() == 1;
    const float* b = *bias ? (*bias)->data() : nullptr;
    const norm::RowKernels& k = row_kernels();
    std::pair<uintptr_t, uintptr_t> ranges[4] = {ep::f32_byte_range(x->span()), ep::f32_byte_range(skip->span()), ep::f32_byte_range(gamma->span())};
    size_t used = 3;
    if (*bias) ranges[used++] = ep::f32_byte_range((*bias)->span());
    // Y straight into a Float32 output apart from the inputs; otherwise
    // through scratch and the converting writer.
    const bool y_direct = ep::output_view_disjoint_from_inputs(outputs[0], x->size(), std::span(ranges, used));
    if (y_direct)
      if (auto r = outputs[0].validate(); !r) return r;
    // Left empty on the direct route, where y points at the output itself.
    std::vector<float> y_scratch(y_direct ? 0 : x->size());
    float* y = y_direct ? outputs[0].base_as<float>() : y_scratch.data();
    std::vector<float> sums(want_sum ? x->size() : 0);
    std::vector<float> inv(want_inv ? rows : 0);
    // Rows in order on the calling thread, with a row of scratch for the sum
    // (when it is not an output) and for a skip that repeats one value along
    // the row.
    const size_t lead = dims.size() - 1;
    {
      // Both buffers hold one row and are reused, which ties the loop to handling rows one after
      // another.
      std::vector<float> sum_scratch(want_sum ? 0 : h), skip_row(skip_contiguous_rows ? 0 : h);
      for (uint64_t r = 0; r < rows; ++r) {
        // The skip offset of the row's leading coordinates.
        int64_t skip_off = 0;
        // Splits the row number into leading coordinates, last of them first. With input [2, 3, 4]
        // and strides [4, 0, 1], row 4 is (1, 1): 1 * 0 + 1 * 4 gives offset 4.
        for (uint64_t d = lead, rest = r; d-- > 0;) {
          skip_off += static_cast<int64_t>(rest % dims[d]) * (*strides)[d];
          rest /= dims[d];
        }
        const float* srow;
        if (skip_contiguous_rows) {
          srow = skip->data() + skip_off;
        } else {
          // The kernel reads h skip values, so the single value is spread over a full row first.
          std::fill(skip_row.begin(), skip_row.end(), (*skip)[static_cast<uint64_t>(skip_off)]);
          srow = skip_row.data();
        }
        float* sum_row = want_sum ? sums.data() + r * h : sum_scratch.data();
        // One pass fills sum_row and returns the sum of its squares, so it must run before
        // normalize reads that row. b is null without a bias.
        const float s = k.skip_sumsq(x->data() + r * h, srow, b, sum_row, h);
        // A sum row {1, 7} has squares adding to 50 and h = 2. With epsilon 0 the factor is 1 /
        // sqrt(25) = 0.2, and the row becomes {0.2, 1.4} before gamma.
        const float f = 1.0f / std::sqrt(epsilon_ + s / static_cast<float>(h));
        if (want_inv) inv[r] = f;
        k.normalize(sum_row, y + r * h, gamma->data(), f, h);
      }
    }
    // Converting writes wait until the row loop has finished reading the inputs.
    if (!y_direct)
      if (auto r = outputs[0].write_from_f32(kOp, y_scratch); !r) return r;
    // No mean is subtracted in the RMS form, so a requested mean output is filled with zeros.
    if (want_mean)
      if (auto r = outputs[1].write_from_f32(kOp, std::vector<float>(rows, 0.0f)); !r) return r;
    if (want_inv)
      if (auto r = outputs[2].write_from_f32(kOp, inv); !r) return r;
    if (want_sum)
      if (auto r = outputs[3].write_from_f32(kOp, sums); !r) return r;
    return {};
  }

 private:
  float epsilon_;
};

// ---- factories ----

ep::EpResult<std::unique_ptr<ep::Kernel>> build_layer_norm(const KernelBuildArgs& a) {
  // Without attributes the kernel normalises the last axis with epsilon 1e-5. The axis is not
  // checked here, because no rank is known yet.
  return std::unique_ptr<ep::Kernel>(std::make_unique<LayerNormalizationKernel>(
      int_attribute(a.node, "axis").value_or(-1), float_attribute(a.node, "epsilon").value_or(1e-5f)));
}
ep::EpResult<std::unique_ptr<ep::Kernel>> build_simplified(const KernelBuildArgs& a) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<RmsFamilyKernel<true>>(
      int_attribute(a.node, "axis").value_or(-1), float_attribute(a.node, "epsilon").value_or(1e-5f)));
}
ep::EpResult<std::unique_ptr<ep::Kernel>> build_rms(const KernelBuildArgs& a) {
  // An absent stash_type is accepted; an explicit value other than 1 stops creation.
  if (auto stash = int_attribute(a.node, "stash_type"); stash && *stash != 1)
    return ep::kernel_failed(fmt::format("RMSNormalization: stash_type {} unsupported (only 1 = float)", *stash));
  return std::unique_ptr<ep::Kernel>(std::make_unique<RmsFamilyKernel<false>>(
      int_attribute(a.node, "axis").value_or(-1), float_attribute(a.node, "epsilon").value_or(1e-5f)));
}
ep::EpResult<std::unique_ptr<ep::Kernel>> build_skip(const KernelBuildArgs& a) {
  // Only epsilon is read, since the axis is fixed to the last one. The default is 1e-12, far below
  // the 1e-5 used by the other builders.
  return std::unique_ptr<ep::Kernel>(std::make_unique<SkipLayerNormalizationKernel>(
      float_attribute(a.node, "epsilon").value_or(kSkipLayerNormEpsilon)));
}
ep::EpResult<std::unique_ptr<ep::Kernel>> build_skip_simplified(const KernelBuildArgs& a) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<SkipSimplifiedLayerNormalizationKernel>(
      float_attribute(a.node, "epsilon").value_or(1e-5f)));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> layer_normalization_kernel_factory() {
  return make_front_end_factory(&build_layer_norm, 1);
}
std::unique_ptr<ep::KernelFactory> simplified_layer_normalization_kernel_factory() {
  return make_front_end_factory(&build_simplified, 1);
}
// The 23 matches the ONNX opset that introduced RMSNormalization; the other factories here pass 1.
std::unique_ptr<ep::KernelFactory> rms_normalization_kernel_factory() { return make_front_end_factory(&build_rms, 23); }
std::unique_ptr<ep::KernelFactory> skip_layer_normalization_kernel_factory() {
  return make_front_end_factory(&build_skip, 1);
}
std::unique_ptr<ep::KernelFactory> skip_simplified_layer_normalization_kernel_factory() {
  return make_front_end_factory(&build_skip_simplified, 1);
}

}  // namespace ostrel::cpu
