// State service groups: checkpoint, layout, lengths and updates, the
// compressed-attention properties and layer table, per-layer alias pairing,
// the decode interface, cascades, rollback positions and port aliases.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/metadata/tool_calls/extension_registry.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/debug_fmt.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Checks the state service groups of one workflow and appends a message to a shared violations
// list for each broken rule, so one run can report many problems. The entry point at the end
// bundles the workflow's tables into a context, then hands each group in turn to a series of
// independent checks. Those look at a group against the cells, inputs and components it names. A
// last pass runs once over all groups, because a compressed-attention layer may be spread across
// several of them. The enumerators here index the role variant table, so their order must match
// it.
enum Role : std::uint32_t { kKey, kValue, kCombined, kCompressedKv, kCompressionCarry, kIndexKey, kIndexCarry };

// The type name goes into messages, while the spelling below is what the rules compare against.
// Both index the table with the parsed variant number, so neither may be called with an absent
// kind.
std::string_view kind_name(const Value& group) { return kStateKindVariants[group.field(kGroupKind).variant].type_name; }
std::string_view kind_spelling(const Value& group) {
  return kStateKindVariants[group.field(kGroupKind).variant].spelling;
}
std::string_view role_name(std::uint32_t role) { return kStatePortRoleVariants[role].type_name; }

bool is_compressed_kind(const Value& group) { return kind_spelling(group) == "compressed_attention"; }
// Variant 0 of the access field is the read-write case; any other variant counts as a borrow.
// Reordering those variants would silently change which aliases must have an output and which
// enter the layer table.
bool is_read_write(const Value& alias) { return alias.field(kAliasAccess).variant == 0; }

// "Append", "Replace", or "IndexedScatter { write_indices: \"w\", ... }".
std::string update_text(const Value& update) {
  // A missing update reads as "Append", matching the compressed-attention check, which also treats
  // an absent update as append when it judges roles.
  if (update.absent() || update.variant == kUpdateAppend) return "Append";
  if (update.variant == kUpdateReplace) return "Replace";
  // Only the scatter variant gets this far, and its settings are held as the single payload item.
  // Calling this with another payload-free variant would index an empty list.
  const Value& s = update.items[0];
  auto map_text = [](const Value& m) {
    std::string t = "{";
    // Keys and items are parallel arrays, so entry i pairs m.keys[i] with m.items[i]. The
    // separator is written before every entry but the first, and an empty map prints as "{}".
    for (std::size_t i = 0; i < m.items.size(); ++i)
      t += (i ? ", " : "") + support::debug_str(m.keys[i]) + ": " + support::debug_str(m.items[i].s);
    return t + "}";
  };
  // Doubled braces in the format string print as single ones, so the text has literal braces
  // around its four settings.
  return fmt::format("IndexedScatter {{ write_indices: {}, capacity: {}, write_indices_ports: {}, kv_length_ports: {} }}",
                     support::debug_str(s.field(kWriteIndices).s), support::debug_str(s.field(kScatterCapacity).s),
                     map_text(s.field(kWriteIndicesPorts)), map_text(s.field(kKvLengthPorts)));
}

// Works for both the ordered sets and the vectors used by the pairing check. Layers 0, 1 and 2
// with braces give "{0, 1, 2}", and an empty range gives just the two brackets.
template <class Range>
std::string layer_list(const Range& layers, char open, char close) {
  // The parentheses matter: this is the count-and-character constructor, giving one opening
  // bracket. With braces the 1 would be taken as a character of its own.
  std::string t(1, open);
  bool first = true;
  for (std::uint64_t l : layers) {
    if (!first) t += ", ";
    t += std::to_string(l);
    first = false;
  }
  return t + close;
}

// Roles print in the order given, so a caller that wants stable messages must pass a stable order.
// The conversion to std::string is needed because a string_view cannot be joined to a character
// pointer with plus.
std::string role_list(const std::vector<std::uint32_t>& roles) {
  std::string t = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) t += (i ? ", " : "") + std::string(role_name(roles[i]));
  return t + "]";
}

// Only the two request layouts carry a batch axis, stored as the first field of their payload.
// Every other layout yields nullopt, which callers must read as "no axis to check" and not as axis
// 0.
std::optional<std::uint64_t> batch_axis(const Value& contract) {
  const Value& layout = contract.field(kContractBatchLayout);
  if (layout.variant == kLayoutRequestAligned || layout.variant == kLayoutRequestExpanded)
    return layout.items[0].field(0).u;
  return std::nullopt;
}

// Holds references only, so it must not outlive the workflow or the violations list it was built
// from. The reference to the list stays writable through a const Context, which is how each check
// can report.
struct Context {
  const Value& workflow;
  const Value& groups;
  const Value& inputs;
  const Value& cells;
  const Value& components;
  Violations& out;
};

