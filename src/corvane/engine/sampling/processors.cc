/*
 * Checks a request's generation options, turns them into an ordered processor list and implements
 * the simpler processors. Validation and building are separate steps: the builder does not repeat
 * the range checks, it only leaves out options whose values have no effect. Each apply edits the
 * row in place, so a processor sees what the ones before it left. The penalties read token history
 * from the context and keep their working buffers per thread. Stop sequences leave the row alone
 * and report through match_stops instead.
 */
#include "corvane/engine/sampling/processors.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "corvane/engine/sampling/adaptive.h"
#include "corvane/ort/row_scan.h"
#include "corvane/engine/sampling/truncation.h"

namespace corvane::sampling {
namespace {

tl::unexpected<SamplingError> fail(std::string message) { return tl::make_unexpected(SamplingError(std::move(message))); }

// NaN and the infinities fail isfinite. Negative zero passes, because -0.0f >= 0.0f is true.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }
bool finite_unit(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// Token ids in history order without repeats, skipping ids beyond the row.
template <typename Fn>
void for_each_distinct(std::span<const uint32_t> ids, size_t row_len, std::vector<uint8_t>& seen, Fn&& fn) {
  // The flags are sized to this row and cleared on each call, so nothing carries over from an
  // earlier use of the buffer.
  seen.assign(row_len, 0);
  for (uint32_t id : ids) {
    // The range test must come first, as it keeps seen[id] within bounds.
    if (id >= row_len || seen[id]) continue;
    seen[id] = 1;
    fn(id);
  }
}

// One buffer per thread, shared by the repetition and presence penalties. A user must reassign it
// before reading and must not call another user while its own marks still matter.
std::vector<uint8_t>& seen_scratch() {
  thread_local std::vector<uint8_t> seen;
  return seen;
}

std::string_view constraint_kind_name(ConstraintSpec::Kind kind) {
  switch (kind) {
    case ConstraintSpec::Kind::Json: return "JSON";
    case ConstraintSpec::Kind::JsonSchema: return "JSON schema";
    case ConstraintSpec::Kind::Regex: return "regular expression";
    case ConstraintSpec::Kind::Lark: return "Lark grammar";
  }
  // Reached only by a value outside the four enumerators, since every case above returns.
  return "unknown";
}

}  // namespace

// Returns at the first broken rule, so the order of the checks decides which message a request
// with several bad options gets.
tl::expected<void, SamplingError> validate_generation_options(const GenerateOptions& o) {
  if (o.max_new_tokens == 0) return fail("max_new_tokens must be greater than zero");
  if (!finite_non_negative(o.temperature)) return fail("temperature must be finite and non-negative");
  // There is no upper limit here: a top_p of 1 or more is accepted, and the builder then adds no
  // top-p filter.
  if (!finite_non_negative(o.top_p)) return fail("top_p must be finite and non-negative");
  if (!finite_unit(o.min_p)) return fail("min_p must be finite and between 0 and 1");
  if (!finite_unit(o.top_a)) return fail("top_a must be finite and between 0 and 1");
  if (!finite_unit(o.typical_p)) return fail("typical_p must be finite and between 0 and 1");
  if (!finite_positive(o.repetition_penalty)) return fail("repetition_penalty must be finite and greater than zero");
  if (!std::isfinite(o.frequency_penalty)) return fail("frequency_penalty must be finite");
  if (!std::isfinite(o.presence_penalty)) return fail("presence_penalty must be finite");
  // The DRY fields are checked even when the multiplier is 0, although the builder would then skip
  // the processor.
  if (o.dry) {
    if (!finite_non_negative(o.dry->multiplier)) return fail("dry multiplier must be finite and non-negative");
    if (!std::isfinite(o.dry->base) || !(o.dry->base >= 1.0f)) return fail("dry base must be finite and at least 1");
    if (o.dry->allowed_length == 0) return fail("dry allowed_length must be greater than zero");
  }
  if (o.mirostat) {
    if (!finite_positive(o.mirostat->tau)) return fail("mirostat tau must be finite and greater than zero");
    if (!finite_positive(o.mirostat->eta)) return fail("mirostat eta must be finite and greater than zero");
  }
  if (o.xtc) {
    if (!finite_unit(o.xtc->probability)) return fail("xtc probability must be finite and between 0 and 1");
    if (!finite_unit(o.xtc->threshold)) return fail("xtc threshold must be finite and between 0 and 1");
  }
  // An absent value passes; only a value that is present and zero is refused.
  if (o.max_context && *o.max_context == 0) return fail("max_context must be greater than zero when provided");
  if (o.num_speculative_tokens && *o.num_speculative_tokens == 0) {
    return fail("num_speculative_tokens must be greater than zero when provided");
  }
  // get_if gives null unless the variant holds that type, so at most one of these branches runs
  // and other alternatives pass unchecked.
  if (const auto* lookup = std::get_if<PromptLookupSpeculation>(&o.speculative)) {
    if (const auto zero = zero_prompt_lookup_option(lookup->ngram, lookup->max_tokens))
      return fail(fmt::format("prompt-lookup {} must be greater than zero", *zero));
  } else if (const auto* mtp = std::get_if<MtpConfig>(&o.speculative)) {
    if (mtp->head_model.empty()) return fail("MTP head_model must not be empty");
    if (mtp->target_hidden_output.empty()) return fail("MTP target_hidden_output must not be empty");
    if (mtp->embedding_weights.empty() || mtp->lm_head_weights.empty()) {
      return fail("MTP embedding_weights and lm_head_weights must not be empty");
    }
    if (mtp->vocab_size == 0 || mtp->hidden_size == 0) {
      return fail("MTP vocab_size and hidden_size must be greater than zero");
    }
    if (mtp->num_speculative_tokens == 0) return fail("MTP num_speculative_tokens must be greater than zero");
  } else if (const auto* eagle = std::get_if<Eagle3Speculation>(&o.speculative)) {
    const auto& outs = eagle->target_hidden_outputs;
    // Both the count and each name matter: two names fail, and so do three names with one empty.
    if (outs.size() != 3 || std::any_of(outs.begin(), outs.end(), [](const auto& s) { return s.empty(); })) {
      return fail("EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names");
    }
    if (eagle->vocab_size == 0 || eagle->hidden_size == 0) {
      return fail("EAGLE-3 vocab_size and hidden_size must be greater than zero");
    }
    if (eagle->num_speculative_tokens == 0) return fail("EAGLE-3 num_speculative_tokens must be greater than zero");
  }
  return {};
}

// Adds penalties, DRY, stops and the constraint first, then the sampling stage. The order of the
// push_back calls is the order of the list, so moving one changes which logits the later
// processors see.
tl::expected<ProcessorList, SamplingError> build_logits_processors(
    const GenerateOptions& o, const std::shared_ptr<const DecodedTokenTable>& token_table, bool force_sampling_stage,
    const GrammarConstraintBuilder* grammar) {
  ProcessorList list;
  if (o.repetition_penalty != 1.0f) {
    list.push_back(std::make_unique<RepetitionPenaltyProcessor>(o.repetition_window, o.repetition_penalty));
  }
  if (o.frequency_penalty != 0.0f) list.push_back(std::make_unique<FrequencyPenaltyProcessor>(o.frequency_penalty));
  if (o.presence_penalty != 0.0f) list.push_back(std::make_unique<PresencePenaltyProcessor>(o.presence_penalty));
  if (o.dry && o.dry->multiplier > 0.0f) {
    list.push_back(std::make_unique<DryProcessor>(o.dry->sequence_breakers, o.dry->allowed_length, o.dry->multiplier,
                                                  o.dry->base));
  }
  if (!o.stop.empty()) list.push_back(std::make_unique<StopSequenceProcessor>(o.stop));
  if (o.constraint) {
    // Tested before the kind is looked at, so every kind of constraint needs the token table.
    if (!token_table) return fail("constrained decoding requires a tokenizer");
    if (o.constraint->kind == ConstraintSpec::Kind::Json) {
      // JSON does not go through the grammar builder, so it works even when grammar is null.
      list.push_back(build_json_constraint_processor(o, token_table));
    } else {
      if (grammar == nullptr) {
        return fail(fmt::format("{} constrained decoding is not available: this build has no grammar engine",
                                constraint_kind_name(o.constraint->kind)));
      }
      auto constraint = grammar->build(*o.constraint, token_table, o);
      if (!constraint) return tl::make_unexpected(std::move(constraint.error()));
      list.push_back(
          std::make_unique<ConstraintProcessor>(token_table, collect_eos_token_ids(o), std::move(*constraint)));
    }
  }
  // Greedy requests end here, keeping the penalties, stops and constraint that can still change
  // the argmax. With force_sampling_stage set, building goes on even for greedy or zero
  // temperature.
  if (!force_sampling_stage && (o.temperature == 0.0f || o.greedy)) return list;
  // A forced stage can arrive here with temperature 0, which must not become a divisor, so no
  // temperature processor is added.
  if (o.temperature > 0.0f && o.temperature != 1.0f) list.push_back(std::make_unique<TemperatureProcessor>(o.temperature));
  if (o.top_k != 0) {
    // When both limits are active, one processor handles them together: top_k 40 with top_p 0.9
    // gives a single entry, while top_p 1 gives plain top-k.
    if (o.top_p < 1.0f) {
      list.push_back(std::make_unique<TopKTopPProcessor>(o.top_k, o.top_p));
    } else {
      list.push_back(std::make_unique<TopKProcessor>(o.top_k));
    }
  } else if (o.top_p < 1.0f) {
    list.push_back(std::make_unique<TopPProcessor>(o.top_p));
  }
  if (o.min_p > 0.0f) list.push_back(std::make_unique<MinPProcessor>(o.min_p));
  if (o.top_a > 0.0f) list.push_back(std::make_unique<TopAProcessor>(o.top_a));
  if (o.typical_p < 1.0f) list.push_back(std::make_unique<TypicalPProcessor>(o.typical_p));
  if (o.mirostat) list.push_back(std::make_unique<MirostatProcessor>(o.mirostat->mode, o.mirostat->tau, o.mirostat->eta));
  if (o.xtc && o.xtc->probability > 0.0f) {
    list.push_back(std::make_unique<XtcProcessor>(o.xtc->probability, o.xtc->threshold,
                                                  SamplerRng::from_optional_seed(o.seed)));
  }
  return list;
}

void TemperatureProcessor::apply(std::span<float> row, const SamplingContext&) const {
  const float t = temperature_;
  // Written as !(t > 0) so that NaN is rejected along with zero and negative values; the row is
  // then left unchanged.
  if (!(t > 0.0f) || !std::isfinite(t) || t == 1.0f || row.empty()) return;
  const auto& ops = ort::row_scan();
  const float best = ops.max_ignoring_nan(row.data(), row.size());
  // A tiny temperature can carry the largest logit to an infinity, where
  // every overflowing entry would tie. Scaled from the maximum the largest
  // entries stay at 0 and the rest fall towards -inf: the same
  // distribution, with the argmax kept.
  if (std::isfinite(best) && !std::isfinite(best / t)) {
    // With t = 1e-45, the row {1, 3, 2.5} becomes {-inf, 0, -inf}. A negative maximum needs this
    // too: -1 / t is -inf, which would make every entry equal.
    for (float& x : row) x = (x - best) / t;
    return;
  }
  ops.divide_all(row.data(), row.size(), t);
}

void RepetitionPenaltyProcessor::apply(std::span<float> row, const SamplingContext& context) const {
  const float r = penalty_;
  if (!std::isfinite(r) || !(r > 0.0f) || r == 1.0f) return;
  const auto penalise = [&](uint32_t id) {
    float& x = row[id];
    // Dividing a negative logit by r > 1 would raise it, so negatives are multiplied. With r = 2,
    // 4 becomes 2, -4 becomes -8 and 0 stays 0.
    x = x > 0.0f ? x / r : x * r;
  };
  auto& seen = seen_scratch();
  // Cleared once for both visits below, so an id found in the prompt and again in the generated
  // tokens is penalised once.
  seen.assign(row.size(), 0);
  // The window counts from the end of prompt + generated.
  const size_t total = context.prompt_tokens.size() + context.generated_tokens.size();
  // Clamping to total keeps the subtraction below from wrapping. With window 2, prompt {0, 1} and
  // generated {2}, total is 3 and skip is 1, so only id 0 is left out. No window means the whole
  // history.
  const size_t used = window_ ? static_cast<size_t>(std::min<uint64_t>(*window_, total)) : total;
  const size_t skip = total - used;
  // offset is the position of ids[0] in the joined history, which lets two separate spans share
  // one skip count.
  const auto visit = [&](std::span<const uint32_t> ids, size_t offset) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (offset + i < skip) continue;
      const uint32_t id = ids[i];
      if (id >= row.size() || seen[id]) continue;
      seen[id] = 1;
      penalise(id);
    }
  };
  visit(context.prompt_tokens, 0);
  visit(context.generated_tokens, context.prompt_tokens.size());
}

