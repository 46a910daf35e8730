#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"
#include "ostrel/ep_cpu/kernels/matmul/half_gemv.h"
#include "ostrel/ep_cpu/kernels/matmul/transposed_view_rows.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

constexpr Arity kMatMulArity{2, 2, 1};
constexpr Arity kFusedArity{3, 3, 1};

ep::EpError broadcast_failure(std::span<const uint64_t> from, std::span<const uint64_t> to) {
  GemmError e{GemmError::Kind::Broadcast};
  e.shape_a.assign(from.begin(), from.end());
  e.shape_b.assign(to.begin(), to.end());
  return gemm_failure(e);
}

// Element strides of a row-major `bias` read at every index of `out` (0 on
// axes where the bias has extent 1), or none when the bias does not
// broadcast to `out`. Leading bias axes beyond the output's rank must be 1.
std::optional<std::vector<uint64_t>> broadcast_strides(std::span<const uint64_t> bias,
                                                       std::span<const uint64_t> out) {
  const size_t extra = bias.size() > out.size() ? bias.size() - out.size() : 0;
  for (size_t i = 0; i < extra; ++i) {
    if (bias[i] != 1) return std::nullopt;
  }
  std::vector<uint64_t> strides(out.size(), 0);
  uint64_t step = 1;
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t axis = out.size() - 1 - i;
    if (i + extra >= bias.size()) break;  // bias has no such axis: broadcast
    const uint64_t extent = bias[bias.size() - 1 - i];
    if (extent != out[axis] && extent != 1) return std::nullopt;
    strides[axis] = extent == 1 ? 0 : step;
    step *= extent;
  }
  return strides;
}

// r[i] += bias at the output index of i, for every output position in
// row-major order. The caller has checked that r holds the output's count.
void add_broadcast(std::span<float> r, std::span<const float> bias, std::span<const uint64_t> out,
                   std::span<const uint64_t> strides) {
  if (r.empty()) return;
  std::vector<uint64_t> index(out.size(), 0);
  uint64_t offset = 0;
  for (float& v : r) {
    v += bias[offset];
    for (size_t axis = out.size(); axis-- > 0;) {
      if (++index[axis] < out[axis]) {
        offset += strides[axis];
        break;
      }
      offset -= strides[axis] * (out[axis] - 1);
      index[axis] = 0;
    }
  }
}

// Adds `bias` broadcast to the output's shape into r. An r whose length is
// not the output's count is left alone: the store refuses it afterwards.
EpResult<void> add_bias(std::span<float> r, const ep::F32Values& bias, const TensorView& bias_view,
                        const TensorViewMut& out) {
  auto strides = broadcast_strides(bias_view.shape, out.shape);
  if (!strides) return tl::unexpected(broadcast_failure(bias_view.shape, out.shape));
  auto count = out.checked_numel();
  if (!count || *count != r.size()) return {};
  add_broadcast(r, bias.span(), out.shape, *strides);
  return {};
}

// bias[c] added to element row·L + c of every complete row of L elements.
void add_row_bias(std::span<float> r, std::span<const float> bias, uint64_t row_len) {
  if (row_len == 0) return;
  const uint64_t cols = std::min<uint64_t>(bias.size(), row_len);
  for (uint64_t start = 0; r.size() - start >= row_len; start += row_len) {
    for (uint64_t c = 0; c < cols; ++c) r[start + c] += bias[c];
  }
}

// A single-precision product stored into its output, a row bias (bias[c]
// to column c of every row) added first where one is given; a dense
// half-precision output takes the bias in slices of whole rows over the
// pool and is narrowed the same way (one thread did both for a speech
// encoder's projections while the pool waited).
EpResult<void> store_product(const TensorViewMut& out, std::vector<float>& r, std::span<const float> row_bias,
                             uint64_t row_len, std::string_view op) {
  if (!row_bias.empty() && row_len != 0) {
    float* values = r.data();
    const uint64_t rows = r.size() / row_len;
    split_flat_run(rows, row_len, [&](uint64_t first, uint64_t end) {
      add_row_bias(std::span<float>(values + first * row_len, (end - first) * row_len), row_bias, row_len);
    });
  }
  return write_f32_values(out, r, op);
}

EpResult<void> output_count_mismatch(uint64_t count, uint64_t total) {
  return ep::kernel_failed(
      fmt::format("MatMul: output element count {} does not match result length {}", count, total));
}

// The output's own memory, when the product may be written there (none when
// it must go through a staged copy); an output of another element count is
// refused.
EpResult<std::optional<std::span<float>>> product_output(std::initializer_list<const TensorView*> reads,
                                                          const TensorViewMut& out, uint64_t total) {
  if (!matmul_output_writable(reads, out)) return std::nullopt;
  auto dst = direct_output(out);
  if (!dst) return tl::unexpected(std::move(dst.error()));
  if (dst->size() != total) return tl::unexpected(output_count_mismatch(dst->size(), total).error());
  return *dst;
}

