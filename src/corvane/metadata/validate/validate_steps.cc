// The SSA and effect-token walk over the lowered step tree: every value is
// defined once before it is read, every invocation binds its component's
// ports, every effect is threaded linearly, and loops and branches publish
// only what their carries, outputs and merges declare.
#include <fmt/format.h>

#include <algorithm>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Walks the lowered step tree in order and appends a message for each broken rule, carrying on
// afterwards so that one run reports many problems. Walker dispatches each node to the visit
// overload for its kind, and a WalkScope carries what is known so far: defined values, their
// contracts, the current token of each effect and the tokens already produced. Lookups climb from
// a scope to its parents, while new definitions and token moves are written to the scope in hand.
// Loop bodies and branch cases therefore run in child scopes, and the loop or branch then copies
// its declared results into the enclosing scope.
const char* const kModeNames[] = {"Replace", "Append", "Event", "Retract", "Finalize"};

const Value* contract_of(const WalkScope& scope, const std::string& name) {
  return scope.contract(name);
}

std::size_t rank(const Value& contract) { return contract.field(kContractShape).items.size(); }

// Stores a borrowed pointer into the workflow or the step tree, so both must outlive the scope.
// Only this scope's entry is replaced; one in a parent stays and is shadowed.
void set_contract(WalkScope& scope, const std::string& name, const Value* contract) {
  scope.value_contracts.insert_or_assign(name, contract);
}

std::string debug_token(const std::string* token) {
  return token ? fmt::format("Some(\"{}\")", *token) : std::string("None");
}

// Tells whether a control value can differ from row to row. A scalar and a fixed shape [1] cannot;
// [4], a single dimension that is not fixed, and any shape of rank two or more, even [1, 1], count
// as row-wise.
bool row_wise(const Value& contract) {
  const Value& shape = contract.field(kContractShape);
  if (shape.items.size() >= 2) return true;
  if (shape.items.size() == 1) {
    const Value& dim = shape.items[0];
    return !(dim.variant == kDimFixed && dim.items[0].i == 1);
  }
  return false;
}

bool request_aligned(const Value& contract) {
  auto layout = contract.field(kContractBatchLayout).variant;
  return layout == kLayoutRequestAligned || layout == kLayoutRequestExpanded;
}

// Holds only references to the workflow and the message list plus the version; everything that
// changes during the walk lives in the WalkScope passed along, which is what lets cases be walked
// separately.
struct Walker {
  const Value& wf;
  SchemaVersion version;
  Violations& out;

  void step(const LoweredStep& st, WalkScope& scope, const std::string& path) {
    std::visit([&](const auto& node) { visit(node, scope, path); }, st.node);
  }

  // Reports without defining the name, so each later read of the same missing value is reported
  // again.
  void require(const WalkScope& scope, const std::string& name, std::string_view item) {
    if (!scope.defined(name)) out.push_back(fmt::format("{} references value '{}' before definition", item, name));
  }

  void visit(const LoweredSequence& seq, WalkScope& scope, const std::string& path) {
    // The nodes share one scope, so a node sees what earlier nodes defined but nothing from later
    // ones.
    for (std::size_t i = 0; i < seq.nodes.size(); ++i) step(seq.nodes[i], scope, fmt::format("{}.nodes[{}]", path, i));
    // Only a sequence whose own path ends in .setup may be empty. An empty sequence nested inside
    // a setup has a path such as x.setup.nodes[0] and is still reported.
    if (seq.nodes.empty() && !(path.size() >= 6 && path.ends_with(".setup")))
      out.push_back(fmt::format("{}.nodes must not be empty", path));
  }

