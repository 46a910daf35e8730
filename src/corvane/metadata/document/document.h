// Document tree: one arena of nodes that every metadata source (JSON text,
// YAML text, in-memory values) is loaded into before the typed read.
//
// The tree keeps what the typed reader needs to answer exactly as a streaming
// reader would: mapping entries in document order with repeated keys kept,
// the raw text, style and tag of YAML scalars (typed later, by what the key
// wants), aliases as references to the anchored node (never copied), the
// start and end position of every value, and a `Broken` node where the text
// stopped parsing. A syntax error therefore surfaces only when the read
// reaches that point, so an earlier type error still wins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::metadata {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xffffffffu;

enum class NodeKind : std::uint8_t {
  Null,
  Bool,
  UInt,      // non-negative whole number (u64)
  SInt,      // negative whole number (i64)
  Float,     // any other number
  String,
  Scalar,    // YAML scalar: text, style and tag; typed by the reader
  Sequence,
  Mapping,
  Alias,     // YAML alias: `target` is the anchored node
  Empty,     // YAML document without content
  Broken,    // the text stopped parsing here; see Document::broken
};

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// Lines and columns as the text readers report them (from 1; a JSON column
// counts the bytes read on the line, so it may be 0 before the first one).
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

enum NodeFlags : std::uint8_t {
  kHasBroken = 1,      // a Broken node lies below (or this is one)
  kHasAlias = 2,       // an alias lies below (or this is one)
  kBeforeValue = 4,    // Broken: the failure came before a value began (a separator, a colon)
  kTrailingComma = 8,  // Broken: a comma stood right before the closing bracket
  kAtEnd = 16,         // Broken: the text ended
};

struct Node {
  NodeKind kind = NodeKind::Null;
  ScalarStyle style = ScalarStyle::Plain;
  std::uint8_t flags = 0;
  std::uint8_t height = 0;  // nesting below this node, saturating at 255 (aliases not followed)
  std::uint32_t tag = 0;    // YAML: 1 + index into Document::tags; 0 = untagged
  std::uint32_t first = 0;  // container: index into children; text: offset; alias: target
  std::uint32_t count = 0;  // container: child slots (2 per mapping entry); text: length
  std::uint32_t size = 1;   // nodes in this subtree, saturating (aliases count one)
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Mark start;  // where the value begins
  Mark end;    // JSON: after its last character
  Node() : u(0) {}
};

struct SyntaxError {
  std::string message;
  Mark mark;
  bool has_mark = false;  // false: the message carries its own position
};

enum class TextFormat : std::uint8_t { Json, Yaml, Value };

class Document {
 public:
  TextFormat format = TextFormat::Json;
  std::vector<Node> nodes;
  std::vector<NodeId> children;
  std::string text;               // string and scalar bytes
  std::vector<std::string> tags;  // YAML tags as resolved by the parser
  NodeId root = kNoNode;
  std::uint64_t event_count = 0;  // YAML: events of the document
  std::optional<SyntaxError> broken;    // the failure a Broken node stands for
  std::optional<SyntaxError> trailing;  // a failure after the root value was complete
  // JSON: where the comma after a mapping value stood, for the few values
  // that whitespace separates from their comma (otherwise it is at their
  // end); in ascending node order.
  std::vector<std::pair<NodeId, Mark>> comma_after;

  const Node& node(NodeId id) const { return nodes[id]; }
  std::string_view str(const Node& n) const { return std::string_view(text).substr(n.first, n.count); }
  std::string_view tag(const Node& n) const {
    return n.tag == 0 ? std::string_view() : std::string_view(tags[n.tag - 1]);
  }
  NodeId child(const Node& n, std::uint32_t k) const { return children[n.first + k]; }
  // Number of entries of a mapping, elements of a sequence.
  static std::uint32_t length(const Node& n) { return n.kind == NodeKind::Mapping ? n.count / 2 : n.count; }
  // Where a JSON reader stands after a value that a comma follows.
  Mark comma_mark(NodeId value) const {
    auto it = std::lower_bound(comma_after.begin(), comma_after.end(), value,
                               [](const std::pair<NodeId, Mark>& e, NodeId v) { return e.first < v; });
    return it != comma_after.end() && it->first == value ? it->second : nodes[value].end;
  }
};

}  // namespace corvane::metadata
