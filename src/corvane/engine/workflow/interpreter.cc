/*
 * Runs the lowered step tree of a workflow for one turn against a table of tensors keyed by value
 * name. invoke_component dispatches on the kind of node and is called again by sequences, loops,
 * branches and unfused islands, so control nests as the tree does. An invocation checks its inputs
 * against the declared ports, runs an ONNX session, a host, an adapter or a plain copy, then
 * checks the outputs before storing them. Loop state lives under the cell's own name, while a
 * branch arm works on a cloned table. Failures travel back as returned errors that stop the walk,
 * and TurnContext carries the statistics, counters, journal and host shared by the nodes.
 */
#include "corvane/engine/workflow/interpreter.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/workflow/batching.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/session_carriers.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "support/internal_error.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;
using Clock = std::chrono::steady_clock;

namespace {

// run_loop_iteration compares a loop's termination with this number when it picks how to obtain
// the predicate rows.
constexpr uint32_t kTerminationGenerationEos = 1;
constexpr uint32_t kOutputRoleTokens = 0;

// The text goes through fmt::runtime because callers also pass strings held in variables, so the
// compiler does not check placeholders against arguments. A text with more placeholders than
// arguments throws when the failure is reported.
template <typename... Args>
tl::unexpected<BoxedError> failf(std::string_view text, Args&&... args) {
  return decode::boxed(fmt::format(fmt::runtime(text), std::forward<Args>(args)...));
}

const Value& spec_of(const PipelineRuntime& rt) { return rt.workflow->spec; }

// A contract field that is not a record counts as no contract. resolve_component_override relies
// on the null result to refuse an override on either side.
const Value* contract_of(const Value& component) {
  const Value& c = component.field(sc::kComponentContractKey);
  return c.kind == ValueKind::Record ? &c : nullptr;
}
// Null means the port has no declaration. The binding code then accepts the tensor without a
// contract check instead of failing.
const Value* declared_port(const Value& component, uint32_t side, const std::string& port) {
  return component.field(sc::kComponentPortsKey).field(side).find(port);
}

// Callers reach this only on their success paths, so the time of a failed step is not recorded
// under its label. Calls and nanoseconds add up per label over the turn.
void record_label(WorkflowTurnStats& stats, const std::string& label, Clock::time_point start) {
  ++stats.calls_by_label[label];
  stats.nanos_by_label[label] +=
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Values live on the host on this platform; materialising one only checks
// that it exists.
BoxedStatus materialize_value_to_host(Values& values, const std::string& name) {
  if (!values.contains(name)) return failf("workflow value '{}' is unavailable", name);
  return {};
}

Boxed<OrtTensor> host_copy_of_value(const OrtTensor& value) { return decode::clone_ort_value(value); }

// Checks each produced output against its declared port and stores it under
// its bound value name.
BoxedStatus bind_component_outputs(const Value& component, const Bindings& outputs,
                                   std::vector<std::pair<std::string, OrtTensor>> produced_by_port, Values& values,
                                   SymbolTable& symbols) {
  const DynamicSymbols none;
  // The check and the store are separate passes, so one output that breaks its contract keeps the
  // whole set out of the table. Merging the loops would leave a failed component half stored.
  for (auto& [port, tensor] : produced_by_port) {
    // at() throws for a port without a binding. The callers build the list from these same
    // bindings, so each port in it has one.
    const std::string& value_name = outputs.at(port);
    if (const Value* decl = declared_port(component, sc::kPortsOutputs, port))
      if (auto ok = check_workflow_value(value_name, tensor, *decl, symbols, none); !ok) return ok;
  }
  for (auto& [port, tensor] : produced_by_port) values.insert_or_assign(outputs.at(port), std::move(tensor));
  return {};
}

// Outputs a host or an adapter wrote into the table, keyed back by port.
std::vector<std::pair<std::string, OrtTensor>> by_port(const Bindings& outputs,
                                                        std::vector<std::pair<std::string, OrtTensor>> produced) {
  std::vector<std::pair<std::string, OrtTensor>> out;
  // With outputs {logits: v7}, a produced pair (v7, t) becomes (logits, t). The search stops at
  // the first port bound to the name because the tensor is moved there, and a name bound to no
  // port is dropped.
  for (auto& [value_name, tensor] : produced)
    for (const auto& [port, v] : outputs)
      if (v == value_name) {
        out.emplace_back(port, std::move(tensor));
        break;
      }
  return out;
}

// The implementation variant picks the route. An ONNX component goes to the host if the host
// claims it, otherwise to a session after overrides are applied. An adapter is looked up by ABI
// and version. Anything else is an identity copy when it has no contract, or needs a host when it
// has one.
BoxedStatus invoke_step(PipelineRuntime& rt, const metadata::LoweredInvoke& step, Values& values, TurnContext& turn) {
  const auto start = Clock::now();
  // Counted before any check, so an invocation that fails later is still in the total.
  ++turn.stats.invocations;
  const Value& spec = spec_of(rt);
  const Value* comp = metadata::component(spec, step.component);
  if (!comp) return failf("workflow component '{}' is undeclared", step.component);
  const Value& impl = comp->field(sc::kComponentImplementation);
  const std::string* contract = metadata::contract_id(*comp);
  // Needs a non-null turn.host, which both call sites test first. The bound inputs are used only
  // for their checks, since the host works from the value table in the frame. A null declined_text
  // selects the missing-executor failure when the host does not handle the call.
  auto hosted_call = [&](bool typed_bind, const char* declined_text) -> BoxedStatus {
    if (auto bound = bind_component_inputs(step.component, *comp, step.inputs, values, typed_bind); !bound)
      return tl::unexpected(bound.error());
    HostedInvocation frame{contract ? *contract : std::string(), step.component, step.inputs, step.outputs, values};
    auto r = turn.host->invoke_hosted(frame);
    if (!r) {
      // A host that failed may have written some outputs already. Removing them all keeps later
      // steps from reading a partial result.
      remove_step_outputs(step.outputs, values);
      return tl::unexpected(r.error());
    }
    if (!r->handled) {
      remove_step_outputs(step.outputs, values);
      if (!declined_text) return decode::boxed(ft::missing_executor(step.component, contract ? *contract : std::string()));
      return failf(declined_text, step.component, contract ? *contract : std::string("<typed invocation>"));
    }
    // The true flag tolerates bound outputs that the host did not write. run_loop_iteration
    // depends on this for runtime-managed cells whose successor never appears in the table.
    auto produced = check_outputs_produced(step.component, step.outputs, values, true);
    if (!produced) return tl::unexpected(produced.error());
    // Output symbols start from an empty table here, unlike the session and adapter routes, which
    // continue with the symbols bound from the inputs.
    SymbolTable symbols;
    if (auto ok = bind_component_outputs(*comp, step.outputs, by_port(step.outputs, std::move(*produced)), values, symbols);
        !ok)
      return ok;
    if (contract) record_component_invocation(rt, *contract);
    return {};
  };

  if (impl.variant == sc::kImplOnnx) {
    bool hosted = false;
    if (turn.host) {
      // Either test is enough: the host may intercept this particular call, or list the
      // component's contract among those it implements.
      hosted = turn.host->intercepts(step.component, step.inputs, step.outputs);
      if (contract) {
        const auto ids = turn.host->implemented_contracts();
        hosted = hosted || std::find(ids.begin(), ids.end(), *contract) != ids.end();
      }
    }
    if (hosted) {
      // Once the host has claimed the component there is no fallback to the loaded session. A
      // refusal at this stage is an error, and its message names the contract.
      if (auto ok = hosted_call(true,
                                "workflow component '{}' declares contract '{}', which the running host lists as "
                                "implemented but then declined to execute");
          !ok)
        return ok;
      record_label(turn.stats, step.component, start);
      return {};
    }
    // Overrides are resolved after the host test, so a component the host takes is never replaced.
    // From here on the checks and the session use the effective name and ports, while the
    // statistics stay under the name in the step.
    auto eff = resolve_component_override(spec, step.component, *comp, step.inputs, step.outputs, turn.turn_overrides);
    if (!eff) return tl::unexpected(eff.error());
    if (auto ok = check_state_service_groups(spec, eff->name, eff->inputs, values); !ok) return ok;
    auto bound = bind_component_inputs(eff->name, *eff->component, eff->inputs, values, false);
    if (!bound) return tl::unexpected(bound.error());
    // The result is kept past the run because check_output_request_count compares the outputs with
    // the requests admitted here.
    auto requests = admit_component_inputs(eff->name, *eff->component, bound->inputs, values, false, false,
                                           turn.workflow_requests, bound->symbols);
    if (!requests) return decode::boxed(requests.error().message());
    auto outs = execute_onnx_component(rt, step.component, eff->name, *eff->component, bound->symbols, bound->inputs,
                                       eff->outputs);
    if (!outs) return tl::unexpected(outs.error());
    std::vector<std::pair<std::string, OrtTensor>> selected;
    // The session returns its outputs under its own names. Only the bound ports are picked out,
    // and the rest are dropped with outs. A bound port that the session does not return fails the
    // step before anything is stored.
    for (const auto& [port, value_name] : eff->outputs) {
      auto it = std::find_if(outs->begin(), outs->end(), [&](const auto& o) { return o.first == port; });
      if (it == outs->end())
        return failf("workflow component '{}' did not produce bound output port '{}' as value '{}'", eff->name, port,
                     value_name);
      selected.emplace_back(port, std::move(it->second));
    }
    PortTensors produced;
    // These are pointers to the tensors inside selected, so selected must be complete before this
    // loop and stay untouched until the request count check is over. It is moved away only after
    // that.
    for (const auto& [port, tensor] : selected) produced.emplace_back(port, &tensor);
    if (auto ok = check_output_request_count(eff->name, *eff->component, values, produced, *requests); !ok)
      return decode::boxed(ok.error().message());
    // Passing the symbols bound from the inputs lets a dimension shared by an input and an output
    // be held to one size.
    if (auto ok = bind_component_outputs(*eff->component, eff->outputs, std::move(selected), values, bound->symbols); !ok)
      return ok;
    record_label(turn.stats, "component:" + step.component, start);
    return {};
  }

  if (impl.variant == sc::kImplAdapter) {
    // Confirms that each input exists before the adapter is looked up, so a missing value is
    // reported ahead of an unsupported ABI.
    for (const auto& [port, value_name] : step.inputs)
      if (auto ok = materialize_value_to_host(values, value_name); !ok) return ok;
    auto bound = bind_component_inputs(step.component, *comp, step.inputs, values, false);
    if (!bound) return tl::unexpected(bound.error());
    // The adapter variant holds one record whose first field is the ABI name and whose second is
    // the version. Both must match a registered executor.
    const std::string& abi = impl.items[0].field(0).s;
    const std::string& version = impl.items[0].field(1).s;
    const AdapterExecutor* adapter = find_adapter(abi, version);
    if (!adapter) return failf("workflow adapter '{}' requires unsupported ABI {}@{}", step.component, abi, version);
    // The adapter gets both the turn's symbols and those just bound from its inputs, and it writes
    // its results into the value table itself. On failure the outputs are erased so that none of
    // them outlives the step.
    if (auto ok = (*adapter)(rt, step.component, step.inputs, step.outputs, *comp, values, turn.symbols, bound->symbols);
        !ok) {
      remove_step_outputs(step.outputs, values);
      return ok;
    }
    // Unlike a host, an adapter must deliver every bound output. One missing name removes the
    // others and fails the step.
    auto produced = check_outputs_produced(step.component, step.outputs, values, false);
    if (!produced) return tl::unexpected(produced.error());
    if (auto ok = bind_component_outputs(*comp, step.outputs, by_port(step.outputs, std::move(*produced)), values,
                                         bound->symbols);
        !ok)
      return ok;
    record_label(turn.stats, "component:" + step.component, start);
    return {};
  }

  // An identity binding, or a contract that only a host executes.
  const bool typed = contract && turn.host;
  // When a host will run the contract, unavailable inputs are skipped here and left to it. An
  // identity binding has to find them all.
  auto bound = bind_component_inputs(step.component, *comp, step.inputs, values, typed);
  if (!bound) return tl::unexpected(bound.error());
  if (!contract) {
    std::vector<std::pair<std::string, OrtTensor>> produced;
    // An output port copies the input port of the same name. With inputs {x: a} and outputs {x:
    // b}, value b becomes a clone of a, and a stays in the table. Copies are collected first and
    // stored only after all sources were found.
    for (const auto& [port, value_name] : step.outputs) {
      auto in = step.inputs.find(port);
      if (in == step.inputs.end())
        return failf("binding component '{}' output '{}' requires an input with the same port name", step.component,
                     port);
      auto source = values.find(in->second);
      if (source == values.end()) return failf("binding source value '{}' is unavailable", in->second);
      auto copy = decode::clone_ort_value(source->second);
      if (!copy) return tl::unexpected(copy.error());
      produced.emplace_back(port, std::move(*copy));
    }
    if (auto ok = bind_component_outputs(*comp, step.outputs, std::move(produced), values, bound->symbols); !ok)
      return ok;
    record_label(turn.stats, "component:" + step.component, start);
    return {};
  }
  if (turn.host) {
    if (auto ok = hosted_call(true, nullptr); !ok) return ok;
    record_label(turn.stats, "component:" + step.component, start);
    return {};
  }
  // Without a host nothing can execute this contract. The outputs are erased first, so a value
  // left under the same name by an earlier run of the step cannot pass for a fresh result.
  remove_step_outputs(step.outputs, values);
  return decode::boxed(ft::missing_executor(step.component, *contract));
}

// ---- loops ----

const Value* state_cell(const Value& spec, const std::string& cell) { return spec.field(sc::kWorkflowState).find(cell); }

// Growing cells are treated apart in two places: they may lack a successor after the body, and
// they are not merged row by row when only some rows are active.
bool is_growing(const Value& cell) { return cell.field(sc::kCellRecurrence).variant == sc::kRecurrenceGrowing; }

constexpr uint32_t kManagementRuntime = 1;
// The kind is tested before the variant number, because a cell without a management entry has no
// variant to compare.
bool runtime_managed(const Value& cell) {
  const Value& m = cell.field(sc::kCellManagement);
  return m.kind == ValueKind::Variant && m.variant == kManagementRuntime;
}

}  // namespace

// Runs the setup step once, seeds each carried cell under the cell's own name and returns the
// iteration limit. run_loop_iteration expects exactly this naming, so it must run before the first
// iteration.
Boxed<uint64_t> setup_workflow_loop(PipelineRuntime& rt, const metadata::LoweredLoop& loop, Values& values,
                                    std::map<std::string, std::string>& state_values, TurnContext& turn) {
  if (auto ok = invoke_component(rt, *loop.setup, values, state_values, turn); !ok) return tl::unexpected(ok.error());
  if (auto ok = materialize_value_to_host(values, loop.max_iterations); !ok && values.contains(loop.max_iterations))
    return tl::unexpected(ok.error());
  const Value& spec = spec_of(rt);
  for (const auto& carry : loop.carried) {
    const Value* cell = state_cell(spec, carry.cell);
    if (!cell) return failf("workflow loop carries undeclared state '{}'", carry.cell);
    const std::string& current = carry.cell;
    const OrtTensor* seed = nullptr;
    const bool session_scoped = cell->field(sc::kCellScope).variant == sc::kStateScopeSession;
    // The first source found wins: the value held for the session, then the one setup left under
    // carry.current, then one already present under the body input's name. A session-scoped cell
    // kv therefore starts from __session_state.kv even if setup also produced an initial value.
    // Cells of another scope ignore the held value.
    if (auto held = values.find("__session_state." + carry.cell); session_scoped && held != values.end())
      seed = &held->second;
    else if (auto init = values.find(carry.current); init != values.end())
      seed = &init->second;
    else if (auto in = values.find(carry.body_input); in != values.end())
      seed = &in->second;
    if (seed) {
      // The seed must satisfy the cell's contract whatever its source. The failure is reported
      // under carry.current even when a held session value was used.
      if (auto ok = check_workflow_value(carry.current, *seed, cell->field(sc::kCellContract), turn.symbols,
                                         turn.dynamic_symbols);
          !ok)
        return tl::unexpected(ok.error());
      // A copy is needed because the seed stays in the table under its own name while the cell
      // entry is replaced on each iteration.
      auto copy = decode::clone_ort_value(*seed);
      if (!copy) return tl::unexpected(copy.error());
      values.insert_or_assign(current, std::move(*copy));
    } else {
      // A cell without a seed is accepted only if the plan index records an initializer for it. No
      // tensor is inserted on this path, although state_values still gets the cell's name.
      const auto& cells = rt.workflow->plan.index.state_cells;
      auto entry = cells.find(carry.cell);
      if (entry == cells.end() || entry->second.initializer.empty())
        return failf("workflow state '{}' loop initializer '{}' is unavailable after setup", carry.cell, carry.current);
    }
    state_values[carry.cell] = current;
  }
  // Read after setup has run, because setup may be the step that produces the limit.
  auto bound = read_workflow_scalar(values, loop.max_iterations);
  if (!bound) return tl::unexpected(bound.error());
  // The iteration name must be free: each pass overwrites it and loop_step erases it at the end,
  // so a value already there would be lost.
  if (loop.iteration && values.contains(loop.iteration->name))
    return failf("workflow loop iteration value '{}' shadows an existing SSA value", loop.iteration->name);
  return *bound;
}

// One pass tests the predicate, sets the iteration value, hands the current state to the body,
// runs it and takes over the new state. The predicate comes first, so a loop with no active row at
// the start never runs its body. The same rows later decide which parts of the state may change.
Boxed<LoopOutcome> run_loop_iteration(PipelineRuntime& rt, const metadata::LoweredLoop& loop, uint64_t index,
                                      Values& values, std::map<std::string, std::string>& state_values,
                                      TurnContext& turn) {
  // Checked ahead of the predicate, so pending tool calls end the loop even while rows are still
  // active. The flag for running out of active rows is not set in that case.
  if (turn.host && turn.host->pending_tool_calls()) return LoopOutcome::Finished;
  Boxed<std::vector<uint8_t>> rows = std::vector<uint8_t>{};
  // The shortcut needs all three conditions. With a host present the predicate is read row by row,
  // whatever the termination kind.
  if (turn.stats.eos_by_engine && !turn.host && loop.termination == kTerminationGenerationEos) {
    rows = predicate_all_rows(values, loop.continue_when);
  } else {
    if (auto ok = materialize_value_to_host(values, loop.continue_when); !ok && values.contains(loop.continue_when))
      return tl::unexpected(ok.error());
    rows = read_predicate_rows(values, loop.continue_when);
  }
  if (!rows) return tl::unexpected(rows.error());
  // Rows [0, 0] finish the loop, while [0, 1] keeps it running. An empty row list also finishes
  // it, since none_of is true for an empty range.
  if (std::none_of(rows->begin(), rows->end(), [](uint8_t r) { return r != 0; })) {
    // Set only for loops that can emit tokens, and only on this exit. A loop stopped by its
    // iteration limit leaves the flag as it was.
    if (emits_tokens_output(*loop.body, spec_of(rt))) turn.stats.loop_ended_without_active_row = true;
    return LoopOutcome::Finished;
  }
  // Counted after the predicate test, so the check that ends the loop is not an iteration. An
  // iteration whose body fails is counted.
  ++turn.stats.loop_iterations;
  if (loop.iteration) {
    auto it = loop_iteration_value(index, *loop.iteration->contract, turn.symbols);
    if (!it) return tl::unexpected(it.error());
    values.insert_or_assign(loop.iteration->name, std::move(*it));
  }
  for (const auto& carry : loop.carried) {
    // When the body reads the cell under its own name, the current value is already in place and
    // no copy is needed.
    if (carry.body_input == carry.cell) continue;
    auto cur = values.find(carry.cell);
    if (cur == values.end()) return failf(ft::kWorkflowLoopValueUnavailable, carry.cell);
    // The body gets a clone, so the current value stays in the table for the update check and the
    // row merge that follow.
    auto copy = decode::clone_ort_value(cur->second);
    if (!copy) return tl::unexpected(copy.error());
    values.insert_or_assign(carry.body_input, std::move(*copy));
  }
  if (auto ok = invoke_component(rt, *loop.body, values, state_values, turn); !ok) return tl::unexpected(ok.error());
  // Rows [1, 0, 1] are mixed, [1, 1] and the single row [1] are not. A list of zeros only has
  // already ended the loop above.
  const bool mixed = rows->size() > 1 && std::any_of(rows->begin(), rows->end(), [](uint8_t r) { return r == 0; });
  const Value& spec = spec_of(rt);
  for (const auto& carry : loop.carried) {
    const Value* cell = state_cell(spec, carry.cell);
    if (!cell) return failf("workflow loop carries undeclared state '{}'", carry.cell);
    const std::string& current = carry.cell;
    const std::string& next = carry.body_output;
    // A cell with a growth rule keeps its value when the body produced no
    // successor; so does a runtime-managed cell that the host's own step
    // carries (a decode core's KV), which the workflow never sees.
    if ((is_growing(*cell) || (turn.host && runtime_managed(*cell))) && !values.contains(next)) {
      state_values[carry.cell] = current;
      continue;
    }
    auto cur = values.find(current);
    if (cur == values.end()) return failf(ft::kWorkflowLoopValueUnavailable, current);
    auto nxt = values.find(next);
    if (nxt == values.end()) return failf(ft::kWorkflowLoopBodyDidProduce, next);
    // Old and new values are compared before the entry is replaced, so a rejected update leaves
    // the previous state of this cell in place. Cells handled earlier in this loop have already
    // moved on.
    if (auto ok = check_state_update(carry.cell, cur->second, nxt->second, *cell, values); !ok)
      return tl::unexpected(ok.error());
    // With rows [1, 0], a cell that does not grow takes row 0 from the body's output and keeps row
    // 1 from its current value, so a finished row is not changed by later passes. In the other
    // cases the whole successor is taken.
    Boxed<OrtTensor> updated = mixed && !is_growing(*cell)
                                   ? merge_mixed_active_carry(cur->second, nxt->second, *rows, *cell)
                                   : retain_value_alias(values, next);
    // Only the merge gets the added context about inactive rows, because the other path never
    // tried to preserve any.
    if (!updated) {
      if (mixed && !is_growing(*cell))
        return tl::unexpected(updated.error().context(
            fmt::format("workflow loop carry '{}' cannot preserve inactive rows", carry.cell)));
      return tl::unexpected(updated.error());
    }
    // The successor moves under the cell's name, where the next iteration looks for it and where
    // steps after the loop can read the final state.
    values.insert_or_assign(current, std::move(*updated));
    state_values[carry.cell] = current;
  }
  return LoopOutcome::Continue;
}

namespace {

// Setup decides the limit, and iterations then run until the limit is reached, one reports
// Finished or one fails.
BoxedStatus loop_step(PipelineRuntime& rt, const metadata::LoweredLoop& loop, Values& values,
                      std::map<std::string, std::string>& state_values, TurnContext& turn) {
  auto bound = setup_workflow_loop(rt, loop, values, state_values, turn);
  if (!bound) return tl::unexpected(bound.error());
  // The host can stop the turn here, after setup and before the first iteration.
  if (turn.host)
    if (auto ok = turn.host->checkpoint(CancellationPoint::AfterLoopSetup); !ok) return ok;
  // The token budget can only lower the limit, and only for a body that can emit tokens. A limit
  // of 512 with a budget of 20 gives 20 iterations, while a loop without token output keeps its
  // 512.
  uint64_t iterations = *bound;
  if (turn.token_budget && emits_tokens_output(*loop.body, spec_of(rt)))
    iterations = std::min(iterations, *turn.token_budget);
  for (uint64_t index = 0; index < iterations; ++index) {
    auto outcome = run_loop_iteration(rt, loop, index, values, state_values, turn);
    if (!outcome) return tl::unexpected(outcome.error());
    if (*outcome == LoopOutcome::Finished) break;
  }
  // Frees the name, so that the same loop can run again inside an outer loop without failing the
  // shadowing check in setup_workflow_loop.
  if (loop.iteration) values.erase(loop.iteration->name);
  return {};
}

// ---- branches ----

BoxedStatus branch_step(PipelineRuntime& rt, const metadata::LoweredBranch& branch, Values& values,
                        std::map<std::string, std::string>& state_values, TurnContext& turn) {
  if (auto ok = materialize_value_to_host(values, branch.predicate); !ok && values.contains(branch.predicate))
    return ok;
  auto key = branch_case_key(values, branch.predicate);
  if (!key) return tl::unexpected(key.error());
  const LoweredStep* selected = nullptr;
  bool took_default = false;
  // An exact case wins over the default. Which of the two was taken is remembered because branch
  // outputs name their source value separately for the default.
  if (auto it = branch.cases.find(*key); it != branch.cases.end()) {
    selected = it->second.get();
  } else if (branch.default_step) {
    selected = branch.default_step.get();
    took_default = true;
  } else {
    return failf("workflow branch has no case '{}' and no default", *key);
  }
  // The arm runs on cloned values and a copied state map, so its intermediate names stay private
  // and a failing arm leaves the caller's table untouched. Statistics, event counters and the
  // journal belong to the turn and are not rolled back.
  auto inner = clone_value_table(values);
  if (!inner) return tl::unexpected(inner.error());
  auto inner_state = state_values;
  // Event counters run for the whole turn, so this snapshot is what tells the arm's events from
  // earlier ones.
  const auto counters_before = turn.value_counters;
  if (auto ok = invoke_component(rt, *selected, *inner, inner_state, turn); !ok) return ok;
  auto carry_out = [&](const std::string& name) -> BoxedStatus {
    auto it = inner->find(name);
    // An absent name is not an error. An emit whose condition was false stores nothing, yet its
    // output is still among the collected names.
    if (it == inner->end()) return {};
    auto copy = decode::clone_ort_value(it->second);
    if (!copy) return tl::unexpected(copy.error());
    values.insert_or_assign(name, std::move(*copy));
    return {};
  };
  auto carry_indexed = [&](const std::string& name) -> BoxedStatus {
    auto before = counters_before.find(name);
    auto after = turn.value_counters.find(name);
    // A missing counter counts as zero. If the counter for out went from 2 to 5 inside the arm,
    // then out.2, out.3 and out.4 are copied, and older events are already in the outer table.
    const uint64_t from = before == counters_before.end() ? 0 : before->second;
    const uint64_t to = after == turn.value_counters.end() ? 0 : after->second;
    for (uint64_t i = from; i < to; ++i)
      if (auto ok = carry_out(fmt::format("{}.{}", name, i)); !ok) return ok;
    return {};
  };
  // Emitted results must survive the arm, so each output name is copied back along with its row
  // names and indexed events. Without this, a later Append outside the branch would not find what
  // the arm emitted.
  for (const std::string& n : collect_emitted_names(*selected)) {
    if (auto ok = carry_out(n); !ok) return ok;
    if (auto a = turn.stats.aliases.find(n); a != turn.stats.aliases.end())
      for (const std::string& row : a->second) {
        if (auto ok = carry_out(row); !ok) return ok;
        if (auto ok = carry_indexed(row); !ok) return ok;
      }
    if (auto ok = carry_indexed(n); !ok) return ok;
  }
  // A declared branch output is stored under its own name, copied from the value that the chosen
  // arm maps to it. An output with no mapping for that arm fails the step.
  for (const auto& [output, decl] : branch.outputs) {
    std::string value_name;
    if (took_default) {
      if (!decl.default_value) return failf(ft::kWorkflowBranchOutputDefaultValue, output);
      value_name = *decl.default_value;
    } else {
      auto c = decl.cases.find(*key);
      if (c == decl.cases.end()) return failf(ft::kWorkflowBranchOutputValueCase, output, *key);
      value_name = c->second;
    }
    // The lookup uses the arm's table, which began as a clone, so an arm may also hand on a value
    // that existed before the branch.
    auto it = inner->find(value_name);
    if (it == inner->end()) return failf(ft::kWorkflowBranchOutputSelectedUnavailableValue, output, value_name);
    auto copy = decode::clone_ort_value(it->second);
    if (!copy) return tl::unexpected(copy.error());
    values.insert_or_assign(output, std::move(*copy));
    // A state cell held under the arm's private name would point at nothing outside. It is
    // redirected to the output's name, under which the value now exists.
    for (const auto& [cell, held] : inner_state)
      if (held == value_name) state_values[cell] = output;
  }
  // Placed after the copying, so the host sees the branch's results in place when it decides
  // whether the turn goes on.
  if (turn.host)
    if (auto ok = turn.host->checkpoint(CancellationPoint::AfterBranch); !ok) return ok;
  return {};
}

// ---- emits ----

BoxedStatus deliver_pending(TurnContext& turn) { return deliver_provisional_publications(turn.journal, turn.host); }

// Whether an emit into `output` is published row by row: the workflow lists
// it as per-row and its rows are the request's.
bool publishes_per_row(const PreparedWorkflow& wf, const std::string& output, const Value& declared) {
  // Both conditions are required. A listed output whose contract has no request-based batch layout
  // is published whole.
  if (!sc::name_set_contains(wf.per_row_outputs, output)) return false;
  const Value& layout = declared.field(sc::kContractBatchLayout);
  return layout.kind == ValueKind::Variant &&
         (layout.variant == sc::kLayoutRequestAligned || layout.variant == sc::kLayoutRequestExpanded);
}

void count_emit(TurnContext& turn, const std::string& output, uint64_t elements, bool timed) {
  // The clock is read only when its result will be used. The time to the first emit is set once
  // per turn, while emit_times grows only for timed calls, which whole-value emits make and
  // per-row emits do not.
  if (!turn.stats.time_to_first_emit || timed) {
    const auto since = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - turn.stats.started).count());
    if (!turn.stats.time_to_first_emit) turn.stats.time_to_first_emit = since;
    if (timed) turn.stats.emit_times.push_back(since);
  }
  ++turn.stats.emits;
  turn.stats.emitted_elements += elements;
  ++turn.stats.emits_by_output[output];
}

