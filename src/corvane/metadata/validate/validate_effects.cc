// Component effect domains, the workflow's effect contracts, and the row
// scope of components.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Takes in both layouts that tie rows to requests. The axis comparison further down reads
// items[0].field(0) under this test, so a variant admitted here must keep its axis in that
// position.
bool request_aligned(const Value& contract) {
  const std::uint32_t layout = contract.field(kContractBatchLayout).variant;
  return layout == kLayoutRequestAligned || layout == kLayoutRequestExpanded;
}

}  // namespace

void check_effects_and_row_scope(const Value& workflow, Violations& out) {
  const Value& components = workflow.field(kWorkflowComponents);
  const Value& effects = workflow.field(kWorkflowEffects);
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    for (const Value& effect : components.items[k].field(kComponentEffects).items) {
      // The blank test comes first, so a domain made only of spaces gets one message and isn't
      // also reported as undescribed. The lookup passes the untrimmed text.
      if (support::trim_unicode_space(effect.s).empty())
        out.push_back(fmt::format("workflow component '{}' declares an empty effect domain", components.keys[k]));
      else if (effects.find(effect.s) == nullptr)
        out.push_back(fmt::format(
            "workflow component '{}' declares effect domain '{}' that pipeline.workflow.effects does not describe; "
            "every effect must declare its retry class and speculation safety",
            components.keys[k], effect.s));
    }
  }
  for (std::size_t k = 0; k < effects.items.size(); ++k) {
    if (support::trim_unicode_space(effects.keys[k]).empty())
      out.push_back("pipeline.workflow.effects contains an empty domain name");
    // items[0] is read only once the variant is known to be rewindable, so the order of the two
    // conditions below matters. A blank domain name doesn't skip this test, so one entry can
    // produce two messages.
    const Value& safety = effects.items[k].field(kEffectSpeculationSafety);
    if (safety.variant == kSafetyRewindable && safety.items[0].field(0).u == 0)
      out.push_back(fmt::format(
          "pipeline.workflow.effects.{}.speculation_safety rewindable max_depth must be greater than zero; use kind "
          "'none' to forbid speculation",
          effects.keys[k]));
  }
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    const std::string& name = components.keys[k];
    const Value& component = components.items[k];
    const Value& ports = component.field(kComponentPortsKey);
    const Value& row_scope = component.field(kComponentRowScope);
    // Leaving row_scope out is an error only when the component has a request-aligned port and
    // also holds per-request state. In both cases the loop moves on here, because there is no axis
    // to read.
    if (row_scope.absent()) {
      bool aligned = false;
      // One aligned port on either side is enough to set the flag.
      for (std::size_t m : {std::size_t{kPortsInputs}, std::size_t{kPortsOutputs}})
        for (const Value& port : ports.field(m).items) aligned |= request_aligned(port);
      const bool per_request_state =
          !component.field(kComponentEffects).items.empty() || !component.field(kCacheAffectsState).items.empty();
      if (aligned && per_request_state)
        out.push_back(fmt::format(
            "workflow component '{}' holds per-request state and has request-aligned ports but declares no row_scope; "
            "the runtime cannot compact or release its rows without a declared row axis",
            name));
      continue;
    }
    // The axis is unsigned, so only its upper bound needs a test below.
    const std::uint64_t axis = row_scope.field(kRowAxis).u;
    for (auto [m, word] : {std::pair{std::size_t{kPortsInputs}, "input"}, std::pair{std::size_t{kPortsOutputs}, "output"}}) {
      const Value& map = ports.field(m);
      for (std::size_t p = 0; p < map.items.size(); ++p) {
        const Value& contract = map.items[p];
        const Value& layout = contract.field(kContractBatchLayout);
        // Shared ports are exempt from both axis tests.
        if (layout.variant == kLayoutShared) continue;
        const std::size_t rank = contract.field(kContractShape).items.size();
        // Axes count from zero: with rank 2, axis 1 passes and axis 2 is reported. A rank of 0
        // fails for any axis.
        if (axis >= rank)
          out.push_back(fmt::format("workflow component '{}' declares row_scope axis {} but {} port '{}' has rank {}",
                                    name, axis, word, map.keys[p], rank));
        // Independent of the rank test, so one port can earn both messages: scope axis 2 on a rank
        // 2 port aligned on axis 0 fails twice. Packed ports face only the rank test, since they
        // aren't request-aligned.
        if (request_aligned(contract) && layout.items[0].field(0).u != axis)
          out.push_back(fmt::format(
              "workflow component '{}' {} port '{}' is request-aligned on a different axis than the declared "
              "row_scope axis {}",
              name, word, map.keys[p], axis));
      }
    }
  }
}

}  // namespace corvane::metadata
