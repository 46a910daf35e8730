// GroupQueryAttention ("com.microsoft"): causal grouped-query attention over
// a key/value cache that the node extends itself, with optional rotary
// embedding of query and key. Inputs are widened to f32 working buffers in
// head layout; the present caches are appended in place when the session
// binds them to the past buffers, else built fresh.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/attention/gqa_attention.h"
#include "ostrel/ep_cpu/kernels/attention/gqa_cache.h"
#include "ostrel/ep_cpu/kernels/attention/rotary.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using attn::PastKv;
using attn::SeqLengths;
using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Turns query, key and value rows plus an optional past cache into attention output and present
// caches, with the kernel class doing the whole run in one call. The small readers above it check
// shapes and either borrow input memory or widen it to f32. Data then flows through a fixed order:
// derive per-batch lengths, rotate query and key, extend the caches, run attention over the
// extended caches, and write out what was not produced in place. State is carried between runs by
// the cache tensors and not by the kernel, which holds its settings alone.
constexpr std::string_view kOp = "GroupQueryAttention";

// Returns the unexpected half of a result, so the same call can be returned from functions with
// different EpResult value types.
tl::unexpected<ep::EpError> fail(std::string message) {
  return ep::kernel_failed(fmt::format("GroupQueryAttention: {}", message));
}

// An input [B, S, hidden] read as f32 in its own layout (borrowed when it is
// contiguous Float32); query, key and value rows are addressed in it by
// strides, so no transposition is needed.
struct InputRows {
  // An empty borrowed value that stands in until read_rows moves the real one here.
  ep::F32Values values = ep::F32Values::borrowed({});
  // Once this is non-empty it takes precedence over `values` in data() and span(), so a pointer
  // taken before make_writable() still shows the unrotated input.
  std::vector<float> own;  // a writable copy, made for the rotation
  uint64_t batch = 0, seq = 0, hidden = 0;

  const float* data() const { return own.empty() ? values.data() : own.data(); }
  std::span<const float> span() const { return own.empty() ? values.span() : std::span<const float>(own); }
  // Copies once. With packed input the query and key share this buffer, and the second call must
  // leave the already rotated query columns alone instead of restoring them from the input.
  void make_writable() {
    if (own.empty()) own.assign(values.span().begin(), values.span().end());
  }
};

// Indexes three axes without checking the rank, so callers have to establish rank 3 first.
EpResult<InputRows> read_rows(const TensorView& view) {
  auto values = view.to_f32_values(kOp);
  if (!values) return tl::unexpected(values.error());
  InputRows out;
  out.values = std::move(*values);
  out.batch = view.shape[0];
  out.seq = view.shape[1];
  out.hidden = view.shape[2];
  return out;
}

// Divisibility by the head count is settled here, so execute can later take hidden / heads as an
// exact head size.
EpResult<InputRows> unpacked_input(const TensorView& view, uint64_t heads, std::string_view name) {
  if (view.shape.size() != 3)
    return fail(fmt::format("unpacked {} must be rank 3 [B,S,H*D], got {}", name, shape_text(view.shape)));
  const uint64_t hidden = view.shape[2];
  if (hidden % heads != 0)
    return fail(fmt::format("{} hidden size {} is not divisible by {} heads", name, hidden, heads));
  return read_rows(view);
}

EpResult<InputRows> split_packed_qkv(const TensorView& view, uint64_t n, uint64_t nk) {
  if (view.shape.size() != 3)
    return fail(fmt::format("packed query must be rank 3 [B,S,(N+2*Nk)*D], got {}", shape_text(view.shape)));
  const uint64_t hidden = view.shape[2];
  // A packed row holds n query heads, then nk key heads, then nk value heads, all of one size.
  // With n = 8, nk = 2 and hidden = 96 that is 12 heads of size 8.
  const uint64_t h = n + 2 * nk;
  if (hidden % h != 0)
    return fail(fmt::format("packed QKV hidden size {} is not divisible by num_heads + 2*kv_num_heads ({})", hidden,
                            h));
  // A hidden size of 0 passes the remainder test above, so the zero head size is caught
  // separately.
  if (hidden / h == 0) return fail("packed QKV head size must be positive");
  return read_rows(view);
}

