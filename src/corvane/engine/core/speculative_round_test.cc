// Speculative decoding end to end on the models of
// tests/fixtures/speculative_models.py: greedy output with every proposer
// equals the target's own greedy output token for token, a draft model equal
// to the target accepts every proposal, broken heads are refused at load,
// and requests that do not speculate decode as before.
#include "corvane/engine/core/speculative_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <iostream>

#include <nlohmann/json.hpp>

#include "corvane/engine/core/engine.h"
#include "corvane/engine/core/engine_state.h"
#include "testing/fixtures.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

// The generator script fills the temporary directory once, and the directory lives as long as this
// object, so paths handed to engines stay valid for the whole test run.
struct SpecFixtures {
  velk::testing::TempDir dir{"corvane_speculative_models"};
  velk::testing::FixtureRun run;
  std::vector<uint32_t> prompt, repetitive;
  SpecFixtures() {
    run = velk::testing::run_fixture_generator("tests/fixtures/speculative_models.py", dir.path());
    // After a failed generator run reference.json may not exist, and parsing it would throw out of
    // the constructor. The prompts then stay empty, and SetUp hands the recorded run to
    // VELK_REQUIRE_FIXTURES before a test body uses them.
    if (!run.failure.empty() || run.python_missing) return;
    auto j = nlohmann::json::parse(std::ifstream(dir.path() / "reference.json"));
    prompt = j["prompt"].get<std::vector<uint32_t>>();
    repetitive = j["repetitive_prompt"].get<std::vector<uint32_t>>();
  }
  // Only joins the names. It does not check that the file exists, which the absent draft directory
  // case relies on.
  fs::path path(const char* relative) const { return dir.path() / relative; }
};

const SpecFixtures& fx() {
  // A function-local static generates the models at the first call and shares them between all
  // tests of the process. Tests must therefore not modify the generated files.
  static SpecFixtures f;
  return f;
}

// Sets both the greedy flag and a zero temperature. Tests that want sampling start from these
// options and must override both fields.
GenerateOptions greedy(const std::vector<uint32_t>& prompt, uint64_t max_new_tokens) {
  GenerateOptions o;
  o.prompt = Prompt::from_tokens(prompt);
  o.max_new_tokens = max_new_tokens;
  o.temperature = 0.0f;
  o.greedy = true;
  return o;
}

// A configuration that is valid for the generated target. The head path is a parameter so that a
// broken head can be tried with everything else correct, which makes the head the only possible
// cause of a refusal.
load::Eagle3Config eagle3_config(const fs::path& head) {
  load::Eagle3Config c;
  c.head_model = head;
  // The order matters: low, middle, high. A list of any other length than three is refused at
  // load, as a case below checks.
  c.target_hidden_outputs = {"hidden_low", "hidden_mid", "hidden_high"};
  c.embedding_weights = fx().path("embed.f32");
  c.proposer_vocabulary_map = fx().path("eagle3_map.bin");
  c.vocab_size = 64;
  c.hidden_size = 32;
  c.num_speculative_tokens = 3;
  return c;
}

// The speculating engines the tests load, by name: the configuration and
// the model directory.
struct SpeculatingEngine {
  std::string name;
  // A factory and not a stored value, so each load gets a newly built configuration that the
  // engine can take by move.
  std::function<EngineConfig()> config;
  fs::path dir;
};
SpeculatingEngine speculating_engine(const std::string& name) {
  // Turns a function that edits a configuration into a factory that starts from the defaults,
  // applies the edit and returns the result. The setter is captured by value because the returned
  // closure outlives this call.
  auto with = [](auto set) {
    return [set] {
      EngineConfig c;
      set(c);
      return c;
    };
  };
  if (name == "prompt lookup")
    return {name, with([](EngineConfig& c) { c.speculation = load::PromptLookup{2, 4}; }), fx().path("target")};
  if (name == "draft model")
    return {name, with([](EngineConfig& c) { c.draft_model = fx().path("draft"); }), fx().path("target")};
  if (name == "draft model that mostly misses")
    return {name, with([](EngineConfig& c) {
              c.draft_model = fx().path("draft_other");
              // Overrides the width that the other draft-model entries leave at its default.
              c.speculative_width = 3;
            }),
            fx().path("target")};
  if (name == "draft model close to the target")
    return {name, with([](EngineConfig& c) { c.draft_model = fx().path("draft_near"); }), fx().path("target")};
  if (name == "eagle3")
    return {name, with([](EngineConfig& c) {
              c.speculation = load::Eagle3Speculation{eagle3_config(fx().path("eagle3_head.onnx"))};
            }),
            fx().path("target_hidden")};
  // The package's distribution-preserving MTP contract starts MTP on its own.
  if (name == "mtp") return {name, [] { return EngineConfig{}; }, fx().path("mtp_package")};
  // Its target publishes the hidden state as a [1, S, 1, H] hyper-connection state.
  if (name == "mtp bshc") return {name, [] { return EngineConfig{}; }, fx().path("mtp_bshc_package")};
  // A mistyped name stops the test here instead of quietly running some other engine.
  throw std::invalid_argument("no speculating engine named " + name);
}