// Takes ownership of the tensor, so callers must read or copy what they still need from it
// beforehand.
BoxedStatus store_by_mode(Values& values, TurnContext& turn, const std::string& name, EmitMode mode, OrtTensor emitted,
                          std::optional<uint64_t> axis) {
  switch (mode) {
    case EmitMode::Append: {
      auto prior = values.find(name);
      if (prior == values.end()) {
        values.insert_or_assign(name, std::move(emitted));
        return {};
      }
      // Without a given axis the tensors are joined along the last one: a stored [1, 4] and a new
      // [1, 1] become [1, 5]. A scalar has no last axis and uses 0.
      const uint64_t along = axis ? *axis : (emitted.shape().empty() ? 0 : emitted.shape().size() - 1);
      auto joined = append_along_axis(prior->second, emitted, along);
      if (!joined) return tl::unexpected(joined.error());
      prior->second = std::move(*joined);
      return {};
    }
    case EmitMode::Event: {
      // Each event is stored twice, under an indexed name and as the latest value under the plain
      // name. The first emit into out writes out.0 and out, the second writes out.1 and replaces
      // out. The counter moves only after the indexed copy is stored, and branch_step relies on it
      // to find these names.
      uint64_t& n = turn.value_counters[name];
      auto copy = decode::clone_ort_value(emitted);
      if (!copy) return tl::unexpected(copy.error());
      values.insert_or_assign(fmt::format("{}.{}", name, n), std::move(*copy));
      ++n;
      values.insert_or_assign(name, std::move(emitted));
      return {};
    }
    case EmitMode::Replace: values.insert_or_assign(name, std::move(emitted)); return {};
    // emit_step handles Retract and Finalize before it gets here. Reaching this line is a
    // programming error, so it throws instead of returning a failure.
    default: throw support::InternalError("control publication does not emit rows");
  }
}

