/*
 * Multiplies float activations by a weight that arrives as packed quantised blocks. The factory
 * turns node attributes into a kernel; execute then checks dtypes and shapes, obtains a dense
 * float weight, multiplies, adds the bias and writes the result in Y's dtype. dense_weight decodes
 * on each run or, when packed_B was flagged constant, goes through an identity lookup and then a
 * dense cache; both routes decode with dequantize_packed_b. The flag comes from
 * set_constant_inputs, which has to run before execute for the caches to be used.
 */
#include "ostrel/ep_cpu/kernels/quant/block_quantized_matmul.h"

#include <fmt/format.h>

#include <algorithm>

#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr std::string_view kBqMatMulOp = "BlockQuantizedMatMul";

// Returns a bare unexpected value, so functions with different EpResult types can all return it
// directly.
tl::unexpected<ep::EpError> bq_fail(std::string_view text) {
  return ep::kernel_failed(fmt::format("pkg.velk::BlockQuantizedMatMul: {}", text));
}

bool is_float(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }

EpResult<void> check_float_dtype(std::string_view name, DataType t) {
  if (is_float(t)) return {};
  return bq_fail(fmt::format(
      "{} has unsupported dtype {}; BlockQuantizedMatMul computes floating-point activations in Float32 and supports "
      "Float32, Float16, or BFloat16 storage. Cast {} to one of those dtypes before this operator",
      name, t, name));
}

// The four-iterator std::equal also compares lengths, so a rank mismatch such as [2, 8] against
// [2, 8, 1] fails instead of reading past the shorter span.
EpResult<void> check_shape(std::string_view name, std::span<const uint64_t> got, std::span<const uint64_t> want) {
  if (std::equal(got.begin(), got.end(), want.begin(), want.end())) return {};
  return bq_fail(fmt::format("{} must have shape {}, got {}", name, shape_text(want), shape_text(got)));
}

}  // namespace

EpResult<std::vector<float>> dequantize_packed_b(BlockFormat format, uint64_t k, uint64_t n,
                                                 std::span<const uint8_t> bytes) {
  const uint64_t qk = blockq::values_per_block(format), bb = blockq::block_bytes(format);
  // Rounds up, so a row whose K is no multiple of the block length still owns whole blocks: K = 40
  // with 32 values per block gives 2.
  const uint64_t per_row = (k + qk - 1) / qk;
  auto blocks = support::checked_mul(n, per_row);
  auto total = blocks ? support::checked_mul(*blocks, bb) : std::nullopt;
  if (!total) return bq_fail("packed_B byte count overflow");
  // The match has to be exact because the decode loop indexes bytes without further checks. Two
  // rows of two 34-byte blocks make 136.
  if (bytes.size() != *total)
    return bq_fail(fmt::format("packed_B must contain exactly {} bytes, got {}", *total, bytes.size()));
  auto count = support::checked_mul(k, n);
  if (!count) return bq_fail("dequantized weight element count overflow");
  if (!support::checked_mul(n, std::min(k, qk))) return bq_fail("dequantized block-row element count overflow");
  const blockq::BlockDequantizer decode = blockq::fast_dequantizer(format);
  std::vector<float> w(*count);
  // One task per block column: it decodes block kb of every row and writes
  // rows kb·QK .. of W, one contiguous chunk. Rows are decoded 16 at a time
  // so that each store fills 16 adjacent columns of W instead of touching a
  // cache line (and a page) per value.
  constexpr uint64_t kTile = 16;
  parallel_for(per_row, 1, [&](uint64_t first, uint64_t end) {
    // Local to the task body, so concurrent tasks do not share it. A row of 256 floats holds a
    // block of the longest format; shorter formats leave its tail unused.
    alignas(64) float scratch[kTile][256];
    for (uint64_t kb = first; kb < end; ++kb) {
      // The last block column may be partly padding: with K = 40 and 32 values per block, column 0
      // uses 32 values and column 1 uses 40 - 32 = 8. Decoding still fills the whole scratch row;
      // this limit keeps the store inside W.
      const uint64_t used = std::min(qk, k - kb * qk);
      for (uint64_t r0 = 0; r0 < n; r0 += kTile) {
        const uint64_t rows = std::min(kTile, n - r0);
        // Blocks of one packed row are adjacent, so row 1, column 1 with 2 blocks per row is block
        // 3, at byte 102 for 34-byte blocks.
        for (uint64_t j = 0; j < rows; ++j) decode(bytes.data() + ((r0 + j) * per_row + kb) * bb, scratch[j]);
        // Value i of scratch row j lands in W[kb·QK + i][r0 + j]. The 256 is the stride between
        // decoded rows and n the stride between rows of W.
        blockq::store_transposed(&scratch[0][0], 256, rows, used, w.data() + kb * qk * n + r0, n);
      }
    }
  });
  return w;
}

