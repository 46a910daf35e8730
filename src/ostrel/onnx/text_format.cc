/*
 * Turns the text form of an ONNX model into its binary protobuf encoding. The text is parsed by
 * protobuf's own parser into a dynamic message whose type comes from an embedded descriptor set,
 * its strings are checked for UTF-8, and the message is serialized. When parsing fails, the first
 * recorded error is matched by its English wording and rephrased. Two entry points share this path
 * and differ in their error type and schema pool; each pool is built on first use and kept for the
 * rest of the program.
 */
#include "ostrel/onnx/text_format.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/onnx/wire.h"
#include "support/internal_error.h"

namespace ostrel::onnx {

// The extern is needed for linking: a const at namespace scope would otherwise be local to this
// source file.
extern const std::uint8_t kOnnxDescriptorSet[];
extern const std::size_t kOnnxDescriptorSet_size;

// A view of static data, so it stays valid for the whole run and nobody frees it.
std::span<const std::uint8_t> onnx_descriptor_set() { return {kOnnxDescriptorSet, kOnnxDescriptorSet_size}; }

std::string ModelFileError::message() const { return fmt::format("ONNX TextProto error: {}", v.text); }

namespace {

namespace pb = google::protobuf;

// One descriptor pool over the embedded schema, built on first use and
// read-only afterwards.
class SchemaPool {
 public:
  // Throws InternalError instead of returning an error, because a bad embedded schema is a broken
  // build and not bad input. missing_model is the text used when the schema parses but lacks
  // ModelProto.
  explicit SchemaPool(const char* missing_model) {
    pb::FileDescriptorSet set;
    const auto bytes = onnx_descriptor_set();
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      throw support::InternalError("the generated ONNX descriptor set must be valid");
    }
    // BuildFile needs the files a file imports to be in the pool already, so the set must list
    // dependencies first.
    for (const auto& file : set.file()) {
      if (pool_.BuildFile(file) == nullptr) throw support::InternalError("the generated ONNX descriptor set must be valid");
    }
    model_ = pool_.FindMessageTypeByName("onnx.ModelProto");
    if (model_ == nullptr) throw support::InternalError(missing_model);
    // The factory owns the prototype; the pointer is valid as long as this object lives and must
    // not be deleted.
    prototype_ = factory_.GetPrototype(model_);
  }

  const pb::Descriptor* model() const { return model_; }
  const pb::Message* prototype() const { return prototype_; }
  const pb::DescriptorPool& pool() const { return pool_; }

