// Workflow components: names, implementations, port contracts, versioned
// contracts and their bindings, the token-context contract and the
// built-in adapter actions.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/debug_fmt.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Text that trims to nothing counts as missing, so a name made only of spaces is refused like an
// empty one.
bool blank(std::string_view s) { return support::trim_unicode_space(s).empty(); }

// ---- token-context components ----

constexpr std::string_view kTokenContextId = "corvane.token-context";

// Declared input ports whose role is `role`, in port-name order.
std::vector<std::string_view> input_ports_with_role(const Value& ports, std::string_view role) {
  // The result holds views into the keys of the roles map, not copies, so it may be used only
  // while the workflow value behind ports is alive.
  std::vector<std::string_view> found;
  const Value& roles = ports.field(kPortsRoles);
  const Value& inputs = ports.field(kPortsInputs);
  // Keys and items run in parallel: keys[k] is the port name and items[k] its role. A role given
  // to a name that is not a declared input is skipped here, which is what lets check_token_context
  // dereference its lookups without a null test.
  for (std::size_t k = 0; k < roles.items.size(); ++k)
    if (kPortRoleVariants[roles.items[k].variant].spelling == role && inputs.find(roles.keys[k]) != nullptr)
      found.push_back(roles.keys[k]);
  return found;
}

// Runs when the contract id is the token-context one, whatever its version. A wrong version or
// implementation kind is reported and checking goes on, but a wrong number of inputs_embeds or
// token_ids roles ends it, because the comparisons that follow need exactly one port of each.
void check_token_context(std::string_view name, const Value& component, Violations& out) {
  const Value& contract = component.field(kComponentContractKey);
  const std::string& version = contract.field(kContractVersion).s;
  if (version != "1")
    out.push_back(fmt::format(
        "workflow token-context component '{}' declares unsupported contract {}@{}; supported graph ABI is {}@1", name,
        contract.field(kContractId).s, version, kTokenContextId));
  if (component.field(kComponentImplementation).variant != kImplOnnx)
    out.push_back(fmt::format(
        "workflow token-context component '{}' must be an ONNX component; its learned lookup and history update must "
        "be declared by ordinary graph ports and state groups, not recovered from an opaque implementation",
        name));
  const Value& ports = component.field(kComponentPortsKey);
  const auto embeds = input_ports_with_role(ports, "inputs_embeds");
  // Zero and several are both refused. The return is needed because embeds[0] is read further
  // down, so a component with both role counts wrong gets only this message.
  if (embeds.size() != 1) {
    out.push_back(fmt::format(
        "workflow token-context component '{}' must declare exactly one inputs_embeds input role; found {}. The "
        "embedded sequence is the feature-injection path and cannot be guessed from a port name",
        name, embeds.size()));
    return;
  }
  const auto ids = input_ports_with_role(ports, "token_ids");
  if (ids.size() != 1) {
    out.push_back(fmt::format(
        "workflow token-context component '{}' consumes inputs_embeds but declares {} token_ids companion roles; "
        "declare exactly one typed token_ids input carrying the original ids. Reverse embedding lookup is forbidden",
        name, ids.size()));
    return;
  }
  const Value& inputs = ports.field(kPortsInputs);
  // Neither lookup can return null: input_ports_with_role kept only names it had found in this
  // same map, and both lists hold one entry by now.
  const Value& e = *inputs.find(embeds[0]);
  const Value& t = *inputs.find(ids[0]);
  const std::string& dtype = t.field(kContractDtype).s;
  // Only the 32- and 64-bit integer types pass. The narrower ones that is_integer_dtype accepts,
  // such as int16, are refused here.
  if (dtype != "int32" && dtype != "int64" && dtype != "uint32" && dtype != "uint64")
    out.push_back(fmt::format(
        "workflow token-context component '{}' token_ids companion has dtype '{}'; token ids must use an integer dtype",
        name, dtype));
  const Value& ts = t.field(kContractShape);
  const Value& es = e.field(kContractShape);
  // The embedding has one axis more than the ids: ids of rank 2 pair with an embedding of rank 3,
  // since 2 + 1 = 3. Adding on the left instead of subtracting on the right keeps the unsigned sum
  // from wrapping when the embedding has rank 0.
  const bool rank_mismatch = ts.items.size() + 1 != es.items.size();
  if (rank_mismatch)
    out.push_back(fmt::format(
        "workflow token-context component '{}' token_ids companion has rank {}, but inputs_embeds has rank {}; token "
        "ids must match every embedding axis except the trailing feature axis",
        name, ts.items.size(), es.items.size()));
  // The rank test comes first so that the prefix comparison runs only when the embedding has at
  // least as many axes as are compared. A rank mismatch therefore yields two messages, this one
  // and the one above.
  if (rank_mismatch || !representations_equal(ts, es, ts.items.size()))
    out.push_back(fmt::format(
        "workflow token-context component '{}' token_ids companion geometry does not match the inputs_embeds prefix; "
        "bind the original token rows and sequence positions, not a reconstructed or differently packed token tensor",
        name));
  const Value& tl = t.field(kContractBatchLayout);
  const Value& el = e.field(kContractBatchLayout);
  if (!batch_layouts_equal(tl, el))
    out.push_back(fmt::format(
        "workflow token-context component '{}' token_ids companion uses {} batching while inputs_embeds uses {}; both "
        "must follow the same row compaction and release mapping",
        name, kBatchLayoutVariants[tl.variant].spelling, kBatchLayoutVariants[el.variant].spelling));
  const Value& tp = t.field(kContractPadding);
  const Value& ep = e.field(kContractPadding);
  // Sizes are compared first, so the count handed to padded_dimensions_equal is the length of both
  // lists and a surplus entry on either side is a mismatch.
  if (tp.items.size() != ep.items.size() || !padded_dimensions_equal(tp, ep, tp.items.size()))
    out.push_back(fmt::format(
        "workflow token-context component '{}' token_ids companion padding does not match inputs_embeds; both must "
        "use the same valid-length companions so token history never absorbs padded positions",
        name));
}

