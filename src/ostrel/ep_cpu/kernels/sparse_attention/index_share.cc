// IndexShare: attention in which every query row attends only to the cache
// positions its selected_indices row lists. The operator also maintains the
// KV cache, appended (growing mode) or written into a fixed-capacity past
// (capacity mode, the valid length of each batch carried by the bias).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr std::string_view kIndexShareOp = "IndexShare";
constexpr const char* kIndexShareInputs[] = {
    "query", "key", "value", "past_key", "past_value", "selected_indices", "attention_bias"};

tl::unexpected<ep::EpError> index_share_fail(std::string_view message) {
  return ep::kernel_failed(fmt::format("{}: {}", kIndexShareOp, message));
}

// Extents agreed on by validate_shapes. total is Spast + Skv, and L is the length of the cache
// that is actually attended to: total when growing, Spast when capacity is set. Hi is either 1 or
// Hq.
struct Geometry {
  uint64_t B, Hq, Hkv, Sq, Skv, Spast, total, D, Hi, K, L;
  bool capacity;
};

// The bias broadcast over [B, Hq, Sq, L]: element strides per target axis
// (0 where the bias has extent 1 or lacks the axis).
struct Bias {
  std::vector<float> values;
  std::array<uint64_t, 4> extent{1, 1, 1, 1};
  std::array<uint64_t, 4> stride{0, 0, 0, 0};
  // Does no bounds check. It relies on validate_shapes having matched each extent to the target or
  // to 1, where the zero stride makes every index read the same element.
  float at(uint64_t b, uint64_t h, uint64_t s, uint64_t p) const {
    return values[b * stride[0] + h * stride[1] + s * stride[2] + p * stride[3]];
  }
};

// Checks the shapes against each other and derives the cache mode from the present outputs: there
// is no explicit flag, only their sequence extent. The bias is checked after that, because its
// last axis must match the L of the chosen mode.
EpResult<Geometry> validate_shapes(std::span<const TensorView> in, bool has_past, std::span<TensorViewMut> out,
                                   const IndexShareSettings& k, const TensorView* bias) {
  // Ranks come first since everything below indexes four axes. The past inputs are visited last,
  // so a bad rank in a required input is reported before theirs.
  for (size_t i : {0, 1, 2, 5, 3, 4}) {
    if ((i == 3 || i == 4) && !has_past) continue;
    if (in[i].shape.size() != 4)
      return index_share_fail(fmt::format("input {} ('{}') rank {} unsupported; expected {}", i, kIndexShareInputs[i],
                                          in[i].shape.size(), 4));
  }
  const auto &q = in[0].shape, &key = in[1].shape, &val = in[2].shape, &idx = in[5].shape;
  if (q[1] != static_cast<uint64_t>(k.num_heads))
    return index_share_fail(fmt::format("query head dimension {} must equal num_heads {}", q[1], k.num_heads));
  if (key[0] != q[0] || val[0] != q[0]) return index_share_fail("query, key, and value batch dimensions must match");
  if (key[1] != static_cast<uint64_t>(k.kv_num_heads) || val[1] != key[1])
    return index_share_fail(fmt::format("key/value head dimensions must equal kv_num_heads {}", k.kv_num_heads));
  if (val[2] != key[2] || key[3] != q[3] || val[3] != q[3])
    return index_share_fail("key/value sequence and head dimensions must match query/schema");
  Geometry g{};
  g.B = q[0], g.Hq = q[1], g.Hkv = key[1], g.Sq = q[2], g.Skv = key[2], g.D = q[3];
  if (has_past) {
    const auto &pk = in[3].shape, &pv = in[4].shape;
    if (pk != pv) return index_share_fail("past_key and past_value shapes must match");
    if (pk[0] != g.B || pk[1] != g.Hkv || pk[3] != g.D)
      return index_share_fail("past key/value must have shape [B, kv_num_heads, S_past, H]");
    g.Spast = pk[2];
  }
  // Guards the sum that sizes the cache: a wrapped total would be small and could match a wrongly
  // shaped output.
  if (__builtin_add_overflow(g.Spast, g.Skv, &g.total)) return index_share_fail("total cache sequence length overflow");
  if (idx[0] != g.B || (idx[1] != 1 && idx[1] != g.Hq) || idx[2] != g.Sq)
    return index_share_fail(fmt::format("selected_indices must have shape [B, 1|N, S_q, K], got {}", shape_text(idx)));
  // A zero K would leave no first column, which the index validation reads for every row.
  if (idx[3] == 0) return index_share_fail("selected_indices K dimension must be nonzero");
  g.Hi = idx[1], g.K = idx[3];
  if (out[0].shape != q)
    return index_share_fail(
        fmt::format("output shape {} must equal query shape {}", shape_text(out[0].shape), shape_text(q)));
  // Without present outputs the growing layout is used, and the combined cache exists only inside
  // execute.
  g.L = g.total;
  if (out.size() == 3) {
    const std::vector<uint64_t> growing{g.B, g.Hkv, g.total, g.D}, fixed{g.B, g.Hkv, g.Spast, g.D};
    // Growing is tested first and keeps the defaults set above. When Skv is 0 both shapes are the
    // same, and the call counts as growing, so no bias is demanded.
    if (out[1].shape == growing && out[2].shape == growing) {
    } else if (g.Spast > 0 && out[1].shape == fixed && out[2].shape == fixed) {
      g.capacity = true;
      g.L = g.Spast;
    } else {
      return index_share_fail(
          fmt::format("present_key and present_value shapes must be {} (growing) or {} (fixed capacity)",
                      shape_text(growing), shape_text(fixed)));
    }
  }
  if (bias) {
    const auto& bs = bias->shape;
    if (bs.size() > 4) return index_share_fail(fmt::format("attention_bias rank {} exceeds 4", bs.size()));
    const std::vector<uint64_t> target{g.B, g.Hq, g.Sq, g.L};
    for (size_t i = 0; i < bs.size(); ++i) {
      // Shapes are aligned at the right, as in usual broadcasting: a bias of rank 2 is compared
      // with Sq and L only.
      const uint64_t t = target[4 - bs.size() + i];
      if (bs[i] != 1 && bs[i] != t)
        return index_share_fail(
            fmt::format("attention_bias dimension {} is not broadcastable to {}", bs[i], shape_text(target)));
    }
  }
  // The new rows must fit the fixed capacity, or they would be written past it.
  if (g.capacity && g.Skv > g.Spast)
    return index_share_fail(
        fmt::format("capacity-mode IndexShare: {} new rows exceed the cache capacity {}", g.Skv, g.Spast));
  return g;
}

