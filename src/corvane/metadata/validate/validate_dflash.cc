// The DFlash flat-block proposal: version and structure, target-hidden
// conditioning, the block inputs, outputs and shared weights, rollback
// coverage and accepted-prefix commits, and the version-2 selector and
// convolution.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Judges the speculative section of a metadata document against its workflow, appending a message
// for each broken rule instead of stopping at the first. The entry point at the bottom packs the
// section, workflow, component table, proposer and target names and violation list into one
// context, tests version and vocabulary, then passes the context to one check per part of the
// proposal. Those checks turn component and port names into tensor contracts through the context's
// lookups, where null means the name did not resolve. If the proposer is undeclared, none of the
// part checks run. Axis comparisons work on declared dimensions, so symbols match by name and
// numeric rules apply only to fixed sizes.
bool floating(std::string_view d) {
  return d == "float16" || d == "float32" || d == "bfloat16" || d == "fp16" || d == "fp32" || d == "bf16";
}

std::size_t rank_of(const Value& c) { return c.field(kContractShape).items.size(); }
// Indexes without a range test, so callers must compare k with rank_of first.
const Value& dim(const Value& c, std::size_t k) { return c.field(kContractShape).items[k]; }
const std::string& dtype_of(const Value& c) { return c.field(kContractDtype).s; }

// Two fixed dimensions agree on their number and two symbols on their name; a fixed 8 never agrees
// with a symbol such as 'batch'. Any other variant agrees on the variant alone.
bool identical(const Value& a, const Value& b) {
  if (a.variant != b.variant) return false;
  if (a.variant == kDimFixed) return a.items[0].i == b.items[0].i;
  if (a.variant == kDimSymbol) return a.items[0].s == b.items[0].s;
  return true;
}

// An empty result means the axis is missing or has no fixed size. Callers take it as nothing to
// compare, so symbolic shapes pass the numeric rules. The rank test has to come first because dim
// does not check its index.
std::optional<std::int64_t> fixed_at(const Value& c, std::size_t k) {
  if (rank_of(c) <= k || dim(c, k).variant != kDimFixed) return std::nullopt;
  return dim(c, k).items[0].i;
}

// Ranks both below 2, or both at least 2 with identical dimensions 0 and 1.
bool first_two_dims_agree(const Value& a, const Value& b) {
  if (rank_of(a) < 2 && rank_of(b) < 2) return true;
  // Both rank tests precede the dim calls, which keeps indexes 0 and 1 in range.
  return rank_of(a) >= 2 && rank_of(b) >= 2 && identical(dim(a, 0), dim(b, 0)) && identical(dim(a, 1), dim(b, 1));
}

// Adds the batch layout to the two leading dimensions, so tensors with the same [batch, sequence]
// symbols still differ when their layouts do.
bool share_batch_geometry(const Value& a, const Value& b) {
  return first_two_dims_agree(a, b) && batch_layouts_equal(a.field(kContractBatchLayout), b.field(kContractBatchLayout));
}

// Holds references and string views into the document, so it must not outlive the section, the
// workflow or the violation list. Its methods are const yet still report, because out is a
// reference.
struct DFlash {
  const Value& section;
  const Value& workflow;
  const Value& components;
  std::string_view p;
  std::string_view t;
  Violations& out;

  // Adds no message. Null covers both an undeclared component and an undeclared port, so a caller
  // that must tell them apart looks the component up itself.
  const Value* input(std::string_view c, std::string_view port) const {
    const Value* comp = components.find(c);
    return comp == nullptr ? nullptr : comp->field(kComponentPortsKey).field(kPortsInputs).find(port);
  }
  const Value* output(std::string_view c, std::string_view port) const {
    const Value* comp = components.find(c);
    return comp == nullptr ? nullptr : comp->field(kComponentPortsKey).field(kPortsOutputs).find(port);
  }
  // Null when the workflow has no serving block; callers must then treat every state as having no
  // service group.
  const Value* groups() const {
    const Value& serving = workflow.field(kWorkflowServing);
    return serving.absent() ? nullptr : &serving.field(kServingStateService).field(0);
  }

