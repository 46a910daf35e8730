// Generation over a workflow under the token-policy host: a scripted decode
// core stands in for the engine's, so the host's order rule, its ports, the
// context limit, the live sink and the agreement of the two token streams
// are seen without a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvane/engine/pipeline/generation.h"
#include "corvane/metadata/reader.h"
#include "corvane/metadata/schema_workflow.h"

namespace corvane::engine::pipeline {
namespace {

namespace sc = metadata::schema;
using Kind = sampling::FinishReason::Kind;

// A decoder step and a token policy in one loop; the decoder's cache is a
// runtime-managed cell that only the host's decode core carries.
constexpr std::string_view kDecoderLoop = R"(
manifest: {}
inputs:
  prompt: {contract: {dtype: int64, shape: [1, n]}, role: {kind: runtime, version: "1.0", role: prompt_tokens}, source: {kind: request}}
  max_new_tokens: {contract: {dtype: int64, shape: []}, role: {kind: runtime, version: "1.0", role: max_output_tokens}, source: {kind: request}}
  start: {contract: {dtype: bool, shape: [1]}, role: {kind: opaque}, source: {kind: literal}, required: false, default: true}
  empty_kv: {contract: {dtype: float32, shape: [1]}, role: {kind: opaque}, source: {kind: literal}, required: false, default: [0.0]}
outputs:
  tokens: {contract: {dtype: int64, shape: [1, k]}, role: tokens, stage: post_adapter, family: {kind: materialized}}
components:
  decoder:
    implementation: {kind: binding}
    ports:
      inputs: {input_ids: {dtype: int64, shape: [1, n]}, past: {dtype: float32, shape: [1]}}
      outputs: {logits: {dtype: float32, shape: [1, 8]}, present: {dtype: float32, shape: [1]}}
    contract: {id: corvane.autoregressive-decode, version: "1"}
  policy:
    implementation: {kind: binding}
    ports:
      inputs: {logits: {dtype: float32, shape: [1, 8]}}
      outputs: {token: {dtype: int64, shape: [1, 1]}, active: {dtype: bool, shape: [1]}, done: {dtype: bool, shape: [1]}}
    contract: {id: corvane.token-policy, version: "1"}
state:
  kv: {contract: {dtype: float32, shape: [1]}, scope: invocation, initializer: empty_kv, recurrence: {kind: invariant}, management: runtime}
  active: {contract: {dtype: bool, shape: [1]}, scope: invocation, initializer: start, recurrence: {kind: invariant}}
steps:
  - kind: loop
    steps:
      - {kind: invoke, component: decoder, inputs: {input_ids: prompt, past: kv}, outputs: {logits: logits, present: kv_next}}
      - {kind: invoke, component: policy, inputs: {logits: logits}, outputs: {token: token, active: active_next, done: done}}
      - {kind: emit, value: token, output: tokens, mode: append, when: active}
    continue_when: active
    max_iterations: max_new_tokens
    termination: predicate
    carried: [{cell: kv, initial: empty_kv, next: kv_next}, {cell: active, initial: start, next: active_next}]
)";

// Commits the scripted tokens in order; `eos` ends generation.
class ScriptedCore : public DecodeCore {
 public:
  // `prompt` is the prompt's length in tokens, not a token; the fixture's prompt has three, hence
  // the 3 passed by the tests.
  ScriptedCore(std::vector<uint32_t> script, uint32_t eos, uint64_t prompt) : script_(std::move(script)), eos_(eos), length_(prompt) {}
  // Produces no scores, just a count, so a test can tell how many forward passes the host asked
  // for.
  BoxedStatus next_logits() override {
    ++passes;
    return {};
  }
  Boxed<Committed> commit_token() override {
    // The number of tokens committed so far is the position in the script. Running past the end
    // makes at() throw, so a host that commits too often cannot go unnoticed.
    const uint32_t token = script_.at(committed_.size());
    committed_.push_back(token);
    ++length_;
    Committed c{token, std::nullopt};
    // The core reports an end for the eos token alone; budget and context limits have to come from
    // its caller.
    if (token == eos_) c.finish = sampling::FinishReason{Kind::EosToken, 0, {}};
    return c;
  }
  uint64_t sequence_length() const override { return length_; }
  const std::vector<uint32_t>& committed_tokens() const override { return committed_; }
  // An arbitrary fixed value that the tests look for in the generation result.
  uint64_t prefix_cache_hit_len() const override { return 2; }
  uint64_t passes = 0;