// A per-row emit: every active row is cut out, checked, published and stored
// under its row value name; returns the token rows when `tokens` is set.
Boxed<std::vector<std::vector<uint32_t>>> emit_rows(Values& values, const OrtTensor& value, const std::string& output,
                                                    const Value& declared, EmitMode mode,
                                                    const std::optional<std::vector<uint8_t>>& flags,
                                                    const std::optional<std::vector<uint64_t>>& lengths,
                                                    std::optional<uint64_t> axis,
                                                    const std::optional<std::string>& stream, TurnContext& turn,
                                                    bool tokens) {
  const Shape& shape = value.shape();
  // Rows are cut along the first dimension, so a scalar has nothing to cut.
  if (shape.empty()) return decode::boxed("per-row workflow emit requires rank >= 1");
  if (shape[0] < 0) return decode::boxed("workflow emit has a negative batch dimension");
  const auto batch = static_cast<uint64_t>(shape[0]);
  // A control holds one value for all rows or one per row. For a batch of 4, sizes 1 and 4 pass
  // and 2 is rejected, which keeps the row indexing below in range.
  for (const size_t n : {flags ? flags->size() : size_t{1}, lengths ? lengths->size() : size_t{1}})
    if (n != 1 && n != batch) return failf("workflow emit row control has {} values for batch {}", n, batch);
  auto bytes = value.host_bytes();
  if (!bytes) return tl::unexpected(BoxedError::from(bytes.error()));
  // The zero test avoids a division by zero. An empty batch publishes nothing and still succeeds.
  const uint64_t row_elements = batch == 0 ? 0 : value.element_count() / batch;
  // A float tensor of shape [3, 4] has 48 bytes, so a row takes 16 and row 2 starts at byte 32.
  const uint64_t row_bytes = batch == 0 ? 0 : bytes->size() / batch;
  Shape row_shape = shape;
  // Rows keep their rank with a batch of one, so axis numbers mean the same for a row as for the
  // full tensor.
  row_shape[0] = 1;
  std::vector<std::vector<uint32_t>> token_rows;
  std::vector<std::pair<uint64_t, std::string>> published;
  for (uint64_t i = 0; i < batch; ++i) {
    // An inactive row is skipped entirely: it is not checked, published, counted or stored.
    if (flags && (*flags)[flags->size() == 1 ? 0 : i] == 0) continue;
    const auto from = bytes->begin() + static_cast<ptrdiff_t>(i * row_bytes);
    auto cut = OrtTensor::from_raw_bytes(std::vector<uint8_t>(from, from + static_cast<ptrdiff_t>(row_bytes)), row_shape,
                                         value.element_type());
    if (!cut) return tl::unexpected(BoxedError::from(cut.error()));
    OrtTensor row = std::move(*cut);
    if (lengths) {
      auto trimmed = truncate_to_valid_length(row, (*lengths)[lengths->size() == 1 ? 0 : i], axis);
      if (!trimmed) return tl::unexpected(trimmed.error());
      row = std::move(*trimmed);
    }
    std::optional<Value> relaxed;
    // An appended piece or a trimmed row can differ from the declared size along the axis. The
    // contract is relaxed there first, and the other dimensions are still checked.
    if (mode == EmitMode::Append || lengths) {
      auto r = relax_contract_axis(declared, row, axis);
      if (!r) return tl::unexpected(r.error());
      relaxed = std::move(*r);
    }
    const Value& contract = relaxed ? *relaxed : declared;
    // The leading symbol may be bound to the full batch size for the turn, while a cut row has 1.
    // With a declared [B, T] and B = 3, the row check needs B = 1, so the symbol is changed in a
    // copy and turn.symbols keeps 3.
    SymbolTable row_symbols = turn.symbols;
    if (const Value& dims = contract.field(sc::kContractShape); !dims.items.empty() && dims.items[0].variant == sc::kDimSymbol)
      row_symbols.insert_or_assign(dims.items[0].items[0].s, 1);
    if (auto ok = check_workflow_value(output, row, contract, row_symbols, turn.dynamic_symbols); !ok) return tl::unexpected(ok.error());
    // Token ids are read before this row is published, so a row that cannot be read as tokens is
    // not entered in the journal.
    if (tokens) {
      auto ids = read_token_ids(row);
      if (!ids) return tl::unexpected(ids.error());
      token_rows.push_back(std::move(*ids));
    }
    if (turn.journal) {
      // The journal takes one tensor and the value table another, hence the clone.
      auto payload = decode::clone_ort_value(row);
      if (!payload) return tl::unexpected(payload.error());
      if (auto ok = publish_emit(*turn.journal, output, stream, mode, std::move(*payload)); !ok)
        return tl::unexpected(ok.error().context(
            fmt::format("workflow row {} emit {} at output '{}' cannot publish its output envelope", i, name_of(mode), output)));
    }
    count_emit(turn, output, row_elements, false);
    // The number is the row's place in the batch, not its place among active rows. Flags [1, 0, 1]
    // give out.row.0 and out.row.2.
    std::string name = fmt::format("{}.row.{}", output, i);
    if (auto ok = store_by_mode(values, turn, name, mode, std::move(row), axis); !ok) return tl::unexpected(ok.error());
    published.emplace_back(i, std::move(name));
  }
  // The row names are entered only after all rows succeeded. The list grows but never shrinks, and
  // a skipped row keeps the name from an earlier emit, so its last stored value can still be
  // found.
  auto& slots = turn.stats.aliases[output];
  if (slots.size() < batch) slots.resize(batch);
  for (auto& [i, name] : published) slots[i] = std::move(name);
  return token_rows;
}

