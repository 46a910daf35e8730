/*
 * Runs the DFlash target model and turns its logits into tokens: either the next anchor, or the
 * accepted prefix of a proposed block plus one token chosen by the target. invoke_dflash_target
 * has to come first, since it writes the target outputs into the values map that
 * dflash_tensor_ops, sample_dflash_anchor and verify_dflash_block read by workflow name. Greedy
 * choices take an argmax through the tensor ops; sampled ones copy the logits to host floats,
 * apply a temperature softmax and draw from the result. Failures come back as boxed errors.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/decode/host_ops.h"
#include "corvane/engine/speculative/dflash/dflash.h"
#include "corvane/engine/speculative/drivers/tensor_shares.h"
#include "corvane/engine/speculative/sampling_verification.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::dflash {

namespace sc = metadata::schema;
namespace ft = failure_text;
using decode::boxed;
using ort::render_shape;
using ort::Shape;

// The first draw fills the low 32 bits and the second the high ones, so swapping the two
// statements would change the value for the same generator state. Draws of 1 and then 2 give 2 *
// 2^32 + 1 = 8589934593.
uint64_t next_u64(sampling::SamplerRng& rng) {
  const uint64_t low = rng.next_u32();
  const uint64_t high = rng.next_u32();
  return (high << 32) | low;
}

// Subtracts the largest scaled logit before exponentiating, so the biggest exponent is 0 and exp
// cannot overflow. The row [2, 0] at temperature 0.5 scales to [4, 0], becomes exp(0) = 1 and
// exp(-4) = 0.018, and normalises to about [0.982, 0.018]. Non-finite logits get probability 0,
// and an empty row comes back empty. The temperature is a plain divisor here, so callers have to
// rule out zero.
std::vector<float> dflash_temperature_softmax(const std::vector<float>& row, float temperature) {
  std::vector<float> out(row.size(), 0.0f);
  if (row.empty()) return out;
  float m = -std::numeric_limits<float>::infinity();
  for (float logit : row)
    if (std::isfinite(logit)) m = std::max(m, logit / temperature);
  // m is still minus infinity when the row has no finite logit. The whole mass then goes to token
  // 0, so the row remains a distribution that can be sampled.
  if (!std::isfinite(m)) {
    out[0] = 1.0f;
    return out;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    out[i] = std::isfinite(row[i]) ? std::exp(row[i] / temperature - m) : 0.0f;
    sum += out[i];
  }
  if (std::isfinite(sum) && sum > 0.0f)
    for (float& p : out) p /= sum;
  return out;
}

// Walks the cumulative sum until it passes u times the row's total, so the row need not add up to
// exactly 1. For [0.2, 0.5, 0.3] and u = 0.6 the target is 0.6 and the sums run 0.2, 0.7, which
// selects index 1. The index is the token id.
Boxed<uint64_t> sample_dflash_row(const std::vector<float>& row, float u) {
  if (row.empty()) return boxed("cannot sample an empty DFlash probability row");
  float total = 0.0f;
  for (float p : row) {
    if (!std::isfinite(p) || p < 0.0f)
      return boxed("DFlash sampling distribution contains a negative or non-finite probability");
    total += p;
  }
  // At u = 1 the target would equal the total and no cumulative sum could exceed it, so u is held
  // just below 1.
  u = std::clamp(u, 0.0f, 0.9999999f);
  if (!std::isfinite(total) || !(total > 0.0f))
    return boxed(fmt::format("DFlash sampling distribution has total probability {}", total));
  const float target = u * total;
  float cumulative = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    cumulative += row[i];
    // The strict comparison keeps a leading token of probability 0 from being chosen when u is 0.
    if (cumulative > target) return i;
  }
  return row.size() - 1;
}

// Fills the prompt port from tokens, a port tied to rollback state from participants, and the
// others from values. With tokens null the prompt port also uses its workflow value. Outputs
// replace workflow values of the same name, and that starts only once the run has succeeded, so a
// failed run leaves values untouched.
BoxedStatus invoke_dflash_target(PipelineRuntime& runtime, const DFlashPlan& plan, Values& values,
                                 const Participants& participants, const std::vector<int64_t>* tokens) {
  const Value& spec = runtime.workflow->spec;
  std::map<std::string, OrtTensor> held;
  for (const auto& [port, value_name] : plan.target.inputs) {
    if (port == plan.prompt_port && tokens) {
      if (tokens->size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return boxed("DFlash verifier block length does not fit the target tensor shape");
      auto t = OrtTensor::from_i64_slice(*tokens, {1, static_cast<int64_t>(tokens->size())});
      if (!t) return pipeline::backend_error(t.error());
      held.emplace(port, std::move(*t));
      continue;
    }
    const OrtTensor* source = nullptr;
    if (port != plan.prompt_port)
      if (auto state = find_rollback_state_port(spec, plan.target_name, port)) {
        // A missing participant is an error, not a reason to fall back to the workflow value,
        // which may hold a different state.
        auto it = participants.find(*state);
        if (it == participants.end())
          return boxed(fmt::format("DFlash target input '{}' reads rollback state '{}', which is unavailable", port,
                                   *state));
        source = &it->second;
      }
    if (!source) {
      auto it = values.find(value_name);
      if (it == values.end())
        return boxed(fmt::format("DFlash target input '{}' references unavailable workflow value '{}'", port,
                                 value_name));
      source = &it->second;
    }
    auto share = pipeline::share_or_copy_tensor(*source);
    if (!share) return tl::unexpected(share.error());
    held.emplace(port, std::move(*share));
  }
  std::vector<std::pair<std::string, const OrtTensor*>> inputs;
  // These pointers refer into held, which therefore has to outlive the run below.
  for (const auto& [port, tensor] : held) inputs.emplace_back(port, &tensor);
  auto outputs = pipeline::run_stable_onnx_component(runtime, plan.target_name, inputs, plan.target.outputs, {}, 1);
  if (!outputs)
    return tl::unexpected(outputs.error().context(fmt::format("invoke DFlash target '{}'", plan.target_name)));
  for (auto& [name, tensor] : *outputs) {
    auto bound = plan.target.outputs.find(name);
    if (bound == plan.target.outputs.end())
      return boxed(fmt::format("DFlash target '{}' produced undeclared output '{}'", plan.target_name, name));
    values.insert_or_assign(bound->second, std::move(tensor));
  }
  return {};
}

namespace {

const Value& verifier_logits_ref(const DFlashPlan& plan) { return plan.outputs->field(sc::kVerifierLogits); }

// The target logits the next anchor is drawn from.
Boxed<const OrtTensor*> anchor_logits(const DFlashPlan& plan, const Values& values) {
  const Value& ref = verifier_logits_ref(plan);
  const std::string& output = ref.field(sc::kValueRefOutput).s;
  auto bound = plan.target.outputs.find(output);
  if (bound == plan.target.outputs.end())
    return boxed(fmt::format("DFlash target logits {}::{} have no workflow binding", ref.field(sc::kValueRefComponent).s,
                             output));
  auto value = values.find(bound->second);
  if (value == values.end())
    return boxed(fmt::format("DFlash target did not produce declared logits value '{}'", bound->second));
  return &value->second;
}

Boxed<std::shared_ptr<OrtTensor>> shared_value(const OrtTensor& value) {
  auto share = pipeline::share_or_copy_tensor(value);
  if (!share) return tl::unexpected(share.error());
  return std::make_shared<OrtTensor>(std::move(*share));
}

Boxed<int64_t> argmax_token(const decode::DeviceTensorOps& ops, const OrtTensor& row) {
  auto best = ops.argmax_row(row, 1);
  if (!best) return tl::unexpected(best.error());
  return static_cast<int64_t>(best->at(0));
}

}  // namespace

// The ops are picked by the logits tensor itself, so this can succeed only once a target run has
// stored its logits in values.
Boxed<const decode::DeviceTensorOps*> dflash_tensor_ops(const DFlashPlan& plan, const Values& values) {
  auto logits = anchor_logits(plan, values);
  if (!logits) return tl::unexpected(logits.error());
  return decode::device_tensor_ops_for(**logits);
}

// Picks a token from the logits of the last sequence position. The greedy branch uses no random
// number, while sampling consumes one uniform from rng.
Boxed<int64_t> sample_dflash_anchor(const DFlashPlan& plan, const Values& values, bool greedy,
                                    sampling::SamplerRng& rng, float temperature, const decode::DeviceTensorOps& ops) {
  auto value = anchor_logits(plan, values);
  if (!value) return tl::unexpected(value.error());
  const OrtTensor& logits_value = **value;
  const Shape& shape = logits_value.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] < 1)
    return boxed(fmt::format("DFlash target logits have shape {}; expected [1, sequence, vocabulary]",
                             render_shape(shape)));
  // Temperature 0 has to leave here, since the softmax further down divides by it.
  if (greedy || temperature == 0.0f) {
    auto shared = shared_value(logits_value);
    if (!shared) return tl::unexpected(shared.error());
    auto last = ops.take_last_position(*shared, 1);
    if (!last) return tl::unexpected(last.error());
    return argmax_token(ops, *last);
  }
  auto logits = logits_value.to_vec_f32_lossy();
  if (!logits) return pipeline::backend_error(logits.error());
  const auto V = static_cast<uint64_t>(shape[2]);
  if (logits->size() < V) return boxed("DFlash target logits omit their final token distribution");
  // Positions follow one another in the buffer, so its last V floats are the final row. Shape [1,
  // 3, 4] gives 12 values, and the row is values 8 to 11.
  const std::vector<float> row(logits->end() - static_cast<std::ptrdiff_t>(V), logits->end());
  auto drawn = sample_dflash_row(dflash_temperature_softmax(row, temperature), rng.next_uniform());
  if (!drawn) return tl::unexpected(drawn.error());
  return static_cast<int64_t>(*drawn);
}

// Judges candidate i by target row i and stops at the first refusal. The emitted tokens are the
// accepted prefix followed by one token from the target, so P candidates yield between 1 and P + 1
// tokens. The leading flag of the result is true when a candidate was refused.
Boxed<DFlashAcceptance> verify_dflash_block(const PipelineRuntime& runtime, const Values& values,
                                            const DFlashProposal& proposal, bool sampling, float temperature,
                                            const decode::DeviceTensorOps& ops) {
  auto resolved = admitted_dflash_plan(runtime);
  if (!resolved) return tl::unexpected(resolved.error());
  const DFlashPlan& plan = *resolved;
  if (sampling && !proposal.probabilities)
    return boxed(
        "DFlash sampling verification requires proposal probabilities; this proposal carries none, so rejection "
        "sampling cannot preserve the target distribution");
  const Value& ref = verifier_logits_ref(plan);
  const std::string& output = ref.field(sc::kValueRefOutput).s;
  auto bound = plan.target.outputs.find(output);
  if (bound == plan.target.outputs.end())
    return boxed(fmt::format("DFlash verifier logits output '{}::{}' has no workflow binding",
                             ref.field(sc::kValueRefComponent).s, output));
  auto value = values.find(bound->second);
  if (value == values.end())
    return boxed(fmt::format("DFlash verification pass did not produce target logits value '{}'", bound->second));
  const Shape& shape = value->second.shape();
  if (shape.size() != 3 || shape[0] != 1)
    return boxed(fmt::format(
        "DFlash verifier logits have shape {}; isolated verification requires [1, proposal_plus_bonus, vocabulary]",
        render_shape(shape)));
  // Negative extents are refused before the casts to unsigned below, which would turn them into
  // huge counts.
  if (shape[1] < 0) return boxed("negative DFlash verifier row extent");
  if (shape[2] < 0) return boxed("negative DFlash verifier vocabulary extent");
  const uint64_t P = proposal.candidates.size();
  const auto R = static_cast<uint64_t>(shape[1]), V = static_cast<uint64_t>(shape[2]);
  if (R != P + 1)
    return boxed(fmt::format("verifying a {}-token DFlash proposal requires {} target distributions (one bonus), found {}",
                             P, P + 1, R));
  if (!sampling) {
    // Each row is a view of the logits, scored where they live.
    auto shared = shared_value(value->second);
    if (!shared) return tl::unexpected(shared.error());
    uint64_t A = 0;
    for (;; ++A) {
      auto one = ops.host_slice(*shared, 1, A, 1);
      if (!one) return tl::unexpected(one.error());
      auto token = argmax_token(ops, *one);
      if (!token) return tl::unexpected(token.error());
      // For candidates [5, 7, 9] and row argmaxes 5, 8 the loop stops at A = 1 and emits [5, 8].
      // If all three match, A reaches 3, the A < P test fails before candidates is indexed, and
      // row 3 supplies the bonus token.
      if (A < P && *token == proposal.candidates[A]) continue;
      DFlashAcceptance out{A < P, A, {}, A};
      out.emitted.assign(proposal.candidates.begin(), proposal.candidates.begin() + static_cast<std::ptrdiff_t>(A));
      out.emitted.push_back(*token);
      return out;
    }
  }

  auto logits = value->second.to_vec_f32_lossy();
  if (!logits) return pipeline::backend_error(logits.error());
  const auto row = [&](uint64_t i) { return logits->data() + i * V; };

  if (!std::isfinite(temperature) || !(temperature > 0.0f))
    return boxed(fmt::format("DFlash sampling temperature must be finite and positive, got {}", temperature));
  if (proposal.probabilities->vocabulary != V)
    return boxed(fmt::format("DFlash proposal vocabulary {} does not match verifier vocabulary {}",
                             proposal.probabilities->vocabulary, V));
  std::vector<std::vector<float>> target(R);
  for (uint64_t i = 0; i < R; ++i) target[i] = dflash_temperature_softmax(std::vector<float>(row(i), row(i) + V), temperature);
  // The seed travels with the proposal, so repeating the check on the same inputs repeats its
  // decisions. One uniform is used per tested candidate and one for the closing token.
  auto rng = sampling::SamplerRng::from_seed(proposal.acceptance_seed);
  for (uint64_t i = 0; i < P; ++i) {
    const int64_t x = proposal.candidates[i];
    if (x < 0 || static_cast<uint64_t>(x) >= V)
      return boxed(fmt::format(ft::kDFlashProposedTokenAtPositionOutside, x, i, V));
    auto q_row = dflash_probability_row(*proposal.probabilities, i);
    if (!q_row) return tl::unexpected(q_row.error());
    const float q = (*q_row)[static_cast<size_t>(x)];
    // With q = 0 the test below would accept a token for having p above 0 and nothing more.
    if (!std::isfinite(q) || !(q > 0.0f))
      return boxed(fmt::format(
          "DFlash proposal probability q({}) at position {} is {}; the emitted token must have positive finite "
          "probability",
          x, i, q));
    const float p = target[i][static_cast<size_t>(x)];
    const float u = rng.next_uniform();
    // Accepts with probability min(1, p / q). With p = 0.3 and q = 0.6, u = 0.4 gives 0.3 > 0.24
    // and the candidate stays; u = 0.6 gives 0.36 and it is refused.
    if (p > u * q) continue;
    // In speculative sampling the replacement comes from the residual, not from the target row,
    // because that keeps the overall output distributed like the target.
    std::vector<float> residual = speculative::residual_distribution(target[i], *q_row);
    float s = 0.0f;
    for (float r : residual) s += r;
    const bool usable = std::isfinite(s) && s > 0.0f;
    // A residual without usable mass cannot be normalised, so the draw then uses the target row.
    if (usable)
      for (float& r : residual) r /= s;
    auto y = sample_dflash_row(usable ? residual : target[i], rng.next_uniform());
    if (!y) return tl::unexpected(y.error());
    DFlashAcceptance out{true, i, {}, i};
    out.emitted.assign(proposal.candidates.begin(), proposal.candidates.begin() + static_cast<std::ptrdiff_t>(i));
    out.emitted.push_back(static_cast<int64_t>(*y));
    return out;
  }
  // Reached when no candidate was refused, which includes an empty proposal. Row P has no
  // candidate to judge and is sampled directly.
  auto bonus = sample_dflash_row(target[P], rng.next_uniform());
  if (!bonus) return tl::unexpected(bonus.error());
  DFlashAcceptance out{false, P, proposal.candidates, P};
  out.emitted.push_back(static_cast<int64_t>(*bonus));
  return out;
}

}  // namespace corvane::engine::dflash
