// Greedy decoding through the generation engine against the bare decode
// session loop over the same decoder, with the same KV binding.
//
//   engine_bench <engine_dir> <tokens> <rounds>
//
// <engine_dir> is a model directory written by tests/fixtures/engine_models.py
// (engine_b: the GroupQueryAttention decoder). Prints one JSON object: tokens
// per second of each, and the engine's overhead per generated token in µs.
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
  fmt::print(stderr, "engine_bench: {}\n", what);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::vector<uint32_t> kPrompt = {3, 17, 42, 5, 9};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: engine_bench <engine_dir> <tokens> <rounds>");
  const std::string dir = argv[1];
  const uint64_t tokens = std::stoull(argv[2]);
  const int rounds = std::stoi(argv[3]);

  auto loaded = engine::Engine::load_on_owner_thread(dir, engine::EngineConfig{});
  if (!loaded) die(loaded.error().render());
  engine::Engine& eng = *loaded;
  const auto& st = eng.state();

  // The bare loop: a decode session built the way the engine builds its
  // sessions, stepped greedily from the same prompt.
  auto bare_tokens = [&](std::vector<uint32_t>& out) {
    auto state = decode::build_decoder_state_for_path(st.session, st.binding.path, &st.abi, std::nullopt,
                                                      UINT64_MAX);
    if (!state) die(state.error().render());
    auto* runner = std::get_if<decode::DynamicRunner>(&state->runner);
    if (!runner) die("the decoder has no decode session runner");
    decode::DecodeSession& s = **runner;
    std::vector<int64_t> ids(kPrompt.begin(), kPrompt.end()), mask, pos;
    out.clear();
    for (uint64_t i = 0; i < tokens; ++i) {
      const uint64_t start = s.length;
      mask.assign(start + ids.size(), 1);
      pos.resize(ids.size());
      for (size_t j = 0; j < ids.size(); ++j) pos[j] = static_cast<int64_t>(start + j);
      auto t = s.step_and_sample(ids, mask, pos);
      if (!t) die(t.error().message());
      out.push_back(*t);
      ids.assign(1, static_cast<int64_t>(*t));
    }
  };

  engine::GenerateOptions options;
  options.prompt = engine::Prompt::from_tokens(kPrompt);
  options.max_new_tokens = tokens;
  options.temperature = 0.0f;
  options.greedy = true;

  std::vector<double> engine_s, bare_s;
  std::vector<uint32_t> bare_ids, engine_ids;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto result = eng.generate(options);
    engine_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!result) die(result.error().render());
    engine_ids = result->token_ids;
    auto t1 = Clock::now();
    bare_tokens(bare_ids);
    bare_s.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
  }
  if (engine_ids != bare_ids) die("the engine and the bare loop chose different tokens");
  const double e = median(engine_s), b = median(bare_s);
  const double n = static_cast<double>(tokens);
  fmt::print(
      "{{\"tokens\": {}, \"engine_tokens_per_s\": {:.1f}, \"bare_tokens_per_s\": {:.1f}, "
      "\"engine_overhead_us_per_token\": {:.2f}, \"kv_binding\": \"{}\"}}\n",
      tokens, n / e, n / b, (e - b) / n * 1e6, st.binding.path.shared_buffer ? "shared_buffer" : "zero_copy_rebind");
}
