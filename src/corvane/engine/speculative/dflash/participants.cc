/*
 * Manages the rollback state of a speculative turn, held as a map from state name to tensor.
 * States are seeded from the workflow values, bound to the model inputs, and snapshotted when a
 * block is admitted; an abort then puts the snapshot back, while a commit replaces each state with
 * a version cut to the accepted tokens. The prefill commit applies the same cut without a block.
 * Any change to the map has to be followed by a new bind before the next model run. The runtime's
 * own committed states are written at the end of the turn, and just for sessions.
 */
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/decode/host_ops.h"
#include "corvane/engine/speculative/dflash/dflash.h"
#include "corvane/engine/speculative/drivers/tensor_shares.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::dflash {

namespace sc = metadata::schema;
namespace ft = failure_text;
using decode::boxed;
using metadata::ValueKind;
using ort::render_shape;

namespace {

// Access variant of a port alias that may read a state but not advance it. Such aliases neither
// seed a rollback state nor get rebound.
constexpr uint32_t kReadOnly = 1;
// Commit variant that shortens a state along its sequence axis. The other path in committed_state
// picks one snapshot out of several.
constexpr uint32_t kSequenceCommit = 0;

// Gives the caller a second map to change freely while the first keeps its entries. One tensor
// that cannot be shared fails the whole table.
Boxed<Participants> share_table(const Participants& table) {
  Participants out;
  for (const auto& [name, tensor] : table) {
    auto share = pipeline::share_or_copy_tensor(tensor);
    if (!share) return tl::unexpected(share.error());
    out.emplace(name, std::move(*share));
  }
  return out;
}

// Guards against resolving a transaction twice: an open one passes, and one already committed or
// aborted yields an error naming the operation.
BoxedStatus refuse_resolved(const TurnTransaction& transaction, std::string_view operation) {
  if (!transaction.resolution) return {};
  return boxed(metadata::schema::turn_transaction_error(transaction.transaction, *transaction.resolution, operation));
}

// One accepted-prefix commit entry applied to its source: the state narrowed
// to the baseline plus `Y` entries, or the source's snapshot `Y`.
Boxed<OrtTensor> committed_state(const Value& workflow, const std::string& state, const Value& commit,
                                 const OrtTensor& source, uint64_t index, const Participants& baseline) {
  // The cell names its group, and the group holds the sequence axis, hence two lookups. A snapshot
  // commit needs the same chain to be intact, although it takes its axis from the commit entry.
  const Value* cell = workflow.field(sc::kWorkflowState).find(state);
  if (!cell) return boxed(fmt::format("DFlash state '{}' is undeclared", state));
  const Value& group_name = cell->field(sc::kCellServiceGroup);
  if (group_name.kind != ValueKind::String) return boxed(fmt::format("DFlash state '{}' has no state-service group", state));
  const Value* groups = metadata::state_groups(workflow);
  const Value* group = groups ? groups->find(group_name.s) : nullptr;
  if (!group) return boxed(fmt::format("DFlash state '{}' group '{}' is undeclared", state, group_name.s));
  const auto& ops = decode::HostTensorOps::instance();
  if (commit.variant == kSequenceCommit) {
    const Value& axis_value = group->field(sc::kSequenceAxis);
    if (axis_value.absent()) return boxed(fmt::format("DFlash sequence state '{}' has no sequence axis", state));
    const uint64_t axis = axis_value.u;
    // The length is counted from the baseline and not from the source, which may hold more entries
    // than are to be kept. A baseline of 90 entries and an index of 4 keep 94.
    auto base = baseline.find(state);
    if (base == baseline.end()) return boxed(fmt::format("DFlash transaction has no baseline for state '{}'", state));
    const ort::Shape& shape = base->second.shape();
    if (axis >= shape.size())
      return boxed(fmt::format(ft::kDFlashStateSequenceAxisOutsideBaseline, state, axis, render_shape(shape)));
    // A negative extent would become a huge length in the unsigned cast below.
    if (shape[axis] < 0) return boxed("negative DFlash baseline sequence extent");
    uint64_t keep = 0;
    // Clamps to the maximum on overflow; a wrapped sum would be small and would cut off valid
    // entries.
    if (__builtin_add_overflow(static_cast<uint64_t>(shape[axis]), index, &keep))
      keep = std::numeric_limits<uint64_t>::max();
    auto share = pipeline::share_or_copy_tensor(source);
    if (!share) return tl::unexpected(share.error());
    auto narrowed = ops.truncate_axis(std::make_shared<OrtTensor>(std::move(*share)), axis, keep);
    if (!narrowed)
      return tl::unexpected(
          narrowed.error().context(fmt::format("truncate DFlash state '{}' to accepted prefix {}", state, keep)));
    return narrowed;
  }
  // Snapshot commit: the source has an extra axis with one state per prefix. One entry is sliced
  // out and the axis, now of size 1, is removed. A source of [5, 1, 8, 64] with axis 0 and index 2
  // gives the slice [1, 1, 8, 64] and the state [1, 8, 64].
  const uint64_t axis = commit.items[0].field(1).u;
  auto selected = decode::slice_kv_tensor(source, axis, index, 1);
  if (!selected)
    return tl::unexpected(
        selected.error().context(fmt::format("select DFlash state '{}' prefix snapshot {}", state, index)));
  ort::Shape reduced = selected->shape();
  reduced.erase(reduced.begin() + static_cast<std::ptrdiff_t>(axis));
  auto view = pipeline::reshape_view(std::move(*selected), reduced);
  if (!view) return boxed(fmt::format(ft::kRemoveDFlashStatePrefixAxis, state, axis, view.error().render()));
  return view;
}

}  // namespace

