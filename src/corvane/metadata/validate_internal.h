// The check groups of the workflow validation, one per phase; each appends
// to the violation list and never stops the others.
#pragma once

#include "corvane/metadata/validation.h"

namespace corvane::metadata {

// True when `check_tensor_contract_basics` has nothing to say about the
// contract (callers skip formatting its subject then).
bool tensor_contract_basics_hold(const Value& contract);

// Component names, implementations, port contracts, versioned contracts and
// their bindings, token-context components and built-in adapter actions.
void check_workflow_components(const Value& workflow, Violations& out);

// State cells: contract, session lease, varying axis and service-group binding.
void check_workflow_state_cells(const Value& workflow, Violations& out);

}  // namespace corvane::metadata
