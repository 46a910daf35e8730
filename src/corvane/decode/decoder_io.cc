/*
 * Checks what a package declares about its decoder ports against what the graph exposes, and finds
 * undeclared ports by type and shape. A GraphIo is built first, from a session or from
 * declarations; the KV and static-cache validators look names up in it and copy the matching
 * declarations into their results. Each validator stops at its first mismatch, so the order of its
 * checks decides which message a caller sees. Port resolution works apart from this on a plain
 * list of ports, where a declared name takes precedence over a shape match.
 */
#include "corvane/decode/decoder_io.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/ort/ports.h"

namespace corvane::decode {

using ort::element_type_name;
using ort::invalid_argument;
using ort::render_shape;

// Filled by position, so the order here must follow the members of GraphIo. The last one,
// attention_kv, stays empty for a session.
GraphIo GraphIo::of(const ort::OrtSession& session) {
  return GraphIo{session.input_names(), session.output_names(), session.inputs(), session.outputs(), {}};
}

// The names are copied out before the declarations are moved into the result, because a moved-from
// vector could no longer supply them. Names and declarations end up in the same order.
GraphIo GraphIo::from_decls(std::vector<TensorDecl> inputs, std::vector<TensorDecl> outputs) {
  GraphIo io;
  for (const auto& d : inputs) io.input_names.push_back(d.name);
  for (const auto& d : outputs) io.output_names.push_back(d.name);
  io.inputs = std::move(inputs);
  io.outputs = std::move(outputs);
  return io;
}

namespace {
// The first of two equal names wins, and null means that there is no such port.
const TensorDecl* find_decl(const std::vector<TensorDecl>& decls, const std::string& name) {
  for (const auto& d : decls)
    if (d.name == name) return &d;
  return nullptr;
}
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

// The pointer leads into this object's own vector, so it holds only until that vector changes or
// the GraphIo is destroyed.
const TensorDecl* GraphIo::input(const std::string& name) const { return find_decl(inputs, name); }
const TensorDecl* GraphIo::output(const std::string& name) const { return find_decl(outputs, name); }

// Names are quoted but not escaped, and an empty list gives [].
std::string render_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

std::string kv_pairing_length_text(size_t inputs, size_t outputs) {
  return fmt::format("io.kv_inputs ({}) and io.kv_outputs ({}) must have equal length for positional pairing", inputs,
                     outputs);
}

// Entry i of the declared inputs belongs to entry i of the declared outputs, so the order of the
// lists carries the pairing. A package that declares neither list gets an empty result, not an
// error.
Result<std::vector<KvIoPair>> validate_kv_io_pairs(const GraphIo& io, const DecoderAbi* abi) {
  if (!abi || (!abi->kv_inputs && !abi->kv_outputs)) return std::vector<KvIoPair>{};
  // At least one list exists by now, so this catches exactly the case of one without the other.
  if (!abi->kv_inputs || !abi->kv_outputs)
    return invalid_argument(std::string(kKvPairingUndeclared));
  const auto& ins = *abi->kv_inputs;
  const auto& outs = *abi->kv_outputs;
  // Must come before the loop, which uses one index for both lists.
  if (ins.size() != outs.size())
    return invalid_argument(kv_pairing_length_text(ins.size(), outs.size()));
  std::vector<KvIoPair> pairs;
  pairs.reserve(ins.size());
  for (size_t i = 0; i < ins.size(); ++i) {
    auto p = validate_kv_io(io, ins[i], outs[i]);
    // The first bad pair ends the validation; a partial list is not returned.
    if (!p) return tl::unexpected(p.error());
    pairs.push_back(std::move(*p));
  }
  return pairs;
}

// The order of checks is input present, output present, input type, input rank. The output only
// has to exist; type and rank are judged on the input, whose declaration is copied into the pair.
Result<KvIoPair> validate_kv_io(const GraphIo& io, const std::string& input_name, const std::string& output_name) {
  const TensorDecl* in = io.input(input_name);
  if (!in) return invalid_argument(fmt::format("declared KV input '{}' is not exposed", input_name));
  if (!io.output(output_name))
    return invalid_argument(fmt::format("declared KV output '{}' is not exposed", output_name));
  switch (in->element_type) {
    case ElementType::Float32:
    case ElementType::Float16:
    case ElementType::BFloat16:
      break;
    default:
      return invalid_argument(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", input_name,
                                          element_type_name(in->element_type)));
  }
  if (in->shape.size() < 3)
    return invalid_argument(fmt::format("KV input '{}' has unsupported shape {}", input_name, render_shape(in->shape)));
  // For [-1, 8, -1, 64] the rank is 4 and the sequence axis is 2. The lowest accepted rank, 3,
  // gives axis 1, so axis 0 is never chosen.
  return KvIoPair{input_name, output_name, *in, in->shape.size() - 2};
}

namespace {
constexpr const char* kUndeclaredScatterMessage =
    "graph exposes a TensorScatter static-cache scatter ABI but the package declares no fixed-capacity write "
    "discipline; its integer scatter control ports (write_indices / kv_sequence_length) are shape-indistinguishable "
    "and cannot be bound by port name. Declare the cache group at pipeline.workflow.serving.state_service.groups."
    "<group> with `update.kind: indexed_scatter`, `update.write_indices_ports.<component>`, "
    "`update.kv_length_ports.<component>`, and a `role: key` / `role: value` (or `role: combined`) and `layer:` on "
    "each of the group's per-layer port pairs.";

// Axis 0 may be dynamic, but length and KV dim must be fixed and positive. The validator casts
// both to uint64_t, where a dynamic -1 would turn into an enormous capacity.
bool cache_shape_ok(const TensorDecl& d) { return d.shape.size() == 3 && d.shape[1] >= 1 && d.shape[2] >= 1; }
}  // namespace

// There are three outcomes: an error, an empty optional when the model has no static cache, or the
// checked layout. The declaration's own consistency is tested first, then the control ports, then
// each layer in turn.
Result<std::optional<StaticCacheIo>> validate_static_cache_io(const GraphIo& io, const DecoderAbi* abi) {
  if (!abi || !abi->static_cache) {
    // These two names only serve to notice a cache that was not declared. They are not bound to a
    // role; with a declaration, the control ports come from the names it gives.
    if (contains(io.input_names, "nonpad_kv_seqlen") || contains(io.input_names, "write_indices"))
      return invalid_argument(kUndeclaredScatterMessage);
    return std::optional<StaticCacheIo>{};
  }
  const StaticCacheIoSpec& spec = *abi->static_cache;
  const size_t n = spec.key_cache_inputs.size();
  if (n == 0)
    return invalid_argument(
        "the declared static-cache ABI has no key_cache_inputs; the cache group must bind at least one per-layer port "
        "pair");
  // The layer loop below indexes all four lists with the same i, so each of these must be as long
  // as key_cache_inputs before it starts.
  const std::pair<const std::vector<std::string>*, const char*> others[] = {
      {&spec.value_cache_inputs, "value_cache_inputs"},
      {&spec.key_cache_outputs, "key_cache_outputs"},
      {&spec.value_cache_outputs, "value_cache_outputs"},
  };
  for (const auto& [list, field] : others) {
    if (list->size() != n)
      return invalid_argument(fmt::format(
          "the declared static-cache ABI has {} {} but {} key cache inputs; every layer needs one port of each kind",
          list->size(), field, n));
  }
  const std::pair<const std::string*, const char*> controls[] = {
      {&spec.write_indices_input, "static_cache.write_indices_input"},
      {&spec.kv_sequence_length_input, "static_cache.kv_sequence_length_input"},
  };
  for (const auto& [name, path] : controls) {
    if (!contains(io.input_names, *name))
      return invalid_argument(
          fmt::format("the package's declared decode ABI names {} '{}', which the graph does not expose", path, *name));
  }
  StaticCacheIo out;
  for (size_t i = 0; i < n; ++i) {
    const TensorDecl* key = io.input(spec.key_cache_inputs[i]);
    if (!key)
      return invalid_argument(fmt::format("declared static-cache input '{}' is not exposed", spec.key_cache_inputs[i]));
    const TensorDecl* value = io.input(spec.value_cache_inputs[i]);
    if (!value)
      return invalid_argument(
          fmt::format("declared static-cache input '{}' is not exposed", spec.value_cache_inputs[i]));
    for (const std::string* o : {&spec.key_cache_outputs[i], &spec.value_cache_outputs[i]}) {
      if (!contains(io.output_names, *o))
        return invalid_argument(fmt::format("declared static-cache output '{}' is not exposed", *o));
    }
    // Has to run before the comparison below, which reads shape[1] and shape[2]; a tensor of lower
    // rank has no such entries.
    for (const TensorDecl* d : {key, value}) {
      if (!cache_shape_ok(*d))
        return invalid_argument(fmt::format("static-cache tensor '{}' must have shape [B, MAX_LEN, KV_DIM], got {}",
                                            d->name, render_shape(d->shape)));
    }
    // Axis 0 is left out on purpose of this comparison: a key of [-1, 4096, 1024] and a value of
    // [2, 4096, 1024] agree.
    if (key->shape[1] != value->shape[1] || key->shape[2] != value->shape[2])
      return invalid_argument(fmt::format("key/value cache shape mismatch for layer {}: {} vs {}", i,
                                          render_shape(key->shape), render_shape(value->shape)));
    if (key->element_type != value->element_type)
      return invalid_argument(fmt::format("key/value cache dtype mismatch for layer {}: {} vs {}", i,
                                          element_type_name(key->element_type),
                                          element_type_name(value->element_type)));
    const auto capacity = static_cast<uint64_t>(key->shape[1]);
    const auto kv_dim = static_cast<uint64_t>(key->shape[2]);
    // Layer 0 sets the reference that later layers must equal. Length is compared first, then KV
    // dim, then type, so a layer that differs in both length and type is reported for its length.
    if (i == 0) {
      out.capacity = capacity;
      out.kv_dim = kv_dim;
      out.element_type = key->element_type;
    } else {
      if (capacity != out.capacity) return invalid_argument("static-cache layers have inconsistent max lengths");
      if (kv_dim != out.kv_dim) return invalid_argument("static-cache layers have inconsistent KV dims");
      if (key->element_type != out.element_type)
        return invalid_argument("static-cache layers have inconsistent dtypes");
    }
    // The declarations are copied, so the result does not depend on the lifetime of io.
    out.layers.push_back(StaticCacheLayer{*key, *value, spec.key_cache_outputs[i], spec.value_cache_outputs[i]});
  }
  out.layer_count = n;
  // Without a declaration the name falls back to input_ids; neither name is looked up in the graph
  // at this point.
  out.token_input = abi->token_input.value_or("input_ids");
  // A declared position port wins. The fallback name counts only if the graph exposes it;
  // otherwise the layout records that there is no position input.
  if (abi->position_ids_input) {
    out.position_input = *abi->position_ids_input;
  } else if (contains(io.input_names, "position_ids")) {
    out.position_input = "position_ids";
  }
  out.has_position = out.position_input.has_value();
  out.write_indices_input = spec.write_indices_input;
  out.kv_sequence_length_input = spec.kv_sequence_length_input;
  return std::optional<StaticCacheIo>(std::move(out));
}

namespace {
// A graph port in the form the backend's port candidate filters take.
ort::ResolvedPort as_resolved_port(const TensorDecl& d) { return ort::ResolvedPort{d.name, d.element_type, d.shape}; }

// Common path of both public resolvers. A declared name is settled by its presence alone, without
// asking claimed or matches. Otherwise the one port that passes matches is taken and marked as
// inferred. An empty optional means that nothing matched, while an unknown declared name or
// several matches give an error.
PortResult resolve_port(const std::vector<TensorDecl>& ports, const std::optional<std::string>& declared,
                        const std::string& role, const std::set<std::string>& claimed,
                        const std::function<bool(const TensorDecl&, const std::set<std::string>&)>& matches) {
  if (declared) {
    for (const auto& p : ports)
      if (p.name == *declared) return std::optional<PortChoice>(PortChoice{p.name, false});
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.name);
    return tl::unexpected(
        fmt::format("{} declares port '{}', but the graph exposes {}", role, *declared, render_name_list(names)));
  }
  // Entry i describes ports[i]. The lambda below relies on the two vectors keeping the same order.
  std::vector<metadata::schema::SessionPort> described;
  described.reserve(ports.size());
  for (const auto& p : ports) described.push_back({p.name, p.shape, element_type_name(p.element_type)});
  auto found = metadata::schema::resolve_unique_port(described, role, [&](const metadata::schema::SessionPort& d) {
    // The callback receives only the description, so the index of the port is recovered from the
    // distance between d and the start of described. This works only while d refers to an element
    // of that very vector; a reference to a copy would give a meaningless index.
    return matches(ports[static_cast<size_t>(&d - described.data())], claimed);
  });
  if (!found) return tl::unexpected(std::move(found.error()));
  // Finding no match is not an error here, so the caller decides whether the role is required.
  if (!*found) return std::optional<PortChoice>{};
  return std::optional<PortChoice>(PortChoice{std::move(**found), true});
}
}  // namespace

PortResult resolve_input_port(const std::vector<TensorDecl>& ports, const std::optional<std::string>& declared,
                              const std::string& role, const std::set<std::string>& claimed,
                              const std::function<bool(const TensorDecl&)>& matches) {
  // The filter hands its callback a ResolvedPort, but the caller's predicate takes a TensorDecl.
  // The inner lambda therefore ignores its argument and tests the captured d, which describes the
  // same port.
  return resolve_port(ports, declared, role, claimed, [&](const TensorDecl& d, const std::set<std::string>& c) {
    return ort::claimed_and_predicate_filter(c, as_resolved_port(d),
                                             [&](const ort::ResolvedPort&) { return matches(d); });
  });
}

PortResult resolve_logits_output(const std::vector<TensorDecl>& ports, const std::optional<std::string>& declared,
                                 const std::string& role, const std::set<std::string>& claimed) {
  // There is no caller predicate for logits; the filter judges by the claimed names and the shape.
  // Of [1, 2, 3, 4], [-1, 0] and [-1, -1], only the last passes.
  return resolve_port(ports, declared, role, claimed, [](const TensorDecl& d, const std::set<std::string>& c) {
    return ort::low_rank_filter(c, as_resolved_port(d));
  });
}

}  // namespace corvane::decode