  // An undeclared component returns null without a message; only an unknown port on a known
  // component is reported. Callers can therefore skip their shape rules on null without adding a
  // second message for the same port.
  const Value* resolve_declared_input_port(std::string_view component, std::string_view port,
                                           std::string_view label) const {
    if (components.find(component) == nullptr) return nullptr;
    const Value* c = input(component, port);
    if (c == nullptr) out.push_back(fmt::format("{} '{}' is not a declared input port", label, port));
    return c;
  }

  // Resolves a component and output reference in three steps: the component exists, it has that
  // output port, and some step of the workflow binds the port. A non-null result guarantees that
  // the component is declared, which check_conditioning relies on when it looks the component up
  // again.
  const Value* resolve_dflash_provenance(const Value& ref, std::string_view label) const {
    const std::string& component = ref.field(kValueRefComponent).s;
    const std::string& port = ref.field(kValueRefOutput).s;
    if (components.find(component) == nullptr) {
      out.push_back(fmt::format("{} component '{}' is not declared", label, component));
      return nullptr;
    }
    const Value* c = output(component, port);
    if (c == nullptr) {
      out.push_back(fmt::format("{} output '{}' is not an output port of component '{}'", label, port, component));
      return nullptr;
    }
    // An unbound output is reported but its contract is still returned, so the caller can go on to
    // check dtype and shape in the same run.
    if (!invocation_binds(workflow.field(kWorkflowSteps), component, port))
      out.push_back(fmt::format(
          "{} names {}::{}, but no workflow invocation binds that output; DFlash provenance must identify a value the "
          "graph actually produces",
          label, component, port));
    return c;
  }

  // Recurses together with step_binds through nested step lists and stops at the first binding
  // found.
  static bool invocation_binds(const Value& steps, std::string_view component, std::string_view port) {
    return std::any_of(steps.items.begin(), steps.items.end(),
                       [&](const Value& s) { return step_binds(s, component, port); });
  }
  // A binding counts wherever it sits: in a loop's setup or steps, in one branch case or in the
  // default. It shows that a step can produce the value, not that the step runs on every path. The
  // payload is read before the switch, so each step must carry one.
  static bool step_binds(const Value& step, std::string_view component, std::string_view port) {
    const Value& body = step.items[0];
    switch (step.variant) {
      case kStepInvoke:
        return body.field(kInvokeComponent).s == component && body.field(kInvokeOutputs).find(port) != nullptr;
      case kStepSequence: return invocation_binds(body.field(0), component, port);
      case kStepLoop:
        return invocation_binds(body.field(kLoopSetup), component, port) ||
               invocation_binds(body.field(kLoopSteps), component, port);
      case kStepBranch:
        for (const Value& c : body.field(kBranchCases).items)
          if (step_binds(c, component, port)) return true;
        // The default is optional and must be tested before recursing, since step_binds reads the
        // payload at once.
        return !body.field(kBranchDefault).absent() && step_binds(body.field(kBranchDefault), component, port);
      default: return false;
    }
  }

  bool in_rollback(std::string_view state) const {
    const Value& set = section.field(kRollbackState);
    return std::any_of(set.items.begin(), set.items.end(), [&](const Value& v) { return v.s == state; });
  }
};

