// How the lowered step tree binds values: an optional input is read only
// where its presence is known, inside the `true` case of a branch on its
// presence flag.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "corvane/metadata/schema_workflow.h"
#include "corvane/metadata/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Walks a step tree recursively and appends one violation for each read of a single optional input
// outside the region where its presence is known. The flag in_case carries that knowledge
// downwards: sequences and loops pass it on unchanged, branch() switches it on for the matching
// arm, and nothing nested deeper switches it off again. Leaf values go through read(), while path
// grows with each level so that a message names the exact site. The views and the violation list
// are borrowed, so an instance must not outlive them.
struct OptionalRead {
  std::string_view input;
  std::string_view present_as;
  Violations& out;

  void read(std::string_view value, bool in_case, std::string_view site) const {
    if (value == input && !in_case)
      out.push_back(fmt::format("{} reads optional input '{}' outside the true case of its present_as predicate '{}'",
                                site, input, present_as));
  }

  void sequence(const SequencePlan& seq, bool in_case, const std::string& path) const {
    for (std::size_t i = 0; i < seq.steps.size(); ++i)
      step(seq.steps[i], in_case, fmt::format("{}.nodes[{}]", path, i));
  }

  void step(const StepPlan& st, bool in_case, const std::string& path) const {
    if (const auto* seq = std::get_if<SequencePlan>(&st.node)) {
      sequence(*seq, in_case, path);
    } else if (const auto* inv = std::get_if<InvokePlan>(&st.node)) {
      for (const auto& [port, value] : inv->inputs) read(value, in_case, fmt::format("{}.inputs.{}", path, port));
    } else if (const auto* lp = std::get_if<LoopPlan>(&st.node)) {
      read(lp->continue_when, in_case, path + ".continue_when");
      read(lp->max_iterations, in_case, path + ".max_iterations");
      for (std::size_t i = 0; i < lp->carries.size(); ++i)
        read(lp->carries[i].source, in_case, fmt::format("{}.carried[{}].current", path, i));
      sequence(lp->setup, in_case, path + ".setup");
      sequence(lp->body, in_case, path + ".body");
    } else if (const auto* br = std::get_if<BranchPlan>(&st.node)) {
      branch(*br, in_case, path);
    } else if (const auto* em = std::get_if<EmitPlan>(&st.node)) {
      read(em->value, in_case, path + ".value");
      if (em->when) read(*em->when, in_case, path + ".when");
      if (em->valid_length) read(*em->valid_length, in_case, path + ".valid_length");
    }
  }

  void branch(const BranchPlan& br, bool in_case, const std::string& path) const {
    read(br.predicate, in_case, path + ".predicate");
    // Both conditions are needed: a case named "true" under some other predicate proves nothing
    // about this input. With present_as "has_img", the "true" arm of a branch on "has_img" is
    // covered, its "false" arm is not.
    const bool on_presence = br.predicate == present_as;
    for (const auto& [name, arm] : br.cases)
      step(*arm, in_case || (on_presence && name == "true"), fmt::format("{}.cases.{}", path, name));
    // The default arm merely inherits in_case, so a read there is reported even when the branch
    // tests present_as.
    if (br.default_arm) step(*br.default_arm, in_case, path + ".default");
    // Inside the presence case any output source may name the input, so the output table needs no
    // check.
    if (in_case) return;
    const Value& outputs = br.outputs;
    for (std::size_t k = 0; k < outputs.items.size(); ++k) {
      const Value& cases = outputs.items[k].field(kBranchOutputCases);
      // Keys and items run in parallel: keys[c] names the arm that items[c] takes its value from,
      // which is why a source under "true" is accepted here by the same rule as a step in that
      // arm.
      for (std::size_t c = 0; c < cases.items.size(); ++c)
        if (cases.items[c].s == input && !(on_presence && cases.keys[c] == "true"))
          out.push_back(fmt::format("{}.outputs.{}.cases.{} reads optional input '{}' outside its presence branch",
                                    path, outputs.keys[k], cases.keys[c], input));
      const Value& def = outputs.items[k].field(kBranchOutputDefault);
      // Passing false is exact, because the early return above has already dealt with in_case
      // being true.
      if (!def.absent() && def.s == input)
        read(def.s, false, fmt::format("{}.outputs.{}.default", path, outputs.keys[k]));
    }
  }
};

}  // namespace

void check_optional_input_scoping(const SequencePlan& root, std::string_view input, std::string_view present_as,
                                  std::string_view path, Violations& out) {
  // The root starts with false, since no branch encloses it yet.
  OptionalRead{input, present_as, out}.sequence(root, false, std::string(path));
}

}  // namespace corvane::metadata
