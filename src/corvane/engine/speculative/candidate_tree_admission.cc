/*
 * Decides whether a workflow can be driven as candidate-tree speculation, and gathers the names
 * the driver needs when it can. The step tree is flattened into control regions, ordered lists of
 * steps sharing one control path, so that "runs right after" and "runs after on the same path"
 * become comparisons of position. admit_candidate_tree checks the contract, components and port
 * bindings first, then proves the proposer/target seam, then the single token emit, and last the
 * rollback state. The first failed check ends the proof, and its message is returned as the string
 * alternative of the variant.
 */
#include "corvane/engine/speculative/candidate_tree_admission.h"

#include <set>

#include <fmt/format.h>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_index.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

namespace {

// ---- the control regions of a step tree ----

struct RegionEntry {
  // Only these kinds take a position in a region. A sequence gets no entry of its own, as its
  // children are listed directly in the enclosing region.
  enum class Kind : uint8_t { Invocation, Step, Emit };
  Kind kind = Kind::Invocation;
  std::string name;  // component, or "loop" / "branch"
  std::string location;
  const Value* emit = nullptr;  // the emit record
};
using RegionMap = std::map<ControlProvenance, std::vector<RegionEntry>>;

// Works on a copy, so the caller's provenance is unchanged and sibling branches or the two halves
// of a loop can each extend the same prefix.
ControlProvenance extended(const ControlProvenance& p, ControlEdge edge) {
  ControlProvenance out = p;
  out.push_back(std::move(edge));
  return out;
}

// Visits every step with its location and provenance, in document order:
// sequences in order, loop setup then steps, branch cases in key order then
// the default.
template <typename Visit>
void walk_steps(const Value& steps, const std::string& base, const ControlProvenance& prov, Visit& visit) {
  // The parent is visited before its children, so a loop or branch is recorded ahead of whatever
  // it contains.
  for (size_t i = 0; i < steps.items.size(); ++i) {
    const Value& step = steps.items[i];
    const std::string loc = fmt::format("{}[{}]", base, i);
    visit(step, loc, prov);
    // A step that is not a variant has still been shown to the visitor, so visitors must test the
    // kind themselves before they read items[0].
    if (step.kind != ValueKind::Variant) continue;
    const Value& body = step.items[0];
    switch (step.variant) {
      // The provenance is passed on unextended because a sequence does not alter whether or how
      // often its children run. Steps in nested sequences therefore share a region with the steps
      // around them.
      case sc::kStepSequence: walk_steps(body.field(0), loc + ".steps", prov, visit); break;
      case sc::kStepLoop:
        // The edge carries the loop's own location, so two loops give different regions even when
        // their bodies look alike. Setup and body also get different edge kinds, which keeps a
        // step in setup from ever sharing a region with one in the body.
        walk_steps(body.field(sc::kLoopSetup), loc + ".setup", extended(prov, {ControlEdge::Kind::LoopSetup, loc, {}}),
                   visit);
        walk_steps(body.field(sc::kLoopSteps), loc + ".steps", extended(prov, {ControlEdge::Kind::LoopBody, loc, {}}),
                   visit);
        break;
      case sc::kStepBranch: {
        const Value& cases = body.field(sc::kBranchCases);
        for (size_t k = 0; k < cases.keys.size(); ++k) {
          // A case holds one step while walk_steps expects a list, hence the one-item wrapper. It
          // shows in locations: the step of case "a" in a branch at pipeline.workflow.steps[2] is
          // found at pipeline.workflow.steps[2].cases[a][0].
          const Value one = Value::list({cases.items[k]});
          walk_steps(one, fmt::format("{}.cases[{}]", loc, cases.keys[k]),
                     extended(prov, {ControlEdge::Kind::BranchCase, loc, cases.keys[k]}), visit);
        }
        if (const Value& d = body.field(sc::kBranchDefault); !d.absent()) {
          const Value one = Value::list({d});
          walk_steps(one, loc + ".default", extended(prov, {ControlEdge::Kind::BranchDefault, loc, {}}), visit);
        }
        break;
      }
      default: break;
    }
  }
}

// Groups the steps by provenance, where an entry's index in its vector is its execution position
// within that region. For steps [invoke A, sequence [invoke B, emit], loop], the region with empty
// provenance holds A at 0, B at 1, the emit at 2 and the loop at 3, while the loop's body goes
// under a key of its own.
RegionMap collect_control_regions(const Value& workflow) {
  RegionMap regions;
  auto visit = [&](const Value& step, const std::string& loc, const ControlProvenance& prov) {
    if (step.kind != ValueKind::Variant) return;
    const Value& body = step.items[0];
    switch (step.variant) {
      case sc::kStepInvoke:
        regions[prov].push_back({RegionEntry::Kind::Invocation, body.field(sc::kInvokeComponent).s, loc, nullptr});
        break;
      case sc::kStepLoop: regions[prov].push_back({RegionEntry::Kind::Step, "loop", loc, nullptr}); break;
      case sc::kStepBranch: regions[prov].push_back({RegionEntry::Kind::Step, "branch", loc, nullptr}); break;
      case sc::kStepEmit: regions[prov].push_back({RegionEntry::Kind::Emit, body.field(sc::kEmitOutput).s, loc, &body}); break;
      default: break;
    }
  };
  // The base string has to be the same in each walk of the workflow, because locations from one
  // walk are compared as text with those from another.
  walk_steps(workflow.field(sc::kWorkflowSteps), "pipeline.workflow.steps", {}, visit);
  return regions;
}

// The provenance and position are held by value, but entry points into the RegionMap that was
// searched. That map must outlive the result and stay unmodified.
struct Located {
  ControlProvenance provenance;
  size_t position = 0;
  const RegionEntry* entry = nullptr;
};

// Looks for a name, or for an exact location when one is given, in which case the name is ignored.
// The first match in map key order wins, which need not be the first in document order, so a name
// lookup is only unambiguous if the caller knows the name occurs once.
std::optional<Located> find_entry(const RegionMap& regions, RegionEntry::Kind kind, const std::string& name,
                                  const std::string* location = nullptr) {
  for (const auto& [prov, entries] : regions)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].kind == kind && (location ? entries[i].location == *location : entries[i].name == name))
        return Located{prov, i, &entries[i]};
  return std::nullopt;
}

