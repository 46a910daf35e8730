// Padded-carrier lineage: a padded value bound to a component must travel
// with the very valid lengths that belong to it, so the walk records where
// each value and each padded axis's lengths come from and compares the two
// at every invocation.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <set>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// The shape position of the first symbol `dimension`, or none.
std::optional<std::size_t> padded_axis(const Value& contract, const std::string& dimension) {
  const Value& shape = contract.field(kContractShape);
  // The variant is tested before items[0] is read, because the name is taken from the first child
  // of a symbol dimension. With a shape of symbol batch, constant 80 and symbol frames, asking for
  // frames gives 2. A name that appears twice gives the lower position.
  for (std::size_t i = 0; i < shape.items.size(); ++i)
    if (shape.items[i].variant == kDimSymbol && shape.items[i].items[0].s == dimension) return i;
  return std::nullopt;
}

// A single source is printed bare. Two sources a and b become "ambiguous sources (a or b)", so a
// message shows that the lineage was merged rather than known.
std::string describe_lineage_sources(const LineageSet& set) {
  if (set.size() == 1) return *set.begin();
  return fmt::format("ambiguous sources ({})", fmt::join(set, " or "));
}

// Joins the lineages a value may have when control can reach it by several routes. Own sources are
// the union, while a padded axis survives only if every source knows it. For example, axes {1: x,
// 2: y} merged with {1: z} give {1: x, z}, and axis 2 is dropped because one route proves nothing
// about it. With no sources, the result is the fallback text and no axes.
ValueLineage merge(const std::vector<const ValueLineage*>& sources, std::string fallback) {
  ValueLineage merged;
  for (const ValueLineage* s : sources) merged.own.insert(s->own.begin(), s->own.end());
  // An own set must not stay empty, since check_invoke compares single sources and messages have
  // to name something.
  if (merged.own.empty()) merged.own.insert(std::move(fallback));
  std::set<std::size_t> axes;
  for (const ValueLineage* s : sources)
    for (const auto& [axis, set] : s->axes) axes.insert(axis);
  for (std::size_t axis : axes) {
    LineageSet joined;
    bool everywhere = true;
    for (const ValueLineage* s : sources) {
      auto it = s->axes.find(axis);
      // One source without the axis is enough to drop it. A consumer that needs this axis then
      // gets the message about unproved provenance instead of a comparison against a partial set.
      if (it == s->axes.end()) {
        everywhere = false;
        break;
      }
      joined.insert(it->second.begin(), it->second.end());
    }
    if (!everywhere) continue;
    // Reached when every source has the axis but all their sets are empty. The text stands in as a
    // source, so that the axis stays present and can be described.
    if (joined.empty()) joined.insert(fmt::format("unresolved valid_lengths lineage on padded axis {}", axis));
    merged.axes.emplace(axis, std::move(joined));
  }
  return merged;
}

