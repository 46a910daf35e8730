// Runtime hints carried in a model's metadata entries (keys "ostrel.*") on
// the model, its graphs and its nodes: matched against a fixed vocabulary,
// typed, resolved per node, and reported. Parsing never fails; every
// problem becomes a diagnostic and the remaining hints stay usable.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::loader {

// The route from a top-level graph to a node inside nested subgraphs.
class NodePath {
 public:
  struct Component {
    enum class Kind : std::uint8_t { Node, Attribute, AttributeListItem };
    Kind kind = Kind::Node;
    std::string name;
    std::size_t index = 0;     // of the node in its graph, or of the attribute in its node
    std::size_t position = 0;  // in the attribute's graph list (list items only)
    bool operator==(const Component&) const = default;
  };

  static NodePath root(std::string node_name, std::size_t node_index);
  void push_node(std::string node_name, std::size_t node_index);
  // With a position, the component is an item of a graph-list attribute.
  void push_attribute(std::string attribute_name, std::size_t attribute_index,
                      std::optional<std::size_t> list_position = std::nullopt);

  // "loop/branches[1]/<node:3>"
  std::string text() const;
  const std::vector<Component>& components() const { return components_; }

  bool operator==(const NodePath&) const = default;
  // A path before its extensions; a node component before an attribute one.
  std::strong_ordering operator<=>(const NodePath& other) const;

 private:
  std::vector<Component> components_;
};

// One metadata entry and where it came from.
struct RawHintEntry {
  struct Model {};
  struct Graph {
    std::string display_name;
  };
  struct Node {
    NodePath path;
  };
  // A node named by its path text, resolved when the hints are parsed.
  struct NodeReference {
    std::string text;
  };
  std::variant<Model, Graph, Node, NodeReference> scope;
  std::string key;
  std::string value;
  std::uint8_t precedence = 0;  // higher overrides lower for one scope and key
};

// Where typed hints are kept: Model, then Node scopes, then Named ones.
struct HintScope {
  enum class Kind : std::uint8_t { Model, Node, Named };
  Kind kind = Kind::Model;
  NodePath path;     // Node
  std::string name;  // Named
  bool operator==(const HintScope&) const = default;
  std::strong_ordering operator<=>(const HintScope& other) const;
};

struct HintDiagnostic {
  // An "ostrel." key that the scope's vocabulary does not hold.
  struct Unrecognized {
    std::string scope;
    std::string key;
    bool operator==(const Unrecognized&) const = default;
  };
  // A value that the key's kind refuses; `expected` names the kind.
  struct Malformed {
    std::string scope;
    std::string key;
    std::string value;
    std::string expected;
    bool operator==(const Malformed&) const = default;
  };
  // Forced device hints of one scope that name different devices.
  struct ConflictingForcedPlacement {
    std::string scope;
    std::uint8_t first_precedence = 0;
    std::uint8_t second_precedence = 0;
    bool operator==(const ConflictingForcedPlacement&) const = default;
  };
  std::variant<Unrecognized, Malformed, ConflictingForcedPlacement> v;
  bool operator==(const HintDiagnostic&) const = default;
};

struct NodeHints {
  std::optional<std::int64_t> layer;
  std::optional<std::string> device;
  std::optional<std::string> priority;  // high, low or normal
  std::optional<std::string> group;
  std::optional<std::string> kernel;
  std::optional<bool> forced;  // present exactly when `device` is
  std::optional<bool> pin;
  std::optional<bool> cuda_graph;
  std::optional<bool> overlap;
  std::optional<bool> offloadable;
  bool operator==(const NodeHints&) const = default;
};

struct MetadataHints {
  std::optional<std::int64_t> num_layers;
  std::optional<std::int64_t> arena_gpu_mb;
  std::optional<std::int64_t> arena_cpu_mb;
  std::optional<std::string> layer_pattern;
  std::optional<std::string> architecture;
  std::optional<std::string> prefetch;
  std::optional<std::string> version;
  std::vector<HintDiagnostic> diagnostics;
  std::map<HintScope, NodeHints> nodes;

  static MetadataHints parse(std::vector<RawHintEntry> entries);
  bool has_placement_conflict() const;
};

}  // namespace ostrel::loader
