// Candidate-tree admission against authored workflows, the state ports and
// rollback snapshot, and the verifier-row reader.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/engine/speculative/candidate_tree_admission.h"
#include "corvane/engine/speculative/drivers/candidate_tree_host.h"
#include "corvane/engine/pipeline/pipeline_package.h"
#include "corvane/engine/pipeline/test_util.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::engine::pipeline {
namespace {

namespace sc = metadata::schema;
using metadata::Value;
using testing::i64;
using testing::raw;

// Replaces the first match only and works on a copy, so the shared fixture text stays intact for
// the other cases. A missing pattern throws: otherwise a case whose edit no longer matched would
// run on the unmodified fixture and test something else.
std::string with(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text has no " + std::string(from));
  return text.replace(at, from.size(), to);
}

// The proposer half of the seam. `cand` and `parents` are the workflow values that the admitted
// plan must later name for its candidate tokens and its topology.
constexpr std::string_view kDraft =
    "{kind: invoke, component: drafter, inputs: {context_tokens: prompt}, outputs: {candidate_tokens: cand, "
    "parent_indices: parents}}";
// The target half of the seam. It shares `prompt` and `cand` with the proposer, but takes its
// mask, positions and accepted tokens from the optional placeholders declared in `workflow_text`,
// because the driver supplies those itself. Binding one of them to a component output is refused,
// as a case below shows.
constexpr std::string_view kVerify =
    "{kind: invoke, component: verifier, inputs: {context_tokens: prompt, candidate_tokens: cand, ancestor_mask: "
    "tree_mask, position_ids: tree_positions, accepted_tokens: tree_accepted}, outputs: {logits: tree_logits}}";
// No step here produces `accepted`. The contract names it as the accepted-path binding, which is
// what lets admission tie this emit to the tokens the driver publishes.
constexpr std::string_view kEmit = "{kind: emit, value: accepted, output: tokens, mode: append}";

// Wraps a step list in one fixed set of inputs, outputs and components, so the cases differ only
// in their steps or in a targeted text edit. `sel` is the one placeholder with a default; the
// branch predicate and both loop controls use it.
std::string workflow_text(std::string_view steps) {
  // The braces are doubled because this literal passes through fmt. The step text arrives as an
  // argument and is not scanned again, so the step constants use single braces, and so must any
  // pattern given to `with` for the finished text.
  return fmt::format(R"(
inputs:
  prompt: {{contract: {{dtype: int64, shape: [1, p]}}, role: {{kind: runtime, version: "1.0", role: prompt_tokens}}, source: {{kind: request}}}}
  tree_mask: {{contract: {{dtype: bool, shape: [1, n, n]}}, role: {{kind: opaque}}, source: {{kind: literal}}, required: false}}
  tree_positions: {{contract: {{dtype: int64, shape: [1, n]}}, role: {{kind: opaque}}, source: {{kind: literal}}, required: false}}
  tree_accepted: {{contract: {{dtype: int64, shape: [1, a]}}, role: {{kind: opaque}}, source: {{kind: literal}}, required: false}}
  accepted: {{contract: {{dtype: int64, shape: [1, g]}}, role: {{kind: opaque}}, source: {{kind: literal}}, required: false}}
  sel: {{contract: {{dtype: int64, shape: []}}, role: {{kind: opaque}}, source: {{kind: literal}}, required: false, default: 0}}
outputs:
  tokens: {{contract: {{dtype: int64, shape: [1, g]}}, role: tokens, stage: post_adapter, family: {{kind: materialized}}}}
components:
  drafter: {{implementation: {{kind: onnx, artifact: d.onnx}}, ports: {{inputs: {{context_tokens: $C}}, outputs: {{candidate_tokens: $C, parent_indices: $C}}}}}}
  verifier: {{implementation: {{kind: onnx, artifact: v.onnx}}, ports: {{inputs: {{context_tokens: $C, candidate_tokens: $C, ancestor_mask: $C, position_ids: $C, accepted_tokens: $C}}, outputs: {{logits: $C}}}}}}
steps: {}
)",
                     steps);
}