// Contiguous f32, f16 and bf16 caches are referenced in place with their kind recorded, which
// avoids widening a long cache just to append a few rows. Anything else is widened into `owned`. A
// borrowed result points into the input tensor and is usable only while that tensor is.
EpResult<PastKv> read_past_kv(const TensorView& view, uint64_t nk, std::string_view name) {
  if (view.shape.size() != 4 || view.shape[1] != nk)
    return fail(fmt::format("{} must use BNSH layout [B,{},S,D], got {}", name, nk, shape_text(view.shape)));
  if (auto ok = view.check_access(); !ok) return tl::unexpected(ok.error());
  PastKv past;
  past.batch = view.shape[0];
  past.capacity = view.shape[2];
  past.head = view.shape[3];
  // An empty cache still reports its batch, capacity and head size, because execute compares them
  // with the query, key and value dimensions.
  if (view.numel() == 0) return past;
  if (view.is_contiguous()) {
    switch (view.dtype) {
      case ir::DataType::Float32: past.kind = PastKv::Kind::F32; break;
      case ir::DataType::Float16: past.kind = PastKv::Kind::F16; break;
      case ir::DataType::BFloat16: past.kind = PastKv::Kind::BF16; break;
      // Other types keep the Owned kind, which sends them to the widening path below.
      default: break;
    }
    if (past.kind != PastKv::Kind::Owned) {
      past.data = view.base();
      return past;
    }
  }
  auto values = view.to_f32_values(kOp);
  if (!values) return tl::unexpected(values.error());
  past.owned.assign(values->span().begin(), values->span().end());
  return past;
}

// Accepts [B], [B, 1], or a scalar when B is 1. The values are widened to int64, so adding 1 to
// the largest int32 later cannot overflow.
EpResult<std::vector<int64_t>> read_seqlens_k(const TensorView& view, uint64_t batch) {
  if (view.dtype != ir::DataType::Int32) return fail(fmt::format("seqlens_k must be int32, got {}", view.dtype));
  const auto& s = view.shape;
  if (s.empty()) {
    if (batch != 1)
      return fail(fmt::format("scalar seqlens_k can only be promoted to [1] when batch_size is 1, got batch_size {}; "
                              "provide int32 [batch_size] values for every row",
                              batch));
  } else if (!((s.size() == 1 && s[0] == batch) || (s.size() == 2 && s[0] == batch && s[1] == 1))) {
    return fail(fmt::format(
        "seqlens_k must be int32 [batch_size], [batch_size, 1], or a scalar for batch_size 1; got shape {}",
        shape_text(s)));
  }
  auto values = view.values_i32();
  if (!values) return tl::unexpected(values.error());
  return std::vector<int64_t>(values->begin(), values->end());
}

// Reads a single index value. The sign is tested before the cast, since -1 would otherwise become
// a huge unsigned length.
EpResult<uint64_t> read_total_sequence_length(const TensorView& view) {
  auto values = ep::index_tensor_to_i64(view);
  if (!values) return tl::unexpected(values.error());
  if (values->size() != 1 || (*values)[0] < 0)
    return fail(fmt::format("{} must be one non-negative int32 scalar", "total_sequence_length"));
  return static_cast<uint64_t>((*values)[0]);
}

// The first rows x cols values of a float input as f32.
EpResult<ep::F32Values> input_f32(const TensorView& view, uint64_t rows, uint64_t cols) {
  if (auto ok = view.check_access(); !ok) return tl::unexpected(ok.error());
  const uint64_t n = rows * cols;
  // The prefix must lie within the tensor, as the paths below read n consecutive values.
  if (n > view.numel()) return fail(fmt::format("cos_cache/sin_cache must have shape [max_sequence_length,{}]", cols));
  // Contiguous data is row-major, so the first n values are exactly the first `rows` rows. Float32
  // is borrowed without a copy, and half types convert the prefix alone: if the largest position
  // is 9, ten rows are widened however long the table is.
  if (view.is_contiguous()) {
    if (view.dtype == ir::DataType::Float32) return ep::F32Values::borrowed({view.base_as<float>(), n});
    if (view.dtype == ir::DataType::BFloat16 || view.dtype == ir::DataType::Float16) {
      std::vector<float> out(n);
      const uint16_t* src = view.base_as<uint16_t>();
      if (view.dtype == ir::DataType::BFloat16) {
        for (uint64_t i = 0; i < n; ++i) out[i] = attn::widen_bf16(src[i]);
      } else {
        ep::convert_f16_to_f32(src, out.data(), n);
      }
      return ep::F32Values::owned(std::move(out));
    }
  }
  // Strided or other typed input has no simple prefix in memory, so the whole view is converted
  // and then cut to n values.
  auto all = view.to_f32_values(kOp);
  if (!all) return tl::unexpected(all.error());
  return ep::F32Values::owned(std::vector<float>(all->span().begin(), all->span().begin() + static_cast<long>(n)));
}

