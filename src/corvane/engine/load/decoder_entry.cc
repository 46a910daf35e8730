/*
 * Reads a package's workflow to find its one decoder component and to work out which of that
 * component's ports carry tokens, masks, logits and cached state. The workflow record is first
 * turned into a JSON tree; `lookup` then picks the component, and `resolve` turns its port roles
 * and state groups into a decoder interface plus an aliasing rule. package_decoder_entry runs both
 * steps on one tree. Nothing is kept between calls, and the helpers hand out pointers into the
 * tree, so it has to outlive them. Sections that are absent or not objects are mostly treated as
 * undeclared instead of raising an error.
 */
#include "corvane/engine/load/decoder_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/engine/load/metadata_access.h"
#include "corvane/metadata/json_value.h"
#include "corvane/metadata/schema_root.h"
#include "corvane/metadata/schema_workflow.h"
#include "corvane/metadata/value_writer.h"

namespace corvane::engine::load {

namespace sc = metadata::schema;
using Json = nlohmann::ordered_json;

namespace {

// The workflow is walked by its written key names: slot numbers of a dozen
// nested record types would say less.
Json workflow_json(const metadata::Value& workflow) {
  // The ordered JSON type keeps keys as written, so the first implemented component and the order
  // of the KV ports follow the written order and not an alphabetical re-sort.
  return Json::parse(metadata::to_json_text(metadata::write_json_value(workflow, sc::kWorkflow)));
}

// A non-object, a missing key and an explicit null all give a null pointer, so callers test one
// condition. The pointer borrows from `j`.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Accepts a null pointer so that it can wrap a `member` call directly; numbers and objects count
// as no text.
std::optional<std::string> text(const Json* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// A role, a group kind or an update kind: a plain name or a tagged object.
std::optional<std::string> kind_of(const Json* j) {
  if (!j) return std::nullopt;
  // "key" and {"kind": "key"} both come out as "key".
  if (j->is_string()) return j->get<std::string>();
  return text(member(*j, "kind"));
}

// Follows serving, state_service, groups and stops with null at the first missing level. The
// result may still be something other than an object, which callers check.
const Json* groups_of(const Json& wf) {
  const Json* serving = member(wf, "serving");
  const Json* service = serving ? member(*serving, "state_service") : nullptr;
  return service ? member(*service, "groups") : nullptr;
}

// compressed_attention is left out on purpose of this list's use in `resolve`: its update kind
// decides between KV lists and state pairs, so it has a branch of its own there.
bool is_attention_kind(std::string_view k) {
  return k == "full_attention" || k == "sliding_attention" || k == "multi_latent_attention";
}

std::optional<std::string> contract_id(const Json& component) {
  const Json* contract = member(component, "contract");
  return contract ? text(member(*contract, "id")) : std::nullopt;
}

// A component is a decoder candidate when it takes token ids or embeddings and also either yields
// logits or owns ports in an attention state group. One that takes token_ids but has neither
// logits nor such state is not a candidate.
UniqueEntry lookup(const Json& wf) {
  UniqueEntry out;
  const Json* components = member(wf, "components");
  if (!components || !components->is_object()) return out;
  const Json* groups = groups_of(wf);
  size_t candidates = 0;
  std::optional<std::string> only_contract;
  for (const auto& [name, c] : components->items()) {
    if (!member(c, "implementation")) continue;
    // The old count is compared, so only the first implemented component sets the name and
    // contract. The contract is used at the end only if the count is still 1.
    if (out.implemented++ == 0) {
      out.first_implemented = name;
      only_contract = contract_id(c);
    }
    const Json* ports = member(c, "ports");
    const Json* roles = ports ? member(*ports, "roles") : nullptr;
    bool sequence = false, logits = false;
    if (roles && roles->is_object())
      for (const auto& [port, role] : roles->items()) {
        const auto r = kind_of(&role);
        if (r == "token_ids" || r == "inputs_embeds") sequence = true;
        if (r == "logits") logits = true;
      }
    bool state = false;
    // Recurrent and cross-attention groups do not count as evidence here; a component with only
    // such state needs a logits port to qualify.
    if (groups && groups->is_object())
      for (const auto& [gname, g] : groups->items()) {
        const auto k = kind_of(member(g, "kind"));
        const Json* gports = member(g, "ports");
        if (k && (is_attention_kind(*k) || *k == "compressed_attention") && gports && member(*gports, name))
          state = true;
      }
    // Each candidate overwrites the previous one; the count decides afterwards whether the last
    // one may stand.
    if (sequence && (logits || state)) {
      ++candidates;
      out.decoder = name;
      out.decoder_is_autoregressive = contract_id(c) == kAutoregressiveDecodeContract;
    }
  }
  // With two candidates neither is preferred: the name is cleared and the flag with it, so callers
  // see no decoder.
  if (candidates != 1) {
    out.decoder.reset();
    out.decoder_is_autoregressive = false;
  }
  // Independent of the candidate test: a lone implemented component with the contract sets this
  // even if its ports carry no roles and `decoder` is empty.
  out.only_implemented_is_autoregressive = out.implemented == 1 && only_contract == kAutoregressiveDecodeContract;
  return out;
}

// One cell of a state group with its sort keys worked out beforehand; `alias` points into the JSON
// tree and is valid only while that lives.
struct Alias {
  std::string cell;
  uint64_t layer_key = 0;
  size_t role_rank = 0;
  std::optional<std::string> role;
  const Json* alias = nullptr;
};

// No role ranks 0, "key" 1, "value" 2 and so on to "index_carry" 7; an unknown role ranks 8, after
// all the known ones.
size_t role_rank(const std::optional<std::string>& role) {
  static constexpr std::array<std::string_view, 7> kOrder = {"key",          "value",      "combined",   "compressed_kv",
                                                             "compression_carry", "index_key", "index_carry"};
  if (!role) return 0;
  for (size_t i = 0; i < kOrder.size(); ++i)
    if (*role == kOrder[i]) return i + 1;
  return kOrder.size() + 1;
}

// The component's aliases of a group by layer, then role; cell-name order
// (the map's own) breaks full ties.
std::vector<Alias> ordered_aliases(const Json& entries) {
  std::vector<Alias> out;
  uint64_t position = 0;
  for (const auto& [cell, a] : entries.items()) {
    Alias x;
    x.cell = cell;
    const Json* layer = member(a, "layer");
    // Without an unsigned layer number the cell's position stands in, so the third cell sorts as
    // layer 2. Role rank therefore matters only between cells with equal layer keys.
    x.layer_key = layer && layer->is_number_unsigned() ? layer->get<uint64_t>() : position;
    x.role = kind_of(member(a, "role"));
    x.role_rank = role_rank(x.role);
    x.alias = &a;
    out.push_back(std::move(x));
    ++position;
  }
  // Cells written as layer 1 value, layer 0 value, layer 0 key come out as layer 0 key, layer 0
  // value, layer 1 value.
  std::stable_sort(out.begin(), out.end(), [](const Alias& a, const Alias& b) {
    return a.layer_key != b.layer_key ? a.layer_key < b.layer_key : a.role_rank < b.role_rank;
  });
  return out;
}

// Access read_write is the written form's default, left out when it holds.
bool read_write(const Alias& a) { return kind_of(member(*a.alias, "access")).value_or("read_write") == "read_write"; }

// Cells that are not read_write, or that name no output, are left out of the input/output pairs.
bool usable(const Alias& a) { return read_write(a) && text(member(*a.alias, "output")).has_value(); }

// An unknown word gives the same empty result as an absent one, so that group has no say in the
// combined rule.
std::optional<decode::StateAliasing> parse_aliasing(const Json* j) {
  const auto k = kind_of(j);
  if (k == "permitted") return decode::StateAliasing::Permitted;
  if (k == "required") return decode::StateAliasing::Required;
  if (k == "forbidden") return decode::StateAliasing::Forbidden;
  return std::nullopt;
}

// Merges one group's rule into the running one. Forbidden wins over everything, Required survives
// only if both sides say it, and other mixes become Permitted: Required then Permitted gives
// Permitted, and a further Required leaves it so. The order of the groups does not matter.
void combine_aliasing(std::optional<decode::StateAliasing>& into, std::optional<decode::StateAliasing> group) {
  using A = decode::StateAliasing;
  if (!group) return;
  if (!into) {
    into = group;
  } else if (*into == A::Forbidden || *group == A::Forbidden) {
    into = A::Forbidden;
  } else if (*into == A::Required && *group == A::Required) {
    into = A::Required;
  } else {
    into = A::Permitted;
  }
}

// Empty only when the component does not exist; a component with no roles or groups still yields
// an entry, with those fields unset.
std::optional<PackageEntry> resolve(const Json& wf, const std::string& name) {
  const Json* components = member(wf, "components");
  const Json* component = components ? member(*components, name) : nullptr;
  if (!component) return std::nullopt;
  PackageEntry out;
  decode::DecoderAbi& abi = out.abi;

  const Json* ports = member(*component, "ports");
  const Json* roles = ports ? member(*ports, "roles") : nullptr;
  // Ties a role name to the interface field it fills, through a member pointer, and to the port
  // list that settles the case of several ports sharing the role.
  struct RoleField {
    std::string_view role;
    std::optional<std::string> decode::DecoderAbi::*field;
    std::string_view tie_list;
  };
  static constexpr std::array<RoleField, 8> kRoles = {{
      {"token_ids", &decode::DecoderAbi::token_input, "inputs"},
      {"inputs_embeds", &decode::DecoderAbi::inputs_embeds_input, "inputs"},
      {"attention_mask", &decode::DecoderAbi::attention_mask_input, "inputs"},
      {"position_ids", &decode::DecoderAbi::position_ids_input, "inputs"},
      {"logits", &decode::DecoderAbi::logits_output, "outputs"},
      {"hidden_states", &decode::DecoderAbi::hidden_output, "outputs"},
      {"encoder_hidden_states", &decode::DecoderAbi::encoder_hidden_states_input, "inputs"},
      {"audio_features", &decode::DecoderAbi::audio_features_input, "inputs"},
  }};
  for (const RoleField& f : kRoles) {
    std::vector<std::string> found;
    if (roles && roles->is_object())
      for (const auto& [port, role] : roles->items())
        if (kind_of(&role) == f.role) found.push_back(port);
    // If an input and an output both carry "logits", only the one listed under "outputs" stays. A
    // missing list removes them all. `ports` needs no check, since names can be found only when it
    // exists.
    if (found.size() > 1) {
      const Json* list = member(*ports, f.tie_list);
      std::erase_if(found, [&](const std::string& p) { return !list || !member(*list, p); });
    }
    // Still zero or several ports: the field stays unset rather than taking an arbitrary one.
    if (found.size() == 1) abi.*f.field = found.front();
  }

  // Filled across all groups, in group order and then layer and role order. Inputs and outputs are
  // pushed together, so index i on both sides belongs to the same cell.
  std::vector<std::string> kv_in, kv_out, cross_in, cross_out;
  const Json* groups = groups_of(wf);
  if (groups && groups->is_object()) {
    for (const auto& [gname, g] : groups->items()) {
      const Json* gports = member(g, "ports");
      const Json* entries = gports ? member(*gports, name) : nullptr;
      if (!entries || !entries->is_object()) continue;
      const auto kind = kind_of(member(g, "kind")).value_or("");
      const auto update = kind_of(member(g, "update"));
      const auto aliases = ordered_aliases(*entries);
      // The names passed to `fn` are temporaries that end with the call, so callbacks have to copy
      // them, as push_back does.
      auto each_usable = [&](auto&& fn) {
        for (const Alias& a : aliases)
          if (usable(a)) fn(*text(member(*a.alias, "input")), *text(member(*a.alias, "output")), a);
      };
      if (is_attention_kind(kind)) {
        // A group without an update kind is treated as append. With indexed_scatter the cells stay
        // out of the KV lists and go to the static cache below.
        if (!update || update == "append" || update == "replace")
          each_usable([&](const std::string& in, const std::string& o, const Alias&) {
            kv_in.push_back(in);
            kv_out.push_back(o);
          });
        combine_aliasing(out.aliasing, parse_aliasing(member(g, "aliasing")));
        if (update == "indexed_scatter") {
          // `update` was read from this same member, so it exists. If it is a plain string instead
          // of an object, the port lookups give null and no static cache is set.
          const Json* u = member(g, "update");
          const Json* wi = member(*u, "write_indices_ports");
          const Json* kl = member(*u, "kv_length_ports");
          const auto write_indices = wi ? text(member(*wi, name)) : std::nullopt;
          const auto kv_length = kl ? text(member(*kl, name)) : std::nullopt;
          // Built locally and moved into the interface only once complete, so a partial
          // description is never published.
          decode::StaticCacheIoSpec spec;
          for (const Alias& a : aliases) {
            if (!read_write(a)) continue;
            const auto in = text(member(*a.alias, "input"));
            const auto o = text(member(*a.alias, "output"));
            if (a.role == "key") {
              spec.key_cache_inputs.push_back(in.value_or(""));
              spec.key_cache_outputs.push_back(o.value_or(""));
            } else if (a.role == "value") {
              spec.value_cache_inputs.push_back(in.value_or(""));
              spec.value_cache_outputs.push_back(o.value_or(""));
            }
          }
          // Both control ports and equally many key and value inputs are needed; two keys with one
          // value leave static_cache unset.
          if (write_indices && kv_length && !spec.key_cache_inputs.empty() &&
              spec.key_cache_inputs.size() == spec.value_cache_inputs.size()) {
            spec.write_indices_input = *write_indices;
            spec.kv_sequence_length_input = *kv_length;
            abi.static_cache = std::move(spec);
          }
        }
      } else if (kind == "compressed_attention") {
        // Only "replace" makes state pairs here; other update kinds, or none, add to the KV lists.
        each_usable([&](const std::string& in, const std::string& o, const Alias&) {
          if (update == "replace") {
            abi.state_pairs.push_back({in, o});
          } else {
            kv_in.push_back(in);
            kv_out.push_back(o);
          }
        });
        combine_aliasing(out.aliasing, parse_aliasing(member(g, "aliasing")));
      } else if (kind == "recurrent") {
        // Recurrent cells are carried as input/output pairs, and the group's aliasing is not taken
        // into account.
        each_usable([&](const std::string& in, const std::string& o, const Alias&) { abi.state_pairs.push_back({in, o}); });
      } else if (kind == "cross_attention") {
        each_usable([&](const std::string& in, const std::string& o, const Alias&) {
          cross_in.push_back(in);
          cross_out.push_back(o);
        });
      }
    }
  }
  // The KV lists are assigned only when they hold something, so an unset field means that no
  // usable KV cell was found.
  if (!kv_in.empty()) abi.kv_inputs = std::move(kv_in);
  if (!kv_out.empty()) abi.kv_outputs = std::move(kv_out);
  abi.cross_kv_inputs = std::move(cross_in);
  abi.cross_kv_outputs = std::move(cross_out);
  return out;
}

// The workflow is slot 0 of the pipeline record; null when either is absent.
const metadata::Value* workflow_of(const metadata::Value& metadata) {
  const metadata::Value* pipeline = present(metadata, sc::kPipelineKey);
  return pipeline ? present(*pipeline, 0) : nullptr;
}

}  // namespace

UniqueEntry lookup_unique_entry(const metadata::Value& workflow) { return lookup(workflow_json(workflow)); }

std::optional<PackageEntry> resolve_package_entries(const metadata::Value& workflow, const std::string& component) {
  return resolve(workflow_json(workflow), component);
}

std::optional<PackageEntry> package_decoder_entry(const metadata::Value& metadata) {
  const metadata::Value* workflow = workflow_of(metadata);
  if (!workflow) return std::nullopt;
  // Converted once and shared by both steps, which the two functions above would each do again.
  const Json wf = workflow_json(*workflow);
  const UniqueEntry entry = lookup(wf);
  if (!entry.decoder) return std::nullopt;
  return resolve(wf, *entry.decoder);
}

// `lookup` clears the flag unless there is exactly one candidate, so two decoders that both carry
// the contract give false.
bool is_single_decoder_package(const metadata::Value& metadata) {
  const metadata::Value* workflow = workflow_of(metadata);
  return workflow && lookup_unique_entry(*workflow).decoder_is_autoregressive;
}

// The directory is used twice, as the message's prefix and as the argument of the suggested
// command.
std::string migration_notice(const std::string& dir) {
  return fmt::format(
      "{}: this package declares no pipeline.workflow.\n\nA single decoder is declared exactly like every other "
      "pipeline: a workflow with one ONNX component whose ports carry roles, a state_service group owning its KV "
      "cache, and a generation loop. Packages carrying the retired `model.io` block are no longer loadable.\n\n"
      "Convert the package once, offline:\n    migrate_model_io {}\n",
      dir, dir);
}

}  // namespace corvane::engine::load