// Call this after the turn has been aborted, because the message says that it was. The outcome
// does not enter the text; the cancellation point does.
BoxedError dflash_generation_cancelled(const TurnOutcome& /*outcome*/, CancellationPoint point) {
  return BoxedError::text(fmt::format(
      "DFlash generation cancelled {}; the admitted turn aborted to its explicit committed baseline",
      pipeline::display_text(point)));
}

// Goes from an input port back to the state behind it, searching the groups in order and returning
// the alias key, which is the state name. A port that is reached through a read-only alias, or
// that no group lists, gives no result and callers leave it alone.
std::optional<std::string> find_rollback_state_port(const Value& workflow, const std::string& component,
                                                    const std::string& port) {
  const Value* groups = metadata::state_groups(workflow);
  if (!groups) return std::nullopt;
  for (const Value& group : groups->items) {
    const Value* aliases = group.field(sc::kGroupPorts).find(component);
    if (!aliases) continue;
    for (size_t k = 0; k < aliases->items.size(); ++k) {
      const Value& alias = aliases->items[k];
      if (alias.field(sc::kAliasInput).s == port && alias.field(sc::kAliasAccess).variant != kReadOnly)
        return aliases->keys[k];
    }
  }
  return std::nullopt;
}

// Translates a reference to a component's output into the workflow value bound to it. Sources
// other than the proposer and the target, and outputs without a binding, give no result, which
// callers report as an error of their own.
std::optional<std::string> resolve_dflash_value_ref(const DFlashPlan& plan, const Value& ref) {
  const std::string& component = ref.field(sc::kValueRefComponent).s;
  const ComponentInvocation* call = component == plan.proposer_name ? &plan.proposer
                                    : component == plan.target_name ? &plan.target
                                                                    : nullptr;
  if (!call) return std::nullopt;
  auto it = call->outputs.find(ref.field(sc::kValueRefOutput).s);
  if (it == call->outputs.end()) return std::nullopt;
  return it->second;
}