// Order matters here: the journal validates the emit first, then the value is taken, trimmed and
// checked, then published and delivered, and last stored. The host observes token ids at the very
// end.
BoxedStatus emit_step(PipelineRuntime& rt, const metadata::LoweredEmit& emit, Values& values, TurnContext& turn) {
  const auto start = Clock::now();
  const Value& spec = spec_of(rt);
  const auto mode = static_cast<EmitMode>(emit.mode % 5);
  if (turn.journal)
    if (auto ok = validate_emit(*turn.journal, emit.output, emit.stream, mode); !ok)
      return tl::unexpected(ok.error().context(
          fmt::format("workflow emit {} at output '{}' cannot enter its declared output protocol", name_of(mode), emit.output)));
  // These two modes change an output without carrying data. They are published with no payload,
  // count as emits but add no elements or emit times, and do not touch the value table.
  if (mode == EmitMode::Retract || mode == EmitMode::Finalize) {
    if (!emit.value.empty())
      return failf("workflow emit {} at output '{}' stream '{}' names value '{}', but this operation is payloadless; "
                   "remove the value before execution",
                   name_of(mode), emit.output, emit.stream.value_or(emit.output), emit.value);
    if (turn.journal)
      if (auto ok = publish_emit(*turn.journal, emit.output, emit.stream, mode, std::nullopt); !ok)
        return tl::unexpected(ok.error().context(fmt::format(
            "workflow emit {} at output '{}' cannot publish its typed revision envelope", name_of(mode), emit.output)));
    if (auto ok = deliver_pending(turn); !ok) return ok;
    ++turn.stats.emits;
    ++turn.stats.emits_by_output[emit.output];
    record_label(turn.stats, "emit", start);
    return {};
  }
  for (const auto* control : {&emit.when, &emit.valid_length})
    if (*control && values.contains(**control))
      if (auto ok = materialize_value_to_host(values, **control); !ok) return ok;
  auto found = values.find(emit.value);
  if (found == values.end()) return failf(ft::kWorkflowEmitValueUnavailable, emit.value);
  bool final_writer = false;
  // Looks for a state cell whose final writer is the value being emitted. Such a value is still
  // needed as state, so the code below copies it instead of taking it away.
  for (const auto& [cell, entry] : rt.workflow->plan.index.state_cells)
    if (const auto* w = std::get_if<metadata::StateWriter>(&entry.final_writer); w && w->binding == emit.value)
      final_writer = true;
  std::optional<OrtTensor> held;
  // A shared host output that no cell needs is moved out of the table, which saves a copy. The
  // name is gone afterwards, so a later step cannot read it.
  if (rt.workflow->shared_host_outputs.contains(emit.value) && !final_writer) {
    held.emplace(std::move(found->second));
    values.erase(found);
  } else {
    auto copy = host_copy_of_value(found->second);
    if (!copy) return tl::unexpected(copy.error());
    held.emplace(std::move(*copy));
  }
  OrtTensor& emitted = *held;
  const Value* output = spec.field(sc::kWorkflowOutputs).find(emit.output);
  if (!output) return failf(ft::kWorkflowEmitReferencesUndeclaredOutput, emit.output);
  std::optional<std::vector<uint8_t>> rows;
  std::optional<std::vector<uint64_t>> lengths;
  if (emit.when) {
    auto r = read_predicate_rows(values, *emit.when);
    if (!r) return tl::unexpected(r.error());
    rows = std::move(*r);
  }
  if (emit.valid_length) {
    auto l = read_integer_control(values, *emit.valid_length);
    if (!l) return tl::unexpected(l.error());
    lengths = std::move(*l);
  }
  const Value& declared = output->field(sc::kOutputContract);
  const bool tokens_role = output->field(sc::kOutputRoleKey).variant == kOutputRoleTokens;
  if (publishes_per_row(*rt.workflow, emit.output, declared)) {
    auto token_rows = emit_rows(values, emitted, emit.output, declared, mode, rows, lengths, emit.axis, emit.stream,
                                turn, tokens_role);
    if (!token_rows) return tl::unexpected(token_rows.error());
    // Publications are delivered before the host observes the tokens. Each active row is observed
    // separately, in batch order.
    if (auto ok = deliver_pending(turn); !ok) return ok;
    if (turn.host)
      for (const auto& ids : *token_rows)
        if (auto ok = turn.host->observe_tokens(ids); !ok) return ok;
    record_label(turn.stats, "emit", start);
    return {};
  }
  // Outside per-row publication the first row decides.
  if (rows && (rows->empty() || (*rows)[0] == 0)) {
    // A suppressed emit is recorded under the label but not as an emit, and the value stored under
    // the output name stays as it was.
    record_label(turn.stats, "emit", start);
    return {};
  }
  // Only the first length is used, as the tensor is published as one piece. An empty control has
  // no such length and is an error.
  if (lengths) {
    if (lengths->empty()) return failf(ft::kWorkflowEmitValidLengthInvalid, *emit.valid_length);
    auto trimmed = truncate_to_valid_length(emitted, (*lengths)[0], emit.axis);
    if (!trimmed) return tl::unexpected(trimmed.error());
    emitted = std::move(*trimmed);
  }
  // Counted after trimming, so only the kept elements add to the total. The time is taken before
  // the contract check and publication.
  count_emit(turn, emit.output, emitted.element_count(), true);
  if (mode == EmitMode::Append || lengths) {
    auto relaxed = relax_contract_axis(declared, emitted, emit.axis);
    if (!relaxed) return tl::unexpected(relaxed.error());
    if (auto ok = check_workflow_value(emit.output, emitted, *relaxed, turn.symbols, turn.dynamic_symbols); !ok)
      return ok;
  } else if (auto ok = check_workflow_value(emit.output, emitted, declared, turn.symbols, turn.dynamic_symbols); !ok) {
    return ok;
  }
  if (turn.journal) {
    auto payload = decode::clone_ort_value(emitted);
    if (!payload) return tl::unexpected(payload.error());
    if (auto ok = publish_emit(*turn.journal, emit.output, emit.stream, mode, std::move(*payload)); !ok)
      return tl::unexpected(ok.error().context(
          fmt::format("workflow emit {} at output '{}' cannot publish its output envelope", name_of(mode), emit.output)));
  }
  if (auto ok = deliver_pending(turn); !ok) return ok;
  std::optional<std::vector<uint32_t>> tokens;
  // The ids have to be read before store_by_mode moves the tensor away. In Append mode this also
  // means that the host sees just the new ids, not the joined sequence.
  if (tokens_role) {
    auto ids = read_token_ids(emitted);
    if (!ids) return tl::unexpected(ids.error());
    tokens = std::move(*ids);
  }
  if (auto ok = store_by_mode(values, turn, emit.output, mode, std::move(emitted), emit.axis); !ok) return ok;
  if (tokens && turn.host)
    if (auto ok = turn.host->observe_tokens(*tokens); !ok) return ok;
  record_label(turn.stats, "emit", start);
  return {};
}

