#include "corvane/engine/pipeline/generation_loop.h"

#include <fmt/format.h>

#include "corvane/metadata/schema_workflow.h"
#include "corvane/metadata/workflow_access.h"
#include "corvane/metadata/workflow_index.h"
#include "support/debug_fmt.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

namespace {

tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

// Runtime input roles that bound a generation loop.
constexpr uint32_t kRoleMaxIterations = 5;
constexpr uint32_t kRoleMaxOutputTokens = 6;
constexpr uint32_t kTerminationPredicate = 0;

std::string q(const std::string& s) { return support::debug_str(s); }

std::string opt_text(const Value& v) { return v.kind == ValueKind::String ? "Some(" + q(v.s) + ")" : "None"; }

std::string string_map_debug(const Value& map) {
  std::string out = "{";
  for (size_t k = 0; k < map.keys.size(); ++k)
    out += (k ? ", " : "") + q(map.keys[k]) + ": " + q(map.items[k].s);
  return out + "}";
}

std::string steps_debug(const Value& list) {
  std::string out = "[";
  for (size_t k = 0; k < list.items.size(); ++k) out += (k ? ", " : "") + workflow_step_debug(list.items[k]);
  return out + "]";
}

std::string shape_debug(const Value& shape) {
  std::string out = "[";
  for (size_t k = 0; k < shape.items.size(); ++k) {
    const Value& d = shape.items[k];
    out += k ? ", " : "";
    if (d.variant == sc::kDimFixed) out += fmt::format("Fixed({})", d.items[0].i);
    else if (d.variant == sc::kDimSymbol) out += "Symbol(" + q(d.items[0].s) + ")";
    else out += "Any";
  }
  return out + "]";
}

std::string layout_debug(const Value& layout) {
  switch (layout.variant) {
    case sc::kLayoutShared: return "Shared";
    case sc::kLayoutRequestAligned: return fmt::format("RequestAligned {{ axis: {} }}", layout.items[0].field(0).u);
    case sc::kLayoutRequestExpanded:
      return fmt::format("RequestExpanded {{ axis: {}, factor: {} }}", layout.items[0].field(0).u,
                         layout.items[0].field(1).u);
    case sc::kLayoutTokenPacked: {
      std::string levels = "[";
      const Value& list = layout.items[0].field(1);
      for (size_t k = 0; k < list.items.size(); ++k) {
        const Value& l = list.items[k];
        const Value& extent = l.field(sc::kLevelExtentKey);
        levels += fmt::format("{}OwnershipLevel {{ offsets: {}, owner: {}, extent: {} }}", k ? ", " : "",
                              q(l.field(sc::kLevelOffsets).s), q(l.field(sc::kLevelOwner).s),
                              extent.kind == ValueKind::Variant
                                  ? std::string("Some(") + (extent.variant == 0 ? "Preserved" : "Produced") + ")"
                                  : std::string("None"));
      }
      return fmt::format("TokenPacked {{ axis: {}, levels: {}] }}", layout.items[0].field(0).u, levels);
    }
    default: return "RuntimeSequenceState";
  }
}

const Value* declared(const Value& map, const std::string& name) { return map.find(name); }

}  // namespace

std::string tensor_contract_debug(const Value& c) {
  std::string padding = "[";
  const Value& pad = c.field(sc::kContractPadding);
  for (size_t k = 0; k < pad.items.size(); ++k)
    padding += fmt::format("{}PaddedDimension {{ dimension: {}, valid_lengths: {} }}", k ? ", " : "",
                           q(pad.items[k].field(0).s), q(pad.items[k].field(1).s));
  return fmt::format("TensorContract {{ dtype: {}, shape: {}, optional: {}, batch_layout: {}, padding: {}] }}",
                     q(c.field(sc::kContractDtype).s), shape_debug(c.field(sc::kContractShape)),
                     c.field(sc::kContractOptional).b, layout_debug(c.field(sc::kContractBatchLayout)), padding);
}