// Builds the starting map for a turn, one entry for each declared rollback state. A state that has
// no usable binding or no current value stops the turn, since there would be nothing to roll back
// to.
Boxed<Participants> collect_dflash_rollback_participants(const DFlashPlan& plan, const Value& workflow,
                                                         const Values& values) {
  Participants out;
  const Value* groups = metadata::state_groups(workflow);
  for (const Value& name : plan.contract->field(sc::kRollbackState).items) {
    const std::string& state = name.s;
    // The first read-write alias of the state on the target or the proposer
    // decides which invocation binding seeds it.
    std::optional<std::string> value_name;
    // Set as soon as a read-write alias is found, even when its input port has no binding. The
    // search then ends with an error instead of moving on to another alias.
    bool decided = false;
    for (size_t g = 0; groups && !decided && g < groups->items.size(); ++g) {
      const Value& ports = groups->items[g].field(sc::kGroupPorts);
      for (size_t c = 0; !decided && c < ports.keys.size(); ++c) {
        const std::string& component = ports.keys[c];
        const ComponentInvocation* call = component == plan.target_name     ? &plan.target
                                          : component == plan.proposer_name ? &plan.proposer
                                                                            : nullptr;
        // Components other than the target and the proposer take no part in the turn, so their
        // aliases cannot seed a state.
        if (!call) continue;
        const Value* alias = ports.items[c].find(state);
        if (!alias || alias->field(sc::kAliasAccess).variant == kReadOnly) continue;
        decided = true;
        auto bound = call->inputs.find(alias->field(sc::kAliasInput).s);
        if (bound != call->inputs.end()) value_name = bound->second;
      }
    }
    if (!value_name)
      return boxed(fmt::format("DFlash rollback participant '{}' has no read-write target or proposer input binding",
                               state));
    auto value = values.find(*value_name);
    if (value == values.end())
      return boxed(fmt::format("DFlash rollback participant '{}' starts from unavailable workflow value '{}'", state,
                               *value_name));
    auto share = pipeline::share_or_copy_tensor(value->second);
    if (!share) return tl::unexpected(share.error());
    out.emplace(state, std::move(*share));
  }
  return out;
}

// Writes the current state tensors under the value names that the target and proposer read. Inputs
// that are no rollback state stay as they are. Values are replaced one at a time, so an error can
// leave some of them already rebound.
BoxedStatus bind_dflash_rollback_inputs(const DFlashPlan& plan, const Value& workflow, const Participants& participants,
                                        Values& values) {
  for (const auto* call : {&plan.target, &plan.proposer}) {
    // Comparing addresses tells which of the two invocations is being visited, to pair it with its
    // component name.
    const std::string& component = call == &plan.target ? plan.target_name : plan.proposer_name;
    for (const auto& [port, value_name] : call->inputs) {
      auto state = find_rollback_state_port(workflow, component, port);
      if (!state) continue;
      auto it = participants.find(*state);
      if (it == participants.end())
        return boxed(fmt::format("DFlash component '{}' reads rollback state '{}', which has no transaction-local value",
                                 component, *state));
      auto share = pipeline::share_or_copy_tensor(it->second);
      if (!share) return tl::unexpected(share.error());
      values.insert_or_assign(value_name, std::move(*share));
    }
  }
  return {};
}

// The snapshot taken here serves two ends: an abort restores it, and a commit measures sequence
// lengths from it. The participants themselves are not changed.
Boxed<DFlashBlockTransaction> admit_dflash_block(PipelineRuntime& runtime, const Participants& participants) {
  auto plan = admitted_dflash_plan(runtime);
  if (!plan) return tl::unexpected(plan.error());
  DFlashBlockTransaction block;
  for (const Value& name : plan->contract->field(sc::kRollbackState).items) {
    auto it = participants.find(name.s);
    if (it == participants.end())
      return boxed(fmt::format("cannot admit DFlash transaction: rollback participant state '{}' has no current value",
                               name.s));
    auto share = pipeline::share_or_copy_tensor(it->second);
    if (!share) return tl::unexpected(share.error());
    block.snapshot.emplace(name.s, std::move(*share));
  }
  // Comes after the snapshot is complete, so a failed admission uses up no transaction id.
  if (runtime.transaction_counter != std::numeric_limits<uint64_t>::max()) ++runtime.transaction_counter;
  block.transaction = TurnTransaction::begin(runtime.transaction_counter);
  return block;
}

Boxed<TurnOutcome> abort_dflash_block(const PipelineRuntime& runtime, DFlashBlockTransaction& block,
                                      Participants& participants, AbortReason reason) {
  if (auto refusal = runtime.workflow->admission.refusal()) return boxed(pipeline::refusal_message(*refusal));
  // Tensors are moved out of the snapshot, so it can be restored once; after the clear, a second
  // abort would put nothing back. States outside the snapshot keep their current value.
  for (auto& [name, tensor] : block.snapshot) participants.insert_or_assign(name, std::move(tensor));
  block.snapshot.clear();
  return decode::abort_turn(block.transaction, reason);
}

