/*
 * Turns raw key/value metadata into typed hints for the model and its nodes, with diagnostics for
 * entries it cannot use. Entries that carry their scope are taken first, and the node paths among
 * them are indexed by their text; entries that name a node only by text wait until that index is
 * complete. Accepted values gather in maps ordered by scope, which rely on the comparisons defined
 * here. Device placement is then settled across precedences, and the remaining values are copied
 * into the result.
 */
#include "ostrel/loader/metadata_hints.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace ostrel::loader {

NodePath NodePath::root(std::string node_name, std::size_t node_index) {
  NodePath p;
  p.push_node(std::move(node_name), node_index);
  return p;
}

void NodePath::push_node(std::string node_name, std::size_t node_index) {
  components_.push_back({Component::Kind::Node, std::move(node_name), node_index, 0});
}

// Presence of the position decides the kind, so position 0 still makes a list item; a plain
// attribute stores 0 as filler.
void NodePath::push_attribute(std::string attribute_name, std::size_t attribute_index,
                              std::optional<std::size_t> list_position) {
  components_.push_back({list_position ? Component::Kind::AttributeListItem : Component::Kind::Attribute,
                         std::move(attribute_name), attribute_index, list_position.value_or(0)});
}

// Node "a", list attribute "body" at position 2, then an unnamed node with index 3 give
// "a/body[2]/<node:3>". The text is not unique: an index is printed only for an empty name, and a
// '/' within a name is not escaped.
std::string NodePath::text() const {
  std::string out;
  for (const Component& c : components_) {
    if (!out.empty()) out += '/';
    const bool is_node = c.kind == Component::Kind::Node;
    std::string part = c.name.empty() ? fmt::format("<{}:{}>", is_node ? "node" : "attribute", c.index) : c.name;
    if (c.kind == Component::Kind::AttributeListItem) part = fmt::format("{}[{}]", part, c.position);
    out += part;
  }
  return out;
}

namespace {

// Node components first; then name, index, plain attribute before list
// item, position.
auto component_key(const NodePath::Component& c) {
  using K = NodePath::Component::Kind;
  // False sorts before true, which puts nodes ahead of attributes. The view points into the
  // component, so the key must not outlive it.
  return std::make_tuple(c.kind != K::Node, std::string_view(c.name), c.index, c.kind == K::AttributeListItem,
                         c.position);
}

}  // namespace

std::strong_ordering NodePath::operator<=>(const NodePath& other) const {
  const std::size_t n = std::min(components_.size(), other.components_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = component_key(components_[i]) <=> component_key(other.components_[i]); c != 0) return c;
  }
  // With all shared components equal, the shorter path comes first, so a node sorts before
  // whatever is nested in it.
  return components_.size() <=> other.components_.size();
}

// Only the field that belongs to the kind is compared. All model scopes are therefore equal and
// share one map key.
std::strong_ordering HintScope::operator<=>(const HintScope& other) const {
  if (auto c = kind <=> other.kind; c != 0) return c;
  if (kind == Kind::Node) return path <=> other.path;
  if (kind == Kind::Named) return std::string_view(name) <=> std::string_view(other.name);
  return std::strong_ordering::equal;
}