// Walks the sources in order, using the first one that resolves as the geometry reference and
// summing the fixed hidden widths. The proposer input is then held to that reference and that sum.
void check_conditioning(const DFlash& d, const Value& conditioning) {
  Violations& out = d.out;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  const Value* reference = nullptr;
  std::int64_t total = 0;
  const Value& sources = conditioning.field(kConditioningSources);
  for (std::size_t i = 0; i < sources.items.size(); ++i) {
    const Value& src = sources.items[i];
    const std::string label = fmt::format("DFlash conditioning source {}", i);
    const std::string& component = src.field(kValueRefComponent).s;
    const std::string& port = src.field(kValueRefOutput).s;
    // The set stores views into the section's own strings, which outlive it. A repeated pair is
    // reported but not skipped, so its width still counts in the total.
    if (!seen.insert({component, port}).second)
      out.push_back(fmt::format("{} repeats {}::{}; repeated provenance silently weights one feature twice", label,
                                component, port));
    if (component != d.t) out.push_back(fmt::format("{} comes from '{}', expected target '{}'", label, component, d.t));
    const Value* c = d.resolve_dflash_provenance(src, label);
    // An unresolved source neither becomes the reference nor adds to the total.
    if (c == nullptr) continue;
    // The component lookup cannot be null here, because the source has just resolved to a
    // contract. The role map is separate from the port map and may have no entry for the port,
    // hence the null test that follows.
    const Value* role = d.components.find(component)->field(kComponentPortsKey).field(kPortsRoles).find(port);
    if (role == nullptr || kPortRoleVariants[role->variant].spelling != "hidden_states")
      out.push_back(fmt::format(
          "{} {}::{} lacks the hidden_states output role; shape-compatible values are not target-hidden provenance",
          label, component, port));
    if (rank_of(*c) != 3 || !floating(dtype_of(*c)))
      out.push_back(fmt::format("{} must be floating BSH rank 3, got {}/rank {}", label, dtype_of(*c), rank_of(*c)));
    // The first resolved source sets the reference even if its own rank or dtype was reported
    // above; later sources are compared with it and not with each other.
    if (reference == nullptr)
      reference = c;
    else if (!share_batch_geometry(*c, *reference))
      out.push_back(fmt::format("{} does not share the first source's batch/sequence geometry", label));
    // The width is tested against the room left before the addition, so large widths clamp at the
    // int64 maximum instead of overflowing. With total at the maximum minus 10, a width of 20
    // gives the maximum.
    if (auto w = fixed_at(*c, 2))
      total = *w > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                     : total + *w;
  }
  if (sources.items.empty()) out.push_back("DFlash conditioning requires at least one target hidden source");
  if (conditioning.field(kConditioningCombination).items[0].field(0).u != 2)
    out.push_back("DFlash target hidden sources must concatenate on BSH hidden axis 2");
  const std::string& proposer_input = conditioning.field(kConditioningProposerInput).s;
  const Value* in = d.resolve_declared_input_port(d.p, proposer_input, "DFlash conditioning proposer_input");
  // Everything below reads the input's contract, and the failed lookup has already been reported.
  if (in == nullptr) return;
  if (rank_of(*in) != 3 || !floating(dtype_of(*in)))
    out.push_back(fmt::format("DFlash conditioning input '{}' must be floating rank 3, got {}/rank {}", proposer_input,
                              dtype_of(*in), rank_of(*in)));
  if (reference != nullptr && !share_batch_geometry(*in, *reference))
    out.push_back(fmt::format("DFlash conditioning input '{}' does not preserve target batch/sequence geometry",
                              proposer_input));
  // Concatenation on axis 2 adds widths, so three sources of 1024 need an input of 3072 and a
  // declared 2048 is reported. A total of 0, as when no source has a fixed width, skips the
  // comparison, and so does a symbolic input width.
  if (auto w = fixed_at(*in, 2); total > 0 && w && *w != total)
    out.push_back(fmt::format("DFlash conditioning sources total width {}, but input '{}' declares {}", total,
                              proposer_input, *w));
}

