/*
 * Runs a workflow that is a single generation loop one iteration at a time. An eligibility check
 * walks the lowered step tree and requires each decoder step to be followed by its token policy
 * within the same iteration. Starting a drive prepares the turn and runs the loop's setup, and
 * each advance then runs one iteration against the values, state cells and turn context kept in
 * the drive. The runtime keeps the loop itself, which is looked up again on each advance. After
 * the last iteration, the emitted tokens are read from the value table and compared with the
 * committed ones.
 */
#include "corvane/engine/workflow/per_token_drive.h"

#include <chrono>

#include <fmt/format.h>

#include "corvane/engine/adapters/adapters.h"
#include "corvane/engine/workflow/batching.h"
#include "corvane/engine/workflow/engine_errors.h"
#include "corvane/engine/workflow/generation.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::LoweredLoop;
using metadata::Value;
using metadata::ValueKind;

namespace {

// The contract id of a declared component, or null.
const std::string* contract_of(const Value& spec, const std::string& component) {
  // Null covers both an undeclared component and a declared one without a contract id, and the
  // callers here treat the two alike.
  const Value* declared = metadata::component(spec, component);
  return declared ? metadata::contract_id(*declared) : nullptr;
}

// Searches the tree depth first for an invocation with the decode or token-policy contract. Both
// halves of a loop are searched, and so is every arm of a branch, because which arm runs is not
// known beforehand. Emits, transfers and islands answer false.
bool invokes_decode_or_policy(const LoweredStep& step, const Value& spec) {
  if (const auto* invoke = std::get_if<metadata::LoweredInvoke>(&step.node)) {
    const std::string* id = contract_of(spec, invoke->component);
    return id && (*id == kAutoregressiveDecode || *id == kTokenPolicy);
  }
  if (const auto* seq = std::get_if<metadata::LoweredSequence>(&step.node)) {
    for (const auto& node : seq->nodes)
      if (invokes_decode_or_policy(node, spec)) return true;
    return false;
  }
  if (const auto* loop = std::get_if<LoweredLoop>(&step.node))
    return invokes_decode_or_policy(*loop->setup, spec) || invokes_decode_or_policy(*loop->body, spec);
  if (const auto* branch = std::get_if<metadata::LoweredBranch>(&step.node)) {
    for (const auto& [key, arm] : branch->cases)
      if (invokes_decode_or_policy(*arm, spec)) return true;
    return branch->default_step && invokes_decode_or_policy(*branch->default_step, spec);
  }
  return false;
}

// A sequence of exactly one step stands for that step.
const LoweredStep& unwrap_single_sequences(const LoweredStep& root) {
  // Sequence[Sequence[Loop]] gives the loop, while Sequence[Emit, Loop] stops at once and gives
  // the sequence. An empty sequence is also returned as it is.
  const LoweredStep* step = &root;
  while (const auto* seq = std::get_if<metadata::LoweredSequence>(&step->node)) {
    if (seq->nodes.size() != 1) break;
    step = &seq->nodes[0];
  }
  return *step;
}

// The diagnostic form of the authored step the lowered root unwraps to; the
// authored tree is walked beside the lowered one.
std::string authored_root_debug(const Value& spec) {
  // Descends while there is exactly one step and that step is a sequence. A lone step of another
  // kind is printed itself, and a list of three steps prints as "Sequence { steps: [3 steps] }".
  const Value* steps = &spec.field(sc::kWorkflowSteps);
  while (steps->items.size() == 1) {
    const Value& only = steps->items[0];
    if (only.variant != sc::kStepSequence) return workflow_step_debug(only);
    steps = &metadata::step_payload(only).field(0);
  }
  return fmt::format("Sequence {{ steps: [{} steps] }}", steps->items.size());
}

// Makes the same descent as `unwrap_single_sequences` but explains a failure, either with the step
// count of the first sequence that is not a single step (zero included) or with the authored form
// of the root. The pointer refers into the runtime's workflow and is valid only while that stays
// in place.
Boxed<const LoweredLoop*> find_generation_loop(const PipelineRuntime& runtime) {
  const LoweredStep* step = &runtime.workflow->lowered.root;
  while (const auto* seq = std::get_if<metadata::LoweredSequence>(&step->node)) {
    if (seq->nodes.size() != 1)
      return decode::boxed(fmt::format(
          "the per-token drive requires a workflow that is one generation loop; this one declares {} top-level steps, "
          "which a per-iteration drive has no pass to run",
          seq->nodes.size()));
    step = &seq->nodes[0];
  }
  const auto* loop = std::get_if<LoweredLoop>(&step->node);
  if (!loop)
    return decode::boxed(fmt::format("the per-token drive requires a workflow that is one generation loop; found {}",
                                     authored_root_debug(runtime.workflow->spec)));
  return loop;
}

}  // namespace

