// The packing and padding companions of every value and port, and ownership
// levels across the workflow: level extents, offsets/owner-map pairings and their extents,
// and owner maps the application could supply.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_scope.h"

namespace corvane::metadata {

using namespace schema;

namespace {

using Scope = WorkflowScope;

// ---- packing and padding companions ----

constexpr std::string_view kLayoutKinds[] = {"shared", "request_aligned", "request_expanded", "token_packed",
                                             "runtime_sequence_state"};

// Spells a layout for use inside a finding, with its axis and, for request_expanded, its factor.
// Kinds without a case of their own fall to the default, which indexes kLayoutKinds by variant, so
// that array must stay in the order of the layout variants; a new kind needs an entry there or the
// index runs past the end.
std::string layout_text(const Value& layout) {
  switch (layout.variant) {
    case kLayoutRequestAligned: return fmt::format("request_aligned on axis {}", layout.items[0].field(0).u);
    case kLayoutRequestExpanded:
      return fmt::format("request_expanded on axis {} with factor {}", layout.items[0].field(0).u,
                         layout.items[0].field(1).u);
    case kLayoutTokenPacked: return fmt::format("token_packed on axis {}", layout.items[0].field(0).u);
    default: return std::string(kLayoutKinds[layout.variant]);
  }
}

// Renders one axis for a message: a fixed extent as its number, a symbol in single quotes,
// everything else as Any. The quotes keep a symbol apart from a number, so 4 and 'seq' read
// differently in the same sentence.
std::string dimension_text(const Value& dim) {
  if (dim.variant == kDimFixed) return std::to_string(dim.items[0].i);
  if (dim.variant == kDimSymbol) return "'" + dim.items[0].s + "'";
  return "Any";
}

// Compares two axes as declared, without solving for sizes. Any on either side agrees with
// everything; otherwise both must be of the same kind, so fixed 4 against symbol 'batch' is a
// mismatch even though the symbol might turn out to be 4 at run time. The kind test has to precede
// the last line, which reads the payload of both sides according to the kind of `a`.
bool dimensions_match(const Value& a, const Value& b) {
  if (a.variant == kDimAny || b.variant == kDimAny) return true;
  if (a.variant != b.variant) return false;
  return a.variant == kDimFixed ? a.items[0].i == b.items[0].i : a.items[0].s == b.items[0].s;
}

// The one symbol of a rank-1 contract, if it has one.
std::optional<std::string_view> single_symbol(const Value* contract) {
  // A missing contract, another rank, or a fixed or Any axis gives nullopt, and callers take that
  // as "nothing to compare" rather than as an error. The returned view points into the contract's
  // own string, so it is valid only as long as the document is.
  if (contract == nullptr) return std::nullopt;
  const Value& shape = contract->field(kContractShape);
  if (shape.items.size() != 1 || shape.items[0].variant != kDimSymbol) return std::nullopt;
  return std::string_view(shape.items[0].items[0].s);
}

// Resolves a companion name from the place where it is written. With `ports` null only the
// workflow scope is searched; with a component's ports set, that component's inputs and outputs
// are searched as well.
struct CompanionScope {
  const Scope& scope;
  const Value* ports = nullptr;  // the component's ComponentPorts, for a component port

