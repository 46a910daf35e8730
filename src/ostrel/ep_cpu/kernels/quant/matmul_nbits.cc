#include "ostrel/ep_cpu/kernels/quant/matmul_nbits.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_state.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"
#include "ostrel/ep_cpu/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr std::string_view kOp = "MatMulNBits";
constexpr Arity kArity{3, 6, 1};

std::atomic<MatMulNBitsKernel::Bodies> g_bodies{MatMulNBitsKernel::Bodies::Best};

// From this many rows the 4-bit product runs as dequantised column panels
// (of about kPanelBytes each) through the packed GEMM.
constexpr uint64_t kPanelRows = 16;
constexpr uint64_t kPanelBytes = uint64_t{1} << 20;

tl::unexpected<ep::EpError> fail(std::string text) { return ep::kernel_failed(fmt::format("MatMulNBits: {}", text)); }

EpResult<uint64_t> positive_attribute(const ep::KernelNodeInfo& node, std::string_view name) {
  if (!has_attribute(node, name)) return fail(fmt::format("missing required integer attribute '{}'", name));
  auto v = int_attribute(node, name);
  if (!v) return fail(fmt::format("attribute '{}' must be an integer", name));
  if (*v <= 0) return fail(fmt::format("attribute '{}' must be positive, got {}", name, *v));
  return static_cast<uint64_t>(*v);
}

EpResult<int64_t> optional_int(const ep::KernelNodeInfo& node, std::string_view name, int64_t fallback) {
  if (!has_attribute(node, name)) return fallback;
  auto v = int_attribute(node, name);
  if (!v) return fail(fmt::format("attribute '{}' must be an integer", name));
  return *v;
}


EpResult<void> check_float(std::string_view name, DataType t) {
  if (is_float32_or_half(t)) return {};
  return fail(fmt::format("{} must have dtype Float32, Float16, or BFloat16, got {}", name, t));
}

EpResult<void> check_type(std::string_view name, DataType want, DataType got) {
  if (want == got) return {};
  return fail(fmt::format("{} must have dtype {}, got {}", name, want, got));
}

bool shape_is(std::span<const uint64_t> shape, std::initializer_list<uint64_t> want) {
  return std::equal(shape.begin(), shape.end(), want.begin(), want.end());
}

// [rows × cols] or [rows, cols].
EpResult<void> check_table(std::string_view name, std::span<const uint64_t> shape, uint64_t rows, uint64_t cols) {
  auto total = support::checked_mul(rows, cols);
  if (total && (shape_is(shape, {*total}) || shape_is(shape, {rows, cols}))) return {};
  return fail(fmt::format("{} must have shape [{}] or [{}, {}], got {}", name,
                          total ? fmt::to_string(*total) : std::string("overflow"), rows, cols, shape_text(shape)));
}

// The bytes of a one-byte input: borrowed from a contiguous view, else a
// row-major copy.
struct Bytes {
  std::vector<uint8_t> owned;
  std::span<const uint8_t> span;
};

EpResult<Bytes> read_bytes(const TensorView& v) {
  Bytes r;
  if (v.is_contiguous()) {
    auto s = contiguous_input_span(v);
    if (!s) return tl::unexpected(std::move(s.error()));
    r.span = {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
    return r;
  }
  auto c = v.to_contiguous_bytes();
  if (!c) return tl::unexpected(std::move(c.error()));
  r.owned = std::move(*c);
  r.span = r.owned;
  return r;
}

// Scales in their stored type when contiguous; a converted f32 copy
// otherwise.
struct Scales {
  std::vector<float> owned;
  Bytes bytes;
  nbits::ScaleType type = nbits::ScaleType::F32;
  const void* data = nullptr;
};

EpResult<Scales> read_scales(const TensorView& v) {
  Scales s;
  if (v.is_contiguous()) {
    auto b = read_bytes(v);
    if (!b) return tl::unexpected(std::move(b.error()));
    s.bytes = std::move(*b);
    s.type = v.dtype == DataType::Float32   ? nbits::ScaleType::F32
             : v.dtype == DataType::Float16 ? nbits::ScaleType::F16
                                            : nbits::ScaleType::BF16;
    s.data = s.bytes.span.data();
    return s;
  }
  auto conv = v.to_f32_values(kOp);
  if (!conv) return tl::unexpected(std::move(conv.error()));
  s.owned.assign(conv->span().begin(), conv->span().end());
  s.data = s.owned.data();
  return s;
}

}  // namespace

