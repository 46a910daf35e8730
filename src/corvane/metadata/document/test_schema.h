// A small schema used by the tests: one record or enumeration per reading
// rule, with generic names.
#pragma once

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::test_schema {

using namespace types;

// Describes document shapes as constant tables that tests hand to the text readers as the expected
// type. Each shape is built in layers: a field or variant array, then a RecordDesc or EnumDesc
// over it, then a TypeDesc that other tables refer to. Since later tables use earlier ones,
// declarations run from the leaves up. kRoot reaches every shape here except kProgram and kFlags,
// which stand apart for reading rules of their own. The two functions build default values and are
// handed to the tables as pointers.
inline Value default_scale() { return Value::real(1.0); }

// Unit (text) enumeration.
inline constexpr VariantDesc kModeVariants[] = {
    {"fast", "Fast"}, {"exact", "Exact"}, {"zero_to_255", "ZeroTo255"}};
// The first string of a variant is the text looked for in a document. An error for an unknown
// variant lists these texts in table order, so reordering or renaming them changes messages the
// tests compare word for word.
inline constexpr EnumDesc kModeEnum{"Mode", EnumKind::Unit, kModeVariants};
inline constexpr TypeDesc kMode = TypeDesc::of(kModeEnum);

// Strict record with every presence rule.
inline constexpr FieldDesc kBindingFields[] = {
    {"source", &kString, Presence::Required},
    {"name", &kString, Presence::Required},
    {"count", &kU32, Presence::Optional},
    {"scale", &kF32, Presence::Defaulted, &default_scale},
    {"note", &kString, Presence::OptionalDefaulted},
};
// With only `source` and `name` given, `count` has no value to fall back on, while `scale` has
// default_scale, which yields 1.0. No third argument is passed, and that keeps this record strict.
inline constexpr RecordDesc kBindingRecord{"Binding", kBindingFields};
inline constexpr TypeDesc kBinding = TypeDesc::of(kBindingRecord);

// Externally tagged: a variant without data, one holding a value, one
// holding a record, and one holding another enumeration.
inline constexpr FieldDesc kRangeFields[] = {{"lo", &kU32}, {"hi", &kU32}};
// The string given to variant_of has to be kept equal to the name in kSourceEnum by hand, because
// nothing ties the two together.
inline constexpr RecordDesc kRangeRecord = RecordDesc("Range", kRangeFields).variant_of("Source");
inline constexpr VariantDesc kSourceVariants[] = {
    VariantDesc("none", "None"),
    VariantDesc::newtype("literal", "Literal", kString),
    VariantDesc("range", "Range", &kRangeRecord),
    VariantDesc::newtype("mode", "Mode", kMode),
};
// With external tagging the variant's text wraps its data, as in {"range": {"lo": 1, "hi": 5}},
// while a variant without data such as `none` is just its text.
inline constexpr EnumDesc kSourceEnum{"Source", EnumKind::ExternallyTagged, kSourceVariants};
inline constexpr TypeDesc kSource = TypeDesc::of(kSourceEnum);

// Lenient record.
inline constexpr FieldDesc kSettingsFields[] = {
    {"temperature", &kF64, Presence::Optional},
    {"top_k", &kUsize, Presence::Optional},
    {"greedy", &kBool, Presence::Optional},
    {"mode", &kMode, Presence::Optional},
};
// The trailing true is what makes this record lenient. As every field is optional, a value with no
// keys still gives a present record.
inline constexpr RecordDesc kSettingsRecord{"Settings", kSettingsFields, true};
inline constexpr TypeDesc kSettings = TypeDesc::of(kSettingsRecord);

// Every scalar width.
inline constexpr FieldDesc kLimitsFields[] = {
    {"u8", &kU8, Presence::Optional},   {"u32", &kU32, Presence::Optional}, {"u64", &kU64, Presence::Optional},
    {"i32", &kI32, Presence::Optional}, {"i64", &kI64, Presence::Optional}, {"f32", &kF32, Presence::Optional},
    {"f64", &kF64, Presence::Optional}, {"finite", &kF64Finite, Presence::Optional},
    {"flag", &kBool, Presence::Optional}, {"text", &kString, Presence::Optional},
};
// `f64` and `finite` have the same width but different descriptors, so the rule for finite numbers
// can be told apart from the plain one.
inline constexpr RecordDesc kLimitsRecord{"Limits", kLimitsFields};
inline constexpr TypeDesc kLimits = TypeDesc::of(kLimitsRecord);

// Internally tagged enumeration: a unit variant, a keyless struct variant,
// and a struct variant holding the buffered-value cases.
inline constexpr TypeDesc kStringList = TypeDesc::list_of(kString);
// An internal tag may come after other keys, so values can have to be held until the variant is
// known. These fields put a list, a text enumeration, a record and a tagged enumeration through
// that path. Unlike `scale`, the defaulted ones name no function.
inline constexpr FieldDesc kAlignedFields[] = {
    {"axis", &kUsize, Presence::Required},
    {"pad", &kBool, Presence::Defaulted},
    {"names", &kStringList, Presence::Defaulted},
    {"mode", &kMode, Presence::Optional},
    {"binding", &kBinding, Presence::Optional},
    {"source", &kSource, Presence::Optional},
};
inline constexpr RecordDesc kAlignedRecord = RecordDesc("RequestAligned", kAlignedFields).variant_of("Layout");
// The field list is empty, but this is still a record. That separates `append` from `shared`,
// whose record pointer is null.
inline constexpr RecordDesc kAppendRecord = RecordDesc("Append", {}).variant_of("Layout");
inline constexpr VariantDesc kLayoutVariants[] = {
    {"shared", "Shared", nullptr},
    {"request_aligned", "RequestAligned", &kAlignedRecord},
    {"append", "Append", &kAppendRecord},
};
// No tag key is given in this initializer, so the key in force is settled outside this table.
inline constexpr EnumDesc kLayoutEnum{"Layout", EnumKind::InternallyTagged, kLayoutVariants};
inline constexpr TypeDesc kLayout = TypeDesc::of(kLayoutEnum);

// Untagged: a number or a lenient record without a positional form.
inline constexpr FieldDesc kDimensionsFields[] = {
    {"width", &kU32, Presence::Required},
    {"height", &kU32, Presence::Required},
};
// Without a positional form, a list such as [3, 4] cannot stand for width 3 and height 4; both
// keys must be written out.
inline constexpr RecordDesc kDimensionsRecord =
    RecordDesc("Dimensions", kDimensionsFields, true).variant_of("Size").without_positional_form();
inline constexpr TypeDesc kDimensions = TypeDesc::of(kDimensionsRecord);
// Alternatives carry one name and no document text, since untagged input has nothing to match it
// against. The shape of the value decides: 5 fits Single, a mapping with both keys fits
// Dimensions.
inline constexpr VariantDesc kSizeVariants[] = {VariantDesc::alternative("Single", kU32),
                                                VariantDesc::alternative("Dimensions", kDimensions)};
inline constexpr EnumDesc kSizeEnum{"Size", EnumKind::Untagged, kSizeVariants};
inline constexpr TypeDesc kSize = TypeDesc::of(kSizeEnum);

// Order matters, and a value's `variant` is its index here. Int stands before Float so that 7
// stays an integer, while 18446744073709551615 does not fit i64 and becomes Float, index 2.
inline constexpr VariantDesc kScalarVariants[] = {
    VariantDesc::alternative("Bool", kBool), VariantDesc::alternative("Int", kI64),
    VariantDesc::alternative("Float", kF64), VariantDesc::alternative("Text", kString)};
inline constexpr EnumDesc kScalarEnum{"ScalarValue", EnumKind::Untagged, kScalarVariants};
inline constexpr TypeDesc kScalar = TypeDesc::of(kScalarEnum);

inline constexpr TypeDesc kBindingList = TypeDesc::list_of(kBinding);
inline constexpr TypeDesc kLayoutList = TypeDesc::list_of(kLayout);
// The JSON tests read with this list as the outermost type, which is why their messages start with
// an index such as [0].
inline constexpr TypeDesc kScalarList = TypeDesc::list_of(kScalar);
// Only the value type is passed, as the keys of a map are text.
inline constexpr TypeDesc kStringMap = TypeDesc::map_of(kString);

// A one-key record (singular "1 element").
inline constexpr FieldDesc kWrapFields[] = {{"inner", &kBinding, Presence::Required}};
inline constexpr RecordDesc kWrapRecord{"Wrap", kWrapFields};
inline constexpr TypeDesc kWrap = TypeDesc::of(kWrapRecord);

// A list of itself, for nesting.
inline constexpr TypeDesc kDeep = TypeDesc::list_of(kDeep);

// The root: strict, every key optional or defaulted except `name`.
inline constexpr FieldDesc kRootFields[] = {
    {"name", &kString, Presence::Required},
    {"settings", &kSettings, Presence::Optional},
    {"bindings", &kBindingList, Presence::Defaulted},
    {"layout", &kLayout, Presence::Optional},
    {"layouts", &kLayoutList, Presence::Defaulted},
    {"size", &kSize, Presence::Optional},
    {"mode", &kMode, Presence::Optional},
    {"labels", &kStringMap, Presence::Defaulted},
    {"values", &kScalarList, Presence::Defaulted},
    {"tags", &kStringSet, Presence::Defaulted},
    {"limits", &kLimits, Presence::Optional},
    {"wrap", &kWrap, Presence::Optional},
    {"deep", &kDeep, Presence::Optional},
    {"source", &kSource, Presence::Optional},
};
// Field order is also the index order of the Value that is read: the YAML tests look up `settings`
// as field(1), so a field inserted before it would break them.
inline constexpr RecordDesc kRootRecord{"Root", kRootFields};
inline constexpr TypeDesc kRoot = TypeDesc::of(kRootRecord);

// A defaulted key before a required one: a short array is refused at the
// required key's position.
inline constexpr FieldDesc kProgramFields[] = {
    {"transforms", &kStringList, Presence::Defaulted},
    {"outputs", &kStringList, Presence::Required},
};
// An array with one element fills `transforms` at position 0 and ends before `outputs` at position
// 1, which has no default.
inline constexpr RecordDesc kProgramRecord{"Program", kProgramFields};
inline constexpr TypeDesc kProgram = TypeDesc::of(kProgramRecord);

// A record with a record-wide default.
inline Value flags_default() {
  // The slot count and order must follow kFlagsFields: slot 0 is `on`, set to true, and slot 1 is
  // `level`, set to 7. A field added there needs a slot here too.
  Value v = Value::record(2);
  v.items[0] = Value::boolean(true);
  v.items[1] = Value::uint(7);
  return v;
}
inline constexpr FieldDesc kFlagsFields[] = {{"on", &kBool, Presence::Required}, {"level", &kU32, Presence::Required}};
// The default belongs to the record as a whole and is passed as a function pointer, so the two
// fields carry none of their own.
inline constexpr RecordDesc kFlagsRecord = RecordDesc("Flags", kFlagsFields).with_record_default(&flags_default);
inline constexpr TypeDesc kFlags = TypeDesc::of(kFlagsRecord);

}  // namespace corvane::metadata::test_schema
