/*
 * Runs small YAML workflows through index_workflow_invocations and pins what comes back:
 * diagnostics, readers, writers, final writers, sources and roles. Most inputs are assembled from
 * a shared pair of state cells plus a per-test component list and step list, and some are then
 * patched by text replacement to change one setting. Each test builds its own index, so no state
 * passes between tests. Expected lists and source descriptions are compared whole and in order, so
 * a change of walk order or set ordering breaks them as surely as a missing entry.
 */
#include "corvane/metadata/workflow/workflow_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::metadata {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using workflow_test::workflow;

// A decoder loop: dec reads and writes kv through the attention group, the
// policy turns logits into the next token, tok is carried without a group.
constexpr const char* kDecodeLoop = R"(
components:
  dec: {implementation: {kind: binding}, ports: {inputs: {past: $C, ids: $C}, outputs: {present: $C, logits: $C}}}
  policy: {implementation: {kind: binding}, contract: {id: corvane.token-policy, version: '1.0'}}
state:
  kv: {contract: $C, scope: session, initializer: package.kv, recurrence: {kind: invariant}, service_group: attn}
  tok: {contract: $C, scope: invocation, initializer: request.ids, recurrence: {kind: invariant}}
serving:
  active: body.active
  done: body.done
  state_service:
    groups:
      attn: {kind: full_attention, layout: bnsh, ports: {dec: {kv: {input: past, output: present}}}}
steps:
  - kind: loop
    continue_when: step.active
    max_iterations: request.max
    carried: [{cell: kv, next: body.kv}, {cell: tok, next: step.token}]
    steps:
      - {kind: invoke, component: dec, inputs: {past: kv, ids: tok}, outputs: {present: body.kv, logits: step.logits}}
      - {kind: invoke, component: policy, inputs: {logits: step.logits}, outputs: {token: step.token}}
      - {kind: emit, value: step.token, output: tokens, mode: append}
)";

// Keeps the entry's stored order, so an ElementsAre on the result checks sequence as well as
// content.
std::vector<std::string> writer_names(const StateCellEntry& e) {
  std::vector<std::string> out;
  for (const StateWriter& w : e.writers) out.push_back(w.name);
  return out;
}

// Goes through debug_form so that one string comparison covers kind, component, port and binding
// together.
std::vector<std::string> reader_forms(const StateCellEntry& e) {
  std::vector<std::string> out;
  for (const StateReader& r : e.readers) out.push_back(r.debug_form());
  return out;
}