// A of rank 2 or more holding one row: every extent but the last is 1.
bool is_single_row(std::span<const uint64_t> shape) {
  return shape.size() >= 2 && std::all_of(shape.begin(), shape.end() - 1, [](uint64_t d) { return d == 1; });
}

// A x B into `out` by MatMul's roads (FusedMatMulBias takes them for a B
// read through a view).
EpResult<void> matmul_into(MatMulState& state, const TensorView& a, const TensorView& b, const TensorViewMut& out);

}  // namespace

EpResult<void> run_matmul_op(const MatMulKernel& kernel, std::span<const TensorView> inputs,
                             std::span<TensorViewMut> outputs) {
  if (auto ok = check_arity("MatMul", kMatMulArity, inputs.size(), outputs.size()); !ok) return ok;
  return matmul_into(kernel.state(), inputs[0], inputs[1], outputs[0]);
}

namespace {

EpResult<void> matmul_into(MatMulState& state, const TensorView& a, const TensorView& b, const TensorViewMut& out) {
  const bool own = gemm_backend_override();
  auto plan = matmul_view_plan(a, b);
  if (!plan) return tl::unexpected(std::move(plan.error()));

  // One row times a constant Float16 weight (decode): a matrix-vector
  // product over the weight's transposed half-precision copy.
  if (!own && plan->m == 1 && plan->batch == 1 && plan->b_rank == 2 && b.dtype == ir::DataType::Float16) {
    if (auto wt = single_row_half_weight(state, b, plan->k, plan->n)) {
      auto av = matmul_weight_f32(state, 0, a, "MatMul");
      if (!av) return tl::unexpected(std::move(av.error()));
      std::vector<float> y(plan->n, 0.0f);
      half_gemv_decode(av->span(), *wt, y, plan->k, plan->n);
      return out.write_from_f32("MatMul", y);
    }
  }

  // Two Float16 or two BFloat16 operands: the half GEMM, reading them in
  // place (a constant strided Float16 weight through its contiguous copy).
  auto half = matmul_half_dispatch(a, b, *plan);
  if (!half) half = matmul_half_strided_weight(state, a, b, *plan);
  if (half) {
    if (!*half) return tl::unexpected(std::move(half->error()));
    return out.write_from_f32("MatMul", **half);
  }

  // One row times a transposed view (attention keys read through their
  // Transpose): B's columns are read where they lie instead of B being
  // copied into row-major order first. A view that fails its access check
  // takes the copying road, which reports it.
  if (!own && !state.is_constant(1) && reads_transposed_view_rows(b, *plan) && b.check_access()) {
    auto av = matmul_weight_f32(state, 0, a, "MatMul");
    if (!av) return tl::unexpected(std::move(av.error()));
    auto dst = product_output({&a, &b}, out, plan->total);
    if (!dst) return tl::unexpected(std::move(dst.error()));
    if (*dst) {
      matmul_transposed_view_rows(av->span(), b, *plan, **dst);
      return {};
    }
    std::vector<float> r(plan->total);
    matmul_transposed_view_rows(av->span(), b, *plan, r);
    return out.write_from_f32("MatMul", r);
  }

  // Attention heads split out of a projection (keys through their
  // Transpose, values as they lie): each head's matrix is read in place,
  // where a row-major copy of all of them would cost more than the products.
  if (!own && !state.is_constant(1) && plan->batch > 1 && plan->m >= 2) {
    if (auto sb = strided_view_b(b)) {
      auto av = matmul_weight_f32(state, 0, a, "MatMul");
      if (!av) return tl::unexpected(std::move(av.error()));
      auto dst = product_output({&a, &b}, out, plan->total);
      if (!dst) return tl::unexpected(std::move(dst.error()));
      if (*dst) {
        if (matmul_f32_strided_b(av->span(), sb->operand(), *plan, **dst)) return {};
      } else {
        std::vector<float> r(plan->total);
        if (matmul_f32_strided_b(av->span(), sb->operand(), *plan, r)) return out.write_from_f32("MatMul", r);
      }
    }
  }

  // Other products of a transposed view read B row-major: copied with the
  // Transpose kernel's tiles rather than element by element.
  std::optional<std::vector<float>> b_rows;
  TensorView b_dense;
  if (!own && !state.is_constant(1)) b_rows = permuted_view_rows(b);
  if (b_rows) {
    b_dense = TensorView::contiguous(b_rows->data(), b_rows->size() * sizeof(float), ir::DataType::Float32,
                                     b.shape, b.device);
  }
  const TensorView& b_read = b_rows ? b_dense : b;

  auto dst = product_output({&a, &b_read}, out, plan->total);
  if (!dst) return tl::unexpected(std::move(dst.error()));
  if (*dst) {
    if (plan->total == 0) return {};
    auto av = matmul_weight_f32(state, 0, a, "MatMul");
    if (!av) return tl::unexpected(std::move(av.error()));
    auto bv = matmul_weight_f32(state, 1, b_read, "MatMul");
    if (!bv) return tl::unexpected(std::move(bv.error()));
    auto r = matmul_f32(av->span(), bv->span(), *plan, own, &state.weights, **dst);
    if (!r) return tl::unexpected(gemm_failure(r.error()));
    return {};
  }
  auto r = matmul_compute(state, a, b_read, *plan, own, "MatMul");
  if (!r) return tl::unexpected(std::move(r.error()));
  return store_product(out, *r, {}, plan->n, "MatMul");
}

}  // namespace