 private:
  // The pool has to be declared before the factory: the factory is built from its address, and
  // reverse destruction removes the dynamic types before the descriptors they refer to.
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Descriptor* model_ = nullptr;
  const pb::Message* prototype_ = nullptr;
};

// The static is initialized once even with concurrent first calls. If the constructor throws, it
// stays uninitialized and the next call tries again.
const SchemaPool& loader_pool() {
  static const SchemaPool pool("the ONNX descriptor set must define onnx.ModelProto");
  return pool;
}

// Same schema as loader_pool() but a separate instance with its own failure text; a program that
// uses both builds and holds two pools.
const SchemaPool& binding_pool() {
  static const SchemaPool pool("the bound ONNX schema must define onnx.ModelProto");
  return pool;
}

// The text in chunks that fit protobuf's int-sized buffers.
class ViewStream final : public pb::io::ZeroCopyInputStream {
 public:
  // Borrows the text without copying, so the text must outlive the stream.
  explicit ViewStream(std::string_view text) : text_(text) {}
  bool Next(const void** data, int* size) override {
    if (pos_ >= text_.size()) return false;
    // Sizes are passed as int, so a chunk is capped at 1 GiB: a 2.5 GiB text arrives as chunks of
    // 1, 1 and 0.5 GiB.
    const std::size_t n = std::min<std::size_t>(text_.size() - pos_, std::size_t{1} << 30);
    *data = text_.data() + pos_;
    *size = static_cast<int>(n);
    pos_ += n;
    return true;
  }
  // Callers may give back at most what the last Next() returned, which keeps pos_ from going below
  // zero.
  void BackUp(int count) override { pos_ -= static_cast<std::size_t>(count); }
  // Stops at the end of the text and returns false if fewer than count bytes were left.
  bool Skip(int count) override {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), text_.size() - pos_);
    pos_ += n;
    return n == static_cast<std::size_t>(count);
  }
  std::int64_t ByteCount() const override { return static_cast<std::int64_t>(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Keeps the first error and drops later ones, which are often just consequences of it. Line and
// column count from zero, as field_before() expects.
struct FirstError final : pb::io::ErrorCollector {
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (!error) error = Error{line, column, message};
  }
  struct Error {
    int line;
    int column;
    std::string message;
  };
  std::optional<Error> error;
};

// substr() shortens the prefix to what s has, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text between the first pair of double quotes after `from`.
std::string quoted_text(std::string_view s, std::size_t from = 0) {
  // A missing opening or closing quote gives an empty string, which callers can't tell from an
  // empty quoted text.
  const auto open = s.find('"', from);
  if (open == std::string_view::npos) return {};
  const auto close = s.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(s.substr(open + 1, close - open - 1));
}

// The nth (0-based) quoted text of `s`.
std::string nth_quoted(std::string_view s, int n) {
  // Steps over n complete pairs of quotes, then reads the next. In 'Message type "A" has no field
  // named "b".' n = 1 skips "A" and returns b.
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const auto open = s.find('"', pos);
    if (open == std::string_view::npos) return {};
    const auto close = s.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    pos = close + 1;
  }
  return quoted_text(s, pos);
}

// Any field of that name in the schema, for messages that name only it.
const pb::FieldDescriptor* find_field(const pb::DescriptorPool& pool, const std::string& name,
                                      bool (*accept)(const pb::FieldDescriptor*)) {
  const pb::FileDescriptor* file = pool.FindFileByName("onnx.proto3");
  if (!file) return nullptr;
  // Walks all messages with an explicit stack, nested ones included. The order follows the stack
  // and not the schema, so the result is just one matching field, good for describing its type but
  // not for telling which message it belongs to.
  std::vector<const pb::Descriptor*> todo;
  for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.back();
    todo.pop_back();
    // The name alone is not enough: type is an enum in AttributeProto but a message in
    // ValueInfoProto, so accept filters out fields of the wrong kind and the search goes on.
    if (const auto* f = d->FindFieldByName(name); f && accept(f)) return f;
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
  }
  return nullptr;
}

std::string_view integer_kind(const pb::FieldDescriptor* field) {
  // The lookup by name may find nothing; the message then stays general instead of failing.
  if (!field) return "an integer";
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return "a signed 32-bit integer";
    case pb::FieldDescriptor::CPPTYPE_INT64: return "a signed 64-bit integer";
    case pb::FieldDescriptor::CPPTYPE_UINT32: return "an unsigned 32-bit integer";
    case pb::FieldDescriptor::CPPTYPE_UINT64: return "an unsigned 64-bit integer";
    case pb::FieldDescriptor::CPPTYPE_ENUM: return "a signed 32-bit integer";
    default: return "an integer";
  }
}

// The field name written before the value at (line, column) of the text.
std::string field_before(std::string_view text, int line, int column) {
  // In "ir_version: 99" the value is at column 12. Going back over the space and the colon leaves
  // end at 10, and the name scan runs from there to 0, giving "ir_version".
  std::size_t pos = 0;
  for (int l = 0; l < line && pos != std::string_view::npos; ++l) {
    pos = text.find('\n', pos);
    if (pos != std::string_view::npos) ++pos;
  }
  if (pos == std::string_view::npos) return {};
  // Clamped so that a column beyond the text can't lead to a read past its end.
  std::size_t end = std::min(text.size(), pos + static_cast<std::size_t>(column));
  // Back over the value's leading whitespace, the colon and more whitespace.
  auto skip_space = [&] {
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n')) --end;
  };
  skip_space();
  if (end > 0 && text[end - 1] == ':') --end;
  skip_space();
  std::size_t begin = end;
  while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) --begin;
  return std::string(text.substr(begin, end - begin));
}

