// The names visible at workflow level with their tensor contracts, and the
// step-tree walks that answer which values steps bind, which state values
// are emitted and what an invocation binds to a port. All of them only read
// the document; names and contracts are views into it, valid while it lives.
//
// Walk order: a list in list order; a sequence walks its steps, a loop its
// setup then its steps, a branch each case in key order then its default.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

using NameSet = std::set<std::string_view, std::less<>>;
using ContractMap = std::map<std::string_view, const Value*, std::less<>>;

struct WorkflowScope {
  NameSet names;
  ContractMap contracts;
};

// Bound names, inputs (and their presence flags), state cells, outputs
// (contract only when not yet mapped), then the contracts of invocation
// outputs, which replace earlier ones.
WorkflowScope collect_workflow_scope(const Value& workflow);

// Adds every name the steps bind: invocation output values, a loop's
// iteration value and carried `next` names, branch output names, emit outputs.
void collect_step_bound_names(const Value& steps, NameSet& names);

// Maps every value an invocation binds to a declared output port of its
// component to that port's contract (later invocations replace earlier ones).
void collect_invocation_output_contracts(const Value& steps, const Value& workflow, ContractMap& contracts);

// Adds the `value` of every emit in `step` and below it that is one of `names`.
void collect_emitted_values(const Value& step, const NameSet& names, NameSet& emitted);

// The value that the first invocation of `component` in `step` and below it
// that binds input `port` binds there.
std::optional<std::string_view> find_invocation_input_binding(const Value& step, std::string_view component,
                                                              std::string_view port);

}  // namespace corvane::metadata
