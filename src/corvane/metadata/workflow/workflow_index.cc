/*
 * Follows each state cell through a workflow's steps to learn which bindings may hold it, then
 * summarizes its readers, writers, final writer and role. A map from cell to possible sources is
 * passed by value from step to step: invocations replace a cell's sources, while loops and
 * branches join them. Carries, diagnostics and branch numbers gather in one shared accumulator
 * instead. The indexing function seeds the map from the initializers, walks the top-level steps in
 * order, and records group facts before the cell entries that look them up.
 */
#include "corvane/metadata/workflow/workflow_index.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

namespace s = schema;

std::string StateSource::describe() const {
  if (!writer) return fmt::format("initializer '{}'", name);
  return fmt::format("'{}' at '{}'", writer->name, writer->binding);
}

std::string describe_sources(const StateSourceSet& sources) {
  std::string out;
  for (const StateSource& src : sources) {
    if (!out.empty()) out += ", ";
    out += src.describe();
  }
  return out;
}

namespace {

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// A port reader prints as ComponentPort { component: "dec", port: "pl", binding: "l" }; a loop
// carry shows its binding alone.
std::string StateReader::debug_form() const {
  std::string out;
  if (kind == Kind::LoopCarry) {
    out = "LoopCarry { binding: ";
  } else {
    out = "ComponentPort { component: ";
    append_debug_text(out, component);
    out += ", port: ";
    append_debug_text(out, port);
    out += ", binding: ";
  }
  append_debug_text(out, binding);
  out += " }";
  return out;
}

namespace {

// One carry edge whose cell is declared. The records outlive the walk and later give the cell one
// reader, from `source`, and one writer, from `next`.
struct LoopCarryRecord {
  std::string cell;
  std::string next;
  std::string source;
  CarryInFlag flag;
};

// What the walk gathers across all steps. It is shared by reference, unlike the source maps, so
// findings made inside one branch arm are kept whatever the join does with that arm's map.
struct Accumulator {
  std::vector<LoopCarryRecord> carries;
  std::vector<std::string> diagnostics;
  std::map<std::pair<std::string, std::string>, CarrySource> carry_sources;
  std::uint32_t branches = 0;
};

// The name joins all three parts, so component dec writing port out to kv gives "dec:out:kv".
// Writers are later compared by this name.
StateWriter invocation_writer(const std::string& component, const std::string& port, const std::string& binding) {
  return StateWriter{fmt::format("{}:{}:{}", component, port, binding), binding, component, port};
}

// Each step handler takes the sources before a step and returns those after it. The scope names
// the branch arm being walked and is stamped on sources created there, which lets a branch tell
// its own sources from older ones.
class Walk {
 public:
  Walk(const Value& workflow, Accumulator& acc) : wf_(workflow), acc_(acc) {}

  StateSourcesMap step(const Value& step, StateSourcesMap in, const SourceScope& scope) {
    const Value& body = step_payload(step);
    switch (step.variant) {
      case s::kStepSequence: return steps(body.field(0), std::move(in), scope);
      case s::kStepInvoke: return invoke(body, std::move(in), scope);
      case s::kStepLoop: return loop(body, std::move(in), scope);
      case s::kStepBranch: return branch(body, std::move(in), scope);
      default: return in;  // emit
    }
  }

  StateSourcesMap steps(const Value& list, StateSourcesMap in, const SourceScope& scope) {
    for (const Value& st : list.items) in = step(st, std::move(in), scope);
    return in;
  }

 private:
  // The representation a source carries: its writer's output-port contract
  // when that port is declared, else the cell's own contract.
  const Value& source_representation(const StateSource& src, const Value& cell) const {
    // Loop and branch writers have no component or port, so their sources fall through to the
    // cell's contract.
    if (src.writer && src.writer->component && src.writer->port) {
      if (const Value* comp = component(wf_, *src.writer->component))
        if (const Value* c = output_port(*comp, *src.writer->port)) return *c;
    }
    return cell.field(s::kCellContract);
  }

