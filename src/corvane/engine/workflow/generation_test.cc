// Generation over a workflow under the token-policy host: a scripted decode
// core stands in for the engine's, so the host's order rule, its ports, the
// context limit, the live sink and the agreement of the two token streams
// are seen without a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvane/engine/workflow/engine_errors.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/workflow/per_token_drive.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_workflow.h"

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
  // `prompt` is the number of prompt tokens, not their ids: the sequence length starts there and
  // grows with each commit.
  ScriptedCore(std::vector<uint32_t> script, uint32_t eos, uint64_t prompt) : script_(std::move(script)), eos_(eos), length_(prompt) {}
  // Scores are not modelled; counting the passes is enough to show how often the loop asked for
  // one.
  BoxedStatus next_logits() override {
    ++passes;
    return {};
  }
  Boxed<Committed> commit_token() override {
    // The number of committed tokens is the position in the script. A loop that runs past the
    // script makes at() throw, so an overrun cannot go unnoticed.
    const uint32_t token = script_.at(committed_.size());
    committed_.push_back(token);
    ++length_;
    Committed c{token, std::nullopt};
    // The end token itself is committed and counted before the finish is reported, so it appears
    // in the generated ids.
    if (token == eos_) c.finish = sampling::FinishReason{Kind::EosToken, 0, {}};
    return c;
  }
  uint64_t sequence_length() const override { return length_; }
  const std::vector<uint32_t>& committed_tokens() const override { return committed_; }
  // A fixed non-zero value, so that a test can tell a forwarded count from the default of 0.
  uint64_t prefix_cache_hit_len() const override { return 2; }
  uint64_t passes = 0;

 private:
  std::vector<uint32_t> script_;
  uint32_t eos_;
  uint64_t length_;
  std::vector<uint32_t> committed_;
};

// Builds a fresh runtime from the decoder loop for each test. A test may run several generations
// on it, each with its own core.
class PolicyHosted : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spec = metadata::read_yaml_text(kDecoderLoop, sc::kWorkflow);
    ASSERT_TRUE(spec) << spec.error().text();
    auto rt = prepare_workflow_runtime("decoder", std::move(*spec), load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
    ASSERT_TRUE(rt) << rt.error().render();
    runtime = std::move(*rt);
  }
  // The prompt has 3 tokens, which is why the cores in these tests start at length 3. There is no
  // tokenizer, so texts and sink pieces are empty and only ids are compared.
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
    // The "!" marks an event that carried a finish reason, so the expected lists also show which
    // token it came with.
    events.push_back(fmt::format("{}{}", token, finish ? "!" : ""));
    return {};
  };
  // The script goes on after the end token 7, so a loop that failed to stop there would return 8
  // as well.
  ScriptedCore core({5, 6, 7, 8}, 7, 3);
  auto r = generate(core, std::nullopt, 10, &sink);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(r->finish_reason.kind, Kind::EosToken);
  EXPECT_EQ(r->prefix_cache_hit_len, 2u);
  // One pass per token: none is run after the token that finished.
  EXPECT_EQ(core.passes, 3u);
  // The host streamed live; nothing is sent twice.
  EXPECT_EQ(events, (std::vector<std::string>{"5", "6", "7!"}));

  // The budget and the context limit end it too.
  ScriptedCore budget({5, 6, 7, 8}, 99, 3);
  // The end token 99 is not in the script, so only the budget of 2 can stop the loop, and the
  // reason is MaxTokens.
  r = generate(budget, std::nullopt, 2);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(r->finish_reason.kind, Kind::MaxTokens);
  ScriptedCore limited({5, 6, 7, 8}, 99, 3);
  // The length goes 3, 4, 5 and meets the limit after two tokens. The budget of 10 is far from
  // used, so the reason is Length and not MaxTokens.
  r = generate(limited, 5, 10);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token_ids, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(r->finish_reason.kind, Kind::Length);
  // At the limit already no turn runs.
  ScriptedCore full({5}, 99, 3);
  // Prompt length and limit are both 3, so the early return is taken and the core is never asked
  // for a pass.
  r = generate(full, 3, 10);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(r->token_ids.empty());
  EXPECT_EQ(r->finish_reason.kind, Kind::Length);
  EXPECT_EQ(full.passes, 0u);
}