  // Tells only whether the name exists. It can be true while `contract` returns null, for a name
  // the workflow scope lists without a contract, so callers test the two separately.
  bool declared(std::string_view name) const {
    if (scope.names.count(name)) return true;
    return ports != nullptr &&
           (ports->field(kPortsInputs).find(name) != nullptr || ports->field(kPortsOutputs).find(name) != nullptr);
  }
  // Ports come before the workflow scope here, so a component port hides a workflow value of the
  // same name, and the port's contract is the one checked.
  const Value* contract(std::string_view name) const {
    if (ports != nullptr) {
      if (const Value* c = ports->field(kPortsInputs).find(name)) return c;
      if (const Value* c = ports->field(kPortsOutputs).find(name)) return c;
    }
    auto it = scope.contracts.find(name);
    return it == scope.contracts.end() ? nullptr : it->second;
  }
};

// Checks one token_packed contract `c`, where `n` is the value's own name and `l` its label in
// messages. The caller must have tested the layout kind, since the axis and levels are read from
// the layout payload straight away. Structural problems end the function early, because later
// steps index by axis and level; findings about a single companion do not.
void check_packing(std::string_view l, std::string_view n, const Value& c, const CompanionScope& cs, Violations& out) {
  const Value& layout = c.field(kContractBatchLayout);
  const Value& shape = c.field(kContractShape);
  const std::uint64_t a = layout.items[0].field(0).u;
  const Value& levels = layout.items[0].field(1);
  const std::size_t r = shape.items.size();
  // This must return: the level 0 check below indexes the shape with `a`. For a rank 2 value, axis
  // 2 gives 2 >= 2 and stops here, while axis 1 passes and is reported by the next test without
  // ending the function.
  if (a >= r) {
    out.push_back(fmt::format("{} packs items along axis {}, outside its rank {}", l, a, r));
    return;
  }
  if (a != 0)
    out.push_back(fmt::format(
        "{} packs items along axis {}; a packed axis must be axis 0, because only then is each request's span a "
        "contiguous range that can be aliased rather than gathered",
        l, a));
  if (levels.items.empty()) {
    out.push_back(fmt::format(
        "{} packs items but declares no ownership levels; a packed run is only attributable to requests through at "
        "least one offsets/owner pair",
        l));
    return;
  }
  if (levels.items.size() > 2) {
    out.push_back(fmt::format(
        "{} declares {} ownership levels, more than the {} a packed value may carry; parts in items in rows is the "
        "deepest chain this schema states, and a deeper one is a schema change rather than something a package "
        "asserts into existence",
        l, levels.items.size(), 2));
    return;
  }
  // Maps each companion name to the role it was last seen in. Every level and role pair has its
  // own label, so a repeated name is reported against its previous use: one name serving as level
  // 0 offsets, level 0 owner and level 1 offsets yields two findings, the second one comparing
  // level 0 owner with level 1 offsets.
  std::map<std::string_view, std::string> used;
  for (std::size_t i = 0; i < levels.items.size(); ++i) {
    for (auto [key, role] : {std::pair{std::size_t{kLevelOffsets}, "offsets"}, std::pair{std::size_t{kLevelOwner}, "owner"}}) {
      const std::string& name = levels.items[i].field(key).s;
      std::string label = fmt::format("level {} {}", i, role);
      auto [it, fresh] = used.try_emplace(name, label);
      if (!fresh && it->second != label)
        out.push_back(fmt::format(
            "{} names '{}' as both its {} and its {}; the two are different vectors of different lengths, so one "
            "value cannot be both",
            l, name, it->second, label));
      // Overwrites the role after the message was built, so that the next repeat is compared with
      // this use; `label` is moved from and must not be read after this.
      it->second = std::move(label);
    }
  }
  for (std::size_t i = 0; i < levels.items.size(); ++i) {
    // Slot 0 holds the offsets contract and slot 1 the owner map's. A slot stays null when the
    // name is the value itself or undeclared, which keeps the level 0 extent check below from
    // adding a second finding for the same mistake.
    const Value* found[2] = {nullptr, nullptr};
    int slot = 0;
    for (auto [key, role] :
         {std::pair{std::size_t{kLevelOffsets}, "offsets"}, std::pair{std::size_t{kLevelOwner}, "owner map"}}) {
      const std::string& m = levels.items[i].field(key).s;
      // The slot advances before any `continue`, so the owner map lands in slot 1 even when the
      // offsets name was rejected.
      const int here = slot++;
      if (m == n) {
        out.push_back(fmt::format(
            "{} names itself as its own level {} {}; a packed value and the vector that describes its packing are "
            "different values",
            l, i, role));
        continue;
      }
      if (!cs.declared(m)) {
        out.push_back(fmt::format("{} names '{}' as its level {} {}, which is not a declared value or port in that scope",
                                  l, m, i, role));
        continue;
      }
      const Value* mc = cs.contract(m);
      found[here] = mc;
      // The name is declared but nothing is known about its contract, so there is nothing to hold
      // it to. The four tests that follow are independent, and one bad companion can yield a
      // finding from each.
      if (mc == nullptr) continue;
      if (mc->field(kContractDtype).s != "int64")
        out.push_back(fmt::format(
            "{} level {} {} '{}' is {} but must be int64; offsets and owner positions are indices, and a narrower or "
            "floating type cannot address a group the runtime has already assembled",
            l, i, role, m, mc->field(kContractDtype).s));
      if (mc->field(kContractShape).items.size() != 1)
        out.push_back(fmt::format(
            "{} level {} {} '{}' has rank {} but must be rank 1; it carries one entry per unit and nothing else", l, i,
            role, m, mc->field(kContractShape).items.size()));
      if (mc->field(kContractBatchLayout).variant != kLayoutShared)
        out.push_back(fmt::format(
            "{} level {} {} '{}' declares {} but must declare shared; an exclusive prefix sum is not "
            "permutation-followable, so a runtime that compacts rebuilds it rather than gathering it",
            l, i, role, m, kLayoutKinds[mc->field(kContractBatchLayout).variant]));
      if (!mc->field(kContractPadding).items.empty())
        out.push_back(fmt::format(
            "{} level {} {} '{}' declares padding of its own; a companion has exactly one entry per unit, so there is "
            "nothing in it to pad",
            l, i, role, m));
    }
    const std::string& offsets = levels.items[i].field(kLevelOffsets).s;
    const std::string& owner = levels.items[i].field(kLevelOwner).s;
    // Only the units of level 0 are the packed items themselves, so only its owner map is measured
    // against the packed axis. The comparison is by symbol name: items packed along 'patches' with
    // an owner map of length 'images' are reported, while a fixed or Any extent on either side is
    // passed over.
    if (i == 0) {
      const auto owner_symbol = single_symbol(found[1]);
      const Value& packed = shape.items[a];
      if (owner_symbol && packed.variant == kDimSymbol && packed.items[0].s != *owner_symbol)
        out.push_back(fmt::format(
            "{} packs '{}' items on axis {} but its level 0 owner map '{}' is '{}' long; the owner map has exactly one "
            "entry per packed item, so both must name the same extent",
            l, packed.items[0].s, a, owner, *owner_symbol));
    }
    const auto offsets_symbol = single_symbol(cs.contract(offsets));
    const auto owner_symbol = single_symbol(cs.contract(owner));
    // Two rows holding 3 and 4 items have offsets 0, 3, 7, which is 3 entries, and an owner map 0,
    // 0, 0, 1, 1, 1, 1, which is 7 entries. Sharing one symbol would claim a single length for
    // both. Names are compared, not counts, so the test is skipped unless both companions are rank
    // 1 with a symbolic axis.
    if (offsets_symbol && owner_symbol && *offsets_symbol == *owner_symbol)
      out.push_back(fmt::format(
          "{} declares level {} offsets '{}' and owner map '{}' with the same extent '{}'; offsets carries one entry "
          "per parent plus a final total while the owner map carries one entry per unit, so the two are never equal",
          l, i, offsets, owner, *offsets_symbol));
  }
}

// Checks each padding entry of `c` on its own: find the padded axis `d`, rule out axes that cannot
// be padded, then hold the valid_lengths companion to the shape and layout that `d` implies. A
// `continue` drops the rest of one entry only. The order matters, since the later tests depend on
// `d` and on the companion's contract being known.
void check_padding(std::string_view l, std::string_view n, const Value& c, const CompanionScope& cs, Violations& out) {
  const Value& layout = c.field(kContractBatchLayout);
  const Value& shape = c.field(kContractShape);
  std::set<std::string_view> padded;
  for (const Value& entry : c.field(kContractPadding).items) {
    const std::string& d_name = entry.field(kPaddedDimension).s;
    const std::string& v = entry.field(kValidLengths).s;
    if (!padded.insert(d_name).second) {
      out.push_back(fmt::format(
          "{} declares padding on dimension '{}' more than once; one dimension has one padded extent, so two "
          "companions would be two truths about one fact",
          l, d_name));
      continue;
    }
    // The rank doubles as "not found", and the loop condition stops at the first match. For shape
    // ['batch', 'seq', 'hidden'] and dimension 'seq', `d` becomes 1; if a symbol occurs on two
    // axes, the outermost one counts.
    std::size_t d = shape.items.size();
    for (std::size_t k = 0; k < shape.items.size() && d == shape.items.size(); ++k)
      if (shape.items[k].variant == kDimSymbol && shape.items[k].items[0].s == d_name) d = k;
    if (d == shape.items.size()) {
      out.push_back(
          fmt::format("{} declares padding on dimension '{}', which is not a shape symbol of the value it pads", l, d_name));
      continue;
    }
    if (layout.variant == kLayoutTokenPacked && layout.items[0].field(0).u == d) {
      out.push_back(fmt::format(
          "{} declares padding on dimension '{}', which is the axis it packs items along; packed items are contiguous "
          "and carry no padding, so their extent is already given by the packing's offsets",
          l, d_name));
      continue;
    }
    // Of the layouts handled here, these two carry a request axis as their first payload field.
    // `rows` guards the reads of that field below, so it must stay the first operand of each
    // condition.
    const bool rows = layout.variant == kLayoutRequestAligned || layout.variant == kLayoutRequestExpanded;
    if (rows && layout.items[0].field(0).u == d) {
      out.push_back(fmt::format(
          "{} declares padding on dimension '{}', which is the axis its request rows stack along; padding bounds an "
          "extent within a row, and the batch itself carries no padding rows",
          l, d_name));
      continue;
    }
    if (v == n) {
      out.push_back(fmt::format(
          "{} names itself as the valid_lengths of its own dimension '{}'; a padded value and the vector that bounds "
          "it are different values",
          l, d_name));
      continue;
    }
    if (!cs.declared(v)) {
      out.push_back(fmt::format(
          "{} names '{}' as the valid_lengths of dimension '{}', which is not a declared value or port in that scope", l,
          v, d_name));
      continue;
    }
    const Value* vc = cs.contract(v);
    if (vc == nullptr) continue;
    if (vc->field(kContractDtype).s != "int64")
      out.push_back(fmt::format("{} valid_lengths '{}' is {} but must be int64; it counts real entries of dimension '{}'",
                                l, v, vc->field(kContractDtype).s, d_name));
    // The companion keeps the owner's request-row layout when that axis is
    // outer to the padded dimension, and is shared otherwise.
    const Value& vl = vc->field(kContractBatchLayout);
    // With request_aligned on axis 0 and padding on axis 1, the lengths vary by request and must
    // also be request_aligned on axis 0. If the request axis lies inside the padded one, it is not
    // among the axes the lengths cover, so shared is expected.
    bool layout_ok;
    std::string expected = "shared";
    if (rows && layout.items[0].field(0).u < d) {
      expected = layout_text(layout);
      // The variant comparison comes first because the companion's payload may be read only once
      // it is known to be of the same kind. The factor is compared for request_expanded alone.
      layout_ok = vl.variant == layout.variant && vl.items[0].field(0).u == layout.items[0].field(0).u &&
                  (layout.variant != kLayoutRequestExpanded || vl.items[0].field(1).u == layout.items[0].field(1).u);
    } else {
      layout_ok = vl.variant == kLayoutShared;
    }
    if (!layout_ok)
      out.push_back(fmt::format(
          "{} valid_lengths '{}' declares {} but must declare {}; it has one entry per position of the axes outer to "
          "'{}' and must preserve the owning value's request-row layout exactly when that request axis is outer to the "
          "padded dimension",
          l, v, layout_text(vl), expected, d_name));
    const Value& vs = vc->field(kContractShape);
    // The companion covers exactly the axes outside `d`. Padding 'seq' in ['batch', 'images',
    // 'seq', 'hidden'] gives `d` = 2, so the lengths must be ['batch', 'images']. A padded axis 0
    // calls for rank 0. The `continue` keeps the axis loop below from indexing past the
    // companion's shape.
    if (vs.items.size() != d) {
      out.push_back(fmt::format(
          "{} valid_lengths '{}' has rank {} but dimension '{}' is axis {}, so it must have rank {}: one entry per "
          "position of the axes outer to '{}'",
          l, v, vs.items.size(), d_name, d, d, d_name));
      continue;
    }
    for (std::size_t k = 0; k < d; ++k)
      if (!dimensions_match(vs.items[k], shape.items[k]))
        out.push_back(fmt::format(
            "{} valid_lengths '{}' declares {} on axis {} but the value it bounds declares {} there; the companion "
            "carries one entry per position of the axes outer to '{}'",
            l, v, dimension_text(vs.items[k]), k, dimension_text(shape.items[k]), d_name));
  }
}

void check_packing_companions(std::string_view label, std::string_view name, const Value& contract,
                              const CompanionScope& cs, Violations& out) {
  // Packing rules apply to token_packed alone, and `check_packing` relies on this test before it
  // reads the payload. Padding is checked under every layout, because a packed value may still be
  // padded on another axis.
  if (contract.field(kContractBatchLayout).variant == kLayoutTokenPacked) check_packing(label, name, contract, cs, out);
  check_padding(label, name, contract, cs, out);
}

// ---- ownership levels across the workflow ----

struct PortRecord {
  std::string description;
  // Points into the workflow document, like `ports`, so a record must not outlive it.
  const Value* contract;
  const Value* ports;  // the owning component's ports, for component ports
};

// Checks where each level of a token_packed component port says its units come from. Inputs must
// leave the extent out, outputs must state it, and the stated kind decides whether the companions
// have to be the component's outputs or a pair one of its inputs already uses.
void check_level_extents(const std::string& description, const Value& contract, bool output, const Value& ports,
                         Violations& out) {
  const Value& levels = contract.field(kContractBatchLayout).items[0].field(1);
  const Value& outputs = ports.field(kPortsOutputs);
  for (std::size_t i = 0; i < levels.items.size(); ++i) {
    const Value& level = levels.items[i];
    const Value& extent = level.field(kLevelExtentKey);
    const std::string& offsets = level.field(kLevelOffsets).s;
    const std::string& owner = level.field(kLevelOwner).s;
    const std::string_view extent_name = extent.absent() ? "" : kLevelExtentVariants[extent.variant].spelling;
    if (!output) {
      if (!extent.absent())
        out.push_back(fmt::format(
            "{} declares level {} extent {}; every count of a value a component consumes is one its caller assembled, "
            "so only an output states where a level came from",
            description, i, extent_name));
      continue;
    }
    if (extent.absent()) {
      out.push_back(fmt::format(
          "{} packs items but declares no extent for level {}; a level either preserves an input level's units one for "
          "one or produces its own, and a runtime that guessed would split the result at the wrong boundaries",
          description, i));
      continue;
    }
    // The kind is decided by spelling, and whatever is not "preserved" takes the produced branch
    // below, so a further extent variant would need a branch of its own here.
    if (extent_name == "preserved") {
      for (auto [word, name] : {std::pair<std::string_view, const std::string&>{"offsets", offsets},
                                std::pair<std::string_view, const std::string&>{"owner map", owner}})
        if (outputs.find(name) != nullptr)
          out.push_back(fmt::format(
              "{} declares level {} extent preserved but its {} '{}' is an output port of the same component; "
              "preserving a level means reusing the companions that already described it, and one the graph emits "
              "describes units the caller never assembled",
              description, i, word, name));
      // Looks for the pair across all levels of all packed inputs, ignoring the level number. An
      // output that drops an inner level may preserve at its level 0 the pair that an input
      // declares at level 1. Both names must match within one level; offsets from one level and an
      // owner map from another do not count.
      bool matched = false;
      for (const Value& input : ports.field(kPortsInputs).items) {
        const Value& il = input.field(kContractBatchLayout);
        if (il.variant != kLayoutTokenPacked) continue;
        for (const Value& other : il.items[0].field(1).items)
          matched |= other.field(kLevelOffsets).s == offsets && other.field(kLevelOwner).s == owner;
      }
      if (!matched)
        out.push_back(fmt::format(
            "{} declares level {} extent preserved but no input port of the component declares an ownership level "
            "pairing offsets '{}' with owner map '{}'; a level is preserved by reusing the very pair that described "
            "it, and levels correspond by that pair rather than by their position, since an output may drop an inner "
            "level it consumed",
            description, i, offsets, owner));
    } else {
      for (auto [word, name] : {std::pair<std::string_view, const std::string&>{"offsets", offsets},
                                std::pair<std::string_view, const std::string&>{"owner map", owner}})
        if (outputs.find(name) == nullptr)
          out.push_back(fmt::format(
              "{} declares level {} extent produced but its {} '{}' is not an output port of the same component; a "
              "level the graph decides is described by companions the graph emits",
              description, i, word, name));
    }
  }
}

}  // namespace

// Works in two passes. The first checks each contract in its own scope and collects a record of
// it; the second compares the packed records with one another. Records run through inputs,
// outputs, state and then components, and that order decides which declaration a conflict message
// cites as the earlier one.
void check_packing_and_ownership(const Value& workflow, Violations& out) {
  const Scope scope = collect_workflow_scope(workflow);
  const CompanionScope workflow_level{scope, nullptr};
  std::vector<PortRecord> records;
  // Workflow entries wrap their contract, each map under its own field, hence `contract_key`.
  // Component port maps hold the contracts directly, which is why the loop over components does
  // not go through this helper.
  auto add_map = [&](const Value& map, std::size_t contract_key, std::string_view what) {
    for (std::size_t k = 0; k < map.items.size(); ++k) {
      PortRecord r{fmt::format("{} '{}'", what, map.keys[k]), &map.items[k].field(contract_key), nullptr};
      check_packing_companions(r.description, map.keys[k], *r.contract, workflow_level, out);
      records.push_back(std::move(r));
    }
  };
  add_map(workflow.field(kWorkflowInputs), kInputContract, "workflow input");
  add_map(workflow.field(kWorkflowOutputs), kOutputContract, "workflow output");
  add_map(workflow.field(kWorkflowState), kCellContract, "workflow state");
  const Value& components = workflow.field(kWorkflowComponents);
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    const Value& ports = components.items[k].field(kComponentPortsKey);
    const CompanionScope port_level{scope, &ports};
    for (auto [m, word] : {std::pair{std::size_t{kPortsInputs}, "input"}, std::pair{std::size_t{kPortsOutputs}, "output"}}) {
      const Value& map = ports.field(m);
      for (std::size_t p = 0; p < map.items.size(); ++p) {
        PortRecord r{fmt::format("workflow component '{}' {} '{}'", components.keys[k], word, map.keys[p]),
                     &map.items[p], &ports};
        check_packing_companions(r.description, map.keys[p], map.items[p], port_level, out);
        // Level extents are a matter of component ports only, as they are judged against the same
        // component's inputs and outputs. The test also protects the payload read inside the call.
        if (map.items[p].field(kContractBatchLayout).variant == kLayoutTokenPacked)
          check_level_extents(r.description, map.items[p], m == kPortsOutputs, ports, out);
        records.push_back(std::move(r));
      }
    }
  }

