/*
 * Turns a flat decoder interface into a workflow with a single generation loop: run the decoder,
 * let a token policy score its logits, emit the token. The port choices are checked first and
 * refused with a DecoderWorkflowError where they cannot be expressed. A Builder then gathers
 * inputs, ports, state cells and service groups, which are assembled as JSON and read back through
 * the workflow schema. The parts refer to one another by plain strings such as package.capacity or
 * body.active, so a name changed in one place must be changed wherever it is used.
 */
#include "corvane/metadata/derived/decoder_workflow.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"
#include "support/internal_error.h"

namespace corvane::metadata {

// The visitor picks its text at compile time. The final else serves whatever alternative is left
// and reads k.contract, so a new error kind without that member needs its own branch to compile.
std::string DecoderWorkflowError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, NoSequenceInput>) {
          return "this decoder names neither a token input nor an inputs_embeds input, so no workflow could say what "
                 "drives its generation loop";
        } else if constexpr (std::is_same_v<K, EmbeddingsDriven>) {
          return "this decoder drives its graph through inputs_embeds, but a bare decoder ABI cannot express the "
                 "per-step component that produces each embedding from the selected token. Author a "
                 "multi-component workflow that binds the embedding producer and, when token-context state is "
                 "used, its explicit token_ids companion; do not lower this graph into a loop with a stale "
                 "embedding input";
        } else if constexpr (std::is_same_v<K, NoLogitsOutput>) {
          return "this decoder names no logits output, so no workflow could say what its token policy scores";
        } else if constexpr (std::is_same_v<K, StatePairCountMismatch>) {
          // With three kv inputs and two outputs, the text names 3, kv and 2.
          return fmt::format(
              "this decoder declares {} '{}' state inputs and {} outputs; they pair positionally, so the counts "
              "must match",
              k.inputs, k.kind, k.outputs);
        } else if constexpr (std::is_same_v<K, NoSingleGenerationLoop>) {
          return "this workflow declares no single generation loop, so there is no iteration to re-author into "
                 "another policy";
        } else {
          return fmt::format(
              "this workflow's generation loop invokes no component declaring '{}', so the step another iteration "
              "policy would replace is not there to replace",
              k.contract);
        }
      },
      kind_);
}

namespace {

using Json = JsonValue;
namespace s = schema;

// ---- tensor-contract presets ----

Json contract(std::string_view dtype, Json shape, bool shared = false) {
  // Builds a preset and passes it through the contract reader and writer. Graph contracts take the
  // same route in Builder, which is what lets seed_for compare the two with plain equality.
  Json c;
  c["dtype"] = dtype;
  c["shape"] = std::move(shape);
  c["optional"] = false;
  // A shared tensor has no request axis, so it carries only the kind; otherwise the requests lie
  // along axis 0.
  c["batch_layout"] = shared ? Json{{"kind", "shared"}} : Json{{"kind", "request_aligned"}, {"axis", 0}};
  c["padding"] = Json::array();
  // The written form of a read contract, so that equal contracts compare
  // equal whatever their source.
  auto read = read_json_value(std::move(c), s::kTensorContract);
  // Presets are fixed in this file, so one that does not read is a programming error and is
  // thrown, not returned to the caller.
  if (!read) throw support::InternalError("tensor-contract preset does not read: " + read.error());
  return write_json_value(*read, s::kTensorContract);
}
Json bool_batch() { return contract("bool", {"batch"}); }
Json i64_batch() { return contract("int64", {"batch"}); }
// One value serves the whole batch, hence the fixed shape of 1 and the shared layout.
Json i64_scalar() { return contract("int64", Json::array({1}), true); }
Json i64_tokens() { return contract("int64", {"batch", "sequence"}); }
// The second dimension is kv_sequence, the length used by the cached state, not the sequence
// length of the step's tokens.
Json i64_mask() { return contract("int64", {"batch", "kv_sequence"}); }
Json f32_hidden() { return contract("float32", {"batch", "sequence", "hidden"}); }
Json f32_logits() { return contract("float32", {"batch", "sequence", "vocabulary"}); }
// The length dimension sits at axis 2, the same axis that add_state_group states as sequence_axis.
Json f32_kv_state() { return contract("float32", {"batch", "kv_heads", "kv_sequence", "head_dim"}); }

// Replaces spaces and slashes only, so "enc/out 1" becomes "enc_out_1"; other characters, dots
// included, stay.
std::string sanitize(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == ' ' || c == '/') c = '_';
  return out;
}

