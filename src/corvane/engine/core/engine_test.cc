#include "corvane/engine/core/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "corvane/engine/core/engine_state.h"
#include "corvane/engine/speculative/drivers/candidate_tree_host.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/workflow/package_load.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/engine/core/kv_bridge.h"
#include "corvane/engine/core/kv_pool.h"
#include "corvane/engine/core/kv_rewind.h"
#include "corvane/engine/core/load_sequence.h"
#include "corvane/engine/core/logprobs.h"
#include "corvane/engine/core/scheduler.h"
#include "corvane/engine/load/metadata_access.h"
#include "corvane/engine/load/test_util.h"
#include "corvane/decode/model_files.h"
#include "corvane/decode/port_metadata.h"
#include "corvane/genai_config/genai_import.h"
#include "corvane/metadata/document/json_value.h"
#include "corvane/metadata/schema/schema_model.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/document/value_writer.h"
#include "corvane/ort/profile.h"
#include "testing/fixtures.h"

namespace corvane::engine {
namespace {

struct Fixtures {
  velk::testing::TempDir dir{"corvane_engine_models"};
  velk::testing::FixtureRun run;
  std::vector<uint32_t> prompt, greedy, sampled, twin_greedy;
  uint64_t seed = 0;
  float temperature = 1.0f;
  uint64_t max_positions = 0;
  // The `tokenizers` package's decodes under engine_b_bpe's tokenizer.
  std::string bpe_greedy_text, bpe_sampled_text, bpe_prompt_text;
  std::vector<uint32_t> bpe_prompt_text_ids;
  Fixtures() {
    run = velk::testing::run_fixture_generator("tests/fixtures/engine_models.py", dir.path());
    if (!run.failure.empty() || run.python_missing) return;
    std::ifstream in(dir.path() / "reference.json");
    auto j = nlohmann::json::parse(in);
    prompt = j["prompt"].get<std::vector<uint32_t>>();
    greedy = j["greedy"].get<std::vector<uint32_t>>();
    twin_greedy = j["twin_greedy"].get<std::vector<uint32_t>>();
    sampled = j["sampled"]["ids"].get<std::vector<uint32_t>>();
    seed = j["sampled"]["seed"].get<uint64_t>();
    temperature = j["sampled"]["temperature"].get<float>();
    max_positions = j["max_positions"].get<uint64_t>();
    bpe_greedy_text = j["bpe"]["greedy_text"].get<std::string>();
    bpe_sampled_text = j["bpe"]["sampled_text"].get<std::string>();
    bpe_prompt_text = j["bpe"]["prompt_text"].get<std::string>();
    bpe_prompt_text_ids = j["bpe"]["prompt_text_ids"].get<std::vector<uint32_t>>();
  }
  std::string model(const char* name) const { return (dir.path() / name).string(); }
};

const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

std::string words(std::span<const uint32_t> ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "t" : " t") + std::to_string(id);
  return out;
}

GenerateOptions greedy_options(uint64_t max_new_tokens) {
  GenerateOptions o;
  o.prompt = Prompt::from_tokens(fixtures().prompt);
  o.max_new_tokens = max_new_tokens;
  o.temperature = 0.0f;
  o.greedy = true;
  return o;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(fixtures().run); }
  static Engine load(const char* name, EngineConfig config = {}) {
    auto e = Engine::load_on_owner_thread(fixtures().model(name), config);
    if (!e) throw std::runtime_error(e.error().render());
    return std::move(*e);
  }
};

TEST_F(EngineTest, GreedyGenerationMatchesTheReferenceOnBothKvBindings) {
  const auto& f = fixtures();
  for (const char* name : {"engine_a", "engine_b"}) {
    SCOPED_TRACE(name);
    Engine engine = load(name);
    auto by_ids = engine.generate(greedy_options(f.greedy.size()));
    ASSERT_TRUE(by_ids) << by_ids.error().render();
    EXPECT_EQ(by_ids->token_ids, f.greedy);
    EXPECT_EQ(by_ids->text, words(f.greedy));
    EXPECT_EQ(finish_reason_name(by_ids->finish_reason), "max_tokens");

    // The same prompt as text, through the package tokenizer.
    GenerateOptions o = greedy_options(f.greedy.size());
    o.prompt = Prompt::from_text(words(f.prompt));
    auto by_text = engine.generate(o);
    ASSERT_TRUE(by_text) << by_text.error().render();
    EXPECT_EQ(by_text->token_ids, f.greedy);
    auto ids = engine.tokenize(words(f.prompt));
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, f.prompt);
  }
}

// A finished request's shared KV buffers serve the next request, which
// decodes on them as on a fresh set.
TEST_F(EngineTest, SharedKvBuffersServeTheNextRequest) {
  const auto& f = fixtures();
  Engine engine = load("engine_b");
  const auto& st = engine.state();
  EXPECT_FALSE(st.spare_kv);
  std::vector<uint32_t> other = f.prompt;
  other[0] += 1;
  GenerateOptions o = greedy_options(f.greedy.size());
  o.prompt = Prompt::from_tokens(other);
  ASSERT_TRUE(engine.generate(o));
  ASSERT_TRUE(st.spare_kv);
  const void* buffer = *st.spare_kv->tensors.begin()->second->data_ptr();
  const std::string name = st.spare_kv->tensors.begin()->first;

  auto r = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, f.greedy);
  ASSERT_TRUE(st.spare_kv);
  EXPECT_EQ(*st.spare_kv->tensors.at(name)->data_ptr(), buffer);
}

TEST_F(EngineTest, LoadReportNamesEachDecision) {
  Engine a = load("engine_a");
  const std::string& ra = a.load_report();
  // The package permits a shared KV buffer, but its present KV is built by
  // Concat: the load declines the buffer and says why.
  for (const char* part :
       {"decode_path: past-present kv=zero-copy-rebind", "kv_binding=zero_copy_rebind (decoder graph produces present "
        "KV output 'present.0.key' with Concat, which appends to the past instead of writing in place; declining the "
        "shared KV buffer for this deployment)",
        " backend=Auto device=cpu memory_strategy=", " bytes_per_token=512 speculation=none"})
    EXPECT_NE(ra.find(part), std::string::npos) << part << "\n" << ra;
  Engine b = load("engine_b");
  const std::string& rb = b.load_report();
  EXPECT_NE(rb.find("kv_binding=shared_buffer (present KV is written in place into shared buffers of 1024 tokens)"),
            std::string::npos)
      << rb;
  // The pool's pages and the governor's KV budget appear as they were sized.
  const auto& st = b.state();
  EXPECT_NE(rb.find(fmt::format("kv_budget_bytes={} kv_pages={} ", st.memory->governor->budget().available_bytes,
                                st.cache->page_count())),
            std::string::npos)
      << rb;
  EXPECT_EQ(st.eos_token_ids, std::vector<uint32_t>{64});
  EXPECT_EQ(st.context_length, 1024u);
}

const runtime_config::DiagnosticEvent* find_event(const load::test::EventRecorder& events, runtime_config::Level level,
                                                  std::string_view message) {
  for (const auto& e : events.events)
    if (e.level == level && e.message == message) return &e;
  return nullptr;
}

std::optional<std::string> field_of(const runtime_config::DiagnosticEvent& e, std::string_view name) {
  for (const auto& [k, v] : e.fields)
    if (k == name) return v;
  return std::nullopt;
}

TEST_F(EngineTest, LoadReportsTheImportAndPlansMemoryForTheSingleModel) {
  using runtime_config::Level;
  load::test::EventRecorder events;
  Engine engine = load("engine_a");
  // The genai_config.json carries keys the metadata contract does not: the
  // load names each with the reason it is not carried.
  const std::string dropped =
      "model.decoder.hidden_size (hidden width is a graph-visible tensor dimension; the contract declares attention "
      "shape and reads widths from the model's own ONNX ABI), model.decoder.session_options (execution provider, "
      "device, and session tuning are runtime deployment policy)";
  const auto* warning = find_event(
      events, Level::Warning,
      "genai_config.json import dropped keys the inference metadata contract does not carry: " + dropped);
  ASSERT_TRUE(warning);
  EXPECT_EQ(field_of(*warning, "dropped_keys"), dropped);
  EXPECT_TRUE(find_event(events, Level::Info,
                         "No inference_metadata.yaml found; derived the inference metadata from genai_config.json for "
                         "ONNX Runtime GenAI compatibility"));
  const auto* plan = find_event(events, Level::Info, "memory strategy plan before applying memory policy");
  ASSERT_TRUE(plan);
  EXPECT_EQ(field_of(*plan, "scope"), "single_model_ort");
  EXPECT_EQ(field_of(*plan, "strategy"), std::string(governor::name_of(engine.state().memory_plan.strategy)));
  const auto* path = find_event(events, Level::Info, "resolved decode path");
  ASSERT_TRUE(path);
  EXPECT_EQ(field_of(*path, "decode_path"), engine.state().binding.path.to_string());
  // The metadata came through the import: the decoder interface is the
  // workflow's, the package's end-of-sequence id its own.
  EXPECT_EQ(engine.state().abi.kv_inputs->size(), 4u);
  EXPECT_EQ(engine.state().eos_token_ids, std::vector<uint32_t>{64});
}

TEST_F(EngineTest, LoadStepsRefuseWithTheirOwnMessages) {
  const auto& f = fixtures();
  // Only a decoder and a tokenizer: no metadata to derive a workflow from.
  velk::testing::TempDir bare("corvane_engine_bare");
  for (const char* file : {"decoder.onnx", "tokenizer.json"})
    std::filesystem::copy_file(f.dir.path() / "engine_a" / file, bare.path() / file);
  auto plain = Engine::load_on_owner_thread(bare.path().string(), EngineConfig{});
  ASSERT_FALSE(plain);
  const std::string dir = bare.path().string();
  EXPECT_EQ(error_message(plain.error()),
            dir + ": this package declares no pipeline.workflow.\n\nA single decoder is declared exactly like every "
                  "other pipeline: a workflow with one ONNX component whose ports carry roles, a state_service group "
                  "owning its KV cache, and a generation loop. Packages carrying the retired `model.io` block are no "
                  "longer loadable.\n\nConvert the package once, offline:\n    migrate_model_io " +
                dir + "\n");

  struct Case {
    const char* name;
    EngineConfig config;
    std::string prefix;
  };
  EngineConfig tiny_vram;
  tiny_vram.gpu_limit = ResourceLimit::of_bytes(100);  // below one 8192-byte page
  EngineConfig empty_lookup;
  empty_lookup.speculation = load::PromptLookup{3, 0};
  const std::vector<Case> cases = {
      {"KV budget below one page", tiny_vram,
       "Failed to initialize Resource Governor: cannot satisfy lowered resource limit: requested 100 B, but at least "
       "8192 B is required; the remaining 100 B cannot hold one 8192 B KV page"},
      {"prompt lookup without tokens", empty_lookup, "prompt-lookup ngram and max_tokens must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Engine::load_on_owner_thread(f.model("engine_a"), c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_chain(r.error()).rfind(c.prefix, 0), 0u) << error_chain(r.error());
  }
}

// engine_b's package in `out`, with its imported metadata written out as an
// inference_metadata.json document after `edit`.
void write_metadata_package(const std::filesystem::path& out, const std::function<void(metadata::Value&)>& edit) {
  const auto& f = fixtures();
  for (const char* file : {"decoder.onnx", "tokenizer.json"})
    std::filesystem::copy_file(f.dir.path() / "engine_b" / file, out / file);
  auto ports = decode::read_decoder_graph_ports(out / "decoder.onnx");
  if (!ports || !*ports) throw std::runtime_error("decoder ports do not read");
  auto imported = genai_config::import_genai_config_in_dir(f.dir.path() / "engine_b", **ports, true);
  if (!imported || !*imported) throw std::runtime_error("engine_b's genai_config.json does not import");
  metadata::Value md = std::move((*imported)->metadata);
  edit(md);
  std::ofstream(out / "inference_metadata.json")
      << metadata::to_json_text(metadata::write_json_value(md, metadata::schema::kInferenceMetadata));
}

TEST_F(EngineTest, TheMetadataDocumentIsValidatedBeforeTheDecodePath) {
  namespace sc = metadata::schema;
  // Written back unchanged, the document loads and decodes as the import did.
  {
    velk::testing::TempDir valid("corvane_engine_written");
    write_metadata_package(valid.path(), [](metadata::Value&) {});
    auto engine = Engine::load_on_owner_thread(valid.path().string(), EngineConfig{});
    ASSERT_TRUE(engine) << engine.error().render();
    auto r = engine->generate(greedy_options(fixtures().greedy.size()));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, fixtures().greedy);
  }
  // A tool protocol with a blank identity and an empty version, in a v1.2
  // document: every violation, in the validator's order, joined by the
  // package inspection that precedes every other load step.
  velk::testing::TempDir invalid("corvane_engine_written");
  write_metadata_package(invalid.path(), [](metadata::Value& md) {
    metadata::Value& package = md.items[sc::kPackageKey];
    if (package.absent()) package = metadata::Value::record(std::size(sc::kPackageFields));
    metadata::Value protocol = metadata::Value::record(std::size(sc::kToolProtocolFields));
    protocol.items[0] = metadata::Value::string("  ");
    protocol.items[1] = metadata::Value::string("");
    package.items[sc::kToolProtocolKey] = std::move(protocol);
  });
  auto refused = Engine::load_on_owner_thread(invalid.path().string(), EngineConfig{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_chain(refused.error()),
            "Invalid argument: Invalid inference metadata: package.tool_protocol.identity must name one exact "
            "non-empty protocol identity; omit tool_protocol when the package does not support tools; "
            "package.tool_protocol.version must name one exact non-empty protocol version; specify the version whose "
            "rendering and envelope semantics the package uses; this package declares `package.tool_protocol`, which "
            "schema version v1.3 introduced, but declares schema_version 'v1.2' (v1.2); declare schema_version 'v1.3' "
            "so an older reader refuses the package as a newer contract rather than guessing a tool protocol");
}

TEST_F(EngineTest, ToolCallsEndTheTurnUnderThePackagesProtocol) {
  namespace sc = metadata::schema;
  const auto& f = fixtures();
  velk::testing::TempDir dir("corvane_engine_tools");
  write_metadata_package(dir.path(), [](metadata::Value& md) {
    md.items[sc::kSchemaVersionKey] = metadata::Value::string("v1.3");
    metadata::Value& package = md.items[sc::kPackageKey];
    if (package.absent()) package = metadata::Value::record(std::size(sc::kPackageFields));
    metadata::Value protocol = metadata::Value::record(std::size(sc::kToolProtocolFields));
    protocol.items[0] = metadata::Value::string("tagged-json");
    protocol.items[1] = metadata::Value::string("v1");
    package.items[sc::kToolProtocolKey] = std::move(protocol);
  });
  // The first greedy tokens spell a tool call.
  nlohmann::json tok = nlohmann::json::parse(std::ifstream(dir.path() / "tokenizer.json"));
  const char* pieces[] = {"<tool_call>{\"name\":", "\"lookup\",", "\"arguments\":", "{}}</tool_call>"};
  for (size_t i = 0; i < 4; ++i) {
    auto& vocab = tok["model"]["vocab"];
    vocab.erase("t" + std::to_string(f.greedy[i]));
    vocab[pieces[i]] = f.greedy[i];
  }
  std::ofstream(dir.path() / "tokenizer.json") << tok.dump();
  auto loaded = Engine::load_on_owner_thread(dir.path().string(), EngineConfig{});
  ASSERT_TRUE(loaded) << loaded.error().render();
  Engine& engine = *loaded;
  auto run = [&](ToolCallPolicy policy, uint64_t max_new) {
    return engine.dispatch_generate(GenerateRequest{greedy_options(max_new), Prompt::from_tokens(f.prompt)}, policy,
                                    nullptr, nullptr);
  };

  for (const ToolCallPolicy& policy : {ToolCallPolicy{ToolCallPolicyKind::Auto, ""},
                                       ToolCallPolicy{ToolCallPolicyKind::Required, ""},
                                       ToolCallPolicy{ToolCallPolicyKind::Function, "lookup"}}) {
    auto r = run(policy, 4);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->text, "<tool_call>{\"name\": \"lookup\", \"arguments\": {}}</tool_call>");
    EXPECT_EQ(finish_reason_name(r->finish_reason), "tool_calls");
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].name, "lookup");
    EXPECT_EQ(r->tool_calls[0].arguments, "{}");
  }
  // Without a policy the same text is plain output.
  auto off = run(ToolCallPolicy{}, 4);
  ASSERT_TRUE(off);
  EXPECT_EQ(finish_reason_name(off->finish_reason), "max_tokens");
  EXPECT_TRUE(off->tool_calls.empty());

  const std::string commit = "validate staged generated tool protocol before semantic commit: declared tool protocol "
                             "tagged-json@v1 ";
  struct Refusal {
    ToolCallPolicy policy;
    uint64_t max_new;
    std::string error;
  };
  const Refusal refusals[] = {
      {{ToolCallPolicyKind::Function, "other"}, 4,
       commit + "violated the request tool policy at semantic commit: function other was required, but parsed "
                "function name(s) were {\"lookup\"}"},
      {{ToolCallPolicyKind::Auto, ""}, 2, commit + "produced incomplete staged output at semantic commit"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.error);
    const uint64_t restorations = engine.state().baseline_restorations;
    auto r = run(c.policy, c.max_new);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_chain(r.error()), c.error);
    // The turn was aborted to its baseline and the engine goes on.
    EXPECT_EQ(engine.state().baseline_restorations, restorations + 1);
    auto next = engine.generate(greedy_options(f.greedy.size()));
    ASSERT_TRUE(next) << next.error().render();
    EXPECT_EQ(next->token_ids, f.greedy);
  }

  // A package without a tool protocol refuses every policy but Off.
  Engine plain = load("engine_b");
  auto refused = plain.dispatch_generate(GenerateRequest{greedy_options(4), Prompt::from_tokens(f.prompt)},
                                         ToolCallPolicy{ToolCallPolicyKind::Required, ""}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()),
            "tool-call generation was requested, but package.tool_protocol is absent; declare one exact supported "
            "identity/version pair or disable tool-call observation");
}

