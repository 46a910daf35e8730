// In-memory JSON values (documents built in memory, such as an imported
// configuration) as a document tree, read by the same reader with the same
// keys and messages; such values have no positions.
#pragma once

#include <tl/expected.hpp>

#include <string>

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/document/document.h"
#include "corvane/metadata/document/json_value.h"
#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// Values nested deeper than the JSON reader allows become a Broken node with
// "recursion limit exceeded", as the text would.
Document load_json_value(const JsonValue& value);

// Reads a value as `root`, consuming it. A value has no source text, so the
// error is the innermost reader's message alone: no position and no path.
tl::expected<Value, std::string> read_json_value(JsonValue value, const TypeDesc& root);

}  // namespace corvane::metadata
