// FusedAttention ("com.microsoft"): attention as two matrix products around a
// row softmax, with the MatMul operator's broadcasting of leading axes and an
// optional additive mask broadcast to the scores.
#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/gemm/matmul.h"
#include "ostrel/ep_cpu/gemm/narrow_product.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

constexpr std::string_view kFusedOp = "FusedAttention";

struct Product {
  std::unique_ptr<float[]> owned;
  std::span<float> values;  // `owned`, or the output the product went to
  std::vector<uint64_t> shape;
};

std::pair<uintptr_t, uintptr_t> byte_range(std::span<const float> v) {
  const auto start = reinterpret_cast<uintptr_t>(v.data());
  return {start, start + v.size_bytes()};
}

// a x b under the MatMul rules, both read as f32. The product goes straight
// into `out` when that is a contiguous Float32 output of the product's size
// apart from both operands, else into a new buffer (every route writes each
// element, so it starts uninitialised).
EpResult<Product> matmul_tensors(const TensorView& a, const TensorView& b, const TensorViewMut* out = nullptr) {
  auto plan = matmul_plan(a.shape, b.shape);
  if (!plan) return ep::kernel_failed(plan.error().message());
  auto av = a.to_f32_values("MatMul");
  if (!av) return tl::unexpected(av.error());
  auto bv = b.to_f32_values("MatMul");
  if (!bv) return tl::unexpected(bv.error());
  Product p;
  p.shape = plan->out_batch;
  p.shape.push_back(plan->m);
  p.shape.push_back(plan->n);
  const std::pair<uintptr_t, uintptr_t> operands[] = {byte_range(av->span()), byte_range(bv->span())};
  if (out != nullptr && plan->total != 0 && out->shape == p.shape &&
      ep::output_view_disjoint_from_inputs(*out, plan->total, operands)) {
    p.values = std::span<float>(out->base_as<float>(), plan->total);
  } else {
    p.owned = std::make_unique_for_overwrite<float[]>(plan->total);
    p.values = std::span<float>(p.owned.get(), plan->total);
  }
  auto c = matmul_f32(av->span(), bv->span(), *plan, false, nullptr, p.values);
  if (!c) return ep::kernel_failed(c.error().message());
  return p;
}

EpResult<std::vector<uint64_t>> check_operands(std::span<const uint64_t> a, std::span<const uint64_t> b,
                                               std::string_view label) {
  if (a.size() < 2 || b.size() < 2)
    return ep::kernel_failed(fmt::format("FusedAttention: {} operands must be rank ≥ 2 (got {}, {})", label,
                                         shape_text(a), shape_text(b)));
  if (a[a.size() - 1] != b[b.size() - 2])
    return ep::kernel_failed(fmt::format("FusedAttention: {} contraction mismatch ({} vs {})", label, a[a.size() - 1],
                                         b[b.size() - 2]));
  auto lead = broadcast_shapes(a.first(a.size() - 2), b.first(b.size() - 2));
  if (!lead) return ep::kernel_failed(lead.error().message());
  lead->push_back(a[a.size() - 2]);
  lead->push_back(b[b.size() - 1]);
  return *lead;
}

// Bytes spanned by a view whose strides are all non-negative.
std::pair<uintptr_t, uintptr_t> strided_byte_range(const TensorView& v) {
  uint64_t last = 0;
  for (size_t d = 0; d < v.shape.size(); ++d) last += (v.shape[d] - 1) * static_cast<uint64_t>(v.strides[d]);
  const auto start = reinterpret_cast<uintptr_t>(v.base_as<float>());
  return {start, start + (last + 1) * sizeof(float)};
}

// Element offset of output batch `index` (over `lead`) in an operand whose
// leading axes broadcast to it, right-aligned.
uint64_t lead_offset(const TensorView& v, std::span<const uint64_t> index) {
  const size_t rank = v.shape.size() - 2;
  const size_t shift = index.size() - rank;
  uint64_t off = 0;
  for (size_t d = 0; d < rank; ++d)
    if (v.shape[d] != 1) off += index[shift + d] * static_cast<uint64_t>(v.strides[d]);
  return off;
}

