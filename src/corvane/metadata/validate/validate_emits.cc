// Emitted outputs against their declarations: one batch layout per output,
// ragged emission only with a row axis, padded and packed outputs published
// with their companions, and per-request values in a serving workflow.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Declared ahead because the two collectors call each other: a step may hold a list of steps, and
// a list holds steps.
void collect_emitted(const Value& steps, std::set<std::string, std::less<>>& out);

// Gathers the names of outputs that some emit step writes, without regard to whether that step
// would run. An emit in just one branch case therefore counts its output as emitted.
void collect_emitted_step(const Value& st, std::set<std::string, std::less<>>& out) {
  const Value& body = step_payload(st);
  switch (st.variant) {
    case kStepSequence: collect_emitted(body.field(0), out); break;
    case kStepLoop:
      collect_emitted(body.field(kLoopSetup), out);
      collect_emitted(body.field(kLoopSteps), out);
      break;
    case kStepBranch:
      for (const Value& c : body.field(kBranchCases).items) collect_emitted_step(c, out);
      // The default arm is optional, and an absent value has no step to descend into.
      if (!body.field(kBranchDefault).absent()) collect_emitted_step(body.field(kBranchDefault), out);
      break;
    case kStepEmit: out.insert(body.field(kEmitOutput).s); break;
    default: break;
  }
}

void collect_emitted(const Value& steps, std::set<std::string, std::less<>>& out) {
  for (const Value& st : steps.items) collect_emitted_step(st, out);
}

// The name points into the contract it was taken from, so a LevelRef must not outlive the document
// that owns that contract.
struct LevelRef {
  std::size_t level;
  const char* kind;
  const std::string* name;
};

// Gives two entries per ownership level, offsets then owner, so two levels yield four entries.
// Other layouts give an empty list, which lets callers loop over the result without testing the
// layout first.
std::vector<LevelRef> level_refs(const Value& contract) {
  std::vector<LevelRef> refs;
  const Value& layout = contract.field(kContractBatchLayout);
  if (layout.variant != kLayoutTokenPacked) return refs;
  // The level list sits in field 1 of the packed payload, so it may be read only after the variant
  // test above.
  const Value& levels = layout.items[0].field(1);
  for (std::size_t i = 0; i < levels.items.size(); ++i) {
    refs.push_back({i, "offsets", &levels.items[i].field(kLevelOffsets).s});
    refs.push_back({i, "owner", &levels.items[i].field(kLevelOwner).s});
  }
  return refs;
}

// One declaration that names an output as its companion. The output member holds the declaring
// output, not the companion, and emitted tells whether that declaring output is written. An empty
// rank means the padded dimension wasn't found in the shape, and then any rank is accepted.
struct CompanionRecord {
  std::optional<std::size_t> rank;
  std::string output;
  bool emitted;
  const char* role;
};

// A record counts only if its declaring output is emitted, so a declaration on an unwritten output
// can't vouch for a companion. One matching record is enough, even if others ask for a different
// rank.
bool companion_rank_accepted(std::size_t rank, const std::vector<CompanionRecord>& records) {
  for (const CompanionRecord& r : records)
    if (r.emitted && (!r.rank || *r.rank == rank)) return true;
  return false;
}

// Checks emit steps against the declared outputs, using two tables built before the walk starts.
// Because the tables cover the whole workflow, an emit can be judged against companions written
// later or in another branch. It keeps references to the workflow, scope and violation list, which
// must outlive it.
struct EmitWalk {
  const Value& wf;
  const WalkScope& top;
  Violations& out;
  std::set<std::string, std::less<>> emitted;
  std::map<std::string, std::vector<CompanionRecord>, std::less<>> companions;

