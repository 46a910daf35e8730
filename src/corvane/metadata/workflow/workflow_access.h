// Lookups over a read `WorkflowSpecWire` shared by the workflow analyses:
// components and their ports, state service groups and their port aliases,
// and the bindings that invocations give a component's ports.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// The record of a step (the payload of its variant).
inline const Value& step_payload(const Value& step) { return step.items[0]; }

// The declared component, or nullptr.
const Value* component(const Value& workflow, std::string_view name);
// A component's declared input or output port contract, or nullptr.
const Value* input_port(const Value& component, std::string_view port);
const Value* output_port(const Value& component, std::string_view port);
// A component's contract id, or nullptr when it declares no contract.
const std::string* contract_id(const Value& component);
// True when the component declares a contract whose id and version are both
// non-blank.
bool has_versioned_contract(const Value& component);

// `serving.state_service.groups`, or nullptr without `serving`.
const Value* state_groups(const Value& workflow);
// The alias of `cell` for `component_name` in the group that `cell_decl`
// names as its service group, or nullptr.
const Value* cell_alias(const Value& groups, const Value& cell_decl, std::string_view component_name,
                        std::string_view cell);

// For each (group, cell), the aliases that name the cell in that group's
// `ports`, in component name order. Views into the document.
class CellAliases {
 public:
  struct Entry {
    std::string_view component;
    const Value* alias;
  };
  // `groups` is `serving.state_service.groups`, or nullptr.
  explicit CellAliases(const Value* groups);
  const std::vector<Entry>& of(std::string_view group, std::string_view cell) const;

 private:
  std::map<std::pair<std::string_view, std::string_view>, std::vector<Entry>> index_;
};

// The bindings that every invocation in a step tree gives each port of its
// component, in walk order (sequence children, loop setup then body, branch
// cases in name order then default; emits skipped). An invocation binds a
// port from its `inputs` when the port is a key there, else from its
// `outputs`. Built in one walk; lookups are then logarithmic.
class PortBindings {
 public:
  explicit PortBindings(const Value& steps);
  // The bindings of `port` of `component_name`, empty when none.
  const std::vector<std::string>& of(std::string_view component_name, std::string_view port) const;

 private:
  void add_step(const Value& step);
  std::map<std::pair<std::string, std::string>, std::vector<std::string>, std::less<>> bindings_;
};

}  // namespace corvane::metadata
