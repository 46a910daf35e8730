/*
 * Multiplies stacks of 8-bit matrices with numpy-style broadcasting. The execute method first
 * checks dtypes, shapes and scale layouts, so a malformed input is refused before any product is
 * computed. It then walks the output batches in row-major order, spreads the zero points and
 * scales to one value per row of a and per column of b, and hands the raw bytes to qgemm_native
 * for the integer sums. A float multiplier per element leads back to 8 bits. The bytes gather in a
 * local buffer that is passed to the output tensor once, after the last batch.
 */
#include "ostrel/ep_cpu/kernels/quant/qlinear_matmul.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/gemm/gemm_error.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_state.h"
#include "ostrel/ep_cpu/gemm/matmul.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr std::string_view kQLinearOp = "QLinearMatMul";

bool is_byte_type(DataType t) { return t == DataType::Int8 || t == DataType::Uint8; }

// The bytes are reinterpreted as 32-bit floats without a dtype check, so the caller must have
// established Float32 first, as execute does for inputs 1, 4 and 6.
EpResult<std::vector<float>> read_positive_scales(const TensorView& v) {
  auto bytes = v.to_contiguous_bytes();
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  std::vector<float> s(bytes->size() / 4);
  std::memcpy(s.data(), bytes->data(), s.size() * 4);
  for (float x : s) {
    if (!std::isfinite(x) || !(x > 0.0f)) return ep::kernel_failed("QLinearMatMul: scales must be finite and positive");
  }
  return s;
}

EpResult<std::vector<int32_t>> read_zero_points(const TensorView& v) {
  if (!is_byte_type(v.dtype))
    return ep::kernel_failed(fmt::format("QLinearMatMul: expected Int8 or Uint8 tensor, got {}", v.dtype));
  auto bytes = v.to_contiguous_bytes();
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  std::vector<int32_t> z(bytes->size());
  for (size_t i = 0; i < z.size(); ++i) {
    // The dtype decides how the byte is widened: 0xFF becomes -1 for Int8 and 255 for Uint8.
    z[i] = v.dtype == DataType::Int8 ? static_cast<int32_t>(static_cast<int8_t>((*bytes)[i])) : (*bytes)[i];
  }
  return z;
}

struct OperandParams {
  std::vector<float> scales;
  std::vector<int32_t> zero_points;
  bool per_channel = false;
};

// Accepts one shared value or one value per row of a (index 0) or per column of b (index 1). For a
// of shape [2, 3, 4] the per-row form is [2, 3, 1]; for b of that shape the per-column form is [2,
// 1, 4]. A 2-D operand may also use a plain 1-D list. The shape d is the operand's own, before
// promotion, so a 1-D operand takes just the shared form.
EpResult<OperandParams> operand_params(std::string_view name, const TensorView& scale, const TensorView& zp,
                                       std::span<const uint64_t> d, size_t index) {
  if (scale.shape != zp.shape) {
    return ep::kernel_failed(fmt::format("QLinearMatMul: {}_scale and {}_zero_point shapes must match", name, name));
  }
  const std::vector<uint64_t>& s = scale.shape;
  OperandParams p;
  const size_t r = d.size();
  // A one-element list counts as shared even when the operand has a single row or column, where
  // both readings give the same values.
  if (s.empty() || (s.size() == 1 && s[0] == 1)) {
    p.per_channel = false;
  } else if (r >= 2 && ((r == 2 && s.size() == 1 && s[0] == d[index]) ||
                        (s.size() == r && std::equal(s.begin(), s.end() - 2, d.begin()) &&
                         (index == 0 ? (s[r - 2] == d[r - 2] && s[r - 1] == 1)
                                     : (s[r - 2] == 1 && s[r - 1] == d[r - 1]))))) {
    p.per_channel = true;
  } else {
    return ep::kernel_failed(fmt::format("QLinearMatMul: invalid {} scale/zero-point shape {} for operand shape {}",
                                         name, shape_text(s), shape_text(d)));
  }
  auto sc = read_positive_scales(scale);
  if (!sc) return tl::unexpected(std::move(sc.error()));
  auto z = read_zero_points(zp);
  if (!z) return tl::unexpected(std::move(z.error()));
  p.scales = std::move(*sc);
  p.zero_points = std::move(*z);
  return p;
}

