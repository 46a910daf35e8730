/*
 * Turns a row of logits into a token id and decides where that choice can be made. sample_token
 * draws a uniform value if needed, runs the processors over the row in place, then takes the
 * argmax or walks the cumulative softmax. Negative infinity marks an excluded token throughout,
 * and NaN is never preferred to a number. The softmax draw falls back to argmax when the weights
 * cannot be normalised, and sampling_probabilities mirrors that arithmetic. The end-of-sequence
 * helpers reconcile a list of ids with a single optional id.
 */
#include "corvane/engine/sampling/token_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvane/ort/row_scan.h"

namespace corvane::sampling {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// `weight` first holds the raw logit and is overwritten with exp(logit - max) once the maximum is
// known.
struct Candidate {
  uint32_t index;
  float weight;
};

// Scratch reused across calls on one thread: a draw allocates nothing once
// the buffer has grown to the row's candidate count.
std::vector<Candidate>& draw_scratch() {
  // The caller must clear the buffer first, and the contents last only until the next draw on the
  // same thread.
  thread_local std::vector<Candidate> scratch;
  return scratch;
}

// Positive infinity counts as a choice; NaN does not. This matches the `> -inf` test the draw uses
// to gather candidates.
bool row_has_choice(std::span<const float> row) {
  for (float x : row) {
    if (x != kNegInf && !std::isnan(x)) return true;
  }
  return false;
}

// Matching is by name, so a processor with a name not listed here keeps a sampling request on the
// host.
bool is_device_name(std::string_view name) {
  return name == "temperature" || name == "top_k" || name == "top_p" || name == "min_p" || name == "top_k_top_p";
}

}  // namespace

// The comparison also holds for a temperature of -0.0.
bool is_greedy(const GenerateOptions& options) { return options.greedy || options.temperature == 0.0f; }

uint32_t argmax(std::span<const float> row) {
  if (row.empty()) return 0;
  const auto& ops = ort::row_scan();
  const float best = ops.max_ignoring_nan(row.data(), row.size());
  // Covers rows that hold only -inf and NaN. Without it a row such as {NaN, -inf} would match at
  // index 1 instead of giving 0.
  if (best == kNegInf) return 0;
  return static_cast<uint32_t>(ops.first_equal(row.data(), row.size(), best));
}

uint32_t draw_from_logits(std::span<const float> row, float u) {
  if (row.empty()) return 0;
  auto& candidates = draw_scratch();
  candidates.clear();
  float m = kNegInf;
  // Candidates are gathered in ascending index order, which fixes the order of the cumulative walk
  // below.
  const auto take = [&](size_t i) {
    const float x = row[i];
    candidates.push_back({static_cast<uint32_t>(i), x});
    if (x > m) m = x;
  };
  // Blocks with no entry above -inf (all excluded or NaN) cost one compare.
  const auto& ops = ort::row_scan();
  size_t i = 0;
  for (; i + ort::kRowBlock <= row.size(); i += ort::kRowBlock) {
    // Clearing the lowest set bit each time visits offsets in ascending order: 0b1010 yields 1,
    // then 3.
    for (uint32_t bits = ops.greater_block(row.data() + i, kNegInf); bits != 0; bits &= bits - 1) {
      take(i + static_cast<size_t>(__builtin_ctz(bits)));
    }
  }
  for (; i < row.size(); ++i) {
    if (row[i] > kNegInf) take(i);
  }
  // No candidates leaves m at -inf and argmax gives 0; a +inf entry would make inf - inf a NaN
  // weight, so the lowest +inf is taken instead.
  if (!std::isfinite(m)) return argmax(row);
  float sum = 0.0f;
  for (auto& c : candidates) {
    // Subtracting the maximum makes the largest weight exactly 1, so exp cannot overflow even for
    // large logits.
    c.weight = std::exp(c.weight - m);
    sum += c.weight;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return argmax(row);
  u = std::clamp(u, 0.0f, 1.0f);  // NaN passes through and selects nothing
  float total = 0.0f;
  for (const auto& c : candidates) {
    total += c.weight / sum;
    // The strict comparison gives a boundary to the next token: with two equal halves, u = 0.5 is
    // not below 0.5 and selects the second. It also means a weight that underflowed to 0 cannot be
    // picked by u = 0.
    if (u < total) return c.index;
  }
  // Reached when u is 1 or NaN, or when rounding leaves the total at or below u. The result is the
  // row's last index, not the last candidate's.
  return static_cast<uint32_t>(row.size() - 1);
}

// Has to repeat draw_from_logits step for step: ascending order, float accumulation and one
// division per entry. A change to either one alone would let their cumulative sums round
// differently.
std::vector<float> sampling_probabilities(std::span<const float> row) {
  std::vector<float> p(row.size(), 0.0f);
  if (row.empty()) return p;
  float m = kNegInf;
  for (float x : row)
    if (x > kNegInf && x > m) m = x;
  const auto point_mass = [&] {
    // Weights may already have been written when the sum check fails, so they are cleared before
    // the single 1 is set.
    std::fill(p.begin(), p.end(), 0.0f);
    p[argmax(row)] = 1.0f;
    return p;
  };
  if (!std::isfinite(m)) return point_mass();
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i)
    if (row[i] > kNegInf) {
      p[i] = std::exp(row[i] - m);
      sum += p[i];
    }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return point_mass();
  for (size_t i = 0; i < row.size(); ++i)
    if (row[i] > kNegInf) p[i] = p[i] / sum;
  return p;
}

