/*
 * Derives a decoder ABI from a package's workflow metadata the first time it is asked for, and
 * keeps the result. lazy_package_entry has lookup_unique_entry pick the one component that
 * qualifies as the decoder, then resolve_package_entries turns that component's port roles and
 * state groups into ABI fields and a list of group records. The metadata is a tree of Value nodes
 * addressed by schema field index, and whatever cannot be settled is left absent instead of
 * raising an error. A missing pipeline, or no single qualifying component, ends in a null pointer.
 */
#include "corvane/metadata/derived/decoder_abi_lazy.h"

#include <algorithm>
#include <array>

#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

namespace s = schema;

namespace {

// These enums are compared directly with Value::variant, so their numbers have to follow the
// variant order of the schema.
enum PortRoleIndex : std::uint32_t { kRoleTokenIds = 0, kRoleInputsEmbeds = 1, kRoleLogits = 4 };
enum StateKindIndex : std::uint32_t { kKindCompressed = 3, kKindRecurrent = 4, kKindCross = 5 };
enum AliasingIndex : std::uint32_t { kPermitted = 0, kRequired = 1, kForbidden = 2 };
enum UpdateIndex : std::uint32_t { kAppend = 0, kReplace = 1, kIndexedScatter = 2 };
enum AliasRoleIndex : std::uint32_t { kRoleKey = 0, kRoleValue = 1 };

bool attention_kind(std::uint32_t kind) { return kind <= 2; }  // full, sliding, multi-latent

// Each port role, the `DecoderAbi` field it fills and whether a tie is settled
// by the component's input ports (else its output ports).
struct RoleField {
  std::uint32_t field;
  bool inputs;
};
// Indexed by the port role's variant, so the order matters: entry 0 is the token input and entry 4
// the logits output, matching PortRoleIndex.
constexpr std::array<RoleField, 8> kRoleFields = {{
    {s::kTokenInput, true},
    {s::kInputsEmbedsInput, true},
    {s::kAttentionMaskInputKey, true},
    {s::kPositionIdsInputKey, true},
    {s::kLogitsOutput, false},
    {s::kHiddenOutput, false},
    {s::kEncoderHiddenStatesInput, true},
    {s::kAudioFeaturesInput, true},
}};

// Points into the metadata instead of copying it, so the document must outlive the list.
struct OrderedAlias {
  std::string cell;
  const Value* alias;
  std::uint64_t layer_key;
  std::uint32_t role_rank;  // 0 without a role
};

// Sorts a group's aliases by layer and then by role, which fixes the order of the port lists built
// from them.
std::vector<OrderedAlias> ordered_aliases(const Value& aliases) {
  std::vector<OrderedAlias> out;
  for (std::size_t k = 0; k < aliases.keys.size(); ++k) {
    const Value& a = aliases.items[k];
    const Value& layer = a.field(s::kAliasLayer);
    const Value& role = a.field(s::kAliasRole);
    // An alias without a layer sorts by its place in the map. Adding 1 to the role puts a missing
    // role (0) ahead of key (1) and value (2), so a layer declared value first still comes out key
    // first.
    out.push_back({aliases.keys[k], &a, layer.absent() ? k : layer.u, role.absent() ? 0 : role.variant + 1});
  }
  // Stable, so aliases with equal layer and role stay in document order.
  std::stable_sort(out.begin(), out.end(), [](const OrderedAlias& x, const OrderedAlias& y) {
    return x.layer_key != y.layer_key ? x.layer_key < y.layer_key : x.role_rank < y.role_rank;
  });
  return out;
}

bool read_write(const Value& alias) { return alias.field(s::kAliasAccess).variant == 0; }
// A read-only alias, or one without an output port, cannot feed a step's result back into the next
// step, so the loop lists leave it out.
bool usable(const Value& alias) { return read_write(alias) && !alias.field(s::kAliasOutput).absent(); }

// Creates the list on first use, so a field that receives no entry stays absent and does not
// become an empty list.
void append_text(Value& list, const std::string& text) {
  if (list.absent()) list = Value::list();
  list.items.push_back(Value::string(text));
}

Value state_pair(const Value& alias) {
  Value p = Value::record(std::size(s::kLoopStatePairFields));
  p.items[s::kPairInput] = Value::string(alias.field(s::kAliasInput).s);
  p.items[s::kPairOutput] = Value::string(alias.field(s::kAliasOutput).s);
  return p;
}

// Folds the groups' aliasing rules into one: forbidden wins, required survives only if all groups
// require it, and other mixes become permitted. Required, then permitted, then required gives
// permitted, and a forbidden group at any point gives forbidden.
std::uint32_t combine_aliasing(const Value& current, std::uint32_t group) {
  if (current.absent()) return group;
  if (current.variant == kForbidden || group == kForbidden) return kForbidden;
  if (current.variant == kRequired && group == kRequired) return kRequired;
  return kPermitted;
}

// Returns the layout's variant number, 0 or 1. An unknown name gives nothing, so the caller can
// try the next group.
std::optional<std::uint32_t> named_layout(const std::string& layout) {
  if (layout == "bnsh" || layout == "head_major_bnsh") return 0;
  if (layout == "bsnh" || layout == "seq_major_bsnh") return 1;
  return std::nullopt;
}

// Only the request-aligned and request-expanded layouts are read for an axis. Any other layout, or
// an undeclared cell, gives no value.
std::optional<std::uint64_t> cell_batch_axis(const Value& workflow, const std::string& cell) {
  const Value* decl = workflow.field(s::kWorkflowState).find(cell);
  if (!decl) return std::nullopt;
  const Value& layout = decl->field(s::kCellContract).field(s::kContractBatchLayout);
  if (layout.variant != s::kLayoutRequestAligned && layout.variant != s::kLayoutRequestExpanded) return std::nullopt;
  return layout.items[0].field(0).u;
}

// The static cache of one indexed-scatter attention group, when it qualifies.
std::optional<Value> static_cache(const Value& scatter, const std::string& decoder,
                                  const std::vector<OrderedAlias>& aliases) {
  // Both ports must be declared for this decoder; with just one of them the group has no static
  // cache.
  const Value* write_indices = scatter.field(s::kWriteIndicesPorts).find(decoder);
  const Value* kv_length = scatter.field(s::kKvLengthPorts).find(decoder);
  if (!write_indices || !kv_length) return std::nullopt;
  Value key_in = Value::list(), value_in = Value::list(), key_out = Value::list(), value_out = Value::list();
  for (const OrderedAlias& a : aliases) {
    // Tests read_write and not usable, so an alias without an output still adds its input. The
    // output lists can therefore be shorter than the input lists.
    if (!read_write(*a.alias) || a.alias->field(s::kAliasRole).absent()) continue;
    const std::uint32_t role = a.alias->field(s::kAliasRole).variant;
    if (role != kRoleKey && role != kRoleValue) continue;
    (role == kRoleKey ? key_in : value_in).items.push_back(Value::string(a.alias->field(s::kAliasInput).s));
    const Value& out = a.alias->field(s::kAliasOutput);
    if (!out.absent()) (role == kRoleKey ? key_out : value_out).items.push_back(Value::string(out.s));
  }
  // Needs at least one key input and as many value inputs as keys. The output counts are not
  // compared.
  if (key_in.items.empty() || key_in.items.size() != value_in.items.size()) return std::nullopt;
  Value c = Value::record(std::size(s::kStaticCacheFields));
  c.items[s::kWriteIndicesInput] = Value::string(write_indices->s);
  c.items[s::kKvSequenceLengthInput] = Value::string(kv_length->s);
  c.items[s::kKeyCacheInputs] = std::move(key_in);
  c.items[s::kValueCacheInputs] = std::move(value_in);
  c.items[s::kKeyCacheOutputs] = std::move(key_out);
  c.items[s::kValueCacheOutputs] = std::move(value_out);
  return c;
}

}  // namespace