  void visit(const LoweredInvoke& inv, WalkScope& scope, const std::string& path) {
    const Value* comp = component(wf, inv.component);
    if (!comp) {
      out.push_back(fmt::format("{} invokes unknown component '{}'", path, inv.component));
      // Leaving here keeps the outputs undefined and the effect tokens unmoved, so later steps
      // that rely on them can be reported too.
      return;
    }
    const Value& ports = comp->field(kComponentPortsKey);
    const Value& in_ports = ports.field(kPortsInputs);
    const Value& out_ports = ports.field(kPortsOutputs);
    // An ONNX component that declares no ports at all gives nothing to compare against, so unknown
    // and missing ports are not reported for it. Its values must still be defined before use, and
    // its effects are still threaded.
    const bool checked = !(comp->field(kComponentImplementation).variant == kImplOnnx && in_ports.keys.empty() &&
                           out_ports.keys.empty());
    // Inputs are resolved before outputs are defined; in the other order an invocation could read
    // its own result without a report.
    for (const auto& [port, value] : inv.inputs) {
      const Value* declared = in_ports.find(port);
      if (checked && !declared) out.push_back(fmt::format("{}.inputs has unknown port '{}'", path, port));
      std::string item = fmt::format("{}.inputs.{}", path, port);
      require(scope, value, item);
      // Needs a contract on both sides; a value without one is checked for definition only.
      if (const Value* c = contract_of(scope, value); c && declared) check_contract_transfer(*c, *declared, item, out);
    }
    if (checked)
      for (std::size_t k = 0; k < in_ports.keys.size(); ++k)
        if (!in_ports.items[k].field(kContractOptional).b && !inv.inputs.count(in_ports.keys[k]))
          out.push_back(fmt::format("{}.inputs is missing port '{}'", path, in_ports.keys[k]));
    for (const auto& [port, value] : inv.outputs) {
      const Value* declared = out_ports.find(port);
      if (checked && !declared) out.push_back(fmt::format("{}.outputs has unknown port '{}'", path, port));
      define_value(value, scope, fmt::format("{}.outputs.{}", path, port));
      // The value takes the contract of the port that produced it, which is what later consumers
      // are compared with. An undeclared port records none.
      if (declared) set_contract(scope, value, declared);
    }
    if (checked)
      for (std::size_t k = 0; k < out_ports.keys.size(); ++k)
        if (!out_ports.items[k].field(kContractOptional).b && !inv.outputs.count(out_ports.keys[k]))
          out.push_back(fmt::format("{}.outputs is missing port '{}'", path, out_ports.keys[k]));
    // Each effect the component declares must have a transition in the invocation, otherwise the
    // token chain would not show that the effect took place.
    for (const Value& effect : comp->field(kComponentEffects).items)
      if (!inv.effects.count(effect.s))
        out.push_back(fmt::format("{}.effects is missing declared effect '{}'", path, effect.s));
    for (const auto& [effect, t] : inv.effects)
      apply_effect_transition(effect, t, scope, fmt::format("{}.effects.{}", path, effect), out);
  }

  void visit(const LoweredTransfer& tr, WalkScope& scope, const std::string& path) {
    require(scope, tr.input, path + ".input");
    define_value(tr.output, scope, path + ".output");
    // A transfer keeps the contract of its input. If the input has none, the output has none
    // either and later contract checks on it are skipped.
    if (const Value* c = contract_of(scope, tr.input)) set_contract(scope, tr.output, c);
  }

  void visit(const LoweredIsland&, WalkScope&, const std::string&) {}