// Covers a caller that cancels through its callback while tokens are streamed live.
TEST_F(PolicyHosted, ASinkThatFailsEndsTheTurnWithItsError) {
  int calls = 0;
  TokenSink sink = [&](const std::string&, uint32_t, const sampling::FinishReason*) -> BoxedStatus {
    if (++calls == 2) return decode::boxed("caller cancelled");
    return {};
  };
  ScriptedCore core({5, 6, 7, 8}, 99, 3);
  auto r = generate(core, std::nullopt, 10, &sink);
  ASSERT_FALSE(r);
  // The sink's message arrives without any added context, so callers can recognise their own
  // error.
  EXPECT_EQ(r.error().render(), "caller cancelled");
  EXPECT_EQ(calls, 2);
  // The second token was already committed by the core, but the aborted turn publishes nothing.
  EXPECT_TRUE(runtime->last_published.empty());
}

// Token 42 completes a call; token 13 breaks the protocol.
class ScriptedTools : public StagedToolDecoder {
 public:
  // Ids ahead of a 13 in the same batch stay in `seen` even though the call fails, so undoing them
  // takes a restored checkpoint.
  BoxedStatus observe(std::span<const uint32_t> ids) override {
    for (uint32_t id : ids) {
      if (id == 13) return decode::boxed("bad envelope");
      seen.push_back(id);
    }
    return {};
  }
  Boxed<std::optional<ToolCalls>> finish(std::string_view label) override {
    // Labels are recorded so that a test can see at which boundary the parse was finished, and how
    // often.
    labels.emplace_back(label);
    return parsed_calls();
  }
  std::optional<ToolCalls> parsed_calls() const override {
    // A single 42 anywhere in the observed tokens is enough, and more of them still give the same
    // one call.
    if (std::find(seen.begin(), seen.end(), 42u) == seen.end()) return std::nullopt;
    return ToolCalls{{"call_0", "lookup", "{}"}};
  }
  void store_checkpoint() override { slot = seen; }
  void restore_checkpoint() override {
    // Restoring empties the slot, so a second restore without a new checkpoint changes nothing.
    if (slot) seen = *std::exchange(slot, std::nullopt);
  }
  void discard_checkpoint() override { slot.reset(); }
  std::vector<uint32_t> seen;
  std::optional<std::vector<uint32_t>> slot;
  std::vector<std::string> labels;
};

// Follows the tool-call decoder through a successful turn, an aborted one and a request that never
// starts a turn.
TEST_F(PolicyHosted, ToolCallsEndTheTurnAtItsSemanticCommit) {
  std::vector<std::string> events;
  TokenSink sink = [&](const std::string&, uint32_t token, const sampling::FinishReason* finish) -> BoxedStatus {
    events.push_back(fmt::format("{}{}", token, finish ? "!" : ""));
    return {};
  };
  ScriptedTools tools;
  // The core ends with 7 as its end token, so the ToolCalls reason below shows that completed
  // calls override the core's EosToken.
  ScriptedCore core({5, 42, 7}, 7, 3);
  auto r = generate(core, std::nullopt, 10, &sink, &tools);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->finish_reason.kind, Kind::ToolCalls);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "lookup");
  // One entry proves that the parse was finished once, and at the commit.
  EXPECT_EQ(tools.labels, std::vector<std::string>{"semantic commit"});
  EXPECT_FALSE(tools.slot) << "the commit discards the decoder's checkpoint";
  // With a decoder the tokens reach the sink only after the commit.
  EXPECT_EQ(events, (std::vector<std::string>{"5", "42", "7!"}));

  // A protocol failure aborts the turn and puts the decoder back.
  ScriptedTools broken;
  // Stands for tokens observed before this turn. The abort has to bring back exactly this list,
  // not an empty one.
  broken.seen = {1};
  events.clear();
  // Token 5 is accepted and 13 is refused, so at least one token has to be undone.
  ScriptedCore bad({5, 13, 7}, 7, 3);
  r = generate(bad, std::nullopt, 10, &sink, &broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "observe staged generated output before output publication: bad envelope");
  EXPECT_EQ(broken.seen, std::vector<uint32_t>{1});
  // The first token was fine, yet the sink saw nothing: with a decoder the tokens are held back
  // until the turn has succeeded.
  EXPECT_TRUE(events.empty());

  // At the context limit the decoder is finished there.
  ScriptedTools at_limit;
  // The call is complete before generation starts, so finishing the parse at the limit must still
  // deliver it.
  at_limit.seen = {42};
  // The script is empty, so any attempt to commit a token would throw.
  ScriptedCore full({}, 7, 3);
  r = generate(full, 3, 10, nullptr, &at_limit);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->finish_reason.kind, Kind::ToolCalls);
  EXPECT_EQ(at_limit.labels, std::vector<std::string>{"context-limit boundary"});
}

