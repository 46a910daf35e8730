// LinearAttention: attention through a d_k x d_v recurrent state per (batch,
// KV head), updated token by token (linear, gated, delta or gated delta rule)
// and read by each token's query. The state is carried between calls through
// past_state and the second output.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/view_ranges.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Attention is computed as one independent token scan per batch entry and KV head. execute checks
// shapes, reads the inputs as float32, decides whether state and output can be built directly in
// the caller's buffers, and calls scan_head for each (b, h). scan_head changes the state in token
// order, and read_state then turns the updated state into output rows. Scan carries the sizes and
// rule flags both helpers share. Results built in staging vectors are written to the outputs only
// after the last scan.
constexpr std::string_view kLinearAttentionOp = "LinearAttention";

// execute fills this by position, so a reordered field must be reordered there too. group is the
// number of query heads per KV head, or 0 when there are fewer query heads than KV heads. out_row
// is the number of output floats per token, max(Hq, Hkv) * d_v.
struct Scan {
  uint64_t T, d_k, d_v, Hq, Hkv, Hk, group, out_row;
  float scale;
  bool gated, decay_per_key_dim, delta, beta_per_head;
};

// o = scale * (q^T S), summed over the key dimension in order.
void read_state(const float* q, const float* S, const Scan& c, float* o) {
  // The destination is cleared first, so the caller's output buffer may hold anything on entry.
  std::fill(o, o + c.d_v, 0.0f);
  for (uint64_t r = 0; r < c.d_k; ++r) {
    const float qr = q[r];
    const float* row = S + r * c.d_v;
    for (uint64_t j = 0; j < c.d_v; ++j) o[j] += qr * row[j];
  }
  // The scale touches only what is read out. The state never includes it, so the state handed to
  // the next call does not depend on the scale.
  for (uint64_t j = 0; j < c.d_v; ++j) o[j] *= c.scale;
}

// S is this head's own d_k x d_v block, row-major by key dimension, and it is updated in place.
// Tokens must run in order because each step starts from the state the previous one left. decay
// and beta may be null when their flags are off; u is scratch for d_v floats.
void scan_head(float* S, const float* query, const float* key, const float* value, const float* decay,
               const float* beta, float* out, float* u, uint64_t b, uint64_t h, uint64_t key_head, const Scan& c) {
  const uint64_t d_k = c.d_k, d_v = c.d_v;
  for (uint64_t t = 0; t < c.T; ++t) {
    // Flat token index over batch and time: with T = 3, b = 1 and t = 2 it is 5. Per-token data of
    // all heads lies together, so n is scaled by heads times width below.
    const uint64_t n = b * c.T + t;
    if (c.gated) {
      if (c.decay_per_key_dim) {
        const float* dr = decay + n * c.Hkv * d_k + h * d_k;
        for (uint64_t r = 0; r < d_k; ++r) {
          // Decay arrives as a logarithm: 0 keeps the state row as it is, and about -0.693 halves
          // it. Here each key dimension has its own factor, so each row is scaled separately.
          const float f = std::exp(dr[r]);
          float* row = S + r * d_v;
          for (uint64_t j = 0; j < d_v; ++j) row[j] *= f;
        }
      } else {
        // One factor for the whole head, so the matrix is scaled as a flat array.
        const float f = std::exp(decay[n * c.Hkv + h]);
        for (uint64_t e = 0; e < d_k * d_v; ++e) S[e] *= f;
      }
    }
    // Keys are indexed by key_head, not h, because several KV heads may share one key head while
    // each has its own values.
    const float* k = key + (n * c.Hk + key_head) * d_k;
    const float* v = value + (n * c.Hkv + h) * d_v;
    if (c.delta) {
      // u becomes k^T S, what the state currently returns for this key. It is taken after the
      // decay and must be complete before the update below changes S.
      std::fill(u, u + d_v, 0.0f);
      for (uint64_t r = 0; r < d_k; ++r) {
        const float kr = k[r];
        const float* row = S + r * d_v;
        for (uint64_t j = 0; j < d_v; ++j) u[j] += kr * row[j];
      }
      const float bt = c.beta_per_head ? beta[n * c.Hkv + h] : beta[n];
      // The value turns into a correction. With d_k = 1, k = 1, S = 5, v = 4 and beta = 1, u goes
      // from 5 to -1, and the update leaves S = 4, so the old value is replaced instead of added
      // to.
      for (uint64_t j = 0; j < d_v; ++j) u[j] = bt * (v[j] - u[j]);
      // Pointing v at the scratch lets the plain and delta rules share the update loop below.
      v = u;
    }
    for (uint64_t r = 0; r < d_k; ++r) {
      const float kr = k[r];
      float* row = S + r * d_v;
      for (uint64_t j = 0; j < d_v; ++j) row[j] += kr * v[j];
    }
    // Reading comes after the update, so a token's query already sees its own key and value.
    float* out_row = out + n * c.out_row;
    if (c.group >= 1) {
      for (uint64_t g = 0; g < c.group; ++g) {
        // With Hq = 4 and Hkv = 2, group is 2 and KV head 1 serves query heads 2 and 3. Each query
        // head fills its own d_v slot.
        const uint64_t qh = h * c.group + g;
        read_state(query + (n * c.Hq + qh) * d_k, S, c, out_row + qh * d_v);
      }
    } else {
      // With Hq = 2 and Hkv = 4, KV heads 0 and 1 read with query 0, and heads 2 and 3 with query
      // 1. The output then has one slot per KV head, hence h in the destination.
      const uint64_t qh = h * c.Hq / c.Hkv;
      read_state(query + (n * c.Hq + qh) * d_k, S, c, out_row + h * d_v);
    }
  }
}