// Only an absent field gives nullopt. A field that is present with empty text still counts as
// named.
std::optional<std::string> opt_text(const Value& v) { return v.absent() ? std::nullopt : std::optional(v.s); }

// Keeps the list order, which the callers need because they pair ports by position.
std::vector<std::string> texts(const Value& v) {
  std::vector<std::string> out;
  for (const Value& x : v.items) out.push_back(x.s);
  return out;
}

using StatePair = std::pair<std::string, std::string>;

// The k-th input belongs to the k-th output. Two empty lists are valid and give no pairs, and
// add_state_group later turns that into no group.
tl::expected<std::vector<StatePair>, DecoderWorkflowError> pair_state_ports(const Value& in, const Value& out,
                                                                            std::string_view kind) {
  std::vector<std::string> a = texts(in), b = texts(out);
  if (a.size() != b.size())
    return tl::unexpected(DecoderWorkflowError(DecoderWorkflowError::StatePairCountMismatch{a.size(), b.size(), std::string(kind)}));
  std::vector<StatePair> pairs;
  for (std::size_t k = 0; k < a.size(); ++k) pairs.emplace_back(a[k], b[k]);
  return pairs;
}

// Collects the parts of the workflow until derive_decoder_workflow assembles them. The maps keep
// entries in name order whatever the order of calls, while carried keeps the order in which
// entries were pushed.
class Builder {
 public:
  explicit Builder(const GraphFacts& facts) {
    // Storing the written form puts graph contracts and presets in the same shape for later
    // comparison.
    for (const auto& [name, c] : facts.tensor_contracts) contracts_[name] = write_json_value(c, s::kTensorContract);
  }

  // A contract known from the graph wins over the preset, and the caller gets its own copy to
  // change.
  Json lookup(const std::string& port, Json preset) const {
    auto it = contracts_.find(port);
    return it != contracts_.end() ? it->second : std::move(preset);
  }
  // A graph port states no batch layout, but a state cell that a service
  // group carries holds one row per request on axis 0 (as the preset says):
  // without it the group's compaction could not be derived.
  Json state_contract(const std::string& port) const {
    Json c = lookup(port, f32_kv_state());
    const Json* layout = c.find("batch_layout");
    const Json* kind = layout && layout->is_object() ? layout->find("kind") : nullptr;
    // Only a missing or shared layout is replaced. A contract that already says request_aligned on
    // axis 2, say, keeps that axis.
    if (!kind || (kind->is_string() && kind->as_string() == "shared"))
      c["batch_layout"] = Json{{"kind", "request_aligned"}, {"axis", 0}};
    return c;
  }

  // Used for values that come with the request. The prompt is required and has no default, while
  // the iteration limit is optional and falls back to one.
  void add_request_input(const std::string& name, Json c, std::string_view role, bool required,
                         std::optional<Json> def) {
    Json in;
    in["contract"] = std::move(c);
    in["role"] = Json{{"kind", "runtime"}, {"version", "1.0"}, {"role", role}};
    in["source"] = Json{{"kind", "request"}};
    in["required"] = required;
    if (def) in["default"] = std::move(*def);
    in["externally_suppliable"] = false;
    inputs[name] = std::move(in);
  }

  // The value travels in default, and the input is neither required nor open to outside supply.
  void add_literal_input(const std::string& name, Json c, Json def) {
    Json in;
    in["contract"] = std::move(c);
    in["role"] = Json{{"kind", "opaque"}};
    in["source"] = Json{{"kind", "literal"}};
    in["required"] = false;
    in["default"] = std::move(def);
    in["externally_suppliable"] = false;
    inputs[name] = std::move(in);
  }
  // Adds the prefix itself, so callers pass "capacity" but must refer to it later as
  // "package.capacity".
  void add_package_input(const std::string& name, Json c, Json def) {
    add_literal_input("package." + name, std::move(c), std::move(def));
  }