  // The owner map bound to one offsets name, and the latest port that agreed with it.
  struct Pairing {
    std::string owner;
    std::string description;
  };
  // The symbols a pair resolved to where it was first seen; nullopt stands for a companion with no
  // single symbolic axis.
  struct Extents {
    std::string description;
    std::optional<std::string_view> offsets, owner;
  };
  std::map<std::string, std::string, std::less<>> owner_maps;
  std::map<std::string, Pairing, std::less<>> pairings;
  std::map<std::pair<std::string, std::string>, Extents> extents;
  for (const PortRecord& r : records) {
    const Value& layout = r.contract->field(kContractBatchLayout);
    if (layout.variant != kLayoutTokenPacked) continue;
    // Rebuilt for each record, so a companion name resolves against the ports of the component
    // that names it. The same name can therefore reach different contracts from two components,
    // which is what the extent comparison below looks for.
    const CompanionScope cs{scope, r.ports};
    for (const Value& level : layout.items[0].field(1).items) {
      const std::string& offsets = level.field(kLevelOffsets).s;
      const std::string& owner = level.field(kLevelOwner).s;
      // Recorded before the pairing test, so an owner map from a conflicting pair still gets the
      // externally_suppliable check at the end. try_emplace keeps the first port that named it for
      // that message.
      owner_maps.try_emplace(owner, r.description);
      auto [pairing, fresh] = pairings.try_emplace(offsets, Pairing{owner, r.description});
      if (!fresh) {
        if (pairing->second.owner != owner) {
          out.push_back(fmt::format(
              "{} pairs offsets '{}' with owner map '{}', but {} pairs the same offsets with '{}'; one offsets vector "
              "describes one grouping, so the two cannot both be right",
              r.description, offsets, owner, pairing->second.description, pairing->second.owner));
          // A conflicting pair is not entered in `extents`, and the owner bound first stays in
          // force for later records.
          continue;
        }
        // Cites the most recent agreeing port: if ports A and B both pair offsets 'o' with 'x' and
        // C pairs it with 'y', the finding on C names B.
        pairing->second.description = r.description;
      }
      const auto offsets_extent = single_symbol(cs.contract(offsets));
      const auto owner_extent = single_symbol(cs.contract(owner));
      // The first record of a pair sets the extents that later ones are measured against; they are
      // not updated afterwards. Offsets and owner map are compared separately, and only where both
      // sides have a symbol.
      auto [stored, added] = extents.try_emplace({offsets, owner}, Extents{r.description, offsets_extent, owner_extent});
      if (added) continue;
      const Extents& e = stored->second;
      for (auto [word, name, mine, theirs] :
           {std::tuple<std::string_view, const std::string&, std::optional<std::string_view>,
                       std::optional<std::string_view>>{"offsets", offsets, offsets_extent, e.offsets},
            std::tuple<std::string_view, const std::string&, std::optional<std::string_view>,
                       std::optional<std::string_view>>{"owner map", owner, owner_extent, e.owner}})
        if (mine && theirs && *mine != *theirs)
          out.push_back(fmt::format(
              "{} resolves the {} '{}' of the level pairing '{}' with '{}' to extent '{}', but {} resolves the same "
              "companion to '{}'; a pair is one mapping wherever it is named, so its counts cannot differ by the port "
              "that names it",
              r.description, word, name, offsets, owner, *mine, e.description, *theirs));
    }
  }
  const Value& inputs = workflow.field(kWorkflowInputs);
  if (owner_maps.empty() || inputs.items.empty()) return;
  // Matches owner maps to workflow inputs by name and reports each at most once, in name order,
  // however many ports use it.
  for (const auto& [owner, description] : owner_maps) {
    const Value* input = inputs.find(owner);
    if (input != nullptr && input->field(kInputExternallySuppliable).b)
      out.push_back(fmt::format(
          "workflow input '{}' is externally_suppliable but {} names it as an ownership owner map; an owner map "
          "indexes into a batch the application never sees, and the per-request view is derived by rebasing that "
          "request's offsets, so an owner map is runtime-internal and cannot be supplied",
          owner, description));
  }
}

}  // namespace corvane::metadata
