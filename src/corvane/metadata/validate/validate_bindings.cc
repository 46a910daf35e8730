// How the lowered step tree binds values: an optional input is read only
// where its presence is known, inside the `true` case of a branch on its
// presence flag.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

namespace {

// Walks a lowered step tree looking for reads of one optional input. The in_case flag is passed
// down by value and says whether the current node lies under the `true` case of a branch on
// present_as; once true it stays true for the whole subtree.
struct OptionalRead {
  std::string_view input;
  std::string_view present_as;
  // A reference to the caller's list, so the walker must not outlive the call that made it.
  Violations& out;

  // Values are matched by name. The site is the path of the reading field and serves only to make
  // the message precise.
  void read(std::string_view value, bool in_case, std::string_view site) const {
    if (value == input && !in_case)
      out.push_back(fmt::format("{} reads optional input '{}' outside the true case of its present_as predicate '{}'",
                                site, input, present_as));
  }

  void step(const LoweredStep& st, bool in_case, const std::string& path) const {
    // Overload resolution on visit picks the handler for the node held in the variant, and the
    // container handlers call step again to recurse.
    std::visit([&](const auto& node) { visit(node, in_case, path); }, st.node);
  }

  void visit(const LoweredSequence& seq, bool in_case, const std::string& path) const {
    // Siblings receive the same flag, so a presence branch earlier in the sequence does not
    // license a read in the steps after it.
    for (std::size_t i = 0; i < seq.nodes.size(); ++i) step(seq.nodes[i], in_case, fmt::format("{}.nodes[{}]", path, i));
  }

  void visit(const LoweredInvoke& inv, bool in_case, const std::string& path) const {
    for (const auto& [port, value] : inv.inputs) read(value, in_case, fmt::format("{}.inputs.{}", path, port));
  }

  // The loop's control values and carried values are read in the scope around the loop. Setup and
  // body inherit that scope and are dereferenced without a test, so both must be set.
  void visit(const LoweredLoop& lp, bool in_case, const std::string& path) const {
    read(lp.continue_when, in_case, path + ".continue_when");
    read(lp.max_iterations, in_case, path + ".max_iterations");
    for (std::size_t i = 0; i < lp.carried.size(); ++i) {
      read(lp.carried[i].current, in_case, fmt::format("{}.carried[{}].current", path, i));
      read(lp.carried[i].body_output, in_case, fmt::format("{}.carried[{}].body_output", path, i));
    }
    step(*lp.setup, in_case, path + ".setup");
    step(*lp.body, in_case, path + ".body");
  }

  void visit(const LoweredEmit& em, bool in_case, const std::string& path) const {
    read(em.value, in_case, path + ".value");
    if (em.when) read(*em.when, in_case, path + ".when");
    if (em.valid_length) read(*em.valid_length, in_case, path + ".valid_length");
  }

  void visit(const LoweredTransfer& tr, bool in_case, const std::string& path) const {
    read(tr.input, in_case, path + ".input");
  }

  // An island contributes no reads to this check.
  void visit(const LoweredIsland&, bool, const std::string&) const {}

  void visit(const LoweredBranch& br, bool in_case, const std::string& path) const {
    // The predicate is evaluated before a case is chosen, so it counts as a read in the
    // surrounding scope even when the branch is on presence.
    read(br.predicate, in_case, path + ".predicate");
    const bool on_presence = br.predicate == present_as;
    // Only the case called "true" of a branch on present_as gains permission. Other cases and the
    // default keep the outer flag, so a branch on an unrelated predicate grants nothing.
    for (const auto& [name, arm] : br.cases)
      step(*arm, in_case || (on_presence && name == "true"), fmt::format("{}.cases.{}", path, name));
    if (br.default_step) step(*br.default_step, in_case, path + ".default");
    // Under an enclosing presence case the input is known to exist, so the branch outputs may
    // forward it from whichever case they like.
    if (in_case) return;
    for (const auto& [output, bo] : br.outputs) {
      // Outputs name the value each case forwards, which is a read as well. With input 'image' and
      // flag 'has_image', a branch on has_image may forward image from "true", but forwarding it
      // from "false" is reported.
      for (const auto& [name, value] : bo.cases)
        if (value == input && !(on_presence && name == "true"))
          out.push_back(fmt::format("{}.outputs.{}.cases.{} reads optional input '{}' outside its presence branch",
                                    path, output, name, input));
      // The default is taken when no named case matches, so it never implies presence, even on a
      // presence branch.
      if (bo.default_value && *bo.default_value == input)
        read(*bo.default_value, false, fmt::format("{}.outputs.{}.default", path, output));
    }
  }
};

}  // namespace

// The walk starts outside a presence case, so a read at the root level is reported. Calls handle
// one optional input at a time.
void check_optional_input_scoping(const LoweredStep& root, std::string_view input, std::string_view present_as,
                                  std::string_view path, Violations& out) {
  OptionalRead{input, present_as, out}.step(root, false, std::string(path));
}

}  // namespace corvane::metadata