// Here data points either into the tensor or into owned. Moving the struct keeps it valid because
// a moved vector hands over its buffer; a copy would still point into the source's buffer. In the
// borrowed case the tensor must outlive it.
struct ByteInput {
  std::vector<uint8_t> owned;
  const uint8_t* data = nullptr;
};

EpResult<ByteInput> tensor_bytes(const TensorView& v) {
  ByteInput b;
  if (v.is_contiguous()) {
    auto s = contiguous_input_span(v);
    if (!s) return tl::unexpected(std::move(s.error()));
    b.data = reinterpret_cast<const uint8_t*>(s->data());
    return b;
  }
  auto c = v.to_contiguous_bytes();
  if (!c) return tl::unexpected(std::move(c.error()));
  b.owned = std::move(*c);
  b.data = b.owned.data();
  return b;
}

// Strides, in matrices, of a row-major batch shape.
std::vector<uint64_t> batch_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> s(dims.size(), 1);
  // Runs from the last axis backwards: dims [2, 3, 4] give strides [12, 4, 1]. An empty shape
  // skips the loop.
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

}  // namespace

void qgemm_native(const uint8_t* a, bool a_signed, const uint8_t* b, bool b_signed, const int32_t* za,
                  const int32_t* zb, uint64_t m, uint64_t k, uint64_t n, int32_t* acc) {
  // Clearing comes before the early return, so an inner dimension of zero yields all-zero sums
  // instead of leftovers from an earlier batch.
  std::fill(acc, acc + m * n, 0);
  if (m == 0 || k == 0) return;
  auto a_at = [&](uint64_t i) { return a_signed ? static_cast<int32_t>(static_cast<int8_t>(a[i])) : int32_t{a[i]}; };
  // Rows of b widened once to 32 bits keep the inner loop a plain
  // multiply-add over contiguous lanes.
  std::vector<int32_t> bw(k * n);
  for (uint64_t i = 0; i < k * n; ++i) bw[i] = b_signed ? static_cast<int32_t>(static_cast<int8_t>(b[i])) : b[i];
  // Uses the split Σ d·(b − zb) = Σ d·b − zb·Σ d with d = a − za, so zb is applied once per row
  // rather than in the inner loop. With d = [2, 4], a column [10, 20] and zb = 4: 20 + 80 = 100,
  // less 4 · 6 = 24, gives 76, the same as 2 · 6 + 4 · 16.
  auto rows = [&](uint64_t i0, uint64_t i1) {
    for (uint64_t i = i0; i < i1; ++i) {
      int32_t* out = acc + i * n;
      uint32_t rowsum = 0;
      for (uint64_t kk = 0; kk < k; ++kk) {
        const int32_t d = a_at(i * k + kk) - za[i];
        rowsum += static_cast<uint32_t>(d);
        if (d == 0) continue;
        const int32_t* br = bw.data() + kk * n;
        for (uint64_t j = 0; j < n; ++j) {
          // Adding as unsigned makes overflow wrap, where signed overflow would be undefined.
          out[j] = static_cast<int32_t>(static_cast<uint32_t>(out[j]) + static_cast<uint32_t>(d * br[j]));
        }
      }
      if (rowsum != 0) {
        for (uint64_t j = 0; j < n; ++j) {
          out[j] = static_cast<int32_t>(static_cast<uint32_t>(out[j]) - rowsum * static_cast<uint32_t>(zb[j]));
        }
      }
    }
  };
  // Each task writes its own rows of acc, so the rows need no locking. A single row cannot be
  // split this way and runs inline.
  if (m > 1 && m * k * n >= 65536) {
    parallel_for(m, 1, [&](uint64_t first, uint64_t end) { rows(first, end); });
  } else {
    rows(0, m);
  }
}