TEST_F(EngineTest, SeededSamplingMatchesTheReferenceAndRepeats) {
  const auto& f = fixtures();
  Engine engine = load("engine_a");
  GenerateOptions o;
  o.prompt = Prompt::from_tokens(f.prompt);
  o.max_new_tokens = f.sampled.size();
  o.temperature = f.temperature;
  o.seed = f.seed;
  for (int round = 0; round < 2; ++round) {
    auto r = engine.generate(o);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, f.sampled);
    EXPECT_EQ(r->text, words(f.sampled));
  }
}

TEST_F(EngineTest, ByteLevelBpeTextIsTheTokenizersPackagesDecode) {
  const auto& f = fixtures();
  Engine engine = load("engine_b_bpe");
  auto greedy = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(greedy) << greedy.error().render();
  EXPECT_EQ(greedy->token_ids, f.greedy);
  EXPECT_EQ(greedy->text, f.bpe_greedy_text);

  GenerateOptions o;
  o.prompt = Prompt::from_tokens(f.prompt);
  o.max_new_tokens = f.sampled.size();
  o.temperature = f.temperature;
  o.seed = f.seed;
  auto sampled = engine.generate(o);
  ASSERT_TRUE(sampled) << sampled.error().render();
  EXPECT_EQ(sampled->token_ids, f.sampled);
  EXPECT_EQ(sampled->text, f.bpe_sampled_text);

  // Merged words, a leading space and a two-byte character.
  auto ids = engine.tokenize(f.bpe_prompt_text);
  ASSERT_TRUE(ids) << ids.error().render();
  EXPECT_EQ(*ids, f.bpe_prompt_text_ids);
}

TEST_F(EngineTest, StopConditionsInOrderWithTheirFinishReasons) {
  const auto& f = fixtures();
  Engine engine = load("engine_a");
  const uint32_t third = f.greedy[2];
  ASSERT_EQ(std::find(f.greedy.begin(), f.greedy.begin() + 2, third), f.greedy.begin() + 2);
  const std::string third_text = "t" + std::to_string(third);
  struct Case {
    const char* name;
    std::vector<std::string> stop;
    std::optional<uint32_t> eos;
    std::optional<uint64_t> max_context;
    uint64_t max_new;
    size_t tokens;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"stop string, second entry", {"never", third_text}, std::nullopt, std::nullopt, 32, 3, "stop_sequence:" + third_text},
      {"eos before stop string", {third_text}, third, std::nullopt, 32, 3, "eos_token"},
      {"eos without processors", {}, third, std::nullopt, 32, 3, "eos_token"},
      {"token budget", {}, std::nullopt, std::nullopt, 4, 4, "max_tokens"},
      {"context limit", {}, std::nullopt, f.prompt.size() + 2, 32, 2, "length"},
      {"one position left", {}, std::nullopt, f.prompt.size() + 1, 32, 1, "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions o = greedy_options(c.max_new);
    for (const auto& s : c.stop) o.stop.push_back(sampling::StopSequence::from_text(s));
    o.eos_token_id = c.eos;
    o.max_context = c.max_context;
    auto r = engine.generate(o);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, std::vector<uint32_t>(f.greedy.begin(), f.greedy.begin() + c.tokens));
    EXPECT_EQ(finish_reason_name(r->finish_reason), c.reason);
  }
  // A prompt that fills the limit leaves no position to generate into.
  for (uint64_t limit : {f.prompt.size(), f.prompt.size() - 1}) {
    GenerateOptions o = greedy_options(32);
    o.max_context = limit;
    auto r = engine.generate(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_message(r.error()),
              fmt::format("the prompt has {} tokens, which fills the request's max_context of {} tokens and leaves no "
                          "room to generate; shorten the prompt to at most {} tokens",
                          f.prompt.size(), limit, limit - 1));
  }
}

TEST_F(EngineTest, LogprobsTakeTheHostLogitsPathWithTheSameTokens) {
  const auto& f = fixtures();
  Engine engine = load("engine_b");
  GenerateOptions o = greedy_options(8);
  o.top_logprobs = 3;
  auto r = engine.generate(o);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, std::vector<uint32_t>(f.greedy.begin(), f.greedy.begin() + 8));
  ASSERT_TRUE(r->top_logprobs);
  ASSERT_EQ(r->top_logprobs->size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const auto& rec = (*r->top_logprobs)[i];
    EXPECT_EQ(rec.token_id, f.greedy[i]);
    ASSERT_EQ(rec.top.size(), 3u);
    EXPECT_EQ(rec.top[0].first, f.greedy[i]);  // greedy: the most probable
    EXPECT_FLOAT_EQ(rec.top[0].second, rec.logprob);
    EXPECT_LT(rec.logprob, 0.0f);
  }
  EXPECT_FALSE(engine.generate(greedy_options(2))->top_logprobs);
}

TEST(TokenLogprobs, RecordsTheChosenTokenAndTheTopEntries) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> row = {0.0f, 2.0f, -inf, 2.0f, 1.0f};
  auto r = token_logprobs(row, 4, 2);
  const float lse = std::log(std::exp(-2.0f) + 1.0f + 1.0f + std::exp(-1.0f)) + 2.0f;
  EXPECT_FLOAT_EQ(r.logprob, 1.0f - lse);
  // Equal values keep index order; the chosen token joins the top list.
  ASSERT_EQ(r.top.size(), 3u);
  EXPECT_EQ(r.top[0].first, 1u);
  EXPECT_EQ(r.top[1].first, 3u);
  EXPECT_EQ(r.top[2].first, 4u);
  auto only = token_logprobs(row, 1, 0);
  ASSERT_EQ(only.top.size(), 1u);
  EXPECT_EQ(only.top[0].first, 1u);
  EXPECT_EQ(token_logprobs(row, 2, 1).logprob, -inf);
  EXPECT_EQ(token_logprobs(row, 9, 1).logprob, -inf);
}

TEST_F(EngineTest, StreamEventsFollowTheCommittedTurn) {
  const auto& f = fixtures();
  Engine engine = load("engine_a");
  std::vector<TokenEvent> events;
  StreamCallback record = [&](const TokenEvent& e) -> tl::expected<void, BoxedError> {
    events.push_back(e);
    return {};
  };
  auto r = engine.generate_stream(greedy_options(5), record);
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_EQ(events.size(), 5u);
  std::string joined;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].token_id, f.greedy[i]);
    // What the token adds to the text: the separating space included.
    EXPECT_EQ(events[i].text, (i ? " t" : "t") + std::to_string(f.greedy[i]));
    joined += events[i].text;
    EXPECT_EQ(events[i].finish_reason.has_value(), i + 1 == events.size());
  }
  EXPECT_EQ(joined, r->text);

  StreamCallback raise = [](const TokenEvent&) -> tl::expected<void, BoxedError> {
    return tl::unexpected(BoxedError::text("Python streaming callback raised an exception"));
  };
  auto failed = engine.generate_stream(greedy_options(5), raise);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_message(failed.error()), "Python streaming callback raised an exception");
  auto next = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_EQ(next->token_ids, f.greedy);
}

// A request session whose KV sequence is already gone when the session ends
// reports it instead of passing for ended; the next request runs as usual.
TEST_F(EngineTest, AnEndedSessionReportsAKvSequenceItCannotRemove) {
  const auto& f = fixtures();
  Engine engine = load("engine_a");
  EngineState& st = engine.state();
  bool once = false;
  StreamCallback drop = [&](const TokenEvent&) -> tl::expected<void, BoxedError> {
    if (once) return {};
    once = true;
    if (st.sessions.size() != 1) return tl::unexpected(BoxedError::text("expected one request session"));
    const uint64_t sequence = st.sessions.begin()->second.sequence;
    for (uint32_t page : st.cache->remove_sequence(sequence)) (void)st.cache->release_page(page);
    return {};
  };
  auto r = engine.generate_stream(greedy_options(2), drop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Failed to remove KV sequence 0: Sequence 0 not found");
  EXPECT_TRUE(st.sessions.empty());
  auto next = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_EQ(next->token_ids, f.greedy);
}

TEST_F(EngineTest, RepeatedPromptHitsThePrefixCacheAndDecodesTheSame) {
  const auto& f = fixtures();
  Engine engine = load("engine_a", [] { EngineConfig c; c.page_size = 4; return c; }());
  auto first = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(first->prefix_cache_hit_len, 0u);
  auto second = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(second->prefix_cache_hit_len, f.prompt.size());
  EXPECT_EQ(second->token_ids, f.greedy);

  // A longer prompt reuses the published whole sequence's pages.
  GenerateOptions longer = greedy_options(8);
  std::vector<uint32_t> ids = f.prompt;
  ids.insert(ids.end(), f.greedy.begin(), f.greedy.begin() + 10);
  longer.prompt = Prompt::from_tokens(ids);
  auto third = engine.generate(longer);
  ASSERT_TRUE(third) << third.error().render();
  EXPECT_GE(third->prefix_cache_hit_len, f.prompt.size());
  EXPECT_EQ(third->token_ids, std::vector<uint32_t>(f.greedy.begin() + 10, f.greedy.begin() + 18));
}

TEST_F(EngineTest, PublishedPrefixesGiveBackPagesWhenThePoolRunsShort) {
  const auto& f = fixtures();
  EngineConfig c;
  c.page_size = 4;
  c.scheduler.token_budget = 64;  // 16 pages
  Engine engine = load("engine_a", c);
  // Each turn publishes its prompt and its whole sequence; without giving
  // pages back the cached prefixes would outgrow the pool after two turns.
  for (uint32_t round = 0; round < 8; ++round) {
    GenerateOptions o = greedy_options(8);
    std::vector<uint32_t> ids = f.prompt;
    ids[0] = round;
    o.prompt = Prompt::from_tokens(ids);
    auto r = engine.generate(o);
    ASSERT_TRUE(r) << round << ": " << r.error().render();
    EXPECT_EQ(r->token_ids.size(), 8u);
  }
  // The pool kept its size: nothing was pushed out to another tier.
  EXPECT_EQ(engine.state().cache->page_count(), 16u);
  auto again = engine.generate(greedy_options(8));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->token_ids, std::vector<uint32_t>(f.greedy.begin(), f.greedy.begin() + 8));
  // A request larger than the whole pool is lowered at admission to fit it.
  auto big = engine.generate(greedy_options(100));
  ASSERT_TRUE(big) << big.error().render();
  ASSERT_TRUE(big->budget_lowering);
  EXPECT_EQ(big->token_ids.size(), 64u - f.prompt.size());
}

TEST_F(EngineTest, FailedTurnRestoresItsBaselineAndTheEngineStaysUsable) {
  const auto& f = fixtures();
  Engine engine = load("engine_a");
  // Positions past the model's table fail inside the graph, mid-turn.
  GenerateOptions o = greedy_options(16);
  std::vector<uint32_t> ids(f.max_positions - 3);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i % 64);
  o.prompt = Prompt::from_tokens(ids);
  auto failed = engine.generate(o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_message(failed.error()).rfind("model context length exceeded during ORT decode", 0), 0u)
      << error_message(failed.error());
  EXPECT_EQ(engine.state().baseline_restorations, 1u);
  // Back to the fresh session the turn began with: no KV, no tokens.
  ASSERT_TRUE(engine.state().last_restored);
  EXPECT_EQ(engine.state().last_restored->kv_length, 0u);
  EXPECT_EQ(engine.state().last_restored->runner_cursor, 0u);
  EXPECT_EQ(engine.state().last_restored->tokens, 0u);
  EXPECT_TRUE(engine.state().sessions.empty());
  EXPECT_EQ(engine.state().scheduler->running_count(), 0u);
  EXPECT_EQ(engine.state().scheduler->waiting_count(), 0u);

  auto next = engine.generate(greedy_options(f.greedy.size()));
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_EQ(next->token_ids, f.greedy);
}

