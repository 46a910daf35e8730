// The speculative section against its workflow: identity, proposer and
// target references, port bindings, shared state and weights, the MTP,
// candidate-tree and chained proposal executions, rollback coverage and the
// effects of the speculative region.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Trims Unicode whitespace before testing, so a name made only of spaces counts as missing, just
// like an empty one.
bool blank(std::string_view s) { return support::trim_unicode_space(s).empty(); }

// The context that the checks share. It holds references and string views into the metadata
// document, so it must not outlive that document or the violations list. The checks take it as
// const, yet they can still append messages, because `out` is a reference member.
struct Spec {
  const Value& section;
  const Value& workflow;
  const Value& components;
  std::string_view proposer;
  std::string_view target;
  Violations& out;

  // Returns null for a name that the workflow does not declare. Callers test for that before they
  // dereference the result or when they report an unknown component.
  const Value* component(std::string_view name) const { return components.find(name); }
  // An undeclared component gives false, the same answer as a missing port. A caller that wants to
  // tell the two apart has to test component() first.
  bool has_input(std::string_view c, std::string_view port) const {
    const Value* v = component(c);
    return v != nullptr && v->field(kComponentPortsKey).field(kPortsInputs).find(port) != nullptr;
  }
  bool has_output(std::string_view c, std::string_view port) const {
    const Value* v = component(c);
    return v != nullptr && v->field(kComponentPortsKey).field(kPortsOutputs).find(port) != nullptr;
  }
  bool is_onnx(const Value& c) const { return c.field(kComponentImplementation).variant == kImplOnnx; }
  // Null when the workflow has no serving section. Callers must handle that: the name lookups
  // treat it as "no group is declared", and the alias scan in check_chained simply skips it.
  const Value* groups() const {
    const Value& serving = workflow.field(kWorkflowServing);
    return serving.absent() ? nullptr : &serving.field(kServingStateService).field(0);
  }
};

// Reports at most one problem per reference, in order: wrong component for the role, undeclared
// component, unknown output port. The second case is reached only when the name matches the role
// but the role's own component is undeclared.
void check_speculative_value_ref(const Spec& s, const Value& ref, std::string_view role_component,
                                 std::string_view role, std::string_view path) {
  const std::string& component = ref.field(kValueRefComponent).s;
  const std::string& output = ref.field(kValueRefOutput).s;
  if (component != role_component)
    s.out.push_back(fmt::format("{} component '{}' must be speculative.{} '{}'", path, component, role, role_component));
  else if (s.component(component) == nullptr)
    s.out.push_back(fmt::format("{} component '{}' is not a declared workflow component", path, component));
  else if (!s.has_output(component, output))
    s.out.push_back(fmt::format("{} output '{}' is not an output port of component '{}'", path, output, component));
}

// Checks a map from protocol role to port name. With `either` set, an output port is accepted as
// well as an input port. The target's bindings use that, while the proposer's bindings must all
// name inputs.
void check_port_role_bindings(const Spec& s, const Value& bindings, std::string_view component, bool either,
                              std::string_view path) {
  // check_section has already reported an undeclared proposer or target. Going on would add one
  // more message for each binding, all with the same cause.
  if (s.component(component) == nullptr) return;
  // Keys and items are parallel arrays: keys[k] is the role and items[k] is the port bound to it.
  for (std::size_t k = 0; k < bindings.items.size(); ++k) {
    const std::string& role = bindings.keys[k];
    const std::string& port = bindings.items[k].s;
    // A blank role does not end the iteration, so its port is still checked and one entry can
    // yield two messages.
    if (blank(role)) s.out.push_back(fmt::format("{} contains an empty protocol role", path));
    const bool found = s.has_input(component, port) || (either && s.has_output(component, port));
    if (!found)
      s.out.push_back(fmt::format("{}.{} names '{}', which is not a declared {} port of component '{}'", path, role,
                                  port, either ? "either" : "input", component));
  }
}