  void visit(const LoweredEmit& em, WalkScope& scope, const std::string& path) {
    // Modes 0 to 2, Replace, Append and Event, carry a value; 3 and 4, Retract and Finalize, do
    // not. The mode also indexes kModeNames, so it must stay within 0 to 4.
    const bool payload = em.mode <= 2;
    const Value* value_contract = payload ? contract_of(scope, em.value) : nullptr;
    if (payload) {
      require(scope, em.value, path + ".value");
      if (value_contract) {
        const std::size_t r = rank(*value_contract);
        if (em.axis && *em.axis >= r) {
          // From schema version 1.1 on, an emission that appends or has a valid length must name
          // its axis once the value has rank 4 or more. An Append of a rank-4 value without an
          // axis is reported under 1.1 but accepted under 1.0, and a rank-3 value is accepted
          // under both.
          out.push_back(fmt::format("{}.axis is {}, outside the rank {} of value it emits", path, *em.axis, r));
        } else if (!em.axis && (version.major > 1 || (version.major == 1 && version.minor >= 1)) &&
                   (em.valid_length || em.mode == 1) && r >= 4) {
          out.push_back(fmt::format(
              "{} grows a rank-{} output but names no axis; the default final axis is a spatial extent for a value "
              "of this rank, so the axis it grows along must be stated",
              path, r));
        }
      }
    } else if (!em.value.empty()) {
      out.push_back(fmt::format("{}.value names '{}', but {} carries no payload; remove `value` from this control "
                                "publication",
                                path, em.value, kModeNames[em.mode]));
    }
    // These stay null when the control is not given or has no known contract, which turns off the
    // row-wise checks further down.
    const Value* when_contract = nullptr;
    const Value* length_contract = nullptr;
    if (em.when) {
      require(scope, *em.when, path + ".when");
      if ((when_contract = contract_of(scope, *em.when))) check_bool_control(*when_contract, path + ".when", out);
    }
    if (em.valid_length) {
      require(scope, *em.valid_length, path + ".valid_length");
      if ((length_contract = contract_of(scope, *em.valid_length)))
        check_row_integer_control(*length_contract, path + ".valid_length", out);
    }
    // A control publication is not looked up, so it never names an aligned value.
    const Value* aligned = payload ? value_contract : contract_of(scope, em.value);
    // A payload whose contract is unknown counts as unaligned here, so a row-wise when or
    // valid_length beside it is reported.
    if (!(aligned && request_aligned(*aligned))) {
      if (when_contract && row_wise(*when_contract))
        out.push_back(fmt::format("{}.when is row-wise but {}.value declares no request_aligned batch_layout", path,
                                  path));
      if (length_contract && row_wise(*length_contract))
        out.push_back(fmt::format("{}.valid_length is row-wise but {}.value declares no request_aligned batch_layout",
                                  path, path));
    }
    if (const Value* output = wf.field(kWorkflowOutputs).find(em.output)) {
      if (payload && value_contract) {
        const Value& oc = output->field(kOutputContract);
        // With a valid length the value is compared as a prefix of the output rather than by the
        // ordinary contract transfer.
        if (em.valid_length) check_prefix_emission(*value_contract, oc, path + ".output", out);
        else check_contract_transfer(*value_contract, oc, path + ".output", out);
      }
    } else {
      out.push_back(fmt::format("{} emits undeclared output '{}'", path, em.output));
    }
    // Runs even when the output is undeclared, so the effect chain moves on and later steps are
    // compared with the token this step declares.
    apply_effect_transition(em.effect_name, em.effect, scope, path + ".effect", out);
  }