std::string workflow_step_debug(const Value& step) {
  const Value& p = metadata::step_payload(step);
  switch (step.variant) {
    case sc::kStepSequence: return "Sequence { steps: " + steps_debug(p.field(0)) + " }";
    case sc::kStepInvoke:
      return fmt::format("Invoke {{ component: {}, inputs: {}, outputs: {} }}", q(p.field(sc::kInvokeComponent).s),
                         string_map_debug(p.field(sc::kInvokeInputs)), string_map_debug(p.field(sc::kInvokeOutputs)));
    case sc::kStepLoop: {
      const Value& it = p.field(sc::kLoopIterationKey);
      std::string iteration = "None";
      if (it.kind == ValueKind::Record)
        iteration = fmt::format("Some(WorkflowLoopIteration {{ value: {}, contract: {} }})",
                                q(it.field(sc::kIterationValue).s), tensor_contract_debug(it.field(sc::kIterationContract)));
      std::string carried = "[";
      const Value& cs = p.field(sc::kLoopCarried);
      for (size_t k = 0; k < cs.items.size(); ++k) {
        const Value& c = cs.items[k];
        carried += fmt::format("{}WorkflowCarry {{ cell: {}, initial: {}, next: {} }}", k ? ", " : "",
                               q(c.field(sc::kCarryCell).s), opt_text(c.field(sc::kCarryInitial)),
                               q(c.field(sc::kCarryNext).s));
      }
      return fmt::format(
          "Loop {{ setup: {}, steps: {}, continue_when: {}, max_iterations: {}, termination: {}, iteration: {}, "
          "carried: {}] }}",
          steps_debug(p.field(sc::kLoopSetup)), steps_debug(p.field(sc::kLoopSteps)),
          q(p.field(sc::kLoopContinueWhen).s), q(p.field(sc::kLoopMaxIterations).s),
          p.field(sc::kLoopTerminationKey).variant == kTerminationPredicate ? "Predicate" : "GenerationEos", iteration,
          carried);
    }
    case sc::kStepBranch: {
      const Value& cases = p.field(sc::kBranchCases);
      std::string cs = "{";
      for (size_t k = 0; k < cases.keys.size(); ++k)
        cs += (k ? ", " : "") + q(cases.keys[k]) + ": " + workflow_step_debug(cases.items[k]);
      const Value& def = p.field(sc::kBranchDefault);
      const Value& outs = p.field(sc::kBranchOutputs);
      std::string os = "{";
      for (size_t k = 0; k < outs.keys.size(); ++k)
        os += fmt::format("{}{}: WorkflowBranchOutput {{ cases: {}, default: {} }}", k ? ", " : "", q(outs.keys[k]),
                          string_map_debug(outs.items[k].field(sc::kBranchOutputCases)),
                          opt_text(outs.items[k].field(sc::kBranchOutputDefault)));
      return fmt::format("Branch {{ predicate: {}, cases: {}}}, default: {}, outputs: {}}} }}",
                         q(p.field(sc::kBranchPredicate).s), cs,
                         def.kind == ValueKind::Variant ? "Some(" + workflow_step_debug(def) + ")" : "None", os);
    }
    default: {
      static constexpr const char* kModes[] = {"Replace", "Append", "Event", "Retract", "Finalize"};
      const Value& axis = p.field(sc::kEmitAxis);
      return fmt::format(
          "Emit {{ value: {}, when: {}, valid_length: {}, output: {}, stream: {}, mode: {}, axis: {} }}",
          q(p.field(sc::kEmitValue).s), opt_text(p.field(sc::kEmitWhen)), opt_text(p.field(sc::kEmitValidLength)),
          q(p.field(sc::kEmitOutput).s), opt_text(p.field(sc::kEmitStream)), kModes[p.field(sc::kEmitModeKey).variant % 5],
          axis.kind == ValueKind::UInt ? fmt::format("Some({})", axis.u) : std::string("None"));
    }
  }
}