// Checks the parts of the section that do not depend on the kind of proposal execution. Problems
// are collected rather than stopping at the first one, so a single run can report a bad version
// and a bad port together.
void check_section(const Spec& s) {
  const Value& sec = s.section;
  Violations& out = s.out;
  const std::string& identity = sec.field(kSpecIdentity).s;
  const std::string& version = sec.field(kSpecVersion).s;
  // Used only in the message text. The comparisons below test the identity and the version
  // separately, so a change to the supported contract has to touch this constant and both
  // comparisons.
  constexpr std::string_view kCanonical = "corvane.speculative@1";
  if (identity != "corvane.speculative")
    out.push_back(fmt::format(
        "speculative.identity '{}' is not supported; this runtime implements {}. Re-export the package with that "
        "canonical contract instead of relying on a legacy speculator sidecar",
        identity, kCanonical));
  // The version is compared as text, not as a number, so "1.0" or "01" is rejected as well as "2".
  if (version != "1")
    out.push_back(fmt::format(
        "speculative.version '{}' is not supported for identity '{}'; this runtime implements {}. Upgrade the runtime "
        "or re-export the package with the supported contract",
        version, identity, kCanonical));
  if (s.component(s.proposer) == nullptr)
    out.push_back(fmt::format("speculative.{} '{}' is not a declared workflow component", "proposer", s.proposer));
  if (s.component(s.target) == nullptr)
    out.push_back(fmt::format("speculative.{} '{}' is not a declared workflow component", "target", s.target));
  const Value& verification = sec.field(kVerificationKey);
  check_speculative_value_ref(s, verification.field(kTargetOutput), s.target, "target",
                              "speculative.verification.target_output");
  // The accepted path is a tagged choice. A component path must resolve to a real output port,
  // while a runtime path carries only a binding name. Unlike target_output, the component named
  // here may be any declared one, not just the target.
  const Value& path = verification.field(kAcceptedPathKey);
  if (kAcceptedPathVariants[path.variant].spelling == "component") {
    const Value& value = path.items[0].field(0);
    const std::string& component = value.field(kValueRefComponent).s;
    if (s.component(component) == nullptr)
      out.push_back(fmt::format("speculative.verification.accepted_path component '{}' is not declared", component));
    else if (!s.has_output(component, value.field(kValueRefOutput).s))
      out.push_back(fmt::format(
          "speculative.verification.accepted_path output '{}' is not an output port of component '{}'",
          value.field(kValueRefOutput).s, component));
  } else if (blank(path.items[0].field(0).s)) {
    // A runtime binding has no port to resolve against here, so the only demand is that the name
    // is not blank.
    out.push_back("speculative.verification.accepted_path.binding must name the runtime accepted-prefix output");
  }
  // Probabilities are optional. When present they form an ordered pair: field 0 must come from the
  // proposer and field 1 from the target, so swapping the two is reported.
  const Value& probabilities = verification.field(kProbabilities);
  if (!probabilities.absent()) {
    check_speculative_value_ref(s, probabilities.field(0), s.proposer, "proposer",
                                "speculative.verification.probabilities.proposal");
    check_speculative_value_ref(s, probabilities.field(1), s.target, "target",
                                "speculative.verification.probabilities.target");
  }
  check_port_role_bindings(s, sec.field(kPortBindings), s.proposer, false, "speculative.port_bindings");
  check_port_role_bindings(s, sec.field(kTargetPortBindings), s.target, true, "speculative.target_port_bindings");
  // May be null when the workflow has no serving section. Each shared_state entry is then reported
  // as undeclared, and an empty list still passes.
  const Value* groups = s.groups();
  for (const Value& group : sec.field(kSharedState).items)
    if (groups == nullptr || groups->find(group.s) == nullptr)
      out.push_back(fmt::format("speculative.shared_state references undeclared state-service group '{}'", group.s));
  for (const Value& ref : sec.field(kSharedWeights).items) {
    const std::string& component = ref.field(kRefComponent).s;
    const std::string& initializer = ref.field(kRefInitializer).s;
    const Value* c = s.component(component);
    if (c == nullptr) {
      out.push_back(
          fmt::format("speculative.shared_weights initializer '{}' names undeclared component '{}'", initializer, component));
      // The checks below dereference the component, so an undeclared one has to end this iteration
      // here.
      continue;
    }
    // Independent of the blank-name check that follows, so a blank initializer on a component that
    // is not ONNX produces both messages.
    if (!s.is_onnx(*c))
      out.push_back(fmt::format(
          "speculative.shared_weights initializer '{}' belongs to component '{}', which is not an ONNX artifact and "
          "cannot own immutable ONNX initializers",
          initializer, component));
    if (blank(initializer))
      out.push_back(fmt::format("speculative.shared_weights on component '{}' names an empty initializer", component));
  }
}

// Tests whether the state is listed directly in rollback_state. Groups reached through cascades do
// not count here; check_rollback_and_region follows those separately.
bool in_rollback_state(const Spec& s, std::string_view state) {
  const Value& set = s.section.field(kRollbackState);
  return std::any_of(set.items.begin(), set.items.end(), [&](const Value& v) { return v.s == state; });
}