// Reads the control as a small state machine: 0 is running, 1 is cancelled, 2 is inside the
// semantic commit and 3 is finished. From 2 on, cancellation no longer applies and the call
// succeeds at once. An error return means that the block and the turn have both been aborted, so
// callers must not abort them again.
BoxedStatus checkpoint_dflash_block(PipelineRuntime& runtime, GenerationControl& control, TurnTransaction& turn,
                                    CancellationPoint point, DFlashBlockTransaction& block, Participants& participants) {
  uint8_t state = control.state.load(std::memory_order_acquire);
  if (state == 2 || state == 3) return {};
  if (state == 0) {
    if (control.checkpoint)
      if (auto ok = control.checkpoint(point); !ok) {
        (void)abort_dflash_block(runtime, block, participants, AbortReason::ExecutionFailure);
        (void)decode::abort_turn(turn, AbortReason::ExecutionFailure);
        return tl::unexpected(
            ok.error().context(fmt::format("DFlash generation checkpoint failed {}", pipeline::display_text(point))));
      }
    if (control.is_cancelled && control.is_cancelled()) {
      uint8_t running = 0;
      // Exchanges from 0 only, so a state that another thread has set in the meantime is not
      // overwritten.
      control.state.compare_exchange_strong(running, 1, std::memory_order_acq_rel);
    }
    // Read again because the callback, the exchange above or another thread may have changed it. A
    // value of 1 leads to the abort; anything else lets the block go on.
    state = control.state.load(std::memory_order_acquire);
    if (state != 1) return {};
  }
  (void)abort_dflash_block(runtime, block, participants, AbortReason::Cancellation);
  auto outcome = decode::abort_turn(turn, AbortReason::Cancellation);
  if (!outcome) return tl::unexpected(outcome.error());
  return tl::unexpected(dflash_generation_cancelled(*outcome, point));
}

// The new states are built in a separate table and moved into the participants at the very end. If
// one of them fails, the participants still hold the state from before the block and the
// transaction stays open.
Boxed<TurnOutcome> commit_dflash_accepted_prefix(PipelineRuntime& runtime, DFlashBlockTransaction& block,
                                                 Participants& participants, const DFlashProposal& proposal,
                                                 const Values& values, const DFlashAcceptance& acceptance,
                                                 uint64_t committed) {
  auto resolved = admitted_dflash_plan(runtime);
  if (!resolved) return tl::unexpected(resolved.error());
  const DFlashPlan& plan = *resolved;
  const Value& workflow = runtime.workflow->spec;
  // The kept count later indexes proposer outputs, so it must not run past the candidates that
  // were proposed.
  if (acceptance.kept > proposal.candidates.size())
    return boxed(fmt::format("DFlash acceptance length {} exceeds proposal length {}", acceptance.kept,
                             proposal.candidates.size()));
  auto table = share_table(participants);
  if (!table) return tl::unexpected(table.error());
  const Value& commits = *plan.accepted_prefix_state;
  for (size_t k = 0; k < commits.keys.size(); ++k) {
    const std::string& state = commits.keys[k];
    const Value& commit = commits.items[k];
    const Value& source_ref = commit.items[0].field(0);
    const std::string& component = source_ref.field(sc::kValueRefComponent).s;
    const std::string& output = source_ref.field(sc::kValueRefOutput).s;
    const OrtTensor* source = nullptr;
    uint64_t index = 0;
    if (component == plan.proposer_name) {
      auto it = proposal.proposer_outputs.find(output);
      if (it != proposal.proposer_outputs.end()) source = &it->second;
      // Proposer state is counted in candidates, without the anchor. For a block of 4 committed
      // tokens with 3 kept candidates the index is 3, where a target sequence state uses 4.
      index = acceptance.kept;
    } else if (component == plan.target_name) {
      auto name = resolve_dflash_value_ref(plan, source_ref);
      if (!name) return boxed(fmt::format(ft::kDFlashStateSourceWorkflowBinding, state, component, output));
      auto it = values.find(*name);
      if (it != values.end()) source = &it->second;
      if (commit.variant == kSequenceCommit) {
        // A target sequence grows by each committed token, the anchor included.
        index = committed;
      } else {
        if (committed == 0) return boxed(fmt::format(ft::kDFlashTargetStateCannotSelectSnapshot, state));
        // Target snapshots are counted from 0, one per token fed, so 4 committed tokens select
        // snapshot 3. The test above keeps a commit of 0 from wrapping to a huge index.
        index = committed - 1;
      }
    }
    // Also catches a source that belongs to neither the proposer nor the target, for which neither
    // branch sets a pointer.
    if (!source) return boxed(fmt::format("DFlash state '{}' source {}::{} was not produced", state, component, output));
    // Measures from the block's snapshot, the state at admission, so the cut covers exactly this
    // block's tokens.
    auto value = committed_state(workflow, state, commit, *source, index, block.snapshot);
    if (!value) return tl::unexpected(value.error());
    table->insert_or_assign(state, std::move(*value));
  }
  // Checked before anything is changed, so that a block already resolved cannot replace the
  // participants.
  if (auto ok = refuse_resolved(block.transaction, "commit runtime participant"); !ok) return tl::unexpected(ok.error());
  block.transaction.resolution = decode::TurnResolution::Committed;
  participants = std::move(*table);
  return TurnOutcome{TurnOutcome::Kind::Committed, block.transaction.transaction, block.transaction.baseline, {}, {}};
}

