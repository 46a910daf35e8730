/*
 * Turns package JSON, as text or as already parsed values, into the manifest, component, variant
 * and executor records. Constant descriptor tables tell the shared metadata reader which fields a
 * record has; the reader checks the input and returns a generic Value, and the *_from functions
 * copy it into the plain structs by field position. Text and value inputs share the same tables
 * and copy functions, so both accept the same shapes. Executor entries inside a variant stay raw
 * JSON and become records only through a separate call.
 */
#include "corvane/genai_config/package_records.h"

#include <array>

#include "corvane/genai_config/genai_records.h"
#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/document/value_source.h"
#include "support/internal_error.h"

namespace corvane::genai_config {
namespace {

using metadata::EnumDesc;
using metadata::EnumKind;
using metadata::FieldDesc;
using metadata::Presence;
using metadata::RecordDesc;
using metadata::TypeDesc;
using metadata::Value;
using metadata::ValueKind;
using metadata::VariantDesc;
namespace types = metadata::types;

// Every value must be a string, so a session option such as {"a": 1} is refused by the reader,
// before string_map ever sees it.
constexpr TypeDesc kStringMap = TypeDesc::map_of(types::kString);
// Accepts values of whatever JSON kind and keeps document order. Used where the contents are
// passed on or interpreted later.
constexpr TypeDesc kAnyEntries = TypeDesc::ordered_map_of(types::kAny);

// ExecutorInfo
enum : std::size_t { kExSchema, kExModel, kExGenai, kExMetadata, kExTokenizer, kExSession, kExProvider, kExExtra };
// The order here must match the enum above, because executor_from fetches fields by position:
// model_file is 1 in both. The last enumerator is one past the table, 7 here, and addresses the
// collected unknown keys. A new field has to be added to both at the same place; the other records
// follow the same scheme.
constexpr std::array kExecutorFields{
    FieldDesc("schema_version", &types::kString, Presence::Optional),
    FieldDesc("model_file", &types::kString),
    FieldDesc("genai_config", &types::kString, Presence::Optional),
    FieldDesc("inference_metadata", &types::kString, Presence::Optional),
    FieldDesc("tokenizer", &types::kString, Presence::Optional),
    FieldDesc("session_options", &kStringMap, Presence::Defaulted),
    FieldDesc("provider_options", &kStringMap, Presence::Defaulted),
};
// Keeping extra makes unknown keys arrive in the record's extra entries instead of being lost.
constexpr RecordDesc kExecutorRecord = RecordDesc("ExecutorInfo", kExecutorFields).keeping_extra();
constexpr TypeDesc kExecutorType = TypeDesc::of(kExecutorRecord);

// Variant
enum : std::size_t { kVaDir, kVaEp, kVaDevice, kVaCompat, kVaExecutors, kVaMeta, kVaExtra };
// Only variant_directory is required. A variant without executor_info still reads, and the lack of
// an executor is reported later, when the variant is resolved.
constexpr std::array kVariantFields{
    FieldDesc("variant_directory", &types::kString),
    FieldDesc("ep", &types::kString, Presence::Optional),
    FieldDesc("device", &types::kString, Presence::Optional),
    FieldDesc("compatibility_string", &types::kString, Presence::Optional),
    FieldDesc("executor_info", &kAnyEntries, Presence::Defaulted),
    FieldDesc("additional_metadata", &kAnyEntries, Presence::Defaulted),
};
constexpr RecordDesc kVariantRecord = RecordDesc("Variant", kVariantFields).keeping_extra();
constexpr TypeDesc kVariantType = TypeDesc::of(kVariantRecord);
// Ordered, because selection takes the first matching variant and so depends on the order in the
// document.
constexpr TypeDesc kVariantEntries = TypeDesc::ordered_map_of(kVariantType);

// Component
enum : std::size_t { kCoName, kCoVariants, kCoMeta, kCoExtra };
// Because variants is required, an object with only a component_name fails as an inline component.
constexpr std::array kComponentFields{
    FieldDesc("component_name", &types::kString),
    FieldDesc("variants", &kVariantEntries),
    FieldDesc("additional_metadata", &kAnyEntries, Presence::Defaulted),
};
constexpr RecordDesc kComponentRecord = RecordDesc("Component", kComponentFields).keeping_extra();
constexpr TypeDesc kComponentType = TypeDesc::of(kComponentRecord);

// ComponentReference: the inline document is tried before the reference.
constexpr std::array kComponentReferenceForms{
    VariantDesc::alternative("Inline", kComponentType),
    VariantDesc::alternative("Path", types::kString),
};
// Untagged means the form is chosen by what fits, so an object that is no complete component fails
// with a general message that names neither form. The position of a form is its variant number: 0
// for inline, 1 for a path, which manifest_from relies on.
constexpr EnumDesc kComponentReferenceEnum("ComponentReference", EnumKind::Untagged, kComponentReferenceForms);
constexpr TypeDesc kComponentReferenceType = TypeDesc::of(kComponentReferenceEnum);
constexpr TypeDesc kComponentEntries = TypeDesc::ordered_map_of(kComponentReferenceType);

// Positions carry meaning: portable is 0 and installed is 1, and both portable_layout and
// manifest_from use these numbers. Reordering the list would swap the layouts silently.
constexpr std::array kLayoutSpellings{
    VariantDesc("portable", "Portable"),
    VariantDesc("installed", "Installed"),
};
constexpr EnumDesc kLayoutEnum("PackageLayout", EnumKind::Unit, kLayoutSpellings);
constexpr TypeDesc kLayoutType = TypeDesc::of(kLayoutEnum);
// Supplies the value when the manifest has no layout key, so an unstated layout reads as portable.
Value portable_layout() { return Value::unit_variant(0); }

// Manifest
enum : std::size_t { kMaSchema, kMaName, kMaVersion, kMaDescription, kMaLayout, kMaComponents, kMaAssets, kMaMeta, kMaExtra };
// Only schema_version and components are required. An empty components map passes here and is
// refused after reading.
constexpr std::array kManifestFields{
    FieldDesc("schema_version", &types::kString),
    FieldDesc("package_name", &types::kString, Presence::Optional),
    FieldDesc("package_version", &types::kString, Presence::Optional),
    FieldDesc("description", &types::kString, Presence::Optional),
    FieldDesc("layout", &kLayoutType, Presence::Defaulted, &portable_layout),
    FieldDesc("components", &kComponentEntries),
    FieldDesc("shared_assets", &kStringMap, Presence::Defaulted),
    FieldDesc("additional_metadata", &kAnyEntries, Presence::Defaulted),
};
constexpr RecordDesc kManifestRecord = RecordDesc("Manifest", kManifestFields).keeping_extra();
constexpr TypeDesc kManifestType = TypeDesc::of(kManifestRecord);

// ---- values into records ----------------------------------------------------

JsonValue to_json(const Value& v) {
  // Rebuilds plain JSON recursively, so [1, null] comes back as an array holding 1 and null, with
  // Absent standing for null. Integers keep their signed or unsigned kind and are not turned into
  // floats.
  switch (v.kind) {
    case ValueKind::Absent: return nullptr;
    case ValueKind::Bool: return v.b;
    case ValueKind::UInt: return v.u;
    case ValueKind::SInt: return v.i;
    case ValueKind::Float: return v.f;
    case ValueKind::String: return v.s;
    case ValueKind::List: {
      JsonValue a = JsonValue::array();
      for (const Value& x : v.items) a.push_back(to_json(x));
      return a;
    }
    case ValueKind::Map: {
      JsonValue o = JsonValue::object();
      // Keys and items are parallel lists: the key at k belongs to the item at k. The loops below
      // depend on the same pairing.
      for (std::size_t k = 0; k < v.keys.size(); ++k) o.insert(v.keys[k], to_json(v.items[k]));
      return o;
    }
    // These kinds come from fields described by a record or enum table, so meeting one means a
    // field was read with the wrong helper. They leave the switch and reach the throw, since bad
    // input alone does not produce them.
    case ValueKind::Record:
    case ValueKind::Variant:
    case ValueKind::Packed: break;
  }
  throw support::InternalError("package value of a typed kind where any value was read");
}

// The result is sorted by key, so document order is lost. Taking .s without checking the kind
// relies on the field being described by kStringMap.
std::map<std::string, std::string> string_map(const Value& v) {
  std::map<std::string, std::string> m;
  for (std::size_t k = 0; k < v.keys.size(); ++k) m.emplace(v.keys[k], v.items[k].s);
  return m;
}

// Returns a list of pairs, not a map, to keep the entries in their given order.
OrderedEntries<JsonValue> json_entries(const Value& v) {
  OrderedEntries<JsonValue> out;
  out.reserve(v.keys.size());
  for (std::size_t k = 0; k < v.keys.size(); ++k) out.emplace_back(v.keys[k], to_json(v.items[k]));
  return out;
}

// Optional fields go through opt_text, so that an omitted one stays distinct from an empty string.
// The required model_file is taken directly, because the reader has already refused input without
// it.
ExecutorInfo executor_from(const Value& v) {
  ExecutorInfo e;
  e.schema_version = opt_text(v.field(kExSchema));
  e.model_file = v.field(kExModel).s;
  e.genai_config = opt_text(v.field(kExGenai));
  e.inference_metadata = opt_text(v.field(kExMetadata));
  e.tokenizer = opt_text(v.field(kExTokenizer));
  e.session_options = string_map(v.field(kExSession));
  e.provider_options = string_map(v.field(kExProvider));
  e.extra = json_entries(v.field(kExExtra));
  return e;
}

Variant variant_from(const Value& v) {
  Variant x;
  x.variant_directory = v.field(kVaDir).s;
  x.ep = opt_text(v.field(kVaEp));
  x.device = opt_text(v.field(kVaDevice));
  x.compatibility_string = opt_text(v.field(kVaCompat));
  // Left as raw JSON because an entry may be an object, a path or something unusable. With {"ort":
  // 7, "velk": {...}} the variant still loads, and the 7 matters only if ort is the entry chosen.
  x.executor_info = json_entries(v.field(kVaExecutors));
  x.additional_metadata = json_entries(v.field(kVaMeta));
  x.extra = json_entries(v.field(kVaExtra));
  return x;
}

Component component_from(const Value& v) {
  Component c;
  // The name is copied unchecked. Whether it equals the key in the manifest is not decided here,
  // since this function never sees that key.
  c.component_name = v.field(kCoName).s;
  const Value& variants = v.field(kCoVariants);
  for (std::size_t k = 0; k < variants.keys.size(); ++k) c.variants.emplace_back(variants.keys[k], variant_from(variants.items[k]));
  c.additional_metadata = json_entries(v.field(kCoMeta));
  c.extra = json_entries(v.field(kCoExtra));
  return c;
}

Manifest manifest_from(const Value& v) {
  Manifest m;
  m.schema_version = v.field(kMaSchema).s;
  m.package_name = opt_text(v.field(kMaName));
  m.package_version = opt_text(v.field(kMaVersion));
  m.description = opt_text(v.field(kMaDescription));
  // Compares with the position of "installed" in kLayoutSpellings; the other position gives
  // portable.
  m.layout = v.field(kMaLayout).variant == 1 ? PackageLayout::Installed : PackageLayout::Portable;
  const Value& comps = v.field(kMaComponents);
  for (std::size_t k = 0; k < comps.keys.size(); ++k) {
    const Value& ref = comps.items[k];
    // The chosen form keeps its content in items[0]: a component record for form 0, a string for
    // form 1. Reading the wrong one would give an empty or meaningless entry, so the number is
    // tested first.
    if (ref.variant == 0)
      m.components.emplace_back(comps.keys[k], component_from(ref.items[0]));
    else
      m.components.emplace_back(comps.keys[k], ref.items[0].s);
  }
  m.shared_assets = string_map(v.field(kMaAssets));
  m.additional_metadata = json_entries(v.field(kMaMeta));
  m.extra = json_entries(v.field(kMaExtra));
  return m;
}

// Runs from only when reading succeeded, and otherwise moves the read error on unchanged. That
// lets the *_from functions assume a fully checked Value.
template <class T>
tl::expected<T, metadata::ReadError> convert(tl::expected<Value, metadata::ReadError> v, T (*from)(const Value&)) {
  if (!v) return tl::unexpected(std::move(v.error()));
  return from(*v);
}

}  // namespace

tl::expected<Manifest, metadata::ReadError> read_manifest_text(std::string_view text) {
  return convert(metadata::read_json_text(text, kManifestType), &manifest_from);
}

tl::expected<Component, metadata::ReadError> read_component_text(std::string_view text) {
  return convert(metadata::read_json_text(text, kComponentType), &component_from);
}

tl::expected<ExecutorInfo, metadata::ReadError> read_executor_info_text(std::string_view text) {
  return convert(metadata::read_json_text(text, kExecutorType), &executor_from);
}

// For a component that is already parsed JSON. The value is loaded as a document and then checked
// against the same table as the text form.
tl::expected<Component, metadata::ReadError> read_component_value(const JsonValue& value) {
  return convert(metadata::read_document(metadata::load_json_value(value), kComponentType), &component_from);
}

// Serves executors written inline in a variant. With no source text behind the value, errors name
// the field but give no line or column.
tl::expected<ExecutorInfo, metadata::ReadError> read_executor_info_value(const JsonValue& value) {
  return convert(metadata::read_document(metadata::load_json_value(value), kExecutorType), &executor_from);
}

}  // namespace corvane::genai_config