// Shared wording for a proposer port that does not exist. `input` selects only the word in the
// message; the caller has already done the lookup.
void port_message(const Spec& s, bool input, std::string_view path, std::string_view port) {
  s.out.push_back(fmt::format("{} '{}' is not an {} port of proposer component '{}'", path, port,
                              input ? "input" : "output", s.proposer));
}

// Checks an MTP proposal: the hidden value comes from the target, the other ports belong to the
// proposer, and the embedding and LM head weights belong to the target. The state variant then
// decides which of the remaining rules apply.
void check_mtp(const Spec& s, const Value& m) {
  Violations& out = s.out;
  check_speculative_value_ref(s, m.field(kTargetHidden), s.target, "target",
                              "speculative.proposal_execution.target_hidden");
  if (!s.has_input(s.proposer, m.field(kTargetHiddenInput).s))
    port_message(s, true, "speculative.proposal_execution.target_hidden_input", m.field(kTargetHiddenInput).s);
  if (!s.has_input(s.proposer, m.field(kMtpTokenEmbeddingInput).s))
    port_message(s, true, "speculative.proposal_execution.token_embedding_input", m.field(kMtpTokenEmbeddingInput).s);
  if (!s.has_output(s.proposer, m.field(kMtpHiddenOutput).s))
    port_message(s, false, "speculative.proposal_execution.hidden_output", m.field(kMtpHiddenOutput).s);
  // The bsh layout has no lane axis, so only a multiplier of 1 fits it. For example, bsh with
  // hc_mult 4 is reported, while hc_mult 4 passes this check under another layout.
  if (kHiddenLayoutVariants[m.field(kMtpHiddenLayout).variant].spelling == "bsh" && m.field(kMtpHcMult).u != 1)
    out.push_back(fmt::format(
        "speculative.proposal_execution declares hidden_layout bsh with hc_mult {}; bsh has no lane axis, so set "
        "hc_mult to 1 or declare bshc",
        m.field(kMtpHcMult).u));
  if (m.field(kMtpHiddenSize).u == 0) out.push_back("speculative.proposal_execution.hidden_size must be greater than zero");
  // Optional. If present, it must be a proposer output whatever the state kind; the proposal_local
  // branch below then rules it out altogether.
  const Value& state_output = m.field(kMtpStateOutput);
  if (!state_output.absent() && !s.has_output(s.proposer, state_output.s))
    port_message(s, false, "speculative.proposal_execution.state_output", state_output.s);
  const Value& weights = m.field(kMtpWeights);
  // Compares only the owning component's name with the target. If the target itself is undeclared,
  // check_section reports that.
  for (auto [key, word] : {std::pair{kMtpEmbedding, "embedding"}, std::pair{kMtpLmHead, "lm_head"}}) {
    const std::string& owner = weights.field(key).field(kRefComponent).s;
    if (owner != s.target)
      out.push_back(fmt::format("speculative.proposal_execution.weights.{} must belong to target component '{}', not '{}'",
                                word, s.target, owner));
  }
  const Value& state = m.field(kMtpStateKey);
  if (kMtpStateVariants[state.variant].spelling == "proposal_local") {
    if (!state_output.absent())
      out.push_back(
          "speculative.proposal_execution.state_output requires state.kind accepted_prefix; proposal_local MTP state "
          "must not survive the proposal block");
    // The rest of the method reads the accepted_prefix payload, so the proposal_local variant has
    // to leave before it.
    return;
  }
  const Value& recurrent = state.items[0].field(0);
  // Accepted-prefix state survives from one proposal block to the next, so an empty participant
  // list would leave nothing named to carry over or roll back.
  if (recurrent.items.empty())
    out.push_back("speculative.proposal_execution.state accepted_prefix must declare every recurrent state participant");
  // State that lives past the block must also be undoable after a rejection, which is why each
  // participant has to appear in rollback_state.
  for (const Value& b : recurrent.items)
    if (!in_rollback_state(s, b.field(kRecurrenceState).s))
      out.push_back(fmt::format("speculative MTP accepted-prefix state '{}' must be listed in rollback_state",
                                b.field(kRecurrenceState).s));
}