tl::unexpected<ep::EpError> row_error(uint64_t b, uint64_t i, uint64_t s, uint64_t col, std::string_view message) {
  return index_share_fail(
      fmt::format("selected_indices [batch={}, head={}, query={}, column={}]: {}", b, i, s, col, message));
}

// Accepts a row only if it is strictly increasing, stays below its batch's cache length and has -1
// solely as trailing padding. For length 5, [0, 3, -1] passes, while [3, 0], [2, 2], [0, -1, 4]
// and [0, 5] fail. The attention loop uses these entries as offsets without another check.
EpResult<void> validate_selected_indices(std::span<const int64_t> idx, const Geometry& g,
                                         std::span<const uint64_t> cache_len) {
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t i = 0; i < g.Hi; ++i)
      for (uint64_t s = 0; s < g.Sq; ++s) {
        const int64_t* row = idx.data() + ((b * g.Hi + i) * g.Sq + s) * g.K;
        const auto c = static_cast<int64_t>(cache_len[b]);
        bool padding = false;
        for (uint64_t col = 0; col < g.K; ++col) {
          const int64_t e = row[col];
          // Once padding has begun, only further -1 entries are accepted.
          if (padding) {
            if (e >= 0) return row_error(b, i, s, col, fmt::format("index {} follows trailing -1 padding", e));
            if (e < -1) return row_error(b, i, s, col, fmt::format("invalid sentinel {}", e));
            continue;
          }
          if (e == -1) {
            if (col == 0) {
              // Reported as all -1 only when the rest is padding too.
              padding = true;
              continue;
            }
            padding = true;
            continue;
          }
          if (e < -1) return row_error(b, i, s, col, fmt::format("invalid sentinel {}", e));
          if (e >= c) return row_error(b, i, s, col, fmt::format("index {} is out of range for cache length {}", e, c));
          // Looking at the previous column is enough to find any duplicate, because the entries
          // before it are already known to be increasing.
          if (col > 0 && e == row[col - 1]) return row_error(b, i, s, col, fmt::format("duplicate index {}", e));
          if (col > 0 && e < row[col - 1])
            return row_error(b, i, s, col,
                             fmt::format("indices are not strictly increasing: {} then {}", row[col - 1], e));
        }
        if (row[0] == -1)
          return index_share_fail(fmt::format("selected_indices row [batch={}, head={}, query={}] is all -1", b, i, s));
      }
  return {};
}

