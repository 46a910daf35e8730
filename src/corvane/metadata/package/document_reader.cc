/*
 * Locates a package's metadata document, reads its text under size and encoding limits, and parses
 * it into a typed value. Before the typed read, the text is loaded as a generic tree and
 * `check_tree` looks for retired spellings and for features the authored schema version does not
 * admit, so that these get a specific message instead of a general type error. The checks stop at
 * the first finding, so their order decides which message the user sees. Separate helpers build
 * the version messages and resolve artifact paths within a package root.
 */
#include "corvane/metadata/package/document_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/document/yaml_text.h"
#include "support/env.h"

namespace corvane::metadata {
namespace fs = std::filesystem;

namespace {

// libyaml reports `!!str` in this expanded form, so tags are compared with the full text.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// ---- the generic tree: lookups look through tags and aliases ----

bool number_text(std::string_view s) {
  // One sign is dropped first, so `-.inf` and `+0x1F` are recognised below like their unsigned
  // forms.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  auto digits = [](std::string_view d, bool hex) {
    if (d.empty()) return false;
    for (char c : d)
      if (!((c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))) return false;
    return true;
  };
  // `0x1F` passes because `1F` is all hex digits. A bare `0x` is too short for this branch and
  // fails the decimal scan, which stops at the `x`.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) return digits(s.substr(2), true);
  // `mant` counts digits on both sides of the point, so `1.` and `.5` are numbers but a lone `.`
  // is not. `1.2.3` stops at its second point with text left over and so stays a string.
  std::size_t k = 0, mant = 0;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++mant;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++mant;
  }
  if (mant == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    // An exponent needs at least one digit: `1e5` is a number, `1e` is not.
    if (!digits(s.substr(k), false)) return false;
    return true;
  }
  return k == s.size();
}

// A read-only view that answers questions about nodes without typing the document. It keeps a
// reference, so the document must outlive it, and the string views it returns point into that
// document.
class Tree {
 public:
  explicit Tree(const Document& d) : d_(d) {}

  NodeId deref(NodeId id) const {
    // An alias always names a node that began before it, so this ends.
    for (int hops = 0; id != kNoNode && d_.node(id).kind == NodeKind::Alias && hops < 64; ++hops) id = d_.node(id).first;
    return id;
  }
  const Node& node(NodeId id) const { return d_.node(id); }
  const Document& doc() const { return d_; }

  bool is_mapping(NodeId id) const { return id != kNoNode && node(deref(id)).kind == NodeKind::Mapping; }
  bool is_sequence(NodeId id) const { return id != kNoNode && node(deref(id)).kind == NodeKind::Sequence; }

  // The text of a string node (a YAML scalar that resolves to a string).
  std::optional<std::string_view> string(NodeId id) const {
    if (id == kNoNode) return std::nullopt;
    const Node& n = node(deref(id));
    if (n.kind == NodeKind::String) return d_.str(n);
    if (n.kind != NodeKind::Scalar) return std::nullopt;
    std::string_view s = d_.str(n), tag = d_.tag(n);
    if (tag == kTagStr) return s;
    if (tag.starts_with(kCoreTagPrefix)) return std::nullopt;  // null, bool, int, float forced by tag
    // Quotes or a block style make a scalar text whatever it spells, so "12" in quotes is a string
    // while a plain 12 goes on to the tests below.
    if (tag.empty() && n.style != ScalarStyle::Plain) return s;
    if (n.style != ScalarStyle::Plain) return s;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return std::nullopt;
    // Whatever plain text is left after the null, boolean and number tests is a string.
    if (number_text(s)) return std::nullopt;
    return s;
  }