// Walks the tree without running it, so the names from all arms of a branch are included, whether
// or not they are taken. Invocations, transfers and islands add nothing.
void collect_emitted(const LoweredStep& step, std::set<std::string>& out) {
  if (const auto* e = std::get_if<metadata::LoweredEmit>(&step.node)) {
    out.insert(e->output);
  } else if (const auto* s = std::get_if<metadata::LoweredSequence>(&step.node)) {
    for (const auto& n : s->nodes) collect_emitted(n, out);
  } else if (const auto* l = std::get_if<metadata::LoweredLoop>(&step.node)) {
    collect_emitted(*l->setup, out);
    collect_emitted(*l->body, out);
  } else if (const auto* b = std::get_if<metadata::LoweredBranch>(&step.node)) {
    for (const auto& [k, arm] : b->cases) collect_emitted(*arm, out);
    if (b->default_step) collect_emitted(*b->default_step, out);
  }
}

// The member invocations of an island, from its fallback: the fallback
// itself when it is one invocation, else the invocations of its sequence.
std::vector<const metadata::LoweredInvoke*> island_members(const ExecutionIsland& island) {
  return collect_invoke_steps(island.fallback);
}

// A member that the turn's host executes itself must reach the host, so the
// island runs unfused.
bool hosts_island_member(const ExecutionIsland& island, const Value& spec, const TurnContext& turn) {
  if (!turn.host) return false;
  // Fetched once for all members. One member claimed by the host is enough to give up fusion for
  // the whole island.
  const auto contracts = turn.host->implemented_contracts();
  for (const metadata::LoweredInvoke* member : island_members(island)) {
    const auto& invoke = *member;
    if (turn.host->intercepts(invoke.component, invoke.inputs, invoke.outputs)) return true;
    const Value* comp = metadata::component(spec, invoke.component);
    // An undeclared component has no contract to compare and is passed over here. The lookup in
    // invoke_step reports it if the fallback runs.
    const std::string* contract = comp ? metadata::contract_id(*comp) : nullptr;
    if (contract && std::find(contracts.begin(), contracts.end(), *contract) != contracts.end()) return true;
  }
  return false;
}

