// Turn finalisation: what the steps left becomes the transaction's write
// sets, and the transaction commits.
#include <algorithm>

#include <fmt/format.h>

#include "corvane/engine/workflow/generation.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/decode/failure_texts.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Returns the unexpected side alone, so functions with different result types can all return it
// directly.
template <typename... Args>
tl::unexpected<BoxedError> failf(fmt::format_string<Args...> text, Args&&... args) {
  return decode::boxed(fmt::format(text, std::forward<Args>(args)...));
}

// Flattens a token tensor into one list of ids. Shapes {5} and {1, 5} both give five ids, while
// {2, 5} is refused because two rows would be two conversations; a first dimension of 0 is refused
// as well.
Boxed<std::vector<int64_t>> conversation_of(const OrtTensor& value) {
  const Shape& shape = value.shape();
  if (shape.size() >= 2 && shape[0] != 1)
    return failf("a session continues one conversation, but its state holds {} batch rows", shape[0]);
  auto ids = value.to_vec_i64();
  if (!ids) return tl::unexpected(BoxedError::from(ids.error()));
  return std::move(*ids);
}

// Looks for a value under the output's own name first, then for the request row the turn's aliases
// record for it. Finding neither is no error: the turn published nothing, and the conversation
// stays as it was.
Boxed<std::vector<int64_t>> published_conversation_tokens(const Values& values, const WorkflowTurnStats& stats,
                                                          const std::string& output) {
  if (auto v = values.find(output); v != values.end()) return conversation_of(v->second);
  auto rows = stats.aliases.find(output);
  if (rows == stats.aliases.end()) return std::vector<int64_t>{};
  // Each alias row is a separate request, so more than one cannot continue a single conversation.
  if (rows->second.size() > 1)
    return failf("a session continues one conversation, but this pass published {} request rows to '{}'",
                 rows->second.size(), output);
  if (rows->second.empty()) return std::vector<int64_t>{};
  auto v = values.find(rows->second[0]);
  if (v == values.end()) return std::vector<int64_t>{};
  return conversation_of(v->second);
}

// The conversation so far followed by what this turn published.
Boxed<OrtTensor> continued_conversation(const std::string& state, const Value& cell, const std::string& tokens_output,
                                        const Values& values, const WorkflowTurnStats& stats,
                                        const PreparedTurn& prepared) {
  // A session without earlier tokens starts from an empty conversation.
  std::vector<int64_t> conversation = prepared.conversation_tokens.value_or(std::vector<int64_t>{});
  auto published = published_conversation_tokens(values, stats, tokens_output);
  if (!published) return tl::unexpected(published.error());
  conversation.insert(conversation.end(), published->begin(), published->end());
  auto bound = conversation_bound(state, cell, values);
  if (!bound) return tl::unexpected(bound.error());
  // The bound applies to the whole conversation and is inclusive. With a bound of 8, 6 earlier
  // tokens and 2 new ones pass, while 3 new ones make 9 and are refused.
  if (conversation.size() > *bound)
    return decode::boxed(refusal_message(ConversationOverBound{state, conversation.size(), *bound}));
  // The rank comes from the declared shape, not from the published tensor, so the stored state
  // fits its contract whichever form the tokens arrived in.
  const size_t rank = cell.field(sc::kCellContract).field(sc::kContractShape).items.size();
  if (rank != 1 && rank != 2) return failf("session continuation state '{}' must have rank 1 or 2, got {}", state, rank);
  // The length must be taken before the vector is moved into the tensor. Five tokens become shape
  // {5} at rank 1 and {1, 5} at rank 2.
  const auto n = static_cast<int64_t>(conversation.size());
  auto t = OrtTensor::from_vec_i64(std::move(conversation), rank == 1 ? Shape{n} : Shape{1, n});
  if (!t) return backend_error(t.error());
  return std::move(*t);
}

}  // namespace

