/*
 * Rewrites a workflow whose generation loop invokes a decoder and a token policy separately into
 * one where a single fused component does both. It finds the one loop that emits "tokens", finds
 * the two components by contract id, builds the fused component from their ports, and then renames
 * or replaces the references to them in the component map, the serving state groups and the loop's
 * steps. The input is only read; edits go to a copy, and failures are returned before that copy is
 * made. The map helpers keep keys sorted, and the rest relies on that.
 */
#include "corvane/metadata/derived/workflow_reauthor.h"

#include <string>
#include <string_view>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

namespace s = schema;

namespace {

using Unexpected = tl::unexpected<DecoderWorkflowError>;

// Components are recognised by these ids and not by their names, so a workflow may call its
// components anything.
constexpr std::string_view kDecodeContract = "corvane.autoregressive-decode";
constexpr std::string_view kPolicyContract = "corvane.token-policy";

// Inserts or replaces `key` in a read map, keeping its keys in byte order.
void map_put(Value& map, const std::string& key, Value value) {
  // The scan stops at the first key not less than `key`, which is either the entry to replace or
  // the place to insert. Putting "b" into a, c stops at 1 and gives a, b, c. The map must already
  // be sorted.
  std::size_t k = 0;
  while (k < map.keys.size() && map.keys[k] < key) ++k;
  if (k < map.keys.size() && map.keys[k] == key) {
    map.items[k] = std::move(value);
    return;
  }
  // `keys` and `items` are parallel arrays, so both must be changed at the same index.
  map.keys.insert(map.keys.begin() + static_cast<std::ptrdiff_t>(k), key);
  map.items.insert(map.items.begin() + static_cast<std::ptrdiff_t>(k), std::move(value));
}

void map_erase(Value& map, std::string_view key) {
  for (std::size_t k = 0; k < map.keys.size(); ++k) {
    if (map.keys[k] != key) continue;
    map.keys.erase(map.keys.begin() + static_cast<std::ptrdiff_t>(k));
    map.items.erase(map.items.begin() + static_cast<std::ptrdiff_t>(k));
    return;
  }
}

// Moves the entry keyed `from` to `to` (replacing any entry at `to`).
void map_rekey(Value& map, std::string_view from, const std::string& to) {
  const Value* v = map.find(from);
  if (!v) return;
  // Copied before the erase, because `v` points into the map's own storage and erasing shifts it.
  // Going through map_put also gives the new key its sorted place.
  Value moved = *v;
  map_erase(map, from);
  map_put(map, to, std::move(moved));
}

// Every entry of `extra` inserted into `base` (an entry of `extra` wins).
Value merged(const Value& base, const Value& extra) {
  Value out = base;
  for (std::size_t k = 0; k < extra.keys.size(); ++k) map_put(out, extra.keys[k], extra.items[k]);
  return out;
}

bool emits_tokens(const Value& loop) {
  for (const Value& st : loop.field(s::kLoopSteps).items)
    if (st.variant == s::kStepEmit && step_payload(st).field(s::kEmitOutput).s == "tokens") return true;
  return false;
}

// The first direct invoke of the loop whose component declares `contract`.
const Value* find_invoke(const Value& workflow, const Value& loop, std::string_view contract) {
  // Looks only at the loop's own steps, not into nested ones. The returned pointer refers into
  // `workflow` and lives as long as it does.
  for (const Value& st : loop.field(s::kLoopSteps).items) {
    if (st.variant != s::kStepInvoke) continue;
    const Value* comp = component(workflow, step_payload(st).field(s::kInvokeComponent).s);
    const std::string* id = comp ? contract_id(*comp) : nullptr;
    if (id && *id == contract) return &step_payload(st);
  }
  return nullptr;
}

// Takes inputs, roles, effects and cache behaviour from the decoder; the policy contributes only
// its output ports.
Value fused_component(const Value& decode, const Value& policy, IterationPolicy iteration) {
  Value c = Value::record(std::size(s::kWorkflowComponentFields));
  // A binding carries no artifact, so the decoder's model file is not taken over into the fused
  // component.
  c.items[s::kComponentImplementation] = Value::unit_variant(s::kImplBinding);

  const Value& dp = decode.field(s::kComponentPortsKey);
  Value ports = Value::record(std::size(s::kComponentPortsFields));
  ports.items[s::kPortsInputs] = dp.field(s::kPortsInputs);
  // On a port name that both declare, the policy's entry wins. The invoke's output bindings are
  // merged in the same order below, so ports and bindings agree.
  ports.items[s::kPortsOutputs] =
      merged(dp.field(s::kPortsOutputs), policy.field(s::kComponentPortsKey).field(s::kPortsOutputs));
  ports.items[s::kPortsRoles] = dp.field(s::kPortsRoles);
  c.items[s::kComponentPortsKey] = std::move(ports);

  const bool batch = iteration == IterationPolicy::ContinuousBatch;
  Value contract = Value::record(std::size(s::kComponentContractFields));
  contract.items[s::kContractId] = Value::string(batch ? "corvane.continuous-batch" : "corvane.speculative-block");
  contract.items[s::kContractVersion] = Value::string("1.0");
  // The number is the variant's index in the schema, so it depends on the order in which the
  // schema lists the equivalences.
  contract.items[s::kContractEquivalence] = Value::unit_variant(batch ? 0 /* bitwise */ : 2 /* semantic */);
  contract.items[s::kContractBindings] = Value::map();
  contract.items[s::kContractParameters] = Value::map();
  c.items[s::kComponentContractKey] = std::move(contract);

  c.items[s::kApplicationOverridable] = Value::boolean(false);
  c.items[s::kComponentEffects] = decode.field(s::kComponentEffects);
  // Only the continuous batch declares a row scope, with rows on axis 0; for the speculative block
  // the field stays absent.
  if (batch) {
    Value row = Value::record(std::size(s::kRowScopeFields));
    row.items[s::kRowAxis] = Value::uint(0);
    row.items[s::kRowStateful] = Value::boolean(true);
    c.items[s::kComponentRowScope] = std::move(row);
  }
  c.items[s::kCacheAffectsState] = decode.field(s::kCacheAffectsState);
  return c;
}

}  // namespace