TEST_F(EngineTest, RewoundSessionDecodesTheSameContinuationAgain) {
  const auto& f = fixtures();
  for (const char* name : {"engine_a", "engine_b"}) {
    SCOPED_TRACE(name);
    Engine engine = load(name);
    auto& st = engine.state();
    auto state = decode::build_decoder_state_for_path(st.session, st.binding.path, &st.abi, std::nullopt,
                                                      UINT64_MAX);
    ASSERT_TRUE(state) << state.error().render();
    SessionRecord rec;
    rec.participants.target.state = std::move(*state);
    rec.sequence = st.cache->new_sequence();
    auto& p = rec.participants.target;
    p.context_tokens = f.prompt;
    auto step = [&]() -> uint32_t {
      auto row = decode::decode_session_forward(*st.session, st.bridge ? &*st.bridge : nullptr, *st.cache, rec.sequence, p);
      EXPECT_TRUE(row) << row.error().render();
      if (!row) return UINT32_MAX;
      const uint32_t t = sampling::argmax(*row);
      p.context_tokens.push_back(t);
      return t;
    };
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(step(), f.greedy[i]);
    // Back to the prompt and two generated tokens, then forward again.
    const uint64_t target = f.prompt.size() + 2;
    auto r = rewind_target_kv(st, rec, target, false);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(p.context_tokens.size(), target);
    EXPECT_EQ(st.cache->length(rec.sequence), target);
    // The rewound KV holds the kept tokens: feeding the next one continues
    // exactly as before.
    p.context_tokens.push_back(f.greedy[2]);
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(step(), f.greedy[i]);

    auto refused = rewind_target_kv(st, rec, 1, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cannot rewind runner-backed decoder state to token 1; start a fresh session and replay the prefix "
              "instead");
    auto beyond = rewind_decoder_kv(st, rec, 1000, false);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message.rfind(fmt::format("Failed to validate KV sequence {} rewind to 1000: ", rec.sequence), 0),
              0u);
    st.cache->drop_sequence(rec.sequence);
  }
}

// A plain decoder (no runner) rewinds by rebuilding its past KV from the
// pages its forward steps mirrored into.
TEST_F(EngineTest, PlainDecoderRewindsFromMirroredPages) {
  const auto& f = fixtures();
  Engine engine = load("engine_a");
  auto& st = engine.state();
  ASSERT_TRUE(st.bridge);
  auto state = decode::build_decoder_state_for_path(st.session, decode::DecodePath{}, &st.abi, std::nullopt,
                                                    UINT64_MAX);
  ASSERT_TRUE(state) << state.error().render();
  ASSERT_FALSE(decode::has_runner(state->runner));
  SessionRecord rec;
  rec.participants.target.state = std::move(*state);
  rec.sequence = st.cache->new_sequence();
  auto& p = rec.participants.target;
  p.context_tokens = f.prompt;
  auto step = [&]() -> uint32_t {
    auto row = decode::decode_session_forward(*st.session, &*st.bridge, *st.cache, rec.sequence, p);
    EXPECT_TRUE(row) << row.error().render();
    if (!row) return UINT32_MAX;
    const uint32_t t = sampling::argmax(*row);
    p.context_tokens.push_back(t);
    return t;
  };
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(step(), f.greedy[i]);
  const uint64_t target = f.prompt.size() + 2;
  auto r = rewind_target_kv(st, rec, target, true);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(st.cache->length(rec.sequence), target);
  p.context_tokens.push_back(f.greedy[2]);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(step(), f.greedy[i]);
  st.cache->drop_sequence(rec.sequence);
}

// A device limit of `bytes` with one token per KV page, so that the
// governor's KV budget is counted in whole tokens.
EngineConfig with_vram_limit(uint64_t bytes) {
  EngineConfig c;
  c.page_size = 1;
  c.gpu_limit = ResourceLimit::of_bytes(bytes);
  return c;
}

TEST_F(EngineTest, AdmissionLowersOrRefusesAgainstTheGovernorsKvBudget) {
  const auto& f = fixtures();
  constexpr uint64_t kBytesPerToken = 2 * 2 * 2 * 16 * 4;  // layers, key+value, heads, head size, f32
  {
    Engine engine = load("engine_a", with_vram_limit(kBytesPerToken * 8));
    auto r = engine.generate(greedy_options(32));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, std::vector<uint32_t>(f.greedy.begin(), f.greedy.begin() + 3));
    ASSERT_TRUE(r->budget_lowering);
    EXPECT_EQ(r->budget_lowering->requested_max_new_tokens, 32u);
    EXPECT_EQ(r->budget_lowering->granted_max_new_tokens, 3u);
    EXPECT_EQ(r->budget_lowering->requested_bytes, 37 * kBytesPerToken);
    EXPECT_EQ(r->budget_lowering->reserved_bytes, 8 * kBytesPerToken);
    // The reservation was given back: the same request is admitted again.
    EXPECT_TRUE(engine.generate(greedy_options(32)));
  }
  {
    Engine engine = load("engine_a", with_vram_limit(kBytesPerToken * 5));
    // The weights do not fit beside one page, so the governor sizes the KV
    // budget without them: the whole limit.
    EXPECT_FALSE(engine.state().memory->governor->budget().reservation_applied);
    auto r = engine.generate(greedy_options(32));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_message(r.error()),
              "scheduler admission failed: KV byte budget cannot reserve even one generated token for request 0 on "
              "sequence 0: requested 18944 B for the full ceiling (5 prompt + 32 max_new_tokens at 512 B/token), "
              "minimum required 3072 B (5 prompt + 1 generated token), but only 2560 B free (used 0 B of 2560 B "
              "limit, shortfall 512 B; running 0/32 sequences); raise --vram-limit, reduce concurrent requests, "
              "shorten the prompt, or lower --max-new-tokens");
  }
  {
    EngineConfig c;
    c.scheduler.max_batch_size = 0;
    Engine engine = load("engine_a", c);
    auto r = engine.generate(greedy_options(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_message(r.error()),
              "scheduler admission failed: running batch is full (running 0 sequences, max_batch_size 0); wait for a "
              "running request to finish or raise SchedulerConfig::max_batch_size");
  }
}

// A device authority shared with other users: its ledger holds whatever
// device room they left, whatever this engine's own limit says.
class SharedAuthority final : public governor::SharedDeviceMemoryAuthority {
 public:
  explicit SharedAuthority(uint64_t device_bytes) : device_bytes_(device_bytes) {}
  tl::expected<governor::LedgerGovernor, std::string> device_governor(const governor::MemoryDomain&,
                                                                      uint64_t) override {
    return governor::LedgerGovernor(ostrel::memory::LeaseLedger::create(ostrel::memory::TierBytes{device_bytes_, 0, 0}));
  }

 private:
  uint64_t device_bytes_;
};

TEST_F(EngineTest, TargetPoolIsSizedByTheBudgetAndLeasedFromTheDeviceAuthority) {
  constexpr uint64_t kF32Token = 2 * 2 * 2 * 16 * 4;            // layers, key+value, heads, head size, f32
  constexpr uint64_t kInt8Token = 2 * 2 * 2 * (16 + 4);         // one byte a value, a 4-byte scale a row
  const uint64_t limit = kF32Token * 1000 + 123;
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "int8" : "f32");
    EngineConfig c = with_vram_limit(limit);
    c.kv_quantized = quantized;
    c.scheduler.token_budget = 1 << 20;  // the budget, not the token limit, bounds the pool
    Engine engine = load("engine_a", c);
    const auto& st = engine.state();
    const uint64_t budget = st.memory->governor->budget().available_bytes;
    const uint64_t per_token = quantized ? kInt8Token : kF32Token;
    // Every page is built, and what the stores hold is what was leased.
    uint64_t allocated = 0;
    for (uint32_t id : st.cache->page_ids()) allocated += st.cache->page(id)->store->byte_size();
    EXPECT_EQ(st.cache->page_count(), budget / per_token);
    EXPECT_EQ(allocated, st.cache->pool_lease()->bytes());
    EXPECT_LE(allocated, budget);
    EXPECT_GT(allocated + per_token, budget);
    EXPECT_EQ(st.cache->tensor_config()->storage, quantized ? kv::KvStorageType::Int8 : kv::KvStorageType::F32);
    EXPECT_EQ(st.memory->memory.device.governor.used_bytes(ostrel::memory::MemoryTier::Device),
              st.memory->leases->leased_bytes(governor::kWeightsLeaseKind) + allocated);
    auto r = engine.generate(greedy_options(8));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, std::vector<uint32_t>(fixtures().greedy.begin(), fixtures().greedy.begin() + 8));
  }
  // One sequence of the token limit bounds the pool when the budget is larger.
  EngineConfig small = with_vram_limit(limit);
  small.scheduler.token_budget = 10;
  EXPECT_EQ(load("engine_a", small).state().cache->page_count(), 10u);
}

// A pool that the host limit sizes to a little less than one context, with
// the ledger full. Repeated prompts and prompts extended with part of their
// answer keep their prefix-cache hits, most of them ending inside a page
// that the turn then writes while the cache shares it, also when the
// request fills the whole pool. No request fails, none makes a page beyond
// the pool, and the answers are those of a pool with room to spare.
TEST_F(EngineTest, APoolThatOneTurnFillsServesHitAfterHit) {
  namespace om = ostrel::memory;
  constexpr uint64_t kPages = 62, kPageBytes = 16 * 512, kPoolTokens = kPages * 16;
  auto requests = [](Engine& engine) {
    std::vector<std::pair<std::vector<uint32_t>, uint64_t>> out;
    std::vector<uint32_t> prompt, answer;
    uint32_t seed = 1;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 64; };
    auto fresh = [&](uint32_t n) {
      prompt.clear();
      while (n-- > 0) prompt.push_back(next());
    };
    auto run = [&](uint64_t tokens) {
      const size_t i = out.size();
      GenerateOptions o = greedy_options(tokens - prompt.size());
      o.prompt = Prompt::from_tokens(prompt);
      if (i % 4 == 3) {
        o.temperature = 0.8f;
        o.greedy = false;
        o.seed = i;
      }
      auto r = i % 2 ? engine.generate_stream(o, [](const TokenEvent&) -> tl::expected<void, BoxedError> { return {}; })
                     : engine.generate(o);
      if (!r) throw std::runtime_error(fmt::format("request {}: {}", i, r.error().render()));
      EXPECT_EQ(r->token_ids.size(), tokens - prompt.size()) << i;
      answer = r->token_ids;
      out.emplace_back(r->token_ids, r->prefix_cache_hit_len);
    };
    // Two turns of 25 pages, then the second prompt again: giving back the
    // first turn's pages leaves exactly the pages past the hit, but the hit's
    // last page is still the cache's too, and its copy needs one more.
    fresh(300);
    run(400);
    fresh(300);
    run(400);
    run(896);
    // Then turns that fill the pool: fresh prompts, the same prompt again,
    // the prompt with part of its answer and a few more tokens.
    for (int i = 0; i < 24; ++i) {
      if (i % 3 == 0) {
        fresh(600 + next() * 4);
      } else if (i % 3 == 2) {
        prompt.insert(prompt.end(), answer.begin(), answer.begin() + next() % 40);
        for (uint32_t n = 1 + next() % 8; n > 0; --n) prompt.push_back(next());
      }
      run(kPoolTokens);
    }
    return out;
  };
  EngineConfig tight;
  tight.page_size = 16;
  tight.host_limit = ResourceLimit::of_bytes(198884 + kPages * kPageBytes + 100);  // the weights and the pool
  Engine engine = load("engine_b", tight);
  const auto& st = engine.state();
  ASSERT_EQ(st.cache->page_count(), kPages);
  ASSERT_LT(kPoolTokens, fixtures().max_positions);
  const auto& ledger = st.memory->memory.device.governor;
  const uint64_t used = ledger.used_bytes(om::MemoryTier::Device);
  ASSERT_LT(ledger.available_bytes(om::MemoryTier::Device), kPageBytes);
  std::vector<std::pair<std::vector<uint32_t>, uint64_t>> served;
  ASSERT_NO_THROW(served = requests(engine));
  EXPECT_EQ(ledger.used_bytes(om::MemoryTier::Device), used);
  EXPECT_EQ(st.cache->pool_lease()->bytes(), kPages * kPageBytes);
  EXPECT_EQ(st.cache->page_count(), kPages);
  EXPECT_EQ(st.cache->counters().demotions, 0u);
  size_t inside_a_page = 0;
  for (size_t i = 2; i < served.size(); ++i) {
    if (i > 2 && i % 3 == 0) continue;  // the fresh prompts
    EXPECT_GT(served[i].second, 0u) << i;
    inside_a_page += served[i].second % 16 != 0;
  }
  EXPECT_GT(inside_a_page, 10u);

  EngineConfig roomy;
  roomy.page_size = 16;
  Engine reference = load("engine_b", roomy);
  ASSERT_GT(reference.state().cache->page_count(), 4 * kPages);
  EXPECT_EQ(requests(reference), served);
}

TEST_F(EngineTest, PoolThatTheDeviceAuthorityCannotHoldIsRefused) {
  // The engine's own limit gives a budget of pages, but the shared device
  // authority has room for less than one.
  Engine engine = load("engine_a", with_vram_limit(1 << 20));
  governor::EngineMemoryInputs in;
  in.gpu_limit = ResourceLimit::of_bytes(1 << 20);
  in.host_limit = ResourceLimit::of_bytes(1 << 20);
  in.providers = governor::capacity_providers(false);
  in.geometry = governor::KvPageGeometry{512, 1, true};
  in.shared_authority = std::make_shared<SharedAuthority>(100);
  in.device = governor::SelectedDevice{};
  auto memory = governor::init_engine_memory_governor(std::move(in));
  ASSERT_TRUE(memory) << memory.error().render();
  EngineConfig c = with_vram_limit(1 << 20);
  c.scheduler.token_budget = 4;
  auto pool = check_kv_pool_fits_budget(c, 4, engine.state().bridge, *memory);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().render(),
            "cannot allocate the KV page pool: 4 page(s) of 1 token(s) across 2 layer(s) do not fit the 1048576 byte "
            "KV budget; lower the context length, raise the device limit, or use a smaller KV precision: cannot lease "
            "the KV page pool: cannot reserve 2048 bytes of device memory for KvCache: 0 of 100 bytes are already "
            "leased, leaving 100; free memory by closing sessions, lower the demand, or raise the device limit");
  EXPECT_EQ(memory->memory.device.governor.used_bytes(ostrel::memory::MemoryTier::Device), 0u);

  // A device limit below one page is the governor's refusal, before any pool.
  auto tiny = Engine::load_on_owner_thread(fixtures().model("engine_a"), with_vram_limit(100));
  ASSERT_FALSE(tiny);
  EXPECT_NE(tiny.error().render().find("cannot hold one 512 B KV page"), std::string::npos) << tiny.error().render();
}

