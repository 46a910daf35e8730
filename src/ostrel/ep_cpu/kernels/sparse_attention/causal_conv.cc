// CausalConvWithState: a depthwise causal 1-D convolution over [B, C, L]
// that sees the previous call's last K - 1 inputs (past_state) in front of
// its own and hands its own last K - 1 on (present_state).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/view_ranges.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Passed to the arity check and the conversions, while the messages formatted in `execute` spell
// the name out; a rename must change both.
constexpr std::string_view kCausalConvOp = "CausalConvWithState";

// Keeps nothing between calls but the activation flag: a stream's history travels through
// `past_state` and `present_state`, so the caller must hand it on.
class CausalConvKernel final : public FrontEndKernel<CausalConvKernel, StridedInputs::none()> {
 public:
  explicit CausalConvKernel(bool apply_silu) : apply_silu_(apply_silu) {}
  bool apply_silu() const { return apply_silu_; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  bool apply_silu_;
};

EpResult<void> CausalConvKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  // Must come first, since inputs 0 and 1 are indexed right after it.
  if (auto ok = check_arity(kCausalConvOp, Arity{2, 4, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView &xv = inputs[0], &wv = inputs[1];
  if (xv.shape.size() != 3)
    return ep::kernel_failed(fmt::format(
        "CausalConvWithState: input must be rank 3 [B, C, L] for ndim=1, got shape {}", shape_text(xv.shape)));
  const uint64_t B = xv.shape[0], C = xv.shape[1], L = xv.shape[2];
  if (wv.shape.size() != 3 || wv.shape[0] != C || wv.shape[1] != 1)
    return ep::kernel_failed(fmt::format("CausalConvWithState: weight must be depthwise [C, 1, K] with C={}, got shape {}",
                                         C, shape_text(wv.shape)));
  const uint64_t K = wv.shape[2];
  // Must precede the computation of K - 1, which would wrap around for an unsigned zero.
  if (K < 1) return ep::kernel_failed("CausalConvWithState: kernel size K must be >= 1");
  auto x = xv.to_f32_values(kCausalConvOp);
  if (!x) return tl::unexpected(x.error());
  auto w = wv.to_f32_values(kCausalConvOp);
  if (!w) return tl::unexpected(w.error());
  // Gathers the memory ranges of the inputs in use, against which the outputs are later tested for
  // overlap.
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  add_input_range(ranges, xv);
  add_input_range(ranges, wv);
  // Left empty when the input is absent, which then counts as zero bias or zero history.
  std::optional<ep::F32Values> bias, past;
  if (const TensorView* bv = optional_input(inputs, 2)) {
    auto read = bv->to_f32_values(kCausalConvOp);
    if (!read) return tl::unexpected(read.error());
    if (read->size() != C)
      return ep::kernel_failed(
          fmt::format("CausalConvWithState: bias must be 1D with size C={}, got {} elements", C, read->size()));
    bias.emplace(std::move(*read));
    add_input_range(ranges, *bv);
  }
  // The history length; with K = 1 it is 0 and the state has no elements.
  const uint64_t P = K - 1;
  if (const TensorView* pv = optional_input(inputs, 3)) {
    if (pv->shape != std::vector<uint64_t>{B, C, P})
      return ep::kernel_failed(fmt::format("CausalConvWithState: past_state must be [B={}, C={}, K-1={}], got shape {}",
                                           B, C, P, shape_text(pv->shape)));
    auto read = pv->to_f32_values(kCausalConvOp);
    if (!read) return tl::unexpected(read.error());
    past.emplace(std::move(*read));
    add_input_range(ranges, *pv);
  }
  const uint64_t out_count = B * C * L;  // the input's own element count
  // Unlike the output, the state need not match any input's element count, so its product is
  // checked for overflow.
  auto state_size = ep::checked_shape_element_count(std::vector<uint64_t>{B, C, P}, 4, "present_state");
  if (!state_size) return tl::unexpected(state_size.error());
  const uint64_t state_count = *state_size;
  const bool want_state = outputs.size() >= 2;

  std::vector<float> out_owned, state_owned;
  // Rows are written while later ones are still to be read, so an output overlapping an input goes
  // to a separate buffer first.
  const bool out_direct = output_view_disjoint_from_inputs(outputs[0], out_count, ranges);
  float* out = out_direct ? outputs[0].base_as<float>() : (out_owned.assign(out_count, 0.0f), out_owned.data());
  float* state = nullptr;
  bool state_direct = false;
  if (want_state) {
    // A `present_state` sharing memory with `past_state` fails this test and is written only after
    // the loops.
    state_direct = output_view_disjoint_from_inputs(outputs[1], state_count, ranges);
    state = state_direct ? outputs[1].base_as<float>() : (state_owned.assign(state_count, 0.0f), state_owned.data());
  }
  // One scratch row serves every channel; history and input together refill all P + L elements
  // before they are read.
  std::vector<float> ext(P + L);
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t c = 0; c < C; ++c) {
      const uint64_t bc = b * C + c;
      const float* wc = w->data() + c * K;
      const float* xc = x->data() + bc * L;
      const float s = bias ? (*bias)[c] : 0.0f;
      float* oc = out + bc * L;
      if (past) std::copy_n(past->data() + bc * P, P, ext.begin());
      else std::fill_n(ext.begin(), P, 0.0f);
      std::copy_n(xc, L, ext.begin() + static_cast<ptrdiff_t>(P));
      for (uint64_t t = 0; t < L; ++t) {
        float acc = 0.0f;
        // The last weight meets the current sample, ext[t + P], so no later input is seen. With
        // weights 1, 10, 100, no past and inputs 1, 2, 3, the sums are 100, 210 and 321.
        for (uint64_t i = 0; i < K; ++i) acc += wc[i] * ext[t + i];
        oc[t] = s + acc;
      }
      // Taking the tail of the joined row also covers L < P: for K = 4, past a, b, c and one input
      // d, the new state is b, c, d.
      if (want_state) std::copy_n(ext.begin() + static_cast<ptrdiff_t>(L), P, state + bc * P);
    }
  // Runs in place after the loops and touches only the output; the state keeps raw inputs, as the
  // next call's convolution needs them.
  if (apply_silu_ && out_count) act::silu_f32(out, out_count, out, out_count);
  if (!out_direct)
    if (auto ok = outputs[0].write_from_f32(kCausalConvOp, out_owned); !ok) return ok;
  if (want_state && !state_direct) return outputs[1].write_from_f32(kCausalConvOp, state_owned);
  return {};
}

}  // namespace

std::unique_ptr<ep::Kernel> make_causal_conv_with_state_kernel(bool apply_silu) {
  return std::make_unique<CausalConvKernel>(apply_silu);
}

// Returns nullopt for a kernel of another type, which callers must keep apart from a false flag.
std::optional<bool> causal_conv_apply_silu_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<CausalConvKernel>();
  return k ? std::optional<bool>(k->apply_silu()) : std::nullopt;
}

}  // namespace ostrel::cpu