// Stores produced f32 values into an output of any float type.
EpResult<void> write_output(const TensorViewMut& view, std::span<const float> data) {
  // The counts have to agree before anything is stored, as the memcpy below takes its length from
  // `data` and not from the view.
  if (view.numel() != data.size())
    return fail(fmt::format("output element count {} does not match produced {}", view.numel(), data.size()));
  if (view.dtype == ir::DataType::Float32 && view.is_contiguous()) {
    if (auto ok = view.check_access(); !ok) return tl::unexpected(ok.error());
    // Skips the copy when there is nothing to move or when the data already sits in the output;
    // memcpy does not permit overlapping source and destination.
    if (!data.empty() && view.base_as<float>() != data.data())
      std::memcpy(view.base_as<float>(), data.data(), data.size() * sizeof(float));
    return {};
  }
  return view.write_from_f32(kOp, data);
}

// Covers the view's whole data range, whatever its shape and strides. Two views with separate
// elements in one range therefore count as overlapping, which costs at most a buffer.
std::pair<uintptr_t, uintptr_t> alloc_range(const TensorView& v) {
  const auto lo = reinterpret_cast<uintptr_t>(v.data);
  return {lo, lo + v.data_len};
}

// Ranges are half-open, so neighbours that merely touch, such as [0, 16) and [16, 32), do not
// overlap.
bool ranges_overlap(std::pair<uintptr_t, uintptr_t> a, std::pair<uintptr_t, uintptr_t> b) {
  return a.first < b.second && b.first < a.second;
}

// Tests that a view can be used as a plain array of `count` elements of type t; the raw cache
// pointers in execute rely on it.
bool contiguous_of(const TensorView& v, ir::DataType t, uint64_t count) {
  return v.dtype == t && v.is_contiguous() && v.numel() == count && v.check_access().has_value();
}

// Holds a copy of the settings and nothing from earlier runs. The copy is also what
// gqa_settings_of exposes.
class GroupQueryAttentionKernel final : public FrontEndKernel<GroupQueryAttentionKernel> {
 public:
  explicit GroupQueryAttentionKernel(const GqaKernelSettings& s) : s_(s) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

  const GqaKernelSettings& settings() const { return s_; }

 private:
  GqaKernelSettings s_;
};