// This text is never formatted, so its braces are single. The port names must match those of the
// two components above, and the `accepted` binding must match what the emit step consumes. Since
// the topology comes as parent indices, the ancestor mask has to be derived rather than read from
// the proposer.
constexpr std::string_view kContract = R"(
identity: corvane.speculative
version: "1"
proposer: drafter
target: verifier
proposal_execution: {kind: candidate_tree, candidate_tokens: candidate_tokens, topology: {kind: parent_indices, output: parent_indices}}
port_bindings: {context_tokens: context_tokens}
target_port_bindings: {context_tokens: context_tokens, candidate_tokens: candidate_tokens, ancestor_mask: ancestor_mask, position_ids: position_ids, accepted_tokens: accepted_tokens}
vocabulary: {kind: identical}
max_proposal_width: 4
verification: {target_output: {component: verifier, output: logits}, accepted_path: {kind: runtime, binding: accepted}}
)";

// Builds a flow list such as `[a, b, c]`. An argument's position here is the index in the
// `steps[N]` locations that the expected messages quote, so reordering arguments changes those
// texts.
std::string steps(std::initializer_list<std::string_view> list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

// The refusal reason, or "" when the plan is admitted.
std::string reason(const std::string& workflow, const std::string& contract,
                   load::EngineDecodeBackend backend = load::EngineDecodeBackend::Auto) {
  const Value spec = metadata::workflow_test::workflow(workflow);
  const Value c = testing::read(contract, sc::kSpeculative);
  const ExecutionAdmission a = admit_candidate_tree_execution(&c, &spec, backend);
  // Neither a refusal nor a plan is a third outcome. It gets its own marker so that a contract
  // that was merely ignored cannot pass for an admitted one, which is the empty string.
  if (!a.refused) return a.candidate_tree ? "" : "<not required>";
  // `std::get` throws if the refusal holds another alternative, so a refusal of a different kind
  // fails the test instead of being compared as text.
  return std::get<CandidateTreeExecutionUnavailable>(*a.refused).reason;
}

TEST(CandidateTreeAdmission, ProvesTheSeamAndTheCanonicalEmit) {
  const std::string base = workflow_text(steps({kDraft, kVerify, kEmit}));
  const std::string contract(kContract);
  const Value spec = metadata::workflow_test::workflow(base);
  const Value c = testing::read(contract, sc::kSpeculative);
  const ExecutionAdmission admitted = admit_candidate_tree_execution(&c, &spec, load::EngineDecodeBackend::Auto);
  // This has to be an ASSERT, since the next statement dereferences the plan. The streamed reason
  // is evaluated only on failure, so reading the refusal there is fine when it is absent.
  ASSERT_FALSE(admitted.refused) << std::get<CandidateTreeExecutionUnavailable>(*admitted.refused).reason;
  const CandidateTreeAdmission& plan = *admitted.candidate_tree;
  // The plan records workflow value names, not port names: port `candidate_tokens` resolves to
  // `cand`, `parent_indices` to `parents` and `logits` to `tree_logits`.
  EXPECT_EQ(plan.candidate_tokens_value, "cand");
  EXPECT_EQ(plan.topology_value, "parents");
  EXPECT_EQ(plan.verifier_value, "tree_logits");
  EXPECT_EQ(plan.target_location, "pipeline.workflow.steps[1]");
  EXPECT_EQ(plan.canonical.emit_location, "pipeline.workflow.steps[2]");
  EXPECT_FALSE(plan.in_loop_body);

  // Both arms do nothing, and both select `accepted` for `out`, so `out` is a transparent join of
  // the accepted path. It is admissible only after the target: placed before the proposer, it
  // could capture the placeholder's earlier value. The same text serves both situations, and an
  // edited copy makes `out` refer to itself.
  const std::string branch_after =
      "{kind: branch, predicate: sel, cases: {'0': {kind: sequence, steps: []}, '1': {kind: sequence, steps: []}}, "
      "outputs: {out: {cases: {'0': accepted, '1': accepted}}}}";
  // Emits the joined value instead of `accepted`, so admission has to trace `out` back through
  // both branch cases. It also covers `event`, the other mode accepted besides `append`.
  const std::string out_emit = "{kind: emit, value: out, output: tokens, mode: event}";
  // Here the outer braces are doubled because the string goes through fmt, while the three steps
  // are inserted as they stand. The loop then forms the single top-level step of its workflow.
  const std::string loop =
      fmt::format("{{kind: loop, steps: [{}, {}, {}], continue_when: sel, max_iterations: sel}}", kDraft, kVerify, kEmit);
  const std::string mode_replace = "{kind: emit, value: accepted, output: tokens, mode: replace}";
  // Each row holds a whole workflow and contract plus the exact refusal text, with an empty reason
  // meaning admission. The first two rows are admitted and the rest refused. Messages are compared
  // in full, so a change to their wording or to a step location must be repeated here.
  const struct {
    const char* name;
    std::string workflow;
    std::string contract;
    std::string reason;
  } cases[] = {
      {"the seam inside a loop body", workflow_text(steps({loop})), contract, ""},
      {"a branch output joining the binding after the target",
       workflow_text(steps({kDraft, kVerify, branch_after, out_emit})), contract, ""},
      {"a version other than exactly 1", base, with(contract, "version: \"1\"", "version: \"1.0\""),
       "contract version '1.0' is unsupported; this runtime implements exactly version '1'"},
      {"a required placeholder", with(base, "shape: [1, n]}, role: {kind: opaque}, source: {kind: literal}, required: false",
                                       "shape: [1, n]}, role: {kind: opaque}, source: {kind: literal}, required: true"),
       contract,
       "pipeline.workflow.steps[1].inputs.position_ids binds 'tree_positions' (Literal, required=true, default=false), "
       "but the candidate-tree driver supplies position IDs derived from the proved candidate topology. Use an optional "
       "opaque literal placeholder; request/application inputs and component outputs cannot be ignored"},
      {"a parent-index mask bound to a proposer output", with(base, "ancestor_mask: tree_mask", "ancestor_mask: parents"),
       contract,
       "pipeline.workflow.steps[1].inputs.ancestor_mask binds 'parents', whose provenance is not a workflow input. The "
       "candidate-tree driver supplies ancestor mask derived from the proved parent-index topology; bind an optional "
       "opaque literal placeholder so no request or component value is silently overridden"},
      {"an accepted path owned by a component", workflow_text(steps({kDraft, kVerify, kEmit})),
       with(contract, "binding: accepted", "binding: cand"),
       "speculative.verification.accepted_path.binding 'cand' collides with component 'drafter' output port "
       "'candidate_tokens'; use an unowned runtime binding or an optional opaque literal placeholder so accepted-path "
       "publication has one authority"},
      {"work between proposer and target", workflow_text(steps({kDraft, kEmit, kVerify})), contract,
       "candidate-tree proposer 'drafter' at pipeline.workflow.steps[0] is not immediately followed by target 'verifier' "
       "at pipeline.workflow.steps[2] in their common control region; emit into 'tokens' at pipeline.workflow.steps[1] "
       "lies at the verification seam. Move unrelated work before or after the exact proposer→target pair so "
       "speculative replay cannot skip or duplicate it"},
      {"a replacing emit", workflow_text(steps({kDraft, kVerify, mode_replace})), contract,
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[2] uses Replace; use append or event "
       "so every committed accepted-path record remains visible to S4 and GenerateResult"},
      {"a phi before the proposer", workflow_text(steps({branch_after, kDraft, kVerify, out_emit})), contract,
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[3] does not consume accepted-path "
       "binding 'accepted': transparent phi 'out' at pipeline.workflow.steps[0].outputs.out does not execute after the "
       "candidate target on its exact control path, so it may preserve an earlier placeholder rather than the committed "
       "accepted path"},
      {"a cyclic phi", workflow_text(steps({kDraft, kVerify, with(branch_after, "'1': accepted}", "'1': out}"), out_emit})),
       contract,
       "candidate-tree canonical generated-token emit at pipeline.workflow.steps[3] does not consume accepted-path "
       "binding 'accepted': case '1' of transparent phi 'out' at pipeline.workflow.steps[2].outputs.out: transparent "
       "phi 'out' at pipeline.workflow.steps[2].outputs.out is cyclic"},
      {"two tokens outputs",
       with(base, "outputs:\n", "outputs:\n  tokens2: {contract: {dtype: int64, shape: [1, g]}, role: tokens, stage: post_adapter}\n"),
       contract,
       "candidate-tree generation requires exactly one workflow output with role 'tokens', but the authored workflow "
       "declares [tokens, tokens2]"},
      {"an unresolved rollback participant", base, contract + "rollback_state: [kv]\n",
       "candidate-tree rollback participant 'kv' is unresolved"},
  };
  // The trace names the row in a failure message, and EXPECT lets the remaining rows run after one
  // fails.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(reason(k.workflow, k.contract), k.reason);
  }
  // The table compares only reasons, so the loop flag needs its own check, as the counterpart of
  // the false value seen for the flat workflow.
  const Value looped = metadata::workflow_test::workflow(workflow_text(steps({loop})));
  EXPECT_TRUE(admit_candidate_tree_execution(&c, &looped, load::EngineDecodeBackend::Auto).candidate_tree->in_loop_body);
  // The backend is refused before the version is read.
  EXPECT_EQ(reason(base, with(contract, "version: \"1\"", "version: \"7\""), load::EngineDecodeBackend::Native),
            fmt::format("backend {} is unsupported; the production candidate-tree executor uses the ORT component "
                        "execution seam",
                        load::backend_name(load::EngineDecodeBackend::Native)));
}