// The checks run from package-wide facts down to the loop body, and the first one that applies is
// reported. The views refer to string literals, so they stay valid after the call.
std::optional<std::string_view> per_token_drive_obstacle(const PipelineRuntime& runtime) {
  const PreparedWorkflow& wf = *runtime.workflow;
  const Value& spec = wf.spec;
  if (declares_adapter_service(runtime)) return "adapter selection is prepared once for a complete pass";
  if (!runtime.islands.empty()) return "fused execution islands establish whole-pass bindings";
  for (const Value& cell : spec.field(sc::kWorkflowState).items)
    if (cell.field(sc::kCellScope).variant == sc::kStateScopeSession)
      return "session-scoped workflow state is published when a pass completes";
  for (const Value& output : spec.field(sc::kWorkflowOutputs).items) {
    const Value& family = output.field(sc::kOutputFamilyKey);
    if (family.kind == ValueKind::Variant && family.variant == sc::kFamilyRevisions)
      return "typed revision output publication needs the generic turn transaction";
  }
  const auto* loop = std::get_if<LoweredLoop>(&unwrap_single_sequences(wf.lowered.root).node);
  if (!loop) return "the root is not one generation loop";
  // Setup runs to its end inside `run_per_token_workflow`, before the first advance, so a decode
  // or policy step there would run outside the per-iteration schedule.
  if (invokes_decode_or_policy(*loop->setup, spec))
    return "loop setup contains a decode or token-policy step and cannot suspend before its first iteration";
  const auto* body = std::get_if<metadata::LoweredSequence>(&loop->body->node);
  if (!body) return "the generation-loop body is not a flat decode-policy sequence";
  // True between a decoder step and the policy that consumes it. Decode, policy, decode, policy
  // passes; decode, decode fails at the second step, and a policy in first place fails at once.
  bool decoder_pending = false;
  for (const LoweredStep& step : body->nodes) {
    // Emits and transfers may stand anywhere in the body, since they do not change whether a
    // decoder step is waiting.
    if (std::holds_alternative<metadata::LoweredEmit>(step.node) ||
        std::holds_alternative<metadata::LoweredTransfer>(step.node))
      continue;
    const auto* invoke = std::get_if<metadata::LoweredInvoke>(&step.node);
    if (!invoke) return "the generation-loop body has nested control flow between scheduler boundaries";
    const std::string* id = contract_of(spec, invoke->component);
    // Invocations without a contract, or with one other than these two, leave the pairing
    // untouched.
    if (!id) continue;
    if (*id == kTokenPolicy) {
      if (!decoder_pending) return "the generation loop applies a token policy without a preceding decoder step";
      decoder_pending = false;
    } else if (*id == kAutoregressiveDecode) {
      if (decoder_pending) return "the generation loop issues another decoder step before its token policy";
      decoder_pending = true;
    }
  }
  // The pairing must close within one iteration, because a decoder step left waiting would put its
  // policy on the far side of a suspension.
  if (decoder_pending) return "the generation-loop body ends with a decoder step whose token policy is deferred";
  return std::nullopt;
}