// Returns a pointer into the table, or null for a name that was never recorded. Callers here take
// null as nothing known and skip the comparison or the source, without reporting it.
const ValueLineage* lookup(const LineageTable& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

const std::string* bound(const std::map<std::string, std::string>& bindings, const std::string& port) {
  auto it = bindings.find(port);
  return it == bindings.end() ? nullptr : &it->second;
}

// Checks the inputs against the table as it stands before the invocation, then records the
// outputs. That order matters when an output reuses the name of an input value, since the check
// must see the old lineage. A component that is not declared ends the work at once and records
// nothing.
void check_invoke(const LoweredInvoke& invoke, const Value& components, LineageTable& table,
                  const std::string& path, Violations& out) {
  const Value* component = components.find(invoke.component);
  if (!component) return;
  const Value& ports = component->field(kComponentPortsKey);
  const Value& inputs = ports.field(kPortsInputs);
  for (std::size_t k = 0; k < inputs.keys.size(); ++k) {
    // Input keys and items run in parallel, so k picks both the port name and its contract.
    const std::string& port = inputs.keys[k];
    const std::string* carrier = bound(invoke.inputs, port);
    if (!carrier) continue;
    const ValueLineage* lineage = lookup(table, *carrier);
    if (!lineage) continue;
    for (const Value& pad : inputs.items[k].field(kContractPadding).items) {
      // The carrier's lineage is keyed by shape position, not by symbol name, so the same axis can
      // be compared between ports that name their dimension differently.
      const auto axis = padded_axis(inputs.items[k], pad.field(kPaddedDimension).s);
      if (!axis) continue;
      const std::string& companion = pad.field(kValidLengths).s;
      // The companion is a port of the same component, so its value is looked up among the inputs
      // of this same invocation.
      const std::string* lengths = bound(invoke.inputs, companion);
      if (!lengths) {
        out.push_back(fmt::format(
            "{}.inputs.{} binds padded carrier '{}', but component '{}' declares valid_lengths companion port '{}' "
            "and the invocation does not bind that input; bind the typed companion so the carrier and its row plan "
            "cannot diverge",
            path, port, *carrier, invoke.component, companion));
        continue;
      }
      const ValueLineage* length_lineage = lookup(table, *lengths);
      if (!length_lineage) continue;
      auto carried = lineage->axes.find(*axis);
      // The carrier itself is known, but nothing ties lengths to this axis. This happens, for
      // example, when it came from an output port whose contract declares no padding.
      if (carried == lineage->axes.end()) {
        out.push_back(fmt::format(
            "{}.inputs.{} binds padded carrier '{}', but its typed dataflow provenance does not prove a "
            "valid_lengths companion for padded axis {}; preserve the carrier through transfer or declare the "
            "transformed component output's companion before binding it to component '{}'",
            path, port, *carrier, *axis, invoke.component));
        continue;
      }
      // A match needs exactly one source on each side, and the same one. Two identical sets {a, b}
      // are still reported, because equal alternatives do not prove that the carrier and the
      // lengths took the same one at run time.
      if (carried->second.size() == 1 && length_lineage->own.size() == 1 &&
          *carried->second.begin() == *length_lineage->own.begin())
        continue;
      out.push_back(fmt::format(
          "{}.inputs.{} binds padded carrier '{}' whose valid_lengths lineage is {}, but companion port '{}' binds "
          "'{}' from {}; bind the companion declared by the carrier's typed padding dataflow so repeated, reordered, "
          "and shrunk row plans cannot pair lengths with another request",
          path, port, *carrier, describe_lineage_sources(carried->second), companion, *lengths,
          describe_lineage_sources(length_lineage->own)));
    }
  }
  // Every output first gets a fresh source of its own and no axes, replacing any earlier entry
  // under that name. This is done for all outputs before any companion is resolved, so that a
  // lengths output of this invocation is found with its new lineage whatever the port order.
  for (const auto& [port, value] : invoke.outputs)
    table[value] = ValueLineage{{fmt::format("{} component '{}' output port '{}'", path, invoke.component, port)}, {}};
  const Value& outputs = ports.field(kPortsOutputs);
  // Axis entries are collected as copies and written after the loop, so the table does not change
  // while companions are being looked up in it.
  std::vector<std::tuple<std::string, std::size_t, LineageSet>> gathered;
  for (const auto& [port, value] : invoke.outputs) {
    const Value* contract = outputs.find(port);
    if (!contract) continue;
    for (const Value& pad : contract->field(kContractPadding).items) {
      const auto axis = padded_axis(*contract, pad.field(kPaddedDimension).s);
      if (!axis) continue;
      const std::string& n = pad.field(kValidLengths).s;
      // The companion is sought among this invocation's outputs, then among its inputs, and last
      // as a value name in the table. If a component declares lens as an input port bound to
      // audio_lens, a padded output inherits the lineage of audio_lens, and audio_lens stays a
      // valid companion for it downstream.
      const std::string* source = bound(invoke.outputs, n);
      if (!source) source = bound(invoke.inputs, n);
      if (!source) source = &n;
      // An unknown companion adds no axis entry, which leaves the output unproved for later
      // consumers.
      if (const ValueLineage* l = lookup(table, *source)) gathered.emplace_back(value, *axis, l->own);
    }
  }
  for (auto& [value, axis, set] : gathered) table[value].axes[axis] = std::move(set);
}

}  // namespace

LineageTable initial_lineage_table(const Value& workflow) {
  LineageTable table;
  const Value& inputs = workflow.field(kWorkflowInputs);
  // All inputs get their own source before any padding is read, so an input may name a companion
  // declared after it. If mel pads its axis 2 with mel_len, the second pass sets axis 2 of mel to
  // "workflow input 'mel_len'".
  for (const std::string& name : inputs.keys) table[name] = ValueLineage{{fmt::format("workflow input '{}'", name)}, {}};
  std::vector<std::tuple<std::string, std::size_t, LineageSet>> gathered;
  for (std::size_t k = 0; k < inputs.keys.size(); ++k) {
    const Value& contract = inputs.items[k].field(kInputContract);
    for (const Value& pad : contract.field(kContractPadding).items) {
      const auto axis = padded_axis(contract, pad.field(kPaddedDimension).s);
      if (!axis) continue;
      if (const ValueLineage* l = lookup(table, pad.field(kValidLengths).s))
        gathered.emplace_back(inputs.keys[k], *axis, l->own);
    }
  }
  for (auto& [value, axis, set] : gathered) table[value].axes[axis] = std::move(set);
  return table;
}