class LinearAttentionKernel final : public FrontEndKernel<LinearAttentionKernel, StridedInputs::none()> {
 public:
  explicit LinearAttentionKernel(const LinearAttentionSettings& s) : s_(s) {}
  const LinearAttentionSettings& settings() const { return s_; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  LinearAttentionSettings s_;
};

// All shape checks and input conversions come before the first write to an output, so a rejected
// call leaves the outputs untouched.
EpResult<void> LinearAttentionKernel::execute(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kLinearAttentionOp, Arity{3, 6, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView &qv = inputs[0], &kv = inputs[1], &vv = inputs[2];
  if (qv.shape.size() != 3 || kv.shape.size() != 3 || vv.shape.size() != 3)
    return ep::kernel_failed(fmt::format("LinearAttention: query/key/value must be rank 3 [B, T, H·D], got {}, {}, {}",
                                         shape_text(qv.shape), shape_text(kv.shape), shape_text(vv.shape)));
  if (kv.shape[0] != qv.shape[0] || vv.shape[0] != qv.shape[0] || kv.shape[1] != qv.shape[1] ||
      vv.shape[1] != qv.shape[1])
    return ep::kernel_failed(
        fmt::format("LinearAttention: query/key/value batch and sequence dims must agree; got {}, {}, {}",
                    shape_text(qv.shape), shape_text(kv.shape), shape_text(vv.shape)));
  const uint64_t B = qv.shape[0], T = qv.shape[1];
  const uint64_t Hq = static_cast<uint64_t>(s_.q_num_heads), Hkv = static_cast<uint64_t>(s_.kv_num_heads);
  if (qv.shape[2] % Hq != 0)
    return ep::kernel_failed(
        fmt::format("LinearAttention: query hidden {} not divisible by q_num_heads {}", qv.shape[2], Hq));
  const uint64_t d_k = qv.shape[2] / Hq;
  // The zero test must come first: d_k is the divisor here and for Hk, and it goes into the
  // default scale.
  if (d_k == 0 || kv.shape[2] % d_k != 0)
    return ep::kernel_failed(fmt::format("LinearAttention: key hidden {} not divisible by d_k {}", kv.shape[2], d_k));
  // The key head count is inferred, not configured: query hidden 8 with 2 heads gives d_k = 4, and
  // key hidden 4 then means one key head.
  const uint64_t Hk = kv.shape[2] / d_k;
  if (vv.shape[2] % Hkv != 0)
    return ep::kernel_failed(
        fmt::format("LinearAttention: value hidden {} not divisible by kv_num_heads {}", vv.shape[2], Hkv));
  const uint64_t d_v = vv.shape[2] / Hkv;
  uint64_t group = 0;
  if (Hq < Hkv) {
    if (Hkv % Hq != 0)
      return ep::kernel_failed(
          fmt::format("LinearAttention: kv_num_heads {} must be a multiple of q_num_heads {} (inverse GQA)", Hkv, Hq));
  } else {
    if (Hq % Hkv != 0)
      return ep::kernel_failed(
          fmt::format("LinearAttention: q_num_heads {} must be a multiple of kv_num_heads {}", Hq, Hkv));
    group = Hq / Hkv;
  }
  // An empty key width gives Hk = 0, which the first test catches before the modulo.
  if (Hk < 1 || Hkv % Hk != 0)
    return ep::kernel_failed(
        fmt::format("LinearAttention: kv_num_heads {} must be a multiple of n_k_heads {}", Hkv, Hk));
  // has_scale tells an explicit scale of 0 from an absent one. The default for d_k = 4 is 0.5.
  const float scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(d_k));
  // GatedDelta sets both flags, so scan_head decays first and then computes the correction against
  // the decayed state.
  const bool gated = s_.update_rule == LinearAttentionRule::Gated || s_.update_rule == LinearAttentionRule::GatedDelta;
  const bool delta = s_.update_rule == LinearAttentionRule::Delta || s_.update_rule == LinearAttentionRule::GatedDelta;
  if (gated && inputs.size() < 5)
    return ep::kernel_failed("LinearAttention: decay input is required for update_rule=gated/gated_delta");
  if (delta && inputs.size() < 6)
    return ep::kernel_failed("LinearAttention: beta input is required for update_rule=delta/gated_delta");

  // Collects the memory of the inputs in use, to decide later whether an output can be written
  // while they are still being read.
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  for (size_t i = 0; i < 3; ++i) add_input_range(ranges, inputs[i]);
  bool decay_per_key_dim = false, beta_per_head = false;
  std::optional<ep::F32Values> decay, beta;
  if (gated) {
    const TensorView& dv = inputs[4];
    if (dv.shape.size() != 3 || dv.shape[0] != B || dv.shape[1] != T)
      return ep::kernel_failed(
          fmt::format("LinearAttention: decay must be [B={}, T={}, ...], got {}", B, T, shape_text(dv.shape)));
    // With d_k = 1 both layouts have the same width. The per-key branch wins, and it reads the
    // same single factor per head.
    if (dv.shape[2] == Hkv * d_k) decay_per_key_dim = true;
    else if (dv.shape[2] != Hkv)
      return ep::kernel_failed(fmt::format("LinearAttention: decay last dim must be H_kv={} or H_kv·d_k={}, got {}",
                                           Hkv, Hkv * d_k, dv.shape[2]));
    auto read = dv.to_f32_values(kLinearAttentionOp);
    if (!read) return tl::unexpected(read.error());
    decay.emplace(std::move(*read));
    add_input_range(ranges, dv);
  }
  if (delta) {
    const TensorView& bv = inputs[5];
    if (bv.shape.size() != 3 || bv.shape[0] != B || bv.shape[1] != T)
      return ep::kernel_failed(
          fmt::format("LinearAttention: beta must be [B={}, T={}, ...], got {}", B, T, shape_text(bv.shape)));
    // With one KV head a width of 1 matches here first, and both ways of indexing beta give the
    // same element.
    if (bv.shape[2] == Hkv) beta_per_head = true;
    else if (bv.shape[2] != 1)
      return ep::kernel_failed(
          fmt::format("LinearAttention: beta last dim must be H_kv={} or 1, got {}", Hkv, bv.shape[2]));
    auto read = bv.to_f32_values(kLinearAttentionOp);
    if (!read) return tl::unexpected(read.error());
    beta.emplace(std::move(*read));
    add_input_range(ranges, bv);
  }
  auto q = qv.to_f32_values(kLinearAttentionOp);
  if (!q) return tl::unexpected(q.error());
  auto k = kv.to_f32_values(kLinearAttentionOp);
  if (!k) return tl::unexpected(k.error());
  auto v = vv.to_f32_values(kLinearAttentionOp);
  if (!v) return tl::unexpected(v.error());
  std::optional<ep::F32Values> past;
  // An omitted past_state (a placeholder ahead of decay or beta) starts from
  // zeros, like a node without the input.
  if (const TensorView* past_view = optional_input(inputs, 3)) {
    const TensorView& pv = *past_view;
    const std::vector<uint64_t> want{B, Hkv, d_k, d_v};
    // The exact shape matters because the copy below takes state_count floats from this buffer.
    if (pv.shape != want)
      return ep::kernel_failed(
          fmt::format("LinearAttention: past_state must be [B={}, H_kv={}, d_k={}, d_v={}], got {}", B, Hkv, d_k, d_v,
                      shape_text(pv.shape)));
    auto read = pv.to_f32_values(kLinearAttentionOp);
    if (!read) return tl::unexpected(read.error());
    past.emplace(std::move(*read));
    add_input_range(ranges, pv);
  }

  // Sizes come from attributes and shapes of possibly empty tensors, so the
  // products are checked before anything is allocated.
  auto state_size = ep::checked_shape_element_count(std::vector<uint64_t>{B, Hkv, d_k, d_v}, 4, "present_state");
  if (!state_size) return tl::unexpected(state_size.error());
  auto out_size = ep::checked_shape_element_count(std::vector<uint64_t>{B, T, std::max(Hq, Hkv), d_v}, 4, "output");
  if (!out_size) return tl::unexpected(out_size.error());
  const uint64_t state_count = *state_size;
  const uint64_t out_row = std::max(Hq, Hkv) * d_v;
  const uint64_t out_count = *out_size;
  std::vector<float> state_owned;
  float* state = nullptr;
  // A present output that overlaps an input, such as one sharing past_state's buffer, is not
  // updated directly; the state is then built in state_owned.
  const bool state_in_place =
      outputs.size() >= 2 && output_view_disjoint_from_inputs(outputs[1], state_count, ranges);
  if (state_in_place) {
    state = outputs[1].base_as<float>();
  } else {
    state_owned.assign(state_count, 0.0f);
    state = state_owned.data();
  }
  if (past) {
    // memcpy needs valid pointers even for zero bytes, and an empty state may have none.
    if (state_count) std::memcpy(state, past->data(), state_count * sizeof(float));
  } else if (state_in_place) {
    // Only the caller's buffer needs clearing, since state_owned was zeroed when it was assigned.
    std::fill(state, state + state_count, 0.0f);
  }
  auto out_ranges = ranges;
  // The output must also avoid the live state, which the scans keep reading and updating while
  // they write output rows.
  if (state_count) {
    const auto begin = reinterpret_cast<uintptr_t>(state);
    out_ranges.emplace_back(begin, begin + state_count * sizeof(float));
  }
  std::vector<float> out_owned;
  float* out = nullptr;
  const bool out_in_place = output_view_disjoint_from_inputs(outputs[0], out_count, out_ranges);
  if (out_in_place) {
    out = outputs[0].base_as<float>();
  } else {
    out_owned.assign(out_count, 0.0f);
    out = out_owned.data();
  }
  // One scratch row serves all scans, as they run one after another and refill it for each token.
  // Running heads in parallel would need one per worker.
  std::vector<float> scratch(d_v);
  const Scan c{T, d_k, d_v, Hq, Hkv, Hk, group, out_row, scale, gated, decay_per_key_dim, delta, beta_per_head};
  // With Hkv = 4 and Hk = 2, KV heads 0 and 1 use key head 0, and heads 2 and 3 use key head 1.
  const uint64_t heads_per_key = Hkv / Hk;
  // Each (b, h) owns its state block and output slots, so the order of these loops does not affect
  // the result. With T = 0 the state stays the copied past, or zeros.
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t h = 0; h < Hkv; ++h)
      scan_head(state + (b * Hkv + h) * d_k * d_v, q->data(), k->data(), v->data(),
                decay ? decay->data() : nullptr, beta ? beta->data() : nullptr, out, scratch.data(), b, h,
                h / heads_per_key, c);
  if (!out_in_place)
    if (auto ok = outputs[0].write_from_f32(kLinearAttentionOp, out_owned); !ok) return ok;
  // Without a second output the final state is simply dropped.
  if (outputs.size() >= 2 && !state_in_place) return outputs[1].write_from_f32(kLinearAttentionOp, state_owned);
  return {};
}

}  // namespace

std::unique_ptr<ep::Kernel> make_linear_attention_kernel(const LinearAttentionSettings& settings) {
  return std::make_unique<LinearAttentionKernel>(settings);
}

// Gives null for a kernel of another type. The pointer refers into the kernel, so it must not
// outlive it.
const LinearAttentionSettings* linear_attention_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<LinearAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