struct InvocationSite {
  std::string location;
  const Value* invoke = nullptr;  // the invoke record
};

// Returns all matches rather than the first, since admission has to tell a component that is never
// invoked, or invoked twice, from one invoked exactly once.
std::vector<InvocationSite> invocations_of(const Value& workflow, const std::string& component) {
  std::vector<InvocationSite> out;
  auto visit = [&](const Value& step, const std::string& loc, const ControlProvenance&) {
    if (step.kind == ValueKind::Variant && step.variant == sc::kStepInvoke &&
        step.items[0].field(sc::kInvokeComponent).s == component)
      out.push_back({loc, &step.items[0]});
  };
  walk_steps(workflow.field(sc::kWorkflowSteps), "pipeline.workflow.steps", {}, visit);
  return out;
}

// The invocation output bound to `value`: (component, port).
std::optional<std::pair<std::string, std::string>> find_value_producer(const Value& workflow, const std::string& value) {
  std::optional<std::pair<std::string, std::string>> found;
  auto visit = [&](const Value& step, const std::string&, const ControlProvenance&) {
    // The walk cannot be stopped early, so once a producer is found the remaining visits return at
    // once. This keeps the first producer in document order.
    if (found || step.kind != ValueKind::Variant || step.variant != sc::kStepInvoke) return;
    const Value& outs = step.items[0].field(sc::kInvokeOutputs);
    for (size_t k = 0; k < outs.keys.size(); ++k)
      if (outs.items[k].s == value) {
        found.emplace(step.items[0].field(sc::kInvokeComponent).s, outs.keys[k]);
        return;
      }
  };
  walk_steps(workflow.field(sc::kWorkflowSteps), "pipeline.workflow.steps", {}, visit);
  return found;
}

// The variant number doubles as the index into the schema's name table, so the text follows the
// table's order.
std::string source_debug(const Value& source) {
  return std::string(sc::kInputSourceVariants[source.variant].type_name);
}
std::string role_debug(const Value& role) {
  if (role.variant == sc::kRoleOpaque) return "Opaque";
  return fmt::format("Runtime {{ role: {} }}", sc::kRuntimeInputRoleVariants[role.items[0].field(1).variant].type_name);
}

// Serves refusal messages only. Workflow inputs are tried before invocation outputs, and a value
// defined only as a branch output matches neither, so it gets the last, generic wording.
std::string describe_value_provenance(const Value& workflow, const std::string& name) {
  if (const Value* input = workflow.field(sc::kWorkflowInputs).find(name))
    return fmt::format("workflow input '{}' with source {} and role {}", name,
                       source_debug(input->field(sc::kInputSourceKey)), role_debug(input->field(sc::kInputRole)));
  if (auto producer = find_value_producer(workflow, name))
    return fmt::format("component '{}' output port '{}'", producer->first, producer->second);
  return fmt::format("SSA value '{}' with no unique proved source", name);
}

// A position past the last entry is expected input: when the target precedes a proposer that ends
// its region, the slot after the proposer does not exist and is reported as the end of the region.
std::string describe_entry(const std::vector<RegionEntry>& region, size_t position) {
  if (position >= region.size()) return "the end of the region";
  const RegionEntry& e = region[position];
  switch (e.kind) {
    case RegionEntry::Kind::Invocation: return fmt::format("invocation '{}' at {}", e.name, e.location);
    case RegionEntry::Kind::Step: return fmt::format("{} at {}", e.name, e.location);
    case RegionEntry::Kind::Emit: return fmt::format("emit into '{}' at {}", e.name, e.location);
  }
  return {};
}

