/*
 * Copies an in-memory JSON value into the flat node tree that the document reader takes, so that
 * such values are read by the same rules as parsed text. The loader recurses over the value,
 * appending string bytes to the document's shared text and nodes through the tree builder. When
 * the nesting goes too deep it adds a broken node, every level returns false, and the caller then
 * closes what is still open.
 */
#include "corvane/metadata/document/value_source.h"

#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/document/tree_builder.h"

namespace corvane::metadata {
namespace {

class ValueLoader {
 public:
  explicit ValueLoader(Document& doc) : doc_(doc), b_(doc) {}

  // `open` is the number of containers already open around `v`. False means that a broken node was
  // added and nothing may follow it, so each level returns at once without closing its container.
  bool load(const JsonValue& v, int open) {
    Node n;
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        n.kind = NodeKind::Null;
        break;
      case JsonValue::Kind::Bool:
        n.kind = NodeKind::Bool;
        n.b = v.as_bool();
        break;
      case JsonValue::Kind::UInt:
        n.kind = NodeKind::UInt;
        n.u = v.as_uint();
        break;
      case JsonValue::Kind::SInt:
        // Only negative integers are held signed; a stray non-negative one
        // reads as the unsigned number it is.
        if (v.as_sint() >= 0) {
          n.kind = NodeKind::UInt;
          n.u = static_cast<std::uint64_t>(v.as_sint());
        } else {
          n.kind = NodeKind::SInt;
          n.i = v.as_sint();
        }
        break;
      case JsonValue::Kind::Float:
        n.kind = NodeKind::Float;
        n.f = v.as_float();
        break;
      case JsonValue::Kind::String:
        n.kind = NodeKind::String;
        // The offset must be taken before the append: with 5 bytes already held, "abc" gets first
        // 5 and count 3.
        n.first = static_cast<std::uint32_t>(doc_.text.size());
        n.count = static_cast<std::uint32_t>(v.as_string().size());
        doc_.text += v.as_string();
        break;
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object: {
        if (open >= kJsonMaxOpen) {
          b_.add_broken(SyntaxError{"recursion limit exceeded", {}, false}, 0, {});
          return false;
        }
        bool obj = v.is_object();
        b_.open(obj ? NodeKind::Mapping : NodeKind::Sequence, {});
        if (obj) {
          for (const auto& [key, value] : v.members()) {
            Node k;
            k.kind = NodeKind::String;
            k.first = static_cast<std::uint32_t>(doc_.text.size());
            k.count = static_cast<std::uint32_t>(key.size());
            doc_.text += key;
            // A mapping's children alternate key and value, so the key node goes in directly
            // before its value.
            b_.add(k);
            if (!load(value, open + 1)) return false;
          }
        } else {
          for (const auto& e : v.elements())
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

Document load_json_value(const JsonValue& value) {
  Document doc;
  doc.format = TextFormat::Value;
  ValueLoader loader(doc);
  // On success each container was closed by its own call; only a failed load leaves some open.
  if (!loader.load(value, 0)) loader.finish();
  return doc;
}

tl::expected<Value, std::string> read_json_value(JsonValue value, const TypeDesc& root) {
  ReadOptions options;
  options.track_path = false;
  options.positions = false;
  Document doc = load_json_value(value);
  value = JsonValue();  // the document holds its own copy of every text
  auto r = read_document(std::move(doc), root, options);
  if (!r) return tl::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace corvane::metadata
