/*
 * Three samplers that rewrite one row of token scores in place before a token is picked. The first
 * subtracts a penalty from tokens that would extend a repeat of recent history, the second cuts
 * the row to a set sized by a running surprise target, and the third sometimes drops the likeliest
 * tokens. Dropped tokens are set to negative infinity. The second also learns from the token
 * picked after its previous call, so it needs its calls in generation order; it and the third
 * guard their state with a mutex.
 */
#include "corvane/engine/sampling/adaptive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace corvane::sampling {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// base^exponent in single precision by square-and-multiply.
float powi(float base, uint64_t exponent) {
  // Exponent 0 gives 1; exponent 5, binary 101, multiplies in base and then base^4.
  float result = 1.0f;
  while (exponent != 0) {
    if (exponent & 1) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

std::vector<float>& probs_scratch() {
  thread_local std::vector<float> probs;
  return probs;
}

}  // namespace

DryProcessor::DryProcessor(std::vector<uint32_t> sequence_breakers, uint64_t allowed_length, float multiplier,
                           float base)
    : breakers_(std::move(sequence_breakers)), allowed_length_(allowed_length), multiplier_(multiplier), base_(base) {
  // Sorted because apply looks breakers up by binary search; unique only removes neighbouring
  // duplicates, so it must come second.
  std::sort(breakers_.begin(), breakers_.end());
  breakers_.erase(std::unique(breakers_.begin(), breakers_.end()), breakers_.end());
}

void DryProcessor::apply(std::span<float> row, const SamplingContext& context) const {
  if (!std::isfinite(multiplier_) || !(multiplier_ > 0.0f) || !std::isfinite(base_) || !(base_ >= 1.0f) ||
      allowed_length_ == 0) {
    return;
  }
  const size_t n = context.prompt_tokens.size() + context.generated_tokens.size();
  // A repeat of the allowed length needs at least one more token of history, and past this point n
  // is at least 2.
  if (n <= allowed_length_) return;
  // Per-thread buffers: a step allocates nothing once they have grown.
  thread_local std::vector<uint32_t> h;
  thread_local std::unordered_map<uint32_t, float> penalties;
  h.clear();
  penalties.clear();
  h.insert(h.end(), context.prompt_tokens.begin(), context.prompt_tokens.end());
  h.insert(h.end(), context.generated_tokens.begin(), context.generated_tokens.end());
  const auto is_breaker = [&](uint32_t t) { return std::binary_search(breakers_.begin(), breakers_.end(), t); };
  const uint32_t last = h[n - 1];
  for (size_t i = 0; i + 1 < n; ++i) {
    if (h[i] != last) continue;  // a match must start at the last token
    const uint32_t candidate = h[i + 1];
    if (is_breaker(candidate)) continue;
    uint64_t length = 0;
    // Walks backwards from both ends while the tokens agree, and stops at a breaker or the start
    // of history. For history 5 6 7 5 6, i = 1 matches 6 and 5, so candidate 7 has length 2; with
    // an allowed length of 2 its penalty is the bare multiplier.
    for (size_t j = 0; j <= i && h[i - j] == h[n - 1 - j] && !is_breaker(h[i - j]); ++j) ++length;
    if (length < allowed_length_) continue;
    const float penalty = multiplier_ * powi(base_, length - allowed_length_);
    auto [it, inserted] = penalties.try_emplace(candidate, penalty);
    // A candidate that follows several repeats takes the largest penalty, not their sum.
    if (!inserted && (penalty > it->second || std::isnan(it->second))) it->second = penalty;
  }
  for (const auto& [token, penalty] : penalties) {
    if (token < row.size()) row[token] -= penalty;
  }
}

MirostatProcessor::MirostatProcessor(MirostatMode mode, float tau, float eta) : mode_(mode), tau_(tau), eta_(eta) {
  state_.mu = 2.0f * tau;
}

float MirostatProcessor::mu() const {
  std::lock_guard lock(mutex_);
  return state_.mu;
}

void MirostatProcessor::apply(std::span<float> row, const SamplingContext& context) const {
  if (!std::isfinite(tau_) || !(tau_ > 0.0f) || !std::isfinite(eta_) || !(eta_ > 0.0f) || row.empty()) return;
  std::lock_guard lock(mutex_);
  if (state_.poisoned) return;
  try {
    step(row, context, state_);
  } catch (...) {
    // An exception can leave the distribution half moved, so later calls leave the row alone
    // rather than go on from broken state.
    state_.poisoned = true;
    throw;
  }
}

void MirostatProcessor::step(std::span<float> row, const SamplingContext& context, State& state) const {
  std::vector<float> current = std::move(state.spare);  // reuse the storage of an older distribution
  // On failure the previous distribution and its count stay, so a later call can still score the
  // token picked after it.
  if (!softmax_probs(row, current)) {
    state.spare = std::move(current);
    return;
  }
  const uint64_t generated = context.generated_tokens.size();
  if (state.previous) {
    std::vector<float> previous = std::move(*state.previous);
    state.previous.reset();
    const uint64_t c = state.previous_count;
    // A shorter history means the sequence was rewound or restarted, so mu returns to its initial
    // value; an equal count leaves it as it was.
    if (generated < c) {
      state.mu = 2.0f * tau_;
    } else if (c < generated) {
      const uint32_t t = context.generated_tokens[c];
      if (t < previous.size() && previous[t] > 0.0f) {
        // Surprise below tau raises mu, surprise above lowers it. With tau 5, eta 0.1 and a picked
        // probability of 0.125, surprise is 3 and mu grows by 0.2.
        state.mu = state.mu - eta_ * (-std::log2(previous[t]) - tau_);
      }
    }
    state.spare = std::move(previous);
  }
  const float mu = state.mu;
  const auto surprise_ok = [mu](float p) { return p > 0.0f && -std::log2(p) <= mu; };
  // In candidate order every token whose surprise is within mu comes before
  // every other (the surprise only falls as the probability rises), so the
  // leading run of qualifying tokens is simply the qualifying set, and the
  // cut needs a selection, not a sort of the vocabulary.
  auto& positive = state.keys;  // the tokens of probability above 0, as candidate-order keys
  positive.clear();
  size_t qualifying = 0;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current[i] > 0.0f) positive.push_back(detail::candidate_key({static_cast<uint32_t>(i), current[i]}));
    if (surprise_ok(current[i])) ++qualifying;
  }
  const size_t n = positive.size();
  size_t keep = n;
  if (mode_ == MirostatMode::V2) {
    // At least one token survives even when none is within mu.
    keep = qualifying == current.size() ? current.size() : std::max<size_t>(qualifying, 1);
  } else if (n >= 2) {
    const size_t l = std::min<size_t>(n, 100);
    detail::select_smallest(positive, l, state.key_scratch);
    std::sort(positive.begin(), positive.begin() + static_cast<ptrdiff_t>(l));
    const auto prob = [&](size_t i) { return detail::candidate_from_key(positive[i]).value; };
    float sum_tb = 0.0f, sum_tt = 0.0f;
    // Fits the slope s of log probability against log rank from neighbouring pairs among the top l
    // tokens. Probabilities falling as 1/rank^2 give s = 2 and eps = 1; with mu 4 and n 100, k is
    // sqrt(16 / 0.99), about 4, so four tokens stay.
    for (size_t i = 0; i + 1 < l; ++i) {
      const float t = std::log(static_cast<float>(i + 2) / static_cast<float>(i + 1));
      const float b = std::log(prob(i) / prob(i + 1));
      sum_tb += t * b;
      sum_tt += t * t;
    }
    const float s = sum_tb / sum_tt;
    const float eps = s - 1.0f;
    const float k = std::pow((std::pow(2.0f, mu) * eps) / (1.0f - std::pow(static_cast<float>(n), -eps)), 1.0f / s);
    // The formula needs a slope above 1; a flat or degenerate fit falls back to counting tokens
    // within mu.
    if (eps <= 0.0f || s <= 1.0f || !std::isfinite(k)) {
      keep = qualifying == n ? n : std::max<size_t>(qualifying, 1);
    } else {
      const float rounded = std::round(k);
      // Clamping before the cast keeps the result within 1 to n.
      keep = rounded < 1.0f ? 1 : (rounded >= static_cast<float>(n) ? n : static_cast<size_t>(rounded));
    }
  }
  if (keep < current.size()) {
    // Keep the first `keep` tokens in candidate order; everything else goes,
    // the tokens of probability 0 included.
    const size_t kept = std::min(keep, n);
    detail::select_smallest(positive, kept, state.key_scratch);
    thread_local std::vector<ProbCandidate> saved;
    saved.clear();
    for (size_t i = 0; i < kept; ++i) {
      // The low 32 bits of a key are the token index. The row's own score is saved, not the
      // probability, so survivors come through the fill unchanged.
      const uint32_t index = static_cast<uint32_t>(positive[i]);
      saved.push_back({index, row[index]});
    }
    std::fill(row.begin(), row.end(), kNegInf);
    for (const auto& c : saved) row[c.index] = c.value;
  }
  // Remember this call's distribution (before the cut) for the next step.
  state.previous = std::move(current);
  // This count is also the index at which the next picked token will land, which is how the next
  // step finds it.
  state.previous_count = generated;
}

