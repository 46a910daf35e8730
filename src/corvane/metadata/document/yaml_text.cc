/*
 * Builds a document tree from libyaml's event stream. `Loader::run` pulls one event at a time,
 * adds nodes through the tree builder, copies scalar text into the document and remembers anchors
 * by name so that a later alias can refer to a node id. A parse failure, unknown anchor or
 * excessive depth adds a broken node and closes the open containers, so what was read before it
 * stays usable.
 */
#include "corvane/metadata/document/yaml_text.h"

#include <yaml.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "corvane/metadata/document/tree_builder.h"

namespace corvane::metadata {
namespace {

Mark to_mark(const yaml_mark_t& m) {
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

std::string parser_error_text(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "unknown YAML error";
  // Older libyaml releases misspell this one.
  if (out == "did not find expected hexdecimal number") out = "did not find expected hexadecimal number";
  if (p.problem_mark.line != 0 || p.problem_mark.column != 0) {
    out += fmt::format(" at line {} column {}", p.problem_mark.line + 1, p.problem_mark.column + 1);
  } else if (p.problem_offset != 0) {
    out += fmt::format(" at position {}", p.problem_offset);
  }
  if (p.context) {
    out += fmt::format(", {}", p.context);
    bool context_set = p.context_mark.line != 0 || p.context_mark.column != 0;
    bool same = p.context_mark.line == p.problem_mark.line && p.context_mark.column == p.problem_mark.column;
    // The context's place is added only when it differs from the problem's, so the same position
    // is not printed twice.
    if (context_set && !same)
      out += fmt::format(" at line {} column {}", p.context_mark.line + 1, p.context_mark.column + 1);
  }
  return out;
}

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// Owns the libyaml parser. The parser keeps a pointer to the input rather than a copy, so the text
// must outlive it. Copying is disabled because two owners would delete the same buffers.
struct Parser {
  yaml_parser_t p;
  Parser(std::string_view text) {
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e;
  // Set only after a successful parse, so that the destructor deletes just those events that
  // libyaml filled in.
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

class Loader {
 public:
  Loader(std::string_view text, Document& doc) : parser_(text), doc_(doc), b_(doc) {}

  // Each pass handles one event, which is freed at the end of the pass. Strings that must last are
  // therefore copied into the document or the anchor table first.
  void run() {
    bool in_document = false;
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser_.p, &ev.e)) {
        if (doc_.root != kNoNode && b_.depth() == 0) {
          // The first document's value is complete; whatever follows it is
          // another document as far as the read is concerned.
          doc_.trailing = SyntaxError{"deserializing from YAML containing more than one document is not supported", {}, false};
          return;
        }
        // In a sequence the failure comes while asking for the next element,
        // before any element is read; in a mapping, while reading the value.
        std::uint8_t flags = b_.depth() > 0 && !b_.innermost_is_mapping() ? kBeforeValue : 0;
        b_.add_broken(SyntaxError{parser_error_text(parser_.p), {}, false}, flags, to_mark(parser_.p.problem_mark));
        b_.close_all({});
        return;
      }
      ev.live = true;
      const yaml_event_t& e = ev.e;
      Mark mark = to_mark(e.start_mark);
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          // A second document ends the read, but the tree of the first is kept.
          if (done_document_) {
            doc_.trailing = SyntaxError{"deserializing from YAML containing more than one document is not supported", {}, false};
            return;
          }
          in_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          in_document = false;
          done_document_ = true;
          break;
        case YAML_STREAM_END_EVENT:
          // The stream held no value at all, for example only comments, so the root becomes an
          // Empty node.
          if (doc_.root == kNoNode) {
            Node n;
            n.kind = NodeKind::Empty;
            n.start = mark;
            b_.add(n);
          }
          return;
        case YAML_ALIAS_EVENT: {
          ++doc_.event_count;
          auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
          if (it == anchors_.end()) {
            std::uint8_t flags = b_.depth() > 0 && !b_.innermost_is_mapping() ? kBeforeValue : 0;
            b_.add_broken(SyntaxError{"unknown anchor", mark, true}, flags, mark);
            b_.close_all({});
            return;
          }
          Node n;
          n.kind = NodeKind::Alias;
          n.flags = kHasAlias;
          // For an alias `first` holds the id of the anchored node, not an offset into the text.
          n.first = it->second;
          n.start = mark;
          b_.add(n);
          break;
        }
        case YAML_SCALAR_EVENT: {
          ++doc_.event_count;
          Node n;
          n.kind = NodeKind::Scalar;
          n.style = to_style(e.data.scalar.style);
          n.tag = tag_index(e.data.scalar.tag);
          n.first = static_cast<std::uint32_t>(doc_.text.size());
          n.count = static_cast<std::uint32_t>(e.data.scalar.length);
          doc_.text.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          n.start = mark;
          n.end = to_mark(e.end_mark);
          NodeId id = b_.add(n);
          anchor(e.data.scalar.anchor, id);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          ++doc_.event_count;
          bool map = e.type == YAML_MAPPING_START_EVENT;
          NodeId id = b_.open(map ? NodeKind::Mapping : NodeKind::Sequence, mark,
                              tag_index(map ? e.data.mapping_start.tag : e.data.sequence_start.tag));
          // The anchor is registered when the container starts, so an alias inside it, as in `&x
          // [*x]`, finds the container that is still open.
          anchor(map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor, id);
          // The test comes after the open, so 128 nested containers pass and the 129th is already
          // in the tree when the broken node is put inside it.
          if (b_.depth() > kYamlMaxOpen) {
            // No read can open this container, so nothing inside it is ever
            // looked at; stop here rather than let the parser's cost grow
            // with the depth.
            b_.add_broken(SyntaxError{"recursion limit exceeded", mark, true}, kBeforeValue, mark);
            b_.close_all({});
            return;
          }
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          ++doc_.event_count;
          b_.close(to_mark(e.end_mark));
          break;
        default:
          break;
      }
      (void)in_document;
    }
  }

 private:
  // Indexes are one-based because 0 means no tag: the first tag stored gets 1.
  std::uint32_t tag_index(const yaml_char_t* tag) {
    if (!tag) return 0;
    doc_.tags.emplace_back(reinterpret_cast<const char*>(tag));
    return static_cast<std::uint32_t>(doc_.tags.size());
  }
  // A name used again replaces the earlier entry. Aliases already read keep the node they were
  // given, as they store its id.
  void anchor(const yaml_char_t* name, NodeId id) {
    if (name) anchors_[reinterpret_cast<const char*>(name)] = id;
  }

  Parser parser_;
  Document& doc_;
  detail::TreeBuilder b_;
  std::unordered_map<std::string, NodeId> anchors_;
  bool done_document_ = false;
};

}  // namespace

Document load_yaml_text(std::string_view text) {
  Document doc;
  doc.format = TextFormat::Yaml;
  // These sizes are only guesses that save regrowth: 800 bytes of text reserve 104 nodes and 400
  // bytes of scalar text.
  doc.nodes.reserve(text.size() / 8 + 4);
  doc.text.reserve(text.size() / 2);
  Loader(text, doc).run();
  return doc;
}

}  // namespace corvane::metadata