// Finds the largest length the state may reach, by reading the control value that its recurrence
// names.
Boxed<uint64_t> conversation_bound(const std::string& state, const Value& cell, const Values& values) {
  const Value& rec = cell.field(sc::kCellRecurrence);
  if (rec.variant == sc::kRecurrenceInvariant)
    return failf("session continuation state '{}' declares no growth bound, but a conversation grows with every turn", state);
  // The name of the bound sits at a different position in each kind of recurrence: index 2 for a
  // growing one, index 1 otherwise. A change to the layout of either record has to be followed
  // here.
  const std::string& max = rec.variant == sc::kRecurrenceGrowing ? rec.items[0].field(2).s : rec.items[0].field(1).s;
  auto bounds = read_integer_control(values, max);
  if (!bounds) return tl::unexpected(bounds.error());
  // This must come before the minimum, because `min_element` on an empty range returns the end,
  // which may not be dereferenced.
  if (bounds->empty()) return failf("session continuation state '{}' bound '{}' carries no value", state, max);
  // When the control carries several values the tightest one holds, so 8 and 6 give a bound of 6.
  return *std::min_element(bounds->begin(), bounds->end());
}

// Checks come first, then staging, then the commit, and last the advisory states. Any failure on
// the way returns before `commit_turn`, so nothing is committed from a turn that was refused
// halfway.
Boxed<TurnOutcome> finalize_workflow_turn(PipelineRuntime& runtime, Values& values,
                                          const std::map<std::string, std::string>& state_values, TurnContext& turn,
                                          TurnTransaction& transaction, const PreparedTurn& prepared,
                                          const TurnFinalization* finalization) {
  const PreparedWorkflow& wf = *runtime.workflow;
  const Value& spec = wf.spec;
  const Value& outputs = spec.field(sc::kWorkflowOutputs);
  for (const std::string& name : collect_emitted_names(wf.lowered.root)) {
    auto v = values.find(name);
    // An emitted name without a value is skipped, since a branch of the workflow may not have run.
    // This comes before the declaration check, so an undeclared name is refused only when it has a
    // value.
    if (v == values.end()) continue;
    const Value* output = outputs.find(name);
    if (!output) return failf("workflow emitted undeclared output '{}'", name);
    // Each output is checked against a fresh copy of the turn's symbols, so what one check binds
    // neither affects the next output nor alters the turn.
    SymbolTable symbols = turn.symbols;
    if (auto ok = check_workflow_value(name, v->second, output->field(sc::kOutputContract), symbols, turn.dynamic_symbols);
        !ok)
      return tl::unexpected(ok.error());
  }
  // Values live on the host here; nothing to bring back before the commit.
  if (finalization && finalization->plain_generation && finalization->options)
    if (auto ok = check_turn_tokens_output(runtime, *finalization->options, finalization->tokenizer, values, turn.stats);
        !ok)
      return tl::unexpected(ok.error());
  // The host takes part before any session state is staged, and its refusal ends the turn.
  if (turn.host)
    if (auto ok = turn.host->semantic_commit(transaction); !ok) return tl::unexpected(ok.error());
  const Value& declared_states = spec.field(sc::kWorkflowState);
  // Advisory copies wait here until the commit has succeeded, instead of being staged in the
  // transaction.
  std::vector<std::pair<std::string, OrtTensor>> advisory;
  if (transaction.session) {
    // Prefers the value under the writer's binding and falls back to the name that `state_values`
    // holds for the state. The pointer leads into `values`, so that table must not change before
    // the copy is made.
    auto final_value = [&](const std::string& state, const std::string& binding) -> const OrtTensor* {
      if (auto v = values.find(binding); v != values.end()) return &v->second;
      if (auto held = state_values.find(state); held != state_values.end())
        if (auto v = values.find(held->second); v != values.end()) return &v->second;
      return nullptr;
    };
    // Semantic states are staged in the transaction and so share the fate of its commit. Every
    // session state that is semantic must yield a value, or the turn fails.
    for (const auto& [name, cell] : wf.plan.index.state_cells) {
      if (!cell.session || !cell.semantic) continue;
      const Value* declared = declared_states.find(name);
      if (!declared) return failf("resolved state plan references undeclared session state '{}'", name);
      if (std::holds_alternative<std::monostate>(cell.final_writer))
        return failf("semantic session state '{}' has no resolved final writer", name);
      std::optional<OrtTensor> staged;
      // A continuation has no single value to copy: its state is the earlier conversation joined
      // with this turn's published tokens. Any other writer names a binding whose final value is
      // copied.
      if (const auto* continuation = std::get_if<metadata::ContinuationOutput>(&cell.final_writer)) {
        auto conversation = continued_conversation(name, *declared, continuation->output, values, turn.stats, prepared);
        if (!conversation) return tl::unexpected(conversation.error());
        staged = std::move(*conversation);
      } else {
        const std::string& binding = std::get<metadata::StateWriter>(cell.final_writer).binding;
        const OrtTensor* value = final_value(name, binding);
        if (!value) {
          auto held = state_values.find(name);
          return failf("session-scoped workflow state '{}' has no final value '{}'", name,
                       held == state_values.end() ? binding : held->second);
        }
        // The staged state needs its own tensor, because `values` keeps the one it holds.
        auto copy = decode::clone_ort_value(*value);
        if (!copy) return tl::unexpected(copy.error());
        staged = std::move(*copy);
      }
      if (auto ok = decode::stage_semantic_state(transaction, name, std::move(staged)); !ok) return tl::unexpected(ok.error());
    }
    // Advisory states need a value too. All of them are resolved and copied before the commit, so
    // a missing one still stops the turn while nothing is committed.
    for (const auto& [name, cell] : wf.plan.index.state_cells) {
      if (!cell.session || cell.semantic) continue;
      if (std::holds_alternative<std::monostate>(cell.final_writer))
        return failf(failure_text::kAdvisorySessionStateResolvedFinalWriter, name);
      if (std::holds_alternative<metadata::ContinuationOutput>(cell.final_writer))
        return failf("advisory session state '{}' cannot own prompt continuation", name);
      const std::string& binding = std::get<metadata::StateWriter>(cell.final_writer).binding;
      std::string value_name = binding;
      // Same fallback as for semantic states, but the chosen name is kept so that the error below
      // can report it.
      if (!values.contains(binding))
        if (auto held = state_values.find(name); held != state_values.end()) value_name = held->second;
      auto v = values.find(value_name);
      if (v == values.end()) return failf(failure_text::kAdvisorySessionStateFinalValue, name, value_name);
      auto copy = decode::clone_ort_value(v->second);
      if (!copy) return tl::unexpected(copy.error());
      advisory.emplace_back(name, std::move(*copy));
    }
  }
  // Effect cursors are staged for turns without a session as well.
  if (auto ok = decode::stage_effect_cursors(transaction); !ok) return tl::unexpected(ok.error());
  if (OutputPublicationJournal* journal = turn.journal) {
    // The order matters: the finalization is staged in the journal, pending publications are
    // delivered, and only then is the journal's state read, so what gets staged reflects the
    // delivery.
    if (auto ok = stage_commit_finalization(*journal); !ok) return tl::unexpected(ok.error());
    if (auto ok = deliver_provisional_publications(journal, turn.host); !ok) return tl::unexpected(ok.error());
    auto states = output_publication_state(*journal);
    if (!states) return tl::unexpected(states.error());
    if (auto ok = decode::stage_output_publication_state(transaction, std::move(*states)); !ok)
      return tl::unexpected(ok.error());
  }
  // A failed commit returns here, before any advisory state is stored.
  auto outcome = decode::commit_turn(transaction, runtime.committed);
  if (!outcome) return outcome;
  // The list has entries only if the transaction had a session, which the dereference in the key
  // relies on. An advisory value from an earlier turn is replaced.
  for (auto& [name, value] : advisory)
    runtime.committed.states.insert_or_assign({*transaction.session, name}, std::move(value));
  return outcome;
}

}  // namespace corvane::engine::pipeline