EpResult<void> MatMulKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  return run_matmul_op(*this, inputs, outputs);
}

namespace {

// Negative values become +0; NaN and -0 stay as they are: the Relu
// operator's loop, split as its flat runs are.
void rectify(std::span<float> r) {
  const auto relu = act::activation_loops().relu;
  float* d = r.data();
  split_flat_run(r.size(), 1, [&](uint64_t first, uint64_t end) { relu(d + first, d + first, end - first); });
}

}  // namespace

EpResult<void> FusedGemmKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "FusedGemm";
  const bool own = gemm_backend_override();
  if (auto ok = check_arity(kOp, kFusedArity, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView& c_view = inputs[2];
  const TensorViewMut& out = outputs[0];
  auto plan = matmul_view_plan(a, b);
  if (!plan) return tl::unexpected(std::move(plan.error()));
  // A bias of one output row over single-precision operands, with an output
  // the product may write: the product straight into it, the bias added
  // after the whole product as the step below adds it, then rectified in
  // place. The same values without the result's copy and two serial passes,
  // which on a pool of threads can take as long as the product itself.
  const bool row_bias = !own && c_view.shape.size() == 1 && !out.shape.empty() && c_view.shape[0] == out.shape.back() &&
                        c_view.shape[0] == plan->n && a.dtype == ir::DataType::Float32 &&
                        b.dtype == ir::DataType::Float32 && out.checked_numel() == plan->total;
  if (row_bias && matmul_output_writable({&a, &b, &c_view}, out)) {
    auto c = c_view.to_f32_values(kOp);
    if (!c) return tl::unexpected(std::move(c.error()));
    auto dst = direct_output(out);
    if (!dst) return tl::unexpected(std::move(dst.error()));
    auto av = matmul_weight_f32(state(), 0, a, kOp);
    if (!av) return tl::unexpected(std::move(av.error()));
    auto bv = matmul_weight_f32(state(), 1, b, kOp);
    if (!bv) return tl::unexpected(std::move(bv.error()));
    auto written = fused_matmul_bias_direct(state().weights, a.shape, av->span(), b.shape, bv->span(), *dst,
                                            c->span());
    if (!written) return tl::unexpected(gemm_failure(written.error()));
    rectify(dst->first(*written));
    return {};
  }
  auto r = matmul_compute(state(), a, b, *plan, own, kOp);
  if (!r) return tl::unexpected(std::move(r.error()));
  auto c = c_view.to_f32_values(kOp);
  if (!c) return tl::unexpected(std::move(c.error()));
  if (auto ok = add_bias(*r, *c, c_view, out); !ok) return ok;
  rectify(*r);
  return out.write_from_f32(kOp, *r);
}

EpResult<void> FusedMatMulBiasKernel::execute(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "FusedMatMulBias";
  const bool own = gemm_backend_override();
  if (auto ok = check_arity(kOp, kFusedArity, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView& bias_view = inputs[2];
  const TensorViewMut& out = outputs[0];
  // One row times a constant Float16 weight (decode), as in MatMul.
  if (!own && b.dtype == ir::DataType::Float16 && b.shape.size() == 2 && is_single_row(a.shape) &&
      a.shape.back() == b.shape[0]) {
    const uint64_t k = a.shape.back(), n = b.shape[1];
    if (auto wt = single_row_half_weight(state(), b, k, n)) {
      auto av = matmul_weight_f32(state(), 0, a, kOp);
      if (!av) return tl::unexpected(std::move(av.error()));
      auto bias = bias_view.to_f32_values(kOp);
      if (!bias) return tl::unexpected(std::move(bias.error()));
      std::vector<float> y(n, 0.0f);
      half_gemv_decode(av->span(), *wt, y, k, n);
      if (bias_view.shape.size() == 1 && bias_view.shape[0] == n) {
        for (uint64_t j = 0; j < n; ++j) y[j] += (*bias)[j];
      } else if (auto ok = add_bias(y, *bias, bias_view, out); !ok) {
        return ok;
      }
      return out.write_from_f32(kOp, y);
    }
  }

  auto bias = bias_view.to_f32_values(kOp);
  if (!bias) return tl::unexpected(std::move(bias.error()));
  auto plan = matmul_view_plan(a, b);
  if (!plan) return tl::unexpected(std::move(plan.error()));

  const bool row_bias = bias_view.shape.size() == 1 && !out.shape.empty() && bias_view.shape[0] == out.shape.back();
  // A bias of [1, ..., 1, n] (the residual after a one-token projection) adds
  // the same row to every output row as well, and takes the direct road when
  // the output holds exactly the product of two Float32 operands (half ones
  // take the half GEMM below, whose bits the direct road would not keep).
  const std::span<const uint64_t> bias_shape = bias_view.shape;
  const bool one_row =
      row_bias || (a.dtype == ir::DataType::Float32 && b.dtype == ir::DataType::Float32 && bias_shape.size() > 1 &&
                   bias_shape.size() <= out.shape.size() &&
                   bias_shape.back() == out.shape.back() && out.checked_numel() == plan->total &&
                   std::all_of(bias_shape.begin(), bias_shape.end() - 1, [](uint64_t d) { return d == 1; }));
  // A bias of the output's own shape (a residual that the graph's Add used
  // to add after the product) over single-precision operands, which the
  // product below reads as the copying road does.
  const bool full_bias = !out.shape.empty() && bias_view.shape == out.shape && a.dtype == ir::DataType::Float32 &&
                         b.dtype == ir::DataType::Float32;
  // B read through a view (attention keys through their Transpose, T5's
  // position bias added after the scores): MatMul's roads read it where it
  // lies, rather than copying it element by element into rows and then
  // adding the bias on one thread. The same product, then the same sums.
  if (full_bias && !own && !state().is_constant(1) && !b.is_contiguous() &&
      matmul_output_writable({&a, &b, &bias_view}, out)) {
    auto dst = direct_output(out);
    if (!dst) return tl::unexpected(std::move(dst.error()));
    if (dst->size() == plan->total && bias->span().size() == plan->total) {
      if (auto ok = matmul_into(state(), a, b, out); !ok) return ok;
      float* y = dst->data();
      const float* add = bias->span().data();
      split_flat_run(plan->total, 1, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) y[i] += add[i];
      });
      return {};
    }
  }
  if ((one_row || full_bias) && matmul_output_writable({&a, &b, &bias_view}, out)) {
    auto dst = direct_output(out);
    if (!dst) return tl::unexpected(std::move(dst.error()));
    if (dst->size() < plan->total) {
      return tl::unexpected(gemm_failure(GemmError{GemmError::Kind::FusedOutputLength, dst->size(), plan->total}));
    }
    // A longer output would keep elements the product never wrote.
    if (dst->size() > plan->total) {
      return ep::kernel_failed(
          fmt::format("{}: output element count {} does not match produced {}", kOp, dst->size(), plan->total));
    }
    auto av = matmul_weight_f32(state(), 0, a, kOp);
    if (!av) return tl::unexpected(std::move(av.error()));
    auto bv = matmul_weight_f32(state(), 1, b, kOp);
    if (!bv) return tl::unexpected(std::move(bv.error()));
    // A bias of one product row is added inside the product.
    const bool in_product = bias->span().size() == plan->n;
    auto written = fused_matmul_bias_direct(state().weights, a.shape, av->span(), b.shape, bv->span(), *dst,
                                            in_product ? bias->span() : std::span<const float>());
    if (!written) return tl::unexpected(gemm_failure(written.error()));
    if (in_product) return {};
    if (one_row) {
      add_row_bias(dst->first(*written), bias->span(), out.shape.back());
    } else {
      const std::span<const float> add = bias->span();
      float* y = dst->data();
      for (uint64_t i = 0; i < *written; ++i) y[i] += add[i];
    }
    return {};
  }

  auto r = matmul_compute(state(), a, b, *plan, own, kOp);
  if (!r) return tl::unexpected(std::move(r.error()));
  if (row_bias) return store_product(out, *r, bias->span(), out.shape.back(), kOp);
  if (auto ok = add_bias(*r, *bias, bias_view, out); !ok) return ok;
  return out.write_from_f32(kOp, *r);
}

}  // namespace ostrel::cpu