class SpeculativeTest : public ::testing::Test {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(fx().run); }
  static Engine load(const fs::path& dir, EngineConfig config = {}) {
    auto e = Engine::load_on_owner_thread(dir.string(), std::move(config));
    // ASSERT macros need a function returning void, so helpers that return a value throw instead.
    // GoogleTest reports the exception as a failure of the running test, with the rendered load
    // error.
    if (!e) throw std::runtime_error(e.error().render());
    return std::move(*e);
  }
  // Greedy ids of the engine without speculation.
  static std::vector<uint32_t> plain(const std::vector<uint32_t>& prompt, uint64_t n) {
    // Each call loads a new engine, so the reference can't be influenced by sessions or caches of
    // an earlier request. Call it once per prompt where possible, since every call pays for a
    // load.
    Engine e = load(fx().path("target"));
    auto r = e.generate(greedy(prompt, n));
    if (!r) throw std::runtime_error(r.error().render());
    return r->token_ids;
  }
  static void report(const std::string& name, const SpeculationCounters& c) {
    // The guard avoids dividing by zero when the rounds proposed nothing.
    std::cout << name << ": rounds=" << c.rounds << " proposed=" << c.proposed << " accepted=" << c.accepted
              << " acceptance=" << (c.proposed ? double(c.accepted) / double(c.proposed) : 0.0) << "\n";
  }
};

// The reference always comes from the plain target, also for engines loaded from the hidden-state
// and MTP directories. The generated models must therefore agree on their greedy tokens, or this
// test fails without any fault in the rounds. Each combination of prompt and proposer gets its own
// engine, so the counters describe exactly one request.
TEST_F(SpeculativeTest, EveryProposerReproducesTheTargetsGreedyOutput) {
  const uint64_t n = 24;
  for (const auto* prompt : {&fx().prompt, &fx().repetitive}) {
    const std::vector<uint32_t> expected = plain(*prompt, n);
    // Makes sure the reference ran to its full budget. A shorter one would have ended for another
    // reason and contradict the max_tokens expectation below.
    ASSERT_EQ(expected.size(), n);
    for (const char* name :
         {"prompt lookup", "draft model", "draft model that mostly misses", "eagle3", "mtp", "mtp bshc"}) {
      const SpeculatingEngine c = speculating_engine(name);
      SCOPED_TRACE(c.name);
      Engine engine = load(c.dir, c.config());
      // An engine that loaded without its proposer would still produce the right tokens, so
      // matching output alone proves nothing about speculation. This check and the one on the
      // round counter close that gap.
      ASSERT_FALSE(std::holds_alternative<load::NoSpeculation>(engine.state().speculation));
      auto r = engine.generate(greedy(*prompt, n));
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(r->token_ids, expected);
      EXPECT_EQ(finish_reason_name(r->finish_reason), "max_tokens");
      const SpeculationCounters& counters = engine.state().speculation_counters;
      EXPECT_GT(counters.rounds, 0u);
      report(c.name, counters);
      if (std::string(c.name) == "draft model") {
        // A draft equal to the target: every proposal is accepted.
        EXPECT_GT(counters.proposed, 0u);
        EXPECT_EQ(counters.accepted, counters.proposed);
        // If each round committed a single token, 24 tokens would take about 24 rounds. With four
        // accepted proposals and a bonus token a round commits five, so about five rounds are
        // enough.
        EXPECT_LT(counters.rounds, n);
      }
    }
  }
}

