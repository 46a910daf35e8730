/*
 * Turns a typed value back into JSON by walking the value and its type descriptor side by side.
 * `write` dispatches on the descriptor's kind, and the record and enumeration helpers call back
 * into it for nested parts. Untyped parts go through `write_any`, which has only the value's own
 * kind to follow. A mismatch between value and descriptor throws from `expect`, so the caller gets
 * no partial result.
 */
#include "corvane/metadata/document/value_writer.h"

#include <cmath>
#include <string>

#include "corvane/metadata/document/reader.h"
#include "support/internal_error.h"

namespace corvane::metadata {
namespace {

using Json = JsonValue;

void expect(bool cond, std::string_view what, std::string_view type) {
  if (!cond) throw support::InternalError(std::string("value does not fit its type: ") + std::string(what) + " in " +
                                          std::string(type));
}

// Declared ahead because records and enumerations recurse into it while it calls them.
Json write(const Value& v, const TypeDesc& t);

Json write_scalar(const Value& v, ScalarType s) {
  switch (s) {
    case ScalarType::String:
      expect(v.kind == ValueKind::String, "text", "scalar");
      return v.s;
    case ScalarType::Bool:
      expect(v.kind == ValueKind::Bool, "boolean", "scalar");
      return v.b;
    case ScalarType::F32: case ScalarType::F64: case ScalarType::F32Finite: case ScalarType::F64Finite:
      expect(v.kind == ValueKind::Float, "float", "scalar");
      if (!std::isfinite(v.f)) return nullptr;
      return v.f;
    default:
      // Here the value's own kind picks the signed or unsigned member, since an integer may be
      // held either way.
      if (v.kind == ValueKind::SInt) return v.i;
      expect(v.kind == ValueKind::UInt, "integer", "scalar");
      return v.u;
  }
}

// The keys of a record into `out`, after whatever `out` already holds.
void write_fields(const Value& v, const RecordDesc& r, Json& out) {
  // More slots than fields are allowed, because a record that keeps undeclared keys has one
  // further slot after the declared ones.
  expect(v.kind == ValueKind::Record && v.items.size() >= r.fields.size(), "record", r.name);
  for (std::size_t k = 0; k < r.fields.size(); ++k) {
    const FieldDesc& f = r.fields[k];
    const Value& item = v.items[k];
    if (item.absent()) continue;
    // The comparison treats NaN as equal to NaN, so a NaN default is left out as well.
    if (f.omit_default && f.presence == Presence::Defaulted && values_identical(item, field_default(f))) continue;
    out.insert(std::string(f.name), write(item, *f.type));
  }
  if (r.keep_extra && v.items.size() > r.fields.size()) {
    // The slot past the last field is read as a map of undeclared keys, written after the declared
    // ones and without a type.
    const Value& extra = v.items[r.fields.size()];
    for (std::size_t k = 0; k < extra.keys.size(); ++k) out.insert(extra.keys[k], write(extra.items[k], types::kAny));
  }
}

Json write_enum(const Value& v, const EnumDesc& e) {
  expect(v.kind == ValueKind::Variant && v.variant < e.variants.size(), "variant", e.name);
  const VariantDesc& var = e.variants[v.variant];
  switch (e.kind) {
    case EnumKind::Unit:
      return std::string(var.spelling);
    case EnumKind::InternallyTagged: {
      Json out = Json::object();
      // The tag goes in first and the variant's fields are then added to the same object, giving
      // {tag: name, field: ...} rather than a nested object.
      out.insert(std::string(e.tag_key), std::string(var.spelling));
      if (var.record) {
        expect(!v.items.empty(), "variant data", e.name);
        write_fields(v.items[0], *var.record, out);
      }
      return out;
    }
    case EnumKind::ExternallyTagged: {
      // Without data the variant is a bare string; with data it becomes an object whose single key
      // is the variant's name.
      if (!var.record && !var.type) return std::string(var.spelling);
      expect(!v.items.empty(), "variant data", e.name);
      Json out = Json::object();
      out.insert(std::string(var.spelling), var.record ? write(v.items[0], TypeDesc::of(*var.record)) : write(v.items[0], *var.type));
      return out;
    }
    case EnumKind::Untagged:
      // An alternative that only a type's own rule gives is written as its name.
      if (!var.type) return std::string(var.type_name);
      expect(!v.items.empty(), "alternative", e.name);
      return write(v.items[0], *var.type);
  }
  return nullptr;
}

Json write_any(const Value& v) {
  switch (v.kind) {
    case ValueKind::Absent: return nullptr;
    case ValueKind::Bool: return v.b;
    case ValueKind::UInt: return v.u;
    case ValueKind::SInt: return v.i;
    case ValueKind::Float: return std::isfinite(v.f) ? Json(v.f) : Json(nullptr);
    case ValueKind::String: return v.s;
    case ValueKind::List: {
      Json out = Json::array();
      for (const Value& x : v.items) out.push_back(write_any(x));
      return out;
    }
    case ValueKind::Map: {
      Json out = Json::object();
      for (std::size_t k = 0; k < v.keys.size(); ++k) out.insert(v.keys[k], write_any(v.items[k]));
      return out;
    }
    // Records, variants and packed lists cannot be written without a descriptor, so they throw
    // here and the return is not reached.
    default: expect(false, "plain value", "any"); return nullptr;
  }
}

Json write(const Value& v, const TypeDesc& t) {
  switch (t.kind) {
    case TypeKind::Scalar: return write_scalar(v, t.scalar);
    case TypeKind::Record: {
      Json out = Json::object();
      write_fields(v, *t.record, out);
      return out;
    }
    case TypeKind::Enum: return write_enum(v, *t.enumeration);
    case TypeKind::List:
    case TypeKind::StringSet: {
      // A packed list fits only a descriptor that is itself packed. Its elements are rebuilt as
      // variants one at a time by `list_item`, so the loop below treats both forms alike.
      expect(v.kind == ValueKind::List || (v.kind == ValueKind::Packed && t.packed), "list", "sequence");
      Json out = Json::array();
      const TypeDesc& elem = t.kind == TypeKind::List ? *t.element : types::kString;
      for (std::size_t k = 0; k < v.list_size(); ++k) out.push_back(write(v.list_item(k), elem));
      return out;
    }
    case TypeKind::Map: {
      // Maps are held in key order (or document order where the type asks for it).
      expect(v.kind == ValueKind::Map && v.keys.size() == v.items.size(), "map", "map");
      Json out = Json::object();
      for (std::size_t k = 0; k < v.keys.size(); ++k) out.insert(v.keys[k], write(v.items[k], *t.element));
      return out;
    }
    case TypeKind::Any: return write_any(v);
  }
  return nullptr;
}

}  // namespace

JsonValue write_json_value(const Value& value, const TypeDesc& type) { return write(value, type); }

}  // namespace corvane::metadata