// ---- blocks A to E ----

void check_checkpoint(const Context& c, std::string_view name, const Value& group) {
  // A group without a checkpoint keeps its state private to the runtime, so there is nothing to
  // resolve and no message is due.
  const Value& checkpoint = group.field(kGroupCheckpoint);
  if (checkpoint.absent()) return;
  // Only failure matters here: the resolved value is dropped and the error is turned into a
  // violation. The first two checkpoint fields are passed as the adapter identity to look up.
  auto r = resolve_tool_protocol(
      ExtensionSurface::StateCheckpointAdapter, checkpoint.field(0).s, checkpoint.field(1).s,
      fmt::format("pipeline.workflow.serving.state_service.groups.{}.checkpoint (state kind {})", name,
                  kind_name(group)),
      ExtensionConsumer::requiring("portable state checkpoint adapters on every backend/profile",
                                   "this runtime has no portable checkpoint adapter implementation",
                                   "omit checkpoint to keep this state runtime-private; do not use session "
                                   "snapshot/fork APIs as a portable checkpoint adapter"),
      "Use an exact registered checkpoint adapter/version implemented by the selected runtime, or omit checkpoint to "
      "keep the state private.");
  if (!r) c.out.push_back(fmt_extension_requirement_error(r.error()));
}

// Anything other than the invariant recurrence counts as a changing shape. The replace and scatter
// rules both rely on this to reject cells whose buffers must keep a constant size.
bool varies(const Value& cell) { return cell.field(kCellRecurrence).variant != kRecurrenceInvariant; }
bool semantic(const Value& cell) { return kStateClassVariants[cell.field(kCellClass).variant].spelling == "semantic"; }
// Rank is the number of entries in the contract's shape, so a scalar has rank 0 and a vector with
// one value per row has rank 1.
std::size_t rank_of(const Value& cell) { return cell.field(kCellContract).field(kContractShape).items.size(); }

// The cells bound to `name`, in cell order.
template <class F>
void each_bound_cell(const Context& c, std::string_view name, F&& f) {
  // Membership is read from the cell's own service group field, not from the group's port aliases.
  // A cell that names the group is visited even if no alias mentions it; agreement between the two
  // directions is tested in check_port_aliases.
  for (std::size_t k = 0; k < c.cells.items.size(); ++k) {
    const Value& g = c.cells.items[k].field(kCellServiceGroup);
    if (!g.absent() && g.s == name) f(c.cells.keys[k], c.cells.items[k]);
  }
}

// Shared by the write_indices and kv_length maps, each of which goes from component name to port
// name. The `what` text only selects the wording of the messages.
void check_scatter_ports(const Context& c, std::string_view name, const Value& ports, std::string_view what) {
  for (std::size_t k = 0; k < ports.items.size(); ++k) {
    const std::string& component_name = ports.keys[k];
    const Value* component = c.components.find(component_name);
    if (component == nullptr) {
      c.out.push_back(
          fmt::format("state service group '{}' binds {} to unknown component '{}'", name, what, component_name));
      // Without a component there are no declared ports to compare with, so going on would
      // dereference a null pointer.
      continue;
    }
    const Value& declared = component->field(kComponentPortsKey);
    const Value& inputs = declared.field(kPortsInputs);
    // An ONNX component that declares neither inputs nor outputs is taken to have its ports
    // inferred from the graph, so a name cannot be judged here. Declaring even one input or output
    // turns the check on.
    const bool inferred = inputs.items.empty() && declared.field(kPortsOutputs).items.empty() &&
                          component->field(kComponentImplementation).variant == kImplOnnx;
    if (!inferred && inputs.find(ports.items[k].s) == nullptr)
      c.out.push_back(fmt::format("state service group '{}' component '{}' {} port '{}' is not a declared port", name,
                                  component_name, what, ports.items[k].s));
  }
}