BoxedStatus validate_generation_loop(const Value& workflow) {
  const Value* loop = nullptr;
  for (const Value& step : workflow.field(sc::kWorkflowSteps).items)
    if (step.variant == sc::kStepLoop) {
      loop = &metadata::step_payload(step);
      break;
    }
  if (!loop) return fail("the workflow declares no loop; an autoregressive decoder's token stream is a loop by construction");
  if (loop->field(sc::kLoopTerminationKey).variant == kTerminationPredicate)
    return fail(
        "this workflow's loop declares termination 'Predicate', but the runtime's token policy ends generation; a "
        "predicate-terminated loop states its stop condition in the graph and is executed by the interpreter's own "
        "predicate instead");
  const std::string& bound = loop->field(sc::kLoopMaxIterations).s;
  const Value* input = declared(workflow.field(sc::kWorkflowInputs), bound);
  if (!input)
    return fail(fmt::format(
        "this workflow's loop is bounded by '{}', which it does not declare as an input; the runtime bounds generation "
        "by the request's max_new_tokens and cannot honour a bound it cannot see",
        bound));
  const Value& role = input->field(sc::kInputRole);
  const bool bounding = role.variant == sc::kRoleRuntime &&
                        (role.items[0].field(1).variant == kRoleMaxIterations ||
                         role.items[0].field(1).variant == kRoleMaxOutputTokens);
  if (!bounding)
    return fail(fmt::format(
        "this workflow's loop is bounded by '{}', which declares no max_iterations role; the runtime would bound it by "
        "the request instead, silently ignoring the package's own bound",
        bound));
  const Value& serving = workflow.field(sc::kWorkflowServing);
  if (serving.kind != ValueKind::Record)
    return fail(
        "this workflow declares a generation loop but no serving contract, so nothing names the cell its liveness "
        "predicate reads");
  const std::string& active = serving.field(sc::kServingActive).s;
  const std::string& continue_when = loop->field(sc::kLoopContinueWhen).s;
  if (continue_when != active)
    return fail(fmt::format(
        "this workflow's loop continues while '{}', but its serving contract names '{}' as the active cell; the "
        "runtime's token policy writes the serving cell, so a different predicate would never be updated",
        continue_when, active));
  for (const Value& carry : loop->field(sc::kLoopCarried).items)
    if (!declared(workflow.field(sc::kWorkflowState), carry.field(sc::kCarryCell).s))
      return fail(fmt::format("this workflow's loop carries '{}', which it does not declare as state",
                              carry.field(sc::kCarryCell).s));
  uint64_t counts[4] = {0, 0, 0, 0};
  bool emits_tokens = false;
  for (const Value& step : loop->field(sc::kLoopSteps).items) {
    const Value& p = metadata::step_payload(step);
    if (step.variant == sc::kStepInvoke) {
      const std::string& name = p.field(sc::kInvokeComponent).s;
      const Value* comp = metadata::component(workflow, name);
      if (!comp) return fail(fmt::format("the loop invokes undeclared component '{}'", name));
      const std::string* id = metadata::contract_id(*comp);
      if (!id)
        return fail(fmt::format("component '{}' runs inside the generation loop but declares no contract, so this "
                                "runtime cannot tell what step it is being asked to run",
                                name));
      size_t slot = 4;
      for (size_t k = 0; k < 4; ++k)
        if (kRuntimeContracts[k] == *id) slot = k;
      if (slot == 4)
        return fail(fmt::format(
            "the generation loop invokes component '{}' with contract '{}', which no registered executor implements",
            name, *id));
      ++counts[slot];
    } else if (step.variant == sc::kStepEmit) {
      const std::string& out = p.field(sc::kEmitOutput).s;
      if (!declared(workflow.field(sc::kWorkflowOutputs), out))
        return fail(fmt::format("the loop emits into '{}', which the workflow does not declare as an output", out));
      emits_tokens = emits_tokens || out == "tokens";
    } else {
      return fail(fmt::format("the generation loop body may only invoke components and emit; found {}",
                              workflow_step_debug(step)));
    }
  }
  const auto [d, p, c, s] = std::tuple{counts[0], counts[1], counts[2], counts[3]};
  const bool ok = (d == 1 && p == 1 && c == 0 && s == 0) || (d == 0 && p == 0 && c == 1 && s == 0) ||
                  (d == 0 && p == 0 && c == 0 && s == 1);
  if (!ok) {
    if (c == 0 && s == 0 && d != 1)
      return fail(fmt::format(
          "the generation loop runs {} autoregressive-decode steps; the decode core executes exactly one forward pass "
          "per iteration",
          d));
    if (c == 0 && s == 0)
      return fail(fmt::format(
          "the generation loop applies {} token policies, so nothing would select or stop exactly once per iteration",
          p));
    return fail(fmt::format(
        "the generation loop declares {} iteration steps ({} decode, {} policy, {} continuous-batch, {} "
        "speculative-block); a body declares exactly one iteration algorithm, and the registered executors are "
        "[\"{}\", \"{}\", \"{}\", \"{}\"]",
        d + p + c + s, d, p, c, s, kRuntimeContracts[0], kRuntimeContracts[1], kRuntimeContracts[2],
        kRuntimeContracts[3]));
  }
  if (!emits_tokens)
    return fail("the generation loop never emits 'tokens', so it would decode without producing the token stream the "
                "caller reads");
  return {};
}