XtcProcessor::XtcProcessor(float probability, float threshold, SamplerRng rng)
    : probability_(probability), threshold_(threshold), rng_(rng) {}

void XtcProcessor::apply(std::span<float> row, const SamplingContext&) const {
  if (!std::isfinite(probability_) || !(probability_ > 0.0f) || !std::isfinite(threshold_) || row.empty()) return;
  float u;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    // The lock covers only the draw; the rest works on the row and a per-thread buffer.
    u = rng_.next_uniform();
  }
  if (u >= std::min(probability_, 1.0f)) return;
  auto& probs = probs_scratch();
  if (!softmax_probs(row, probs)) return;
  const float threshold = std::max(threshold_, 0.0f);
  size_t qualifying = 0;
  size_t least = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    const float p = probs[i];
    if (!(p > 0.0f) || !(p > threshold)) continue;
    // The strict comparison keeps the lowest index on a tie.
    if (qualifying == 0 || p < probs[least]) least = i;  // probabilities here are finite and positive
    ++qualifying;
  }
  // A lone qualifying token would be the one spared, so there is nothing to drop.
  if (qualifying < 2) return;
  for (size_t i = 0; i < probs.size(); ++i) {
    // With probabilities 0.5, 0.3, 0.15, 0.05 and threshold 0.1, the first two go, while 0.15
    // stays as the least qualifying and 0.05 was never a candidate.
    if (i != least && probs[i] > 0.0f && probs[i] > threshold) row[i] = kNegInf;
  }
}

}  // namespace corvane::sampling