void check_candidate_tree(const Spec& s, const Value& t) {
  if (!s.has_output(s.proposer, t.field(kTreeCandidateTokens).s))
    port_message(s, false, "speculative.proposal_execution.candidate_tokens", t.field(kTreeCandidateTokens).s);
  // Whichever topology variant is chosen, its first field holds the name of a proposer output. One
  // lookup therefore serves all variants, and the spelling is used only to build the path in the
  // message.
  const Value& topology = t.field(kTreeTopology);
  const std::string& output = topology.items[0].field(0).s;
  if (!s.has_output(s.proposer, output))
    port_message(s, false,
                 fmt::format("speculative.proposal_execution.topology.{}", kTopologyVariants[topology.variant].spelling),
                 output);
}

// Plain decimal, fewest digits that read back as the same single-precision
// value, no exponent.
std::string plain_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation without an exponent can be long: the largest float has 39 digits before the
  // point, and the smallest subnormal starts its digits 45 places after it. Both fit well within
  // 128 characters.
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating null, so the string has to be built from the returned end
  // pointer.
  return std::string(buf, r.ptr);
}

// Checks a proposer that feeds its own output back step by step. Feedback can go through recurrent
// state, a folded carry, or both. The carry rules come first, then each recurrent binding is
// matched against the state-service aliases.
void check_chained(const Spec& s, const Value& c) {
  Violations& out = s.out;
  const std::string_view p = s.proposer;
  const std::string& embedding_input = c.field(kChainedTokenEmbeddingInput).s;
  const Value& recurrent = c.field(kChainedRecurrent);
  const Value& carry = c.field(kFoldedCarryOutput);
  if (!s.has_input(p, embedding_input))
    out.push_back(fmt::format("speculative chained proposer input '{}' is not an input port of component '{}'",
                              embedding_input, p));
  if (!s.has_output(p, c.field(kChainedLogitsOutput).s))
    out.push_back(fmt::format("speculative chained proposer logits '{}' is not an output port of component '{}'",
                              c.field(kChainedLogitsOutput).s, p));
  // Without either form of feedback, nothing would link one chained step to the next. One of them
  // is enough, and declaring both is allowed.
  if (recurrent.items.empty() && carry.absent())
    out.push_back("speculative chained proposal must declare at least one recurrent binding or a folded_carry_output");

  // A folded carry needs three companions: a port binding that says where it lands, a seed for the
  // first step, and an embedding table for the last token. Each is checked on its own, so one
  // missing part does not hide another.
  if (!carry.absent()) {
    if (!s.has_output(p, carry.s))
      out.push_back(fmt::format("speculative chained folded_carry_output '{}' is not an output port of component '{}'",
                                carry.s, p));
    // The tests on this binding form one chain and give at most one message: missing, then not a
    // proposer input, then different from the fused embedding input. With embedding input "x", a
    // binding to another valid input "h" reaches the last case.
    const Value* context = s.section.field(kPortBindings).find("target_hidden_context");
    if (context == nullptr)
      out.push_back(
          "speculative chained proposal declares a folded_carry_output but no port_bindings.target_hidden_context "
          "naming the destination proposer input port the carry lands in");
    else if (!s.has_input(p, context->s))
      out.push_back(fmt::format(
          "speculative port_bindings.target_hidden_context '{}' is not an input port of proposer component '{}'",
          context->s, p));
    else if (context->s != embedding_input)
      out.push_back(fmt::format(
          "speculative port_bindings.target_hidden_context '{}' must equal the fused token_embedding_input '{}'; a "
          "folded carry re-enters through the fused input's trailing half, not a separate proposer input port",
          context->s, embedding_input));
    const Value& seed = c.field(kFoldedCarrySeed);
    if (seed.absent()) {
      out.push_back(
          "speculative chained proposal declares a folded_carry_output but no folded_carry_seed naming the target "
          "output that seeds carry_0");
    } else {
      const std::string& component = seed.field(kValueRefComponent).s;
      const std::string& output = seed.field(kValueRefOutput).s;
      // For a declared component the port and the role are tested separately, so a seed from the
      // wrong component with an unknown output gives two messages. An undeclared component gives
      // only the message in the else branch.
      if (s.component(component) != nullptr) {
        if (!s.has_output(component, output))
          out.push_back(fmt::format("speculative folded_carry_seed output '{}' is not an output port of component '{}'",
                                    output, component));
        if (component != s.target)
          out.push_back(fmt::format(
              "speculative folded_carry_seed component '{}' must be the speculative target '{}'; the folded carry's "
              "first-step seed is the target's own hidden output",
              component, s.target));
      } else {
        out.push_back(
            fmt::format("speculative folded_carry_seed component '{}' is not a declared workflow component", component));
      }
    }
    const Value& embedding = c.field(kChainedTokenEmbedding);
    if (embedding.absent()) {
      out.push_back(
          "speculative chained proposal declares a folded_carry_output but no token_embedding naming where "
          "embed(last_token) is gathered from");
    } else {
      const std::string& component = embedding.field(kEmbeddingComponent).s;
      const std::string& table = embedding.field(kEmbeddingTable).s;
      const Value* owner = s.component(component);
      if (owner != nullptr) {
        if (component != s.target)
          out.push_back(fmt::format(
              "speculative token_embedding component '{}' must be the speculative target '{}'; a folded carry reuses "
              "the target model's embedding table",
              component, s.target));
        // The order of the two tests matters. The artifact path is read from the implementation's
        // payload only once the variant is known to be ONNX. A blank path is treated like having
        // no artifact.
        if (!s.is_onnx(*owner) || blank(owner->field(kComponentImplementation).items[0].field(0).s))
          out.push_back(fmt::format(
              "speculative token_embedding names table '{}' on component '{}', which declares no ONNX model artifact "
              "for that initializer to resolve against",
              table, component));
        if (blank(table))
          out.push_back("speculative token_embedding table must name a real target initializer, not an empty string");
        const Value& scale = embedding.field(kEmbeddingScale);
        if (!scale.absent()) {
          // The value is judged in single precision. A positive number too small for a float
          // narrows to zero and is rejected.
          const float v = static_cast<float>(scale.f);
          const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
          // Tests "finite and positive" on the bit pattern with one range. Zero has bits 0.
          // 0x7F7FFFFF is the largest finite float, infinity starts at 0x7F800000, and NaNs and
          // values with the sign bit set also lie above the limit. Positive subnormals pass. For
          // example, 1.0 is 0x3F800000 and is accepted, while -1.0 is 0xBF800000 and is reported.
          if (bits < 1 || bits > 0x7F7FFFFFu)
            out.push_back(fmt::format(
                "speculative token_embedding.scale is {}; a normalizer the target applies to an embedding row must be "
                "finite and positive, and a package that applies none omits the field rather than declaring 0",
                plain_float(v)));
        }
      } else {
        out.push_back(
            fmt::format("speculative token_embedding component '{}' is not a declared workflow component", component));
      }
    }
  }

  // The proposer's state-service alias maps, in group order.
  std::vector<const Value*> alias_maps;
  if (const Value* groups = s.groups())
    for (const Value& group : groups->items)
      if (const Value* m = group.field(kGroupPorts).find(p)) alias_maps.push_back(m);
  // The views point at strings inside the document, which outlives this call, so nothing is
  // copied.
  std::set<std::string_view> seen;
  const Value& cells = s.workflow.field(kWorkflowState);
  for (const Value& b : recurrent.items) {
    const std::string& state = b.field(kRecurrenceState).s;
    const std::string& input = b.field(kRecurrenceInput).s;
    const std::string& output = b.field(kRecurrenceOutput).s;
    // A repeated state is reported but still goes through the remaining checks, since its second
    // binding may name different ports.
    if (!seen.insert(state).second)
      out.push_back(fmt::format("speculative chained proposal repeats recurrent state '{}'", state));
    if (cells.find(state) == nullptr)
      out.push_back(fmt::format("speculative chained proposal references unknown recurrent state '{}'", state));
    if (!in_rollback_state(s, state))
      out.push_back(fmt::format("speculative chained recurrent state '{}' must be listed in rollback_state", state));
    if (!s.has_input(p, input))
      out.push_back(fmt::format("speculative chained recurrence input '{}' is not an input port of component '{}'",
                                input, p));
    if (!s.has_output(p, output))
      out.push_back(fmt::format("speculative chained recurrence output '{}' is not an output port of component '{}'",
                                output, p));
    // The first group, in document order, whose ports for the proposer mention this state wins.
    // The assignment inside the condition also resets the pointer on each miss, so it is null
    // after the loop if no group matched.
    const Value* alias = nullptr;
    for (const Value* m : alias_maps)
      if ((alias = m->find(state)) != nullptr) break;
    if (alias == nullptr) {
      out.push_back(fmt::format(
          "speculative chained recurrent state '{}' has no state-service alias on proposer '{}'; a recurrence must "
          "resolve through serving.state_service.groups.*.ports.{}",
          state, p, p));
      // The comparisons below read the alias, so without one there is nothing left to compare for
      // this binding.
      continue;
    }
    // Variant 0 is read_write. A recurrence writes its state on each step, so an alias with other
    // access cannot serve it.
    if (alias->field(kAliasAccess).variant != 0)
      out.push_back(fmt::format(
          "speculative chained recurrent state '{}' resolves to a read_only state-service alias on proposer '{}', but "
          "a recurrence must advance the state (read_write)",
          state, p));
    // The same port is named twice, in the recurrence and in the alias, and the two must agree. If
    // the recurrence binds "past" and the alias says "past_kv", this is reported even when both
    // are real input ports.
    if (alias->field(kAliasInput).s != input)
      out.push_back(fmt::format(
          "speculative chained recurrent state '{}' binds input '{}' but its state-service alias names input '{}'",
          state, input, alias->field(kAliasInput).s));
    // Unlike the input, an alias output may be absent, and that case gets its own message instead
    // of being compared as an empty name.
    const Value& alias_output = alias->field(kAliasOutput);
    if (alias_output.absent())
      out.push_back(fmt::format(
          "speculative chained recurrent state '{}' binds output '{}' but its state-service alias declares no output",
          state, output));
    else if (alias_output.s != output)
      out.push_back(fmt::format(
          "speculative chained recurrent state '{}' binds output '{}' but its state-service alias names output '{}'",
          state, output, alias_output.s));
  }
}