// Runs the island as one fused unit unless a member is overridden or belongs to the host, in which
// case the members run one by one through the fallback.
BoxedStatus island_step(PipelineRuntime& rt, const metadata::LoweredIsland& node, Values& values,
                        std::map<std::string, std::string>& state_values, TurnContext& turn) {
  if (node.id >= rt.islands.size()) return failf("workflow references unknown execution island {}", node.id);
  ExecutionIsland& island = *rt.islands[node.id];
  std::set<std::string> overridden;
  for (const auto& [component, replacement] : turn.turn_overrides) overridden.insert(component);
  // The fallback returns at once because invoke_step does its own checks and counting. Falling
  // through would count the members twice.
  if (island_has_overridden_component(island, overridden) || hosts_island_member(island, spec_of(rt), turn))
    return invoke_component(rt, island.fallback, values, state_values, turn);
  const auto start = Clock::now();
  // The fused members owe the same capacity proofs and counts as unfused runs.
  const auto members = island_members(island);
  for (const metadata::LoweredInvoke* member : members)
    if (auto ok = check_state_service_groups(spec_of(rt), member->component, member->inputs, values); !ok) return ok;
  // Three fused members add 3 although the island runs once, which keeps the total comparable with
  // an unfused run.
  turn.stats.invocations += members.size();
  if (auto ok = execute_island(island, values, overridden); !ok) return ok;
  // The token id checks follow the fused run, as they follow each single invocation in
  // invoke_component. They need the outputs in the table.
  for (const metadata::LoweredInvoke* member : members)
    if (auto ok = check_emitted_token_ids(*member, rt.workflow->token_feeds, values, turn.turn_overrides); !ok)
      return ok;
  record_label(turn.stats, fmt::format("island:{}", node.id), start);
  return {};
}

}  // namespace