// ---- built-in adapter actions ----

struct AdapterAction {
  // These three together select a row. The first two must equal the contract's id and version, and
  // the third its action parameter.
  std::string_view id, version, action;
  // Slots past n_inputs are empty views, so readers must stop at the count; running over the whole
  // array would demand a binding with an empty name. The same holds for outputs and n_outputs.
  std::array<std::string_view, 5> inputs;
  std::size_t n_inputs;
  std::array<std::string_view, 5> outputs;
  std::size_t n_outputs;
};

// Each count is written by hand and must equal the length of the list before it: too small and a
// role goes unchecked, too large and an empty role is required. The lookahead row fills all five
// output slots, so a sixth output needs a larger array. Since the version is part of the key,
// supporting a new version of a contract means adding a row for each of its actions.
constexpr AdapterAction kAdapterActions[] = {
    {"corvane.grammar-guidance", "1", "clone", {"state"}, 1, {"next_state"}, 1},
    {"corvane.grammar-guidance",
     "1",
     "lookahead",
     {"state", "tokens", "valid_length", "transition_table"},
     4,
     {"next_state", "consumed_length", "logits_mask", "forced_tokens", "forced_length"},
     5},
    {"corvane.grammar-guidance",
     "1",
     "commit",
     {"state", "tokens", "valid_length", "transition_table"},
     4,
     {"next_state", "consumed_length"},
     2},
    {"corvane.telemetry", "1", "start", {}, 0, {"timestamp"}, 1},
    {"corvane.telemetry", "1", "elapsed", {"timestamp"}, 1, {"duration_ms"}, 1},
    {"corvane.parameter-overlay", "1", "apply", {"input"}, 1, {"output"}, 1},
};

