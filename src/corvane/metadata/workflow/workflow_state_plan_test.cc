/*
 * Checks build_state_plan by the exact tokens it hands out, and validate_state_plan by the exact
 * text and order of its findings. The tests write small workflows as YAML; plan_of turns one into
 * a plan, while checks runs the cell checks on the index alone, without building a plan. Since one
 * counter numbers all tokens of a plan, the expected numbers depend on the order in which the
 * planner mints, and an added or moved mint shifts later numbers even for other resources.
 */
#include "corvane/metadata/workflow/workflow_state_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::metadata {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using workflow_test::cell;
using workflow_test::workflow;

// Turns a refusal into an exception that carries the planner's message, so a test that expects a
// plan stops with the reason instead of reading an empty result.
StatePlan plan_of(const std::string& yaml) {
  auto p = build_state_plan(workflow(yaml));
  if (!p) throw std::runtime_error(p.error());
  return std::move(*p);
}

TEST(StatePlan, ResourcesAndInitialTokens) {
  // No steps: the initial tokens only. An uninvoked component's effects and
  // an effects key naming the same effect are one resource.
  const StatePlan p = plan_of(
      "components: {dec: {implementation: {kind: binding}, effects: [kv_cache, log]}}\n"
      "effects: {log: {retry: pure}, audit: {retry: idempotent}}\n"
      "state: {" + cell("x", "initializer: package.x") + "}\nsteps: []\n");
  EXPECT_THAT(p.root.steps, IsEmpty());
  // audit is present although no component lists it. The cell appears with its "state:" prefix,
  // which keeps a cell x apart from an effect called x.
  EXPECT_EQ(p.initial_tokens, (TokenMap{{"audit", "audit.0"}, {"kv_cache", "kv_cache.0"}, {"log", "log.0"},
                                        {"state:x", "state:x.0"}}));

  // An emit inside a branch default is enough for the stream resource.
  const StatePlan q = plan_of(
      "components: {}\nsteps:\n  - {kind: branch, predicate: p, cases: {}, default: {kind: emit, value: v, output: "
      "tokens, mode: append}}\n");
  // The branch has planned its emit by now, but on a working copy of the map, so the initial token
  // still reads stream.0.
  EXPECT_EQ(q.initial_tokens, (TokenMap{{"stream", "stream.0"}}));
}

// Two invocations of one component form a chain: the second consumes kv.1, the token that the
// first produced.
TEST(StatePlan, InvocationsAdvanceEffects) {
  const StatePlan p = plan_of(
      "components: {dec: {implementation: {kind: binding}, effects: [kv]}}\n"
      "steps:\n  - {kind: invoke, component: dec, inputs: {a: x}, outputs: {b: y}}\n"
      "  - {kind: invoke, component: dec}\n");
  ASSERT_EQ(p.root.steps.size(), 2u);
  const auto& first = std::get<InvokePlan>(p.root.steps[0].node);
  EXPECT_EQ(first.effects.at("kv"), (TokenTransition{"kv.0", "kv.1"}));
  EXPECT_EQ(first.inputs.at("a"), "x");
  EXPECT_EQ(first.outputs.at("b"), "y");
  EXPECT_EQ(std::get<InvokePlan>(p.root.steps[1].node).effects.at("kv"), (TokenTransition{"kv.1", "kv.2"}));
}

// A decoding loop that changes three resources: the cells kv and tok through carries, and the
// stream through the emit. dec lists no effects, so invoking it mints no token. Of the two carries
// only tok gives an `initial`, which lets the test tell the two kinds of carry source apart.
constexpr const char* kDecodeLoop = R"(
components:
  dec: {implementation: {kind: binding}, ports: {inputs: {past: $C}, outputs: {present: $C}}}
  policy: {implementation: {kind: binding}}
state:
  kv: {contract: $C, scope: session, initializer: package.kv, recurrence: {kind: invariant}, service_group: attn}
  tok: {contract: $C, scope: invocation, initializer: request.ids, recurrence: {kind: invariant}}
