// The state-cell judgements over a workflow's invocation index.
#include <fmt/format.h>

#include <set>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"
#include "support/internal_error.h"

namespace corvane::metadata {

namespace s = schema;

namespace {

// Must not be called while the variant holds monostate, since std::get would then throw; the
// caller checks has_final first. A writer missing its component or port is shown by name.
std::string describe_final_writer(const FinalWriter& fw) {
  if (const auto* c = std::get_if<ContinuationOutput>(&fw)) return fmt::format("continuation output '{}'", c->output);
  const auto& w = std::get<StateWriter>(fw);
  if (w.component && w.port) return fmt::format("{}:{}", *w.component, *w.port);
  return w.name;
}

// The representation the final writer persists differs from the cell's.
bool terminal_mismatch(const Value& workflow, const StateCellEntry& e, const WorkflowInvocationIndex& index) {
  if (const auto* c = std::get_if<ContinuationOutput>(&e.final_writer)) {
    const Value* out = workflow.field(s::kWorkflowOutputs).find(c->output);
    // A continuation output that the workflow does not declare counts as no mismatch, because
    // there is no contract to compare.
    return out && !s::tensor_contracts_equal(out->field(s::kOutputContract), e.contract);
  }
  auto fs = index.final_sources.find(e.name);
  // The comparison needs exactly one final source; with none or several there is no single
  // representation to judge. Within that source, one writer with a differing contract is enough.
  if (fs == index.final_sources.end() || fs->second.size() != 1) return false;
  for (const StateWriter& w : fs->second.begin()->writers) {
    if (!w.component || !w.port) continue;
    const Value* comp = component(workflow, *w.component);
    const Value* port = comp ? output_port(*comp, *w.port) : nullptr;
    if (port && !s::tensor_contracts_equal(*port, e.contract)) return true;
  }
  return false;
}

}  // namespace

// Returns the diagnostics already in the index, then the findings for each cell, then the
// initialization cycles. An empty result means that nothing was reported.
std::vector<std::string> validate_state_plan(const Value& workflow, const WorkflowInvocationIndex& index) {
  std::vector<std::string> out = index.diagnostics;
  const Value& cells = workflow.field(s::kWorkflowState);
  const Value* groups = state_groups(workflow);
  const CellAliases aliases(groups);
  std::map<std::string, std::string> init_edges;

  for (const auto& [name, e] : index.state_cells) {
    const Value* cell = cells.find(name);
    // The index is expected to come from this same workflow, so an undeclared cell is an internal
    // error and throws instead of joining the diagnostics.
    if (!cell) throw support::InternalError(fmt::format("invocation index names undeclared state cell '{}'", name));
    // Only an initializer that names another cell entry forms an edge; one seeded from elsewhere
    // ends the chain. Each cell has at most one edge, so the cycle search below follows a single
    // path.
    if (cells.find(e.initializer)) init_edges.emplace(name, e.initializer);

    // The set's insert fails on a repeat, so a reader listed three times gives two messages.
    // Writers are compared by name alone.
    std::set<StateReader> readers;
    for (const StateReader& r : e.readers)
      if (!readers.insert(r).second)
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} declares reader {} more than once; keep one binding for each read edge", name,
            r.debug_form()));
    std::set<std::string> writers;
    for (const StateWriter& w : e.writers)
      if (!writers.insert(w.name).second)
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} declares writer '{}' more than once; keep one binding for each write edge",
            name, w.name));

    const bool has_final = !std::holds_alternative<std::monostate>(e.final_writer);
    if (e.session && e.semantic && !has_final) {
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} is semantic session state but has no unambiguous final writer; bind exactly "
          "one writer, carry it through a loop, or declare a continuation output",
          name));
      // Reached only without a final writer, so this message follows the one above and adds the
      // competing sources to it.
      auto fs = index.final_sources.find(name);
      if (fs != index.final_sources.end() && fs->second.size() > 1)
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} has ambiguous terminal writers [{}]; route every path through one explicit "
            "branch output or loop carry before commit",
            name, describe_sources(fs->second)));
    }

    if (e.semantic && has_final && terminal_mismatch(workflow, e, index))
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} terminal writer '{}' persists a representation incompatible with its persisted "
          "state contract; add an explicit typed, versioned conversion back to the state representation and make "
          "that conversion the final writer",
          name, describe_final_writer(e.final_writer)));

    // What follows concerns only semantic session cells that belong to a service group. The
    // continue has to stay below the earlier checks, which apply to other cells too.
    if (!(e.session && e.semantic) || !groups) continue;
    const Value& group_name = cell->field(s::kCellServiceGroup);
    const Value* group = group_name.absent() ? nullptr : groups->find(group_name.s);
    if (!group) continue;
    for (const auto& [comp, alias] : aliases.of(group_name.s, name)) {
      const std::string& in_port = alias->field(s::kAliasInput).s;
      bool read = false;
      // Kind, component and port must all agree; a reader of another kind does not satisfy the
      // alias.
      for (const StateReader& r : e.readers)
        read = read || (r.kind == StateReader::Kind::ComponentPort && r.component == comp && r.port == in_port);
      if (!read)
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} reader '{}:{}' has no invocation binding; bind that input port in a workflow "
            "step before execution",
            name, comp, in_port));
      const Value& out_port = alias->field(s::kAliasOutput);
      // The output side of an alias is optional, so without one only the input binding is
      // required.
      if (out_port.absent()) continue;
      bool written = false;
      for (const StateWriter& w : e.writers) written = written || (w.component == comp && w.port == out_port.s);
      if (!written)
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} writer '{}:{}' has no invocation binding; bind that output port or remove "
            "the writer declaration",
            name, comp, out_port.s));
    }
  }

  // Starts one walk per cell, so every member of a cycle gets its own message: with a seeded from
  // b and b from a, both are reported.
  for (const auto& [start, first] : init_edges) {
    (void)first;
    std::set<std::string> visited;
    std::string current = start;
    while (true) {
      auto edge = init_edges.find(current);
      // The chain ends without a message at a cell that has no edge or that names itself as its
      // initializer.
      if (edge == init_edges.end() || edge->second == current) break;
      // Catches a path that runs into a cycle not containing its start. With c to a, a to b and b
      // to a, the walk from c visits c, a, b, meets a again and reports c through b. The growing
      // visited set also bounds the loop.
      if (visited.count(current)) {
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} has a cyclic initialization path through state '{}'; seed one state from an "
            "input or produced binding",
            start, edge->second));
        break;
      }
      visited.insert(current);
      current = edge->second;
      // Back at the start, so the start itself lies on the cycle and is named as the state it
      // passes through.
      if (current == start) {
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} has a cyclic initialization path through state '{}'; seed one state from an "
            "input or produced binding",
            start, start));
        break;
      }
    }
  }
  return out;
}

}  // namespace corvane::metadata
