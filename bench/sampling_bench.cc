// One sampling step over a vocabulary-sized logits row: the processors built
// from the options, then the draw. Prints the median and best time per step in
// microseconds; each step starts from a fresh copy of the row, whose cost is
// printed alone for reference.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/engine/sampling/processors.h"
#include "corvane/engine/sampling/token_sampling.h"

using namespace corvane::sampling;

namespace {

// Measures the cost of one sampling step under a list of option sets, on a synthetic logits row
// and a fixed token history. A shared timing helper runs a callback many times and reduces the
// samples to a median and a minimum. Each option set gets its processors and random generator
// once, outside the timing, and then repeats copy, processing and draw on the same inputs. A last
// section does the same with a JSON constraint, which also needs a table of token texts.
struct Timing {
  double median_us;
  double best_us;
};

template <typename Fn>
Timing time_steps(int steps, Fn&& fn) {
  std::vector<double> us;
  for (int i = 0; i < steps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn(i);
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Sorting puts the minimum first and the median in the middle; with 2000 samples the median is
  // the one at index 1000. At least one step is needed for these reads.
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us.front()};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t vocab = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 131072;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 2000;

  // Logits shaped like a language model's: a broad normal body with a few
  // strong candidates.
  std::mt19937 gen(1);
  std::normal_distribution<float> body(0.0f, 2.0f);
  std::vector<float> logits(vocab);
  for (float& x : logits) x = body(gen);
  // Plants up to 20 peaks with values 12 to 16, at least six standard deviations above the body's
  // mean. Two picks may hit the same index, which leaves fewer peaks.
  for (int i = 0; i < 20; ++i) logits[gen() % vocab] = 12.0f + static_cast<float>(i % 5);

  // The history is 512 prompt tokens and 256 generated ones, 768 in all. Drawn tokens are not
  // appended here, so the history does not grow from step to step.
  SamplingContext context;
  for (int i = 0; i < 512; ++i) context.prompt_tokens.push_back(gen() % vocab);
  for (int i = 0; i < 256; ++i) context.generated_tokens.push_back(gen() % vocab);

  struct Config {
    const char* name;
    GenerateOptions options;
  };
  std::vector<Config> configs;
  {
    GenerateOptions o;
    o.temperature = 0.8f;
    o.top_k = 50;
    o.top_p = 0.9f;
    o.repetition_penalty = 1.1f;
    o.seed = 42;
    configs.push_back({"temperature 0.8 + top_k 50 + top_p 0.9 + repetition 1.1 + draw", o});
  }
  {
    GenerateOptions o;
    o.temperature = 0.8f;
    o.top_p = 0.9f;
    o.seed = 42;
    // Without top_k set, top_p has no shortlist to work on, which is what the label's "whole row"
    // refers to.
    configs.push_back({"temperature 0.8 + top_p 0.9 (whole row) + draw", o});
  }
  {
    GenerateOptions o;
    o.temperature = 0.8f;
    o.min_p = 0.05f;
    o.seed = 42;
    configs.push_back({"temperature 0.8 + min_p 0.05 + draw", o});
  }
  {
    GenerateOptions o;
    o.temperature = 0.8f;
    o.typical_p = 0.95f;
    o.seed = 42;
    configs.push_back({"temperature 0.8 + typical_p 0.95 + draw", o});
  }
  {
    GenerateOptions o;
    o.temperature = 0.8f;
    o.dry = DryOptions{{}, 2, 0.8f, 1.75f};
    o.xtc = XtcOptions{0.5f, 0.1f};
    o.seed = 42;
    configs.push_back({"temperature 0.8 + DRY (768-token history) + XTC + draw", o});
  }
  for (MirostatMode mode : {MirostatMode::V1, MirostatMode::V2}) {
    GenerateOptions o;
    o.mirostat = MirostatOptions{mode, 5.0f, 0.1f};
    o.seed = 42;
    configs.push_back({mode == MirostatMode::V1 ? "mirostat v1 (tau 5) + draw" : "mirostat v2 (tau 5) + draw", o});
  }
  {
    GenerateOptions o;
    o.greedy = true;
    configs.push_back({"greedy argmax", o});
  }

  // The buffer is allocated once and refilled inside each timed step, so later figures include the
  // copy but no allocation of the row. The copy alone is timed first to show how much of them it
  // makes up.
  std::vector<float> row(vocab);
  const Timing copy = time_steps(steps, [&](int) { std::copy(logits.begin(), logits.end(), row.begin()); });
  std::printf("vocabulary %zu, %d steps\n", vocab, steps);
  std::printf("%-66s median %8.1f us  best %8.1f us\n", "row copy alone", copy.median_us, copy.best_us);
  for (const auto& c : configs) {
    auto processors = build_logits_processors(c.options, nullptr, false);
    if (!processors) {
      std::fprintf(stderr, "%s\n", processors.error().message().c_str());
      return 1;
    }
    SamplerRng rng = SamplerRng::from_optional_seed(c.options.seed);
    // Summing the tokens uses each draw's result, and the printed sum lets two runs with the same
    // seed and arguments be compared.
    uint64_t checksum = 0;
    const Timing t = time_steps(steps, [&](int) {
      std::copy(logits.begin(), logits.end(), row.begin());
      checksum += *sample_token(row, context, c.options, *processors, rng);
    });
    std::printf("%-66s median %8.1f us  best %8.1f us  (token sum %llu)\n", c.name, t.median_us, t.best_us,
                static_cast<unsigned long long>(checksum));
  }

  // The JSON constraint judges every token of the vocabulary each step.
  {
    const char* fragments[] = {"{", "}", "[", "]", ",", ":", "\"", " ", "true", "null", "12", ".5", "e3", "\\n",
                            "ab", "key", "\"name\"", "\\u00", "é", "\n  ", "-", "0", "false", "\"x\":"};
    std::vector<std::optional<std::string>> texts(vocab);
    for (size_t i = 0; i < vocab; ++i) {
      // Token i takes fragment i % 24, and each seventh token appends a second one. For i = 28
      // these are fragment 4, a comma, and fragment 1, a closing brace, giving a two-character
      // token that must be judged across both parts.
      texts[i] = std::string(fragments[i % 24]) + (i % 7 == 0 ? std::string(fragments[(i / 24) % 24]) : std::string());
    }
    auto table = std::make_shared<const DecodedTokenTable>(std::move(texts));
    GenerateOptions o;
    o.greedy = true;
    o.eos_token_ids = {2};
    o.constraint = ConstraintSpec{};
    auto processors = build_logits_processors(o, table, false);
    SamplingContext json_context = context;
    // The text stops inside a nested object just after a colon, so the next token has to begin a
    // value or be whitespace. The token history copied from above does not spell this text.
    json_context.generated_text = "{\"name\": \"velk\", \"values\": [1, 2.5e3, true, null], \"nested\": {\"k\": ";
    SamplerRng rng = SamplerRng::from_seed(1);
    uint64_t checksum = 0;
    // Runs a tenth of the steps but at least 20: the default 2000 gives 200, and 100 gives 20.
    const Timing t = time_steps(std::max(steps / 10, 20), [&](int) {
      std::copy(logits.begin(), logits.end(), row.begin());
      checksum += *sample_token(row, json_context, o, *processors, rng);
    });
    std::printf("%-66s median %8.1f us  best %8.1f us  (token sum %llu)\n", "greedy + JSON constraint (64-byte text)",
                t.median_us, t.best_us, static_cast<unsigned long long>(checksum));
  }
  return 0;
}