TEST_F(EngineTest, KvPoolGivesUpMappedMemoryWhenTheWeightsGrow) {
  namespace om = ostrel::memory;
  const auto& f = fixtures();
  // Pages of 128 tokens: 64 KiB stores, mapped memory that can be given back.
  EngineConfig c = with_vram_limit(64 << 20);
  c.page_size = 128;
  c.scheduler.token_budget = 128 * 8;
  Engine engine = load("engine_a", c);
  auto& st = engine.state();
  const uint64_t page_bytes = 64 << 10;
  ASSERT_EQ(st.cache->page_count(), 8u);
  EXPECT_EQ(st.cache->resident_bytes(), 0u);
  const auto& device = st.memory->memory.device.governor;
  const std::shared_ptr<om::MappedAllowance> kv = st.pool_mapping->holder();
  EXPECT_EQ(kv->allowance(), 8 * page_bytes);
  EXPECT_EQ(kv->mapped(), 8 * page_bytes);

  // Two prompts leave two pages written and held by the prefix cache, and
  // the free page the next turn takes first backed ahead of it.
  std::vector<uint32_t> other = f.prompt;
  other[0] += 1;
  for (const auto& prompt : {f.prompt, other}) {
    GenerateOptions o = greedy_options(4);
    o.prompt = Prompt::from_tokens(prompt);
    ASSERT_TRUE(engine.generate(o));
  }
  EXPECT_EQ(st.cache->resident_bytes(), 3 * page_bytes);
  EXPECT_EQ(st.prefix_order.size(), 4u);

  // The pool's ledger adapter answers with its governors' own figures: the
  // device authority's for the Device tier and the mapped memory, the local
  // ledger's for the others.
  const auto& adapter = st.cache->pool_lease()->accounting();
  const auto& local = st.memory->memory.local;
  EXPECT_EQ(adapter->authority_id(), device.authority_id());
  EXPECT_EQ(adapter->metrics(), device.metrics());
  EXPECT_EQ(adapter->metrics().kv_mapped, kv->mapped());
  EXPECT_GE(adapter->used_bytes(om::MemoryTier::Device), st.cache->pool_lease()->bytes());
  for (const auto tier : {om::MemoryTier::Device, om::MemoryTier::Host, om::MemoryTier::Disk}) {
    const auto& g = tier == om::MemoryTier::Device ? device : local;
    EXPECT_EQ(adapter->used_bytes(tier), g.used_bytes(tier));
    EXPECT_EQ(adapter->available_bytes(tier), g.available_bytes(tier));
    EXPECT_EQ(adapter->overcommit_bytes(tier), g.overcommit_bytes(tier));
  }

  // The load mapped two holders: the model's weights and the KV pool.
  const std::shared_ptr<om::MappedAllowance> weights = st.weights_mapping->holder();
  const uint64_t weight_bytes = weights->mapped();
  EXPECT_GT(weight_bytes, 0u);
  EXPECT_EQ(weights->allowance(), weight_bytes);
  const auto before = device.metrics();
  EXPECT_EQ(before.live_holders, 2u);
  EXPECT_EQ(before.weight_mapped, weight_bytes);
  EXPECT_EQ(before.kv_mapped, 8 * page_bytes);

  // The weights grow by all the rest of the device memory: the ledger's
  // free allowance first, then the KV pool's, whose written pages the pool
  // must then give back (its cached prefixes go).
  const uint64_t limit = device.ledger()->limit(om::MemoryTier::Device);
  const uint64_t grow = limit - weight_bytes;
  auto growth = device.request_mapped_growth(weights, grow);
  ASSERT_TRUE(growth) << growth.error().message();
  EXPECT_EQ(growth->transferred(), 8 * page_bytes);
  EXPECT_EQ(growth->borrowed(), grow - 8 * page_bytes);
  ASSERT_TRUE(std::move(*growth).commit(grow));
  EXPECT_EQ(weights->mapped(), limit);
  EXPECT_EQ(kv->allowance(), 0u);
  EXPECT_EQ(st.cache->resident_bytes(), 0u);
  EXPECT_TRUE(st.prefix_order.empty());
  EXPECT_EQ(device.metrics().bytes_transferred, 8 * page_bytes);

  // The engine decodes as before, from a cold prefix cache.
  auto r = engine.generate(greedy_options(4));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->prefix_cache_hit_len, 0u);
  EXPECT_EQ(r->token_ids, std::vector<uint32_t>(f.greedy.begin(), f.greedy.begin() + 4));
  // Nothing is backed ahead of need beyond the pool's allowance, now gone.
  EXPECT_EQ(st.cache->resident_bytes(), page_bytes);

  // A pool whose written pages are all in use cannot give them back: the
  // growth is refused and every allowance stays where it was.
  Engine busy = load("engine_a", c);
  auto& bs = busy.state();
  uint64_t seq = bs.cache->new_sequence();
  std::vector<float> row(2 * 16, 1.0f);
  std::vector<std::pair<std::span<const float>, std::span<const float>>> layers(2, {row, row});
  ASSERT_TRUE(bs.cache->write_layer_kv(seq, layers));
  const auto& busy_device = bs.memory->memory.device.governor;
  const auto w2 = bs.weights_mapping->holder();
  const uint64_t w2_bytes = w2->allowance();
  const uint64_t busy_limit = busy_device.ledger()->limit(om::MemoryTier::Device);
  auto refused = busy_device.request_mapped_growth(w2, busy_limit - w2_bytes);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("mapped holder could not reach its tentative reclaim target"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(bs.pool_mapping->holder()->allowance(), 8 * page_bytes);
  EXPECT_EQ(w2->allowance(), w2_bytes);
  // Nor can the pool grow into the weights: mapped weights are never given
  // back, and the refusal leaves both allowances as they were.
  auto pool_growth = busy_device.request_mapped_growth(bs.pool_mapping->holder(), busy_limit);
  ASSERT_FALSE(pool_growth);
  EXPECT_EQ(bs.pool_mapping->holder()->allowance(), 8 * page_bytes);
  EXPECT_EQ(w2->allowance(), w2_bytes);
  EXPECT_EQ(bs.cache->resident_bytes(), page_bytes);
  // The device reclaim through the adapter asks the pool too: its one page
  // is in use, so nothing comes back.
  auto reclaimed = bs.cache->pool_lease()->accounting()->reclaim(page_bytes);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(*reclaimed, 0u);
  EXPECT_EQ(bs.cache->resident_bytes(), page_bytes);
}

// Pages of 4 tokens and a local tiered connector in `disk` whose chunks are
// `chunk` tokens long, `hot` of them kept in memory.
EngineConfig connector_config(const velk::testing::TempDir& disk, uint64_t chunk, uint64_t hot, const char* domain) {
  kv::LocalTieredConfig tier;
  tier.disk_path = disk.path();
  tier.page_size = chunk;
  tier.hot_capacity_pages = hot;
  tier.page_budget = 1024;
  EngineConfig c;
  c.page_size = 4;
  c.kv_connector.local_tier = tier;
  c.kv_connector.chunk_tokens = chunk;
  c.kv_connector.isolation_domain = domain;
  return c;
}

TEST_F(EngineTest, KvConnectorCarriesPromptKvPastThePrefixCacheAndIgnoresDamagedSpillFiles) {
  const auto& f = fixtures();
  velk::testing::TempDir disk("corvane_engine_kv_tier");
  // Every chunk but the last goes to disk; a small host budget, which a
  // filler below can take nearly whole.
  EngineConfig c = connector_config(disk, 2, 1, "engine-test");
  c.host_limit = ResourceLimit::of_bytes(64ull << 20);
  const std::vector<uint32_t> expected(f.greedy.begin(), f.greedy.begin() + 8);
  Engine engine = load("engine_a", c);
  auto r = engine.generate(greedy_options(8));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->prefix_cache_hit_len, 0u);
  EXPECT_EQ(r->token_ids, expected);
  // Prompt and generated tokens whose KV the decoder held: 12, six chunks,
  // all but the hot one in the engine's own spill directory.
  std::vector<std::filesystem::path> spill_dirs, files;
  for (const auto& e : std::filesystem::directory_iterator(disk.path())) spill_dirs.push_back(e.path());
  ASSERT_EQ(spill_dirs.size(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(spill_dirs[0])) files.push_back(e.path());
  ASSERT_EQ(files.size(), 5u);
  {
    // With the prefix cache emptied the hit comes from the connector: two
    // chunks that leave the last prompt token to compute.
    engine.state().prefix_cache = kv::PrefixCache();
    const auto& st = engine.state();
    const auto& host = st.memory->memory.device.governor;
    const uint64_t host_used = host.used_bytes(ostrel::memory::MemoryTier::Host);
    auto again = engine.generate(greedy_options(8));
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(again->prefix_cache_hit_len, 4u);
    EXPECT_EQ(again->token_ids, expected);
    // The four imported tokens were staged in one buffer of the engine's
    // host memory mechanism and given back explicitly: nothing quarantined,
    // nothing left on the ledger.
    const auto& issuer = *st.memory->host_buffers;
    const uint64_t staged = 2 * st.bridge->layers.size() * st.bridge->heads * 4 * st.bridge->head_dim * sizeof(float);
    const auto counts = issuer.account->counts();
    EXPECT_EQ(counts.released, 1u);
    EXPECT_EQ(counts.released_bytes, staged);
    EXPECT_EQ(counts.live_bytes, 0u);
    EXPECT_EQ(counts.quarantined, 0u);
    EXPECT_TRUE(issuer.registry->quarantined().empty());
    EXPECT_EQ(issuer.registry->releases_in_flight(), 0u);
    EXPECT_EQ(host.used_bytes(ostrel::memory::MemoryTier::Host), host_used);
    // With one byte too few left on the host tier the chunks cannot be
    // staged: the import is skipped and the prompt computed.
    engine.state().prefix_cache = kv::PrefixCache();
    auto filler = issuer.issue(host.available_bytes(ostrel::memory::MemoryTier::Host) - staged + 1,
                               ostrel::memory::MemoryKind::workspace(true));
    ASSERT_TRUE(filler) << filler.error().message();
    load::test::EventRecorder events;
    auto computed = engine.generate(greedy_options(8));
    ASSERT_TRUE(computed) << computed.error().render();
    EXPECT_EQ(computed->prefix_cache_hit_len, 0u);
    EXPECT_EQ(computed->token_ids, expected);
    const auto* skipped =
        find_event(events, runtime_config::Level::Debug, "KV connector import skipped; no host memory to stage it");
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(field_of(*skipped, "tokens"), "4");
    ASSERT_TRUE(filler->release());
    EXPECT_EQ(host.used_bytes(ostrel::memory::MemoryTier::Host), host_used);
  }
  // Damaged spill files (one value changed, then cut short) are misses,
  // never KV: the engine computes the prompt itself.
  const std::vector<std::pair<std::function<void(const std::filesystem::path&)>, std::string>> damages{
      {[](const std::filesystem::path& p) {
         std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(45);
         io.put('\x7f');
       },
       "KV spill file does not match what was written"},
      {[](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 3); },
       "failed to fill whole buffer"},
  };
  for (const auto& [damage, detected] : damages) {
    SCOPED_TRACE(detected);
    for (const auto& file : files) damage(file);
    load::test::EventRecorder events;
    engine.state().prefix_cache = kv::PrefixCache();
    auto r = engine.generate(greedy_options(8));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->prefix_cache_hit_len, 0u);
    EXPECT_EQ(r->token_ids, expected);
    const auto* fetch = find_event(events, runtime_config::Level::Debug, "KV connector fetch failed; ending prefix extension");
    ASSERT_NE(fetch, nullptr);
    EXPECT_NE(field_of(*fetch, "error").value_or("").find(detected), std::string::npos);
  }
}

TEST_F(EngineTest, EngineHostBuffersAreReleasedExplicitlyAndQuarantinedWhenDropped) {
  namespace om = ostrel::memory;
  Engine engine = load("engine_a", EngineConfig{});
  const auto& st = engine.state();
  ASSERT_TRUE(st.memory->host_buffers);
  const om::BindingIssuer& issuer = *st.memory->host_buffers;
  const auto& ledger = st.memory->memory.device.governor;
  const uint64_t host_used = ledger.used_bytes(om::MemoryTier::Host);

  // Issued on the device authority's host tier; an explicit release gives
  // the bytes and the lease back.
  auto kept = issuer.issue(96, om::MemoryKind::workspace(true));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(ledger.used_bytes(om::MemoryTier::Host), host_used + 96);
  EXPECT_EQ(issuer.account->counts().live_bytes, 96u);
  auto released = kept->release();
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(released->state, om::ReleaseState::Released);
  EXPECT_EQ(released->bytes, 96u);
  EXPECT_EQ(ledger.used_bytes(om::MemoryTier::Host), host_used);

  // Dropped without a release: quarantined under the mechanism with the
  // reason, its bytes still owned and leased, and the mechanism cannot go.
  om::MechanismIdentity mechanism;
  {
    auto dropped = issuer.issue(64, om::MemoryKind::workspace(false));
    ASSERT_TRUE(dropped) << dropped.error().message();
    mechanism = dropped->identity().binding.mechanism;
  }
  const auto counts = issuer.account->counts();
  EXPECT_EQ(counts.released, 1u);
  EXPECT_EQ(counts.quarantined, 1u);
  EXPECT_EQ(counts.quarantined_bytes, 64u);
  EXPECT_EQ(counts.live_bytes, 0u);
  const auto quarantined = issuer.registry->quarantined();
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(quarantined[0].bytes, 64u);
  EXPECT_EQ(om::release_state_name(quarantined[0].state), "quarantined");
  EXPECT_EQ(quarantined[0].failure.text(), "an owning allocation was dropped without explicit release");
  EXPECT_EQ(ledger.used_bytes(om::MemoryTier::Host), host_used + 64);
  auto removed = issuer.registry->remove_mechanism(mechanism);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            fmt::format("mechanism {} still owns 1 quarantined allocation(s); removal would lose ownership that was "
                        "deliberately retained",
                        om::debug(mechanism)));
}

