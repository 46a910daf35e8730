// The workflow value scope and the step-tree lookups over small workflows.
#include "corvane/metadata/workflow/workflow_scope.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::metadata {
namespace {

using workflow_test::workflow;
namespace s = schema;

std::string dtype_of(const WorkflowScope& scope, std::string_view name) {
  auto it = scope.contracts.find(name);
  return it == scope.contracts.end() ? "<none>" : it->second->field(s::kContractDtype).s;
}

// Names are reused across sections so that each precedence rule shows: both is an input and a
// cell, x an input and an output, h an output and an invocation result.
TEST(WorkflowScope, NamesAndWhichContractWins) {
  const Value wf = workflow(
      "inputs:\n"
      "  x: {contract: {dtype: int8, shape: []}, role: {kind: opaque}, source: {kind: request}, required: false, "
      "present_as: has_x}\n"
      "  both: {contract: {dtype: int8, shape: []}, role: {kind: opaque}, source: {kind: request}}\n"
      "state: {both: {contract: {dtype: int16, shape: []}, scope: session, initializer: z, "
      "recurrence: {kind: invariant}}}\n"
      "outputs:\n"
      "  x: {contract: {dtype: int32, shape: []}, role: tensor, stage: post_adapter}\n"
      "  y: {contract: {dtype: int32, shape: []}, role: tensor, stage: post_adapter}\n"
      "  h: {contract: {dtype: int32, shape: []}, role: tensor, stage: post_adapter}\n"
      "components: {c: {implementation: {kind: binding}, ports: {outputs: {o: {dtype: float16, shape: []}}}}}\n"
      "steps:\n"
      "  - {kind: invoke, component: c, outputs: {o: h, undeclared: u}}\n"
      "  - kind: loop\n"
      "    continue_when: go\n"
      "    max_iterations: n\n"
      "    iteration: {value: i, contract: {dtype: int64, shape: []}}\n"
      "    carried: [{cell: both, initial: seed, next: after}]\n"
      "    steps: [{kind: branch, predicate: p, cases: {a: {kind: sequence, steps: []}}, "
      "outputs: {picked: {cases: {a: v}}}}]\n");
  const WorkflowScope scope = collect_workflow_scope(wf);
  // The names i, after and picked come from the loop, picked from a branch inside its body, so the
  // walk has to descend. Names that are only read, such as go, n, p, v and seed, must be missing.
  EXPECT_EQ(scope.names, (NameSet{"after", "both", "h", "has_x", "i", "picked", "u", "x", "y"}));
  EXPECT_EQ(dtype_of(scope, "both"), "int16");  // the state cell replaces the input
  EXPECT_EQ(dtype_of(scope, "x"), "int8");      // the output keeps the input's contract
  EXPECT_EQ(dtype_of(scope, "y"), "int32");
  EXPECT_EQ(dtype_of(scope, "h"), "float16");   // the invocation output replaces the output's
  EXPECT_EQ(dtype_of(scope, "u"), "<none>");    // an undeclared port adds no contract
  EXPECT_EQ(dtype_of(scope, "seed"), "<none>");
}

TEST(WorkflowScope, EmittedValuesAndInputBindings) {
  const Value wf = workflow(
      "components: {c: {implementation: {kind: binding}}}\n"
      "steps:\n"
      "  - kind: sequence\n"
      "    steps:\n"
      "      - {kind: invoke, component: c, inputs: {other: a}}\n"
      "      - kind: branch\n"
      "        predicate: p\n"
      "        cases: {z: {kind: invoke, component: c, inputs: {port: late}}}\n"
      "        default: {kind: invoke, component: c, inputs: {port: later}}\n"
      "      - {kind: emit, value: kv, output: o, mode: replace}\n"
      "      - {kind: emit, output: o, mode: finalize}\n"
      "      - {kind: emit, value: h, output: o, mode: replace}\n");
  // The lookups take one step rather than a list, so the outer sequence serves as the root.
  const Value& root = wf.field(s::kWorkflowSteps).items[0];
  // The first invocation of c binds only other and is passed over. Case z is walked before the
  // default, so "late" wins over "later".
  EXPECT_EQ(find_invocation_input_binding(root, "c", "port"), std::optional<std::string_view>("late"));
  EXPECT_EQ(find_invocation_input_binding(root, "c", "none"), std::nullopt);
  // The port other is bound, but by component c; the port alone is not enough for a match.
  EXPECT_EQ(find_invocation_input_binding(root, "d", "other"), std::nullopt);
  NameSet emitted;
  // Each name fails a different condition: h is emitted but not asked for, gone is asked for but
  // not emitted. Only kv meets both.
  collect_emitted_values(root, NameSet{"kv", "gone"}, emitted);
  EXPECT_EQ(emitted, NameSet{"kv"});
}

}  // namespace
}  // namespace corvane::metadata