  // Makes two entries from one name: for "active", the literal input package.active and the cell
  // active that it initializes. It does not add the carried entry, so the caller must push one for
  // the cell to take a new value in the loop.
  void add_workflow_state(const std::string& name, const Json& c, Json def) {
    add_package_input(name, c, std::move(def));
    Json cell;
    cell["contract"] = c;
    cell["class"] = "semantic";
    cell["scope"] = "invocation";
    cell["initializer"] = "package." + name;
    cell["recurrence"] = Json{{"kind", "invariant"}};
    cell["management"] = "workflow";
    state[name] = std::move(cell);
  }

  void add_application_input(const std::string& port, Json c, std::string_view role) {
    // Only the workflow's own name is sanitized. A port "mel/in" becomes application.mel_in, while
    // the source below still names "mel/in".
    const std::string name = "application." + sanitize(port);
    Json in;
    in["contract"] = c;
    in["role"] = Json{{"kind", "opaque"}};
    in["source"] = Json{{"kind", "application"}, {"name", port}};
    in["required"] = true;
    in["externally_suppliable"] = true;
    inputs[name] = std::move(in);
    // This call consumes the contract, so the copy into the input has to be made before it.
    add_port_input(port, std::move(c), role);
    decoder_inputs[port] = name;
  }

  // An empty role adds no entry. Input and output roles share one map keyed by port name.
  void add_port_input(const std::string& port, Json c, std::string_view role = {}) {
    port_inputs[port] = std::move(c);
    if (!role.empty()) port_roles[port] = role;
  }
  void add_port_output(const std::string& port, Json c, std::string_view role = {}) {
    port_outputs[port] = std::move(c);
    if (!role.empty()) port_roles[port] = role;
  }

  // The first seed input of an equal contract, or a new one.
  std::string seed_for(const Json& c) {
    constexpr std::string_view kSeed = "package.state_seed";
    // Counts the seeds already present, which is also the next free suffix: the first is
    // package.state_seed, the second package.state_seed.1. Seeds are not removed, so a new name
    // does not collide with an earlier one.
    std::size_t seeds = 0;
    for (const auto& [name, in] : inputs) {
      if (!std::string_view(name).starts_with(kSeed)) continue;
      if (const Json* held = in.find("contract"); held && *held == c) return name;
      ++seeds;
    }
    std::string name = seeds == 0 ? std::string(kSeed) : fmt::format("{}.{}", kSeed, seeds);
    const std::string dtype = c.find("dtype")->as_string();
    // The literal has to fit the element type: bool gives false, int64 and uint8 give 0, and the
    // rest, such as float32, give 0.0.
    Json zero = dtype == "bool"                                            ? Json(false)
                : (dtype.starts_with("int") || dtype.starts_with("uint")) ? Json(0)
                                                                           : Json(0.0);
    add_literal_input(name, c, std::move(zero));
    return name;
  }