  // Works in two passes over the aliased cells: the first checks contracts against the incoming
  // sources, the second records the writes. Merging them would mix sources from before and after
  // the invocation. Without serving state there are no aliases and the map passes through
  // unchanged.
  StateSourcesMap invoke(const Value& inv, StateSourcesMap in, const SourceScope& scope) {
    const std::string& cname = inv.field(s::kInvokeComponent).s;
    const Value& inputs = inv.field(s::kInvokeInputs);
    const Value& outputs = inv.field(s::kInvokeOutputs);
    const Value* groups = state_groups(wf_);
    if (!groups) return in;
    const Value& cells = wf_.field(s::kWorkflowState);
    const Value* comp = component(wf_, cname);

    const std::vector<std::size_t>& aliased = aliased_cells(cname);
    // An undeclared component has no contracts to compare, but its writes are still recorded
    // below.
    if (comp) {
      for (std::size_t k : aliased) {
        const std::string& cell = cells.keys[k];
        const Value* alias = cell_alias(*groups, cells.items[k], cname, cell);
        // The alias needs no null test, since aliased_cells() lists a cell only after finding its
        // alias in the same group.
        const std::string& in_port = alias->field(s::kAliasInput).s;
        const Value* in_binding = inputs.find(in_port);
        const Value* in_contract = input_port(*comp, in_port);
        if (!in_binding || !in_contract) continue;
        auto it = in.find(cell);
        // The incoming representation is compared only when exactly one source can reach the port.
        // With several sources nothing is reported here.
        if (it != in.end() && it->second.size() == 1) {
          const StateSource& src = *it->second.begin();
          if (!s::tensor_contracts_equal(source_representation(src, cells.items[k]), *in_contract))
            acc_.diagnostics.push_back(fmt::format(
                "pipeline.workflow state '{}' flows from '{}' into '{}:{}' as binding '{}', but their tensor "
                "representations are incompatible; insert an explicit typed, versioned conversion component "
                "before this reader",
                cell, src.name, cname, in_port, in_binding->s));
        }
        const Value& out_port = alias->field(s::kAliasOutput);
        if (out_port.absent() || !outputs.find(out_port.s)) continue;
        const Value* out_contract = output_port(*comp, out_port.s);
        // Equal input and output contracts need no conversion. Where they differ, the component
        // itself is the converter and must declare a contract with an id and a version.
        if (!out_contract || s::tensor_contracts_equal(*in_contract, *out_contract)) continue;
        if (!has_versioned_contract(*comp))
          acc_.diagnostics.push_back(fmt::format(
              "pipeline.workflow component '{}' changes state '{}' representation from input '{}' to output '{}' "
              "without a versioned component contract; declare the conversion protocol id and version",
              cname, cell, in_port, out_port.s));
      }
    }

    for (std::size_t k : aliased) {
      const std::string& cell = cells.keys[k];
      const Value* alias = cell_alias(*groups, cells.items[k], cname, cell);
      const Value& out_port = alias->field(s::kAliasOutput);
      if (out_port.absent()) continue;
      const Value* binding = outputs.find(out_port.s);
      if (!binding) continue;
      StateWriter w = invocation_writer(cname, out_port.s, binding->s);
      // The write replaces every earlier source of the cell, so afterwards it has exactly one,
      // with this invocation as its sole writer.
      StateSource src{scope, binding->s, w, {w}};
      in[cell] = StateSourceSet{std::move(src)};
    }
    return in;
  }

  static std::set<StateWriter> writers_of(const StateSourcesMap& map, const std::string& cell) {
    std::set<StateWriter> out;
    auto it = map.find(cell);
    if (it == map.end()) return out;
    for (const StateSource& src : it->second) out.insert(src.writers.begin(), src.writers.end());
    return out;
  }