// Renders the parser's first error in this system's words.
std::string describe(const SchemaPool& schema, std::string_view text, const FirstError::Error& e) {
  // The order of the tests matters: exact and longer patterns come before the general prefixes
  // that would also match them. The patterns depend on protobuf's wording, so a library update
  // that rewords a message makes it fall through to a later test or be returned unchanged.
  const std::string& m = e.message;
  if (starts_with(m, "Message type \"") && m.find("has no field named") != std::string::npos) {
    return fmt::format("field '{}' not found for message '{}'", nth_quoted(m, 1), quoted_text(m));
  }
  if (starts_with(m, "Non-repeated field \"")) return fmt::format("'{}' is already set", quoted_text(m));
  if (m.find("another member of oneof") != std::string::npos) {
    // The message quotes the field, the member already set and then the oneof, so the oneof is the
    // third quoted text.
    return fmt::format("a value is already set for oneof '{}'", nth_quoted(m, 2));
  }
  if (starts_with(m, "Unknown enumeration value of \"")) {
    const std::string value = quoted_text(m);
    // The parser's message gives the field but not its enum, so the enum is looked up in the
    // schema; without a match the field's name stands in its place.
    const auto* field = find_field(schema.pool(), nth_quoted(m, 1),
                                   [](const pb::FieldDescriptor* f) { return f->enum_type() != nullptr; });
    return fmt::format("value '{}' was not found for enum '{}'", value,
                       field ? field->enum_type()->full_name() : nth_quoted(m, 1));
  }
  if (starts_with(m, "Extension \"")) {
    return fmt::format("extension '{}' not found for message '{}'", quoted_text(m), nth_quoted(m, 1));
  }
  if (starts_with(m, "Could not find type \"")) return fmt::format("message type '{}' not found", quoted_text(m));
  if (starts_with(m, "Integer out of range (")) {
    // The prefix "Integer out of range (" has 22 characters, and 23 also counts the closing
    // parenthesis. For "Integer out of range (300)" with 26 characters this takes 3 from position
    // 22: "300".
    const std::string value = m.substr(22, m.size() - 23);
    const auto* field = find_field(schema.pool(), field_before(text, e.line, e.column),
                                   [](const pb::FieldDescriptor* f) {
                                     // Relies on the four integer kinds being numbered
                                     // consecutively in protobuf, INT32 first and UINT64 last.
                                     return f->cpp_type() >= pb::FieldDescriptor::CPPTYPE_INT32 &&
                                            f->cpp_type() <= pb::FieldDescriptor::CPPTYPE_UINT64;
                                   });
    return fmt::format("expected value to be {}, but the value {} is out of range", integer_kind(field), value);
  }
  // Must come before the general "Expected" case below, which would match this text too and hide
  // the hint about Any.
  if (m == "Expected \"]\", found \"/\".") {
    return "the field type must be 'google.protobuf.Any' to use Any expansion syntax";
  }
  if (starts_with(m, "Expected \"")) {
    const std::string expected = quoted_text(m);
    const std::string found = nth_quoted(m, 1);
    // At the end of the input the parser quotes an empty token, so an empty found text means that
    // nothing was left to read.
    if (found.empty()) return fmt::format("expected '{}', but reached end of input", expected);
    return fmt::format("expected '{}', but found '{}'", expected, found);
  }
  for (const char* kind : {"identifier", "integer", "string", "double"}) {
    const std::string prefix = fmt::format("Expected {}, got: ", kind);
    if (starts_with(m, prefix)) {
      const std::string found = m.substr(prefix.size());
      // Picks "an" for identifier and integer, "a" for string and double.
      const char* article = kind[0] == 'i' ? "an" : "a";
      if (found.empty()) return fmt::format("expected {} {}, but reached end of input", article, kind);
      return fmt::format("expected {} {}, but found '{}'", article, kind, found);
    }
  }
  if (m == "Invalid escape sequence in string literal.") return "invalid string escape";
  if (m == "String literals cannot cross line boundaries.") return "invalid string character";
  if (m == "Unexpected end of string.") return "expected '\"', but reached end of input";
  if (m == "Need space between number and identifier.") {
    return "whitespace is required between an integer literal and an identifier";
  }
  // The broad "Invalid" prefix has to stay below the exact escape sequence test, or that message
  // would lose its own wording.
  if (starts_with(m, "Invalid control characters") || starts_with(m, "Interpreting non ascii codepoint") ||
      starts_with(m, "Invalid") || starts_with(m, "\"")) {
    return "invalid token";
  }
  return m;
}