// ---- rollback coverage and the speculative region ----

void collect_invoked(const Value& step, std::set<std::string_view>& names) {
  const Value& body = step.items[0];
  switch (step.variant) {
    case kStepInvoke: names.insert(body.field(kInvokeComponent).s); break;
    case kStepSequence:
      for (const Value& st : body.field(0).items) collect_invoked(st, names);
      break;
    case kStepLoop:
      // A loop's setup is collected along with its repeated steps, so a component invoked only
      // during setup still counts as part of that loop.
      for (const Value& st : body.field(kLoopSteps).items) collect_invoked(st, names);
      for (const Value& st : body.field(kLoopSetup).items) collect_invoked(st, names);
      break;
    case kStepBranch:
      for (const Value& c : body.field(kBranchCases).items) collect_invoked(c, names);
      // The default case is optional and must be tested before the recursion, which reads the
      // step's payload at once.
      if (!body.field(kBranchDefault).absent()) collect_invoked(body.field(kBranchDefault), names);
      break;
    default: break;
  }
}

// Finds the innermost loop that invokes both the proposer and the target, and fills `region` with
// everything that loop invokes. It returns false and leaves `region` untouched when there is no
// such loop. Sequences and branches are only searched, never taken as the region themselves.
bool find_speculative_region(const Value& step, std::string_view proposer, std::string_view target,
                             std::set<std::string_view>& region) {
  const Value& body = step.items[0];
  switch (step.variant) {
    case kStepSequence:
      for (const Value& st : body.field(0).items)
        if (find_speculative_region(st, proposer, target, region)) return true;
      return false;
    case kStepBranch:
      for (const Value& c : body.field(kBranchCases).items)
        if (find_speculative_region(c, proposer, target, region)) return true;
      return !body.field(kBranchDefault).absent() &&
             find_speculative_region(body.field(kBranchDefault), proposer, target, region);
    case kStepLoop: {
      // Nested loops are tried before this one. If an outer loop runs "encoder" and an inner loop
      // runs "draft" and "main", with those two as proposer and target, the region is {draft,
      // main} and leaves "encoder" out. Testing the outer loop first would widen the region and
      // the effects checked for it.
      for (const Value& st : body.field(kLoopSteps).items)
        if (find_speculative_region(st, proposer, target, region)) return true;
      for (const Value& st : body.field(kLoopSetup).items)
        if (find_speculative_region(st, proposer, target, region)) return true;
      std::set<std::string_view> invoked;
      collect_invoked(step, invoked);
      // Both names must be present, but they may sit in different branches or in setup and steps;
      // this is a test of the loop as a whole, not of one path through it.
      if (!invoked.count(proposer) || !invoked.count(target)) return false;
      region.insert(invoked.begin(), invoked.end());
      return true;
    }
    default: return false;
  }
}