  // Setup runs once on the incoming sources. The body then starts from that state, with carried
  // cells swapped for a neutral source, and the result joins the states before and after the body.
  StateSourcesMap loop(const Value& lp, StateSourcesMap in, const SourceScope& scope) {
    const StateSourcesMap after_setup = steps(lp.field(s::kLoopSetup), std::move(in), scope);
    StateSourcesMap body_entry = after_setup;
    std::set<std::string> carried_here;
    const Value& cells = wf_.field(s::kWorkflowState);
    const Value& carried = lp.field(s::kLoopCarried);

    for (const Value& carry : carried.items) {
      const std::string& cell = carry.field(s::kCarryCell).s;
      const std::string& next = carry.field(s::kCarryNext).s;
      // A repeated carry is reported but still processed, so its edge is recorded as well.
      if (!carried_here.insert(cell).second)
        acc_.diagnostics.push_back(fmt::format(
            "pipeline.workflow.state.{} is carried more than once by one loop; keep one carry edge for the state "
            "cell",
            cell));
      const Value* decl = cells.find(cell);
      if (!decl) {
        acc_.diagnostics.push_back(fmt::format("pipeline.workflow loop carries unknown state cell '{}'", cell));
        continue;
      }
      const std::string& initializer = decl->field(s::kCellInitializer).s;
      CarrySource cs;
      const Value& initial = carry.field(s::kCarryInitial);
      // The carry-in comes from an explicit `initial` if there is one, else from the single source
      // after setup. With no source or several, a diagnostic is added and the initializer stands
      // in so that the walk can go on.
      if (!initial.absent()) {
        cs = {initial.s, CarryInFlag::Initial};
      } else {
        auto it = after_setup.find(cell);
        if (it != after_setup.end() && it->second.size() == 1) {
          const StateSource& src = *it->second.begin();
          // A source counts as the initializer only if it has no writer and bears the
          // initializer's name. A cell carried by an enclosing loop also has no writer, but its
          // source is named after the cell, so it is normally Inferred.
          cs = {src.name, !src.writer && src.name == initializer ? CarryInFlag::Initializer : CarryInFlag::Inferred};
        } else {
          const std::string list = it == after_setup.end() ? std::string("none") : describe_sources(it->second);
          acc_.diagnostics.push_back(fmt::format(
              "pipeline.workflow.state.{} has ambiguous carry-in sources [{}] before loop writer 'loop:{}'; set "
              "'initial' explicitly or join the paths into one binding",
              cell, list, next));
          cs = {initializer, CarryInFlag::Initializer};
        }
      }
      // The key is the pair of cell and next binding for the whole workflow, so two separate loops
      // can collide too. On a collision the later source overwrites the earlier one.
      auto [slot, fresh] = acc_.carry_sources.insert_or_assign({cell, next}, cs);
      (void)slot;
      if (!fresh)
        acc_.diagnostics.push_back(fmt::format(
            "pipeline.workflow.state.{} reuses loop writer 'loop:{}'; each carry edge must have a unique next binding",
            cell, next));
      acc_.carries.push_back({cell, next, cs.source, cs.flag});
      // Inside the body the cell has one source without writers, whatever came before the loop.
      // The writers found for it at the end of the body are then those of the body alone.
      body_entry[cell] = StateSourceSet{StateSource{scope, cell, std::nullopt, {}}};
    }

    const StateSourcesMap body_end = steps(lp.field(s::kLoopSteps), std::move(body_entry), scope);

    // Cells that are not carried keep their sources from before the loop and gain those from its
    // body. If setup leaves init and the body writes kv, the cell leaves the loop with both and is
    // ambiguous for later readers.
    StateSourcesMap result = after_setup;
    for (const auto& [cell, set] : body_end) {
      if (carried_here.count(cell)) continue;
      result[cell].insert(set.begin(), set.end());
    }
    for (const Value& carry : carried.items) {
      const std::string& cell = carry.field(s::kCarryCell).s;
      const std::string& next = carry.field(s::kCarryNext).s;
      // After the loop a carried cell has a single source again, written by "loop:" plus the next
      // binding. The body's writers stay attached to it through writers_of().
      StateWriter w{fmt::format("loop:{}", next), cell, std::nullopt, std::nullopt};
      result[cell] = StateSourceSet{StateSource{scope, cell, std::move(w), writers_of(body_end, cell)}};
    }
    return result;
  }