// Only the state service groups matter to the lookups, so the other sections stay empty. The pair
// of `drafter` and `kv` appears twice on purpose: read-only in `g1`, and without that restriction
// in `g2`, so a lookup that skipped past the read-only entry would wrongly find `d_kv2`.
Value grouped_spec() {
  return metadata::workflow_test::workflow(R"(
inputs: {}
outputs: {}
components: {}
steps: []
serving:
  active: active
  done: done
  state_service:
    groups:
      g1: {kind: full_attention, layout: paged, ports: {drafter: {kv: {input: d_kv, access: read_only}}, verifier: {kv: {input: v_kv, output: v_kv_out}}}}
      g2: {kind: full_attention, layout: paged, ports: {drafter: {kv: {input: d_kv2}}}}
)");
}

TEST(CandidateTreeState, PortsAndTheRollbackSnapshot) {
  const Value spec = grouped_spec();
  // The first group naming the pair decides, even when it is read-only.
  EXPECT_EQ(find_admitted_binding(spec, "drafter", "kv"), nullptr);
  const Value* alias = find_admitted_binding(spec, "verifier", "kv");
  ASSERT_NE(alias, nullptr);
  // The verifier reads `v_kv` and writes `v_kv_out`. The lookup returns the alias record itself,
  // so the output name can be read from it.
  EXPECT_EQ(alias->field(sc::kAliasOutput).s, "v_kv_out");
  // This is the reverse lookup, from an input port to the state it carries. A read-only port
  // yields nothing even though the group lists it.
  EXPECT_EQ(find_binding_port(spec, "drafter", "d_kv"), std::nullopt);
  EXPECT_EQ(find_binding_port(spec, "verifier", "v_kv"), std::optional<std::string>("kv"));

  // The plan is filled in by hand with just the fields set here, without running admission. The
  // input maps go from port to workflow value, so the snapshot has to go from state `kv` to port
  // `v_kv` and then to value `x2`.
  CandidateTreeAdmission plan;
  plan.proposer = "drafter";
  plan.target = "verifier";
  plan.proposer_inputs = {{"d_kv", "x1"}};
  plan.target_inputs = {{"v_kv", "x2"}};
  plan.rollback_participants = {{"kv", "v_kv_out"}, {"other", "o"}};
  Values values;
  // The two tensors differ in content, so the check on the snapshot shows which component's
  // binding was the source: {1} would mean the proposer's, {2, 3} the target's.
  values.emplace("x1", i64({1}, {1}));
  values.emplace("x2", i64({2, 3}, {2}));
  auto snapshot = snapshot_candidate_tree_rollback(plan, spec, values);
  ASSERT_TRUE(snapshot) << snapshot.error().render();
  // The proposer holds kv read-only, so the target's binding is its source;
  // a participant neither lists has no entry.
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ(*snapshot->at("kv").to_vec_i64(), (std::vector<int64_t>{2, 3}));
  // `x1` is still present, yet the snapshot fails: the read-only proposer copy is no fallback for
  // a missing target value.
  values.erase("x2");
  EXPECT_EQ(snapshot_candidate_tree_rollback(plan, spec, values).error().render(),
            "candidate-tree rollback participant 'kv' starts from unavailable workflow value 'x2'");
  // Without any state service groups the participants resolve to no binding, so the result is an
  // empty snapshot and not an error, even though `x2` is still missing from the values.
  const Value plain = metadata::workflow_test::workflow("inputs: {}\noutputs: {}\ncomponents: {}\nsteps: []\n");
  EXPECT_TRUE(snapshot_candidate_tree_rollback(plan, plain, values)->empty());
  EXPECT_EQ(find_binding_port(plain, "verifier", "v_kv"), std::nullopt);
}