// ---- transparent phis ----

struct TransparentPhi {
  std::string location;
  std::vector<std::pair<std::string, std::string>> inputs;  // (label, value)
  ControlProvenance provenance;
  size_t position = 0;
};
using PhiMap = std::map<std::string, std::vector<TransparentPhi>>;

// Yields the phis by name, or the first refusal found. The regions must come from this same
// workflow, since each branch is looked up by its location to learn its region and position.
std::variant<PhiMap, std::string> collect_transparent_phis(const Value& workflow, const RegionMap& regions) {
  PhiMap phis;
  std::optional<std::string> refusal;
  auto visit = [&](const Value& step, const std::string& loc, const ControlProvenance&) {
    if (refusal || step.kind != ValueKind::Variant || step.variant != sc::kStepBranch) return;
    // Dereferenced below without a test: collect_control_regions records an entry for each branch
    // step under the same location string, so the lookup finds one.
    auto site = find_entry(regions, RegionEntry::Kind::Step, "branch", &loc);
    const Value& body = step.items[0];
    const Value& cases = body.field(sc::kBranchCases);
    const bool has_default = !body.field(sc::kBranchDefault).absent();
    const Value& outputs = body.field(sc::kBranchOutputs);
    for (size_t k = 0; k < outputs.keys.size() && !refusal; ++k) {
      const std::string& n = outputs.keys[k];
      const Value& out = outputs.items[k];
      TransparentPhi phi{fmt::format("{}.outputs.{}", loc, n), {}, site->provenance, site->position};
      // Each case must supply an input for each output. With cases "a" and "b" and an output that
      // names only "a", the whole collection is refused, even if that output has nothing to do
      // with the emitted tokens.
      for (const std::string& key : cases.keys) {
        const Value* v = out.field(sc::kBranchOutputCases).find(key);
        if (!v) {
          refusal = fmt::format("transparent phi '{}' at {}.outputs.{} has no input for reachable branch case '{}'", n, loc,
                                n, key);
          return;
        }
        phi.inputs.emplace_back(fmt::format("case '{}'", key), v->s);
      }
      // The default arm is asked for an input only when the branch has a default step; otherwise
      // there is no such arm to supply one.
      if (has_default) {
        const Value& d = out.field(sc::kBranchOutputDefault);
        if (d.absent()) {
          refusal = fmt::format("transparent phi '{}' at {}.outputs.{} has no input for its reachable default branch", n,
                                loc, n);
          return;
        }
        phi.inputs.emplace_back("default", d.s);
      }
      phis[n].push_back(std::move(phi));
    }
  };
  walk_steps(workflow.field(sc::kWorkflowSteps), "pipeline.workflow.steps", {}, visit);
  if (refusal) return *refusal;
  return phis;
}

// Returns nullopt when the value is proved to be the accepted path, or the reason it is not. A
// value passes if it is the binding itself or a phi whose inputs all pass, recursively. With
// binding "acc", a phi "out" with inputs "acc" for case 'a' and "x" for the default fails on "x",
// and the message names the default of "out" before explaining "x".
std::optional<std::string> prove_accepted_path_value(const Value& workflow, const std::string& value,
                                                     const std::string& binding, const Located& target,
                                                     const PhiMap& phis, std::set<std::string>& visiting) {
  if (value == binding) return std::nullopt;
  auto it = phis.find(value);
  if (it == phis.end())
    return fmt::format("value '{}' is not the accepted-path binding and has no declared transparent phi provenance; its "
                       "provenance is {}",
                       value, describe_value_provenance(workflow, value));
  // With several definitions the name alone does not tell which branch supplied the value, so no
  // single phi can be followed.
  if (it->second.size() > 1)
    return fmt::format("value '{}' has {} transparent phi definitions, so its accepted-path identity is ambiguous", value,
                       it->second.size());
  const TransparentPhi& phi = it->second[0];
  // Applies to inner phis reached by recursion as well, so a phi declared inside an arm of another
  // branch is refused for having a different provenance. Position must be strictly greater than
  // the target's: with the target at 4, a branch at 5 passes and one at 3 does not.
  if (phi.provenance != target.provenance || phi.position <= target.position)
    return fmt::format("transparent phi '{}' at {} does not execute after the candidate target on its exact control "
                       "path, so it may preserve an earlier placeholder rather than the committed accepted path",
                       value, phi.location);
  // The set holds only the phis on the current chain of recursion. Without this test, two phis
  // naming each other as inputs would recurse without end.
  if (visiting.contains(value)) return fmt::format("transparent phi '{}' at {} is cyclic", value, phi.location);
  visiting.insert(value);
  for (const auto& [label, input] : phi.inputs)
    if (auto e = prove_accepted_path_value(workflow, input, binding, target, phis, visiting)) {
      // The name is removed on both ways out, so the set again matches the caller's chain. A phi
      // reached through two separate inputs is then proved twice instead of being mistaken for a
      // cycle.
      visiting.erase(value);
      return fmt::format("{} of transparent phi '{}' at {}: {}", label, value, phi.location, *e);
    }
  visiting.erase(value);
  return std::nullopt;
}

