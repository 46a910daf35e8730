/*
 * Rewrites a state plan's step tree as a lowered tree of the same shape, with children in the same
 * order. lower picks the function for each kind of step, and the sequence, loop and branch
 * functions come back to it for their children. Names and tokens are carried over as the plan has
 * them. A loop's iteration contract is kept as a pointer, so the value it points to must outlive
 * the lowered workflow.
 */
#include "corvane/metadata/workflow_lowering.h"

#include "corvane/metadata/schema_workflow.h"

namespace corvane::metadata {

namespace {

EffectTransition transition(const TokenTransition& t) { return {t.first, t.second}; }

LoweredStep lower(const StepPlan& step);

LoweredStep lower_sequence(const SequencePlan& seq) {
  LoweredSequence out;
  out.nodes.reserve(seq.steps.size());
  for (const StepPlan& st : seq.steps) out.nodes.push_back(lower(st));
  return LoweredStep{std::move(out)};
}

LoweredStep lower_invoke(const InvokePlan& inv) {
  LoweredInvoke out;
  out.component = inv.component;
  out.inputs = inv.inputs;
  out.outputs = inv.outputs;
  for (const auto& [effect, t] : inv.effects) out.effects.emplace(effect, transition(t));
  return LoweredStep{std::move(out)};
}

LoweredStep lower_loop(const LoopPlan& lp) {
  LoweredLoop out;
  // Setup and body are lowered even when they hold no steps, so both pointers are set; an empty
  // setup becomes a sequence without nodes.
  out.setup = std::make_unique<LoweredStep>(lower_sequence(lp.setup));
  out.body = std::make_unique<LoweredStep>(lower_sequence(lp.body));
  out.continue_when = lp.continue_when;
  out.max_iterations = lp.max_iterations;
  out.termination = lp.termination;
  if (!lp.iteration.absent())
    out.iteration = LoopIterationValue{lp.iteration.field(schema::kIterationValue).s,
                                       &lp.iteration.field(schema::kIterationContract)};
  // One plan name can fill two roles. With cell "kv", source "kv0" and next "kv1", current is
  // "kv0", body_input is "kv", and body_output and next are both "kv1".
  for (const CarryPlan& cp : lp.carries) {
    WorkflowLoopCarry c;
    c.cell = cp.cell;
    c.current = cp.source;
    c.current_source = cp.flag;
    c.body_input = cp.cell;
    c.body_output = cp.next;
    c.next = cp.next;
    c.read_effect = transition(cp.carry_in);
    c.write_effect = transition(cp.carry_out);
    out.carried.push_back(std::move(c));
  }
  for (const auto& [effect, j] : lp.joins) out.effects.emplace(effect, WorkflowLoopEffect{j.entry, j.header, j.body_end, j.exit});
  return LoweredStep{std::move(out)};
}

LoweredStep lower_branch(const BranchPlan& br) {
  LoweredBranch out;
  out.predicate = br.predicate;
  for (const auto& [name, arm] : br.cases) out.cases.emplace(name, std::make_unique<LoweredStep>(lower(*arm)));
  // Without a default arm default_step stays null, and the merges below leave default_token unset
  // to match.
  if (br.default_arm) out.default_step = std::make_unique<LoweredStep>(lower(*br.default_arm));
  // Keys and items run in parallel, so index k pairs an output's name with its record.
  for (std::size_t k = 0; k < br.outputs.keys.size(); ++k) {
    const Value& o = br.outputs.items[k];
    WorkflowBranchOutput bo;
    const Value& cases = o.field(schema::kBranchOutputCases);
    for (std::size_t c = 0; c < cases.keys.size(); ++c) bo.cases.emplace(cases.keys[c], cases.items[c].s);
    if (!o.field(schema::kBranchOutputDefault).absent()) bo.default_value = o.field(schema::kBranchOutputDefault).s;
    out.outputs.emplace(br.outputs.keys[k], std::move(bo));
  }
  for (const auto& [effect, j] : br.joins) {
    WorkflowBranchEffectMerge m;
    m.incoming = j.entry;
    m.cases = j.cases;
    if (br.default_arm) m.default_token = j.default_arm;
    m.produces = j.exit;
    out.effects.emplace(effect, std::move(m));
  }
  return LoweredStep{std::move(out)};
}

LoweredStep lower_emit(const EmitPlan& em) {
  LoweredEmit out;
  out.value = em.value;
  out.when = em.when;
  out.valid_length = em.valid_length;
  out.output = em.output;
  out.stream = em.stream_name;
  out.mode = em.mode;
  out.axis = em.axis;
  // Emits have one fixed effect name, paired with the plan's stream tokens.
  out.effect_name = "stream";
  out.effect = transition(em.stream);
  return LoweredStep{std::move(out)};
}

LoweredStep lower(const StepPlan& step) {
  return std::visit(
      [](const auto& p) -> LoweredStep {
        using T = std::decay_t<decltype(p)>;
        // The last else takes EmitPlan, so a new kind of step needs its own branch here.
        if constexpr (std::is_same_v<T, SequencePlan>) return lower_sequence(p);
        else if constexpr (std::is_same_v<T, InvokePlan>) return lower_invoke(p);
        else if constexpr (std::is_same_v<T, LoopPlan>) return lower_loop(p);
        else if constexpr (std::is_same_v<T, BranchPlan>) return lower_branch(p);
        else return lower_emit(p);
      },
      step.node);
}

}  // namespace

LoweredWorkflow lower_workflow(const StatePlan& plan) {
  return LoweredWorkflow{lower_sequence(plan.root), plan.initial_tokens};
}

}  // namespace corvane::metadata