  StateSourcesMap branch(const Value& br, StateSourcesMap in, const SourceScope& scope) {
    // The number is taken before the arms are walked, so a nested branch gets a higher one and its
    // sources are not mistaken for this branch's own.
    const std::uint32_t number = acc_.branches++;
    const Value& cases = br.field(s::kBranchCases);
    const Value& def = br.field(s::kBranchDefault);
    const bool has_default = !def.absent();
    const Value& cells = wf_.field(s::kWorkflowState);
    // A cell no arm reads or writes keeps its sources across the branch, so
    // the arms run on the cells they touch only (a branch without arms can
    // still retarget every ambiguous cell through its one output).
    const bool armless = cases.keys.empty() && !has_default;
    std::set<std::string> touched;
    if (armless) {
      touched.insert(cells.keys.begin(), cells.keys.end());
    } else {
      for (const Value& c : cases.items) touched_cells(c, touched);
      if (has_default) touched_cells(def, touched);
    }
    // Each arm gets its own copy, so a write in one arm cannot leak into the next. The set yields
    // names in order, which suits the hint at the end of the map.
    auto arm_input = [&] {
      StateSourcesMap m;
      for (const std::string& cell : touched)
        if (auto it = in.find(cell); it != in.end()) m.emplace_hint(m.end(), cell, it->second);
      return m;
    };
    std::vector<StateSourcesMap> arms;  // the cases in name order, then the default or fall-through arm
    // The arm number is the case index, and the default takes the next one: with two cases, the
    // default is arm 2.
    for (std::size_t k = 0; k < cases.keys.size(); ++k)
      arms.push_back(step(cases.items[k], arm_input(), SourceScope{number, static_cast<std::uint32_t>(k)}));
    if (has_default) {
      arms.push_back(step(def, arm_input(), SourceScope{number, static_cast<std::uint32_t>(cases.keys.size())}));
    } else {
      // The fall-through arm keeps the incoming sources, so a cell written in only some cases
      // still joins with its old value.
      arms.push_back(arm_input());
    }

    const Value& outputs = br.field(s::kBranchOutputs);
    // This empties `in`, so arm_input() must not be called beyond this point.
    StateSourcesMap result = std::move(in);
    for (const std::string& cell : touched) {
      if (!cells.find(cell)) continue;
      StateSourceSet united;
      for (const StateSourcesMap& arm : arms) {
        auto it = arm.find(cell);
        if (it != arm.end()) united.insert(it->second.begin(), it->second.end());
      }
      // Nothing needs joining when no arm has a source, or when all of them agree on one made
      // outside this branch. In branch 0, an untouched initializer is settled, but a lone source
      // stamped with branch 0 is not.
      const bool settled =
          united.empty() || (united.size() == 1 && united.begin()->scope.branch != std::optional<std::uint32_t>(number));
      if (!settled) {
        auto single_named = [&](const StateSourcesMap& arm, const std::string& binding) {
          auto it = arm.find(cell);
          return it != arm.end() && it->second.size() == 1 && it->second.begin()->name == binding;
        };
        const std::string* chosen = nullptr;
        std::size_t qualifying = 0;
        // An output fits if, for each case and for the default if present, the binding it names is
        // that arm's only source of the cell. If case k leaves a1 and the default leaves b1, an
        // output mapping k to a1 and default to b1 fits.
        for (std::size_t o = 0; o < outputs.keys.size(); ++o) {
          const Value& out = outputs.items[o];
          const Value& out_cases = out.field(s::kBranchOutputCases);
          bool ok = true;
          for (std::size_t k = 0; ok && k < cases.keys.size(); ++k) {
            const Value* b = out_cases.find(cases.keys[k]);
            ok = b && single_named(arms[k], b->s);
          }
          if (ok && has_default) {
            const Value& b = out.field(s::kBranchOutputDefault);
            ok = !b.absent() && single_named(arms.back(), b.s);
          }
          if (ok) {
            ++qualifying;
            chosen = &outputs.keys[o];
          }
        }
        // Only a unique fit gives the cell one joined source, which keeps the writers of every
        // arm. With no fit or more than one, the union stays and the cell remains ambiguous.
        if (qualifying == 1) {
          std::set<StateWriter> writers;
          for (const StateSource& src : united) writers.insert(src.writers.begin(), src.writers.end());
          StateWriter w{fmt::format("branch:{}", *chosen), *chosen, std::nullopt, std::nullopt};
          // The branch-output source lives where the branch itself sits.
          result[cell] = StateSourceSet{StateSource{scope, *chosen, std::move(w), std::move(writers)}};
          continue;
        }
      }
      // Skipping here avoids adding an empty entry for a cell that had no source before the branch
      // or in its arms.
      if (united.empty() && !result.count(cell)) continue;
      result[cell] = std::move(united);
    }
    return result;
  }

  // Indexes of the state cells with an alias for `cname` in their own service
  // group, in cell name order; computed once per component.
  const std::vector<std::size_t>& aliased_cells(const std::string& cname) {
    // The empty entry is made first, so a component without aliases is cached too. Map nodes do
    // not move, so a returned reference stays valid while other components are added.
    auto [it, fresh] = aliased_.try_emplace(cname);
    if (!fresh) return it->second;
    const Value* groups = state_groups(wf_);
    const Value& cells = wf_.field(s::kWorkflowState);
    if (!groups) return it->second;
    // Names are collected from every group first, since a group may list cells that belong
    // elsewhere. The test below keeps only cells whose own service group has the alias.
    std::set<std::string_view> names;
    for (const Value& group : groups->items)
      if (const Value* aliases = group.field(s::kGroupPorts).find(cname))
        names.insert(aliases->keys.begin(), aliases->keys.end());
    for (std::string_view name : names) {
      const Value* decl = cells.find(name);
      // find() points into the items array, so the pointer difference is the index, which is valid
      // for the parallel keys as well.
      if (decl && cell_alias(*groups, *decl, cname, name))
        it->second.push_back(static_cast<std::size_t>(decl - cells.items.data()));
    }
    return it->second;
  }