// Where the engine does not import connector chunks it measures them: after
// a local prefix-cache hit, and when nothing was imported.
TEST_F(EngineTest, KvConnectorIsProbedAfterALocalHitAndWhenNothingIsImported) {
  const auto& f = fixtures();
  velk::testing::TempDir disk("corvane_engine_kv_probe");
  const EngineConfig c = connector_config(disk, 1, 64, "engine-probe-test");
  const char* probed = "KV connector could extend prefix reuse (materialization deferred in K3)";
  Engine engine = load("engine_a", c);
  {
    ASSERT_TRUE(engine.generate(greedy_options(4)));
    // The prompt and two generated tokens: the prefix cache holds the
    // prompt, the connector every token the decoder held.
    std::vector<uint32_t> longer = f.prompt;
    longer.insert(longer.end(), f.greedy.begin(), f.greedy.begin() + 2);
    load::test::EventRecorder events;
    GenerateOptions o = greedy_options(2);
    o.prompt = Prompt::from_tokens(longer);
    auto r = engine.generate(o);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->prefix_cache_hit_len, f.prompt.size());
    const auto* probe = find_event(events, runtime_config::Level::Debug, probed);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(field_of(*probe, "chunk_hits"), "2");
    EXPECT_EQ(field_of(*probe, "would_extend_tokens"), "2");
  }
  {
    // A one-token prompt leaves nothing to import; its chunk, which the
    // first generation stored, is measured.
    load::test::EventRecorder events;
    GenerateOptions o = greedy_options(1);
    o.prompt = Prompt::from_tokens({f.prompt[0]});
    auto r = engine.generate(o);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->prefix_cache_hit_len, 0u);
    const auto* probe = find_event(events, runtime_config::Level::Debug, probed);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(field_of(*probe, "chunk_hits"), "1");
  }
}

TEST_F(EngineTest, KvConnectorKeepsModelsOfOneNameApart) {
  // Two directories named llm, same geometry, other weights, one tier
  // configuration and one shared isolation domain: each engine generates
  // its own model's tokens, and what one spilled is a miss for the other.
  const auto& f = fixtures();
  velk::testing::TempDir disk("corvane_engine_kv_twins");
  const EngineConfig c = connector_config(disk, 2, 1, "engine-test");
  auto twin = [&](const char* which) {
    auto e = Engine::load_on_owner_thread((std::filesystem::path(fixtures().model("twins")) / which / "llm").string(), c);
    if (!e) throw std::runtime_error(e.error().render());
    return std::move(*e);
  };
  Engine a = twin("a");
  Engine b = twin("b");
  EXPECT_EQ(a.state().connector.model_id().rfind("llm@", 0), 0u) << a.state().connector.model_id();
  EXPECT_NE(a.state().connector.model_id(), b.state().connector.model_id());
  const std::vector<uint32_t> own_a(f.greedy.begin(), f.greedy.begin() + 8);
  const std::vector<uint32_t> own_b(f.twin_greedy.begin(), f.twin_greedy.begin() + 8);
  for (int round = 0; round < 2; ++round) {
    for (auto [engine, own] : {std::pair{&a, &own_a}, std::pair{&b, &own_b}}) {
      engine->state().prefix_cache = kv::PrefixCache();
      auto r = engine->generate(greedy_options(8));
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(r->token_ids, *own) << round;
      // Only an engine's own chunks, stored by its first round, are hits.
      EXPECT_EQ(r->prefix_cache_hit_len, round == 0 ? 0u : 4u) << round;
    }
  }
}

TEST_F(EngineTest, KvConnectorIdentifiesTheModelAndRefusesABadConfiguration) {
  KvConnectorConfig config;
  EXPECT_FALSE(build_kv_connector(config, "/models/llm", 2)->enabled());
  config.local_tier = kv::LocalTieredConfig{};
  // The directory's last name with a fingerprint of its files: a trailing
  // separator names the same directory, another directory or a replaced
  // file gives another identifier.
  velk::testing::TempDir models("corvane_engine_model_ids");
  const auto llm = models.path() / "llm", other = models.path() / "other" / "llm";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(llm);
  std::ofstream(llm / "decoder.onnx") << "one";
  auto id_of = [&](const std::filesystem::path& dir) {
    auto bridge = build_kv_connector(config, dir, 2);
    EXPECT_TRUE(bridge) << bridge.error().render();
    EXPECT_TRUE(bridge->enabled());
    return bridge->model_id();
  };
  const std::string first = id_of(llm);
  EXPECT_EQ(first.rfind("llm@", 0), 0u) << first;
  EXPECT_EQ(first.size(), 4u + 16u);
  EXPECT_EQ(id_of(llm.string() + "/"), first);
  EXPECT_NE(id_of(other), first);
  std::filesystem::remove(llm / "decoder.onnx");
  std::ofstream(llm / "decoder.onnx") << "two";
  EXPECT_NE(id_of(llm), first);
  EXPECT_EQ(id_of("/").rfind("corvane-model@", 0), 0u);
  config.model_id = "named";
  EXPECT_EQ(build_kv_connector(config, "/models/llm", 2)->model_id(), "named");
  config.isolation_domain = "";
  EXPECT_EQ(build_kv_connector(config, "/models/llm", 2).error().render(),
            "KV connector shared isolation domain must be non-empty; use session isolation or configure an explicit "
            "tenancy/reuse domain");
  config.isolation_domain.reset();
  config.local_tier->compression = 2;
  EXPECT_EQ(build_kv_connector(config, "/models/llm", 2).error().render(),
            "failed to build LocalTiered KV connector: operation not supported by this connector: CacheGen compression");
}

TEST_F(EngineTest, RequestAndLoadRefusals) {
  Engine engine = load("engine_a");
  GenerateOptions empty = greedy_options(4);
  empty.prompt = Prompt::from_text("");
  GenerateOptions rows = greedy_options(4);
  rows.prompt.kind = Prompt::Kind::Rows;
  GenerateOptions zero = greedy_options(0);
  for (auto [options, message] : {std::pair{&empty, "prompt must contain at least one token"},
                                  std::pair{&rows, "multi-row prompts are supported only by workflow pipelines"}}) {
    auto r = engine.generate(*options);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_message(r.error()), message);
  }
  EXPECT_FALSE(engine.generate(zero));
  auto tool = engine.dispatch_generate(GenerateRequest{greedy_options(4), Prompt::from_tokens(fixtures().prompt)},
                                       ToolCallPolicy{ToolCallPolicyKind::Function, ""}, nullptr, nullptr);
  ASSERT_FALSE(tool);
  EXPECT_EQ(error_message(tool.error()), "specific tool-call policy requires a non-empty function name");
  EXPECT_TRUE(engine.generate(greedy_options(4)));

  // No token of this vocabulary continues a JSON value: refused, and the
  // engine stays usable.
  GenerateOptions json = greedy_options(4);
  json.constraint = sampling::ConstraintSpec{sampling::ConstraintSpec::Kind::Json, {}};
  auto refused = engine.generate(json);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()),
            "json_constraint allows no next token: every entry of the logits row is excluded");
  EXPECT_TRUE(engine.generate(greedy_options(4)));

  auto native = Engine::load_on_owner_thread(fixtures().model("engine_a"),
                                             [] { EngineConfig c; c.decode_backend = EngineDecodeBackend::Native; return c; }());
  ASSERT_FALSE(native);
  EXPECT_EQ(error_message(native.error()).rfind(
                "native decoder backend was requested, but this binary was not built with native decoder support.", 0),
            0u);
  auto zero_pages = Engine::load_on_owner_thread(fixtures().model("engine_a"), [] { EngineConfig c; c.page_size = 0; return c; }());
  ASSERT_FALSE(zero_pages);
  EXPECT_EQ(error_message(zero_pages.error()),
            "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page");
  // A package whose metadata document does not parse is refused at load.
  velk::testing::TempDir bad("corvane_engine_bad_metadata");
  for (const char* file : {"decoder.onnx", "tokenizer.json", "genai_config.json"})
    std::filesystem::copy_file(fixtures().dir.path() / "engine_a" / file, bad.path() / file);
  std::ofstream(bad.path() / "inference_metadata.json") << "{ not json";
  auto unreadable = Engine::load_on_owner_thread(bad.path().string(), EngineConfig{});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(error_message(unreadable.error()).rfind("Invalid argument: Parse error: ", 0), 0u)
      << error_message(unreadable.error());

  auto missing = Engine::load_on_owner_thread((fixtures().dir.path() / "nowhere").string(), EngineConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_message(missing.error()).rfind("Failed to resolve model directory: ", 0), 0u);
}

// Load observers: one that records what it is told, one that refuses.
using ObserverCalls = std::vector<std::pair<load::EngineDevice, ResourceLimit>>;
std::shared_ptr<const EngineLoadObserver> recording_observer(ObserverCalls& told) {
  return std::make_shared<const EngineLoadObserver>(
      [&told](const load::EngineDevice& device, const ResourceLimit& limit) -> EngineResult<void> {
        told.emplace_back(device, limit);
        return {};
      });
}
std::shared_ptr<const EngineLoadObserver> refusing_observer() {
  return std::make_shared<const EngineLoadObserver>(
      [](const load::EngineDevice&, const ResourceLimit&) -> EngineResult<void> {
        return tl::unexpected(BoxedError::text("observer refused the device"));
      });
}

// The caller's load observer is told the selected device and the device
// limit once (the configured one, not the model's arena hint), and its
// refusal ends the load; the tokenizer configuration's markers are kept.
TEST_F(EngineTest, LoadObserverSeesTheDeviceAndTheFimMarkersAreKept) {
  velk::testing::TempDir dir("corvane_engine_observer");
  for (const char* file : {"decoder.onnx", "tokenizer.json", "genai_config.json"})
    std::filesystem::copy_file(fixtures().dir.path() / "engine_a" / file, dir.path() / file);
  std::ofstream(dir.path() / "tokenizer_config.json")
      << R"({"added_tokens_decoder": {"5": {"content": "<|fim_prefix|>"}, "6": {"content": "<|fim_suffix|>"},
             "7": {"content": "<|fim_middle|>"}}})";
  EngineConfig config;
  config.gpu_limit = ResourceLimit::of_bytes(64 << 20);
  ObserverCalls told;
  auto observer = recording_observer(told);
  auto st = resolve_engine_load(dir.path(), config, ort::resolve_env_session_config(), false, observer);
  ASSERT_TRUE(st) << st.error().render();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, (*st)->device);
  EXPECT_EQ(told[0].second, config.gpu_limit);
  EXPECT_EQ((*st)->fim_markers, (text::FimMarkers{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false}));

  auto refusing = refusing_observer();
  auto refused = resolve_engine_load(dir.path(), config, ort::resolve_env_session_config(), false, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "observer refused the device");
  // Without the file, no markers.
  EXPECT_EQ(load("engine_a").state().fim_markers, std::nullopt);
}

// ---- KV contracts ----

// ---- the decoder turn ----

// A copy of a fixture package whose genai_config.json `edit` changes.
std::string edited_package(const velk::testing::TempDir& dir, const char* name,
                           const std::function<void(nlohmann::json&)>& edit) {
  const auto from = fixtures().dir.path() / name;
  for (const char* file : {"decoder.onnx", "tokenizer.json", "genai_config.json"})
    std::filesystem::copy_file(from / file, dir.path() / file);
  nlohmann::json config;
  std::ifstream(from / "genai_config.json") >> config;
  edit(config);
  std::ofstream(dir.path() / "genai_config.json") << config.dump();
  return dir.path().string();
}

TEST_F(EngineTest, RequestEosIdsAreMergedWithThePackagesNotOverwritten) {
  const auto& f = fixtures();
  ASSERT_NE(f.greedy[1], f.greedy[0]);
  ASSERT_EQ(std::find(f.greedy.begin(), f.greedy.begin() + 2, f.greedy[2]), f.greedy.begin() + 2);
  ASSERT_EQ(std::find(f.greedy.begin(), f.greedy.begin() + 3, f.greedy[3]), f.greedy.begin() + 3);
  velk::testing::TempDir dir("corvane_engine_eos");
  auto e = Engine::load_on_owner_thread(
      edited_package(dir, "engine_b", [&](nlohmann::json& c) { c["model"]["eos_token_id"] = {f.greedy[2]}; }), {});
  ASSERT_TRUE(e) << e.error().render();
  struct Case {
    const char* name;
    std::optional<uint32_t> extra;
    std::vector<uint32_t> own;
    size_t tokens;
  };
  const std::vector<Case> cases = {
      {"the package's id stops a request without its own", std::nullopt, {}, 3},
      {"a request's extra id stops it first", f.greedy[1], {}, 2},
      {"a request's own list replaces the package's", std::nullopt, {f.greedy[3]}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions o = greedy_options(8);
    o.eos_token_id = c.extra;
    o.eos_token_ids = c.own;
    auto r = e->generate(o);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids, std::vector<uint32_t>(f.greedy.begin(), f.greedy.begin() + c.tokens));
    EXPECT_EQ(finish_reason_name(r->finish_reason), "eos_token");
  }
}

// A v1.1 package that declares no end-of-sequence ids stops on the
// tokenizer's (here from generation_config.json); a v1.2 package's declared
// ids (64, past the logits) take their place, so it runs to its token budget.
TEST_F(EngineTest, TokenizerEosIdsApplyOnlyWhereThePackageDeclaresNone) {
  namespace sc = metadata::schema;
  const auto& f = fixtures();
  for (const char* version : {"v1.1", "v1.2"}) {
    SCOPED_TRACE(version);
    const bool v11 = std::string_view(version) == "v1.1";
    velk::testing::TempDir dir("corvane_engine_eos_version");
    write_metadata_package(dir.path(), [&](metadata::Value& md) {
      md.items[sc::kSchemaVersionKey] = metadata::Value::string(version);
      // special_tokens itself came with v1.2.
      if (v11) md.items[sc::kPackageKey].items[sc::kTokenizerKey].items[sc::kSpecialTokens] = metadata::Value();
    });
    std::ofstream(dir.path() / "generation_config.json") << fmt::format("{{\"eos_token_id\": {}}}", f.greedy[2]);
    auto e = Engine::load_on_owner_thread(dir.path().string(), EngineConfig{});
    ASSERT_TRUE(e) << e.error().render();
    EXPECT_EQ(e->state().eos_token_ids.empty(), v11);
    auto r = e->generate(greedy_options(8));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->token_ids.size(), v11 ? 3u : 8u);
    EXPECT_EQ(finish_reason_name(r->finish_reason), v11 ? "eos_token" : "max_tokens");
  }
}