  EmitWalk(const Value& workflow, const WalkScope& scope, Violations& o) : wf(workflow), top(scope), out(o) {
    // Must run before the loop below, which copies each output's emitted state into the companion
    // records.
    collect_emitted(wf.field(kWorkflowSteps), emitted);
    const Value& outputs = wf.field(kWorkflowOutputs);
    for (std::size_t k = 0; k < outputs.keys.size(); ++k) {
      const Value& c = outputs.items[k].field(kOutputContract);
      const bool is_emitted = emitted.count(outputs.keys[k]) > 0;
      // The table is keyed by the companion's name, and offsets and owner maps are both expected
      // at rank 1. The role text is picked by the second letter of the kind, 'f' in "offsets"
      // against 'w' in "owner", so renaming a kind in level_refs affects this choice.
      for (const LevelRef& ref : level_refs(c))
        companions[*ref.name].push_back({std::size_t{1}, outputs.keys[k], is_emitted,
                                         ref.kind[1] == 'f' ? "an ownership level's offsets"
                                                            : "an ownership level's owner map"});
      const Value& shape = c.field(kContractShape);
      for (const Value& pad : c.field(kContractPadding).items) {
        // The rank expected of the lengths is the index of the padded dimension, that is, the
        // number of dimensions in front of it. For shape [batch, images, patches] padded on
        // patches, the match is at index 2, so the lengths must have rank 2. The first matching
        // symbol wins.
        std::optional<std::size_t> rank;
        for (std::size_t i = 0; i < shape.items.size(); ++i)
          if (shape.items[i].variant == kDimSymbol && shape.items[i].items[0].s == pad.field(kPaddedDimension).s) {
            rank = i;
            break;
          }
        companions[pad.field(kValidLengths).s].push_back(
            {rank, outputs.keys[k], is_emitted, "a padded dimension's valid_lengths"});
      }
    }
  }

  // Follows the lowered tree and extends the path on the way down, so messages point at the emit
  // itself. A loop in slot 2 of a sequence at P, whose body is a sequence, gives its first body
  // step the path P[2].body[0].
  void step(const LoweredStep& st, const std::string& path) {
    if (const auto* seq = std::get_if<LoweredSequence>(&st.node)) {
      for (std::size_t i = 0; i < seq->nodes.size(); ++i) step(seq->nodes[i], fmt::format("{}[{}]", path, i));
    } else if (const auto* lp = std::get_if<LoweredLoop>(&st.node)) {
      step(*lp->setup, path + ".setup");
      step(*lp->body, path + ".body");
    } else if (const auto* br = std::get_if<LoweredBranch>(&st.node)) {
      // All arms are walked, since which one runs isn't known here.
      for (const auto& [name, arm] : br->cases) step(*arm, fmt::format("{}.cases.{}", path, name));
      if (br->default_step) step(*br->default_step, path + ".default");
    } else if (const auto* em = std::get_if<LoweredEmit>(&st.node)) {
      emit(*em, path);
    }
  }