// Applies rules in order of update kind. Layout, logical_lengths and total_length are checked for
// every group, then an absent update ends the work, a replace update ends it after its fixed-size
// rules, and only indexed_scatter reaches the rest.
void check_lengths_and_updates(const Context& c, std::string_view name, const Value& group) {
  Violations& out = c.out;
  if (support::trim_unicode_space(group.field(kGroupLayout).s).empty())
    out.push_back(fmt::format("state service group '{}' layout must not be empty", name));
  const Value& logical = group.field(kLogicalLengths);
  if (!logical.absent()) {
    // The contract, rank and class tests are independent, so one badly declared length cell can
    // produce several messages. An unknown name gets just the lookup message.
    if (const Value* cell = c.cells.find(logical.s)) {
      check_row_integer_control(cell->field(kCellContract),
                                fmt::format("state service group '{}' logical_lengths state '{}'", name, logical.s),
                                out);
      if (rank_of(*cell) != 1)
        out.push_back(fmt::format(
            "state service group '{}' logical_lengths state '{}' must be rank one with one value per row", name,
            logical.s));
      if (!semantic(*cell))
        out.push_back(fmt::format(
            "state service group '{}' logical_lengths state '{}' must be semantic for checkpoint/replay", name,
            logical.s));
    } else {
      out.push_back(
          fmt::format("state service group '{}' references unknown logical_lengths state '{}'", name, logical.s));
    }
  }
  // The set holds views into the cell keys, which is cheap but ties it to the workflow's lifetime.
  // It is built once and reused for total_length and as the base of the capacity lookup.
  const std::set<std::string_view, std::less<>> cell_names(c.cells.keys.begin(), c.cells.keys.end());
  const Value& total = group.field(kTotalLength);
  if (!total.absent())
    require_defined(cell_names, total.s, fmt::format("state service group '{}' total_length", name), out);

  const Value& update = group.field(kGroupUpdate);
  // An omitted update is not held to the sequence_axis rule, unlike an explicit append, which
  // falls through to it below.
  if (update.absent()) return;
  const bool has_axis = !group.field(kSequenceAxis).absent();
  if (update.variant == kUpdateReplace) {
    if (has_axis)
      out.push_back(
          fmt::format("state service group '{}' uses replace for fixed-size state but declares sequence_axis", name));
    // Replace swaps the entire value, so every cell bound to the group must have an invariant
    // shape. The scan covers cells that point at the group, including those without a port alias.
    each_bound_cell(c, name, [&](const std::string& cell_name, const Value& cell) {
      if (varies(cell))
        out.push_back(fmt::format(
            "workflow state '{}' binds replace-updated group '{}' but declares a varying shape; replacement state must "
            "remain fixed-size",
            cell_name, name));
    });
    return;
  }
  if (!has_axis)
    out.push_back(fmt::format("state service group '{}' uses a sequence update but declares no sequence_axis", name));
  if (update.variant != kUpdateIndexedScatter) return;

  const Value& scatter = update.items[0];
  // A scattered buffer keeps its full capacity whatever it holds: with room for 1024 positions and
  // 10 written, the shape still says 1024. The number of valid positions must therefore come from
  // a separate state.
  if (logical.absent())
    out.push_back(fmt::format(
        "state service group '{}' declares an indexed_scatter update but no logical_lengths; the valid prefix of a "
        "fixed-capacity buffer is not derivable from its shape",
        name));
  const std::string& write_indices = scatter.field(kWriteIndices).s;
  // The write cursor follows the same three rules as logical_lengths: row integer control, rank
  // one, and semantic class. The class matters because a restored buffer with an unrestored cursor
  // would be written at the wrong place.
  if (const Value* cell = c.cells.find(write_indices)) {
    check_row_integer_control(cell->field(kCellContract),
                              fmt::format("state service group '{}' write_indices state '{}'", name, write_indices),
                              out);
    if (rank_of(*cell) != 1)
      out.push_back(fmt::format(
          "state service group '{}' write_indices state '{}' must be rank one with one destination per row", name,
          write_indices));
    if (!semantic(*cell))
      out.push_back(fmt::format(
          "state service group '{}' write_indices state '{}' must be semantic: a write cursor that is not restored "
          "with its buffer would overwrite live positions",
          name, write_indices));
  } else {
    out.push_back(
        fmt::format("state service group '{}' references unknown write_indices state '{}'", name, write_indices));
  }
  const std::string& capacity = scatter.field(kScatterCapacity).s;
  // Capacity may name either a workflow input or a state cell, so the known names are the union of
  // both. The copy leaves the cell-only set unchanged.
  std::set<std::string_view, std::less<>> known(cell_names);
  known.insert(c.inputs.keys.begin(), c.inputs.keys.end());
  require_defined(known, capacity, fmt::format("state service group '{}' capacity", name), out);
  const Value* capacity_contract = nullptr;
  // An input wins if the same name exists in both tables. When neither has it the pointer stays
  // null, and the message from require_defined above is the only one.
  if (const Value* input = c.inputs.find(capacity))
    capacity_contract = &input->field(kInputContract);
  else if (const Value* cell = c.cells.find(capacity))
    capacity_contract = &cell->field(kCellContract);
  if (capacity_contract != nullptr)
    check_static_integer_control(*capacity_contract,
                                 fmt::format("state service group '{}' capacity '{}'", name, capacity), out);
  const Value& write_ports = scatter.field(kWriteIndicesPorts);
  const Value& length_ports = scatter.field(kKvLengthPorts);
  check_scatter_ports(c, name, write_ports, "write_indices");
  check_scatter_ports(c, name, length_ports, "kv_length");
  const Value& ports = group.field(kGroupPorts);
  // Goes the other way from check_scatter_ports: that one tests the names listed in the maps,
  // while this loop makes sure each component bound to the group appears in them.
  for (std::size_t k = 0; k < ports.items.size(); ++k) {
    const std::string& component = ports.keys[k];
    if (write_ports.find(component) == nullptr)
      out.push_back(fmt::format(
          "state service group '{}' binds component '{}' to a fixed-capacity buffer but declares no write_indices "
          "port for it; destinations cannot be recovered from the step graph",
          name, component));
    // One alias with a key or value role is enough to require a kv_length port. Aliases without a
    // role, or with another role such as the combined one, do not trigger the demand.
    bool key_value = false;
    for (const Value& alias : ports.items[k].items) {
      const Value& role = alias.field(kAliasRole);
      key_value |= !role.absent() && (role.variant == kKey || role.variant == kValue);
    }
    if (key_value && length_ports.find(component) == nullptr)
      out.push_back(fmt::format(
          "state service group '{}' gives component '{}' key/value cache ports but declares no kv_length port for it; "
          "the valid prefix of a capacity-sized buffer is not recoverable from its shape, so the cache ABI it "
          "advertises cannot be bound",
          name, component));
  }
  // The cursor and the length cell are exempt even when bound to this group, since they are
  // control values and not the fixed buffer. The absent test comes first so that an unset
  // logical_lengths is not compared by name.
  each_bound_cell(c, name, [&](const std::string& cell_name, const Value& cell) {
    if (varies(cell) && cell_name != write_indices && (logical.absent() || cell_name != logical.s))
      out.push_back(fmt::format(
          "workflow state '{}' binds indexed_scatter group '{}' but declares a varying shape; a scattered buffer's "
          "capacity is constant, and its length is carried by logical_lengths",
          cell_name, name));
  });
}