serving:
  active: body.active
  done: body.done
  state_service: {groups: {attn: {kind: full_attention, layout: bnsh, ports: {dec: {kv: {input: past, output: present}}}}}}
steps:
  - kind: loop
    continue_when: step.active
    max_iterations: request.max
    termination: generation_eos
    carried: [{cell: kv, next: body.kv}, {cell: tok, next: step.token, initial: request.ids}]
    steps:
      - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: body.kv}}
      - {kind: invoke, component: policy, outputs: {token: step.token}}
      - {kind: emit, value: step.token, output: tokens, mode: append, stream: main}
)";

TEST(StatePlan, LoopWithCarries) {
  const StatePlan p = plan_of(kDecodeLoop);
  ASSERT_EQ(p.root.steps.size(), 1u);
  const auto& loop = std::get<LoopPlan>(p.root.steps[0].node);
  // Header tokens take counter values 1 to 3, in resource-name order; the
  // carry-ins 4 and 5, the emit 6, the carry-outs 7 and 8, the exits 9 to 11.
  ASSERT_EQ(loop.carries.size(), 2u);
  EXPECT_EQ(loop.carries[0].cell, "kv");
  // Without an `initial` on the carry, the source is the initializer of the cell.
  EXPECT_EQ(loop.carries[0].source, "package.kv");
  EXPECT_EQ(loop.carries[0].flag, CarryInFlag::Initializer);
  // The carry-in consumes the header token and not state:kv.0, because the header token is what an
  // iteration starts from, be it the first or a later one.
  EXPECT_EQ(loop.carries[0].carry_in, (TokenTransition{"state:kv.1", "state:kv.4"}));
  // Nothing in the body advances the cell: binding the output `present` to body.kv is no effect.
  // So the carry-out starts where the carry-in ended.
  EXPECT_EQ(loop.carries[0].carry_out, (TokenTransition{"state:kv.4", "state:kv.7"}));
  EXPECT_EQ(loop.carries[1].source, "request.ids");
  // tok names request.ids both as its initializer and as the carry's `initial`. The source text is
  // the same either way, and only the flag shows which one was used.
  EXPECT_EQ(loop.carries[1].flag, CarryInFlag::Initial);
  EXPECT_EQ(loop.carries[1].carry_in, (TokenTransition{"state:tok.2", "state:tok.5"}));
  EXPECT_EQ(loop.carries[1].carry_out, (TokenTransition{"state:tok.5", "state:tok.8"}));
  ASSERT_EQ(loop.body.steps.size(), 3u);
  const auto& emit = std::get<EmitPlan>(loop.body.steps[2].node);
  // The stream is not carried, so the emit consumes the header token directly.
  EXPECT_EQ(emit.stream, (TokenTransition{"stream.3", "stream.6"}));
  // The name given by `stream: main` is only stored with the step; the resource is called "stream"
  // whatever it says.
  EXPECT_EQ(emit.stream_name, "main");
  // The four tokens are entry, header, body_end and exit. For a carried cell body_end is the
  // carry-out token; for the stream it is the token minted by the emit.
  EXPECT_EQ(loop.joins, (std::map<std::string, LoopJoin>{
                            {"state:kv", {"state:kv.0", "state:kv.1", "state:kv.7", "state:kv.9"}},
                            {"state:tok", {"state:tok.0", "state:tok.2", "state:tok.8", "state:tok.10"}},
                            {"stream", {"stream.0", "stream.3", "stream.6", "stream.11"}}}));
  // The plan keeps the variant number of the termination, and generation_eos reads as 1.
  EXPECT_EQ(loop.termination, 1u);
  EXPECT_EQ(loop.continue_when, "step.active");
  EXPECT_EQ(p.index.state_cells.size(), 2u);
}