  void emit(const LoweredEmit& em, const std::string& P) {
    const Value* output = wf.field(kWorkflowOutputs).find(em.output);
    // An output that isn't declared has no contract to compare with, so nothing is reported for it
    // here.
    if (!output) return;
    const std::string& v = em.value;
    const std::string& o = em.output;
    const Value& C = output->field(kOutputContract);
    const auto layout = C.field(kContractBatchLayout).variant;
    // Tests the layout of the declared output, not that of the emitted value, which may not
    // resolve to a contract. A guard needs a row axis just as a valid_length does, because both
    // make the number of result rows vary.
    if ((em.valid_length || em.when) && layout != kLayoutRequestAligned && layout != kLayoutRequestExpanded)
      out.push_back(fmt::format("{} emits '{}' into output '{}' with a per-row valid_length or guard, but '{}' does "
                                "not declare request_aligned; ragged emission needs a declared row axis so the runtime "
                                "can associate result rows with requests",
                                P, v, o, o));
    const Value& padding = C.field(kContractPadding);
    // A guard alone doesn't conflict with padding; only a valid_length does, as it would state the
    // same lengths a second time. The list names all declared paddings, so the message shows what
    // already covers them.
    if (em.valid_length && !padding.items.empty()) {
      std::string list;
      for (const Value& pad : padding.items) {
        if (!list.empty()) list += ", ";
        list += fmt::format("'{}' on dimension '{}'", pad.field(kValidLengths).s, pad.field(kPaddedDimension).s);
      }
      out.push_back(fmt::format(
          "{} emits '{}' into output '{}' with valid_length '{}', but '{}' declares padding whose valid_lengths {} "
          "already says how much of it is real; a padded output has one account of its raggedness and it is the "
          "declared padding, which is the only one the caller receives, so drop the emit's valid_length",
          P, v, o, *em.valid_length, o, list));
    }
    const Value& outputs = wf.field(kWorkflowOutputs);
    // Companions can fail in two ways, with a message for each: declared but without an emit, or
    // not declared as an output at all. The emitted set covers the whole workflow, so the order of
    // the two emits doesn't matter.
    for (const LevelRef& ref : level_refs(C)) {
      if (outputs.find(*ref.name)) {
        if (!emitted.count(*ref.name))
          out.push_back(fmt::format(
              "{} emits '{}' into token_packed output '{}' whose level {} {} '{}' is declared as a workflow output "
              "but never emitted; a declared output no step writes is delivered empty, so a caller would receive the "
              "packed result and nothing to split it with",
              P, v, o, ref.level, ref.kind, *ref.name));
      } else {
        out.push_back(fmt::format(
            "{} emits '{}' into token_packed output '{}' whose level {} {} '{}' is not itself a declared workflow "
            "output; a caller can only split a packed result with the companions that describe it, so a packed emit "
            "publishes every level of them",
            P, v, o, ref.level, ref.kind, *ref.name));
      }
    }
    // The same two failures for padding, with the lengths output in the role of the companion.
    // This runs whether or not the emit has a valid_length, so both kinds of message can appear
    // for one step.
    for (const Value& pad : padding.items) {
      const std::string& dim = pad.field(kPaddedDimension).s;
      const std::string& lengths = pad.field(kValidLengths).s;
      if (outputs.find(lengths)) {
        if (!emitted.count(lengths))
          out.push_back(fmt::format(
              "{} emits '{}' into output '{}', which declares padding on dimension '{}' whose valid_lengths '{}' is "
              "declared as a workflow output but never emitted; a declared output no step writes is delivered empty, "
              "so a caller would receive the padded result and no account of its padding",
              P, v, o, dim, lengths));
      } else {
        out.push_back(fmt::format(
            "{} emits '{}' into output '{}', which declares padding on dimension '{}' whose valid_lengths '{}' is not "
            "itself a declared workflow output; a caller can only tell a padded result's real entries from its "
            "padding with the lengths that bound them, so a padded emit publishes them",
            P, v, o, dim, lengths));
      }
    }
    // The checks above need only the output's declaration. Those below need the value's own
    // contract, and a name the top scope can't resolve ends the work here without a message.
    const Value* V = top.contract(v);
    if (!V) return;
    if (!batch_layouts_equal(V->field(kContractBatchLayout), C.field(kContractBatchLayout)))
      out.push_back(fmt::format(
          "{} emits '{}' into output '{}' with a different batch_layout; the emitted value and the declared output "
          "must agree",
          P, v, o));
    const std::size_t rank = V->field(kContractShape).items.size();
    // The remaining rule concerns serving workflows and values that are shared by layout yet have
    // at least one dimension. Scalars and values with a row-bearing layout are done. The layout
    // tested here is the value's, unlike in the valid_length test above.
    if (wf.field(kWorkflowServing).absent() || rank == 0 || V->field(kContractBatchLayout).variant != kLayoutShared)
      return;
    // A static empty list lets R bind to a reference when the output has no records, without
    // copying a vector or adding an entry to the map.
    static const std::vector<CompanionRecord> kNone;
    auto it = companions.find(o);
    const std::vector<CompanionRecord>& R = it == companions.end() ? kNone : it->second;
    // A shared value passes if it is a proper companion: int64, and of a rank that an emitted
    // declaration asks for. An int64 offsets vector of rank 1 is accepted when the packed output
    // naming it is emitted too.
    if (V->field(kContractDtype).s == "int64" && !R.empty() && companion_rank_accepted(rank, R)) return;
    // No declaration names this output, so the shared value can't be a companion and needs a
    // layout of its own.
    if (R.empty()) {
      out.push_back(fmt::format("{} emits per-request value '{}' without a declared batch_layout; a serving workflow "
                                "must declare request_aligned or token_packed so the runtime can associate result "
                                "rows with requests",
                                P, v));
      return;
    }
    // Sets drop repeated names and sort the rest, so the message text doesn't depend on
    // declaration order.
    std::set<std::string> roles;
    std::set<std::string> owners;
    for (const CompanionRecord& r : R) {
      owners.insert(r.output);
      // Roles come only from emitted declarations while owners come from all of them. An empty
      // role set therefore means that none of the outputs naming this one is emitted, which
      // selects the second message below.
      if (r.emitted) roles.insert(r.rank ? fmt::format("{} at rank {}", r.role, *r.rank) : std::string(r.role));
    }
    // Some emitted output does name this one, so the value must have failed on dtype or rank. An
    // int32 vector of rank 1 used as offsets lands here: its rank fits, but its dtype doesn't.
    if (!roles.empty()) {
      out.push_back(fmt::format("{} emits '{}' into output '{}', which another emitted output names as {}, but it "
                                "is {} at rank {}; a companion is admitted into a serving workflow only at the shape "
                                "the declaration naming it requires",
                                P, v, o, fmt::join(roles, ", "), V->field(kContractDtype).s, rank));
    } else {
      out.push_back(fmt::format("{} emits '{}' into output '{}', which only output '{}' names as a shape companion, "
                                "and that output is never emitted; a companion describes a result the caller "
                                "receives, so it is admitted into a serving workflow only alongside the value it "
                                "describes",
                                P, v, o, fmt::join(owners, "', '")));
    }
  }
};