// Three parts share the same two engines: a request with foreign settings, the availability
// predicate on its own, and an early stop. The round counter is checked before the stop request,
// because that request does speculate and raises it.
TEST_F(SpeculativeTest, RequestsThatDoNotSpeculateDecodeAsBefore) {
  // A request whose speculation settings differ from the loaded ones decodes
  // without speculation, exactly as an engine without it.
  GenerateOptions other = greedy(fx().repetitive, 16);
  other.greedy = false;
  other.temperature = 0.8f;
  // The fixed seed makes the two sampled runs comparable token for token.
  other.seed = 7;
  // The request asks for EAGLE-3 while the engine below holds prompt lookup, so the methods can't
  // match.
  other.speculative = sampling::Eagle3Speculation{{"hidden_low", "hidden_mid", "hidden_high"}, 64, 32, 3};
  Engine off = load(fx().path("target"));
  auto a = off.generate(other);
  ASSERT_TRUE(a) << a.error().render();
  EngineConfig lookup;
  lookup.speculation = load::PromptLookup{2, 4};
  Engine on = load(fx().path("target"), lookup);
  EXPECT_FALSE(speculation_available_for_request(on.state(), other));
  auto b = on.generate(other);
  ASSERT_TRUE(b) << b.error().render();
  EXPECT_EQ(a->token_ids, b->token_ids);
  // Equal tokens could also come from a round that happened to agree. A zero counter shows that
  // none ran.
  EXPECT_EQ(on.state().speculation_counters.rounds, 0u);
  GenerateOptions sampled = other;
  sampled.speculative = sampling::OtherSpeculation{};
  EXPECT_FALSE(speculation_available_for_request(on.state(), sampled));
  GenerateOptions constrained = greedy(fx().prompt, 4);
  // Differs from the accepted request two lines further down only by the constraint, so the
  // constraint alone must be what turns speculation off.
  constrained.constraint = sampling::ConstraintSpec{};
  EXPECT_FALSE(speculation_available_for_request(on.state(), constrained));
  EXPECT_TRUE(speculation_available_for_request(on.state(), greedy(fx().prompt, 4)));
  // The same plain greedy request is refused when the engine has no method loaded.
  EXPECT_FALSE(speculation_available_for_request(off.state(), greedy(fx().prompt, 4)));

  // A stop at an end-of-sequence token inside an accepted run ends the turn
  // there, exactly as without speculation.
  GenerateOptions stop = greedy(fx().repetitive, 24);
  const std::vector<uint32_t> full = plain(fx().repetitive, 24);
  // The sixth token of the plain output becomes the stop token. The turn therefore ends at the
  // sixth token, or sooner if the same id already occurs among the first five.
  stop.eos_token_ids = {full[5]};
  auto stopped = on.generate(stop);
  ASSERT_TRUE(stopped) << stopped.error().render();
  auto reference = off.generate(stop);
  ASSERT_TRUE(reference);
  // Comparing with the plain engine avoids fixing here whether the stop token itself belongs to
  // the output.
  EXPECT_EQ(stopped->token_ids, reference->token_ids);
  EXPECT_EQ(finish_reason_name(stopped->finish_reason), "eos_token");
}