// An empty body leaves the header token as its own body end, so the loop makes no join and the map
// outside still holds kv.0. The invocation after the loop therefore consumes kv.0 and not kv.1,
// which exists only inside the loop.
TEST(StatePlan, QuietLoopKeepsEntryTokens) {
  const StatePlan p = plan_of(
      "components: {dec: {implementation: {kind: binding}, effects: [kv]}}\nsteps:\n"
      "  - {kind: loop, continue_when: c, max_iterations: m, steps: []}\n"
      "  - {kind: invoke, component: dec}\n");
  EXPECT_THAT(std::get<LoopPlan>(p.root.steps[0].node).joins, IsEmpty());
  // The header consumed counter value 1 although nothing changed.
  EXPECT_EQ(std::get<InvokePlan>(p.root.steps[1].node).effects.at("kv"), (TokenTransition{"kv.0", "kv.2"}));
}

// Follows the counter through two branches. In the first, arm a mints kv.1 and the exit is kv.2.
// The second starts from kv.2 and log.0: arm a mints kv.3, arm b log.4 and the default kv.5, and
// then the exits take 6 and 7 in name order.
TEST(StatePlan, BranchJoins) {
  const StatePlan p = plan_of(
      "components: {dec: {implementation: {kind: binding}, effects: [kv]}, other: {implementation: {kind: "
      "binding}, effects: [log]}}\nsteps:\n"
      "  - {kind: branch, predicate: p, cases: {a: {kind: invoke, component: dec}}, outputs: {}}\n"
      "  - {kind: branch, predicate: p, cases: {a: {kind: invoke, component: dec}, b: {kind: invoke, component: "
      "other}}, default: {kind: invoke, component: dec}}\n");
  const auto& one = std::get<BranchPlan>(p.root.steps[0].node);
  // With no default its slot holds the entry token kv.0. log has no join here, because no arm
  // touches it.
  EXPECT_EQ(one.joins, (std::map<std::string, BranchJoin>{{"kv", {"kv.0", {{"a", "kv.1"}}, "kv.0", "kv.2"}}}));
  // Only this null pointer tells a missing default from one that changes nothing; the join looks
  // the same for both.
  EXPECT_EQ(one.default_arm, nullptr);
  const auto& two = std::get<BranchPlan>(p.root.steps[1].node);
  // Arm b leaves kv alone but still has an entry for it, the token it came in with. The same goes
  // for log in arm a and in the default.
  EXPECT_EQ(two.joins, (std::map<std::string, BranchJoin>{
                           {"kv", {"kv.2", {{"a", "kv.3"}, {"b", "kv.2"}}, "kv.5", "kv.6"}},
                           {"log", {"log.0", {{"a", "log.0"}, {"b", "log.4"}}, "log.0", "log.7"}}}));
  ASSERT_NE(two.default_arm, nullptr);
  EXPECT_EQ(std::get<InvokePlan>(two.cases.at("b")->node).component, "other");
}

// Compares whole messages. The first workflow puts the bad invoke inside a sequence, so its text
// also has to come up through the enclosing steps unchanged.
TEST(StatePlan, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"components: {}\nsteps: [{kind: sequence, steps: [{kind: invoke, component: ghost}]}]\n",
       "workflow invoke references unknown component 'ghost'"},
      // The carry is refused before the body (with its unknown component) is planned.
      {"components: {}\nsteps: [{kind: loop, continue_when: c, max_iterations: m, carried: [{cell: ghost, next: n}], "
       "steps: [{kind: invoke, component: nobody}]}]\n",
       "workflow loop carries unknown state cell 'ghost'"},
  };
  for (const auto& [yaml, message] : cases) {
    auto p = build_state_plan(workflow(yaml));
    ASSERT_FALSE(p.has_value()) << message;
    EXPECT_EQ(p.error(), message);
  }
}

// ---- state-cell checks ----

std::vector<std::string> checks(const std::string& yaml) {
  // No plan is built here, so a workflow that the planner refuses can still be judged: an unknown
  // carried cell ends build_state_plan, but is one finding in this list.
  const Value wf = workflow(yaml);
  return validate_state_plan(wf, index_workflow_invocations(wf));
}

