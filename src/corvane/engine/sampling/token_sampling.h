// Token choice: the logits-processor interface, the sampling context, the
// greedy and softmax draws, the sampling route and end-of-sequence ids.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/engine/sampling/generate_options.h"
#include "corvane/engine/sampling/sampler_rng.h"
#include "corvane/engine/sampling/sampling_error.h"

namespace corvane::sampling {

// What a processor may look at besides the row; the decode loop builds a
// fresh one for every step.
struct SamplingContext {
  std::vector<uint32_t> prompt_tokens;
  std::vector<uint32_t> generated_tokens;
  std::string generated_text;
};

// A stop entry found in the generated text: its index in the stop list and
// the byte length of the text up to the entry's end.
struct StopMatch {
  size_t index = 0;
  size_t text_end = 0;
  bool operator==(const StopMatch&) const = default;
};

// A transform of the logits row. `apply` takes the processor by const
// reference; processors that keep state between steps guard it themselves.
// A processor excludes a token by setting its logit to negative infinity and
// never fails while applying.
class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;
  virtual void apply(std::span<float> row, const SamplingContext& context) const = 0;
  virtual std::string_view name() const = 0;
  // The stop entries that end within the bytes the latest token added to
  // the generated text (those from byte `fresh_from` on): earliest end
  // first, list order among entries that end at one byte.
  virtual std::vector<StopMatch> match_stops(const SamplingContext&, size_t /*fresh_from*/) const { return {}; }
  virtual bool is_stop_only() const { return false; }
  // True for processors that restrict output to a language; a row they leave
  // with no token at all is an error rather than a silent token 0.
  virtual bool is_constraint() const { return false; }
};

using ProcessorList = std::vector<std::unique_ptr<LogitsProcessor>>;

enum class SamplingRoute : uint8_t { DeviceArgmax = 0, DeviceSample = 1, HostLogits = 2 };

bool is_greedy(const GenerateOptions& options);

// Lowest index of the maximum ignoring NaN; 0 for an empty row or when every
// entry is negative infinity or NaN.
uint32_t argmax(std::span<const float> row);

// Softmax draw of `u` over the row's finite (and positive-infinite) entries.
uint32_t draw_from_logits(std::span<const float> row, float u);

// The distribution `draw_from_logits` samples the row from: the softmax
// weight of every entry above negative infinity over their single-precision
// sum, zero elsewhere; a point mass on the argmax where the draw falls back
// to it. Drawing its inverse cumulative with the same u gives the same index.
std::vector<float> sampling_probabilities(std::span<const float> row);

// Applies every processor in list order. Fails only when a constraint
// processor leaves no token that can be chosen.
tl::expected<void, SamplingError> apply_processors(std::span<float> row, const SamplingContext& context,
                                                   const ProcessorList& processors);

// Draws u (sampling requests only, before any processor), applies the
// processors, then takes the argmax or the softmax draw.
tl::expected<uint32_t, SamplingError> sample_token(std::span<float> row, const SamplingContext& context,
                                                   const GenerateOptions& options, const ProcessorList& processors,
                                                   SamplerRng& rng);

SamplingRoute choose_sampling_route(const ProcessorList& processors, const GenerateOptions& options,
                                    bool has_external_sampler, bool device_argmax_available,
                                    bool device_sampling_available);

bool is_eos_token(const GenerateOptions& options, uint32_t token);
std::vector<uint32_t> collect_eos_token_ids(const GenerateOptions& options);

// Merges the request's end-of-sequence ids with the model's before a turn.
void merge_request_eos_ids(GenerateOptions& options, std::span<const uint32_t> model_eos_ids);

}  // namespace corvane::sampling
