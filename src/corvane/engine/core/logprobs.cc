/*
 * Turns one row of logits into log-softmax values, leaving out non-finite entries, and ranks them
 * by a bitwise float order to record the chosen token beside the most probable ones.
 */
#include "corvane/engine/core/logprobs.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::engine {

namespace {
// IEEE total order for floats (NaN never occurs here: only finite values and
// -inf are compared).
int32_t total_order_key(float x) {
  // For a negative float the shifted sign flips the lower 31 bits, so larger magnitudes rank
  // lower; -0.0 gets key -1, just below +0.0 at 0.
  int32_t bits = 0;
  static_assert(sizeof bits == sizeof x);
  __builtin_memcpy(&bits, &x, sizeof x);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}
void sort_descending(std::vector<std::pair<uint32_t, float>>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return total_order_key(a.second) > total_order_key(b.second); });
}
}  // namespace

TokenLogprob token_logprobs(std::span<const float> row, uint32_t token, uint64_t top_n) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  float max = kNegInf;
  for (float x : row)
    if (std::isfinite(x) && x > max) max = x;
  float sum = -0.0f;
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. A row {0,
  // 0} sums to 2, giving both entries about -0.693.
  for (float x : row)
    if (std::isfinite(x)) sum += std::exp(x - max);
  const float lse = std::log(sum) + max;
  TokenLogprob out;
  out.token_id = token;
  out.logprob = token < row.size() && std::isfinite(row[token]) ? row[token] - lse : kNegInf;
  for (size_t i = 0; i < row.size(); ++i)
    if (std::isfinite(row[i])) out.top.emplace_back(static_cast<uint32_t>(i), row[i] - lse);
  sort_descending(out.top);
  if (out.top.size() > top_n) out.top.resize(static_cast<size_t>(top_n));
  // Runs after the cut, so the list may hold top_n + 1 entries; an out-of-range token is added
  // with -inf.
  if (std::none_of(out.top.begin(), out.top.end(), [&](const auto& e) { return e.first == token; })) {
    out.top.emplace_back(token, out.logprob);
    sort_descending(out.top);
  }
  return out;
}

}  // namespace corvane::engine
