// Document-level checks outside the workflow: EOS facts and generation_eos
// loops, generation overrides, and task profiles with their decoding.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "corvane/metadata/document/messages.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Checks parts of a metadata document that sit around the workflow graph and appends a message for
// each broken rule. One entry point handles end-of-sequence ids and the loops that stop on them;
// the other runs the override checks and then the profile checks. All of them reach the workflow
// through one lookup that gives null when the document has no pipeline: overrides and profile
// outputs then report that they need one, while the end-of-sequence check stops after looking for
// repeated ids. Steps nest, so pairs of mutually recursive functions walk them, one pair gathering
// invoked component names and the other judging loops. The checks share only the document and the
// violation list.
const Value* workflow_of(const Value& doc) {
  const Value& pipeline = doc.field(kPipelineKey);
  return pipeline.absent() ? nullptr : &pipeline.field(0);
}

// Null when the package, tokenizer or special token block is absent. A non-null result may still
// be an empty list, so callers must test for that too.
const Value* eos_ids(const Value& doc) {
  const Value& package = doc.field(kPackageKey);
  if (package.absent()) return nullptr;
  const Value& tokenizer = package.field(kTokenizerKey);
  if (tokenizer.absent()) return nullptr;
  const Value& special = tokenizer.field(kSpecialTokens);
  return special.absent() ? nullptr : &special.field(kEosTokenId);
}

// Goes by the exact contract id alone; a component without a contract does not count, whatever it
// computes.
bool declares_stop_contract(const Value& component) {
  const Value& contract = component.field(kComponentContractKey);
  if (contract.absent()) return false;
  const std::string& id = contract.field(kContractId).s;
  return id == "corvane.token-policy" || id == "corvane.termination-predicate";
}

bool is_generation_eos_loop(const Value& step) {
  // The variant test must come first, because only a loop's payload has a termination field to
  // read.
  return step.variant == kStepLoop &&
         kLoopTerminationVariants[step.items[0].field(kLoopTerminationKey).variant].spelling == "generation_eos";
}

// Declared ahead because the list walker and the step walker call each other.
void collect_invoked_components(const Value& steps, std::set<std::string_view>& names);

// Descends through sequences, loops and branches, so a component invoked at any depth is found.
// The set drops repeats and holds views into the document's strings, which must outlive it. Step
// kinds not listed add nothing.
void collect_invoked_step(const Value& step, std::set<std::string_view>& names) {
  const Value& body = step.items[0];
  switch (step.variant) {
    case kStepSequence: collect_invoked_components(body.field(0), names); break;
    case kStepLoop:
      collect_invoked_components(body.field(kLoopSetup), names);
      collect_invoked_components(body.field(kLoopSteps), names);
      break;
    case kStepBranch:
      for (const Value& c : body.field(kBranchCases).items) collect_invoked_step(c, names);
      // The default step is optional, and the walker reads a step's payload at once, so absence is
      // tested before the call.
      if (!body.field(kBranchDefault).absent()) collect_invoked_step(body.field(kBranchDefault), names);
      break;
    case kStepInvoke: names.insert(body.field(kInvokeComponent).s); break;
    default: break;
  }
}

void collect_invoked_components(const Value& steps, std::set<std::string_view>& names) {
  for (const Value& step : steps.items) collect_invoked_step(step, names);
}

void check_generation_eos_loops(const Value& steps, const Value& workflow, bool has_eos, Violations& out);

