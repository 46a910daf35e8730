// Greedy generation with prompt-lookup speculation against the same engine
// without speculation, on a repetitive prompt, the two alternating in one
// process so that machine drift hits both.
//
//   speculative_bench <model_dir> <tokens> <rounds> [ngram] [max_tokens]
//
// <model_dir> is a directory written by tests/fixtures/bench_decoder.py
// (concat/ or gqa/). Threads follow CORVANE_INTRA_OP_THREADS; run one process
// per thread count. Prints one JSON object: the median tokens per second of
// each, their ratio (above 1: speculation is faster), the acceptance rate and
// whether both generated the same tokens.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/engine/core/engine.h"
#include "corvane/engine/core/engine_state.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "speculative_bench: {}\n", what);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A 16-token phrase said four times.
std::vector<uint32_t> repetitive_prompt() {
  std::vector<uint32_t> out;
  for (int r = 0; r < 4; ++r)
    for (uint32_t i = 0; i < 16; ++i) out.push_back((i * 37 + 11) % 500);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: speculative_bench <model_dir> <tokens> <rounds> [ngram] [max_tokens]");
  const std::string dir = argv[1];
  const uint64_t tokens = std::stoull(argv[2]);
  const int rounds = std::stoi(argv[3]);
  const uint64_t ngram = argc > 4 ? std::stoull(argv[4]) : 2;
  const uint64_t max_tokens = argc > 5 ? std::stoull(argv[5]) : 4;

  auto plain = engine::Engine::load_on_owner_thread(dir, engine::EngineConfig{});
  if (!plain) die(plain.error().render());
  engine::EngineConfig config;
  config.speculation = engine::load::PromptLookup{ngram, max_tokens};
  auto lookup = engine::Engine::load_on_owner_thread(dir, config);
  if (!lookup) die(lookup.error().render());

  engine::GenerateOptions o;
  o.prompt = engine::Prompt::from_tokens(repetitive_prompt());
  o.max_new_tokens = tokens;
  o.temperature = 0.0f;
  o.greedy = true;
  auto run = [&](engine::Engine& e, std::vector<uint32_t>& ids) {
    const auto start = Clock::now();
    auto r = e.generate(o);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) die(r.error().render());
    ids = r->token_ids;
    return static_cast<double>(ids.size()) / seconds;
  };
  std::vector<uint32_t> a, b;
  run(*plain, a);  // warm-up
  run(*lookup, b);
  const auto before = lookup->state().speculation_counters;
  std::vector<double> plain_rates, lookup_rates;
  for (int i = 0; i < rounds; ++i) {
    plain_rates.push_back(run(*plain, a));
    lookup_rates.push_back(run(*lookup, b));
  }
  const auto& after = lookup->state().speculation_counters;
  const uint64_t proposed = after.proposed - before.proposed, accepted = after.accepted - before.accepted;
  const double p = median(plain_rates), l = median(lookup_rates);
  fmt::print(
      "{{\"tokens\": {}, \"plain_tok_s\": {:.1f}, \"prompt_lookup_tok_s\": {:.1f}, \"ratio\": {:.3f}, "
      "\"proposed\": {}, \"acceptance\": {:.3f}, \"tokens_per_round\": {:.2f}, \"same_tokens\": {}}}\n",
      tokens, p, l, l / p, proposed, proposed ? double(accepted) / double(proposed) : 0.0,
      double(b.size() * rounds) / double(std::max<uint64_t>(after.rounds - before.rounds, 1)), a == b ? "true" : "false");
  return 0;
}