  void visit(const LoweredLoop& lp, WalkScope& scope, const std::string& path) {
    const Value& cells = wf.field(kWorkflowState);
    // The setup runs in the enclosing scope, so its values are visible to max_iterations, to the
    // carries and to the steps after the loop.
    step(*lp.setup, scope, path + ".setup");
    require(scope, lp.max_iterations, path + ".max_iterations");
    if (const Value* c = contract_of(scope, lp.max_iterations))
      check_static_integer_control(*c, path + ".max_iterations", out);

    WalkScope inner;
    // The parent link lets the body read enclosing values, while its own definitions disappear
    // with inner. Tokens made in the body are recorded outside instead, so they cannot be produced
    // a second time after the loop.
    inner.parent = &scope;
    inner.produced_into = &scope;  // the loop shares the enclosing produced set
    // Each loop effect uses four tokens. With t0 current outside, incoming is t0, the body starts
    // at body_input t1 and must end at body_output t2, and the enclosing scope moves on to
    // produces t3.
    for (const auto& [effect, le] : lp.effects) {
      const std::string* current = scope.token(effect);
      if (!current)
        out.push_back(fmt::format("{}.effects.{} references undeclared effect", path, effect));
      else if (*current != le.incoming)
        out.push_back(fmt::format("{}.effects.{} consumes '{}', but the incoming token is '{}'", path, effect,
                                  le.incoming, *current));
      if (!scope.produce(le.body_input))
        out.push_back(fmt::format("{}.effects.{}.body_input '{}' is already produced", path, effect, le.body_input));
      // Seeds the token the body starts from. The carried read effects below consume from inner,
      // so this must come before them.
      inner.current_tokens[effect] = le.body_input;
    }
    if (lp.iteration) {
      const Value& c = *lp.iteration->contract;
      if (c.field(kContractDtype).s != "int64" || rank(c) > 1)
        out.push_back(fmt::format("{}.iteration must declare int64 rank 0 or rank 1, got {} rank {}", path,
                                  c.field(kContractDtype).s, rank(c)));
      // Defined in inner, so the iteration value is visible in the body but not after the loop. A
      // name already used in an enclosing scope is reported as a redefinition.
      define_value(lp.iteration->name, inner, path + ".iteration");
      set_contract(inner, lp.iteration->name, &c);
    }
    for (const WorkflowLoopCarry& carry : lp.carried) {
      const Value* cell = cells.find(carry.cell);
      if (!cell) {
        out.push_back(fmt::format("{}.carried references unknown cell '{}'", path, carry.cell));
        // An unknown cell has no contract or recurrence to check, and its body_input stays
        // undefined, so reads of it in the body can be reported as well.
        continue;
      }
      const Value& recurrence = cell->field(kCellRecurrence);
      // Recurrence operands are looked up in the enclosing scope, so they must exist before the
      // loop starts and cannot come from its body.
      auto operand = [&](const std::string& value, const char* role) {
        std::string item = fmt::format("{}.carried.{}.recurrence.{}", path, carry.cell, role);
        require(scope, value, item);
        if (const Value* c = contract_of(scope, value)) check_static_integer_control(*c, item, out);
      };
      // The payload layout depends on the kind: a growing cell keeps its increment in field 1 and
      // its max in field 2, whereas a bounded cell has no increment and keeps max in field 1.
      if (recurrence.variant == kRecurrenceGrowing) {
        operand(recurrence.items[0].field(1).s, "increment");
        operand(recurrence.items[0].field(2).s, "max");
      } else if (recurrence.variant == kRecurrenceBounded) {
        operand(recurrence.items[0].field(1).s, "max");
      }
      const Value& cell_contract = cell->field(kCellContract);
      auto entering = [&](const std::string& value, const std::string& item) {
        require(scope, value, item);
        if (const Value* c = contract_of(scope, value))
          check_state_contract(*c, cell_contract, recurrence, false, item, out);
      };
      entering(cell->field(kCellInitializer).s, path + ".carried.initializer");
      entering(carry.current, path + ".carried.current");
      inner.defined_values.insert(carry.body_input);
      // The body sees the cell's declared contract, not that of the value entering the first
      // iteration, because later iterations are fed from the body's own output.
      set_contract(inner, carry.body_input, &cell_contract);
      apply_effect_transition("state:" + carry.cell, carry.read_effect, inner, path + ".carried.read_effect", out);
    }
    // Checked before the body is walked, so the condition may use the iteration value, carried
    // inputs and enclosing values, but nothing the body defines.
    require(inner, lp.continue_when, path + ".continue_when");
    if (const Value* c = contract_of(inner, lp.continue_when)) check_bool_control(*c, path + ".continue_when", out);

    step(*lp.body, inner, path + ".body");

    // The `next` names join the enclosing scope once the loop scope is done
    // reading through it.
    std::vector<std::pair<std::string, const Value*>> published;
    for (const WorkflowLoopCarry& carry : lp.carried) {
      const std::string item = path + ".carried.body_output";
      require(inner, carry.body_output, item);
      const Value* c = contract_of(inner, carry.body_output);
      if (const Value* cell = cells.find(carry.cell); c && cell)
        check_state_contract(*c, cell->field(kCellContract), cell->field(kCellRecurrence), true, item, out);
      apply_effect_transition("state:" + carry.cell, carry.write_effect, inner, path + ".carried.write_effect", out);
      // Names waiting in published are not in scope yet, so they are searched separately;
      // otherwise two carries with the same next name would go unnoticed.
      const bool again = scope.defined(carry.next) ||
                         std::any_of(published.begin(), published.end(), [&](const auto& p) { return p.first == carry.next; });
      if (again) out.push_back(fmt::format("{}.carried.next redefines SSA value '{}'", path, carry.next));
      published.emplace_back(carry.next, c);
    }
    // Must follow the carry checks, since inner reads through scope: published earlier, a next
    // name could satisfy the definition check of a body_output.
    publish(scope, published);
    // Since inner was seeded with body_input, a loop whose steps never touch the effect must
    // declare a body_output equal to its body_input.
    for (const auto& [effect, le] : lp.effects) {
      const std::string* last = inner.token(effect);
      if (!last || *last != le.body_output)
        out.push_back(fmt::format("{}.effects.{} body produces '{}', but the final body token is {}", path, effect,
                                  le.body_output, debug_token(last)));
      if (!scope.produce(le.produces))
        out.push_back(fmt::format("{}.effects.{}.produces '{}' is already produced", path, effect, le.produces));
      scope.current_tokens[effect] = le.produces;
    }
  }

