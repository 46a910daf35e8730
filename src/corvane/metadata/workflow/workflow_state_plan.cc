/*
 * Turns a workflow's step tree into a plan in which a change to a resource is a pair of tokens,
 * before and after. build_state_plan indexes the workflow, gives each resource a starting token
 * and lets one Planner walk the steps in order. The walk hands a mutable TokenMap from step to
 * step, while loop bodies and branch arms are planned on maps of their own and only exit tokens
 * are written back. Tokens draw their numbers from one counter, so the order of the mint calls
 * decides the text of the result. The first problem ends the walk and comes back as a string.
 */
#include "corvane/metadata/workflow/workflow_state_plan.h"

#include <fmt/format.h>

#include <set>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

namespace s = schema;

namespace {

using Unexpected = tl::unexpected<std::string>;

// Pairs keys[k] with items[k].s, so it needs a mapping whose two lists run in step. If a key
// occurs twice, emplace keeps the first value.
std::map<std::string, std::string> text_map(const Value& m) {
  std::map<std::string, std::string> out;
  for (std::size_t k = 0; k < m.keys.size(); ++k) out.emplace(m.keys[k], m.items[k].s);
  return out;
}

std::optional<std::string> opt_text(const Value& v) { return v.absent() ? std::nullopt : std::optional(v.s); }

bool tree_has_emit(const Value& steps);

// Looks into every nested step list, loop setup and branch default included, because Planner::emit
// fails unless build_state_plan has seeded a token for "stream".
bool step_has_emit(const Value& step) {
  const Value& body = step_payload(step);
  switch (step.variant) {
    case s::kStepSequence: return tree_has_emit(body.field(0));
    case s::kStepLoop: return tree_has_emit(body.field(s::kLoopSetup)) || tree_has_emit(body.field(s::kLoopSteps));
    case s::kStepBranch: {
      for (const Value& c : body.field(s::kBranchCases).items)
        if (step_has_emit(c)) return true;
      const Value& def = body.field(s::kBranchDefault);
      return !def.absent() && step_has_emit(def);
    }
    case s::kStepEmit: return true;
    default: return false;
  }
}

bool tree_has_emit(const Value& steps) {
  for (const Value& st : steps.items)
    if (step_has_emit(st)) return true;
  return false;
}

// Holds references, so the workflow and the index must outlive it. One Planner has to serve a
// whole plan: a second one would count from 1 again and repeat tokens.
class Planner {
 public:
  Planner(const Value& workflow, const WorkflowInvocationIndex& index) : wf_(workflow), index_(index) {}

  tl::expected<SequencePlan, std::string> sequence(const Value& steps, TokenMap& tokens) {
    SequencePlan plan;
    for (const Value& st : steps.items) {
      auto p = step(st, tokens);
      if (!p) return Unexpected(std::move(p.error()));
      plan.steps.push_back(std::move(*p));
    }
    return plan;
  }

 private:
  // The number counts mints across all resources: after kv.1 the next log token is log.2. No
  // number is handed out twice, so two equal tokens of a resource mean that nothing changed it in
  // between; the joins rely on this.
  std::string mint(const std::string& resource) { return fmt::format("{}.{}", resource, counter_++); }

  tl::expected<TokenTransition, std::string> advance(const std::string& resource, TokenMap& tokens) {
    auto it = tokens.find(resource);
    if (it == tokens.end()) return Unexpected(fmt::format("workflow effect '{}' has no initial token", resource));
    std::string next = mint(resource);
    // The pair copies both tokens before `next` is moved into the map. With kv at kv.0 and the
    // counter at 1, the pair is (kv.0, kv.1) and the map then holds kv.1.
    TokenTransition t{it->second, next};
    it->second = std::move(next);
    return t;
  }

  tl::expected<StepPlan, std::string> step(const Value& st, TokenMap& tokens) {
    const Value& body = step_payload(st);
    switch (st.variant) {
      case s::kStepSequence: {
        auto seq = sequence(body.field(0), tokens);
        if (!seq) return Unexpected(std::move(seq.error()));
        return StepPlan{std::move(*seq)};
      }
      case s::kStepInvoke: return invoke(body, tokens);
      case s::kStepLoop: return loop(body, tokens);
      case s::kStepBranch: return branch(body, tokens);
      default: return emit(body, tokens);
    }
  }

  tl::expected<StepPlan, std::string> invoke(const Value& inv, TokenMap& tokens) {
    const std::string& name = inv.field(s::kInvokeComponent).s;
    const Value* comp = component(wf_, name);
    if (!comp) return Unexpected(fmt::format("workflow invoke references unknown component '{}'", name));
    InvokePlan plan;
    plan.component = name;
    plan.inputs = text_map(inv.field(s::kInvokeInputs));
    plan.outputs = text_map(inv.field(s::kInvokeOutputs));
    for (const Value& effect : comp->field(s::kComponentEffects).items) {
      auto t = advance(effect.s, tokens);
      if (!t) return Unexpected(std::move(t.error()));
      plan.effects.insert_or_assign(effect.s, std::move(*t));
    }
    return StepPlan{std::move(plan)};
  }