 private:
  std::vector<uint32_t> script_;
  uint32_t eos_;
  // Starts at the prompt length and grows by one per commit, so it is what a context limit is
  // measured against.
  uint64_t length_;
  std::vector<uint32_t> committed_;
};

// Gives each test a freshly prepared runtime for kDecoderLoop and one helper that runs a turn on
// it.
class PolicyHosted : public ::testing::Test {
 protected:
  void SetUp() override {
    // The asserts stop the setup at the first failure, so the spec is not moved from, nor the
    // runtime dereferenced, after an error.
    auto spec = metadata::read_yaml_text(kDecoderLoop, sc::kWorkflow);
    ASSERT_TRUE(spec) << spec.error().text();
    auto rt = prepare_workflow_runtime("decoder", std::move(*spec), load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
    ASSERT_TRUE(rt) << rt.error().render();
    runtime = std::move(*rt);
  }
  // The sink and the tool decoder are borrowed for the call. A missing `limit` means no context
  // limit, which leaves the core's finish or `max_tokens` to end the turn.
  Boxed<WorkflowGeneration> generate(DecodeCore& core, std::optional<uint64_t> limit, uint64_t max_tokens,
                                     const TokenSink* sink = nullptr, StagedToolDecoder* tools = nullptr) {
    sampling::GenerateOptions o;
    o.max_new_tokens = max_tokens;
    return run_policy_hosted_generation(*runtime, core, {1, 2, 3}, limit, o, nullptr, tools, sink);
  }
  std::unique_ptr<PipelineRuntime> runtime;
};

TEST_F(PolicyHosted, TheLoopRunsDecodeThenPolicyAndEndsWhereTheCoreSays) {
  std::vector<std::string> events;
  TokenSink sink = [&](const std::string&, uint32_t token, const sampling::FinishReason* finish) -> BoxedStatus {
    // A trailing "!" marks the call that carried a finish reason, so the list shows both the token
    // order and where the end was announced.
    events.push_back(fmt::format("{}{}", token, finish ? "!" : ""));
    return {};
  };
  // Token 7 is the eos, so the turn ends on the third commit and the scripted 8 stays unused.
  ScriptedCore core({5, 6, 7, 8}, 7, 3);
  auto r = generate(core, std::nullopt, 10, &sink);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(r->finish_reason.kind, Kind::EosToken);
  EXPECT_EQ(r->prefix_cache_hit_len, 2u);
  EXPECT_EQ(core.passes, 3u);
  // The host streamed live; nothing is sent twice.
  EXPECT_EQ(events, (std::vector<std::string>{"5", "6", "7!"}));

  // The budget and the context limit end it too.
  ScriptedCore budget({5, 6, 7, 8}, 99, 3);
  // The eos 99 is not in the script, so the budget of two is what stops this run.
  r = generate(budget, std::nullopt, 2);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(r->finish_reason.kind, Kind::MaxTokens);
  ScriptedCore limited({5, 6, 7, 8}, 99, 3);
  // The prompt holds 3 tokens and the limit is 5, which leaves room for two: 3 + 2 = 5. The budget
  // of 10 is not reached, so the reason is Length.
  r = generate(limited, 5, 10);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(r->finish_reason.kind, Kind::Length);
  // At the limit already no turn runs.
  ScriptedCore full({5}, 99, 3);
  // A limit equal to the prompt length leaves no room. The turn still succeeds, with an empty
  // token list and no forward pass.
  r = generate(full, 3, 10);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(r->token_ids.empty());
  EXPECT_EQ(r->finish_reason.kind, Kind::Length);
  EXPECT_EQ(full.passes, 0u);
}

TEST_F(PolicyHosted, ASinkThatFailsEndsTheTurnWithItsError) {
  int calls = 0;
  TokenSink sink = [&](const std::string&, uint32_t, const sampling::FinishReason*) -> BoxedStatus {
    // The first token is accepted and the second call fails, so the count of 2 below shows that
    // the sink is not called again after its error.
    if (++calls == 2) return decode::boxed("caller cancelled");
    return {};
  };
  ScriptedCore core({5, 6, 7, 8}, 99, 3);
  auto r = generate(core, std::nullopt, 10, &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "caller cancelled");
  EXPECT_EQ(calls, 2);
  // A failed turn must not leave outputs behind on the runtime, since the caller got an error
  // instead of a result.
  EXPECT_TRUE(runtime->last_published.empty());
}

// Token 42 completes a call; token 13 breaks the protocol.
class ScriptedTools : public StagedToolDecoder {
 public:
  // Ids ahead of a 13 are already recorded when the error returns, so undoing a failed turn
  // depends on the checkpoint.
  BoxedStatus observe(std::span<const uint32_t> ids) override {
    for (uint32_t id : ids) {
      if (id == 13) return decode::boxed("bad envelope");
      seen.push_back(id);
    }
    return {};
  }
  // Keeps the label, which lets a test see at which point of the turn the decoder was finished,
  // and how often.
  Boxed<std::optional<ToolCalls>> finish(std::string_view label) override {
    labels.emplace_back(label);
    return parsed_calls();
  }
  // Derived from `seen` on each call, so restoring a checkpoint also takes back a call that was
  // completed after it.
  std::optional<ToolCalls> parsed_calls() const override {
    if (std::find(seen.begin(), seen.end(), 42u) == seen.end()) return std::nullopt;
    return ToolCalls{{"call_0", "lookup", "{}"}};
  }
  void store_checkpoint() override { slot = seen; }
  void restore_checkpoint() override {
    // Restoring empties the slot, so a second restore without a new store changes nothing.
    if (slot) seen = *std::exchange(slot, std::nullopt);
  }
  void discard_checkpoint() override { slot.reset(); }
  std::vector<uint32_t> seen;
  // Empty means that no checkpoint is held. A stored empty history is a different state, hence the
  // optional around the vector.
  std::optional<std::vector<uint32_t>> slot;
  std::vector<std::string> labels;
};

TEST_F(PolicyHosted, ToolCallsEndTheTurnAtItsSemanticCommit) {
  std::vector<std::string> events;
  TokenSink sink = [&](const std::string&, uint32_t token, const sampling::FinishReason* finish) -> BoxedStatus {
    events.push_back(fmt::format("{}{}", token, finish ? "!" : ""));
    return {};
  };
  ScriptedTools tools;
  // The core ends with its eos at 7, yet the expected reason is ToolCalls: a parsed call takes the
  // place of the core's own reason.
  ScriptedCore core({5, 42, 7}, 7, 3);
  auto r = generate(core, std::nullopt, 10, &sink, &tools);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->finish_reason.kind, Kind::ToolCalls);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "lookup");
  // One label proves that the decoder was finished once, and at the commit rather than at a limit.
  EXPECT_EQ(tools.labels, std::vector<std::string>{"semantic commit"});
  EXPECT_FALSE(tools.slot) << "the commit discards the decoder's checkpoint";
  // With a decoder the tokens reach the sink only after the commit.
  EXPECT_EQ(events, (std::vector<std::string>{"5", "42", "7!"}));