  // Turns each pair into a cell, an alias, an input port, an output port and a carried entry. With
  // alternating set, the pairs must come as key, value, key, value, because role and layer are
  // worked out from the index alone.
  void add_state_group(const std::string& group, std::string_view kind, const std::vector<StatePair>& pairs,
                       bool alternating, std::string_view layout, std::string_view aliasing,
                       const std::optional<Json>& update) {
    // Without pairs nothing is registered, so the workflow has no empty group.
    if (pairs.empty()) return;
    Json aliases = Json::object();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [in, out] = pairs[i];
      // The zero padding keeps name order equal to pair order in the maps up to index 9999: 0002
      // sorts before 0010, whereas a plain 10 would sort before 2.
      const std::string cell_name = fmt::format("{}.{:04}", group, i);
      Json c = state_contract(in);
      Json cell;
      cell["contract"] = c;
      cell["class"] = "semantic";
      cell["scope"] = "invocation";
      // Cells with equal contracts share one seed input, so a model with many identical layers
      // adds one literal instead of one per cell.
      cell["initializer"] = seed_for(c);
      cell["recurrence"] = Json{{"kind", "invariant"}};
      cell["management"] = "runtime";
      cell["release_boundary"] = "invocation";
      cell["service_group"] = group;
      state[cell_name] = std::move(cell);
      Json alias;
      alias["input"] = in;
      alias["output"] = out;
      alias["access"] = "read_write";
      if (alternating) alias["role"] = i % 2 == 0 ? "key" : "value";
      // For alternating pairs, indices 0 and 1 are the key and value of layer 0, and 2 and 3 those
      // of layer 1. Otherwise each pair is its own layer and has no role.
      alias["layer"] = alternating ? i / 2 : i;
      aliases[cell_name] = std::move(alias);
      add_port_input(in, state_contract(in));
      add_port_output(out, state_contract(out));
      // These three lines close the cycle: the decoder reads the cell, writes body.<cell>, and the
      // carried entry makes that the cell's next value.
      decoder_inputs[in] = cell_name;
      decoder_outputs[out] = "body." + cell_name;
      carried.push_back(Json{{"cell", cell_name}, {"next", "body." + cell_name}});
    }
    Json g;
    g["kind"] = kind;
    if (kind != "recurrent") g["sequence_axis"] = 2;
    g["layout"] = layout;
    // Only a group with an update names cache_lengths. The caller creates that cell under the same
    // condition, the presence of a static cache.
    if (update) g["logical_lengths"] = "cache_lengths";
    g["aliasing"] = aliasing;
    if (update) g["update"] = *update;
    g["reuse"] = Json{{"prefix_reusable", true}, {"evictable_prefix", true}};
    g["capabilities"] = Json{{"snapshot", true}, {"fork", true}};
    // The key must equal the component's name in the workflow, since it says whose ports the
    // aliases belong to.
    g["ports"] = Json{{"decoder", std::move(aliases)}};
    state_groups[group] = std::move(g);
  }

  std::map<std::string, Json> contracts_;
  Json carried = Json::array();
  std::map<std::string, Json> inputs;
  std::map<std::string, Json> state;
  std::map<std::string, Json> state_groups;
  std::map<std::string, std::string> decoder_inputs, decoder_outputs;
  std::map<std::string, Json> port_inputs, port_outputs;
  std::map<std::string, std::string> port_roles;
};