// Checks dtype and rank of each input on its own from a table, then the geometry that pairs of
// inputs must share, then the two declared positions.
void check_block(const DFlash& d, const Value& block) {
  struct Input {
    std::size_t key;
    std::string_view name, word;
    std::size_t rank;
  };
  // The word serves twice: it selects the dtype test in the loop and is printed in the message.
  constexpr Input kInputs[] = {{kNoiseEmbeddingsInput, "noise_embeddings_input", "floating", 3},
                               {kMaskedPositionsInput, "masked_positions_input", "bool", 2},
                               {kPositionIdsInput, "position_ids_input", "int64", 2},
                               {kAttentionMaskInput, "attention_mask_input", "bool_or_int64", 2}};
  for (const Input& i : kInputs) {
    const std::string& port = block.field(i.key).s;
    const Value* c = d.resolve_declared_input_port(d.p, port, fmt::format("DFlash block.{}", i.name));
    if (c == nullptr) continue;
    const std::string& dtype = dtype_of(*c);
    // The last arm is a catch-all that accepts bool or int64, so a new word in the table needs its
    // own arm before it.
    const bool fits = i.word == "floating" ? floating(dtype)
                      : i.word == "bool"   ? dtype == "bool"
                      : i.word == "int64"  ? dtype == "int64"
                                           : dtype == "bool" || dtype == "int64";
    if (!fits || rank_of(*c) != i.rank)
      d.out.push_back(fmt::format("DFlash block.{} '{}' must be {} rank {}, got {}/rank {}", i.name, port, i.word,
                                  i.rank, dtype, rank_of(*c)));
  }
  // Uses the silent lookup because the loop above has already reported undeclared ports; a null
  // here just skips the pair rule.
  const Value* noise = d.input(d.p, block.field(kNoiseEmbeddingsInput).s);
  const Value* masked = d.input(d.p, block.field(kMaskedPositionsInput).s);
  if (noise != nullptr && masked != nullptr && !first_two_dims_agree(*noise, *masked))
    d.out.push_back("DFlash noise embeddings and masked positions must share [batch, block] geometry");
  const Value* positions = d.input(d.p, block.field(kPositionIdsInput).s);
  const Value* mask = d.input(d.p, block.field(kAttentionMaskInput).s);
  if (positions != nullptr && mask != nullptr) {
    // Equal rank is established first so that one index is valid for both tensors. Every axis is
    // then compared, and the loop ends at the first mismatch.
    bool same = rank_of(*positions) == rank_of(*mask);
    for (std::size_t k = 0; same && k < rank_of(*positions); ++k) same = identical(dim(*positions, k), dim(*mask, k));
    if (!same) d.out.push_back("DFlash position ids and attention mask must share [batch, context_plus_block] geometry");
  }
  // Only 0 for the anchor together with 1 for the first candidate passes. If either is off, a
  // single message prints both values.
  const std::uint64_t anchor = block.field(kAnchorPosition).u;
  const std::uint64_t first = block.field(kFirstCandidatePosition).u;
  if (anchor != 0 || first != 1)
    d.out.push_back(fmt::format(
        "DFlash flat block must declare anchor_position 0 and first_candidate_position 1, got {} and {}", anchor, first));
}