void MatMulNBitsKernel::force_bodies(Bodies bodies) { g_bodies.store(bodies); }

void MatMulNBitsKernel::set_constant_inputs(std::span<const uint8_t> flags) {
  constant_.fill(false);
  for (size_t i = 0; i < 4 && i < flags.size(); ++i) constant_[i] = flags[i] != 0;
  if (flags.size() > 4) constant_[4] = (flags[4] & 1) != 0;
}

template <typename T, typename Build>
std::shared_ptr<const T> MatMulNBitsKernel::prepared(const OnceCell<T>& cell, bool constant, Build build) const {
  if (constant) {
    if (auto v = cell.get()) return v;
  }
  auto made = std::make_shared<const T>(build());
  return constant ? cell.insert(std::move(made)) : made;
}

EpResult<void> MatMulNBitsKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kOp, kArity, inputs.size(), outputs.size()); !ok) return ok;
  const nbits::Params& p = params_;
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView& sc = inputs[2];
  const TensorView* zp = optional_input(inputs, 3);
  const TensorView* g_idx = optional_input(inputs, 4);
  const TensorView* bias = optional_input(inputs, 5);
  const TensorViewMut& y = outputs[0];

  if (auto ok = check_float("A", a.dtype); !ok) return ok;
  // Block byte counts and padded lengths must fit 64 bits.
  if (!support::checked_mul(p.block_size, p.bits) || !support::checked_add(p.K, p.block_size)) {
    return fail(fmt::format("block_size {} is too large", p.block_size));
  }
  if (auto ok = check_type("B", DataType::Uint8, b.dtype); !ok) return ok;
  if (auto ok = check_float("scales", sc.dtype); !ok) return ok;
  if (auto ok = check_float("Y", y.dtype); !ok) return ok;
  if (a.shape.empty() || a.shape.back() != p.K) {
    return fail(fmt::format("A must have rank >= 1 and last dimension K={}, got {}", p.K, shape_text(a.shape)));
  }
  std::vector<uint64_t> y_shape = a.shape;
  y_shape.back() = p.N;
  if (y.shape != y_shape) return fail(fmt::format("Y must have shape {}, got {}", shape_text(y_shape), shape_text(y.shape)));
  const uint64_t kb = p.k_blocks();
  if (auto ok = check_table("scales", sc.shape, p.N, kb); !ok) return ok;
  if (zp) {
    if (auto ok = check_type("zero_points", DataType::Uint8, zp->dtype); !ok) return ok;
    if (auto ok = check_table("zero_points", zp->shape, p.N, p.zp_column_bytes()); !ok) return ok;
  }
  if (g_idx) {
    if (auto ok = check_type("g_idx", DataType::Int32, g_idx->dtype); !ok) return ok;
    const uint64_t padded = kb * p.block_size;
    if (g_idx->shape.size() != 1 || (g_idx->shape[0] != p.K && g_idx->shape[0] != padded)) {
      return fail(fmt::format("g_idx must have shape [{}] or [{}], got {}", p.K, padded, shape_text(g_idx->shape)));
    }
  }
  const std::vector<uint64_t> b_shape{p.N, kb, p.block_bytes()};
  if (b.shape != b_shape) return fail(fmt::format("{} must have shape {}, got {}", "B", shape_text(b_shape), shape_text(b.shape)));
  std::optional<ep::F32Values> bias_values;
  if (bias) {
    if (auto ok = check_float("bias", bias->dtype); !ok) return ok;
    if (!shape_is(bias->shape, {p.N})) {
      return fail(fmt::format("{} must have shape {}, got {}", "bias", shape_text(std::vector<uint64_t>{p.N}),
                              shape_text(bias->shape)));
    }
    auto v = bias->to_f32_values(kOp);
    if (!v) return tl::unexpected(std::move(v.error()));
    bias_values = std::move(*v);
  }
  // Every buffer size below follows from the checked shapes; the products
  // must still fit the address space.
  auto b_count = support::checked_mul(p.N, p.column_bytes());
  auto a_count = a.checked_numel();
  if (!b_count || !a_count || !support::checked_mul(p.N, p.K)) {
    return fail(fmt::format("weight of N={} and K={} is too large", p.N, p.K));
  }
  const bool constant = constant_[1] && constant_[2] && (!zp || constant_[3]) && (!g_idx || constant_[4]);

  auto av = a.to_f32_values(kOp);
  if (!av) return tl::unexpected(std::move(av.error()));
  const uint64_t rows = *a_count / p.K;
  auto out_count = support::checked_mul(rows, p.N);
  if (!out_count) return fail("output size overflows");

  // Result placement: straight into a plain f32 Y, else a buffer.
  std::vector<float> buffer;
  std::span<float> result;
  const bool direct = y.dtype == DataType::Float32 && matmul_output_writable({&a, &b, &sc}, y) &&
                      (!zp || matmul_output_writable({zp}, y)) && (!bias || matmul_output_writable({bias}, y));
  if (direct) {
    auto d = direct_output(y);
    if (!d) return tl::unexpected(std::move(d.error()));
    result = *d;
  } else {
    buffer.assign(*out_count, 0.0f);
    result = buffer;
  }

  auto bb = read_bytes(b);
  if (!bb) return tl::unexpected(std::move(bb.error()));
  auto ss = read_scales(sc);
  if (!ss) return tl::unexpected(std::move(ss.error()));
  Bytes zb;
  if (zp) {
    auto z = read_bytes(*zp);
    if (!z) return tl::unexpected(std::move(z.error()));
    zb = std::move(*z);
  }
  // The shapes fixed these lengths; a short buffer is refused before any read.
  if (bb->span.size() < *b_count) return fail(fmt::format("B holds {} bytes, expected {}", bb->span.size(), *b_count));
  const uint64_t scale_width = ss->owned.empty() ? (sc.dtype == DataType::Float32 ? 4 : 2) : 4;
  const uint64_t scale_count = ss->owned.empty() ? ss->bytes.span.size() / scale_width : ss->owned.size();
  if (scale_count < p.N * kb) return fail(fmt::format("scales holds {} values, expected {}", scale_count, p.N * kb));
  if (zp && zb.span.size() < p.N * p.zp_column_bytes()) {
    return fail(fmt::format("zero_points holds {} bytes, expected {}", zb.span.size(), p.N * p.zp_column_bytes()));
  }
  nbits::Weights w{bb->span, ss->data, ss->type, zb.span};
  std::vector<int32_t> groups;
  if (g_idx) {
    auto g = g_idx->values_i32();
    if (!g) return tl::unexpected(std::move(g.error()));
    groups = std::move(*g);
  }

  const std::span<const float> x = av->span();
  const nbits::BodyChoice& bodies =
      g_bodies.load(std::memory_order_relaxed) == Bodies::Scalar ? nbits::scalar_bodies()
      : g_bodies.load(std::memory_order_relaxed) == Bodies::Avx2 ? nbits::avx2_bodies(p.block_size)
                                                                 : nbits::best_bodies(p.block_size);
  const uint64_t pk = p.padded_k();

  // The direct 4-bit bodies read B, the scales and the zero points in place:
  // only plain (contiguous host) views qualify; others take the dense path.
  const auto plain = [](const TensorView* v) {
    return v == nullptr || (v->is_contiguous() && ep::is_host_addressable(v->device) && v->data != nullptr);
  };
  if (p.bits == 4 && accuracy_level_ == 0 && !g_idx && plain(&b) && plain(&sc) && plain(zp)) {
    nbits::Q4F32Job job;
    job.p = p;
    job.rows = rows;
    job.a = x.data();
    job.w = w;
    job.out = result.data();
    std::vector<float> sums;
    if (!bodies.q4_f32_permuted) {  // the scalar body folds zero points through block sums
      sums.resize(rows * kb);
      for (uint64_t m = 0; m < rows; ++m) nbits::block_sums(p, x.subspan(m * p.K, p.K), sums.data() + m * kb);
      job.block_sums = sums.data();
    }
    std::vector<float> arranged;
    if (bodies.q4_f32_permuted) {
      std::vector<float> padded(pk, 0.0f);
      arranged.resize(rows * pk);
      for (uint64_t m = 0; m < rows; ++m) {
        std::copy(x.begin() + static_cast<ptrdiff_t>(m * p.K), x.begin() + static_cast<ptrdiff_t>((m + 1) * p.K),
                  padded.begin());
        nbits::permute_row(p, padded.data(), arranged.data() + m * pk);
      }
      job.ap = arranged.data();
    }
    if (rows >= kPanelRows) {
      // Many rows: panels of columns dequantised to f32, each multiplied by
      // the packed GEMM against the activation packed once (Yᵀ = W × Aᵀ).
      // Each task of the pool takes whole panels.
      const bool permuted = bodies.q4_f32_permuted;
      const uint64_t depth = permuted ? pk : p.K;
      const float* lhs = permuted ? job.ap : x.data();
      const uint64_t threads = in_task_body() ? 1 : process_task_pool().thread_count();
      const uint64_t per_thread = (p.N + 2 * threads - 1) / (2 * threads);
      // Widths in multiples of 48 keep the GEMM's register tiles full.
      const uint64_t width = std::clamp<uint64_t>(
          std::min((kPanelBytes / 4 / depth) / 48 * 48, (per_thread + 47) / 48 * 48), 48, std::max<uint64_t>(p.N, 48));
      const PackedB packed = pack_b(true, depth, rows, lhs, depth);
      dispatch_chunks((p.N + width - 1) / width, [&](uint64_t i) {
        thread_local std::vector<float> panel, yt;
        const uint64_t n0 = i * width, cols = std::min(width, p.N - n0);
        if (panel.size() < cols * depth) panel.resize(cols * depth);
        if (yt.size() < cols * rows) yt.resize(cols * rows);
        bodies.q4_panel(job, n0, n0 + cols, panel.data(), depth);
        sgemm_packed(false, cols, 1.0f, panel.data(), depth, packed, 0.0f, yt.data(), rows);
        // Yᵀ of this panel (cols × rows) into columns n0.. of Y.
        for (uint64_t m = 0; m < rows; ++m) {
          float* dst = result.data() + m * p.N + n0;
          for (uint64_t c = 0; c < cols; ++c) dst[c] = yt[c * rows + m];
        }
      });
    } else {
      const auto body = bodies.q4_f32;
      nbits::run_columns(p.N, rows * p.N * p.K, 1, [&](uint64_t n0, uint64_t n1) { body(job, n0, n1); });
    }
  } else if (p.bits == 2 && !g_idx) {
    auto packed = prepared(packed_, constant, [&] { return nbits::prepare_packed(p, w); });
    const nbits::Packed2Body wide = g_bodies.load(std::memory_order_relaxed) == Bodies::Best && p.block_size >= 64
                                        ? nbits::packed2_body()
                                        : nullptr;
    auto row = [&](uint64_t m, bool split) {
      const float* xr = x.data() + m * p.K;
      float* out = result.data() + m * p.N;
      std::vector<float> arranged;
      if (wide) {
        std::vector<float> padded(pk, 0.0f);
        std::copy(xr, xr + p.K, padded.begin());
        arranged.resize(pk);
        nbits::permute_row_2bit(p, padded.data(), arranged.data());
      }
      auto columns = [&](uint64_t n0, uint64_t n1) {
        if (wide) {
          wide(p, *packed, arranged.data(), out, n0, n1);
        } else {
          nbits::packed_columns(p, *packed, xr, out, n0, n1);
        }
      };
      if (split) {
        nbits::run_columns(p.N, p.N * p.K, 1, columns);
      } else {
        columns(0, p.N);
      }
    };
    if (rows == 1) {
      row(0, true);
    } else {
      const bool split = rows < process_task_pool().thread_count();
      dispatch_chunks(rows, [&](uint64_t m) { row(m, split); });
    }
  } else if (p.bits == 4 && accuracy_level_ == 4 && !g_idx) {
    auto prep = prepared(int8_, constant, [&] { return nbits::prepare_int8(p, w); });
    std::vector<int8_t> qa(rows * pk), qap;
    std::vector<float> sa(rows * kb);
    std::vector<int32_t> asum(rows * kb);
    for (uint64_t m = 0; m < rows; ++m) {
      nbits::quantize_row_i8(p, x.subspan(m * p.K, p.K), qa.data() + m * pk, sa.data() + m * kb,
                             asum.data() + m * kb);
    }
    nbits::I8Job job;
    job.p = p;
    job.rows = rows;
    job.qa = qa.data();
    if (bodies.i8_permuted) {
      qap.resize(qa.size());
      for (uint64_t m = 0; m < rows; ++m) {
        if (bodies.i8_pairs) {
          nbits::permute_row_pairs(p, qa.data() + m * pk, qap.data() + m * pk);
        } else {
          nbits::permute_row(p, qa.data() + m * pk, qap.data() + m * pk);
        }
      }
      job.qap = qap.data();
    }
    job.sa = sa.data();
    job.asum = asum.data();
    job.w = prep.get();
    job.out = result.data();
    const auto body = bodies.i8;
    nbits::run_columns(p.N, rows * p.N * pk, 1, [&](uint64_t n0, uint64_t n1) { body(job, n0, n1); });
  } else if (p.bits == 8 && rows == 1 && !g_idx) {
    auto prep = prepared(u8_, constant, [&] { return nbits::prepare_u8(p, w); });
    std::vector<float> sums(kb);
    nbits::block_sums(p, x, sums.data());
    if (settings_.act16 && accuracy_level_ > 1) {
      const nbits::I16Row a16 = nbits::quantize_row_i16(x, std::min(p.block_size, settings_.act16_group));
      nbits::run_columns(p.N, p.N * p.K, 1, [&](uint64_t n0, uint64_t n1) {
        bodies.u8_i16(p, *prep, a16, sums.data(), result.data(), n0, n1);
      });
    } else {
      nbits::run_columns(p.N, p.N * p.K, 1, [&](uint64_t n0, uint64_t n1) {
        bodies.u8(p, *prep, x.data(), sums.data(), result.data(), n0, n1);
      });
    }
  } else if (rows == 1) {
    // Group indices and the remaining widths: A's row against the weight
    // dequantised to N rows of K values.
    // A failed build (a group index out of range) is never kept.
    std::shared_ptr<const std::vector<float>> dense = constant ? dense_nk_.get() : nullptr;
    if (!dense) {
      auto d = nbits::dequantize(p, w, groups, true);
      if (!d) return tl::unexpected(std::move(d.error()));
      dense = std::make_shared<const std::vector<float>>(std::move(*d));
      if (constant) dense = dense_nk_.insert(std::move(dense));
    }
    gemv_f32_bt_rows(*dense, x, result.subspan(0, p.N), p.N, p.K);
  } else {
    auto dense = nbits::dequantize(p, w, groups, false);
    if (!dense) return tl::unexpected(std::move(dense.error()));
    sgemm_dispatch(gemm_backend_override(), x, *dense, result, rows, p.K, p.N);
  }

  if (bias_values) {
    const uint64_t cols = std::min<uint64_t>(bias_values->size(), p.N);
    for (uint64_t start = 0; result.size() - start >= p.N; start += p.N) {
      for (uint64_t c = 0; c < cols; ++c) result[start + c] += (*bias_values)[c];
    }
  }
  if (!direct) return y.write_from_f32(kOp, buffer);
  return {};
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_matmul_nbits_kernel(const ep::KernelNodeInfo& node,
                                                                   NBitsSettings settings) {
  nbits::Params p;
  auto k = positive_attribute(node, "K");
  if (!k) return tl::unexpected(std::move(k.error()));
  auto n = positive_attribute(node, "N");
  if (!n) return tl::unexpected(std::move(n.error()));
  auto bits = optional_int(node, "bits", 4);
  if (!bits) return tl::unexpected(std::move(bits.error()));
  if (*bits != 2 && *bits != 4 && *bits != 8) {
    return fail(fmt::format(
        "MatMulNBits CPU supports bits in {{2, 4, 8}}, got bits={}. Why: other packed widths do not have a validated "
        "dequantization path. How to fix: export bits=2, bits=4, or bits=8, or select another execution provider",
        *bits));
  }
  auto prepacked = optional_int(node, "weight_prepacked", 0);
  if (!prepacked) return tl::unexpected(std::move(prepacked.error()));
  if (*prepacked != 0 && *prepacked != 1) {
    return fail(fmt::format(
        "weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got {}", *prepacked));
  }
  if (*prepacked == 1) return fail("weight_prepacked=1 requires the ostrel-ep-cpu 'mlas' feature");
  auto bs = positive_attribute(node, "block_size");
  if (!bs) return tl::unexpected(std::move(bs.error()));
  if (*bs < 16 || (*bs & (*bs - 1)) != 0) {
    return fail(fmt::format("block_size must be a power of two and at least 16, got {}", *bs));
  }
  p.K = *k;
  p.N = *n;
  p.bits = static_cast<uint64_t>(*bits);
  p.block_size = *bs;
  const int64_t accuracy = int_attribute(node, "accuracy_level").value_or(0);
  return std::unique_ptr<ep::Kernel>(std::make_unique<MatMulNBitsKernel>(p, accuracy, settings));
}


}  // namespace ostrel::cpu