TEST(CandidateTreeRows, ReadsOneRowPerTreePositionAfterTheAnchor) {
  // Float16 [1, 2, 2]: 1.0, 0.0, 0.0, 1.0.
  const OrtTensor half = raw({0x00, 0x3c, 0, 0, 0, 0, 0x00, 0x3c}, {1, 2, 2}, ElementType::Float16);
  auto rows = read_probability_rows(half, 2, "target probabilities", true);
  ASSERT_TRUE(rows) << rows.error().render();
  // With a vocabulary of 2, row 1 is the second half of the four values, widened to float.
  EXPECT_EQ((*rows)[1], (std::vector<float>{0.0f, 1.0f}));
  // The expected count includes the anchor: 3 rows would mean one anchor row plus two nodes, and
  // the tensor has 2.
  EXPECT_EQ(read_probability_rows(half, 3, "target logits", false).error().render(),
            "candidate-tree target logits have 2 rows, but flattened path ordering requires exactly 3: anchor row 0 "
            "followed by one row per proposer node");
  // Sixteen bytes make four 4-byte elements, which fits the shape, so the element type is the only
  // thing left to refuse.
  const OrtTensor ints = raw(std::vector<uint8_t>(16, 0), {1, 2, 2}, ElementType::Int32);
  EXPECT_EQ(read_probability_rows(ints, 2, "target logits", false).error().render(),
            "candidate-tree target logits have int32; expected float16, bfloat16, or float32");
  // Both type and rank are wrong here, and the message names the type, which pins the type check
  // ahead of the shape check.
  EXPECT_EQ(read_probability_rows(i64({1, 2}, {2}), 2, "target logits", false).error().render(),
            "candidate-tree target logits have int64; expected float16, bfloat16, or float32");
  // Float32 passes the type check, so this one reaches the shape check. Its leading extent equals
  // the expected 2 rows, but the missing batch dimension still gets it refused.
  const OrtTensor flat = testing::f32({1, 0}, {2, 1});
  EXPECT_EQ(read_probability_rows(flat, 2, "proposal probabilities", true).error().render(),
            "candidate-tree proposal probabilities have shape [2, 1]; expected [1, tree_nodes_plus_anchor, vocabulary]");
}