bool all_strides_non_negative(const TensorView& v) {
  for (int64_t s : v.strides)
    if (s < 0) return false;
  return true;
}

// Q, K (or Kᵀ) and V of every head as they lie in their tensors: Float32,
// unit-stride rows, leading axes that Q's cover, and an output of the
// product's shape apart from all three.
struct HeadOperands {
  const float *q, *k, *v;
  float* y;
  uint64_t m, d, t, dv, heads;
  uint64_t lq, lk, lv;  // row strides
  bool kt_rows;         // Kᵀ's rows contiguous (else K's rows)
};

std::optional<HeadOperands> head_operands(const TensorView& q, const TensorView& kt, const TensorView& v,
                                          const TensorViewMut& out, std::span<const uint64_t> lead) {
  for (const TensorView* x : {&q, &kt, &v})
    if (x->dtype != ir::DataType::Float32 || x->shape.size() < 3 || !all_strides_non_negative(*x) ||
        !x->check_access())
      return std::nullopt;
  const size_t qr = q.shape.size(), kr = kt.shape.size(), vr = v.shape.size();
  HeadOperands h{};
  h.m = q.shape[qr - 2];
  h.d = q.shape[qr - 1];
  h.t = kt.shape[kr - 1];
  h.dv = v.shape[vr - 1];
  if (h.m == 0 || h.d == 0 || h.t == 0 || h.dv == 0 || v.shape[vr - 2] != h.t) return std::nullopt;
  const auto heads = support::checked_product<uint64_t>(lead);
  if (!heads) return std::nullopt;
  h.heads = *heads;
  auto v_lead = broadcast_shapes(lead, std::span(v.shape).first(vr - 2));
  if (!v_lead || !std::equal(v_lead->begin(), v_lead->end(), lead.begin(), lead.end())) return std::nullopt;
  // Row strides: a single row's stride is never stepped over.
  h.lq = h.m == 1 ? h.d : static_cast<uint64_t>(q.strides[qr - 2]);
  h.lv = h.t == 1 ? h.dv : static_cast<uint64_t>(v.strides[vr - 2]);
  if ((q.strides[qr - 1] != 1 && h.d > 1) || h.lq < h.d) return std::nullopt;
  if ((v.strides[vr - 1] != 1 && h.dv > 1) || h.lv < h.dv) return std::nullopt;
  const int64_t ks_row = kt.strides[kr - 2], ks_col = kt.strides[kr - 1];
  if ((ks_col == 1 || h.t == 1) && (h.d == 1 || static_cast<uint64_t>(ks_row) >= h.t)) {
    h.kt_rows = true;
    h.lk = h.d == 1 ? h.t : static_cast<uint64_t>(ks_row);
  } else if ((ks_row == 1 || h.d == 1) && (h.t == 1 || static_cast<uint64_t>(ks_col) >= h.d)) {
    h.lk = h.t == 1 ? h.d : static_cast<uint64_t>(ks_col);
  } else {
    return std::nullopt;
  }
  const auto total = support::checked_product<uint64_t>({h.heads, h.m, h.dv});
  if (!total) return std::nullopt;
  const std::pair<uintptr_t, uintptr_t> ranges[] = {strided_byte_range(q), strided_byte_range(kt),
                                                     strided_byte_range(v)};
  if (out.shape.size() != lead.size() + 2 || !std::equal(lead.begin(), lead.end(), out.shape.begin()) ||
      out.shape[lead.size()] != h.m || out.shape[lead.size() + 1] != h.dv ||
      !ep::output_view_disjoint_from_inputs(out, *total, ranges))
    return std::nullopt;
  h.q = q.base_as<float>();
  h.k = kt.base_as<float>();
  h.v = v.base_as<float>();
  h.y = out.base_as<float>();
  return h;
}

