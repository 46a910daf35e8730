// Session-scoped state cells: how each reaches the next turn (a loop carry,
// a state service group, or a conversation continuation), and what a
// continuation requires of the cell, its prompt input and its tokens output.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/session_carriers.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/workflow_scope.h"
#include "support/debug_fmt.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// The stored variant is an index into the descriptor table, and the comparison is made on its
// spelling.
bool session_scoped(const Value& cell) {
  return kStateScopeVariants[cell.field(kCellScope).variant].spelling == "session";
}

// The session record is tested first because the continuation is a field of it. A true result is
// what allows check_continuation to read that field.
bool has_continuation(const Value& cell) {
  const Value& session = cell.field(kCellSession);
  return !session.absent() && !session.field(kLeaseContinuation).absent();
}

// The value that an invocation in the first top-level step that has one
// binds to `component`'s input `port`.
std::optional<std::string_view> find_binding(const Value& steps, std::string_view component, std::string_view port) {
  for (const Value& step : steps.items)
    if (auto v = find_invocation_input_binding(step, component, port)) return v;
  return std::nullopt;
}

// Call this only when has_continuation holds for the cell, because the continuation record is read
// without another test. The rules are independent and each reports on its own, so one cell can
// yield several messages. The string q is the cell's path and opens each of them.
void check_continuation(const Value& workflow, std::string_view q, const Value& cell, bool loop_carried,
                        Violations& out) {
  if (kStateClassVariants[cell.field(kCellClass).variant].spelling != "semantic")
    out.push_back(fmt::format(
        "{} continues a conversation and must be class: semantic; advisory state may be dropped, and a dropped "
        "conversation is a wrong answer rather than a slower one",
        q));
  if (kStateManagementVariants[cell.field(kCellManagement).variant].spelling != "runtime")
    out.push_back(fmt::format(
        "{} continues a conversation across invocations, so its storage is the runtime's and it must declare "
        "management: runtime",
        q));
  // A missing release boundary fails just like a wrong one, so the session boundary has to be
  // written out.
  const Value& release = cell.field(kCellReleaseBoundary);
  if (release.absent() || kReleaseBoundaryVariants[release.variant].spelling != "session")
    out.push_back(fmt::format(
        "{} continues a conversation and must declare release_boundary: session; a conversation released at the "
        "invocation it was created in is not one",
        q));
  if (loop_carried)
    out.push_back(fmt::format(
        "{} declares a session continuation and is also loop-carried; the lease and an SSA carry are two answers "
        "about the same value",
        q));
  const Value& contract = cell.field(kCellContract);
  const std::size_t rank = contract.field(kContractShape).items.size();
  const Value& inputs = workflow.field(kWorkflowInputs);
  const Value& recurrence = cell.field(kCellRecurrence);
  // An invariant recurrence is reported and goes no further. The record read in the other branch
  // supplies an axis and a bound, which only matter for a cell that changes.
  if (recurrence.variant == kRecurrenceInvariant) {
    out.push_back(fmt::format(
        "{} continues a conversation but declares recurrence invariant; a conversation grows with every turn", q));
  } else {
    const Value& r = recurrence.items[0];
    const std::uint64_t axis = r.field(0).u;
    // For a cell of rank 2 the expected axis is 1, the last one. Rank 0 is treated separately
    // because the unsigned rank - 1 would wrap to a huge number; axis 0 is then the one accepted.
    if (axis != (rank == 0 ? 0 : rank - 1))
      out.push_back(fmt::format(
          "{} continues a conversation along axis {}, but tokens accumulate on the final axis of a rank-{} contract", q,
          axis, rank));
    // The bound's name is in field 2 of a growing recurrence and in field 1 of the remaining kind,
    // so the variant has to be consulted before reading it.
    const std::string& max = recurrence.variant == kRecurrenceGrowing ? r.field(2).s : r.field(1).s;
    const Value* bound = inputs.find(max);
    if (bound == nullptr) {
      out.push_back(fmt::format(
          "{}.recurrence.max names '{}', which is not a declared workflow input; a conversation's bound has to be "
          "readable before the turn that would exceed it runs",
          q, max));
    } else {
      // The path is passed along so that any message from the shared check names this cell's
      // bound.
      check_static_integer_control(bound->field(kInputContract), fmt::format("{}.recurrence.max", q), out);
      // The bound must have a value in every request: the input is either required or has a
      // default.
      if (!bound->field(kInputRequired).b && bound->field(kInputDefault).absent())
        out.push_back(fmt::format(
            "{}.recurrence.max names optional input '{}', which declares no default; a bound a request may omit is "
            "not a bound",
            q, max));
    }
  }
  // The record holds two names, the prompt input in field 0 and the tokens output in field 1. Both
  // are resolved below against the workflow's own inputs and outputs.
  const Value& prefix = cell.field(kCellSession).field(kLeaseContinuation).items[0];
  const std::string& prompt = prefix.field(0).s;
  const std::string& tokens = prefix.field(1).s;
  const std::string& cell_dtype = contract.field(kContractDtype).s;
  if (const Value* input = inputs.find(prompt)) {
    const Value& role = input->field(kInputRole);
    // The first test guards the second, which reads the runtime role record inside items[0].
    if (role.variant != kRoleRuntime ||
        kRuntimeInputRoleVariants[role.items[0].field(1).variant].spelling != "prompt_tokens")
      out.push_back(fmt::format(
          "{}.session.continuation.prompt_input '{}' does not carry the prompt_tokens runtime role, so prefixing it "
          "would change an input whose meaning this document never stated",
          q, prompt));
    const Value& ic = input->field(kInputContract);
    const std::size_t input_rank = ic.field(kContractShape).items.size();
    // Dtype and rank are compared, not the dimensions themselves. An int64 cell of rank 2 accepts
    // an int64 prompt of rank 2 whatever its lengths, but an int32 prompt or one of rank 1 is
    // reported.
    if (ic.field(kContractDtype).s != cell_dtype || input_rank != rank)
      out.push_back(fmt::format(
          "{}.session.continuation.prompt_input '{}' has contract {}/rank {} but the cell holds {}/rank {}; a prefix "
          "must be the same kind of tensor as what it prefixes",
          q, prompt, support::debug_str(ic.field(kContractDtype).s), input_rank, support::debug_str(cell_dtype), rank));
  } else {
    out.push_back(
        fmt::format("{}.session.continuation.prompt_input names '{}', which is not a declared workflow input", q, prompt));
  }
  if (const Value* output = workflow.field(kWorkflowOutputs).find(tokens)) {
    if (kOutputRoleVariants[output->field(kOutputRoleKey).variant].spelling != "tokens")
      out.push_back(fmt::format(
          "{}.session.continuation.tokens_output '{}' does not carry the tokens output role, so what it publishes is "
          "not what a conversation accumulates",
          q, tokens));
    // For the output, the role and the dtype are compared, and its rank is not looked at.
    const std::string& output_dtype = output->field(kOutputContract).field(kContractDtype).s;
    if (output_dtype != cell_dtype)
      out.push_back(fmt::format("{}.session.continuation.tokens_output '{}' publishes {} but the cell holds {}", q,
                                tokens, support::debug_str(output_dtype), support::debug_str(cell_dtype)));
  } else {
    out.push_back(
        fmt::format("{}.session.continuation.tokens_output names '{}', which is not a declared workflow output", q, tokens));
  }
}

}  // namespace