// ---- block F ----

bool record_role(std::uint32_t r) { return r == kCompressedKv || r == kIndexKey; }
// Together with record_role this splits the four compressed roles into two pairs: records grow by
// append, carries are overwritten. Key, value and combined roles belong to neither pair.
bool carry_role(std::uint32_t r) { return r == kCompressionCarry || r == kIndexCarry; }

// First makes the kind and the properties agree in both directions, then checks each alias on its
// own. Whether a layer has its full set of roles is left to check_compressed_layers, which sees
// all groups.
void check_compressed_attention(const Context& c, std::string_view name, const Value& group) {
  Violations& out = c.out;
  const Value& properties = group.field(kGroupPropertiesKey);
  const bool compressed = is_compressed_kind(group);
  if (compressed && properties.absent())
    out.push_back(fmt::format(
        "state service group '{}' has kind compressed_attention but declares no compressed_attention properties",
        name));
  if (!properties.absent() && !compressed)
    out.push_back(fmt::format(
        "state service group '{}' declares compressed_attention properties but its kind is '{}'", name,
        kind_name(group)));
  // Leaves in both mismatched cases, already reported above, and for ordinary groups. After this
  // line the properties payload is known to exist.
  if (!compressed || properties.absent()) return;
  const Value& p = properties.items[0];
  if (kRecordFormatVariants[p.field(kRecordFormatKey).variant].spelling == "fp4_e2m1_block32")
    out.push_back(fmt::format(
        "state service group '{}' declares fp4_e2m1_block32 as its compressed-KV record format; FP4 is reserved for "
        "index_key records",
        name));
  if (kCompressedRecurrenceVariants[p.field(kCompressedRecurrenceKey).variant].spelling == "multi_token_prediction")
    out.push_back(fmt::format(
        "state service group '{}' declares multi_token_prediction compression recurrence, which this contract does "
        "not define",
        name));
  const Value& update = group.field(kGroupUpdate);
  // An absent update is resolved to append once here, so the role and axis tests below agree. The
  // cast gives both branches of the conditional the same type.
  const std::uint32_t effective = update.absent() ? std::uint32_t{kUpdateAppend} : update.variant;
  const Value& sequence_axis = group.field(kSequenceAxis);
  const Value& ports = group.field(kGroupPorts);
  for (std::size_t k = 0; k < ports.items.size(); ++k) {
    const Value& aliases = ports.items[k];
    for (std::size_t a = 0; a < aliases.items.size(); ++a) {
      const std::string& cell_name = aliases.keys[a];
      const Value& alias = aliases.items[a];
      const Value& role = alias.field(kAliasRole);
      if (role.absent()) {
        out.push_back(fmt::format(
            "compressed-attention state group '{}' component '{}' cell '{}' must declare a typed state role", name,
            ports.keys[k], cell_name));
        // The role decides the update rule, so without one the remaining tests for this alias,
        // layer and axis included, are skipped.
        continue;
      }
      // An index_key record under append fits, while an index carry under append does not. Indexed
      // scatter matches neither branch, so every role in such a group is reported.
      const bool fits = (effective == kUpdateAppend && record_role(role.variant)) ||
                        (effective == kUpdateReplace && carry_role(role.variant));
      if (!fits)
        out.push_back(fmt::format(
            "compressed-attention state group '{}' cell '{}' role '{}' is incompatible with update '{}'; record roles "
            "append and carry roles replace",
            name, cell_name, role_name(role.variant), update_text(update)));
      if (alias.field(kAliasLayer).absent())
        out.push_back(
            fmt::format("compressed-attention state group '{}' cell '{}' must declare its layer index", name, cell_name));
      const Value* cell = c.cells.find(cell_name);
      // An unknown cell is reported by check_port_aliases, so it is passed over here to avoid a
      // second message and a null dereference.
      if (cell == nullptr) continue;
      const std::size_t rank = rank_of(*cell);
      const std::optional<std::uint64_t> axis = batch_axis(cell->field(kCellContract));
      if (rank == 0)
        out.push_back(fmt::format(
            "compressed-attention state group '{}' cell '{}' is scalar rank 0 and cannot carry row-scoped state; "
            "declare a request-aligned rank-1-or-higher tensor, or keep the scalar outside state_service",
            name, cell_name));
      // Axes count from zero: a rank 2 cell accepts 0 and 1, and axis 2 is reported. A scalar with
      // a batch axis gets this message as well as the rank 0 one.
      if (axis && *axis >= rank)
        out.push_back(fmt::format("compressed-attention state group '{}' cell '{}' declares batch axis Some({}) outside "
                                  "rank {}",
                                  name, cell_name, *axis, rank));
      // Appending grows the sequence axis, so it cannot also be the one that separates requests.
      // Replace groups skip this, as nothing grows there.
      if (effective == kUpdateAppend && axis && !sequence_axis.absent() && *axis == sequence_axis.u)
        out.push_back(fmt::format(
            "compressed-attention state group '{}' cell '{}' uses axis Some({}) for both request batch and record "
            "sequence; the axes must be distinct",
            name, cell_name, *axis));
    }
  }
}