BoxedStatus invoke_component(PipelineRuntime& rt, const LoweredStep& step, Values& values,
                             std::map<std::string, std::string>& state_values, TurnContext& turn) {
  return std::visit(
      [&](const auto& node) -> BoxedStatus {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, metadata::LoweredSequence>) {
          // Children run in order and see the values stored by those before them. The first
          // failure ends the sequence, and what earlier children stored remains.
          for (const LoweredStep& child : node.nodes)
            if (auto ok = invoke_component(rt, child, values, state_values, turn); !ok) return ok;
          return {};
        } else if constexpr (std::is_same_v<T, metadata::LoweredInvoke>) {
          if (auto ok = invoke_step(rt, node, values, turn); !ok) return ok;
          // Token ids are checked before a component embeds them.
          return check_emitted_token_ids(node, rt.workflow->token_feeds, values, turn.turn_overrides);
        } else if constexpr (std::is_same_v<T, metadata::LoweredLoop>) {
          return loop_step(rt, node, values, state_values, turn);
        } else if constexpr (std::is_same_v<T, metadata::LoweredBranch>) {
          return branch_step(rt, node, values, state_values, turn);
        } else if constexpr (std::is_same_v<T, metadata::LoweredEmit>) {
          return emit_step(rt, node, values, turn);
        } else if constexpr (std::is_same_v<T, metadata::LoweredTransfer>) {
          // Only transfers to the CPU are carried out. The value is replaced by a fresh copy under
          // the same name, so later steps need not know about the transfer.
          if (node.device != metadata::WorkflowDevice::Cpu)
            return failf("workflow transfer to {} requires a device allocator contract",
                         metadata::name_of(node.device));
          auto it = values.find(node.input);
          if (it == values.end()) return failf("workflow transfer value '{}' is unavailable", node.input);
          auto copy = decode::clone_ort_value(it->second);
          if (!copy) return tl::unexpected(copy.error());
          it->second = std::move(*copy);
          return {};
        } else {
          // The last alternative is assumed to be an island. A new node kind without its own case
          // above lands here and will not compile unless it converts to one.
          return island_step(rt, node, values, state_values, turn);
        }
      },
      step.node);
}