// Grammar constraints on the byte-level fixture. The request's end-of-sequence
// id (",") lies inside the decoder's logits, so a finished grammar can end.
TEST_F(EngineTest, GrammarConstraintsGiveOnlyConformingText) {
  const auto& f = fixtures();
  Engine engine = load("engine_b_bpe");
  const auto comma = engine.tokenize(",");
  ASSERT_TRUE(comma && comma->size() == 1);
  using Kind = sampling::ConstraintSpec::Kind;
  struct Case {
    Kind kind;
    const char* text;
    std::function<bool(const std::string&)> conforms;
  };
  const std::vector<Case> cases = {
      {Kind::JsonSchema, R"({"type": "integer", "minimum": 0, "maximum": 999})",
       [](const std::string& t) {
         auto j = nlohmann::json::parse(t, nullptr, false);
         return !j.is_discarded() && j.is_number_integer();
       }},
      {Kind::Regex, "[a-e]{3}[0-9]{2}", [](const std::string& t) { return std::regex_match(t, std::regex("[a-e]{3}[0-9]{2}")); }},
      {Kind::Lark, "start: \"th\" (\"e\" | \"an\") \"9\"",
       [](const std::string& t) { return std::regex_match(t, std::regex("th(e|an)9")); }},
  };
  for (const auto& c : cases) {
    for (uint64_t seed : {0, 1, 2}) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.text, seed));
      GenerateOptions o = greedy_options(24);
      o.prompt = Prompt::from_text(f.bpe_prompt_text);
      o.greedy = false;
      o.temperature = 1.0f;
      o.seed = seed;
      o.eos_token_id = comma->front();
      o.constraint = sampling::ConstraintSpec{c.kind, c.text};
      auto r = engine.generate(o);
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(finish_reason_name(r->finish_reason), "eos_token");
      ASSERT_FALSE(r->text.empty());
      ASSERT_EQ(r->text.back(), ',');
      const std::string body = r->text.substr(0, r->text.size() - 1);
      EXPECT_TRUE(c.conforms(body)) << body;
    }
  }
}

TEST_F(EngineTest, AConstraintThatCannotCompileIsRefusedBeforeAdmission) {
  Engine engine = load("engine_b_bpe");
  const uint64_t turns = engine.state().turn_counter;
  GenerateOptions o = greedy_options(4);
  o.constraint = sampling::ConstraintSpec{sampling::ConstraintSpec::Kind::JsonSchema, "{ not json"};
  auto r = engine.generate(o);
  ASSERT_FALSE(r);
  const std::string message = error_message(r.error());
  EXPECT_EQ(message.rfind("failed to initialize the grammar engine with the Hugging Face tokenizer (", 0), 0u)
      << message;
  EXPECT_NE(message.find("), and the decoded-token fallback failed too: "), std::string::npos) << message;
  // Never admitted: no turn was counted and the scheduler holds nothing.
  EXPECT_EQ(engine.state().turn_counter, turns);
  EXPECT_EQ(engine.state().scheduler->waiting_count(), 0u);
  EXPECT_EQ(engine.state().scheduler->running_count(), 0u);
  auto after = engine.generate(greedy_options(4));
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_EQ(after->token_ids, std::vector<uint32_t>(fixtures().greedy.begin(), fixtures().greedy.begin() + 4));
}

// Tracing is read once per process: the check runs in a fresh copy of this
// test binary with CORVANE_TRACE set before anything reads it.
TEST_F(EngineTest, TheTokenLoopRecordsItsSpans) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
        ::setenv("CORVANE_TRACE", "1", 1);
        Engine engine = load("engine_b");
        GenerateOptions o = greedy_options(3);
        // Sampled, with a stop entry: the host logits road, where sampling
        // and detokenizing run.
        o.greedy = false;
        o.temperature = 1.0f;
        o.seed = 1;
        o.stop.push_back(sampling::StopSequence::from_text("never"));
        auto r = engine.generate(o);
        if (!r) std::_Exit(2);
        std::map<std::string, std::vector<std::string>> seen;
        for (const auto& ev : ort::trace_events_tail(ort::trace_event_count())) {
          for (const auto& [k, v] : ev.attributes)
            if (k == "token_id") seen[ev.name].push_back(v);
          seen[ev.name];
        }
        const std::vector<std::string> ids = {std::to_string(r->token_ids[0]), std::to_string(r->token_ids[1]),
                                              std::to_string(r->token_ids[2])};
        for (const char* name : {"loop.next_logits", "loop.sampling", "loop.detokenize"})
          if (!seen.contains(name)) std::_Exit(3);
        for (const char* name : {"loop.commit_token", "loop.commit_selected"})
          if (seen[name] != ids) std::_Exit(4);
        std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(KvContract, GeometryAndSequenceAxisComeFromTheDeclaration) {
  using ort::ElementType;
  decode::TensorDecl heads_first{"present.0.key", {-1, 4, -1, 4}, ElementType::Float32};
  auto g = infer_kv_geometry(heads_first);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::pair<uint64_t, uint64_t>{4, 4}));
  auto axis = declared_sequence_axis(heads_first);
  ASSERT_TRUE(axis);
  EXPECT_EQ(*axis, 2u);
  // Sequence before heads: still the declared open axis, never a guess.
  decode::TensorDecl seq_first{"past.0.key", {-1, -1, 4, 4}, ElementType::Float32};
  EXPECT_EQ(declared_sequence_axis(seq_first).value(), 1u);

  struct Bad {
    decode::TensorDecl decl;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{"k", {-1, 2, 16}, ElementType::Int64},
       "present KV output 'k' must be Float32, Float16, or BFloat16 rank >= 3, got Int64 [-1, 2, 16]"},
      {{"k", {-1, 2, -1, -1}, ElementType::Float32}, "cannot infer KV head_dim from 'k'"},
      {{"k", {-1, -1, -1, 8}, ElementType::Float32}, "cannot infer KV heads from 'k'"},
  };
  for (const auto& b : bad) {
    auto r = infer_kv_geometry(b.decl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, b.message.size()), b.message);
  }
  auto two_open = declared_sequence_axis({"p", {-1, -1, -1, 8}, ElementType::Float32});
  ASSERT_FALSE(two_open);
  EXPECT_NE(two_open.error().message.find("ambiguous"), std::string::npos);
  EXPECT_FALSE(declared_sequence_axis({"p", {1, 2, 3, 8}, ElementType::Float32}));
}

TEST(KvContract, PortPairingRefusals) {
  using ort::ElementType;
  auto kv = [](const char* name, ElementType t = ElementType::Float32) {
    return decode::TensorDecl{name, {-1, 2, -1, 8}, t};
  };
  const auto io = decode::GraphIo::from_decls({kv("pk0"), kv("pv0"), kv("pk1"), kv("bad", ElementType::Int32)},
                                              {kv("ok0"), kv("ov0"), kv("ok1"), kv("ov1")});
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    Names in, out;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Names{{"pk0", "pv0"}}, std::nullopt, "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
      {Names{{"pk0", "pv0"}}, Names{{"ok0"}},
       "io.kv_inputs (2) and io.kv_outputs (1) must have equal length for positional pairing"},
      {Names{{"pk0"}}, Names{{"ok0"}},
       "kv_inputs/kv_outputs declare 1 KV ports; a paged self-attention cache pairs them as per-layer [key, value], "
       "which requires an even count"},
      {Names{{"pk0", "nope"}}, Names{{"ok0", "gone"}}, "declared kv_outputs port 'gone' is not exposed by the graph"},
      {Names{{"pk0", "nope"}}, Names{{"ok0", "ov0"}}, "declared kv_inputs port 'nope' is not exposed by the graph"},
      {Names{{"pk0", "pv0", "pk1", "bad"}}, Names{{"ok0", "ov0", "ok1", "ov1"}},
       "past KV input 'bad' has dtype Int32, which the paged KV cache cannot store (its pages hold Float32, Float16, "
       "or BFloat16)"},
  };
  for (const auto& c : cases) {
    auto r = kv_port_pairs(io, c.in, c.out);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto none = kv_port_pairs(io, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Paired by position, not by name.
  auto two = kv_port_pairs(io, Names{{"pv0", "pk0", "pk1", "pv0"}}, Names{{"ov0", "ok0", "ok1", "ov1"}});
  ASSERT_TRUE(two && *two);
  ASSERT_EQ((*two)->layers.size(), 2u);
  EXPECT_EQ((*two)->layers[0].past_key, "pv0");
  EXPECT_EQ((*two)->layers[0].present_value, "ok0");
  EXPECT_EQ((*two)->past_axes.seq, 2u);
  EXPECT_EQ((*two)->past_axes.head, 1u);
}

TEST(LoadSequence, FixedStateWithoutKvPorts) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Names kv_inputs, kv_outputs;
    bool state;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"recurrent state only", std::nullopt, std::nullopt, true, true},
      {"recurrent state, empty KV lists", std::vector<std::string>{}, std::vector<std::string>{}, true, true},
      {"KV inputs declared", Names{{"past"}}, std::nullopt, true, false},
      {"KV outputs declared", std::nullopt, Names{{"present"}}, true, false},
      {"no state", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decode::DecoderAbi abi;
    abi.kv_inputs = c.kv_inputs;
    abi.kv_outputs = c.kv_outputs;
    if (c.state) abi.state_pairs.push_back({"h_in", "h_out", "", ""});
    EXPECT_EQ(declares_fixed_state_without_kv(&abi), c.expected);
  }
  EXPECT_FALSE(declares_fixed_state_without_kv(nullptr));
}

// ---- admission scheduler ----

SchedulerConfig with_bytes(uint64_t b) {
  SchedulerConfig c;
  c.bytes_per_token = b;
  return c;
}

TEST(Scheduler, LowersTheBudgetWhenTheFullCeilingDoesNotFit) {
  Scheduler s(with_bytes(1000), KvByteBudget(50000));
  s.enqueue(7, 10, 100, true);
  auto a = s.admit_next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->granted_max_tokens, 40u);
  ASSERT_TRUE((*a)->budget_lowering);
  const auto& l = *(*a)->budget_lowering;
  EXPECT_EQ(std::tie(l.requested_max_new_tokens, l.granted_max_new_tokens, l.requested_bytes, l.reserved_bytes,
                     l.available_bytes),
            std::make_tuple(100u, 40u, 110000u, 50000u, 50000u));
  EXPECT_EQ(s.budget()->snapshot().used, 50000u);
  s.finish(7);
  s.finish(7);
  EXPECT_EQ(s.budget()->snapshot().used, 0u);
  EXPECT_EQ(s.running_count(), 0u);
}

TEST(Scheduler, RefusalsLeaveTheBudgetAndTheQueueAsTheyWere) {
  Scheduler s(with_bytes(1000), KvByteBudget(10999));
  const uint64_t id = s.enqueue(3, 10, 5, true);
  auto a = s.admit_next();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, SchedulerAdmissionError::Kind::ByteBudget);
  // Missing bytes below the minimum of one generated token.
  EXPECT_EQ(a.error().fields.shortfall, 1u);
  EXPECT_EQ(a.error().fields.minimum_required, 11000u);
  EXPECT_EQ(a.error().fields.available, 10999u);
  EXPECT_EQ(s.waiting_count(), 1u);
  EXPECT_EQ(s.budget()->snapshot().used, 0u);
  s.remove_request(id);
  EXPECT_EQ(s.waiting_count(), 0u);

  SchedulerConfig one;
  one.max_batch_size = 1;
  Scheduler full(one, std::nullopt);
  full.enqueue(1, 4, 4, true);
  ASSERT_TRUE(full.admit_next());
  full.enqueue(2, 4, 4, true);
  auto refused = full.admit_next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "scheduler admission failed: running batch is full (running 1 sequences, max_batch_size 1); wait for a "
            "running request to finish or raise SchedulerConfig::max_batch_size");
}

TEST(Scheduler, WithoutBytesPerTokenEveryRequestFits) {
  Scheduler s(SchedulerConfig{}, KvByteBudget(0));
  s.enqueue(1, 1000, 1000, true);
  auto a = s.admit_next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->granted_max_tokens, 1000u);
  EXPECT_FALSE((*a)->budget_lowering);
}

TEST(FinishReasonName, EveryVariant) {
  EXPECT_EQ(finish_reason_name({FinishReason::Kind::StopSequence, 2, "x"}), "stop_sequence:x");
  EXPECT_EQ(finish_reason_name({FinishReason::Kind::MaxTokens, 0, {}}), "max_tokens");
  EXPECT_EQ(finish_reason_name({FinishReason::Kind::EosToken, 0, {}}), "eos_token");
  EXPECT_EQ(finish_reason_name({FinishReason::Kind::Length, 0, {}}), "length");
  EXPECT_EQ(finish_reason_name({FinishReason::Kind::ToolCalls, 0, {}}), "tool_calls");
}

// A workflow pipeline package loads as a workflow engine: the load report
// names its components and its steps, and a token prompt generates through
// the interpreter the tokens of the plain decoder road.
TEST(WorkflowEngine, LoadsAndGeneratesThroughTheInterpreter) {
  velk::testing::TempDir dir{"corvane_workflow_packages"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  std::ifstream in(dir.path() / "reference.json");
  const auto ref = nlohmann::json::parse(in);
  auto engine = Engine::load_on_owner_thread((dir.path() / "pipe").string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  const std::string& report = engine->load_report();
  EXPECT_EQ(report.rfind("workflow pipeline: components [decoder=onnx, policy=onnx] steps [Loop { setup: [], steps: "
                         "[Invoke { component: \"decoder\"",
                         0),
            0u)
      << report;
  // The loop body's two invocations run fused, as one island.
  EXPECT_NE(report.find("execution islands [0: [decoder, policy] on cpu]"), std::string::npos) << report;
  GenerateOptions o;
  o.prompt = Prompt::from_tokens(ref["prompt"].get<std::vector<uint32_t>>());
  o.max_new_tokens = 5;
  o.temperature = 0.0f;
  o.greedy = true;
  auto r = engine->generate(std::move(o));
  ASSERT_TRUE(r) << r.error().render();
  const auto greedy = ref["greedy"].get<std::vector<uint32_t>>();
  EXPECT_EQ(r->token_ids, std::vector<uint32_t>(greedy.begin(), greedy.begin() + 5));

  // The stream gets one event per token, in order, after the committed
  // turn; the last one carries the finish reason.
  auto options = [&] {
    GenerateOptions g;
    g.prompt = Prompt::from_tokens(ref["prompt"].get<std::vector<uint32_t>>());
    g.max_new_tokens = 5;
    g.temperature = 0.0f;
    g.greedy = true;
    return g;
  };
  std::vector<TokenEvent> events;
  StreamCallback collect = [&](const TokenEvent& e) -> tl::expected<void, BoxedError> {
    events.push_back(e);
    return {};
  };
  auto streamed = engine->generate_stream(options(), collect);
  ASSERT_TRUE(streamed) << streamed.error().render();
  EXPECT_EQ(streamed->token_ids, r->token_ids);
  EXPECT_EQ(streamed->text, r->text);
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].token_id, r->token_ids[i]);
    EXPECT_EQ(events[i].text, fmt::format("{}t{}", i ? " " : "", r->token_ids[i]));
    EXPECT_EQ(events[i].finish_reason.has_value(), i == 4);
  }
  // A callback that stops the stream ends the call with its error; the
  // engine goes on serving.
  int seen = 0;
  StreamCallback stop = [&](const TokenEvent&) -> tl::expected<void, BoxedError> {
    if (++seen == 2) return tl::unexpected(BoxedError::text("caller cancelled"));
    return {};
  };
  auto cancelled = engine->generate_stream(options(), stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().render(), "caller cancelled");
  EXPECT_EQ(seen, 2);
  auto again = engine->generate(options());
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->token_ids, r->token_ids);

  // Nothing on this road could honour a request-scoped cancellation signal.
  pipeline::WorkflowExecution controlled;
  controlled.options = options();
  controlled.prompt.tokens = ref["prompt"].get<std::vector<uint32_t>>();
  controlled.generation_control = std::make_shared<pipeline::GenerationControl>();
  auto refused = engine->generate_with_pipeline_callbacks(std::move(controlled), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "Engine::generate_with_pipeline_callbacks cannot accept request-scoped generation control for a workflow "
            "without a specialized speculative driver; use a cancellation-capable generation path rather than "
            "silently dropping the signal");
  // Every generation from the entry points runs in a fresh session.
  EXPECT_EQ(engine->state().session_counter.load(), 4u);
}