// Walks the steps in execution order and updates the table in place, so each step sees what
// earlier ones defined. Branch arms and loop bodies work on copies, and their values reach the
// outer table only through declared outputs and carries.
void check_padded_carrier_lineage(const LoweredStep& step, const Value& workflow, LineageTable& table,
                                  const std::string& path, Violations& out) {
  if (const auto* seq = std::get_if<LoweredSequence>(&step.node)) {
    for (std::size_t i = 0; i < seq->nodes.size(); ++i)
      check_padded_carrier_lineage(seq->nodes[i], workflow, table, fmt::format("{}.nodes[{}]", path, i), out);
  } else if (const auto* invoke = std::get_if<LoweredInvoke>(&step.node)) {
    check_invoke(*invoke, workflow.field(kWorkflowComponents), table, path, out);
  } else if (const auto* transfer = std::get_if<LoweredTransfer>(&step.node)) {
    if (const ValueLineage* l = lookup(table, transfer->input)) {
      // The copy is made before the write, because the output may be a new key in the table that
      // the pointer refers to. Own sources are copied too, so transferring both a carrier and its
      // lengths keeps them matched.
      ValueLineage copy = *l;
      table[transfer->output] = std::move(copy);
    }
  } else if (const auto* branch = std::get_if<LoweredBranch>(&step.node)) {
    std::map<std::string, LineageTable> case_tables;
    for (const auto& [name, body] : branch->cases) {
      // Every case starts from the state before the branch, so one case cannot see values defined
      // in another.
      LineageTable copy = table;
      check_padded_carrier_lineage(*body, workflow, copy, fmt::format("{}.cases[{}]", path, name), out);
      case_tables.emplace(name, std::move(copy));
    }
    // Without a default step this remains the state before the branch, which lets a default value
    // name something defined outside it.
    LineageTable default_table = table;
    if (branch->default_step)
      check_padded_carrier_lineage(*branch->default_step, workflow, default_table, path + ".default", out);
    for (const auto& [name, output] : branch->outputs) {
      std::vector<const ValueLineage*> sources;
      for (const auto& [c, value] : output.cases)
        if (auto t = case_tables.find(c); t != case_tables.end())
          if (const ValueLineage* l = lookup(t->second, value)) sources.push_back(l);
      if (output.default_value)
        if (const ValueLineage* l = lookup(default_table, *output.default_value)) sources.push_back(l);
      // If two cases pad an output with different lengths, the merged axis holds two sources, and
      // check_invoke reports it where a component needs that axis.
      ValueLineage merged = merge(sources, fmt::format("branch output '{}'", name));
      table[name] = std::move(merged);
    }
  } else if (const auto* loop = std::get_if<LoweredLoop>(&step.node)) {
    // Setup runs on the outer table itself, so its values are visible to the carries, the body and
    // the steps after the loop.
    if (loop->setup) check_padded_carrier_lineage(*loop->setup, workflow, table, path + ".setup", out);
    LineageTable body = table;
    if (loop->iteration)
      body[loop->iteration->name] = ValueLineage{{fmt::format("loop induction value '{}'", loop->iteration->name)}, {}};
    for (const WorkflowLoopCarry& carry : loop->carried) {
      const ValueLineage* l = lookup(table, carry.current);
      // A carry whose current value is unknown enters the body with the state cell as its source
      // and no padded axes.
      ValueLineage entering = l ? *l : ValueLineage{{fmt::format("state cell '{}'", carry.cell)}, {}};
      body[carry.body_input] = std::move(entering);
    }
    if (loop->body) check_padded_carrier_lineage(*loop->body, workflow, body, path + ".body", out);
    // The value after the loop may be the one that entered or the one the body produced, so both
    // are merged. An entering source a and a body source b give {a, b}, and an axis missing from
    // either is dropped.
    for (const WorkflowLoopCarry& carry : loop->carried) {
      std::vector<const ValueLineage*> sources;
      if (const ValueLineage* l = lookup(table, carry.current)) sources.push_back(l);
      if (const ValueLineage* l = lookup(body, carry.body_output)) sources.push_back(l);
      ValueLineage merged = merge(sources, fmt::format("loop-carried state cell '{}'", carry.cell));
      table[carry.next] = std::move(merged);
    }
  }
}

}  // namespace corvane::metadata