tl::expected<Value, DecoderWorkflowError> derive_generation_components(const Value& workflow,
                                                                       IterationPolicy policy) {
  if (policy == IterationPolicy::SingleToken) return workflow;

  const Value& steps = workflow.field(s::kWorkflowSteps);
  // The list size stands for "none found", as no index can equal it. A second match is refused in
  // the loop, and no match after it, both with the same error.
  std::size_t loop_at = steps.items.size();
  for (std::size_t k = 0; k < steps.items.size(); ++k) {
    if (steps.items[k].variant != s::kStepLoop || !emits_tokens(step_payload(steps.items[k]))) continue;
    if (loop_at != steps.items.size()) return Unexpected(DecoderWorkflowError(DecoderWorkflowError::NoSingleGenerationLoop{}));
    loop_at = k;
  }
  if (loop_at == steps.items.size()) return Unexpected(DecoderWorkflowError(DecoderWorkflowError::NoSingleGenerationLoop{}));
  const Value& loop = step_payload(steps.items[loop_at]);

  const Value* decode_step = find_invoke(workflow, loop, kDecodeContract);
  if (!decode_step) return Unexpected(DecoderWorkflowError(DecoderWorkflowError::MissingLoopComponent{std::string(kDecodeContract)}));
  const Value* policy_step = find_invoke(workflow, loop, kPolicyContract);
  if (!policy_step) return Unexpected(DecoderWorkflowError(DecoderWorkflowError::MissingLoopComponent{std::string(kPolicyContract)}));
  const std::string decode = decode_step->field(s::kInvokeComponent).s;
  const std::string token_policy = policy_step->field(s::kInvokeComponent).s;
  const std::string fused = policy == IterationPolicy::ContinuousBatch ? "batch_step" : "speculative_block";

  // `loop`, `decode_step` and `policy_step` point into `workflow`, so they stay valid while the
  // maps in `out` are shifted.
  Value out = workflow;
  Value& components = out.items[s::kWorkflowComponents];
  Value fused_comp = fused_component(*component(workflow, decode), *component(workflow, token_policy), policy);
  map_erase(components, decode);
  map_erase(components, token_policy);
  map_put(components, fused, std::move(fused_comp));

  if (!out.field(s::kWorkflowServing).absent()) {
    Value& groups = out.items[s::kWorkflowServing].items[s::kServingStateService].items[0];
    // Groups key their ports by component name, so the decoder's entries must follow the rename.
    // Only an indexed scatter has the two further port maps. A map without the decoder's key is
    // left as it is.
    for (Value& group : groups.items) {
      map_rekey(group.items[s::kGroupPorts], decode, fused);
      Value& update = group.items[s::kGroupUpdate];
      if (update.absent() || update.variant != s::kUpdateIndexedScatter) continue;
      map_rekey(update.items[0].items[s::kWriteIndicesPorts], decode, fused);
      map_rekey(update.items[0].items[s::kKvLengthPorts], decode, fused);
    }
  }

  // Uses the name that the policy bound to its accepted_len port, since the emit below must read a
  // value that the fused step produces.
  const Value* accepted = policy_step->field(s::kInvokeOutputs).find("accepted_len");
  const std::string accepted_len = accepted ? accepted->s : std::string("body.accepted_len");
  // Keeping the bound names is what lets the loop's carried list stay untouched: a cell fed from
  // body.active still finds it, now produced by the fused step.
  const Value fused_outputs = merged(decode_step->field(s::kInvokeOutputs), policy_step->field(s::kInvokeOutputs));

  Value& new_loop = out.items[s::kWorkflowSteps].items[loop_at].items[0];
  Value rewritten = Value::list();
  // Order is kept: the policy's step is dropped, the decoder's is replaced in place, the tokens
  // emit is adjusted, and other steps are copied.
  for (const Value& st : loop.field(s::kLoopSteps).items) {
    if (st.variant == s::kStepInvoke) {
      const std::string& name = step_payload(st).field(s::kInvokeComponent).s;
      if (name == token_policy) continue;
      if (name == decode) {
        // Starting from a copy keeps the step's other fields. The policy's input bindings are not
        // carried over, as the fused component declares only the decoder's inputs.
        Value inv = st;
        Value& body = inv.items[0];
        body.items[s::kInvokeComponent] = Value::string(fused);
        body.items[s::kInvokeInputs] = decode_step->field(s::kInvokeInputs);
        body.items[s::kInvokeOutputs] = fused_outputs;
        rewritten.items.push_back(std::move(inv));
        continue;
      }
    }
    if (st.variant == s::kStepEmit && step_payload(st).field(s::kEmitOutput).s == "tokens") {
      Value em = st;
      Value& body = em.items[0];
      // The emit is now bounded by the accepted length. An axis already stated is kept, otherwise
      // 1 is used, and the stream field is reset to absent.
      body.items[s::kEmitValidLength] = Value::string(accepted_len);
      if (body.field(s::kEmitAxis).absent()) body.items[s::kEmitAxis] = Value::uint(1);
      body.items[s::kEmitStream] = Value();
      rewritten.items.push_back(std::move(em));
      continue;
    }
    rewritten.items.push_back(st);
  }
  new_loop.items[s::kLoopSteps] = std::move(rewritten);
  return out;
}

}  // namespace corvane::metadata