// Expects an adapter implementation and a contract that is present; the caller tests both. The
// payload's field 0 is the ABI id and field 1 its version. Checks run from general to specific:
// contract against ABI, then the table row for the action, then that row's roles against the
// bindings and ports.
void check_adapter_contract(std::string_view name, const Value& component, Violations& out) {
  const Value& impl = component.field(kComponentImplementation).items[0];
  const Value& contract = component.field(kComponentContractKey);
  const std::string& id = contract.field(kContractId).s;
  const std::string& version = contract.field(kContractVersion).s;
  const std::string& abi = impl.field(0).s;
  const std::string& abi_version = impl.field(1).s;
  // A mismatch does not stop the checks. From here on the contract's id and version are used for
  // the table lookup, not those of the ABI.
  if (id != abi || version != abi_version)
    out.push_back(fmt::format("workflow adapter component '{}' contract {}@{} must match its ABI {}@{}", name, id,
                              version, abi, abi_version));
  bool builtin = false;
  // Id and version must match on the same row. A contract outside the table ends here without a
  // message, and so does a listed id with another version, such as corvane.telemetry@2, because
  // the table knows no roles for it.
  for (const AdapterAction& row : kAdapterActions) builtin |= row.id == id && row.version == version;
  if (!builtin) return;

  // Stays empty when the action parameter is missing or is not text. No row can match then, so
  // both cases end in the unsupported-action message along with unknown action names.
  std::optional<std::string> action;
  if (const Value* p = contract.field(kContractParameters).find("action"); p != nullptr && p->variant == kScalarText)
    action = p->items[0].s;
  const AdapterAction* row = nullptr;
  // The loop needs no break because each id, version and action triple occurs once in the table. A
  // duplicate row would silently replace the earlier one.
  for (const AdapterAction& r : kAdapterActions)
    if (action && r.id == id && r.version == version && r.action == *action) row = &r;
  if (row == nullptr) {
    out.push_back(fmt::format("workflow adapter component '{}' has unsupported action {} for contract {}@{}", name,
                              support::debug_option_str(action), id, version));
    return;
  }
  const Value& bindings = contract.field(kContractBindings);
  // Visits the row's inputs, then its outputs, passing true for an input. It reads through row, so
  // it may be called only after the null test above.
  auto each_role = [&](auto&& f) {
    for (std::size_t i = 0; i < row->n_inputs; ++i) f(row->inputs[i], true);
    for (std::size_t i = 0; i < row->n_outputs; ++i) f(row->outputs[i], false);
  };
  // The first pass reports roles with no binding. The second skips those, so a missing role is
  // reported once, and checks only the direction of the bound ones.
  each_role([&](std::string_view role, bool) {
    if (bindings.find(role) == nullptr)
      out.push_back(fmt::format("workflow adapter component '{}' contract {}@{} is missing required binding '{}'", name,
                                id, version, role));
  });
  const Value& ports = component.field(kComponentPortsKey);
  each_role([&](std::string_view role, bool input) {
    const Value* port = bindings.find(role);
    if (port == nullptr) return;
    // The port must exist on the side its role belongs to. For the telemetry action elapsed,
    // timestamp has to name an input and duration_ms an output; swapping the two port names gives
    // two messages. Unlike the general binding check in check_workflow_components, this one also
    // runs when the component declares no ports, and then each bound role is reported.
    if (ports.field(input ? kPortsInputs : kPortsOutputs).find(port->s) == nullptr)
      out.push_back(fmt::format("workflow adapter component '{}' contract role '{}' must bind an {} port", name, role,
                                input ? "input" : "output"));
  });
}

}  // namespace