EpResult<void> QLinearMatMulKernel::execute(std::span<const TensorView> in, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kQLinearOp, Arity{8, 8, 1}, in.size(), outputs.size()); !ok) return ok;
  const TensorView& a = in[0];
  const TensorView& b = in[3];
  const TensorViewMut& y = outputs[0];
  if (!is_byte_type(a.dtype) || !is_byte_type(b.dtype) || !is_byte_type(y.dtype)) {
    return ep::kernel_failed("QLinearMatMul: A, B, and output must have Int8 or Uint8 dtype");
  }
  if (in[2].dtype != a.dtype || in[5].dtype != b.dtype) {
    return ep::kernel_failed("QLinearMatMul: each input zero_point must match its quantized input dtype");
  }
  if (in[7].dtype != y.dtype) return ep::kernel_failed("QLinearMatMul: output dtype must match y_zero_point dtype");
  for (size_t i : {1, 4, 6}) {
    if (in[i].dtype != DataType::Float32)
      return ep::kernel_failed(fmt::format("QLinearMatMul: scale input {} must be Float32", i));
  }
  // Shapes: 1-D operands promoted, batch axes broadcast.
  if (a.shape.empty() || b.shape.empty()) return ep::kernel_failed("QLinearMatMul: operands must be at least 1-D");
  std::vector<uint64_t> da = a.shape, db = b.shape;
  // A 1-D a becomes one row and a 1-D b one column. The added axis is left out of out_shape below,
  // so [k] times [k] has an output of rank 0.
  if (da.size() == 1) da.insert(da.begin(), 1);
  if (db.size() == 1) db.push_back(1);
  const uint64_t m = da[da.size() - 2], k = da.back(), n = db.back();
  if (k != db[db.size() - 2])
    return ep::kernel_failed(fmt::format("QLinearMatMul: inner dims disagree ({} vs {})", k, db[db.size() - 2]));
  const std::span<const uint64_t> ba(da.data(), da.size() - 2), bb(db.data(), db.size() - 2);
  auto batch = broadcast_shapes(ba, bb);
  if (!batch) return tl::unexpected(gemm_failure(batch.error()));
  std::vector<uint64_t> out_shape = *batch;
  if (a.shape.size() > 1) out_shape.push_back(m);
  if (b.shape.size() > 1) out_shape.push_back(n);
  if (y.shape != out_shape) {
    return ep::kernel_failed(
        fmt::format("QLinearMatMul: output shape {} must be {}", shape_text(y.shape), shape_text(out_shape)));
  }
  auto pa = operand_params("a", in[1], in[2], a.shape, 0);
  if (!pa) return tl::unexpected(std::move(pa.error()));
  auto pb = operand_params("b", in[4], in[5], b.shape, 1);
  if (!pb) return tl::unexpected(std::move(pb.error()));
  if (in[6].shape != in[7].shape) return ep::kernel_failed("QLinearMatMul: y_scale and y_zero_point shapes must match");
  if (!(in[6].shape.empty() || (in[6].shape.size() == 1 && in[6].shape[0] == 1))) {
    return ep::kernel_failed("QLinearMatMul: output scale and zero point must be scalar");
  }
  auto ys = read_positive_scales(in[6]);
  if (!ys) return tl::unexpected(std::move(ys.error()));
  auto yz = read_zero_points(in[7]);
  if (!yz) return tl::unexpected(std::move(yz.error()));
  auto abytes = tensor_bytes(a);
  if (!abytes) return tl::unexpected(std::move(abytes.error()));
  auto bbytes = tensor_bytes(b);
  if (!bbytes) return tl::unexpected(std::move(bbytes.error()));

  uint64_t batches = 1;
  // An empty batch shape leaves one batch, while a zero-length batch axis gives none and the loop
  // below does not run.
  for (uint64_t d : *batch) batches *= d;
  const uint64_t mn = m * n;
  std::vector<uint8_t> out(batches * mn);
  thread_local std::vector<int32_t> acc;
  acc.resize(mn);
  std::vector<int32_t> za(m), zb(n);
  std::vector<float> sb(n), mult(n);
  const std::vector<uint64_t> sa_strides = batch_strides(ba), sb_strides = batch_strides(bb);
  std::vector<uint64_t> index(batch->size(), 0);
  const int64_t lo = y.dtype == DataType::Int8 ? -128 : 0, hi = y.dtype == DataType::Int8 ? 127 : 255;
  const float y_scale = (*ys)[0];
  const int64_t y_zero = (*yz)[0];
  for (uint64_t bi = 0; bi < batches; ++bi) {
    // Matrix offsets of a and b for this batch index (aligned at the right).
    uint64_t oa = 0, ob = 0;
    for (size_t i = 0; i < ba.size(); ++i) {
      const size_t axis = index.size() - ba.size() + i;
      // An axis of length 1 is broadcast, so it adds nothing to the offset. For a batch [2, 1]
      // against b batch [3], output index [1, 2] selects matrix 1 of a and matrix 2 of b.
      if (ba[i] != 1) oa += sa_strides[i] * index[axis];
    }
    for (size_t i = 0; i < bb.size(); ++i) {
      const size_t axis = index.size() - bb.size() + i;
      if (bb[i] != 1) ob += sb_strides[i] * index[axis];
    }
    // Steps the batch index like an odometer, last axis fastest. It must follow the offsets, which
    // belong to the current batch, and precede the n == 0 skip.
    for (size_t i = index.size(); i-- > 0;) {
      if (++index[i] < (*batch)[i]) break;
      index[i] = 0;
    }
    if (n == 0) continue;
    for (uint64_t j = 0; j < n; ++j) {
      zb[j] = pb->per_channel ? pb->zero_points[ob * n + j] : pb->zero_points[0];
      sb[j] = pb->per_channel ? pb->scales[ob * n + j] : pb->scales[0];
    }
    // Per-row values are stored matrix after matrix, hence oa * m + i. The offset follows a's own
    // batch, so a broadcast a reuses its parameters.
    for (uint64_t i = 0; i < m; ++i) za[i] = pa->per_channel ? pa->zero_points[oa * m + i] : pa->zero_points[0];
    qgemm_native(abytes->data + oa * m * k, a.dtype == DataType::Int8, bbytes->data + ob * k * n,
                 b.dtype == DataType::Int8, za.data(), zb.data(), m, k, n, acc.data());
    uint8_t* dst = out.data() + bi * mn;
    auto requantize = [&](uint64_t i0, uint64_t i1) {
      std::vector<float> row_mult(n);
      for (uint64_t i = i0; i < i1; ++i) {
        const float sa = pa->per_channel ? pa->scales[oa * m + i] : pa->scales[0];
        for (uint64_t j = 0; j < n; ++j) row_mult[j] = (sa * sb[j]) / y_scale;
        for (uint64_t j = 0; j < n; ++j) {
          const float v = std::nearbyint(row_mult[j] * static_cast<float>(acc[i * n + j]));
          int64_t q;
          // NaN is tested first because it fails both comparisons below and would reach an
          // undefined integer cast. The 9.2e18 limit lies under 2^63, leaving room to add the zero
          // point.
          if (std::isnan(v)) {
            q = 0;
          } else if (v >= 9.2e18f || v <= -9.2e18f) {
            q = v > 0 ? hi : lo;
          } else {
            q = static_cast<int64_t>(v) + y_zero;
          }
          // Masking keeps the two's complement byte, so an Int8 result of -3 is stored as 0xFD.
          dst[i * n + j] = static_cast<uint8_t>(std::clamp(q, lo, hi) & 0xFF);
        }
      }
    };
    if (mn >= 65536) {
      parallel_for(m, 1, [&](uint64_t first, uint64_t end) { requantize(first, end); });
    } else {
      requantize(0, m);
    }
  }
  return write_output_bytes(y, out);
}

std::unique_ptr<ep::KernelFactory> qlinear_matmul_kernel_factory() {
  return make_front_end_factory(&build_plain_kernel<QLinearMatMulKernel>);
}

}  // namespace ostrel::cpu