// Compares the layouts of the values emitted into one output, not the output's declaration. The
// map is shared through the recursion, so emits in different branch arms, or in a loop's setup and
// body, are held to the same layout. Its pointers refer to contracts reached through the scope and
// must not outlive them.
void output_layouts(const LoweredStep& st, const WalkScope& top, std::map<std::string, const Value*>& seen,
                    Violations& out) {
  if (const auto* seq = std::get_if<LoweredSequence>(&st.node)) {
    for (const LoweredStep& node : seq->nodes) output_layouts(node, top, seen, out);
  } else if (const auto* lp = std::get_if<LoweredLoop>(&st.node)) {
    output_layouts(*lp->setup, top, seen, out);
    output_layouts(*lp->body, top, seen, out);
  } else if (const auto* br = std::get_if<LoweredBranch>(&st.node)) {
    for (const auto& [name, arm] : br->cases) output_layouts(*arm, top, seen, out);
    if (br->default_step) output_layouts(*br->default_step, top, seen, out);
  } else if (const auto* em = std::get_if<LoweredEmit>(&st.node)) {
    const Value* c = top.contract(em->value);
    // An unresolved value leaves the map untouched, so later emits are still compared with the
    // last known layout.
    if (!c) return;
    const Value* layout = &c->field(kContractBatchLayout);
    auto [it, fresh] = seen.try_emplace(em->output, layout);
    if (!fresh) {
      if (!batch_layouts_equal(*it->second, *layout))
        out.push_back(fmt::format("pipeline.workflow output '{}' mixes batch layouts across emits; every emit for one "
                                  "output must agree so the runtime can associate result rows with requests",
                                  em->output));
      // The newest layout replaces the stored one, so each comparison is with the preceding
      // resolved emit, not the first. Layouts A, B, B give one message, while A, B, A give two.
      it->second = layout;
    }
  }
}

}  // namespace

void check_output_batch_layouts(const LoweredStep& root, const WalkScope& top, Violations& out) {
  std::map<std::string, const Value*> seen;
  output_layouts(root, top, seen, out);
}

void walk_step_setup_body(const LoweredStep& root, const Value& workflow, const WalkScope& top,
                          const std::string& path, Violations& out) {
  // The temporary lives until the end of this statement, so its tables and references stay valid
  // for the whole walk.
  EmitWalk(workflow, top, out).step(root, path);
}

}  // namespace corvane::metadata