// The valid length of a batch is one past the last position whose bias is finite for at least one
// head and query. With L = 5 and finite values only at positions 0 to 2 the result is 3. Unused
// slots must therefore be masked with infinity: a large finite value such as -1e30 counts as
// valid. A batch with no finite value gets 0, so index validation then rejects its rows.
std::vector<uint64_t> valid_lengths_from_bias(const Bias& bias, const Geometry& g) {
  std::vector<uint64_t> lengths(g.B, 0);
  // The scan runs from the end, so the first hit is the answer. A found length is at least 1,
  // which lets the nonzero entry serve as the stop condition for the outer loops.
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t p = g.L; p-- > 0 && lengths[b] == 0;)
      for (uint64_t h = 0; h < g.Hq && lengths[b] == 0; ++h)
        for (uint64_t s = 0; s < g.Sq; ++s)
          if (std::isfinite(bias.at(b, h, s, p))) {
            lengths[b] = p + 1;
            break;
          }
  return lengths;
}

class IndexShareKernel final : public FrontEndKernel<IndexShareKernel> {
 public:
  explicit IndexShareKernel(const IndexShareSettings& s) : s_(s) {}
  const IndexShareSettings& settings() const { return s_; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  IndexShareSettings s_;
};

// Runs in a fixed order: check types and shapes, read the inputs as f32, settle the valid lengths,
// validate the indices, build the present cache, attend, then write. Attention reads the freshly
// built cache, so a query can select rows that arrived in this same call.
EpResult<void> IndexShareKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kIndexShareOp, Arity{6, 7, 1}, inputs.size(), outputs.size()); !ok) return ok;
  if (outputs.size() != 1 && outputs.size() != 3)
    return index_share_fail(fmt::format("expected 1 output or 3 outputs (paired present K/V), got {}", outputs.size()));
  for (size_t i : {0, 1, 2, 5})
    if (!optional_input(inputs, i))
      return index_share_fail(fmt::format("required input {} ('{}') is absent", i, kIndexShareInputs[i]));
  const bool has_pk = optional_input(inputs, 3) != nullptr, has_pv = optional_input(inputs, 4) != nullptr;
  // The later code tests only has_pk and then reads both past inputs, so a lone one has to be
  // refused here.
  if (has_pk != has_pv) return index_share_fail("past_key and past_value must be provided together");
  const DataType qt = inputs[0].dtype;
  for (size_t i : {0, 1, 2, 3, 4}) {
    if ((i == 3 || i == 4) && !has_pk) continue;
    const DataType t = inputs[i].dtype;
    if (!is_float32_or_half(t))
      return index_share_fail(fmt::format(
          "input {} ('{}') dtype {} unsupported; expected Float32, Float16, or BFloat16", i, kIndexShareInputs[i], t));
    if (t != qt)
      return index_share_fail(
          fmt::format("input {} ('{}') dtype {} must match query dtype {}", i, kIndexShareInputs[i], t, qt));
  }
  if (inputs[5].dtype != DataType::Int32 && inputs[5].dtype != DataType::Int64)
    return index_share_fail(
        fmt::format("input 5 ('selected_indices') dtype {} unsupported; expected Int32 or Int64", inputs[5].dtype));
  for (size_t o = 0; o < outputs.size(); ++o)
    if (!is_float32_or_half(outputs[o].dtype))
      return index_share_fail(
          fmt::format("output {} dtype {} unsupported; expected Float32, Float16, or BFloat16", o, outputs[o].dtype));
  const TensorView* bias_view = inputs.size() == 7 ? optional_input(inputs, 6) : nullptr;
  auto geo = validate_shapes(inputs, has_pk, outputs, s_, bias_view);
  if (!geo) return tl::unexpected(geo.error());
  const Geometry g = *geo;

  auto q = inputs[0].to_f32_values(kIndexShareOp);
  if (!q) return tl::unexpected(q.error());
  auto kn = inputs[1].to_f32_values(kIndexShareOp);
  if (!kn) return tl::unexpected(kn.error());
  auto vn = inputs[2].to_f32_values(kIndexShareOp);
  if (!vn) return tl::unexpected(vn.error());
  std::optional<ep::F32Values> pk, pv;
  if (has_pk) {
    auto a = inputs[3].to_f32_values(kIndexShareOp);
    if (!a) return tl::unexpected(a.error());
    auto b = inputs[4].to_f32_values(kIndexShareOp);
    if (!b) return tl::unexpected(b.error());
    pk.emplace(std::move(*a));
    pv.emplace(std::move(*b));
  }
  // Int32 and Int64 indices are brought to one type, so the validation and the attention loop need
  // a single version.
  auto idx = ep::index_tensor_to_i64(inputs[5]);
  if (!idx) return tl::unexpected(idx.error());
  std::optional<Bias> bias;
  if (bias_view) {
    auto values = bias_view->to_f32_values(kIndexShareOp);
    if (!values) return tl::unexpected(values.error());
    Bias bb;
    bb.values.assign(values->span().begin(), values->span().end());
    const auto& bs = bias_view->shape;
    // Leading axes that the bias lacks keep extent 1 and stride 0.
    const size_t off = 4 - bs.size();
    for (size_t i = 0; i < bs.size(); ++i) bb.extent[off + i] = bs[i];
    uint64_t stride = 1;
    // Builds row-major strides from the last axis backwards. A bias of shape [2, 5] gets strides
    // 0, 0, 5, 1, so query 1 at position 3 reads element 8 for every batch and head.
    for (size_t a = 4; a-- > 0;) {
      bb.stride[a] = bb.extent[a] == 1 ? 0 : stride;
      stride *= bb.extent[a];
    }
    bias.emplace(std::move(bb));
  }
  const float scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(g.D));
  // Query and key are each multiplied by the root, so their product carries the full scale: for D
  // = 64 the default scale is 0.125 and r is about 0.354. Scaling the finished dot product instead
  // would round differently.
  const float r = std::sqrt(scale);

  // When growing, every cache row is valid. In capacity mode the lengths differ per batch and
  // replace these values.
  std::vector<uint64_t> cache_len(g.B, g.L);
  if (g.capacity) {
    if (!bias)
      return index_share_fail(
          "capacity-mode IndexShare (present aliases fixed-capacity past) requires attention_bias to carry the "
          "valid length");
    cache_len = valid_lengths_from_bias(*bias, g);
  }
  // Has to run before the attention loop, where this is the only bound on the offsets into the
  // cache. The lengths never exceed L.
  if (auto ok = validate_selected_indices(*idx, g, cache_len); !ok) return ok;

  // Present cache [B, Hkv, L, D].
  const uint64_t block = g.L * g.D;
  // Built in separate buffers, so the past can be read in full even when the present output shares
  // its storage.
  std::vector<float> present_k(g.B * g.Hkv * block, 0.0f), present_v(present_k.size(), 0.0f);
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t h = 0; h < g.Hkv; ++h) {
      const uint64_t bh = b * g.Hkv + h;
      float* dk = present_k.data() + bh * block;
      float* dv = present_v.data() + bh * block;
      const float* nk = kn->data() + bh * g.Skv * g.D;
      const float* nv = vn->data() + bh * g.Skv * g.D;
      if (g.capacity) {
        std::copy_n(pk->data() + bh * block, block, dk);
        std::copy_n(pv->data() + bh * block, block, dv);
        // The valid length already counts the new rows, so they end at it: with length 7 and 2 new
        // rows they go to rows 5 and 6. If the length is shorter than the new block, the block
        // starts at 0, and it still fits because Skv was checked against the capacity.
        const uint64_t start = cache_len[b] > g.Skv ? cache_len[b] - g.Skv : 0;
        std::copy_n(nk, g.Skv * g.D, dk + start * g.D);
        std::copy_n(nv, g.Skv * g.D, dv + start * g.D);
      } else {
        const uint64_t past = g.Spast * g.D;
        // Without a past the optionals are empty and must not be dereferenced.
        if (past) {
          std::copy_n(pk->data() + bh * past, past, dk);
          std::copy_n(pv->data() + bh * past, past, dv);
        }
        std::copy_n(nk, g.Skv * g.D, dk + past);
        std::copy_n(nv, g.Skv * g.D, dv + past);
      }
    }

  std::vector<float> out(g.B * g.Hq * g.Sq * g.D, 0.0f), scores(g.K), qs(g.D);
  const uint64_t group = g.Hq / g.Hkv;
  for (uint64_t b = 0; b < g.B; ++b)
    for (uint64_t h = 0; h < g.Hq; ++h) {
      // Consecutive query heads share one key/value head: with Hq = 8 and Hkv = 2, heads 0 to 3
      // read head 0 and heads 4 to 7 read head 1.
      const uint64_t kvh = h / group;
      const float* kb = present_k.data() + (b * g.Hkv + kvh) * block;
      const float* vb = present_v.data() + (b * g.Hkv + kvh) * block;
      for (uint64_t s = 0; s < g.Sq; ++s) {
        // An index tensor with a single head is shared by all query heads.
        const int64_t* row = idx->data() + ((b * g.Hi + (g.Hi == 1 ? 0 : h)) * g.Sq + s) * g.K;
        // Padding is known to be trailing, so counting up to the first -1 gives the number of real
        // entries.
        uint64_t n = 0;
        while (n < g.K && row[n] != -1) ++n;
        if (n == 0) continue;
        const float* qr = q->data() + ((b * g.Hq + h) * g.Sq + s) * g.D;
        for (uint64_t d = 0; d < g.D; ++d) qs[d] = qr[d] * r;
        float m = -std::numeric_limits<float>::infinity();
        for (uint64_t t = 0; t < n; ++t) {
          const float* kr = kb + static_cast<uint64_t>(row[t]) * g.D;
          float acc = 0.0f;
          for (uint64_t d = 0; d < g.D; ++d) acc += qs[d] * (kr[d] * r);
          if (bias) acc += bias->at(b, h, s, static_cast<uint64_t>(row[t]));
          scores[t] = acc;
          // fmax ignores a NaN operand, so a NaN score does not become the maximum.
          m = std::fmax(m, acc);
        }
        // If every selected position is masked the output row stays zero. Going on would subtract
        // infinity from infinity and fill the row with NaN.
        if (m == -std::numeric_limits<float>::infinity()) continue;
        float sum = 0.0f;
        for (uint64_t t = 0; t < n; ++t) {
          // Subtracting a finite maximum makes the largest term exp(0) = 1, so large scores do not
          // overflow and the sum is at least 1. Scores 1 and 3 become about 0.135 and 1, giving
          // weights of about 0.119 and 0.881.
          scores[t] = std::exp(scores[t] - m);
          sum += scores[t];
        }
        const float inv = 1.0f / sum;
        float* o = out.data() + ((b * g.Hq + h) * g.Sq + s) * g.D;
        for (uint64_t t = 0; t < n; ++t) {
          const float w = scores[t] * inv;
          const float* vr = vb + static_cast<uint64_t>(row[t]) * g.D;
          for (uint64_t d = 0; d < g.D; ++d) o[d] += w * vr[d];
        }
      }
    }
  // The first write to any output happens after the last read of an input, which matters when
  // present and past share memory.
  if (auto ok = outputs[0].write_from_f32(kIndexShareOp, out); !ok) return ok;
  if (outputs.size() == 3) {
    if (auto ok = outputs[1].write_from_f32(kIndexShareOp, present_k); !ok) return ok;
    return outputs[2].write_from_f32(kIndexShareOp, present_v);
  }
  return {};
}

}  // namespace

std::unique_ptr<ep::Kernel> make_index_share_kernel(const IndexShareSettings& settings) {
  return std::make_unique<IndexShareKernel>(settings);
}

// Gives null when the kernel is of another type. The settings belong to the kernel, so the pointer
// is valid only while it lives.
const IndexShareSettings* index_share_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<IndexShareKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