// A fixture package made to declare the tagged-json tool protocol, its
// vocabulary renamed so that the first four greedy tokens spell one tool
// call.
struct ToolCallPackage {
  ToolCallPackage(const std::filesystem::path& fixtures, const std::string& name)
      : ref(nlohmann::json::parse(std::ifstream(fixtures / "reference.json"))),
        greedy(ref["greedy"].get<std::vector<uint32_t>>()),
        package(fixtures / name) {
    auto doc = nlohmann::json::parse(std::ifstream(package / "inference_metadata.json"));
    doc["package"] = {{"tool_protocol", {{"identity", "tagged-json"}, {"version", "v1"}}}};
    std::ofstream(package / "inference_metadata.json") << doc.dump();
    auto tok = nlohmann::json::parse(std::ifstream(package / "tokenizer.json"));
    const char* pieces[] = {"<tool_call>{\"name\":", "\"lookup\",", "\"arguments\":", "{}}</tool_call>"};
    for (size_t i = 0; i < 4; ++i) {
      auto& vocab = tok["model"]["vocab"];
      vocab.erase("t" + std::to_string(greedy[i]));
      vocab[pieces[i]] = greedy[i];
    }
    std::ofstream(package / "tokenizer.json") << tok.dump();
  }
  EngineResult<GenerateResult> generate(Engine& engine, ToolCallPolicy policy, uint64_t tokens) const {
    sampling::GenerateOptions o;
    o.max_new_tokens = tokens;
    o.temperature = 0.0f;
    o.greedy = true;
    return engine.dispatch_generate(GenerateRequest{o, Prompt::from_tokens(ref["prompt"].get<std::vector<uint32_t>>())},
                                    policy, nullptr, nullptr);
  }
  // A Required policy ends the turn on the four tokens with the parsed call.
  void expect_the_tool_call(const EngineResult<GenerateResult>& r) const {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(std::vector<uint32_t>(greedy.begin(), greedy.begin() + 4), r->token_ids);
    EXPECT_EQ(finish_reason_name(r->finish_reason), "tool_calls");
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].name, "lookup");
  }
  nlohmann::json ref;
  std::vector<uint32_t> greedy;
  std::filesystem::path package;
};

// The pipeline road tells the caller's observer the selected device and the
// configured device limit once, and the observer's refusal ends the load;
// the loader's own hook also sees the package's metadata.
TEST(WorkflowEngine, LoadObserverSeesTheDeviceOfAPipelinePackage) {
  velk::testing::TempDir dir{"corvane_workflow_observer"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  EngineConfig config;
  config.gpu_limit = ResourceLimit::of_bytes(64 << 20);
  ObserverCalls told;
  auto observer = recording_observer(told);
  auto st = load_pipeline_engine(dir.path() / "pipe", config, ort::resolve_env_session_config(), observer);
  ASSERT_TRUE(st) << st.error().render();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, (*st)->device);
  EXPECT_EQ(told[0].second, config.gpu_limit);

  auto refusing = refusing_observer();
  auto refused = load_pipeline_engine(dir.path() / "pipe", config, ort::resolve_env_session_config(), refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "observer refused the device");

  bool saw_workflow = false;
  auto hooked = pipeline::load_workflow_pipeline(
      dir.path() / "pipe", pipeline::PipelineLoadConfig{}, ort::resolve_env_session_config(),
      [&](const metadata::Value& metadata, const load::EngineDevice&) -> decode::BoxedStatus {
        saw_workflow = load::present(metadata, metadata::schema::kPipelineKey) != nullptr;
        return {};
      });
  ASSERT_TRUE(hooked) << hooked.error().render();
  EXPECT_TRUE(saw_workflow);
}