  // Every cell that `step` or a step below it reads or writes.
  void touched_cells(const Value& step, std::set<std::string>& out) {
    const Value& body = step_payload(step);
    switch (step.variant) {
      case s::kStepSequence:
        for (const Value& st : body.field(0).items) touched_cells(st, out);
        break;
      case s::kStepInvoke:
        // Counts every aliased cell, even if this invocation leaves the alias's ports unbound.
        // Such a cell passes through the arms unchanged, so the excess costs only copying.
        for (std::size_t k : aliased_cells(body.field(s::kInvokeComponent).s))
          out.insert(wf_.field(s::kWorkflowState).keys[k]);
        break;
      case s::kStepLoop:
        for (const Value& carry : body.field(s::kLoopCarried).items) out.insert(carry.field(s::kCarryCell).s);
        for (const Value& st : body.field(s::kLoopSetup).items) touched_cells(st, out);
        for (const Value& st : body.field(s::kLoopSteps).items) touched_cells(st, out);
        break;
      case s::kStepBranch:
        for (const Value& c : body.field(s::kBranchCases).items) touched_cells(c, out);
        if (!body.field(s::kBranchDefault).absent()) touched_cells(body.field(s::kBranchDefault), out);
        break;
      default: break;  // emit
    }
  }

 private:
  const Value& wf_;
  Accumulator& acc_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> aliased_;
};

}  // namespace

WorkflowInvocationIndex index_workflow_invocations(const Value& workflow) {
  WorkflowInvocationIndex idx;
  const Value& cells = workflow.field(s::kWorkflowState);
  const Value& steps = workflow.field(s::kWorkflowSteps);
  const PortBindings bindings(steps);
  const CellAliases aliases(state_groups(workflow));
  const Value& components = workflow.field(s::kWorkflowComponents);
  const Value* groups = state_groups(workflow);

  // Each cell starts with one source that has no writer and is named after its initializer; the
  // loop carry logic recognizes it by exactly these two traits.
  StateSourcesMap sources;
  for (std::size_t k = 0; k < cells.keys.size(); ++k)
    sources[cells.keys[k]] = StateSourceSet{StateSource{{}, cells.items[k].field(s::kCellInitializer).s, {}, {}}};

  Accumulator acc;
  Walk walk(workflow, acc);
  for (const Value& st : steps.items) sources = walk.step(st, std::move(sources), SourceScope{});
  idx.final_sources = std::move(sources);
  idx.diagnostics = std::move(acc.diagnostics);
  idx.carry_sources = std::move(acc.carry_sources);

  // These facts must be in place before the cells are processed, because each cell copies the
  // facts of its group.
  if (groups) {
    for (std::size_t g = 0; g < groups->keys.size(); ++g) {
      const Value& grp = groups->items[g];
      GroupFacts f;
      f.kind = grp.field(s::kGroupKind).variant;
      f.layout = grp.field(s::kGroupLayout).s;
      f.aliasing = grp.field(s::kGroupAliasing).variant;
      if (!grp.field(s::kGroupUpdate).absent()) f.update = grp.field(s::kGroupUpdate).variant;
      idx.group_facts.emplace(groups->keys[g], std::move(f));
    }
  }

  for (std::size_t k = 0; k < cells.keys.size(); ++k) {
    const std::string& name = cells.keys[k];
    const Value& cell = cells.items[k];
    StateCellEntry e;
    e.name = name;
    e.contract = cell.field(s::kCellContract);
    e.initializer = cell.field(s::kCellInitializer).s;
    e.semantic = cell.field(s::kCellClass).variant == 0;
    e.session = cell.field(s::kCellScope).variant == s::kStateScopeSession;
    e.management = static_cast<std::uint8_t>(cell.field(s::kCellManagement).variant);
    e.recurrence = static_cast<std::uint8_t>(cell.field(s::kCellRecurrence).variant);
    const Value& lease = cell.field(s::kCellSession);
    const Value* continuation =
        lease.absent() || lease.field(s::kLeaseContinuation).absent() ? nullptr : &lease.field(s::kLeaseContinuation);
    e.continuation = continuation != nullptr;

    // Loop carries are listed before port readers and writers. An edge that feeds the cell from x
    // and continues with n adds a reader of x and a writer "loop:n".
    for (const LoopCarryRecord& c : acc.carries) {
      if (c.cell != name) continue;
      e.readers.push_back(StateReader::loop_carry(c.source));
      e.writers.push_back(StateWriter{fmt::format("loop:{}", c.next), name, std::nullopt, std::nullopt});
    }

    const Value& group_name = cell.field(s::kCellServiceGroup);
    if (!group_name.absent()) {
      auto gf = idx.group_facts.find(group_name.s);
      if (gf != idx.group_facts.end()) e.group = gf->second;
    }
    const Value* grp = groups && !group_name.absent() ? groups->find(group_name.s) : nullptr;
    if (grp) {
      const Value& reuse = grp->field(s::kGroupReuse);
      e.prefix_reusable = reuse.field(s::kPrefixReusable).b;
      e.evictable_prefix = reuse.field(s::kEvictablePrefix).b;
      const Value& update = grp->field(s::kGroupUpdate);
      // A group without an update mode gives code 1 here, while the optional in its group facts
      // stays unset.
      e.update_code = update.absent() ? 1 : static_cast<std::uint8_t>(update.variant);
      // These lists come from declared aliases and all invocations in the tree, not from the
      // walked sources. They therefore include writes that a later step replaces. An alias without
      // an output port adds readers only.
      for (const auto& [comp, alias] : aliases.of(group_name.s, name)) {
        const std::string& in_port = alias->field(s::kAliasInput).s;
        for (const std::string& b : bindings.of(comp, in_port))
          e.readers.push_back(StateReader::component_port(std::string(comp), in_port, b));
        const Value& out_port = alias->field(s::kAliasOutput);
        if (out_port.absent()) continue;
        for (const std::string& b : bindings.of(comp, out_port.s))
          e.writers.push_back(invocation_writer(std::string(comp), out_port.s, b));
      }
    }

    // There is a final writer only if one source remains at the end and something wrote it. A
    // branch writer is not produced by the steps above, so it is added to the list here; the name
    // test keeps loop and invocation writers from being listed twice.
    std::optional<StateWriter> final_source_writer;
    auto fs = idx.final_sources.find(name);
    if (fs != idx.final_sources.end() && fs->second.size() == 1 && fs->second.begin()->writer) {
      final_source_writer = *fs->second.begin()->writer;
      bool listed = false;
      for (const StateWriter& w : e.writers) listed = listed || w.name == final_source_writer->name;
      if (!listed) e.writers.push_back(*final_source_writer);
    }
    // A continuation takes precedence: its token output is the final writer even when the walk
    // found another one.
    if (continuation) {
      e.final_writer = ContinuationOutput{continuation->items[0].field(1).s /* tokens_output */};
    } else if (final_source_writer) {
      e.final_writer = *final_source_writer;
    }

    bool token_context = false, grammar = false;
    // Notes whether a component that reads or writes the cell has one of two known contract ids.
    // Undeclared components and those without a contract have no effect, and a flag once set stays
    // set.
    auto note = [&](const std::string& comp) {
      const Value* c = components.find(comp);
      if (!c) return;
      const Value& contract = c->field(s::kComponentContractKey);
      if (contract.absent()) return;
      const std::string& id = contract.field(s::kContractId).s;
      token_context = token_context || id == "corvane.token-context";
      grammar = grammar || id == "corvane.grammar-guidance";
    };
    for (const StateReader& r : e.readers)
      if (r.kind == StateReader::Kind::ComponentPort) note(r.component);
    for (const StateWriter& w : e.writers)
      if (w.component) note(*w.component);
    // The order decides the role when several apply: a cell in a recurrent group that a
    // token-context component reads becomes TokenContext, not Recurrent. The group kind matters
    // only when neither contract id was seen.
    if (continuation) {
      e.role = StateRole::Continuation;
    } else if (token_context) {
      e.role = StateRole::TokenContext;
    } else if (grammar) {
      e.role = StateRole::GrammarGuidance;
    } else if (!e.group) {
      e.role = StateRole::Other;
    } else {
      switch (e.group->kind) {
        case 4: e.role = StateRole::Recurrent; break;        // recurrent
        case 5: case 6: e.role = StateRole::Other; break;    // cross attention, encoder
        default: e.role = StateRole::AttentionKv; break;     // the attention kinds
      }
    }
    idx.state_cells.emplace(name, std::move(e));
  }
  return idx;
}

}  // namespace corvane::metadata