  tl::expected<StepPlan, std::string> emit(const Value& em, TokenMap& tokens) {
    EmitPlan plan;
    plan.value = em.field(s::kEmitValue).s;
    plan.when = opt_text(em.field(s::kEmitWhen));
    plan.valid_length = opt_text(em.field(s::kEmitValidLength));
    plan.output = em.field(s::kEmitOutput).s;
    plan.stream_name = opt_text(em.field(s::kEmitStream));
    plan.mode = em.field(s::kEmitModeKey).variant;
    if (!em.field(s::kEmitAxis).absent()) plan.axis = em.field(s::kEmitAxis).u;
    // An emit with a `when` condition takes a new stream token all the same; the plan does not
    // depend on whether the condition holds.
    auto t = advance("stream", tokens);
    if (!t) return Unexpected(std::move(t.error()));
    plan.stream = std::move(*t);
    return StepPlan{std::move(plan)};
  }

  // Plans setup on the caller's map, then the carries and the body on a header map, and finally
  // moves the caller's map on to exit tokens. Take a loop that carries cell x, the only resource,
  // with the counter at 1 and nothing minted by setup or body: the entry is state:x.0, the header
  // state:x.1, the carry-in state:x.2, the carry-out state:x.3 and the exit state:x.4.
  tl::expected<StepPlan, std::string> loop(const Value& lp, TokenMap& tokens) {
    LoopPlan plan;
    auto setup = sequence(lp.field(s::kLoopSetup), tokens);
    if (!setup) return Unexpected(std::move(setup.error()));
    plan.setup = std::move(*setup);
    // Taken after setup, so what setup changes counts as input to the loop and not as a change
    // made by an iteration.
    const TokenMap entry = tokens;

    TokenMap header;
    // Whether the body will change a resource is not known yet, so each one gets a header token,
    // and the counter moves on even for those that stay unchanged.
    for (const auto& [resource, token] : entry) header.emplace(resource, mint(resource));
    // The carries and the body overwrite `header`; this copy is what the result is compared with.
    const TokenMap header_tokens = header;

    const Value& cells = wf_.field(s::kWorkflowState);
    const Value& carried = lp.field(s::kLoopCarried);
    for (const Value& carry : carried.items) {
      CarryPlan cp;
      cp.cell = carry.field(s::kCarryCell).s;
      cp.next = carry.field(s::kCarryNext).s;
      if (!cells.find(cp.cell)) return Unexpected(fmt::format("workflow loop carries unknown state cell '{}'", cp.cell));
      auto src = index_.carry_sources.find({cp.cell, cp.next});
      if (src == index_.carry_sources.end())
        return Unexpected(fmt::format("workflow loop carry '{} -> {}' has no resolved state source", cp.cell, cp.next));
      cp.source = src->second.source;
      cp.flag = src->second.flag;
      auto t = advance("state:" + cp.cell, header);
      if (!t) return Unexpected(std::move(t.error()));
      cp.carry_in = std::move(*t);
      plan.carries.push_back(std::move(cp));
    }

    auto body = sequence(lp.field(s::kLoopSteps), header);
    if (!body) return Unexpected(std::move(body.error()));
    plan.body = std::move(*body);

    // Has to follow the body: carry_out starts from the token the body left for the cell, which
    // may be the exit of an inner loop that carries it too.
    for (CarryPlan& cp : plan.carries) {
      auto t = advance("state:" + cp.cell, header);
      if (!t) return Unexpected(std::move(t.error()));
      cp.carry_out = std::move(*t);
    }

    for (const auto& [resource, body_end] : header) {
      auto h = header_tokens.find(resource);
      // Unchanged since the header: no join is made and the caller's map keeps the entry token.
      if (h != header_tokens.end() && h->second == body_end) continue;
      auto in = entry.find(resource);
      if (in == entry.end()) return Unexpected(fmt::format("workflow loop effect '{}' has no input", resource));
      std::string exit = mint(resource);
      plan.joins.emplace(resource, LoopJoin{in->second, h == header_tokens.end() ? std::string() : h->second,
                                            body_end, exit});
      tokens[resource] = std::move(exit);
    }

    plan.continue_when = lp.field(s::kLoopContinueWhen).s;
    plan.max_iterations = lp.field(s::kLoopMaxIterations).s;
    plan.termination = lp.field(s::kLoopTerminationKey).variant;
    plan.iteration = lp.field(s::kLoopIterationKey);
    return StepPlan{std::move(plan)};
  }