// First gathers what the steps carry, then judges each cell by its scope, its service group and
// its continuation. Two rules need the whole picture and come last: semantic cells that nothing
// carries, and more than one continuation. The invocation index must describe the same workflow,
// since names from it are looked up among these cells.
void check_session_scope(const Value& workflow, const WorkflowInvocationIndex& invocations, Violations& out) {
  const Value& cells = workflow.field(kWorkflowState);
  const Value& steps = workflow.field(kWorkflowSteps);
  std::set<std::string> loop_carried;
  // One set collects the cells of all top-level steps, because a cell may be carried by a loop in
  // any of them.
  for (const Value& step : steps.items) collect_loop_carried_cells(step, loop_carried);
  const std::set<std::string> uncarried = collect_flagged_entry_sets(invocations).uncarried;
  // Finds the component aliases for a pair of group and cell name, which the group checks below go
  // through.
  const CellAliases index(state_groups(workflow));
  std::optional<NameSet> produced;  // built on first need
  const Value& serving = workflow.field(kWorkflowServing);
  // Holds views of the cell names in the workflow, gathered for the final count.
  std::vector<std::string_view> continuations;
  for (std::size_t k = 0; k < cells.items.size(); ++k) {
    const std::string& name = cells.keys[k];
    const Value& cell = cells.items[k];
    const std::string q = fmt::format("pipeline.workflow.state.{}", name);
    // Scope is settled first, since the remaining rules are about reaching the next turn. For a
    // cell with another scope, the one possible message is that it claims a continuation.
    if (!session_scoped(cell)) {
      if (has_continuation(cell))
        out.push_back(fmt::format("{} declares a session continuation but is not session-scoped", q));
      continue;
    }
    const Value& group_name = cell.field(kCellServiceGroup);
    if (!group_name.absent()) {
      // With no serving section the group is null as well, so a cell that binds a group is
      // reported in the same way as one that names an undeclared group.
      const Value* group = serving.absent() ? nullptr : serving.field(kServingStateService).field(0).find(group_name.s);
      if (group == nullptr) {
        out.push_back(fmt::format(
            "{} is session-scoped and binds state service group '{}', which "
            "pipeline.workflow.serving.state_service.groups does not declare",
            q, group_name.s));
      } else {
        const auto& aliases = index.of(group_name.s, name);
        if (aliases.empty())
          out.push_back(fmt::format(
              "{} is session-scoped and binds state service group '{}', but no component alias in that group names "
              "it; a leased cell with no graph port cannot be carried",
              q, group_name.s));
        // The port rules below apply when the group is the sole way to the next turn. A cell with
        // a continuation or a loop carry has another path, so its aliases need not satisfy them.
        if (!has_continuation(cell) && !loop_carried.count(name)) {
          for (const auto& [component, alias] : aliases)
            if (alias->field(kAliasOutput).absent()) {
              out.push_back(fmt::format(
                  "{} is carried only by state service group '{}', but an alias for it declares no output port; the "
                  "lease could be read and never advanced, so every turn would replay the first",
                  q, group_name.s));
              // One alias without an output is enough for the message, which names the group and
              // not the component, so repeating it would add nothing.
              break;
            }
          // The set of names bound by steps is the same for every cell, so it is built for the
          // first cell that needs it and then reused.
          if (!produced) collect_step_bound_names(steps, produced.emplace());
          for (const auto& [component, alias] : aliases) {
            const std::string& port = alias->field(kAliasInput).s;
            // The alias port must be bound by some step, and to a value that no step produces. If
            // the port past is bound to past_in and a step also defines past_in, the value held by
            // the lease would be replaced within the pass; with past_in as a plain workflow input
            // the check passes.
            const auto value = find_binding(steps, component, port);
            if (!value)
              out.push_back(fmt::format(
                  "{} is carried only by state service group '{}', whose alias reads component '{}' port '{}', but no "
                  "step invokes that component binding that port; the lease would have no reader",
                  q, group_name.s, component, port));
            else if (produced->count(*value))
              out.push_back(fmt::format(
                  "{} is carried only by state service group '{}', but the value '{}' its alias reads is produced by a "
                  "step in the same pass, which would overwrite the lease; bind the port to a workflow input, or carry "
                  "the cell in the loop",
                  q, group_name.s, *value));
          }
        }
      }
    }
    // This stands outside the group block, so a continuation is checked whether or not the cell
    // binds a group, and also when that group was found faulty.
    if (has_continuation(cell)) {
      continuations.push_back(name);
      check_continuation(workflow, q, cell, loop_carried.count(name) > 0, out);
    }
  }
  // These are the cells that the invocation index reports as carried by nothing. Those that are
  // not semantic are passed over, and a name that matches no cell is ignored.
  for (const std::string& name : uncarried) {
    const Value* cell = cells.find(name);
    if (cell != nullptr && kStateClassVariants[cell->field(kCellClass).variant].spelling == "semantic")
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} is session-scoped and semantic, but no loop carries it, no state service group "
          "holds it, and its lease names no continuation; nothing in this document says how the next invocation "
          "reaches the value the lease keeps",
          name));
  }
  // Counted after the loop because the message lists all of them. Cells a and b give a count of 2
  // and the text "a, b".
  if (continuations.size() >= 2) {
    std::string names;
    for (std::string_view n : continuations) names += (names.empty() ? "" : ", ") + std::string(n);
    out.push_back(fmt::format(
        "pipeline.workflow.state declares {} session continuations ({}); a package has one conversation, and two cells "
        "claiming it leaves no answer about which one a turn continues",
        continuations.size(), names));
  }
}