// Builds a workflow around one component, dec, whose ports past and present are tied to cell kv
// through the service group attn. `steps` follows its key on a new line and has to bring its own
// indentation. `extra` goes in as it is between the components and the state, so it must be whole
// lines that end in a newline.
std::string grouped(const std::string& cells, const std::string& steps, const std::string& extra = "") {
  return "components:\n  dec: {implementation: {kind: binding}, ports: {inputs: {past: $C}, outputs: {present: "
         "$C}}}\n" +
         extra + "state: {" + cells +
         "}\nserving: {active: a, done: d, state_service: {groups: {attn: {kind: full_attention, layout: bnsh, "
         "ports: {dec: {kv: {input: past, output: present}}}}}}}\nsteps:\n" +
         steps;
}

TEST(StateChecks, Findings) {
  // The two cells differ only in class. Advisory state is spared the final-writer finding, so the
  // cases about repeated port bindings use it to keep that finding out of their lists.
  const std::string kv = cell("kv", "initializer: package.kv, service_group: attn");
  const std::string kv_advisory = cell("kv", "class: advisory, initializer: package.kv, service_group: attn");
  struct Case {
    const char* name;
    std::string yaml;
    // The complete list in order; an empty one means that the workflow must give no findings.
    std::vector<std::string> messages;
  };
  // Some cases are best read together. Binding past to kv twice repeats an edge, while binding it
  // to kv and then to kv1 makes two edges and gives no finding. With no steps at all, the advisory
  // cell gives nothing and the other one three findings: no final writer, an unbound reader and an
  // unbound writer. In the cycle case a, b and c seed one another and are reported for it, while
  // s, which names itself, gets only the final-writer finding.
  const std::vector<Case> cases = {
      {"no state cells: the walk's own findings only",
       "components: {}\nsteps: [{kind: loop, continue_when: c, max_iterations: m, steps: [], carried: [{cell: q, "
       "next: n}]}]\n",
       {"pipeline.workflow loop carries unknown state cell 'q'"}},
      {"one port bound twice to one value",
       grouped(kv_advisory,
               "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv}}\n"
               "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv}}\n"),
       {R"(pipeline.workflow.state.kv declares reader ComponentPort { component: "dec", port: "past", binding: "kv" } more than once; keep one binding for each read edge)",
        "pipeline.workflow.state.kv declares writer 'dec:present:kv' more than once; keep one binding for each write "
        "edge"}},
      {"one port bound to two values",
       grouped(kv_advisory,
               "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv1}}\n"
               "  - {kind: invoke, component: dec, inputs: {past: kv1}, outputs: {present: kv2}}\n"),
       {}},
      {"semantic session state written in both arms",
       grouped(kv,
               "  - {kind: branch, predicate: p, cases: {a: {kind: invoke, component: dec, inputs: {past: kv}, "
               "outputs: {present: kv_a}}}, default: {kind: invoke, component: dec, inputs: {past: kv0}, outputs: "
               "{present: kv_b}}}\n"),
       {"pipeline.workflow.state.kv is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.kv has ambiguous terminal writers ['dec:present:kv_a' at 'kv_a', "
        "'dec:present:kv_b' at 'kv_b']; route every path through one explicit branch output or loop carry before "
        "commit"}},
      {"advisory session state without a final writer", grouped(kv_advisory, "  []\n"), {}},
      {"declared ports that no step binds",
       grouped(kv, "  []\n"),
       {"pipeline.workflow.state.kv is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.kv reader 'dec:past' has no invocation binding; bind that input port in a workflow "
        "step before execution",
        "pipeline.workflow.state.kv writer 'dec:present' has no invocation binding; bind that output port or remove "
        "the writer declaration"}},
      {"continuation output of another representation",
       grouped(cell("kv", "initializer: package.kv, service_group: attn, session: {continuation: {kind: "
                          "prompt_prefix, prompt_input: p, tokens_output: tokens}}"),
               "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv2}}\n",
               "outputs: {tokens: {contract: $H, role: tokens, stage: post_adapter}}\n"),
       {"pipeline.workflow.state.kv terminal writer 'continuation output 'tokens'' persists a representation "
        "incompatible with its persisted state contract; add an explicit typed, versioned conversion back to the "
        "state representation and make that conversion the final writer"}},
      {"initializer cycles",
       "components: {}\nstate: {" + cell("a", "initializer: b") + ", " + cell("b", "initializer: c") + ", " +
           cell("c", "initializer: a") + ", " + cell("s", "initializer: s") + "}\nsteps: []\n",
       {"pipeline.workflow.state.a is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.b is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.c is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.s is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.a has a cyclic initialization path through state 'a'; seed one state from an input "
        "or produced binding",
        "pipeline.workflow.state.b has a cyclic initialization path through state 'b'; seed one state from an input "
        "or produced binding",
        "pipeline.workflow.state.c has a cyclic initialization path through state 'c'; seed one state from an input "
        "or produced binding"}},
  };
  // Compares whole lists, so order counts: in the cycle case the final-writer findings of all four
  // cells come before the first cycle finding. The case name is printed to show which entry
  // failed.
  for (const Case& c : cases) EXPECT_EQ(checks(c.yaml), c.messages) << c.name;
}