Boxed<std::vector<std::pair<std::string, OrtTensor>>> execute_onnx_component(
    PipelineRuntime& rt, const std::string& requested, const std::string& effective, const Value& /*component*/,
    const SymbolTable& /*symbols*/, const std::vector<std::pair<std::string, const OrtTensor*>>& inputs,
    const Bindings& /*outputs*/) {
  // The session is looked up by the effective name, which differs from the requested one under an
  // override. A missing pipeline is treated like a session that was not loaded.
  const ort::OrtSession* session = rt.pipeline ? rt.pipeline->session(effective) : nullptr;
  if (!session) return failf("workflow ONNX component '{}' selected for '{}' was not loaded", effective, requested);
  // Stable execution binds device buffers of a CUDA session; this platform
  // has no CUDA allocator to bind them with.
  if (session->cuda_device_id() && rt.workflow->stable_components.contains(effective))
    return decode::boxed("stable component execution requires a CUDA allocator");
  auto outs = session->run(inputs);
  if (!outs)
    return tl::unexpected(decode::BoxedError::from(outs.error(), ft::session_run_failure(outs.error().message())));
  std::vector<std::pair<std::string, OrtTensor>> named;
  // Results carry no names, so they are paired with the session's output names by position. The
  // loop stops at the shorter list.
  const auto& names = session->output_names();
  for (size_t k = 0; k < outs->size() && k < names.size(); ++k) named.emplace_back(names[k], std::move((*outs)[k]));
  return named;
}

// The result holds pointers into the value table, not copies. Those entries must not be erased or
// replaced until the caller is done with the bound inputs. Symbols met in the port checks are
// gathered for the later output checks.
Boxed<BoundInputs> bind_component_inputs(const std::string& name, const Value& component, const Bindings& inputs,
                                         const Values& values, bool typed) {
  BoundInputs out;
  const DynamicSymbols none;
  for (const auto& [port, value_name] : inputs) {
    auto it = values.find(value_name);
    if (it == values.end()) {
      // In typed mode a missing input is left out of the result. Otherwise it fails the step.
      if (typed) continue;
      return failf("workflow component '{}' input '{}' references unavailable value '{}'", name, port, value_name);
    }
    if (const Value* decl = declared_port(component, sc::kPortsInputs, port))
      if (auto ok = check_workflow_value(value_name, it->second, *decl, out.symbols, none); !ok)
        return tl::unexpected(ok.error());
    out.inputs.emplace_back(port, &it->second);
  }
  return out;
}

// Moves the produced tensors out of the table, which lacks them until bind_component_outputs has
// checked and stored them again. A failed contract check therefore leaves none of them behind.
Boxed<std::vector<std::pair<std::string, OrtTensor>>> check_outputs_produced(const std::string& name,
                                                                              const Bindings& outputs, Values& values,
                                                                              bool typed) {
  std::vector<std::pair<std::string, OrtTensor>> out;
  for (const auto& [port, value_name] : outputs) {
    auto it = values.find(value_name);
    if (it == values.end()) {
      if (typed) continue;
      // Clears the outputs still in the table. Those already moved into out are dropped on return.
      remove_step_outputs(outputs, values);
      return failf("workflow component '{}' did not produce bound output port '{}' as value '{}'", name, port,
                   value_name);
    }
    out.emplace_back(value_name, std::move(it->second));
    values.erase(it);
  }
  return out;
}

void remove_step_outputs(const Bindings& outputs, Values& values) {
  for (const auto& [port, value_name] : outputs) values.erase(value_name);
}

// Port names may differ between the two components, so they are matched through the semantic names
// in their contracts. If semantic ids is bound to input_ids in one and to tokens in the other, the
// binding input_ids: v3 becomes tokens: v3.
Boxed<EffectiveInvocation> resolve_component_override(const Value& spec, const std::string& name,
                                                      const Value& component, const Bindings& inputs,
                                                      const Bindings& outputs,
                                                      const std::map<std::string, std::string>& overrides) {
  auto o = overrides.find(name);
  // Without an override the component is returned as it is and needs no contract.
  if (o == overrides.end()) return EffectiveInvocation{name, &component, inputs, outputs};
  const std::string& r = o->second;
  const Value* replacement = metadata::component(spec, r);
  if (!replacement) return failf("replacement component '{}' is undeclared", r);
  const Value* own = contract_of(component);
  if (!own) return failf("overridable component '{}' has no contract", name);
  const Value* theirs = contract_of(*replacement);
  if (!theirs) return failf("replacement component '{}' has no contract", r);
  const Value& own_bindings = own->field(sc::kContractBindings);
  const Value& their_bindings = theirs->field(sc::kContractBindings);
  auto remap = [&](const Bindings& side) -> Boxed<Bindings> {
    Bindings out;
    for (const auto& [port, value_name] : side) {
      const std::string* semantic = nullptr;
      // This is a reverse lookup: the keys are semantic names and the items at the same index are
      // port names. The first match is taken.
      for (size_t k = 0; k < own_bindings.keys.size() && !semantic; ++k)
        if (own_bindings.items[k].s == port) semantic = &own_bindings.keys[k];
      if (!semantic)
        return failf("overridable component '{}' invoked port '{}' is not covered by its semantic contract ABI", name,
                     port);
      const Value* mapped = their_bindings.find(*semantic);
      if (!mapped) return failf("replacement component '{}' has no binding for semantic port '{}'", r, *semantic);
      // Only the port changes. The value name stays, so the steps before and after the component
      // are not affected by the replacement.
      out.emplace(mapped->s, value_name);
    }
    return out;
  };
  auto in = remap(inputs);
  if (!in) return tl::unexpected(in.error());
  auto out = remap(outputs);
  if (!out) return tl::unexpected(out.error());
  return EffectiveInvocation{r, replacement, std::move(*in), std::move(*out)};
}

namespace {
// Descends into sequences only. Invocations inside loops, branches or islands are not gathered.
void gather_invokes(const LoweredStep& step, std::vector<const metadata::LoweredInvoke*>& out) {
  if (const auto* i = std::get_if<metadata::LoweredInvoke>(&step.node)) {
    out.push_back(i);
  } else if (const auto* s = std::get_if<metadata::LoweredSequence>(&step.node)) {
    for (const auto& n : s->nodes) gather_invokes(n, out);
  }
}
}  // namespace

// The pointers refer into the given step and are valid only while it lives. They come in execution
// order.
std::vector<const metadata::LoweredInvoke*> collect_invoke_steps(const LoweredStep& step) {
  std::vector<const metadata::LoweredInvoke*> out;
  gather_invokes(step, out);
  return out;
}

bool has_carried_session_state(const metadata::WorkflowInvocationIndex& index) {
  return !metadata::collect_flagged_entry_sets(index).carriers.empty();
}

// The set removes duplicates, so an output emitted from several places is listed once and
// branch_step copies it once.
std::set<std::string> collect_emitted_names(const LoweredStep& step) {
  std::set<std::string> out;
  collect_emitted(step, out);
  return out;
}

// Answers from the structure of the step, so an emit in an arm that is never taken still counts.
// Names that are not declared outputs are passed over.
bool emits_tokens_output(const LoweredStep& step, const Value& spec) {
  const Value& outputs = spec.field(sc::kWorkflowOutputs);
  for (const std::string& name : collect_emitted_names(step))
    if (const Value* o = outputs.find(name); o && o->field(sc::kOutputRoleKey).variant == kOutputRoleTokens) return true;
  return false;
}

}  // namespace corvane::engine::pipeline