std::string optional_debug(const Value& v) { return v.absent() ? "None" : fmt::format("Some(\"{}\")", v.s); }

}  // namespace

// An empty provenance, meaning a step outside loops and branches, prints as []. Edges are listed
// outermost first, because extended appends each inner edge at the end.
std::string provenance_debug(const ControlProvenance& provenance) {
  std::vector<std::string> parts;
  for (const ControlEdge& e : provenance) {
    switch (e.kind) {
      case ControlEdge::Kind::LoopSetup: parts.push_back(fmt::format("LoopSetup {{ path: \"{}\" }}", e.path)); break;
      case ControlEdge::Kind::LoopBody: parts.push_back(fmt::format("LoopBody {{ path: \"{}\" }}", e.path)); break;
      case ControlEdge::Kind::BranchCase:
        parts.push_back(fmt::format("BranchCase {{ path: \"{}\", key: \"{}\" }}", e.path, e.key));
        break;
      case ControlEdge::Kind::BranchDefault: parts.push_back(fmt::format("BranchDefault {{ path: \"{}\" }}", e.path)); break;
    }
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Proves that the two invocations run together and back to back. Both are looked up by component
// name, which relies on the caller having checked that each component is invoked exactly once.
std::variant<CandidateTreeSeam, std::string> prove_proposer_target_seam(const Value& workflow,
                                                                       const std::string& proposer,
                                                                       const std::string& target) {
  const RegionMap regions = collect_control_regions(workflow);
  auto p = find_entry(regions, RegionEntry::Kind::Invocation, proposer);
  if (!p) return fmt::format("candidate-tree proposer '{}' has no workflow location", proposer);
  auto t = find_entry(regions, RegionEntry::Kind::Invocation, target);
  if (!t) return fmt::format("candidate-tree target '{}' has no workflow location", target);
  // Equal provenance means the same chain of loops and arms. A proposer in a loop's setup and a
  // target in its body differ here, since the setup edge and the body edge are of different kinds.
  if (p->provenance != t->provenance)
    return fmt::format(
        "candidate-tree proposer '{}' at {} has control provenance {}, but target '{}' at {} has {}; one semantic "
        "execution cannot prove that both run on the same branch and loop entry. Place the exact proposer→target "
        "verification seam in one sequence region and join branch-local inputs through declared phi values before it",
        proposer, p->entry->location, provenance_debug(p->provenance), target, t->entry->location,
        provenance_debug(t->provenance));
  // With the proposer at position 3 the target must be at 4. An emit placed between them takes 4
  // and pushes the target to 5, and the message then names that emit. A target listed before the
  // proposer fails the same test.
  if (t->position != p->position + 1)
    return fmt::format(
        "candidate-tree proposer '{}' at {} is not immediately followed by target '{}' at {} in their common control "
        "region; {} lies at the verification seam. Move unrelated work before or after the exact proposer→target pair "
        "so speculative replay cannot skip or duplicate it",
        proposer, p->entry->location, target, t->entry->location,
        describe_entry(regions.at(p->provenance), p->position + 1));
  CandidateTreeSeam seam{p->entry->location, t->entry->location, p->provenance, p->position, t->position, false};
  // An enclosing loop body at any depth sets the flag, so a seam in a branch arm within a loop
  // body counts too. A loop's setup does not set it.
  for (const ControlEdge& e : seam.provenance)
    if (e.kind == ControlEdge::Kind::LoopBody) seam.in_loop_body = true;
  return seam;
}

// Proves that the token output is written once, after the target on its control path, unguarded
// and unsliced, in an allowed mode, and with a value that leads back to the accepted-path binding.
// The seam must come from the same workflow, since its target is found again by location.
std::variant<CanonicalTokenOutput, std::string> prove_canonical_token_output(const Value& workflow,
                                                                            const std::string& output,
                                                                            const std::string& binding,
                                                                            const CandidateTreeSeam& seam) {
  const RegionMap regions = collect_control_regions(workflow);
  // The empty name is not compared, because a location is given.
  auto target = find_entry(regions, RegionEntry::Kind::Invocation, {}, &seam.target_location);
  if (!target) return fmt::format("candidate-tree target at {} has no workflow location", seam.target_location);
  std::vector<Located> emits;
  // The search covers all regions, not just the target's, so a second emit into the same output
  // hidden in a loop's setup or a branch arm still breaks the single-emit rule.
  for (const auto& [prov, entries] : regions)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].kind == RegionEntry::Kind::Emit && entries[i].name == output) emits.push_back({prov, i, &entries[i]});
  // Zero emits are refused here as well, with an empty site list in the message; past this point
  // emits[0] exists.
  if (emits.size() != 1) {
    std::vector<sc::DebugNode> sites;
    for (const Located& e : emits)
      sites.push_back(
          sc::DebugNode::record("CandidateTreeTokenEmitSite", {{"path", sc::DebugNode::str(e.entry->location)}}));
    return fmt::format(
        "candidate-tree canonical generated-token output '{}' requires exactly one authored emit site, but found {} at "
        "{}; host publication is unavailable, so remove duplicates and emit the accepted-path binding once",
        output, emits.size(), sc::DebugNode::list(std::move(sites)).render());
  }
  const Located& emit = emits[0];
  const std::string& loc = emit.entry->location;
  // Being later in the document is not enough. With the target in a loop body, an emit after the
  // loop has a shorter provenance and is refused, since it would run once rather than after each
  // verification.
  if (emit.provenance != target->provenance || emit.position <= target->position)
    return fmt::format(
        "candidate-tree canonical generated-token emit at {} is not dominated by target {} on the same control path. "
        "Setup, root, branch-local, after-loop, and zero-trip paths cannot publish the accepted path; place the emit "
        "after the target in its exact sequence region",
        loc, seam.target_location);
  const Value& record = *emit.entry->emit;
  const Value& when = record.field(sc::kEmitWhen);
  const Value& valid = record.field(sc::kEmitValidLength);
  if (!when.absent() || !valid.absent())
    return fmt::format(
        "candidate-tree canonical generated-token emit at {} conditionally suppresses or slices the accepted path "
        "(when={}, valid_length={}); publish the complete committed accepted-path binding without a guard or transform",
        loc, optional_debug(when), optional_debug(valid));
  // The number is both the mode and the index into the schema's name table used in the message.
  // The two accepted modes are the ones the message calls append and event.
  const uint32_t mode = record.field(sc::kEmitModeKey).variant;
  if (mode != 1 && mode != 2)
    return fmt::format(
        "candidate-tree canonical generated-token emit at {} uses {}; use append or event so every committed "
        "accepted-path record remains visible to S4 and GenerateResult",
        loc, sc::kEmitModeVariants[mode].type_name);
  // Phis are collected only now, so an incomplete branch output is reported only after the emit
  // itself has passed its placement, guard and mode checks.
  auto phis = collect_transparent_phis(workflow, regions);
  if (auto* refusal = std::get_if<std::string>(&phis)) return *refusal;
  const std::string& value = record.field(sc::kEmitValue).s;
  // Starts empty; the recursion adds and removes the phis it is following.
  std::set<std::string> visiting;
  if (auto e = prove_accepted_path_value(workflow, value, binding, *target, std::get<PhiMap>(phis), visiting))
    return fmt::format("candidate-tree canonical generated-token emit at {} does not consume accepted-path binding '{}': {}",
                       loc, binding, *e);
  return CanonicalTokenOutput{output, loc, emit.position, value};
}