TEST_F(SpeculativeTest, BudgetsLimitsAndLogprobsHoldInsideAcceptedRuns) {
  // A draft equal to the target proposes runs of four that are all accepted:
  // the budget, the context limit and the probability records must cut them
  // exactly where plain decoding stops.
  EngineConfig config;
  config.draft_model = fx().path("draft");
  Engine on = load(fx().path("target"), config);
  Engine off = load(fx().path("target"));
  struct Case {
    const char* name;
    uint64_t max_new_tokens;
    std::optional<uint64_t> max_context;
  };
  // With runs of four, a budget of 3 ends inside the first run, and a budget of 5 is used up
  // exactly by four accepted tokens and the bonus. The context cases leave two positions or one
  // after the prompt, fewer than a full run needs. In the last case both limits are 2, so both
  // engines must also agree on which finish reason wins.
  const Case cases[] = {{"budget inside a run", 3, std::nullopt},
                        {"budget at a run's bonus", 5, std::nullopt},
                        {"context limit inside a run", 16, fx().prompt.size() + 2},
                        {"one position left", 16, fx().prompt.size() + 1},
                        {"budget and context at once", 2, fx().prompt.size() + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions o = greedy(fx().prompt, c.max_new_tokens);
    o.max_context = c.max_context;
    o.top_logprobs = 2;
    auto a = off.generate(o);
    auto b = on.generate(o);
    // The message shows the plain engine's error if that one failed, otherwise the speculating
    // engine's.
    ASSERT_TRUE(a && b) << (a ? b.error().render() : a.error().render());
    EXPECT_EQ(b->token_ids, a->token_ids);
    EXPECT_EQ(finish_reason_name(b->finish_reason), finish_reason_name(a->finish_reason));
    ASSERT_TRUE(b->top_logprobs && a->top_logprobs);
    // The sizes must match before the loop, which indexes both lists with the plain engine's
    // range.
    ASSERT_EQ(b->top_logprobs->size(), a->top_logprobs->size());
    for (size_t i = 0; i < a->top_logprobs->size(); ++i) {
      EXPECT_EQ((*b->top_logprobs)[i].token_id, (*a->top_logprobs)[i].token_id);
      // The verification pass scores several positions at once: equal up to rounding.
      EXPECT_NEAR((*b->top_logprobs)[i].logprob, (*a->top_logprobs)[i].logprob, 1e-4);
      EXPECT_EQ((*b->top_logprobs)[i].top.size(), (*a->top_logprobs)[i].top.size());
    }
  }
  // The loop only shows that the two engines agree, so this pins the actual name of the reason for
  // a context limit.
  EXPECT_EQ(finish_reason_name(on.generate([] {
                                   GenerateOptions o = greedy(fx().prompt, 16);
                                   o.max_context = fx().prompt.size() + 2;
                                   return o;
                                 }())->finish_reason),
            "length");
}

// One engine serves three requests in a row: a success, a failure and a longer success. The
// failure must leave no trace in the counters or in the state the next turn starts from.
TEST_F(SpeculativeTest, AFailedTurnRestoresTheDraftAndTheCounters) {
  EngineConfig config;
  config.draft_model = fx().path("draft");
  Engine on = load(fx().path("target"), config);
  ASSERT_TRUE(on.generate(greedy(fx().prompt, 6)));
  // A copy, because the engine keeps changing the live counters. The later binding is a reference
  // to them, so two references would compare the counters with themselves.
  const SpeculationCounters before = on.state().speculation_counters;
  // No token of this vocabulary can begin a JSON value: the first
  // verification fails and the turn aborts.
  GenerateOptions json = greedy(fx().prompt, 6);
  json.constraint = sampling::ConstraintSpec{sampling::ConstraintSpec::Kind::Json, ""};
  auto failed = on.generate(json);
  ASSERT_FALSE(failed);
  const SpeculationCounters& after = on.state().speculation_counters;
  EXPECT_EQ(after.rounds, before.rounds);
  EXPECT_EQ(after.proposed, before.proposed);
  EXPECT_EQ(after.accepted, before.accepted);
  // Exactly one restoration: the aborted turn caused it, and the successful turn before it caused
  // none.
  EXPECT_EQ(on.state().baseline_restorations, 1u);
  // Tokens left in a KV cache by the aborted turn would shift the context and show up as a
  // different output here.
  auto again = on.generate(greedy(fx().prompt, 12));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->token_ids, plain(fx().prompt, 12));
}

