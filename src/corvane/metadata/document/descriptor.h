// Descriptors: the fixed tables that drive the one generic reader
// (reader.h). Every schema type is a `TypeDesc`; records and enumerations
// carry their own tables. Descriptors are constants with static storage
// (they refer to each other by pointer and are never copied or freed).
//
// How to add a record type:
//   1. List its keys in declaration order as `FieldDesc` values: the exact
//      spelling, the key's type and its presence. The order is the schema's
//      own: it is the order of the positional form and the order in which
//      absent required keys are reported.
//   2. Make a `RecordDesc` with the type name (messages say "struct {name}"),
//      the keys, and `lenient = true` when unknown keys are skipped instead of
//      refused. Set `record_default` when the record has a record-wide
//      default, and `positional = false` when it has no sequence form.
//   3. Wrap it in a `TypeDesc` with `TypeDesc::of(record)`; the map-value,
//      optional and list paths all come from that one descriptor.
//   A lenient record made `keeping_extra()` holds its unknown keys instead of
//   skipping them: one more slot after its keys, a map of `TypeDesc::any()`
//   values in document order. Such a record has no positional form.
//   `TypeDesc::ordered_map_of` keeps a map in document order (a repeated key
//   keeps its first place and takes its last value); `TypeDesc::any()` takes
//   any value as it stands (null as Absent, objects in document order).
//
// How to add an enumeration:
//   - Text enumeration (variants without data, written as their spelling):
//     `EnumKind::Unit`, one `VariantDesc` per spelling (`type_name` is the
//     CamelCase name used in "unit variant E::V").
//   - Internally tagged on `kind`: `EnumKind::InternallyTagged`; a variant
//     with `record == nullptr` is a unit variant (keys beside the tag are
//     ignored); a variant whose record has no keys refuses any key; any other
//     variant is read as its record from the rest of the mapping (give the
//     record `enum_name`, so messages say "struct variant E::V").
//   - Externally tagged: `EnumKind::ExternallyTagged`; a variant without data
//     is written as its name, one with data as the name keyed to the data
//     (JSON: a one-key object; YAML: a node tagged "!name"). Give data with
//     `VariantDesc::newtype` or a struct variant's `record`.
//   - Untagged: `EnumKind::Untagged`, one `VariantDesc` per alternative with
//     its `type`, in the order they are tried; `with_refine` adds a rule of
//     the type's own (custom messages, a value that names a further variant,
//     listed without a `type` so that it is never tried).
//
// How to add a source: a source is a way of loading a `Document` (see
// json_text.h, yaml_text.h, value_source.h) plus a `SourceRules` row in
// reader.cc that says how the reader words and positions its errors for it
// (null as "null" or "unit value", float rendering, positions and paths, the
// positional form, YAML scalar typing). The reader itself does not change.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// Scalar key types and their expected-form texts.
enum class ScalarType : std::uint8_t {
  String,  // "a string"
  Bool,    // "a boolean"
  U8, U16, U32, U64, Usize,
  I8, I16, I32, I64,
  F32, F64,              // any number; NaN and infinities kept
  F32Finite, F64Finite,  // any finite number ("a finite f32", "a finite f64")
};

enum class TypeKind : std::uint8_t { Scalar, Record, Enum, List, Map, StringSet, Any };

struct TypeDesc;
struct RecordDesc;
struct EnumDesc;

enum class Presence : std::uint8_t {
  Required,           // absent: "missing field"; missing in a short array: "invalid length"
  Optional,           // absent or null: Absent; missing in a short array: "invalid length"
  OptionalDefaulted,  // absent, null or missing in a short array: Absent
  Defaulted,          // absent or missing in a short array: `make_default()`; null is refused
};

struct FieldDesc {
  std::string_view name;
  const TypeDesc* type = nullptr;
  Presence presence = Presence::Required;
  Value (*make_default)() = nullptr;  // Defaulted keys; nullptr: false, 0, empty text, list or map, or a
                                      // record of its keys' own defaults
  bool omit_default = false;          // a writer leaves the key out while it holds its default

  constexpr FieldDesc(std::string_view n, const TypeDesc* t, Presence p = Presence::Required,
                      Value (*d)() = nullptr)
      : name(n), type(t), presence(p), make_default(d) {}
  constexpr FieldDesc omitted_at_default() const { FieldDesc f = *this; f.omit_default = true; return f; }
};

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  bool lenient = false;
  bool positional = true;              // accepts the sequence form where the source has it
  Value (*record_default)() = nullptr; // record-wide default: every key may be absent
  std::string_view enum_name;          // set for struct variants: "struct variant {enum_name}::{name}"
  bool keep_extra = false;             // lenient: unknown keys kept in a last slot (a map of any values)

  constexpr RecordDesc(std::string_view n, std::span<const FieldDesc> f, bool is_lenient = false)
      : name(n), fields(f), lenient(is_lenient) {}
  // A struct variant `name` of enumeration `e`.
  constexpr RecordDesc variant_of(std::string_view e) const { RecordDesc r = *this; r.enum_name = e; return r; }
  constexpr RecordDesc without_positional_form() const { RecordDesc r = *this; r.positional = false; return r; }
  constexpr RecordDesc with_record_default(Value (*d)()) const { RecordDesc r = *this; r.record_default = d; return r; }
  constexpr RecordDesc keeping_extra() const {
    RecordDesc r = *this;
    r.lenient = true;
    r.keep_extra = true;
    r.positional = false;
    return r;
  }
};