namespace {

// Maps port name to the SSA value bound to it. If a port were listed twice, emplace would keep the
// first binding.
std::map<std::string, std::string> binding_map(const Value& m) {
  std::map<std::string, std::string> out;
  for (size_t k = 0; k < m.keys.size(); ++k) out.emplace(m.keys[k], m.items[k].s);
  return out;
}

// The pointer refers into the map, so it is valid only while the map lives and that entry remains.
// Null means the port is unbound; callers that dereference the result directly must have checked
// the port before.
const std::string* bound(const std::map<std::string, std::string>& m, const std::string& port) {
  auto it = m.find(port);
  return it == m.end() ? nullptr : &it->second;
}

// Accepts a name only if the workflow declares it as an input that is literal, optional, without a
// default and opaque. The driver replaces this value, so anything that could carry real data from
// a request or component must be refused. The port and supplies arguments only shape the message,
// and one caller passes a contract field path as the port.
std::optional<std::string> check_driver_placeholder(const Value& workflow, const std::string& location,
                                                    const std::string& port, const std::string& name,
                                                    std::string_view supplies) {
  const Value* input = workflow.field(sc::kWorkflowInputs).find(name);
  if (!input)
    return fmt::format(
        "{}.inputs.{} binds '{}', whose provenance is not a workflow input. The candidate-tree driver supplies {}; bind "
        "an optional opaque literal placeholder so no request or component value is silently overridden",
        location, port, name, supplies);
  const Value& source = input->field(sc::kInputSourceKey);
  const bool required = input->field(sc::kInputRequired).b;
  const bool has_default = !input->field(sc::kInputDefault).absent();
  if (source.variant != sc::kSourceLiteral || required || has_default ||
      input->field(sc::kInputRole).variant != sc::kRoleOpaque)
    return fmt::format(
        "{}.inputs.{} binds '{}' ({}, required={}, default={}), but the candidate-tree driver supplies {}. Use an "
        "optional opaque literal placeholder; request/application inputs and component outputs cannot be ignored",
        location, port, name, source_debug(source), required, has_default, supplies);
  return std::nullopt;
}

}  // namespace