// Checks that a rejected proposal can be undone in two places: the state groups reached from
// rollback_state, and the effects of components that run in the speculative region. Both are
// measured against the maximum proposal width.
void check_rollback_and_region(const Spec& s) {
  Violations& out = s.out;
  const Value& cells = s.workflow.field(kWorkflowState);
  const std::uint64_t width = s.section.field(kMaxProposalWidth).u;
  // Starts as the service groups of the listed states and grows to include the groups they cascade
  // to. Cells without a service group add nothing.
  std::set<std::string_view> reached;
  for (const Value& state : s.section.field(kRollbackState).items) {
    const Value* cell = cells.find(state.s);
    if (cell == nullptr)
      out.push_back(fmt::format("speculative.rollback_state references unknown workflow state '{}'", state.s));
    else if (!cell->field(kCellServiceGroup).absent())
      reached.insert(cell->field(kCellServiceGroup).s);
  }
  const Value* groups = s.groups();
  // Walks the cascade links until no new group turns up. If A cascades to B and B back to A, A is
  // already in `reached`, so it is not queued again and the walk ends.
  std::vector<std::string_view> worklist(reached.begin(), reached.end());
  while (!worklist.empty()) {
    const std::string_view g = worklist.back();
    worklist.pop_back();
    const Value* group = groups == nullptr ? nullptr : groups->find(g);
    if (group == nullptr) {
      out.push_back(fmt::format("speculative.rollback_state reaches unknown state service group '{}'", g));
      // An unknown group is reported here, once, when it is taken from the list. It stays in
      // `reached`, so the loop below has to skip it.
      continue;
    }
    for (const Value& c : group->field(kGroupCapabilitiesKey).field(kCascade).items)
      if (reached.insert(c.s).second) worklist.push_back(c.s);
  }
  if (groups != nullptr) {
    for (std::string_view g : reached) {
      const Value* group = groups->find(g);
      if (group == nullptr) continue;
      // Rolling back exactly the proposal width is enough. With a width of 4, a group offering 4
      // positions passes and one offering 3 is reported. An absent value gets its own message and
      // is not read as zero.
      const Value& positions = group->field(kGroupCapabilitiesKey).field(kRollbackPositions);
      if (positions.absent())
        out.push_back(fmt::format(
            "speculative.rollback_state group '{}' declares no rollback_positions; a rejected proposal could not be "
            "undone",
            g));
      else if (positions.u < width)
        out.push_back(fmt::format(
            "speculative.rollback_state group '{}' rolls back {} positions but the declared maximum proposal width is {}",
            g, positions.u, width));
    }
  }

  std::set<std::string_view> region;
  bool found = false;
  // Stops at the first top-level step that contains a region, so a later loop that also invokes
  // both components is not considered.
  for (const Value& step : s.workflow.field(kWorkflowSteps).items)
    if ((found = find_speculative_region(step, s.proposer, s.target, region))) break;
  // With no loop around both components, the effects of the proposer and the target are still
  // checked, just without any neighbours.
  if (!found) region = {s.proposer, s.target};
  // Collected as a set so that an effect shared by several components is reported once, and
  // messages come out in name order.
  std::set<std::string_view> effects;
  for (std::string_view c : region)
    if (const Value* component = s.component(c))
      for (const Value& e : component->field(kComponentEffects).items) effects.insert(e.s);
  const Value& declared = s.workflow.field(kWorkflowEffects);
  for (std::string_view e : effects) {
    const Value* contract = declared.find(e);
    // An effect without a workflow-level contract has no speculation_safety to judge, so it is
    // passed over here.
    if (contract == nullptr) continue;
    // Only two variants can fail: none, and rewindable with too few positions. With a width of 8,
    // an effect that rewinds 4 is reported and one that rewinds 8 passes.
    const Value& safety = contract->field(kEffectSpeculationSafety);
    if (safety.variant == kSafetyNone)
      out.push_back(fmt::format(
          "workflow effect '{}' runs inside the speculative region but declares speculation_safety none; a rejected "
          "proposal could not be undone",
          e));
    else if (safety.variant == kSafetyRewindable && safety.items[0].field(0).u < width)
      out.push_back(fmt::format("workflow effect '{}' rewinds {} positions but the declared maximum proposal width is {}",
                                e, safety.items[0].field(0).u, width));
  }
}

}  // namespace