// Ties three tensors together: tokens as [batch, proposal], optional probabilities with the same
// two leading axes plus a vocabulary axis, and target logits with that same vocabulary axis.
void check_outputs(const DFlash& d, const Value& outputs) {
  Violations& out = d.out;
  const std::string& tokens = outputs.field(kDFlashCandidateTokens).s;
  const Value* tc = d.output(d.p, tokens);
  // An undeclared port, a wrong rank and a wrong dtype all share this one message.
  if (tc == nullptr || rank_of(*tc) != 2 || dtype_of(*tc) != "int64")
    out.push_back(fmt::format("DFlash candidate_tokens '{}' must be an int64 rank-2 proposer output", tokens));
  const Value& probs = outputs.field(kProposalProbabilities);
  const Value* pc = probs.absent() ? nullptr : d.output(d.p, probs.s);
  if (!probs.absent()) {
    // The else branch is reached only when the probabilities are known to be rank 3, so only the
    // token rank still needs testing before the axes are read.
    if (pc == nullptr || rank_of(*pc) != 3 || !floating(dtype_of(*pc)))
      out.push_back(fmt::format("DFlash proposal_probabilities '{}' must be a floating rank-3 proposer output", probs.s));
    else if (tc != nullptr && !(rank_of(*tc) >= 2 && identical(dim(*tc, 0), dim(*pc, 0)) &&
                                identical(dim(*tc, 1), dim(*pc, 1))))
      out.push_back(fmt::format(
          "DFlash candidate_tokens '{}' and proposal_probabilities '{}' must share [batch, proposal] geometry", tokens,
          probs.s));
  }
  const Value& logits = outputs.field(kVerifierLogits);
  // A reference to another component is reported but still resolved against that component, so its
  // shape is checked as well.
  if (logits.field(kValueRefComponent).s != d.t)
    out.push_back(fmt::format("DFlash verifier logits must come from target '{}', not '{}'", d.t,
                              logits.field(kValueRefComponent).s));
  const Value* lc = d.resolve_dflash_provenance(logits, "DFlash verifier_logits");
  if (lc == nullptr) return;
  if (rank_of(*lc) != 3 || !floating(dtype_of(*lc)))
    out.push_back(
        fmt::format("DFlash verifier logits must be floating rank 3, got {}/rank {}", dtype_of(*lc), rank_of(*lc)));
  if (pc != nullptr) {
    // These flags guard the reads of axis 2. Two tensors that both lack the axis pass here, their
    // ranks having been reported already; if just one lacks it, the message is added. Sizes must
    // match in form too: a fixed 32000 does not match a symbol 'vocab'.
    const bool low_p = rank_of(*pc) < 3, low_l = rank_of(*lc) < 3;
    if (low_p != low_l || (!low_p && !identical(dim(*pc, 2), dim(*lc, 2))))
      out.push_back("DFlash proposal probabilities and verifier logits must declare one identical vocabulary axis");
  }
}

// The embedding table and the output projection must each belong to the target and appear in the
// section's shared weight list.
void check_shared_weights(const DFlash& d, const Value& weights) {
  const Value& listed = d.section.field(kSharedWeights);
  // Component and initializer must match within one list entry; two entries that each match half
  // do not count.
  auto listed_pair = [&](std::string_view component, std::string_view initializer) {
    return std::any_of(listed.items.begin(), listed.items.end(), [&](const Value& r) {
      return r.field(kRefComponent).s == component && r.field(kRefInitializer).s == initializer;
    });
  };
  const Value& embedding = weights.field(kInputEmbedding);
  const Value& projection = weights.field(kOutputProjection);
  // The inner pairs hold references into the weights value, so the loop reads the names without
  // copying them.
  const std::pair<std::string_view, std::pair<const std::string&, const std::string&>> entries[] = {
      {"input embedding", {embedding.field(kEmbeddingComponent).s, embedding.field(kEmbeddingTable).s}},
      {"output projection", {projection.field(kProjectionComponent).s, projection.field(kProjectionInitializer).s}}};
  for (const auto& [word, ref] : entries) {
    const auto& [component, initializer] = ref;
    if (component != d.t)
      d.out.push_back(fmt::format("DFlash {} component '{}' must be target '{}'", word, component, d.t));
    // The empty test comes first so that an empty name fails even if the list holds an entry with
    // an empty initializer.
    if (initializer.empty() || !listed_pair(component, initializer))
      d.out.push_back(fmt::format(
          "DFlash {} initializer '{}' must be non-empty and listed in speculative.shared_weights", word, initializer));
  }
  const std::string& input = projection.field(kProjectionProposerInput).s;
  const Value* c = d.resolve_declared_input_port(d.p, input, "DFlash shared output projection proposer_input");
  if (c != nullptr && (rank_of(*c) != 2 || !floating(dtype_of(*c))))
    d.out.push_back(fmt::format("DFlash output projection input '{}' must be floating rank 2", input));
}

