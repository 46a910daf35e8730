/*
 * Checks that a workflow's generation loop has a shape the runtime can drive, and works out which
 * declared inputs need special treatment when a turn is seeded. Both halves are read-only walks
 * over the parsed workflow value and keep no state between calls. The validator goes from the
 * loop's termination and bound to its stop cell, carried cells and body, and returns the first
 * mismatch as a message. Two of the seeding analyses share the step flattener, so they also see
 * nested invocations; the third follows the serving contract's cells back to the inputs that
 * initialize them.
 */
#include "corvane/engine/pipeline/generation_loop.h"

#include <fmt/format.h>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/workflow_index.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

namespace {


// Runtime input roles that bound a generation loop.
constexpr uint32_t kRoleMaxIterations = 5;
constexpr uint32_t kRoleMaxOutputTokens = 6;
constexpr uint32_t kTerminationPredicate = 0;

// Null means the name is not declared; the validator's callers turn that into a refusal or go on
// to use the entry.
const Value* declared(const Value& map, const std::string& name) { return map.find(name); }

}  // namespace

std::string tensor_contract_debug(const Value& contract) { return sc::debug_form(contract, sc::kTensorContract); }

std::string workflow_step_debug(const Value& step) { return sc::debug_form(step, sc::kWorkflowStep); }