// Checks one loop from both sides: kv belongs to a service group and so gains component readers
// and writers, while tok has no group and is seen through its carry alone.
TEST(WorkflowIndex, DecodeLoop) {
  const WorkflowInvocationIndex idx = index_workflow_invocations(workflow(kDecodeLoop));
  EXPECT_THAT(idx.diagnostics, IsEmpty());

  const StateCellEntry& kv = idx.state_cells.at("kv");
  // The loop carry is recorded with the incoming source, package.kv, while the port reader is
  // recorded with the binding the step names, kv.
  EXPECT_THAT(reader_forms(kv), ElementsAre(R"(LoopCarry { binding: "package.kv" })",
                                            R"(ComponentPort { component: "dec", port: "past", binding: "kv" })"));
  // The carry comes first although dec runs inside the body before the carry takes effect, so the
  // list is not in execution order.
  EXPECT_THAT(writer_names(kv), ElementsAre("loop:body.kv", "dec:present:body.kv"));
  // Must be an ASSERT: std::get on another alternative would throw instead of failing with a
  // message.
  ASSERT_TRUE(std::holds_alternative<StateWriter>(kv.final_writer));
  EXPECT_EQ(std::get<StateWriter>(kv.final_writer).name, "loop:body.kv");
  EXPECT_EQ(kv.role, StateRole::AttentionKv);
  // Stops the test here if the group is absent, since the next line dereferences the optional.
  ASSERT_TRUE(kv.group.has_value());
  EXPECT_EQ(kv.group->layout, "bnsh");
  EXPECT_TRUE(kv.semantic && kv.session);

  const StateCellEntry& tok = idx.state_cells.at("tok");
  // dec also takes tok through its ids input, but no service group maps that port to the cell, so
  // it does not count as a reader.
  EXPECT_THAT(reader_forms(tok), ElementsAre(R"(LoopCarry { binding: "request.ids" })"));
  // policy produces step.token, yet the write is credited to the carry that moves it into tok.
  EXPECT_THAT(writer_names(tok), ElementsAre("loop:step.token"));
  EXPECT_EQ(tok.role, StateRole::Other);
  EXPECT_FALSE(tok.session);

  // Keys are (cell, next). Neither carry sets an initial and nothing writes the cells before the
  // loop, so both resolve to the cell's own initializer.
  EXPECT_EQ(idx.carry_sources.at({"kv", "body.kv"}), (CarrySource{"package.kv", CarryInFlag::Initializer}));
  EXPECT_EQ(idx.carry_sources.at({"tok", "step.token"}), (CarrySource{"request.ids", CarryInFlag::Initializer}));
  // After the loop the value is bound under the cell name kv, not under the carry's next binding
  // body.kv.
  EXPECT_EQ(describe_sources(idx.final_sources.at("kv")), "'loop:body.kv' at 'kv'");
  EXPECT_EQ(idx.final_sources.at("kv").begin()->writers.size(), 1u);  // dec:present:body.kv from the body
  EXPECT_THAT(idx.group_facts, ::testing::SizeIs(1));
}

// Workflows that each provoke the walk's findings.
struct WalkCase {
  const char* name;
  const char* yaml;
  // The complete expected list in walk order; an empty list means the walk must report nothing.
  std::vector<std::string> diagnostics;
};

// The raw string starts with a line break so it can follow "state:" directly, and ends with one so
// "serving:" begins its own line. Only kv has a service group.
constexpr const char* kTwoCells = R"(
  kv: {contract: $C, scope: session, initializer: package.kv, recurrence: {kind: invariant}, service_group: attn}
  x: {contract: $C, scope: invocation, initializer: package.x, recurrence: {kind: invariant}}
)";

// Components must arrive indented by two spaces and steps as an indented list, because both are
// pasted in verbatim. An empty groups argument selects the default mapping of kv to dec's past and
// present ports.
std::string with(const std::string& components, const std::string& steps, const std::string& groups = "") {
  std::string y = "components:\n" + components + "\nstate:" + kTwoCells;
  // The four closing braces end attn, groups, state_service and serving, so a groups argument has
  // to be a balanced mapping of its own.
  y += "serving: {active: a, done: d, state_service: {groups: {attn: {kind: full_attention, layout: bnsh, ports: " +
       (groups.empty() ? std::string("{dec: {kv: {input: past, output: present}}}") : groups) + "}}}}\n";
  return y + "steps:\n" + steps;
}

// Input and output share one contract, so this decoder never changes the representation of kv.
// There is no trailing line break; a second component has to bring its own.
const std::string kDec =
    "  dec: {implementation: {kind: binding}, ports: {inputs: {past: $C}, outputs: {present: $C}}}";