// The order of the stages matters. Lengths come first because they give the rotary positions and
// the cache offsets; rotation comes before the cache update so that keys are stored rotated;
// attention comes last because it reads the extended caches. Validation failures up to the rotary
// stage return before any output is written.
EpResult<void> GroupQueryAttentionKernel::execute(std::span<const TensorView> inputs,
                                                  std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kOp, Arity{7, 14, 1}, inputs.size(), outputs.size()); !ok) return ok;
  if (outputs.size() >= 4) return fail("output_qk is not yet supported");
  const uint64_t n_heads = static_cast<uint64_t>(s_.num_heads);
  const uint64_t nk = static_cast<uint64_t>(s_.kv_num_heads);
  const TensorView* key_in = optional_input(inputs, 1);
  const TensorView* value_in = optional_input(inputs, 2);
  // Exactly one of the two being present is an error; neither means that input 0 carries all three
  // packed.
  if ((key_in == nullptr) != (value_in == nullptr))
    return fail("key and value must both be present for unpacked Q/K/V or both absent for packed QKV");
  if (optional_input(inputs, 10)) return fail("attention_bias is not yet supported");
  std::vector<float> sink;
  // One value per query head, copied to f32 so that it no longer depends on the input tensor.
  if (const TensorView* hs = optional_input(inputs, 11)) {
    if (hs->shape.size() != 1 || hs->shape[0] != n_heads)
      return fail(fmt::format("head_sink must have shape [{}], got {}", n_heads, shape_text(hs->shape)));
    auto v = hs->to_f32_values(kOp);
    if (!v) return tl::unexpected(v.error());
    sink.assign(v->span().begin(), v->span().end());
  }
  if (optional_input(inputs, 12) || optional_input(inputs, 13))
    return fail("quantized-cache k_scale/v_scale inputs are not yet supported");
  if (s_.local_window_size != -1 && s_.local_window_size <= 0)
    return fail("local_window_size must be -1 or a positive integer");

  // Query, key and value rows: three inputs, or three column ranges of
  // one packed input.
  std::optional<InputRows> q_in, k_in, v_in;
  uint64_t B = 0, Sq = 0, Skv = 0, D = 0;
  const bool packed = key_in == nullptr;
  if (packed) {
    auto read = split_packed_qkv(inputs[0], n_heads, nk);
    if (!read) return tl::unexpected(read.error());
    q_in = std::move(*read);
    // Packed rows share one sequence length, so Sq and Skv are equal here. In the unpacked branch
    // they may differ.
    B = q_in->batch, Sq = Skv = q_in->seq, D = q_in->hidden / (n_heads + 2 * nk);
  } else {
    auto qq = unpacked_input(inputs[0], n_heads, "query");
    if (!qq) return tl::unexpected(qq.error());
    auto kk = unpacked_input(*key_in, nk, "key");
    if (!kk) return tl::unexpected(kk.error());
    auto vv = unpacked_input(*value_in, nk, "value");
    if (!vv) return tl::unexpected(vv.error());
    q_in = std::move(*qq), k_in = std::move(*kk), v_in = std::move(*vv);
    // Head sizes are compared instead of hidden sizes because the head counts differ: a query of
    // 512 over 8 heads matches keys of 128 over 2 heads, both giving 64.
    const uint64_t dq = q_in->hidden / n_heads, dk = k_in->hidden / nk, dv = v_in->hidden / nk;
    if (q_in->batch != k_in->batch || q_in->batch != v_in->batch || k_in->seq != v_in->seq || dq != dk || dq != dv)
      return fail("incompatible query/key/value batch, sequence, or head dimensions");
    B = q_in->batch, Sq = q_in->seq, Skv = k_in->seq, D = dq;
  }
  // Where row (b, head, s) of each lives.
  const uint64_t q_hidden = q_in->hidden;
  // Row (b, head, s) starts at b * Sq * q_hidden + head * D + s * q_hidden. For packed input
  // q_hidden includes the key and value columns, so the same strides serve all three.
  const attn::RowStrides q_rows{Sq * q_hidden, D, q_hidden};
  // Column offsets of the key and value parts in a packed row. With 8 query heads, 2 key/value
  // heads and D = 8, keys start at column 64 and values at 80.
  const uint64_t k_off = packed ? n_heads * D : 0, v_off = packed ? (n_heads + nk) * D : 0;
  const attn::RowStrides kv_rows = packed ? q_rows : attn::RowStrides::seq_major(nk, Skv, D);
  // A lambda and not a stored pointer, because rotation may move the keys to a writable copy. It
  // has to be called after the rotary stage to see the rotated rows.
  auto key_rows = [&] { return attn::RowSource{(packed ? q_in->data() : k_in->data()) + k_off, kv_rows}; };
  auto value_rows = [&] { return attn::RowSource{(packed ? q_in->data() : v_in->data()) + v_off, kv_rows}; };

  const TensorView* pk_in = optional_input(inputs, 3);
  const TensorView* pv_in = optional_input(inputs, 4);
  if ((pk_in == nullptr) != (pv_in == nullptr)) return fail("past_key and past_value must be provided together");
  std::optional<PastKv> past_k, past_v;
  if (pk_in) {
    auto a = read_past_kv(*pk_in, nk, "past_key");
    if (!a) return tl::unexpected(a.error());
    auto b = read_past_kv(*pv_in, nk, "past_value");
    if (!b) return tl::unexpected(b.error());
    // Key and value caches are indexed with the same lengths and offsets later, so their
    // capacities must be equal too.
    if (a->batch != B || b->batch != B || a->capacity != b->capacity || a->head != D || b->head != D)
      return fail("past_key/past_value dimensions are incompatible with Q/K/V");
    past_k = std::move(*a);
    past_v = std::move(*b);
  }
  const uint64_t capacity = past_k ? past_k->capacity : 0;

  auto seqlens = read_seqlens_k(inputs[5], B);
  if (!seqlens) return tl::unexpected(seqlens.error());
  for (int64_t x : *seqlens)
    if (x < 0) return fail("seqlens_k must be non-negative int32 [batch_size]");
  auto tsl = read_total_sequence_length(inputs[6]);
  if (!tsl) return tl::unexpected(tsl.error());
  SeqLengths len;
  uint64_t max_total = 0;
  // seqlens_k holds the total length minus one. With seqlens_k = {4, 6} and two new keys, the
  // totals are {5, 7}, the past lengths {3, 5}, and total_sequence_length must be 7.
  for (int64_t x : *seqlens) {
    len.total.push_back(static_cast<uint64_t>(x) + 1);
    max_total = std::max(max_total, len.total.back());
  }
  if (max_total != *tsl) return fail(fmt::format("total_sequence_length {} must equal max(seqlens_k + 1)", *tsl));
  // Each comparison comes before the unsigned subtraction it protects, which would otherwise wrap.
  // The past length may be below the capacity, since a cache buffer can be longer than its filled
  // part.
  for (uint64_t b = 0; b < B; ++b) {
    if (len.total[b] < Skv) return fail("seqlens_k + 1 is shorter than current key sequence");
    len.past.push_back(len.total[b] - Skv);
    if (len.past[b] > capacity) return fail("effective past length exceeds past cache extent");
    if (len.total[b] < Sq) return fail("total sequence is shorter than query sequence");
    len.qoff.push_back(len.total[b] - Sq);
  }

  if (s_.do_rotary) {
    const TensorView* cos = optional_input(inputs, 7);
    if (!cos) return fail("do_rotary=1 requires cos_cache");
    const TensorView* sin = optional_input(inputs, 8);
    if (!sin) return fail("do_rotary=1 requires sin_cache");
    if (cos->shape.size() != 2 || cos->shape != sin->shape)
      return fail("cos_cache and sin_cache must have equal rank-2 shapes");
    const uint64_t rows = cos->shape[0], half = cos->shape[1];
    // Tested before doubling, so that a wrapped R cannot slip under the head size limit below.
    if (half > std::numeric_limits<uint64_t>::max() / 2) return fail("rotary cache dimension is too large");
    // The tables have one column per rotated pair, so 16 columns rotate 32 of the head's values. R
    // may be smaller than D.
    const uint64_t R = 2 * half;
    if (half == 0 || R > D)
      return fail(fmt::format(
          "rotary cache dimension {} implies rotary dimension {}, which must be positive and no larger than head_size {}",
          half, R, D));
    std::vector<int64_t> qpos, kpos;
    const TensorView* pid = optional_input(inputs, 9);
    std::vector<int64_t> ids;
    if (pid) {
      auto read = ep::index_tensor_to_i64(*pid);
      if (!read) return tl::unexpected(read.error());
      bool ok = pid->shape.size() == 2 && pid->shape[0] == B && pid->shape[1] == Sq;
      for (int64_t x : *read) ok = ok && x >= 0;
      if (!ok) return fail("position_ids must be non-negative int64 [batch_size, sequence_length]");
      ids = std::move(*read);
      qpos = ids;
    } else {
      for (uint64_t b = 0; b < B; ++b) attn::extend_with_offset_range(qpos, static_cast<int64_t>(len.qoff[b]), 0, Sq);
    }
    // The given ids have Sq entries per batch row, so they fit the keys only when both lengths
    // agree. Otherwise key positions continue from the past length.
    if (pid && Sq == Skv) {
      kpos = ids;
    } else {
      for (uint64_t b = 0; b < B; ++b) attn::extend_with_offset_range(kpos, static_cast<int64_t>(len.past[b]), 0, Skv);
    }
    // Starts at 0, so the tables need at least one row even when there are no positions.
    int64_t largest = 0;
    for (int64_t x : qpos) largest = std::max(largest, x);
    for (int64_t x : kpos) largest = std::max(largest, x);
    if (static_cast<uint64_t>(largest) >= rows)
      return fail(fmt::format("rotary position {} exceeds cache rows {}", largest, rows));
    const uint64_t used = static_cast<uint64_t>(largest) + 1;
    auto c = input_f32(*cos, used, half);
    if (!c) return tl::unexpected(c.error());
    auto s = input_f32(*sin, used, half);
    if (!s) return tl::unexpected(s.error());
    attn::RotaryTables tables{c->span(), s->span(), used, half};
    // The input tensor must not change, so rotation works on a copy. Values are never rotated: in
    // packed input their columns are just carried along in that copy.
    q_in->make_writable();
    if (auto ok = attn::gqa_apply_rotary(q_in->own, 0, q_rows, B, n_heads, Sq, D, tables, R, qpos,
                                         s_.rotary_interleaved);
        !ok)
      return ok;
    // Only the new keys are rotated. Past keys are taken from the cache as they are, since an
    // earlier run stored them after rotation.
    InputRows& kbuf = packed ? *q_in : *k_in;
    kbuf.make_writable();
    if (auto ok = attn::gqa_apply_rotary(kbuf.own, k_off, kv_rows, B, nk, Skv, D, tables, R, kpos,
                                         s_.rotary_interleaved);
        !ok)
      return ok;
  }

  // Present caches.
  const uint64_t P = past_k ? std::max(*tsl, capacity) : *tsl;
  const auto E_opt = support::checked_product<uint64_t>({B, nk, P, D});
  if (!E_opt) return fail("present cache element count overflows");
  const uint64_t E = *E_opt;
  const float* pk = nullptr;
  const float* pv = nullptr;
  std::vector<float> own_k, own_v;
  bool write_presents = false;
  const bool three = outputs.size() == 3;
  // True when both present outputs are the past buffers themselves, with equal type, size and
  // start. Capacity must equal P, as a grown cache has a different layout. Key and value need
  // separate buffers, or the second append would write over the first.
  auto shares = [&](ir::DataType t) {
    return three && past_k && capacity == P && contiguous_of(*pk_in, t, E) && contiguous_of(*pv_in, t, E) &&
           contiguous_of(outputs[1].as_const(), t, E) && contiguous_of(outputs[2].as_const(), t, E) &&
           outputs[1].base() == pk_in->base() && outputs[2].base() == pv_in->base() && pk_in->base() != pv_in->base();
  };
  // True when fresh Float32 presents can be built right in the outputs. They are written while the
  // past, key and value rows are still being read and before attention reads the query, so they
  // must be apart from these, from each other and from output 0.
  auto direct = [&] {
    if (!three || E == 0) return false;
    const TensorView ok = outputs[1].as_const(), ov = outputs[2].as_const();
    if (!contiguous_of(ok, ir::DataType::Float32, E) || !contiguous_of(ov, ir::DataType::Float32, E)) return false;
    const auto rk = std::pair{reinterpret_cast<uintptr_t>(ok.base()), reinterpret_cast<uintptr_t>(ok.base()) + E * 4};
    const auto rv = std::pair{reinterpret_cast<uintptr_t>(ov.base()), reinterpret_cast<uintptr_t>(ov.base()) + E * 4};
    if (ranges_overlap(rk, rv)) return false;
    std::vector<std::pair<uintptr_t, uintptr_t>> others{alloc_range(outputs[0].as_const())};
    // Inputs 0 to 4 are enough here: the later ones have already been copied or used up by this
    // point.
    for (size_t i = 0; i < 5 && i < inputs.size(); ++i)
      if (const TensorView* in = optional_input(inputs, i)) others.push_back(alloc_range(*in));
    for (const auto& o : others)
      if (ranges_overlap(rk, o) || ranges_overlap(rv, o)) return false;
    return true;
  };
  // Cheapest route first: append to the shared f32 buffers, build in the f32 outputs, append to
  // shared half buffers with an f32 copy for attention, and finally build in private buffers.
  if (shares(ir::DataType::Float32)) {
    float* ck = outputs[1].base_as<float>();
    float* cv = outputs[2].base_as<float>();
    attn::append_in_place_f32(ck, key_rows(), len, B, nk, P, Skv, D);
    attn::append_in_place_f32(cv, value_rows(), len, B, nk, P, Skv, D);
    pk = ck;
    pv = cv;
  } else if (direct()) {
    float* ck = outputs[1].base_as<float>();
    float* cv = outputs[2].base_as<float>();
    attn::build_present(ck, past_k ? &*past_k : nullptr, key_rows(), len, B, nk, P, Skv, D);
    attn::build_present(cv, past_v ? &*past_v : nullptr, value_rows(), len, B, nk, P, Skv, D);
    pk = ck;
    pv = cv;
  } else if (shares(ir::DataType::Float16) || shares(ir::DataType::BFloat16)) {
    const bool bf16 = outputs[1].dtype == ir::DataType::BFloat16;
    own_k.resize(E);
    own_v.resize(E);
    // The new rows go to the half-precision cache in place, while own_k receives the f32 values
    // that attention reads. The outputs are then complete, so write_presents stays false.
    attn::append_in_place_half(bf16, outputs[1].base_as<uint16_t>(), key_rows(), own_k.data(), len, B, nk, P, Skv, D);
    attn::append_in_place_half(bf16, outputs[2].base_as<uint16_t>(), value_rows(), own_v.data(), len, B, nk, P, Skv, D);
    pk = own_k.data();
    pv = own_v.data();
  } else {
    own_k.resize(E);
    own_v.resize(E);
    attn::build_present(own_k.data(), past_k ? &*past_k : nullptr, key_rows(), len, B, nk, P, Skv, D);
    attn::build_present(own_v.data(), past_v ? &*past_v : nullptr, value_rows(), len, B, nk, P, Skv, D);
    pk = own_k.data();
    pv = own_v.data();
    // Only this route leaves the presents outside the outputs, to be stored after attention. It
    // also serves runs with fewer than three outputs, which the other routes exclude.
    write_presents = true;
  }

  attn::GqaProblem prob;
  prob.query = q_in->span();
  prob.q_rows = q_rows;
  prob.key = pk;
  prob.value = pv;
  prob.qoff = len.qoff;
  prob.sink = sink;
  prob.batch = B;
  prob.heads = n_heads;
  prob.kv_heads = nk;
  prob.q_len = Sq;
  prob.present_len = P;
  prob.head_dim = D;
  // Equal to the key head size, since differing value head sizes were rejected above.
  prob.v_head_dim = D;
  // The total is the longest filled length, whereas present_len is the allocated one; with a
  // 128-row buffer holding 7 rows they are 7 and 128.
  prob.total_len = *tsl;
  // A scale of 0 counts as not set and gives 1 / sqrt(D), for example 0.125 for D = 64.
  prob.scale = (s_.has_scale && s_.scale != 0.0f) ? s_.scale : 1.0f / std::sqrt(static_cast<float>(D));
  prob.softcap = s_.softcap;
  prob.window = s_.local_window_size;
  // Output rows go in [B, S_q, N * D] order, straight into a Float32 output
  // of the right size, else into a buffer that is converted on writing.
  prob.out_rows = attn::RowStrides::seq_major(n_heads, Sq, D);
  attn::GqaSwitches sw{s_.split_kv, s_.group_fused, s_.group_fused_min_kv_bytes, s_.cache_bytes};
  const uint64_t produced = B * n_heads * Sq * D;
  std::vector<std::pair<uintptr_t, uintptr_t>> in_ranges;
  // All present inputs are listed. That also covers caches appended in place, because those are
  // the past inputs' own buffers.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (const TensorView* in = optional_input(inputs, i)) in_ranges.push_back(alloc_range(*in));
  if (ep::output_view_disjoint_from_inputs(outputs[0], produced, in_ranges) && produced != 0) {
    attn::gqa_attention(prob, sw, {outputs[0].base_as<float>(), produced});
  } else {
    // Attention finishes in a separate buffer before the output is touched, so an output that
    // overlaps an input cannot spoil rows still to be read.
    std::vector<float> result(produced);
    attn::gqa_attention(prob, sw, result);
    if (auto ok = write_output(outputs[0], result); !ok) return ok;
  }
  // Each present is written only if its output was requested. With a single output the caches
  // served attention alone and are dropped.
  if (write_presents) {
    if (outputs.size() >= 2)
      if (auto ok = write_output(outputs[1], own_k); !ok) return ok;
    if (outputs.size() >= 3)
      if (auto ok = write_output(outputs[2], own_v); !ok) return ok;
  }
  return {};
}

}  // namespace

// Gives null for a kernel of another type. Otherwise the pointer leads into the kernel and is
// valid only as long as the kernel lives.
const GqaKernelSettings* gqa_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<GroupQueryAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

// Settings are taken over unchecked; an invalid local_window_size, for instance, is reported by
// execute and not here.
std::unique_ptr<ep::Kernel> make_group_query_attention_kernel(const GqaKernelSettings& settings) {
  return std::make_unique<GroupQueryAttentionKernel>(settings);
}

}  // namespace ostrel::cpu