// The matrix comes back as a shared pointer, so the caller keeps it alive while multiplying,
// whether or not a cache holds it too.
EpResult<DenseWeight> BlockQuantizedMatMulKernel::dense_weight(const TensorView& packed) const {
  const DenseWeightCache::Dequantize dequantize = [&](std::span<const uint8_t> bytes) {
    // Counted before decoding starts, so an attempt that fails the size check is included, while a
    // run that reuses a cached matrix adds nothing.
    ++builds_;
    return dequantize_packed_b(format_, k_, n_, bytes);
  };
  // Captures packed by reference, like the lambda above captures the kernel, so neither may be
  // kept beyond this call.
  const PackedReader read = [&] { return packed_weight_bytes(packed); };
  if (!use_constant_cache_) {
    auto bytes = read();
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto w = dequantize(bytes->span);
    if (!w) return tl::unexpected(std::move(w.error()));
    return std::make_shared<const std::vector<float>>(std::move(*w));
  }
  auto identity = packed_weight_identity(packed);
  if (!identity) return tl::unexpected(std::move(identity.error()));
  // Format, K and N go in with the storage identity because the same bytes decode to a different
  // matrix under other values. Any bytes the lookup returns are moved on to the dense cache, along
  // with the means to read and decode them.
  auto found = identity_.lookup(packed, format_, *identity, std::nullopt, k_, n_, 0, read);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto dense = dense_.get(found->record, std::move(found->bytes), read, dequantize);
  if (!dense) return tl::unexpected(std::move(dense.error()));
  return std::move(dense->first);
}

