/*
 * Turns a JSON value held in memory into a document tree and reads that tree against a type
 * descriptor. A recursive loader adds scalars as nodes and brackets containers with open and close
 * calls on a tree builder, while string bytes and object keys go into the document's one text
 * buffer, addressed by offset and length. Nesting that is too deep ends the recursion with a
 * broken node, after which the caller closes whatever is still open.
 */
#include "corvane/metadata/value_source.h"

#include "corvane/metadata/json_text.h"
#include "corvane/metadata/reader.h"
#include "corvane/metadata/tree_builder.h"

namespace corvane::metadata {
namespace {

class ValueLoader {
 public:
  explicit ValueLoader(Document& doc) : doc_(doc), b_(doc) {}

  // `open` counts the containers already around `v`, 0 at the root. A false result unwinds the
  // recursion without closing those containers, so finish() has to follow.
  bool load(const nlohmann::ordered_json& v, int open) {
    Node n;
    switch (v.type()) {
      case nlohmann::ordered_json::value_t::null:
      case nlohmann::ordered_json::value_t::discarded:
        n.kind = NodeKind::Null;
        break;
      case nlohmann::ordered_json::value_t::boolean:
        n.kind = NodeKind::Bool;
        n.b = v.get<bool>();
        break;
      case nlohmann::ordered_json::value_t::number_unsigned:
        n.kind = NodeKind::UInt;
        n.u = v.get<std::uint64_t>();
        break;
      case nlohmann::ordered_json::value_t::number_integer: {
        std::int64_t i = v.get<std::int64_t>();
        // Non-negative numbers become UInt even when the library holds them as signed, so 5 gives
        // the same node either way and SInt is left for negatives.
        if (i >= 0) {
          n.kind = NodeKind::UInt;
          n.u = static_cast<std::uint64_t>(i);
        } else {
          n.kind = NodeKind::SInt;
          n.i = i;
        }
        break;
      }
      case nlohmann::ordered_json::value_t::number_float:
        n.kind = NodeKind::Float;
        n.f = v.get<double>();
        break;
      case nlohmann::ordered_json::value_t::string:
      case nlohmann::ordered_json::value_t::binary: {
        // A binary value becomes an empty string. The conditional yields a temporary, which the
        // reference keeps alive to the end of the block.
        const std::string& s = v.is_string() ? v.get_ref<const std::string&>() : std::string();
        n.kind = NodeKind::String;
        // The offset is taken before the append: with 10 bytes already in the text, "abc" gets
        // first 10 and count 3.
        n.first = static_cast<std::uint32_t>(doc_.text.size());
        n.count = static_cast<std::uint32_t>(s.size());
        doc_.text += s;
        break;
      }
      case nlohmann::ordered_json::value_t::array:
      case nlohmann::ordered_json::value_t::object: {
        if (open >= kJsonMaxOpen) {
          b_.add_broken(SyntaxError{"recursion limit exceeded", {}, false}, 0, {});
          return false;
        }
        bool obj = v.is_object();
        b_.open(obj ? NodeKind::Mapping : NodeKind::Sequence, {});
        if (obj) {
          for (auto it = v.begin(); it != v.end(); ++it) {
            // A mapping's children alternate key and value, so the key node must be added just
            // before its value is loaded.
            Node k;
            k.kind = NodeKind::String;
            k.first = static_cast<std::uint32_t>(doc_.text.size());
            k.count = static_cast<std::uint32_t>(it.key().size());
            doc_.text += it.key();
            b_.add(k);
            if (!load(it.value(), open + 1)) return false;
          }
        } else {
          for (const auto& e : v)
            if (!load(e, open + 1)) return false;
        }
        b_.close({});
        return true;
      }
    }
    b_.add(n);
    return true;
  }

  void finish() { b_.close_all({}); }

 private:
  Document& doc_;
  detail::TreeBuilder b_;
};

}  // namespace

Document load_json_value(const nlohmann::ordered_json& value) {
  Document doc;
  doc.format = TextFormat::Value;
  ValueLoader loader(doc);
  if (!loader.load(value, 0)) loader.finish();
  return doc;
}

tl::expected<Value, std::string> read_json_value(const nlohmann::ordered_json& value, const TypeDesc& root) {
  ReadOptions options;
  options.track_path = false;
  options.positions = false;
  auto r = read_document(load_json_value(value), root, options);
  if (!r) return tl::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace corvane::metadata