  // A protocol failure aborts the turn and puts the decoder back.
  ScriptedTools broken;
  // A history from before the turn lets the test tell a restore from a plain reset: 5 is observed
  // first and then 13 fails, and the history must be {1} again, neither {1, 5} nor empty.
  broken.seen = {1};
  events.clear();
  ScriptedCore bad({5, 13, 7}, 7, 3);
  r = generate(bad, std::nullopt, 10, &sink, &broken);
  ASSERT_FALSE(r);
  // The host puts the stage that failed in front of the decoder's own message.
  EXPECT_EQ(r.error().render(), "observe staged generated output before output publication: bad envelope");
  EXPECT_EQ(broken.seen, std::vector<uint32_t>{1});
  // The 5 was observed without trouble but was still held back, so the aborted turn shows the
  // caller no tokens.
  EXPECT_TRUE(events.empty());

  // At the context limit the decoder is finished there.
  ScriptedTools at_limit;
  // Seeding 42 makes a call available although no token is generated. The core's script is empty,
  // so a commit would throw instead of passing by accident.
  at_limit.seen = {42};
  ScriptedCore full({}, 7, 3);
  r = generate(full, 3, 10, nullptr, &at_limit);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->finish_reason.kind, Kind::ToolCalls);
  EXPECT_EQ(at_limit.labels, std::vector<std::string>{"context-limit boundary"});
}