// Both requests are refused by run_workflow_generation itself, before a turn is executed.
TEST_F(PolicyHosted, OneObserverPerTurnAndItNeedsTheTokenizer) {
  ScriptedTools tools;
  ScriptedCore core({5}, 5, 3);
  // The host has no decoder of its own; the conflict comes from passing one next to the host in
  // the call below.
  TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
  sampling::GenerateOptions o;
  o.max_new_tokens = 1;
  // The request is passed by value and consumed by the call, so each call gets a new one.
  auto request = [] {
    WorkflowExecution e;
    e.prompt.tokens = {1};
    return e;
  };
  auto r = run_workflow_generation(*runtime, o, nullptr, request(), &host, &tools, nullptr, {});
  EXPECT_EQ(r.error().render(),
            "a decode core owns staged-output observation; a second observer host would duplicate parser authority");
  // Without a host the decoder would be driven by the call's own observer, and that needs the
  // tokenizer this call leaves null.
  r = run_workflow_generation(*runtime, o, nullptr, request(), nullptr, &tools, nullptr, {});
  EXPECT_EQ(r.error().render(), "tool-call output observation requires the package tokenizer for canonical decode");
}

// Calls the host directly instead of through a workflow, so steps can be issued in an order that a
// well-formed loop would not produce.
TEST(TokenPolicyHost, OrderRefusalsAndPorts) {
  ScriptedCore core({5, 6}, 6, 3);
  TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
  Values values;
  const Bindings none;
  HostedInvocation decode_step{"corvane.autoregressive-decode", "decoder", none, none, values};
  // Maps port names to the value names that receive the tensors: the done flag is later read as
  // "d", the token as "t".
  const Bindings ports{{"done", "d"}, {"token", "t"}, {"active", "a"}, {"cache_lengths", "c"}, {"accepted_len", "n"}};
  HostedInvocation policy_step{"corvane.token-policy", "policy", none, ports, values};
  // An empty string means success, so a failed expectation prints the error message.
  auto err = [](const Boxed<HostedResult>& r) { return r ? std::string() : r.error().render(); };
  EXPECT_EQ(err(host.invoke_hosted(policy_step)),
            "the generation loop applied its token policy before any decoder forward pass produced logits");
  ASSERT_EQ(err(host.invoke_hosted(decode_step)), "");
  // The refusal comes before a second pass runs and the first scores stay pending, which is why
  // the policy step right after it succeeds.
  EXPECT_EQ(err(host.invoke_hosted(decode_step)),
            "the generation loop ran two decoder forward passes without applying its token policy between them; the "
            "second pass's scores would replace the first's unread");
  ASSERT_EQ(err(host.invoke_hosted(policy_step)), "");
  EXPECT_EQ(*values.at("t").to_vec_i64(), std::vector<int64_t>{5});
  EXPECT_EQ(values.at("t").shape(), (Shape{1, 1}));
  // Three prompt tokens plus the one just committed.
  EXPECT_EQ(*values.at("c").to_vec_i64(), std::vector<int64_t>{4});
  EXPECT_EQ(*values.at("n").to_vec_i64(), std::vector<int64_t>{1});
  // Token 5 is not the end token 6, so the row stays active; the second round commits 6 and sets
  // "d".
  EXPECT_EQ(*values.at("a").to_vec_bool(), std::vector<bool>{true});
  ASSERT_EQ(err(host.invoke_hosted(decode_step)), "");
  ASSERT_EQ(err(host.invoke_hosted(policy_step)), "");
  EXPECT_EQ(*values.at("d").to_vec_bool(), std::vector<bool>{true});
  EXPECT_EQ(host.finish_state()->kind, Kind::EosToken);
  // Two rounds were completed. The policy step refused at the start is not counted.
  EXPECT_EQ(host.invocation_counts().at("corvane.token-policy"), 2u);
  // A port the policy executor does not produce is refused after the commit.
  const Bindings logits{{"logits", "l"}};
  // Binds a port the host cannot fill, so the error arises while outputs are written, after the
  // token was committed.
  HostedInvocation odd{"corvane.token-policy", "policy", none, logits, values};
  ScriptedCore more({9}, 99, 3);
  TokenPolicyHost other(more, nullptr, std::nullopt, nullptr, nullptr);
  ASSERT_EQ(err(other.invoke_hosted(decode_step)), "");
  EXPECT_EQ(err(other.invoke_hosted(odd)),
            "the token policy declares output port 'logits', which this runtime's policy executor does not produce");
  // The refused port does not take the token back: 9 remains committed in the core.
  EXPECT_EQ(more.committed_tokens(), std::vector<uint32_t>{9});
  HostedInvocation foreign{"acme.other", "x", none, none, values};
  // A contract unknown to the host returns a normal result with `handled` false, which differs
  // from a refusal.
  EXPECT_FALSE(other.invoke_hosted(foreign)->handled);
}