namespace {

// The first invocation of `component`, depth first in document order.
const Value* first_invocation(const Value& steps, std::string_view component) {
  for (const Value& step : steps.items) {
    // Entries that are not variants carry no step payload, so they are skipped before items[0] is
    // read.
    if (step.kind != ValueKind::Variant) continue;
    const Value& body = step.items[0];
    const Value* found = nullptr;
    switch (step.variant) {
      case kStepInvoke:
        if (body.field(kInvokeComponent).s == component) return &body;
        break;
      case kStepSequence: found = first_invocation(body.field(0), component); break;
      case kStepLoop:
        // Setup is searched before the repeated steps, so an invocation in setup wins over one in
        // the loop body.
        found = first_invocation(body.field(kLoopSetup), component);
        if (!found) found = first_invocation(body.field(kLoopSteps), component);
        break;
      case kStepBranch: {
        const Value& cases = body.field(kBranchCases);
        for (const Value& c : cases.items)
          if (!found) found = first_invocation(Value::list({c}), component);
        if (!found && !body.field(kBranchDefault).absent())
          found = first_invocation(Value::list({body.field(kBranchDefault)}), component);
        break;
      }
      default: break;
    }
    if (found) return found;
  }
  return nullptr;
}

}  // namespace

// Collects the workflow value names tied to the candidate-tree protocol: the runtime accepted-path
// binding and the values wired to certain target ports. The result is empty unless the proposal is
// a candidate tree. It reports no violations; a role or input that is missing is simply left out.
std::set<std::string> candidate_tree_driver_placeholders(const Value& doc) {
  std::set<std::string> out;
  const Value& section = doc.field(kSpeculativeKey);
  const Value& pipeline = doc.field(kPipelineKey);
  if (section.absent() || pipeline.absent()) return out;
  const Value& execution = section.field(kProposalExecutionKey);
  // The variant is meaningful only when the execution is present, so absence is tested first.
  if (execution.absent() || execution.variant != kCandidateTreeKind) return out;
  const Value& workflow = pipeline.field(0);
  const Value& path = section.field(kVerificationKey).field(kAcceptedPathKey);
  // Added before the target invocation is looked up, so this name is returned even if the target
  // is never invoked.
  if (kAcceptedPathVariants[path.variant].spelling == "runtime") out.insert(path.items[0].field(0).s);
  const Value* invoke = first_invocation(workflow.field(kWorkflowSteps), section.field(kSpecTarget).s);
  if (invoke == nullptr) return out;
  std::vector<std::string_view> roles = {"position_ids", "accepted_tokens"};
  // The mask role is included only for the parent_indices topology; for other topologies a binding
  // under that name is ignored.
  if (kTopologyVariants[execution.items[0].field(kTreeTopology).variant].spelling == "parent_indices")
    roles.push_back("ancestor_mask");
  const Value& bindings = section.field(kTargetPortBindings);
  // Resolves each role in two hops, from role to target port and from port to the value fed into
  // it. If position_ids is bound to port "pos" and the invocation feeds "pos" from "tree_pos",
  // then "tree_pos" is added.
  for (std::string_view role : roles) {
    const Value* port = bindings.find(role);
    if (port == nullptr) continue;
    if (const Value* value = invoke->field(kInvokeInputs).find(port->s)) out.insert(value->s);
  }
  return out;
}