  void visit(const LoweredBranch& br, WalkScope& scope, const std::string& path) {
    const std::string pred_path = path + ".predicate";
    require(scope, br.predicate, pred_path);
    if (const Value* c = contract_of(scope, br.predicate)) {
      const std::string& dtype = c->field(kContractDtype).s;
      if (dtype != "bool" && !is_integer_dtype(dtype))
        out.push_back(fmt::format("{} must have a bool or integer dtype", pred_path));
      const Value& shape = c->field(kContractShape);
      // Accepts a scalar or exactly the fixed shape [1]. A shape of [2], or of one dimension that
      // is not fixed, is reported because the predicate picks one case for the whole step.
      if (shape.items.size() > 1)
        out.push_back(fmt::format("{} must be a scalar or rank-one broadcast tensor", pred_path));
      else if (shape.items.size() == 1 && !(shape.items[0].variant == kDimFixed && shape.items[0].items[0].i == 1))
        out.push_back(fmt::format("{} rank-one predicate contract must have static shape [1]", pred_path));
    }
    if (br.cases.empty()) out.push_back(fmt::format("{}.cases must not be empty", path));

    // Unlike a loop scope, a case scope does not pass its produced tokens outward. Two cases may
    // therefore produce the same token name, though neither may reuse one from an enclosing scope.
    auto case_scope = [&] {
      WalkScope s;
      s.parent = &scope;
      return s;
    };
    // The finished case scopes are kept because outputs, effect successors and unmerged changes
    // are all checked against the state in which each case ended.
    std::map<std::string, WalkScope> finals;
    for (const auto& [name, arm] : br.cases) {
      WalkScope s = case_scope();
      step(*arm, s, fmt::format("{}.cases.{}", path, name));
      finals.emplace(name, std::move(s));
    }
    std::optional<WalkScope> default_final;
    if (br.default_step) {
      default_final = case_scope();
      step(*br.default_step, *default_final, path + ".default");
    }

    const Value& cells = wf.field(kWorkflowState);
    auto session_cell = [&](const std::string& cell) {
      const Value* decl = cells.find(cell);
      return decl && decl->field(kCellScope).variant == kStateScopeSession;
    };
    // Case values vanish with their scope, so a session cell's new value must leave through an
    // output. If case a updates cell c to v2, some output must map case a to v2.
    for (const auto& [name, arm] : br.cases)
      for (const auto& [cell, value] : collect_state_updates(*arm)) {
        if (!session_cell(cell)) continue;
        bool exported = false;
        for (const auto& [o, bo] : br.outputs)
          if (auto it = bo.cases.find(name); it != bo.cases.end() && it->second == value) exported = true;
        if (!exported)
          out.push_back(fmt::format(
              "{}.cases.{} updates session state '{}' to '{}' without exporting it through a branch output", path,
              name, cell, value));
      }
    if (br.default_step)
      for (const auto& [cell, value] : collect_state_updates(*br.default_step)) {
        if (!session_cell(cell)) continue;
        bool exported = false;
        for (const auto& [o, bo] : br.outputs)
          if (bo.default_value == value) exported = true;
        if (!exported)
          out.push_back(fmt::format(
              "{}.default updates session state '{}' to '{}' without exporting it through a branch output", path,
              cell, value));
      }

    // Output names join the enclosing scope after the case scopes, which
    // read through it, are done.
    std::vector<std::pair<std::string, const Value*>> published;
    for (const auto& [oname, bo] : br.outputs) {
      for (const auto& [name, arm] : br.cases)
        if (!bo.cases.count(name)) out.push_back(fmt::format("{}.outputs.{} has no value for case '{}'", path, oname, name));
      for (const auto& [name, value] : bo.cases)
        if (!br.cases.count(name))
          out.push_back(fmt::format("{}.outputs.{} references unknown case '{}'", path, oname, name));
      if (bool(br.default_step) != bo.default_value.has_value())
        out.push_back(fmt::format("{}.outputs.{} must map the default branch exactly when one is declared", path, oname));
      // The first mapped value with a known contract becomes the reference, and the others are
      // compared with it, the default last. The output is published with that contract, or with
      // none if no case supplies one.
      const Value* reference = nullptr;
      auto join = [&](const WalkScope& s, const std::string& value, const std::string& item) {
        require(s, value, item);
        if (const Value* c = contract_of(s, value)) {
          if (!reference) reference = c;
          else check_contract_transfer(*c, *reference, item, out);
        }
      };
      for (const auto& [name, value] : bo.cases)
        if (auto f = finals.find(name); f != finals.end())
          join(f->second, value, fmt::format("{}.outputs.{}.cases.{}", path, oname, name));
      if (default_final && bo.default_value)
        join(*default_final, *bo.default_value, fmt::format("{}.outputs.{}.default", path, oname));
      // Covers names already visible as well as outputs of this same branch, which are still
      // waiting in published.
      const bool again = scope.defined(oname) ||
                         std::any_of(published.begin(), published.end(), [&](const auto& p) { return p.first == oname; });
      if (again) out.push_back(fmt::format("{}.outputs.{} redefines SSA value '{}'", path, oname, oname));
      published.emplace_back(oname, reference);
    }

    std::set<std::string> joined;  // recorded once the case scopes are gone
    for (const auto& [effect, m] : br.effects) {
      const std::string* current = scope.token(effect);
      if (!current)
        out.push_back(fmt::format("{}.effects.{} references undeclared effect", path, effect));
      else if (*current != m.incoming)
        out.push_back(fmt::format("{}.effects.{} consumes '{}', but the incoming token is '{}'", path, effect,
                                  m.incoming, *current));
      for (const auto& [name, arm] : br.cases)
        if (!m.cases.count(name))
          out.push_back(fmt::format("{}.effects.{} has no successor for case '{}'", path, effect, name));
      for (const auto& [name, token] : m.cases)
        if (!br.cases.count(name))
          out.push_back(fmt::format("{}.effects.{} references unknown case '{}'", path, effect, name));
      if (bool(br.default_step) != m.default_token.has_value())
        out.push_back(fmt::format("{}.effects.{} must map the default branch exactly when one is declared", path, effect));
      for (const auto& [name, token] : m.cases)
        if (auto f = finals.find(name); f != finals.end()) {
          // A case that leaves the effect alone yields the enclosing token here, so its declared
          // successor must be the incoming one. This lookup has to come before the enclosing token
          // is replaced at the end of the iteration.
          const std::string* t = f->second.token(effect);
          if (!t || *t != token)
            out.push_back(fmt::format("{}.effects.{}.cases.{} declares successor '{}', but the case produces {}", path,
                                      effect, name, token, debug_token(t)));
        }
      if (default_final && m.default_token) {
        const std::string* t = default_final->token(effect);
        if (!t || *t != *m.default_token)
          out.push_back(fmt::format("{}.effects.{}.default declares successor '{}', but the default produces {}", path,
                                    effect, *m.default_token, debug_token(t)));
      }
      // The joined token must be new: it may equal neither a declared successor nor any token
      // produced inside a case, even one that was consumed again before the case ended.
      bool clash = m.default_token == m.produces;
      for (const auto& [name, token] : m.cases) clash = clash || token == m.produces;
      for (const auto& [name, f] : finals) clash = clash || f.produced(m.produces);
      if (default_final) clash = clash || default_final->produced(m.produces);
      if (clash)
        out.push_back(fmt::format("{}.effects.{} joined successor '{}' must be distinct from every case-local successor",
                                  path, effect, m.produces));
      // Tokens of earlier merges in this branch are held in joined and not yet in scope, so both
      // places are searched.
      if (scope.produced(m.produces) || joined.count(m.produces))
        out.push_back(fmt::format("{}.effects.{} produces duplicate effect token '{}'", path, effect, m.produces));
      joined.insert(m.produces);
      scope.current_tokens[effect] = m.produces;
    }

    auto unmerged = [&](const WalkScope& s, const std::string& where) {
      // Only tokens the case moved can differ: the rest are the enclosing
      // ones from before the branch, and a merge is all that changes those.
      for (const auto& [effect, token] : s.current_tokens) {
        const std::string* now = scope.token(effect);
        // Effects listed in the branch were compared above and have moved to their joined token,
        // so they are exempt. For the others, scope still holds the token from before the branch.
        if ((now && *now == token) || br.effects.count(effect)) continue;
        out.push_back(fmt::format("{} changes effect '{}' without an explicit branch merge", where, effect));
      }
    };
    for (const auto& [name, f] : finals) unmerged(f, fmt::format("{}.cases.{}", path, name));
    if (default_final) unmerged(*default_final, path + ".default");
    finals.clear();
    default_final.reset();
    publish(scope, published);
    // The result is ignored because a duplicate token was already reported when its merge was
    // checked.
    for (const std::string& token : joined) scope.produce(token);
  }