  tl::expected<StepPlan, std::string> branch(const Value& br, TokenMap& tokens) {
    BranchPlan plan;
    plan.predicate = br.field(s::kBranchPredicate).s;
    plan.outputs = br.field(s::kBranchOutputs);
    const Value& cases = br.field(s::kBranchCases);
    const Value& def = br.field(s::kBranchDefault);
    // Arms without loops advance only the resources their steps name, so
    // they start from those alone; a loop mints a header token for every
    // resource and so needs them all.
    std::set<std::string> touched;
    bool whole = false;
    for (const Value& c : cases.items) whole = touched_resources(c, touched) || whole;
    if (!def.absent()) whole = touched_resources(def, touched) || whole;
    // Each arm gets its own copy of the entry tokens, so no arm sees what another changed.
    // `touched` is sorted, which makes the end of the map the right hint. A name without a token
    // is left out, and advance reports it when the arm is planned.
    auto arm_input = [&] {
      if (whole) return tokens;
      TokenMap m;
      for (const std::string& r : touched)
        if (auto it = tokens.find(r); it != tokens.end()) m.emplace_hint(m.end(), r, it->second);
      return m;
    };
    std::vector<TokenMap> arms;
    for (std::size_t k = 0; k < cases.keys.size(); ++k) {
      TokenMap arm = arm_input();
      auto p = step(cases.items[k], arm);
      if (!p) return Unexpected(std::move(p.error()));
      plan.cases.emplace(cases.keys[k], std::make_unique<StepPlan>(std::move(*p)));
      // arms[k] belongs to cases.keys[k]; the joins below need the two lists to stay in step.
      arms.push_back(std::move(arm));
    }
    // Without a `default` this map keeps the entry tokens, so the joins treat the missing arm as
    // one that changes nothing.
    TokenMap default_arm = arm_input();
    if (!def.absent()) {
      auto p = step(def, default_arm);
      if (!p) return Unexpected(std::move(p.error()));
      plan.default_arm = std::make_unique<StepPlan>(std::move(*p));
    }

    // One arm that leaves another token is enough to need a join. The set also makes the exit
    // tokens come out in name order.
    std::set<std::string> changed;
    auto note = [&](const TokenMap& arm) {
      for (const auto& [resource, token] : arm) {
        auto in = tokens.find(resource);
        if (in == tokens.end() || in->second != token) changed.insert(resource);
      }
    };
    for (const TokenMap& arm : arms) note(arm);
    note(default_arm);

    for (const std::string& resource : changed) {
      auto in = tokens.find(resource);
      if (in == tokens.end()) return Unexpected(fmt::format("workflow effect '{}' has no initial token", resource));
      BranchJoin join;
      join.entry = in->second;
      // at() finds the resource in every arm, because all arm maps start with the same names and
      // planning a step replaces tokens without adding names.
      for (std::size_t k = 0; k < arms.size(); ++k) join.cases.emplace(cases.keys[k], arms[k].at(resource));
      join.default_arm = default_arm.at(resource);
      join.exit = mint(resource);
      in->second = join.exit;
      plan.joins.emplace(resource, std::move(join));
    }
    return StepPlan{std::move(plan)};
  }

  // Adds the resources that `st` and the steps below it advance; true when a
  // loop lies among them.
  bool touched_resources(const Value& st, std::set<std::string>& out) const {
    const Value& body = step_payload(st);
    switch (st.variant) {
      case s::kStepSequence: {
        bool loop = false;
        for (const Value& child : body.field(0).items) loop = touched_resources(child, out) || loop;
        return loop;
      }
      case s::kStepInvoke:
        // An unknown component adds nothing here; invoke reports it when the arm is planned.
        if (const Value* comp = component(wf_, body.field(s::kInvokeComponent).s))
          for (const Value& effect : comp->field(s::kComponentEffects).items) out.insert(effect.s);
        return false;
      case s::kStepLoop: return true;
      case s::kStepBranch: {
        bool loop = false;
        for (const Value& c : body.field(s::kBranchCases).items) loop = touched_resources(c, out) || loop;
        if (!body.field(s::kBranchDefault).absent()) loop = touched_resources(body.field(s::kBranchDefault), out) || loop;
        return loop;
      }
      default: out.insert("stream"); return false;  // emit
    }
  }

  const Value& wf_;
  const WorkflowInvocationIndex& index_;
  std::uint64_t counter_ = 1;
};

}  // namespace

tl::expected<StatePlan, std::string> build_state_plan(const Value& workflow) {
  StatePlan plan;
  plan.index = index_workflow_invocations(workflow);

  // A set, so an effect named by two components, or by a component and the effects section,
  // becomes one resource.
  std::set<std::string> resources;
  const Value& components = workflow.field(s::kWorkflowComponents);
  for (const Value& comp : components.items)
    for (const Value& effect : comp.field(s::kComponentEffects).items) resources.insert(effect.s);
  for (const std::string& effect : workflow.field(s::kWorkflowEffects).keys) resources.insert(effect);
  for (const std::string& cell : workflow.field(s::kWorkflowState).keys) resources.insert("state:" + cell);
  if (tree_has_emit(workflow.field(s::kWorkflowSteps))) resources.insert("stream");
  // Number 0 is kept for starting tokens; the planner counts from 1.
  for (const std::string& r : resources) plan.initial_tokens.emplace(r, r + ".0");

  // The walk overwrites its map, so it gets a copy and initial_tokens keeps the starting tokens.
  TokenMap working = plan.initial_tokens;
  Planner planner(workflow, plan.index);
  auto root = planner.sequence(workflow.field(s::kWorkflowSteps), working);
  if (!root) return Unexpected(std::move(root.error()));
  plan.root = std::move(*root);
  return plan;
}

}  // namespace corvane::metadata