// The order of the checks decides which message a workflow with several problems gets. An empty
// status means that every check passed.
BoxedStatus validate_generation_loop(const Value& workflow) {
  const Value* loop = nullptr;
  // The search covers the top-level steps and stops at the first loop, so a loop nested in a
  // sequence or a branch does not count here.
  for (const Value& step : workflow.field(sc::kWorkflowSteps).items)
    if (step.variant == sc::kStepLoop) {
      loop = &metadata::step_payload(step);
      break;
    }
  if (!loop) return decode::boxed("the workflow declares no loop; an autoregressive decoder's token stream is a loop by construction");
  if (loop->field(sc::kLoopTerminationKey).variant == kTerminationPredicate)
    return decode::boxed(
        "this workflow's loop declares termination 'Predicate', but the runtime's token policy ends generation; a "
        "predicate-terminated loop states its stop condition in the graph and is executed by the interpreter's own "
        "predicate instead");
  // The bound is the name of an input, not a number; the number arrives with each request.
  const std::string& bound = loop->field(sc::kLoopMaxIterations).s;
  const Value* input = declared(workflow.field(sc::kWorkflowInputs), bound);
  if (!input)
    return decode::boxed(fmt::format(
        "this workflow's loop is bounded by '{}', which it does not declare as an input; the runtime bounds generation "
        "by the request's max_new_tokens and cannot honour a bound it cannot see",
        bound));
  const Value& role = input->field(sc::kInputRole);
  // The variant test must come first: the role's payload in items[0] is read just for a runtime
  // role. Either maximum role, iterations or output tokens, is accepted as a bound.
  const bool bounding = role.variant == sc::kRoleRuntime &&
                        (role.items[0].field(1).variant == kRoleMaxIterations ||
                         role.items[0].field(1).variant == kRoleMaxOutputTokens);
  if (!bounding)
    return decode::boxed(fmt::format(
        "this workflow's loop is bounded by '{}', which declares no max_iterations role; the runtime would bound it by "
        "the request instead, silently ignoring the package's own bound",
        bound));
  const Value& serving = workflow.field(sc::kWorkflowServing);
  // An undeclared serving contract reads as a value of another kind, so the kind is tested before
  // any of its fields is used.
  if (serving.kind != ValueKind::Record)
    return decode::boxed(
        "this workflow declares a generation loop but no serving contract, so nothing names the cell its liveness "
        "predicate reads");
  const std::string& active = serving.field(sc::kServingActive).s;
  const std::string& continue_when = loop->field(sc::kLoopContinueWhen).s;
  // The two are compared as cell names, so two different cells that happen to hold equal values
  // still fail.
  if (continue_when != active)
    return decode::boxed(fmt::format(
        "this workflow's loop continues while '{}', but its serving contract names '{}' as the active cell; the "
        "runtime's token policy writes the serving cell, so a different predicate would never be updated",
        continue_when, active));
  // Checks the carried cell's own name; the carry's initial and next values are not looked at
  // here.
  for (const Value& carry : loop->field(sc::kLoopCarried).items)
    if (!declared(workflow.field(sc::kWorkflowState), carry.field(sc::kCarryCell).s))
      return decode::boxed(fmt::format("this workflow's loop carries '{}', which it does not declare as state",
                              carry.field(sc::kCarryCell).s));
  // Indexed like kRuntimeContracts: decode, token policy, continuous batch, speculative block.
  // Reordering that array changes what each count means below.
  uint64_t counts[4] = {0, 0, 0, 0};
  bool emits_tokens = false;
  for (const Value& step : loop->field(sc::kLoopSteps).items) {
    const Value& p = metadata::step_payload(step);
    if (step.variant == sc::kStepInvoke) {
      const std::string& name = p.field(sc::kInvokeComponent).s;
      const Value* comp = metadata::component(workflow, name);
      if (!comp) return decode::boxed(fmt::format("the loop invokes undeclared component '{}'", name));
      const std::string* id = metadata::contract_id(*comp);
      if (!id)
        return decode::boxed(fmt::format("component '{}' runs inside the generation loop but declares no contract, so this "
                                "runtime cannot tell what step it is being asked to run",
                                name));
      // Four is one past the last valid index and stands for "no match", so it has to grow
      // together with kRuntimeContracts, the loop limit and counts.
      size_t slot = 4;
      for (size_t k = 0; k < 4; ++k)
        if (kRuntimeContracts[k] == *id) slot = k;
      if (slot == 4)
        return decode::boxed(fmt::format(
            "the generation loop invokes component '{}' with contract '{}', which no registered executor implements",
            name, *id));
      ++counts[slot];
    } else if (step.variant == sc::kStepEmit) {
      const std::string& out = p.field(sc::kEmitOutput).s;
      if (!declared(workflow.field(sc::kWorkflowOutputs), out))
        return decode::boxed(fmt::format("the loop emits into '{}', which the workflow does not declare as an output", out));
      // Sticky across steps: one emit into 'tokens' is enough, and emits into other declared
      // outputs may come before or after it.
      emits_tokens = emits_tokens || out == "tokens";
    } else {
      // Nested loops, sequences and branches end up here, which is why the counts need no
      // recursion: the body is a flat list.
      return decode::boxed(fmt::format("the generation loop body may only invoke components and emit; found {}",
                              workflow_step_debug(step)));
    }
  }
  const auto [d, p, c, s] = std::tuple{counts[0], counts[1], counts[2], counts[3]};
  // Three bodies pass: one decode with one policy, one continuous batch alone, or one speculative
  // block alone. Counts of {1, 1, 0, 0} pass, while {1, 0, 0, 1} mixes two algorithms and fails.
  const bool ok = (d == 1 && p == 1 && c == 0 && s == 0) || (d == 0 && p == 0 && c == 1 && s == 0) ||
                  (d == 0 && p == 0 && c == 0 && s == 1);
  if (!ok) {
    // Picks the most specific message. With two decodes and one policy this branch reports 2; a
    // body of emits alone reports 0.
    if (c == 0 && s == 0 && d != 1)
      return decode::boxed(fmt::format(
          "the generation loop runs {} autoregressive-decode steps; the decode core executes exactly one forward pass "
          "per iteration",
          d));
    // The decode count is known to be 1 by now, so the policy count is what is wrong, for example
    // 0 when nothing selects a token.
    if (c == 0 && s == 0)
      return decode::boxed(fmt::format(
          "the generation loop applies {} token policies, so nothing would select or stop exactly once per iteration",
          p));
    // Reached when a continuous-batch or speculative step is present. One decode beside one
    // continuous batch reports 2 iteration steps in total.
    return decode::boxed(fmt::format(
        "the generation loop declares {} iteration steps ({} decode, {} policy, {} continuous-batch, {} "
        "speculative-block); a body declares exactly one iteration algorithm, and the registered executors are "
        "[\"{}\", \"{}\", \"{}\", \"{}\"]",
        d + p + c + s, d, p, c, s, kRuntimeContracts[0], kRuntimeContracts[1], kRuntimeContracts[2],
        kRuntimeContracts[3]));
  }
  if (!emits_tokens)
    return decode::boxed("the generation loop never emits 'tokens', so it would decode without producing the token stream the "
                "caller reads");
  return {};
}

// ---- request-seeding analyses ----

namespace {

// Declared ahead because the two functions call each other.
void flatten_into(const Value& steps, std::vector<const Value*>& out);

// Adds the step before descending, so a parent precedes its children. The pointers refer into the
// caller's tree.
void flatten_step(const Value& step, std::vector<const Value*>& out) {
  out.push_back(&step);
  const Value& p = metadata::step_payload(step);
  switch (step.variant) {
    case sc::kStepSequence: flatten_into(p.field(0), out); break;
    case sc::kStepLoop:
      flatten_into(p.field(sc::kLoopSetup), out);
      flatten_into(p.field(sc::kLoopSteps), out);
      break;
    case sc::kStepBranch:
      for (const Value& c : p.field(sc::kBranchCases).items) flatten_step(c, out);
      // The default case is optional; it is visited just when it holds a step, which is a Variant
      // value.
      if (p.field(sc::kBranchDefault).kind == ValueKind::Variant) flatten_step(p.field(sc::kBranchDefault), out);
      break;
    default: break;
  }
}

void flatten_into(const Value& steps, std::vector<const Value*>& out) {
  for (const Value& s : steps.items) flatten_step(s, out);
}

}  // namespace