// Covers the two refusals of run_workflow_generation when a tool decoder is given: together with a
// host, and without one when there is no tokenizer.
TEST_F(PolicyHosted, OneObserverPerTurnAndItNeedsTheTokenizer) {
  ScriptedTools tools;
  ScriptedCore core({5}, 5, 3);
  TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
  sampling::GenerateOptions o;
  o.max_new_tokens = 1;
  // Builds a new execution for each run, so the second refusal does not depend on what the first
  // did with its request.
  auto request = [] {
    WorkflowExecution e;
    e.prompt.tokens = {1};
    return e;
  };
  auto r = run_workflow_generation(*runtime, o, nullptr, request(), &host, &tools, nullptr);
  EXPECT_EQ(r.error().render(),
            "a decode core owns staged-output observation; a second observer host would duplicate parser authority");
  r = run_workflow_generation(*runtime, o, nullptr, request(), nullptr, &tools, nullptr);
  EXPECT_EQ(r.error().render(), "tool-call output observation requires the package tokenizer for canonical decode");
}

// Drives the host directly, without a loop around it, because a valid workflow would not produce
// the orders refused here.
TEST(TokenPolicyHost, OrderRefusalsAndPorts) {
  ScriptedCore core({5, 6}, 6, 3);
  TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
  Values values;
  const Bindings none;
  // Both invocations share `values`, so what the policy step writes can be read back from it
  // below.
  HostedInvocation decode_step{"corvane.autoregressive-decode", "decoder", none, none, values};
  // Maps each policy port to the name its value is stored under. The names differ from the ports
  // on purpose, so a host that stored by port name would fail the lookups.
  const Bindings ports{{"done", "d"}, {"token", "t"}, {"active", "a"}, {"cache_lengths", "c"}, {"accepted_len", "n"}};
  HostedInvocation policy_step{"corvane.token-policy", "policy", none, ports, values};
  // Flattens a result to its message, with an empty string for success, so one comparison checks
  // both the outcome and the text.
  auto err = [](const Boxed<HostedResult>& r) { return r ? std::string() : r.error().render(); };
  // The refusal comes before any commit: the policy step that succeeds later still yields 5, the
  // first scripted token.
  EXPECT_EQ(err(host.invoke_hosted(policy_step)),
            "the generation loop applied its token policy before any decoder forward pass produced logits");
  ASSERT_EQ(err(host.invoke_hosted(decode_step)), "");
  // The refused second pass leaves the first one pending, which is why the policy step right after
  // it is accepted.
  EXPECT_EQ(err(host.invoke_hosted(decode_step)),
            "the generation loop ran two decoder forward passes without applying its token policy between them; the "
            "second pass's scores would replace the first's unread");
  ASSERT_EQ(err(host.invoke_hosted(policy_step)), "");
  EXPECT_EQ(*values.at("t").to_vec_i64(), std::vector<int64_t>{5});
  EXPECT_EQ(values.at("t").shape(), (Shape{1, 1}));
  // The cache length is the sequence length after the commit: 3 prompt tokens plus 1.
  EXPECT_EQ(*values.at("c").to_vec_i64(), std::vector<int64_t>{4});
  // One policy step accepts one token, whatever the length of the sequence so far.
  EXPECT_EQ(*values.at("n").to_vec_i64(), std::vector<int64_t>{1});
  EXPECT_EQ(*values.at("a").to_vec_bool(), std::vector<bool>{true});
  ASSERT_EQ(err(host.invoke_hosted(decode_step)), "");
  // The second commit takes 6, the eos, so the done port turns true and the host keeps the finish
  // reason.
  ASSERT_EQ(err(host.invoke_hosted(policy_step)), "");
  EXPECT_EQ(*values.at("d").to_vec_bool(), std::vector<bool>{true});
  EXPECT_EQ(host.finish_state()->kind, Kind::EosToken);
  // Three policy invocations were made and one was refused; the count covers the two that
  // succeeded.
  EXPECT_EQ(host.invocation_counts().at("corvane.token-policy"), 2u);
  // A port the policy executor does not produce is refused after the commit.
  const Bindings logits{{"logits", "l"}};
  HostedInvocation odd{"corvane.token-policy", "policy", none, logits, values};
  ScriptedCore more({9}, 99, 3);
  TokenPolicyHost other(more, nullptr, std::nullopt, nullptr, nullptr);
  ASSERT_EQ(err(other.invoke_hosted(decode_step)), "");
  EXPECT_EQ(err(other.invoke_hosted(odd)),
            "the token policy declares output port 'logits', which this runtime's policy executor does not produce");
  // The error does not roll the core back, so the token stays committed even though its port could
  // not be delivered.
  EXPECT_EQ(more.committed_tokens(), std::vector<uint32_t>{9});
  HostedInvocation foreign{"acme.other", "x", none, none, values};
  // A contract that the host does not know is no error: the call succeeds and reports itself as
  // not handled.
  EXPECT_FALSE(other.invoke_hosted(foreign)->handled);
}