TEST(WorkflowIndex, WalkFindings) {
  // Position matters, since the loop below picks components by index. The first two cases differ
  // only in the next binding: n1 and n2 give one finding, while n twice also reuses the writer
  // 'loop:n'. In the ambiguous case the branch has no default, so the initializer survives beside
  // kv_a and kv_b, giving three sources. The case after it still has two possible sources, but its
  // explicit initial means none has to be inferred.
  const std::vector<WalkCase> cases = {
      {"carried twice, two next bindings",
       "  - {kind: loop, continue_when: c, max_iterations: m, steps: [], carried: [{cell: x, next: n1}, {cell: x, next: "
       "n2}]}",
       {"pipeline.workflow.state.x is carried more than once by one loop; keep one carry edge for the state cell"}},
      {"carried twice, one next binding",
       "  - {kind: loop, continue_when: c, max_iterations: m, steps: [], carried: [{cell: x, next: n}, {cell: x, next: "
       "n}]}",
       {"pipeline.workflow.state.x is carried more than once by one loop; keep one carry edge for the state cell",
        "pipeline.workflow.state.x reuses loop writer 'loop:n'; each carry edge must have a unique next binding"}},
      {"unknown cell",
       "  - {kind: loop, continue_when: c, max_iterations: m, steps: [], carried: [{cell: ghost, next: n}]}",
       {"pipeline.workflow loop carries unknown state cell 'ghost'"}},
      {"two loops share a carry edge",
       "  - {kind: loop, continue_when: c, max_iterations: m, steps: [], carried: [{cell: x, next: n}]}\n"
       "  - {kind: loop, continue_when: c, max_iterations: m, steps: [], carried: [{cell: x, next: n}]}",
       {"pipeline.workflow.state.x reuses loop writer 'loop:n'; each carry edge must have a unique next binding"}},
      {"ambiguous carry-in after a branch",
       "  - kind: loop\n    continue_when: c\n    max_iterations: m\n    carried: [{cell: kv, next: body.kv}]\n"
       "    steps: []\n    setup:\n      - kind: branch\n        predicate: p\n        cases:\n"
       "          a: {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv_a}}\n"
       "          b: {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv_b}}",
       {"pipeline.workflow.state.kv has ambiguous carry-in sources [initializer 'package.kv', 'dec:present:kv_a' at "
        "'kv_a', 'dec:present:kv_b' at 'kv_b'] before loop writer 'loop:body.kv'; set 'initial' explicitly or join the "
        "paths into one binding"}},
      {"explicit initial settles the carry-in",
       "  - kind: loop\n    continue_when: c\n    max_iterations: m\n    carried: [{cell: kv, next: body.kv, initial: "
       "seed}]\n    steps: []\n    setup:\n      - kind: branch\n        predicate: p\n        cases:\n"
       "          a: {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv_a}}",
       {}},
      {"incompatible reader",
       "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {}}",
       {"pipeline.workflow state 'kv' flows from 'package.kv' into 'dec:past' as binding 'kv', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before this "
        "reader"}},
      {"unversioned representation change",
       "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv2}}",
       {"pipeline.workflow component 'dec' changes state 'kv' representation from input 'past' to output 'present' "
        "without a versioned component contract; declare the conversion protocol id and version"}},
  };
  // The last three cases use their own decoder ports.
  const std::string half_in = "  dec: {implementation: {kind: binding}, ports: {inputs: {past: $H}}}";
  // The input matches the cell, so the read passes and only the step from past to present is
  // reported.
  const std::string changing =
      "  dec: {implementation: {kind: binding}, ports: {inputs: {past: $C}, outputs: {present: $H}}}";
  // Indices 6 and 7 are the incompatible reader and the unversioned change; every other case uses
  // kDec. Inserting a case before them means updating these numbers.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string comps = k == 6 ? half_in : k == 7 ? changing : kDec;
    const WorkflowInvocationIndex idx = index_workflow_invocations(workflow(with(comps, cases[k].yaml)));
    // Compares the whole vector, so an extra message fails the case just like a missing one.
    EXPECT_EQ(idx.diagnostics, cases[k].diagnostics) << cases[k].name;
  }
}