// Checks eligibility before the request is consumed, then fills the drive from the prepared turn
// and runs the loop's setup. An error at any step drops the partly built drive, so the caller
// receives either a drive ready for iteration 0 or an error.
Boxed<PerTokenDrive> run_per_token_workflow(PipelineRuntime& runtime, WorkflowExecution request,
                                            const std::vector<std::string>& host_contracts, WorkflowHost* host) {
  if (auto obstacle = per_token_drive_obstacle(runtime))
    return decode::boxed(PerTokenCursorIneligible{std::string(*obstacle)}.message());
  auto loop = find_generation_loop(runtime);
  if (!loop) return tl::unexpected(loop.error());
  auto prepared = prepare_workflow_turn(runtime, std::move(request), host_contracts);
  if (!prepared) return tl::unexpected(prepared.error());
  const Value& spec = runtime.workflow->spec;
  PerTokenDrive drive;
  // The values leave `prepared` here, which is why the row planning and the request count below
  // are given `drive.values`.
  drive.values = std::move(prepared->values);
  auto planned = plan_turn_rows(spec, *prepared, drive.values);
  if (!planned) return tl::unexpected(planned.error());
  // A reference into the drive, so what is set through it travels with the returned object.
  TurnContext& turn = drive.turn;
  turn.symbols = std::move(planned->symbols);
  turn.dynamic_symbols = prepared->dynamic_symbols;
  turn.request_rows = planned->rows;
  turn.turn_overrides = std::move(prepared->component_overrides);
  auto requests = workflow_request_count(spec.field(sc::kWorkflowInputs), drive.values);
  if (!requests) return decode::boxed(requests.error().message());
  turn.workflow_requests = *requests;
  turn.stats.started = std::chrono::steady_clock::now();
  turn.stats.eos_by_engine = prepared->eos_by_engine;
  turn.host = host;
  drive.session_id = std::move(prepared->session_id);
  drive.application_input_names = std::move(prepared->application_input_names);
  drive.conversation_tokens = std::move(prepared->conversation_tokens);
  // Setup needs the symbols, rows, overrides and host set above, and it writes its results into
  // the drive's values and state cells.
  auto bound = setup_workflow_loop(runtime, **loop, drive.values, drive.state_values, turn);
  if (!bound) return tl::unexpected(bound.error());
  drive.bound = *bound;
  return drive;
}

// With a bound of 3, three calls run indexes 0, 1 and 2 and return true, and the fourth returns
// false without running anything. The true after index 2 therefore does not promise another
// iteration.
Boxed<bool> advance_per_token_drive(PerTokenDrive& drive, PipelineRuntime& runtime, WorkflowHost* host) {
  if (drive.iteration >= drive.bound) return false;
  auto loop = find_generation_loop(runtime);
  if (!loop) return tl::unexpected(loop.error());
  // The host is set afresh on each call, so an iteration uses the caller's current host and not
  // the one from setup.
  drive.turn.host = host;
  auto outcome = run_loop_iteration(runtime, **loop, drive.iteration, drive.values, drive.state_values, drive.turn);
  if (!outcome) return tl::unexpected(outcome.error());
  if (*outcome == LoopOutcome::Finished) {
    // Moving the index to the bound records an early finish. If iteration 1 of 8 finishes, the
    // index becomes 8 and later calls stop at the first check.
    drive.iteration = drive.bound;
    return false;
  }
  ++drive.iteration;
  return true;
}

// A missing tokens output and a missing value both give an empty list, while a failed lookup or
// tensor read is an error. Callers can thus tell "nothing emitted" from "could not read".
Boxed<std::vector<int64_t>> read_pass_token_output(const PipelineRuntime& runtime, const Values& values) {
  const std::string* output = find_tokens_output(runtime.workflow->spec);
  if (!output) return std::vector<int64_t>();
  // A per-row emit leaves the stream under its row's name; a single row is
  // the stream.
  auto value = find_tokens_value(values, *output);
  if (!value) return tl::unexpected(value.error());
  if (!*value) return std::vector<int64_t>();
  auto ids = (*value)->to_vec_i64();
  if (!ids) return backend_error(ids.error());
  return std::move(*ids);
}

// Brings the emitted 64-bit ids to the committed tokens' type and compares the two streams. A pass
// that emitted nothing is compared as an empty stream.
BoxedStatus check_token_stream_agreement(const PipelineRuntime& runtime, const PerTokenDrive& drive,
                                         const std::vector<uint32_t>& committed) {
  auto ids = read_pass_token_output(runtime, drive.values);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<uint32_t> emitted;
  emitted.reserve(ids->size());
  for (int64_t id : *ids) {
    // The range is checked before narrowing because the cast would wrap, turning -1 into
    // 4294967295 and 4294967296 into 0, either of which could match a committed id by accident.
    if (id < 0 || id > static_cast<int64_t>(UINT32_MAX)) return decode::boxed("the workflow emitted a token outside uint32");
    emitted.push_back(static_cast<uint32_t>(id));
  }
  return compare_token_streams("tokens", emitted, committed);
}

}  // namespace corvane::engine::pipeline