// Visits nested steps as well, so each `generation_eos` loop is judged on its own wherever it
// sits.
void check_generation_eos_step(const Value& step, const Value& workflow, bool has_eos, Violations& out) {
  const Value& body = step.items[0];
  switch (step.variant) {
    case kStepSequence: check_generation_eos_loops(body.field(0), workflow, has_eos, out); break;
    case kStepLoop: {
      if (is_generation_eos_loop(step)) {
        if (!has_eos)
          out.push_back(
              "a `generation_eos` workflow loop must declare non-empty `package.tokenizer.special_tokens.eos_token_id`");
        // A fresh set per loop means that a stop component invoked elsewhere in the workflow does
        // not satisfy this one. Setup counts as well as the repeated steps, and so do components
        // invoked in nested loops.
        std::set<std::string_view> invoked;
        collect_invoked_components(body.field(kLoopSetup), invoked);
        collect_invoked_components(body.field(kLoopSteps), invoked);
        const Value& components = workflow.field(kWorkflowComponents);
        const bool stops = std::any_of(invoked.begin(), invoked.end(), [&](std::string_view name) {
          const Value* c = components.find(name);
          // An invoked name with no declared component simply does not count as a stop; no message
          // about the name is added here.
          return c != nullptr && declares_stop_contract(*c);
        });
        if (!stops)
          out.push_back(
              "a `generation_eos` workflow loop must invoke a component declaring `corvane.termination-predicate` or "
              "`corvane.token-policy`; EOS is executable semantics, not an implicit model-family behavior");
      }
      // Runs for every loop, whatever its termination, since a loop of another kind may contain a
      // `generation_eos` loop.
      check_generation_eos_loops(body.field(kLoopSetup), workflow, has_eos, out);
      check_generation_eos_loops(body.field(kLoopSteps), workflow, has_eos, out);
      break;
    }
    case kStepBranch:
      for (const Value& c : body.field(kBranchCases).items) check_generation_eos_step(c, workflow, has_eos, out);
      if (!body.field(kBranchDefault).absent())
        check_generation_eos_step(body.field(kBranchDefault), workflow, has_eos, out);
      break;
    default: break;
  }
}

void check_generation_eos_loops(const Value& steps, const Value& workflow, bool has_eos, Violations& out) {
  for (const Value& step : steps.items) check_generation_eos_step(step, workflow, has_eos, out);
}

bool runtime_role_named(const Value& role, std::string_view spelling) {
  // The variant is tested first because only a runtime role carries the field that indexes the
  // spelling table.
  return role.variant == kRoleRuntime && kRuntimeInputRoleVariants[role.items[0].field(1).variant].spelling == spelling;
}