// ---- blocks G to K ----

bool attention_kind(const Value& group) {
  const std::string_view k = kind_spelling(group);
  return k == "full_attention" || k == "sliding_attention" || k == "multi_latent_attention" || k == "cross_attention";
}
bool attention_state_kind(const Value& group) {
  // Differs from attention_kind in one member: compressed attention is in and cross attention is
  // out. This list governs the decode interface check, the other one the key and value pairing.
  const std::string_view k = kind_spelling(group);
  return k == "full_attention" || k == "sliding_attention" || k == "multi_latent_attention" ||
         k == "compressed_attention";
}

// Works per component in two stages: duplicate roles must carry distinct layers, then key and
// value layers must match. Both use the same index from role to alias positions.
void check_layer_pairing(const Context& c, std::string_view name, const Value& group) {
  const Value& ports = group.field(kGroupPorts);
  for (std::size_t k = 0; k < ports.items.size(); ++k) {
    const std::string& component = ports.keys[k];
    const Value& aliases = ports.items[k];
    // Aliases without a role are left out and so escape both stages. The ordered map makes
    // messages come out in role order, whatever order the aliases were written in.
    std::map<std::uint32_t, std::vector<std::size_t>> by_role;
    for (std::size_t a = 0; a < aliases.items.size(); ++a) {
      const Value& role = aliases.items[a].field(kAliasRole);
      if (!role.absent()) by_role[role.variant].push_back(a);
    }
    for (const auto& [role, members] : by_role) {
      // A role used once needs no layer, because there is nothing to tell it apart from.
      if (members.size() < 2) continue;
      std::string unlayered;
      for (std::size_t a : members)
        if (aliases.items[a].field(kAliasLayer).absent())
          unlayered += (unlayered.empty() ? "" : ", ") + aliases.keys[a];
      if (!unlayered.empty()) {
        c.out.push_back(fmt::format(
            "state service group '{}' binds {} '{}' ports for component '{}' but {} declare no layer; per-layer "
            "buffers are paired by position and label order is not layer order",
            name, members.size(), role_name(role), component, unlayered));
        // Layers are compared for duplicates only when every member has one; an absent layer has
        // no number to compare.
        continue;
      }
      std::set<std::uint64_t> claimed;
      for (std::size_t a : members) {
        const std::uint64_t layer = aliases.items[a].field(kAliasLayer).u;
        // insert reports false when the layer was already in the set. Two key aliases on layer 3
        // therefore give one message, naming the second alias.
        if (!claimed.insert(layer).second)
          c.out.push_back(fmt::format(
              "state service group '{}' binds '{}' to layer {} for component '{}', which another '{}' port already "
              "claims; one buffer would shadow the other",
              name, aliases.keys[a], layer, component, role_name(role)));
      }
    }
    // Uses count so the test does not create entries. Components with neither keys nor values,
    // such as those using only a combined port, have no pairs to match.
    if (!attention_kind(group) || (!by_role.count(kKey) && !by_role.count(kValue))) continue;
    std::set<std::uint64_t> keys, values;
    // If only values exist, operator[] adds an empty key list, so the loop does nothing and the
    // key set stays empty. Aliases without a layer are left out, so a lone key and a lone value
    // with no layers compare as two empty sets and pass.
    for (std::size_t a : by_role[kKey])
      if (!aliases.items[a].field(kAliasLayer).absent()) keys.insert(aliases.items[a].field(kAliasLayer).u);
    for (std::size_t a : by_role[kValue])
      if (!aliases.items[a].field(kAliasLayer).absent()) values.insert(aliases.items[a].field(kAliasLayer).u);
    if (keys == values) continue;
    // With key layers {0, 1} and value layers {0, 2}, the shared layer 0 drops out, leaving
    // missing values [1] and missing keys [2]. Both lists are ascending because they are filled
    // from ordered sets.
    std::vector<std::uint64_t> missing_values, missing_keys;
    for (std::uint64_t l : keys)
      if (!values.count(l)) missing_values.push_back(l);
    for (std::uint64_t l : values)
      if (!keys.count(l)) missing_keys.push_back(l);
    c.out.push_back(fmt::format(
        "state service group '{}' component '{}' must bind exactly one key and one value alias for the same attention "
        "layers; key layers are {}, value layers are {}, missing value layers are {}, missing key layers are {}",
        name, component, layer_list(keys, '{', '}'), layer_list(values, '{', '}'),
        layer_list(missing_values, '[', ']'), layer_list(missing_keys, '[', ']')));
  }
}