bool MetadataHints::has_placement_conflict() const {
  for (const HintDiagnostic& d : diagnostics) {
    if (std::holds_alternative<HintDiagnostic::ConflictingForcedPlacement>(d.v)) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kPrefix = "ostrel.";

enum class Kind { String, Boolean, Integer, Tokens };

// `tokens` is used by Kind::Tokens alone and views one of the constant arrays below.
struct KeySpec {
  std::string_view key;
  Kind kind;
  std::span<const std::string_view> tokens = {};
};

constexpr std::array<std::string_view, 2> kStrengthTokens = {"prefer", "force"};
constexpr std::array<std::string_view, 3> kPriorityTokens = {"high", "low", "normal"};

constexpr std::array<KeySpec, 10> kNodeKeys = {{
    {"ostrel.device", Kind::String},
    {"ostrel.device.strength", Kind::Tokens, kStrengthTokens},
    {"ostrel.memory.pin", Kind::Boolean},
    {"ostrel.memory.priority", Kind::Tokens, kPriorityTokens},
    {"ostrel.scheduling.cuda_graph", Kind::Boolean},
    {"ostrel.scheduling.overlap", Kind::Boolean},
    {"ostrel.group", Kind::String},
    {"ostrel.layer", Kind::Integer},
    {"ostrel.offloadable", Kind::Boolean},
    {"ostrel.kernel", Kind::String},
}};

// A key is looked up only in the table of its entry's scope. "ostrel.memory.prefetch" on a node is
// thus reported as unrecognized, although "ostrel.memory.pin" is accepted there.
constexpr std::array<KeySpec, 7> kModelKeys = {{
    {"ostrel.model.num_layers", Kind::Integer},
    {"ostrel.model.layer_pattern", Kind::String},
    {"ostrel.model.architecture", Kind::String},
    {"ostrel.memory.arena_gpu_mb", Kind::Integer},
    {"ostrel.memory.arena_cpu_mb", Kind::Integer},
    {"ostrel.memory.prefetch", Kind::String},
    {"ostrel.version", Kind::String},
}};

template <std::size_t N>
const KeySpec* find_key(const std::array<KeySpec, N>& table, std::string_view key) {
  for (const KeySpec& s : table) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

std::string expected_text(const KeySpec& spec) {
  switch (spec.kind) {
    case Kind::String: return "";
    case Kind::Boolean: return "a boolean (\"true\" or \"false\")";
    case Kind::Integer: return "an integer";
    case Kind::Tokens:
      // The token set is recognized by the address of its array, not its contents. The wording is
      // written out by hand, so a changed array needs its message changed too.
      if (spec.tokens.data() == kStrengthTokens.data()) return "one of: prefer, force";
      if (spec.tokens.data() == kPriorityTokens.data()) return "one of: high, low, normal";
      return "one of a fixed set of tokens";
  }
  return "";
}

// Folds only `a`, and only ASCII letters; `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Accepts surrounding whitespace and one sign: " +12 " gives 12, while "", "+", "+-5" and "1 2"
// give nothing.
std::optional<std::int64_t> parse_integer(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  std::string digits;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    // from_chars takes a minus but no plus, so only the minus is carried over.
    if (v.front() == '-') digits = "-";
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  digits.append(v);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The characters are already checked, so this catches range: "9223372036854775808" is one too
  // large, while the same digits with a minus still fit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

using Typed = std::variant<std::string, bool, std::int64_t>;

// Booleans ignore case but tokens must match exactly: "TRUE" is accepted, "Force" is malformed.
// The alternative held by the result follows from spec.kind, and fill_typed depends on that.
std::optional<Typed> convert(const KeySpec& spec, const std::string& value) {
  switch (spec.kind) {
    case Kind::String: return Typed(value);
    case Kind::Boolean:
      if (iequals(value, "true")) return Typed(true);
      if (iequals(value, "false")) return Typed(false);
      return std::nullopt;
    case Kind::Integer:
      if (auto i = parse_integer(value)) return Typed(*i);
      return std::nullopt;
    case Kind::Tokens:
      for (std::string_view t : spec.tokens) {
        if (t == value) return Typed(value);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// What one scope says about placement at one precedence. `device` stays empty when only a strength
// was given.
struct Slot {
  std::optional<std::string> device;
  bool forced = false;
};

struct Stored {
  Typed value;
  std::uint8_t precedence = 0;
};

std::string scope_text(const HintScope& scope) {
  switch (scope.kind) {
    case HintScope::Kind::Model: return "";
    case HintScope::Kind::Node: return scope.path.text();
    case HintScope::Kind::Named: return scope.name;
  }
  return "";
}

class Parser {
 public:
  MetadataHints run(std::vector<RawHintEntry> entries) {
    std::vector<RawHintEntry> deferred;
    for (RawHintEntry& e : entries) {
      // Keys outside the prefix belong to others and are dropped without a diagnostic.
      if (!e.key.starts_with(kPrefix)) continue;
      if (std::holds_alternative<RawHintEntry::NodeReference>(e.scope)) {
        // A later entry may still introduce the path this text means, or make the text ambiguous,
        // so it cannot be resolved yet.
        deferred.push_back(std::move(e));
        continue;
      }
      if (const auto* graph = std::get_if<RawHintEntry::Graph>(&e.scope)) {
        accept(HintScope{}, graph->display_name, find_key(kModelKeys, e.key), e);
      } else if (std::holds_alternative<RawHintEntry::Model>(e.scope)) {
        accept(HintScope{}, "", find_key(kModelKeys, e.key), e);
      } else {
        const NodePath& path = std::get<RawHintEntry::Node>(e.scope).path;
        std::string text = path.text();
        // Done before the key is checked: even an entry with an unknown key makes its path
        // available to references.
        register_path(text, path);
        accept(HintScope{HintScope::Kind::Node, path, {}}, text, find_key(kNodeKeys, e.key), e);
      }
    }
    for (RawHintEntry& e : deferred) {
      const std::string& text = std::get<RawHintEntry::NodeReference>(e.scope).text;
      auto known = paths_.find(text);
      if (known != paths_.end() && known->second) {
        accept(HintScope{HintScope::Kind::Node, *known->second, {}}, text, find_key(kNodeKeys, e.key), e);
      } else {
        // An unknown or ambiguous text is kept as a named scope, so its hints are not lost or
        // pinned to the wrong node.
        accept(HintScope{HintScope::Kind::Named, {}, text}, text, find_key(kNodeKeys, e.key), e);
      }
    }
    resolve_placements();
    fill_typed();
    return std::move(out_);
  }

 private:
  // A text seen for two different paths can no longer name either.
  void register_path(const std::string& text, const NodePath& path) {
    auto [it, inserted] = paths_.try_emplace(text, path);
    // The emptied entry stays in the map. Erasing it would let the next path with this text
    // register as if it were unique.
    if (!inserted && it->second && *it->second != path) it->second.reset();
  }

  // Files one entry under its scope, or records why it was refused; a refused entry leaves no
  // value behind.
  void accept(HintScope scope, const std::string& text, const KeySpec* spec, const RawHintEntry& e) {
    if (!spec) {
      out_.diagnostics.push_back({HintDiagnostic::Unrecognized{text, e.key}});
      return;
    }
    std::optional<Typed> typed = convert(*spec, e.value);
    if (!typed) {
      out_.diagnostics.push_back({HintDiagnostic::Malformed{text, e.key, e.value, expected_text(*spec)}});
      return;
    }
    // Placement is kept for every precedence, not just the highest, because a strength applies
    // only to the device given at its own precedence.
    if (scope.kind != HintScope::Kind::Model) {
      if (e.key == "ostrel.device") slots_[scope][e.precedence].device = e.value;
      if (e.key == "ostrel.device.strength") slots_[scope][e.precedence].forced = e.value == "force";
    }
    // `scope` is moved from here and must not be used afterwards. The value is copied, since the
    // next line may still need it. A higher precedence replaces the stored value; at equal
    // precedence the first entry stays.
    auto [it, inserted] = typed_.try_emplace({std::move(scope), e.key}, Stored{*typed, e.precedence});
    if (!inserted && e.precedence > it->second.precedence) it->second = Stored{std::move(*typed), e.precedence};
  }

  // Say precedence 1 forces "x", 2 prefers "y" and 3 forces "z". The second cannot displace the
  // forced "x", the third does, and a conflict between 1 and 3 is reported; the node gets "z",
  // forced.
  void resolve_placements() {
    for (const auto& [scope, by_precedence] : slots_) {
      std::optional<std::pair<std::uint8_t, const Slot*>> first_forced;
      bool reported = false;
      std::optional<std::pair<std::uint8_t, const Slot*>> winner;
      for (const auto& [precedence, slot] : by_precedence) {
        // A strength without a device at the same precedence has nothing to place.
        if (!slot.device) continue;
        if (slot.forced) {
          if (!first_forced) {
            first_forced = {precedence, &slot};
          } else if (!reported && *first_forced->second->device != *slot.device) {
            out_.diagnostics.push_back(
                {HintDiagnostic::ConflictingForcedPlacement{scope_text(scope), first_forced->first, precedence}});
            // At most one conflict is reported per scope, however many forced devices disagree.
            reported = true;
          }
        }
        // Ascending precedence: a later slot wins unless it would replace a
        // forced winner with an unforced one.
        if (!winner || slot.forced || !winner->second->forced) winner = {precedence, &slot};
      }
      if (!winner) continue;
      NodeHints& hints = out_.nodes[scope];
      hints.device = *winner->second->device;
      hints.forced = winner->second->forced;
    }
  }

  // Each std::get must match the Kind its key has in the tables above; a mismatch throws
  // std::bad_variant_access.
  void fill_typed() {
    for (auto& [where, stored] : typed_) {
      const auto& [scope, key] = where;
      Typed& v = stored.value;
      if (scope.kind == HintScope::Kind::Model) {
        if (key == "ostrel.model.num_layers") out_.num_layers = std::get<std::int64_t>(v);
        if (key == "ostrel.memory.arena_gpu_mb") out_.arena_gpu_mb = std::get<std::int64_t>(v);
        if (key == "ostrel.memory.arena_cpu_mb") out_.arena_cpu_mb = std::get<std::int64_t>(v);
        if (key == "ostrel.model.layer_pattern") out_.layer_pattern = std::get<std::string>(v);
        if (key == "ostrel.model.architecture") out_.architecture = std::get<std::string>(v);
        if (key == "ostrel.memory.prefetch") out_.prefetch = std::get<std::string>(v);
        if (key == "ostrel.version") out_.version = std::get<std::string>(v);
        continue;
      }
      // Already settled by resolve_placements. Skipping before the lookup below also keeps a lone
      // strength from creating an empty NodeHints.
      if (key == "ostrel.device" || key == "ostrel.device.strength") continue;
      NodeHints& hints = out_.nodes[scope];
      if (key == "ostrel.layer") hints.layer = std::get<std::int64_t>(v);
      if (key == "ostrel.memory.priority") hints.priority = std::get<std::string>(v);
      if (key == "ostrel.group") hints.group = std::get<std::string>(v);
      if (key == "ostrel.kernel") hints.kernel = std::get<std::string>(v);
      if (key == "ostrel.memory.pin") hints.pin = std::get<bool>(v);
      if (key == "ostrel.scheduling.cuda_graph") hints.cuda_graph = std::get<bool>(v);
      if (key == "ostrel.scheduling.overlap") hints.overlap = std::get<bool>(v);
      if (key == "ostrel.offloadable") hints.offloadable = std::get<bool>(v);
    }
  }

  MetadataHints out_;
  std::map<std::string, std::optional<NodePath>> paths_;  // empty when ambiguous
  std::map<HintScope, std::map<std::uint8_t, Slot>> slots_;
  // Holds one value per scope and key, the one that won by precedence in accept.
  std::map<std::pair<HintScope, std::string>, Stored> typed_;
};

}  // namespace

// A new Parser for each call, so nothing carries over from one parse to the next.
MetadataHints MetadataHints::parse(std::vector<RawHintEntry> entries) { return Parser().run(std::move(entries)); }

}  // namespace ostrel::loader