// The order of the checks matters in two ways: it selects which message a workflow with several
// faults gets, and later steps index or dereference results that earlier ones have shown to exist.
std::variant<CandidateTreeAdmission, std::string> admit_candidate_tree(const Value& contract, const Value* workflow) {
  const Value& tree = contract.field(sc::kProposalExecutionKey).items[0];
  const Value& verification = contract.field(sc::kVerificationKey);
  const Value& accepted = verification.field(sc::kAcceptedPathKey);
  if (sc::kAcceptedPathVariants[accepted.variant].spelling != "runtime")
    return std::string(
        "component-owned accepted paths are unsupported; version-1 execution requires the declared runtime "
        "accepted-prefix binding");
  // The workflow pointer may be null and is first dereferenced after this test.
  if (!workflow) return std::string("the package has no pipeline.workflow execution graph");
  const Value& outputs = workflow->field(sc::kWorkflowOutputs);
  std::vector<std::string> tokens_outputs;
  // Having no such output is refused right away, while having more than one is refused only after
  // the seam is proved.
  for (size_t k = 0; k < outputs.keys.size(); ++k)
    if (outputs.items[k].field(sc::kOutputRoleKey).variant == 0) tokens_outputs.push_back(outputs.keys[k]);
  if (tokens_outputs.empty())
    return std::string(
        "the workflow does not declare an output with role 'tokens' required for candidate-tree generation");

  CandidateTreeAdmission a;
  a.version = contract.field(sc::kSpecVersion).s;
  a.proposer = contract.field(sc::kSpecProposer).s;
  a.target = contract.field(sc::kSpecTarget).s;
  const Value& components = workflow->field(sc::kWorkflowComponents);
  // After this loop both components are known to be declared and invoked exactly once. The
  // unchecked component lookup in role_port, the [0] on invocations_of and the name lookups of the
  // seam proof rest on that.
  for (const std::string* name : {&a.proposer, &a.target}) {
    const Value* c = components.find(*name);
    if (!c) return fmt::format("component '{}' is undeclared", *name);
    if (c->field(sc::kComponentImplementation).variant != sc::kImplOnnx)
      return fmt::format(
          "component '{}' is not an ONNX artifact; binding/adapter candidate-tree components have no production "
          "execution authority",
          *name);
    if (invocations_of(*workflow, *name).size() != 1)
      return fmt::format(
          "component '{}' must have exactly one workflow invocation whose typed bindings define the candidate-tree ABI",
          *name);
  }
  const Value& port_bindings = contract.field(sc::kPortBindings);
  const Value& target_bindings = contract.field(sc::kTargetPortBindings);
  // Resolves a contract role to a port name in two steps: the role must be bound, and the port it
  // names must be declared among the component's inputs. The destination is written only on
  // success.
  auto role_port = [&](const Value& bindings, const std::string& component, const char* role,
                       std::string& port) -> std::optional<std::string> {
    const Value* p = bindings.find(role);
    if (!p) return fmt::format("candidate-tree role '{}' is absent for component '{}'", role, component);
    if (!components.find(component)->field(sc::kComponentPortsKey).field(sc::kPortsInputs).find(p->s))
      return fmt::format("candidate-tree role '{}' selects absent input port '{}' on component '{}'", role, p->s,
                         component);
    port = p->s;
    return std::nullopt;
  };
  // The proposer needs only its context, whereas the target needs five roles: context, candidates,
  // mask, positions and accepted tokens.
  if (auto e = role_port(port_bindings, a.proposer, "context_tokens", a.proposer_context_port)) return *e;
  if (auto e = role_port(target_bindings, a.target, "context_tokens", a.target_context_port)) return *e;
  if (auto e = role_port(target_bindings, a.target, "candidate_tokens", a.target_candidate_port)) return *e;
  if (auto e = role_port(target_bindings, a.target, "ancestor_mask", a.target_mask_port)) return *e;
  if (auto e = role_port(target_bindings, a.target, "position_ids", a.target_positions_port)) return *e;
  if (auto e = role_port(target_bindings, a.target, "accepted_tokens", a.target_accepted_port)) return *e;

  const InvocationSite proposer_site = invocations_of(*workflow, a.proposer)[0];
  const InvocationSite target_site = invocations_of(*workflow, a.target)[0];
  a.proposer_inputs = binding_map(proposer_site.invoke->field(sc::kInvokeInputs));
  a.proposer_outputs = binding_map(proposer_site.invoke->field(sc::kInvokeOutputs));
  a.target_inputs = binding_map(target_site.invoke->field(sc::kInvokeInputs));
  a.target_outputs = binding_map(target_site.invoke->field(sc::kInvokeOutputs));
  // Goes through all bound roles, not only those resolved above, so an extra role in the contract
  // must also name a port the invocation binds.
  for (size_t k = 0; k < port_bindings.keys.size(); ++k)
    if (!bound(a.proposer_inputs, port_bindings.items[k].s))
      return fmt::format(
          "candidate-tree proposer role '{}' selects input '{}', but its workflow invocation does not bind that port",
          port_bindings.keys[k], port_bindings.items[k].s);
  // This loop is what allows the target's candidate, mask, positions and accepted ports to be
  // dereferenced through bound without a null test further down.
  for (size_t k = 0; k < target_bindings.keys.size(); ++k)
    if (!bound(a.target_inputs, target_bindings.items[k].s))
      return fmt::format(
          "candidate-tree target role '{}' selects input '{}', but its workflow invocation does not bind that port",
          target_bindings.keys[k], target_bindings.items[k].s);

  const std::string& candidate_port = tree.field(sc::kTreeCandidateTokens).s;
  const Value& topology = tree.field(sc::kTreeTopology);
  a.topology = topology.variant == 0 ? CandidateTreeAdmission::Topology::ParentIndices
                                     : CandidateTreeAdmission::Topology::AncestorMask;
  // Both topology variants keep their output name in the same place, so one read serves parent
  // indices and ancestor mask alike.
  a.topology_output = topology.items[0].field(0).s;
  // The cast gives both list elements the same pointer type; candidate_port is a const reference
  // and a.topology_output is not const, so the list type could not be deduced otherwise.
  for (const std::string* port : {&candidate_port, static_cast<const std::string*>(&a.topology_output)})
    if (!bound(a.proposer_outputs, *port))
      return fmt::format("candidate-tree proposer output '{}' is not bound by its workflow invocation", *port);
  const std::string& verifier_port = verification.field(sc::kTargetOutput).field(sc::kValueRefOutput).s;
  if (!bound(a.target_outputs, verifier_port))
    return fmt::format("candidate-tree target verifier output '{}' is not bound by its workflow invocation", verifier_port);
  const Value& probabilities = verification.field(sc::kProbabilities);
  // Probabilities are optional, but once declared both sides must be bound: the proposal's among
  // the proposer's outputs and the target's among the target's. When they are absent, the two
  // value names are not assigned.
  if (!probabilities.absent()) {
    const std::string& proposal = probabilities.field(0).field(sc::kValueRefOutput).s;
    const std::string& target = probabilities.field(1).field(sc::kValueRefOutput).s;
    if (!bound(a.proposer_outputs, proposal))
      return fmt::format("candidate-tree proposal probability output '{}' is not bound by its workflow invocation",
                         proposal);
    if (!bound(a.target_outputs, target))
      return fmt::format("candidate-tree target probability output '{}' is not bound by its workflow invocation", target);
    a.proposal_probabilities_value = *bound(a.proposer_outputs, proposal);
    a.target_probabilities_value = *bound(a.target_outputs, target);
  }
  a.target_location = target_site.location;
  a.proposer_location = proposer_site.location;

  a.candidate_tokens_value = *bound(a.proposer_outputs, candidate_port);
  const std::string& consumed = *bound(a.target_inputs, a.target_candidate_port);
  // Identity is plain equality of SSA names. If the proposer binds its candidate port to "draft",
  // the target's candidate input must also bind "draft"; a value computed from "draft" under
  // another name is refused. The port and output arguments only fill in the message.
  auto exact = [&](const std::string& port, const std::string& output, const std::string& expected,
                   const std::string& got) -> std::optional<std::string> {
    if (got == expected) return std::nullopt;
    return fmt::format(
        "{}.inputs.{} must consume proposer '{}' output port '{}' as exact SSA value '{}', but it binds '{}', whose "
        "provenance is {}. Connect the target input directly to '{}'; dtype, shape, port spelling, request values, "
        "transformed values, and unrelated component outputs do not prove candidate identity",
        a.target_location, port, a.proposer, output, expected, got, describe_value_provenance(*workflow, got), expected);
  };
  if (auto e = exact(a.target_candidate_port, candidate_port, a.candidate_tokens_value, consumed)) return *e;
  a.topology_value = *bound(a.proposer_outputs, a.topology_output);
  const std::string& mask_binding = *bound(a.target_inputs, a.target_mask_port);
  // The mask has two possible sources. With an ancestor-mask topology the proposer makes it, so
  // the target must consume that very value; with parent indices the driver derives it, so the
  // target's input must be a replaceable placeholder.
  if (a.topology == CandidateTreeAdmission::Topology::AncestorMask) {
    if (auto e = exact(a.target_mask_port, a.topology_output, a.topology_value, mask_binding)) return *e;
  } else if (auto e = check_driver_placeholder(*workflow, a.target_location, a.target_mask_port, mask_binding,
                                               "ancestor mask derived from the proved parent-index topology")) {
    return *e;
  }
  // Positions are derived by the driver under either topology, so unlike the mask they always need
  // a placeholder.
  if (auto e = check_driver_placeholder(*workflow, a.target_location, a.target_positions_port,
                                        *bound(a.target_inputs, a.target_positions_port),
                                        "position IDs derived from the proved candidate topology"))
    return *e;
  if (auto e = check_driver_placeholder(*workflow, a.target_location, a.target_accepted_port,
                                        *bound(a.target_inputs, a.target_accepted_port),
                                        "accepted-token context produced by runtime verification"))
    return *e;
  // The binding may be one of two things: a workflow input that passes the placeholder test, or a
  // name that is neither a workflow input nor bound by an invocation output. A name that a
  // component also produces would have two writers, hence the refusal.
  a.accepted_path_binding = accepted.items[0].field(0).s;
  if (workflow->field(sc::kWorkflowInputs).find(a.accepted_path_binding)) {
    if (auto e = check_driver_placeholder(*workflow, a.target_location, "speculative.verification.accepted_path",
                                          a.accepted_path_binding, "the runtime-selected accepted candidate tokens"))
      return *e;
  } else if (auto producer = find_value_producer(*workflow, a.accepted_path_binding)) {
    return fmt::format(
        "speculative.verification.accepted_path.binding '{}' collides with component '{}' output port '{}'; use an "
        "unowned runtime binding or an optional opaque literal placeholder so accepted-path publication has one "
        "authority",
        a.accepted_path_binding, producer->first, producer->second);
  }
  a.verifier_value = *bound(a.target_outputs, verifier_port);

  // The seam comes before the emit proof because the latter needs the target's location from it.
  auto seam = prove_proposer_target_seam(*workflow, a.proposer, a.target);
  if (auto* refusal = std::get_if<std::string>(&seam)) return *refusal;
  const CandidateTreeSeam& proved = std::get<CandidateTreeSeam>(seam);
  a.in_loop_body = proved.in_loop_body;
  // An empty list was refused earlier, so this catches two or more, and tokens_outputs[0] below is
  // the only candidate.
  if (tokens_outputs.size() != 1)
    return fmt::format(
        "candidate-tree generation requires exactly one workflow output with role 'tokens', but the authored workflow "
        "declares [{}]",
        fmt::join(tokens_outputs, ", "));
  auto canonical = prove_canonical_token_output(*workflow, tokens_outputs[0], a.accepted_path_binding, proved);
  if (auto* refusal = std::get_if<std::string>(&canonical)) return *refusal;
  a.canonical = std::get<CanonicalTokenOutput>(canonical);
  a.max_proposal_width = contract.field(sc::kMaxProposalWidth).u;
  a.distribution_preserving = contract.field(sc::kDistributionPreserving).b;

  // Rollback participants: every state the two components mutate must be
  // restorable, and each must have one canonical final writer.
  const Value& rollback = contract.field(sc::kRollbackState);
  const metadata::WorkflowInvocationIndex index = metadata::index_workflow_invocations(*workflow);
  // Each listed state must resolve to a cell whose final writer is a single StateWriter. The
  // writer's binding is stored beside the state name, in the contract's order.
  for (const Value& s : rollback.items) {
    a.rollback_state.push_back(s.s);
    auto cell = index.state_cells.find(s.s);
    if (cell == index.state_cells.end()) return fmt::format("candidate-tree rollback participant '{}' is unresolved", s.s);
    const auto* writer = std::get_if<metadata::StateWriter>(&cell->second.final_writer);
    if (!writer) return fmt::format("candidate-tree rollback participant '{}' has no canonical final writer", s.s);
    a.rollback_participants.push_back({s.s, writer->binding});
  }
  // Now the opposite direction: the loop above showed that each listed state is usable, and the
  // check below shows that no state mutated by either component was left off the list.
  const std::set<std::string> listed(a.rollback_state.begin(), a.rollback_state.end());
  // Without a serving section there are no declared aliases to compare, so this check is skipped.
  if (const Value& serving = workflow->field(sc::kWorkflowServing); !serving.absent()) {
    const Value& groups = serving.field(sc::kServingStateService).field(0);
    for (const Value& group : groups.items) {
      const Value& ports = group.field(sc::kGroupPorts);
      for (const std::string* component : {&a.proposer, &a.target}) {
        const Value* aliases = ports.find(*component);
        if (!aliases) continue;
        // The alias keys are state names. Only the access kind that the message describes as
        // mutating counts, so states with other access may be missing from the rollback list
        // without a refusal.
        for (size_t k = 0; k < aliases->keys.size(); ++k)
          if (aliases->items[k].field(sc::kAliasAccess).variant == 0 && !listed.contains(aliases->keys[k]))
            return fmt::format("candidate-tree component '{}' mutates state '{}', but speculative.rollback_state omits it",
                               *component, aliases->keys[k]);
      }
    }
  }
  return a;
}

}  // namespace corvane::engine::pipeline
