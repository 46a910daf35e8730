// The generic typed reader: reads a document tree (document.h) as the type a
// descriptor (descriptor.h) gives, by one set of rules for every source, and
// reports the first failure with the exact message, its position and the
// document path of the value that failed.
//
//   auto doc = read_yaml_text(text, kInferenceMetadata);   // or read_json_text
//   if (!doc) return MetadataReadError::parse(doc.error().text());
//   const Value& model = doc->field(kModelKey);            // slots in declaration order
//
// An in-memory JSON value is read the same way: `read_document(
// load_json_value(v), type)` (value_source.h). Values that sit inside a
// tagged or untagged enumeration are read from the same tree in "buffered"
// mode, where scalars keep the kind they were loaded with; no copy is made.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/document/document.h"
#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// A metadata document larger than this is refused before it is parsed; the
// largest real documents are a few hundred kilobytes.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Variant, Unknown };
  Kind kind = Kind::Key;
  std::string key;
  std::uint64_t index = 0;
};

struct DocumentPath {
  std::vector<PathSegment> segments;
  // "." when empty; keys and variant names joined by ".", indices as "[i]",
  // keys that are not text as "?".
  std::string text() const;
  // True when some segment is a key or an index (the path is worth showing).
  bool names_something() const;
};

struct ReadError {
  std::string message;  // the text reader's message, with its position
  DocumentPath path;    // the path of the first failure (empty when none was recorded)
  // What a failed read shows: "{path}: {message}", or the message alone when
  // the path names nothing.
  std::string text() const;
};

struct ReadOptions {
  bool track_path = true;  // record the document path of a failure
  bool positions = true;   // add " at line L column C" (JSON and YAML text)
};

// The value a Defaulted key takes when it is left out.
Value field_default(const FieldDesc& f);

// Reads a loaded document as `root`.
tl::expected<Value, ReadError> read_document(const Document& doc, const TypeDesc& root,
                                             const ReadOptions& options = {});

// Size check, load and read in one step.
tl::expected<Value, ReadError> read_json_text(std::string_view text, const TypeDesc& root,
                                              const ReadOptions& options = {});
tl::expected<Value, ReadError> read_yaml_text(std::string_view text, const TypeDesc& root,
                                              const ReadOptions& options = {});

}  // namespace corvane::metadata