// Runs body(head, r0, rows, q_head, k_head, v_head, new_head) over the
// work items [first, end) of a task, each a block of `block` query rows of
// one head (blocks as the work items, so that a few heads still spread over
// every worker); `new_head` is true for the task's first block of each head,
// where per-head forms are made.
template <typename Body>
void for_row_blocks(const HeadOperands& h, std::span<const uint64_t> lead, const TensorView& q, const TensorView& kt,
                    const TensorView& v, uint64_t block, uint64_t first, uint64_t end, const Body& body) {
  const uint64_t blocks = (h.m + block - 1) / block;
  std::vector<uint64_t> index(lead.size(), 0);
  uint64_t head = ~uint64_t{0};
  const float *qh = nullptr, *kh = nullptr, *vh = nullptr;
  for (uint64_t item = first; item < end; ++item) {
    const uint64_t hi = item / blocks;
    const bool new_head = hi != head;
    if (new_head) {
      head = hi;
      uint64_t rest = hi;
      for (size_t axis = index.size(); axis-- > 0;) {
        index[axis] = rest % lead[axis];
        rest /= lead[axis];
      }
      qh = h.q + lead_offset(q, index);
      kh = h.k + lead_offset(kt, index);
      vh = h.v + lead_offset(v, index);
    }
    const uint64_t r0 = (item % blocks) * block;
    body(hi, r0, std::min(block, h.m - r0), qh, kh, vh, new_head);
  }
}

// Attention head by head with Q, K and V read where they lie (Transpose and
// Reshape views included): each block of query rows is multiplied by the
// head's Kᵀ into a small buffer, normalised there and multiplied by V
// straight into the output, while it is in cache, instead of the whole
// scores going to memory and back for the softmax and the second product
// (1500 queries by 1500 keys are 9 MB of scores a head). Each product takes the
// kernel the batched products give a head of its shape: the unpacked one
// for narrow products, else the packed GEMM, whose K blocks depend on the
// depth alone. Both sum each element in the same order whatever rows share
// its block, so the result is the bits of the gathered route. Applies to
// several heads; returns false where it does not apply.
constexpr uint64_t kRowBlock = 32;        // narrow products alone
constexpr uint64_t kPackedRowBlock = 48;  // whole row tiles of every packed kernel

// Whether the batched products run a head's [m, k] x [k, n] through the
// unpacked kernel (else the packed GEMM, for two rows or more).
bool narrow_route(uint64_t m, uint64_t k, uint64_t n) {
  uint64_t mk = 0, work = 0;
  return !__builtin_mul_overflow(m, k, &mk) && !__builtin_mul_overflow(mk, n, &work) &&
         work <= kPerProductTaskWork && narrow_product_fits(m, k, n);
}

// Kept by each thread from run to run: a head's panels and scores are a few
// hundred KB, which mapped afresh fault in at every run. Very long heads'
// (past kKeptScratchFloats) are given back after the task.
struct AttentionScratch {
  AlignedFloats scores, k_rows;
  PackedB k, v;
};
constexpr uint64_t kKeptScratchFloats = uint64_t{1} << 20;  // 4 MB a thread

// dst[p * cols + j] = src[j * ld + p] for j < cols, p < rows: K's rows into
// the columns of Kᵀ, four by four so that both sides move whole vectors.
void transpose_into(const float* src, uint64_t ld, float* dst, uint64_t rows, uint64_t cols) {
  const uint64_t rows4 = rows / 4 * 4, cols4 = cols / 4 * 4;
  for (uint64_t j = 0; j < cols4; j += 4) {
    for (uint64_t p = 0; p < rows4; p += 4) {
      __m128 r0 = _mm_loadu_ps(src + j * ld + p), r1 = _mm_loadu_ps(src + (j + 1) * ld + p);
      __m128 r2 = _mm_loadu_ps(src + (j + 2) * ld + p), r3 = _mm_loadu_ps(src + (j + 3) * ld + p);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(dst + p * cols + j, r0);
      _mm_storeu_ps(dst + (p + 1) * cols + j, r1);
      _mm_storeu_ps(dst + (p + 2) * cols + j, r2);
      _mm_storeu_ps(dst + (p + 3) * cols + j, r3);
    }
    for (uint64_t p = rows4; p < rows; ++p)
      for (uint64_t q = j; q < j + 4; ++q) dst[p * cols + q] = src[q * ld + p];
  }
  for (uint64_t j = cols4; j < cols; ++j)
    for (uint64_t p = 0; p < rows; ++p) dst[p * cols + j] = src[j * ld + p];
}