  // Defines names whose redefinition was already reported, with their
  // contracts when known.
  static void publish(WalkScope& scope, const std::vector<std::pair<std::string, const Value*>>& names) {
    // A null contract still defines the name, so later reads pass the definition check and only
    // the contract checks are skipped.
    for (const auto& [name, contract] : names) {
      scope.defined_values.insert(name);
      if (contract) set_contract(scope, name, contract);
    }
  }

  // Looks through the enclosing scopes too, so reusing an outer name inside a loop or case is a
  // redefinition, not shadowing.
  void define_value(const std::string& name, WalkScope& scope, const std::string& item) {
    if (scope.defined(name) || !scope.defined_values.insert(name).second) out.push_back(fmt::format("{} redefines SSA value '{}'", item, name));
  }
};

}  // namespace

// Maps each cell a step updates to the name of the value holding its new state, as seen from
// outside the step. Updates originate in loop carries; sequences and branches only pass them on,
// and other kinds of step return an empty map.
std::map<std::string, std::string> collect_state_updates(const LoweredStep& step) {
  std::map<std::string, std::string> updates;
  if (const auto* seq = std::get_if<LoweredSequence>(&step.node)) {
    for (const LoweredStep& node : seq->nodes)
      for (auto& [cell, value] : collect_state_updates(node)) updates.insert_or_assign(cell, value);
  } else if (const auto* lp = std::get_if<LoweredLoop>(&step.node)) {
    updates = collect_state_updates(*lp->setup);
    // Only the next name is visible after the loop, so the body is not searched. A carry also
    // replaces an update the setup made to the same cell.
    for (const WorkflowLoopCarry& carry : lp->carried) updates.insert_or_assign(carry.cell, carry.next);
  } else if (const auto* br = std::get_if<LoweredBranch>(&step.node)) {
    std::map<std::string, std::map<std::string, std::string>> arms;
    for (const auto& [name, arm] : br->cases) arms.emplace(name, collect_state_updates(*arm));
    std::map<std::string, std::string> def;
    if (br->default_step) def = collect_state_updates(*br->default_step);
    // Finds the cell whose new value has the given name; if several cells share it, the first in
    // name order is returned. The pointer refers into the map passed in, so that map must outlive
    // its use.
    auto first_cell = [](const std::map<std::string, std::string>& u, const std::string& value) -> const std::string* {
      for (const auto& [cell, v] : u)
        if (v == value) return &cell;
      return nullptr;
    };
    for (const auto& [oname, bo] : br->outputs) {
      std::optional<std::string> candidate;
      for (const auto& [name, value] : bo.cases) {
        auto a = arms.find(name);
        const std::string* cell = a == arms.end() ? nullptr : first_cell(a->second, value);
        // A case whose value updates no cell is passed over and does not stop the output from
        // counting as an update.
        if (!cell) continue;
        if (!candidate) candidate = *cell;
        else if (*candidate != *cell) {
          candidate.reset();
          break;
        }
      }
      bool exports = true;
      if (br->default_step && bo.default_value)
        if (const std::string* cell = first_cell(def, *bo.default_value)) {
          if (!candidate) candidate = *cell;
          else if (*candidate != *cell) exports = false;
        }
      // Outside the branch the new state goes by the output's name. If case a updates cell c to v2
      // and output o maps a to v2, the result is c to o, so an enclosing branch must export o.
      if (exports && candidate) updates.insert_or_assign(*candidate, oname);
    }
  }
  return updates;
}