// Uses the same port contracts as the unversioned change above, but the component declares a
// contract id and version, which is what makes the change acceptable.
TEST(WorkflowIndex, VersionedComponentMayChangeRepresentation) {
  const std::string comps =
      "  dec: {implementation: {kind: binding}, contract: {id: acme.cast, version: '2'}, ports: {inputs: {past: $C}, "
      "outputs: {present: $H}}}";
  const auto idx = index_workflow_invocations(
      workflow(with(comps, "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv2}}")));
  EXPECT_THAT(idx.diagnostics, IsEmpty());
  // An undeclared component still writes the cell, unchecked.
  const auto undeclared = index_workflow_invocations(workflow(with(
      kDec, "  - {kind: invoke, component: ghost, inputs: {past: kv}, outputs: {present: kv2}}",
      "{ghost: {kv: {input: past, output: present}}}")));
  EXPECT_THAT(undeclared.diagnostics, IsEmpty());
  // The write is found from the group's port mapping and the step's outputs alone, so ghost needs
  // no entry under components.
  EXPECT_EQ(describe_sources(undeclared.final_sources.at("kv")), "'ghost:present:kv2' at 'kv2'");
}

// Runs one two-armed branch with a full join, with no join, and with a join that leaves out the
// default arm.
TEST(WorkflowIndex, BranchJoins) {
  const std::string branch =
      "  - kind: branch\n    predicate: p\n    cases:\n"
      "      a: {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv_a}}\n"
      "      b: {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv_b}}\n";
  const auto joined = index_workflow_invocations(
      workflow(with(kDec, branch + "    outputs: {kv_out: {cases: {a: kv_a, b: kv_b}}}")));
  EXPECT_EQ(describe_sources(joined.final_sources.at("kv")), "'branch:kv_out' at 'kv_out'");
  // The join collapses to one source, but that source still remembers the writers of both arms.
  EXPECT_EQ(joined.final_sources.at("kv").begin()->writers.size(), 2u);
  EXPECT_EQ(std::get<StateWriter>(joined.state_cells.at("kv").final_writer).name, "branch:kv_out");

  const auto open = index_workflow_invocations(workflow(with(kDec, branch)));
  // The initializer remains because, without a default, a run may take neither arm. It sorts first
  // because scope is compared first and an empty branch number orders before any set one.
  EXPECT_EQ(describe_sources(open.final_sources.at("kv")),
            "initializer 'package.kv', 'dec:present:kv_a' at 'kv_a', 'dec:present:kv_b' at 'kv_b'");
  // With three candidate sources there is no single last writer, so the variant stays empty.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(open.state_cells.at("kv").final_writer));

  // With a default arm the output must name the default's binding too.
  const auto no_default_binding = index_workflow_invocations(workflow(with(
      kDec, branch + "    default: {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv_c}}\n" +
                "    outputs: {kv_out: {cases: {a: kv_a, b: kv_b}}}")));
  // One source per arm: a default leaves no path that skips the write, so the initializer drops
  // out, and a completed join would have left a size of 1.
  EXPECT_EQ(no_default_binding.final_sources.at("kv").size(), 3u);
}

TEST(WorkflowIndex, LoopExitSources) {
  // x is written in the body but not carried: before and after the body both reach the exit.
  const std::string comps = kDec + "\n  mk: {implementation: {kind: binding}}";
  const auto idx = index_workflow_invocations(workflow(with(
      comps,
      "  - {kind: loop, continue_when: c, max_iterations: m, carried: [{cell: kv, next: body.kv}], steps: [{kind: "
      "invoke, component: dec, inputs: {past: kv}, outputs: {present: body.kv}}]}")));
  // A carried cell leaves the loop with the carry as its only source; neither the initializer nor
  // dec's write in the body is listed separately.
  EXPECT_EQ(describe_sources(idx.final_sources.at("kv")), "'loop:body.kv' at 'kv'");
  EXPECT_EQ(describe_sources(idx.final_sources.at("x")), "initializer 'package.x'");

  // Gives x its own ports on dec, so that output xo counts as a write of x.
  const std::string groups = "{dec: {kv: {input: past, output: present}, x: {input: xi, output: xo}}}";
  const std::string state_x_grouped = with(
      "  dec: {implementation: {kind: binding}}",
      "  - {kind: loop, continue_when: c, max_iterations: m, steps: [{kind: invoke, component: dec, inputs: {}, "
      "outputs: {xo: x_new}}]}",
      groups);
  std::string doc = state_x_grouped;
  // Puts x into the attn group, which the port mapping above belongs to. The count 23 is the
  // length of the searched text and must change with it; if the text were not found, replace would
  // throw.
  doc.replace(doc.find("initializer: package.x,"), 23, "initializer: package.x, service_group: attn,");
  const auto body = index_workflow_invocations(workflow(doc));
  EXPECT_EQ(describe_sources(body.final_sources.at("x")), "initializer 'package.x', 'dec:xo:x_new' at 'x_new'");
  // Two sources reach the exit, so no final writer can be named.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(body.state_cells.at("x").final_writer));
}