// The result borrows from `steps`, which must outlive it and stay unmodified while the pointers
// are in use.
std::vector<const Value*> flatten_workflow_steps(const Value& steps) {
  std::vector<const Value*> out;
  flatten_into(steps, out);
  return out;
}

// Counts, for each input, how many invocation bindings read it and how many of those belong to a
// listed contract, then keeps the inputs where the two agree. An input read by a listed decoder
// and by one other component counts (2, 1) and is left out. An input that no invocation reads has
// no entry and is left out too.
std::set<std::string> collect_host_supplied_inputs(const Value& workflow, const std::vector<std::string>& contract_ids) {
  std::set<std::string> out;
  if (contract_ids.empty()) return out;
  const Value& inputs = workflow.field(sc::kWorkflowInputs);
  std::map<std::string, std::pair<uint64_t, uint64_t>> reads;  // input -> (readers, hosted readers)
  for (const Value* step : flatten_workflow_steps(workflow.field(sc::kWorkflowSteps))) {
    if (step->variant != sc::kStepInvoke) continue;
    const Value& p = metadata::step_payload(*step);
    const Value* comp = metadata::component(workflow, p.field(sc::kInvokeComponent).s);
    // An undeclared component, or one without a contract, counts as a reader that is not hosted,
    // which keeps its inputs out of the result.
    const std::string* id = comp ? metadata::contract_id(*comp) : nullptr;
    const bool hosted = id && std::find(contract_ids.begin(), contract_ids.end(), *id) != contract_ids.end();
    for (const Value& bound : p.field(sc::kInvokeInputs).items) {
      // A binding may also name something other than an input, such as a state cell; those are
      // skipped.
      if (!inputs.find(bound.s)) continue;
      auto& r = reads[bound.s];
      ++r.first;
      if (hosted) ++r.second;
    }
  }
  for (const auto& [name, r] : reads)
    if (r.first >= 1 && r.first == r.second) out.insert(name);
  return out;
}

// Selects names that the index lists as a cell with at least one reader or writer, that are also
// declared inputs, and that no invocation binds directly.
std::set<std::string> collect_pass_through_inputs(const Value& workflow, const metadata::WorkflowInvocationIndex& index) {
  std::set<std::string> read_by_invocations;
  for (const Value* step : flatten_workflow_steps(workflow.field(sc::kWorkflowSteps)))
    if (step->variant == sc::kStepInvoke)
      for (const Value& bound : metadata::step_payload(*step).field(sc::kInvokeInputs).items)
        read_by_invocations.insert(bound.s);
  const Value& inputs = workflow.field(sc::kWorkflowInputs);
  std::set<std::string> out;
  for (const auto& [name, entry] : index.state_cells) {
    if (entry.readers.empty() && entry.writers.empty()) continue;
    if (inputs.find(name) && !read_by_invocations.contains(name)) out.insert(name);
  }
  return out;
}

std::map<std::string, ServingControl> collect_serving_controls(const Value& workflow) {
  std::map<std::string, ServingControl> out;
  const Value& serving = workflow.field(sc::kWorkflowServing);
  if (serving.kind != ValueKind::Record) return out;
  const Value& state = workflow.field(sc::kWorkflowState);
  const Value& inputs = workflow.field(sc::kWorkflowInputs);
  // Follows one serving cell to its seed: for a declared state cell that is its initializer,
  // otherwise the cell's own name. With a cell `active` initialized from input `start`, the entry
  // is `start`, not `active`. Seeds that are not declared inputs are dropped, and an unset cell is
  // ignored.
  auto add = [&](const Value& cell, ServingControl kind) {
    if (cell.kind != ValueKind::String) return;
    const Value* decl = state.find(cell.s);
    const std::string& seed = decl ? decl->field(sc::kCellInitializer).s : cell.s;
    if (inputs.find(seed)) out.emplace(seed, kind);
  };
  // emplace keeps the first entry, so an input that seeds both the active and the done cell is
  // reported as Active. The order of these calls is therefore part of the result.
  add(serving.field(sc::kServingActive), ServingControl::Active);
  add(serving.field(sc::kServingDone), ServingControl::Done);
  add(serving.field(sc::kServingAcceptedLen), ServingControl::AcceptedLen);
  return out;
}

}  // namespace corvane::engine::pipeline