bool WalkScope::defined(std::string_view name) const {
  for (const WalkScope* s = this; s; s = s->parent)
    if (s->defined_values.count(name)) return true;
  return false;
}

// The nearest scope wins, so a contract set in a loop or case hides one recorded further out. Null
// means that no contract is known, not that the value is undefined.
const Value* WalkScope::contract(std::string_view name) const {
  for (const WalkScope* s = this; s; s = s->parent)
    if (auto it = s->value_contracts.find(name); it != s->value_contracts.end()) return it->second;
  return nullptr;
}

// A loop or case that has not moved an effect sees the enclosing token. The pointer refers to the
// stored string, so read it before assigning a new token for that effect.
const std::string* WalkScope::token(std::string_view effect) const {
  for (const WalkScope* s = this; s; s = s->parent)
    if (auto it = s->current_tokens.find(effect); it != s->current_tokens.end()) return &it->second;
  return nullptr;
}

bool WalkScope::produced(std::string_view token) const {
  for (const WalkScope* s = this; s; s = s->parent)
    if (s->produced_tokens.count(token)) return true;
  return false;
}

// Climbs through loop scopes to the scope that keeps the produced set: for a loop inside a branch
// case that is the case scope. A token already known there or in a parent returns false and is not
// recorded again.
bool WalkScope::produce(const std::string& token) {
  WalkScope* home = this;
  while (home->produced_into) home = home->produced_into;
  if (home->produced(token)) return false;
  home->produced_tokens.insert(token);
  return true;
}