// Shortest round-trip decimal without an exponent or a trailing ".0".
std::string plain_number(double v) {
  std::string s = float_plain(v);
  // The size test keeps the subtraction from wrapping on short strings. '2.0' becomes '2', while
  // '0.5' is left alone.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// Profiles of any other kind are passed over by check_profiles, with a message unless they are
// marked ignorable.
constexpr std::string_view kKnownProfileKinds[] = {"generation",     "embedding",     "reranking",
                                                   "classification", "transcription", "reward"};
bool known_profile_kind(std::string_view k) {
  return std::find(std::begin(kKnownProfileKinds), std::end(kKnownProfileKinds), k) != std::end(kKnownProfileKinds);
}

// Each entry maps a generation field to a workflow input, which must come from the request and
// have a runtime role. Bounds are checked last.
void check_overrides(const Value& doc, const Value* workflow, Violations& out) {
  const Value& generation = doc.field(kGenerationKey);
  if (generation.absent()) return;
  const Value& overrides = generation.field(kOverridesKey);
  for (std::size_t k = 0; k < overrides.items.size(); ++k) {
    const std::string& key = overrides.keys[k];
    const std::string& input_name = overrides.items[k].field(kOverrideInput).s;
    // Trimming first means that a key made only of spaces counts as empty too.
    if (support::trim_unicode_space(key).empty()) out.push_back("generation.overrides contains an empty field name");
    if (workflow == nullptr) {
      out.push_back(fmt::format(
          "generation.overrides.{} requires pipeline.workflow to declare the request-sourced input '{}'", key,
          input_name));
      // Without a workflow no input can be looked up, so the entry ends here and its constraint is
      // not examined.
      continue;
    }
    const Value* input = workflow->field(kWorkflowInputs).find(input_name);
    if (input == nullptr) {
      out.push_back(
          fmt::format("generation.overrides.{} references undeclared workflow input '{}'", key, input_name));
    } else if (input->field(kInputSourceKey).variant != kSourceRequest ||
               input->field(kInputRole).variant != kRoleRuntime) {
      out.push_back(fmt::format(
          "generation.overrides.{} input '{}' must be a request-sourced workflow input with a versioned runtime role",
          key, input_name));
    }
    // Reached even when the input was reported above, so one entry can yield both an input message
    // and a range message.
    const Value& constraint = overrides.items[k].field(kOverrideConstraintKey);
    if (constraint.absent()) continue;
    const Value& lo = constraint.field(kMinimum);
    const Value& hi = constraint.field(kMaximum);
    // A one-sided constraint has nothing to compare, and equal bounds pass. A minimum of 2.0 with
    // a maximum of 1.5 is reported as 2 and 1.5.
    if (!lo.absent() && !hi.absent() && lo.f > hi.f)
      out.push_back(fmt::format("generation.overrides.{} constraint minimum {} exceeds maximum {}", key,
                                plain_number(lo.f), plain_number(hi.f)));
  }
}

// Follows a chain: the 'logits' role names a workflow output, its contract gives the shape, a
// padding entry may cover the time axis, and that entry names the valid lengths that decoding must
// use. Each link needs the one before, hence the early returns.
void check_ctc_tensors(std::string_view p, const Value& profile, const Value& decoding, const Value* workflow,
                       Violations& out) {
  const Value& outputs = profile.field(kProfileOutputs);
  const Value* logits = outputs.find("logits");
  if (logits == nullptr) {
    out.push_back(fmt::format(
        "profiles.{}.outputs.logits is required because CTC decoding reads the canonical 'logits' role; map that role "
        "to the workflow output containing the frame-by-class logits tensor",
        p));
    return;
  }
  const std::string& l = logits->s;
  const Value* output = workflow == nullptr ? nullptr : workflow->field(kWorkflowOutputs).find(l);
  // No message is needed, because the first pass of check_profiles has already reported a missing
  // workflow or an undeclared output.
  if (output == nullptr) return;
  const Value& contract = output->field(kOutputContract);
  const Value& shape = contract.field(kContractShape);
  const std::size_t n = shape.items.size();
  const std::uint64_t time_axis = decoding.field(kTimeAxis).u;
  const std::uint64_t class_axis = decoding.field(kClassAxis).u;
  // Ends the check because the padding search below is tied to the time axis. A bad class axis,
  // tested next, does not affect that search and so does not return.
  if (time_axis >= n) {
    out.push_back(fmt::format("profiles.{}.decoding.time_axis {} is outside workflow output '{}' rank {}", p,
                              time_axis, l, n));
    return;
  }
  if (class_axis >= n)
    out.push_back(fmt::format("profiles.{}.decoding.class_axis {} is outside workflow output '{}' rank {}", p,
                              class_axis, l, n));
  // The first padding entry whose symbol first appears at the time axis.
  const Value* pads = nullptr;
  for (const Value& entry : contract.field(kContractPadding).items) {
    const std::string& symbol = entry.field(kPaddedDimension).s;
    // Finds the first axis carrying the symbol. With shape [batch, frames, 32] and time axis 1, an
    // entry padding 'frames' is found at index 1 and chosen. If the symbol also stood at axis 0,
    // the search would stop there and the entry would not match.
    auto at = std::find_if(shape.items.begin(), shape.items.end(), [&](const Value& d) {
      return d.variant == kDimSymbol && d.items[0].s == symbol;
    });
    if (at != shape.items.end() && static_cast<std::uint64_t>(at - shape.items.begin()) == time_axis) {
      pads = &entry;
      break;
    }
  }
  // No padding on the time axis means that every frame is valid as far as the contract says, so
  // lengths are not required.
  if (pads == nullptr) return;
  const std::string& dimension = pads->field(kPaddedDimension).s;
  const std::string& valid = pads->field(kValidLengths).s;
  const Value& lengths = decoding.field(kDecodingLengths);
  if (lengths.absent()) {
    out.push_back(fmt::format(
        "profiles.{}.decoding.lengths is required because workflow output '{}' pads decoded time axis {} ('{}') with "
        "valid_lengths '{}'; CTC must decode exactly that valid prefix",
        p, l, time_axis, dimension, valid));
    return;
  }
  // The lengths field names a profile role, not a workflow output, so it is mapped through the
  // profile outputs before comparison. If role 'lens' maps to output 'enc_lens', the padding entry
  // must name 'enc_lens' as well. An undeclared role gives null and was reported by the caller.
  const Value* bound = outputs.find(lengths.s);
  if (bound != nullptr && bound->s != valid)
    out.push_back(fmt::format(
        "profiles.{}.decoding.lengths role '{}' binds workflow output '{}', but workflow output '{}' pads decoded time "
        "axis {} ('{}') with valid_lengths '{}'; bind decoding.lengths to a profile output role mapping to '{}' so "
        "padding and CTC decoding have one source of truth",
        p, lengths.s, bound->s, l, time_axis, dimension, valid, valid));
}

// Rules about particular tokens apply only when the tokens are listed in the document; a
// vocabulary without a list is held only to the inline rule.
void check_vocabulary(std::string_view p, const Value& decoding, Violations& out) {
  const Value& vocabulary = decoding.field(kDecodingVocabularyKey);
  if (vocabulary.absent()) return;
  const Value& tokens = vocabulary.field(kVocabularyTokens);
  const std::size_t count = tokens.items.size();
  if (vocabulary.field(kVocabularySource).s == "inline" && count == 0)
    out.push_back(
        fmt::format("profiles.{}.decoding.vocabulary requires non-empty tokens because source is 'inline'", p));
  const Value& size = vocabulary.field(kVocabularySize);
  // A declared size is compared only with a non-empty list, so a size on its own is accepted.
  if (!size.absent() && count != 0 && size.u != count)
    out.push_back(
        fmt::format("profiles.{}.decoding.vocabulary size {} disagrees with tokens length {}", p, size.u, count));
  // Without this return, every delimiter and ignored token would be reported as not present in an
  // empty list.
  if (count == 0) return;
  auto present = [&](const std::string& t) {
    return std::any_of(tokens.items.begin(), tokens.items.end(), [&](const Value& v) { return v.s == t; });
  };
  const Value& delimiter = vocabulary.field(kWordDelimiter);
  if (!delimiter.absent() && !present(delimiter.s))
    out.push_back(fmt::format("profiles.{}.decoding.vocabulary.word_delimiter '{}' is not present in tokens", p,
                              delimiter.s));
  for (const Value& ignored : vocabulary.field(kIgnoredTokens).items)
    if (!present(ignored.s))
      out.push_back(fmt::format("profiles.{}.decoding.vocabulary.ignored_tokens entry '{}' is not present in tokens",
                                p, ignored.s));
  const Value& blank = decoding.field(kBlankId);
  // The blank id is an index into the tokens, so 32 tokens allow 0 to 31 and an id of 32 is
  // reported.
  if (!blank.absent() && blank.u >= count)
    out.push_back(fmt::format("profiles.{}.decoding.blank_id {} is out of range for a vocabulary of {} tokens", p,
                              blank.u, count));
}

// Works in two passes, so messages about kinds and outputs for every profile come before messages
// about decoding. The second pass relies on the first having reported undeclared outputs.
void check_profiles(const Value& doc, const Value* workflow, Violations& out) {
  const Value& profiles = doc.field(kProfilesKey);
  for (std::size_t k = 0; k < profiles.items.size(); ++k) {
    const std::string& p = profiles.keys[k];
    const Value& profile = profiles.items[k];
    const std::string& kind = profile.field(kProfileKind).s;
    if (!known_profile_kind(kind)) {
      if (kProfileRequirementVariants[profile.field(kProfileRequirementKey).variant].spelling != "ignorable")
        out.push_back(fmt::format(
            "profiles.{} declares required kind '{}', which this reader cannot execute; declare requirement "
            "'ignorable' to let strict readers skip it",
            p, kind));
      // A profile of unknown kind is not checked further, whether or not it was reported.
      continue;
    }
    const Value& outputs = profile.field(kProfileOutputs);
    for (std::size_t r = 0; r < outputs.items.size(); ++r) {
      const std::string& o = outputs.items[r].s;
      // The null test must come first, since the next branch reads the workflow's outputs.
      if (workflow == nullptr)
        out.push_back(
            fmt::format("profiles.{}.outputs.{} requires pipeline.workflow to declare output '{}'", p, outputs.keys[r], o));
      else if (workflow->field(kWorkflowOutputs).find(o) == nullptr)
        out.push_back(
            fmt::format("profiles.{}.outputs.{} references undeclared workflow output '{}'", p, outputs.keys[r], o));
    }
  }
  for (std::size_t k = 0; k < profiles.items.size(); ++k) {
    const std::string& p = profiles.keys[k];
    const Value& profile = profiles.items[k];
    const std::string& kind = profile.field(kProfileKind).s;
    // Repeats the skip of the first pass without a second message.
    if (!known_profile_kind(kind)) continue;
    const Value& decoding = profile.field(kProfileDecoding);
    if (decoding.absent()) {
      // Of the known kinds, only transcription must have decoding; the others may leave it out.
      if (kind == "transcription")
        out.push_back(
            fmt::format("profiles.{}.decoding is required because profiles.{}.kind is 'transcription'", p, p));
      continue;
    }
    const bool ctc = decoding.field(kDecodingKind).s == "ctc";
    if (ctc && decoding.field(kBlankId).absent())
      out.push_back(fmt::format("profiles.{}.decoding requires blank_id because kind is 'ctc'", p));
    // Applies to every decoding kind, not just CTC, since one axis cannot hold both time and
    // classes.
    if (decoding.field(kTimeAxis).u == decoding.field(kClassAxis).u)
      out.push_back(fmt::format("profiles.{}.decoding.time_axis and class_axis must not both be axis {}", p,
                                decoding.field(kTimeAxis).u));
    const Value& lengths = decoding.field(kDecodingLengths);
    // Reported here so that check_ctc_tensors can pass over a lengths role that does not resolve.
    if (!lengths.absent() && profile.field(kProfileOutputs).find(lengths.s) == nullptr)
      out.push_back(
          fmt::format("profiles.{}.decoding references output role '{}' that the profile does not declare", p, lengths.s));
    if (ctc) check_ctc_tensors(p, profile, decoding, workflow, out);
    check_vocabulary(p, decoding, out);
  }
}

}  // namespace

