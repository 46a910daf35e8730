// Lookups over a read `WorkflowSpecWire` shared by the workflow analyses:
// components and their ports, state service groups and their port aliases,
// and the bindings that invocations give a component's ports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/value.h"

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

// The bindings of `port` over every invocation of `component_name` in the step
// tree, in walk order (sequence children, loop setup then body, branch cases
// in name order then default; emits skipped). An invocation binds the port
// from its `inputs` when the port is a key there, else from its `outputs`.
std::vector<std::string> port_bindings(const Value& steps, std::string_view component_name, std::string_view port);

}  // namespace corvane::metadata
