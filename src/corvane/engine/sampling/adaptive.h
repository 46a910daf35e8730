// Processors whose decision depends on more than the current row: DRY
// repetition penalties, mirostat v1/v2 and XTC.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/engine/sampling/sampler_rng.h"
#include "corvane/engine/sampling/token_sampling.h"
#include "corvane/engine/sampling/truncation.h"

namespace corvane::sampling {

// Penalises tokens that would continue a stretch already present in the
// history by multiplier * base^(match length - allowed length).
class DryProcessor final : public LogitsProcessor {
 public:
  DryProcessor(std::vector<uint32_t> sequence_breakers, uint64_t allowed_length, float multiplier, float base);
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "dry"; }

 private:
  std::vector<uint32_t> breakers_;  // sorted, unique
  uint64_t allowed_length_;
  float multiplier_;
  float base_;
};

// Steers the surprise of sampled tokens towards tau by truncating the
// distribution and adapting its cut (mu) from the previous step's outcome.
class MirostatProcessor final : public LogitsProcessor {
 public:
  MirostatProcessor(MirostatMode mode, float tau, float eta);
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return mode_ == MirostatMode::V1 ? "mirostat_v1" : "mirostat_v2"; }

  float mu() const;

 private:
  struct State {
    std::optional<std::vector<float>> previous;
    uint64_t previous_count = 0;
    float mu = 0.0f;
    std::vector<float> spare;  // storage reused for the next distribution
    std::vector<uint64_t> keys;
    std::vector<uint64_t> key_scratch;
    bool poisoned = false;
  };
  void step(std::span<float> row, const SamplingContext& context, State& state) const;

  MirostatMode mode_;
  float tau_;
  float eta_;
  mutable std::mutex mutex_;
  mutable State state_;
};

// With probability `probability`, removes every token above `threshold`
// except the least probable of them.
class XtcProcessor final : public LogitsProcessor {
 public:
  XtcProcessor(float probability, float threshold, SamplerRng rng);
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "xtc"; }

 private:
  float probability_;
  float threshold_;
  mutable std::mutex mutex_;
  mutable SamplerRng rng_;
  mutable bool poisoned_ = false;
};

}  // namespace corvane::sampling