TEST(TokenStreams, AgreementNamesBothLists) {
  EXPECT_TRUE(compare_token_streams("tokens", {1, 2}, {1, 2}));
  // A matching prefix is not enough; the streams must also have the same length.
  auto r = compare_token_streams("tokens", {1, 2}, {1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "the workflow emitted [1, 2] into 'tokens' while the decode core committed [1, 2, 3]; the declared token "
            "stream and the generated one must be the same stream");
  EXPECT_EQ(compare_token_streams("tokens", {}, {4}).error().render(),
            "the workflow emitted [] into 'tokens' while the decode core committed [4]; the declared token stream and "
            "the generated one must be the same stream");
}

// The expectations show state 0 as the start, 1 as cancelled and 2 as the semantic commit begun; 2
// and 3 both refuse another commit.
TEST(GenerationControlCommit, StatesCallbacksAndRefusals) {
  int calls = 0;
  GenerationControl plain;
  // True means the commit may go ahead. Without callbacks nothing can object, and the state moves
  // from 0 to 2.
  EXPECT_EQ(begin_semantic_commit(plain).value(), true);
  EXPECT_EQ(plain.state.load(), 2);
  for (uint8_t from : {2, 3}) {
    GenerationControl c;
    c.state = from;
    c.checkpoint = [&](CancellationPoint) -> BoxedStatus { ++calls; return {}; };
    EXPECT_EQ(begin_semantic_commit(c).error().render(),
              fmt::format("generation control cannot begin a second semantic commit from state {}", from));
  }
  GenerationControl cancelled;
  // An earlier cancellation gives false, not an error. `calls` is still 0 after this and the
  // refusals above, so the checkpoint is not consulted once the state has left 0.
  cancelled.state = 1;
  cancelled.checkpoint = [&](CancellationPoint) -> BoxedStatus { ++calls; return {}; };
  EXPECT_EQ(begin_semantic_commit(cancelled).value(), false);
  EXPECT_EQ(calls, 0);

  GenerationControl asked;
  CancellationPoint seen{};
  asked.checkpoint = [&](CancellationPoint p) -> BoxedStatus { seen = p; return {}; };
  asked.is_cancelled = [] { return true; };
  // Here the cancellation is found during the call: the checkpoint runs with its point,
  // is_cancelled answers true, and the state ends at 1 instead of 2.
  EXPECT_EQ(begin_semantic_commit(asked).value(), false);
  EXPECT_EQ(seen, CancellationPoint::BeforeSemanticCommit);
  EXPECT_EQ(asked.state.load(), 1);

  GenerationControl failing;
  failing.checkpoint = [](CancellationPoint) -> BoxedStatus { return decode::boxed("stop here"); };
  EXPECT_EQ(begin_semantic_commit(failing).error().render(), "stop here");
  // An error from the checkpoint is not a cancellation, so the state reads 0 and not 1.
  EXPECT_EQ(failing.state.load(), 0);
  EXPECT_EQ(output_checkpoint(failing).error().render(), "stop here");

  GenerationControl quiet;
  // The answer has the opposite sense to begin_semantic_commit: false means that no cancellation
  // was found and output may continue.
  EXPECT_EQ(output_checkpoint(quiet).value(), false);
  EXPECT_EQ(quiet.state.load(), 0);
  // The earlier call left this control at 1. Going back to 0 makes the next answer depend on
  // is_cancelled rather than on the recorded state.
  asked.state = 0;
  EXPECT_EQ(output_checkpoint(asked).value(), true);
  EXPECT_EQ(seen, CancellationPoint::BeforeOutputPublication);
  // output_checkpoint reports the cancellation but does not record it, whereas
  // begin_semantic_commit moved the same control to 1.
  EXPECT_EQ(asked.state.load(), 0);
}

}  // namespace
}  // namespace corvane::engine::pipeline