// Row 0 of `q` belongs to the anchor, whose only child is the root token 1. Row 1 belongs to the
// root, with children 0 and 2, and rows 2 and 3 to the two leaves, giving 4 rows for 3 nodes.
TEST(CandidateTreeRows, TheProposalFrontierAndItsDraws) {
  // Root token 1 with children 0 and 2 (parent indices [-1, 0, 0]).
  auto tree = speculative::CandidateTree::from_parents({1, 0, 2}, {std::nullopt, 0, 0});
  ASSERT_TRUE(tree);
  // A leaf has no declared children, yet this row puts all its mass on token 0 and is accepted, so
  // leaf rows are not held to the frontier rule.
  const std::vector<float> leaf{1, 0, 0, 0};
  std::vector<std::vector<float>> q{{0, 1 - 5e-7f, 0, 5e-7f}, {0.5f, 0, 0.5f, 0}, leaf, leaf};
  EXPECT_TRUE(check_proposal_frontier(*tree, q, 4)) << "mass below 1e-6 outside the frontier is tolerated";
  // Twice the tolerance on token 3 is refused. The anchor row has no parent node, hence the `None`
  // in the message.
  q[0] = {0, 1 - 2e-6f, 0, 2e-6f};
  EXPECT_EQ(check_proposal_frontier(*tree, q, 4).error().render(),
            "candidate-tree proposal row 0 assigns probability 2e-06 to token 3, which is not a declared child of parent "
            "None; the sampled path could leave the emitted tree");
  // Row 0 is made valid again so that the failure comes from row 1. There all mass sits on token
  // 0, a declared child, and the fault is that its sibling, token 2, gets none.
  q[0] = {0, 1, 0, 0};
  q[1] = {1, 0, 0, 0};
  EXPECT_EQ(check_proposal_frontier(*tree, q, 4).error().render(),
            "candidate-tree proposal row 1 gives declared frontier token 2 zero probability");
  // The draw is the largest float below 1, and the running sum stops at 0.9999, so no index
  // exceeds it. The fallback picks index 1, the last positive entry, and not index 2, whose
  // probability is zero.
  EXPECT_EQ(*draw_from_row({0.5f, 0.4999f, 0}, 0.99999994f), 1u);
  // With no positive entry there is nothing to fall back on, so the draw is an error instead of an
  // arbitrary index.
  EXPECT_EQ(draw_from_row({0, 0}, 0.5f).error().render(), "candidate-tree sampling distribution has empty support");
  // The range is half-open, so exactly 1 is refused even though this row has a positive entry the
  // fallback could have returned.
  EXPECT_EQ(draw_from_row({1}, 1.0f).error().render(), "candidate-tree sampling random variate 1 is outside [0, 1)");
}

}  // namespace
}  // namespace corvane::engine::pipeline
