/*
 * Checks how session cells are sorted by carrier and how loop-carried cells are collected from
 * nested steps. Both tests build small workflows from YAML text; the first sends one through the
 * invocation index, while the second walks the read steps directly.
 */
#include "corvane/metadata/workflow/session_carriers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_index.h"
#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::metadata {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using workflow_test::cell;
using workflow_test::workflow;
namespace s = schema;

constexpr const char* kContinuation =
    "session: {continuation: {kind: prompt_prefix, prompt_input: p, tokens_output: tokens}}";

TEST(SessionCarriers, ClassesAndUncarriedCells) {
  // Cells: c has a continuation and is carried; l is carried and held by a
  // group; g is held by a group whose port an invocation binds; u is held by a
  // group whose port nobody binds; i is invocation-scoped and carried.
  const std::string yaml =
      "components:\n  dec: {implementation: {kind: binding}, ports: {inputs: {pl: $C, pg: $C, pu: $C}}}\n"
      "state: {" + cell("c", std::string("initializer: x, ") + kContinuation) + ", " +
      cell("g", "initializer: x, service_group: grp") + ", " +
      "i: {contract: $C, scope: invocation, initializer: x, recurrence: {kind: invariant}}, " +
      cell("l", "initializer: x, service_group: grp") + ", " + cell("u", "initializer: x, service_group: grp") +
      "}\nserving: {active: a, done: d, state_service: {groups: {grp: {kind: recurrent, layout: x, ports: {dec: {g: "
      "{input: pg}, l: {input: pl}, u: {input: pu}}}}}}}\n"
      "steps:\n  - {kind: loop, continue_when: c, max_iterations: m, carried: [{cell: c, next: n1}, {cell: l, next: "
      "n2}, {cell: i, next: n3}], steps: [{kind: invoke, component: dec, inputs: {pl: l, pg: g}}]}\n";
  // The invocation binds only pl and pg. The alias of u names port pu, which gets no binding, so u
  // ends up with no reader although the component declares that port.
  const SessionCarriers out = collect_flagged_entry_sets(index_workflow_invocations(workflow(yaml)));
  // Here c and l each qualify twice, which pins the precedence: c is also loop-carried but stays a
  // Continuation, and l is also read through a port but stays a LoopCarry. The cell i must be
  // missing from both results because of its scope.
  EXPECT_THAT(out.carriers, ElementsAre(Pair("c", SessionCarrier::Continuation), Pair("g", SessionCarrier::StateServiceGroup),
                                        Pair("l", SessionCarrier::LoopCarry)));
  EXPECT_THAT(out.uncarried, ElementsAre("u"));

  // A workflow with neither state nor serving must pass through the index and give empty results.
  const SessionCarriers none =
      collect_flagged_entry_sets(index_workflow_invocations(workflow("components: {}\nsteps: []\n")));
  EXPECT_THAT(none.carriers, IsEmpty());
  EXPECT_THAT(none.uncarried, IsEmpty());
}

TEST(SessionCarriers, LoopCarriedCellsOfTheWholeTree) {
  // Loops sit in each place the walk has to enter: a loop's setup (a), a branch case (d) and a
  // sequence inside a branch default (e).
  const Value wf = workflow(
      "components: {}\nsteps:\n"
      "  - {kind: loop, continue_when: c, max_iterations: m, carried: [{cell: b, next: n}], steps: [], setup: [{kind: "
      "loop, continue_when: c, max_iterations: m, carried: [{cell: a, next: n}], steps: []}]}\n"
      "  - kind: branch\n    predicate: p\n    cases:\n"
      "      k: {kind: loop, continue_when: c, max_iterations: m, carried: [{cell: d, next: n}], steps: []}\n"
      "    default: {kind: sequence, steps: [{kind: loop, continue_when: c, max_iterations: m, carried: [{cell: e, "
      "next: n}, {cell: b, next: o}], steps: []}]}\n");
  std::set<std::string> cells;
  // The same set is passed for each top-level step, so results add up across calls.
  for (const Value& st : wf.field(s::kWorkflowSteps).items) collect_loop_carried_cells(st, cells);
  // Two loops carry b, yet it appears once, and the set's sorted order fixes the expected
  // sequence.
  EXPECT_THAT(cells, ElementsAre("a", "b", "d", "e"));
}

}  // namespace
}  // namespace corvane::metadata