// Settles the state names first, comparing them with the rollback list, and then judges each
// commit by whether its state's service group has a sequence axis.
void check_state_commits(const DFlash& d, const Value& x) {
  Violations& out = d.out;
  const Value& commits = x.field(kAcceptedPrefixState);
  const Value& rollback = d.section.field(kRollbackState);
  // Compares position by position, so order matters as well as content: commits a, b against
  // rollback b, a is a mismatch. The size test also keeps the second index in range.
  bool equal = commits.keys.size() == rollback.items.size();
  for (std::size_t i = 0; equal && i < commits.keys.size(); ++i) equal = commits.keys[i] == rollback.items[i].s;
  if (!equal) out.push_back("DFlash accepted_prefix_state keys must equal speculative.rollback_state exactly");
  for (const Value& s : x.field(kDraftPrivateState).items)
    if (!d.in_rollback(s.s)) out.push_back(fmt::format("DFlash draft-private state '{}' is absent from rollback_state", s.s));
  const Value* groups = d.groups();
  // Without serving groups there are no aliases to inspect. Otherwise both proposer and target are
  // searched in every group, and a group with no ports for the component is passed over.
  if (groups != nullptr)
    for (std::string_view c : {d.p, d.t})
      for (std::size_t g = 0; g < groups->items.size(); ++g) {
        const Value* aliases = groups->items[g].field(kGroupPorts).find(c);
        if (aliases == nullptr) continue;
        // Access variant 0 is the one treated as a mutation. Such a state must be listed for
        // rollback, because otherwise the component would change state that the section does not
        // declare it can take back.
        for (std::size_t a = 0; a < aliases->items.size(); ++a)
          if (aliases->items[a].field(kAliasAccess).variant == 0 && !d.in_rollback(aliases->keys[a]))
            out.push_back(fmt::format("DFlash component '{}' mutates state '{}' in group '{}', but rollback_state omits it",
                                      c, aliases->keys[a], groups->keys[g]));
      }
  const Value& cells = d.workflow.field(kWorkflowState);
  for (std::size_t k = 0; k < commits.items.size(); ++k) {
    const std::string& s = commits.keys[k];
    // A commit must lead to a workflow state cell and from there to a service group. The rules
    // below read both, so a missing link is reported and the commit is skipped.
    const Value* cell = cells.find(s);
    if (cell == nullptr) {
      out.push_back(fmt::format("DFlash accepted_prefix_state references unknown state '{}'", s));
      continue;
    }
    const Value& group_name = cell->field(kCellServiceGroup);
    // Null for three reasons: the workflow has no serving groups, the cell names no group, or the
    // named group does not exist.
    const Value* group = groups == nullptr || group_name.absent() ? nullptr : groups->find(group_name.s);
    if (group == nullptr) {
      out.push_back(fmt::format("DFlash state '{}' has no declared state-service group", s));
      continue;
    }
    const Value& commit = commits.items[k];
    const Value& source = commit.items[0].field(0);
    // Presence of a sequence axis decides which kind of commit is legal: with one the state must
    // be cut by sequence, without one it must use prefix snapshots.
    const bool has_axis = !group->field(kSequenceAxis).absent();
    if (kStateCommitVariants[commit.variant].spelling == "sequence") {
      if (!has_axis)
        out.push_back(fmt::format("DFlash fixed state '{}' cannot use sequence truncation; declare prefix_snapshots", s));
      const Value* c = d.resolve_dflash_provenance(source, fmt::format("DFlash state '{}' sequence source", s));
      // A sequence source must match the cell's whole contract, because cutting along the existing
      // axis does not add a dimension.
      if (c != nullptr && !tensor_contracts_equal(cell->field(kCellContract), *c))
        out.push_back(fmt::format("DFlash sequence source {}::{} is not representation-compatible with state '{}'",
                                  source.field(kValueRefComponent).s, source.field(kValueRefOutput).s, s));
    } else {
      if (has_axis)
        out.push_back(fmt::format(
            "DFlash sequence state '{}' must use sequence truncation, not a second prefix-selection mechanism", s));
      if (!group->field(kGroupCapabilitiesKey).field(kSnapshot).b)
        out.push_back(fmt::format("DFlash fixed state '{}' requires snapshot capability", s));
      const Value* c = d.resolve_dflash_provenance(source, fmt::format("DFlash state '{}' prefix snapshots", s));
      const std::size_t state_rank = rank_of(cell->field(kCellContract));
      // Field 1 is the index of the snapshot axis. For a state of rank 3 the source must be rank 4
      // and the index 0 to 3; an index of 4 or a source of rank 3 is reported.
      if (c != nullptr && !(commit.items[0].field(1).u < rank_of(*c) && rank_of(*c) == state_rank + 1))
        out.push_back(fmt::format("DFlash prefix snapshots for state '{}' must add one valid axis to state rank {}", s,
                                  state_rank));
    }
  }
}