// Dtype and shape checks all come before dense_weight, so a malformed call is refused without
// paying for a decode.
EpResult<void> BlockQuantizedMatMulKernel::execute(std::span<const TensorView> inputs,
                                                   std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kBqMatMulOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView& a = inputs[0];
  const TensorView& packed = inputs[1];
  const TensorViewMut& y = outputs[0];
  if (auto ok = check_float_dtype("A", a.dtype); !ok) return ok;
  if (packed.dtype != DataType::Uint8) {
    return bq_fail(fmt::format("{} must have dtype {}, got {}", "packed_B", DataType::Uint8, packed.dtype));
  }
  if (auto ok = check_float_dtype("Y", y.dtype); !ok) return ok;
  if (y.dtype != a.dtype) return bq_fail(fmt::format("Y dtype {} must match A dtype {}", y.dtype, a.dtype));
  if (a.shape.empty() || a.shape.back() != k_) {
    return bq_fail(fmt::format("A must have rank >= 1 and last dimension K={}, got {}", k_, shape_text(a.shape)));
  }
  // Y keeps A's leading dimensions and swaps K for N: with K = 64 and N = 8, A of [2, 3, 64] needs
  // Y of [2, 3, 8], and a rank-1 A needs Y of [8].
  std::vector<uint64_t> y_shape(a.shape.begin(), a.shape.end() - 1);
  y_shape.push_back(n_);
  if (auto ok = check_shape("Y", y.shape, y_shape); !ok) return ok;
  const uint64_t qk = blockq::values_per_block(format_);
  const std::vector<uint64_t> b_shape{n_, (k_ + qk - 1) / qk, blockq::block_bytes(format_)};
  if (auto ok = check_shape("packed_B", packed.shape, b_shape); !ok) return ok;
  std::optional<ep::F32Values> bias;
  if (const TensorView* bv = optional_input(inputs, 2)) {
    if (auto ok = check_float_dtype("bias", bv->dtype); !ok) return ok;
    if (bv->dtype != a.dtype) return bq_fail(fmt::format("bias dtype {} must match A dtype {}", bv->dtype, a.dtype));
    const std::vector<uint64_t> want{n_};
    if (auto ok = check_shape("bias", bv->shape, want); !ok) return ok;
    auto v = bv->to_f32_values(kBqMatMulOp);
    if (!v) return tl::unexpected(std::move(v.error()));
    bias = std::move(*v);
  }
  auto av = a.to_f32_values(kBqMatMulOp);
  if (!av) return tl::unexpected(std::move(av.error()));
  auto w = dense_weight(packed);
  if (!w) return tl::unexpected(std::move(w.error()));
  // Leading dimensions fold into one row count: [2, 3, 64] gives 384 / 64 = 6. The factory refuses
  // K below 1, so its kernels do not divide by zero here.
  const uint64_t m = av->size() / k_;
  auto count = support::checked_mul(m, n_);
  if (!count) return bq_fail("Y element count overflow");
  std::vector<float> out(*count, 0.0f);
  // With an empty A the product is skipped and an empty result is still written to Y.
  if (m > 0) sgemm_dispatch(gemm_backend_override(), av->span(), **w, out, m, k_, n_);
  if (bias) {
    for (uint64_t r = 0; r < m; ++r) {
      for (uint64_t j = 0; j < n_; ++j) out[r * n_ + j] += (*bias)[j];
    }
  }
  return y.write_from_f32(kBqMatMulOp, out);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_block_quantized_matmul_kernel(const ep::KernelNodeInfo& node,
                                                                              BlockFormatParser parse,
                                                                              uint64_t cache_budget) {
  uint64_t kn[2];
  const char* names[2] = {"K", "N"};
  for (int i = 0; i < 2; ++i) {
    // Presence is tested apart from kind, so an absent attribute and one of the wrong kind give
    // different messages.
    if (!has_attribute(node, names[i]))
      return bq_fail(fmt::format("missing required integer attribute '{}'", names[i]));
    auto v = int_attribute(node, names[i]);
    if (!v) return bq_fail(fmt::format("attribute '{}' must be an integer", names[i]));
    if (*v <= 0) return bq_fail(fmt::format("attribute '{}' must be positive, got {}", names[i], *v));
    kn[i] = static_cast<uint64_t>(*v);
  }
  // This attribute is optional: leaving it out is accepted just as the value 1 is.
  if (has_attribute(node, "block_layout_version")) {
    auto version = int_attribute(node, "block_layout_version");
    if (!version) return bq_fail("attribute 'block_layout_version' must be an integer");
    if (*version != 1) return bq_fail(fmt::format("block_layout_version must be {}, got {}", 1, *version));
  }
  if (!has_attribute(node, "format")) return bq_fail("missing required string attribute 'format'");
  auto text = string_attribute(node, "format");
  if (!text) return bq_fail("attribute 'format' must be a UTF-8 string");
  auto format = parse(*text);
  // The parser's own error is passed on unchanged, without this operator's prefix.
  if (!format) return tl::unexpected(std::move(format.error()));
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<BlockQuantizedMatMulKernel>(kn[0], kn[1], *format, cache_budget));
}

}  // namespace ostrel::cpu