// The row check waits until the whole list has run, since a later processor may remove what a
// constraint left. With several constraints the error names the last one. Without a constraint, an
// exhausted row is no error and later resolves to token 0.
tl::expected<void, SamplingError> apply_processors(std::span<float> row, const SamplingContext& context,
                                                   const ProcessorList& processors) {
  const LogitsProcessor* constraint = nullptr;
  for (const auto& p : processors) {
    p->apply(row, context);
    if (p->is_constraint()) constraint = p.get();
  }
  if (constraint != nullptr && !row.empty() && !row_has_choice(row)) {
    return tl::make_unexpected(SamplingError(fmt::format(
        "{} allows no next token: every entry of the logits row is excluded", constraint->name())));
  }
  return {};
}

tl::expected<uint32_t, SamplingError> sample_token(std::span<float> row, const SamplingContext& context,
                                                   const GenerateOptions& options, const ProcessorList& processors,
                                                   SamplerRng& rng) {
  const bool greedy = is_greedy(options);
  // Drawing before the processors run ties the stream position to the number of sampling steps,
  // not to what processors do. A step that then fails has still used its word.
  const float u = greedy ? 0.0f : rng.next_uniform();
  if (auto applied = apply_processors(row, context, processors); !applied) {
    return tl::make_unexpected(std::move(applied.error()));
  }
  return greedy ? argmax(row) : draw_from_logits(row, u);
}

// Host logits are the fallback whenever a device path cannot serve the request. Stop-only
// processors leave the row unchanged for this purpose, so a greedy request with such a list may
// still use the device argmax.
SamplingRoute choose_sampling_route(const ProcessorList& processors, const GenerateOptions& options,
                                    bool has_external_sampler, bool device_argmax_available,
                                    bool device_sampling_available) {
  const bool changes_logits =
      std::any_of(processors.begin(), processors.end(), [](const auto& p) { return !p->is_stop_only(); });
  // True for an empty list, so plain sampling can run on the device. A stop-only processor has no
  // device name and makes it false.
  const bool all_device = std::all_of(processors.begin(), processors.end(),
                                      [](const auto& p) { return is_device_name(p->name()); });
  const bool greedy = is_greedy(options);
  // Presence is what counts, so a requested count of 0 also selects the host.
  const bool top_logprobs = options.top_logprobs.has_value();
  if (changes_logits) {
    if (greedy || has_external_sampler || top_logprobs) return SamplingRoute::HostLogits;
    return all_device && device_sampling_available ? SamplingRoute::DeviceSample : SamplingRoute::HostLogits;
  }
  if (top_logprobs || has_external_sampler) return SamplingRoute::HostLogits;
  if (greedy) return device_argmax_available ? SamplingRoute::DeviceArgmax : SamplingRoute::HostLogits;
  return all_device && device_sampling_available ? SamplingRoute::DeviceSample : SamplingRoute::HostLogits;
}


bool is_eos_token(const GenerateOptions& options, uint32_t token) {
  if (!options.stop_on_eos) return false;
  if (std::find(options.eos_token_ids.begin(), options.eos_token_ids.end(), token) != options.eos_token_ids.end()) {
    return true;
  }
  // An empty optional compares unequal to any token.
  return options.eos_token_id == token;
}

// Keeps list order and appends the single id only when it is missing: {2, 7} with 9 gives {2, 7,
// 9}, with 7 stays {2, 7}. stop_on_eos is not consulted.
std::vector<uint32_t> collect_eos_token_ids(const GenerateOptions& options) {
  std::vector<uint32_t> ids = options.eos_token_ids;
  if (options.eos_token_id && std::find(ids.begin(), ids.end(), *options.eos_token_id) == ids.end()) {
    ids.push_back(*options.eos_token_id);
  }
  return ids;
}

// The request wins over the model: model ids are copied only when the request gives neither a list
// nor a single id. Afterwards the single id is also in the list, unless there are no ids at all.
// For example, list {5} with model {2} gives {5} and 5.
void merge_request_eos_ids(GenerateOptions& options, std::span<const uint32_t> model_eos_ids) {
  auto& ids = options.eos_token_ids;
  if (options.eos_token_id) {
    if (std::find(ids.begin(), ids.end(), *options.eos_token_id) == ids.end()) ids.push_back(*options.eos_token_id);
    return;
  }
  if (ids.empty()) ids.assign(model_eos_ids.begin(), model_eos_ids.end());
  if (!ids.empty()) options.eos_token_id = ids.front();
}

}  // namespace corvane::sampling