// Scans the implemented components for a decoder: one that takes token ids or embeddings and
// either yields logits or has ports in an attention or compressed state group. Recurrent and cross
// state do not count.
UniqueEntryLookup lookup_unique_entry(const Value& workflow) {
  UniqueEntryLookup out;
  const Value& components = workflow.field(s::kWorkflowComponents);
  const Value* groups = state_groups(workflow);
  std::size_t implemented = 0, candidates = 0;
  const Value* only = nullptr;
  for (std::size_t k = 0; k < components.keys.size(); ++k) {
    const Value& comp = components.items[k];
    // A component without an implementation is left out of both counts.
    if (comp.field(s::kComponentImplementation).absent()) continue;
    // The post-increment makes this true for the first implemented component only, which is the
    // one later checked for its contract.
    if (implemented++ == 0) {
      out.first_implemented = components.keys[k];
      only = &comp;
    }
    bool sequence = false, logits = false;
    for (const Value& role : comp.field(s::kComponentPortsKey).field(s::kPortsRoles).items) {
      sequence = sequence || role.variant == kRoleTokenIds || role.variant == kRoleInputsEmbeds;
      logits = logits || role.variant == kRoleLogits;
    }
    bool attention_state = false;
    if (groups)
      for (const Value& g : groups->items)
        attention_state = attention_state || ((attention_kind(g.field(s::kGroupKind).variant) ||
                                               g.field(s::kGroupKind).variant == kKindCompressed) &&
                                              g.field(s::kGroupPorts).find(components.keys[k]));
    if (sequence && (logits || attention_state)) {
      ++candidates;
      out.decoder = components.keys[k];
    }
  }
  // decoder holds the last match at this point, so it is cleared unless that match was the only
  // one.
  if (candidates != 1) out.decoder.reset();
  out.implemented = implemented == 0 ? ImplementedCount::None : implemented == 1 ? ImplementedCount::One
                                                                                 : ImplementedCount::More;
  out.names_agree = out.decoder && out.first_implemented == out.decoder;
  if (implemented == 1) {
    // only is set here, because implemented is 1.
    const std::string* id = contract_id(*only);
    out.autoregressive_contract = id && *id == "corvane.autoregressive-decode";
  }
  return out;
}