// x is not part of the cycle between a and b but is seeded from it, so it is reported as well, and
// its message names a state of the cycle instead of x. The cells are declared as x, a, b, while
// the findings are expected in name order.
TEST(StateChecks, CycleReachedFromOutside) {
  // The advisory class keeps final-writer findings out, which leaves only the cycles to compare.
  auto adv = [](const char* name, const char* init) {
    return cell(name, std::string("class: advisory, initializer: ") + init);
  };
  const auto out = checks("components: {}\nstate: {" + adv("x", "a") + ", " + adv("a", "b") + ", " + adv("b", "a") +
                          "}\nsteps: []\n");
  EXPECT_THAT(out, ElementsAre("pipeline.workflow.state.a has a cyclic initialization path through state 'a'; seed one "
                               "state from an input or produced binding",
                               "pipeline.workflow.state.b has a cyclic initialization path through state 'b'; seed one "
                               "state from an input or produced binding",
                               "pipeline.workflow.state.x has a cyclic initialization path through state 'b'; seed one "
                               "state from an input or produced binding"));
}

TEST(StateChecks, TerminalWriterThroughLoop) {
  // The loop's final write comes from a port of another representation.
  const std::string yaml =
      "components:\n  dec: {implementation: {kind: binding}, contract: {id: acme.cast, version: '1'}, ports: "
      "{inputs: {past: $C}, outputs: {present: $H}}}\n"
      "state: {" + cell("kv", "initializer: package.kv, service_group: attn") +
      "}\nserving: {active: a, done: d, state_service: {groups: {attn: {kind: full_attention, layout: bnsh, ports: "
      "{dec: {kv: {input: past, output: present}}}}}}}\nsteps:\n"
      "  - {kind: loop, continue_when: c, max_iterations: m, carried: [{cell: kv, next: body.kv}], steps: [{kind: "
      "invoke, component: dec, inputs: {past: kv}, outputs: {present: body.kv}}]}\n";
  // There is one finding and not two: the carry counts as the final writer, under the label
  // loop:body.kv, so none is reported missing. The contract id and version that dec declares do
  // not spare its output from the representation check.
  EXPECT_THAT(checks(yaml), ElementsAre("pipeline.workflow.state.kv terminal writer 'loop:body.kv' persists a "
                                        "representation incompatible with its persisted state contract; add an "
                                        "explicit typed, versioned conversion back to the state representation and "
                                        "make that conversion the final writer"));
}

}  // namespace
}  // namespace corvane::metadata
