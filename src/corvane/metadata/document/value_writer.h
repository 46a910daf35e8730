// Writes a read value back into an in-memory JSON value in the document form
// that the value reader takes: keys in declaration order, absent keys and
// keys marked `omitted_at_default()` that hold their default left out (never
// null), internally tagged variants as objects with the tag first, unit
// variants as their name, sets and maps in ascending byte order. Reading the
// result back as the same type gives the same value.
#pragma once

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/document/json_value.h"
#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// A float that is not finite has no JSON form and is written as null. A value
// that does not fit its descriptor is a broken invariant
// (support::InternalError).
JsonValue write_json_value(const Value& value, const TypeDesc& type);

}  // namespace corvane::metadata