// Messages are compared in full, so rewording one, or changing the order of the load checks so
// that another fires first, breaks these cases.
TEST_F(SpeculativeTest, BrokenHeadsAreRefusedAtLoad) {
  struct Case {
    const char* head;
    std::string message;
  };
  const Case eagle3_cases[] = {
      {"broken/eagle3_no_recycled.onnx", "configured EAGLE-3 head model does not expose EAGLE-3 head I/O"},
      {"broken/eagle3_narrow_next.onnx",
       "Failed to inspect EAGLE-3 head: Invalid argument: EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden "
       "widths must match"},
      {"broken/eagle3_bf16_kv.onnx",
       "Failed to inspect EAGLE-3 head: Invalid argument: EAGLE-3 KV input 'past_key_values.0.key' must be Float32 or "
       "Float16, got BFloat16"},
      {"broken/eagle3_wide_vocab.onnx", "EAGLE-3 draft vocabulary 72 exceeds target embedding vocabulary 64"},
  };
  for (const Case& c : eagle3_cases) {
    SCOPED_TRACE(c.head);
    EngineConfig config;
    config.speculation = load::Eagle3Speculation{eagle3_config(fx().path(c.head))};
    auto r = Engine::load_on_owner_thread(fx().path("target_hidden").string(), config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.message);
  }
  // These are whole package directories loaded with a default configuration, because the package
  // itself switches MTP on. The EAGLE-3 cases above name their head in the configuration instead.
  const Case mtp_cases[] = {
      // The package declares an output the head's graph lacks: its admission refuses it first.
      {"mtp_no_hidden_output",
       "Invalid argument: workflow component 'mtp_head' declares output port 'mtp_hidden', but the ONNX graph does not "
       "expose it"},
      {"mtp_rank4_hidden",
       "Failed to inspect MTP head: Invalid argument: legacy MTP hidden_states input must be rank 3, got rank 4"},
      {"mtp_f16_hidden",
       "Failed to inspect MTP head: Invalid argument: MTP activation inputs/output must share Float32, Float16, or "
       "BFloat16 dtype; got embeds=Float32, hidden=Float16, output=Float32"},
  };
  for (const Case& c : mtp_cases) {
    SCOPED_TRACE(c.head);
    auto r = Engine::load_on_owner_thread(fx().path(c.head).string(), EngineConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.message);
  }
  // Configuration against the target and the head's files.
  velk::testing::TempDir files{"corvane_eagle3_files"};
  const fs::path short_map = files.path() / "short_map.bin";
  {
    // The inner scope closes the stream, which flushes the file before an engine reads it. It
    // holds two 64-bit ids, 16 bytes in all, so it is shorter than the draft vocabulary.
    std::ofstream out(short_map, std::ios::binary);
    const int64_t ids[2] = {1, 2};
    out.write(reinterpret_cast<const char*>(ids), sizeof ids);
  }
  // Each edit changes one field of a valid configuration, which ties the expected message to that
  // field.
  struct ConfigCase {
    std::function<void(load::Eagle3Config&)> edit;
    std::string message;
  };
  // For example, a vocabulary of 65 with hidden size 32 needs 2080 weights while the file holds 64
  // * 32 = 2048, and a hidden size of 16 contradicts the target's last dimension of 32.
  const ConfigCase config_cases[] = {
      {[](auto& c) { c.target_hidden_outputs[1] = "hidden_absent"; },
       "EAGLE-3 target model must expose hidden-state output 'hidden_absent'"},
      {[](auto& c) { c.target_hidden_outputs.pop_back(); },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {[](auto& c) { c.hidden_size = 16; },
       "EAGLE-3 target hidden-state output 'hidden_low' shape [-1, -1, 32] does not end in configured hidden size 16"},
      {[&](auto& c) { c.proposer_vocabulary_map = short_map; },
       "proposer vocabulary map has fewer entries than the draft vocabulary"},
      {[](auto& c) { c.vocab_size = 65; },
       "Invalid EAGLE-3 embedding weights: embedder weight length 2048 != vocab 65 * hidden 32"},
      {[](auto& c) { c.num_speculative_tokens = 0; }, "EAGLE-3 num_speculative_tokens must be greater than zero"},
  };
  for (const ConfigCase& c : config_cases) {
    SCOPED_TRACE(c.message);
    // Built anew in each pass so that edits don't add up from case to case.
    load::Eagle3Config e3 = eagle3_config(fx().path("eagle3_head.onnx"));
    c.edit(e3);
    EngineConfig config;
    config.speculation = load::Eagle3Speculation{e3};
    auto r = Engine::load_on_owner_thread(fx().path("target_hidden").string(), config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.message);
  }
  EngineConfig no_draft;
  no_draft.draft_model = fx().path("absent_draft");
  auto d = Engine::load_on_owner_thread(fx().path("target").string(), no_draft);
  ASSERT_FALSE(d);
  // Searching backwards from position 0 tests for a prefix. The rest of the message is left open
  // and printed on failure.
  EXPECT_EQ(d.error().render().rfind("Failed to resolve draft model directory: ", 0), 0u) << d.error().render();
}

TEST_F(SpeculativeTest, SeededSampledRequestsGiveTheSameTokensWithOrWithoutASpeculator) {
  // A sampled request takes the plain turn on every speculating engine, so
  // its seed reproduces the plain engine's tokens and no round runs.
  auto sample = [&](Engine& e, uint64_t seed) {
    GenerateOptions o = greedy(fx().repetitive, 8);
    o.greedy = false;
    o.temperature = 1.0f;
    o.seed = seed;
    auto r = e.generate(o);
    if (!r) throw std::runtime_error(r.error().render());
    return r->token_ids;
  };
  Engine off = load(fx().path("target"));
  std::vector<std::vector<uint32_t>> reference;
  // Seed n is stored at index n - 1, which the comparison below relies on.
  for (uint64_t seed = 1; seed <= 8; ++seed) reference.push_back(sample(off, seed));
  for (const char* name : {"prompt lookup", "eagle3", "mtp", "draft model that mostly misses", "draft model"}) {
    const SpeculatingEngine c = speculating_engine(name);
    SCOPED_TRACE(c.name);
    Engine on = load(c.dir, c.config());
    for (uint64_t seed = 1; seed <= 8; ++seed) EXPECT_EQ(sample(on, seed), reference[seed - 1]) << seed;
    // The counter covers all eight requests on this engine.
    EXPECT_EQ(on.state().speculation_counters.rounds, 0u);
  }
}

// Needs no models, so it is a plain TEST and runs even where the fixtures can't be generated.
TEST(SpeculativeBlockOutputs, BoundPortsOnly) {
  // A block that binds only `done` and `token` after a step that appended
  // three tokens; names that are not the block's ports are passed over.
  pipeline::Values values;
  // Port names match exactly: neither the plural "tokens" nor the capitalised "Done" may bind.
  const std::map<std::string, std::string> bound = {
      {"done", "body.done"}, {"token", "step.token"}, {"tokens", "x"}, {"Done", "y"}};
  ASSERT_TRUE(bind_speculative_block_outputs(true, 9, bound, values, {4, 5, 6}));
  // Passed-over names must not leave empty entries behind either.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.at("body.done").to_vec_bool()->at(0), false);
  // The appended tokens form one batch row, so three tokens give the shape [1, 3].
  EXPECT_EQ(values.at("step.token").shape(), (ort::Shape{1, 3}));
  EXPECT_EQ(*values.at("step.token").to_vec_i64(), (std::vector<int64_t>{4, 5, 6}));
  // After the turn stopped: done, not active, nothing appended.
  const std::map<std::string, std::string> all = {{"accepted_len", "a"}, {"active", "b"}, {"cache_lengths", "c"},
                                                  {"done", "d"},         {"lengths", "e"}, {"token", "f"}};
  // The container still holds the two earlier entries. The new value names differ from them, so
  // each check below reads what this call wrote.
  ASSERT_TRUE(bind_speculative_block_outputs(false, 9, all, values, {}));
  EXPECT_EQ(*values.at("a").to_vec_i64(), std::vector<int64_t>{0});
  EXPECT_EQ(values.at("b").to_vec_bool()->at(0), false);
  EXPECT_EQ(values.at("d").to_vec_bool()->at(0), true);
  // Both length outputs carry the sequence length passed in, 9, even though nothing was appended.
  EXPECT_EQ(*values.at("c").to_vec_i64(), std::vector<int64_t>{9});
  EXPECT_EQ(*values.at("e").to_vec_i64(), std::vector<int64_t>{9});
  // With no token to report the output is a single zero of shape [1, 1], not an empty tensor, so
  // its value means something only while accepted_len is above zero.
  EXPECT_EQ(values.at("f").shape(), (ort::Shape{1, 1}));
  EXPECT_EQ(*values.at("f").to_vec_i64(), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace corvane::engine