  // A missing node counts as null, so callers can treat an absent key and `key: null` alike with
  // one test.
  bool is_null(NodeId id) const {
    if (id == kNoNode) return true;
    const Node& n = node(deref(id));
    if (n.kind == NodeKind::Null || n.kind == NodeKind::Empty) return true;
    if (n.kind != NodeKind::Scalar) return false;
    std::string_view s = d_.str(n), tag = d_.tag(n);
    // A local tag, one starting with `!`, does not stop a scalar from being null, but any other
    // tag except the null tag does: `!!str null` is text.
    if (!tag.empty() && tag != "tag:yaml.org,2002:null" && tag[0] != '!') return false;
    if (tag.empty() && n.style != ScalarStyle::Plain) return false;
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  // This and the three accessors below index without checking, so the caller must already know
  // that the id is a node of the right kind and that `k` is below the length.
  std::uint32_t length(NodeId id) const { return Document::length(node(deref(id))); }
  // Children alternate key and value: entry 3 has its key at child 6 and its value at child 7.
  NodeId key(NodeId map, std::uint32_t k) const { return d_.child(node(deref(map)), 2 * k); }
  NodeId value(NodeId map, std::uint32_t k) const { return d_.child(node(deref(map)), 2 * k + 1); }
  NodeId element(NodeId seq, std::uint32_t k) const { return d_.child(node(deref(seq)), k); }

  // The value of `key` in a mapping; with a repeated key, the last one (the
  // one a map keeps). kNoNode when absent or not a mapping.
  NodeId get(NodeId map, std::string_view key) const {
    if (!is_mapping(map)) return kNoNode;
    NodeId found = kNoNode;
    // A key that is not a string gives nullopt, which equals no text, so it is passed over.
    for (std::uint32_t k = 0, n = length(map); k < n; ++k)
      if (string(this->key(map, k)) == key) found = value(map, k);
    return found;
  }
  // True even for `key: null`, unlike `present` below. Checks that forbid a key mostly use this
  // one, and checks that require a key use `present`.
  bool has(NodeId map, std::string_view key) const { return get(map, key) != kNoNode; }
  bool present(NodeId map, std::string_view key) const {
    NodeId v = get(map, key);
    return v != kNoNode && !is_null(v);
  }
  // `get` answers kNoNode for anything that is not a mapping, so a path that breaks off early
  // simply carries kNoNode to the end.
  NodeId path(NodeId at, std::initializer_list<std::string_view> keys) const {
    for (auto k : keys) at = get(at, k);
    return at;
  }
  bool string_is(NodeId id, std::string_view s) const { return string(id) == s; }
  bool holds_string(NodeId seq, std::string_view s) const {
    if (!is_sequence(seq)) return false;
    for (std::uint32_t k = 0, n = length(seq); k < n; ++k)
      if (string_is(element(seq, k), s)) return true;
    return false;
  }
  // A key that is not a string shows as `?`, which is enough for the paths in messages.
  std::string key_text(NodeId key) const {
    auto s = string(key);
    return s ? std::string(*s) : std::string("?");
  }

 private:
  const Document& d_;
};

// "a" and "b" give "a.b"; an empty path adds no leading dot.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A depth-first walk in document order over mappings and sequences. Tagged
// nodes are entered like any other, so a tag cannot hide a mapping from a
// check; each aliased node is entered once per walk.
class Walk {
 public:
  using OnMapping = std::function<std::optional<std::string>(NodeId, const std::string&)>;
  using OnEntry = std::function<std::optional<std::string>(NodeId key, NodeId value, const std::string&)>;

  // Either handler may be empty and is then skipped. A handler that returns text ends the whole
  // walk, and `run` passes that text up as its result.
  Walk(const Tree& t, OnMapping on_mapping, OnEntry on_entry = {})
      : t_(t), on_mapping_(std::move(on_mapping)), on_entry_(std::move(on_entry)) {}

  std::optional<std::string> run(NodeId id, const std::string& path, int depth = 0) {
    if (id == kNoNode) return std::nullopt;
    if (t_.node(id).kind == NodeKind::Alias) {
      id = t_.deref(id);
      // Only nodes reached through an alias are recorded, so a target is visited where it is
      // written and once more through its first alias. This ends cycles such as `&x [*x]` and
      // keeps repeated aliases from multiplying the work.
      if (!seen_.insert(id).second) return std::nullopt;
    }
    // Bounds the recursion. The message comes back the same way as a handler's finding, so callers
    // report it like any other error.
    if (depth > kMaxDepth) return "the document nests too deeply for its package checks";
    const Node& n = t_.node(id);
    if (n.kind == NodeKind::Mapping) {
      if (on_mapping_)
        if (auto e = on_mapping_(id, path)) return e;
      for (std::uint32_t k = 0, m = t_.length(id); k < m; ++k) {
        std::string p = join(path, t_.key_text(t_.key(id, k)));
        // The entry handler sees key and value before the value is entered, so an outer finding
        // wins over one nested inside it.
        if (on_entry_)
          if (auto e = on_entry_(t_.key(id, k), t_.value(id, k), p)) return e;
        if (auto e = run(t_.value(id, k), p, depth + 1)) return e;
      }
    } else if (n.kind == NodeKind::Sequence) {
      for (std::uint32_t k = 0, m = t_.length(id); k < m; ++k)
        if (auto e = run(t_.element(id, k), fmt::format("{}[{}]", path, k), depth + 1)) return e;
    }
    return std::nullopt;
  }