// Covers how entries are assembled: repeated readers, a cell nobody writes, and which fact decides
// the final writer and the role.
TEST(WorkflowIndex, EntriesAndRoles) {
  // dec invoked twice with the same binding: two identical readers.
  const auto twice = index_workflow_invocations(workflow(with(
      kDec,
      "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {}}\n"
      "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {}}")));
  const StateCellEntry& kv = twice.state_cells.at("kv");
  // Readers are kept per invocation and not merged, even when they are equal.
  EXPECT_THAT(reader_forms(kv), ElementsAre(R"(ComponentPort { component: "dec", port: "past", binding: "kv" })",
                                            R"(ComponentPort { component: "dec", port: "past", binding: "kv" })"));
  EXPECT_THAT(writer_names(kv), IsEmpty());  // the alias output is bound by no invocation
  EXPECT_TRUE(std::holds_alternative<std::monostate>(kv.final_writer));

  // A continuation output wins over the component that writes the cell last.
  std::string cont = with(kDec, "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {present: kv2}}");
  // The replaced text, 20 characters long, includes the brace that closes kv, so the new text must
  // close continuation, session and kv itself.
  cont.replace(cont.find("service_group: attn}"), 20,
               "service_group: attn, session: {continuation: {kind: prompt_prefix, prompt_input: p, tokens_output: "
               "tokens}}}");
  const WorkflowInvocationIndex cont_idx = index_workflow_invocations(workflow(cont));
  const StateCellEntry& c = cont_idx.state_cells.at("kv");
  EXPECT_EQ(std::get<ContinuationOutput>(c.final_writer).output, "tokens");
  // The group is still full_attention here, so the continuation takes precedence over the group
  // kind.
  EXPECT_EQ(c.role, StateRole::Continuation);
  // Only the final writer is overridden; dec's write stays in the writer list.
  EXPECT_THAT(writer_names(c), ElementsAre("dec:present:kv2"));

  // The group kind decides, unless a token-context component touches the cell.
  std::string recurrent = with(kDec, "  - {kind: invoke, component: dec, inputs: {past: kv}, outputs: {}}");
  recurrent.replace(recurrent.find("full_attention"), 14, "recurrent");
  EXPECT_EQ(index_workflow_invocations(workflow(recurrent)).state_cells.at("kv").role, StateRole::Recurrent);
  // Starts from the recurrent variant, so a TokenContext result shows that the component's
  // contract id outranks the group kind.
  std::string ctx = recurrent;
  ctx.replace(ctx.find("implementation: {kind: binding}"), 31,
              "implementation: {kind: binding}, contract: {id: corvane.token-context, version: '1'}");
  EXPECT_EQ(index_workflow_invocations(workflow(ctx)).state_cells.at("kv").role, StateRole::TokenContext);
}

TEST(WorkflowIndex, DebugFormEscapes) {
  EXPECT_EQ(StateReader::component_port("a\"b", "p\\q", "x\n\t\x01").debug_form(),
            R"(ComponentPort { component: "a\"b", port: "p\\q", binding: "x\n\t\u{1}" })");
}

}  // namespace
}  // namespace corvane::metadata