void FrequencyPenaltyProcessor::apply(std::span<float> row, const SamplingContext& context) const {
  const float f = penalty_;
  if (!std::isfinite(f) || f == 0.0f) return;
  // Counting per id, then one subtraction per distinct id.
  thread_local std::vector<uint32_t> counts;
  // The buffer outlives the call, so old counts must be cleared before counting.
  counts.assign(row.size(), 0);
  for (uint32_t id : context.generated_tokens) {
    if (id < row.size()) ++counts[id];
  }
  for (uint32_t id : context.generated_tokens) {
    if (id >= row.size() || counts[id] == 0) continue;
    row[id] -= f * static_cast<float>(counts[id]);
    // A zero count marks the id as done. For generated {0, 2, 0, 0, 7} and f = 0.5, id 0 loses 1.5
    // at its first visit and nothing at the later two.
    counts[id] = 0;
  }
}

void PresencePenaltyProcessor::apply(std::span<float> row, const SamplingContext& context) const {
  const float q = penalty_;
  if (!std::isfinite(q) || q == 0.0f) return;
  // The amount is flat, however often the id was generated. Prompt tokens are not counted.
  for_each_distinct(context.generated_tokens, row.size(), seen_scratch(), [&](uint32_t id) { row[id] -= q; });
}

std::vector<StopMatch> StopSequenceProcessor::match_stops(const SamplingContext& context, size_t fresh_from) const {
  const auto& gen = context.generated_tokens;
  const std::string_view text = context.generated_text;
  // Clamping also keeps fresh_from + 1 below from wrapping when the caller passes a huge value.
  fresh_from = std::min(fresh_from, text.size());
  std::vector<StopMatch> found;
  for (size_t i = 0; i < stops_.size(); ++i) {
    const StopSequence& s = stops_[i];
    if (s.kind == StopSequence::Kind::Tokens) {
      const size_t l = s.tokens.size();
      // An empty token list would compare equal to anything, so l >= 1 excludes it; l <=
      // gen.size() keeps the start iterator inside the history. Only the tail of the generated
      // tokens is compared.
      if (l >= 1 && l <= gen.size() &&
          std::equal(s.tokens.begin(), s.tokens.end(), gen.end() - static_cast<ptrdiff_t>(l)))
        found.push_back({i, text.size()});
      continue;
    }
    // A text entry matches wherever it ends past `fresh_from`: across
    // earlier tokens' bytes, or inside the latest token's.
    const size_t l = s.text.size();
    if (l == 0) continue;
    // A match at position p ends at p + l, so the first useful start is fresh_from + 1 - l, or 0
    // where that would go below zero. For "the count" (l = 9) and fresh_from 11, the search starts
    // at 3. Stepping by one character also finds overlapping matches.
    for (size_t at = text.find(s.text, fresh_from + 1 > l ? fresh_from + 1 - l : 0); at != std::string_view::npos;
         at = text.find(s.text, at + 1))
      found.push_back({i, at + l});
  }
  // Matches are collected in list order, and the stable sort keeps that order among those that end
  // at the same place.
  std::stable_sort(found.begin(), found.end(),
                   [](const StopMatch& a, const StopMatch& b) { return a.text_end < b.text_end; });
  return found;
}

}  // namespace corvane::sampling