// Starts from an empty object, so an empty map is written as {} and not as null.
template <class M>
Json object_of(const M& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// Expects abi to be a value read with the DecoderAbi schema. Checks run in a fixed order (sequence
// input, logits, embeddings, state counts), and the first that fails decides the error.
tl::expected<Value, DecoderWorkflowError> derive_decoder_workflow(const Value& abi, std::string_view artifact,
                                                                  const GraphFacts& facts) {
  using E = DecoderWorkflowError;
  const auto token = opt_text(abi.field(s::kTokenInput));
  const auto embeds = opt_text(abi.field(s::kInputsEmbedsInput));
  const auto logits = opt_text(abi.field(s::kLogitsOutput));

  // The input that drives the loop.
  const Value& source = abi.field(s::kSequenceSource);
  bool embeds_driven = false;
  // A stated source must have its port. If it says tokens but only an embeddings port is named,
  // the result is an error, not a switch to the other port.
  if (!source.absent() && source.variant == 0) {
    if (!token) return tl::unexpected(E(E::NoSequenceInput{}));
  } else if (!source.absent()) {
    if (!embeds) return tl::unexpected(E(E::NoSequenceInput{}));
    embeds_driven = true;
  } else if (!token) {
    // With no stated source the token port wins when both are named; embeddings drive the loop
    // only when they stand alone.
    if (!embeds) return tl::unexpected(E(E::NoSequenceInput{}));
    embeds_driven = true;
  }
  // Comes before the embeddings refusal, so an embeddings-driven decoder without logits is
  // reported as lacking logits.
  if (!logits) return tl::unexpected(E(E::NoLogitsOutput{}));
  // Past this point token is known to be set, which is what permits the dereferences of token
  // below.
  if (embeds_driven) return tl::unexpected(E(E::EmbeddingsDriven{}));

  const Value& cache = abi.field(s::kStaticCacheKey);
  std::vector<StatePair> kv_pairs;
  // A static cache takes the place of the plain lists: when it is present, kv_inputs and
  // kv_outputs are not read.
  if (!cache.absent()) {
    std::vector<std::string> ki = texts(cache.field(s::kKeyCacheInputs)), vi = texts(cache.field(s::kValueCacheInputs)),
                             ko = texts(cache.field(s::kKeyCacheOutputs)), vo = texts(cache.field(s::kValueCacheOutputs));
    // The four lists must have one length. The error gives keys plus values, so 2 keys and 1 value
    // in with 2 and 2 out reads as 3 inputs and 4 outputs.
    if (ki.size() != vi.size() || ki.size() != ko.size() || ki.size() != vo.size())
      return tl::unexpected(E(E::StatePairCountMismatch{ki.size() + vi.size(), ko.size() + vo.size(), "static_cache"}));
    for (std::size_t i = 0; i < ki.size(); ++i) {
      // Interleaves keys and values, layer by layer, which is the order add_state_group expects
      // for alternating pairs.
      kv_pairs.emplace_back(ki[i], ko[i]);
      kv_pairs.emplace_back(vi[i], vo[i]);
    }
  } else {
    auto p = pair_state_ports(abi.field(s::kKvInputs), abi.field(s::kKvOutputs), "kv");
    if (!p) return tl::unexpected(std::move(p.error()));
    kv_pairs = std::move(*p);
  }
  auto cross_pairs = pair_state_ports(abi.field(s::kCrossKvInputs), abi.field(s::kCrossKvOutputs), "cross_kv");
  if (!cross_pairs) return tl::unexpected(std::move(cross_pairs.error()));
  std::vector<StatePair> recurrent_pairs;
  // These records already hold an input and an output together, so there are no counts to compare.
  for (const Value& p : abi.field(s::kStatePairs).items)
    recurrent_pairs.emplace_back(p.field(s::kPairInput).s, p.field(s::kPairOutput).s);

  // One number serves both the default iteration limit and the capacity of the token sequence;
  // without a graph fact it is 4096.
  const std::uint64_t max_len = facts.max_sequence_length.value_or(4096);
  Builder b(facts);
  b.add_request_input("request.input_ids", i64_tokens(), "prompt_tokens", true, std::nullopt);
  b.add_request_input("request.max_iterations", i64_scalar(), "max_iterations", false, Json(max_len));

  b.add_port_input(*token, b.lookup(*token, i64_tokens()), "token_ids");
  b.decoder_inputs[*token] = "request.input_ids";
  // An embeddings port with the same name as the token port would overwrite that port's contract,
  // role and binding, so it is skipped.
  if (embeds && *embeds != *token) b.add_application_input(*embeds, f32_hidden(), "inputs_embeds");
  // Holds the preset as a function, so a contract is built and read only for a port that the
  // interface names.
  struct Other {
    s::DecoderAbiKey key;
    std::string_view role;
    Json (*preset)();
  };
  for (const Other& o : {Other{s::kAttentionMaskInputKey, "attention_mask", &i64_mask},
                         Other{s::kPositionIdsInputKey, "position_ids", &i64_tokens},
                         Other{s::kEncoderHiddenStatesInput, "encoder_hidden_states", &f32_hidden},
                         Other{s::kAudioFeaturesInput, "audio_features", &f32_hidden}}) {
    if (auto port = opt_text(abi.field(o.key))) b.add_application_input(*port, b.lookup(*port, o.preset()), o.role);
  }
  // The same contract describes the decoder's output and the token policy's input, so the two ends
  // of step.logits agree.
  const Json logits_contract = b.lookup(*logits, f32_logits());
  b.add_port_output(*logits, logits_contract, "logits");
  b.decoder_outputs[*logits] = "step.logits";
  if (auto hidden = opt_text(abi.field(s::kHiddenOutput))) {
    b.add_port_output(*hidden, f32_hidden(), "hidden_states");
    b.decoder_outputs[*hidden] = "step." + sanitize(*hidden);
  }

  // Every group takes the named sequence-major layout only when the ABI names it.
  const Value& layout_v = abi.field(s::kKvLayout);
  // The variant is tested before items[0] is read. An absent or unnamed layout falls back to
  // head_major_bnsh.
  const std::string_view layout =
      (!layout_v.absent() && layout_v.variant == s::kLayoutNamed && layout_v.items[0].variant == 1) ? "seq_major_bsnh"
                                                                                                    : "head_major_bnsh";
  const Value& aliasing_v = abi.field(s::kAbiAliasing);
  // Indexed by the schema's variant number, so the order must follow the schema: 0 is permitted, 1
  // required, 2 forbidden.
  static constexpr std::string_view kAliasing[] = {"permitted", "required", "forbidden"};
  const std::string_view kv_aliasing = aliasing_v.absent() ? "forbidden" : kAliasing[aliasing_v.variant];
  std::optional<Json> update;
  std::string write_indices, kv_length;
  if (!cache.absent()) {
    write_indices = cache.field(s::kWriteIndicesInput).s;
    kv_length = cache.field(s::kKvSequenceLengthInput).s;
    Json u;
    u["kind"] = "indexed_scatter";
    // These two names are only references here. The cell cache_lengths and the input
    // package.capacity are added further down, under the same cache condition.
    u["write_indices"] = "cache_lengths";
    u["capacity"] = "package.capacity";
    u["write_indices_ports"] = Json{{"decoder", write_indices}};
    u["kv_length_ports"] = Json{{"decoder", kv_length}};
    update = std::move(u);
  }
  // The call order decides seed numbering: the first group that has pairs gets package.state_seed.
  // Only this group takes the interface's aliasing and the static-cache update; the other two are
  // fixed to forbidden.
  b.add_state_group("decoder_kv", "full_attention", kv_pairs, true, layout, kv_aliasing, update);
  b.add_state_group("decoder_cross_kv", "cross_attention", *cross_pairs, true, layout, "forbidden", std::nullopt);
  b.add_state_group("decoder_recurrent", "recurrent", recurrent_pairs, false, layout, "forbidden", std::nullopt);

  if (!cache.absent()) {
    b.add_workflow_state("cache_lengths", i64_batch(), Json(0));
    b.add_package_input("capacity", i64_scalar(), Json(0));
    // The write position and the valid length are both fed from the one cell, so the two ports
    // receive the same value.
    for (const std::string& port : {write_indices, kv_length}) {
      b.add_port_input(port, i64_batch());
      b.decoder_inputs[port] = "cache_lengths";
    }
    // The value body.cache_lengths comes from the token policy, which gains that output below only
    // when there is a static cache.
    b.carried.push_back(Json{{"cell", "cache_lengths"}, {"next", "body.cache_lengths"}});
  }
  // The start values let the loop begin: the request is active, not done, and has accepted no
  // tokens.
  b.add_workflow_state("active", bool_batch(), Json(true));
  b.add_workflow_state("done", bool_batch(), Json(false));
  b.add_workflow_state("accepted_len", i64_batch(), Json(0));
  // The next values are outputs of the token policy, so each name here needs a matching entry in
  // policy_bindings.
  for (std::string_view cell : {"active", "done", "accepted_len"})
    b.carried.push_back(Json{{"cell", cell}, {"next", fmt::format("body.{}", cell)}});
  b.carried.push_back(Json{{"cell", "sequence"}, {"next", "step.token"}});
  // Needed with or without a static cache, because the bound of the sequence cell refers to it.
  b.add_package_input("sequence_capacity", i64_scalar(), Json(max_len));
  {
    Json cell;
    cell["contract"] = i64_tokens();
    cell["class"] = "semantic";
    cell["scope"] = "invocation";
    cell["initializer"] = "request.input_ids";
    // Axis 1 is the sequence dimension of the [batch, sequence] contract; its bound is 4096 unless
    // the graph facts state a length.
    cell["recurrence"] = Json{{"kind", "bounded"}, {"axis", 1}, {"max", "package.sequence_capacity"}};
    cell["management"] = "workflow";
    b.state["sequence"] = std::move(cell);
  }

  // Gives both components the same fixed terms, so only the implementation, the ports and the
  // contract id differ.
  const auto component = [](Json implementation, Json ports, std::string_view id) {
    Json c;
    c["implementation"] = std::move(implementation);
    c["ports"] = std::move(ports);
    c["contract"] = Json{{"id", id}, {"version", "1.0"}, {"equivalence", "semantic"}};
    c["application_overridable"] = false;
    c["effects"] = Json::array();
    return c;
  };
  // The outputs declare what the policy produces and the bindings say where each goes. The two
  // objects must keep the same keys.
  Json policy_outputs = Json::object();
  policy_outputs["token"] = i64_tokens();
  policy_outputs["active"] = bool_batch();
  policy_outputs["done"] = bool_batch();
  policy_outputs["accepted_len"] = i64_batch();
  Json policy_bindings = Json{{"token", "step.token"}, {"active", "body.active"}, {"done", "body.done"},
                              {"accepted_len", "body.accepted_len"}};
  // The decoder does not output the new lengths, so with a static cache the policy has to supply
  // them for the carried entry.
  if (!cache.absent()) {
    policy_outputs["cache_lengths"] = i64_batch();
    policy_bindings["cache_lengths"] = "body.cache_lengths";
  }
  Json components = Json::object();
  components["decoder"] = component(
      Json{{"kind", "onnx"}, {"artifact", artifact}},
      Json{{"inputs", object_of(b.port_inputs)}, {"outputs", object_of(b.port_outputs)}, {"roles", object_of(b.port_roles)}},
      "corvane.autoregressive-decode");
  components["token_policy"] =
      component(Json{{"kind", "binding"}},
                Json{{"inputs", Json{{"logits", logits_contract}}}, {"outputs", std::move(policy_outputs)}},
                "corvane.token-policy");

  Json loop;
  loop["kind"] = "loop";
  loop["setup"] = Json::array();
  // The order follows the data: the decoder writes step.logits, the policy turns them into
  // step.token, and the emit step appends that token to the output.
  loop["steps"] = Json::array(
      {Json{{"kind", "invoke"}, {"component", "decoder"}, {"inputs", object_of(b.decoder_inputs)},
            {"outputs", object_of(b.decoder_outputs)}},
       Json{{"kind", "invoke"}, {"component", "token_policy"}, {"inputs", Json{{"logits", "step.logits"}}},
            {"outputs", std::move(policy_bindings)}},
       Json{{"kind", "emit"}, {"value", "step.token"}, {"output", "tokens"}, {"when", "active"}, {"mode", "append"}}});
  // Names the cell, whose next value is the policy's body.active, so the policy is what ends the
  // loop before the iteration limit.
  loop["continue_when"] = "active";
  loop["max_iterations"] = "request.max_iterations";
  loop["termination"] = "generation_eos";
  loop["iteration"] = Json{{"value", "loop.iteration"}, {"contract", i64_scalar()}};
  // Moves the list out of the builder, so every carried entry must have been pushed by now.
  loop["carried"] = std::move(b.carried);

  Json wf;
  wf["manifest"] = Json{{"adapter_abis", Json::object()}};
  // Taken only after the groups and cells are added, since those calls create seed and package
  // inputs of their own.
  wf["inputs"] = object_of(b.inputs);
  // The reader requires an output stage; the loop publishes what the token
  // policy produces, with no output adapter after it. The family is left
  // unstated (materialized): the document's schema version predates
  // declared output families.
  wf["outputs"] = Json{{"tokens", Json{{"contract", i64_tokens()},
                                       {"role", "tokens"},
                                       {"stage", "pre_adapter"}}}};
  wf["components"] = std::move(components);
  wf["state"] = object_of(b.state);
  wf["effects"] = Json::object();
  // Points the service at three of the cells created above. With no state pairs, groups is an
  // empty object.
  wf["serving"] = Json{{"active", "active"},
                       {"done", "done"},
                       {"accepted_len", "accepted_len"},
                       {"state_service", Json{{"groups", object_of(b.state_groups)}}}};
  wf["steps"] = Json::array({std::move(loop)});

  // Reading back checks the assembled JSON against the schema and yields the typed value. A
  // failure is thrown as an internal error, apart from the refusals returned above.
  auto read = read_json_value(std::move(wf), s::kWorkflow);
  if (!read) throw support::InternalError("derived decoder workflow does not read back: " + read.error());
  return std::move(*read);
}

}  // namespace corvane::metadata