// Reports what the state plan check finds, then checks the serving section if there is one. The
// scope passed as top must hold the values defined at the end of the top-level steps, because the
// serving flags are resolved in it.
void check_state_plan_and_serving(const Value& workflow, const StatePlan& plan, const WalkScope& top,
                                  Violations& out) {
  for (std::string& m : validate_state_plan(workflow, plan.index)) out.push_back(std::move(m));
  const Value& serving = workflow.field(kWorkflowServing);
  if (serving.absent()) return;
  const Value& accepted_len = serving.field(kServingAcceptedLen);
  // An empty group list gives the first message alone. The demand for accepted_len comes only once
  // a group is declared.
  if (serving.field(kServingStateService).field(0).items.empty())
    out.push_back("pipeline.workflow.serving.state_service.groups must declare at least one bound state group");
  else if (accepted_len.absent())
    out.push_back("pipeline.workflow.serving.accepted_len is required when state service groups are declared");

  // Resolves one serving flag to its contract and checks that its type suits its use and that it
  // has one entry per request. The key serves to build the path in the messages.
  auto check_value = [&](std::string_view key, const std::string& value, bool integer) {
    const std::string path = fmt::format("pipeline.workflow.serving.{}", key);
    // A loop flag kept in a state cell (as the derived single-decoder
    // workflow keeps "active", "done" and "accepted_len") is read after the
    // loop as that cell, with the cell's contract.
    const Value* cell = top.defined(value) ? nullptr : workflow.field(kWorkflowState).find(value);
    // A value defined at the top level wins over a state cell of the same name, as the cell is
    // looked up only when the scope lacks the name. If neither has it, the reference is reported.
    if (!top.defined(value) && !cell)
      out.push_back(fmt::format("{} references value '{}' before definition", path, value));
    const Value* found = cell ? &cell->field(kCellContract) : top.contract(value);
    // With no contract there is nothing further to compare, so the type and layout checks are
    // skipped.
    if (!found) return;
    const Value& contract = *found;
    if (integer)
      check_row_integer_control(contract, path, out);
    else
      check_bool_control(contract, path, out);
    // A scalar has no axis to lay out and is accepted without a batch layout.
    if (contract.field(kContractShape).items.empty()) return;
    const Value& layout = contract.field(kContractBatchLayout);
    // The rows must belong to requests along axis 0. A flag of shape [batch] that is aligned on
    // axis 0 passes; the same layout on axis 1, or another layout variant, is reported. The
    // variant is tested before items[0] is read, since only these two are known here to keep their
    // axis in field 0.
    const bool row_per_request = (layout.variant == kLayoutRequestAligned || layout.variant == kLayoutRequestExpanded) &&
                                 layout.items[0].field(0).u == 0;
    if (!row_per_request)
      out.push_back(fmt::format("{} '{}' must declare a request_aligned batch_layout on axis 0", path, value));
  };
  check_value("active", serving.field(kServingActive).s, false);
  check_value("done", serving.field(kServingDone).s, false);
  // An absent accepted_len was already dealt with above, so it is not looked up as a value here.
  if (!accepted_len.absent()) check_value("accepted_len", accepted_len.s, true);
}

}  // namespace corvane::metadata