bool attend_in_blocks(const TensorView& q, const TensorView& kt, const TensorView& v, const TensorViewMut& out,
                      std::span<const uint64_t> lead, const AdditiveMask* mask, float scale) {
  auto ho = head_operands(q, kt, v, out, lead);
  if (!ho || ho->heads < 2) return false;
  const HeadOperands& h = *ho;
  const bool qk_narrow = narrow_route(h.m, h.d, h.t), pv_narrow = narrow_route(h.m, h.t, h.dv);
  // A single row takes the row product there, not the packed GEMM.
  if (!(qk_narrow && pv_narrow) && (h.m < 2 || best_sgemm_path() == SgemmPath::OpenBlas)) return false;
  const uint64_t block = qk_narrow && pv_narrow ? (h.m > 2 * kRowBlock ? kRowBlock : h.m)
                                                : std::min(kPackedRowBlock, h.m);
  const uint64_t blocks = (h.m + block - 1) / block;
  parallel_for(h.heads * blocks, 1, 1, [&](uint64_t first, uint64_t end) {
    thread_local AttentionScratch s;
    s.scores.reserve_discard(block * h.t);
    for_row_blocks(h, lead, q, kt, v, block, first, end,
                   [&](uint64_t hi, uint64_t r0, uint64_t rows, const float* qh, const float* kh, const float* vh,
                       bool new_head) {
                     float* scores = s.scores.data();
                     if (qk_narrow) {
                       const float* bt = kh;
                       uint64_t ldb = h.lk;
                       if (!h.kt_rows) {
                         // K's row j holds column j of Kᵀ.
                         s.k_rows.reserve_discard(h.d * h.t);
                         if (new_head) transpose_into(kh, h.lk, s.k_rows.data(), h.d, h.t);
                         bt = s.k_rows.data();
                         ldb = h.t;
                       }
                       narrow_product_strided(qh + r0 * h.lq, h.lq, bt, ldb, scores, h.t, rows, h.d, h.t);
                     } else {
                       // op(B) = Kᵀ [d, t], from Kᵀ's rows or from K's.
                       if (new_head) pack_b_into(s.k, !h.kt_rows, h.d, h.t, kh, h.lk);
                       sgemm_packed(false, rows, 1.0f, qh + r0 * h.lq, h.lq, s.k, 0.0f, scores, h.t);
                     }
                     softmax_rows_serial(std::span<float>(scores, rows * h.t), hi * h.m + r0, rows, h.t, mask,
                                         scale);
                     float* y = h.y + (hi * h.m + r0) * h.dv;
                     if (pv_narrow) {
                       narrow_product_strided(scores, h.t, vh, h.lv, y, h.dv, rows, h.t, h.dv);
                     } else {
                       if (new_head) pack_b_into(s.v, false, h.t, h.dv, vh, h.lv);
                       sgemm_packed(false, rows, 1.0f, scores, h.t, s.v, 0.0f, y, h.dv);
                     }
                   });
    if (s.scores.size() + s.k_rows.size() + h.t * (h.d + h.dv) > kKeptScratchFloats) s = AttentionScratch{};
  });
  return true;
}