// ---- request-seeding analyses ----

namespace {

void flatten_into(const Value& steps, std::vector<const Value*>& out);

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
      if (p.field(sc::kBranchDefault).kind == ValueKind::Variant) flatten_step(p.field(sc::kBranchDefault), out);
      break;
    default: break;
  }
}

void flatten_into(const Value& steps, std::vector<const Value*>& out) {
  for (const Value& s : steps.items) flatten_step(s, out);
}

}  // namespace

std::vector<const Value*> flatten_workflow_steps(const Value& steps) {
  std::vector<const Value*> out;
  flatten_into(steps, out);
  return out;
}

std::set<std::string> collect_host_supplied_inputs(const Value& workflow, const std::vector<std::string>& contract_ids) {
  std::set<std::string> out;
  if (contract_ids.empty()) return out;
  const Value& inputs = workflow.field(sc::kWorkflowInputs);
  std::map<std::string, std::pair<uint64_t, uint64_t>> reads;  // input -> (readers, hosted readers)
  for (const Value* step : flatten_workflow_steps(workflow.field(sc::kWorkflowSteps))) {
    if (step->variant != sc::kStepInvoke) continue;
    const Value& p = metadata::step_payload(*step);
    const Value* comp = metadata::component(workflow, p.field(sc::kInvokeComponent).s);
    const std::string* id = comp ? metadata::contract_id(*comp) : nullptr;
    const bool hosted = id && std::find(contract_ids.begin(), contract_ids.end(), *id) != contract_ids.end();
    for (const Value& bound : p.field(sc::kInvokeInputs).items) {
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

std::set<std::string> collect_pass_through_inputs(const Value& workflow) {
  std::set<std::string> read_by_invocations;
  for (const Value* step : flatten_workflow_steps(workflow.field(sc::kWorkflowSteps)))
    if (step->variant == sc::kStepInvoke)
      for (const Value& bound : metadata::step_payload(*step).field(sc::kInvokeInputs).items)
        read_by_invocations.insert(bound.s);
  const auto index = metadata::index_workflow_invocations(workflow);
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
  auto add = [&](const Value& cell, ServingControl kind) {
    if (cell.kind != ValueKind::String) return;
    const Value* decl = state.find(cell.s);
    const std::string& seed = decl ? decl->field(sc::kCellInitializer).s : cell.s;
    if (inputs.find(seed)) out.emplace(seed, kind);
  };
  add(serving.field(sc::kServingActive), ServingControl::Active);
  add(serving.field(sc::kServingDone), ServingControl::Done);
  add(serving.field(sc::kServingAcceptedLen), ServingControl::AcceptedLen);
  return out;
}

}  // namespace corvane::engine::pipeline