void check_decode_interface(const Context& c, std::string_view name, const Value& group) {
  if (!attention_state_kind(group)) return;
  std::size_t onnx = 0;
  for (const Value& component : c.components.items)
    onnx += component.field(kComponentImplementation).variant == kImplOnnx;
  // The rule holds only when exactly one ONNX component exists, since decoding then has to rely on
  // it. With none or several, no message is given.
  if (onnx != 1) return;
  const Value& ports = group.field(kGroupPorts);
  for (const std::string& component_name : ports.keys) {
    const Value* component = c.components.find(component_name);
    // Unknown components are left to check_port_aliases, and components that are not ONNX are not
    // held to this rule.
    if (component == nullptr || component->field(kComponentImplementation).variant != kImplOnnx) continue;
    bool sequence_role = false;
    // One token_ids or inputs_embeds entry among the declared roles is enough. Declared inputs and
    // outputs play no part, so a component with full port contracts but no such role is still
    // reported.
    for (const Value& role : component->field(kComponentPortsKey).field(kPortsRoles).items) {
      const std::string_view r = kPortRoleVariants[role.variant].spelling;
      sequence_role |= r == "token_ids" || r == "inputs_embeds";
    }
    if (!sequence_role)
      c.out.push_back(fmt::format(
          "state service group '{}' gives component '{}' attention state, and it is the only neural component in the "
          "workflow, so the package depends on resolving a decode ABI from it; it declares no token_ids or "
          "inputs_embeds role, which leaves that ABI empty and silently falls back to inferring ports from shapes. Add "
          "pipeline.workflow.components.{}.ports.roles mapping the sequence port to token_ids (or inputs_embeds). Port "
          "contracts are optional and do not substitute: a graph states its port names and types, but not which one "
          "carries the sequence",
          name, component_name, component_name));
  }
}

void check_capabilities(const Context& c, std::string_view name, const Value& group) {
  const Value& capabilities = group.field(kGroupCapabilitiesKey);
  // Targets are looked up among all groups of the state service, so a cascade may name a group
  // declared later.
  for (const Value& target : capabilities.field(kCascade).items)
    if (c.groups.find(target.s) == nullptr)
      c.out.push_back(fmt::format("state service group '{}' cascades to unknown group '{}'", name, target.s));
  const Value& rollback = capabilities.field(kRollbackPositions);
  // Absence already means that rollback is impossible, so zero would be a second way of saying it.
  // The smallest accepted value is 1.
  if (!rollback.absent() && rollback.u == 0)
    c.out.push_back(fmt::format(
        "state service group '{}' rollback_positions must be greater than zero when present; omit it to declare that "
        "rollback is impossible",
        name));
}