// Covers equal streams, one that is too short and one that is empty, since the message has to show
// both lists in full.
TEST(TokenStreams, AgreementNamesBothLists) {
  EXPECT_TRUE(compare_token_streams("tokens", {1, 2}, {1, 2}));
  auto r = compare_token_streams("tokens", {1, 2}, {1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "the workflow emitted [1, 2] into 'tokens' while the decode core committed [1, 2, 3]; the declared token "
            "stream and the generated one must be the same stream");
  // An empty workflow stream is printed as "[]", so the message still shows which side lacks the
  // token.
  EXPECT_EQ(compare_token_streams("tokens", {}, {4}).error().render(),
            "the workflow emitted [] into 'tokens' while the decode core committed [4]; the declared token stream and "
            "the generated one must be the same stream");
}

// ---- the per-token drive ----

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Replaces the first match only. A missing match throws, because the test would otherwise run on
  // the unedited text and could pass for the wrong reason.
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture edit does not apply: " + std::string(from));
  return text.replace(at, from.size(), to);
}

// The workflow's steps moved two sequences down.
std::string nested_root(const std::string& yaml) {
  const auto at = yaml.find("steps:\n  - kind: loop");
  std::string out = yaml.substr(0, at) + "steps:\n  - kind: sequence\n    steps:\n    - kind: sequence\n      steps:\n";
  // Skips the seven characters of "steps:" and its newline, which the new header above has already
  // written.
  std::string rest = yaml.substr(at + 7);
  for (size_t from = 0; from < rest.size();) {
    const size_t end = rest.find('\n', from);
    // Four more spaces put the loop under the inner sequence's steps: its dash moves from column 2
    // to column 6. The text must end in a newline, as the raw string does, for the last line to be
    // found.
    out += "    " + rest.substr(from, end - from + 1);
    from = end + 1;
  }
  return out;
}

// Throws instead of using fatal assertions, which need a function that returns void.
std::unique_ptr<PipelineRuntime> runtime_of(const std::string& yaml) {
  auto spec = metadata::read_yaml_text(yaml, sc::kWorkflow);
  if (!spec) throw std::runtime_error(spec.error().text());
  auto rt = prepare_workflow_runtime("decoder", std::move(*spec), load::EngineDecodeBackend::Ort, nullptr, std::nullopt);
  if (!rt) throw std::runtime_error(rt.error().render());
  return std::move(*rt);
}