void check_selector_convolution(const DFlash& d, const Value& x) {
  const Value& structure = x.field(kDFlashStructureKey);
  // Must return before the structure payload is read below, since the selector and convolution
  // fields belong to this variant alone.
  if (kDFlashStructureVariants[structure.variant].spelling != "selector_convolution_v1") return;
  Violations& out = d.out;
  const Value& selector = structure.items[0].field(0);
  const Value& convolution = structure.items[0].field(1);
  const Value& outputs = x.field(kDFlashOutputsKey);
  if (!outputs.field(kProposalProbabilities).absent())
    out.push_back(
        "DFlash version 2 uses selector.conditional_probabilities_output as the sole proposal distribution; "
        "outputs.proposal_probabilities would create a competing sampling authority");
  const std::string& selected = selector.field(kSelectedTokensOutput).s;
  if (selected != outputs.field(kDFlashCandidateTokens).s)
    out.push_back("DFlash 2 selected_tokens_output must equal outputs.candidate_tokens");
  const std::uint64_t top_k = selector.field(kSelectorTopK).u;
  if (top_k == 0 || selector.field(kSelectorRank).u == 0)
    out.push_back("DFlash 2 selector top_k and low-rank width must both be positive");
  const Value* sc = d.output(d.p, selected);
  if (sc == nullptr || rank_of(*sc) != 2 || dtype_of(*sc) != "int64")
    out.push_back(fmt::format("DFlash 2 selected tokens '{}' must be int64 rank 2", selected));
  // A symbolic trailing axis passes because its size is unknown. A missing axis passes too, so
  // both callers test for rank 3 first. With top_k 8, a fixed 8 passes and a fixed 16 fails.
  auto trailing_top_k = [&](const Value& c) {
    auto w = fixed_at(c, 2);
    return !w || static_cast<std::uint64_t>(*w) == top_k;
  };
  const std::string& ids = selector.field(kCandidateIdsOutput).s;
  const Value* ic = d.output(d.p, ids);
  if (ic == nullptr || rank_of(*ic) != 3 || dtype_of(*ic) != "int64" || !trailing_top_k(*ic))
    out.push_back(fmt::format("DFlash 2 candidate ids '{}' must be int64 rank 3 with trailing top_k {}", ids, top_k));
  const Value& probs = selector.field(kConditionalProbabilitiesOutput);
  // The conditional probabilities are optional, but once named they must exist and line up with
  // the candidate ids on the trailing axis.
  if (!probs.absent()) {
    const Value* pc = d.output(d.p, probs.s);
    if (pc == nullptr || rank_of(*pc) != 3 || !floating(dtype_of(*pc)) || !trailing_top_k(*pc))
      out.push_back(fmt::format("DFlash 2 selector probability output '{}' must be floating rank 3 with trailing top_k {}",
                                probs.s, top_k));
  }
  if (convolution.field(kKernelSize).u < 2 || !convolution.field(kFirstPositionReadsAnchor).b)
    out.push_back(
        "DFlash 2 convolution must have kernel_size >= 2 and explicitly read the anchor at the first candidate "
        "position");
  const std::uint64_t group_size = convolution.field(kGroupSize).u;
  if (group_size == 0) out.push_back("DFlash 2 convolution group_size must be positive");
  if (const Value* noise = d.input(d.p, x.field(kDFlashBlock).field(kNoiseEmbeddingsInput).s)) {
    if (auto w = fixed_at(*noise, 2)) {
      const auto width = static_cast<std::uint64_t>(*w);
      // The zero tests stop the expression before the modulo, so a zero group size is never used
      // as a divisor. A width of 1024 with groups of 64 passes; with groups of 100 it leaves 24
      // and is reported.
      if (width == 0 || group_size == 0 || width % group_size != 0)
        out.push_back(fmt::format("DFlash 2 convolution group_size {} does not divide hidden width {}", group_size, width));
    }
  }
}

}  // namespace