// proto3 string fields must be UTF-8; the text parser leaves that to us.
bool strings_are_utf8(const pb::Message& message) {
  // Looks at fields that are set, descends into messages recursively and stops at the first bad
  // string.
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  std::string scratch;
  for (const pb::FieldDescriptor* field : fields) {
    // Tests type() and not cpp_type(), because bytes fields share the string C++ type but may hold
    // arbitrary data and must not be rejected.
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!is_utf8(reflection->GetRepeatedStringReference(message, field, i, &scratch))) return false;
        }
      } else if (!is_utf8(reflection->GetStringReference(message, field, &scratch))) {
        return false;
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!strings_are_utf8(reflection->GetRepeatedMessage(message, field, i))) return false;
        }
      } else if (!strings_are_utf8(reflection->GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

// The binary encoding of the text, or the description of why it failed.
tl::expected<std::string, std::string> text_to_binary(const SchemaPool& schema, std::string_view text) {
  // The message is ours to free, but its type belongs to the factory in schema, so it must not
  // outlive that pool; here it ends with the function.
  std::unique_ptr<pb::Message> message(schema.prototype()->New());
  FirstError errors;
  pb::TextFormat::Parser parser;
  // The parser keeps the pointer, so errors has to live until Parse() returns.
  parser.RecordErrorsTo(&errors);
  ViewStream stream(text);
  if (!parser.Parse(&stream, message.get())) {
    // Covers a parse that fails without reporting an error, so that the optional is not read while
    // empty.
    if (!errors.error) return tl::unexpected(std::string("invalid token"));
    return tl::unexpected(describe(schema, text, *errors.error));
  }
  if (!strings_are_utf8(*message)) return tl::unexpected(std::string("string is not valid utf-8"));
  // This call also caches the sizes of nested messages. The serialization below reads them, so the
  // message must not be changed in between.
  const std::size_t size = message->ByteSizeLong();
  // The binary form of one protobuf message is limited to 2 GiB.
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return tl::unexpected(fmt::format("encoded model of {} bytes exceeds the 2 GiB protobuf limit", size));
  }
  // The buffer must have exactly the computed size, as the array writer does no bounds check of
  // its own.
  std::string bytes(size, '\0');
  message->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace

// Returns binary bytes, not a decoded model, so the result still has to go through the binary
// decoder. An empty text is valid and gives an empty string.
tl::expected<std::string, LoadError> parse_text_format_model(std::string_view text) {
  auto bytes = text_to_binary(loader_pool(), text);
  if (!bytes) return tl::unexpected(LoadError(LoadError::TextProtoParse{std::move(bytes.error())}));
  return std::move(*bytes);
}

// The same conversion for callers that expect a ModelFileError; the description is moved into it
// unchanged and message() adds the prefix.
tl::expected<std::string, ModelFileError> model_proto_from_text(std::string_view text) {
  auto bytes = text_to_binary(binding_pool(), text);
  if (!bytes) return tl::unexpected(ModelFileError{{std::move(bytes.error())}});
  return std::move(*bytes);
}

}  // namespace ostrel::onnx
