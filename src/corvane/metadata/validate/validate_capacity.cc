// Batch capacity of components (budgets, uniform dimensions, grouped input
// axes, row scope of grouped components) and the management, release and
// publication of state cells.
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_scope.h"

namespace corvane::metadata {

using namespace schema;

namespace {

using Table = std::map<std::string_view, std::string>;

// A borrowed view of one port: name and contract point into the component, which must outlive the
// list.
struct Port {
  std::string_view name;
  const Value* contract;
  bool input;
};

// Lists inputs before outputs, in map order. The symbol tables below keep the first entry for a
// symbol, so this order decides which port their messages name.
std::vector<Port> ports_of(const Value& component) {
  std::vector<Port> ports;
  const Value& p = component.field(kComponentPortsKey);
  for (auto [m, input] : {std::pair{std::size_t{kPortsInputs}, true}, std::pair{std::size_t{kPortsOutputs}, false}}) {
    const Value& map = p.field(m);
    for (std::size_t k = 0; k < map.items.size(); ++k) ports.push_back({map.keys[k], &map.items[k], input});
  }
  return ports;
}

// Returns null for an axis beyond the shape as well as for a dimension that is not a symbol, so
// callers can pass a document-supplied axis without checking it first.
const Value* symbol_at(const Value& contract, std::uint64_t axis) {
  const Value& shape = contract.field(kContractShape);
  if (axis >= shape.items.size() || shape.items[axis].variant != kDimSymbol) return nullptr;
  return &shape.items[axis];
}

// The symbol of a rank-1 companion port of the component, if it has one.
const std::string* companion_symbol(const Value& component, std::string_view name) {
  const Value& p = component.field(kComponentPortsKey);
  const Value* c = p.field(kPortsInputs).find(name);
  // The companion may be an input or an output, and an input of that name takes precedence. A
  // missing port, a rank other than 1 or a non-symbolic extent gives null.
  if (c == nullptr) c = p.field(kPortsOutputs).find(name);
  if (c == nullptr) return nullptr;
  const Value& shape = c->field(kContractShape);
  if (shape.items.size() != 1 || shape.items[0].variant != kDimSymbol) return nullptr;
  return &shape.items[0].items[0].s;
}

std::string symbol_list(const Table& table) {
  if (table.empty()) return "none";
  std::string t;
  // Symbols come out quoted and in sorted order, because the table is an ordered map.
  for (const auto& [symbol, what] : table) t += (t.empty() ? "'" : ", '") + std::string(symbol) + "'";
  return t;
}

std::string budget_display(const Value& dimensions) {
  std::string t = "[";
  // Dimensions keep their written order, since a budget is read as a path from its outermost
  // dimension: ['a', 'b'] is not ['b', 'a'].
  for (std::size_t i = 0; i < dimensions.items.size(); ++i) t += (i ? ", '" : "'") + dimensions.items[i].s + "'";
  return t + "]";
}

std::string axis_dimension_text(const Value& dim) {
  // Symbols are filtered out before this is called, so what is left is either a literal or a
  // dimension with no fixed length.
  return dim.variant == kDimFixed ? std::to_string(dim.items[0].i) : "Any";
}

// Checks one component's batch_capacity. It first sorts the shape symbols into tables, then judges
// budgets, uniform dimensions, grouped input axes and row scope against them. The budget loop must
// run before the packed-level check, which depends on the set of budgeted symbols it collects.
void check_batch_capacity(const std::string& name, const Value& component, Violations& out) {
  const Value& capacity = component.field(kComponentBatchCapacity);
  const std::string p = fmt::format("workflow component '{}' batch_capacity", name);
  const std::vector<Port> ports = ports_of(component);
  // The three tables map a symbol to a description for messages. Declared holds the symbols found
  // in port shapes; items holds packed extents and ownership counts, which may not be made
  // uniform; groups holds quantities that vary with the group, where a budget must begin.
  Table declared, items, groups;
  for (const Port& port : ports)
    for (const Value& dim : port.contract->field(kContractShape).items)
      if (dim.variant == kDimSymbol) declared.try_emplace(dim.items[0].s, std::string(port.name));
  for (const Port& port : ports) {
    const Value& layout = port.contract->field(kContractBatchLayout);
    // A packed port without ownership levels adds nothing to items, though its packed extent still
    // enters groups in the next loop.
    if (layout.variant != kLayoutTokenPacked || layout.items[0].field(1).items.empty()) continue;
    if (const Value* s = symbol_at(*port.contract, layout.items[0].field(0).u))
      items.try_emplace(s->items[0].s, fmt::format("the packed extent of port '{}'", port.name));
    const Value& levels = layout.items[0].field(1);
    for (std::size_t i = 0; i < levels.items.size(); ++i) {
      if (const std::string* s = companion_symbol(component, levels.items[i].field(kLevelOwner).s))
        items.try_emplace(*s, fmt::format("the units of ownership level {} of port '{}'", i, port.name));
      // The run count is recorded here but not in groups, so it cannot be made uniform, and by
      // itself it does not qualify as the root of a budget.
      if (const std::string* s = companion_symbol(component, levels.items[i].field(kLevelOffsets).s))
        items.try_emplace(*s, fmt::format("the run count of ownership level {} of port '{}'", i, port.name));
    }
  }
  for (const Port& port : ports) {
    const Value& layout = port.contract->field(kContractBatchLayout);
    // For request-aligned and request-expanded ports the layout axis counts rows, which gives a
    // budget a valid starting point.
    if (layout.variant == kLayoutRequestAligned || layout.variant == kLayoutRequestExpanded) {
      if (const Value* s = symbol_at(*port.contract, layout.items[0].field(0).u))
        groups.try_emplace(s->items[0].s, fmt::format("the row count of port '{}'", port.name));
    } else if (layout.variant == kLayoutTokenPacked) {
      if (const Value* s = symbol_at(*port.contract, layout.items[0].field(0).u))
        groups.try_emplace(s->items[0].s, fmt::format("the packed extent of port '{}'", port.name));
      const Value& levels = layout.items[0].field(1);
      for (std::size_t i = 0; i < levels.items.size(); ++i)
        if (const std::string* s = companion_symbol(component, levels.items[i].field(kLevelOwner).s))
          groups.try_emplace(*s, fmt::format("the units of ownership level {} of port '{}'", i, port.name));
    }
  }

  // Holds declared symbols only, so a misspelled budget does not satisfy the packed-level check
  // further down.
  std::set<std::string_view> budgeted;
  // The key is the ordered list of names, so the same dimensions in a different order form a
  // separate footprint.
  std::set<std::vector<std::string_view>> footprints;
  for (const Value& budget : capacity.field(kBudgets).items) {
    const Value& dims = budget.field(kBudgetDimensions);
    if (dims.items.empty()) {
      out.push_back(fmt::format(
          "{} declares a budgets entry naming no dimension; a bound with nothing to bind cannot be evaluated against a "
          "group",
          p));
      // The code below reads the first dimension, so an empty list must leave the loop here.
      continue;
    }
    const std::string display = budget_display(dims);
    if (budget.field(kBudgetMaxTotal).u == 0)
      out.push_back(fmt::format(
          "{} budgets {} at 0; every budget is an upper bound on an assembled group, and a bound of zero forbids the "
          "single-item invocation the component is otherwise required to serve",
          p, display));
    const std::string& first = dims.items[0].s;
    // An undeclared first dimension is left to the loop below, which avoids two messages for one
    // mistake. Suppose a port is packed along 'n' and has a second axis 'width': the budget ['n',
    // 'width'] starts at a group quantity and passes, while ['width'] alone bounds a single item
    // and is reported.
    if (!declared.empty() && declared.count(first) && !groups.count(first))
      out.push_back(fmt::format(
          "{} budgets {}, whose outermost dimension '{}' is a property of one item rather than a count of them; a "
          "budget is a nesting path read outermost first, and one that never reaches a quantity the scheduler chooses "
          "bounds nothing about the group. Root it at {}, or compose it as a path beginning there",
          p, display, first, symbol_list(groups)));
    std::set<std::string_view> seen;
    std::vector<std::string_view> footprint;
    for (const Value& d : dims.items) {
      footprint.push_back(d.s);
      // The repeat test comes first, so a name is checked against the declared symbols once, at
      // its first appearance in the entry.
      if (!seen.insert(d.s).second) {
        out.push_back(fmt::format(
            "{} budgets {}, which names '{}' twice; a composed budget multiplies distinct extents, and squaring one is "
            "not a footprint",
            p, display, d.s));
      } else if (declared.count(d.s)) {
        budgeted.insert(d.s);
      } else {
        out.push_back(fmt::format("{} budgets '{}', which no port of the component declares; declared symbols are {}",
                                  p, d.s, symbol_list(declared)));
      }
    }
    // The footprint is recorded even when its dimensions drew errors, so a repeated faulty entry
    // is reported as a repeat too.
    if (!footprints.insert(footprint).second)
      out.push_back(fmt::format(
          "{} budgets {} more than once; two bounds on one footprint is two numbers for one fact, and a runtime "
          "honouring either would be honouring neither",
          p, display));
  }
  const Value& uniform = capacity.field(kUniformDimensions);
  std::set<std::string_view> uniform_seen;
  for (const Value& u : uniform.items) {
    if (!uniform_seen.insert(u.s).second) {
      out.push_back(fmt::format(
          "{} lists uniform dimension '{}' twice; the list states which extents must agree, and stating one twice "
          "states nothing further",
          p, u.s));
      // The first occurrence has already been judged, so a repeat would only duplicate its
      // message.
      continue;
    }
    if (!declared.count(u.s)) {
      out.push_back(fmt::format("{} requires uniform dimension '{}', which no port of the component declares; declared "
                                "symbols are {}",
                                p, u.s, symbol_list(declared)));
    } else if (auto it = items.find(u.s); it != items.end()) {
      // A count changes with the grouping, so it is refused as a uniform dimension, and the table
      // supplies the phrase saying what it counts.
      out.push_back(fmt::format(
          "{} requires uniform dimension '{}', which is {} rather than a property of one item; a uniform dimension "
          "says what must agree between items for them to share an invocation, and pinning a count would forbid the "
          "very raggedness the packed layout declares. Bound it with a budget instead, or drop the ownership level and "
          "declare a fixed group",
          p, u.s, it->second));
    }
  }

  // Grouped inputs: every packed level budgeted, every free axis reconciled.
  for (const Port& port : ports) {
    const Value& layout = port.contract->field(kContractBatchLayout);
    // Outputs are passed over: what the scheduler groups is the input side.
    if (!port.input || layout.variant != kLayoutTokenPacked) continue;
    const Value& levels = layout.items[0].field(1);
    for (std::size_t i = 0; i < levels.items.size(); ++i) {
      const std::string* s = companion_symbol(component, levels.items[i].field(kLevelOwner).s);
      // The symbol is null when the owner port is missing or is not a rank-1 symbolic port, and
      // this check then has nothing to compare and stays silent.
      if (s != nullptr && !budgeted.count(*s))
        out.push_back(fmt::format(
            "{} declares no budget for '{}', the units input '{}' packs at ownership level {}; a scheduler chooses how "
            "many of those to group, so an unbudgeted level is unbounded in exactly the quantity it controls",
            p, *s, port.name, i));
    }
  }
  // These are port names, not symbols: offsets, owners and valid lengths describe how other ports
  // are packed or padded. Their own axes are exempt from the free-axis check below. The set is
  // completed over the whole port list first, since a companion may come before the port that
  // names it.
  std::set<std::string_view> companions;
  for (const Port& port : ports) {
    const Value& layout = port.contract->field(kContractBatchLayout);
    if (layout.variant == kLayoutTokenPacked)
      for (const Value& level : layout.items[0].field(1).items) {
        companions.insert(level.field(kLevelOffsets).s);
        companions.insert(level.field(kLevelOwner).s);
      }
    for (const Value& pad : port.contract->field(kContractPadding).items) companions.insert(pad.field(kValidLengths).s);
  }
  std::set<std::string_view> uniform_set;
  for (const Value& u : uniform.items) uniform_set.insert(u.s);
  for (const Port& port : ports) {
    if (!port.input || companions.count(port.name)) continue;
    // Padding counts for the port that declares it; the same symbol on another input still needs
    // its own entry or a uniform dimension.
    std::set<std::string_view> padded;
    for (const Value& pad : port.contract->field(kContractPadding).items) padded.insert(pad.field(kPaddedDimension).s);
    const Value& layout = port.contract->field(kContractBatchLayout);
    const Value& shape = port.contract->field(kContractShape);
    for (std::size_t axis = 0; axis < shape.items.size(); ++axis) {
      const Value& dim = shape.items[axis];
      const bool has_axis = layout.variant == kLayoutTokenPacked || layout.variant == kLayoutRequestAligned ||
                            layout.variant == kLayoutRequestExpanded;
      // The test on has_axis comes first because the payload is read as an axis for these three
      // layouts only.
      const bool layout_axis = has_axis && layout.items[0].field(0).u == axis;
      // A packed axis is settled here, whether it is reported or accepted. A request axis falls
      // through and is skipped by the next test, so a literal batch length there is allowed.
      if (layout.variant == kLayoutTokenPacked && layout_axis) {
        if (dim.variant != kDimSymbol)
          out.push_back(fmt::format(
              "{} groups input '{}', which packs items along axis {} but fixes that axis at {}; a packed extent is the "
              "sum of the group's items and cannot be a literal",
              p, port.name, axis, axis_dimension_text(dim)));
        continue;
      }
      if (layout_axis || dim.variant != kDimSymbol) continue;
      const std::string& symbol = dim.items[0].s;
      // For an input of shape ['n', 'width', 8] packed along axis 0, 'n' is taken by the packing
      // and 8 is a literal, so 'width' alone needs to be uniform or padded. With neither, the
      // message names axis 1.
      if (uniform_set.count(symbol) || padded.count(symbol)) continue;
      out.push_back(fmt::format(
          "{} leaves '{}' free on input '{}' axis {} but declares neither a padding entry on it nor a packed axis that "
          "consumes it; a dimension items may differ on has to say how the difference is reconciled",
          p, symbol, port.name, axis));
    }
  }
  const Value& row_scope = component.field(kComponentRowScope);
  // Row scope is optional and is the last check, so leaving here skips nothing else.
  if (row_scope.absent()) return;
  const std::uint64_t axis = row_scope.field(kRowAxis).u;
  bool request_axis = false;
  std::string_view packed_port;
  // Inputs and outputs both count. For packing, the first port found on the axis is kept for the
  // message.
  for (const Port& port : ports) {
    const Value& layout = port.contract->field(kContractBatchLayout);
    if ((layout.variant == kLayoutRequestAligned || layout.variant == kLayoutRequestExpanded) &&
        layout.items[0].field(0).u == axis)
      request_axis = true;
    if (layout.variant == kLayoutTokenPacked && layout.items[0].field(0).u == axis && packed_port.empty())
      packed_port = port.name;
  }
  // One port that stacks requests along the axis is enough, even if another port packs items along
  // the same axis number.
  if (request_axis) return;
  if (!packed_port.empty())
    out.push_back(fmt::format(
        "{} declares row_scope on axis {}, which port '{}' packs items along; items are not rows — one request "
        "contributes many — so per-row state selected by an item position would address the wrong entries",
        p, axis, packed_port));
  else
    out.push_back(fmt::format(
        "{} declares row_scope on axis {}, which no port of the component declares as its request axis; per-row state "
        "is selected by row position, so the axis has to be one the component's rows actually stack along",
        p, axis));
}

// Checks who owns and frees each state cell. Workflow cells must not declare a release boundary
// and external or runtime cells must; a service group requires runtime management; and publishing
// a cell the workflow does not own requires a checkpoint adapter on its group.
void check_state_management(const Value& workflow, Violations& out) {
  // Stays empty when there is no serving section, in which case publishing a cell not managed by
  // the workflow is reported.
  std::set<std::string_view> checkpointed;
  const Value& serving = workflow.field(kWorkflowServing);
  if (!serving.absent()) {
    const Value& groups = serving.field(kServingStateService).field(0);
    for (std::size_t k = 0; k < groups.items.size(); ++k)
      if (!groups.items[k].field(kGroupCheckpoint).absent()) checkpointed.insert(groups.keys[k]);
  }
  const Value& cells = workflow.field(kWorkflowState);
  const NameSet cell_names(cells.keys.begin(), cells.keys.end());
  NameSet emitted;
  // Emitted names are gathered from all top-level steps before the cells are judged, because an
  // emit counts as publication just as a package output does.
  for (const Value& step : workflow.field(kWorkflowSteps).items) collect_emitted_values(step, cell_names, emitted);
  const Value& outputs = workflow.field(kWorkflowOutputs);
  for (std::size_t k = 0; k < cells.items.size(); ++k) {
    const std::string& name = cells.keys[k];
    const Value& cell = cells.items[k];
    const std::string_view management = kStateManagementVariants[cell.field(kCellManagement).variant].spelling;
    const Value& release = cell.field(kCellReleaseBoundary);
    const Value& group = cell.field(kCellServiceGroup);
    // A cell is published when a package output carries its name or when a step emits it; either
    // one is enough.
    const bool published = outputs.find(name) != nullptr || emitted.count(name);
    // A cell with no group fails as surely as one whose group lacks a checkpoint. The absent test
    // comes first so that the group name is read only when there is one.
    if (management != "workflow" && published && (group.absent() || !checkpointed.count(group.s)))
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} is published as a package output but its state group declares no checkpoint "
          "adapter; runtime-owned state is private and leaves the process portably only through a versioned "
          "checkpoint",
          name));
    if (!group.absent() && management != "runtime")
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} binds a state service group but is not declared management: runtime; the group "
          "is the runtime's storage",
          name));
    // This and the next check mirror each other: the boundary is mandatory exactly when the
    // workflow does not own the cell.
    if (management != "workflow" && release.absent())
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} is {} but declares no release_boundary; externally owned state has no SSA "
          "liveness to free it",
          name, management == "external" ? "external" : "runtime-managed"));
    if (management == "workflow" && !release.absent())
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} declares a release_boundary but is workflow-owned; workflow state is freed by SSA "
          "liveness",
          name));
    // The presence test guards the variant read. A session release on a session-scoped cell
    // passes; on a cell with another scope it is reported, since the boundary would outlast the
    // scope the cell declares.
    if (!release.absent() && kReleaseBoundaryVariants[release.variant].spelling == "session" &&
        kStateScopeVariants[cell.field(kCellScope).variant].spelling != "session")
      out.push_back(
          fmt::format("pipeline.workflow.state.{} releases at a session boundary but is not session-scoped", name));
  }
}

}  // namespace

// Components without batch_capacity are skipped, which also skips their row_scope check. State
// cells are checked once per workflow, whatever the components declare.
void check_capacity_and_state_management(const Value& workflow, Violations& out) {
  const Value& components = workflow.field(kWorkflowComponents);
  for (std::size_t k = 0; k < components.items.size(); ++k)
    if (!components.items[k].field(kComponentBatchCapacity).absent())
      check_batch_capacity(components.keys[k], components.items[k], out);
  check_state_management(workflow, out);
}

}  // namespace corvane::metadata