// Expects a section whose proposal execution carries the flat-block payload, which is read at
// once. Version, structure and vocabulary are judged even when the proposer is undeclared.
void validate_dflash_flat_block(const Value& section, const Value& workflow, Violations& out) {
  const Value& x = section.field(kProposalExecutionKey).items[0];
  // Aggregate initialization, so the values must stay in the order in which the struct declares
  // its members.
  const DFlash d{section, workflow, workflow.field(kWorkflowComponents), section.field(kSpecProposer).s,
                 section.field(kSpecTarget).s, out};
  const std::string& version = x.field(kDFlashVersion).s;
  const bool v2_structure =
      kDFlashStructureVariants[x.field(kDFlashStructureKey).variant].spelling == "selector_convolution_v1";
  // This and the next test name exact versions, so a version such as '3' gets only the unsupported
  // message, whatever its structure.
  if (!v2_structure && version == "2")
    out.push_back(
        "DFlash version 2 requires structure.kind selector_convolution_v1; optional tensors cannot implicitly select "
        "that architecture");
  if (v2_structure && version == "1")
    out.push_back(
        "DFlash version 1 is the base flat-block contract; selector/convolution semantics require exact version '2'");
  if (version != "1" && version != "2")
    out.push_back(fmt::format(
        "unsupported DFlash flat-block contract version '{}'; supported versions are {} (base) and {} "
        "(selector_convolution_v1)",
        version, "1", "2"));
  if (kSpeculativeVocabularyVariants[section.field(kSpecVocabulary).variant].spelling != "identical")
    out.push_back(
        "DFlash requires vocabulary.kind identical because its candidate ids use the target's immutable embedding and "
        "output projection");
  const Value* proposer = d.components.find(d.p);
  // Stops here because the checks below look up the proposer's ports. Without this return,
  // check_outputs would blame the output ports for a component that does not exist.
  if (proposer == nullptr) return;
  // A proposer of another kind is reported, but its ports are still declared, so the remaining
  // checks go on.
  if (proposer->field(kComponentImplementation).variant != kImplOnnx)
    out.push_back(fmt::format(
        "DFlash proposer '{}' must be an ONNX component; the drafter equations cannot live in an opaque helper", d.p));
  check_conditioning(d, x.field(kDFlashConditioningKey));
  check_block(d, x.field(kDFlashBlock));
  check_outputs(d, x.field(kDFlashOutputsKey));
  check_shared_weights(d, x.field(kDFlashSharedWeightsKey));
  // Takes the whole proposal because the committed and draft-private states sit directly in it;
  // the selector check below does so because it compares structure, outputs and block.
  check_state_commits(d, x);
  check_selector_convolution(d, x);
}

}  // namespace corvane::metadata
