/*
 * Turns a planned workflow into a tree of LoweredStep nodes and renders such a tree as DebugNode
 * records. lower_workflow starts at the plan's root sequence, and lower picks one function for
 * each plan kind; sequences, loops and branches call back into lower, so the result nests as the
 * plan does. Rendering recurses the same way through node_debug, which also accepts Transfer and
 * ExecutionIsland nodes although the lowering here creates neither. The plan is only read and
 * names are copied out of it, but a loop's iteration contract stays a pointer, so the Value it
 * points into must outlive the tree.
 */
#include "corvane/metadata/workflow/workflow_lowering.h"

#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::metadata {

namespace {

EffectTransition transition(const TokenTransition& t) { return {t.first, t.second}; }

// Declared ahead because sequences, loops and branches lower their children through it while it
// dispatches to them in turn.
LoweredStep lower(const StepPlan& step);

// Keeps the plan's step order, since a later step may read what an earlier one defines. An empty
// plan still gives a sequence node, one with no children, rather than a missing node.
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
  // The map is keyed by effect name, and emplace keeps an entry that is already there, so a name
  // can hold one transition per invocation.
  for (const auto& [effect, t] : inv.effects) out.effects.emplace(effect, transition(t));
  return LoweredStep{std::move(out)};
}

LoweredStep lower_loop(const LoopPlan& lp) {
  LoweredLoop out;
  // Both parts go through lower_sequence, so setup and body are non-null even when the plan has no
  // steps for them. node_debug dereferences the two pointers without a test and depends on this.
  out.setup = std::make_unique<LoweredStep>(lower_sequence(lp.setup));
  out.body = std::make_unique<LoweredStep>(lower_sequence(lp.body));
  out.continue_when = lp.continue_when;
  out.max_iterations = lp.max_iterations;
  out.termination = lp.termination;
  // The iteration value is optional; when the plan has none, the field stays nullopt. The name is
  // copied, while the contract is the address of a field inside the plan's Value and is not owned
  // by the loop.
  if (!lp.iteration.absent())
    out.iteration = LoopIterationValue{lp.iteration.field(schema::kIterationValue).s,
                                       &lp.iteration.field(schema::kIterationContract)};
  for (const CarryPlan& cp : lp.carries) {
    WorkflowLoopCarry c;
    // One plan name fills several roles. A carry with cell "kv", source "kv0" and next "kv1" gets
    // current "kv0", body_input "kv", and "kv1" as both body_output and next: the body's result
    // and the value left after the loop share that name.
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
  // The four tokens are matched by position: entry to incoming, header to body_input, body_end to
  // body_output, exit to produces. All are strings, so reordering the fields of WorkflowLoopEffect
  // would swap tokens here without a compile error.
  for (const auto& [effect, j] : lp.joins) out.effects.emplace(effect, WorkflowLoopEffect{j.entry, j.header, j.body_end, j.exit});
  return LoweredStep{std::move(out)};
}

LoweredStep lower_branch(const BranchPlan& br) {
  LoweredBranch out;
  out.predicate = br.predicate;
  // Each arm is dereferenced untested, so the plan must hold a real step for every case. Arms are
  // held by pointer because LoweredBranch is itself an alternative inside LoweredStep, which is
  // not yet a complete type where the branch is declared.
  for (const auto& [name, arm] : br.cases) out.cases.emplace(name, std::make_unique<LoweredStep>(lower(*arm)));
  if (br.default_arm) out.default_step = std::make_unique<LoweredStep>(lower(*br.default_arm));
  // A map Value stores keys and items as parallel arrays, so index k pairs an output name with its
  // record; the inner loop reads the case map the same way.
  for (std::size_t k = 0; k < br.outputs.keys.size(); ++k) {
    const Value& o = br.outputs.items[k];
    WorkflowBranchOutput bo;
    const Value& cases = o.field(schema::kBranchOutputCases);
    for (std::size_t c = 0; c < cases.keys.size(); ++c) bo.cases.emplace(cases.keys[c], cases.items[c].s);
    // Without a default the optional stays empty, which keeps "no default" distinct from any value
    // name.
    if (!o.field(schema::kBranchOutputDefault).absent()) bo.default_value = o.field(schema::kBranchOutputDefault).s;
    out.outputs.emplace(br.outputs.keys[k], std::move(bo));
  }
  for (const auto& [effect, j] : br.joins) {
    WorkflowBranchEffectMerge m;
    m.incoming = j.entry;
    m.cases = j.cases;
    // The token is set under the same condition as default_step above, so the two are present or
    // absent together. Without a default arm, whatever the join holds in default_arm is not
    // copied.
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
  // The plan's two similar members part ways here: stream_name is the optional name kept in
  // stream, while em.stream is the token pair that becomes the effect transition further down.
  out.stream = em.stream_name;
  out.mode = em.mode;
  out.axis = em.axis;
  out.effect_name = "stream";
  out.effect = transition(em.stream);
  return LoweredStep{std::move(out)};
}

// Selects the lowering function at compile time from the type held in the variant. The last branch
// takes whatever the four tests leave over, so a new plan kind needs its own test here or it will
// be handed to lower_emit.
LoweredStep lower(const StepPlan& step) {
  return std::visit(
      [](const auto& p) -> LoweredStep {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SequencePlan>) return lower_sequence(p);
        else if constexpr (std::is_same_v<T, InvokePlan>) return lower_invoke(p);
        else if constexpr (std::is_same_v<T, LoopPlan>) return lower_loop(p);
        else if constexpr (std::is_same_v<T, BranchPlan>) return lower_branch(p);
        else return lower_emit(p);
      },
      step.node);
}

}  // namespace

