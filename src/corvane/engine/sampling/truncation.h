// Truncation samplers (top-k, top-p, their fused form, min-p, top-a,
// typical-p) and the selection routines they share with the adaptive
// samplers. Candidate order everywhere: value descending under the IEEE
// total order, then index ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/engine/sampling/token_sampling.h"

namespace corvane::sampling {

struct ProbCandidate {
  uint32_t index;
  float value;
};

// True when `a` comes before `b` in candidate order.
bool candidate_before(const ProbCandidate& a, const ProbCandidate& b);

// The k-th largest non-NaN entry (the smallest when fewer exist); none when k
// is 0, k is not below the row length, or every entry is NaN.
std::optional<float> kth_largest(std::span<const float> row, uint64_t k);

// Softmax of the row into `probs` (resized to the row's length); false when
// the maximum or the sum is not usable. NaN entries get probability 0.
bool softmax_probs(std::span<const float> row, std::vector<float>& probs);

// Every (index, probability) pair in candidate order.
std::vector<ProbCandidate> sorted_candidates(std::span<const float> probs);

// Reorders the candidates so that the smallest leading set in candidate order
// whose probability mass reaches `p` comes first, and returns its size (at
// least 1 for a non-empty list). Never sorts more than 64 candidates.
size_t nucleus_cut(std::span<ProbCandidate> candidates, double p);

class TopKProcessor final : public LogitsProcessor {
 public:
  explicit TopKProcessor(uint64_t k) : k_(k) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_k"; }
  uint64_t k() const { return k_; }

 private:
  uint64_t k_;
};

class TopPProcessor final : public LogitsProcessor {
 public:
  explicit TopPProcessor(float p) : p_(p) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_p"; }

 private:
  float p_;
};

class TopKTopPProcessor final : public LogitsProcessor {
 public:
  TopKTopPProcessor(uint64_t k, float p) : k_(k), p_(p) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_k_top_p"; }

 private:
  uint64_t k_;
  float p_;
};

class MinPProcessor final : public LogitsProcessor {
 public:
  explicit MinPProcessor(float p) : p_(p) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "min_p"; }

 private:
  float p_;
};

class TopAProcessor final : public LogitsProcessor {
 public:
  explicit TopAProcessor(float a) : a_(a) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_a"; }

 private:
  float a_;
};

class TypicalPProcessor final : public LogitsProcessor {
 public:
  explicit TypicalPProcessor(float p) : p_(p) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "typical_p"; }

 private:
  float p_;
};

namespace detail {

// Candidate order as one unsigned integer: ascending keys run in candidate
// order, so selections work on plain integers instead of pairs with a
// comparator.
uint64_t candidate_key(const ProbCandidate& c);
ProbCandidate candidate_from_key(uint64_t key);

// Moves the h smallest of the distinct keys to the front, in no particular
// order.
void select_smallest(std::span<uint64_t> keys, size_t h, std::vector<uint64_t>& scratch);

}  // namespace detail

// Applies top-p over the row (shared by "top_p" and the fused form).
void apply_top_p(std::span<float> row, float p);

}  // namespace corvane::sampling