// Walks the components in stored order and appends each problem to out, so one call can report
// many faults over several components. General rules come first, and the token-context and adapter
// checks run only once a contract is known to be present.
void check_workflow_components(const Value& workflow, Violations& out) {
  const Value& components = workflow.field(kWorkflowComponents);
  // Maps an adapter ABI id to the version the manifest pins for it.
  const Value& pins = workflow.field(kWorkflowManifest).field(0);
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    const std::string& name = components.keys[k];
    const Value& component = components.items[k];
    const Value& implementation = component.field(kComponentImplementation);
    const Value& ports = component.field(kComponentPortsKey);
    const Value& inputs = ports.field(kPortsInputs);
    const Value& outputs = ports.field(kPortsOutputs);
    const Value& contract = component.field(kComponentContractKey);

    if (blank(name) || name.find('.') != std::string::npos)
      out.push_back(fmt::format("workflow component name is invalid: '{}'", name));
    // The layout of items[0] depends on the variant: field 0 is the artifact for ONNX but the ABI
    // id for an adapter. The variant must be tested before the payload is read.
    if (implementation.variant == kImplOnnx && blank(implementation.items[0].field(0).s))
      out.push_back(fmt::format("workflow component '{}' has an empty ONNX artifact", name));
    if (implementation.variant == kImplAdapter) {
      const Value& impl = implementation.items[0];
      const Value* pinned = pins.find(impl.field(0).s);
      // Versions are compared as plain text, with no ranges or normalising, so a pin of "1" does
      // not satisfy an adapter that asks for "1.0".
      if (pinned == nullptr || pinned->s != impl.field(1).s)
        out.push_back(fmt::format(
            "workflow component '{}' requires adapter ABI {}@{}, but the manifest does not pin that exact version",
            name, impl.field(0).s, impl.field(1).s));
    }
    // The yes-or-no test runs first so that the subject text is built only for a port that fails.
    for (std::size_t p = 0; p < inputs.items.size(); ++p)
      if (!tensor_contract_basics_hold(inputs.items[p]))
        check_tensor_contract_basics(fmt::format("workflow component '{}' input '{}'", name, inputs.keys[p]),
                                     inputs.items[p], out);
    for (std::size_t p = 0; p < outputs.items.size(); ++p)
      if (!tensor_contract_basics_hold(outputs.items[p]))
        check_tensor_contract_basics(fmt::format("workflow component '{}' output '{}'", name, outputs.keys[p]),
                                     outputs.items[p], out);
    if (!contract.absent()) {
      if (blank(contract.field(kContractId).s) || blank(contract.field(kContractVersion).s))
        out.push_back(fmt::format("workflow component '{}' contract id and version must not be empty", name));
      // Without declared ports the port list comes from the graph and cannot
      // be checked here.
      if (!inputs.items.empty() || !outputs.items.empty()) {
        const Value& bindings = contract.field(kContractBindings);
        for (std::size_t b = 0; b < bindings.items.size(); ++b) {
          const std::string& port = bindings.items[b].s;
          // Either direction is accepted here, since a general contract does not say which side a
          // role belongs to. Only the built-in adapter actions have that checked, in
          // check_adapter_contract.
          if (blank(bindings.keys[b]) || (inputs.find(port) == nullptr && outputs.find(port) == nullptr))
            out.push_back(fmt::format("workflow component '{}' contract binding '{}' references unknown port '{}'",
                                      name, bindings.keys[b], port));
        }
      }
      // These two tests are independent: an adapter that carries the token-context id goes through
      // both, and is refused by the first for not being ONNX.
      if (contract.field(kContractId).s == kTokenContextId) check_token_context(name, component, out);
      if (implementation.variant == kImplAdapter) check_adapter_contract(name, component, out);
    }
    // An overridable component needs both a contract and an ONNX implementation. The two are
    // tested separately, so an adapter without a contract gets two messages.
    if (component.field(kApplicationOverridable).b) {
      if (contract.absent())
        out.push_back(
            fmt::format("workflow component '{}' is application-overridable but has no versioned contract", name));
      if (implementation.variant != kImplOnnx)
        out.push_back(fmt::format("workflow component '{}' is application-overridable but is not an ONNX component",
                                  name));
    }
  }
}

}  // namespace corvane::metadata