class FusedAttentionKernel final : public FrontEndKernel<FusedAttentionKernel> {
 public:
  FusedAttentionKernel(float scale, bool k_transposed) : scale_(scale), k_transposed_(k_transposed) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  // Half-precision heads widened once into single precision and attended
  // block by block there, as single-precision heads are: the gathered route
  // reads the same widened values and sums them in the same order, so the
  // bits are its own, without its [heads, m, t] scores in memory (9 MB a
  // head at 1500 queries by 1500 keys, faulted in at every run). None
  // where the blocked route does not apply.
  std::optional<EpResult<void>> attend_half_in_blocks(const TensorView& q, const TensorView& k, const TensorView& v,
                                                      const TensorViewMut& out, std::span<const uint64_t> lead,
                                                      const AdditiveMask* mask) const {
    if (!is_half_type(q.dtype) || k.dtype != q.dtype || v.dtype != q.dtype || out.dtype != q.dtype ||
        !out.plainly_accessible())
      return std::nullopt;
    thread_local AlignedFloats wide_q, wide_k, wide_v;
    auto qv = f32_values_kept(q, wide_q, kFusedOp);
    if (!qv) return tl::unexpected(qv.error());
    auto kv = f32_values_kept(k, wide_k, kFusedOp);
    if (!kv) return tl::unexpected(kv.error());
    auto vv = f32_values_kept(v, wide_v, kFusedOp);
    if (!vv) return tl::unexpected(vv.error());
    const auto view = [](const ep::F32Values& values, const std::vector<uint64_t>& shape) {
      return TensorView::contiguous(values.data(), values.size() * sizeof(float), ir::DataType::Float32, shape);
    };
    const TensorView qf = view(*qv, q.shape), vf = view(*vv, v.shape);
    TensorView ktf = view(*kv, k.shape);
    if (!k_transposed_) {
      const size_t r = ktf.shape.size();
      std::swap(ktf.shape[r - 1], ktf.shape[r - 2]);
      std::swap(ktf.strides[r - 1], ktf.strides[r - 2]);
    }
    const uint64_t total = out.numel();
    thread_local AlignedFloats result;
    result.reserve_discard(total);
    const TensorViewMut yf =
        TensorViewMut::contiguous(result.data(), total * sizeof(float), ir::DataType::Float32, out.shape);
    if (!attend_in_blocks(qf, ktf, vf, yf, lead, mask, scale_)) return std::nullopt;
    return write_f32_values(out, std::span<const float>(result.data(), total), kFusedOp);
  }

  float scale_;
  bool k_transposed_;
};

EpResult<void> FusedAttentionKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kFusedOp, Arity{3, 4, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView &q = inputs[0], &k = inputs[1], &v = inputs[2];
  if (q.shape.size() < 2 || k.shape.size() < 2 || v.shape.size() < 2)
    return ep::kernel_failed("FusedAttention: Q, K, V must each be rank ≥ 2");
  TensorView kt = k;
  if (!k_transposed_) {
    const size_t r = kt.shape.size();
    std::swap(kt.shape[r - 1], kt.shape[r - 2]);
    std::swap(kt.strides[r - 1], kt.strides[r - 2]);
  }
  if (auto plan = matmul_plan(q.shape, kt.shape); !plan) return ep::kernel_failed(plan.error().message());
  auto shape = check_operands(q.shape, kt.shape, k_transposed_ ? "Q·K" : "Q·Kᵀ");
  if (!shape) return tl::unexpected(shape.error());
  std::vector<float> mask_values;
  AdditiveMask mask;
  const TensorView* mv = optional_input(inputs, 3);
  if (mv) {
    auto read = mv->to_f32_values(kFusedOp);
    if (!read) return tl::unexpected(read.error());
    mask_values.assign(read->span().begin(), read->span().end());
    auto strides = broadcast_strides(mv->shape, *shape);
    if (!strides) return tl::unexpected(strides.error());
    mask.values = mask_values;
    mask.strides.assign(strides->begin(), strides->end());
    mask.extents = *shape;
  }
  const std::span<const uint64_t> lead = std::span(*shape).first(shape->size() - 2);
  if (attend_in_blocks(q, kt, v, outputs[0], lead, mv ? &mask : nullptr, scale_)) return {};
  if (auto done = attend_half_in_blocks(q, k, v, outputs[0], lead, mv ? &mask : nullptr)) return *done;
  auto scores = matmul_tensors(q, kt);
  if (!scores) return tl::unexpected(scores.error());
  const uint64_t t = shape->back();
  const uint64_t rows = t == 0 ? 0 : scores->values.size() / t;
  if (t != 0) softmax_parallel_for(scores->values, rows, t, mv ? &mask : nullptr, scale_);
  const TensorView probs = TensorView::contiguous(scores->values.data(), scores->values.size() * sizeof(float),
                                                  ir::DataType::Float32, *shape);
  auto y = matmul_tensors(probs, v, &outputs[0]);
  if (!y) return tl::unexpected(y.error());
  if (!y->owned) return {};  // already in the output
  return outputs[0].write_from_f32(kFusedOp, y->values);
}

}  // namespace

std::unique_ptr<ep::Kernel> make_fused_attention_kernel(float scale, bool k_transposed) {
  return std::make_unique<FusedAttentionKernel>(scale, k_transposed);
}

}  // namespace ostrel::cpu