// Checks that aliases, cells and components tell the same story: the component exists, the cell
// points back to this group, and the named ports are declared. It is also where unknown cells and
// components passed over by other checks get reported.
void check_port_aliases(const Context& c, std::string_view name, const Value& group) {
  const Value& ports = group.field(kGroupPorts);
  for (std::size_t k = 0; k < ports.items.size(); ++k) {
    const std::string& component_name = ports.keys[k];
    const Value* component = c.components.find(component_name);
    if (component == nullptr) {
      c.out.push_back(fmt::format("state service group '{}' binds unknown component '{}'", name, component_name));
      continue;
    }
    const Value& declared = component->field(kComponentPortsKey);
    const Value& inputs = declared.field(kPortsInputs);
    const Value& outputs = declared.field(kPortsOutputs);
    // Same rule as in check_scatter_ports: port names are not checked for an ONNX component that
    // declares no inputs and no outputs. The read-write test further down does not depend on this
    // and still applies.
    const bool inferred = inputs.items.empty() && outputs.items.empty() &&
                          component->field(kComponentImplementation).variant == kImplOnnx;
    const Value& aliases = ports.items[k];
    for (std::size_t a = 0; a < aliases.items.size(); ++a) {
      const std::string& cell_name = aliases.keys[a];
      const Value& alias = aliases.items[a];
      if (const Value* cell = c.cells.find(cell_name)) {
        // The link must hold in both directions. An alias to a cell that names no group, or a
        // different one, is reported even though the cell exists.
        const Value& bound = cell->field(kCellServiceGroup);
        if (bound.absent() || bound.s != name)
          c.out.push_back(fmt::format(
              "state service group '{}' port alias references state '{}' bound to another service group", name,
              cell_name));
      } else {
        c.out.push_back(fmt::format("state service group '{}' port alias references unknown state '{}'", name,
                                    cell_name));
      }
      const std::string& input = alias.field(kAliasInput).s;
      const Value& output = alias.field(kAliasOutput);
      if (!inferred && inputs.find(input) == nullptr)
        c.out.push_back(fmt::format("state service group '{}' component '{}' input alias '{}' is not a declared port",
                                    name, component_name, input));
      if (!inferred && !output.absent() && outputs.find(output.s) == nullptr)
        c.out.push_back(fmt::format("state service group '{}' component '{}' output alias '{}' is not a declared port",
                                    name, component_name, output.s));
      // Updated state has to come back out of the component, so a read-write alias needs an
      // output. A borrow only reads its input and may leave it out.
      if (output.absent() && is_read_write(alias))
        c.out.push_back(fmt::format(
            "state service group '{}' component '{}' read-write alias for input '{}' declares no output; only a "
            "read_only borrow may omit one",
            name, component_name, input));
    }
  }
}

// ---- the layer table across groups ----

struct LayerEntry {
  const Value* properties = nullptr;  // the first group's, or none
  // Maps each role to the cell that last claimed it, so a repeated claim can name both cells.
  std::map<std::uint32_t, std::string> roles;
};

// Two groups agree if both lack properties or if ratio, record format and recurrence all match.
// One null and one non-null pointer disagree, and the early return keeps the null from being
// dereferenced.
bool properties_agree(const Value* a, const Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const Value& x = a->items[0];
  const Value& y = b->items[0];
  return x.field(kRatio).variant == y.field(kRatio).variant &&
         x.field(kRecordFormatKey).variant == y.field(kRecordFormatKey).variant &&
         x.field(kCompressedRecurrenceKey).variant == y.field(kCompressedRecurrenceKey).variant;
}