// A DFlash package on the engine's workflow road: the driver takes the
// request's generation control and its tool-call decoder.
TEST(WorkflowEngine, DFlashPackagesRunTheirDriverWithControlAndToolCalls) {
  velk::testing::TempDir dir{"corvane_dflash_engine"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/dflash_models.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  ToolCallPackage pkg(dir.path(), "dflash");
  const auto& greedy = pkg.greedy;
  auto engine = Engine::load_on_owner_thread(pkg.package.string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  auto options = [](uint64_t tokens) {
    sampling::GenerateOptions o;
    o.max_new_tokens = tokens;
    o.temperature = 0.0f;
    o.greedy = true;
    return o;
  };
  const auto prompt = pkg.ref["prompt"].get<std::vector<uint32_t>>();
  // The raw workflow road would bypass the driver's verification.
  {
    pipeline::WorkflowExecution raw;
    raw.prompt.tokens = prompt;
    EXPECT_EQ(pipeline::run_workflow_generation(*engine->state().workflow, options(2), nullptr, std::move(raw), nullptr,
                                                nullptr, nullptr)
                  .error()
                  .render(),
              pipeline::refusal_message(pipeline::DFlashRawWorkflowApi{"run_workflow_generation"}));
  }
  pkg.expect_the_tool_call(pkg.generate(*engine, {ToolCallPolicyKind::Required, ""}, 4));

  // The control reaches the driver: its checkpoints come in the driver's order.
  std::vector<pipeline::CancellationPoint> points;
  auto control = std::make_shared<pipeline::GenerationControl>();
  control->checkpoint = [&](pipeline::CancellationPoint p) -> decode::BoxedStatus {
    points.push_back(p);
    return {};
  };
  pipeline::WorkflowExecution controlled;
  controlled.options = options(3);
  controlled.prompt.tokens = prompt;
  controlled.generation_control = control;
  auto r = engine->generate_with_pipeline_callbacks(std::move(controlled), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, std::vector<uint32_t>(greedy.begin(), greedy.begin() + 3));
  using P = pipeline::CancellationPoint;
  EXPECT_EQ(points, (std::vector<P>{P::BeforeProposer, P::AfterProposer, P::AfterVerifier, P::BeforeAcceptedPrefixCommit,
                                    P::BeforeSemanticCommit, P::BeforeOutputPublication}));
  EXPECT_EQ(control->state.load(), 3);
  // A cancelled request is refused with the driver's text.
  pipeline::WorkflowExecution cancelled;
  cancelled.options = options(3);
  cancelled.prompt.tokens = prompt;
  cancelled.generation_control = std::make_shared<pipeline::GenerationControl>();
  cancelled.generation_control->is_cancelled = [] { return true; };
  auto refused = engine->generate_with_pipeline_callbacks(std::move(cancelled), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "DFlash generation cancelled before proposer execution; the admitted turn aborted to its explicit "
            "committed baseline");
}

// A workflow package that declares a tool protocol: the staged-output host
// observes the tokens as the loop emits them, and the request's policy is
// applied at the turn's semantic commit.
TEST(WorkflowEngine, ToolCallsAreObservedAsTheLoopEmitsThem) {
  velk::testing::TempDir dir{"corvane_workflow_tools"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  ToolCallPackage pkg(dir.path(), "pipe");
  auto engine = Engine::load_on_owner_thread(pkg.package.string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  auto generate = [&](ToolCallPolicy policy, uint64_t tokens = 4) { return pkg.generate(*engine, policy, tokens); };
  auto r = generate({ToolCallPolicyKind::Required, ""});
  pkg.expect_the_tool_call(r);
  auto refused = generate({ToolCallPolicyKind::Function, "search"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "validate staged generated tool protocol before semantic commit: declared tool protocol tagged-json@v1 "
            "violated the request tool policy at semantic commit: function search was required, but parsed function "
            "name(s) were {\"lookup\"}");
  // Text after the envelope breaks the protocol as soon as it is emitted;
  // without observation it is plain text.
  EXPECT_EQ(generate({ToolCallPolicyKind::Auto, ""}, 5).error().render(),
            "observe staged generated output before output publication: declared tool protocol tagged-json@v1 produced "
            "malformed staged output: tagged-json@v1 has trailing text after a tool_call envelope");
  EXPECT_EQ(finish_reason_name(generate({}, 5)->finish_reason), "max_tokens");
}

// A session's second turn continues from what its first committed; a
// generation that names no session starts a conversation of its own.
TEST(WorkflowEngine, ASessionContinuesFromItsCommittedState) {
  velk::testing::TempDir dir{"corvane_workflow_sessions"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  auto engine = Engine::load_on_owner_thread((dir.path() / "session_counter").string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  auto turn = [&](std::optional<std::string> session, uint32_t first, uint64_t tokens) {
    pipeline::WorkflowExecution e;
    e.options.max_new_tokens = tokens;
    e.options.temperature = 0.0f;
    e.prompt.tokens = {first, 1};
    e.session_id = std::move(session);
    auto r = engine->generate_with_pipeline_callbacks(std::move(e), ToolCallPolicy{}, nullptr, nullptr);
    if (!r) throw std::runtime_error(r.error().render());
    return r->token_ids;
  };
  EXPECT_EQ(turn(std::nullopt, 3, 2), (std::vector<uint32_t>{3, 6}));  // session 1
  EXPECT_EQ(turn("1", 2, 2), (std::vector<uint32_t>{8, 10}));
  EXPECT_EQ(turn("+1", 1, 1), (std::vector<uint32_t>{11}));
  // Unknown or malformed ids name no session: each starts afresh.
  EXPECT_EQ(turn("-1", 5, 1), (std::vector<uint32_t>{5}));
  EXPECT_EQ(turn("99", 5, 1), (std::vector<uint32_t>{5}));
  EXPECT_EQ(turn("", 5, 1), (std::vector<uint32_t>{5}));
  GenerateOptions o;
  o.prompt = Prompt::from_tokens({4, 1});
  o.max_new_tokens = 2;
  const auto committed_sessions = [&] {
    std::set<std::string> ids;
    for (const auto& [key, value] : engine->state().workflow->committed.states) ids.insert(key.first);
    return ids;
  };
  const auto before = committed_sessions();
  auto fresh = engine->generate(std::move(o));
  ASSERT_TRUE(fresh) << fresh.error().render();
  EXPECT_EQ(fresh->token_ids, (std::vector<uint32_t>{4, 8}));
  // A plain generation's session cannot be named again, so nothing of it stays.
  EXPECT_EQ(committed_sessions(), before);
  EXPECT_FALSE(engine->state().workflow_sessions.contains(engine->state().session_counter.load()));
  EXPECT_EQ(turn("1", 1, 1), (std::vector<uint32_t>{12}));
}


// A session's later turns replay its conversation ahead of their prompt: they
// are admitted for both, and a turn that would outgrow the conversation's
// bound is refused while it is prepared, before any component runs.
TEST(WorkflowEngine, ASessionIsAdmittedAndBoundedWithItsConversation) {
  velk::testing::TempDir dir{"corvane_workflow_chat"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  auto execution = [](std::vector<uint32_t> prompt, uint64_t tokens) {
    pipeline::WorkflowExecution e;
    e.options.max_new_tokens = tokens;
    e.options.temperature = 0.0f;
    e.prompt.tokens = std::move(prompt);
    return e;
  };
  auto engine = Engine::load_on_owner_thread((dir.path() / "session_chat").string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  EngineState& st = engine->state();
  auto first = engine->generate_with_pipeline_callbacks(execution({3, 1}, 2), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(first->token_ids, (std::vector<uint32_t>{2, 2}));  // session 1, conversation [3, 1, 2, 2]
  // One byte per token and eight bytes: the second turn asks for its prompt
  // and the four tokens its session holds, plus five new ones.
  SchedulerConfig one_byte;
  one_byte.bytes_per_token = 1;
  st.scheduler = std::make_unique<Scheduler>(one_byte, KvByteBudget(8));
  auto second = engine->run_in_workflow_session(1, execution({5}, 5), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(second->token_ids, (std::vector<uint32_t>{5, 5, 5, 5, 5}));
  ASSERT_TRUE(second->budget_lowering);
  EXPECT_EQ(second->budget_lowering->requested_bytes, 10u);
  EXPECT_EQ(second->budget_lowering->granted_max_new_tokens, 3u);
  EXPECT_EQ(st.workflow_sessions.at(1), 10u);
  EXPECT_EQ(st.workflow->committed_baseline_versions.at("1"), 2u);
  EXPECT_EQ(st.scheduler->running_count(), 0u);
  EXPECT_EQ(engine->run_in_workflow_session(7, execution({5}, 1), ToolCallPolicy{}, nullptr, nullptr).error().render(),
            "session 7 not found");

  auto bounded = Engine::load_on_owner_thread((dir.path() / "session_chat_bounded").string(), EngineConfig{});
  ASSERT_TRUE(bounded) << bounded.error().render();
  pipeline::PipelineRuntime& rt = *bounded->state().workflow;
  ASSERT_TRUE(bounded->generate_with_pipeline_callbacks(execution({3, 1}, 2), ToolCallPolicy{}, nullptr, nullptr));
  ASSERT_TRUE(bounded->run_in_workflow_session(1, execution({5}, 5), ToolCallPolicy{}, nullptr, nullptr));
  const auto conversation = *rt.committed.states.at({"1", "conversation"}).to_vec_i64();
  EXPECT_EQ(conversation.size(), 10u);
  const uint64_t turns = rt.turn_serial;
  // Three tokens of its own fit the bound of 12; after the conversation they do not.
  auto over = bounded->run_in_workflow_session(1, execution({7}, 2), ToolCallPolicy{}, nullptr, nullptr);
  EXPECT_EQ(over.error().render(),
            "this turn would leave a conversation of 13 tokens and 'conversation' declares a bound of 12; reset or "
            "close the session to start a new one, or ask for fewer tokens");
  EXPECT_EQ(rt.turn_serial, turns);
  EXPECT_EQ(*rt.committed.states.at({"1", "conversation"}).to_vec_i64(), conversation);
  EXPECT_EQ(rt.committed_baseline_versions.at("1"), 2u);
  EXPECT_EQ(bounded->state().workflow_sessions.at(1), 10u);
  EXPECT_EQ(bounded->state().scheduler->running_count(), 0u);
  // A session of its own, with only its prompt, fits.
  EXPECT_TRUE(bounded->generate_with_pipeline_callbacks(execution({7}, 2), ToolCallPolicy{}, nullptr, nullptr));
}

// A prompt that fills the request's context, its session's conversation
// included, is refused before the workflow road takes a session, an
// admission or a turn; one position short of it still generates.
TEST(WorkflowEngine, APromptThatFillsTheContextIsRefusedBeforeTheTurn) {
  velk::testing::TempDir dir{"corvane_workflow_context"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  auto engine = Engine::load_on_owner_thread((dir.path() / "session_chat").string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  EngineState& st = engine->state();
  auto execution = [](std::vector<uint32_t> prompt, uint64_t max_context) {
    pipeline::WorkflowExecution e;
    e.options.max_new_tokens = 2;
    e.options.temperature = 0.0f;
    e.options.max_context = max_context;
    e.prompt.tokens = std::move(prompt);
    return e;
  };
  auto refusal = [](uint64_t tokens, uint64_t limit) {
    return fmt::format("the prompt has {} tokens, which fills the request's max_context of {} tokens and leaves no "
                       "room to generate; shorten the prompt to at most {} tokens",
                       tokens, limit, limit - 1);
  };
  auto first = engine->generate_with_pipeline_callbacks(execution({3, 1}, 100), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error().render();  // session 1 holds [3, 1, 2, 2]
  pipeline::PipelineRuntime& rt = *st.workflow;
  const auto conversation = *rt.committed.states.at({"1", "conversation"}).to_vec_i64();
  const uint64_t turns = rt.turn_serial;
  const auto sessions = st.workflow_sessions;
  auto unchanged = [&] {
    EXPECT_EQ(rt.turn_serial, turns);
    EXPECT_EQ(*rt.committed.states.at({"1", "conversation"}).to_vec_i64(), conversation);
    EXPECT_EQ(st.workflow_sessions, sessions);
    EXPECT_EQ(st.session_counter.load(), 1u);
    EXPECT_EQ(st.scheduler->running_count() + st.scheduler->waiting_count(), 0u);
  };
  // A fresh session: the prompt alone, through both entries.
  for (uint64_t limit : {2u, 1u}) {
    auto direct = engine->generate_with_pipeline_callbacks(execution({3, 1}, limit), ToolCallPolicy{}, nullptr, nullptr);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().render(), refusal(2, limit));
    GenerateOptions o;
    o.prompt = Prompt::from_tokens({3, 1});
    o.max_new_tokens = 2;
    o.max_context = limit;
    auto plain = engine->generate(std::move(o));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().render(), refusal(2, limit));
    unchanged();
  }
  // A further turn of session 1: its four tokens come ahead of the prompt.
  auto further = engine->run_in_workflow_session(1, execution({5}, 5), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_FALSE(further);
  EXPECT_EQ(further.error().render(), refusal(5, 5));
  unchanged();
  auto room = engine->run_in_workflow_session(1, execution({5}, 6), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(room) << room.error().render();
  EXPECT_FALSE(room->token_ids.empty());
}

// A package that publishes tokens but carries no session state cannot
// continue a session.
TEST(WorkflowEngine, APackageWithoutCarriedSessionStateHasNoSessions) {
  velk::testing::TempDir dir{"corvane_workflow_no_session"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  auto engine = Engine::load_on_owner_thread((dir.path() / "pipe").string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  pipeline::WorkflowExecution e;
  e.options.max_new_tokens = 1;
  e.prompt.tokens = {1, 2};
  EXPECT_EQ(engine->run_in_workflow_session(1, std::move(e), ToolCallPolicy{}, nullptr, nullptr).error().render(),
            pipeline::refusal_message(pipeline::NoSessionState{}));
}

// The end-of-sequence ids a workflow turn binds follow the decoder road's
// rule: documents before v1.2 fall back on the tokenizer's ids (9 here, from
// generation_config.json), later ones do not, and a request's own ids merge
// over either.
TEST(WorkflowEngine, EndOfSequenceIdsFollowTheDecoderRule) {
  velk::testing::TempDir dir{"corvane_workflow_eos"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/workflow_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  struct Case {
    const char* package;
    std::optional<uint32_t> extra;
    std::vector<uint32_t> own;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"eos_echo_v1_1", std::nullopt, {}, "[9]"},
      {"eos_echo_v1_1", 7, {}, "[7]"},
      {"eos_echo_v1_1", 7, {3, 4}, "[3, 4, 7]"},
      {"eos_echo_v1_8", 7, {}, "[7]"},
      {"eos_echo_v1_8", std::nullopt, {3}, "[3]"},
      {"eos_echo_v1_8", std::nullopt, {}, "required workflow package input 'eos' was not supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.package, c.extra.value_or(0), fmt::join(c.own, ",")));
    auto engine = Engine::load_on_owner_thread((dir.path() / c.package).string(), EngineConfig{});
    ASSERT_TRUE(engine) << engine.error().render();
    GenerateOptions o;
    o.prompt = Prompt::from_tokens({1});
    o.max_new_tokens = 1;
    o.eos_token_id = c.extra;
    o.eos_token_ids = c.own;
    auto r = engine->generate(std::move(o));
    EXPECT_EQ(r ? fmt::format("[{}]", fmt::join(r->token_ids, ", ")) : r.error().render(), c.want);
  }
}

// A candidate-tree package under a request-scoped generation control: a
// cancellation observed mid-tree aborts the whole turn to its committed
// baseline (nothing published, nothing committed, the next turn unaffected);
// one requested after the commit only stops the delivery.
TEST(WorkflowEngine, CandidateTreeCancellationKeepsTheCommittedBaseline) {
  velk::testing::TempDir dir{"corvane_candidate_tree"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/candidate_tree_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  std::ifstream in(dir.path() / "reference.json");
  const auto ref = nlohmann::json::parse(in);
  const auto prompt = ref["prompt"].get<std::vector<uint32_t>>();
  const auto greedy = ref["greedy"].get<std::vector<uint32_t>>();
  const std::vector<uint32_t> first5(greedy.begin(), greedy.begin() + 5);
  // The verifier of this package keeps a record of the accepted path as a
  // rollback participant, published as "history" after the seed 7.
  auto engine = Engine::load_on_owner_thread((dir.path() / "tree_history").string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  pipeline::PipelineRuntime& rt = *engine->state().workflow;
  {
    pipeline::WorkflowExecution raw;
    raw.prompt.tokens = prompt;
    sampling::GenerateOptions o;
    o.max_new_tokens = 2;
    EXPECT_EQ(pipeline::run_workflow_generation(rt, o, nullptr, std::move(raw), nullptr, nullptr, nullptr).error().render(),
              "run_workflow_generation cannot execute a canonical candidate-tree package directly: raw "
              "pipeline/component APIs cannot preserve target-verified accepted-path state and output semantics. Use "
              "Engine generation/session generation so the transaction-owned candidate-tree driver runs proposer, "
              "verifier, accepted-path recomputation, atomic commit, and publication.");
    EXPECT_EQ(rt.turn_serial, 0u);
  }
  auto history = [&]() -> std::vector<int64_t> {
    for (const auto& r : rt.last_published)
      if (r.output == "history" && r.payload) return *r.payload->to_vec_i64();
    return {};
  };
  std::vector<int64_t> recorded{7};
  recorded.insert(recorded.end(), greedy.begin(), greedy.begin() + 5);
  auto request = [&](std::shared_ptr<pipeline::GenerationControl> control) {
    pipeline::WorkflowExecution e;
    e.options.max_new_tokens = 5;
    e.options.temperature = 0.0f;
    e.options.greedy = true;
    e.prompt.tokens = prompt;
    e.generation_control = std::move(control);
    return e;
  };
  auto done = engine->generate_with_pipeline_callbacks(request(nullptr), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(done->token_ids, first5);
  // Only the committed path reached the participant, step by step.
  EXPECT_EQ(history(), recorded);
  const uint64_t steps = rt.hosted_invocation_counts.at("corvane.speculative-block");
  EXPECT_LT(steps, 5u) << "the drafter's trees are accepted several tokens at a time";
  const auto published = rt.last_published.size();

  // Cancelled at the second verifier: the turn aborts, nothing is published.
  auto control = std::make_shared<pipeline::GenerationControl>();
  int verifiers = 0;
  std::vector<pipeline::CancellationPoint> seen;
  control->checkpoint = [&](pipeline::CancellationPoint p) -> decode::BoxedStatus {
    seen.push_back(p);
    if (p == pipeline::CancellationPoint::AfterVerifier) ++verifiers;
    return {};
  };
  control->is_cancelled = [&] { return verifiers >= 2; };
  auto cancelled = engine->generate_with_pipeline_callbacks(request(control), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().render(),
            "candidate-tree generation cancelled after verifier execution; the admitted turn aborted to its explicit "
            "committed baseline");
  EXPECT_EQ(control->state.load(), 1);
  EXPECT_EQ(seen.front(), pipeline::CancellationPoint::BeforeProposer);
  EXPECT_TRUE(rt.last_published.empty());
  EXPECT_TRUE(rt.committed.states.empty());
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(rt.hosted_invocation_counts.at("corvane.speculative-block"), steps);
  auto again = engine->generate_with_pipeline_callbacks(request(nullptr), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->token_ids, first5);
  EXPECT_EQ(rt.last_published.size(), published);
  EXPECT_EQ(history(), recorded);

  // At the semantic commit: the checkpoint's failure carries the host's
  // context, a cancellation aborts like any other; neither publishes.
  for (const bool fails : {true, false}) {
    auto at_commit = std::make_shared<pipeline::GenerationControl>();
    auto reached = std::make_shared<bool>(false);
    at_commit->checkpoint = [fails, reached](pipeline::CancellationPoint p) -> decode::BoxedStatus {
      *reached = p == pipeline::CancellationPoint::BeforeSemanticCommit;
      if (fails && *reached) return tl::unexpected(BoxedError::text("hook down"));
      return {};
    };
    at_commit->is_cancelled = [reached] { return *reached; };
    auto refused = engine->generate_with_pipeline_callbacks(request(at_commit), ToolCallPolicy{}, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              fails ? "candidate-tree checkpoint failed before semantic commit: hook down"
                    : "candidate-tree generation cancelled before semantic commit; the admitted turn aborted to its "
                      "explicit committed baseline");
    EXPECT_EQ(at_commit->state.load(), fails ? 0 : 1);
    EXPECT_TRUE(rt.last_published.empty());
    EXPECT_TRUE(history().empty());
  }

  // Cancelled only at output publication: the commit stands, delivery stops
  // before the first callback; without a sink the result comes back.
  auto late = [] {
    auto c = std::make_shared<pipeline::GenerationControl>();
    auto at_publication = std::make_shared<bool>(false);
    c->checkpoint = [at_publication](pipeline::CancellationPoint p) -> decode::BoxedStatus {
      *at_publication = p == pipeline::CancellationPoint::BeforeOutputPublication;
      return {};
    };
    c->is_cancelled = [at_publication] { return *at_publication; };
    return c;
  };
  int delivered = 0;
  StreamCallback sink = [&](const TokenEvent&) -> tl::expected<void, BoxedError> {
    ++delivered;
    return {};
  };
  auto late_control = late();
  auto undelivered = engine->generate_with_pipeline_callbacks(request(late_control), ToolCallPolicy{}, nullptr, &sink);
  ASSERT_FALSE(undelivered);
  EXPECT_EQ(undelivered.error().render(),
            "candidate-tree output delivery failed after semantic commit for 5 token(s); committed state remains durable "
            "and this partial delivery will not be replayed automatically: delivery was cancelled before the first "
            "callback");
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(late_control->state.load(), 3);
  auto committed = pipeline::read_canonical_tokens(rt.last_published, "tokens");
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, first5);
  auto quiet = engine->generate_with_pipeline_callbacks(request(late()), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(quiet) << quiet.error().render();
  EXPECT_EQ(quiet->token_ids, first5);

  // The context bound cuts the accepted path; a prompt that already reaches
  // it is refused before any turn.
  auto bounded = request(nullptr);
  bounded.options.max_context = prompt.size() + 3;
  auto cut = engine->generate_with_pipeline_callbacks(std::move(bounded), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_TRUE(cut) << cut.error().render();
  EXPECT_EQ(cut->token_ids, std::vector<uint32_t>(greedy.begin(), greedy.begin() + 3));
  EXPECT_EQ(finish_reason_name(cut->finish_reason), "length");
  const uint64_t turns = rt.turn_serial;
  auto full = request(nullptr);
  full.options.max_context = prompt.size();
  auto refused = engine->generate_with_pipeline_callbacks(std::move(full), ToolCallPolicy{}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            fmt::format("the prompt has {0} tokens, which fills the request's max_context of {0} tokens and leaves no "
                        "room to generate; shorten the prompt to at most {1} tokens",
                        prompt.size(), prompt.size() - 1));
  EXPECT_EQ(rt.turn_serial, turns);

  // A sink that fails on the second token names it; one callback succeeded.
  StreamCallback failing = [&](const TokenEvent&) -> tl::expected<void, BoxedError> {
    if (++delivered == 2) return tl::unexpected(BoxedError::text("stop"));
    return {};
  };
  delivered = 0;
  auto broken = engine->generate_with_pipeline_callbacks(request(nullptr), ToolCallPolicy{}, nullptr, &failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().render(),
            "candidate-tree output delivery failed after semantic commit for 5 token(s); committed state remains durable "
            "and this partial delivery will not be replayed automatically: callback failed at token 1: stop");
}


// The first four greedy tokens spell a tool call, which the first tree step
// accepts at once: the request's tool policy sees them before the commit.
TEST(WorkflowEngine, CandidateTreeToolCallsAreObservedBeforeTheCommit) {
  velk::testing::TempDir dir{"corvane_candidate_tree_tools"};
  auto run = velk::testing::run_fixture_generator("tests/fixtures/candidate_tree_packages.py", dir.path());
  VELK_REQUIRE_FIXTURES(run);
  ToolCallPackage pkg(dir.path(), "tree");
  auto engine = Engine::load_on_owner_thread(pkg.package.string(), EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().render();
  auto generate = [&](ToolCallPolicy policy, uint64_t tokens = 4) { return pkg.generate(*engine, policy, tokens); };
  auto r = generate({ToolCallPolicyKind::Required, ""});
  pkg.expect_the_tool_call(r);
  auto refused = generate({ToolCallPolicyKind::Function, "search"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().render().find("function search was required, but parsed function name(s) were {\"lookup\"}"),
            std::string::npos)
      << refused.error().render();
  // Nothing of the refused turn stayed: the next one commits as before.
  auto again = generate({ToolCallPolicyKind::Required, ""});
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->token_ids, r->token_ids);
}

}  // namespace
}  // namespace corvane::engine