// Moves one effect from the token it consumes to the one it produces, in the given scope only; a
// parent keeps its token until a loop or branch publishes a new one.
void apply_effect_transition(const std::string& effect, const EffectTransition& t, WalkScope& scope,
                             std::string_view path, Violations& out) {
  const std::string* current = scope.token(effect);
  if (!current)
    out.push_back(fmt::format("{} references undeclared effect '{}'", path, effect));
  else if (*current != t.consumes)
    out.push_back(fmt::format("{} consumes effect token '{}', but current token is '{}'", path, t.consumes, *current));
  if (!scope.produce(t.produces))
    out.push_back(fmt::format("{} produces duplicate effect token '{}'", path, t.produces));
  // Set even after a mismatch, so the next step is compared with what this one declares and a
  // single break is not repeated along the chain.
  scope.current_tokens[effect] = t.produces;
}

// The caller's scope must already hold the starting token of each effect and the values available
// at entry, since whatever it lacks is reported as undeclared or undefined. After the call it
// holds the names and tokens left at the top level.
void check_workflow_steps(const LoweredStep& step, const Value& workflow, SchemaVersion version, WalkScope& scope,
                          const std::string& path, Violations& out) {
  Walker{workflow, version, out}.step(step, scope, path);
}

}  // namespace corvane::metadata
