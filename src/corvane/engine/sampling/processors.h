// Generation-option validation, the ordered processor list, and the simple
// processors: temperature, the three penalties and stop sequences.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/engine/sampling/generate_options.h"
#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/engine/sampling/sampling_error.h"
#include "corvane/engine/sampling/token_sampling.h"

namespace corvane::sampling {

// The first violated rule's message, or nothing.
tl::expected<void, SamplingError> validate_generation_options(const GenerateOptions& options);

// Builds the request's processors in application order. `token_table` is the
// package tokenizer's decoded-token table (null when the package declares no
// tokenizer); `grammar` builds the grammar-engine constraints (null when the
// build has no grammar engine); `force_sampling_stage` is set when the
// request brings an external sampler.
tl::expected<ProcessorList, SamplingError> build_logits_processors(
    const GenerateOptions& options, const std::shared_ptr<const DecodedTokenTable>& token_table,
    bool force_sampling_stage, const GrammarConstraintBuilder* grammar = nullptr);

class TemperatureProcessor final : public LogitsProcessor {
 public:
  explicit TemperatureProcessor(float temperature) : temperature_(temperature) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "temperature"; }

 private:
  float temperature_;
};

class RepetitionPenaltyProcessor final : public LogitsProcessor {
 public:
  RepetitionPenaltyProcessor(std::optional<uint64_t> window, float penalty) : window_(window), penalty_(penalty) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "repetition_penalty"; }

 private:
  std::optional<uint64_t> window_;
  float penalty_;
};

class FrequencyPenaltyProcessor final : public LogitsProcessor {
 public:
  explicit FrequencyPenaltyProcessor(float penalty) : penalty_(penalty) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "frequency_penalty"; }

 private:
  float penalty_;
};

class PresencePenaltyProcessor final : public LogitsProcessor {
 public:
  explicit PresencePenaltyProcessor(float penalty) : penalty_(penalty) {}
  void apply(std::span<float> row, const SamplingContext& context) const override;
  std::string_view name() const override { return "presence_penalty"; }

 private:
  float penalty_;
};

class StopSequenceProcessor final : public LogitsProcessor {
 public:
  explicit StopSequenceProcessor(std::vector<StopSequence> stops) : stops_(std::move(stops)) {}
  void apply(std::span<float>, const SamplingContext&) const override {}
  std::string_view name() const override { return "stop_sequence"; }
  std::vector<StopMatch> match_stops(const SamplingContext& context, size_t fresh_from) const override;
  bool is_stop_only() const override { return true; }

 private:
  std::vector<StopSequence> stops_;
};

}  // namespace corvane::sampling