// Builds the ABI for one named component. An unknown name gives no result; for a known one,
// unsettled fields simply stay absent.
std::optional<DerivedDecoderAbi> resolve_package_entries(const Value& workflow, const std::string& name) {
  const Value* comp = component(workflow, name);
  if (!comp) return std::nullopt;
  DerivedDecoderAbi out;
  // A reference into out, so the writes below land in the returned record.
  Value& abi = out.abi = Value::record(std::size(s::kDecoderAbiFields));
  abi.items[s::kOptionalInputs] = Value::map();

  const Value& ports = comp->field(s::kComponentPortsKey);
  const Value& roles = ports.field(s::kPortsRoles);
  for (std::uint32_t role = 0; role < kRoleFields.size(); ++role) {
    std::vector<const std::string*> named;
    for (std::size_t k = 0; k < roles.keys.size(); ++k)
      if (roles.items[k].variant == role) named.push_back(&roles.keys[k]);
    // A single named port is taken as it stands. Among several, only those on the role's own side
    // are kept: with two token-id ports, one of them an output, the input is chosen. If more than
    // one or none remains, the field stays absent.
    if (named.size() > 1) {
      const Value& side = ports.field(kRoleFields[role].inputs ? s::kPortsInputs : s::kPortsOutputs);
      std::erase_if(named, [&](const std::string* p) { return side.find(*p) == nullptr; });
    }
    if (named.size() == 1) abi.items[kRoleFields[role].field] = Value::string(*named[0]);
  }
  const bool tokens = !abi.field(s::kTokenInput).absent();
  const bool embeds = !abi.field(s::kInputsEmbedsInput).absent();
  // Set only when exactly one of the two inputs was found, since with both or neither the source
  // is not determined.
  if (tokens != embeds) abi.items[s::kSequenceSource] = Value::unit_variant(tokens ? 0 : 1);

  // Becomes true on a usable alias in an attention or compressed group; recurrent and cross state
  // leave it alone.
  bool owned = false;
  if (const Value* groups = state_groups(workflow)) {
    for (std::size_t g = 0; g < groups->keys.size(); ++g) {
      const Value& group = groups->items[g];
      const Value* decoder_aliases = group.field(s::kGroupPorts).find(name);
      if (!decoder_aliases) continue;
      const std::vector<OrderedAlias> aliases = ordered_aliases(*decoder_aliases);
      const std::uint32_t kind = group.field(s::kGroupKind).variant;
      const Value& update = group.field(s::kGroupUpdate);

      for (const OrderedAlias& a : aliases) {
        if (!usable(*a.alias)) continue;
        const std::string& in = a.alias->field(s::kAliasInput).s;
        const std::string& o = a.alias->field(s::kAliasOutput).s;
        if (attention_kind(kind)) {
          owned = true;
          // Indexed-scatter groups stay out of the KV lists because static_cache handles them
          // below. For the rest, input and output are appended together, so equal indexes in the
          // two lists belong to one alias.
          if (update.absent() || update.variant != kIndexedScatter) {
            append_text(abi.items[s::kKvInputs], in);
            append_text(abi.items[s::kKvOutputs], o);
          }
        } else if (kind == kKindCompressed) {
          owned = true;
          // Compressed state that is replaced at each step is carried as input/output pairs, like
          // recurrent state. With any other update, or none, it joins the KV lists.
          if (!update.absent() && update.variant == kReplace) {
            if (abi.field(s::kStatePairs).absent()) abi.items[s::kStatePairs] = Value::list();
            abi.items[s::kStatePairs].items.push_back(state_pair(*a.alias));
          } else {
            append_text(abi.items[s::kKvInputs], in);
            append_text(abi.items[s::kKvOutputs], o);
          }
        } else if (kind == kKindRecurrent) {
          if (abi.field(s::kStatePairs).absent()) abi.items[s::kStatePairs] = Value::list();
          abi.items[s::kStatePairs].items.push_back(state_pair(*a.alias));
        } else if (kind == kKindCross) {
          append_text(abi.items[s::kCrossKvInputs], in);
          append_text(abi.items[s::kCrossKvOutputs], o);
        }
      }

      // Folded in even when the group has no usable alias.
      if (attention_kind(kind) || kind == kKindCompressed)
        abi.items[s::kAbiAliasing] =
            Value::unit_variant(combine_aliasing(abi.field(s::kAbiAliasing), group.field(s::kGroupAliasing).variant));
      // The first attention group with a recognised layout decides; later groups do not override
      // it.
      if (attention_kind(kind) && abi.field(s::kKvLayout).absent()) {
        if (auto layout = named_layout(group.field(s::kGroupLayout).s)) {
          Value v = Value::unit_variant(s::kLayoutNamed);
          v.items.push_back(Value::unit_variant(*layout));
          abi.items[s::kKvLayout] = std::move(v);
        }
      }
      // If several groups qualify, the last one's cache is kept.
      if (attention_kind(kind) && !update.absent() && update.variant == kIndexedScatter)
        if (auto cache = static_cache(update.items[0], name, aliases)) abi.items[s::kStaticCacheKey] = std::move(*cache);

      // Recorded for each group that names this component, even if its alias list ends up empty.
      DecoderStateGroup entry{groups->keys[g], group, {}};
      for (const OrderedAlias& a : aliases) {
        if (!usable(*a.alias)) continue;
        DecoderStateAlias rec;
        // Left unset when the metadata gives no layer; the map position used for sorting is not
        // passed on as a layer number.
        if (!a.alias->field(s::kAliasLayer).absent()) rec.layer = a.alias->field(s::kAliasLayer).u;
        rec.batch_axis = cell_batch_axis(workflow, a.cell);
        rec.input = a.alias->field(s::kAliasInput).s;
        rec.output = a.alias->field(s::kAliasOutput).s;
        if (!a.alias->field(s::kAliasRole).absent()) rec.role = a.alias->field(s::kAliasRole).variant;
        entry.aliases.push_back(std::move(rec));
      }
      out.decoder_state_groups.push_back(std::move(entry));
    }
  }
  abi.items[s::kKvOwnershipKey] = Value::unit_variant(owned ? 0 : 1);
  return out;
}

PackageDecoderAbi PackageDecoderAbi::from_document(const Value& metadata) {
  const Value& pipeline = metadata.field(s::kPipelineKey);
  if (pipeline.absent()) return PackageDecoderAbi(std::nullopt);
  return PackageDecoderAbi(pipeline.field(0));
}

// Runs the derivation once per package. Concurrent first callers wait for it, and the returned
// pointer refers to storage inside package, so it must not outlive that object.
const DerivedDecoderAbi* lazy_package_entry(const PackageDecoderAbi& package) {
  std::call_once(package.once_, [&package] {
    package.derivations_.fetch_add(1);
    // Returning early still completes the call_once, so a null outcome is remembered and not
    // derived again.
    if (!package.workflow_) return;
    const UniqueEntryLookup found = lookup_unique_entry(*package.workflow_);
    if (!found.decoder) return;
    package.derived_ = resolve_package_entries(*package.workflow_, *found.decoder);
  });
  return package.derived_ ? &*package.derived_ : nullptr;
}

}  // namespace corvane::metadata