enum class EnumKind : std::uint8_t { Unit, InternallyTagged, ExternallyTagged, Untagged };

struct VariantDesc {
  std::string_view spelling;           // tag or text as written in documents
  std::string_view type_name;          // CamelCase variant name for messages
  const RecordDesc* record = nullptr;  // Internally/ExternallyTagged: the variant's keys (nullptr: no record)
  const TypeDesc* type = nullptr;      // Untagged: the alternative; ExternallyTagged: newtype data

  constexpr VariantDesc(std::string_view s, std::string_view t, const RecordDesc* r = nullptr)
      : spelling(s), type_name(t), record(r) {}
  // An alternative of an untagged enumeration.
  static constexpr VariantDesc alternative(std::string_view t, const TypeDesc& a) {
    VariantDesc v("", t);
    v.type = &a;
    return v;
  }
  // A variant of an externally tagged enumeration holding one value.
  static constexpr VariantDesc newtype(std::string_view s, std::string_view t, const TypeDesc& data) {
    VariantDesc v(s, t);
    v.type = &data;
    return v;
  }
};

struct EnumDesc {
  std::string_view name;
  EnumKind kind = EnumKind::Unit;
  std::span<const VariantDesc> variants;
  std::string_view tag_key = "kind";
  // Untagged only: a rule of the type's own, run on the alternative that was
  // read. It may rewrite the value; a non-empty result refuses it with that
  // message, at the value's position.
  std::string_view (*refine)(Value&) = nullptr;

  constexpr EnumDesc(std::string_view n, EnumKind k, std::span<const VariantDesc> v) : name(n), kind(k), variants(v) {}
  constexpr EnumDesc with_refine(std::string_view (*r)(Value&)) const { EnumDesc e = *this; e.refine = r; return e; }
};

struct TypeDesc {
  TypeKind kind = TypeKind::Scalar;
  ScalarType scalar = ScalarType::String;
  const RecordDesc* record = nullptr;
  const EnumDesc* enumeration = nullptr;
  const TypeDesc* element = nullptr;  // List and Map (text keys) elements
  bool document_order = false;        // Map: document order instead of key order
  bool packed = false;                // List: numbers of one untagged alternative may read as `Packed`
  // A rule of the type's own on a value that read: a non-empty result refuses
  // it with that message, at the value's position.
  std::string_view (*check)(const Value&) = nullptr;

  static constexpr TypeDesc of(ScalarType s) { TypeDesc t; t.kind = TypeKind::Scalar; t.scalar = s; return t; }
  static constexpr TypeDesc of(const RecordDesc& r) { TypeDesc t; t.kind = TypeKind::Record; t.record = &r; return t; }
  static constexpr TypeDesc of(const EnumDesc& e) { TypeDesc t; t.kind = TypeKind::Enum; t.enumeration = &e; return t; }
  static constexpr TypeDesc list_of(const TypeDesc& e) { TypeDesc t; t.kind = TypeKind::List; t.element = &e; return t; }
  // A list of an untagged enumeration's elements that reads as one packed
  // array when every element is the same numeric alternative (value.h).
  static constexpr TypeDesc packed_list_of(const TypeDesc& e) { TypeDesc t = list_of(e); t.packed = true; return t; }
  static constexpr TypeDesc map_of(const TypeDesc& e) { TypeDesc t; t.kind = TypeKind::Map; t.element = &e; return t; }
  static constexpr TypeDesc string_set() { TypeDesc t; t.kind = TypeKind::StringSet; return t; }
  static constexpr TypeDesc ordered_map_of(const TypeDesc& e) { TypeDesc t = map_of(e); t.document_order = true; return t; }
  static constexpr TypeDesc any() { TypeDesc t; t.kind = TypeKind::Any; return t; }
  constexpr TypeDesc with_check(std::string_view (*c)(const Value&)) const { TypeDesc t = *this; t.check = c; return t; }
};

// Shared descriptors of the scalar types.
namespace types {
inline constexpr TypeDesc kString = TypeDesc::of(ScalarType::String);
inline constexpr TypeDesc kBool = TypeDesc::of(ScalarType::Bool);
inline constexpr TypeDesc kU8 = TypeDesc::of(ScalarType::U8);
inline constexpr TypeDesc kU16 = TypeDesc::of(ScalarType::U16);
inline constexpr TypeDesc kU32 = TypeDesc::of(ScalarType::U32);
inline constexpr TypeDesc kU64 = TypeDesc::of(ScalarType::U64);
inline constexpr TypeDesc kUsize = TypeDesc::of(ScalarType::Usize);
inline constexpr TypeDesc kI32 = TypeDesc::of(ScalarType::I32);
inline constexpr TypeDesc kI64 = TypeDesc::of(ScalarType::I64);
inline constexpr TypeDesc kF32 = TypeDesc::of(ScalarType::F32);
inline constexpr TypeDesc kF64 = TypeDesc::of(ScalarType::F64);
inline constexpr TypeDesc kF32Finite = TypeDesc::of(ScalarType::F32Finite);
inline constexpr TypeDesc kF64Finite = TypeDesc::of(ScalarType::F64Finite);
inline constexpr TypeDesc kStringSet = TypeDesc::string_set();
inline constexpr TypeDesc kAny = TypeDesc::any();
}  // namespace types

}  // namespace corvane::metadata