 private:
  static constexpr int kMaxDepth = 1024;
  const Tree& t_;
  OnMapping on_mapping_;
  OnEntry on_entry_;
  std::unordered_set<NodeId> seen_;
};

// This table and the next are indexed by the numeric value of `GatedFeature`, so a new feature
// needs an entry in both at the same position. Index 1, for example, pairs publication mode with
// minor version 7.
constexpr std::string_view kFeatureText[] = {
    "workflow output families, logical streams, and typed revision operations",
    "workflow transaction publication mode and typed commit/abort reconciliation",
    "typed compressed-attention record/carry groups, roles, cadence, and formats",
};
constexpr std::uint32_t kFeatureMinor[] = {5, 7, 8};

// The message for a key that the authored version demands but the document lacks.
// `schema_version_gate_error` covers the opposite case, a key used before its version.
std::string required_text(std::string_view path, SchemaVersion authored, GatedFeature f, std::string_view remedy) {
  auto i = static_cast<std::size_t>(f);
  return fmt::format("{} is required in authored schema version {}; {} begin at schema version {}. {}.", path,
                     fmt_schema_version(authored), kFeatureText[i], fmt_schema_version({1, kFeatureMinor[i]}), remedy);
}

bool is_compressed_attention_port_role(const Tree& t, NodeId n) {
  NodeId role = t.get(n, "role");
  return t.string_is(role, "index_key") || t.string_is(role, "index_carry") || t.string_is(role, "compressed_kv") ||
         t.string_is(role, "compression_carry");
}

// One sign is enough: the kind on the group or in its properties, one of three telltale
// properties, or a port with a compressed role. A group that leaves out its kind is thus still
// caught by the version gate.
bool is_compressed_attention_group(const Tree& t, NodeId g) {
  if (t.string_is(t.get(g, "kind"), "compressed_attention")) return true;
  NodeId props = t.get(g, "properties");
  if (t.is_mapping(props) && (t.string_is(t.get(props, "kind"), "compressed_attention") || t.has(props, "ratio") ||
                              t.has(props, "record_format") || t.has(props, "recurrence")))
    return true;
  NodeId ports = t.get(g, "ports");
  if (!t.is_mapping(ports)) return false;
  // Ports are nested two levels deep, so the roles sit on the values of the inner mappings. Outer
  // values that are not mappings are skipped.
  for (std::uint32_t a = 0, na = t.length(ports); a < na; ++a) {
    NodeId inner = t.value(ports, a);
    if (!t.is_mapping(inner)) continue;
    for (std::uint32_t b = 0, nb = t.length(inner); b < nb; ++b)
      if (is_compressed_attention_port_role(t, t.value(inner, b))) return true;
  }
  return false;
}

// Recognises a tensor contract by its keys alone, since the generic tree has no types: it must
// have `dtype` and nothing outside the six names below. `{dtype, shape}` matches and `{dtype,
// name}` does not. The retired `rank` is in the list so that a contract still using it is found
// and reported.
bool is_tensor_contract(const Tree& t, NodeId m) {
  if (!t.has(m, "dtype")) return false;
  for (std::uint32_t k = 0, n = t.length(m); k < n; ++k) {
    auto key = t.string(t.key(m, k));
    if (!key) return false;
    if (*key != "rank" && *key != "dtype" && *key != "shape" && *key != "padding" && *key != "optional" &&
        *key != "batch_layout")
      return false;
  }
  return true;
}

MetadataReadError parse_error(std::string s) { return MetadataReadError::parse(std::move(s)); }

std::optional<MetadataReadError> as_error(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  return parse_error(std::move(*s));
}

// Runs the checks in order and returns the first finding, or nullopt when there is none. The
// version is parsed partway through, so the retired spellings tested before it are reported even
// when the version itself is bad.
std::optional<MetadataReadError> check_tree(const Tree& t) {
  const NodeId root = t.doc().root;
  // Nothing was parsed into a tree, so there is nothing to check and any error is left to the
  // typed reader.
  if (root == kNoNode) return std::nullopt;
  // A key absent from a tree whose text stopped parsing may lie past the
  // break: only a complete tree can show that a required key is missing
  // (the reader then reports the break itself, such as the depth limit).
  const bool complete = !t.doc().broken;

  // Retired spellings that need no version.
  NodeId model = t.get(root, "model");
  // A null `io` does not count as a declaration here, because `present` is used instead of `has`.
  if (t.is_mapping(model) && t.present(model, "io"))
    return parse_error(
        "this package declares the retired `model.io` block, which is no longer a way to state a graph ABI. A single "
        "decoder is declared exactly like every other pipeline: a `pipeline.workflow` with one ONNX component whose "
        "ports carry roles, a state_service group owning its KV cache, and a generation loop. Convert the package "
        "once, offline, with `migrate_model_io <package-dir>`.");
  if (t.has(root, "tokens"))
    return parse_error(
        "top-level `tokens` is retired. Put numeric package/model ids in `package.tokenizer.special_tokens` "
        "(`eos_token_id` is a list); keep token strings, added-token mappings, and chat templates only in "
        "tokenizer.json/tokenizer_config.json. A workflow termination component consumes the resolved numeric values "
        "but does not own them.");
  {
    Walk w(t, [&](NodeId m, const std::string& path) -> std::optional<std::string> {
      if (!is_tensor_contract(t, m)) return std::nullopt;
      std::string shown = path.empty() ? std::string("<root>") : path;
      if (t.has(m, "rank"))
        return fmt::format(
            "tensor contract at `{}` declares retired field `rank`; remove it and provide required `shape` "
            "explicitly. The tensor rank is `shape.len()`, `shape: []` is scalar, and use `Any` for each "
            "independently unconstrained dimension",
            shown);
      if (!t.has(m, "shape") && complete)
        return fmt::format(
            "tensor contract at `{}` is missing required `shape`; provide the complete shape because its length is "
            "the tensor rank. Use `shape: []` for a scalar or `Any` for each independently unconstrained dimension",
            shown);
      return std::nullopt;
    });
    if (auto e = as_error(w.run(root, ""))) return e;
  }

  // The authored version.
  NodeId sv = t.get(root, "schema_version");
  std::optional<std::string_view> sv_text;
  // An absent or null version leaves the text empty, which `parse_schema_version` reads as the
  // oldest supported version.
  if (!t.is_null(sv)) {
    // A plain `1.10` reads as a number and gives no string, so it is refused here; a plain `v1.10`
    // is text and passes.
    sv_text = t.string(sv);
    if (!sv_text)
      return parse_error(fmt::format(
          "schema_version must be a quoted string such as '{}'. This document writes it unquoted, so it reads as a "
          "number rather than a version, and '1.10' and '1.1' would be the same document",
          fmt_schema_version(kSupportedSchemaVersions.maximum)));
  }
  auto version = parse_schema_version(sv_text);
  if (!version) return parse_error(std::move(version.error()));
  const SchemaVersion v = *version;
  // Past this point the major version is 1 and the minor is within the supported range, which is
  // why the gates below can compare the minor alone.
  if (v.major != 1 || v.minor > kSupportedSchemaVersions.maximum.minor)
    return MetadataReadError::unsupported(
        UnsupportedSchemaVersion{DocumentFamily::InferenceMetadata, v, kSupportedSchemaVersions, DocumentSource::in_memory()});

  // Version gates.
  NodeId pipeline = t.get(root, "pipeline");
  NodeId workflow = t.get(pipeline, "workflow");
  // Tests the key rather than the node's content, so `workflow: null` also needs a publication
  // mode from minor 7 on.
  if (t.has(pipeline, "workflow")) {
    bool declared = t.present(workflow, "publication_mode");
    constexpr std::string_view kPath = "pipeline.workflow.publication_mode";
    // The key is forbidden before its version and required from it on: at 1.6 a declared mode is
    // the error, at 1.7 a missing one is. A null mode counts as missing in both cases.
    if (v.minor < kFeatureMinor[1]) {
      if (declared) return as_error(schema_version_gate_error(v, GatedFeature::PublicationMode, kPath));
    } else if (!declared && complete) {
      return parse_error(required_text(kPath, v, GatedFeature::PublicationMode,
                                       "Declare `publication_mode: commit_only` or "
                                       "`publication_mode: provisional_revisions`"));
    }
  }
  NodeId outputs = t.get(workflow, "outputs");
  if (t.is_mapping(outputs)) {
    for (std::uint32_t k = 0, n = t.length(outputs); k < n; ++k) {
      NodeId out = t.value(outputs, k);
      std::string path = fmt::format("pipeline.workflow.outputs.{}.family", t.key_text(t.key(outputs, k)));
      // Below minor 5 even `family: null` is refused because `has` sees the key; from 5 on a null
      // family counts as missing.
      if (v.minor < kFeatureMinor[0]) {
        if (t.has(out, "family")) return as_error(schema_version_gate_error(v, GatedFeature::OutputFamilies, path));
      } else if (!t.present(out, "family") && complete) {
        return parse_error(required_text(path, v, GatedFeature::OutputFamilies,
                                         "Declare exactly one of `{ kind: materialized }`, `{ kind: events }`, or "
                                         "`{ kind: revisions, version: \"1\" }`"));
      }
    }
  }
  if (t.has(workflow, "steps")) {
    // Walks the whole subtree so that emit steps nested inside other steps are found. The gate
    // returns nullopt when the version admits the feature, so the handler needs no version test of
    // its own.
    Walk w(t, [&](NodeId m, const std::string& path) -> std::optional<std::string> {
      if (!t.string_is(t.get(m, "kind"), "emit")) return std::nullopt;
      if (t.has(m, "stream"))
        if (auto e = schema_version_gate_error(v, GatedFeature::OutputFamilies, path + ".stream")) return e;
      NodeId mode = t.get(m, "mode");
      if (t.string_is(mode, "retract") || t.string_is(mode, "finalize"))
        if (auto e = schema_version_gate_error(v, GatedFeature::OutputFamilies, path + ".mode")) return e;
      return std::nullopt;
    });
    if (auto e = as_error(w.run(t.get(workflow, "steps"), "pipeline.workflow.steps"))) return e;
  }
  NodeId groups = t.path(workflow, {"serving", "state_service", "groups"});
  if (t.is_mapping(groups)) {
    for (std::uint32_t k = 0, n = t.length(groups); k < n; ++k) {
      if (!is_compressed_attention_group(t, t.value(groups, k))) continue;
      std::string path = fmt::format("pipeline.workflow.serving.state_service.groups.{}", t.key_text(t.key(groups, k)));
      if (auto e = schema_version_gate_error(v, GatedFeature::CompressedAttention, path)) return parse_error(*e);
      // The authored version is the same for every group, so once the first compressed group is
      // admitted the others would be too.
      break;
    }
  }

  // Retired capabilities and spellings.
  {
    // Uses the entry handler because this check depends on a key together with its value, wherever
    // in the document a `capabilities` list appears.
    Walk w(t, {}, [&](NodeId key, NodeId value, const std::string& path) -> std::optional<std::string> {
      if (t.string_is(key, "capabilities") && t.holds_string(value, "streaming_emit"))
        return fmt::format(
            "`{}` declares retired capability `streaming_emit`. Remove it and select the workflow output's canonical "
            "`family`: `events` for ordered occurrences or `revisions` with an exact protocol version for replaceable "
            "output. `typed_emit` remains the capability for workflow output publication.",
            path);
      return std::nullopt;
    });
    if (auto e = as_error(w.run(root, ""))) return e;
  }
  {
    Walk w(t, [&](NodeId m, const std::string& path) -> std::optional<std::string> {
      if (!t.string_is(t.get(m, "kind"), "token_packed")) return std::nullopt;
      bool offsets = t.has(m, "offsets"), owner = t.has(m, "owner");
      if (!offsets && !owner) return std::nullopt;
      std::string at = path.empty() ? std::string() : fmt::format(" at `{}`", path);
      // The message already puts backticks around this text, so the inner pair makes two keys come
      // out as `offsets` and `owner`.
      std::string keys = offsets && owner ? "offsets` and `owner" : offsets ? "offsets" : "owner";
      return fmt::format(
          "the `token_packed` batch layout{} declares `{}` directly, which is the retired flat spelling of "
          "ownership. A packed axis now declares `levels`, an ownership chain innermost first, because an item can "
          "itself be a group. The flat pair is the one-level case: replace `offsets: <o>, owner: <w>` with "
          "`levels: [{{ offsets: <o>, owner: <w> }}]`, and add an outer entry if the items are themselves grouped. An "
          "emitted level also states `extent`. This spelling is not read, and no document is converted for you.",
          at, keys);
    });
    if (auto e = as_error(w.run(root, ""))) return e;
  }
  if (t.has(t.get(model, "runtime_configurable"), "continuous_batching"))
    return parse_error(
        "`model.runtime_configurable.continuous_batching` is retired. Remove it: whether a resolved graph/backend can "
        "share a forward is derived structurally, while enabling and sizing batches is deployment policy. For an "
        "encoder component, declare `batch_capacity` only when grouped execution is semantically equivalent to solo "
        "execution.");
  NodeId profiles = t.get(root, "profiles");
  if (t.is_mapping(profiles)) {
    for (std::uint32_t k = 0, n = t.length(profiles); k < n; ++k)
      if (t.has(t.value(profiles, k), "batch_invariance"))
        return parse_error(fmt::format(
            "`profiles.{}.batch_invariance` is retired. Grouping correctness belongs to the component that executes "
            "the grouped call: declare `batch_capacity` when grouped and solo results are equivalent, and omit "
            "`batch_capacity` when padding or co-batching changes the answer. Keep validity provenance in "
            "`TensorContract.padding` or the profile's decoding lengths binding.",
            t.key_text(t.key(profiles, k))));
  }
  NodeId required = t.get(root, "required_capabilities");
  NodeId manifest_caps = t.path(workflow, {"manifest", "capabilities"});
  // Runs before the two general retirement errors below, which would otherwise hide the more
  // specific advice about `continuous_batching`.
  for (auto [list, name] : {std::pair{required, "required_capabilities"},
                            std::pair{manifest_caps, "pipeline.workflow.manifest.capabilities"}}) {
    if (t.is_sequence(list)) {
      if (t.holds_string(list, "continuous_batching"))
        return parse_error(fmt::format(
            "`{}` contains retired capability `continuous_batching`. Remove it: continuous batching is an "
            "optimization, not a correctness requirement. Typed workflow/state contracts and the resolved backend "
            "determine feasibility; deployment policy decides whether and how much to batch.",
            name));
      break;  // the first of the two that is a list decides
    }
  }
  // Compares node ids, so the key is refused whatever its value, null and empty lists included.
  if (required != kNoNode)
    return parse_error(
        "`required_capabilities` is retired. Core SSA, shape, state, output, and validation semantics are selected "
        "by `schema_version`, not negotiated flags. Declare an optional semantic module only at its typed "
        "identity/version surface (for example `package.tool_protocol`, a component contract/adapter ABI, or "
        "`speculative`). Runtime optimizations such as batching are never package requirements.");
  if (manifest_caps != kNoNode)
    return parse_error(
        "`pipeline.workflow.manifest.capabilities` is retired. The typed workflow itself defines core conformance; "
        "remove this duplicate list. Declare optional semantic extensions at their owning identity/version field, "
        "never as a workflow flag.");
  return std::nullopt;
}

// The text after the last dot, without the dot and with its case kept: `a.tar.yaml` gives "yaml".
// A name whose only dot comes first, such as `.yaml`, has no extension, and neither does one whose
// ending is not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!support::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

MetadataReadError too_large(std::uint64_t size) {
  return parse_error(fmt::format("document of {} bytes is larger than the {} bytes a metadata document may hold",
                                 size, kMaxDocumentBytes));
}

// Closes the descriptor on each return path of the reader below.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tl::expected<std::string, MetadataReadError> read_document_text(const fs::path& path) {
  // Non-blocking so that a FIFO in the document's place cannot stall the open.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return tl::unexpected(MetadataReadError::io(std::error_code(errno, std::generic_category()), path.string()));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0)
    return tl::unexpected(MetadataReadError::io(std::error_code(errno, std::generic_category())));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(MetadataReadError::io(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(st.st_mode))
    return tl::unexpected(MetadataReadError::io(std::make_error_code(std::errc::invalid_argument),
                                                fmt::format("{} is not a regular file", path.string())));
  // Refuses an oversized file before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    return tl::unexpected(too_large(static_cast<std::uint64_t>(st.st_size)));
  std::string text;
  // One byte more than the limit, so that a file over it shows as `got` above the maximum instead
  // of being cut off unnoticed.
  text.resize(kMaxDocumentBytes + 1);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so this repeats until end of file or a full
  // buffer. An interrupted call is simply tried again.
  while (got < text.size()) {
    ssize_t r = ::read(f.fd, text.data() + got, text.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(MetadataReadError::io(std::error_code(errno, std::generic_category())));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // The file may have grown since it was measured.
  if (got > kMaxDocumentBytes) return tl::unexpected(too_large(got));
  // Drops the unused tail, which for a typical small document is most of the buffer.
  text.resize(got);
  text.shrink_to_fit();
  // Names the offset of the first bad byte, and stops such text before any parser sees it.
  if (auto bad = support::first_invalid_utf8(text))
    return tl::unexpected(MetadataReadError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                fmt::format("{} at byte {}", path.string(), *bad)));
  return text;
}

// The order of the names is the precedence: when several files exist, `.yaml` wins over `.yml` and
// that over `.json`. With the error code overload, a file that cannot be examined counts as not
// found instead of throwing.
std::optional<fs::path> find_inference_metadata_file(const fs::path& dir) {
  for (const char* name : {"inference_metadata.yaml", "inference_metadata.yml", "inference_metadata.json"}) {
    fs::path p = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

tl::expected<SchemaVersion, std::string> parse_schema_version(std::optional<std::string_view> text) {
  // No version means the oldest supported one, not the newest, so a document must state its
  // version to use later features.
  if (!text) return kSupportedSchemaVersions.minimum;
  std::string_view s = support::trim_unicode_space(*text);
  std::optional<SchemaVersion> v;
  // Blanks are already gone; the shared parser handles the rest of the form.
  if (!s.empty() && !(s.size() == 1 && s[0] == 'v')) v = schema::parse_schema_version_text(s);
  if (v) return *v;
  // Quotes the text as it was written, blanks included, although the trimmed form was the one
  // parsed.
  return tl::unexpected(fmt::format(
      "schema_version '{}' is not a version this reader can compare. Write it as 'v<major>.<minor>' — '{}' is the "
      "newest this build reads — or leave it out to mean '{}'",
      *text, fmt_schema_version(kSupportedSchemaVersions.maximum), fmt_schema_version(kSupportedSchemaVersions.minimum)));
}

// Returns nullopt when the version admits the feature, otherwise a message naming `path`, the key
// that was used too early.
std::optional<std::string> schema_version_gate_error(SchemaVersion authored, GatedFeature feature,
                                                     std::string_view path) {
  auto i = static_cast<std::size_t>(feature);
  const std::uint32_t minor = kFeatureMinor[i];
  // Major 1 compares the minor, a higher major admits everything and major 0 nothing. For
  // publication mode, which starts at minor 7, version 1.6 fails and 2.0 passes.
  bool admitted = authored.major == 1 ? authored.minor >= minor : authored.major != 0;
  if (admitted) return std::nullopt;
  const std::string av = fmt_schema_version(authored), iv = fmt_schema_version({1, minor});
  switch (feature) {
    case GatedFeature::OutputFamilies:
      return fmt::format(
          "{} is not legal in authored schema version {}; {} require minimum schema version {}. Remove the "
          "v1.5-only declaration to retain legacy output semantics, or migrate/re-emit the package with "
          "`schema_version: \"{}\"` and explicit output families",
          path, av, kFeatureText[i], iv, iv);
    case GatedFeature::PublicationMode:
      return fmt::format(
          "{} is not legal in authored schema version {}; `pipeline.workflow.publication_mode` begins and is required "
          "in schema version {}. Remove `pipeline.workflow.publication_mode` to keep a pre-{} document, or upgrade "
          "`schema_version` to \"{}\" and author a valid mode (`commit_only` or `provisional_revisions`)",
          path, av, iv, iv, iv);
    case GatedFeature::CompressedAttention:
      return fmt::format(
          "{} is not legal in authored schema version {}; {} require minimum schema version {}. Remove the "
          "compressed-attention state declaration to retain legacy state semantics, or migrate/re-emit the package "
          "with `schema_version: \"{}\"` and complete typed record/carry groups",
          path, av, kFeatureText[i], iv, iv);
  }
  return std::nullopt;
}

std::string schema_version_required_error(SchemaVersion authored, GatedFeature feature, std::string_view path,
                                          std::string_view remedy) {
  return required_text(path, authored, feature, remedy);
}

std::optional<MetadataReadError> read_package_metadata(const Document& tree) { return check_tree(Tree(tree)); }

// The flag passed on selects the YAML form; the JSON function below differs only in passing false.
// Neither runs the package checks, which `parse_metadata_document` does first.
tl::expected<Value, MetadataReadError> parse_metadata_yaml(std::string_view text) {
  auto r = schema::read_inference_metadata(text, true);
  if (!r) return tl::unexpected(parse_error(r.error().text()));
  return std::move(*r);
}

tl::expected<Value, MetadataReadError> parse_metadata_json(std::string_view text) {
  auto r = schema::read_inference_metadata(text, false);
  if (!r) return tl::unexpected(parse_error(r.error().text()));
  return std::move(*r);
}

tl::expected<Value, MetadataReadError> parse_metadata_document(std::string_view text,
                                                               std::optional<std::string_view> extension) {
  // The match is case-sensitive. Any other extension, or none, leaves both flags false, and then
  // both formats are tried.
  const bool yaml = extension == "yaml" || extension == "yml";
  const bool json = extension == "json";
  // The YAML loader requires text within this limit, so larger text skips the checks and goes
  // straight to the typed readers below.
  if (text.size() <= kMaxDocumentBytes) {
    // The checks run over whatever of the text parses, even when the parse
    // stops early, so a syntax fault further on cannot switch them off.
    Document tree = load_yaml_text(text);
    if (auto e = read_package_metadata(tree)) return tl::unexpected(std::move(*e));
    if (tree.broken && !yaml) {
      // The JSON reader may accept what the YAML parser stopped at: check
      // the tree that reader sees as well.
      Document jtree = load_json_text(text);
      if (auto e = read_package_metadata(jtree)) return tl::unexpected(std::move(*e));
    }
  }
  if (yaml) return parse_metadata_yaml(text);
  if (json) return parse_metadata_json(text);
  // With an unknown format YAML is tried first; if both readers fail, the caller sees the JSON
  // reader's error.
  if (auto r = parse_metadata_yaml(text)) return r;
  return parse_metadata_json(text);
}

tl::expected<Value, MetadataReadError> load_metadata_document(const fs::path& path) {
  auto text = read_document_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto ext = extension_of(path);
  // The view points into `ext`, which must therefore stay a named local until the call returns.
  auto r = parse_metadata_document(*text, ext ? std::optional<std::string_view>(*ext) : std::nullopt);
  // The parser sees only text, so the file's path is attached to the error here.
  if (!r) return tl::unexpected(std::move(r.error()).with_document_path(path.string()));
  return r;
}

tl::expected<Value, MetadataReadError> read_metadata(const fs::path& package_dir) {
  auto path = find_inference_metadata_file(package_dir);
  if (!path) return tl::unexpected(MetadataReadError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  return load_metadata_document(*path);
}

// Returns the resolved path of a file, without opening it, provided that it lies within `root`.
// Both paths are made canonical first, so `..` and symbolic links are judged by where they really
// lead.
tl::expected<fs::path, MetadataReadError> open_package_artifact(const fs::path& root, const fs::path& relative,
                                                                std::string_view label) {
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) return tl::unexpected(MetadataReadError::io(ec));
  // An absolute `relative` replaces the root in this join, so the containment test below matters
  // for that case too.
  fs::path joined = croot / relative;
  fs::path resolved = fs::canonical(joined, ec);
  if (ec)
    return tl::unexpected(
        parse_error(fmt::format("{} artifact '{}' cannot be opened: {}", label, joined.string(), ec.message())));
  auto r = resolved.begin();
  bool inside = true;
  // Compares whole components, not characters: with root `/pkg`, the path `/pkg-old/a` differs at
  // its second component and is outside, though it starts with the same letters.
  for (auto c = croot.begin(); c != croot.end(); ++c, ++r) {
    if (r == resolved.end() || *r != *c) {
      inside = false;
      break;
    }
  }
  if (!inside)
    return tl::unexpected(parse_error(
        fmt::format("{} artifact '{}' escapes package root '{}'", label, relative.string(), croot.string())));
  // A failed status query also returns false here, so it is reported as not being a file.
  if (!fs::is_regular_file(resolved, ec))
    return tl::unexpected(parse_error(fmt::format("{} artifact '{}' is not a file", label, resolved.string())));
  return resolved;
}

}  // namespace corvane::metadata