// Checks the stated obstacle for each workflow, and that starting a drive on an ineligible one is
// refused for the same reason.
TEST(PerTokenDrive, EligibleAndRefusedWorkflows) {
  const std::string base(kDecoderLoop);
  // This must match the loop body in kDecoderLoop character for character, since it is the text
  // that gets replaced.
  constexpr std::string_view kBody = R"(      - {kind: invoke, component: decoder, inputs: {input_ids: prompt, past: kv}, outputs: {logits: logits, present: kv_next}}
      - {kind: invoke, component: policy, inputs: {logits: logits}, outputs: {token: token, active: active_next, done: done}}
      - {kind: emit, value: token, output: tokens, mode: append, when: active}
)";
  const std::string decode = "      - {kind: invoke, component: decoder, inputs: {input_ids: prompt, past: kv}, outputs: {logits: logits, present: kv_next}}\n";
  // The second pair writes logits2, token2 and so on, so the two pairs in one body do not produce
  // the same value names.
  const std::string decode2 = "      - {kind: invoke, component: decoder, inputs: {input_ids: prompt, past: kv}, outputs: {logits: logits2, present: kv_next2}}\n";
  const std::string policy = "      - {kind: invoke, component: policy, inputs: {logits: logits}, outputs: {token: token, active: active_next, done: done}}\n";
  const std::string policy2 = "      - {kind: invoke, component: policy, inputs: {logits: logits2}, outputs: {token: token2, active: active2, done: done2}}\n";
  const std::string emit = "      - {kind: emit, value: token, output: tokens, mode: append, when: active}\n";
  auto body = [&](const std::string& steps) { return replaced(base, kBody, steps); };
  // An empty obstacle means the workflow can be driven token by token.
  struct Case {
    const char* name;
    std::string yaml;
    std::optional<std::string> obstacle;
  };
  // Each row changes one aspect of the base workflow. Where a step is moved a level deeper, its
  // final newline is cut off and written again by hand, and two spaces in front add the
  // indentation.
  const Case cases[] = {
      {"decode, policy, emit", base, std::nullopt},
      {"two decode-policy pairs", body(decode + policy + emit + decode2 + policy2), std::nullopt},
      {"a root sequence holding a sequence holding the loop", nested_root(base), std::nullopt},
      {"policy first", body(policy + emit),
       "the generation loop applies a token policy without a preceding decoder step"},
      {"two decoder steps", body(decode + decode2 + policy + emit),
       "the generation loop issues another decoder step before its token policy"},
      {"a deferred policy", body(decode + emit),
       "the generation-loop body ends with a decoder step whose token policy is deferred"},
      {"nested control flow", body("      - kind: sequence\n        steps:\n  " + decode.substr(0, decode.size() - 1) + "\n  " + policy + emit),
       "the generation-loop body has nested control flow between scheduler boundaries"},
      {"a decoder step in setup", replaced(base, "  - kind: loop\n    steps:\n", "  - kind: loop\n    setup:\n  " + decode.substr(0, decode.size() - 1) + "\n    steps:\n"),
       "loop setup contains a decode or token-policy step and cannot suspend before its first iteration"},
      {"session-scoped state",
       replaced(base, "active: {contract: {dtype: bool, shape: [1]}, scope: invocation", "active: {contract: {dtype: bool, shape: [1]}, scope: session"),
       "session-scoped workflow state is published when a pass completes"},
      {"typed revisions", replaced(base, "family: {kind: materialized}", "family: {kind: revisions, version: \"1\"}"),
       "typed revision output publication needs the generic turn transaction"},
      {"two top-level steps", base + "  - {kind: emit, value: start, output: tokens, mode: append}\n",
       "the root is not one generation loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PipelineRuntime> rt;
    // A workflow that cannot be built is recorded as a failure, and the remaining cases still run.
    try {
      rt = runtime_of(c.yaml);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const auto obstacle = per_token_drive_obstacle(*rt);
    // The obstacle is copied into an owning string, so that both sides of the comparison have the
    // same type.
    EXPECT_EQ(obstacle ? std::optional<std::string>(std::string(*obstacle)) : std::nullopt, c.obstacle);
    if (!c.obstacle) continue;
    // From here on the case is ineligible. The core is only needed to construct the host, because
    // the drive must be refused at the start.
    ScriptedCore core({5}, 5, 3);
    TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
    WorkflowExecution e;
    e.prompt.tokens = {1, 2, 3};
    auto drive = run_per_token_workflow(*rt, std::move(e), host.implemented_contracts(), &host);
    ASSERT_FALSE(drive);
    // The refusal has to carry the obstacle's own words, wrapped in the ineligibility message.
    EXPECT_EQ(drive.error().render(), PerTokenCursorIneligible{*c.obstacle}.message());
  }
}

// Uses the same runtime as PolicyHosted but advances the loop step by step instead of running a
// whole turn.
class PerTokenDriven : public PolicyHosted {
 protected:
  // Only starts the drive; tokens come from later calls to advance_per_token_drive. The token
  // budget becomes the drive's bound.
  Boxed<PerTokenDrive> start(TokenPolicyHost& host, uint64_t max_tokens) {
    WorkflowExecution e;
    e.options.max_new_tokens = max_tokens;
    e.prompt.tokens = {1, 2, 3};
    return run_per_token_workflow(*runtime, std::move(e), host.implemented_contracts(), &host);
  }
};

// Steps through a full generation and compares the drive's counter, the core's tokens and the
// workflow's output along the way.
TEST_F(PerTokenDriven, OneTokenPerAdvanceAndTheStreamsAgree) {
  ScriptedCore core({5, 6, 7, 8}, 7, 3);
  TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
  auto drive = start(host, 10);
  ASSERT_TRUE(drive) << drive.error().render();
  EXPECT_EQ(drive->bound, 10u);
  EXPECT_TRUE(core.committed_tokens().empty()) << "setup runs no decoder step";
  for (size_t n = 1; n <= 3; ++n) {
    auto more = advance_per_token_drive(*drive, *runtime, &host);
    ASSERT_TRUE(more) << more.error().render();
    // This holds for the third call too: it commits the end token 7 and still reports progress.
    // The end shows only on the next call.
    EXPECT_TRUE(*more);
    EXPECT_EQ(core.committed_tokens().size(), n);
    EXPECT_EQ(drive->iteration, n);
  }
  // The policy finished at token 7: the next iteration sees no active row.
  for (int again = 0; again < 2; ++again) {
    // The second round shows that a finished drive stays finished: asking again returns false and
    // commits nothing.
    auto more = advance_per_token_drive(*drive, *runtime, &host);
    ASSERT_TRUE(more) << more.error().render();
    EXPECT_FALSE(*more);
  }
  // Ending early moves the counter to the bound: it is 10 here although only three iterations
  // produced a token.
  EXPECT_EQ(drive->iteration, drive->bound);
  EXPECT_EQ(core.committed_tokens().size(), 3u);
  EXPECT_TRUE(drive->turn.stats.loop_ended_without_active_row);
  EXPECT_EQ(*read_pass_token_output(*runtime, drive->values), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_TRUE(check_token_stream_agreement(*runtime, *drive, core.committed_tokens()));
  // One extra id on the committed side is enough to fail, with the same message that a whole turn
  // would give.
  EXPECT_EQ(check_token_stream_agreement(*runtime, *drive, {5, 6, 7, 8}).error().render(),
            "the workflow emitted [5, 6, 7] into 'tokens' while the decode core committed [5, 6, 7, 8]; the declared "
            "token stream and the generated one must be the same stream");
  // Nothing was committed: no turn ran.
  EXPECT_EQ(runtime->turn_serial, 0u);
  EXPECT_TRUE(runtime->last_published.empty());
}

// Fails its second commit once.
class FlakyCore : public ScriptedCore {
 public:
  using ScriptedCore::ScriptedCore;
  // The failure comes when one token is already committed, and the base class is not called, so
  // the failed attempt adds no token.
  Boxed<Committed> commit_token() override {
    if (committed_tokens().size() == 1 && !failed) {
      failed = true;
      return decode::boxed("device lost");
    }
    return ScriptedCore::commit_token();
  }
  bool failed = false;
};

// Covers the edges of the bound, and what the counter shows after an iteration that failed.
TEST_F(PerTokenDriven, BoundZeroAndAFailedIteration) {
  ScriptedCore idle({5}, 99, 3);
  TokenPolicyHost idle_host(idle, nullptr, std::nullopt, nullptr, nullptr);
  auto none = start(idle_host, 0);
  ASSERT_TRUE(none) << none.error().render();
  // With a bound of 0 the first call already reports the end, and no forward pass is run.
  EXPECT_FALSE(*advance_per_token_drive(*none, *runtime, &idle_host));
  EXPECT_EQ(idle.passes, 0u);

  FlakyCore core({5, 6, 7}, 99, 3);
  TokenPolicyHost host(core, nullptr, std::nullopt, nullptr, nullptr);
  auto drive = start(host, 2);
  ASSERT_TRUE(drive) << drive.error().render();
  ASSERT_TRUE(*advance_per_token_drive(*drive, *runtime, &host));
  // In this iteration the forward pass succeeds and the commit fails; the core's error comes
  // through unchanged.
  auto failed = advance_per_token_drive(*drive, *runtime, &host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "device lost");
  // The counter still shows the one completed iteration, so a failed one is not counted.
  EXPECT_EQ(drive->iteration, 1u);
  // The bound ends the drive without a finish from the core.
  ScriptedCore budget({5, 6, 7}, 99, 3);
  TokenPolicyHost budget_host(budget, nullptr, std::nullopt, nullptr, nullptr);
  auto two = start(budget_host, 2);
  ASSERT_TRUE(two) << two.error().render();
  // The body is empty because the condition does the work: it is true for tokens 5 and 6 and false
  // at the bound of 2.
  while (*advance_per_token_drive(*two, *runtime, &budget_host)) {
  }
  EXPECT_EQ(budget.committed_tokens(), (std::vector<uint32_t>{5, 6}));
  // The streams must also agree when the bound, and not the core, ended the generation.
  EXPECT_TRUE(check_token_stream_agreement(*runtime, *two, budget.committed_tokens()));
}

// Traces the state value through begin_semantic_commit and output_checkpoint, with and without
// callbacks.
TEST(GenerationControlCommit, StatesCallbacksAndRefusals) {
  int calls = 0;
  GenerationControl plain;
  // Without callbacks nothing can object: the commit begins and the state moves from 0 to 2.
  EXPECT_EQ(begin_semantic_commit(plain).value(), true);
  EXPECT_EQ(plain.state.load(), 2);
  // From either state a further commit is an error. The callback only counts, so the check on
  // `calls` below proves it was not reached.
  for (uint8_t from : {2, 3}) {
    GenerationControl c;
    c.state = from;
    c.checkpoint = [&](CancellationPoint) -> BoxedStatus { ++calls; return {}; };
    EXPECT_EQ(begin_semantic_commit(c).error().render(),
              fmt::format("generation control cannot begin a second semantic commit from state {}", from));
  }
  GenerationControl cancelled;
  cancelled.state = 1;
  cancelled.checkpoint = [&](CancellationPoint) -> BoxedStatus { ++calls; return {}; };
  // State 1 gives false and not an error: a cancelled generation is an expected outcome, and the
  // checkpoint is not consulted.
  EXPECT_EQ(begin_semantic_commit(cancelled).value(), false);
  EXPECT_EQ(calls, 0);

  GenerationControl asked;
  CancellationPoint seen{};
  asked.checkpoint = [&](CancellationPoint p) -> BoxedStatus { seen = p; return {}; };
  asked.is_cancelled = [] { return true; };
  // The checkpoint itself succeeds and is_cancelled answers true, so the commit does not begin and
  // the state becomes 1.
  EXPECT_EQ(begin_semantic_commit(asked).value(), false);
  EXPECT_EQ(seen, CancellationPoint::BeforeSemanticCommit);
  EXPECT_EQ(asked.state.load(), 1);

  GenerationControl failing;
  failing.checkpoint = [](CancellationPoint) -> BoxedStatus { return decode::boxed("stop here"); };
  EXPECT_EQ(begin_semantic_commit(failing).error().render(), "stop here");
  // A failed checkpoint leaves the state at 0, so the control counts neither as committing nor as
  // cancelled.
  EXPECT_EQ(failing.state.load(), 0);
  EXPECT_EQ(output_checkpoint(failing).error().render(), "stop here");

  GenerationControl quiet;
  // The sense is the reverse of begin_semantic_commit: here false means that nothing was
  // cancelled.
  EXPECT_EQ(output_checkpoint(quiet).value(), false);
  EXPECT_EQ(quiet.state.load(), 0);
  // The earlier commit attempt left this control at 1, so it is set back to test the output
  // checkpoint from the initial state.
  asked.state = 0;
  EXPECT_EQ(output_checkpoint(asked).value(), true);
  EXPECT_EQ(seen, CancellationPoint::BeforeOutputPublication);
  // Reporting a cancellation at the output checkpoint does not change the state, unlike at the
  // semantic commit.
  EXPECT_EQ(asked.state.load(), 0);
}

}  // namespace
}  // namespace corvane::engine::pipeline