// Entry point for the section. Problems are appended to `out` and existing entries are kept. A
// document without a speculative section passes with no message.
void validate_speculative_contract(const Value& doc, Violations& out) {
  const Value& section = doc.field(kSpeculativeKey);
  if (section.absent()) return;
  const Value& pipeline = doc.field(kPipelineKey);
  // The names in the section can be resolved only against a workflow, so without a pipeline this
  // single message replaces all the other checks.
  if (pipeline.absent()) {
    out.push_back("speculative metadata requires pipeline.workflow to declare the proposer and target");
    return;
  }
  const Value& workflow = pipeline.field(0);
  const Spec s{section, workflow, workflow.field(kWorkflowComponents), section.field(kSpecProposer).s,
               section.field(kSpecTarget).s, out};
  // Runs first because it reports an undeclared proposer or target, which the later steps then
  // rely on to stay quiet about it.
  check_section(s);
  const Value& execution = section.field(kProposalExecutionKey);
  // These three checks look up many proposer ports. With an undeclared proposer each lookup would
  // fail, burying the one message that names the real cause.
  if (!execution.absent() && s.component(s.proposer) != nullptr) {
    if (execution.variant == kMtpKind) check_mtp(s, execution.items[0]);
    if (execution.variant == kCandidateTreeKind) check_candidate_tree(s, execution.items[0]);
    if (execution.variant == kChainedKind) check_chained(s, execution.items[0]);
  }
  // Kept outside the guard above, so this kind is checked even when the proposer is undeclared.
  if (!execution.absent() && execution.variant == kDFlashFlatBlockKind) validate_dflash_flat_block(section, workflow, out);
  // Runs whatever the proposal kind, and also when no execution is declared, since rollback
  // coverage depends only on the section and the workflow.
  check_rollback_and_region(s);
}

}  // namespace corvane::metadata