// Runs in two steps: collect every layer of every compressed group, then test each for
// completeness. The split lets one group hold the records and another the carries of the same
// layer without either being called incomplete.
void check_compressed_layers(const Context& c) {
  std::map<std::pair<std::string, std::uint64_t>, LayerEntry> table;
  for (std::size_t g = 0; g < c.groups.items.size(); ++g) {
    const Value& group = c.groups.items[g];
    if (!is_compressed_kind(group)) continue;
    // Points into the workflow, not at a copy, so table entries stay valid for as long as the
    // workflow does.
    const Value* properties = group.field(kGroupPropertiesKey).absent() ? nullptr : &group.field(kGroupPropertiesKey);
    const Value& ports = group.field(kGroupPorts);
    for (std::size_t k = 0; k < ports.items.size(); ++k) {
      const std::string& component = ports.keys[k];
      // Groups this component's aliases by layer, so the properties are compared once per layer
      // and not once per alias.
      std::map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::string_view>>> layers;
      const Value& aliases = ports.items[k];
      for (std::size_t a = 0; a < aliases.items.size(); ++a) {
        const Value& alias = aliases.items[a];
        // Read-only borrows are skipped so that a second reader of a cell does not count as a
        // duplicate owner. Aliases without a role or layer cannot be placed in the table and are
        // reported by the per-group check.
        if (!is_read_write(alias) || alias.field(kAliasRole).absent() || alias.field(kAliasLayer).absent()) continue;
        layers[alias.field(kAliasLayer).u].emplace_back(alias.field(kAliasRole).variant, aliases.keys[a]);
      }
      for (const auto& [layer, members] : layers) {
        // The first group to mention a component and layer sets the properties for that entry.
        // Later groups are compared with it and never replace it, so group order decides which one
        // is named in a contradiction.
        auto [it, fresh] = table.try_emplace({component, layer});
        if (fresh)
          it->second.properties = properties;
        else if (!properties_agree(it->second.properties, properties))
          c.out.push_back(fmt::format(
              "compressed-attention layer {} for component '{}' has contradictory properties across state groups "
              "(including '{}')",
              layer, component, c.groups.keys[g]));
        for (const auto& [role, cell] : members) {
          auto [slot, added] = it->second.roles.try_emplace(role, cell);
          if (added) continue;
          c.out.push_back(fmt::format(
              "compressed-attention layer {} for component '{}' declares role '{}' more than once ('{}' and '{}')",
              layer, component, role_name(role), slot->second, cell));
          // Moving the slot forward makes each message name the two latest claims. Cells a, b and
          // c with the same role give one message for a and b, then one for b and c.
          slot->second = cell;
        }
      }
    }
  }
  // Completeness of every layer whose group declared properties.
  for (const auto& [key, entry] : table) {
    // Without properties there is no ratio to derive the expected roles from. The missing
    // properties are already reported by check_compressed_attention.
    if (entry.properties == nullptr) continue;
    const std::uint32_t ratio = entry.properties->items[0].field(kRatio).variant;
    // Every layer needs the compressed records and their carry; ratio4 adds the index pair, making
    // four roles. Under any other ratio an index role is unexpected.
    std::vector<std::uint32_t> expected = {kCompressedKv, kCompressionCarry};
    if (kCompressionRatioVariants[ratio].spelling == "ratio4") {
      expected.push_back(kIndexKey);
      expected.push_back(kIndexCarry);
    }
    std::vector<std::uint32_t> missing, unexpected;
    for (std::uint32_t r : expected)
      if (!entry.roles.count(r)) missing.push_back(r);
    // For a ratio other than ratio4, a layer holding compressed records and index keys is missing
    // the compression carry and has the index key as unexpected. Both lists go into one message.
    for (const auto& [r, cell] : entry.roles)
      if (std::find(expected.begin(), expected.end(), r) == expected.end()) unexpected.push_back(r);
    if (missing.empty() && unexpected.empty()) continue;
    c.out.push_back(fmt::format(
        "compressed-attention layer {} for component '{}' with ratio '{}' has incomplete roles; missing {}, "
        "unexpected {}",
        key.second, key.first, kCompressionRatioVariants[ratio].type_name, role_list(missing), role_list(unexpected)));
  }
}

}  // namespace

// Does nothing for a workflow without serving settings or without groups. Findings are added to
// whatever `out` already holds, and nothing is returned, so callers must look at the list.
void check_state_service_groups(const Value& workflow, Violations& out) {
  const Value& serving = workflow.field(kWorkflowServing);
  if (serving.absent()) return;
  const Value& groups = serving.field(kServingStateService).field(0);
  if (groups.items.empty()) return;
  const Context c{workflow, groups, workflow.field(kWorkflowInputs), workflow.field(kWorkflowState),
                  workflow.field(kWorkflowComponents), out};
  for (std::size_t g = 0; g < groups.items.size(); ++g) {
    const std::string& name = groups.keys[g];
    const Value& group = groups.items[g];
    check_checkpoint(c, name, group);
    check_lengths_and_updates(c, name, group);
    check_compressed_attention(c, name, group);
    check_layer_pairing(c, name, group);
    check_decode_interface(c, name, group);
    check_capabilities(c, name, group);
    check_port_aliases(c, name, group);
  }
  // Must come after no particular group check, but stays outside the loop: it walks all groups
  // itself, and running it per group would repeat its messages.
  check_compressed_layers(c);
}

}  // namespace corvane::metadata