// Applies the commit rules to the prompt before any block exists, with the participants themselves
// as baseline. A prompt of 90 tokens on an empty sequence state keeps 90 entries, and a snapshot
// state takes snapshot 89. Requires at least one token, or the snapshot index would wrap; the
// driver refuses empty prompts earlier.
BoxedStatus commit_dflash_prefill(PipelineRuntime& runtime, Participants& participants, const Values& values,
                                  uint64_t committed) {
  auto resolved = admitted_dflash_plan(runtime);
  if (!resolved) return tl::unexpected(resolved.error());
  const DFlashPlan& plan = *resolved;
  const Value& commits = *plan.accepted_prefix_state;
  for (size_t k = 0; k < commits.keys.size(); ++k) {
    const Value& source_ref = commits.items[k].items[0].field(0);
    // The proposer has not run yet, so states that come from its outputs keep their starting
    // value.
    if (source_ref.field(sc::kValueRefComponent).s != plan.target_name) continue;
    const std::string& state = commits.keys[k];
    auto name = resolve_dflash_value_ref(plan, source_ref);
    // An output without a binding and a binding without a value end in the same error.
    auto it = name ? values.find(*name) : values.end();
    if (it == values.end())
      return boxed(fmt::format("DFlash state '{}' source {}::{} was not produced", state, plan.target_name,
                               source_ref.field(sc::kValueRefOutput).s));
    const uint64_t index = commits.items[k].variant == kSequenceCommit ? committed : committed - 1;
    // Each state reads just its own baseline entry, so updating the map inside the loop does not
    // disturb the states that follow.
    auto value = committed_state(runtime.workflow->spec, state, commits.items[k], it->second, index, participants);
    if (!value) return tl::unexpected(value.error().context("commit the DFlash prompt prefill"));
    participants.insert_or_assign(state, std::move(*value));
  }
  return {};
}

// Makes the turn's result the starting point for the session's next turn. Without a session there
// is nothing to keep, and the call succeeds.
BoxedStatus commit_dflash_session_states(PipelineRuntime& runtime, const std::optional<std::string>& session,
                                         const Participants& participants) {
  if (!session) return {};
  const Value& workflow = runtime.workflow->spec;
  const Value& cells = workflow.field(sc::kWorkflowState);
  // All tensors are gathered before the first one is stored, so a missing state or a failed share
  // leaves the committed states as they were.
  std::vector<std::pair<std::pair<std::string, std::string>, OrtTensor>> writes;
  for (const Value& name : runtime.workflow->speculative->field(sc::kRollbackState).items) {
    const Value* cell = cells.find(name.s);
    // Cells of another scope end with the turn and are not stored.
    if (!cell || cell->field(sc::kCellScope).variant != sc::kStateScopeSession) continue;
    auto it = participants.find(name.s);
    if (it == participants.end()) return boxed(fmt::format("DFlash commit has no transaction-local state '{}'", name.s));
    auto share = pipeline::share_or_copy_tensor(it->second);
    if (!share) return tl::unexpected(share.error());
    writes.emplace_back(std::make_pair(*session, name.s), std::move(*share));
  }
  for (auto& [key, tensor] : writes) runtime.committed.states.insert_or_assign(key, std::move(tensor));
  // The version rises once per committed turn, however many states were written, and stays at its
  // maximum instead of wrapping back to 0.
  uint64_t& version = runtime.committed_baseline_versions[*session];
  if (version != std::numeric_limits<uint64_t>::max()) ++version;
  return {};
}

}  // namespace corvane::engine::dflash