// Runs in three stages: repeated ids, workflow inputs that duplicate or override the package ids,
// and, from a certain workflow version on, the rules for loops and speculative packages.
void check_eos_facts(const Value& doc, SchemaVersion workflow_version, Violations& out) {
  const Value* ids = eos_ids(doc);
  if (ids != nullptr) {
    std::set<std::uint64_t> seen;
    // Every occurrence after the first is reported, so ids 2, 2, 5 give one message.
    for (const Value& id : ids->items)
      if (!seen.insert(id.u).second)
        out.push_back(fmt::format(
            "package.tokenizer.special_tokens.eos_token_id repeats id {}; EOS ids are an ordered set", id.u));
  }
  // An absent list and an empty one are treated alike from here on.
  const bool has_eos = ids != nullptr && !ids->items.empty();
  const Value* workflow = workflow_of(doc);
  if (workflow == nullptr) return;
  const Value& inputs = workflow->field(kWorkflowInputs);
  for (std::size_t k = 0; k < inputs.items.size(); ++k) {
    const std::string& name = inputs.keys[k];
    const Value& input = inputs.items[k];
    if (name == "package.eos_token_ids" || name == "package.eos_ids")
      out.push_back(fmt::format(
          "workflow input '{}' is a retired duplicate of package token facts; move its numeric ids to "
          "`package.tokenizer.special_tokens.eos_token_id` and let an optional request `eos_token_ids` role override "
          "them",
          name));
    const Value& role = input.field(kInputRole);
    // The role test runs first, so a default on any other input is left alone. Both the ids and
    // their lengths must go without a literal default, or it would stand in for the package's own
    // ids.
    if ((runtime_role_named(role, "eos_token_ids") || runtime_role_named(role, "eos_token_lengths")) &&
        !input.field(kInputDefault).absent())
      out.push_back(fmt::format(
          "workflow input '{}' is a request EOS override but declares a literal default; remove the default because "
          "package defaults derive from `package.tokenizer.special_tokens.eos_token_id`",
          name));
  }
  // Versions before 1.2 skip the loop rules: 0.9 and 1.1 return here, while 1.2, 1.10 and 2.0 go
  // on. The checks on ids and inputs above apply to every version.
  if (workflow_version.major < 1 || (workflow_version.major == 1 && workflow_version.minor < 2)) return;
  const Value& steps = workflow->field(kWorkflowSteps);
  check_generation_eos_loops(steps, *workflow, has_eos, out);
  if (doc.field(kSpeculativeKey).absent()) return;
  // Looks at the top-level steps only, unlike the recursive walk above, so the two speculative
  // rules below depend on a `generation_eos` loop at that level.
  if (std::none_of(steps.items.begin(), steps.items.end(), is_generation_eos_loop)) return;
  if (!has_eos)
    out.push_back(
        "a speculative autoregressive package must declare non-empty `package.tokenizer.special_tokens.eos_token_id`");
  const Value& components = workflow->field(kWorkflowComponents);
  // Declaring a stop component is enough here; whether a loop invokes one is judged by the loop
  // walk above.
  if (std::none_of(components.items.begin(), components.items.end(), declares_stop_contract))
    out.push_back(
        "a speculative autoregressive package must declare a component implementing `corvane.termination-predicate` "
        "or `corvane.token-policy`; this may be a portable ONNX policy graph or an explicit runtime binding, but the "
        "speculative descriptor alone does not state stop semantics");
}

// Passes on a possibly null workflow, which both checks accept and report in their own terms.
void check_generation_and_profiles(const Value& doc, Violations& out) {
  const Value* workflow = workflow_of(doc);
  check_overrides(doc, workflow, out);
  check_profiles(doc, workflow, out);
}

}  // namespace corvane::metadata