// The root is built from a SequencePlan, so it holds a LoweredSequence even for a workflow without
// steps. The initial tokens are passed on unchanged as the state in which a walk of the tree
// begins.
LoweredWorkflow lower_workflow(const StatePlan& plan) {
  return LoweredWorkflow{lower_sequence(plan.root), plan.initial_tokens};
}

// ---- printed form ----

std::string_view name_of(WorkflowDevice device) {
  switch (device) {
    case WorkflowDevice::Cpu: return "Cpu";
    case WorkflowDevice::Cuda: return "Cuda";
    case WorkflowDevice::DirectMl: return "DirectMl";
    case WorkflowDevice::CoreMl: return "CoreMl";
    case WorkflowDevice::WebGpu: return "WebGpu";
    // Npu leaves the switch so that the function has a return on every path; a value outside the
    // enumerators would print as "Npu" too. With no default label, compilers can warn when a new
    // enumerator is not handled.
    case WorkflowDevice::Npu: break;
  }
  return "Npu";
}

namespace {

using schema::DebugNode;
using Fields = std::vector<std::pair<std::string, DebugNode>>;

DebugNode name_atom(std::string_view name) { return DebugNode::atom(std::string(name)); }

DebugNode transition_debug(const EffectTransition& t) {
  return DebugNode::record("EffectTransition",
                           {{"consumes", DebugNode::str(t.consumes)}, {"produces", DebugNode::str(t.produces)}});
}

// Effects print as a list in effect-name order.
template <typename Map, typename Print>
DebugNode effect_list(const Map& effects, Print print) {
  std::vector<DebugNode> items;
  items.reserve(effects.size());
  // The effect name only fixes the position in the list and is not printed, so the output shows
  // tokens without saying which effect they belong to.
  for (const auto& [name, effect] : effects) items.push_back(print(effect));
  return DebugNode::list(std::move(items));
}

// The printed words are not the enumerator names in two cases: Initial prints as "Explicit" and
// Inferred as "PriorState". Code that compares printed trees depends on these spellings, so
// renaming an enumerator must not change them.
std::string_view carry_source_name(CarryInFlag flag) {
  switch (flag) {
    case CarryInFlag::Initializer: return "Initializer";
    case CarryInFlag::Initial: return "Explicit";
    case CarryInFlag::Inferred: break;
  }
  return "PriorState";
}

DebugNode carry_debug(const WorkflowLoopCarry& c) {
  return DebugNode::record("WorkflowLoopCarry", {{"cell", DebugNode::str(c.cell)},
                                                 {"current", DebugNode::str(c.current)},
                                                 {"current_source", name_atom(carry_source_name(c.current_source))},
                                                 {"body_input", DebugNode::str(c.body_input)},
                                                 {"body_output", DebugNode::str(c.body_output)},
                                                 {"next", DebugNode::str(c.next)},
                                                 {"read_effect", transition_debug(c.read_effect)},
                                                 {"write_effect", transition_debug(c.write_effect)}});
}

DebugNode loop_effect_debug(const WorkflowLoopEffect& e) {
  return DebugNode::record("WorkflowLoopEffect", {{"incoming", DebugNode::str(e.incoming)},
                                                  {"body_input", DebugNode::str(e.body_input)},
                                                  {"body_output", DebugNode::str(e.body_output)},
                                                  {"produces", DebugNode::str(e.produces)}});
}

DebugNode branch_merge_debug(const WorkflowBranchEffectMerge& m) {
  return DebugNode::record("WorkflowBranchEffectMerge", {{"incoming", DebugNode::str(m.incoming)},
                                                         {"cases", DebugNode::str_map(m.cases)},
                                                         {"default", DebugNode::optional_str(m.default_token)},
                                                         {"produces", DebugNode::str(m.produces)}});
}

DebugNode branch_output_debug(const WorkflowBranchOutput& o) {
  return DebugNode::record("WorkflowBranchOutput", {{"cases", DebugNode::str_map(o.cases)},
                                                    {"default", DebugNode::optional_str(o.default_value)}});
}

DebugNode variant_name(const EnumDesc& e, std::uint32_t index) {
  // An index past the table prints as a plain number instead of reading out of bounds. With three
  // variants, index 2 prints the third variant's type_name and index 3 prints 3.
  return index < e.variants.size() ? name_atom(e.variants[index].type_name) : DebugNode::num(index);
}

// Builds the record for one node and recurses for nested steps, so the depth of the call stack
// follows the nesting of the tree.
DebugNode node_debug(const LoweredStep& step) {
  return std::visit(
      [](const auto& n) -> DebugNode {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, LoweredSequence>) {
          std::vector<DebugNode> nodes;
          nodes.reserve(n.nodes.size());
          for (const LoweredStep& s : n.nodes) nodes.push_back(node_debug(s));
          return DebugNode::record("Sequence", {{"nodes", DebugNode::list(std::move(nodes))}});
        } else if constexpr (std::is_same_v<T, LoweredInvoke>) {
          return DebugNode::record("Invoke", {{"component", DebugNode::str(n.component)},
                                              {"inputs", DebugNode::str_map(n.inputs)},
                                              {"outputs", DebugNode::str_map(n.outputs)},
                                              {"effects", effect_list(n.effects, transition_debug)}});
        } else if constexpr (std::is_same_v<T, LoweredLoop>) {
          std::vector<DebugNode> carried;
          for (const WorkflowLoopCarry& c : n.carried) carried.push_back(carry_debug(c));
          std::optional<DebugNode> iteration;
          // Only the name is printed. Two loops that differ solely in their iteration contract
          // therefore have the same printed form.
          if (n.iteration) iteration = DebugNode::str(n.iteration->name);
          return DebugNode::record(
              "Loop", {{"setup", node_debug(*n.setup)},
                       {"body", node_debug(*n.body)},
                       {"continue_when", DebugNode::str(n.continue_when)},
                       {"max_iterations", DebugNode::str(n.max_iterations)},
                       {"termination", variant_name(schema::kLoopTerminationEnum, n.termination)},
                       {"iteration", DebugNode::optional(std::move(iteration))},
                       {"carried", DebugNode::list(std::move(carried))},
                       {"effects", effect_list(n.effects, loop_effect_debug)}});
        } else if constexpr (std::is_same_v<T, LoweredBranch>) {
          Fields cases, outputs;
          // The source maps are ordered by key, so cases and outputs come out in key order,
          // whatever order they were inserted in.
          for (const auto& [key, s] : n.cases) cases.emplace_back(key, node_debug(*s));
          for (const auto& [name, o] : n.outputs) outputs.emplace_back(name, branch_output_debug(o));
          std::optional<DebugNode> fallback;
          // A null default_step must not be dereferenced; it leaves the optional empty and the
          // "default" field is still present in the record.
          if (n.default_step) fallback = node_debug(*n.default_step);
          return DebugNode::record("Branch", {{"predicate", DebugNode::str(n.predicate)},
                                              {"cases", DebugNode::map(std::move(cases))},
                                              {"default", DebugNode::optional(std::move(fallback))},
                                              {"outputs", DebugNode::map(std::move(outputs))},
                                              {"effects", effect_list(n.effects, branch_merge_debug)}});
        } else if constexpr (std::is_same_v<T, LoweredEmit>) {
          std::optional<DebugNode> axis;
          // Tests whether an axis is present, not its value, so axis 0 prints as a number and
          // differs from no axis.
          if (n.axis) axis = DebugNode::num(*n.axis);
          return DebugNode::record("Emit", {{"value", DebugNode::str(n.value)},
                                            {"when", DebugNode::optional_str(n.when)},
                                            {"valid_length", DebugNode::optional_str(n.valid_length)},
                                            {"output", DebugNode::str(n.output)},
                                            {"stream", DebugNode::optional_str(n.stream)},
                                            {"mode", variant_name(schema::kEmitModeEnum, n.mode)},
                                            {"axis", DebugNode::optional(std::move(axis))},
                                            {"effect_name", DebugNode::str(n.effect_name)},
                                            {"effect", transition_debug(n.effect)}});
        } else if constexpr (std::is_same_v<T, LoweredTransfer>) {
          return DebugNode::record("Transfer", {{"input", DebugNode::str(n.input)},
                                                {"output", DebugNode::str(n.output)},
                                                {"device", name_atom(name_of(n.device))}});
        } else {
          // Reached for LoweredIsland, the one alternative left after the tests above. A new
          // alternative without an id member would fail to compile here.
          return DebugNode::record("ExecutionIsland", {{"id", DebugNode::num(n.id)}});
        }
      },
      step.node);
}

}  // namespace

schema::DebugNode workflow_node_debug(const LoweredStep& step) { return node_debug(step); }

}  // namespace corvane::metadata
